#include "provision/export.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_same.h"
#include "crypto/file_hash.h"
#include "crypto/random.h"
#include "platform/file.h"
#include "platform/image_file.h"
#include "platform/link.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"
#include "provision/receipt.h"

namespace molv::provision {
namespace {

constexpr std::size_t kMaxIdentityBytes = 100;
constexpr std::size_t kCopyChunk = 4 << 20;
constexpr std::string_view kTempPrefix = ".molvex-image-";

std::atomic<CopyChunkHook> copyChunkHook{nullptr};

bool digits(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at > start;
}

// "^/dev/nvme[0-9]+n[0-9]+$": a whole namespace, never one of its partitions.
bool namespacePath(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/nvme";
  if (!device.starts_with(kPrefix)) return false;
  std::size_t at = kPrefix.size();
  if (!digits(device, at) || at >= device.size() || device[at] != 'n') return false;
  ++at;
  return digits(device, at) && at == device.size();
}

bool identityText(const std::string& text) {
  return !text.empty() && text.size() <= kMaxIdentityBytes;
}

// Whether the entry exists, by a status query that does not follow links; other failures of the
// query are thrown.
bool entryExists(const std::string& path) {
  try {
    platform::Lstat(path);
    return true;
  } catch (const SystemError& e) {
    if (e.Kind() != ErrorKind::NotFound) throw;
    return false;
  }
}

// Copies source into to, leaving the ranges the file system knows as holes unwritten, so a plan
// of hundreds of gigabytes that is mostly zero stays as small on disk as its source. The end of
// ctx stops it before the next chunk, so an interrupt never waits for the whole image.
void copyContent(const Context& ctx, platform::File& source, platform::File& to) {
  const std::uint64_t size = platform::Stat(source).Size;
  platform::MarkSparse(to);
  std::vector<std::byte> buffer(kCopyChunk);
  for (std::uint64_t at = platform::NextData(source, 0); at < size;) {
    const std::uint64_t end = std::min(platform::NextHole(source, at), size);
    while (at < end) {
      if (const CopyChunkHook hook = copyChunkHook.load()) hook();
      ctx.Check();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, end - at));
      const std::span<std::byte> chunk(buffer.data(), n);
      if (source.ReadAt(chunk, at) != n) throw Error("unexpected end of file");
      to.WriteAt(chunk, at);
      at += n;
    }
    if (at < size) at = platform::NextData(source, at);
  }
  to.Truncate(size);
}

// Makes output appear whole or not at all: fill writes a new private file beside output, which is
// flushed and then linked into place. The temporary name is removed on every path; output keeps
// the content through its own link. On a volume without hard links the finished file is renamed
// into place instead, which never replaces an existing output either. Returns the identity of the
// file placed.
platform::FileIdentity placeWhole(const std::string& output,
                                  const std::function<void(platform::File&)>& fill) {
  const std::string temp =
      platform::Join(platform::Dir(output), std::string(kTempPrefix) + crypto::RandomHex(8));
  platform::RemoveGuard guard;
  {
    platform::File file = privatefile::Create(temp);
    guard.Arm(temp);
    fill(file);
    file.Sync();
    file.Close();
  }
  const platform::FileIdentity placed = platform::IdentityOf(temp);
  try {
    platform::Link(temp, output);
  } catch (const SystemError& e) {
    if (e.Kind() == ErrorKind::Exists) throw;
    platform::MoveNoReplace(temp, output);
    guard.Commit();
  }
  return placed;
}

// A private copy of source at output, for a volume that refuses the direct link. The source was
// checked just before: a special file put in its place since fails the open instead of holding it.
platform::FileIdentity copyIntoPlace(const Context& ctx, const std::string& source,
                                     const std::string& output) {
  return placeWhole(output, [&](platform::File& copy) {
    platform::File in = platform::OpenRegular(source, platform::Links::Refuse);
    copyContent(ctx, in, copy);
    in.Close();
  });
}

// The output's receipt, written so that an interrupted export never leaves a short receipt that
// would block every later export of the same image.
platform::FileIdentity writeReceipt(const std::string& path, const std::string& receipt) {
  const std::string text = json::Encode(json::Raw(receipt)) + "\n";
  return placeWhole(path, [&](platform::File& file) { file.Write(text); });
}

