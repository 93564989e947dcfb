/*
 * Builds and checks the disk images the provisioning tests use, each described as Regions: byte
 * vectors at offsets over an otherwise zero image. BaseRegions and the *BaseShape functions lay
 * out the tables, configuration volume, metadata envelope and some data of each runtime layout,
 * and PreparedRegions and BuiltRegions add what a preparation is expected to write. WriteXZImage
 * and WriteSparseImage turn regions into files, CachedBase keeps one xz base per shape across
 * processes, Materialise and LinkShared copy artifacts to cards, and ContentDifference compares a
 * file with regions. Where regions overlap, the writers and ContentDifference apply them in order,
 * so later ones win.
 */
#include "provisionmedia/testing/runtime.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/encoding.h"
#include "core/pipeline.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/image_file.h"
#include "platform/remove_guard.h"
#include "privatefile/file.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/fat.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/process.h"

namespace molv::provisionmedia::internal {
namespace {

namespace fs = std::filesystem;

// A stretch with data is a block of its own; a run of zero stretches is cut into zero blocks of
// at most kZeroBlockBytes.
constexpr std::uint64_t kStretchBytes = 4 << 20;
// Caps how many zero stretches are merged into one block: eight of 4 MiB each.
constexpr std::uint64_t kZeroBlockBytes = 32 << 20;
constexpr std::size_t kCopyBytes = 4 << 20;
// Its version goes up whenever BaseRegions or WriteXZImage change what they write, which the
// digest of a description cannot see.
constexpr char kBaseCacheFolder[] = "molv-runtime-bases-v3";

// An xz block as written, with the unpadded size that the stream index records for it.
struct encodedBlock {
  std::vector<std::uint8_t> Bytes;
  lzma_vli Unpadded = 0;
};

// Encodes data as one complete xz block, using LZMA2 at preset 0 with a CRC64 check. The output
// buffer is first sized to the library's worst-case bound and then cut to what was written.
encodedBlock encodeBlock(std::span<const std::uint8_t> data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 0)) throw std::runtime_error("lzma preset");
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  encodedBlock out;
  out.Bytes.resize(lzma_block_buffer_bound(data.size()));
  std::size_t pos = 0;
  if (lzma_block_buffer_encode(
          &block, nullptr, data.data(), data.size(), out.Bytes.data(), &pos, out.Bytes.size()) !=
      LZMA_OK) {
    throw std::runtime_error("lzma block encode");
  }
  out.Bytes.resize(pos);
  out.Unpadded = lzma_block_unpadded_size(&block);
  return out;
}

// Writes at the running offset and advances it, so the header, blocks, index and footer follow one
// another with no gaps.
void put(platform::File& f, std::span<const std::uint8_t> bytes, std::uint64_t& at) {
  f.WriteAt(std::as_bytes(bytes), at);
  at += bytes.size();
}

// The digest of every field of shape, each one prefixed by its length so that no two
// descriptions run together into the same text.
std::string baseKey(const BaseShape& shape) {
  // Each length goes in as 8 little-endian bytes ahead of its bytes, so "ab" then "c" hashes as 02
  // 00 00 00 00 00 00 00 a b 01 00 00 00 00 00 00 00 c, which differs from "a" then "bc".
  crypto::Sha256 sha;
  const auto field = [&](std::string_view bytes) {
    std::array<std::uint8_t, 8> size{};
    for (std::size_t i = 0; i < size.size(); ++i) {
      size[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes.size()) >> (8 * i));
    }
    sha.Update(size);
    sha.Update(bytes);
  };
  const auto blob = [&](const std::vector<std::uint8_t>& bytes) {
    field(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  // Numbers enter as decimal text through the same length-prefixed field.
  for (const std::int64_t n :
       {shape.ImageBytes, shape.ConfigOffset, shape.MetadataOffset, shape.DataOffset}) {
    field(std::to_string(n));
  }
  field(shape.ConfigUUID);
  field(shape.DiskUUID);
  blob(shape.Tables.Primary);
  blob(shape.Tables.Backup);
  blob(shape.Envelope);
  field(shape.FactoryReleaseId);
  return encoding::HexEncode(sha.Final());
}

// The digest file is one line, the hex SHA-256 and a newline, which CachedBase reads back with >>.
void writeSum(const std::string& path, const std::string& sha) {
  platform::File f = privatefile::Create(path);
  f.Write(sha + "\n");
  f.Close();
}

}  // namespace

