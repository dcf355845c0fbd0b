/*
 * Keeps the orders needing action in step with the server and with pushed entries, and announces
 * new ones. Run refreshes on a timer or wake-up and replaces the whole list; Upsert and Remove
 * change single entries in between. Each path changes entries_ under mu_, releases the lock and
 * then publishes the count and any new orders. alerted_ is shared by push and refresh, so an order
 * that arrives both ways gives one announcement.
 */
#include "internal/modules/incoming_orders/tracker.h"

#include <algorithm>
#include <chrono>

namespace viza::incoming_orders {

namespace {
constexpr auto kRefreshEvery = std::chrono::seconds(45);
// Shared by the store lookup and both list calls of a refresh, not granted to each.
constexpr auto kRefreshTimeout = std::chrono::seconds(20);
constexpr std::string_view kActionableStatuses =
    "pending_acceptance,pending_modification,needs_attention";
constexpr std::string_view kAcknowledgeStatuses = "accepted,modified";
}  // namespace

Tracker::Tracker(entryLister* service, StoreIDFunc storeID, std::shared_ptr<events::Bus> bus,
                 base::Logger logger, const base::Clock* clock)
    : service_(service),
      storeID_(std::move(storeID)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      clock_(clock != nullptr ? clock : &base::DefaultClock()) {}

void Tracker::Run(const base::Context& ctx) {
  Refresh(ctx);
  // Takes the mutex before notifying, so the end of ctx cannot fall between the loop's check and
  // its sleep and go unnoticed.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(refreshMu_);
    refreshCV_.notify_all();
  });
  auto next = std::chrono::steady_clock::now() + kRefreshEvery;
  while (true) {
    {
      std::unique_lock lock(refreshMu_);
      refreshCV_.wait_until(lock, next, [&] { return refreshPending_ || ctx.Done(); });
      if (ctx.Done()) return;
      // Cleared before the refresh: a trigger that arrives while it runs stays pending and causes
      // another.
      refreshPending_ = false;
    }
    // Skips missed ticks: waking at 100 s with next at 45 s moves it to 135 s and refreshes once.
    // A wake-up at 10 s leaves next at 45 s.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kRefreshEvery;
    Refresh(ctx);
  }
}

void Tracker::TriggerRefresh() {
  std::lock_guard lock(refreshMu_);
  refreshPending_ = true;
  refreshCV_.notify_all();
}

bool Tracker::retained(const IncomingOrderEntry& e) const { return e.NeedsAction(clock_->Now()); }

void Tracker::Refresh(const base::Context& ctx) {
  if (service_ == nullptr || !storeID_) return;
  auto tctx = base::WithTimeout(ctx, kRefreshTimeout);
  auto store = storeID_(tctx.ctx);
  if (!store.ok()) {
    tctx.cancel();
    return;
  }
  auto first = service_->ListIncomingOrders(tctx.ctx, *store, kActionableStatuses, "", 1, 200);
  // The previous list stays in place and nothing is published.
  if (!first.ok()) {
    logger_.Debug("incoming orders tracker refresh failed", {{"error", first.error().Message()}});
    tctx.cancel();
    return;
  }
  std::vector<IncomingOrderEntry> acks;
  auto second = service_->ListIncomingOrders(tctx.ctx, *store, kAcknowledgeStatuses, "", 1, 50);
  tctx.cancel();
  // Not fatal: the first list is still applied, without acknowledge entries.
  if (!second.ok()) {
    logger_.Debug("incoming orders acknowledge refresh failed",
                  {{"error", second.error().Message()}});
  } else {
    acks = std::move(second->Results);
  }

  std::unordered_set<std::string> seen;
  std::vector<IncomingOrderEntry> taken;
  auto take = [&](const std::vector<IncomingOrderEntry>& list) {
    for (const auto& e : list) {
      // An ID found in both lists is taken once, from the actionable one.
      if (seen.contains(e.ID) || !retained(e)) continue;
      seen.insert(e.ID);
      taken.push_back(e);
    }
  };
  take(first->Results);
  take(acks);
  auto fresh = setEntries(std::move(taken));
  publishChanged(ctx);
  publishNewOrders(ctx, fresh);
}

// The first list primes alerted_: orders already waiting are marked but not announced. If three
// wait then and a fourth appears at the next refresh, just the fourth is returned.
std::vector<IncomingOrderEntry> Tracker::setEntries(std::vector<IncomingOrderEntry> entries) {
  std::unique_lock lock(mu_);
  entries_ = std::move(entries);
  sortLocked();
  if (primed_) return takeUnalertedLocked(entries_);
  primed_ = true;
  for (const auto& e : entries_) markAlertedLocked(e.ID);
  return {};
}

