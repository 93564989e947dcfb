/*
 * Tests the FAT16 volume: the exact template bytes and their determinism, cluster chains at the
 * size edges, the order of refusals in PersonalizeFAT, and the readback refusals through both
 * ReadConfigFAT overloads. It also runs fsck.fat, file and mtools on the volume, alone and at its
 * offset in a disk image, so outside readers must agree with the layout.
 */
#include "provisionmedia/fat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The offsets are restated here, so a change to fat.cpp's layout shows up as a failure.
constexpr std::size_t kFAT1 = 0x200, kFAT2 = 0x4200, kData = 0xC200;

// Little-endian 16-bit FAT entry of a cluster.
std::uint16_t fatEntry(const Bytes& v, std::size_t fat, std::size_t cluster) {
  return static_cast<std::uint16_t>(v[fat + 2 * cluster] | v[fat + 2 * cluster + 1] << 8);
}

// Repeats a–z, so a shifted or truncated copy does not match.
Bytes document(std::size_t n) {
  Bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>('a' + i % 26);
  return d;
}

TEST(FATTest, TemplateFields) {
  // A hidden-sector count with distinct bytes shows their little-endian order, 04 03 02 01, in the
  // boot sector.
  const Bytes v = CanonicalEmptyFAT(0x01020304);
  ASSERT_EQ(v.size(), kFATVolumeBytes);
  const std::string boot(v.begin(), v.begin() + 62);
  EXPECT_EQ(boot,
            std::string("\xEB\x3C\x90MOLVEX  \x00\x02\x04\x01\x00\x02\x00\x02\x00\x80\xF8"
                        "\x20\x00\x20\x00\x40\x00\x04\x03\x02\x01\x00\x00\x00\x00\x80\x00"
                        "\x29VLOMMOLVEXCFG  FAT16   ",
                        62));
  EXPECT_EQ(v[510], 0x55);
  EXPECT_EQ(v[511], 0xAA);
  for (const std::size_t fat : {kFAT1, kFAT2}) {
    EXPECT_EQ(fatEntry(v, fat, 0), 0xFFF8);
    EXPECT_EQ(fatEntry(v, fat, 1), 0xFFFF);
    EXPECT_EQ(fatEntry(v, fat, 2), 0);
  }
  EXPECT_EQ(std::string(v.begin() + 0x8200, v.begin() + 0x8220),
            std::string("MOLVEXCFG  \x08", 12) + std::string(20, '\0'));
  // A second build must be identical byte for byte.
  EXPECT_EQ(CanonicalEmptyFAT(0x01020304), v);
}

TEST(FATTest, ClusterChains) {
  struct Case {
    std::size_t length;
    std::size_t clusters;
  };
  // 1 and 2048 bytes fill one cluster, 2049 needs two, and the 262144-byte maximum needs 128.
  for (const Case& c : {Case{1, 1}, Case{2048, 1}, Case{2049, 2}, Case{262144, 128}}) {
    SCOPED_TRACE(c.length);
    const Bytes doc = document(c.length);
    const Bytes v = PersonalizeFAT(CanonicalEmptyFAT(2048), doc);
    for (const std::size_t fat : {kFAT1, kFAT2}) {
      // Each cluster from 2 on points to the next, the last is 0xFFFF, and the one after it stays
      // free.
      for (std::size_t k = 2; k < c.clusters + 1; ++k) EXPECT_EQ(fatEntry(v, fat, k), k + 1);
      EXPECT_EQ(fatEntry(v, fat, c.clusters + 1), 0xFFFF);
      EXPECT_EQ(fatEntry(v, fat, c.clusters + 2), 0);
    }
    EXPECT_EQ(Bytes(v.begin() + kData, v.begin() + kData + c.length), doc);
    EXPECT_EQ(ReadConfigFAT(v), doc);
    EXPECT_EQ(PersonalizeFAT(CanonicalEmptyFAT(2048), doc), v);
  }
  const Bytes entry = PersonalizeFAT(CanonicalEmptyFAT(2048), document(2049));
  // Name, archive attribute 0x20, dates 0x0021 at 16, 18 and 24, cluster 2 at 26, and size 2049 =
  // 0x0801 stored as 01 08 00 00.
  EXPECT_EQ(std::string(entry.begin() + 0x8220, entry.begin() + 0x8240),
            std::string("MOLVEX  CFG\x20\0\0\0\0\x21\0\x21\0\0\0\0\0\x21\0\x02\0\x01\x08\0\0", 32));
}