// Writes a single-stream xz file of imageBytes without ever holding the whole image. It writes a
// header, then one block per 4 MiB stretch that a region touches or one block per run of untouched
// stretches, then the index of all blocks and the footer. It returns the hex SHA-256 of the
// uncompressed image.
std::string WriteXZImage(const std::string& path, std::uint64_t imageBytes,
                         const std::vector<Region>& regions) {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  std::uint8_t header[LZMA_STREAM_HEADER_SIZE];
  if (lzma_stream_header_encode(&flags, header) != LZMA_OK) throw std::runtime_error("header");

  platform::File out = privatefile::Create(path);
  std::uint64_t at = 0;
  put(out, header, at);
  lzma_index* index = lzma_index_init(nullptr);
  crypto::Sha256 sha;
  std::map<std::uint64_t, encodedBlock> zeroBlocks;
  std::vector<std::uint8_t> buffer;
  // A stretch has data when any region overlaps it, even by one byte, whatever that byte holds.
  const auto hasData = [&](std::uint64_t start, std::uint64_t n) {
    return std::any_of(regions.begin(), regions.end(), [&](const Region& r) {
      return std::max(start, r.Offset) < std::min(start + n, r.Offset + r.Bytes.size());
    });
  };
  // Every stretch is 4 MiB except possibly the last, which ends at imageBytes.
  const auto stretch = [&](std::uint64_t start) {
    return std::min(kStretchBytes, imageBytes - start);
  };
  for (std::uint64_t start = 0, n = 0; start < imageBytes; start += n) {
    const encodedBlock* block = nullptr;
    encodedBlock fresh;
    n = stretch(start);
    if (!hasData(start, n)) {
      // Merges the following zero stretches until the block reaches 32 MiB, data follows, or the
      // image ends; a 100 MiB zero gap thus becomes blocks of 32, 32, 32 and 4 MiB.
      while (start + n < imageBytes && n < kZeroBlockBytes &&
             !hasData(start + n, stretch(start + n))) {
        n += stretch(start + n);
      }
      // A zero block is compressed once per length; every repeat is its bytes again and one more
      // index record, and its zeros are hashed without being laid out.
      sha.UpdateZeros(n);
      // Zero blocks are keyed by their uncompressed length, which is all that tells them apart.
      auto it = zeroBlocks.find(n);
      if (it == zeroBlocks.end()) {
        buffer.assign(n, 0);
        it = zeroBlocks.emplace(n, encodeBlock(buffer)).first;
      }
      block = &it->second;
    } else {
      // Regions are copied in order, so where two overlap, the later one's bytes are the ones
      // encoded and hashed.
      buffer.assign(n, 0);
      for (const Region& r : regions) {
        const std::uint64_t from = std::max(start, r.Offset);
        const std::uint64_t to = std::min(start + n, r.Offset + r.Bytes.size());
        if (from < to) std::memcpy(&buffer[from - start], &r.Bytes[from - r.Offset], to - from);
      }
      sha.Update(buffer);
      // fresh lives until the end of this iteration, long enough for block to be written and
      // indexed.
      fresh = encodeBlock(buffer);
      block = &fresh;
    }
    put(out, block->Bytes, at);
    // Each index record pairs the block's unpadded size with its uncompressed length n.
    if (lzma_index_append(index, nullptr, block->Unpadded, n) != LZMA_OK) {
      throw std::runtime_error("lzma index");
    }
  }
  std::vector<std::uint8_t> encodedIndex(lzma_index_size(index));
  std::size_t pos = 0;
  // The footer's backward size must equal the encoded index size, so it is set before the footer
  // is encoded.
  flags.backward_size = lzma_index_size(index);
  const bool ok =
      lzma_index_buffer_encode(index, encodedIndex.data(), &pos, encodedIndex.size()) == LZMA_OK;
  // The index is freed before the error is thrown, so a failed encode still releases it.
  lzma_index_end(index, nullptr);
  if (!ok) throw std::runtime_error("lzma index encode");
  put(out, encodedIndex, at);
  std::uint8_t footer[LZMA_STREAM_HEADER_SIZE];
  if (lzma_stream_footer_encode(&flags, footer) != LZMA_OK) throw std::runtime_error("footer");
  put(out, footer, at);
  out.Close();
  return encoding::HexEncode(sha.Final());
}

