// The store's opening hours as the cloud gives them, and the one question
// the alerts ask of them: may an alert be loud at this moment? Outside the
// open ranges, widened by the store's grace, new orders sound quietly and
// nothing repeats. Until the hours are known, or when they cannot be used,
// alerts are loud.
//
// Ownership: the client must outlive the gate.
// Thread-safety: AllowsLoudAlert and allowsAt may be called from any thread;
// Run (and so refresh) runs on one task. The lock is held only to copy or
// replace the state, never during the request.
#pragma once

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/incoming_orders/tracker.h"

namespace viza::incoming_orders {

// One open range of a day, as durations from local midnight.
struct hourRange {
  std::chrono::nanoseconds open{0};
  std::chrono::nanoseconds close{0};
};

// "9:05", "09:05" or "09:05:30" (24-hour clock, nothing after).
std::optional<std::chrono::nanoseconds> parseClock(std::string_view text);
std::optional<hourRange> parseRange(std::string_view open, std::string_view close);
// The ranges of a local date: that date's special entries when it has any
// (even closed ones), else the weekly entries of its weekday.
std::vector<hourRange> rangesFor(const connect::OperatingHours& hours, std::chrono::local_days day);
// Whether the range of day, widened by grace on both sides, holds now. The
// ends are wall-clock readings in zone, so a range keeps its clock times on
// a day the clocks change; a close not after the open ends the next day.
bool coversLocal(base::Time now, std::chrono::local_days day, std::chrono::nanoseconds open,
                 std::chrono::nanoseconds close, std::chrono::nanoseconds grace,
                 const base::TimeZone& zone);

class HoursGate {
 public:
  // client or storeID absent makes refresh a no-op. clock null: the system
  // clock.
  HoursGate(connect::APIClient* client, StoreIDFunc storeID, base::Logger logger,
            const base::Clock* clock = nullptr);

  // A refresh now and then every hour until ctx ends.
  void Run(const base::Context& ctx);
  void refresh(const base::Context& ctx);
  bool AllowsLoudAlert() const;
  bool allowsAt(base::Time t) const;

 private:
  connect::APIClient* client_;
  StoreIDFunc storeID_;
  base::Logger logger_;
  const base::Clock* clock_;

  mutable std::shared_mutex mu_;
  std::optional<connect::OperatingHours> schedule_;
  std::optional<base::TimeZone> loc_;
  std::chrono::nanoseconds grace_{0};
  bool synced_ = false;
};

}  // namespace viza::incoming_orders
