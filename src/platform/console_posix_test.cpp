/*
 * Checks the POSIX console functions against a pseudo-terminal opened for each test, and against a
 * pipe for the cases that are not a console. Each test reads the terminal side's termios back with
 * modeOf, then compares single flags or whole modes with sameMode, so the checks see what the
 * device really holds. Mode changes are scoped by ConsoleRestore objects, whose destruction or
 * Restore call must put the earlier mode back.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace molv::platform {
namespace {

// A pseudo-terminal pair; the tests use its terminal side as the console.
class Pty {
 public:
  Pty() {
    // On failure both descriptors stay -1; the test is marked failed but goes on.
    if (openpty(&controller_, &terminal_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
    }
  }
  ~Pty() {
    close(controller_);
    close(terminal_);
  }
  // Copying is deleted because the destructor closes both descriptors, and a copy would close them
  // twice.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int Terminal() const { return terminal_; }
  int Controller() const { return controller_; }

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

termios modeOf(int fd) {
  termios mode{};
  EXPECT_EQ(tcgetattr(fd, &mode), 0);
  return mode;
}

// Compares the four flag words and every control character; any other termios field is ignored.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(ConsoleTest, RawInputAndOutputModesComeBackInReverseOrder) {
  Pty pty;
  const termios original = modeOf(pty.Terminal());
  {
    ConsoleRestore input = RawConsoleInput(pty.Terminal());
    const termios raw = modeOf(pty.Terminal());
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
    {
      // Output is taken after input and released first, so the checks below can show that each
      // restore puts back only the mode seen when it was taken.
      ConsoleRestore output = ConsoleOutput(pty.Terminal());
      EXPECT_EQ(modeOf(pty.Terminal()).c_oflag & ONLCR, 0u);
      EXPECT_EQ(modeOf(pty.Terminal()).c_lflag & ICANON, 0u);
    }
    // Leaving the inner scope must give back exactly the raw input mode, not the original one.
    EXPECT_TRUE(sameMode(modeOf(pty.Terminal()), raw));
  }
  EXPECT_TRUE(sameMode(modeOf(pty.Terminal()), original));
}

TEST(ConsoleTest, OutputPassesTheDevicesLineEndsUnchanged) {
  Pty pty;
  termios mode = modeOf(pty.Terminal());
  // Post-processing is off while ONLCR and TAB3 are set, so the test can see ConsoleOutput turn
  // OPOST on, clear ONLCR and keep the device's tab setting.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_oflag |= ONLCR | TAB3;
  ASSERT_EQ(tcsetattr(pty.Terminal(), TCSANOW, &mode), 0);
  ConsoleRestore output = ConsoleOutput(pty.Terminal());
  const tcflag_t now = modeOf(pty.Terminal()).c_oflag;
  EXPECT_NE(now & OPOST, 0u);
  EXPECT_EQ(now & ONLCR, 0u);
  EXPECT_EQ(now & TABDLY, static_cast<tcflag_t>(TAB3));
  // With OPOST on and ONLCR off, the lone \n of "b\n" reaches the controller side unchanged; ONLCR
  // would have made it \r\n, so five bytes go in and the same five come out.
  ASSERT_EQ(write(pty.Terminal(), "a\r\nb\n", 5), 5);
  char got[16];
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(read(pty.Controller(), got, sizeof got))),
            "a\r\nb\n");
  output.Restore();
  // Restore brings back the mode set above: OPOST off, ONLCR on.
  EXPECT_EQ(modeOf(pty.Terminal()).c_oflag & (OPOST | ONLCR), static_cast<tcflag_t>(ONLCR));
}

TEST(ConsoleTest, APipeIsNoConsole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsConsole(fds[0]));
  // Both mode changes throw SystemError on a pipe, while the size query answers with no size
  // instead of throwing.
  EXPECT_THROW(RawConsoleInput(fds[0]), SystemError);
  EXPECT_THROW(ConsoleOutput(fds[1]), SystemError);
  EXPECT_EQ(ConsoleWindowSize(fds[1]), std::nullopt);
  close(fds[0]);
  close(fds[1]);
  // A pty's terminal side is the positive case, so a function that said false everywhere would
  // fail.
  Pty pty;
  EXPECT_TRUE(IsConsole(pty.Terminal()));
}

TEST(ConsoleTest, WindowSizeIsTheTerminals) {
  Pty pty;
  winsize size{};
  size.ws_col = 132;
  size.ws_row = 43;
  // The size is set on the controller side and read on the terminal side, so 132 columns by 43
  // rows must pass through the device.
  ASSERT_EQ(ioctl(pty.Controller(), TIOCSWINSZ, &size), 0);
  EXPECT_EQ(ConsoleWindowSize(pty.Terminal()), (ConsoleSize{132, 43}));
}

TEST(ConsoleTest, InputCopyReadsToTheEndAndLeavesTheOriginalOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ConsoleInput copy = ConsoleInput::Copy(fds[0]);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  char buffer[16];
  const Context ctx = Context::Background();
  EXPECT_EQ(copy.Read(buffer, ctx), 3u);
  EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
  EXPECT_EQ(copy.Read(buffer, ctx), 0u);
  copy.Close();
  char one;
  EXPECT_EQ(read(fds[0], &one, 1), 0);  // still open: the end, not a bad descriptor
  close(fds[0]);
}

TEST(ConsoleTest, ABlockedReadEndsWithItsContext) {
  Pty pty;
  // Nothing is ever written to the pty, so the read blocks until the other thread cancels the
  // context after about 50 ms.
  ConsoleInput copy = ConsoleInput::Copy(pty.Terminal());
  const Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  char buffer[16];
  try {
    copy.Read(buffer, ctx);
    // Reaching this line means Read returned normally instead of throwing ContextError.
    ADD_FAILURE() << "the read returned";
  } catch (const ContextError& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  canceller.join();
}

}  // namespace
}  // namespace molv::platform
