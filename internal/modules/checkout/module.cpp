/*
 * Wires the point-of-sale services together and runs their background work. Init attaches the
 * store, the draft tabs and the active cart; Start then builds the services on the signed-in API
 * client, settles sales the last run left open, sets up receipts, station routing and voids, and
 * launches the sync, cart and sign-in tasks. Service pointers are guarded by mu_ and handed out
 * through getters, while the tasks share one cancellable context, one handler gate and one wait
 * group. Stop, or the destructor if Stop was not called, shuts all of that down before the
 * services go.
 */
#include "internal/modules/checkout/module.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/modules/auth/permissions.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/search.h"
#include "internal/modules/checkout/till.h"
#include "internal/modules/checkout/voids/inbox.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/receipt_profile.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/store/store.h"

namespace viza::checkout {

Module::Module(std::shared_ptr<auth::Module> auth, std::shared_ptr<connect::Module> connect)
    : auth_(std::move(auth)), connect_(std::move(connect)) {}

Module::~Module() {
  // A module destroyed without Stop must not leave its loops running on it.
  endLoops();
  // Copied out under the lock and stopped without it: the inbox's callbacks ask for Voids(), which
  // takes mu_, so holding the lock across Stop could block both sides.
  std::shared_ptr<voids::VoidInbox> inbox;
  std::shared_ptr<voids::VoidManager> manager;
  {
    std::lock_guard lock(mu_);
    inbox = voidInbox_;
    manager = voids_;
  }
  if (inbox) inbox->Stop();
  if (manager) manager->Stop();
}

// Shared by Stop and the destructor, so it has to bear a second call. The order matters: no new
// deliveries, then cancel, then close the gate, then wait. Sign-in handlers start tasks on wg_, so
// the gate must be closed before the wait or a task could be added behind it.
void Module::endLoops() {
  for (events::Unsubscribe* unsub : {&storeSwitchUnsub_, &signedInUnsub_}) {
    // Cleared after use, so the destructor running after Stop does not unsubscribe the same handle
    // twice.
    if (*unsub) {
      (*unsub)();
      *unsub = nullptr;
    }
  }
  if (cancel_) (*cancel_)();
  // Waits for a handler under way; none runs after.
  if (gate_) gate_->Close();
  wg_.Wait();
}

void Module::SetAuthModule(std::shared_ptr<auth::Module> m) { auth_ = std::move(m); }
void Module::SetConnectModule(std::shared_ptr<connect::Module> m) { connect_ = std::move(m); }
// Init assigns db_ from its deps without a check, so a store set before Init is replaced there,
// even by a null one.
void Module::SetStore(std::shared_ptr<store::Store> db) { db_ = std::move(db); }

// Start puts its own service in this slot when it builds the others, so one set earlier lasts only
// until then.
void Module::SetPosPayService(std::shared_ptr<PosPayService> s) {
  std::lock_guard lock(mu_);
  posPay_ = std::move(s);
}

// Not owned. It must be set before Start, which decides once, by this pointer, whether a receipt
// service is built, and it must outlive the module's use of it.
void Module::SetReceiptSpooler(print::ReceiptSpooler* spooler) { receiptSpooler_ = spooler; }

// Stores bare pointers without taking ownership. The caller keeps both objects alive for as long
// as they are routed here; buildStationRouting passes the ones this module owns.
void Module::UseStationRouting(print::FailoverManager* failover, print::StationBoard* board) {
  failover_.store(failover);
  stationBoard_.store(board);
}

void Module::UseVoids(std::shared_ptr<voids::VoidManager> m) {
  std::lock_guard lock(mu_);
  voids_ = std::move(m);
}

void Module::UseVoidInbox(std::shared_ptr<voids::VoidInbox> inbox) {
  std::lock_guard lock(mu_);
  voidInbox_ = std::move(inbox);
}

// Null until Start has built the service, and still null if Start gave up early. The lock covers
// only reading the pointer: the service belongs to the module, so a caller must not keep the
// pointer past a further Start or the module's end. The raw-pointer getters below work alike.
OrderService* Module::Orders() const {
  std::lock_guard lock(mu_);
  return orders_.get();
}
SearchService* Module::Search() const {
  std::lock_guard lock(mu_);
  return search_.get();
}
PaymentService* Module::Payment() const {
  std::lock_guard lock(mu_);
  return payment_.get();
}
PosPayService* Module::PosPay() const {
  std::lock_guard lock(mu_);
  return posPay_.get();
}
TerminalDriver* Module::Terminal() const {
  std::lock_guard lock(mu_);
  return terminal_.get();
}
ReceiptService* Module::Receipt() const {
  std::lock_guard lock(mu_);
  return receipt_.get();
}
CustomerService* Module::Customers() const {
  std::lock_guard lock(mu_);
  return customers_.get();
}
FulfillmentService* Module::Fulfillment() const {
  std::lock_guard lock(mu_);
  return fulfillment_.get();
}
CouponService* Module::Coupons() const {
  std::lock_guard lock(mu_);
  return coupons_.get();
}
// Built in Init rather than Start, so it is there even when Start gave up early, but only if a
// store was given.
offline::Repo* Module::OfflineRepo() const {
  std::lock_guard lock(mu_);
  return offline_.get();
}
// Returns a shared pointer, unlike the service getters: a caller in the middle of a void keeps the
// manager alive even if UseVoids swaps it.
std::shared_ptr<voids::VoidManager> Module::Voids() const {
  std::lock_guard lock(mu_);
  return voids_;
}
std::shared_ptr<voids::VoidInbox> Module::VoidInbox() const {
  std::lock_guard lock(mu_);
  return voidInbox_;
}

// With no connect module or no tracker the answer is online. definitelyOffline leans the same way,
// so lack of knowledge never puts the till into offline mode by either check.
bool Module::IsOnline() const {
  if (!connect_) return true;
  auto tracker = connect_->Reachability();
  return tracker ? tracker->Online() : true;
}

// A failed count also reads as 0, so 0 does not prove that the queue is empty.
int64_t Module::OfflineQueuedCount(const base::Context& ctx) const {
  offline::Repo* repo = OfflineRepo();
  if (repo == nullptr) return 0;
  auto n = repo->CountPending(ctx);
  return n.ok() ? *n : 0;
}

base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  logger_ = deps.Logger;  // the core tags it with the module id
  bus_ = deps.EventBus;
  db_ = deps.Store;
  // Without a store the tabs get no repository here and the offline repo stays null; later steps
  // test for that rather than fail.
  if (db_) {
    tabRepo_ = std::make_unique<DraftTabRepo>(*db_, logger_);
    draftTabs_.SetRepo(tabRepo_.get());
  }
  draftTabs_.SetLogger(logger_);
  std::lock_guard lock(mu_);
  if (db_) offline_ = std::make_unique<offline::Repo>(*db_);
  // Given a pointer to cart_, the module's own live cart, and a store pointer that may be null.
  activeCart_ = std::make_unique<ActiveCart>(db_.get(), &cart_, logger_);
  // Waits out pending draft tab writes as the step before a cart write, so the stored cart does
  // not get ahead of the stored tabs.
  activeCart_->SetBeforeWrite([this] { draftTabs_.WaitWritten(); });
  return {};
}

