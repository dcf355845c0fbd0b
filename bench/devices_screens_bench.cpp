// The device screens: a printers frame over 30 printers with the station
// hosting section (its two callbacks asked every frame), after the first
// list read has arrived.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/modules/print/drivers/win_print_driver.h"
#include "internal/modules/print/print_service.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/print/printers_panel.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
namespace pp = viza::ui::print;
using namespace viza;
using namespace std::chrono_literals;

// A temporary store is filled with 30 printers, and a print service and panel are built over it
// with a driver that runs no real command. Frames are then drawn untimed until the panel holds all
// 30 rows, so the timed loop measures only the steady state: draining the queue and laying out one
// frame. Any setup step that fails skips the benchmark with a short reason.
void BM_PrintersFrame30WithHosting(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("viza-printers-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = store::Open((dir / "viza.db").string());
  if (!opened.ok() || !store::RunMigrations(base::Background(), **opened).ok()) {
    state.SkipWithError("store");
    return;
  }
  std::unique_ptr<store::Store> db = std::move(opened).value();
  print::PrinterRepo repo(*db);
  // The remainders mix the rows: three types in turn, online and offline alternating, and an error
  // on every fifth printer, six in all. Numbering from 100 makes the names run from Printer 100 to
  // Printer 129, which include the two the stations below refer to.
  for (int i = 0; i < 30; ++i) {
    print::Printer p;
    p.Name = "Printer " + std::to_string(100 + i);
    p.Type = i % 3 == 0 ? "receipt" : (i % 3 == 1 ? "label" : "both");
    p.LabelWidthMM = 62.5;
    p.LabelHeightMM = 40;
    p.DPI = 203;
    p.DefaultLayout = "column";
    p.Status = i % 2 == 0 ? "online" : "offline";
    if (i % 5 == 0) p.LastError = "paper out";
    if (!repo.Save(base::Background(), p).ok()) {
      state.SkipWithError("save");
      return;
    }
  }
  // The command runner is replaced by one that reports success with no output, so the result does
  // not depend on the machine's printers.
  print::drivers::WinPrintDriver driver(
      base::DefaultLogger(), [](const base::Context&, const print::drivers::Command&) {
        return print::drivers::CommandOutput{"", base::OkStatus()};
      });
  print::PrintService svc(driver, repo, nullptr, base::DefaultLogger(), 0ns);
  gui::QueuedFrame frame;
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), false);
  pp::PrintersPanel panel(svc, repo, nullptr, frame, base::DefaultLogger());
  const std::vector<pp::HostedStationInfo> stations = {
      {"Grill", "Printer 101"}, {"Bar", ""}, {"Pastry", "Printer 104"}};
  // The first callback returns the vector by value, so each call pays for a copy of the three
  // stations.
  panel.SetHostedStations([&] { return stations; }, [] { return true; });
  gui::testing::FrameRunner fr({1400, 900});
  auto layout = [&](gui::Context& ctx) { return panel.Layout(ctx, th); };
  bool loaded = false;
  // At most 20,000 passes with a sleep of 1 ms after each miss, so a load that never arrives is
  // given up after 20 seconds or a little more.
  for (int i = 0; i < 20000 && !loaded; ++i) {
    frame.Drain();
    fr.Frame(layout);
    loaded = panel.printers().size() == 30;
    if (!loaded) std::this_thread::sleep_for(1ms);
  }
  if (!loaded) {
    state.SkipWithError("load");
    return;
  }
  for (auto _ : state) {
    frame.Drain();
    gui::Dimensions d = fr.Frame(layout);
    benchmark::DoNotOptimize(d);
  }
  // The panel is stopped while the store it reads from is still open; closing the store and
  // removing its folder come after.
  panel.Stop();
  (void)db->Close();  // the bench's own temporary store
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrintersFrame30WithHosting)->Unit(benchmark::kMillisecond);

}  // namespace
