/*
 * Checks the unsent counts and their wording against a real SQLite store with its migrations
 * applied. The fixture gives each test a database in its own temporary folder. The test first
 * looks at the empty store, then inserts rows in both owed and settled states, so a status wrongly
 * added to or dropped from a query changes a total.
 */
#include "internal/store/unsent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/matchers.h"

namespace viza::store::unsent_test {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;

class UnsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() /
           ("viza-unsent-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(RunMigrations(ctx_, *db_), IsOk());
    // The label and receipt rows inserted later name 'p1' as their printer.
    Exec("INSERT INTO printers (id, name, driver, address) VALUES ('p1', 'Front', 'cups', 'f')");
  }
  void TearDown() override {
    // The store is closed before its folder is removed, so no open database loses its files.
    EXPECT_THAT(db_->Close(), IsOk());
    fs::remove_all(dir_);
  }
  // Returns void because ASSERT_THAT needs that. A failed statement leaves only this helper: the
  // calling test is marked failed but runs on.
  template <class... A>
  void Exec(std::string_view sql, A&&... args) {
    ASSERT_THAT(db_->Exec(ctx_, sql, std::forward<A>(args)...), IsOk());
  }

  fs::path dir_;
  base::Context ctx_ = base::Background();
  std::unique_ptr<SQLiteStore> db_;
};

TEST_F(UnsentTest, CountsWhatIsStillOwedAndOnlyThat) {
  auto none = CountUnsent(ctx_, *db_);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->Any());
  EXPECT_EQ(none->Describe(), "");

  // One counter runs through all the loops, so ids never repeat: o1 to o4, l5 to l10, r11 to r14,
  // v15 to v17.
  int n = 0;
  for (const char* status : {"queued", "syncing", "failed", "synced"}) {
    const std::string id = "o" + std::to_string(++n);
    Exec(
        "INSERT INTO offline_orders (id, idempotency_key, local_ref, store_id, payload, status) "
        "VALUES (?, ?, 'OFFLINE-0001', '7', '{}', ?)",
        id, id, status);
  }
  for (const char* status : {"pending", "retrying", "held", "printed", "failed", "cancelled"}) {
    const std::string id = "l" + std::to_string(++n);
    Exec(
        "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, label_spec) "
        "VALUES (?, ?, 'p1', ?, '{}', '{}')",
        id, id, status);
  }
  for (const char* status : {"queued", "printing", "skipped", "synced"}) {
    const std::string id = "r" + std::to_string(++n);
    Exec(
        "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, status, payload) "
        "VALUES (?, ?, 'p1', ?, '{}')",
        id, id, status);
  }
  // Printed here but not yet reported to the cloud.
  Exec(
      "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, status, payload, source) "
      "VALUES ('r-report', 'r-report', 'p1', 'printed', '{}', 'local')");
  for (const char* phase : {"queued_offline", "synced", "dismissed"}) {
    const std::string id = "v" + std::to_string(++n);
    Exec(
        "INSERT INTO order_voids (client_request_id, kind, phase, created_at, updated_at) "
        "VALUES (?, 'order', ?, '', '')",
        id, phase);
  }
  auto got = CountUnsent(ctx_, *db_);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Sales, 3);
  // Labels: pending, retrying and held. Receipts: queued, printing and the unreported r-report.
  EXPECT_EQ(got->PrintJobs, 3 + 3);
  EXPECT_EQ(got->Voids, 1);
  EXPECT_EQ(got->Describe(), "3 offline sales, 6 print jobs and 1 cancellation");
  EXPECT_EQ((Unsent{.Sales = 1}).Describe(), "1 offline sale");
  EXPECT_EQ((Unsent{.PrintJobs = 2, .Voids = 2}).Describe(), "2 print jobs and 2 cancellations");
}

}  // namespace
}  // namespace viza::store::unsent_test
