/*
 * Runs ReceiptJobRepo against the database of the store fixture, so the SQL, the unique indexes
 * and the ledger triggers take part in the checks. Jobs go in through Add, which calls Save; Set
 * then changes columns by plain SQL to reach times and states the repository would not produce at
 * once. The tests cover saving and look-ups, the errors of Save, the retry lists, the last printed
 * job, the reporting list and the printed keys.
 */
#include "internal/modules/print/receipt_jobs.h"

#include <gmock/gmock.h>

#include "internal/testing/store_fixture.h"

namespace viza::print::receipt_jobs_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ReceiptJobRepoTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Without a database there is nothing for the repository to refer to, so repo_ stays null.
    if (db_) repo_ = std::make_unique<ReceiptJobRepo>(*db_);
  }

  // Returns the job as Save left it, with the generated ID the tests need. It uses EXPECT because
  // the ASSERT macros only work in functions returning void.
  ReceiptJob Add(std::string key, std::string payload = "", std::string source = "") {
    ReceiptJob j;
    j.IdempotencyKey = std::move(key);
    j.PrinterID = "P1";
    j.StationID = "bar";
    j.MaxRetries = 20;
    j.Payload = std::move(payload);
    j.Source = std::move(source);
    EXPECT_THAT(repo_->Save(ctx_, j), IsOk());
    return j;
  }
  // Goes around the repository, so the rule that protects held, cancelled and unconfirmed jobs
  // does not apply. Both strings are pasted into the SQL and must be valid there.
  void Set(const std::string& id, const std::string& assignments) {
    Exec("UPDATE receipt_jobs SET " + assignments + " WHERE id = '" + id + "'");
  }
  // A failed query gives an empty list, so a comparison with expected keys fails instead of
  // reading a result that is not there.
  static std::vector<std::string> Keys(const base::Result<std::vector<ReceiptJob>>& jobs) {
    std::vector<std::string> out;
    if (jobs.ok()) {
      for (const auto& j : *jobs) out.push_back(j.IdempotencyKey);
    }
    return out;
  }

  std::unique_ptr<ReceiptJobRepo> repo_;
};

TEST_F(ReceiptJobRepoTest, SaveAndLookups) {
  ReceiptJob j = Add("sale-1", R"({"order_id":"O1","_print":{"cloud_job_id":"CJ-1"}})");
  // A ULID in text form has 26 characters.
  EXPECT_EQ(j.ID.size(), 26u);
  auto got = repo_->Get(ctx_, j.ID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Status, "queued");
  EXPECT_EQ(got->Source, "cloud");
  EXPECT_EQ(got->StationID, "bar");
  EXPECT_EQ(got->Payload, j.Payload);
  // The test never writes print_activity itself: the insert trigger made this row and took
  // order_id from the payload.
  EXPECT_EQ(Text("SELECT order_id FROM print_activity WHERE job_id = '" + j.ID + "'"), "O1");

  EXPECT_EQ(repo_->GetByIdempotencyKey(ctx_, "sale-1")->ID, j.ID);
  EXPECT_THAT(repo_->Get(ctx_, "ghost"), HasErrorText("receipt job \"ghost\" not found"));
  EXPECT_THAT(repo_->GetByIdempotencyKey(ctx_, "nope"),
              HasErrorText("receipt job with key \"nope\" not found"));
  // Callers tell a missing job from a failed look-up by the sentinel.
  EXPECT_THAT(repo_->GetByIdempotencyKey(ctx_, "nope"), ErrorIs(kReceiptJobNotFound));

  // The newest job of the cloud id; a payload that is not JSON does not get
  // in the way of the search.
  ReceiptJob copy = Add("sale-1:copy:2", R"({"_print":{"cloud_job_id":"CJ-1"}})");
  // Save would refuse this payload, so the row is inserted directly.
  Exec(
      "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, payload) VALUES "
      "('RAW', 'raw', '', 'not json')");
  // Both jobs were probably saved within one second; moving the first back makes the copy the
  // newest by created_at and not by id.
  Set(j.ID, "created_at = '2024-01-01 00:00:00'");
  auto byCloud = repo_->GetByCloudJobID(ctx_, "CJ-1");
  ASSERT_THAT(byCloud, IsOk());
  EXPECT_EQ(byCloud->ID, copy.ID);
  EXPECT_THAT(repo_->GetByCloudJobID(ctx_, "CJ-2"),
              HasErrorText("receipt job for cloud job \"CJ-2\" not found"));
}

