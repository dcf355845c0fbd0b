// The checkout engine's module ("checkout"): its lifecycle and its facade.
// Start builds every service of the engine over the accounts and cloud-link
// modules, restores what the previous run left (parked tabs, the active
// cart, offline orders caught mid-sync, station relays still unconfirmed),
// starts the void machinery and two background loops; Stop ends them.
// Screens, the loopback API, the offline replayers and the voids reach the
// engine through the accessors.
//
// Ownership: the module owns every service it builds; they live as long as
// the module. The receipt spooler handed over by the window, and a failover
// manager and station board handed over with UseStationRouting, must
// outlive the module. Without a spooler (a headless run) there are no
// receipts, no failover manager and no station board. The void manager and
// inbox read the module through their dependencies: use them only while the
// module lives.
//
// Thread-safety: Init, Start and Stop follow the core::Module contract. The
// accessors and the scan-checkout operations may be called from any thread,
// also while Start runs on another; a service accessor answers null until
// Start has built that service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/core/module.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/order_history.h"
#include "internal/modules/checkout/pos_pay.h"
#include "internal/modules/checkout/voids/target.h"
#include "internal/modules/connect/module.h"

namespace viza::store {
class SQLiteStore;
}  // namespace viza::store

namespace viza::print {
class FailoverManager;
class FailoverSubmitter;
class ReceiptSpooler;
class StationBoard;
}  // namespace viza::print

