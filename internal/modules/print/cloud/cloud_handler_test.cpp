/*
 * Runs the handler against a real spooler, job table and bus, with fakes for the cloud reporter,
 * the station resolver and the test printer. Jobs come either through the bus, where the test must
 * wait for the result, or by a direct call, which has done its own work on return. Leaving the
 * spooler unstarted keeps jobs queued, which is how the tests reach states between submission and
 * print. Hooks in the fakes let a cancel land at an exact point inside the handler.
 */
#include "internal/modules/print/cloud/cloud_handler.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/spooler_fixture_test.h"

namespace viza::print::cloud_handler_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Compared as a whole, so each expectation also fixes the error text and the attempt count; the
// stream operator makes failed matches readable.
struct Report {
  std::string jobID, status, error;
  int attempts = 0;
  friend bool operator==(const Report&, const Report&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{" << r.jobID << " " << r.status << " \"" << r.error << "\" " << r.attempts
              << "}";
  }
};

// Collects reports from whichever thread sends them and wakes waiting tests.
class FakeReporter : public JobStatusReporter {
 public:
  base::Status SendJobStatus(const base::Context&, std::string_view jobID, std::string_view status,
                             std::string_view errText, int attempts) override {
    std::lock_guard lock(mu_);
    reports_.push_back({std::string(jobID), std::string(status), std::string(errText), attempts});
    cv_.notify_all();
    return {};
  }
  // Waits for at least n reports, so it does not notice extra ones; tests check All() for the
  // exact list.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return reports_.size() >= n; });
  }
  // Gives a copy made under the lock, since reports may still arrive while the test compares.
  std::vector<Report> All() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

// Answers from a table keyed like "grill/ticket" and records each question. The handler asks after
// storing its watch and before submitting, so the once hook runs exactly while a job is between
// the two.
class FakeResolver : public StationPrinterResolver {
 public:
  std::string FindPrinterForStation(std::string_view stationID, std::string_view role) override {
    std::function<void()> hook;
    std::string found;
    {
      std::lock_guard lock(mu_);
      asked.push_back(std::string(stationID) + "/" + std::string(role));
      auto it = printers.find(std::string(stationID) + "/" + std::string(role));
      if (it != printers.end()) found = it->second;
      // Taken out before it runs, so a look-up caused by the hook does not start it again.
      hook = std::exchange(once, nullptr);
    }
    // Runs with the fake's lock released, so the hook is free to call back into the handler.
    if (hook) hook();
    return found;
  }

  std::mutex mu_;
  std::map<std::string, std::string> printers;  // "station/role" -> printer id
  std::vector<std::string> asked;
  std::function<void()> once;  // runs inside the next look-up
};

// Holds a page at release, which lets a test look at the handler while a print is in progress.
class FakeTestPrinter : public TestPrinter {
 public:
  base::Status TestPrint(const base::Context& ctx, std::string_view printerID) override {
    {
      std::lock_guard lock(mu_);
      printed.push_back(std::string(printerID));
      // Notes whether the handler gave the print a time limit.
      hasDeadline = ctx.Deadline().has_value();
    }
    // Raised after the page is recorded, so a test woken by it already sees the printer in
    // Printed().
    started.Raise();
    release.Wait(ctx);
    return result;
  }
  std::vector<std::string> Printed() {
    std::lock_guard lock(mu_);
    return printed;
  }

  std::mutex mu_;
  std::vector<std::string> printed;
  bool hasDeadline = false;
  base::Signal started;
  base::Signal release;
  base::Status result;
};

const std::string kTicketPayload = R"({"order_number": "A12", "created_at": "2025-03-07T17:05:00Z",
  "items": [{"name": "Burger", "quantity": 1, "price": "9.50"}]})";

// Names no printer, so the choice falls to the resolver and then to the queue. An empty key makes
// the handler build one from the id: ticket "j2" is stored as "cloud-j2".
CloudJob Ticket(const std::string& id, const std::string& key = "") {
  CloudJob j;
  j.ID = id;
  j.Kind = "station_ticket";
  j.Payload = kTicketPayload;
  j.PayloadFormat = "talvo_station_ticket_v1";
  j.StationID = "grill";
  j.StationName = "Grill";
  j.IdempotencyKey = key;
  return j;
}

