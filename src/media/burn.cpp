#include "media/burn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/encoding.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/image_file.h"
#include "platform/link.h"
#include "privatefile/file.h"
#include "provisionapp/image_length.h"

namespace molv::media {

namespace {

using namespace std::chrono_literals;

constexpr char kIdentityChanged[] = "card identity changed; refusing further disk access";

// The cancel tests of the result contexts alive in this process. The copy runs them before every
// chunk, besides their watchers' 250 ms round, so that a stop lands within one chunk of the
// cancel file appearing instead of up to a whole round later.
class cancelProbes {
 public:
  static cancelProbes& Get() {
    static cancelProbes probes;
    return probes;
  }
  std::uint64_t Add(std::function<void()> probe) {
    const std::lock_guard lock(mu_);
    probes_.emplace(++next_, std::move(probe));
    count_.store(probes_.size());
    return next_;
  }
  void Remove(std::uint64_t id) {
    const std::lock_guard lock(mu_);
    probes_.erase(id);
    count_.store(probes_.size());
  }
  void Run() {
    if (count_.load() == 0) return;
    const std::lock_guard lock(mu_);
    for (const auto& [id, probe] : probes_) probe();
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::function<void()>> probes_;
  std::uint64_t next_ = 0;
  std::atomic<std::size_t> count_{0};
};

// Hashes each chunk on a thread of its own while the copy reads and writes the next one.
class chunkHasher {
 public:
  explicit chunkHasher(crypto::Sha256& hash) : hash_(hash), thread_([this] { run(); }) {}
  chunkHasher(const chunkHasher&) = delete;
  chunkHasher& operator=(const chunkHasher&) = delete;
  ~chunkHasher() {
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return !busy_; });
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  // Waits for the chunk before to be hashed, then hashes data, which must stay untouched until
  // the next Hash or Drain returns.
  void Hash(std::span<const std::uint8_t> data) {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !busy_; });
    rethrow();
    pending_ = data;
    busy_ = true;
    lock.unlock();
    work_.notify_one();
  }
  // Waits until everything handed over is hashed.
  void Drain() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !busy_; });
    rethrow();
  }

 private:
  void rethrow() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return busy_ || stop_; });
      if (!busy_) return;
      lock.unlock();
      std::exception_ptr failure;
      try {
        hash_.Update(pending_);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) failure_ = failure;
      busy_ = false;
      idle_.notify_one();
    }
  }

  crypto::Sha256& hash_;
  std::mutex mu_;
  std::condition_variable work_, idle_;
  std::span<const std::uint8_t> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last, so that it starts once everything it uses is made
};

// Fills buffer from source; fewer bytes only at the source's end.
std::size_t readFull(provisionByteSource& source, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::size_t n = source.Read(buffer.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

void checkIdentity(const Context& ctx, provisionWriteTarget& target, const ProvisionMedia& media) {
  ctx.Check();
  if (target.Identity(ctx) != media) throw Error(kIdentityChanged);
}

// Closes the target when the write ends, on every path; a second Close does nothing.
struct targetCloser {
  provisionWriteTarget& target;
  ~targetCloser() {
    try {
      target.Close();
    } catch (const Error&) {
      // The failure that ended the write is the one reported.
    }
  }
};

}  // namespace

std::size_t provisionFileSource::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  if (offset_ >= dataAt_ && offset_ >= holeAt_) {
    const std::uint64_t data = platform::NextData(file_, offset_);
    if (data > offset_) {
      dataAt_ = data;
    } else {
      // Past the end the read below finds nothing, which the copy reports as a short source.
      const std::uint64_t hole = platform::NextHole(file_, offset_);
      holeAt_ = hole > offset_ ? hole : std::numeric_limits<std::uint64_t>::max();
    }
  }
  std::size_t n = 0;
  if (offset_ < dataAt_) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), dataAt_ - offset_));
    std::memset(buffer.data(), 0, n);
  } else {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), holeAt_ - offset_));
    n = file_.ReadAt(std::as_writable_bytes(buffer.first(want)), offset_);
  }
  offset_ += n;
  return n;
}

