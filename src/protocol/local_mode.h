#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

// What a device holds and reports about local development: the claims that put it in local mode
// and its reports on the local-mode and deployment state.
namespace molv::protocol {

// The local-mode grant a device holds; every member is always written.
struct LocalModeClaims {
  std::int64_t Version = 0;
  std::string DeviceID;
  std::int64_t Revision = 0;
  bool Enabled = false;
  std::string Session;
  // Standard base64 of the 32-byte Ed25519 key of the developer authorized for the session.
  std::string DeveloperPublicKey;
  // "shared", "clone" or "empty".
  std::string DataMode;
};

struct LocalModeReport {
  std::int64_t Revision = 0;
  std::string Session;
  // "managed", "enabling", "local", "restoring" or "error".
  std::string Phase;
  std::string EntryReleaseID;
  std::string Error;
  std::string Stage;
  std::string BuildID;
  std::int64_t BuildGeneration = 0;
  // Unix seconds.
  std::int64_t DeployedAt = 0;
};

// A device's report on its deployment state.
struct Report {
  std::int64_t Generation = 0;
  std::string ReleaseID;
  std::string Phase;
  std::string ConfirmedReleaseID;
  std::string Error;
};

// clang-format off
inline constexpr auto JsonFields(const LocalModeClaims*) {
  return json::Fields(json::Member("version", &LocalModeClaims::Version),
                      json::Member("deviceId", &LocalModeClaims::DeviceID),
                      json::Member("revision", &LocalModeClaims::Revision),
                      json::Member("enabled", &LocalModeClaims::Enabled),
                      json::Member("session", &LocalModeClaims::Session),
                      json::Member("developerPublicKey", &LocalModeClaims::DeveloperPublicKey),
                      json::Member("dataMode", &LocalModeClaims::DataMode));
}
inline constexpr auto JsonFields(const LocalModeReport*) {
  return json::Fields(
      json::Member("revision", &LocalModeReport::Revision),
      json::Member("session", &LocalModeReport::Session),
      json::Member("phase", &LocalModeReport::Phase),
      json::Member("entryReleaseId", &LocalModeReport::EntryReleaseID),
      json::Member("error", &LocalModeReport::Error),
      json::Member("stage", &LocalModeReport::Stage, json::kOmitEmpty),
      json::Member("buildId", &LocalModeReport::BuildID, json::kOmitEmpty),
      json::Member("buildGeneration", &LocalModeReport::BuildGeneration, json::kOmitEmpty),
      json::Member("deployedAt", &LocalModeReport::DeployedAt, json::kOmitEmpty));
}
inline constexpr auto JsonFields(const Report*) {
  return json::Fields(json::Member("generation", &Report::Generation),
                      json::Member("releaseId", &Report::ReleaseID),
                      json::Member("phase", &Report::Phase),
                      json::Member("confirmedReleaseId", &Report::ConfirmedReleaseID),
                      json::Member("error", &Report::Error));
}
// clang-format on

}  // namespace molv::protocol
