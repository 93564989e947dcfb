/*
 * Creates observer capabilities with a random 32-byte key and an 8-byte setup ID. Before a
 * capability yields its key bytes, or the key ID derived from them, the whole record is checked.
 */
#include "provision/status.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace molv::provision {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSetupIDBytes = 8;

}  // namespace

bool statusHex(std::string_view text, std::size_t length) {
  // An odd count of digits does not decode as bytes, so it is never canonical.
  return length % 2 == 0 && encoding::IsLowerHex(text, length);
}

// The factory release ID is copied unchecked; secret refuses it later if it is not 64 lower-case
// hex digits.
provisionObserver newProvisionObserver(std::string_view factoryReleaseID) {
  const auto key = crypto::RandomBytes(kKeyBytes);
  const auto setupID = crypto::RandomBytes(kSetupIDBytes);
  return provisionObserver{
      .SchemaVersion = 1,
      .Protocol = std::string(kObserverProtocol),
      .SetupID = encoding::HexEncode(setupID),
      .FactoryReleaseID = std::string(factoryReleaseID),
      .Key = encoding::Base64Encode(key),
  };
}

std::array<std::uint8_t, 32> provisionObserver::secret() const {
  // One message for every fault, so a damaged receipt tells nothing about which part broke.
  const Error invalid("invalid private provisioning observer capability");
  std::string key;
  try {
    // Canonical decoding refuses a key without padding, with a line break, in the URL alphabet or
    // with unused bits set, as the tests show.
    key = encoding::Base64DecodeCanonical(Key);
  } catch (const Error&) {
    throw invalid;
  }
  if (key.size() != kKeyBytes || SchemaVersion != 1 || Protocol != kObserverProtocol ||
      !statusHex(SetupID, 2 * kSetupIDBytes) || !statusHex(FactoryReleaseID, 64)) {
    throw invalid;
  }
  std::array<std::uint8_t, 32> out{};
  // The key is exactly 32 bytes here, so the copy fills the whole array.
  std::copy(key.begin(), key.end(), reinterpret_cast<char*>(out.data()));
  return out;
}

std::string provisionObserver::keyID() const {
  const auto key = secret();
  const auto digest = crypto::Sha256Sum(std::span<const std::uint8_t>(key));
  // The ID is the hex of the digest's first 16 bytes, giving 32 digits; calling secret first means
  // a broken record yields no ID.
  return encoding::HexEncode(std::span<const std::uint8_t>(digest.data(), 16));
}

}  // namespace molv::provision
