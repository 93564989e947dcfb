#include "crypto/file_hash.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"
#include "platform/image_file.h"

namespace molv::crypto {
namespace {

// A second thread reads the file a few pieces ahead of the hash, so that the copy out of the
// system's file cache overlaps the hashing rather than adding to it. The pieces are small enough
// that the few in flight stay in the processors' shared cache between the read and the hash.
constexpr std::size_t kPieceBytes = 256 << 10;
constexpr std::size_t kPieces = 16;
constexpr std::size_t kTailBytes = 64 << 10;

[[noreturn]] void shortFile(const platform::File& file) {
  throw Error("read " + file.Name() + ": unexpected end of file");
}

platform::File openRegular(const std::string& path) {
  platform::File file;
  try {
    file = platform::OpenReadNoWait(path);
  } catch (const SystemError&) {
    // Some systems refuse to open a folder for reading at all.
    bool regular = true;
    try {
      regular = platform::Lstat(path).Type == platform::FileType::Regular;
    } catch (const Error&) {
    }
    if (!regular) throw Error("regular image file required");
    throw;
  }
  try {
    if (platform::Stat(file).Type != platform::FileType::Regular) {
      throw Error("regular image file required");
    }
  } catch (const SystemError&) {
    throw Error("regular image file required");
  }
  return file;
}

// Reads a file piece by piece from the front, skipping what the file system reports as holes.
class pieceSource {
 public:
  pieceSource(platform::File& file, std::uint64_t length) : file_(file), length_(length) {}

  std::uint64_t Length() const { return length_; }

  // The size of the piece at offset; its bytes go to buffer unless it lies in a hole, which
  // zeros reports.
  std::size_t Fill(std::uint64_t offset, std::byte* buffer, bool& zeros) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, length_ - offset));
    if (offset >= holeAt_) {
      // The data extent [dataAt_, holeAt_) at or after offset, asked for once per extent.
      dataAt_ = platform::NextData(file_, offset);
      holeAt_ = dataAt_ < length_ ? platform::NextHole(file_, dataAt_) : length_;
    }
    zeros = dataAt_ >= offset + size;
    if (!zeros && file_.ReadAt(std::span(buffer, size), offset) != size) shortFile(file_);
    return size;
  }

 private:
  platform::File& file_;
  const std::uint64_t length_;
  std::uint64_t dataAt_ = 0;
  std::uint64_t holeAt_ = 0;
};

void hashPiece(Sha256& sha, const std::byte* data, std::size_t size, bool zeros) {
  if (zeros) {
    sha.UpdateZeros(size);  // a hole costs neither a read nor a fill
  } else {
    sha.Update(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
  }
}

// The reading thread and its ring of kPieces buffers, reused from the front to the end. Each side
// sleeps only when it has nothing to do, and a full ring wakes its reader only once half of it is
// free again: a wake-up costs more than the copy of a piece.
class readAhead {
 public:
  explicit readAhead(pieceSource& source)
      : source_(source),
        buffers_(std::make_unique_for_overwrite<std::byte[]>(kPieces * kPieceBytes)),
        reader_([this] { read(); }) {}
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;
  ~readAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    readerWake_.notify_one();
    reader_.join();
  }

  // Hashes piece after piece, each after beforeChunk, until the end or a failure.
  void HashInto(Sha256& sha, const std::function<void()>& beforeChunk) {
    for (std::uint64_t n = 0; n * kPieceBytes < source_.Length(); ++n) {
      if (beforeChunk) beforeChunk();
      {
        std::unique_lock lock(mu_);
        if (read_ == n && !failure_) {
          hasherWaits_ = true;
          hasherWake_.wait(lock, [&] { return read_ > n || failure_; });
          hasherWaits_ = false;
        }
        // The pieces before a failure are hashed first; only then does it end the hash.
        if (read_ == n) std::rethrow_exception(failure_);
      }
      const Piece& piece = pieces_[n % kPieces];
      hashPiece(sha, buffer(n), piece.size, piece.zeros);
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        hashed_ = n + 1;
        wake = readerWaits_ && free() >= kPieces / 2;
      }
      if (wake) readerWake_.notify_one();
    }
  }

 private:
  struct Piece {
    std::size_t size = 0;
    bool zeros = false;
  };

  std::byte* buffer(std::uint64_t n) { return buffers_.get() + (n % kPieces) * kPieceBytes; }
  std::uint64_t free() const { return hashed_ + kPieces - read_; }  // under mu_

  void read() {
    try {
      for (std::uint64_t n = 0; n * kPieceBytes < source_.Length(); ++n) {
        {
          std::unique_lock lock(mu_);
          if (free() == 0 && !stop_) {
            readerWaits_ = true;
            readerWake_.wait(lock, [&] { return stop_ || free() >= kPieces / 2; });
            readerWaits_ = false;
          }
          if (stop_) return;
        }
        Piece& piece = pieces_[n % kPieces];
        piece.size = source_.Fill(n * kPieceBytes, buffer(n), piece.zeros);
        bool wake = false;
        {
          std::lock_guard lock(mu_);
          read_ = n + 1;
          wake = hasherWaits_;
        }
        if (wake) hasherWake_.notify_one();
      }
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        failure_ = std::current_exception();
      }
      hasherWake_.notify_one();
    }
  }

  pieceSource& source_;
  std::unique_ptr<std::byte[]> buffers_;
  Piece pieces_[kPieces];
  std::mutex mu_;
  std::condition_variable readerWake_;
  std::condition_variable hasherWake_;
  bool readerWaits_ = false;
  bool hasherWaits_ = false;
  std::uint64_t read_ = 0;    // pieces in their buffers
  std::uint64_t hashed_ = 0;  // pieces whose buffers are free again
  std::exception_ptr failure_;
  bool stop_ = false;
  std::thread reader_;  // last, so the thread starts after everything it uses
};

}  // namespace

std::uint64_t HashFile(platform::File& file, Sha256& sha,
                       const std::function<void()>& beforeChunk) {
  pieceSource source(file, file.Size());
  if (source.Length() <= kPieceBytes) {
    // One piece at most: not worth a thread.
    if (source.Length() > 0) {
      if (beforeChunk) beforeChunk();
      std::vector<std::byte> buffer(static_cast<std::size_t>(source.Length()));
      bool zeros = false;
      const std::size_t size = source.Fill(0, buffer.data(), zeros);
      hashPiece(sha, buffer.data(), size, zeros);
    }
  } else {
    readAhead(source).HashInto(sha, beforeChunk);
  }
  // A cut that fell inside a trailing hole was never read; the length shows it.
  if (file.Size() < source.Length()) shortFile(file);
  return source.Length();
}

FileHashResult fileHash(const Context& ctx, const std::string& path) {
  platform::File file = openRegular(path);
  FileHashResult result;
  try {
    Sha256 sha;
    std::uint64_t bytes = HashFile(file, sha, [&ctx] { ctx.Check(); });
    std::vector<std::byte> tail(kTailBytes);
    for (;;) {
      ctx.Check();
      const std::size_t n = file.ReadAt(tail, bytes);
      if (n == 0) break;
      sha.Update(std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), n));
      bytes += n;
    }
    result.Hex = encoding::HexEncode(sha.Final());
    result.Bytes = bytes;
  } catch (const ContextError&) {
    throw;
  } catch (const Error&) {
    result.Error = std::current_exception();
  }
  return result;
}

}  // namespace molv::crypto
