/*
 * Drives the checkout catalogue store through real syncs and reads, with a fake cloud supplying
 * the answers and an SQLite database taking the rows. A typical test sets the cloud's lists with
 * ServeCatalog, runs Sync, then compares either the store's reads or the raw tables with what the
 * lists imply. Larger search tests check Browse against ExpectedBrowse, a plain in-memory version
 * of the same rule, so the query path chosen inside the store doesn't matter. The fixture's
 * database, cloud and chosen store are shared within a test, so a sync must come before the reads
 * that depend on it. Threads and signals appear where a test has to hold a fetch or a transaction
 * open at a known point.
 */
#include "internal/modules/checkout/catalog_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/task.h"
#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/payments.h"
#include "internal/testing/eventually.h"

namespace viza::checkout::catalog_store_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;

// The 7 in each path is the store id passed to ServeCatalog and ChooseStore. A test that overrides
// or counts one of these routes therefore has to run with store 7 chosen.
constexpr const char* kProductsPath = "/v1/api/orders/7/checkout-products/";
constexpr const char* kCategoriesPath = "/v1/api/product_categories/7/checkout-categories/";
constexpr const char* kOptionsPath = "/v1/api/product-options/7/products/all/";

using CatalogStoreTest = CatalogFixture;

// Keeps the order of the result, so comparing with ElementsAre or a vector checks the sorting as
// well as the rows.
std::vector<std::string> Names(const std::vector<CheckoutProduct>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}

// The stored row of one product, NULL shown as "<null>".
std::map<std::string, std::string> StoredRow(store::Store& db, const std::string& id) {
  // Column names can't be bound as SQL parameters, so they come from this fixed list and are
  // joined into the query text. Only the id is bound.
  static const char* kCols[] = {"name",
                                "price",
                                "currency",
                                "barcode",
                                "product_type",
                                "available_stock",
                                "variable_price",
                                "headline_image_url",
                                "on_demand",
                                "station_id",
                                "minimum_price_point",
                                "allow_fractions",
                                "content_classes",
                                "min_age",
                                "is_explicit"};
  // Runs one query per column and turns each value into text: a string stays as it is, an integer
  // becomes its decimal form, so a stored flag of 1 reads "1". A value of another kind keeps the
  // "<null>" default.
  std::map<std::string, std::string> out;
  for (const char* col : kCols) {
    store::Value v;
    base::Status st =
        db.QueryRow(base::Background(),
                    std::string("SELECT ") + col + " FROM checkout_products WHERE product_id = ?",
                    id)
            .Scan(v);
    EXPECT_TRUE(st.ok()) << col;
    std::string text = "<null>";
    if (const auto* s = std::get_if<std::string>(&v.storage())) text = *s;
    if (const auto* i = std::get_if<int64_t>(&v.storage())) text = std::to_string(*i);
    out[col] = text;
  }
  return out;
}

// Each case gives one product as the cloud sends it and the columns it should end up with. All
// cases go into one list and one sync, so their ids must differ: a repeated id makes the whole
// sync fail.
TEST_F(CatalogStoreTest, SyncStoresEachProductAsTheCloudDescribesIt) {
  struct Case {
    const char* json;
    std::map<std::string, std::string> want;  // only the columns that matter to the case
  };
  // The cases pin the defaults. Missing text fields become empty strings, while missing links,
  // classes and age become NULL. Fractions default to 1, but to 0 for tickets and plans, whatever
  // the case or padding of the type (" ticket "). An explicit flag beats that default and a null
  // flag counts as missing. Ages of 0 and -4 are stored as NULL, and an empty class list stays
  // "[]", distinct from NULL.
  const Case cases[] = {
      {R"({"id":"bare","name":"Bare"})",
       {{"price", ""},
        {"currency", ""},
        {"barcode", ""},
        {"available_stock", ""},
        {"minimum_price_point", ""},
        {"product_type", "PRODUCT"},
        {"allow_fractions", "1"},
        {"headline_image_url", "<null>"},
        {"station_id", "<null>"},
        {"content_classes", "<null>"},
        {"min_age", "<null>"},
        {"is_explicit", "0"},
        {"variable_price", "0"},
        {"on_demand", "0"}}},
      {R"({"id":"ticket","name":"T","product_type":" ticket "})", {{"allow_fractions", "0"}}},
      {R"({"id":"plan","name":"P","product_type":"Plan"})", {{"allow_fractions", "0"}}},
      {R"({"id":"ticket-yes","name":"T2","product_type":"TICKET","allow_fractions":true})",
       {{"allow_fractions", "1"}}},
      {R"({"id":"product-no","name":"P2","product_type":"PRODUCT","allow_fractions":false})",
       {{"allow_fractions", "0"}}},
      {R"({"id":"null-fractions","name":"N","product_type":"TICKET","allow_fractions":null})",
       {{"allow_fractions", "0"}}},
      {R"({"id":"empty-classes","name":"E","content_classes":[]})", {{"content_classes", "[]"}}},
      {R"({"id":"adult","name":"A","content_classes":["alcohol"],"min_age":18,"is_explicit":true})",
       {{"content_classes", R"(["alcohol"])"}, {"min_age", "18"}, {"is_explicit", "1"}}},
      {R"({"id":"age-zero","name":"Z","min_age":0})", {{"min_age", "<null>"}}},
      {R"({"id":"age-negative","name":"Neg","min_age":-4})", {{"min_age", "<null>"}}},
      {R"({"id":"blank-links","name":"L","headline_image_url":"","station_id":""})",
       {{"headline_image_url", "<null>"}, {"station_id", "<null>"}}},
      {R"({"id":"cased","NAME":"Cased","Price":2.5,"On_Demand":true,"name":"Exact"})",
       {{"name", "Exact"}, {"price", "2.5"}, {"on_demand", "1"}}},
      {R"({"id":"full","name":"Full","price":"2.50","barcode":"123","available_stock":"4.5",
          "variable_price":true,"on_demand":true,"headline_image_url":"http://img/1.png",
          "station_id":"grill","minimum_price_point":"1.00","product_type":"MEAL"})",
       {{"price", "2.50"},
        {"barcode", "123"},
        {"available_stock", "4.5"},
        {"variable_price", "1"},
        {"on_demand", "1"},
        {"headline_image_url", "http://img/1.png"},
        {"station_id", "grill"},
        {"minimum_price_point", "1.00"},
        {"product_type", "MEAL"},
        {"allow_fractions", "1"}}},
  };
  // Builds a JSON array by hand from the raw case texts, so odd key spellings and number forms
  // reach the store exactly as written. The comma is added only once the list holds more than its
  // opening bracket.
  std::string list = "[";
  for (const Case& c : cases) list += std::string(list.size() > 1 ? "," : "") + c.json;
  list += "]";
  ServeCatalog("7", list);
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  // Shows that no case was dropped on the way in, before the columns are compared one by one.
  EXPECT_EQ(products.Count(base::Background()), static_cast<int64_t>(std::size(cases)));
  auto synced = logs_.Named("checkout products synced");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["count"], std::size(cases));

  for (const Case& c : cases) {
    // The id is read from the case's own JSON, so the lookup can't drift from what was served.
    std::string id = nlohmann::json::parse(c.json)["id"];
    SCOPED_TRACE(id);
    std::map<std::string, std::string> row = StoredRow(*db_, id);
    // A column named in a case must also be listed in StoredRow: operator[] gives an empty string
    // for one that was not read, which would look like a stored empty value.
    for (const auto& [col, want] : c.want) EXPECT_EQ(row[col], want) << col;
  }
}

