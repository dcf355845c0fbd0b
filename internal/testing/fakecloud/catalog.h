// The checkout catalogue side of the fake cloud: a store's three checkout
// lists (products, categories, product options), its inventory search, its
// customers (list and create) and its fulfilment channels.
//
//   auto cloud = FakeCloud::Start();
//   FakeCatalog catalog(*cloud);
//   catalog.SetProducts("7", R"([{"id": "p1", "name": "Tea"}])");
//
// Routes are registered on the cloud when constructed; unknown stores answer
// 404. A test may still script a path afterwards (a later registration wins).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeCatalog {
 public:
  explicit FakeCatalog(FakeCloud& cloud);
  FakeCatalog(const FakeCatalog&) = delete;
  FakeCatalog& operator=(const FakeCatalog&) = delete;

  // GET /v1/api/orders/{store}/checkout-products/ (a JSON list).
  void SetProducts(std::string storeID, std::string productsJSON);
  // GET /v1/api/product_categories/{store}/checkout-categories/ (a list).
  void SetCategories(std::string storeID, std::string categoriesJSON);
  // GET /v1/api/product-options/{store}/products/all/ (an object of product
  // id to group map).
  void SetOptions(std::string storeID, std::string optionsJSON);

  // The items GET /v1/api/inventory/store/{store}/?query=Q&page_size=N
  // [&stock_status=S] searches: those whose name (ignoring ASCII case) or
  // barcode contains Q and, with S, whose stock is S ("in_stock": on demand
  // or 5 and more; "low_stock": above 0 and under 5; "out_of_stock"), at
  // most N, answered as {"results": [...]}.
  void SetInventory(std::string storeID, std::string itemsJSON);

  // GET /v1/api/customers/{store}/checkout/ answers the list; POST
  // /v1/api/stores/{store}/customers/ appends a customer with the next
  // integer id, "display_name" of first and last name, "pretty_number" of
  // the phone and "store_credit" "0.00", and answers it.
  void SetCustomers(std::string storeID, std::string customersJSON);

  // The customer profiles GET /v1/api/stores/{store}/customers/
  // ?page_size=N&page=P[&search=Q] pages through: those whose name or email
  // (ignoring ASCII case) or phone contains Q, answered as {"count": all
  // matching, "results": page P of N}.
  void SetStoreCustomers(std::string storeID, std::string profilesJSON);

  // GET /v1/api/fulfillment/{store}/channels/ answers the list, bare or
  // wrapped as {"results": [...]}.
  void SetChannels(std::string storeID, std::string channelsJSON, bool wrapped = false);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
