#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace molv::platform {

// The ends that molv holds of a child's standard input and output; its standard error stays
// molv's own.
struct ChildPipes {
  // Written by molv; closing it ends the child's input.
  File Input;
  // Read by molv; it ends once the child and whatever it started have closed their output.
  File Output;
};

// A program that molv started. It inherits only the three standard streams: every other file
// and socket of molv stays out of it.
class Process {
 public:
  // Starts argv[0] with the other words as its arguments, directly (no shell); a name without a
  // path is looked up on the search path. A failure to start is "start NAME: <system text>".
  static Process Start(const std::vector<std::string>& argv);
  // As Start, with the child's standard input and output as pipes whose other ends go to pipes.
  static Process Start(const std::vector<std::string>& argv, ChildPipes& pipes);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A process neither waited for nor released is released.
  ~Process();

  // Waits for the end and returns the exit status; on POSIX a process ended by a signal gives
  // 128 plus the signal's number.
  int Wait();
  // Ends the process at once (SIGKILL; TerminateProcess on Windows). Safe to call from another
  // thread while Wait runs; once the process has been collected or released it does nothing.
  void Kill();
  // Lets the process run on; a background task collects its end, so it never lingers as a
  // zombie.
  void Release();

  struct Impl;
  // Each system's own part frees its Impl, so that the rest of the class is written once.
  struct ImplDeleter {
    void operator()(Impl* impl) const noexcept;
  };

 private:
  explicit Process(std::unique_ptr<Impl, ImplDeleter> impl);
  std::unique_ptr<Impl, ImplDeleter> impl_;
};

// Keeps a socket or file handle of molv's out of every process it starts, for handles made by a
// library that does not ask for that itself.
void NotInherited(std::uintptr_t handle);

// The Windows command line of argv: each word as the C runtime splits words again, quoted only
// when it is empty or holds a blank, a tab or a quote.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace molv::platform
