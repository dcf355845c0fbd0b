/*
 * Runs the label queue against a real job database, a recording driver and a clock moved by hand,
 * and pins the shared config defaults, backoff table and log texts. A typical queue test builds a
 * spooler with Make, starts it, submits, waits for a count of published events and then for idle,
 * and only then reads the stored row. The waits are needed because jobs are worked on other
 * threads. Rows and recorded events belong to the fixture, not to the spooler, so a test can
 * replace the spooler halfway and still check one job's whole history.
 */
#include "internal/modules/print/label_spooler.h"

#include <gmock/gmock.h>

#include "internal/modules/print/spooler_fixture_test.h"

namespace viza::print::label_spooler_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// SetUp subscribes the recorder to all of these, so an exact Topics check also fails on an event
// the test did not expect, such as a stray retrying or skipped.
const std::vector<std::string> kLabelTopics = {
    "print.job.submitted", "print.job.rendering", "print.job.printing", "print.job.printed",
    "print.job.skipped",   "print.job.retrying",  "print.job.failed",   "print.job.voided"};

// Zero, negative and empty settings all fall back to the defaults. The delay doubles from 2 s with
// each attempt until the cap: attempt 5 gives 2 × 16 = 32 s, attempt 6 would give 64 s and is cut
// to 60 s. Attempts 0 is treated like 1.
TEST(SpoolerConfigTest, DefaultsBackoffAndPermanentErrors) {
  SpoolerConfig c = SpoolerConfigWithDefaults({0, -1, {}, {}, {}});
  EXPECT_EQ(c.Workers, 2);
  EXPECT_EQ(c.MaxRetries, 20);
  EXPECT_EQ(c.RetryBase, std::chrono::seconds(2));
  EXPECT_EQ(c.RetryCap, std::chrono::seconds(60));
  EXPECT_EQ(c.RetryTickInterval, std::chrono::seconds(5));
  const std::vector<std::pair<int, int>> table = {{0, 2},  {1, 2},  {2, 4},  {3, 8},
                                                  {4, 16}, {5, 32}, {6, 60}, {19, 60}};
  for (auto [attempts, secs] : table) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(RetryBackoff(c, attempts), std::chrono::seconds(secs));
  }
  // Mixed case and extra words show that the match ignores case and looks for a phrase inside the
  // text. An offline printer must stay retryable, or its jobs would fail for good.
  for (std::string_view t : {"Unsupported Media", "invalid label size", "Unknown printer X",
                             "printer NOT FOUND", "Permission denied", "ACCESS DENIED"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(IsPermanentPrintError(t));
  }
  EXPECT_FALSE(IsPermanentPrintError("printer is offline"));
}

// Both queues' log texts, word for word: log readers and alerts match them.
TEST(QueueLogTextsTest, EachQueueLogsItsOwnWords) {
  // ElementsAre compares by position, so this order must match both expected lists below. A text
  // added to QueueLogTexts goes unchecked until it is listed here too.
  auto all = [](const QueueLogTexts& t) {
    return std::vector<std::string>{t.Started,
                                    t.Stopped,
                                    t.ChannelFull,
                                    t.Retrying,
                                    t.Failed,
                                    t.Deferred,
                                    t.ImageFailed,
                                    t.StatusFailed,
                                    t.KeyFailed,
                                    t.RetryReadyFailed,
                                    t.RetryingForPrinterFailed,
                                    t.RequeueOnline,
                                    t.ResumeFailed,
                                    t.Resuming};
  };
  EXPECT_THAT(all(LabelQueueLogTexts()),
              ::testing::ElementsAre(
                  "print spooler started", "print spooler stopped",
                  "job channel full, job will be picked up by retry loop", "print job retrying",
                  "print job failed permanently", "print submission deferred",
                  "failed to cache rendered image", "failed to record print job status",
                  "failed to record printed key", "failed to list retry-ready jobs",
                  "failed to list retrying jobs for printer",
                  "re-queuing retrying job, printer back online",
                  "failed to resume jobs from database", "resuming jobs from database"));
  EXPECT_THAT(
      all(ReceiptQueueLogTexts()),
      ::testing::ElementsAre(
          "receipt spooler started", "receipt spooler stopped",
          "receipt job channel full, job will be picked up by retry loop", "receipt job retrying",
          "receipt job failed permanently", "receipt submission deferred",
          "failed to cache receipt image", "failed to record receipt job status",
          "failed to record receipt printed key", "failed to list retry-ready receipt jobs",
          "failed to list retrying receipt jobs for printer",
          "re-queuing retrying receipt job, printer back online",
          "failed to resume receipt jobs from database", "resuming receipt jobs from database"));
}

