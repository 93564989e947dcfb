// The runtime builders' refusals, each on its own input. What the builders make of a full-size
// base is checked on what the preparations make of it, one full-size build of each layout: the
// guided setups' and the preparation command's black-box tests check each artifact and the card
// or disk it is written to with sgdisk, sfdisk, fdisk, fsck.fat, mtools and provision-test-base's
// content check, and provision's preparation tests the standalone SD card with a preload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contracts/direct_nvme.h"
#include "core/context.h"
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
using testing::ErrorOf;

using molv::testing::kGiB;
// A 64-character factory id unlike the test bases', for the identity-differs refusals.
const std::string kOtherFactory(64, 'e');
// The configuration every builder in these tests is given.
const std::string kConfig = R"({"schemaVersion":1,"device":"runtime test"})";

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Variants of a base that Prepare accepts but a runtime builder must refuse.
BaseShape configOnlyTables(BaseShape shape) {
  // Rebuilds the tables with only the config partition at the base's own offset and size, so
  // Prepare's volume stays where it was but the tables no longer match the builder's base tables.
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
  // Offset of a byte inside the envelope's payload, three bytes before its end, so flipping one
  // bit corrupts the envelope without touching its magic.
  const std::size_t release =
      kMetadataHeaderBytes + internal::BasePayload(internal::kTestFactory).size() - 3;
  shape.Envelope[release] ^= 1;  // in "2026.12"
  return shape;
}
BaseShape otherMagic(BaseShape shape, std::string_view magic) {
  // Overwrites the envelope's leading bytes with another media's magic, leaving the payload as is.
  std::copy(magic.begin(), magic.end(), shape.Envelope.begin());
  return shape;
}
BaseShape noEnvelope(BaseShape shape) {
  // Zeroes the whole metadata area.
  shape.Envelope.assign(kMetadataBytes, 0);
  return shape;
}

// One refusal of a runtime builder: what it is given and the text it ends with. Every refusal
// leaves no output behind.
struct Refusal {
  std::string Name;
  // Run builds the artifact at out, using the TempDir for any extra input, and Want is the exact
  // error text.
  std::function<std::string(const testing::TempDir&, const std::string& out)> Run;
  std::string Want;
};

// Prints only the name, so parameter values in failure messages stay short.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.Name; }

class RuntimeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RuntimeRefusal, LeavesNoOutput) {
  testing::TempDir dir;
  const std::string out = dir.File("artifact.molv");
  EXPECT_EQ(ErrorOf([&] { GetParam().Run(dir, out); }), GetParam().Want);
  // Refusals raised before and after the output is written alike must leave nothing at out.
  EXPECT_FALSE(fs::exists(out));
}

// Copies the descriptor with only its factory id changed.
Descriptor withFactory(Descriptor d, const std::string& id) {
  d.FactoryReleaseId = id;
  return d;
}

// Full PrepareSD run on a cached base; defaults are a 12 GiB card, the base's own signed
// descriptor and no preload.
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
  // Checks only on failure: the plan's disk and preload sizes must already be set, then the error
  // is rethrown for ErrorOf.
  try {
    return step();
  } catch (const Error&) {
    EXPECT_EQ(plan.DiskBytes, disk);
    EXPECT_EQ(plan.ApplicationBytes, app);
    throw;
  }
}

