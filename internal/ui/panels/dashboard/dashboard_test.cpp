#include "internal/ui/panels/dashboard/dashboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/spooler_common.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/sidebar.h"

namespace viza::ui::dashboard::dashboard_test {
namespace {

using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;

TEST(DashboardText, UptimeAndSubtitles) {
  struct Up {
    std::chrono::nanoseconds d;
    const char* text;
  } ups[] = {
      {0ns, "0s"},
      {999ms, "0s"},
      {45s, "45s"},
      {2min + 5s, "2m5s"},
      {1h + 7s, "1h0m7s"},
      {26h + 3min + 900ms, "26h3m0s"},
      {27h + 3min, "27h3m0s"},
      {-5s, "0s"},
  };
  for (const Up& u : ups) {
    SCOPED_TRACE(u.text);
    EXPECT_EQ(uptimeText(u.d), u.text);
  }
  EXPECT_EQ(printerSubtitle(0), "printers");
  EXPECT_EQ(printerSubtitle(1), "printer");
  EXPECT_EQ(printerSubtitle(2), "printers");
  struct Jobs {
    dashJobStats s;
    const char* text;
  } jobs[] = {
      {{0, 0, 0, 0, 0}, "no jobs yet"},
      {{12, 12, 0, 0, 0}, "recent jobs"},
      {{50, 40, 3, 7, 0}, "recent jobs \u00b7 3 failed"},
  };
  for (const Jobs& j : jobs) {
    SCOPED_TRACE(j.text);
    EXPECT_EQ(jobSubtitle(j.s), j.text);
  }
}

// The store the repositories read through: the next statement that
// contains a piece of SQL waits there until the test lets it go, so a test
// holds a read half-way.
class HeldStore final : public store::Store {
 public:
  explicit HeldStore(store::Store& inner) : inner_(inner) {}

  void HoldNext(std::string match) {
    std::lock_guard lock(mu_);
    match_ = std::move(match);
    held_ = false;
    released_ = false;
  }
  // Whether a statement is held, waiting boundedly for one.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  base::Result<store::ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                           store::Args args) override {
    hold(sql);
    return inner_.ExecArgs(ctx, sql, args);
  }
  base::Result<store::Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                                      store::Args args) override {
    hold(sql);
    return inner_.QueryArgs(ctx, sql, args);
  }
  store::Row QueryRowArgs(const base::Context& ctx, std::string_view sql,
                          store::Args args) override {
    hold(sql);
    return inner_.QueryRowArgs(ctx, sql, args);
  }
  base::Status Close() override { return inner_.Close(); }
  sqlite3* DB() override { return inner_.DB(); }
  base::Status Tx(const base::Context& ctx, const store::TxFunc& fn) override {
    return inner_.Tx(ctx, fn);
  }
  base::Status TxDeferred(const base::Context& ctx, const store::TxFunc& fn) override {
    return inner_.TxDeferred(ctx, fn);
  }
  const std::atomic<uint64_t>* RowChanges(std::string_view table) override {
    return inner_.RowChanges(table);
  }

 private:
  void hold(std::string_view sql) {
    std::unique_lock lock(mu_);
    if (match_.empty() || sql.find(match_) == std::string_view::npos) return;
    match_.clear();
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  store::Store& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string match_;
  bool held_ = false;
  bool released_ = false;
};

// A migrated store in a temporary folder, the two repositories, a bus, and
// a panel over them with a clock the test sets.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-dashboard-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), IsOk());
    held_ = std::make_unique<HeldStore>(*db_);
    printers_ = std::make_unique<print::PrinterRepo>(*held_);
    jobs_ = std::make_unique<print::JobRepo>(*held_);
    bus_ = events::NewInMemoryBus(2, 64, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    panel_ =
        std::make_unique<DashboardPanel>("1.2.3", start_, *printers_, *jobs_, bus_.get(), frame_,
                                         log_.Logger(), [this] { return now_.load(); });
  }
  void TearDown() override {
    if (held_) held_->Release();
    panel_.reset();
    if (bus_) bus_->Stop();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    std::filesystem::remove_all(dir_);
  }

