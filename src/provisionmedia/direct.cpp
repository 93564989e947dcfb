/*
 * Validates the direct NVMe descriptor and its exact-capacity write plan against the fixed layout
 * that contracts::DirectNVMe returns, and builds that layout's GPT for a given disk size.
 * DirectLayout validates the descriptor, then fills and validates a plan. It packs the base and
 * target tables, a factory check and a plan check into a RuntimeLayout, which buildRuntimeImage
 * consumes. PrepareDirect copies the plan out only after the build returns, so the caller's plan
 * stays unchanged when anything throws.
 */
#include "provisionmedia/direct.h"

#include "contracts/direct_nvme.h"
#include "core/encoding.h"
#include "core/error.h"
#include "provisionmedia/internal/factory_metadata.h"
#include "provisionmedia/internal/runtime_image.h"

namespace molv::provisionmedia {
namespace {

// 11 GiB and 16 TiB, the bounds that kPlanText states.
constexpr std::int64_t kMinDiskBytes = std::int64_t{11} << 30;
constexpr std::int64_t kMaxDiskBytes = std::int64_t{16} << 40;

constexpr std::string_view kPlanText =
    "direct NVMe requires an exact 512-sector target of 11 GiB\u201316 TiB";

}  // namespace

// At namespace scope, so the header can declare it for other code.
bool validHash(std::string_view text) { return encoding::IsLowerHex(text, 64); }

void DirectDescriptor::Validate() const {
  // The embedded descriptor's own rules run first, so its error wins over the direct-specific
  // message.
  Image.Validate();
  const contracts::DirectNVMeLayout layout = contracts::DirectNVMe();
  // Every layout field must equal the contract's value exactly; any mismatch, or a SPI digest that
  // is not 64 lower-case hex digits, gives the one message.
  if (SchemaVersion != 1 || Format != layout.Format || BootFirmware != layout.BootFirmware ||
      Image.ImageBytes != layout.ImageBytes() || Image.OffsetBytes != layout.ConfigOffsetBytes ||
      Image.Bytes != layout.ConfigBytes || Image.PartitionUUID != layout.ConfigUUID ||
      !validHash(SpiStaticSHA256)) {
    throw Error("unsupported signed direct-NVMe template or boot firmware");
  }
}

void DirectPlan::Validate() const {
  // The disk must be a whole number of 512-byte sectors in [11 GiB, 16 TiB] and no smaller than
  // the image, and the image must be the contract's size.
  if (SchemaVersion != 1 || Format != kDirectPlanFormat ||
      ImageBytes != contracts::DirectNVMe().ImageBytes() || DiskBytes < kMinDiskBytes ||
      DiskBytes > kMaxDiskBytes || DiskBytes % 512 != 0 || DiskBytes < ImageBytes) {
    throw Error(std::string(kPlanText));
  }
}

GPTAreas DirectGPT(std::int64_t diskBytes) {
  const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
  // A disk exactly the image's size is allowed; that is how DirectLayout builds the template's own
  // tables.
  if (diskBytes < l.ImageBytes() || diskBytes > kMaxDiskBytes || diskBytes % 512 != 0) {
    throw Error("invalid direct GPT size");
  }
  const auto u = [](std::int64_t n) { return static_cast<std::uint64_t>(n); };
  // Root B starts right where root A ends, and data right after B: with root A at X of size R, B
  // lies at X+R and data at X+2R.
  const std::int64_t rootB = l.RootOffsetBytes + l.RootBytes;
  const std::int64_t data = rootB + l.RootBytes;
  GPTLayout table;
  table.DiskUUID = l.DiskUUID;
  // Only the data partition depends on diskBytes. It runs from the end of root B to
  // kBackupAreaBytes before the disk's end, so a larger disk only grows data.
  table.Partitions = {
      {"molvex-root-a", kLinuxDataType, l.RootUUIDs.at(0), u(l.RootOffsetBytes), u(l.RootBytes)},
      {"molvex-root-b", kLinuxDataType, l.RootUUIDs.at(1), u(rootB), u(l.RootBytes)},
      {"molvex-data", kLinuxDataType, l.DataUUID, u(data), u(diskBytes - data - kBackupAreaBytes)},
      {"molvex-config", kBasicDataType, l.ConfigUUID, u(l.ConfigOffsetBytes), u(l.ConfigBytes)},
  };
  return BuildGPT(table, u(diskBytes));
}

void CheckDirectPlan(ReaderAt& r, const DirectPlan& plan) {
  plan.Validate();
  // Compares the artifact's tables with tables rebuilt from the plan's disk size, so the artifact
  // fits that one capacity.
  if (!internal::holdsAreas(r, plan.ImageBytes, DirectGPT(plan.DiskBytes))) {
    throw Error("direct write artifact GPT differs from its exact capacity plan");
  }
  // The configuration volume sits at the contract's fixed offset, whatever the disk size.
  internal::checkConfigVolume(r, contracts::DirectNVMe().ConfigOffsetBytes);
}

namespace internal {

RuntimeLayout DirectLayout(std::int64_t diskBytes, const DirectDescriptor& descriptor,
                           DirectPlan& plan) {
  descriptor.Validate();
  // The plan is derived from the requested disk and the descriptor's image size; its Validate then
  // refuses a disk out of range.
  plan = DirectPlan{1, std::string(kDirectPlanFormat), diskBytes, descriptor.Image.ImageBytes};
  plan.Validate();
  // A view into descriptor, captured by CheckFactory below, so descriptor must outlive the
  // returned layout.
  const std::string_view factory = descriptor.Image.FactoryReleaseId;
  RuntimeLayout layout;
  layout.Base = DirectGPT(descriptor.Image.ImageBytes);
  layout.BaseText = "signed runtime template does not have the direct A/B/data layout";
  // Reads the direct metadata envelope (integrity proved first) and requires its id to equal the
  // signed release id.
  layout.CheckFactory = [factory](ReaderAt& r) {
    const auto id = factoryIdentity(ReadDirectMetadata(r));
    if (!id || *id != factory) throw Error("direct template factory identity differs");
  };
  layout.Target = DirectGPT(diskBytes);
  layout.ImageBytes = plan.ImageBytes;
  // Captures plan by reference, so plan must outlive the layout's use.
  layout.CheckPlan = [&plan](ReaderAt& r) { CheckDirectPlan(r, plan); };
  return layout;
}

}  // namespace internal

std::string PrepareDirect(const Context& ctx, const std::string& source, const std::string& output,
                          std::int64_t diskBytes, const DirectDescriptor& descriptor,
                          std::span<const std::uint8_t> config, DirectPlan& plan) {
  // A local plan, copied into the caller's plan only after the build succeeds.
  DirectPlan target;
  const internal::RuntimeLayout layout = internal::DirectLayout(diskBytes, descriptor, target);
  std::string digest =
      internal::buildRuntimeImage(ctx, source, output, config, descriptor.Image, layout);
  plan = target;
  return digest;
}

}  // namespace molv::provisionmedia
