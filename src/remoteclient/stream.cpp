// The support stream: one byte stream each way over a session, one chunk in flight per direction,
// a byte budget shared by both directions. Everything but the reading of the input runs on the
// connection's own loop, so that a chunk and its acknowledgement cross no thread.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "remoteclient/session.h"

namespace molv::remoteclient {

// The thread that takes Output::WriteWithin's writes, one at a time.
struct Output::Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> job;
  bool done = false;
  bool stop = false;
  std::exception_ptr error;

  void loop(Output& output) {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return job || stop; });
      if (!job) return;
      std::string bytes = std::move(*job);
      job.reset();
      lock.unlock();
      std::exception_ptr failure;
      try {
        output.Write(bytes);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      error = failure;
      done = true;
      cv.notify_all();
    }
  }
};

Output::~Output() {
  if (!writer_) return;
  std::lock_guard lock(writer_->mu);
  writer_->stop = true;
  writer_->cv.notify_all();
}

bool Output::WriteWithin(const Context& ctx, std::string_view data,
                         std::chrono::milliseconds limit) {
  if (!writer_) {
    writer_ = std::make_shared<Writer>();
    std::thread([writer = writer_, this] { writer->loop(*this); }).detach();
  }
  // Registered before the lock is taken: on a context that has ended already it runs at once, on
  // this thread.
  auto wake = ctx.OnDone([writer = writer_] {
    std::lock_guard l(writer->mu);
    writer->cv.notify_all();
  });
  std::unique_lock lock(writer_->mu);
  writer_->job = std::string(data);
  writer_->done = false;
  writer_->cv.notify_all();
  const bool finished =
      writer_->cv.wait_for(lock, limit, [&] { return writer_->done || ctx.Done(); });
  if (!writer_->done) {
    // A write the thread has not taken yet is withdrawn: made later, it would reach an output
    // that has been closed, or that is gone.
    writer_->job.reset();
    return false;
  }
  if (writer_->error) std::rethrow_exception(std::exchange(writer_->error, nullptr));
  return finished;
}

std::string encodeSupport(const protocol::Support& record) {
  protocol::Frame frame;
  frame.Type = "support";
  frame.Support = record;
  return json::Encode(frame);
}

namespace {

using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

protocol::Support record(std::string op, const std::string& id, std::int64_t seq = 0,
                         std::string data = {}) {
  protocol::Support s;
  s.Op = std::move(op);
  s.ID = id;
  s.Seq = seq;
  s.Data = std::move(data);
  return s;
}

[[noreturn]] void dataFault() { throw Error("invalid support data or budget"); }

template <class E>
std::exception_ptr errorOf(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The input is read up to kBatch chunks at a time, and at most kAhead chunks wait to be sent.
constexpr std::size_t kBatch = 16;
constexpr std::size_t kAhead = 2 * kBatch;

// One chunk of the input, ready to send.
struct Chunk {
  std::int64_t seq = 0;
  std::size_t size = 0;  // 0 at the end of the input
  std::string message;
};

// One run. Its own members are the loop's alone; those under mu are shared with the input pump
// and with the thread that waits for the end. Every callback holds the stream, and does nothing
// once it is over.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(Session& s, const Context& run, Input* input, Output& output, net::WebSocketLoop& loop)
      : s_(s),
        run_(run),
        input_(input),
        output_(output),
        loop_(loop),
        ready_(s.preReady),
        pumpGo_(s.preReady) {}

  void start() {
    if (over_) return;
    peer_ = loop_.NewTimer();
    send_ = loop_.NewTimer();
    readNext();
    guarded([&] { sendNext(); });
  }

  // Ends the run with e, or as it should when e is null.
  void finish(std::exception_ptr e) {
    if (over_) return;
    over_ = true;
    peer_.reset();
    send_.reset();
    std::lock_guard lock(mu_);
    ended_ = true;
    result_ = e;
    cv_.notify_all();
  }

  std::exception_ptr wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return result_;
  }

