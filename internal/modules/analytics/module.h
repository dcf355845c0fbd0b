// The product analytics lifecycle module: reads the "analytics" section,
// builds the delivery queue in the till's data folder (the database's) and
// the root Facade on it, delivers in the background from Start to Stop, and records
// events published on the bus topic "analytics.track".
//
// Thread-safety: the App calls Init, Start and Stop in order from one task.
// Facade and HealthCheck may be called from any thread after Init.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/core/module.h"
#include "internal/events/bus.h"
#include "internal/modules/analytics/facade.h"
#include "internal/modules/analytics/sink.h"

namespace viza::analytics {

inline constexpr const char* kQueueFileName = "analytics_queue.jsonl";

// The write key built with this deployment (empty when none was supplied);
// analytics.write_key overrides it.
const std::string& DefaultWriteKey();

// The payload of "analytics.track".
struct BusPayload {
  std::string Event;
  analytics::Properties Properties;
  std::string UserID;
  std::string StoreID;
};

inline constexpr events::Topic<BusPayload> kTopicTrack{"analytics.track"};

// What tests change; the program uses the defaults.
struct ModuleOptions {
  std::shared_ptr<Transport> transport;  // null: HTTP
  SinkOptions sink;
};

class Module final : public core::Module {
 public:
  Module(std::string version, std::string deviceID, ModuleOptions options = {});

  std::string ID() const override { return "analytics"; }
  std::string Name() const override { return "Product Analytics"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  core::HealthStatus HealthCheck() override;

  // The root facade; absent when analytics is off.
  analytics::Facade Facade() const { return facade_; }
  // The queue; null when analytics is off.
  std::shared_ptr<BriskoSink> Sink() const { return sink_; }

 private:
  base::Status HandleTrack(const BusPayload& p);

  base::Logger logger_;
  std::string version_;
  std::string deviceID_;
  ModuleOptions options_;
  bool enabled_ = false;
  std::shared_ptr<BriskoSink> sink_;
  analytics::Facade facade_;
  events::Unsubscribe unsub_;
};

// Built by the process entry with the version text and the device id.
std::shared_ptr<Module> NewModule(std::string version, std::string deviceID,
                                  ModuleOptions options = {});

}  // namespace viza::analytics
