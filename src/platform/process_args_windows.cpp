#include "platform/process_args.h"

// windows.h must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <memory>

#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform {

void SetArguments(int /*argc*/, char** /*argv*/) {}

std::vector<std::string> Arguments() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) throw CallError("CommandLineToArgvW", static_cast<int>(GetLastError()));
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> owner(words, &LocalFree);
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) result.push_back(Narrow(words[i]));
  return result;
}

std::optional<std::string> Getenv(std::string_view name) {
  const std::wstring wideName = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value that does not fit gives the size it needs, its terminator included.
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);
  }
}

void SetupStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace molv::platform
