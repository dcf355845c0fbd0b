/*
 * Keeps unfinished and just finished sales on disk so that they outlive a crash or restart. Parked
 * carts form a list in memory under mu_; changes to it are queued as row writes, which one
 * background writer carries out in order. The cart being rung up is saved by timed passes into one
 * row of active_cart. A submitted sale moves from that row to a submitted row, then to a placed
 * row, which goes once its prints are handed over. heldKey_ names the sale that is out and stops
 * the passes from saving it as a cart again.
 */
#include "internal/modules/checkout/draft_tabs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/money.h"
#include "internal/store/store.h"

namespace viza::checkout {

namespace {

// UTC with milliseconds, "2026-03-04 05:06:07.089", so rows sort by text.
std::string tabTime(base::Time t) {
  // Splitting off whole seconds leaves 0 to 999 ms, padded to three digits: 7 ms becomes ".007".
  // Without the padding ".7" would sort after ".089".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  return fmt::format("{}.{:03d}", base::FormatSQLiteTime(secs), ms);
}

int64_t unixMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// --- DraftTab ---------------------------------------------------------------

std::chrono::nanoseconds DraftTab::Age(base::Time now) const { return now - CreatedAt; }

// The threshold itself counts as stale: with 30 minutes, a tab is stale at exactly 30:00.
bool DraftTab::IsStale(std::chrono::nanoseconds threshold, base::Time now) const {
  return Age(now) >= threshold;
}

// Parts of a unit are cut off, not rounded: 59 s gives "now", 119 s gives "1m" and 3 h 59 min
// gives "3h". A creation time ahead of now gives a negative age, which also reads "now".
std::string DraftTab::AgeDisplay(base::Time now) const {
  auto age = Age(now);
  if (age < std::chrono::minutes(1)) return "now";
  if (age >= std::chrono::hours(1)) {
    return fmt::format("{}h", std::chrono::duration_cast<std::chrono::hours>(age).count());
  }
  return fmt::format("{}m", std::chrono::duration_cast<std::chrono::minutes>(age).count());
}

std::string DraftTab::TotalDisplay(std::string_view currency) const {
  return base::FormatMoney(Snapshot.Total().StringFixed(2), currency);
}

// --- DraftTabRepo -------------------------------------------------------------

base::Status DraftTabRepo::Save(const base::Context& ctx, const DraftTab& tab) {
  auto json = EncodeCartSnapshot(tab.Snapshot);
  if (!json.ok()) return base::Wrap(std::move(json).error(), "marshal draft tab snapshot");
  auto res = db_.Exec(ctx,
                      "INSERT OR REPLACE INTO draft_tabs (id, label, snapshot, created_at) "
                      "VALUES (?, ?, ?, ?)",
                      tab.ID, tab.Label, *json, tabTime(tab.CreatedAt));
  if (!res.ok()) return base::Wrap(std::move(res).error(), "save draft tab");
  return {};
}

base::Result<std::vector<DraftTab>> DraftTabRepo::LoadAll(const base::Context& ctx) {
  auto rows = db_.Query(
      ctx, "SELECT id, label, snapshot, created_at FROM draft_tabs ORDER BY created_at ASC");
  if (!rows.ok()) return base::Wrap(std::move(rows).error(), "list draft tabs");
  std::vector<DraftTab> out;
  while (rows->Next()) {
    DraftTab tab;
    std::string snapshot;
    std::string created;
    if (base::Status st = rows->Scan(tab.ID, tab.Label, snapshot, created); !st.ok()) {
      return base::Wrap(std::move(st).error(), "scan draft tab");
    }
    auto decoded = DecodeCartSnapshot(snapshot);
    // One snapshot that does not decode costs that tab alone. Its row stays in the table, and the
    // others still load.
    if (!decoded.ok()) {
      logger_.Warn(
          "skip undecodable draft tab",
          {{"id", tab.ID},
           {"error", base::Wrap(std::move(decoded).error(), "unmarshal draft tab snapshot")}});
      continue;
    }
    tab.Snapshot = std::move(decoded).value();
    auto when = base::ParseSQLiteTime(created);
    // Unlike a bad snapshot, a creation time that does not parse ends the whole load with an
    // error.
    if (!when.ok()) return base::Wrap(std::move(when).error(), "scan draft tab");
    tab.CreatedAt = *when;
    out.push_back(std::move(tab));
  }
  // Next returns false at the end of the rows and may do so after a failure too. Without this
  // check a list cut short would pass for the full one.
  if (base::Status st = rows->Err(); !st.ok()) {
    return base::Wrap(std::move(st).error(), "iterate draft tabs");
  }
  return out;
}

base::Status DraftTabRepo::Delete(const base::Context& ctx, std::string_view id) {
  auto res = db_.Exec(ctx, "DELETE FROM draft_tabs WHERE id = ?", id);
  if (!res.ok()) return base::Wrap(std::move(res).error(), "delete draft tab");
  return {};
}

// --- DraftTabManager ----------------------------------------------------------

int64_t draftTabNumber(std::string_view id) {
  // "tab", a whole number, then at least one more part.
  if (!id.starts_with("tab-")) return 0;
  // "tab-12-1700000000000" gives 12. "tab-12" has no further part and gives 0, and so does
  // "tab--5", where the number is empty; a minus sign in front of the number falls under the same
  // test.
  std::string_view rest = id.substr(4);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  std::string_view digits = rest.substr(0, dash);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must fill the whole part: "tab-1x-5" stops at the x and gives 0. A number too large
  // for 64 bits sets ec and gives 0 as well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

void DraftTabManager::SetRepo(DraftTabRepo* repo) {
  std::unique_lock lock(mu_);
  repo_ = repo;
}

void DraftTabManager::SetLogger(base::Logger logger) {
  std::unique_lock lock(mu_);
  logger_ = std::move(logger);
}

// Replaces the list in memory with the stored tabs and sets the number for the next one. Without a
// repo it succeeds and leaves the list as it is. mu_ is held to copy the pointer and again to
// store the result, not while the database is read, so readers of the list are not kept waiting.
base::Status DraftTabManager::LoadFromStore(const base::Context& ctx) {
  DraftTabRepo* repo = nullptr;
  {
    std::shared_lock lock(mu_);
    repo = repo_;
  }
  if (repo == nullptr) return {};
  // Rows still in the queue must reach the table first. Otherwise a tab just parked would be
  // missing from the list read here, and a tab just removed would come back.
  WaitWritten();
  BASE_ASSIGN_OR_RETURN(std::vector<DraftTab> tabs, repo->LoadAll(ctx));
  int64_t highest = 0;
  for (const DraftTab& t : tabs) highest = std::max(highest, draftTabNumber(t.ID));
  std::unique_lock lock(mu_);
  tabs_ = std::move(tabs);
  // Stored tabs numbered 2 and 5 make the next one 6. With no tabs, or none whose id carries a
  // number, counting starts at 1.
  nextN_ = highest + 1;
  return {};
}

std::vector<DraftTab> DraftTabManager::Tabs() const {
  std::shared_lock lock(mu_);
  return tabs_;
}

int64_t DraftTabManager::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(tabs_.size());
}

// Moves the cart into a new tab and returns the tab's id, or an empty string when there is nothing
// to park. It takes mu_ itself, so it must not be called with that lock held.
std::string DraftTabManager::ParkCurrent(Cart& cart) {
  CartSnapshot snapshot = cart.Snapshot();
  if (snapshot.Items.empty()) return "";
  std::string id;
  {
    std::unique_lock lock(mu_);
    DraftTab tab;
    tab.CreatedAt = base::Now();
    tab.Label = fmt::format("Tab {}", nextN_);
    // A customer's name takes the place of "Tab 3", but the number 3 is used up all the same,
    // because the id needs it.
    if (snapshot.Customer && !snapshot.Customer->Name.empty()) tab.Label = snapshot.Customer->Name;
    // The time in milliseconds keeps ids apart when numbering starts again at a number that was
    // used before.
    tab.ID = fmt::format("tab-{}-{}", nextN_, unixMillis(tab.CreatedAt));
    ++nextN_;
    tab.Snapshot = std::move(snapshot);
    id = tab.ID;
    tabs_.push_back(tab);
    saveRowLocked(tab);
  }
  // Cleared after the tab is in the list and its row is queued. A save pass that finds the cart
  // empty can then rely on the parked sale being in the queue or already written.
  cart.Clear();
  return id;
}

DraftTabManager::~DraftTabManager() {
  // The queue is drained before the members go, so changes made just before shutdown are still
  // written. The writer's task uses this object and may still be returning after it has reported
  // the queue empty, hence the second wait.
  WaitWritten();
  writer_.Wait();
}

void DraftTabManager::saveRowLocked(const DraftTab& tab) {
  if (repo_ == nullptr) return;
  // The write carries its own copies of the repo pointer, the logger and the tab, so the writer
  // never needs mu_ and later changes to the tab do not reach it. The repo must outlive the queued
  // writes.
  queueLocked(rowWrite{.repo = repo_, .logger = logger_, .save = tab});
}

void DraftTabManager::deleteRowLocked(const std::string& id) {
  if (repo_ == nullptr) return;
  queueLocked(rowWrite{.repo = repo_, .logger = logger_, .remove = id});
}

// Under mu_, so the queue keeps the order in which the list changed.
void DraftTabManager::queueLocked(rowWrite w) {
  std::lock_guard lock(rowsMu_);
  rows_.push_back(std::move(w));
  // A running writer looks at the queue again before it stops, so it will pick this row up.
  // Starting a second one could carry out a tab's delete before its save and leave the row behind.
  if (writing_) return;
  writing_ = true;
  writer_.Go("checkout.draftTabRows", [this] { writeRows(); });
}

void DraftTabManager::writeRows() {
  for (;;) {
    rowWrite w;
    {
      // The lock covers taking a row, not writing it, so parking a tab does not wait for the disk.
      std::lock_guard lock(rowsMu_);
      if (rows_.empty()) {
        // The queue is found empty and the flag is cleared under one lock. A row pushed before
        // this is seen by this writer; one pushed after it finds the flag clear and starts a new
        // writer.
        writing_ = false;
        rowsDone_.notify_all();
        return;
      }
      w = std::move(rows_.front());
      rows_.pop_front();
    }
    if (w.save) {
      base::Status st = w.repo->Save(base::Background(), *w.save);
      // A failed write is logged and not tried again. The tab stays in memory, and the writer goes
      // on with the next row.
      if (!st.ok() && w.logger) {
        w.logger->Error("persist draft tab failed", {{"id", w.save->ID}, {"error", st.error()}});
      }
    } else {
      base::Status st = w.repo->Delete(base::Background(), w.remove);
      if (!st.ok() && w.logger) {
        w.logger->Error("delete persisted draft tab failed",
                        {{"id", w.remove}, {"error", st.error()}});
      }
    }
  }
}

void DraftTabManager::WaitWritten() {
  std::unique_lock lock(rowsMu_);
  // An empty queue is not enough: the writer takes a row out before writing it, so the last one
  // may still be on its way to the database. The flag stays set until that write is over.
  rowsDone_.wait(lock, [&] { return rows_.empty() && !writing_; });
}

// Puts a parked tab back into the cart, takes it off the list and queues the removal of its row. A
// cart with items in it is parked first, so switching never throws a sale away.
bool DraftTabManager::SwitchTo(Cart& cart, std::string_view id) {
  // Done before mu_ is taken, because ParkCurrent locks it too and a second lock by the same
  // thread would hang.
  if (!cart.IsEmpty()) ParkCurrent(cart);
  std::unique_lock lock(mu_);
  auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const DraftTab& t) { return t.ID == id; });
  if (it == tabs_.end()) return false;
  cart.Restore(it->Snapshot);
  // The id is copied out because erasing the tab destroys the string it holds.
  std::string found = it->ID;
  tabs_.erase(it);
  deleteRowLocked(found);
  return true;
}

