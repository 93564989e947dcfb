#pragma once

#include <cstdint>

#include "provisionmedia/reader.h"

namespace molv::provisionmedia {

// Proves from the container's structure alone, without decompressing, that the size bytes in r
// are one xz stream of LZMA2 blocks, each recording both its sizes, whose index promises exactly
// expected uncompressed bytes. Every refusal, and every failed read, throws the one Error
// "unsupported or malformed bounded XZ image".
void CheckXZ(ReaderAt& r, std::int64_t size, std::int64_t expected);

// The container's CRC-32 (IEEE), shared by the partition tables.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n);

}  // namespace molv::provisionmedia
