// The durable queue of sales completed while the cloud could not be reached.
//
// Each row holds the exact place-order body of one sale, keyed by the sale's
// idempotency key (unique), and walks queued → syncing → synced, or to failed
// after a refusal or too many unreachable re-posts. Rows are never deleted:
// synced rows stay as the history.
//
// Thread-safety: Repo keeps no state of its own; every operation is one
// statement on the store's single connection and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace viza::store {
class Store;
}  // namespace viza::store

namespace viza::checkout::offline {

// The idempotency key is already in the queue: the sale is captured.
inline constexpr base::Sentinel ErrAlreadyQueued{"offline order already queued"};

inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusSyncing = "syncing";
inline constexpr std::string_view StatusSynced = "synced";
inline constexpr std::string_view StatusFailed = "failed";

// Re-posts a row gets before it waits for staff.
inline constexpr int64_t kMaxAttempts = 12;

struct OfflineOrder {
  std::string ID;
  std::string IdempotencyKey;
  std::string LocalRef;
  std::string StoreID;
  std::string Payload;
  std::string Status;
  int64_t Attempts = 0;
  std::optional<std::string> LastError;
  bool StockFlagged = false;
  std::optional<std::string> SyncedOrderID;
  std::optional<std::string> SyncedOrderNumber;
  base::Time CreatedAt{};
  std::optional<base::Time> SyncedAt;
};

class Repo {
 public:
  explicit Repo(store::Store& db) : db_(db) {}

  // Inserts the row as queued, making a ULID when ID is empty. A row with the
  // same idempotency key already there gives ErrAlreadyQueued and leaves it
  // unchanged.
  base::Status Enqueue(const base::Context& ctx, OfflineOrder& order);
  // Queued or syncing rows below the attempt limit, oldest first; at most
  // limit rows (100 when limit ≤ 0).
  base::Result<std::vector<OfflineOrder>> ListUnsynced(const base::Context& ctx, int limit);
  // Every row, newest first; at most limit rows (50 when limit ≤ 0).
  base::Result<std::vector<OfflineOrder>> ListRecent(const base::Context& ctx, int limit);
  // None, without error, for an unknown key.
  base::Result<std::optional<OfflineOrder>> GetByIdempotencyKey(const base::Context& ctx,
                                                                std::string_view key);
  // When the sale that synced into the cloud's order orderID was captured;
  // none when no row synced into it.
  base::Result<std::optional<base::Time>> CapturedAtOfOrder(const base::Context& ctx,
                                                            std::string_view orderID);
  // Whether any row already shows this local reference to staff.
  base::Result<bool> LocalRefInUse(const base::Context& ctx, std::string_view localRef);

  base::Status MarkSyncing(const base::Context& ctx, std::string_view id);
  base::Status MarkSynced(const base::Context& ctx, std::string_view id, std::string_view orderID,
                          std::string_view orderNumber, bool stockFlagged);
  // attemptsBefore is the row's count before this re-post: 11 or more fails
  // the row, fewer queues it again. An empty text stores NULL.
  base::Status MarkRetry(const base::Context& ctx, std::string_view id, int64_t attemptsBefore,
                         std::string_view errText);
  base::Status MarkFailed(const base::Context& ctx, std::string_view id, std::string_view errText);
  // Syncing rows left by a crash go back to queued.
  base::Status ResetSyncing(const base::Context& ctx);
  // Failed rows go back to queued with no attempts; the number changed.
  base::Result<int64_t> RequeueFailed(const base::Context& ctx);
  base::Result<int64_t> CountPending(const base::Context& ctx);
  base::Result<int64_t> CountFailed(const base::Context& ctx);

 private:
  base::Result<std::vector<OfflineOrder>> list(const base::Context& ctx, std::string_view sql,
                                               int limit, std::string_view what);
  base::Result<int64_t> count(const base::Context& ctx, std::string_view sql);

  store::Store& db_;
};

}  // namespace viza::checkout::offline