void DraftTabManager::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const DraftTab& t) { return t.ID == id; });
  if (it == tabs_.end()) return;
  std::string found = it->ID;
  tabs_.erase(it);
  deleteRowLocked(found);
}

// --- ActiveCart -------------------------------------------------------------

void ActiveCart::Restore(const base::Context& ctx) {
  // A cart that already has items is never overwritten by the saved one.
  if (db_ == nullptr || cart_ == nullptr || !cart_->IsEmpty()) return;
  std::string text;
  base::Status st =
      db_->QueryRow(ctx, "SELECT snapshot FROM active_cart WHERE id = ?", kActiveCartRowID)
          .Scan(text);
  // No row is the usual start; a read failure leaves the cart empty too.
  if (!st.ok()) return;
  auto snapshot = DecodeCartSnapshot(text);
  if (!snapshot.ok()) {
    logger_.Warn("restore active cart: bad snapshot json", {{"error", snapshot.error()}});
    return;
  }
  if (snapshot->Items.empty()) return;
  // Counted before the snapshot is moved into the cart; the log line below could not read it
  // afterwards.
  int64_t items = static_cast<int64_t>(snapshot->Items.size());
  cart_->Restore(std::move(snapshot).value());
  logger_.Info("restored active cart from previous session", {{"items", items}});
}

