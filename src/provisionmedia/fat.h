#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "provisionmedia/reader.h"

namespace molv::provisionmedia {

// The deterministic 16 MiB FAT16 configuration volume. The empty template depends only on the
// partition's first LBA (the hidden-sector count), a personalised volume only on that and the
// one file it holds, so a volume is checked by rebuilding what it holds and comparing every byte.

inline constexpr std::size_t kFATVolumeBytes = 16777216;
inline constexpr std::size_t kMaxConfigBytes = 262144;

std::vector<std::uint8_t> CanonicalEmptyFAT(std::uint32_t hiddenSectors);

// A new volume holding config as the one file "MOLVEX.CFG"; volume must be the empty template.
std::vector<std::uint8_t> PersonalizeFAT(std::span<const std::uint8_t> volume,
                                         std::span<const std::uint8_t> config);

// The document a volume holds, after proving the volume is exactly what PersonalizeFAT makes.
std::vector<std::uint8_t> ReadConfigFAT(std::span<const std::uint8_t> volume);
// The same for the volume at offset of r, read a piece at a time.
std::vector<std::uint8_t> ReadConfigFAT(ReaderAt& r, std::uint64_t offset);

}  // namespace molv::provisionmedia
