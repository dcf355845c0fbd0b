/*
 * Runs the print service against fake drivers, a real database and bus, and once against a real
 * CUPS scheduler. The polling tests record status events, which may arrive on another thread, and
 * so wait for a count before reading them. A driver whose probe hangs for one address shows that a
 * stuck printer neither blocks the round nor the shutdown. The test print cases check what reaches
 * the driver: size, DPI, document name, and nothing at all when the paper profile is refused.
 */
#include "internal/modules/print/print_service.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "internal/base/task.h"
#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/modules/print/render/money.h"
#include "internal/modules/print/render/receipt_sections.h"
#include "internal/modules/print/spooler_fixture_test.h"
#include "internal/testing/cupsd/cupsd.h"

namespace viza::print::print_service_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::SizeIs;

// The fake driver, but one printer's status probe hangs until its context ends.
class HangingProbeDriver : public drivers::PrinterDriver {
 public:
  void AddPrinter(const std::string& name) { inner.AddPrinter(name); }
  void SetStatus(const std::string& name, drivers::PrinterStatus st) { inner.SetStatus(name, st); }

  base::Result<std::vector<drivers::PrinterInfo>> Discover(const base::Context& ctx) override {
    return inner.Discover(ctx);
  }
  std::string ID() const override { return inner.ID(); }
  base::Status Print(const base::Context& ctx, std::string_view printer,
                     std::span<const uint8_t> png, const drivers::PrintOpts& opts) override {
    return inner.Print(ctx, printer, png, opts);
  }
  base::Status PrintPDF(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> pdf, const drivers::PrintOpts& opts) override {
    return inner.PrintPDF(ctx, printer, pdf, opts);
  }
  base::Status PrintRaw(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> raw, const drivers::PrintOpts& opts) override {
    return inner.PrintRaw(ctx, printer, raw, opts);
  }
  base::Result<drivers::PrinterStatus> Status(const base::Context& ctx,
                                              std::string_view printer) override {
    // Matches the address and not the name: the fixture appends "-queue", so a test gets the
    // hanging printer by adding one called "Stuck".
    if (printer == "Stuck-queue") {
      // Raised before the wait, so a test can act while the probe is surely in progress.
      stuckProbed.Raise();
      ctx.Wait();
      // Carries the context's own reason, which lets a test tell a timeout from a cancel.
      return base::Error("probe interrupted: " + ctx.Err().error().Message());
    }
    return inner.Status(ctx, printer);
  }

  drivers::FakeDriver inner;
  // Raised once the stuck printer's probe has begun.
  base::Signal stuckProbed;
};

// Subscribers may use the topic by its text, as the CUPS test does with job topics, so a rename
// stops the build here.
static_assert(kTopicPrinterStatusChanged.Name() == "printer.status.changed");

// Collects status events under a lock, since the publisher may run on another thread. Tests call
// WaitCount first and then All, which hands out a copy that later events cannot change.
class StatusRecorder {
 public:
  explicit StatusRecorder(events::Bus& bus) {
    unsub_ = bus.Subscribe(kTopicPrinterStatusChanged,
                           [this](const base::Context&, const PrinterStatusEvent& e) {
                             std::lock_guard lock(mu_);
                             seen_.push_back(e);
                             cv_.notify_all();
                             return base::Status();
                           });
  }
  // The handler holds a pointer to this object, so it must be unsubscribed before the members are
  // destroyed. The bus has to outlive the recorder.
  ~StatusRecorder() { unsub_(); }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    // Returns false when the time runs out, so a missing event fails the test and does not hang
    // it.
    return cv_.wait_for(lock, kWait, [&] { return seen_.size() >= n; });
  }
  std::vector<PrinterStatusEvent> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PrinterStatusEvent> seen_;
  events::Unsubscribe unsub_;
};

class PrintServiceTest : public SpoolerFixture {
 protected:
  // Registers the queue with both fakes, so a test can build its service on either one.
  Printer Add(const std::string& name, const std::string& type) {
    Printer p = AddPrinter(name, type);
    driver_.AddPrinter(p.Address);
    hanging_.AddPrinter(p.Address);
    return p;
  }
  HangingProbeDriver hanging_;
};

