/*
 * Builds the standalone SD runtime: SDLayout validates the signed descriptor, fills and validates
 * an SDPlan, and packs into a RuntimeLayout the base's tables, the factory-envelope check, the
 * preload source, the target disk's tables and a plan check. PrepareSD hands that layout to
 * buildRuntimeImage. SDGPT derives both table sets from the SD contract, and CheckSDPlan re-reads
 * a finished artifact against the plan's exact disk.
 */
#include "provisionmedia/sd.h"

#include "contracts/sd_runtime.h"
#include "core/error.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/internal/factory_metadata.h"
#include "provisionmedia/internal/runtime_image.h"

namespace molv::provisionmedia {
using internal::kMaxCardBytes;
using internal::kMinCardBytes;
using internal::validPreload;

void SDPlan::Validate() const {
  const std::int64_t base = contracts::SDRuntime().ImageBytes();
  // Rules: schema 1, the SD format, a disk of whole sectors within the card bounds, a valid
  // preload, an image of exactly the base plus preload, and a disk at least that large.
  if (SchemaVersion != 1 || Format != kSDPlanFormat || DiskBytes < kMinCardBytes ||
      DiskBytes > kMaxCardBytes || DiskBytes % 512 != 0 || !validPreload(ApplicationBytes) ||
      ImageBytes != base + ApplicationBytes || DiskBytes < ImageBytes) {
    throw Error("invalid standalone SD write plan");
  }
}

std::vector<WriteRange> SDPlan::Ranges() const {
  // Ranges refuses an invalid plan rather than computing from it.
  Validate();
  return internal::cardRanges(contracts::SDRuntime().ImageBytes(), DiskBytes, ApplicationBytes);
}

void ValidateSDDescriptor(const Descriptor& descriptor) {
  descriptor.Validate();
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  if (descriptor.ImageBytes != l.ImageBytes() || descriptor.OffsetBytes != l.ConfigOffsetBytes ||
      descriptor.PartitionUUID != l.ConfigUUID) {
    throw Error("signed image is not a standalone M5 SD runtime");
  }
}

GPTAreas SDGPT(std::int64_t diskBytes, std::int64_t applicationBytes) {
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  if (!validPreload(applicationBytes) || diskBytes < l.ImageBytes() + applicationBytes ||
      diskBytes > kMaxCardBytes || diskBytes % 512 != 0) {
    throw Error("invalid standalone SD GPT size");
  }
  const auto u = [](std::int64_t n) { return static_cast<std::uint64_t>(n); };
  // The preload, when present, ends just before the disk's backup area and the data partition
  // grows to meet it; with no preload, data runs up to the backup area. Example: disk D, preload
  // 4096, backup area K: preload at D-4096-K, and data ends there.
  const std::int64_t preloadAt = diskBytes - applicationBytes - kBackupAreaBytes;
  GPTLayout table;
  table.DiskUUID = l.DiskUUID;
  table.Partitions = {
      {"molvex-root-a", kLinuxDataType, l.RootUUIDs.at(0), u(l.RootOffsetBytes), u(l.RootBytes)},
      {"molvex-root-b",
       kLinuxDataType,
       l.RootUUIDs.at(1),
       u(l.RootOffsetBytes + l.RootBytes),
       u(l.RootBytes)},
      {"molvex-data",
       kLinuxDataType,
       l.DataUUID,
       u(l.DataOffsetBytes),
       u(preloadAt - l.DataOffsetBytes)},
      {"molvex-config", kBasicDataType, l.ConfigUUID, u(l.ConfigOffsetBytes), u(l.ConfigBytes)},
  };
  if (applicationBytes > 0) {
    table.Partitions.push_back(
        {"molvex-preload", kLinuxDataType, l.ApplicationUUID, u(preloadAt), u(applicationBytes)});
  }
  return BuildGPT(table, u(diskBytes));
}

void CheckSDPlan(ReaderAt& r, const SDPlan& plan) {
  plan.Validate();
  // Tables are sought at the artifact's ends (ImageBytes) but built for the full disk.
  if (!internal::holdsAreas(r, plan.ImageBytes, SDGPT(plan.DiskBytes, plan.ApplicationBytes))) {
    throw Error("standalone SD plan GPT differs from exact capacity");
  }
  internal::checkConfigVolume(r, contracts::SDRuntime().ConfigOffsetBytes);
}

namespace internal {

RuntimeLayout SDLayout(std::int64_t diskBytes, const std::string& preload,
                       const Descriptor& descriptor, std::int64_t applicationBytes, SDPlan& plan) {
  ValidateSDDescriptor(descriptor);
  // The plan is set before its own Validate, so a refusal still leaves it filled.
  plan = SDPlan{1,
                std::string(kSDPlanFormat),
                diskBytes,
                descriptor.ImageBytes + applicationBytes,
                applicationBytes};
  plan.Validate();
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  const auto metadataAt = static_cast<std::uint64_t>(l.MetadataOffsetBytes);
  // A view into descriptor, captured by CheckFactory, so descriptor must outlive the layout.
  const std::string_view factory = descriptor.FactoryReleaseId;
  RuntimeLayout layout;
  // Base tables are those of the signed image alone: a disk equal to the base size and no preload.
  layout.Base = SDGPT(l.ImageBytes(), 0);
  layout.BaseText = "signed standalone SD base layout differs";
  layout.CheckFactory = [metadataAt, factory](ReaderAt& r) {
    checkRuntimeEnvelope(
        r,
        metadataAt,
        kSDMetadataMagic,
        factory,
        {"standalone SD factory identity differs", "standalone SD factory envelope is corrupt"});
  };
  layout.PreloadPath = preload;
  layout.PreloadBytes = applicationBytes;
  layout.PreloadText = "standalone SD application source differs";
  layout.Target = SDGPT(diskBytes, applicationBytes);
  layout.ImageBytes = plan.ImageBytes;
  // Captures plan by reference, so the caller's plan must outlive the layout's use.
  layout.CheckPlan = [&plan](ReaderAt& r) { CheckSDPlan(r, plan); };
  return layout;
}

}  // namespace internal

std::string PrepareSD(const Context& ctx, const std::string& source, const std::string& output,
                      std::int64_t diskBytes, const std::string& preload,
                      const Descriptor& descriptor, std::span<const std::uint8_t> config,
                      std::int64_t applicationBytes, SDPlan& plan) {
  SDPlan target;
  const internal::RuntimeLayout layout =
      internal::SDLayout(diskBytes, preload, descriptor, applicationBytes, target);
  std::string digest = internal::buildRuntimeImage(ctx, source, output, config, descriptor, layout);
  // The caller's plan changes only after a successful build.
  plan = target;
  return digest;
}

}  // namespace molv::provisionmedia
