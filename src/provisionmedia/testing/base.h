#pragma once

// Small signed base images for the tests: a GPT with the configuration partition and a data
// partition, the inert FAT16 volume, and some non-zero data.

#include <cstdint>
#include <string>
#include <vector>

#include "provisionmedia/descriptor.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/testing/runtime.h"

namespace molv::provisionmedia::internal {

inline constexpr char kTestConfigUUID[] = "e4b62554-1b32-4d2f-a657-75ca30050011";
inline constexpr char kTestDataUUID[] = "6a8d1a55-0c7e-4a8e-9b1e-3f2d4c5b6a79";
inline constexpr char kTestDiskUUID[] = "1d2c3b4a-5f6e-4798-8a9b-0c1d2e3f4a5b";

struct TestBase {
  std::uint64_t ImageBytes = 24 << 20;
  std::uint64_t OffsetBytes = 1 << 20;
  std::uint32_t HiddenSectors = 2048;  // what the volume itself says
  std::uint64_t DataBytes = 1 << 20;   // non-zero bytes written behind the volume
};

GPTLayout TestLayout(const TestBase& shape);

// The whole base image in memory.
std::vector<std::uint8_t> BuildTestBase(const TestBase& shape);

// The descriptor that signs image.
Descriptor TestDescriptor(const std::vector<std::uint8_t>& image, const TestBase& shape);

// Writes the base of shape to path as a new sparse file and returns its descriptor: the same
// tables and volume as BuildTestBase, with DataBytes of pseudo-random data in 4 MiB runs spread
// evenly over the data partition, every zero chunk left as a hole. For full-size bases.
Descriptor WriteSparseTestBase(const std::string& path, const TestBase& shape);

// The base of shape as the regions of an otherwise zero image: the same tables and volume as
// BuildTestBase, with DataBytes of pseudo-random data in 4 MiB runs spread evenly over the data
// partition (AddDataRuns).
std::vector<Region> TestBaseRegions(const TestBase& shape);

// Writes the base of TestBaseRegions to path as an xz stream (WriteXZImage, which repeats one
// compressed zero block instead of compressing the zeros) and returns the descriptor that signs
// it, naming factoryReleaseId. For full-size bases.
Descriptor WriteXZTestBase(const std::string& path, const TestBase& shape,
                           const std::string& factoryReleaseId);

// Writes bytes to path (a new file), replacing nothing.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace molv::provisionmedia::internal
