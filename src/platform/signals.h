#pragma once

#include <memory>

#include "core/context.h"

namespace molv::platform {

// A write past the process's file-size limit, or to a pipe or socket whose reader has gone, then
// fails with its error ("file too large", "broken pipe") instead of ending the process by SIGXFSZ
// or SIGPIPE, so the run cleans up (a support session is revoked) and reports it, as on Windows.
// The program entry calls it once at start; children get both signals back at their defaults
// (Process::Start). On Windows there are no such signals and it does nothing.
void IgnoreWriteSignals();

// While it lives, a write on this thread to a pipe whose reader has gone fails with the system's
// error ("broken pipe") instead of ending the process: SIGPIPE is held back on this thread only,
// and one that came is dropped when the scope ends. Windows has no such signal.
class BrokenPipeScope {
 public:
  BrokenPipeScope();
  BrokenPipeScope(const BrokenPipeScope&) = delete;
  BrokenPipeScope& operator=(const BrokenPipeScope&) = delete;
  ~BrokenPipeScope();

 private:
  bool wasBlocked_ = false;
};

// While it lives, an interrupt (Ctrl+C; SIGINT on POSIX, Ctrl+C and Ctrl+Break on Windows) cancels
// the context instead of ending the process; with Signals::InterruptOrTerminate a terminate
// request (SIGTERM; closing the console, log-off or shut-down on Windows) does too. Its end gives
// the signals back to their previous handling. One scope at a time per process: a command makes
// one for its run.
class InterruptScope {
 public:
  enum class Signals { Interrupt, InterruptOrTerminate };

  explicit InterruptScope(Context ctx, Signals signals = Signals::Interrupt);
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace molv::platform
