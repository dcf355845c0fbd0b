// The ledger's first fill: job rows stored before the ledger existed join it
// when its migration runs, with their status mapped and their kind read from
// the payload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/store/store.h"
#include "internal/testing/store_fixture.h"

namespace viza::print::activity_migration_test {
namespace {

using base::testing::IsOk;

// Checks two schema migrations against data that was there before them. Each test takes the
// database back to just before one migration, writes rows in the old layout, runs the migrations
// and reads the result, so the rows must go in between those two steps. The first test compares
// every filled ledger row with a table of expected values. The second looks at the result through
// the job repositories and Activity, to show that printed keys and the set of unsent rows come
// through and keep working afterwards.
constexpr std::string_view kLedgerMigration = "030_print_activity.sql";
constexpr std::string_view kLeanCommitsMigration = "041_lean_job_commits.sql";

using ActivityMigrationTest = viza::testing::StoreTest;

TEST_F(ActivityMigrationTest, FirstFillTakesInEarlierJobs) {
  // A fatal assertion inside a helper only leaves the helper, so this wrapper is needed to stop
  // the test before it works on a database in the wrong state.
  ASSERT_NO_FATAL_FAILURE(RecreateBefore(kLedgerMigration));
  // Bound only after the step back, so that the reference is to the store which that step leaves
  // in db_.
  store::SQLiteStore& db = *db_;
  const base::Context& ctx = ctx_;
  ASSERT_THAT(db.Exec(ctx, "INSERT INTO printers (id, name, address) VALUES ('p1', 'Shelf', 'q')"),
              IsOk());
  // One job for each label outcome. L1 has 3 copies to carry over, and L2 has a payload that is
  // not JSON and no updated_at, neither of which may make the fill fail or skip the row.
  ASSERT_THAT(db.Exec(ctx, R"(
    INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, label_spec, copies,
                            attempts, created_at, updated_at) VALUES
      ('L1', 'k1', 'p1', 'printed', '{"_print":{"kind":"price_label"}}', '{}', 3, 1,
       '2026-01-02 10:00:00', '2026-01-02 10:05:00'),
      ('L2', 'k2', 'p1', 'pending', 'not json', '{}', 1, 0, '2026-01-02 11:00:00', NULL),
      ('L3', 'k3', 'p1', 'failed', '{}', '{}', 1, 20, '2026-01-02 12:00:00', '2026-01-02 12:30:00');
  )"),
              IsOk());
  // The payloads go from well formed to broken. R3 cannot be parsed and must still join as a plain
  // receipt with no order. R4 has a number as its order, expected as the text 7, and the string
  // "yes" as its flag, which does not make it a station ticket. R2 and R3 have a NULL and an empty
  // station, and both are expected as empty.
  ASSERT_THAT(db.Exec(ctx, R"(
    INSERT INTO receipt_jobs (id, idempotency_key, printer_id, station_id, status, payload,
                              attempts, created_at, updated_at) VALUES
      ('R1', 'r1', 'p1', 'grill', 'printed',
       '{"order_id":"O1","is_station_ticket":true,"_print":{"store_id":"s1"}}', 1,
       '2026-01-03 09:00:00', '2026-01-03 09:01:00'),
      ('R2', 'r2', 'p1', NULL, 'synced', '{"order_id":"O2","is_station_ticket":false}', 2,
       '2026-01-03 10:00:00', '2026-01-03 10:01:00'),
      ('R3', 'r3', 'p1', '', 'queued', '{broken', 0, '2026-01-03 11:00:00', NULL),
      ('R4', 'r4', 'p1', '', 'retrying', '{"order_id":7,"is_station_ticket":"yes"}', 4,
       '2026-01-03 12:00:00', '2026-01-03 12:10:00');
  )"),
              IsOk());

  ASSERT_THAT(store::RunMigrations(ctx, db), IsOk());

