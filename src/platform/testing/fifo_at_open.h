#pragma once

// Test support, POSIX only: a FIFO put at a path just before the program opens it, and a limit on
// how long a test waits for a call that must never wait.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/file.h"

namespace molv::platform::testing {

// While it lives, the nth open for reading of path (1 for the first) finds a FIFO without a writer
// there instead of the file: a special file put in place between a caller's look at the path and
// its open. Opening it to read and waiting for a writer would wait for ever.
class FifoAtOpen {
 public:
  FifoAtOpen(std::string path, int nth) {
    path_ = std::move(path);
    nth_ = nth;
    opens_ = 0;
    swapped_ = false;
    previous_ = SetOpenHookForTesting(&swap);
  }
  ~FifoAtOpen() { SetOpenHookForTesting(previous_); }
  FifoAtOpen(const FifoAtOpen&) = delete;
  FifoAtOpen& operator=(const FifoAtOpen&) = delete;

  // Whether the FIFO took the file's place.
  static bool Swapped() { return swapped_; }

 private:
  static void swap(const std::string& path) {
    if (path != path_ || ++opens_ != nth_) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    swapped_ = ::mkfifo(path.c_str(), 0600) == 0;
  }

  static inline std::string path_;
  static inline int nth_ = 0;
  static inline int opens_ = 0;
  static inline bool swapped_ = false;
  OpenHook previous_ = nullptr;
};

// Ends the test program with a message when the scope lasts more than seconds, so that a call that
// waits for ever fails the run instead of holding it. The limit is far beyond what the call takes
// even on a loaded machine: it only catches a wait without end.
class WaitLimit {
 public:
  explicit WaitLimit(unsigned seconds = 120) {
    struct sigaction action {};
    action.sa_handler = &expired;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    ::alarm(seconds);
  }
  ~WaitLimit() {
    ::alarm(0);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

 private:
  static void expired(int) {
    constexpr char kText[] =
        "\nthe call under test was still waiting when its time limit ran out\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    ::_exit(1);
  }

  struct sigaction previous_ {};
};

}  // namespace molv::platform::testing
