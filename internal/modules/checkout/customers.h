// Reference data the payment screens need to close a sale offline: the
// store's customers (searched in memory, created on the cloud) and its active
// fulfilment channels. Each keeps its last good cloud answer per store in a
// cache table, so an offline cold start still has both.
//
// Both in-memory lists remember the store they belong to: a list loaded for
// one store is never searched or handed out once another store is chosen.
//
// Thread-safety: every method may be called from any thread. CustomerService
// guards its list with a reader-writer lock and lets one search at a time
// perform the first load; FulfillmentService guards its list with a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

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

struct CustomerResult {
  std::string ID;           // "id"
  std::string Name;         // "display_name"
  std::string Phone;        // "pretty_number"
  std::string StoreCredit;  // "store_credit", decimal text
  // The name, then " | " and the phone when there is one.
  std::string DisplayLabel() const;
  bool operator==(const CustomerResult&) const = default;
};
// As the cloud sends it, keys without regard to case; read leniently (a
// value of the wrong kind is left empty), so it never fails.
base::Status DecodeJSON(const nlohmann::json& j, CustomerResult& c);

class CustomerService {
 public:
  // db may be null: nothing is then cached on disk.
  CustomerService(connect::APIClient& client, const auth::AuthState& auth, store::Store* db,
                  base::Logger logger);

  base::Status LoadCustomers(const base::Context& ctx);
  void Hydrate(const base::Context& ctx);
  // At most 10 customers whose name or phone contains text; loads first
  // when nothing is loaded for the chosen store.
  base::Result<std::vector<CustomerResult>> Search(const base::Context& ctx, std::string_view text);
  int64_t CustomerCount() const;
  base::Result<CustomerResult> CreateCustomer(const base::Context& ctx, std::string_view phone,
                                              std::string_view firstName,
                                              std::string_view lastName);
  base::Status Reload(const base::Context& ctx);

 private:
  bool loadedFor(const std::string& storeID) const;
  void setList(const std::string& storeID, std::vector<CustomerResult> list);
  void persist(const base::Context& ctx, const std::string& storeID,
               const std::vector<CustomerResult>& list);
  std::vector<CustomerResult> loadCached(const base::Context& ctx, const std::string& storeID);

  connect::APIClient& client_;
  const auth::AuthState& auth_;
  store::Store* db_;
  base::Logger logger_;
  mutable std::shared_mutex mu_;
  std::vector<CustomerResult> customers_;
  bool loaded_ = false;
  std::string storeID_;  // the store customers_ belongs to
  std::mutex loadMu_;
};

struct FulfillmentChannel {
  std::string ID;    // "id"
  std::string Name;  // "name"
  std::string Code;  // "code", e.g. "in_store"
  bool IsActive = false;
  bool operator==(const FulfillmentChannel&) const = default;
};
// As the cloud sends it, keys without regard to case.
base::Status DecodeJSON(const nlohmann::json& j, FulfillmentChannel& c);

class FulfillmentService {
 public:
  // db may be null: nothing is then cached on disk.
  FulfillmentService(connect::APIClient& client, const auth::AuthState& auth, store::Store* db,
                     base::Logger logger);

  // The chosen store's active channels: from memory when held for that
  // store, else from the cloud, else from the cache table. An empty list
  // without error means the store has no active channel.
  base::Result<std::vector<FulfillmentChannel>> FetchChannels(const base::Context& ctx);
  // The chosen store's channels held in memory, without any fetch or store
  // read (empty when none are held for it): safe on the frame.
  std::vector<FulfillmentChannel> KnownChannels() const;
  void Hydrate(const base::Context& ctx);
  void ClearCache();

 private:
  void persist(const base::Context& ctx, const std::string& storeID,
               const std::vector<FulfillmentChannel>& list);
  std::vector<FulfillmentChannel> loadCached(const base::Context& ctx, const std::string& storeID);

  connect::APIClient& client_;
  const auth::AuthState& auth_;
  store::Store* db_;
  base::Logger logger_;
  mutable std::mutex mu_;
  std::vector<FulfillmentChannel> cachedChannels_;
  std::string cachedStoreID_;
};

}  // namespace viza::checkout
