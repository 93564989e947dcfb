#include "provisionmedia/internal/xz_blocks.h"

#include <lzma.h>

#include <algorithm>
#include <utility>

#include "core/error.h"
#include "core/pipeline.h"

namespace molv::provisionmedia::internal {
namespace {

constexpr std::size_t kPieceBytes = 4194304;
constexpr std::size_t kInputBytes = 262144;
constexpr std::size_t kScratchBytes = 65536;
// Pieces with data wait in at most this many buffers (32 MiB): with the dictionary budget below,
// this pool is what bounds the decoder's memory, whatever the size of the image. The decoder of
// the block being handed out may always take one of the last kReserved, so it never waits on
// decoders further on.
constexpr std::size_t kMaxBuffers = 8;
constexpr std::size_t kReserved = 2;
// The dictionaries the decoders may hold together; one decoder runs whatever its block needs.
constexpr std::uint64_t kDictionaryBudget = std::uint64_t{64} << 20;
constexpr unsigned kMaxDecoders = 8;

// What a block's decoder touches of its dictionary: never more than the block's own length.
std::uint64_t dictionaryCharge(const XZBlock& b) {
  return std::min<std::uint64_t>(b.DictBytes, b.OutputBytes) + 65536;
}

struct Failed {};

void readExactly(platform::File& file, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  if (file.ReadAt(std::as_writable_bytes(buffer), offset) != buffer.size()) throw Failed{};
}

// The filter options lzma_block_header_decode allocates.
struct FiltersOwner {
  lzma_filter* filters;
  ~FiltersOwner() { lzma_filters_free(filters, nullptr); }
};

}  // namespace

// Kept for every block of the stream, up to 65,536 of them: empty until its decoder starts.
struct BlockDecoder::Block {
  std::vector<Piece> Pieces;  // decoded; those from Taken on are not yet handed out
  std::size_t Taken = 0;
  bool Done = false;      // its decoder has stopped
  bool Failed = false;    // ... without a clean end
  bool Complete = false;  // ... after giving every one of its bytes
};

BlockDecoder::BlockDecoder(platform::File& source, XZLayout layout)
    : source_(source), layout_(std::move(layout)) {
  // Giving a buffer back must not allocate: it happens where a failure has nowhere to go.
  free_.reserve(kMaxBuffers);
  blocks_ = std::vector<Block>(layout_.Blocks.size());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One core stays for the caller, which hashes and writes what the decoders give.
  const std::size_t count = std::min<std::size_t>(
      std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxDecoders), layout_.Blocks.size());
  try {
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

BlockDecoder::~BlockDecoder() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void BlockDecoder::work() {
  lzma_stream strm = LZMA_STREAM_INIT;
  // Allocated by the first block, so that a failure is that block's fault and not the thread's.
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> scratch;
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mu_);
      // Blocks are taken in order, each with its dictionary reserved as it is taken, so the block
      // being handed out never waits for memory held by the blocks after it.
      changed_.wait(lock, [&] {
        return stop_ || nextClaim_ == blocks_.size() || dictInUse_ == 0 ||
               dictInUse_ + dictionaryCharge(layout_.Blocks[nextClaim_]) <= kDictionaryBudget;
      });
      if (stop_ || nextClaim_ == blocks_.size()) break;
      index = nextClaim_++;
      dictInUse_ += dictionaryCharge(layout_.Blocks[index]);
    }
    decode(index, input, scratch, &strm);
    {
      std::lock_guard lock(mu_);
      dictInUse_ -= dictionaryCharge(layout_.Blocks[index]);
    }
    changed_.notify_all();
  }
  lzma_end(&strm);
}

