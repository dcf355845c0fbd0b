// The ledger's print path: admission, the tracked hand-over to the operating
// system, one-shot outputs and the recovery question at spooler start.
#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/ids.h"
#include "internal/base/textform.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/activity_internal.h"
#include "internal/modules/print/sqlrow.h"

namespace viza::print {

using internal::ExecDeferred;
using internal::IsOneOf;

namespace {

constexpr std::chrono::minutes kStationTicketMaxAge{30};
constexpr std::chrono::seconds kUnavailableRetry{30};

bool Workable(std::string_view status) {
  return IsOneOf(status,
                 {kActivityQueued, kActivityRendering, kActivityPrinting, kActivityRetrying});
}

// "external-" and 26 characters of the base32 alphabet.
base::Result<std::string> NewExternalID() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<uint8_t, 26> random{};
  BASE_TRY(base::OSRandom(random));
  std::string id = "external-";
  for (uint8_t b : random) id.push_back(kAlphabet[b % 32]);
  return id;
}

}  // namespace

bool Activity::CanProcess(const base::Context& ctx, std::string_view jobID, std::string_view queue,
                          std::string_view printerID, base::Time createdAt, bool isStationTicket) {
  Guard g(*this);
  if (!g.Held()) return false;
  const std::string canonical = canonicalPrinterID(ctx, printerID);
  std::string status;
  std::optional<std::string> reviewed;
  if (!db_.QueryRow(ctx, "SELECT status, reviewed_until FROM print_activity WHERE job_id = ?",
                    jobID)
           .Scan(status, reviewed)
           .ok()) {
    return false;
  }
  if (!Workable(status)) return false;
  auto paused = pausedFlag(ctx, canonical);
  if (!paused.ok()) return false;
  const base::Time now = nowTime();
  std::string_view reason;
  if (*paused) {
    reason = kReasonPaused;
  } else if (isStationTicket && now - createdAt > kStationTicketMaxAge &&
             !internal::ReviewValid(reviewed, now)) {
    reason = kReasonStationDelayed;
  } else {
    return true;
  }
  if (base::Status st = changeLocalLocked(ctx, jobID, queue, kActivityHeld, reason); !st.ok()) {
    logger_.Warn("print job hold failed", {{"job_id", jobID}, {"error", st.error()}});
  }
  return false;
}

base::Status Activity::Submit(const base::Context& ctx, std::string_view jobID,
                              std::string_view printerID, std::string_view printerAddress,
                              std::span<const uint8_t> png, const drivers::PrintOpts& opts,
                              const AcceptedFunc& accepted, const Handing& handing) {
  const std::string address(printerAddress);
  PrintFunc print = [this, address, png](const base::Context& pctx,
                                         const drivers::PrintOpts& o) -> drivers::TrackedPrint {
    if (drivers::TrackedPrinterDriver* t = tracked()) return t->PrintTracked(pctx, address, png, o);
    return drivers::TrackedPrint{"", driver_.Print(pctx, address, png, o)};
  };
  Guard g(*this);
  if (!g.Held()) return kLedgerReentered;
  return submitLocked(g, ctx, jobID, printerID, printerAddress, opts, print, accepted, handing);
}

