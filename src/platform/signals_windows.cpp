#include <windows.h>

#include <condition_variable>
#include <mutex>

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

// The system calls this on a thread of its own for every console control event.
BOOL WINAPI onControl(DWORD type) {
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

}  // namespace

InterruptScope::InterruptScope(Context ctx, Signals signals)
    : impl_(
          std::make_unique<Impl>(Impl{std::move(ctx), signals == Signals::InterruptOrTerminate})) {
  std::lock_guard lock(activeMu);
  if (active != nullptr) throw Error("interrupt handling is already in use");
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    throw CallError("SetConsoleCtrlHandler", static_cast<int>(GetLastError()));
  }
  active = impl_.get();
}

InterruptScope::~InterruptScope() {
  SetConsoleCtrlHandler(onControl, FALSE);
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
