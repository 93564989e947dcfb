/*
 * Parts of Process shared by every system: argument checks before a start, move and destruction
 * that release a process still held, and CommandLine, which quotes words for a Windows command
 * line.
 */
#include "platform/process.h"

#include <utility>

#include "core/error.h"
#include "platform/internal/process_start.h"
#include "platform/os_error.h"

namespace molv::platform {

void checkStartArguments(const std::vector<std::string>& argv, int invalidCode) {
  if (argv.empty()) throw Error("start: no program named");
  const std::string& program = argv.front();
  for (const auto& word : argv) {
    // A C string would silently end at the NUL and start something else.
    if (word.find('\0') != std::string::npos) {
      // The program is named only up to its own NUL: {"sh", "-c\0rm"} gives "start sh: " followed
      // by the text of invalidCode.
      throw CallError("start " + program.substr(0, program.find('\0')), invalidCode);
    }
  }
}

Process::Process(std::unique_ptr<Impl, ImplDeleter> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process this object held is released before it takes over the other's.
    Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Process::~Process() { Release(); }

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Backslashes are literal except before a quote, so only those runs are doubled.
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Example: two backslashes before a quote become five, four standing for the two and one
      // escaping the quote; a trailing run is doubled after the loop so it cannot escape the
      // closing quote.
      if (c == '"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace molv::platform
