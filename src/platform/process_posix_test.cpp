/*
 * Tests of the POSIX Process: exit statuses, words passed without a shell, the texts of failed
 * starts, which descriptors a child inherits, piped standard streams, Kill racing with Wait, and
 * signal dispositions in the child. Most tests start an sh -c script and observe the child through
 * its exit status, a file it writes, or /proc/<pid>/fd.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "testing/testing.h"

namespace molv::platform {
namespace {

int run(const std::vector<std::string>& argv) { return Process::Start(argv).Wait(); }

TEST(Process, ExitStatus) {
  struct Case {
    std::string script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -9 $$", 128 + 9},
  };
  // A shell that kills itself with signal 9 reports 128 + 9 = 137 through exitStatus.
  for (const auto& c : cases) EXPECT_EQ(run({"sh", "-c", c.script}), c.status) << c.script;
}

TEST(Process, WordsArriveUnchanged) {
  testing::TempDir dir;
  const std::string out = dir.File("args");
  // $0 is the output file and the rest are positional words, each printed with a bar after it; "a
  // b", "", "*" and "$HOME" come back unsplit, unglobbed and unexpanded.
  ASSERT_EQ(run({"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "", "*", "$HOME"}), 0);
  char buffer[64] = {};
  int fd = ::open(out.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "a b||*|$HOME|");
}

TEST(Process, StartFailures) {
  EXPECT_EQ(testing::ErrorOf([] { Process::Start({"/nonexistent/program"}); }),
            "start /nonexistent/program: no such file or directory");
  EXPECT_EQ(testing::ErrorOf([] { Process::Start({"molv-no-such-program-on-the-path"}); }),
            "start molv-no-such-program-on-the-path: no such file or directory");
  EXPECT_EQ(testing::ErrorOf([] {
              // The word is "-c", a NUL, then "rm", 5 bytes in all; it is refused before spawning,
              // with the text of EINVAL.
              Process::Start({"sh", std::string("-c\0rm", 5)});
            }),
            "start sh: invalid argument");
  EXPECT_EQ(testing::ErrorOf([] { Process::Start({}); }), "start: no program named");
}

// The child gets the three standard streams and nothing else, also of what was opened without
// close-on-exec.
TEST(Process, InheritsOnlyTheStandardStreams) {
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Both descriptors are above the standard three and are opened without close-on-exec, so only
  // the closefrom file action keeps them out of the child.
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  struct Case {
    int fd;
    int status;  // of "test -e", 0 when the child has it
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {file, 1}, {sock, 1}};
  for (const auto& c : cases) {
    // $$ is the child shell's pid, so this looks at the child's own descriptor table.
    const std::string script = "test -e /proc/$$/fd/" + std::to_string(c.fd);
    EXPECT_EQ(run({"sh", "-c", script}), c.status) << c.fd;
  }
  ::close(file);
  ::close(sock);
}

TEST(Process, NotInheritedSetsCloseOnExec) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);
  NotInherited(static_cast<std::uintptr_t>(sock));
  EXPECT_NE(::fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);
  ::close(sock);
  EXPECT_EQ(testing::ErrorOf([&] { NotInherited(static_cast<std::uintptr_t>(sock)); }),
            "fcntl: bad file descriptor");
}

TEST(Process, ReleasedProcessesAreCollected) {
  // Release and the destructor of a process never waited for both hand the child to a detached
  // collector.
  Process::Start({"true"}).Release();
  { auto p = Process::Start({"true"}); }
  auto p = Process::Start({"sh", "-c", "exit 4"});
  auto moved = std::move(p);
  EXPECT_EQ(moved.Wait(), 4);
  // A second Wait finds collected set and throws without waiting again.
  EXPECT_EQ(testing::ErrorOf([&] { moved.Wait(); }), "wait: process already collected");
}

std::string readAll(File& f) {
  std::string out;
  char buffer[256];
  while (std::size_t n = f.Read(std::as_writable_bytes(std::span(buffer)))) out.append(buffer, n);
  return out;
}

// The child reads what molv writes and writes what molv reads; its standard error and nothing
// else of molv's is inherited.
TEST(Process, PipedStandardStreams) {
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 3);
  // cat copies the input to the output until molv closes its end. The loop then reports each
  // listed descriptor the child holds: only fd 2 should be there, giving " has 2" after the copied
  // text, and exit status 5.
  const std::string script = "cat; for fd in 2 " + std::to_string(file) +
                             "; do test -e /proc/$$/fd/$fd && echo \" has $fd\"; done; exit 5";
  ChildPipes pipes;
  Process p = Process::Start({"sh", "-c", script}, pipes);
  pipes.Input.Write("to the child");
  // Without this close, cat would never see the end of its input and readAll would block.
  pipes.Input.Close();
  EXPECT_EQ(readAll(pipes.Output), "to the child has 2\n");
  EXPECT_EQ(p.Wait(), 5);
  ::close(file);
  EXPECT_EQ(testing::ErrorOf([] {
              ChildPipes unused;
              Process::Start({"/nonexistent/program"}, unused);
            }),
            "start /nonexistent/program: no such file or directory");
}

TEST(Process, KillEndsAWait) {
  Process p = Process::Start({"sleep", "60"});
  // Wait blocks in waitid without collecting, so the other thread can still signal the pid; the
  // child then ends by SIGKILL, 128 + 9.
  std::thread killer([&] { p.Kill(); });
  EXPECT_EQ(p.Wait(), 128 + 9);
  killer.join();
  p.Kill();  // collected: nothing to signal
  Process::Start({"true"}).Kill();
}

// A child that has gone makes the write fail, not the test process end.
TEST(Process, BrokenPipeIsAnError) {
  ChildPipes pipes;
  Process p = Process::Start({"true"}, pipes);
  ASSERT_EQ(p.Wait(), 0);
  const BrokenPipeScope scope;
  // The child has exited and its end of the pipe is closed, so the write finds no reader.
  EXPECT_EQ(testing::ErrorOf([&] { pipes.Input.Write("x"); }), "write true input: broken pipe");
}

// molv ignores the signals of failed writes for itself; a child it starts gets them back.
TEST(Process, AChildGetsTheWriteSignalsAtTheirDefaults) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction pipeBefore {};
  struct sigaction sizeBefore {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipeBefore), 0);
  // Both signals are ignored here as molv ignores them; the child would inherit that without the
  // spawn attributes.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &sizeBefore), 0);
  std::string status;
  {
    ChildPipes pipes;
    Process p = Process::Start({"cat", "/proc/self/status"}, pipes);
    pipes.Input.Close();
    status = ReadBounded(pipes.Output, 1 << 20).Data;
    p.Wait();
  }
  ::sigaction(SIGPIPE, &pipeBefore, nullptr);
  ::sigaction(SIGXFSZ, &sizeBefore, nullptr);
  const std::size_t at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << status;
  // SigIgn is a hex mask in which bit n-1 stands for signal n; it is cat's own line, so it shows
  // what the child ignores.
  const std::uint64_t ignored = std::stoull(status.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << status.substr(at, 30);
  EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGXFSZ - 1)), 0u) << status.substr(at, 30);
}

}  // namespace
}  // namespace molv::platform
