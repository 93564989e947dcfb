/*
 * Pins the whole decoded platform list, labels and descriptions included, and shows that each call
 * yields an independent copy.
 */
#include "contracts/provisioning_platforms.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core/json.h"

namespace molv::contracts {

// Found by gtest through argument-dependent lookup, so a mismatched platform prints as JSON.
void PrintTo(const ProvisioningPlatform& v, std::ostream* os) { *os << json::Encode(v); }

namespace {

// The four Raspberry Pi platforms share this sd-runtime label and text, so they are named once.
constexpr const char* kSDMain = "SD card is the main drive";
constexpr const char* kSDStays =
    "The SD card stays in the device and holds its operating system and data.";

// Order counts at both levels: the platforms, and the burn options within each, are compared
// element by element.
TEST(HardwarePlatforms, PlatformsAndBurnOptionsInOrder) {
  const std::vector<ProvisioningPlatform> want = {
      {"nanopi-m5",
       "NanoPi M5",
       {{"nvme-provisioner", "SD card installs NVMe",
         "Reuse this SD card between boards. It prepares the board's SPI boot firmware, installs "
         "the internal NVMe and shuts down when finished.",
         true},
        {"sd-runtime", "Standalone SD card (no NVMe)",
         "The SD card stays in the device and holds its operating system and data. No NVMe drive "
         "is required.",
         true}}},
      {"raspberry-pi-3-b-plus", "Raspberry Pi 3 B+", {{"sd-runtime", kSDMain, kSDStays, true}}},
      {"raspberry-pi-zero-2-w", "Raspberry Pi Zero 2 W", {{"sd-runtime", kSDMain, kSDStays, true}}},
      {"raspberry-pi-4",
       "Raspberry Pi 4",
       {{"nvme-direct", "Write SSD directly \xE2\x80\x94 USB enclosure",
         "Write the SSD on your computer, then connect it to the Pi through a supported USB "
         "enclosure. Compatible board firmware and USB boot settings are required.",
         true},
        {"sd-runtime", kSDMain, kSDStays, true}}},
      {"raspberry-pi-5",
       "Raspberry Pi 5",
       {{"nvme-direct", "Write NVMe directly",
         "Write the NVMe on your computer, then install it using a supported PCIe adapter. "
         "Compatible board firmware and NVMe boot settings are required.",
         true},
        {"sd-runtime", kSDMain, kSDStays, true}}},
  };
  EXPECT_EQ(ProvisioningPlatforms(), want);
}

// The first list is changed in depth and shortened. The second must still hold all five platforms,
// with nanopi-m5 first and its first option implemented.
TEST(HardwarePlatforms, EachCallIsANewList) {
  std::vector<ProvisioningPlatform> first = ProvisioningPlatforms();
  first.front().BurnOptions.front().Implemented = false;
  first.erase(first.begin());
  const std::vector<ProvisioningPlatform> second = ProvisioningPlatforms();
  // ASSERT stops the test before front() could be read on an empty list.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second.front().ID, "nanopi-m5");
  EXPECT_TRUE(second.front().BurnOptions.front().Implemented);
}

}  // namespace
}  // namespace molv::contracts
