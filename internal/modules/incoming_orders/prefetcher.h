// Keeps the list cache warm: the first page of the orders that need action
// and of all orders, every five minutes and whenever the list may have
// changed, so the screens can show the last known orders at once, even
// offline.
//
// Ownership: the lister and the cache must outlive the prefetcher.
// Thread-safety: Trigger may be called from any thread; Run runs on one
// task; warm is single-flight (a concurrent call returns at once).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/incoming_orders/tracker.h"

namespace viza::incoming_orders {

inline constexpr std::chrono::minutes kPrefetchEvery{5};
// A trigger this soon after a pass ended is dropped.
inline constexpr std::chrono::seconds kPrefetchMinGap{3};

struct PrefetcherOptions {
  // Measures the gap since the last pass; the system clock when null.
  const base::Clock* Clock = nullptr;
  // Waits up to d for a trigger: true when triggered, false when d passed
  // or ctx ended. Waits on the trigger itself when empty.
  std::function<bool(const base::Context&, base::Wake&, std::chrono::nanoseconds)> Wait;
};

class Prefetcher {
 public:
  Prefetcher(entryLister* service, Cache* cache, StoreIDFunc storeID, base::Logger logger,
             std::vector<std::string> filters, int pageSize, PrefetcherOptions options = {});

  void Run(const base::Context& ctx);
  // Asks for a pass; triggers before the loop wakes give one pass at most.
  void Trigger();
  void warm(const base::Context& ctx);

 private:
  entryLister* service_;
  Cache* cache_;
  StoreIDFunc storeID_;
  base::Logger logger_;
  const std::vector<std::string> filters_;
  const int pageSize_;
  const PrefetcherOptions opts_;
  const base::Clock* clock_;
  base::Wake trigger_;

  std::mutex mu_;
  base::Time lastRun_{};
  bool inFlight_ = false;
};

}  // namespace viza::incoming_orders
