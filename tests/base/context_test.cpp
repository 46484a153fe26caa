/*
 * Pins down how contexts end: by cancellation, by deadline, or through a parent. The tests build
 * small chains of contexts, end one link, and check which others are done and which error they
 * report. Timed waits have generous upper limits, so a slow machine does not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // Wait returns false when its own time runs out before the context ends.
  EXPECT_FALSE(bg.Wait(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent.ctx);
  auto grandchild = Context::WithTimeout(child.ctx, 1h);
  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  ASSERT_TRUE(child.ctx.Done());
  ASSERT_TRUE(grandchild.ctx.Done());
  // The grandchild's own deadline is an hour away, so the reported cause has to be the
  // cancellation above it.
  EXPECT_EQ(grandchild.ctx.Err()->message(), "context canceled");
  EXPECT_TRUE(Is(*grandchild.ctx.Err(), ErrCanceled));
  child.cancel();  // idempotent
  parent.cancel();
}

TEST(Context, DeadlineFiresOnTimeAndPropagates) {
  auto parent = Context::WithTimeout(Context::Background(), 30ms);
  auto child = Context::WithCancel(parent.ctx);
  ASSERT_TRUE(child.ctx.Deadline());  // inherited
  auto start = Clock::now();
  EXPECT_TRUE(child.ctx.Wait(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(Is(*child.ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(parent.ctx.Err()->message(), "context deadline exceeded");
  // Remaining stops at zero and does not go negative once the deadline has passed.
  EXPECT_EQ(*parent.ctx.Remaining(), Clock::duration::zero());
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 1s);
  auto child = Context::WithTimeout(parent.ctx, 1h);
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto c = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(c.ctx.Done());
  EXPECT_TRUE(Is(*c.ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  std::atomic<int> fired{0}, dropped{0};
  auto c = Context::WithCancel(Context::Background());
  auto reg = c.ctx.OnDone([&] { ++fired; });
  {
    // The registration is destroyed at the end of this block, which removes the callback before
    // the cancel.
    auto gone = c.ctx.OnDone([&] { ++dropped; });
  }
  std::thread t([&] { c.cancel(); });
  t.join();
  c.cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  int late = 0;
  auto after = c.ctx.OnDone([&] { ++late; });
  // On a context that has already ended, the callback runs inside OnDone itself, so a plain int is
  // enough.
  EXPECT_EQ(late, 1);
}

TEST(Context, ManyChildrenConcurrently) {
  auto root = Context::WithTimeout(Context::Background(), 50ms);
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto c = Context::WithCancel(root.ctx);
        // Odd rounds cancel and even rounds just drop the child, so both ways of detaching race
        // with the root's 50 ms deadline.
        if (j % 2) c.cancel();
      }
      auto last = Context::WithCancel(root.ctx);
      if (last.ctx.Wait(5s)) ++ended;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), 16);
}

}  // namespace
}  // namespace orvane::base
