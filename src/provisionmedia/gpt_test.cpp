/*
 * Tests GUID text conversion, the MBR and header bytes BuildGPT writes, and CheckGPT's refusals.
 * One test writes built tables into a sparse file and lets sgdisk and sfdisk read them. Another
 * test starts from one sound base image and applies many single changes. Each change keeps CRCs
 * valid where needed, so that only the targeted check can fail, and each must produce its exact
 * error text.
 */
#include "provisionmedia/gpt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "provisionmedia/internal/little_endian.h"
#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/runtime.h"
#include "provisionmedia/xz_check.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

using internal::get64;
using internal::put32;
using internal::put64;
using Bytes = std::vector<std::uint8_t>;
using internal::TestBase;

// The first three groups flip byte order and the last two stay as written. The bad inputs cover
// all-zero text, a moved dash, a missing or extra digit, a non-hex character, braces and empty
// text.
TEST(GuidTest, TextToGPTOrder) {
  const Guid want = {0x54,
                     0x25,
                     0xB6,
                     0xE4,
                     0x32,
                     0x1B,
                     0x2F,
                     0x4D,
                     0xA6,
                     0x57,
                     0x75,
                     0xCA,
                     0x30,
                     0x05,
                     0x00,
                     0x11};
  EXPECT_EQ(guid("e4b62554-1b32-4d2f-a657-75ca30050011"), want);
  EXPECT_EQ(guid("E4B62554-1B32-4D2F-A657-75CA30050011"), want);
  for (const char* bad : {"00000000-0000-0000-0000-000000000000",
                          "e4b62554-1b324-d2f-a657-75ca30050011",
                          "e4b625541b32-4d2f-a657-75ca30050011-",
                          "e4b62554-1b32-4d2f-a657-75ca3005001",
                          "e4b62554-1b32-4d2f-a657-75ca300500111",
                          "g4b62554-1b32-4d2f-a657-75ca30050011",
                          "{4b62554-1b32-4d2f-a657-75ca3005001}",
                          ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(testing::ErrorOf([&] { guid(bad); }), "invalid configuration partition UUID");
  }
}

TEST(BuildGPTTest, ProtectiveRecordSizeIsCappedAndHybridRecordsStay) {
  struct Case {
    std::uint64_t sectors;
    std::uint32_t size;
  };
  // The sector counts fall below, at and above 2^32. This shows the 32-bit cap on the protective
  // size, while the backup header's own LBA keeps the full 64-bit value.
  for (const Case& c : {Case{36864, 36863},
                        Case{std::uint64_t{1} << 32, 0xFFFFFFFF},
                        Case{(std::uint64_t{1} << 32) + 1, 0xFFFFFFFF}}) {
    GPTLayout layout = internal::TestLayout(TestBase{});
    const GPTAreas protective = BuildGPT(layout, c.sectors * 512);
    // Only the first 12 bytes are compared, because the size that follows varies by case.
    const std::uint8_t record[16] = {0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(protective.Primary.data() + 446, record, 12), 0);
    std::uint32_t size = 0;
    std::memcpy(&size, protective.Primary.data() + 458, 4);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(protective.Primary[510], 0x55);
    EXPECT_EQ(protective.Primary[511], 0xAA);
    EXPECT_EQ(get64(protective.Backup.data() + 16384 + 24), c.sectors - 1);

    // Three hybrid records fill slots one to three and push the protective record to 494, with its
    // size at 506.
    layout.Hybrid = {{1 << 20, 16 << 20}, {17 << 20, 256 << 20}, {273 << 20, 256 << 20}};
    const GPTAreas hybrid = BuildGPT(layout, c.sectors * 512);
    // A start of 1 MiB and a length of 16 MiB become 2048 and 32768 sectors, stored little-endian
    // as 00 08 00 00 and 00 80 00 00.
    const std::uint8_t first[16] = {
        0, 0, 2, 0, 0x0C, 0xFF, 0xFF, 0xFF, 0x00, 0x08, 0, 0, 0x00, 0x80, 0, 0};
    EXPECT_EQ(std::memcmp(hybrid.Primary.data() + 446, first, 16), 0);
    EXPECT_EQ(std::memcmp(hybrid.Primary.data() + 494, record, 12), 0);
    std::memcpy(&size, hybrid.Primary.data() + 506, 4);
    EXPECT_EQ(size, c.size);
    // Hybrid records change only the MBR sector; the header and array after it match the
    // protective build.
    EXPECT_EQ(
        std::memcmp(hybrid.Primary.data() + 512, protective.Primary.data() + 512, 17408 - 512), 0);
  }
}

// sgdisk and sfdisk read the tables as the devices will.
TEST(BuildGPTTest, OutsideToolsAgree) {
  testing::TempDir dir;
  struct Case {
    std::uint64_t diskBytes;
    bool hybrid;
  };
  // The 3 TiB case holds more than 2^32 sectors, so it exercises the capped protective size with
  // the outside tools.
  for (const Case& c : {Case{24 << 20, false},
                        Case{std::uint64_t{3} << 40, false},
                        Case{std::uint64_t{64} << 30, true}}) {
    SCOPED_TRACE(c.diskBytes);
    GPTLayout layout = internal::TestLayout(TestBase{.ImageBytes = c.diskBytes});
    if (c.hybrid) layout.Hybrid = {{1 << 20, 16 << 20}};
    const GPTAreas areas = BuildGPT(layout, c.diskBytes);
    const std::string path = dir.File("disk.img");
    // Any earlier file is removed. Seeking past the primary area leaves the middle unwritten, so
    // only the two areas hold data.
    std::remove(path.c_str());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(areas.Primary.data(), 1, areas.Primary.size(), f);
    std::fseek(f, static_cast<long>(c.diskBytes - areas.Backup.size()), SEEK_SET);
    std::fwrite(areas.Backup.data(), 1, areas.Backup.size(), f);
    std::fclose(f);

    const internal::ToolRun verify = internal::RunTool("sgdisk -v " + path);
    if (c.hybrid) {
      // The layout's protective record covers the whole disk, over the hybrid records; that is
      // the one thing sgdisk may object to.
      EXPECT_NE(verify.Output.find("Problem: MBR partitions 1 and 4 overlap!"), std::string::npos)
          << verify.Output;
      EXPECT_NE(verify.Output.find("Identified 1 problems!"), std::string::npos) << verify.Output;
    } else {
      EXPECT_TRUE(verify.Ok) << verify.Output;
      EXPECT_NE(verify.Output.find("No problems found."), std::string::npos) << verify.Output;
    }

    // 1<<20 | 16<<20 is 17 MiB, so the data partition starts at sector 34816. It runs up to the
    // sector before the backup array, at (diskBytes - 16896)/512.
    const std::uint64_t dataFirst = (1 << 20 | 16 << 20) / 512;
    const std::uint64_t dataSectors = (c.diskBytes - 16896) / 512 - dataFirst;
    const internal::ToolRun dump = internal::RunTool("sfdisk --dump " + path);
    // sfdisk right-aligns start and size in 12-character fields, hence the padding built for the
    // computed values.
    for (const std::string& want :
         {std::string("label: gpt"),
          std::string("label-id: 1D2C3B4A-5F6E-4798-8A9B-0C1D2E3F4A5B"),
          std::string("first-lba: 34"),
          "last-lba: " + std::to_string(c.diskBytes / 512 - 34),
          std::string("start=        2048, size=       32768, "
                      "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                      "uuid=E4B62554-1B32-4D2F-A657-75CA30050011, name=\"molvex-config\""),
          "start=" + std::string(12 - std::to_string(dataFirst).size(), ' ') +
              std::to_string(dataFirst) +
              ", size=" + std::string(12 - std::to_string(dataSectors).size(), ' ') +
              std::to_string(dataSectors) +
              ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
              "uuid=6A8D1A55-0C7E-4A8E-9B1E-3F2D4C5B6A79, name=\"molvex-data\""}) {
      EXPECT_NE(dump.Output.find(want), std::string::npos) << want << "\n" << dump.Output;
    }
  }
}

// Recomputes the entry array CRC and the header CRC of one table of a whole image.
void reseal(Bytes& image, bool primary) {
  // The header is at byte 512 or on the last sector. The array CRC is refreshed only when the
  // entries LBA points inside the image. The header CRC is computed with its own field zeroed, as
  // CheckGPT expects.
  const std::size_t headerAt = primary ? 512 : image.size() - 512;
  std::uint8_t* h = image.data() + headerAt;
  const std::size_t arrayAt = static_cast<std::size_t>(get64(h + 72)) * 512;
  if (arrayAt + 16384 <= image.size()) put32(h + 88, crc32(image.data() + arrayAt, 16384));
  put32(h + 16, 0);
  put32(h + 16, crc32(h, 92));
}
void resealBoth(Bytes& image) {
  reseal(image, true);
  reseal(image, false);
}

// One named change to the image or descriptor, paired with the exact text CheckGPT must throw.
// "(no error)" marks a change it must accept.
struct Damage {
  std::string name;
  std::function<void(Bytes&, Descriptor&)> apply;
  std::string error;
};

TEST(CheckGPTTest, RefusesEachDamageWithItsText) {
  const TestBase shape;
  const Bytes base = internal::BuildTestBase(shape);
  const std::size_t backup = base.size() - 512;
  const std::size_t backupArray = base.size() - 16896;
  // Writes one primary header field of 4 or 8 bytes and reseals, so the header CRC still matches
  // and only that field's check can fail.
  auto primaryField = [](std::size_t at, std::uint64_t v, int width) {
    return [=](Bytes& b, Descriptor&) {
      width == 8 ? put64(&b[512 + at], v) : put32(&b[512 + at], static_cast<std::uint32_t>(v));
      reseal(b, true);
    };
  };
  // Entry i of the primary array, which starts at byte 1024 (LBA 2).
  auto entry = [](Bytes& b, std::size_t i) { return &b[1024 + 128 * i]; };
  // Rebuilds the tables from a changed layout. It copies everything from the primary header on,
  // plus the whole backup area, and keeps the base MBR. Every CRC then matches, and only partition
  // rules can fail.
  auto rebuilt = [shape](std::function<void(GPTLayout&)> change) {
    return [shape, change](Bytes& b, Descriptor&) {
      GPTLayout layout = internal::TestLayout(shape);
      change(layout);
      const GPTAreas a = BuildGPT(layout, b.size());
      std::copy(a.Primary.begin() + 512, a.Primary.end(), b.begin() + 512);
      std::copy(a.Backup.begin(), a.Backup.end(), b.end() - 16896);
    };
  };
  const std::string header = "configuration image GPT header differs";
  const std::string checksum = "configuration image GPT table checksum differs";
  const std::string bounds = "configuration image partition exceeds GPT bounds";
  const std::string overlap = "configuration image partitions overlap";
  const std::string layoutDiffers = "configuration partition differs from the signed layout";
  const std::string absent = "configuration partition absent or ambiguous";
  const std::string backupDiffers = "configuration image backup GPT differs";
  // n is the image's sector count, used for the backup-side positions below.
  const std::uint64_t n = shape.ImageBytes / 512;
  const std::vector<Damage> damages = {
      {"sound", [](Bytes&, Descriptor&) {}, "(no error)"},
      {"descriptor",
       [](Bytes&, Descriptor& d) { d.Format = "fat32"; },
       "unsupported signed configuration-partition layout"},
      {"descriptor UUID",
       [](Bytes&, Descriptor& d) { d.PartitionUUID = "x"; },
       "invalid configuration partition UUID"},
      {"signature",
       [](Bytes& b, Descriptor&) {
         // Resealing keeps the header CRC valid, so the signature check is what fails.
         b[512] = 'F';
         reseal(b, true);
       },
       header},
      {"revision", primaryField(8, 0x00010001, 4), header},
      {"header size", primaryField(12, 96, 4), header},
      {"header CRC", [](Bytes& b, Descriptor&) { b[512 + 16] ^= 1; }, header},
      {"my LBA", primaryField(24, 2, 8), header},
      {"alternate LBA", primaryField(32, n - 2, 8), header},
      {"entries LBA", primaryField(72, 3, 8), header},
      {"entry count", primaryField(80, 127, 4), header},
      {"entry size", primaryField(84, 256, 4), header},
      {"first usable 33", primaryField(40, 33, 8), header},
      {"last usable past the backup array", primaryField(48, n - 33, 8), header},
      {"backup signature",
       [=](Bytes& b, Descriptor&) {
         // The primary is untouched, so this fails on the backup pass.
         b[backup] = 'F';
         reseal(b, false);
       },
       header},
      {"backup alternate LBA",
       [=](Bytes& b, Descriptor&) {
         // The backup must point back at LBA 1.
         put64(&b[backup + 32], 2);
         reseal(b, false);
       },
       header},
      {"entry array byte", [](Bytes& b, Descriptor&) { b[1024 + 200] ^= 1; }, checksum},
      {"backup entry array byte",
       [=](Bytes& b, Descriptor&) { b[backupArray + 3] ^= 1; },
       checksum},
      {"starts before first usable",
       [=](Bytes& b, Descriptor&) {
         // 33 is one below first usable 34; the primary fails on bounds before any backup
         // comparison.
         put64(entry(b, 1) + 32, 33);
         resealBoth(b);
       },
       bounds},
      {"ends before it starts",
       [=](Bytes& b, Descriptor&) {
         // Setting the end one sector before the start makes the partition end before it starts.
         put64(entry(b, 1) + 40, get64(entry(b, 1) + 32) - 1);
         resealBoth(b);
       },
       bounds},
      {"ends past last usable",
       [=](Bytes& b, Descriptor&) {
         // n-33 is the backup array's first sector, one past last usable n-34.
         put64(entry(b, 1) + 40, n - 33);
         resealBoth(b);
       },
       bounds},
      {"ends on the sector where the next starts",
       rebuilt([](GPTLayout& l) {
         // Partition 1 now starts on partition 0's last sector.
         l.Partitions[1].FirstByte -= 512;
         l.Partitions[1].Bytes += 512;
       }),
       overlap},
      {"configuration GUID on a Linux partition",
       rebuilt([](GPTLayout& l) { l.Partitions[0].Type = kLinuxDataType; }),
       layoutDiffers},
      {"configuration partition elsewhere",
       rebuilt([](GPTLayout& l) {
         // The configuration partition moves one sector, and its neighbour shrinks from the front
         // to stay clear. Only the offset is then wrong.
         l.Partitions[0].FirstByte += 512;
         l.Partitions[1].FirstByte += 512;
         l.Partitions[1].Bytes -= 512;
       }),
       layoutDiffers},
      {"configuration partition shorter",
       rebuilt([](GPTLayout& l) { l.Partitions[0].Bytes -= 512; }),
       layoutDiffers},
      {"no configuration GUID",
       rebuilt([](GPTLayout& l) { l.Partitions[0].UUID = "11111111-2222-3333-4444-555555555555"; }),
       absent},
      {"configuration GUID twice",
       rebuilt([](GPTLayout& l) {
         // The second entry has the right GUID and type but another offset, so the layout check
         // fails before the match count.
         l.Partitions[1].UUID = internal::kTestConfigUUID;
         l.Partitions[1].Type = kBasicDataType;
       }),
       layoutDiffers},
      {"unused entry with sectors",
       [=](Bytes& b, Descriptor&) {
         // Entry 5 keeps a zero type GUID, so its whole-disk span is ignored. Copying the array to
         // the backup keeps the two tables equal.
         put64(entry(b, 5) + 32, 1);
         put64(entry(b, 5) + 40, n - 1);
         std::copy(b.begin() + 1024, b.begin() + 1024 + 16384, b.end() - 16896);
         resealBoth(b);
       },
       "(no error)"},
      {"backup names another disk",
       [=](Bytes& b, Descriptor&) {
         // Byte 56 starts the disk GUID, inside the bounds compared with the primary.
         b[backup + 56] ^= 1;
         reseal(b, false);
       },
       backupDiffers},
      {"backup array differs in one byte",
       [=](Bytes& b, Descriptor&) {
         // Resealing refreshes the backup array CRC, so only the comparison with the primary
         // catches this byte.
         b[backupArray + 128 * 7 + 100] = 1;
         reseal(b, false);
       },
       backupDiffers},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Each case starts from a fresh copy of the image and descriptor.
    Bytes image = base;
    Descriptor desc = internal::TestDescriptor(base, shape);
    d.apply(image, desc);
    BytesReaderAt r(image);
    EXPECT_EQ(testing::ErrorOf([&] { CheckGPT(r, desc); }), d.error);
  }
}

TEST(CheckGPTTest, AHeaderReadErrorPassesThrough) {
  // Every read throws. Header reads are not wrapped, unlike array reads, so CheckGPT passes this
  // text on unchanged.
  struct failing final : ReaderAt {
    std::size_t ReadAt(std::span<std::uint8_t>, std::uint64_t) override {
      throw Error("read base.img: input/output error");
    }
  } r;
  const TestBase shape;
  EXPECT_EQ(testing::ErrorOf([&] { CheckGPT(r, internal::TestDescriptor({}, shape)); }),
            "read base.img: input/output error");
}

}  // namespace
}  // namespace molv::provisionmedia