  void AddPrinter(const std::string& name) {
    print::Printer p;
    p.Name = name;
    p.Driver = "os_driver";
    p.Address = name + " queue";
    p.Type = "label";
    p.LabelWidthMM = 60;
    p.LabelHeightMM = 40;
    p.DPI = 203;
    p.DefaultLayout = "column";
    p.Status = "unknown";
    ASSERT_THAT(printers_->Save(ctx_, p), IsOk());
    if (printerID_.empty()) printerID_ = p.ID;
  }
  // A job created `minutesAgo` minutes ago, in `status`.
  void AddJob(int minutesAgo, std::string_view status) {
    const std::string id = SaveJob(status);
    ASSERT_THAT(
        db_->Exec(ctx_, "UPDATE print_jobs SET created_at = datetime('now', ?) WHERE id = ?",
                  "-" + std::to_string(minutesAgo) + " minutes", id),
        IsOk());
  }
  // A job created at `created`, in `status`.
  void AddJobAt(base::Time created, std::string_view status) {
    const std::string id = SaveJob(status);
    ASSERT_THAT(db_->Exec(ctx_, "UPDATE print_jobs SET created_at = ? WHERE id = ?",
                          base::FormatSQLiteTime(created), id),
                IsOk());
  }
  std::string SaveJob(std::string_view status) {
    print::PrintJob j;
    j.IdempotencyKey = "key-" + std::to_string(keys_++);
    j.PrinterID = printerID_;
    j.Status = std::string(status == print::kJobPrinted ? print::kJobPrinted : print::kJobPending);
    EXPECT_THAT(jobs_->Save(ctx_, j), IsOk());
    if (status != print::kJobPrinted && status != print::kJobPending) {
      EXPECT_THAT(db_->Exec(ctx_, "UPDATE print_jobs SET status = ? WHERE id = ?", status, j.ID),
                  IsOk());
    }
    return j.ID;
  }
  // Runs the frame's posts until the panel has taken `n` reads in all and
  // no read runs or waits, boundedly.
  bool WaitRuns(std::uint64_t n) {
    return Eventually(
        [&] {
          frame_.Drain();
          return panel_->Runs() >= n && !panel_->Loading();
        },
        10s, 2ms);
  }
  // A refresh, and its figures taken.
  void Load() {
    const std::uint64_t n = panel_->Runs() + 1;
    panel_->Refresh();
    ASSERT_TRUE(WaitRuns(n));
  }
  gui::Dimensions Frame() {
    return fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::unique_ptr<store::SQLiteStore> db_;
  std::unique_ptr<HeldStore> held_;
  std::unique_ptr<print::PrinterRepo> printers_;
  std::unique_ptr<print::JobRepo> jobs_;
  viza::testing::LogCapture log_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::time_point{} + 1000h;
  std::atomic<std::chrono::system_clock::time_point> now_{start_};
  // The window's frame: the reads land there, and its redraws are counted.
  gui::QueuedFrame frame_;
  int keys_ = 0;
  std::string printerID_;
  std::unique_ptr<DashboardPanel> panel_;
  gui::testing::FrameRunner fr_{{1008, 800}};
  gui::Theme th_ = components::KitTheme(false);
};

TEST_F(DashboardTest, FiguresFromTheRepositories) {
  Load();
  EXPECT_EQ(panel_->PrinterCount(), 0);
  EXPECT_EQ(jobSubtitle(panel_->JobStats()), "no jobs yet");

  AddPrinter("Labels");
  Load();
  EXPECT_EQ(panel_->PrinterCount(), 1);

  // 80 jobs: in the newest 50, 3 failed, 2 printing, 1 skipped; a failure
  // older than those does not count.
  for (int i = 0; i < 80; ++i) {
    std::string_view status = print::kJobPrinted;
    if (i == 3 || i == 10 || i == 40) status = print::kJobFailed;
    if (i == 5 || i == 6) status = print::kJobPrinting;
    if (i == 7) status = print::kJobSkipped;
    if (i == 70) status = print::kJobFailed;
    AddJob(i + 1, status);
  }
  Load();
  const dashJobStats s = panel_->JobStats();
  EXPECT_EQ(s.Total, 50);
  EXPECT_EQ(s.Failed, 3);
  EXPECT_EQ(s.Pending, 2);
  EXPECT_EQ(s.Printed, 44);
  EXPECT_EQ(jobSubtitle(s), "recent jobs \u00b7 3 failed");
}

TEST_F(DashboardTest, FailedQueriesKeepTheLastFigures) {
  AddPrinter("A");
  AddPrinter("B");
  AddJob(1, print::kJobFailed);
  Load();
  ASSERT_EQ(panel_->PrinterCount(), 2);
  const dashJobStats before = panel_->JobStats();
  ASSERT_EQ(before.Total, 1);

  ASSERT_THAT(db_->Exec(ctx_, "DROP TABLE print_jobs"), IsOk());
  AddPrinter("C");
  Load();
  EXPECT_EQ(panel_->PrinterCount(), 3) << "the printer count still moves";
  EXPECT_EQ(panel_->JobStats(), before);
  EXPECT_EQ(log_.Named("dashboard: list recent jobs").size(), 1u);

  ASSERT_THAT(db_->Exec(ctx_, "DROP TABLE printers"), IsOk());
  Load();
  EXPECT_EQ(panel_->PrinterCount(), 3);
  auto logged = log_.Named("dashboard: list printers");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].contains("error"));
}

