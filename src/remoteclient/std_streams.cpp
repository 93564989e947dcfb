#include <exception>
#include <mutex>

#include "core/error.h"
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
  // The few characters that end the text; a console that takes none of them in this time is not
  // being shown.
  static constexpr std::chrono::seconds kEndLimit{1};

  explicit standardOutput(platform::ConsoleText text)
      : timed_(platform::StandardOutputHandle(), "standard output", text) {}
  void Write(std::string_view data) override { out_.Write(data); }
  void Close() override {
    // The end of the device's text shows a character its last chunk cut off, unless a write is
    // still under way: that one is being left behind.
    std::exception_ptr failed;
    if (std::unique_lock idle(mu_, std::try_to_lock); idle) {
      try {
        timed_.Finish(kEndLimit);
      } catch (const SystemError&) {
        failed = std::current_exception();
      }
    }
    timed_.Cancel();
    std::lock_guard lock(mu_);
    if (out_.IsOpen()) out_.Close();
    if (failed) std::rethrow_exception(failed);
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
