/*
 * Keeps the chosen store's customers and fulfillment channels in memory for checkout, filled from
 * the cloud and mirrored to database tables that stand in when a request fails. Each list is
 * tagged with the ID of the store it was loaded for, and lookups compare that tag with the store
 * chosen now, so switching stores leads to a new load. A mutex guards a list together with its
 * tag, and is not held during network or database calls. A successful fetch updates memory first
 * and the table second, while hydrating goes the other way, from table to memory.
 */
#include "internal/modules/checkout/customers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/connect/api_client.h"
#include "internal/store/store.h"

namespace viza::checkout {

namespace wire = base::wire;

namespace {

// An empty string stands for no chosen store. Callers turn it into an error or return early, so it
// does not end up in a request path.
std::string chosenStoreID(const auth::AuthState& auth) {
  std::optional<auth::StoreInfo> store = auth.Store();
  return store ? store->ID : "";
}

// Drops only the space character, so "0803 12" becomes "080312" while tabs and dashes stay.
std::string withoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

constexpr size_t kMaxCustomerMatches = 10;

// Whether hay, with A-Z folded, contains needle (already lower-case). No
// copy: a search walks the whole list on every keystroke.
bool containsFolded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  // The bound keeps hay[i + k] in range: with 5 characters in hay and 3 in needle, the starts
  // tried are 0 to 2. An empty needle matches at the first start.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && base::ToLowerASCII(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Whether hay with its blanks dropped contains needle (which has none).
bool containsIgnoringBlanks(std::string_view hay, std::string_view needle) {
  // Needed for an empty hay, where the loop below would not run and the answer would be false.
  if (needle.empty()) return true;
  for (size_t i = 0; i < hay.size(); ++i) {
    if (hay[i] == ' ') continue;
    // From each start, h walks hay and k walks needle, and only h moves over a blank. With hay
    // "080 31" and needle "031", the start at 0 breaks on '8' against '3'; the start at 2 takes
    // '0', skips the blank, then takes '3' and '1', so k reaches 3.
    size_t h = i, k = 0;
    while (h < hay.size() && k < needle.size()) {
      if (hay[h] == ' ') {
        ++h;
        continue;
      }
      if (hay[h] != needle[k]) break;
      ++h;
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

std::string CustomerResult::DisplayLabel() const {
  return Phone.empty() ? Name : Name + " | " + Phone;
}

// Maps the cloud's JSON keys to the fields. Phone is filled from "pretty_number", a display form
// that may contain blanks, which is why Search ignores blanks when it compares phones.
template <class IO, wire::Is<CustomerResult> T>
void WireFields(IO& io, T& c) {
  io.Text("id", c.ID);
  io.Text("display_name", c.Name);
  io.Text("pretty_number", c.Phone);
  io.Text("store_credit", c.StoreCredit);
}

base::Status DecodeJSON(const nlohmann::json& j, CustomerResult& c) {
  // Read leniently, as the list always was: a value of the wrong kind is left
  // empty rather than losing the whole list.
  wire::Fields<nlohmann::json> in(j, nullptr);
  wire::FieldDecoder<nlohmann::json>::fill(in, c);
  return {};
}

template <class IO, wire::Is<FulfillmentChannel> T>
void WireFields(IO& io, T& c) {
  io.Text("id", c.ID);
  io.Text("name", c.Name);
  io.Text("code", c.Code);
  io("is_active", c.IsActive);
}

// Hands on the status of the field decoder, unlike the customer version above, which passes over
// values of the wrong kind.
base::Status DecodeJSON(const nlohmann::json& j, FulfillmentChannel& c) {
  return wire::DecodeFields(j, c, "FulfillmentChannel");
}

namespace {

// The channels as a bare list or as a list under "results".
base::Status decodeChannels(std::string_view raw, std::vector<FulfillmentChannel>& out) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(raw));
  // Points into j rather than copying, so j has to outlive the decode below.
  const nlohmann::json* list = &j;
  if (const nlohmann::json* results = wire::Present(j, "results")) list = results;
  // An object without "results" ends here as an error, so it is not mistaken for a store that has
  // no channels.
  if (!list->is_array()) {
    return base::Error(
        fmt::format("json: cannot unmarshal {} into value of type array", wire::KindName(*list)));
  }
  return connect::DecodeJSON(*list, out);
}

}  // namespace

// --- CustomerService -------------------------------------------------------

CustomerService::CustomerService(connect::APIClient& client, const auth::AuthState& auth,
                                 store::Store* db, base::Logger logger)
    : client_(client), auth_(auth), db_(db), logger_(std::move(logger)) {}

// An empty store ID never counts as loaded. Search with no store chosen therefore goes on to
// LoadCustomers, which reports the missing store.
bool CustomerService::loadedFor(const std::string& storeID) const {
  std::shared_lock lock(mu_);
  return loaded_ && !storeID.empty() && storeID_ == storeID;
}

// List, store ID and flag change under one exclusive lock, so a reader cannot pair one store's
// customers with another store's ID.
void CustomerService::setList(const std::string& storeID, std::vector<CustomerResult> list) {
  std::unique_lock lock(mu_);
  customers_ = std::move(list);
  storeID_ = storeID;
  loaded_ = true;
}

// A failed request returns before memory or the table is touched, so the previous list survives. A
// failure to write the table is only logged, and the load still succeeds.
base::Status CustomerService::LoadCustomers(const base::Context& ctx) {
  std::string storeID = chosenStoreID(auth_);
  if (storeID.empty()) return base::Error(kNoStoreSelected);
  std::vector<CustomerResult> list;
  BASE_TRY_WRAP(client_.Get(ctx, fmt::format("/v1/api/customers/{}/checkout/", storeID), &list),
                "load checkout customers");
  int64_t count = static_cast<int64_t>(list.size());
  // Passes a copy, because persist still needs the list afterwards.
  setList(storeID, list);
  persist(ctx, storeID, list);
  logger_.Info("checkout customers loaded", {{"count", count}});
  return base::OkStatus();
}

void CustomerService::Hydrate(const base::Context& ctx) {
  std::string storeID = chosenStoreID(auth_);
  if (storeID.empty()) return;
  std::vector<CustomerResult> rows = loadCached(ctx, storeID);
  // With no cached rows the list stays unloaded, so the next Search asks the cloud. With rows it
  // counts as loaded, and Search answers from them without a request.
  if (rows.empty()) return;
  int64_t count = static_cast<int64_t>(rows.size());
  setList(storeID, std::move(rows));
  logger_.Info("checkout customers hydrated from cache", {{"count", count}});
}

base::Result<std::vector<CustomerResult>> CustomerService::Search(const base::Context& ctx,
                                                                  std::string_view text) {
  std::string storeID = chosenStoreID(auth_);
  if (!loadedFor(storeID)) {
    // Holds back other searches while one loads. The second check lets those that waited use the
    // finished list instead of fetching it again; if the load failed with nothing cached, the next
    // one in line tries for itself.
    std::lock_guard load(loadMu_);
    if (!loadedFor(storeID)) {
      base::Status st = LoadCustomers(ctx);
      if (!st.ok()) {
        std::vector<CustomerResult> rows;
        if (!storeID.empty()) rows = loadCached(ctx, storeID);
        if (rows.empty()) return st.error();
        int64_t count = static_cast<int64_t>(rows.size());
        // Marks the cached rows as loaded, so later searches for this store do not repeat the
        // failing request. Reload is the way to ask the cloud again.
        setList(storeID, std::move(rows));
        logger_.Warn("customer load failed — using cached list",
                     {{"error", st.error()}, {"count", count}});
      }
    }
  }

  std::string q(base::TrimASCIISpace(base::ToLowerASCII(text)));
  // Comes after the load, so even a blank query gets the list ready for the next keystroke.
  if (q.empty()) return std::vector<CustomerResult>{};
  // Phones are compared without blanks on both sides, while names keep the blanks typed: "080 312"
  // finds the phone "0803 12", and "ada l" needs its blank to match a name. Since q is trimmed and
  // not empty, this is not empty either.
  std::string qDigits = withoutBlanks(q);
  std::vector<CustomerResult> out;
  std::shared_lock lock(mu_);
  // A load for another store may have finished meanwhile; its list is not
  // this store's.
  if (storeID_ != storeID) return out;
  for (const CustomerResult& c : customers_) {
    bool match = containsFolded(c.Name, q) || containsIgnoringBlanks(c.Phone, qDigits);
    if (!match) continue;
    out.push_back(c);
    // Matches come in list order without ranking, so the walk can stop at the limit.
    if (out.size() >= kMaxCustomerMatches) break;
  }
  return out;
}

int64_t CustomerService::CustomerCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(customers_.size());
}

base::Result<CustomerResult> CustomerService::CreateCustomer(const base::Context& ctx,
                                                             std::string_view phone,
                                                             std::string_view firstName,
                                                             std::string_view lastName) {
  std::string storeID = chosenStoreID(auth_);
  if (storeID.empty()) return base::Error(kNoStoreSelected);
  nlohmann::json body = {{"phone_number", std::string(phone)},
                         {"first_name", std::string(firstName)},
                         {"last_name", std::string(lastName)}};
  CustomerResult created;
  BASE_TRY_WRAP(
      client_.Post(ctx, fmt::format("/v1/api/stores/{}/customers/", storeID), body, &created),
      "create customer");
  {
    std::unique_lock lock(mu_);
    // Only into the list of the store it was created in.
    if (storeID_.empty() || storeID_ == storeID) {
      // When nothing was loaded yet, this tags the list but leaves loaded_ false. The next Search
      // still fetches the full list, which replaces this one.
      storeID_ = storeID;
      customers_.push_back(created);
    }
  }
  logger_.Info("customer created", {{"id", created.ID}, {"name", created.Name}});
  return created;
}

base::Status CustomerService::Reload(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Cleared before the request, so if that fails the next Search tries again instead of trusting
    // the old list. The customers themselves stay in memory until a new list arrives.
    loaded_ = false;
  }
  return LoadCustomers(ctx);
}

void CustomerService::persist(const base::Context& ctx, const std::string& storeID,
                              const std::vector<CustomerResult>& list) {
  if (db_ == nullptr) return;
  // The delete and the inserts share one transaction, so the store's rows are replaced as a unit.
  // An empty list clears this store's rows, and other stores' rows are left alone.
  base::Status st = db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM customers_cache WHERE store_id = ?", storeID));
    for (const CustomerResult& c : list) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO customers_cache (store_id, customer_id, name, phone, "
                       "store_credit, synced_at) VALUES (?, ?, ?, ?, ?, datetime('now'))",
                       storeID, c.ID, c.Name, c.Phone, c.StoreCredit));
    }
    return base::OkStatus();
  });
  if (!st.ok()) logger_.Warn("persist customers cache failed", {{"error", st.error()}});
}

