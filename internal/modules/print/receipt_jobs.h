// The receipt job store: receipt_jobs (one row per copy of every receipt,
// ticket and slip) and receipt_printed_keys.
//
// The payload is kept as the ReceiptPayload's JSON text; the receipt payload
// type decodes it. Jobs are only inserted and updated, never replaced, so the
// ledger's triggers see every change.
//
// Thread-safety: ReceiptJobRepo has no lock of its own; each operation is one
// statement on the store's connection, so it may be called from any thread.
#pragma once

#include <chrono>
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

using ReceiptJobStatus = std::string;
// Every "receipt job ... not found" of the look-ups Is this.
inline constexpr base::Sentinel kReceiptJobNotFound{"receipt job not found"};

inline constexpr std::string_view kReceiptQueued = "queued";
inline constexpr std::string_view kReceiptRendering = "rendering";
inline constexpr std::string_view kReceiptPrinting = "printing";
inline constexpr std::string_view kReceiptPrinted = "printed";
inline constexpr std::string_view kReceiptRetrying = "retrying";
inline constexpr std::string_view kReceiptFailed = "failed";
inline constexpr std::string_view kReceiptSkipped = "skipped";
inline constexpr std::string_view kReceiptSynced = "synced";
inline constexpr std::string_view kReceiptHeld = "held";
inline constexpr std::string_view kReceiptCancelled = "cancelled";
inline constexpr std::string_view kReceiptUnconfirmed = "unconfirmed";

struct ReceiptJob {
  std::string ID;
  std::string IdempotencyKey;
  // A printer's local or server id; empty lets the worker choose.
  std::string PrinterID;
  std::string StationID;
  ReceiptJobStatus Status;
  // The ReceiptPayload as JSON ("{}" when empty on save).
  std::string Payload;
  std::vector<uint8_t> RenderedImage;
  int Attempts = 0;
  int MaxRetries = 0;
  std::optional<base::Time> NextRetryAt;
  std::optional<std::string> LastError;
  std::optional<base::Time> SyncedAt;
  int SyncAttempts = 0;
  // "cloud" when empty on save.
  std::string Source;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
};

class ReceiptJobRepo {
 public:
  explicit ReceiptJobRepo(store::Store& store) : store_(store) {}

  // Stores a new job as "queued"; an empty ID gets a ULID, and the times
  // the row holds are given back (both seen by the caller). q is the store
  // or a transaction on it.
  base::Status Save(const base::Context& ctx, ReceiptJob& job) { return Save(store_, ctx, job); }
  base::Status Save(store::Querier& q, const base::Context& ctx, ReceiptJob& job);
  base::Result<ReceiptJob> Get(const base::Context& ctx, std::string_view id);
  base::Result<ReceiptJob> GetByIdempotencyKey(const base::Context& ctx, std::string_view key);
  // The newest job whose payload's _print.cloud_job_id is the id.
  base::Result<ReceiptJob> GetByCloudJobID(const base::Context& ctx, std::string_view cloudJobID);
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
  base::Result<std::vector<ReceiptJob>> ListByStatus(const base::Context& ctx,
                                                     const std::vector<std::string>& statuses);
  base::Result<std::vector<ReceiptJob>> ListRetryReady(const base::Context& ctx);
  // ListByStatus and ListRetryReady as the queue's own passes need them.
  base::Result<std::vector<JobRef>> ListRefsByStatus(const base::Context& ctx,
                                                     const std::vector<std::string>& statuses);
  base::Result<std::vector<JobRef>> ListRetryReadyRefs(const base::Context& ctx);
  base::Result<std::vector<ReceiptJob>> ListRetryingForPrinter(const base::Context& ctx,
                                                               std::string_view printerID);
  // Failed jobs that found no receipt printer, created within the last
  // `within`; oldest first.
  base::Result<std::vector<JobRef>> ListFailedForNoPrinter(const base::Context& ctx,
                                                           std::chrono::seconds within);
  // The printed (not yet synced) job changed last; nullopt when there is none.
  base::Result<std::optional<ReceiptJob>> LastPrinted(const base::Context& ctx);
  // Local printed jobs not yet reported, with fewer than 10 failed reports;
  // oldest first, at most n (below 1: 100).
  base::Result<std::vector<ReceiptJob>> ListUnsynced(const base::Context& ctx, int n);
  base::Status IncrementSyncAttempts(const base::Context& ctx, std::string_view id,
                                     std::string_view errText);
  base::Status MarkSynced(const base::Context& ctx, std::string_view id);
  base::Status RecordPrintedKey(const base::Context& ctx, std::string_view key,
                                std::string_view jobID);
  base::Result<bool> HasPrintedKey(const base::Context& ctx, std::string_view key) {
    return HasPrintedKey(store_, ctx, key);
  }
  base::Result<bool> HasPrintedKey(store::Querier& q, const base::Context& ctx,
                                   std::string_view key);

 private:
  base::Result<std::vector<ReceiptJob>> query(const base::Context& ctx, std::string_view tail,
                                              store::Args args, std::string_view errPrefix);
  base::Result<ReceiptJob> getOne(const base::Context& ctx, std::string_view where,
                                  std::string_view arg, std::string notFound,
                                  std::string_view errPrefix);

  store::Store& store_;
};

}  // namespace viza::print
