/*
 * Implements cancelable contexts with optional deadlines, each backed by a shared State that holds
 * the end reason, the deadline and the pending callbacks. A child copies its parent's deadline and
 * registers a callback on the parent that ends the child with the parent's reason. Deadlines are
 * enforced by one process-wide timer thread that holds states weakly, and also by expireIfDue
 * calls in Err, OnDone and WaitFor, so a passed deadline is seen even before the timer wakes.
 * Releasing a Registration removes its callback and waits if that callback is running on another
 * thread.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace molv {

namespace {
const char* reasonText(ContextError::Reason reason) {
  return reason == ContextError::Reason::Canceled ? "context canceled"
                                                  : "context deadline exceeded";
}
}  // namespace

ContextError::ContextError(Reason reason) : Error(reasonText(reason)), reason_(reason) {}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ContextError::Reason> reason;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  // When the child's State is destroyed, this Registration is released, which removes the child's
  // callback from the parent.
  Registration parentLink;  // ends this context when the parent ends

  // These let Release tell whether it must wait; runner is the thread that called finish.
  std::uint64_t runningID = 0;  // the callback being run by finish, if any
  std::thread::id runner;

  // Ends the context once; runs the callbacks one by one outside the lock, so a callback may
  // unregister others, and Release waits for a callback that is running on another thread.
  void finish(ContextError::Reason why) {
    std::unique_lock lock(mu);
    // A second finish is a no-op whatever its reason, so the first reason sticks.
    if (reason) return;
    reason = why;
    runner = std::this_thread::get_id();
    cv.notify_all();
    while (!callbacks.empty()) {
      // Extracting the callback before running it means it never runs twice, and Release's erase
      // of it becomes a no-op.
      auto node = callbacks.extract(callbacks.begin());
      runningID = node.key();
      lock.unlock();
      node.mapped()();
      lock.lock();
      runningID = 0;
      cv.notify_all();
    }
  }

  void expireIfDue() {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu);
      if (reason || !deadline) return;
      d = deadline;
    }
    if (Clock::now() >= *d) finish(ContextError::Reason::DeadlineExceeded);
  }
};

namespace {

// One thread serves every deadline of the process; it holds contexts only weakly.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      // The thread starts with the first deadline, not at program start.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      queue_.push(Entry{when, std::move(state)});
    }
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    // With std::greater this makes the queue a min-heap, so top() is the earliest deadline.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // mu_ is dropped while expiring because finish runs user callbacks, which may create
      // deadlined contexts and call Add.
      lock.unlock();
      state->expireIfDue();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    // Copied so that Deadline reports it and the child's own expireIfDue ends it once the
    // inherited time passes.
    state->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = state;
  // Both sides are held weakly, so the parent's stored callback keeps neither the child nor the
  // parent alive.
  state->parentLink = parent.OnDone([weak, parent = std::weak_ptr<State>(parent.state_)] {
    auto child = weak.lock();
    auto p = parent.lock();
    if (!child || !p) return;
    ContextError::Reason why;
    {
      std::lock_guard lock(p->mu);
      why = p->reason.value_or(ContextError::Reason::Canceled);
    }
    child->finish(why);
  });
  return Context(std::move(state));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  {
    std::lock_guard lock(child.state_->mu);
    // A parent deadline at or before the requested one wins. For example, a parent at 5 s and a
    // request at 10 s returns the child unchanged, with no timer entry.
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
  }
  DeadlineTimer::Get().Add(deadline, child.state_);
  // Checked at once, so a deadline already in the past ends the child before it is returned.
  child.state_->expireIfDue();
  return child;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { state_->finish(ContextError::Reason::Canceled); }

bool Context::Done() const { return Err().has_value(); }

std::optional<ContextError> Context::Err() const {
  state_->expireIfDue();
  std::lock_guard lock(state_->mu);
  if (!state_->reason) return std::nullopt;
  return ContextError(*state_->reason);
}

void Context::Check() const {
  if (auto err = Err()) throw *err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  while (!state_->reason) {
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (state_->cv.wait_until(lock, limit) == std::cv_status::timeout) {
      // A deadline reached while waiting is turned into an end here instead of waiting for the
      // timer thread.
      if (state_->deadline && Clock::now() >= *state_->deadline) {
        lock.unlock();
        state_->expireIfDue();
        lock.lock();
        continue;
      }
      // Returns true only if the context ended; a plain timeout gives false.
      if (Clock::now() >= until) return state_->reason.has_value();
    }
  }
  return true;
}

void Context::Wait() const {
  // Loops in 24-hour slices until WaitFor reports that the context ended.
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  state_->expireIfDue();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->reason) {
      auto id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // The context has already ended, so fn runs on this thread now and the returned Registration is
  // empty; releasing it does nothing.
  fn();
  return Registration();
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    state->callbacks.erase(id_);
    // Waits only when the callback is running on another thread. On the thread that ran finish it
    // returns at once, so a callback may release itself or other callbacks without deadlock.
    state->cv.wait(lock, [&] {
      return state->runningID != id_ || state->runner == std::this_thread::get_id();
    });
  }
  id_ = 0;
  state_.reset();
}

}  // namespace molv
