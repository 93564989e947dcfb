#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/console_text.h"

namespace molv::platform::internal {

// UTF-16 text in the wide Windows API's own character type.
inline std::wstring WideOf(std::u16string_view text) { return {text.begin(), text.end()}; }

// One write of a stream's start: how much it took, or when it took nothing, why (a write that
// reports success with nothing written has no error of its own to tell).
struct Written {
  DWORD units = 0;
  DWORD error = 0;  // set when units is 0
};

inline Written writtenOrError(BOOL ok, DWORD n) {
  if (!ok) return {0, GetLastError()};
  return n == 0 ? Written{0, ERROR_WRITE_FAULT} : Written{n, 0};
}

// Writes the start of text to a console as characters.
inline Written WriteConsoleSome(HANDLE console, std::wstring_view text) {
  // Consoles before Windows 10 refuse a single write of more than about 64 KiB.
  constexpr std::size_t kMaxUnits = 8192;
  const auto step = static_cast<DWORD>(ConsoleWriteLength(text, kMaxUnits));
  DWORD written = 0;
  const BOOL ok = WriteConsoleW(console, text.data(), step, &written, nullptr);
  return writtenOrError(ok, written);
}

// Writes all of text to a console as characters: 0, or the error of the write that failed.
inline DWORD WriteConsoleAll(HANDLE console, std::u16string_view text) {
  const std::wstring characters = WideOf(text);
  for (std::wstring_view left = characters; !left.empty();) {
    const Written n = WriteConsoleSome(console, left);
    if (n.units == 0) return n.error;
    left.remove_prefix(n.units);
  }
  return 0;
}

// An interrupt that a console read saw: a read of a console that processes its input ends with
// no characters when Ctrl+C or Ctrl+Break cuts it short, and the system calls the console's control
// handlers on a thread of its own, perhaps only after the read has returned (Wine calls none). This
// does what those handlers do: it cancels the context of the living InterruptScope, or where there
// is none it ends the process at once, as Windows' own handling does (STATUS_CONTROL_C_EXIT).
void ConsoleInterrupt();

// The control handler that an InterruptScope installs, which the system calls for each console
// control event; a test calls it as the system would.
BOOL WINAPI OnConsoleControl(DWORD type);

// Stands in for the console in a test of a reader of its characters: while one is set, every
// CancellableInput then made to read ConsoleText::Characters reads through it, whatever its handle.
class TestConsole {
 public:
  virtual ~TestConsole() = default;
  // As ReadConsoleW: the units read and their count, or FALSE with the last error set.
  virtual BOOL Read(wchar_t* units, DWORD size, DWORD* got) = 0;
  // The console mode, as GetConsoleMode gives it.
  virtual DWORD Mode() = 0;
};

// Returns the console it replaces; nullptr clears it.
TestConsole* SetConsoleForTesting(TestConsole* console);

}  // namespace molv::platform::internal
