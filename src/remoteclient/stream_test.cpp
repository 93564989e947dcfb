#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "remoteclient/session.h"
#include "remoteclient/terminal.h"
#include "testing/testing.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace molv::remoteclient {
namespace {

using namespace std::chrono_literals;

const std::string kStreamID = "s-0123456789abcdef0123456789abcdef0123";

// A connection in memory: the test queues the device's messages and sees what the stream wrote.
class FakeConnection final : public net::WebSocket {
 public:
  void Push(std::string message) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(message));
    cv_.notify_all();
  }
  // Queues a support record of this session.
  void Device(std::string op, std::int64_t seq = 0, std::string data = "",
              std::string reason = "") {
    protocol::Frame f;
    f.Type = "support";
    f.Support.emplace();
    f.Support->Op = std::move(op);
    f.Support->ID = kStreamID;
    f.Support->Seq = seq;
    f.Support->Data = std::move(data);
    f.Support->Reason = std::move(reason);
    Push(json::Encode(f));
  }
  // After every write, with the written message.
  std::function<void(const protocol::Support&)> onWrite;

  std::string Read(const Context& ctx) override {
    // Registered before the lock is taken: on a context that has ended already it runs at once,
    // on this thread, and Close takes the lock.
    auto wake = ctx.OnDone([this] { Close(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) {
      lock.unlock();
      ctx.Check();
      throw Error("closed");
    }
    std::string m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  void Write(const Context&, std::string_view text) override {
    protocol::Frame f;
    json::Decode(text, f);
    {
      std::lock_guard lock(mu_);
      if (closed_) throw Error("closed");
      written_.push_back(*f.Support);
    }
    if (onWrite) onWrite(*f.Support);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::vector<protocol::Support> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  bool closed_ = false;
  std::vector<protocol::Support> written_;
};

class StringOutput final : public Output {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    bytes_ += data;
  }
  void Close() override {}
  std::string Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::string bytes_;
};

// Set once by Close: what a stuck write or a blocked read waits for.
struct CloseLatch {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  [[noreturn]] void WaitThenFail(std::unique_lock<std::mutex>& lock, const char* what) {
    cv.wait(lock, [&] { return closed; });
    throw Error(what);
  }
};

// An output that takes nothing until it is closed.
class StuckOutput final : public Output {
 public:
  void Write(std::string_view) override {
    std::unique_lock lock(latch_.mu);
    latch_.WaitThenFail(lock, "closed");
  }
  void Close() override { latch_.Close(); }

 private:
  CloseLatch latch_;
};

// Input from a string, then the end; or, with block, a read that waits until Close.
class StringInput final : public Input {
 public:
  explicit StringInput(std::string bytes, bool block = false)
      : bytes_(std::move(bytes)), block_(block) {}
  std::size_t Read(std::span<char> buffer) override {
    std::unique_lock lock(latch_.mu);
    if (bytes_.empty() && block_) latch_.WaitThenFail(lock, "read canceled");
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    bytes_.copy(buffer.data(), n);
    bytes_.erase(0, n);
    return n;
  }
  void Close() override { latch_.Close(); }

 private:
  CloseLatch latch_;
  std::string bytes_;
  bool block_;
};

// Input from a string that is read only once Open has been called; Close ends a read that waits
// for it.
class GatedInput final : public Input {
 public:
  explicit GatedInput(std::string bytes) : input_(std::move(bytes)) {}
  void Open() {
    std::lock_guard lock(latch_.mu);
    open_ = true;
    latch_.cv.notify_all();
  }
  std::size_t Read(std::span<char> buffer) override {
    {
      std::unique_lock lock(latch_.mu);
      latch_.cv.wait(lock, [&] { return open_ || latch_.closed; });
      if (!open_) throw Error("read canceled");
    }
    return input_.Read(buffer);
  }
  void Close() override { latch_.Close(); }

 private:
  CloseLatch latch_;
  bool open_ = false;
  StringInput input_;
};

std::unique_ptr<Session> session(std::string kind = "ssh", std::int64_t maxBytes = 1 << 20) {
  auto s = std::make_unique<Session>();
  s->grant.ID = kStreamID;
  s->grant.Kind = kind;
  s->grant.MaxBytes = maxBytes;
  s->grant.ExpiresAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() + 60s).time_since_epoch())
                           .count();
  s->conn = std::make_unique<FakeConnection>();
  // The limits stay the stream's own: a loaded machine can hold up a working device or output for
  // longer than a short limit, so only the cases about a limit shorten one.
  return s;
}

