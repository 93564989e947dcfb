#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/cancellable_input.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

// The thread may be between its check of the flag and the call, so the cancel is repeated until
// it has left.
void cancelWhileIn(std::mutex& mu, const HANDLE& thread) {
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (thread == nullptr) return;
      CancelSynchronousIo(thread);
    }
    Sleep(5);
  }
}

// A handle of the calling thread that another thread can cancel its call with.
HANDLE thisThread() {
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(),
                       GetCurrentThread(),
                       GetCurrentProcess(),
                       &self,
                       0,
                       FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    throw CallError("DuplicateHandle", static_cast<int>(GetLastError()));
  }
  return self;
}

}  // namespace

// The read is a synchronous ReadFile on the reading thread; Cancel ends it with CancelSynchronousIo
// on that thread, repeating until the reader has seen the flag.
struct CancellableInput::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string name;
  std::atomic<bool> canceled{false};
  std::mutex mu;
  HANDLE reader = nullptr;  // the thread in ReadFile, while there is one
};

CancellableInput::CancellableInput(File::Native handle, std::string name)
    : impl_(std::make_unique<Impl>()) {
  impl_->handle = reinterpret_cast<HANDLE>(handle);
  impl_->name = std::move(name);
}

CancellableInput::~CancellableInput() = default;

std::size_t CancellableInput::Read(std::span<char> buffer) {
  HANDLE self = thisThread();
  {
    std::lock_guard lock(impl_->mu);
    impl_->reader = self;
  }
  DWORD n = 0;
  const bool canceledBefore = impl_->canceled;
  const BOOL ok =
      canceledBefore
          ? FALSE
          : ReadFile(impl_->handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
  const DWORD code = ok ? 0 : GetLastError();
  {
    std::lock_guard lock(impl_->mu);
    impl_->reader = nullptr;
  }
  CloseHandle(self);
  if (impl_->canceled) {
    throw SystemError(
        "read " + impl_->name + ": canceled", ErrorKind::Other, ERROR_OPERATION_ABORTED);
  }
  if (ok) return n;
  // A pipe whose writer has gone is the end of the input.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  throw PathError("read", impl_->name, static_cast<int>(code));
}

void CancellableInput::Cancel() {
  impl_->canceled = true;
  cancelWhileIn(impl_->mu, impl_->reader);
}

// The write is a synchronous WriteFile on the writing thread; a thread-pool timer ends it with
// CancelSynchronousIo when the limit passes, and Cancel does the same at once.
struct CancellableOutput::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string name;
  std::atomic<bool> canceled{false};
  std::atomic<bool> expired{false};
  std::mutex mu;
  HANDLE writer = nullptr;  // the thread in WriteFile, while there is one

  static VOID CALLBACK expire(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) {
    auto* impl = static_cast<Impl*>(self);
    impl->expired = true;
    cancelWhileIn(impl->mu, impl->writer);
  }
};

CancellableOutput::CancellableOutput(File::Native handle, std::string name)
    : impl_(std::make_unique<Impl>()) {
  impl_->handle = reinterpret_cast<HANDLE>(handle);
  impl_->name = std::move(name);
}

CancellableOutput::~CancellableOutput() = default;

bool CancellableOutput::Write(std::string_view data, std::chrono::milliseconds limit) {
  HANDLE self = thisThread();
  PTP_TIMER timer = CreateThreadpoolTimer(&Impl::expire, impl_.get(), nullptr);
  if (timer == nullptr) {
    const auto code = static_cast<int>(GetLastError());
    CloseHandle(self);
    throw CallError("CreateThreadpoolTimer", code);
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->writer = self;
  }
  impl_->expired = false;
  // A negative due time is relative, in units of 100 ns.
  const LONGLONG due = -static_cast<LONGLONG>(limit.count()) * 10000;
  FILETIME when{static_cast<DWORD>(due & 0xFFFFFFFF), static_cast<DWORD>(due >> 32)};
  SetThreadpoolTimer(timer, &when, 0, 0);
  DWORD code = 0;
  while (!data.empty() && !impl_->canceled && !impl_->expired) {
    DWORD n = 0;
    if (!WriteFile(impl_->handle, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      code = GetLastError();
      break;
    }
    data.remove_prefix(n);
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->writer = nullptr;
  }
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  CloseThreadpoolTimer(timer);
  CloseHandle(self);
  if (impl_->canceled) {
    throw SystemError(
        "write " + impl_->name + ": canceled", ErrorKind::Other, ERROR_OPERATION_ABORTED);
  }
  if (data.empty()) return true;
  if (impl_->expired) return false;
  throw PathError("write", impl_->name, static_cast<int>(code));
}

void CancellableOutput::Cancel() {
  impl_->canceled = true;
  cancelWhileIn(impl_->mu, impl_->writer);
}

File::Native StandardInputHandle() {
  return reinterpret_cast<File::Native>(GetStdHandle(STD_INPUT_HANDLE));
}
File::Native StandardOutputHandle() {
  return reinterpret_cast<File::Native>(GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace molv::platform
