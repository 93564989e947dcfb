#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/file.h"

namespace molv::platform {

// Reads an inherited stream (standard input: a pipe, a terminal or a file) in a way that another
// thread can end at once, which a plain blocking read does not allow.
class CancellableInput {
 public:
  // Does not take ownership of handle; name is what error texts show.
  CancellableInput(File::Native handle, std::string name);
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

// The process's standard input and output handles.
File::Native StandardInputHandle();
File::Native StandardOutputHandle();

}  // namespace molv::platform
