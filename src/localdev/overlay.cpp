/*
 * Adds one layer built from local files to a retained image. Overlay checks the manifest and
 * configuration, then sorts the sync files by target. syncTreeWalker writes each tree into a tar
 * archive, and buildLayer saves that archive and its gzip copy on worker threads while another
 * thread decompresses the copy back. The new layer gets a plan annotation naming its full copy.
 * The configuration's diff IDs, and its history when it has one, each grow by one entry. The new
 * configuration and manifest are saved last, and the result lists four objects.
 */
#include "localdev/overlay.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/encoding.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "localdev/objects.h"
#include "localdev/stream.h"
#include "localdev/tar.h"
#include "platform/file.h"
#include "provisionapp/gzip_layer.h"
#include "provisionapp/oci.h"

namespace molv::localdev {

namespace {

constexpr std::uint32_t kDirectoryMode = 0755;
constexpr std::uint32_t kFileMode = 0644;
constexpr std::uint32_t kWhiteoutMode = 0600;
constexpr std::string_view kOpaqueWhiteout = "/.wh..wh..opq";
constexpr std::string_view kWhiteoutPrefix = ".wh.";
// What the check decompresses at a time.
constexpr std::size_t kInflateBytes = 1 << 20;

constexpr const char* kBadDestination = "invalid or overlapping sync destination";
// A backslash, and a NUL, at which the archive's header would end the name.
constexpr std::string_view kRefusedInImagePath{"\\\0", 2};

// An absolute slash-separated path with no empty, "." or ".." element and no trailing slash.
bool cleanImagePath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  std::size_t at = 1;
  for (;;) {
    // With no further slash, find gives npos and min turns it into the path's end.
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == path.size()) return true;
    at = end + 1;
  }
}

// On "/a/b" this gives "b"; a one-element path such as "/a" gives "a".
std::string_view lastElement(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Walks the local trees of one layer into its archive.
class syncTreeWalker {
 public:
  syncTreeWalker(const Context& ctx, tarWriter& tar, std::set<std::string> mapped)
      : ctx_(ctx), tar_(tar), mapped_(std::move(mapped)) {}

  void Walk(const std::string& local, const std::string& image,
            std::optional<std::uint32_t> permission) {
    ctx_.Check();
    // Lstat does not follow links, so a symbolic link is neither a directory nor a regular file
    // and is refused.
    const platform::FileStatus status = platform::Lstat(local);
    const bool directory = status.Type == platform::FileType::Directory;
    if (!directory && status.Type != platform::FileType::Regular) {
      throw Error("sync accepts regular files/directories only");
    }
    // Refuses targets given twice, names the archive header cannot hold, and last elements
    // starting ".wh.", which a layer reads as deletions.
    if (!cleanImagePath(image) || image.find_first_of(kRefusedInImagePath) != std::string::npos ||
        seen_.contains(image) || lastElement(image).starts_with(kWhiteoutPrefix)) {
      throw Error(kBadDestination);
    }
    seen_.insert(image);
    // Directories and files both count toward the limit.
    if (seen_.size() > kMaxSyncEntries) throw Error("too many sync entries");
    // Anything at 01000 or above carries bits beyond read, write and execute for the three
    // classes.
    if (permission && *permission >= 01000) {
      throw Error("sync mode must contain POSIX permission bits only");
    }
    // Only the top of each sync entry can carry a mode; entries found inside a directory get
    // nullopt, so they always take 0755 or 0644.
    const std::uint32_t mode = permission.value_or(directory ? kDirectoryMode : kFileMode);
    // Archive names carry no leading slash.
    const std::string name = image.substr(1);
    if (directory) {
      tar_.Directory(name, mode);
      if (mapped_.contains(image)) {
        // A directory that is itself a sync target gets an opaque whiteout, which hides what the
        // lower layers hold in it.
        tar_.FileHeader(name + std::string(kOpaqueWhiteout), kWhiteoutMode, 0);
      }
      for (const std::string& entry : platform::ListDir(local)) {
        Walk(platform::Join(local, entry), image + "/" + entry, std::nullopt);
      }
      return;
    }
    // Only regular files' sizes count toward kMaxSyncBytes.
    total_ += status.Size;
    if (total_ > kMaxSyncBytes) {
      throw Error("sync exceeds 256 MiB; build/import a base image instead");
    }
    // The header fixes the size from Lstat before any byte is read, so the copy must give exactly
    // that many bytes.
    tar_.FileHeader(name, mode, status.Size);
    copyFile(local, status.Size);
  }

 private:
  // Reads the file straight into the archive; the archive's readers see it as it comes.
  void copyFile(const std::string& local, std::uint64_t size) {
    platform::File file = platform::OpenRegular(local, platform::Links::Refuse);
    std::uint64_t copied = 0;
    try {
      while (copied < size) {
        ctx_.Check();
        const std::span<char> room = tar_.Room();
        // Reads at most the bytes still owed and at most the room the archive offers.
        const std::size_t n = file.Read(std::as_writable_bytes(room.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, room.size())))));
        if (n == 0) break;
        tar_.Commit(n);
        copied += n;
      }
    } catch (const ContextError&) {
      throw;
    } catch (const Error&) {
      throw Error("sync file changed while reading");
    }
    if (copied < size) throw Error("sync file changed while reading");
    std::array<std::byte, 1> more;
    // One more byte after the declared size means the file grew after Lstat.
    if (file.Read(more) != 0) throw Error("sync file grew while reading");
    tar_.Pad();
  }

  const Context& ctx_;
  tarWriter& tar_;
  std::set<std::string> mapped_;
  std::set<std::string> seen_;
  std::uint64_t total_ = 0;
};

