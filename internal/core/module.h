// The lifecycle contract of a business module and what it receives.
//
// Thread-safety: the App calls Init, Start and Stop from one task, in order.
// HealthCheck may be called from any thread.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/store/store.h"

namespace viza::core {

inline constexpr const char* kHealthOK = "ok";
inline constexpr const char* kHealthDegraded = "degraded";
inline constexpr const char* kHealthDown = "down";

struct HealthStatus {
  std::string State;    // "ok", "degraded" or "down"
  std::string Message;  // free wording such as "not paired"; may be empty
};

struct ModuleDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Bus> EventBus;
  // A view under the module's id: "dsn" of "telemetry" is "telemetry.dsn".
  std::shared_ptr<config::Provider> Config;
  // The App logger with "module" set to the module's id.
  base::Logger Logger;
  std::string DeviceID;
  std::string AppVersion;
  std::any UIHost;  // left empty
};

class Module {
 public:
  virtual ~Module() = default;
  // Ids of modules that must be initialised and started first.
  virtual std::vector<std::string> Dependencies() const = 0;
  virtual HealthStatus HealthCheck() = 0;
  virtual std::string ID() const = 0;
  virtual base::Status Init(const base::Context& ctx, const ModuleDeps& deps) = 0;
  virtual std::string Name() const = 0;
  // Starts background work and returns.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // The context carries the stop deadline.
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

}  // namespace viza::core
