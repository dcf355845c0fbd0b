/*
 * Runs a sale's overlay from choosing the customer, through payment, to the confirm step. Start
 * resets the sale, reads a saved scan checkout if one may exist, then looks up payment methods and
 * channels; LayoutInline turns clicks into calls and draws the current step. Slow work goes
 * through gui::Action objects whose answers come back on the frame, while stateMu_ guards the
 * step, customer, methods, channels and sale results. Services are asked for at each use, from the
 * options first and the module second. Stop has to run while those services are still alive.
 */
#include "internal/ui/panels/checkout/payment_flow.h"

#include <algorithm>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/app_payment.h"
#include "internal/ui/panels/checkout/payment_flow_kit.h"
#include "internal/ui/panels/checkout/payment_tenders.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::CustomerResult;
using ::viza::checkout::FulfillmentChannel;

// Keeps the channel list from being empty, so that selectedChannel_ 0 names a real entry.
// showKnown, the prefetch and showPrefetched fall back to it.
FulfillmentChannel DefaultChannel() {
  return FulfillmentChannel{.ID = "1", .Name = "In Store", .Code = "in_store", .IsActive = false};
}

// An empty result means there is no credit line to draw.
std::string customerCreditLine(const CustomerResult& cust, std::string_view currency) {
  if (flowui::NoCredit(cust.StoreCredit)) return {};
  return "Credit: " + ::viza::base::FormatMoneyFixed(cust.StoreCredit, currency);
}

// The actions are built here and kept for the flow's life, so Stop and the handlers use them
// without null checks. Services are not asked for yet, because the module may not have built them.
PaymentFlow::PaymentFlow(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                         base::Logger logger, PaymentFlowOptions options)
    : module_(std::move(module)),
      frame_(frame),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  // A host given in the options wins over the module's.
  posPay_ = options_.PosPay ? options_.PosPay : ModulePosPayHost(module_);
  // The receipt queue's news, which the confirm step's print lines follow.
  events::Bus* receiptBus = options_.Events.get();
  if (receiptBus == nullptr && module_) receiptBus = module_->Bus().get();
  // The watch just asks for a new frame; the print lines are worked out when the confirm step is
  // drawn. The bus may be null here.
  receiptWatch_ =
      std::make_unique<::viza::print::ReceiptJobWatch>(receiptBus, [this] { invalidate(); });
  // Shared, because a look-up that is still running holds it and writes its answer there.
  capability_ = std::make_shared<capabilityCache>(options_.Now);
  recoveryWriter_ = std::make_shared<recoveryWriter>([this] { invalidate(); });
  auto single = [](components::TextField& f, std::string label, std::string hint) {
    f.Label = std::move(label);
    f.Hint = std::move(hint);
    f.Editor.SingleLine = true;
  };
  single(customerField_, "Phone Number or Name", "Search by phone or name...");
  single(createPhoneField_, "Phone Number", "+234...");
  single(createFirstField_, "First Name", "First name");
  single(createLastField_, "Last Name", "Last name");
  single(couponField_, "", "Enter coupon code");
  couponField_.Editor.Submit = true;
  // Enter in the coupon field takes the same route as the Apply button, so a held scan is dealt
  // with first.
  couponField_.OnSubmit = [this] { withoutCustomerQR([this] { handleCouponApply(); }); };
  customerPageList_.Axis = gui::Axis::kVertical;
  scrollList_.Axis = gui::Axis::kVertical;
  confirmScroll_.Axis = gui::Axis::kVertical;
  // Without a window's frame the actions still need somewhere to post; LayoutInline drains this
  // queue.
  if (frame_ == nullptr) ownFrame_ = std::make_unique<gui::QueuedFrame>();
  gui::Frame& f = actionFrame();
  auto confirmShown = [this] { return shownOrderID(); };
  // An empty string means no payment step is on screen. A coupon answer for a sale that staff have
  // left then no longer counts as shown.
  auto paying = [this] { return active_ && step() == StepPayment ? saleID() : std::string(); };
  auto opened = [this] { return active_ ? saleID() : std::string(); };
  // A look-up for a sale staff left means nothing now.
  prefetch_ = std::make_unique<gui::Action<Prefetched>>(
      f, gui::ActionOptions{.Name = "Payment methods",
                            .Deadline = flowui::kLookupDeadline,
                            .Logger = logger_,
                            .Shown = opened,
                            .NoticeUnshownFailure = false});
  // Keyed by store and not by sale, so it has no Shown test: the answer goes to the cache and
  // stays useful for the next sale.
  capabilityLookup_ =
      std::make_unique<gui::Action<bool>>(f, gui::ActionOptions{.Name = "Scan checkout",
                                                                .Deadline = flowui::kLookupDeadline,
                                                                .Logger = logger_,
                                                                .NoticeUnshownFailure = false});
  // The opening's wait for the saved scan checkout: a store held past its
  // deadline gives the overlay back as if the row could not be read.
  openRead_ = std::make_unique<gui::Action<void>>(
      f,
      gui::ActionOptions{.Name = "Saved checkout",
                         .Deadline = scanLimit(),
                         .Logger = logger_,
                         .Shown = [this] { return opening_ ? opening_->subject : std::string(); },
                         .NoticeUnshownFailure = false});
  // The subject is the text now wanted, so an answer for an earlier text does not replace newer
  // results.
  search_ = std::make_unique<gui::Action<std::vector<CustomerResult>>>(
      f, gui::ActionOptions{.Name = "Customer search",
                            .Logger = logger_,
                            .Shown = [this] { return active_ ? searchWanted_ : std::string(); },
                            .NoticeUnshownFailure = false});
  // A customer made for a sale staff left exists all the same: they are told.
  create_ = std::make_unique<gui::Action<CustomerResult>>(
      f, gui::ActionOptions{.Name = "Create customer", .Logger = logger_, .Shown = [this] {
                              return active_ && showCreateForm_ && step() == StepCustomer
                                         ? saleID()
                                         : std::string();
                            }});
  place_ = std::make_unique<gui::Action<Placed>>(
      f, gui::ActionOptions{.Name = "Place order",
                            // The engine limits the cloud call and then keeps
                            // the sale offline, so this only ends a hang.
                            .Deadline = std::chrono::seconds(60),
                            .Logger = logger_});
  coupon_ = std::make_unique<gui::Action<::viza::checkout::AppliedCoupon>>(
      f, gui::ActionOptions{.Name = "Coupon check",
                            .Deadline = flowui::kCouponLimit,
                            .Logger = logger_,
                            .Shown = paying,
                            .NoticeUnshownFailure = false});
  reprint_ = std::make_unique<gui::Action<std::vector<std::string>>>(
      f, gui::ActionOptions{
             .Name = "Receipt reprint", .Deadline = std::chrono::seconds(60), .Logger = logger_});
  reprintStation_ = std::make_unique<gui::Action<::viza::checkout::StationFanOutResult>>(
      f, gui::ActionOptions{.Name = "Station ticket reprint",
                            .Deadline = std::chrono::seconds(60),
                            .Logger = logger_,
                            .Shown = confirmShown});
  queuedCount_ =
      std::make_unique<gui::Action<int64_t>>(f, gui::ActionOptions{.Name = "Offline sales count",
                                                                   .Logger = logger_,
                                                                   .Shown = paying,
                                                                   .NoticeUnshownFailure = false});
  balances_ = std::make_unique<gui::Action<void>>(
      f, gui::ActionOptions{.Name = "Customer balances", .Logger = logger_});
  saleRead_ = std::make_unique<gui::Action<std::optional<SaleSync>>>(
      f, gui::ActionOptions{.Name = "Offline sale status", .Logger = logger_});
  // A sale saved offline is followed on the confirm step as its queue moves.
  std::shared_ptr<events::Bus> bus = options_.Events;
  if (!bus && module_) bus = module_->Bus();
  if (bus) {
    // The gate is captured by value, so a handler called late can still find it closed.
    offlineUnsub_ = bus->Subscribe(
        ::viza::checkout::kTopicOfflineOrdersChanged, [this, gate = gate_](const base::Context&) {
          // Closed by Stop: the frame it posts to is alive while it runs.
          gate->Run([this, gate] {
            // The post may wait in the queue until after Stop, so the gate is asked again when it
            // runs.
            actionFrame().Post([this, gate] { gate->Run([this] { followSale(); }); });
          });
          return base::OkStatus();
        });
  }
}

