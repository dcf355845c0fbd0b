// The relay bookkeeping of a ReceiptService, shared with its timer tasks and
// bus handlers so that none of them runs on a service that is gone.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/receipts.h"

namespace viza::checkout {

struct ReceiptService::relayState {
  struct pending {
    stationTicket t;
    std::string host;
    base::CancelFunc stopTimer;
  };

  explicit relayState(ReceiptService* s) : svc(s) {
    auto c = base::WithCancel(base::Background());
    life = c.ctx;
    cancelLife = c.cancel;
  }

  // Held shared while a timer or handler works on the service; taken
  // exclusively once, when the service goes, after which svc is null.
  std::shared_mutex gate;
  ReceiptService* svc;

  std::mutex mu;
  std::map<std::string, pending> items;

  base::Context life;
  base::CancelFunc cancelLife;
  base::WaitGroup timers;

  std::optional<pending> take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = items.find(key);
    if (it == items.end()) return std::nullopt;
    pending p = std::move(it->second);
    items.erase(it);
    if (p.stopTimer) p.stopTimer();
    return p;
  }

  void close() {
    {
      std::unique_lock g(gate);
      svc = nullptr;
    }
    cancelLife();
    timers.Wait();
  }
};

}  // namespace viza::checkout
