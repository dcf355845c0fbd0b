// The till's belief whether the cloud can be reached: fed by every cloud
// request and the periodic probe, read by everything that chooses between an
// online and an offline path.
//
// Thread-safety: every member may be called from any thread. The lock is
// held only to read or set the fields, never while logging or publishing.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"

namespace viza::connect {

inline constexpr std::chrono::seconds kReachabilityWindow{90};

class Reachability {
 public:
  // bus may be null (nothing is published); the clock, when given, must
  // outlive the tracker (tests pass a FakeClock).
  explicit Reachability(std::shared_ptr<events::Bus> bus, base::Logger logger = {},
                        const base::Clock* clock = nullptr);

  // Records one observation. The first one, and every change, logs
  // "backend reachability changed" and publishes
  // "connect.reachability.changed" with "reachable" or "unreachable".
  void Observe(bool reachable);
  // True before any observation and once the last is older than the window.
  bool Online() const;
  // True only while the last observation, at most 90 s old, found the cloud
  // unreachable.
  bool DefinitelyOffline() const;
  // True only while the last observation, at most 90 s old, found the cloud
  // answering: one successful request is enough.
  bool AnsweredRecently() const;

 private:
  std::shared_ptr<events::Bus> bus_;
  base::Logger logger_;
  const base::Clock& clock_;

  mutable std::shared_mutex mu_;
  bool observed_ = false;
  bool reachable_ = false;
  base::Time lastObserve_{};
};

}  // namespace viza::connect