TEST(FATTest, PersonalizeRefusals) {
  const Bytes empty = CanonicalEmptyFAT(2048);
  const std::string bounds = "provisioning configuration exceeds bounds";
  const std::string inert = "signed configuration partition is not the inert FAT16 template";
  Bytes shorter(empty.begin(), empty.end() - 1);
  Bytes touched = empty;
  touched[kFATVolumeBytes - 1] = 1;
  const Bytes personal = PersonalizeFAT(empty, document(10));
  struct Case {
    std::string name;
    const Bytes& volume;
    std::size_t length;
    std::string error;
  };
  // An empty or 262145-byte document hits the bounds check even on a short volume. Short, touched
  // and already personalised volumes are refused as not the template.
  for (const Case& c : {Case{"empty document", empty, 0, bounds},
                        Case{"262,145 bytes", empty, 262145, bounds},
                        Case{"bounds before the template", shorter, 0, bounds},
                        Case{"short volume", shorter, 10, inert},
                        Case{"a touched byte", touched, 10, inert},
                        Case{"already personalised", personal, 10, inert}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ErrorOf([&] { PersonalizeFAT(c.volume, document(c.length)); }), c.error);
  }
}

TEST(FATTest, ReadbackRefusals) {
  // 3000 bytes (two clusters) at hidden-sector count 4096.
  const Bytes good = PersonalizeFAT(CanonicalEmptyFAT(4096), document(3000));
  const std::string differs = "FAT16 configuration readback differs or contains unexpected files";
  struct Case {
    std::string name;
    std::function<void(Bytes&)> change;
    std::string error;
  };
  // "length one short" stores 2999, so the rebuild stops a byte early and the document's last byte
  // sits where zero is expected.
  const std::vector<Case> cases = {
      {"sound", [](Bytes&) {}, "(no error)"},
      {"size", [](Bytes& v) { v.pop_back(); }, "incorrect FAT16 volume size"},
      {"empty template",
       [](Bytes& v) { v = CanonicalEmptyFAT(4096); },
       "invalid FAT16 configuration length"},
      {"length too large",
       [](Bytes& v) {
         // 0x823C is the size field of the file entry; 3000 (B8 0B 00 00) becomes 01 0B 04 00,
         // that is 264961, above the maximum.
         v[0x823C] = 0x01;
         v[0x823E] = 0x04;
       },
       "invalid FAT16 configuration length"},
      {"second directory entry", [](Bytes& v) { v[0x8240] = 'X'; }, differs},
      {"long-name entry",
       [](Bytes& v) {
         // Attribute 0x0F marks a long-name entry in the second root slot.
         v[0x8240] = 0x41;
         v[0x8240 + 11] = 0x0F;
       },
       differs},
      {"access date", [](Bytes& v) { v[0x8220 + 18] = 0x22; }, differs},
      {"label", [](Bytes& v) { v[0x8200] = 'N'; }, differs},
      {"byte behind the document", [](Bytes& v) { v[kData + 3000] = ' '; }, differs},
      {"second FAT", [](Bytes& v) { v[kFAT2 + 8] = 0xFF; }, differs},
      {"length one short", [](Bytes& v) { v[0x823C] -= 1; }, differs},
      {"the volume's last byte", [](Bytes& v) { v[kFATVolumeBytes - 1] = 1; }, differs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes v = good;
    c.change(v);
    EXPECT_EQ(testing::ErrorOf([&] { ReadConfigFAT(v); }), c.error);
    // The same volume read where it lies on a disk, a piece at a time.
    if (v.size() != kFATVolumeBytes) continue;
    // Puts the volume at offset 4096 of a larger buffer.
    Bytes disk(4096);
    disk.insert(disk.end(), v.begin(), v.end());
    BytesReaderAt r(disk);
    EXPECT_EQ(testing::ErrorOf([&] { ReadConfigFAT(r, 4096); }), c.error);
  }
  // A source that ends one byte before the volume's end.
  BytesReaderAt cut(std::span<const std::uint8_t>(good).first(kFATVolumeBytes - 1));
  EXPECT_EQ(testing::ErrorOf([&] { ReadConfigFAT(cut, 0); }), "unexpected end of file");
}

// dosfstools, mtools and file read the volume as the devices will, also at its disk offset.
TEST(FATTest, OutsideToolsAgree) {
  testing::TempDir dir;
  // Lets mtools skip its own consistency checks on the image.
  testing::ScopedEnv mtools("MTOOLS_SKIP_CHECK", "1");
  const Bytes doc = document(5000);
  const Bytes volume = PersonalizeFAT(CanonicalEmptyFAT(2048), doc);
  const std::string path = dir.File("volume.img");
  internal::WriteFile(path, volume);
  const internal::ToolRun fsck = internal::RunTool("fsck.fat -n " + path);
  EXPECT_TRUE(fsck.Ok) << fsck.Output;
  // The label and the file count as 2 files, and 5000 bytes take 3 clusters. (32768 − 1 − 64 − 32)
  // / 4 rounds down to 8167 clusters.
  EXPECT_NE(fsck.Output.find("2 files, 3/8167 clusters"), std::string::npos) << fsck.Output;
  const std::string empty = dir.File("empty.img");
  internal::WriteFile(empty, CanonicalEmptyFAT(2048));
  const internal::ToolRun fsckEmpty = internal::RunTool("fsck.fat -n " + empty);
  EXPECT_TRUE(fsckEmpty.Ok) << fsckEmpty.Output;
  EXPECT_NE(fsckEmpty.Output.find("1 files, 0/8167 clusters"), std::string::npos)
      << fsckEmpty.Output;
  const internal::ToolRun kind = internal::RunTool("file -b " + path);
  EXPECT_NE(kind.Output.find("FAT (16 bit)"), std::string::npos) << kind.Output;
  EXPECT_NE(kind.Output.find("label: \"MOLVEXCFG  \""), std::string::npos) << kind.Output;
  EXPECT_NE(kind.Output.find("serial number 0x4d4f4c56"), std::string::npos) << kind.Output;

  const std::string disk = dir.File("disk.img");
  internal::TestBase shape;
  Bytes image = internal::BuildTestBase(shape);
  // Copies the volume to 1 MiB inside a test base image; "@@1048576" gives mtools that byte
  // offset.
  std::copy(volume.begin(), volume.end(), image.begin() + (1 << 20));
  internal::WriteFile(disk, image);
  const std::string at = disk + "@@1048576";
  const internal::ToolRun listing = internal::RunTool("mdir -i " + at + " ::");
  EXPECT_TRUE(listing.Ok) << listing.Output;
  EXPECT_NE(listing.Output.find("Volume in drive : is MOLVEXCFG"), std::string::npos)
      << listing.Output;
  // The size and the 1980-01-01 date come from the directory entry that personalize writes.
  EXPECT_NE(listing.Output.find("MOLVEX   CFG      5000 1980-01-01"), std::string::npos)
      << listing.Output;
  EXPECT_NE(listing.Output.find("1 file"), std::string::npos) << listing.Output;
  EXPECT_EQ(internal::RunTool("mtype -i " + at + " ::MOLVEX.CFG").Output,
            std::string(doc.begin(), doc.end()));
}

}  // namespace
}  // namespace molv::provisionmedia