std::size_t provisionDigestSink::Write(std::span<const std::uint8_t> data) {
  hash_.Update(data);
  return data.size();
}

namespace {

// The copy loop. Each chunk goes to target (when given) and then to digest (when given); the
// digest hashes a chunk on a thread of its own while the next one is read and written into the
// buffer's second window.
provisionCopy copyChunks(const Context& ctx, provisionByteSource& source, provisionByteSink* target,
                         crypto::Sha256* digest, std::int64_t n) {
  provisionCopy copy;
  const std::size_t windows = digest != nullptr ? 2 : 1;
  const auto buffer = std::make_unique<std::uint8_t[]>(windows * kCopyChunk + kCopyAlign - 1);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
  std::uint8_t* const first = buffer.get() + (kCopyAlign - address % kCopyAlign) % kCopyAlign;
  std::optional<chunkHasher> hasher;
  if (digest != nullptr) hasher.emplace(*digest);
  try {
    for (std::size_t k = 0; copy.bytes < n; ++k) {
      cancelProbes::Get().Run();
      ctx.Check();
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(kCopyChunk, n - copy.bytes));
      const std::span window(first + (k % windows) * kCopyChunk, want);
      if (readFull(source, window) != want) throw Error("unexpected EOF");
      const std::size_t wrote = target != nullptr ? target->Write(window) : want;
      copy.bytes += static_cast<std::int64_t>(wrote);
      if (wrote != want) throw Error("short write");
      if (hasher) hasher->Hash(window);
    }
    if (hasher) hasher->Drain();
  } catch (const Error&) {
    copy.failure = std::current_exception();
  }
  return copy;
}

}  // namespace

provisionCopy copyProvisionBytes(const Context& ctx, provisionByteSink& destination,
                                 provisionByteSource& source, std::int64_t n) {
  return copyChunks(ctx, source, &destination, nullptr, n);
}

provisionCopy copyProvisionRanges(const Context& ctx, platform::File& source,
                                  provisionWriteTarget& target, crypto::Sha256& digest,
                                  bool readBack,
                                  std::span<const provisionmedia::WriteRange> ranges) {
  provisionCopy total;
  for (const provisionmedia::WriteRange& range : ranges) {
    try {
      target.Seek(range.Target, 0);
    } catch (const Error&) {
      total.failure = std::current_exception();
      return total;
    }
    provisionCopy step;
    if (readBack) {
      step = copyChunks(ctx, target, nullptr, &digest, range.Bytes);
    } else {
      provisionFileSource from(source, static_cast<std::uint64_t>(range.Source));
      step = copyChunks(ctx, from, &target, &digest, range.Bytes);
    }
    total.bytes += step.bytes;
    if (step.failure) {
      total.failure = step.failure;
      return total;
    }
  }
  return total;
}

bool provisionFileMatches(const Context& ctx, platform::File& file, std::int64_t bytes,
                          const std::string& sha256) {
  crypto::Sha256 hash;
  provisionFileSource from(file, 0);
  const provisionCopy copy = copyChunks(ctx, from, nullptr, &hash, bytes);
  ctx.Check();
  return !copy.failure && copy.bytes == bytes && encoding::HexEncode(hash.Final()) == sha256;
}

namespace {

// The re-hash through the open file, on a core of its own while the receipt check reads the same
// bytes by path: both must match the receipt, and their order changes no outcome.
class openImageHash {
 public:
  openImageHash(const Context& ctx, platform::File& file)
      : ctx_(Context::WithCancel(ctx)), thread_([this, &file] {
          try {
            const platform::FileStatus st = platform::Stat(file);
            if (st.Type != platform::FileType::Regular) return;
            size_ = static_cast<std::int64_t>(st.Size);
            provisionFileSource from(file, 0);
            copy_ = copyChunks(ctx_, from, nullptr, &hash_, size_);
            hex_ = encoding::HexEncode(hash_.Final());
          } catch (...) {
            copy_.failure = std::current_exception();
          }
        }) {}
  openImageHash(const openImageHash&) = delete;
  openImageHash& operator=(const openImageHash&) = delete;
  ~openImageHash() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Whether exactly bytes were hashed to sha256; a context that ended is thrown.
  bool Matches(std::int64_t bytes, const std::string& sha256) {
    thread_.join();
    ctx_.Check();
    return !copy_.failure && size_ == bytes && copy_.bytes == bytes && hex_ == sha256;
  }

