/*
 * Validates an xz container through a ReaderAt without decompressing it, and returns where each
 * block lies. check reads the 12-byte stream header, then the 12-byte footer, then the index the
 * footer points to. It then walks the index records in step with the block headers, starting at
 * offset 12, so a refusal stops at the first structure that fails. Every failed condition throws
 * the private Refused, and readAt turns any short read or reader exception into one too. CheckedXZ
 * maps Refused to the single Error, and CheckXZ keeps only the pass or the throw.
 */
#include "provisionmedia/xz_check.h"

#include <lzma.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "provisionmedia/internal/xz_blocks.h"

namespace molv::provisionmedia {
namespace {

constexpr std::int64_t kMaxOutput = std::int64_t{1} << 36;  // 64 GiB
constexpr std::uint64_t kMaxIndex = 1 << 20;
constexpr std::uint64_t kMaxRecords = 65536;
constexpr std::uint8_t kBlockFlags = 0xC0;
constexpr std::uint64_t kLZMA2 = 0x21;
constexpr std::uint8_t kMaxDictCode = 28;  // 64 MiB

// Distinct from every error a reader may throw, so that a read failure is refused the same way.
struct Refused {};

[[noreturn]] void refuse() { throw Refused{}; }

// Little-endian 32-bit read, the byte order of the CRCs and the backward size read here.
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The container's variable-length integer at data[pos], which must end before end.
std::uint64_t multibyte(const std::vector<std::uint8_t>& data, std::size_t& pos, std::size_t end) {
  // Each byte holds seven value bits, low group first, with continuation in the top bit. A zero
  // byte after the first is refused, so each value has only its shortest encoding, and no tenth
  // byte is read: 9 × 7 = 63 bits. Example: 0x64 alone gives 100, while 0xE4 0x00 would also spell
  // 100 and is refused.
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= end) refuse();
    const std::uint8_t b = data[pos++];
    if (i > 0 && b == 0x00) refuse();
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  refuse();
}

std::vector<std::uint8_t> readAt(ReaderAt& r, std::uint64_t offset, std::size_t n) {
  // A short read and any reader exception both become Refused, so a truncated or failing source
  // gets the same refusal as a malformed one. Refused itself passes through unchanged.
  std::vector<std::uint8_t> buffer(n);
  try {
    if (r.ReadAt(buffer, offset) != n) refuse();
  } catch (const Refused&) {
    throw;
  } catch (...) {
    refuse();
  }
  return buffer;
}

// Gives the byte length of each block's check for the stream's check type; 0 marks a type that is
// refused, including 0x00.
std::size_t checkSize(std::uint8_t type) {
  switch (type) {
    case 0x01:
      return 4;
    case 0x04:
      return 8;
    case 0x0A:
      return 32;
    default:
      return 0;
  }
}

internal::XZLayout check(ReaderAt& r, std::int64_t size, std::int64_t expected) {
  // A size of 32 leaves room for the header, the footer and the smallest 8-byte index. Bounding
  // expected keeps the later uint64 arithmetic on want small.
  if (size < 32 || size % 4 != 0 || expected < 1 || expected > kMaxOutput) refuse();
  const auto fileSize = static_cast<std::uint64_t>(size);
  const auto want = static_cast<std::uint64_t>(expected);

  static constexpr std::array<std::uint8_t, 6> kMagic = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  // The stream header holds the magic, two flag bytes whose first must be zero and whose second is
  // the check type, and a CRC over those two flag bytes.
  const auto header = readAt(r, 0, 12);
  if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0 || header[6] != 0 ||
      checkSize(header[7]) == 0 || crc32(&header[6], 2) != u32(&header[8])) {
    refuse();
  }

  // The footer holds a CRC over bytes 4..9, the backward size at 4..7, flags at 8..9 that must
  // repeat the header's, and two closing magic bytes.
  const auto footer = readAt(r, fileSize - 12, 12);
  if (footer[10] != 'Y' || footer[11] != 'Z' || footer[8] != header[6] || footer[9] != header[7] ||
      crc32(&footer[4], 6) != u32(&footer[0])) {
    refuse();
  }

  // The backward size counts 4-byte units minus one, so a stored 1 means an 8-byte index. The
  // index must fit between the 12-byte header and the footer, and fileSize ≥ 32 keeps fileSize -
  // 24 from wrapping.
  const std::uint64_t indexSize = (std::uint64_t{u32(&footer[4])} + 1) * 4;
  if (indexSize < 8 || indexSize > kMaxIndex || indexSize > fileSize - 24) refuse();
  const std::uint64_t indexAt = fileSize - 12 - indexSize;

