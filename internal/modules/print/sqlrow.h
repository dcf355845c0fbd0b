// Small helpers shared by the repositories of this package: the SQLite time
// text forms and nullable text. Internal to the package.
//
// Thread-safety: free functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/modules/print/job_store.h"
#include "internal/store/store.h"

namespace viza::print::internal {

// NULL for an empty text.
inline store::Value NullIfEmpty(const std::string& s) {
  return s.empty() ? store::Value() : store::Value(s);
}
inline store::Value NullIfEmpty(const std::optional<std::string>& s) {
  return s && !s->empty() ? store::Value(*s) : store::Value();
}

// "?, ?, ?" for n values of an IN list.
inline std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// The jobs whose status is one of n given, oldest first: the tail of a
// job table's SELECT.
inline std::string StatusInTail(size_t n) {
  return "WHERE status IN (" + Placeholders(n) + ") ORDER BY created_at, id";
}

// Statements both job tables share; table is "print_jobs" or "receipt_jobs",
// never outside input, and errPrefix names the failure.
// The status, unless the ledger has already settled the job.
// Every row the query gives, each read by scan (a function of the rows and
// a T); errors of the query and of reading come back wrapped in errPrefix,
// those of scan as they are.
template <class T, class Scan>
base::Result<std::vector<T>> QueryJobs(store::Store& db, const base::Context& ctx,
                                       const std::string& sql, store::Args args, Scan scan,
                                       std::string_view errPrefix) {
  auto rows = db.QueryArgs(ctx, sql, args);
  if (!rows.ok()) return base::Wrap(rows.error(), errPrefix);
  std::vector<T> out;
  while (rows->Next()) {
    T j;
    base::Status st = scan(*rows, j);
    if (!st.ok()) {
      rows->Close();
      return st.error();
    }
    out.push_back(std::move(j));
  }
  base::Status st = rows->Err();
  rows->Close();
  if (!st.ok()) return base::Wrap(st.error(), errPrefix);
  return out;
}

// The id, status and next retry time of every row of table the tail (its
// WHERE, ORDER BY and LIMIT) selects.
base::Result<std::vector<JobRef>> QueryJobRefs(store::Store& db, const base::Context& ctx,
                                               std::string_view table, std::string_view tail,
                                               store::Args args, std::string_view errPrefix);

base::Status UpdateJobStatus(store::Store& db, const base::Context& ctx, std::string_view table,
                             std::string_view id, std::string_view status, std::string_view errText,
                             std::string_view errPrefix);
// One more attempt; the next retry at next, or the zero retry time.
base::Status IncrementJobAttempts(store::Store& db, const base::Context& ctx,
                                  std::string_view table, std::string_view id,
                                  std::optional<base::Time> next, std::string_view errPrefix);
// One state change of a job in one commit: a single statement, or one
// transaction when an image or a printed key goes with it. keysTable holds
// the table's printed keys; the prefixes name the failures.
struct JobChangeTexts {
  std::string_view table;
  std::string_view keysTable;
  std::string_view imagesTable;
  std::string_view status;  // the failure of the status write
  std::string_view image;
  std::string_view key;
};
// The same on a transaction of the caller's, whose commit it is.
base::Result<JobChangeResult> ApplyJobChangeIn(store::Querier& q, const base::Context& ctx,
                                               const JobChangeTexts& t, std::string_view id,
                                               const JobChange& c);
base::Result<JobChangeResult> ApplyJobChange(store::Store& db, const base::Context& ctx,
                                             const JobChangeTexts& t, std::string_view id,
                                             const JobChange& c);
// The job's rendered image, in imagesTable (print_job_images or
// receipt_job_images): kept out of the job's row, which every status change
// rewrites whole.
base::Status StoreJobImage(store::Querier& q, const base::Context& ctx,
                           std::string_view imagesTable, std::string_view id,
                           std::span<const uint8_t> png);
base::Status CacheJobImage(store::Store& db, const base::Context& ctx, std::string_view imagesTable,
                           std::string_view id, std::span<const uint8_t> png,
                           std::string_view errPrefix);

// A stored time: the datetime('now') form or RFC 3339; the zero time when
// absent or unreadable.
base::Time ReadTime(const std::optional<std::string>& text);
std::optional<base::Time> ReadOptionalTime(const std::optional<std::string>& text);

}  // namespace viza::print::internal
