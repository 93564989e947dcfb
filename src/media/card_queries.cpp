/*
 * Lists Windows physical drives and identifies each one as a provisioning card. It runs bounded
 * storage queries through StorageHost and StorageDevice and hands the gathered facts to
 * admitWindowsCard. listProvisionMedia takes the sorted drive names from the DOS device inventory
 * and calls inspectProvisionMedia for each. That call checks the path, collects the disks holding
 * the Windows directory, the running program and any extra paths, opens the drive and calls
 * winCardIdentity. Every device reply passes through winCardControl, which caps its size;
 * winCardVolumeExtents turns a volume into its disk numbers.
 */
#include "media/card_queries.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/error.h"
#include "media/windows_policy.h"

namespace molv::media {

namespace {

constexpr std::uint32_t kReadAttributes = 0x80;  // FILE_READ_ATTRIBUTES
// The inventory size starts at 65536 units and doubles up to 1048576, so there are five tries in
// all.
constexpr std::size_t kMinInventoryUnits = 65536;
constexpr std::size_t kMaxInventoryUnits = 1048576;
// Counted over the volumes winCardVolumes keeps, not over those it skips.
constexpr std::size_t kMaxVolumes = 1024;

// The names of a QueryDosDeviceW answer, up to the first empty one.
std::vector<std::string> dosNames(const std::string& answer) {
  // The answer is split at each NUL: for "A\0B\0\0" the names are A and B, and the empty name
  // after the second NUL ends the loop. A last name with no NUL after it runs to the end of the
  // answer.
  std::vector<std::string> names;
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t end = std::min(answer.find('\0', at), answer.size());
    if (end == at) break;
    names.push_back(answer.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// ^PhysicalDrive(0|[1-9][0-9]{0,3})$
bool isDriveName(std::string_view name) {
  return isWindowsWholeDisk(R"(\\.\)" + std::string(name));
}

// ^\\\?\\Volume\{[0-9A-Fa-f-]{36}\}\\$
bool isVolumeName(std::string_view name) {
  constexpr std::string_view kOpen = R"(\\?\Volume{)";
  // kOpen is 11 characters, so a valid name is 49: the 36-character id plus the closing brace and
  // backslash.
  if (name.size() != kOpen.size() + 38 || !name.starts_with(kOpen) || !name.ends_with("}\\")) {
    return false;
  }
  const std::string_view id = name.substr(kOpen.size(), 36);
  // Only the character set of the id is checked, not where its dashes fall.
  return std::all_of(
      id.begin(), id.end(), [](char c) { return c == '-' || ascii::HexDigitValue(c) >= 0; });
}

}  // namespace

std::vector<std::uint8_t> winCardControl(StorageDevice& device, std::uint32_t code,
                                         std::span<const std::uint8_t> input, std::size_t bound) {
  // Checked before any query, so an oversize bound never reaches the device.
  if (bound > kMaxReply) throw Error("unbounded Windows media query");
  std::vector<std::uint8_t> reply(bound);
  // The reported count can exceed the buffer, so it is checked against the bound before the reply
  // is cut to it.
  const std::size_t reported = device.Control(code, input, reply);
  if (reported > bound) throw Error("Windows media query exceeds response bound");
  reply.resize(reported);
  return reply;
}

std::vector<std::string> winCardNames(StorageHost& host) {
  std::string answer;
  // The buffer grows only on an insufficient-buffer failure. Any other system failure propagates
  // at once, and a failure at 1048576 units ends the loop with the bound error.
  for (std::size_t units = kMinInventoryUnits;; units *= 2) {
    try {
      answer = host.DosDevices("", units);
      break;
    } catch (const SystemError& e) {
      if (e.Code() != kInsufficientBuffer) throw;
      if (units == kMaxInventoryUnits) throw Error("Windows device inventory exceeds bounds");
    }
  }
  std::vector<std::string> drives;
  for (const std::string& name : dosNames(answer)) {
    if (isDriveName(name)) drives.push_back(R"(\\.\)" + name);
  }
  // Plain text order, so PhysicalDrive10 sorts before PhysicalDrive2.
  std::sort(drives.begin(), drives.end());
  return drives;
}

std::string winCardTarget(StorageHost& host, const std::string& drivePath) {
  std::string name = drivePath;
  if (name.starts_with(R"(\\.\)")) name.erase(0, 4);
  const std::vector<std::string> targets = dosNames(host.DosDevices(name, 2048));
  // An empty answer, or one that starts with an empty name, counts as no target; otherwise the
  // first name is the target.
  if (targets.empty()) throw Error("missing native disk target");
  return targets[0];
}

std::string winCardBootID(StorageHost& host) {
  const std::vector<std::uint8_t> info = host.BootInformation();
  // Fewer than 16 bytes fails; the identity is the 32 hex digits of the first 16 bytes.
  if (info.size() < 16) throw Error("Windows boot identity is unavailable");
  return encoding::HexEncode(std::span(info).first(16));
}

ProvisionMedia winCardIdentity(StorageHost& host, StorageDevice& drive,
                               const std::string& drivePath,
                               std::span<const std::uint32_t> protectedDisks) {
  // The target and boot identity are fetched outside the try below, so their errors reach the
  // caller unwrapped.
  windowsCardFacts facts{.devicePath = drivePath,
                         .nativeTarget = winCardTarget(host, drivePath),
                         .bootID = winCardBootID(host)};
  // A failure in any of these four queries is wrapped under one message, with the cause appended.
  try {
    constexpr std::array<std::uint8_t, 12> kDeviceProperty{};  // standard query
    facts.descriptor = winCardControl(drive, kQueryProperty, kDeviceProperty, kMaxReply);
    facts.geometry = winCardControl(drive, kDriveGeometry, {}, 4096);
    facts.deviceNumber = winCardControl(drive, kDeviceNumber, {}, 40);
    facts.changeCount = winCardControl(drive, kCheckVerify, {}, 4);
  } catch (const Error&) {
    throw Wrap("required Windows card identity is unavailable");
  }
  try {
    // A zero bound, because only whether the query succeeds matters. A failure leaves writable
    // false for the policy to judge.
    winCardControl(drive, kIsWritable, {}, 0);
    facts.writable = true;
  } catch (const Error&) {
    // A card that fails the test is refused by the policy, not left uninspected.
  }
  facts.protectedDisks.assign(protectedDisks.begin(), protectedDisks.end());
  return admitWindowsCard(facts);
}

std::vector<std::string> winCardVolumes(StorageHost& host) {
  std::vector<std::string> volumes;
  host.Volumes([&](const std::string& name, unsigned driveType) {
    // A malformed name throws out of the enumeration, so no partial list is returned.
    if (!isVolumeName(name)) throw Error("unexpected native volume identity");
    if (driveType == 4 || driveType == 5 || driveType == 6) return;  // remote, CD-ROM, RAM disk
    // The limit is checked only after the skipped types, so a skipped volume never counts.
    if (volumes.size() == kMaxVolumes) throw Error("volume inventory exceeds bounds");
    volumes.push_back(name);
  });
  std::sort(volumes.begin(), volumes.end());
  return volumes;
}

std::vector<std::uint32_t> winCardVolumeExtents(StorageHost& host, const std::string& volume) {
  std::string path = volume;
  // The volume is opened under its name without the trailing backslash.
  if (path.ends_with('\\')) path.pop_back();
  const auto device = host.Open(path, 0, kShareReadWrite, 0);
  // The reply is bounded at 8 + 128 * 24 = 3080 bytes and parsed into disk numbers by
  // windowsDiskExtents.
  return windowsDiskExtents(winCardControl(*device, kVolumeDiskExtents, {}, 8 + 128 * 24));
}

std::vector<std::uint32_t> winCardPathDisks(StorageHost& host, const std::string& path) {
  return winCardVolumeExtents(host, host.PathVolume(path));
}

std::vector<std::uint32_t> winCardProtectedDisks(StorageHost& host,
                                                 std::span<const std::string> extra) {
  // These two calls sit outside the try, so their failures reach the caller unwrapped. Only
  // failures in mapping a path to its disks get the protected-volume message.
  std::vector<std::string> paths{host.WindowsDirectory(), host.ExecutablePath()};
  paths.insert(paths.end(), extra.begin(), extra.end());
  std::vector<std::uint32_t> disks;
  for (const std::string& path : paths) {
    try {
      const std::vector<std::uint32_t> found = winCardPathDisks(host, path);
      disks.insert(disks.end(), found.begin(), found.end());
    } catch (const Error&) {
      throw Wrap("cannot identify protected Windows/source volume");
    }
  }
  // Repeats are kept, so two paths on disk 0 give 0 twice.
  return disks;
}

ProvisionMedia inspectProvisionMedia(const Context& ctx, StorageHost& host,
                                     const std::string& device) {
  ctx.Check();
  // The path is checked before any platform call, so a malformed path never reaches the host.
  if (!isWindowsWholeDisk(device)) throw Error("whole PhysicalDrive path required");
  // Protected disks are gathered before the drive is opened, so a failure here refuses every drive
  // the same way.
  const std::vector<std::uint32_t> protectedDisks = winCardProtectedDisks(host, {});
  const auto drive = host.Open(device, kReadAttributes, kShareReadWrite, 0);
  return winCardIdentity(host, *drive, device, protectedDisks);
}

std::vector<ProvisionMedia> listProvisionMedia(const Context& ctx, StorageHost& host) {
  const std::vector<std::string> drives = winCardNames(host);
  // The protected disks and the boot identity belong to the computer, not to a drive: when they
  // cannot be had, every drive would fail alike and the listing would read as "no cards".
  winCardProtectedDisks(host, {});
  winCardBootID(host);
  std::vector<ProvisionMedia> cards;
  // The first system failure is kept. allFailedAlike turns false on a different code or on any
  // other error.
  std::optional<SystemError> systemFailure;
  bool allFailedAlike = true;
  for (const std::string& device : drives) {
    ctx.Check();
    try {
      cards.push_back(inspectProvisionMedia(ctx, host, device));
    } catch (const ContextError&) {
      throw;
    } catch (const SystemError& e) {
      // The system's own failure, unwrapped: the drive could not be opened or named.
      if (systemFailure && systemFailure->Code() != e.Code()) allFailedAlike = false;
      if (!systemFailure) systemFailure = e;
    } catch (const Error&) {
      allFailedAlike = false;
    }
  }
  // Every drive refused by the system alike (access denied without elevation) is the computer's
  // answer, not a lack of cards.
  if (cards.empty() && systemFailure && allFailedAlike) throw *systemFailure;
  return cards;
}

}  // namespace molv::media
