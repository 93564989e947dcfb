/*
 * Parses and checks the 64 KiB factory metadata envelope. The helpers check, in turn, the magic,
 * the length bound, and the digest together with the zero tail. directMetadataPayload applies them
 * in that order for the direct envelope. checkRuntimeEnvelope reads the identity before proving
 * integrity, so a wrong release is reported as an identity error even when the block is also
 * corrupt. factoryIdentity decodes the payload's JSON "id" and turns decode errors into an empty
 * optional.
 */
#include "provisionmedia/factory_metadata.h"

#include <algorithm>
#include <cstring>

#include "contracts/direct_nvme.h"
#include "core/error.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "provisionmedia/internal/factory_metadata.h"

namespace molv::provisionmedia {
namespace {

// Maps only "id". The tests show that other members are ignored, that "ID" also matches, that the
// last duplicate wins, and that a missing id leaves ID empty.
struct identityPayload {
  std::string ID;
};

constexpr auto JsonFields(const identityPayload*) {
  return json::Fields(json::Member("id", &identityPayload::ID));
}

bool hasMagic(std::span<const std::uint8_t> block, std::string_view magic) {
  // A block of the wrong size counts as absent, and the size check keeps the 8-byte compare in
  // bounds.
  return block.size() == kMetadataBytes && std::memcmp(block.data(), magic.data(), 8) == 0;
}

// L, when it lies within the envelope's bounds.
std::optional<std::uint32_t> payloadLength(std::span<const std::uint8_t> block) {
  // Bytes 8–11, little-endian: bytes 10 00 00 00 give 16.
  const std::uint32_t length = std::uint32_t{block[8]} | std::uint32_t{block[9]} << 8 |
                               std::uint32_t{block[10]} << 16 | std::uint32_t{block[11]} << 24;
  // Zero, and anything above 65492 (65536 − 44), is out of bounds; a length within bounds keeps
  // the payload inside the block after the 44-byte header.
  if (length < 1 || length > kMaxMetadataPayload) return std::nullopt;
  return length;
}

std::span<const std::uint8_t> payloadOf(std::span<const std::uint8_t> block, std::uint32_t length) {
  // Callers pass only full-size blocks and bounded lengths, so the subspan stays within the block.
  return block.subspan(kMetadataHeaderBytes, length);
}

// The digest at 12 matches the payload and nothing but zeros follows it.
bool intact(std::span<const std::uint8_t> block, std::uint32_t length) {
  const crypto::Digest digest = crypto::Sha256Sum(payloadOf(block, length));
  // The 32-byte digest fills bytes 12–43, which is why the header is 8 + 4 + 32 = 44 bytes.
  if (std::memcmp(digest.data(), block.data() + 12, digest.size()) != 0) return false;
  // Empty when the payload has the maximum length.
  const auto tail = block.subspan(kMetadataHeaderBytes + length);
  return std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

namespace internal {

std::vector<std::uint8_t> directMetadataPayload(std::span<const std::uint8_t> block) {
  if (!hasMagic(block, kDirectMetadataMagic)) throw Error("direct factory metadata is absent");
  const auto length = payloadLength(block);
  if (!length) throw Error("direct factory metadata exceeds bounds");
  if (!intact(block, *length)) throw Error("direct factory metadata is corrupt");
  const auto payload = payloadOf(block, *length);
  return {payload.begin(), payload.end()};
}

std::optional<std::string> factoryIdentity(std::span<const std::uint8_t> payload) {
  identityPayload p;
  // Only Error is caught; a payload that does not decode yields nullopt rather than a throw.
  try {
    json::Decode(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                 p);
  } catch (const Error&) {
    // Not JSON, not an object, or an "id" that is not a string.
    return std::nullopt;
  }
  // May be empty when the object has no "id".
  return p.ID;
}

void checkRuntimeEnvelope(std::span<const std::uint8_t> block, std::string_view magic,
                          std::string_view factoryReleaseId, const EnvelopeTexts& texts) {
  if (!hasMagic(block, magic)) throw Error(std::string(texts.Identity));
  const auto length = payloadLength(block);
  if (!length) throw Error(std::string(texts.Identity));
  // Identity is read from the payload before its digest is checked, so a wrong release outranks
  // corruption.
  const auto id = factoryIdentity(payloadOf(block, *length));
  if (!id || *id != factoryReleaseId) throw Error(std::string(texts.Identity));
  if (!intact(block, *length)) throw Error(std::string(texts.Corrupt));
}

void checkRuntimeEnvelope(ReaderAt& r, std::uint64_t offset, std::string_view magic,
                          std::string_view factoryReleaseId, const EnvelopeTexts& texts) {
  // ReadExactly throws when the reader ends inside the envelope.
  checkRuntimeEnvelope(ReadExactly(r, offset, kMetadataBytes), magic, factoryReleaseId, texts);
}

}  // namespace internal

std::vector<std::uint8_t> ReadDirectMetadata(ReaderAt& r) {
  // The direct envelope sits at the contract's fixed offset in the image.
  const auto offset = static_cast<std::uint64_t>(contracts::DirectNVMe().MetadataOffsetBytes);
  return internal::directMetadataPayload(ReadExactly(r, offset, kMetadataBytes));
}

}  // namespace molv::provisionmedia