// A file this export placed under a name, removed again when a later step fails, so that a failed
// run leaves nothing that would refuse the next one. A file that someone else has put under the
// name meanwhile is not this run's and stays.
class placedFile {
 public:
  placedFile() = default;
  placedFile(const placedFile&) = delete;
  placedFile& operator=(const placedFile&) = delete;
  ~placedFile() {
    if (path_.empty()) return;
    try {
      if (platform::IdentityOf(path_) == identity_) platform::Remove(path_);
    } catch (const Error&) {
      // The step's own failure is the one to report.
    }
  }

  void Arm(std::string path, platform::FileIdentity identity) {
    path_ = std::move(path);
    identity_ = identity;
  }
  void Commit() { path_.clear(); }

 private:
  std::string path_;
  platform::FileIdentity identity_;
};

// A receipt's text; anything but a regular file under its name fails at once rather than being
// waited on.
std::string readReceipt(const std::string& path) {
  // Opened first and then looked at, so that a missing receipt reads as the open's own failure.
  platform::File file = platform::OpenReadNoWait(path);
  if (platform::Stat(file).Type != platform::FileType::Regular) {
    throw Error("open " + path + ": not a regular file");
  }
  platform::BoundedRead read = platform::ReadBounded(file, kMaxReceiptBytes);
  if (read.OverLimit) throw Error("image receipt exceeds bounds");
  return std::move(read.Data);
}

}  // namespace

CopyChunkHook SetCopyChunkHookForTesting(CopyChunkHook hook) {
  return copyChunkHook.exchange(hook);
}

void ProvisionTarget::validate() const {
  if (!namespacePath(Device) || !identityText(Model) || !identityText(Serial) ||
      Bytes < kSingleNVMeMinimumBytes || Bytes % 512 != 0) {
    throw Error("exact installation target identity required");
  }
}

void checkExportDestination(const std::string& output) {
  for (const std::string& path : {output, output + ".json"}) {
    bool free = false;
    try {
      free = !entryExists(path);
    } catch (const Error&) {
      // A name whose state cannot be told is no safer to write than a taken one.
    }
    if (!free) throw Error("output already exists; choose a new image filename");
  }
  bool folder = false;
  try {
    folder = platform::Stat(platform::Dir(output)).Type == platform::FileType::Directory;
  } catch (const Error&) {
  }
  if (!folder) throw Error("image output folder must already exist");
}

provisionPrepared exportPreparedImage(const Context& ctx, const std::string& source,
                                      const std::string& output, const provisionPrepared& receipt) {
  placedFile image;
  if (entryExists(output)) {
    bool same = false;
    try {
      const crypto::FileHashResult hash = crypto::fileHash(ctx, output);
      same = !hash.Error && hash.Hex == receipt.ImageSHA256 &&
             hash.Bytes == static_cast<std::uint64_t>(receipt.ImageBytes);
    } catch (const ContextError&) {
      throw;
    } catch (const Error&) {
    }
    if (!same) throw Error("refuse replacement of a different output image");
  } else {
    bool linked = true;
    try {
      platform::Link(source, output);
    } catch (const Error&) {
      linked = false;
    }
    image.Arm(output, linked ? platform::IdentityOf(source) : copyIntoPlace(ctx, source, output));
  }

  const std::string sourceReceipt = readReceipt(source + ".json");
  const std::string outputReceipt = output + ".json";
  std::optional<std::string> existing;
  try {
    existing = readReceipt(outputReceipt);
  } catch (const SystemError& e) {
    if (e.Kind() != ErrorKind::NotFound) throw;
  }
  placedFile written;
  if (!existing) {
    written.Arm(outputReceipt, writeReceipt(outputReceipt, sourceReceipt));
  } else if (!json::sameJSON(sourceReceipt, *existing)) {
    throw Error("existing output receipt differs");
  }
  provisionPrepared placed = readPreparedImage(ctx, output);
  written.Commit();
  image.Commit();
  return placed;
}

}  // namespace molv::provision
