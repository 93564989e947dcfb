#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.h"

// The Windows card policy: it turns the raw replies of the storage queries into a media record,
// or refuses the drive. It works on values and bytes only, so it is the same on every build.
namespace molv::media {

struct windowsCardFacts {
  std::string devicePath{};
  std::string nativeTarget{};                // the first DOS device target of the drive
  std::string bootID{};                      // 32 lower-case hex digits
  std::vector<std::uint8_t> descriptor{};    // STORAGE_DEVICE_DESCRIPTOR
  std::vector<std::uint8_t> geometry{};      // DISK_GEOMETRY_EX
  std::vector<std::uint8_t> deviceNumber{};  // STORAGE_DEVICE_NUMBER_EX
  std::vector<std::uint8_t> changeCount{};   // the media change count, 32 bits
  bool writable = false;
  std::vector<std::uint32_t> protectedDisks{};  // the Windows, program and source disks
};

ProvisionMedia admitWindowsCard(const windowsCardFacts& facts);

// The identity text whose offset is the 32-bit field at fieldOffset of the descriptor.
std::string windowsDescriptorText(std::span<const std::uint8_t> descriptor,
                                  std::int64_t fieldOffset);

// The disk numbers of a VOLUME_DISK_EXTENTS reply, in extent order (repeats kept).
std::vector<std::uint32_t> windowsDiskExtents(std::span<const std::uint8_t> reply);

// Whether the volume lies on the card; a volume on the card and on another disk is refused.
bool windowsCardVolume(std::string_view volume, std::span<const std::uint32_t> disks,
                       std::uint32_t cardDisk);

}  // namespace molv::media
