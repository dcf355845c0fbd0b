/*
 * Carries label edits to the cloud by way of queue tables in the local store, so an edit made
 * offline is kept until a later flush. Queueing inserts a row, and for products and materials also
 * updates the mirror; flushing reads one batch of waiting rows, oldest first, and pushes them one
 * by one. A row ends as synced, or as failed once the cloud has refused it often enough. Products
 * and materials share FlushQueue, while assets have their own loop because their table marks the
 * outcome by time stamps instead of a status.
 */
#include "internal/modules/connect/label_writeback.h"

#include <chrono>
#include <functional>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/mirrors.h"

namespace viza::connect {

namespace {

// Whether the cloud itself answered the push (an HTTP status of 400 or
// above). Anything else never reached it.
bool CloudAnswered(const base::Error& err) { return base::As<APIError>(err) != nullptr; }

// One waiting row of any of the three queues. keyText holds the key as text even when the column
// is an integer, so pushing and logging can start from one form. An unset title or description is
// a NULL column, kept apart from an empty text.
struct QueuedEdit {
  int64_t id = 0;
  store::Value key;
  std::string keyText;
  std::optional<std::string> title;
  std::optional<std::string> description;
};

// What differs between the product and the material queue.
struct QueueShape {
  // Must select id, key, title and description in this order, since ReadQueue scans by position,
  // and must have one placeholder, for the batch limit.
  std::string_view readSQL;
  std::string_view keyAttr;
  std::string_view failedMsg;
  std::string_view flushedMsg;
  // Joined into the SQL text rather than bound, so it must be a fixed name from the code and never
  // come from input.
  std::string_view table;
};

// Rows created at the same time are ordered by id, which gives each flush a definite order.
constexpr QueueShape kProductQueue{
    .readSQL =
        "SELECT id, product_public_id, label_title, label_description "
        "FROM label_writeback_queue WHERE status = 'pending' "
        "ORDER BY created_at ASC, id ASC LIMIT ?",
    .keyAttr = "public_id",
    .failedMsg = "label writeback failed",
    .flushedMsg = "label writeback flushed",
    .table = "label_writeback_queue",
};

// The key column is an integer here, so this shape must be used with intKey true.
constexpr QueueShape kMaterialQueue{
    .readSQL =
        "SELECT id, material_id, label_title, label_description "
        "FROM material_label_writeback_queue WHERE status = 'pending' "
        "ORDER BY created_at ASC, id ASC LIMIT ?",
    .keyAttr = "material_id",
    .failedMsg = "material label writeback failed",
    .flushedMsg = "material label writeback flushed",
    .table = "material_label_writeback_queue",
};

// Copies the whole batch into memory, so the result set is gone before the caller pushes rows and
// updates the same table. intKey must fit the key column of the query: it decides whether the key
// is scanned as a number or as text.
base::Result<std::vector<QueuedEdit>> ReadQueue(const base::Context& ctx, store::Store& db,
                                                std::string_view sql, bool intKey) {
  BASE_ASSIGN_OR_RETURN(store::Rows rows, db.Query(ctx, sql, kLabelWritebackBatch));
  std::vector<QueuedEdit> out;
  while (rows.Next()) {
    QueuedEdit e;
    if (intKey) {
      int64_t key = 0;
      BASE_TRY(rows.Scan(e.id, key, e.title, e.description));
      e.key = key;
      e.keyText = std::to_string(key);
    } else {
      BASE_TRY(rows.Scan(e.id, e.keyText, e.title, e.description));
      e.key = e.keyText;
    }
    out.push_back(std::move(e));
  }
  // The loop also ends when reading breaks off; without this check a partial batch would pass for
  // a complete one.
  BASE_TRY(rows.Err());
  return out;
}

using PushFn = std::function<base::Status(const QueuedEdit&)>;

// Pushes one batch and records the outcome of each row. Only a failure to read the queue is
// returned as an error. Failed pushes and failed updates are logged and the result is still OK, so
// a caller cannot take OK to mean that the queue is empty.
base::Status FlushQueue(const base::Context& ctx, store::Store& db, const base::Logger& logger,
                        const QueueShape& shape, bool intKey, const PushFn& push) {
  BASE_ASSIGN_OR_RETURN(std::vector<QueuedEdit> rows, ReadQueue(ctx, db, shape.readSQL, intKey));
  int synced = 0;
  for (const QueuedEdit& row : rows) {
    base::Status pushed = push(row);
    if (!pushed.ok()) {
      const base::Error& err = pushed.error();
      if (intKey) {
        // The conversion back cannot fail, since ReadQueue made this text from an integer.
        logger.Warn(shape.failedMsg, {{shape.keyAttr, std::stoll(row.keyText)}, {"error", err}});
      } else {
        logger.Warn(shape.failedMsg, {{shape.keyAttr, row.keyText}, {"error", err}});
      }
      // Without an answer from the cloud the following rows would most likely fare the same, so
      // the flush stops here. The attempt is not counted, and time spent offline therefore never
      // turns a row into a failed one.
      if (!CloudAnswered(err)) break;
      // Both uses of attempts see the value from before the update. With a limit of 3, say, a row
      // at 1 goes to 2 and stays pending, and a row at 2 goes to 3 and becomes failed, which takes
      // it out of later reads.
      auto updated =
          db.Exec(ctx,
                  "UPDATE " + std::string(shape.table) +
                      " SET attempts = attempts + 1, error_message = ?, "
                      "status = CASE WHEN attempts + 1 >= ? THEN 'failed' ELSE 'pending' END "
                      "WHERE id = ?",
                  err.Message(), kLabelWritebackMaxAttempts, row.id);
      if (!updated.ok()) {
        logger.Warn("label writeback bookkeeping failed", {{"error", updated.error()}});
      }
      continue;
    }
    // Counted as soon as the cloud has accepted the edit, whether or not the update below
    // succeeds.
    ++synced;
    const std::string now = base::FormatRFC3339In(base::Time(std::chrono::system_clock::now()),
                                                  base::TimeZone::Local());
    auto updated = db.Exec(
        ctx,
        "UPDATE " + std::string(shape.table) + " SET status = 'synced', synced_at = ? WHERE id = ?",
        now, row.id);
    // The row then stays pending although the cloud has the edit, and a later flush sends it
    // again.
    if (!updated.ok()) {
      logger.Warn("label writeback bookkeeping failed", {{"error", updated.error()}});
    }
  }
  // Silent when nothing was sent. The total is the size of the batch read, including rows that
  // were refused or not reached.
  if (synced > 0) {
    logger.Info(shape.flushedMsg, {{"synced", synced}, {"total", rows.size()}});
  }
  return {};
}

// A query that fails also gives 0, so 0 does not prove that nothing is waiting. Failed rows are
// not counted.
int64_t CountPending(const base::Context& ctx, store::Store& db, std::string_view table) {
  int64_t n = 0;
  if (!db.QueryRow(ctx, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE status = 'pending'")
           .Scan(n)
           .ok()) {
    return 0;
  }
  return n;
}

// The mirror row follows the edit at once; a failure here leaves the queued
// row, which still reaches the cloud.
void ApplyLocally(const base::Context& ctx, store::Store& db, const base::Logger& logger,
                  std::string_view titleSQL, std::string_view descSQL, const store::Value& key,
                  const std::optional<std::string>& title,
                  const std::optional<std::string>& description) {
  // Title and description are written by separate statements, so a failure of one does not hold
  // back the other, and an unset field leaves the mirror's text as it is.
  if (title) {
    if (auto r = db.Exec(ctx, titleSQL, *title, key); !r.ok()) {
      logger.Debug("label edit not applied to the mirror", {{"error", r.error()}});
    }
  }
  if (description) {
    if (auto r = db.Exec(ctx, descSQL, *description, key); !r.ok()) {
      logger.Debug("label edit not applied to the mirror", {{"error", r.error()}});
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Products

base::Status LabelWriteback::QueueEdit(const base::Context& ctx, std::string_view publicID,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& description) {
  // Queued first: if the insert fails, the call returns before the mirror is touched, and the till
  // does not show an edit that would never be sent.
  BASE_TRY(db_.Exec(ctx,
                    "INSERT INTO label_writeback_queue (product_public_id, label_title, "
                    "label_description) VALUES (?, ?, ?)",
                    publicID, title, description));
  ApplyLocally(ctx, db_, logger_, "UPDATE products SET label_title = ? WHERE public_id = ?",
               "UPDATE products SET label_description = ? WHERE public_id = ?",
               store::Value(publicID), title, description);
  return {};
}

// The key is text here, so keyText is passed on as the public ID unchanged.
base::Status LabelWriteback::Flush(const base::Context& ctx) {
  return FlushQueue(ctx, db_, logger_, kProductQueue, false, [&](const QueuedEdit& e) {
    return api_.UpdateLabelFields(ctx, e.keyText, e.title, e.description);
  });
}

int64_t LabelWriteback::PendingCount(const base::Context& ctx) {
  return CountPending(ctx, db_, "label_writeback_queue");
}

// ---------------------------------------------------------------------------
// Materials

base::Status MaterialLabelWriteback::QueueEdit(const base::Context& ctx, int64_t materialID,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& description) {
  // As with products, the insert comes before the mirror update, so an edit that was not queued
  // changes nothing locally.
  BASE_TRY(db_.Exec(ctx,
                    "INSERT INTO material_label_writeback_queue (material_id, label_title, "
                    "label_description) VALUES (?, ?, ?)",
                    materialID, title, description));
  ApplyLocally(ctx, db_, logger_, "UPDATE materials SET label_title = ? WHERE id = ?",
               "UPDATE materials SET label_description = ? WHERE id = ?", store::Value(materialID),
               title, description);
  return {};
}

base::Status MaterialLabelWriteback::Flush(const base::Context& ctx) {
  return FlushQueue(ctx, db_, logger_, kMaterialQueue, true, [&](const QueuedEdit& e) {
    // Turns the text back into the integer it was made from in ReadQueue.
    return api_.UpdateMaterialLabelFields(ctx, std::stoll(e.keyText), e.title, e.description);
  });
}

int64_t MaterialLabelWriteback::PendingCount(const base::Context& ctx) {
  return CountPending(ctx, db_, "material_label_writeback_queue");
}

// ---------------------------------------------------------------------------
// Assets

base::Status AssetSync::EnqueueLabelWriteback(const base::Context& ctx, std::string_view publicID,
                                              const std::optional<std::string>& title,
                                              const std::optional<std::string>& description) {
  // Only queues the edit; unlike the other two queues, no mirror row is updated here.
  BASE_TRY(db_.Exec(ctx,
                    "INSERT INTO asset_label_writeback_queue (public_id, label_title, "
                    "label_description) VALUES (?, ?, ?)",
                    publicID, title, description));
  return {};
}

base::Status AssetSync::FlushLabelWriteback(const base::Context& ctx) {
  // This table has no status column in use: a row waits while both stamps are NULL, and setting
  // either one takes it out of the next read.
  BASE_ASSIGN_OR_RETURN(std::vector<QueuedEdit> rows,
                        ReadQueue(ctx, db_,
                                  "SELECT id, public_id, label_title, label_description "
                                  "FROM asset_label_writeback_queue "
                                  "WHERE synced_at IS NULL AND failed_at IS NULL "
                                  "ORDER BY created_at ASC, id ASC LIMIT ?",
                                  false));
  for (const QueuedEdit& row : rows) {
    base::Status pushed = api_.UpdateAssetLabelFields(ctx, row.keyText, row.title, row.description);
    if (!pushed.ok()) {
      logger_.Warn("asset label writeback failed",
                   {{"public_id", row.keyText}, {"err", pushed.error()}});
      // As in FlushQueue, no answer ends the flush and leaves the row's attempts unchanged.
      if (!CloudAnswered(pushed.error())) break;
      // Refused as often as the other queues allow: retired with its reason,
      // or a full batch of such rows would hold every later edit back.
      auto counted = db_.Exec(ctx,
                              "UPDATE asset_label_writeback_queue SET attempts = attempts + 1, "
                              "error_message = ?, failed_at = CASE WHEN attempts + 1 >= ? "
                              "THEN datetime('now') ELSE NULL END WHERE id = ?",
                              pushed.error().Message(), kLabelWritebackMaxAttempts, row.id);
      // If the count cannot be stored, the row keeps its old number of attempts and is tried again
      // by a later flush.
      if (!counted.ok()) {
        logger_.Warn("label writeback bookkeeping failed", {{"error", counted.error()}});
      }
      continue;
    }
    // SQLite's datetime('now') is UTC without an offset, whereas the other two queues store local
    // time in RFC 3339 form, so the stamps of the tables cannot be compared as text.
    auto updated = db_.Exec(
        ctx, "UPDATE asset_label_writeback_queue SET synced_at = datetime('now') WHERE id = ?",
        row.id);
    if (!updated.ok()) {
      logger_.Warn("label writeback bookkeeping failed", {{"error", updated.error()}});
    }
  }
  return {};
}

}  // namespace viza::connect
