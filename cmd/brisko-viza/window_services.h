// The services a windowed run hosts beside its screens, built in one place
// from the core app's parts before the window and handed to it: the print
// stack (driver, printer, label job and receipt job repositories, print
// service, label Spooler, ReceiptSpooler, print Activity and its ledger,
// with the attribution it stamps on prints), the cloud print-job handler,
// and LocalServices (loopback API, scale, card reader, offline replayers).
// A headless run builds none of it.
//
// Construction wires the print stack into the modules that use it: the
// receipt spooler to the checkout module, the printer repository, label
// spooler and activity ledger to the cloud link. It runs on the main thread
// after every module's Init and before any module starts, so the modules see
// the parts when they start. Without the cloud link there is no cloud
// handler and no LocalServices.
//
// Lifecycle: built (nothing runs), started (Start, from the window's Run),
// stopped (Stop, from the window's one stop sequence, after the screens and
// before the modules). Start runs printer polling, activity monitor, label
// spooler, receipt spooler, cloud handler, local services; Stop ends local
// services, cloud handler, receipt spooler, label spooler, printer polling,
// activity monitor (the reverse, but polling before activity). Each runs once; a Start after Stop
// does nothing. The destructor stops what is still running; the object outlives the window, whose
// screens read its repositories.
//
// Thread-safety: Start and Stop from any thread (they are ordered by a
// lock); the accessors from any thread once constructed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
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
namespace viza::print {
class PrinterRepo;
class JobRepo;
class ReceiptJobRepo;
class PrintService;
class Spooler;
class ReceiptSpooler;
class Activity;
class ActivityLedger;
class Renderer;
class CloudReceiptHandler;
class TestPrinter;
struct Attribution;
namespace drivers {
class PrinterDriver;
}  // namespace drivers
}  // namespace viza::print

namespace viza::entry {

class LocalServices;

struct WindowServicesDeps {
  // Required.
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Bus> EventBus;
  std::shared_ptr<config::Provider> Config;
  base::Logger Logger;
  std::string Version;
  // Each may be null.
  std::shared_ptr<connect::Module> ConnectModule;
  std::shared_ptr<auth::Module> AuthModule;
  std::shared_ptr<checkout::Module> CheckoutModule;
  // Null: the running system's print driver.
  std::shared_ptr<print::drivers::PrinterDriver> Driver;
  // The loopback API's port; empty is its fixed one, 0 a free one.
  std::optional<int> APIPort;
};

// Which hosted services exist.
struct HostedServices {
  bool PrintService = false;
  bool Spooler = false;
  bool ReceiptSpooler = false;
  bool Activity = false;
  bool CloudReceiptHandler = false;
  // The loopback API and the offline replayers.
  bool LocalServices = false;
};

class WindowServices {
 public:
  explicit WindowServices(WindowServicesDeps deps);
  ~WindowServices();
  WindowServices(const WindowServices&) = delete;
  WindowServices& operator=(const WindowServices&) = delete;

  // Starts everything under ctx; a failed spooler start leaves that queue
  // idle and is logged. Whether it started now (false: already started, or
  // stopped).
  bool Start(const base::Context& ctx);
  // Stops what Start started, once.
  void Stop();

  HostedServices Hosted() const;
  print::PrinterRepo& Printers() const { return *printerRepo_; }
  print::JobRepo& Jobs() const { return *jobRepo_; }
  print::Spooler* LabelSpooler() const { return spooler_.get(); }
  print::ReceiptSpooler* ReceiptSpooler() const { return receiptSpooler_.get(); }
  print::Activity* PrintActivity() const { return printActivity_.get(); }
  // Test prints, discovery and receipt profiles.
  print::PrintService& PrintService() const { return *printService_; }
  // The operating system's print driver.
  print::drivers::PrinterDriver& Driver() const { return *driver_; }
  // The print service's renderer; null without the print service.
  const print::Renderer* LabelRenderer() const;
  // Null without the cloud link.
  LocalServices* Local() const { return local_.get(); }

 private:
  print::Attribution captureAttribution() const;

  WindowServicesDeps deps_;
  base::Logger log_;
  std::shared_ptr<print::drivers::PrinterDriver> driver_;
  std::unique_ptr<print::PrinterRepo> printerRepo_;
  std::unique_ptr<print::JobRepo> jobRepo_;
  std::unique_ptr<print::ReceiptJobRepo> receiptJobRepo_;
  std::unique_ptr<print::PrintService> printService_;
  std::unique_ptr<print::Spooler> spooler_;
  std::unique_ptr<print::ReceiptSpooler> receiptSpooler_;
  std::shared_ptr<print::Activity> printActivity_;
  std::unique_ptr<print::ActivityLedger> ledger_;
  std::unique_ptr<print::TestPrinter> testPrinter_;
  std::unique_ptr<print::CloudReceiptHandler> cloudReceiptHandler_;
  std::unique_ptr<LocalServices> local_;

  std::mutex mu_;  // started_, stopped_
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace viza::entry
