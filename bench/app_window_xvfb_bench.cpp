// The main window in a real X window on an X server of the benchmark's own,
// run by the program's main loop: what the working layout costs while
// nothing happens and while an order waits (the banner pulses), and whether
// the process grows while orders wait and arrive.
//
// BM_RealWindowAtRest/0: no order; /1: an order waiting over five minutes.
// cpu_pct: the process's CPU time over 5 s as a share of one core; frames:
// the frames drawn in them.
// BM_RealWindowOrdersSoak: 300 s with orders waiting and a new one coming
// every 15 s, the resident size sampled every 10 s from the first minute on
// (the screens' first layouts and caches are in by then): rss_growth_mib,
// the last sample less the first; rss_slope_mib_per_min, fitted;
// text_layouts_cached, the shaper's cache at the end.
// VIZA_BENCH_SHOT=<file.png> keeps a picture of what the at-rest run drew.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/brisko-viza/app_window.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/store/store.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/incoming_banner.h"

namespace {

namespace gui = viza::ui::gui;
namespace fs = std::filesystem;
using namespace viza;
using namespace std::chrono_literals;

gui::App& TheApp() { return gui::testing::AppOnOwnXvfb(); }

class ListTracker final : public ui::IncomingOrderTracker {
 public:
  std::vector<ui::IncomingOrderEntry> Entries() const override {
    std::lock_guard lock(mu);
    return entries;
  }
  void Remove(std::string_view) override {}
  mutable std::mutex mu;
  std::vector<ui::IncomingOrderEntry> entries;
};

class Source final : public ui::IncomingOrderSource {
 public:
  std::shared_ptr<ListTracker> tracker = std::make_shared<ListTracker>();
  std::shared_ptr<ui::IncomingOrderService> Service() override { return nullptr; }
  base::Result<std::string> StoreID(const base::Context&) override { return std::string("7"); }
  std::shared_ptr<ui::IncomingOrderTracker> Tracker() override { return tracker; }
};

ui::IncomingOrderEntry Order(int n, std::chrono::seconds waited) {
  ui::IncomingOrderEntry e;
  e.ID = "e" + std::to_string(n);
  e.Reference = "R-" + std::to_string(1000 + n);
  e.Channel = n % 2 ? "chowdeck" : "marketplace";
  e.CustomerName = "Ada Obi";
  e.ItemCount = 3;
  e.Total.text = "12500.50";
  e.Currency = "NGN";
  e.CreatedAt = base::FormatRFC3339(base::Now() - waited);
  e.Capabilities.IsUnresolved = true;
  e.Capabilities.CanAccept = true;
  return e;
}

double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A migrated store, a bus, the window at 1024 x 768 in the light theme.
struct RealWindow {
  fs::path dir;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<events::InMemoryBus> bus;
  std::shared_ptr<config::LayeredProvider> provider = config::NewProvider("");
  std::shared_ptr<Source> source = std::make_shared<Source>();
  std::unique_ptr<entry::WindowServices> services;
  std::unique_ptr<entry::AppWindow> window;

