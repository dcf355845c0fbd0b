/*
 * Runs the receipt queue against a real database, with a recording driver and a clock the tests
 * move by hand. Most tests submit a job, wait for an event count, wait for the queue to go idle,
 * and then read the row and the driver's calls. The order matters: the event shows that the step
 * was reached, the idle wait that the worker has finished with the job. Event counts run over the
 * whole test, so later waits ask for the running total. Tests that need rows in place before any
 * worker runs build the spooler themselves and start it later.
 */
#include "internal/modules/print/receipt_spooler.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/spooler_fixture_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/faultstore/faultstore.h"

namespace viza::print::receipt_spooler_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A payload that passes Validate and has both a store and a sale id, so submitting it also stores
// an original. Each test changes only the field it is about. The sale id is part of the original's
// key, so separate sales need separate ids.
ReceiptPayload Sale(const std::string& saleID) {
  ReceiptPayload p;
  p.store_id = "store-1";
  p.sale_id = saleID;
  p.store_name = "Corner Shop";
  p.order_id = "order-" + saleID;
  p.order_date = "2026-12-15T10:00:00Z";
  p.currency = "EUR";
  p.line_items = {ReceiptLineItem{"", "Coffee", "1", "2.50", "2.50"}};
  p.total = "2.50";
  return p;
}

// The recorder sees only these topics. There is none for held: a job held back by the ledger is
// announced on the retrying topic, and the tests look for it there.
const std::vector<std::string> kReceiptTopics = {
    "receipt.job.submitted", "receipt.job.rendering", "receipt.job.printing", "receipt.job.printed",
    "receipt.job.skipped",   "receipt.job.retrying",  "receipt.job.failed"};

class ReceiptSpoolerTest : public SpoolerFixture {
 protected:
  void SetUp() override {
    SpoolerFixture::SetUp();
    jobs_ = std::make_unique<ReceiptJobRepo>(*db_);
    // Attached before a spooler exists, so the first submitted event of a test is recorded too.
    events_.Attach(*bus_, kReceiptTopics);
  }
  void TearDown() override {
    // The spooler works with the store, driver and bus of the fixture by reference or pointer, so
    // it is stopped and destroyed before the fixture takes them down.
    if (spooler_) spooler_->Stop();
    spooler_.reset();
    SpoolerFixture::TearDown();
  }

  ReceiptSpooler& Spool(SpoolerConfig cfg = ManualConfig(), SpoolerLedger* ledger = nullptr) {
    spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                                bus_.get(), base::Logger(), cfg,
                                                DefaultReceiptConfig(), &clock_);
    // The ledger is set before Start, since the workers begin with the jobs already stored as soon
    // as the queue starts.
    spooler_->SetActivity(ledger);
    EXPECT_THAT(spooler_->Start(ctx_), IsOk());
    return *spooler_;
  }

  // For submissions expected to succeed. A failure is reported and an empty list returned, so
  // tests check the size before they index into it; tests that expect an error call the spooler
  // directly.
  std::vector<std::string> Submit(ReceiptSubmitRequest req) {
    auto ids = spooler_->Submit(ctx_, req);
    EXPECT_THAT(ids, IsOk());
    return ids.ok() ? *ids : std::vector<std::string>{};
  }

  ReceiptJob Job(const std::string& id) {
    auto j = jobs_->Get(ctx_, id);
    EXPECT_THAT(j, IsOk());
    return j.ok() ? *j : ReceiptJob{};
  }

  // The assertion ends only this helper, not the test that called it, so a timeout is reported and
  // the checks after it still run.
  void Idle() { ASSERT_TRUE(spooler_->WaitIdle(kWait)); }

  std::unique_ptr<ReceiptJobRepo> jobs_;
  LogCapture log_;
  std::unique_ptr<ReceiptSpooler> spooler_;
  EventRecorder events_;
};

TEST_F(ReceiptSpoolerTest, CopiesGetTheirOwnKeysAndPrintOnce) {
  Printer p = AddPrinter("Front", "receipt");
  Spool();
  auto ids = Submit({.IdempotencyKey = "K",
                     .PrinterID = p.ID,
                     .Payload = Sale("s1"),
                     .Copies = 3,
                     .Source = "local"});
  ASSERT_THAT(ids, SizeIs(3));
  EXPECT_EQ(Job(ids[0]).IdempotencyKey, "K");
  EXPECT_EQ(Job(ids[1]).IdempotencyKey, "K:copy:2");
  EXPECT_EQ(Job(ids[2]).IdempotencyKey, "K:copy:3");
  // Three copies are three jobs, so the printed event comes three times.
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 3));
  Idle();
  auto calls = driver_.Calls();
  ASSERT_THAT(calls, SizeIs(3));
  for (const auto& c : calls) {
    EXPECT_EQ(c.printer, "Front-queue");
    // The number of copies lives in the rows, not in the driver options: three calls of one sheet
    // each.
    EXPECT_EQ(c.opts.Copies, 1);
    EXPECT_DOUBLE_EQ(c.opts.LabelWidth, 72);
    EXPECT_EQ(c.opts.DPI, 300);
    EXPECT_EQ(c.opts.DocumentName, "");
  }
  // The order of topics is checked per job. Between jobs it is not fixed, since different workers
  // may take them.
  for (const auto& id : ids) {
    EXPECT_EQ(Job(id).Status, "printed");
    EXPECT_THAT(events_.Topics(id), ElementsAre("receipt.job.submitted", "receipt.job.rendering",
                                                "receipt.job.printing", "receipt.job.printed"));
  }
  EXPECT_EQ(Job(ids[0]).Source, "local");

  // Every key has printed: nothing is stored again, for one copy or three.
  EXPECT_THAT(
      Submit({.IdempotencyKey = "K", .PrinterID = p.ID, .Payload = Sale("s1"), .Copies = 3}),
      IsEmpty());
  // Copies 0 stores one job; its source defaults to "cloud".
  auto one = Submit({.IdempotencyKey = "L", .PrinterID = p.ID, .Payload = Sale("s2"), .Copies = 0});
  ASSERT_THAT(one, SizeIs(1));
  EXPECT_EQ(Job(one[0]).Source, "cloud");
}

