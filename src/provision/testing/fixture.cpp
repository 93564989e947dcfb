/*
 * Stands up a fake management service and image registry for provisioning tests. TestKey makes
 * throwaway Ed25519 keys, and ManifestJSON and SignedRelease build signed application releases.
 * Publication serves a platform release from a loopback TestServer: its constructor splits the
 * base file into part blobs and calls Publish, which signs releaseJSON with platformKey, wraps it
 * in a configuration blob and an OCI manifest, and rebuilds the record and grant replies. Every
 * request goes through answer, which logs it under mu_ and picks a reply from routes, one-shot
 * overrides, release routes, blobs or the manifest. Tests edit the public fields and then call
 * Publish or RefreshRecord so the served documents match.
 */
#include "provision/testing/fixture.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace molv::provision::testing {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds an Ed25519 key from the raw seed and throws instead of returning a null key, so callers
// never test the result.
PKey privateKey(const std::string& seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519,
                                        nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()),
                                        seed.size()),
           &EVP_PKEY_free);
  if (!key) throw std::runtime_error("ed25519 key");
  return key;
}

// Produces s as a JSON string literal, quotes included, so names can be spliced into the
// hand-built JSON below.
std::string quoted(const std::string& s) { return json::Encode(s); }

}  // namespace

// Only the seed is kept. Sign rebuilds the key from it each time, and the public half is read out
// once here.
TestKey::TestKey() {
  const auto seed = crypto::RandomBytes(32);
  seed_.assign(seed.begin(), seed.end());
  PKey key = privateKey(seed_);
  // n is the buffer size going in and the written length coming out. Ed25519 public keys are 32
  // bytes, so public_ is sized to match.
  std::size_t n = 32;
  public_.resize(32);
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_.data()), &n);
}

std::string TestKey::PublicBase64() const { return encoding::Base64Encode(public_); }

// Ed25519 signs the whole message in one pass, so the context takes no digest and the one-shot
// EVP_DigestSign is used; the signature string is fixed at 64 bytes.
std::string TestKey::Sign(const std::string& message) const {
  PKey key = privateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t n = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(),
                     reinterpret_cast<unsigned char*>(signature.data()),
                     &n,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("ed25519 sign");
  }
  return signature;
}

std::string HTTPReply(int status, const std::string& body) {
  // Any status other than 200 gets the reason phrase "Status".
  return molv::testing::TestServer::Response(status, status == 200 ? "OK" : "Status", {}, body);
}

// The JSON is left unclosed until the return so that a boot splash can be appended as one more
// top-level key; the image reference carries a digest of 64 'a' characters.
std::string ManifestJSON(int version, bool bootSplash) {
  std::string m = R"({"schemaVersion":)" + std::to_string(version) +
                  R"(,"architecture":"arm64","services":[{"startup":"automatic","name":"worker",)"
                  R"("image":"registry.example/app@sha256:)" +
                  std::string(64, 'a') +
                  R"(","health":"running"}],"platforms":{"nanopi-m5":{"services":["worker"]}})";
  if (bootSplash) {
    // 18 is the length of "health":"running", so exactly that field is swapped for container
    // health plus the host display and graphics-ownership fields.
    m.replace(m.find(R"("health":"running")"),
              18,
              R"("health":"container","host":{"display":true},"ownsGraphics":true)");
    m +=
        R"(,"bootSplash":{"pngBase64":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+)"
        R"(M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="})";
  }
  return m + "}";
}

// The id is the hex SHA-256 of the manifest bytes; the manifest and a signature over those same
// raw bytes are both sent Base64-encoded.
protocol::Release SignedRelease(const TestKey& key, const std::string& manifest) {
  return {crypto::Sha256Hex(manifest),
          encoding::Base64Encode(manifest),
          encoding::Base64Encode(key.Sign(manifest))};
}

