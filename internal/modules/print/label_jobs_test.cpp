/*
 * Exercises JobRepo against a real SQL store, checking both what its methods return and the rows
 * they leave in print_jobs, printed_keys and the ledger's print_activity. The fixture seeds
 * printer P1 and builds the repo; tests then add jobs through Save and move them with repo calls.
 * Raw SQL sets up what Save will not store, such as held or retrying, and fixes creation times so
 * that list order does not depend on how fast a test runs. The store's time zone is shared state,
 * so it is reset after each test.
 */
#include "internal/modules/print/label_jobs.h"

#include <gmock/gmock.h>

#include "internal/modules/print/printer.h"
#include "internal/storetime/storetime.h"
#include "internal/testing/store_fixture.h"

namespace viza::print::label_jobs_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class JobRepoTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp would return only from that call, so db_ is checked
    // before it is dereferenced.
    if (!db_) return;
    repo_ = std::make_unique<JobRepo>(*db_);
    // Jobs refer to a printer by foreign key. Without this row, Add would fail just as the orphan
    // job in SaveErrors does.
    Exec("INSERT INTO printers (id, name, address) VALUES ('P1', 'Labels', 'Zebra')");
  }
  void TearDown() override {
    // Undoes the zone chosen by CountTodayUsesTheStoreDay, which would otherwise carry over into
    // later tests of the same process.
    storetime::ResetForTesting();
    StoreTest::TearDown();
  }

  // Saves a job for P1 and returns it with the ID that Save filled in. The returned Status is not
  // proof of what was stored, so tests read the row back for that.
  PrintJob Add(std::string key, std::string status = "", int copies = 1,
               std::optional<std::string> batch = std::nullopt) {
    PrintJob j;
    j.IdempotencyKey = std::move(key);
    j.PrinterID = "P1";
    j.Status = std::move(status);
    j.Copies = copies;
    j.MaxRetries = 20;
    j.BatchID = std::move(batch);
    j.Payload = R"({"_print":{"kind":"label"},"ProductName":"Tea"})";
    j.LabelSpec = R"({"WidthMM":60,"HeightMM":40,"DPI":203,"Layout":"column"})";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_THAT(repo_->Save(ctx_, j), IsOk());
    return j;
  }
  void SetCreated(const std::string& id, const std::string& at) {
    ASSERT_THAT(db_->Exec(ctx_, "UPDATE print_jobs SET created_at = ? WHERE id = ?", at, id),
                IsOk());
  }
  // The result is used unchecked, so id must name a stored job.
  std::string Status(const std::string& id) { return repo_->Get(ctx_, id)->Status; }
  // Collects idempotency keys, not job IDs, so that expected orders can be written with readable
  // names. A failed list gives an empty vector, which then fails the comparison.
  static std::vector<std::string> IDs(const base::Result<std::vector<PrintJob>>& jobs) {
    std::vector<std::string> out;
    if (jobs.ok()) {
      for (const auto& j : *jobs) out.push_back(j.IdempotencyKey);
    }
    return out;
  }

  std::unique_ptr<JobRepo> repo_;
};

TEST_F(JobRepoTest, SaveAndGetRoundTrip) {
  // Zero copies goes in on purpose: the row must read back as 1.
  PrintJob j = Add("k1", "", 0, "B1");
  // A ULID is 26 characters as text. Finding it in j shows that Save wrote the new ID back to the
  // caller.
  EXPECT_EQ(j.ID.size(), 26u);
  auto got = repo_->Get(ctx_, j.ID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->Copies, 1);
  EXPECT_EQ(got->MaxRetries, 20);
  EXPECT_EQ(got->Payload, j.Payload);
  EXPECT_EQ(got->LabelSpec, j.LabelSpec);
  EXPECT_EQ(got->BatchID.value_or(""), "B1");
  EXPECT_FALSE(got->ItemType.has_value());
  EXPECT_NE(got->CreatedAt, base::Time{});
  // The ledger's trigger saw the insert.
  EXPECT_EQ(Text("SELECT status FROM print_activity WHERE job_id = '" + j.ID + "'"), "queued");

  PrintJob printed = Add("k2", "printed");
  EXPECT_EQ(Status(printed.ID), "printed");
  // Only "printed" is honoured on save. A request for "failed" is stored as "pending", which is
  // why other states are set by SQL in these tests.
  PrintJob other = Add("k3", "failed");
  EXPECT_EQ(Status(other.ID), "pending");

  EXPECT_THAT(repo_->Get(ctx_, "ghost"), HasErrorText("print job \"ghost\" not found"));
}