// Follows categories and options from the cloud's JSON to the stored text and back through the
// reads. The key of an option group acts as its id: the group sent as "cloud-id" under "size" is
// stored with the id "size".
TEST_F(CatalogStoreTest, SyncStoresCategoriesAndOptionGroupsUnderTheirKeys) {
  ServeCatalog("7", R"([{"id":"p1","name":"Burger"}])",
               R"([{"id":5,"name":"Mains","slug":"mains","child_ids":[8,9]},
                   {"id":8,"name":"Burgers","slug":"burgers","child_ids":[]},
                   {"id":9,"name":"Wraps"}])",
               R"({"p1":{"size":{"id":"cloud-id","name":"Size","required":true,"min_select":1,
                         "max_select":1,"options":[{"id":"o1","name":"Large","price":"1.00",
                         "available":true,"track_stock":false,"available_stock":""}]},
                         "extras":{"name":"Extras","description":"On top","options":[]}}})");
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());

  std::string children;
  ASSERT_TRUE(db_->QueryRow(base::Background(),
                            "SELECT child_ids FROM checkout_categories WHERE category_id = '5'")
                  .Scan(children)
                  .ok());
  EXPECT_EQ(children, "[8,9]");
  // Category 9 was sent without child_ids. The stored column then holds the JSON text null, which
  // Categories must read back as no children instead of failing to decode it.
  ASSERT_TRUE(db_->QueryRow(base::Background(),
                            "SELECT child_ids FROM checkout_categories WHERE category_id = '9'")
                  .Scan(children)
                  .ok());
  EXPECT_EQ(children, "null");

  // Categories come back by name, not by id: Burgers (8), Mains (5), Wraps (9). That is why the
  // category with children sits at index 1.
  auto cats = products.Categories(base::Background());
  ASSERT_THAT(cats, IsOk());
  ASSERT_EQ(cats->size(), 3u);
  EXPECT_EQ((*cats)[0].Name, "Burgers");
  EXPECT_EQ((*cats)[1].ID, 5);
  EXPECT_EQ((*cats)[1].Slug, "mains");
  EXPECT_THAT((*cats)[1].ChildIDs, ElementsAre(8, 9));
  EXPECT_THAT((*cats)[2].ChildIDs, IsEmpty());  // a category sent without children

  std::string options;
  ASSERT_TRUE(db_->QueryRow(base::Background(),
                            "SELECT options_json FROM checkout_product_options WHERE product_id = "
                            "'p1'")
                  .Scan(options)
                  .ok());
  // The comparison is on exact text. Object keys are in alphabetical order, so extras comes before
  // size although it was sent after it. Fields the cloud left out of extras are written with
  // defaults: select limits of 0 and required false.
  EXPECT_EQ(options,
            R"({"extras":{"description":"On top","id":"extras","max_select":0,"min_select":0,)"
            R"("name":"Extras","options":[],"required":false},"size":{"id":"size","max_select":1,)"
            R"("min_select":1,"name":"Size","options":[{"available":true,"available_stock":"",)"
            R"("id":"o1","name":"Large","price":"1.00","track_stock":false}],"required":true}})");

  auto groups = products.Options(base::Background(), "p1");
  ASSERT_THAT(groups, IsOk());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].Name, "Extras");
  EXPECT_EQ((*groups)[1].ID, "size");
  ASSERT_EQ((*groups)[1].Options.size(), 1u);
  EXPECT_EQ((*groups)[1].Options[0].Price, "1.00");
}

// A sync that fails anywhere keeps the whole previous catalogue.
TEST_F(CatalogStoreTest, FailedSyncLeavesAllThreeTablesAsTheyWere) {
  // One row per table, so the later checks are simple: after a failed sync each table must still
  // hold one row, and the product must still be "Old tea".
  const std::string goodProducts = R"([{"id":"old","name":"Old tea"}])";
  const std::string goodCategories = R"([{"id":1,"name":"Drinks"}])";
  const std::string goodOptions = R"({"old":{"milk":{"name":"Milk","options":[]}}})";
  struct Case {
    const char* name;
    const char* failPath;  // answers 500, or nullptr
    const char* products;  // replaces the product list when set
    const char* wantPrefix;
    // Shows how far the sync got. The requests go products, categories, options, and a failure
    // stops the ones after it, so a bad product answer gives 1 and a bad category answer 2.
    size_t wantRequests;  // requests of the failing sync
  };
  // Covers failures at each fetch, while decoding and while storing. A duplicate id passes the
  // decoding and is refused only when the rows are written, which is why that case makes all 3
  // requests and has the "store" prefix.
  const Case cases[] = {
      {"products fail", kProductsPath, nullptr, "fetch checkout products: ", 1},
      {"categories fail", kCategoriesPath, nullptr, "fetch checkout categories: ", 2},
      {"options fail", kOptionsPath, nullptr, "fetch checkout product options: ", 3},
      {"products not a list", nullptr, R"({"id":"x"})", "fetch checkout products: ", 1},
      {"a flag of the wrong kind", nullptr, R"([{"id":"x","variable_price":"yes"}])",
       "fetch checkout products: unmarshal response: json: cannot unmarshal string into field "
       "variable_price of type bool",
       1},
      {"duplicate product id", nullptr,
       R"([{"id":"new","name":"New"},{"id":"new","name":"Again"}])",
       "store checkout products: ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The database lasts across the cases, so each begins by syncing the good catalogue again. The
    // failure is set up only after that sync has succeeded.
    ServeCatalog("7", goodProducts, goodCategories, goodOptions);
    CheckoutProductStore products = Products();
    ASSERT_THAT(products.Sync(base::Background()), IsOk());

    if (c.failPath != nullptr) cloud_->Respond("GET", c.failPath, Reply::JSON(500, "{}"));
    if (c.products != nullptr) catalog_->SetProducts("7", c.products);
    // Drops the requests of the good sync, so that the count below covers the failing one alone.
    cloud_->ClearRequests();
    EXPECT_THAT(products.Sync(base::Background()), HasErrorMessage(StartsWith(c.wantPrefix)));
    EXPECT_EQ(cloud_->Requests().size(), c.wantRequests);

    EXPECT_THAT(Names(*products.GetAll(base::Background(), 0)), ElementsAre("Old tea"));
    EXPECT_EQ(Rows("checkout_categories"), 1);
    EXPECT_EQ(Rows("checkout_product_options"), 1);
    // Fresh routes for the next case (a later registration wins).
    catalog_ = std::make_unique<testing::fakecloud::FakeCatalog>(*cloud_);
  }
}

// Two ways a sync must refuse to write: no store is chosen when it starts, or the chosen store is
// no longer the one it fetched for.
TEST_F(CatalogStoreTest, SyncWithoutStoreOrAfterAStoreSwitchChangesNothing) {
  ServeCatalog("7", R"([{"id":"a","name":"Store seven tea"}])");
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());

  state_.Clear();
  EXPECT_THAT(products.Sync(base::Background()), ErrorIs(kNoStoreSelected));
  // The one request belongs to the first sync. With no store chosen, Sync returns its error before
  // asking the cloud for products.
  EXPECT_EQ(cloud_->RequestsTo("GET", kProductsPath).size(), 1u);

  // Staff switch to store 8 while store 7's answers are on the way: those
  // answers are not written as the catalogue of store 8.
  ChooseStore("7");
  // A product unlike the stored one, so that a wrongly written late answer would show up in the
  // final check.
  catalog_->SetProducts("7", R"([{"id":"b","name":"Late store seven coffee"}])");
  // Options are the last of the three requests. Switching stores inside this handler puts the
  // change after products and categories have arrived but before anything is written, the latest
  // point during the fetches.
  cloud_->Handle("GET", kOptionsPath, [this](const RecordedRequest&) {
    ChooseStore("8");
    return Reply::JSON(200, "{}");
  });
  base::Status late = products.Sync(base::Background());
  EXPECT_THAT(late, ErrorIs(kCatalogStoreChanged));
  // The prefix places the refusal in the storing step: the fetches themselves succeeded.
  EXPECT_THAT(late, HasErrorMessage(StartsWith("store checkout products: ")));
  // Reads are empty while another store is chosen, so store 7 has to be chosen again before its
  // untouched catalogue can be seen.
  ChooseStore("7");
  EXPECT_THAT(Names(*products.GetAll(base::Background(), 0)), ElementsAre("Store seven tea"));
}

