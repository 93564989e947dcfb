#include "localdev/overlay.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/error.h"
#include "localdev/objects.h"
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
constexpr std::size_t kCompareBytes = 1 << 20;

constexpr const char* kBadDestination = "invalid or overlapping sync destination";

// An absolute slash-separated path with no empty, "." or ".." element and no trailing slash.
bool cleanImagePath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  std::size_t at = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == path.size()) return true;
    at = end + 1;
  }
}

std::string_view lastElement(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Walks the local trees of one layer into its archive.
class syncTreeWalker {
 public:
  syncTreeWalker(const Context& ctx, tarWriter& tar, std::set<std::string> mapped)
      : ctx_(ctx), tar_(tar), mapped_(std::move(mapped)) {}

  void Walk(const std::string& local, const std::string& image,
            std::optional<std::uint32_t> permission) {
    ctx_.Check();
    const platform::FileStatus status = platform::Lstat(local);
    const bool directory = status.Type == platform::FileType::Directory;
    if (!directory && status.Type != platform::FileType::Regular) {
      throw Error("sync accepts regular files/directories only");
    }
    if (!cleanImagePath(image) || image.find('\\') != std::string::npos || seen_.contains(image) ||
        lastElement(image).starts_with(kWhiteoutPrefix)) {
      throw Error(kBadDestination);
    }
    seen_.insert(image);
    if (seen_.size() > kMaxSyncEntries) throw Error("too many sync entries");
    if (permission && *permission >= 01000) {
      throw Error("sync mode must contain POSIX permission bits only");
    }
    const std::uint32_t mode = permission.value_or(directory ? kDirectoryMode : kFileMode);
    const std::string name = image.substr(1);
    if (directory) {
      tar_.Directory(name, mode);
      if (mapped_.contains(image)) {
        tar_.FileHeader(name + std::string(kOpaqueWhiteout), kWhiteoutMode, 0);
      }
      for (const std::string& entry : platform::ListDir(local)) {
        Walk(platform::Join(local, entry), image + "/" + entry, std::nullopt);
      }
      return;
    }
    total_ += status.Size;
    if (total_ > kMaxSyncBytes) {
      throw Error("sync exceeds 256 MiB; build/import a base image instead");
    }
    tar_.FileHeader(name, mode, status.Size);
    copyFile(local, status.Size);
  }

 private:
  void copyFile(const std::string& local, std::uint64_t size) {
    platform::File file = platform::OpenRead(local);
    const std::size_t start = tar_.Size();
    char* at = tar_.Extend(static_cast<std::size_t>(size));
    std::uint64_t copied = 0;
    try {
      while (copied < size) {
        ctx_.Check();
        const std::size_t n = file.Read(std::as_writable_bytes(std::span(
            at + copied,
            static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, kCompareBytes)))));
        if (n == 0) break;
        copied += n;
      }
    } catch (const ContextError&) {
      throw;
    } catch (const Error&) {
      throw Error("sync file changed while reading");
    }
    if (copied < size) {
      tar_.Cut(start);
      throw Error("sync file changed while reading");
    }
    std::array<std::byte, 1> more;
    if (file.Read(more) != 0) throw Error("sync file grew while reading");
    tar_.Pad();
  }

  const Context& ctx_;
  tarWriter& tar_;
  std::set<std::string> mapped_;
  std::set<std::string> seen_;
  std::uint64_t total_ = 0;
};

// Hands the copy's bytes, as deflate writes them, to the thread that decompresses them.
class copyFeed {
 public:
  void Publish(std::string_view copy) {
    {
      std::lock_guard lock(mu_);
      copy_ = copy;
    }
    cv_.notify_all();
  }
  // The end of compressing, written whole or not.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  std::size_t Read(std::span<std::byte> buffer) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return copy_.size() > fed_ || finished_; });
    const std::size_t n = std::min(buffer.size(), copy_.size() - fed_);
    std::copy_n(reinterpret_cast<const std::byte*>(copy_.data() + fed_), n, buffer.data());
    fed_ += n;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view copy_;
  std::size_t fed_ = 0;
  bool finished_ = false;
};

