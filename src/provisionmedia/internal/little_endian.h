/*
 * Inline stores and loads of unsigned integers, least-significant byte first, through raw
 * pointers; the caller must provide 2, 4 or 8 valid bytes.
 */
#pragma once

#include <cstdint>

// Little-endian fields of partition tables, boot sectors and FAT entries.
namespace molv::provisionmedia::internal {

inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before shifting, so p[3] << 24 is done unsigned rather than in int.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t get64(const std::uint8_t* p) {
  return std::uint64_t{get32(p)} | std::uint64_t{get32(p + 4)} << 32;
}

}  // namespace molv::provisionmedia::internal
