/*
 * Checks Context only through its public calls: ending by cancel, by deadline and by a parent, a
 * child taking its parent's earlier deadline, and the OnDone rules (runs once, runs at once when
 * the context has already ended, does not run once released, and Release waits for a callback
 * already running).
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace molv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_NO_THROW(ctx.Check());
}

TEST(ContextTest, CancelEndsChildrenButNotParents) {
  auto root = Context::Background();
  auto parent = Context::WithCancel(root);
  auto child = Context::WithCancel(parent);
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_STREQ(child.Err()->what(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_THROW(child.Check(), ContextError);
}

TEST(ContextTest, DeadlineEndsWithItsOwnText) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  // The 5s bound only keeps a stuck timer from hanging the test; true means the 20ms deadline
  // ended the context well before that.
  EXPECT_TRUE(ctx.WaitFor(5s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_STREQ(ctx.Err()->what(), "context deadline exceeded");
  EXPECT_EQ(ctx.Err()->Why(), ContextError::Reason::DeadlineExceeded);
  // A later cancel does not change the reason.
  ctx.Cancel();
  EXPECT_STREQ(ctx.Err()->what(), "context deadline exceeded");
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 10ms);
  auto child = Context::WithTimeout(parent, 1h);
  // The child asked for an hour, but it reports the parent's 10ms deadline, so Wait below returns
  // once the parent's timer fires.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_STREQ(child.Err()->what(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, OnDoneWakesBlockedWorkFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto reg = ctx.OnDone([&] { calls++; });
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // Calling Cancel again on the ended context must not run the callback a second time, so the
  // count stays at one.
  ctx.Cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST(ContextTest, OnDoneAfterTheEndRunsAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  bool ran = false;
  auto reg = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ReleasedRegistrationDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration is destroyed at the end of this block, which unregisters the callback
    // before the Cancel below.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  auto kept = ctx.OnDone([] {});
  kept.Release();
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ReleaseWaitsForARunningCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  // Release is called while the callback sleeps on the other thread, so finished being true right
  // after shows Release blocked until the callback returned.
  reg.Release();
  EXPECT_TRUE(finished.load());
  t.join();
}

}  // namespace
}  // namespace molv