// Brings the saved row in line with the cart: written when the cart has items, deleted when it is
// empty. Run calls it on a timer, and mu_ keeps a pass from falling in the middle of Submitting,
// Placed or NotPlaced.
void ActiveCart::SavePass(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr || cart_ == nullptr) return;
  CartSnapshot snapshot = cart_->Snapshot();
  if (!heldKey_.empty()) {
    // The sale stays in the cart while it is out and until its prints are
    // handed over; its lines must not come back as a sale to ring up again.
    if (!snapshot.Items.empty() && snapshot.StationReference == heldKey_) return;
    // The cart is empty or carries another reference, so the held sale has left it. From here on
    // passes save the cart as usual.
    heldKey_.clear();
  }
  // A cart just parked is empty here: its tab row goes before the cart's.
  BeforeWriteLocked();
  if (snapshot.Items.empty()) {
    auto res = db_->Exec(ctx, "DELETE FROM active_cart WHERE id = ?", kActiveCartRowID);
    if (!res.ok()) {
      logger_.Warn("clear active cart failed", {{"error", res.error()}});
      return;
    }
    // Forgotten along with the row. Otherwise a later cart with the very same content would match
    // the old text and never be written.
    lastWritten_.clear();
    return;
  }
  writeLocked(ctx, snapshot);
}