// The steps depend on each other: persisted state is loaded first, services are built under the
// lock, submitted sales are settled through the new order service, and only then do receipts,
// voids and background tasks start. Failures to load or sync are logged and do not stop the start.
base::Status Module::Start(const base::Context& ctx) {
  std::shared_ptr<auth::Service> signIn = auth_ ? auth_->Service() : nullptr;
  // A missing dependency ends the start with an OK status, so the rest of the program carries on.
  // The services are then not built and callers must be ready for null from the getters.
  if (!auth_ || !connect_ || !connect_->HasAPIClient() || !signIn || !signIn->Client()) {
    logger_.Warn("auth or connect module not set — checkout cannot function");
    return {};
  }
  // The services below are given these by reference, so what the auth module owns must outlive
  // them.
  const auth::AuthState& state = *auth_->State();
  connect::APIClient& client = *signIn->Client();

  if (base::Status st = draftTabs_.LoadFromStore(ctx); !st.ok()) {
    logger_.Error("load persisted draft tabs failed", {{"error", st.error()}});
  } else if (int64_t n = draftTabs_.Count(); n > 0) {
    logger_.Info("restored draft tabs from store", {{"count", n}});
  }
  // Orders still marked as syncing belong to a run that ended in the middle of sending; they are
  // reset before the order service that uses this repo is built.
  if (offline::Repo* repo = OfflineRepo()) {
    if (base::Status st = repo->ResetSyncing(ctx); !st.ok()) {
      logger_.Warn("reset stuck offline orders failed", {{"error", st.error()}});
    }
  }
  if (activeCart_) activeCart_->Restore(ctx);

  {
    // Held while the services are swapped, so a getter on another thread sees no half-done
    // assignment. Nothing in this block may call those getters, since they take mu_ too.
    std::lock_guard lock(mu_);
    if (db_) {
      // Scans read the catalogue on a connection of their own, so a sync's
      // write never holds up the counter.
      // A reader of another file (the store was replaced) goes once the
      // services reading through it are replaced too.
      std::unique_ptr<store::SQLiteStore> oldReader;
      auto* sqlite = dynamic_cast<store::SQLiteStore*>(db_.get());
      // Reopens only when the file differs. With a reader on a.db and the store now on b.db, the
      // old reader moves to oldReader and b.db is opened; a second Start on a.db keeps the reader
      // it has. If opening fails, catalogReader_ is left null and the product store is built
      // without a separate reader.
      if (sqlite != nullptr &&
          (catalogReader_ == nullptr || catalogReader_->Path() != sqlite->Path())) {
        oldReader = std::move(catalogReader_);
        auto reader = store::OpenReader(sqlite->Path());
        if (reader.ok()) {
          catalogReader_ = std::move(reader).value();
        } else {
          logger_.Warn("checkout catalogue reader unavailable", {{"error", reader.error()}});
        }
      } else if (sqlite == nullptr) {
        // A store that is not SQLite has no path to open a second connection on, so any earlier
        // reader is dropped.
        oldReader = std::move(catalogReader_);
      }
      productStore_ = std::make_unique<CheckoutProductStore>(
          *db_, client, state, logger_,
          CheckoutProductStoreOptions{.Reader = catalogReader_.get()});
      search_ = std::make_unique<SearchService>(*productStore_, client, state, logger_);
    }
    // The bare pointers in the options come from objects made in Init or owned by connect_, so
    // those must exist first. completeDetail goes back through the module at call time, which is
    // how it finds the payment and receipt services built later in Start.
    orders_ = std::make_unique<OrderService>(
        client, state, logger_,
        OrderServiceOptions{.bus = bus_,
                            .reachability = connect_->Reachability(),
                            .offlineRepo = offline_.get(),
                            .stationSync = &connect_->StationSync(),
                            .journal = activeCart_.get(),
                            .completeDetail = [this](const base::Context& c, OrderDetail& d) {
                              CompleteOrderDetail(c, d);
                            }});
    posPayAPI_ = NewPosPayAPI(client);
    // The offline check below keeps this pointer, so the PosPay service has to be rebuilt whenever
    // orders_ is, as happens here.
    OrderService* orders = orders_.get();
    auto authState = auth_->State();
    // Analytics and store are looked up at each call through the shared auth state, so a sign-in
    // to another store takes effect without rebuilding the service. With no store chosen the id is
    // empty.
    posPay_ = std::make_shared<PosPayService>(PosPayServiceDeps{
        .analytics = [authState] { return authState->Analytics(); },
        .client = posPayAPI_.get(),
        .offline = [orders] { return orders->isOffline(); },
        .storeID =
            [authState] {
              auto store = authState->Store();
              return store ? store->ID : std::string();
            },
    });
    payment_ = std::make_unique<PaymentService>(client, state, db_.get(), logger_);
    customers_ = std::make_unique<CustomerService>(client, state, db_.get(), logger_);
    fulfillment_ = std::make_unique<FulfillmentService>(client, state, db_.get(), logger_);
    terminal_ = std::make_unique<ServerDrivenStripeDriver>(
        std::shared_ptr<CardReaderTransport>(NewAPIClientTransport(client)), logger_);
  }
  // Needs orders_ and must run after the lock is released, because it calls Orders(). It also
  // comes before the resume step at the end of Start, which prints the sales recorded here as
  // placed.
  settleSubmittedSales(ctx);
  payment_->Hydrate(ctx);
  fulfillment_->Hydrate(ctx);
  customers_->Hydrate(ctx);
  {
    std::lock_guard lock(mu_);
    coupons_ = std::make_unique<CouponService>(client, state, logger_);
  }

  if (receiptSpooler_ != nullptr) {
    auto receipt = std::make_unique<ReceiptService>(
        state, logger_,
        ReceiptServiceOptions{.spooler = receiptSpooler_,
                              .productStore = productStore_.get(),
                              .stationSync = &connect_->StationSync(),
                              .db = db_.get()});
    // Routed before screens can reach it.
    buildStationRouting(ctx, *receipt);
    // Tells the active cart which sale key has been printed; resumePlacedSales takes its list from
    // that same object. The callback holds a bare pointer, so the cart must outlive the receipt
    // service.
    if (ActiveCart* ac = activeCart_.get()) {
      receipt->SetSalePrinted(
          [ac](const base::Context& c, std::string_view key) { ac->Printed(c, key); });
    }
    {
      std::lock_guard lock(mu_);
      receipt_ = std::move(receipt);
    }
    logger_.Info("receipt service initialized");
  } else {
    logger_.Warn("receipt spooler is nil — receipt printing will be disabled");
  }

  startVoids(ctx);

  // One context for the loops and handlers, so a single cancel in endLoops reaches them all.
  auto loops = base::WithCancel(ctx);
  cancel_ = loops.cancel;
  // A delivery already under way when Stop unsubscribes must not reach a
  // module that is gone.
  gate_ = std::make_shared<events::HandlerGate>();
  // Handlers hold the gate by shared pointer, so a late delivery can still ask the closed gate
  // after the module is destroyed, and is turned away before it touches any member.
  std::shared_ptr<events::HandlerGate> gate = gate_;
  if (bus_ && productStore_) {
    // A store switch must not wait for the next interval: until the new
    // store's catalogue is in, the counter has none to sell from.
    storeSwitchUnsub_ = bus_->Subscribe(
        auth::kTopicUserLoggedIn,
        [this, gate, c = loops.ctx](const base::Context&, const auth::UserLoggedInPayload&) {
          return gate->Run([&] {
            // A repeated sign-in to the store whose catalogue is already loaded costs no sync. A
            // failed sync still returns OK to the bus, since productSyncLoop tries again at its
            // next interval.
            if (productStore_->IsChosenStores(c)) return base::OkStatus();
            if (base::Status st = productStore_->Sync(c); !st.ok()) {
              logger_.Warn("checkout product sync after a store switch failed",
                           {{"error", st.error()}});
            }
            return base::OkStatus();
          });
        });
  }
  wg_.Go("checkout.backgroundProductSync", [this, c = loops.ctx] { productSyncLoop(c); });
  wg_.Go("checkout.persistActiveCart", [this, c = loops.ctx] {
    if (activeCart_) activeCart_->Run(c, activeCartInterval_);
  });
  // A sign-in fetches the store's payment methods and prints the placed
  // sales a kill left unprinted; at start, when a store is already chosen.
  const bool resume = activeCart_ && Receipt() != nullptr;
  if (bus_) {
    signedInUnsub_ = bus_->Subscribe(auth::kTopicUserLoggedIn,
                                     [this, gate, resume, c = loops.ctx](
                                         const base::Context&, const auth::UserLoggedInPayload&) {
                                       gate->Run([&] {
                                         fetchPaymentMethodsOnceSignedIn(c);
                                         if (resume) resumePlacedSalesOnceSignedIn(c);
                                       });
                                       return base::OkStatus();
                                     });
  }
  // Called after subscribing, so a sign-in that lands in between is not missed. Both paths may
  // then fire for one sign-in: the methods may be fetched twice, while resuming_ keeps the
  // printing to one run at a time.
  fetchPaymentMethodsOnceSignedIn(loops.ctx);
  if (resume) resumePlacedSalesOnceSignedIn(loops.ctx);

  logger_.Info("checkout module started");
  return {};
}