TEST_F(ReceiptSpoolerTest, DuplicateAndAlreadyPrintedKeys) {
  Printer p = AddPrinter("Front", "receipt");
  // Not started: jobs stay queued until a pass.
  spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                              bus_.get(), log_.Logger(), ManualConfig(),
                                              DefaultReceiptConfig(), &clock_);
  auto first =
      spooler_->Submit(ctx_, {.IdempotencyKey = "A", .PrinterID = p.ID, .Payload = Sale("s1")});
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(*first, SizeIs(1));
  // The key already has a job: nothing stored, no error.
  auto again =
      spooler_->Submit(ctx_, {.IdempotencyKey = "A", .PrinterID = p.ID, .Payload = Sale("s1")});
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, IsEmpty());
  // The key has a row but has not printed yet, so the insert is what meets the duplicate. The log
  // text tells this path from the one for printed keys further down.
  EXPECT_THAT(log_.Text(), ::testing::HasSubstr(
                               R"("msg":"duplicate receipt idempotency key, skipping","key":"A")"));
  // Another job prints the key before a worker takes this one up: skipped.
  ASSERT_THAT(jobs_->RecordPrintedKey(ctx_, "A", "other-job"), IsOk());
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  ASSERT_TRUE(events_.WaitCount("receipt.job.skipped", 1));
  Idle();
  EXPECT_EQ(Job((*first)[0]).Status, "skipped");
  EXPECT_THAT(driver_.Calls(), IsEmpty());
  // Now the key has printed: nothing stored, and the record names the key.
  auto printed =
      spooler_->Submit(ctx_, {.IdempotencyKey = "A", .PrinterID = p.ID, .Payload = Sale("s1")});
  // The same request as before now ends at the earlier check, before any insert is tried, which
  // the different log text shows.
  ASSERT_THAT(printed, IsOk());
  EXPECT_THAT(*printed, IsEmpty());
  EXPECT_THAT(log_.Text(),
              ::testing::HasSubstr(
                  R"("msg":"receipt idempotency key already printed, skipping","key":"A")"));
}

TEST_F(ReceiptSpoolerTest, RetryTimelineOnTheInjectedClock) {
  Printer p = AddPrinter("Front", "receipt");
  driver_.FailPrints(p.Address, base::Error("printer is offline"));
  Spool();
  auto ids = Submit({.IdempotencyKey = "R", .PrinterID = p.ID, .Payload = Sale("s1")});
  ASSERT_THAT(ids, SizeIs(1));
  const std::string id = ids[0];
  // The wait doubles from 2 seconds up to 32 and is then capped at 60. There are 19 waits for 20
  // attempts, as the twentieth failure is final and has no wait after it.
  const std::vector<int> delays = {2,  4,  8,  16, 32, 60, 60, 60, 60, 60,
                                   60, 60, 60, 60, 60, 60, 60, 60, 60};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    // The event count is the attempt number: after the first failure i is 0 and one retrying event
    // is expected.
    ASSERT_TRUE(events_.WaitCount("receipt.job.retrying", i + 1));
    Idle();
    ReceiptJob j = Job(id);
    EXPECT_EQ(j.Status, "retrying");
    EXPECT_EQ(j.Attempts, static_cast<int>(i + 1));
    ASSERT_TRUE(j.NextRetryAt.has_value());
    // Exact equality holds because the clock stands still while the worker computes the next time,
    // here 2 seconds ahead after the first failure and 60 from the sixth on.
    EXPECT_EQ(*j.NextRetryAt - clock_.Now(), std::chrono::seconds(delays[i]));
    // Not due yet: a pass one second early prints nothing.
    clock_.Advance(std::chrono::seconds(delays[i] - 1));
    spooler_->RunRetryPass(ctx_);
    Idle();
    EXPECT_EQ(driver_.Calls().size(), i + 1);
    // The last second makes the job due, and the pass starts the next attempt. Its outcome is
    // awaited at the top of the next round, or after the loop for the twentieth attempt.
    clock_.Advance(std::chrono::seconds(1));
    spooler_->RunRetryPass(ctx_);
  }
  ASSERT_TRUE(events_.WaitCount("receipt.job.failed", 1));
  Idle();
  ReceiptJob j = Job(id);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.Attempts, 20);
  EXPECT_EQ(j.LastError.value_or(""), "printer is offline");
  EXPECT_EQ(driver_.Calls().size(), 20u);
  auto all = events_.All();
  ASSERT_FALSE(all.empty());
  // Nothing follows the failed event, and it carries the final count and the driver's own words,
  // so a listener need not read the row.
  EXPECT_EQ(all.back().topic, "receipt.job.failed");
  EXPECT_EQ(all.back().attempts, 20);
  EXPECT_EQ(all.back().error, "printer is offline");
}