FakeConnection& conn(Session& s) { return static_cast<FakeConnection&>(*s.conn); }

std::string b64(std::string_view bytes) { return encoding::Base64Encode(bytes); }

std::string run(Session& s, Input* input, Output& output) {
  return testing::ErrorOf([&] { s.Run(Context::Background(), input, output); });
}

// A device that says "ready", then sends one chunk.
std::function<void(FakeConnection&)> dataAfterReady(std::int64_t seq, std::string data) {
  return [seq, data = std::move(data)](FakeConnection& c) {
    c.Device("ready");
    c.Device("data", seq, data);
  };
}

TEST(Stream, RefusesWhatBreaksTheRules) {
  struct Rule {
    const char* name;
    std::function<void(FakeConnection&)> device;
    bool withInput = false;
    std::string error;
  } rules[] = {
      {"data before ready",
       [](auto& c) { c.Device("data", 1, b64("x")); },
       false,
       "invalid support data or budget"},
      {"first chunk numbered 2",
       dataAfterReady(2, b64("x")),
       false,
       "invalid support data or budget"},
      {"empty chunk", dataAfterReady(1, ""), false, "invalid support data or budget"},
      {"line break in base64",
       dataAfterReady(1, "eHl6\neHl6"),
       false,
       "invalid support data or budget"},
      {"missing padding", dataAfterReady(1, "eA"), false, "invalid support data or budget"},
      {"4,097-byte chunk",
       dataAfterReady(1, b64(std::string(4097, 'a'))),
       false,
       "invalid support data or budget"},
      {"ack without input",
       [](auto& c) { c.Device("ack", 1); },
       false,
       "invalid support acknowledgement"},
      {"ack numbered 0",
       [](auto& c) { c.Device("ack", 0); },
       true,
       "invalid support acknowledgement"},
      {"ack not awaited",
       [](auto& c) { c.Device("ack", 1); },
       true,
       "invalid support acknowledgement"},
      {"end without reason", [](auto& c) { c.Device("end"); }, false, "support session ended: "},
      {"end by expiry",
       [](auto& c) { c.Device("end", 0, "", "expired"); },
       false,
       "support session ended: expired"},
      {"second ready",
       [](auto& c) {
         c.Device("ready");
         c.Device("ready");
       },
       false,
       "duplicate support ready"},
      {"eof from the device",
       [](auto& c) { c.Device("eof"); },
       false,
       "unsupported support operation"},
      {"open from the device",
       [](auto& c) { c.Device("open"); },
       false,
       "unsupported support operation"},
      {"not JSON", [](auto& c) { c.Push("{"); }, false, "invalid support frame"},
      {"report frame",
       [](auto& c) { c.Push(R"({"type":"report","report":{}})"); },
       false,
       "invalid support frame"},
      {"no support record",
       [](auto& c) { c.Push(R"({"type":"support"})"); },
       false,
       "invalid support frame"},
      {"foreign session",
       [](auto& c) { c.Push(R"({"type":"support","support":{"op":"ready","id":"s-x"}})"); },
       false,
       "invalid support frame"},
      {"assignment of the wrong type",
       [](auto& c) {
         c.Push(R"({"type":"support","assignment":5,"support":{"op":"ready","id":")" + kStreamID +
                R"("}})");
       },
       false,
       "invalid support frame"},
      {"connection gone", [](auto& c) { c.Close(); }, false, "support connection closed"},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    auto s = session();
    rule.device(conn(*s));
    StringInput input("", true);
    StringOutput output;
    EXPECT_EQ(run(*s, rule.withInput ? &input : nullptr, output), rule.error);
  }
}

TEST(Stream, PreReadyRefusesAFirstReady) {
  auto s = session();
  s->preReady = true;
  conn(*s).Device("ready");
  StringOutput output;
  EXPECT_EQ(run(*s, nullptr, output), "duplicate support ready");
}

