// The ledger's rows, staff controls and reads. The print path is in
// activity_submit.cpp and the monitor in activity_monitor.cpp.
#include "internal/modules/print/activity.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "internal/base/json.h"
#include "internal/base/textform.h"
#include "internal/modules/print/activity_internal.h"
#include "internal/modules/print/sqlrow.h"

namespace viza::print {

using internal::IsOneOf;

namespace internal {

// Compares whole strings, case included. An empty set gives false.
bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

// Counts bytes that begin a UTF-8 code point, those whose top bits are not 10, and cuts before
// number n + 1, so a character is not split. With "aéb" and n = 2, the 'b' at byte 3 finds two
// points counted and the result is the three bytes of "aé".
std::string CutCodePoints(const std::string& s, size_t n) {
  size_t points = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (points == n) return s.substr(0, i);
      ++points;
    }
  }
  return s;
}

// The end is exclusive: a review that runs until 10:30:00 no longer holds at 10:30:00. A missing
// time gives false.
bool ReviewValid(const std::optional<std::string>& reviewedUntil, base::Time now) {
  std::optional<base::Time> t = ReadOptionalTime(reviewedUntil);
  return t && *t > now;
}

// Keeps kActivityJobNotFound as the error beneath a text that names the job.
base::Error NotFound(std::string_view jobID) {
  return base::WrapWithText(kActivityJobNotFound,
                            fmt::format("print job {} not found", base::Quote(jobID)));
}

// Any queue other than receipt gives print_jobs, so callers must first rule out external and
// expectation rows. The result goes straight into SQL text and must stay one of these literals.
std::string_view JobTable(std::string_view queue) {
  return queue == kActivityQueueReceipt ? "receipt_jobs" : "print_jobs";
}

}  // namespace internal

namespace {

// A sort key that puts work still under way ahead of the rest. It relies on print_activity having
// the alias a.
constexpr std::string_view kActiveFirst =
    "CASE WHEN a.status IN ('held', 'queued', 'retrying', 'submitted', 'processing', "
    "'submitting') THEN 0 ELSE 1 END";

// The local printer that the stored id names, by local id first, then by
// cloud id; column is what to take of it.
std::string PrinterOf(std::string_view column) {
  // Column is pasted into the SQL and must be a fixed name. Several printers may share a cloud id;
  // the lowest rowid wins, which keeps the answer the same between reads. With no match the result
  // is NULL, and page() supplies the fallback.
  return fmt::format(
      "COALESCE((SELECT pp.{0} FROM printers pp WHERE pp.id = a.printer_id), "
      "(SELECT pp.{0} FROM printers pp WHERE pp.server_id = a.printer_id ORDER BY pp.rowid "
      "LIMIT 1))",
      column);
}

// A field of the job's own payload: `receipt` over the receipt job's row (r),
// `label` for a label job; NULL for other queues or a payload that does not read.
std::string JobPayloadField(std::string_view receipt, std::string_view label) {
  // For receipts the json_valid test sits in the subquery, so a damaged payload yields no row and
  // thus NULL. The label expression is used as given and must bring its own test.
  return fmt::format(
      "CASE a.queue WHEN 'receipt' THEN (SELECT {} FROM receipt_jobs r WHERE r.id = a.job_id "
      "AND json_valid(r.payload)) WHEN 'label' THEN {} END",
      receipt, label);
}

// The stored printer id equals the given local id or that printer's cloud id.
constexpr std::string_view kForPrinter =
    "(a.printer_id = ? OR a.printer_id = (SELECT server_id FROM printers WHERE id = ?))";

// Gives lower-case hex, two characters a byte, so the 32-byte digest becomes 64 characters.
// ExpectStation builds its job ids from it.
base::Result<std::string> SHA256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256 failed");
  }
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

// Takes the ledger mutex unless this thread already has it. In that case held_ stays false and the
// caller returns kLedgerReentered, where a second lock would deadlock. Reading owner_ before
// locking works because a thread's own id can be there only if that thread stored it.
Activity::Guard::Guard(Activity& a) : a_(a) {
  if (a_.owner_.load() == std::this_thread::get_id()) return;
  a_.mu_.lock();
  a_.owner_.store(std::this_thread::get_id());
  held_ = true;
}