// After a switch the counter never sells from the store before's catalogue,
// online or off: every read is empty until the new store's lists are in.
TEST_F(CatalogStoreTest, AnotherStoresCatalogueIsNeverServed) {
  const base::Context ctx = base::Background();
  ServeCatalog("7",
               R"([{"id":"tea","name":"Tea","price":"2.00","barcode":"111","category_id":"1",
                    "station_id":"grill"}])",
               R"([{"id":1,"name":"Drinks","slug":"drinks","child_ids":[]}])",
               R"({"tea":{"g":{"name":"Size"}}})");
  ASSERT_THAT(Products().Sync(ctx), IsOk());
  ASSERT_EQ(Products().Count(ctx), 1);

  ChooseStore("8");
  CheckoutProductStore products = Products();
  // Each read below asks for something store 7's product really has: barcode 111, the name Tea,
  // category 1, options and a station. An empty answer therefore means the catalogue was withheld,
  // not that the query missed.
  EXPECT_FALSE(products.IsChosenStores(ctx));
  EXPECT_THAT(*products.GetAll(ctx, 0), IsEmpty());
  EXPECT_THAT(*products.Browse(ctx, "111", "", 0), IsEmpty());
  EXPECT_THAT(*products.Search(ctx, "Tea", 0), IsEmpty());
  EXPECT_FALSE(products.LookupBarcode(ctx, "111")->has_value());
  EXPECT_THAT(*products.GetByCategory(ctx, "1", 0), IsEmpty());
  EXPECT_THAT(*products.Categories(ctx), IsEmpty());
  EXPECT_THAT(*products.Options(ctx, "tea"), IsEmpty());
  EXPECT_THAT(*products.GetStationMap(ctx, {"tea"}), IsEmpty());
  EXPECT_EQ(products.Count(ctx), 0);

  // The same from a new connection to the same file, as after a restart.
  auto db = store::Open((dir_ / "viza.db").string());
  ASSERT_THAT(db, IsOk());
  // Built on the second connection, so it can only learn whose catalogue this is from the file,
  // not from anything the first connection or store object remembers.
  CheckoutProductStore reopened(**db, *client_, state_, logs_.Logger());
  EXPECT_THAT(*reopened.GetAll(ctx, 0), IsEmpty());

  // A sync for store 8 takes over the tables. Tea must be gone and Cake readable, with
  // IsChosenStores turning true, all through the reopened connection.
  ServeCatalog("8", R"([{"id":"cake","name":"Cake","price":"4.00"}])");
  ASSERT_THAT(reopened.Sync(ctx), IsOk());
  EXPECT_TRUE(reopened.IsChosenStores(ctx));
  EXPECT_THAT(Names(*reopened.GetAll(ctx, 0)), ElementsAre("Cake"));
  // The reopened store works on this connection, so it is closed only after the last read.
  EXPECT_THAT((*db)->Close(), IsOk());
}

TEST_F(CatalogStoreTest, BrowseMatchesNamesAndExactBarcodesByName) {
  // The products differ in how "123" touches them: in the name (1), as the whole barcode (2) and
  // as part of a barcode (3). Only the first two may match.
  ServeCatalog("7", R"([
    {"id":"1","name":"Tea 123","barcode":"555","category_id":"drinks"},
    {"id":"2","name":"Scanned only","barcode":"123","category_id":"food"},
    {"id":"3","name":"Longer code","barcode":"91234","category_id":"food"},
    {"id":"4","name":"green TEA","barcode":"","category_id":"drinks"},
    {"id":"5","name":"Apple","category_id":"food"}])");
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  struct Case {
    const char* query;
    const char* category;
    std::vector<std::string> want;
  };
  // Surrounding blanks are trimmed from the query, and a query of blanks alone lists everything.
  // Names sort by bytes, so "Tea 123" comes before "green TEA" because capitals precede small
  // letters. The category narrows both kinds of match: "123" in food loses "Tea 123", which is in
  // drinks.
  const Case cases[] = {
      {"", "", {"Apple", "Longer code", "Scanned only", "Tea 123", "green TEA"}},
      {"   ", "", {"Apple", "Longer code", "Scanned only", "Tea 123", "green TEA"}},
      {"123", "", {"Scanned only", "Tea 123"}},
      {"  123 ", "", {"Scanned only", "Tea 123"}},
      {"tea", "", {"Tea 123", "green TEA"}},
      {"tea", "drinks", {"Tea 123", "green TEA"}},
      {"", "food", {"Apple", "Longer code", "Scanned only"}},
      {"123", "food", {"Scanned only"}},
      {"t_a", "", {"Tea 123", "green TEA"}},  // staff-typed wildcards act as LIKE wildcards
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("query '") + c.query + "' category '" + c.category + "'");
    auto got = products.Browse(base::Background(), c.query, c.category, 0);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Names(*got), c.want);
  }
  // Search looks at names only. "Scanned only" has the barcode 123 and is found by Browse, but not
  // here.
  EXPECT_THAT(Names(*products.Search(base::Background(), "123", 0)), ElementsAre("Tea 123"));
  EXPECT_THAT(Names(*products.GetByCategory(base::Background(), "drinks", 0)),
              ElementsAre("Tea 123", "green TEA"));
  // The limit applies after sorting, so a limit of 2 gives the first two names of the whole
  // catalogue, not the first two stored.
  EXPECT_THAT(Names(*products.GetAll(base::Background(), 2)), ElementsAre("Apple", "Longer code"));
}

