/*
 * Exercises the task primitives with real threads: panics reaching the log or the hook, the waits
 * of each class, and the ticker loop. Two fixtures redirect process-wide state, the default logger
 * and the panic hook, and put it back in TearDown. Latches, signals and joins order the threads in
 * place of sleeps. Where a cancel, notify or raise still races with the matching wait, either
 * order must give the same result. Tasks capture test locals by reference, so a test waits for
 * them before those locals go away.
 */
#include "internal/base/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace viza::base::task_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kBound = 10s;  // generous upper bound for work that should be quick

// Points the default logger at a buffer for one test; raises `logged` on the
// first record.
class DefaultLogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DefaultLogger();
    SetDefaultLogger(Logger(NewJSONHandler(NewFuncWriter([this](std::string_view data) {
      {
        std::lock_guard lock(mu_);
        text_.append(data);
      }
      // Raised after the text is stored and mu_ released, so a test that has waited for logged_
      // finds the record in Text().
      logged_.Raise();
      return Status();
    }))));
  }
  void TearDown() override { SetDefaultLogger(saved_); }

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

  Signal logged_;

 private:
  Logger saved_;
  std::mutex mu_;
  std::string text_;
};

TEST_F(DefaultLogCapture, ThrowingTaskIsLoggedAndTheProcessGoesOn) {
  Go("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(logged_.WaitFor(kBound));
  const std::string line = Text();
  EXPECT_THAT(line, HasSubstr(R"("level":"ERROR","msg":"panic recovered in background task",)"
                              R"("task":"thrower","panic":"boom","stack":")"));

  // Other tasks still run.
  Signal ran;
  Go("after", [&] { ran.Raise(); });
  EXPECT_TRUE(ran.WaitFor(kBound));
}

TEST_F(DefaultLogCapture, WaitGroupTaskIsDoneOnlyAfterThePanicIsLogged) {
  WaitGroup wg;
  // An int is neither a std::exception nor an Error, so it falls to the catch-all clause.
  wg.Go("odd", [] { throw 42; });
  ASSERT_TRUE(wg.WaitFor(kBound));
  // Checked without waiting: the group's Done follows RunTask, which does the logging, so the
  // record must be there once the count is zero.
  EXPECT_TRUE(logged_.IsRaised());
  EXPECT_THAT(Text(), HasSubstr(R"("task":"odd","panic":"unknown exception")"));
}

// A hook installed for one test, restored after it.
class PanicHookTest : public DefaultLogCapture {
 protected:
  struct Seen {
    std::string task;
    std::string panic;
    bool stack = false;
  };

  void SetUp() override {
    // The log capture goes in first, so a test can tell by logged_ whether a panic went to the
    // default logging instead of the hook.
    DefaultLogCapture::SetUp();
    SetPanicHook([this](std::string_view task, const Panic& p) {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(task), p.value, !p.stack.empty()});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it is removed before the fixture is destroyed.
    SetPanicHook({});
    DefaultLogCapture::TearDown();
  }

  // The panics seen, once there are n of them (fewer after the bound).
  std::vector<Seen> WaitForPanics(size_t n) {
    // For n = 0 the condition holds at once, which makes the call a plain locked read of the
    // panics so far.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  // Distinct from the base class's private mu_; this one guards seen_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

TEST_F(PanicHookTest, EveryWayOfStartingATaskHandsItsPanicToTheHook) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> start;
  };
  WaitGroup wg;
  // Kept outside the start function because a jthread joins when destroyed.
  std::jthread spawned;
  const Case cases[] = {
      {"go", [](std::function<void()> fn) { Go("go", std::move(fn)); }},
      {"spawn", [&](std::function<void()> fn) { spawned = Spawn("spawn", std::move(fn)); }},
      {"group", [&](std::function<void()> fn) { wg.Go("group", std::move(fn)); }},
  };
  size_t want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal done;
    c.start([&] {
      done.Raise();
      throw std::runtime_error(std::string("boom in ") + c.name);
    });
    ASSERT_TRUE(done.WaitFor(kBound));
    // The throw comes after Raise, so once the hook has recorded the panic the task is finished
    // with done and c, which end with this iteration.
    const std::vector<Seen> seen = WaitForPanics(++want);
    ASSERT_EQ(seen.size(), want);
    const Seen& got = seen.back();
    EXPECT_EQ(got.task, c.name);
    EXPECT_EQ(got.panic, std::string("boom in ") + c.name);
    EXPECT_TRUE(got.stack);
  }
  ASSERT_TRUE(wg.WaitFor(kBound));
  // Assigning an empty jthread joins the one held before.
  spawned = {};
  // The hook replaces the default logging.
  EXPECT_FALSE(logged_.IsRaised());

  // Without the hook, the default is back: the panic is logged.
  PanicHook previous = SetPanicHook({});
  EXPECT_TRUE(static_cast<bool>(previous));
  Go("unhooked", [] { throw std::runtime_error("logged again"); });
  ASSERT_TRUE(logged_.WaitFor(kBound));
  EXPECT_THAT(Text(), HasSubstr(R"("task":"unhooked","panic":"logged again")"));
  // Still the three hooked panics: the fourth went to the log and did not reach the replaced hook.
  EXPECT_EQ(WaitForPanics(0).size(), want);
}

TEST_F(DefaultLogCapture, AHookThatThrowsLeavesThePanicLoggedAndTheProcessGoing) {
  // RunTask runs the hook under CatchPanic as well, and then logs the task's own panic, "boom",
  // not the hook's "hook failed".
  SetPanicHook([](std::string_view, const Panic&) { throw std::logic_error("hook failed"); });
  WaitGroup wg;
  wg.Go("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(wg.WaitFor(kBound));
  SetPanicHook({});
  EXPECT_THAT(Text(), HasSubstr(R"("task":"thrower","panic":"boom")"));
  Signal ran;
  Go("after", [&] { ran.Raise(); });
  EXPECT_TRUE(ran.WaitFor(kBound));
}

TEST(CatchPanicTest, DescribesWhatWasThrown) {
  EXPECT_FALSE(CatchPanic([] {}).has_value());
  auto p = CatchPanic([] { throw std::logic_error("bad state"); });
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value, "bad state");
  EXPECT_FALSE(p->stack.empty());
  // Takes the clause for Error, which reads the text through Message().
  p = CatchPanic([] { throw Error("as error value"); });
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value, "as error value");
  p = CatchPanic([] { throw 3.5; });
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value, "unknown exception");
}