// Does nothing until a store is chosen; the sign-in subscription calls it again then. The fetch
// runs as a task on wg_, so the handler returns at once and endLoops waits for it before the
// payment service can go.
void Module::fetchPaymentMethodsOnceSignedIn(const base::Context& ctx) {
  PaymentService* payment = Payment();
  if (payment == nullptr || !auth_ || !auth_->State()->Store()) return;
  wg_.Go("checkout.fetchPaymentMethods", [this, payment, ctx] {
    auto got = payment->FetchMethods(ctx);
    if (!got.ok()) {
      logger_.Warn("payment methods not fetched at sign-in", {{"error", got.error()}});
    }
  });
}

void Module::resumePlacedSalesOnceSignedIn(const base::Context& ctx) {
  if (!auth_ || !auth_->State()->Store()) return;
  // The first caller reads false and goes on; a second sign-in during that run reads true and
  // returns. The store check stands before this line because a return after setting the flag would
  // leave it set and block later runs.
  if (resuming_.exchange(true)) return;
  wg_.Go("checkout.resumePlacedSales", [this, ctx] {
    resumePlacedSales(ctx);
    resuming_ = false;
  });
}

// Sales a previous run placed but died before handing their receipt and
// tickets to the print queue. Their keys are the sale's own, so what did
// reach the queue is not printed twice.
void Module::resumePlacedSales(const base::Context& ctx) {
  ReceiptService* rs = Receipt();
  if (rs == nullptr) return;
  for (PlacedSale& sale : activeCart_->PlacedSales(ctx)) {
    // Checked between sales, so a stop waits for the sale in hand and not for the whole list.
    if (ctx.Done()) return;
    logger_.Info("printing a placed sale the last run left unprinted",
                 {{"order_number", sale.Order.OrderNumber}});
    checkout::Cart cart;
    cart.Restore(sale.Cart);
    // The stations already had their tickets for a fired cart, so only the customer's receipt is
    // printed. Otherwise the whole order goes out through PrintOrderReceipt.
    if (cart.StationFired()) {
      if (auto st = rs->PrintCustomerReceipt(ctx, sale.Order, cart, &sale.Payment); !st.ok()) {
        logger_.Warn("print placed sale failed", {{"error", st.error()}});
      }
      continue;
    }
    auto [fan, st] = rs->PrintOrderReceipt(ctx, sale.Order, cart, &sale.Payment);
    if (!st.ok()) logger_.Warn("print placed sale failed", {{"error", st.error()}});
  }
}