// The owner is cleared before the mutex is released; done the other way round, it could wipe the
// id of the next thread to lock. A guard that was refused must leave the outer guard's lock alone.
Activity::Guard::~Guard() {
  if (!held_) return;
  a_.owner_.store(std::thread::id{});
  a_.mu_.unlock();
}

// Lets go for a while but keeps held_ true, so Lock() must follow before the guard ends, or the
// destructor would unlock a mutex it does not own.
void Activity::Guard::Unlock() {
  if (!held_) return;
  a_.owner_.store(std::thread::id{});
  a_.mu_.unlock();
}

void Activity::Guard::Lock() {
  if (!held_) return;
  a_.mu_.lock();
  a_.owner_.store(std::this_thread::get_id());
}

// Waits for a hand-over of this job to end. It returns false at once, with the ledger still
// locked, if none is under way. Otherwise the ledger is unlocked during the wait, so after true
// the caller must read its row again.
bool Activity::waitHandOver(Guard& g, std::string_view jobID) {
  std::unique_lock lock(handingMu_);
  if (!handing_.contains(jobID)) return false;
  lock.unlock();
  g.Unlock();
  lock.lock();
  // The predicate is tested before sleeping, so a hand-over that ended between the two locks is
  // not waited for in vain.
  handingCv_.wait(lock, [&] { return !handing_.contains(jobID); });
  // Released before the ledger is locked again, so this thread does not hold handingMu_ while it
  // waits for mu_.
  lock.unlock();
  g.Lock();
  return true;
}

// capture may be empty; Capture() then begins with a blank attribution.
Activity::Activity(store::Store& db, drivers::PrinterDriver& driver, CaptureFunc capture,
                   const base::Clock& clock, base::Logger logger)
    : db_(db), driver_(driver), capture_(std::move(capture)), clock_(clock), logger_(logger) {}

// Uses the injected clock and the text form the tables store. Methods that write several values
// take it once into a local, so that they share one stamp.
std::string Activity::now() const { return base::FormatSQLiteTime(clock_.Now()); }

// Null when the driver cannot follow jobs in the OS queue; Cancel then refuses jobs that have left
// the ledger.
drivers::TrackedPrinterDriver* Activity::tracked() const { return drivers::AsTracked(&driver_); }

// Null when the driver cannot resume a held OS job; Release then sends staff to the OS queue.
drivers::HoldablePrinterDriver* Activity::holdable() const { return drivers::AsHoldable(&driver_); }

// Starts from what capture_ reports now and lays the job's own facts over it. Kind and station
// snapshot come from base for any source. Cloud work also takes staff and cloud job id from base,
// since the person at this till did not order it.
Attribution Activity::Capture(std::string_view source, std::string_view reprintOf,
                              const Attribution& base) const {
  Attribution a = capture_ ? capture_() : Attribution{};
  std::string reprint(reprintOf);
  if (source == "cloud") {
    a.staff_id = base.staff_id;
    a.staff_name = base.staff_name;
    a.cloud_job_id = base.cloud_job_id;
    // An explicit reprintOf wins. With "" and a base.reprint_of of "j-1", a cloud job gets "j-1"
    // and a local one gets "".
    if (reprint.empty()) reprint = base.reprint_of;
  }
  a.source = std::string(source);
  a.reprint_of = std::move(reprint);
  a.kind = base.kind;
  a.station_snapshot = base.station_snapshot;
  return a;
}

// Turns a local or cloud printer id into the local one. If the text is one printer's id and
// another's server_id, the local match wins. An unknown id, or a failed query, gives the id back
// unchanged. Pause flags are stored and looked up under this result, so both sides must go through
// here.
std::string Activity::canonicalPrinterID(const base::Context& ctx, std::string_view id) {
  std::string found;
  base::Status st = db_.QueryRow(ctx,
                                 "SELECT id FROM printers WHERE id = ? OR server_id = ? "
                                 "ORDER BY CASE WHEN id = ? THEN 0 ELSE 1 END, rowid LIMIT 1",
                                 id, id, id)
                        .Scan(found);
  return st.ok() ? found : std::string(id);
}

