/*
 * Checks the three built-in disk layouts member by member, the image sizes derived from them, and
 * that each call returns an independent copy. Offsets chain from earlier regions: in the SD
 * runtime, the config offset 8623489024 is the root offset 33554432 plus two roots of 4294967296,
 * and the metadata offset adds the 16777216 config bytes. Every image size must be a whole number
 * of MiB and of 512-byte sectors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/provisioning_media.h"
#include "contracts/sd_runtime.h"
#include "core/json.h"

namespace molv::contracts {

// These let gtest print a layout as its JSON when a comparison fails.
void PrintTo(const ProvisioningMediaLayout& v, std::ostream* os) { *os << json::Encode(v); }
void PrintTo(const DirectNVMeLayout& v, std::ostream* os) { *os << json::Encode(v); }
void PrintTo(const SDRuntimeLayout& v, std::ostream* os) { *os << json::Encode(v); }

namespace {

// 1 << 20 fits in int, then widens to the 64-bit constant.
constexpr std::int64_t kMiB = 1 << 20;

// Builds a UUID by appending the given last digits to a fixed prefix shared by every layout UUID
// here.
std::string m5(const char* lastDigits) {
  return std::string("e4b62554-1b32-4d2f-a657-75ca3005") + lastDigits;
}

TEST(HardwareLayouts, ProvisioningMedia) {
  ProvisioningMediaLayout want;
  want.SchemaVersion = 1;
  want.Format = "fat16-v1";
  want.SectorBytes = 512;
  want.RootOffsetBytes = 33554432;
  want.RootBytes = 8589934592;
  want.ConfigBytes = 16777216;
  want.TailBytes = 1048576;
  want.RootUUID = m5("0010");
  want.ConfigUUID = m5("0011");
  want.VolumeLabel = "MOLVEXCFG";
  want.FileName = "MOLVEX.CFG";
  EXPECT_EQ(ProvisioningMedia(), want);
}

TEST(HardwareLayouts, DirectNVMe) {
  DirectNVMeLayout want;
  want.SchemaVersion = 1;
  want.Format = "m5-nvme-direct-v1";
  want.SectorBytes = 512;
  want.RootOffsetBytes = 33554432;
  want.RootBytes = 4294967296;
  want.DataBytes = 2147483648;
  want.TailBytes = 1048576;
  want.ConfigOffsetBytes = 1048576;
  want.ConfigBytes = 16777216;
  want.MetadataOffsetBytes = 17825792;
  want.MetadataBytes = 65536;
  want.RootUUIDs = {m5("0001"), m5("0002")};
  want.DataUUID = m5("0003");
  want.ConfigUUID = m5("0012");
  want.DiskUUID = m5("0013");
  want.BootFirmware = "nanopi-m5-molvex-spi-v1";
  EXPECT_EQ(DirectNVMe(), want);
}

TEST(HardwareLayouts, SDRuntime) {
  SDRuntimeLayout want;
  want.SchemaVersion = 1;
  want.Format = "m5-sd-runtime-v1";
  want.SectorBytes = 512;
  want.RootOffsetBytes = 33554432;
  want.RootBytes = 4294967296;
  want.ConfigOffsetBytes = 8623489024;
  want.ConfigBytes = 16777216;
  want.MetadataOffsetBytes = 8640266240;
  want.MetadataBytes = 65536;
  want.DataOffsetBytes = 8641314816;
  want.DataBytes = 2147483648;
  want.TailBytes = 1048576;
  want.RootUUIDs = {m5("0041"), m5("0042")};
  want.DataUUID = m5("0043");
  want.ConfigUUID = m5("0044");
  want.DiskUUID = m5("0045");
  want.ApplicationUUID = m5("0046");
  want.EnvironmentOffsetBytes = 29360128;
  want.EnvironmentBytes = 131072;
  want.BootFirmware = "nanopi-m5-sd-uboot-v1";
  EXPECT_EQ(SDRuntime(), want);
}

TEST(HardwareLayouts, ImageBytes) {
  const struct {
    const char* layout;
    std::int64_t bytes;
    std::int64_t want;
  } cases[] = {
      {"direct NVMe", DirectNVMe().ImageBytes(), 10772021248},  // 10,273 MiB
      {"SD runtime", SDRuntime().ImageBytes(), 10789847040},    // 10,290 MiB
      {"Pi runtime", PiRuntime().ImageBytes(), 11342446592},    // 10,817 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(c.bytes, c.want);
    // A size off the MiB or sector grid would leave a partial unit at the image's end.
    EXPECT_EQ(c.bytes % kMiB, 0);
    EXPECT_EQ(c.bytes % 512, 0);
  }
}

// Changing one returned layout must leave the next call's values untouched, for each of the three
// layouts.
TEST(HardwareLayouts, EachCallIsANewLayout) {
  DirectNVMeLayout direct = DirectNVMe();
  direct.RootUUIDs.clear();
  direct.TailBytes = 0;
  EXPECT_EQ(DirectNVMe().RootUUIDs.size(), 2u);
  EXPECT_EQ(DirectNVMe().TailBytes, 1048576);

  SDRuntimeLayout sd = SDRuntime();
  sd.DataOffsetBytes = 0;
  EXPECT_EQ(SDRuntime().DataOffsetBytes, 8641314816);

  ProvisioningMediaLayout media = ProvisioningMedia();
  media.VolumeLabel = "X";
  EXPECT_EQ(ProvisioningMedia().VolumeLabel, "MOLVEXCFG");
}

}  // namespace
}  // namespace molv::contracts