  const struct {
    const char* id;
    const char* queue;
    const char* kind;
    const char* status;
    int copies;
    int attempts;
    const char* orderID;
    const char* stationID;
    // Where the job had no updated_at, its created_at is expected instead: L2 gets 11:00:00 on its
    // day, and so does R3.
    const char* updatedAt;
  } want[] = {
      // Earlier prints cannot be confirmed any more; pending label jobs queue.
      {"L1", "label", "label", "unconfirmed", 3, 1, "", "", "2026-01-02 10:05:00"},
      {"L2", "label", "label", "queued", 1, 0, "", "", "2026-01-02 11:00:00"},
      {"L3", "label", "label", "failed", 1, 20, "", "", "2026-01-02 12:30:00"},
      {"R1", "receipt", "station_ticket", "unconfirmed", 1, 1, "O1", "grill",
       "2026-01-03 09:01:00"},
      {"R2", "receipt", "receipt", "unconfirmed", 1, 2, "O2", "", "2026-01-03 10:01:00"},
      {"R3", "receipt", "receipt", "queued", 1, 0, "", "", "2026-01-03 11:00:00"},
      {"R4", "receipt", "receipt", "retrying", 1, 4, "7", "", "2026-01-03 12:10:00"},
  };
  // Starts at a value no count can have, so a read that stored nothing cannot pass for a result.
  int64_t rows = -1;
  ASSERT_THAT(db.QueryRow(ctx, "SELECT COUNT(*) FROM print_activity").Scan(rows), IsOk());
  // The loop below looks only for the expected ids; the total of 3 label and 4 receipt jobs is
  // what shows that no extra row was made.
  EXPECT_EQ(rows, static_cast<int64_t>(std::size(want)));
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    std::string queue, kind, status, orderID, stationID, attribution, updatedAt;
    // The starting values of revision and synced differ from the 1 and 0 expected below, so a
    // column left unread would show up.
    int64_t copies = 0, attempts = 0, revision = 0, synced = -1;
    ASSERT_THAT(db.QueryRow(ctx,
                            "SELECT queue, kind, status, copies, attempts, order_id, station_id, "
                            "attribution, updated_at, revision, synced_revision "
                            "FROM print_activity WHERE job_id = ?",
                            w.id)
                    .Scan(queue, kind, status, copies, attempts, orderID, stationID, attribution,
                          updatedAt, revision, synced),
                IsOk());
    EXPECT_EQ(queue, w.queue);
    EXPECT_EQ(kind, w.kind);
    EXPECT_EQ(status, w.status);
    EXPECT_EQ(copies, w.copies);
    EXPECT_EQ(attempts, w.attempts);
    EXPECT_EQ(orderID, w.orderID);
    EXPECT_EQ(stationID, w.stationID);
    EXPECT_EQ(updatedAt, w.updatedAt);
    // Old history joins without attribution, so it is never uploaded as someone's print.
    EXPECT_EQ(attribution, "{}");
    // The row starts one revision ahead of what has been acknowledged, so it does not claim that
    // the cloud has already seen it.
    EXPECT_EQ(revision, 1);
    EXPECT_EQ(synced, 0);
  }
}