// Writes each region at its offset, in order, and then sets the length, so no byte outside the
// regions is written and each reads back as zero.
void WriteSparseImage(const std::string& path, std::uint64_t imageBytes,
                      const std::vector<Region>& regions) {
  platform::File out = privatefile::Create(path);
  for (const Region& r : regions) out.WriteAt(std::as_bytes(std::span(r.Bytes)), r.Offset);
  out.Truncate(imageBytes);
  out.Close();
}

// The SD layout's base for benchmarks: the tables of the bare image with no preload, the volume,
// an envelope naming factoryReleaseId, the 1 MiB of base data, and then dataBytes of runs.
std::vector<Region> SDBenchRegions(std::uint64_t dataBytes, const std::string& factoryReleaseId) {
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  const auto u = [](std::int64_t n) { return static_cast<std::uint64_t>(n); };
  std::vector<Region> regions =
      BaseRegions(SDGPT(l.ImageBytes(), 0),
                  u(l.ImageBytes()),
                  u(l.ConfigOffsetBytes),
                  u(l.MetadataOffsetBytes),
                  Envelope(kSDMetadataMagic, R"({"id":")" + factoryReleaseId + R"("})"),
                  u(l.DataOffsetBytes));
  for (Region& r : SDBenchRuns(dataBytes)) regions.push_back(std::move(r));
  return regions;
}

// Places dataBytes / 4 MiB runs, rounded down, evenly across twice RootBytes from RootOffsetBytes,
// so dataBytes under 4 MiB gives none. One xorshift state runs through all the runs, and each run
// continues the sequence of the one before.
std::vector<Region> SDBenchRuns(std::uint64_t dataBytes) {
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  const auto u = [](std::int64_t n) { return static_cast<std::uint64_t>(n); };
  constexpr std::uint64_t kRun = 4 << 20;
  const std::uint64_t runs = dataBytes / kRun;
  const std::uint64_t span = u(2 * l.RootBytes);
  std::uint64_t x = 0x2545F4914F6CDD1D;
  std::vector<Region> regions;
  for (std::uint64_t i = 0; i < runs; ++i) {
    // Each start is rounded down to 4 MiB: with RootBytes of 1 GiB and 3 runs, span/runs is
    // 715827882, so run 1 starts at RootOffsetBytes + 680 MiB and run 2 at RootOffsetBytes + 1364
    // MiB.
    Region r{u(l.RootOffsetBytes) + (span / runs * i) / kRun * kRun,
             std::vector<std::uint8_t>(kRun)};
    for (std::size_t k = 0; k < kRun; k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&r.Bytes[k], &x, 8);
    }
    regions.push_back(std::move(r));
  }
  return regions;
}