TEST_F(ReceiptSpoolerTest, PrinterBackOnlineRequeuesRetryingJobs) {
  Printer p = AddPrinter("Front", "receipt");
  // This error is one that gets retried, unlike the ones in the test of permanent failures, so the
  // job waits for its next attempt.
  driver_.FailPrints(p.Address, base::Error("printer unreachable"));
  Spool();
  auto ids = Submit({.IdempotencyKey = "V", .PrinterID = p.ID, .Payload = Sale("s1")});
  ASSERT_TRUE(events_.WaitCount("receipt.job.retrying", 1));
  Idle();
  EXPECT_EQ(Job(ids[0]).Status, "retrying");
  // Back, long before next_retry_at: the online event alone runs it again.
  driver_.FailPrints(p.Address, std::nullopt);
  drivers::PrinterStatus st;
  // Offline is published first so that the second event is a change from offline to online. The
  // clock is not moved and no pass is run, so only that change can have restarted the job.
  st.Online = false;
  ASSERT_THAT(bus_->Publish(ctx_, kTopicPrinterStatusChanged, PrinterStatusEvent{p.ID, st}),
              IsOk());
  st.Online = true;
  ASSERT_THAT(bus_->Publish(ctx_, kTopicPrinterStatusChanged, PrinterStatusEvent{p.ID, st}),
              IsOk());
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  Idle();
  EXPECT_EQ(Job(ids[0]).Status, "printed");
  // One failed attempt and one successful one.
  EXPECT_EQ(driver_.Calls().size(), 2u);
}

TEST_F(ReceiptSpoolerTest, PermanentFailuresFailAtTheFirstAttempt) {
  struct Case {
    std::string name;
    std::string printErr;  // empty: the job itself is at fault
    std::function<void(ReceiptSubmitRequest&)> edit;
    std::string wantError;
  };
  Printer p = AddPrinter("Front", "receipt");
  // The driver's messages are written in mixed case to show that the match ignores it. The last
  // case never reaches the driver: the lookup of the printer fails, and only the start of its
  // message is compared, since the rest comes from the repository.
  const std::vector<Case> cases = {
      {"access denied any case", "Access Denied by spooler", nullptr, "Access Denied by spooler"},
      {"not found", "Printer NOT FOUND", nullptr, "Printer NOT FOUND"},
      {"unknown printer id", "", [](ReceiptSubmitRequest& r) { r.PrinterID = "nope"; },
       "printer lookup: "},
  };
  Spool();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so the failure of the case before does not carry over to one where
    // the driver is meant to work.
    driver_.FailPrints(p.Address,
                       c.printErr.empty() ? std::nullopt : std::optional(base::Error(c.printErr)));
    ReceiptSubmitRequest req{.IdempotencyKey = "P" + std::to_string(n),
                             .PrinterID = p.ID,
                             .Payload = Sale("s" + std::to_string(n))};
    if (c.edit) c.edit(req);
    auto ids = Submit(req);
    ASSERT_THAT(ids, SizeIs(1));
    ++n;
    // The count covers all cases so far, so the second case waits for two failed events.
    ASSERT_TRUE(events_.WaitCount("receipt.job.failed", static_cast<size_t>(n)));
    Idle();
    ReceiptJob j = Job(ids[0]);
    EXPECT_EQ(j.Status, "failed");
    // One attempt is counted even where the job failed before it reached the driver, and no
    // retrying round comes in between.
    EXPECT_EQ(j.Attempts, 1);
    EXPECT_THAT(j.LastError.value_or(""), ::testing::StartsWith(c.wantError));
  }
  // None of them blocks the queue.
  driver_.FailPrints(p.Address, std::nullopt);
  // The same printer takes a new job straight after the failures, so a failed job leaves neither
  // the worker nor the printer blocked.
  auto ok = Submit({.IdempotencyKey = "after", .PrinterID = p.ID, .Payload = Sale("ok")});
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  Idle();
  EXPECT_EQ(Job(ok[0]).Status, "printed");
}

// What this till made itself prints as it is: the content rules are checked
// where payloads come in from outside, not by the worker.
TEST_F(ReceiptSpoolerTest, PayloadsMadeHerePrintWithoutTheContentRules) {
  Printer p = AddPrinter("Front", "receipt");
  struct Case {
    std::string name;
    std::function<void(ReceiptPayload&)> edit;
  };
  const std::vector<Case> cases = {
      {"no order date", [](ReceiptPayload& s) { s.order_date.clear(); }},
      {"blank store name, no lines",
       [](ReceiptPayload& s) {
         s.store_name = " ";
         s.line_items.clear();
       }},
      {"void slip without a date",
       [](ReceiptPayload& s) {
         s.void_banner = "VOID";
         s.order_date.clear();
       }},
  };
  Spool();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptPayload sale = Sale("v" + std::to_string(n));
    // The sale is valid before the edit and invalid after it, which proves that the edit alone
    // breaks the rule. Without the second check a case could pass while testing nothing.
    ASSERT_THAT(sale.Validate(), IsOk());
    c.edit(sale);
    ASSERT_FALSE(sale.Validate().ok()) << "the case must break a content rule";
    auto ids =
        Submit({.IdempotencyKey = "V" + std::to_string(n), .PrinterID = p.ID, .Payload = sale});
    ASSERT_THAT(ids, SizeIs(1));
    ASSERT_TRUE(events_.WaitCount("receipt.job.printed", ++n));
    Idle();
    EXPECT_EQ(Job(ids[0]).Status, "printed");
  }
  // One driver call for each case, so the payloads did reach the printer and were not merely
  // marked as printed.
  EXPECT_EQ(driver_.Calls().size(), cases.size());
}

