/*
 * Tests the factory metadata envelope: reading the direct payload at its place in an image, the
 * length bounds, the order of checks on both the direct and the runtime path, and lenient decoding
 * of "id". Envelope builds an intact block. withLength then overwrites its length field, so bounds
 * can be probed apart from what is stored. Each refusal is matched by its exact message.
 */
#include "provisionmedia/factory_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/direct_nvme.h"
#include "provisionmedia/internal/factory_metadata.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provisionmedia {
namespace {

using internal::Envelope;
using testing::ErrorOf;

// 64 hex digits, the shape of a factory release id.
const std::string kID(64, 'a');
// The extra "built" member must be ignored by identity decoding.
const std::string kPayload = R"({"id":")" + kID + R"(","built":"2026-12-01"})";

// An envelope whose length field says length, over a payload naming kID that fills as much of it
// as fits.
std::vector<std::uint8_t> withLength(std::string_view magic, std::uint32_t length) {
  // Envelope cannot hold more than the maximum, so the stored payload is capped while the length
  // field may still claim more.
  const std::size_t fill = std::min<std::size_t>(length, kMaxMetadataPayload);
  std::string payload = R"({"id":")" + kID + "\"";
  // Above the 72-byte prefix {"id":"a…a", the payload is padded with spaces and closed, so it is
  // valid JSON of exactly fill bytes (73 gives the prefix plus "}"). Smaller fills are bare
  // spaces: length 1 stores " ", which is intact but not JSON.
  if (fill > payload.size()) {
    payload += std::string(fill - payload.size() - 1, ' ') + "}";
  } else {
    payload = std::string(fill, ' ');
  }
  auto block = Envelope(magic, payload);
  // Overwrites the length little-endian; the digest still covers only the fill bytes that Envelope
  // stored.
  for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return block;
}

std::string directError(const std::vector<std::uint8_t>& block) {
  return ErrorOf([&] { internal::directMetadataPayload(block); });
}

TEST(DirectMetadata, ReadsThePayloadAtItsPlaceInTheImage) {
  const auto offset = static_cast<std::size_t>(contracts::DirectNVMe().MetadataOffsetBytes);
  // 0x5a filler around the envelope, so only the envelope's own bytes can produce the payload.
  std::vector<std::uint8_t> image(offset + kMetadataBytes + 512, 0x5a);
  const auto block = Envelope(kDirectMetadataMagic, kPayload);
  std::copy(block.begin(), block.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  BytesReaderAt r(image);
  const auto payload = ReadDirectMetadata(r);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), kPayload);

  // An image that ends inside the envelope cannot be read.
  image.resize(offset + kMetadataBytes - 1);
  BytesReaderAt shorter(image);
  EXPECT_EQ(ErrorOf([&] { ReadDirectMetadata(shorter); }), "unexpected end of file");
}

TEST(DirectMetadata, PayloadLengthBounds) {
  struct Case {
    std::uint32_t length;
    std::string want;
  };
  // Both ends of [1, 65492] pass, and 0, max+1 and the largest u32 are refused.
  for (const Case& c : std::vector<Case>{
           {0, "direct factory metadata exceeds bounds"},
           {1, "(no error)"},
           {kMaxMetadataPayload, "(no error)"},
           {kMaxMetadataPayload + 1, "direct factory metadata exceeds bounds"},
           {0xFFFFFFFF, "direct factory metadata exceeds bounds"},
       }) {
    SCOPED_TRACE(c.length);
    const auto block = withLength(kDirectMetadataMagic, c.length);
    EXPECT_EQ(directError(block), c.want);
    if (c.want == "(no error)") {
      // The payload returned is exactly length bytes, even a single space.
      EXPECT_EQ(internal::directMetadataPayload(block).size(), c.length);
    }
  }
}