// Unchanged statuses are announced again: two rounds over two printers give four events, in the
// order A, B, A, B. The count of exactly four also proves that the round without printers
// published nothing.
TEST_F(PrintServiceTest, EveryPollAnnouncesEveryPrinter) {
  StatusRecorder rec(*bus_);
  // An interval of zero selects the default, checked just below. Polls are made by hand here, so
  // the interval never runs.
  PrintService svc(hanging_, *printers_, bus_.get(), base::Logger(), std::chrono::nanoseconds(0),
                   &clock_);
  EXPECT_EQ(svc.PollInterval(), std::chrono::seconds(10));
  svc.StopPolling();  // before StartPolling: nothing to stop

  // No printers: nothing published.
  svc.PollOnce(ctx_);
  Printer a = Add("A", "label");
  Printer b = Add("B", "receipt");
  drivers::PrinterStatus out;
  out.Online = false;
  out.Error = "Offline";
  // Here the probe succeeds and reports the printer offline, unlike the hanging probe, where the
  // service has to make up the status itself.
  hanging_.SetStatus(b.Address, out);
  svc.PollOnce(ctx_);
  svc.PollOnce(ctx_);
  ASSERT_TRUE(rec.WaitCount(4));
  auto all = rec.All();
  ASSERT_THAT(all, SizeIs(4));
  EXPECT_EQ(all[0].PrinterID, a.ID);
  EXPECT_TRUE(all[0].Status.Online);
  EXPECT_EQ(all[1].PrinterID, b.ID);
  EXPECT_FALSE(all[1].Status.Online);
  EXPECT_EQ(all[1].Status.LastSeen, clock_.Now());
  EXPECT_EQ(all[3].PrinterID, b.ID);
  // The same outcome must be in the database, not only on the bus.
  EXPECT_EQ(Text("SELECT status FROM printers WHERE id = '" + b.ID + "'"), "offline");
  EXPECT_EQ(Text("SELECT last_error FROM printers WHERE id = '" + b.ID + "'"), "Offline");
}

TEST_F(PrintServiceTest, HungProbeCountsAsOfflineAndDoesNotStallThePoll) {
  StatusRecorder rec(*bus_);
  // With an hour between ticks, only the immediate first round falls within the test, so the two
  // events are one for each printer.
  PrintService svc(hanging_, *printers_, bus_.get(), base::Logger(), std::chrono::hours(1),
                   &clock_);
  // Short enough to let the hanging probe expire quickly, and the only thing that ends it here, as
  // polling is stopped only after both events have come.
  svc.SetProbeTimeout(std::chrono::milliseconds(50));
  Printer stuck = Add("Stuck", "receipt");
  Printer z = Add("Zed", "label");
  svc.StartPolling(ctx_);
  ASSERT_TRUE(rec.WaitCount(2));
  svc.StopPolling();
  auto all = rec.All();
  EXPECT_EQ(all[0].PrinterID, stuck.ID);
  EXPECT_FALSE(all[0].Status.Online);
  // The probe's error text is passed on unchanged as the status error, and its ending shows that
  // the time limit struck, not a cancel.
  EXPECT_EQ(all[0].Status.Error, "probe interrupted: context deadline exceeded");
  EXPECT_EQ(all[1].PrinterID, z.ID);
  EXPECT_TRUE(all[1].Status.Online);
}

TEST_F(PrintServiceTest, StopPollingEndsAHungProbe) {
  PrintService svc(hanging_, *printers_, bus_.get(), base::Logger(), std::chrono::hours(1),
                   &clock_);
  // Far beyond the test's patience, so only the cancel from StopPolling can end the probe in time.
  svc.SetProbeTimeout(std::chrono::hours(1));
  Add("Stuck", "receipt");
  // A context of the test's own, kept as a way out if StopPolling does not end the probe.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  svc.StartPolling(ctx);
  // Without this the stop could come before the probe began, and the test would pass without
  // meeting a hung one.
  ASSERT_TRUE(hanging_.stuckProbed.WaitFor(kWait)) << "the probe never began";

  // StopPolling returns: the probe ends with the loop's context.
  base::Signal stopped;
  // Run on its own thread, so a StopPolling that blocks shows up as a timed-out wait and not as a
  // test that never ends.
  std::thread stopper([&] {
    svc.StopPolling();
    stopped.Raise();
  });
  const bool returned = stopped.WaitFor(kWait);
  cancel();  // frees a probe that StopPolling failed to end
  // Joined before the expectation, because the thread uses locals of this test and destroying a
  // joinable thread ends the program.
  stopper.join();
  EXPECT_TRUE(returned) << "StopPolling waited on the hung probe";
}

