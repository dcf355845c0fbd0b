/*
 * Answers a store's checkout lists, inventory search, customers and fulfilment channels out of
 * maps keyed by store id. The constructor registers a handler for each route, and each handler
 * holds the shared state by shared_ptr, so the data outlives the catalogue object for as long as a
 * route can still be called. Setters replace a store's entry under the mutex the handlers take, so
 * data can change while the server runs. Lists served as they are stay text; those that are
 * searched or appended to are parsed when set.
 */
#include "internal/testing/fakecloud/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"

namespace viza::testing::fakecloud {

struct FakeCatalog::State {
  // Guards every map and the id counter; the handlers run on the server's threads while a test
  // calls the setters.
  std::mutex mu;
  std::map<std::string, std::string> products;
  std::map<std::string, std::string> categories;
  std::map<std::string, std::string> options;
  std::map<std::string, nlohmann::json> inventory;
  // POST appends here only: the paged profiles below are a list of their own, which a newly
  // created customer does not enter.
  std::map<std::string, nlohmann::json> customers;
  std::map<std::string, nlohmann::json> profiles;
  std::map<std::string, std::string> channels;
  int64_t nextCustomerID = 1000;
};

namespace {

Reply notFound() { return Reply::JSON(404, R"({"error":"not found"})"); }

Reply fromMap(std::mutex& mu, const std::map<std::string, std::string>& m, const std::string& key) {
  std::lock_guard lock(mu);
  auto it = m.find(key);
  return it == m.end() ? notFound() : Reply::JSON(200, it->second);
}

// A missing key, a value that is not text or a j that is not an object all give "", so callers can
// search the result without checks.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The stock an item shows: on demand never runs out; a text that is not a
// number counts as none.
std::string stockStatusOf(const nlohmann::json& item) {
  // Checked before the amount: an item with on_demand true and available_stock "0" is in stock.
  if (auto it = item.find("on_demand"); it != item.end() && it->is_boolean() && it->get<bool>()) {
    return "in_stock";
  }
  double stock = 0;
  if (auto it = item.find("available_stock"); it != item.end()) {
    if (it->is_number()) {
      stock = it->get<double>();
    } else if (it->is_string()) {
      stock = std::strtod(it->get<std::string>().c_str(), nullptr);
    }
  }
  // Fractions count: 0.5 and 4.5 are low, 5 is in stock, and a negative amount is out.
  if (stock <= 0) return "out_of_stock";
  return stock < 5 ? "low_stock" : "in_stock";
}

// Digits only and at most nine of them, so std::stoul cannot throw; "", "-1", "2.5" or a ten-digit
// number give the fallback.
size_t numberParam(const RecordedRequest& r, const char* name, size_t fallback) {
  std::string v = r.QueryValue(name);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9) {
    return fallback;
  }
  return std::stoul(v);
}

}  // namespace