// Any failure gives an empty list, never a partial one. Callers can then read empty as "nothing to
// fall back on", whether the database is absent, the store has no rows or a read failed.
std::vector<CustomerResult> CustomerService::loadCached(const base::Context& ctx,
                                                        const std::string& storeID) {
  if (db_ == nullptr) return {};
  base::Result<store::Rows> rows = db_->Query(
      ctx, "SELECT customer_id, name, phone, store_credit FROM customers_cache WHERE store_id = ?",
      storeID);
  if (!rows.ok()) {
    logger_.Warn("load cached customers failed", {{"error", rows.error()}});
    return {};
  }
  std::vector<CustomerResult> out;
  while (rows->Next()) {
    CustomerResult c;
    if (base::Status st = rows->Scan(c.ID, c.Name, c.Phone, c.StoreCredit); !st.ok()) {
      logger_.Warn("scan cached customer failed", {{"error", st.error()}});
      return {};
    }
    out.push_back(std::move(c));
  }
  // Next also returns false when reading breaks off, so the error has to be checked before the
  // rows count as complete.
  if (base::Status st = rows->Err(); !st.ok()) {
    logger_.Warn("scan cached customer failed", {{"error", st.error()}});
    return {};
  }
  return out;
}

// --- FulfillmentService ----------------------------------------------------

