#include "platform/process_args.h"

// windows.h must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string_view>

#include "core/text.h"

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
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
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

namespace {

// A console shows UTF-16 whatever its code page, so text for one goes out through WriteConsoleW.
// A character cut between two writes waits for the rest of its bytes.
class ConsoleBuffer : public std::streambuf {
 public:
  ConsoleBuffer(HANDLE console, std::ostream& stream)
      : console_(console), stream_(stream), previous_(stream.rdbuf(this)) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  ~ConsoleBuffer() override {
    drain(true);
    // The runtime flushes the standard streams after this is gone.
    stream_.rdbuf(previous_);
  }
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (!drain(false)) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return drain(false) ? 0 : -1; }

 private:
  bool drain(bool all) {
    const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    const std::size_t complete = all ? pending.size() : text::CompleteUTF8Prefix(pending);
    const std::wstring wide = Widen(pending.substr(0, complete));
    std::wstring_view left = wide;
    while (!left.empty()) {
      std::size_t chunk = std::min<std::size_t>(left.size(), 8192);
      // Never part a surrogate pair.
      if (chunk < left.size() && left[chunk - 1] >= 0xD800 && left[chunk - 1] <= 0xDBFF) --chunk;
      DWORD written = 0;
      if (!WriteConsoleW(console_, left.data(), static_cast<DWORD>(chunk), &written, nullptr) ||
          written == 0) {
        return false;
      }
      left.remove_prefix(std::min<std::size_t>(written, left.size()));
    }
    const std::size_t rest = pending.size() - complete;
    std::memmove(buffer_, pending.data() + complete, rest);
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(rest));
    return true;
  }

  HANDLE console_;
  std::ostream& stream_;
  std::streambuf* previous_;
  char buffer_[4096];
};

void toConsole(DWORD which, std::ostream& stream) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
    return;
  }
  stream.flush();
  static std::vector<std::unique_ptr<ConsoleBuffer>> buffers;
  buffers.push_back(std::make_unique<ConsoleBuffer>(handle, stream));
}

}  // namespace

void SetupStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Pipes and files keep the UTF-8 bytes as they are.
  toConsole(STD_OUTPUT_HANDLE, std::cout);
  toConsole(STD_ERROR_HANDLE, std::cerr);
}

}  // namespace molv::platform
