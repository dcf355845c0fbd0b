// The catalogue mirrors pulling from the fake cloud into a real database
// file, and the look-ups over what they stored.
#include "internal/modules/connect/mirrors.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/connect/cloud_fixture_test.h"
#include "internal/testing/faultstore/faultstore.h"

namespace viza::connect::mirrors_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

// The same path constant registers the fake cloud's replies and later filters its recorded
// requests, so both sides of a test stay on one endpoint.
constexpr char kProducts[] = "/v1/api/viza/catalog/products/";
constexpr char kMaterials[] = "/v1/api/viza/catalog/materials/";
constexpr char kAssets[] = "/v1/api/viza/catalog/assets/";
constexpr char kBatches[] = "/v1/api/viza/batches/";
constexpr char kCollections[] = "/v1/api/viza/catalog/collections/";

// A complete product record whose public_id follows from id, so 7 becomes "p-7". Tests overwrite
// or erase single fields to reach the null, missing and odd-typed cases, and pick updated
// themselves because the next pull starts from the newest stored value.
json ProductRec(int id, const std::string& name, const std::string& updated) {
  return {{"id", id},
          {"public_id", "p-" + std::to_string(id)},
          {"name", name},
          {"label_title", nullptr},
          {"label_description", nullptr},
          {"price", "2.50"},
          {"currency", "EUR"},
          {"barcode", nullptr},
          {"category_name", "Drinks"},
          {"category_id", "c1"},
          {"product_type", "PRODUCT"},
          {"headline_image_url", nullptr},
          {"enabled", true},
          {"updated_at", updated},
          {"content_classes", json::array()},
          {"min_age", nullptr},
          {"is_explicit", false}};
}

// Keeps the order of the list, so comparing the result checks the sorting of a look-up as well as
// its matches.
std::vector<std::string> Names(const std::vector<LocalProduct>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

// Serves products through a feed with pages of 100, the same size the pull asks for with
// limit=100. A record added between two pulls is therefore seen by the second one.
class ProductSyncTest : public CloudTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: the feed is built on *cloud_.
    CloudTest::SetUp();
    feed_ = std::make_unique<PagedFeed>(*cloud_, kProducts, 100);
  }
  std::unique_ptr<PagedFeed> feed_;
};

// 250 records at 100 a page take three requests, the last with 50 rows. The second pull must ask
// only from the newest stored updated_at, and one added record then fits in a single request.
TEST_F(ProductSyncTest, PullsEveryPageThenOnlyWhatChanged) {
  for (int i = 1; i <= 250; ++i) {
    // i is spread over minutes and seconds so that the timestamps rise with it: record 250 gets
    // 250 / 60 = 4 and 250 % 60 = 10, which is the 00:04:10 expected as since below.
    feed_->Add(ProductRec(i, "Item " + std::to_string(i),
                          fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  ProductSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 250);
  auto first = cloud_->RequestsTo("GET", kProducts);
  ASSERT_EQ(first.size(), 3u);
  // The starting point holds for the whole pull. No page of a first pull may carry since, not even
  // the later ones that follow pages already received.
  for (const auto& r : first) EXPECT_THAT(r.RawQuery, Not(HasSubstr("since=")));
  EXPECT_EQ(first[0].RawQuery, "page=1&limit=100");
  EXPECT_EQ(logs_.Named("product sync complete").at(0)["synced"], 250);
  EXPECT_TRUE(sync.LastSyncAt(ctx_).has_value());

  cloud_->ClearRequests();
  feed_->Add(ProductRec(251, "New", "2025-02-01T00:00:00Z"));
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  auto second = cloud_->RequestsTo("GET", kProducts);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].QueryValue("since"), "2025-01-01T00:04:10Z");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 251);
}

