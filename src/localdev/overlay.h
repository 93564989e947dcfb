#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "localdev/layout.h"
#include "localdev/sync.h"

// Overlay layers: local files as one new layer on top of an image.
namespace molv::localdev {

// Most entries, and most bytes of regular-file content, of one layer.
inline constexpr std::size_t kMaxSyncEntries = 100000;
inline constexpr std::uint64_t kMaxSyncBytes = std::uint64_t{256} << 20;

// The "rootfs" member of an image configuration.
struct rootFS {
  std::string Type;
  std::vector<std::string> DiffIDs;
};

// clang-format off
inline constexpr auto JsonFields(const rootFS*) {
  return json::Fields(json::Member("type", &rootFS::Type),
                      json::Member("diff_ids", &rootFS::DiffIDs));
}
// clang-format on

// The new image: its manifest's digest and the objects saved for it, in this order: the
// uncompressed layer, its gzip copy, the new configuration, the new manifest.
struct overlayResult {
  std::string Digest;
  std::vector<LocalObject> Objects;
};

// Builds one layer of the mappings on top of the image of manifest and config, and saves every
// new object in tempDir under its digest.
overlayResult Overlay(const Context& ctx, const std::string& tempDir, std::vector<SyncFile> files,
                      std::string_view manifest, std::string_view config);

}  // namespace molv::localdev