// Every event of a job carries the row's own creation time.
TEST_F(ReceiptSpoolerTest, EventsCarryTheRowsCreationTime) {
  Printer p = AddPrinter("Front", "receipt");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, base::Time>> seen;
  // Handlers run on other threads while the test reads the list, so every access takes the lock,
  // and the notification wakes the wait below.
  auto record = [&](const base::Context&, const ReceiptJobEvent& e) {
    std::lock_guard lock(mu);
    seen.emplace_back(e.JobID, e.CreatedAt);
    cv.notify_all();
    return base::Status();
  };
  // The status queued is mapped to the submitted topic, so this subscription gets the first event
  // of the job and the next one its last.
  auto unsub = bus_->Subscribe(ReceiptJobTopic("queued"), record);
  auto unsubPrinted = bus_->Subscribe(ReceiptJobTopic("printed"), record);
  Spool();
  auto ids = Submit({.IdempotencyKey = "T", .PrinterID = p.ID, .Payload = Sale("t1")});
  ASSERT_THAT(ids, SizeIs(1));
  {
    // Our handlers run on bus workers of their own; both events must reach
    // them before they are removed.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 2; });
  }
  Idle();
  // The handlers refer to local variables of this test, so they are removed before those go out of
  // scope, and outside the lock, since a handler under way may be waiting for it.
  unsub();
  unsubPrinted();
  const ReceiptJob row = Job(ids[0]);
  // A default time in both the row and the events would also compare equal, so the row is first
  // shown to have a real one.
  EXPECT_NE(row.CreatedAt, base::Time{});
  std::lock_guard lock(mu);
  ASSERT_THAT(seen, SizeIs(2));
  for (const auto& [id, at] : seen) {
    EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(at, row.CreatedAt);
  }
}

// The original cannot be written: nothing is stored, and the error says so.
TEST_F(ReceiptSpoolerTest, SnapshotWriteFailingStoresNothing) {
  Printer p = AddPrinter("Front", "receipt");
  viza::testing::FaultStore faults(*db_);
  // The job repository and the spooler share the same faulty store, so the failing insert happens
  // in the transaction that would also store the job. This spooler is never started: only what is
  // stored is of interest.
  ReceiptJobRepo jobs(faults);
  ReceiptSpooler spool(jobs, *printers_, faults, &driver_, renderer_.get(), bus_.get(),
                       base::Logger(), ManualConfig(), DefaultReceiptConfig(), &clock_);
  // Only one insert fails, so the repeated request later in the test gets through without the
  // fault being taken back.
  faults.FailWhen("INSERT INTO receipt_snapshots", 1);
  auto failed =
      spool.Submit(ctx_, {.IdempotencyKey = "O", .PrinterID = p.ID, .Payload = Sale("o1")});
  EXPECT_THAT(failed, ErrorIs(viza::testing::kInjectedFault));
  EXPECT_THAT(failed, HasErrorText("save original receipt: injected fault"));
  // The original is written before the jobs in one transaction, and its failure rolls that back,
  // so no row is left that could print or block the key when the request is repeated.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM receipt_jobs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM print_activity"), 0);
  // Repeated once the store takes it: stored once, with its original.
  auto ids = spool.Submit(ctx_, {.IdempotencyKey = "O", .PrinterID = p.ID, .Payload = Sale("o1")});
  ASSERT_THAT(ids, IsOk());
  EXPECT_THAT(*ids, SizeIs(1));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM receipt_snapshots WHERE sale_id = 'o1'"), 1);
}

TEST_F(ReceiptSpoolerTest, UnreadableStoredPayloadFailsAndTheQueueMovesOn) {
  Printer p = AddPrinter("Front", "receipt");
  // One worker and a late start: both rows are in place and one is spoiled before anything is
  // read, so the worker is sure to meet the bad payload.
  spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                              bus_.get(), base::Logger(), ManualConfig(1),
                                              DefaultReceiptConfig(), &clock_);
  auto bad =
      spooler_->Submit(ctx_, {.IdempotencyKey = "bad", .PrinterID = p.ID, .Payload = Sale("s1")});
  auto good =
      spooler_->Submit(ctx_, {.IdempotencyKey = "good", .PrinterID = p.ID, .Payload = Sale("s2")});
  ASSERT_THAT(bad, IsOk());
  ASSERT_THAT(good, IsOk());
  // The text is valid JSON, but a number stands where the list of lines belongs, so it fails when
  // it is decoded. Written straight to the table, because Submit always stores what it has
  // marshalled itself.
  Exec("UPDATE receipt_jobs SET payload = '{\"line_items\": 7}' WHERE idempotency_key = 'bad'");
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  // The good job may be taken first and the bad one left to the next pass
  // (it is not lost: the queue's passes go on), so passes run until it ends.
  EXPECT_TRUE(viza::testing::Eventually(
      [&] {
        (void)spooler_->WaitIdle(kWait);
        if (Job((*bad)[0]).Status != "queued") return true;
        spooler_->RunRetryPass(ctx_);
        return false;
      },
      kWait, std::chrono::milliseconds(20)));
  Idle();
  ReceiptJob j = Job((*bad)[0]);
  EXPECT_EQ(j.Status, "failed");
  // The decode error is kept until the render step, hence this prefix, and the job ends as failed
  // instead of being tried again.
  EXPECT_THAT(j.LastError.value_or(""), ::testing::StartsWith("render receipt: "));
  EXPECT_EQ(Job((*good)[0]).Status, "printed");
}