// The server is started first because Origin(), which the profile uses below, comes from it.
// fileJSON registers the base file's part blobs, and parts records the same split: 1000 bytes at
// 600 per part give parts of 600 and 400.
Publication::Publication(std::string baseBytes, std::size_t partSize)
    : base(std::move(baseBytes)), partSize_(partSize) {
  server_ = std::make_unique<molv::testing::TestServer>(
      [this](const std::string& raw) { return answer(raw); });
  // keyID is the hex SHA-256 of the platform key's raw public bytes, and the profile maps that id
  // to the key.
  keyID = crypto::Sha256Hex(platformKey.Public());
  const std::string files = "[" + fileJSON({"installer-sd.img.xz", base}) + "]";
  parts.clear();
  for (std::size_t at = 0; at < base.size(); at += partSize_) {
    const std::string piece = base.substr(at, partSize_);
    parts.push_back(
        {"sha256:" + crypto::Sha256Hex(piece), static_cast<std::int64_t>(piece.size())});
  }
  releaseJSON = R"({"version":"1.2.3","board":"nanopi-m5","medium":"nvme",)"
                R"("compatibility":"molvex,nanopi-m5-nvme-v1","files":)" +
                files +
                R"(,"provisioning":{"schemaVersion":1,"targetSelection":"single-nvme-v1",)"
                R"("applicationManifestVersions":[9]}})";

  profile_.SchemaVersion = 2;
  profile_.DeviceAllowance = op::deviceAllowance(5);
  profile_.Organization = kTeam;
  profile_.Fleet = "p1";
  profile_.Board = "nanopi-m5";
  profile_.Medium = "nvme";
  profile_.PlatformVersion = "1.2.3";
  profile_.Coordinator = Origin();
  profile_.Token = "acme.p1.batch-1.secret";
  profile_.BatchID = "batch-1";
  profile_.ReleasePublicKey = releaseKey.PublicBase64();
  // Artifacts gets the public half of a fresh key that nothing in this fixture signs with.
  profile_.Artifacts = {Origin(), TestKey().PublicBase64()};
  profile_.PlatformPublicKeys = {{keyID, platformKey.PublicBase64()}};
  // Publish comes last because it needs releaseJSON and Origin, and it sets the profile's
  // PlatformReleaseID.
  Publish();
}

// The server is stopped before any member is destroyed. Members die in reverse order, so mu_ and
// seen_, which are declared after server_, would otherwise go while its thread could still be
// inside answer.
Publication::~Publication() { server_.reset(); }

std::string Publication::Origin() const { return server_->Origin(); }

op::Client Publication::Client() const {
  return op::Client{op::Profile{Origin(), kTeam, "", kToken}};
}

// Order matters here: releaseID must exist before the record is built, and the configuration's
// digest before the manifest that points at it. The platform signature covers a domain tag, a NUL
// byte and the Base64 payload, not the raw JSON. grantReplies is reset to a single reply, so any
// scripted grant replies must be set after each Publish.
void Publication::Publish() {
  releaseID = crypto::Sha256Hex(releaseJSON);
  profile_.PlatformReleaseID = releaseID;
  const std::string payload = encoding::Base64Encode(releaseJSON);
  const std::string signature = encoding::Base64Encode(
      platformKey.Sign(std::string("molvex-platform-release-v1") + '\0' + payload));
  configuration = R"({"architecture":"arm64","molvexPlatform":{"id":")" + releaseID +
                  R"(","keyId":")" + keyID + R"(","payload":")" + payload + R"(","signature":")" +
                  signature + R"("}})";
  // The configuration is stored under its "sha256:" digest so the blob route can serve it;
  // manifestDigest below is kept as bare hex.
  const std::string configDigest = "sha256:" + crypto::Sha256Hex(configuration);
  blobs[configDigest] = configuration;
  manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
             R"("config":{"mediaType":"application/vnd.molvex.platform.v1+json","digest":")" +
             configDigest + R"(","size":)" + std::to_string(configuration.size()) +
             R"(},"layers":[]})";
  manifestDigest = crypto::Sha256Hex(manifest);
  RefreshRecord();
  grantReplies = {R"({"token":")" + grantToken + R"(","repository":")" + Repository() +
                  R"(","origin":")" + Origin() + R"("})"};
}

// Follows board_ and medium_, so SetRelease changes the repository; the defaults give
// acme/platform-os-nanopi-m5-nvme.
std::string Publication::Repository() const {
  return std::string(kTeam) + "/platform-os-" + board_ + "-" + medium_;
}

// Splits the bytes into partSize_ pieces and lists each piece's digest and size. As a side effect,
// each piece is stored as a blob and its digest is added to partDigests_ for IsPart. Empty bytes
// give an empty parts list.
std::string Publication::fileJSON(const FileSpec& file) {
  std::string json = R"({"name":)" + quoted(file.Name) + R"(,"sha256":")" +
                     crypto::Sha256Hex(file.Bytes) + R"(","bytes":)" +
                     std::to_string(file.Bytes.size()) + R"(,"parts":[)";
  for (std::size_t at = 0; at < file.Bytes.size(); at += partSize_) {
    std::string piece = file.Bytes.substr(at, partSize_);
    const std::string digest = "sha256:" + crypto::Sha256Hex(piece);
    if (at > 0) json += ",";
    json += R"({"digest":")" + digest + R"(","size":)" + std::to_string(piece.size()) + "}";
    partDigests_.insert(digest);
    blobs[digest] = std::move(piece);
  }
  return json + "]}";
}

