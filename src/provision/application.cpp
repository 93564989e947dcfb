/*
 * Prepares an application bundle for offline first boot and writes it after the base image.
 * prepareApplication does nothing unless the profile selects preload. It then checks that the OS
 * image can preload and run the app's manifest. It fetches the signed release through a Fetcher
 * whose credential callback asks the service for registry grants, which it caches per image
 * reference. It writes the bundle into the temp directory with a descriptor placed at the base
 * image's length. appendApplication copies that bundle after the base image, syncs, checks the
 * readback against the descriptor's SHA256, and returns the hash of base and bundle together.
 */
#include "provision/application.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/file.h"
#include "platform/image_file.h"
#include "platform/stream.h"
#include "protocol/release.h"
#include "provisionapp/fetch.h"

namespace molv::provision {

namespace {

constexpr std::size_t kMaxGrantToken = 2048;
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

// The configuration descriptor's length of the base image, behind which the bundle goes.
struct configurationExtent {
  std::int64_t ImageBytes = 0;
};
inline constexpr auto JsonFields(const configurationExtent*) {
  return json::Fields(json::Member("imageBytes", &configurationExtent::ImageBytes));
}

// Host and port of an origin as written, IPv6 brackets kept.
std::string hostAndPort(const url::URL& origin) {
  std::string host =
      origin.Host.find(':') != std::string::npos ? "[" + origin.Host + "]" : origin.Host;
  return origin.Port.empty() ? host : host + ":" + origin.Port;
}

}  // namespace

preparedApplication prepareApplication(const Context& ctx, const std::string& tempDir,
                                       const std::string& cacheDir, std::ostream& progress,
                                       const op::Client& client, const ProvisioningProfile& profile,
                                       const provisionRelease& release) {
  const provisionApplication selection = profile.effectiveApplication();
  // Any other mode returns a default-constructed result.
  if (selection.Mode != "preload") return {};
  if (!release.Provisioning || release.Provisioning->ApplicationPreload != kApplicationPreload) {
    throw Error(
        "selected OS cannot preload applications; choose an updated OS image or explicitly "
        "select download from a train when first online");
  }
  // Strict decoding makes a malformed profile key throw before any request is sent.
  const std::string releaseKey = encoding::Base64DecodeStrict(profile.ReleasePublicKey);

  // Grants are cached per image reference for the length of this call only.
  std::map<std::string, cachedGrant> grants;
  const auto credential = [&](const Context& c, const std::string& reference) {
    // A cached token is reused only if it is non-empty and either has no expiry (0) or stays valid
    // past now plus the renewal margin.
    if (const auto it = grants.find(reference);
        it != grants.end() && !it->second.Token.empty() &&
        (it->second.ExpiresAt == 0 || NowMillis() + kGrantRenewMarginMs < it->second.ExpiresAt)) {
      return it->second.Token;
    }
    const applicationGrantRequest request{
        .BatchID = profile.BatchID,
        .Image = reference,
        .ReleaseID = selection.Release ? selection.Release->ID : std::string()};
    cachedGrant grant;
    client.Request(
        c,
        "POST",
        "/fleets/" + encoding::PathEscape(profile.Fleet) + "/provisioning-artifact-capability",
        &request,
        &grant);
    const url::URL origin = url::Parse(profile.Artifacts.Origin);
    std::string_view rest = reference;
    if (const std::string host = hostAndPort(origin) + "/"; rest.starts_with(host)) {
      rest.remove_prefix(host.size());
    }
    const auto at = rest.find('@');
    // The grant must name the same origin and exactly this repository, and carry a token of 1 to
    // 2048 bytes. Otherwise nothing is cached and the call throws.
    if (at == std::string_view::npos || grant.Origin != profile.Artifacts.Origin ||
        grant.Repository != rest.substr(0, at) || grant.Token.empty() ||
        grant.Token.size() > kMaxGrantToken) {
      throw Error("application artifact grant scope differs");
    }
    // Caching only after these checks keeps a grant with the wrong scope from being reused.
    grants[reference] = grant;
    return grant.Token;
  };

  provisionapp::Fetcher fetcher;
  fetcher.Board = profile.Board;
  fetcher.RegistryOrigin = profile.Artifacts.Origin;
  fetcher.CacheDir = platform::Join(cacheDir, "applications");
  fetcher.Loopback = profile.Artifacts.Origin.size() > kLoopbackPrefix.size() &&
                     profile.Artifacts.Origin.starts_with(kLoopbackPrefix);
  fetcher.Progress = [&](const std::string& line) { platform::WriteStream(progress, line + "\n"); };
  fetcher.Credential = credential;
  fetcher.ReleaseKey = releaseKey;

  // Required because the assignment below dereferences the release.
  if (!selection.Release) throw Error("a fixed published application version is required");
  const protocol::Manifest app =
      protocol::Assignment{.Generation = 1, .Release = *selection.Release}.VerifyForBoard(
          profile.Board, releaseKey);
  const auto& versions = release.Provisioning->ApplicationManifestVersions;
  // A manifest of schema 6 or lower passes on any OS that can preload. A newer one, such as schema
  // 9, must be listed in the OS's ApplicationManifestVersions.
  if (app.SchemaVersion > 6 &&
      std::find(versions.begin(), versions.end(), app.SchemaVersion) == versions.end()) {
    throw Error(
        "selected OS cannot run this application manifest; select a newer compatible OS image");
  }
  // A grant problem shows before anything is downloaded.
  if (!app.Services.empty()) credential(ctx, app.Services.front().Image);

  platform::WriteStream(progress,
                        "Downloading and verifying application " +
                            text::DisplayFilter(selection.Version) +
                            " for offline first boot\u2026\n");
  // The grant fetched above for the first service's image is cached, so credential finds it again
  // while it stays valid.
  const auto fetched = fetcher.Fetch(ctx, *selection.Release);
  preparedApplication out;
  out.BundlePath = platform::Join(tempDir, "application.bundle");
  out.Descriptor =
      provisionapp::Write(ctx, out.BundlePath, fetched.Files, releaseKey, fetched.Index);

  configurationExtent extent;
  // An empty configuration leaves ImageBytes at 0. Otherwise only imageBytes is read from the
  // configuration text.
  if (!release.Provisioning->Configuration.Empty()) {
    json::Decode(release.Provisioning->Configuration.Text(), extent);
  }
  // Set before Validate, so the descriptor is checked with its final offset.
  out.Descriptor->OffsetBytes = extent.ImageBytes;
  out.Descriptor->Validate();
  return out;
}

std::string appendApplication(const Context& ctx, const std::string& imagePath,
                              const std::string& bundlePath,
                              const provisionapp::Descriptor& descriptor) {
  platform::File image = platform::OpenReadWrite(imagePath);
  // A failed Size leaves length empty and so gives the same error as a length that differs.
  std::optional<std::uint64_t> length;
  try {
    length = image.Size();
  } catch (const Error&) {
  }
  // The image must end exactly where the descriptor says the bundle starts. A negative offset is
  // rejected before the unsigned casts below.
  if (!length || descriptor.OffsetBytes < 0 ||
      *length != static_cast<std::uint64_t>(descriptor.OffsetBytes)) {
    throw Error("preload base length differs");
  }
  const auto offset = static_cast<std::uint64_t>(descriptor.OffsetBytes);
  const auto bytes = static_cast<std::uint64_t>(descriptor.Bytes);
  {
    platform::File bundle = platform::OpenRead(bundlePath);
    provisionapp::FileWriter writer(image, offset);
    provisionapp::FileReader reader(bundle);
    provisionapp::Copy(ctx, writer, reader, bytes);
  }
  image.Sync();
  std::string readBack;
  // ContextError is rethrown as it came. Any other Error from the readback becomes the same
  // message as a hash that differs.
  try {
    provisionapp::FileReader range(image, offset);
    readBack = provisionapp::Hash(ctx, range, bytes);
  } catch (const ContextError&) {
    throw;
  } catch (const Error&) {
    throw Error("prepared application extent readback differs");
  }
  if (readBack != descriptor.SHA256) throw Error("prepared application extent readback differs");
  provisionapp::FileReader whole(image, 0);
  // Hashes the image from byte 0 through the end of the bundle, offset + Bytes bytes in all.
  return provisionapp::Hash(ctx, whole, offset + bytes);
}

}  // namespace molv::provision
