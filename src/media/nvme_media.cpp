/*
 * Holds the admission rules for an external NVMe identity on macOS, and listing and inspection
 * entry points that always throw. Validate first requires, under one message, the exact schema,
 * platform, whole disk, size range, 512-byte alignment, non-empty texts and a USB or Thunderbolt
 * transport. It then rejects, under a second message, any text over 2048 bytes or holding CR, LF
 * or NUL.
 */
#include "media/nvme_media.h"

#include <string_view>

namespace molv::media {
namespace {

// 11 << 30 is 11811160064 bytes, and 16 << 40 is 16 TiB.
constexpr std::int64_t kMinNVMeBytes = std::int64_t{11} << 30;
constexpr std::int64_t kMaxNVMeBytes = std::int64_t{16} << 40;
constexpr std::size_t kMaxIdentityText = 2048;

// /dev/disk followed by a disk number without leading zeros, never disk 0.
bool wholeDisk(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/disk";
  if (!device.starts_with(kPrefix)) return false;
  const std::string_view number = device.substr(kPrefix.size());
  // A first digit of 1 to 9 excludes both disk0 and leading zeros such as disk04.
  return !number.empty() && number[0] >= '1' && number[0] <= '9' &&
         number.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identityText(std::string_view text) {
  return text.size() <= kMaxIdentityText &&
         text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

void ProvisionNVMeMedia::Validate() const {
  const bool exact = SchemaVersion == 1 && Platform == "darwin" && wholeDisk(Device) &&
                     Bytes >= kMinNVMeBytes && Bytes <= kMaxNVMeBytes && Bytes % 512 == 0 &&
                     !Serial.empty() && !Product.empty() && !TreePath.empty() &&
                     !Generation.empty() && (Transport == "USB" || Transport == "Thunderbolt");
  if (!exact) throw Error("expected an exact supported external NVMe/enclosure identity");
  for (const std::string* text : {&Serial, &Product, &TreePath, &Generation}) {
    if (!identityText(*text)) throw Error("invalid external NVMe identity");
  }
}

std::vector<ProvisionNVMeMedia> listDirectNVMeMedia(const Context&) {
  throw Error(
      "direct NVMe media admission awaits the portable writer integration; save a "
      "capacity-bound .molv plan");
}

ProvisionNVMeMedia inspectDirectNVMeMedia(const Context&, const std::string&) {
  throw Error("native direct NVMe writer is not qualified on this host");
}

}  // namespace molv::media