TEST(GoTest, ThreadIsNamedWithinTheSystemLimit) {
  std::string name;
  std::jthread t = Spawn("a-very-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name = buf;
  });
  ASSERT_TRUE(t.joinable());
  // Joining first makes the write to name visible here and free of a race.
  t.join();
  // The first 15 of the 21 bytes given.
  EXPECT_EQ(name, "a-very-long-tas");
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  Signal release;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    wg.Go("worker", [&] {
      release.Wait();
      ++finished;
    });
  }
  // A zero bound tests the count without sleeping; it is 4, as the tasks are held by release.
  EXPECT_FALSE(wg.WaitFor(0ms));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(wg.Wait(ctx));  // ended context: returns at once with work left

  release.Raise();
  wg.Wait();
  // Each task increments finished before its Done, so a zero count means all four increments have
  // happened.
  EXPECT_EQ(finished.load(), 4);
  EXPECT_TRUE(wg.WaitFor(0ms));
  EXPECT_TRUE(wg.Wait(Background()));
}

TEST(WaitGroupTest, WaitEndsWhenContextIsCancelledFromAnotherThread) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel may land before or during the wait; both must end it with false, since the count
  // stays at 1.
  std::jthread canceller([&, c = cancel] { c(); });
  EXPECT_FALSE(wg.Wait(ctx));
  wg.Done();
}

TEST(WaitGroupDeathTest, DoneBelowZeroEndsTheProcess) {
  // This style runs the death test in a freshly started copy of the test program, because forking
  // a process that has other threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative");
}

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  // Holds all eight threads until the last arrives, so that their calls to Do are likely to
  // overlap.
  std::latch start(8);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      once.Do([&] { ++runs; });
    });
  }
  // Destroying the jthreads joins them, so runs is final when read.
  threads.clear();
  EXPECT_EQ(runs.load(), 1);
}

TEST(SignalTest, RaiseIsFinalAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.IsRaised());
  EXPECT_FALSE(s.WaitFor(0ms));

  // Counted down just before each wait, so Raise may come slightly ahead of a waiter. That waiter
  // still returns, as the signal stays raised.
  std::latch waiting(2);
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  waiters.emplace_back([&] {
    waiting.count_down();
    s.Wait();
    ++woken;
  });
  waiters.emplace_back([&] {
    waiting.count_down();
    if (s.Wait(Background())) ++woken;
  });
  waiting.wait();
  s.Raise();
  s.Raise();
  waiters.clear();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(s.IsRaised());
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(SignalTest, ContextEndingFirstGivesFalse) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] { c(); });
  EXPECT_FALSE(s.Wait(ctx));
  EXPECT_FALSE(s.IsRaised());
}

