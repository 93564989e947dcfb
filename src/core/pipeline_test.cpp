#include "core/pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "testing/testing.h"

namespace molv::pipeline {
namespace {

using molv::testing::ErrorOf;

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

// Each chunk carries its index in its first byte, so the consumer sees which chunk it was handed.
void produceIndex(Chunk& c, std::uint64_t i) {
  c.Bytes[0] = static_cast<std::uint8_t>(i);
  c.Size = 1;
}

TEST(OverlapTest, HandsOverEveryChunkInOrder) {
  std::vector<std::uint64_t> before;
  std::vector<std::uint8_t> seen;
  Overlap(
      5,
      16,
      [&](std::uint64_t i) { before.push_back(i); },
      produceIndex,
      [&](Chunk& c, std::uint64_t) { seen.push_back(c.Bytes[0]); });
  EXPECT_EQ(before, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
}

TEST(OverlapTest, AProducersFailureFollowsWhatItProducedBefore) {
  std::vector<std::uint8_t> seen;
  const std::string err = ErrorOf([&] {
    Overlap(
        100,
        16,
        [](std::uint64_t) {},
        [](Chunk& c, std::uint64_t i) {
          if (i == 3) throw Error("bad chunk");
          produceIndex(c, i);
        },
        [&](Chunk& c, std::uint64_t) { seen.push_back(c.Bytes[0]); });
  });
  EXPECT_EQ(err, "bad chunk");
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(OverlapTest, AConsumersOrBeforesFailureStopsTheProducer) {
  for (const bool inBefore : {false, true}) {
    std::uint64_t produced = 0;
    const std::string err = ErrorOf([&] {
      Overlap(
          1000000,
          16,
          [&](std::uint64_t i) {
            if (inBefore && i == 2) throw Error("stop");
          },
          [&](Chunk& c, std::uint64_t i) {
            produceIndex(c, i);
            ++produced;
          },
          [&](Chunk&, std::uint64_t i) {
            if (!inBefore && i == 2) throw Error("stop");
          });
    });
    EXPECT_EQ(err, "stop");
    // Two buffers: the producer can be at most two chunks ahead of the one that failed.
    EXPECT_LE(produced, 5u) << inBefore;
  }
}

}  // namespace
}  // namespace molv::pipeline
