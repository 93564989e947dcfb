#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reply bytes in the layouts the Windows storage queries answer with, for the unit tests.
namespace molv::media::replies {

using bytes = std::vector<std::uint8_t>;

inline void put32(bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put64(bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// STORAGE_DEVICE_DESCRIPTOR: the 36-byte header, then the product and serial texts, each ended by
// a zero byte.
inline bytes descriptor(std::uint32_t bus, std::uint8_t removable, std::string_view product,
                        std::string_view serial) {
  bytes b(36);
  put32(b, 16, static_cast<std::uint32_t>(b.size()));
  b.insert(b.end(), product.begin(), product.end());
  b.push_back(0);
  put32(b, 24, static_cast<std::uint32_t>(b.size()));
  b.insert(b.end(), serial.begin(), serial.end());
  b.push_back(0);
  put32(b, 0, static_cast<std::uint32_t>(b.size()));
  put32(b, 4, static_cast<std::uint32_t>(b.size()));
  b[10] = removable;
  put32(b, 28, bus);
  return b;
}

// DISK_GEOMETRY_EX.
inline bytes geometry(std::uint64_t diskSize, std::uint32_t sectorBytes = 512) {
  bytes b(32);
  put32(b, 20, sectorBytes);
  put64(b, 24, diskSize);
  return b;
}

// STORAGE_DEVICE_NUMBER_EX of a whole disk with a fixed GUID.
inline bytes deviceNumber(std::uint32_t disk) {
  bytes b(40);
  put32(b, 0, 40);
  put32(b, 4, 40);
  put32(b, 12, 7);
  put32(b, 16, disk);
  for (std::size_t i = 0; i < 16; ++i) b[20 + i] = static_cast<std::uint8_t>(0xA0 + i);
  put32(b, 36, 0xFFFFFFFF);
  return b;
}

inline bytes changeCount(std::uint32_t count) {
  bytes b(4);
  put32(b, 0, count);
  return b;
}

// VOLUME_DISK_EXTENTS with one 1 MiB extent per disk.
inline bytes extents(const std::vector<std::uint32_t>& disks) {
  bytes b(8 + 24 * disks.size());
  put32(b, 0, static_cast<std::uint32_t>(disks.size()));
  for (std::size_t i = 0; i < disks.size(); ++i) {
    put32(b, 8 + 24 * i, disks[i]);
    put64(b, 8 + 24 * i + 8, 1 << 20);
    put64(b, 8 + 24 * i + 16, 1 << 20);
  }
  return b;
}

}  // namespace molv::media::replies
