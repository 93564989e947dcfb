#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace molv::platform::internal {

// UTF-16 text in the wide Windows API's own character type.
inline std::wstring WideOf(std::u16string_view text) { return {text.begin(), text.end()}; }

// Writes the start of text to a console as characters: the number of units written, at least
// one, or 0 when the write failed (GetLastError tells why).
inline DWORD WriteConsoleSome(HANDLE console, std::wstring_view text) {
  // Consoles before Windows 10 refuse a single write of more than about 64 KiB.
  constexpr std::size_t kMaxUnits = 8192;
  DWORD written = 0;
  const auto step = static_cast<DWORD>(text.size() < kMaxUnits ? text.size() : kMaxUnits);
  if (!WriteConsoleW(console, text.data(), step, &written, nullptr)) return 0;
  return written;
}

}  // namespace molv::platform::internal
