#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "media/media.h"
#include "platform/file.h"
#include "provision/receipt.h"
#include "provisionmedia/write_plan.h"

// Writing a verified image to one exactly identified card: the copy engine, the write sequence
// with its identity checks and uncached read-back, and the result context of the elevated child.
namespace molv::media {

// Transfers are this large and start on this boundary, since the Windows disk is opened without
// buffering.
inline constexpr std::size_t kCopyChunk = std::size_t{4} << 20;
inline constexpr std::size_t kCopyAlign = 4096;

// One end of a copy. Read fills up to buffer.size() bytes at the current position and returns how
// many (0 at the end); Write takes up to data.size() bytes and returns how many it took.
class provisionByteSource {
 public:
  virtual ~provisionByteSource() = default;
  virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
};
class provisionByteSink {
 public:
  virtual ~provisionByteSink() = default;
  virtual std::size_t Write(std::span<const std::uint8_t> data) = 0;
};

// What the writer needs of exact media, opened exclusively by a platform layer.
class provisionWriteTarget : public provisionByteSource, public provisionByteSink {
 public:
  // Releases the disk and everything locked for it; a second call does nothing.
  virtual void Close() = 0;
  // The card's identity as seen now, through the open handle.
  virtual ProvisionMedia Identity(const Context& ctx) = 0;
  // Afterwards reads come from the medium, not from a cache.
  virtual void Invalidate() = 0;
  // Flushes and hands the card back; whether it was ejected.
  virtual bool Release(const Context& ctx) = 0;
  // Absolute positioning (whence 0) on the whole card.
  virtual std::int64_t Seek(std::int64_t offset, int whence) = 0;
  // All written data has reached the medium.
  virtual void Sync() = 0;
};

// The result of a verified write.
struct provisionFlashResult {
  bool flashed = true;
  bool readbackVerified = true;
  bool safeToRemove = true;
  bool ejected = false;
  std::string device;
  std::string serial;
  std::string imageSHA256;
  std::int64_t writtenBytes = 0;
  bool physicalBootQualified = false;
};

// clang-format off
inline constexpr auto JsonFields(const provisionFlashResult*) {
  using R = provisionFlashResult;
  return json::Fields(json::Member("flashed", &R::flashed),
                      json::Member("readbackVerified", &R::readbackVerified),
                      json::Member("safeToRemove", &R::safeToRemove),
                      json::Member("ejected", &R::ejected),
                      json::Member("device", &R::device),
                      json::Member("serial", &R::serial),
                      json::Member("imageSHA256", &R::imageSHA256),
                      json::Member("writtenBytes", &R::writtenBytes),
                      json::Member("physicalBootQualified", &R::physicalBootQualified));
}
// clang-format on

// A file read from an offset onwards, whatever its own position. A hole reads as the zeros it
// holds without the file system copying them.
class provisionFileSource final : public provisionByteSource {
 public:
  provisionFileSource(platform::File& file, std::uint64_t offset) : file_(file), offset_(offset) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override;

 private:
  platform::File& file_;
  std::uint64_t offset_;
  // The data extent [dataAt_, holeAt_) at or after offset_, asked of the system once per extent.
  std::uint64_t dataAt_ = 0;
  std::uint64_t holeAt_ = 0;
};

// Feeds everything it is given to a SHA-256.
class provisionDigestSink final : public provisionByteSink {
 public:
  explicit provisionDigestSink(crypto::Sha256& hash) : hash_(hash) {}
  std::size_t Write(std::span<const std::uint8_t> data) override;

 private:
  crypto::Sha256& hash_;
};

// How far a copy came, and what stopped it (nothing when all was copied).
struct provisionCopy {
  std::int64_t bytes = 0;
  std::exception_ptr failure;
};

// Copies exactly n bytes in 4 MiB chunks through one 4,096-aligned buffer, looking at the context
// before each chunk; a short source and a short write are failures.
provisionCopy copyProvisionBytes(const Context& ctx, provisionByteSink& destination,
                                 provisionByteSource& source, std::int64_t n);

// Write mode copies each range from source to target and into digest (the target first); read-back
// mode reads each range back from target into digest.
provisionCopy copyProvisionRanges(const Context& ctx, platform::File& source,
                                  provisionWriteTarget& target, crypto::Sha256& digest,
                                  bool readBack,
                                  std::span<const provisionmedia::WriteRange> ranges);

// Whether exactly bytes read from file's start hash to sha256; a context that ended is thrown.
bool provisionFileMatches(const Context& ctx, platform::File& file, std::int64_t bytes,
                          const std::string& sha256);

// Opens the verified image for a card of capacity bytes, re-hashed through the open file and
// positioned at 0, with its receipt.
std::pair<platform::File, provision::provisionPrepared> openProvisionWriteImage(
    const Context& ctx, const std::string& image, std::int64_t capacity);

// The same with the receipt check by path given, so that a test can change the image between
// the steps.
std::pair<platform::File, provision::provisionPrepared> openProvisionWriteImageWith(
    const Context& ctx, const std::string& image, std::int64_t capacity,
    const std::function<provision::provisionPrepared(const std::string&)>& readReceipt);

// Writes the image by its plan to target, the card media was admitted as, reads every byte back
// and releases the card. target is closed on every path.
provisionFlashResult writeProvisionImage(const Context& ctx, platform::File& source,
                                         provisionWriteTarget& target, std::ostream& progress,
                                         const provision::provisionPrepared& receipt,
                                         const ProvisionMedia& media);

// The context under which the elevated child writes: cancelled once result + ".cancel" appears
// (looked for at once, then every 250 ms and before every chunk a copy moves). With no result
// path it is ctx itself.
class provisionResultContext {
 public:
  provisionResultContext(const Context& ctx, const std::string& result);
  provisionResultContext(const provisionResultContext&) = delete;
  provisionResultContext& operator=(const provisionResultContext&) = delete;
  ~provisionResultContext();

  const Context& Get() const { return ctx_; }

 private:
  Context ctx_;
  std::uint64_t probe_ = 0;
  std::thread watcher_;
};

}  // namespace molv::media
