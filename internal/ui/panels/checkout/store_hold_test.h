// A store held by another writer, for tests that a frame never waits for
// it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/store/store.h"

namespace viza::ui::checkout {

// Holds the store's one connection in a transaction until released, or for
// 60 s at most, so that a frame waiting for the store fails the test instead
// of hanging it.
class StoreHold {
 public:
  explicit StoreHold(store::Store& db) {
    thread_ = std::jthread([this, &db] {
      base::Status st = db.Tx(base::Background(), [&](store::TxHandle&) -> base::Status {
        holding_.Raise();
        if (!release_.WaitFor(std::chrono::seconds(60))) timedOut_.store(true);
        return {};
      });
      EXPECT_THAT(st, base::testing::IsOk());
    });
    holding_.Wait();
  }
  ~StoreHold() { Release(); }
  void Release() {
    release_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  // Whether the hold ran out before it was released.
  bool TimedOut() const { return timedOut_.load(); }

 private:
  base::Signal holding_, release_;
  std::atomic<bool> timedOut_{false};
  std::jthread thread_;
};

}  // namespace viza::ui::checkout
