// Full-size runtime bases become artifacts; their plans are materialised on sparse cards of the
// exact capacity, and the cards are checked with sgdisk, sfdisk, fdisk, fsck.fat and mtools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/context.h"
#include "core/encoding.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/image_file.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/internal/runtime_image.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

namespace fs = std::filesystem;
using internal::Base;
using internal::BaseShape;
using internal::Region;
using testing::ErrorOf;

using molv::testing::kGiB;
const std::string kOtherFactory(64, 'e');
const std::string& kConfig = internal::kSharedConfig;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Variants of a base that Prepare accepts but a runtime builder must refuse.
BaseShape configOnlyTables(BaseShape shape) {
  GPTLayout layout;
  layout.DiskUUID = shape.DiskUUID;
  layout.Partitions = {{"molvex-config",
                        kBasicDataType,
                        shape.ConfigUUID,
                        static_cast<std::uint64_t>(shape.ConfigOffset),
                        kVolumeBytes}};
  shape.Tables = BuildGPT(layout, static_cast<std::uint64_t>(shape.ImageBytes));
  return shape;
}
BaseShape corruptEnvelope(BaseShape shape) {
  const std::size_t release =
      kMetadataHeaderBytes + internal::BasePayload(internal::kTestFactory).size() - 3;
  shape.Envelope[release] ^= 1;  // in "2026.12"
  return shape;
}
BaseShape otherMagic(BaseShape shape, std::string_view magic) {
  std::copy(magic.begin(), magic.end(), shape.Envelope.begin());
  return shape;
}
BaseShape noEnvelope(BaseShape shape) {
  shape.Envelope.assign(kMetadataBytes, 0);
  return shape;
}

std::string fileSHA256(const std::string& path) {
  platform::File f = platform::OpenRead(path);
  crypto::Sha256 sha;
  std::vector<std::byte> buf(4 << 20);
  for (std::size_t n; (n = f.Read(buf)) > 0;) {
    sha.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
  }
  return encoding::HexEncode(sha.Final());
}

// The SHA-256 of an artifact taken range by range; holes are hashed as zeros without being read.
std::string rangesSHA256(const std::string& path, const std::vector<WriteRange>& ranges) {
  platform::File f = platform::OpenRead(path);
  crypto::Sha256 sha;
  std::vector<std::byte> buf(4 << 20);
  const std::vector<std::byte> zeros(buf.size());
  for (const WriteRange& r : ranges) {
    const auto end = static_cast<std::uint64_t>(r.Source + r.Bytes);
    for (auto at = static_cast<std::uint64_t>(r.Source); at < end;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
      const bool hole = platform::NextData(f, at) >= at + n;
      if (!hole) {
        EXPECT_EQ(f.ReadAt(std::span(buf.data(), n), at), n);
      }
      sha.Update(
          std::string_view(reinterpret_cast<const char*>(hole ? zeros.data() : buf.data()), n));
      at += n;
    }
  }
  return encoding::HexEncode(sha.Final());
}

std::uint64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The configuration volume and its one file, as a user's card holds them.
void expectVolume(const std::string& card, std::int64_t offset, const testing::TempDir& dir) {
  const std::string volume = dir.File("volume.img");
  internal::Extract(card, static_cast<std::uint64_t>(offset), kFATVolumeBytes, volume);
  const internal::ToolRun fsck = internal::RunTool("fsck.fat -n " + volume);
  EXPECT_TRUE(fsck.Ok) << fsck.Output;
  const std::string at = card + "@@" + std::to_string(offset);
  const internal::ToolRun file =
      internal::RunTool("MTOOLS_SKIP_CHECK=1 mtype -i " + at + " ::MOLVEX.CFG");
  EXPECT_TRUE(file.Ok) << file.Output;
  EXPECT_EQ(file.Output, kConfig);
  const internal::ToolRun dirList =
      internal::RunTool("MTOOLS_SKIP_CHECK=1 mdir -b -i " + at + " ::");
  EXPECT_TRUE(dirList.Ok) << dirList.Output;
  EXPECT_EQ(dirList.Output, "::/MOLVEX.CFG\n");
}