// What Browse answers, worked out without SQL: names containing the text
// under ASCII case folding, or the exact barcode, within the category when
// one is given, by name, 500 at most.
std::vector<std::string> ExpectedBrowse(const nlohmann::json& list, const std::string& text,
                                        const std::string& category = "") {
  // In the default C locale tolower changes ASCII letters only, so "È" and "è" stay different, as
  // they do under LIKE. The cast to unsigned char is needed because UTF-8 bytes can be negative as
  // char, which tolower does not accept.
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::string> out;
  for (const auto& p : list) {
    const std::string name = p["name"];
    const std::string barcode = p.value("barcode", "");
    if (!category.empty() && p.value("category_id", "") != category) continue;
    // The name may contain the text anywhere with case folded, while the barcode must equal it in
    // full. For example "400000000012" finds a name holding 4000000000123 but not the product
    // whose barcode is 4000000000123. One condition covers both, so a product matching in two ways
    // is listed once.
    if (fold(name).find(fold(text)) != std::string::npos || barcode == text) out.push_back(name);
  }
  // Sorts by bytes to match the store's name order, and cuts only afterwards, so the 500 kept are
  // the first by name. Products with equal names may swap here unnoticed, since only names are
  // returned.
  std::sort(out.begin(), out.end());
  if (out.size() > 500) out.resize(500);
  return out;
}

// Texts few names contain go through the name trigrams, texts many contain
// through the name-ordered scan; both give the rows the plain rule gives,
// and the index follows a renamed product.
TEST_F(CatalogStoreTest, BrowseAnswersAlikeThroughTheNameIndexAndTheScan) {
  // The 1200 snacks make some texts common and others rare. "snack" is in 1201 names and runs into
  // the limit of 500, while "Snack 01" is in just the hundred from 0100 to 0199.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1200; ++i) {
    list.push_back({{"id", fmt::format("s{}", i)}, {"name", fmt::format("Snack {:04}", i)}});
  }
  // Rows for the awkward matches: accented letters in both cases, one long code as a barcode and
  // again inside a name, and a name that shares "snack" with the bulk rows but sorts after them
  // because of its small s.
  const char* specials[][3] = {
      {"c1", "Crème brûlée", "777"},
      {"c2", "CRÈME fraîche", ""},
      {"c3", "Tea 1234", ""},
      {"c4", "Scanned", "4000000000123"},
      {"c5", "Code 4000000000123 in name", ""},
      {"c6", "snack bar 4000", "99"},
  };
  for (const auto& sp : specials) {
    list.push_back({{"id", sp[0]}, {"name", sp[1]}, {"barcode", sp[2]}});
  }
  ServeCatalog("7", list.dump());
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  // "99" is shorter than a trigram and must still work. It is in 21 of the numbered names and is
  // also the barcode of "snack bar 4000", giving 22 rows. "crème" and "CRÈME" each find one
  // product, because the accented letter isn't folded.
  const char* texts[] = {"snack", "Snack 01", "nack 1",        "crème",
                         "CRÈME", "rème",     "4000000000123", "400000000012",
                         "777",   "99",       "bar 4",         "nothing here"};
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("text '") + text + "'");
    auto got = products.Browse(base::Background(), text, "", 0);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Names(*got), ExpectedBrowse(list, text));
  }

  // Index 1202 is "Tea 1234": the snacks take 0 to 1199 and the two crème rows 1200 and 1201.
  // After the rename the old text must find nothing and the new one must find the row, which fails
  // if the name index keeps stale entries.
  list.at(1202)["name"] = "Coffee 1234";
  ServeCatalog("7", list.dump());
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  EXPECT_THAT(Names(*products.Browse(base::Background(), "Tea 12", "", 0)), IsEmpty());
  EXPECT_THAT(Names(*products.Browse(base::Background(), "coffee", "", 0)),
              ElementsAre("Coffee 1234"));
}

// In a category, a text few names hold goes through the name trigrams and
// one many hold through the category's name-ordered scan; both keep to the
// category and give the rows the plain rule gives.
TEST_F(CatalogStoreTest, BrowseInACategoryAnswersAlikeThroughTheNameIndexAndTheScan) {
  // Categories go round by i % 3 and the capital by i % 2, so each category has a thousand snacks,
  // half of them "Snack" and half "snack". In cat-0 the capitalised ones are the multiples of 6,
  // exactly 500, so the limit falls where the small letters would begin.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 3000; ++i) {
    list.push_back({{"id", fmt::format("s{}", i)},
                    {"name", fmt::format("{} {:04}", i % 2 == 0 ? "Snack" : "snack", i)},
                    {"category_id", fmt::format("cat-{}", i % 3)}});
  }
  // The long code is a barcode in cat-1 and part of a name in cat-0. Each category must return its
  // own product and not the other's.
  const char* specials[][4] = {
      {"c1", "Crème brûlée", "777", "cat-0"},
      {"c2", "CRÈME fraîche", "", "cat-1"},
      {"c3", "Scanned", "4000000000123", "cat-1"},
      {"c4", "Code 4000000000123 in name", "", "cat-0"},
      {"c5", "snack bar 4000", "99", "cat-2"},
  };
  for (const auto& sp : specials) {
    list.push_back({{"id", sp[0]}, {"name", sp[1]}, {"barcode", sp[2]}, {"category_id", sp[3]}});
  }
  ServeCatalog("7", list.dump());
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  struct Case {
    const char* text;
    const char* category;
  };
  // The counts in the notes are for the whole catalogue, not the category. "Snack 01" is in 100
  // names, of which 34 are in cat-1; "nack 2" is in 1000, of which 334 are in cat-2.
  const Case cases[] = {
      {"snack", "cat-0"},     // a thousand names hold it: the scan
      {"Snack 01", "cat-1"},  // a hundred: the trigrams
      {"nack 2", "cat-2"},    // a thousand again
      {"crème", "cat-0"},     // LIKE folds ASCII only
      {"CRÈME", "cat-1"},
      {"4000000000123", "cat-1"},  // the code's product, and a name holding it elsewhere
      {"4000000000123", "cat-0"},  // a name holding it; the code's product is elsewhere
      {"99", "cat-2"},             // too short for a trigram
      {"bar 4", "cat-1"},          // the name is in another category
      {"", "cat-2"},
      {"nothing here", "cat-0"},
      {"snack", "cat-none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("text '{}' category '{}'", c.text, c.category));
    auto got = products.Browse(base::Background(), c.text, c.category, 0);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Names(*got), ExpectedBrowse(list, c.text, c.category));
  }
}