TEST_F(ReceiptJobRepoTest, SaveErrors) {
  ReceiptJob first = Add("k1");
  ReceiptJob again;
  again.IdempotencyKey = "k1";
  EXPECT_THAT(repo_->Save(ctx_, again), ErrorIs(kDuplicateIdempotencyKey));

  ReceiptJob sameID;
  // The key is new and only the ID repeats, so the insert breaks a different unique constraint and
  // must not be reported as already submitted.
  sameID.ID = first.ID;
  sameID.IdempotencyKey = "k2";
  base::Status st = repo_->Save(ctx_, sameID);
  EXPECT_FALSE(base::Is(st, kDuplicateIdempotencyKey));
  EXPECT_THAT(st.error().Message(), HasSubstr("save receipt job: UNIQUE constraint failed"));

  // The ledger row the insert trigger writes clashes: also not a duplicate key.
  Exec(
      "INSERT INTO print_activity (job_id, queue, kind, status, created_at, updated_at) "
      "VALUES ('TAKEN', 'receipt', 'receipt', 'queued', datetime('now'), datetime('now'))");
  ReceiptJob ledgerClash;
  ledgerClash.ID = "TAKEN";
  ledgerClash.IdempotencyKey = "k3";
  st = repo_->Save(ctx_, ledgerClash);
  EXPECT_FALSE(base::Is(st, kDuplicateIdempotencyKey));
  EXPECT_THAT(st.error().Message(), HasSubstr("print_activity.job_id"));

  ReceiptJob bad;
  bad.IdempotencyKey = "k4";
  bad.Payload = "[";
  EXPECT_THAT(repo_->Save(ctx_, bad), HasErrorText("marshal receipt payload: not valid JSON"));
  // Of all the saves above only k1 left a row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM receipt_jobs"), 1);
}

TEST_F(ReceiptJobRepoTest, StatusAttemptsAndRetryLists) {
  ReceiptJob queued = Add("queued");
  ReceiptJob due = Add("due");
  ReceiptJob later = Add("later");
  // The times put the jobs in the order due, later, queued, which differs from the order of saving
  // and so proves the sorting.
  Set(queued.ID, "created_at = '2024-01-01 00:00:03'");
  Set(due.ID, "created_at = '2024-01-01 00:00:01'");
  Set(later.ID, "created_at = '2024-01-01 00:00:02'");
  ASSERT_THAT(repo_->UpdateStatus(ctx_, due.ID, "retrying", "offline"), IsOk());
  ASSERT_THAT(repo_->UpdateStatus(ctx_, later.ID, "retrying", ""), IsOk());
  ASSERT_THAT(repo_->IncrementAttempts(ctx_, due.ID, base::Now() - std::chrono::seconds(5)),
              IsOk());
  ASSERT_THAT(repo_->IncrementAttempts(ctx_, later.ID, base::Now() + std::chrono::hours(1)),
              IsOk());
  // "later" is missing because its next attempt is an hour away; the list by printer below ignores
  // that time and includes it.
  EXPECT_THAT(Keys(repo_->ListRetryReady(ctx_)), ElementsAre("due", "queued"));
  EXPECT_THAT(Keys(repo_->ListRetryingForPrinter(ctx_, "P1")), ElementsAre("due", "later"));
  EXPECT_THAT(Keys(repo_->ListByStatus(ctx_, {"queued", "retrying"})),
              ElementsAre("due", "later", "queued"));
  auto got = repo_->Get(ctx_, due.ID);
  EXPECT_EQ(got->LastError.value_or(""), "offline");
  EXPECT_EQ(got->Attempts, 1);
  ASSERT_TRUE(got->NextRetryAt.has_value());

  std::vector<uint8_t> png = {1, 2, 3};
  ASSERT_THAT(repo_->CacheImage(ctx_, queued.ID, png), IsOk());
  EXPECT_EQ(repo_->Get(ctx_, queued.ID)->RenderedImage, png);

  // UpdateStatus reports success in these states and still leaves the status as it was.
  for (const std::string final : {"held", "cancelled", "unconfirmed"}) {
    SCOPED_TRACE(final);
    Set(queued.ID, "status = '" + final + "'");
    ASSERT_THAT(repo_->UpdateStatus(ctx_, queued.ID, "printed", ""), IsOk());
    EXPECT_EQ(repo_->Get(ctx_, queued.ID)->Status, final);
  }
}

