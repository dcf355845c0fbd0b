/*
 * Drives the print activity ledger through its public calls against a real store, a fake printer
 * driver and a clock the tests move by hand. A test saves a label or receipt job, changes the
 * job's status with plain SQL as a spooler would, and reads the print_activity row, which follows
 * those updates without a ledger call in between. From Submit on, the driver and Monitor decide
 * the row's state, so tests set the fake's document states and run a pass. The revision counter
 * shows whether a step changed a row, and print_queue_actions shows which staff actions were
 * recorded. Replacing the ledger object over the same store stands for a restart or a different
 * driver.
 */
#include "internal/modules/print/activity.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/testdriver_test.h"
#include "internal/testing/faultstore/faultstore.h"
#include "internal/testing/store_fixture.h"

namespace viza::print::activity_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Limit for waits on other threads, in real time. A passing run ends these waits as soon as the
// signal comes, so the long limit costs time only when something hangs.
constexpr auto kWait = std::chrono::seconds(30);

// The "_print" object is what the ledger row takes as its attribution: "kind" shows up in the
// row's kind column, and "store_id" with "device_id" decide which till's Pending list the row
// belongs to.
constexpr std::string_view kLabelPayload =
    R"({"_print":{"store_id":"s1","device_id":"d1","staff_id":"st1","staff_name":"Ada Lovelace","source":"local","kind":"price_label"}})";

// Holds everything a ledger refers to. The ledger is declared after the clock, the drivers and the
// identity, so it is destroyed before them; keep that order when adding members.
class ActivityTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the inserts and the ledger below need the open
    // database.
    StoreTest::SetUp();
    // p1 has a cloud id and p2 has none, so tests can name the first printer by either "p1" or
    // "cloud-p1" and expect the same result.
    Exec(
        "INSERT INTO printers (id, name, address, server_id) VALUES "
        "('p1', 'Front', 'FrontQ', 'cloud-p1'), ('p2', 'Kitchen', 'KitchenQ', NULL)");
    // The driver knows printers by address, not by id, so these names must match the address
    // column above.
    fake_.AddPrinter("FrontQ");
    fake_.AddPrinter("KitchenQ");
    identity_.store_id = "s1";
    identity_.device_id = "d1";
    identity_.staff_id = "st1";
    identity_.staff_name = "Ada Lovelace";
    ledger_ = Make(hook_);
  }

  // Builds a ledger over the same database and clock, so assigning the result to ledger_ acts as a
  // restart that keeps all rows. The callback copies identity_ when it is called, so a test that
  // changes identity_ afterwards needs no new ledger.
  std::unique_ptr<Activity> Make(drivers::PrinterDriver& d) {
    return std::make_unique<Activity>(
        *db_, d, [this] { return identity_; }, clock_);
  }

  // Saves a label job and returns the id that Save put into it. The ledger row exists as soon as
  // Save returns.
  std::string LabelJob(const std::string& printer = "p1",
                       std::string_view payload = kLabelPayload) {
    PrintJob j;
    // The counter is shared with ReceiptJob and goes up on each call, so no two saved jobs collide
    // on their key.
    j.IdempotencyKey = "key-" + std::to_string(++keys_);
    j.PrinterID = printer;
    j.Payload = std::string(payload);
    EXPECT_THAT(JobRepo(*db_).Save(ctx_, j), IsOk());
    return j.ID;
  }

  // Saves a receipt job for the fixed order "o1". With station set it becomes a station ticket,
  // the kind that is held when it gets too old; without it, a customer receipt. The attribution
  // has no staff here.
  std::string ReceiptJob(const std::string& printer, bool station) {
    print::ReceiptJob j;
    j.IdempotencyKey = "rkey-" + std::to_string(++keys_);
    j.PrinterID = printer;
    j.StationID = station ? "grill" : "";
    j.Payload = fmt::format(
        R"({{"order_id":"o1","is_station_ticket":{},"_print":{{"store_id":"s1","device_id":"d1","source":"local"}}}})",
        station ? "true" : "false");
    EXPECT_THAT(ReceiptJobRepo(*db_).Save(ctx_, j), IsOk());
    return j.ID;
  }

  // One column of the job's ledger row.
  std::string Col(const std::string& id, const std::string& column) {
    // The column text goes into the SQL as it is, so an expression such as
    // json_extract(attribution, '$.kind') works as well as a plain name. A NULL reads as "<null>".
    return Text(fmt::format("SELECT {} FROM print_activity WHERE job_id = '{}'", column, id));
  }
  // The row's change counter. Tests compare it before and after a step to prove that the step
  // wrote no change, or exactly one.
  int64_t Revision(const std::string& id) {
    return Int(fmt::format("SELECT revision FROM print_activity WHERE job_id = '{}'", id));
  }
  // What a spooler does to its job before it submits.
  void Spool(const std::string& id, std::string_view status,
             std::string_view table = "print_jobs") {
    // datetime('now') is the database's own time, not clock_. The two agree at the start of a test
    // and drift apart once a test advances clock_.
    Exec(fmt::format("UPDATE {} SET status = '{}', updated_at = datetime('now') WHERE id = '{}'",
                     table, status, id));
  }
  base::Status SubmitLabel(const std::string& id, const std::string& printer = "p1",
                           const std::string& address = "FrontQ") {
    drivers::PrintOpts opts;
    // A value other than one, so that a lost copy count would show in the recorded driver call.
    opts.Copies = 2;
    return ledger_->Submit(ctx_, id, printer, address, png_, opts);
  }
  // Returns the recorded staff actions in the order they were written, so a comparison checks both
  // which actions left a row and their sequence.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    auto rows = db_->Query(ctx_, "SELECT action FROM print_queue_actions ORDER BY id");
    EXPECT_THAT(rows, IsOk());
    while (rows->Next()) {
      std::string a;
      EXPECT_THAT(rows->Scan(a), IsOk());
      out.push_back(a);
    }
    return out;
  }

  // Starts at the present time because rows are also stamped by SQLite itself. It is cut to whole
  // seconds since the stored times have no fraction, and a comparison with a formatted time would
  // otherwise depend on rounding.
  base::FakeClock clock_{std::chrono::floor<std::chrono::seconds>(base::Now())};
  drivers::FakeDriver fake_;
  // Passes calls on to fake_ and runs a test's callback just before a print or a status question,
  // which lets a test look at the store, or change it, in the middle of a ledger call.
  HookDriver hook_{fake_};
  Attribution identity_;
  std::unique_ptr<Activity> ledger_;
  std::vector<uint8_t> png_{0x89, 'P', 'N', 'G'};
  int keys_ = 0;
};

// Follows one label job through every normal state. Up to "printing" the ledger copies the job
// table; from the submission on it takes its state from the driver.
TEST_F(ActivityTest, LabelJobFromQueuedToCompleted) {
  const std::string id = LabelJob();
  EXPECT_EQ(Col(id, "status"), "queued");
  EXPECT_EQ(Col(id, "kind"), "price_label");

  // Admission comes before any work on the job. The time passed is the job's creation time, here
  // an age of zero, and the last argument says whether it is a station ticket.
  ASSERT_TRUE(ledger_->CanProcess(ctx_, id, "label", "p1", clock_.Now(), false));
  Spool(id, "rendering");
  Spool(id, "printing");
  EXPECT_EQ(Col(id, "status"), "printing");

  std::string seenDuringPrint;
  // Reads the row from inside the print call. "submitting" must already be stored at that point,
  // or a crash during the call would leave no sign that paper may have come out.
  hook_.beforePrint = [&] { seenDuringPrint = Col(id, "status"); };
  ASSERT_THAT(SubmitLabel(id), IsOk());
  EXPECT_EQ(seenDuringPrint, "submitting");
  EXPECT_EQ(Col(id, "status"), "submitted");
  // The document name handed to the driver and the stored reference are the same text, "Brisko-"
  // plus the job id. Monitor, Cancel and Release find the document in the system queue by it.
  EXPECT_EQ(Col(id, "os_ref"), "Brisko-" + id);
  EXPECT_EQ(Col(id, "submission_confirmed"), "1");
  EXPECT_EQ(Col(id, "printer_address"), "FrontQ");
  ASSERT_EQ(fake_.Calls().size(), 1u);
  EXPECT_EQ(fake_.Calls()[0].opts.DocumentName, "Brisko-" + id);
  EXPECT_EQ(fake_.Calls()[0].opts.Copies, 2);

  // The spooler marks its job printed; the ledger stays with the OS.
  Spool(id, "printed");
  EXPECT_EQ(Col(id, "status"), "submitted");

  fake_.SetJobState("Brisko-" + id, "processing");
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "processing");
  // The source of the outcome stays empty while the document is still on its way and is filled in
  // with the final state.
  EXPECT_EQ(Col(id, "completion_source"), "");

  const int64_t before = Revision(id);
  fake_.SetJobState("Brisko-" + id, "completed");
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "completed");
  EXPECT_EQ(Col(id, "completion_source"), "os");
  // State, source and the rest of a completion go in as one change, so the counter moves by
  // exactly one.
  EXPECT_EQ(Revision(id), before + 1);

  // A finished row is no longer watched.
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Revision(id), before + 1);
  EXPECT_FALSE(ledger_->CanProcess(ctx_, id, "label", "p1", clock_.Now(), false));
}

