#include "internal/ui/panels/print/history_panel.h"

#include <regex>

#include "internal/testing/eventually.h"
#include "internal/testing/faultstore/faultstore.h"
#include "internal/ui/panels/print/activity_panel.h"
#include "internal/ui/panels/print/jobs_fixture_test.h"

namespace viza::ui::print::history_panel_test {
namespace {

using jobs_fixture::IsOk;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
namespace vp = viza::print;

constexpr gui::Color kAmber = gui::Rgb(0xF59E0B);

class HistoryPanelTest : public jobs_fixture::JobsTest {
 protected:
  void StopPanels() override { panel_.reset(); }

  void MakePanel(bool withLedger) {
    if (withLedger) MakeLedger(win_);
    panel_ = std::make_unique<HistoryPanel>(*jobs_, *spooler_, *printers_, bus_.get(), frame_,
                                            log_.Logger(), &clock_);
    if (withLedger) {
      panel_->SetActivity(ledger_.get());
      panel_->view.Value = "labels";
    }
  }
  gui::Dimensions Frame() {
    return JobsTest::Frame([&](gui::Context& c) { return panel_->Layout(c, th_); });
  }
  bool Until(const std::function<bool()>& pred) {
    return JobsTest::Until([&](gui::Context& c) { return panel_->Layout(c, th_); }, pred);
  }
  int Rows() { return int(panel_->jobsSnapshot()->size()); }
  // Clicks a button and waits for the action's message.
  void Act(const std::string& button, const std::string& want, int nth = 0) {
    ClickText(button, nth);
    ASSERT_TRUE(Until([&] { return panel_->statusMsg() == want; }))
        << "got \"" << panel_->statusMsg() << "\" after " << button;
  }

