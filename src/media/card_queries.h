#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "media/media.h"
#include "media/storage_host.h"

// Card identification through the Windows storage queries: every reply is bounded here and handed
// to the card policy (windows_policy.h), which decides.
namespace molv::media {

// Control codes and the reply bounds of the queries.
inline constexpr std::uint32_t kQueryProperty = 0x2D1400;
inline constexpr std::uint32_t kDriveGeometry = 0x700A0;
inline constexpr std::uint32_t kDeviceNumber = 0x2D1084;
inline constexpr std::uint32_t kCheckVerify = 0x2D0800;
inline constexpr std::uint32_t kIsWritable = 0x70024;
inline constexpr std::uint32_t kVolumeDiskExtents = 0x560000;
inline constexpr std::uint32_t kLockVolume = 0x90018;
inline constexpr std::uint32_t kDismountVolume = 0x90020;
inline constexpr std::uint32_t kEjectMedia = 0x2D4808;
inline constexpr std::size_t kMaxReply = 65536;

std::vector<std::uint8_t> winCardControl(StorageDevice& device, std::uint32_t code,
                                         std::span<const std::uint8_t> input, std::size_t bound);
// The physical drives, as \\.\PhysicalDriveN paths in ascending text order.
std::vector<std::string> winCardNames(StorageHost& host);
std::string winCardTarget(StorageHost& host, const std::string& drivePath);
std::string winCardBootID(StorageHost& host);
ProvisionMedia winCardIdentity(StorageHost& host, StorageDevice& drive,
                               const std::string& drivePath,
                               std::span<const std::uint32_t> protectedDisks);
// The volume names in ascending order, without optical, remote and RAM-disk volumes.
std::vector<std::string> winCardVolumes(StorageHost& host);
std::vector<std::uint32_t> winCardVolumeExtents(StorageHost& host, const std::string& volume);
std::vector<std::uint32_t> winCardPathDisks(StorageHost& host, const std::string& path);
// The disks of the Windows directory, the running program and the extra paths (repeats kept).
std::vector<std::uint32_t> winCardProtectedDisks(StorageHost& host,
                                                 std::span<const std::string> extra);

// The admitted record of one named drive.
ProvisionMedia inspectProvisionMedia(const Context& ctx, StorageHost& host,
                                     const std::string& device);
// Every admitted card, in drive order; drives that fail are left out.
std::vector<ProvisionMedia> listProvisionMedia(const Context& ctx, StorageHost& host);

}  // namespace molv::media
