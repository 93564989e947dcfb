#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provisionmedia/reader.h"

namespace molv::provisionmedia {

// The factory metadata envelope: 64 KiB that the image publisher places in every runtime base
// image, naming the factory release that built it. Little-endian: an 8-byte magic, the payload
// length L (u32), the payload's SHA-256, the payload (a JSON object whose "id" is the factory
// release identity), then zeros to the end.
inline constexpr std::size_t kMetadataBytes = 65536;
inline constexpr std::size_t kMetadataHeaderBytes = 44;
inline constexpr std::uint32_t kMaxMetadataPayload = kMetadataBytes - kMetadataHeaderBytes;

inline constexpr std::string_view kDirectMetadataMagic = "MOLVDIR1";
inline constexpr std::string_view kSDMetadataMagic = "MOLVSD01";
inline constexpr std::string_view kPiMetadataMagic = "MOLVPI01";

// The payload of the direct NVMe envelope of an image; integrity is proved before anything of the
// payload is returned.
std::vector<std::uint8_t> ReadDirectMetadata(ReaderAt& r);

}  // namespace molv::provisionmedia