  vp::drivers::WinPrintDriver win_{base::Logger(),
                                   [](const base::Context&, const vp::drivers::Command&) {
                                     return vp::drivers::CommandOutput{"", base::OkStatus()};
                                   }};
  std::unique_ptr<HistoryPanel> panel_;
};

TEST_F(HistoryPanelTest, RowsShowTheirStateAgeAndOnlyTheirActions) {
  vp::PrintJob part = SaveJob("printed", 5, 3600s, "Partly voided");
  Exec("UPDATE print_jobs SET voided_copies = 2 WHERE id = '" + part.ID + "'");
  SaveJob("unconfirmed", 1, 90s, "Uncertain");
  vp::PrintJob ship = SaveJob("printed", 1, 10s, "Shipping label — DHL");
  Exec("UPDATE print_jobs SET item_type = 'shipping_label' WHERE id = '" + ship.ID + "'");
  MakePanel(false);
  ASSERT_TRUE(Until([&] { return Rows() == 3; }));
  Frame();

  EXPECT_TRUE(HasText("Voided: 2 of 5 copies"));
  EXPECT_EQ(TextColor("Voided: 2 of 5 copies"), kAmber);
  EXPECT_TRUE(HasText("Reprint (may duplicate)"));
  // The partly voided job offers Reprint only; the shipping label nothing.
  EXPECT_EQ(components::TextsOf(fr_, "Reprint").size(), 1u);
  EXPECT_FALSE(HasText("Void All"));
  EXPECT_EQ(components::TextsOf(fr_, "SUBMITTED").size(), 2u);
  EXPECT_TRUE(HasText("1 hr ago"));
  EXPECT_TRUE(HasText("1 min ago"));
  EXPECT_TRUE(HasText("just now"));
  EXPECT_TRUE(HasText("Printer: Label  |  Column")) << "the printer by its name";
  EXPECT_FALSE(HasText("Printer: " + printerID_ + "  |  Column"));
  EXPECT_FALSE(HasText("Cancel all")) << "no job is active";
}

// The page title and its description stay whole at every page width: where
// the header's actions leave them too little room beside, the actions take
// their own row under the header. "Cancel all" coming moves nothing.
TEST_F(HistoryPanelTest, TheTitleStaysWholeBesideOrAboveTheActions) {
  // The page's width beside the expanded rail at 1024, 1366 and 1920 px, and
  // beside the collapsed rail at 1024.
  const int widths[] = {704, 904, 1046, 1600};
  SaveJob("printed", 1, 60s, "Done one");
  MakePanel(false);
  ASSERT_TRUE(Until([&] { return Rows() == 1; }));
  for (const int w : widths) {
    SCOPED_TRACE(::testing::Message() << w << " px");
    fr_ = gui::testing::FrameRunner({w, 700});
    Frame();
    Frame();
    const auto title = components::TextsOf(fr_, "Job history");
    const auto desc =
        components::TextsOf(fr_, "Monitor, retry, reprint, or cancel local print work.");
    ASSERT_EQ(title.size(), 1u);
    ASSERT_EQ(desc.size(), 1u);
    EXPECT_LT(title[0].Bounds.Dy(), 1.6f * float(title[0].PixelSize))
        << "the title wraps: " << title[0].Bounds.Dx() << " px wide";
    EXPECT_LT(desc[0].Bounds.Dy(), 2.9f * float(desc[0].PixelSize))
        << "the description takes more than two lines: " << desc[0].Bounds.Dx() << " px wide";
    for (const auto& a : fr_.Areas()) {
      for (const auto* t : {&title[0], &desc[0]}) {
        const gui::RectF in = a.Bounds.Intersect(t->Bounds);
        EXPECT_TRUE(in.Dx() <= 0 || in.Dy() <= 0)
            << "a control at (" << a.Bounds.Min.X << "," << a.Bounds.Min.Y << ") lies over \""
            << t->Text << "\"";
      }
    }
    const gui::RectF refresh = components::TextsOf(fr_, "Refresh").at(0).Bounds;
    const gui::RectF filter = components::TextsOf(fr_, "Filter").at(0).Bounds;
    // A job that becomes active brings "Cancel all" into its kept slot.
    vp::PrintJob pending = SaveJob("pending", 1, 10s, "Pending one");
    panel_->Refresh();
    ASSERT_TRUE(Until([&] { return HasText("Cancel all"); }));
    EXPECT_EQ(components::TextsOf(fr_, "Refresh").at(0).Bounds, refresh) << "Refresh moved";
    EXPECT_EQ(components::TextsOf(fr_, "Filter").at(0).Bounds, filter) << "the filter moved";
    EXPECT_EQ(components::TextsOf(fr_, "Job history").at(0).Bounds, title[0].Bounds)
        << "the title moved";
    Exec("DELETE FROM print_jobs WHERE id = '" + pending.ID + "'");
    panel_->Refresh();
    ASSERT_TRUE(Until([&] { return !HasText("Cancel all"); }));
  }
}

TEST_F(HistoryPanelTest, ReprintWithTheLedgerQueuesOneCopyKeyedAfterTheOldJob) {
  vp::PrintJob old = SaveJob("printed", 10, 60s, "Ten copies");
  Exec("UPDATE print_jobs SET batch_id = 'b-1', print_date = '2026-01-02' WHERE id = '" + old.ID +
       "'");
  MakePanel(true);
  ASSERT_TRUE(Until([&] { return Rows() == 1; }));
  Frame();
  Act("Reprint", "Reprint queued");
  ASSERT_TRUE(Until([&] { return Rows() == 2; })) << "the submit event reads the list again";

  const std::string id = Col("SELECT id FROM print_jobs WHERE id <> '" + old.ID + "'");
  const std::string key = Col("SELECT idempotency_key FROM print_jobs WHERE id = '" + id + "'");
  EXPECT_TRUE(std::regex_match(key, std::regex("reprint-" + old.ID + "-[0-9]{16,}"))) << key;
  EXPECT_EQ(Count("SELECT copies FROM print_jobs WHERE id = '" + id + "'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs WHERE id = '" + id +
                  "' AND batch_id IS NULL AND print_date IS NULL"),
            1);
  auto job = jobs_->Get(ctx_, id);
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(vp::UnmarshalLabelPayload(job->Payload).Attribution.reprint_of, old.ID);
  EXPECT_EQ(vp::UnmarshalLabelPayload(job->Payload).ProductName, "Ten copies");
}

TEST_F(HistoryPanelTest, ActionsWithoutTheLedgerChangeTheJobsAndSayHowItWent) {
  vp::PrintJob pending = SaveJob("pending", 1, 300s, "Pending one");
  MakePanel(false);
  ASSERT_TRUE(Until([&] { return Rows() == 1; }));
  Frame();
  ASSERT_TRUE(HasText("Cancel all"));
  const gui::RectF refresh = components::TextsOf(fr_, "Refresh").at(0).Bounds;
  Act("Cancel", "Job cancelled");
  ASSERT_TRUE(Until([&] { return !HasText("Cancel all"); })) << "no job is active any more";
  EXPECT_EQ(components::TextsOf(fr_, "Refresh").at(0).Bounds, refresh)
      << "Refresh moved when Cancel all went";
  EXPECT_EQ(Col("SELECT status FROM print_jobs WHERE id = '" + pending.ID + "'"), "failed");
  EXPECT_EQ(Col("SELECT last_error FROM print_jobs WHERE id = '" + pending.ID + "'"),
            "Cancelled by user");

  vp::PrintJob printed = SaveJob("printed", 2, 200s, "Printed one");
  vp::PrintJob retrying = SaveJob("retrying", 1, 100s, "Retrying one");
  panel_->Refresh();
  ASSERT_TRUE(Until([&] { return Rows() == 3; }));
  Frame();
  // The first press asks; nothing is voided until Confirm void, which is
  // where the question left it: the question pushes no row down.
  const std::set<float> tops = AreaTops();
  Act("Void All", "Void every copy of this job? Press Confirm void to go ahead.");
  Frame();
  EXPECT_TRUE(HasText("Void every copy of this job? Press Confirm void to go ahead."));
  EXPECT_EQ(AreaTops(), tops) << "the question pushed the rows down";
  EXPECT_EQ(Col("SELECT status FROM print_jobs WHERE id = '" + printed.ID + "'"), "printed");
  Act("Confirm void", "Job voided");
  EXPECT_EQ(Col("SELECT status FROM print_jobs WHERE id = '" + printed.ID + "'"), "voided");
  EXPECT_EQ(Col("SELECT void_reason FROM print_jobs WHERE id = '" + printed.ID + "'"),
            "Voided by user");

  Act("Retry Now", "Job re-queued");
  EXPECT_EQ(Col("SELECT status FROM print_jobs WHERE id = '" + retrying.ID + "'"), "retrying")
      << "a retry leaves the old job as it was";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs WHERE idempotency_key LIKE 'retry-" +
                  retrying.ID + "-%'"),
            1);