// A printer without a row has not been paused, so no rows means false and not an error.
base::Result<bool> Activity::pausedFlag(const base::Context& ctx, std::string_view canonicalID) {
  int64_t paused = 0;
  base::Status st =
      db_.QueryRow(ctx, "SELECT paused FROM print_queue_controls WHERE printer_id = ?", canonicalID)
          .Scan(paused);
  if (!st.ok()) {
    if (base::Is(st.error(), store::kNoRows)) return false;
    return st.error();
  }
  return paused != 0;
}

// Turns a missing row into kActivityJobNotFound; other failures keep their cause. Scan order must
// follow the column list. Callers that act on the row hold the guard.
base::Result<Activity::Row> Activity::readRow(const base::Context& ctx, std::string_view jobID) {
  Row r;
  base::Status st =
      db_.QueryRow(ctx,
                   "SELECT queue, status, kind, os_ref, printer_address, printer_id, created_at, "
                   "updated_at, reviewed_until, revision FROM print_activity WHERE job_id = ?",
                   jobID)
          .Scan(r.queue, r.status, r.kind, r.osRef, r.printerAddress, r.printerID, r.createdAt,
                r.updatedAt, r.reviewedUntil, r.revision);
  if (!st.ok()) {
    if (base::Is(st.error(), store::kNoRows)) return internal::NotFound(jobID);
    return base::Wrap(st.error(), "read print activity");
  }
  return r;
}

// The caller holds the guard. External jobs are changed in print_activity itself, while receipt
// and label jobs are changed in their own table and their ledger row is not touched here.
base::Status Activity::changeLocalLocked(const base::Context& ctx, std::string_view jobID,
                                         std::string_view queue, std::string_view state,
                                         std::string_view reason) {
  if (queue == kActivityQueueExternal) {
    // One-shot work is never kept back.
    if (state == kActivityHeld || state == kActivityRetrying) state = kActivityFailed;
    // Raising the revision above synced_revision is what puts the row back among those List and
    // Pending give as unsynced.
    BASE_ASSIGN_OR_RETURN(
        store::ExecResult res,
        db_.Exec(ctx,
                 "UPDATE print_activity SET status = ?, reason = ?, completion_source = '', "
                 "updated_at = ?, revision = revision + 1 WHERE job_id = ?",
                 state, reason, now(), jobID));
    if (res.RowsAffected == 0) return internal::NotFound(jobID);
    return {};
  }
  // Needed because JobTable would send any unknown queue to print_jobs.
  if (queue != kActivityQueueReceipt && queue != kActivityQueueLabel) {
    return base::Error(fmt::format("print job {} is in no queue the ledger can change ({})",
                                   base::Quote(jobID), base::Quote(queue)));
  }
  BASE_ASSIGN_OR_RETURN(
      store::ExecResult res,
      db_.Exec(ctx,
               fmt::format("UPDATE {} SET status = ?, last_error = ?, updated_at = ? WHERE id = ?",
                           internal::JobTable(queue)),
               state, reason, now(), jobID));
  // A job pruned from its table cannot change; saying so beats a silent no-op.
  if (res.RowsAffected == 0) {
    return base::WrapWithText(
        kActivityJobNotFound,
        fmt::format("print job {} is no longer in the {} queue", base::Quote(jobID), queue));
  }
  return {};
}

// Records who acted: the attribution captured at this moment, whatever the job's own says. An
// empty jobID marks an action on a whole printer or queue. Callers run it after their change and
// outside its transaction, so an error from here means that the change itself was made.
base::Status Activity::auditLocked(const base::Context& ctx, std::string_view jobID,
                                   std::string_view printerID, std::string_view action) {
  BASE_ASSIGN_OR_RETURN(std::string actor, MarshalAttribution(Capture("local", "", {})));
  BASE_TRY_WRAP(db_.Exec(ctx,
                         "INSERT INTO print_queue_actions (job_id, printer_id, action, actor, "
                         "created_at) VALUES (?, ?, ?, ?, ?)",
                         jobID, printerID, action, actor, now()),
                "write print queue audit");
  return {};
}