namespace viza::checkout {

class CheckoutProductStore;
class CouponService;
class CustomerService;
class FulfillmentService;
class OrderService;
class PaymentService;
struct PaymentMethod;
class ReceiptService;
class SearchService;
class StationRelay;
class TerminalDriver;

namespace voids {
class VoidAPI;
class VoidInbox;
class VoidManager;
}  // namespace voids

// A sale the last run was placing when it stopped, queued at start to be
// sent: its offline reference, and what staff are told.
inline constexpr events::Topic<std::string> kTopicUnsettledSaleQueued{"checkout.sale.recovered"};
inline constexpr std::string_view kUnsettledSaleQueuedText =
    "The sale being placed when the till stopped was saved and will be sent.";

inline constexpr std::chrono::seconds kProductSyncFirstDelay{30};
inline constexpr std::chrono::seconds kProductSyncInterval{900};

// Waits d or until ctx ends; false when ctx ended first.
using LoopWait = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

class Module : public core::Module {
 public:
  Module(std::shared_ptr<auth::Module> auth, std::shared_ptr<connect::Module> connect);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::vector<std::string> Dependencies() const override { return {"auth", "connect"}; }
  core::HealthStatus HealthCheck() override { return {core::kHealthOK, ""}; }
  std::string ID() const override { return "checkout"; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Checkout"; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  // Setters; all of them before Start.
  void SetAuthModule(std::shared_ptr<auth::Module> m);
  void SetConnectModule(std::shared_ptr<connect::Module> m);
  void SetStore(std::shared_ptr<store::Store> db);
  void SetPosPayService(std::shared_ptr<PosPayService> s);
  // Without one before Start nothing prints.
  void SetReceiptSpooler(print::ReceiptSpooler* spooler);
  void UseStationRouting(print::FailoverManager* failover, print::StationBoard* board);
  void UseVoids(std::shared_ptr<voids::VoidManager> m);
  void UseVoidInbox(std::shared_ptr<voids::VoidInbox> inbox);

  // Accessors: the field at the moment of the call.
  checkout::Cart& Cart() { return cart_; }
  OrderService* Orders() const;
  SearchService* Search() const;
  PaymentService* Payment() const;
  PosPayService* PosPay() const;
  TerminalDriver* Terminal() const;
  ReceiptService* Receipt() const;
  CustomerService* Customers() const;
  FulfillmentService* Fulfillment() const;
  CouponService* Coupons() const;
  DraftTabManager& DraftTabs() { return draftTabs_; }
  // Exists from Init.
  offline::Repo* OfflineRepo() const;
  print::FailoverManager* Failover() const { return failover_.load(); }
  print::StationBoard* StationBoard() const { return stationBoard_.load(); }
  std::shared_ptr<voids::VoidManager> Voids() const;
  std::shared_ptr<voids::VoidInbox> VoidInbox() const;
  std::shared_ptr<auth::Module> Auth() const { return auth_; }
  std::shared_ptr<events::Bus> Bus() const { return bus_; }
  // True without a cloud link or a reachability tracker.
  bool IsOnline() const;
  // Offline orders queued or syncing; 0 without a repo or when the count
  // fails.
  int64_t OfflineQueuedCount(const base::Context& ctx) const;

  // Fills a fetched order detail from the store's payment methods and this
  // till's own receipt of the sale (see ReceiptService::CompleteOrderDetail).
  void CompleteOrderDetail(const base::Context& ctx, OrderDetail& order) const;
  // Void targets of a sale from the order history and of one captured here
  // while offline.
  voids::VoidTarget VoidTargetForOrder(const OrderDetail& order) const;
  voids::VoidTarget VoidTargetForOffline(const base::Context& ctx,
                                         const offline::OfflineOrder& order) const;

  // The scan checkout.
  // Calls update with each realtime revision of the session and with -1
  // when the channel reconnects; update runs on the bus's workers. The
  // result stops the watch.
  std::function<void()> WatchPosPay(const std::string& sessionID,
                                    std::function<void(int64_t)> update);
  base::Status SavePosPay(const base::Context& ctx, const PosPayRecovery* record);
  base::Result<std::optional<PosPayRecovery>> LoadPosPay(const base::Context& ctx);
  base::Status ClearPosPay(const base::Context& ctx, std::string_view storeID,
                           std::string_view actorID);
  // Ends a paid sale: the stored active cart and the recovery record go in
  // one statement, then the cart is emptied.
  base::Status CompletePosPay(const base::Context& ctx, std::string_view storeID,
                              std::string_view actorID);
  std::string PosPayActorID() const;
  CustomerBrandInfo CustomerBrand() const;

  // The signed-in member's open till shift's start: the zero time without
  // an error when there is none.
  base::Result<base::Time> ShiftOpenedAt(const base::Context& ctx) const;

  // Tests: the waits of the product sync loop, the clock of the void and
  // station components (must outlive the module), and the active-cart
  // interval. Before Start.
  void SetLoopWaitForTesting(LoopWait wait) { loopWait_ = std::move(wait); }
  void SetClockForTesting(const base::Clock* clock) { clock_ = clock; }
  void SetActiveCartIntervalForTesting(std::chrono::nanoseconds d) { activeCartInterval_ = d; }

 private:
  // Prints what a previous run placed but left unprinted, once a store is
  // chosen (its catalogue routes the tickets, its profile heads the receipt).
  void resumePlacedSalesOnceSignedIn(const base::Context& ctx);
  void resumePlacedSales(const base::Context& ctx);
  // Fetches (and so keeps) the store's payment methods once a store is
  // chosen, so a till that goes offline before its first payment step has
  // them.
  void fetchPaymentMethodsOnceSignedIn(const base::Context& ctx);
  // Queues the sales the last run sent without recording the answer, each
  // under its own key, and leaves them to print as placed.
  void settleSubmittedSales(const base::Context& ctx);
  // Ends the sign-in handlers and the loops; returns once none runs.
  void endLoops();
  void buildStationRouting(const base::Context& ctx, ReceiptService& receipt);
  void startVoids(const base::Context& ctx);
  void productSyncLoop(const base::Context& ctx);
  voids::VoidActor actor() const;
  std::string storeID() const;
  std::string storeCurrency() const;
  bool definitelyOffline() const;
  const base::Clock& clock() const { return clock_ ? *clock_ : base::DefaultClock(); }
  std::vector<PaymentMethod> cachedMethods() const;

  base::Logger logger_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<auth::Module> auth_;
  std::shared_ptr<connect::Module> connect_;

  // Guards the service pointers below against readers on other threads;
  // the services themselves are never freed before the module.
  mutable std::mutex mu_;
  // Before the catalogue store, which reads through it.
  std::unique_ptr<store::SQLiteStore> catalogReader_;
  std::unique_ptr<CheckoutProductStore> productStore_;
  std::unique_ptr<SearchService> search_;
  checkout::Cart cart_;
  std::unique_ptr<OrderService> orders_;
  std::unique_ptr<PosPayAPI> posPayAPI_;
  std::shared_ptr<PosPayService> posPay_;
  std::unique_ptr<PaymentService> payment_;
  std::unique_ptr<TerminalDriver> terminal_;
  std::unique_ptr<CustomerService> customers_;
  std::unique_ptr<FulfillmentService> fulfillment_;
  std::unique_ptr<CouponService> coupons_;
  print::ReceiptSpooler* receiptSpooler_ = nullptr;

  // The routing the module built; the receipt service below points into it
  // and is destroyed first.
  std::unique_ptr<print::FailoverSubmitter> failoverSubmitter_;
  std::unique_ptr<print::FailoverManager> ownFailover_;
  std::unique_ptr<print::StationBoard> ownBoard_;
  std::unique_ptr<StationRelay> relay_;
  std::atomic<print::FailoverManager*> failover_{nullptr};
  std::atomic<print::StationBoard*> stationBoard_{nullptr};
  std::unique_ptr<ReceiptService> receipt_;

  // The repo outlives the manager, whose end waits for its row writes.
  std::unique_ptr<DraftTabRepo> tabRepo_;
  DraftTabManager draftTabs_;
  std::unique_ptr<offline::Repo> offline_;
  std::unique_ptr<ActiveCart> activeCart_;

  std::unique_ptr<voids::VoidAPI> voidAPI_;
  std::shared_ptr<voids::VoidManager> voids_;
  std::shared_ptr<voids::VoidInbox> voidInbox_;

  std::optional<base::CancelFunc> cancel_;
  events::Unsubscribe storeSwitchUnsub_;
  events::Unsubscribe signedInUnsub_;
  std::shared_ptr<events::HandlerGate> gate_;
  std::atomic<bool> resuming_{false};
  base::WaitGroup wg_;

  LoopWait loopWait_;
  const base::Clock* clock_ = nullptr;
  std::chrono::nanoseconds activeCartInterval_ = kActiveCartInterval;
};

std::shared_ptr<Module> New(std::shared_ptr<auth::Module> auth,
                            std::shared_ptr<connect::Module> connect);

}  // namespace viza::checkout
