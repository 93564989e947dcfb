#include "provision/cache.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/encoding.h"
#include "crypto/file_hash.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/link.h"
#include "platform/remove_guard.h"
#include "platform/writeback.h"
#include "privatefile/file.h"
#include "registry/registry.h"

namespace molv::provision {
namespace {

constexpr std::int64_t kMaxFileBytes = std::int64_t{4} << 30;
constexpr std::int64_t kMaxPartBytes = std::int64_t{64} << 20;
constexpr std::size_t kMaxParts = 64;
// A file up to this size is written through the system's file cache, which takes it as fast as
// it arrives and flushes it beside the download. A larger one outgrows what the system lets wait
// unwritten: its writes would then be held back to the pace of the cache's writeback, slower
// than the device takes direct writes, so it goes straight to storage.
constexpr std::int64_t kBufferedFileBytes = std::int64_t{2} << 30;

void checkBounds(const provisionFile& file) {
  if (!encoding::IsLowerHex(file.Sha256, 64) || file.Bytes < 1 || file.Bytes > kMaxFileBytes ||
      file.Parts.empty() || file.Parts.size() > kMaxParts) {
    throw Error("invalid signed platform file");
  }
  std::int64_t sum = 0;
  for (const auto& part : file.Parts) {
    if (!registry::validReference(part.Digest) || part.Size < 1 || part.Size > kMaxPartBytes) {
      throw Error("invalid signed platform part");
    }
    sum += part.Size;
  }
  if (sum != file.Bytes) throw Error("signed platform file length differs");
}

// Every downloaded byte goes to the file, the whole-file hash and its part's hash. Three workers
// do one job each on 1 MiB blocks (a part's last block may be shorter), so the two hashes and the
// write run side by side while the next blocks arrive. Small blocks in many slots keep the
// workers close behind the transfer, so that a part's end waits for little more than one block;
// memory stays at kSlots blocks. The blocks are aligned so that a large file can go straight to
// storage where the system allows (a short block at a part's end, or a file system that cannot,
// turns that off for the rest); otherwise it is handed to storage as it is written. Either way
// the final flush has little left to do.
class downloadPipeline {
 public:
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kSlots = 12;

  downloadPipeline(platform::File& out, bool direct)
      : out_(out, direct),
        memory_(std::make_unique_for_overwrite<std::byte[]>(kSlots * kBlock +
                                                              platform::kDirectAlign - 1)),
        slots_(kSlots) {
    const auto address = reinterpret_cast<std::uintptr_t>(memory_.get());
    std::byte* first =
        memory_.get() + (platform::kDirectAlign - address % platform::kDirectAlign) %
                            platform::kDirectAlign;
    for (auto& slot : slots_) {
      slot.data = first;
      first += kBlock;
    }
    workers_.emplace_back([this] { run(0, [this](const Slot& s) { write(s); }); });
    workers_.emplace_back([this] { run(1, [this](const Slot& s) { hashWhole(s); }); });
    workers_.emplace_back([this] { run(2, [this](const Slot& s) { hashPart(s); }); });
  }
  downloadPipeline(const downloadPipeline&) = delete;
  downloadPipeline& operator=(const downloadPipeline&) = delete;
  ~downloadPipeline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    for (auto& cv : work_) cv.notify_all();
    for (auto& w : workers_) w.join();
  }

  // Bytes of the current part, in order.
  void add(std::string_view chunk) {
    while (!chunk.empty()) {
      Slot& slot = current();
      const std::size_t n = std::min(chunk.size(), kBlock - slot.size);
      std::memcpy(slot.data + slot.size, chunk.data(), n);
      slot.size += n;
      chunk.remove_prefix(n);
      if (slot.size == kBlock) submit(false);
    }
  }

  // Ends the current part; its SHA-256 as lower-case hexadecimal.
  std::string endPart() {
    current();
    submit(true);
    std::unique_lock lock(mu_);
    const std::uint64_t want = ++partsEnded_;
    free_.wait(lock, [&] { return partsHashed_ == want || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    return partDigest_;
  }

  // Waits until every block is written and hashed; the whole file's SHA-256.
  std::string finish() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] {
      return failure_ || std::all_of(done_, done_ + kWorkers, [&](auto d) { return d == next_; });
    });
    if (failure_) std::rethrow_exception(failure_);
    return encoding::HexEncode(whole_.Final());
  }

 private:
  static constexpr std::size_t kWorkers = 3;
  struct Slot {
    std::byte* data = nullptr;  // kBlock bytes of memory_
    std::size_t size = 0;
    bool partEnd = false;
    int pending = 0;  // workers yet to take it
  };

  // The slot being filled, waiting until every worker is done with its previous use.
  Slot& current() {
    Slot& slot = slots_[next_ % kSlots];
    if (!filling_) {
      std::unique_lock lock(mu_);
      free_.wait(lock, [&] { return slot.pending == 0 || failure_; });
      if (failure_) std::rethrow_exception(failure_);
      slot.size = 0;
      slot.partEnd = false;
      filling_ = true;
    }
    return slot;
  }

  void submit(bool partEnd) {
    Slot& slot = slots_[next_ % kSlots];
    {
      std::lock_guard lock(mu_);
      slot.partEnd = partEnd;
      slot.pending = static_cast<int>(kWorkers);
      ++next_;
      filling_ = false;
    }
    for (auto& cv : work_) cv.notify_one();
  }