// A pause stops work at each entrance: admission, submission of a job already admitted, and
// one-shot outputs. Lifting it does not restart anything by itself; staff release each held job.
TEST_F(ActivityTest, PausedPrinterHoldsItsJobs) {
  // Paused under the cloud id, the control is kept under the local one.
  ASSERT_THAT(ledger_->Pause(ctx_, "cloud-p1", true), IsOk());
  EXPECT_EQ(Text("SELECT printer_id FROM print_queue_controls"), "p1");
  EXPECT_TRUE(ledger_->Paused(ctx_, "p1"));
  EXPECT_TRUE(ledger_->Paused(ctx_, "cloud-p1"));
  EXPECT_FALSE(ledger_->Paused(ctx_, "p2"));

  const std::string label = LabelJob();
  EXPECT_FALSE(ledger_->CanProcess(ctx_, label, "label", "p1", clock_.Now(), false));
  EXPECT_EQ(Col(label, "status"), "held");
  EXPECT_EQ(Col(label, "reason"), "Printer queue paused");
  // The hold is written to the job table as well as to the ledger, so the spooler's own view of
  // the job agrees.
  EXPECT_EQ(Text(fmt::format("SELECT status FROM print_jobs WHERE id = '{}'", label)), "held");

  // A job already past admission is held at submission.
  const std::string receipt = ReceiptJob("p1", false);
  Spool(receipt, "printing", "receipt_jobs");
  // The job carries "p1" while the call names "cloud-p1"; the pause must be found through either
  // id.
  EXPECT_THAT(ledger_->Submit(ctx_, receipt, "cloud-p1", "FrontQ", png_, {}),
              ErrorIs(kPrinterQueuePaused));
  EXPECT_EQ(Col(receipt, "status"), "held");

  drivers::PrintOpts opts;
  EXPECT_THAT(ledger_->PrintExternal(ctx_, "test", "", "p1", "FrontQ", opts,
                                     [](const base::Context&, const drivers::PrintOpts&) {
                                       return drivers::TrackedPrint{};
                                     }),
              ErrorIs(kPrinterQueuePaused));
  // A one-shot output has no job table to wait in, so a paused printer ends it as "failed" instead
  // of "held".
  EXPECT_EQ(Text("SELECT status FROM print_activity WHERE queue = 'external'"), "failed");
  EXPECT_TRUE(fake_.Calls().empty());

  // While the printer is paused a release is refused, since the job would only be held again at
  // its next admission.
  EXPECT_THAT(ledger_->Release(ctx_, label), ErrorIs(kResumePrinterFirst));
  // Resuming releases nothing.
  ASSERT_THAT(ledger_->Pause(ctx_, "p1", false), IsOk());
  EXPECT_EQ(Col(label, "status"), "held");

  ASSERT_THAT(ledger_->Release(ctx_, label), IsOk());
  EXPECT_EQ(Col(label, "status"), "retrying");
  EXPECT_EQ(Col(label, "reason"), "");
  // A release counts as a staff review that lasts 30 minutes. Within that time the age rule for
  // station tickets does not hold the job again.
  EXPECT_EQ(Col(label, "reviewed_until"), base::FormatSQLiteTime(clock_.Now() + 30min));
  // Due at once: the retry time is the present, so the next pass of the queue can take the job.
  EXPECT_EQ(Text(fmt::format("SELECT next_retry_at FROM print_jobs WHERE id = '{}'", label)),
            base::FormatSQLiteTime(clock_.Now()));
  // The first release moved the job to "retrying", so a second one finds nothing held and is
  // refused.
  EXPECT_THAT(ledger_->Release(ctx_, label), ErrorIs(kOnlyHeldCanBeReleased));

  // The two refused releases left no row here; only actions that took effect are listed.
  EXPECT_THAT(Actions(), ElementsAre("pause_printer", "resume_printer", "release"));
  const std::string actor = Text("SELECT actor FROM print_queue_actions WHERE action = 'release'");
  // The actor is the identity from the callback with the source "local"; fields that are empty are
  // left out of the JSON.
  EXPECT_EQ(
      actor,
      R"({"store_id":"s1","device_id":"d1","staff_id":"st1","staff_name":"Ada Lovelace","source":"local"})");
}

