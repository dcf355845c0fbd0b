/*
 * Checks the stored copy of the order list against a real SQLite file: a saved page must come back
 * after a reopen, be replaced as a unit, and survive damaged rows. The fixture opens a migrated
 * database in a temporary folder and builds a Cache on it with a fake clock. Tests go through Save
 * and Load, and use the database directly to see stored positions or to cause failures. A Load
 * result has two layers: the outer one says whether reading worked, the inner one whether there is
 * a page.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/matchers.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/store/store.h"
#include "internal/testing/log_capture.h"

namespace viza::incoming_orders::cache_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Pair;

// The 120 ms are there on purpose: SyncedAt is compared with this value after a reload, so a store
// that kept whole seconds would fail.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00.120Z");

// Name and capability are filled in so that a reloaded entry can show that its payload came back,
// not just its id.
IncomingOrderEntry Entry(std::string id, std::string name = "Ada") {
  IncomingOrderEntry e;
  e.ID = std::move(id);
  e.CustomerName = std::move(name);
  e.CreatedAt = "2026-03-01T11:00:00Z";
  e.Capabilities.IsUnresolved = true;
  return e;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-inorders-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a folder left by an earlier run is cleared first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Open();
  }
  void TearDown() override {
    // The cache shares ownership of the store, so it is dropped before the store is closed; the
    // files go last. db_ is null when opening failed in SetUp, and TearDown still runs then.
    cache_.reset();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    std::filesystem::remove_all(dir_);
  }
  // Also used by Reopen, so migrations run a second time on a database that already has them, and
  // must succeed there too.
  void Open() {
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cache_ = std::make_unique<Cache>(db_, logs_.Logger(), &clock_);
  }
  // Stands in for a restart: a new store and a new Cache on the same file, so whatever Load
  // returns afterwards was read from disk.
  void Reopen() {
    cache_.reset();
    ASSERT_THAT(db_->Close(), IsOk());
    Open();
  }
  // (entry_id, position) of the stored page, in position order.
  std::vector<std::pair<std::string, int64_t>> Rows(std::string_view filter) {
    std::vector<std::pair<std::string, int64_t>> out;
    auto rows = db_->Query(base::Background(),
                           "SELECT entry_id, position FROM incoming_order_cache "
                           "WHERE store_id = ? AND status_filter = ? ORDER BY position",
                           "7", filter);
    EXPECT_THAT(rows, IsOk());
    while (rows->Next()) {
      std::string id;
      int64_t pos = 0;
      EXPECT_THAT(rows->Scan(id, pos), IsOk());
      out.emplace_back(id, pos);
    }
    return out;
  }

  std::filesystem::path dir_;
  testing::LogCapture logs_;
  base::FakeClock clock_{kNow};
  std::shared_ptr<store::SQLiteStore> db_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(CacheTest, PageSurvivesRestartInCloudOrder) {
  ASSERT_THAT(
      cache_->Save(base::Background(), "7", "", {Entry("a"), Entry(""), Entry("c", "Obi")}, 41),
      IsOk());
  // The entry without an id is not stored but still uses up its place, so "c" keeps position 2 and
  // the order of the page is unchanged.
  EXPECT_THAT(Rows(""), ElementsAre(Pair("a", 0), Pair("c", 2)));
  Reopen();
  auto page = cache_->Load(base::Background(), "7", "");
  ASSERT_THAT(page, IsOk());
  ASSERT_TRUE(page->has_value());
  const CachedList& list = **page;
  ASSERT_EQ(list.Entries.size(), 2u);
  EXPECT_EQ(list.Entries[0].ID, "a");
  EXPECT_EQ(list.Entries[1].CustomerName, "Obi");
  EXPECT_TRUE(list.Entries[1].Capabilities.IsUnresolved);
  // The total is the number given to Save, not the count of stored rows, which is 2 here.
  EXPECT_EQ(list.Total, 41);
  EXPECT_EQ(list.SyncedAt, kNow);

  // Another filter and another store are pages of their own.
  EXPECT_THAT(cache_->Load(base::Background(), "7", "needs_action"), IsOk());
  EXPECT_FALSE(cache_->Load(base::Background(), "7", "needs_action")->has_value());
  EXPECT_FALSE(cache_->Load(base::Background(), "8", "")->has_value());
}

TEST_F(CacheTest, SaveReplacesThePageWholeOrNotAtAll) {
  ASSERT_THAT(cache_->Save(base::Background(), "7", "", {Entry("a"), Entry("b")}, 2), IsOk());
  // A repeated id keeps its first place instead of costing the page.
  ASSERT_THAT(cache_->Save(base::Background(), "7", "", {Entry("x"), Entry("y"), Entry("x")}, 3),
              IsOk());
  EXPECT_THAT(Rows(""), ElementsAre(Pair("x", 0), Pair("y", 1)));

  // A write that fails half way leaves the previous page in place.
  ASSERT_THAT(db_->Exec(base::Background(),
                        "CREATE TRIGGER refuse_z BEFORE INSERT ON incoming_order_cache "
                        "WHEN NEW.entry_id = 'z' BEGIN SELECT RAISE(ABORT, 'disk says no'); END"),
              IsOk());
  EXPECT_FALSE(cache_->Save(base::Background(), "7", "", {Entry("q"), Entry("z")}, 2).ok());
  EXPECT_THAT(Rows(""), ElementsAre(Pair("x", 0), Pair("y", 1)));
}

TEST_F(CacheTest, UnreadableRowsAreSkipped) {
  ASSERT_THAT(cache_->Save(base::Background(), "7", "", {Entry("a"), Entry("b")}, 2), IsOk());
  // Cuts the JSON short so that it cannot be parsed. One bad row costs only itself: "b" still
  // loads, and one log entry is written for "a".
  ASSERT_THAT(
      db_->Exec(base::Background(),
                "UPDATE incoming_order_cache SET payload = '{\"id\": 5' WHERE entry_id = 'a'"),
      IsOk());
  auto page = cache_->Load(base::Background(), "7", "");
  ASSERT_THAT(page, IsOk());
  ASSERT_TRUE(page->has_value());
  ASSERT_EQ((*page)->Entries.size(), 1u);
  EXPECT_EQ((*page)->Entries[0].ID, "b");
  EXPECT_EQ(logs_.Named("incoming order cache: skipping unreadable row").size(), 1u);

  // This time the JSON is well formed but the id is a number, and with no WHERE both rows are hit.
  // When no row can be read, Load reports no page instead of an empty list.
  ASSERT_THAT(
      db_->Exec(base::Background(), "UPDATE incoming_order_cache SET payload = '{\"id\": 5}'"),
      IsOk());
  page = cache_->Load(base::Background(), "7", "");
  ASSERT_THAT(page, IsOk());
  EXPECT_FALSE(page->has_value());
}

// With a null store, saving succeeds without effect and loading finds no page, so callers need no
// special case. A plain TEST is used because no database is wanted.
TEST(CacheWithoutStoreTest, DoesNothing) {
  testing::LogCapture logs;
  Cache cache(nullptr, logs.Logger());
  EXPECT_THAT(cache.Save(base::Background(), "7", "", {Entry("a")}, 1), IsOk());
  auto page = cache.Load(base::Background(), "7", "");
  ASSERT_THAT(page, IsOk());
  EXPECT_FALSE(page->has_value());
}

}  // namespace
}  // namespace viza::incoming_orders::cache_test