 private:
  Context ctx_;
  crypto::Sha256 hash_;
  std::int64_t size_ = -1;
  provisionCopy copy_;
  std::string hex_;
  std::thread thread_;
};

}  // namespace

std::pair<platform::File, provision::provisionPrepared> openProvisionWriteImage(
    const Context& ctx, const std::string& image, std::int64_t capacity) {
  return openProvisionWriteImageWith(ctx, image, capacity, [&ctx](const std::string& path) {
    return provision::readPreparedImage(ctx, path);
  });
}

std::pair<platform::File, provision::provisionPrepared> openProvisionWriteImageWith(
    const Context& ctx, const std::string& image, std::int64_t capacity,
    const std::function<provision::provisionPrepared(const std::string&)>& readReceipt) {
  // Only a regular file is opened ahead of the receipt check, and without waiting: a FIFO or
  // device put there meanwhile must not hold the run in the open, past any interrupt.
  platform::File early;
  try {
    if (platform::Lstat(image).Type == platform::FileType::Regular) {
      early = platform::OpenReadNoWait(image);
    }
  } catch (const Error&) {
    // The receipt check below reports what is wrong with the path.
  }
  std::optional<openImageHash> rehash;
  if (early.IsOpen()) rehash.emplace(ctx, early);
  provision::provisionPrepared receipt = readReceipt(image);
  const bool installerLength =
      receipt.SD || receipt.Pi ||
      provisionapp::validProvisionImageLength(receipt.ImageBytes, receipt.Application);
  if (!installerLength || capacity < receipt.ImageBytes ||
      (receipt.SD && receipt.SD->DiskBytes != capacity) ||
      (receipt.Pi && receipt.Pi->DiskBytes != capacity)) {
    throw Error("prepared image does not fit the admitted card/layout");
  }
  platform::Lstat(image);
  platform::File late;
  if (!early.IsOpen()) late = platform::OpenReadNoWait(image);
  // Moved out only once the re-hash has ended.
  platform::File& file = early.IsOpen() ? early : late;
  bool same = false;
  try {
    const platform::FileStatus opened = platform::Stat(file);
    same = opened.Type == platform::FileType::Regular &&
           platform::IdentityOf(file) == platform::IdentityOf(image) &&
           opened.Size == static_cast<std::uint64_t>(receipt.ImageBytes);
  } catch (const Error&) {
    // Any failure to prove the file is the one that was checked is the same refusal.
  }
  if (!same) throw Error("private prepared image changed while opening");
  privatefile::CheckFile(image);
  const bool matches =
      rehash ? rehash->Matches(receipt.ImageBytes, receipt.ImageSHA256)
             : provisionFileMatches(ctx, file, receipt.ImageBytes, receipt.ImageSHA256);
  if (!matches) throw Error("opened prepared image differs from verified receipt");
  return {std::move(file), std::move(receipt)};
}