// The constructor makes ownFrame_ when frame_ is null, so one of the two is there.
gui::Frame& PaymentFlow::actionFrame() { return frame_ != nullptr ? *frame_ : *ownFrame_; }

// Stop does nothing the second time, so an owner may have called it already.
PaymentFlow::~PaymentFlow() {
  Stop();
  // Their watches end before the flow goes.
  appPay_.reset();
  retiredAppPay_.clear();
  discoveryQR_.reset();
  placeholderQR_.reset();
}

std::unique_ptr<PaymentFlow> NewPaymentFlow(std::shared_ptr<::viza::checkout::Module> module,
                                            gui::Frame* frame, base::Logger logger,
                                            PaymentFlowOptions options) {
  return std::make_unique<PaymentFlow>(std::move(module), frame, std::move(logger),
                                       std::move(options));
}

// Ends the flow's background work for good: the actions are not started again, so a stopped flow
// cannot be reopened. The exchange lets the body run once, whoever calls.
void PaymentFlow::Stop() {
  if (stopped_.exchange(true)) return;
  // The subscription goes first, so that a queue change cannot ask for another sale read while the
  // actions are being stopped.
  if (offlineUnsub_) std::exchange(offlineUnsub_, nullptr)();
  {
    // The list holds weak pointers: a scan that is already gone fails to lock and is skipped.
    std::lock_guard lock(scanActionsMu_);
    for (const auto& weak : scanActions_) {
      if (auto act = weak.lock()) act->Stop();
    }
  }
  prefetch_->Stop();
  capabilityLookup_->Stop();
  openRead_->Stop();
  search_->Stop();
  create_->Stop();
  place_->Stop();
  {
    std::lock_guard lock(printsMu_);
    for (auto& [id, p] : prints_) p.action->Stop();
  }
  coupon_->Stop();
  reprint_->Stop();
  reprintStation_->Stop();
  queuedCount_->Stop();
  balances_->Stop();
  saleRead_->Stop();
  receiptWatch_->Stop();
  std::function<void()> timer;
  {
    // Taken out under the lock but called outside it. A canceller that waits for its timer's body
    // would otherwise hang if that body wanted stateMu_.
    std::lock_guard lock(stateMu_);
    timer = std::exchange(searchTimer_, nullptr);
  }
  if (timer) timer();
  // A timer that fires from now on finds the gate closed; one inside it is
  // waited for here.
  gate_->Close();
  // On disk before the module's store closes.
  recoveryWriter_->waitWritten();
}