void BlockDecoder::decode(std::size_t index, std::vector<std::uint8_t>& input,
                          std::vector<std::uint8_t>& scratch, void* opaque) {
  lzma_stream& strm = *static_cast<lzma_stream*>(opaque);
  const XZBlock& x = layout_.Blocks[index];
  Block& b = blocks_[index];
  std::uint64_t produced = 0;
  std::uint8_t* buffer = nullptr;
  bool clean = false;
  try {
    input.resize(kInputBytes);
    scratch.resize(kScratchBytes);
    // The stream is reused, and a block that failed may have left input behind.
    strm.next_in = nullptr;
    strm.avail_in = 0;
    std::vector<std::uint8_t> header(x.HeaderBytes);
    readExactly(source_, header, x.Offset);
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = static_cast<lzma_check>(layout_.Check);
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(header[0]);
    if (block.header_size != x.HeaderBytes ||
        lzma_block_header_decode(&block, nullptr, header.data()) != LZMA_OK) {
      throw Failed{};
    }
    const FiltersOwner owner{filters};
    if (block.uncompressed_size != x.OutputBytes || lzma_block_decoder(&strm, &block) != LZMA_OK) {
      throw Failed{};
    }

    std::uint64_t inputAt = x.Offset + x.HeaderBytes;
    std::uint64_t inputLeft = x.InputBytes;
    lzma_ret ret = LZMA_OK;
    // Decodes up to n bytes into out; fewer only when the block ended or failed.
    const auto step = [&](std::uint8_t* out, std::size_t n) {
      strm.next_out = out;
      strm.avail_out = n;
      while (strm.avail_out > 0 && ret == LZMA_OK) {
        if (strm.avail_in == 0 && inputLeft > 0) {
          const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), inputLeft));
          readExactly(source_, std::span(input.data(), k), inputAt);
          inputAt += k;
          inputLeft -= k;
          strm.next_in = input.data();
          strm.avail_in = k;
        }
        ret = lzma_code(&strm, inputLeft == 0 ? LZMA_FINISH : LZMA_RUN);
      }
      return n - strm.avail_out;
    };
    // Hands a piece to Next, with the buffer in hand if it has data; false once the decoder is
    // being stopped.
    const auto emit = [&](bool data, std::size_t n) {
      {
        std::lock_guard lock(mu_);
        b.Pieces.push_back({data ? buffer : nullptr, n});
        if (data) buffer = nullptr;
        if (stop_) return false;
      }
      changed_.notify_all();
      produced += n;
      return true;
    };

    while (ret == LZMA_OK && produced < x.OutputBytes) {
      // Pieces end at the image's 4 MiB boundaries too, so a stretch of zeros is never written
      // for lying in one piece with data from another block.
      const std::uint64_t at = x.ImageOffset + produced;
      const auto room = static_cast<std::size_t>(
          std::min<std::uint64_t>(kPieceBytes - at % kPieceBytes, x.OutputBytes - produced));
      // Zeros go through the scratch, which stays in the cache; the first bytes that are not
      // zero start a piece of data that takes the rest of the 4 MiB.
      std::size_t zeros = 0;
      std::size_t got = 0;
      while (zeros < room && ret == LZMA_OK) {
        got = step(scratch.data(), std::min(scratch.size(), room - zeros));
        if (!pipeline::AllZero(scratch.data(), got)) break;
        zeros += got;
        got = 0;
      }
      if (zeros > 0 && !emit(false, zeros)) return;
      if (got == 0) continue;
      {
        std::unique_lock lock(mu_);
        buffer = takeBuffer(index, lock);
      }
      if (buffer == nullptr) return;  // stopped
      std::copy_n(scratch.data(), got, buffer);
      const std::size_t filled = got + step(buffer + got, room - zeros - got);
      if (!emit(true, filled)) return;
    }
    // With every byte out, the decoder still has the check field to read, and must give nothing
    // more.
    std::uint8_t extra = 0;
    if (ret == LZMA_OK && step(&extra, 1) != 0) throw Failed{};
    clean =
        ret == LZMA_STREAM_END && produced == x.OutputBytes && strm.avail_in == 0 && inputLeft == 0;
  } catch (...) {
    clean = false;
  }
  {
    std::lock_guard lock(mu_);
    if (buffer != nullptr) free_.push_back(buffer);
    b.Done = true;
    b.Failed = !clean;
    b.Complete = produced == x.OutputBytes;
  }
  changed_.notify_all();
}

std::uint8_t* BlockDecoder::takeBuffer(std::size_t block, std::unique_lock<std::mutex>& lock) {
  const auto available = [&] { return free_.size() + (kMaxBuffers - buffers_.size()); };
  changed_.wait(lock, [&] {
    return stop_ || (available() > 0 && (block == head_ || available() > kReserved));
  });
  if (stop_) return nullptr;
  if (!free_.empty()) {
    std::uint8_t* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes));
  return buffers_.back().get();
}

bool BlockDecoder::Next(Piece& piece) {
  std::unique_lock lock(mu_);
  if (lent_ != nullptr) {
    free_.push_back(lent_);
    lent_ = nullptr;
    changed_.notify_all();
  }
  while (head_ < blocks_.size()) {
    Block& b = blocks_[head_];
    changed_.wait(lock, [&] { return b.Taken < b.Pieces.size() || b.Done; });
    if (b.Taken < b.Pieces.size()) {
      piece = b.Pieces[b.Taken++];
      lent_ = const_cast<std::uint8_t*>(piece.Data);
      return true;
    }
    if (b.Failed) {
      // A fault found after the last block's last byte belongs to the end of the stream.
      if (!b.Complete || head_ + 1 < blocks_.size()) {
        throw Error("compressed image is truncated or corrupt");
      }
      failedAtEnd_ = true;
    }
    std::vector<Piece>().swap(b.Pieces);
    ++head_;
    changed_.notify_all();
  }
  return false;
}

bool BlockDecoder::CleanEnd() {
  std::lock_guard lock(mu_);
  return head_ == blocks_.size() && !failedAtEnd_;
}

}  // namespace molv::provisionmedia::internal