// Null fields are stored as NULL, yet the look-up hands them back as empty strings. Two fields
// differ: missing content_classes become an empty JSON list, and a min_age of 0 is stored as NULL,
// the same as no age limit.
TEST_F(ProductSyncTest, StoresNullsAndDefaultsAndReadsThemBack) {
  json p = ProductRec(1, "Plain", "2025-01-01T00:00:00Z");
  p["price"] = nullptr;
  p["currency"] = nullptr;
  p["category_id"] = nullptr;
  p["product_type"] = nullptr;
  // Erased rather than set to null, to cover a record in which the field is absent altogether.
  p.erase("content_classes");
  p["min_age"] = 0;
  feed_->Add(p);
  json q = ProductRec(2, "Restricted", "2025-01-01T00:00:01Z");
  q["content_classes"] = {"alcohol"};
  q["min_age"] = 18;
  q["is_explicit"] = true;
  q["label_title"] = "Label";
  q["category_id"] = 42;  // an id the cloud sends as a number
  feed_->Add(q);

  ProductSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(Text("SELECT price FROM products WHERE public_id = 'p-1'"), "<null>");
  EXPECT_EQ(Text("SELECT product_type FROM products WHERE public_id = 'p-1'"), "<null>");
  EXPECT_EQ(Text("SELECT content_classes FROM products WHERE public_id = 'p-1'"), "[]");
  EXPECT_EQ(Text("SELECT min_age FROM products WHERE public_id = 'p-1'"), "<null>");
  EXPECT_EQ(Text("SELECT id FROM products WHERE public_id = 'p-1'"), "1");
  EXPECT_EQ(Text("SELECT content_classes FROM products WHERE public_id = 'p-2'"), R"(["alcohol"])");
  EXPECT_EQ(Int("SELECT min_age FROM products WHERE public_id = 'p-2'"), 18);
  EXPECT_EQ(Int("SELECT is_explicit FROM products WHERE public_id = 'p-2'"), 1);

  auto plain = sync.GetProduct(ctx_, "p-1");
  ASSERT_THAT(plain, IsOk());
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ((*plain)->Price, "");
  EXPECT_EQ((*plain)->Currency, "");
  EXPECT_EQ((*plain)->ProductType, "");
  EXPECT_EQ((*plain)->CategoryName, "Drinks");
  auto restricted = sync.GetProduct(ctx_, "p-2");
  ASSERT_THAT(restricted, IsOk());
  EXPECT_EQ((*restricted)->CategoryID, "42");
  EXPECT_EQ((*restricted)->LabelTitle, "Label");
  auto missing = sync.GetProduct(ctx_, "p-9");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());
}

// The stored row is dated 2025-06-01 but the feed's record 2025-01-01, so a pull starting from the
// newest stored date would ask only for later changes and leave content_classes NULL. The pull has
// to drop since once and then record in settings that it did.
TEST_F(ProductSyncTest, ContentBackfillPullsEverythingOnce) {
  // A row stored before the restriction columns existed.
  Exec(
      "INSERT INTO products (id, public_id, name, updated_at) VALUES ('1', 'p-1', 'Old', "
      "'2025-06-01T00:00:00Z')");
  feed_->Add(ProductRec(1, "Old", "2025-01-01T00:00:00Z"));
  ProductSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  auto reqs = cloud_->RequestsTo("GET", kProducts);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].RawQuery, Not(HasSubstr("since=")));
  EXPECT_EQ(Text("SELECT content_classes FROM products WHERE public_id = 'p-1'"), "[]");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'product_content_backfill_done'"), "1");

  cloud_->ClearRequests();
  // Puts the column back to NULL to show that the settings entry decides: once it is "1", rows
  // without content classes no longer cause a full pull, and since is sent again.
  Exec("UPDATE products SET content_classes = NULL");
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_THAT(cloud_->RequestsTo("GET", kProducts).at(0).RawQuery, HasSubstr("since="));
}

