/*
 * Keeps offline sales in the offline_orders table and moves them between statuses with single SQL
 * statements. A sale enters through Enqueue, is picked up through ListUnsynced and MarkSyncing,
 * and ends its round in MarkSynced, MarkRetry or MarkFailed. Those Mark methods match on id alone
 * and don't look at the current status, so keeping that order is up to the caller. Reads of whole
 * rows share kColumns and scanOrder, which have to agree with each other.
 */
#include "internal/modules/checkout/offline_orders.h"

#include <fmt/format.h>

#include "internal/base/ids.h"
#include "internal/store/store.h"

namespace viza::checkout::offline {

namespace {

// The order here is the order of the targets in scanOrder's Scan call, so a column added or moved
// in one place needs the same change in the other.
constexpr std::string_view kColumns =
    "id, idempotency_key, local_ref, store_id, payload, status, attempts, last_error, "
    "stock_flagged, synced_order_id, synced_order_number, created_at, synced_at";

// Turns empty error text into NULL, so that LastError reads back as no value instead of as an
// empty message.
std::optional<std::string> nullIfEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Every transition goes through here so a failure names its step.
template <class... A>
base::Status update(store::Store& db, const base::Context& ctx, std::string_view step,
                    std::string_view sql, A&&... args) {
  // Only the statement's error is checked, not how many rows it changed: an id that matches no row
  // also gives success.
  auto res = db.Exec(ctx, sql, std::forward<A>(args)...);
  if (!res.ok()) return base::Wrap(std::move(res).error(), step);
  return {};
}

// Reads the row that Next has just moved to. Times arrive as text and are parsed here, so a
// malformed one fails the scan and may leave o partly filled.
base::Status scanOrder(const store::Rows& rows, OfflineOrder& o) {
  std::optional<std::string> created;
  std::optional<std::string> synced;
  BASE_TRY(rows.Scan(o.ID, o.IdempotencyKey, o.LocalRef, o.StoreID, o.Payload, o.Status, o.Attempts,
                     o.LastError, o.StockFlagged, o.SyncedOrderID, o.SyncedOrderNumber, created,
                     synced));
  if (created) {
    BASE_ASSIGN_OR_RETURN(o.CreatedAt, base::ParseSQLiteTime(*created));
  }
  // synced_at is NULL until MarkSynced writes it, and SyncedAt then stays empty.
  if (synced) {
    BASE_ASSIGN_OR_RETURN(base::Time t, base::ParseSQLiteTime(*synced));
    o.SyncedAt = t;
  }
  return {};
}

}  // namespace

// The row starts as queued whatever order.Status holds, and attempts is left to the column's
// default. An ID made here is written into the caller's order before the insert, so it remains
// there even when the insert fails.
base::Status Repo::Enqueue(const base::Context& ctx, OfflineOrder& order) {
  if (order.ID.empty()) {
    BASE_ASSIGN_OR_RETURN(order.ID, base::NewULID());
  }
  auto res = db_.Exec(ctx,
                      "INSERT INTO offline_orders (id, idempotency_key, local_ref, store_id, "
                      "payload, status, created_at) VALUES (?, ?, ?, ?, ?, 'queued', "
                      "datetime('now'))",
                      order.ID, order.IdempotencyKey, order.LocalRef, order.StoreID, order.Payload);
  if (!res.ok()) {
    // Only the idempotency index means the sale is already held; any other
    // constraint (an id clash, say) is a real failure to capture.
    if (store::IsUniqueViolation(res.error(), "offline_orders.idempotency_key")) {
      return base::Error(ErrAlreadyQueued);
    }
    return base::Wrap(std::move(res).error(), "enqueue offline order");
  }
  // Set only once the row exists. CreatedAt is not filled in, because the database clock stamps
  // the row; read the row back to get it.
  order.Status = std::string(StatusQueued);
  return {};
}

// The SQL must select kColumns and have one placeholder, which takes the limit. A single row that
// can't be scanned fails the whole list, and the rows read before it are dropped.
base::Result<std::vector<OfflineOrder>> Repo::list(const base::Context& ctx, std::string_view sql,
                                                   int limit, std::string_view what) {
  auto rows = db_.Query(ctx, sql, limit);
  if (!rows.ok()) return base::Wrap(std::move(rows).error(), what);
  std::vector<OfflineOrder> out;
  while (rows->Next()) {
    OfflineOrder o;
    base::Status st = scanOrder(*rows, o);
    if (!st.ok()) return base::Wrap(std::move(st).error(), "scan offline order");
    out.push_back(std::move(o));
  }
  // Next also stops when reading breaks off, so without this check a failed read would pass for a
  // short list.
  if (base::Status st = rows->Err(); !st.ok()) return base::Wrap(std::move(st).error(), what);
  return out;
}

// datetime('now') counts whole seconds, so sales captured within one second tie on created_at and
// the id settles their order. The attempt limit is part of the query: a queued row with 12
// attempts is passed over.
base::Result<std::vector<OfflineOrder>> Repo::ListUnsynced(const base::Context& ctx, int limit) {
  if (limit <= 0) limit = 100;
  return list(ctx,
              fmt::format("SELECT {} FROM offline_orders WHERE status IN ('queued', 'syncing') "
                          "AND attempts < {} ORDER BY created_at ASC, id ASC LIMIT ?",
                          kColumns, kMaxAttempts),
              limit, "list unsynced offline orders");
}

// Both sort keys are descending, so rows that tie on created_at are reversed as well.
base::Result<std::vector<OfflineOrder>> Repo::ListRecent(const base::Context& ctx, int limit) {
  if (limit <= 0) limit = 50;
  return list(ctx,
              fmt::format("SELECT {} FROM offline_orders ORDER BY created_at DESC, id DESC "
                          "LIMIT ?",
                          kColumns),
              limit, "list recent offline orders");
}

// The key is unique, so one Next is enough.
base::Result<std::optional<OfflineOrder>> Repo::GetByIdempotencyKey(const base::Context& ctx,
                                                                    std::string_view key) {
  auto rows = db_.Query(
      ctx, fmt::format("SELECT {} FROM offline_orders WHERE idempotency_key = ?", kColumns), key);
  if (!rows.ok()) return base::Wrap(std::move(rows).error(), "get offline order");
  std::optional<OfflineOrder> out;
  if (rows->Next()) {
    OfflineOrder o;
    base::Status st = scanOrder(*rows, o);
    if (!st.ok()) return base::Wrap(std::move(st).error(), "get offline order");
    out = std::move(o);
  }
  if (base::Status st = rows->Err(); !st.ok()) {
    return base::Wrap(std::move(st).error(), "get offline order");
  }
  return out;
}

// If several rows synced into the same order, the earliest capture wins.
base::Result<std::optional<base::Time>> Repo::CapturedAtOfOrder(const base::Context& ctx,
                                                                std::string_view orderID) {
  auto rows = db_.Query(ctx,
                        "SELECT created_at FROM offline_orders WHERE status = 'synced' AND "
                        "synced_order_id = ? ORDER BY created_at ASC LIMIT 1",
                        orderID);
  if (!rows.ok()) return base::Wrap(std::move(rows).error(), "read offline capture time");
  std::optional<base::Time> out;
  if (rows->Next()) {
    std::optional<std::string> created;
    BASE_TRY(rows->Scan(created));
    if (created) {
      BASE_ASSIGN_OR_RETURN(base::Time t, base::ParseSQLiteTime(*created));
      out = t;
    }
  }
  if (base::Status st = rows->Err(); !st.ok()) {
    return base::Wrap(std::move(st).error(), "read offline capture time");
  }
  return out;
}

// Rows in every status count, so a reference stays in use after its sale has synced.
base::Result<bool> Repo::LocalRefInUse(const base::Context& ctx, std::string_view localRef) {
  int64_t n = 0;
  base::Status st =
      db_.QueryRow(ctx, "SELECT COUNT(*) FROM offline_orders WHERE local_ref = ?", localRef)
          .Scan(n);
  if (!st.ok()) return base::Wrap(std::move(st).error(), "get offline order");
  return n > 0;
}

// Leaves attempts alone; the try is counted when MarkRetry or MarkFailed records how it ended.
base::Status Repo::MarkSyncing(const base::Context& ctx, std::string_view id) {
  return update(db_, ctx, "mark offline order syncing",
                "UPDATE offline_orders SET status = 'syncing' WHERE id = ?", id);
}

// Clears the error of an earlier try but keeps attempts, so a sale that synced after one retry
// still shows 1.
base::Status Repo::MarkSynced(const base::Context& ctx, std::string_view id,
                              std::string_view orderID, std::string_view orderNumber,
                              bool stockFlagged) {
  return update(db_, ctx, "mark offline order synced",
                "UPDATE offline_orders SET status = 'synced', synced_order_id = ?, "
                "synced_order_number = ?, stock_flagged = ?, synced_at = datetime('now'), "
                "last_error = NULL WHERE id = ?",
                orderID, orderNumber, int64_t{stockFlagged ? 1 : 0}, id);
}

base::Status Repo::MarkRetry(const base::Context& ctx, std::string_view id, int64_t attemptsBefore,
                             std::string_view errText) {
  // The status is chosen from the caller's count while the SQL adds one to the stored count, so
  // both must be the same number. With 10 the row is queued again at 11; with 11 it fails at 12.
  std::string_view status = attemptsBefore >= kMaxAttempts - 1 ? StatusFailed : StatusQueued;
  return update(db_, ctx, "mark offline order retry",
                "UPDATE offline_orders SET status = ?, attempts = attempts + 1, last_error = ? "
                "WHERE id = ?",
                status, nullIfEmpty(errText), id);
}

// Fails the row at once, however few attempts it has had, and still counts this one.
base::Status Repo::MarkFailed(const base::Context& ctx, std::string_view id,
                              std::string_view errText) {
  return update(db_, ctx, "mark offline order failed",
                "UPDATE offline_orders SET status = 'failed', attempts = attempts + 1, "
                "last_error = ? WHERE id = ?",
                nullIfEmpty(errText), id);
}

// Takes every syncing row, with no way to tell a stuck one from one being posted right now, so run
// it while no sync is under way.
base::Status Repo::ResetSyncing(const base::Context& ctx) {
  return update(db_, ctx, "reset stuck syncing offline orders",
                "UPDATE offline_orders SET status = 'queued' WHERE status = 'syncing'");
}

// Attempts must go back to 0 along with the status: a row that failed at 12 would otherwise be
// queued yet still be skipped by ListUnsynced.
base::Result<int64_t> Repo::RequeueFailed(const base::Context& ctx) {
  auto res = db_.Exec(ctx,
                      "UPDATE offline_orders SET status = 'queued', attempts = 0, "
                      "last_error = NULL WHERE status = 'failed'");
  if (!res.ok()) return base::Wrap(std::move(res).error(), "requeue failed offline orders");
  return res->RowsAffected;
}

// COUNT(*) gives one row even for an empty table, so no matches reads as 0 and not as an error.
base::Result<int64_t> Repo::count(const base::Context& ctx, std::string_view sql) {
  int64_t n = 0;
  base::Status st = db_.QueryRow(ctx, sql).Scan(n);
  if (!st.ok()) return base::Wrap(std::move(st).error(), "count offline orders");
  return n;
}

// Has no attempt limit, unlike ListUnsynced, so the number can be higher than the rows that list
// would return.
base::Result<int64_t> Repo::CountPending(const base::Context& ctx) {
  return count(ctx, "SELECT COUNT(*) FROM offline_orders WHERE status IN ('queued', 'syncing')");
}

base::Result<int64_t> Repo::CountFailed(const base::Context& ctx) {
  return count(ctx, "SELECT COUNT(*) FROM offline_orders WHERE status = 'failed'");
}

}  // namespace viza::checkout::offline
