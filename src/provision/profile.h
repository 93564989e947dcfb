#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "operator/client.h"
#include "operator/provision_allowance.h"
#include "protocol/release.h"

namespace molv::provision {

// The setup-download authorization a dashboard setup file carries.
struct provisionDownloadAuthorization {
  std::string Token;
  std::int64_t ExpiresAt = 0;  // Unix milliseconds
};

// Where platform and application images are read, and the key the devices receive.
struct provisionArtifacts {
  std::string Origin;
  std::string PublicKey;
};

// What a first-booting device starts: a train, a fixed version, a preloaded version or nothing.
struct provisionApplication {
  std::string Mode;
  std::string Train;
  std::string Version;
  std::optional<protocol::Release> Release;

  // releaseKey is the profile's release key as standard base64.
  void validate(std::string_view releaseKey, std::string_view board) const;
};

// The private document that authorises preparing device media for one project.
struct ProvisioningProfile {
  std::optional<provisionDownloadAuthorization> DownloadAuthorization;
  std::optional<protocol::HardwareSelection> Hardware;
  std::optional<protocol::Release> BootSplash;
  std::optional<provisionApplication> Application;
  std::string Topology;
  std::int64_t SchemaVersion = 0;
  op::deviceAllowance DeviceAllowance;
  std::optional<std::string> ReleaseTrain;
  std::string Organization;
  std::string Fleet;
  std::string Board;
  std::string Medium;
  std::string PlatformReleaseID;
  std::string PlatformVersion;
  std::string Coordinator;
  std::string Token;
  std::optional<std::int64_t> ExpiresAt;  // Unix milliseconds; none: never expires
  std::string BatchID;
  std::string ReleasePublicKey;
  provisionArtifacts Artifacts;
  std::map<std::string, std::string> PlatformPublicKeys;

  // "sd-runtime", "nvme-provisioner" or "nvme-direct": the member from schema 3 on, else what
  // the medium implies.
  std::string effectiveTopology() const;
  // The application member, else the release train as a train selection, else none.
  provisionApplication effectiveApplication() const;
  // Checks the profile against the operator's team and management origin and the hardware
  // catalogue; the expiry is left to each preparation.
  void validate(const op::Client& client) const;
};

// clang-format off
inline constexpr auto JsonFields(const provisionDownloadAuthorization*) {
  return json::Fields(json::Member("token", &provisionDownloadAuthorization::Token),
                      json::Member("expiresAt", &provisionDownloadAuthorization::ExpiresAt));
}
inline constexpr auto JsonFields(const provisionArtifacts*) {
  return json::Fields(json::Member("origin", &provisionArtifacts::Origin),
                      json::Member("publicKey", &provisionArtifacts::PublicKey));
}
inline constexpr auto JsonFields(const provisionApplication*) {
  return json::Fields(json::Member("mode", &provisionApplication::Mode),
                      json::Member("train", &provisionApplication::Train, json::kOmitEmpty),
                      json::Member("version", &provisionApplication::Version, json::kOmitEmpty),
                      json::Member("release", &provisionApplication::Release, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const ProvisioningProfile*) {
  using P = ProvisioningProfile;
  return json::Fields(
      json::Member("downloadAuthorization", &P::DownloadAuthorization, json::kOmitEmpty),
      json::Member("hardware", &P::Hardware, json::kOmitEmpty),
      json::Member("bootSplash", &P::BootSplash, json::kOmitEmpty),
      json::Member("application", &P::Application, json::kOmitEmpty),
      json::Member("topology", &P::Topology, json::kOmitEmpty),
      json::Member("schemaVersion", &P::SchemaVersion),
      json::Member("deviceAllowance", &P::DeviceAllowance, json::kOmitEmpty),
      json::Member("releaseTrain", &P::ReleaseTrain, json::kOmitEmpty),
      json::Member("organization", &P::Organization),
      json::Member("fleet", &P::Fleet),
      json::Member("board", &P::Board),
      json::Member("medium", &P::Medium),
      json::Member("platformReleaseId", &P::PlatformReleaseID),
      json::Member("platformVersion", &P::PlatformVersion),
      json::Member("coordinator", &P::Coordinator),
      json::Member("token", &P::Token),
      json::Member("expiresAt", &P::ExpiresAt),
      json::Member("batchId", &P::BatchID),
      json::Member("releasePublicKey", &P::ReleasePublicKey),
      json::Member("artifacts", &P::Artifacts),
      json::Member("platformPublicKeys", &P::PlatformPublicKeys));
}
// clang-format on

// The largest private provisioning file.
inline constexpr std::size_t kPrivateJSONLimit = 256 * 1024;

// Checks and reads the private file at path and hands its text to decode, which decodes it
// strictly; decode's failures and anything after the value get the private-input texts.
void privateJSONText(const std::string& path, const std::function<void(std::string_view)>& decode);

// Reads one private JSON document strictly (unknown members refused, nothing after the value).
template <typename T>
void privateJSON(const std::string& path, T& out) {
  privateJSONText(path, [&](std::string_view text) { json::DecodeStrict(text, out); });
}

}  // namespace molv::provision
