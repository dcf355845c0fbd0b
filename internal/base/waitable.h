// A one-shot result one thread sets and another waits for, bounded by a
// context. Private to base: the wrappers of Boost.Beast wait on it for the
// steps they run on an I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace viza::base::internal {

template <class T>
class Waitable {
 public:
  void Set(T v) {
    std::lock_guard lk(mu_);
    if (value_) return;
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  // The value, or nullopt when ctx ended first. Whether ctx ended belongs to
  // this call alone: a later Wait on another context still waits for the
  // value.
  std::optional<T> Wait(const Context& ctx) {
    bool ended = false;
    // Reset waits for a running callback, so it may hold `ended` by reference.
    auto reg = ctx.OnDone([this, &ended] {
      std::lock_guard lk(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::optional<T> out;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return value_.has_value() || ended; });
      if (value_) out = std::move(value_);
    }
    reg.Reset();
    return out;
  }
  std::optional<T> WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace viza::base::internal