  template <typename Job>
  void run(std::size_t worker, Job job) {
    try {
      for (;;) {
        Slot* slot = nullptr;
        {
          std::unique_lock lock(mu_);
          work_[worker].wait(lock, [&] { return stop_ || failure_ || done_[worker] < next_; });
          if (stop_ || failure_) return;
          slot = &slots_[done_[worker] % kSlots];
        }
        job(*slot);
        {
          std::lock_guard lock(mu_);
          --slot->pending;
          ++done_[worker];
        }
        free_.notify_one();
      }
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
      }
      free_.notify_all();
      for (auto& cv : work_) cv.notify_all();
    }
  }

  static std::span<const std::uint8_t> bytes(const Slot& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data), s.size};
  }
  void write(const Slot& s) {
    if (s.size > 0) out_.Write(std::span(s.data, s.size));
  }
  void hashWhole(const Slot& s) { whole_.Update(bytes(s)); }
  void hashPart(const Slot& s) {
    part_.Update(bytes(s));
    if (!s.partEnd) return;
    std::string digest = encoding::HexEncode(part_.Final());
    std::lock_guard lock(mu_);
    partDigest_ = std::move(digest);
    ++partsHashed_;
  }

  platform::WritebackWriter out_;
  std::unique_ptr<std::byte[]> memory_;
  std::vector<Slot> slots_;
  crypto::Sha256 whole_;
  crypto::Sha256 part_;

  std::mutex mu_;
  // Each worker waits on its own variable for a block; the transfer waits on free_ for a slot
  // or a part's digest. Nobody is woken for what it does not wait for.
  std::condition_variable work_[kWorkers];
  std::condition_variable free_;
  std::uint64_t next_ = 0;  // blocks submitted
  bool filling_ = false;
  std::uint64_t done_[kWorkers] = {};
  std::uint64_t partsEnded_ = 0;
  std::uint64_t partsHashed_ = 0;
  std::string partDigest_;
  std::exception_ptr failure_;
  bool stop_ = false;
  std::vector<std::thread> workers_;  // last, so the threads start after everything they use
};

bool isCached(const Context& ctx, const std::string& entry, const provisionFile& file) {
  try {
    const auto hashed = crypto::fileHash(ctx, entry);
    return !hashed.Error && hashed.Hex == file.Sha256 &&
           hashed.Bytes == static_cast<std::uint64_t>(file.Bytes);
  } catch (const ContextError&) {
    throw;
  } catch (const Error&) {
    return false;
  }
}

std::string download(const Context& ctx, const std::string& dir, const std::string& entry,
                     std::ostream& progress, const provisionGrant& first,
                     const provisionFile& file) {
  const std::string temporary = platform::Join(dir, ".base-" + crypto::RandomHex(16));
  // Only the name goes at the end: after publication the data lives on under the entry's name.
  platform::RemoveGuard guard;
  platform::File out = privatefile::Create(temporary);
  guard.Arm(temporary);

  provisionGrant grant = first;
  std::int64_t done = 0;
  {
    downloadPipeline pipeline(out, file.Bytes > kBufferedFileBytes);
    for (const auto& part : file.Parts) {
      if (first.Renew && grant.ExpiresAt > 0 &&
          NowMillis() + kGrantRenewMarginMs >= grant.ExpiresAt) {
        provisionGrant renewed = first.Renew(ctx);
        grant.Token = std::move(renewed.Token);
        grant.Repository = std::move(renewed.Repository);
        grant.Origin = std::move(renewed.Origin);
        grant.ExpiresAt = renewed.ExpiresAt;
      }
      net::Response response = registry::registryGet(
          ctx, grant.Origin, grant.Repository, "blobs", part.Digest, grant.Token);
      const auto limit = static_cast<std::uint64_t>(part.Size) + 1;
      std::uint64_t received = 0;
      std::string digest;
      try {
        response.StreamBody([&](std::string_view chunk) {
          chunk = chunk.substr(0, static_cast<std::size_t>(limit - received));
          pipeline.add(chunk);
          received += chunk.size();
          if (received == limit) throw Error("part longer than announced");
        });
        digest = pipeline.endPart();
      } catch (const Error&) {
        throw Error("downloaded platform part failed verification");
      }
      if (received != static_cast<std::uint64_t>(part.Size) || "sha256:" + digest != part.Digest) {
        throw Error("downloaded platform part failed verification");
      }
      done += part.Size;
      progress << fmt::format("Downloading base image: {}% ({} / {} MB)\n",
                              done * 100 / file.Bytes,
                              done / 1'000'000,
                              file.Bytes / 1'000'000);
      progress.flush();
    }
    if (pipeline.finish() != file.Sha256) {
      throw Error("complete downloaded base failed verification");
    }
  }
  out.Sync();
  out.Close();
  platform::Link(temporary, entry);
  return entry;
}

}  // namespace

std::string cacheProvisionFileProgress(const Context& ctx, const std::string& dir,
                                       std::ostream& progress, const provisionGrant& grant,
                                       const provisionFile& file) {
  checkBounds(file);
  privatefile::EnsureDir(dir);
  const std::string entry = platform::Join(dir, file.Sha256 + ".img.xz");
  bool exists = true;
  try {
    platform::Lstat(entry);
  } catch (const SystemError& e) {
    if (e.Kind() != ErrorKind::NotFound) throw;
    exists = false;
  }
  if (exists) {
    privatefile::CheckFile(entry);
    if (!isCached(ctx, entry, file)) throw Error("cached base failed verification");
    return entry;
  }
  return download(ctx, dir, entry, progress, grant, file);
}

}  // namespace molv::provision