// Adds about dataBytes of pseudo-random data between from and to as 4 MiB runs on 4 MiB
// boundaries, spread by a stride over the whole slots that fit; runs that would pass the last slot
// are dropped.
void AddDataRuns(std::vector<Region>& regions, std::uint64_t dataBytes, std::uint64_t from,
                 std::uint64_t to) {
  constexpr std::uint64_t kRun = 4 << 20;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  const auto random = [&](std::uint64_t at, std::uint64_t n) {
    Region r{at, std::vector<std::uint8_t>(n)};
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&r.Bytes[k], &x, 8);
    }
    regions.push_back(std::move(r));
  };
  // Nothing is added when there is no data or no room.
  if (dataBytes == 0 || from >= to) return;
  const std::uint64_t runs = (dataBytes + kRun - 1) / kRun;
  // With from at 5 MiB and to at 23 MiB, first is 2 and to / kRun is 5, so there are three slots.
  // 1 MiB of data gives one run at 8 MiB, and 10 MiB gives three runs at a stride of 1.
  const std::uint64_t first = (from + kRun - 1) / kRun;
  const std::uint64_t slots = to / kRun > first ? to / kRun - first : 0;
  if (slots == 0) {  // a small image: one run where the data begins
    // With no whole slot, a single run starts at from. It is cut to the room left and to a
    // multiple of 8, so the 8-byte fill never passes its end.
    random(from, std::min(dataBytes, to - from) / 8 * 8);
    return;
  }
  const std::uint64_t stride = runs >= slots ? 1 : slots / runs;
  for (std::uint64_t i = 0; i < runs && i * stride < slots; ++i) {
    random((first + i * stride) * kRun, kRun);
  }
}

// Lays out the metadata block: the magic in bytes 0 to 7 (cut or zero-padded to 8), the payload
// length as 4 little-endian bytes, the payload's SHA-256, and then the payload from
// kMetadataHeaderBytes, cut to fit within kMetadataBytes.
std::vector<std::uint8_t> Envelope(std::string_view magic, std::string_view payload) {
  std::vector<std::uint8_t> block(kMetadataBytes);
  std::memcpy(block.data(), magic.data(), std::min<std::size_t>(magic.size(), 8));
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const crypto::Digest digest = crypto::Sha256Sum(payload);
  std::memcpy(block.data() + 12, digest.data(), digest.size());
  std::memcpy(block.data() + kMetadataHeaderBytes,
              payload.data(),
              std::min(payload.size(), kMetadataBytes - kMetadataHeaderBytes));
  return block;
}

// Every base has the same five regions: both GPT copies, the empty FAT volume at configOffset, the
// envelope at metadataOffset and 1 MiB of xorshift bytes at dataOffset. The backup copy is placed
// so that it ends at imageBytes.
std::vector<Region> BaseRegions(const GPTAreas& tables, std::uint64_t imageBytes,
                                std::uint64_t configOffset, std::uint64_t metadataOffset,
                                std::vector<std::uint8_t> envelope, std::uint64_t dataOffset) {
  // A fixed seed makes the data, and so the base's digest, the same on every call.
  std::vector<std::uint8_t> data(1 << 20);
  std::uint32_t x = 0x9e3779b9;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  // The volume's hidden sectors are its offset in 512-byte sectors: 2048 for an offset of 1 MiB.
  return {
      {0, tables.Primary},
      {imageBytes - tables.Backup.size(), tables.Backup},
      {configOffset, CanonicalEmptyFAT(static_cast<std::uint32_t>(configOffset / 512))},
      {metadataOffset, std::move(envelope)},
      {dataOffset, std::move(data)},
  };
}

// Bytes is always kVolumeBytes and the format is always fat16-v1; the caller supplies the image
// digest.
Descriptor BaseDescriptor(std::int64_t imageBytes, const std::string& sha256,
                          std::int64_t configOffset, const std::string& configUUID,
                          const std::string& factoryReleaseId) {
  Descriptor d;
  d.SchemaVersion = 1;
  d.Format = "fat16-v1";
  d.ImageBytes = imageBytes;
  d.ImageSHA256 = sha256;
  d.OffsetBytes = configOffset;
  d.Bytes = kVolumeBytes;
  d.PartitionUUID = configUUID;
  d.FactoryReleaseId = factoryReleaseId;
  return d;
}

std::string BasePayload(const std::string& factoryReleaseId) {
  return R"({"id":")" + factoryReleaseId + R"(","release":"2026.12"})";
}