void Publication::SetRelease(const std::string& board, const std::string& medium,
                             const std::vector<FileSpec>& files, const std::string& provisioning) {
  board_ = board;
  medium_ = medium;
  profile_.Board = board;
  profile_.Medium = medium;
  std::string list;
  for (const FileSpec& file : files) list += (list.empty() ? "" : ",") + fileJSON(file);
  // Compatibility is derived from the board and medium: nanopi-m5 on nvme gives
  // "molvex,nanopi-m5-nvme-v1". An empty provisioning drops the key entirely. Blobs and part
  // digests from earlier releases stay registered.
  releaseJSON = R"({"version":"1.2.3","board":)" + quoted(board) + R"(,"medium":)" +
                quoted(medium) + R"(,"compatibility":)" +
                quoted("molvex," + board + "-" + medium + "-v1") + R"(,"files":[)" + list + "]" +
                (provisioning.empty() ? "" : R"(,"provisioning":)" + provisioning) + "}";
  Publish();
}

// Seven is the length of "/blobs/", so the rest of the target is the "sha256:" digest checked
// against the recorded parts.
bool Publication::IsPart(const std::string& target) const {
  const auto blob = target.find("/blobs/");
  return blob != std::string::npos && partDigests_.count(target.substr(blob + 7)) > 0;
}

bool Publication::PartsRead() const {
  // Locked because answer appends to seen_ from the server's thread.
  std::lock_guard lock(mu_);
  for (const Seen& s : seen_) {
    if (IsPart(s.target)) return true;
  }
  return false;
}

void Publication::RefreshRecord() {
  const std::string repository = Repository();
  const std::string host = Origin().substr(std::string("http://").size());
  recordJSON = R"({"id":")" + releaseID + R"(","keyId":")" + keyID + R"(","image":)" +
               quoted(host + "/" + repository + "@sha256:" + manifestDigest) + R"(,"release":)" +
               releaseJSON + "}";
}

// Describes the constructor's base file from base and parts; SetRelease does not change it.
provisionFile Publication::File() const {
  return {"installer-sd.img.xz",
          crypto::Sha256Hex(base),
          static_cast<std::int64_t>(base.size()),
          parts};
}

std::vector<Seen> Publication::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

molv::testing::Reply Publication::answer(const std::string& raw) {
  const auto lineEnd = raw.find("\r\n");
  const std::string line = raw.substr(0, lineEnd);
  Seen seen;
  seen.method = line.substr(0, line.find(' '));
  // The target lies between the first and last spaces of the request line: "GET /v2/x HTTP/1.1"
  // gives method "GET" and target "/v2/x".
  seen.target = line.substr(seen.method.size() + 1, line.rfind(' ') - seen.method.size() - 1);
  // The search starts with CRLF so that only a header line beginning "Authorization: " (17
  // characters) matches.
  const auto auth = raw.find("\r\nAuthorization: ");
  if (auth != std::string::npos) {
    const auto start = auth + 17;
    seen.authorization = raw.substr(start, raw.find("\r\n", start) - start);
  }
  // onRequest runs before mu_ is taken, so it may call Requests or PartsRead without deadlocking
  // on the non-recursive mutex.
  if (onRequest) onRequest(seen.target);
  std::lock_guard lock(mu_);
  seen_.push_back(seen);
  const std::string& t = seen.target;
  // Exact routes win. A queued override comes next and is consumed; once a target's queue is
  // empty, the request falls through to the normal answer.
  if (auto it = routes.find(t); it != routes.end()) return {HTTPReply(200, it->second)};
  if (auto it = overrides.find(t); it != overrides.end() && !it->second.empty()) {
    molv::testing::Reply reply = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return reply;
  }
  const std::string team = std::string("/v1/organizations/") + kTeam + "/platform-releases/";
  if (t.rfind(team, 0) == 0) {
    if (seen.method == "POST" && t.ends_with("/artifact-capability")) {
      // Each grant request takes the next reply and the last one repeats: with three replies, the
      // fifth request (n = 4) gets index 2. Any other path under the team's releases is answered
      // with the record.
      const std::size_t n = static_cast<std::size_t>(grants_++);
      return {HTTPReply(200, grantReplies[std::min(n, grantReplies.size() - 1)])};
    }
    return {HTTPReply(200, recordJSON)};
  }
  const auto blob = t.find("/blobs/");
  if (blob != std::string::npos) {
    auto it = blobs.find(t.substr(blob + 7));
    if (it != blobs.end()) return {HTTPReply(200, it->second)};
  }
  // The manifest is served only by its own digest, under any repository; anything unmatched gets a
  // registry-style 404.
  if (t.find("/manifests/sha256:" + manifestDigest) != std::string::npos) {
    return {HTTPReply(200, manifest)};
  }
  return {HTTPReply(404, R"({"errors":[{"code":"NOT_FOUND"}]})")};
}

}  // namespace molv::provision::testing
