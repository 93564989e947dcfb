/*
 * Describes and checks Pi runtime cards against the board/medium contract. PiGPT computes a card's
 * partition tables from the contract's fixed layout, a disk size and an optional preload; the plan
 * check, the descriptor check and CheckPiPlan all test against that contract. internal::PiLayout
 * fills in and validates the plan, then packs the base tables, the factory-envelope check, the
 * preload and the target tables into a RuntimeLayout. PreparePi hands that layout to
 * buildRuntimeImage, which does the file work.
 */
#include "provisionmedia/pi.h"

#include "contracts/pi_runtime.h"
#include "core/error.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/internal/factory_metadata.h"
#include "provisionmedia/internal/runtime_image.h"

namespace molv::provisionmedia {
using internal::kMaxCardBytes;
using internal::kMinCardBytes;
using internal::validPreload;

void PiPlan::Validate() const {
  const std::int64_t base = contracts::PiRuntime().ImageBytes();
  // Every field must match: for example, with a preload of A bytes the image must be exactly the
  // contract base plus A, and the card, a whole number of sectors between 12 and 256 GiB, must
  // hold it.
  if (!contracts::PiTarget(Board, Medium) || SchemaVersion != 1 || Format != kPiPlanFormat ||
      DiskBytes < kMinCardBytes || DiskBytes > kMaxCardBytes || DiskBytes % 512 != 0 ||
      !validPreload(ApplicationBytes) || ImageBytes != base + ApplicationBytes ||
      DiskBytes < ImageBytes) {
    throw Error("invalid Pi runtime write plan");
  }
}

std::vector<WriteRange> PiPlan::Ranges() const {
  Validate();
  // Validates first, so an invalid plan never yields ranges.
  return internal::cardRanges(contracts::PiRuntime().ImageBytes(), DiskBytes, ApplicationBytes);
}

void ValidatePiDescriptor(std::string_view board, std::string_view medium,
                          const Descriptor& descriptor) {
  descriptor.Validate();
  const contracts::PiLayout l = contracts::PiRuntime();
  const auto profile = contracts::PiTarget(board, medium);
  // The descriptor must sign exactly the contract's base length and configuration offset, and name
  // the configuration partition UUID of this board/medium.
  if (!profile || descriptor.ImageBytes != l.ImageBytes() ||
      descriptor.OffsetBytes != l.ConfigOffsetBytes ||
      descriptor.PartitionUUID != profile->UUIDs.at("config")) {
    throw Error("signed Pi provisioning layout differs from board/media");
  }
}

GPTAreas PiGPT(std::string_view board, std::string_view medium, std::int64_t diskBytes,
               std::int64_t applicationBytes) {
  const auto profile = contracts::PiTarget(board, medium);
  if (!profile) throw Error("unsupported Pi board/media");
  const contracts::PiLayout l = contracts::PiRuntime();
  if (!validPreload(applicationBytes) || diskBytes < l.ImageBytes() + applicationBytes ||
      diskBytes > kMaxCardBytes || diskBytes % 512 != 0) {
    throw Error("invalid Pi GPT size");
  }
  const auto u = [](std::int64_t n) { return static_cast<std::uint64_t>(n); };
  const auto& id = profile->UUIDs;
  // Slot B of boot and root sits right after slot A; data starts after root-b, at RootOffsetBytes
  // + 2 × RootBytes.
  const std::int64_t bootB = l.BootOffsetBytes + l.BootBytes;
  const std::int64_t rootB = l.RootOffsetBytes + l.RootBytes;
  const std::int64_t data = rootB + l.RootBytes;
  // The preload ends where the backup area begins; with no preload, preloadAt is the backup area's
  // start, so data runs up to it.
  const std::int64_t preloadAt = diskBytes - applicationBytes - kBackupAreaBytes;
  GPTLayout table;
  table.DiskUUID = id.at("disk");
  table.Partitions = {
      {"molvex-selector",
       kBasicDataType,
       id.at("selector"),
       u(l.SelectorOffsetBytes),
       u(l.SelectorBytes)},
      {"molvex-boot-a", kBasicDataType, id.at("boot-a"), u(l.BootOffsetBytes), u(l.BootBytes)},
      {"molvex-boot-b", kBasicDataType, id.at("boot-b"), u(bootB), u(l.BootBytes)},
      {"molvex-root-a", kLinuxDataType, id.at("root-a"), u(l.RootOffsetBytes), u(l.RootBytes)},
      {"molvex-root-b", kLinuxDataType, id.at("root-b"), u(rootB), u(l.RootBytes)},
      {"molvex-config", kBasicDataType, id.at("config"), u(l.ConfigOffsetBytes), u(l.ConfigBytes)},
      {"molvex-data", kLinuxDataType, id.at("data"), u(data), u(preloadAt - data)},
  };
  // The selector and both boot partitions are also listed in Hybrid.
  table.Hybrid = {
      {u(l.SelectorOffsetBytes), u(l.SelectorBytes)},
      {u(l.BootOffsetBytes), u(l.BootBytes)},
      {u(bootB), u(l.BootBytes)},
  };
  // The preload partition exists only when there is a preload, so a zero-byte preload adds no
  // entry.
  if (applicationBytes > 0) {
    table.Partitions.push_back({"molvex-preload",
                                kLinuxDataType,
                                id.at("application"),
                                u(preloadAt),
                                u(applicationBytes)});
  }
  return BuildGPT(table, u(diskBytes));
}

void CheckPiPlan(ReaderAt& r, const PiPlan& plan) {
  plan.Validate();
  // The artifact holds the tables of the full card: primary at 0, backup in the artifact's last
  // kBackupAreaBytes before plan.ImageBytes.
  if (!internal::holdsAreas(
          r,
          plan.ImageBytes,
          PiGPT(plan.Board, plan.Medium, plan.DiskBytes, plan.ApplicationBytes))) {
    throw Error("Pi plan GPT differs from exact capacity");
  }
}

namespace internal {

RuntimeLayout PiLayout(std::string_view board, std::int64_t diskBytes, const Descriptor& descriptor,
                       std::string_view medium, const std::string& preload,
                       std::int64_t applicationBytes, PiPlan& plan) {
  // ImageBytes is the signed base length plus the preload.
  plan = PiPlan{1,
                std::string(kPiPlanFormat),
                std::string(board),
                std::string(medium),
                diskBytes,
                descriptor.ImageBytes + applicationBytes,
                applicationBytes};
  ValidatePiDescriptor(board, medium, descriptor);
  plan.Validate();
  const contracts::PiLayout l = contracts::PiRuntime();
  const auto metadataAt = static_cast<std::uint64_t>(l.MetadataOffsetBytes);
  const std::string_view factory = descriptor.FactoryReleaseId;
  RuntimeLayout layout;
  layout.Base = PiGPT(board, medium, l.ImageBytes(), 0);
  layout.BaseText = "signed Pi runtime base layout differs";
  // factory views the descriptor's string, so the descriptor must outlive the returned layout.
  layout.CheckFactory = [metadataAt, factory](ReaderAt& r) {
    checkRuntimeEnvelope(
        r,
        metadataAt,
        kPiMetadataMagic,
        factory,
        {"Pi runtime factory identity differs", "Pi runtime factory envelope is corrupt"});
  };
  layout.PreloadPath = preload;
  layout.PreloadBytes = applicationBytes;
  layout.PreloadText = "Pi runtime application source differs";
  layout.Target = PiGPT(board, medium, diskBytes, applicationBytes);
  layout.ImageBytes = plan.ImageBytes;
  layout.CheckPlan = [&plan](ReaderAt& r) { CheckPiPlan(r, plan); };
  return layout;
}

}  // namespace internal

std::string PreparePi(const Context& ctx, const std::string& source, const std::string& output,
                      std::string_view board, std::int64_t diskBytes, const Descriptor& descriptor,
                      std::string_view medium, std::span<const std::uint8_t> config,
                      const std::string& preload, std::int64_t applicationBytes, PiPlan& plan) {
  // PiLayout throws on a bad descriptor or plan before buildRuntimeImage touches any file.
  const internal::RuntimeLayout layout =
      internal::PiLayout(board, diskBytes, descriptor, medium, preload, applicationBytes, plan);
  return internal::buildRuntimeImage(ctx, source, output, config, descriptor, layout);
}

}  // namespace molv::provisionmedia
