/*
 * Checks a local OCI image layout that holds one managed image and lists the blobs a local sync
 * sends. ManagedLayout reads a bounded index.json, then uses one blobLoader to load the manifest
 * and config into memory. The same loader hashes each layer, and the full transport object its
 * plan names, straight from disk. checkFullTransport then proves that this object decompresses to
 * exactly the layer. The loader shares image.Objects with the caller, adds each distinct verified
 * blob once with its path and keeps a running cap on total size; any failed check throws.
 */
#include "localdev/layout.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <set>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/file_hash.h"
#include "crypto/sha256.h"
#include "localdev/objects.h"
#include "platform/file.h"
#include "provisionapp/gzip_layer.h"
#include "provisionapp/oci.h"

namespace molv::localdev {

namespace {

constexpr std::size_t kGzipHeaderBytes = 10;
constexpr std::size_t kReadBytes = 256 << 10;

// Lowercase hex only, exactly 64 digits; Path relies on this to strip the 7-character sha256:
// prefix.
bool validDigest(const std::string& digest) {
  static const RE2 pattern("sha256:[a-f0-9]{64}");
  return RE2::FullMatch(digest, pattern);
}

// Reads and checks the blobs of one layout, and lists each distinct one once.
class blobLoader {
 public:
  // Blobs live under dir/blobs/sha256, each named by the hex part of its digest.
  blobLoader(const Context& ctx, const std::string& dir, std::vector<LocalObject>& objects)
      : ctx_(ctx),
        dir_(platform::Join(platform::Join(dir, "blobs"), "sha256")),
        objects_(objects) {}

  // The blob's bytes when kept, else empty.
  std::string Load(const descriptor& d, bool keep) {
    // Kept blobs are held in memory, so they must also fit within the metadata limit.
    if (!validDigest(d.Digest) || d.Size < 0 || d.Size > kMaxBlobBytes ||
        (keep && d.Size > kMaxLayoutMetadataBytes)) {
      throw Error("invalid OCI object");
    }
    const std::string path = Path(d);
    std::optional<platform::FileStatus> status;
    // A failed Lstat counts as a missing blob; it shares one message with a file that is not
    // regular or whose size differs from the descriptor's.
    try {
      status = platform::Lstat(path);
    } catch (const Error&) {
    }
    if (!status || status->Type != platform::FileType::Regular ||
        status->Size != static_cast<std::uint64_t>(d.Size)) {
      throw Error("OCI object is missing or unsafe");
    }
    // Opening also refuses links.
    platform::File file = platform::OpenRegular(path, platform::Links::Refuse);
    std::string kept;
    std::string hex;
    try {
      if (keep) {
        contextReader reader(ctx_, file);
        std::array<std::byte, kReadBytes> buffer;
        // One byte past the size is enough to see that the blob is not the one described.
        while (kept.size() <= static_cast<std::size_t>(d.Size)) {
          const std::size_t n = reader.Read(buffer);
          if (n == 0) break;
          kept.append(reinterpret_cast<const char*>(buffer.data()), n);
        }
        hex = crypto::Sha256Hex(kept);
      } else {
        crypto::Sha256 sha;
        // Blobs that are not kept, the layers and full objects, are hashed straight from the file
        // with ctx checked through the callback, so they are never held in memory.
        crypto::HashFile(file, sha, [this] { ctx_.Check(); });
        hex = encoding::HexEncode(sha.Final());
      }
    } catch (const ContextError&) {
      throw;
    } catch (const Error&) {
      throw Error("OCI object digest mismatch");
    }
    if ("sha256:" + hex != d.Digest) throw Error("OCI object digest mismatch");
    // A blob referenced twice is checked each time but counted and listed only once; the running
    // total of distinct blobs is capped at kMaxLayoutBytes.
    if (seen_.insert(d.Digest).second) {
      total_ += d.Size;
      if (total_ > kMaxLayoutBytes) throw Error("local layout exceeds 32 GiB");
      objects_.push_back(LocalObject{devwire::Object{d.Digest, d.Size}, path});
    }
    return kept;
  }

  std::string Path(const descriptor& d) const { return platform::Join(dir_, d.Digest.substr(7)); }

