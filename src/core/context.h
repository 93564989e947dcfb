#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace molv {

// The error a context ends with: Text() is "context canceled" or "context deadline exceeded".
class ContextError : public Error {
 public:
  enum class Reason { Canceled, DeadlineExceeded };
  explicit ContextError(Reason reason);
  Reason Why() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// A cancellable scope with an optional deadline, shared by everything one command runs. A context
// ends when it is cancelled, when its deadline passes, or when its parent ends; work that blocks
// registers an OnDone callback so it is woken at once.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  // Ends this context (and its children) with "context canceled"; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // The reason it ended, or nullopt while it runs.
  std::optional<ContextError> Err() const;
  // Throws Err() when the context has ended.
  void Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  class Registration;
  // Runs fn once when the context ends (at once, on this thread, when it has already ended). The
  // callback runs on the thread that ends the context, or on the deadline timer's thread; it must
  // be quick and must not throw. Dropping the registration unregisters it.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Release();

 private:
  friend class Context;
  Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace molv
