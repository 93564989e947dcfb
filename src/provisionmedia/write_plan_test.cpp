/*
 * Pins the exact-capacity write plans, GPT builders, descriptor validation and plan checks of the
 * direct NVMe, standalone SD and Raspberry Pi layouts to concrete byte counts. Each layout's tests
 * run in the same order: the plan's Validate and Ranges, then the table builder's accepted sizes
 * and entry LBAs, then the signed descriptor's validation, and last a Check*Plan call against a
 * sparseArtifact. That artifact is a zero image in memory with table and volume regions laid over
 * it, so full-size lengths cost no storage. FailAt injects a read error to show which failures
 * turn into a difference and which are passed on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/json.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

using testing::ErrorOf;

using molv::testing::kGiB;
// 2^40 bytes; the largest direct target is 16 of these.
constexpr std::int64_t kTiB = std::int64_t{1} << 40;
const std::int64_t kDirectBase = 10'772'021'248;
const std::int64_t kSDBase = 10'789'847'040;
const std::int64_t kPiBase = 11'342'446'592;

// An artifact of the given length that is zero except for its regions; reads past the end or
// into a region marked unreadable fail.
class sparseArtifact final : public ReaderAt {
 public:
  // Regions are applied in order on every read, so where two overlap the later one wins.
  sparseArtifact(std::uint64_t length, std::vector<internal::Region> regions)
      : length_(length), regions_(std::move(regions)) {}
  std::size_t ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    // A read fails only when it starts before failAt_ and runs past it; with the default no read
    // can reach it.
    if (offset < failAt_ && offset + buffer.size() > failAt_) throw Error("read: i/o error");
    // Reads are clipped to length_: at length 100, a 20-byte read at offset 90 returns 10, and one
    // at 100 returns 0.
    if (offset >= length_) return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - offset));
    std::fill_n(buffer.begin(), n, 0);
    // Each region contributes its overlap with [offset, offset + n); e.g. a region at 50 of 8
    // bytes, read at 54 for 10, copies its bytes 4 to 7 into buffer[0..4).
    for (const auto& r : regions_) {
      const std::uint64_t from = std::max(offset, r.Offset);
      const std::uint64_t to = std::min(offset + n, r.Offset + r.Bytes.size());
      if (from < to) std::memcpy(&buffer[from - offset], &r.Bytes[from - r.Offset], to - from);
    }
    return n;
  }
  void FailAt(std::uint64_t offset) { failAt_ = offset; }

 private:
  std::uint64_t length_;
  std::vector<internal::Region> regions_;
  std::uint64_t failAt_ = UINT64_MAX;
};

// The volume's offset is passed to CanonicalEmptyFAT counted in 512-byte sectors, then a small
// document is personalised into it.
std::vector<std::uint8_t> personalVolume(std::int64_t offset) {
  const std::string doc = R"({"device":"test"})";
  return PersonalizeFAT(CanonicalEmptyFAT(static_cast<std::uint32_t>(offset / 512)),
                        std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
}

// Primary tables at byte 0, backup tables ending at the last byte of the image, and the
// personalised volume at configOffset.
sparseArtifact artifact(std::int64_t imageBytes, const GPTAreas& tables,
                        std::int64_t configOffset) {
  const auto length = static_cast<std::uint64_t>(imageBytes);
  return sparseArtifact(length,
                        {{0, tables.Primary},
                         {length - tables.Backup.size(), tables.Backup},
                         {static_cast<std::uint64_t>(configOffset), personalVolume(configOffset)}});
}

// Little-endian reads, as GPT and MBR fields are stored.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint64_t{u32(b, at)} | std::uint64_t{u32(b, at + 4)} << 32;
}
// First and last LBA of entry i of a primary area.
std::pair<std::uint64_t, std::uint64_t> entryLBAs(const GPTAreas& a, std::size_t i) {
  // The partition entry array starts at LBA 2 (byte 1024) with 128-byte entries; each entry's
  // first LBA is at +32 and its last LBA at +40.
  return {u64(a.Primary, 1024 + 128 * i + 32), u64(a.Primary, 1024 + 128 * i + 40)};
}

// The base image lengths are fixed, and the tests below derive their ranges from them.
TEST(Layouts, BaseLengths) {
  EXPECT_EQ(contracts::DirectNVMe().ImageBytes(), kDirectBase);
  EXPECT_EQ(contracts::SDRuntime().ImageBytes(), kSDBase);
  EXPECT_EQ(contracts::PiRuntime().ImageBytes(), kPiBase);
}

// ---- direct NVMe

DirectPlan directPlan(std::int64_t disk) { return {1, "nvme-write-plan-v1", disk, kDirectBase}; }

// Every failure, whatever its cause, gives the same message; the size must be a multiple of 512
// from 11 GiB up to 16 TiB inclusive.
TEST(DirectPlan, Validate) {
  const std::string bad = "direct NVMe requires an exact 512-sector target of 11 GiB\u201316 TiB";
  struct Case {
    std::string name;
    DirectPlan plan;
    std::string want;
  };
  // Starts from a valid 12 GiB plan and changes one field, so each case tests that field alone.
  const auto with = [](std::function<void(DirectPlan&)> f) {
    DirectPlan p = directPlan(12 * kGiB);
    f(p);
    return p;
  };
  for (const Case& c : std::vector<Case>{
           {"smallest", directPlan(11 * kGiB), "(no error)"},
           {"largest", directPlan(16 * kTiB), "(no error)"},
           {"one sector short", directPlan(11 * kGiB - 512), bad},
           {"one byte past", directPlan(16 * kTiB + 1), bad},
           {"one sector past", directPlan(16 * kTiB + 512), bad},
           {"not sectors", directPlan(12 * kGiB + 100), bad},
           {"schema", with([](DirectPlan& p) { p.SchemaVersion = 2; }), bad},
           {"format", with([](DirectPlan& p) { p.Format = "sd-runtime-write-plan-v1"; }), bad},
           {"image length", with([](DirectPlan& p) { p.ImageBytes += 512; }), bad},
       }) {
    EXPECT_EQ(ErrorOf([&] { c.plan.Validate(); }), c.want) << c.name;
  }
}

TEST(DirectPlan, JSONForm) {
  // 11 GiB is 11 × 1,073,741,824 = 11,811,160,064 bytes.
  EXPECT_EQ(json::Encode(directPlan(11 * kGiB)),
            R"({"schemaVersion":1,"format":"nvme-write-plan-v1","diskBytes":11811160064,)"
            R"("imageBytes":10772021248})");
}

TEST(DirectGPT, SizesAndTable) {
  // The base's own length is the smallest size DirectGPT takes, below the 11 GiB a plan needs.
  EXPECT_EQ(ErrorOf([] { DirectGPT(kDirectBase); }), "(no error)");
  for (std::int64_t bad : {kDirectBase - 512, 16 * kTiB + 512, 12 * kGiB + 1}) {
    EXPECT_EQ(ErrorOf([&] { DirectGPT(bad); }), "invalid direct GPT size") << bad;
  }
  const GPTAreas largest = DirectGPT(16 * kTiB);
  // Byte 446 starts the first MBR record; its start LBA is at +8 and its sector count at +12.
  EXPECT_EQ(u32(largest.Primary, 454), 1u);
  // 16 TiB is 2^35 sectors, so its count minus one overflows 32 bits and the field is capped at
  // 0xFFFFFFFF.
  EXPECT_EQ(u32(largest.Primary, 458), 0xFFFFFFFFu);
  // 16 TiB / 512 − 34 = 34,359,738,334, the last usable LBA, which leaves room for the 33-sector
  // backup area.
  EXPECT_EQ(entryLBAs(largest, 2),
            std::make_pair(std::uint64_t{16'842'752}, std::uint64_t{34'359'738'334}));
  const GPTAreas base = DirectGPT(kDirectBase);
  EXPECT_EQ(u32(base.Primary, 458), kDirectBase / 512 - 1);
  EXPECT_EQ(entryLBAs(base, 0), std::make_pair(std::uint64_t{65'536}, std::uint64_t{8'454'143}));
  // Entry 3 lies before entry 0 on the disk, so entry order is not disk order.
  EXPECT_EQ(entryLBAs(base, 3), std::make_pair(std::uint64_t{2'048}, std::uint64_t{34'815}));
  EXPECT_EQ(DirectGPT(kDirectBase).Primary, base.Primary);  // a pure function of the size
}

TEST(DirectDescriptor, Validate) {
  const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
  // A descriptor that passes; each case below changes it in one way.
  const auto good = [&] {
    DirectDescriptor d;
    d.SchemaVersion = 1;
    d.Format = "m5-nvme-direct-v1";
    d.Image = internal::BaseDescriptor(
        kDirectBase, std::string(64, 'b'), l.ConfigOffsetBytes, l.ConfigUUID, std::string(64, 'c'));
    d.BootFirmware = "nanopi-m5-molvex-spi-v1";
    d.SpiStaticSHA256 = std::string(64, 'd');
    return d;
  };
  const std::string bad = "unsupported signed direct-NVMe template or boot firmware";
  struct Case {
    std::string name;
    std::function<void(DirectDescriptor&)> change;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"good", [](DirectDescriptor&) {}, "(no error)"},
           {"image first",
            [](DirectDescriptor& d) {
              // With both formats wrong, the image's own error is reported, so the image
              // descriptor is checked before the outer fields.
              d.Image.Format = "x";
              d.Format = "x";
            },
            "unsupported signed configuration-partition layout"},
           {"schema", [](DirectDescriptor& d) { d.SchemaVersion = 0; }, bad},
           {"format", [](DirectDescriptor& d) { d.Format = "m5-sd-runtime-v1"; }, bad},
           {"firmware", [](DirectDescriptor& d) { d.BootFirmware = "nanopi-m5-sd-uboot-v1"; }, bad},
           {"image length", [](DirectDescriptor& d) { d.Image.ImageBytes -= 512; }, bad},
           {"volume place", [](DirectDescriptor& d) { d.Image.OffsetBytes += 512; }, bad},
           {"upper-case UUID",
            [](DirectDescriptor& d) {
              std::transform(d.Image.PartitionUUID.begin(),
                             d.Image.PartitionUUID.end(),
                             d.Image.PartitionUUID.begin(),
                             ::toupper);
            },
            bad},
           {"SPI digest upper case",
            [](DirectDescriptor& d) { d.SpiStaticSHA256 = std::string(64, 'D'); },
            bad},
           {"SPI digest short", [](DirectDescriptor& d) { d.SpiStaticSHA256.pop_back(); }, bad},
       }) {
    DirectDescriptor d = good();
    c.change(d);
    EXPECT_EQ(ErrorOf([&] { d.Validate(); }), c.want) << c.name;
  }
  DirectDescriptor decoded;
  // A strict decode of the encoded form gives back an equal descriptor.
  json::DecodeStrict(json::Encode(good()), decoded);
  EXPECT_EQ(decoded, good());
}

TEST(CheckDirectPlan, TablesOfItsOwnCapacity) {
  const std::int64_t config = contracts::DirectNVMe().ConfigOffsetBytes;
  // The artifact has the base's length but tables built for a 12 GiB disk, which is what a
  // prepared artifact carries.
  auto made = artifact(kDirectBase, DirectGPT(12 * kGiB), config);
  EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(made, directPlan(12 * kGiB)); }), "(no error)");
  const std::string differs = "direct write artifact GPT differs from its exact capacity plan";
  EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(made, directPlan(13 * kGiB)); }), differs);
  // A plan outside the allowed sizes fails its own validation before any table is compared.
  EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(made, directPlan(10 * kGiB)); }),
            "direct NVMe requires an exact 512-sector target of 11 GiB\u201316 TiB");
  // A base's own tables are not the disk's.
  auto base = artifact(kDirectBase, DirectGPT(kDirectBase), config);
  EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(base, directPlan(12 * kGiB)); }), differs);
  // A failed read of a table is a difference; one of the volume is reported as it is.
  made.FailAt(kDirectBase - 100);
  EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(made, directPlan(12 * kGiB)); }), differs);
  // This offset falls inside the volume, so its read error is passed on as it is.
  made.FailAt(config + 4096);
  EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(made, directPlan(12 * kGiB)); }), "read: i/o error");
  // The inert volume is not a personalised one.
  sparseArtifact inert(kDirectBase,
                       {{0, DirectGPT(12 * kGiB).Primary},
                        {kDirectBase - 16896, DirectGPT(12 * kGiB).Backup},
                        {static_cast<std::uint64_t>(config), CanonicalEmptyFAT(2048)}});
  EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(inert, directPlan(12 * kGiB)); }),
            "invalid FAT16 configuration length");
}

// ---- standalone SD

SDPlan sdPlan(std::int64_t disk, std::int64_t app = 0) {
  // The image grows by the preload, and ImageBytes must equal kSDBase plus ApplicationBytes.
  return {1, "sd-runtime-write-plan-v1", disk, kSDBase + app, app};
}

TEST(SDPlan, Validate) {
  const std::string bad = "invalid standalone SD write plan";
  struct Case {
    std::string name;
    SDPlan plan;
    std::string want;
  };
  const auto with = [](std::function<void(SDPlan&)> f) {
    SDPlan p = sdPlan(12 * kGiB);
    f(p);
    return p;
  };
  for (const Case& c : std::vector<Case>{
           {"smallest", sdPlan(12 * kGiB), "(no error)"},
           {"largest", sdPlan(256 * kGiB), "(no error)"},
           {"one sector short", sdPlan(12 * kGiB - 512), bad},
           {"one sector past", sdPlan(256 * kGiB + 512), bad},
           {"not sectors", sdPlan(12 * kGiB + 511), bad},
           {"largest preload", sdPlan(256 * kGiB, 16 * kGiB), "(no error)"},
           {"preload past", sdPlan(256 * kGiB, 16 * kGiB + 512), bad},
           {"preload not sectors", sdPlan(64 * kGiB, 1000), bad},
           {"negative preload", sdPlan(64 * kGiB, -512), bad},
           {"preload fills the card", sdPlan(kSDBase + 2 * kGiB, 2 * kGiB), "(no error)"},
           {"preload beyond the card", sdPlan(12 * kGiB, 2 * kGiB), bad},
           {"image one sector off", with([](SDPlan& p) { p.ImageBytes += 512; }), bad},
           {"schema", with([](SDPlan& p) { p.SchemaVersion = 0; }), bad},
           {"format", with([](SDPlan& p) { p.Format = "pi-runtime-write-plan-v1"; }), bad},
       }) {
    EXPECT_EQ(ErrorOf([&] { c.plan.Validate(); }), c.want) << c.name;
    // Ranges validates first and refuses every plan that Validate refuses, with the same message.
    EXPECT_EQ(ErrorOf([&] { c.plan.Ranges(); }), c.want) << c.name;
  }
}

TEST(SDPlan, RangesOfA12GiBCard) {
  EXPECT_EQ(
      sdPlan(12 * kGiB).Ranges(),
      (std::vector<WriteRange>{{0, 0, 10'789'830'144}, {10'789'830'144, 12'884'884'992, 16'896}}));
  // A 512-byte preload: contiguous sources, the preload right in front of the backup area.
  EXPECT_EQ(sdPlan(12 * kGiB, 512).Ranges(),
            (std::vector<WriteRange>{{0, 0, 10'789'830'144},
                                     {10'789'830'144, 12'884'884'480, 512},
                                     {10'789'830'656, 12'884'884'992, 16'896}}));
}

TEST(SDGPT, SizesAndTable) {
  EXPECT_EQ(ErrorOf([] { SDGPT(kSDBase, 0); }), "(no error)");
  for (auto [disk, app] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{kSDBase - 512, 0},
                                                          {256 * kGiB + 512, 0},
                                                          {20 * kGiB + 1, 0},
                                                          {20 * kGiB, 100},
                                                          {64 * kGiB, 16 * kGiB + 512},
                                                          {kSDBase + 511, 512}}) {
    EXPECT_EQ(ErrorOf([d = disk, a = app] { SDGPT(d, a); }), "invalid standalone SD GPT size")
        << disk;
  }
  // 12 GiB is 25,165,824 sectors; the last usable one is 34 from the end.
  const std::uint64_t lastUsable = 12 * kGiB / 512 - 34;
  const GPTAreas plain = SDGPT(12 * kGiB, 0);
  EXPECT_EQ(entryLBAs(plain, 2), std::make_pair(std::uint64_t{16'877'568}, lastUsable));
  // Without a preload, entry 4 is empty.
  EXPECT_EQ(entryLBAs(plain, 4), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  const GPTAreas preload = SDGPT(12 * kGiB, 512);
  // A one-sector preload shortens entry 2 by one sector, and entry 4 takes exactly that sector.
  EXPECT_EQ(entryLBAs(preload, 2), std::make_pair(std::uint64_t{16'877'568}, lastUsable - 1));
  EXPECT_EQ(entryLBAs(preload, 4), std::make_pair(lastUsable, lastUsable));
}

TEST(ValidateSDDescriptor, SDRuntimeBaseOnly) {
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  const auto d = [&](std::int64_t bytes, std::int64_t offset, std::string uuid) {
    return internal::BaseDescriptor(
        bytes, std::string(64, 'b'), offset, uuid, std::string(64, 'c'));
  };
  const std::string bad = "signed image is not a standalone M5 SD runtime";
  EXPECT_EQ(ErrorOf([&] { ValidateSDDescriptor(d(kSDBase, l.ConfigOffsetBytes, l.ConfigUUID)); }),
            "(no error)");
  // A malformed UUID gets its own message, whereas the valid UUID of another layout gets the
  // layout message.
  EXPECT_EQ(ErrorOf([&] { ValidateSDDescriptor(d(kSDBase, l.ConfigOffsetBytes, "x")); }),
            "invalid configuration partition UUID");
  EXPECT_EQ(
      ErrorOf([&] { ValidateSDDescriptor(d(kSDBase + 512, l.ConfigOffsetBytes, l.ConfigUUID)); }),
      bad);
  EXPECT_EQ(ErrorOf([&] { ValidateSDDescriptor(d(kSDBase, 1 << 20, l.ConfigUUID)); }), bad);
  EXPECT_EQ(
      ErrorOf([&] {
        ValidateSDDescriptor(d(kSDBase, l.ConfigOffsetBytes, contracts::DirectNVMe().ConfigUUID));
      }),
      bad);
}

TEST(CheckSDPlan, TablesOfItsOwnCapacityAndPreload) {
  const std::int64_t config = contracts::SDRuntime().ConfigOffsetBytes;
  // The artifact is 4096 bytes longer than the base to hold the preload, and its tables describe a
  // 12 GiB card with that preload.
  auto withPreload = artifact(kSDBase + 4096, SDGPT(12 * kGiB, 4096), config);
  EXPECT_EQ(ErrorOf([&] { CheckSDPlan(withPreload, sdPlan(12 * kGiB, 4096)); }), "(no error)");
  const std::string differs = "standalone SD plan GPT differs from exact capacity";
  EXPECT_EQ(ErrorOf([&] { CheckSDPlan(withPreload, sdPlan(12 * kGiB)); }), differs);
  EXPECT_EQ(ErrorOf([&] { CheckSDPlan(withPreload, sdPlan(16 * kGiB, 4096)); }), differs);
  // A 100-byte preload is not a whole number of sectors, so the plan fails validation before any
  // comparison.
  EXPECT_EQ(ErrorOf([&] { CheckSDPlan(withPreload, sdPlan(12 * kGiB, 100)); }),
            "invalid standalone SD write plan");
  // Correct tables with zeros where the volume should be fail on the volume.
  auto noVolume = sparseArtifact(
      kSDBase, {{0, SDGPT(12 * kGiB, 0).Primary}, {kSDBase - 16896, SDGPT(12 * kGiB, 0).Backup}});
  EXPECT_EQ(ErrorOf([&] { CheckSDPlan(noVolume, sdPlan(12 * kGiB)); }),
            "invalid FAT16 configuration length");
}

// ---- Raspberry Pi

PiPlan piPlan(std::string board, std::string medium, std::int64_t disk, std::int64_t app = 0) {
  // Same shape as sdPlan, with the board and medium between the format and the sizes.
  return {1, "pi-runtime-write-plan-v1", board, medium, disk, kPiBase + app, app};
}

TEST(PiPlan, Validate) {
  const std::string bad = "invalid Pi runtime write plan";
  struct Case {
    std::string name;
    PiPlan plan;
    std::string want;
  };
  const auto with = [](std::function<void(PiPlan&)> f) {
    PiPlan p = piPlan("raspberry-pi-5", "nvme", 12 * kGiB);
    f(p);
    return p;
  };
  for (const Case& c : std::vector<Case>{
           {"smallest", piPlan("raspberry-pi-4", "sd", 12 * kGiB), "(no error)"},
           {"largest", piPlan("raspberry-pi-4", "nvme", 256 * kGiB, 16 * kGiB), "(no error)"},
           {"one sector short", piPlan("raspberry-pi-4", "sd", 12 * kGiB - 512), bad},
           {"one sector past", piPlan("raspberry-pi-4", "sd", 256 * kGiB + 512), bad},
           {"not sectors", piPlan("raspberry-pi-4", "sd", 12 * kGiB + 1), bad},
           {"preload past", piPlan("raspberry-pi-4", "sd", 256 * kGiB, 16 * kGiB + 512), bad},
           {"preload beyond the disk", piPlan("raspberry-pi-4", "sd", 12 * kGiB, 2 * kGiB), bad},
           {"no such pair", piPlan("raspberry-pi-3-b-plus", "nvme", 12 * kGiB), bad},
           {"board in other case", piPlan("Raspberry-Pi-4", "sd", 12 * kGiB), bad},
           {"not a Pi", piPlan("nanopi-m5", "sd", 12 * kGiB), bad},
           {"image one sector off", with([](PiPlan& p) { p.ImageBytes -= 512; }), bad},
           {"schema", with([](PiPlan& p) { p.SchemaVersion = 2; }), bad},
           {"format", with([](PiPlan& p) { p.Format = "sd-runtime-write-plan-v1"; }), bad},
       }) {
    EXPECT_EQ(ErrorOf([&] { c.plan.Validate(); }), c.want) << c.name;
    EXPECT_EQ(ErrorOf([&] { c.plan.Ranges(); }), c.want) << c.name;
  }
  EXPECT_EQ(json::Encode(piPlan("raspberry-pi-5", "sd", 12 * kGiB)),
            R"({"schemaVersion":1,"format":"pi-runtime-write-plan-v1","board":"raspberry-pi-5",)"
            R"("medium":"sd","diskBytes":12884901888,"imageBytes":11342446592,)"
            R"("applicationBytes":0})");
}

TEST(PiPlan, RangesOfA12GiBDisk) {
  EXPECT_EQ(
      piPlan("raspberry-pi-zero-2-w", "sd", 12 * kGiB).Ranges(),
      (std::vector<WriteRange>{{0, 0, 11'342'429'696}, {11'342'429'696, 12'884'884'992, 16'896}}));
  EXPECT_EQ(piPlan("raspberry-pi-5", "nvme", 64 * kGiB, kGiB).Ranges(),
            (std::vector<WriteRange>{{0, 0, 11'342'429'696},
                                     {11'342'429'696, 64 * kGiB - kGiB - 16'896, kGiB},
                                     {11'342'429'696 + kGiB, 64 * kGiB - 16'896, 16'896}}));
}

TEST(PiGPT, ProfilesSizesAndHybridMBR) {
  EXPECT_EQ(ErrorOf([] { PiGPT("raspberry-pi-3-b-plus", "nvme", 12 * kGiB, 0); }),
            "unsupported Pi board/media");
  // The pair is refused before the size.
  EXPECT_EQ(ErrorOf([] { PiGPT("nanopi-m5", "sd", 1, 0); }), "unsupported Pi board/media");
  for (auto [disk, app] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{kPiBase - 512, 0},
                                                          {256 * kGiB + 512, 0},
                                                          {20 * kGiB + 1, 0},
                                                          {20 * kGiB, 100},
                                                          {64 * kGiB, 16 * kGiB + 512}}) {
    EXPECT_EQ(ErrorOf([d = disk, a = app] { PiGPT("raspberry-pi-4", "sd", d, a); }),
              "invalid Pi GPT size");
  }
  const GPTAreas sd = PiGPT("raspberry-pi-4", "sd", 64 * kGiB, 0);
  const GPTAreas nvme = PiGPT("raspberry-pi-4", "nvme", 64 * kGiB, 0);
  // The sd and nvme tables differ in their bytes but place all eight entries identically.
  EXPECT_NE(sd.Primary, nvme.Primary);
  EXPECT_NE(sd.Backup, nvme.Backup);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(entryLBAs(sd, i), entryLBAs(nvme, i)) << i;
  // Only the protective record changes with the disk's size.
  const GPTAreas small = PiGPT("raspberry-pi-4", "sd", kPiBase, 0);
  // Bytes 446 to 493 are the first three MBR records; they are the same at 64 GiB and at the base
  // length.
  EXPECT_TRUE(
      std::equal(sd.Primary.begin() + 446, sd.Primary.begin() + 494, small.Primary.begin() + 446));
  const std::uint8_t record1[16] = {0x00,
                                    0x00,
                                    0x02,
                                    0x00,
                                    0x0C,
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0x00,
                                    0x08,
                                    0x00,
                                    0x00,
                                    0x00,
                                    0x80,
                                    0x00,
                                    0x00};
  EXPECT_TRUE(std::equal(record1, record1 + 16, sd.Primary.begin() + 446));
  // The second and third records' start LBAs and the third's sector count, read at +8 and +12 of
  // each record.
  EXPECT_EQ(u32(sd.Primary, 462 + 8), 34'816u);
  EXPECT_EQ(u32(sd.Primary, 478 + 8), 559'104u);
  EXPECT_EQ(u32(sd.Primary, 478 + 12), 524'288u);
  // The fourth record carries type 0xEE, the protective GPT record, and its size is the disk's
  // sector count minus one.
  EXPECT_EQ(sd.Primary[494 + 4], 0xEE);
  EXPECT_EQ(u32(small.Primary, 494 + 12), kPiBase / 512 - 1);
  EXPECT_EQ(u32(sd.Primary, 494 + 12), 64 * kGiB / 512 - 1);
  // 256 GiB, the largest Pi disk, stays below the cap.
  EXPECT_EQ(u32(PiGPT("raspberry-pi-5", "nvme", 256 * kGiB, 0).Primary, 494 + 12), 536'870'911u);
  EXPECT_EQ(entryLBAs(sd, 6).second, 64 * kGiB / 512 - 34);
  // A 1024-byte preload takes the last two usable sectors as entry 7.
  EXPECT_EQ(
      entryLBAs(PiGPT("raspberry-pi-4", "sd", 64 * kGiB, 1024), 7),
      std::make_pair(std::uint64_t(64 * kGiB / 512 - 35), std::uint64_t(64 * kGiB / 512 - 34)));
}

TEST(ValidatePiDescriptor, BaseOfThatProfile) {
  const contracts::PiLayout l = contracts::PiRuntime();
  const auto uuid = [](const char* board, const char* medium) {
    // Each board and medium pair has its own configuration UUID, so a descriptor signed for one
    // pair fails for another.
    return contracts::PiTarget(board, medium)->UUIDs.at("config");
  };
  const auto d = [&](std::int64_t bytes, std::int64_t offset, std::string u) {
    return internal::BaseDescriptor(bytes, std::string(64, 'b'), offset, u, std::string(64, 'c'));
  };
  const std::string bad = "signed Pi provisioning layout differs from board/media";
  const auto check = [&](const char* board, const char* medium, const Descriptor& desc) {
    return ErrorOf([&] { ValidatePiDescriptor(board, medium, desc); });
  };
  const Descriptor pi4sd = d(kPiBase, l.ConfigOffsetBytes, uuid("raspberry-pi-4", "sd"));
  EXPECT_EQ(check("raspberry-pi-4", "sd", pi4sd), "(no error)");
  EXPECT_EQ(check("raspberry-pi-4", "nvme", pi4sd), bad);
  EXPECT_EQ(check("raspberry-pi-3-b-plus", "nvme", pi4sd), bad);
  EXPECT_EQ(check("raspberry-pi-4",
                  "sd",
                  d(kPiBase - 512, l.ConfigOffsetBytes, uuid("raspberry-pi-4", "sd"))),
            bad);
  EXPECT_EQ(check("raspberry-pi-4", "sd", d(kPiBase, 1 << 20, uuid("raspberry-pi-4", "sd"))), bad);
  // A malformed UUID is reported by its own message before any layout comparison.
  EXPECT_EQ(check("raspberry-pi-4", "sd", d(kPiBase, l.ConfigOffsetBytes, "")),
            "invalid configuration partition UUID");
}

TEST(CheckPiPlan, TablesOnlyNoVolume) {
  const PiPlan plan = piPlan("raspberry-pi-5", "sd", 12 * kGiB);
  const GPTAreas t = PiGPT("raspberry-pi-5", "sd", 12 * kGiB, 0);
  // No volume is present and the check passes, so the Pi plan check reads only the tables.
  sparseArtifact tablesOnly(kPiBase, {{0, t.Primary}, {kPiBase - 16896, t.Backup}});
  EXPECT_EQ(ErrorOf([&] { CheckPiPlan(tablesOnly, plan); }), "(no error)");
  const std::string differs = "Pi plan GPT differs from exact capacity";
  EXPECT_EQ(ErrorOf([&] { CheckPiPlan(tablesOnly, piPlan("raspberry-pi-5", "nvme", 12 * kGiB)); }),
            differs);
  EXPECT_EQ(ErrorOf([&] { CheckPiPlan(tablesOnly, piPlan("raspberry-pi-5", "sd", 13 * kGiB)); }),
            differs);
  // The hybrid records are part of what is compared.
  auto mbr = t.Primary;
  // Byte 454 is the first MBR record's start LBA; a change to it is caught.
  mbr[446 + 8] ^= 1;
  sparseArtifact changedMBR(kPiBase, {{0, mbr}, {kPiBase - 16896, t.Backup}});
  EXPECT_EQ(ErrorOf([&] { CheckPiPlan(changedMBR, plan); }), differs);
  // One byte short and without backup tables, the artifact fails as a table difference rather than
  // as a read error.
  sparseArtifact shortArtifact(kPiBase - 1, {{0, t.Primary}});
  EXPECT_EQ(ErrorOf([&] { CheckPiPlan(shortArtifact, plan); }), differs);
  EXPECT_EQ(
      ErrorOf([&] { CheckPiPlan(tablesOnly, piPlan("raspberry-pi-3-b-plus", "nvme", 12 * kGiB)); }),
      "invalid Pi runtime write plan");
}

}  // namespace
}  // namespace molv::provisionmedia
