/*
 * Checks AllZero on empty input, single bytes, a nonzero byte at either end, and 4097 bytes with
 * only the last set, so the shifted comparison must reach the final byte.
 */
#include "core/pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace molv::pipeline {
namespace {

TEST(AllZeroTest, EveryByteCounts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool zero;
  };
  std::vector<std::uint8_t> lastSet(4097);
  lastSet.back() = 1;
  const std::vector<Case> cases = {
      {{}, true},
      {{0}, true},
      {{1}, false},
      {{1, 0, 0}, false},
      {{0, 0, 1}, false},
      {std::vector<std::uint8_t>(4097), true},
      {lastSet, false},
  };
  for (const Case& c : cases) EXPECT_EQ(AllZero(c.bytes.data(), c.bytes.size()), c.zero);
}

}  // namespace
}  // namespace molv::pipeline