// A catalogue whose rows are not numbered in name order (as an older sync
// left it, in the cloud's order from rowid 1) is searched by the scan and
// gives the same rows as one the sync numbered by name.
TEST_F(CatalogStoreTest, BrowseAnswersAlikeWhateverOrderTheRowsWereStoredIn) {
  nlohmann::json list = nlohmann::json::array();
  // 389 shares no factor with 700, so n takes each value from 0 to 699 once, in a scattered order:
  // 0, 389, 78 and so on. Names and ids stay unique.
  for (int i = 0; i < 700; ++i) {
    // Out of name order in the list: the sync must sort them.
    const int n = (i * 389) % 700;
    list.push_back({{"id", fmt::format("p{}", n)},
                    {"name", fmt::format("{} {:03}", n % 2 == 0 ? "Cake" : "cake", n)},
                    {"barcode", fmt::format("{}", 5000 + n)}});
  }
  // This product matches "cake" by name and by barcode and must appear once. Its name sorts after
  // the 350 "Cake" rows and before the "cake" ones, so it lies inside the first 500 results.
  list.push_back({{"id", "late"}, {"name", "Zebra cake"}, {"barcode", "cake"}});
  // Shares the barcode 5123 with "cake 123". Browsing that code must return both, with Aardvark
  // first by name.
  list.push_back({{"id", "code"}, {"name", "Aardvark"}, {"barcode", "5123"}});
  ServeCatalog("7", list.dump());
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  const char* texts[] = {"cake", "Cake 1", "ake 69", "5123", "cake 9", "nope"};
  // Runs the same texts against whatever numbering the table has at the time. An ASSERT in here
  // leaves only the lambda, so the test carries on with its next step after a failure.
  auto check = [&](const char* how) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(how) + " text '" + text + "'");
      auto got = products.Browse(base::Background(), text, "", 0);
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(Names(*got), ExpectedBrowse(list, text));
    }
  };
  check("numbered by name");
  // Renumbered from 1 in the cloud's order, the trigrams rebuilt.
  ASSERT_THAT(db_->Exec(base::Background(), "UPDATE checkout_products SET rowid = -rowid"), IsOk());
  // The rowids were negated first so that numbers counted up from 1 don't collide with one still
  // held by a row the loop has not reached.
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_THAT(
        db_->Exec(base::Background(), "UPDATE checkout_products SET rowid = ? WHERE product_id = ?",
                  static_cast<int64_t>(i + 1), list[i]["id"].get<std::string>()),
        IsOk());
  }
  // The name index refers to products by rowid, so the renumbering leaves it pointing at the wrong
  // rows until it is rebuilt from the table.
  ASSERT_THAT(db_->Exec(base::Background(),
                        "INSERT INTO checkout_products_fts "
                        "(checkout_products_fts) VALUES ('rebuild')"),
              IsOk());
  check("numbered in the cloud's order");
}

// Ids of the products in rowid order, and the ids a list gives them in
// name order (equal names in the list's order).
std::vector<std::string> IDsByRowid(store::Store& db) {
  // In the loop below, emplace_back returns a reference to the new empty string and Scan fills it
  // in place.
  std::vector<std::string> out;
  auto rows =
      db.Query(base::Background(), "SELECT product_id FROM checkout_products ORDER BY rowid");
  EXPECT_TRUE(rows.ok());
  while (rows->Next()) EXPECT_TRUE(rows->Scan(out.emplace_back()).ok());
  return out;
}
std::vector<std::string> IDsByName(const nlohmann::json& list) {
  std::vector<nlohmann::json> items(list.begin(), list.end());
  // Compares names by bytes, like the store's order. The stable sort matters for equal names: they
  // keep the order of the list, and the sync is expected to number them the same way.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a["name"].template get<std::string>() < b["name"].template get<std::string>();
  });
  std::vector<std::string> out;
  for (const auto& p : items) out.push_back(p["id"]);
  return out;
}

