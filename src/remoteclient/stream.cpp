// The support stream: one byte stream each way over a session, one chunk in flight per direction,
// a byte budget shared by both directions.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/encoding.h"
#include "core/error.h"
#include "remoteclient/session.h"

namespace molv::remoteclient {

namespace {

using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// What the frame loop, the input pump and the writer share; one lock guards it all, and the run
// context's end wakes every wait.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<std::int64_t> acked;  // the acknowledgement handed to the pump
  std::exception_ptr pumpError;       // first error wins
  std::atomic<std::int64_t> awaiting{0};
  std::atomic<std::int64_t> used{0};

  void wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

// Delivers received chunks to the output on its own thread, one at a time, so that a sink that
// stops consuming can be given up on. A write that never ends keeps its thread; it is left behind
// when the run ends.
class Writer {
 public:
  explicit Writer(Output& output) : state_(std::make_shared<State>()) {
    std::thread([state = state_, &output] { state->loop(output); }).detach();
  }
  ~Writer() {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }

  // Writes one chunk; false when limit passes or ctx ends first.
  bool write(const Context& ctx, std::string bytes, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    state_->job = std::move(bytes);
    state_->done = false;
    state_->cv.notify_all();
    auto wake = ctx.OnDone([state = state_] {
      std::lock_guard l(state->mu);
      state->cv.notify_all();
    });
    const bool finished =
        state_->cv.wait_for(lock, limit, [&] { return state_->done || ctx.Done(); });
    if (!state_->done) return false;
    if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
    return finished;
  }

 private:
  struct State {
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
  std::shared_ptr<State> state_;
};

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

}  // namespace

void Session::Run(const Context& caller, Input* input, Output& output) {
  auto expires = SystemClock::time_point(std::chrono::milliseconds(grant.ExpiresAt));
  if (deadline && *deadline < expires) expires = *deadline;
  const Context run = Context::WithDeadline(
      caller,
      Clock::now() + std::chrono::duration_cast<Clock::duration>(expires - SystemClock::now()));

  Shared shared;
  shared.ready = preReady;
  // The closer: every way out of the run closes the input, the output and the connection.
  auto closer = run.OnDone([&] {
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
    shared.wake();
  });

  const auto pumpFailed = [&](std::exception_ptr e) {
    {
      std::lock_guard lock(shared.mu);
      if (!shared.pumpError) shared.pumpError = e;
    }
    run.Cancel();
  };

  const auto pump = [&] {
    try {
      {
        std::unique_lock lock(shared.mu);
        shared.cv.wait(lock, [&] { return shared.ready || run.Done(); });
        if (run.Done()) return;
      }
      char buffer[kChunk];
      for (std::int64_t seq = 1;; ++seq) {
        std::size_t n = 0;
        try {
          n = input->Read(buffer);
        } catch (const std::exception&) {
          if (run.Done()) return;
          throw;
        }
        if (n == 0) {
          if (grant.Kind != "terminal") send(run, record("eof", grant.ID));
          return;
        }
        const auto count = static_cast<std::int64_t>(n);
        if (shared.used.fetch_add(count) + count > grant.MaxBytes) {
          throw Error("support byte budget exceeded");
        }
        shared.awaiting.store(seq);
        send(run,
             record("data", grant.ID, seq, encoding::Base64Encode(std::string_view(buffer, n))));
        std::unique_lock lock(shared.mu);
        const bool acked = shared.cv.wait_for(
            lock, limits.peer, [&] { return shared.acked == seq || run.Done(); });
        if (run.Done()) return;
        if (!acked) throw Error("support peer stopped consuming");
        shared.acked.reset();
      }
    } catch (...) {
      pumpFailed(std::current_exception());
    }
  };

  std::thread pumpThread;
  if (input) pumpThread = std::thread(pump);
  struct Ending {
    const Context& run;
    std::thread& pump;
    ~Ending() {
      run.Cancel();
      if (pump.joinable()) pump.join();
    }
  } ending{run, pumpThread};

  Writer writer(output);
  std::int64_t nextIn = 1;
  for (;;) {
    std::string message;
    try {
      message = conn->Read(run);
    } catch (const std::exception&) {
      std::exception_ptr pumpError;
      {
        std::lock_guard lock(shared.mu);
        pumpError = shared.pumpError;
      }
      if (pumpError) std::rethrow_exception(pumpError);
      if (auto err = run.Err()) throw *err;
      throw Error("support connection closed");
    }
    const protocol::Frame frame = decodeFrame(message);
    if (extraFrame && extraFrame(run, frame)) continue;
    if (frame.Type != "support" || !frame.Support || frame.Support->ID != grant.ID) {
      throw Error("invalid support frame");
    }
    const protocol::Support& s = *frame.Support;
    if (s.Op == "ack") {
      std::int64_t expected = s.Seq;
      if (!input || s.Seq <= 0 || !shared.awaiting.compare_exchange_strong(expected, 0)) {
        throw Error("invalid support acknowledgement");
      }
      std::lock_guard lock(shared.mu);
      shared.acked = s.Seq;
      shared.cv.notify_all();
    } else if (s.Op == "end") {
      if (s.Reason == "finished" || s.Reason == "operator-closed") return;
      throw Error("support session ended: " + s.Reason);
    } else if (s.Op == "data") {
      bool ready;
      {
        std::lock_guard lock(shared.mu);
        ready = shared.ready;
      }
      if (!ready || s.Seq != nextIn) dataFault();
      std::string bytes;
      try {
        bytes = encoding::Base64DecodeCanonical(s.Data);
      } catch (const Error&) {
        dataFault();
      }
      if (bytes.empty() || bytes.size() > kChunk) dataFault();
      const auto count = static_cast<std::int64_t>(bytes.size());
      if (shared.used.fetch_add(count) + count > grant.MaxBytes) dataFault();
      if (!writer.write(run, std::move(bytes), limits.sink)) {
        if (auto err = run.Err()) throw *err;
        throw Error("support sink stopped consuming");
      }
      send(run, record("ack", grant.ID, nextIn));
      ++nextIn;
    } else if (s.Op == "ready") {
      std::lock_guard lock(shared.mu);
      if (shared.ready) throw Error("duplicate support ready");
      shared.ready = true;
      shared.cv.notify_all();
    } else if (s.Op != "waiting") {
      throw Error("unsupported support operation");
    }
  }
}

}  // namespace molv::remoteclient
