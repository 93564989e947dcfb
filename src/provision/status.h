#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace molv::provision {

inline constexpr std::string_view kObserverProtocol = "udp-hmac-sha256-v1";

// The capability that lets only the operator who prepared an installer watch its status reports:
// a fresh HMAC key and the names of the installer it belongs to. It lives only in private files
// (the receipt) and in the prepared image's configuration volume.
struct provisionObserver {
  std::int64_t SchemaVersion = 0;
  std::string Protocol;
  // 16 lower-case hexadecimal digits.
  std::string SetupID;
  // 64 lower-case hexadecimal digits.
  std::string FactoryReleaseID;
  // 32 bytes in standard base64 with padding.
  std::string Key;

  // The key bytes, once the whole record holds; one text for any fault.
  std::array<std::uint8_t, 32> secret() const;
  // The 32 lower-case hexadecimal digits that name the key in status packets; the record is
  // checked as secret checks it.
  std::string keyID() const;
};

// A new capability with a random key and setup ID; the factory release ID is checked by secret.
provisionObserver newProvisionObserver(std::string_view factoryReleaseID);

// Exactly length characters of canonical lower-case hexadecimal.
bool statusHex(std::string_view text, std::size_t length);

// clang-format off
inline constexpr auto JsonFields(const provisionObserver*) {
  return json::Fields(json::Member("schemaVersion", &provisionObserver::SchemaVersion),
                      json::Member("protocol", &provisionObserver::Protocol),
                      json::Member("setupId", &provisionObserver::SetupID),
                      json::Member("factoryReleaseId", &provisionObserver::FactoryReleaseID),
                      json::Member("key", &provisionObserver::Key));
}
// clang-format on

}  // namespace molv::provision
