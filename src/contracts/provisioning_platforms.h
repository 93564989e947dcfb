#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace molv::contracts {

// One way of preparing a platform's boot media in the guided flow.
struct ProvisioningBurnOption {
  std::string ID;  // "nvme-provisioner", "sd-runtime" or "nvme-direct"
  std::string Label;
  std::string Description;
  bool Implemented = false;

  bool operator==(const ProvisioningBurnOption&) const = default;
};

inline constexpr auto JsonFields(const ProvisioningBurnOption*) {
  using O = ProvisioningBurnOption;
  return json::Fields(json::Member("id", &O::ID),
                      json::Member("label", &O::Label),
                      json::Member("description", &O::Description),
                      json::Member("implemented", &O::Implemented));
}

// A device platform the guided flow offers; its ID is the board.
struct ProvisioningPlatform {
  std::string ID;
  std::string Label;
  std::vector<ProvisioningBurnOption> BurnOptions;

  bool operator==(const ProvisioningPlatform&) const = default;
};

inline constexpr auto JsonFields(const ProvisioningPlatform*) {
  return json::Fields(json::Member("id", &ProvisioningPlatform::ID),
                      json::Member("label", &ProvisioningPlatform::Label),
                      json::Member("burnOptions", &ProvisioningPlatform::BurnOptions));
}

// Freshly decoded on every call.
std::vector<ProvisioningPlatform> ProvisioningPlatforms();

}  // namespace molv::contracts