// Starts the handler but not the spooler; a test that wants pages printed calls StartSpooler
// itself.
class CloudHandlerTest : public SpoolerFixture {
 protected:
  void SetUp() override {
    SpoolerFixture::SetUp();
    jobs_ = std::make_unique<ReceiptJobRepo>(*db_);
    events_.Attach(*bus_, {"receipt.job.printed", "receipt.job.retrying", "receipt.job.failed"});
    // The spooler runs on clock_ and the handler on handlerClock_, so retry times and tombstone
    // age can be moved apart from each other.
    spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                                bus_.get(), base::Logger(), ManualConfig(1),
                                                DefaultReceiptConfig(), &clock_);
    handler_ =
        std::make_unique<CloudReceiptHandler>(*spooler_, printers_.get(), &resolver_, &reporter_,
                                              *bus_, log_.Logger(), &testPrinter_, &handlerClock_);
    handler_->Start();
  }
  // Releases a held test print first so it can end. The bus stops before the handler is destroyed,
  // because no delivery may still be running then, and the spooler outlives the handler, which
  // keeps a reference to it.
  void TearDown() override {
    testPrinter_.release.Raise();
    handler_->Stop();
    spooler_->Stop();
    bus_->Stop();
    handler_.reset();
    spooler_.reset();
    SpoolerFixture::TearDown();
  }

  void StartSpooler() { ASSERT_THAT(spooler_->Start(ctx_), IsOk()); }
  void Idle() { ASSERT_TRUE(spooler_->WaitIdle(kWait)); }
  // Returns once the job is published; the handler works on it on a bus worker, so callers wait
  // for a report or drain the bus.
  void Deliver(const CloudJob& job) {
    ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobReceived, job), IsOk());
  }
  // A printer of this till, known to the cloud by serverID.
  Printer AddCloudPrinter(const std::string& name, const std::string& serverID,
                          bool isDefault = false) {
    Printer p = AddPrinter(name, "receipt", isDefault);
    // AddPrinter gives only a local printer; the second save adds the id by which cloud jobs name
    // it.
    p.ServerID = serverID;
    EXPECT_THAT(printers_->Save(ctx_, p), IsOk());
    return p;
  }
  int64_t Rows() { return Int("SELECT COUNT(*) FROM receipt_jobs"); }
  // Waits until every bus event published so far has been handled.
  void DrainBus() {
    base::Signal done;
    static constexpr events::Topic<void> kDrain{"test.drain"};
    auto unsub = bus_->Subscribe(kDrain, [&](const base::Context&) {
      done.Raise();
      return base::Status();
    });
    ASSERT_THAT(bus_->Publish(ctx_, kDrain), IsOk());
    ASSERT_TRUE(done.WaitFor(kWait));
    // The callback refers to the local signal, so it is removed before that goes out of scope.
    unsub();
  }

  // Stands still until a test advances it, so tombstones age only on purpose.
  base::FakeClock handlerClock_{
      base::Time(std::chrono::sys_days(std::chrono::year(2025) / std::chrono::March / 7))};
  std::unique_ptr<ReceiptJobRepo> jobs_;
  std::unique_ptr<ReceiptSpooler> spooler_;
  FakeReporter reporter_;
  FakeResolver resolver_;
  FakeTestPrinter testPrinter_;
  LogCapture log_;
  EventRecorder events_;
  std::unique_ptr<CloudReceiptHandler> handler_;
};

