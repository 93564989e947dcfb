/*
 * Decodes the embedded list of guided-flow platforms through a private wrapper that also carries
 * the schema version. Any decode exception, or any version other than the expected one, becomes a
 * defect.
 */
#include "contracts/provisioning_platforms.h"

#include <exception>
#include <utility>

#include "contracts/embedded.h"

namespace molv::contracts {
namespace {

struct PlatformsText {
  int SchemaVersion = 0;
  std::vector<ProvisioningPlatform> Platforms;
};

constexpr auto JsonFields(const PlatformsText*) {
  return json::Fields(json::Member("schemaVersion", &PlatformsText::SchemaVersion),
                      json::Member("platforms", &PlatformsText::Platforms));
}

}  // namespace

std::vector<ProvisioningPlatform> decodePlatforms(std::string_view text) {
  PlatformsText decoded;
  try {
    json::Decode(text, decoded);
  } catch (const std::exception&) {
    defect("invalid embedded provisioning platforms");
  }
  // Only version 1 is accepted, so a list written for another schema is refused even when it
  // parses.
  if (decoded.SchemaVersion != 1) defect("invalid embedded provisioning platforms");
  return std::move(decoded.Platforms);
}

std::vector<ProvisioningPlatform> ProvisioningPlatforms() {
  return decodePlatforms(kProvisioningPlatformsText);
}

}  // namespace molv::contracts
