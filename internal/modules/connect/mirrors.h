// The catalogue mirrors: products, materials, assets, batches and
// collections pulled from the cloud into the local database so that label
// printing works offline, and the look-ups the label screens run.
//
// Products, assets, batches and collections pull incrementally: page after
// page of what changed since the newest stored "updated_at", each page
// committed in one transaction, so a failed pull resumes after its last good
// page. Materials pull a consistent snapshot by cursor, all or nothing.
// Nothing is ever deleted.
//
// The asset label write-back queue lives on AssetSync; the product and
// material queues are in label_writeback.h.
//
// Thread-safety: the mirrors hold no state of their own. Sync runs from the
// cloud link's sync task only; the look-ups and the asset enqueue may run
// from any thread at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/connect/catalog.h"
#include "internal/store/store.h"

namespace viza::connect {

class APIClient;

inline constexpr base::Sentinel kMaterialCursorChanged{
    "material snapshot cursor changed during sync"};
inline constexpr base::Sentinel kMaterialEmptyUnfinishedPage{
    "material sync returned an empty unfinished page"};
inline constexpr base::Sentinel kMaterialCursorStuck{"material sync cursor did not advance"};
// A paged pull got a page with no rows that still claimed more pages.
inline constexpr base::Sentinel kCatalogEmptyUnfinishedPage{
    "catalogue sync returned an empty unfinished page"};

// The rows the product pull gathers, page by page, before it commits them in
// one transaction. A commit writes out every index page its rows touched,
// and the name index is touched at random, so each commit rewrites most of
// that index: the fewer commits, the closer the pull stays to linear in the
// catalogue's size. Rows a power cut loses are pulled again.
inline constexpr size_t kProductCommitRows = 10000;

// The shared parts of a mirror. api and db must outlive it.
class Mirror {
 public:
  Mirror(APIClient& api, store::Store& db, base::Logger logger)
      : api_(api), db_(db), logger_(std::move(logger)) {}

 protected:
  // The newest synced_at of a table; absent when empty or unreadable.
  std::optional<base::Time> lastSyncAt(const base::Context& ctx, std::string_view table);

  APIClient& api_;
  store::Store& db_;
  base::Logger logger_;
};

class ProductSync : public Mirror {
 public:
  using Mirror::Mirror;

  base::Status Sync(const base::Context& ctx);
  std::optional<base::Time> LastSyncAt(const base::Context& ctx);
  // The rows a pull gathers before each commit; tests take fewer.
  void SetCommitRows(size_t rows) { commitRows_ = rows; }

  // Enabled products whose name contains text (LIKE), by name; limit <= 0
  // takes 20.
  base::Result<std::vector<LocalProduct>> SearchProducts(const base::Context& ctx,
                                                         std::string_view text, int limit);
  // limit <= 0 takes 50.
  base::Result<std::vector<LocalProduct>> GetProductsByCategory(const base::Context& ctx,
                                                                std::string_view categoryID,
                                                                int limit);
  // limit <= 0 takes 500.
  base::Result<std::vector<LocalProduct>> GetAllProducts(const base::Context& ctx, int limit);
  // Enabled or not; absent when there is no such product.
  base::Result<std::optional<LocalProduct>> GetProduct(const base::Context& ctx,
                                                       std::string_view publicID);

 private:
  size_t commitRows_ = kProductCommitRows;
};

class MaterialSync : public Mirror {
 public:
  using Mirror::Mirror;

  base::Status Sync(const base::Context& ctx);
  std::optional<base::Time> LastSyncAt(const base::Context& ctx);

  // Enabled, listable materials whose name, canonical name or aliases
  // contain text, by canonical name (else name) and id; limit <= 0 takes 20.
  base::Result<std::vector<LocalMaterial>> SearchMaterials(const base::Context& ctx,
                                                           std::string_view text, int limit);
  base::Result<std::optional<LocalMaterial>> GetMaterial(const base::Context& ctx, int64_t id);
};

class AssetSync : public Mirror {
 public:
  using Mirror::Mirror;

  // A 404 of the asset list (no asset catalogue) ends the pull with success.
  base::Status Sync(const base::Context& ctx);
  std::optional<base::Time> LastSyncAt(const base::Context& ctx);

  // Assets of any status whose name or code contains text, by name; limit <=
  // 0 takes 20.
  base::Result<std::vector<LocalAsset>> SearchAssets(const base::Context& ctx,
                                                     std::string_view text, int limit);
  base::Result<std::optional<LocalAsset>> GetAsset(const base::Context& ctx,
                                                   std::string_view publicID);

  // Queues a label change of an asset; a text not given is stored as NULL
  // and left out of the push, so the cloud keeps its own.
  base::Status EnqueueLabelWriteback(const base::Context& ctx, std::string_view publicID,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& description);
  // Pushes up to 50 unsynced changes, oldest first; fails only when the
  // queue cannot be read.
  base::Status FlushLabelWriteback(const base::Context& ctx);
};

class BatchSync : public Mirror {
 public:
  using Mirror::Mirror;

  base::Status Sync(const base::Context& ctx);
  std::optional<base::Time> LastSyncAt(const base::Context& ctx);

  // Available batches, soonest expiry first (undated last), then oldest
  // synced first.
  base::Result<std::vector<LocalBatch>> GetBatchesForProduct(const base::Context& ctx,
                                                             std::string_view productPublicID);
  base::Result<std::vector<LocalBatch>> GetBatchesForMaterial(const base::Context& ctx,
                                                              int64_t materialID);
  base::Result<std::optional<LocalBatch>> GetBatch(const base::Context& ctx, std::string_view id);
};

class CollectionSync : public Mirror {
 public:
  using Mirror::Mirror;

  base::Status Sync(const base::Context& ctx);
  std::optional<base::Time> LastSyncAt(const base::Context& ctx);

  // The collection with its members by position.
  base::Result<std::optional<LocalCollection>> GetCollection(const base::Context& ctx,
                                                             std::string_view id);
};

}  // namespace viza::connect
