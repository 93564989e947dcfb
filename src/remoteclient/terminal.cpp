#include "remoteclient/terminal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/error.h"
#include "platform/console_text.h"

namespace molv::remoteclient {

namespace {

// One read of the console; its record (2,744 bytes of JSON at most) stays within one chunk.
constexpr std::size_t kConsoleRead = 2048;
constexpr auto kSizePoll = std::chrono::milliseconds(250);

struct inputRecord {
  std::string Input;
};
struct resizeRecord {
  Size Resize;
};

// clang-format off
inline constexpr auto JsonFields(const inputRecord*) {
  return json::Fields(json::Member("input", &inputRecord::Input));
}
inline constexpr auto JsonFields(const resizeRecord*) {
  return json::Fields(json::Member("resize", &resizeRecord::Resize));
}
// clang-format on

}  // namespace

void Wakeup::Notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void SizeChannel::Replace(Size size) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = size;
  }
  notify();
}

void SizeChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_.reset();
  }
  notify();
}

std::optional<Size> SizeChannel::Take(bool& closed) {
  std::lock_guard lock(mu_);
  closed = closed_;
  return std::exchange(pending_, std::nullopt);
}

void SizeChannel::Watch(Wakeup* wakeup) {
  std::lock_guard lock(watchMu_);
  wakeup_ = wakeup;
}

// Under its own lock, so that once Watch(nullptr) has returned no notification still reaches the
// old waiter, which may be gone by then. The waiter's Wait takes this channel's data lock while it
// holds its own, so the data lock is never held here.
void SizeChannel::notify() {
  std::lock_guard lock(watchMu_);
  if (wakeup_ != nullptr) wakeup_->Notify();
}

std::string terminalInput(std::string_view bytes) {
  return json::Encode(inputRecord{encoding::Base64Encode(bytes)});
}

std::string terminalResize(Size size) {
  size.Cols = std::clamp<std::int64_t>(size.Cols, 2, 500);
  size.Rows = std::clamp<std::int64_t>(size.Rows, 2, 200);
  return json::Encode(resizeRecord{size});
}

void Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (readClosed_ || writeClosed_) throw Error("io: read/write on closed pipe");
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || readClosed_; });
  if (!pending_.empty()) {
    pending_ = {};
    throw Error("io: read/write on closed pipe");
  }
}