  // The input's own thread: reads ahead while the loop carries what it read before, up to
  // kAhead chunks, so that it is woken once for a batch of chunks and wakes the loop only when
  // the loop waits for one. An input that is not to be read ahead is read only when the loop
  // waits for a chunk.
  void pump() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pumpGo_ || ended_; });
      if (ended_) return;
    }
    const bool ahead = input_->ReadAhead();
    std::vector<char> buffer(kBatch * kChunk);
    std::vector<Chunk> batch;
    for (std::int64_t seq = 1;;) {
      if (!ahead) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return wanted_ || ended_; });
        if (ended_) return;
      }
      std::size_t n = 0;
      try {
        n = input_->Read(buffer);
      } catch (const std::exception&) {
        if (run_.Done()) return;
        post([e = std::current_exception()](Stream& st) { st.finish(e); });
        return;
      }
      batch.clear();
      for (std::size_t at = 0; at < n; at += kChunk) {
        const std::string_view bytes(buffer.data() + at, std::min(kChunk, n - at));
        batch.push_back(
            {seq,
             bytes.size(),
             encodeSupport(record("data", s_.grant.ID, seq, encoding::Base64Encode(bytes)))});
        ++seq;
      }
      if (n == 0) batch.push_back({seq, 0, {}});
      bool wake = false;
      {
        std::unique_lock lock(mu_);
        pumpWaits_ = true;
        cv_.wait(lock, [&] { return ahead_.size() + batch.size() <= kAhead || ended_; });
        pumpWaits_ = false;
        if (ended_) return;
        for (auto& c : batch) ahead_.push_back(std::move(c));
        wake = std::exchange(wanted_, false);
      }
      if (wake) post([](Stream& st) { st.guarded([&] { st.sendNext(); }); });
      if (n == 0) return;
    }
  }

 private:
  void post(std::function<void(Stream&)> fn) {
    loop_.Post([self = shared_from_this(), fn = std::move(fn)] {
      if (!self->over_) fn(*self);
    });
  }

  template <class F>
  void guarded(F f) {
    try {
      f();
    } catch (const std::exception&) {
      finish(std::current_exception());
    }
  }

  void readNext() {
    loop_.ReadAsync([self = shared_from_this()](std::exception_ptr e, std::string_view message) {
      if (self->over_) return;
      self->guarded([&] { self->received(e, message); });
      if (!self->over_ && !self->draining_) self->readNext();
    });
  }

  // Writes one message within the send limit; the limit starts again for each queued message.
  void write(std::string message) {
    if (writing_++ == 0) armSend();
    loop_.WriteAsync(std::move(message), [self = shared_from_this()](std::exception_ptr e) {
      if (self->over_) return;
      if (e) {
        // After the device's good end, a lost acknowledgement changes nothing.
        if (self->draining_) return self->finish(nullptr);
        if (auto err = self->run_.Err()) e = errorOf(*err);
        return self->finish(e);
      }
      if (--self->writing_ == 0) {
        self->send_->Cancel();
        if (self->draining_) self->finish(nullptr);
      } else {
        self->armSend();
      }
    });
  }

  void armSend() {
    send_->Start(s_.limits.send,
                 [this] { finish(errorOf(ContextError(ContextError::Reason::DeadlineExceeded))); });
  }

  // Sends the pump's next chunk once the device is ready and nothing is in flight.
  void sendNext() {
    if (!input_ || !ready_ || awaiting_ != 0 || inputOver_) return;
    Chunk chunk;
    {
      std::lock_guard lock(mu_);
      if (ahead_.empty()) {
        wanted_ = true;
        cv_.notify_all();
        return;
      }
      chunk = std::move(ahead_.front());
      ahead_.pop_front();
      // Woken only when a whole batch fits again.
      if (pumpWaits_ && ahead_.size() + kBatch <= kAhead) cv_.notify_all();
    }
    if (chunk.size == 0) {
      inputOver_ = true;
      if (s_.grant.Kind != "terminal") write(encodeSupport(record("eof", s_.grant.ID)));
      return;
    }
    used_ += static_cast<std::int64_t>(chunk.size);
    if (used_ > s_.grant.MaxBytes) throw Error("support byte budget exceeded");
    awaiting_ = chunk.seq;
    write(std::move(chunk.message));
    peer_->Start(s_.limits.peer,
                 [this] { finish(errorOf(Error("support peer stopped consuming"))); });
  }

  void received(std::exception_ptr error, std::string_view message) {
    if (error) {
      if (auto err = run_.Err()) throw *err;
      throw Error("support connection closed");
    }
    const protocol::Frame frame = decodeFrame(message);
    if (s_.extraFrame && s_.extraFrame(run_, frame)) return;
    if (frame.Type != "support" || !frame.Support || frame.Support->ID != s_.grant.ID) {
      throw Error("invalid support frame");
    }
    const protocol::Support& s = *frame.Support;
    if (s.Op == "ack") {
      if (!input_ || s.Seq <= 0 || s.Seq != awaiting_) {
        throw Error("invalid support acknowledgement");
      }
      awaiting_ = 0;
      peer_->Cancel();
      sendNext();
    } else if (s.Op == "end") {
      if (s.Reason == "finished" || s.Reason == "operator-closed") {
        // The last acknowledgement still goes out.
        if (writing_ == 0) return finish(nullptr);
        draining_ = true;
        return;
      }
      throw Error("support session ended: " + s.Reason);
    } else if (s.Op == "data") {
      deliver(s);
    } else if (s.Op == "ready") {
      if (ready_) throw Error("duplicate support ready");
      ready_ = true;
      {
        std::lock_guard lock(mu_);
        pumpGo_ = true;
        cv_.notify_all();
      }
      sendNext();
    } else if (s.Op != "waiting") {
      throw Error("unsupported support operation");
    }
  }

  void deliver(const protocol::Support& s) {
    if (!ready_ || s.Seq != nextIn_) dataFault();
    std::string bytes;
    try {
      bytes = encoding::Base64DecodeCanonical(s.Data);
    } catch (const Error&) {
      dataFault();
    }
    if (bytes.empty() || bytes.size() > kChunk) dataFault();
    used_ += static_cast<std::int64_t>(bytes.size());
    if (used_ > s_.grant.MaxBytes) dataFault();
    bool written = false;
    try {
      written = output_.WriteWithin(run_, bytes, s_.limits.sink);
    } catch (const std::exception&) {
      // The run's end closes the output under the write.
      if (auto err = run_.Err()) throw *err;
      throw;
    }
    if (!written) {
      if (auto err = run_.Err()) throw *err;
      throw Error("support sink stopped consuming");
    }
    write(encodeSupport(record("ack", s_.grant.ID, nextIn_)));
    ++nextIn_;
  }

  Session& s_;
  const Context& run_;
  Input* input_;
  Output& output_;
  net::WebSocketLoop& loop_;
  std::unique_ptr<net::WebSocketLoop::Timer> peer_;  // the acknowledgement of the chunk in flight
  std::unique_ptr<net::WebSocketLoop::Timer> send_;  // the write under way
  bool over_ = false;
  bool ready_;
  bool inputOver_ = false;
  bool draining_ = false;  // ended well; the writes under way finish it
  std::int64_t nextIn_ = 1;
  std::int64_t awaiting_ = 0;  // the chunk in flight
  std::int64_t used_ = 0;
  int writing_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool pumpGo_;
  bool wanted_ = false;     // the loop waits for a chunk
  bool pumpWaits_ = false;  // the pump waits for room
  bool ended_ = false;
  std::deque<Chunk> ahead_;  // read, not sent yet
  std::exception_ptr result_;
};

}  // namespace

