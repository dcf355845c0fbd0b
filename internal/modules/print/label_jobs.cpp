/*
 * Keeps label print jobs in the print_jobs table and answers the queue's and the history's
 * questions about them. Whole jobs are read through one column list, one join and ScanJob, with
 * each list adding only its own WHERE and ORDER BY text. State changes, attempts and images go
 * through shared helpers in internal, which are told which tables to use. Voiding, batch counts
 * and printed keys are single SQL statements here, with their conditions inside the statement and
 * not in a read beforehand.
 */
#include "internal/modules/print/label_jobs.h"

#include <fmt/format.h>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/textform.h"
#include "internal/modules/print/sqlrow.h"
#include "internal/storetime/storetime.h"

namespace viza::print {
namespace {

// Oldest first, at most 100.
constexpr std::string_view kRetryReady =
    "WHERE status = 'pending' OR (status = 'retrying' AND next_retry_at <= "
    "datetime('now')) ORDER BY created_at, id LIMIT 100";

// The image is in print_job_images; rows stored before it keep theirs.
constexpr std::string_view kColumns =
    "id, idempotency_key, printer_id, status, payload, label_spec, copies, "
    "COALESCE(print_job_images.image, rendered_image), attempts, max_retries, next_retry_at, "
    "last_error, created_at, updated_at, batch_id, item_type, item_public_id, print_date, "
    "voided_at, void_reason, voided_copies";
// A left join, so a job without a stored image is still listed. The column list and the tails name
// print_jobs columns without a table prefix; a column of the same name in print_job_images, such
// as id or status, would make those queries ambiguous and fail.
constexpr std::string_view kFrom =
    "print_jobs LEFT JOIN print_job_images ON print_job_images.job_id = print_jobs.id";

// Reads by position: the targets must stay in the order of kColumns, and a column added there
// needs its target at the same place here. It is a template so that a single row and a row of a
// list share it.
template <class R>
base::Status ScanJob(const R& row, PrintJob& j) {
  int64_t copies = 1, attempts = 0, maxRetries = 0, voided = 0;
  std::optional<store::Blob> image;
  std::optional<std::string> next, created, updated, voidedAt;
  BASE_TRY(row.Scan(j.ID, j.IdempotencyKey, j.PrinterID, j.Status, j.Payload, j.LabelSpec, copies,
                    image, attempts, maxRetries, next, j.LastError, created, updated, j.BatchID,
                    j.ItemType, j.ItemPublicID, j.PrintDate, voidedAt, j.VoidReason, voided));
  // The same floor as in Save, so a stored count below 1 reads as one copy.
  j.Copies = copies < 1 ? 1 : static_cast<int>(copies);
  if (image) j.RenderedImage = std::move(image->bytes);
  j.Attempts = static_cast<int>(attempts);
  j.MaxRetries = static_cast<int>(maxRetries);
  j.NextRetryAt = internal::ReadOptionalTime(next);
  j.CreatedAt = internal::ReadTime(created);
  j.UpdatedAt = internal::ReadTime(updated);
  j.VoidedAt = internal::ReadOptionalTime(voidedAt);
  j.VoidedCopies = static_cast<int>(voided);
  return {};
}

// The JSON text to store: "{}" for none; text that is not JSON is refused.
base::Result<std::string> StoredJSON(const std::string& text) {
  // No text is a valid case, stored as an empty object; only text that is present has to parse.
  if (text.empty()) return std::string("{}");
  if (!base::IsValidJSON(text)) return base::Error("not valid JSON");
  return text;
}

}  // namespace

// The store's local day as a half-open range of UTC texts, comparable with created_at. In a zone
// one hour ahead of UTC, 23:30 UTC is already 00:30 of the next local day, so the range runs from
// 23:00 UTC that evening to 23:00 UTC the evening after.
DayBounds StoreDayBounds(base::Time now) {
  const date::time_zone* zone = storetime::Location();
  auto sysNow = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto local = zone->to_local(sysNow);
  auto midnight = std::chrono::floor<std::chrono::days>(local);
  auto next = midnight + std::chrono::days(1);
  // Midnight may fall in a gap or repeat; the earliest instant is the start.
  auto start = zone->to_sys(midnight, date::choose::earliest);
  // Converted on its own and not taken as start plus 24 hours, since a day on which the clocks
  // change is shorter or longer.
  auto end = zone->to_sys(next, date::choose::earliest);
  return DayBounds{base::FormatSQLiteTime(start), base::FormatSQLiteTime(end)};
}

// The tail goes into the SQL as it stands, so callers pass only fixed text with ? marks; values
// travel in args, in the order of the marks.
base::Result<std::vector<PrintJob>> JobRepo::query(const base::Context& ctx, std::string_view tail,
                                                   store::Args args) {
  return internal::QueryJobs<PrintJob>(
      store_, ctx, fmt::format("SELECT {} FROM {} {}", kColumns, kFrom, tail), args,
      [](store::Rows& r, PrintJob& j) { return ScanJob(r, j); }, "query jobs");
}

// Inserts a new job. An empty ID is filled in first and stays set even when the insert fails, so
// after a duplicate key the caller holds an ID that has no row. Status and Copies are written back
// only once the row exists.
base::Status JobRepo::Save(const base::Context& ctx, PrintJob& job) {
  if (job.ID.empty()) {
    BASE_ASSIGN_OR_RETURN(job.ID, base::NewULID());
  }
  auto payload = StoredJSON(job.Payload);
  if (!payload.ok()) return base::Wrap(payload.error(), "marshal payload");
  auto spec = StoredJSON(job.LabelSpec);
  if (!spec.ok()) return base::Wrap(spec.error(), "marshal label spec");
  // A new row starts as printed or pending and nothing else; a job handed in with any other status
  // is stored as pending.
  std::string_view status = job.Status == kJobPrinted ? kJobPrinted : kJobPending;
  int copies = job.Copies < 1 ? 1 : job.Copies;
  auto r = store_.Exec(
      ctx,
      "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, label_spec, "
      "copies, max_retries, batch_id, item_type, item_public_id, print_date, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))",
      job.ID, job.IdempotencyKey, job.PrinterID, status, *payload, *spec, copies, job.MaxRetries,
      internal::NullIfEmpty(job.BatchID), internal::NullIfEmpty(job.ItemType),
      internal::NullIfEmpty(job.ItemPublicID), internal::NullIfEmpty(job.PrintDate));
  if (!r.ok()) {
    // Only the key's own index means "already submitted"; a clash of the job
    // id (or of the ledger row its trigger writes) is a real failure.
    if (store::IsUniqueViolation(r.error(), "print_jobs.idempotency_key")) {
      return kDuplicateIdempotencyKey;
    }
    return base::Wrap(r.error(), "save print job");
  }
  job.Status = std::string(status);
  job.Copies = copies;
  return {};
}

// ScanJob hands the store's error on, which lets a missing row be told from a failed read. The
// caller gets a "not found" error naming the id in place of kNoRows.
base::Result<PrintJob> JobRepo::Get(const base::Context& ctx, std::string_view id) {
  PrintJob j;
  base::Status st = ScanJob(
      store_.QueryRow(ctx, fmt::format("SELECT {} FROM {} WHERE id = ?", kColumns, kFrom), id), j);
  if (base::Is(st, store::kNoRows)) {
    return base::Error(fmt::format("print job {} not found", base::Quote(id)));
  }
  if (!st.ok()) return base::Wrap(st.error(), "get print job");
  return j;
}

base::Status JobRepo::UpdateStatus(const base::Context& ctx, std::string_view id,
                                   std::string_view status, std::string_view errText) {
  return internal::UpdateJobStatus(store_, ctx, "print_jobs", id, status, errText,
                                   "update job status");
}

base::Status JobRepo::IncrementAttempts(const base::Context& ctx, std::string_view id,
                                        std::optional<base::Time> next) {
  return internal::IncrementJobAttempts(store_, ctx, "print_jobs", id, next, "increment attempts");
}

// Writes to print_job_images and leaves the job row's rendered_image alone. Reads prefer the image
// stored here, so it takes over from one held in an older row.
base::Status JobRepo::CacheImage(const base::Context& ctx, std::string_view id,
                                 std::span<const uint8_t> png) {
  return internal::CacheJobImage(store_, ctx, "print_job_images", id, png, "cache image");
}

namespace {
// Filled by position: the job, key and image tables, then the error texts for the status, image
// and key steps.
const internal::JobChangeTexts kLabelTexts = {"print_jobs",       "printed_keys",
                                              "print_job_images", "update job status",
                                              "cache image",      "record printed key"};
}  // namespace

base::Result<JobChangeResult> JobRepo::Apply(const base::Context& ctx, std::string_view id,
                                             const JobChange& change) {
  return internal::ApplyJobChange(store_, ctx, kLabelTexts, id, change);
}

// Runs the change on the caller's querier, so it can be part of a transaction the caller has open.
base::Result<JobChangeResult> JobRepo::Apply(store::Querier& q, const base::Context& ctx,
                                             std::string_view id, const JobChange& change) {
  return internal::ApplyJobChangeIn(q, ctx, kLabelTexts, id, change);
}

base::Result<std::vector<PrintJob>> JobRepo::ListByStatus(
    const base::Context& ctx, const std::vector<std::string>& statuses) {
  // No statuses means no jobs here, unlike ListRecent, where an empty list means every status.
  if (statuses.empty()) return std::vector<PrintJob>{};
  std::vector<store::Value> args(statuses.begin(), statuses.end());
  return query(ctx, internal::StatusInTail(statuses.size()), args);
}

// Pending jobs are ready whatever their retry time. Retrying jobs compare next_retry_at as text
// with the current UTC time: kZeroRetryTime sorts before any current time, so such a job is ready
// at once, while a NULL time never matches and leaves the job out. With more than 100 ready, the
// rest show up only once older ones have changed state.
base::Result<std::vector<PrintJob>> JobRepo::ListRetryReady(const base::Context& ctx) {
  return query(ctx, kRetryReady, {});
}

base::Result<std::vector<JobRef>> JobRepo::ListRefsByStatus(
    const base::Context& ctx, const std::vector<std::string>& statuses) {
  if (statuses.empty()) return std::vector<JobRef>{};
  std::vector<store::Value> args(statuses.begin(), statuses.end());
  return internal::QueryJobRefs(store_, ctx, "print_jobs", internal::StatusInTail(statuses.size()),
                                args, "list jobs by status");
}

// Uses the same tail as ListRetryReady, so both pick jobs by one rule, but reads neither payload
// nor image.
base::Result<std::vector<JobRef>> JobRepo::ListRetryReadyRefs(const base::Context& ctx) {
  return internal::QueryJobRefs(store_, ctx, "print_jobs", kRetryReady, {},
                                "list retry-ready jobs");
}

// Ignores next_retry_at and has no limit: jobs whose retry time is still ahead are included.
base::Result<std::vector<PrintJob>> JobRepo::ListRetryingForPrinter(const base::Context& ctx,
                                                                    std::string_view printerID) {
  const store::Value args[] = {store::Value(printerID)};
  return query(ctx, "WHERE status = 'retrying' AND printer_id = ? ORDER BY created_at, id", args);
}

base::Result<std::vector<PrintJob>> JobRepo::ListRecent(const base::Context& ctx, int limit,
                                                        const std::vector<std::string>& statuses) {
  if (limit <= 0) limit = 50;
  std::vector<store::Value> args(statuses.begin(), statuses.end());
  // Added last because the LIMIT mark follows the status marks: for printed and failed with limit
  // 20 the values are printed, failed, 20.
  args.emplace_back(limit);
  std::string where = statuses.empty() ? ""
                                       : fmt::format("WHERE status IN ({}) ",
                                                     internal::Placeholders(statuses.size()));
  // created_at holds whole seconds, so the id orders jobs saved within the same second. The ULIDs
  // Save creates sort by their creation time in milliseconds.
  return query(ctx, where + "ORDER BY created_at DESC, id DESC LIMIT ?", args);
}

// Counts jobs, not copies, and by creation time: a job created before midnight and printed after
// it belongs to the earlier day. Voided jobs no longer count.
int64_t JobRepo::CountToday(const base::Context& ctx) {
  DayBounds day = StoreDayBounds(base::Now());
  int64_t n = 0;
  base::Status st = store_
                        .QueryRow(ctx,
                                  "SELECT COUNT(*) FROM print_jobs WHERE status = 'printed' AND "
                                  "created_at >= ? AND created_at < ?",
                                  day.start, day.end)
                        .Scan(n);
  // A failed query also gives 0, so callers cannot tell it from a day without prints.
  return st.ok() ? n : 0;
}

// Jobs of every status are included, voided ones too.
base::Result<std::vector<PrintJob>> JobRepo::ListByBatch(const base::Context& ctx,
                                                         std::string_view batchID) {
  const store::Value args[] = {store::Value(batchID)};
  return query(ctx, "WHERE batch_id = ? ORDER BY created_at DESC, id DESC", args);
}

base::Result<std::vector<PrintJob>> JobRepo::ListByItem(const base::Context& ctx,
                                                        std::string_view itemType,
                                                        std::string_view itemPublicID) {
  const store::Value args[] = {store::Value(itemType), store::Value(itemPublicID)};
  return query(ctx, "WHERE item_type = ? AND item_public_id = ? ORDER BY created_at DESC, id DESC",
               args);
}

// The status check is part of the update, so a second void of the same job matches no row and is
// refused, and the first reason stays. Setting voided_copies to copies makes the job add 0 to
// ValidLabelCount, whatever an earlier partial void had stored.
base::Status JobRepo::VoidJob(const base::Context& ctx, std::string_view id,
                              std::string_view reason) {
  auto r = store_.Exec(ctx,
                       "UPDATE print_jobs SET status = 'voided', voided_at = datetime('now'), "
                       "void_reason = ?, voided_copies = copies, updated_at = datetime('now') "
                       "WHERE id = ? AND status = 'printed'",
                       reason, id);
  if (!r.ok()) return base::Wrap(r.error(), "void job");
  if (r->RowsAffected == 0) {
    return base::Error(fmt::format("job {} not found or not in printed state", base::Quote(id)));
  }
  return {};
}

// Sets the number of voided copies and does not add to it: with 5 copies, a call with 2 leaves 3
// valid, and a later call with 3 leaves 2. The job stays printed. n must be below copies, so
// voiding all 5 is refused here and goes through VoidJob.
base::Status JobRepo::PartialVoidJob(const base::Context& ctx, std::string_view id, int n,
                                     std::string_view reason) {
  auto r = store_.Exec(ctx,
                       "UPDATE print_jobs SET voided_at = datetime('now'), void_reason = ?, "
                       "voided_copies = ?, updated_at = datetime('now') "
                       "WHERE id = ? AND status = 'printed' AND ? < copies",
                       reason, n, id, n);
  if (!r.ok()) return base::Wrap(r.error(), "partial void job");
  if (r->RowsAffected == 0) {
    return base::Error(
        fmt::format("job {} not found, not printed, or voided_copies >= copies", base::Quote(id)));
  }
  return {};
}

// Adds up the copies that still count. A printed job of 5 copies with 2 voided gives 3, and a
// fully voided job of 4 gives 0, so the batch has 3. SUM over no rows is NULL, which COALESCE
// turns into 0 for an unknown batch.
base::Result<int64_t> JobRepo::ValidLabelCount(const base::Context& ctx, std::string_view batchID) {
  int64_t n = 0;
  base::Status st = store_
                        .QueryRow(ctx,
                                  "SELECT COALESCE(SUM(copies - voided_copies), 0) FROM print_jobs "
                                  "WHERE batch_id = ? AND status IN ('printed', 'voided')",
                                  batchID)
                        .Scan(n);
  if (!st.ok()) return base::Wrap(st.error(), "valid label count");
  return n;
}

// With OR IGNORE, recording a key that is already there is not an error and leaves the first job
// id in place.
base::Status JobRepo::RecordPrintedKey(const base::Context& ctx, std::string_view key,
                                       std::string_view jobID) {
  auto r =
      store_.Exec(ctx, "INSERT OR IGNORE INTO printed_keys (idempotency_key, job_id) VALUES (?, ?)",
                  key, jobID);
  if (!r.ok()) return base::Wrap(r.error(), "record printed key");
  return {};
}

// Asks printed_keys and not the job's status, so voiding a job does not make its key look
// unprinted.
base::Result<bool> JobRepo::HasPrintedKey(const base::Context& ctx, std::string_view key) {
  int64_t n = 0;
  base::Status st =
      store_.QueryRow(ctx, "SELECT COUNT(*) FROM printed_keys WHERE idempotency_key = ?", key)
          .Scan(n);
  if (!st.ok()) return base::Wrap(st.error(), "check printed key");
  return n > 0;
}

// Ends jobs as failed, not cancelled, which takes them out of both retry lists. Held and
// unconfirmed jobs are not touched. Returns how many rows were changed; an empty reason is stored
// as NULL.
base::Result<int64_t> JobRepo::CancelActive(const base::Context& ctx, std::string_view reason) {
  auto r = store_.Exec(ctx,
                       "UPDATE print_jobs SET status = 'failed', last_error = ?, "
                       "updated_at = datetime('now') "
                       "WHERE status IN ('pending', 'rendering', 'printing', 'retrying')",
                       internal::NullIfEmpty(std::string(reason)));
  if (!r.ok()) return base::Wrap(r.error(), "cancel active jobs");
  return r->RowsAffected;
}

}  // namespace viza::print
