#include <windows.h>

#include <string>
#include <thread>

#include "core/error.h"
#include "operator/login.h"
#include "platform/utf16_windows.h"

namespace molv::op {

namespace {

// One command-line word as the C runtime splits words: quoted, with backslashes before a quote
// doubled.
std::wstring quoteArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

void openBrowser(const std::string& url) {
  std::wstring commandLine =
      L"rundll32 url.dll,FileProtocolHandler " + quoteArgument(platform::Widen(url));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr,
                      commandLine.data(),
                      nullptr,
                      nullptr,
                      FALSE,
                      0,
                      nullptr,
                      nullptr,
                      &startup,
                      &process)) {
    throw Error("start rundll32: error " + std::to_string(GetLastError()));
  }
  CloseHandle(process.hThread);
  // The launcher is reaped in the background so that the command need not wait for it.
  HANDLE handle = process.hProcess;
  std::thread([handle] {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
  }).detach();
}

}  // namespace molv::op
