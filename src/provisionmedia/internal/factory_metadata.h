#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provisionmedia/reader.h"

namespace molv::provisionmedia::internal {

// The direct envelope's checks on its 64 KiB block: magic, bounds, then digest and zero tail.
std::vector<std::uint8_t> directMetadataPayload(std::span<const std::uint8_t> block);

// The "id" string of a payload read leniently as JSON; none when it is not such JSON.
std::optional<std::string> factoryIdentity(std::span<const std::uint8_t> payload);

// The texts a runtime layout gives its envelope refusals.
struct EnvelopeTexts {
  std::string_view Identity;
  std::string_view Corrupt;
};

// The runtime builders' order on a 64 KiB block: magic, bounds and the payload's identity first,
// then digest and zero tail.
void checkRuntimeEnvelope(std::span<const std::uint8_t> block, std::string_view magic,
                          std::string_view factoryReleaseId, const EnvelopeTexts& texts);

// The same on the block read at offset (a read error as it is).
void checkRuntimeEnvelope(ReaderAt& r, std::uint64_t offset, std::string_view magic,
                          std::string_view factoryReleaseId, const EnvelopeTexts& texts);

}  // namespace molv::provisionmedia::internal