// Follows one ticket through three deliveries, each answered another way: by printing, by the
// stored job, and by the remembered key once the row is gone.
TEST_F(CloudHandlerTest, StationTicketPrintsOnceOnItsStationPrinterAndRedeliveryPrintsNothing) {
  AddCloudPrinter("Front", "cloud-front", true);
  Printer grill = AddCloudPrinter("Grill", "cloud-grill");
  resolver_.printers["grill/ticket"] = "cloud-grill";
  StartSpooler();

  CloudJob job = Ticket("j1", "sale-1:grill");
  // This printer is not attached here, so the station's printer must win over both it and the
  // default "Front".
  job.PrinterID = "printer-of-another-till";
  Deliver(job);
  ASSERT_TRUE(reporter_.WaitCount(1));
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"j1", "printed", "", 0}));
  Idle();
  auto calls = driver_.Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].printer, "Grill-queue");
  EXPECT_THAT(resolver_.asked, ElementsAre("grill/ticket"));
  auto stored = spooler_->JobByCloudID(ctx_, "j1");
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->IdempotencyKey, "sale-1:grill");
  // The row keeps the id as the resolver gave it, the cloud's id and not the local one.
  EXPECT_EQ(stored->PrinterID, "cloud-grill");
  EXPECT_EQ(stored->Source, "cloud");

  // Delivered again, as raw JSON this time: the stored job answers.
  auto raw = MarshalCloudJob(job);
  ASSERT_THAT(raw, IsOk());
  // The first print ended the watch, so this delivery gets as far as the stored job and repeats
  // "printed".
  handler_->HandleRawJob(ctx_, *raw);
  ASSERT_TRUE(reporter_.WaitCount(2));
  EXPECT_EQ(reporter_.All()[1], (Report{"j1", "printed", "", 0}));

  // The row is gone but the key is remembered as printed.
  Exec("DELETE FROM receipt_jobs");
  // No row is found, Submit stores nothing because of the remembered key, and a second look-up
  // still finds no row; the handler concludes that it has printed.
  Deliver(job);
  ASSERT_TRUE(reporter_.WaitCount(3));
  EXPECT_EQ(reporter_.All()[2], (Report{"j1", "printed", "", 0}));
  // A wrong second print would come late, so the bus and the spooler are both let finish before
  // the pages are counted.
  DrainBus();
  Idle();
  EXPECT_THAT(driver_.Calls(), SizeIs(1));
  EXPECT_EQ(Rows(), 0);
  (void)grill;
}

// Covers a repeat delivery while the job waits, then several failures that must give one
// "retrying" report.
TEST_F(CloudHandlerTest, DeliveryWhileQueuedChangesNothingAndRetryingIsReportedOnce) {
  Printer front = AddCloudPrinter("Front", "cloud-front", true);
  // Not started: the job waits in the queue.
  CloudJob job = Ticket("j2");
  job.PrinterID = "cloud-front";
  handler_->HandleJob(ctx_, job);
  // Stops at the watch left by the first call, before any look-up or submission.
  handler_->HandleJob(ctx_, job);
  EXPECT_EQ(Rows(), 1);
  EXPECT_THAT(reporter_.All(), IsEmpty());
  EXPECT_THAT(resolver_.asked, SizeIs(1));  // the second delivery stopped before picking

  driver_.FailPrints("Front-queue", base::Error("printer busy"));
  StartSpooler();
  // The first print and two retries fail, giving three retry events. In the third round the fault
  // is lifted before the pass, so that retry prints: one "retrying" report with 1 attempt, then
  // "printed" with 3.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(events_.WaitCount("receipt.job.retrying", n));
    Idle();
    if (n == 3) driver_.FailPrints("Front-queue", std::nullopt);
    clock_.Advance(std::chrono::minutes(5));
    spooler_->RunRetryPass(ctx_);
  }
  ASSERT_TRUE(events_.WaitCount("receipt.job.printed", 1));
  ASSERT_TRUE(reporter_.WaitCount(2));
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"j2", "retrying", "printer busy", 1},
                                           Report{"j2", "printed", "", 3}));
  EXPECT_EQ(spooler_->JobByKey(ctx_, "cloud-j2")->PrinterID, "cloud-front");
  (void)front;
}

