/*
 * Writes an application preload bundle and validates its index and extent. Write sorts and checks
 * the index, then streams the magic, the index length and JSON, each object's file and zero
 * padding through Pipeline. Pipeline's three worker threads write the file, hash the whole bundle
 * and hash each object while the calling thread reads the sources. Each object's digest is
 * compared with the index as soon as its last chunk is hashed. The returned Descriptor records the
 * padded length and the bundle digest, and a RemoveGuard deletes the file on any failure before
 * Commit.
 */
#include "provisionapp/bundle.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/encoding.h"
#include "core/error.h"
#include "platform/remove_guard.h"
#include "platform/writeback.h"
#include "privatefile/file.h"

namespace molv::provisionapp {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::string_view kDigestPrefix = "sha256:";
// The bundle sits 1 MiB into the image, an image is capped at 256 GiB, and every offset and length
// must be a multiple of 512-byte sectors.
constexpr std::int64_t kPlaceholderOffset = std::int64_t{1} << 20;
constexpr std::int64_t kMaxImageBytes = std::int64_t{256} << 30;
constexpr std::int64_t kSector = 512;

// Fills buffer from reader, as a copy of an exact length needs.
void readFull(Reader& reader, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::size_t n = reader.Read(buffer.subspan(got));
    // A zero-length read means end of file: "EOF" when nothing came at all, "unexpected EOF" when
    // the read stopped partway.
    if (n == 0) throw Error(got == 0 ? "EOF" : "unexpected EOF");
    got += n;
  }
}

std::string hexOf(crypto::Sha256& hash) { return encoding::HexEncode(hash.Final()); }

// Carries the bundle's bytes from the thread that reads them to three workers: one writes them to
// the file, one keeps the SHA-256 of the whole bundle and one that of each object. Chunks wait in
// a small ring of buffers, so memory stays flat whatever the bundle's size, and a buffer is reused
// only once all three have taken it. The reading thread thus never waits on a write or a hash
// unless the ring is full.
class Pipeline {
 public:
  // All eight 1 MiB buffers are allocated up front. Workers 0, 1 and 2 are the writer, the bundle
  // hasher and the object hasher.
  explicit Pipeline(platform::File& file) : output_(file) {
    for (auto& slot : slots_) slot.data.resize(kChunk);
    for (int which = 0; which < kWorkers; ++which) {
      threads_[which] = std::thread([this, which] { run(which); });
    }
  }
  // stop_ makes workers return even with chunks still pending, so Finish must be reached first for
  // everything to be written.
  ~Pipeline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The buffer for the next chunk, once every worker is done with what it held before.
  std::span<std::byte> Next() {
    std::unique_lock lock(mu_);
    // A slot is free only when the slowest worker is fewer than eight chunks behind. With
    // published_ at 10 and the slowest done_ at 2, the call waits. A worker's failure is rethrown
    // here instead.
    waitFor(lock,
            [&] { return published_ - *std::min_element(done_.begin(), done_.end()) < kSlots; });
    return slots_[published_ % kSlots].data;
  }

  // Hands the first n bytes of the buffer from Next on. Bytes of an object count for its own
  // digest too; its last chunk finishes that digest.
  void Publish(std::size_t n, bool object, bool objectEnd) {
    {
      std::lock_guard lock(mu_);
      Slot& slot = slots_[published_ % kSlots];
      slot.length = n;
      slot.object = object;
      slot.objectEnd = objectEnd;
      // published_ is bumped last and under the lock, so no worker sees the slot before its length
      // and flags are set.
      ++published_;
    }
    changed_.notify_all();
  }

