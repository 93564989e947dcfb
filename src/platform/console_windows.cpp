/*
 * Windows console functions. Each mode change reads the current mode, writes a changed one and
 * returns a ConsoleRestore that holds the earlier mode to put back later. A failure to read or set
 * a mode throws CallError with the system's error code. IsConsole and ConsoleWindowSize treat a
 * failed query as their answer instead.
 */
#include <windows.h>

#include "platform/console.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

HANDLE native(File::Native handle) { return reinterpret_cast<HANDLE>(handle); }

DWORD readMode(File::Native handle, const char* op) {
  DWORD mode = 0;
  if (!GetConsoleMode(native(handle), &mode)) throw CallError(op, static_cast<int>(GetLastError()));
  return mode;
}

void writeMode(File::Native handle, DWORD mode, const char* op) {
  if (!SetConsoleMode(native(handle), mode)) throw CallError(op, static_cast<int>(GetLastError()));
}

ConsoleRestore restoring(File::Native handle, DWORD previous) {
  // The handle and the mode are captured by value, so the restore depends on nothing else staying
  // alive.
  return ConsoleRestore([handle, previous] { SetConsoleMode(native(handle), previous); });
}

}  // namespace

bool IsConsole(File::Native handle) {
  DWORD mode = 0;
  // GetConsoleMode fails on a handle that is not a console, and that failure is the answer here,
  // not an error.
  return GetConsoleMode(native(handle), &mode) != 0;
}

ConsoleRestore RawConsoleInput(File::Native input) {
  const DWORD previous = readMode(input, "get console input mode");
  // Clearing processed, line and echo input makes keys, Ctrl+C among them, arrive one at a time
  // and unechoed; virtual-terminal input makes special keys come as escape sequences; all other
  // bits are kept.
  DWORD raw = previous &
              ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
  writeMode(input, raw, "set console input mode");
  return restoring(input, previous);
}

ConsoleRestore ConsoleOutput(File::Native output) {
  const DWORD previous = readMode(output, "get console output mode");
  writeMode(output,
            previous | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING,
            "set console output mode");
  return restoring(output, previous);
}

std::optional<ConsoleSize> ConsoleWindowSize(File::Native output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(native(output), &info)) return std::nullopt;
  // The srWindow edges are inclusive, so a window from column 0 to column 119 is 120 wide.
  return ConsoleSize{info.srWindow.Right - info.srWindow.Left + 1,
                     info.srWindow.Bottom - info.srWindow.Top + 1};
}

File DuplicateFile(File::Native handle, std::string name) {
  HANDLE process = GetCurrentProcess();
  HANDLE copy = INVALID_HANDLE_VALUE;
  // The copy gets the same access as the original, and FALSE keeps child processes from inheriting
  // it.
  if (!DuplicateHandle(process, native(handle), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    throw CallError("duplicate handle", static_cast<int>(GetLastError()));
  }
  return File(reinterpret_cast<File::Native>(copy), std::move(name));
}

}  // namespace molv::platform