TEST(WakeTest, NotificationsCollapseIntoOne) {
  Wake w;
  w.Notify();
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.Wait(Background()));
  // The wait above took the single slot that three notifications had filled.
  EXPECT_FALSE(w.TryWait());
  EXPECT_FALSE(w.WaitFor(Background(), 1ms));
  w.Notify();
  EXPECT_TRUE(w.TryWait());
  EXPECT_FALSE(w.TryWait());
}

TEST(WakeTest, WaitEndsOnNotifyOrContext) {
  Wake w;
  std::jthread notifier([&] { w.Notify(); });
  EXPECT_TRUE(w.WaitFor(Background(), kBound));
  notifier.join();

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] { c(); });
  EXPECT_FALSE(w.Wait(ctx));
  canceller.join();
  // An ended context wins over a pending wake-up, which stays pending.
  w.Notify();
  EXPECT_FALSE(w.Wait(ctx));
  EXPECT_TRUE(w.TryWait());
}

TEST(ChannelTest, BoundedFirstInFirstOut) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), "a");
  // "c" was refused at capacity 2 and is gone; taking "a" freed the slot that "d" now uses.
  EXPECT_TRUE(ch.TrySend("d"));
  EXPECT_EQ(ch.Receive(Background()), "b");
  EXPECT_EQ(ch.TryReceive(), "d");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, ReceiveWaitsForASender) {
  Channel<int> ch(1);
  // Lets the sender go when this thread is about to receive. If the value still arrives first,
  // Receive takes it from the queue without waiting.
  std::latch waiting(1);
  std::jthread sender([&] {
    waiting.wait();
    EXPECT_TRUE(ch.TrySend(7));
  });
  waiting.count_down();
  EXPECT_EQ(ch.Receive(Background()), 7);
}

TEST(ChannelTest, ReceiveEndsWithTheContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] { c(); });
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  canceller.join();
  // An ended context wins over a queued value, which stays queued.
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), 1);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  // Two of three slots are used, so the refusal comes from the close and not from a full queue.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(Background()), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  // Closed and empty, so this returns at once although Background would not end the wait.
  EXPECT_EQ(ch.Receive(Background()), std::nullopt);

  Channel<int> waited(1);
  std::latch waiting(1);
  std::jthread closer([&] {
    waiting.wait();
    waited.Close();
  });
  waiting.count_down();
  EXPECT_EQ(waited.Receive(Background()), std::nullopt);
}

TEST(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  // Far smaller than the 4 * 1000 = 4000 values sent, so producers can find it full and must
  // retry.
  Channel<int> ch(16);
  constexpr int kProducers = 4;
  constexpr int kEach = 1000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        while (!ch.TrySend(1)) std::this_thread::yield();
      }
    });
  }
  int sum = 0;
  // Receives exactly as many values as were sent; a lost one would show as a Receive that does not
  // return.
  for (int i = 0; i < kProducers * kEach; ++i) {
    auto v = ch.Receive(Background());
    ASSERT_TRUE(v.has_value());
    sum += *v;
  }
  EXPECT_EQ(sum, kProducers * kEach);
}

TEST(RunTickerTest, WakeUpRunsAPassAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  Wake wake;
  std::atomic<int> passes{0};
  Wake passed;
  std::jthread loop([&, c = ctx] {
    // An hour between ticks means both expected passes come from wake-ups.
    RunTicker(c, 1h, &wake, [&] {
      ++passes;
      passed.Notify();
    });
  });
  wake.Notify();
  // Waiting for the first pass keeps the second Notify from collapsing into the first.
  ASSERT_TRUE(passed.WaitFor(Background(), kBound));
  wake.Notify();
  ASSERT_TRUE(passed.WaitFor(Background(), kBound));
  cancel();
  loop.join();
  EXPECT_EQ(passes.load(), 2);
}

TEST(RunTickerTest, TicksUntilTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  // Needs no atomic: the loop thread alone changes it, and it is read here after the join.
  int passes = 0;
  Signal third;
  std::jthread loop([&, c = ctx, stop = cancel] {
    RunTicker(c, 1ms, nullptr, [&] {
      if (++passes == 3) {
        third.Raise();
        // Cancelling from inside the third pass makes RunTicker leave before a fourth, so the
        // count is exactly 3.
        stop();
      }
    });
  });
  ASSERT_TRUE(third.WaitFor(kBound));
  loop.join();
  EXPECT_EQ(passes, 3);
}

}  // namespace
}  // namespace viza::base::task_test