// Services: read at every use, since the module builds them in its Start.

::viza::checkout::Cart* PaymentFlow::cart() const {
  // Can be null when neither the options nor a module gives a cart, so callers check.
  if (options_.Cart != nullptr) return options_.Cart;
  return module_ ? &module_->Cart() : nullptr;
}

::viza::checkout::CustomerService* PaymentFlow::customers() const {
  // An option that is set decides alone: if it returns null, the module is not asked. The getters
  // below work the same way.
  if (options_.Customers) return options_.Customers();
  return module_ ? module_->Customers() : nullptr;
}

::viza::checkout::PaymentService* PaymentFlow::payment() const {
  if (options_.Payment) return options_.Payment();
  return module_ ? module_->Payment() : nullptr;
}

::viza::checkout::FulfillmentService* PaymentFlow::fulfillment() const {
  if (options_.Fulfillment) return options_.Fulfillment();
  return module_ ? module_->Fulfillment() : nullptr;
}

::viza::checkout::OrderService* PaymentFlow::orders() const {
  if (options_.Orders) return options_.Orders();
  return module_ ? module_->Orders() : nullptr;
}

::viza::checkout::offline::Repo* PaymentFlow::offlineQueue() const {
  if (options_.OfflineQueue) return options_.OfflineQueue();
  return module_ ? module_->OfflineRepo() : nullptr;
}

// Reads the queue row of the sale on the confirm step and keeps its status for the next frame. It
// does nothing until followKey_ is set, and Start clears that key for the next sale.
void PaymentFlow::followSale() {
  std::string key;
  {
    std::lock_guard lock(stateMu_);
    key = followKey_;
  }
  ::viza::checkout::offline::Repo* queue = offlineQueue();
  if (key.empty() || queue == nullptr) return;
  // The counter makes each read a new subject, such as "k|4" after "k|3". With the bare key, a
  // change that came during a read could be answered by that read, which may have seen the old
  // status.
  saleRead_->Follow(
      {key + "|" + std::to_string(++saleReads_), "Offline sale"},
      [queue, key](const base::Context& ctx,
                   const std::string&) -> base::Result<std::optional<SaleSync>> {
        BASE_ASSIGN_OR_RETURN(auto row, queue->GetByIdempotencyKey(ctx, key));
        // A missing row is not a failure: it travels as an empty optional, and the reply then
        // leaves the shown status alone.
        if (!row.has_value()) return std::optional<SaleSync>();
        // A row with no synced order number yet gives an empty string.
        return std::optional<SaleSync>(SaleSync{row->Status, row->SyncedOrderNumber.value_or("")});
      },
      [this, key](gui::Outcome<std::optional<SaleSync>> got) {
        if (!got.Ok()) {
          logger_.Warn("read offline sale for the confirm step failed",
                       {{"error", got.Value.error()}});
          return;
        }
        if (!got.Value->has_value()) return;
        {
          std::lock_guard lock(stateMu_);
          // Another sale is on the confirm step now.
          if (followKey_ != key) return;
          saleSync_ = std::move(*got.Value);
        }
        invalidate();
      });
}

::viza::checkout::ReceiptService* PaymentFlow::receipt() const {
  if (options_.Receipt) return options_.Receipt();
  return module_ ? module_->Receipt() : nullptr;
}

::viza::checkout::CouponService* PaymentFlow::coupons() const {
  if (options_.Coupons) return options_.Coupons();
  return module_ ? module_->Coupons() : nullptr;
}

::viza::print::StationBoard* PaymentFlow::board() const {
  if (options_.Board) return options_.Board();
  return module_ ? module_->StationBoard() : nullptr;
}

// With neither an option nor a module to ask, the till counts as online.
bool PaymentFlow::online() const {
  if (options_.Online) return options_.Online();
  return module_ ? module_->IsOnline() : true;
}

// Gives an empty list until methods are known, which looks the same as a store without tenders.
std::vector<::viza::checkout::PaymentMethod> PaymentFlow::allTenders() const {
  auto held = methods();
  return held ? tenderMethods(*held) : std::vector<::viza::checkout::PaymentMethod>();
}

// Takes the tenders and drops those that cannot be used while offline.
std::vector<::viza::checkout::PaymentMethod> PaymentFlow::tenders() const {
  return offeredTenders(allTenders(), online());
}

// The ids of the tender rows on screen, in list order; MethodEdited holds positions in this list.
// If methods 1, 3 and 5 are held and 3 is not taken offline, the offline list is 1, 5 and position
// 1 means method 5.
std::vector<int64_t> PaymentFlow::tenderIDs() const {
  std::vector<int64_t> out;
  auto held = methods();
  if (!held) return out;
  // Read once, so a change of connection halfway cannot mix the two rules in one list.
  const bool on = online();
  for (const ::viza::checkout::PaymentMethod& m : *held) {
    if (isTenderMethod(m) && (on || takenOffline(m))) out.push_back(m.ID);
  }
  return out;
}

// Empty while nobody is signed in or no store is chosen.
std::string PaymentFlow::storeCurrency() const {
  if (options_.StoreCurrency) return options_.StoreCurrency();
  if (!module_ || !module_->Auth() || !module_->Auth()->State()) return {};
  auto store = module_->Auth()->State()->Store();
  return store ? store->Currency : std::string();
}

// Does nothing without a window's frame; the owner then has to redraw by itself.
void PaymentFlow::invalidate() const {
  if (frame_ != nullptr) frame_->Invalidate();
}