// The age limit is strict: 30 minutes exactly still passes and 31 does not. A review lifts the
// limit while its end lies ahead, so 31 minutes with 5 minutes of review left is admitted, and
// with a review that ended a minute ago is held.
TEST_F(ActivityTest, OldStationTicketAdmission) {
  struct Case {
    std::string name;
    std::chrono::minutes age;
    std::optional<std::chrono::minutes> review;  // from now
    bool admitted;
  };
  const Case cases[] = {
      {"31 minutes, never reviewed", 31min, std::nullopt, false},
      {"exactly 30 minutes", 30min, std::nullopt, true},
      {"31 minutes, reviewed for 5 more", 31min, 5min, true},
      {"31 minutes, review expired", 31min, -1min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own job, because a held row is not workable and would spoil the next
    // case.
    const std::string id = ReceiptJob("p1", true);
    EXPECT_EQ(Col(id, "kind"), "station_ticket");
    EXPECT_EQ(Col(id, "order_id"), "o1");
    // Without a review the column keeps the value it got at saving.
    if (c.review) {
      Exec(fmt::format("UPDATE print_activity SET reviewed_until = '{}' WHERE job_id = '{}'",
                       base::FormatSQLiteTime(clock_.Now() + *c.review), id));
    }
    // The age comes from the time passed in. The row itself was stored a moment ago, so a check
    // against the row's own time would admit every case.
    EXPECT_EQ(ledger_->CanProcess(ctx_, id, "receipt", "p1", clock_.Now() - c.age, true),
              c.admitted);
    // Admission by itself does not move the row: an admitted job is still "queued" until the
    // spooler changes it.
    EXPECT_EQ(Col(id, "status"), c.admitted ? "queued" : "held");
    if (!c.admitted) {
      EXPECT_EQ(Col(id, "reason"),
                "Station ticket delayed more than 30 minutes; review before release");
    }
  }
  // A customer receipt of the same age is never held for its age.
  const std::string receipt = ReceiptJob("p1", false);
  EXPECT_TRUE(ledger_->CanProcess(ctx_, receipt, "receipt", "p1", clock_.Now() - 2h, false));
}

// Admission and submission each check the age. This ticket passes the first check at age zero,
// then 31 minutes go by before the hand-over, and the second check must hold it without calling
// the driver. The two checks store different reasons.
TEST_F(ActivityTest, SubmissionHoldsAStationTicketThatAgedInTheQueue) {
  const std::string id = ReceiptJob("p1", true);
  ASSERT_TRUE(ledger_->CanProcess(ctx_, id, "receipt", "p1", clock_.Now(), true));
  Spool(id, "printing", "receipt_jobs");
  clock_.Advance(31min);
  EXPECT_THAT(ledger_->Submit(ctx_, id, "p1", "FrontQ", png_, {}), ErrorIs(kOldStationTicketHeld));
  EXPECT_EQ(Col(id, "status"), "held");
  EXPECT_EQ(Col(id, "reason"), "Station ticket older than 30 minutes; staff review required");
  EXPECT_TRUE(fake_.Calls().empty());
}

// The queue's record of a job handed over goes in the commit of the
// submitting state: both are there when the print starts, and a record that
// fails leaves neither and prints nothing.
TEST_F(ActivityTest, HandingRecordSharesTheSubmittingCommit) {
  static constexpr base::Sentinel kRefused{"record refused"};
  struct Case {
    const char* name;
    bool fail;
  };
  // The same steps run twice, once with a record that succeeds and once with one that fails after
  // it has already written.
  for (const Case& c : {Case{"recorded", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = LabelJob();
    Spool(id, "rendering");
    const size_t printsBefore = fake_.Calls().size();
    std::string jobDuringPrint, ledgerDuringPrint;
    // Runs inside the print call, so it sees what was committed before the hand-over.
    hook_.beforePrint = [&] {
      jobDuringPrint = Text(fmt::format("SELECT status FROM print_jobs WHERE id = '{}'", id));
      ledgerDuringPrint = Col(id, "status");
    };
    bool recorded = false;
    Activity::Handing handing{
        .record = [&](store::Querier& q) -> base::Status {
          // The write must go through the querier it is given, which belongs to the ledger's
          // transaction. Through another connection it would not be undone together with the
          // submitting state.
          BASE_TRY(q.Exec(ctx_, "UPDATE print_jobs SET status = 'printing' WHERE id = ?", id));
          if (c.fail) return kRefused;
          return {};
        },
        .recorded = [&] { recorded = true; },
    };
    base::Status st = ledger_->Submit(ctx_, id, "p1", "FrontQ", png_, {}, nullptr, handing);
    if (c.fail) {
      EXPECT_THAT(st, ErrorIs(kRefused));
      // The second callback reports a commit that took place, so it must stay silent when the
      // record is refused.
      EXPECT_FALSE(recorded);
      EXPECT_EQ(fake_.Calls().size(), printsBefore);
      // The update to "printing" had run before the refusal, so "rendering" here proves that it
      // was rolled back.
      EXPECT_EQ(Text(fmt::format("SELECT status FROM print_jobs WHERE id = '{}'", id)),
                "rendering");
      EXPECT_EQ(Col(id, "status"), "rendering");
      // Nothing was handed over and the row says so, which leaves the job free to be worked again.
      EXPECT_TRUE(ledger_->Recoverable(ctx_, id));
    } else {
      ASSERT_THAT(st, IsOk());
      EXPECT_TRUE(recorded);
      EXPECT_EQ(fake_.Calls().size(), printsBefore + 1);
      EXPECT_EQ(jobDuringPrint, "printing");
      EXPECT_EQ(ledgerDuringPrint, "submitting");
      EXPECT_EQ(Col(id, "status"), "submitted");
    }
    // The callback refers to variables of this loop pass, so it is removed before they go out of
    // scope.
    hook_.beforePrint = nullptr;
  }
}

// The till stopping (its queue's context cancelled) while the submitting
// state syncs: the job never reached the system, so it goes back to its
// queue for the next pass or start instead of waiting for a paper check that
// would find nothing.
TEST_F(ActivityTest, AStopBeforeTheHandOverPutsTheJobBack) {
  testing::FaultStore faults(*db_);
  for (const char* queue : {"print_jobs", "receipt_jobs"}) {
    SCOPED_TRACE(queue);
    const std::string id =
        std::string_view(queue) == "receipt_jobs" ? ReceiptJob("p1", false) : LabelJob();
    Spool(id, "rendering", queue);
    const size_t printsBefore = fake_.Calls().size();
    // A second ledger that writes through the fault store, which can hold back a sync. It shares
    // the driver, identity and clock with the usual one.
    Activity ledger(
        faults, hook_, [this] { return identity_; }, clock_);
    Activity::Handing handing{
        .record = [&](store::Querier& q) -> base::Status {
          BASE_TRY(q.Exec(
              ctx_, fmt::format("UPDATE {} SET status = 'printing' WHERE id = ?", queue), id));
          return {};
        },
        .recorded = nullptr,
    };
    // Stands for the queue's own context, separate from ctx_, so that cancelling it leaves the
    // fixture's own database calls working.
    base::CancelContext stopping = base::WithCancel(ctx_);
    faults.HoldSyncs();
    std::optional<base::Status> st;
    // Submit blocks in the held sync, so it needs a thread of its own. The result is read only
    // after the join, which makes the plain optional enough.
    std::thread submit(
        [&] { st = ledger.Submit(stopping.ctx, id, "p1", "FrontQ", png_, {}, nullptr, handing); });
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Waits until the submission has reached its sync. This uses the steady clock, as clock_
    // stands still unless a test moves it.
    while (faults.HeldSyncs() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(faults.HeldSyncs(), 1);
    // The cancel must come before the release. In the other order the submission could go on to
    // print before it noticed the stop.
    stopping.cancel();
    faults.ReleaseSyncs();
    submit.join();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->ok());
    EXPECT_EQ(fake_.Calls().size(), printsBefore);
    // Back to "queued" in both tables, although the record had already moved the job to "printing"
    // in the commit that was syncing.
    EXPECT_EQ(Text(fmt::format("SELECT status FROM {} WHERE id = '{}'", queue, id)), "queued");
    EXPECT_EQ(Col(id, "status"), "queued");
    // The next start prints it.
    ledger_ = Make(hook_);
    EXPECT_TRUE(ledger_->Recoverable(ctx_, id));
    Spool(id, "rendering", queue);
    ASSERT_THAT(ledger_->Submit(ctx_, id, "p1", "FrontQ", png_, {}), IsOk());
    EXPECT_EQ(fake_.Calls().size(), printsBefore + 1);
  }
}

// The status is forced in the ledger alone and the job table still says "queued", so each refusal
// comes from the ledger row. The revision must not move, because a refusal that wrote would send
// the row to be uploaded again.
TEST_F(ActivityTest, RowsThatAreNotWorkableAreNeitherAdmittedNorSubmitted) {
  for (std::string_view status : {"held", "cancelled", "unconfirmed", "completed"}) {
    SCOPED_TRACE(status);
    const std::string id = LabelJob();
    Exec(fmt::format("UPDATE print_activity SET status = '{}' WHERE job_id = '{}'", status, id));
    const int64_t rev = Revision(id);
    EXPECT_FALSE(ledger_->CanProcess(ctx_, id, "label", "p1", clock_.Now(), false));
    EXPECT_THAT(SubmitLabel(id), HasErrorText(fmt::format("job is {}", status)));
    EXPECT_EQ(Col(id, "status"), status);
    EXPECT_EQ(Revision(id), rev);
  }
  EXPECT_FALSE(ledger_->CanProcess(ctx_, "no-such-job", "label", "p1", clock_.Now(), false));
  EXPECT_THAT(SubmitLabel("no-such-job"), ErrorIs(kActivityJobNotFound));
  EXPECT_TRUE(fake_.Calls().empty());
}

// A printer that cannot print now is not a failed print. The job stays in its own queue and is
// tried again 30 seconds later, while a one-shot output, which has no queue, ends as failed.
TEST_F(ActivityTest, UnavailablePrinterRetainsTheJob) {
  struct Case {
    std::string name;
    drivers::PrinterStatus status;
  };
  const Case cases[] = {
      {"offline", drivers::PrinterStatus{false, false, "offline", {}}},
      {"paper out", drivers::PrinterStatus{true, true, "paper out", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetStatus("FrontQ", c.status);
    const std::string id = LabelJob();
    Spool(id, "printing");
    EXPECT_THAT(SubmitLabel(id), ErrorIs(kPrinterUnavailableRetained));
    // Joins the three columns so that one comparison covers them all. For a clock at 12:00:00 the
    // middle part is 12:00:30 of the same day.
    EXPECT_EQ(Text(fmt::format("SELECT status || ' ' || next_retry_at || ' ' || last_error FROM "
                               "print_jobs WHERE id = '{}'",
                               id)),
              "retrying " + base::FormatSQLiteTime(clock_.Now() + 30s) +
                  " Printer unavailable; retained in Viza");
    EXPECT_EQ(Col(id, "status"), "retrying");

    EXPECT_THAT(ledger_->PrintExternal(ctx_, "test", "", "p1", "FrontQ", {},
                                       [](const base::Context&, const drivers::PrintOpts&) {
                                         // The output's own print function must not run once the
                                         // printer is known to be unavailable.
                                         ADD_FAILURE() << "printed to an unavailable printer";
                                         return drivers::TrackedPrint{};
                                       }),
                ErrorIs(kPrinterUnavailableNoOutput));
    // Each case adds an external row, so the newest one is picked by rowid.
    EXPECT_EQ(Text("SELECT status || ' ' || reason FROM print_activity WHERE queue = 'external' "
                   "ORDER BY rowid DESC LIMIT 1"),
              "failed Printer unavailable; no output submitted");
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// Errors fall into two groups. A driver that says it does not support the output has put nothing
// out, so the job is "failed". After any other error paper may have come out, so it is
// "unconfirmed" and staff must look before it prints again.
TEST_F(ActivityTest, FailedPrintCalls) {
  struct Case {
    std::string name;
    base::Error err;
    const base::Sentinel* sentinel;  // kept recognisable through the wrap
    std::string state;
    std::string reason;
  };
  const Case cases[] = {
      {"raw unsupported", base::Error(drivers::kRawNotSupported), &drivers::kRawNotSupported,
       "failed", "Direct output unsupported; no job submitted"},
      {"wrapped PDF unsupported", base::Wrap(drivers::kPDFNotSupported, "print"),
       &drivers::kPDFNotSupported, "failed", "Direct output unsupported; no job submitted"},
      {"deadline", base::Error(base::kDeadlineExceeded), &base::kDeadlineExceeded, "unconfirmed",
       "Submission outcome is uncertain; review before reprinting"},
      {"spooler error", base::Error("spooler said no"), nullptr, "unconfirmed",
       "Submission outcome is uncertain; review before reprinting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure stays set on the printer until it is replaced, so each case overwrites the one
    // before.
    fake_.FailPrints("FrontQ", c.err);
    const std::string id = ReceiptJob("p1", false);
    Spool(id, "printing", "receipt_jobs");
    base::Status st = ledger_->Submit(ctx_, id, "p1", "FrontQ", png_, {});
    // The returned text is the stored reason, a colon and the driver's message, for example
    // "Submission outcome is uncertain; review before reprinting: spooler said no".
    EXPECT_THAT(st, HasErrorText(c.reason + ": " + c.err.Message()));
    if (c.sentinel != nullptr) {
      EXPECT_THAT(st, ErrorIs(*c.sentinel));
    }
    EXPECT_EQ(Col(id, "status"), c.state);
    EXPECT_EQ(Col(id, "reason"), c.reason);
    EXPECT_EQ(Col(id, "submission_confirmed"), "0");
    // The reference the driver gave back is kept, even on error.
    EXPECT_EQ(Col(id, "os_ref"), "Brisko-" + id);
    // The job table ends in the same state as the ledger, so the queue does not pick the job up
    // again.
    EXPECT_EQ(Text(fmt::format("SELECT status FROM receipt_jobs WHERE id = '{}'", id)), c.state);
  }
}

// A driver without tracking gives back no reference, so no later answer can come. The row is given
// a minute as "submitted" and then becomes "unconfirmed".
TEST_F(ActivityTest, UntrackedDriverEndsUnconfirmedAfterAMinute) {
  PlainDriver plain(fake_);
  ledger_ = Make(plain);
  const std::string id = LabelJob();
  Spool(id, "printing");
  ASSERT_THAT(SubmitLabel(id), IsOk());
  EXPECT_EQ(Col(id, "status"), "submitted");
  EXPECT_EQ(Col(id, "os_ref"), "");

  // The passes run at 30 seconds and at 2 minutes 30 seconds after the submission, one on each
  // side of the minute.
  clock_.Advance(30s);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "submitted");
  clock_.Advance(2min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "unconfirmed");
  EXPECT_EQ(Col(id, "reason"), "No job-level confirmation available");

  // Without tracking there is nothing to cancel in the OS.
  EXPECT_THAT(ledger_->Cancel(ctx_, id), ErrorIs(kOSJobUnidentified));
}

// Covers the states a crash can leave behind and what a new ledger makes of each. Jobs that surely
// printed nothing may run again; jobs that may have printed are left for staff or for Monitor.
TEST_F(ActivityTest, RestartInTheMiddleOfASubmission) {
  // A crash between the spooler's "printing" and the hand-over.
  const std::string printing = LabelJob();
  Spool(printing, "printing");
  const std::string rendering = LabelJob();
  Spool(rendering, "rendering");
  // A crash during the print call, before its outcome was written; one never
  // reached the system, the other printed.
  const std::string lost = LabelJob();
  const std::string printed = LabelJob();
  for (const std::string& id : {lost, printed}) {
    // Builds the row a crash inside the print call leaves: submitting, with the printer's address
    // and no reference. The time comes from clock_, because the minute of waiting is counted on
    // that clock.
    Exec(
        fmt::format("UPDATE print_activity SET status = 'submitting', printer_address = "
                    "'FrontQ', updated_at = '{}' WHERE job_id = '{}'",
                    base::FormatSQLiteTime(clock_.Now()), id));
  }
  // Prints straight through the driver under the name the ledger would have used. The system then
  // holds a finished document whose reference the row does not have.
  drivers::PrintOpts opts;
  opts.DocumentName = "Brisko-" + printed;
  ASSERT_THAT(fake_.Print(ctx_, "FrontQ", png_, opts), IsOk());
  fake_.SetJobState("Brisko-" + printed, "completed");

  ledger_ = Make(hook_);
  // Recoverable also writes: a job interrupted in "printing" becomes "unconfirmed" in the ledger,
  // while its job table keeps "printing".
  EXPECT_FALSE(ledger_->Recoverable(ctx_, printing));
  EXPECT_EQ(Col(printing, "status"), "unconfirmed");
  EXPECT_EQ(Col(printing, "reason"), "Interrupted printing; review before reprinting");
  EXPECT_EQ(Text(fmt::format("SELECT status FROM print_jobs WHERE id = '{}'", printing)),
            "printing");
  EXPECT_TRUE(ledger_->Recoverable(ctx_, rendering));
  // A row in "submitting" is not recoverable either, but its state is left alone so that Monitor
  // can still ask the system about it.
  EXPECT_FALSE(ledger_->Recoverable(ctx_, lost));
  EXPECT_FALSE(ledger_->Recoverable(ctx_, "no-such-job"));

  // After 30 seconds the lost job is still given time; after 2 minutes 30 seconds in total it has
  // had more than its minute.
  clock_.Advance(30s);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(lost, "status"), "submitting");
  clock_.Advance(2min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(lost, "status"), "unconfirmed");
  EXPECT_EQ(Col(lost, "reason"), "No job-level confirmation available");
  // The system still knows the document by its name: no needless paper check.
  EXPECT_EQ(Col(printed, "status"), "completed");
  // The missing reference is filled in once the document is found by its name.
  EXPECT_EQ(Col(printed, "os_ref"), "Brisko-" + printed);
  EXPECT_EQ(Col(printed, "completion_source"), "os");
}

// Shows what a pass does with an unknown answer, with a row that changed while it was asking, and
// with a status call that fails.
TEST_F(ActivityTest, MonitorAnswersAndErrors) {
  const std::string id = LabelJob();
  Spool(id, "printing");
  ASSERT_THAT(SubmitLabel(id), IsOk());
  const std::string ref = "Brisko-" + id;

  // An answer outside the known states is ignored and asked again.
  fake_.SetJobState(ref, "paused-by-gremlins");
  int64_t rev = Revision(id);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "submitted");
  EXPECT_EQ(Revision(id), rev);
  // The look itself is recorded in checked_at although the revision stays the same, so looking
  // does not make the row due for upload.
  EXPECT_NE(Col(id, "checked_at"), "1970-01-01 00:00:00");

  // A change made while the pass looked wins over the pass.
  fake_.SetJobState(ref, "processing");
  // Changes the job between the pass reading the row and writing its answer. The answer
  // "processing" is then out of date for that row and is dropped; the next pass asks again and
  // stores it.
  hook_.beforeJobStatus = [&] { Spool(id, "printed"); };
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "submitted");
  hook_.beforeJobStatus = nullptr;
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "processing");

  // A failing status call waits five minutes from the last change.
  class ErrDriver final : public TrackedDriver {
   public:
    using TrackedDriver::TrackedDriver;
    base::Result<std::string> JobStatus(const base::Context&, std::string_view,
                                        std::string_view) override {
      return base::Error("queue unreachable");
    }
  } err(fake_);
  ledger_ = Make(err);
  // The failures are tolerated at 4 minutes and no longer at 6, one on each side of the
  // five-minute limit.
  clock_.Advance(4min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "processing");
  clock_.Advance(2min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "unconfirmed");
  // The system gave no answer, so no source is recorded for this outcome.
  EXPECT_EQ(Col(id, "completion_source"), "");
}

// Both documents were handed over with a reference. One is unknown to the system afterwards and
// the other is reported as completed, and a single pass settles both without waiting, since the
// clock does not move here.
TEST_F(ActivityTest, PrintedJobThatLeftTheQueueReadsAsTheSystemSaysIt) {
  // Gone from the queue with nothing left to ask: the outcome is unknown.
  const std::string gone = LabelJob();
  Spool(gone, "printing");
  ASSERT_THAT(SubmitLabel(gone), IsOk());
  fake_.RemoveJob("Brisko-" + gone);
  // Completed and still known to the system (kept history): completed.
  const std::string kept = LabelJob();
  Spool(kept, "printing");
  ASSERT_THAT(SubmitLabel(kept), IsOk());
  fake_.SetJobState("Brisko-" + kept, "completed");

  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(gone, "status"), "unconfirmed");
  EXPECT_EQ(Col(kept, "status"), "completed");
}

TEST_F(ActivityTest, StationTicketHeldInTheOSQueue) {
  const std::string id = ReceiptJob("p1", true);
  Spool(id, "printing", "receipt_jobs");
  ASSERT_THAT(ledger_->Submit(ctx_, id, "p1", "FrontQ", png_, {}), IsOk());
  Spool(id, "printed", "receipt_jobs");
  const std::string ref = "Brisko-" + id;

  // The ticket is now 31 minutes old and still waiting in the system queue. The pass holds the
  // document there, so that late kitchen work does not print unseen.
  clock_.Advance(31min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "held");
  EXPECT_EQ(Col(id, "reason"), "Old station ticket held in OS queue for review");
  EXPECT_EQ(Col(id, "completion_source"), "os");
  ASSERT_EQ(fake_.Jobs().size(), 1u);
  EXPECT_TRUE(fake_.Jobs()[0].held);
  // Held in the OS, the row is not a local hold: no waiting-work cancel.
  EXPECT_EQ(ledger_->CancelWaiting(ctx_, "", "").Count, 0);

  // This release lets the system's own document go on and does not queue the job again, which
  // would print it twice. The row therefore returns to "submitted", not to "retrying".
  ASSERT_THAT(ledger_->Release(ctx_, id), IsOk());
  EXPECT_FALSE(fake_.Jobs()[0].held);
  EXPECT_EQ(Col(id, "status"), "submitted");
  EXPECT_EQ(Col(id, "reason"), "Staff released OS-held job");
  EXPECT_EQ(Col(id, "reviewed_until"), base::FormatSQLiteTime(clock_.Now() + 30min));

  // The ticket is 41 minutes old here, but only 10 minutes of the 30-minute review have passed, so
  // it is left alone. After another 21 minutes the review is over and the ticket is held again.
  clock_.Advance(10min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "submitted");
  clock_.Advance(21min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "held");
  // The first entry comes from the cancel above that found nothing to cancel; the request is
  // recorded all the same.
  EXPECT_THAT(Actions(), ElementsAre("cancel_waiting", "release_os"));
}

// With a driver that can follow documents but not hold them, an old ticket cannot be stopped once
// it is handed over, so the pass leaves it as it is.
TEST_F(ActivityTest, StationTicketWithoutHoldingStaysSubmitted) {
  TrackedDriver trackedOnly(fake_);
  ledger_ = Make(trackedOnly);
  const std::string id = ReceiptJob("p1", true);
  Spool(id, "printing", "receipt_jobs");
  ASSERT_THAT(ledger_->Submit(ctx_, id, "p1", "FrontQ", png_, {}), IsOk());
  clock_.Advance(31min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(id, "status"), "submitted");

  // Held in the OS by other means, it cannot be resumed from here.
  Exec(fmt::format("UPDATE print_activity SET status = 'held' WHERE job_id = '{}'", id));
  const int64_t rev = Revision(id);
  // The job has already been handed over, so releasing it locally could print it twice. Without a
  // driver that can resume, staff must do it in the system queue, and the row stays unchanged.
  EXPECT_THAT(ledger_->Release(ctx_, id), ErrorIs(kResumeInOSQueue));
  EXPECT_EQ(Revision(id), rev);
}

// The way a job is cancelled depends on where it is: in its own table, in the system queue, or
// nowhere that can still be reached.
TEST_F(ActivityTest, Cancel) {
  // Waiting locally: cancelled through its job table.
  const std::string waiting = LabelJob();
  ASSERT_THAT(ledger_->Cancel(ctx_, waiting), IsOk());
  EXPECT_EQ(Col(waiting, "status"), "cancelled");
  EXPECT_EQ(Col(waiting, "reason"), "Cancelled by staff");
  EXPECT_EQ(Text(fmt::format("SELECT status FROM print_jobs WHERE id = '{}'", waiting)),
            "cancelled");
  // A cancelled job is not worked again.
  EXPECT_FALSE(ledger_->CanProcess(ctx_, waiting, "label", "p1", clock_.Now(), false));

  // Unconfirmed with a reference: the OS removes it.
  const std::string inOS = LabelJob();
  Spool(inOS, "printing");
  // The failed call leaves the row "unconfirmed" but with its reference, which is what the cancel
  // below needs.
  fake_.FailPrints("FrontQ", base::Error("timeout"));
  ASSERT_THAT(SubmitLabel(inOS),
              HasErrorText("Submission outcome is uncertain; review before reprinting: timeout"));
  fake_.FailPrints("FrontQ", std::nullopt);
  // The failing driver kept no document, so one is printed by hand under the same name to give the
  // system something to remove.
  drivers::PrintOpts opts;
  opts.DocumentName = "Brisko-" + inOS;
  ASSERT_THAT(fake_.Print(ctx_, "FrontQ", png_, opts), IsOk());
  EXPECT_EQ(Col(inOS, "status"), "unconfirmed");
  ASSERT_THAT(ledger_->Cancel(ctx_, inOS), IsOk());
  EXPECT_EQ(Col(inOS, "status"), "cancelled");
  EXPECT_EQ(Col(inOS, "completion_source"), "os");
  EXPECT_EQ(Col(inOS, "reason"),
            "OS accepted cancellation; paper already printed cannot be recalled");
  EXPECT_TRUE(fake_.Jobs().empty());

  // The OS no longer has it: the row is left as it was.
  const std::string vanished = LabelJob();
  Spool(vanished, "printing");
  ASSERT_THAT(SubmitLabel(vanished), IsOk());
  fake_.RemoveJob("Brisko-" + vanished);
  // The system cannot confirm a cancel for a document it does not have. Marking the row
  // "cancelled" would claim that no paper came out, so it keeps its state.
  EXPECT_THAT(ledger_->Cancel(ctx_, vanished), ErrorIs(kOSCancelUnconfirmed));
  EXPECT_EQ(Col(vanished, "status"), "submitted");

  // Unconfirmed without a reference.
  Exec(
      fmt::format("UPDATE print_activity SET status = 'unconfirmed', os_ref = '' WHERE job_id "
                  "= '{}'",
                  vanished));
  EXPECT_THAT(ledger_->Cancel(ctx_, vanished), ErrorIs(kOSJobUnidentified));

  EXPECT_THAT(ledger_->Cancel(ctx_, inOS), HasErrorText("job is already cancelled"));
  Exec(fmt::format("UPDATE print_activity SET status = 'completed' WHERE job_id = '{}'", inOS));
  EXPECT_THAT(ledger_->Cancel(ctx_, inOS), HasErrorText("job is already completed"));
  // Two cancels took effect, the waiting job and the one in the system queue. The refused ones
  // left no entry.
  EXPECT_THAT(Actions(), ElementsAre("cancel", "cancel"));
}

TEST_F(ActivityTest, ControlsOnJobsThatNoLongerExist) {
  EXPECT_THAT(ledger_->Cancel(ctx_, "ghost"), HasErrorText(R"(print job "ghost" not found)"));
  EXPECT_THAT(ledger_->Release(ctx_, "ghost"), ErrorIs(kActivityJobNotFound));
  EXPECT_THAT(ledger_->RetryWaiting(ctx_, "ghost"), ErrorIs(kActivityJobNotFound));
  CancelOutcome out = ledger_->CancelUnsubmitted(ctx_, "ghost", "rerouted");
  // An empty state together with an error tells the caller that there was no row to report on.
  EXPECT_EQ(out.State, "");
  EXPECT_THAT(out.Err, ErrorIs(kActivityJobNotFound));

  // The ledger row outlived its job (pruned): the cancel says so.
  const std::string id = LabelJob();
  // With enforcement off, no foreign key can refuse the delete or carry it over to the ledger row,
  // which leaves that row without its job.
  Exec("PRAGMA foreign_keys = OFF");
  Exec(fmt::format("DELETE FROM print_jobs WHERE id = '{}'", id));
  EXPECT_THAT(ledger_->Cancel(ctx_, id),
              HasErrorText(fmt::format(R"(print job "{}" is no longer in the label queue)", id)));
  EXPECT_EQ(Col(id, "status"), "queued");
  EXPECT_THAT(Actions(), IsEmpty());
}

// Tells a caller that wants to send a job elsewhere whether it was stopped in time. "cancelled"
// means it was and "submitted" means it had already gone out; neither is an error.
TEST_F(ActivityTest, CancelUnsubmitted) {
  const std::string waiting = ReceiptJob("p1", false);
  CancelOutcome out = ledger_->CancelUnsubmitted(ctx_, waiting, "Rerouted to till 2");
  EXPECT_THAT(out.Err, IsOk());
  EXPECT_EQ(out.State, "cancelled");
  EXPECT_EQ(Col(waiting, "reason"), "Rerouted to till 2");
  EXPECT_EQ(Text(fmt::format("SELECT status FROM receipt_jobs WHERE id = '{}'", waiting)),
            "cancelled");

  const std::string sent = ReceiptJob("p1", false);
  Spool(sent, "printing", "receipt_jobs");
  ASSERT_THAT(ledger_->Submit(ctx_, sent, "p1", "FrontQ", png_, {}), IsOk());
  out = ledger_->CancelUnsubmitted(ctx_, sent, "Rerouted");
  EXPECT_THAT(out.Err, IsOk());
  EXPECT_EQ(out.State, "submitted");
  Exec(fmt::format("UPDATE print_activity SET status = 'held' WHERE job_id = '{}'", sent));
  out = ledger_->CancelUnsubmitted(ctx_, sent, "Rerouted");
  // The row says "held", but the job was handed over, so the answer is still "submitted" and the
  // row is left as it was. Reporting it as stopped would let the caller print it a second time.
  EXPECT_EQ(out.State, "submitted");
  EXPECT_EQ(Col(sent, "status"), "held");
  EXPECT_THAT(Actions(), ElementsAre("cancel_rerouted"));
}

TEST_F(ActivityTest, CancelWaitingAndRetryWaiting) {
  const std::string label1 = LabelJob("p1");
  const std::string label2 = LabelJob("p2");
  // Stored under the cloud id on purpose, so that the later cancel for "p1" must match it through
  // the printer's other id.
  const std::string receipt1 = ReceiptJob("cloud-p1", false);
  const std::string receipt2 = ReceiptJob("p2", false);
  const std::string sent = LabelJob("p1");
  Spool(sent, "printing");
  ASSERT_THAT(SubmitLabel(sent), IsOk());
  // A job that was handed over and then held. It looks like waiting work by its status alone, but
  // the local queue no longer has it to cancel.
  Exec(fmt::format("UPDATE print_activity SET status = 'held' WHERE job_id = '{}'", sent));
  const std::string retrying = LabelJob("p2");
  Spool(retrying, "retrying");

  // The history screen: no printer, labels only.
  CancelWaitingOutcome out = ledger_->CancelWaiting(ctx_, "", "label");
  EXPECT_THAT(out.Err, IsOk());
  // The three are label1, label2 and the retrying label, across both printers. The receipts belong
  // to the other queue and the handed-over label is not waiting.
  EXPECT_EQ(out.Count, 3);
  EXPECT_EQ(Col(label1, "status"), "cancelled");
  EXPECT_EQ(Col(label1, "reason"), "Waiting work cancelled by staff");
  EXPECT_EQ(Col(label2, "status"), "cancelled");
  EXPECT_EQ(Col(retrying, "status"), "cancelled");
  EXPECT_EQ(Col(receipt1, "status"), "queued");
  EXPECT_EQ(Col(sent, "status"), "held");

  // The activity screen: one printer, both queues; the cloud id counts too.
  out = ledger_->CancelWaiting(ctx_, "p1", "");
  EXPECT_THAT(out.Err, IsOk());
  EXPECT_EQ(out.Count, 1);
  EXPECT_EQ(Col(receipt1, "status"), "cancelled");
  EXPECT_EQ(Col(receipt2, "status"), "queued");

  const std::string toRetry = ReceiptJob("p2", false);
  // A retry time far in the future, so the job becoming due can only come from the call below.
  Exec(
      fmt::format("UPDATE receipt_jobs SET status = 'retrying', next_retry_at = '2999-01-01 "
                  "00:00:00' WHERE id = '{}'",
                  toRetry));
  const int64_t rev = Revision(toRetry);
  ASSERT_THAT(ledger_->RetryWaiting(ctx_, toRetry), IsOk());
  EXPECT_EQ(Text(fmt::format("SELECT next_retry_at FROM receipt_jobs WHERE id = '{}'", toRetry)),
            base::FormatSQLiteTime(clock_.Now()));
  // Bringing the retry forward changes the job table and not the ledger row, so nothing new is due
  // for upload.
  EXPECT_EQ(Revision(toRetry), rev);
  EXPECT_THAT(ledger_->RetryWaiting(ctx_, receipt2), ErrorIs(kOnlyRetryingCanBeExpedited));

  ASSERT_THAT(ledger_->PrintExternal(ctx_, "test", "", "p1", "FrontQ", {},
                                     [](const base::Context&, const drivers::PrintOpts&) {
                                       return drivers::TrackedPrint{};
                                     }),
              IsOk());
  const std::string external = Text("SELECT job_id FROM print_activity WHERE queue = 'external'");
  EXPECT_THAT(ledger_->RetryWaiting(ctx_, external), ErrorIs(kOnlyRetryingCanBeExpedited));
  EXPECT_THAT(Actions(), ElementsAre("cancel_waiting", "cancel_waiting", "retry_now"));
}

// A row is pending for a till when its attribution names that store and device and its revision is
// above the last acknowledged one. The three rows here are this till's, one without attribution
// and one of another store, so one is returned.
TEST_F(ActivityTest, PendingAndAcknowledgeMoveRevisions) {
  const std::string id = LabelJob();
  // History from before the ledger has no attribution and never uploads.
  Exec(
      "INSERT INTO print_activity (job_id, queue, kind, status, created_at, updated_at) "
      "VALUES ('old', 'label', 'label', 'unconfirmed', datetime('now'), datetime('now'))");
  // Another till's store.
  print::ReceiptJob j;
  j.IdempotencyKey = "other";
  j.PrinterID = "p1";
  j.Payload = R"({"_print":{"store_id":"s2","device_id":"d1"}})";
  ASSERT_THAT(ReceiptJobRepo(*db_).Save(ctx_, j), IsOk());

  auto pending = ledger_->Pending(ctx_, "s1", "d1");
  ASSERT_THAT(pending, IsOk());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].JobID, id);
  EXPECT_EQ((*pending)[0].Attribution.staff_name, "Ada Lovelace");
  EXPECT_EQ((*pending)[0].Revision, 1);

  ASSERT_THAT(ledger_->Acknowledge(ctx_, id, 1), IsOk());
  pending = ledger_->Pending(ctx_, "s1", "d1");
  ASSERT_THAT(pending, IsOk());
  EXPECT_THAT(*pending, IsEmpty());

  // Changes after the upload make the row pending again.
  Spool(id, "rendering");
  Spool(id, "printing");
  Spool(id, "pending");
  Spool(id, "rendering");
  // Saving gave revision 1 and the four status changes above add one each.
  EXPECT_EQ(Revision(id), 5);
  // An acknowledgement of an older revision keeps the row pending.
  ASSERT_THAT(ledger_->Acknowledge(ctx_, id, 3), IsOk());
  EXPECT_EQ(Col(id, "synced_revision"), "3");
  pending = ledger_->Pending(ctx_, "s1", "d1");
  ASSERT_THAT(pending, IsOk());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Revision, 5);
  // One from the future acknowledges nothing.
  ASSERT_THAT(ledger_->Acknowledge(ctx_, id, 9), IsOk());
  EXPECT_EQ(Col(id, "synced_revision"), "3");
  ASSERT_THAT(ledger_->Acknowledge(ctx_, id, 5), IsOk());
  pending = ledger_->Pending(ctx_, "s1", "d1");
  ASSERT_THAT(pending, IsOk());
  EXPECT_THAT(*pending, IsEmpty());

  // Only the monitor's look does not count as a change.
  Spool(id, "printing");
  ASSERT_THAT(SubmitLabel(id), IsOk());
  // Acknowledges whatever the submission has brought the row to, so that a pending row after the
  // pass could come only from the pass.
  ASSERT_THAT(ledger_->Acknowledge(ctx_, id, Revision(id)), IsOk());
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  pending = ledger_->Pending(ctx_, "s1", "d1");
  ASSERT_THAT(pending, IsOk());
  EXPECT_THAT(*pending, IsEmpty());
}