// Each sync after the first rewrites only the rows the cloud changed (the
// others keep an old synced_at), keeps the rowids in name order for the name
// trigrams, keeps the trigrams true to the names, and reads as the lists do.
TEST_F(CatalogStoreTest, SyncRewritesOnlyWhatChanged) {
  // These three JSON values are the cloud's current state. The steps below edit them in place and
  // the checks compute their expectations from them, so one edit changes both what is served and
  // what is wanted.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) {
    list.push_back({{"id", fmt::format("p{}", i)},
                    {"name", fmt::format("Item {:03}", i)},
                    {"price", "1.00"},
                    {"barcode", fmt::format("{}", 7000 + i)},
                    {"category_id", fmt::format("cat-{}", i % 3)}});
  }
  // Codes in names, found through their digit runs.
  list.push_back({{"id", "gift"}, {"name", "Gift 123456789012"}});
  // Gives a second product a long run of digits in its name. Later edits change both names, but
  // keep such a run in each.
  list[250]["name"] = "Item 250 99887766";
  nlohmann::json categories = R"([{"id":1,"name":"Drinks","child_ids":[2]},
                                  {"id":2,"name":"Tea"},{"id":3,"name":"Food"}])"_json;
  nlohmann::json options =
      R"({"p1":{"milk":{"name":"Milk","options":[]}},"p2":{"size":{"name":"Size","options":[]}}})"_json;
  // A dump with -1 is compact and one with 2 is spread over lines. Changing only this sends the
  // same data as different text, which the sync must not take for a change.
  int indent = -1;
  auto serve = [&] {
    ServeCatalog("7", list.dump(indent), categories.dump(indent), options.dump(indent));
  };
  serve();
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());

  // Finds the product by id because positions shift as products are removed. It returns right
  // after erasing, since the loop's index is no longer right for the shortened list.
  auto erase = [&](const std::string& id) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]["id"] == id) {
        list.erase(i);
        return;
      }
    }
  };
  // The sets hold the keys of rows that should be written in that step. Removed rows never appear
  // in them, because what is gone has no synced_at left to look at.
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::set<std::string> products, categories, options;  // rows rewritten
  };
  // The steps build on each other and their order matters. Those that edit by position (5, 7, 250
  // and 300) come before the one that removes products, after which the same positions would mean
  // other rows.
  const Step steps[] = {
      {"nothing changed", [] {}, {}, {}, {}},
      {"the same lists written differently", [&] { indent = 2; }, {}, {}, {}},
      {"one repriced", [&] { list[5]["price"] = "9.99"; }, {"p5"}, {}, {}},
      {"renamed to the front", [&] { list[250]["name"] = "AAA 99887766"; }, {"p250"}, {}, {}},
      {"a code in a name changed",
       [&] { list[300]["name"] = "Gift 123456780000"; },
       {"gift"},
       {},
       {}},
      {"renamed in its place", [&] { list[7]["name"] = "Item 007b"; }, {"p7"}, {}, {}},
      {"new between two",
       [&] {
         // "Item 100a" to "Item 100e" all belong between "Item 100" and "Item 101". Five new
         // rowids must fit in that one gap without rewriting the neighbours, as only the new ids
         // are expected.
         for (char c = 'a'; c <= 'e'; ++c) {
           list.push_back({{"id", fmt::format("n{}", c)}, {"name", fmt::format("Item 100{}", c)}});
         }
       },
       {"na", "nb", "nc", "nd", "ne"},
       {},
       {}},
      {"some gone",
       [&] {
         // Removes p10 to p19. The expected set is empty: deleting rows must not cause the
         // remaining ones to be written again.
         for (int i = 10; i < 20; ++i) erase(fmt::format("p{}", i));
       },
       {},
       {},
       {}},
      {"a category renamed, one gone, one new",
       [&] {
         // Category 2 gets a new name, 3 disappears and 4 is added. Category 1 is sent unchanged
         // and must stay untouched, so only 2 and 4 count as written.
         categories = R"([{"id":1,"name":"Drinks","child_ids":[2]},{"id":2,"name":"Teas"},
                         {"id":4,"name":"Cakes"}])"_json;
       },
       {},
       {"2", "4"},
       {}},
      {"an option changed, one gone, one new",
       [&] {
         // The group of p1 changes, p2 loses its options and p3 gains some. The product list
         // itself doesn't change, so no product row may be rewritten.
         options = R"({"p1":{"milk":{"name":"Oat milk","options":[]}},
                       "p3":{"size":{"name":"Size","options":[]}}})"_json;
       },
       {},
       {},
       {"p1", "p3"}},
  };
  // Stamps all rows with an old date, so that a row written by the next sync stands out. It has to
  // run after the previous sync and before the one being measured.
  auto mark = [&] {
    for (const char* table :
         {"checkout_products", "checkout_categories", "checkout_product_options"}) {
      ASSERT_THAT(db_->Exec(base::Background(), fmt::format("UPDATE {} SET synced_at = "
                                                            "'2000-01-01 00:00:00'",
                                                            table)),
                  IsOk());
    }
  };
  // Collects the keys of rows whose stamp is no longer the one set by mark. Without a mark() just
  // before the sync, rows from earlier syncs would be counted too.
  auto rewritten = [&](const char* table, const char* key) {
    std::set<std::string> ids;
    auto all = db_->Query(
        base::Background(),
        fmt::format("SELECT {} FROM {} WHERE synced_at != '2000-01-01 00:00:00'", key, table));
    while (all->Next()) {
      std::string id;
      EXPECT_THAT(all->Scan(id), IsOk());
      ids.insert(id);
    }
    return ids;
  };
  // Holds after any sync, whatever changed, because each expectation is worked out from the
  // current list, categories and options.
  auto check = [&] {
    // Rowid order must equal name order over the whole table, so a new or renamed product has to
    // get a number between those of its neighbours.
    EXPECT_EQ(IDsByRowid(*db_), IDsByName(list));
    // A special insert that asks the full-text index to verify itself. It adds no row, and it
    // returns an error if the index is inconsistent.
    EXPECT_THAT(db_->Exec(base::Background(),
                          "INSERT INTO checkout_products_fts (checkout_products_fts) "
                          "VALUES ('integrity-check')"),
                IsOk());
    // Mixes common and rare name parts, barcodes (7005 and 7250 belong to p5 and p250) and digit
    // codes. "12345678" begins the gift's code both before and after its change, while
    // "123456789012" must stop matching once the code becomes 123456780000. "1234567" tries a
    // shorter piece of it.
    for (const char* text : {"item 1", "Item 100", "AAA", "007", "7005", "tem 2", "nothing",
                             "99887766", "123456789012", "12345678", "1234567", "7250"}) {
      SCOPED_TRACE(std::string("text '") + text + "'");
      auto got = products.Browse(base::Background(), text, "", 0);
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(Names(*got), ExpectedBrowse(list, text));
    }
    auto byCategory = products.Browse(base::Background(), "Item", "cat-1", 0);
    ASSERT_THAT(byCategory, IsOk());
    EXPECT_EQ(Names(*byCategory), ExpectedBrowse(list, "Item", "cat-1"));
    auto got = products.Categories(base::Background());
    ASSERT_THAT(got, IsOk());
    // The names read back are left in the order given, and only the expected ones are sorted. This
    // makes the comparison check the order of Categories as well.
    std::vector<std::string> names, want;
    for (const CheckoutCategory& c : *got) names.push_back(c.Name);
    for (const auto& c : categories) want.push_back(c["name"]);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    // The options table has one row per product with options, not one per group, so it must be as
    // long as the top-level object.
    EXPECT_EQ(Rows("checkout_product_options"), static_cast<int64_t>(options.size()));
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The old stamp goes on before the sync, so the sets read afterwards belong to this step
    // alone. The full check comes last because it concerns the final state and not what was
    // written.
    mark();
    step.edit();
    serve();
    ASSERT_THAT(products.Sync(base::Background()), IsOk());
    EXPECT_EQ(rewritten("checkout_products", "product_id"), step.products);
    EXPECT_EQ(rewritten("checkout_categories", "category_id"), step.categories);
    EXPECT_EQ(rewritten("checkout_product_options", "product_id"), step.options);
    check();
  }
  auto groups = products.Options(base::Background(), "p1");
  ASSERT_THAT(groups, IsOk());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().Name, "Oat milk");
  EXPECT_EQ(StoredRow(*db_, "p5")["price"], "9.99");

  {
    SCOPED_TRACE("equal names change places");
    list.push_back({{"id", "twin-a"}, {"name", "Twin"}});
    list.push_back({{"id", "twin-b"}, {"name", "Twin"}});
    serve();
    ASSERT_THAT(products.Sync(base::Background()), IsOk());
    // The two twins have the same name, so only their place in the list decides which rowid is
    // lower. Swapping them changes no field of either product.
    std::swap(list[list.size() - 1], list[list.size() - 2]);
    mark();
    serve();
    ASSERT_THAT(products.Sync(base::Background()), IsOk());
    // Moving one twin past the other is enough to restore the order. Either may be the one that
    // moves, so the test fixes the number of rewritten rows and not the id.
    EXPECT_EQ(rewritten("checkout_products", "product_id").size(), 1u);
    check();
  }
  {
    // As the migration leaves it: no digit runs yet. A code is searched
    // through the trigrams until the next sync fills them in.
    SCOPED_TRACE("digit runs not yet filled");
    // The setting is removed along with the rows, so the database looks as it did before the digit
    // runs were first filled in.
    ASSERT_THAT(db_->Exec(base::Background(), "DELETE FROM checkout_name_digits"), IsOk());
    ASSERT_THAT(db_->Exec(base::Background(),
                          "DELETE FROM settings WHERE key = 'checkout_name_digits_complete'"),
                IsOk());
    check();
    ASSERT_THAT(products.Sync(base::Background()), IsOk());
    // Two names have a long run, "AAA 99887766" and "Gift 123456780000". The three-digit numbers
    // of the other items get no row. The lists are the same as at the last sync, so the filling
    // can't depend on a product having changed.
    EXPECT_EQ(Rows("checkout_name_digits"), 2);
    check();
  }
  {
    // As an earlier sync left it: rowids one apart, no room between two.
    SCOPED_TRACE("rowids one apart");
    // Moves the old numbers out of the way, so that the consecutive ones assigned below meet no
    // row still holding the same rowid.
    ASSERT_THAT(db_->Exec(base::Background(), "UPDATE checkout_products SET rowid = -rowid"),
                IsOk());
    const std::vector<std::string> ids = IDsByName(list);
    // Numbers upward from 2^40 in name order. With neighbours exactly one apart, the order is
    // right but there is no free integer between two rows.
    const int64_t base = int64_t{1} << 40;
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_THAT(db_->Exec(base::Background(),
                            "UPDATE checkout_products SET rowid = ? WHERE product_id = ?",
                            base + static_cast<int64_t>(i), ids[i]),
                  IsOk());
    }
    // The setting must name the last rowid in use to agree with the renumbered table. There are
    // 298 products here (301 at the start, 5 added, 10 removed, 2 twins), so it becomes the base
    // plus 297.
    ASSERT_THAT(db_->Exec(base::Background(),
                          "UPDATE settings SET value = ? WHERE key = "
                          "'checkout_products_name_order_last'",
                          std::to_string(base + static_cast<int64_t>(ids.size()) - 1)),
                IsOk());
    // The rowids changed under the name index, so it is rebuilt before the sync relies on it.
    ASSERT_THAT(db_->Exec(base::Background(),
                          "INSERT INTO checkout_products_fts (checkout_products_fts) "
                          "VALUES ('rebuild')"),
                IsOk());
    // "Item 050x" belongs between "Item 050" and "Item 051", whose rowids touch. The sync has to
    // renumber to make room, so the test checks only the resulting order and searches, not which
    // rows were written.
    list.push_back({{"id", "wedge"}, {"name", "Item 050x"}});
    serve();
    ASSERT_THAT(products.Sync(base::Background()), IsOk());
    check();
  }
}

