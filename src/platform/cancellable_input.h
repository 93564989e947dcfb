#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace molv::platform {

// How a stream that is a Windows console is read or written. Bytes: through the console's code
// page, like any other handle. Characters: as the console's characters, in UTF-8 on this side
// whatever the code page (see console_text.h). Pipes, files and POSIX terminals are read and
// written byte for byte either way.
enum class ConsoleText { Bytes, Characters };

// Reads an inherited stream (standard input: a pipe, a terminal or a file) in a way that another
// thread can end at once, which a plain blocking read does not allow.
class CancellableInput {
 public:
  // Does not take ownership of handle; name is what error texts show.
  CancellableInput(File::Native handle, std::string name, ConsoleText text = ConsoleText::Bytes);
  ~CancellableInput();
  CancellableInput(const CancellableInput&) = delete;
  CancellableInput& operator=(const CancellableInput&) = delete;

  // Up to buffer.size() bytes; 0 at the end of the input. Throws SystemError, and "read NAME:
  // canceled" once Cancel has been called.
  std::size_t Read(std::span<char> buffer);
  // Ends a read that is blocked now and every later one. Safe from any thread, more than once.
  void Cancel();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes an inherited stream (standard output) in a way that gives up when a time limit passes or
// another thread calls Cancel, where a plain blocking write to a sink that stopped taking would
// never end.
class CancellableOutput {
 public:
  // Does not take ownership of handle; name is what error texts show.
  CancellableOutput(File::Native handle, std::string name, ConsoleText text = ConsoleText::Bytes);
  ~CancellableOutput();
  CancellableOutput(const CancellableOutput&) = delete;
  CancellableOutput& operator=(const CancellableOutput&) = delete;

  // Writes all of data; false when limit passes first, with part of it written perhaps. Throws
  // SystemError, and "write NAME: canceled" once Cancel has been called.
  bool Write(std::string_view data, std::chrono::milliseconds limit);
  // The end of the output: shows a character that the last write cut off, as Write would; true
  // when there was none. For a Windows console written as characters only.
  bool Finish(std::chrono::milliseconds limit);
  // Ends a write that is blocked now and every later one. Safe from any thread, more than once.
  void Cancel();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's standard input and output handles.
File::Native StandardInputHandle();
File::Native StandardOutputHandle();

}  // namespace molv::platform
