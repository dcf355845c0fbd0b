// The main window in a real X window on an X server of the benchmark's own,
// run by the program's main loop: what the working layout costs while
// nothing happens and while an order waits (the banner pulses), and whether
// the process grows while orders wait and arrive.
//
// BM_RealWindowAtRest/0: no order; /1: an order waiting over five minutes.
// BM_RealSellScreen: a signed-in till's sell screen, keys to pixels and at
// rest (see there).
// cpu_pct: the process's CPU time over 5 s (VIZA_REST_SECONDS=<n> for
// longer) as a share of one core (beside it main_cpu_pct, own_cpu_pct,
// cloud_cpu_pct and the wake-ups: see CountRest); frames: the frames laid
// out in them; repaints: those painted again without a layout (a caret's
// blinks).
// BM_RealWindowOrdersSoak: 300 s (VIZA_SOAK_MINUTES=<n> for longer, e.g. 60)
// with orders waiting and a new one coming every 15 s, the process's
// anonymous resident memory (heap, arenas, stacks: what it allocates; the
// library pages the kernel drops and reads back under another process's
// pressure are left out) sampled every 10 s from the first minute on (the
// screens' first layouts and caches are in by then): anon_growth_mib, the
// last sample less the first; anon_span_mib, the largest less the smallest;
// anon_slope_mib_per_min, fitted; rss_mib, the whole resident size at the
// end; text_layouts_cached, the shaper's cache at the end.
// VIZA_BENCH_SHOT=<file.png> keeps a picture of what the at-rest run drew.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brisko-viza/app_window.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/incoming_banner.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/checkout_panel.h"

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

// RssAnon of /proc/self/status.
double AnonymousMiB() {
  double kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "RssAnon: %lf", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib / 1024.0;
}

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Each live thread's CPU time (ms) by id, with its name and its wake-ups
// (the times it went to sleep: voluntary context switches): the kernel's
// clock of a thread of this process, read by the thread's id.
struct ThreadTimes {
  struct Thread {
    std::string name;
    double ms = 0;
    long wakeups = 0;
  };
  std::map<long, Thread> byID;

  static ThreadTimes Now() {
    ThreadTimes out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
      const long tid = std::strtol(t.path().filename().c_str(), nullptr, 10);
      std::ifstream comm(t.path() / "comm");
      Thread th;
      std::getline(comm, th.name);
      std::ifstream status(t.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
          th.wakeups = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
      }
      const clockid_t clock = (~clockid_t(tid) << 3) | 6;
      timespec ts{};
      if (clock_gettime(clock, &ts) != 0) continue;
      th.ms = double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
      out.byID[tid] = std::move(th);
    }
    return out;
  }
};

// The CPU a stretch at rest took, as shares of one core over `seconds`:
// the whole process (cpu_pct, threads that ended included), the main
// thread, and the in-process fake cloud's server threads (named "http-"),
// which a till in a shop does not run; own_cpu_pct is the process less them.
// main_wakeups_per_s and own_wakeups_per_s: the times a second the main
// thread, and the threads other than the fake cloud's, woke up.
// VIZA_BENCH_THREADS=1 lists every thread's share and wake-ups on stderr.
void CountRest(benchmark::State& state, const ThreadTimes& from, double cpuFrom, double seconds) {
  const ThreadTimes to = ThreadTimes::Now();
  const double whole = CpuMs() - cpuFrom;
  double main = 0, cloud = 0;
  long mainWakeups = 0, ownWakeups = 0;
  std::map<std::string, std::pair<double, long>> byName;
  for (const auto& [tid, th] : to.byID) {
    const auto was = from.byID.find(tid);
    const bool old = was != from.byID.end();
    const double used = th.ms - (old ? was->second.ms : 0);
    const long woke = th.wakeups - (old ? was->second.wakeups : 0);
    if (tid == long(::getpid())) {
      main += used;
      mainWakeups += woke;
    }
    if (th.name.starts_with("http-")) {
      cloud += used;
    } else {
      ownWakeups += woke;
    }
    byName[th.name].first += used;
    byName[th.name].second += woke;
  }
  const double ms = seconds * 1000.0;
  state.counters["cpu_pct"] = whole / ms * 100.0;
  state.counters["main_cpu_pct"] = main / ms * 100.0;
  state.counters["cloud_cpu_pct"] = cloud / ms * 100.0;
  state.counters["own_cpu_pct"] = (whole - cloud) / ms * 100.0;
  state.counters["main_wakeups_per_s"] = double(mainWakeups) / seconds;
  state.counters["own_wakeups_per_s"] = double(ownWakeups) / seconds;
  if (const char* list = std::getenv("VIZA_BENCH_THREADS"); list && *list == '1') {
    for (const auto& [name, used] : byName) {
      std::fprintf(stderr, "  %-16s %.4f %%  %.1f wake-ups/s\n", name.c_str(),
                   used.first / ms * 100.0, double(used.second) / seconds);
    }
  }
}

