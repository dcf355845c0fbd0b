// What the two job stores (label print_jobs, receipt_jobs) share: the
// duplicate-key sentinel, the zero retry time, and one state change of a
// job as the queues write it.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/store/store.h"

namespace viza::print {

// An insert met the unique index on idempotency_key (both job stores).
inline constexpr base::Sentinel kDuplicateIdempotencyKey{"duplicate idempotency key"};

// next_retry_at for "no time": the zero time, before every real time.
inline constexpr std::string_view kZeroRetryTime = "0001-01-01 00:00:00";

// One state change of a job, committed at once: the status with its
// last_error, and with it, when asked, one more attempt and the next retry
// time, the rendered image, and the job's printed key. Like UpdateStatus it
// never overwrites held, cancelled or unconfirmed; the key is recorded all
// the same, since only a print makes a change carry one.
struct JobChange {
  std::string_view Status;
  // Empty clears last_error.
  std::string_view Error;
  bool CountAttempt = false;
  // With CountAttempt: the earliest next attempt; none writes the zero time.
  std::optional<base::Time> NextRetry;
  // Stored with the change when not empty.
  std::span<const uint8_t> Image;
  // Recorded as printed by this job when not empty.
  std::string_view PrintedKey;
  // Committed without a disk sync of its own (store::Store::TxDeferred): for
  // a state whose loss at a power cut the recovery at start settles.
  bool Deferred = false;
  // When set: committed without waiting for its disk sync, which begins at
  // once (store::Store::TxSyncLater); Synced runs, on the store's thread,
  // once it has ended.
  std::function<void(base::Status)> Synced;
  // When not empty: applied only while the row still has this status, so a
  // job a worker finished meanwhile keeps its state.
  std::string_view From;
};

// A job as the queue's own passes need it: which one, its state and when
// it may run again, without its payload or image.
struct JobRef {
  std::string ID;
  std::string Status;
  std::optional<base::Time> NextRetryAt;
};

// What a committed JobChange did.
struct JobChangeResult {
  // False when the ledger had settled the job: the row kept its state.
  bool Applied = false;
  // The image or the key could not be written; the rest was committed.
  base::Status ImageErr;
  base::Status KeyErr;
  // With JobChange::Synced: for store::Store::WaitSynced.
  store::SyncTicket Sync;
};

}  // namespace viza::print
