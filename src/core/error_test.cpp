/*
 * Tests how an Error chain reads: the joined text, the message without its cause, finding a typed
 * error at any depth, wrapping a standard exception, and keeping NUL bytes that what() cannot
 * show.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace molv {
namespace {

// A subclass for checking FindError both against a type absent from a chain and against the error
// itself.
class StatusError : public Error {
 public:
  explicit StatusError(int status) : Error("request failed"), status_(status) {}
  int status_;
};

TEST(ErrorTest, TextJoinsTheCauseChain) {
  try {
    try {
      try {
        throw SystemError("open /x: no such file or directory", ErrorKind::NotFound, 2);
      } catch (...) {
        throw Wrap("read profile");
      }
    } catch (...) {
      throw Wrap("login");
    }
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "login: read profile: open /x: no such file or directory");
    EXPECT_EQ(e.Message(), "login");
    const auto* sys = FindError<SystemError>(e);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->Kind(), ErrorKind::NotFound);
    EXPECT_EQ(sys->Code(), 2);
    EXPECT_EQ(FindError<StatusError>(e), nullptr);
  }
}

TEST(ErrorTest, FindErrorMatchesTheErrorItselfFirst) {
  StatusError outer(404);
  EXPECT_EQ(FindError<StatusError>(outer), &outer);
  EXPECT_EQ(FindError<Error>(outer), &outer);
}

TEST(ErrorTest, WrapsStandardExceptionsAndEmptyMessages) {
  try {
    try {
      throw std::runtime_error("boom");
    } catch (...) {
      // An empty message adds no ": ", so the text is the cause's what() alone.
      throw Wrap("");
    }
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_NE(FindError<std::runtime_error>(e), nullptr);
  }
}

TEST(ErrorTest, TextKeepsNULBytesThroughWrapping) {
  const std::string inner("abc\0def", 7);
  try {
    try {
      throw Error(inner);
    } catch (const Error&) {
      throw Wrap("request failed (400)");
    }
  } catch (const Error& e) {
    // The NUL byte survives because compose copies the cause's Text(), not what(); 29 is the full
    // length, including the bytes after the NUL.
    EXPECT_EQ(e.Text(), std::string("request failed (400): abc\0def", 29));
    EXPECT_STREQ(e.what(), "request failed (400): abc");
  }
}

}  // namespace
}  // namespace molv