// Stores the flag under the canonical id. The upsert keeps one row per printer, and pausing twice
// leaves the same state but writes two audit rows.
base::Status Activity::Pause(const base::Context& ctx, std::string_view printerID, bool paused) {
  Guard g(*this);
  if (!g.Held()) return kLedgerReentered;
  std::string id = canonicalPrinterID(ctx, printerID);
  BASE_TRY_WRAP(db_.Exec(ctx,
                         "INSERT INTO print_queue_controls (printer_id, paused) VALUES (?, ?) "
                         "ON CONFLICT(printer_id) DO UPDATE SET paused = excluded.paused",
                         id, paused ? 1 : 0),
                "save print queue control");
  return auditLocked(ctx, "", id, paused ? "pause_printer" : "resume_printer");
}

// Takes no guard, so it can be called while this thread holds the ledger. A flag that cannot be
// read counts as not paused.
bool Activity::Paused(const base::Context& ctx, std::string_view printerID) {
  return pausedFlag(ctx, canonicalPrinterID(ctx, printerID)).value_or(false);
}

// Two routes for a held job. Without an OS reference it goes back to its own queue as a retry due
// now. With one, it sits in the OS queue and the driver must resume it there. A paused printer
// must be resumed first.
base::Status Activity::Release(const base::Context& ctx, std::string_view jobID) {
  Guard g(*this);
  if (!g.Held()) return kLedgerReentered;
  BASE_ASSIGN_OR_RETURN(Row r, readRow(ctx, jobID));
  if (r.status != kActivityHeld) return kOnlyHeldCanBeReleased;
  if (pausedFlag(ctx, canonicalPrinterID(ctx, r.printerID)).value_or(false)) {
    return kResumePrinterFirst;
  }
  // Marks the job as reviewed for thirty minutes: released at 10:00, ReviewValid accepts it until
  // just before 10:30.
  const std::string until = base::FormatSQLiteTime(nowTime() + std::chrono::minutes(30));
  if (r.osRef.empty()) {
    if (r.queue != kActivityQueueLabel && r.queue != kActivityQueueReceipt) {
      return base::Error(
          fmt::format("print job {} has no queue to release it to", base::Quote(jobID)));
    }
    const std::string t = now();
    // The review mark and the retry belong together. If the job is gone from its table, the error
    // makes the transaction fail, so the mark is not left on a job that will not print.
    BASE_TRY(db_.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
      BASE_TRY(tx.Exec(ctx, "UPDATE print_activity SET reviewed_until = ? WHERE job_id = ?", until,
                       jobID));
      // Setting next_retry_at to now makes the job due straight away, and the old error is cleared
      // with it.
      BASE_ASSIGN_OR_RETURN(
          store::ExecResult res,
          tx.Exec(ctx,
                  fmt::format("UPDATE {} SET status = 'retrying', next_retry_at = ?, "
                              "last_error = NULL, updated_at = ? WHERE id = ?",
                              internal::JobTable(r.queue)),
                  t, t, jobID));
      if (res.RowsAffected == 0) {
        return base::WrapWithText(
            kActivityJobNotFound,
            fmt::format("print job {} is no longer in the {} queue", base::Quote(jobID), r.queue));
      }
      return {};
    }));
    return auditLocked(ctx, jobID, r.printerID, "release");
  }
  drivers::HoldablePrinterDriver* h = holdable();
  if (h == nullptr) return kResumeInOSQueue;
  {
    // The guard stays locked during the OS call, so the timeout also limits how long a stuck print
    // system can block the ledger.
    auto [octx, cancel] = base::WithTimeout(ctx, kOSCallTimeout);
    base::Status st = h->ResumeJob(octx, r.printerAddress, r.osRef);
    cancel();
    // The driver's error goes to the log and the caller gets a fixed one. The row stays held, so
    // staff can try again.
    if (!st.ok()) {
      logger_.Warn("OS resume failed", {{"job_id", jobID}, {"error", st.error()}});
      return kOSResumeUnconfirmed;
    }
  }
  BASE_TRY(db_.Exec(ctx,
                    "UPDATE print_activity SET reviewed_until = ?, status = 'submitted', "
                    "reason = ?, completion_source = '', updated_at = ?, revision = revision + 1 "
                    "WHERE job_id = ?",
                    until, kReasonOSReleased, now(), jobID));
  return auditLocked(ctx, jobID, r.printerID, "release_os");
}