// Turns each sale that was being submitted when the last run ended into a queued order, then into
// a placed sale to be printed. Needs both the active cart and the order service, and handles each
// sale on its own so one failure does not hold up the rest.
void Module::settleSubmittedSales(const base::Context& ctx) {
  OrderService* orders = Orders();
  if (!activeCart_ || orders == nullptr) return;
  for (UnsettledSale& s : activeCart_->UnsettledSales(ctx)) {
    // Given back as a cart, a line added to it would go under the key the
    // cloud may already hold an order for, and never be sold.
    auto result = orders->QueueSubmitted(ctx, s.Sale);
    if (!result.ok()) {
      logger_.Error("queue the sale the last run was placing failed", {{"error", result.error()}});
      // Settled is not called for this sale, so it is not recorded as placed when no order was
      // queued for it.
      continue;
    }
    // Keeps the sale's own key, which the later printing relies on to avoid duplicates. If
    // recording fails the order is queued all the same, so the log line and announcement below
    // still follow.
    base::Status st = activeCart_->Settled(
        ctx, PlacedSale{.Key = s.Sale.Key, .Cart = s.Cart, .Order = *result, .Payment = s.Payment});
    if (!st.ok()) {
      logger_.Error("record the queued sale for printing failed", {{"error", st.error()}});
    }
    logger_.Info("the sale the last run was placing was queued to send",
                 {{"local_ref", result->OrderNumber}});
    if (bus_) {
      if (base::Status pub = bus_->Publish(ctx, kTopicUnsettledSaleQueued, result->OrderNumber);
          !pub.ok()) {
        logger_.Warn("queued sale not announced", {{"error", pub.error()}});
      }
    }
  }
}