// Checks and marks under the caller's exclusive lock, so when two threads see the same order, one
// gets it. Orders without an ID are not announced.
std::vector<IncomingOrderEntry> Tracker::takeUnalertedLocked(
    const std::vector<IncomingOrderEntry>& es) {
  std::vector<IncomingOrderEntry> out;
  for (const auto& e : es) {
    if (e.ID.empty() || alerted_.contains(e.ID)) continue;
    markAlertedLocked(e.ID);
    out.push_back(e);
  }
  return out;
}

// alerted_ and alertOrder_ hold the same IDs; the 1001st pushes out the oldest.
void Tracker::markAlertedLocked(const std::string& id) {
  if (id.empty() || !alerted_.insert(id).second) return;
  alertOrder_.push_back(id);
  while (alertOrder_.size() > kMaxAlerted) {
    alerted_.erase(alertOrder_.front());
    alertOrder_.pop_front();
  }
}

// Unresolved entries come first, then the oldest; a stable sort keeps the order of equal times.
void Tracker::sortLocked() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const IncomingOrderEntry& a, const IncomingOrderEntry& b) {
                     if (a.IsUnresolved() != b.IsUnresolved()) return a.IsUnresolved();
                     return a.CreatedAt < b.CreatedAt;
                   });
}

void Tracker::removeLocked(std::string_view id) {
  std::erase_if(entries_, [&](const IncomingOrderEntry& e) { return e.ID == id; });
}

void Tracker::Upsert(const IncomingOrderEntry& entry) {
  if (entry.ID.empty()) return;
  bool keep = retained(entry);
  std::vector<IncomingOrderEntry> fresh;
  {
    std::unique_lock lock(mu_);
    if (keep) {
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const IncomingOrderEntry& e) { return e.ID == entry.ID; });
      if (it != entries_.end()) {
        *it = entry;
      } else {
        entries_.push_back(entry);
      }
      sortLocked();
      // An entry that is not kept is not marked either, so it can still be announced if it needs
      // action later.
      fresh = takeUnalertedLocked({entry});
    } else {
      removeLocked(entry.ID);
    }
  }
  // Published outside the lock's scope, because Count locks mu_ again and the mutex is not
  // recursive.
  publishChanged(base::Background());
  if (keep) publishNewOrders(base::Background(), fresh);
}

void Tracker::Remove(std::string_view id) {
  if (id.empty()) return;
  {
    std::unique_lock lock(mu_);
    removeLocked(id);
  }
  publishChanged(base::Background());
  // The server has the last word: an order it still lists as needing action returns, and its mark
  // in alerted_ prevents a second announcement.
  TriggerRefresh();
}

std::vector<IncomingOrderEntry> Tracker::Entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

size_t Tracker::Count() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// One message for the whole batch: three new orders give Delta 3 and the entry created last.
void Tracker::publishNewOrders(const base::Context& ctx,
                               const std::vector<IncomingOrderEntry>& es) {
  if (es.empty() || bus_ == nullptr) return;
  const IncomingOrderEntry* latest = &es.front();
  for (const auto& e : es) {
    if (e.CreatedAt > latest->CreatedAt) latest = &e;
  }
  NewOrdersPayload p;
  p.Delta = static_cast<int64_t>(es.size());
  p.Total = static_cast<int64_t>(Count());
  p.Channel = latest->Channel;
  p.Entry = std::make_shared<const IncomingOrderEntry>(*latest);
  std::string entryID = latest->ID;
  if (auto st = bus_->Publish(ctx, kTopicNewOrders, std::move(p)); !st.ok()) {
    logger_.Error("incoming order alert could not be published",
                  {{"delta", static_cast<int64_t>(es.size())},
                   {"entry_id", entryID},
                   {"error", st.error().Message()}});
    // Unmark them, so the next sighting announces these orders instead of
    // leaving them silent for good.
    std::unique_lock lock(mu_);
    for (const auto& e : es) {
      if (alerted_.erase(e.ID) > 0) std::erase(alertOrder_, e.ID);
    }
  }
}

void Tracker::publishChanged(const base::Context& ctx) {
  if (bus_ == nullptr) return;
  // A full queue is logged and counted by the bus itself.
  if (auto st = bus_->Publish(ctx, kTopicActionableChanged,
                              ActionableChangedPayload{static_cast<int64_t>(Count())});
      !st.ok()) {
    logger_.Debug("actionable count not published", {{"error", st.error().Message()}});
  }
}

}  // namespace viza::incoming_orders