// Where the job is decides how it is cancelled. One still in the ledger's hands is changed
// locally; one the OS has is cancelled through the driver, and the row follows only if that
// succeeds.
base::Status Activity::Cancel(const base::Context& ctx, std::string_view jobID) {
  Guard g(*this);
  if (!g.Held()) return kLedgerReentered;
  BASE_ASSIGN_OR_RETURN(Row r, readRow(ctx, jobID));
  // Its OS reference is known once the hand-over under way has ended.
  if (r.status == kActivitySubmitting && r.osRef.empty() && waitHandOver(g, jobID)) {
    // The ledger was unlocked during the wait, so status and reference may both have changed.
    BASE_ASSIGN_OR_RETURN(r, readRow(ctx, jobID));
  }
  std::string state = r.status;
  // Held with an OS reference means held in the OS queue. A local change would leave the job there
  // to print later, so it takes the OS route.
  if (state == kActivityHeld && !r.osRef.empty()) state = kActivitySubmitted;
  if (IsOneOf(state, {kActivityHeld, kActivityQueued, kActivityPrinting, kActivityRetrying,
                      kActivityRendering})) {
    BASE_TRY(changeLocalLocked(ctx, jobID, r.queue, kActivityCancelled, kReasonStaffCancel));
  } else if (IsOneOf(state, {kActivitySubmitted, kActivityProcessing, kActivitySubmitting,
                             kActivityUnconfirmed})) {
    drivers::TrackedPrinterDriver* t = tracked();
    // Without a reference the OS job cannot be named, so the row is left as it is and not shown as
    // cancelled.
    if (t == nullptr || r.osRef.empty()) return kOSJobUnidentified;
    auto [octx, cancel] = base::WithTimeout(ctx, kOSCallTimeout);
    base::Status st = t->CancelJob(octx, r.printerAddress, r.osRef);
    cancel();
    if (!st.ok()) {
      logger_.Warn("OS cancel failed", {{"job_id", jobID}, {"error", st.error()}});
      return kOSCancelUnconfirmed;
    }
    // The source 'os' records that the print system confirmed the end, unlike a local cancel.
    BASE_TRY(db_.Exec(ctx,
                      "UPDATE print_activity SET status = 'cancelled', reason = ?, "
                      "completion_source = 'os', updated_at = ?, revision = revision + 1 "
                      "WHERE job_id = ?",
                      kReasonOSCancel, now(), jobID));
  } else {
    return base::Error(fmt::format("job is already {}", state));
  }
  return auditLocked(ctx, jobID, r.printerID, "cancel");
}

// Withdraws a job the OS has not been given and returns the state it is in afterwards. "cancelled"
// means it was withdrawn. Another state without an error means it was left alone. If the audit
// fails, the state is still "cancelled" but comes with the error.
CancelOutcome Activity::CancelUnsubmitted(const base::Context& ctx, std::string_view jobID,
                                          std::string_view reason) {
  Guard g(*this);
  if (!g.Held()) return {"", kLedgerReentered};
  auto r = readRow(ctx, jobID);
  if (!r.ok()) return {"", r.error()};
  // Held in the OS queue counts as submitted here, as in Cancel, so the caller learns that the job
  // is already with the OS.
  if (r->status == kActivityHeld && !r->osRef.empty()) return {std::string(kActivitySubmitted), {}};
  if (!IsOneOf(r->status, {kActivityHeld, kActivityQueued, kActivityPrinting, kActivityRetrying,
                           kActivityRendering})) {
    return {r->status, {}};
  }
  base::Status st = changeLocalLocked(ctx, jobID, r->queue, kActivityCancelled, reason);
  if (!st.ok()) return {r->status, st};
  return {std::string(kActivityCancelled),
          auditLocked(ctx, jobID, r->printerID, "cancel_rerouted")};
}