  // A void of a job no longer printed fails, and says so in the danger tone.
  vp::PrintJob gone = SaveJob("printed", 1, 50s, "Printed two");
  panel_->Refresh();
  // A list read since the job was stored: the voided one shows no Void All.
  ASSERT_TRUE(Until([&] { return HasText("Printed two") && HasText("Void All"); }));
  ClickText("Void All");
  Frame();
  ASSERT_TRUE(HasText("Confirm void"));
  // Changed once the void is armed: the confirming press acts on the row it
  // was drawn on, whatever a list read of the spooler's work shows next.
  Exec("UPDATE print_jobs SET status = 'failed' WHERE id = '" + gone.ID + "'");
  ClickText("Confirm void");
  ASSERT_TRUE(Until([&] { return panel_->statusMsg().starts_with("Void failed: "); }));
  EXPECT_TRUE(panel_->statusErr());

  // Cancel all cancels every active label job: the two below, the retried
  // job (still retrying) and its new pending copy.
  SaveJob("pending");
  SaveJob("retrying");
  panel_->Refresh();
  ASSERT_TRUE(Until([&] { return HasText("Cancel all"); }));
  Act("Cancel all", "4 job(s) cancelled");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs WHERE status IN ('pending', 'retrying')"), 0);
}

TEST_F(HistoryPanelTest, APressWhileAPrintIsQueuedIsTheSameIntent) {
  struct Case {
    std::string status, button, busy, done, keyPrefix;
  };
  const std::vector<Case> cases = {
      {"printed", "Reprint", "Reprinting…", "Reprint queued", "reprint-"},
      {"retrying", "Retry Now", "Retrying…", "Job re-queued", "retry-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Exec("DELETE FROM print_jobs");
    vp::PrintJob old = SaveJob(c.status, 3, 60s, "Once only");
    const std::string copies = "SELECT COUNT(*) FROM print_jobs WHERE idempotency_key LIKE '" +
                               c.keyPrefix + old.ID + "-%'";
    MakePanel(false);
    ASSERT_TRUE(Until([&] { return Rows() == 1; }));
    Frame();
    // The queue's write waits; staff press again, a moment later.
    base::Signal release;
    HoldStore(release);
    ClickText(c.button);
    Frame();
    EXPECT_TRUE(HasText(c.busy)) << "the button says the press is being handled";
    clock_.Advance(2s);
    ClickText(c.busy);
    Frame();
    release.Raise();
    holder_.join();
    ASSERT_TRUE(Until([&] { return panel_->statusMsg() == c.done; }))
        << "got \"" << panel_->statusMsg() << "\"";
    EXPECT_EQ(Count(copies), 1) << "two presses while the first ran";

    // Once it went through, a press is a new one.
    ASSERT_TRUE(Until([&] { return Rows() == 2 && HasText(c.button); }));
    clock_.Advance(2s);
    ClickText(c.button);
    ASSERT_TRUE(Until([&] { return Count(copies) == 2; })) << "a later press is a new print";
    panel_.reset();
  }
}

TEST_F(HistoryPanelTest, FilterNarrowsTheListAndJobEventsReadItAgain) {
  SaveJob("pending");
  MakePanel(false);
  ASSERT_TRUE(Until([&] { return Rows() == 1; }));
  Frame();
  ClickText("All");
  Frame();
  ClickText("Failed");
  ASSERT_TRUE(Until([&] { return HasText("No print jobs"); }));
  EXPECT_TRUE(HasText("Queued, failed, and completed print jobs will appear here."));
  EXPECT_FALSE(HasText("Cancel all")) << "the filtered list holds no active job";

  // A job event reads the list with the filter as it stands.
  vp::PrintJob failed = SaveJob("failed", 1, 0s, "Jammed");
  Exec("UPDATE print_jobs SET last_error = 'paper jam' WHERE id = '" + failed.ID + "'");
  vp::PrintJobEvent ev;
  ev.JobID = failed.ID;
  ev.Status = "failed";
  ASSERT_THAT(bus_->Publish(ctx_, vp::PrintJobTopic("failed"), ev), IsOk());
  ASSERT_TRUE(Until([&] { return HasText("Jammed"); }));
  EXPECT_EQ(Rows(), 1) << "the pending job stays filtered out";
  EXPECT_TRUE(HasText("FAILED"));

  // The error shows on the expanded card only; a second click collapses it.
  EXPECT_FALSE(HasText("Error: paper jam"));
  ClickText("Jammed");
  Frame();
  EXPECT_EQ(panel_->expandedIdx(), 0);
  EXPECT_TRUE(HasText("Error: paper jam"));
  ClickText("Jammed");
  Frame();
  EXPECT_EQ(panel_->expandedIdx(), -1);
  EXPECT_FALSE(HasText("Error: paper jam"));
}

// A read for the filter staff left lands after they chose another: its
// rows never show under the new filter, also when the new filter's read
// fails.
TEST_F(HistoryPanelTest, AReadForAFilterNoLongerShownIsNotApplied) {
  SaveJob("pending", 1, 60s, "Queued one");
  SaveJob("failed", 1, 60s, "Jammed");
  testing::FaultStore faults(*db_);
  vp::JobRepo jobs(faults);
  base::Signal release;
  HoldStore(release);
  panel_ = std::make_unique<HistoryPanel>(jobs, *spooler_, *printers_, bus_.get(), frame_,
                                          log_.Logger(), &clock_);
  // The screen goes before the repository it reads.
  struct Drop {
    std::unique_ptr<HistoryPanel>& p;
    ~Drop() { p.reset(); }
  } drop{panel_};
  Frame();
  ClickText("All");
  Frame();
  ClickText("Failed");
  // The next frame reads the change and asks for the new filter's read.
  Frame();
  Frame();
  faults.FailWhen("WHERE status IN");
  release.Raise();
  holder_.join();
  ASSERT_TRUE(Until([&] {
    return !log_.Named("failed to list jobs").empty() && faults.Matching("FROM print_jobs") >= 2;
  }));
  frame_.Drain();
  Frame();
  EXPECT_EQ(Rows(), 0) << "the rows read for \"All\" show under \"Failed\"";
  EXPECT_FALSE(HasText("Queued one"));
  faults.Heal();
  ClickText("Refresh");
  ASSERT_TRUE(Until([&] { return HasText("Jammed"); }));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(HistoryPanelTest, StopEndsTheSubscriptionsBeforeTheServicesGo) {
  MakePanel(true);
  ASSERT_TRUE(Until([&] { return panel_->readsDone() >= 1; }));
  panel_->Stop();
  const std::uint64_t reads = panel_->readsDone();
  // The one bus worker runs events in order: once the marker arrives, the
  // job events before it have been handled.
  std::atomic<bool> marker = false;
  auto unsub = bus_->Subscribe(vp::PrintJobTopic("skipped"),
                               [&](const base::Context&, const vp::PrintJobEvent&) {
                                 marker = true;
                                 return base::OkStatus();
                               });
  for (const char* s : {"pending", "printed", "failed", "retrying", "voided", "skipped"}) {
    ASSERT_THAT(bus_->Publish(ctx_, vp::PrintJobTopic(s), vp::PrintJobEvent{}), IsOk());
  }
  Eventually([&] { return marker.load(); });
  ASSERT_TRUE(marker);
  // Nor is anything posted to the frame asked for.
  frame_.Drain();
  EXPECT_EQ(panel_->readsDone(), reads);
  unsub();
}

TEST_F(HistoryPanelTest, WithTheLedgerTheRadioButtonsSwitchViews) {
  MakeLedger(win_);
  panel_ = std::make_unique<HistoryPanel>(*jobs_, *spooler_, *printers_, bus_.get(), frame_,
                                          log_.Logger(), &clock_);
  EXPECT_EQ(panel_->view.Value, "labels");
  panel_->SetActivity(ledger_.get());
  EXPECT_EQ(panel_->view.Value, "activity");
  Frame();
  EXPECT_TRUE(HasText("Print activity"));
  EXPECT_TRUE(HasText("All print activity"));
  ClickText("Label history");
  Frame();
  EXPECT_EQ(panel_->view.Value, "labels");
  EXPECT_TRUE(HasText("Job history"));
  EXPECT_FALSE(HasText("Print activity"));
}

}  // namespace
}  // namespace viza::ui::print::history_panel_test
