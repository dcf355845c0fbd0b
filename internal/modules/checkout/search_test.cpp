/*
 * Runs SearchService over a local catalogue table and a fake cloud, and checks which of the two
 * answers a call. A test typically fills the table through Sync, plants inventory hits with
 * SetInventory, calls the service and then counts the inventory requests the cloud received. Sync
 * empties the request log, so those counts hold what the service itself asked. The cases fix how
 * stock text becomes a status and a display line, when a search or scan goes to the cloud, and how
 * failures are wrapped.
 */
#include "internal/modules/checkout/search.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/payments.h"

namespace viza::checkout::search_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::fakecloud::Reply;

// The 7 has to be the store id that Sync and SetInventory use: CloudSearches counts by this path,
// so with another id the expectations of zero requests would pass without proving anything.
constexpr const char* kInventoryPath = "/v1/api/inventory/store/7/";

class SearchTest : public CatalogFixture {
 protected:
  // The base runs first because the store is built from db_ and client_, which are dereferenced
  // here.
  void SetUp() override {
    CatalogFixture::SetUp();
    products_ = std::make_unique<CheckoutProductStore>(*db_, *client_, state_, logs_.Logger());
  }
  // Reverse order of SetUp: the store goes while the database and client it was built on still
  // exist.
  void TearDown() override {
    products_.reset();
    CatalogFixture::TearDown();
  }
  // The service keeps a reference to state_, so a test may call state_.Clear() after creating it
  // and the next call sees no store chosen.
  SearchService Service() { return SearchService(*products_, *client_, state_, logs_.Logger()); }
  // Clears the request log last, so the catalogue download does not show up in later counts. It
  // returns void because ASSERT_THAT can only be used in such a function.
  void Sync(std::string products) {
    ServeCatalog("7", std::move(products));
    ASSERT_THAT(products_->Sync(base::Background()), IsOk());
    cloud_->ClearRequests();
  }
  size_t CloudSearches() { return cloud_->RequestsTo("GET", kInventoryPath).size(); }

  std::unique_ptr<CheckoutProductStore> products_;
};

// Keeps the result order, so ElementsAre on the names checks sorting as well as content.
std::vector<std::string> Names(const std::vector<SearchResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Name);
  return out;
}

// Without a threshold in the row, 4.5 is low and 5 is not. Blank, absent, zero and negative stock
// are all out of stock, while text that is no number counts as in stock and is not shown. "1,200"
// is shown with its comma, so it is taken as a number. On demand overrides the stock text in both
// status and line.
TEST_F(SearchTest, CatalogueRowsShowTheirStock) {
  struct Case {
    const char* stock;  // nullptr: the key is absent
    bool onDemand;
    int wantStatus;
    const char* wantLine;
  };
  const Case cases[] = {
      {"4.5", false, kStockLow, "Low stock \u00b7 4.5 left"},
      {"5", false, kStockInStock, "5 in stock"},
      {"1,200", false, kStockInStock, "1,200 in stock"},
      {"0", false, kStockOut, "Out of stock"},
      {"-2", false, kStockOut, "Out of stock"},
      {"", false, kStockOut, "Out of stock"},
      {nullptr, false, kStockOut, "Out of stock"},
      {"lots", false, kStockInStock, "In stock"},
      {"0", true, kStockInStock, "On demand"},
      {"lots", true, kStockInStock, "On demand"},
  };
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Results are compared by index, so the names are zero-padded to sort as text in table order:
    // "item 09" comes before "item 10", where "item 9" would not.
    nlohmann::json p = {{"id", std::to_string(i)},
                        {"name", fmt::format("item {:02}", i)},
                        {"on_demand", cases[i].onDemand}};
    // An absent key and an empty string are separate inputs, so the key is left out rather than
    // set to "".
    if (cases[i].stock != nullptr) p["available_stock"] = cases[i].stock;
    list.push_back(p);
  }
  Sync(list.dump());
  auto got = Service().Browse(base::Background(), "", "");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SearchResult& r = (*got)[i];
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.StockStatus, cases[i].wantStatus);
    EXPECT_EQ(r.StockDisplay(), cases[i].wantLine);
  }
}

