// What the window runs beside its screens: the loopback API and the two
// offline replayers, over the store and the cloud link. Started in the
// window's run after the print services, in the order API, receipts,
// orders; stopped in the order receipts, orders, API.
//
// Thread-safety: Start and Stop may be called from any thread, once each;
// a Start after Stop does nothing.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/store/store.h"

namespace viza::auth {
class Module;
}  // namespace viza::auth
namespace viza::checkout {
class Module;
}  // namespace viza::checkout
namespace viza::connect {
class Module;
}  // namespace viza::connect

namespace viza::entry {

struct LocalServicesDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Bus> Bus;
  base::Logger Logger;
  std::string Version;
  std::shared_ptr<connect::Module> Connect;
  std::shared_ptr<auth::Module> Auth;
  // The order replayer exists only with the checkout module.
  std::shared_ptr<checkout::Module> Checkout;
};

class LocalServices {
 public:
  explicit LocalServices(LocalServicesDeps deps);
  ~LocalServices();
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;

  // A taken port is logged by the server; the rest starts regardless.
  void Start(const base::Context& ctx);
  void Stop();

  struct Parts;

 private:
  std::unique_ptr<Parts> p_;
};

}  // namespace viza::entry