TEST_F(ReceiptJobRepoTest, LastPrintedSkipsSyncedJobs) {
  auto none = repo_->LastPrinted(ctx_);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());

  ReceiptJob older = Add("older", "", "local");
  ReceiptJob newer = Add("newer", "", "local");
  Set(older.ID, "status = 'printed', updated_at = '2024-01-01 00:00:01'");
  Set(newer.ID, "status = 'printed', updated_at = '2024-01-01 00:00:02'");
  EXPECT_EQ((*repo_->LastPrinted(ctx_))->ID, newer.ID);
  // MarkSynced also sets updated_at to now, so this job remains the most recently changed one;
  // only the status filter keeps it out of LastPrinted.
  ASSERT_THAT(repo_->MarkSynced(ctx_, newer.ID), IsOk());
  auto got = repo_->Get(ctx_, newer.ID);
  EXPECT_EQ(got->Status, "synced");
  EXPECT_TRUE(got->SyncedAt.has_value());
  auto last = repo_->LastPrinted(ctx_);
  ASSERT_THAT(last, IsOk());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->ID, older.ID);
}

TEST_F(ReceiptJobRepoTest, ListUnsynced) {
  // With "tired" this makes 106 jobs that qualify, more than the 100 that a limit of 0 stands for.
  for (int i = 0; i < 105; ++i) {
    ReceiptJob j = Add("local-" + std::to_string(i), "", "local");
    Set(j.ID, "status = 'printed'");
  }
  ReceiptJob cloud = Add("cloud");
  Set(cloud.ID, "status = 'printed'");
  ReceiptJob tired = Add("tired", "", "local");
  // 9 attempts is the last count still listed, and the year 2000 puts the job at the front of the
  // batch.
  Set(tired.ID, "status = 'printed', sync_attempts = 9, created_at = '2000-01-01 00:00:00'");
  ReceiptJob queued = Add("queued", "", "local");

  auto batch = repo_->ListUnsynced(ctx_, 0);
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(batch->size(), 100u);
  EXPECT_EQ(batch->front().IdempotencyKey, "tired");
  for (const auto& j : *batch) {
    EXPECT_EQ(j.Source, "local");
    EXPECT_EQ(j.Status, "printed");
  }

  // The count goes from 9 to 10, so the next list starts with another job.
  ASSERT_THAT(repo_->IncrementSyncAttempts(ctx_, tired.ID, "502 from cloud"), IsOk());
  auto got = repo_->Get(ctx_, tired.ID);
  EXPECT_EQ(got->SyncAttempts, 10);
  EXPECT_EQ(got->LastError.value_or(""), "502 from cloud");
  auto two = repo_->ListUnsynced(ctx_, 2);
  ASSERT_THAT(two, IsOk());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NE(two->front().IdempotencyKey, "tired");
}

TEST_F(ReceiptJobRepoTest, PrintedKeys) {
  EXPECT_FALSE(*repo_->HasPrintedKey(ctx_, "k1"));
  ASSERT_THAT(repo_->RecordPrintedKey(ctx_, "k1", "J1"), IsOk());
  // The second job with the same key is accepted without error, but the first one stays on record.
  ASSERT_THAT(repo_->RecordPrintedKey(ctx_, "k1", "J2"), IsOk());
  EXPECT_TRUE(*repo_->HasPrintedKey(ctx_, "k1"));
  EXPECT_EQ(Text("SELECT job_id FROM receipt_printed_keys WHERE idempotency_key = 'k1'"), "J1");
}

}  // namespace
}  // namespace viza::print::receipt_jobs_test
