#pragma once

// Package-internal: the built-in texts and their decoding.

#include <exception>
#include <string_view>
#include <vector>

#include "contracts/provisioning_platforms.h"
#include "core/json.h"

namespace molv::contracts {

// The texts of data/*.json, compiled in when the build is configured.
extern const std::string_view kHardwareText;
extern const std::string_view kProvisioningMediaText;
extern const std::string_view kDirectNVMeText;
extern const std::string_view kSDRuntimeText;
extern const std::string_view kPiRuntimeText;
extern const std::string_view kProvisioningPlatformsText;

// Writes message to standard error and aborts. A built-in text that does not decode is a fault of
// this build, not of anything a user gave it, so nothing may go on with a half-filled contract.
[[noreturn]] void defect(std::string_view message);

template <typename T>
T decodeEmbedded(std::string_view text) {
  T out{};
  try {
    json::Decode(text, out);
  } catch (const std::exception& e) {
    defect(e.what());
  }
  return out;
}

// The platforms text is also bound to its schema version.
std::vector<ProvisioningPlatform> decodePlatforms(std::string_view text);

}  // namespace molv::contracts
