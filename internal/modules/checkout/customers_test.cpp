/*
 * Runs the customer and channel services against a fake cloud and the fixture's database, and
 * judges them by the answers they give, the requests the cloud received, the rows left in the
 * cache tables and the log entries. A test sets the cloud's answer or seeds cache rows first, then
 * builds a service, because a first search or fetch may load at once. Building a second service on
 * the same database stands for a restart: memory is gone, the cache rows remain. Request counts
 * show whether an answer came from memory or from a new load.
 */
#include "internal/modules/checkout/customers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/payments.h"

namespace viza::checkout::customers_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::fakecloud::Reply;

// Both paths carry store 7, so they count requests just for tests working in that store. Requests
// for another store are looked up by a path written out in the test.
constexpr const char* kCustomersPath = "/v1/api/customers/7/checkout/";
constexpr const char* kChannelsPath = "/v1/api/fulfillment/7/channels/";

class CustomersTest : public CatalogFixture {
 protected:
  // Returned by value although the service holds mutexes and can be neither copied nor moved: the
  // object is built directly in the caller's variable. Each call gives a service with an empty
  // list over the shared database.
  CustomerService Customers() {
    return CustomerService(*client_, state_, db_.get(), logs_.Logger());
  }
  FulfillmentService Fulfillment() {
    return FulfillmentService(*client_, state_, db_.get(), logs_.Logger());
  }
  // Writes the row past the service, as if an earlier run had left it. A failed ASSERT here leaves
  // the helper, not the calling test, which then goes on without the row.
  void CachedCustomer(const std::string& store, const std::string& id, const std::string& name,
                      const std::string& phone) {
    ASSERT_TRUE(db_->Exec(base::Background(),
                          "INSERT INTO customers_cache (store_id, customer_id, name, phone) "
                          "VALUES (?, ?, ?, ?)",
                          store, id, name, phone)
                    .ok());
  }
  // The id also serves as the code, so a channel seeded with id "2" comes back with Code "2". The
  // row holds no active flag; a channel read from the cache counts as active.
  void CachedChannel(const std::string& store, const std::string& id, const std::string& name) {
    ASSERT_TRUE(db_->Exec(base::Background(),
                          "INSERT INTO fulfillment_channels_cache (store_id, channel_id, name, "
                          "code) VALUES (?, ?, ?, ?)",
                          store, id, name, id)
                    .ok());
  }
  // Sorted by name, so the result says which rows exist and not in which order the service wrote
  // them. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> CacheNames(const std::string& table, const std::string& store) {
    std::vector<std::string> out;
    // The table name is joined into the text because a placeholder can stand for a value but not
    // for a table.
    auto rows =
        db_->Query(base::Background(),
                   "SELECT name FROM " + table + " WHERE store_id = ? ORDER BY name", store);
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string n;
      EXPECT_TRUE(rows->Scan(n).ok());
      out.push_back(n);
    }
    return out;
  }
  // Answers 503 whatever the method, so loading with GET and creating with POST both fail on the
  // path.
  void CloudDown(const char* path) {
    cloud_->Respond("*", path, Reply::JSON(503, R"({"detail":"down"})"));
  }
};

// A failed result gives no names, so a check that finds a name also shows that the call succeeded.
std::vector<std::string> Names(const base::Result<std::vector<CustomerResult>>& r) {
  std::vector<std::string> out;
  if (r.ok()) {
    for (const auto& c : *r) out.push_back(c.Name);
  }
  return out;
}

