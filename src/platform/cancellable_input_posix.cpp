#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/cancellable_input.h"
#include "platform/os_error.h"

namespace molv::platform {

namespace internal {

// A stream whose waits are in poll, on the stream and on a pipe that Cancel writes to.
struct Wakeable {
  int fd = -1;
  std::string name;
  int wake[2] = {-1, -1};
  std::atomic<bool> canceled{false};

  Wakeable(File::Native handle, std::string n) : fd(static_cast<int>(handle)), name(std::move(n)) {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw CallError("pipe", errno);
  }
  ~Wakeable() {
    ::close(wake[0]);
    ::close(wake[1]);
  }

  // Waits up to timeout (-1: no limit) for events on the stream; false when the time passed.
  // Throws once Cancel has been called.
  bool wait(const char* op, short events, int timeout) {
    for (;;) {
      if (canceled) {
        throw SystemError(std::string(op) + " " + name + ": canceled", ErrorKind::Other, ECANCELED);
      }
      pollfd fds[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw PathError(op, name, errno);
      }
      if (ready == 0) return false;
      // A hang-up or error shows in the call that follows.
      if (fds[1].revents == 0) return true;
    }
  }

  void cancel() {
    canceled = true;
    const char byte = 0;
    // A full pipe already wakes the waiter.
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
  }
};

}  // namespace internal

struct CancellableInput::Impl : internal::Wakeable {
  using Wakeable::Wakeable;
};

CancellableInput::CancellableInput(File::Native handle, std::string name, ConsoleText)
    : impl_(std::make_unique<Impl>(handle, std::move(name))) {}

CancellableInput::~CancellableInput() = default;

std::size_t CancellableInput::Read(std::span<char> buffer) {
  for (;;) {
    impl_->wait("read", POLLIN, -1);
    const ssize_t n = ::read(impl_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    throw PathError("read", impl_->name, errno);
  }
}

void CancellableInput::Cancel() { impl_->cancel(); }

struct CancellableOutput::Impl : internal::Wakeable {
  using Wakeable::Wakeable;
};

CancellableOutput::CancellableOutput(File::Native handle, std::string name, ConsoleText)
    : impl_(std::make_unique<Impl>(handle, std::move(name))) {}

CancellableOutput::~CancellableOutput() = default;

bool CancellableOutput::Write(std::string_view data, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  while (!data.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    // Once the stream takes a write, a pipe takes a page at once.
    if (left <= 0 || !impl_->wait("write", POLLOUT, static_cast<int>(left))) return false;
    const ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    throw PathError("write", impl_->name, errno);
  }
  return true;
}

// A POSIX terminal is given every byte as it comes, and shows a cut-off character itself.
bool CancellableOutput::Finish(std::chrono::milliseconds) { return true; }

void CancellableOutput::Cancel() { impl_->cancel(); }

File::Native StandardInputHandle() { return STDIN_FILENO; }
File::Native StandardOutputHandle() { return STDOUT_FILENO; }

}  // namespace molv::platform