// Builds the chain from the inside out: submitter, failover manager, board, relay, then the
// routing that points at them. The receipt service gets bare pointers, so the module's members
// must outlive its use of them.
void Module::buildStationRouting(const base::Context& ctx, ReceiptService& receipt) {
  connect::StationDirectory* sync = &connect_->StationSync();
  auto authState = auth_->State();
  failoverSubmitter_ = std::make_unique<print::ReceiptSpoolerSubmitter>(*receiptSpooler_);
  ownFailover_ = std::make_unique<print::FailoverManager>(print::FailoverManagerOptions{
      .spooler = failoverSubmitter_.get(),
      .reporter = &connect_->WSClient(),
      .bus = bus_.get(),
      .db = db_.get(),
      .logger = logger_,
      .modeFn = [sync] { return connect::EffectiveFailoverMode(sync->StationPrinting()); },
      .storeName =
          [authState] {
            auto store = authState->Store();
            return store ? store->Name : std::string();
          },
      .clock = clock_,
  });
  ownFailover_->Start();
  ownBoard_ = std::make_unique<print::StationBoard>(bus_.get(), clock());
  ownBoard_->Start();
  relay_ = connectRelay(*connect_);
  std::shared_ptr<connect::Module> link = connect_;
  receipt.SetStationRouting(StationRouting{
      .Relay = relay_.get(),
      .Failover = ownFailover_.get(),
      .Board = ownBoard_.get(),
      .DeviceID = [link] { return link->ServerDeviceID(); },
      .Bus = bus_.get(),
      .FailoverTimeout = [sync]() -> std::chrono::nanoseconds {
        auto settings = sync->StationPrinting();
        // Missing settings or a value of zero or less give a zero duration; a setting of 45 gives
        // 45 seconds, converted to nanoseconds on return.
        if (!settings || settings->FailoverTimeoutSeconds <= 0) return {};
        return std::chrono::seconds(settings->FailoverTimeoutSeconds);
      },
  });
  // Comes after SetStationRouting, since restored relays need the relay, failover and board just
  // attached.
  receipt.RestorePendingRelays(ctx);
  UseStationRouting(ownFailover_.get(), ownBoard_.get());
}