// Adds the job repository, an event recorder and one label printer to the shared fixture. The
// spooler is left to each test, since some need a ledger, no renderer, or rows stored before
// Start.
class LabelSpoolerTest : public SpoolerFixture {
 protected:
  void SetUp() override {
    SpoolerFixture::SetUp();
    jobs_ = std::make_unique<JobRepo>(*db_);
    events_.Attach(*bus_, kLabelTopics);
    printer_ = AddPrinter("Shelf", "label");
  }
  // The spooler holds references to the repositories, driver and clock, so it is stopped and
  // destroyed before the base fixture is torn down. It is null if the test never built one.
  void TearDown() override {
    if (spooler_) spooler_->Stop();
    spooler_.reset();
    SpoolerFixture::TearDown();
  }
  // Leaves Start to the caller, because SetActivity has to come first and some tests prepare more
  // state in between. A second call replaces the spooler, so the earlier one should be stopped by
  // then.
  Spooler& Make(SpoolerLedger* ledger = nullptr) {
    spooler_ = std::make_unique<Spooler>(*jobs_, *printers_, &driver_, renderer_.get(), bus_.get(),
                                         base::Logger(), ManualConfig(), &clock_);
    spooler_->SetActivity(ledger);
    return *spooler_;
  }
  SubmitRequest Req(const std::string& key, int copies = 1) {
    SubmitRequest r;
    r.IdempotencyKey = key;
    r.PrinterID = printer_.ID;
    r.Payload.ProductName = "Tea";
    r.Payload.Price = "3.10";
    // 50 × 30 mm at 203 dpi; the first queue test expects these figures to reach the driver
    // unchanged.
    r.LabelSpec = {50, 30, 203, "column"};
    r.Copies = copies;
    return r;
  }
  // Reads the stored row, not the queue's view of it. A failed read is reported and yields an
  // empty job, so the caller's checks fail instead of dereferencing an error.
  PrintJob Job(const std::string& id) {
    auto j = jobs_->Get(ctx_, id);
    EXPECT_THAT(j, IsOk());
    return j.ok() ? *j : PrintJob{};
  }
  // An event only shows that a step was announced; this waits until the queue has finished with
  // the job, so the row can be read. The ASSERT returns from this helper alone: after a timeout
  // the calling test carries on.
  void Idle() { ASSERT_TRUE(spooler_->WaitIdle(kWait)); }

  std::unique_ptr<JobRepo> jobs_;
  std::unique_ptr<Spooler> spooler_;
  EventRecorder events_;
  Printer printer_;
};

TEST_F(LabelSpoolerTest, CopiesTravelInOneJobAndOnePrint) {
  Make();
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  auto ids = spooler_->Submit(ctx_, Req("K", 5));
  ASSERT_THAT(ids, IsOk());
  ASSERT_THAT(*ids, SizeIs(1));
  ASSERT_TRUE(events_.WaitCount("print.job.printed", 1));
  Idle();
  PrintJob j = Job((*ids)[0]);
  EXPECT_EQ(j.Copies, 5);
  EXPECT_EQ(j.Status, "printed");
  EXPECT_FALSE(j.RenderedImage.empty());
  auto calls = driver_.Calls();
  // Five copies are one driver call with Copies set to 5, not five calls.
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].opts.Copies, 5);
  EXPECT_DOUBLE_EQ(calls[0].opts.LabelWidth, 50);
  EXPECT_DOUBLE_EQ(calls[0].opts.LabelHeight, 30);
  EXPECT_EQ(calls[0].opts.DPI, 203);
  EXPECT_THAT(events_.Topics(j.ID), ElementsAre("print.job.submitted", "print.job.rendering",
                                                "print.job.printing", "print.job.printed"));
  // Printed key: nothing stored again. Copies 0 stores one.
  auto again = spooler_->Submit(ctx_, Req("K", 5));
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, IsEmpty());
  auto zero = spooler_->Submit(ctx_, Req("Z", 0));
  ASSERT_THAT(zero, IsOk());
  EXPECT_EQ(Job((*zero)[0]).Copies, 1);

  // Voiding publishes voided; a partial void leaves the row printed.
  ASSERT_THAT(spooler_->PartialVoidJob(ctx_, j.ID, 2, "torn"), IsOk());
  EXPECT_EQ(Job(j.ID).Status, "printed");
  ASSERT_THAT(spooler_->VoidJob(ctx_, j.ID, "wrong price"), IsOk());
  // The count is 2 because the partial void published one event and the full void another.
  ASSERT_TRUE(events_.WaitCount("print.job.voided", 2));
  EXPECT_EQ(Job(j.ID).Status, "voided");
}