TEST_F(CustomersTest, SearchMatchesNameOrPhoneInListOrder) {
  nlohmann::json list = nlohmann::json::array(
      {{{"id", "1"},
        {"display_name", "Ada Obi"},
        {"pretty_number", "0801 234 5678"},
        {"store_credit", "5.00"}},
       {{"id", "2"}, {"display_name", "Kadara Bello"}, {"pretty_number", ""}}});
  // Fifteen customers share a name stem and a phone prefix, five more than a search may return, so
  // the limit of 10 shows for both kinds of match.
  for (int i = 0; i < 15; ++i) {
    list.push_back({{"id", fmt::format("m{}", i)},
                    {"display_name", fmt::format("Market {:02}", i)},
                    {"pretty_number", fmt::format("0700 000 00{:02}", i)}});
  }
  catalog_->SetCustomers("7", list.dump());
  CustomerService svc = Customers();
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const std::vector<std::string> firstTenMarkets = {
      "Market 00", "Market 01", "Market 02", "Market 03", "Market 04",
      "Market 05", "Market 06", "Market 07", "Market 08", "Market 09"};
  // Letter case and outer blanks do not count, and a match may start inside a word: "ADA" finds
  // Kadara. Phones are compared without their blanks, so "080 1234" becomes 0801234 and matches
  // 0801 234 5678, though that text is not in it as written. Blank text matches nobody instead of
  // everybody, and is not an error.
  const Case cases[] = {
      {"ADA", {"Ada Obi", "Kadara Bello"}},
      {"  obi ", {"Ada Obi"}},
      {"080 1234", {"Ada Obi"}},
      {"08012345678", {"Ada Obi"}},
      {"market", firstTenMarkets},
      {"0700", firstTenMarkets},
      {"000 0014", {"Market 14"}},
      {"nobody", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = svc.Search(base::Background(), c.text);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Names(got), c.want);
  }
  // One load, then memory only.
  EXPECT_EQ(cloud_->RequestsTo("GET", kCustomersPath).size(), 1u);
  // 2 named customers plus 15 markets. The limit of 10 applies to an answer, not to the list held
  // or to the rows cached.
  EXPECT_EQ(svc.CustomerCount(), 17);
  EXPECT_EQ(CacheNames("customers_cache", "7").size(), 17u);

  auto ada = svc.Search(base::Background(), "ada obi");
  ASSERT_THAT(ada, IsOk());
  ASSERT_EQ(ada->size(), 1u);
  EXPECT_EQ((*ada)[0].StoreCredit, "5.00");
  EXPECT_EQ((*ada)[0].DisplayLabel(), "Ada Obi | 0801 234 5678");
  EXPECT_EQ(CustomerResult{.Name = "Bola Ade"}.DisplayLabel(), "Bola Ade");
}

TEST_F(CustomersTest, OfflineSearchUsesTheCacheOrReturnsTheLoadError) {
  CloudDown(kCustomersPath);
  {
    CustomerService svc = Customers();
    EXPECT_THAT(svc.Search(base::Background(), "ada"),
                HasErrorMessage(StartsWith("load checkout customers: ")));
    EXPECT_THAT(svc.Search(base::Background(), "   "),
                HasErrorMessage(StartsWith("load checkout customers: ")));
    // Two searches make two requests: a failed load is not remembered, so the next search tries
    // again. Blank text fails as well, because the load comes before the text is looked at.
    EXPECT_EQ(cloud_->RequestsTo("GET", kCustomersPath).size(), 2u);
  }
  CachedCustomer("7", "1", "Ada Obi", "0801 234 5678");
  // A row of another store with a matching name: the fallback must read the chosen store's rows
  // alone, or this search would find two customers.
  CachedCustomer("8", "2", "Ada of another store", "");
  cloud_->ClearRequests();
  CustomerService svc = Customers();
  EXPECT_THAT(Names(svc.Search(base::Background(), "ADA")), ElementsAre("Ada Obi"));
  auto warn = logs_.Named("customer load failed — using cached list");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["count"], 1);
  EXPECT_TRUE(warn[0].contains("error"));
  EXPECT_THAT(Names(svc.Search(base::Background(), "obi")), ElementsAre("Ada Obi"));
  // Still one request after two searches: a list taken from the cache counts as loaded, so being
  // offline does not cost a failed request per search.
  EXPECT_EQ(cloud_->RequestsTo("GET", kCustomersPath).size(), 1u);

  // Clearing the state takes the chosen store away. The new service then reports that, and does
  // not fall back to the rows still cached for store 7.
  state_.Clear();
  CustomerService signedOut = Customers();
  EXPECT_THAT(signedOut.Search(base::Background(), "ada"), ErrorIs(kNoStoreSelected));
}

