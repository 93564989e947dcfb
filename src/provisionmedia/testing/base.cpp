/*
 * Builds small GPT base images for the tests in three forms: whole in memory (BuildTestBase,
 * signed by TestDescriptor), as a sparse file hashed while it is written (WriteSparseTestBase),
 * and as regions of a zero image that WriteXZTestBase hands to WriteXZImage. Every form starts
 * from TestLayout and BuildGPT, lays the canonical empty FAT volume at OffsetBytes and puts
 * pseudo-random bytes behind it. A test can therefore pick the form that suits the size while the
 * tables and volume stay alike. WriteFile saves any byte vector for a test.
 */
#include "provisionmedia/testing/base.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/encoding.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provisionmedia/fat.h"

namespace molv::provisionmedia::internal {

// The data partition starts right after the configuration volume and ends where the backup area
// begins, so its length is ImageBytes minus kBackupAreaBytes minus its start; ImageBytes must
// exceed both for the unsigned subtraction to stay positive.
GPTLayout TestLayout(const TestBase& shape) {
  const std::uint64_t dataAt = shape.OffsetBytes + kFATVolumeBytes;
  return GPTLayout{
      .DiskUUID = kTestDiskUUID,
      .Partitions =
          {{"molvex-config", kBasicDataType, kTestConfigUUID, shape.OffsetBytes, kFATVolumeBytes},
           {"molvex-data",
            kLinuxDataType,
            kTestDataUUID,
            dataAt,
            shape.ImageBytes - kBackupAreaBytes - dataAt}},
      .Hybrid = {}};
}

std::vector<std::uint8_t> BuildTestBase(const TestBase& shape) {
  std::vector<std::uint8_t> image(shape.ImageBytes);
  // BuildGPT is given the same ImageBytes as the vector, so the backup copy fits the image's last
  // bytes.
  const GPTAreas areas = BuildGPT(TestLayout(shape), shape.ImageBytes);
  std::copy(areas.Primary.begin(), areas.Primary.end(), image.begin());
  std::copy(areas.Backup.begin(),
            areas.Backup.end(),
            image.end() - static_cast<std::ptrdiff_t>(areas.Backup.size()));
  // HiddenSectors goes into the volume as given, so a test can make it disagree with OffsetBytes.
  const std::vector<std::uint8_t> volume = CanonicalEmptyFAT(shape.HiddenSectors);
  std::copy(
      volume.begin(), volume.end(), image.begin() + static_cast<std::ptrdiff_t>(shape.OffsetBytes));
  // A fixed seed makes every build of one shape byte-identical, which keeps its SHA-256, and so
  // its descriptor, the same from run to run.
  std::mt19937 rng(42);
  const std::size_t dataAt = shape.OffsetBytes + kFATVolumeBytes;
  // The fill stops at the backup area even when DataBytes would run past it, so the backup tables
  // are never overwritten.
  for (std::size_t i = 0; i < shape.DataBytes && dataAt + i < image.size() - kBackupAreaBytes;
       ++i) {
    image[dataAt + i] = static_cast<std::uint8_t>(rng());
  }
  return image;
}

// Signs exactly the bytes given, so a test that alters image before calling gets the descriptor of
// the altered image.
Descriptor TestDescriptor(const std::vector<std::uint8_t>& image, const TestBase& shape) {
  return Descriptor{.SchemaVersion = 1,
                    .Format = "fat16-v1",
                    .ImageBytes = static_cast<std::int64_t>(shape.ImageBytes),
                    .ImageSHA256 = crypto::Sha256Hex(image),
                    .OffsetBytes = static_cast<std::int64_t>(shape.OffsetBytes),
                    .Bytes = static_cast<std::int64_t>(kFATVolumeBytes),
                    .PartitionUUID = kTestConfigUUID,
                    .FactoryReleaseId = std::string(64, 'a')};
}

Descriptor WriteSparseTestBase(const std::string& path, const TestBase& shape) {
  // Works in 4 MiB chunks: each chunk is built in memory and hashed, and it is written only when
  // something lands in it, so every other chunk stays a hole.
  constexpr std::uint64_t kChunk = 4 << 20;
  const GPTAreas areas = BuildGPT(TestLayout(shape), shape.ImageBytes);
  const std::vector<std::uint8_t> volume = CanonicalEmptyFAT(shape.HiddenSectors);
  // Data chunks are whole chunks inside the data partition: dataFirst rounds the volume's end up
  // and dataLast rounds the backup area's start down. With the volume ending at 5 MiB and the
  // backup area at 23 MiB, dataFirst is 2 and dataLast 5, three slots; DataBytes of 1 MiB gives
  // one run with stride 3, so only chunk 2 is filled.
  const std::uint64_t dataFirst = (shape.OffsetBytes + kFATVolumeBytes + kChunk - 1) / kChunk;
  const std::uint64_t dataLast = (shape.ImageBytes - kBackupAreaBytes) / kChunk;  // exclusive
  const std::uint64_t runs =
      std::min((shape.DataBytes + kChunk - 1) / kChunk, dataLast - dataFirst);
  // When there are no runs, the stride of 1 only avoids a division by zero; the runs > 0 test
  // below then fills nothing.
  const std::uint64_t stride = runs == 0 ? 1 : (dataLast - dataFirst) / runs;

  platform::File out = privatefile::Create(path);
  crypto::Sha256 sha;
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::uint64_t at = 0; at < shape.ImageBytes; at += kChunk) {
    const std::size_t n = static_cast<std::size_t>(std::min(kChunk, shape.ImageBytes - at));
    std::memset(chunk.data(), 0, chunk.size());
    bool data = false;
    // Copies the part of a source range that falls inside this chunk to its place in the chunk,
    // and marks the chunk as holding data.
    auto overlay = [&](const std::uint8_t* src, std::uint64_t start, std::uint64_t length) {
      const std::uint64_t from = std::max(start, at);
      const std::uint64_t to = std::min(start + length, at + n);
      if (from >= to) return;
      std::copy(src + (from - start), src + (to - start), chunk.begin() + (from - at));
      data = true;
    };
    overlay(areas.Primary.data(), 0, areas.Primary.size());
    overlay(volume.data(), shape.OffsetBytes, volume.size());
    overlay(areas.Backup.data(), shape.ImageBytes - areas.Backup.size(), areas.Backup.size());
    // A chunk is filled when it lies a whole number of strides past dataFirst and fewer than runs
    // strides in.
    const std::uint64_t index = at / kChunk;
    if (runs > 0 && index >= dataFirst && (index - dataFirst) % stride == 0 &&
        (index - dataFirst) / stride < runs) {
      // Seeding from the chunk index makes each chunk's pattern depend only on its place. The
      // pattern replaces what overlay copied there, and a tail of fewer than 8 bytes keeps its
      // earlier contents.
      std::uint64_t x = 0x9E3779B97F4A7C15ull ^ index;
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(chunk.data() + i, &x, 8);
      }
      data = true;
    }
    if (data) {
      sha.Update(std::span(chunk.data(), n));
      out.WriteAt(std::as_bytes(std::span(chunk.data(), n)), at);
    } else {
      // Chunks with no data enter the digest as zeros without being written, so the hash covers
      // the whole image while the file stays sparse.
      sha.UpdateZeros(n);
    }
  }
  // Sets the full length even when the last chunks were holes and never written.
  out.Truncate(shape.ImageBytes);
  out.Close();
  Descriptor d;
  d.SchemaVersion = 1;
  d.Format = "fat16-v1";
  d.ImageBytes = static_cast<std::int64_t>(shape.ImageBytes);
  d.ImageSHA256 = encoding::HexEncode(sha.Final());
  d.OffsetBytes = static_cast<std::int64_t>(shape.OffsetBytes);
  d.Bytes = static_cast<std::int64_t>(kFATVolumeBytes);
  d.PartitionUUID = kTestConfigUUID;
  d.FactoryReleaseId = std::string(64, 'a');
  return d;
}

