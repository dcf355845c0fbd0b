/*
 * Keeps the rows, paging and load flags of the order list behind one mutex and fills them by
 * numbered fetches. A begin call changes the state and hands out a ticket; run then reads the
 * saved rows, asks the service and writes back in short locked steps, testing the ticket again at
 * each one because a newer fetch may have begun in between.
 */
#include "internal/ui/panels/incoming_orders/order_list.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace viza::ui::incoming_screen {

using ::viza::incoming_orders::IncomingOrderEntry;

orderList::orderList(::viza::incoming_orders::Module& module,
                     ::viza::incoming_orders::Service& service, base::Logger logger,
                     std::function<void()> redraw)
    : module_(module), service_(service), logger_(std::move(logger)), redraw_(std::move(redraw)) {}

// The caller must hold mu_. Raising serial_ makes every earlier ticket out of date at once, so no
// running fetch has to be cancelled.
fetchTicket orderList::beginLocked() {
  st_.loading = true;
  st_.listErr.clear();
  return fetchTicket{++serial_, st_.page, st_.activeFilter};
}

fetchTicket orderList::beginFetch() {
  std::lock_guard lock(mu_);
  return beginLocked();
}

fetchTicket orderList::selectFilter(int i) {
  std::lock_guard lock(mu_);
  // An index out of range keeps the current filter, but the list still returns to page 1 and a
  // fetch begins.
  if (i >= 0 && i < int(kStatusFilters.size())) st_.activeFilter = i;
  st_.page = 1;
  return beginLocked();
}

std::optional<fetchTicket> orderList::previousPage() {
  std::lock_guard lock(mu_);
  if (st_.page <= 1) return std::nullopt;
  --st_.page;
  return beginLocked();
}

std::optional<fetchTicket> orderList::nextPage() {
  std::lock_guard lock(mu_);
  // With 25 rows a page and a total of 50, page 1 may advance (25 < 50) and page 2 may not (50 >=
  // 50). The product is taken in 64 bits so that it cannot overflow.
  if (std::int64_t(st_.page) * kPageSize >= st_.total) return std::nullopt;
  ++st_.page;
  return beginLocked();
}

std::optional<fetchTicket> orderList::beginFirstLoad() {
  std::lock_guard lock(mu_);
  if (st_.loaded || st_.loading) return std::nullopt;
  // Set when the load begins, not when it succeeds, so a failed first load is not started again
  // from here until reset.
  st_.loaded = true;
  return beginLocked();
}

std::optional<fetchTicket> orderList::beginReloadIfIdle() {
  std::lock_guard lock(mu_);
  if (!st_.loaded || st_.loading) return std::nullopt;
  return beginLocked();
}

void orderList::reset() {
  std::lock_guard lock(mu_);
  st_.page = 1;
  st_.loaded = false;
}

// Reads serial_, so the caller must hold mu_.
bool orderList::current(const fetchTicket& t) const { return t.serial == serial_; }

// Called only with mu_ released: the callback may lead back to view(), and locking a std::mutex
// twice on one thread is undefined.
void orderList::redraw() const {
  if (redraw_) redraw_();
}

void orderList::run(const base::Context& ctx, const fetchTicket& t) {
  redraw();
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      // An overtaken fetch leaves the flag alone, since it now belongs to the newer one.
      if (current(t)) st_.loading = false;
    }
    redraw();
  };
  auto storeID = module_.StoreID(ctx);
  if (!storeID.ok()) {
    std::lock_guard lock(mu_);
    if (current(t)) st_.listErr = std::string(kNotPairedListText);
  }
  // Tested a second time so that the lock above is released first; finish takes mu_ itself.
  if (!storeID.ok()) return finish();
  const std::string_view key = kStatusFilters[std::size_t(t.filter)].Key;
  std::shared_ptr<::viza::incoming_orders::Cache> cache = module_.Cache();

  if (t.page == 1 && cache) {
    auto cached = cache->Load(ctx, *storeID, key);
    // A failed cache read is only logged, and the service is asked either way.
    if (!cached.ok()) {
      logger_.Debug("incoming orders cache read failed", {{"error", cached.error().Message()}});
    } else if (cached->has_value()) {
      bool shown = false;
      {
        std::lock_guard lock(mu_);
        if (current(t)) {
          st_.orders = std::move((*cached)->Entries);
          st_.total =
              int(std::clamp<std::int64_t>((*cached)->Total, 0, std::numeric_limits<int>::max()));
          st_.fromCache = true;
          st_.rowsFilter = t.filter;
          st_.rowsPage = t.page;
          shown = true;
        }
      }
      if (shown) redraw();
    }
  }

  auto listed = service_.ListIncomingOrders(ctx, *storeID, key, "", t.page, kPageSize);
  if (!listed.ok()) {
    std::lock_guard lock(mu_);
    if (current(t)) {
      st_.fromCache = false;
      // True when the rows held are already those of this ticket, perhaps put there from the cache
      // above. They are then kept and marked stale instead of being replaced by an error.
      const bool own = st_.rowsFilter == t.filter && st_.rowsPage == t.page;
      if (!own) {
        // The total belongs to the filter, not to the page, so it survives a failed page change
        // and paging goes on working.
        if (st_.rowsFilter != t.filter) st_.total = 0;
        st_.orders.clear();
        st_.rowsFilter = t.filter;
        st_.rowsPage = t.page;
      }
      if (st_.orders.empty()) {
        st_.stale = false;
        st_.listErr = "Failed to load: " + listed.error().Message();
      } else {
        st_.listErr.clear();
        st_.stale = true;
      }
    }
  }
  if (!listed.ok()) return finish();

  const std::int64_t count = listed->Count;
  bool stillCurrent;
  {
    std::lock_guard lock(mu_);
    stillCurrent = current(t);
  }
  // An answer overtaken by a newer fetch is neither shown nor saved.
  if (stillCurrent && t.page == 1 && cache) {
    // Runs without the lock, as it reaches the database, and before the rows are moved into st_
    // below, which would leave nothing to save.
    if (base::Status st = cache->Save(ctx, *storeID, key, listed->Results, count); !st.ok()) {
      logger_.Debug("incoming orders cache write failed", {{"error", st.error().Message()}});
    }
  }
  {
    std::lock_guard lock(mu_);
    if (current(t)) {
      st_.stale = false;
      st_.fromCache = false;
      st_.orders = std::move(listed->Results);
      st_.total = int(std::clamp<std::int64_t>(count, 0, std::numeric_limits<int>::max()));
      st_.rowsFilter = t.filter;
      st_.rowsPage = t.page;
    }
  }
  finish();
}

void orderList::applyOrders(std::vector<IncomingOrderEntry> entries, int total) {
  std::lock_guard lock(mu_);
  st_.orders = std::move(entries);
  st_.total = total;
  st_.rowsFilter = st_.activeFilter;
  st_.rowsPage = st_.page;
}

listView orderList::view() const {
  std::lock_guard lock(mu_);
  listView v = st_;
  // Hides rows in the copy only. After a step from page 1 to 2, the rows of page 1 stay in st_
  // until the fetch replaces or clears them, while the total is still shown.
  if (v.rowsFilter != v.activeFilter || v.rowsPage != v.page) {
    v.orders.clear();
    v.stale = false;
    v.fromCache = false;
  }
  return v;
}

int orderList::orderCount() const {
  std::lock_guard lock(mu_);
  return int(st_.orders.size());
}

bool orderList::isLoading() const {
  std::lock_guard lock(mu_);
  return st_.loading;
}

}  // namespace viza::ui::incoming_screen
