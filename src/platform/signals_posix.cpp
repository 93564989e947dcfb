#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/signals.h"

namespace molv::platform {

namespace {

// The handler only writes a byte to this pipe, which is made once and never closed, so a handler
// that runs late can never write into a descriptor that was closed and reused.
int wakeRead = -1;
volatile std::sig_atomic_t wakeWrite = -1;
std::once_flag wakeOnce;

std::atomic<bool> scopeActive{false};

extern "C" void onSignal(int) {
  const int savedErrno = errno;
  const char byte = 's';
  // The write end is non-blocking: when the pipe is full the watcher has enough to do already.
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = savedErrno;
}

void makeWakePipe() {
  std::call_once(wakeOnce, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw CallError("pipe", errno);
    wakeRead = fds[0];
    wakeWrite = fds[1];
  });
}

// Bytes left by a signal that came just as an earlier scope ended must not cancel this one.
void drainWakePipe() {
  char buffer[64];
  while (::read(wakeRead, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

struct InterruptScope::Impl {
  Context ctx;
  std::vector<int> signals;
  std::vector<struct sigaction> previous;
  int stopRead = -1;
  int stopWrite = -1;
  std::thread watcher;

  explicit Impl(Context c) : ctx(std::move(c)) {}

  // Waits for signal bytes until the stop pipe is closed.
  void watch() {
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {stopRead, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        char buffer[64];
        if (::read(wakeRead, buffer, sizeof buffer) > 0) ctx.Cancel();
      }
      if (fds[1].revents != 0) return;
    }
  }

  void restore() {
    for (std::size_t i = 0; i < previous.size(); ++i) {
      ::sigaction(signals[i], &previous[i], nullptr);
    }
    previous.clear();
  }

  void closeStop() {
    if (stopWrite >= 0) ::close(stopWrite);
    if (stopRead >= 0) ::close(stopRead);
    stopWrite = stopRead = -1;
  }
};

InterruptScope::InterruptScope(Context ctx, Signals signals)
    : impl_(std::make_unique<Impl>(std::move(ctx))) {
  makeWakePipe();
  if (scopeActive.exchange(true)) throw Error("interrupt handling is already in use");
  try {
    impl_->signals.push_back(SIGINT);
    if (signals == Signals::InterruptOrTerminate) impl_->signals.push_back(SIGTERM);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw CallError("pipe", errno);
    impl_->stopRead = fds[0];
    impl_->stopWrite = fds[1];
    drainWakePipe();
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : impl_->signals) {
      struct sigaction old {};
      if (::sigaction(signal, &action, &old) != 0) throw CallError("sigaction", errno);
      impl_->previous.push_back(old);
    }
    impl_->watcher = std::thread([impl = impl_.get()] { impl->watch(); });
  } catch (...) {
    impl_->restore();
    impl_->closeStop();
    scopeActive = false;
    throw;
  }
}

InterruptScope::~InterruptScope() {
  impl_->restore();
  // Closing the stop pipe's write end wakes the watcher, which then ends.
  ::close(std::exchange(impl_->stopWrite, -1));
  impl_->watcher.join();
  impl_->closeStop();
  scopeActive = false;
}

void IgnoreWriteSignals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

BrokenPipeScope::BrokenPipeScope() {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
}

BrokenPipeScope::~BrokenPipeScope() {
  if (wasBlocked_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A SIGPIPE raised by a write here waits, pending, on this thread: taken before unblocking, it
  // can no longer end the process.
  const timespec now{};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

}  // namespace molv::platform