void ActiveCart::writeLocked(const base::Context& ctx, const CartSnapshot& snapshot) {
  auto text = EncodeCartSnapshot(snapshot);
  // Passes come at short notice and the cart often has not changed; comparing the encoded text
  // saves a write that would change nothing but the time.
  if (!text.ok() || *text == lastWritten_) return;
  auto res = db_->Exec(ctx,
                       "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES "
                       "(?, ?, datetime('now'))",
                       kActiveCartRowID, *text);
  if (!res.ok()) {
    logger_.Warn("persist active cart failed", {{"error", res.error()}});
    return;
  }
  // Set after the write succeeds, so a failed one is tried again by the next pass.
  lastWritten_ = std::move(text).value();
}

// Records that a sale is going out. One transaction trades the cart's row for a submitted row
// holding the request body, the cart and the payment, so a crash leaves either the cart or the
// submitted sale, not both and not neither. Carts other than the watched one are ignored.
void ActiveCart::Submitting(const base::Context& ctx, Cart& cart, const SubmittedSale& sale,
                            const PaymentState& payment) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr || &cart != cart_) return;
  // The cart's row goes: a tab parked before it is written first.
  BeforeWriteLocked();
  CartSnapshot snapshot = cart.Snapshot();
  if (snapshot.Items.empty()) return;
  // Set on the copy, not on the cart. The check below and the fallback row then carry the sale's
  // key even when the cart has no reference yet.
  if (snapshot.StationReference.empty()) snapshot.StationReference = sale.Key;
  // Starts as an error, so a sale without a body or key, or with a key that is not the cart's,
  // skips the transaction and ends in the fallback below.
  base::Status st = base::Error("submitted sale without its body");
  if (!sale.Body.empty() && !sale.Key.empty() && sale.Key == snapshot.StationReference) {
    auto text =
        EncodeUnsettledSale(UnsettledSale{.Sale = sale, .Cart = snapshot, .Payment = payment});
    st = text.ok() ? base::Status() : base::Status(text.error());
    if (st.ok()) {
      st = db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
        BASE_TRY(tx.Exec(ctx, "DELETE FROM active_cart WHERE id = ?", kActiveCartRowID));
        BASE_TRY(tx.Exec(ctx,
                         "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES "
                         "(?, ?, datetime('now'))",
                         std::string(kSubmittedSaleRowPrefix) + sale.Key, *text));
        return {};
      });
    }
  }
  if (st.ok()) {
    // From now on passes leave the cart alone while it carries this key. The last text is cleared
    // because the row it described was just deleted.
    heldKey_ = sale.Key;
    lastWritten_.clear();
    return;
  }
  logger_.Error("record submitted sale failed", {{"error", st.error()}});
  // At least the cart and its key survive a crash.
  writeLocked(ctx, snapshot);
}

