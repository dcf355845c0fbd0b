// What the checkout screen asks when staff type, pick a category or scan: the
// local catalogue first, the cloud's inventory search when a typed search
// or a scan finds nothing locally. Browsing and category listings stay on
// the machine.
//
// Thread-safety: holds no state of its own; any thread may call, each call
// blocking on the database and, for the cloud fallback, on the network.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/search_result.h"

namespace viza::checkout {

class SearchService {
 public:
  // All three must outlive the service.
  SearchService(CheckoutProductStore& products, connect::APIClient& client,
                const auth::AuthState& auth, base::Logger logger);

  // Local name search (20 rows); the cloud when nothing matches locally.
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, std::string_view text);
  // Local only, at most 500 rows.
  base::Result<std::vector<SearchResult>> Browse(const base::Context& ctx, std::string_view text,
                                                 std::string_view categoryID);
  // The local row with the barcode, else the cloud hit with exactly that
  // barcode; none when neither knows it.
  base::Result<std::optional<SearchResult>> LookupBarcode(const base::Context& ctx,
                                                          std::string_view barcode);
  base::Result<std::vector<CheckoutCategory>> FetchCategories(const base::Context& ctx);
  base::Result<std::vector<SearchResult>> SearchByCategory(const base::Context& ctx,
                                                           std::string_view categoryID);
  base::Result<std::vector<ProductOptionGroup>> ProductOptions(const base::Context& ctx,
                                                               std::string_view productID);
  base::Status SyncProducts(const base::Context& ctx);
  int64_t ProductCount(const base::Context& ctx);

 private:
  SearchResult fromRow(const CheckoutProduct& p) const;
  base::Result<std::vector<SearchResult>> searchCloud(const base::Context& ctx,
                                                      std::string_view storeID,
                                                      std::string_view text);

  CheckoutProductStore& products_;
  connect::APIClient& client_;
  const auth::AuthState& auth_;
  base::Logger logger_;
};

}  // namespace viza::checkout
