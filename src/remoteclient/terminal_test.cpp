/*
 * Checks the terminal's parts one at a time: the JSON records, the newest-size channel, the
 * in-memory pipe's hand-over and errors, and RunTerminal's refusal of a non-terminal grant. On
 * POSIX, FeedTest puts a real OS pipe behind the ConsoleInput, so that writing to its write end
 * stands for typing and closing it ends the input. The last case checks that the process can still
 * exit while a write to standard output is stuck.
 */
#include "remoteclient/terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "platform/file.h"
#include "testing/testing.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace molv::remoteclient {
namespace {

using molv::testing::ErrorOf;

TEST(TerminalRecordTest, InputIsStandardBase64OfTheBytes) {
  EXPECT_EQ(terminalInput("ls\r"), R"({"input":"bHMN"})");
  EXPECT_EQ(terminalInput("\x03"), R"({"input":"Aw=="})");
  // The largest read stays within one chunk.
  EXPECT_EQ(terminalInput(std::string(2048, '\xff')).size(), 2744u);
}

// Each bound is applied on its own: 600x300 becomes 500x200, 1x1 and -3x0 rise to 2x2, and 500x200
// stays as it is, since the limits are inclusive.
TEST(TerminalRecordTest, ResizeIsClamped) {
  struct ResizeCase {
    Size in;
    const char* out;
  } cases[] = {
      {{80, 24}, R"({"resize":{"cols":80,"rows":24}})"},
      {{600, 300}, R"({"resize":{"cols":500,"rows":200}})"},
      {{1, 1}, R"({"resize":{"cols":2,"rows":2}})"},
      {{500, 200}, R"({"resize":{"cols":500,"rows":200}})"},
      {{-3, 0}, R"({"resize":{"cols":2,"rows":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalResize(c.in), c.out);
}

TEST(SizeChannelTest, HoldsOnlyTheNewestSize) {
  SizeChannel sizes(Size{80, 24});
  sizes.Replace({90, 30});
  sizes.Replace({100, 40});
  // closed starts out true, so the EXPECT_FALSE below shows that Take itself clears it.
  bool closed = true;
  EXPECT_EQ(sizes.Take(closed), (Size{100, 40}));
  EXPECT_FALSE(closed);
  EXPECT_EQ(sizes.Take(closed), std::nullopt);
  sizes.Close();
  // After Close, Replace has no effect and Take reports closed with no size.
  sizes.Replace({1, 1});
  EXPECT_EQ(sizes.Take(closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(PipeTest, AWriteWaitsUntilTheReaderTookItAll) {
  Pipe pipe;
  std::atomic<bool> written = false;
  std::thread writer([&] {
    pipe.Write("abcdef");
    written = true;
    pipe.CloseWrite();
  });
  char buffer[4];
  std::string got;
  got.append(buffer, pipe.Read(buffer));
  // Write returns only after all six bytes are taken, so after the first 4-byte Read the writer is
  // still inside Write and has not yet set written.
  EXPECT_FALSE(written);
  got.append(buffer, pipe.Read(buffer));
  EXPECT_EQ(got, "abcdef");
  // The second Read took the remaining 2 bytes; CloseWrite without an error then makes Read return
  // 0.
  EXPECT_EQ(pipe.Read(buffer), 0u);
  writer.join();
}

TEST(PipeTest, TheWritersErrorReachesTheReaderAndAClosedReaderFailsTheWriter) {
  Pipe pipe;
  pipe.CloseWrite(std::make_exception_ptr(Error("read shell-input: input/output error")));
  char buffer[4];
  EXPECT_EQ(ErrorOf([&] { pipe.Read(buffer); }), "read shell-input: input/output error");
  Pipe other;
  std::thread writer(
      [&] { EXPECT_EQ(ErrorOf([&] { other.Write("x"); }), "io: read/write on closed pipe"); });
  // The pause lets the writer most likely be waiting inside Write when Close comes; the expected
  // error is the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  other.Close();
  writer.join();
}

TEST(RunTerminalTest, OnlyATerminalGrantRunsATerminal) {
  Session session;
  session.grant.Kind = "ssh";
  SizeChannel sizes;
  discardOutput out;
  std::optional<platform::ConsoleInput> input;
  EXPECT_EQ(ErrorOf([&] {
              input.emplace(platform::ConsoleInput::Copy(platform::StandardInputHandle()));
              RunTerminal(session, Context::Background(), *input, out, sizes);
            }),
            "terminal grant required");
}

#ifndef _WIN32

// Collects what the feed writes until its pipe closes.
struct Collected {
  std::vector<std::string> records;
  std::string error;
};

Collected collect(Pipe& pipe) {
  Collected out;
  char buffer[4096];
  try {
    for (;;) {
      const std::size_t n = pipe.Read(buffer);
      // Every Read returns at most one write, and each record fits in 4096 bytes, so each non-zero
      // Read is exactly one record.
      if (n == 0) break;
      out.records.emplace_back(buffer, n);
    }
  } catch (const std::exception& e) {
    // A pipe closed with an error ends the collection here, keeping the records read before it.
    out.error = e.what();
  }
  return out;
}

class FeedTest : public ::testing::Test {
 protected:
  FeedTest() {
    EXPECT_EQ(pipe(fds_), 0);
    input_ = platform::ConsoleInput::Copy(fds_[0]);
    // Only input_ keeps the read end open now, so closing fds_[1] makes the feed's reader see end
    // of input.
    close(fds_[0]);
  }
  ~FeedTest() override {
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void EndInput() {
    close(fds_[1]);
    // Set to -1 so that the destructor does not close it a second time.
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::optional<platform::ConsoleInput> input_;
};

TEST_F(FeedTest, SendsTheFirstSizeThenKeystrokesAndEndsWithCtrlD) {
  const Context ctx = Context::WithCancel(Context::Background());
  SizeChannel sizes(Size{100, 28});
  Pipe pipe;
  Collected got;
  {
    TerminalFeed feed(ctx, *input_, sizes, pipe);
    // The first size goes before anything is typed.
    char buffer[4096];
    const std::size_t n = pipe.Read(buffer);
    // The size given to SizeChannel's constructor is pending at start, so the encoder writes it
    // before any keystroke.
    EXPECT_EQ(std::string(buffer, n), R"({"resize":{"cols":100,"rows":28}})");
    Type("ls\r");
    EndInput();
    got = collect(pipe);
  }
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0], terminalInput("ls\r"));
  // After the input ends, the feed writes one last record holding the byte 0x04 before it closes
  // the pipe.
  EXPECT_EQ(got.records[1], R"({"input":"BA=="})");
}

TEST_F(FeedTest, TheContextsEndClosesThePipeWithItsError) {
  const Context ctx = Context::WithCancel(Context::Background());
  SizeChannel sizes;
  Pipe pipe;
  Collected got;
  {
    TerminalFeed feed(ctx, *input_, sizes, pipe);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ctx.Cancel();
    });
    got = collect(pipe);
    canceller.join();
  }
  // Nothing was typed and no size was pending, so the only thing the collector sees is the
  // cancellation error.
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(got.error, "context canceled");
}

TEST_F(FeedTest, AClosedSizeChannelIsIgnored) {
  const Context ctx = Context::WithCancel(Context::Background());
  SizeChannel sizes;
  sizes.Close();
  Pipe pipe;
  Collected got;
  {
    TerminalFeed feed(ctx, *input_, sizes, pipe);
    Type("\x03");
    EndInput();
    got = collect(pipe);
  }
  // The closed channel gives no resize record; the keystroke and the closing 0x04 still come
  // through.
  EXPECT_EQ(got.records, (std::vector<std::string>{R"({"input":"Aw=="})", R"({"input":"BA=="})"}));
}

// Fills the pipe behind fd until a write would wait; fd stays blocking afterwards.
void fillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode makes a write to a full pipe fail instead of waiting, which ends the loops
  // below.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string page(4096, 'x');
  while (write(fd, page.data(), page.size()) > 0) {
  }
  // Whole pages stop fitting before the pipe is full; one-byte writes fill the space that is left.
  while (write(fd, page.data(), 1) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

// A console that stopped taking text leaves the write in its writer thread, which keeps the
// output's lock inside write() while the process ends: the output must still be there then.
TEST(FileOutputDeathTest, TheProcessEndsCleanlyWithAWriteLeftBehind) {
  // The threadsafe style runs the death statement in a freshly started copy of the binary, not in
  // a fork of this multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        // What is buffered would otherwise reach the full pipe at the exit, and wait there.
        std::fflush(nullptr);
        if (dup2(fds[1], 1) < 0) std::_Exit(3);
        fillPipe(fds[1]);
        // Nobody reads fds[0], and it stays open: the write waits, it never fails.
        const bool written = fileOutput().WriteWithin(
            Context::Background(), "left behind", std::chrono::milliseconds(100));
        std::exit(written ? 2 : 0);
      },
      ::testing::ExitedWithCode(0),
      "");
}

#endif

}  // namespace
}  // namespace molv::remoteclient
