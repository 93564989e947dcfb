/*
 * Checks HmacSha256Sum with string keys and with byte keys against fixed tags. It then feeds the
 * streaming class one byte at a time, and feeds it again after Final to show that the key survives
 * the reset. It also checks ConstantTimeEqual on equal, differing and shorter inputs.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"

namespace molv::crypto {
namespace {

struct Case {
  std::string key;
  std::string data;
  std::string tag;
};

// RFC 4231 test cases 1, 2 and 6, and an empty key and message.
const Case kCases[] = {
    {std::string(20, '\x0b'),
     "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe",
     "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

TEST(HmacTest, RFC4231Vectors) {
  for (const auto& c : kCases) {
    EXPECT_EQ(encoding::HexEncode(HmacSha256Sum(c.key, c.data)), c.tag) << c.data;
    std::vector<std::uint8_t> key(c.key.begin(), c.key.end());
    std::vector<std::uint8_t> data(c.data.begin(), c.data.end());
    EXPECT_EQ(encoding::HexEncode(HmacSha256Sum(key, data)), c.tag) << c.data;
  }
}

TEST(HmacTest, StreamsAndStartsAgainWithTheSameKey) {
  for (const auto& c : kCases) {
    HmacSha256 mac(c.key);
    // One-byte updates show that splitting the input leaves the tag unchanged.
    for (char ch : c.data) mac.Update(std::string_view(&ch, 1));
    EXPECT_EQ(encoding::HexEncode(mac.Final()), c.tag) << c.data;
    // The second tag matches only if Final started a fresh message and kept the key.
    mac.Update(c.data);
    EXPECT_EQ(encoding::HexEncode(mac.Final()), c.tag) << c.data;
  }
}

TEST(HmacTest, TagsCompareByLengthAndEveryByte) {
  const std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 4}, shorter{1, 2};
  EXPECT_TRUE(ConstantTimeEqual(a, a));
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, shorter));
  // Two empty spans are equal: their sizes match and no bytes are compared.
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace molv::crypto
