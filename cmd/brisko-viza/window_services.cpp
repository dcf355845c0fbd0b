/*
 * Builds the window's print stack and, when there is a connect module, the cloud receipt handler
 * and the local services, then runs them as one unit. The constructor only wires: the repositories
 * and driver first, then the print service, whose renderer both spoolers use, then the spoolers
 * and the ledger they report to. Start launches the spoolers before the parts that hand them work,
 * and Stop ends those parts first. started_ and stopped_, guarded by mu_, make this a one-way
 * path: one start, one effective stop, no restart.
 */
#include "cmd/brisko-viza/window_services.h"

#include <limits>

#include "cmd/brisko-viza/local_services.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/cloud/cloud_handler.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/print_service.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::entry {

using namespace std::chrono_literals;

namespace {

// The configured number of workers or retries; 0 or less takes the default.
int PositiveOr(int64_t v, int fallback) {
  // The upper bound keeps the narrowing to int from wrapping: 0 gives the fallback, 5 stays 5, and
  // 3000000000 becomes 2147483647.
  if (v <= 0) return fallback;
  return v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(v);
}

// The print service prints the cloud's test pages.
class TestPrinterAdapter final : public print::TestPrinter {
 public:
  // Keeps a reference, so the print service must outlive the adapter.
  explicit TestPrinterAdapter(print::PrintService& s) : s_(s) {}
  base::Status TestPrint(const base::Context& ctx, std::string_view printerID) override {
    return s_.TestPrint(ctx, printerID);
  }

 private:
  print::PrintService& s_;
};

}  // namespace

WindowServices::WindowServices(WindowServicesDeps deps)
    : deps_(std::move(deps)), log_(deps_.Logger) {
  // Store and Config must not be null. The same holds for EventBus once there is a connect module,
  // since the cloud receipt handler takes it by reference.
  store::Store& db = *deps_.Store;
  config::Provider& conf = *deps_.Config;
  events::Bus* bus = deps_.EventBus.get();

  // The print stack.
  printerRepo_ = std::make_unique<print::PrinterRepo>(db);
  jobRepo_ = std::make_unique<print::JobRepo>(db);
  // A driver handed in by the caller wins; the operating system's own is created only without one.
  driver_ = deps_.Driver
                ? deps_.Driver
                : std::shared_ptr<print::drivers::PrinterDriver>(print::drivers::NewOSDriver(log_));
  std::function<std::string()> currency;
  if (std::shared_ptr<auth::Module> accounts = deps_.AuthModule) {
    // Looks the store up at each call, so the currency follows a sign-in or a change of store.
    // Signed out or without a store it answers with an empty string.
    currency = [accounts]() -> std::string {
      if (!accounts->State()) return {};
      auto s = accounts->State()->Store();
      return s ? s->Currency : std::string();
    };
  }
  printService_ = std::make_unique<print::PrintService>(*driver_, *printerRepo_, bus, log_, 0ns,
                                                        nullptr, std::move(currency));
  // Borrowed from the print service, which therefore has to exist before the spoolers.
  const print::Renderer* renderer = printService_->Renderer();
  // One configuration for both spoolers, so each of them gets the full number of workers, not a
  // share of it.
  print::SpoolerConfig sc;
  sc.Workers = PositiveOr(conf.GetInt("print.spooler_workers"), 2);
  sc.MaxRetries = PositiveOr(conf.GetInt("print.max_retries"), 20);
  sc.RetryBase = 0ns;
  sc.RetryCap = 0ns;
  sc.RetryTickInterval = 0ns;
  spooler_ = std::make_unique<print::Spooler>(*jobRepo_, *printerRepo_, driver_.get(), renderer,
                                              bus, log_, sc);
  receiptJobRepo_ = std::make_unique<print::ReceiptJobRepo>(db);
  print::ReceiptConfig paper = print::DefaultReceiptConfig();
  double width = conf.GetFloat("print.printable_width_mm");
  // Three cases: wider than the paper is logged and ignored, above 0 up to and including the paper
  // width replaces the default, and 0 or less keeps the default silently.
  if (width > paper.PaperWidthMM) {
    // Wider than the paper would cut off every receipt's right side.
    log_.Warn("ignoring printable width wider than the paper",
              {{"printable_width_mm", width}, {"paper_width_mm", paper.PaperWidthMM}});
  } else if (width > 0) {
    paper.PrintableWidthMM = width;
  }
  receiptSpooler_ = std::make_unique<print::ReceiptSpooler>(
      *receiptJobRepo_, *printerRepo_, db, driver_.get(), renderer, bus, log_, sc, paper);
  // The callback goes through this whenever the activity asks for an attribution, so this object
  // must still be alive at that moment.
  printActivity_ = std::make_shared<print::Activity>(
      db, *driver_, [this] { return captureAttribution(); }, base::DefaultClock(), log_);
  ledger_ = std::make_unique<print::ActivityLedger>(*printActivity_);
  spooler_->SetActivity(ledger_.get());
  receiptSpooler_->SetActivity(ledger_.get());
  // Set afterwards because the two need each other: the receipt spooler is built with the print
  // service's renderer, so the service can learn of the spooler only now.
  printService_->SetReceiptSpooler(receiptSpooler_.get());
  if (deps_.CheckoutModule) deps_.CheckoutModule->SetReceiptSpooler(receiptSpooler_.get());
  // From here on the absence of the link shows as null: cloudReceiptHandler_ and local_ stay
  // empty, which is why Start and Stop test them.
  if (deps_.ConnectModule == nullptr) return;

  // What the cloud link adds: its print dependencies, the cloud print-job
  // handler and the loopback services.
  connect::Module& link = *deps_.ConnectModule;
  link.SetPrintActivity(printActivity_);
  link.SetPrintDeps(printerRepo_.get(), spooler_.get());
  // Made before the handler, which receives a plain pointer to it.
  testPrinter_ = std::make_unique<TestPrinterAdapter>(*printService_);
  cloudReceiptHandler_ = std::make_unique<print::CloudReceiptHandler>(
      *receiptSpooler_, printerRepo_.get(), &link.StationSync(), &link.WSClient(), *deps_.EventBus,
      log_, testPrinter_.get());
  if (std::shared_ptr<auth::Module> accounts = deps_.AuthModule) {
    cloudReceiptHandler_->SetStoreNameFunc([accounts]() -> std::string {
      if (!accounts->State()) return {};
      auto s = accounts->State()->Store();
      return s ? s->Name : std::string();
    });
  }
  local_ =
      std::make_unique<LocalServices>(LocalServicesDeps{.Store = deps_.Store,
                                                        .Bus = deps_.EventBus,
                                                        .Config = deps_.Config,
                                                        .Logger = log_,
                                                        .Version = deps_.Version,
                                                        .Connect = deps_.ConnectModule,
                                                        .Auth = deps_.AuthModule,
                                                        .Checkout = deps_.CheckoutModule,
                                                        .ReceiptSpooler = receiptSpooler_.get(),
                                                        .Printers = printerRepo_.get(),
                                                        .ReceiptJobs = receiptJobRepo_.get(),
                                                        .APIPort = deps_.APIPort});
}