// One row whose attribution is not valid JSON. Page and List still show it with an empty
// attribution, while Pending leaves it out because it cannot be matched to a store.
TEST_F(ActivityTest, DamagedAttributionDoesNotHideOtherRows) {
  const std::string good = LabelJob();
  const std::string bad = LabelJob();
  Exec(
      fmt::format("UPDATE print_activity SET attribution = '{{not json' WHERE job_id = '{}'", bad));

  auto page = ledger_->Page(ctx_, "", 0);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->size(), 2u);
  for (const PrintActivity& a : *page) {
    SCOPED_TRACE(a.JobID);
    EXPECT_EQ(a.Attribution.store_id, a.JobID == good ? "s1" : "");
  }
  auto list = ledger_->List(ctx_, true);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->size(), 2u);
  auto pending = ledger_->Pending(ctx_, "s1", "d1");
  ASSERT_THAT(pending, IsOk());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].JobID, good);
}

// A row says what it prints, read from its job's payload; a payload that
// does not read leaves the row without a name and hides no other row.
TEST_F(ActivityTest, RowsCarryWhatTheirJobsPrint) {
  const std::string label =
      LabelJob("p1", R"({"ProductName":"Fridge 1","_print":{"store_id":"s1"}})");
  const std::string ticket = ReceiptJob("p1", true);
  const std::string slip = ReceiptJob("p1", false);
  const std::string broken = ReceiptJob("p1", false);
  // The payload changes after the job was saved, and the rows below show the new values, so the
  // names are read from the job when the page is built.
  Exec(fmt::format(R"(UPDATE receipt_jobs SET payload = json_set(payload, '$.order_number', 'ORD-7',
                   '$.station_name', 'Bar') WHERE id = '{}')",
                   ticket));
  // The order number is a JSON number here and a string in the ticket above; both must come out as
  // text. A void banner shows as the document "void".
  Exec(fmt::format(R"(UPDATE receipt_jobs SET payload = json_set(payload, '$.order_number', 42,
                   '$.void_banner', 'VOID') WHERE id = '{}')",
                   slip));
  Exec(fmt::format("UPDATE receipt_jobs SET payload = '{{not json' WHERE id = '{}'", broken));
  auto page = ledger_->Page(ctx_, "", 0);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->size(), 4u);
  struct Want {
    std::string subject, document, station;
  };
  // Keyed by job id, so the check does not depend on the order in which the page lists the rows.
  const std::map<std::string, Want> want = {{label, {"Fridge 1", "", ""}},
                                            {ticket, {"ORD-7", "", "Bar"}},
                                            {slip, {"42", "void", ""}},
                                            {broken, {"", "", ""}}};
  for (const PrintActivity& a : *page) {
    SCOPED_TRACE(a.JobID);
    ASSERT_TRUE(want.contains(a.JobID));
    const Want& w = want.at(a.JobID);
    EXPECT_EQ(a.Subject, w.subject);
    EXPECT_EQ(a.Document, w.document);
    EXPECT_EQ(a.StationName, w.station);
  }
}

