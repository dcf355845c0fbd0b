// The seven business modules, built and registered in their fixed order:
// telemetry, analytics, connect, auth, checkout, incoming_orders, updater.
//
// Thread-safety: called once, on the main thread, before Prepare.
#pragma once

#include <memory>
#include <string>

#include "internal/core/app.h"
#include "internal/modules/analytics/module.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/telemetry/telemetry.h"
#include "internal/modules/updater/module.h"

namespace viza::entry {

struct Modules {
  std::shared_ptr<telemetry::Module> Telemetry;
  std::shared_ptr<analytics::Module> Analytics;
  std::shared_ptr<connect::Module> Connect;
  std::shared_ptr<auth::Module> Auth;
  std::shared_ptr<checkout::Module> Checkout;
  std::shared_ptr<incoming_orders::Module> IncomingOrders;
  std::shared_ptr<updater::Module> Updater;
};

Modules RegisterModules(core::App& app, const std::string& version, const std::string& deviceID,
                        bool headless);

}  // namespace viza::entry