// The writers lay regions in order, so the order matters only where regions overlap. The data runs
// fill the space from the volume's end to where the backup tables start.
std::vector<Region> TestBaseRegions(const TestBase& shape) {
  const GPTAreas tables = BuildGPT(TestLayout(shape), shape.ImageBytes);
  std::vector<Region> regions{
      {0, tables.Primary},
      {shape.ImageBytes - tables.Backup.size(), tables.Backup},
      {shape.OffsetBytes, CanonicalEmptyFAT(shape.HiddenSectors)},
  };
  AddDataRuns(regions,
              shape.DataBytes,
              shape.OffsetBytes + kFATVolumeBytes,
              shape.ImageBytes - tables.Backup.size());
  return regions;
}

Descriptor WriteXZTestBase(const std::string& path, const TestBase& shape,
                           const std::string& factoryReleaseId) {
  // WriteXZImage returns the SHA-256 of the uncompressed image, which is what the descriptor
  // signs.
  const std::string sha = WriteXZImage(path, shape.ImageBytes, TestBaseRegions(shape));
  return BaseDescriptor(static_cast<std::int64_t>(shape.ImageBytes),
                        sha,
                        static_cast<std::int64_t>(shape.OffsetBytes),
                        kTestConfigUUID,
                        factoryReleaseId);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Only a failed flush is reported; the error names the path.
  if (!out.flush()) throw std::runtime_error("write " + path);
}

}  // namespace molv::provisionmedia::internal