WindowServices::~WindowServices() { Stop(); }

print::Attribution WindowServices::captureAttribution() const {
  print::Attribution a;
  // Filled in layers: the link's saved credentials first, then the signed-in state. With store A
  // and device D saved and store B signed in, the result is store B on device D. A failed load
  // leaves both ids to what the sign-in can supply, and a signed-in store with an empty id does
  // not overwrite the saved one.
  if (deps_.ConnectModule) {
    auto creds = deps_.ConnectModule->AuthStore().Load(base::Background());
    if (creds.ok()) {
      a.store_id = creds->StoreID;
      a.device_id = creds->DeviceID;
    }
  }
  if (deps_.AuthModule && deps_.AuthModule->State()) {
    const auto& state = *deps_.AuthModule->State();
    if (auto s = state.Store(); s && !s->ID.empty()) a.store_id = s->ID;
    if (auto u = state.User()) {
      a.staff_id = u->ID;
      a.staff_name = u->FirstName + " " + u->LastName;
    }
  }
  return a;
}

bool WindowServices::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // Also refuses after a Stop that came before any Start; false means that this call launched
  // nothing.
  if (started_ || stopped_) return false;
  printService_->StartPolling(ctx);
  printActivity_->Start(ctx);
  // A failed start leaves that queue idle; the window carries on.
  if (base::Status st = spooler_->Start(ctx); !st.ok()) {
    log_.Error("label spooler did not start", {{"error", st.error()}});
  }
  if (base::Status st = receiptSpooler_->Start(ctx); !st.ok()) {
    log_.Error("receipt spooler did not start", {{"error", st.error()}});
  }
  // After the receipt spooler, which the handler passes its work to.
  if (cloudReceiptHandler_) cloudReceiptHandler_->Start();
  if (local_) local_->Start(ctx);
  started_ = true;
  return true;
}

void WindowServices::Stop() {
  std::lock_guard lock(mu_);
  // Worked out before stopped_ is set, which would otherwise make it false every time. A second
  // call, such as the destructor's after an explicit Stop, finds it false and returns, while a
  // Stop before Start still bars a later start.
  const bool running = started_ && !stopped_;
  stopped_ = true;
  if (!running) return;
  // The local services and the cloud handler both use the receipt spooler, so they end before it
  // does. The activity goes last because the spoolers report to it through the ledger.
  if (local_) local_->Stop();
  if (cloudReceiptHandler_) cloudReceiptHandler_->Stop();
  receiptSpooler_->Stop();
  spooler_->Stop();
  printService_->StopPolling();
  printActivity_->Stop();
}

const print::Renderer* WindowServices::LabelRenderer() const {
  return printService_ ? printService_->Renderer() : nullptr;
}

HostedServices WindowServices::Hosted() const {
  // Tells which parts were built, not whether they are running: the first four are true once the
  // constructor is done, the last two only with a connect module.
  return HostedServices{.PrintService = printService_ != nullptr,
                        .Spooler = spooler_ != nullptr,
                        .ReceiptSpooler = receiptSpooler_ != nullptr,
                        .Activity = printActivity_ != nullptr,
                        .CloudReceiptHandler = cloudReceiptHandler_ != nullptr,
                        .LocalServices = local_ != nullptr};
}

}  // namespace viza::entry