TEST_F(JobRepoTest, SaveErrors) {
  PrintJob first = Add("k1");
  // The same key: the sentinel, and nothing stored.
  PrintJob again;
  again.IdempotencyKey = "k1";
  again.PrinterID = "P1";
  EXPECT_THAT(repo_->Save(ctx_, again), ErrorIs(kDuplicateIdempotencyKey));

  // Another unique index (the job id) is a real failure, not a duplicate key.
  PrintJob sameID;
  // An ID given by the caller is kept, so this insert collides on the job id while its key is new.
  sameID.ID = first.ID;
  sameID.IdempotencyKey = "k2";
  sameID.PrinterID = "P1";
  base::Status st = repo_->Save(ctx_, sameID);
  EXPECT_FALSE(base::Is(st, kDuplicateIdempotencyKey));
  EXPECT_THAT(st.error().Message(), HasSubstr("save print job: UNIQUE constraint failed"));

  // A printer that does not exist.
  PrintJob orphan;
  orphan.IdempotencyKey = "k3";
  orphan.PrinterID = "nope";
  st = repo_->Save(ctx_, orphan);
  EXPECT_THAT(st.error().Message(), HasSubstr("save print job: FOREIGN KEY constraint failed"));

  PrintJob bad;
  bad.IdempotencyKey = "k4";
  bad.PrinterID = "P1";
  bad.Payload = "{not json";
  EXPECT_THAT(repo_->Save(ctx_, bad), HasErrorText("marshal payload: not valid JSON"));
  // Only the first job is there: none of the four rejected saves left a row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM print_jobs"), 1);
}

TEST_F(JobRepoTest, UpdateStatusLeavesLedgerFinalStates) {
  PrintJob j = Add("k1");
  ASSERT_THAT(repo_->UpdateStatus(ctx_, j.ID, "retrying", "paper jam"), IsOk());
  auto got = repo_->Get(ctx_, j.ID);
  EXPECT_EQ(got->Status, "retrying");
  EXPECT_EQ(got->LastError.value_or(""), "paper jam");
  ASSERT_THAT(repo_->UpdateStatus(ctx_, j.ID, "printing", ""), IsOk());
  // An empty error text clears the earlier "paper jam" to null instead of storing an empty string.
  EXPECT_FALSE(repo_->Get(ctx_, j.ID)->LastError.has_value());

  for (const std::string final : {"held", "cancelled", "unconfirmed"}) {
    SCOPED_TRACE(final);
    Exec("UPDATE print_jobs SET status = '" + final + "' WHERE id = '" + j.ID + "'");
    // The call reports success even though the row is left alone, so a caller cannot learn from
    // the status that the change was refused.
    ASSERT_THAT(repo_->UpdateStatus(ctx_, j.ID, "printed", ""), IsOk());
    EXPECT_EQ(Status(j.ID), final);
  }
}