// The first spooler renders, keeps the image and fails in the driver; a second one over the same
// rows must print from that image. The clock is not advanced in between, so Start takes the job up
// although its 2 s backoff has not run out.
TEST_F(LabelSpoolerTest, StoredImagePrintsAfterRestartWithoutRendering) {
  driver_.FailPrints(printer_.Address, base::Error("device busy"));
  Make();
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  auto ids = spooler_->Submit(ctx_, Req("R"));
  ASSERT_THAT(ids, IsOk());
  ASSERT_TRUE(events_.WaitCount("print.job.retrying", 1));
  Idle();
  // Stopped before the next Make, so that two queues never work the same rows.
  spooler_->Stop();
  const std::string id = (*ids)[0];
  EXPECT_EQ(Job(id).Status, "retrying");
  EXPECT_EQ(Job(id).Attempts, 1);

  driver_.FailPrints(printer_.Address, std::nullopt);
  Make();
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  ASSERT_TRUE(events_.WaitCount("print.job.printed", 1));
  Idle();
  // Rendering appears once, ahead of the first printing; the second attempt goes straight to
  // printing.
  EXPECT_THAT(events_.Topics(id),
              ElementsAre("print.job.submitted", "print.job.rendering", "print.job.printing",
                          "print.job.retrying", "print.job.printing", "print.job.printed"));
  auto calls = driver_.Calls();
  ASSERT_THAT(calls, SizeIs(2));
  // The driver records refused calls too, so the failed and the successful attempt can be compared
  // byte for byte.
  EXPECT_EQ(calls[0].bytes, calls[1].bytes);
}

// The image kept from an earlier attempt needs no renderer; without it the
// job fails at once.
TEST_F(LabelSpoolerTest, RendererUnavailableMattersOnlyWithoutAStoredImage) {
  auto payload = MarshalLabelPayload(LabelPayload{.ProductName = "Tea"});
  ASSERT_THAT(payload, IsOk());
  // These rows are saved directly and never go through Submit, so their events have no submitted
  // in front. Start finds them in the database.
  PrintJob kept{.IdempotencyKey = "kept", .PrinterID = printer_.ID, .Payload = *payload};
  PrintJob bare{.IdempotencyKey = "bare", .PrinterID = printer_.ID, .Payload = *payload};
  ASSERT_THAT(jobs_->Save(ctx_, kept), IsOk());
  ASSERT_THAT(jobs_->Save(ctx_, bare), IsOk());
  // Four bytes are enough, since a stored image is handed to the driver as it is.
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
  ASSERT_THAT(jobs_->CacheImage(ctx_, kept.ID, png), IsOk());
  // Built by hand because Make always passes the fixture's renderer.
  spooler_ = std::make_unique<Spooler>(*jobs_, *printers_, &driver_, nullptr, bus_.get(),
                                       base::Logger(), ManualConfig(), &clock_);
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  ASSERT_TRUE(events_.WaitCount("print.job.printed", 1));
  ASSERT_TRUE(events_.WaitCount("print.job.failed", 1));
  Idle();
  EXPECT_EQ(Job(kept.ID).Status, "printed");
  EXPECT_THAT(events_.Topics(kept.ID), ElementsAre("print.job.printing", "print.job.printed"));
  ASSERT_THAT(driver_.Calls(), SizeIs(1));
  EXPECT_EQ(driver_.Calls()[0].bytes, png);
  EXPECT_EQ(Job(bare.ID).Status, "failed");
  EXPECT_EQ(Job(bare.ID).LastError.value_or(""), "renderer unavailable");
  EXPECT_EQ(Job(bare.ID).Attempts, 1);
}

// Every attempt fails with a retryable error. Attempts 1 to 19 each schedule another, and the 20th
// reaches the retry limit and fails the job, so the loop runs 19 times.
TEST_F(LabelSpoolerTest, RetryTimelineThenFailed) {
  driver_.FailPrints(printer_.Address, base::Error("timeout talking to printer"));
  Make();
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  auto ids = spooler_->Submit(ctx_, Req("T"));
  ASSERT_THAT(ids, IsOk());
  const std::string id = (*ids)[0];
  std::vector<int64_t> delays;
  for (int i = 1; i < 20; ++i) {
    ASSERT_TRUE(events_.WaitCount("print.job.retrying", static_cast<size_t>(i)));
    Idle();
    PrintJob j = Job(id);
    ASSERT_TRUE(j.NextRetryAt.has_value());
    // The clock moves only through Advance, so this difference is the exact backoff and not an
    // approximation.
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(*j.NextRetryAt - clock_.Now());
    delays.push_back(d.count());
    // Advancing by exactly the delay makes the job just due, so a job whose time equals now must
    // be picked up by the pass.
    clock_.Advance(d);
    spooler_->RunRetryPass(ctx_);
  }
  ASSERT_TRUE(events_.WaitCount("print.job.failed", 1));
  Idle();
  EXPECT_THAT(delays,
              ElementsAre(2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60));
  EXPECT_EQ(Job(id).Attempts, 20);
  EXPECT_EQ(Job(id).Status, "failed");
  EXPECT_EQ(events_.All().back().attempts, 20);
}

