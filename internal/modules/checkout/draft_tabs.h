// Parked tabs and the durable active cart.
//
// A parked tab ("draft tab") sets the cart aside under a label so staff can
// serve someone else and resume it later; DraftTabManager keeps the tabs in
// memory in parking order and, through DraftTabRepo, in draft_tabs so they
// survive a restart. ActiveCart keeps the sale on screen in the 'current'
// row of active_cart, written at most once per pass when it changed, and
// puts it back into the empty cart at start, so a crash loses at most one
// pass of the sale. Both store the cart as its snapshot JSON.
//
// Thread-safety: DraftTabManager's read-write lock guards the list and the
// numbering; ParkCurrent, SwitchTo and Remove change the list under it and
// queue their row writes, in that order, for one writer task of the
// manager's, so a caller on the frame never waits for the database. The
// cart's own lock is never taken inside it except by SwitchTo's restore.
// ActiveCart runs each pass under its mutex, which other code that rewrites
// the cart's row takes too (Mutex()); before it writes or deletes the cart's
// row it waits for the queued tab rows (SetBeforeWrite), so a parked sale is
// in one row or the other at every moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/checkout/tender.h"

namespace viza::store {
class Store;
}  // namespace viza::store

namespace viza::checkout {

struct DraftTab {
  std::string ID;  // "tab-<n>-<unix ms>"
  std::string Label;
  CartSnapshot Snapshot;
  base::Time CreatedAt{};

  std::chrono::nanoseconds Age(base::Time now = base::Now()) const;
  bool IsStale(std::chrono::nanoseconds threshold, base::Time now = base::Now()) const;
  // "now" under a minute, "<n>m" under an hour, else "<n>h".
  std::string AgeDisplay(base::Time now = base::Now()) const;
  std::string TotalDisplay(std::string_view currency) const;
};

class DraftTabRepo {
 public:
  // logger names the rows a load has to skip.
  DraftTabRepo(store::Store& db, base::Logger logger = {}) : db_(db), logger_(std::move(logger)) {}

  base::Status Save(const base::Context& ctx, const DraftTab& tab);
  // Oldest first. A row whose snapshot does not decode is logged and left
  // out (and left in the table) rather than costing every other tab.
  base::Result<std::vector<DraftTab>> LoadAll(const base::Context& ctx);
  base::Status Delete(const base::Context& ctx, std::string_view id);

 private:
  store::Store& db_;
  base::Logger logger_;
};

// The number in a "tab-<n>-..." id; 0 for any other form.
int64_t draftTabNumber(std::string_view id);

class DraftTabManager {
 public:
  DraftTabManager() = default;
  // Waits for the queued row writes.
  ~DraftTabManager();
  DraftTabManager(const DraftTabManager&) = delete;
  DraftTabManager& operator=(const DraftTabManager&) = delete;

  void SetRepo(DraftTabRepo* repo);
  void SetLogger(base::Logger logger);
  // Replaces the list with the stored tabs; numbering continues after the
  // highest stored number. A failed read keeps the list.
  base::Status LoadFromStore(const base::Context& ctx);
  std::vector<DraftTab> Tabs() const;
  int64_t Count() const;
  // Parks the cart and clears it; "" (cart untouched) when it has no lines.
  std::string ParkCurrent(Cart& cart);
  // Parks a non-empty cart first, then restores the tab; false when there is
  // no tab with that id (the cart is then parked and empty all the same).
  bool SwitchTo(Cart& cart, std::string_view id);
  void Remove(std::string_view id);
  // Blocks until every row write queued so far has been made (or failed and
  // been logged). Not with the manager's lock held.
  void WaitWritten();

 private:
  // A tab row to write (a tab) or to delete (an id).
  struct rowWrite {
    DraftTabRepo* repo = nullptr;
    std::optional<base::Logger> logger;
    std::optional<DraftTab> save;
    std::string remove;
  };
  void saveRowLocked(const DraftTab& tab);
  void deleteRowLocked(const std::string& id);
  void queueLocked(rowWrite w);
  void writeRows();

  mutable std::shared_mutex mu_;
  std::vector<DraftTab> tabs_;
  int64_t nextN_ = 1;
  DraftTabRepo* repo_ = nullptr;
  std::optional<base::Logger> logger_;

