/*
 * Tests the POSIX output's time limit and the cancellation of both streams, using a real pipe in
 * place of a terminal. Pipe owns both ends and closes them; the tests hand its raw descriptors to
 * a CancellableInput or CancellableOutput, and a second thread drains the pipe or calls Cancel
 * while the main thread is blocked in the stream.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/cancellable_input.h"

namespace molv::platform {
namespace {

using namespace std::chrono_literals;

// A pipe; Fill leaves its write end with no room, as a sink that stopped taking does.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  // The write end is made non-blocking so the loop stops once the pipe is full instead of hanging,
  // then is made blocking again.
  void Fill() const {
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'f');
    while (::write(fds_[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  // Returns fewer than n bytes if the pipe reaches its end or a read fails.
  std::string Take(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fds_[0], out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(CancellableOutput, WritesEverythingToAStreamThatTakesIt) {
  Pipe pipe;
  CancellableOutput out(pipe.Write(), "pipe");
  const std::string data(10000, 'x');
  std::string seen;
  std::thread reader([&] { seen = pipe.Take(data.size()); });
  EXPECT_TRUE(out.Write(data, 60s));
  reader.join();
  EXPECT_EQ(seen, data);
}

TEST(CancellableOutput, GivesUpOnAFullStreamAtTheLimit) {
  Pipe pipe;
  pipe.Fill();
  CancellableOutput out(pipe.Write(), "pipe");
  // The pipe stays full, so the wait times out after 50ms and Write returns false rather than
  // throwing.
  EXPECT_FALSE(out.Write("x", 50ms));
}

// Cancel from another thread ends a call that waits for the stream, and every later one.
TEST(CancellableStreams, CancelEndsABlockedCall) {
  struct Case {
    const char* name;
    std::function<void(const Pipe&)> prepare;
    std::function<std::function<void()>(const Pipe&)> open;  // the blocking call
    std::function<void()> cancel;
    const char* error;
  };
  std::unique_ptr<CancellableInput> in;
  std::unique_ptr<CancellableOutput> out;
  const Case cases[] = {
      {"read of an empty stream",
       [](const Pipe&) {},
       [&](const Pipe& p) {
         in = std::make_unique<CancellableInput>(p.Read(), "pipe");
         // Captures in by reference: the unique_ptr outlives every case.
         return [&] {
           char buffer[16];
           in->Read(buffer);
         };
       },
       [&] { in->Cancel(); },
       "read pipe: canceled"},
      {"write to a full stream",
       [](const Pipe& p) { p.Fill(); },
       [&](const Pipe& p) {
         out = std::make_unique<CancellableOutput>(p.Write(), "pipe");
         return [&] { out->Write("x", 600s); };
       },
       [&] { out->Cancel(); },
       "write pipe: canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    c.prepare(pipe);
    const auto call = c.open(pipe);
    // The 20ms sleep lets the call get into its wait before Cancel runs.
    std::thread canceler([&] {
      std::this_thread::sleep_for(20ms);
      c.cancel();
    });
    // The second attempt shows that cancel sticks: a later call throws at once instead of
    // blocking.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        call();
        ADD_FAILURE() << "the call returned";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    canceler.join();
  }
}

}  // namespace
}  // namespace molv::platform
