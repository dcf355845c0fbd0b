// The main window headless: a working-layout frame at 1280 × 800 (expanded
// sidebar, incoming-orders banner with three rows, dashboard) laid out and
// painted in software; and building the window with the services it runs
// (a fake print driver, a real store) and the embedded fonts.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "cmd/brisko-viza/app_window.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/store/store.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/incoming_banner.h"

namespace {

namespace gui = viza::ui::gui;
namespace fs = std::filesystem;
using namespace viza;

// Hands out a copy of a fixed list and ignores Remove, so the banner has the same rows in every
// frame.
class ListTracker final : public ui::IncomingOrderTracker {
 public:
  std::vector<ui::IncomingOrderEntry> entries;
  std::vector<ui::IncomingOrderEntry> Entries() const override { return entries; }
  void Remove(std::string_view) override {}
};

class Source final : public ui::IncomingOrderSource {
 public:
  // Shared with whoever calls Tracker(), so entries pushed here reach the banner.
  std::shared_ptr<ListTracker> tracker = std::make_shared<ListTracker>();
  std::shared_ptr<ui::IncomingOrderService> Service() override { return nullptr; }
  base::Result<std::string> StoreID(const base::Context&) override { return std::string("7"); }
  std::shared_ptr<ui::IncomingOrderTracker> Tracker() override { return tracker; }
};

// A migrated store in a temporary folder, a bus and the defaults.
struct Parts {
  fs::path dir;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<events::InMemoryBus> bus;
  std::shared_ptr<config::LayeredProvider> provider = config::NewProvider("");

  // Aborts on any failed step, so no figure comes from a half-built setup. The process id in the
  // folder's name keeps runs side by side apart, and a leftover folder of that name is cleared
  // first.
  Parts() {
    gui::testing::EnsureGuiApplication();
    dir = fs::temp_directory_path() / ("viza-appwindow-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = store::Open((dir / "viza.db").string());
    if (!opened.ok()) std::abort();
    db = std::move(opened).value();
    if (!store::RunMigrations(base::Background(), *db).ok()) std::abort();
    bus = events::NewInMemoryBus(2, 256, base::Logger());
    if (!bus->Start().ok()) std::abort();
  }
  // The bus stops before the store it shares users with is closed, and the folder goes last
  // because the database file lies in it.
  ~Parts() {
    bus->Stop();
    if (!db->Close().ok()) std::abort();
    fs::remove_all(dir);
  }

  // Passes on the same store, bus and provider as ServicesDeps, so the window and its services
  // work on shared state. Parts must outlive both, as its destructor closes that store.
  entry::AppWindowConfig Config() const {
    return entry::AppWindowConfig{.Store = db,
                                  .EventBus = bus,
                                  .Config = provider,
                                  .Logger = base::Logger(),
                                  .LogLevel = std::make_shared<base::LevelVar>(base::Level::kError),
                                  .Version = "1.2.3",
                                  .StartTime = std::chrono::system_clock::now()};
  }
  entry::WindowServicesDeps ServicesDeps() const {
    return entry::WindowServicesDeps{.Store = db,
                                     .EventBus = bus,
                                     .Config = provider,
                                     .Logger = base::Logger(),
                                     .Version = "1.2.3",
                                     .Driver = std::make_shared<print::drivers::FakeDriver>()};
  }
  entry::AppWindowOptions Options() const {
    entry::AppWindowOptions o;
    o.ModeScreen = nullptr;
    o.Splash = nullptr;
    o.IncomingBanner = nullptr;
    return o;
  }
};

// The first argument picks the theme, the second whether each frame is also painted. Comparing two
// runs that differ only in the second gives the cost of painting.
void BM_AppWindowWorkingFrame1280x800(benchmark::State& state) {
  Parts parts;
  // Set before the window is built, so that it starts in the theme under test.
  if (!parts.provider->Set("ui.theme", state.range(0) != 0 ? "dark" : "light").ok()) std::abort();
  auto source = std::make_shared<Source>();
  for (int i = 0; i < 3; ++i) {
    ui::IncomingOrderEntry e;
    e.ID = "e" + std::to_string(i);
    e.Reference = "R-100" + std::to_string(i);
    e.Channel = i % 2 ? "chowdeck" : "marketplace";
    e.CustomerName = "Ada Obi";
    e.ItemCount = 3;
    e.Total.text = "12500.50";
    e.Currency = "NGN";
    // The three orders have waited 400, 340 and 280 s. Only the first is unresolved and can be
    // accepted; the other two can only be acknowledged.
    e.CreatedAt = base::FormatRFC3339(base::Now() - std::chrono::seconds(400 - 60 * i));
    e.Capabilities.IsUnresolved = i == 0;
    e.Capabilities.CanAccept = i == 0;
    e.Capabilities.CanAcknowledge = i != 0;
    source->tracker->entries.push_back(e);
  }
  entry::AppWindowOptions o = parts.Options();
  o.IncomingBanner =
      std::shared_ptr<ui::Panel>(ui::NewIncomingBanner(source, nullptr, nullptr, base::Logger()));
  // Declared before the window, which is given a reference to it, and so destroyed after it.
  entry::WindowServices services(parts.ServicesDeps());
  entry::AppWindow w(parts.Config(), services, nullptr, std::move(o));
  gui::testing::FrameRunner fr({1280, 800});
  auto frame = [&](gui::Context& ctx) { return w.layoutFrame(ctx); };
  // Two frames half a second apart run before the timing, which keeps the first layout out of the
  // figure.
  fr.Frame(frame);
  fr.Advance(std::chrono::milliseconds(500));
  fr.Frame(frame);
  // Painted as the window paints: into one reused backing store.
  std::vector<std::uint8_t> pixels(std::size_t(1280) * 800 * 4);
  for (auto _ : state) {
    // The runner's time moves 16 ms a pass, about 60 frames a second, so whatever depends on time
    // moves on as it would on screen.
    fr.Advance(std::chrono::milliseconds(16));
    benchmark::DoNotOptimize(fr.Frame(frame));
    if (state.range(1) != 0) {
      gui::PaintInto(fr.Ops(), pixels.data(), {1280, 800}, 1280 * 4,
                     gui::PixelFormat::kARGB32Premultiplied);
      benchmark::DoNotOptimize(pixels.data());
    }
  }
  state.counters["ops"] = double(fr.OpCount());
}
BENCHMARK(BM_AppWindowWorkingFrame1280x800)
    ->ArgNames({"dark", "painted"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The store, its migrations and the bus are set up once, outside the loop; only building the
// services and the window is timed.
void BM_NewAppWindow(benchmark::State& state) {
  Parts parts;
  for (auto _ : state) {
    // The services the window used to build itself are timed with it, so the
    // figure stays comparable.
    auto services = std::make_unique<entry::WindowServices>(parts.ServicesDeps());
    auto w =
        std::make_unique<entry::AppWindow>(parts.Config(), *services, nullptr, parts.Options());
    benchmark::DoNotOptimize(w.get());
    state.PauseTiming();
    // The window goes before the services it was built on, and both go with the timer paused, so
    // tearing down is not counted.
    w.reset();
    services.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NewAppWindow)->Unit(benchmark::kMillisecond);

}  // namespace