  // The row writes, in the order the list changed; one writer at a time.
  std::mutex rowsMu_;
  std::condition_variable rowsDone_;
  std::deque<rowWrite> rows_;
  bool writing_ = false;
  base::WaitGroup writer_;
};

inline constexpr std::chrono::seconds kActiveCartInterval{2};
inline constexpr std::string_view kActiveCartRowID = "current";

// The prefix of the active_cart rows of sales that were placed but whose
// receipt and tickets were not yet handed to the print queue; the sale's
// key follows.
inline constexpr std::string_view kPlacedSaleRowPrefix = "placed:";

// One such sale, as its row keeps it.
struct PlacedSale {
  std::string Key;
  CartSnapshot Cart;
  OrderResult Order;
  PaymentState Payment;
};

// The prefix of the rows of sales sent to the cloud whose answer was not
// yet recorded; the sale's key follows. Such a row takes the place of the
// cart's 'current' row, in the same commit.
inline constexpr std::string_view kSubmittedSaleRowPrefix = "submitting:";

// A sale a previous run submitted and never saw placed.
struct UnsettledSale {
  SubmittedSale Sale;
  CartSnapshot Cart;
  PaymentState Payment;
};

class ActiveCart : public SaleJournal {
 public:
  // db and cart may be null (nothing is then saved or restored); both
  // outlive this.
  ActiveCart(store::Store* db, Cart* cart, base::Logger logger)
      : db_(db), cart_(cart), logger_(std::move(logger)) {}

  // Puts the saved cart back into an empty cart. The next pass writes the
  // row again.
  void Restore(const base::Context& ctx);
  // One save: writes the row when the cart has lines and changed since the
  // last write, deletes it when the cart is empty.
  void SavePass(const base::Context& ctx);
  // A pass every interval until ctx ends.
  void Run(const base::Context& ctx, std::chrono::nanoseconds interval = kActiveCartInterval);

  // Runs before the cart's row is written, replaced or deleted (after the
  // pass has read the cart): the module waits there for the parked tabs'
  // rows. Set before the first pass.
  void SetBeforeWrite(std::function<void()> fn) { beforeWrite_ = std::move(fn); }
  // What a caller that rewrites the cart's row under Mutex() runs first.
  void BeforeWriteLocked() {
    if (beforeWrite_) beforeWrite_();
  }

  // Held by every pass; a caller that clears the cart and its row together
  // takes it and then calls ForgetWrittenLocked.
  std::mutex& Mutex() { return mu_; }
  void ForgetWrittenLocked() { lastWritten_.clear(); }

  // SaleJournal, for this cart only: another cart passes through untouched.
  // Submitting replaces the cart's row by the submitted sale's, Placed that
  // one by the sale's placed row and NotPlaced puts the cart's row back,
  // each in one commit; no pass writes the cart while its sale is out.
  void Submitting(const base::Context& ctx, Cart& cart, const SubmittedSale& sale,
                  const PaymentState& payment) override;
  void Placed(const base::Context& ctx, Cart& cart, const OrderResult& result,
              const PaymentState& payment) override;
  void NotPlaced(const base::Context& ctx, Cart& cart) override;
  // The submitted sales a previous run left, oldest first. A row that does
  // not read is logged and kept.
  std::vector<UnsettledSale> UnsettledSales(const base::Context& ctx);
  // The submitted sale was queued: its row becomes its placed row.
  base::Status Settled(const base::Context& ctx, const PlacedSale& sale);
  // The sale's prints were handed over: its placed row goes.
  void Printed(const base::Context& ctx, std::string_view key);
  // The placed rows a previous run left, oldest first; a row that does not
  // read is logged and removed.
  std::vector<PlacedSale> PlacedSales(const base::Context& ctx);

 private:
  void writeLocked(const base::Context& ctx, const CartSnapshot& snapshot);

  store::Store* db_;
  Cart* cart_;
  base::Logger logger_;
  std::mutex mu_;
  std::function<void()> beforeWrite_;
  std::string lastWritten_;
  // The key of the sale out for placing or placed whose lines are still in
  // the cart; empty when none.
  std::string heldKey_;
};

// The stored form of a placed sale.
base::Result<std::string> EncodePlacedSale(const PlacedSale& sale);
base::Result<PlacedSale> DecodePlacedSale(std::string_view text);
base::Result<std::string> EncodeUnsettledSale(const UnsettledSale& sale);
base::Result<UnsettledSale> DecodeUnsettledSale(std::string_view text);

}  // namespace viza::checkout