TEST_F(ActivityTest, PagesAndTheirOrder) {
  // Finished rows, then active ones: active come first whatever their age.
  std::vector<std::string> done;
  // Three finished labels dated 1 to 3 January 2030, the first on p2 and the other two on p1.
  for (int i = 0; i < 3; ++i) {
    done.push_back(LabelJob(i == 0 ? "p2" : "p1"));
    Exec(
        fmt::format("UPDATE print_activity SET status = 'completed', created_at = "
                    "'2030-01-0{} 00:00:00' WHERE job_id = '{}'",
                    i + 1, done.back()));
  }
  const std::string old = ReceiptJob("cloud-p1", false);
  // An active row older than all the others, with a reason of 1200 characters to reach the length
  // limit.
  Exec(
      fmt::format("UPDATE print_activity SET status = 'held', created_at = '2001-01-01 "
                  "00:00:00', reason = '{}' WHERE job_id = '{}'",
                  std::string(600, 'x') + std::string(600, 'y'), old));
  // Adds a row that the pages must leave out: the first page below lists four rows, not five.
  ASSERT_THAT(ledger_->ExpectStation(ctx_, "o1", "grill"), IsOk());

  // A negative offset reads from the start.
  auto page = ledger_->Page(ctx_, "", -5);
  ASSERT_THAT(page, IsOk());
  std::vector<std::string> ids;
  for (const PrintActivity& a : *page) ids.push_back(a.JobID);
  // The held row comes first in spite of its date of 2001, then the finished ones from newest to
  // oldest.
  EXPECT_THAT(ids, ElementsAre(old, done[2], done[1], done[0]));
  // The cloud id as stored reads as the local printer.
  EXPECT_EQ((*page)[0].PrinterID, "p1");
  EXPECT_EQ((*page)[0].PrinterName, "Front");
  EXPECT_EQ((*page)[0].Reason.size(), 1000u);
  EXPECT_EQ((*page)[3].PrinterName, "Kitchen");

  page = ledger_->Page(ctx_, "p1", 0);
  ASSERT_THAT(page, IsOk());
  ids.clear();
  for (const PrintActivity& a : *page) ids.push_back(a.JobID);
  // The filter on "p1" also finds the row stored under the cloud id and leaves out the first
  // label, which is on p2.
  EXPECT_THAT(ids, ElementsAre(old, done[2], done[1]));
  // The offset skips the first three of the four rows, which leaves the oldest finished label.
  page = ledger_->Page(ctx_, "", 3);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->size(), 1u);

  auto json = MarshalPrintActivity((*page)[0]);
  ASSERT_THAT(json, IsOk());
  EXPECT_THAT(*json, HasSubstr(R"("job_id":")" + done[0] +
                               R"(","queue":"label","attribution":{"store_id":"s1")"));
  EXPECT_THAT(*json,
              HasSubstr(R"("printer_id":"p2","printer_name":"Kitchen","status":"completed")"));
  EXPECT_THAT(*json,
              HasSubstr(R"("submission_confirmed":false,"created_at":"2030-01-01T00:00:00Z")"));
  EXPECT_THAT(*json, ::testing::Not(HasSubstr("printer_address")));
}

