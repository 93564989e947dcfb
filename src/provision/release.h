#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "operator/client.h"
#include "provision/profile.h"
#include "registry/registry.h"

namespace molv::provision {

// One registry blob: a base-image part, or an image manifest's configuration.
struct provisionPart {
  std::string Digest;  // "sha256:" + 64 hexadecimal digits
  std::int64_t Size = 0;
};

// A signed file of a platform release, published as parts.
struct provisionFile {
  std::string Name;
  std::string Sha256;  // 64 lower-case hexadecimal digits
  std::int64_t Bytes = 0;
  std::vector<provisionPart> Parts;
};

// What the OS image offers the preparations. The descriptors are kept as sent; the preparations
// that read them decode them.
struct provisionReleaseCapabilities {
  std::int64_t SchemaVersion = 0;
  std::string TargetSelection;
  bool UnlimitedDevices = false;
  json::Raw Configuration;
  json::Raw DirectNVMe;
  std::string ApplicationPreload;
  std::int64_t UsbRecoveryVersion = 0;
  std::vector<std::int64_t> ApplicationManifestVersions;
  std::int64_t PiHardwareVersion = 0;
  std::string StatusProtocol;
};

// The release document of a platform release.
struct provisionRelease {
  std::string Version;
  std::string Board;
  std::string Medium;
  std::string Compatibility;
  std::vector<provisionFile> Files;
  std::optional<provisionReleaseCapabilities> Provisioning;
};

// The service's record of a platform release; Release is the document exactly as sent.
struct provisionRecord {
  std::string ID;
  std::string KeyID;
  std::string Image;
  json::Raw Release;
};

// A grant with less than this left is renewed before it is used.
inline constexpr std::int64_t kGrantRenewMarginMs = 30'000;

struct provisionGrant;
// Asks the service for a fresh grant for the same repository.
using provisionRenewal = std::function<provisionGrant(const Context&)>;

// A registry grant for the project's platform repository.
struct provisionGrant {
  std::string Token;
  std::string Repository;
  std::string Origin;
  std::int64_t ExpiresAt = 0;  // Unix milliseconds; 0: no known expiry
  provisionRenewal Renew;      // set by checkedProvisionRelease

  registry::Access access() const { return {Origin, Repository, Token}; }
};

// The image configuration's signed publication of the release document.
struct provisionEnvelope {
  std::string ID;
  std::string KeyID;
  std::string Payload;    // standard base64 of the release document
  std::string Signature;  // standard base64 of an Ed25519 signature over the signed message
};

// clang-format off
inline constexpr auto JsonFields(const provisionPart*) {
  return json::Fields(json::Member("digest", &provisionPart::Digest),
                      json::Member("size", &provisionPart::Size));
}
inline constexpr auto JsonFields(const provisionFile*) {
  return json::Fields(json::Member("name", &provisionFile::Name),
                      json::Member("sha256", &provisionFile::Sha256),
                      json::Member("bytes", &provisionFile::Bytes),
                      json::Member("parts", &provisionFile::Parts));
}
inline constexpr auto JsonFields(const provisionReleaseCapabilities*) {
  using C = provisionReleaseCapabilities;
  return json::Fields(
      json::Member("schemaVersion", &C::SchemaVersion),
      json::Member("targetSelection", &C::TargetSelection),
      json::Member("unlimitedDevices", &C::UnlimitedDevices, json::kOmitEmpty),
      json::Member("configuration", &C::Configuration, json::kOmitEmpty),
      json::Member("directNVMe", &C::DirectNVMe, json::kOmitEmpty),
      json::Member("applicationPreload", &C::ApplicationPreload, json::kOmitEmpty),
      json::Member("usbRecoveryVersion", &C::UsbRecoveryVersion, json::kOmitEmpty),
      json::Member("applicationManifestVersions", &C::ApplicationManifestVersions,
                   json::kOmitEmpty),
      json::Member("piHardwareVersion", &C::PiHardwareVersion, json::kOmitEmpty),
      json::Member("statusProtocol", &C::StatusProtocol, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const provisionRelease*) {
  return json::Fields(json::Member("version", &provisionRelease::Version),
                      json::Member("board", &provisionRelease::Board),
                      json::Member("medium", &provisionRelease::Medium),
                      json::Member("compatibility", &provisionRelease::Compatibility),
                      json::Member("files", &provisionRelease::Files),
                      json::Member("provisioning", &provisionRelease::Provisioning,
                                   json::kOmitEmpty));
}
inline constexpr auto JsonFields(const provisionRecord*) {
  return json::Fields(json::Member("id", &provisionRecord::ID),
                      json::Member("keyId", &provisionRecord::KeyID),
                      json::Member("image", &provisionRecord::Image),
                      json::Member("release", &provisionRecord::Release));
}
inline constexpr auto JsonFields(const provisionGrant*) {
  return json::Fields(json::Member("token", &provisionGrant::Token),
                      json::Member("repository", &provisionGrant::Repository),
                      json::Member("origin", &provisionGrant::Origin),
                      json::Member("expiresAt", &provisionGrant::ExpiresAt, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const provisionEnvelope*) {
  return json::Fields(json::Member("id", &provisionEnvelope::ID),
                      json::Member("keyId", &provisionEnvelope::KeyID),
                      json::Member("payload", &provisionEnvelope::Payload),
                      json::Member("signature", &provisionEnvelope::Signature));
}
// clang-format on

// A platform release proved against the service, the registry and the profile's platform keys.
struct checkedRelease {
  provisionRecord Record;
  provisionRelease Release;
  provisionGrant Grant;
};

// Proves the platform release that profile names: the service's record still describes it, the
// grant points at the project's platform repository, the registry holds exactly the published
// manifest and configuration, and the configuration's signed publication is the release document.
checkedRelease checkedProvisionRelease(const Context& ctx, const op::Client& client,
                                       const ProvisioningProfile& profile);

// The application manifest versions that the profile's boot splash and hardware selection need
// must be ones the OS image can run.
void checkSetupManifestVersions(const ProvisioningProfile& profile,
                                const provisionRelease& release);

}  // namespace molv::provision
