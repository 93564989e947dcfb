/*
 * Fills a private cache directory with the manifest, configuration and layers of each service
 * image in a signed application release; each file is named by its SHA-256 digest and checked by
 * size and hash before use. Fetch verifies the release and calls fetch for each manifest and
 * configuration. For a layer not already valid in the cache, it calls rebuildLayer, which gets the
 * layer's full object through fetch and inflates it. fetch streams each download into a Scratch
 * file, hashes it on the way, counts it in transferred_ against the per-Fetch budget and hands it
 * to publish. The index it returns lists objects in digest order and is rechecked by
 * ValidateClosure.
 */
#include "provisionapp/fetch.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "net/http.h"
#include "platform/file.h"
#include "platform/link.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"
#include "provisionapp/gzip_layer.h"
#include "provisionapp/oci.h"

namespace molv::provisionapp {

namespace {

// Bytes gathered from the response before they are hashed and written in one piece (1 << 20, that
// is 1 MiB).
constexpr std::size_t kWritePiece = 1 << 20;

// A new private temporary file in the cache directory; its name goes on every way out, also after
// the data was published under another name.
class Scratch {
 public:
  // The guard is armed only after privatefile::Create made the file, so the name is removed on
  // every later exit, including a failed verification or a failed publish.
  explicit Scratch(const std::string& dir)
      : path_(platform::Join(dir, std::string(kScratchPrefix) + crypto::RandomHex(16))),
        file_(privatefile::Create(path_)) {
    guard_.Arm(path_);
  }
  const std::string& Path() const { return path_; }
  platform::File& File() { return file_; }

