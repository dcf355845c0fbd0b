/*
 * Feeds ReceiptJobWatch job events and compares the progress it reports, first by hand and then
 * behind a running queue. The hand-fed tests build the watch without a bus and call Observe
 * themselves, so the delivery order is exactly the one written down. The queue tests put a
 * ReceiptSpooler and the watch on one bus, with the watch built before the spooler starts so that
 * it misses no event. Events arrive on bus threads there, so those tests poll with Eventually or
 * wait for the queue to go idle before they compare.
 */
#include "internal/modules/print/job_watch.h"

#include <gmock/gmock.h>

#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/spooler_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::print {
// Failures print the counts, not bytes.
void PrintTo(const JobProgress& p, std::ostream* os) {
  *os << "{total " << p.Total << ", queued " << p.Queued << ", printing " << p.Printing
      << ", printed " << p.Printed << ", waiting " << p.Waiting << ", failed " << p.Failed
      << ", cancelled " << p.Cancelled << ", error \"" << p.Error << "\"}";
}
}  // namespace viza::print

namespace viza::print::job_watch_test {
namespace {

using base::testing::IsOk;
using ::viza::testing::Eventually;

// A one-line sale whose ids all derive from saleID, so "1" gives order-1 and ORD-1 and two sales
// never share them. The total equals the single line, 1 x 2.50.
ReceiptPayload Sale(const std::string& saleID) {
  ReceiptPayload p;
  p.store_id = "store-1";
  p.sale_id = saleID;
  p.order_id = "order-" + saleID;
  p.order_number = "ORD-" + saleID;
  p.currency = "NGN";
  p.line_items = {ReceiptLineItem{"", "Tea", "1", "2.50", "2.50"}};
  p.total = "2.50";
  return p;
}

// One job's events in the order a bus worker may hand them over.
TEST(ReceiptJobWatchTest, LaterNewsIsNeverUndoneByEarlierNews) {
  // The events are listed in delivery order, which may differ from the order they were published
  // in.
  struct Case {
    std::string name;
    std::vector<ReceiptJobEvent> events;
    JobProgress want;
  };
  // Sets no Seq, so Newer has to fall back on the pass and rank worked out from status and
  // attempts.
  auto ev = [](std::string status, int attempts, std::string err = {}) {
    return ReceiptJobEvent{.JobID = "j", .Status = status, .Attempts = attempts, .Error = err};
  };
  // Stamps a publication order on a copy of the event. Once both the kept and the new event carry
  // one, pass and rank no longer matter.
  auto seq = [](ReceiptJobEvent e, uint64_t n) {
    e.Seq = n;
    return e;
  };
  // Positional wants read total, queued, printing, printed. In "queued again, late failure news"
  // the queued event with 1 attempt is pass 2, rank 0, and the failure with 1 attempt is pass 1,
  // rank 4, so the failure is older and dropped. In "deferred by the ledger" the retrying event
  // with 0 attempts is pass 0 against pass 1 for rendering and would be dropped too; only its
  // sequence 3 over 2 lets it in.
  const std::vector<Case> cases = {
      {"in order", {ev("queued", 0), ev("printing", 0), ev("printed", 0)}, {1, 0, 0, 1}},
      {"queued after printed", {ev("printed", 0), ev("queued", 0)}, {1, 0, 0, 1}},
      {"printing after failed",
       {ev("failed", 1, "paper"), ev("printing", 0)},
       {.Total = 1, .Failed = 1, .Error = "paper"}},
      {"retry then printed",
       {ev("retrying", 1, "offline"), ev("rendering", 1), ev("printed", 1)},
       {1, 0, 0, 1}},
      {"retrying after the next pass began",
       {ev("rendering", 1), ev("retrying", 1, "offline")},
       {.Total = 1, .Printing = 1}},
      {"held at a paused printer",
       {ev("queued", 0), ev("held", 0, "paused")},
       {.Total = 1, .Waiting = 1, .Error = "paused"}},
      {"failed then queued again",
       {ev("failed", 1, "no printer"), ev("queued", 1)},
       {.Total = 1, .Queued = 1}},
      {"queued again, late failure news",
       {ev("queued", 1), ev("failed", 1, "no printer")},
       {.Total = 1, .Queued = 1}},
      {"never seen", {}, {.Total = 1, .Queued = 1}},
      // The ledger defers a pass without counting an attempt: the queue's
      // publication order tells the passes apart.
      {"deferred by the ledger",
       {seq(ev("rendering", 0), 2), seq(ev("retrying", 0, "away"), 3)},
       {.Total = 1, .Waiting = 1, .Error = "away"}},
      {"deferral news after the next pass began",
       {seq(ev("rendering", 0), 4), seq(ev("retrying", 0, "away"), 3)},
       {.Total = 1, .Printing = 1}},
      {"printed after deferrals, late news last",
       {seq(ev("retrying", 0, "away"), 3), seq(ev("printed", 0), 6), seq(ev("rendering", 0), 4)},
       {1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptJobWatch w(nullptr);
    for (const auto& e : c.events) w.Observe(e);
    const std::string id = "j";
    // The single id is passed as a span of length one. With no events the map has no entry for it,
    // which reads as queued.
    EXPECT_EQ(w.Progress({&id, 1}), c.want);
  }
}

TEST(ReceiptJobWatchTest, KeepsTheNewestJobsOnly) {
  ReceiptJobWatch w(nullptr);
  // The bound is inclusive, so 513 jobs go in for 512 places and exactly one, "0", is pushed out.
  for (size_t i = 0; i <= kWatchedJobs; ++i) {
    w.Observe({.JobID = std::to_string(i), .Status = "printed"});
  }
  const std::vector<std::string> ids = {"0", "1", std::to_string(kWatchedJobs)};
  // The dropped job "0" still counts in the total but reads as queued; "1" is now the oldest one
  // kept.
  EXPECT_EQ(w.Progress(ids), (JobProgress{.Total = 3, .Queued = 1, .Printed = 2}));
}

class ReceiptJobWatchQueueTest : public SpoolerFixture {
 protected:
  // The spooler holds the fixture's store, driver, renderer, bus and clock, so it is stopped and
  // destroyed before the base class tears down.
  void TearDown() override {
    if (spooler_) spooler_->Stop();
    spooler_.reset();
    SpoolerFixture::TearDown();
  }
  std::unique_ptr<ReceiptJobRepo> jobs_;
  std::unique_ptr<ReceiptSpooler> spooler_;
};

// The real queue on a real store: a receipt with no printer reads failed
// with the queue's reason, then printed once a printer is added.
TEST_F(ReceiptJobWatchQueueTest, FollowsAReceiptToItsEnd) {
  jobs_ = std::make_unique<ReceiptJobRepo>(*db_);
  // Declared before the watch, whose callback writes to it from a bus worker. The watch is
  // destroyed first, and its destructor ends deliveries.
  std::atomic<int> changes{0};
  ReceiptJobWatch watch(bus_.get(), [&] { ++changes; });
  spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                              bus_.get(), base::Logger(), ManualConfig(),
                                              DefaultReceiptConfig(), &clock_);
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  // Two copies become two jobs with an id each, so Done needs both of them to settle.
  auto ids = spooler_->Submit(ctx_, {.IdempotencyKey = "k", .Payload = Sale("1"), .Copies = 2});
  ASSERT_THAT(ids, IsOk());
  ASSERT_EQ(ids->size(), 2u);
  ASSERT_TRUE(Eventually([&] { return watch.Progress(*ids).Done(); }))
      << "still " << watch.Progress(*ids).Queued << " queued";
  JobProgress p = watch.Progress(*ids);
  EXPECT_EQ(p.Failed, 2);
  EXPECT_EQ(p.Error, "resolve receipt printer: no receipt printer is set up on this till");
  EXPECT_GT(changes.load(), 0);

  AddPrinter("Front", "receipt");
  ASSERT_THAT(bus_->Publish(ctx_, kTopicPrinterConfigChanged), IsOk());
  // The same two ids move from failed to printed: the watch lets a later pass replace a failure,
  // so Done is not final.
  ASSERT_TRUE(Eventually([&] { return watch.Progress(*ids).Printed == 2; }))
      << "printed " << watch.Progress(*ids).Printed << ", failed " << watch.Progress(*ids).Failed;
  EXPECT_EQ(driver_.Calls().size(), 2u);

  watch.Stop();
  auto later = spooler_->Submit(ctx_, {.IdempotencyKey = "later", .Payload = Sale("2")});
  ASSERT_THAT(later, IsOk());
  ASSERT_TRUE(spooler_->WaitIdle(kWait));
  // The job was stored and run after Stop, so the watch has no entry for it and falls back to
  // queued, whatever the queue did with it.
  EXPECT_EQ(watch.Progress(*later).Queued, 1) << "a stopped watch sees nothing";
}

// With the ledger, a printer that is away defers the receipt: it reads as
// waiting with the reason at every pass it stays away, then printed, once,
// when the printer is back.
TEST_F(ReceiptJobWatchQueueTest, ADeferredReceiptWaitsWithItsReasonThenPrintsOnce) {
  jobs_ = std::make_unique<ReceiptJobRepo>(*db_);
  Printer p = AddPrinter("Front", "receipt");
  driver_.SetStatus(p.Address, {.Online = false, .Error = "stopped"});
  Activity activity(*db_, driver_, nullptr, clock_);
  ActivityLedger ledger(activity);
  ReceiptJobWatch watch(bus_.get());
  // After the watch: on the one bus worker it sees each event after the watch did.
  EventRecorder events;
  events.Attach(*bus_, {"receipt.job.retrying"});
  spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                              bus_.get(), base::Logger(), ManualConfig(),
                                              DefaultReceiptConfig(), &clock_);
  // Set before Start, so the very first pass already asks the ledger about the printer.
  spooler_->SetActivity(&ledger);
  ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  auto ids = spooler_->Submit(ctx_, {.IdempotencyKey = "k", .Payload = Sale("1")});
  ASSERT_THAT(ids, IsOk());
  ASSERT_EQ(ids->size(), 1u);
  const JobProgress waiting{
      .Total = 1, .Waiting = 1, .Error = "Printer unavailable; retained in Viza"};
  // Each turn checks one deferral and then starts the next pass by hand, so the last turn has
  // already started a third. The wait for Printed below does not depend on which pass prints.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(::testing::Message() << "pass " << pass << " with the printer away");
    // The pass's own deferral news, not the last pass's.
    ASSERT_TRUE(Eventually([&] { return events.Topics((*ids)[0]).size() >= size_t(pass); }))
        << events.Topics((*ids)[0]).size() << " deferrals seen";
    ASSERT_TRUE(spooler_->WaitIdle(std::chrono::seconds(60)));
    EXPECT_EQ(watch.Progress(*ids), waiting);
    EXPECT_TRUE(driver_.Calls().empty());
    // The ledger's retry time passes: the next pass finds the printer away again.
    clock_.Advance(std::chrono::seconds(31));
    spooler_->RunRetryPass(ctx_);
  }

  driver_.SetStatus(p.Address, {.Online = true});
  ASSERT_THAT(
      bus_->Publish(ctx_, kTopicPrinterStatusChanged, PrinterStatusEvent{p.ID, {.Online = true}}),
      IsOk());
  ASSERT_TRUE(Eventually([&] { return watch.Progress(*ids).Printed == 1; }))
      << ::testing::PrintToString(watch.Progress(*ids));
  ASSERT_TRUE(spooler_->WaitIdle(std::chrono::seconds(60)));
  // Later passes and another printer-online event print nothing more.
  clock_.Advance(std::chrono::seconds(31));
  spooler_->RunRetryPass(ctx_);
  ASSERT_THAT(
      bus_->Publish(ctx_, kTopicPrinterStatusChanged, PrinterStatusEvent{p.ID, {.Online = true}}),
      IsOk());
  ASSERT_TRUE(spooler_->WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(driver_.Calls().size(), 1u);
  // Compares every field, so the earlier waiting reason must be gone as well: Progress takes Error
  // only from jobs that are failed or waiting now.
  EXPECT_EQ(watch.Progress(*ids), (JobProgress{.Total = 1, .Printed = 1}));
}

}  // namespace
}  // namespace viza::print::job_watch_test