// The stretch at rest measured: 5 s, or VIZA_REST_SECONDS for a steadier
// figure.
std::chrono::seconds RestSeconds() {
  const char* s = std::getenv("VIZA_REST_SECONDS");
  const long n = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
  return std::chrono::seconds(n > 0 ? n : 5);
}

// The mode chooser answering "checkout" at the first frame, as staff do.
class ChooseCheckout final : public ui::Panel, public ui::ModeChoice {
 public:
  std::string ID() const override { return "choose"; }
  std::string Icon() const override { return {}; }
  std::string Title() const override { return "choose"; }
  std::optional<std::string> TakeChoice() override { return std::exchange(choice_, std::nullopt); }
  void Reset() override { choice_.reset(); }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Max, 0};
  }

 private:
  std::optional<std::string> choice_ = "checkout";
};

// A till signed in on the fake cloud over loopback (staff u1 of store 7,
// 400 products in 12 categories), its cloud link, accounts and checkout
// modules started as the program starts them.
struct SignedInTill {
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud;
  std::unique_ptr<testing::fakecloud::FakeCatalog> catalog;
  std::shared_ptr<auth::AuthState> state = auth::NewAuthState();
  std::shared_ptr<connect::Module> link = std::make_shared<connect::Module>();
  std::shared_ptr<auth::Module> accounts;
  std::shared_ptr<checkout::Module> engine;

  SignedInTill(const std::shared_ptr<store::Store>& db,
               const std::shared_ptr<events::InMemoryBus>& bus,
               const std::shared_ptr<config::LayeredProvider>& provider) {
    for (int port = 19800; port < 19900 && !cloud; ++port) {
      if (auto c = testing::fakecloud::FakeCloud::Listen("127.0.0.1", port); c.ok()) {
        cloud = std::move(c).value();
      }
    }
    if (!cloud) std::abort();
    catalog = std::make_unique<testing::fakecloud::FakeCatalog>(*cloud);
    std::string products = "[", categories = "[";
    for (int i = 0; i < 400; ++i) {
      products += (i ? "," : "") + std::string("{\"id\":\"p") + std::to_string(i) +
                  "\",\"name\":\"Product " + std::to_string(i) + "\",\"price\":\"" +
                  std::to_string(1 + i % 40) + ".50\",\"barcode\":\"" +
                  std::to_string(4000000000000LL + i) + "\",\"category_id\":\"" +
                  std::to_string(1 + i % 12) + "\",\"available_stock\":\"9\"}";
    }
    for (int i = 1; i <= 12; ++i) {
      categories += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
                    ",\"name\":\"Category " + std::to_string(i) + "\",\"slug\":\"c" +
                    std::to_string(i) + "\"}";
    }
    catalog->SetProducts("7", products + "]");
    catalog->SetCategories("7", categories + "]");
    catalog->SetOptions("7", "{}");
    catalog->SetInventory("7", "[]");
    cloud->AddStaffIDToken("id-1");
    cloud->AddStaffSession("sess-1");
    if (!provider->Set("connect.base_url", cloud->BaseURL()).ok()) std::abort();
    state->SetSession("sess-1", auth::UserInfo{.ID = "u1", .Email = "ana@example.com"},
                      auth::StoreInfo{.ID = "7", .Name = "Corner Shop", .Currency = "NGN"});
    auto deps = [&](const char* id) {
      return core::ModuleDeps{.Store = db,
                              .EventBus = bus,
                              .Config = provider->Sub(id),
                              .Logger = base::Logger(),
                              .DeviceID = "dev-1",
                              .AppVersion = "1.2.3"};
    };
    const base::Context ctx = base::Background();
    if (!link->Init(ctx, deps("connect")).ok()) std::abort();
    link->APIClient().SetUserTokenWithExpiry("id-1", base::Now() + std::chrono::hours(2));
    link->APIClient().SetSessionToken("sess-1");
    accounts = auth::NewModule(state, nullptr, link);
    if (!accounts->Init(ctx, deps("auth")).ok() || !accounts->Start(ctx).ok()) std::abort();
    engine = checkout::New(accounts, link);
    if (!engine->Init(ctx, deps("checkout")).ok() || !engine->Start(ctx).ok()) std::abort();
  }
  ~SignedInTill() {
    (void)engine->Stop(base::Background());
    (void)accounts->Stop(base::Background());
  }
};