// Cancels what has not reached the OS, for one printer or, with an empty printerID, for all. Queue
// "label" limits it to labels; any other value covers labels and receipts.
CancelWaitingOutcome Activity::CancelWaiting(const base::Context& ctx, std::string_view printerID,
                                             std::string_view queue) {
  Guard g(*this);
  if (!g.Held()) return {0, kLedgerReentered};
  std::vector<std::string_view> queues{kActivityQueueLabel};
  if (queue != kActivityQueueLabel) queues.push_back(kActivityQueueReceipt);
  const std::string t = now();
  int64_t count = 0;
  base::Status st = db_.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    for (std::string_view q : queues) {
      // The ledger picks the jobs and their own table is changed. The empty os_ref keeps out jobs
      // the OS already has. printerID is bound three times: once for the empty test and twice
      // inside kForPrinter.
      BASE_ASSIGN_OR_RETURN(
          store::ExecResult res,
          tx.Exec(ctx,
                  fmt::format("UPDATE {} SET status = 'cancelled', last_error = ?, updated_at = ? "
                              "WHERE id IN (SELECT a.job_id FROM print_activity a "
                              "WHERE a.queue = ? AND a.os_ref = '' AND a.status IN ('queued', "
                              "'rendering', 'printing', 'retrying', 'held') AND (? = '' OR {}))",
                              internal::JobTable(q), kForPrinter),
                  kReasonWaitingCancelled, t, q, printerID, printerID, printerID));
      count += res.RowsAffected;
    }
    return {};
  });
  // On failure the count is reported as 0, since what the first queue added did not stand.
  if (!st.ok()) return {0, base::Wrap(st.error(), "cancel waiting print jobs")};
  return {count, auditLocked(ctx, "", printerID, "cancel_waiting")};
}

// Only brings next_retry_at forward; the job stays in retrying. The UPDATE tests the status again
// in the job's own table, so a job that has moved on there is left alone.
base::Status Activity::RetryWaiting(const base::Context& ctx, std::string_view jobID) {
  Guard g(*this);
  if (!g.Held()) return kLedgerReentered;
  BASE_ASSIGN_OR_RETURN(Row r, readRow(ctx, jobID));
  if (r.status != kActivityRetrying ||
      (r.queue != kActivityQueueLabel && r.queue != kActivityQueueReceipt)) {
    return kOnlyRetryingCanBeExpedited;
  }
  BASE_TRY(db_.Exec(ctx,
                    fmt::format("UPDATE {} SET next_retry_at = ? WHERE id = ? AND status = "
                                "'retrying'",
                                internal::JobTable(r.queue)),
                    now(), jobID));
  return auditLocked(ctx, jobID, r.printerID, "retry_now");
}

// Gives nullopt both for an unknown job and for a failed read.
std::optional<std::string> Activity::JobState(const base::Context& ctx, std::string_view jobID) {
  std::string status;
  if (!db_.QueryRow(ctx, "SELECT status FROM print_activity WHERE job_id = ?", jobID)
           .Scan(status)
           .ok()) {
    return std::nullopt;
  }
  return status;
}

// Records that a station ticket is expected for an order. The job id is a digest of store, order
// and station, so a repeat gives the same id and INSERT OR IGNORE keeps the first row with its
// time.
base::Status Activity::ExpectStation(const base::Context& ctx, std::string_view orderID,
                                     std::string_view stationID) {
  Attribution a = Capture("local", "", {});
  std::string name = a.store_id;
  // The NUL bytes keep the parts apart. Without them, order "1" with station "23" and order "12"
  // with station "3" would both read "123" and share an id.
  name.push_back('\0');
  name.append(orderID);
  name.push_back('\0');
  name.append(stationID);
  BASE_ASSIGN_OR_RETURN(std::string digest, SHA256Hex(name));
  BASE_ASSIGN_OR_RETURN(std::string attribution, MarshalAttribution(a));
  const std::string t = now();
  BASE_TRY_WRAP(db_.Exec(ctx,
                         "INSERT OR IGNORE INTO print_activity (job_id, queue, attribution, kind, "
                         "order_id, station_id, status, created_at, updated_at) "
                         "VALUES (?, 'expectation', ?, 'station_expectation', ?, ?, 'expected', "
                         "?, ?)",
                         "expect-" + digest, attribution, orderID, stationID, t, t),
                "record station expectation");
  return {};
}