// Searches, the category list and the full list leave out the disabled product, while GetProduct
// by id still returns it. The records share one updated_at, so the expected order can only come
// from the sort by name.
TEST_F(ProductSyncTest, LookUps) {
  int id = 0;
  for (std::string name :
       {"apple juice", "Apple pie", "banana", "50% cocoa", "Grape_soda", "Hidden apple"}) {
    json p = ProductRec(++id, name, "2025-01-01T00:00:00Z");
    if (name == "Hidden apple") p["enabled"] = false;
    if (name == "banana") p["category_id"] = "fruit";
    feed_->Add(p);
  }
  ProductSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());

  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // The search text goes into the LIKE pattern with its wildcards active, so "%" and "_" match all
  // five enabled names and not just the ones containing that character. Binary order gives digits,
  // then capitals, then small letters: "50% cocoa", "Apple pie", "Grape_soda", "apple juice",
  // "banana".
  const std::vector<Case> cases = {
      // LIKE ignores ASCII case; binary order puts capitals first.
      {"APPLE", {"Apple pie", "apple juice"}},
      {"%", {"50% cocoa", "Apple pie", "Grape_soda", "apple juice", "banana"}},
      {"_", {"50% cocoa", "Apple pie", "Grape_soda", "apple juice", "banana"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = sync.SearchProducts(ctx_, c.text, 0);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Names(*got), c.names);
  }
  // An empty text matches every enabled name, so the limit of 2 cuts the sorted list after "Apple
  // pie".
  auto limited = sync.SearchProducts(ctx_, "", 2);
  ASSERT_THAT(limited, IsOk());
  EXPECT_EQ(Names(*limited), (std::vector<std::string>{"50% cocoa", "Apple pie"}));
  auto fruit = sync.GetProductsByCategory(ctx_, "fruit", 0);
  ASSERT_THAT(fruit, IsOk());
  EXPECT_EQ(Names(*fruit), (std::vector<std::string>{"banana"}));
  // A negative limit takes the default just as 0 does. Five of the six products come back because
  // "Hidden apple" is disabled.
  auto all = sync.GetAllProducts(ctx_, -1);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 5u);
  auto hidden = sync.GetProduct(ctx_, "p-6");
  ASSERT_THAT(hidden, IsOk());
  ASSERT_TRUE(hidden->has_value());
  EXPECT_FALSE((*hidden)->Enabled);
}

// There are 30 matches, more than the default, so a result of exactly 20 shows that a limit of 0
// is replaced and neither returns nothing nor lifts the limit.
TEST_F(ProductSyncTest, DefaultSearchLimitIsTwenty) {
  for (int i = 1; i <= 30; ++i)
    feed_->Add(ProductRec(i, fmt::format("n{:02}", i), "2025-01-01T00:00:00Z"));
  ProductSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  auto got = sync.SearchProducts(ctx_, "n", 0);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 20u);
}

// The first page holds 100 rows, far below the 10,000 of a normal commit group, and still has to
// be stored when page 2 fails: rows already gathered are committed before the error is returned.
// The next pull goes on from row 100, dated 100 / 60 = 1 minute and 100 % 60 = 40 seconds.
TEST_F(ProductSyncTest, FailedPageKeepsEarlierPagesAndResumesAfterThem) {
  for (int i = 1; i <= 150; ++i) {
    feed_->Add(ProductRec(i, "n", fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  feed_->FailPage(2, 500);
  ProductSync sync(*api_, *db_, logs_.Logger());
  EXPECT_THAT(
      sync.Sync(ctx_),
      HasErrorText("get products: The server is temporarily unavailable. Please try again later."));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 100);

  // Pages are numbered from 1, so a failure set for page 0 hits no request and the feed works
  // normally again.
  feed_->FailPage(0, 0);
  cloud_->ClearRequests();
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 150);
  auto reqs = cloud_->RequestsTo("GET", kProducts);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].QueryValue("since"), "2025-01-01T00:01:40Z");
}