TEST_F(ReceiptSpoolerTest, PrinterChoice) {
  // No receipt printer at all: fails at once with the sentinel in the chain.
  Spool();
  // No printer id is given, so the worker has to choose, and no printer exists yet. A station is
  // named to show that it does not change the outcome.
  auto none = Submit({.IdempotencyKey = "N", .StationID = "grill", .Payload = Sale("s0")});
  ASSERT_TRUE(events_.WaitCount("receipt.job.failed", 1));
  Idle();
  ReceiptJob j = Job(none[0]);
  EXPECT_EQ(j.LastError.value_or(""),
            "resolve receipt printer: no receipt printer is set up on this till");
  EXPECT_EQ(j.Attempts, 1);

  // Each name says what its printer is for. The label printer must be ignored although it comes
  // first, and B-first is a receipt printer that is neither the default nor tied to a station, so
  // it would win only if the default were overlooked.
  AddPrinter("A-label", "label");
  AddPrinter("B-first", "receipt");
  AddPrinter("C-default", "both", true);
  AddPrinter("D-grill", "receipt", false, "grill");
  struct Case {
    std::string station;
    std::string want;
  };
  // The grill ticket goes to the grill's own printer ahead of the default. The bar has no printer
  // and the last job names no station, so both go to the default, whose type both also counts as a
  // receipt printer.
  const std::vector<Case> cases = {
      {"grill", "D-grill-queue"}, {"bar", "C-default-queue"}, {"", "C-default-queue"}};
  size_t printed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station);
    auto ids = Submit({.IdempotencyKey = "C" + c.station,
                       .StationID = c.station,
                       .Payload = Sale("s" + c.station)});
    ASSERT_TRUE(events_.WaitCount("receipt.job.printed", ++printed));
    Idle();
    // The driver is given the printer's address, which the fixture makes from its name and the
    // ending -queue.
    EXPECT_EQ(driver_.Calls().back().printer, c.want);
    // The row keeps its empty printer id; each pass chooses again.
    EXPECT_EQ(Job(ids[0]).PrinterID, "");
  }
}

// A receipt that found no printer prints once one is added, if it is recent;
// other failures and old receipts stay failed.
TEST_F(ReceiptSpoolerTest, NoPrinterJobsPrintOnceAPrinterIsAdded) {
  Spool();
  // Three failures that differ in one point each: a recent job without a printer, one that will be
  // made too old, and one that named a printer that does not exist. Only the first may come back.
  auto recent = Submit({.IdempotencyKey = "recent", .Payload = Sale("s1")});
  auto old = Submit({.IdempotencyKey = "old", .Payload = Sale("s2")});
  auto other = Submit({.IdempotencyKey = "other", .PrinterID = "nope", .Payload = Sale("s3")});
  ASSERT_TRUE(events_.WaitCount("receipt.job.failed", 3));
  Idle();
  // Two hours is well outside the window of 30 minutes. The age is set in the database's own time,
  // as the list of jobs to requeue is selected there.
  Exec(
      "UPDATE receipt_jobs SET created_at = datetime('now', '-2 hours') "
      "WHERE idempotency_key = 'old'");

  AddPrinter("Front", "receipt");
  ASSERT_THAT(bus_->Publish(ctx_, kTopicPrinterConfigChanged), IsOk());
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  Idle();
  EXPECT_EQ(Job(recent[0]).Status, "printed");
  EXPECT_EQ(Job(old[0]).Status, "failed");
  EXPECT_EQ(Job(other[0]).Status, "failed");
  // Announced as queued again, so a screen showing its failure can drop it.
  EXPECT_THAT(events_.Topics(recent[0]),
              ElementsAre("receipt.job.submitted", "receipt.job.failed", "receipt.job.submitted",
                          "receipt.job.rendering", "receipt.job.printing", "receipt.job.printed"));

  // Another edit prints nothing twice.
  ASSERT_THAT(bus_->Publish(ctx_, kTopicPrinterConfigChanged), IsOk());
  // The direct call takes the same path as the event. The job has printed by now, so its row is no
  // longer failed and neither call finds anything to requeue.
  spooler_->PrinterAdded(ctx_);
  Idle();
  EXPECT_THAT(driver_.Calls(), SizeIs(1));
}

