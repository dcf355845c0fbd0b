/*
 * Builds the application around its shared services and carries its modules from registration to
 * shutdown. The factory sets up logging and the bus, Prepare opens the store and initialises the
 * modules in dependency order, and Start runs them until the context ends. Modules must be
 * registered before Prepare, and Prepare must come before Start, since it fills the sorted list
 * that Start walks. Run joins these steps and ends with Shutdown on success and failure alike.
 */
#include "internal/core/app.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/platform/logfile.h"
#include "internal/store/settings.h"

namespace viza::core {

base::Level ParseLogLevel(const std::string& text) {
  const std::string lower = base::ToLowerASCII(text);
  if (lower == "debug") return base::Level::kDebug;
  if (lower == "warn") return base::Level::kWarn;
  if (lower == "error") return base::Level::kError;
  return base::Level::kInfo;
}

// Kahn's algorithm: unmet counts the dependencies of a module that are not yet placed, and
// dependents holds the reverse edges. Placing a module lowers the counts of those waiting for it,
// and a count of zero makes a module ready.
base::Result<std::vector<std::shared_ptr<Module>>> TopoSort(
    const std::vector<std::shared_ptr<Module>>& modules) {
  std::map<std::string, std::shared_ptr<Module>> byID;
  std::map<std::string, int> unmet;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& m : modules) {
    std::string id = m->ID();
    if (byID.contains(id)) return base::Error("duplicate module ID: " + base::Quote(id));
    byID[id] = m;
    unmet[id] = 0;
  }
  // A second pass, so that a module may be registered before the one it depends on.
  for (const auto& m : modules) {
    std::string id = m->ID();
    for (const std::string& dep : m->Dependencies()) {
      if (!byID.contains(dep)) {
        return base::Error("module " + base::Quote(id) + " depends on unknown module " +
                           base::Quote(dep));
      }
      ++unmet[id];
      dependents[dep].push_back(id);
    }
  }
  std::vector<std::string> ready;
  for (const auto& [id, n] : unmet) {
    if (n == 0) ready.push_back(id);  // map order is byte order
  }
  std::vector<std::shared_ptr<Module>> result;
  // ready grows while it is walked, so the loop goes by index, and id is a copy because push_back
  // may move the strings.
  for (size_t head = 0; head < ready.size(); ++head) {
    const std::string id = ready[head];
    result.push_back(byID[id]);
    std::vector<std::string> next = dependents[id];
    std::sort(next.begin(), next.end());
    for (const std::string& d : next) {
      if (--unmet[d] == 0) ready.push_back(d);
    }
  }
  // Modules on a cycle, and those that depend on them, stay above zero and are missing from
  // result. A module that names itself starts at one and is caught here too.
  if (result.size() < modules.size()) return base::Error("dependency cycle detected among modules");
  return result;
}

std::unique_ptr<App> App::NewAppWithConfig(std::shared_ptr<config::Provider> cfg) {
  std::unique_ptr<App> app(new App());
  app->config_ = std::move(cfg);
  app->logLevel_ =
      std::make_shared<base::LevelVar>(ParseLogLevel(app->config_->GetString("app.log_level")));

  std::shared_ptr<base::Writer> writer = platform::GetLogWriter();
  if (!writer) writer = base::StderrWriter();
  app->logger_ = base::Logger(base::NewJSONHandler(writer, app->logLevel_));
  base::SetDefaultLogger(app->logger_);

  int64_t workers = app->config_->GetInt("events.workers");
  int64_t buffer = app->config_->GetInt("events.buffer_size");
  if (workers < 1) workers = 8;
  if (buffer < 1) buffer = 100;
  app->bus_ =
      events::NewInMemoryBus(static_cast<int>(workers), static_cast<int>(buffer), app->logger_);
  app->autoStart_ = std::make_shared<platform::SystemAutoStart>();
  return app;
}

base::Result<std::unique_ptr<App>> App::NewApp() {
  auto cfg = BASE_TRY_WRAP(config::Load(), "load config");
  return NewAppWithConfig(std::move(cfg));
}

std::string App::DeviceID() const { return config_->GetString("app.device_id"); }

Deps App::GetDeps() const { return Deps{db_, bus_, config_, logger_, logLevel_}; }

// Needs a migrated store, because the flag lives in its settings. The flag is written even when
// Enable fails, so a refused registration is not tried again at later starts.
void App::EnableAutoStartOnFirstRun(const base::Context& ctx) {
  store::Settings settings(*db_);
  base::Result<std::optional<std::string>> done = settings.GetString(ctx, "first_run_done");
  // A failed read, a missing row or another spelling such as "TRUE" counts as not done.
  if (done.ok() && *done == "true") return;
  if (base::Status st = autoStart_->Enable(); st.ok()) {
    logger_.Info("autostart enabled on first run");
  } else {
    logger_.Warn("failed to enable autostart on first run", {{"error", st.error()}});
  }
  // A failed write only means autostart is enabled again at the next start.
  if (base::Status st = settings.SetString(ctx, "first_run_done", "true"); !st.ok()) {
    logger_.Warn("record first run", {{"error", st.error()}});
  }
}

