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

namespace viza::connect {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

constexpr char kProducts[] = "/v1/api/viza/catalog/products/";
constexpr char kMaterials[] = "/v1/api/viza/catalog/materials/";
constexpr char kAssets[] = "/v1/api/viza/catalog/assets/";
constexpr char kBatches[] = "/v1/api/viza/batches/";
constexpr char kCollections[] = "/v1/api/viza/catalog/collections/";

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

std::vector<std::string> Names(const std::vector<LocalProduct>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

class ProductSyncTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    feed_ = std::make_unique<PagedFeed>(*cloud_, kProducts, 100);
  }
  std::unique_ptr<PagedFeed> feed_;
};

TEST_F(ProductSyncTest, PullsEveryPageThenOnlyWhatChanged) {
  for (int i = 1; i <= 250; ++i) {
    feed_->Add(ProductRec(i, "Item " + std::to_string(i), fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  ProductSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 250);
  auto first = cloud_->RequestsTo("GET", kProducts);
  ASSERT_EQ(first.size(), 3u);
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

TEST_F(ProductSyncTest, StoresNullsAndDefaultsAndReadsThemBack) {
  json p = ProductRec(1, "Plain", "2025-01-01T00:00:00Z");
  p["price"] = nullptr;
  p["currency"] = nullptr;
  p["category_id"] = nullptr;
  p["product_type"] = nullptr;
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

TEST_F(ProductSyncTest, ContentBackfillPullsEverythingOnce) {
  // A row stored before the restriction columns existed.
  Exec("INSERT INTO products (id, public_id, name, updated_at) VALUES ('1', 'p-1', 'Old', "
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
  Exec("UPDATE products SET content_classes = NULL");
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_THAT(cloud_->RequestsTo("GET", kProducts).at(0).RawQuery, HasSubstr("since="));
}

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
  auto limited = sync.SearchProducts(ctx_, "", 2);
  ASSERT_THAT(limited, IsOk());
  EXPECT_EQ(Names(*limited), (std::vector<std::string>{"50% cocoa", "Apple pie"}));
  auto fruit = sync.GetProductsByCategory(ctx_, "fruit", 0);
  ASSERT_THAT(fruit, IsOk());
  EXPECT_EQ(Names(*fruit), (std::vector<std::string>{"banana"}));
  auto all = sync.GetAllProducts(ctx_, -1);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 5u);
  auto hidden = sync.GetProduct(ctx_, "p-6");
  ASSERT_THAT(hidden, IsOk());
  ASSERT_TRUE(hidden->has_value());
  EXPECT_FALSE((*hidden)->Enabled);
}

TEST_F(ProductSyncTest, DefaultSearchLimitIsTwenty) {
  for (int i = 1; i <= 30; ++i) feed_->Add(ProductRec(i, fmt::format("n{:02}", i), "2025-01-01T00:00:00Z"));
  ProductSync sync(*api_, *db_, logs_.Logger());
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  auto got = sync.SearchProducts(ctx_, "n", 0);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 20u);
}

TEST_F(ProductSyncTest, FailedPageKeepsEarlierPagesAndResumesAfterThem) {
  for (int i = 1; i <= 150; ++i) {
    feed_->Add(ProductRec(i, "n", fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  feed_->FailPage(2, 500);
  ProductSync sync(*api_, *db_, logs_.Logger());
  EXPECT_THAT(sync.Sync(ctx_), HasErrorText(
      "get products: The server is temporarily unavailable. Please try again later."));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 100);

  feed_->FailPage(0, 0);
  cloud_->ClearRequests();
  ASSERT_THAT(sync.Sync(ctx_), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM products"), 150);
  auto reqs = cloud_->RequestsTo("GET", kProducts);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].QueryValue("since"), "2025-01-01T00:01:40Z");
}

TEST_F(ProductSyncTest, ServerThatAlwaysClaimsMorePagesEnds) {
  cloud_->Respond("GET", kProducts,
                  Reply::JSON(200, R"({"results":[],"page":1,"limit":100,"total":0,"has_next":true})"));
  ProductSync sync(*api_, *db_, logs_.Logger());
  EXPECT_THAT(sync.Sync(ctx_), ErrorIs(kCatalogEmptyUnfinishedPage));
  EXPECT_EQ(cloud_->RequestsTo("GET", kProducts).size(), 1u);
}

TEST_F(ProductSyncTest, RequestFailureEndsTheSyncWithItsPrefix) {
  cloud_->Respond("GET", kProducts, Reply::JSON(503, R"({"detail":"maintenance"})"));
  ProductSync sync(*api_, *db_, logs_.Logger());
  EXPECT_THAT(sync.Sync(ctx_), HasErrorText("get products: maintenance"));
}

}  // namespace
}  // namespace viza::connect