base::Status Activity::PrintExternal(const base::Context& ctx, std::string_view kind,
                                     std::string_view orderID, std::string_view printerID,
                                     std::string_view printerAddress,
                                     const drivers::PrintOpts& opts, const PrintFunc& print,
                                     std::string_view idempotencyKey) {
  // Refused before the row exists, so that no row is left queued for ever.
  if (owner_.load() == std::this_thread::get_id()) return kLedgerReentered;
  // A call with the same key waits for the one printing it: only its outcome
  // says whether this one is a duplicate.
  struct KeyHeld {
    Activity* a = nullptr;
    std::string key;
    ~KeyHeld() {
      if (a == nullptr) return;
      {
        std::lock_guard lock(a->keysMu_);
        a->keysPrinting_.erase(key);
      }
      a->keysCv_.notify_all();
    }
  } held;
  if (!idempotencyKey.empty()) {
    std::unique_lock lock(keysMu_);
    while (keysPrinting_.contains(idempotencyKey)) {
      if (ctx.Done()) return ctx.Err();
      keysCv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    keysPrinting_.emplace(idempotencyKey);
    held.a = this;
    held.key = std::string(idempotencyKey);
  }
  Attribution base;
  base.kind = std::string(kind);
  Attribution a = Capture("local", "", base);
  if (!orderID.empty()) {
    std::string earlier;
    base::Status st =
        db_.QueryRow(ctx,
                     "SELECT job_id FROM print_activity WHERE kind = ? AND order_id = ? AND "
                     "submission_confirmed = 1 AND json_valid(attribution) AND "
                     "COALESCE(json_extract(attribution, '$.store_id'), '') = ? "
                     "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                     kind, orderID, a.store_id)
            .Scan(earlier);
    if (st.ok()) {
      a.reprint_of = earlier;
    } else if (!base::Is(st.error(), store::kNoRows)) {
      return base::Wrap(st.error(), "find earlier print");
    }
  }
  BASE_ASSIGN_OR_RETURN(std::string jobID, NewExternalID());
  BASE_ASSIGN_OR_RETURN(std::string attribution, MarshalAttribution(a));
  const std::string t = now();
  // The look-up and the insert in one transaction: two presses with one key
  // at once make one row.
  BASE_TRY_WRAP(
      db_.Tx(ctx,
             [&](store::TxHandle& tx) -> base::Status {
               if (!idempotencyKey.empty()) {
                 int64_t taken = 0;
                 BASE_TRY(tx.QueryRow(ctx,
                                      "SELECT COUNT(*) FROM print_activity WHERE "
                                      "idempotency_key = ? AND queue = 'external' AND "
                                      "status NOT IN ('failed', 'cancelled')",
                                      idempotencyKey)
                              .Scan(taken));
                 if (taken > 0) return kDuplicateIdempotencyKey;
               }
               BASE_TRY(tx.Exec(ctx,
                                "INSERT INTO print_activity (job_id, queue, "
                                "attribution, kind, copies, order_id, printer_id, "
                                "status, idempotency_key, created_at, updated_at) "
                                "VALUES (?, 'external', ?, ?, ?, ?, ?, 'queued', ?, ?, ?)",
                                jobID, attribution, kind, opts.Copies >= 2 ? opts.Copies : 1,
                                orderID, printerID, idempotencyKey, t, t));
               return {};
             }),
      "record external print");
  Guard g(*this);
  if (!g.Held()) return kLedgerReentered;
  return submitLocked(g, ctx, jobID, printerID, printerAddress, opts, print);
}

base::Status Activity::submitLocked(Guard& g, const base::Context& ctx, std::string_view jobID,
                                    std::string_view printerID, std::string_view printerAddress,
                                    drivers::PrintOpts opts, const PrintFunc& print,
                                    const AcceptedFunc& accepted, const Handing& handing) {
  BASE_ASSIGN_OR_RETURN(Row r, readRow(ctx, jobID));
  if (!Workable(r.status)) return base::Error(fmt::format("job is {}", r.status));
  const base::Time nowT = nowTime();
  if (r.kind == "station_ticket" && nowT - internal::ReadTime(r.createdAt) > kStationTicketMaxAge &&
      !internal::ReviewValid(r.reviewedUntil, nowT)) {
    BASE_TRY(changeLocalLocked(ctx, jobID, r.queue, kActivityHeld, kReasonStationTooOld));
    return kOldStationTicketHeld;
  }
  // The printer is recorded with the submitting state below; a job that
  // stops before it gets the printer recorded on its own. Made durable by
  // the next synced write, or rewritten by the next pass.
  auto recordPrinter = [&]() -> base::Status {
    return ExecDeferred(db_, ctx,
                        "UPDATE print_activity SET printer_id = ?, printer_address = ?, "
                        "revision = revision + 1 WHERE job_id = ?",
                        printerID, printerAddress, jobID);
  };
  // Canonical, as for admission: a pause set under the cloud id holds here too.
  auto pausedRead = pausedFlag(ctx, canonicalPrinterID(ctx, printerID));
  if (!pausedRead.ok()) {
    BASE_TRY(recordPrinter());
    return pausedRead.error();
  }
  if (*pausedRead) {
    BASE_TRY(recordPrinter());
    if (base::Status st = changeLocalLocked(ctx, jobID, r.queue, kActivityHeld, kReasonPaused);
        !st.ok()) {
      logger_.Warn("print job hold failed", {{"job_id", jobID}, {"error", st.error()}});
    }
    return kPrinterQueuePaused;
  }

  bool available = false;
  {
    auto [pctx, cancel] = base::WithTimeout(ctx, kOSCallTimeout);
    auto status = driver_.Status(pctx, printerAddress);
    cancel();
    available = status.ok() && status->Online && !status->PaperOut;
  }
  if (!available) {
    BASE_TRY(recordPrinter());
    if (r.queue == kActivityQueueExternal) {
      BASE_TRY(db_.Exec(ctx,
                        "UPDATE print_activity SET status = 'failed', reason = ?, "
                        "completion_source = '', updated_at = ?, revision = revision + 1 "
                        "WHERE job_id = ?",
                        kReasonNoOutput, now(), jobID));
      return kPrinterUnavailableNoOutput;
    }
    BASE_TRY(db_.Exec(
        ctx,
        fmt::format("UPDATE {} SET status = 'retrying', next_retry_at = ?, last_error = ?, "
                    "updated_at = ? WHERE id = ?",
                    internal::JobTable(r.queue)),
        base::FormatSQLiteTime(nowT + kUnavailableRetry), kReasonRetained, now(), jobID));
    return kPrinterUnavailableRetained;
  }

  // On disk before the hand-over: a job found submitting after a crash is
  // never handed over again. The queue's record goes first, as its trigger
  // carries the job's state into this row.
  int64_t revision = 0;
  auto submitting = [&](store::TxHandle& tx) -> base::Status {
    if (handing.record) BASE_TRY(handing.record(tx));
    BASE_TRY(tx.Exec(ctx,
                     "UPDATE print_activity SET status = 'submitting', printer_id = ?, "
                     "printer_address = ?, updated_at = ?, revision = revision + 1 "
                     "WHERE job_id = ?",
                     printerID, printerAddress, now(), jobID));
    return tx.QueryRow(ctx, "SELECT revision FROM print_activity WHERE job_id = ?", jobID)
        .Scan(revision);
  };
  // The mutex is let go while the disk syncs, so a worker can admit and
  // render its next job beside it; nothing is handed over before the sync
  // ended well.
  struct Synced {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> st;
  };
  auto synced = std::make_shared<Synced>();
  BASE_ASSIGN_OR_RETURN(store::SyncTicket ticket,
                        db_.TxSyncLater(ctx, submitting, [synced](base::Status st) {
                          std::lock_guard lock(synced->mu);
                          synced->st = std::move(st);
                          synced->cv.notify_all();
                        }));
  (void)ticket;
  {
    std::lock_guard lock(handingMu_);
    handing_.emplace(jobID);
  }
  struct Handed {
    Activity& a;
    std::string_view id;
    ~Handed() {
      {
        std::lock_guard lock(a.handingMu_);
        if (auto it = a.handing_.find(id); it != a.handing_.end()) a.handing_.erase(it);
      }
      a.handingCv_.notify_all();
    }
  } handed{*this, jobID};
  base::Status onDisk;
  g.Unlock();
  {
    std::unique_lock lock(synced->mu);
    synced->cv.wait(lock, [&] { return synced->st.has_value(); });
    onDisk = *synced->st;
  }
  g.Lock();
  if (!onDisk.ok()) return base::Wrap(onDisk.error(), "sync the submitting state");
  // From here the job's state is written whatever ctx does: a queue that
  // stops must not leave it submitting when its fate is known.
  const base::Context& always = base::Background();
  {
    // Under the mutex again: the row is still the one this call wrote.
    std::string status;
    int64_t seen = 0;
    BASE_TRY(
        db_.QueryRow(always, "SELECT status, revision FROM print_activity WHERE job_id = ?", jobID)
            .Scan(status, seen));
    if (status != kActivitySubmitting || seen != revision) {
      return base::Error(fmt::format("job became {} before its hand-over", status));
    }
  }
  if (ctx.Done()) {
    // Stopped before the hand-over: the system never had it, so it goes back
    // to its queue (one-shot work fails) rather than waiting for a paper
    // check that would find nothing.
    const bool external = r.queue == kActivityQueueExternal;
    if (base::Status st =
            changeLocalLocked(always, jobID, r.queue, external ? kActivityFailed : kActivityQueued,
                              external ? kReasonNoOutput : "");
        !st.ok()) {
      logger_.Warn("print job not put back", {{"job_id", jobID}, {"error", st.error()}});
    }
    return ctx.Err();
  }
  if (handing.recorded) handing.recorded();
  opts.DocumentName = std::string(drivers::kJobPrefix) + std::string(jobID);
  drivers::TrackedPrint result;
  {
    auto [pctx, cancel] = base::WithTimeout(ctx, kPrintTimeout);
    result = print(pctx, opts);
    cancel();
  }

  std::string_view state = kActivitySubmitted;
  std::string_view reason;
  if (!result.Err.ok()) {
    const base::Error& err = result.Err.error();
    if (base::Is(err, drivers::kPDFNotSupported) || base::Is(err, drivers::kRawNotSupported)) {
      state = kActivityFailed;
      reason = kReasonUnsupported;
    } else {
      state = kActivityUnconfirmed;
      reason = kReasonUncertain;
    }
  }
  // Lost at a power cut, the row stays submitting, which the monitor settles.
  BASE_TRY(db_.TxDeferred(always, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(always,
                     "UPDATE print_activity SET status = ?, reason = ?, os_ref = ?, "
                     "submission_confirmed = ?, updated_at = ?, revision = revision + 1 "
                     "WHERE job_id = ?",
                     state, reason, result.JobRef, result.Err.ok() ? 1 : 0, now(), jobID));
    if (result.Err.ok() && accepted) accepted(tx);
    return {};
  }));
  if (result.Err.ok()) return {};
  if (r.queue != kActivityQueueExternal) {
    if (base::Status st = changeLocalLocked(always, jobID, r.queue, state, reason); !st.ok()) {
      logger_.Warn("print job state not carried to its queue",
                   {{"job_id", jobID}, {"error", st.error()}});
    }
  }
  return base::Wrap(result.Err.error(), reason);
}

bool Activity::Recoverable(const base::Context& ctx, std::string_view jobID) {
  std::string status;
  if (!db_.QueryRow(ctx, "SELECT status FROM print_activity WHERE job_id = ?", jobID)
           .Scan(status)
           .ok()) {
    return false;
  }
  if (status == kActivityPrinting) {
    // It may have reached the printer: staff must check before a reprint.
    auto res = db_.Exec(ctx,
                        "UPDATE print_activity SET status = 'unconfirmed', reason = ?, "
                        "completion_source = '', updated_at = ?, revision = revision + 1 "
                        "WHERE job_id = ? AND status = 'printing'",
                        kReasonInterrupted, now(), jobID);
    if (!res.ok()) {
      logger_.Warn("interrupted print not recorded", {{"job_id", jobID}, {"error", res.error()}});
    }
    return false;
  }
  return IsOneOf(status, {kActivityQueued, kActivityRetrying, kActivityRendering});
}

}  // namespace viza::print
