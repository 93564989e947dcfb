#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

// External NVMe drives in a USB or Thunderbolt enclosure, written straight as a board's boot disk.
// This build has no host side for them: the records are checked, the source image is checked in
// full, and then the write is refused.
namespace molv::media {

struct ProvisionNVMeMedia {
  std::int64_t SchemaVersion = 0;
  std::string Platform;
  std::string Device;
  std::int64_t Bytes = 0;
  std::string Serial;
  std::string Product;
  std::string TreePath;
  std::string Generation;
  std::string Transport;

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

std::vector<ProvisionNVMeMedia> listDirectNVMeMedia(const Context& ctx);
ProvisionNVMeMedia inspectDirectNVMeMedia(const Context& ctx, const std::string& device);
// Every check of the source image against the identity, then the refusal of this build.
json::Object flashDirectNVMeMedia(const Context& ctx, const std::string& image,
                                  const std::string& mediaFile, std::ostream& progress);

}  // namespace molv::media