 private:
  const Context& ctx_;
  std::string dir_;
  std::vector<LocalObject>& objects_;
  std::set<std::string> seen_;
  std::int64_t total_ = 0;
};

// The full object must decompress to exactly the layer.
void checkFullTransport(const Context& ctx, const std::string& path, const descriptor& layer) {
  platform::File file = platform::OpenRegular(path, platform::Links::Refuse);
  std::array<std::byte, kGzipHeaderBytes> header{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop runs until all 10 header bytes are in or
  // the file ends.
  while (got < header.size()) {
    const std::size_t n = file.Read(std::span(header).subspan(got));
    if (n == 0) break;
    got += n;
  }
  // Magic, deflate, no reserved flags.
  if (got < header.size() || header[0] != std::byte{0x1f} || header[1] != std::byte{0x8b} ||
      header[2] != std::byte{8} || (header[3] & std::byte{0xe0}) != std::byte{0}) {
    throw Error("invalid full layer transport");
  }
  // Reopened so the gzip reader starts again from the first byte.
  file = platform::OpenRegular(path, platform::Links::Refuse);
  contextReader reader(ctx, file);
  provisionapp::GzipReader gzip([&reader](std::span<std::byte> b) { return reader.Read(b); });
  crypto::Sha256 sha;
  // Reading stops one byte past the layer size, which is enough to see a stream that is too long:
  // for a 1000-byte layer at most 1001 bytes are read, and 1001 fails the length check.
  const auto limit = static_cast<std::uint64_t>(layer.Size) + 1;
  std::uint64_t length = 0;
  std::vector<std::byte> buffer(kReadBytes);
  try {
    while (length < limit) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - length));
      const std::size_t n = gzip.Read(std::span(buffer.data(), want));
      if (n == 0) break;
      sha.Update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
      length += n;
    }
  } catch (const ContextError&) {
    throw;
  } catch (const Error&) {
    // Corrupt gzip data gets the same message as a wrong length or digest.
    throw Error("full layer transport is not byte-exact");
  }
  if (length != static_cast<std::uint64_t>(layer.Size) ||
      "sha256:" + encoding::HexEncode(sha.Final()) != layer.Digest) {
    throw Error("full layer transport is not byte-exact");
  }
}

}  // namespace

// Any decoding error, a schema version other than 2, or a manifest count other than one gives the
// same message.
descriptor decodeLayoutIndex(std::string_view bytes) {
  layoutIndex index;
  try {
    json::Decode(bytes, index);
  } catch (const Error&) {
    throw Error("single managed OCI image required");
  }
  if (index.SchemaVersion != 2 || index.Manifests.size() != 1) {
    throw Error("single managed OCI image required");
  }
  return index.Manifests[0];
}

imageManifest decodeLayoutManifest(std::string_view bytes) {
  imageManifest m;
  try {
    json::Decode(bytes, m);
  } catch (const Error&) {
    throw Error("unsupported managed OCI manifest");
  }
  // The media type must match provisionapp's manifest type, and the manifest must have from 1 to
  // kMaxImageLayers layers.
  if (m.SchemaVersion != 2 || m.MediaType != provisionapp::kManifestMediaType || m.Layers.empty() ||
      m.Layers.size() > kMaxImageLayers) {
    throw Error("unsupported managed OCI manifest");
  }
  return m;
}

managedImage ManagedLayout(const Context& ctx, const std::string& dir) {
  platform::BoundedRead index;
  // index.json is opened following links, unlike blobs, and is read no further than
  // kMaxLayoutMetadataBytes.
  try {
    // A pipe or a device in its place is refused, not waited on.
    platform::File file =
        platform::OpenRegular(platform::Join(dir, "index.json"), platform::Links::Follow);
    index = platform::ReadBounded(file, static_cast<std::size_t>(kMaxLayoutMetadataBytes));
  } catch (const Error&) {
    throw Error("bounded OCI index required");
  }
  if (index.OverLimit) throw Error("bounded OCI index required");
  const descriptor manifestObject = decodeLayoutIndex(index.Data);

  managedImage image;
  blobLoader blobs(ctx, dir, image.Objects);
  // The manifest is loaded before it is decoded, so its digest and size are verified first; both
  // the manifest and config bytes stay in the image.
  image.Manifest = blobs.Load(manifestObject, true);
  const imageManifest m = decodeLayoutManifest(image.Manifest);
  image.Config = blobs.Load(m.Config, true);
  for (const descriptor& layer : m.Layers) {
    // Any other layer media type is refused with a message naming the preparation script.
    if (layer.MediaType != provisionapp::kLayerMediaType) {
      throw Error("run tools/prepare_binary_delta.py before local sync");
    }
    blobs.Load(layer, false);
    devwire::Plan plan;
    // The layer's delta annotation must hold a version-1 plan in JSON; a missing annotation is
    // thrown inside the try, so it shares the decoding message.
    const auto annotation = layer.Annotations.find(std::string(provisionapp::kDeltaAnnotation));
    try {
      if (annotation == layer.Annotations.end()) throw Error("no plan");
      json::Decode(annotation->second, plan);
    } catch (const Error&) {
      throw Error("managed transport plan required");
    }
    if (plan.Version != 1) throw Error("managed transport plan required");
    // The full object is described by the plan's digest and size, with no media type, and it is
    // loaded like any other blob before its content is compared with the layer.
    const descriptor full{"", plan.Full.Digest, plan.Full.Size};
    blobs.Load(full, false);
    checkFullTransport(ctx, blobs.Path(full), layer);
  }
  return image;
}

}  // namespace molv::localdev
