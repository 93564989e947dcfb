/*
 * Builds the synthetic base images and descriptors the provisionmedia tests run on. TestLayout
 * places the configuration partition at OffsetBytes and a data partition from the volume's end to
 * the backup area. BuildTestBase writes that layout's primary and backup GPT areas, the canonical
 * empty FAT volume and up to DataBytes of pseudo-random bytes into a zeroed image. TestDescriptor
 * signs such an image with its SHA-256.
 */
#include "provisionmedia/internal/base_testing.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include "crypto/sha256.h"
#include "provisionmedia/fat.h"

namespace molv::provisionmedia::internal {

GPTLayout TestLayout(const TestBase& spec) {
  const std::uint64_t dataAt = spec.OffsetBytes + kFATVolumeBytes;
  // The data partition ends where the backup area begins, so it is ImageBytes - kBackupAreaBytes -
  // dataAt bytes long.
  return GPTLayout{
      .DiskUUID = kTestDiskUUID,
      .Partitions =
          {{"molvex-config", kBasicDataType, kTestConfigUUID, spec.OffsetBytes, kFATVolumeBytes},
           {"molvex-data",
            kLinuxDataType,
            kTestDataUUID,
            dataAt,
            spec.ImageBytes - kBackupAreaBytes - dataAt}},
      .Hybrid = {}};
}

std::vector<std::uint8_t> BuildTestBase(const TestBase& spec) {
  std::vector<std::uint8_t> image(spec.ImageBytes);
  const GPTAreas areas = BuildGPT(TestLayout(spec), spec.ImageBytes);
  std::copy(areas.Primary.begin(), areas.Primary.end(), image.begin());
  // The backup areas fill the last bytes of the image.
  std::copy(areas.Backup.begin(),
            areas.Backup.end(),
            image.end() - static_cast<std::ptrdiff_t>(areas.Backup.size()));
  const std::vector<std::uint8_t> volume = CanonicalEmptyFAT(spec.HiddenSectors);
  std::copy(
      volume.begin(), volume.end(), image.begin() + static_cast<std::ptrdiff_t>(spec.OffsetBytes));
  // A fixed seed gives the same data, and so the same digest, on every build of a shape.
  std::mt19937 rng(42);
  const std::size_t dataAt = spec.OffsetBytes + kFATVolumeBytes;
  // Stops at DataBytes or at the backup area, whichever comes first, so the backup tables are
  // never overwritten.
  for (std::size_t i = 0; i < spec.DataBytes && dataAt + i < image.size() - kBackupAreaBytes; ++i) {
    image[dataAt + i] = static_cast<std::uint8_t>(rng());
  }
  return image;
}

Descriptor TestDescriptor(const std::vector<std::uint8_t>& image, const TestBase& spec) {
  return Descriptor{.SchemaVersion = 1,
                    .Format = "fat16-v1",
                    .ImageBytes = static_cast<std::int64_t>(spec.ImageBytes),
                    .ImageSHA256 = crypto::Sha256Hex(image),
                    .OffsetBytes = static_cast<std::int64_t>(spec.OffsetBytes),
                    .Bytes = static_cast<std::int64_t>(kFATVolumeBytes),
                    .PartitionUUID = kTestConfigUUID,
                    .FactoryReleaseId = std::string(64, 'a')};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("write " + path);
}

}  // namespace molv::provisionmedia::internal
