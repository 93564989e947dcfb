#include "platform/process_args.h"

// windows.h must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <istream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string_view>

#include "platform/cancellable_input.h"
#include "platform/console.h"
#include "platform/console_text.h"
#include "platform/internal/console_windows.h"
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
  // Writes what the buffer holds; at the end, a character cut off by it shows as U+FFFD.
  bool drain(bool end) {
    std::u16string units =
        decoder_.Decode(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
    if (end) units += decoder_.Finish();
    setp(buffer_, buffer_ + sizeof buffer_);
    return internal::WriteConsoleAll(console_, units) == 0;
  }

  HANDLE console_;
  std::ostream& stream_;
  std::streambuf* previous_;
  Utf8Decoder decoder_;  // holds a character cut between two writes until the rest comes
  char buffer_[4096];
};

// A plain read of a console gives its characters in the console's input code page (437 or 850 on
// most machines), where most of them have no place; read as characters, a typed line arrives as
// UTF-8, its CR LF as the console gives it, and a line that begins with Ctrl+Z still ends the
// input.
class ConsoleInputBuffer : public std::streambuf {
 public:
  ConsoleInputBuffer(HANDLE console, std::istream& stream)
      : reader_(reinterpret_cast<File::Native>(console), "standard input", ConsoleText::Characters),
        stream_(stream),
        previous_(stream.rdbuf(this)) {
    setg(buffer_, buffer_, buffer_);
  }
  ~ConsoleInputBuffer() override { stream_.rdbuf(previous_); }
  ConsoleInputBuffer(const ConsoleInputBuffer&) = delete;
  ConsoleInputBuffer& operator=(const ConsoleInputBuffer&) = delete;

 protected:
  // A failed read throws SystemError, which the stream turns into its bad state.
  int_type underflow() override {
    if (gptr() == egptr()) {
      const std::size_t n = reader_.Read(buffer_);
      if (n == 0) return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + n);
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  CancellableInput reader_;
  std::istream& stream_;
  std::streambuf* previous_;
  char buffer_[4096];
};

void toConsole(DWORD which, std::ostream& stream) {
  HANDLE handle = GetStdHandle(which);
  if (!IsConsole(reinterpret_cast<File::Native>(handle))) return;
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
  if (HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
      IsConsole(reinterpret_cast<File::Native>(input))) {
    static const auto buffer = std::make_unique<ConsoleInputBuffer>(input, std::cin);
  }
}

}  // namespace molv::platform
