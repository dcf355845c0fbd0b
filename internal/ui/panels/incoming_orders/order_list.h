// The incoming orders list as the screen shows it: the rows of the current
// page and filter, the total, the load flags, and the fetch that fills them
// (the saved page 1 first, then the cloud).
//
// A fetch is started in two steps: a begin call, under the lock, chooses
// the page and filter, marks the list loading and stamps the fetch; run
// then does the slow work on the caller's task. Only the newest fetch's
// answers are applied, so an old fetch of another filter or page that
// finishes late changes nothing. Rows belong to the filter and page they
// were loaded for: under another pill or page they are not shown, and a
// fetch of it that fails says the list could not load.
//
// Thread-safety: every member may be called from any thread; mu_ is held
// only for short reads and writes, never across a call to the cloud or the
// database.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/incoming_orders/service.h"

namespace viza::ui::incoming_screen {

inline constexpr int kPageSize = 25;

struct statusFilter {
  std::string_view Key;
  std::string_view Label;
};

// The list's status filters, in pill order; the first is the default.
inline constexpr std::array<statusFilter, 6> kStatusFilters{{
    {::viza::incoming_orders::kNeedsActionFilter, "Needs Action"},
    {"", "All"},
    {"pending_acceptance", "Pending"},
    {"accepted", "Accepted"},
    {"rejected", "Rejected"},
    {"expired", "Expired"},
}};

inline constexpr std::string_view kNotPairedListText = "Not paired to a store";

// What a frame draws of the list: a copy taken under the lock.
struct listView {
  std::vector<::viza::incoming_orders::IncomingOrderEntry> orders;
  int total = 0;
  int page = 1;
  int activeFilter = 0;
  bool loading = false;
  bool loaded = false;
  bool fromCache = false;
  bool stale = false;
  std::string listErr;
  // The filter and page the rows were loaded for; view() shows no rows of
  // another filter or page.
  int rowsFilter = -1;
  int rowsPage = 0;
};

// One started fetch: what it loads, and its stamp.
struct fetchTicket {
  std::uint64_t serial = 0;
  int page = 1;
  int filter = 0;
};

class orderList {
 public:
  // module and service outlive the list. redraw may be empty.
  orderList(::viza::incoming_orders::Module& module, ::viza::incoming_orders::Service& service,
            base::Logger logger, std::function<void()> redraw);

  // Each begins a fetch and gives its ticket for run.
  // The same page and filter (Refresh button, Try Again).
  fetchTicket beginFetch();
  // Filter i (0 to 5, else unchanged), page 1.
  fetchTicket selectFilter(int i);
  // One page back or on; none at the first or last page.
  std::optional<fetchTicket> previousPage();
  std::optional<fetchTicket> nextPage();
  // The first load, and the one after reset: only when not yet loaded and
  // no fetch runs; marks the list loaded.
  std::optional<fetchTicket> beginFirstLoad();
  // A reload for an engine event: only once loaded and while no fetch runs.
  std::optional<fetchTicket> beginReloadIfIdle();
  // Back to page 1, not loaded (the filter stays).
  void reset();

  // Loads what the ticket names; ctx bounds the calls.
  void run(const base::Context& ctx, const fetchTicket& t);

  // Under the lock: the rows and total (the fetch's last step).
  void applyOrders(std::vector<::viza::incoming_orders::IncomingOrderEntry> entries, int total);

  listView view() const;
  int orderCount() const;
  bool isLoading() const;

 private:
  fetchTicket beginLocked();
  bool current(const fetchTicket& t) const;
  void redraw() const;

  ::viza::incoming_orders::Module& module_;
  ::viza::incoming_orders::Service& service_;
  base::Logger logger_;
  std::function<void()> redraw_;

  mutable std::mutex mu_;
  listView st_;
  std::uint64_t serial_ = 0;
};

}  // namespace viza::ui::incoming_screen
