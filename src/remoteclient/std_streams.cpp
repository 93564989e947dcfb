#include <mutex>

#include "platform/cancellable_input.h"
#include "platform/file.h"
#include "remoteclient/stream.h"

namespace molv::remoteclient {

namespace {

class standardInput final : public Input {
 public:
  std::size_t Read(std::span<char> buffer) override { return in_.Read(buffer); }
  void Close() override { in_.Cancel(); }

 private:
  platform::CancellableInput in_{platform::StandardInputHandle(), "standard input"};
};

class standardOutput final : public Output {
 public:
  explicit standardOutput(platform::ConsoleText text)
      : timed_(platform::StandardOutputHandle(), "standard output", text) {}
  void Write(std::string_view data) override { out_.Write(data); }
  void Close() override {
    timed_.Cancel();
    std::lock_guard lock(mu_);
    if (out_.IsOpen()) out_.Close();
  }
  // On the caller's thread: the write waits for the stream with a limit, and Close ends it.
  bool WriteWithin(const Context&, std::string_view data,
                   std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    return timed_.Write(data, limit);
  }

 private:
  std::mutex mu_;
  platform::File out_{platform::StandardOutputHandle(), "standard output"};
  platform::CancellableOutput timed_;
};

}  // namespace

std::unique_ptr<Input> StandardInput() { return std::make_unique<standardInput>(); }
std::unique_ptr<Output> StandardOutput(platform::ConsoleText text) {
  return std::make_unique<standardOutput>(text);
}

}  // namespace molv::remoteclient
