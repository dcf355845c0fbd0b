// The store's online orders that need staff action now, kept in one fixed
// order. Each order is announced on the bus the first time it is seen, by
// whichever path (push, woken refresh, periodic refresh) sees it first.
//
// Thread-safety: Upsert, Remove, TriggerRefresh, Entries and Count may be
// called from any thread; Run (and so Refresh) runs on one task. Nothing is
// published while the lock is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/incoming_orders/models.h"

namespace viza::incoming_orders {

// A page of entries with the total over all pages.
struct ListResponse {
  int64_t Count = 0;
  std::vector<IncomingOrderEntry> Results;
};

// The one list operation the tracker needs.
class entryLister {
 public:
  virtual ~entryLister() = default;
  virtual base::Result<ListResponse> ListIncomingOrders(const base::Context& ctx,
                                                        std::string_view storeID,
                                                        std::string_view status,
                                                        std::string_view channel, int page,
                                                        int pageSize) = 0;
};

struct NewOrdersPayload {
  int64_t Delta = 0;  // orders seen for the first time
  int64_t Total = 0;  // entries tracked after the change
  std::string Channel;
  std::shared_ptr<const IncomingOrderEntry> Entry;  // the most recently created new order
};

struct ActionableChangedPayload {
  int64_t Count = 0;
};

inline const events::Topic<NewOrdersPayload> kTopicNewOrders{"incoming_orders.new_orders"};
inline const events::Topic<ActionableChangedPayload> kTopicActionableChanged{
    "incoming_orders.actionable_changed"};

using StoreIDFunc = std::function<base::Result<std::string>(const base::Context&)>;

class Tracker {
 public:
  static constexpr size_t kMaxAlerted = 1000;

  // bus may be null (nothing is published); clock null means the system clock.
  Tracker(entryLister* service, StoreIDFunc storeID, std::shared_ptr<events::Bus> bus,
          base::Logger logger, const base::Clock* clock = nullptr);

  // Refreshes at once, then every 45 s and on each wake-up, until ctx ends.
  void Run(const base::Context& ctx);
  // Asks for one refresh; calls before the loop wakes give one refresh.
  void TriggerRefresh();
  void Refresh(const base::Context& ctx);
  void Upsert(const IncomingOrderEntry& entry);
  void Remove(std::string_view id);
  std::vector<IncomingOrderEntry> Entries() const;
  size_t Count() const;

 private:
  bool retained(const IncomingOrderEntry& e) const;
  std::vector<IncomingOrderEntry> setEntries(std::vector<IncomingOrderEntry> entries);
  std::vector<IncomingOrderEntry> takeUnalertedLocked(const std::vector<IncomingOrderEntry>& es);
  void markAlertedLocked(const std::string& id);
  void sortLocked();
  void removeLocked(std::string_view id);
  void publishNewOrders(const base::Context& ctx, const std::vector<IncomingOrderEntry>& es);
  void publishChanged(const base::Context& ctx);

  entryLister* service_;
  StoreIDFunc storeID_;
  std::shared_ptr<events::Bus> bus_;
  base::Logger logger_;
  const base::Clock* clock_;

  std::mutex refreshMu_;
  std::condition_variable refreshCV_;
  bool refreshPending_ = false;

  mutable std::shared_mutex mu_;
  std::vector<IncomingOrderEntry> entries_;
  std::unordered_set<std::string> alerted_;
  std::deque<std::string> alertOrder_;
  bool primed_ = false;
};

}  // namespace viza::incoming_orders