// Zero or less means the default of 30 seconds.
std::chrono::milliseconds PaymentFlow::scanLimit() const {
  return options_.ScanLimit.count() > 0 ? options_.ScanLimit : std::chrono::seconds(30);
}

// Lets Stop reach the requests of scans, whether current or retired. Entries whose scan has gone
// are dropped first, so the list does not grow with every checkout.
void PaymentFlow::keepScanAction(const std::shared_ptr<gui::Action<appPaymentResult>>& action) {
  std::lock_guard lock(scanActionsMu_);
  std::erase_if(scanActions_, [](const auto& weak) { return weak.expired(); });
  scanActions_.push_back(action);
  // Made after Stop: it runs nothing.
  if (stopped_.load()) action->Stop();
}

// Counts retired scans too, since their requests can outlive the checkout that staff see.
bool PaymentFlow::scanWorkRunning() const {
  if (openRead_->Busy()) return true;
  if (appPay_ && appPay_->requestRunning()) return true;
  for (const auto& scan : retiredAppPay_) {
    if (scan->requestRunning()) return true;
  }
  return false;
}

// Runs fn and turns a crash in it into a log entry, so that the till keeps running. onCrash is
// called with stateMu_ held, so it can write the guarded fields directly and needs no lock of its
// own.
void PaymentFlow::recoverBackgroundTask(std::string_view where, const std::function<void()>& fn,
                                        const std::function<void(const std::string&)>& onCrash) {
  std::optional<base::Panic> panic = base::CatchPanic(fn);
  if (!panic) return;
  logger_.Error("payment flow background task crashed",
                {{"where", where}, {"error", panic->value}, {"stack", panic->stack}});
  if (onCrash) {
    std::lock_guard lock(stateMu_);
    onCrash(panic->value);
  }
  invalidate();
}

PaymentFlowStep PaymentFlow::step() const {
  std::lock_guard lock(stateMu_);
  return step_;
}

void PaymentFlow::setStep(PaymentFlowStep s) {
  std::lock_guard lock(stateMu_);
  step_ = s;
}

bool PaymentFlow::scanCheckoutShowing() const { return appPay_ && !appPay_->hidden; }

// True while the scan on screen has an action waiting for its cancel; handleEvents takes no other
// input meanwhile.
bool PaymentFlow::scanCancelPending() const {
  return appPay_ && !appPay_->hidden && appPay_->onCancelled != nullptr;
}

std::vector<FulfillmentChannel> PaymentFlow::channels() const {
  std::lock_guard lock(stateMu_);
  return channels_;
}

// Hands out the shared list itself, not a copy. The list is const and is replaced as a whole, so a
// reader can keep using the one it got.
std::shared_ptr<const std::vector<::viza::checkout::PaymentMethod>> PaymentFlow::methods() const {
  std::lock_guard lock(stateMu_);
  return methods_;
}

// Start and Cancel.

void PaymentFlow::Start() {
  // Stays false until showPrefetched has run for this opening.
  qrDataReady_.store(false);
  skipCustomerQR_ = false;
  opening_.reset();
  if (::viza::checkout::PosPayService* svc = posPayService()) {
    // Done before the test of appPay_ below, which depends on whether a scan is still held for
    // this store and actor.
    detachForeignScan(svc->StoreID(), posPay_->PosPayActorID());
  }
  if (!appPay_ && posPayService() != nullptr) {
    // Read on the writer, after its queued writes; staff act once it is
    // known whether a saved checkout holds the basket.
    auto open = std::make_shared<openingRead>();
    open->load = recoveryLoad::queue(*recoveryWriter_, posPay_);
    // A new number for each opening keeps an earlier opening's answer from matching the one on
    // screen.
    open->subject = "opening:" + std::to_string(++openings_);
    // Set before the read is followed: the action's Shown test looks at it, and LayoutInline takes
    // no input while it is there.
    opening_ = open;
    // A read for an earlier opening still running is followed: its answer
    // is dropped.
    openRead_->Follow(
        {open->subject, "Saved checkout"},
        [load = open->load](const base::Context& ctx, const std::string&) -> base::Status {
          if (!load->wait(ctx)) return ctx.Err();
          return {};
        },
        [this](const gui::Outcome<void>&) { takeOpening(); });
  }
  // Start and Cancel both raise this, so work begun under an older number can be told apart.
  ++sessionGen_;
  active_ = true;
  setStep(StepCustomer);
  customerField_.Editor.SetText("");
  showCreateForm_ = false;
  focusSearch_ = true;
  // The pending search is cancelled before the results are cleared, so it cannot fill the list
  // again for the new sale.
  cancelPendingSearch();
  customerResults_.clear();
  customerBtns_.clear();
  searchDone_ = false;
  searchError_.clear();
  createError_.clear();
  methodsError_.clear();
  {
    // One lock for the whole reset, so that no other thread sees the new sale with the old order
    // or prints.
    std::lock_guard lock(stateMu_);
    selectedCustomer_.reset();
    payErrors_.clear();
    orderResult_.reset();
    placedOffline_ = false;
    // Without the key, a late answer about the last offline sale finds no match and is dropped.
    followKey_.clear();
    saleSync_.reset();
    // The last sale's print outcome is not this one's.
    stationReprintMsg_.clear();
    stationReprintIsErr_ = false;
    stationBatch_.clear();
    receiptJobs_.clear();
    autoPrintOff_ = false;
    // A customer already on the cart starts out selected. Just the id, name and phone are copied,
    // so this entry carries no store credit figure.
    if (::viza::checkout::Cart* ct = cart()) {
      if (auto cust = ct->Customer()) {
        selectedCustomer_ =
            CustomerResult{.ID = cust->ID, .Name = cust->Name, .Phone = cust->Phone};
      }
    }
  }
  if (discoveryQR_) discoveryQR_->err.clear();
  // With a read still out, openSaved makes this call later, so the look-ups also wait until the
  // saved checkout is known.
  if (!opening_) openHeldScan();
  invalidate();
}

