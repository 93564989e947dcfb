#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "provisionmedia/reader.h"

namespace molv::provisionmedia::internal {

// One block of a checked xz stream, as its header and the index describe it.
struct XZBlock {
  std::uint64_t Offset = 0;  // of its header in the file
  std::size_t HeaderBytes = 0;
  std::uint64_t InputBytes = 0;   // after the header: compressed data, padding and check field
  std::uint64_t OutputBytes = 0;  // uncompressed
  std::uint64_t ImageOffset = 0;  // where its bytes start in the uncompressed image
  std::uint32_t DictBytes = 0;    // the LZMA2 dictionary it asks for
};

struct XZLayout {
  std::uint8_t Check = 0;  // the stream's check type
  std::vector<XZBlock> Blocks;
};

// CheckXZ, which also hands back what it proved: the blocks in file order, which lie back to back
// from offset 12 up to the index and add up to exactly expected bytes.
XZLayout CheckedXZ(ReaderAt& r, std::int64_t size, std::int64_t expected);

// A run of the uncompressed image. Data is null for a run of Size zero bytes.
struct Piece {
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
};

// Decodes the blocks of a checked stream on several threads at once and hands their bytes out in
// image order, in pieces that never cross a multiple of 4 MiB in the image. Each block is read
// from the file once, by position, and decoded with its sizes and check field verified. All-zero
// pieces hold no buffer, so the long empty stretches of a base image cost no memory however far
// the decoders run ahead; pieces with data come from a bounded pool, and the decoders together
// hold a bounded amount of dictionary.
class BlockDecoder {
 public:
  BlockDecoder(platform::File& source, XZLayout layout);
  ~BlockDecoder();
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // The next piece in image order; false once every block's bytes have been handed out. The
  // previous piece's bytes stay valid until this is called again. A block that could not be read
  // or decoded ends it with Error("compressed image is truncated or corrupt") once every byte
  // decoded before the fault has been handed out.
  bool Next(Piece& piece);

  // After the last piece: whether every block also ended cleanly, check field included (a fault
  // found only after a block's last byte shows here rather than in Next).
  bool CleanEnd();

 private:
  struct Block;
  void work();
  void decode(std::size_t index, std::vector<std::uint8_t>& input,
              std::vector<std::uint8_t>& scratch, void* strm);
  std::uint8_t* takeBuffer(std::size_t block, std::unique_lock<std::mutex>& lock);

  platform::File& source_;
  XZLayout layout_;
  std::vector<Block> blocks_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t nextClaim_ = 0;    // the first block no decoder has taken
  std::size_t head_ = 0;         // the block whose bytes Next hands out now
  std::uint64_t dictInUse_ = 0;  // dictionary bytes the running decoders hold
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::vector<std::uint8_t*> free_;
  std::uint8_t* lent_ = nullptr;  // the buffer behind the piece Next handed out last
  bool stop_ = false;
  bool failedAtEnd_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace molv::provisionmedia::internal
