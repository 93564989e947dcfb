#pragma once

// Test images for the local development tests: OCI manifests, configurations and layouts made by
// hand, and a reader of the tar archives the overlay writes.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "localdev/layout.h"
#include "localdev/objects.h"

namespace molv::localdev::testing {

inline constexpr const char* kManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kConfigType = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* kTarType = "application/vnd.oci.image.layer.v1.tar";

// A configuration with one diff ID per layer digest, and extra members as raw JSON after it.
inline std::string Config(const std::vector<std::string>& diffIDs, const std::string& extra = "") {
  std::string text =
      R"({"architecture":"arm64","os":"linux","rootfs":{"type":"layers","diff_ids":)";
  text += json::Encode(diffIDs) + "}" + extra + "}";
  return text;
}

inline imageManifest Manifest(const std::string& config, std::vector<descriptor> layers) {
  imageManifest m;
  m.SchemaVersion = 2;
  m.MediaType = kManifestType;
  const devwire::Object id = identity(config);
  m.Config = descriptor{kConfigType, id.Digest, id.Size};
  m.Layers = std::move(layers);
  return m;
}

inline descriptor Layer(const std::string& bytes) {
  const devwire::Object id = identity(bytes);
  return descriptor{kTarType, id.Digest, id.Size};
}

// One entry of a tar archive.
struct TarEntry {
  std::string Name;
  char Type = 0;
  std::uint32_t Mode = 0;
  std::string Content;

  friend bool operator==(const TarEntry&, const TarEntry&) = default;
};

// The entries of an archive (PAX path records applied); stops at the first zero block.
inline std::vector<TarEntry> ReadTar(const std::string& archive) {
  std::vector<TarEntry> entries;
  std::string longName;
  for (std::size_t at = 0; at + 512 <= archive.size();) {
    const std::string block = archive.substr(at, 512);
    if (block == std::string(512, '\0')) break;
    TarEntry e;
    e.Name = block.substr(0, block.find('\0') < 100 ? block.find('\0') : 100);
    e.Mode = static_cast<std::uint32_t>(std::stoul(block.substr(100, 7), nullptr, 8));
    const std::size_t size = std::stoull(block.substr(124, 11), nullptr, 8);
    e.Type = block[156];
    e.Content = archive.substr(at + 512, size);
    at += 512 + (size + 511) / 512 * 512;
    if (e.Type == 'x') {
      const std::size_t eq = e.Content.find("path=");
      longName = e.Content.substr(eq + 5, e.Content.size() - eq - 6);
      continue;
    }
    if (!longName.empty()) e.Name = std::move(longName), longName.clear();
    entries.push_back(std::move(e));
  }
  return entries;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace molv::localdev::testing
