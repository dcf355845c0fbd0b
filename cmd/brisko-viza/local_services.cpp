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

namespace viza::entry {

struct LocalServices::Parts {
  LocalServicesDeps deps;
  std::unique_ptr<print::PrinterRepo> printers;
  std::unique_ptr<print::ReceiptJobRepo> jobs;
  std::unique_ptr<checkout::offline::Repo> offlineRepo;
  std::unique_ptr<checkout::OrderService> orders;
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
  if (p.deps.Store == nullptr) return;
  store::Store& db = *p.deps.Store;
  connect::Module* link = p.deps.Connect.get();
  p.printers = std::make_unique<print::PrinterRepo>(db);
  p.jobs = std::make_unique<print::ReceiptJobRepo>(db);

  localapi::Services svc;
  // The receipt queue is not run by the window yet: its routes answer 503.
  svc.printerRepo = p.printers.get();
  if (link != nullptr) {
    svc.stationSync = &link->StationSync();
    svc.realtime = &link->WSClient();
  }
  p.api = localapi::NewServer(svc, p.deps.Logger, p.deps.Version, localapi::DefaultConfig());

  if (link != nullptr && link->HasAPIClient()) {
    p.receipts = std::make_unique<offline_orders::OfflineSync>(
        *p.jobs, link->WSClient(), link->APIClient(), p.deps.Bus, p.deps.Logger);
  }
  if (p.deps.Checkout != nullptr) {
    p.offlineRepo = std::make_unique<checkout::offline::Repo>(db);
    std::shared_ptr<connect::Reachability> reach =
        link != nullptr ? link->Reachability() : nullptr;
    if (link != nullptr && link->HasAPIClient() && p.deps.Auth != nullptr &&
        p.deps.Auth->State() != nullptr) {
      p.orders = std::make_unique<checkout::OrderService>(
          link->APIClient(), *p.deps.Auth->State(), p.deps.Logger,
          checkout::OrderServiceOptions{.bus = p.deps.Bus,
                                        .reachability = reach,
                                        .offlineRepo = p.offlineRepo.get(),
                                        .stationSync = &link->StationSync()});
    }
    p.orderSync = std::make_unique<offline_orders::OfflineOrderSync>(
        p.offlineRepo.get(), p.orders.get(), reach, p.deps.Bus, p.deps.Logger);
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
  p.stopped = true;
  if (!p.started) return;
  p.started = false;
  if (p.receipts != nullptr) p.receipts->Stop();
  if (p.orderSync != nullptr) p.orderSync->Stop();
  if (p.api != nullptr) {
    if (base::Status st = p.api->Stop(base::Background()); !st.ok()) {
      p.deps.Logger.Warn("local API server stop failed", {{"error", st.error()}});
    }
  }
}

}  // namespace viza::entry