// Runs when the read ends, in time or not, and does nothing if Cancel has closed the opening.
void PaymentFlow::takeOpening() {
  if (!opening_) return;
  // Cleared before openSaved runs, because that can start the flow afresh and set a new opening,
  // which a later clear would wipe out.
  std::shared_ptr<openingRead> open = std::exchange(opening_, nullptr);
  openSaved(*open->load);
}

// Three cases: an unreadable record gives a hidden scan with an error, a saved record gives a
// hidden scan that is refreshed, and no record leaves appPay_ as it is.
void PaymentFlow::openSaved(const recoveryLoad& load) {
  recoveryLoad::Got saved = load.got();
  if (!saved.ok()) {
    // A failed read is not treated as "nothing saved": a scan object without a record is held, so
    // the steps that first settle a scan still do so.
    appPay_ = newAppPayment(std::nullopt);
    appPay_->err = "Saved checkout could not be read.";
    appPay_->hidden = true;
  } else if (saved->has_value()) {
    const ::viza::checkout::PosPayRecovery& rec = **saved;
    // Logs whether the session and collection key are there, not their values.
    logger_.Info("scan recovery loaded", {{"has_session", !rec.SessionID.empty()},
                                          {"has_collection", !rec.CollectionKey.empty()}});
    std::shared_ptr<appPayment> scan = newAppPayment(rec);
    // Hidden before it becomes appPay_, so the overlay opens on the customer step and not on the
    // scan.
    scan->hidden = true;
    appPay_ = scan;
    scan->refresh();
  }
  openHeldScan();
}

// The last part of opening, with or without a scan. A held scan is refreshed first, and then the
// look-ups start.
void PaymentFlow::openHeldScan() {
  // The local pointer keeps the scan alive if refresh replaces appPay_, and it is what the check
  // after refresh compares with.
  if (std::shared_ptr<appPayment> scan = appPay_) {
    skipCustomerQR_ = true;
    qrWanted_ = true;
    scan->recoverOptional = true;
    if (!scan->busy) {
      scan->err.clear();
      scan->refresh();
      // A read that found the record gone has started the flow afresh.
      if (appPay_ != scan) return;
    }
  }
  // Whether the store offers scanning is asked just when no scan is held.
  startPrefetch(!appPay_);
}

Dimensions PaymentFlow::layoutOpening(Context& ctx, const gui::Theme& th) {
  const gui::TextStyle st = c::KitStyle(th, th.TextSize, c::kWeightRegular, th.Fg);
  return gui::Inset{24, 24, 24, 24}.Layout(
      ctx, [&](Context& k) { return c::KitLabel(k, th, st, std::string(kOpeningCheckout)); });
}

// With a scan held, closing is passed to withoutCustomerQR, so the overlay can stay open until
// that lets it run.
void PaymentFlow::Cancel() {
  auto close = [this] {
    // A read still out is not waited for; the next opening reads again.
    opening_.reset();
    ++sessionGen_;
    cancelPendingSearch();
    active_ = false;
    {
      // Clears the print outcome but leaves orderResult_, which the next Start resets.
      std::lock_guard lock(stateMu_);
      stationReprintMsg_.clear();
      stationReprintIsErr_ = false;
      stationBatch_.clear();
      receiptJobs_.clear();
      autoPrintOff_ = false;
    }
    invalidate();
  };
  if (appPay_) {
    withoutCustomerQR(close);
    return;
  }
  close();
}

// Prefetch.