provisionFlashResult writeProvisionImage(const Context& ctx, platform::File& source,
                                         provisionWriteTarget& target, std::ostream& progress,
                                         const provision::provisionPrepared& receipt,
                                         const ProvisionMedia& media) {
  const targetCloser closer{target};
  checkIdentity(ctx, target, media);
  const bool sectors =
      media.SectorBytes == 512 ||
      (media.SchemaVersion == 1 && media.Platform.empty() && media.SectorBytes == 0);
  if (!sectors || receipt.ImageBytes < 1 || receipt.ImageBytes % 512 != 0 ||
      receipt.ImageBytes > media.Bytes || !encoding::IsLowerHex(receipt.ImageSHA256, 64)) {
    throw Error("invalid bounded image/sector identity");
  }
  std::vector<provisionmedia::WriteRange> ranges{{0, 0, receipt.ImageBytes}};
  if (receipt.SD) {
    if (receipt.SD->DiskBytes != media.Bytes) {
      throw Error("standalone SD plan is for another card capacity");
    }
    ranges = receipt.SD->Ranges();
  } else if (receipt.Pi) {
    if (receipt.Pi->DiskBytes != media.Bytes) throw Error("Pi plan belongs to another capacity");
    ranges = receipt.Pi->Ranges();
  }
  progress << "Writing the exact recorded SD card: " << text::DisplayFilter(media.Product) << ' '
           << text::DisplayFilter(media.Serial) << '\n';

  crypto::Sha256 written;
  const provisionCopy write = copyProvisionRanges(ctx, source, target, written, false, ranges);
  if (write.failure || write.bytes != receipt.ImageBytes ||
      encoding::HexEncode(written.Final()) != receipt.ImageSHA256) {
    throw Error("SD write incomplete or source changed; do not boot this card");
  }
  try {
    target.Sync();
  } catch (const Error&) {
    throw Wrap("SD flush failed; do not boot this card");
  }
  checkIdentity(ctx, target, media);
  try {
    target.Invalidate();
  } catch (const Error&) {
    throw Wrap("cannot establish uncached SD readback");
  }
  target.Seek(0, 0);
  progress << "Reading back and verifying every written image byte.\n";

  crypto::Sha256 read;
  const provisionCopy back = copyProvisionRanges(ctx, source, target, read, true, ranges);
  if (back.failure || back.bytes != receipt.ImageBytes ||
      encoding::HexEncode(read.Final()) != receipt.ImageSHA256) {
    throw Error("complete SD readback differs; do not boot this card");
  }
  checkIdentity(ctx, target, media);
  bool ejected = false;
  try {
    ejected = target.Release(ctx);
  } catch (const Error&) {
    throw Wrap("image verified, but safe removal failed");
  }
  try {
    target.Close();
  } catch (const Error&) {
    throw Wrap("image verified, but device release failed");
  }
  return {.ejected = ejected,
          .device = media.Device,
          .serial = media.Serial,
          .imageSHA256 = receipt.ImageSHA256,
          .writtenBytes = back.bytes};
}

provisionResultContext::provisionResultContext(const Context& ctx, const std::string& result)
    : ctx_(ctx) {
  if (result.empty()) return;
  privatefile::CheckDir(platform::Dir(result));
  bool absent = false;
  try {
    platform::Lstat(result);
  } catch (const SystemError& e) {
    absent = e.Kind() == ErrorKind::NotFound;
  }
  if (!absent) throw Error("refuse replacement of SD write result");
  ctx_ = Context::WithCancel(ctx);
  const std::string cancelFile = result + ".cancel";
  const auto cancelAsked = [cancelFile] {
    try {
      platform::Lstat(cancelFile);
    } catch (const SystemError& e) {
      return e.Kind() != ErrorKind::NotFound;
    } catch (const Error&) {
      // Whatever is there but cannot be looked at counts as a request to stop.
    }
    return true;
  };
  if (cancelAsked()) ctx_.Cancel();
  watcher_ = std::thread([c = ctx_, cancelAsked] {
    while (!c.WaitFor(250ms)) {
      if (cancelAsked()) c.Cancel();
    }
  });
  probe_ = cancelProbes::Get().Add([c = ctx_, cancelAsked] {
    if (!c.Done() && cancelAsked()) c.Cancel();
  });
}

provisionResultContext::~provisionResultContext() {
  if (!watcher_.joinable()) return;
  cancelProbes::Get().Remove(probe_);
  ctx_.Cancel();
  watcher_.join();
}

}  // namespace molv::media