// Syncs asked for while one is fetching wait for it and share its outcome:
// the cloud is asked once.
TEST_F(CatalogStoreTest, SyncsAskedTogetherShareOneFetch) {
  ServeCatalog("7", R"([{"id":"a","name":"Tea"}])");
  // Keeps the first fetch waiting inside the cloud's handler, which leaves time for the other
  // syncs to be started while it is still running.
  base::Signal release;
  std::atomic<int> asked = 0;
  // Registered after ServeCatalog, so this handler replaces its product route. It answers with two
  // products instead of one, which lets the final count show that this answer was the one stored.
  cloud_->Handle("GET", kProductsPath, [&](const RecordedRequest&) {
    ++asked;
    release.Wait();
    return Reply::JSON(200, R"([{"id":"a","name":"Tea"},{"id":"b","name":"Cake"}])");
  });
  CheckoutProductStore products = Products();
  std::vector<base::Status> got(3);
  std::vector<std::thread> syncs;
  std::atomic<int> started = 0;
  syncs.emplace_back([&] { got[0] = products.Sync(base::Background()); });
  // Waits until the first sync's request has reached the cloud, so the next two threads are
  // started while a fetch is known to be under way.
  ASSERT_TRUE(testing::Eventually([&] { return asked.load() == 1; }));
  for (size_t i = 1; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of got, whose size is fixed, so the results need no lock.
    syncs.emplace_back([&, i] {
      ++started;
      got[i] = products.Sync(base::Background());
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return started.load() == 2; }));
  release.Raise();
  // The results may be read only after the joins: until then a thread could still be writing its
  // status.
  for (std::thread& t : syncs) t.join();
  for (const base::Status& st : got) EXPECT_THAT(st, IsOk());
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(products.Count(base::Background()), 2);

  // A sync asked after that one ended fetches again.
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  EXPECT_EQ(asked.load(), 2);
}

// With a reader connection, scans and browsing answer while another
// connection's write transaction is open (as a large sync's is), from the
// last commit; once the sync commits, the next read sees it.
TEST_F(CatalogStoreTest, ReadsGoBesideAWriteThroughTheReaderConnection) {
  ServeCatalog("7", R"([{"id":"a","name":"Tea","barcode":"4000000000017"}])");
  auto reader = store::OpenReader((dir_ / "viza.db").string());
  ASSERT_THAT(reader, IsOk());
  // The store gets a plain pointer to the reader connection, so the reader must outlive it.
  // Declaring the reader first ensures that, as locals are destroyed in reverse order.
  CheckoutProductStore products(*db_, *client_, state_, logs_.Logger(),
                                CheckoutProductStoreOptions{.Reader = reader->get()});
  ASSERT_THAT(products.Sync(base::Background()), IsOk());

  base::Signal inTx, release;
  // Changes the name, reports that the transaction is open and then stays in it until released.
  // The rename is therefore made but not committed while the main thread reads.
  std::thread writer([&] {
    EXPECT_THAT(db_->Tx(base::Background(),
                        [&](store::TxHandle& tx) -> base::Status {
                          BASE_TRY(tx.Exec(base::Background(),
                                           "UPDATE checkout_products SET name = 'Coffee'"));
                          inTx.Raise();
                          release.Wait();
                          return base::OkStatus();
                        }),
                IsOk());
  });
  ASSERT_TRUE(inTx.WaitFor(std::chrono::seconds(30)));
  // Bounded, so that a read that waited for the writer fails instead of
  // hanging the test.
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  // Both reads run while the writer is still inside its transaction. They must see the committed
  // name Tea and not the pending Coffee.
  auto scanned = products.LookupBarcode(ctx.ctx, "4000000000017");
  auto browsed = products.Browse(ctx.ctx, "", "", 0);
  // The writer is released and joined before the results are asserted. A failed ASSERT leaves the
  // test at once, and destroying a thread that was not joined would end the whole process.
  release.Raise();
  writer.join();
  ASSERT_THAT(scanned, IsOk());
  ASSERT_TRUE(scanned->has_value());
  EXPECT_EQ((*scanned)->Name, "Tea");
  ASSERT_THAT(browsed, IsOk());
  EXPECT_THAT(Names(*browsed), ElementsAre("Tea"));
  // The transaction has committed by now, so a new read through the same store must give the new
  // name.
  EXPECT_THAT(Names(*products.Browse(base::Background(), "", "", 0)), ElementsAre("Coffee"));
  // The reader never writes.
  EXPECT_FALSE((*reader)->Exec(base::Background(), "DELETE FROM checkout_products").ok());
}

TEST_F(CatalogStoreTest, ReadsStopAtTheirDefaultLimits) {
  // 520 products in one category exceed the largest default limit of 500, so each read below has
  // to cut its result.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 520; ++i) {
    list.push_back({{"id", "p" + std::to_string(i)},
                    {"name", fmt::format("Item {:04}", i)},
                    {"category_id", "c"}});
  }
  ServeCatalog("7", list.dump());
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  struct Case {
    const char* name;
    base::Result<std::vector<CheckoutProduct>> got;
    size_t want;
  };
  // A limit of 0 or below means the read's own default: 500 for Browse and GetAll, 50 for a
  // category and 20 for Search.
  Case cases[] = {
      {"browse", products.Browse(base::Background(), "", "", 0), 500},
      {"browse negative", products.Browse(base::Background(), "Item", "", -1), 500},
      {"search", products.Search(base::Background(), "Item", 0), 20},
      {"category", products.GetByCategory(base::Background(), "c", 0), 50},
      {"all", products.GetAll(base::Background(), 0), 500},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(c.got, IsOk());
    ASSERT_EQ(c.got->size(), c.want);
    // The first row shows that the cut keeps the start of the name order. Names are padded to four
    // digits so that this order is also the numeric one.
    EXPECT_EQ(c.got->front().Name, "Item 0000");
  }
}