// An expectation notes that a station should print something for an order. Its id is the same for
// the same store, order and station, so noting it twice keeps one row, and another store gets a
// row of its own.
TEST_F(ActivityTest, StationExpectations) {
  ASSERT_THAT(ledger_->ExpectStation(ctx_, "o1", "grill"), IsOk());
  ASSERT_THAT(ledger_->ExpectStation(ctx_, "o1", "grill"), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM print_activity WHERE queue = 'expectation'"), 1);
  identity_.store_id = "s2";
  ASSERT_THAT(ledger_->ExpectStation(ctx_, "o1", "grill"), IsOk());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM print_activity WHERE queue = 'expectation'"), 2);
  const std::string id =
      Text("SELECT job_id FROM print_activity WHERE queue = 'expectation' ORDER BY rowid LIMIT 1");
  EXPECT_TRUE(id.starts_with("expect-")) << id;
  // The prefix has 7 characters and the rest of the id has 64.
  EXPECT_EQ(id.size(), 7u + 64u);
  EXPECT_EQ(Col(id, "status"), "expected");
  EXPECT_EQ(Col(id, "kind"), "station_expectation");
  auto list = ledger_->List(ctx_, false);
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(*list, IsEmpty());
  // Expectations upload like any other row.
  auto pending = ledger_->Pending(ctx_, "s1", "d1");
  ASSERT_THAT(pending, IsOk());
  EXPECT_EQ(pending->size(), 1u);
}

// One-shot outputs have no job table; the ledger creates the row itself and runs the print
// function it is given. A later output from the same source is linked to the earlier one as its
// reprint.
TEST_F(ActivityTest, ExternalOutputs) {
  int calls = 0;
  std::string docName;
  auto print = [&](const base::Context&, const drivers::PrintOpts& o) {
    ++calls;
    docName = o.DocumentName;
    return drivers::TrackedPrint{"", {}};
  };
  drivers::PrintOpts opts;
  // Zero copies is recorded as one.
  opts.Copies = 0;
  ASSERT_THAT(
      ledger_->PrintExternal(ctx_, "shipping_label", "shipment:9", "p1", "FrontQ", opts, print),
      IsOk());
  const std::string first = Text(
      "SELECT job_id FROM print_activity WHERE queue = 'external' ORDER BY rowid DESC LIMIT 1");
  EXPECT_EQ(first.size(), std::string("external-").size() + 26);
  // Position 9 is the first character after "external-". From there the id uses the base32 letters
  // and digits.
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 9), std::string::npos);
  EXPECT_EQ(docName, "Brisko-" + first);
  EXPECT_EQ(Col(first, "copies"), "1");
  EXPECT_EQ(Col(first, "status"), "submitted");
  EXPECT_EQ(Col(first, "os_ref"), "");
  EXPECT_EQ(Col(first, "json_extract(attribution, '$.kind')"), "shipping_label");

  clock_.Advance(1s);
  ASSERT_THAT(
      ledger_->PrintExternal(ctx_, "shipping_label", "shipment:9", "p1", "FrontQ", opts, print),
      IsOk());
  const std::string second = Text(
      "SELECT job_id FROM print_activity WHERE queue = 'external' ORDER BY rowid DESC LIMIT 1");
  EXPECT_EQ(Col(second, "json_extract(attribution, '$.reprint_of')"), first);

  // Not followed in the OS: unconfirmed after a minute.
  clock_.Advance(2min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(first, "status"), "unconfirmed");
  EXPECT_EQ(Col(first, "reason"), "No job-level confirmation available");

  // A failed earlier print is not what a new one reprints.
  auto failing = [&](const base::Context&, const drivers::PrintOpts&) {
    return drivers::TrackedPrint{"", base::Error(drivers::kPDFNotSupported)};
  };
  EXPECT_THAT(
      ledger_->PrintExternal(ctx_, "shipping_label", "shipment:10", "p1", "FrontQ", opts, failing),
      ErrorIs(drivers::kPDFNotSupported));
  ASSERT_THAT(
      ledger_->PrintExternal(ctx_, "shipping_label", "shipment:10", "p1", "FrontQ", opts, print),
      IsOk());
  const std::string third = Text(
      "SELECT job_id FROM print_activity WHERE queue = 'external' ORDER BY rowid DESC LIMIT 1");
  // The earlier print for this shipment failed without output, so the new one is an original and
  // has no reprint link.
  EXPECT_EQ(Col(third, "json_extract(attribution, '$.reprint_of')"), "<null>");
  EXPECT_EQ(calls, 3);
}

