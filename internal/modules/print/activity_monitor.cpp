// The ledger's monitor: follows every submitted "Brisko-<job id>" document in
// the operating system's queue. It runs without the ledger mutex, except to
// suspend an old station ticket, and its updates apply only while the row's
// revision is the one it read, so a concurrent spooler, trigger or staff
// change wins and the row is looked at again on a later pass.
#include <fmt/format.h>

#include "internal/modules/print/activity.h"
#include "internal/modules/print/activity_internal.h"
#include "internal/modules/print/sqlrow.h"

namespace viza::print {

using internal::IsOneOf;

namespace {

constexpr std::chrono::minutes kStatusErrorGrace{5};
constexpr std::chrono::seconds kUntrackedGrace{60};
constexpr std::chrono::minutes kStationTicketMaxAge{30};

bool TakenOSState(std::string_view s) {
  return IsOneOf(s,
                 {drivers::kOSJobFailed, drivers::kOSJobCancelled, drivers::kOSJobCompleted,
                  drivers::kOSJobSubmitted, drivers::kOSJobProcessing, drivers::kOSJobUnconfirmed});
}

}  // namespace

void Activity::Start(const base::Context& ctx) {
  monitorTasks_.Go("print.activity.monitor", [this, ctx, interval = monitorInterval_] {
    base::RunTicker(ctx, interval, nullptr, [this, &ctx] {
      // A failed pass is tried again at the next tick.
      if (base::Status st = Monitor(ctx); !st.ok() && !ctx.Done()) {
        logger_.Debug("print monitor pass ended early", {{"error", st.error()}});
      }
    });
  });
}

void Activity::Stop() { monitorTasks_.Wait(); }

base::Status Activity::Monitor(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kMonitorPassTimeout);
  struct CancelAtEnd {
    base::CancelFunc fn;
    ~CancelAtEnd() { fn(); }
  } cancelAtEnd{cancel};

  std::vector<MonitorRow> rows;
  {
    auto q = db_.Query(ctx,
                       "SELECT job_id, kind, status, os_ref, printer_address, created_at, "
                       "updated_at, reviewed_until, revision FROM print_activity "
                       "WHERE status IN ('submitted', 'processing', 'submitting') "
                       "ORDER BY checked_at, created_at, job_id LIMIT ?",
                       kPageSize);
    if (!q.ok()) return base::Wrap(q.error(), "read monitored print jobs");
    while (q->Next()) {
      MonitorRow r;
      std::optional<std::string> created, updated;
      base::Status st = q->Scan(r.jobID, r.kind, r.status, r.osRef, r.printerAddress, created,
                                updated, r.reviewedUntil, r.revision);
      if (!st.ok()) {
        q->Close();
        return base::Wrap(st.error(), "read monitored print jobs");
      }
      r.createdAt = internal::ReadTime(created);
      r.updatedAt = internal::ReadTime(updated);
      rows.push_back(std::move(r));
    }
    BASE_TRY_WRAP(q->Err(), "read monitored print jobs");
  }

  for (const MonitorRow& r : rows) {
    BASE_TRY(ctx.Err());
    // Only the order of the next pages: no sync of its own.
    BASE_TRY_WRAP(
        internal::ExecDeferred(
            db_, ctx, "UPDATE print_activity SET checked_at = ? WHERE job_id = ?", now(), r.jobID),
        "mark print job checked");
    BASE_TRY(monitorRow(ctx, r));
  }
  return {};
}

base::Status Activity::monitorRow(const base::Context& ctx, const MonitorRow& r) {
  const base::Time nowT = nowTime();
  drivers::TrackedPrinterDriver* t = tracked();
  auto jobStatus = [&](std::string_view ref) {
    auto [sctx, cancel] = base::WithTimeout(ctx, kOSCallTimeout);
    auto st = t->JobStatus(sctx, r.printerAddress, ref);
    cancel();
    return st;
  };

  if (t != nullptr && !r.osRef.empty()) {
    std::string state;
    if (auto st = jobStatus(r.osRef); st.ok()) {
      state = *st;
    } else {
      if (nowT - r.updatedAt < kStatusErrorGrace) return {};
      state = drivers::kOSJobUnconfirmed;
    }
    if (!TakenOSState(state)) return {};
    if (r.kind == "station_ticket" && state == drivers::kOSJobSubmitted &&
        nowT - r.createdAt > kStationTicketMaxAge &&
        !internal::ReviewValid(r.reviewedUntil, nowT) && holdable() != nullptr) {
      holdInOSQueue(ctx, r);
      return {};
    }
    if (state == r.status) return {};
    return applyOSState(ctx, r, state, r.osRef);
  }

  if (nowT - r.updatedAt <= kUntrackedGrace) return {};
  // No stored reference, but the document name is known: a print that reached
  // the system before a crash, or a one-shot printed under that name, may
  // still be confirmed there instead of being left for staff to check.
  if (t != nullptr) {
    const std::string ref = std::string(drivers::kJobPrefix) + r.jobID;
    auto st = jobStatus(ref);
    if (st.ok() && TakenOSState(*st) && *st != drivers::kOSJobUnconfirmed) {
      return applyOSState(ctx, r, *st, ref);
    }
  }
  (void)db_.Exec(ctx,
                 "UPDATE print_activity SET status = 'unconfirmed', reason = ?, updated_at = ?, "
                 "revision = revision + 1 WHERE job_id = ? AND revision = ?",
                 kReasonNoTracking, now(), r.jobID, r.revision);
  return {};
}

base::Status Activity::applyOSState(const base::Context& ctx, const MonitorRow& r,
                                    std::string_view state, std::string_view osRef) {
  BASE_TRY_WRAP(
      db_.Exec(ctx,
               "UPDATE print_activity SET status = ?, completion_source = ?, os_ref = ?, "
               "updated_at = ?, revision = revision + 1 WHERE job_id = ? AND revision = ?",
               state, state == kActivityCompleted ? "os" : "", osRef, now(), r.jobID, r.revision),
      "record print job state");
  return {};
}

void Activity::holdInOSQueue(const base::Context& ctx, const MonitorRow& r) {
  Guard g(*this);
  if (!g.Held()) return;
  int64_t revision = 0;
  if (!db_.QueryRow(ctx, "SELECT revision FROM print_activity WHERE job_id = ?", r.jobID)
           .Scan(revision)
           .ok() ||
      revision != r.revision) {
    return;
  }
  base::Status held;
  {
    auto [hctx, cancel] = base::WithTimeout(ctx, kOSCallTimeout);
    held = holdable()->HoldJob(hctx, r.printerAddress, r.osRef);
    cancel();
  }
  if (!held.ok()) {
    logger_.Warn("OS hold of old station ticket failed",
                 {{"job_id", r.jobID}, {"error", held.error()}});
    return;
  }
  auto res = db_.Exec(ctx,
                      "UPDATE print_activity SET status = 'held', reason = ?, "
                      "completion_source = 'os', updated_at = ?, revision = revision + 1 "
                      "WHERE job_id = ?",
                      kReasonOSHeld, now(), r.jobID);
  if (!res.ok()) {
    logger_.Warn("OS-held station ticket not recorded",
                 {{"job_id", r.jobID}, {"error", res.error()}});
  }
}

}  // namespace viza::print