// sfdisk's view of a card: its label and one line per partition.
std::string sfdiskDump(const std::string& card) {
  const internal::ToolRun r = internal::RunTool("sfdisk --dump " + card);
  EXPECT_TRUE(r.Ok) << r.Output;
  std::string out;
  std::istringstream lines(r.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("device:", 0) == 0 || line.rfind("unit:", 0) == 0 ||
        line.rfind("sector-size:", 0) == 0) {
      continue;
    }
    const auto name = line.find(card);
    if (name != std::string::npos) line.replace(name, card.size(), "card");
    out += line + "\n";
  }
  return out;
}

void expectFdisk(const std::string& card, std::int64_t diskBytes) {
  const internal::ToolRun r = internal::RunTool("fdisk -l " + card);
  EXPECT_TRUE(r.Ok) << r.Output;
  EXPECT_NE(r.Output.find(std::to_string(diskBytes) + " bytes"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Disklabel type: gpt"), std::string::npos) << r.Output;
}

// The artifact of a 12 GiB card without preload, as PrepareSD made it for every test process.
TEST(PrepareSD, TwelveGiBCardWithoutPreload) {
  const auto artifact = internal::SharedSDArtifact(12 * kGiB);
  testing::TempDir dir;
  const std::string& out = artifact.Path;
  const SDPlan& plan = artifact.Made;
  const std::string& digest = artifact.Digest;
  EXPECT_EQ(plan, (SDPlan{1, "sd-runtime-write-plan-v1", 12 * kGiB, 10'789'847'040, 0}));
  const auto ranges = plan.Ranges();
  EXPECT_EQ(
      ranges,
      (std::vector<WriteRange>{{0, 0, 10'789'830'144}, {10'789'830'144, 12'884'884'992, 16'896}}));
  EXPECT_EQ(fs::file_size(out), 10'789'847'040u);
  EXPECT_EQ(rangesSHA256(out, ranges), digest);
  EXPECT_LT(allocatedBytes(out), 64u << 20);

  const std::string card = dir.File("card.img");
  internal::Materialise(out, ranges, 12 * kGiB, card);
  EXPECT_LT(allocatedBytes(card), 64u << 20);
  const internal::ToolRun verify = internal::RunTool("sgdisk -v " + card);
  EXPECT_TRUE(verify.Ok) << verify.Output;
  EXPECT_NE(verify.Output.find("No problems found."), std::string::npos) << verify.Output;
  EXPECT_EQ(
      sfdiskDump(card),
      "label: gpt\n"
      "label-id: E4B62554-1B32-4D2F-A657-75CA30050045\n"
      "first-lba: 34\n"
      "last-lba: 25165790\n"
      "\n"
      "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050041, name=\"molvex-root-a\"\n"
      "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050042, name=\"molvex-root-b\"\n"
      "card3 : start=    16877568, size=     8288223, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050043, name=\"molvex-data\"\n"
      "card4 : start=    16842752, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050044, name=\"molvex-config\"\n");
  expectFdisk(card, 12 * kGiB);
  expectVolume(card, contracts::SDRuntime().ConfigOffsetBytes, dir);
}

TEST(PrepareSD, PreloadOnASixteenGiBCard) {
  const Base& base = internal::CachedBase(internal::SDBaseShape());
  testing::TempDir dir;
  const std::int64_t app = (1 << 20) + 512;
  std::string bundle(static_cast<std::size_t>(app), '\0');
  for (std::size_t i = 0; i < bundle.size(); i += 4096) bundle[i] = static_cast<char>(1 + i % 251);
  const std::string preload = dir.File("bundle.bin");
  std::ofstream(preload, std::ios::binary) << bundle;
  const std::string out = dir.File("sd.molv");
  SDPlan plan;
  const std::string digest = PrepareSD(Context::Background(),
                                       base.Path,
                                       out,
                                       16 * kGiB,
                                       preload,
                                       base.Signed,
                                       bytes(kConfig),
                                       app,
                                       plan);
  const std::int64_t disk = 16 * kGiB;
  const auto ranges = plan.Ranges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1], (WriteRange{10'789'830'144, disk - app - 16'896, app}));
  EXPECT_EQ(rangesSHA256(out, ranges), digest);

  const std::string card = dir.File("card.img");
  internal::Materialise(out, ranges, disk, card);
  const internal::ToolRun verify = internal::RunTool("sgdisk -v " + card);
  EXPECT_NE(verify.Output.find("No problems found."), std::string::npos) << verify.Output;
  EXPECT_EQ(
      sfdiskDump(card),
      "label: gpt\n"
      "label-id: E4B62554-1B32-4D2F-A657-75CA30050045\n"
      "first-lba: 34\n"
      "last-lba: 33554398\n"
      "\n"
      "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050041, name=\"molvex-root-a\"\n"
      "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050042, name=\"molvex-root-b\"\n"
      "card3 : start=    16877568, size=    16674782, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050043, name=\"molvex-data\"\n"
      "card4 : start=    16842752, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050044, name=\"molvex-config\"\n"
      "card5 : start=    33552350, size=        2049, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050046, name=\"molvex-preload\"\n");
  expectFdisk(card, disk);
  expectVolume(card, contracts::SDRuntime().ConfigOffsetBytes, dir);
  const std::string onCard = dir.File("preload.bin");
  internal::Extract(card,
                    static_cast<std::uint64_t>(disk - app - 16'896),
                    static_cast<std::uint64_t>(app),
                    onCard);
  EXPECT_EQ(fileSHA256(onCard), fileSHA256(preload));
}

TEST(PreparePi, TwelveGiBSDCard) {
  const Base& base = internal::CachedBase(internal::PiBaseShape("raspberry-pi-4", "sd"));
  testing::TempDir dir;
  const std::string out = dir.File("pi.molv");
  PiPlan plan;
  const std::string digest = PreparePi(Context::Background(),
                                       base.Path,
                                       out,
                                       "raspberry-pi-4",
                                       12 * kGiB,
                                       base.Signed,
                                       "sd",
                                       bytes(kConfig),
                                       "",
                                       0,
                                       plan);
  EXPECT_EQ(
      plan,
      (PiPlan{
          1, "pi-runtime-write-plan-v1", "raspberry-pi-4", "sd", 12 * kGiB, 11'342'446'592, 0}));
  const auto ranges = plan.Ranges();
  EXPECT_EQ(
      ranges,
      (std::vector<WriteRange>{{0, 0, 11'342'429'696}, {11'342'429'696, 12'884'884'992, 16'896}}));
  EXPECT_EQ(rangesSHA256(out, ranges), digest);
  EXPECT_LT(allocatedBytes(out), 64u << 20);

  const std::string card = dir.File("card.img");
  internal::Materialise(out, ranges, 12 * kGiB, card);
  // The hybrid MBR overlaps the GPT by design: the MBR is all sgdisk may complain about.
  const internal::ToolRun verify = internal::RunTool("sgdisk -v " + card);
  std::string problems;
  std::istringstream lines(verify.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Problem:", 0) == 0) problems += line + "\n";
  }
  EXPECT_EQ(problems,
            "Problem: MBR partitions 1 and 4 overlap!\n"
            "Problem: MBR partitions 2 and 4 overlap!\n"
            "Problem: MBR partitions 3 and 4 overlap!\n")
      << verify.Output;
  EXPECT_EQ(
      sfdiskDump(card),
      "label: gpt\n"
      "label-id: C8FA32D7-00B7-5AC2-BC38-1B78C839BBEC\n"
      "first-lba: 34\n"
      "last-lba: 25165790\n"
      "\n"
      "card1 : start=        2048, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=DC5E55C6-2427-5018-BADA-F3AF076735B6, name=\"molvex-selector\"\n"
      "card2 : start=       34816, size=      524288, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=FCB7342F-80B2-5780-8AB3-2E3765B0A822, name=\"molvex-boot-a\"\n"
      "card3 : start=      559104, size=      524288, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=A59593C7-C655-5B5D-81EF-1324AB7AC709, name=\"molvex-boot-b\"\n"
      "card4 : start=     1179648, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=FD972A4A-8CAE-5629-9219-3B938D55E306, name=\"molvex-root-a\"\n"
      "card5 : start=     9568256, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=F95F8499-A699-5207-B95A-D0429C50431B, name=\"molvex-root-b\"\n"
      "card6 : start=     1083392, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=0B400F4B-16A0-53D6-914E-5B3EA2EE3105, name=\"molvex-config\"\n"
      "card7 : start=    17956864, size=     7208927, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=B49FBF41-AACB-5F92-AC04-33BF5F657069, name=\"molvex-data\"\n");
  expectFdisk(card, 12 * kGiB);
  expectVolume(card, contracts::PiRuntime().ConfigOffsetBytes, dir);
}

TEST(PrepareDirect, SmallestDisk) {
  const Base& base = internal::CachedBase(internal::DirectBaseShape());
  const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
  DirectDescriptor descriptor{1, l.Format, base.Signed, l.BootFirmware, std::string(64, 'd')};
  testing::TempDir dir;
  const std::int64_t disk = 11 * kGiB;
  // As PrepareDirect made it for every test process.
  const auto artifact = internal::SharedDirectArtifact(disk, descriptor);
  const std::string& out = artifact.Path;
  const DirectPlan& plan = artifact.Made;
  const std::string& digest = artifact.Digest;
  EXPECT_EQ(plan, (DirectPlan{1, "nvme-write-plan-v1", disk, 10'772'021'248}));
  EXPECT_EQ(rangesSHA256(out, {{0, 0, plan.ImageBytes}}), digest);
  EXPECT_EQ(fs::file_size(out), 10'772'021'248u);
  {
    platform::File f = platform::OpenRead(out);
    FileReaderAt r(f);
    EXPECT_EQ(ErrorOf([&] { CheckDirectPlan(r, plan); }), "(no error)");
  }
  // A direct writer copies all but the last area in place and that area to the disk's end.
  const std::int64_t image = plan.ImageBytes;
  const std::string card = dir.File("disk.img");
  internal::Materialise(
      out, {{0, 0, image - 16'896}, {image - 16'896, disk - 16'896, 16'896}}, disk, card);
  const internal::ToolRun verify = internal::RunTool("sgdisk -v " + card);
  EXPECT_NE(verify.Output.find("No problems found."), std::string::npos) << verify.Output;
  EXPECT_EQ(
      sfdiskDump(card),
      "label: gpt\n"
      "label-id: E4B62554-1B32-4D2F-A657-75CA30050013\n"
      "first-lba: 34\n"
      "last-lba: 23068638\n"
      "\n"
      "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050001, name=\"molvex-root-a\"\n"
      "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050002, name=\"molvex-root-b\"\n"
      "card3 : start=    16842752, size=     6225887, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050003, name=\"molvex-data\"\n"
      "card4 : start=        2048, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050012, name=\"molvex-config\"\n");
  expectFdisk(card, disk);
  expectVolume(card, l.ConfigOffsetBytes, dir);
}

// One refusal of a runtime builder: what it is given and the text it ends with. Every refusal
// leaves no output behind.
struct Refusal {
  std::string Name;
  std::function<std::string(const testing::TempDir&, const std::string& out)> Run;
  std::string Want;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.Name; }

class RuntimeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RuntimeRefusal, LeavesNoOutput) {
  testing::TempDir dir;
  const std::string out = dir.File("artifact.molv");
  EXPECT_EQ(ErrorOf([&] { GetParam().Run(dir, out); }), GetParam().Want);
  EXPECT_FALSE(fs::exists(out));
}

Descriptor withFactory(Descriptor d, const std::string& id) {
  d.FactoryReleaseId = id;
  return d;
}

std::string sd(const Base& base, const std::string& out, std::int64_t disk = 12 * kGiB,
               const Descriptor* descriptor = nullptr, const std::string& preload = "",
               std::int64_t app = 0) {
  SDPlan plan;
  return PrepareSD(Context::Background(),
                   base.Path,
                   out,
                   disk,
                   preload,
                   descriptor ? *descriptor : base.Signed,
                   bytes(kConfig),
                   app,
                   plan);
}

// Runs a Pi builder step; when it refuses, the plan is there for the caller even so.
std::string keepsPlan(const PiPlan& plan, std::int64_t disk, std::int64_t app,
                      const std::function<std::string()>& step) {
  try {
    return step();
  } catch (const Error&) {
    EXPECT_EQ(plan.DiskBytes, disk);
    EXPECT_EQ(plan.ApplicationBytes, app);
    throw;
  }
}

std::string pi(const Base& base, const std::string& out, std::int64_t disk = 12 * kGiB,
               const Descriptor* descriptor = nullptr, const std::string& preload = "",
               std::int64_t app = 0, const std::string& medium = "sd") {
  PiPlan plan;
  return keepsPlan(plan, disk, app, [&] {
    return PreparePi(Context::Background(),
                     base.Path,
                     out,
                     "raspberry-pi-4",
                     disk,
                     descriptor ? *descriptor : base.Signed,
                     medium,
                     bytes(kConfig),
                     preload,
                     app,
                     plan);
  });
}

DirectDescriptor directDescriptor(const Descriptor& image, const std::string& firmware = "") {
  const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
  return {1, l.Format, image, firmware.empty() ? l.BootFirmware : firmware, std::string(64, 'd')};
}

std::string direct(const Base& base, const std::string& out, std::int64_t disk = 12 * kGiB,
                   const std::string& firmware = "") {
  DirectPlan plan;
  return PrepareDirect(Context::Background(),
                       base.Path,
                       out,
                       disk,
                       directDescriptor(base.Signed, firmware),
                       bytes(kConfig),
                       plan);
}

// The refusals that come after Prepare, checked by the builders' own steps after it on what
// Prepare makes of the base of shape: a copy of one image prepared per layout, shared by every
// test process of the build, with the variant's bytes written over it. Nothing after Prepare
// reads the base's digest, so the layout's standard base signs its variants too.
std::string afterPrepare(const BaseShape& standard, const BaseShape& shape, const std::string& out,
                         const Descriptor& descriptor, const internal::RuntimeLayout& layout) {
  internal::WriteVariant(internal::PreparedBase(standard, bytes(kConfig)), shape, out);
  return internal::finishRuntimeImage(Context::Background(), out, descriptor, layout);
}

std::string sdAfterPrepare(const BaseShape& shape, const std::string& out,
                           const Descriptor* descriptor = nullptr, const std::string& preload = "",
                           std::int64_t app = 0) {
  const Descriptor& d =
      descriptor ? *descriptor : internal::CachedBase(internal::SDBaseShape()).Signed;
  SDPlan plan;
  const internal::RuntimeLayout layout = internal::SDLayout(12 * kGiB, preload, d, app, plan);
  return afterPrepare(internal::SDBaseShape(), shape, out, d, layout);
}

std::string piAfterPrepare(const BaseShape& shape, const std::string& out,
                           const std::string& preload = "", std::int64_t app = 0) {
  const BaseShape standard = internal::PiBaseShape("raspberry-pi-4", "sd");
  const Descriptor& d = internal::CachedBase(standard).Signed;
  PiPlan plan;
  return keepsPlan(plan, 12 * kGiB, app, [&] {
    const internal::RuntimeLayout layout =
        internal::PiLayout("raspberry-pi-4", 12 * kGiB, d, "sd", preload, app, plan);
    return afterPrepare(standard, shape, out, d, layout);
  });
}

std::string directAfterPrepare(const BaseShape& shape, const std::string& out,
                               std::optional<Descriptor> image = std::nullopt) {
  const DirectDescriptor d =
      directDescriptor(image ? *image : internal::CachedBase(internal::DirectBaseShape()).Signed);
  DirectPlan plan;
  const internal::RuntimeLayout layout = internal::DirectLayout(12 * kGiB, d, plan);
  return afterPrepare(internal::DirectBaseShape(), shape, out, d.Image, layout);
}

std::string shortFile(const testing::TempDir& dir, std::size_t n) {
  const std::string path = dir.File("bundle.bin");
  std::ofstream(path, std::ios::binary) << std::string(n, 'p');
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RuntimeRefusal,
    ::testing::Values(
        Refusal{"SDPlanCardTooSmall",
                [](auto&, auto& out) {
                  return sd(internal::CachedBase(internal::SDBaseShape()), out, 12 * kGiB - 512);
                },
                "invalid standalone SD write plan"},
        Refusal{"SDDescriptorOfPi",
                [](auto&, auto& out) {
                  const Descriptor pi4 =
                      internal::CachedBase(internal::PiBaseShape("raspberry-pi-4", "sd")).Signed;
                  return sd(internal::CachedBase(internal::SDBaseShape()), out, 12 * kGiB, &pi4);
                },
                "signed image is not a standalone M5 SD runtime"},
        Refusal{"SDBaseLayout",
                [](auto&, auto& out) {
                  return sdAfterPrepare(configOnlyTables(internal::SDBaseShape()), out);
                },
                "signed standalone SD base layout differs"},
        Refusal{"SDOtherFactory",
                [](auto&, auto& out) {
                  const Descriptor d = withFactory(
                      internal::CachedBase(internal::SDBaseShape()).Signed, kOtherFactory);
                  return sdAfterPrepare(internal::SDBaseShape(), out, &d);
                },
                "standalone SD factory identity differs"},
        Refusal{"SDCorruptEnvelope",
                [](auto&, auto& out) {
                  return sdAfterPrepare(corruptEnvelope(internal::SDBaseShape()), out);
                },
                "standalone SD factory envelope is corrupt"},
        Refusal{"SDPreloadOneByteShort",
                [](auto& dir, auto& out) {
                  return sdAfterPrepare(
                      internal::SDBaseShape(), out, nullptr, shortFile(dir, 4095), 4096);
                },
                "standalone SD application source differs"},
        Refusal{"PiPlanNoSuchProfile",
                [](auto&, auto& out) {
                  const Base& b =
                      internal::CachedBase(internal::PiBaseShape("raspberry-pi-4", "sd"));
                  return pi(b, out, 12 * kGiB, nullptr, "", 0, "emmc");
                },
                "signed Pi provisioning layout differs from board/media"},
        Refusal{"PiPlanDiskTooLarge",
                [](auto&, auto& out) {
                  return pi(internal::CachedBase(internal::PiBaseShape("raspberry-pi-4", "sd")),
                            out,
                            256 * kGiB + 512);
                },
                "invalid Pi runtime write plan"},
        Refusal{"PiBaseLayout",
                [](auto&, auto& out) {
                  return piAfterPrepare(
                      configOnlyTables(internal::PiBaseShape("raspberry-pi-4", "sd")), out);
                },
                "signed Pi runtime base layout differs"},
        Refusal{"PiEnvelopeOfSD",
                [](auto&, auto& out) {
                  return piAfterPrepare(
                      otherMagic(internal::PiBaseShape("raspberry-pi-4", "sd"), kSDMetadataMagic),
                      out);
                },
                "Pi runtime factory identity differs"},
        Refusal{"PiCorruptEnvelope",
                [](auto&, auto& out) {
                  return piAfterPrepare(
                      corruptEnvelope(internal::PiBaseShape("raspberry-pi-4", "sd")), out);
                },
                "Pi runtime factory envelope is corrupt"},
        Refusal{"PiPreloadIsAFolder",
                [](auto& dir, auto& out) {
                  return piAfterPrepare(internal::PiBaseShape("raspberry-pi-4", "sd"),
                                        out,
                                        dir.Path().string(),
                                        4096);
                },
                "Pi runtime application source differs"},
        Refusal{"DirectPlanOneSectorShort",
                [](auto&, auto& out) {
                  return direct(
                      internal::CachedBase(internal::DirectBaseShape()), out, 11 * kGiB - 512);
                },
                "direct NVMe requires an exact 512-sector target of 11 GiB\u201316 TiB"},
        Refusal{"DirectDescriptorFirmware",
                [](auto&, auto& out) {
                  return direct(internal::CachedBase(internal::DirectBaseShape()),
                                out,
                                12 * kGiB,
                                "nanopi-m5-sd-uboot-v1");
                },
                "unsupported signed direct-NVMe template or boot firmware"},
        Refusal{"DirectBaseLayout",
                [](auto&, auto& out) {
                  return directAfterPrepare(configOnlyTables(internal::DirectBaseShape()), out);
                },
                "signed runtime template does not have the direct A/B/data layout"},
        Refusal{"DirectOtherFactory",
                [](auto&, auto& out) {
                  const Base& b = internal::CachedBase(internal::DirectBaseShape());
                  return directAfterPrepare(
                      internal::DirectBaseShape(), out, withFactory(b.Signed, kOtherFactory));
                },
                "direct template factory identity differs"},
        Refusal{"DirectNoEnvelope",
                [](auto&, auto& out) {
                  return directAfterPrepare(noEnvelope(internal::DirectBaseShape()), out);
                },
                "direct factory metadata is absent"}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.Name; });

}  // namespace
}  // namespace molv::provisionmedia