  RealWindow() {
    gui::App& app = TheApp();
    dir = fs::temp_directory_path() / ("viza-appwindow-x-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = store::Open((dir / "viza.db").string());
    if (!opened.ok()) std::abort();
    db = std::move(opened).value();
    if (!store::RunMigrations(base::Background(), *db).ok()) std::abort();
    for (auto [k, v] : {std::pair{"ui.theme", "light"}, std::pair{"window_maximized", "0"},
                        std::pair{"window_width", "1024"}, std::pair{"window_height", "768"}}) {
      if (!db->Exec(base::Background(),
                    "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, "
                    "datetime('now'))",
                    std::string(k), std::string(v))
               .ok()) {
        std::abort();
      }
    }
    bus = events::NewInMemoryBus(2, 256, base::Logger());
    if (!bus->Start().ok()) std::abort();
    services = std::make_unique<entry::WindowServices>(
        entry::WindowServicesDeps{.Store = db,
                                  .EventBus = bus,
                                  .Config = provider,
                                  .Logger = base::Logger(),
                                  .Version = "1.2.3",
                                  .Driver = std::make_shared<print::drivers::FakeDriver>(),
                                  .APIPort = 0});
    entry::AppWindowOptions o;
    o.ModeScreen = nullptr;
    o.Splash = nullptr;
    o.IncomingBanner =
        std::shared_ptr<ui::Panel>(ui::NewIncomingBanner(source, nullptr, nullptr, base::Logger()));
    window = std::make_unique<entry::AppWindow>(
        entry::AppWindowConfig{.Store = db,
                               .EventBus = bus,
                               .Config = provider,
                               .Logger = base::Logger(),
                               .LogLevel = std::make_shared<base::LevelVar>(base::Level::kError),
                               .Version = "1.2.3",
                               .StartTime = std::chrono::system_clock::now(),
                               // The banner is shown only beside the module.
                               .IncomingOrdersModule = incoming_orders::NewModule(nullptr)},
        *services, &app, std::move(o));
    if (!app.ProcessEventsUntil([&] { return Win().Frames() > 2; }, 10s)) std::abort();
  }
  ~RealWindow() {
    window.reset();
    services.reset();
    TheApp().ProcessEventsUntil([] { return false; }, 50ms);
    bus->Stop();
    if (!db->Close().ok()) std::abort();
    fs::remove_all(dir);
  }
  gui::Window& Win() { return *window->ToolkitWindow(); }

  // The program's own main loop for `d`, `during` called every second.
  void Run(std::chrono::seconds d, const std::function<void(int)>& during = {}) {
    std::thread quit([&] {
      for (int s = 0; s < int(d.count()); ++s) {
        std::this_thread::sleep_for(1s);
        if (during) during(s + 1);
      }
      TheApp().QuitMainLoop();
    });
    TheApp().RunMainLoop();
    quit.join();
  }
};

void BM_RealWindowAtRest(benchmark::State& state) {
  RealWindow w;
  if (state.range(0) != 0) {
    std::lock_guard lock(w.source->tracker->mu);
    w.source->tracker->entries.push_back(Order(1, 400s));
  }
  // Settled: the first screens drawn, the caches filled.
  w.Run(2s);
  for (auto _ : state) {
    const std::uint64_t frames = w.Win().Frames();
    const double cpu = CpuMs();
    w.Run(5s);
    if (const char* shot = std::getenv("VIZA_BENCH_SHOT")) {
      if (!gui::testing::WriteWindowPNG(w.Win(), shot).ok()) std::abort();
    }
    state.counters["cpu_pct"] = (CpuMs() - cpu) / 5000.0 * 100.0;
    state.counters["frames"] = double(w.Win().Frames() - frames);
  }
}
BENCHMARK(BM_RealWindowAtRest)
    ->ArgName("waiting")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_RealWindowOrdersSoak(benchmark::State& state) {
  RealWindow w;
  ListTracker& t = *w.source->tracker;
  int next = 0;
  auto arrive = [&] {
    std::lock_guard lock(t.mu);
    t.entries.insert(t.entries.begin(), Order(next++, 0s));
    if (t.entries.size() > 4) t.entries.pop_back();
  };
  {
    std::lock_guard lock(t.mu);
    t.entries.push_back(Order(next++, 400s));
  }
  for (auto _ : state) {
    std::vector<std::pair<double, double>> samples;  // minutes, MiB
    w.Run(300s, [&](int s) {
      if (s % 15 == 0) arrive();
      if (s >= 60 && s % 10 == 0) samples.push_back({s / 60.0, ResidentMiB()});
    });
    // Least squares through the samples: MiB a minute.
    double n = double(samples.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto [x, y] : samples) sx += x, sy += y, sxx += x * x, sxy += x * y;
    state.counters["rss_mib"] = samples.back().second;
    state.counters["rss_growth_mib"] = samples.back().second - samples.front().second;
    state.counters["rss_slope_mib_per_min"] = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    state.counters["text_layouts_cached"] = double(w.window->Theme().Theme->Shaper->CacheSize());
  }
}
BENCHMARK(BM_RealWindowOrdersSoak)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