// Describes the SD runtime base for kTestFactory, with the tables of the bare image and no
// preload.
BaseShape SDBaseShape() {
  const contracts::SDRuntimeLayout l = contracts::SDRuntime();
  return {l.ImageBytes(),
          l.ConfigOffsetBytes,
          l.MetadataOffsetBytes,
          l.DataOffsetBytes,
          l.ConfigUUID,
          l.DiskUUID,
          SDGPT(l.ImageBytes(), 0),
          Envelope(kSDMetadataMagic, BasePayload(kTestFactory)),
          kTestFactory};
}

// Expects PiTarget to find a profile for board and medium, since its result is dereferenced. The
// data goes after both root copies.
BaseShape PiBaseShape(const std::string& board, const std::string& medium) {
  const contracts::PiLayout l = contracts::PiRuntime();
  const contracts::PiProfile p = *contracts::PiTarget(board, medium);
  return {l.ImageBytes(),
          l.ConfigOffsetBytes,
          l.MetadataOffsetBytes,
          l.RootOffsetBytes + 2 * l.RootBytes,
          p.UUIDs.at("config"),
          p.UUIDs.at("disk"),
          PiGPT(board, medium, l.ImageBytes(), 0),
          Envelope(kPiMetadataMagic, BasePayload(kTestFactory)),
          kTestFactory};
}

BaseShape DirectBaseShape() {
  const contracts::DirectNVMeLayout l = contracts::DirectNVMe();
  return {l.ImageBytes(),
          l.ConfigOffsetBytes,
          l.MetadataOffsetBytes,
          l.RootOffsetBytes + 2 * l.RootBytes,
          l.ConfigUUID,
          l.DiskUUID,
          DirectGPT(l.ImageBytes()),
          Envelope(kDirectMetadataMagic, BasePayload(kTestFactory)),
          kTestFactory};
}

std::vector<Region> ShapeRegions(const BaseShape& shape) {
  const auto u = [](std::int64_t n) { return static_cast<std::uint64_t>(n); };
  return BaseRegions(shape.Tables,
                     u(shape.ImageBytes),
                     u(shape.ConfigOffset),
                     u(shape.MetadataOffset),
                     shape.Envelope,
                     u(shape.DataOffset));
}

// The configuration volume is the region at ConfigOffset; it is replaced by PersonalizeFAT's
// result for config, and every other region is kept.
std::vector<Region> PreparedRegions(const BaseShape& shape, std::span<const std::uint8_t> config) {
  std::vector<Region> regions = ShapeRegions(shape);
  for (Region& r : regions) {
    if (r.Offset == static_cast<std::uint64_t>(shape.ConfigOffset)) {
      r.Bytes = PersonalizeFAT(r.Bytes, config);
    }
  }
  return regions;
}

// Pushed after the base regions, the preload and the target's tables win where they overlap: the
// primary tables at 0 replace the base's, and the preload starts where the base's backup area
// began.
std::vector<Region> BuiltRegions(const BaseShape& shape, std::span<const std::uint8_t> config,
                                 const GPTAreas& target, std::int64_t imageBytes,
                                 std::vector<std::uint8_t> preload) {
  std::vector<Region> regions = PreparedRegions(shape, config);
  if (!preload.empty()) {
    regions.push_back(
        {static_cast<std::uint64_t>(shape.ImageBytes - kBackupAreaBytes), std::move(preload)});
  }
  regions.push_back({0, target.Primary});
  regions.push_back({static_cast<std::uint64_t>(imageBytes) - target.Backup.size(), target.Backup});
  return regions;
}

