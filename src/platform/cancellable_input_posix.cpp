#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/cancellable_input.h"
#include "platform/os_error.h"

namespace molv::platform {

// The read waits in poll on the stream and on a pipe that Cancel writes to.
struct CancellableInput::Impl {
  int fd = -1;
  std::string name;
  int wake[2] = {-1, -1};
  std::atomic<bool> canceled{false};
};

CancellableInput::CancellableInput(File::Native handle, std::string name)
    : impl_(std::make_unique<Impl>()) {
  impl_->fd = static_cast<int>(handle);
  impl_->name = std::move(name);
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw CallError("pipe", errno);
}

CancellableInput::~CancellableInput() {
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::size_t CancellableInput::Read(std::span<char> buffer) {
  for (;;) {
    if (impl_->canceled)
      throw SystemError("read " + impl_->name + ": canceled", ErrorKind::Other, ECANCELED);
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", impl_->name, errno);
    }
    if (fds[1].revents != 0) continue;
    // A hang-up or error shows in the read itself.
    const ssize_t n = ::read(impl_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    throw PathError("read", impl_->name, errno);
  }
}

void CancellableInput::Cancel() {
  impl_->canceled = true;
  const char byte = 0;
  // A full pipe already wakes the reader.
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &byte, 1);
}

File::Native StandardInputHandle() { return STDIN_FILENO; }
File::Native StandardOutputHandle() { return STDOUT_FILENO; }

}  // namespace molv::platform
