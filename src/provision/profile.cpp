/*
 * Checks a provisioning profile against the operator's team and management origin, the hardware
 * catalogue and its own signed trust, and reads private JSON files with a size bound.
 * `ProvisioningProfile::validate` runs its checks in a fixed order and throws an `Error` at the
 * first that fails, so earlier checks decide which message a profile with several faults gets. The
 * unnamed-namespace helpers each answer one question for it. `privateJSONText` checks the private
 * file, bounds its size, reads it and hands the text to a decoder. It turns the decoder's failures
 * into a few fixed messages.
 */
#include "provision/profile.h"

#include <chrono>
#include <vector>

#include "contracts/hardware.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "crypto/sha256.h"
#include "operator/patterns.h"
#include "platform/file.h"
#include "privatefile/file.h"

namespace molv::provision {
namespace {

// The version tag that opens every download-authorization token, agreed with the service.
constexpr std::string_view kDownloadTokenTag = MOLV_DOWNLOAD_TOKEN_TAG;
static_assert(kDownloadTokenTag.size() == 3, "the download token tag has three characters");

constexpr std::size_t kDownloadTokenLimit = 300;
constexpr std::size_t kTokenLimit = 256;
constexpr std::size_t kVersionLimit = 80;
constexpr std::size_t kMaxPlatformKeys = 8;

// Every field is kept, empty ones included: "a..b" gives three parts, and empty text gives one
// empty part. The part counts checked below therefore equal the number of separators plus one.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The decoded key, or nullopt when the text is not strict base64 of 32 bytes.
std::optional<std::string> key32(std::string_view text) {
  // A strict-decoding failure and a decoded length other than 32 both give nullopt.
  try {
    std::string key = encoding::Base64DecodeStrict(text);
    if (key.size() == 32) return key;
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The board and the medium must both match the same catalogue row, not merely appear in different
// rows.
bool inCatalogue(const std::string& board, const std::string& medium) {
  for (const auto& row : contracts::Profiles()) {
    if (row.Board == board && row.Medium == medium) return true;
  }
  return false;
}

// Only for schemas without a topology member; an unknown medium gives an empty topology, which
// `matches` then refuses.
std::string mediumTopology(std::string_view medium) {
  if (medium == "sd") return "sd-runtime";
  if (medium == "nvme") return "nvme-provisioner";
  return "";
}

// Called only when a download authorization is present. It requires schema 4 and an allowance of
// exactly one device. The token must be five dot-separated parts: the tag, the organization, the
// fleet, the batch and a final part that is left unchecked. It must be at most 300 bytes, and it
// must expire strictly after now, so an expiry equal to the current millisecond counts as expired.
bool downloadAuthorizationValid(const ProvisioningProfile& p) {
  const auto& auth = *p.DownloadAuthorization;
  if (p.SchemaVersion != 4 || p.DeviceAllowance.Value() != 1) return false;
  const auto parts = split(auth.Token, '.');
  return parts.size() == 5 && parts[0] == kDownloadTokenTag && parts[1] == p.Organization &&
         parts[2] == p.Fleet && parts[3] == p.BatchID && auth.Token.size() <= kDownloadTokenLimit &&
         NowMillis() < auth.ExpiresAt;
}

// Schemas 1 and 2, and any out-of-range version, must leave the topology empty; an out-of-range
// version then fails in `matches`.
bool topologyFitsSchema(const ProvisioningProfile& p) {
  switch (p.SchemaVersion) {
    case 3:
      return p.Topology == "nvme-direct";
    case 4:
      return p.Topology == "nvme-provisioner" || p.Topology == "nvme-direct" ||
             p.Topology == "sd-runtime";
    default:
      return p.Topology.empty();
  }
}

// Team and coordinator are compared as exact strings, so a coordinator that differs only by a
// trailing slash fails.
bool matches(const ProvisioningProfile& p, const op::Client& client) {
  if (p.SchemaVersion < 1 || p.SchemaVersion > 4) return false;
  if (p.Organization != client.profile.Team || p.Coordinator != client.profile.URL) return false;
  if (!op::resourceIDPattern().Match(p.Fleet) || !inCatalogue(p.Board, p.Medium)) return false;
  const std::string topology = p.effectiveTopology();
  // Boards other than nanopi-m5 take only the direct topologies: sd-runtime on sd, nvme-direct on
  // anything else.
  if (p.Board != "nanopi-m5") {
    const std::string want = p.Medium == "sd" ? "sd-runtime" : "nvme-direct";
    if (topology != want) return false;
  }
  if (p.Medium == "sd" && topology != "sd-runtime") return false;
  if (!op::digestPattern().Match(p.PlatformReleaseID)) return false;
  // The profile token is organization.fleet.batch.secret, four parts, at most 256 bytes in all.
  const auto parts = split(p.Token, '.');
  return parts.size() == 4 && parts[0] == p.Organization && parts[1] == p.Fleet &&
         parts[2] == p.BatchID && p.Token.size() <= kTokenLimit;
}

bool allowanceAndTrainValid(const ProvisioningProfile& p) {
  const std::int64_t n = p.DeviceAllowance.Value();
  // The allowance must be 1 to 1000 or the unlimited sentinel; this runs only for schemas above 1,
  // so schema 1 may leave the allowance unset.
  if (n != op::deviceAllowance::kUnlimited && (n < 1 || n > 1000)) return false;
  return !p.ReleaseTrain || op::resourceIDPattern().Match(*p.ReleaseTrain);
}

}  // namespace

// Dispatches on Mode; any mode other than the four handled here falls through to the final throw.
void provisionApplication::validate(std::string_view releaseKey, std::string_view board) const {
  if (Mode == "train") {
    if (!op::resourceIDPattern().Match(Train) || !Version.empty() || Release) {
      throw Error("invalid first-connection application train");
    }
    return;
  }
  if (Mode == "version" || Mode == "preload") {
    // Only preload may name a train, and then only a well-formed one; version must leave the train
    // empty.
    const bool trainAllowed =
        Train.empty() || (Mode == "preload" && op::resourceIDPattern().Match(Train));
    if (!trainAllowed || Version.empty() || Version.size() > kVersionLimit || !Release) {
      throw Error("a fixed published application version is required");
    }
    // The key is decoded strictly here, so a malformed key text throws before any signature is
    // checked.
    const std::string key = encoding::Base64DecodeStrict(releaseKey);
    // Wrapping the release in a generation-1 assignment reuses the assignment's signature and
    // board check for the application release.
    protocol::Assignment{.Generation = 1, .Release = *Release}.VerifyForBoard(board, key);
    return;
  }
  if (Mode == "none") {
    if (!Train.empty() || !Version.empty() || Release) {
      throw Error("invalid empty application selection");
    }
    return;
  }
  throw Error("choose train, version, preload or none for application startup");
}

std::string ProvisioningProfile::effectiveTopology() const {
  if (SchemaVersion == 3 || SchemaVersion == 4) return Topology;
  return mediumTopology(Medium);
}

provisionApplication ProvisioningProfile::effectiveApplication() const {
  if (Application) return *Application;
  provisionApplication selection;
  selection.Mode = ReleaseTrain ? "train" : "none";
  if (ReleaseTrain) selection.Train = *ReleaseTrain;
  return selection;
}

// The order of checks is part of the contract. For example, a download authorization in a schema 3
// profile reports the download error before any topology or team check runs.
void ProvisioningProfile::validate(const op::Client& client) const {
  if (DownloadAuthorization && !downloadAuthorizationValid(*this)) {
    throw Error("invalid or expired provisioning download authorization; download a new setup");
  }
  if (!topologyFitsSchema(*this)) throw Error("profile topology/version mismatch");
  if (!matches(*this, client)) {
    throw Error("provisioning profile does not match this team, coordinator or supported hardware");
  }
  if (SchemaVersion > 1 && !allowanceAndTrainValid(*this)) {
    throw Error("invalid provisioning allowance or release train");
  }
  // Constructed only to validate: an invalid origin, such as plain HTTP off loopback or an origin
  // with a path, throws here.
  op::Origin(Artifacts.Origin);
  // The decoded release key is reused below to verify the hardware selection and the boot splash.
  const auto releaseKey = key32(ReleasePublicKey);
  if (!releaseKey || !key32(Artifacts.PublicKey)) throw Error("invalid provisioning public trust");
  if (Hardware) {
    if (SchemaVersion != 4) throw Error("hardware selection requires a current profile");
    Hardware->Resolve(*releaseKey, Board);
  }
  if (BootSplash) {
    if (SchemaVersion != 4) throw Error("boot splash requires a current provisioning profile");
    BootSplash->ProvisionedBootSplash(*releaseKey, Board);
  }
  if (SchemaVersion == 4) {
    if (!Application) throw Error("application startup selection required");
    Application->validate(ReleasePublicKey, Board);
    const bool appTrain = !Application->Train.empty();
    // The application has a train exactly when the profile has a release train, and then the two
    // must be equal.
    if (appTrain != ReleaseTrain.has_value() || (appTrain && Application->Train != *ReleaseTrain)) {
      throw Error("application selection and train disagree");
    }
  } else if (Application) {
    throw Error("application selection requires profile version 4");
  }
  if (PlatformPublicKeys.empty() || PlatformPublicKeys.size() > kMaxPlatformKeys) {
    throw Error("platform publication trust required");
  }
  for (const auto& [id, text] : PlatformPublicKeys) {
    const auto key = key32(text);
    // Each map key must equal the SHA-256 hex of its decoded key exactly, so a wrong case or
    // another key's digest fails.
    if (!key || id != crypto::Sha256Hex(*key)) throw Error("invalid platform publication trust");
  }
}

void privateJSONText(const std::string& path, const std::function<void(std::string_view)>& decode) {
  privatefile::CheckFile(path);
  // The size comes from `Lstat` before the file is opened; a file of exactly 262144 bytes passes
  // and one of 262145 bytes fails.
  if (platform::Lstat(path).Size > kPrivateJSONLimit) {
    throw Error("private provisioning JSON exceeds 256 KiB");
  }
  platform::BoundedRead read;
  try {
    platform::File file = platform::OpenReadNoWait(path);
    read = platform::ReadBounded(file, kPrivateJSONLimit);
  } catch (const Error&) {
    throw Error("invalid private provisioning JSON");
  }
  try {
    decode(read.Data);
  } catch (const json::TrailingDataError&) {
    throw Error("trailing or oversized private provisioning JSON");
  } catch (const Error&) {
    throw Error("invalid private provisioning JSON");
  }
  // Checked after decoding, so bytes past the limit are refused even when the bounded prefix
  // decoded as a valid document.
  if (read.OverLimit) throw Error("trailing or oversized private provisioning JSON");
}

}  // namespace molv::provision
