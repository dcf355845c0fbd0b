// One re-post pass over the offline queue, as the till's replayer runs it,
// for the tests and the crash-test child. Returns the rows handled.
#pragma once

#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"

namespace viza::checkout {

inline base::Result<int> ReplayPass(const base::Context& ctx, offline::Repo& repo,
                                    OrderService& svc) {
  BASE_ASSIGN_OR_RETURN(std::vector<offline::OfflineOrder> rows, repo.ListUnsynced(ctx, 100));
  int handled = 0;
  for (const offline::OfflineOrder& row : rows) {
    if (!repo.MarkSyncing(ctx, row.ID).ok()) continue;
    OfflineSyncResult r = svc.SyncOfflineOrder(ctx, row);
    switch (r.Outcome) {
      case OfflineSyncOutcomeSynced:
        BASE_TRY(repo.MarkSynced(ctx, row.ID, r.Result->ID, r.Result->OrderNumber,
                                 r.Result->StockConflictPending));
        break;
      case OfflineSyncOutcomeRejected:
        BASE_TRY(repo.MarkFailed(ctx, row.ID, r.Err->Message()));
        break;
      case OfflineSyncOutcomeRetry:
        BASE_TRY(repo.MarkRetry(ctx, row.ID, row.Attempts, r.Err->Message()));
        break;
    }
    ++handled;
  }
  return handled;
}

}  // namespace viza::checkout
