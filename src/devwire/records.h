#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "protocol/local_mode.h"
#include "protocol/manifest.h"
#include "protocol/release.h"

// The records of the direct link to a device's host agent during local development.
namespace molv::devwire {

// The operations a device answers (the value of Request::Operation).
inline constexpr std::string_view kOperationStatus = "status";
inline constexpr std::string_view kOperationBase = "base";
inline constexpr std::string_view kOperationProbe = "probe";
inline constexpr std::string_view kOperationObject = "object";
inline constexpr std::string_view kOperationApply = "apply";

// Longest compact JSON text of a Request; its line feed and payload follow it.
inline constexpr std::size_t kMaxRequestBytes = 64512;

// A byte string, written in JSON as standard base64 (and read leniently: line breaks skipped,
// unused trailing bits ignored; null reads as empty).
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data) noexcept : data_(std::move(data)) {}
  const std::string& Data() const noexcept { return data_; }
  bool Empty() const noexcept { return data_.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;

 private:
  std::string data_;
};
void JsonDecode(json::Reader& r, Bytes& b);
void JsonEncode(json::Writer& w, const Bytes& b);
bool JsonIsEmpty(const Bytes& b);

// A content-addressed object.
struct Object {
  // "sha256:" and 64 lower-case hexadecimal digits.
  std::string Digest;
  std::int64_t Size = 0;
};

// A delta from a base object. The delta object is the JSON member "patch" (a member cannot share
// the record's name).
struct Patch {
  Object Base;
  Object Delta;
};

// How one image layer travels: its compressed whole and the deltas that can replace it.
struct Plan {
  std::int64_t Version = 0;
  Object Full;
  // Always written, as [] when there are none.
  std::vector<devwire::Patch> Patches;
};

// A service's image manifest and image configuration.
struct Metadata {
  Bytes Manifest;
  Bytes Config;
};

// An access grant signed by the management service, passed on to the device unchanged.
struct Grant {
  // Standard base64 of the JSON of an Access.
  std::string Payload;
  std::string Signature;
};

struct Access {
  std::int64_t Version = 0;
  std::string DeviceID;
  std::string Session;
  std::int64_t Revision = 0;
  std::string Subject;
  // Standard base64 of the client's 32-byte Ed25519 key.
  std::string ClientPublicKey;
  // Unix seconds.
  std::int64_t IssuedAt = 0;
  std::int64_t ExpiresAt = 0;
};

// A device's direct TLS endpoint.
struct Transport {
  std::int64_t Version = 0;
  // Standard base64 of the device's 32-byte Ed25519 key, which the client pins.
  std::string PublicKey;
  std::int64_t Port = 0;
};

// One call to the device.
struct Request {
  std::int64_t Version = 0;
  std::string Operation;
  std::string Session;
  std::optional<devwire::Object> Object;
  std::optional<protocol::Assignment> Assignment;
};

// The reply envelope of the SSH transport.
struct Response {
  bool OK = false;
  json::Raw Value;
  // The device's reason; never shown.
  std::string Error;
};

// The local deployment state.
struct Checkpoint {
  std::optional<protocol::Assignment> Confirmed;
  std::optional<protocol::Assignment> Pending;
  protocol::Report Report;
};

// A device's local-mode status.
struct Status {
  bool Supported = false;
  std::optional<devwire::Transport> Transport;
  std::optional<protocol::LocalModeReport> Report;
  std::optional<protocol::LocalModeClaims> Claims;
  std::optional<protocol::Assignment> Entry;
  std::optional<Checkpoint> Current;
};

// What a local deployment starts from.
struct Base {
  devwire::Status Status;
  protocol::Manifest Manifest;
  // Service name → its starting image.
  std::map<std::string, Metadata> Images;
};

// clang-format off
inline constexpr auto JsonFields(const Object*) {
  return json::Fields(json::Member("digest", &Object::Digest),
                      json::Member("size", &Object::Size));
}
inline constexpr auto JsonFields(const Patch*) {
  return json::Fields(json::Member("base", &Patch::Base),
                      json::Member("patch", &Patch::Delta));
}
inline constexpr auto JsonFields(const Plan*) {
  return json::Fields(json::Member("version", &Plan::Version),
                      json::Member("full", &Plan::Full),
                      json::Member("patches", &Plan::Patches));
}
inline constexpr auto JsonFields(const Metadata*) {
  return json::Fields(json::Member("manifest", &Metadata::Manifest),
                      json::Member("config", &Metadata::Config));
}
inline constexpr auto JsonFields(const Grant*) {
  return json::Fields(json::Member("payload", &Grant::Payload),
                      json::Member("signature", &Grant::Signature));
}
inline constexpr auto JsonFields(const Access*) {
  return json::Fields(json::Member("version", &Access::Version),
                      json::Member("deviceId", &Access::DeviceID),
                      json::Member("session", &Access::Session),
                      json::Member("revision", &Access::Revision),
                      json::Member("subject", &Access::Subject),
                      json::Member("clientPublicKey", &Access::ClientPublicKey),
                      json::Member("issuedAt", &Access::IssuedAt),
                      json::Member("expiresAt", &Access::ExpiresAt));
}
inline constexpr auto JsonFields(const Transport*) {
  return json::Fields(json::Member("version", &Transport::Version),
                      json::Member("publicKey", &Transport::PublicKey),
                      json::Member("port", &Transport::Port));
}
inline constexpr auto JsonFields(const Request*) {
  return json::Fields(json::Member("version", &Request::Version),
                      json::Member("operation", &Request::Operation),
                      json::Member("session", &Request::Session, json::kOmitEmpty),
                      json::Member("object", &Request::Object, json::kOmitEmpty),
                      json::Member("assignment", &Request::Assignment, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const Response*) {
  return json::Fields(json::Member("ok", &Response::OK),
                      json::Member("value", &Response::Value, json::kOmitEmpty),
                      json::Member("error", &Response::Error, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const Checkpoint*) {
  return json::Fields(json::Member("confirmed", &Checkpoint::Confirmed, json::kOmitEmpty),
                      json::Member("pending", &Checkpoint::Pending, json::kOmitEmpty),
                      json::Member("report", &Checkpoint::Report));
}
inline constexpr auto JsonFields(const Status*) {
  return json::Fields(json::Member("supported", &Status::Supported),
                      json::Member("transport", &Status::Transport, json::kOmitEmpty),
                      json::Member("report", &Status::Report, json::kOmitEmpty),
                      json::Member("claims", &Status::Claims, json::kOmitEmpty),
                      json::Member("entry", &Status::Entry, json::kOmitEmpty),
                      json::Member("current", &Status::Current, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const Base*) {
  return json::Fields(json::Member("status", &Base::Status),
                      json::Member("manifest", &Base::Manifest),
                      json::Member("images", &Base::Images));
}
// clang-format on

}  // namespace molv::devwire
