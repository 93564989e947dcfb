#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace molv::media {

inline constexpr std::int64_t kMinCardBytes = std::int64_t{12} << 30;
inline constexpr std::int64_t kMaxCardBytes = std::int64_t{256} << 30;

// The exact identity of one removable SD card (media.json). Two records are the same card only
// when every field is equal: generation changes when the computer restarts or the card is
// re-inserted, so a record goes stale then.
struct ProvisionMedia {
  std::int64_t SchemaVersion = 0;
  std::string Device{};  // the whole disk: \\.\PhysicalDriveN on Windows
  std::int64_t Bytes = 0;
  std::string Serial{};
  std::string Product{};
  std::string TreePath{};  // the native disk target, "/" and the device GUID in hex
  std::string Platform{};
  std::int64_t SectorBytes = 0;
  std::string Generation{};  // the boot identifier, "/" and the media change count

  friend bool operator==(const ProvisionMedia&, const ProvisionMedia&) = default;
};

// clang-format off
inline constexpr auto JsonFields(const ProvisionMedia*) {
  return json::Fields(json::Member("schemaVersion", &ProvisionMedia::SchemaVersion),
                      json::Member("device", &ProvisionMedia::Device),
                      json::Member("bytes", &ProvisionMedia::Bytes),
                      json::Member("serial", &ProvisionMedia::Serial),
                      json::Member("product", &ProvisionMedia::Product),
                      json::Member("treePath", &ProvisionMedia::TreePath),
                      json::Member("platform", &ProvisionMedia::Platform, json::kOmitEmpty),
                      json::Member("sectorBytes", &ProvisionMedia::SectorBytes, json::kOmitEmpty),
                      json::Member("generation", &ProvisionMedia::Generation, json::kOmitEmpty));
}
// clang-format on

// True for \\.\PhysicalDrive followed by 0 or 1 to 9999 without leading zeros.
bool isWindowsWholeDisk(std::string_view device);

// The rules every media record must pass, also one read back from a file. Throws the first
// failure.
void admitProvisionMedia(const ProvisionMedia& media);

}  // namespace molv::media