TEST_F(JobRepoTest, AttemptsImageAndRetryLists) {
  PrintJob pending = Add("pending");
  PrintJob due = Add("due");
  PrintJob later = Add("later");
  Exec("UPDATE print_jobs SET status = 'retrying' WHERE idempotency_key IN ('due', 'later')");
  // Creation order is due (:01), later (:02), pending (:03), unlike the order of insertion, so a
  // list sorted by insertion would fail.
  SetCreated(pending.ID, "2024-01-01 00:00:03");
  SetCreated(due.ID, "2024-01-01 00:00:01");
  SetCreated(later.ID, "2024-01-01 00:00:02");
  ASSERT_THAT(repo_->IncrementAttempts(ctx_, due.ID, base::Now() - std::chrono::minutes(1)),
              IsOk());
  ASSERT_THAT(repo_->IncrementAttempts(ctx_, later.ID, base::Now() + std::chrono::hours(1)),
              IsOk());
  // "later" is missing because its next attempt is an hour away; "pending" needs no retry time.
  EXPECT_THAT(IDs(repo_->ListRetryReady(ctx_)), ElementsAre("due", "pending"));
  // The list for one printer ignores the retry time, so "later" appears here as well.
  EXPECT_THAT(IDs(repo_->ListRetryingForPrinter(ctx_, "P1")), ElementsAre("due", "later"));
  EXPECT_EQ(repo_->Get(ctx_, due.ID)->Attempts, 1);

  // No time: the zero time, which is always due.
  ASSERT_THAT(repo_->IncrementAttempts(ctx_, later.ID, std::nullopt), IsOk());
  EXPECT_EQ(Text("SELECT next_retry_at FROM print_jobs WHERE id = '" + later.ID + "'"),
            "0001-01-01 00:00:00");
  // Second increment for this job: the ledger row follows the attempt count as well as the status.
  EXPECT_EQ(Int("SELECT attempts FROM print_activity WHERE job_id = '" + later.ID + "'"), 2);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
  ASSERT_THAT(repo_->CacheImage(ctx_, pending.ID, png), IsOk());
  EXPECT_EQ(repo_->Get(ctx_, pending.ID)->RenderedImage, png);

  // Age decides the order, not the order in which the statuses are passed.
  EXPECT_THAT(IDs(repo_->ListByStatus(ctx_, {"retrying", "pending"})),
              ElementsAre("due", "later", "pending"));
  // An empty status list selects nothing here, whereas for ListRecent it means no filter.
  auto none = repo_->ListByStatus(ctx_, {});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST_F(JobRepoTest, ListRecentBatchAndItem) {
  // 55 jobs exceed the default limit of 50, and the 27 with odd i are printed, more than the 5
  // asked for below.
  for (int i = 0; i < 55; ++i) {
    PrintJob j = Add("k" + std::to_string(100 + i), i % 2 ? "printed" : "");
    // Seconds run from 10 to 59, always two digits, so the text stays a valid time. The last five
    // jobs reuse 10 to 14.
    SetCreated(j.ID, "2024-01-01 00:00:" + std::to_string(10 + i % 50));
  }
  auto recent = repo_->ListRecent(ctx_, 0);
  ASSERT_THAT(recent, IsOk());
  EXPECT_EQ(recent->size(), 50u);
  EXPECT_GE(recent->front().CreatedAt, recent->back().CreatedAt);
  auto printed = repo_->ListRecent(ctx_, 5, {"printed"});
  ASSERT_THAT(printed, IsOk());
  ASSERT_EQ(printed->size(), 5u);
  for (const auto& j : *printed) EXPECT_EQ(j.Status, "printed");

  PrintJob a = Add("ba", "", 1, "B9");
  PrintJob b = Add("bb", "", 1, "B9");
  SetCreated(a.ID, "2024-02-01 00:00:00");
  SetCreated(b.ID, "2024-02-02 00:00:00");
  Exec(
      "UPDATE print_jobs SET item_type = 'product', item_public_id = 'SKU1' WHERE batch_id = 'B9'");
  EXPECT_THAT(IDs(repo_->ListByBatch(ctx_, "B9")), ElementsAre("bb", "ba"));
  EXPECT_THAT(IDs(repo_->ListByItem(ctx_, "product", "SKU1")), ElementsAre("bb", "ba"));
}

TEST_F(JobRepoTest, VoidingAndValidLabelCount) {
  PrintJob five = Add("five", "printed", 5, "B1");
  PrintJob three = Add("three", "printed", 3, "B1");
  PrintJob pending = Add("pending", "", 4, "B1");

  // Only printed jobs can be voided; the refusal must also leave the status as it was.
  EXPECT_THAT(repo_->VoidJob(ctx_, pending.ID, "wrong"),
              HasErrorText("job \"" + pending.ID + "\" not found or not in printed state"));
  EXPECT_EQ(Status(pending.ID), "pending");

  ASSERT_THAT(repo_->PartialVoidJob(ctx_, five.ID, 2, "smudged"), IsOk());
  auto got = repo_->Get(ctx_, five.ID);
  EXPECT_EQ(got->Status, "printed");
  EXPECT_EQ(got->VoidedCopies, 2);
  EXPECT_EQ(got->VoidReason.value_or(""), "smudged");
  EXPECT_TRUE(got->VoidedAt.has_value());
  // The number is the new total, not an addition. 5 of 5 is refused because a partial void must
  // leave at least one valid copy.
  EXPECT_THAT(
      repo_->PartialVoidJob(ctx_, five.ID, 5, "all"),
      HasErrorText("job \"" + five.ID + "\" not found, not printed, or voided_copies >= copies"));

  ASSERT_THAT(repo_->VoidJob(ctx_, three.ID, "wrong price"), IsOk());
  got = repo_->Get(ctx_, three.ID);
  EXPECT_EQ(got->Status, "voided");
  // A full void counts all copies as void, so the 3 here equals Copies.
  EXPECT_EQ(got->VoidedCopies, 3);

  auto valid = repo_->ValidLabelCount(ctx_, "B1");
  ASSERT_THAT(valid, IsOk());
  // 5 - 2 = 3 from the first job and 3 - 3 = 0 from the second. The pending job's 4 copies do not
  // count because they have not printed.
  EXPECT_EQ(*valid, 3);
  EXPECT_EQ(*repo_->ValidLabelCount(ctx_, "none"), 0);
}

TEST_F(JobRepoTest, PrintedKeys) {
  EXPECT_FALSE(*repo_->HasPrintedKey(ctx_, "k1"));
  ASSERT_THAT(repo_->RecordPrintedKey(ctx_, "k1", "J1"), IsOk());
  // Recording a key again succeeds but keeps the first job, J1, so a repeat is harmless to the
  // caller.
  ASSERT_THAT(repo_->RecordPrintedKey(ctx_, "k1", "J2"), IsOk());
  EXPECT_TRUE(*repo_->HasPrintedKey(ctx_, "k1"));
  EXPECT_EQ(Text("SELECT job_id FROM printed_keys WHERE idempotency_key = 'k1'"), "J1");
}

TEST_F(JobRepoTest, CancelActive) {
  auto none = repo_->CancelActive(ctx_, "closing");
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, 0);

  PrintJob a = Add("a");
  PrintJob b = Add("b", "printed");
  PrintJob c = Add("c");
  Exec("UPDATE print_jobs SET status = 'held' WHERE id = '" + c.ID + "'");
  auto n = repo_->CancelActive(ctx_, "staff cancelled");
  ASSERT_THAT(n, IsOk());
  // Only "a" is active. The printed job and the held one are passed over and keep their status.
  EXPECT_EQ(*n, 1);
  auto got = repo_->Get(ctx_, a.ID);
  EXPECT_EQ(got->Status, "failed");
  EXPECT_EQ(got->LastError.value_or(""), "staff cancelled");
  EXPECT_EQ(Status(b.ID), "printed");
  EXPECT_EQ(Status(c.ID), "held");
}