// Each case fails at a later check than the one before: the kind, the conversion, then the
// validation.
TEST_F(CloudHandlerTest, RejectedJobsReportFailedAndQueueNothing) {
  AddPrinter("Front", "receipt", true);
  // Started so that a job queued by mistake would also show up as a printed page.
  StartSpooler();
  struct Case {
    std::string name;
    CloudJob job;
    std::string error;
    std::string log;
  };
  std::vector<Case> cases = {
      {"unknown kind", CloudJob{.ID = "k1", .Kind = "label", .Payload = "{}"},
       "unsupported job kind label", "cloud job kind not printable on Viza"},
      {"no payload", CloudJob{.ID = "k2", .Kind = "customer_receipt", .Payload = "null"},
       "job has no payload", "cloud job payload rejected"},
      {"not valid",
       CloudJob{.ID = "k3", .Kind = "station_ticket", .Payload = R"({"items": [{"name": "Tea"}]})"},
       "receipt payload validation: order_id is required", "cloud job payload validation failed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    handler_->HandleJob(ctx_, cases[i].job);
    // The handler reports a rejection before HandleJob returns, so no waiting is needed and
    // exactly one new report is expected per case.
    ASSERT_THAT(reporter_.All(), SizeIs(i + 1));
    EXPECT_EQ(reporter_.All()[i], (Report{cases[i].job.ID, "failed", cases[i].error, 0}));
    EXPECT_THAT(log_.Text(), HasSubstr(cases[i].log));
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_THAT(driver_.Calls(), IsEmpty());
}

TEST_F(CloudHandlerTest, CancelBeforeTheJobArrivesLeavesNothingPrinted) {
  AddPrinter("Front", "receipt", true);
  StartSpooler();
  ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobCancel, "j3"), IsOk());
  ASSERT_TRUE(reporter_.WaitCount(1));
  // With neither a watch nor a stored job, the cancel is confirmed at once.
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"j3", "cancelled", "", 0}));

  Deliver(Ticket("j3"));
  // A refused job sends no report to wait for, so draining the bus is what shows that the delivery
  // has been handled.
  DrainBus();
  Idle();
  EXPECT_EQ(Rows(), 0);
  EXPECT_THAT(driver_.Calls(), IsEmpty());
  EXPECT_THAT(reporter_.All(), SizeIs(1));
  EXPECT_THAT(log_.Text(), HasSubstr("cloud job already cancelled, not printing"));

  // The tombstone lasts 30 minutes.
  handlerClock_.Advance(std::chrono::minutes(31));
  // 31 minutes is past the limit of 30, so this delivery prunes the tombstone and prints like a
  // new job.
  Deliver(Ticket("j3"));
  ASSERT_TRUE(reporter_.WaitCount(2));
  EXPECT_EQ(reporter_.All()[1], (Report{"j3", "printed", "", 0}));
  EXPECT_THAT(driver_.Calls(), SizeIs(1));
}

// A queued job can still be withdrawn, while for a printed one the cancel must tell the truth and
// answer "printed".
TEST_F(CloudHandlerTest, CancelOfAQueuedJobAndOfAPrintedOne) {
  AddPrinter("Front", "receipt", true);
  // The spooler is not running yet, so q1 stays in the queue for the cancel to find.
  handler_->HandleJob(ctx_, Ticket("q1"));
  ASSERT_EQ(Rows(), 1);
  handler_->HandleCancel(ctx_, "q1");
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"q1", "cancelled", "", 0}));
  auto job = spooler_->JobByKey(ctx_, "cloud-q1");
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->Status, "cancelled");
  // The cancel reason is kept as the row's last error, yet the report to the cloud carries no
  // text.
  EXPECT_EQ(job->LastError.value_or(""), "Rerouted by Brisko; the ordering till prints it instead");

  StartSpooler();
  handler_->HandleJob(ctx_, Ticket("p1"));
  ASSERT_TRUE(reporter_.WaitCount(2));
  Idle();
  // The watch went with the first report, so the job is found through its cloud id, and its state
  // gives a second "printed".
  handler_->HandleCancel(ctx_, "p1");
  EXPECT_THAT(reporter_.All(),
              ElementsAre(Report{"q1", "cancelled", "", 0}, Report{"p1", "printed", "", 0},
                          Report{"p1", "printed", "", 0}));
  EXPECT_THAT(driver_.Calls(), SizeIs(1));  // q1 never printed
  EXPECT_THAT(log_.Text(), HasSubstr("cloud job cancel handled"));
}

