// Headless start of the seven modules on an existing data directory, and the
// shutdown after "stop" (the root context ending).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/brisko-viza/modules.h"
#include "internal/core/app.h"

namespace {

namespace fs = std::filesystem;
using namespace viza;
using Clock = std::chrono::steady_clock;

class NoAutoStart : public platform::AutoStartManager {
 public:
  base::Status Disable() override { return {}; }
  base::Status Enable() override { return {}; }
  base::Result<bool> IsEnabled() override { return false; }
};

std::unique_ptr<core::App> NewHeadlessApp(const fs::path& dir) {
  auto cfg = config::NewProvider((dir / "brisko-viza.toml").string());
  (void)cfg->Set("app.data_dir", dir.string());
  (void)cfg->Set("app.log_level", "error");
  auto app = core::App::NewAppWithConfig(cfg);
  app->SetAutoStartManager(std::make_shared<NoAutoStart>());
  app->SetAppVersion("v0.0.0");
  entry::RegisterModules(*app, "v0.0.0", "01BENCH", /*headless=*/true);
  return app;
}

// One headless run: the time to "all modules started", then from the end of
// the root context to the store being closed.
std::pair<double, double> OneRun(const fs::path& dir) {
  auto app = NewHeadlessApp(dir);
  auto root = base::WithCancel(base::Background());
  base::Signal ended;
  auto began = Clock::now();
  std::jthread run([&] {
    (void)app->Run(root.ctx);
    ended.Raise();
  });
  app->Started().Wait();
  double start = std::chrono::duration<double>(Clock::now() - began).count();
  auto stopAt = Clock::now();
  root.cancel();
  ended.Wait();
  double stop = std::chrono::duration<double>(Clock::now() - stopAt).count();
  return {start, stop};
}

fs::path PreparedDir(const char* name) {
  fs::path dir = fs::temp_directory_path() /
                 (std::string("viza-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  OneRun(dir);  // creates and migrates the database
  return dir;
}

void BM_HeadlessStartToAllModulesStarted(benchmark::State& state) {
  fs::path dir = PreparedDir("entry-start");
  for (auto _ : state) state.SetIterationTime(OneRun(dir).first);
  fs::remove_all(dir);
}
BENCHMARK(BM_HeadlessStartToAllModulesStarted)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HeadlessShutdownAfterStop(benchmark::State& state) {
  fs::path dir = PreparedDir("entry-stop");
  for (auto _ : state) state.SetIterationTime(OneRun(dir).second);
  fs::remove_all(dir);
}
BENCHMARK(BM_HeadlessShutdownAfterStop)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
