// A gate for a bus subscription's handler. Removing a subscription does not
// wait for a delivery already under way, so an owner that goes away first
// closes its gate: a late handler then finds it closed and leaves the owner
// alone, and Close waits for any handler still inside.
//
// Thread-safety: Run and Close may be called from any thread; handlers run
// side by side.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>

namespace viza::events {

class HandlerGate {
 public:
  // Calls fn while the gate is open and gives its result; once closed, gives
  // a default result (an OK status) without calling it.
  template <class F>
  auto Run(F&& fn) -> decltype(fn()) {
    std::shared_lock lock(mu_);
    if (closed_) {
      if constexpr (std::is_void_v<decltype(fn())>) {
        return;
      } else {
        return {};
      }
    }
    return fn();
  }

  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
  }

 private:
  std::shared_mutex mu_;
  bool closed_ = false;
};

}  // namespace viza::events
