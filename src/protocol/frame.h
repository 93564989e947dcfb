/*
 * Declares the records that travel on a device connection and the JSON layout of each. A Frame
 * carries a type string plus optional sub-records, each under its own key. The JsonFields
 * functions map members to wire names in encoding order. Members marked kOmitEmpty are left out
 * when empty, and all other members are always written.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "protocol/local_mode.h"
#include "protocol/release.h"
#include "protocol/support.h"
#include "protocol/usb.h"

// The messages of a device connection. A support stream uses only the support record and the USB
// lease members; the others are the device agent's own traffic, read with their types so that a
// malformed message is refused whole.
namespace molv::protocol {

// The device agent's operating-system update records, as they travel in a frame.
struct OSJob {
  std::string Token;
  std::string Organization;
  std::string Project;
  std::int64_t ExpiresAt = 0;
  std::int64_t Generation = 0;
  std::string ArtifactID;
  std::string PlatformReleaseID;
  std::string DesiredVersion;
  std::int64_t TotalBytes = 0;
};

struct OSReport {
  std::int64_t Generation = 0;
  std::string ArtifactID;
  std::string PlatformReleaseID;
  std::string Phase;
  std::string CurrentVersion;
  std::string DesiredVersion;
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  std::string Error;
};

// Uses the same generation and artifact id wire names as OSJob and OSReport.
struct OSArtifactRequest {
  std::string ID;
  std::int64_t Generation = 0;
  std::string ArtifactID;
  std::string Image;
};

// Has the same layout as OSArtifactRequest without the generation and artifact id.
struct ArtifactRequest {
  std::string ID;
  std::string Image;
};

struct ArtifactGrant {
  std::string ID;
  std::string Image;
  std::string Origin;
  std::string Repository;
  std::string Token;
  std::int64_t ExpiresAt = 0;
  std::string Error;
};

// Payload and signature travel as plain strings, and nothing here checks the signature.
struct LocalModeCommand {
  std::string Payload;
  std::string Signature;
};

// Apart from Type and the two integers, every member is an optional record that is encoded only
// when present, so one frame can hold several.
struct Frame {
  std::optional<protocol::USBProof> USBProof;
  std::optional<protocol::SupportAuthorization> USBGrant;
  std::optional<protocol::OSJob> OSJob;
  std::optional<protocol::OSReport> OSReport;
  std::optional<protocol::OSArtifactRequest> OSArtifactRequest;
  // OS artifact grants reuse ArtifactGrant's layout under their own key.
  std::optional<protocol::ArtifactGrant> OSArtifactGrant;
  // Type is the only Frame member written even when empty.
  std::string Type;
  // A zero protocol version or keepalive is left out of the encoding.
  std::int64_t ProtocolVersion = 0;
  std::int64_t KeepaliveSeconds = 0;
  std::optional<protocol::Assignment> Assignment;
  std::optional<protocol::Report> Report;
  std::optional<protocol::Support> Support;
  std::optional<protocol::ArtifactRequest> ArtifactRequest;
  std::optional<protocol::ArtifactGrant> ArtifactGrant;
  // Holds a LocalModeCommand but travels under the key localMode.
  std::optional<protocol::LocalModeCommand> LocalMode;
  std::optional<protocol::LocalModeReport> LocalModeReport;
};

// clang-format off
inline constexpr auto JsonFields(const OSJob*) {
  // All nine members are always written, including an empty token or a zero size.
  return json::Fields(json::Member("token", &OSJob::Token),
                      json::Member("organization", &OSJob::Organization),
                      json::Member("project", &OSJob::Project),
                      json::Member("expiresAt", &OSJob::ExpiresAt),
                      json::Member("generation", &OSJob::Generation),
                      json::Member("artifactId", &OSJob::ArtifactID),
                      json::Member("platformReleaseId", &OSJob::PlatformReleaseID),
                      json::Member("desiredVersion", &OSJob::DesiredVersion),
                      json::Member("totalBytes", &OSJob::TotalBytes));
}
inline constexpr auto JsonFields(const OSReport*) {
  // Every member, error included, is always written, so a report without a failure carries an
  // empty error.
  return json::Fields(json::Member("generation", &OSReport::Generation),
                      json::Member("artifactId", &OSReport::ArtifactID),
                      json::Member("platformReleaseId", &OSReport::PlatformReleaseID),
                      json::Member("phase", &OSReport::Phase),
                      json::Member("currentVersion", &OSReport::CurrentVersion),
                      json::Member("desiredVersion", &OSReport::DesiredVersion),
                      json::Member("downloadedBytes", &OSReport::DownloadedBytes),
                      json::Member("totalBytes", &OSReport::TotalBytes),
                      json::Member("error", &OSReport::Error));
}
inline constexpr auto JsonFields(const OSArtifactRequest*) {
  return json::Fields(json::Member("id", &OSArtifactRequest::ID),
                      json::Member("generation", &OSArtifactRequest::Generation),
                      json::Member("artifactId", &OSArtifactRequest::ArtifactID),
                      json::Member("image", &OSArtifactRequest::Image));
}
inline constexpr auto JsonFields(const ArtifactRequest*) {
  return json::Fields(json::Member("id", &ArtifactRequest::ID),
                      json::Member("image", &ArtifactRequest::Image));
}
// Only id and image are always written; the other five appear only when set, so an expiry of zero
// is left out.
inline constexpr auto JsonFields(const ArtifactGrant*) {
  return json::Fields(json::Member("id", &ArtifactGrant::ID),
                      json::Member("image", &ArtifactGrant::Image),
                      json::Member("origin", &ArtifactGrant::Origin, json::kOmitEmpty),
                      json::Member("repository", &ArtifactGrant::Repository, json::kOmitEmpty),
                      json::Member("token", &ArtifactGrant::Token, json::kOmitEmpty),
                      json::Member("expiresAt", &ArtifactGrant::ExpiresAt, json::kOmitEmpty),
                      json::Member("error", &ArtifactGrant::Error, json::kOmitEmpty));
}
// Both members are always written, even when empty.
inline constexpr auto JsonFields(const LocalModeCommand*) {
  return json::Fields(json::Member("payload", &LocalModeCommand::Payload),
                      json::Member("signature", &LocalModeCommand::Signature));
}
// Encoded keys follow this list rather than Frame's member order, so type comes after the OS
// records.
inline constexpr auto JsonFields(const Frame*) {
  return json::Fields(json::Member("usbProof", &Frame::USBProof, json::kOmitEmpty),
                      json::Member("usbGrant", &Frame::USBGrant, json::kOmitEmpty),
                      json::Member("osJob", &Frame::OSJob, json::kOmitEmpty),
                      json::Member("osReport", &Frame::OSReport, json::kOmitEmpty),
                      json::Member("osArtifactRequest", &Frame::OSArtifactRequest, json::kOmitEmpty),
                      json::Member("osArtifactGrant", &Frame::OSArtifactGrant, json::kOmitEmpty),
                      json::Member("type", &Frame::Type),
                      json::Member("protocolVersion", &Frame::ProtocolVersion, json::kOmitEmpty),
                      json::Member("keepaliveSeconds", &Frame::KeepaliveSeconds, json::kOmitEmpty),
                      json::Member("assignment", &Frame::Assignment, json::kOmitEmpty),
                      json::Member("report", &Frame::Report, json::kOmitEmpty),
                      json::Member("support", &Frame::Support, json::kOmitEmpty),
                      json::Member("artifactRequest", &Frame::ArtifactRequest, json::kOmitEmpty),
                      json::Member("artifactGrant", &Frame::ArtifactGrant, json::kOmitEmpty),
                      json::Member("localMode", &Frame::LocalMode, json::kOmitEmpty),
                      json::Member("localModeReport", &Frame::LocalModeReport, json::kOmitEmpty));
}
// clang-format on

}  // namespace molv::protocol
