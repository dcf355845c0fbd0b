// The tools-mode frame at 1280 × 800: the expanded sidebar and the dashboard
// beside it, laid out, recorded and painted in software, over a real store.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "cmd/brisko-viza/screen_table.h"
#include "internal/events/bus.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/dashboard/dashboard.h"
#include "internal/ui/sidebar.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
using namespace viza;

// A temporary store is opened and migrated, and the panel's first read is completed before timing
// starts. Each timed pass then resets the operation list, lays out sidebar and panel into it,
// hands it to the router and paints it into one pixel buffer that is reused. Store, panel and
// buffer live outside the loop, so their setup is not measured. At the end the store is closed
// before its folder is removed.
void BM_DashboardWithSidebarFrame1280x800(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  const auto dir =
      std::filesystem::temp_directory_path() / ("viza-dash-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = store::Open((dir / "viza.db").string());
  if (!db.ok() || !store::RunMigrations(base::Background(), **db).ok()) {
    state.SkipWithError("store");
    return;
  }
  print::PrinterRepo printers(**db);
  print::JobRepo jobs(**db);
  const auto start = std::chrono::system_clock::now();
  gui::QueuedFrame window;
  ui::dashboard::DashboardPanel panel("1.0.0", start, printers, jobs, nullptr, window,
                                      base::DefaultLogger());
  // The figures read and landed before the first timed frame.
  panel.Refresh();
  while (panel.Loading()) {
    window.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Picks up anything queued between the last drain and the moment Loading turned false, so that
  // it does not land in a timed frame.
  window.Drain();
  ui::Sidebar sidebar = ui::NewSidebar("v1.0.0", entry::SidebarTables());
  sidebar.IsDark = state.range(0) != 0;

  gui::Ops ops;
  gui::Router router;
  // Four bytes a pixel: 1280 * 800 * 4 is 4,096,000 bytes, and a row takes 1280 * 4 = 5120, the
  // stride given to PaintInto.
  std::vector<std::uint8_t> pixels(std::size_t(1280) * 800 * 4);
  gui::Time now = gui::Clock::now();
  auto frame = [&](gui::Context& ctx) {
    auto side = [&](gui::Context& k) { return sidebar.Layout(k, th); };
    auto body = [&](gui::Context& k) { return panel.Layout(k, th); };
    // The sidebar takes the width it asks for and the dashboard gets what is left of the 1280.
    return gui::Flex{gui::Axis::kHorizontal}.Layout(ctx, {gui::Rigid(side), gui::Flexed(1, body)});
  };
  for (auto _ : state) {
    // Without the reset each frame would be recorded behind the one before, and painting would
    // slow down with every pass.
    ops.Reset();
    router.BeginFrame(now);
    gui::Context ctx(gui::Constraints::Exact({1280, 800}), gui::Metric{}, now, ops, &router);
    gui::Dimensions d = frame(ctx);
    router.EndFrame(ops);
    gui::PaintInto(ops, pixels.data(), {1280, 800}, 1280 * 4,
                   gui::PixelFormat::kARGB32Premultiplied);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(pixels.data());
    // The frame clock moves by a fixed 16 ms, about 60 frames a second, however long the frame
    // really took.
    now += std::chrono::milliseconds(16);
  }
  state.counters["ops"] = double(ops.List().size());
  if (!(*db)->Close().ok()) state.SkipWithError("close");
  std::filesystem::remove_all(dir);
}
// The argument reaches both the theme and sidebar.IsDark, so the two runs are the light and the
// dark frame.
BENCHMARK(BM_DashboardWithSidebarFrame1280x800)
    ->ArgName("dark")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
