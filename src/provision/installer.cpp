// The "nvme-provisioner" installer image: the signed installer base with the device
// configuration document in its configuration volume, an optional preload behind it.
#include <optional>

#include "core/error.h"
#include "platform/file.h"
#include "provision/application.h"
#include "provision/cache.h"
#include "provision/export.h"
#include "provision/internal/preparation.h"
#include "provision/prepare.h"
#include "provision/receipt.h"
#include "provision/status.h"
#include "provisionmedia/descriptor.h"
#include "provisionmedia/image.h"

namespace molv::provision {
namespace {

constexpr std::string_view kInstallerFile = "installer-sd.img.xz";
constexpr std::string_view kSPIFile = "spi.bin";
// Recorded as the SPI policy only in a guided control record, which has no exact SPI hash to
// expect.
constexpr std::string_view kSPIPolicy = "backup-and-replace-v1";

// Whether anything is at path; a failure to look counts as something being there.
bool occupied(const std::string& path) {
  // Lstat does not follow a symlink, so a dangling link counts as occupied; any failure other than
  // NotFound, such as a path through a regular file, also counts, so the output is refused rather
  // than risked.
  try {
    platform::Lstat(path);
    return true;
  } catch (const SystemError& e) {
    return e.Kind() != ErrorKind::NotFound;
  }
}

// Accepts exactly 64 lowercase hex characters, the text form of a SHA-256 digest; an uppercase
// digest or one of 63 characters is refused.
bool lowerHex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An exact target gives version 1 with the drive identity and the SPI hash to expect; without one,
// version 2 carries the selector, the SPI policy and the device allowance instead.
std::string controlRecord(const ProvisioningProfile& profile,
                          const std::optional<ProvisionTarget>& target,
                          const provisionTargetSelector& selector, const provisionFile& spi) {
  internal::Members control;
  control.Add("version", target ? 1 : 2).Add("lab", true);
  if (target) {
    control.Add("target", *target);
  } else {
    control.Add("targetSelector", selector);
  }
  control.Add("eraseTarget", true).Add("installSpi", true);
  if (target) {
    control.Add("expectedSpiSha256", spi.Sha256);
  } else {
    control.Add("spiPolicy", kSPIPolicy).Add("deviceAllowance", profile.DeviceAllowance);
  }
  // The authorized keys are always an empty JSON array, and the workload policy holds only the
  // profile's artifacts.
  control.AddJSON("seed", internal::seedRecord(profile))
      .AddJSON("authorizedKeys", "[]")
      .Add("powerOff", true)
      .AddJSON("workloadPolicy", internal::Members().Add("artifacts", profile.Artifacts).Sorted());
  return control.Sorted();
}

}  // namespace

// Reads and checks the profile and any exact target, refuses a taken output, verifies the release
// and its capabilities, then builds the configuration document, prepares the image in a temporary
// folder beside the output, writes its receipt and exports it.
void prepareProvisioning(const Context& ctx, const PrepareRequest& request,
                         const op::Client& client, std::ostream& progress) {
  const ProvisioningProfile profile = internal::readProfile(request, client);
  internal::checkExpiry(profile);
  std::optional<ProvisionTarget> target;
  // An empty install target means guided installation, which selects the drive by selector at
  // install time.
  if (!request.InstallTarget.empty()) {
    target.emplace();
    privateJSON(request.InstallTarget, *target);
    target->validate();
  }
  const std::string output = internal::placeOutput(request.Output);
  const std::string cache =
      internal::cacheFolder(request.CacheDir, {"molvex", "provisioning", "bases"});
  // Both names are checked before any release verification or download, so a taken output fails at
  // once.
  if (occupied(output)) throw Error("refuse replacement provisioning image");
  if (occupied(output + ".json")) throw Error("refuse replacement provisioning receipt");

  progress << "Verifying the signed platform release…\n";
  const checkedRelease checked = checkedProvisionRelease(ctx, client, profile);
  const provisionRelease& release = checked.Release;
  const auto& caps = release.Provisioning;
  // Guided installation needs a current profile schema (2 or 4), release capabilities advertising
  // single-nvme-v1, and unlimited reuse support when the allowance is unlimited.
  if (!target) {
    if (profile.SchemaVersion != 2 && profile.SchemaVersion != 4) {
      throw Error(
          "guided installation requires a current provisioning profile; download one from the "
          "dashboard");
    }
    if (!caps || caps->SchemaVersion != 1 || caps->TargetSelection != "single-nvme-v1") {
      throw Error(
          "this OS image predates guided installation; select an image advertising "
          "single-nvme-v1");
    }
    if (profile.DeviceAllowance.Unlimited() && !caps->UnlimitedDevices) {
      throw Error(
          "this signed OS image does not support unlimited installer reuse; select a current "
          "image");
    }
  }
  // This holds for both modes; the guided checks above have already refused missing capabilities
  // there.
  if (!caps || caps->Configuration.Empty()) {
    throw Error(
        "select a signed OS image with a FAT configuration partition for native preparation");
  }
  provisionmedia::Descriptor configuration;
  json::Decode(caps->Configuration.Text(), configuration);
  configuration.Validate();

  const provisionFile* base = internal::lastFile(release, kInstallerFile);
  const provisionFile* spi = internal::lastFile(release, kSPIFile);
  // Without the installer base, the SPI file, or a well-formed SPI digest, the control record
  // could not be built.
  if (!base || !spi || !lowerHex64(spi->Sha256)) {
    throw Error("complete signed installer/SPI identities required");
  }
  if (profile.effectiveApplication().Mode == "preload" &&
      caps->ApplicationPreload != kApplicationPreload) {
    throw Error(
        "selected OS cannot preload applications; choose an updated OS image or download from a "
        "train when first online");
  }

  const std::string cached = cacheProvisionFileProgress(ctx, cache, progress, checked.Grant, *base);
  // The temporary folder sits in the output's folder, so the prepared image shares the output's
  // volume, where the export's link can succeed.
  const internal::TempFolder temp(platform::Dir(output), ".provision-");
  const preparedApplication preload =
      prepareApplication(ctx, temp.Path(), cache, progress, client, profile, release);

  std::optional<provisionObserver> observer;
  // An observer is added only when the release advertises a status protocol, and only the known
  // one is accepted.
  if (!caps->StatusProtocol.empty()) {
    if (caps->StatusProtocol != kObserverProtocol) {
      throw Error("unsupported signed provisioning status protocol");
    }
    observer = newProvisionObserver(configuration.FactoryReleaseId);
  }
  // Encoding the control record is what refuses an allowance without a JSON form, so it comes
  // after the protocol check.
  const provisionTargetSelector selector{std::string(kSingleNVMe), kSingleNVMeMinimumBytes};
  internal::Members document;
  document.Add("schemaVersion", 1)
      .Add("factoryReleaseId", configuration.FactoryReleaseId)
      .AddJSON("control", controlRecord(profile, target, selector, *spi));
  if (preload.Descriptor) document.Add("application", *preload.Descriptor);
  if (observer) document.Add("observer", *observer);
  const std::string config = document.Sorted();

  progress << "Decompressing and verifying the signed image, then adding the FAT configuration…\n";
  const std::string image = temp.File("installer.img");
  std::string digest =
      provisionmedia::Prepare(ctx, cached, image, internal::bytesOf(config), configuration);
  // Without a preload the image ends at the configured size; with one it ends after the bundle and
  // its digest replaces the prepared one, e.g. an offset of 8 MiB plus 2 MiB gives 10 MiB.
  std::int64_t imageBytes = configuration.ImageBytes;
  if (preload.Descriptor) {
    digest = appendApplication(ctx, image, preload.BundlePath, *preload.Descriptor);
    imageBytes = preload.Descriptor->OffsetBytes + preload.Descriptor->Bytes;
  }

  internal::Members receipt;
  receipt.Add("schemaVersion", 1).Add("prepared", true);
  internal::addHead(receipt,
                    {profile.Board,
                     profile.Medium,
                     release.Version,
                     checked.Record.ID,
                     base->Sha256,
                     digest,
                     imageBytes});
  receipt.Add("preparation", "fat16-v1");
  internal::addFixedFlags(receipt);
  if (preload.Descriptor) {
    receipt.Add("application", *preload.Descriptor)
        .Add("applicationVersion", profile.Application->Version);
  }
  if (observer) receipt.Add("observer", *observer);
  // The receipt records the same target or selector and allowance that the control record carries.
  if (target) {
    receipt.Add("target", *target);
  } else {
    receipt.Add("targetSelector", selector).Add("deviceAllowance", profile.DeviceAllowance);
  }
  // The receipt must be written beside the image first, because the export reads it from there and
  // checks the output against it.
  internal::writeReceipt(image, receipt);
  internal::checkAndExport(ctx, image, output);
}

}  // namespace molv::provision
