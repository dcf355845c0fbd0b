/*
 * Turns the calls of ReceiptJobRepo into SQLite statements on the job, image and printed-key
 * tables. Reads of whole jobs share one column list and one join: query (lists) and getOne (a
 * single row) add a tail to them, and ScanReceiptJob fills the job. Work that is not particular to
 * receipts goes to the internal helpers, with this queue's table names and error texts. Save
 * enters a job as 'queued'; the list methods then pick jobs mainly by status.
 */
#include "internal/modules/print/receipt_jobs.h"

#include <fmt/format.h>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/textform.h"
#include "internal/modules/print/sqlrow.h"

namespace viza::print {
namespace {

// Oldest first, at most 100.
constexpr std::string_view kRetryReady =
    "WHERE status = 'queued' OR (status = 'retrying' AND next_retry_at <= "
    "datetime('now')) ORDER BY created_at, id LIMIT 100";

// The image is in receipt_job_images; rows stored before it keep theirs.
constexpr std::string_view kColumns =
    "id, idempotency_key, printer_id, station_id, status, payload, "
    "COALESCE(receipt_job_images.image, rendered_image), attempts, max_retries, next_retry_at, "
    "last_error, synced_at, sync_attempts, source, created_at, updated_at";
// The left join keeps jobs that have no cached image. The tails use unqualified column names, so
// receipt_job_images must not gain a column such as id or status: SQLite would reject the
// statement as ambiguous.
constexpr std::string_view kFrom =
    "receipt_jobs LEFT JOIN receipt_job_images ON receipt_job_images.job_id = receipt_jobs.id";

// The targets follow the order of kColumns, 16 of each, and must change together with it. R is a
// row of a list or the result of QueryRow; in the second case a missing row comes out of Scan as
// kNoRows, which getOne relies on.
template <class R>
base::Status ScanReceiptJob(const R& row, ReceiptJob& j) {
  int64_t attempts = 0, maxRetries = 0, syncAttempts = 0;
  std::optional<std::string> station, source, next, synced, created, updated;
  std::optional<store::Blob> image;
  BASE_TRY(row.Scan(j.ID, j.IdempotencyKey, j.PrinterID, station, j.Status, j.Payload, image,
                    attempts, maxRetries, next, j.LastError, synced, syncAttempts, source, created,
                    updated));
  j.StationID = station.value_or("");
  if (image) j.RenderedImage = std::move(image->bytes);
  j.Attempts = static_cast<int>(attempts);
  j.MaxRetries = static_cast<int>(maxRetries);
  j.NextRetryAt = internal::ReadOptionalTime(next);
  j.SyncedAt = internal::ReadOptionalTime(synced);
  j.SyncAttempts = static_cast<int>(syncAttempts);
  j.Source = source.value_or("");
  j.CreatedAt = internal::ReadTime(created);
  j.UpdatedAt = internal::ReadTime(updated);
  return {};
}

}  // namespace

// tail goes into the SQL as it stands, so it must be built from constants or StatusInTail;
// callers' values belong in args, one for each placeholder.
base::Result<std::vector<ReceiptJob>> ReceiptJobRepo::query(const base::Context& ctx,
                                                            std::string_view tail, store::Args args,
                                                            std::string_view errPrefix) {
  return internal::QueryJobs<ReceiptJob>(
      store_, ctx, fmt::format("SELECT {} FROM {} {}", kColumns, kFrom, tail), args,
      [](store::Rows& r, ReceiptJob& j) { return ScanReceiptJob(r, j); }, errPrefix);
}

base::Result<ReceiptJob> ReceiptJobRepo::getOne(const base::Context& ctx, std::string_view where,
                                                std::string_view arg, std::string notFound,
                                                std::string_view errPrefix) {
  ReceiptJob j;
  base::Status st = ScanReceiptJob(
      store_.QueryRow(ctx, fmt::format("SELECT {} FROM {} {}", kColumns, kFrom, where), arg), j);
  // Only a missing row becomes kReceiptJobNotFound, with notFound as its text. Other failures keep
  // their own error, so a caller does not take a broken store for an absent job.
  if (base::Is(st, store::kNoRows)) {
    return base::WrapWithText(base::Error(kReceiptJobNotFound), std::move(notFound));
  }
  if (!st.ok()) return base::Wrap(st.error(), errPrefix);
  return j;
}

// Fills in missing values, inserts one row and then copies what was stored back into job. On
// failure Status, Source and the times are untouched, but an ID generated here stays. An empty
// Payload is stored as "{}" and left empty in job. If q is a transaction, a later rollback does
// not undo the fields set in job.
base::Status ReceiptJobRepo::Save(store::Querier& q, const base::Context& ctx, ReceiptJob& job) {
  if (job.ID.empty()) {
    BASE_ASSIGN_OR_RETURN(job.ID, base::NewULID());
  }
  std::string payload = job.Payload.empty() ? "{}" : job.Payload;
  if (!base::IsValidJSON(payload)) {
    return base::Wrap(base::Error("not valid JSON"), "marshal receipt payload");
  }
  std::string source = job.Source.empty() ? "cloud" : job.Source;
  // The time is written in datetime('now')'s form and given back as stored.
  const base::Time now = std::chrono::floor<std::chrono::seconds>(base::Now());
  const std::string at = base::FormatSQLiteTime(now);
  auto r = q.Exec(
      ctx,
      "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, station_id, status, payload, "
      "max_retries, source, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?)",
      job.ID, job.IdempotencyKey, job.PrinterID, job.StationID, payload, job.MaxRetries, source, at,
      at);
  if (!r.ok()) {
    // Only the key's own index means "already submitted".
    if (store::IsUniqueViolation(r.error(), "receipt_jobs.idempotency_key")) {
      return kDuplicateIdempotencyKey;
    }
    return base::Wrap(r.error(), "save receipt job");
  }
  job.Status = std::string(kReceiptQueued);
  job.Source = source;
  job.CreatedAt = job.UpdatedAt = now;
  return {};
}

base::Result<ReceiptJob> ReceiptJobRepo::Get(const base::Context& ctx, std::string_view id) {
  return getOne(ctx, "WHERE id = ?", id, fmt::format("receipt job {} not found", base::Quote(id)),
                "get receipt job");
}

base::Result<ReceiptJob> ReceiptJobRepo::GetByIdempotencyKey(const base::Context& ctx,
                                                             std::string_view key) {
  return getOne(ctx, "WHERE idempotency_key = ?", key,
                fmt::format("receipt job with key {} not found", base::Quote(key)),
                "get receipt job by key");
}

// An invalid payload makes the CASE give NULL, and NULL = ? is not true, so that row is passed
// over. Save writes created_at in whole seconds, so two jobs can tie; id then decides, and
// generated ULIDs sort by their millisecond.
base::Result<ReceiptJob> ReceiptJobRepo::GetByCloudJobID(const base::Context& ctx,
                                                         std::string_view cloudJobID) {
  // A payload that is not JSON must not fail the whole search.
  return getOne(ctx,
                "WHERE CASE WHEN json_valid(payload) THEN json_extract(payload, "
                "'$._print.cloud_job_id') END = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                cloudJobID,
                fmt::format("receipt job for cloud job {} not found", base::Quote(cloudJobID)),
                "get receipt job by cloud id");
}

base::Status ReceiptJobRepo::UpdateStatus(const base::Context& ctx, std::string_view id,
                                          std::string_view status, std::string_view errText) {
  return internal::UpdateJobStatus(store_, ctx, "receipt_jobs", id, status, errText,
                                   "update receipt job status");
}

base::Status ReceiptJobRepo::IncrementAttempts(const base::Context& ctx, std::string_view id,
                                               std::optional<base::Time> next) {
  return internal::IncrementJobAttempts(store_, ctx, "receipt_jobs", id, next,
                                        "increment receipt job attempts");
}

// The image table is read before rendered_image in kColumns, so a newly cached image hides one
// kept in the job row.
base::Status ReceiptJobRepo::CacheImage(const base::Context& ctx, std::string_view id,
                                        std::span<const uint8_t> png) {
  return internal::CacheJobImage(store_, ctx, "receipt_job_images", id, png, "cache receipt image");
}

namespace {
// The order matters: job, printed-key and image tables, then the error prefixes for status, image
// and printed key. The prefixes equal those of UpdateStatus, CacheImage and RecordPrintedKey; keep
// them alike.
const internal::JobChangeTexts kReceiptTexts = {
    "receipt_jobs",        "receipt_printed_keys",
    "receipt_job_images",  "update receipt job status",
    "cache receipt image", "record receipt printed key"};
}  // namespace

base::Result<JobChangeResult> ReceiptJobRepo::Apply(const base::Context& ctx, std::string_view id,
                                                    const JobChange& change) {
  return internal::ApplyJobChange(store_, ctx, kReceiptTexts, id, change);
}

base::Result<JobChangeResult> ReceiptJobRepo::Apply(store::Querier& q, const base::Context& ctx,
                                                    std::string_view id, const JobChange& change) {
  return internal::ApplyJobChangeIn(q, ctx, kReceiptTexts, id, change);
}

base::Result<std::vector<ReceiptJob>> ReceiptJobRepo::ListByStatus(
    const base::Context& ctx, const std::vector<std::string>& statuses) {
  // No status can match no job, and going on would ask for an IN list without placeholders.
  if (statuses.empty()) return std::vector<ReceiptJob>{};
  std::vector<store::Value> args(statuses.begin(), statuses.end());
  return query(ctx, internal::StatusInTail(statuses.size()), args, "list receipt jobs by status");
}

// kRetryReady compares next_retry_at with datetime('now') as text, so both must have the form
// '2024-01-01 00:00:03' in UTC to order correctly. A 'retrying' row with a NULL next_retry_at is
// not selected; a 'queued' row needs no time.
base::Result<std::vector<ReceiptJob>> ReceiptJobRepo::ListRetryReady(const base::Context& ctx) {
  return query(ctx, kRetryReady, {}, "list retry-ready receipt jobs");
}

base::Result<std::vector<JobRef>> ReceiptJobRepo::ListRefsByStatus(
    const base::Context& ctx, const std::vector<std::string>& statuses) {
  if (statuses.empty()) return std::vector<JobRef>{};
  std::vector<store::Value> args(statuses.begin(), statuses.end());
  return internal::QueryJobRefs(store_, ctx, "receipt_jobs",
                                internal::StatusInTail(statuses.size()), args,
                                "list receipt jobs by status");
}

base::Result<std::vector<JobRef>> ReceiptJobRepo::ListRetryReadyRefs(const base::Context& ctx) {
  return internal::QueryJobRefs(store_, ctx, "receipt_jobs", kRetryReady, {},
                                "list retry-ready receipt jobs");
}

// next_retry_at is not looked at and there is no limit, so jobs that are not yet due are listed
// too.
base::Result<std::vector<ReceiptJob>> ReceiptJobRepo::ListRetryingForPrinter(
    const base::Context& ctx, std::string_view printerID) {
  const store::Value args[] = {store::Value(printerID)};
  return query(ctx, "WHERE status = 'retrying' AND printer_id = ? ORDER BY created_at, id", args,
               "list retrying receipt jobs for printer");
}

base::Result<std::vector<JobRef>> ReceiptJobRepo::ListFailedForNoPrinter(
    const base::Context& ctx, std::chrono::seconds within) {
  // One hour becomes "-3600 seconds", a modifier datetime() applies to the current time.
  const std::string since = fmt::format("-{} seconds", within.count());
  const store::Value args[] = {store::Value(since)};
  // The cause is recognised by the end of last_error alone; the leading % allows for prefixes
  // added by wrapping. If the stored wording changes, this pattern must change with it or the jobs
  // are no longer found.
  return internal::QueryJobRefs(store_, ctx, "receipt_jobs",
                                "WHERE status = 'failed' AND printer_id = '' "
                                "AND last_error LIKE '%no receipt printer is set up on this till' "
                                "AND created_at >= datetime('now', ?) ORDER BY created_at, id",
                                args, "list receipt jobs that found no printer");
}

// MarkSynced takes a job out of 'printed' and so out of this search. Jobs updated in the same
// second are decided by the highest id.
base::Result<std::optional<ReceiptJob>> ReceiptJobRepo::LastPrinted(const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(
      std::vector<ReceiptJob> jobs,
      query(ctx, "WHERE status = 'printed' ORDER BY updated_at DESC, id DESC LIMIT 1", {},
            "last printed receipt job"));
  if (jobs.empty()) return std::optional<ReceiptJob>();
  return std::optional<ReceiptJob>(std::move(jobs.front()));
}

base::Result<std::vector<ReceiptJob>> ReceiptJobRepo::ListUnsynced(const base::Context& ctx,
                                                                   int n) {
  // SQLite reads LIMIT 0 as no rows and a negative LIMIT as no limit at all, so neither is passed
  // on.
  if (n < 1) n = 100;
  const store::Value args[] = {store::Value(n)};
  // A job with 9 failed reports is still listed; one more IncrementSyncAttempts makes it 10 and it
  // drops out, so failing jobs cannot fill the front of the list for good.
  return query(ctx,
               "WHERE synced_at IS NULL AND source = 'local' AND status = 'printed' AND "
               "sync_attempts < 10 ORDER BY created_at, id LIMIT ?",
               args, "list unsynced receipt jobs");
}

base::Status ReceiptJobRepo::IncrementSyncAttempts(const base::Context& ctx, std::string_view id,
                                                   std::string_view errText) {
  auto r = store_.Exec(ctx,
                       // updated_at stays the print time the report carries.
                       "UPDATE receipt_jobs SET sync_attempts = sync_attempts + 1, last_error = ? "
                       "WHERE id = ?",
                       internal::NullIfEmpty(std::string(errText)), id);
  if (!r.ok()) return base::Wrap(r.error(), "increment receipt job sync attempts");
  return {};
}

base::Status ReceiptJobRepo::MarkSynced(const base::Context& ctx, std::string_view id) {
  // Status and synced_at change in one statement, so the job leaves LastPrinted and ListUnsynced
  // together. Unlike IncrementSyncAttempts, this moves updated_at from the print time to the sync
  // time.
  auto r = store_.Exec(ctx,
                       "UPDATE receipt_jobs SET synced_at = datetime('now'), "
                       "updated_at = datetime('now'), status = 'synced' WHERE id = ?",
                       id);
  if (!r.ok()) return base::Wrap(r.error(), "mark receipt job synced");
  return {};
}

base::Status ReceiptJobRepo::RecordPrintedKey(const base::Context& ctx, std::string_view key,
                                              std::string_view jobID) {
  // With k1 recorded for J1, recording k1 for J2 succeeds and keeps J1. This rests on
  // idempotency_key being unique in the table.
  auto r = store_.Exec(
      ctx, "INSERT OR IGNORE INTO receipt_printed_keys (idempotency_key, job_id) VALUES (?, ?)",
      key, jobID);
  if (!r.ok()) return base::Wrap(r.error(), "record receipt printed key");
  return {};
}

base::Result<bool> ReceiptJobRepo::HasPrintedKey(store::Querier& q, const base::Context& ctx,
                                                 std::string_view key) {
  int64_t n = 0;
  // COUNT(*) gives a row even when nothing matches, so an unknown key reads as 0 and false, not as
  // kNoRows.
  base::Status st =
      q.QueryRow(ctx, "SELECT COUNT(*) FROM receipt_printed_keys WHERE idempotency_key = ?", key)
          .Scan(n);
  if (!st.ok()) return base::Wrap(st.error(), "check receipt printed key");
  return n > 0;
}

}  // namespace viza::print