 private:
  std::string path_;
  // Before the file, so that the file is closed before its name is removed.
  platform::RemoveGuard guard_;
  platform::File file_;
};

// The cache file of a digest: its 64 hexadecimal digits.
std::string cachePath(const std::string& dir, std::string_view digest) {
  // Drops the first seven characters unchecked, so every caller must pass a digest that starts
  // with "sha256:".
  return platform::Join(dir, digest.substr(std::string_view("sha256:").size()));
}

// A cache file opened for reading after its check: a special file put under its name since fails
// at once instead of holding the run.
platform::File openCached(const std::string& path) {
  // Links::Refuse keeps a symbolic link placed under a cache name from being followed.
  return platform::OpenRegular(path, platform::Links::Refuse);
}

// The first kMaxMetadataBytes of a checked cache file.
std::string readCached(const std::string& path) {
  platform::File file = openCached(path);
  // The bound matches the limit fetch uses for a manifest of unknown size.
  return platform::ReadBounded(file, static_cast<std::size_t>(kMaxMetadataBytes)).Data;
}

// Gives the finished file its cache name. A valid file already there (another run's) is kept. An
// invalid one is left alone and fails the call, unless replaceInvalid is set: a rebuilt layer
// replaces it, as a layer is made again from its verified full object whenever it is wanted.
void publish(const Context& ctx, const std::string& from, const std::string& to,
             std::string_view digest, std::int64_t size, bool replaceInvalid = false) {
  try {
    // A link fails when the name is taken, so a file placed there by another run is never
    // overwritten on this path.
    platform::Link(from, to);
    return;
  } catch (const Error&) {
    // A file that already verifies is as good as ours; the scratch copy is left for its guard to
    // remove.
    if (cached(ctx, to, digest, size)) return;
    // The link's own error reaches the caller, with the system's message naming both paths.
    if (!replaceInvalid) throw;
  }
  try {
    // Only a rebuilt layer gets here; if the replace fails but a valid file now holds the name,
    // the call still succeeds.
    platform::ReplaceFile(from, to);
  } catch (const Error&) {
    if (!cached(ctx, to, digest, size)) throw;
  }
}

// Whether e was the client's refusal of a redirect.
bool redirectRefused(const Error& e, std::string_view refusal) {
  // Only a nested Error whose message equals the configured refusal counts; any other cause, or
  // none, does not.
  if (!e.Cause()) return false;
  try {
    std::rethrow_exception(e.Cause());
  } catch (const Error& cause) {
    return cause.Message() == refusal;
  } catch (const std::exception&) {
    return false;
  }
}

// Given to the client in Fetch and matched by redirectRefused, so both sides use this one text.
constexpr std::string_view kRedirectRefused = "preload redirect refused";

// Not an Error, so the catch for transport errors does not mark the download failed; the length
// check below does.
struct StopTransfer {};

}  // namespace

bool cached(const Context& ctx, const std::string& path, std::string_view digest,
            std::int64_t size) {
  try {
    // The privacy check comes first, so a file with the wrong owner or permissions fails before it
    // is read.
    privatefile::CheckFile(path);
    auto file = openCached(path);
    // A negative size never matches, and a length mismatch is found without hashing.
    if (size < 0 || file.Size() != static_cast<std::uint64_t>(size)) return false;
    FileReader reader(file);
    return "sha256:" + Hash(ctx, reader, static_cast<std::uint64_t>(size)) == digest;
  } catch (const ContextError&) {
    // Cancellation must reach the caller; any other failure only means the file cannot be used.
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

Fetcher::ImageName Fetcher::image(std::string_view reference) const {
  bool ok = true;
  url::URL origin;
  try {
    origin = url::Parse(RegistryOrigin);
  } catch (const Error&) {
    ok = false;
  }
  ok = ok && !origin.Host.empty() && !origin.HasUser && origin.Path.empty() && !origin.HasQuery &&
       !origin.HasFragment &&
       (origin.Scheme == "https" || (origin.Scheme == "http" && Loopback &&
                                     (origin.Host == "127.0.0.1" || origin.Host == "localhost")));
  if (!ok) throw Error("invalid preload registry origin");

  // Host and port exactly as the origin writes them.
  const std::string authority = RegistryOrigin.substr(RegistryOrigin.find("://") + 3) + "/";
  // The trailing slash on the authority keeps registry.example.evil/... from matching the origin
  // registry.example.
  if (!reference.starts_with(authority)) {
    throw Error("preload image belongs to another registry");
  }
  const std::string_view rest = reference.substr(authority.size());
  const auto at = rest.find('@');
  const std::string_view repository = rest.substr(0, at);
  // A valid reference has the form team/app@digest: exactly one slash and none of ?, #, % or
  // backslash, because the repository is pasted unescaped into the request path.
  if (at == std::string_view::npos || !ValidDigest(rest.substr(at + 1)) ||
      std::count(repository.begin(), repository.end(), '/') != 1 ||
      repository.find_first_of("?#%\\") != std::string_view::npos) {
    throw Error("invalid preload image reference");
  }
  return ImageName{std::string(repository), std::string(rest.substr(at + 1))};
}

std::string Fetcher::fetch(const Context& ctx, net::Client& client, const std::string& reference,
                           const std::string& repository, std::string_view kind,
                           const std::string& digest, std::int64_t size) {
  const std::string path = cachePath(CacheDir, digest);
  std::optional<platform::FileStatus> there;
  try {
    // Lstat looks at the name itself. Only a missing name leads to a download.
    there = platform::Lstat(path);
  } catch (const SystemError& e) {
    if (e.Kind() != ErrorKind::NotFound) throw;
  }
  if (there) {
    // A manifest (size 0) has no size from elsewhere, so its own length is hashed, but only for a
    // regular file of 1 to kMaxMetadataBytes bytes.
    if (size > 0) {
      if (cached(ctx, path, digest, size)) return path;
    } else if (there->Type == platform::FileType::Regular && there->Size >= 1 &&
               there->Size <= static_cast<std::uint64_t>(kMaxMetadataBytes) &&
               cached(ctx, path, digest, static_cast<std::int64_t>(there->Size))) {
      return path;
    }
    // A name that fails its check is left in place and stops the run instead of being downloaded
    // over.
    throw Error("existing preload cache failed verification");
  }
  if (!Credential) throw Error("application artifact credential source required");
  const std::int64_t limit = size > 0 ? size : kMaxMetadataBytes;
  // Checked before the token or any request, using the most the transfer could be. A manifest
  // reserves the whole metadata bound, but only the bytes actually copied are added afterwards.
  if (limit > budget_ - transferred_) {
    throw Error("application preload transfer exceeds bounds");
  }
  const std::string token = Credential(ctx, reference);

  net::Request request(
      "GET", RegistryOrigin + "/v2/" + repository + "/" + std::string(kind) + "/" + digest);
  request.AddHeader("Authorization", "Bearer " + token);
  request.AddHeader("Accept-Encoding", "identity");
  // Standard registries answer a manifest request only for a media type the client accepts.
  if (kind == "manifests") request.AddHeader("Accept", std::string(kManifestMediaType));
  std::optional<net::Response> response;
  try {
    response.emplace(client.Do(ctx, request));
  } catch (const Error& e) {
    // A failure caused by cancellation surfaces as the context's own error before any other
    // message replaces it.
    ctx.Check();
    if (redirectRefused(e, kRedirectRefused)) throw Error(std::string(kRedirectRefused));
    throw Error("application preload transport failed");
  }
  if (response->Status() != 200) {
    throw Error("application preload transport returned " + std::to_string(response->Status()));
  }

  Scratch scratch(CacheDir);
  crypto::Sha256 sha;
  std::int64_t copied = 0;
  bool failed = false;
  std::string piece;
  piece.reserve(kWritePiece);
  const auto flush = [&] {
    sha.Update(piece);
    scratch.File().Write(piece);
    piece.clear();
  };
  try {
    response->StreamBody([&](std::string_view chunk) {
      // At most limit + 1 - copied bytes are kept, so copied never exceeds limit + 1. Example:
      // with limit 100 and a 150-byte chunk, 101 bytes are kept, copied is 101 > 100 and the
      // transfer stops, to fail the check below.
      const auto take = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), limit + 1 - copied));
      piece.append(chunk.substr(0, take));
      copied += static_cast<std::int64_t>(take);
      if (piece.size() >= kWritePiece) flush();
      if (copied > limit) throw StopTransfer{};
    });
    // Writes the remainder under kWritePiece. This is skipped after StopTransfer, whose download
    // fails verification anyway.
    flush();
  } catch (const StopTransfer&) {
  } catch (const ContextError&) {
    // Bytes received before a cancellation still count against the budget.
    transferred_ += copied;
    throw;
  } catch (const Error&) {
    failed = true;
  }
  transferred_ += copied;
  ctx.Check();
  const crypto::Digest sum = sha.Final();
  // A short, overlong or wrongly sized body, or a wrong hash, all fail the same way; the guard
  // then removes the scratch file.
  if (failed || copied > limit || (size > 0 && copied != size) ||
      "sha256:" + encoding::HexEncode(std::span<const std::uint8_t>(sum)) != digest) {
    throw Error("application preload download failed verification");
  }
  // Synced and closed before linking, so the cache name never refers to data still being written.
  scratch.File().Sync();
  scratch.File().Close();
  publish(ctx, scratch.Path(), path, digest, copied);
  return path;
}

