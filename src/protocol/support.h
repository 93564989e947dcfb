#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// The focused log query that a support request may carry.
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

// Checks a query before a request of kind for service with sources carries it; an absent query
// always passes. now bounds the start time, so that a query cannot reach far into the past or
// the future.
void Validate(const std::optional<LogQuery>& query, std::string_view kind, std::string_view service,
              const std::vector<std::string>& sources, std::chrono::system_clock::time_point now);

}  // namespace molv::protocol