// The callbacks read session, store and connection at call time, so a later sign-in is seen. Most
// capture this, so the manager and inbox must be stopped before the module's members go, as Stop
// and the destructor do.
void Module::startVoids(const base::Context& ctx) {
  auto signIn = auth_->Service();
  if (signIn && signIn->Client()) voidAPI_ = voids::ClientVoidAPI(*signIn->Client());
  auto authState = auth_->State();
  voids::VoidDeps deps{
      .Analytics = [authState] { return authState->Analytics(); },
      .AnalyticsRoot = [authState] { return authState->AnalyticsRoot(); },
      .API = [this] { return voidAPI_.get(); },
      .StoreID = [this] { return storeID(); },
      .StoreName =
          [this, authState] {
            auto store = authState->Store();
            if (!store) return std::string();
            return connect::ReceiptStoreName(store->ID, store->Name,
                                             connect_->StationSync().ReceiptProfile());
          },
      .Currency = [this] { return storeCurrency(); },
      .DeviceID = [this] { return connect_ ? connect_->ServerDeviceID() : std::string(); },
      .Actor = [this] { return actor(); },
      .Offline = [this] { return definitelyOffline(); },
      .Printer =
          receiptSpooler_ ? voids::SpoolerSlipPrinter(*receiptSpooler_) : voids::VoidSlipPrinter(),
      .Tabs = &draftTabs_,
      .OfflineOrders = [this](const base::Context& c, std::string_view key)
          -> base::Result<std::optional<offline::OfflineOrder>> {
        offline::Repo* repo = OfflineRepo();
        // No repo is reported as no such order, not as an error, so voids of cloud orders work
        // without offline storage.
        if (repo == nullptr) return std::optional<offline::OfflineOrder>();
        return repo->GetByIdempotencyKey(c, key);
      },
      .StationSent =
          [this](const base::Context& c, const voids::VoidTarget& t) {
            return voids::LocalStationSent(c, db_.get(), t);
          },
      .ShiftOpenedAt = [this](const base::Context& c) { return ShiftOpenedAt(c); },
      .StationsFor =
          [this](const base::Context& c, const std::vector<std::string>& ids) {
            std::map<std::string, std::string> out;
            if (!productStore_) return out;
            auto m = productStore_->GetStationMap(c, ids);
            // A failed lookup yields an empty map, which the caller cannot tell from items without
            // stations.
            if (m.ok()) out = std::move(m).value();
            return out;
          },
  };
  auto manager = voids::NewVoidManager(std::move(deps), db_.get(), bus_.get(), logger_,
                                       voids::VoidManagerOptions{.Clock = clock_});
  manager->Start(ctx);
  // Must come before the inbox starts, because the inbox reaches the manager through Voids().
  UseVoids(manager);

  auto permissions = auth_->Permissions();
  voids::VoidInboxDeps inboxDeps{
      .API = [this] { return voidAPI_.get(); },
      .StoreID = [this] { return storeID(); },
      .Approver =
          [permissions] {
            return permissions && permissions->Can("change_requests", "approve_standard_change");
          },
      .UserKey =
          [this] {
            voids::VoidActor a = actor();
            // The email is lowered so that a difference in letter case does not make the same user
            // look like another. ID 7 with no email gives "7|", and nobody signed in gives "|".
            return a.ID + "|" + base::ToLowerASCII(a.Email);
          },
      .Offline = [this] { return definitelyOffline(); },
      .Voids = [this] { return Voids(); },
  };
  auto inbox = voids::NewVoidInbox(std::move(inboxDeps), bus_.get(), logger_,
                                   voids::VoidInboxOptions{.Clock = clock_});
  inbox->Start(ctx);
  UseVoidInbox(inbox);
}