// The one read behind Page, List and Pending. Where and order are pasted into the SQL, so they
// must be text built in this code, with outside values passed in args. The select list has no
// placeholder, so args match those in where, in order.
base::Result<std::vector<PrintActivity>> Activity::page(const base::Context& ctx,
                                                        std::string_view where,
                                                        std::string_view order, int offset,
                                                        store::Args args) {
  std::vector<store::Value> all(args.begin(), args.end());
  // Bound last because OFFSET holds the last placeholder; a negative offset reads from the start.
  all.emplace_back(offset < 0 ? 0 : offset);
  // If the printer is no longer known, the stored id is shown with an empty name. A void banner
  // wins over a cancel banner. The Scan below depends on this column order.
  const std::string sql = fmt::format(
      "SELECT a.job_id, a.queue, a.attribution, a.kind, a.copies, a.order_id, a.station_id, "
      "COALESCE({}, a.printer_id), COALESCE({}, ''), a.status, a.attempts, a.reason, "
      "a.os_ref, a.printer_address, a.completion_source, a.submission_confirmed, a.created_at, "
      "a.updated_at, a.revision, a.reviewed_until, {}, {}, {} "
      "FROM print_activity a WHERE {} ORDER BY {} LIMIT {} OFFSET ?",
      PrinterOf("id"), PrinterOf("name"),
      JobPayloadField(
          "CAST(json_extract(r.payload, '$.order_number') AS TEXT)",
          "(SELECT CAST(json_extract(j.payload, '$.ProductName') AS TEXT) FROM print_jobs "
          "j WHERE j.id = a.job_id AND json_valid(j.payload))"),
      JobPayloadField("CASE WHEN COALESCE(json_extract(r.payload, '$.void_banner'), '') <> '' "
                      "THEN 'void' WHEN COALESCE(json_extract(r.payload, '$.cancel_banner'), '') "
                      "<> '' THEN 'cancel' END",
                      "NULL"),
      JobPayloadField("CAST(json_extract(r.payload, '$.station_name') AS TEXT)", "NULL"), where,
      order, kPageSize);
  auto rows = db_.QueryArgs(ctx, sql, all);
  if (!rows.ok()) return base::Wrap(rows.error(), "read print activity");
  std::vector<PrintActivity> out;
  while (rows->Next()) {
    PrintActivity a;
    std::string attribution;
    int64_t copies = 1, attempts = 0;
    bool confirmed = false;
    std::optional<std::string> created, updated, reviewed;
    std::optional<std::string> subject, document, station;
    base::Status st = rows->Scan(
        a.JobID, a.Queue, attribution, a.Kind, copies, a.OrderID, a.StationID, a.PrinterID,
        a.PrinterName, a.Status, attempts, a.Reason, a.OSRef, a.PrinterAddress, a.CompletionSource,
        confirmed, created, updated, a.Revision, reviewed, subject, document, station);
    if (!st.ok()) {
      rows->Close();
      return base::Wrap(st.error(), "read print activity");
    }
    // One damaged row must not hide every other row from staff and the cloud.
    if (auto parsed = ParseAttribution(attribution); parsed.ok()) {
      a.Attribution = std::move(parsed).value();
    } else {
      // The row is still returned, with a blank attribution.
      logger_.Warn("print activity attribution unreadable",
                   {{"job_id", a.JobID}, {"error", parsed.error()}});
    }
    a.Copies = static_cast<int>(copies);
    a.Attempts = static_cast<int>(attempts);
    // Limits a long reason to 1000 code points in what is returned; the stored text stays whole.
    a.Reason = internal::CutCodePoints(a.Reason, 1000);
    a.SubmissionConfirmed = confirmed;
    a.CreatedAt = internal::ReadTime(created);
    a.UpdatedAt = internal::ReadTime(updated);
    a.ReviewedUntil = internal::ReadOptionalTime(reviewed);
    a.Subject = subject.value_or("");
    a.Document = document.value_or("");
    a.StationName = station.value_or("");
    out.push_back(std::move(a));
  }
  // Next() also returns false when reading fails, so without this check a broken read would pass
  // for a short list.
  BASE_TRY_WRAP(rows->Err(), "read print activity");
  return out;
}

