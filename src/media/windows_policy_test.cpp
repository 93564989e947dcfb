/*
 * Unit tests for the Windows card policy, built on the byte replies from media/testing/replies.h.
 * sdCard gives a fixture that is admitted. The parameterised suites each change one fact and
 * expect either no error or an exact error text. Separate suites test windowsDescriptorText on
 * hand-placed offsets, windowsDiskExtents on extent counts and bounds, and windowsCardVolume on
 * spanned volumes.
 */
#include "media/windows_policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "media/testing/replies.h"
#include "testing/testing.h"

namespace molv::media {
namespace {

using molv::testing::ErrorOf;
using namespace replies;

// Must match the policy's own refusal text word for word, because cases compare whole error
// strings.
constexpr std::string_view kRefused =
    "refuse fixed, unidentified, system or unsupported Windows removable media";
const std::string kBoot = "0123456789abcdef0123456789abcdef";

// An SD-bus card on disk 2 with the removable byte 0. It is still admitted, because only USB needs
// that byte. Disks 0 and 1 are protected.
windowsCardFacts sdCard() {
  return {.devicePath = R"(\\.\PhysicalDrive2)",
          .nativeTarget = R"(\Device\Harddisk2\DR2)",
          .bootID = kBoot,
          .descriptor = descriptor(12, 0, "SD  Card", "  0123ABCD "),
          .geometry = geometry(std::uint64_t{32} << 30),
          .deviceNumber = deviceNumber(2),
          .changeCount = changeCount(7),
          .writable = true,
          .protectedDisks = {0, 1}};
}

// The serial "  0123ABCD " is trimmed to "0123ABCD", while the product's inner double space is
// kept. The tree path ends in the fixture GUID bytes a0 through af as hex, and the generation ends
// in change count 7.
TEST(AdmitWindowsCard, MakesTheRecordFromTheReplies) {
  const ProvisionMedia m = admitWindowsCard(sdCard());
  EXPECT_EQ(m,
            (ProvisionMedia{.SchemaVersion = 2,
                            .Device = R"(\\.\PhysicalDrive2)",
                            .Bytes = std::int64_t{32} << 30,
                            .Serial = "0123ABCD",
                            .Product = "SD  Card",
                            .TreePath = R"(\Device\Harddisk2\DR2/a0a1a2a3a4a5a6a7a8a9aaabacadaeaf)",
                            .Platform = "windows",
                            .SectorBytes = 512,
                            .Generation = kBoot + "/7"}));
}

// One case: a name for the test, a change applied to the sdCard facts, and the expected error.
struct refusal {
  std::string name;
  std::function<void(windowsCardFacts&)> change;
  std::string_view error;  // empty when admitted
};

class Policy : public ::testing::TestWithParam<refusal> {};

// Each case starts from a fresh sdCard, so the changes do not add up across cases.
TEST_P(Policy, DecidesFromTheFacts) {
  windowsCardFacts f = sdCard();
  GetParam().change(f);
  // An empty expected error means admission must succeed; that case is compared against "(no
  // error)" instead.
  EXPECT_EQ(ErrorOf([&] { admitWindowsCard(f); }),
            GetParam().error.empty() ? "(no error)" : GetParam().error);
}

// usbReader is admitted because it is USB with removable byte 1. fixedUsbDisk has removable byte
// 0, and sataDisk is on bus 11, so both are refused. textBeyondSize shrinks the declared size to
// 40, but the serial starts at 36 + 9 = 45, so it is missing. The 12 GiB and 256 GiB bounds are
// both inclusive. The errors for too-small sizes and 4096-byte sectors come from
// admitProvisionMedia, which runs after the policy checks.
INSTANTIATE_TEST_SUITE_P(
    Facts, Policy,
    ::testing::Values(
        refusal{"usbReader",
                [](windowsCardFacts& f) { f.descriptor = descriptor(7, 1, "Reader", "S1"); },
                ""},
        refusal{"fixedUsbDisk",
                [](windowsCardFacts& f) { f.descriptor = descriptor(7, 0, "Disk", "S1"); },
                kRefused},
        refusal{"sataDisk",
                [](windowsCardFacts& f) { f.descriptor = descriptor(11, 1, "Disk", "S1"); },
                kRefused},
        refusal{"partitionPath", [](windowsCardFacts& f) { f.devicePath = R"(\\.\C:)"; }, kRefused},
        refusal{"readOnly", [](windowsCardFacts& f) { f.writable = false; }, kRefused},
        refusal{"shortTarget",
                [](windowsCardFacts& f) { f.nativeTarget = R"(\Device\Harddis)"; },
                kRefused},
        refusal{"otherTarget",
                [](windowsCardFacts& f) { f.nativeTarget = R"(\Device\CdRom0\DR2)"; },
                kRefused},
        refusal{"upperCaseBoot",
                [](windowsCardFacts& f) { f.bootID = "0123456789ABCDEF0123456789ABCDEF"; },
                kRefused},
        refusal{"zeroBoot", [](windowsCardFacts& f) { f.bootID = std::string(32, '0'); }, kRefused},
        refusal{"protected",
                [](windowsCardFacts& f) {
                  // Disk 2 is the fixture's own disk, so listing it as protected refuses the card.
                  f.protectedDisks = {0, 2};
                },
                kRefused},
        refusal{"descriptorShort", [](windowsCardFacts& f) { f.descriptor.resize(35); }, kRefused},
        refusal{
            "descriptorLong", [](windowsCardFacts& f) { f.descriptor.resize(65537); }, kRefused},
        refusal{
            "descriptorVersion", [](windowsCardFacts& f) { put32(f.descriptor, 0, 35); }, kRefused},
        refusal{"descriptorSizeSmall",
                [](windowsCardFacts& f) { put32(f.descriptor, 4, 35); },
                kRefused},
        refusal{"descriptorSizeBeyondReply",
                [](windowsCardFacts& f) {
                  // A declared size one byte past the reply must be refused before any text is
                  // read.
                  put32(f.descriptor, 4, static_cast<std::uint32_t>(f.descriptor.size() + 1));
                },
                kRefused},
        refusal{"notDirectAccess", [](windowsCardFacts& f) { f.descriptor[8] = 5; }, kRefused},
        refusal{"geometryShort", [](windowsCardFacts& f) { f.geometry.resize(31); }, kRefused},
        refusal{
            "deviceNumberShort", [](windowsCardFacts& f) { f.deviceNumber.resize(39); }, kRefused},
        refusal{"changeCountLong", [](windowsCardFacts& f) { f.changeCount.resize(8); }, kRefused},
        refusal{"deviceNumberVersion",
                [](windowsCardFacts& f) { put32(f.deviceNumber, 0, 32); },
                kRefused},
        refusal{"deviceNumberSize",
                [](windowsCardFacts& f) { put32(f.deviceNumber, 4, 48); },
                kRefused},
        refusal{"wholeDiskFlag", [](windowsCardFacts& f) { put32(f.deviceNumber, 8, 0x4); }, ""},
        refusal{"randomGuidFlag1",
                [](windowsCardFacts& f) { put32(f.deviceNumber, 8, 0x1); },
                kRefused},
        refusal{"randomGuidFlag2",
                [](windowsCardFacts& f) { put32(f.deviceNumber, 8, 0x6); },
                kRefused},
        refusal{"notADisk", [](windowsCardFacts& f) { put32(f.deviceNumber, 12, 2); }, kRefused},
        refusal{
            "otherDiskNumber", [](windowsCardFacts& f) { put32(f.deviceNumber, 16, 3); }, kRefused},
        refusal{"zeroGuid",
                [](windowsCardFacts& f) {
                  // Clears the 16 GUID bytes at offsets 20 to 35 of the device-number reply.
                  std::fill(f.deviceNumber.begin() + 20, f.deviceNumber.begin() + 36, 0);
                },
                kRefused},
        refusal{"partitionZero", [](windowsCardFacts& f) { put32(f.deviceNumber, 36, 0); }, ""},
        refusal{
            "partitionOne", [](windowsCardFacts& f) { put32(f.deviceNumber, 36, 1); }, kRefused},
        refusal{"emptySerial",
                [](windowsCardFacts& f) { f.descriptor = descriptor(12, 1, "SD", " 0 00 "); },
                "empty storage hardware identity"},
        // The serial is read first, so a bad product shows only once the serial is good.
        refusal{"badProduct",
                [](windowsCardFacts& f) { f.descriptor = descriptor(12, 1, "S\x7F", "S1"); },
                "invalid storage hardware identity"},
        refusal{"badBoth",
                [](windowsCardFacts& f) { f.descriptor = descriptor(12, 1, "S\x7F", "0"); },
                "empty storage hardware identity"},
        refusal{"textBeyondSize",
                [](windowsCardFacts& f) { put32(f.descriptor, 4, 40); },
                "missing storage hardware identity"},
        refusal{"exactly12GiB",
                [](windowsCardFacts& f) { f.geometry = geometry(std::uint64_t{12} << 30); },
                ""},
        refusal{"below12GiB",
                [](windowsCardFacts& f) { f.geometry = geometry((std::uint64_t{12} << 30) - 1); },
                "expected an exact supported removable SD identity"},
        refusal{"exactly256GiB",
                [](windowsCardFacts& f) { f.geometry = geometry(std::uint64_t{256} << 30); },
                ""},
        refusal{
            "above256GiB",
            [](windowsCardFacts& f) { f.geometry = geometry((std::uint64_t{256} << 30) + 512); },
            kRefused},
        // Compared unsigned: a size with the top bit set is huge, not negative.
        refusal{"negativeSize",
                [](windowsCardFacts& f) { f.geometry = geometry(~std::uint64_t{0}); },
                kRefused},
        refusal{"sector4096",
                [](windowsCardFacts& f) { f.geometry = geometry(std::uint64_t{32} << 30, 4096); },
                "unsupported or incomplete whole-card identity"}),
    [](const auto& testInfo) { return testInfo.param.name; });

struct text {
  std::string name;
  bytes descriptor;
  std::int64_t field;
  std::string want;  // the text, or the error
};

// Builds a buffer just long enough for the text and writes its offset into field 24. Every other
// header byte is zero; e.g. withText(40, "") is 40 bytes long with offset 40.
bytes withText(std::uint32_t offset, std::string_view body, std::size_t length = 0) {
  bytes b(std::max<std::size_t>(length, offset + body.size()));
  put32(b, 24, offset);
  std::copy(body.begin(), body.end(), b.begin() + offset);
  return b;
}

class DescriptorText : public ::testing::TestWithParam<text> {};

// Folds the result and the error into one string, so each case states a single expectation.
TEST_P(DescriptorText, ReadsOnlyInsideTheDescriptor) {
  const text& t = GetParam();
  std::string got;
  const std::string error = ErrorOf([&] { got = windowsDescriptorText(t.descriptor, t.field); });
  EXPECT_EQ(error == "(no error)" ? got : error, t.want);
}

// In offsetAtEnd the offset equals the buffer size, and in offset35 it falls inside the header;
// both are missing. In fieldAtEnd, 35 + 4 passes the 38-byte buffer. In lastField, field 34 reads
// a large offset built from the text's own bytes, which is then missing.
INSTANTIATE_TEST_SUITE_P(
    Texts, DescriptorText,
    ::testing::Values(
        text{"trimmed", withText(36, std::string("  S 1  \0", 8)), 24, "S 1"},
        text{"offset35",
             withText(35, std::string("S1\0", 3)),
             24,
             "missing storage hardware identity"},
        text{"offsetAtEnd", withText(40, ""), 24, "missing storage hardware identity"},
        text{"negativeField",
             withText(36, std::string("S\0", 2)),
             -1,
             "invalid storage descriptor field"},
        text{"fieldAtEnd",
             withText(36, std::string("S\0", 2)),
             35,
             "invalid storage descriptor field"},
        text{"lastField",
             withText(36, std::string("S1\0", 3)),
             34,
             "missing storage hardware identity"},
        text{"unterminated", withText(36, "S1"), 24, "unbounded storage hardware identity"},
        text{
            "empty", withText(36, std::string("\0", 1)), 24, "unbounded storage hardware identity"},
        text{"256Bytes", withText(36, std::string(256, 'x') + '\0'), 24, std::string(256, 'x')},
        text{"257Bytes",
             withText(36, std::string(257, 'x') + '\0'),
             24,
             "unbounded storage hardware identity"},
        text{"control",
             withText(36, std::string("S\t1\0", 4)),
             24,
             "invalid storage hardware identity"},
        text{"highByte",
             withText(36, std::string("S\xC3\xA9\0", 4)),
             24,
             "invalid storage hardware identity"},
        text{
            "spaces", withText(36, std::string("   \0", 4)), 24, "empty storage hardware identity"},
        text{
            "zeros", withText(36, std::string("0000\0", 5)), 24, "empty storage hardware identity"},
        text{"zeroAndOne", withText(36, std::string("0001\0", 5)), 24, "0001"}),
    [](const auto& testInfo) { return testInfo.param.name; });

struct extentCase {
  std::string name;
  bytes reply;
  std::vector<std::uint32_t> want;  // empty: malformed
};

// Overwrites the start and length of one entry, leaving its disk number as it was.
bytes withExtent(bytes b, std::size_t index, std::uint64_t start, std::uint64_t length) {
  put64(b, 8 + 24 * index + 8, start);
  put64(b, 8 + 24 * index + 16, length);
  return b;
}

// Changes only the count, so the reply can claim more entries than it holds.
bytes withCount(bytes b, std::uint32_t count) {
  put32(b, 0, count);
  return b;
}

class DiskExtents : public ::testing::TestWithParam<extentCase> {};

TEST_P(DiskExtents, ListsTheDisksOfAWellFormedReply) {
  const extentCase& c = GetParam();
  if (c.want.empty()) {
    EXPECT_EQ(ErrorOf([&] { windowsDiskExtents(c.reply); }),
              "ambiguous or malformed Windows volume disk extents");
  } else {
    EXPECT_EQ(windowsDiskExtents(c.reply), c.want);
  }
}

// countBeyondReply claims 2 entries, which need 56 bytes, but has only 32. Exactly 2^60 and
// exactly 128 entries pass, while one more in either refuses. hugeCount fails on the 128 cap, not
// on the length.
INSTANTIATE_TEST_SUITE_P(
    Replies, DiskExtents,
    ::testing::Values(
        extentCase{"one", extents({3}), {3}},
        extentCase{"repeatsKept", extents({2, 0, 2}), {2, 0, 2}},
        extentCase{"trailingBytes",
                   [] {
                     auto b = extents({1});
                     // Padding past the last entry must not change the result.
                     b.resize(100);
                     return b;
                   }(),
                   {1}},
        extentCase{"short", bytes(7), {}}, extentCase{"none", extents({}), {}},
        extentCase{"countBeyondReply", withCount(extents({1}), 2), {}},
        extentCase{
            "max", extents(std::vector<std::uint32_t>(128, 4)), std::vector<std::uint32_t>(128, 4)},
        extentCase{"tooMany", extents(std::vector<std::uint32_t>(129, 4)), {}},
        extentCase{"hugeCount", withCount(extents({1}), 0xFFFFFFFF), {}},
        extentCase{"start2To60", withExtent(extents({1}), 0, std::uint64_t{1} << 60, 512), {1}},
        extentCase{
            "startBeyond", withExtent(extents({1}), 0, (std::uint64_t{1} << 60) + 1, 512), {}},
        extentCase{"negativeStart", withExtent(extents({1}), 0, ~std::uint64_t{0}, 512), {}},
        extentCase{"length511", withExtent(extents({1, 2}), 1, 0, 511), {}}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Repeated card disks still count as on the card; only a disk other than the card makes the volume
// spanned.
TEST(CardVolume, IsOnTheCardWhenAnyDiskIsTheCard) {
  const std::string v = R"(\\?\Volume{00000000-0000-0000-0000-000000000001}\)";
  EXPECT_TRUE(windowsCardVolume(v, std::vector<std::uint32_t>{2, 2}, 2));
  EXPECT_FALSE(windowsCardVolume(v, std::vector<std::uint32_t>{0, 1}, 2));
  EXPECT_EQ(ErrorOf([&] {
              windowsCardVolume(v, std::vector<std::uint32_t>{2, 0}, 2);
            }),
            "refuse spanned volume " + v);
}

}  // namespace
}  // namespace molv::media
