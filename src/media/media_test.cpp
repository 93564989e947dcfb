/*
 * Checks admitProvisionMedia against a table of one-field changes to a valid record, and checks
 * the JSON encoding and equality of ProvisionMedia. Each table row names a case, edits a copy of a
 * base record, and gives the expected error text, which is empty for an admitted record. Rows
 * whose names start with schema1 begin from the macOS schema 1 record, and all others from the
 * Windows card.
 */
#include "media/media.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.h"
#include "testing/testing.h"

namespace molv::media {
namespace {

using molv::testing::ErrorOf;

constexpr std::string_view kIdentity = "expected an exact supported removable SD identity";
constexpr std::string_view kUnsupported = "unsupported or incomplete whole-card identity";

// A schema 2 Windows record that passes every rule: 32 GiB, a multiple of 512, with a 34-character
// generation.
ProvisionMedia windowsCard() {
  return {.SchemaVersion = 2,
          .Device = R"(\\.\PhysicalDrive2)",
          .Bytes = std::int64_t{32} << 30,
          .Serial = "0123ABCD",
          .Product = "SD Card",
          .TreePath = R"(\Device\Harddisk2\DR2/a0a1a2a3a4a5a6a7a8a9aaabacadaeaf)",
          .Platform = "windows",
          .SectorBytes = 512,
          .Generation = std::string(32, 'b') + "/7"};
}

// The Windows card turned into a schema 1 macOS record by clearing the three fields that schema 1
// must leave empty.
ProvisionMedia schemaOne() {
  ProvisionMedia m = windowsCard();
  m.SchemaVersion = 1;
  m.Device = "/dev/disk4";
  m.Platform = m.Generation = "";
  m.SectorBytes = 0;
  return m;
}

struct admission {
  std::string name;
  std::function<void(ProvisionMedia&)> change;
  std::string_view error;  // empty when admitted
};

class Admission : public ::testing::TestWithParam<admission> {};

TEST_P(Admission, FollowsTheRulesInOrder) {
  // The name prefix picks the base record, so a row's name decides which record its change applies
  // to.
  ProvisionMedia m = GetParam().name.starts_with("schema1") ? schemaOne() : windowsCard();
  GetParam().change(m);
  const std::string error = ErrorOf([&] { admitProvisionMedia(m); });
  // ErrorOf yields "(no error)" when nothing is thrown, so admitted rows compare against that
  // text.
  EXPECT_EQ(error, GetParam().error.empty() ? "(no error)" : GetParam().error);
}

// The bound rows sit on each side of a limit. Sizes exactly at kMinCardBytes and kMaxCardBytes
// pass, and 512 bytes beyond fail with the identity text. Lengths of 200, 256 and 2048 pass, and
// one more fails with the unsupported text. The drive rows cover 0, 9999, 10000 and a leading
// zero.
INSTANTIATE_TEST_SUITE_P(
    Records, Admission,
    ::testing::Values(
        admission{"windows", [](ProvisionMedia&) {}, ""},
        admission{"smallest", [](ProvisionMedia& m) { m.Bytes = kMinCardBytes; }, ""},
        admission{"largest", [](ProvisionMedia& m) { m.Bytes = kMaxCardBytes; }, ""},
        admission{"tooSmall", [](ProvisionMedia& m) { m.Bytes = kMinCardBytes - 512; }, kIdentity},
        admission{"tooLarge", [](ProvisionMedia& m) { m.Bytes = kMaxCardBytes + 512; }, kIdentity},
        admission{"noSerial", [](ProvisionMedia& m) { m.Serial = ""; }, kIdentity},
        admission{"noProduct", [](ProvisionMedia& m) { m.Product = ""; }, kIdentity},
        admission{"noTreePath", [](ProvisionMedia& m) { m.TreePath = ""; }, kIdentity},
        // The size comes first: a record wrong in both ways gets the size's text.
        admission{"sizeBeforeSchema",
                  [](ProvisionMedia& m) {
                    m.Bytes = 0;
                    m.SchemaVersion = 3;
                  },
                  kIdentity},
        admission{"schema3", [](ProvisionMedia& m) { m.SchemaVersion = 3; }, kUnsupported},
        admission{"sector4096", [](ProvisionMedia& m) { m.SectorBytes = 4096; }, kUnsupported},
        admission{"oddBytes", [](ProvisionMedia& m) { m.Bytes += 1; }, kUnsupported},
        admission{"noGeneration", [](ProvisionMedia& m) { m.Generation = ""; }, kUnsupported},
        admission{"generation200", [](ProvisionMedia& m) { m.Generation.resize(200, '1'); }, ""},
        admission{"generation201",
                  [](ProvisionMedia& m) { m.Generation.resize(201, '1'); },
                  kUnsupported},
        admission{"serial256", [](ProvisionMedia& m) { m.Serial.resize(256, 'S'); }, ""},
        admission{"serial257", [](ProvisionMedia& m) { m.Serial.resize(257, 'S'); }, kUnsupported},
        admission{
            "product257", [](ProvisionMedia& m) { m.Product.resize(257, 'P'); }, kUnsupported},
        admission{"treePath2048", [](ProvisionMedia& m) { m.TreePath.resize(2048, 'T'); }, ""},
        admission{
            "treePath2049", [](ProvisionMedia& m) { m.TreePath.resize(2049, 'T'); }, kUnsupported},
        admission{"drive0", [](ProvisionMedia& m) { m.Device = R"(\\.\PhysicalDrive0)"; }, ""},
        admission{
            "drive9999", [](ProvisionMedia& m) { m.Device = R"(\\.\PhysicalDrive9999)"; }, ""},
        admission{"drive10000",
                  [](ProvisionMedia& m) { m.Device = R"(\\.\PhysicalDrive10000)"; },
                  kUnsupported},
        admission{"drive01",
                  [](ProvisionMedia& m) { m.Device = R"(\\.\PhysicalDrive01)"; },
                  kUnsupported},
        admission{"driveLowerCase",
                  [](ProvisionMedia& m) { m.Device = R"(\\.\physicaldrive1)"; },
                  kUnsupported},
        admission{"driveNoNumber",
                  [](ProvisionMedia& m) { m.Device = R"(\\.\PhysicalDrive)"; },
                  kUnsupported},
        admission{"windowsWithLinuxDevice",
                  [](ProvisionMedia& m) { m.Device = "/dev/sdb"; },
                  kUnsupported},
        admission{"linuxSd",
                  [](ProvisionMedia& m) {
                    // Only Platform and Device change, and the Windows-style TreePath stays
                    // because admission does not check its form.
                    m.Platform = "linux";
                    // Two letters pass because any run of lower-case letters may follow sd.
                    m.Device = "/dev/sdab";
                  },
                  ""},
        admission{"linuxMmc",
                  [](ProvisionMedia& m) {
                    m.Platform = "linux";
                    // mmcblk0 passes because a zero is allowed after mmcblk, unlike after a macOS
                    // disk.
                    m.Device = "/dev/mmcblk0";
                  },
                  ""},
        admission{"linuxPartition",
                  [](ProvisionMedia& m) {
                    m.Platform = "linux";
                    // The trailing digit of the partition breaks the letters-only rule for sd.
                    m.Device = "/dev/sdb1";
                  },
                  kUnsupported},
        admission{"linuxMmcPartition",
                  [](ProvisionMedia& m) {
                    m.Platform = "linux";
                    // The p of the partition suffix breaks the digits-only rule for mmcblk.
                    m.Device = "/dev/mmcblk0p1";
                  },
                  kUnsupported},
        admission{"otherPlatform", [](ProvisionMedia& m) { m.Platform = "darwin"; }, kUnsupported},
        admission{"schema1", [](ProvisionMedia&) {}, ""},
        admission{"schema1Disk10", [](ProvisionMedia& m) { m.Device = "/dev/disk10"; }, ""},
        admission{"schema1Disk0", [](ProvisionMedia& m) { m.Device = "/dev/disk0"; }, kUnsupported},
        admission{
            "schema1Slice", [](ProvisionMedia& m) { m.Device = "/dev/disk4s1"; }, kUnsupported},
        admission{
            "schema1WithPlatform", [](ProvisionMedia& m) { m.Platform = "windows"; }, kUnsupported},
        admission{
            "schema1WithSector", [](ProvisionMedia& m) { m.SectorBytes = 512; }, kUnsupported},
        admission{
            "schema1WithGeneration", [](ProvisionMedia& m) { m.Generation = "g"; }, kUnsupported}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The keys follow the order of JsonFields. In the schema 1 record, platform, sectorBytes and
// generation are empty or zero, so kOmitEmpty drops them. JSON escaping doubles each backslash in
// device and treePath, and bytes 34359738368 is 32 << 30.
TEST(ProvisionMedia, WritesItsKeysInOrderAndLeavesOutTheEmptyOnes) {
  EXPECT_EQ(json::Encode(windowsCard()),
            R"({"schemaVersion":2,"device":"\\\\.\\PhysicalDrive2","bytes":34359738368,)"
            R"("serial":"0123ABCD","product":"SD Card",)"
            R"("treePath":"\\Device\\Harddisk2\\DR2/a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",)"
            R"("platform":"windows","sectorBytes":512,"generation":")" +
                std::string(32, 'b') + R"(/7"})");
  EXPECT_EQ(json::Encode(schemaOne()),
            R"({"schemaVersion":1,"device":"/dev/disk4","bytes":34359738368,"serial":"0123ABCD",)"
            R"("product":"SD Card","treePath":"\\Device\\Harddisk2\\DR2/)"
            R"(a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"})");
}