// Today is the store's day (the figure the staff read against their own
// clock): yesterday's jobs, and today's that did not print, do not count.
TEST_F(DashboardTest, TodaysFigureCountsTheLabelsPrintedToday) {
  AddPrinter("Labels");
  const base::Time start = base::ParseSQLiteTime(print::StoreDayBounds(base::Now()).start).value();
  AddJobAt(start, print::kJobPrinted);
  AddJobAt(start + 1s, print::kJobPrinted);
  AddJobAt(start - 1s, print::kJobPrinted);
  AddJobAt(start + 2s, print::kJobFailed);
  AddJobAt(start + 3s, print::kJobPending);
  Frame();
  ASSERT_TRUE(WaitRuns(1));
  Frame();
  const dashJobStats s = panel_->JobStats();
  EXPECT_EQ(s.PrintedToday, 2);
  EXPECT_EQ(s.Total, 5);
  EXPECT_EQ(s.Printed, 3);
  EXPECT_TRUE(HasText("2")) << "the figure is on screen";
  EXPECT_TRUE(HasText("labels submitted today"));
  EXPECT_TRUE(HasText("5"));
}

// The figures start at zero and stay there while the printers cannot be
// read; the next refresh that reads them shows them.
TEST_F(DashboardTest, APrinterQueryThatFailsAtTheFirstFrameShowsZero) {
  AddPrinter("Labels");
  ASSERT_THAT(db_->Exec(ctx_, "ALTER TABLE printers RENAME TO printers_away"), IsOk());
  Frame();
  ASSERT_TRUE(WaitRuns(1));
  Frame();
  EXPECT_EQ(panel_->PrinterCount(), 0);
  EXPECT_EQ(components::TextsOf(fr_, "0").size(), 3u) << "printers, today and recent jobs";
  EXPECT_TRUE(HasText("printers"));
  EXPECT_FALSE(HasText("printer"));
  EXPECT_EQ(log_.Named("dashboard: list printers").size(), 1u);

  ASSERT_THAT(db_->Exec(ctx_, "ALTER TABLE printers_away RENAME TO printers"), IsOk());
  panel_->Refresh();
  ASSERT_TRUE(WaitRuns(2));
  Frame();
  EXPECT_EQ(panel_->PrinterCount(), 1);
  EXPECT_TRUE(HasText("1"));
  EXPECT_TRUE(HasText("printer"));
  EXPECT_EQ(components::TextsOf(fr_, "0").size(), 2u);
}

