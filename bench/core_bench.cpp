// Start-up, event bus and context deadline costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "internal/base/context.h"
#include "internal/core/app.h"
#include "internal/events/bus.h"

namespace {

namespace fs = std::filesystem;
using namespace viza;

// Stands in for the platform's auto-start handling, so that preparing an app in a benchmark
// doesn't change what the machine starts at login.
class NoAutoStart : public platform::AutoStartManager {
 public:
  base::Status Disable() override { return {}; }
  base::Status Enable() override { return {}; }
  base::Result<bool> IsEnabled() override { return false; }
};

fs::path BenchDir(const char* name) {
  return fs::temp_directory_path() /
         (std::string("viza-bench-") + name + "-" + std::to_string(::getpid()));
}

std::unique_ptr<core::App> NewQuietApp(const fs::path& dir) {
  auto cfg = config::NewProvider((dir / "brisko-viza.toml").string());
  (void)cfg->Set("app.data_dir", dir.string());
  (void)cfg->Set("app.log_level", "error");
  auto app = core::App::NewAppWithConfig(cfg);
  app->SetAutoStartManager(std::make_shared<NoAutoStart>());
  return app;
}

void BM_PrepareFresh(benchmark::State& state) {
  fs::path dir = BenchDir("fresh");
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying the directory is untimed, and makes every round a first start. The app of the
    // previous round is already destroyed, as it is local to the loop body.
    fs::remove_all(dir);
    fs::create_directories(dir);
    state.ResumeTiming();
    auto app = NewQuietApp(dir);
    // The time covers building the app, preparing it and shutting it down.
    if (!app->Prepare(base::Background()).ok()) state.SkipWithError("prepare failed");
    app->Shutdown();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PrepareFresh)->Unit(benchmark::kMillisecond);

void BM_PrepareExisting(benchmark::State& state) {
  fs::path dir = BenchDir("existing");
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // One untimed start and shutdown create the files, so the timed rounds find an existing data
    // directory.
    auto app = NewQuietApp(dir);
    (void)app->Prepare(base::Background());
    app->Shutdown();
  }
  for (auto _ : state) {
    auto app = NewQuietApp(dir);
    if (!app->Prepare(base::Background()).ok()) state.SkipWithError("prepare failed");
    app->Shutdown();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PrepareExisting)->Unit(benchmark::kMillisecond);

constexpr events::Topic<int> kPrintedTopic{"print.job.printed"};
constexpr events::Topic<void> kTopicT{"t"};

void BM_BusPublish(benchmark::State& state) {
  // No workers: measures the enqueue alone; the queue is emptied between rounds.
  for (auto _ : state) {
    state.PauseTiming();
    // The bus isn't started, so nothing leaves the queue. Its 65,536 places are more than the
    // 10,000 events of a round, so no publish meets a full queue.
    auto bus = events::NewInMemoryBus(1, 1 << 16, base::Logger());
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) {
      benchmark::DoNotOptimize(bus->Publish(base::Background(), kPrintedTopic, i));
    }
    state.PauseTiming();
    // Destroying the bus with its queued events happens while the clock is stopped.
    bus.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BusPublish);

void BM_BusThroughput(benchmark::State& state) {
  auto bus = events::NewInMemoryBus(8, 100, base::Logger());
  std::atomic<int64_t> handled{0};
  auto unsub = bus->Subscribe(kTopicT, [&](const base::Context&) {
    // Relaxed order is enough, as the counter is only compared with the number sent and guards no
    // other data.
    handled.fetch_add(1, std::memory_order_relaxed);
    return base::OkStatus();
  });
  (void)bus->Start();
  int64_t sent = 0;
  for (auto _ : state) {
    // Publishers retry when the bounded queue is full, like a steady producer.
    while (!bus->Publish(base::Background(), kTopicT).ok()) {
    }
    // Only accepted events are counted, since the loop above repeats until a publish succeeds.
    ++sent;
  }
  // Events can still be queued when the timed loop ends. Waiting for them makes the number sent
  // equal the number handled before the bus stops.
  while (handled.load() < sent) {
  }
  bus->Stop();
  state.SetItemsProcessed(sent);
}
// The handlers run on worker threads, so wall-clock time is used; the publishing thread's
// processor time would leave their work out.
BENCHMARK(BM_BusThroughput)->UseRealTime();

// A request's deadline, made and dropped, as every handler and statement
// with a time limit does; the process's timer thread runs beside it.
void BM_DeadlineContext(benchmark::State& state) {
  for (auto _ : state) {
    // Both the context and its cancel function go out of scope at the end of each round, so
    // dropping the deadline is timed along with making it.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_DeadlineContext)->UseRealTime();

}  // namespace