// The printed keys move to tables of their own key and the ledger's index
// of unsent rows is rebuilt: no key is lost, a key still prints once, and
// the cloud still gets exactly the rows it has not acknowledged.
TEST_F(ActivityMigrationTest, LeanCommitsKeepKeysAndUnsentRows) {
  ASSERT_NO_FATAL_FAILURE(RecreateBefore(kLeanCommitsMigration));
  Exec("INSERT INTO printers (id, name, address) VALUES ('p1', 'Shelf', 'q')");
  // k2 belongs to L2, which gets no row in print_jobs. Its key has to survive the move all the
  // same, as a key must not depend on its job still being stored.
  Exec(
      "INSERT INTO printed_keys (idempotency_key, job_id, printed_at) VALUES "
      "('k1', 'L1', '2026-01-02 10:00:00'), ('k2', 'L2', '2026-01-02 11:00:00')");
  Exec(
      "INSERT INTO receipt_printed_keys (idempotency_key, job_id, printed_at) VALUES "
      "('r1', 'R1', '2026-01-03 09:00:00')");
  // No ledger rows are inserted by hand: the test relies on the job tables bringing them along,
  // and the synced_revision update below needs them to exist.
  Exec(
      "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, payload, label_spec) "
      "VALUES ('L1', 'k1', 'p1', 'printed', '{}', '{}'), ('L3', 'k3', 'p1', 'pending', '{}', "
      "'{}')");
  Exec(
      "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, status, payload) VALUES "
      "('R1', 'r1', 'p1', 'printed', '{}'), ('R2', 'r2', 'p1', 'queued', '{}')");
  // The cloud has seen L1 and R1 as they are.
  Exec("UPDATE print_activity SET synced_revision = revision WHERE job_id IN ('L1', 'R1')");
  ASSERT_THAT(store::RunMigrations(ctx_, *db_), IsOk());

  JobRepo labels(*db_);
  ReceiptJobRepo receipts(*db_);
  // k3 and r2 belong to jobs that have not printed. They are the counter-check, without which a
  // look-up that found every key would pass.
  const struct {
    const char* key;
    bool receipt;
    bool printed;
  } keys[] = {{"k1", false, true},
              {"k2", false, true},
              {"k3", false, false},
              {"r1", true, true},
              {"r2", true, false}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    auto printed =
        k.receipt ? receipts.HasPrintedKey(ctx_, k.key) : labels.HasPrintedKey(ctx_, k.key);
    ASSERT_THAT(printed, IsOk());
    EXPECT_EQ(*printed, k.printed);
  }
  // The time of printing must move with the key instead of being set anew when the migration runs.
  std::string at;
  ASSERT_THAT(
      db_->QueryRow(ctx_, "SELECT printed_at FROM printed_keys WHERE idempotency_key = 'k2'")
          .Scan(at),
      IsOk());
  EXPECT_EQ(at, "2026-01-02 11:00:00");
  // A key recorded again stays the first job's.
  ASSERT_THAT(labels.RecordPrintedKey(ctx_, "k1", "L9"), IsOk());
  // The same variable now receives the job id; L9 here would mean that the second recording had
  // replaced the first.
  ASSERT_THAT(
      db_->QueryRow(ctx_, "SELECT job_id FROM printed_keys WHERE idempotency_key = 'k1'").Scan(at),
      IsOk());
  EXPECT_EQ(at, "L1");

  // Needed only to construct the Activity; the test submits no job through it.
  drivers::FakeDriver driver;
  Activity activity(*db_, driver);
  // Gives the ids of the rows still to be sent, sorted so that the checks depend on which rows are
  // listed and not on their order. A failed read is reported with EXPECT, because ASSERT cannot be
  // used in a lambda that returns a value.
  auto unsent = [&] {
    std::vector<std::string> ids;
    auto rows = activity.List(ctx_, true);
    EXPECT_THAT(rows, IsOk());
    if (rows.ok()) {
      for (const PrintActivity& a : *rows) ids.push_back(a.JobID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Of the four rows, L1 and R1 were marked as sent before the migration, which leaves one label
  // and one receipt job.
  EXPECT_THAT(unsent(), ::testing::ElementsAre("L3", "R2"));
  // A change to a sent row makes it unsent again; an acknowledgement of the
  // latest revision takes a row out.
  ASSERT_THAT(receipts.Apply(ctx_, "R1", JobChange{.Status = "synced"}), IsOk());
  // Read back rather than assumed, since the test should not depend on how many changes L3 has
  // been through.
  int64_t revision = 0;
  ASSERT_THAT(
      db_->QueryRow(ctx_, "SELECT revision FROM print_activity WHERE job_id = 'L3'").Scan(revision),
      IsOk());
  ASSERT_THAT(activity.Acknowledge(ctx_, "L3", revision), IsOk());
  // From L3 and R2, the status change has brought R1 back in and the acknowledgement has taken L3
  // out; R2 was not touched.
  EXPECT_THAT(unsent(), ::testing::ElementsAre("R1", "R2"));
}

}  // namespace
}  // namespace viza::print::activity_migration_test
