#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provisionmedia/descriptor.h"
#include "provisionmedia/reader.h"

namespace molv::provisionmedia {

using Guid = std::array<std::uint8_t, 16>;

// UUID text ("e4b62554-1b32-4d2f-a657-75ca30050011", either letter case) in the mixed-endian byte
// order of a GPT. Any malformed or all-zero text throws "invalid configuration partition UUID".
Guid guid(std::string_view text);

inline constexpr std::string_view kLinuxDataType = "0fc63daf-8483-4772-8e79-3d69d8477de4";
inline constexpr std::string_view kBasicDataType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";

inline constexpr std::size_t kSectorBytes = 512;
inline constexpr std::size_t kPrimaryAreaBytes = 17408;  // MBR, header, entry array
inline constexpr std::int64_t kBackupAreaBytes = 16896;  // entry array, header

// One partition of a layout, in the order the layout lists them.
struct GPTPartition {
  std::string Name;  // ASCII, at most 36 characters
  std::string_view Type;
  std::string UUID;
  std::uint64_t FirstByte = 0;
  std::uint64_t Bytes = 0;
};

// A type 0x0C record of a hybrid MBR, in front of the protective record.
struct MBRRecord {
  std::uint64_t FirstByte = 0;
  std::uint64_t Bytes = 0;
};

struct GPTLayout {
  std::string DiskUUID;
  std::vector<GPTPartition> Partitions;
  std::vector<MBRRecord> Hybrid;  // empty: a protective MBR
};

struct GPTAreas {
  std::vector<std::uint8_t> Primary;  // for disk offset 0
  std::vector<std::uint8_t> Backup;   // for disk offset diskBytes - kBackupAreaBytes
};

// The partition tables of a layout on a disk of diskBytes (a multiple of 512 that the caller's
// plan has already checked). The same input always gives the same bytes.
GPTAreas BuildGPT(const GPTLayout& layout, std::uint64_t diskBytes);

// Proves that r, a decompressed base image, carries a sound GPT with exactly one configuration
// partition where d says; throws the first failure.
void CheckGPT(ReaderAt& r, const Descriptor& d);

}  // namespace molv::provisionmedia
