/*
 * Turns the raw byte replies of the Windows storage queries for one drive into a ProvisionMedia
 * record, or throws. admitWindowsCard runs the checks in a fixed order: path, target and boot ID
 * first, then the descriptor, device-number and geometry layouts, then the identity texts through
 * windowsDescriptorText, and last admitProvisionMedia. windowsDiskExtents parses a volume's extent
 * reply into disk numbers. windowsCardVolume uses that list to decide whether a volume sits on the
 * card. All parsing is little-endian and bounds-checked before any field is read.
 */
#include "media/windows_policy.h"

#include <algorithm>
#include <charconv>

#include "core/encoding.h"
#include "core/error.h"

namespace molv::media {

namespace {

// Every policy refusal throws this one text, so the caller cannot tell which check failed; the
// tests compare against the same string.
constexpr std::string_view kRefused =
    "refuse fixed, unidentified, system or unsupported Windows removable media";
constexpr std::uint32_t kBusUSB = 7;
constexpr std::uint32_t kBusSD = 12;
constexpr std::uint32_t kDeviceTypeDisk = 7;
constexpr std::uint32_t kWholeDiskFlags = 0x4;  // the random-GUID flags 0x1 and 0x2 are not
constexpr std::size_t kDescriptorHeader = 36;

// Little-endian fields; callers have checked the length.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Assembles bytes at, at+1, at+2, at+3 as a little-endian value, so bytes 01 00 00 00 read as 1.
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The low word comes first, matching put64 in the test replies.
std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{u32(b, at)} | std::uint64_t{u32(b, at + 4)} << 32;
}

bool allZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// Keeps each check a single boolean expression that throws kRefused when false.
void refuseUnless(bool fits) {
  if (!fits) throw Error(std::string(kRefused));
}

}  // namespace

ProvisionMedia admitWindowsCard(const windowsCardFacts& f) {
  // Any later refusal throws before m is returned, so a partly filled record never escapes.
  ProvisionMedia m{.SchemaVersion = 2, .Device = f.devicePath, .Platform = "windows"};
  // Needs a writable whole-disk path and a target naming a \Device\Harddisk object. The boot ID
  // must be exactly 32 lower-case hex digits and must not be all zeros.
  refuseUnless(isWindowsWholeDisk(f.devicePath) && f.writable && f.nativeTarget.size() > 15 &&
               f.nativeTarget.starts_with(R"(\Device\Harddisk)") &&
               encoding::IsLowerHex(f.bootID, 32) && f.bootID != std::string(32, '0'));
  // Skips 17 characters, as many as in \\.\PhysicalDrive, so \\.\PhysicalDrive2 leaves "2".
  const std::string_view digits = std::string_view(f.devicePath).substr(17);
  std::uint32_t disk = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), disk);
  // Refuses text that is not a number or has anything after the digits.
  refuseUnless(parsed.ec == std::errc{} && parsed.ptr == digits.data() + digits.size());
  refuseUnless(std::find(f.protectedDisks.begin(), f.protectedDisks.end(), disk) ==
               f.protectedDisks.end());

  const std::span<const std::uint8_t> d = f.descriptor;
  // Caps the reply at 64 KiB before any field is read.
  refuseUnless(d.size() >= kDescriptorHeader && d.size() <= 65536);
  const std::uint32_t size = u32(d, 4);
  // These length checks let the later u32 and u64 reads at fixed offsets stay inside each reply.
  // The change count must be exactly 4 bytes, so an 8-byte reply is refused.
  refuseUnless(u32(d, 0) >= kDescriptorHeader && size >= kDescriptorHeader && size <= d.size() &&
               d[8] == 0 && f.geometry.size() >= 32 && f.deviceNumber.size() >= 40 &&
               f.changeCount.size() == 4);
  const std::uint32_t bus = u32(d, 28);
  // A USB device must also carry the removable byte 1. The SD bus is admitted whatever that byte
  // says.
  refuseUnless((bus == kBusUSB && d[10] == 1) || bus == kBusSD);

  const std::span<const std::uint8_t> n = f.deviceNumber;
  const std::span<const std::uint8_t> guid = n.subspan(20, 16);
  // Only the 0x4 flag may be set, so 0x6 is refused. The reply's disk number must equal the one
  // parsed from the path, and the GUID must not be all zeros.
  refuseUnless(u32(n, 0) == 40 && u32(n, 4) == 40 && (u32(n, 8) & ~kWholeDiskFlags) == 0 &&
               u32(n, 12) == kDeviceTypeDisk && u32(n, 16) == disk && !allZero(guid));
  const std::uint32_t partition = u32(n, 36);
  // Only partition 0 or all-ones, both standing for the whole disk, are admitted.
  refuseUnless(partition == 0 || partition == 0xFFFFFFFF);

  // Both texts are limited to the declared size, not the reply length. The serial is read first,
  // so its error wins when both texts are bad.
  m.Serial = windowsDescriptorText(d.first(size), 24);
  m.Product = windowsDescriptorText(d.first(size), 16);
  const std::uint64_t diskSize = u64(f.geometry, 24);
  // The size is compared unsigned before the cast to int64, so a value with the top bit set is
  // refused rather than turned negative.
  refuseUnless(diskSize <= static_cast<std::uint64_t>(kMaxCardBytes));

  m.Bytes = static_cast<std::int64_t>(diskSize);
  m.SectorBytes = u32(f.geometry, 20);
  // The GUID becomes 32 hex digits after a slash, e.g. \Device\Harddisk2\DR2/a0a1…af.
  m.TreePath = f.nativeTarget + "/" + encoding::HexEncode(guid);
  // Joins the boot ID and the change count, e.g. kBoot + "/7", so either a reboot or a media
  // change alters it.
  m.Generation = f.bootID + "/" + std::to_string(u32(f.changeCount, 0));
  admitProvisionMedia(m);
  return m;
}