// Full PreparePi run for raspberry-pi-4, defaulting to a 12 GiB SD card without preload.
std::string pi(const Base& base, const std::string& out, std::int64_t disk = 12 * kGiB,
               const Descriptor* descriptor = nullptr, const std::string& preload = "",
               std::int64_t app = 0, const std::string& medium = "sd") {
  PiPlan plan;
  // plan lives outside the lambda so keepsPlan can read what PreparePi wrote before refusing.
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

// Signed direct descriptor: schema 1, the contract's format, the base's image descriptor, the
// contract's boot firmware unless one is given, and a fixed 64-character value.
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
// Prepare makes of the base of shape, written as it is (Prepare changes only the volume, as the
// small prepare tests show): no full-size image is prepared or hashed for them. Nothing after
// Prepare reads the base's digest, so the layout's standard base signs its variants too.
std::string afterPrepare(const BaseShape& shape, const std::string& out,
                         const Descriptor& descriptor, const internal::RuntimeLayout& layout) {
  // Writes, sparsely at the base's full size, what Prepare would make of shape with kConfig, then
  // runs only the steps after Prepare.
  internal::WriteSparseImage(out,
                             static_cast<std::uint64_t>(shape.ImageBytes),
                             internal::PreparedRegions(shape, bytes(kConfig)));
  return internal::finishRuntimeImage(Context::Background(), out, descriptor, layout);
}

std::string sdAfterPrepare(const BaseShape& shape, const std::string& out,
                           const Descriptor* descriptor = nullptr, const std::string& preload = "",
                           std::int64_t app = 0) {
  // Defaults to the SD base's signed descriptor, which also signs the variant shapes.
  const Descriptor& d =
      descriptor ? *descriptor : internal::CachedBase(internal::SDBaseShape()).Signed;
  SDPlan plan;
  // The layout holds a reference to plan, which outlives afterPrepare here.
  const internal::RuntimeLayout layout = internal::SDLayout(12 * kGiB, preload, d, app, plan);
  return afterPrepare(shape, out, d, layout);
}

std::string piAfterPrepare(const BaseShape& shape, const std::string& out,
                           const std::string& preload = "", std::int64_t app = 0) {
  // The standard Pi SD base signs every Pi variant shape.
  const BaseShape standard = internal::PiBaseShape("raspberry-pi-4", "sd");
  const Descriptor& d = internal::CachedBase(standard).Signed;
  PiPlan plan;
  return keepsPlan(plan, 12 * kGiB, app, [&] {
    // Building the layout runs inside keepsPlan, so refusals raised while building it are checked
    // too.
    const internal::RuntimeLayout layout =
        internal::PiLayout("raspberry-pi-4", 12 * kGiB, d, "sd", preload, app, plan);
    return afterPrepare(shape, out, d, layout);
  });
}

std::string directAfterPrepare(const BaseShape& shape, const std::string& out,
                               std::optional<Descriptor> image = std::nullopt) {
  // Wraps the given or standard direct base descriptor in a direct descriptor with the contract's
  // firmware.
  const DirectDescriptor d =
      directDescriptor(image ? *image : internal::CachedBase(internal::DirectBaseShape()).Signed);
  DirectPlan plan;
  const internal::RuntimeLayout layout = internal::DirectLayout(12 * kGiB, d, plan);
  // Only the image part of the direct descriptor goes to finishRuntimeImage.
  return afterPrepare(shape, out, d.Image, layout);
}

std::string shortFile(const testing::TempDir& dir, std::size_t n) {
  // A file of n 'p' bytes, used as a preload that disagrees with the declared size.
  const std::string path = dir.File("bundle.bin");
  std::ofstream(path, std::ios::binary) << std::string(n, 'p');
  return path;
}

// Each value becomes one test named by its Name.
INSTANTIATE_TEST_SUITE_P(
    Texts, RuntimeRefusal,
    ::testing::Values(
        Refusal{"SDPlanCardTooSmall",
                [](auto&, auto& out) {
                  // One sector below the default 12 GiB card fails SDPlan::Validate before any
                  // output is made.
                  return sd(internal::CachedBase(internal::SDBaseShape()), out, 12 * kGiB - 512);
                },
                "invalid standalone SD write plan"},
        Refusal{"SDDescriptorOfPi",
                [](auto&, auto& out) {
                  // A Pi base's descriptor fails ValidateSDDescriptor's size, offset or UUID
                  // check.
                  const Descriptor pi4 =
                      internal::CachedBase(internal::PiBaseShape("raspberry-pi-4", "sd")).Signed;
                  return sd(internal::CachedBase(internal::SDBaseShape()), out, 12 * kGiB, &pi4);
                },
                "signed image is not a standalone M5 SD runtime"},
        Refusal{"SDBaseLayout",
                [](auto&, auto& out) {
                  // The tables lack the root and data partitions, so holdsAreas against the SD
                  // base tables fails.
                  return sdAfterPrepare(configOnlyTables(internal::SDBaseShape()), out);
                },
                "signed standalone SD base layout differs"},
        Refusal{"SDOtherFactory",
                [](auto&, auto& out) {
                  // The envelope still names the test factory, so the descriptor's other id is
                  // refused as an identity mismatch.
                  const Descriptor d = withFactory(
                      internal::CachedBase(internal::SDBaseShape()).Signed, kOtherFactory);
                  return sdAfterPrepare(internal::SDBaseShape(), out, &d);
                },
                "standalone SD factory identity differs"},
        Refusal{"SDCorruptEnvelope",
                [](auto&, auto& out) {
                  // A flipped payload bit is reported as corruption, not as another identity.
                  return sdAfterPrepare(corruptEnvelope(internal::SDBaseShape()), out);
                },
                "standalone SD factory envelope is corrupt"},
        Refusal{"SDPreloadOneByteShort",
                [](auto& dir, auto& out) {
                  // A 4095-byte bundle against 4096 declared fails copyPreload's size check; 4096
                  // is whole sectors, so the plan itself is valid.
                  return sdAfterPrepare(
                      internal::SDBaseShape(), out, nullptr, shortFile(dir, 4095), 4096);
                },
                "standalone SD application source differs"},
        Refusal{"PiPlanNoSuchProfile",
                [](auto&, auto& out) {
                  // Medium "emmc" with a base signed for "sd" is refused while planning.
                  const Base& b =
                      internal::CachedBase(internal::PiBaseShape("raspberry-pi-4", "sd"));
                  return pi(b, out, 12 * kGiB, nullptr, "", 0, "emmc");
                },
                "signed Pi provisioning layout differs from board/media"},
        Refusal{"PiPlanDiskTooLarge",
                [](auto&, auto& out) {
                  // One sector beyond 256 GiB fails the Pi plan's rules.
                  return pi(internal::CachedBase(internal::PiBaseShape("raspberry-pi-4", "sd")),
                            out,
                            256 * kGiB + 512);
                },
                "invalid Pi runtime write plan"},
        Refusal{"PiBaseLayout",
                [](auto&, auto& out) {
                  // The same config-only tables, refused against the Pi base tables.
                  return piAfterPrepare(
                      configOnlyTables(internal::PiBaseShape("raspberry-pi-4", "sd")), out);
                },
                "signed Pi runtime base layout differs"},
        Refusal{"PiEnvelopeOfSD",
                [](auto&, auto& out) {
                  // An envelope carrying the SD magic is read as another factory identity, not as
                  // corruption.
                  return piAfterPrepare(
                      otherMagic(internal::PiBaseShape("raspberry-pi-4", "sd"), kSDMetadataMagic),
                      out);
                },
                "Pi runtime factory identity differs"},
        Refusal{"PiCorruptEnvelope",
                [](auto&, auto& out) {
                  // The same bit flip as the SD case, with the Pi texts.
                  return piAfterPrepare(
                      corruptEnvelope(internal::PiBaseShape("raspberry-pi-4", "sd")), out);
                },
                "Pi runtime factory envelope is corrupt"},
        Refusal{"PiPreloadIsAFolder",
                [](auto& dir, auto& out) {
                  // The temp folder itself as preload path fails copyPreload, which reports the
                  // layout's preload text.
                  return piAfterPrepare(internal::PiBaseShape("raspberry-pi-4", "sd"),
                                        out,
                                        dir.Path().string(),
                                        4096);
                },
                "Pi runtime application source differs"},
        Refusal{"DirectPlanOneSectorShort",
                [](auto&, auto& out) {
                  // One sector below 11 GiB is outside the direct target range named in the text.
                  return direct(
                      internal::CachedBase(internal::DirectBaseShape()), out, 11 * kGiB - 512);
                },
                "direct NVMe requires an exact 512-sector target of 11 GiB\u201316 TiB"},
        Refusal{"DirectDescriptorFirmware",
                [](auto&, auto& out) {
                  // A boot firmware name other than the contract's is refused.
                  return direct(internal::CachedBase(internal::DirectBaseShape()),
                                out,
                                12 * kGiB,
                                "nanopi-m5-sd-uboot-v1");
                },
                "unsupported signed direct-NVMe template or boot firmware"},
        Refusal{"DirectBaseLayout",
                [](auto&, auto& out) {
                  // Config-only tables lack the direct A/B/data partitions.
                  return directAfterPrepare(configOnlyTables(internal::DirectBaseShape()), out);
                },
                "signed runtime template does not have the direct A/B/data layout"},
        Refusal{"DirectOtherFactory",
                [](auto&, auto& out) {
                  // The same factory-id swap as the SD case, through the direct descriptor's
                  // image.
                  const Base& b = internal::CachedBase(internal::DirectBaseShape());
                  return directAfterPrepare(
                      internal::DirectBaseShape(), out, withFactory(b.Signed, kOtherFactory));
                },
                "direct template factory identity differs"},
        Refusal{"DirectNoEnvelope",
                [](auto&, auto& out) {
                  // A zeroed metadata area is reported as absent metadata rather than corruption.
                  return directAfterPrepare(noEnvelope(internal::DirectBaseShape()), out);
                },
                "direct factory metadata is absent"}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.Name; });

}  // namespace
}  // namespace molv::provisionmedia