TEST_F(PrintServiceTest, TestPrints) {
  PrintService svc(driver_, *printers_, bus_.get(), base::Logger(), std::chrono::seconds(0),
                   &clock_);
  ASSERT_NE(svc.Renderer(), nullptr);
  Printer both = Add("Both", "both");
  Printer receipt = Add("Till", "receipt");
  Printer bad = Add("Bad", "receipt");

  ASSERT_THAT(svc.TestPrint(ctx_, both.ID), IsOk());
  ASSERT_THAT(svc.TestPrint(ctx_, receipt.ID), IsOk());
  auto calls = driver_.Calls();
  ASSERT_THAT(calls, SizeIs(2));
  // The "both" printer gets the label test page at its label size.
  EXPECT_EQ(calls[0].printer, "Both-queue");
  EXPECT_DOUBLE_EQ(calls[0].opts.LabelWidth, 50);
  EXPECT_DOUBLE_EQ(calls[0].opts.LabelHeight, 30);
  EXPECT_EQ(calls[0].opts.DPI, 203);
  // The receipt printer gets the test receipt on the default paper.
  EXPECT_DOUBLE_EQ(calls[1].opts.LabelWidth, 72);
  EXPECT_DOUBLE_EQ(calls[1].opts.LabelHeight, 0);
  EXPECT_EQ(calls[1].opts.DPI, 300);
  EXPECT_EQ(calls[1].opts.Copies, 1);

  // With a receipt spooler, its paper is the default.
  ReceiptJobRepo jobs(*db_);
  // The 48 mm printable width, not the 58 mm paper width, is what the driver should be given as
  // the label width.
  ReceiptConfig narrow;
  narrow.PaperWidthMM = 58;
  narrow.PrintableWidthMM = 48;
  narrow.DPI = 203;
  ReceiptSpooler spool(jobs, *printers_, *db_, &driver_, svc.Renderer(), bus_.get(), base::Logger(),
                       {}, narrow, &clock_);
  svc.SetReceiptSpooler(&spool);
  ASSERT_THAT(svc.TestPrint(ctx_, receipt.ID), IsOk());
  EXPECT_DOUBLE_EQ(driver_.Calls().back().opts.LabelWidth, 48);

  // A stored profile out of bounds: the bounds error, nothing printed.
  Exec("INSERT INTO settings (key, value, updated_at) VALUES ('" + ReceiptConfigKey(bad.ID) +
       "', '{\"PaperWidthMM\": 500, \"PrintableWidthMM\": 400, \"DPI\": 300, "
       "\"MarginMM\": 3, \"LogoMaxHeightMM\": 15}', datetime('now'))");
  // Counts the calls so far, so that the check after the refused print shows nothing was sent.
  const size_t before = driver_.Calls().size();
  EXPECT_THAT(svc.TestPrint(ctx_, bad.ID), base::testing::ErrorIs(kInvalidReceiptPaper));
  EXPECT_EQ(driver_.Calls().size(), before);
  EXPECT_THAT(svc.TestPrint(ctx_, "nope"), HasErrorText("printer \"nope\" not found"));
}

// The test receipt's money is the store's, in the form its sale receipts
// print ("TOTAL (NGN)"), not a fixed dollar sign.
TEST_F(PrintServiceTest, TheTestReceiptIsInTheStoresMoney) {
  struct Case {
    std::string currency;
    std::string total;
    std::string symbol;
  };
  // An unknown currency falls back to the dollar sign; a known one gives its symbol in the payload
  // but its code in the total's label.
  for (const Case& c : std::vector<Case>{{"NGN", "TOTAL (NGN)", "\u20a6"},
                                         {"GBP", "TOTAL (GBP)", "\u00a3"},
                                         {"", "TOTAL ($)", "$"}}) {
    SCOPED_TRACE(c.currency);
    // The callback refers to the loop's case, which holds because the service lives only within
    // the same round.
    PrintService svc(driver_, *printers_, bus_.get(), base::Logger(), std::chrono::seconds(0),
                     &clock_, [&] { return c.currency; });
    const ReceiptPayload p = svc.TestReceipt();
    EXPECT_EQ(p.currency_symbol, c.symbol);
    // Goes through the same display step and totals rows as a drawn receipt, so the label is
    // checked without reading an image. The total is the last row.
    const auto rows = totalsRows(receiptDisplayPayload(p));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().left, c.total);
  }
}