TEST_F(CustomersTest, CreatedCustomerIsFoundUntilARestartWhileOffline) {
  catalog_->SetCustomers("7", R"([{"id":"1","display_name":"Ada Obi","pretty_number":"0801"}])");
  {
    CustomerService svc = Customers();
    ASSERT_THAT(svc.LoadCustomers(base::Background()), IsOk());
    auto made = svc.CreateCustomer(base::Background(), "0802 000 1111", "Chidi", "Eze");
    ASSERT_THAT(made, IsOk());
    EXPECT_EQ(made->ID, "1001");
    EXPECT_EQ(made->Name, "Chidi Eze");
    EXPECT_EQ(made->Phone, "0802 000 1111");
    EXPECT_EQ(made->StoreCredit, "0.00");
    auto posted = cloud_->RequestsTo("POST", "/v1/api/stores/7/customers/");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posted[0].Body),
              nlohmann::json::parse(
                  R"({"phone_number":"0802 000 1111","first_name":"Chidi","last_name":"Eze"})"));
    // The created customer joins the list in memory, so it is found at once while the count of
    // list requests stays at one.
    EXPECT_THAT(Names(svc.Search(base::Background(), "chidi")), ElementsAre("Chidi Eze"));
    EXPECT_EQ(cloud_->RequestsTo("GET", kCustomersPath).size(), 1u);
    EXPECT_EQ(logs_.Named("customer created").size(), 1u);

    // Empty names are accepted and sent as empty strings; the keys are not left out of the body.
    auto blankNames = svc.CreateCustomer(base::Background(), "0803", "", "");
    ASSERT_THAT(blankNames, IsOk());
    EXPECT_EQ(
        nlohmann::json::parse(cloud_->RequestsTo("POST", "/v1/api/stores/7/customers/")[1].Body),
        nlohmann::json::parse(R"({"phone_number":"0803","first_name":"","last_name":""})"));
  }
  // Restart offline: the cache holds only the last list the cloud gave.
  CloudDown(kCustomersPath);
  CloudDown("/v1/api/stores/7/customers/");
  CustomerService restarted = Customers();
  restarted.Hydrate(base::Background());
  // One customer, not three: the two created before the restart were held in memory and never
  // written to the cache table.
  EXPECT_EQ(restarted.CustomerCount(), 1);
  EXPECT_EQ(logs_.Named("checkout customers hydrated from cache").size(), 1u);
  EXPECT_THAT(Names(restarted.Search(base::Background(), "chidi")), IsEmpty());
  EXPECT_THAT(restarted.CreateCustomer(base::Background(), "1", "A", "B"),
              HasErrorMessage(StartsWith("create customer: ")));
}

// The cache write is all or nothing. Two entries with the same id make it fail, and the row cached
// earlier survives instead of being lost to a half-finished replacement. The list in memory keeps
// both entries and the load still succeeds.
TEST_F(CustomersTest, DuplicateIdsFailOnlyTheCacheWrite) {
  CachedCustomer("7", "old", "Old cached", "");
  catalog_->SetCustomers("7", R"([{"id":"1","display_name":"First"},
                                  {"id":"1","display_name":"Twin"}])");
  CustomerService svc = Customers();
  ASSERT_THAT(svc.LoadCustomers(base::Background()), IsOk());
  EXPECT_EQ(svc.CustomerCount(), 2);
  // The letter t is in both "First" and "Twin", so one search shows both entries and their order.
  EXPECT_THAT(Names(svc.Search(base::Background(), "t")), ElementsAre("First", "Twin"));
  EXPECT_EQ(logs_.Named("persist customers cache failed").size(), 1u);
  EXPECT_THAT(CacheNames("customers_cache", "7"), ElementsAre("Old cached"));
}