TEST_F(ReceiptSpoolerTest, CrashWhilePrintingNeverLosesTheJob) {
  Printer p = AddPrinter("Front", "receipt");
  // A job left "printing" by a process that died, and one left "rendering".
  ReceiptJob printing{.IdempotencyKey = "crash-1", .PrinterID = p.ID, .Payload = "{}"};
  ReceiptJob rendering{.IdempotencyKey = "crash-2", .PrinterID = p.ID, .Payload = "{}"};
  auto json = MarshalReceiptPayload(Sale("s1"));
  ASSERT_THAT(json, IsOk());
  // Both rows get a readable payload, so they can be drawn again after the restart; the empty
  // object given above only fills the field until the text exists.
  printing.Payload = rendering.Payload = *json;
  ASSERT_THAT(jobs_->Save(ctx_, printing), IsOk());
  ASSERT_THAT(jobs_->Save(ctx_, rendering), IsOk());
  // The states are written directly, as no worker has run: the rows look as if a process had
  // stopped in the middle of each step.
  ASSERT_THAT(jobs_->UpdateStatus(ctx_, printing.ID, "printing", ""), IsOk());
  ASSERT_THAT(jobs_->UpdateStatus(ctx_, rendering.ID, "rendering", ""), IsOk());

  // The process restarts: a new store connection and a new queue.
  ASSERT_THAT(db_->Close(), IsOk());
  auto reopened = store::Open((dir_ / "viza.db").string());
  ASSERT_THAT(reopened, IsOk());
  db_ = std::move(reopened).value();
  // The repositories refer to the store they were made with, so both are made again for the new
  // connection before a spooler uses them.
  jobs_ = std::make_unique<ReceiptJobRepo>(*db_);
  printers_ = std::make_unique<PrinterRepo>(*db_);
  Spool();
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 2));
  Idle();
  // Without a ledger nothing can tell whether the interrupted print came out, so that job is
  // printed again: a second slip is accepted so that none is lost. Compare the next test, where a
  // ledger is attached.
  EXPECT_EQ(Job(printing.ID).Status, "printed");
  EXPECT_EQ(Job(rendering.ID).Status, "printed");
  EXPECT_EQ(driver_.Calls().size(), 2u);
}

TEST_F(ReceiptSpoolerTest, CrashWhilePrintingWithLedgerLeavesItForReview) {
  Printer p = AddPrinter("Front", "receipt");
  auto json = MarshalReceiptPayload(Sale("s1"));
  ASSERT_THAT(json, IsOk());
  ReceiptJob printing{.IdempotencyKey = "crash-1", .PrinterID = p.ID, .Payload = *json};
  ReceiptJob rendering{.IdempotencyKey = "crash-2", .PrinterID = p.ID, .Payload = *json};
  ASSERT_THAT(jobs_->Save(ctx_, printing), IsOk());
  ASSERT_THAT(jobs_->Save(ctx_, rendering), IsOk());
  ASSERT_THAT(jobs_->UpdateStatus(ctx_, printing.ID, "printing", ""), IsOk());
  ASSERT_THAT(jobs_->UpdateStatus(ctx_, rendering.ID, "rendering", ""), IsOk());
  // The fake passes its state changes on to the job rows through this callback, so the rows follow
  // what the ledger decides.
  FakeLedger ledger([&](const std::string& id, const std::string& s, const std::string& e) {
    (void)jobs_->UpdateStatus(ctx_, id, s, e);
  });
  // The ledger is told the same states as the rows, as it would remember them from before the
  // crash.
  ledger.status[printing.ID] = "printing";
  ledger.status[rendering.ID] = "rendering";
  Spool(ManualConfig(), &ledger);
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  Idle();
  // The two differ on purpose: the ledger calls the job unconfirmed while the row still says
  // printing. This is why JobState asks the ledger first.
  EXPECT_EQ(Job(printing.ID).Status, "printing");
  EXPECT_EQ(ledger.status[printing.ID], "unconfirmed");
  EXPECT_EQ(ledger.reason[printing.ID], "Interrupted printing; review before reprinting");
  EXPECT_EQ(Job(rendering.ID).Status, "printed");
  // Only the job that was still being drawn is submitted. Nothing had been sent to a printer for
  // it, so doing it again cannot give a second slip.
  ASSERT_THAT(ledger.submitted, SizeIs(1));
  EXPECT_EQ(ledger.submitted[0].first, rendering.ID);
}

TEST_F(ReceiptSpoolerTest, LedgerAdmissionAndDeferral) {
  Printer p = AddPrinter("Front", "receipt");
  FakeLedger ledger([&](const std::string& id, const std::string& s, const std::string& e) {
    (void)jobs_->UpdateStatus(ctx_, id, s, e);
  });
  Spool(ManualConfig(), &ledger);

  // The ledger stamps the attribution; Unattributed drops the staff.
  ReceiptPayload sale = Sale("s1");
  auto ids = Submit({.Unattributed = true,
                     .IdempotencyKey = "L1",
                     .PrinterID = p.ID,
                     .Payload = sale,
                     .Source = "local"});
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  Idle();
  // Read back from the row, since the attribution is captured into the stored payload and the
  // caller's own copy does not change.
  auto stored = UnmarshalReceiptPayload(Job(ids[0]).Payload);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->print.device_id, "device-1");
  EXPECT_EQ(stored->print.source, "local");
  // The device and source stay while the staff is gone, so Unattributed removes the person and not
  // the whole record.
  EXPECT_EQ(stored->print.staff_id, "");
  EXPECT_TRUE(driver_.Calls().empty()) << "the ledger prints, not the queue";

  // Refused admission: held, announced once on the retrying topic.
  ledger.admit = false;
  auto held = Submit({.IdempotencyKey = "L2", .PrinterID = p.ID, .Payload = Sale("s2")});
  ASSERT_TRUE(events_.WaitCount("receipt.job.retrying", 1));
  Idle();
  EXPECT_EQ(Job(held[0]).Status, "held");
  auto last = events_.All().back();
  // The topic says retrying but the status in the event says held, with the ledger's reason as its
  // error. A listener that needs the difference must read the status.
  EXPECT_EQ(last.status, "held");
  EXPECT_EQ(last.error, "Printer queue paused");

  // Deferred submission: the ledger's state, no attempt counted.
  ledger.admit = true;
  // Admission succeeds this time and the submission itself is put off. This is the second event on
  // the retrying topic, after the held job's.
  ledger.submitErr = base::Error("printer probe failed");
  auto deferred = Submit({.IdempotencyKey = "L3", .PrinterID = p.ID, .Payload = Sale("s3")});
  ASSERT_TRUE(events_.WaitCount("receipt.job.retrying", 2));
  Idle();
  ReceiptJob d = Job(deferred[0]);
  EXPECT_EQ(d.Status, "retrying");
  // A deferral is not a failed print, so it uses up none of the job's attempts; with the driver
  // alone, the first failure would already count as one.
  EXPECT_EQ(d.Attempts, 0);
  EXPECT_THAT(ledger.queues, ::testing::Each(std::string("receipt")));
}