// Both cancels land when the watch exists but has no local id, so they can only set the pending
// flag; HandleJob must finish them.
TEST_F(CloudHandlerTest, CancelDuringSubmissionIsFinishedByTheSubmission) {
  AddPrinter("Front", "receipt", true);
  // The cancel lands while the job is being submitted (its printer is picked).
  resolver_.once = [&] { handler_->HandleCancel(ctx_, "s1"); };
  // Submit stores the job, HandleJob then sees the flag and withdraws it, and the cloud gets one
  // report.
  handler_->HandleJob(ctx_, Ticket("s1"));
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"s1", "cancelled", "", 0}));
  EXPECT_EQ(spooler_->JobByKey(ctx_, "cloud-s1")->Status, "cancelled");

  // When that submission fails, the cloud still hears "cancelled".
  resolver_.once = [&] {
    handler_->HandleCancel(ctx_, "s2");
    // Without this table the submission fails, which leads to the branch where nothing was stored.
    Exec("DROP TABLE receipt_printed_keys");
  };
  handler_->HandleJob(ctx_, Ticket("s2"));
  EXPECT_THAT(reporter_.All(),
              ElementsAre(Report{"s1", "cancelled", "", 0}, Report{"s2", "cancelled", "", 0}));
  EXPECT_THAT(log_.Text(), HasSubstr("failed to submit cloud print job"));
  // Started only now, to show that the withdrawn s1 is not picked up from the queue.
  StartSpooler();
  Idle();
  EXPECT_THAT(driver_.Calls(), IsEmpty());
}

// A ledger whose next state look-up first runs a hook.
class HookedLedger : public FakeLedger {
 public:
  using FakeLedger::FakeLedger;
  // The hook is cleared before it runs, so a state look-up made from inside it goes straight to
  // the ledger.
  std::optional<std::string> JobState(const base::Context& ctx, std::string_view jobID) override {
    if (auto hook = std::exchange(once, nullptr)) hook();
    return FakeLedger::JobState(ctx, jobID);
  }
  std::function<void()> once;
};

// Here the cancel meets a job already stored, so reportKnown has to finish it and not the
// submission.
TEST_F(CloudHandlerTest, CancelWhileARedeliveryFindsItsQueuedJobIsFinished) {
  AddPrinter("Front", "receipt", true);
  // Writes each state change of the ledger back to the job row.
  HookedLedger ledger([&](const std::string& id, const std::string& s, const std::string& e) {
    (void)jobs_->UpdateStatus(ctx_, id, s, e);
  });
  spooler_->SetActivity(&ledger);
  handler_->HandleJob(ctx_, Ticket("w1"));
  const std::string localID = spooler_->JobByKey(ctx_, "cloud-w1")->ID;
  // After a restart the job is delivered again; the cancel lands while the
  // handler reads the queued job's state.
  handler_->Stop();
  handler_->Start();
  // Fires between finding the row and linking it to the new watch, when the cancel can only leave
  // its flag.
  ledger.once = [&] { handler_->HandleCancel(ctx_, "w1"); };
  handler_->HandleJob(ctx_, Ticket("w1"));
  EXPECT_THAT(reporter_.All(), ElementsAre(Report{"w1", "cancelled", "", 0}));
  EXPECT_EQ(ledger.reason[localID], kCloudCancelReason);
  // The ledger is a local of this test and the spooler outlives it, so it is detached before it
  // goes out of scope.
  spooler_->SetActivity(nullptr);
}

