/*
 * Writes job state to the tables named by the caller and reads it back; table names are formatted
 * into the SQL, while values are bound as parameters. A state change enters through
 * ApplyJobChange, which chooses between a lone statement and a transaction and leaves the work to
 * ApplyJobChangeIn. That stores the image, then the guarded status, then the printed key. Only a
 * failed status write ends the change; image and key failures travel inside the result.
 * QueryJobRefs reads rows back, with ReadOptionalTime turning their nullable text into times.
 */
#include "internal/modules/print/sqlrow.h"

#include <fmt/format.h>

namespace viza::print::internal {

base::Status UpdateJobStatus(store::Store& db, const base::Context& ctx, std::string_view table,
                             std::string_view id, std::string_view status, std::string_view errText,
                             std::string_view errPrefix) {
  // A job in one of the three listed statuses matches no row, and the row count is not looked at
  // here, so the caller gets ok without learning that nothing changed. An empty errText binds NULL
  // and so clears an earlier error.
  auto r =
      db.Exec(ctx,
              fmt::format("UPDATE {} SET status = ?, last_error = ?, "
                          "updated_at = datetime('now') "
                          "WHERE id = ? AND status NOT IN ('held', 'cancelled', 'unconfirmed')",
                          table),
              status, NullIfEmpty(std::string(errText)), id);
  if (!r.ok()) return base::Wrap(r.error(), errPrefix);
  return {};
}

base::Status IncrementJobAttempts(store::Store& db, const base::Context& ctx,
                                  std::string_view table, std::string_view id,
                                  std::optional<base::Time> next, std::string_view errPrefix) {
  // There is no status guard in this statement, so a held or cancelled job is counted too. Without
  // a next time the column gets kZeroRetryTime rather than NULL.
  std::string at = next ? base::FormatSQLiteTime(*next) : std::string(kZeroRetryTime);
  auto r = db.Exec(ctx,
                   fmt::format("UPDATE {} SET attempts = attempts + 1, next_retry_at = ?, "
                               "updated_at = datetime('now') WHERE id = ?",
                               table),
                   at, id);
  if (!r.ok()) return base::Wrap(r.error(), errPrefix);
  return {};
}

base::Result<JobChangeResult> ApplyJobChangeIn(store::Querier& q, const base::Context& ctx,
                                               const JobChangeTexts& t, std::string_view id,
                                               const JobChange& c) {
  // The guard is the whole statement's: a job the ledger has settled keeps
  // its row, attempts included.
  const std::string sql = fmt::format(
      "UPDATE {} SET status = ?, last_error = ?, {}updated_at = datetime('now') "
      "WHERE id = ? AND status NOT IN ('held', 'cancelled', 'unconfirmed'){}",
      t.table, c.CountAttempt ? "attempts = attempts + 1, next_retry_at = ?, " : "",
      c.From.empty() ? "" : " AND status = ?");
  JobChangeResult out;
  // A failed image write is only noted in ImageErr, and the status is still written. The image
  // goes in before the guard is tested, so it is stored even when the status stays as it was.
  if (!c.Image.empty()) {
    if (auto r = StoreJobImage(q, ctx, t.imagesTable, id, c.Image); !r.ok()) {
      out.ImageErr = base::Wrap(r.error(), t.image);
    }
  }
  // The values must follow the order of the question marks in sql: status, error, retry time, id,
  // From. With CountAttempt and From both set there are five; with neither, three.
  std::vector<store::Value> args{store::Value(c.Status), NullIfEmpty(std::string(c.Error))};
  if (c.CountAttempt) {
    args.emplace_back(c.NextRetry ? base::FormatSQLiteTime(*c.NextRetry)
                                  : std::string(kZeroRetryTime));
  }
  args.emplace_back(id);
  if (!c.From.empty()) args.emplace_back(c.From);
  base::Result<store::ExecResult> r = q.ExecArgs(ctx, sql, args);
  if (!r.ok()) return base::Wrap(r.error(), t.status);
  // No row matching is not an error: the id is unknown, the job is settled, or its status is no
  // longer From. Applied is how the caller tells.
  out.Applied = r->RowsAffected > 0;
  // The key is recorded whether or not the status applied. OR IGNORE passes over a row that would
  // break a uniqueness rule instead of failing.
  if (!c.PrintedKey.empty()) {
    auto k = q.Exec(ctx,
                    fmt::format("INSERT OR IGNORE INTO {} (idempotency_key, job_id) VALUES (?, ?)",
                                t.keysTable),
                    c.PrintedKey, id);
    if (!k.ok()) out.KeyErr = base::Wrap(k.error(), t.key);
  }
  return out;
}

base::Result<JobChangeResult> ApplyJobChange(store::Store& db, const base::Context& ctx,
                                             const JobChangeTexts& t, std::string_view id,
                                             const JobChange& c) {
  // A lone UPDATE is atomic by itself, so it needs no explicit transaction. Adding another write
  // to ApplyJobChangeIn means adding its condition here.
  if (c.Image.empty() && c.PrintedKey.empty() && !c.Deferred && !c.Synced) {
    return ApplyJobChangeIn(db, ctx, t, id, c);
  }
  base::Result<JobChangeResult> out = JobChangeResult{};
  // The result leaves through out, since the callback can return only a status. ImageErr and
  // KeyErr are not returned as errors here, so they do not fail the transaction.
  auto commit = [&](store::TxHandle& tx) -> base::Status {
    out = ApplyJobChangeIn(tx, ctx, t, id, c);
    if (!out.ok()) return out.error();
    return {};
  };
  // Synced is tested before Deferred, so with both set Deferred has no effect. The ticket reaches
  // the caller in Sync.
  if (c.Synced) {
    auto ticket = db.TxSyncLater(ctx, commit, c.Synced);
    if (!ticket.ok()) return ticket.error();
    out->Sync = *ticket;
    return out;
  }
  BASE_TRY(c.Deferred ? db.TxDeferred(ctx, commit) : db.Tx(ctx, commit));
  return out;
}

base::Result<std::vector<JobRef>> QueryJobRefs(store::Store& db, const base::Context& ctx,
                                               std::string_view table, std::string_view tail,
                                               store::Args args, std::string_view errPrefix) {
  // The tail follows the table name word for word, so its placeholders must match args in number
  // and order.
  return QueryJobs<JobRef>(
      db, ctx, fmt::format("SELECT id, status, next_retry_at FROM {} {}", table, tail), args,
      [](store::Rows& r, JobRef& j) -> base::Status {
        std::optional<std::string> next;
        BASE_TRY(r.Scan(j.ID, j.Status, next));
        j.NextRetryAt = ReadOptionalTime(next);
        return {};
      },
      errPrefix);
}

// IS NOT treats NULL as an ordinary value, so a stored NULL is replaced; with <> the comparison
// would give NULL and skip the update.
base::Status StoreJobImage(store::Querier& q, const base::Context& ctx,
                           std::string_view imagesTable, std::string_view id,
                           std::span<const uint8_t> png) {
  // An image equal to the stored one is not written again.
  auto r = q.Exec(ctx,
                  fmt::format("INSERT INTO {} (job_id, image) VALUES (?, ?) "
                              "ON CONFLICT (job_id) DO UPDATE SET image = excluded.image "
                              "WHERE image IS NOT excluded.image",
                              imagesTable),
                  id, store::Blob{{png.begin(), png.end()}});
  if (!r.ok()) return r.error();
  return {};
}

base::Status CacheJobImage(store::Store& db, const base::Context& ctx, std::string_view imagesTable,
                           std::string_view id, std::span<const uint8_t> png,
                           std::string_view errPrefix) {
  if (auto st = StoreJobImage(db, ctx, imagesTable, id, png); !st.ok()) {
    return base::Wrap(st.error(), errPrefix);
  }
  return {};
}

// NULL, empty text and text that neither parser accepts all give nullopt, so a caller cannot tell
// a damaged time from an absent one.
std::optional<base::Time> ReadOptionalTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (auto t = base::ParseSQLiteTime(*text); t.ok()) return *t;
  if (auto t = base::ParseRFC3339(*text); t.ok()) return *t;
  return std::nullopt;
}

base::Time ReadTime(const std::optional<std::string>& text) {
  return ReadOptionalTime(text).value_or(base::Time{});
}

}  // namespace viza::print::internal