base::Status App::Prepare(const base::Context& ctx) {
  std::string path = store::ResolveDBPath(config_->GetString("app.data_dir"));
  logger_.Info("opening store", {{"path", path}});
  std::unique_ptr<store::SQLiteStore> opened = BASE_TRY_WRAP(store::Open(path), "open store");
  // Kept before the migrations run, so that Shutdown can close the store if they fail.
  db_ = std::move(opened);
  BASE_TRY_WRAP(store::RunMigrations(ctx, *db_), "run migrations");

  int64_t days = config_->GetInt("app.data_retention_days");
  // Zero or below becomes 30 days, which is 720 hours. A failed pruning is logged and does not
  // stop the start.
  if (days <= 0) days = 30;
  if (base::Status st = db_->PruneOldData(ctx, std::chrono::hours(24 * days)); !st.ok()) {
    logger_.Warn("data pruning failed", {{"error", st.error()}});
  }

  EnableAutoStartOnFirstRun(ctx);

  // A bad dependency graph ends Prepare before the bus is started. The bus in turn starts before
  // the first Init, so events published there can already be handled.
  sorted_ = BASE_TRY_WRAP(TopoSort(modules_), "resolve dependencies");
  BASE_TRY_WRAP(bus_->Start(), "start event bus");

  ModuleDeps deps;
  deps.Store = db_;
  deps.EventBus = bus_;
  deps.Config = config_;
  deps.Logger = logger_;
  deps.DeviceID = config_->GetString("app.device_id");
  deps.AppVersion = appVersion_;
  for (const auto& m : sorted_) {
    std::string id = m->ID();
    logger_.Info("initializing module", {{"id", id}, {"name", m->Name()}});
    // Each module gets its own copy, with a logger that carries its id and the configuration
    // section named after it: module "telemetry" reads telemetry.dsn as dsn.
    ModuleDeps own = deps;
    own.Logger = logger_.With({{"module", id}});
    own.Config = config_->Sub(id);
    if (base::Status st = m->Init(ctx, own); !st.ok()) {
      return base::Wrap(st.error(), "init module " + base::Quote(id));
    }
  }
  return {};
}

// Goes backwards so that a module stops before those it depends on. An error is logged and the
// loop goes on, so one failed stop does not leave the others running.
void App::StopModules(const std::vector<std::shared_ptr<Module>>& modules) {
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    const auto& m = *it;
    logger_.Info("stopping module", {{"id", m->ID()}, {"name", m->Name()}});
    // The run's context has usually ended by now, so each stop gets a new one with ten seconds of
    // its own.
    auto [stopCtx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    if (base::Status st = m->Stop(stopCtx); !st.ok()) {
      logger_.Error("error stopping module", {{"id", m->ID()}, {"error", st.error()}});
    }
    cancel();
  }
}

base::Status App::Start(const base::Context& ctx) {
  std::vector<std::shared_ptr<Module>> startedMods;
  for (const auto& m : sorted_) {
    // A shutdown asked for while modules start is a stop, not a failure:
    // the rest are not started and those running are stopped as usual.
    if (ctx.Done()) break;
    logger_.Info("starting module", {{"id", m->ID()}, {"name", m->Name()}});
    if (base::Status st = m->Start(ctx); !st.ok()) {
      // A start that fails once shutdown was asked for is not reported. The module is not in
      // startedMods, so its Stop is not called.
      if (ctx.Done()) break;
      logger_.Error("module start failed, shutting down", {{"id", m->ID()}, {"error", st.error()}});
      StopModules(startedMods);
      return base::Wrap(st.error(), "start module " + base::Quote(m->ID()));
    }
    startedMods.push_back(m);
  }
  // False when a shutdown cut the loop short, so Started stays down. With no modules, 0 equals 0
  // and the signal is raised.
  if (startedMods.size() == sorted_.size()) {
    logger_.Info("all modules started", {{"count", sorted_.size()}});
    startedOnce_.Do([this] { started_.Raise(); });
  }
  ctx.Wait();
  logger_.Info("shutdown signal received");
  StopModules(startedMods);
  return {};
}

void App::Shutdown() {
  // The bus stops first, as its handlers may use the store. After a failed Prepare, db_ can still
  // be null.
  bus_->Stop();
  if (db_) {
    logger_.Info("closing store");
    if (base::Status st = db_->Close(); !st.ok()) {
      logger_.Error("error closing store", {{"error", st.error()}});
    }
  }
}

base::Status App::Run(const base::Context& ctx) {
  if (base::Status st = Prepare(ctx); !st.ok()) {
    Shutdown();
    return st;
  }
  base::Status result = Start(ctx);
  Shutdown();
  return result;
}

}  // namespace viza::core
