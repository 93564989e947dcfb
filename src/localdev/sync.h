#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

// The sync configuration: which local files or image layouts replace which services' images.
namespace molv::localdev {

// Longest sync configuration file.
inline constexpr std::size_t kMaxSyncConfigBytes = 65536;

struct SyncFile {
  // A local file or directory.
  std::string Local;
  // The absolute path it takes in the image.
  std::string Target;
  // Permission bits below 0o1000 for the mapped entry.
  std::optional<std::uint32_t> Mode;
};

struct ServiceSync {
  std::vector<SyncFile> Files;
  // The folder of a local OCI image layout, or empty.
  std::string Layout;
};

struct SyncConfig {
  std::int64_t Version = 0;
  std::map<std::string, ServiceSync> Services;
};

// clang-format off
inline constexpr auto JsonFields(const SyncFile*) {
  return json::Fields(json::Member("local", &SyncFile::Local),
                      json::Member("target", &SyncFile::Target),
                      json::Member("mode", &SyncFile::Mode, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const ServiceSync*) {
  return json::Fields(json::Member("files", &ServiceSync::Files),
                      json::Member("layout", &ServiceSync::Layout, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const SyncConfig*) {
  return json::Fields(json::Member("version", &SyncConfig::Version),
                      json::Member("services", &SyncConfig::Services));
}
// clang-format on

// Reads the --sync file as it is (any path, no privacy check) and strictly.
SyncConfig readSyncConfig(const std::string& path);

}  // namespace molv::localdev