// Reads the 32-bit offset stored at field, then takes the zero-ended text at that offset. The
// field must leave 4 readable bytes, and the offset must lie between the header end and the last
// byte.
std::string windowsDescriptorText(std::span<const std::uint8_t> d, std::int64_t field) {
  if (field < 0 || static_cast<std::uint64_t>(field) + 4 > d.size()) {
    throw Error("invalid storage descriptor field");
  }
  const std::uint32_t offset = u32(d, static_cast<std::size_t>(field));
  if (offset < kDescriptorHeader || offset >= d.size()) {
    throw Error("missing storage hardware identity");
  }
  // Looks at no more than 257 bytes, so a 256-character text plus its zero fits. With 257
  // characters no zero is found and the text is refused as unbounded.
  const auto rest = d.subspan(offset, std::min<std::size_t>(d.size() - offset, 257));
  const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  // A zero at the very first byte, meaning an empty text, is also treated as unbounded.
  if (end == rest.end() || end == rest.begin()) throw Error("unbounded storage hardware identity");
  std::string text(rest.begin(), end);
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    throw Error("invalid storage hardware identity");
  }
  const auto first = text.find_first_not_of(' ');
  // Refuses text that is all spaces, or only zeros and spaces such as " 0 00 ". "0001" passes.
  if (first == std::string::npos || text.find_first_not_of("0 ") == std::string::npos) {
    throw Error("empty storage hardware identity");
  }
  // Trims outer spaces only: "  S 1  " gives "S 1".
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Each of the 1 to 128 entries is 24 bytes long, starting at offset 8. It holds the disk number at
// +0, the start at +8 and the length at +16. Bytes after the last entry are ignored.
std::vector<std::uint32_t> windowsDiskExtents(std::span<const std::uint8_t> reply) {
  const Error malformed("ambiguous or malformed Windows volume disk extents");
  if (reply.size() < 8) throw malformed;
  const std::uint32_t count = u32(reply, 0);
  if (count < 1 || count > 128 || reply.size() < 8 + 24 * std::size_t{count}) throw malformed;
  std::vector<std::uint32_t> disks;
  for (std::size_t at = 8; at < 8 + 24 * std::size_t{count}; at += 24) {
    // A start above 2^60, including all-ones, or a length under one 512-byte sector makes the
    // whole reply malformed.
    if (u64(reply, at + 8) > (std::uint64_t{1} << 60) || u64(reply, at + 16) < 512) {
      throw malformed;
    }
    disks.push_back(u32(reply, at));
  }
  return disks;
}

// {2,2} with card 2 gives true and {0,1} gives false. {2,0} throws, because the volume also
// touches another disk.
bool windowsCardVolume(std::string_view volume, std::span<const std::uint32_t> disks,
                       std::uint32_t cardDisk) {
  const bool onCard = std::find(disks.begin(), disks.end(), cardDisk) != disks.end();
  if (onCard &&
      std::any_of(disks.begin(), disks.end(), [&](std::uint32_t d) { return d != cardDisk; })) {
    throw Error("refuse spanned volume " + std::string(volume));
  }
  return onCard;
}

}  // namespace molv::media