// Each change alters exactly one field of a fresh copy, and the defaulted operator== must then
// tell the copy from the original.
TEST(ProvisionMedia, IsTheSameCardOnlyWhenEveryFieldIsEqual) {
  const ProvisionMedia card = windowsCard();
  EXPECT_EQ(card, windowsCard());
  const std::pair<std::string, std::function<void(ProvisionMedia&)>> changes[] = {
      {"schemaVersion", [](ProvisionMedia& m) { m.SchemaVersion = 1; }},
      {"device", [](ProvisionMedia& m) { m.Device = R"(\\.\PhysicalDrive5)"; }},
      {"bytes", [](ProvisionMedia& m) { m.Bytes -= 512; }},
      {"serial", [](ProvisionMedia& m) { m.Serial = "0123ABCE"; }},
      {"product", [](ProvisionMedia& m) { m.Product = "Other Reader"; }},
      {"treePath", [](ProvisionMedia& m) { m.TreePath = R"(\Device\Harddisk2\DR2/00)"; }},
      {"platform", [](ProvisionMedia& m) { m.Platform = "linux"; }},
      {"sectorBytes", [](ProvisionMedia& m) { m.SectorBytes = 4096; }},
      // The card re-inserted, or the computer restarted.
      {"generation", [](ProvisionMedia& m) { m.Generation = std::string(32, 'b') + "/8"; }},
  };
  for (const auto& [field, change] : changes) {
    ProvisionMedia other = card;
    change(other);
    EXPECT_NE(card, other) << field;
  }
}

}  // namespace
}  // namespace molv::media
