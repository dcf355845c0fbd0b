// The label job store: print_jobs (one row per request, all copies on one
// job) and printed_keys (the idempotency keys that have printed).
//
// Payload and label spec are kept as the JSON text they are stored as; the
// label payload types decode them. The ledger's triggers follow every insert
// and status change, so jobs are only ever inserted and updated here, never
// replaced.
//
// Thread-safety: JobRepo has no lock of its own; each operation is one
// statement on the store's connection, so it may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/job_store.h"
#include "internal/store/store.h"

namespace viza::print {

// The label job states.
using JobStatus = std::string;
inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobRendering = "rendering";
inline constexpr std::string_view kJobPrinting = "printing";
inline constexpr std::string_view kJobPrinted = "printed";
inline constexpr std::string_view kJobRetrying = "retrying";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobSkipped = "skipped";
inline constexpr std::string_view kJobVoided = "voided";
inline constexpr std::string_view kJobHeld = "held";
inline constexpr std::string_view kJobCancelled = "cancelled";
inline constexpr std::string_view kJobUnconfirmed = "unconfirmed";

struct PrintJob {
  std::string ID;
  std::string IdempotencyKey;
  std::string PrinterID;
  JobStatus Status;
  // The LabelPayload as JSON ("{}" when empty on save).
  std::string Payload;
  // The LabelSpec as JSON ("{}" when empty on save).
  std::string LabelSpec;
  // A stored value below 1 reads as 1.
  int Copies = 1;
  std::vector<uint8_t> RenderedImage;
  int Attempts = 0;
  int MaxRetries = 0;
  std::optional<base::Time> NextRetryAt;
  std::optional<std::string> LastError;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::optional<std::string> BatchID;
  std::optional<std::string> ItemType;
  std::optional<std::string> ItemPublicID;
  std::optional<std::string> PrintDate;
  std::optional<base::Time> VoidedAt;
  std::optional<std::string> VoidReason;
  int VoidedCopies = 0;
};

// The store's local day [start, end) as UTC text in the tables' form.
struct DayBounds {
  std::string start;
  std::string end;
};
DayBounds StoreDayBounds(base::Time now);

class JobRepo {
 public:
  explicit JobRepo(store::Store& store) : store_(store) {}

  // Stores a new job: an empty ID gets a ULID (seen by the caller); the
  // status is "printed" for a job recorded as printed, else "pending".
  base::Status Save(const base::Context& ctx, PrintJob& job);
  base::Result<PrintJob> Get(const base::Context& ctx, std::string_view id);
  // Never overwrites held, cancelled or unconfirmed.
  base::Status UpdateStatus(const base::Context& ctx, std::string_view id, std::string_view status,
                            std::string_view errText);
  // next: the earliest next attempt; nullopt writes the zero time.
  base::Status IncrementAttempts(const base::Context& ctx, std::string_view id,
                                 std::optional<base::Time> next);
  base::Status CacheImage(const base::Context& ctx, std::string_view id,
                          std::span<const uint8_t> png);
  // One state change of the queue in one commit; see JobChange.
  base::Result<JobChangeResult> Apply(const base::Context& ctx, std::string_view id,
                                      const JobChange& change);
  // The same in a transaction of the caller's (Deferred is the caller's to choose).
  base::Result<JobChangeResult> Apply(store::Querier& q, const base::Context& ctx,
                                      std::string_view id, const JobChange& change);
  // Returns once the commit of an applied change with Synced is on disk.
  base::Status WaitSynced(store::SyncTicket t) { return store_.WaitSynced(t); }
  base::Result<std::vector<PrintJob>> ListByStatus(const base::Context& ctx,
                                                   const std::vector<std::string>& statuses);
  // Pending jobs, and retrying ones whose time has come; oldest first, ≤ 100.
  base::Result<std::vector<PrintJob>> ListRetryReady(const base::Context& ctx);
  // ListByStatus and ListRetryReady as the queue's own passes need them.
  base::Result<std::vector<JobRef>> ListRefsByStatus(const base::Context& ctx,
                                                     const std::vector<std::string>& statuses);
  base::Result<std::vector<JobRef>> ListRetryReadyRefs(const base::Context& ctx);
  base::Result<std::vector<PrintJob>> ListRetryingForPrinter(const base::Context& ctx,
                                                             std::string_view printerID);
  // Newest first; limit 0 or less means 50; no statuses means all.
  base::Result<std::vector<PrintJob>> ListRecent(const base::Context& ctx, int limit,
                                                 const std::vector<std::string>& statuses = {});
  // Printed jobs (not copies) created on the store's current day; 0 on error.
  int64_t CountToday(const base::Context& ctx);
  base::Result<std::vector<PrintJob>> ListByBatch(const base::Context& ctx,
                                                  std::string_view batchID);
  base::Result<std::vector<PrintJob>> ListByItem(const base::Context& ctx,
                                                 std::string_view itemType,
                                                 std::string_view itemPublicID);
  base::Status VoidJob(const base::Context& ctx, std::string_view id, std::string_view reason);
  // n is the new total of void copies and must stay below copies.
  base::Status PartialVoidJob(const base::Context& ctx, std::string_view id, int n,
                              std::string_view reason);
  base::Result<int64_t> ValidLabelCount(const base::Context& ctx, std::string_view batchID);
  base::Status RecordPrintedKey(const base::Context& ctx, std::string_view key,
                                std::string_view jobID);
  base::Result<bool> HasPrintedKey(const base::Context& ctx, std::string_view key);
  // Fails every pending, rendering, printing or retrying job; the count.
  base::Result<int64_t> CancelActive(const base::Context& ctx, std::string_view reason);

 private:
  base::Result<std::vector<PrintJob>> query(const base::Context& ctx, std::string_view tail,
                                            store::Args args);

  store::Store& store_;
};

}  // namespace viza::print
