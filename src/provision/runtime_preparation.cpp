// The exact-capacity runtime write plans: the NanoPi M5 standalone SD card and every Raspberry Pi
// board on SD or NVMe. Both run one sequence; they differ in their texts, their base file, their
// layout and their builder.
#include <functional>

#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/error.h"
#include "platform/file.h"
#include "provision/application.h"
#include "provision/cache.h"
#include "provision/export.h"
#include "provision/internal/preparation.h"
#include "provision/prepare.h"
#include "provision/receipt.h"
#include "provisionapp/bundle.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/sd.h"

namespace molv::provision {
namespace {

// What the builder made: the artifact's digest and its plan under the receipt member that names
// it.
struct builtPlan {
  // The digest the builder returned for the finished artifact; it goes into the receipt head.
  std::string Digest;
  std::string Member;  // "sd" or "pi"
  // The builder's plan encoded as JSON, inserted into the receipt under Member.
  std::string PlanJSON;
  // The plan's image size, recorded in the receipt head.
  std::int64_t ImageBytes = 0;
};

using planBuilder = std::function<builtPlan(
    const std::string& base, const std::string& artifact, const provisionmedia::Descriptor& signed_,
    std::span<const std::uint8_t> config, const std::string& bundle, std::int64_t bundleBytes)>;

// Holds everything the SD and Pi paths do differently. That covers the error and progress texts,
// the temp prefix, the base file name, the topology, whether a hardware selection is checked, the
// layout image size and the builder; prepareRuntime runs the shared rest.
struct runtimeForm {
  // Thrown when the release cannot guide this topology or cannot honour an unlimited device
  // allowance.
  std::string_view CapabilityError;
  std::string_view AbsentError;
  std::string_view ProgressLine;
  std::string_view TempPrefix;
  std::string BaseFile;
  std::string Topology;
  bool PiHardware = false;  // whether a hardware selection needs the release's Pi hardware support
  // Size of the layout's image; it fixes where the bundle sits inside the artifact.
  std::int64_t LayoutImageBytes = 0;
  planBuilder Build;
};

// From the expiry check on, with the profile already read, checked and admitted to the form.
void prepareRuntime(const Context& ctx, const PrepareRequest& request, const op::Client& client,
                    std::ostream& progress, const ProvisioningProfile& profile,
                    const runtimeForm& form) {
  // Expiry, the cache folder and the output destination are settled before the release is fetched
  // or any file is cached.
  internal::checkExpiry(profile);
  const std::string cache =
      internal::cacheFolder(request.CacheDir, {"molvex", "provisioning", "bases"});
  const std::string output = internal::placeOutput(request.Output);
  checkExportDestination(output);

  const checkedRelease checked = checkedProvisionRelease(ctx, client, profile);
  const provisionRelease& release = checked.Release;
  // An unlimited device allowance needs a release that offers unlimited devices; a limited
  // allowance adds no requirement.
  if (!guidedTopology(form.Topology, release) ||
      (profile.DeviceAllowance.Unlimited() && !release.Provisioning->UnlimitedDevices)) {
    throw Error(std::string(form.CapabilityError));
  }
  // Only forms with PiHardware and a profile with a hardware selection require PiHardwareVersion
  // 1; with those, any other version is refused.
  if (form.PiHardware && profile.Hardware && release.Provisioning->PiHardwareVersion != 1) {
    throw Error(
        "selected signed OS image cannot provision Pi hardware; select a newer compatible image");
  }
  const provisionFile* base = internal::lastFile(release, form.BaseFile);
  // A release without the form's base file is refused with the form's own text.
  if (!base) throw Error(std::string(form.AbsentError));
  // guidedTopology has proved that the descriptor decodes and passes its layout's check.
  provisionmedia::Descriptor signed_;
  json::Decode(release.Provisioning->Configuration.Text(), signed_);

  progress << form.ProgressLine << "\n";
  // The base is cached with the capability grant from the release check, and the temp folder is
  // made in the output's directory.
  const std::string cached = cacheProvisionFileProgress(ctx, cache, progress, checked.Grant, *base);
  const internal::TempFolder temp(platform::Dir(output), form.TempPrefix);
  const preparedApplication preload =
      prepareApplication(ctx, temp.Path(), cache, progress, client, profile, release);

  // The bundle lies in front of the backup GPT: in the artifact behind the layout's image, on the
  // card in front of the card's own backup GPT.
  std::optional<provisionapp::Descriptor> inArtifact;
  std::optional<provisionapp::Descriptor> onCard;
  std::int64_t bundleBytes = 0;
  // Without a preload, both descriptors stay empty and bundleBytes stays 0, so the builder gets no
  // bundle and the document records null application members.
  if (preload.Descriptor) {
    bundleBytes = preload.Descriptor->Bytes;
    inArtifact = onCard = *preload.Descriptor;
    // In the artifact, the offset is fixed by the layout: LayoutImageBytes minus kBackupGPTBytes.
    // On the card it is counted back from the end. For DiskBytes 64,000,000,000 and a
    // 100,000,000-byte bundle, that is 63,900,000,000 minus kBackupGPTBytes. Only the card
    // descriptor is validated.
    inArtifact->OffsetBytes = form.LayoutImageBytes - kBackupGPTBytes;
    onCard->OffsetBytes = request.DiskBytes - bundleBytes - kBackupGPTBytes;
    onCard->Validate();
  }

  // The device configuration document that the builder writes into the image. It carries the
  // on-card descriptor, while the receipt below carries the in-artifact one.
  internal::Members document;
  document.Add("schemaVersion", 1)
      .Add("topology", form.Topology)
      .Add("factoryReleaseId", signed_.FactoryReleaseId)
      .AddJSON("seed", internal::seedRecord(profile))
      .Add("artifacts", profile.Artifacts);
  if (onCard) {
    document.Add("application", *onCard).Add("applicationRelease", *profile.Application->Release);
  } else {
    document.AddNull("application").AddNull("applicationRelease");
  }
  // Sorted() gives the final text, whose bytes are handed to the builder.
  const std::string config = document.Sorted();

  const std::string artifact = temp.File("runtime.molv");
  // The builder writes the artifact from the cached base and returns its digest, plan and image
  // size. checkPreloadExtent then checks the bundle's place in the finished artifact.
  const builtPlan built = form.Build(
      cached, artifact, signed_, internal::bytesOf(config), preload.BundlePath, bundleBytes);
  if (inArtifact) internal::checkPreloadExtent(ctx, artifact, *inArtifact);

  // The receipt records the plan under the builder's member name and the head: board, medium,
  // version, record ID, base and artifact digests, and image size. It also holds the allowance,
  // the fixed flags and, with a preload, the in-artifact bundle descriptor.
  internal::Members receipt;
  receipt.Add("schemaVersion", 1)
      .Add("prepared", true)
      .Add("topology", form.Topology)
      .AddJSON(built.Member, built.PlanJSON);
  internal::addHead(receipt,
                    {profile.Board,
                     profile.Medium,
                     release.Version,
                     checked.Record.ID,
                     base->Sha256,
                     built.Digest,
                     built.ImageBytes});
  receipt.Add("deviceAllowance", profile.DeviceAllowance);
  internal::addFixedFlags(receipt);
  if (inArtifact) {
    receipt.Add("application", *inArtifact).Add("applicationVersion", profile.Application->Version);
  }
  // The receipt is written before checkAndExport, which is the last step toward the output.
  internal::writeReceipt(artifact, receipt);
  internal::checkAndExport(ctx, artifact, output);
}

}  // namespace

// Entry point for .molv plans. Pi boards on any medium are passed to preparePiProvisioning with
// the profile already read; any other board needs a current standalone SD profile.
void prepareSDProvisioning(const Context& ctx, const PrepareRequest& request,
                           const op::Client& client, std::ostream& progress) {
  if (!internal::hasExtension(request.Output, internal::kPlanExtension)) {
    throw Error("standalone SD requires an exact-capacity .molv write plan");
  }
  const ProvisioningProfile profile = internal::readProfile(request, client);
  if (contracts::PiTarget(profile.Board, profile.Medium)) {
    // pi.Profile points at this local profile, which outlives the call.
    PrepareRequest pi = request;
    pi.Profile = &profile;
    preparePiProvisioning(ctx, pi, client, progress);
    return;
  }
  // Only schemas 3 and 4 carry a topology, and other schemas count as sd-runtime. A schema-2 SD
  // profile therefore passes, while schema 1 or a schema-3 profile with another topology is
  // refused.
  const bool topologyMember = profile.SchemaVersion == 3 || profile.SchemaVersion == 4;
  const std::string topology = topologyMember ? profile.Topology : "sd-runtime";
  if (profile.Medium != "sd" || topology != "sd-runtime" || profile.SchemaVersion <= 1) {
    throw Error("standalone SD requires its own current provisioning profile");
  }
  // The builder captures ctx and request by reference; the form exists only for the prepareRuntime
  // call below.
  runtimeForm form{
      "select a signed standalone SD runtime image with matching provisioning capability",
      "signed standalone SD runtime artifact is absent",
      "Verifying standalone SD firmware, both roots and initialization data…",
      ".standalone-sd-",
      "runtime-sd.img.xz",
      "sd-runtime",
      false,
      contracts::SDRuntime().ImageBytes(),
      [&](const std::string& base,
          const std::string& artifact,
          const provisionmedia::Descriptor& signed_,
          std::span<const std::uint8_t>
              config,
          const std::string& bundle,
          std::int64_t bundleBytes) {
        // PrepareSD fills the plan and returns the artifact digest; the plan is JSON-encoded under
        // the "sd" receipt member.
        provisionmedia::SDPlan plan;
        std::string digest = provisionmedia::PrepareSD(
            ctx, base, artifact, request.DiskBytes, bundle, signed_, config, bundleBytes, plan);
        return builtPlan{std::move(digest), "sd", json::Encode(plan), plan.ImageBytes};
      }};
  prepareRuntime(ctx, request, client, progress, profile, form);
}

void preparePiProvisioning(const Context& ctx, const PrepareRequest& request,
                           const op::Client& client, std::ostream& progress) {
  const ProvisioningProfile profile = internal::readProfile(request, client);
  // A Pi plan needs schema 4, a Pi plan topology for the board and a .molv output; any failure
  // gives the same text.
  if (profile.SchemaVersion != 4 || !isPiPlan(profile.Board, profile.Topology) ||
      !internal::hasExtension(request.Output, internal::kPlanExtension)) {
    throw Error("Pi runtime requires a current topology profile and exact-capacity .molv plan");
  }
  // The base file name follows the medium, for example runtime-nvme.img.xz for medium "nvme".
  // PiHardware set to true makes the hardware check in prepareRuntime apply.
  runtimeForm form{"select a signed Pi runtime image with matching provisioning capability",
                   "signed Pi runtime artifact is absent",
                   "Verifying Pi runtime firmware, both roots and initialization data…",
                   ".pi-runtime-",
                   "runtime-" + profile.Medium + ".img.xz",
                   profile.Topology,
                   true,
                   contracts::PiRuntime().ImageBytes(),
                   [&](const std::string& base,
                       const std::string& artifact,
                       const provisionmedia::Descriptor& signed_,
                       std::span<const std::uint8_t>
                           config,
                       const std::string& bundle,
                       std::int64_t bundleBytes) {
                     provisionmedia::PiPlan plan;
                     // Unlike PrepareSD, PreparePi also takes the board and the medium.
                     std::string digest = provisionmedia::PreparePi(ctx,
                                                                    base,
                                                                    artifact,
                                                                    profile.Board,
                                                                    request.DiskBytes,
                                                                    signed_,
                                                                    profile.Medium,
                                                                    config,
                                                                    bundle,
                                                                    bundleBytes,
                                                                    plan);
                     return builtPlan{std::move(digest), "pi", json::Encode(plan), plan.ImageBytes};
                   }};
  prepareRuntime(ctx, request, client, progress, profile, form);
}

}  // namespace molv::provision