// The line follows StockStatus when there is no stock text: a default result with blank stock
// still reads "In stock". Turning blank stock into kStockOut happens earlier, when the result is
// built from a row or a cloud hit. Status 7 stands for any unknown value.
TEST_F(SearchTest, StatusTextsAndLinesWithoutAStockText) {
  struct Case {
    int status;
    const char* text;
    const char* line;  // for a result with no stock text and not on demand
  };
  const Case cases[] = {
      {kStockInStock, "In Stock", "In stock"},
      {kStockLow, "Low Stock", "Low stock"},
      {kStockOut, "Out of Stock", "Out of stock"},
      {7, "In Stock", "In stock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StockStatusString(c.status), c.text);
    SearchResult r;
    r.StockStatus = c.status;
    EXPECT_EQ(r.StockDisplay(), c.line);
  }
}

TEST_F(SearchTest, CatalogueRowsTakeDefaultsFromTheChosenStore) {
  Sync(R"([{"id":"p1","name":"Tea","price":"2.00","barcode":"111","category_id":"c1",
            "headline_image_url":"http://img/tea.png","allow_fractions":true,
            "content_classes":["caffeine"],"min_age":12}])");
  // Written straight into the table, so the blank product type shows that the "PRODUCT" default is
  // applied on reading, and the GBP that a row's own currency wins over the store's EUR.
  ASSERT_TRUE(db_->Exec(base::Background(),
                        "INSERT INTO checkout_products (product_id, name, currency, product_type, "
                        "barcode) VALUES ('p2', 'Priced in GBP', 'GBP', '', '222')")
                  .ok());
  SearchService svc = Service();
  // The spaces around the code must not matter; the stored barcode is "111".
  auto tea = svc.LookupBarcode(base::Background(), " 111 ");
  ASSERT_THAT(tea, IsOk());
  ASSERT_TRUE(tea->has_value());
  const SearchResult& r = **tea;
  EXPECT_EQ(r.PublicID, "p1");
  EXPECT_EQ(r.Currency, "EUR");
  EXPECT_EQ(r.ProductType, "PRODUCT");
  EXPECT_EQ(r.Price, "2.00");
  EXPECT_EQ(r.CategoryID, "c1");
  EXPECT_EQ(r.Category, "");
  EXPECT_EQ(r.ImageURL, "http://img/tea.png");
  EXPECT_TRUE(r.AllowFractions);
  EXPECT_THAT(r.ContentClasses, ElementsAre("caffeine"));
  EXPECT_EQ(r.MinAge, 12);

  auto gbp = svc.LookupBarcode(base::Background(), "222");
  ASSERT_THAT(gbp, IsOk());
  ASSERT_TRUE(gbp->has_value());
  EXPECT_EQ((*gbp)->Currency, "GBP");
  EXPECT_EQ((*gbp)->ProductType, "PRODUCT");

  // With no store chosen no store's catalogue is served.
  state_.Clear();
  // Browse gives an empty list rather than an error here. Search fails with kNoStoreSelected in
  // the same state, because it goes on to the cloud.
  auto noStore = svc.Browse(base::Background(), "tea", "");
  ASSERT_THAT(noStore, IsOk());
  EXPECT_TRUE(noStore->empty());
  EXPECT_EQ(CloudSearches(), 0u);
}