// The driver's text counts as permanent whatever its case, so the job fails on attempt 1 with no
// retry, and the text is stored unaltered.
TEST_F(LabelSpoolerTest, NotFoundFailsAtOnce) {
  driver_.FailPrints(printer_.Address, base::Error("Printer Not Found"));
  Make();
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  auto ids = spooler_->Submit(ctx_, Req("N"));
  ASSERT_THAT(ids, IsOk());
  ASSERT_TRUE(events_.WaitCount("print.job.failed", 1));
  Idle();
  EXPECT_EQ(Job((*ids)[0]).Attempts, 1);
  EXPECT_EQ(Job((*ids)[0]).LastError.value_or(""), "Printer Not Found");
}

// Two ledger outcomes: a refusal before rendering leaves the row held, and an error at the
// hand-over leaves it retrying.
TEST_F(LabelSpoolerTest, LedgerRefusalAndDeferralPublishNothing) {
  // The fake ledger writes its decisions to the job row through this callback, which is where the
  // held status comes from.
  FakeLedger ledger([&](const std::string& id, const std::string& s, const std::string& e) {
    (void)jobs_->UpdateStatus(ctx_, id, s, e);
  });
  ledger.admit = false;
  Make(&ledger);
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  auto held = spooler_->Submit(ctx_, Req("H"));
  ASSERT_THAT(held, IsOk());
  Idle();
  EXPECT_EQ(Job((*held)[0]).Status, "held");
  ledger.admit = true;
  ledger.submitErr = base::Error("printer probe failed");
  auto deferred = spooler_->Submit(ctx_, Req("D"));
  ASSERT_THAT(deferred, IsOk());
  // The deferral has no event of its own to wait for, so the test waits for rendering, the last
  // one published, and lets Idle cover the rest.
  ASSERT_TRUE(events_.WaitCount("print.job.rendering", 1));
  Idle();
  EXPECT_EQ(Job((*deferred)[0]).Status, "retrying");
  // A deferral does not use up an attempt, unlike a driver failure.
  EXPECT_EQ(Job((*deferred)[0]).Attempts, 0);
  EXPECT_THAT(events_.Topics((*held)[0]), ElementsAre("print.job.submitted"));
  // Deferred before the hand-over, it never reached printing.
  EXPECT_THAT(events_.Topics((*deferred)[0]),
              ElementsAre("print.job.submitted", "print.job.rendering"));
  EXPECT_TRUE(driver_.Calls().empty());
  // Attribution came from the ledger.
  EXPECT_EQ(UnmarshalLabelPayload(Job((*held)[0]).Payload).Attribution.device_id, "device-1");
}

// The row is left at printing, as a process that died in mid-print would leave it, and the
// database is reopened so that nothing held in memory can help.
TEST_F(LabelSpoolerTest, CrashWhilePrintingResumes) {
  auto payload = MarshalLabelPayload(LabelPayload{.ProductName = "Tea"});
  ASSERT_THAT(payload, IsOk());
  PrintJob j{.IdempotencyKey = "C",
             .PrinterID = printer_.ID,
             .Payload = *payload,
             .LabelSpec = "{\"WidthMM\":50,\"HeightMM\":30,\"DPI\":203}",
             .Copies = 2};
  ASSERT_THAT(jobs_->Save(ctx_, j), IsOk());
  ASSERT_THAT(jobs_->UpdateStatus(ctx_, j.ID, "printing", ""), IsOk());
  ASSERT_THAT(db_->Close(), IsOk());
  auto reopened = store::Open((dir_ / "viza.db").string());
  ASSERT_THAT(reopened, IsOk());
  db_ = std::move(reopened).value();
  // Both repositories refer to the database just replaced, so they are rebuilt before a spooler
  // uses them.
  jobs_ = std::make_unique<JobRepo>(*db_);
  printers_ = std::make_unique<PrinterRepo>(*db_);
  Make();
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  ASSERT_TRUE(events_.WaitCount("print.job.printed", 1));
  Idle();
  EXPECT_EQ(Job(j.ID).Status, "printed");
  // The job is resumed as a whole: one call carrying both copies.
  ASSERT_THAT(driver_.Calls(), SizeIs(1));
  EXPECT_EQ(driver_.Calls()[0].opts.Copies, 2);
}

}  // namespace
}  // namespace viza::print::label_spooler_test