  // Sends bytes that belong to no object.
  void Emit(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kChunk);
      std::memcpy(Next().data(), bytes.data(), n);
      Publish(n, false, false);
      bytes.remove_prefix(n);
    }
  }

  // The digest of the object whose last chunk was published next after the previous call's.
  std::string ObjectDigest() {
    std::unique_lock lock(mu_);
    // Digests are queued in publish order, and writeObject takes each one before starting the next
    // object, so the front belongs to the current object.
    waitFor(lock, [&] { return !objectDigests_.empty(); });
    std::string digest = std::move(objectDigests_.front());
    objectDigests_.pop_front();
    return digest;
  }

  // Waits until everything published is written and hashed; the digest of the whole bundle.
  std::string Finish() {
    std::unique_lock lock(mu_);
    // The object hasher is not awaited: every object's digest has already been taken, and what
    // remains are non-object bytes it skips.
    waitFor(lock, [&] { return done_[kWrite] == published_ && done_[kBundle] == published_; });
    return hexOf(hashes_[kBundle]);
  }

  // A worker's failure happened to bytes published before anything the reading thread does now,
  // so it is the one to report.
  void RethrowEarlierFailure() {
    std::unique_lock lock(mu_);
    // Waits only for the writer, and uses a plain wait, so it returns normally when nothing failed
    // and the caller's own exception goes on.
    changed_.wait(lock, [&] { return failure_ || done_[kWrite] == published_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr std::size_t kSlots = 8;
  static constexpr int kWrite = 0;
  static constexpr int kBundle = 1;
  static constexpr int kObject = 2;
  static constexpr int kWorkers = 3;

  struct Slot {
    std::vector<std::byte> data;
    std::size_t length = 0;
    bool object = false;
    bool objectEnd = false;
  };

  template <typename Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    changed_.wait(lock, [&] { return failure_ || ready(); });
    if (failure_) std::rethrow_exception(failure_);
  }

  void run(int which) {
    try {
      std::unique_lock lock(mu_);
      for (;;) {
        // After a failure, workers stop taking chunks and only wait for stop_.
        changed_.wait(lock, [&] { return stop_ || (!failure_ && done_[which] < published_); });
        if (stop_) return;
        const Slot& slot = slots_[done_[which] % kSlots];
        // The slot is read outside the lock; Next cannot hand it out again until this worker's
        // done_ moves past it.
        const std::span<const std::byte> bytes(slot.data.data(), slot.length);
        const bool finish = which == kObject && slot.objectEnd;
        // The writer and the bundle hasher take every chunk; the object hasher takes only chunks
        // of an object and finishes its digest on the last one.
        const bool take = which != kObject || slot.object;
        lock.unlock();
        std::string digest;
        if (which == kWrite) {
          output_.Write(bytes);
        } else if (take) {
          hashes_[which].Update(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
          if (finish) digest = hexOf(hashes_[which]);
        }
        lock.lock();
        ++done_[which];
        if (finish) objectDigests_.push_back(std::move(digest));
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      // Only the first failure is kept, and notifying wakes waitFor callers so they rethrow it.
      if (!failure_) failure_ = std::current_exception();
      changed_.notify_all();
    }
  }

  platform::WritebackWriter output_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<Slot, kSlots> slots_;
  std::array<crypto::Sha256, kWorkers> hashes_;
  std::uint64_t published_ = 0;
  std::array<std::uint64_t, kWorkers> done_{};
  std::deque<std::string> objectDigests_;
  std::exception_ptr failure_;
  bool stop_ = false;
  std::array<std::thread, kWorkers> threads_;
};

std::string littleEndian(std::uint64_t v) {
  std::string out(8, '\0');
  // For example, 300 becomes the bytes 2C 01 followed by six zeros.
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

void writeObject(const Context& ctx, Pipeline& pipeline, const Object& object,
                 const ObjectFiles& files) {
  const auto entry = files.find(object.Digest);
  const std::string source = entry == files.end() ? std::string() : entry->second;
  privatefile::CheckFile(source);
  platform::File in = platform::OpenRegular(source, platform::Links::Refuse);
  std::uint64_t size = 0;
  try {
    size = in.Size();
  } catch (const Error&) {
    throw Error("preload source size differs");
  }
  if (size != static_cast<std::uint64_t>(object.Size)) throw Error("preload source size differs");
  for (std::uint64_t remaining = size; remaining > 0;) {
    ctx.Check();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
    std::span<std::byte> buffer = pipeline.Next().first(n);
    FileReader reader(in);
    readFull(reader, buffer);
    remaining -= n;
    // Marking the final chunk as objectEnd is what makes the object hasher produce a digest.
    // Index::Validate requires Size >= 1, so every object has such a chunk and ObjectDigest never
    // waits on an empty object.
    pipeline.Publish(n, true, remaining == 0);
  }
  in.Close();
  if (std::string(kDigestPrefix) + pipeline.ObjectDigest() != object.Digest) {
    throw Error("preload source digest differs");
  }
}

}  // namespace

bool ValidDigest(std::string_view text) {
  // That is 71 characters: "sha256:" followed by 64 lowercase hex digits.
  return text.size() == kDigestPrefix.size() + 64 && text.starts_with(kDigestPrefix) &&
         encoding::IsLowerHex(text.substr(kDigestPrefix.size()), 64);
}

protocol::Manifest Index::Validate(std::string_view releasePublicKey) const {
  // The signed release is verified for the board before any object is checked. Digests must
  // strictly rise, which rules out duplicates, and the running total is checked against the bundle
  // cap at each object.
  protocol::Manifest manifest =
      protocol::Assignment{1, Release}.VerifyForBoard(Board, releasePublicKey);
  if (SchemaVersion != 1 || Objects.size() < kMinObjects || Objects.size() > kMaxObjects) {
    throw Error("invalid preload object count");
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < Objects.size(); ++i) {
    const Object& object = Objects[i];
    if (!ValidDigest(object.Digest) || (i > 0 && object.Digest <= Objects[i - 1].Digest) ||
        object.Size < 1 || object.Size > kMaxObjectBytes) {
      throw Error("invalid preload object");
    }
    total += object.Size;
    if (total > kMaxBundleBytes) throw Error("preload exceeds bounds");
  }
  return manifest;
}

void Descriptor::Validate() const {
  // OffsetBytes <= kMaxImageBytes - Bytes keeps offset plus length inside the image without
  // overflow. SHA256 and ReleaseID are bare hex, so the prefix is added to reuse ValidDigest.
  const bool valid = SchemaVersion == 1 && Format == kPreloadFormat &&
                     OffsetBytes >= kPlaceholderOffset && OffsetBytes % kSector == 0 &&
                     Bytes >= kSector && Bytes <= kMaxBundleBytes && Bytes % kSector == 0 &&
                     OffsetBytes <= kMaxImageBytes - Bytes &&
                     ValidDigest(std::string(kDigestPrefix) + SHA256) &&
                     ValidDigest(std::string(kDigestPrefix) + ReleaseID);
  if (!valid) throw Error("invalid application preload extent");
}

std::size_t FileReader::Read(std::span<std::byte> buffer) {
  // Without an offset, the file's own position advances; with one, the stored offset moves by the
  // number of bytes read.
  if (!offset_) return file_.Read(buffer);
  const std::size_t n = file_.ReadAt(buffer, *offset_);
  *offset_ += n;
  return n;
}

void FileWriter::Write(std::span<const std::byte> data) {
  if (!offset_) return file_.Write(data);
  file_.WriteAt(data, *offset_);
  *offset_ += data.size();
}

void HashWriter::Write(std::span<const std::byte> data) {
  hash_.Update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void Copy(const Context& ctx, Writer& writer, Reader& reader, std::uint64_t n) {
  if (n == 0) return;
  // The buffer is no larger than n, so a small copy does not allocate a full MiB.
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk)));
  for (std::uint64_t remaining = n; remaining > 0;) {
    // Checked once per chunk, so cancellation stops a long copy within 1 MiB.
    ctx.Check();
    const auto chunk = std::span(buffer).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk)));
    readFull(reader, chunk);
    writer.Write(chunk);
    remaining -= chunk.size();
  }
}