// The spooler is not started, so the three jobs stay queued and the stored rows show which printer
// was picked.
TEST_F(CloudHandlerTest, RolesAndPrinterChoice) {
  Printer front = AddCloudPrinter("Front", "cloud-front", true);
  Printer bar = AddCloudPrinter("Bar", "cloud-bar");
  // One answer is a local id and the other a cloud id; both must count as a printer of this device
  // and be stored as given.
  resolver_.printers["bar/ticket"] = bar.ID;
  resolver_.printers["bar/receipt"] = "cloud-front";

  CloudJob amendment{.ID = "a1",
                     .Kind = "amendment",
                     .Payload = R"({"order_number": "7", "items": [{"name": "Mojito"}]})",
                     .StationID = "bar"};
  handler_->HandleJob(ctx_, amendment);
  CloudJob receipt{.ID = "r1",
                   .Kind = "customer_receipt",
                   .Payload = R"({"order_id": "S1", "order_date": "today", "currency": "EUR",
                                  "total": "2.00", "line_items": [{"name": "Tea",
                                  "quantity": "1", "total": "2.00"}]})",
                   .StationID = "bar"};
  handler_->HandleJob(ctx_, receipt);
  // Not attached and no station: the queue chooses.
  CloudJob stray = Ticket("t1");
  // Without a station the resolver is not asked, which is why only two questions are expected, and
  // the row's printer stays empty.
  stray.StationID = "";
  stray.PrinterID = "elsewhere";
  handler_->HandleJob(ctx_, stray);

  EXPECT_THAT(resolver_.asked, ElementsAre("bar/ticket", "bar/receipt"));
  EXPECT_EQ(spooler_->JobByKey(ctx_, "cloud-a1")->PrinterID, bar.ID);
  EXPECT_EQ(spooler_->JobByKey(ctx_, "cloud-r1")->PrinterID, "cloud-front");
  EXPECT_EQ(spooler_->JobByKey(ctx_, "cloud-t1")->PrinterID, "");
  EXPECT_THAT(reporter_.All(), IsEmpty());
  EXPECT_THAT(log_.Text(), HasSubstr("cloud job names a printer not attached to this device; "
                                     "using the default printer"));
  (void)front;
}

// Three deliveries of one test print must give one page, with silence while it prints and a
// repeated report afterwards.
TEST_F(CloudHandlerTest, TestPrintRunsOnceAndRepeatsItsReport) {
  Printer front = AddCloudPrinter("Front", "cloud-front", true);
  CloudJob job{.ID = "tp1", .Kind = "test_print", .PrinterID = "cloud-front"};
  Deliver(job);
  ASSERT_TRUE(testPrinter_.started.WaitFor(kWait));
  // A second delivery while the page prints does nothing.
  Deliver(job);
  DrainBus();
  // The second delivery found a record without a status, which means in progress, and so reported
  // nothing.
  EXPECT_THAT(reporter_.All(), IsEmpty());
  testPrinter_.release.Raise();
  ASSERT_TRUE(reporter_.WaitCount(1));
  // Now the record holds "printed", and the handler repeats that without calling the printer.
  Deliver(job);
  ASSERT_TRUE(reporter_.WaitCount(2));
  EXPECT_THAT(reporter_.All(),
              ElementsAre(Report{"tp1", "printed", "", 0}, Report{"tp1", "printed", "", 0}));
  // The job named the printer by its cloud id, yet the test printer receives the local one.
  EXPECT_THAT(testPrinter_.Printed(), ElementsAre(front.ID));
  EXPECT_TRUE(testPrinter_.hasDeadline);

  // Both fail before a task is started, so their reports are there when HandleJob returns.
  handler_->HandleJob(ctx_, CloudJob{.ID = "tp2", .Kind = "test_print"});
  handler_->HandleJob(ctx_, CloudJob{.ID = "tp3", .Kind = "test_print", .PrinterID = "nope"});
  EXPECT_THAT(reporter_.All(),
              ElementsAre(Report{"tp1", "printed", "", 0}, Report{"tp1", "printed", "", 0},
                          Report{"tp2", "failed", "test print job names no printer", 0},
                          Report{"tp3", "failed", "printer is not attached to this device", 0}));
}

