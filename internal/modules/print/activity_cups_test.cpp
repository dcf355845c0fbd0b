// The ledger against a real CUPS scheduler with a PDF queue.
#include <cups/cups.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/testdriver_test.h"
#include "internal/testing/cupsd/cupsd.h"
#include "internal/testing/eventually.h"
#include "internal/testing/store_fixture.h"

namespace viza::print::activity_cups_test {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;

class ActivityCupsTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::cupsd::Shared(&why);
    ASSERT_NE(server_, nullptr) << testing::cupsd::Missing(why);
    StoreTest::SetUp();
    ASSERT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
    Exec(fmt::format("INSERT INTO printers (id, name, address) VALUES ('p1', 'PDF', '{}')",
                     server_->Queue()));
    cups_ = std::make_unique<drivers::CupsDriver>(base::Logger(), server_->Socket());
    hook_ = std::make_unique<HookDriver>(*cups_);
    // The probe sees a running queue; the queue is stopped only once the
    // ledger is past it, so that the job waits in CUPS for the test.
    hook_->beforePrint = [this] {
      EXPECT_THAT(server_->Command({"cupsdisable", server_->Queue()}), IsOk());
    };
    ledger_ = std::make_unique<Activity>(*db_, *hook_, nullptr, clock_);

    base::Image img;
    img.width = 200;
    img.height = 100;
    img.pixels.assign(static_cast<size_t>(img.width * img.height * 4), 255);
    auto png = base::EncodePNG(img);
    ASSERT_THAT(png, IsOk());
    png_.assign(png->begin(), png->end());
  }

  void TearDown() override {
    if (server_ == nullptr) return;
    EXPECT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
    StoreTest::TearDown();
  }

  // A receipt job handed over by a spooler worker.
  std::string SubmitReceipt(bool station) {
    print::ReceiptJob j;
    j.IdempotencyKey = "k-" + std::to_string(++keys_);
    j.PrinterID = "p1";
    j.Payload = station ? R"({"order_id":"o1","is_station_ticket":true})" : "{}";
    EXPECT_THAT(ReceiptJobRepo(*db_).Save(ctx_, j), IsOk());
    Exec(fmt::format("UPDATE receipt_jobs SET status = 'printing' WHERE id = '{}'", j.ID));
    drivers::PrintOpts opts;
    opts.LabelWidth = 72;
    opts.DPI = 203;
    EXPECT_THAT(ledger_->Submit(ctx_, j.ID, "p1", server_->Queue(), png_, opts), IsOk());
    return j.ID;
  }

  std::string Col(const std::string& id, const std::string& column) {
    return Text(fmt::format("SELECT {} FROM print_activity WHERE job_id = '{}'", column, id));
  }

  // The job's IPP state, looking at active jobs only or at the kept history too.
  int JobState(const std::string& ref, bool activeOnly) {
    http_t* http = httpConnect2(server_->Socket().c_str(), ippPort(), nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    if (http == nullptr) return -1;
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(http, &jobs, server_->Queue().c_str(), 0,
                         activeOnly ? CUPS_WHICHJOBS_ACTIVE : CUPS_WHICHJOBS_ALL);
    int state = -1;
    for (int i = 0; i < n; ++i) {
      if (ref == jobs[i].title) state = jobs[i].state;
    }
    cupsFreeJobs(n, jobs);
    httpClose(http);
    return state;
  }

  // Polls the scheduler, within a generous bound, until the job has printed.
  bool WaitUntilPrinted(const std::string& ref) {
    return viza::testing::Eventually([&] { return JobState(ref, false) == IPP_JSTATE_COMPLETED; },
                                     60s, 50ms);
  }

  // The PDF queue names its files from the title, in its own letter case.
  void RemovePDF(std::string ref) {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    ref = lower(ref);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server_->PDFDir(), ec)) {
      if (lower(e.path().filename().string()).find(ref) != std::string::npos) {
        std::filesystem::remove(e.path(), ec);
      }
    }
  }

  testing::cupsd::Server* server_ = nullptr;
  base::FakeClock clock_{std::chrono::floor<std::chrono::seconds>(base::Now())};
  std::unique_ptr<drivers::CupsDriver> cups_;
  std::unique_ptr<HookDriver> hook_;
  std::unique_ptr<Activity> ledger_;
  std::vector<uint8_t> png_;
  int keys_ = 0;
};

TEST_F(ActivityCupsTest, HeldReleasedAndCancelledJobs) {
  // An old station ticket waiting in CUPS is suspended there.
  const std::string ticket = SubmitReceipt(true);
  const std::string ticketRef = "Brisko-" + ticket;
  EXPECT_EQ(Col(ticket, "status"), "submitted");
  EXPECT_EQ(Col(ticket, "os_ref"), ticketRef);
  EXPECT_EQ(JobState(ticketRef, true), IPP_JSTATE_PENDING);
  clock_.Advance(31min);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(ticket, "status"), "held");
  EXPECT_EQ(Col(ticket, "completion_source"), "os");
  EXPECT_EQ(JobState(ticketRef, true), IPP_JSTATE_HELD);

  // With the queue running again, the held job stays held while another one
  // is submitted and cancelled by staff.
  ASSERT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
  const std::string receipt = SubmitReceipt(false);
  const std::string receiptRef = "Brisko-" + receipt;
  EXPECT_EQ(JobState(receiptRef, true), IPP_JSTATE_PENDING);
  ASSERT_THAT(ledger_->Cancel(ctx_, receipt), IsOk());
  EXPECT_EQ(Col(receipt, "status"), "cancelled");
  EXPECT_EQ(Col(receipt, "completion_source"), "os");
  EXPECT_EQ(JobState(receiptRef, true), -1) << "a cancelled job is still in the queue";
  auto st = cups_->JobStatus(ctx_, server_->Queue(), receiptRef);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, "cancelled");

  ASSERT_THAT(server_->Command({"cupsenable", server_->Queue()}), IsOk());
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(JobState(ticketRef, true), IPP_JSTATE_HELD);
  EXPECT_EQ(Col(ticket, "status"), "held");

  // Released, it prints and leaves the queue before the monitor looks; the
  // ledger still reads it as completed from the scheduler's history.
  ASSERT_THAT(ledger_->Release(ctx_, ticket), IsOk());
  EXPECT_EQ(Col(ticket, "status"), "submitted");
  ASSERT_TRUE(WaitUntilPrinted(ticketRef)) << server_->LogTail();
  EXPECT_EQ(JobState(ticketRef, true), -1);
  ASSERT_THAT(ledger_->Monitor(ctx_), IsOk());
  EXPECT_EQ(Col(ticket, "status"), "completed");
  EXPECT_EQ(Col(ticket, "completion_source"), "os");
  RemovePDF(ticketRef);
}

}  // namespace
}  // namespace viza::print::activity_cups_test