// The real ledger behind the queue: a paused printer holds the job, and
// releasing it after resuming prints it through the ledger's submission.
TEST_F(ReceiptSpoolerTest, RealLedgerHoldsForPausedPrinterAndReleases) {
  Printer p = AddPrinter("Front", "receipt");
  Activity activity(*db_, driver_, nullptr, clock_);
  ActivityLedger ledger(activity);
  Spool(ManualConfig(), &ledger);
  // Paused before the submission, so the job is refused at admission and never gets as far as the
  // driver.
  ASSERT_THAT(activity.Pause(ctx_, p.ID, true), IsOk());

  auto ids = Submit({.IdempotencyKey = "R1", .PrinterID = p.ID, .Payload = Sale("r1")});
  ASSERT_TRUE(events_.WaitCount("receipt.job.retrying", 1));
  Idle();
  EXPECT_EQ(Job(ids[0]).Status, "held");
  EXPECT_TRUE(driver_.Calls().empty());

  ASSERT_THAT(activity.Pause(ctx_, p.ID, false), IsOk());
  ASSERT_THAT(activity.Release(ctx_, ids[0]), IsOk());
  // Releasing changes the stored state only; the pass is what picks the job up, as no tick comes
  // in these tests.
  spooler_->RunRetryPass(ctx_);
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  Idle();
  EXPECT_EQ(Job(ids[0]).Status, "printed");
  EXPECT_THAT(driver_.Calls(), SizeIs(1));
  // The ledger follows the print in the operating system's queue; its state wins.
  EXPECT_EQ(spooler_->JobState(ctx_, ids[0]), activity.JobState(ctx_, ids[0]).value_or("?"));
  EXPECT_NE(spooler_->JobState(ctx_, ids[0]), "printed");

  ASSERT_THAT(spooler_->ExpectStation(ctx_, "o1", "grill"), IsOk());
  // Recorded twice on purpose: the count below must still be one, so a repeated expectation does
  // not make the order wait for two tickets.
  ASSERT_THAT(spooler_->ExpectStation(ctx_, "o1", "grill"), IsOk());
  int64_t expected = 0;
  ASSERT_THAT(db_->QueryRow(ctx_,
                            "SELECT COUNT(*) FROM print_activity WHERE kind = "
                            "'station_expectation' AND order_id = 'o1' AND station_id = 'grill'")
                  .Scan(expected),
              IsOk());
  EXPECT_EQ(expected, 1);
}

TEST_F(ReceiptSpoolerTest, CancelledJobNeverPrints) {
  Printer p = AddPrinter("Front", "receipt");
  spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                              bus_.get(), base::Logger(), ManualConfig(),
                                              DefaultReceiptConfig(), &clock_);
  auto ids =
      spooler_->Submit(ctx_, {.IdempotencyKey = "X", .PrinterID = p.ID, .Payload = Sale("s1")});
  ASSERT_THAT(ids, IsOk());
  // Withdrawn while it waits in the channel.
  CancelResult c = spooler_->CancelUnsubmitted(ctx_, (*ids)[0], "rerouted");
  EXPECT_THAT(c.Err, IsOk());
  EXPECT_EQ(c.State, "cancelled");
  // The second call finds the job cancelled and reports that state without writing, which is why
  // the first reason is still in the row below.
  EXPECT_EQ(spooler_->CancelUnsubmitted(ctx_, (*ids)[0], "again").State, "cancelled");
  // The worker now takes the id from the channel and finds a final status. The extra pass shows
  // that the retry loop does not pick the job up either.
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  spooler_->RunRetryPass(ctx_);
  Idle();
  EXPECT_TRUE(driver_.Calls().empty());
  EXPECT_EQ(spooler_->JobState(ctx_, (*ids)[0]), "cancelled");
  EXPECT_EQ(Job((*ids)[0]).LastError.value_or(""), "rerouted");
  // An unknown id gives an empty state, not an error.
  EXPECT_EQ(spooler_->JobState(ctx_, "missing"), "");
  // Without a ledger there is nowhere to record an expectation.
  EXPECT_THAT(spooler_->ExpectStation(ctx_, "o1", "grill"), IsOk());
}