// Whether the copy decompresses to exactly the archive, reading at most one byte more.
bool decompressesTo(copyFeed& feed, const std::string& archive) {
  provisionapp::GzipReader gzip([&feed](std::span<std::byte> b) { return feed.Read(b); });
  std::vector<std::byte> buffer(kCompareBytes);
  std::size_t length = 0;
  try {
    while (length <= archive.size()) {
      const std::size_t want = std::min(buffer.size(), archive.size() + 1 - length);
      const std::size_t n = gzip.Read(std::span(buffer.data(), want));
      if (n == 0) break;
      if (length + n > archive.size() ||
          !std::equal(buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(n),
                      reinterpret_cast<const std::byte*>(archive.data() + length))) {
        return false;
      }
      length += n;
    }
  } catch (const Error&) {
    return false;
  }
  return length == archive.size();
}

// The archive's gzip copy, once it decompresses to exactly the archive. The check runs on a
// second thread while deflate goes on, so that it costs hardly any time of its own.
std::string checkedCopy(const Context& ctx, const std::string& archive) {
  copyFeed feed;
  std::future<bool> same =
      std::async(std::launch::async, [&] { return decompressesTo(feed, archive); });
  std::string copy;
  try {
    copy = gzipCopy(ctx, archive, [&feed](std::string_view written) { feed.Publish(written); });
  } catch (...) {
    feed.Finish();
    same.wait();
    throw;
  }
  feed.Finish();
  if (!same.get()) throw Error("local transport roundtrip mismatch");
  return copy;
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
  if (m.SchemaVersion != 2 || m.Layers.empty() || m.Layers.size() > kMaxImageLayers) {
    throw Error("invalid retained image metadata");
  }
  std::map<std::string, json::Raw> members;
  try {
    json::Decode(config, members);
  } catch (const Error&) {
    throw Error("retained image config identity mismatch");
  }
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
    if (root.Type != "layers" || root.DiffIDs.size() != m.Layers.size()) {
      throw Error("unsupported image rootfs");
    }
  }

  std::stable_sort(files.begin(), files.end(), [](const SyncFile& a, const SyncFile& b) {
    return a.Target < b.Target;
  });
  if (files.empty()) throw Error("no sync files");
  std::set<std::string> mapped;
  for (const SyncFile& f : files) mapped.insert(f.Target);
  tarWriter tar;
  tar.Reserve(kMaxSyncBytes + (32 << 20));
  syncTreeWalker walker(ctx, tar, std::move(mapped));
  for (const SyncFile& f : files) walker.Walk(f.Local, f.Target, f.Mode);

  overlayResult result;
  const std::string archive = tar.Close();
  // The layer is hashed and saved while its copy is made.
  std::future<LocalObject> layerSaved =
      std::async(std::launch::async, [&] { return saveObject(tempDir, archive); });
  std::string copy;
  try {
    copy = checkedCopy(ctx, archive);
  } catch (...) {
    layerSaved.wait();
    throw;
  }
  const LocalObject layer = layerSaved.get();
  const LocalObject full = saveObject(tempDir, copy);

  const devwire::Plan plan{1, full.Object, {}};
  descriptor layerDescriptor{std::string(provisionapp::kLayerMediaType),
                             layer.Object.Digest,
                             layer.Object.Size,
                             {{std::string(provisionapp::kDeltaAnnotation), json::Encode(plan)}}};
  m.Layers.push_back(std::move(layerDescriptor));
  root.DiffIDs.push_back(layer.Object.Digest);
  members["rootfs"] = json::Raw(json::Encode(root));
  if (const auto it = members.find("history"); it != members.end()) {
    std::vector<json::Raw> history;
    try {
      json::Decode(it->second.Text(), history);
    } catch (const Error&) {
      throw Error("invalid OCI history");
    }
    history.emplace_back(R"({"created_by":"molvex local sync"})");
    it->second = json::Raw(json::Encode(history));
  }
  const LocalObject newConfig = saveObject(tempDir, json::Encode(members));
  m.Config.Digest = newConfig.Object.Digest;
  m.Config.Size = newConfig.Object.Size;
  const LocalObject newManifest = saveObject(tempDir, json::Encode(m));
  result.Digest = newManifest.Object.Digest;
  result.Objects = {layer, full, newConfig, newManifest};
  return result;
}

}  // namespace molv::localdev