void PaymentFlow::startPrefetch(bool fetchCapability) {
  ::viza::checkout::PosPayService* pay = fetchCapability ? posPayService() : nullptr;
  ::viza::checkout::PaymentService* methods = payment();
  ::viza::checkout::FulfillmentService* chans = fulfillment();
  // What the till already knows goes on screen before any request is made, so a slow cloud does
  // not leave the step blank.
  showKnown();
  if (pay != nullptr) {
    const std::string storeID = pay->StoreID();
    // A store found in the cache is not asked about again. A failed request stores nothing, so a
    // later opening tries once more.
    if (!capability_->lookup(storeID).found) {
      // One request per store at a time: a Start while it runs is that run.
      capabilityLookup_->Follow(
          {storeID, "Scan checkout"},
          [pay, storeID, capability = capability_, logger = logger_](
              const base::Context& ctx, const std::string&) -> base::Result<bool> {
            auto cap = pay->Capability(ctx, storeID);
            // The store is compared again after the wait: if staff moved from store "7" to "8"
            // meanwhile, the answer for "7" is not cached.
            if (cap.ok() && pay->StoreID() == storeID) capability->set(storeID, cap->Enabled);
            logger.Info("scan capability",
                        {{"enabled", cap.ok() && cap->Enabled},
                         {"reason", cap.ok() ? cap->Reason : std::string()},
                         {"request_failed", !cap.ok()},
                         {"error", cap.ok() ? std::string() : cap.error().Message()}});
            // A failed request counts as "not offered" and does not surface as an error.
            return cap.ok() && cap->Enabled;
          });
    }
  }
  // This limits one fetch, while the action's own deadline covers both fetches and the reads from
  // disk.
  const std::chrono::milliseconds limit = options_.LookupLimit.count() > 0
                                              ? options_.LookupLimit
                                              : std::chrono::milliseconds(flowui::kLookupLimit);
  // The last sale's look-up, if still out, is followed by this one's.
  prefetch_->Follow(
      {saleID(), "Sale"},
      [methods, chans, limit, logger = logger_](const base::Context& ctx,
                                                const std::string&) -> base::Result<Prefetched> {
        Prefetched out;
        if (methods != nullptr) {
          base::CancelContext limited = base::WithTimeout(ctx, limit);
          auto got = methods->FetchMethods(limited.ctx);
          limited.cancel();
          // A cloud that did not answer in time left the copy on disk unread.
          if (!got.ok() && !ctx.Done()) {
            // Uses the outer context, since the limited one may have run out already. If the outer
            // one is done too, the answer is no longer wanted and the disk is left alone.
            methods->Hydrate(ctx);
            if (auto kept = methods->KnownMethods()) got = kept;
          }
          if (got.ok()) {
            out.Methods = *got;
          } else {
            out.MethodsError = got.error().Message();
            logger.Error("failed to fetch payment methods", {{"error", out.MethodsError}});
          }
        }
        // Without a service Channels stays empty, which showPrefetched takes as "keep what is
        // shown".
        if (chans != nullptr) {
          base::CancelContext limited = base::WithTimeout(ctx, limit);
          auto got = chans->FetchChannels(limited.ctx);
          limited.cancel();
          if (!got.ok() && !ctx.Done()) {
            chans->Hydrate(ctx);
            if (auto kept = chans->KnownChannels(); !kept.empty()) got = std::move(kept);
          }
          if (got.ok()) {
            out.Channels = std::move(*got);
            // A store without an active channel sells in store.
            if (out.Channels.empty()) out.Channels.push_back(DefaultChannel());
          } else {
            // Empty: the reply keeps what is shown, or the default.
            logger.Warn("failed to fetch channels, using default",
                        {{"error", got.error().Message()}});
          }
        }
        // A failed fetch still makes a good result, with its reason in MethodsError, so that
        // channels are not lost because the methods failed.
        return out;
      },
      [this](gui::Outcome<Prefetched> got) { showPrefetched(std::move(got)); });
}

// Fills the lists from what the services hold, without a request. Unknown methods leave methods_
// untouched, and unknown channels leave the list and the pick untouched, unless there is no
// channel at all.
void PaymentFlow::showKnown() {
  std::shared_ptr<const std::vector<::viza::checkout::PaymentMethod>> known;
  if (::viza::checkout::PaymentService* svc = payment()) known = svc->KnownMethods();
  std::vector<FulfillmentChannel> chans;
  if (::viza::checkout::FulfillmentService* svc = fulfillment()) chans = svc->KnownChannels();
  std::lock_guard lock(stateMu_);
  if (known) methods_ = std::move(known);
  if (chans.empty() && channels_.empty()) chans.push_back(DefaultChannel());
  if (chans.empty()) return;
  // The pick is carried over by id: if "3" was second and comes first in the new list,
  // selectedChannel_ goes from 1 to 0. A channel that is gone falls back to the first.
  std::string picked;
  if (selectedChannel_ >= 0 && size_t(selectedChannel_) < channels_.size()) {
    picked = channels_[size_t(selectedChannel_)].ID;
  }
  channels_ = std::move(chans);
  // collectClicks reports a button's position as the channel's index, so the two lists must have
  // the same length and order.
  channelBtns_.clear();
  for (size_t i = 0; i < channels_.size(); ++i) {
    channelBtns_.push_back(std::make_shared<gui::Clickable>());
  }
  selectedChannel_ = 0;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].ID == picked) selectedChannel_ = int(i);
  }
}

// Puts the look-up's answer on screen. Parts that failed are left out, so the lists shown before
// stay in place beside the error.
void PaymentFlow::showPrefetched(gui::Outcome<Prefetched> got) {
  Prefetched p;
  if (got.Ok()) {
    p = std::move(*got.Value);
  } else {
    // What is on screen stays: the till's own lists are better than none.
    p.MethodsError =
        got.TimedOut() ? std::string("no answer in time") : got.Value.error().Message();
  }
  methodsError_ = p.MethodsError;
  std::vector<std::shared_ptr<gui::Clickable>> btns;
  if (p.Channels.empty()) {
    std::lock_guard lock(stateMu_);
    if (channels_.empty()) p.Channels.push_back(DefaultChannel());
  }
  // Built after the default may have been added, so there is a button for it too.
  for (size_t i = 0; i < p.Channels.size(); ++i) btns.push_back(std::make_shared<gui::Clickable>());
  {
    std::lock_guard lock(stateMu_);
    // A failure keeps the methods fetched before.
    if (p.Methods) methods_ = std::move(p.Methods);
    if (!p.Channels.empty()) {
      // Staff's pick follows its channel, not its place in the list.
      std::string picked;
      if (selectedChannel_ >= 0 && size_t(selectedChannel_) < channels_.size()) {
        picked = channels_[size_t(selectedChannel_)].ID;
      }
      channels_ = std::move(p.Channels);
      channelBtns_ = std::move(btns);
      selectedChannel_ = 0;
      for (size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i].ID == picked) selectedChannel_ = int(i);
      }
    }
  }
  // Set after a failure as well: it says that the look-up has ended, not that it succeeded.
  qrDataReady_.store(true);
  invalidate();
}