// Shows that the ledger's state outranks the row, and that tombstones outlive a restart of the
// handler while watches do not.
TEST_F(CloudHandlerTest, HeldJobsReportRetryingAndTheLedgerDecides) {
  AddPrinter("Front", "receipt", true);
  FakeLedger ledger([&](const std::string& id, const std::string& s, const std::string& e) {
    (void)jobs_->UpdateStatus(ctx_, id, s, e);
  });
  // The ledger refuses the job, so it is held and reported as "retrying" with 0 attempts.
  ledger.admit = false;
  spooler_->SetActivity(&ledger);
  StartSpooler();

  handler_->HandleJob(ctx_, Ticket("h1"));
  ASSERT_TRUE(reporter_.WaitCount(1));
  EXPECT_EQ(reporter_.All()[0], (Report{"h1", "retrying", "Printer queue paused", 0}));
  const std::string localID = spooler_->JobByKey(ctx_, "cloud-h1")->ID;
  handler_->HandleCancel(ctx_, "h1");
  ASSERT_THAT(reporter_.All(), SizeIs(2));
  EXPECT_EQ(reporter_.All()[1], (Report{"h1", "cancelled", "", 0}));
  EXPECT_EQ(ledger.reason[localID], kCloudCancelReason);

  // After a restart the ledger's state answers a redelivery: the job is in
  // the operating system's queue, so it has printed as far as the cloud knows.
  {
    std::lock_guard lock(ledger.mu_);
    ledger.status[localID] = "submitted";
  }
  // Drops any watch, so the next deliveries depend on the tombstone and the ledger alone.
  handler_->Stop();
  handler_->Start();
  handler_->HandleJob(ctx_, Ticket("h1"));
  // A tombstone stops it; another job id under the same key is answered.
  CloudJob again = Ticket("h1-again", "cloud-h1");
  // Its key equals the one built from "h1", so it reaches the same row, while its own id has no
  // tombstone. The state "submitted" is answered as "printed".
  handler_->HandleJob(ctx_, again);
  ASSERT_THAT(reporter_.All(), SizeIs(3));
  // The report carries the row's last error, as the ledger left it.
  EXPECT_EQ(reporter_.All()[2], (Report{"h1-again", "printed", "Printer queue paused", 0}));
  EXPECT_THAT(ledger.submitted, IsEmpty());
  // The spooler is stopped before the ledger is taken away, so none of its work can still be using
  // it.
  spooler_->Stop();
  spooler_->SetActivity(nullptr);
}

// An unreadable job table must lead neither to a "printed" nor to a "cancelled" that nobody could
// check.
TEST_F(CloudHandlerTest, FailedLookUpsAreNotReportedAsSuccess) {
  AddPrinter("Front", "receipt", true);
  // The key has printed, but the job table cannot be read.
  Exec("INSERT INTO receipt_printed_keys (idempotency_key, job_id) VALUES ('cloud-f1', 'x')");
  Exec("ALTER TABLE receipt_jobs RENAME TO receipt_jobs_away");
  // The first look-up fails, Submit stores nothing because the key has printed, and the second
  // look-up fails too; the handler then logs and stays silent.
  handler_->HandleJob(ctx_, Ticket("f1"));
  EXPECT_THAT(reporter_.All(), IsEmpty());
  EXPECT_THAT(log_.Text(), HasSubstr("failed to look up cloud print job"));

  // A cancel that cannot tell whether a job waits does not confirm it.
  handler_->HandleCancel(ctx_, "f2");
  ASSERT_THAT(reporter_.All(), SizeIs(1));
  EXPECT_EQ(reporter_.All()[0].status, "failed");
  EXPECT_THAT(reporter_.All()[0].error, HasSubstr("receipt_jobs"));
  // Puts the table back under its own name before the fixture is torn down.
  Exec("ALTER TABLE receipt_jobs_away RENAME TO receipt_jobs");
}

}  // namespace
}  // namespace viza::print::cloud_handler_test