TEST_F(PrintServiceTest, TestPrintWithLedgerIsRecordedAsExternalOutput) {
  PrintService svc(driver_, *printers_, bus_.get(), base::Logger(), std::chrono::seconds(0),
                   &clock_);
  Printer till = Add("Till", "receipt");
  ReceiptJobRepo jobs(*db_);
  ReceiptSpooler spool(jobs, *printers_, *db_, &driver_, svc.Renderer(), bus_.get(), base::Logger(),
                       {}, DefaultReceiptConfig(), &clock_);
  Activity activity(*db_, driver_, nullptr, clock_);
  ActivityLedger ledger(activity);
  // The ledger is what changes the route: with a spooler alone, as in the test above, the print
  // goes straight to the driver and leaves no record.
  spool.SetActivity(&ledger);
  svc.SetReceiptSpooler(&spool);

  ASSERT_THAT(svc.TestPrint(ctx_, till.ID), IsOk());
  auto calls = driver_.Calls();
  ASSERT_THAT(calls, SizeIs(1));
  std::string jobID, queue, kind, printerID;
  // The row is read back for its job id, which must then appear in the name of the document the
  // driver received.
  ASSERT_THAT(db_->QueryRow(ctx_, "SELECT job_id, queue, kind, printer_id FROM print_activity")
                  .Scan(jobID, queue, kind, printerID),
              IsOk());
  EXPECT_EQ(queue, "external");
  EXPECT_EQ(kind, "test");
  EXPECT_EQ(printerID, till.ID);
  // The document carries the ledger's name, so the monitor can find it.
  EXPECT_EQ(calls[0].opts.DocumentName, "Brisko-" + jobID);
}

// One receipt end to end: queue, renderer, the CUPS driver and a real
// scheduler with a PDF queue.
TEST_F(PrintServiceTest, ReceiptPrintsThroughCups) {
  std::string why;
  testing::cupsd::Server* server = testing::cupsd::Shared(&why);
  ASSERT_NE(server, nullptr) << testing::cupsd::Missing(why);
  // The server is shared, so the queue is enabled first in case it was left stopped; a stopped
  // queue would hold the job.
  ASSERT_THAT(server->Command({"cupsenable", server->Queue()}), IsOk());
  drivers::CupsDriver cups(base::Logger(), server->Socket());
  Printer p;
  // Saved by hand and not through Add, because the address must be the real queue's name.
  p.Name = "Till";
  p.Driver = "os_driver";
  p.Address = server->Queue();
  p.Type = "receipt";
  p.Status = "unknown";
  ASSERT_THAT(printers_->Save(ctx_, p), IsOk());

  namespace fs = std::filesystem;
  // The queue names files after the job title, so count the files written
  // since the test began.
  const auto start = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  // Uses the forms that report errors by code, so an unreadable folder or a file that vanishes
  // during the count does not throw.
  auto pdfs = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server->PDFDir(), ec)) {
      std::error_code tec;
      n += e.path().extension() == ".pdf" && e.last_write_time(tec) >= start ? 1 : 0;
    }
    return n;
  };
  // Zero is right even with older files in the folder, since the count skips those written before
  // the start.
  const size_t before = 0;

  ReceiptJobRepo jobs(*db_);
  EventRecorder events;
  // Attached before the spooler starts, so no job event can be missed.
  events.Attach(*bus_, {"receipt.job.printed", "receipt.job.failed", "receipt.job.retrying"});
  ReceiptSpooler spool(jobs, *printers_, *db_, &cups, renderer_.get(), bus_.get(), base::Logger(),
                       SpoolerFixture::ManualConfig(), DefaultReceiptConfig());
  ASSERT_THAT(spool.Start(ctx_), IsOk());
  ReceiptPayload sale;
  sale.store_id = "store-1";
  sale.sale_id = "e2e";
  sale.store_name = "Corner Shop";
  sale.order_id = "1001";
  sale.order_date = "2026-12-15T10:00:00Z";
  sale.currency = "EUR";
  sale.line_items = {ReceiptLineItem{"", "Coffee", "1", "2.50", "2.50"}};
  sale.total = "2.50";
  auto ids = spool.Submit(ctx_, {.IdempotencyKey = "e2e", .PrinterID = p.ID, .Payload = sale});
  ASSERT_THAT(ids, IsOk());
  ASSERT_THAT(*ids, SizeIs(1));
  // Waits until the queue is idle, so the job's state read next is final.
  ASSERT_TRUE(spool.WaitIdle(kWait));
  auto job = jobs.Get(ctx_, (*ids)[0]);
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->Status, "printed") << job->LastError.value_or("");
  EXPECT_TRUE(events.WaitCount("receipt.job.printed", 1));
  spool.Stop();

  // The scheduler turns it into a PDF.
  auto [wctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(60));
  // "Printed" covers the hand-over to the scheduler, which writes the file in its own time. The
  // loop looks again every 100 ms, within the 60 seconds of the context.
  while (pdfs() <= before && wctx.WaitFor(std::chrono::milliseconds(100))) {
  }
  cancel();
  EXPECT_GT(pdfs(), before) << server->LogTail();
}

}  // namespace
}  // namespace viza::print::print_service_test
