/*
 * Builds the modules by passing earlier ones into later constructors, then registers each with the
 * app and returns the same shared pointers to the caller.
 */
#include "cmd/brisko-viza/modules.h"

namespace viza::entry {

Modules RegisterModules(core::App& app, const std::string& version, const std::string& deviceID,
                        bool headless) {
  Modules m;
  m.Telemetry = telemetry::NewModule(version, deviceID);
  m.Analytics = analytics::NewModule(version, deviceID);
  m.Connect = connect::NewModule();
  // Reads m.Analytics and m.Connect, so both must be assigned above; earlier, they would still be
  // null pointers.
  m.Auth = auth::NewModule(auth::NewAuthState(), m.Analytics, m.Connect);
  m.Checkout = checkout::New(m.Auth, m.Connect);
  m.IncomingOrders = incoming_orders::NewModule(m.Connect);
  m.Updater = updater::NewModule(headless);
  app.RegisterModule(m.Telemetry);
  app.RegisterModule(m.Analytics);
  app.RegisterModule(m.Connect);
  app.RegisterModule(m.Auth);
  app.RegisterModule(m.Checkout);
  app.RegisterModule(m.IncomingOrders);
  app.RegisterModule(m.Updater);
  return m;
}

}  // namespace viza::entry
