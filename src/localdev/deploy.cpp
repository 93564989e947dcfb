/*
 * Builds, signs and applies a local-mode deployment on one device. Target::Sync first requires
 * acknowledged local mode and a signing key that matches the session's developer key. It fetches
 * the base deployment, and for each configured service builds a new image from a layout or the
 * base image plus file overlays. It then uploads the objects the device lacks and repins the
 * service's image digest in a working manifest. Finally it signs that manifest as the next
 * generation, applies it, and confirms through a fresh status.
 */
#include "localdev/deploy.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "localdev/layout.h"
#include "localdev/overlay.h"
#include "platform/file.h"

namespace molv::localdev {

namespace {

// An Ed25519 seed and public key are 32 bytes each; the private key text must decode to seed
// followed by public key, 64 bytes.
constexpr std::size_t kSeedBytes = 32;
// Image references must be pinned with this marker; the text before it is kept when the digest is
// replaced.
constexpr std::string_view kPinned = "@sha256:";

// The part of a status reply that a deployment reads.
struct statusReply {
  std::optional<devwire::Status> Development;
};
// Present stays a raw JSON value so that upload can require a boolean rather than accept a decoded
// default.
struct probeReply {
  // A boolean, or the reply is no probe reply.
  json::Value Present;
};
inline constexpr auto JsonFields(const statusReply*) {
  return json::Fields(json::Member("development", &statusReply::Development));
}
inline constexpr auto JsonFields(const probeReply*) {
  return json::Fields(json::Member("present", &probeReply::Present));
}

// Any decode Error becomes nullopt, and callers replace it with their own message.
template <typename T>
std::optional<T> decodeReply(std::string_view text) {
  T value;
  try {
    json::Decode(text, value);
  } catch (const Error&) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> strictBase64(std::string_view text) {
  try {
    return encoding::Base64DecodeStrict(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Every request uses wire version 1; the status request passes an empty session.
devwire::Request request(std::string_view operation, const std::string& session) {
  devwire::Request r;
  r.Version = 1;
  r.Operation = std::string(operation);
  r.Session = session;
  return r;
}

// Returns nullopt both for an undecodable reply and for a reply without a development member.
std::optional<devwire::Status> deviceStatus(const Context& ctx, const Target& target) {
  const auto reply = decodeReply<statusReply>(target.Call(ctx, request("status", "")));
  if (!reply) return std::nullopt;
  return reply->Development;
}

// An object this run saved, read back.
std::string readBack(const LocalObject& object) {
  // Reads at most kMaxReplyBytes and refuses a file that holds more.
  platform::BoundedRead read = platform::ReadBounded(object.File, kMaxReplyBytes);
  if (read.OverLimit) throw Error("local image metadata too large");
  return std::move(read.Data);
}

bool sameClaims(const protocol::LocalModeClaims& a, const protocol::LocalModeClaims& b) {
  // Every member is always written, so equal texts are equal claims.
  return json::Encode(a) == json::Encode(b);
}

// The key that signs this session's deployments, which the portal must have authorized.
Key signingKey(const Target& target, const protocol::LocalModeClaims& claims) {
  Key key;
  // The target's own signing key wins; otherwise the developer key file is read, and an unreadable
  // file is reported as a key mismatch.
  if (target.SigningKey) {
    key = *target.SigningKey;
  } else {
    try {
      ReadPrivate(target.DeveloperKey, key);
    } catch (const Error&) {
      throw Error("developer key differs from portal-authorized session");
    }
  }
  // The key's public text must equal the key the session claims name.
  if (key.Public != claims.DeveloperPublicKey) {
    throw Error("developer key differs from portal-authorized session");
  }
  return key;
}

// A local file's bytes as a request payload: at most size of them.
PayloadReader fileReader(platform::File& file, std::int64_t size) {
  // The remaining count is shared, so every copy of the reader stops at size bytes even when the
  // file is longer. For size 10 and an 8-byte buffer, the reads ask for 8, then 2, then return 0.
  auto left = std::make_shared<std::uint64_t>(static_cast<std::uint64_t>(size));
  return [&file, left](std::span<char> buffer) -> std::size_t {
    if (*left == 0) return 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *left));
    const std::size_t n = file.Read(std::as_writable_bytes(buffer.subspan(0, want)));
    *left -= n;
    return n;
  };
}

// Uploads each object the device does not hold yet.
void upload(const Context& ctx, const Target& target, const std::string& session,
            const std::vector<LocalObject>& objects) {
  for (const LocalObject& object : objects) {
    devwire::Request probe = request("probe", session);
    probe.Object = object.Object;
    // Each object is probed first, and a true Present skips its upload.
    const auto reply = decodeReply<probeReply>(target.Call(ctx, probe));
    if (!reply || !reply->Present.IsBool()) throw Error("invalid cache probe");
    if (reply->Present.GetBool()) continue;
    // The file is opened with links refused before its bytes are streamed in an object request.
    platform::File file = platform::OpenRegular(object.File, platform::Links::Refuse);
    devwire::Request put = request("object", session);
    put.Object = object.Object;
    target.Call(ctx, put, fileReader(file, object.Object.Size));
  }
}

// Replaces the service's image by the image built for it, and uploads what the device lacks.
void syncService(const Context& ctx, const Target& target, const devwire::Base& base,
                 protocol::Manifest& working, const std::string& name, const ServiceSync& service,
                 const std::string& tempDir, const std::string& session) {
  protocol::Service* entry = nullptr;
  // If several services share the name, the last one wins. The service must also have an image in
  // the base.
  for (protocol::Service& s : working.Services) {
    if (s.Name == name) entry = &s;
  }
  const auto image = base.Images.find(name);
  if (entry == nullptr || image == base.Images.end()) {
    throw Error("sync service is outside entry deployment");
  }
  std::string manifest, config;
  std::vector<LocalObject> objects;
  // A layout builds the image from scratch; otherwise the base image's manifest and config are the
  // starting point.
  if (!service.Layout.empty()) {
    managedImage layout = ManagedLayout(ctx, service.Layout);
    manifest = std::move(layout.Manifest);
    config = std::move(layout.Config);
    objects = std::move(layout.Objects);
  } else {
    manifest = image->second.Manifest.Data();
    config = image->second.Config.Data();
  }
  // The starting digest is that of the manifest itself, and it stays so when no files are
  // overlaid.
  std::string digest = "sha256:" + crypto::Sha256Hex(manifest);
  // Each file is overlaid on the result of the previous one; the overlay's third and fourth
  // objects are read back as the new config and manifest.
  for (const SyncFile& file : service.Files) {
    overlayResult layer = Overlay(ctx, tempDir, {file}, manifest, config);
    // The uncompressed layer stays here: the device gets its gzip copy.
    objects.insert(objects.end(), layer.Objects.begin() + 1, layer.Objects.end());
    config = readBack(layer.Objects[2]);
    manifest = readBack(layer.Objects[3]);
    digest = layer.Digest;
  }
  // Uploads happen before the manifest changes, so a failed upload leaves the working manifest as
  // it was.
  upload(ctx, target, session, objects);
  const std::size_t pinned = entry->Image.find(kPinned);
  if (pinned == std::string::npos) throw Error("immutable base image required");
  // For example, "repo@sha256:old" becomes "repo@" followed by the digest, which already starts
  // with "sha256:".
  entry->Image = entry->Image.substr(0, pinned) + "@" + digest;
}

// Whether the device runs assignment now: confirmed, and nothing else waiting to replace it.
bool runs(const std::optional<devwire::Status>& status, const protocol::Assignment& assignment) {
  // No status, no current checkpoint or no confirmed release means the assignment is not running.
  if (!status || !status->Current || !status->Current->Confirmed) return false;
  const devwire::Checkpoint& current = *status->Current;
  return current.Confirmed->Release.ID == assignment.Release.ID &&
         (!current.Pending || current.Pending->Release.ID == assignment.Release.ID);
}

}  // namespace

protocol::Manifest localDeclaration(const protocol::Assignment& assignment,
                                    std::string_view publicKey) {
  // The declaration must verify against publicKey, and a manifest that still lists platforms is
  // refused.
  protocol::Manifest manifest = assignment.verifyDeclaration(publicKey);
  if (manifest.Platforms) throw Error("local sync requires a board-projected manifest");
  return manifest;
}

protocol::Assignment sign(const Key& key, std::int64_t generation,
                          const protocol::Manifest& manifest) {
  const std::optional<std::string> privateKey = strictBase64(key.Private);
  const std::optional<std::string> publicKey = strictBase64(key.Public);
  // The checks are decode, 64-byte private key, 32-byte public key, and the private key's second
  // half equal to the public key.
  if (!privateKey || privateKey->size() != 2 * kSeedBytes || !publicKey ||
      publicKey->size() != kSeedBytes || privateKey->substr(kSeedBytes) != *publicKey) {
    throw Error("invalid developer key");
  }
  const std::string payload = json::Encode(manifest);
  protocol::Assignment assignment;
  assignment.Generation = generation;
  // The release id is the SHA-256 hex of the exact payload text that is signed and sent.
  assignment.Release.ID = crypto::Sha256Hex(payload);
  assignment.Release.Payload = encoding::Base64Encode(payload);
  assignment.Release.Signature =
      encoding::Base64Encode(crypto::SignEd25519(privateKey->substr(0, kSeedBytes), payload));
  // The new assignment is verified with the key's own public key before it is returned.
  localDeclaration(assignment, *publicKey);
  return assignment;
}

void Target::Sync(const Context& ctx, std::int64_t version,
                  const std::map<std::string, ServiceSync>& services,
                  const std::string& tempDir) const {
  // Only configuration version 1 with at least one service is accepted.
  if (version != 1 || services.empty()) {
    throw Error("versioned local sync configuration required");
  }
  const std::optional<devwire::Status> status = deviceStatus(ctx, *this);
  // The device must report claims and a report whose phase is "local".
  if (!status || !status->Claims || !status->Report || status->Report->Phase != "local") {
    throw Error("wait for acknowledged local mode");
  }
  const protocol::LocalModeClaims claims = *status->Claims;
  const Key key = signingKey(*this, claims);

  const auto base = decodeReply<devwire::Base>(Call(ctx, request("base", claims.Session)));
  // The claims returned with the base must encode the same as those in the status, otherwise the
  // session changed in between.
  if (!base || !base->Status.Claims || !sameClaims(*base->Status.Claims, claims)) {
    throw Error("local session changed during attach");
  }
  if (base->Manifest.Platforms) throw Error("local sync requires a board-projected manifest");
  const std::optional<devwire::Checkpoint>& current = base->Status.Current;
  // The generation is one above the current report's generation, and 1 when the device has none.
  const std::int64_t generation = current ? current->Report.Generation + 1 : 1;
  protocol::Manifest working = base->Manifest;
  // When the device has a confirmed assignment, the working manifest starts from that assignment's
  // verified declaration instead of the base manifest.
  if (current && current->Confirmed) {
    std::string publicKey;
    try {
      publicKey = encoding::Base64Decode(key.Public);
    } catch (const Error&) {
    }
    working = localDeclaration(*current->Confirmed, publicKey);
  }
  // Services are synced in map order, each changing the same working manifest.
  for (const auto& [name, service] : services) {
    syncService(ctx, *this, *base, working, name, service, tempDir, claims.Session);
  }
  const protocol::Assignment assignment = sign(key, generation, working);
  // The device already runs this very manifest.
  if (runs(base->Status, assignment)) return;
  devwire::Request apply = request("apply", claims.Session);
  apply.Assignment = assignment;
  // The apply reply is not read; confirmation comes only from the status request below.
  Call(ctx, apply);
  // Confirmed only once the device says it runs it: a device may keep another release pending.
  if (!runs(deviceStatus(ctx, *this), assignment))
    throw Error("device has not confirmed the local deployment");
}

}  // namespace molv::localdev