TEST(Stream, DeliversChunksInOrderAndAcknowledgesEach) {
  auto s = session("logs");
  auto& c = conn(*s);
  c.Device("waiting");
  c.Device("ready");
  c.Device("data", 1, b64("hello"));
  c.Device("data", 2, b64(" world"));
  c.Device("end", 0, "", "finished");
  StringOutput output;
  s->Run(Context::Background(), nullptr, output);
  EXPECT_EQ(output.Bytes(), "hello world");
  const auto written = c.Written();
  ASSERT_EQ(written.size(), 2u);
  for (std::int64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(written[i].Op, "ack");
    EXPECT_EQ(written[i].ID, kStreamID);
    EXPECT_EQ(written[i].Seq, i + 1);
  }
}

TEST(Stream, SendsInputOneChunkAtATimeThenEof) {
  auto s = session();
  auto& c = conn(*s);
  // The device acknowledges each chunk a little later, from a thread of its own; a second chunk
  // sent before that acknowledgement would overlap.
  std::mutex mu;
  std::condition_variable cv;
  std::string sent;
  std::int64_t pending = 0;
  bool overlap = false, done = false;
  c.onWrite = [&](const protocol::Support& m) {
    std::lock_guard lock(mu);
    if (m.Op == "data") {
      overlap = overlap || pending != 0;
      pending = m.Seq;
      sent += encoding::Base64Decode(m.Data);
      cv.notify_all();
    } else if (m.Op == "eof") {
      c.Device("end", 0, "", "operator-closed");
    }
  };
  std::thread device([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return pending != 0 || done; });
      if (done) return;
      lock.unlock();
      std::this_thread::sleep_for(2ms);
      lock.lock();
      c.Device("ack", std::exchange(pending, 0));
    }
  });
  const std::string bytes(10000, 'z');
  StringInput input(bytes);
  StringOutput output;
  c.Device("ready");
  // A failed run must still stop and join the device.
  EXPECT_EQ(run(*s, &input, output), "(no error)");
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  device.join();
  EXPECT_EQ(sent, bytes);
  EXPECT_FALSE(overlap);
  const auto written = c.Written();
  ASSERT_EQ(written.size(), 4u);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(written[i].Seq, i + 1);
  EXPECT_EQ(encoding::Base64Decode(written[0].Data).size(), kChunk);
  EXPECT_EQ(written[3].Op, "eof");
}

TEST(Stream, EofOnlyForNonTerminalSessions) {
  for (const std::string kind : {"ssh", "terminal"}) {
    SCOPED_TRACE(kind);
    auto s = session(kind);
    auto& c = conn(*s);
    StringInput input("");
    StringOutput output;
    c.Device("ready");
    // The device ends the session once the stream has had time to send what it would.
    c.onWrite = [&](const protocol::Support&) { c.Device("end", 0, "", "finished"); };
    if (kind == "terminal") c.Device("end", 0, "", "finished");
    s->Run(Context::Background(), &input, output);
    const auto written = c.Written();
    if (kind == "ssh") {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0].Op, "eof");
    } else {
      EXPECT_TRUE(written.empty());
    }
  }
}

TEST(Stream, TheBudgetCoversBothDirections) {
  {
    auto s = session("logs", 4096);
    auto& c = conn(*s);
    c.Device("ready");
    c.Device("data", 1, b64(std::string(4096, 'a')));
    c.Device("data", 2, b64("b"));
    StringOutput output;
    EXPECT_EQ(run(*s, nullptr, output), "invalid support data or budget");
    EXPECT_EQ(output.Bytes().size(), 4096u);
  }
  {
    // The input's byte is read only once the device's full chunk has been acknowledged.
    auto s = session("ssh", 4096);
    auto& c = conn(*s);
    GatedInput late("b");
    c.onWrite = [&](const protocol::Support& m) {
      if (m.Op == "ack") late.Open();
    };
    c.Device("ready");
    c.Device("data", 1, b64(std::string(4096, 'a')));
    StringOutput output;
    EXPECT_EQ(run(*s, &late, output), "support byte budget exceeded");
  }
}

TEST(Stream, InputBeyondTheBudgetFails) {
  auto s = session("ssh", 4096);
  auto& c = conn(*s);
  c.onWrite = [&](const protocol::Support& m) {
    if (m.Op == "data") c.Device("ack", m.Seq);
  };
  StringInput input(std::string(4097, 'a'));
  StringOutput output;
  c.Device("ready");
  EXPECT_EQ(run(*s, &input, output), "support byte budget exceeded");
}

