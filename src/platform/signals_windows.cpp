#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/internal/console_windows.h"
#include "platform/os_error.h"
#include "platform/signals.h"

namespace molv::platform {

struct InterruptScope::Impl {
  Context ctx;
  bool terminate;
};

namespace {

std::mutex activeMu;
std::condition_variable activeEnded;
InterruptScope::Impl* active = nullptr;  // the living scope's state, owned by that scope

}  // namespace

// The system calls this on a thread of its own for every console control event.
BOOL WINAPI internal::OnConsoleControl(DWORD type) {
  std::unique_lock lock(activeMu);
  InterruptScope::Impl* scope = active;
  if (scope == nullptr) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      scope->ctx.Cancel();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!scope->terminate) return FALSE;
      scope->ctx.Cancel();
      // The system ends the process as soon as this returns; waiting for the scope to end gives
      // the command its chance to release what it holds.
      activeEnded.wait(lock, [scope] { return active != scope; });
      return TRUE;
    default:
      return FALSE;
  }
}

void internal::ConsoleInterrupt() {
  {
    std::lock_guard lock(activeMu);
    if (active != nullptr) {
      active->ctx.Cancel();
      return;
    }
  }
  // Nothing of the run's own may run on the way out: not its destructors, not a text.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

InterruptScope::InterruptScope(Context ctx, Signals signals)
    : impl_(
          std::make_unique<Impl>(Impl{std::move(ctx), signals == Signals::InterruptOrTerminate})) {
  std::lock_guard lock(activeMu);
  if (active != nullptr) throw Error("interrupt handling is already in use");
  if (!SetConsoleCtrlHandler(internal::OnConsoleControl, TRUE)) {
    throw CallError("SetConsoleCtrlHandler", static_cast<int>(GetLastError()));
  }
  active = impl_.get();
}

InterruptScope::~InterruptScope() {
  SetConsoleCtrlHandler(internal::OnConsoleControl, FALSE);
  {
    std::lock_guard lock(activeMu);
    active = nullptr;
  }
  activeEnded.notify_all();
}

void IgnoreWriteSignals() {}

BrokenPipeScope::BrokenPipeScope() {}
BrokenPipeScope::~BrokenPipeScope() { static_cast<void>(wasBlocked_); }

}  // namespace molv::platform