// Test processes that need the same base at once wait for the one that builds it, under the
// base's lock. It writes temporary files and renames them into place, the digest last, so a digest
// found means its image is whole even where a process was ended part way.
const Base& CachedBase(const BaseShape& shape) {
  // The in-process map is checked under mu first, so within one process each shape is read or
  // built once. The returned reference stays valid because std::map does not move its elements.
  static std::mutex mu;
  static std::map<std::string, Base> built;
  const std::string key = baseKey(shape);
  std::lock_guard lock(mu);
  if (auto it = built.find(key); it != built.end()) return it->second;
  fs::path dir = fs::temp_directory_path() / (kBaseCacheFolder + userSuffix());
  // MOLV_TEST_CACHE, when it is set and not empty, replaces the per-user folder under the
  // temporary directory.
  if (const char* run = std::getenv("MOLV_TEST_CACHE"); run && *run) {
    // The run's folder is private, as everything that shares it makes it: made here first, it
    // would otherwise get the ordinary permissions of a parent.
    privatefile::EnsureDir(run);
    dir = fs::path(run) / kBaseCacheFolder;
  }
  privatefile::EnsureDir(dir.string());
  const fs::path xz = dir / (key + ".img.xz");
  const fs::path sum = dir / (key + ".sha256");
  // The lock is held until return, so a process that waits here then finds the digest another one
  // has written and skips the build.
  const FileLock building((dir / (key + ".lock")).string());
  std::string sha;
  if (fs::exists(xz) && fs::exists(sum)) std::ifstream(sum) >> sha;
  // A digest that is missing, unreadable or not 64 characters long means the base is built again.
  if (sha.size() != 64) {
    // The process id in the temporary names keeps this process's files apart from those of others.
    // Earlier files under the same names are removed first.
    const std::string tag = "." + processId() + ".tmp";
    const std::string tmp = (dir / (key + tag)).string();
    const std::string tmpSum = (dir / (key + ".sum" + tag)).string();
    fs::remove(tmp);
    fs::remove(tmpSum);
    platform::RemoveGuard tmpGuard(tmp);
    platform::RemoveGuard tmpSumGuard(tmpSum);
    sha = WriteXZImage(tmp, static_cast<std::uint64_t>(shape.ImageBytes), ShapeRegions(shape));
    writeSum(tmpSum, sha);
    // The image is renamed into place before the digest, so a digest is never found before its
    // image.
    fs::rename(tmp, xz);
    tmpGuard.Commit();
    fs::rename(tmpSum, sum);
    tmpSumGuard.Commit();
  }
  return built[key] = {xz.string(),
                       BaseDescriptor(shape.ImageBytes,
                                      sha,
                                      shape.ConfigOffset,
                                      shape.ConfigUUID,
                                      shape.FactoryReleaseId)};
}

// A hard link shares the file's blocks. Where linking fails, as it does across file systems, the
// file is copied through Materialise as one range from 0 to its size.
void LinkShared(const std::string& shared, const std::string& path) {
  std::error_code error;
  fs::create_hard_link(shared, path, error);
  if (error) {
    const auto size = static_cast<std::int64_t>(fs::file_size(shared));
    Materialise(shared, {{0, 0, size}}, size, path);
  }
}

// Creates card at diskBytes and copies each range's Bytes from Source in artifact to Target, in 4
// MiB pieces. Holes found through NextData are skipped and all-zero pieces are not written, so the
// card stays sparse and every byte left untouched reads as zero.
void Materialise(const std::string& artifact, const std::vector<WriteRange>& ranges,
                 std::int64_t diskBytes, const std::string& card) {
  platform::File in = platform::OpenRead(artifact);
  platform::File out = privatefile::Create(card);
  out.Truncate(static_cast<std::uint64_t>(diskBytes));
  std::vector<std::uint8_t> chunk(kCopyBytes);
  for (const WriteRange& r : ranges) {
    const auto source = static_cast<std::uint64_t>(r.Source);
    const auto end = source + static_cast<std::uint64_t>(r.Bytes);
    for (std::uint64_t at = source; at < end;) {
      const std::uint64_t data = platform::NextData(in, at);
      // Data that starts at or past the range's end leaves nothing more to copy in this range.
      if (data >= end) break;
      if (data > at) {
        at = data;
        continue;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBytes, end - at));
      const std::span<std::uint8_t> piece(chunk.data(), n);
      if (in.ReadAt(std::as_writable_bytes(piece), at) != n) {
        throw std::runtime_error("short artifact");
      }
      // The output was just created and sized, so skipping a zero piece leaves zeros there.
      if (!pipeline::AllZero(piece.data(), n)) {
        out.WriteAt(std::as_bytes(piece), at - source + static_cast<std::uint64_t>(r.Target));
      }
      at += n;
    }
  }
  out.Close();
}