// Waits first and syncs after, with a shorter or longer first delay set by its own constant, and
// ends when the wait returns false. With no store chosen a turn is skipped; the sign-in handler in
// Start covers the time until the next one.
void Module::productSyncLoop(const base::Context& ctx) {
  // loopWait_ replaces the real wait when set; otherwise the delay is cast to the context clock's
  // own unit, which drops any finer remainder.
  LoopWait wait = loopWait_ ? loopWait_ : [](const base::Context& c, std::chrono::nanoseconds d) {
    return c.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(d));
  };
  std::chrono::nanoseconds next = kProductSyncFirstDelay;
  while (wait(ctx, next)) {
    if (productStore_ && auth_->State()->Store()) {
      if (base::Status st = productStore_->Sync(ctx); !st.ok()) {
        logger_.Warn("background checkout product sync failed (continuing with cached data)",
                     {{"error", st.error()}});
      } else {
        logger_.Debug("background checkout product sync succeeded",
                      {{"count", productStore_->Count(ctx)}});
      }
    }
    next = kProductSyncInterval;
  }
}

// The inbox stops before the manager it calls into, and the printing helpers before the loops. The
// services stay built, so pointers from the getters remain usable after this; the destructor may
// repeat these steps.
base::Status Module::Stop(const base::Context&) {
  std::shared_ptr<voids::VoidInbox> inbox = VoidInbox();
  std::shared_ptr<voids::VoidManager> manager = Voids();
  if (inbox) inbox->Stop();
  if (manager) manager->Stop();
  if (print::FailoverManager* f = Failover()) f->Stop();
  if (print::StationBoard* b = StationBoard()) b->Stop();
  endLoops();
  // The tabs parked last reach their rows before the store closes.
  draftTabs_.WaitWritten();
  logger_.Info("checkout module stopped");
  return {};
}

// With no auth module or no user the fields stay empty. The trim matters when one name is missing:
// "Ann" and "" join as "Ann " and come out as "Ann".
voids::VoidActor Module::actor() const {
  voids::VoidActor a;
  if (!auth_) return a;
  auto user = auth_->State()->User();
  if (!user) return a;
  a.ID = user->ID;
  a.Email = user->Email;
  a.Name = std::string(base::TrimASCIISpace(user->FirstName + " " + user->LastName));
  a.Role = user->Role;
  return a;
}

std::string Module::storeID() const {
  if (!auth_) return "";
  auto store = auth_->State()->Store();
  return store ? store->ID : std::string();
}

std::string Module::storeCurrency() const {
  if (!auth_) return "";
  auto store = auth_->State()->Store();
  return store ? store->Currency : std::string();
}

// True only when the tracker is sure; an unknown state counts as not offline, so void work is not
// held back on a guess.
bool Module::definitelyOffline() const {
  if (!connect_) return false;
  auto tracker = connect_->Reachability();
  return tracker && tracker->DefinitelyOffline();
}

std::vector<PaymentMethod> Module::cachedMethods() const {
  PaymentService* p = Payment();
  return p ? p->CachedMethods() : std::vector<PaymentMethod>();
}