TEST_F(DashboardTest, RefreshesOnLabelEventsOnly) {
  Load();
  AddPrinter("Labels");
  const std::uint64_t runs = panel_->Runs();
  const std::uint64_t posts = frame_.Posts();
  const std::uint64_t redraws = frame_.Invalidations();
  struct Ev {
    std::string topic;
    bool refreshes;
  } evs[] = {
      {"print.job.rendering", false},   {"print.job.printing", false},
      {"print.receipt.printed", false}, {"print.receipt.failed", false},
      {"print.job.submitted", true},    {"print.job.printed", true},
      {"print.job.failed", true},       {"print.job.retrying", true},
  };
  std::uint64_t expected = 0;
  for (const Ev& e : evs) {
    SCOPED_TRACE(e.topic);
    ASSERT_THAT(
        bus_->Publish(ctx_, events::Topic<print::PrintJobEvent>(e.topic), print::PrintJobEvent{}),
        IsOk());
    if (e.refreshes) ++expected;
  }
  ASSERT_THAT(bus_->Publish(ctx_, print::kTopicPrinterStatusChanged, print::PrinterStatusEvent{}),
              IsOk());
  ++expected;
  // Each handler only posts its request; nothing is drained meanwhile, so
  // the posts are the handlers' alone.
  ASSERT_TRUE(Eventually([&] { return frame_.Posts() - posts >= expected; }, 10s, 2ms));
  // The quiet topics were published first, so had they posted, the count
  // would now be past the expected one.
  bus_->Stop();
  EXPECT_EQ(frame_.Posts() - posts, expected);
  EXPECT_EQ(panel_->Runs(), runs) << "no read before the frame takes the requests";
  EXPECT_GE(int(frame_.Invalidations() - redraws), int(expected));
  ASSERT_TRUE(WaitRuns(runs + 1));
  EXPECT_EQ(panel_->PrinterCount(), 1) << "the requests read the store";

  // After Cleanup no event reaches the panel.
  panel_->Cleanup();
  const std::uint64_t after = frame_.Posts();
  ASSERT_THAT(bus_->Start(), IsOk());
  ASSERT_THAT(bus_->Publish(ctx_, print::PrintJobTopic("printed"), print::PrintJobEvent{}), IsOk());
  bus_->Stop();
  frame_.Drain();
  EXPECT_EQ(frame_.Posts(), after);
  EXPECT_FALSE(panel_->Loading());
}