// A one-shot output with a key prints once while its row is in flight or
// may have printed; a key whose print put nothing out prints again.
TEST_F(ActivityTest, AnExternalOutputsKeyPrintsItOnce) {
  // Atomic because the later cases run print functions on two threads.
  std::atomic<int> calls = 0;
  auto print = [&](const base::Context&, const drivers::PrintOpts&) {
    ++calls;
    return drivers::TrackedPrint{"", {}};
  };
  auto uncertain = [&](const base::Context&, const drivers::PrintOpts&) {
    ++calls;
    return drivers::TrackedPrint{"", base::Error("spooler went away")};
  };
  // Everything but the key and the print function is fixed, so a refusal can come only from the
  // key.
  auto external = [&](const std::string& key, const Activity::PrintFunc& f) {
    return ledger_->PrintExternal(ctx_, "shipping_label", "shipment:9", "p1", "FrontQ", {}, f, key);
  };
  auto rows = [&](const std::string& key) {
    return Int("SELECT COUNT(*) FROM print_activity WHERE idempotency_key = '" + key + "'");
  };
  {
    SCOPED_TRACE("printed, then followed to unconfirmed");
    ASSERT_THAT(external("k1", print), IsOk());
    EXPECT_THAT(external("k1", print), ErrorIs(kDuplicateIdempotencyKey));
    clock_.Advance(2min);
    ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
    // "unconfirmed" still means that paper may exist, so the key goes on refusing after the pass.
    EXPECT_THAT(external("k1", print), ErrorIs(kDuplicateIdempotencyKey));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(rows("k1"), 1);
  }
  {
    SCOPED_TRACE("an uncertain outcome");
    EXPECT_THAT(external("k2", uncertain),
                HasErrorText(std::string(kReasonUncertain) + ": spooler went away"));
    // The error left the outcome open, so a second press is refused even though the first one
    // reported a failure.
    EXPECT_THAT(external("k2", print), ErrorIs(kDuplicateIdempotencyKey));
    EXPECT_EQ(calls.load(), 2);
  }
  {
    SCOPED_TRACE("nothing put out: the press again prints");
    fake_.SetStatus("FrontQ", drivers::PrinterStatus{false, false, "offline", {}});
    EXPECT_THAT(external("k3", print), ErrorIs(kPrinterUnavailableNoOutput));
    fake_.SetStatus("FrontQ", drivers::PrinterStatus{true, false, "", {}});
    ASSERT_THAT(external("k3", print), IsOk());
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM print_activity WHERE idempotency_key = 'k3' AND "
                  "status = 'failed'"),
              1);
    // The failed row is kept beside the one that printed; a key may be on several rows as long as
    // the earlier ones put nothing out.
    EXPECT_EQ(rows("k3"), 2);
  }
  {
    SCOPED_TRACE("no key: every call prints");
    ASSERT_THAT(external("", print), IsOk());
    ASSERT_THAT(external("", print), IsOk());
    EXPECT_EQ(calls.load(), 5);
  }
  // A second press while the first is still being printed waits for its
  // outcome.
  struct Case {
    std::string Name;
    base::Status First;
    bool SecondPrints;
  } cases[] = {
      {"the first went out", {}, false},
      {"the first put nothing out", base::Error(drivers::kPDFNotSupported), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string key = "k-" + c.Name;
    const int before = calls.load();
    base::Signal entered, release;
    // Stops inside the print function until released, which keeps the first press in flight while
    // the second one starts.
    auto slow = [&](const base::Context&, const drivers::PrintOpts&) {
      ++calls;
      entered.Raise();
      release.Wait();
      return drivers::TrackedPrint{"", c.First};
    };
    std::jthread first([&] { EXPECT_EQ(external(key, slow).ok(), c.First.ok()); });
    ASSERT_TRUE(entered.WaitFor(kWait));
    base::Status second;
    std::jthread again([&] { second = external(key, print); });
    // The second press may reach the ledger before or after the first one ends. Either way it
    // decides on the first one's stored outcome, so the expected result is the same.
    release.Raise();
    first.join();
    again.join();
    if (c.SecondPrints) {
      EXPECT_THAT(second, IsOk());
      EXPECT_EQ(calls.load(), before + 2);
    } else {
      EXPECT_THAT(second, ErrorIs(kDuplicateIdempotencyKey));
      EXPECT_EQ(calls.load(), before + 1);
    }
  }
  // A press that waits longer than its caller allows gives up.
  {
    SCOPED_TRACE("the caller's deadline");
    base::Signal entered, release;
    auto slow = [&](const base::Context&, const drivers::PrintOpts&) {
      entered.Raise();
      release.Wait();
      return drivers::TrackedPrint{"", {}};
    };
    // Declared after the signals and the print function it uses, so at the end of the block it is
    // joined before they are destroyed.
    std::jthread first([&] { EXPECT_THAT(external("k5", slow), IsOk()); });
    ASSERT_TRUE(entered.WaitFor(kWait));
    // The first press is released only after this call has returned, so the wait can end only by
    // the deadline.
    auto [ctx, cancel] = base::WithTimeout(ctx_, 50ms);
    EXPECT_THAT(ledger_->PrintExternal(ctx, "shipping_label", "shipment:9", "p1", "FrontQ", {},
                                       print, "k5"),
                ErrorIs(base::kDeadlineExceeded));
    cancel();
    release.Raise();
  }
}

