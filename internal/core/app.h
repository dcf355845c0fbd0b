// The host of the business modules. The App owns what every module shares
// (configuration, the process-wide logger and its level, the event bus and
// the store), opens and migrates the store, orders the modules by their
// dependencies, initialises and starts them, and stops them in reverse.
//
// Thread-safety: Prepare, Start, Run and Shutdown are called from the owner's
// tasks one after another (Start blocks until its context ends). Deps,
// Started and DeviceID may be read from any thread after Prepare.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/config/config.h"
#include "internal/core/module.h"
#include "internal/events/bus.h"
#include "internal/platform/autostart.h"
#include "internal/store/store.h"

namespace viza::core {

// What the application window receives.
struct Deps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Bus> EventBus;
  std::shared_ptr<config::Provider> Config;
  base::Logger Logger;
  std::shared_ptr<base::LevelVar> LogLevel;
};

// "debug", "warn" and "error" (any case); everything else is info.
base::Level ParseLogLevel(const std::string& text);

// Start order: modules without dependencies, sorted by id, start the ready
// list; each module taken from its front releases its dependents, in id
// order, to its end.
base::Result<std::vector<std::shared_ptr<Module>>> TopoSort(
    const std::vector<std::shared_ptr<Module>>& modules);

class App {
 public:
  // Loads the configuration, installs the process-wide logger and builds the bus.
  static base::Result<std::unique_ptr<App>> NewApp();
  // As NewApp, over a configuration already loaded.
  static std::unique_ptr<App> NewAppWithConfig(std::shared_ptr<config::Provider> cfg);

  void SetAppVersion(std::string version) { appVersion_ = std::move(version); }
  std::string DeviceID() const;
  void RegisterModule(std::shared_ptr<Module> m) { modules_.push_back(std::move(m)); }
  Deps GetDeps() const;
  const base::Signal& Started() const { return started_; }

  // Replaces the start-at-log-in service (tests).
  void SetAutoStartManager(std::shared_ptr<platform::AutoStartManager> a) {
    autoStart_ = std::move(a);
  }

  base::Status Prepare(const base::Context& ctx);
  // Starts every module, then blocks until ctx ends and stops them in reverse.
  base::Status Start(const base::Context& ctx);
  base::Status Run(const base::Context& ctx);
  // Stops the bus and closes the store.
  void Shutdown();

  const std::vector<std::shared_ptr<Module>>& Sorted() const { return sorted_; }

 private:
  App() = default;
  void StopModules(const std::vector<std::shared_ptr<Module>>& modules);
  void EnableAutoStartOnFirstRun(const base::Context& ctx);

  std::vector<std::shared_ptr<Module>> modules_;
  std::shared_ptr<config::Provider> config_;
  std::shared_ptr<events::InMemoryBus> bus_;
  base::Logger logger_;
  std::shared_ptr<base::LevelVar> logLevel_;
  std::string appVersion_;
  std::shared_ptr<store::SQLiteStore> db_;
  std::vector<std::shared_ptr<Module>> sorted_;
  base::Signal started_;
  base::Once startedOnce_;
  std::shared_ptr<platform::AutoStartManager> autoStart_;
};

}  // namespace viza::core
