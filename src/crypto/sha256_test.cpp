/*
 * Checks the SHA-256 hasher against known digests through the one-shot helpers Sha256Hex and
 * Sha256Sum, and through the streaming Sha256 object fed by Update, UpdateZeros and Final. The
 * streaming tests split the input at awkward places to show that chunk boundaries do not change
 * the digest. They also show that Final leaves the object ready for a new message.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"

namespace molv::crypto {
namespace {

// 56 bytes. Adding the padding byte and the 8-byte length gives 65, so padding spills into a
// second 64-byte block.
const char k448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, which pad out to exactly two 64-byte blocks.
const char k896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
    "pqrsmnopqrstnopqrstu";

TEST(Sha256Test, FIPSVectors) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {k896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& c : cases) {
    // Each vector goes through the string, byte-vector and raw-digest paths, and all three must
    // agree.
    EXPECT_EQ(Sha256Hex(c.message), c.digest) << c.message;
    std::vector<std::uint8_t> bytes(c.message.begin(), c.message.end());
    EXPECT_EQ(Sha256Hex(bytes), c.digest) << c.message;
    EXPECT_EQ(encoding::HexEncode(Sha256Sum(c.message)), c.digest) << c.message;
  }
}

TEST(Sha256Test, OneMillionAStreamedInUnevenChunks) {
  const std::string block(1000, 'a');
  Sha256 hash;
  std::size_t total = 0;
  // One cycle sums to 2136 bytes. The sizes 65 and 0 make chunks straddle 64-byte block edges and
  // exercise an empty Update.
  std::size_t sizes[] = {1, 7, 64, 65, 999, 1000, 0};
  for (std::size_t i = 0; total < 1'000'000; ++i) {
    // The last chunk is clamped so that exactly one million bytes are hashed. No size exceeds the
    // 1000-byte block, so substr stays in range.
    std::size_t n = std::min(sizes[i % std::size(sizes)], 1'000'000 - total);
    hash.Update(std::string_view(block).substr(0, n));
    total += n;
  }
  EXPECT_EQ(encoding::HexEncode(hash.Final()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, EverySplitGivesTheSameDigest) {
  const std::string message = k448;
  const Digest whole = Sha256Sum(message);
  // split runs from 0 to 56 inclusive, so both an empty first piece and an empty second piece
  // occur, fed through the string_view and vector overloads.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    Sha256 hash;
    hash.Update(std::string_view(message).substr(0, split));
    std::vector<std::uint8_t> rest(message.begin() + static_cast<std::ptrdiff_t>(split),
                                   message.end());
    hash.Update(rest);
    EXPECT_EQ(hash.Final(), whole) << split;
  }
}

TEST(Sha256Test, ZerosHashAsZeroBytes) {
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200001}}) {
    SCOPED_TRACE(n);
    Sha256 zeros;
    // The one-byte prefix puts the zeros off block alignment. Of the lengths, 65536 is a whole
    // number of blocks and 200001 is not.
    zeros.Update("a");
    zeros.UpdateZeros(n);
    EXPECT_EQ(zeros.Final(), Sha256Sum("a" + std::string(n, '\0')));
  }
}

TEST(Sha256Test, FinalStartsAgain) {
  Sha256 hash;
  hash.Update("ignored");
  hash.Final();
  hash.Update("abc");
  EXPECT_EQ(encoding::HexEncode(hash.Final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Final also resets the object. With nothing fed since the last Final, it yields the digest of
  // the empty message.
  EXPECT_EQ(encoding::HexEncode(hash.Final()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The moved-to object carries on from the reset state left by the last Final.
  Sha256 moved = std::move(hash);
  moved.Update("abc");
  EXPECT_EQ(encoding::HexEncode(moved.Final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace molv::crypto