std::size_t Pipe::Read(std::span<char> buffer) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) throw Error("io: read/write on closed pipe");
  if (pending_.empty()) {
    if (error_) std::rethrow_exception(error_);
    return 0;
  }
  const std::size_t n = std::min(buffer.size(), pending_.size());
  std::memcpy(buffer.data(), pending_.data(), n);
  pending_.remove_prefix(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void Pipe::CloseWrite(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  error_ = std::move(error);
  cv_.notify_all();
}

void Pipe::Close() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

void pollConsoleSize(const Context& ctx, platform::File::Native output, Size last,
                     SizeChannel& sizes) {
  while (!ctx.WaitFor(kSizePoll)) {
    const auto now = platform::ConsoleWindowSize(output);
    if (!now) continue;
    const Size size{now->Cols, now->Rows};
    if (size == last) continue;
    last = size;
    sizes.Replace(size);
  }
}

TerminalFeed::TerminalFeed(const Context& ctx, platform::ConsoleInput& input, SizeChannel& sizes,
                           Pipe& pipe)
    : ctx_(ctx), input_(input), sizes_(sizes), pipe_(pipe) {
  sizes_.Watch(&wakeup_);
  done_ = ctx_.OnDone([this] { wakeup_.Notify(); });
  reader_ = std::thread([this] { readTerminalInput(); });
  encoder_ = std::thread([this] { encodeTerminal(); });
}

TerminalFeed::~TerminalFeed() {
  encoder_.join();
  reader_.join();
  sizes_.Watch(nullptr);
}

void TerminalFeed::readTerminalInput() {
  std::string buffer(kConsoleRead, '\0');
  for (;;) {
    terminalRead read;
    try {
      const std::size_t n = input_.Read(buffer, ctx_);
      read.data.assign(buffer.data(), n);
      read.eof = n == 0;
    } catch (const std::exception&) {
      if (ctx_.Done()) return;
      read.err = std::current_exception();
    }
    const bool last = read.eof || read.err;
    {
      std::lock_guard lock(mu_);
      read_ = std::move(read);
    }
    wakeup_.Notify();
    bool taken = false;
    wakeup_.Wait(ctx_, [&] {
      std::lock_guard lock(mu_);
      taken = !read_.has_value();
      return taken;
    });
    if (!taken || last) return;
  }
}

void TerminalFeed::encodeTerminal() {
  bool sizesClosed = false;
  try {
    for (;;) {
      std::optional<terminalRead> read;
      std::optional<Size> size;
      // A waiting size goes first, so that the device knows the window before the first key.
      wakeup_.Wait(ctx_, [&] {
        if (!sizesClosed) {
          bool closed = false;
          size = sizes_.Take(closed);
          sizesClosed = closed;
        }
        if (!size) {
          std::lock_guard lock(mu_);
          read = std::exchange(read_, std::nullopt);
        }
        return read.has_value() || size.has_value();
      });
      if (size) {
        pipe_.Write(terminalResize(*size));
      } else if (read) {
        wakeup_.Notify();
        if (read->err) {
          pipe_.CloseWrite(read->err);
          return;
        }
        if (read->eof) {
          pipe_.Write(terminalInput("\x04"));
          break;
        }
        pipe_.Write(terminalInput(read->data));
      } else if (ctx_.Done()) {
        pipe_.CloseWrite(std::make_exception_ptr(*ctx_.Err()));
        return;
      }
    }
  } catch (const std::exception&) {
    // A failed write ends the encoder; the pipe's reader has gone.
  }
  pipe_.CloseWrite();
}

void RunTerminal(Session& session, const Context& ctx, platform::ConsoleInput& input,
                 Output& output, SizeChannel& sizes) {
  if (session.grant.Kind != "terminal") throw Error("terminal grant required");
  const Context child = Context::WithCancel(ctx);
  Pipe pipe;
  // The control stream's result counts only when it came before the terminal ended: after that,
  // the control stream ends only because the terminal did.
  std::mutex mu;
  std::exception_ptr controlError;
  bool terminalEnded = false;
  std::thread control;
  std::exception_ptr result;
  {
    TerminalFeed feed(child, input, sizes, pipe);
    if (session.control) {
      control = std::thread([&] {
        discardOutput dropped;
        try {
          session.control->Run(child, nullptr, dropped);
        } catch (const std::exception&) {
          std::lock_guard lock(mu);
          if (!terminalEnded) controlError = std::current_exception();
          child.Cancel();
        }
      });
    }
    try {
      session.Run(child, &pipe, output);
    } catch (const std::exception&) {
      result = std::current_exception();
    }
    {
      std::lock_guard lock(mu);
      terminalEnded = true;
      if (controlError) result = controlError;
    }
    child.Cancel();
    pipe.Close();
    pipe.CloseWrite();
  }
  if (control.joinable()) control.join();
  input.Close();
  if (result) std::rethrow_exception(result);
}

namespace {

class standardFileOutput final : public Output {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    out_.Write(data);
  }
  // Standard output stays open. The end of the device's text shows a character its last chunk
  // cut off, unless a write is still under way: that one is being left behind.
  void Close() override {
    if (std::unique_lock idle(mu_, std::try_to_lock); idle) out_.Finish();
  }

 private:
  std::mutex mu_;
  platform::TextOutput out_{
      platform::DuplicateFile(platform::StandardOutputHandle(), "standard output")};
};

}  // namespace

Output& fileOutput() {
  // Never destroyed: a write left behind by a console that stopped taking text may still hold the
  // lock inside a write to the duplicated handle when the process exits.
  static standardFileOutput* const out = new standardFileOutput;
  return *out;
}

}  // namespace molv::remoteclient