// The list belongs to the store it was loaded for: after a store switch the
// next search loads the new store's customers instead of showing the old.
TEST_F(CustomersTest, StoreSwitchNeverSearchesTheOtherStoresList) {
  catalog_->SetCustomers("7", R"([{"id":"1","display_name":"Ada of seven"}])");
  catalog_->SetCustomers("8", R"([{"id":"2","display_name":"Ada of eight"}])");
  CustomerService svc = Customers();
  EXPECT_THAT(Names(svc.Search(base::Background(), "ada")), ElementsAre("Ada of seven"));
  ChooseStore("8");
  EXPECT_THAT(Names(svc.Search(base::Background(), "ada")), ElementsAre("Ada of eight"));
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/customers/8/checkout/").size(), 1u);

  // Offline in store 9 with nothing cached: an error, not store 8's list.
  ChooseStore("9");
  EXPECT_THAT(svc.Search(base::Background(), "ada"),
              HasErrorMessage(StartsWith("load checkout customers: ")));

  // Reload asks the cloud again even when loaded.
  ChooseStore("8");
  ASSERT_THAT(svc.Reload(base::Background()), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/customers/8/checkout/").size(), 2u);
}

// Searches that arrive together while nothing is loaded share one load.
// Keys match without regard to case, and a value of the wrong kind is left
// empty instead of losing the list.
TEST_F(CustomersTest, CustomerListKeysIgnoreCaseAndOddValuesAreLeftEmpty) {
  // The numeric id 7 is read as the text "7", while the null phone and the object given as store
  // credit become empty strings. The second entry shows that the odd one does not stop the list
  // from being read.
  catalog_->SetCustomers("7", R"([{"ID":7,"Display_Name":"Ada Obi","pretty_number":null,)"
                              R"("store_credit":{"amount":"5"}},{"id":"2","display_name":"Bo"}])");
  CustomerService svc = Customers();
  auto got = svc.Search(base::Background(), "ada");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, ElementsAre(CustomerResult{"7", "Ada Obi", "", ""}));
}

TEST_F(CustomersTest, ConcurrentFirstSearchesLoadOnce) {
  cloud_->Respond("GET", kCustomersPath, [] {
    Reply r = Reply::JSON(200, R"([{"id":"1","display_name":"Ada Obi"}])");
    // The delay keeps the first load running while the other threads arrive. With an instant
    // answer they might find the list already loaded, and the test would prove nothing about
    // sharing.
    r.Delay = std::chrono::milliseconds(200);
    return r;
  }());
  CustomerService svc = Customers();
  constexpr int kSearches = 6;
  // Each slot starts as an error, so a search that stored no result cannot pass. Each thread
  // writes its own slot and the slots are read after the joins, so no lock is needed.
  std::vector<base::Result<std::vector<CustomerResult>>> got(kSearches, base::Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kSearches; ++i) {
    threads.emplace_back([&, i] { got[i] = svc.Search(base::Background(), "ada"); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kSearches; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(Names(got[i]), ElementsAre("Ada Obi"));
  }
  EXPECT_EQ(cloud_->RequestsTo("GET", kCustomersPath).size(), 1u);
}

TEST_F(CustomersTest, ChannelsKeepActiveOnesInCloudOrderWhateverTheShape) {
  const std::string channels = R"([
    {"id":"3","name":"Pickup","code":"pickup","is_active":true},
    {"id":"1","name":"Retired","code":"old","is_active":false},
    {"id":"2","name":"In store","code":"in_store","is_active":true}])";
  // The cloud may send the list bare or inside an object; both must give the same channels. The
  // stale row is put back in each round and must be gone after the fetch, since a good answer
  // replaces the store's cached rows.
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped" : "bare");
    CachedChannel("7", "stale", "Stale");
    catalog_->SetChannels("7", channels, wrapped);
    cloud_->ClearRequests();
    FulfillmentService svc = Fulfillment();
    auto got = svc.FetchChannels(base::Background());
    ASSERT_THAT(got, IsOk());
    ASSERT_EQ(got->size(), 2u);
    // Pickup comes before In store as the cloud sent them, with the inactive channel between them
    // dropped. The cache check below lists them by name instead.
    EXPECT_EQ((*got)[0], (FulfillmentChannel{"3", "Pickup", "pickup", true}));
    EXPECT_EQ((*got)[1], (FulfillmentChannel{"2", "In store", "in_store", true}));
    EXPECT_THAT(CacheNames("fulfillment_channels_cache", "7"), ElementsAre("In store", "Pickup"));
    ASSERT_THAT(svc.FetchChannels(base::Background()), IsOk());
    EXPECT_EQ(cloud_->RequestsTo("GET", kChannelsPath).size(), 1u);
  }
}

