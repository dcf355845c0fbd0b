/*
 * Drives the real panel over a ledger on a test database, through drawn text and clicks. A click
 * is read by the frame after it, which starts a load; Settle then draws until the load has landed,
 * and only after that are rows, messages and database columns checked. The tests cover paging and
 * the timed reload, the confirmed cancellation, the row actions and the printer filter.
 */
#include "internal/ui/panels/print/activity_panel.h"

#include "internal/modules/print/receipt_jobs.h"
#include "internal/ui/panels/print/jobs_fixture_test.h"

namespace viza::ui::print::activity_panel_test {
namespace {

using jobs_fixture::IsOk;
using namespace std::chrono_literals;
namespace vp = viza::print;

class ActivityPanelTest : public jobs_fixture::JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    // The ledger has to exist before the panel, which keeps a reference to it. UTC makes the row
    // times independent of the machine's zone.
    MakeLedger(win_);
    panel_ =
        std::make_unique<ActivityPanel>(*ledger_, frame_, log_.Logger(), base::TimeZone::UTC());
  }
  void StopPanels() override { panel_.reset(); }

  gui::Dimensions Frame() {
    return JobsTest::Frame([&](gui::Context& c) { return panel_->Layout(c, th_); });
  }
  bool Until(const std::function<bool()>& pred) {
    return JobsTest::Until([&](gui::Context& c) { return panel_->Layout(c, th_); }, pred);
  }
  // Frames until the running load's result has been taken.
  void Settle() {
    // ASSERT leaves only this helper, so a load that never ends fails here and the test body goes
    // on. The extra frame draws the settled state that the text checks read.
    ASSERT_TRUE(Until([&] { return !panel_->busy(); }));
    Frame();
  }
  std::string SaveReceipt(const std::string& printer) {
    vp::ReceiptJob j;
    // The counter keeps the idempotency keys distinct, so two receipts in one test stay two jobs.
    j.IdempotencyKey = "r-" + std::to_string(++keys_);
    j.PrinterID = printer;
    j.Payload = "{}";
    EXPECT_THAT(vp::ReceiptJobRepo(*db_).Save(ctx_, j), IsOk());
    return j.ID;
  }

  // Every command reports success with empty output, so nothing reaches a real print queue.
  vp::drivers::WinPrintDriver win_{base::Logger(),
                                   [](const base::Context&, const vp::drivers::Command&) {
                                     return vp::drivers::CommandOutput{"", base::OkStatus()};
                                   }};
  std::unique_ptr<ActivityPanel> panel_;
};

TEST_F(ActivityPanelTest, PagesOf200RowsAndAnEmptyNextPage) {
  printerID_ = AddPrinter("Front", "front-queue");
  // Exactly one full page: enough for Next to be enabled, with nothing left for page 2.
  for (int i = 0; i < 200; ++i) SaveJob("pending");
  Frame();
  EXPECT_TRUE(panel_->busy()) << "the first frame starts a load";
  Settle();
  ASSERT_EQ(panel_->jobs().size(), 200u);
  EXPECT_TRUE(HasText("200 jobs | page 1"));
  EXPECT_EQ(fr_.RedrawAt(), fr_.Now() + 15s) << "the view asks to be drawn again in 15 s";

  ClickText("Next");
  Frame();
  // The offset moves in the frame that reads the click; the rows follow once the load has landed.
  EXPECT_EQ(panel_->offset(), 200);
  Settle();
  EXPECT_TRUE(HasText("0 jobs | page 2"));
  // Next is disabled now; Previous goes back to the first page.
  ClickText("Next");
  Frame();
  EXPECT_EQ(panel_->offset(), 200);
  EXPECT_FALSE(panel_->busy());
  ClickText("Previous");
  Frame();
  EXPECT_EQ(panel_->offset(), 0);
  Settle();
  EXPECT_TRUE(HasText("200 jobs | page 1"));
  ClickText("Previous");
  Frame();
  EXPECT_FALSE(panel_->busy()) << "Previous is disabled on the first page";

  // The view reloads on its own 15 s after the last load started.
  fr_.Advance(15s);
  Frame();
  EXPECT_TRUE(panel_->busy());
  Settle();
}