// Records that the order exists. The cart's row and the submitted row give way to one placed row,
// which keeps what the prints need until Printed removes it. It must run while the cart still
// holds the sale, since the lines and the key are taken from it.
void ActiveCart::Placed(const base::Context& ctx, Cart& cart, const OrderResult& result,
                        const PaymentState& payment) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr || &cart != cart_) return;
  BeforeWriteLocked();
  PlacedSale sale{.Cart = cart.Snapshot(), .Order = result, .Payment = payment};
  sale.Key = sale.Cart.StationReference;
  if (sale.Key.empty()) return;
  // Held before the record is attempted, so even when encoding or writing fails no pass saves the
  // sold cart again.
  heldKey_ = sale.Key;
  lastWritten_.clear();
  auto text = EncodePlacedSale(sale);
  base::Status st = text.ok() ? base::Status() : base::Status(text.error());
  if (st.ok()) {
    st = db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
      BASE_TRY(tx.Exec(ctx, "DELETE FROM active_cart WHERE id = ? OR id = ?", kActiveCartRowID,
                       std::string(kSubmittedSaleRowPrefix) + sale.Key));
      BASE_TRY(tx.Exec(ctx,
                       "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES "
                       "(?, ?, datetime('now'))",
                       std::string(kPlacedSaleRowPrefix) + sale.Key, *text));
      return {};
    });
  }
  if (st.ok()) return;
  logger_.Error("record placed sale failed", {{"error", st.error()}});
  // Without its placed row the sale may miss its prints after a crash, but
  // it must never come back as a cart to sell again, nor be sent again.
  if (auto res = db_->Exec(ctx, "DELETE FROM active_cart WHERE id = ? OR id = ?", kActiveCartRowID,
                           std::string(kSubmittedSaleRowPrefix) + sale.Key);
      !res.ok()) {
    logger_.Error("clear placed cart failed", {{"error", res.error()}});
  }
}

