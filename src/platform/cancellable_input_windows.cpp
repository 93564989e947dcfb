#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/cancellable_input.h"
#include "platform/console.h"
#include "platform/console_text.h"
#include "platform/internal/console_windows.h"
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

// The read is a synchronous ReadFile (ReadConsoleW for a console read as characters) on the
// reading thread; Cancel ends it with CancelSynchronousIo on that thread, repeating until the
// reader has seen the flag.
struct CancellableInput::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string name;
  std::atomic<bool> canceled{false};
  std::mutex mu;
  HANDLE reader = nullptr;                // the thread in the read, while there is one
  std::optional<Utf16Encoder> console;    // set when the handle is a console read as characters
  ConsoleReads reads;                     // what each of the console's reads means
  internal::TestConsole* fake = nullptr;  // what a test reads in the console's place
  std::string text;                       // UTF-8 of the console's last read not handed out yet

  // Runs the read call on this thread where Cancel can end it: 0 when it succeeded, else its
  // error. Throws once Cancel has been called.
  template <typename Call>
  DWORD cancellable(Call call) {
    HANDLE self = thisThread();
    {
      std::lock_guard lock(mu);
      reader = self;
    }
    const bool ok = !canceled && call() != FALSE;
    const DWORD code = ok ? 0 : GetLastError();
    {
      std::lock_guard lock(mu);
      reader = nullptr;
    }
    CloseHandle(self);
    checkCanceled();
    return code;
  }

  void checkCanceled() const {
    if (canceled) {
      throw SystemError("read " + name + ": canceled", ErrorKind::Other, ERROR_OPERATION_ABORTED);
    }
  }

  bool processedInput() const {
    DWORD mode = 0;
    if (fake != nullptr) {
      mode = fake->Mode();
    } else if (!GetConsoleMode(handle, &mode)) {
      return false;
    }
    return (mode & ENABLE_PROCESSED_INPUT) != 0;
  }

  BOOL readConsole(wchar_t* units, DWORD size, DWORD* got) {
    if (fake != nullptr) return fake->Read(units, size, got);
    return ReadConsoleW(handle, units, size, got, nullptr);
  }

  // A read of the console's characters as UTF-8, at most buffer.size() bytes of it. A read that
  // ends inside a surrogate pair waits for the rest; what does not fit is the next read's.
  std::size_t readCharacters(std::span<char> buffer) {
    checkCanceled();
    // A unit of UTF-16 is at most three bytes of UTF-8.
    std::wstring units(std::max<std::size_t>(buffer.size() / 3, 1), L'\0');
    while (text.empty()) {
      // A read that an interrupt cuts short succeeds with a count of 0; one that
      // CancelSynchronousIo ends succeeds too, with the count as it was (and the same last error).
      constexpr DWORD kCountLeft = static_cast<DWORD>(-1);
      DWORD got = kCountLeft;
      const DWORD code = cancellable(
          [&] { return readConsole(units.data(), static_cast<DWORD>(units.size()), &got); });
      if (code != 0) throw PathError("read", name, static_cast<int>(code));
      // Canceled by another than Cancel, which would have thrown: nothing was read.
      if (got == kCountLeft) continue;
      const std::u16string read(units.begin(), units.begin() + got);
      switch (reads.Take(read, processedInput())) {
        case ConsoleReads::Outcome::End:
          return 0;
        case ConsoleReads::Outcome::Interrupt:
          // With an InterruptScope the command is canceled, and with it this read's context.
          internal::ConsoleInterrupt();
          continue;
        case ConsoleReads::Outcome::Text:
          text = console->Encode(read);
          break;
      }
    }
    const std::size_t n = std::min(buffer.size(), text.size());
    std::memcpy(buffer.data(), text.data(), n);
    text.erase(0, n);
    return n;
  }
};

namespace {

std::atomic<internal::TestConsole*> testConsole{nullptr};

}  // namespace

internal::TestConsole* internal::SetConsoleForTesting(TestConsole* console) {
  return testConsole.exchange(console);
}

CancellableInput::CancellableInput(File::Native handle, std::string name, ConsoleText text)
    : impl_(std::make_unique<Impl>()) {
  impl_->handle = reinterpret_cast<HANDLE>(handle);
  impl_->name = std::move(name);
  if (text != ConsoleText::Characters) return;
  impl_->fake = testConsole;
  if (impl_->fake != nullptr || IsConsole(handle)) impl_->console.emplace();
}

