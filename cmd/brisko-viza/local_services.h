// What the window runs beside its screens when the cloud link is there: the
// loopback API with the scale's and the card reader's routes, the scale
// module, the card-reader pairing service and the two offline replayers.
// Without the cloud link none of them exist.
//
// The window builds its print stack first and hands it over; LocalServices
// never starts or stops it. Start runs after the print services have
// started, in the order API, receipt replayer, order replayer; Stop runs
// before they stop, in the order receipt replayer, order replayer, API.
// The scale module has no start or stop: its driver is opened when it is
// built and stays open while the services live.
//
// Thread-safety: Start and Stop may be called from any thread, once each;
// a Start after Stop does nothing. The accessors may be called from any
// thread once constructed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/diagnostics.h"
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
namespace viza::offline_orders {
class OfflineOrderSync;
}  // namespace viza::offline_orders
namespace viza::print {
class PrinterRepo;
class ReceiptJobRepo;
class ReceiptSpooler;
}  // namespace viza::print
namespace viza::scale {
class Module;
}  // namespace viza::scale
namespace viza::stripeterminal {
class Service;
}  // namespace viza::stripeterminal

namespace viza::entry {

struct LocalServicesDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Bus> Bus;
  // The card reader's loopback route reads it; the scale and the pairing
  // service are built only when it is writable.
  std::shared_ptr<config::Provider> Config;
  base::Logger Logger;
  std::string Version;
  // Without it nothing is built.
  std::shared_ptr<connect::Module> Connect;
  std::shared_ptr<auth::Module> Auth;
  // The order replayer exists only with the checkout module.
  std::shared_ptr<checkout::Module> Checkout;

  // The window's print stack, which outlives the services. A null
  // repository is built over Store; without a spooler the receipt routes
  // answer 503.
  print::ReceiptSpooler* ReceiptSpooler = nullptr;
  print::PrinterRepo* Printers = nullptr;
  print::ReceiptJobRepo* ReceiptJobs = nullptr;

  // The loopback API's port; empty is its fixed default, 0 a free one.
  std::optional<int> APIPort;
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

  // For the window's screens; each is null when it was not built.
  std::shared_ptr<scale::Module> Scale() const;
  std::shared_ptr<stripeterminal::Service> CardReader() const;
  // The offline orders screen's "sync now" triggers it.
  offline_orders::OfflineOrderSync* OrderSync() const;
  // The loopback API's bound port while it serves, else 0.
  int APIPort() const;

  struct Parts;

 private:
  std::unique_ptr<Parts> p_;
};

// The scale as the cloud link's diagnostics report it: nothing without a
// module or while the scale is disabled.
std::vector<connect::Peripheral> ScalePeripherals(const scale::Module* module);

}  // namespace viza::entry
