#include "internal/base/waitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace viza::base::waitable_test {
namespace {

using namespace std::chrono_literals;
using internal::Waitable;

TEST(WaitableTest, TheFirstValueWinsAndAWaitOnAnEndedContextGivesUp) {
  Waitable<int> w;
  CancelContext c = WithCancel(Background());
  c.cancel();
  EXPECT_EQ(w.Wait(c.ctx), std::nullopt);
  w.Set(1);
  w.Set(2);
  EXPECT_EQ(w.Wait(c.ctx), 1) << "a value already there is returned even past the context";
}

// A caller that gave up on its own context and then waits on Background for
// the step to finish must really wait: returning at once would let it free
// what the step still uses.
TEST(WaitableTest, AWaitAfterAnEndedContextStillWaitsForTheValue) {
  Waitable<int> w;
  CancelContext c = WithCancel(Background());
  c.cancel();
  ASSERT_EQ(w.Wait(c.ctx), std::nullopt);
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    set = true;
    w.Set(7);
  });
  EXPECT_EQ(w.Wait(Background()), 7);
  EXPECT_TRUE(set);
  setter.join();
}

TEST(WaitableTest, AContextEndingMidWaitWakesTheWaiter) {
  Waitable<int> w;
  CancelContext c = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_EQ(w.Wait(c.ctx), std::nullopt);
  canceller.join();
}

}  // namespace
}  // namespace viza::base::waitable_test
