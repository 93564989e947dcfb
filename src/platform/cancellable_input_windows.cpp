#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/cancellable_input.h"
#include "platform/os_error.h"

namespace molv::platform {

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
  // The reader may be between its check of the flag and ReadFile, so the cancel is repeated
  // until it has left.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->reader == nullptr) return;
      CancelSynchronousIo(impl_->reader);
    }
    Sleep(5);
  }
}

File::Native StandardInputHandle() {
  return reinterpret_cast<File::Native>(GetStdHandle(STD_INPUT_HANDLE));
}
File::Native StandardOutputHandle() {
  return reinterpret_cast<File::Native>(GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace molv::platform