std::string Fetcher::rebuildLayer(const Context& ctx, net::Client& client,
                                  const std::string& reference, const std::string& repository,
                                  const Object& layer, const Object& full) {
  // Through fetch, the full object comes from the cache when valid, or is otherwise downloaded
  // under the same budget, and it stays cached.
  const std::string fullPath =
      fetch(ctx, client, reference, repository, "blobs", full.Digest, full.Size);
  auto source = openCached(fullPath);
  Scratch scratch(CacheDir);
  // The returned hex digest of the inflated bytes is compared with the layer's digest.
  const std::string sum =
      InflateLayer(ctx, source, scratch.File(), static_cast<std::uint64_t>(layer.Size));
  if ("sha256:" + sum != layer.Digest) throw Error("preload layer inverse differs");
  scratch.File().Sync();
  scratch.File().Close();
  const std::string path = cachePath(CacheDir, layer.Digest);
  // replaceInvalid lets the rebuilt layer take the place of the damaged file that caused the
  // rebuild.
  publish(ctx, scratch.Path(), path, layer.Digest, layer.Size, true);
  return path;
}

Fetcher::Result Fetcher::Fetch(const Context& ctx, const protocol::Release& release) {
  Result result;
  result.Index.Board = Board;
  result.Index.SchemaVersion = 1;
  result.Index.Release = release;
  // The budget counts per call; bytes from an earlier Fetch do not count.
  transferred_ = 0;

  // The signature and board are checked before the cache directory is made or any connection
  // opened.
  const protocol::Manifest app =
      protocol::Assignment{.Generation = 1, .Release = release}.VerifyForBoard(Board, ReleaseKey);
  privatefile::EnsureDir(CacheDir);
  net::ClientOptions options;
  options.redirectRefusal = std::string(kRedirectRefused);
  options.proxy = net::ProxyMode::None;
  net::Client client(std::move(options));

  std::map<std::string, std::int64_t> objects;
  // emplace keeps the first entry for a digest, so an image shared by several services is listed
  // once.
  const auto record = [&](const std::string& digest, std::int64_t size, const std::string& path) {
    objects.emplace(digest, size);
    result.Files.emplace(digest, path);
  };
  for (const protocol::Service& service : app.Services) {
    const ImageName name = image(service.Image);
    if (Progress) {
      Progress("Preparing application image " + text::DisplayFilter(service.Name) + "\u2026");
    }

    const std::string manifestPath =
        fetch(ctx, client, service.Image, name.Repository, "manifests", name.Digest, 0);
    const std::string manifestBytes = readCached(manifestPath);
    const imageManifest m = manifest(manifestBytes);
    // The manifest is recorded with the length actually read.
    record(name.Digest, static_cast<std::int64_t>(manifestBytes.size()), manifestPath);

    const std::string configPath =
        fetch(ctx, client, service.Image, name.Repository, "blobs", m.Config.Digest, m.Config.Size);
    configOK(readCached(configPath), m);
    record(m.Config.Digest, m.Config.Size, configPath);

    for (const imageObject& l : m.Layers) {
      const Object layerObject{.Digest = l.Digest, .Size = l.Size};
      std::string path = cachePath(CacheDir, l.Digest);
      // Only a missing or invalid layer costs its full object, which fullTransport(l) gives from
      // the layer's entry.
      if (!cached(ctx, path, l.Digest, l.Size)) {
        path = rebuildLayer(
            ctx, client, service.Image, name.Repository, layerObject, fullTransport(l));
      }
      record(l.Digest, l.Size, path);
    }
  }

  // A map keeps the digests in ascending byte order.
  for (const auto& [digest, size] : objects) {
    result.Index.Objects.push_back(Object{.Digest = digest, .Size = size});
  }
  // The closure check reads each manifest and configuration back from the cache before the result
  // is returned.
  result.Index.Validate(ReleaseKey);
  ValidateClosure(
      [&](const std::string& digest) { return readCached(cachePath(CacheDir, digest)); },
      result.Index);
  return result;
}

