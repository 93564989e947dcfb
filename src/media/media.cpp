/*
 * Decides whether a removable SD card record may be used. Every record must pass a shared size and
 * presence check. It must then be either a schema 1 macOS record with no platform fields, or a
 * schema 2 Linux or Windows record with 512-byte sectors and bounded text lengths.
 */
#include "media/media.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/error.h"

namespace molv::media {

namespace {

constexpr std::string_view kWindowsDiskPrefix = R"(\\.\PhysicalDrive)";

bool allOf(std::string_view text, bool (*test)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

// ^/dev/disk[1-9][0-9]*$
bool isMacWholeDisk(std::string_view device) {
  if (!device.starts_with("/dev/disk")) return false;
  const std::string_view number = device.substr(9);
  // allOf rejects an empty number first, so number[0] is only read when it exists, and it refuses
  // disk0.
  return allOf(number, ascii::IsDigit) && number[0] != '0';
}

// ^/dev/(mmcblk[0-9]+|sd[a-z]+)$
bool isLinuxWholeDisk(std::string_view device) {
  // Only digits may follow mmcblk and only lower-case letters may follow sd, so partitions such as
  // mmcblk0p1 or sdb1 fail.
  if (device.starts_with("/dev/mmcblk")) return allOf(device.substr(11), ascii::IsDigit);
  return device.starts_with("/dev/sd") && allOf(device.substr(7), ascii::IsLower);
}

}  // namespace

bool isWindowsWholeDisk(std::string_view device) {
  if (!device.starts_with(kWindowsDiskPrefix)) return false;
  const std::string_view number = device.substr(kWindowsDiskPrefix.size());
  // At most four digits caps the number at 9999. "0" alone passes, but "01" does not.
  return allOf(number, ascii::IsDigit) && number.size() <= 4 && (number == "0" || number[0] != '0');
}

void admitProvisionMedia(const ProvisionMedia& m) {
  // This check runs first for every schema, so a record that fails both this check and the schema
  // check gets this text.
  if (m.Bytes < kMinCardBytes || m.Bytes > kMaxCardBytes || m.Serial.empty() || m.Product.empty() ||
      m.TreePath.empty()) {
    throw Error("expected an exact supported removable SD identity");
  }
  if (m.SchemaVersion == 1 && m.Platform.empty() && m.Generation.empty() && m.SectorBytes == 0 &&
      isMacWholeDisk(m.Device)) {
    return;
  }
  if (m.SchemaVersion == 2 && m.SectorBytes == 512 && m.Bytes % 512 == 0 && !m.Generation.empty() &&
      m.Generation.size() <= 200 && m.Serial.size() <= 256 && m.Product.size() <= 256 &&
      m.TreePath.size() <= 2048 &&
      ((m.Platform == "linux" && isLinuxWholeDisk(m.Device)) ||
       (m.Platform == "windows" && isWindowsWholeDisk(m.Device)))) {
    return;
  }
  throw Error("unsupported or incomplete whole-card identity");
}

}  // namespace molv::media
