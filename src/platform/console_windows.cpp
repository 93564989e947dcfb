#include <windows.h>

#include "platform/console.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

constexpr const char* kInputName = "shell-input";

HANDLE native(File::Native handle) { return reinterpret_cast<HANDLE>(handle); }

DWORD readMode(File::Native handle, const char* op) {
  DWORD mode = 0;
  if (!GetConsoleMode(native(handle), &mode)) throw CallError(op, static_cast<int>(GetLastError()));
  return mode;
}

void writeMode(File::Native handle, DWORD mode, const char* op) {
  if (!SetConsoleMode(native(handle), mode)) throw CallError(op, static_cast<int>(GetLastError()));
}

ConsoleRestore restoring(File::Native handle, DWORD previous) {
  return ConsoleRestore([handle, previous] { SetConsoleMode(native(handle), previous); });
}

}  // namespace

File::Native StandardInput() {
  return reinterpret_cast<File::Native>(GetStdHandle(STD_INPUT_HANDLE));
}
File::Native StandardOutput() {
  return reinterpret_cast<File::Native>(GetStdHandle(STD_OUTPUT_HANDLE));
}

bool IsConsole(File::Native handle) {
  DWORD mode = 0;
  return GetConsoleMode(native(handle), &mode) != 0;
}

ConsoleRestore RawConsoleInput(File::Native input) {
  const DWORD previous = readMode(input, "get console input mode");
  DWORD raw = previous &
              ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
  writeMode(input, raw, "set console input mode");
  return restoring(input, previous);
}

ConsoleRestore ConsoleOutput(File::Native output) {
  const DWORD previous = readMode(output, "get console output mode");
  writeMode(output,
            previous | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING,
            "set console output mode");
  return restoring(output, previous);
}

std::optional<ConsoleSize> ConsoleWindowSize(File::Native output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(native(output), &info)) return std::nullopt;
  return ConsoleSize{info.srWindow.Right - info.srWindow.Left + 1,
                     info.srWindow.Bottom - info.srWindow.Top + 1};
}

// A console handle is waited on beside an event that the context sets; a pipe or file is read
// synchronously and its read is cancelled from the context's callback.
struct ConsoleInput::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (stop != nullptr) CloseHandle(stop);
  }
};

ConsoleInput::ConsoleInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleInput::ConsoleInput(ConsoleInput&&) noexcept = default;
ConsoleInput& ConsoleInput::operator=(ConsoleInput&&) noexcept = default;
ConsoleInput::~ConsoleInput() = default;

ConsoleInput ConsoleInput::Copy(File::Native handle) {
  auto impl = std::make_unique<Impl>();
  HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(
          process, native(handle), process, &impl->handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    impl->handle = INVALID_HANDLE_VALUE;
    throw CallError("duplicate standard input", static_cast<int>(GetLastError()));
  }
  impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->stop == nullptr) throw CallError("create event", static_cast<int>(GetLastError()));
  return ConsoleInput(std::move(impl));
}

std::size_t ConsoleInput::Read(std::span<std::byte> buffer, const Context& ctx) {
  if (!impl_) throw PathError("read", kInputName, ERROR_INVALID_HANDLE);
  ctx.Check();
  DWORD mode = 0;
  const bool console = GetConsoleMode(impl_->handle, &mode) != 0;
  HANDLE thread = nullptr;
  if (!console) {
    DuplicateHandle(GetCurrentProcess(),
                    GetCurrentThread(),
                    GetCurrentProcess(),
                    &thread,
                    0,
                    FALSE,
                    DUPLICATE_SAME_ACCESS);
  }
  HANDLE stop = impl_->stop;
  ResetEvent(stop);
  auto woken = ctx.OnDone([stop, thread] {
    SetEvent(stop);
    if (thread != nullptr) CancelSynchronousIo(thread);
  });
  struct ThreadGuard {
    HANDLE h;
    ~ThreadGuard() {
      if (h != nullptr) CloseHandle(h);
    }
  } guard{thread};
  if (console) {
    HANDLE waits[2] = {impl_->handle, stop};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
      ctx.Check();
      throw PathError("read", kInputName, static_cast<int>(GetLastError()));
    }
  }
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(buffer.size() > 1 << 20 ? 1 << 20 : buffer.size());
  if (!ReadFile(impl_->handle, buffer.data(), want, &n, nullptr)) {
    const DWORD code = GetLastError();
    ctx.Check();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    throw PathError("read", kInputName, static_cast<int>(code));
  }
  return n;
}

void ConsoleInput::Close() { impl_.reset(); }

}  // namespace molv::platform
