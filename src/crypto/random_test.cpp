#include "crypto/random.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace molv::crypto {
namespace {

TEST(RandomTest, GivesTheAskedLength) {
  EXPECT_TRUE(RandomBytes(0).empty());
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_EQ(RandomHex(0), "");
  std::string id = RandomHex(8);
  EXPECT_TRUE(encoding::IsLowerHex(id, 16)) << id;
}

TEST(RandomTest, DrawsDiffer) {
  // 128 bits each: a repeat would mean the source is broken.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

}  // namespace
}  // namespace molv::crypto
