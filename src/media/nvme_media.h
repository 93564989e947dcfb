#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace molv::media {

// The exact identity of an external NVMe drive in a USB or Thunderbolt enclosure: the plan's
// directMedia and the media.json of a direct NVMe setup. Every member is always written.
struct ProvisionNVMeMedia {
  std::int64_t SchemaVersion = 0;
  std::string Platform{};
  std::string Device{};
  std::int64_t Bytes = 0;
  std::string Serial{};
  std::string Product{};
  std::string TreePath{};
  std::string Generation{};
  std::string Transport{};

  // Throws the first rule the record breaks.
  void Validate() const;

  friend bool operator==(const ProvisionNVMeMedia&, const ProvisionNVMeMedia&) = default;
};

// clang-format off
inline constexpr auto JsonFields(const ProvisionNVMeMedia*) {
  using M = ProvisionNVMeMedia;
  return json::Fields(json::Member("schemaVersion", &M::SchemaVersion),
                      json::Member("platform", &M::Platform),
                      json::Member("device", &M::Device),
                      json::Member("bytes", &M::Bytes),
                      json::Member("serial", &M::Serial),
                      json::Member("product", &M::Product),
                      json::Member("treePath", &M::TreePath),
                      json::Member("generation", &M::Generation),
                      json::Member("transport", &M::Transport));
}
// clang-format on

// This build has no host side for external drives: listing and identifying one always fail.
std::vector<ProvisionNVMeMedia> listDirectNVMeMedia(const Context& ctx);
ProvisionNVMeMedia inspectDirectNVMeMedia(const Context& ctx, const std::string& device);

}  // namespace molv::media