void Module::CompleteOrderDetail(const base::Context& ctx, OrderDetail& order) const {
  // A tender the cloud names only by its method id takes the store's name for it.
  const std::vector<PaymentMethod> methods = cachedMethods();
  for (auto& p : order.Payments) {
    // Leaves alone payments without a method and those that already have a name; a name of only
    // spaces counts as empty.
    if (!p.PaymentMethod || !base::TrimASCIISpace(p.PaymentMethod->Name).empty()) continue;
    for (const auto& m : methods) {
      // Cached ids are numbers while the order carries text, so 12 is compared as "12". With no
      // match, or before the methods were fetched, the name stays blank.
      if (std::to_string(m.ID) == p.PaymentMethod->ID.String()) p.PaymentMethod->Name = m.Name;
    }
  }
  if (ReceiptService* r = Receipt()) r->CompleteOrderDetail(ctx, order);
}

// Method names and currency come from the current session's cache and store, so both may be empty
// when nobody is signed in.
voids::VoidTarget Module::VoidTargetForOrder(const OrderDetail& order) const {
  return voids::VoidTargetFromDetail(order, cachedMethods(), storeCurrency());
}

voids::VoidTarget Module::VoidTargetForOffline(const base::Context& ctx,
                                               const offline::OfflineOrder& order) const {
  return voids::VoidTargetFromOffline(ctx, db_.get(), order, cachedMethods(), storeCurrency());
}

std::function<void()> Module::WatchPosPay(const std::string& sessionID,
                                          std::function<void(int64_t)> update) {
  return checkout::WatchPosPay(bus_.get(), sessionID, std::move(update));
}

base::Status Module::SavePosPay(const base::Context& ctx, const PosPayRecovery* record) {
  if (!auth_) return base::Error(kCheckoutStorageUnavailable);
  return PosPayRecoveryStore(db_.get(), *auth_->State()).Save(ctx, record);
}

// Without auth or a PosPay service the answer is an empty optional, meaning nothing to recover,
// where saving and clearing report an error without auth.
base::Result<std::optional<PosPayRecovery>> Module::LoadPosPay(const base::Context& ctx) {
  if (!auth_ || PosPay() == nullptr) return std::optional<PosPayRecovery>();
  return PosPayRecoveryStore(db_.get(), *auth_->State()).Load(ctx);
}

base::Status Module::ClearPosPay(const base::Context& ctx, std::string_view storeID,
                                 std::string_view actorID) {
  if (!auth_) return base::Error(kCheckoutStorageUnavailable);
  return PosPayRecoveryStore(db_.get(), *auth_->State()).Clear(ctx, storeID, actorID);
}

base::Status Module::CompletePosPay(const base::Context& ctx, std::string_view storeID,
                                    std::string_view actorID) {
  if (!db_ || !activeCart_ || !auth_) return base::Error(kCheckoutStorageUnavailable);
  PosPayService* pay = PosPay();
  // The payment may only be completed in the store it was begun in: one begun in store 12 is
  // refused while store 15 is signed in. The actor is passed on to Complete below.
  if (pay == nullptr || storeID != pay->StoreID()) return base::Error(kPosPayOtherCashierOrStore);
  return PosPayRecoveryStore(db_.get(), *auth_->State())
      .Complete(ctx, storeID, actorID, *activeCart_, cart_);
}

std::string Module::PosPayActorID() const {
  return auth_ ? checkout::PosPayActorID(*auth_->State()) : std::string();
}

// Without an auth module the brand is worked out from a blank state, so callers always get a
// value.
CustomerBrandInfo Module::CustomerBrand() const {
  if (auth_) return checkout::CustomerBrand(*auth_->State());
  auth::AuthState none;
  return checkout::CustomerBrand(none);
}

// The zero time means that no opening time is known: no sign-in or no open shift. An error is
// returned when the lookup itself fails, so callers can tell the two apart.
base::Result<base::Time> Module::ShiftOpenedAt(const base::Context& ctx) const {
  if (!auth_) return voids::kZeroTime;
  auto signIn = auth_->Service();
  if (!signIn || !signIn->Client()) return voids::kZeroTime;
  till::Service till(*signIn->Client(), *auth_->State(), logger_);
  auto shift = till.CurrentOpenShift(ctx);
  if (!shift.ok()) return shift.error();
  if (!shift->has_value()) return voids::kZeroTime;
  return voids::parseOrderTime((*shift)->OpenedAt);
}

// Only constructs the module; Init and then Start must follow before the getters return services.
std::shared_ptr<Module> New(std::shared_ptr<auth::Module> auth,
                            std::shared_ptr<connect::Module> connect) {
  return std::make_shared<Module>(std::move(auth), std::move(connect));
}

}  // namespace viza::checkout
