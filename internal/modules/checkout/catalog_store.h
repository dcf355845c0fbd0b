// The store's sellable catalogue kept in SQLite, so the counter can browse,
// scan, configure products and route tickets while the cloud is away.
//
// Sync brings checkout_products, checkout_categories and
// checkout_product_options to what three cloud lists say, in one
// transaction, and marks them with the store they came for; every read
// answers from the database alone, and only for that store. Product reads
// take age and content restrictions from the label catalogue (products) when
// the cloud sent none.
//
// A sync writes only the rows that differ from what is stored; three answers
// byte for byte those of the last write are not even decoded. Syncs asked
// for while one runs wait for it and share its outcome.
//
// Thread-safety: any thread may call. Each Sync writes in one transaction,
// so readers see the old or the new catalogue, never a mix; with a reader
// connection they read beside the writer instead of waiting for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/search_result.h"

namespace viza::auth {
class AuthState;
}  // namespace viza::auth
namespace viza::connect {
class APIClient;
}  // namespace viza::connect
namespace viza::store {
class Store;
}  // namespace viza::store

namespace viza::checkout {

// A sync whose answers were fetched for a store that is no longer the chosen
// one by the time they would be written.
inline constexpr base::Sentinel kCatalogStoreChanged{"chosen store changed during sync"};

// One catalogue row as read. No JSON form.
struct CheckoutProduct {
  std::string ProductID;
  std::string Name;
  std::string Price;
  std::string Currency;
  std::string Barcode;
  std::string CategoryID;
  std::string ProductType;
  std::string AvailableStock;
  bool VariablePrice = false;
  std::string MinimumPrice;
  std::string MaximumPrice;
  bool AllowFractions = false;
  bool OnDemand = false;
  std::string ImageURL;
  std::string StationID;
  std::vector<std::string> ContentClasses;
  int64_t MinAge = 0;  // 0: none
  bool IsExplicit = false;
};

struct CheckoutCategory {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::vector<int64_t> ChildIDs;
};
// As the cloud sends it (keys without regard to case).
base::Status DecodeJSON(const nlohmann::json& j, CheckoutCategory& c);

struct ProductOption {
  std::string ID;
  std::string Name;
  std::string Description;  // left out of the JSON when empty
  std::string Price;
  bool Available = false;
  bool TrackStock = false;
  std::string AvailableStock;
  std::string LinkedProduct;  // "linked_product_id", left out when empty
};

struct ProductOptionGroup {
  std::string ID;
  std::string Name;
  std::string Description;  // left out of the JSON when empty
  bool Required = false;
  int64_t MinSelect = 0;
  int64_t MaxSelect = 0;
  std::vector<ProductOption> Options;
};

// Whether a fractional quantity may be sold: the cloud's flag when it sent
// one, else false for plans and tickets and true for everything else.
bool fractionsAllowedByDefault(std::optional<bool> allowFractions, std::string_view productType);

struct CheckoutProductStoreOptions {
  // A read-only connection to the same database (store::OpenReader) for the
  // reads, so a scan never waits for a sync's write; null: the reads share
  // db's connection. Must outlive the store.
  store::Store* Reader = nullptr;
};

class CheckoutProductStore {
 public:
  // All three must outlive the store.
  CheckoutProductStore(store::Store& db, connect::APIClient& client, const auth::AuthState& auth,
                       base::Logger logger, CheckoutProductStoreOptions opts = {});

  base::Status Sync(const base::Context& ctx);
  // Whether the stored catalogue is the chosen store's. Every read answers
  // nothing while it is another store's (or from before the catalogue was
  // marked with its store), so no sale is priced from it.
  bool IsChosenStores(const base::Context& ctx) const;

  // Name contains query (untrimmed), by name; limit 20 when <= 0.
  base::Result<std::vector<CheckoutProduct>> Search(const base::Context& ctx,
                                                    std::string_view query, int limit);
  // Trimmed query against the name (LIKE) or the exact barcode, and the
  // category when given; by name, limit 500 when <= 0.
  base::Result<std::vector<CheckoutProduct>> Browse(const base::Context& ctx,
                                                    std::string_view query,
                                                    std::string_view categoryID, int limit);
  // None without error when no row has the barcode.
  base::Result<std::optional<CheckoutProduct>> LookupBarcode(const base::Context& ctx,
                                                             std::string_view barcode);
  base::Result<std::vector<CheckoutProduct>> GetByCategory(const base::Context& ctx,
                                                           std::string_view categoryID, int limit);
  base::Result<std::vector<CheckoutProduct>> GetAll(const base::Context& ctx, int limit);
  base::Result<std::vector<CheckoutCategory>> Categories(const base::Context& ctx);
  // The product's option groups by name; empty without a row.
  base::Result<std::vector<ProductOptionGroup>> Options(const base::Context& ctx,
                                                        std::string_view productID);
  // Product id to station id for the ids that have a station.
  base::Result<std::map<std::string, std::string>> GetStationMap(
      const base::Context& ctx, const std::vector<std::string>& productIDs);
  // 0 when the count fails.
  int64_t Count(const base::Context& ctx);

  // Completes cloud search hits with restrictions from the label catalogue.
  void enrichRestrictions(const base::Context& ctx, std::vector<SearchResult>& results);

 private:
  base::Status syncOnce(const base::Context& ctx);
  base::Result<std::vector<CheckoutProduct>> queryProducts(const base::Context& ctx,
                                                           std::string_view where,
                                                           std::vector<std::string> args,
                                                           int limit);
  // Whether the rows are numbered in name order by the last sync.
  bool namesInRowidOrder(const base::Context& ctx);
  // Whether checkout_name_digits holds every long digit run of the names.
  bool digitsComplete(const base::Context& ctx);

  // Where the reads go.
  store::Store& reads() const { return reader_ != nullptr ? *reader_ : db_; }

  store::Store& db_;
  store::Store* reader_;
  connect::APIClient& client_;
  const auth::AuthState& auth_;
  base::Logger logger_;

  struct SyncFlight {
    base::Signal done;
    base::Status result;  // set before done is raised
  };
  struct SyncState {
    std::mutex mu;
    std::shared_ptr<SyncFlight> current;  // the sync running now, if any
  };
  std::shared_ptr<SyncState> sync_ = std::make_shared<SyncState>();
};

}  // namespace viza::checkout