protocol::Manifest decodeManifest(std::string_view payload) {
  protocol::Manifest m;
  json::Decode(encoding::Base64Decode(payload), m);
  return m;
}

void ValidateClosure(const std::function<std::string(const std::string& digest)>& read,
                     const Index& index) {
  // Only the services projected for the index's board decide what must be present.
  const protocol::Manifest app = decodeManifest(index.Release.Payload).ForBoard(index.Board);
  std::map<std::string, std::int64_t, std::less<>> listed;
  for (const Object& o : index.Objects) listed.emplace(o.Digest, o.Size);
  const auto has = [&](const std::string& digest, std::int64_t size) {
    const auto it = listed.find(digest);
    return it != listed.end() && it->second == size;
  };
  std::set<std::string> marked;
  for (const protocol::Service& service : app.Services) {
    const auto at = service.Image.find('@');
    // A tag reference such as team/app:latest has no '@' and is refused.
    const std::string digest = at == std::string::npos ? "" : service.Image.substr(at + 1);
    if (at == std::string::npos || !ValidDigest(digest))
      throw Error("invalid signed preload image");
    const auto it = listed.find(digest);
    // The same 1 to kMaxMetadataBytes range fetch accepts for a cached manifest.
    if (it == listed.end() || it->second < 1 || it->second > kMaxMetadataBytes) {
      throw Error("preload image manifest missing");
    }
    // Only manifests and configurations are read; a layer is checked by its listed digest and size
    // alone.
    const imageManifest m = manifest(read(digest));
    marked.insert(digest);
    if (!has(m.Config.Digest, m.Config.Size)) throw Error("preload configuration missing");
    configOK(read(m.Config.Digest), m);
    marked.insert(m.Config.Digest);
    for (const imageObject& l : m.Layers) {
      if (!has(l.Digest, l.Size)) throw Error("preload layer missing");
      marked.insert(l.Digest);
    }
  }
  // Every marked digest is in listed, so equal counts mean no object outside the closure and no
  // digest listed twice; a duplicate leaves marked smaller than the object count.
  if (marked.size() != index.Objects.size()) throw Error("unexpected preload objects");
}

}  // namespace molv::provisionapp
