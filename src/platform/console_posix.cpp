#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace {

constexpr const char* kInputName = "shell-input";

termios readMode(File::Native handle, const char* op) {
  termios mode{};
  if (tcgetattr(static_cast<int>(handle), &mode) != 0) throw CallError(op, errno);
  return mode;
}

void writeMode(File::Native handle, const termios& mode, const char* op) {
  if (tcsetattr(static_cast<int>(handle), TCSANOW, &mode) != 0) throw CallError(op, errno);
}

ConsoleRestore restoring(File::Native handle, const termios& previous) {
  return ConsoleRestore(
      [handle, previous] { tcsetattr(static_cast<int>(handle), TCSANOW, &previous); });
}

}  // namespace

File::Native StandardInput() { return STDIN_FILENO; }
File::Native StandardOutput() { return STDOUT_FILENO; }

bool IsConsole(File::Native handle) {
  termios mode{};
  return tcgetattr(static_cast<int>(handle), &mode) == 0;
}

ConsoleRestore RawConsoleInput(File::Native input) {
  const termios previous = readMode(input, "get console input mode");
  termios raw = previous;
  // The terminal's own line editing, echo and signal keys are the device's business now.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  writeMode(input, raw, "set console input mode");
  return restoring(input, previous);
}

ConsoleRestore ConsoleOutput(File::Native output) {
  const termios previous = readMode(output, "get console output mode");
  termios processed = previous;
  processed.c_oflag |= OPOST | ONLCR;
  writeMode(output, processed, "set console output mode");
  return restoring(output, previous);
}

std::optional<ConsoleSize> ConsoleWindowSize(File::Native output) {
  winsize size{};
  if (ioctl(static_cast<int>(output), TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return ConsoleSize{size.ws_col, size.ws_row};
}

// A pipe beside the copied descriptor wakes a blocked read when its context ends.
struct ConsoleInput::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  ~Impl() {
    for (int d : {fd, wake[0], wake[1]}) {
      if (d >= 0) close(d);
    }
  }
};

ConsoleInput::ConsoleInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleInput::ConsoleInput(ConsoleInput&&) noexcept = default;
ConsoleInput& ConsoleInput::operator=(ConsoleInput&&) noexcept = default;
ConsoleInput::~ConsoleInput() = default;

ConsoleInput ConsoleInput::Copy(File::Native handle) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
  if (impl->fd < 0) throw CallError("duplicate standard input", errno);
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw CallError("pipe", errno);
  return ConsoleInput(std::move(impl));
}

std::size_t ConsoleInput::Read(std::span<std::byte> buffer, const Context& ctx) {
  if (!impl_ || impl_->fd < 0) throw PathError("read", kInputName, EBADF);
  const int wakeWrite = impl_->wake[1];
  auto woken = ctx.OnDone([wakeWrite] {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(wakeWrite, &byte, 1);
  });
  for (;;) {
    ctx.Check();
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", kInputName, errno);
    }
    if (fds[1].revents != 0) {
      char drain[16];
      while (read(impl_->wake[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(impl_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    throw PathError("read", kInputName, errno);
  }
}

void ConsoleInput::Close() { impl_.reset(); }

}  // namespace molv::platform
