#pragma once

#include <memory>

#include "core/context.h"

namespace molv::platform {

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
