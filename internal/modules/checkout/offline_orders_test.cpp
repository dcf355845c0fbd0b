/*
 * Runs Repo against the database that the StoreTest fixture provides. Tests add sales through
 * Enqueue, then use raw SQL to set what Repo offers no call for, such as an old created_at or a
 * given attempt count. Results are checked partly through Repo's own reads and partly with direct
 * queries, so a mistake in the row scan can't hide a wrong write. The last test breaks the data
 * and then the table to check the error texts.
 */
#include "internal/modules/checkout/offline_orders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/testing/store_fixture.h"

namespace viza::checkout::offline::offline_orders_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class OfflineRepoTest : public viza::testing::StoreTest {
 protected:
  // Leaves ID empty so that Enqueue makes one. LocalRef uses just the first four characters of the
  // key, so key-1 and key-2 both get OFFLINE-key- and can't be told apart by it.
  OfflineOrder Order(std::string key, std::string payload = R"({"a":1})") {
    return OfflineOrder{.IdempotencyKey = key,
                        .LocalRef = "OFFLINE-" + key.substr(0, 4),
                        .StoreID = "7",
                        .Payload = std::move(payload)};
  }
  // Returns the id Enqueue generated, for use in later SQL. It uses EXPECT because the fatal
  // ASSERT macros can't be used in a function that returns a value.
  std::string Add(std::string key) {
    OfflineOrder o = Order(std::move(key));
    EXPECT_THAT(repo_->Enqueue(ctx_, o), IsOk());
    return o.ID;
  }
  // Spreads created_at so ordering by time is testable within one second.
  void Age(const std::string& id, int secondsAgo) {
    // With 50 this sets the time to datetime('now', '-50 seconds').
    Exec("UPDATE offline_orders SET created_at = datetime('now', '-" + std::to_string(secondsAgo) +
         " seconds') WHERE id = '" + id + "'");
  }
  // Reduces rows to their keys, so one ElementsAre checks both which rows came back and in what
  // order.
  std::vector<std::string> Keys(const std::vector<OfflineOrder>& list) {
    std::vector<std::string> out;
    for (const OfflineOrder& o : list) out.push_back(o.IdempotencyKey);
    return out;
  }

  // The base SetUp has to run first, as db_ is dereferenced right after it.
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<Repo>(*db_);
  }
  std::unique_ptr<Repo> repo_;
};

