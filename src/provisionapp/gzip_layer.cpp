#include "provisionapp/gzip_layer.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "crypto/sha256.h"

namespace molv::provisionapp {

namespace {

constexpr std::size_t kInputBytes = 1 << 20;
// Large output pieces keep zlib in its fast loop and the hand-over between threads rare.
constexpr std::size_t kChunkBytes = 4 << 20;
// Pieces in flight between the decompressing and the hashing thread.
constexpr std::size_t kChunks = 3;
// zlib counts in 32 bits.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

constexpr const char* kLengthDiffers = "preload layer inverse length differs";

}  // namespace

struct GzipReader::State {
  Source source;
  z_stream zs{};
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputBytes);
  bool sourceEnded = false;
  // Bytes of the current member went in and its end has not come out yet.
  bool memberOpen = false;
  bool anyMember = false;
};

GzipReader::GzipReader(Source source) : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  // Gzip wrapping only (no zlib or raw streams): zlib then checks each member's CRC-32 and ISIZE.
  if (inflateInit2(&state_->zs, 16 + MAX_WBITS) != Z_OK) throw Error("gzip: cannot start inflate");
}

GzipReader::~GzipReader() { inflateEnd(&state_->zs); }

std::size_t GzipReader::Read(std::span<std::byte> buffer) {
  State& s = *state_;
  z_stream& zs = s.zs;
  zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
  zs.avail_out = static_cast<uInt>(std::min(buffer.size(), kMaxRead));
  const uInt asked = zs.avail_out;
  while (zs.avail_out > 0) {
    if (zs.avail_in == 0 && !s.sourceEnded) {
      const std::size_t n = s.source(std::as_writable_bytes(std::span(s.input)));
      if (n == 0) {
        s.sourceEnded = true;
      } else {
        zs.next_in = s.input.data();
        zs.avail_in = static_cast<uInt>(n);
      }
    }
    if (zs.avail_in == 0 && s.sourceEnded) {
      if (s.memberOpen) throw GzipError("gzip: unexpected end of stream");
      if (!s.anyMember) throw GzipError("gzip: empty stream");
      break;
    }
    if (!s.memberOpen) {
      // A further member continues the same stream; anything else is refused by its header check.
      if (s.anyMember && inflateReset(&zs) != Z_OK) throw GzipError("gzip: cannot restart inflate");
      s.memberOpen = true;
      s.anyMember = true;
    }
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.memberOpen = false;
    } else if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      // Needs more input: the next turn reads it.
    } else if (rc != Z_OK) {
      throw GzipError(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid stream"));
    }
  }
  return asked - zs.avail_out;
}

namespace {

// Hands decompressed pieces to a thread that hashes and writes them, so that inflating, hashing
// and writing overlap.
class BackgroundHashWriter {
 public:
  explicit BackgroundHashWriter(platform::File& out) : out_(out) {
    for (std::size_t i = 0; i < kChunks; ++i) free_.emplace_back(kChunkBytes);
    worker_ = std::thread([this] { run(); });
  }
  ~BackgroundHashWriter() { stop(); }
  BackgroundHashWriter(const BackgroundHashWriter&) = delete;
  BackgroundHashWriter& operator=(const BackgroundHashWriter&) = delete;

  // An empty piece to fill; rethrows the worker's failure.
  std::vector<std::byte> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    auto piece = std::move(free_.front());
    free_.pop_front();
    return piece;
  }

  void Give(std::vector<std::byte> piece, std::size_t n) {
    {
      std::lock_guard lock(mu_);
      full_.push_back({std::move(piece), n});
    }
    cv_.notify_all();
  }

  // Waits for every piece and returns the digest of them all.
  crypto::Digest Finish() {
    stop();
    if (failure_) std::rethrow_exception(failure_);
    return sha_.Final();
  }

 private:
  struct Full {
    std::vector<std::byte> data;
    std::size_t n;
  };

  void run() {
    for (;;) {
      Full piece;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !full_.empty() || closing_; });
        if (full_.empty()) return;
        piece = std::move(full_.front());
        full_.pop_front();
      }
      try {
        const std::span<const std::byte> bytes(piece.data.data(), piece.n);
        sha_.Update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        out_.Write(bytes);
      } catch (...) {
        std::lock_guard lock(mu_);
        failure_ = std::current_exception();
        full_.clear();
        cv_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(piece.data));
      }
      cv_.notify_all();
    }
  }

  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  platform::File& out_;
  crypto::Sha256 sha_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> free_;
  std::deque<Full> full_;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

}  // namespace

std::string InflateLayer(const Context& ctx, platform::File& source, platform::File& out,
                         std::uint64_t size) {
  GzipReader reader([&source](std::span<std::byte> b) { return source.Read(b); });
  BackgroundHashWriter writer(out);
  try {
    std::uint64_t remaining = size;
    while (remaining > 0) {
      ctx.Check();
      auto piece = writer.Take();
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkBytes));
      std::size_t n = 0;
      while (n < want) {
        const std::size_t got = reader.Read(std::span(piece.data() + n, want - n));
        if (got == 0) throw Error(kLengthDiffers);
        n += got;
      }
      writer.Give(std::move(piece), n);
      remaining -= n;
    }
    // The stream must end exactly here, its last member's checks included.
    std::byte extra[1];
    if (reader.Read(extra) != 0) throw Error(kLengthDiffers);
  } catch (const GzipError&) {
    throw Error(kLengthDiffers);
  }
  const auto digest = writer.Finish();
  return encoding::HexEncode(std::span<const std::uint8_t>(digest));
}

}  // namespace molv::provisionapp