FulfillmentService::FulfillmentService(connect::APIClient& client, const auth::AuthState& auth,
                                       store::Store* db, base::Logger logger)
    : client_(client), auth_(auth), db_(db), logger_(std::move(logger)) {}

// Tries memory, then the cloud, then the table. The table is used only when the request itself
// fails; a response that cannot be parsed is returned as an error.
base::Result<std::vector<FulfillmentChannel>> FulfillmentService::FetchChannels(
    const base::Context& ctx) {
  std::string storeID = chosenStoreID(auth_);
  if (storeID.empty()) return base::Error(kNoStoreSelected);
  {
    std::lock_guard lock(mu_);
    // An empty list is not a hit, so a store without active channels is asked for again on each
    // call.
    if (cachedStoreID_ == storeID && !cachedChannels_.empty()) return cachedChannels_;
  }

  std::string raw;
  // Takes the body as raw text because decodeChannels accepts two shapes of response.
  base::Status st = client_.Get(ctx, fmt::format("/v1/api/fulfillment/{}/channels/", storeID),
                                connect::JSONTarget::Raw(&raw));
  if (!st.ok()) {
    std::vector<FulfillmentChannel> rows = loadCached(ctx, storeID);
    if (rows.empty()) return base::Wrap(st.error(), "fetch channels");
    logger_.Warn("fulfillment channels fetch failed — using cached list",
                 {{"error", st.error()}, {"count", static_cast<int64_t>(rows.size())}});
    std::lock_guard lock(mu_);
    // The fallback rows now count as a memory hit, so later calls for this store return them
    // without a request until ClearCache.
    cachedChannels_ = rows;
    cachedStoreID_ = storeID;
    return rows;
  }

  std::vector<FulfillmentChannel> received;
  if (base::Status decoded = decodeChannels(raw, received); !decoded.ok()) {
    return base::Wrap(decoded.error(), "fetch channels: parse response");
  }
  std::vector<FulfillmentChannel> active;
  for (FulfillmentChannel& c : received) {
    // Inactive channels are dropped here, before both memory and the table, so neither receives
    // them from a fetch.
    if (c.IsActive) active.push_back(std::move(c));
  }
  {
    std::lock_guard lock(mu_);
    cachedChannels_ = active;
    cachedStoreID_ = storeID;
  }
  persist(ctx, storeID, active);
  return active;
}

