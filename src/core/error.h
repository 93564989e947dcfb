#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace molv {

// The one error type of the program. Its text is the message, then ": " and the cause's text when
// the error wraps another one. Subclasses carry data that callers test; FindError walks the chain.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) { compose(); }
  Error(std::string message, std::exception_ptr cause)
      : message_(std::move(message)), cause_(std::move(cause)) {
    compose();
  }

  const char* what() const noexcept override { return text_.c_str(); }
  // The full text with its length: what() as a C string ends at the first NUL byte, which outside
  // texts (a service's error message) may hold.
  const std::string& Text() const noexcept { return text_; }
  // The message without the cause.
  const std::string& Message() const noexcept { return message_; }
  const std::exception_ptr& Cause() const noexcept { return cause_; }

 private:
  void compose();

  std::string message_;
  std::exception_ptr cause_;
  std::string text_;
};

// Wraps the exception being handled: throw Wrap("read profile") inside a catch block.
Error Wrap(std::string message);

// Kinds of operating-system failure that callers test.
enum class ErrorKind {
  Other,
  NotFound,
  Exists,
  Permission,
  NotDirectory,
  IsDirectory,
  Interrupted,
  TimedOut,
};

// A failure of the operating system: the system's own text, with the call and path before it
// (for example "open /x/config.json: no such file or directory").
class SystemError : public Error {
 public:
  SystemError(std::string message, ErrorKind kind, int code)
      : Error(std::move(message)), kind_(kind), code_(code) {}
  ErrorKind Kind() const noexcept { return kind_; }
  // errno on POSIX, the Win32 error code on Windows.
  int Code() const noexcept { return code_; }

 private:
  ErrorKind kind_;
  int code_;
};

namespace detail {
template <typename T>
const T* findIn(const std::exception_ptr& p) {
  if (!p) return nullptr;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    // libstdc++ rethrows the object that p holds, so it lives as long as the chain does.
    if (auto* t = dynamic_cast<const T*>(&e)) return t;
    if (auto* err = dynamic_cast<const Error*>(&e)) return findIn<T>(err->Cause());
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}
}  // namespace detail

// The first error of type T in e's chain (e itself first), or nullptr.
template <typename T>
const T* FindError(const std::exception& e) {
  if (auto* t = dynamic_cast<const T*>(&e)) return t;
  if (auto* err = dynamic_cast<const Error*>(&e)) return detail::findIn<T>(err->Cause());
  return nullptr;
}

}  // namespace molv