// What the copy decompresses to: its SHA-256 and length, or nothing for a copy that is no gzip
// stream or gives more than the archive has.
struct decompressed {
  std::string Digest;
  std::size_t Length = 0;
};

// Pulls the copy through its own reader slot; fed is how far into the copy it has read.
std::optional<decompressed> decompress(sharedBytes& copy, std::size_t reader,
                                       const sharedBytes& archive) {
  std::size_t fed = 0;
  provisionapp::GzipReader gzip([&](std::span<std::byte> b) {
    const std::string_view piece = copy.Wait(fed, reader);
    const std::size_t n = std::min(b.size(), piece.size());
    if (n != 0) std::memcpy(b.data(), piece.data(), n);
    fed += n;
    return n;
  });
  std::vector<std::byte> buffer(kInflateBytes);
  crypto::Sha256 sha;
  std::size_t length = 0;
  try {
    while (const std::size_t n = gzip.Read(buffer)) {
      length += n;
      // Every byte of the copy comes from archive bytes published before it: a copy that gives
      // more is stopped here, one buffer past the archive at most.
      if (length > archive.Published()) return std::nullopt;
      sha.Update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
    }
  } catch (const Error&) {
    return std::nullopt;
  }
  return decompressed{"sha256:" + encoding::HexEncode(sha.Final()), length};
}

// The layer and its gzip copy, saved as they are made. The archive is written on this thread;
// compressing it, checking the copy, and hashing and saving each of the two run on threads of
// their own as the bytes come, so that what takes longest, deflate, sets the pace alone.
struct layerObjects {
  LocalObject Layer;
  LocalObject Full;
};

layerObjects buildLayer(const Context& ctx, const std::string& tempDir,
                        const std::function<void(tarWriter&)>& walk) {
  // The archive's readers: deflate, and the layer's save; the copy's: its check, and its save.
  enum { kDeflating, kSavingLayer };
  enum { kChecking, kSavingFull };
  // Each stream has two readers, one for each of the enum values above.
  sharedBytes archive(2);
  sharedBytes copy(2);
  layerObjects result;
  std::optional<decompressed> back;
  // The layer's save computes the archive's CRC-32, and the compressor needs it for the gzip
  // trailer, so the compressor waits on it.
  std::promise<std::uint32_t> crc;
  // Each stage's failure, in the order the steps come: the first one is the result.
  enum { kWalk, kSaveLayer, kCompress, kCheck, kSaveFull, kStages };
  std::array<std::exception_ptr, kStages> failures;
  // streamAborted is only ever the echo of another stage's abort, so it is dropped. Any other
  // failure is recorded and aborts both streams, so every thread reaches its end.
  const auto guarded = [&](int stage, const std::function<void()>& body) {
    try {
      body();
    } catch (const streamAborted&) {
    } catch (...) {
      failures[stage] = std::current_exception();
      archive.Abort();
      copy.Abort();
    }
  };
  {
    std::array<std::jthread, kStages - 1> threads{
        std::jthread(guarded,
                     kSaveLayer,
                     [&] {
                       std::uint32_t sum = 0;
                       try {
                         result.Layer =
                             saveStream(tempDir, "layer.partial", archive, kSavingLayer, &sum);
                       } catch (...) {
                         // The compressor's wait then ends with streamAborted, which it drops; the
                         // real failure is recorded under kSaveLayer.
                         crc.set_exception(std::make_exception_ptr(streamAborted{}));
                         throw;
                       }
                       crc.set_value(sum);
                     }),
        std::jthread(guarded,
                     kCompress,
                     [&] {
                       gzipWriter gzip(copy);
                       std::size_t at = 0;
                       for (std::string_view piece; !(piece = archive.Wait(at, kDeflating)).empty();
                            at += piece.size()) {
                         ctx.Check();
                         gzip.Write(piece);
                       }
                       // The compressor leaves the archive before it waits for the CRC, which the
                       // layer's save sets only after reading the whole archive.
                       archive.Leave(kDeflating);
                       // at is now the archive's full length.
                       gzip.Finish(crc.get_future().get(), at);
                       copy.Close();
                     }),
        std::jthread(guarded,
                     kCheck,
                     [&] {
                       back = decompress(copy, kChecking, archive);
                       // A copy found bad is read no further; the others go on to their end.
                       copy.Leave(kChecking);
                     }),
        std::jthread(guarded,
                     kSaveFull,
                     [&] { result.Full = saveStream(tempDir, "full.partial", copy, kSavingFull); }),
    };
    // The walk runs on this thread. The block's end joins every jthread before failures is read.
    guarded(kWalk, [&] {
      tarWriter tar(archive);
      walk(tar);
      tar.Close();
    });
  }
  // The first failure in stage order wins, so a failed walk is reported ahead of the failures it
  // caused.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // The copy must decompress to exactly the saved layer, checked by digest and length.
  if (!back || back->Digest != result.Layer.Object.Digest ||
      static_cast<std::int64_t>(back->Length) != result.Layer.Object.Size) {
    throw Error("local transport roundtrip mismatch");
  }
  return result;
}

}  // namespace