// Input.

FlowClicks PaymentFlow::collectClicks(Context& ctx, const gui::Theme& th) {
  // Gathers the frame's input and leaves acting on it to handleClicks, so a test can pass clicks
  // without drawing. A Row or Channel below zero means none.
  FlowClicks out;
  std::vector<std::shared_ptr<gui::Clickable>> rows = customerBtns_, chans;
  {
    std::lock_guard lock(stateMu_);
    chans = channelBtns_;
  }
  for (int i = 0; i < int(rows.size()); ++i) {
    // Clicked is asked before the other condition, so the click of a later row is used up too and
    // does not fire on the next frame. The first row wins.
    if (rows[i]->Clicked(ctx) && out.Row < 0) out.Row = i;
  }
  out.Anonymous = anonBtn_.Clicked(ctx);
  out.ChangeCustomer = changeCustomerBtn_.Clicked(ctx);
  out.CustomerBack = customerBackBtn_.Clicked(ctx);
  out.ShowCreate = showCreateBtn_.Clicked(ctx);
  out.CreateSubmit = createSubmitBtn_.Clicked(ctx);
  out.ChannelEdit = channelEditBtn_.Clicked(ctx);
  for (int i = 0; i < int(chans.size()); ++i) {
    if (chans[i]->Clicked(ctx) && out.Channel < 0) out.Channel = i;
  }
  out.PayBack = payBackBtn_.Clicked(ctx);
  out.CouponApply = couponApplyBtn_.Clicked(ctx);
  out.CouponClear = couponClearBtn_.Clicked(ctx);
  if (step() == StepPayment) {
    // Only the rows on screen: a row offline hides takes no keys.
    const std::vector<int64_t> ids = tenderIDs();
    for (int i = 0; i < int(ids.size()); ++i) {
      components::TextField& f = fieldOf(ids[size_t(i)]);
      c::EditorStyle style = c::DefaultEditorStyle(th, f.Editor, f.Hint);
      style.Text.Typeface = std::string(gui::kBodyFace);
      // An update that returns events means the text was touched; i is the row's position among
      // the tenders on screen.
      if (!style.Update(ctx).empty()) out.MethodEdited.push_back(i);
    }
  }
  // These are keyed by method id, so the list holds ids and not row positions as MethodEdited
  // does.
  for (auto& [id, b] : useRemainingBtns_) {
    if (b.Clicked(ctx)) out.UseRemaining.push_back(id);
  }
  out.PlaceOrder = placeOrderBtn_.Clicked(ctx);
  out.NewOrder = newOrderBtn_.Clicked(ctx);
  out.Reprint = reprintBtn_.Clicked(ctx);
  out.ReprintStation = reprintStationBtn_.Clicked(ctx);
  return out;
}

// Acts on the clicks in a fixed order and returns what fired. Branches that can change the
// customer, channel or coupon return at once, so later clicks do not act on the state they
// replace; the others fall through.
std::vector<FlowAction> PaymentFlow::handleClicks(const FlowClicks& clicks) {
  std::vector<FlowAction> fired;
  // A copy, because selecting a row may clear the list it came from.
  const std::vector<CustomerResult> results = customerResults_;
  size_t channelCount = 0;
  {
    std::lock_guard lock(stateMu_);
    channelCount = channels_.size();
  }
  // A row past the end of the results is ignored and not listed as fired.
  if (clicks.Row >= 0 && clicks.Row < int(results.size())) {
    fired.push_back(FlowAction::kSelectRow);
    const CustomerResult row = results[size_t(clicks.Row)];
    withoutCustomerQR([&] { selectRow(row); });
    return fired;
  }
  if (clicks.Anonymous) {
    fired.push_back(FlowAction::kAnonymous);
    withoutCustomerQR([&] { continueAnonymous(); });
    return fired;
  }
  if (clicks.ChangeCustomer) {
    fired.push_back(FlowAction::kChangeCustomer);
    restartCustomerQR([&] { changeCustomer(); });
    return fired;
  }
  if (clicks.CustomerBack) {
    fired.push_back(FlowAction::kCustomerBack);
    customerBack();
  }
  if (clicks.ShowCreate) {
    fired.push_back(FlowAction::kShowCreate);
    withoutCustomerQR([&] { openCreateForm(); });
    return fired;
  }
  // A press while the customer is still being created is dropped, so a double press does not
  // create two.
  if (clicks.CreateSubmit && !snapshotCreateState().Loading) {
    fired.push_back(FlowAction::kCreateSubmit);
    submitCreate();
  }
  if (clicks.ChannelEdit) {
    fired.push_back(FlowAction::kChannelEdit);
    showChannelPicker_ = !showChannelPicker_;
  }
  if (clicks.Channel >= 0 && size_t(clicks.Channel) < channelCount) {
    fired.push_back(FlowAction::kChannel);
    withoutCustomerQR([&] {
      selectedChannel_ = clicks.Channel;
      showChannelPicker_ = false;
    });
    return fired;
  }
  // Goes back without clearing the payment state or touching a held scan.
  if (clicks.PayBack) {
    fired.push_back(FlowAction::kPayBack);
    setStep(StepCustomer);
    invalidate();
  }
  if (clicks.CouponApply) {
    fired.push_back(FlowAction::kCouponApply);
    withoutCustomerQR([&] { handleCouponApply(); });
    return fired;
  }
  if (clicks.CouponClear) {
    fired.push_back(FlowAction::kCouponClear);
    withoutCustomerQR([&] { clearCoupon(); });
    return fired;
  }
  // The sync runs once per edited field, and the index itself is not used.
  for (size_t i = 0; i < clicks.MethodEdited.size(); ++i) {
    fired.push_back(FlowAction::kMethodEdit);
    syncAmounts();
  }
  for (int64_t id : clicks.UseRemaining) {
    if (!paymentState_) continue;
    fired.push_back(FlowAction::kUseRemaining);
    useRemainingFor(id);
  }
  // A press while an order is being placed is dropped, so one basket is not sent twice.
  if (clicks.PlaceOrder && !payLoading()) {
    fired.push_back(FlowAction::kPlaceOrder);
    // The mark is set before resolveCustomerQR, which may go on to startSubmit at once.
    if (appPay_) appPay_->ordinarySubmit = true;
    resolveCustomerQR([this] { startSubmit(); });
  }
  // Read after the place-order step; without an order, clicks on the two reprint buttons are
  // dropped and not listed as fired.
  const bool ordered = snapshotConfirm().Order != nullptr;
  if (clicks.NewOrder) {
    fired.push_back(FlowAction::kNewOrder);
    newOrder();
  }
  if (clicks.Reprint && ordered) {
    fired.push_back(FlowAction::kReprint);
    reprintReceipt();
  }
  if (clicks.ReprintStation && ordered) {
    fired.push_back(FlowAction::kReprintStation);
    reprintStationTickets();
  }
  return fired;
}