// The pages commit in groups (of 2,000 rows here), each without a disk sync
// of its own; the pull's rows are all there after the database is reopened,
// and a pull whose commit fails at a group still keeps the groups before it.
TEST_F(ProductSyncTest, PagesCommitInGroupsWithoutASyncOfTheirOwn) {
  // Hours are needed here because 4250 seconds exceed one hour. The last record is dated 01:10:50,
  // and the timestamps still rise from row to row.
  for (int i = 1; i <= 4250; ++i) {
    feed_->Add(ProductRec(
        i, "n", fmt::format("2025-01-01T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60)));
  }
  {
    // The mirror keeps references to the API client and the store, so both it and the counting
    // store live in this inner scope, which ends before the client is reset and the database
    // reopened.
    testing::FaultStore counted(*db_);
    ProductSync sync(*api_, counted, logs_.Logger());
    sync.SetCommitRows(2000);
    ASSERT_THAT(sync.Sync(ctx_), IsOk());
    // 4250 rows in groups of 2000 make three transactions, of 2000, 2000 and 250 rows; the
    // remainder gets a commit of its own. Each of the three has to be a deferred one.
    EXPECT_EQ(counted.Seen().txs, 3);
    EXPECT_EQ(counted.Seen().deferred, 3);
  }
  api_.reset();
  auth_.reset();
  Reopen();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 4250);

  // With no product stored there is no newest updated_at, so the next pull fetches all 4250
  // records again and reaches a second group. Connect() must come before the new mirror, since
  // api_ was reset above.
  Exec("DELETE FROM products");
  Connect();
  testing::FaultStore failing(*db_);
  // The first COMMIT goes through and the second one fails, so exactly one group of 2000 rows
  // remains and the pull stops there without trying the last 250.
  failing.FailWhen("COMMIT", 1, 1);
  ProductSync sync(*api_, failing, logs_.Logger());
  sync.SetCommitRows(2000);
  EXPECT_THAT(sync.Sync(ctx_), ErrorIs(testing::kInjectedFault));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 2000);
}

// The reply is the same for every page, so a pull that trusted has_next alone would never end. A
// page without rows that claims more is treated as an error after the first request.
TEST_F(ProductSyncTest, ServerThatAlwaysClaimsMorePagesEnds) {
  cloud_->Respond(
      "GET", kProducts,
      Reply::JSON(200, R"({"results":[],"page":1,"limit":100,"total":0,"has_next":true})"));
  ProductSync sync(*api_, *db_, logs_.Logger());
  EXPECT_THAT(sync.Sync(ctx_), ErrorIs(kCatalogEmptyUnfinishedPage));
  EXPECT_EQ(cloud_->RequestsTo("GET", kProducts).size(), 1u);
}

// When the error reply carries a detail text, that text follows the "get products: " prefix.
TEST_F(ProductSyncTest, RequestFailureEndsTheSyncWithItsPrefix) {
  cloud_->Respond("GET", kProducts, Reply::JSON(503, R"({"detail":"maintenance"})"));
  ProductSync sync(*api_, *db_, logs_.Logger());
  EXPECT_THAT(sync.Sync(ctx_), HasErrorText("get products: maintenance"));
}

// ---------------------------------------------------------------------------
// Materials

json MaterialRec(int id, const std::string& name, const std::string& updated) {
  // The canonical identity, name, aliases and preferred flag are left out, so a record used as it
  // is exercises the defaults for absent fields; tests add them one by one where they matter.
  return {{"id", id},
          {"name", name},
          {"label_title", nullptr},
          {"price", "1.00"},
          {"currency", "EUR"},
          {"unit", "kg"},
          {"enabled", true},
          {"updated_at", updated},
          {"canonical_version", 3},
          {"requires_store_association", false}};
}

// Every page says page 1 and total 0, whatever its place in the sequence. The pull therefore has
// to go by has_next, the cursor and next_after_id, which are the values a test chooses.
json MaterialPageJSON(std::vector<json> results, bool hasNext, const std::string& cursor,
                      int64_t nextAfter) {
  return {{"results", results},
          {"page", 1},
          {"limit", 100},
          {"total", 0},
          {"has_next", hasNext},
          {"sync_cursor", cursor},
          {"next_after_id", nextAfter}};
}

// Materials are answered with scripted pages and not from a feed, so that a test can also send
// sequences that break the cursor rules.
class MaterialSyncTest : public CloudTest {
 protected:
  // Queues one 200 reply per page, in the given order. The pages are fixed beforehand, so the
  // parameters the pull sends do not shape them and are checked separately from the recorded
  // requests.
  void ScriptPages(std::vector<json> pages) {
    std::vector<Reply> replies;
    for (const json& p : pages) replies.push_back(Reply::JSON(200, p.dump()));
    cloud_->Script("GET", kMaterials, replies);
  }
};

// The first reply names the cursor cur-1. Later requests send it back as until, which ties them to
// the same snapshot, and go on after the next_after_id of the page before. Once the last page is
// in, the rows are stored and cur-1 becomes the since of the next pull.
TEST_F(MaterialSyncTest, SnapshotByCursorIsStoredWhole) {
  json canon = MaterialRec(2, "flour t55", "2025-01-02");
  canon["canonical_identity_id"] = "ci-1";
  canon["canonical_display_name"] = "Wheat flour";
  canon["canonical_aliases"] = {"farine", "mehl"};
  canon["canonical_preferred"] = true;
  json hidden = MaterialRec(3, "flour dup", "2025-01-03");
  hidden["canonical_identity_id"] = "ci-1";
  hidden["canonical_preferred"] = false;
  json assoc = MaterialRec(4, "flour special", "2025-01-03");
  assoc["requires_store_association"] = true;
  ScriptPages({MaterialPageJSON({MaterialRec(1, "Butter", "2025-01-01"), canon}, true, "cur-1", 2),
               MaterialPageJSON({hidden, assoc}, false, "cur-1", 4)});
  MaterialSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());

  auto reqs = cloud_->RequestsTo("GET", kMaterials);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].RawQuery, "after_id=0&limit=100&page=1");
  EXPECT_EQ(reqs[1].RawQuery, "after_id=2&limit=100&page=2&until=cur-1");
  EXPECT_EQ(Text("SELECT cursor FROM supply_sync_state WHERE name = 'materials'"), "cur-1");
  // The non-preferred and the association-bound materials are stored too. They are filtered out by
  // the search, not by the pull, so GetMaterial can still find them.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM materials"), 4);
  // Defaults of absent fields.
  EXPECT_EQ(Text("SELECT canonical_aliases FROM materials WHERE id = 1"), "[]");
  EXPECT_EQ(Int("SELECT canonical_preferred FROM materials WHERE id = 1"), 1);
  EXPECT_EQ(Text("SELECT canonical_id FROM materials WHERE id = 1"), "<null>");
  EXPECT_EQ(Int("SELECT canonical_version FROM materials WHERE id = 1"), 3);
  EXPECT_EQ(Text("SELECT label_title FROM materials WHERE id = 1"), "<null>");
  EXPECT_EQ(Text("SELECT canonical_aliases FROM materials WHERE id = 2"), R"(["farine","mehl"])");
  EXPECT_EQ(logs_.Named("material sync complete").at(0)["synced"], 4);

  // The next pull starts from the stored cursor.
  cloud_->ClearRequests();
  // An empty page is a valid end when has_next is false. The cursor still moves on to cur-2, and
  // the four stored materials stay for the searches below.
  ScriptPages({MaterialPageJSON({}, false, "cur-2", 0)});
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("GET", kMaterials).at(0).RawQuery,
            "after_id=0&limit=100&page=1&since=cur-1");
  EXPECT_EQ(Text("SELECT cursor FROM supply_sync_state WHERE name = 'materials'"), "cur-2");

  struct Case {
    std::string text;
    std::vector<std::pair<int64_t, std::string>> found;
  };
  // Row 2 is named "flour t55" but is returned and sorted as "Wheat flour", its canonical name.
  // Row 1 has none and falls back to "Butter". The empty text lists both and so checks the order
  // across the two kinds.
  const std::vector<Case> cases = {
      {"MEHL", {{2, "Wheat flour"}}},  // by alias, shown by canonical name
      {"wheat", {{2, "Wheat flour"}}},
      {"flour", {{2, "Wheat flour"}}},  // the non-preferred and the associated one stay out
      {"butt", {{1, "Butter"}}},
      {"", {{1, "Butter"}, {2, "Wheat flour"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = sync.SearchMaterials(ctx_, c.text, 0);
    ASSERT_THAT(got, IsOk());
    std::vector<std::pair<int64_t, std::string>> found;
    for (const auto& m : *got) found.emplace_back(m.ID, m.Name);
    EXPECT_EQ(found, c.found);
  }
  auto hiddenRow = sync.GetMaterial(ctx_, 3);
  ASSERT_THAT(hiddenRow, IsOk());
  ASSERT_TRUE(hiddenRow->has_value());
  EXPECT_EQ((*hiddenRow)->Name, "flour dup");
  EXPECT_EQ((*hiddenRow)->Unit, "kg");
  auto none = sync.GetMaterial(ctx_, 99);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

// Each case breaks one rule of the snapshot, and nothing may be stored, not even the rows of a
// good first page. The old cursor has to survive as well: moving it without the rows would make
// the next pull skip them.
TEST_F(MaterialSyncTest, GuardsStoreNothing) {
  struct Case {
    std::string name;
    std::vector<json> pages;
    const base::Sentinel* err;
  };
  // The cursor is checked on the last page too, hence has_next false in the first case. The empty
  // page offers 5, a valid step from 0, so only its emptiness is at fault. In the third case
  // next_after_id stays at 7 on both pages; in the last it equals the 0 the pull began with, so
  // one page is enough to fail.
  const std::vector<Case> cases = {
      {"cursor changed",
       {MaterialPageJSON({MaterialRec(1, "a", "x")}, true, "cur-1", 1),
        MaterialPageJSON({MaterialRec(2, "b", "x")}, false, "cur-2", 2)},
       &kMaterialCursorChanged},
      {"empty unfinished page",
       {MaterialPageJSON({}, true, "cur-1", 5)},
       &kMaterialEmptyUnfinishedPage},
      {"cursor did not advance",
       {MaterialPageJSON({MaterialRec(1, "a", "x")}, true, "cur-1", 7),
        MaterialPageJSON({MaterialRec(2, "b", "x")}, true, "cur-1", 7)},
       &kMaterialCursorStuck},
      {"cursor stays at zero",
       {MaterialPageJSON({MaterialRec(1, "a", "x")}, true, "cur-1", 0)},
       &kMaterialCursorStuck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the table is emptied and the cursor set back to "old"
    // before each. The insert needs its ON CONFLICT part because the row already exists from the
    // second case on.
    Exec("DELETE FROM materials");
    Exec(
        "INSERT INTO supply_sync_state(name, cursor) VALUES ('materials', 'old') "
        "ON CONFLICT(name) DO UPDATE SET cursor = 'old'");
    ScriptPages(c.pages);
    MaterialSync sync(*api_, *db_, logs_.Logger());
    EXPECT_THAT(sync.Sync(ctx_), ErrorIs(*c.err));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM materials"), 0);
    EXPECT_EQ(Text("SELECT cursor FROM supply_sync_state WHERE name = 'materials'"), "old");
  }
  MaterialSync sync(*api_, *db_, logs_.Logger());
  ScriptPages({MaterialPageJSON({MaterialRec(1, "a", "x")}, true, "cur-1", 1),
               MaterialPageJSON({MaterialRec(2, "b", "x")}, false, "cur-2", 2)});
  // This error reaches the caller with the sentinel's text alone, without a "get ..." prefix like
  // that of a failed request.
  EXPECT_THAT(sync.Sync(ctx_), HasErrorText("material snapshot cursor changed during sync"));
}

// When sync_cursor is empty, the pull stores the highest updated_at it saw. The newest date,
// 2025-01-09, sits on the first row of the first page, so taking the last row or the last page
// would wrongly give 2025-01-08.
TEST_F(MaterialSyncTest, WithoutServerCursorTheNewestUpdateIsTheCursor) {
  Exec("INSERT INTO supply_sync_state(name, cursor) VALUES ('materials', '2025-01-05')");
  // Without a cursor the server may repeat next_after_id; only a cursor
  // makes the advance check apply.
  ScriptPages(
      {MaterialPageJSON({MaterialRec(1, "a", "2025-01-09"), MaterialRec(2, "b", "2025-01-07")},
                        true, "", 0),
       MaterialPageJSON({MaterialRec(3, "c", "2025-01-08")}, false, "", 0)});
  MaterialSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(Text("SELECT cursor FROM supply_sync_state WHERE name = 'materials'"), "2025-01-09");
  auto reqs = cloud_->RequestsTo("GET", kMaterials);
  ASSERT_EQ(reqs.size(), 2u);
  // after_id is still 0 although rows 1 and 2 were read: it comes from next_after_id and not from
  // the last row's id. There is no until because the server named no cursor.
  EXPECT_EQ(reqs[1].RawQuery, "after_id=0&limit=100&page=2&since=2025-01-05");
}

// ---------------------------------------------------------------------------
// Assets

json AssetRec(int id, const std::string& name, const std::string& code,
              const std::string& updated) {
  // The status is "retired" in every record, so each asset a search returns also shows that the
  // look-up does not filter by status.
  return {{"id", id},
          {"public_id", "a-" + std::to_string(id)},
          {"name", name},
          {"asset_code", code},
          {"label_title", nullptr},
          {"description", "desc"},
          {"category_name", nullptr},
          {"serial_number", "SN"},
          {"manufacturer", "ACME"},
          {"model_name", "M1"},
          {"status", "retired"},
          {"condition", "good"},
          {"updated_at", updated}};
}

// A 404 ends the pull with success on a later page as well, and the 200 assets of the first two
// pages stay stored. Any other failure, such as the 500 set afterwards, is returned with its
// prefix.
TEST_F(CloudTest, AssetListMissingAtPageThreeKeepsEarlierPages) {
  PagedFeed feed(*cloud_, kAssets, 100);
  for (int i = 1; i <= 250; ++i) {
    feed.Add(AssetRec(i, fmt::format("Asset {:03}", i), fmt::format("TAG-{:03}", i),
                      fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  feed.FailPage(3, 404);
  AssetSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM assets"), 200);
  EXPECT_EQ(cloud_->RequestsTo("GET", kAssets).size(), 3u);

  feed.FailPage(1, 500);
  EXPECT_THAT(sync.Sync(ctx_), HasErrorText("get assets: The server is temporarily unavailable. "
                                            "Please try again later."));

  // The lower-case text matches the upper-case codes. Codes padded to three digits make "tag-01"
  // fit TAG-010 to TAG-019 only, ten rows and thus below the default limit of 20. The rows come
  // from the earlier pull, as the failed one took nothing away.
  auto byCode = sync.SearchAssets(ctx_, "tag-01", 0);
  ASSERT_THAT(byCode, IsOk());
  ASSERT_EQ(byCode->size(), 10u);  // TAG-010 to TAG-019, any status
  EXPECT_EQ((*byCode)[0].AssetCode, "TAG-010");
  EXPECT_EQ((*byCode)[0].Status, "retired");
  EXPECT_EQ((*byCode)[0].CategoryName, "");
  auto one = sync.GetAsset(ctx_, "a-7");
  ASSERT_THAT(one, IsOk());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->Manufacturer, "ACME");
}

// ---------------------------------------------------------------------------
// Batches

json BatchRec(const std::string& id, const std::string& status, const json& expiry,
              const std::string& updated) {
  // Every batch has material 5 and product "p-1", so both look-ups draw on the same rows and must
  // agree. product_id is null on purpose: the product look-up has to work from product_public_id.
  return {{"id", id},
          {"batch_number", "B-" + id},
          {"batch_type", "production"},
          {"material_id", 5},
          {"material_name", "Flour"},
          {"product_id", nullptr},
          {"product_name", "Bread"},
          {"product_public_id", "p-1"},
          {"current_quantity", "12.500"},
          {"unit", nullptr},
          {"status", status},
          {"expiry_date", expiry},
          {"manufacture_date", nullptr},
          {"updated_at", updated}};
}

// "used" has the earliest date but is depleted, so it must be missing from both lists. Of the
// available ones "early" comes first, the two with the same date follow by synced_at, and
// "undated" goes last although NULL sorts first in SQLite by default.
TEST_F(CloudTest, BatchesSortBySoonestExpiryUndatedLast) {
  PagedFeed feed(*cloud_, kBatches, 100);
  feed.Add(BatchRec("undated", "available", nullptr, "2025-01-01T00:00:01Z"));
  feed.Add(BatchRec("late", "available", "2025-09-01", "2025-01-01T00:00:02Z"));
  feed.Add(BatchRec("early", "available", "2025-03-01", "2025-01-01T00:00:03Z"));
  feed.Add(BatchRec("used", "depleted", "2025-02-01", "2025-01-01T00:00:04Z"));
  BatchSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  // Same expiry as "late" but synced later: after it.
  Exec("UPDATE batches SET synced_at = '2025-01-01 00:00:00' WHERE id = 'late'");
  feed.Add(BatchRec("late-2", "available", "2025-09-01", "2025-01-02T00:00:00Z"));
  // "late" was updated at 00:00:02, before the newest stored 00:00:04, so this pull does not fetch
  // it again and its backdated synced_at stays. "late-2" gets the current time and therefore sorts
  // after it.
  ASSERT_THAT(sync.Sync(ctx_), IsOk());

  auto ids = [](const std::vector<LocalBatch>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.ID);
    return out;
  };
  auto forProduct = sync.GetBatchesForProduct(ctx_, "p-1");
  ASSERT_THAT(forProduct, IsOk());
  EXPECT_THAT(ids(*forProduct), ElementsAre("early", "late", "late-2", "undated"));
  auto forMaterial = sync.GetBatchesForMaterial(ctx_, 5);
  ASSERT_THAT(forMaterial, IsOk());
  EXPECT_THAT(ids(*forMaterial), ElementsAre("early", "late", "late-2", "undated"));

  // The look-up by id ignores the status. A NULL id comes back as an absent optional, while a NULL
  // text such as unit comes back as an empty string. The quantity is kept as text, so "12.500"
  // keeps its trailing zeros.
  auto used = sync.GetBatch(ctx_, "used");
  ASSERT_THAT(used, IsOk());
  ASSERT_TRUE(used->has_value());
  EXPECT_EQ((*used)->Status, "depleted");
  EXPECT_FALSE((*used)->ProductID.has_value());
  EXPECT_EQ((*used)->MaterialID, std::optional<int64_t>(5));
  EXPECT_EQ((*used)->CurrentQuantity, "12.500");
  EXPECT_EQ((*used)->Unit, "");
  EXPECT_EQ(Text("SELECT unit FROM batches WHERE id = 'used'"), "<null>");
}

// ---------------------------------------------------------------------------
// Collections

json CollectionRec(const std::string& id, int members, const std::string& updated,
                   bool duplicatePositions = false) {
  // Positions count up from 0 and only the first member is pinned. With duplicatePositions every
  // member gets position 0, which clashes as soon as there are two.
  json list = json::array();
  for (int i = 0; i < members; ++i) {
    list.push_back({{"product_public_id", "p-" + std::to_string(i)},
                    {"position", duplicatePositions ? 0 : i},
                    {"pinned", i == 0},
                    {"name", "Member " + std::to_string(i)},
                    {"price", "3.10"},
                    {"currency", "EUR"},
                    {"barcode", nullptr},
                    {"headline_image_url", nullptr}});
  }
  return {{"id", id},
          {"name", "List " + id},
          {"sort_policy", "manual"},
          {"members", list},
          {"updated_at", updated}};
}

// The collection shrinks from five members to three. If the new members were only written over the
// old, those at positions 3 and 4 would remain and the count would still be 5.
TEST_F(CloudTest, CollectionMembershipIsReplacedWhole) {
  PagedFeed feed(*cloud_, kCollections, 25);
  feed.Add(CollectionRec("c1", 5, "2025-01-01T00:00:00Z"));
  CollectionSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("GET", kCollections).at(0).RawQuery, "page=1&limit=25");
  feed.Add(CollectionRec("c1", 3, "2025-01-02T00:00:00Z"));
  ASSERT_THAT(sync.Sync(ctx_), IsOk());

  auto c = sync.GetCollection(ctx_, "c1");
  ASSERT_THAT(c, IsOk());
  ASSERT_TRUE(c->has_value());
  ASSERT_EQ((*c)->Members.size(), 3u);
  EXPECT_TRUE((*c)->Members[0].Pinned);
  EXPECT_FALSE((*c)->Members[1].Pinned);
  EXPECT_EQ((*c)->Members[2].Position, 2);
  EXPECT_EQ((*c)->Members[2].Price, "3.10");
  EXPECT_EQ((*c)->Members[2].Barcode, "");
  auto none = sync.GetCollection(ctx_, "nope");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

// The 25 valid collections fill the first page exactly, so "bad" is alone on the second. Its two
// members share position 0, the database refuses them, and that page's transaction is undone
// together with the collection row: 25 collections and 25 * 2 = 50 members remain.
TEST_F(CloudTest, DuplicateMemberPositionsFailTheirPageOnly) {
  PagedFeed feed(*cloud_, kCollections, 25);
  for (int i = 0; i < 25; ++i) {
    feed.Add(CollectionRec(fmt::format("c{:02}", i), 2, fmt::format("2025-01-01T00:00:{:02}Z", i)));
  }
  feed.Add(CollectionRec("bad", 2, "2025-01-02T00:00:00Z", true));
  CollectionSync sync(*api_, *db_, logs_.Logger());
  EXPECT_THAT(sync.Sync(ctx_),
              base::testing::HasErrorMessage(HasSubstr("UNIQUE constraint failed")));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collections"), 25);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection_members"), 50);
}

}  // namespace
}  // namespace viza::connect::mirrors_test