TEST(Stream, TimeLimits) {
  // Each case shortens only its own limit, so that no other one can end the run first.
  {
    auto s = session();
    s->limits.peer = 50ms;
    StringInput input("x");
    StringOutput output;
    conn(*s).Device("ready");
    EXPECT_EQ(run(*s, &input, output), "support peer stopped consuming");
  }
  {
    auto s = session("logs");
    s->limits.sink = 50ms;
    // The write left behind may still be under way when the run returns, so the output outlives
    // it; and each run has a fresh one, since a closed one takes no more writes.
    static std::deque<StuckOutput> outputs;
    StuckOutput& stuck = outputs.emplace_back();
    conn(*s).Device("ready");
    conn(*s).Device("data", 1, b64("x"));
    EXPECT_EQ(run(*s, nullptr, stuck), "support sink stopped consuming");
  }
  {
    auto s = session();
    s->deadline = std::chrono::system_clock::now() + 100ms;
    StringInput input("", true);
    StringOutput output;
    conn(*s).Device("ready");
    EXPECT_EQ(run(*s, &input, output), "context deadline exceeded");
  }
}

// A cancelled run returns while its input is still blocked in a read.
TEST(Stream, CancelEndsABlockedInput) {
  auto s = session();
  StringInput input("", true);
  StringOutput output;
  conn(*s).Device("ready");
  const Context ctx = Context::WithCancel(Context::Background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  EXPECT_EQ(testing::ErrorOf([&] { s->Run(ctx, &input, output); }), "context canceled");
  cancel.join();
}

TEST(Stream, AHookSeesFramesFirst) {
  auto s = session();
  int seen = 0;
  s->extraFrame = [&](const Context&, const protocol::Frame& f) {
    ++seen;
    return f.Type == "usb-lease";
  };
  conn(*s).Push(R"({"type":"usb-lease"})");
  conn(*s).Device("end", 0, "", "finished");
  StringOutput output;
  s->Run(Context::Background(), nullptr, output);
  EXPECT_EQ(seen, 2);
}

#ifndef _WIN32

// The device holds back its acknowledgement of the first window size while the window changes
// three times; of those changes the stream sends the newest, and at most the one the encoder had
// already taken before it.
TEST(Stream, ATerminalSendsOnlyTheNewestWaitingWindowSize) {
  auto s = session("terminal");
  auto& c = conn(*s);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> records;
  c.onWrite = [&](const protocol::Support& m) {
    if (m.Op != "data") return;
    std::lock_guard lock(mu);
    records.push_back(encoding::Base64Decode(m.Data));
    if (m.Seq > 1) c.Device("ack", m.Seq);
    cv.notify_all();
  };
  auto waitFor = [&](auto done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, done);
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto input = platform::ConsoleInput::Copy(fds[0]);
  close(fds[0]);
  SizeChannel sizes(Size{80, 24});
  StringOutput output;
  c.Device("ready");
  std::string error;
  std::thread terminal([&] {
    error = testing::ErrorOf([&] { RunTerminal(*s, Context::Background(), input, output, sizes); });
  });
  const std::string first = terminalResize({80, 24}), last = terminalResize({110, 50});
  EXPECT_TRUE(waitFor([&] { return !records.empty(); }));
  for (const Size size : {Size{90, 30}, Size{100, 40}, Size{110, 50}}) {
    sizes.Replace(size);
    // The pause of a person dragging the window's corner.
    std::this_thread::sleep_for(50ms);
  }
  c.Device("ack", 1);
  EXPECT_TRUE(waitFor([&] { return !records.empty() && records.back() == last; }));
  c.Device("end", 0, "", "finished");
  terminal.join();
  close(fds[1]);
  EXPECT_EQ(error, "(no error)");
  const std::vector<std::vector<std::string>> newest = {{first, terminalResize({90, 30}), last},
                                                        {first, terminalResize({100, 40}), last},
                                                        {first, last}};
  EXPECT_NE(std::find(newest.begin(), newest.end(), records), newest.end())
      << ::testing::PrintToString(records);
}

#endif

}  // namespace
}  // namespace molv::remoteclient
