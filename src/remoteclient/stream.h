#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/context.h"
#include "platform/cancellable_input.h"

// The two ends of a support stream on the operator's side.
namespace molv::remoteclient {

// The operator's bytes. Close is called from another thread while Read may be blocked, and must
// end that read (with an error or with 0).
class Input {
 public:
  virtual ~Input() = default;
  // Up to buffer.size() bytes; 0 with no error means the end of the input. Failures throw.
  virtual std::size_t Read(std::span<char> buffer) = 0;
  virtual void Close() = 0;
  // Whether the stream may read ahead of what it can send. When not, it reads only once the
  // chunk before has been acknowledged, so that what waits to be sent waits with the writer.
  virtual bool ReadAhead() const { return true; }
};

// The device's bytes, exactly as they came.
class Output {
 public:
  virtual ~Output();
  // Writes all of data or throws.
  virtual void Write(std::string_view data) = 0;
  virtual void Close() = 0;
  // Writes all of data, or returns false when limit passes or ctx ends first. This one hands the
  // write to a thread of its own, so that a sink that stops taking can be left behind: a write
  // that never ends keeps that thread, and the output must outlive it. A write that thread has not
  // begun by then is never made.
  virtual bool WriteWithin(const Context& ctx, std::string_view data,
                           std::chrono::milliseconds limit);

 private:
  struct Writer;
  std::shared_ptr<Writer> writer_;
};

// The stream's time limits; only tests shorten them.
struct Limits {
  // How long the output may take to accept one chunk.
  std::chrono::milliseconds sink{15000};
  // How long the device may take to acknowledge one chunk.
  std::chrono::milliseconds peer{15000};
  // Each write of a message to the connection.
  std::chrono::milliseconds send{10000};
};

// The process's standard input; Close ends a read that is blocked in it.
std::unique_ptr<Input> StandardInput();
// The process's standard output; Close closes it. A write that the sink stopped taking may still
// be under way after the stream has ended, so the object must live as long as the process. text
// says how a Windows console is written.
std::unique_ptr<Output> StandardOutput(platform::ConsoleText text);

// A chunk of the stream is 1 to 4,096 bytes each way.
inline constexpr std::size_t kChunk = 4096;

}  // namespace molv::remoteclient
