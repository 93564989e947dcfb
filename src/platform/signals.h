#pragma once

#include <memory>

#include "core/context.h"

namespace molv::platform {

// A write past the process's file-size limit then fails with its error ("file too large") instead
// of ending the process by SIGXFSZ, so the run cleans up and reports it. The program entry calls
// it once at start; on Windows there is no such signal and it does nothing.
void IgnoreFileSizeSignal();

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