TEST_F(OfflineRepoTest, EnqueueFillsIDAndReadsBackEveryColumn) {
  OfflineOrder o = Order("key-1", R"({"cart_items":[],"placed_via":"viza"})");
  ASSERT_THAT(repo_->Enqueue(ctx_, o), IsOk());
  // A ULID is 26 characters long in its text form.
  EXPECT_EQ(o.ID.size(), 26u);
  EXPECT_EQ(o.Status, StatusQueued);

  auto got = repo_->GetByIdempotencyKey(ctx_, "key-1");
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  const OfflineOrder& row = **got;
  EXPECT_EQ(row.ID, o.ID);
  EXPECT_EQ(row.LocalRef, "OFFLINE-key-");
  EXPECT_EQ(row.StoreID, "7");
  EXPECT_EQ(row.Payload, R"({"cart_items":[],"placed_via":"viza"})");
  EXPECT_EQ(row.Status, StatusQueued);
  EXPECT_EQ(row.Attempts, 0);
  EXPECT_FALSE(row.LastError.has_value());
  EXPECT_FALSE(row.StockFlagged);
  EXPECT_FALSE(row.SyncedOrderID.has_value());
  EXPECT_FALSE(row.SyncedAt.has_value());
  // The time was stamped by the database clock in whole seconds, so it is compared with a margin
  // instead of exactly.
  EXPECT_LT(std::chrono::abs(base::Now() - row.CreatedAt), std::chrono::minutes(1));

  // An unknown key is a successful read with no value, not an error.
  auto none = repo_->GetByIdempotencyKey(ctx_, "unknown");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

TEST_F(OfflineRepoTest, SecondCaptureOfOneSaleIsAlreadyQueuedAndOtherClashesAreNot) {
  std::string first = Add("key-1");
  // The payload differs from the first one on purpose: the query below can then show that the
  // stored sale was not overwritten.
  OfflineOrder again = Order("key-1", R"({"other":true})");
  EXPECT_THAT(repo_->Enqueue(ctx_, again), ErrorIs(ErrAlreadyQueued));
  EXPECT_EQ(Text("SELECT payload FROM offline_orders WHERE idempotency_key = 'key-1'"),
            R"({"a":1})");

  // A different sale whose row id clashes is a failure to capture, not a
  // duplicate: it must not be answered as safely queued.
  OfflineOrder clash = Order("key-2");
  // Enqueue keeps an ID that is already set, so this insert collides on id while its idempotency
  // key is new.
  clash.ID = first;
  base::Status st = repo_->Enqueue(ctx_, clash);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(base::Is(st.error(), ErrAlreadyQueued));
  EXPECT_THAT(st, HasErrorText(std::string("enqueue offline order: UNIQUE constraint failed: "
                                           "offline_orders.id")));
  // Neither refused insert left a row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM offline_orders"), 1);
}

// Each case gets a fresh row with its attempts set by SQL, runs one transition, and then has its
// status, attempts and last_error checked.
TEST_F(OfflineRepoTest, TransitionsFollowTheAttemptLimit) {
  struct Case {
    const char* name;
    std::function<base::Status(Repo&, const std::string&)> step;
    // The count stored before the step. The retry cases pass the same number as attemptsBefore, as
    // MarkRetry needs the two to agree.
    int64_t startAttempts;
    std::string status;
    int64_t attempts;
    std::string lastError;
  };
  std::vector<Case> cases = {
      {"retry below the limit",
       [](Repo& r, const std::string& id) {
         // The last count that still queues again: 10 is below 12 - 1, and the row ends at 11.
         return r.MarkRetry(base::Background(), id, 10, "timeout");
       },
       10, "queued", 11, "timeout"},
      {"retry at the limit",
       [](Repo& r, const std::string& id) {
         // One more reaches the limit: 11 equals 12 - 1, so the row fails and ends at 12.
         return r.MarkRetry(base::Background(), id, 11, "timeout");
       },
       11, "failed", 12, "timeout"},
      {"retry without text",
       [](Repo& r, const std::string& id) { return r.MarkRetry(base::Background(), id, 0, ""); }, 0,
       "queued", 1, "<null>"},
      {"refused",
       [](Repo& r, const std::string& id) {
         // A refusal fails the row at 4 attempts, far below the limit.
         return r.MarkFailed(base::Background(), id, "bad product");
       },
       3, "failed", 4, "bad product"},
      {"refused without text",
       [](Repo& r, const std::string& id) { return r.MarkFailed(base::Background(), id, ""); }, 0,
       "failed", 1, "<null>"},
      {"syncing",
       [](Repo& r, const std::string& id) { return r.MarkSyncing(base::Background(), id); }, 2,
       "syncing", 2, "<null>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Add("key-" + std::to_string(++n));
    Exec("UPDATE offline_orders SET attempts = " + std::to_string(c.startAttempts) +
         " WHERE id = '" + id + "'");
    ASSERT_THAT(c.step(*repo_, id), IsOk());
    std::string where = " FROM offline_orders WHERE id = '" + id + "'";
    EXPECT_EQ(Text("SELECT status" + where), c.status);
    EXPECT_EQ(Int("SELECT attempts" + where), c.attempts);
    // Text gives "<null>" for SQL NULL, which tells a cleared error from an empty string.
    EXPECT_EQ(Text("SELECT last_error" + where), c.lastError);
  }
}

TEST_F(OfflineRepoTest, SyncedRowKeepsTheCloudOrderAndClearsTheError) {
  std::string id = Add("key-1");
  // Gives the row an error and one attempt first, so the checks below can show that syncing clears
  // the one and keeps the other.
  ASSERT_THAT(repo_->MarkRetry(ctx_, id, 0, "no route"), IsOk());
  ASSERT_THAT(repo_->MarkSynced(ctx_, id, "991", "ORD-991", true), IsOk());
  auto row = repo_->GetByIdempotencyKey(ctx_, "key-1");
  ASSERT_THAT(row, IsOk());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Status, StatusSynced);
  EXPECT_EQ((*row)->SyncedOrderID, "991");
  EXPECT_EQ((*row)->SyncedOrderNumber, "ORD-991");
  EXPECT_TRUE((*row)->StockFlagged);
  EXPECT_FALSE((*row)->LastError.has_value());
  EXPECT_TRUE((*row)->SyncedAt.has_value());
  EXPECT_EQ((*row)->Attempts, 1);
}

TEST_F(OfflineRepoTest, ListsCountsResetAndRequeue) {
  std::string oldest = Add("a");
  std::string middle = Add("b");
  std::string newest = Add("c");
  std::string worn = Add("d");
  std::string done = Add("e");
  // From oldest to newest the rows are now e, d, a, b, c, which differs from the order they were
  // added in.
  Age(oldest, 50);
  Age(middle, 40);
  Age(newest, 30);
  Age(worn, 60);
  Age(done, 70);
  ASSERT_THAT(repo_->MarkSyncing(ctx_, middle), IsOk());
  // Stays queued at the limit, so the attempt filter alone must keep it out of ListUnsynced.
  Exec("UPDATE offline_orders SET attempts = 12 WHERE id = '" + worn + "'");
  ASSERT_THAT(repo_->MarkSynced(ctx_, done, "1", "ORD-1", false), IsOk());

  auto unsynced = repo_->ListUnsynced(ctx_, 0);
  ASSERT_THAT(unsynced, IsOk());
  // d is at the limit and e is synced, so both are missing although they are the oldest; b is
  // syncing and still listed.
  EXPECT_THAT(Keys(*unsynced), ElementsAre("a", "b", "c"));
  auto two = repo_->ListUnsynced(ctx_, 2);
  ASSERT_THAT(two, IsOk());
  EXPECT_THAT(Keys(*two), ElementsAre("a", "b"));
  auto recent = repo_->ListRecent(ctx_, 0);
  ASSERT_THAT(recent, IsOk());
  EXPECT_THAT(Keys(*recent), ElementsAre("c", "b", "a", "d", "e"));

  // Queued a, c and d plus syncing b make 4.
  EXPECT_EQ(repo_->CountPending(ctx_).value_or(-1), 4);  // the worn row still counts
  EXPECT_EQ(repo_->CountFailed(ctx_).value_or(-1), 0);
  EXPECT_EQ(repo_->RequeueFailed(ctx_).value_or(-1), 0);

  ASSERT_THAT(repo_->ResetSyncing(ctx_), IsOk());
  EXPECT_EQ(Text("SELECT status FROM offline_orders WHERE id = '" + middle + "'"), "queued");

  // The stored count is 0 while 11 is passed in, so the row fails with 1 attempt stored, and the
  // requeue below has something to reset.
  ASSERT_THAT(repo_->MarkRetry(ctx_, oldest, 11, "gone"), IsOk());
  ASSERT_THAT(repo_->MarkFailed(ctx_, newest, "refused"), IsOk());
  EXPECT_EQ(repo_->CountFailed(ctx_).value_or(-1), 2);
  EXPECT_EQ(repo_->RequeueFailed(ctx_).value_or(-1), 2);
  EXPECT_EQ(Int("SELECT attempts FROM offline_orders WHERE id = '" + oldest + "'"), 0);
  EXPECT_EQ(Text("SELECT last_error FROM offline_orders WHERE id = '" + newest + "'"), "<null>");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM offline_orders"), 5);  // nothing is ever deleted
}

// 120 rows are more than either default, so both caps show. Zero and a negative limit are each
// tried once.
TEST_F(OfflineRepoTest, DefaultLimitsCapTheLists) {
  for (int i = 0; i < 120; ++i) Add("k" + std::to_string(i));
  auto recent = repo_->ListRecent(ctx_, 0);
  ASSERT_THAT(recent, IsOk());
  EXPECT_EQ(recent->size(), 50u);
  auto unsynced = repo_->ListUnsynced(ctx_, -1);
  ASSERT_THAT(unsynced, IsOk());
  EXPECT_EQ(unsynced->size(), 100u);
}

TEST_F(OfflineRepoTest, FailuresNameTheirStep) {
  std::string id = Add("key-1");
  // The query itself still works here; parsing the time fails, so the message starts with the scan
  // step and not with the list's name.
  Exec("UPDATE offline_orders SET created_at = 'not a time' WHERE id = '" + id + "'");
  auto list = repo_->ListRecent(ctx_, 10);
  EXPECT_THAT(list, HasErrorMessage(::testing::StartsWith("scan offline order: ")));

  // From here on every statement fails in the database, which brings out each method's own prefix.
  Exec("DROP TABLE offline_orders");
  struct Case {
    const char* name;
    base::Status st;
    std::string prefix;
  };
  // Drops the value type of a Result, so calls returning rows, counts or nothing fit into one
  // table of cases.
  auto status = [](auto r) { return r.ok() ? base::Status() : base::Status(r.error()); };
  // The calls run while this list is built, after the table is gone; the loop only checks the
  // saved results.
  std::vector<Case> cases = {
      {"syncing", repo_->MarkSyncing(ctx_, id), "mark offline order syncing: "},
      {"synced", repo_->MarkSynced(ctx_, id, "1", "2", false), "mark offline order synced: "},
      {"retry", repo_->MarkRetry(ctx_, id, 1, "x"), "mark offline order retry: "},
      {"failed", repo_->MarkFailed(ctx_, id, "x"), "mark offline order failed: "},
      {"reset", repo_->ResetSyncing(ctx_), "reset stuck syncing offline orders: "},
      {"requeue", status(repo_->RequeueFailed(ctx_)), "requeue failed offline orders: "},
      {"count", status(repo_->CountPending(ctx_)), "count offline orders: "},
      {"unsynced", status(repo_->ListUnsynced(ctx_, 1)), "list unsynced offline orders: "},
      {"recent", status(repo_->ListRecent(ctx_, 1)), "list recent offline orders: "},
      {"lookup", status(repo_->GetByIdempotencyKey(ctx_, "k")), "get offline order: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.st, HasErrorMessage(::testing::AllOf(::testing::StartsWith(c.prefix),
                                                       HasSubstr("no such table"))));
  }
  // A missing table is not a unique violation, so Enqueue must take its wrapped error path instead
  // of ErrAlreadyQueued.
  OfflineOrder o = Order("key-9");
  EXPECT_THAT(repo_->Enqueue(ctx_, o),
              HasErrorMessage(::testing::StartsWith("enqueue offline order: ")));
}

}  // namespace
}  // namespace viza::checkout::offline::offline_orders_test