// Today is the store's day, which is not the UTC day far from Greenwich.
TEST_F(JobRepoTest, CountTodayUsesTheStoreDay) {
  ASSERT_THAT(storetime::SetLocation("Pacific/Kiritimati"), IsOk());  // UTC+14
  DayBounds day = StoreDayBounds(base::Now());
  base::Time start = base::ParseSQLiteTime(day.start).value();
  base::Time end = base::ParseSQLiteTime(day.end).value();
  // Kiritimati has no daylight saving, so its day is exactly 24 hours long.
  EXPECT_EQ(end - start, std::chrono::hours(24));

  // Seven copies still count as one, since jobs are counted and not labels.
  PrintJob first = Add("first", "printed", 7);
  PrintJob last = Add("last", "printed");
  PrintJob before = Add("before", "printed");
  PrintJob pending = Add("pending");
  // Two hours before the store's day began is still the UTC day when the
  // store's day began after midnight UTC, and the day before when it began
  // before: a UTC count differs from 2 at any time of day.
  PrintJob earlier = Add("earlier", "printed");
  SetCreated(first.ID, base::FormatSQLiteTime(start));
  // The end is exclusive, so the last second before it still belongs to today.
  SetCreated(last.ID, base::FormatSQLiteTime(end - std::chrono::seconds(1)));
  SetCreated(before.ID, base::FormatSQLiteTime(start - std::chrono::seconds(1)));
  SetCreated(earlier.ID, base::FormatSQLiteTime(start - std::chrono::hours(2)));
  SetCreated(pending.ID, base::FormatSQLiteTime(start));
  // Only "first" and "last" count: "before" and "earlier" precede the day, and "pending" is inside
  // it but not printed.
  EXPECT_EQ(repo_->CountToday(ctx_), 2);

  // A fixed instant: 2024-06-30 11:00 UTC is already 1 July in Kiritimati.
  DayBounds fixed = StoreDayBounds(base::ParseRFC3339("2024-06-30T11:00:00Z").value());
  // 11:00 UTC plus 14 hours is 01:00 on 1 July. That local day began at midnight, which is 10:00
  // UTC on 30 June.
  EXPECT_EQ(fixed.start, "2024-06-30 10:00:00");
  EXPECT_EQ(fixed.end, "2024-07-01 10:00:00");
}

}  // namespace
}  // namespace viza::print::label_jobs_test