  const auto index = readAt(r, indexAt, static_cast<std::size_t>(indexSize));
  const std::size_t crcAt = index.size() - 4;
  // The index opens with a zero indicator and ends with its CRC. Every multibyte read below is
  // bounded by crcAt, so no field can run into the CRC.
  if (index[0] != 0x00 || crc32(index.data(), crcAt) != u32(&index[crcAt])) refuse();

  std::size_t pos = 1;
  const std::uint64_t records = multibyte(index, pos, crcAt);
  if (records < 1 || records > kMaxRecords) refuse();

  const std::uint64_t checkBytes = checkSize(header[7]);
  internal::XZLayout layout;
  layout.Check = header[7];
  // block is the file offset of the next block header, and sum is the output already promised by
  // earlier records.
  std::uint64_t block = 12;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < records; ++i) {
    if (block >= indexAt) refuse();
    const std::uint64_t unpadded = multibyte(index, pos, crcAt);
    // Because block < indexAt was just checked, indexAt - block cannot wrap, and the block must
    // end before the index. sum ≤ want holds throughout, so want - sum never underflows and the
    // total cannot pass want.
    if (unpadded < 8 || unpadded > indexAt - block) refuse();
    const std::uint64_t uncompressed = multibyte(index, pos, crcAt);
    if (uncompressed < 1 || uncompressed > want - sum) refuse();

    const std::uint8_t sizeByte = readAt(r, block, 1)[0];
    if (sizeByte == 0) refuse();
    // Size byte n gives (n+1)*4 header bytes, CRC included, so 1..255 maps to 8..1024. The header
    // must be smaller than unpadded, which also keeps this read before the index.
    const std::size_t headerSize = (std::size_t{sizeByte} + 1) * 4;
    if (headerSize >= unpadded) refuse();
    const auto bh = readAt(r, block, headerSize);
    const std::size_t bhEnd = headerSize - 4;
    if (crc32(bh.data(), bhEnd) != u32(&bh[bhEnd])) refuse();
    // The flags must mean exactly one filter with both sizes present and no reserved bit. That
    // makes the next two fields the compressed and uncompressed sizes.
    if (bh[1] != kBlockFlags) refuse();
    std::size_t at = 2;
    const std::uint64_t compressed = multibyte(bh, at, bhEnd);
    // unpadded is at most 2^63, so the sum cannot wrap.
    if (compressed < 1 || compressed > unpadded ||
        unpadded != compressed + headerSize + checkBytes) {
      refuse();
    }
    if (multibyte(bh, at, bhEnd) != uncompressed) refuse();
    if (multibyte(bh, at, bhEnd) != kLZMA2) refuse();
    // Exactly one property byte is allowed, and at < bhEnd ensures it lies before the CRC.
    if (multibyte(bh, at, bhEnd) != 1 || at >= bhEnd) refuse();
    const std::uint8_t dictCode = bh[at++];
    if (dictCode > kMaxDictCode) refuse();
    for (; at < bhEnd; ++at) {
      if (bh[at] != 0x00) refuse();
    }
    // The entry records the header offset, the header size, and the 4-aligned span after the
    // header. For the default test block that span is ((33+3)&~3) - 12 = 24: 13 data bytes, 3
    // padding bytes and 8 check bytes. It also records the output size, the output offset and the
    // dictionary size. Code 22 gives 2 << 22 = 8 MiB; code 28 gives 2 << 25 = 64 MiB.
    layout.Blocks.push_back({block,
                             headerSize,
                             ((unpadded + 3) & ~std::uint64_t{3}) - headerSize,
                             uncompressed,
                             sum,
                             std::uint32_t{2u | (dictCode & 1u)} << (dictCode / 2 + 11)});
    block += (unpadded + 3) & ~std::uint64_t{3};
    sum += uncompressed;
  }
  // The blocks must end exactly at the index, with no stream padding in between, and the records
  // must total want. Whatever lies between the last record and the CRC is index padding.
  if (block != indexAt || sum != want) refuse();
  for (; pos < crcAt; ++pos) {
    if (index[pos] != 0x00) refuse();
  }
  return layout;
}

}  // namespace

// Standard CRC-32 computed by liblzma from an initial value of 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) { return lzma_crc32(data, n, 0); }

// The layout is dropped here; callers see only a return or the Error.
void CheckXZ(ReaderAt& r, std::int64_t size, std::int64_t expected) {
  internal::CheckedXZ(r, size, expected);
}

namespace internal {

// Only Refused is translated, and read failures already arrive as Refused, so both surface as this
// one message.
XZLayout CheckedXZ(ReaderAt& r, std::int64_t size, std::int64_t expected) {
  try {
    return check(r, size, expected);
  } catch (const Refused&) {
    throw Error("unsupported or malformed bounded XZ image");
  }
}

}  // namespace internal

}  // namespace molv::provisionmedia
