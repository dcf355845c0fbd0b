// The job screens: a print activity frame over a full page of 200 ledger
// rows (only the visible ones laid out) and a job history frame of 50 label
// jobs, each after its first read has arrived.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/modules/print/activity.h"
#include "internal/modules/print/drivers/win_print_driver.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/print/activity_panel.h"
#include "internal/ui/panels/print/history_panel.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
namespace pp = viza::ui::print;
using namespace viza;

// A temporary database with one printer and the given number of jobs. The constructor returns
// early on any failure and leaves ok false, so callers must check ok before they use db, which is
// null if the file could not be opened.
struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<store::Store> db;
  bool ok = false;

  explicit Bench(const std::string& name, int jobs) {
    dir = std::filesystem::temp_directory_path() /
          ("viza-" + name + "-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = store::Open((dir / "viza.db").string());
    if (!opened.ok()) return;
    db = std::move(opened).value();
    if (!store::RunMigrations(base::Background(), *db).ok()) return;
    print::Printer printer;
    printer.Name = "Front";
    printer.Address = "front-queue";
    // The printer is saved before the jobs, as each of them refers to it by printer.ID.
    if (!print::PrinterRepo(*db).Save(base::Background(), printer).ok()) return;
    print::JobRepo repo(*db);
    print::LabelPayload payload;
    payload.ProductName = "Organic Wildflower Honey 500g";
    const std::string p = print::MarshalLabelPayload(payload).value();
    // The payload and the label spec are marshalled once and copied into each job, so the rows
    // differ only in key and status.
    const std::string spec =
        print::MarshalLabelSpec(print::LabelSpec{60, 40, 203, "column"}).value();
    for (int i = 0; i < jobs; ++i) {
      print::PrintJob j;
      j.IdempotencyKey = "bench-" + std::to_string(i);
      j.PrinterID = printer.ID;
      // Every third job, starting with the first, is retrying: 67 of 200 rows, or 17 of 50, so a
      // list shows both states.
      j.Status = i % 3 == 0 ? "retrying" : "printed";
      j.Payload = p;
      j.LabelSpec = spec;
      j.Copies = 2;
      j.MaxRetries = 3;
      if (!repo.Save(base::Background(), j).ok()) return;
    }
    ok = true;
  }
  ~Bench() {
    // The database is closed before its folder is removed. The null check covers a constructor
    // that returned before the store was opened.
    if (db) (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

// Frames until pred holds (the screens read on tasks of their own).
template <class F, class P>
bool Settle(gui::QueuedFrame& frame, gui::testing::FrameRunner& fr, F&& layout, P&& pred) {
  // The order within a turn matters: drained results are laid out first and only then tested by
  // pred. With a sleep of one millisecond a turn, it gives up after at least 20 seconds and
  // returns false.
  for (int i = 0; i < 20000; ++i) {
    frame.Drain();
    fr.Frame(layout);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Times one frame a pass, with what tasks posted taken first.
template <class F>
void TimeFrames(benchmark::State& state, gui::QueuedFrame& frame, gui::testing::FrameRunner& fr,
                F&& layout) {
  for (auto _ : state) {
    // The drain is inside the timed loop, so its cost counts towards the frame, as does any work
    // it runs.
    frame.Drain();
    gui::Dimensions d = fr.Frame(layout);
    benchmark::DoNotOptimize(d);
  }
}

void BM_ActivityFrame200Rows(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the ledger and the panel that work on its
  // database.
  Bench b("activity", 200);
  if (!b.ok) {
    state.SkipWithError("store");
    return;
  }
  // The driver is given a command runner that answers with empty output and success, so no real
  // print command is started from here.
  print::drivers::WinPrintDriver driver(
      base::DefaultLogger(), [](const base::Context&, const print::drivers::Command&) {
        return print::drivers::CommandOutput{"", base::OkStatus()};
      });
  print::Activity ledger(*b.db, driver);
  gui::QueuedFrame frame;
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), false);
  pp::ActivityPanel panel(ledger, frame, base::DefaultLogger(), base::TimeZone::UTC());
  gui::testing::FrameRunner fr({1400, 900});
  auto layout = [&](gui::Context& ctx) { return panel.Layout(ctx, th); };
  // Both conditions are needed: the count shows that the full page has arrived, and not being busy
  // that no read is still under way when timing starts.
  if (!Settle(frame, fr, layout, [&] { return !panel.busy() && panel.jobs().size() == 200; })) {
    state.SkipWithError("load");
    return;
  }
  TimeFrames(state, frame, fr, layout);
  panel.Stop();
}
BENCHMARK(BM_ActivityFrame200Rows)->Unit(benchmark::kMillisecond);

void BM_JobHistoryFrame50Rows(benchmark::State& state) {
  Bench b("history", 50);
  if (!b.ok) {
    state.SkipWithError("store");
    return;
  }
  print::JobRepo jobs(*b.db);
  print::PrinterRepo printers(*b.db);
  // The spooler is here because the panel's constructor takes one; the benchmark itself never asks
  // it to print. It shares the two repositories with the panel.
  print::Spooler spooler(jobs, printers, nullptr, nullptr, nullptr, base::DefaultLogger(),
                         print::SpoolerConfig{});
  gui::QueuedFrame frame;
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), false);
  pp::HistoryPanel panel(jobs, spooler, printers, nullptr, frame, base::DefaultLogger());
  gui::testing::FrameRunner fr({1400, 900});
  auto layout = [&](gui::Context& ctx) { return panel.Layout(ctx, th); };
  // Waits for all 50 jobs, so the timed frames show the filled list and not an empty or loading
  // screen.
  if (!Settle(frame, fr, layout, [&] { return panel.jobsSnapshot()->size() == 50; })) {
    state.SkipWithError("load");
    return;
  }
  TimeFrames(state, frame, fr, layout);
  panel.Stop();
}
BENCHMARK(BM_JobHistoryFrame50Rows)->Unit(benchmark::kMillisecond);

}  // namespace
