/*
 * Exercises contexts through their public handles: how an end travels from parent to child, which
 * reason is kept, how deadlines combine, and what a registration guarantees when it is reset
 * before, during or after its callback. Tests that need two threads line them up with latches or
 * signals, and the 30 s waits are limits that make a hang fail, not expected durations.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/task.h"

namespace viza::base::context_test {
namespace {

using namespace std::chrono_literals;
using testing::ErrorIs;
using testing::IsOk;

// Background has no state behind it, so WaitFor is a plain sleep and OnDone drops the callback and
// returns an empty registration.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_THAT(bg.Err(), IsOk());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.WaitFor(1ms));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelParentWakesGrandchildWaitAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The hour is far beyond the 30 s bound, so only the cancel can end this context in time.
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  std::latch waiting(1);
  std::atomic<bool> fullTime{true};
  std::thread waiter([&, g = grandchild] {
    // The count drops just before the wait starts, so the cancel may come first. WaitFor checks
    // for the end before it sleeps and returns false in either order.
    waiting.count_down();
    fullTime = g.WaitFor(1h);
  });
  waiting.wait();
  auto start = std::chrono::steady_clock::now();
  cancel();
  waiter.join();
  EXPECT_FALSE(fullTime);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // bound, not a timing test
  EXPECT_THAT(grandchild.Err(), ErrorIs(kCanceled));
  EXPECT_EQ(grandchild.Err().error().Message(), "context canceled");
  EXPECT_TRUE(child.Done());
}

// An end travels downwards only: a child registers a callback with its parent, while the parent
// takes nothing from the child.
TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
  cancel();  // harmless twice
  EXPECT_THAT(parent.Err(), ErrorIs(kCanceled));
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  ctx.Wait();
  EXPECT_THAT(ctx.Err(), ErrorIs(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().error().Message(), "context deadline exceeded");
  cancel();  // later cancel keeps the first reason
  EXPECT_THAT(ctx.Err(), ErrorIs(kDeadlineExceeded));

  // Deriving from an ended context runs the parent callback at once, so the child has already
  // taken over the parent's reason when WithCancel returns.
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_THAT(child.Err(), ErrorIs(kDeadlineExceeded))
      << "a child of an ended context starts ended";
}

// The process's one timer thread sleeps toward the earliest deadline it
// knew, which may since have gone; each deadline must still end its context.
TEST(ContextTest, EachDeadlineFiresWhateverTheTimerThreadSleepsToward) {
  struct Case {
    const char* name;
    Context::Clock::duration before;  // a deadline set up first
    bool keepBefore;                  // kept alive, or dropped at once
    Context::Clock::duration timeout;
  };
  // In the first and third rows the timer thread may be sleeping towards an hour from now and has
  // to be woken for the 10 ms deadline. In the second it is not notified: it wakes at the dropped
  // 30 ms time, finds that timer gone and sleeps on towards 80 ms.
  const Case cases[] = {
      {"earlier than a live, far one", 1h, true, 10ms},
      {"later than a dropped, near one", 30ms, false, 80ms},
      {"earlier than a dropped, far one", 1h, false, 10ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CancelContext> first(WithTimeout(Background(), c.before));
    // Drops the last handle, and the state's destructor takes its timer out. The cancel function
    // holds only a weak pointer, so it does not keep the state alive.
    if (!c.keepBefore) first.reset();
    auto [ctx, cancel] = WithTimeout(Background(), c.timeout);
    EXPECT_FALSE(ctx.WaitFor(30s)) << "the context outlived its deadline";
    EXPECT_THAT(ctx.Err(), ErrorIs(kDeadlineExceeded));
  }
}

// A deadline in the past ends the context inside WithDeadline itself, without the timer thread, so
// no wait is needed before the checks.
TEST(ContextTest, PastDeadlineIsDoneImmediately) {
  auto [ctx, cancel] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_THAT(ctx.Err(), ErrorIs(kDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineIsEarliestOfChain) {
  auto [parent, c1] = WithTimeout(Background(), 1h);
  auto [shorter, c2] = WithTimeout(parent, 1min);
  auto [longer, c3] = WithTimeout(parent, 2h);
  ASSERT_TRUE(parent.Deadline() && shorter.Deadline() && longer.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  // Equal to the clock tick, because a child whose parent ends first copies the parent's deadline
  // and sets no timer of its own.
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
  c1();
  EXPECT_THAT(longer.Err(), ErrorIs(kCanceled)) << "the parent's reason propagates";
}

TEST(ContextTest, OnDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  // On an ended context the callback runs on this thread before OnDone returns, so a plain int can
  // be read right after.
  auto reg2 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ResetRegistrationIsNotCalled) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  {
    // Destroying the registration at the end of this scope takes the callback off the context's
    // list before the cancel.
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

constexpr auto kWait = std::chrono::seconds(30);

// The callback is held open until this thread is about to call Reset, so Reset meets it running on
// the canceller's thread and has to wait for it.
TEST(ContextTest, ResetWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal entered;
  Signal resetting;
  bool finished = false;  // plain: Reset returning must order it before the read
  auto reg = ctx.OnDone([&] {
    entered.Raise();
    EXPECT_TRUE(resetting.WaitFor(kWait));
    std::this_thread::sleep_for(10ms);  // widens the window; Reset is waiting now
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(entered.WaitFor(kWait));
  resetting.Raise();
  reg.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback still ran";
  canceller.join();
}

// Cancel and Reset compete to move the callback out of its pending phase, and only one can win:
// either it runs and Reset waits for it if need be, or it is removed and never runs.
TEST(ContextTest, ResetRacingCancelRunsTheCallbackAtMostOnceAndNeverAfter) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    auto calls = std::make_unique<int>(0);
    auto reg = ctx.OnDone([p = calls.get()] { ++*p; });
    // Both threads leave the latch together, and 200 rounds give each order a chance to occur.
    std::latch go(2);
    std::thread canceller([&go, cancel = cancel] {
      go.arrive_and_wait();
      cancel();
    });
    go.arrive_and_wait();
    reg.Reset();
    // Once Reset returns the callback has finished or will never run, so the
    // counter can go (the sanitizers see a late callback).
    const int seen = *calls;
    // Freed before the join on purpose, while the canceller may still be inside cancel.
    calls.reset();
    canceller.join();
    EXPECT_LE(seen, 1);
  }
}

// Undoing the registration from inside its own callback must neither wait
// for the callback to finish (it never would) nor run it again. The cancel
// runs on a task of its own, so that a hang fails here instead of stalling
// the run.
TEST(ContextTest, RegistrationMayResetItselfFromItsCallback) {
  // Assigning an empty registration resets the old one first, so both ways reach the same check:
  // Reset returns without waiting when the callback runs on the calling thread.
  enum class Undo { kReset, kReplace };
  for (Undo undo : {Undo::kReset, Undo::kReplace}) {
    SCOPED_TRACE(undo == Undo::kReset ? "Reset" : "replaced by an empty registration");
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> runs = 0;
    DoneRegistration reg;
    reg = ctx.OnDone([&, undo] {
      ++runs;
      if (undo == Undo::kReset) {
        reg.Reset();
      } else {
        reg = DoneRegistration();
      }
    });
    // Shared with the thread, so the signal still exists for a canceller that is detached and
    // raises it late.
    auto shared = std::make_shared<Signal>();
    std::thread canceller([cancel = cancel, shared] {
      cancel();
      shared->Raise();
    });
    if (!shared->WaitFor(30s)) {
      canceller.detach();  // hung in the callback: fail without waiting on it
      FAIL() << "the cancel never returned";
    }
    canceller.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(ctx.Done());
    cancel();
    reg.Reset();
    EXPECT_EQ(runs.load(), 1) << "a second cancel runs nothing";
  }
}

// Lookup compares the addresses of the keys, not their names, so each key has to be one lasting
// object.
inline const ContextKey<std::string> kRequestID{"request_id"};
inline const ContextKey<int> kOtherKey{"other"};

TEST(ContextTest, ValuesAreFoundThroughChildrenAndFollowCancellation) {
  auto [root, cancel] = WithCancel(Background());
  // A value node has no end of its own and follows root's, so the callback registered through it
  // below is kept by root. Lookup climbs from child to parent, which is why root does not see the
  // value.
  Context withValue = WithValue(root, kRequestID, std::string("abc"));
  auto [child, cancelChild] = WithCancel(withValue);
  ASSERT_NE(child.Value(kRequestID), nullptr);
  EXPECT_EQ(*child.Value(kRequestID), "abc");
  EXPECT_EQ(child.Value(kOtherKey), nullptr);
  EXPECT_EQ(root.Value(kRequestID), nullptr);

  bool ran = false;
  auto reg = withValue.OnDone([&] { ran = true; });
  cancel();
  EXPECT_TRUE(withValue.Done());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(child.Done());
}

// When a child goes at the end of its round, its destructor removes the callback it had registered
// with the parent, so the parent's list does not grow with the 10000 rounds.
TEST(ContextTest, ManyShortLivedChildrenDoNotPileUpOnParent) {
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = WithTimeout(parent, 1h);
    // Ending the child also takes its one-hour timer out of the timer service at once.
    cc();
  }
  int calls = 0;
  auto reg = parent.OnDone([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace viza::base::context_test