TEST_F(ActivityTest, CodeUnderTheMutexCannotReenterIt) {
  // A print function that reaches back into the ledger gets an error, not a
  // deadlock, and the outer print goes on.
  base::Status inner;
  ASSERT_THAT(ledger_->PrintExternal(
                  ctx_, "test", "", "p1", "FrontQ", {},
                  [&](const base::Context& c, const drivers::PrintOpts&) {
                    inner = ledger_->Pause(c, "p1", true);
                    // This call returns a plain bool, so a re-entry can show only as "not
                    // admitted".
                    EXPECT_FALSE(ledger_->CanProcess(c, "x", "label", "p1", clock_.Now(), false));
                    // The empty print function is not a problem, since the call is refused before
                    // it would be used.
                    EXPECT_THAT(ledger_->PrintExternal(c, "test", "", "p1", "FrontQ", {}, {}),
                                ErrorIs(kLedgerReentered));
                    return drivers::TrackedPrint{};
                  }),
              IsOk());
  EXPECT_THAT(inner, ErrorIs(kLedgerReentered));
  EXPECT_FALSE(ledger_->Paused(ctx_, "p1"));
  // One row, from the outer print. The refused inner output left nothing behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM print_activity WHERE queue = 'external'"), 1);

  // So does the driver, and the capture function through an audit row.
  const std::string id = LabelJob();
  Spool(id, "printing");
  base::Status fromDriver;
  // Calls back with the fixture's own context instead of one handed to the driver, so the re-entry
  // must be noticed without help from the context.
  hook_.beforePrint = [&] { fromDriver = ledger_->Cancel(ctx_, id); };
  ASSERT_THAT(SubmitLabel(id), IsOk());
  EXPECT_THAT(fromDriver, ErrorIs(kLedgerReentered));

  CancelOutcome fromCapture;
  // The callback reaches the ledger through ledger_, which it reads when it is called. The swap
  // below makes that the very ledger that is running the callback; before it, the call would go to
  // a different one.
  auto reentrant = std::make_unique<Activity>(
      *db_, hook_,
      [&]() {
        fromCapture = ledger_->CancelUnsubmitted(ctx_, id, "x");
        return identity_;
      },
      clock_);
  ledger_.swap(reentrant);
  // Recording the pause asks the callback who acted, and that is where it re-enters. The pause
  // itself still succeeds.
  ASSERT_THAT(ledger_->Pause(ctx_, "p2", true), IsOk());
  EXPECT_THAT(fromCapture.Err, ErrorIs(kLedgerReentered));
  // The ledger is free again afterwards, on any thread.
  std::thread other([&] { EXPECT_THAT(ledger_->Pause(ctx_, "p2", false), IsOk()); });
  other.join();
}

// For a local print the till's identity replaces the staff, and the links to a cloud job and to a
// reprinted job are dropped. For a cloud print the staff and the links stay as given, and the
// store is filled in from the till.
TEST_F(ActivityTest, CaptureFillsTheIdentity) {
  Attribution base;
  base.staff_id = "cloud-staff";
  base.staff_name = "Cloud Person";
  base.reprint_of = "job-0";
  base.kind = "receipt";
  base.cloud_job_id = "cj-1";
  base.station_snapshot = StationSnapshot{"viza", "o1", "", "", "EUR", {}};

  Attribution local = ledger_->Capture("local", "", base);
  EXPECT_EQ(local.store_id, "s1");
  EXPECT_EQ(local.staff_id, "st1");
  EXPECT_EQ(local.staff_name, "Ada Lovelace");
  EXPECT_EQ(local.source, "local");
  EXPECT_EQ(local.reprint_of, "");
  EXPECT_EQ(local.cloud_job_id, "");
  EXPECT_EQ(local.kind, "receipt");
  EXPECT_EQ(local.station_snapshot, base.station_snapshot);

  Attribution cloud = ledger_->Capture("cloud", "", base);
  EXPECT_EQ(cloud.store_id, "s1");
  EXPECT_EQ(cloud.staff_id, "cloud-staff");
  EXPECT_EQ(cloud.staff_name, "Cloud Person");
  EXPECT_EQ(cloud.reprint_of, "job-0");
  EXPECT_EQ(cloud.cloud_job_id, "cj-1");
  // A reprint id passed in the call wins over the one in the base.
  EXPECT_EQ(ledger_->Capture("cloud", "job-7", base).reprint_of, "job-7");

  // Without a callback there is no identity to add, and the fields stay empty.
  Activity anonymous(*db_, hook_, nullptr, clock_);
  EXPECT_EQ(anonymous.Capture("local", "", base).store_id, "");

  auto json = MarshalAttribution(cloud);
  ASSERT_THAT(json, IsOk());
  // Empty fields are left out of the JSON, except for the item list, which is written even when it
  // has no entries. Parsing the text must give back an equal value.
  EXPECT_EQ(
      *json,
      R"({"station_snapshot":{"quality":"viza","order_id":"o1","currency":"EUR","items":[]},)"
      R"("store_id":"s1","device_id":"d1","staff_id":"cloud-staff","staff_name":"Cloud Person",)"
      R"("source":"cloud","reprint_of":"job-0","kind":"receipt","cloud_job_id":"cj-1"})");
  auto back = ParseAttribution(*json);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, cloud);
}

TEST_F(ActivityTest, MonitorTaskStopsWithItsContext) {
  const std::string id = LabelJob();
  Spool(id, "printing");
  ASSERT_THAT(SubmitLabel(id), IsOk());
  fake_.SetJobState("Brisko-" + id, "processing");
  // The job is asked about once a pass: a second question means the first
  // pass has finished.
  std::atomic<int> asked = 0;
  base::Signal secondPass;
  // Runs on the monitor's own task, so the counter is atomic. The comparison with 2 raises the
  // signal once, however many passes follow.
  hook_.beforeJobStatus = [&] {
    if (++asked == 2) secondPass.Raise();
  };
  // Set before the start, so that the first wait already uses the short interval.
  ledger_->SetMonitorInterval(1ms);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  ledger_->Start(ctx);
  EXPECT_TRUE(secondPass.WaitFor(kWait)) << "the monitor task ran no pass";
  cancel();

  base::Signal stopped;
  // Stop runs on its own thread so that a Stop that does not return becomes a reported failure
  // after the time limit instead of a hanging test run.
  std::thread stopper([&] {
    ledger_->Stop();
    stopped.Raise();
  });
  if (!stopped.WaitFor(kWait)) {
    ADD_FAILURE() << "Stop did not return after the context ended";
    std::abort();  // the monitor task still runs on the ledger
  }
  stopper.join();
  // Reading after the stop means that no pass can change the row during the check.
  EXPECT_EQ(Col(id, "status"), "processing");
}

}  // namespace
}  // namespace viza::print::activity_test