overlayResult Overlay(const Context& ctx, const std::string& tempDir, std::vector<SyncFile> files,
                      std::string_view manifest, std::string_view config) {
  imageManifest m;
  try {
    json::Decode(manifest, m);
  } catch (const Error&) {
    throw Error("invalid retained image metadata");
  }
  // At most 127 layers here, so the one added below makes at most 128.
  if (m.SchemaVersion != 2 || m.Layers.empty() || m.Layers.size() > kMaxImageLayers) {
    throw Error("invalid retained image metadata");
  }
  std::map<std::string, json::Raw> members;
  try {
    // The configuration is decoded as raw members, so members other than rootfs and history are
    // not decoded by this code.
    json::Decode(config, members);
  } catch (const Error&) {
    throw Error("retained image config identity mismatch");
  }
  // The configuration bytes must hash to the digest the manifest names.
  if (identity(config).Digest != m.Config.Digest) {
    throw Error("retained image config identity mismatch");
  }
  rootFS root;
  {
    const auto it = members.find("rootfs");
    try {
      if (it == members.end()) throw Error("no rootfs");
      json::Decode(it->second.Text(), root);
    } catch (const Error&) {
      throw Error("unsupported image rootfs");
    }
    // The configuration must list one diff ID per layer.
    if (root.Type != "layers" || root.DiffIDs.size() != m.Layers.size()) {
      throw Error("unsupported image rootfs");
    }
  }

  // Sorting by target makes the walk order, and so the archive's bytes, independent of the order
  // files came in; stable_sort keeps equal targets in input order, and the walker refuses them.
  std::stable_sort(files.begin(), files.end(), [](const SyncFile& a, const SyncFile& b) {
    return a.Target < b.Target;
  });
  if (files.empty()) throw Error("no sync files");
  std::set<std::string> mapped;
  // The targets decide which directories get an opaque whiteout.
  for (const SyncFile& f : files) mapped.insert(f.Target);
  const layerObjects layer = buildLayer(ctx, tempDir, [&](tarWriter& tar) {
    syncTreeWalker walker(ctx, tar, std::move(mapped));
    for (const SyncFile& f : files) walker.Walk(f.Local, f.Target, f.Mode);
  });
  overlayResult result;

  // A version 1 plan naming the layer's gzip copy as its full object.
  const devwire::Plan plan{1, layer.Full.Object, {}};
  descriptor layerDescriptor{std::string(provisionapp::kLayerMediaType),
                             layer.Layer.Object.Digest,
                             layer.Layer.Object.Size,
                             {{std::string(provisionapp::kDeltaAnnotation), json::Encode(plan)}}};
  m.Layers.push_back(std::move(layerDescriptor));
  // The layer is saved uncompressed, so its own digest serves as its diff ID.
  root.DiffIDs.push_back(layer.Layer.Object.Digest);
  members["rootfs"] = json::Raw(json::Encode(root));
  if (const auto it = members.find("history"); it != members.end()) {
    std::vector<json::Raw> history;
    try {
      json::Decode(it->second.Text(), history);
    } catch (const Error&) {
      throw Error("invalid OCI history");
    }
    // A history entry is added only when the configuration already has a history.
    history.emplace_back(R"({"created_by":"molvex local sync"})");
    it->second = json::Raw(json::Encode(history));
  }
  // The configuration is saved first because the manifest must carry its new digest and size.
  const LocalObject newConfig = saveObject(tempDir, json::Encode(members));
  m.Config.Digest = newConfig.Object.Digest;
  m.Config.Size = newConfig.Object.Size;
  const LocalObject newManifest = saveObject(tempDir, json::Encode(m));
  result.Digest = newManifest.Object.Digest;
  // The new layer, its full copy, the configuration and the manifest, in that order.
  result.Objects = {layer.Layer, layer.Full, newConfig, newManifest};
  return result;
}

}  // namespace molv::localdev
