#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/context.h"
#include "platform/cancellable_input.h"
#include "platform/file.h"

// The console of an interactive remote shell: raw keystrokes in, terminal sequences out, and the
// visible window's size. A POSIX terminal stands in for the Windows console.
namespace molv::platform {

// Whether handle is a console: reading its console mode (its terminal attributes) succeeds.
bool IsConsole(File::Native handle);

// Puts a console mode back when it goes out of scope, on every way out of the scope that changed
// it. Restore errors are ignored: there is nothing left to do about them.
class ConsoleRestore {
 public:
  ConsoleRestore() = default;
  explicit ConsoleRestore(std::function<void()> restore) : restore_(std::move(restore)) {}
  ConsoleRestore(ConsoleRestore&& other) noexcept : restore_(std::exchange(other.restore_, {})) {}
  ConsoleRestore& operator=(ConsoleRestore&& other) noexcept;
  ConsoleRestore(const ConsoleRestore&) = delete;
  ConsoleRestore& operator=(const ConsoleRestore&) = delete;
  ~ConsoleRestore() { Restore(); }

  // Puts the previous mode back now; later calls do nothing.
  void Restore();

 private:
  std::function<void()> restore_;
};

// Switches the input console to raw keystrokes: no line editing, no echo, and Ctrl+C arrives as
// the byte 0x03 instead of a signal; keys come as terminal sequences. Throws SystemError.
ConsoleRestore RawConsoleInput(File::Native input);

// Adds processed output and terminal-sequence processing to the output console's mode. Throws
// SystemError when the mode cannot be read or set.
ConsoleRestore ConsoleOutput(File::Native output);

struct ConsoleSize {
  int Cols = 0;
  int Rows = 0;
  bool operator==(const ConsoleSize&) const = default;
};

// Columns and rows of the output console's visible window, or nullopt when they cannot be read.
std::optional<ConsoleSize> ConsoleWindowSize(File::Native output);

// A private duplicate of handle with the same access, not inherited by children, named name.
// Closing it leaves handle open. Throws SystemError.
File DuplicateFile(File::Native handle, std::string name);

// A private copy of the standard-input handle for a terminal's reader, so that closing the copy
// leaves the process's own standard input open. Reads end early when their context ends. A Windows
// console is read as characters, which come as UTF-8 whatever the console's input code page.
class ConsoleInput {
 public:
  // Duplicates handle (same access, not inherited by children). Throws SystemError.
  static ConsoleInput Copy(File::Native handle);

  // Reads up to buffer.size() bytes; 0 is the end of the input. Throws the context's error when
  // ctx ends first, SystemError when the read fails.
  std::size_t Read(std::span<char> buffer, const Context& ctx);
  void Close();

 private:
  explicit ConsoleInput(File copy);
  File copy_;
  std::unique_ptr<CancellableInput> reader_;
};

}  // namespace molv::platform
