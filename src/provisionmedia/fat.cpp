/*
 * Builds and checks a fixed-layout 16 MiB FAT16 volume holding at most one file. canonicalPrefix
 * writes the boot sector, the reserved entries of both FATs and the volume-label entry.
 * personalize adds the cluster chain, the file's directory entry and its data. PersonalizeFAT
 * accepts only an exact empty template. ReadConfigFAT rebuilds the expected head from the stored
 * length and hidden-sector count and compares it byte for byte, then proves that the rest of the
 * volume is zero.
 */
#include "provisionmedia/fat.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/pipeline.h"
#include "provisionmedia/internal/little_endian.h"

namespace molv::provisionmedia {
namespace {

using internal::get32;
using internal::put16;
using internal::put32;
// One reserved sector; each FAT is 32 sectors (0x4000 bytes), so FAT2 starts at 0x4200 and the
// root at 0x8200. 512 root entries of 32 bytes (0x4000) put the data area at 0xC200.
constexpr std::size_t kFAT1 = 0x200;
constexpr std::size_t kFAT2 = 0x4200;
constexpr std::size_t kRoot = 0x8200;
// The second root entry; the first holds the volume label.
constexpr std::size_t kFileEntry = kRoot + 32;
constexpr std::size_t kData = 0xC200;
// 4 sectors per cluster of 512 bytes.
constexpr std::size_t kClusterBytes = 2048;
// FAT date: day 1 in bits 0–4, month 1 in bits 5–8, year offset 0 from 1980, so 1980-01-01.
constexpr std::uint16_t kDate1980 = 0x0021;
constexpr char kLabel[] = "MOLVEXCFG  ";
constexpr char kFileName[] = "MOLVEX  CFG";

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The template's bytes up to `bytes` (at least the data area's start); everything after the
// first directory entry is zero, so a prefix and an all-zero rest describe the whole volume.
std::vector<std::uint8_t> canonicalPrefix(std::uint32_t hiddenSectors, std::size_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  std::uint8_t* b = v.data();
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "MOLVEX  ", 8);
  // BPB fields: 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs, 512 root entries and 32768
  // sectors (16 MiB).
  put16(b + 11, 512);
  b[13] = 4;
  put16(b + 14, 1);
  b[16] = 2;
  put16(b + 17, 512);
  put16(b + 19, 32768);
  // Media byte 0xF8, then 32 sectors per FAT and a fixed geometry of 32 sectors per track and 64
  // heads.
  b[21] = 0xF8;
  put16(b + 22, 32);
  put16(b + 24, 32);
  put16(b + 26, 64);
  // The partition's first LBA. It is the only input that varies in the template.
  put32(b + 28, hiddenSectors);
  b[36] = 0x80;
  // Extended boot signature; the fixed serial and label follow, so every build is byte-identical.
  b[38] = 0x29;
  std::memcpy(b + 39, "VLOM", 4);
  std::memcpy(b + 43, kLabel, 11);
  std::memcpy(b + 54, "FAT16   ", 8);
  b[510] = 0x55;
  b[511] = 0xAA;
  for (const std::size_t fat : {kFAT1, kFAT2}) {
    // Entry 0 repeats the media byte (0xFFF8) and entry 1 is 0xFFFF; cluster 2 onward is free.
    b[fat] = 0xF8;
    b[fat + 1] = b[fat + 2] = b[fat + 3] = 0xFF;
  }
  std::memcpy(b + kRoot, kLabel, 11);
  // Attribute 0x08 makes this root entry the volume label.
  b[kRoot + 11] = 0x08;
  return v;
}

// Adds the configuration file to a template whose first kData + config.size() bytes `b` holds.
void personalize(std::uint8_t* b, std::span<const std::uint8_t> config) {
  // Rounds up: 3000 bytes take 2 clusters, so entry 2 = 3 and entry 3 = 0xFFFF. The most allowed,
  // 262144 bytes, ends in cluster 129.
  const std::size_t clusters = (config.size() + kClusterBytes - 1) / kClusterBytes;
  for (const std::size_t fat : {kFAT1, kFAT2}) {
    for (std::size_t c = 2; c <= clusters + 1; ++c) {
      put16(b + fat + 2 * c, c == clusters + 1 ? 0xFFFF : static_cast<std::uint16_t>(c + 1));
    }
  }
  std::uint8_t* e = b + kFileEntry;
  std::memcpy(e, kFileName, 11);
  // Archive attribute; creation, access and write dates are all 1980-01-01, and the chain starts
  // at cluster 2.
  e[11] = 0x20;
  put16(e + 16, kDate1980);
  put16(e + 18, kDate1980);
  put16(e + 24, kDate1980);
  put16(e + 26, 2);
  put32(e + 28, static_cast<std::uint32_t>(config.size()));
  std::memcpy(b + kData, config.data(), config.size());
}