// Undoes Submitting after the order was not made: the submitted row goes and the cart is saved
// again as it stands now. Without a held sale there is nothing to undo and the call does nothing.
void ActiveCart::NotPlaced(const base::Context& ctx, Cart& cart) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr || &cart != cart_ || heldKey_.empty()) return;
  // Taking the key out and clearing it in one step ends the hold, so passes save this cart again
  // and a second call returns early.
  const std::string key = std::exchange(heldKey_, std::string());
  CartSnapshot snapshot = cart.Snapshot();
  std::string text;
  if (!snapshot.Items.empty()) {
    auto encoded = EncodeCartSnapshot(snapshot);
    if (encoded.ok()) text = std::move(encoded).value();
  }
  base::Status st = db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM active_cart WHERE id = ?",
                     std::string(kSubmittedSaleRowPrefix) + key));
    if (!text.empty()) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES "
                       "(?, ?, datetime('now'))",
                       kActiveCartRowID, text));
    }
    return {};
  });
  if (!st.ok()) {
    logger_.Error("put back a sale not placed failed", {{"error", st.error()}});
    return;
  }
  // Matches the row just written, so the next pass writes nothing unless the cart has changed.
  // After a failed transaction this is not reached, and the pass still sees a difference.
  lastWritten_ = std::move(text);
}

// Lists the sales that were submitted without a known outcome, oldest first.
std::vector<UnsettledSale> ActiveCart::UnsettledSales(const base::Context& ctx) {
  std::vector<UnsettledSale> out;
  if (db_ == nullptr) return out;
  // Comparing the first characters takes the prefix literally, while LIKE would treat % and _ as
  // wildcards. updated_at has whole seconds, so the id settles the order of rows written in the
  // same second.
  auto q = db_->Query(ctx,
                      "SELECT id, snapshot FROM active_cart WHERE substr(id, 1, ?) = ? "
                      "ORDER BY updated_at, id",
                      static_cast<int64_t>(kSubmittedSaleRowPrefix.size()),
                      std::string(kSubmittedSaleRowPrefix));
  if (!q.ok()) {
    logger_.Error("list submitted sales failed", {{"error", q.error()}});
    return out;
  }
  while (q->Next()) {
    std::string id, text;
    if (!q->Scan(id, text).ok()) continue;
    auto sale = DecodeUnsettledSale(text);
    if (!sale.ok()) {
      logger_.Error("submitted sale does not read", {{"id", id}, {"error", sale.error()}});
      // The row is kept: it may be the last trace of a sale that was sent, unlike an unreadable
      // placed row, which PlacedSales deletes.
      continue;
    }
    out.push_back(std::move(sale).value());
  }
  return out;
}

// Does for a sale from UnsettledSales what Placed does for the live cart: the submitted row
// becomes a placed row in one transaction. It touches neither the cart nor the held key, and
// unlike Placed it returns the failure, in which case the submitted row is still there.
base::Status ActiveCart::Settled(const base::Context& ctx, const PlacedSale& sale) {
  if (db_ == nullptr) return base::Error("no database");
  std::string text = BASE_TRY(EncodePlacedSale(sale));
  return db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM active_cart WHERE id = ?",
                     std::string(kSubmittedSaleRowPrefix) + sale.Key));
    BASE_TRY(tx.Exec(ctx,
                     "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES "
                     "(?, ?, datetime('now'))",
                     std::string(kPlacedSaleRowPrefix) + sale.Key, text));
    return {};
  });
}

// The last step of a sale: once its placed row is gone, PlacedSales no longer returns it.
void ActiveCart::Printed(const base::Context& ctx, std::string_view key) {
  if (db_ == nullptr || key.empty()) return;
  auto res = db_->Exec(ctx, "DELETE FROM active_cart WHERE id = ?",
                       std::string(kPlacedSaleRowPrefix) + std::string(key));
  if (!res.ok()) logger_.Warn("forget placed sale failed", {{"error", res.error()}});
}

