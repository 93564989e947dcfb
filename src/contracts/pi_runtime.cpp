/*
 * Decodes the embedded Pi layout on every call and picks a profile only when both board and medium
 * match exactly.
 */
#include "contracts/pi_runtime.h"

#include <utility>

#include "contracts/embedded.h"

namespace molv::contracts {

// With the test's values: 603979776 + 2×4294967296 + 2147483648 + 1048576 = 11342446592 bytes.
std::int64_t PiLayout::ImageBytes() const {
  return RootOffsetBytes + 2 * RootBytes + DataBytes + TailBytes;
}

PiLayout PiRuntime() { return decodeEmbedded<PiLayout>(kPiRuntimeText); }

std::optional<PiProfile> PiTarget(std::string_view board, std::string_view medium) {
  for (PiProfile& profile : PiRuntime().Profiles) {
    if (profile.Board == board && profile.Medium == medium) return std::move(profile);
  }
  return std::nullopt;
}

}  // namespace molv::contracts
