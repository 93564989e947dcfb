/*
 * Tests InterruptScope on POSIX: a raised SIGINT, or SIGTERM when asked for, cancels the given
 * context instead of reaching the handler installed before, that handler is back once the scope
 * ends, and a second living scope is refused. OwnHandler installs a counting handler so a test can
 * tell which handler took a signal.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace molv::platform {
namespace {

// Generous: the wait only guards against a hang, it measures nothing.
constexpr auto kPatience = std::chrono::seconds(60);

// Counts runs of ownHandler; a volatile sig_atomic_t is what a signal handler may write.
volatile std::sig_atomic_t ownHandlerRuns = 0;
extern "C" void ownHandler(int) { ownHandlerRuns = ownHandlerRuns + 1; }

// Installs a handler of the test's own and puts the old one back afterwards.
class OwnHandler {
 public:
  explicit OwnHandler(int signal) : signal_(signal) {
    ownHandlerRuns = 0;
    struct sigaction action {};
    action.sa_handler = ownHandler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &old_);
  }
  ~OwnHandler() { ::sigaction(signal_, &old_, nullptr); }
  OwnHandler(const OwnHandler&) = delete;
  OwnHandler& operator=(const OwnHandler&) = delete;

 private:
  int signal_;
  struct sigaction old_ {};
};

TEST(InterruptScopeTest, InterruptCancelsTheContextInsteadOfTheProcess) {
  OwnHandler own(SIGINT);
  Context ctx = Context::WithCancel(Context::Background());
  {
    InterruptScope scope(ctx);
    ::raise(SIGINT);
    // The scope's watcher thread cancels the context some time after the handler writes its byte,
    // so the test waits; a count of 0 shows the test's own handler never ran.
    ASSERT_TRUE(ctx.WaitFor(kPatience));
    EXPECT_EQ(ownHandlerRuns, 0);
  }
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_STREQ(ctx.Err()->what(), "context canceled");
}

TEST(InterruptScopeTest, EndGivesTheSignalBackToThePreviousHandler) {
  OwnHandler own(SIGINT);
  Context ctx = Context::WithCancel(Context::Background());
  { InterruptScope scope(ctx); }
  ::raise(SIGINT);
  // The ended scope put the counting handler back, so this raise reaches it once and leaves ctx
  // alone.
  EXPECT_EQ(ownHandlerRuns, 1);
  EXPECT_FALSE(ctx.Done());

  Context next = Context::WithCancel(Context::Background());
  // The constructor drains stale bytes from the wake pipe, so only this raise cancels next.
  InterruptScope scope(next);
  ::raise(SIGINT);
  EXPECT_TRUE(next.WaitFor(kPatience));
  EXPECT_FALSE(ctx.Done());
}

TEST(InterruptScopeTest, TerminateCancelsOnlyWhenAsked) {
  struct Case {
    InterruptScope::Signals signals;
    bool cancels;
  };
  const Case cases[] = {{InterruptScope::Signals::Interrupt, false},
                        {InterruptScope::Signals::InterruptOrTerminate, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancels ? "interrupt or terminate" : "interrupt only");
    OwnHandler own(SIGTERM);
    Context ctx = Context::WithCancel(Context::Background());
    InterruptScope scope(ctx, c.signals);
    ::raise(SIGTERM);
    if (c.cancels) {
      EXPECT_TRUE(ctx.WaitFor(kPatience));
      EXPECT_EQ(ownHandlerRuns, 0);
    } else {
      // The test's own handler took the signal, so the scope never heard of it.
      EXPECT_EQ(ownHandlerRuns, 1);
      EXPECT_FALSE(ctx.Done());
    }
  }
}

TEST(InterruptScopeDeathTest, DefaultHandlingComesBackWhenTheScopeEnds) {
  // The scope starts a watcher thread, so the child re-runs the test program instead of being
  // forked from a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_DFL);
        Context ctx = Context::WithCancel(Context::Background());
        {
          InterruptScope scope(ctx);
          ::raise(SIGINT);
          ctx.WaitFor(kPatience);
        }
        ::raise(SIGINT);
        std::_Exit(ctx.Done() ? 0 : 2);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(InterruptScopeTest, OnlyOneScopeAtATime) {
  Context ctx = Context::WithCancel(Context::Background());
  std::optional<InterruptScope> first;
  // Held in an optional so reset can end it while the test goes on.
  first.emplace(ctx);
  try {
    InterruptScope second(ctx);
    ADD_FAILURE() << "a second scope was made";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "interrupt handling is already in use");
  }
  first.reset();
  InterruptScope again(ctx);
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace molv::platform
