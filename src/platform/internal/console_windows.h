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

}  // namespace molv::platform::internal