std::vector<PlacedSale> ActiveCart::PlacedSales(const base::Context& ctx) {
  std::vector<PlacedSale> out;
  if (db_ == nullptr) return out;
  // The rows are copied out and the query is closed before decoding starts, because the loop below
  // may delete from the table being read.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto q = db_->Query(ctx,
                        "SELECT id, snapshot FROM active_cart WHERE substr(id, 1, ?) = ? "
                        "ORDER BY updated_at, id",
                        static_cast<int64_t>(kPlacedSaleRowPrefix.size()),
                        std::string(kPlacedSaleRowPrefix));
    if (!q.ok()) {
      logger_.Warn("list placed sales failed", {{"error", q.error()}});
      return out;
    }
    while (q->Next()) {
      std::string id, text;
      if (!q->Scan(id, text).ok()) continue;
      rows.emplace_back(std::move(id), std::move(text));
    }
  }
  for (auto& [id, text] : rows) {
    auto sale = DecodePlacedSale(text);
    if (!sale.ok()) {
      logger_.Warn("placed sale does not read, dropped", {{"id", id}, {"error", sale.error()}});
      // An unreadable row could never be printed and would be reported again on every call, so it
      // is deleted. If that fails the list is still returned.
      if (auto del = db_->Exec(ctx, "DELETE FROM active_cart WHERE id = ?", id); !del.ok()) {
        logger_.Warn("unreadable placed sale not dropped", {{"id", id}, {"error", del.error()}});
      }
      continue;
    }
    out.push_back(std::move(sale).value());
  }
  return out;
}

namespace {

// Amounts are written as decimal text, not as JSON numbers, so 0.10 does not pass through binary
// floating point.
nlohmann::json encodePayment(const PaymentState& p) {
  nlohmann::json methods = nlohmann::json::array();
  for (const PaymentMethod& m : p.Methods) {
    methods.push_back({{"id", m.ID},
                       {"name", m.Name},
                       {"is_active", m.IsActive},
                       {"instant", m.IsInstantConfirmation},
                       {"type",
                        {{"id", m.Type.ID},
                         {"code", m.Type.Code},
                         {"name", m.Type.Name},
                         {"is_active", m.Type.IsActive}}}});
  }
  nlohmann::json splits = nlohmann::json::array();
  for (const PaymentSplit& s : p.Splits) {
    splits.push_back({{"method_id", s.MethodID},
                      {"method_code", s.MethodCode},
                      {"method_name", s.MethodName},
                      {"amount", s.Amount.String()}});
  }
  return {{"methods", std::move(methods)},
          {"splits", std::move(splits)},
          {"cash_tendered", p.CashTendered.String()},
          {"order_total", p.OrderTotal.String()},
          {"store_credit_applied", p.StoreCreditApplied.String()},
          {"use_store_credit", p.UseStoreCredit}};
}

// A missing key counts as "0". Text that is not a decimal gives an error naming the key; a value
// that is not text makes value() throw, so the caller must run inside a try block.
base::Result<base::Decimal> decimalAt(const nlohmann::json& j, const char* key) {
  auto parsed = base::Decimal::Parse(j.value(key, std::string("0")));
  if (!parsed.ok()) return base::Wrap(parsed.error(), key);
  return parsed;
}

// Missing keys take their defaults, so an empty object gives a state without methods or splits and
// with zero amounts. A value of the wrong kind throws and is caught in the decoders below.
base::Result<PaymentState> decodePayment(const nlohmann::json& j) {
  PaymentState p;
  for (const auto& m : j.value("methods", nlohmann::json::array())) {
    const nlohmann::json t = m.value("type", nlohmann::json::object());
    p.Methods.push_back(PaymentMethod{.IsInstantConfirmation = m.value("instant", false),
                                      .ID = m.value("id", int64_t{0}),
                                      .Name = m.value("name", std::string()),
                                      .IsActive = m.value("is_active", false),
                                      .Type = {.ID = t.value("id", int64_t{0}),
                                               .Code = t.value("code", std::string()),
                                               .Name = t.value("name", std::string()),
                                               .IsActive = t.value("is_active", false)}});
  }
  for (const auto& s : j.value("splits", nlohmann::json::array())) {
    p.Splits.push_back(PaymentSplit{.MethodID = s.value("method_id", int64_t{0}),
                                    .MethodCode = s.value("method_code", std::string()),
                                    .MethodName = s.value("method_name", std::string()),
                                    .Amount = BASE_TRY(decimalAt(s, "amount"))});
  }
  p.CashTendered = BASE_TRY(decimalAt(j, "cash_tendered"));
  p.OrderTotal = BASE_TRY(decimalAt(j, "order_total"));
  p.StoreCreditApplied = BASE_TRY(decimalAt(j, "store_credit_applied"));
  p.UseStoreCredit = j.value("use_store_credit", false);
  return p;
}

}  // namespace

