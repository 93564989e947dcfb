// The direct NVMe write plan of a NanoPi M5: the signed runtime base made into the exact-capacity
// artifact for one drive, which carries that drive's own partition tables.
#include "contracts/pi_runtime.h"
#include "core/error.h"
#include "platform/file.h"
#include "provision/cache.h"
#include "provision/export.h"
#include "provision/internal/preparation.h"
#include "provision/prepare.h"
#include "provisionmedia/direct.h"

namespace molv::provision {

// The output name is checked first, and the profile read next. A Pi board and medium goes to
// preparePiProvisioning with the profile already read attached. Otherwise only schema 3 or 4 with
// the nvme-direct topology is accepted, without preload. Expiry, cache folder and destination are
// all checked before any network step. The release is verified, and its direct descriptor is
// decoded and validated. The runtime base is cached, then PrepareDirect turns it into the sized
// artifact. The receipt goes beside the artifact, and checkAndExport places both at output.
void prepareDirectProvisioning(const Context& ctx, const PrepareRequest& request,
                               const op::Client& client, std::ostream& progress) {
  if (!internal::hasExtension(request.Output, internal::kPlanExtension)) {
    throw Error("direct NVMe output must be a .molv write plan");
  }
  const ProvisioningProfile profile = internal::readProfile(request, client);
  if (contracts::PiTarget(profile.Board, profile.Medium)) {
    PrepareRequest pi = request;
    pi.Profile = &profile;
    preparePiProvisioning(ctx, pi, client, progress);
    return;
  }
  if ((profile.SchemaVersion != 3 && profile.SchemaVersion != 4) ||
      profile.Topology != "nvme-direct") {
    throw Error("direct NVMe requires an explicit direct-topology setup");
  }
  if (profile.effectiveApplication().Mode == "preload") {
    throw Error("application preloading is not yet admitted by the direct NVMe adapter");
  }
  internal::checkExpiry(profile);
  const std::string cache = internal::cacheFolder(request.CacheDir, {"molvex", "provisioning"});
  const std::string output = internal::placeOutput(request.Output);
  // Refuses an output or output.json that already exists, and a parent that is not a directory,
  // before the download starts.
  checkExportDestination(output);

  progress << "Verifying the signed direct runtime and boot-firmware prerequisite…\n";
  const checkedRelease checked = checkedProvisionRelease(ctx, client, profile);
  const provisionRelease& release = checked.Release;
  const auto& caps = release.Provisioning;
  if (!caps || caps->DirectNVMe.Empty()) {
    throw Error("selected signed OS lacks direct NVMe first-boot support");
  }
  provisionmedia::DirectDescriptor descriptor;
  json::Decode(caps->DirectNVMe.Text(), descriptor);
  descriptor.Validate();
  // An unlimited device allowance needs a release that declares unlimited support.
  if (profile.DeviceAllowance.Unlimited() && !caps->UnlimitedDevices) {
    throw Error("selected OS lacks unlimited setup support");
  }
  const provisionFile* base = internal::lastFile(release, "runtime-nvme.img.xz");
  if (!base) throw Error("signed direct runtime image is absent");
  // The cached entry's path is the template that PrepareDirect reads.
  const std::string cached = cacheProvisionFileProgress(ctx, cache, progress, checked.Grant, *base);

  // The temporary folder is placed beside the output, so the finished artifact is built in the
  // output's own folder.
  const internal::TempFolder temp(platform::Dir(output), ".direct-nvme-");
  internal::Members document;
  document.Add("schemaVersion", 1)
      .Add("topology", "nvme-direct")
      .Add("factoryReleaseId", descriptor.Image.FactoryReleaseId)
      .AddJSON("seed", internal::seedRecord(profile))
      .Add("artifacts", profile.Artifacts);
  // Sorted gives the fixed text whose bytes go into the artifact as its configuration.
  const std::string config = document.Sorted();

  progress << "Verifying the complete runtime template, then preparing the exact NVMe capacity…\n";
  const std::string artifact = temp.File("runtime.molv");
  provisionmedia::DirectPlan plan;
  // The returned digest is the prepared artifact's, recorded in the receipt next to the base
  // SHA-256 and the plan's ImageBytes.
  const std::string digest = provisionmedia::PrepareDirect(
      ctx, cached, artifact, request.DiskBytes, descriptor, internal::bytesOf(config), plan);

  internal::Members receipt;
  receipt.Add("schemaVersion", 1)
      .Add("prepared", true)
      .Add("topology", "nvme-direct")
      .Add("direct", plan);
  internal::addHead(receipt,
                    {profile.Board,
                     profile.Medium,
                     release.Version,
                     checked.Record.ID,
                     base->Sha256,
                     digest,
                     plan.ImageBytes});
  receipt.Add("deviceAllowance", profile.DeviceAllowance)
      .Add("bootFirmware", descriptor.BootFirmware)
      .Add("spiStaticSHA256", descriptor.SpiStaticSHA256);
  internal::addFixedFlags(receipt);
  // The receipt is written beside the artifact before export, and checkAndExport checks and places
  // both.
  internal::writeReceipt(artifact, receipt);
  internal::checkAndExport(ctx, artifact, output);
}

}  // namespace molv::provision
