/*
 * Fetches a platform release from the service and proves it end to end. The service record's ID
 * must match the profile. Its release document must match the profile's version, board, medium and
 * compatibility. A registry grant must name the project repository at the profile's origin, and
 * the record's image reference must pin a digest there. The manifest fetched by that digest leads
 * to a configuration whose Ed25519-signed publication must equal the release document. The grant
 * carries a Renew callback that refuses any later grant for a different origin or repository.
 * Finally, checkSetupManifestVersions checks that the image offers the manifest versions the
 * profile's boot splash and hardware need.
 */
#include "provision/release.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/json_same.h"
#include "core/url.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"

namespace molv::provision {
namespace {

// Manifests over 128 KiB are treated as a verification failure, not read whole.
constexpr std::size_t kManifestLimit = 128 * 1024;
// The signed message is this label, one NUL byte, then the base64 payload text as sent.
constexpr std::string_view kPublicationLabel = "molvex-platform-release-v1";

struct imageManifest {
  provisionPart Config;
};
constexpr auto JsonFields(const imageManifest*) {
  return json::Fields(json::Member("config", &imageManifest::Config));
}

struct imageConfiguration {
  provisionEnvelope MolvexPlatform;
};
constexpr auto JsonFields(const imageConfiguration*) {
  return json::Fields(json::Member("molvexPlatform", &imageConfiguration::MolvexPlatform));
}

std::string platformRepository(const ProvisioningProfile& profile) {
  // For example, organization "o", board "b" and medium "m" give "o/platform-os-b-m".
  return profile.Organization + "/platform-os-" + profile.Board + "-" + profile.Medium;
}

// The registry host of an origin as an image reference names it: host and port as written,
// an IPv6 literal in brackets.
std::optional<std::string> referenceHost(std::string_view origin) {
  try {
    const url::URL parts = url::Parse(origin);
    // A host containing a colon is taken as IPv6 and bracketed. For example, host "h" with port
    // "443" gives "h:443".
    std::string host =
        parts.Host.find(':') != std::string::npos ? "[" + parts.Host + "]" : parts.Host;
    if (!parts.Port.empty()) host += ":" + parts.Port;
    return host;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The 64 digits of the image reference, when it names exactly this repository at this host.
std::optional<std::string> imageDigest(const std::string& image, std::string_view origin,
                                       const std::string& repository) {
  const auto host = referenceHost(origin);
  if (!host) return std::nullopt;
  const std::string prefix = *host + "/" + repository + "@sha256:";
  // The reference must be exactly prefix plus 64 characters. Tags, other repositories or hosts,
  // and longer digests are all rejected.
  if (image.size() != prefix.size() + 64 || image.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::string digest = image.substr(prefix.size());
  if (!encoding::IsLowerHex(digest, 64)) return std::nullopt;
  return digest;
}

void verifyPublication(const ProvisioningProfile& profile, const provisionRecord& record,
                       const provisionEnvelope& envelope) {
  // Every failure raises the same message, so callers cannot tell which check failed.
  const auto fail = [] { throw Error("signed platform publication verification failed"); };
  std::string payload, signature, key;
  try {
    payload = encoding::Base64DecodeStrict(envelope.Payload);
    signature = encoding::Base64DecodeStrict(envelope.Signature);
    const auto found = profile.PlatformPublicKeys.find(envelope.KeyID);
    key = encoding::Base64DecodeStrict(
        found == profile.PlatformPublicKeys.end() ? std::string_view() : found->second);
  } catch (const Error&) {
    fail();
  }
  if (key.size() != 32) fail();
  // The envelope must name the same release ID and signing key as the service record. Its ID must
  // also be the SHA-256 hex of the decoded payload.
  if (envelope.ID != record.ID || envelope.KeyID != record.KeyID) fail();
  if (crypto::Sha256Hex(payload) != envelope.ID) fail();
  std::string message(kPublicationLabel);
  message.push_back('\0');
  message += envelope.Payload;
  if (!crypto::VerifyEd25519(key, message, signature)) fail();
  // Compared as JSON values, so spacing or member order may differ from the service's copy.
  if (!json::sameJSON(payload, record.Release.Text())) fail();
}

provisionGrant requestGrant(const Context& ctx, const op::Client& client, const std::string& id) {
  const json::Value empty = json::Object{};
  provisionGrant grant;
  client.Request(ctx, "POST", "/platform-releases/" + id + "/artifact-capability", &empty, &grant);
  return grant;
}

}  // namespace

checkedRelease checkedProvisionRelease(const Context& ctx, const op::Client& client,
                                       const ProvisioningProfile& profile) {
  checkedRelease out;
  provisionRecord& record = out.Record;
  client.Request(ctx, "GET", "/platform-releases/" + profile.PlatformReleaseID, nullptr, &record);
  // The fetched record must still be the release the profile pinned.
  if (record.ID != profile.PlatformReleaseID) throw Error("platform release identity changed");

  provisionRelease& release = out.Release;
  json::Decode(record.Release.Text(), release);
  if (release.Provisioning) {
    // A descriptor sent as null is no descriptor at all.
    for (json::Raw* descriptor :
         {&release.Provisioning->Configuration, &release.Provisioning->DirectNVMe}) {
      // Resetting a literal null to an empty Raw lets later code test for absence only.
      if (descriptor->Text() == "null") *descriptor = json::Raw();
    }
  }
  if (release.Version != profile.PlatformVersion || release.Board != profile.Board ||
      release.Medium != profile.Medium ||
      release.Compatibility != "molvex," + profile.Board + "-" + profile.Medium + "-v1") {
    throw Error("platform profile changed");
  }

  provisionGrant& grant = out.Grant;
  grant = requestGrant(ctx, client, record.ID);
  // The first grant's origin and repository are captured by value, so a renewal cannot move the
  // grant to another registry or repository.
  grant.Renew = [client, id = record.ID, origin = grant.Origin, repository = grant.Repository](
                    const Context& renewCtx) {
    provisionGrant renewed = requestGrant(renewCtx, client, id);
    if (renewed.Origin != origin || renewed.Repository != repository) {
      throw Error("platform artifact authority changed");
    }
    return renewed;
  };

  const std::string repository = platformRepository(profile);
  // The digest is extracted only when the grant matches both the expected repository and the
  // profile's artifact origin. Either mismatch takes the same error path.
  const auto digest = grant.Repository == repository && grant.Origin == profile.Artifacts.Origin
                          ? imageDigest(record.Image, profile.Artifacts.Origin, repository)
                          : std::nullopt;
  if (!digest) throw Error("platform artifact authority changed");

  const std::string reference = "sha256:" + *digest;
  net::Response response =
      registry::registryGet(ctx, grant.Origin, repository, "manifests", reference, grant.Token);
  net::Response::Body manifestBody;
  try {
    manifestBody = response.ReadBody(kManifestLimit);
  } catch (const Error&) {
    throw Error("platform OCI manifest verification failed");
  }
  // An oversized body or a digest other than the pinned one fails before the manifest is decoded.
  if (manifestBody.overLimit || "sha256:" + crypto::Sha256Hex(manifestBody.bytes) != reference) {
    throw Error("platform OCI manifest verification failed");
  }
  imageManifest manifest;
  json::Decode(manifestBody.bytes, manifest);

  // The configuration blob is fetched by the digest and size the verified manifest lists.
  const std::string configBytes = registry::registryMetadata(
      ctx, "blobs", manifest.Config.Digest, manifest.Config.Size, grant.access());
  imageConfiguration configuration;
  json::Decode(configBytes, configuration);

  verifyPublication(profile, record, configuration.MolvexPlatform);
  // Runs only after the publication is proved, so the versions checked come from the signed
  // document.
  checkSetupManifestVersions(profile, release);
  return out;
}

void checkSetupManifestVersions(const ProvisioningProfile& profile,
                                const provisionRelease& release) {
  const std::vector<std::int64_t> none;
  // A release without provisioning capabilities offers no versions, so any boot splash in the
  // profile fails.
  const auto& offered =
      release.Provisioning ? release.Provisioning->ApplicationManifestVersions : none;
  const auto isOffered = [&](std::int64_t v) {
    return std::find(offered.begin(), offered.end(), v) != offered.end();
  };
  const std::string key = encoding::Base64DecodeStrict(profile.ReleasePublicKey);
  if (profile.BootSplash) {
    const auto manifest =
        protocol::Assignment{.Generation = 1, .Release = *profile.BootSplash}.verifyDeclaration(
            key);
    if (!isOffered(manifest.SchemaVersion)) {
      throw Error("select a signed OS image supporting boot splash provisioning");
    }
  }
  if (profile.Hardware) {
    const auto manifest =
        protocol::Assignment{.Generation = 1, .Release = profile.Hardware->Release}
            .verifyDeclaration(key);
    // Hardware manifests at schema version 8 or lower pass whether or not the image lists them.
    if (manifest.SchemaVersion > 8 && !isOffered(manifest.SchemaVersion)) {
      throw Error("select a signed OS image supporting the signed hardware manifest");
    }
  }
}

}  // namespace molv::provision
