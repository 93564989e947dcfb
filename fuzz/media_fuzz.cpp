// Storage query replies come from drivers and card readers: run them through the card policy and
// the volume rules, and check that every record admitted passes the rules for saved records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "media/media.h"
#include "media/windows_policy.h"

namespace {

namespace media = molv::media;

// The next n bytes of the input, zero-filled past its end.
std::vector<std::uint8_t> take(std::span<const std::uint8_t>& data, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  const std::size_t have = std::min(n, data.size());
  std::copy_n(data.begin(), have, out.begin());
  // The span advances only by the bytes actually copied, so it never runs past its end; with 3
  // bytes left and n = 5, the last 2 bytes of the result are zero and the span ends up empty.
  data = data.subspan(have);
  return out;
}

// Reads four bytes little-endian, so bytes 01 02 00 00 give 513; the caller must supply at least
// at + 4 bytes.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

void card(std::span<const std::uint8_t> data) {
  // The first two bytes give the descriptor length, little-endian, and the third holds flag bits.
  const std::vector<std::uint8_t> head = take(data, 3);
  media::windowsCardFacts f;
  // For example, a head of 0x10 0x01 asks for 272 descriptor bytes.
  f.descriptor = take(data, std::size_t{head[0]} | std::size_t{head[1]} << 8);
  f.geometry = take(data, 32);
  f.deviceNumber = take(data, 40);
  f.changeCount = take(data, 4);
  // The value is reduced modulo 10000, so the disk number has at most four digits.
  const std::uint32_t disk = u32(f.deviceNumber, 16) % 10000;
  f.devicePath = R"(\\.\PhysicalDrive)" + std::to_string(disk);
  f.nativeTarget = R"(\Device\Harddisk)" + std::to_string(disk) + R"(\DR)" + std::to_string(disk);
  f.bootID = "0123456789abcdef0123456789abcdef";
  f.writable = (head[2] & 1) != 0;
  // Bit 0 makes the card writable, and bit 1 lists its own disk as protected.
  if ((head[2] & 2) != 0) f.protectedDisks.push_back(disk);
  try {
    const media::ProvisionMedia m = media::admitWindowsCard(f);
    media::admitProvisionMedia(m);
    if (m.Device != f.devicePath || m.Platform != "windows") __builtin_trap();
  } catch (const molv::Error&) {
  }
  // Each descriptor field either throws or gives text of 1 to 256 characters with no space at
  // either end.
  for (std::int64_t field : {16, 24}) {
    try {
      const std::string text = media::windowsDescriptorText(f.descriptor, field);
      if (text.empty() || text.size() > 256 || text.front() == ' ' || text.back() == ' ') {
        __builtin_trap();
      }
    } catch (const molv::Error&) {
    }
  }
}

void volume(std::span<const std::uint8_t> data) {
  std::vector<std::uint32_t> disks;
  try {
    disks = media::windowsDiskExtents(data);
  } catch (const molv::Error&) {
    return;
  }
  // Two disks, for example, need at least 8 + 48 = 56 input bytes.
  if (disks.empty() || disks.size() > 128 || data.size() < 8 + 24 * disks.size()) __builtin_trap();
  const bool spans = std::any_of(disks.begin(), disks.end(), [&](auto d) { return d != disks[0]; });
  try {
    // A single-disk volume must return true, and a spanning one must throw; returning false traps
    // in both cases.
    if (!media::windowsCardVolume("v", disks, disks[0]) || spans) __builtin_trap();
  } catch (const molv::Error&) {
    if (!spans) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // Both checks read the whole input from its start.
  card(input);
  volume(input);
  return 0;
}