TEST_F(SearchTest, SearchAsksTheCloudOnlyWhenNothingMatchesLocally) {
  Sync(R"([{"id":"p1","name":"Green tea"},{"id":"p2","name":"Black tea"}])");
  catalog_->SetInventory("7", R"([{"id":"c1","name":"Cloud coffee beans","price":"9.00"}])");
  SearchService svc = Service();

  // Blank text is answered with nothing by either side; the zero count after the next search
  // covers this call too.
  auto blank = svc.Search(base::Background(), "   ");
  ASSERT_THAT(blank, IsOk());
  EXPECT_THAT(*blank, IsEmpty());

  auto local = svc.Search(base::Background(), " tea ");
  ASSERT_THAT(local, IsOk());
  EXPECT_THAT(Names(*local), ElementsAre("Black tea", "Green tea"));
  EXPECT_EQ(CloudSearches(), 0u);

  auto cloud = svc.Search(base::Background(), "coffee beans");
  ASSERT_THAT(cloud, IsOk());
  EXPECT_THAT(Names(*cloud), ElementsAre("Cloud coffee beans"));
  auto asked = cloud_->RequestsTo("GET", kInventoryPath);
  ASSERT_EQ(asked.size(), 1u);
  // The space is sent as a plus, and the page size equals the row limit of the local search.
  EXPECT_EQ(asked[0].RawQuery, "query=coffee+beans&page_size=20");
}

TEST_F(SearchTest, CloudHitsBecomeResults) {
  struct Case {
    const char* hit;
    int status;
    const char* price;
    bool fractions;
  };
  // A hit is low when its stock is at or below its own threshold: 3 against 3 is low, 2 against 10
  // is low. A threshold of zero or blank means none, so 3 is in stock here although a catalogue
  // row with 4.5 is low. raw_price fills in when price is absent, and a ticket cannot be sold in
  // fractions.
  const Case cases[] = {
      {R"({"name":"h threshold equal","available_stock":"3","low_stock_threshold":"3","price":"1.00"})",
       kStockLow, "1.00", true},
      {R"({"name":"h threshold zero","available_stock":"3","low_stock_threshold":"0"})",
       kStockInStock, "", true},
      {R"({"name":"h threshold empty","available_stock":"3","low_stock_threshold":""})",
       kStockInStock, "", true},
      {R"({"name":"h below threshold","available_stock":"2","low_stock_threshold":"10"})",
       kStockLow, "", true},
      {R"({"name":"h raw price","available_stock":"9","raw_price":"4.20"})", kStockInStock, "4.20",
       true},
      {R"({"name":"h blank stock","available_stock":""})", kStockOut, "", true},
      {R"({"name":"h on demand","available_stock":"0","on_demand":true})", kStockInStock, "", true},
      {R"({"name":"h letters","available_stock":"many"})", kStockInStock, "", true},
      {R"({"name":"h ticket","available_stock":"9","product_type":"ticket"})", kStockInStock, "",
       false},
  };
  nlohmann::json items = nlohmann::json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    nlohmann::json h = nlohmann::json::parse(cases[i].hit);
    h["id"] = "h" + std::to_string(i);
    items.push_back(h);
  }
  catalog_->SetInventory("7", items.dump());
  auto got = Service().Search(base::Background(), "h ");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SearchResult& r = (*got)[i];
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.PublicID, "h" + std::to_string(i));
    EXPECT_EQ(r.StockStatus, cases[i].status);
    EXPECT_EQ(r.Price, cases[i].price);
    EXPECT_EQ(r.AllowFractions, cases[i].fractions);
  }
  EXPECT_EQ((*got)[0].ProductType, "");  // sent as is, no default
  EXPECT_EQ((*got)[8].ProductType, "ticket");
}

TEST_F(SearchTest, CloudHitsCarryImageAgeAndLabelRestrictions) {
  // The label stored for c9 has to win over the hit's min_age of 0 and its lack of content
  // classes. c10 keeps the values its own hit carries.
  LabelProduct("row-9", "c9", R"(["alcohol"])", 18, 1);
  catalog_->SetInventory("7", R"([
    {"id":"c9","name":"Cider","currency":"EUR","headline_image":{"url":"http://img/c.png"},
     "min_age":0,"enabled":true},
    {"id":"c10","name":"Cigar","min_age":21,"content_classes":["tobacco"],"headline_image":null}])");
  auto got = Service().Search(base::Background(), "ci");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ImageURL, "http://img/c.png");
  EXPECT_THAT((*got)[0].ContentClasses, ElementsAre("alcohol"));
  EXPECT_EQ((*got)[0].MinAge, 18);
  EXPECT_TRUE((*got)[0].IsExplicit);
  EXPECT_EQ((*got)[0].Currency, "EUR");
  EXPECT_EQ((*got)[1].ImageURL, "");
  EXPECT_EQ((*got)[1].MinAge, 21);
  EXPECT_THAT((*got)[1].ContentClasses, ElementsAre("tobacco"));
}