TEST_F(CatalogStoreTest, RestrictionsFallBackToTheLabelCatalogueOnlyForPlainProducts) {
  // The arguments are the row id, public id, classes, minimum age and explicit flag. Four products
  // get label data, and the cases show which of them may use it.
  LabelProduct("plain", "pub-plain", R"(["alcohol"])", 18, 1);
  LabelProduct("ticket", "pub-ticket", R"(["alcohol"])", 18, 1);
  LabelProduct("own-empty", "pub-own-empty", R"(["tobacco"])", 21, 1);
  LabelProduct("own", "pub-own", R"(["tobacco"])", 21, 1);
  ServeCatalog("7", R"([
    {"id":"plain","name":"a plain","barcode":"1"},
    {"id":"ticket","name":"b ticket","barcode":"2","product_type":"TICKET"},
    {"id":"own-empty","name":"c own empty","barcode":"3","content_classes":[]},
    {"id":"own","name":"d own","barcode":"4","content_classes":["knife"],"min_age":16},
    {"id":"none","name":"e none","barcode":"5"}])");
  CheckoutProductStore products = Products();
  ASSERT_THAT(products.Sync(base::Background()), IsOk());
  struct Case {
    const char* barcode;
    std::vector<std::string> classes;
    int64_t minAge;
    bool isExplicit;
  };
  // Only product 1 takes the label's data. Product 2 is a ticket. Product 3 sent an empty class
  // list, which counts as its own answer and not as missing. Product 4 keeps knife and 16 and
  // doesn't pick up the label's explicit flag either.
  const Case cases[] = {
      {"1", {"alcohol"}, 18, true}, {"2", {}, 0, false}, {"3", {}, 0, false},
      {"4", {"knife"}, 16, false},  {"5", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.barcode);
    auto got = products.LookupBarcode(base::Background(), c.barcode);
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->ContentClasses, c.classes);
    EXPECT_EQ((*got)->MinAge, c.minAge);
    EXPECT_EQ((*got)->IsExplicit, c.isExplicit);
  }
  // An unknown barcode is a successful lookup with no product, not an error, so callers have to
  // check both the status and the optional.
  auto missing = products.LookupBarcode(base::Background(), "999");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(CatalogStoreTest, EnrichRestrictionsCompletesPlainCloudHits) {
  LabelProduct("row-1", "pub-1", R"(["alcohol"])", 18, 1);
  LabelProduct("row-2", "pub-2", R"(["tobacco"])", 21, 0);
  struct Case {
    const char* name;
    SearchResult in;
    std::vector<std::string> classes;
    int64_t minAge;
    bool isExplicit;
  };
  // Unlike the barcode lookup, gaps are filled one by one: a hit with its own classes still takes
  // the label's age of 18 and its explicit flag. A hit that has both classes and age is left
  // alone, flag included. A missing type counts as a plain product, and the identifier may match
  // the label's public id or its row id.
  const Case cases[] = {
      {"by public id", {.PublicID = "pub-1"}, {"alcohol"}, 18, true},
      {"by id", {.PublicID = "row-2", .ProductType = "product"}, {"tobacco"}, 21, false},
      {"keeps its own classes",
       {.PublicID = "pub-1", .ProductType = "PRODUCT", .ContentClasses = {"knife"}},
       {"knife"},
       18,
       true},
      {"keeps its own age", {.PublicID = "pub-2", .MinAge = 16}, {"tobacco"}, 16, false},
      {"complete already",
       {.PublicID = "pub-1", .ContentClasses = {"knife"}, .MinAge = 16},
       {"knife"},
       16,
       false},
      {"not a product", {.PublicID = "pub-1", .ProductType = "TICKET"}, {}, 0, false},
      {"unknown", {.PublicID = "nope"}, {}, 0, false},
  };
  // The hits are changed in place, so the constant cases are copied first. The order is kept,
  // which lets each result be compared with the case at the same index.
  std::vector<SearchResult> results;
  for (const Case& c : cases) results.push_back(c.in);
  Products().enrichRestrictions(base::Background(), results);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].ContentClasses, cases[i].classes);
    EXPECT_EQ(results[i].MinAge, cases[i].minAge);
    EXPECT_EQ(results[i].IsExplicit, cases[i].isExplicit);
  }
}

TEST_F(CatalogStoreTest, OptionsStationsAndCategoriesReadStoredRows) {
  const base::Context ctx = base::Background();
  // An empty catalogue is synced first so that the tables count as store 7's. Without that the
  // reads would come back empty and never reach the rows inserted below.
  ServeCatalog("7", "[]");
  ASSERT_THAT(Products().Sync(ctx), IsOk());
  // Written straight to the table to reach states for the reader to handle by itself, such as a
  // group without an id or text that isn't JSON.
  ASSERT_TRUE(db_->Exec(ctx,
                        "INSERT INTO checkout_product_options (product_id, options_json) VALUES "
                        "('keyed', '{\"b\":{\"name\":\"Beta\"},\"a\":{\"id\":\"own\",\"name\":"
                        "\"Alpha\"}}'), ('broken', 'not json')")
                  .ok());
  auto keyed = Products().Options(ctx, "keyed");
  ASSERT_THAT(keyed, IsOk());
  ASSERT_EQ(keyed->size(), 2u);
  // A group with its own id keeps it, although its key is "a". It also comes first here, while the
  // stored text lists "b" before it.
  EXPECT_EQ((*keyed)[0].ID, "own");
  EXPECT_EQ((*keyed)[1].ID, "b");  // an empty id takes its key
  // A product without a row simply has no options. Only a row that can't be decoded is an error,
  // and the message then names the product.
  auto none = Products().Options(ctx, "absent");
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(Products().Options(ctx, "broken"),
              HasErrorMessage(StartsWith("decode product broken options: ")));

  ASSERT_TRUE(db_->Exec(ctx,
                        "INSERT INTO checkout_products (product_id, name, station_id) VALUES "
                        "('grill', 'G', 'st-1'), ('blank', 'B', ''), ('null', 'N', NULL), "
                        "('bar', 'Bar', 'st-2')")
                  .ok());
  // Five ids are asked for and two come back. A blank station, a NULL one and an unknown product
  // are all left out, so callers find no entry instead of an empty station.
  auto map = Products().GetStationMap(ctx, {"grill", "blank", "null", "bar", "unknown"});
  ASSERT_THAT(map, IsOk());
  EXPECT_THAT(
      *map, UnorderedElementsAre(::testing::Pair("grill", "st-1"), ::testing::Pair("bar", "st-2")));
  // Asking for no products must succeed with an empty map.
  auto empty = Products().GetStationMap(ctx, {});
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());

  // Child ids that aren't valid JSON make the whole read fail, with the category named in the
  // error, instead of showing the category without children.
  ASSERT_TRUE(db_->Exec(ctx,
                        "INSERT INTO checkout_categories (category_id, name, child_ids) VALUES "
                        "('5', 'Bad', 'oops')")
                  .ok());
  EXPECT_THAT(Products().Categories(ctx),
              HasErrorMessage(StartsWith("decode category 5 children: ")));
}

// Count returns a bare number with no status, so a caller can't tell an empty catalogue from a
// failed query.
TEST_F(CatalogStoreTest, CountHidesAFailedQueryAsZero) {
  ServeCatalog("7", "[]");
  ASSERT_THAT(Products().Sync(base::Background()), IsOk());
  ASSERT_TRUE(db_->Exec(base::Background(),
                        "INSERT INTO checkout_products (product_id, name) VALUES ('a', 'A')")
                  .ok());
  // Reading 1 first shows that the row is visible to this store, so the 0 after the table is
  // dropped comes from the failing query.
  EXPECT_EQ(Products().Count(base::Background()), 1);
  ASSERT_TRUE(db_->Exec(base::Background(), "DROP TABLE checkout_products").ok());
  EXPECT_EQ(Products().Count(base::Background()), 0);
}

}  // namespace
}  // namespace viza::checkout::catalog_store_test
