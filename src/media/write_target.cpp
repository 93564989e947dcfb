/*
 * Opens a physical card for an elevated, exclusive image write and serves the writer's reads,
 * writes, seeks and identity checks. openWindowsProvisionTarget first checks that the disk still
 * matches the chosen record. It then locks every volume on the card, dismounts them, opens the
 * disk with no sharing and checks the identity again. The windowsProvisionTarget holds the disk
 * handle and the locked volume handles until Close or destruction. flashProvisionMedia is the
 * elevated entry point: it loads and admits the record, opens the image, opens the target and
 * writes.
 */
#include "media/write_target.h"

#include <charconv>

#include "core/error.h"
#include "media/card_queries.h"
#include "media/elevation.h"
#include "media/windows_policy.h"
#include "platform/file.h"
#include "provision/profile.h"

namespace molv::media {

namespace {

constexpr std::string_view kDrivePrefix = R"(\\.\PhysicalDrive)";
// Equals 8 + 24 × 128, the largest reply windowsDiskExtents accepts.
constexpr std::size_t kExtentsBound = 3080;

// Parses the digits after the drive prefix; when parsing fails, n stays 0.
std::uint32_t cardDisk(const ProvisionMedia& media) {
  std::uint32_t n = 0;
  const std::string_view device = media.Device;
  std::from_chars(device.data() + std::min(device.size(), kDrivePrefix.size()),
                  device.data() + device.size(),
                  n);
  return n;
}

// Volume names end in a backslash, and the lock is taken on the volume itself, so the backslash is
// dropped before opening.
std::string withoutTrailingSlash(std::string name) {
  if (name.ends_with('\\')) name.pop_back();
  return name;
}

}  // namespace

windowsProvisionTarget::windowsProvisionTarget(StorageHost& host, ProvisionMedia expected,
                                               std::vector<std::uint32_t> protectedDisks)
    : host_(host), expected_(std::move(expected)), protected_(std::move(protectedDisks)) {}

// Every I/O method goes through here, so any call before the disk is open, or after Close, throws.
StorageDevice& windowsProvisionTarget::disk() {
  if (!file_) throw Error("card is not open");
  return *file_;
}

// Clears both the disk handle and the map of locked volume handles.
void windowsProvisionTarget::Close() {
  // Closing a volume's handle ends its lock.
  file_.reset();
  volumes_.clear();
}

// Rereads the card's identity through the open handle. It also refuses if a card volume that was
// not locked at open time now exists.
ProvisionMedia windowsProvisionTarget::Identity(const Context& ctx) {
  ctx.Check();
  ProvisionMedia seen = winCardIdentity(host_, disk(), expected_.Device, protected_);
  for (const std::string& volume : winCardVolumes(host_)) {
    if (volumes_.contains(volume)) continue;
    if (windowsCardVolume(volume, winCardVolumeExtents(host_, volume), cardDisk(expected_))) {
      throw Error("new card volume appeared during exclusive write");
    }
  }
  return seen;
}

void windowsProvisionTarget::Invalidate() { disk().DropCache(); }

std::size_t windowsProvisionTarget::Read(std::span<std::uint8_t> buffer) {
  return disk().Read(buffer);
}

// Flushes before ejecting so that buffered writes reach the card.
bool windowsProvisionTarget::Release(const Context& ctx) {
  ctx.Check();
  Sync();
  winCardControl(disk(), kEjectMedia, {}, 0);
  return true;
}

// Only whence 0 is allowed, so every position the writer uses is absolute.
std::int64_t windowsProvisionTarget::Seek(std::int64_t offset, int whence) {
  if (whence != 0) throw Error("only absolute positions on the card");
  return disk().Seek(offset);
}

void windowsProvisionTarget::Sync() { disk().Flush(); }

std::size_t windowsProvisionTarget::Write(std::span<const std::uint8_t> data) {
  return disk().Write(data);
}

// The order matters. Identity is checked before anything is locked, each volume's extents are
// checked again after its lock, volumes are dismounted before the exclusive open, and the identity
// is checked once more through that open handle.
std::unique_ptr<provisionWriteTarget> openWindowsProvisionTarget(
    const Context& ctx, StorageHost& host, std::span<const std::string> protectedPaths,
    const ProvisionMedia& media) {
  if (media.Platform != "windows" || media.SchemaVersion != 2) {
    throw Error("Windows media record required");
  }
  // Disks holding the protected paths must not be the card, so they are worked out before anything
  // is opened.
  std::vector<std::uint32_t> protectedDisks = winCardProtectedDisks(host, protectedPaths);
  {
    const auto probe = host.Open(media.Device, 0x80, kShareReadWrite, 0);
    bool same = false;
    try {
      // The probe handle is released at the end of this block, before any volume is locked.
      same = winCardIdentity(host, *probe, media.Device, protectedDisks) == media;
    } catch (const Error&) {
      // A card that cannot be identified is not the selected card.
    }
    if (!same) throw Error("selected Windows card changed or contains protected files");
  }
  auto target = std::make_unique<windowsProvisionTarget>(host, media, std::move(protectedDisks));
  // The target's end closes everything it holds, on every failure below.
  for (const std::string& volume : winCardVolumes(host)) {
    ctx.Check();
    const std::vector<std::uint32_t> disks = winCardVolumeExtents(host, volume);
    if (!windowsCardVolume(volume, disks, cardDisk(media))) continue;
    auto handle = host.Open(withoutTrailingSlash(volume), kReadWriteAccess, kShareReadWrite, 0);
    try {
      winCardControl(*handle, kLockVolume, {}, 0);
    } catch (const Error&) {
      throw Wrap("card volume is in use; no write started");
    }
    StorageDevice& locked = *handle;
    // The handle is stored before the extent check, so a throw below still closes and unlocks it.
    target->volumes_.emplace(volume, std::move(handle));
    // Catches a volume that changed its disks between listing and locking.
    if (windowsDiskExtents(winCardControl(locked, kVolumeDiskExtents, {}, kExtentsBound)) !=
        disks) {
      throw Error("volume changed while locking");
    }
  }
  for (auto& [name, handle] : target->volumes_) winCardControl(*handle, kDismountVolume, {}, 0);
  try {
    // Share mode 0 asks for exclusive access, and the write-through unbuffered flag makes writes
    // go straight to the card.
    target->file_ = host.Open(media.Device, kReadWriteAccess, 0, kWriteThroughUnbuffered);
  } catch (const Error&) {
    throw Wrap("exclusive Windows disk open refused");
  }
  bool same = false;
  try {
    // Identity here also refuses volumes that appeared after locking.
    same = target->Identity(ctx) == media;
  } catch (const Error&) {
    // Any answer but the selected card's is the same refusal.
  }
  if (!same) throw Error("exclusive Windows card identity differs; no write started");
  return target;
}

provisionFlashResult flashProvisionMedia(const Context& ctx, StorageHost& host,
                                         const std::string& image, const std::string& mediaFile,
                                         std::ostream& progress, bool elevated) {
  // Refuses before reading any file when the process is not elevated.
  if (!elevated) {
    throw Error("SD writing requires Administrator; use molv provision for the UAC prompt");
  }
  ProvisionMedia media;
  provision::privateJSON(mediaFile, media);
  admitProvisionMedia(media);
  // The image is opened against the card size in the admitted record.
  auto [source, receipt] = openProvisionWriteImage(ctx, image, media.Bytes);
  // Absolute paths of the image and the record file, so the disks that hold them are protected.
  const std::vector<std::string> protectedPaths{platform::Absolute(image),
                                                platform::Absolute(mediaFile)};
  const auto target = openWindowsProvisionTarget(ctx, host, protectedPaths, media);
  return writeProvisionImage(ctx, source, *target, progress, receipt, media);
}

}  // namespace molv::media
