/*
 * Checks the hardware catalogue as decoded from the built-in text: its exact rows in order, the
 * naming rule that ties each compatibility string to board and medium, the encoded member order,
 * and that callers get their own copy.
 */
#include "contracts/hardware.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core/json.h"

namespace molv::contracts {

// Lets gtest print a row as its JSON in failure messages, instead of raw bytes.
void PrintTo(const Hardware& row, std::ostream* os) { *os << json::Encode(row); }

namespace {

TEST(HardwareCatalogue, CatalogueRowsInOrder) {
  const std::vector<Hardware> want = {
      {"nanopi-m5", "sd", "molvex,nanopi-m5-sd-v1", "SD bootloader and A/B roots", false},
      {"nanopi-m5", "nvme", "molvex,nanopi-m5-nvme-v1",
       "SPI bootloader and internal NVMe A/B roots", false},
      {"raspberry-pi-4", "sd", "molvex,raspberry-pi-4-sd-v1", "EEPROM and SD A/B profile", false},
      {"raspberry-pi-4", "nvme", "molvex,raspberry-pi-4-nvme-v1",
       "EEPROM USB boot with qualified USB-to-NVMe bridge", false},
      {"raspberry-pi-5", "sd", "molvex,raspberry-pi-5-sd-v1", "EEPROM and SD A/B profile", false},
      {"raspberry-pi-5", "nvme", "molvex,raspberry-pi-5-nvme-v1",
       "EEPROM PCIe NVMe with qualified M.2 adapter", false},
      {"raspberry-pi-3-b-plus", "sd", "molvex,raspberry-pi-3-b-plus-sd-v1",
       "Native Pi tryboot and SD A/B roots", false},
      {"raspberry-pi-zero-2-w", "sd", "molvex,raspberry-pi-zero-2-w-sd-v1",
       "Native Pi tryboot and SD A/B roots", false},
  };
  EXPECT_EQ(Profiles(), want);
}

TEST(HardwareCatalogue, CompatibilityNamesBoardAndMedium) {
  for (const Hardware& row : Profiles()) {
    // For example, board raspberry-pi-5 on nvme must have compatibility
    // molvex,raspberry-pi-5-nvme-v1.
    EXPECT_EQ(row.Compatibility, "molvex," + row.Board + "-" + row.Medium + "-v1");
  }
}

TEST(HardwareCatalogue, RowEncodesItsMembersInOrderEvenWhenFalse) {
  // A false qualified member is still written, and members follow the order of JsonFields.
  EXPECT_EQ(json::Encode(Profiles().front()),
            R"({"board":"nanopi-m5","medium":"sd","compatibility":"molvex,nanopi-m5-sd-v1",)"
            R"("boot":"SD bootloader and A/B roots","qualified":false})");
}

// Changing and shrinking one result must leave the next call with all 8 rows and the first row
// still unqualified.
TEST(HardwareCatalogue, EachCallIsANewCatalogue) {
  std::vector<Hardware> first = Profiles();
  first.front().Qualified = true;
  first.pop_back();
  const std::vector<Hardware> second = Profiles();
  ASSERT_EQ(second.size(), 8u);
  EXPECT_FALSE(second.front().Qualified);
  EXPECT_EQ(second.back().Board, "raspberry-pi-zero-2-w");
}

}  // namespace
}  // namespace molv::contracts
