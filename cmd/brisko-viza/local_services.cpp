/*
 * Wires the loopback API, the scale, the card reader and the two replayers together in the
 * constructor, leaving out each part whose dependencies are absent. Start and Stop then only walk
 * over the parts that exist, so a missing part is a null pointer and not an error. One mutex
 * guards the started and stopped flags, which make both calls harmless to repeat and let a Stop
 * win over a later Start. The built parts do not change after construction, so their accessors
 * take no lock.
 */
#include "cmd/brisko-viza/local_services.h"

#include <mutex>

#include "internal/localapi/server.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/offline_orders/sync.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/scale/module.h"
#include "internal/modules/stripeterminal/local_api.h"
#include "internal/modules/stripeterminal/service.h"

namespace viza::entry {

namespace {

// The card reader's route as the loopback API mounts its modules.
class CardReaderRoutes final : public localapi::RouteMounter {
 public:
  CardReaderRoutes(std::shared_ptr<const config::Provider> cfg, std::vector<std::string> origins)
      : api_(std::move(cfg)), origins_(std::move(origins)) {}
  void Mount(base::Router& router) override { api_.Mount(router, origins_); }

 private:
  stripeterminal::LocalAPI api_;
  std::vector<std::string> origins_;
};

}  // namespace

// The order of the members matters, since they are destroyed from the last to the first. The
// replayers go before the order service and the repositories they were given, and the API goes
// before the scale module and the reader routes, which it holds as bare pointers. A new member
// belongs below whatever it points to.
struct LocalServices::Parts {
  LocalServicesDeps deps;
  std::unique_ptr<print::PrinterRepo> ownPrinters;
  std::unique_ptr<print::ReceiptJobRepo> ownJobs;
  std::unique_ptr<checkout::offline::Repo> offlineRepo;
  std::unique_ptr<checkout::OrderService> orders;
  std::shared_ptr<scale::Module> scale;
  std::unique_ptr<CardReaderRoutes> readerRoutes;
  std::shared_ptr<stripeterminal::Service> cardReader;
  std::unique_ptr<localapi::Server> api;
  std::unique_ptr<offline_orders::OfflineSync> receipts;
  std::unique_ptr<offline_orders::OfflineOrderSync> orderSync;
  std::mutex mu;  // Start and Stop may race when the window closes at once
  bool started = false;
  bool stopped = false;
};

LocalServices::LocalServices(LocalServicesDeps deps) : p_(std::make_unique<Parts>()) {
  p_->deps = std::move(deps);
  Parts& p = *p_;
  connect::Module* link = p.deps.Connect.get();
  // Parts then holds nothing but deps: Start and Stop find no part to run, and the accessors
  // answer null or 0.
  if (p.deps.Store == nullptr || link == nullptr) return;
  store::Store& db = *p.deps.Store;
  const base::Logger& log = p.deps.Logger;

  print::PrinterRepo* printers = p.deps.Printers;
  if (printers == nullptr) {
    p.ownPrinters = std::make_unique<print::PrinterRepo>(db);
    printers = p.ownPrinters.get();
  }
  print::ReceiptJobRepo* jobs = p.deps.ReceiptJobs;
  if (jobs == nullptr) {
    p.ownJobs = std::make_unique<print::ReceiptJobRepo>(db);
    jobs = p.ownJobs.get();
  }

  localapi::Config apiCfg = localapi::DefaultConfig();
  if (p.deps.APIPort.has_value()) apiCfg.Port = *p.deps.APIPort;
  localapi::Services svc{.receiptSpooler = p.deps.ReceiptSpooler,
                         .printerRepo = printers,
                         .stationSync = &link->StationSync(),
                         .realtime = &link->WSClient()};
  p.api = localapi::NewServer(svc, log, p.deps.Version, apiCfg);

  // Null for a read-only provider and also for no provider at all; the warning about a skipped
  // scale is kept to the first case by testing Config itself.
  auto writable = std::dynamic_pointer_cast<config::WritableProvider>(p.deps.Config);
  if (writable != nullptr) {
    auto made = scale::Module::NewModule(writable, log);
    if (!made.ok()) {
      log.Warn("scale module init failed", {{"err", made.error()}});
    } else {
      p.scale = std::move(*made);
      p.api->SetScaleModule(p.scale.get());
      // The link's diagnostics may ask after the window has gone.
      link->SetPeripheralsFunc([m = p.scale] { return ScalePeripherals(m.get()); });
    }
  } else if (p.deps.Config != nullptr) {
    log.Warn("scale module skipped: config provider is read-only");
  }
  if (p.deps.Config != nullptr) {
    // The reader's route gets the same allowed origins as the API, so both judge a web page alike.
    p.readerRoutes = std::make_unique<CardReaderRoutes>(p.deps.Config, apiCfg.AllowedOrigins);
    p.api->SetStripeTerminal(p.readerRoutes.get());
  }
  if (writable != nullptr && link->HasAPIClient()) {
    p.cardReader = std::make_shared<stripeterminal::Service>(
        stripeterminal::FromAPIClient(link->APIClient()), writable, log);
  }

  if (link->HasAPIClient()) {
    p.receipts = std::make_unique<offline_orders::OfflineSync>(*jobs, link->WSClient(),
                                                               link->APIClient(), p.deps.Bus, log);
  }
  if (p.deps.Checkout != nullptr) {
    p.offlineRepo = std::make_unique<checkout::offline::Repo>(db);
    std::shared_ptr<connect::Reachability> reach = link->Reachability();
    // Without an API client or a sign-in state the order service stays null, and the replayer
    // below is still built and is handed that null.
    if (link->HasAPIClient() && p.deps.Auth != nullptr && p.deps.Auth->State() != nullptr) {
      p.orders = std::make_unique<checkout::OrderService>(
          link->APIClient(), *p.deps.Auth->State(), log,
          checkout::OrderServiceOptions{.bus = p.deps.Bus,
                                        .reachability = reach,
                                        .offlineRepo = p.offlineRepo.get(),
                                        .stationSync = &link->StationSync()});
    }
    offline_orders::SyncOptions opts;
    if (p.deps.Auth != nullptr && p.deps.Auth->State() != nullptr) {
      // The token is asked for at each call and not once here, so a sign-in or sign-out after
      // construction is seen.
      opts.SignedIn = [state = p.deps.Auth->State()] { return !state->SessionToken().empty(); };
    }
    p.orderSync = std::make_unique<offline_orders::OfflineOrderSync>(
        p.offlineRepo.get(), p.orders.get(), reach, p.deps.Bus, log, std::move(opts));
  }
}

LocalServices::~LocalServices() { Stop(); }

void LocalServices::Start(const base::Context& ctx) {
  Parts& p = *p_;
  std::lock_guard lock(p.mu);
  if (p.started || p.stopped) return;
  p.started = true;
  if (p.api != nullptr) {
    // The failure is logged by the server; the window goes on without it.
    if (base::Status st = p.api->Start(ctx); !st.ok()) {
      p.deps.Logger.Warn("carrying on without the local API", {{"error", st.error()}});
    }
  }
  if (p.receipts != nullptr) p.receipts->Start(ctx);
  if (p.orderSync != nullptr) p.orderSync->Start(ctx);
}

void LocalServices::Stop() {
  Parts& p = *p_;
  std::lock_guard lock(p.mu);
  // Set before the check of started, so that a Stop arriving ahead of Start still keeps that Start
  // from opening anything.
  p.stopped = true;
  if (!p.started) return;
  p.started = false;
  if (p.receipts != nullptr) p.receipts->Stop();
  if (p.orderSync != nullptr) p.orderSync->Stop();
  if (p.api != nullptr) {
    // Start's context may be over by now, so the API's stop gets a background context instead.
    if (base::Status st = p.api->Stop(base::Background()); !st.ok()) {
      p.deps.Logger.Warn("local API server stop failed", {{"error", st.error()}});
    }
  }
}

std::shared_ptr<scale::Module> LocalServices::Scale() const { return p_->scale; }

std::shared_ptr<stripeterminal::Service> LocalServices::CardReader() const {
  return p_->cardReader;
}

offline_orders::OfflineOrderSync* LocalServices::OrderSync() const { return p_->orderSync.get(); }

// Takes the same lock as Start and Stop, so a call during either waits for it to finish. The
// answer is 0 before Start, after Stop and without an API.
int LocalServices::APIPort() const {
  std::lock_guard lock(p_->mu);
  return p_->started && p_->api != nullptr ? p_->api->Port() : 0;
}

// The name is put together from mode and configuration: protocol "nci_7800" on port "COM3" gives
// "Scale (nci_7800) on COM3", and an empty port drops the " on" part. In mock mode the name stays
// "Scale (manual entry)" even with a port set. An enabled scale in the unconfigured mode is still
// listed, but as not connected.
std::vector<connect::Peripheral> ScalePeripherals(const scale::Module* module) {
  if (module == nullptr) return {};
  scale::Config cfg = module->Config();
  if (!cfg.Enabled) return {};
  std::string mode = module->Mode();
  std::string name = "Scale (manual entry)";
  if (mode != scale::kModeMock) {
    name = "Scale (" + cfg.Protocol + ")";
    if (!cfg.Port.empty()) name += " on " + cfg.Port;
  }
  return {connect::Peripheral{
      .Kind = "scale", .Name = std::move(name), .Connected = mode != scale::kModeUnconfigured}};
}

}  // namespace viza::entry