// The two label jobs sit on different printers and in different states, and the receipt is in
// another table, so one confirmation has to reach all three. The dropdown is left on "All
// printers".
TEST_F(ActivityPanelTest, ConfirmedCancellationForAllPrintersCancelsWaitingLabelAndReceiptJobs) {
  printerID_ = AddPrinter("Front", "front-queue");
  vp::PrintJob a = SaveJob("pending");
  printerID_ = AddPrinter("Back", "back-queue");
  vp::PrintJob b = SaveJob("retrying");
  const std::string r = SaveReceipt(printerID_);
  Frame();
  Settle();
  ASSERT_EQ(panel_->jobs().size(), 3u);

  ClickText("Cancel waiting");
  Frame();
  ASSERT_TRUE(
      HasText("Cancel all waiting Viza jobs for the selected printer? Already-submitted "
              "OS jobs are unchanged."));
  // Declining closes the question without cancelling; the second round goes through with it.
  ClickText("Keep waiting");
  Frame();
  EXPECT_FALSE(panel_->confirmWaiting());
  ClickText("Cancel waiting");
  Frame();
  ClickText("Confirm cancellation");
  Frame();
  EXPECT_FALSE(panel_->confirmWaiting());
  Settle();
  EXPECT_EQ(panel_->message(), "Queue updated");
  EXPECT_TRUE(HasText("Queue updated"));
  EXPECT_EQ(Col("SELECT status FROM print_jobs WHERE id = '" + a.ID + "'"), "cancelled");
  EXPECT_EQ(Col("SELECT status FROM print_jobs WHERE id = '" + b.ID + "'"), "cancelled");
  EXPECT_EQ(Col("SELECT status FROM receipt_jobs WHERE id = '" + r + "'"), "cancelled");
  EXPECT_EQ(Col("SELECT last_error FROM receipt_jobs WHERE id = '" + r + "'"),
            "Waiting work cancelled by staff");
}

TEST_F(ActivityPanelTest, RowActionsGoThroughTheLedgerAndShowItsErrors) {
  printerID_ = AddPrinter("Front", "front-queue");
  vp::PrintJob held = SaveJob("held");
  // Sets the ledger's own row to held as well; the cancel check at the end reads that row.
  Exec("UPDATE print_activity SET status = 'held' WHERE job_id = '" + held.ID + "'");
  Frame();
  Settle();
  ASSERT_TRUE(HasText("Release"));
  EXPECT_TRUE(HasTextPart(" | Unattributed / automatic | Front | 1 copy | "));

  // Pause, then resume, the row's printer.
  ClickText("Pause Viza queue");
  Frame();
  Settle();
  EXPECT_TRUE(ledger_->Paused(ctx_, printerID_));
  EXPECT_TRUE(HasText("Resume Viza queue"));
  ClickText("Resume Viza queue");
  Frame();
  Settle();
  EXPECT_FALSE(ledger_->Paused(ctx_, printerID_));
  EXPECT_TRUE(HasText("Pause Viza queue"));

  // Releasing while paused is refused; the ledger's text is the message.
  ASSERT_THAT(ledger_->Pause(ctx_, printerID_, true), IsOk());
  ClickText("Release");
  Frame();
  Settle();
  EXPECT_EQ(panel_->message(), "resume this printer before releasing a job");

  // The printer is still paused here: cancelling works where releasing was refused.
  ClickText("Cancel");
  Frame();
  Settle();
  EXPECT_EQ(panel_->message(), "Queue updated");
  EXPECT_EQ(Col("SELECT status FROM print_activity WHERE job_id = '" + held.ID + "'"), "cancelled");
  EXPECT_FALSE(HasText("Release"));
}

TEST_F(ActivityPanelTest, ChoosingAPrinterHidesOtherRowsAtOnceAndKeepsButtonsOfThePageOnly) {
  printerID_ = AddPrinter("Front", "front-queue");
  SaveJob("pending", 1, 0s, "front one");
  SaveJob("pending", 1, 0s, "front two");
  const std::string front = printerID_;
  printerID_ = AddPrinter("Back", "back-queue");
  SaveJob("pending", 1, 0s, "back one");
  Frame();
  Settle();
  ASSERT_EQ(panel_->jobs().size(), 3u);
  EXPECT_EQ(panel_->buttonSets(), 3u);
  // "Back" comes before "Front" although it was added later.
  EXPECT_EQ(panel_->printerDD.Items, (std::vector<std::string>{"All printers", "Back", "Front"}));

  ClickText("All printers");
  Frame();
  ClickText("Back");
  Frame();
  // The dropdown takes the choice while it is laid out, after Layout has compared the selection.
  // The rows are therefore hidden in this frame, and the load starts in the next.
  EXPECT_EQ(components::TextsOf(fr_, "Pause Viza queue").size(), 1u)
      << "the other printer's rows take no space at once";
  Frame();
  EXPECT_TRUE(panel_->busy()) << "a new printer reloads the first page";
  Settle();
  EXPECT_EQ(panel_->jobs().size(), 1u);
  EXPECT_EQ(panel_->buttonSets(), 1u) << "buttons of jobs no longer shown are dropped";
  EXPECT_EQ(panel_->printerIDs()[std::size_t(panel_->printerDD.Selected)], printerID_);
  (void)front;
}

}  // namespace
}  // namespace viza::ui::print::activity_panel_test