// A migrated store, a bus, the window at 1024 x 768 in the light theme;
// with `sell`, a signed-in till on its sell screen.
struct RealWindow {
  fs::path dir;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<events::InMemoryBus> bus;
  std::shared_ptr<config::LayeredProvider> provider = config::NewProvider("");
  std::shared_ptr<Source> source = std::make_shared<Source>();
  std::unique_ptr<SignedInTill> till;
  std::unique_ptr<entry::WindowServices> services;
  std::unique_ptr<entry::AppWindow> window;

  explicit RealWindow(bool sell = false) {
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
    if (sell) till = std::make_unique<SignedInTill>(db, bus, provider);
    services = std::make_unique<entry::WindowServices>(
        entry::WindowServicesDeps{.Store = db,
                                  .EventBus = bus,
                                  .Config = provider,
                                  .Logger = base::Logger(),
                                  .Version = "1.2.3",
                                  .ConnectModule = sell ? till->link : nullptr,
                                  .AuthModule = sell ? till->accounts : nullptr,
                                  .CheckoutModule = sell ? till->engine : nullptr,
                                  .Driver = std::make_shared<print::drivers::FakeDriver>(),
                                  .APIPort = 0});
    entry::AppWindowOptions o;
    o.ModeScreen = sell ? std::shared_ptr<ui::Panel>(std::make_shared<ChooseCheckout>()) : nullptr;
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
                               .ConnectModule = sell ? till->link : nullptr,
                               .AuthModule = sell ? till->accounts : nullptr,
                               .CheckoutModule = sell ? till->engine : nullptr,
                               // The banner is shown only beside the module.
                               .IncomingOrdersModule = incoming_orders::NewModule(nullptr)},
        *services, &app, std::move(o));
    if (!app.ProcessEventsUntil([&] { return Win().Frames() > 2; }, 10s)) std::abort();
  }
  ~RealWindow() {
    window.reset();
    services.reset();
    till.reset();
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
    const std::uint64_t frames = w.Win().Frames(), repaints = w.Win().Repaints();
    const ThreadTimes threads = ThreadTimes::Now();
    const double cpu = CpuMs();
    w.Run(RestSeconds());
    CountRest(state, threads, cpu, double(RestSeconds().count()));
    if (const char* shot = std::getenv("VIZA_BENCH_SHOT")) {
      if (!gui::testing::WriteWindowPNG(w.Win(), shot).ok()) std::abort();
    }
    state.counters["frames"] = double(w.Win().Frames() - frames);
    state.counters["repaints"] = double(w.Win().Repaints() - repaints);
  }
}
BENCHMARK(BM_RealWindowAtRest)
    ->ArgName("waiting")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The sell screen of a signed-in till, its catalogue synced from the fake