FakeCatalog::FakeCatalog(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  cloud.Handle("GET", "/v1/api/orders/{store}/checkout-products/", [s](const RecordedRequest& r) {
    return fromMap(s->mu, s->products, r.PathValue("store"));
  });
  cloud.Handle("GET", "/v1/api/product_categories/{store}/checkout-categories/",
               [s](const RecordedRequest& r) {
                 return fromMap(s->mu, s->categories, r.PathValue("store"));
               });
  cloud.Handle(
      "GET", "/v1/api/product-options/{store}/products/all/",
      [s](const RecordedRequest& r) { return fromMap(s->mu, s->options, r.PathValue("store")); });
  cloud.Handle("GET", "/v1/api/fulfillment/{store}/channels/", [s](const RecordedRequest& r) {
    return fromMap(s->mu, s->channels, r.PathValue("store"));
  });

  cloud.Handle("GET", "/v1/api/inventory/store/{store}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->inventory.find(r.PathValue("store"));
    if (it == s->inventory.end()) return notFound();
    std::string q = base::ToLowerASCII(r.QueryValue("query"));
    std::string stock = r.QueryValue("stock_status");
    size_t pageSize = numberParam(r, "page_size", 20);
    nlohmann::json results = nlohmann::json::array();
    for (const nlohmann::json& item : it->second) {
      // Tested before the item is looked at, so page_size=0 gives an empty list.
      if (results.size() >= pageSize) break;
      // An empty query is found at position 0 of any text, so it matches every item.
      bool match = base::ToLowerASCII(text(item, "name")).find(q) != std::string::npos ||
                   text(item, "barcode").find(q) != std::string::npos;
      if (match && (stock.empty() || stockStatusOf(item) == stock)) results.push_back(item);
    }
    return Reply::JSON(200, nlohmann::json{{"results", results}}.dump());
  });

  cloud.Handle("GET", "/v1/api/customers/{store}/checkout/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->customers.find(r.PathValue("store"));
    return it == s->customers.end() ? notFound() : Reply::JSON(200, it->second.dump());
  });
  cloud.Handle("GET", "/v1/api/stores/{store}/customers/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    auto it = s->profiles.find(r.PathValue("store"));
    if (it == s->profiles.end()) return notFound();
    std::string q = base::ToLowerASCII(r.QueryValue("search"));
    size_t pageSize = std::max<size_t>(1, numberParam(r, "page_size", 20));
    // Pages count from 1; a 0 is raised to 1, as page - 1 is unsigned and would wrap.
    size_t page = std::max<size_t>(1, numberParam(r, "page", 1));
    // Pointers into the stored list, good only while the lock is held.
    std::vector<const nlohmann::json*> matching;
    for (const nlohmann::json& c : it->second) {
      bool match = q.empty() ||
                   base::ToLowerASCII(text(c, "display_name")).find(q) != std::string::npos ||
                   text(c, "pretty_number").find(q) != std::string::npos ||
                   text(c, "primary_phone_number").find(q) != std::string::npos ||
                   base::ToLowerASCII(text(c, "email")).find(q) != std::string::npos;
      if (match) matching.push_back(&c);
    }
    nlohmann::json results = nlohmann::json::array();
    // With 24 matches and a page size of 20, page 2 takes indexes 20 to 23 and page 3 nothing;
    // count stays 24.
    for (size_t i = (page - 1) * pageSize; i < matching.size() && i < page * pageSize; ++i) {
      results.push_back(*matching[i]);
    }
    return Reply::JSON(200,
                       nlohmann::json{{"count", matching.size()}, {"results", results}}.dump());
  });
  cloud.Handle("POST", "/v1/api/stores/{store}/customers/", [s](const RecordedRequest& r) {
    // Malformed JSON gives a discarded value instead of an exception, and that fails is_object
    // below.
    nlohmann::json in = nlohmann::json::parse(r.Body, nullptr, false);
    if (!in.is_object() || !in.contains("phone_number") || !in.contains("first_name") ||
        !in.contains("last_name")) {
      return Reply::JSON(400, R"({"error":"phone_number, first_name and last_name are required"})");
    }
    std::lock_guard lock(s->mu);
    auto it = s->customers.find(r.PathValue("store"));
    if (it == s->customers.end()) return notFound();
    std::string name = text(in, "first_name");
    if (std::string last = text(in, "last_name"); !last.empty()) {
      name += name.empty() ? last : " " + last;
    }
    // Incremented first, so the first customer created gets 1001; the counter is shared by all
    // stores.
    int64_t id = ++s->nextCustomerID;
    nlohmann::json stored = {{"id", std::to_string(id)},
                             {"display_name", name},
                             {"pretty_number", text(in, "phone_number")},
                             {"store_credit", "0.00"}};
    // push_back throws on a JSON object, so SetCustomers has to be given a list.
    it->second.push_back(stored);
    stored["id"] = id;  // the create answer carries the id as a number
    return Reply::JSON(201, stored.dump());
  });
}

void FakeCatalog::SetProducts(std::string storeID, std::string productsJSON) {
  std::lock_guard lock(state_->mu);
  state_->products[std::move(storeID)] = std::move(productsJSON);
}

void FakeCatalog::SetCategories(std::string storeID, std::string categoriesJSON) {
  std::lock_guard lock(state_->mu);
  state_->categories[std::move(storeID)] = std::move(categoriesJSON);
}

void FakeCatalog::SetOptions(std::string storeID, std::string optionsJSON) {
  std::lock_guard lock(state_->mu);
  state_->options[std::move(storeID)] = std::move(optionsJSON);
}

void FakeCatalog::SetInventory(std::string storeID, std::string itemsJSON) {
  std::lock_guard lock(state_->mu);
  // The right side runs first, so malformed JSON throws out of here with the store's old items
  // still in place.
  state_->inventory[std::move(storeID)] = nlohmann::json::parse(itemsJSON);
}

void FakeCatalog::SetCustomers(std::string storeID, std::string customersJSON) {
  std::lock_guard lock(state_->mu);
  state_->customers[std::move(storeID)] = nlohmann::json::parse(customersJSON);
}

void FakeCatalog::SetStoreCustomers(std::string storeID, std::string profilesJSON) {
  std::lock_guard lock(state_->mu);
  state_->profiles[std::move(storeID)] = nlohmann::json::parse(profilesJSON);
}

void FakeCatalog::SetChannels(std::string storeID, std::string channelsJSON, bool wrapped) {
  std::lock_guard lock(state_->mu);
  state_->channels[std::move(storeID)] =
      wrapped ? R"({"results":)" + channelsJSON + "}" : std::move(channelsJSON);
}

}  // namespace viza::testing::fakecloud