CancellableInput::~CancellableInput() = default;

std::size_t CancellableInput::Read(std::span<char> buffer) {
  if (impl_->console) return impl_->readCharacters(buffer);
  DWORD n = 0;
  const DWORD code = impl_->cancellable([&] {
    return ReadFile(impl_->handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
  });
  if (code == 0) return n;
  // A pipe whose writer has gone is the end of the input.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  throw PathError("read", impl_->name, static_cast<int>(code));
}

void CancellableInput::Cancel() {
  impl_->canceled = true;
  cancelWhileIn(impl_->mu, impl_->reader);
}

// The write is a synchronous WriteFile (WriteConsoleW for a console written as characters) on the
// writing thread; a thread-pool timer ends it with CancelSynchronousIo when the limit passes, and
// Cancel does the same at once.
struct CancellableOutput::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string name;
  std::atomic<bool> canceled{false};
  std::atomic<bool> expired{false};
  std::mutex mu;
  HANDLE writer = nullptr;             // the thread in the write, while there is one
  std::optional<Utf8Decoder> console;  // set when the handle is a console written as characters

  static VOID CALLBACK expire(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) {
    auto* impl = static_cast<Impl*>(self);
    impl->expired = true;
    cancelWhileIn(impl->mu, impl->writer);
  }

  internal::Written writeSome(std::string_view data) {
    DWORD n = 0;
    const BOOL ok = WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    return internal::writtenOrError(ok, n);
  }
  internal::Written writeSome(std::wstring_view text) {
    return internal::WriteConsoleSome(handle, text);
  }

  // Writes all of data until the write is canceled or expires: 0 when it was written or stopped,
  // else the write's error.
  template <typename View>
  DWORD writeAll(View& data) {
    while (!data.empty() && !canceled && !expired) {
      const internal::Written n = writeSome(data);
      if (n.units == 0) return n.error;
      data.remove_prefix(n.units);
    }
    return 0;
  }

  // Writes all of data on this thread, where the limit's timer and Cancel can end it.
  template <typename View>
  bool timed(View data, std::chrono::milliseconds limit);
};

template <typename View>
bool CancellableOutput::Impl::timed(View data, std::chrono::milliseconds limit) {
  HANDLE self = thisThread();
  PTP_TIMER timer = CreateThreadpoolTimer(&Impl::expire, this, nullptr);
  if (timer == nullptr) {
    const auto code = static_cast<int>(GetLastError());
    CloseHandle(self);
    throw CallError("CreateThreadpoolTimer", code);
  }
  {
    std::lock_guard lock(mu);
    writer = self;
  }
  expired = false;
  // A negative due time is relative, in units of 100 ns.
  const LONGLONG due = -static_cast<LONGLONG>(limit.count()) * 10000;
  FILETIME when{static_cast<DWORD>(due & 0xFFFFFFFF), static_cast<DWORD>(due >> 32)};
  SetThreadpoolTimer(timer, &when, 0, 0);
  const DWORD code = writeAll(data);
  {
    std::lock_guard lock(mu);
    writer = nullptr;
  }
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  CloseThreadpoolTimer(timer);
  CloseHandle(self);
  if (canceled) {
    throw SystemError("write " + name + ": canceled", ErrorKind::Other, ERROR_OPERATION_ABORTED);
  }
  if (data.empty()) return true;
  if (expired) return false;
  throw PathError("write", name, static_cast<int>(code));
}

CancellableOutput::CancellableOutput(File::Native handle, std::string name, ConsoleText text)
    : impl_(std::make_unique<Impl>()) {
  impl_->handle = reinterpret_cast<HANDLE>(handle);
  impl_->name = std::move(name);
  if (text == ConsoleText::Characters && IsConsole(handle)) impl_->console.emplace();
}

CancellableOutput::~CancellableOutput() = default;

bool CancellableOutput::Write(std::string_view data, std::chrono::milliseconds limit) {
  if (!impl_->console) return impl_->timed(data, limit);
  const std::wstring characters = internal::WideOf(impl_->console->Decode(data));
  return impl_->timed(std::wstring_view(characters), limit);
}

bool CancellableOutput::Finish(std::chrono::milliseconds limit) {
  if (!impl_->console) return true;
  const std::wstring characters = internal::WideOf(impl_->console->Finish());
  if (characters.empty()) return true;
  return impl_->timed(std::wstring_view(characters), limit);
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