base::Result<std::string> EncodePlacedSale(const PlacedSale& sale) {
  // The cart snapshot is already JSON text and goes in as a string inside the outer object. The
  // decoder therefore reads a string there and parses it a second time.
  std::string cart = BASE_TRY(EncodeCartSnapshot(sale.Cart));
  try {
    nlohmann::ordered_json out;
    out["key"] = sale.Key;
    out["cart"] = cart;
    out["order"] = EncodeJSON(sale.Order);
    // These two are stored next to the order and set again after it is decoded, so the values kept
    // here are the ones that count.
    out["offline"] = sale.Order.Offline;
    out["station_reference"] = sale.Order.StationReference;
    out["payment"] = encodePayment(sale.Payment);
    // dump throws when a string is not valid UTF-8; the catch turns that into an error the callers
    // can log.
    return out.dump();
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "encode placed sale");
  }
}

base::Result<PlacedSale> DecodePlacedSale(std::string_view text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    PlacedSale sale;
    // at() throws when a key is missing, which makes key, cart and order required. The fields read
    // with value() fall back to a default.
    sale.Key = j.at("key").get<std::string>();
    sale.Cart = BASE_TRY(DecodeCartSnapshot(j.at("cart").get<std::string>()));
    BASE_TRY(DecodeJSON(j.at("order"), sale.Order));
    sale.Order.Offline = j.value("offline", false);
    sale.Order.StationReference = j.value("station_reference", std::string());
    sale.Payment = BASE_TRY(decodePayment(j.value("payment", nlohmann::json::object())));
    return sale;
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "decode placed sale");
  }
}

base::Result<std::string> EncodeUnsettledSale(const UnsettledSale& sale) {
  std::string cart = BASE_TRY(EncodeCartSnapshot(sale.Cart));
  try {
    nlohmann::ordered_json out;
    out["key"] = sale.Sale.Key;
    out["store_id"] = sale.Sale.StoreID;
    // The request body is kept as the exact text that was submitted, not built again from the
    // cart.
    out["body"] = sale.Sale.Body;
    out["cashier_email"] = sale.Sale.CashierEmail;
    out["total"] = sale.Sale.Total;
    out["submitted_at"] = sale.Sale.SubmittedAt;
    out["cart"] = cart;
    out["payment"] = encodePayment(sale.Payment);
    return out.dump();
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "encode submitted sale");
  }
}

base::Result<UnsettledSale> DecodeUnsettledSale(std::string_view text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    UnsettledSale sale;
    // Key, store, body and cart are required, for without them the sale could not be followed up.
    // Cashier, total and time may be missing and are then empty.
    sale.Sale.Key = j.at("key").get<std::string>();
    sale.Sale.StoreID = j.at("store_id").get<std::string>();
    sale.Sale.Body = j.at("body").get<std::string>();
    sale.Sale.CashierEmail = j.value("cashier_email", std::string());
    sale.Sale.Total = j.value("total", std::string());
    sale.Sale.SubmittedAt = j.value("submitted_at", std::string());
    sale.Cart = BASE_TRY(DecodeCartSnapshot(j.at("cart").get<std::string>()));
    sale.Payment = BASE_TRY(decodePayment(j.value("payment", nlohmann::json::object())));
    return sale;
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "decode submitted sale");
  }
}

// Waits first and saves after, so the first pass comes one interval after the start. When the wait
// returns false the loop ends without another pass.
void ActiveCart::Run(const base::Context& ctx, std::chrono::nanoseconds interval) {
  while (ctx.WaitFor(interval)) SavePass(ctx);
}

}  // namespace viza::checkout