TEST(DirectMetadata, ChecksInItsOrder) {
  auto good = Envelope(kDirectMetadataMagic, kPayload);
  ASSERT_EQ(directError(good), "(no error)");
  struct Case {
    std::string name;
    std::vector<std::uint8_t> block;
    std::string want;
  };
  auto otherMagic = Envelope(kSDMetadataMagic, kPayload);
  auto tail = good;
  tail.back() = 1;
  auto firstTail = good;
  // The first byte behind the payload must be zero, not just the block's last byte.
  firstTail[kMetadataHeaderBytes + kPayload.size()] = 1;
  auto digest = good;
  digest[12] ^= 1;
  auto payload = good;
  // A changed payload no longer matches its digest.
  payload[kMetadataHeaderBytes] ^= 1;
  // Integrity comes before identity: an envelope naming another factory is still intact.
  const auto otherID = Envelope(kDirectMetadataMagic, R"({"id":"other"})");
  // Bounds come before the digest, the magic before both.
  auto boundsAndDigest = withLength(kDirectMetadataMagic, kMaxMetadataPayload + 1);
  // Out of bounds and a broken digest together: the bounds error is expected.
  boundsAndDigest[12] ^= 1;
  // A wrong magic with length 0: absent is expected.
  auto magicAndBounds = withLength(kPiMetadataMagic, 0);
  for (const Case& c : std::vector<Case>{
           {"other layout's magic", otherMagic, "direct factory metadata is absent"},
           {"all zero",
            std::vector<std::uint8_t>(kMetadataBytes),
            "direct factory metadata is absent"},
           {"last byte", tail, "direct factory metadata is corrupt"},
           {"byte behind the payload", firstTail, "direct factory metadata is corrupt"},
           {"digest", digest, "direct factory metadata is corrupt"},
           {"payload", payload, "direct factory metadata is corrupt"},
           {"other identity", otherID, "(no error)"},
           {"bounds and digest", boundsAndDigest, "direct factory metadata exceeds bounds"},
           {"magic and bounds", magicAndBounds, "direct factory metadata is absent"},
       }) {
    EXPECT_EQ(directError(c.block), c.want) << c.name;
  }
}

TEST(FactoryIdentity, LenientJSONIdMember) {
  struct Case {
    std::string payload;
    std::optional<std::string> want;
  };
  // Whitespace around the object is accepted, and a missing id gives "". A non-string id, an
  // array, trailing text and non-JSON all give nullopt.
  for (const Case& c : std::vector<Case>{
           {kPayload, kID},
           {R"( {"ID":"x"} )", "x"},
           {R"({"id":"x","id":"y"})", "y"},
           {R"({"other":1})", ""},
           {R"({"id":7})", std::nullopt},
           {R"(["id"])", std::nullopt},
           {R"({"id":"x"} trailing)", std::nullopt},
           {"not json", std::nullopt},
       }) {
    EXPECT_EQ(internal::factoryIdentity(std::span(
                  reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size())),
              c.want)
        << c.payload;
  }
}

TEST(RuntimeEnvelope, IdentityBeforeIntegrity) {
  // The runtime path reports magic, bounds and release mismatches with the identity text, and
  // digest or tail faults with the corrupt text.
  const internal::EnvelopeTexts texts{"identity", "corrupt"};
  const auto check = [&](const std::vector<std::uint8_t>& block) {
    return ErrorOf([&] { internal::checkRuntimeEnvelope(block, kSDMetadataMagic, kID, texts); });
  };
  const auto good = Envelope(kSDMetadataMagic, kPayload);
  auto flipped = good;
  // Payload byte 2 is the 'i' of "id". Its digest no longer matches, but the lenient key still
  // names kID, so the result is corrupt, not identity.
  flipped[kMetadataHeaderBytes + 2] = 'I';  // {"Id":...} still names the release, leniently
  auto tail = good;
  tail.back() = 1;
  auto wrongAndCorrupt = Envelope(kSDMetadataMagic, R"({"id":"other"})");
  // A wrong release and a broken digest: identity wins on this path.
  wrongAndCorrupt[12] ^= 1;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> block;
    std::string want;
  };
  // Length 1 stores a bare space, which is intact but not JSON, so the runtime path refuses it as
  // identity while the direct path accepts it.
  for (const Case& c : std::vector<Case>{
           {"good", good, "(no error)"},
           {"magic of another layout", Envelope(kPiMetadataMagic, kPayload), "identity"},
           {"length 0", withLength(kSDMetadataMagic, 0), "identity"},
           {"length 1", withLength(kSDMetadataMagic, 1), "identity"},
           {"longest", withLength(kSDMetadataMagic, kMaxMetadataPayload), "(no error)"},
           {"one past the longest",
            withLength(kSDMetadataMagic, kMaxMetadataPayload + 1),
            "identity"},
           {"other release", Envelope(kSDMetadataMagic, R"({"id":"other"})"), "identity"},
           {"upper-case release",
            Envelope(kSDMetadataMagic, R"({"id":")" + std::string(64, 'A') + "\"}"),
            "identity"},
           {"not JSON", Envelope(kSDMetadataMagic, "{"), "identity"},
           {"payload changed behind the digest", flipped, "corrupt"},
           {"tail", tail, "corrupt"},
           {"wrong release and corrupt", wrongAndCorrupt, "identity"},
       }) {
    EXPECT_EQ(check(c.block), c.want) << c.name;
  }
}

}  // namespace
}  // namespace molv::provisionmedia