TEST_F(SearchTest, BarcodeLookupKeepsOnlyExactCloudMatches) {
  Sync(R"([{"id":"p1","name":"Local","barcode":"111"}])");
  // "5000123" ends in "123" and is listed first, so taking the first hit for "123" would return
  // the wrong product.
  catalog_->SetInventory("7", R"([
    {"id":"long","name":"Longer","barcode":"5000123"},
    {"id":"exact","name":"Exact","barcode":"123"}])");
  SearchService svc = Service();
  struct Case {
    const char* code;
    const char* want;  // nullptr: none
    size_t cloudAsks;  // total so far
  };
  // The order matters, since cloudAsks is a running total: the local match and the blank code add
  // nothing, the other three add one each. "00123" finds nothing because leading zeros are not
  // dropped.
  const Case cases[] = {
      {"111", "p1", 0},      {"  ", nullptr, 0},   {"123", "exact", 1},
      {"00123", nullptr, 2}, {"5000", nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto got = svc.LookupBarcode(base::Background(), c.code);
    ASSERT_THAT(got, IsOk());
    if (c.want == nullptr) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->PublicID, c.want);
    }
    EXPECT_EQ(CloudSearches(), c.cloudAsks);
  }
}

TEST_F(SearchTest, CloudFallbackFailures) {
  Sync("[]");
  cloud_->Respond("GET", kInventoryPath, Reply::JSON(500, R"({"detail":"boom"})"));
  SearchService svc = Service();
  EXPECT_THAT(svc.Search(base::Background(), "tea"), HasErrorMessage(StartsWith("api search: ")));
  EXPECT_THAT(svc.LookupBarcode(base::Background(), "123"),
              HasErrorMessage(StartsWith("barcode lookup: ")));

  state_.Clear();
  EXPECT_THAT(svc.Search(base::Background(), "tea"), ErrorIs(kNoStoreSelected));
  EXPECT_THAT(svc.LookupBarcode(base::Background(), "123"), ErrorIs(kNoStoreSelected));
  // Still the two requests from before Clear, so a missing store is noticed before anything is
  // sent.
  EXPECT_EQ(CloudSearches(), 2u);
}

TEST_F(SearchTest, LocalReadFailuresGoToTheCloudOrFailWrapped) {
  catalog_->SetInventory("7", R"([{"id":"c1","name":"Tea from the cloud","barcode":"1"}])");
  Sync("[]");
  // Dropped after Sync, which needs the tables. From here local reads fail: Search and
  // LookupBarcode carry on to the cloud, Browse and FetchCategories have no fallback and return
  // the wrapped error, and ProductCount, which cannot report one, gives 0.
  ASSERT_TRUE(db_->Exec(base::Background(), "DROP TABLE checkout_products").ok());
  ASSERT_TRUE(db_->Exec(base::Background(), "DROP TABLE checkout_categories").ok());
  SearchService svc = Service();
  auto found = svc.Search(base::Background(), "tea");
  ASSERT_THAT(found, IsOk());
  EXPECT_THAT(Names(*found), ElementsAre("Tea from the cloud"));
  EXPECT_EQ(logs_.Named("local checkout product search failed, trying API").size(), 1u);
  auto scanned = svc.LookupBarcode(base::Background(), "1");
  ASSERT_THAT(scanned, IsOk());
  EXPECT_TRUE(scanned->has_value());
  EXPECT_THAT(svc.Browse(base::Background(), "tea", ""),
              HasErrorMessage(StartsWith("browse local checkout catalog: ")));
  EXPECT_THAT(svc.FetchCategories(base::Background()),
              HasErrorMessage(StartsWith("load cached categories: ")));
  EXPECT_EQ(svc.ProductCount(base::Background()), 0);
}

}  // namespace
}  // namespace viza::checkout::search_test
