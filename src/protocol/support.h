#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// The records of a support session: the focused log query a request may carry and the support
// record of grants and stream messages.
namespace molv::protocol {

struct LogQuery {
  // At most this many initial lines.
  std::int64_t Tail = 0;
  // Keep sending new lines after the initial ones.
  bool Follow = false;
  // Start time in Unix seconds; 0 for none.
  std::int64_t Since = 0;
  // Device-side event filter.
  std::string Event;
};

// clang-format off
inline constexpr auto JsonFields(const LogQuery*) {
  return json::Fields(json::Member("tail", &LogQuery::Tail),
                      json::Member("follow", &LogQuery::Follow),
                      json::Member("since", &LogQuery::Since, json::kOmitEmpty),
                      json::Member("event", &LogQuery::Event, json::kOmitEmpty));
}
// clang-format on

// The service-signed authorization that a device checks; passed on as it came.
struct SupportAuthorization {
  std::string Payload;
  std::string Signature;
};

// One support record: a grant's members, or one message of a support stream.
struct Support {
  std::string Op;
  std::string ID;
  std::string Kind;
  std::string Target;
  std::string Transport;
  std::string ClientPublicKey;
  std::optional<SupportAuthorization> Authorization;
  std::string Service;
  std::vector<std::string> Sources;
  std::optional<protocol::LogQuery> LogQuery;
  // Unix milliseconds.
  std::int64_t ExpiresAt = 0;
  std::int64_t MaxBytes = 0;
  std::int64_t Seq = 0;
  // Standard base64 of one chunk.
  std::string Data;
  std::string Reason;
};

// clang-format off
inline constexpr auto JsonFields(const SupportAuthorization*) {
  return json::Fields(json::Member("payload", &SupportAuthorization::Payload),
                      json::Member("signature", &SupportAuthorization::Signature));
}
inline constexpr auto JsonFields(const Support*) {
  return json::Fields(json::Member("op", &Support::Op),
                      json::Member("id", &Support::ID),
                      json::Member("kind", &Support::Kind, json::kOmitEmpty),
                      json::Member("target", &Support::Target, json::kOmitEmpty),
                      json::Member("transport", &Support::Transport, json::kOmitEmpty),
                      json::Member("clientPublicKey", &Support::ClientPublicKey, json::kOmitEmpty),
                      json::Member("authorization", &Support::Authorization, json::kOmitEmpty),
                      json::Member("service", &Support::Service, json::kOmitEmpty),
                      json::Member("sources", &Support::Sources, json::kOmitEmpty),
                      json::Member("logQuery", &Support::LogQuery, json::kOmitEmpty),
                      json::Member("expiresAt", &Support::ExpiresAt, json::kOmitEmpty),
                      json::Member("maxBytes", &Support::MaxBytes, json::kOmitEmpty),
                      json::Member("seq", &Support::Seq, json::kOmitEmpty),
                      json::Member("data", &Support::Data, json::kOmitEmpty),
                      json::Member("reason", &Support::Reason, json::kOmitEmpty));
}
// clang-format on

// Checks a query before a request of kind for service with sources carries it; an absent query
// always passes. now bounds the start time, so that a query cannot reach far into the past or
// the future.
void Validate(const std::optional<LogQuery>& query, std::string_view kind, std::string_view service,
              const std::vector<std::string>& sources, std::chrono::system_clock::time_point now);

}  // namespace molv::protocol