// cloud, in the real window: keys typed into its search field (a letter,
// then Backspace, 40 times) from another X client, each timed from just
// before it goes out to the first change the X server holds in the field's
// rows (key_p50_ms, key_p90_ms); then the screen at rest for 5 s, its caret
// blinking: cpu_pct of one core for the whole process, and frames.
void BM_RealSellScreen(benchmark::State& state) {
  RealWindow w(true);
  gui::App& app = TheApp();
  auto* panel = dynamic_cast<ui::checkout::CheckoutPanel*>(w.window->PanelFor("checkout").get());
  if (panel == nullptr) {
    state.SkipWithError("no sell screen");
    return;
  }
  if (!app.ProcessEventsUntil(
          [&] { return w.window->ActiveID() == "checkout" && !panel->Search().results().empty(); },
          60s)) {
    state.SkipWithError("the sell screen never showed the catalogue");
    return;
  }
  w.Run(2s);
  const std::string display = std::getenv("DISPLAY");
  const std::string title = "Brisko Viza";
  // The field's rows: what one key changes before the search answers.
  auto before = gui::testing::GrabTopLevel(display, title);
  if (!before.ok() || !gui::testing::TypeKeys(display, title, {'m'}).ok()) {
    state.SkipWithError("cannot type into the window");
    return;
  }
  app.ProcessEventsUntil([] { return false; }, 40ms);
  auto after = gui::testing::GrabTopLevel(display, title);
  int top = -1, bottom = -1;
  if (after.ok() && after->width == before->width && after->height == before->height) {
    for (int y = 0; y < after->height; ++y) {
      for (int x = 0; x < after->width; ++x) {
        if (after->At(x, y) != before->At(x, y)) {
          if (top < 0) top = y;
          bottom = y + 1;
          break;
        }
      }
    }
  }
  if (top < 0) {
    state.SkipWithError("a key changed no pixel");
    return;
  }
  (void)gui::testing::TypeKeys(display, title, {0xff08});  // Backspace
  w.Run(1s);
  for (auto _ : state) {
    std::vector<double> samples;
    std::atomic<bool> failed{false};
    std::thread typist([&] {
      for (int i = 0; i < 80 && !failed; ++i) {
        const std::uint32_t key = i % 2 == 0 ? 'm' : 0xff08;
        auto took = gui::testing::KeyToChangedRows(display, title, key, top - 4, bottom + 4, 10s);
        if (!took.ok()) {
          failed = true;
          break;
        }
        samples.push_back(double(took->count()) / 1e6);
        // Past the search's answer to the key, before the next.
        std::this_thread::sleep_for(400ms);
      }
      TheApp().QuitMainLoop();
    });
    app.RunMainLoop();
    typist.join();
    if (failed || samples.empty()) {
      state.SkipWithError("a key changed no pixel of the field");
      break;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["key_p50_ms"] = samples[samples.size() / 2];
    state.counters["key_p90_ms"] = samples[samples.size() * 9 / 10];
    state.counters["field_rows"] = double(bottom - top);
    w.Run(2s);
    const std::uint64_t frames = w.Win().Frames(), repaints = w.Win().Repaints();
    const ThreadTimes threads = ThreadTimes::Now();
    const double cpu = CpuMs();
    w.Run(RestSeconds());
    CountRest(state, threads, cpu, double(RestSeconds().count()));
    state.counters["frames"] = double(w.Win().Frames() - frames);
    state.counters["repaints"] = double(w.Win().Repaints() - repaints);
    if (const char* shot = std::getenv("VIZA_BENCH_SHOT")) {
      if (!gui::testing::WriteWindowPNG(w.Win(), shot).ok()) std::abort();
    }
  }
}
BENCHMARK(BM_RealSellScreen)->Unit(benchmark::kSecond)->Iterations(1);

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
  std::chrono::seconds length = 300s;
  if (const char* minutes = std::getenv("VIZA_SOAK_MINUTES"); minutes && std::atoi(minutes) > 1) {
    length = std::chrono::minutes(std::atoi(minutes));
  }
  for (auto _ : state) {
    std::vector<std::pair<double, double>> samples;  // minutes, MiB
    w.Run(length, [&](int s) {
      if (s % 15 == 0) arrive();
      if (s >= 60 && s % 10 == 0) samples.push_back({s / 60.0, AnonymousMiB()});
    });
    // Least squares through the samples: MiB a minute.
    double n = double(samples.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto [x, y] : samples) sx += x, sy += y, sxx += x * x, sxy += x * y;
    state.counters["rss_mib"] = ResidentMiB();
    state.counters["anon_mib"] = samples.back().second;
    state.counters["anon_growth_mib"] = samples.back().second - samples.front().second;
    auto [low, high] = std::minmax_element(samples.begin(), samples.end(),
                                           [](auto& a, auto& b) { return a.second < b.second; });
    state.counters["anon_span_mib"] = high->second - low->second;
    state.counters["anon_slope_mib_per_min"] = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    state.counters["text_layouts_cached"] = double(w.window->Theme().Theme->Shaper->CacheSize());
  }
}
BENCHMARK(BM_RealWindowOrdersSoak)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