TEST_F(CustomersTest, ChannelFailures) {
  struct Case {
    const char* name;
    Reply reply;
    bool cached;
    const char* wantPrefix;  // nullptr: served from the cache
  };
  // The cache stands in when the cloud cannot answer, not when it answers with something
  // unreadable: several malformed replies have a cached row at hand and still end in an error. An
  // object without a usable results list is such a reply, not an empty list.
  const Case cases[] = {
      {"offline without cache", Reply::JSON(503, "{}"), false, "fetch channels: "},
      {"offline with cache", Reply::JSON(503, "{}"), true, nullptr},
      {"neither shape", Reply::JSON(200, R"({"items":[]})"), true,
       "fetch channels: parse response: "},
      {"not json", Reply::JSON(200, "<html>"), false, "fetch channels: parse response: "},
      {"a flag of the wrong kind", Reply::JSON(200, R"([{"id":"1","is_active":"yes"}])"), true,
       "fetch channels: parse response: json: cannot unmarshal string into field is_active of "
       "type bool"},
      {"null results", Reply::JSON(200, R"({"results":null})"), true,
       "fetch channels: parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows from the case before would otherwise turn a case without cache into one with it.
    ASSERT_TRUE(db_->Exec(base::Background(), "DELETE FROM fulfillment_channels_cache").ok());
    if (c.cached) CachedChannel("7", "2", "In store");
    cloud_->Respond("GET", kChannelsPath, c.reply);
    FulfillmentService svc = Fulfillment();
    auto got = svc.FetchChannels(base::Background());
    if (c.wantPrefix != nullptr) {
      EXPECT_THAT(got, HasErrorMessage(StartsWith(c.wantPrefix)));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, (std::vector<FulfillmentChannel>{{"2", "In store", "2", true}}));
    EXPECT_EQ(logs_.Named("fulfillment channels fetch failed — using cached list").size(), 1u);
  }
  state_.Clear();
  EXPECT_THAT(Fulfillment().FetchChannels(base::Background()), ErrorIs(kNoStoreSelected));
}

TEST_F(CustomersTest, ChannelMemoryFollowsTheChosenStore) {
  CachedChannel("7", "2", "Seven in store");
  catalog_->SetChannels("8", R"([{"id":"5","name":"Eight pickup","is_active":true}])");
  // The cloud's answer for store 7 differs from its cached row, so the name "Seven in store" below
  // can come just from the hydrated list.
  catalog_->SetChannels("7", R"([{"id":"9","name":"None active","is_active":false}])");
  FulfillmentService svc = Fulfillment();
  svc.Hydrate(base::Background());
  EXPECT_EQ(logs_.Named("fulfillment channels hydrated from cache").size(), 1u);
  auto hydrated = svc.FetchChannels(base::Background());
  ASSERT_THAT(hydrated, IsOk());
  ASSERT_EQ(hydrated->size(), 1u);
  EXPECT_EQ((*hydrated)[0].Name, "Seven in store");
  EXPECT_EQ(cloud_->RequestsTo("GET", kChannelsPath).size(), 0u);

  ChooseStore("8");
  auto eight = svc.FetchChannels(base::Background());
  ASSERT_THAT(eight, IsOk());
  ASSERT_EQ(eight->size(), 1u);
  EXPECT_EQ((*eight)[0].Name, "Eight pickup");

  // No active channel: an empty answer, cached as empty, asked again next time.
  ChooseStore("7");
  auto none = svc.FetchChannels(base::Background());
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(CacheNames("fulfillment_channels_cache", "7"), IsEmpty());
  ASSERT_THAT(svc.FetchChannels(base::Background()), IsOk());
  // Both fetches after the return to store 7 reached the cloud. The first had to, because memory
  // held store 8's channels by then; the second did because an empty list is not kept as an
  // answer.
  EXPECT_EQ(cloud_->RequestsTo("GET", kChannelsPath).size(), 2u);

  svc.ClearCache();
  ChooseStore("8");
  ASSERT_THAT(svc.FetchChannels(base::Background()), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/fulfillment/8/channels/").size(), 2u);
}

}  // namespace
}  // namespace viza::checkout::customers_test
