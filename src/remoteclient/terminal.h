#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "platform/console.h"
#include "remoteclient/session.h"
#include "remoteclient/stream.h"

// The terminal of a remote shell: keystrokes and window sizes become the records the device reads
// from the operator's byte stream, one record per data chunk.
namespace molv::remoteclient {

struct Size {
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  bool operator==(const Size&) const = default;
};

// clang-format off
inline constexpr auto JsonFields(const Size*) {
  return json::Fields(json::Member("cols", &Size::Cols), json::Member("rows", &Size::Rows));
}
// clang-format on

// The size the shell starts with when the output console's cannot be read.
inline constexpr Size kDefaultSize{100, 28};

// Wakes one waiter whenever something it waits for may have changed.
class Wakeup {
 public:
  void Notify();
  // Waits until ready() holds or ctx ends; ready is called under the wakeup's own lock.
  template <typename Ready>
  void Wait(const Context& ctx, Ready ready);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// The window sizes on their way to the encoder: at most one that has not been sent yet, the newest.
class SizeChannel {
 public:
  explicit SizeChannel(std::optional<Size> first = std::nullopt) : pending_(first) {}
  // Puts size in place of one still waiting; never waits.
  void Replace(Size size);
  // Ends the channel; a size still waiting is dropped.
  void Close();
  // The waiting size, if any (taken), and whether the channel has been closed.
  std::optional<Size> Take(bool& closed);
  // The waiter to notify of a new size or the end, or none; after Watch returns, no notification
  // reaches the one it replaced.
  void Watch(Wakeup* wakeup);

 private:
  void notify();

  std::mutex mu_;
  std::optional<Size> pending_;
  bool closed_ = false;
  std::mutex watchMu_;
  Wakeup* wakeup_ = nullptr;
};

// The records, as the device reads them.
std::string terminalInput(std::string_view bytes);
// Columns are clamped to 2..500 and rows to 2..200.
std::string terminalResize(Size size);

// An in-memory pipe between the encoder and the stream's input: each write waits until the reader
// has taken all of it.
class Pipe final : public Input {
 public:
  // Throws once the reading end is closed.
  void Write(std::string_view data);
  // Up to buffer.size() bytes of the current write; 0 once the writing end is closed without an
  // error, which is thrown instead when it was closed with one.
  std::size_t Read(std::span<char> buffer) override;
  void CloseWrite(std::exception_ptr error = nullptr);
  // Closes the reading end.
  void Close() override;
  // Not read ahead: a window size the encoder has not written yet can still be replaced by a
  // newer one, while one that the stream had read would be sent however stale.
  bool ReadAhead() const override { return false; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  std::exception_ptr error_;
};

// Every 250 ms until ctx ends: the output console's window size, passed on when it changed.
void pollConsoleSize(const Context& ctx, platform::File::Native output, Size last,
                     SizeChannel& sizes);

// The console reader and the encoder of one terminal: they read input, encode its keystrokes and
// the window sizes, and write the records into pipe until ctx ends, the input ends (after one
// record holding the byte 0x04) or a read fails (the pipe's writing end then closes with that
// error). The pipe's writing end is closed on every way out; the destructor waits for both tasks,
// so ctx must have ended by then or the input must end.
class TerminalFeed {
 public:
  TerminalFeed(const Context& ctx, platform::ConsoleInput& input, SizeChannel& sizes, Pipe& pipe);
  TerminalFeed(const TerminalFeed&) = delete;
  TerminalFeed& operator=(const TerminalFeed&) = delete;
  ~TerminalFeed();

 private:
  struct terminalRead {
    std::string data;
    std::exception_ptr err;
    bool eof = false;
  };
  void readTerminalInput();
  void encodeTerminal();

  Context ctx_;
  platform::ConsoleInput& input_;
  SizeChannel& sizes_;
  Pipe& pipe_;
  Wakeup wakeup_;
  std::mutex mu_;
  std::optional<terminalRead> read_;
  Context::Registration done_;
  std::thread reader_;
  std::thread encoder_;
};

// Runs the terminal over session: the console's keystrokes and the window sizes go to the device,
// the device's terminal output to output unchanged. A direct session's control stream runs beside
// it; its failure ends the terminal and is the result.
void RunTerminal(Session& session, const Context& ctx, platform::ConsoleInput& input,
                 Output& output, SizeChannel& sizes);

// The process's standard output for the terminal: its Close does nothing, so the stream never
// closes the process's own standard output. A Windows console is given the device's text as
// characters. Lives as long as the process.
Output& fileOutput();

// Accepts and drops every byte; the output of a control stream.
class discardOutput final : public Output {
 public:
  void Write(std::string_view) override {}
  void Close() override {}
};

template <typename Ready>
void Wakeup::Wait(const Context& ctx, Ready ready) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.Done() || ready(); });
}

}  // namespace molv::remoteclient