TEST_F(ReceiptSpoolerTest, ChannelOverflowIsFetchedOnceTheChannelDrains) {
  Printer p = AddPrinter("Front", "receipt");
  // One worker, a channel of 4, and a tick that never comes.
  spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                              bus_.get(), log_.Logger(), ManualConfig(1),
                                              DefaultReceiptConfig(), &clock_);
  // Nothing drains the channel before Start, so four of the ten ids fit and the other six exist
  // only as rows in the table.
  for (int i = 0; i < 10; ++i) {
    auto ids = spooler_->Submit(ctx_, {.IdempotencyKey = "O" + std::to_string(i),
                                       .PrinterID = p.ID,
                                       .Payload = Sale(std::to_string(i))});
    ASSERT_THAT(ids, IsOk());
  }
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  // The warning proves that the channel really did overflow; without it the test could pass on a
  // channel large enough for all ten.
  EXPECT_THAT(log_.Text(), ::testing::HasSubstr(
                               "receipt job channel full, job will be picked up by retry loop"));
  // No pass is run by hand and no tick comes, so the six rows can only be fetched because the
  // channel ran empty.
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 10));
  EXPECT_EQ(driver_.Calls().size(), 10u);
}

TEST_F(ReceiptSpoolerTest, MultiCopySubmitFailingHalfWayIsSafeToRepeat) {
  Printer p = AddPrinter("Front", "receipt");
  Spool();
  // The third copy's insert fails.
  Exec(
      "CREATE TRIGGER refuse_copy3 BEFORE INSERT ON receipt_jobs "
      "WHEN NEW.idempotency_key = 'M:copy:3' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = spooler_->Submit(
      ctx_, {.IdempotencyKey = "M", .PrinterID = p.ID, .Payload = Sale("s1"), .Copies = 3});
  EXPECT_THAT(failed, HasErrorText("save receipt job: disk full"));
  // The caller got an error, yet two copies print: they were committed, announced and enqueued
  // before the error was returned.
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 2));
  Exec("DROP TRIGGER refuse_copy3");
  // The caller repeats the request: only the missing copy is stored.
  auto again =
      Submit({.IdempotencyKey = "M", .PrinterID = p.ID, .Payload = Sale("s1"), .Copies = 3});
  ASSERT_THAT(again, SizeIs(1));
  // The keys M and M:copy:2 have printed and are skipped, so the result holds one id, that of the
  // copy still missing, and the total comes to three sheets instead of five.
  EXPECT_EQ(Job(again[0]).IdempotencyKey, "M:copy:3");
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 3));
  Idle();
  EXPECT_EQ(driver_.Calls().size(), 3u);
}

TEST_F(ReceiptSpoolerTest, ReceiptOriginals) {
  struct Case {
    std::string name;
    std::function<void(ReceiptSubmitRequest&)> edit;
    bool stored;
  };
  // Each case changes one field of a receipt that would be kept, so the outcome depends on that
  // field alone. A banner of spaces counts as no cancel banner, and the original is stored.
  const std::vector<Case> cases = {
      {"customer receipt", nullptr, true},
      {"reprint", [](ReceiptSubmitRequest& r) { r.ReprintOf = "job-1"; }, false},
      {"station ticket", [](ReceiptSubmitRequest& r) { r.Payload.is_station_ticket = true; },
       false},
      {"cancel banner", [](ReceiptSubmitRequest& r) { r.Payload.cancel_banner = "CANCELLED"; },
       false},
      {"blank cancel banner", [](ReceiptSubmitRequest& r) { r.Payload.cancel_banner = "  "; },
       true},
      {"void banner", [](ReceiptSubmitRequest& r) { r.Payload.void_banner = "VOID"; }, false},
      {"reprinted at", [](ReceiptSubmitRequest& r) { r.Payload.reprinted_at = "now"; }, false},
      {"no sale id", [](ReceiptSubmitRequest& r) { r.Payload.sale_id = ""; }, false},
  };
  Printer p = AddPrinter("Front", "receipt");
  Spool();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sale = "sale-" + std::to_string(n++);
    ReceiptSubmitRequest req{.IdempotencyKey = sale, .PrinterID = p.ID, .Payload = Sale(sale)};
    if (c.edit) c.edit(req);
    (void)Submit(req);
    auto got = spooler_->ReceiptOriginal(ctx_, "store-1", sale);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->has_value(), c.stored);
  }
  // The first form stays.
  ReceiptPayload later = Sale("sale-0");
  later.total = "99.00";
  // The call succeeds although nothing is written. The total read back below is still 2.50 and not
  // 99.00, since the sale already has an original from the first case.
  ASSERT_THAT(spooler_->SaveReceiptOriginal(ctx_, later), IsOk());
  auto got = spooler_->ReceiptOriginal(ctx_, "store-1", "sale-0");
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->total, "2.50");
  // Written past the spooler to get a text that is no JSON. Reading it must give an error and not
  // the empty result that stands for a sale without an original.
  Exec(
      "INSERT INTO receipt_snapshots (store_id, sale_id, payload) VALUES ('store-1', 'x', 'nope')");
  EXPECT_THAT(spooler_->ReceiptOriginal(ctx_, "store-1", "x"),
              HasErrorMessage(::testing::StartsWith("read original receipt: parse json: ")));
}

}  // namespace
}  // namespace viza::print::receipt_spooler_test