void PaymentFlow::handleEvents(Context& ctx, const gui::Theme& th) {
  const PaymentFlowStep s = step();
  // Continue works once the scan has recognised the customer. The return keeps this frame's other
  // clicks from acting on the step just left.
  if (s == StepCustomer && appPay_ && appPay_->customerRecognised() &&
      appPay_->continuePayment.Clicked(ctx)) {
    setStep(StepAppPayment);
    invalidate();
    return;
  }
  // The scan's own screen takes none of the clicks below.
  if (s == StepAppPayment) return;
  if (scanCancelPending()) return;
  // Keeps the amount due in step with the cart while payment is open. If a change brings 100.00
  // down to 90.00, the store credit is worked out again; an unchanged total costs one comparison.
  if (s == StepPayment && paymentState_ && cart() != nullptr) {
    const base::Decimal total = amountDue(cart()->Total());
    if (total != paymentState_->OrderTotal) {
      paymentState_->OrderTotal = total;
      recomputeStoreCreditApplied();
    }
  }
  if (step() == StepCustomer && !showCreateForm_) {
    // Done once per opening, since asking on each frame would pull focus away from other fields.
    if (focusSearch_) {
      focusSearch_ = false;
      customerField_.Editor.Focus();
    }
    c::EditorStyle style = c::DefaultEditorStyle(th, customerField_.Editor, customerField_.Hint);
    style.Text.Typeface = std::string(gui::kBodyFace);
    if (!style.Update(ctx).empty()) {
      const std::string text = customerField_.Text();
      {
        // Once the text is edited it may no longer name the chosen customer, so the choice is
        // dropped before the new search.
        std::lock_guard lock(stateMu_);
        selectedCustomer_.reset();
      }
      triggerCustomerSearch(text);
    }
  }
  handleClicks(collectClicks(ctx, th));
}

// Drawing.

Dimensions PaymentFlow::LayoutInline(Context& ctx, const gui::Theme& th) {
  // Drained before the active test, so answers that come after the overlay has closed are still
  // taken in.
  if (ownFrame_) ownFrame_->Drain();
  if (!active_) return {ctx.Constraints.Min, 0};
  frameNow_ = ctx.Now;
  // A retired scan is freed here once its request has ended, not while it runs.
  std::erase_if(retiredAppPay_, [](const auto& scan) { return !scan->requestRunning(); });
  // Read once, so input and drawing agree within a frame even if a click starts a new opening.
  const bool opening = opening_ != nullptr;
  if (!opening) {
    tickCustomerQR();
    handleEvents(ctx, th);
  }
  const c::Palette pal = c::PaletteFor(th);
  Context k = ctx;
  // Raising the minimum to the maximum makes the card fill its space, whatever the step's content
  // needs.
  k.Constraints.Min = k.Constraints.Max;
  return gui::Background(
      k, [&](Context& b) { return gui::FillMinRounded(b, pal.Surface, 14); },
      [&](Context& b) {
        return gui::Inset{20, 24, 20, 24}.Layout(
            b, [&](Context& x) { return opening ? layoutOpening(x, th) : layoutStep(x, th); });
      });
}

Dimensions PaymentFlow::layoutStep(Context& ctx, const gui::Theme& th) {
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  switch (step()) {
    case StepCustomer:
      return layoutCustomerStep(k, th);
    case StepPayment:
      return layoutPaymentStep(k, th);
    case StepConfirm:
      return layoutConfirmStep(k, th);
    case StepAppPayment:
      // The local pointer keeps the scan alive while it draws, even if its layout leads to appPay_
      // being replaced. With no scan, an empty box is returned below.
      if (std::shared_ptr<appPayment> scan = appPay_) return scan->layout(k, th);
      break;
  }
  return {k.Constraints.Min, 0};
}

}  // namespace viza::ui::checkout