std::string Hash(const Context& ctx, Reader& reader, std::uint64_t n) {
  crypto::Sha256 hash;
  HashWriter writer(hash);
  Copy(ctx, writer, reader, n);
  return hexOf(hash);
}

Descriptor Write(const Context& ctx, const std::string& path, const ObjectFiles& files,
                 std::string_view releasePublicKey, Index index) {
  // Because of this sort, Validate's rising-order check can only fail on duplicate digests.
  std::sort(index.Objects.begin(), index.Objects.end(), [](const Object& a, const Object& b) {
    return a.Digest < b.Digest;
  });
  index.Validate(releasePublicKey);
  std::string indexJSON;
  try {
    indexJSON = json::Encode(index);
  } catch (const Error&) {
    throw Error("preload index exceeds bounds");
  }
  if (indexJSON.size() > kMaxIndexBytes) throw Error("preload index exceeds bounds");

  // Declared before the file, so that the file is closed before it is removed.
  platform::RemoveGuard guard;
  platform::File out = privatefile::Create(path);
  guard.Arm(path);
  // The header is the magic, the 8-byte little-endian index length and the index JSON itself.
  std::uint64_t length = kBundleMagic.size() + 8 + indexJSON.size();
  std::string digest;
  {
    // The pipeline lives in its own block so that its threads are joined before Sync.
    Pipeline pipeline(out);
    try {
      pipeline.Emit(std::string(kBundleMagic) + littleEndian(indexJSON.size()) + indexJSON);
      for (const Object& object : index.Objects) {
        writeObject(ctx, pipeline, object, files);
        length += static_cast<std::uint64_t>(object.Size);
      }
      // Pads to the next 512-byte boundary: 1300 bytes get 236 more to reach 1536. The outer
      // modulo gives 0 rather than 512 when the length is already aligned.
      const std::uint64_t padding = (kSector - length % kSector) % kSector;
      pipeline.Emit(std::string(padding, '\0'));
      length += padding;
      digest = pipeline.Finish();
    } catch (...) {
      // A worker's failure came from earlier bytes, so it is rethrown in place of this one;
      // otherwise the current exception is rethrown.
      pipeline.RethrowEarlierFailure();
      throw;
    }
  }
  out.Sync();

  Descriptor descriptor;
  descriptor.SchemaVersion = 1;
  descriptor.Format = kPreloadFormat;
  descriptor.OffsetBytes = kPlaceholderOffset;
  descriptor.Bytes = static_cast<std::int64_t>(length);
  descriptor.SHA256 = digest;
  descriptor.ReleaseID = index.Release.ID;
  // Validated before Close and Commit, so an out-of-range result leaves the guard armed and the
  // file is removed.
  descriptor.Validate();
  out.Close();
  guard.Commit();
  return descriptor;
}

}  // namespace molv::provisionapp
