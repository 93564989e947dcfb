#include "localdev/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace molv::localdev {
namespace {

// Bytes that differ at every offset of a block, so that a block read at the wrong place shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// What a reader gets from at on to the end; a slow one sleeps now and then.
std::string ReadAll(sharedBytes& s, std::size_t reader, bool slow) {
  std::string out;
  for (std::string_view piece; !(piece = s.Wait(out.size(), reader)).empty();) {
    out += piece;
    if (slow && out.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return out;
}

TEST(SharedBytesTest, ReadersOfARingGetEveryByteHoweverFarTheyLagBehind) {
  // Far more than the ring holds, in pieces that straddle its blocks.
  const std::string data = Pattern(11 << 20 | 12345);
  sharedBytes s(2);
  std::string fast, slow;
  {
    std::jthread a([&] { fast = ReadAll(s, 0, false); });
    std::jthread b([&] { slow = ReadAll(s, 1, true); });
    for (std::size_t at = 0; at < data.size(); at += 333333) s.Append(data.substr(at, 333333));
    s.Close();
  }
  EXPECT_TRUE(fast == data);
  EXPECT_TRUE(slow == data);
}

TEST(SharedBytesTest, AKeptStreamIsReadWholeAtTheEnd) {
  const std::string data = Pattern(5 << 20);
  sharedBytes s;
  s.Append(data);
  s.Close();
  EXPECT_TRUE(s.String() == data);
  EXPECT_EQ(s.Published(), data.size());
}

TEST(SharedBytesTest, AReaderThatLeavesNoLongerHoldsTheWriterBack) {
  sharedBytes s(2);
  std::string kept;
  {
    std::jthread a([&] { kept = ReadAll(s, 0, false); });
    s.Leave(1);
    s.Append(Pattern(10 << 20));
    s.Close();
  }
  EXPECT_EQ(kept.size(), std::size_t{10} << 20);
}

TEST(SharedBytesTest, AbortStopsAWriterWaitingForRoomAndAReaderWaitingForBytes) {
  sharedBytes ring(1);
  sharedBytes idle(1);
  bool writerStopped = false, readerStopped = false;
  {
    // Reader 0 of ring never reads, so the writer waits once the ring is full.
    std::jthread writer([&] {
      try {
        for (;;) ring.Append(Pattern(1 << 20));
      } catch (const streamAborted&) {
        writerStopped = true;
      }
    });
    std::jthread reader([&] {
      try {
        idle.Wait(0);
      } catch (const streamAborted&) {
        readerStopped = true;
      }
    });
    ring.Abort();
    idle.Abort();
  }
  EXPECT_TRUE(writerStopped);
  EXPECT_TRUE(readerStopped);
}

}  // namespace
}  // namespace molv::localdev