// An empty printerID takes in every printer. Expectation rows are left out because they are not
// print jobs. job_id settles ties in created_at, so that pages do not shuffle rows between them.
base::Result<std::vector<PrintActivity>> Activity::Page(const base::Context& ctx,
                                                        std::string_view printerID, int offset) {
  const std::string where = fmt::format("a.queue <> 'expectation' AND (? = '' OR {})", kForPrinter);
  const std::string order = fmt::format("{}, a.created_at DESC, a.job_id", kActiveFirst);
  const store::Value args[] = {printerID, printerID, printerID};
  return page(ctx, where, order, offset, args);
}

// Unsynced rows include station expectations, while the full list leaves them out. The offset is
// fixed at 0, so at most kPageSize rows come back.
base::Result<std::vector<PrintActivity>> Activity::List(const base::Context& ctx,
                                                        bool unsyncedOnly) {
  const std::string order = fmt::format("{}, a.updated_at DESC, a.job_id", kActiveFirst);
  return page(ctx, unsyncedOnly ? "a.revision > a.synced_revision" : "a.queue <> 'expectation'",
              order, 0, {});
}

base::Result<std::vector<Printer>> Activity::Printers(const base::Context& ctx) {
  return PrinterRepo(db_).List(ctx);
}

base::Result<std::vector<PrintActivity>> Activity::Pending(const base::Context& ctx,
                                                           std::string_view storeID,
                                                           std::string_view deviceID) {
  // json_valid first: a damaged attribution must not fail the query for all.
  const store::Value args[] = {storeID, deviceID};
  // Oldest changes come first, and rows recorded under another store or device are held back.
  // Acknowledged rows drop out, so repeated calls work through more than one page.
  return page(ctx,
              "a.revision > a.synced_revision AND json_valid(a.attribution) AND "
              "json_extract(a.attribution, '$.store_id') = ? AND "
              "json_extract(a.attribution, '$.device_id') = ?",
              "a.updated_at, a.job_id", 0, args);
}

// Marks a revision as delivered. If 5 was sent and the row has since reached 6, synced_revision
// becomes 5 and the row stays pending. MAX keeps a late answer for 4 from undoing that, and a
// revision the row has not reached is ignored.
base::Status Activity::Acknowledge(const base::Context& ctx, std::string_view jobID,
                                   int64_t revision) {
  BASE_TRY_WRAP(db_.Exec(ctx,
                         "UPDATE print_activity SET synced_revision = MAX(synced_revision, ?) "
                         "WHERE job_id = ? AND revision >= ?",
                         revision, jobID, revision),
                "acknowledge print activity");
  return {};
}

// Keys appear in the order written here. Printer address, review time, subject, document and
// station name are left out of the JSON. Times change from the tables' text form to RFC 3339.
base::Result<std::string> MarshalPrintActivity(const PrintActivity& a) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("job_id").String(a.JobID);
  w.Key("queue").String(a.Queue);
  w.Key("attribution");
  WriteAttributionJSON(w, a.Attribution);
  w.Key("kind").String(a.Kind);
  w.Key("copies").Int(a.Copies);
  w.Key("order_id").String(a.OrderID);
  w.Key("station_id").String(a.StationID);
  w.Key("printer_id").String(a.PrinterID);
  w.Key("printer_name").String(a.PrinterName);
  w.Key("status").String(a.Status);
  w.Key("attempts").Int(a.Attempts);
  w.Key("reason").String(a.Reason);
  w.Key("os_ref").String(a.OSRef);
  w.Key("completion_source").String(a.CompletionSource);
  w.Key("submission_confirmed").Bool(a.SubmissionConfirmed);
  w.Key("created_at").String(base::FormatRFC3339(a.CreatedAt));
  w.Key("updated_at").String(base::FormatRFC3339(a.UpdatedAt));
  w.Key("revision").Int(a.Revision);
  w.EndObject();
  return w.Finish();
}

}  // namespace viza::print
