// The settings screen while the till is unpaired (each frame asks the cloud
// link whether it is paired, which reads the credentials table), and one
// configuration write that rewrites the whole file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/module.h"
#include "internal/store/store.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/settings/settings_panel.h"

namespace {

namespace fs = std::filesystem;
namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
using namespace viza;

// Times drawing the settings panel over a connect link with no saved pairing, and saving one
// config value to disk. The frame benchmark works upward through what the panel needs: key file,
// migrated store, config, event bus, then the link, and it stops the link before closing the store
// the link was given. A setup step that fails skips the benchmark before its timed loop. Dir
// empties the folder it returns and puts the process id in the name, so two runs at the same time
// do not share files.
fs::path Dir(const char* name) {
  const fs::path dir =
      fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_SettingsFrameUnpaired(benchmark::State& state) {
  const fs::path dir = Dir("viza-settings-bench");
  // The key path is state of the whole process, so it is set before the store is opened and set
  // again once the store is closed.
  base::secret::SetKeyFileForTesting((dir / "secret.key").string());
  auto opened = store::Open((dir / "viza.db").string());
  if (!opened.ok() || !store::RunMigrations(base::Background(), **opened).ok()) {
    state.SkipWithError("store");
    return;
  }
  std::shared_ptr<store::Store> db(std::move(opened).value());
  auto loaded = config::LoadFrom((dir / "viza.toml").string());
  // A failed load and a provider of another type both end as a null pointer, so the one check
  // below covers both.
  auto cfg = loaded.ok() ? std::dynamic_pointer_cast<config::LayeredProvider>(*loaded) : nullptr;
  if (!cfg) {
    state.SkipWithError("config");
    return;
  }
  auto bus = events::NewInMemoryBus(1, 16, base::Logger());
  auto link = connect::NewModule();
  // The link reads its settings from a provider of its own, apart from the file-backed one that
  // the panel edits.
  auto linkCfg = config::NewProvider("");
  if (!link->Init(base::Background(), core::ModuleDeps{.Store = db,
                                                       .EventBus = bus,
                                                       .Config = linkCfg->Sub("connect"),
                                                       .Logger = base::Logger(),
                                                       .DeviceID = "bench",
                                                       .AppVersion = "1.0.0"})
           .ok()) {
    state.SkipWithError("connect");
    return;
  }
  gui::QueuedFrame frame;
  {
    // The inner block ends the life of the panel and the frame runner before the link is stopped
    // and the store closed below.
    ui::settings::SettingsOptions o;
    o.Version = "v1.0.0";
    o.ConnectModule = link;
    ui::settings::SettingsPanel panel(*cfg, frame, base::Logger(), std::move(o));
    const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), false);
    gui::testing::FrameRunner fr({1280, 800});
    for (auto _ : state) {
      benchmark::DoNotOptimize(fr.Frame([&](gui::Context& c) { return panel.Layout(c, th); }));
    }
  }
  if (!link->Stop(base::Background()).ok() || !db->Close().ok()) state.SkipWithError("close");
  base::secret::SetKeyFileForTesting("");
  fs::remove_all(dir);
}
BENCHMARK(BM_SettingsFrameUnpaired)->Unit(benchmark::kMillisecond);

// One Set: the value in memory, the 42 written keys rewritten, read back,
// synced with its folder. VIZA_BENCH_DIR puts the file on another disk.
void BM_SettingsWriteRewritesTheFile(benchmark::State& state) {
  const char* where = std::getenv("VIZA_BENCH_DIR");
  const fs::path dir = where != nullptr ? fs::path(where) / "viza-settings-write-bench"
                                        : Dir("viza-settings-write-bench");
  fs::create_directories(dir);
  auto loaded = config::LoadFrom((dir / "viza.toml").string());
  auto cfg = loaded.ok() ? std::dynamic_pointer_cast<config::LayeredProvider>(*loaded) : nullptr;
  if (!cfg) {
    state.SkipWithError("config");
    return;
  }
  int n = 1;
  for (auto _ : state) {
    // The value differs from the one before on each pass, so no write repeats what is already
    // stored. It stays within 1 to 100: n = 1 writes 2, n = 99 writes 100, and n = 100 wraps round
    // to 1.
    if (!cfg->Set("print.max_retries", 1 + (n++ % 100)).ok()) {
      state.SkipWithError("set");
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SettingsWriteRewritesTheFile)->Unit(benchmark::kMillisecond);

}  // namespace