void Session::Run(const Context& caller, Input* input, Output& output) {
  auto expires = SystemClock::time_point(std::chrono::milliseconds(grant.ExpiresAt));
  if (deadline && *deadline < expires) expires = *deadline;
  const Context run = Context::WithDeadline(
      caller,
      Clock::now() + std::chrono::duration_cast<Clock::duration>(expires - SystemClock::now()));

  std::unique_ptr<net::WebSocketLoop> own;
  net::WebSocketLoop* loop = conn->Loop();
  if (!loop) {
    own = net::ThreadLoop(*conn);
    loop = own.get();
  }
  const auto stream = std::make_shared<Stream>(*this, run, input, output, *loop);
  // The closer: every way out of the run closes the input, the output and the connection.
  auto closer = run.OnDone([&] {
    loop->Post([stream, err = errorOf(*run.Err())] { stream->finish(err); });
    // Closing can only fail for a stream that is gone already.
    try {
      if (input) input->Close();
    } catch (const std::exception&) {
    }
    try {
      output.Close();
    } catch (const std::exception&) {
    }
    conn->Close();
  });
  loop->Post([stream] { stream->start(); });
  std::thread pump;
  if (input) pump = std::thread([stream] { stream->pump(); });
  const std::exception_ptr result = stream->wait();
  run.Cancel();
  if (pump.joinable()) pump.join();
  if (result) std::rethrow_exception(result);
}

}  // namespace molv::remoteclient