// A read held in the store while a newer one is asked for (by a label event
// or a second Refresh): when the held read answers, the newer one runs and
// its figures are the ones shown; the held read's older ones never land.
TEST_F(DashboardTest, AnOlderReadNeverLandsOverANewerOne) {
  struct Case {
    const char* name;
    bool byEvent;
  } cases[] = {{"a label event", true}, {"Refresh", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load();
    const std::uint64_t runs = panel_->Runs();
    const int printers = panel_->PrinterCount();
    const int jobs = panel_->JobStats().Total;
    // The last of the read's three queries: the first two have read the
    // store as it was.
    held_->HoldNext("SELECT COUNT(*) FROM print_jobs");
    panel_->Refresh();
    ASSERT_TRUE(held_->WaitHeld());
    AddPrinter(std::string("Labels ") + c.name);
    AddJob(1, print::kJobPrinted);
    if (c.byEvent) {
      const std::uint64_t posts = frame_.Posts();
      ASSERT_THAT(bus_->Publish(ctx_, print::PrintJobTopic("printed"), print::PrintJobEvent{}),
                  IsOk());
      ASSERT_TRUE(Eventually([&] { return frame_.Posts() > posts; }, 10s, 2ms));
      frame_.Drain();
    } else {
      panel_->Refresh();
    }
    EXPECT_TRUE(panel_->Loading());
    held_->Release();
    ASSERT_TRUE(WaitRuns(runs + 1));
    EXPECT_EQ(panel_->PrinterCount(), printers + 1);
    EXPECT_EQ(panel_->JobStats().Total, jobs + 1);
    EXPECT_EQ(panel_->Runs(), runs + 1) << "the held read's figures were taken";
  }
}

TEST_F(DashboardTest, FrameShowsFiguresAndShapesOnlyTheUptime) {
  // A shaper of its own, so no text is in its cache from another test.
  std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
  auto shaperMade = gui::Shaper::New(faces);
  ASSERT_THAT(shaperMade, IsOk());
  th_.Shaper = std::move(shaperMade).value();
  AddPrinter("Labels");
  Frame();  // the first layout asks for a run off the frame task
  ASSERT_TRUE(WaitRuns(1));
  now_ = start_ + 26h + 3min + 900ms;
  Frame();
  EXPECT_TRUE(HasText("Version 1.2.3 \u00b7 Uptime 26h3m0s"));
  // The uptime reads true without input: a frame when its next second is due.
  ASSERT_TRUE(fr_.RedrawAt().has_value()) << "no redraw asked for the uptime";
  EXPECT_EQ(*fr_.RedrawAt() - fr_.Now(), 100ms);
  EXPECT_TRUE(HasText("1"));
  EXPECT_TRUE(HasText("printer"));
  EXPECT_TRUE(HasText("labels submitted today"));
  EXPECT_TRUE(HasText("no jobs yet"));
  EXPECT_TRUE(HasText("DEVICE OVERVIEW"));
  EXPECT_TRUE(HasText("QUICK ACTIONS"));

  gui::Shaper& shaper = *th_.Shaper;
  std::uint64_t shapes = shaper.ShapeCount();
  Frame();
  EXPECT_EQ(shaper.ShapeCount() - shapes, 0u) << "an unchanged frame shapes nothing";
  now_ = now_.load() + 1s;
  shapes = shaper.ShapeCount();
  Frame();
  EXPECT_EQ(shaper.ShapeCount() - shapes, 1u) << "only the description with the uptime";
}

// At the till's window sizes (the screen beside the expanded rail), the three
// stat cards are one width with one gap, on one line, their texts centred.
TEST_F(DashboardTest, StatCardsShareTheRowEvenly) {
  AddPrinter("Labels");
  AddJob(1, print::kJobFailed);
  Load();
  const gui::Point windows[] = {{1024, 768}, {1366, 768}, {1600, 1000}, {1920, 1080}};
  for (const gui::Point w : windows) {
    SCOPED_TRACE(fmt::format("{}x{}", w.X, w.Y));
    const int pageWidth = w.X - int(kSidebarExpandedDp);
    gui::testing::FrameRunner fr({pageWidth, w.Y});
    fr.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
    std::vector<gui::RectF> cards;
    for (const auto& f : fr.FillsOf(components::P(th_).SurfaceElevated)) {
      if (f.Kind == gui::ShapeKind::kRoundedRect && f.Bounds.Max.Y - f.Bounds.Min.Y > 60) {
        cards.push_back(f.Bounds);
      }
    }
    ASSERT_EQ(cards.size(), 3u);
    std::sort(cards.begin(), cards.end(),
              [](const gui::RectF& a, const gui::RectF& b) { return a.Min.X < b.Min.X; });
    const float width = cards[0].Max.X - cards[0].Min.X;
    const float gap = cards[1].Min.X - cards[0].Max.X;
    EXPECT_GE(width, 150) << "the cards are too narrow for their labels";
    EXPECT_FLOAT_EQ(gap, kStatGapDp + 2) << "the fills are inset 1 px in their borders";
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_FLOAT_EQ(cards[i].Max.X - cards[i].Min.X, width);
      EXPECT_FLOAT_EQ(cards[i].Min.Y, cards[0].Min.Y);
      EXPECT_FLOAT_EQ(cards[i].Max.Y, cards[0].Max.Y);
      if (i > 0) {
        EXPECT_FLOAT_EQ(cards[i].Min.X - cards[i - 1].Max.X, gap);
      }
    }
    EXPECT_LE(cards[2].Max.X, float(pageWidth)) << "the last card runs off the page";
    const std::string labels[] = {"printer", "labels submitted today",
                                  "recent jobs \u00b7 1 failed"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(labels[i]);
      const gui::RectF t = components::TextBounds(fr, labels[i]);
      EXPECT_NEAR((t.Min.X + t.Max.X) / 2, (cards[i].Min.X + cards[i].Max.X) / 2, 1);
      EXPECT_GE(t.Min.X, cards[i].Min.X);
      EXPECT_LE(t.Max.X, cards[i].Max.X);
    }
  }
}

TEST_F(DashboardTest, QuickButtonsNavigate) {
  std::vector<std::string> went;
  Frame();
  struct Case {
    const char* label;
    const char* panel;
  } cases[] = {
      {"Print Label", "print_label"}, {"Printers", "printers"}, {"Job History", "job_history"}};
  // Without OnNavigate a click does nothing.
  auto centre = [&](const char* label) {
    gui::RectF b = components::TextBounds(fr_, label);
    return gui::PointF{(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2};
  };
  fr_.Click(centre("Print Label"));
  Frame();
  panel_->OnNavigate = [&](const std::string& id) { went.push_back(id); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fr_.Click(centre(c.label));
    Frame();
    ASSERT_FALSE(went.empty());
    EXPECT_EQ(went.back(), c.panel);
  }
  EXPECT_EQ(went.size(), 3u);
}

}  // namespace
}  // namespace viza::ui::dashboard::dashboard_test
