// molv releases list | show | publish
#include "core/encoding.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "platform/file.h"
#include "protocol/manifest.h"
#include "protocol/release.h"

namespace molv::op {

namespace {

// An application manifest is small; a bigger file is not one.
constexpr std::size_t kManifestLimit = 32 * 1024;

}  // namespace

// Builds are listed under "/builds", one page per --cursor.
void releasesList(const commandRun& r) {
  json::Value reply;
  r.get(withCursor("/builds", r.o.cursor), reply);
  writeResult(r.o, r.out, reply);
}

void releasesShow(const commandRun& r) {
  json::Value reply;
  // --version selects a build, else --release selects a release; both are path-escaped before
  // going into the path.
  r.get(r.o.version.empty() ? "/releases/" + encoding::PathEscape(r.o.release)
                            : "/builds/" + encoding::PathEscape(r.o.version),
        reply);
  writeResult(r.o, r.out, reply);
}

// Publishing: the service signs the manifest as a release, and the build is recorded against it
// once the release is the one that was asked for.
void releasesPublish(const commandRun& r) {
  const auto& o = r.o;
  // All six values are required; only runURL is optional.
  if (o.manifest.empty() || o.version.empty() || o.repository.empty() || o.revision.empty() ||
      o.sourceImage.empty() || o.managedImage.empty()) {
    throw Error(
        "manifest, version, repository, revision, source-image and managed-image are required");
  }
  // The manifest is read bounded at 32 KiB and refused when over it, before any decoding.
  auto file = platform::ReadBounded(o.manifest, kManifestLimit);
  if (file.OverLimit) throw Error("manifest too large");
  protocol::Manifest manifest;
  try {
    // Trailing data gets its own message, and other decode errors pass through unchanged.
    json::DecodeStrict(file.Data, manifest);
  } catch (const json::TrailingDataError&) {
    throw Error("trailing manifest content");
  }
  manifest.Validate();
  bool named = false;
  // The managed image must be the image of at least one manifest service.
  for (const auto& service : manifest.Services) named = named || service.Image == o.managedImage;
  if (!named) throw Error("managed image is absent from manifest");

  protocol::Release release;
  r.client().Request(r.ctx, "POST", "/releases", &manifest, &release);
  std::string payload;
  try {
    // A release payload that is not valid base64 is reported as an invalid release.
    payload = encoding::Base64Decode(release.Payload);
  } catch (const Error&) {
    throw Error("invalid published release");
  }
  // The release ID must equal the SHA-256 hex of the decoded payload, so the build is recorded
  // only against content that matches its id.
  if (crypto::Sha256Hex(payload) != release.ID) throw Error("published release identity mismatch");

  body source{{"repository", raw(o.repository)}, {"revision", raw(o.revision)}};
  // runURL is sent only when given.
  if (!o.runURL.empty()) source.emplace("runURL", raw(o.runURL));
  body build{{"managedImage", raw(o.managedImage)},
             {"releaseId", raw(release.ID)},
             {"source", raw(source)},
             {"sourceImage", raw(o.sourceImage)},
             {"version", raw(o.version)}};
  json::Value reply;
  r.send("POST", "/builds", build, reply);
  writeResult(o, r.out, reply);
}

}  // namespace molv::op
