// Durable queues of label text edits made on the till (products and
// materials; the asset queue is on AssetSync), pushed to the cloud by the
// sync pass, oldest first, at most 50 rows a pass. An edit also updates the
// local mirror row at once so the next label shows the new text.
//
// A row is 'pending' until the cloud accepts it ('synced') or has refused it
// five times ('failed'). Only answers of the cloud count as refusals: a push
// that got no answer (offline, cancelled) leaves the row as it was and ends
// the pass, since the rows after it would fail the same way.
//
// Thread-safety: QueueEdit and PendingCount may run from any thread while a
// Flush runs on the sync task; the database serialises the statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/store/store.h"

namespace viza::connect {

class APIClient;

inline constexpr int kLabelWritebackBatch = 50;
inline constexpr int kLabelWritebackMaxAttempts = 5;

inline constexpr std::string_view kWritebackPending = "pending";
inline constexpr std::string_view kWritebackSynced = "synced";
inline constexpr std::string_view kWritebackFailed = "failed";

// Product label edits. api and db must outlive it.
class LabelWriteback {
 public:
  LabelWriteback(APIClient& api, store::Store& db, base::Logger logger)
      : api_(api), db_(db), logger_(std::move(logger)) {}

  // Queues the change (absent fields unchanged) and applies it to the mirror
  // row; only the queue insert can fail.
  base::Status QueueEdit(const base::Context& ctx, std::string_view publicID,
                         const std::optional<std::string>& title,
                         const std::optional<std::string>& description);
  // Fails only when the queue cannot be read.
  base::Status Flush(const base::Context& ctx);
  // 'pending' rows; 0 when the count fails.
  int64_t PendingCount(const base::Context& ctx);

 private:
  APIClient& api_;
  store::Store& db_;
  base::Logger logger_;
};

// Material label edits; the same as LabelWriteback keyed by material id.
class MaterialLabelWriteback {
 public:
  MaterialLabelWriteback(APIClient& api, store::Store& db, base::Logger logger)
      : api_(api), db_(db), logger_(std::move(logger)) {}

  base::Status QueueEdit(const base::Context& ctx, int64_t materialID,
                         const std::optional<std::string>& title,
                         const std::optional<std::string>& description);
  base::Status Flush(const base::Context& ctx);
  int64_t PendingCount(const base::Context& ctx);

 private:
  APIClient& api_;
  store::Store& db_;
  base::Logger logger_;
};

}  // namespace viza::connect