// Whether a whole volume is `prefix` followed by zeros, without building the other 16 MiB.
bool startsWithThenZero(std::span<const std::uint8_t> volume,
                        std::span<const std::uint8_t> prefix) {
  // The size check comes first, so first() never runs past a short volume.
  return volume.size() == kFATVolumeBytes && same(volume.first(prefix.size()), prefix) &&
         pipeline::AllZero(volume.data() + prefix.size(), volume.size() - prefix.size());
}

constexpr char kDiffers[] = "FAT16 configuration readback differs or contains unexpected files";
// Everything a volume holds lies in its first kHeadBytes: the rest of a sound volume is zero.
constexpr std::size_t kHeadBytes = kData + kMaxConfigBytes;
constexpr std::size_t kZeroChunkBytes = 1 << 20;

// The document that a volume's first kHeadBytes hold, after proving that they are exactly the
// template with that one file added.
std::vector<std::uint8_t> headConfig(std::span<const std::uint8_t> head) {
  // The size field of the file entry; the empty template holds 0 there and is refused here.
  const std::uint32_t length = get32(head.data() + kFileEntry + 28);
  if (length < 1 || length > kMaxConfigBytes) throw Error("invalid FAT16 configuration length");
  std::vector<std::uint8_t> config(head.begin() + kData, head.begin() + kData + length);
  // Rebuilt from the volume's own hidden-sector count at offset 28 and the document it holds.
  std::vector<std::uint8_t> expected = canonicalPrefix(get32(head.data() + 28), kData + length);
  personalize(expected.data(), config);
  // Any extra directory entry, FAT change, or byte behind the document makes the head differ from
  // the rebuild.
  if (!same(head.first(expected.size()), expected) ||
      !pipeline::AllZero(head.data() + expected.size(), head.size() - expected.size())) {
    throw Error(kDiffers);
  }
  return config;
}

}  // namespace

std::vector<std::uint8_t> CanonicalEmptyFAT(std::uint32_t hiddenSectors) {
  return canonicalPrefix(hiddenSectors, kFATVolumeBytes);
}

std::vector<std::uint8_t> PersonalizeFAT(std::span<const std::uint8_t> volume,
                                         std::span<const std::uint8_t> config) {
  // Checked before the template, so an empty or oversized document is reported even for a bad
  // volume.
  if (config.empty() || config.size() > kMaxConfigBytes) {
    throw Error("provisioning configuration exceeds bounds");
  }
  if (volume.size() != kFATVolumeBytes ||
      !startsWithThenZero(volume, canonicalPrefix(get32(volume.data() + 28), kData))) {
    throw Error("signed configuration partition is not the inert FAT16 template");
  }
  std::vector<std::uint8_t> v(volume.begin(), volume.end());
  personalize(v.data(), config);
  return v;
}

std::vector<std::uint8_t> ReadConfigFAT(std::span<const std::uint8_t> volume) {
  if (volume.size() != kFATVolumeBytes) throw Error("incorrect FAT16 volume size");
  // The size is checked first; a short span would otherwise fail later as an end of file.
  BytesReaderAt r(volume);
  return ReadConfigFAT(r, 0);
}

std::vector<std::uint8_t> ReadConfigFAT(ReaderAt& r, std::uint64_t offset) {
  std::vector<std::uint8_t> config = headConfig(ReadExactly(r, offset, kHeadBytes));
  std::vector<std::uint8_t> chunk(kZeroChunkBytes);
  // Reads 1 MiB at a time up to the volume's end; the last piece is shorter because 16 MiB −
  // kHeadBytes is not a whole number of MiB.
  for (std::size_t at = kHeadBytes; at < kFATVolumeBytes; at += chunk.size()) {
    const std::span<std::uint8_t> piece(chunk.data(), std::min(chunk.size(), kFATVolumeBytes - at));
    // A reader that ends early is an end of file, not a differing volume.
    if (r.ReadAt(piece, offset + at) != piece.size()) throw Error("unexpected end of file");
    if (!pipeline::AllZero(piece.data(), piece.size())) throw Error(kDiffers);
  }
  return config;
}

}  // namespace molv::provisionmedia