// Answers from memory alone, without a request or a query. Empty can mean that no store is chosen,
// that nothing was fetched yet or that the list held is another store's.
std::vector<FulfillmentChannel> FulfillmentService::KnownChannels() const {
  std::string storeID = chosenStoreID(auth_);
  if (storeID.empty()) return {};
  std::lock_guard lock(mu_);
  if (cachedStoreID_ != storeID) return {};
  return cachedChannels_;
}

void FulfillmentService::Hydrate(const base::Context& ctx) {
  std::string storeID = chosenStoreID(auth_);
  if (storeID.empty()) return;
  std::vector<FulfillmentChannel> rows = loadCached(ctx, storeID);
  // Returning here keeps whatever is in memory instead of overwriting it with an empty list.
  if (rows.empty()) return;
  int64_t count = static_cast<int64_t>(rows.size());
  {
    std::lock_guard lock(mu_);
    cachedChannels_ = std::move(rows);
    cachedStoreID_ = storeID;
  }
  logger_.Info("fulfillment channels hydrated from cache", {{"count", count}});
}

// Forgets only the memory copy. The next FetchChannels goes to the cloud, and the table rows
// remain as its fallback.
void FulfillmentService::ClearCache() {
  std::lock_guard lock(mu_);
  cachedChannels_.clear();
  cachedStoreID_.clear();
}

void FulfillmentService::persist(const base::Context& ctx, const std::string& storeID,
                                 const std::vector<FulfillmentChannel>& list) {
  if (db_ == nullptr) return;
  base::Status st = db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM fulfillment_channels_cache WHERE store_id = ?", storeID));
    for (const FulfillmentChannel& c : list) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO fulfillment_channels_cache (store_id, channel_id, name, code, "
                       "is_active, synced_at) VALUES (?, ?, ?, ?, ?, datetime('now'))",
                       storeID, c.ID, c.Name, c.Code, c.IsActive ? 1 : 0));
    }
    return base::OkStatus();
  });
  if (!st.ok()) logger_.Warn("persist fulfillment channels cache failed", {{"error", st.error()}});
}

std::vector<FulfillmentChannel> FulfillmentService::loadCached(const base::Context& ctx,
                                                               const std::string& storeID) {
  if (db_ == nullptr) return {};
  base::Result<store::Rows> rows = db_->Query(
      ctx,
      "SELECT channel_id, name, code, is_active FROM fulfillment_channels_cache WHERE store_id = ?",
      storeID);
  if (!rows.ok()) {
    logger_.Warn("load cached fulfillment channels failed", {{"error", rows.error()}});
    return {};
  }
  std::vector<FulfillmentChannel> out;
  while (rows->Next()) {
    FulfillmentChannel c;
    // The table holds the flag as 1 or 0, so it is read as an integer and converted below.
    int64_t active = 0;
    if (base::Status st = rows->Scan(c.ID, c.Name, c.Code, active); !st.ok()) {
      logger_.Warn("scan cached fulfillment channel failed", {{"error", st.error()}});
      return {};
    }
    c.IsActive = active != 0;
    out.push_back(std::move(c));
  }
  if (base::Status st = rows->Err(); !st.ok()) {
    logger_.Warn("scan cached fulfillment channel failed", {{"error", st.error()}});
    return {};
  }
  return out;
}

}  // namespace viza::checkout