// Returns an empty string when path holds exactly imageBytes and reads as the regions laid over
// zeros. Otherwise it returns a short text naming the length, a short read, or the first differing
// byte.
std::string ContentDifference(const std::string& path, std::uint64_t imageBytes,
                              const std::vector<Region>& regions) {
  platform::File in = platform::OpenRead(path);
  const std::uint64_t size = in.Size();
  if (size != imageBytes) {
    return "length " + std::to_string(size) + " instead of " + std::to_string(imageBytes);
  }
  // What is read: every region, and every range the file keeps as data; all else is a hole and
  // reads as zeros, as the image has there.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const Region& r : regions) spans.emplace_back(r.Offset, r.Offset + r.Bytes.size());
  // Ranges the file stores as data are compared too, so stray non-zero bytes outside every region
  // are found; holes need no reading.
  for (std::uint64_t at = platform::NextData(in, 0); at < size;) {
    const std::uint64_t end = std::min(platform::NextHole(in, at), size);
    spans.emplace_back(at, end);
    at = end < size ? platform::NextData(in, end) : size;
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::uint8_t> want(kCopyBytes);
  std::vector<std::uint8_t> got(kCopyBytes);
  // Spans are sorted by start and may overlap; done keeps an overlapping part from being read
  // twice.
  std::uint64_t done = 0;  // everything before it was compared
  for (const auto& [from, to] : spans) {
    for (std::uint64_t at = std::max(from, done); at < std::min(to, size);) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBytes, to - at));
      std::fill_n(want.begin(), n, std::uint8_t{0});
      // The expected bytes are rebuilt for each piece with the regions in order, as the writers
      // lay them, so the later of two overlapping regions is what is expected.
      for (const Region& r : regions) {
        const std::uint64_t a = std::max(at, r.Offset);
        const std::uint64_t b = std::min(at + n, r.Offset + r.Bytes.size());
        if (a < b) std::memcpy(&want[a - at], &r.Bytes[a - r.Offset], b - a);
      }
      if (in.ReadAt(std::as_writable_bytes(std::span(got.data(), n)), at) != n) {
        return "short read at " + std::to_string(at);
      }
      if (std::memcmp(want.data(), got.data(), n) != 0) {
        // memcmp found a difference, so this scan stops within the n bytes.
        std::size_t i = 0;
        while (want[i] == got[i]) ++i;
        return "byte " + std::to_string(at + i) + " differs";
      }
      at += n;
    }
    done = std::max(done, to);
  }
  return "";
}

// Copies n bytes from offset into a new file at to, holding them all in memory at once; a file
// shorter than offset plus n throws.
void Extract(const std::string& path, std::uint64_t offset, std::uint64_t n,
             const std::string& to) {
  platform::File in = platform::OpenRead(path);
  std::vector<std::uint8_t> bytes(n);
  if (in.ReadAt(std::as_writable_bytes(std::span(bytes)), offset) != n) {
    throw std::runtime_error("short read");
  }
  platform::File out = privatefile::Create(to);
  out.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  out.Close();
}

// Runs command through the shell with stderr joined to stdout. Ok is false when the pipe cannot be
// opened or when the command's exit status is not zero.
ToolRun RunTool(const std::string& command) {
  ToolRun r;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return r;
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) {
    r.Output.append(buf.data(), n);
  }
  // release hands the pipe to this pclose, so the unique_ptr does not close it a second time.
  r.Ok = pclose(pipe.release()) == 0;
  return r;
}

}  // namespace molv::provisionmedia::internal
