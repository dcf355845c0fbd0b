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
#include "internal/ui/panels/checkout/payment_tenders.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::CustomerResult;
using ::viza::checkout::FulfillmentChannel;

namespace {

constexpr std::chrono::milliseconds kCustomerSearchDebounce{300};
constexpr size_t kMaxCustomerResults = 10;
constexpr float kResultsMaxDp = 180;
constexpr std::chrono::seconds kCouponLimit{15};
constexpr float kConfirmMaxDp = 320;

constexpr std::string_view kCheckSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
    R"(<path fill="#000" d="M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z"/></svg>)";

std::string Trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

Dimensions Text(Context& ctx, const gui::Theme& th, std::string_view text, float sp, int weight,
                gui::Color color, std::string_view face = {},
                gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = c::KitStyle(th, sp * th.TextSize / 16, weight, color, align);
  if (!face.empty()) st.Typeface = std::string(face);
  return c::KitLabel(ctx, th, st, text);
}

Dimensions Wide(Context& ctx, gui::WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return w(k);
}

Dimensions Column(Context& ctx, std::span<const gui::FlexChild> children,
                  gui::Alignment align = gui::Alignment::kStart) {
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, align}.Layout(ctx, children);
}

// Two widgets pushed to the two ends of the full width.
Dimensions Ends(Context& ctx, gui::WidgetRef left, gui::WidgetRef right) {
  return Wide(ctx, [&](Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
        .Layout(k, {gui::Rigid(left), gui::Rigid(right)});
  });
}

// Centred horizontally in the full width.
Dimensions MiddleOf(Context& ctx, gui::WidgetRef w) {
  return Wide(ctx, [&](Context& k) {
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(w)});
  });
}

// Space of a fixed size that outlives the frame's lists of children.
template <int W, int H>
const gui::Spacer& Gap() {
  static const gui::Spacer gap{W, H};
  return gap;
}

bool NoCredit(std::string_view credit) {
  return credit.empty() || credit == "0" || credit == "0.00";
}

}  // namespace

FulfillmentChannel DefaultChannel() {
  return FulfillmentChannel{.ID = "1", .Name = "In Store", .Code = "in_store", .IsActive = false};
}

std::string customerCreditLine(const CustomerResult& cust, std::string_view currency) {
  if (NoCredit(cust.StoreCredit)) return {};
  return "Credit: " + ::viza::base::FormatMoney(cust.StoreCredit, currency);
}

PaymentFlow::PaymentFlow(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                         base::Logger logger, PaymentFlowOptions options)
    : module_(std::move(module)),
      frame_(frame),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  posPay_ = options_.PosPay ? options_.PosPay : ModulePosPayHost(module_);
  capability_ = std::make_shared<capabilityCache>(options_.Now);
  auto root = base::WithCancel(base::Background());
  ctx_ = root.ctx;
  cancel_ = root.cancel;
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
  couponField_.OnSubmit = [this] { withoutCustomerQR([this] { handleCouponApply(); }); };
  customerPageList_.Axis = gui::Axis::kVertical;
  scrollList_.Axis = gui::Axis::kVertical;
  confirmScroll_.Axis = gui::Axis::kVertical;
}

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

void PaymentFlow::Stop() {
  if (stopped_.exchange(true)) return;
  cancel_();
  std::function<void()> timer;
  {
    std::lock_guard lock(stateMu_);
    timer = std::exchange(searchTimer_, nullptr);
  }
  if (timer) timer();
  // A timer that fires from now on finds the gate closed; one inside it is
  // waited for here.
  gate_->Close();
  wg_.Wait();
}

// Services: read at every use, since the module builds them in its Start.

::viza::checkout::Cart* PaymentFlow::cart() const {
  if (options_.Cart != nullptr) return options_.Cart;
  return module_ ? &module_->Cart() : nullptr;
}

::viza::checkout::CustomerService* PaymentFlow::customers() const {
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

bool PaymentFlow::online() const {
  if (options_.Online) return options_.Online();
  return module_ ? module_->IsOnline() : true;
}

std::vector<::viza::checkout::PaymentMethod> PaymentFlow::tenders() const {
  auto held = methods();
  return held ? tenderMethods(*held) : std::vector<::viza::checkout::PaymentMethod>();
}

std::string PaymentFlow::storeCurrency() const {
  if (options_.StoreCurrency) return options_.StoreCurrency();
  if (!module_ || !module_->Auth() || !module_->Auth()->State()) return {};
  auto store = module_->Auth()->State()->Store();
  return store ? store->Currency : std::string();
}

void PaymentFlow::invalidate() const {
  if (frame_ != nullptr) frame_->Invalidate();
}

void PaymentFlow::run(std::string name, std::function<void()> fn) {
  if (stopped_.load()) return;
  if (options_.Run) {
    options_.Run(std::move(name), std::move(fn));
    return;
  }
  wg_.Go(std::move(name), std::move(fn));
}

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

bool PaymentFlow::scanCancelPending() const {
  return appPay_ && !appPay_->hidden && appPay_->onCancelled != nullptr;
}

std::vector<FulfillmentChannel> PaymentFlow::channels() const {
  std::lock_guard lock(stateMu_);
  return channels_;
}

std::shared_ptr<const std::vector<::viza::checkout::PaymentMethod>> PaymentFlow::methods() const {
  std::lock_guard lock(stateMu_);
  return methods_;
}

// Start and Cancel.

void PaymentFlow::Start() {
  qrDataReady_.store(false);
  skipCustomerQR_ = false;
  if (::viza::checkout::PosPayService* svc = posPayService()) {
    detachForeignScan(svc->StoreID(), posPay_->PosPayActorID());
  }
  if (!appPay_ && posPayService() != nullptr) {
    auto saved = posPay_->LoadPosPay(ctx_);
    if (!saved.ok()) {
      appPay_ = newAppPayment(std::nullopt);
      appPay_->err = "Saved checkout could not be read.";
      appPay_->hidden = true;
    } else if (saved->has_value()) {
      const ::viza::checkout::PosPayRecovery& rec = **saved;
      logger_.Info("scan recovery loaded", {{"has_session", !rec.SessionID.empty()},
                                            {"has_collection", !rec.CollectionKey.empty()}});
      std::shared_ptr<appPayment> scan = newAppPayment(rec);
      scan->hidden = true;
      appPay_ = scan;
      scan->refresh();
      // A refresh that found the record gone has started the flow afresh.
      if (appPay_ != scan) return;
    }
  }
  if (std::shared_ptr<appPayment> scan = appPay_) {
    skipCustomerQR_ = true;
    qrWanted_ = true;
    scan->recoverOptional = true;
    if (!scan->busy) {
      scan->err.clear();
      scan->refresh();
      if (appPay_ != scan) return;
    }
  }
  ++sessionGen_;
  active_ = true;
  setStep(StepCustomer);
  customerField_.Editor.SetText("");
  showCreateForm_ = false;
  focusSearch_ = true;
  cancelPendingSearch();
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_.reset();
    customerResults_.clear();
    customerBtns_.clear();
    customerLoading_ = false;
    searchDone_ = false;
    createError_.clear();
    createLoading_ = false;
    // A create answered after the last sale's cancel does not skip this
    // one's customer step.
    pendingAdvanceToPayment_ = false;
    payErrors_.clear();
    orderResult_.reset();
    placedOffline_ = false;
    // The last sale's print outcome is not this one's.
    stationReprintMsg_.clear();
    stationReprintIsErr_ = false;
    stationBatch_.clear();
    if (::viza::checkout::Cart* ct = cart()) {
      if (auto cust = ct->Customer()) {
        selectedCustomer_ =
            CustomerResult{.ID = cust->ID, .Name = cust->Name, .Phone = cust->Phone};
      }
    }
  }
  const bool fetchCapability = !appPay_;
  if (discoveryQR_) discoveryQR_->err.clear();
  run("prefetchData", [this, fetchCapability] {
    recoverBackgroundTask("prefetchData", [&] { prefetchData(fetchCapability); });
  });
  invalidate();
}

void PaymentFlow::Cancel() {
  auto close = [this] {
    ++sessionGen_;
    cancelPendingSearch();
    active_ = false;
    {
      std::lock_guard lock(stateMu_);
      stationReprintMsg_.clear();
      stationReprintIsErr_ = false;
      stationBatch_.clear();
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

void PaymentFlow::prefetchData(bool fetchCapability) {
  if (::viza::checkout::PosPayService* pay = posPayService(); pay != nullptr && fetchCapability) {
    const std::string storeID = pay->StoreID();
    if (!capability_->lookup(storeID).found) {
      auto cap = pay->Capability(ctx_, storeID);
      if (cap.ok() && pay->StoreID() == storeID) capability_->set(storeID, cap->Enabled);
      logger_.Info("scan capability", {{"enabled", cap.ok() && cap->Enabled},
                                       {"reason", cap.ok() ? cap->Reason : std::string()},
                                       {"request_failed", !cap.ok()}});
    }
  }
  std::shared_ptr<const std::vector<::viza::checkout::PaymentMethod>> methods;
  bool methodsFetched = false;
  if (::viza::checkout::PaymentService* svc = payment()) {
    auto got = svc->FetchMethods(ctx_);
    if (got.ok()) {
      methods = *got;
      methodsFetched = true;
    } else {
      logger_.Error("failed to fetch payment methods", {{"error", got.error().Message()}});
    }
  }
  std::vector<FulfillmentChannel> chans;
  if (::viza::checkout::FulfillmentService* svc = fulfillment()) {
    auto got = svc->FetchChannels(ctx_);
    if (got.ok()) {
      chans = std::move(*got);
    } else {
      logger_.Warn("failed to fetch channels, using default", {{"error", got.error().Message()}});
    }
  }
  if (chans.empty()) chans.push_back(DefaultChannel());
  std::vector<std::shared_ptr<gui::Clickable>> btns;
  for (size_t i = 0; i < chans.size(); ++i) btns.push_back(std::make_shared<gui::Clickable>());
  {
    std::lock_guard lock(stateMu_);
    if (methodsFetched) methods_ = std::move(methods);
    channels_ = std::move(chans);
    channelBtns_ = std::move(btns);
  }
  qrDataReady_.store(true);
  invalidate();
}

// The customer search.

void PaymentFlow::cancelPendingSearch() {
  std::function<void()> timer;
  {
    std::lock_guard lock(stateMu_);
    timer = std::exchange(searchTimer_, nullptr);
    ++searchGen_;
  }
  if (timer) timer();
}

std::function<void()> PaymentFlow::after(std::chrono::milliseconds d, std::function<void()> fn) {
  auto gated = [gate = gate_, fn = std::move(fn)] { gate->Run(fn); };
  if (options_.After) return options_.After(d, std::move(gated));
  auto cancelled = std::make_shared<base::Signal>();
  run("payment.searchTimer", [cancelled, d, gated = std::move(gated)] {
    if (!cancelled->WaitFor(d)) gated();
  });
  return [cancelled] { cancelled->Raise(); };
}

void PaymentFlow::triggerCustomerSearch(std::string_view text) {
  std::function<void()> old;
  uint64_t gen = 0;
  {
    std::lock_guard lock(stateMu_);
    old = std::exchange(searchTimer_, nullptr);
    gen = ++searchGen_;
  }
  if (old) old();
  std::string query = Trimmed(text);
  if (query.empty()) {
    {
      std::lock_guard lock(stateMu_);
      customerResults_.clear();
      customerBtns_.clear();
      customerLoading_ = false;
      searchDone_ = false;
    }
    invalidate();
    return;
  }
  auto timer = after(kCustomerSearchDebounce, [this, query, gen] {
    recoverBackgroundTask(
        "doCustomerSearch", [&] { doCustomerSearch(query, gen); },
        [this](const std::string&) {
          customerLoading_ = false;
          searchDone_ = true;
          customerResults_.clear();
          customerBtns_.clear();
        });
  });
  std::lock_guard lock(stateMu_);
  searchTimer_ = std::move(timer);
}

void PaymentFlow::doCustomerSearch(const std::string& text, uint64_t gen) {
  {
    std::lock_guard lock(stateMu_);
    if (searchGen_.load() != gen) return;
    customerLoading_ = true;
  }
  invalidate();
  base::Result<std::vector<CustomerResult>> got = base::Error("customer service unavailable");
  if (::viza::checkout::CustomerService* svc = customers()) got = svc->Search(ctx_, text);
  bool failed = false;
  {
    std::lock_guard lock(stateMu_);
    if (searchGen_.load() != gen) return;
    customerLoading_ = false;
    searchDone_ = true;
    customerResults_.clear();
    customerBtns_.clear();
    if (got.ok()) {
      for (CustomerResult& r : *got) {
        if (customerResults_.size() >= kMaxCustomerResults) break;
        customerResults_.push_back(std::move(r));
        customerBtns_.push_back(std::make_shared<gui::Clickable>());
      }
    } else {
      failed = true;
    }
  }
  if (failed) logger_.Error("customer search failed", {{"error", got.error().Message()}});
  invalidate();
}

PaymentFlow::CustomerStepSnapshot PaymentFlow::snapshotCustomerStep() const {
  std::lock_guard lock(stateMu_);
  return CustomerStepSnapshot{customerLoading_, searchDone_, customerResults_, customerBtns_,
                              selectedCustomer_};
}

PaymentFlow::CreateSnapshot PaymentFlow::snapshotCreateState() const {
  std::lock_guard lock(stateMu_);
  return CreateSnapshot{createLoading_, createError_};
}

std::optional<CustomerResult> PaymentFlow::snapshotSelectedCustomer() const {
  std::lock_guard lock(stateMu_);
  return selectedCustomer_;
}

// Creating a customer.

void PaymentFlow::doCreateCustomer(const std::string& phone, const std::string& first,
                                   const std::string& last, uint64_t session) {
  if (phone.empty()) {
    {
      std::lock_guard lock(stateMu_);
      createLoading_ = false;
      createError_ = std::string(kPhoneRequired);
    }
    invalidate();
    return;
  }
  cancelPendingSearch();
  {
    std::lock_guard lock(stateMu_);
    createLoading_ = true;
    createError_.clear();
  }
  invalidate();
  base::Result<CustomerResult> got = base::Error("customer service unavailable");
  if (::viza::checkout::CustomerService* svc = customers()) {
    got = svc->CreateCustomer(ctx_, phone, first, last);
  }
  if (!got.ok()) {
    {
      std::lock_guard lock(stateMu_);
      createLoading_ = false;
      createError_ = got.error().Message();
    }
    logger_.Error("create customer failed", {{"error", got.error().Message()}});
    invalidate();
    return;
  }
  // The overlay was closed or reopened meanwhile: the customer exists in
  // the store now, but this sale is not theirs.
  if (sessionGen_.load() != session) {
    std::lock_guard lock(stateMu_);
    createLoading_ = false;
    return;
  }
  if (::viza::checkout::Cart* ct = cart()) {
    ct->SetCustomer(
        ::viza::checkout::Customer{.ID = got->ID, .Name = got->Name, .Phone = got->Phone});
  }
  {
    std::lock_guard lock(stateMu_);
    createLoading_ = false;
    createError_.clear();
    selectedCustomer_ = *got;
    pendingAdvanceToPayment_ = true;
  }
  invalidate();
}

// The step's actions.

void PaymentFlow::selectRow(const CustomerResult& row) {
  cancelPendingSearch();
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_ = row;
  }
  if (::viza::checkout::Cart* ct = cart()) {
    ct->SetCustomer(::viza::checkout::Customer{.ID = row.ID, .Name = row.Name, .Phone = row.Phone});
  }
  advanceToPayment();
}

void PaymentFlow::continueAnonymous() {
  cancelPendingSearch();
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_.reset();
  }
  if (::viza::checkout::Cart* ct = cart()) ct->SetCustomer(std::nullopt);
  advanceToPayment();
}

void PaymentFlow::changeCustomer() {
  cancelPendingSearch();
  customerField_.Editor.SetText("");
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_.reset();
    customerResults_.clear();
    customerBtns_.clear();
    customerLoading_ = false;
    searchDone_ = false;
  }
  if (::viza::checkout::Cart* ct = cart()) ct->SetCustomer(std::nullopt);
  invalidate();
}

void PaymentFlow::customerBack() {
  if (!showCreateForm_) {
    Cancel();
    return;
  }
  showCreateForm_ = false;
  std::lock_guard lock(stateMu_);
  createError_.clear();
}

void PaymentFlow::openCreateForm() {
  cancelPendingSearch();
  showCreateForm_ = true;
  {
    std::lock_guard lock(stateMu_);
    createError_.clear();
    customerLoading_ = false;
  }
  // Whatever was searched for, a name included, is offered as the phone.
  createPhoneField_.Editor.SetText(Trimmed(customerField_.Text()));
  createFirstField_.Editor.SetText("");
  createLastField_.Editor.SetText("");
  invalidate();
}

void PaymentFlow::submitCreate() {
  std::string phone = Trimmed(createPhoneField_.Text());
  std::string first = Trimmed(createFirstField_.Text());
  std::string last = Trimmed(createLastField_.Text());
  {
    std::lock_guard lock(stateMu_);
    if (createLoading_) return;
    // Raised here, not only in the task, so that a second click before the
    // task has started creates no second customer.
    if (!phone.empty()) createLoading_ = true;
  }
  const uint64_t session = sessionGen_.load();
  run("doCreateCustomer", [this, phone, first, last, session] {
    recoverBackgroundTask(
        "doCreateCustomer", [&] { doCreateCustomer(phone, first, last, session); },
        [this](const std::string&) {
          createLoading_ = false;
          createError_ = std::string(kCreateCrashText);
        });
  });
}

// The payment step's opening.

void PaymentFlow::advanceToPayment() {
  setStep(StepPayment);
  if (options_.QueuedCount) {
    offlineQueued_ = options_.QueuedCount();
  } else {
    offlineQueued_ = module_ ? module_->OfflineQueuedCount(ctx_) : 0;
  }
  ::viza::checkout::Cart* ct = cart();
  const base::Decimal total = amountDue(ct != nullptr ? ct->Total() : base::Decimal());
  auto held = methods();
  paymentState_ = ::viza::checkout::NewPaymentState(
      total, held ? *held : std::vector<::viza::checkout::PaymentMethod>());
  const size_t n = tenders().size();
  methodFields_.clear();
  for (size_t i = 0; i < n; ++i) methodFields_.push_back(newAmountField());
  useRemainingBtns_ = std::vector<gui::Clickable>(n);
  paymentState_->Splits.clear();
  storeCreditToggle_.Value = false;
  paymentState_->StoreCreditApplied = base::Decimal();
  paymentState_->UseStoreCredit = false;
  invalidate();
}

components::TextField PaymentFlow::newAmountField() {
  components::TextField f;
  f.Hint = "0.00";
  f.Editor.SingleLine = true;
  return f;
}

std::vector<std::string> PaymentFlow::methodTexts() const {
  std::vector<std::string> out;
  for (const components::TextField& f : methodFields_) out.push_back(f.Text());
  return out;
}

void PaymentFlow::syncAmounts() {
  if (!paymentState_) return;
  syncPaymentAmounts(*paymentState_, tenders(), methodTexts());
}

void PaymentFlow::recomputeStoreCreditApplied() {
  if (!paymentState_) return;
  ::viza::ui::checkout::recomputeStoreCreditApplied(
      *paymentState_, storeCreditToggle_.Value, customerStoreCredit(snapshotSelectedCustomer()));
}

void PaymentFlow::useRemainingAt(size_t i) {
  if (!paymentState_) return;
  std::optional<std::string> text = useRemaining(*paymentState_, tenders(), methodTexts(), i);
  if (text && i < methodFields_.size()) methodFields_[i].Editor.SetText(*text);
  invalidate();
}

void PaymentFlow::clearCoupon() {
  if (::viza::checkout::Cart* ct = cart()) ct->SetCoupon(std::nullopt);
  couponField_.Editor.SetText("");
  std::lock_guard lock(stateMu_);
  couponErr_.clear();
}

std::vector<std::string> PaymentFlow::payErrors() const {
  std::lock_guard lock(stateMu_);
  return payErrors_;
}

bool PaymentFlow::payLoading() const {
  std::lock_guard lock(stateMu_);
  return payLoading_;
}

std::string PaymentFlow::couponErr() const {
  std::lock_guard lock(stateMu_);
  return couponErr_;
}

bool PaymentFlow::couponBusy() const {
  std::lock_guard lock(stateMu_);
  return couponBusy_;
}

PaymentFlow::ConfirmSnapshot PaymentFlow::snapshotConfirm() const {
  std::lock_guard lock(stateMu_);
  return ConfirmSnapshot{orderResult_, placedOffline_, stationReprintMsg_, stationReprintIsErr_,
                         stationBatch_};
}

// The coupon.

void PaymentFlow::handleCouponApply() {
  const std::string code = Trimmed(couponField_.Text());
  ::viza::checkout::Cart* ct = cart();
  ::viza::checkout::CouponService* svc = coupons();
  {
    std::lock_guard lock(stateMu_);
    if (!online()) {
      couponErr_ = "Coupons need a connection";
      return;
    }
    if (code.empty()) {
      couponErr_ = "Enter a coupon code";
      return;
    }
    if (couponBusy_) return;
    if (ct == nullptr || ct->IsEmpty()) {
      couponErr_ = "Add items to the cart first";
      return;
    }
    if (svc == nullptr) {
      couponErr_ = "Coupon service unavailable";
      return;
    }
    couponBusy_ = true;
    couponErr_.clear();
  }
  run("validateCoupon", [this, svc, ct, code] {
    auto limited = base::WithTimeout(ctx_, kCouponLimit);
    base::Result<::viza::checkout::AppliedCoupon> got = svc->ValidateCoupon(limited.ctx, code, ct);
    limited.cancel();
    {
      std::lock_guard lock(stateMu_);
      couponBusy_ = false;
      if (!got.ok()) {
        couponErr_ = got.error().Message();
      } else {
        couponApplied_ = true;
      }
    }
    if (got.ok()) ct->SetCoupon(*got);
    invalidate();
  });
}

// The order.

void PaymentFlow::startSubmit() {
  if (!paymentState_) return;
  ::viza::checkout::Cart* ct = cart();
  SubmitJob job{
      .State = *paymentState_,
      .Tenders = tenders(),
      .Texts = methodTexts(),
      .Currency = ct != nullptr ? ct->Currency() : std::string(),
  };
  {
    std::lock_guard lock(stateMu_);
    if (payLoading_) return;
    // Raised as the click starts the task, so that a second click before
    // the task runs places nothing twice.
    payLoading_ = true;
    payErrors_.clear();
    if (selectedChannel_ >= 0 && size_t(selectedChannel_) < channels_.size()) {
      job.ChannelID = channels_[size_t(selectedChannel_)].ID;
    }
  }
  skipCustomerQR_ = true;
  invalidate();
  run("submitOrder", [this, job = std::move(job)]() mutable {
    recoverBackgroundTask(
        "submitOrder", [&] { submitOrder(std::move(job)); },
        [this](const std::string&) {
          payLoading_ = false;
          payErrors_ = {std::string(kSubmitCrashText)};
        });
  });
}

void PaymentFlow::submitOrder(SubmitJob job) {
  auto stop = [this](std::vector<std::string> errors) {
    {
      std::lock_guard lock(stateMu_);
      payLoading_ = false;
      payErrors_ = std::move(errors);
    }
    invalidate();
  };
  SubmitCheck check = checkTenders(job.State, job.Tenders, job.Texts, job.Currency);
  if (!check.ok()) return stop(std::move(check.Errors));
  ::viza::checkout::Cart* ct = cart();
  ::viza::checkout::OrderService* svc = orders();
  if (ct == nullptr || svc == nullptr) return stop({"order service unavailable"});
  base::Result<::viza::checkout::PlacedOrder> placed =
      svc->PlaceOrderResilient(ctx_, *ct, job.State, job.ChannelID);
  if (!placed.ok()) {
    if (auto* oe = base::As<::viza::checkout::OrderError>(placed.error());
        oe != nullptr && !oe->Messages.empty()) {
      return stop(oe->Messages);
    }
    return stop({placed.error().Message()});
  }
  auto order = std::make_shared<const ::viza::checkout::OrderResult>(placed->Result);
  {
    std::lock_guard lock(stateMu_);
    payLoading_ = false;
    orderResult_ = order;
    placedOffline_ = placed->Offline;
    step_ = StepConfirm;
    confirmedCart_ = std::make_shared<const ::viza::checkout::CartSnapshot>(ct->Snapshot());
    confirmedPayment_ = std::make_shared<const ::viza::checkout::PaymentState>(job.State);
  }
  invalidate();
  if (job.State.UseStoreCredit) {
    if (::viza::checkout::CustomerService* cs = customers()) {
      run("customerReload", [this, cs] {
        base::Status st = cs->Reload(ctx_);
        if (!st.ok()) {
          logger_.Warn("failed to refresh customer balances after store-credit order",
                       {{"error", st.error().Message()}});
        }
      });
    }
  }
  printAfterSale(*order, *ct, job.State);
  ct->Clear();
  invalidate();
}

void PaymentFlow::printAfterSale(const ::viza::checkout::OrderResult& order,
                                 ::viza::checkout::Cart& ct,
                                 const ::viza::checkout::PaymentState& payment) {
  ::viza::checkout::ReceiptService* rs = receipt();
  if (rs == nullptr) {
    logger_.Warn("receipt service is nil \u2014 auto-print skipped");
    return;
  }
  if (ct.StationFired()) {
    base::Status st = rs->PrintCustomerReceipt(ctx_, order, ct, &payment);
    if (!st.ok()) {
      logger_.Warn("failed to auto-print customer receipt", {{"error", st.error().Message()}});
      std::lock_guard lock(stateMu_);
      stationReprintMsg_ = "Auto-print failed: " + st.error().Message();
      stationReprintIsErr_ = true;
    }
    return;
  }
  auto [fan, st] = rs->PrintOrderReceipt(ctx_, order, ct, &payment);
  std::lock_guard lock(stateMu_);
  if (!st.ok()) {
    logger_.Warn("failed to auto-print receipt", {{"error", st.error().Message()}});
    stationReprintMsg_ = "Auto-print failed: " + st.error().Message();
    stationReprintIsErr_ = true;
  } else {
    logger_.Info("auto-print receipt submitted", {{"order_number", order.OrderNumber},
                                                  {"station_submitted", fan.Submitted},
                                                  {"station_skipped", fan.Skipped}});
  }
  if (fan.Submitted > 0 || fan.Skipped > 0 || !fan.Errors.empty() || fan.Relayed > 0 ||
      fan.FailedOver > 0) {
    StationReprintMessage m = formatStationReprintMessage(fan);
    stationReprintMsg_ = std::move(m.Text);
    stationReprintIsErr_ = m.Problem;
  }
  stationBatch_ = fan.BatchID;
}

void PaymentFlow::newOrder() {
  if (::viza::checkout::Cart* ct = cart()) ct->Clear();
  {
    std::lock_guard lock(stateMu_);
    confirmedCart_.reset();
    confirmedPayment_.reset();
  }
  Cancel();
}

void PaymentFlow::reprintReceipt() {
  std::shared_ptr<const ::viza::checkout::OrderResult> order;
  std::shared_ptr<const ::viza::checkout::CartSnapshot> snap;
  std::shared_ptr<const ::viza::checkout::PaymentState> payment;
  {
    std::lock_guard lock(stateMu_);
    order = orderResult_;
    snap = confirmedCart_;
    payment = confirmedPayment_;
  }
  if (!order || !snap) return;
  ::viza::checkout::ReceiptService* rs = receipt();
  if (rs == nullptr) {
    logger_.Warn("receipt service not available for reprint");
    return;
  }
  ::viza::checkout::Cart scratch;
  scratch.Restore(*snap);
  base::Status st = rs->ReprintOrderReceipt(ctx_, *order, scratch, payment.get());
  if (!st.ok()) {
    logger_.Error("failed to reprint receipt", {{"error", st.error().Message()}});
  } else {
    logger_.Info("receipt reprinted", {{"order_number", order->OrderNumber}});
  }
  invalidate();
}

void PaymentFlow::reprintStationTickets() {
  std::shared_ptr<const ::viza::checkout::OrderResult> order;
  std::shared_ptr<const ::viza::checkout::CartSnapshot> snap;
  std::shared_ptr<const ::viza::checkout::PaymentState> payment;
  {
    std::lock_guard lock(stateMu_);
    order = orderResult_;
    snap = confirmedCart_;
    payment = confirmedPayment_;
  }
  if (!order || !snap) return;
  ::viza::checkout::ReceiptService* rs = receipt();
  if (rs == nullptr) {
    logger_.Warn("receipt service not available for station reprint");
    {
      std::lock_guard lock(stateMu_);
      stationReprintMsg_ = "Reprint unavailable: receipt service not ready";
      stationReprintIsErr_ = true;
    }
    invalidate();
    return;
  }
  ::viza::checkout::Cart scratch;
  scratch.Restore(*snap);
  base::Result<::viza::checkout::StationFanOutResult> got =
      rs->ReprintStationTickets(ctx_, *order, scratch, payment.get());
  {
    std::lock_guard lock(stateMu_);
    if (!got.ok()) {
      stationReprintMsg_ = "Reprint failed: " + got.error().Message();
      stationReprintIsErr_ = true;
    } else {
      StationReprintMessage m = formatStationReprintMessage(*got);
      stationReprintMsg_ = std::move(m.Text);
      stationReprintIsErr_ = m.Problem;
      stationBatch_ = got->BatchID;
    }
  }
  if (!got.ok()) {
    logger_.Error("failed to reprint station tickets", {{"error", got.error().Message()}});
  } else {
    logger_.Info("station tickets reprinted", {{"order_number", order->OrderNumber},
                                               {"submitted", got->Submitted},
                                               {"skipped", got->Skipped}});
  }
  invalidate();
}

// Input.

FlowClicks PaymentFlow::collectClicks(Context& ctx, const gui::Theme& th) {
  FlowClicks out;
  std::vector<std::shared_ptr<gui::Clickable>> rows, chans;
  {
    std::lock_guard lock(stateMu_);
    rows = customerBtns_;
    chans = channelBtns_;
  }
  for (int i = 0; i < int(rows.size()); ++i) {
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
    for (int i = 0; i < int(methodFields_.size()); ++i) {
      components::TextField& f = methodFields_[size_t(i)];
      c::EditorStyle style = c::DefaultEditorStyle(th, f.Editor, f.Hint);
      style.Text.Typeface = std::string(gui::kBodyFace);
      if (!style.Update(ctx).empty()) out.MethodEdited.push_back(i);
    }
  }
  for (int i = 0; i < int(useRemainingBtns_.size()); ++i) {
    if (useRemainingBtns_[size_t(i)].Clicked(ctx)) out.UseRemaining.push_back(i);
  }
  out.PlaceOrder = placeOrderBtn_.Clicked(ctx);
  out.NewOrder = newOrderBtn_.Clicked(ctx);
  out.Reprint = reprintBtn_.Clicked(ctx);
  out.ReprintStation = reprintStationBtn_.Clicked(ctx);
  return out;
}

std::vector<FlowAction> PaymentFlow::handleClicks(const FlowClicks& clicks) {
  std::vector<FlowAction> fired;
  std::vector<CustomerResult> results;
  size_t channelCount = 0;
  {
    std::lock_guard lock(stateMu_);
    results = customerResults_;
    channelCount = channels_.size();
  }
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
  for (size_t i = 0; i < clicks.MethodEdited.size(); ++i) {
    fired.push_back(FlowAction::kMethodEdit);
    syncAmounts();
  }
  for (int i : clicks.UseRemaining) {
    if (!paymentState_ || i < 0) continue;
    fired.push_back(FlowAction::kUseRemaining);
    useRemainingAt(size_t(i));
  }
  if (clicks.PlaceOrder && !payLoading()) {
    fired.push_back(FlowAction::kPlaceOrder);
    if (appPay_) appPay_->ordinarySubmit = true;
    resolveCustomerQR([this] { startSubmit(); });
  }
  const bool ordered = snapshotConfirm().Order != nullptr;
  if (clicks.NewOrder) {
    fired.push_back(FlowAction::kNewOrder);
    newOrder();
  }
  if (clicks.Reprint && ordered) {
    fired.push_back(FlowAction::kReprint);
    run("reprintReceipt",
        [this] { recoverBackgroundTask("reprintReceipt", [&] { reprintReceipt(); }); });
  }
  if (clicks.ReprintStation && ordered) {
    fired.push_back(FlowAction::kReprintStation);
    run("reprintStationTickets", [this] {
      recoverBackgroundTask("reprintStationTickets", [&] { reprintStationTickets(); });
    });
  }
  return fired;
}

void PaymentFlow::handleEvents(Context& ctx, const gui::Theme& th) {
  const PaymentFlowStep s = step();
  if (s == StepCustomer && appPay_ && appPay_->customerRecognised() &&
      appPay_->continuePayment.Clicked(ctx)) {
    setStep(StepAppPayment);
    invalidate();
    return;
  }
  if (s == StepAppPayment) return;
  if (scanCancelPending()) return;
  bool advance = false;
  {
    std::lock_guard lock(stateMu_);
    advance = std::exchange(pendingAdvanceToPayment_, false);
  }
  if (advance) {
    showCreateForm_ = false;
    advanceToPayment();
  }
  if (s == StepPayment && paymentState_ && cart() != nullptr) {
    const base::Decimal total = amountDue(cart()->Total());
    if (total != paymentState_->OrderTotal) {
      paymentState_->OrderTotal = total;
      recomputeStoreCreditApplied();
    }
  }
  bool couponTaken = false;
  {
    std::lock_guard lock(stateMu_);
    couponTaken = std::exchange(couponApplied_, false);
  }
  if (couponTaken) couponField_.Editor.SetText("");
  if (step() == StepCustomer && !showCreateForm_) {
    if (focusSearch_) {
      focusSearch_ = false;
      customerField_.Editor.Focus();
    }
    c::EditorStyle style = c::DefaultEditorStyle(th, customerField_.Editor, customerField_.Hint);
    style.Text.Typeface = std::string(gui::kBodyFace);
    if (!style.Update(ctx).empty()) {
      const std::string text = customerField_.Text();
      {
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
  if (!active_) return {ctx.Constraints.Min, 0};
  frameNow_ = ctx.Now;
  retiredAppPay_.clear();
  tickCustomerQR();
  handleEvents(ctx, th);
  const c::Palette pal = c::PaletteFor(th);
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  return gui::Background(
      k, [&](Context& b) { return gui::FillMinRounded(b, pal.Surface, 14); },
      [&](Context& b) {
        return gui::Inset{20, 24, 20, 24}.Layout(b, [&](Context& x) { return layoutStep(x, th); });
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
      if (std::shared_ptr<appPayment> scan = appPay_) return scan->layout(k, th);
      break;
  }
  return {k.Constraints.Min, 0};
}

Dimensions PaymentFlow::layoutCustomerStep(Context& ctx, const gui::Theme& th) {
  if (showCreateForm_) return layoutCreateCustomerForm(ctx, th);
  const CustomerStepSnapshot snap = snapshotCustomerStep();
  auto title = [&](Context& k) {
    return Text(k, th, "Find Customer", 20, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
  };
  std::shared_ptr<appPayment> scan = appPay_;
  const bool recognised = scan && scan->customerRecognised();
  auto field = [&](Context& k) {
    if (recognised) return scan->layoutRecognisedCustomer(k, th);
    return Wide(k, [&](Context& x) { return customerField_.Layout(x, th); });
  };
  auto qr = [&](Context& k) {
    return gui::Inset{16, 0, 0, 0}.Layout(k, [&](Context& x) { return layoutCustomerQR(x, th); });
  };
  auto results = [&](Context& k) {
    Context x = k;
    x.Constraints.Max.Y = std::min(x.Constraints.Max.Y, x.Dp(kResultsMaxDp));
    x.Constraints.Min.Y = std::min(x.Constraints.Min.Y, x.Constraints.Max.Y);
    return layoutCustomerResults(x, th, snap);
  };
  auto buttons = [&](Context& k) {
    auto anon = [&](Context& x) { return c::PrimaryButton(x, th, anonBtn_, "Anonymous Checkout"); };
    auto back = [&](Context& x) { return c::GhostButton(x, th, customerBackBtn_, "Back"); };
    return Ends(k, anon, back);
  };
  auto page = [&](Context& k, int) {
    return Wide(k, [&](Context& x) {
      const gui::FlexChild blocks[] = {
          gui::Rigid(title),        gui::Rigid(Gap<0, 16>()), gui::Rigid(field),
          gui::Rigid(Gap<0, 12>()), gui::Rigid(results),      gui::Rigid(Gap<0, 16>()),
          gui::Rigid(buttons),      gui::Rigid(qr),
      };
      return Column(x, blocks);
    });
  };
  return customerPageList_.Layout(ctx, 1, page);
}

Dimensions PaymentFlow::layoutCustomerResults(Context& ctx, const gui::Theme& th,
                                              const CustomerStepSnapshot& snap) {
  const c::Palette pal = c::PaletteFor(th);
  if (snap.Selected) {
    return Wide(ctx, [&](Context& k) { return layoutSelectedCustomer(k, th, *snap.Selected); });
  }
  if (snap.Loading) {
    return MiddleOf(ctx, [&](Context& k) {
      return Text(k, th, "Searching...", 14, c::kWeightRegular, pal.TextTertiary);
    });
  }
  if (!snap.Results.empty()) {
    const int n = int(std::min(snap.Results.size(), snap.Buttons.size()));
    return scrollList_.Layout(ctx, n, [&](Context& k, int i) -> Dimensions {
      if (i < 0 || i >= n || !snap.Buttons[size_t(i)]) return {};
      return Wide(k, [&](Context& x) {
        return gui::Inset{0, 0, 4, 0}.Layout(x, [&](Context& y) {
          return layoutCustomerRow(y, th, *snap.Buttons[size_t(i)], snap.Results[size_t(i)]);
        });
      });
    });
  }
  if (snap.Done && !Trimmed(customerField_.Text()).empty()) {
    auto none = [&](Context& k) {
      return Text(k, th, "No customers found", 14, c::kWeightRegular, pal.TextTertiary);
    };
    auto create = [&](Context& k) {
      return c::SecondaryButton(k, th, showCreateBtn_, "Create New Customer");
    };
    return Wide(ctx, [&](Context& k) {
      const gui::FlexChild blocks[] = {gui::Rigid(Gap<0, 16>()), gui::Rigid(none),
                                       gui::Rigid(Gap<0, 12>()), gui::Rigid(create)};
      return Column(k, blocks, gui::Alignment::kMiddle);
    });
  }
  return {{ctx.Constraints.Min.X, 0}, 0};
}

Dimensions PaymentFlow::layoutSelectedCustomer(Context& ctx, const gui::Theme& th,
                                               const CustomerResult& cust) {
  const c::Palette pal = c::PaletteFor(th);
  auto name = [&](Context& k) { return Text(k, th, cust.Name, 16, c::kWeightSemibold, th.Fg); };
  auto phone = [&](Context& k) {
    return Text(k, th, cust.Phone, 14, c::kWeightRegular, pal.TextSecondary);
  };
  auto change = [&](Context& k) {
    return c::SecondaryButton(k, th, changeCustomerBtn_, "Change Customer");
  };
  std::vector<gui::FlexChild> blocks{gui::Rigid(name), gui::Rigid(Gap<0, 8>())};
  if (!cust.Phone.empty()) blocks.push_back(gui::Rigid(phone));
  blocks.push_back(gui::Rigid(Gap<0, 16>()));
  blocks.push_back(gui::Rigid(change));
  return Column(ctx, blocks);
}

Dimensions PaymentFlow::layoutCustomerRow(Context& ctx, const gui::Theme& th, gui::Clickable& btn,
                                          const CustomerResult& cust) {
  const c::Palette pal = c::PaletteFor(th);
  const std::string credit = customerCreditLine(cust, storeCurrency());
  auto names = [&](Context& k) {
    auto name = [&](Context& x) { return Text(x, th, cust.Name, 16, c::kWeightMedium, th.Fg); };
    auto phone = [&](Context& x) {
      return Text(x, th, cust.Phone, 12, c::kWeightRegular, pal.TextTertiary);
    };
    if (cust.Phone.empty()) return name(k);
    const gui::FlexChild rows[] = {gui::Rigid(name), gui::Rigid(Gap<0, 2>()), gui::Rigid(phone)};
    return Column(k, rows);
  };
  auto creditW = [&](Context& k) { return Text(k, th, credit, 12, c::kWeightRegular, c::Success); };
  auto row = [&](Context& k) {
    return Wide(k, [&](Context& x) {
      if (credit.empty()) return names(x);
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(x, {gui::Flexed(1, names), gui::Rigid(Gap<12, 0>()), gui::Rigid(creditW)});
    });
  };
  auto background = [&](Context& k) {
    return gui::FillMinRounded(k, btn.Hovered() ? c::RowHoverBg(th) : pal.SurfaceSubtle, 8);
  };
  auto card = [&](Context& k) {
    return Wide(k, [&](Context& x) {
      return gui::Background(x, background, [&](Context& y) {
        return gui::Inset{12, 16, 12, 16}.Layout(y, row);
      });
    });
  };
  return btn.Layout(
      ctx, [&](Context& k) { return c::PointerClickable(k, btn, card); }, cust.DisplayLabel());
}

Dimensions PaymentFlow::layoutCreateCustomerForm(Context& ctx, const gui::Theme& th) {
  const CreateSnapshot snap = snapshotCreateState();
  auto title = [&](Context& k) {
    return Text(k, th, "Create Customer", 20, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
  };
  auto fieldOf = [&](components::TextField& f) {
    return [&th, &f](Context& k) { return Wide(k, [&](Context& x) { return f.Layout(x, th); }); };
  };
  auto phone = fieldOf(createPhoneField_);
  auto first = fieldOf(createFirstField_);
  auto last = fieldOf(createLastField_);
  auto error = [&](Context& k) {
    return Text(k, th, snap.Error, 14, c::kWeightRegular, c::Danger);
  };
  auto buttons = [&](Context& k) {
    auto submit = [&](Context& x) {
      return c::PrimaryButton(x, th, createSubmitBtn_,
                              snap.Loading ? "Creating..." : "Create & Continue");
    };
    auto back = [&](Context& x) { return c::GhostButton(x, th, customerBackBtn_, "Back"); };
    return Ends(k, submit, back);
  };
  auto flexible = [](Context& k) {
    return Dimensions{{k.Constraints.Min.X, k.Constraints.Min.Y}, 0};
  };
  std::vector<gui::FlexChild> blocks{
      gui::Rigid(title), gui::Rigid(Gap<0, 16>()), gui::Rigid(phone), gui::Rigid(Gap<0, 8>()),
      gui::Rigid(first), gui::Rigid(Gap<0, 8>()),  gui::Rigid(last),  gui::Rigid(Gap<0, 8>()),
  };
  if (!snap.Error.empty()) {
    blocks.push_back(gui::Rigid(error));
    blocks.push_back(gui::Rigid(Gap<0, 8>()));
  }
  blocks.push_back(gui::Flexed(1, flexible));
  blocks.push_back(gui::Rigid(Gap<0, 16>()));
  blocks.push_back(gui::Rigid(buttons));
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  return Column(k, blocks);
}

Dimensions PaymentFlow::layoutChannelRow(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  std::vector<FulfillmentChannel> chans;
  std::vector<std::shared_ptr<gui::Clickable>> btns;
  {
    std::lock_guard lock(stateMu_);
    chans = channels_;
    btns = channelBtns_;
  }
  if (chans.empty()) return {{ctx.Constraints.Min.X, 0}, 0};
  const std::string name = selectedChannel_ >= 0 && selectedChannel_ < int(chans.size())
                               ? chans[size_t(selectedChannel_)].Name
                               : std::string("In Store");
  auto label = [&](Context& k) {
    return Text(k, th, "Fulfillment: " + name, 14, c::kWeightRegular, pal.TextSecondary);
  };
  auto change = [&](Context& k) { return c::GhostButton(k, th, channelEditBtn_, "Change"); };
  auto row = [&](Context& k) {
    if (chans.size() < 2) return label(k);
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(label), gui::Rigid(Gap<8, 0>()), gui::Rigid(change)});
  };
  auto picker = [&](Context& k) {
    std::vector<std::function<Dimensions(Context&)>> widgets;
    const int n = int(std::min(chans.size(), btns.size()));
    for (int i = 0; i < n; ++i) {
      widgets.push_back([&, i](Context& x) {
        return i == selectedChannel_
                   ? c::PillButton(x, th, *btns[size_t(i)], chans[size_t(i)].Name)
                   : c::PillButtonGhost(x, th, *btns[size_t(i)], chans[size_t(i)].Name);
      });
    }
    std::vector<gui::FlexChild> items;
    const gui::Spacer gap{8, 0};
    for (auto& w : widgets) {
      items.push_back(gui::Rigid(w));
      items.push_back(gui::Rigid(gap));
    }
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, items);
  };
  if (!showChannelPicker_) return row(ctx);
  const gui::FlexChild blocks[] = {gui::Rigid(row), gui::Rigid(Gap<0, 8>()), gui::Rigid(picker)};
  return Column(ctx, blocks);
}

Dimensions PaymentFlow::layoutOfflineBanner(Context& ctx, const gui::Theme& th) {
  if (online()) return {{ctx.Constraints.Min.X, 0}, 0};
  const std::string message =
      offlineQueued_ <= 0
          ? std::string(
                "Offline \u2014 cash & card only. This sale saves on-device and syncs "
                "automatically when you're back online.")
          : "Offline \u2014 cash & card only. " + std::to_string(offlineQueued_) +
                " sale(s) waiting to sync. This one saves on-device too.";
  return c::StatusBanner(ctx, th, c::ToneWarning, "Working offline", message, std::nullopt);
}

Dimensions PaymentFlow::layoutCouponRow(Context& ctx, const gui::Theme& th,
                                        std::string_view currency) {
  const c::Palette pal = c::PaletteFor(th);
  ::viza::checkout::Cart* ct = cart();
  const std::optional<::viza::checkout::AppliedCoupon> coupon =
      ct != nullptr ? ct->Coupon() : std::nullopt;
  if (coupon) {
    auto info = [&](Context& k) {
      auto code = [&](Context& x) {
        return Text(x, th, "Coupon: " + coupon->Code, 14, c::kWeightSemibold, c::Accent);
      };
      auto deal = [&](Context& x) {
        const std::string name = coupon->DealName.empty() ? "Applied" : coupon->DealName;
        return Text(x, th,
                    name + " \u2022 \u2212" +
                        ::viza::base::FormatMoney(coupon->DiscountAmount.String(), currency),
                    12, c::kWeightRegular, pal.TextSecondary);
      };
      const gui::FlexChild rows[] = {gui::Rigid(code), gui::Rigid(deal)};
      return Column(k, rows);
    };
    auto remove = [&](Context& k) { return c::GhostButton(k, th, couponClearBtn_, "Remove"); };
    return Wide(ctx, [&](Context& k) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Flexed(1, info), gui::Rigid(remove)});
    });
  }
  if (!online()) {
    return gui::Inset{0, 0, 4, 0}.Layout(ctx, [&](Context& k) {
      return Text(k, th, "Coupons unavailable offline", 14, c::kWeightRegular, pal.TextTertiary);
    });
  }
  std::string err;
  bool busy = false;
  {
    std::lock_guard lock(stateMu_);
    err = couponErr_;
    busy = couponBusy_;
  }
  auto caption = [&](Context& k) {
    return Text(k, th, "Coupon code", 14, c::kWeightMedium, pal.TextSecondary);
  };
  auto entry = [&](Context& k) {
    couponField_.Label.clear();
    auto field = [&](Context& x) {
      return Wide(x, [&](Context& y) { return couponField_.Layout(y, th); });
    };
    auto apply = [&](Context& x) {
      return c::SecondaryButton(x, th, couponApplyBtn_, busy ? "\u2026" : "Apply");
    };
    return Wide(k, [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(x, {gui::Flexed(1, field), gui::Rigid(Gap<8, 0>()), gui::Rigid(apply)});
    });
  };
  auto error = [&](Context& k) { return Text(k, th, err, 12, c::kWeightRegular, c::Danger); };
  std::vector<gui::FlexChild> rows{gui::Rigid(caption), gui::Rigid(Gap<0, 6>()), gui::Rigid(entry)};
  if (!err.empty()) {
    rows.push_back(gui::Rigid(Gap<0, 4>()));
    rows.push_back(gui::Rigid(error));
  }
  return Column(ctx, rows);
}

Dimensions PaymentFlow::layoutStoreCreditToggle(Context& ctx, const gui::Theme& th,
                                                std::string_view currency) {
  const base::Decimal credit = customerStoreCredit(snapshotSelectedCustomer());
  if (credit.Sign() <= 0 || !paymentState_) return {{ctx.Constraints.Min.X, 0}, 0};
  if (!online()) {
    if (storeCreditToggle_.Value) {
      storeCreditToggle_.Value = false;
      recomputeStoreCreditApplied();
    }
    return Text(ctx, th, "Store credit unavailable offline", 14, c::kWeightRegular,
                c::PaletteFor(th).TextTertiary);
  }
  auto money = [&](const base::Decimal& d) {
    return ::viza::base::FormatMoney(d.StringFixed(2), currency);
  };
  std::string label = "Apply store credit (" + money(credit) + ")";
  if (storeCreditToggle_.Value && paymentState_->StoreCreditApplied.Sign() > 0) {
    label += " \u2014 applied " + money(paymentState_->StoreCreditApplied);
  }
  storeCreditToggle_.Label = label;
  Dimensions d = Wide(ctx, [&](Context& k) { return storeCreditToggle_.Layout(k, th); });
  if (storeCreditToggle_.Changed()) {
    recomputeStoreCreditApplied();
    if (creditCoversAll(*paymentState_)) {
      for (components::TextField& f : methodFields_) f.Editor.SetText("");
      paymentState_->Splits.clear();
    }
    invalidate();
  }
  return d;
}

Dimensions PaymentFlow::layoutMethodFields(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  if (paymentState_ && creditCoversAll(*paymentState_)) {
    return MiddleOf(ctx, [&](Context& k) {
      return Text(k, th, "Store credit covers the full amount \u2014 no other payment needed.", 14,
                  c::kWeightRegular, pal.TextSecondary, {}, gui::TextAlign::kMiddle);
    });
  }
  const std::vector<::viza::checkout::PaymentMethod> list = tenders();
  if (list.empty()) {
    return MiddleOf(ctx, [&](Context& k) {
      return Text(k, th, "No payment methods available", 14, c::kWeightRegular, pal.TextTertiary);
    });
  }
  // Methods that arrived after the step opened get their fields now.
  while (methodFields_.size() < list.size()) methodFields_.push_back(newAmountField());
  while (useRemainingBtns_.size() < list.size()) useRemainingBtns_.emplace_back();
  std::vector<std::function<Dimensions(Context&)>> rows;
  for (size_t i = 0; i < list.size(); ++i) {
    rows.push_back([&, i](Context& k) {
      auto name = [&](Context& x) {
        Context y = x;
        y.Constraints.Min = {y.Dp(132), 0};
        y.Constraints.Max.X = y.Dp(132);
        Dimensions d = Text(y, th, list[i].Name, 14, c::kWeightMedium, th.Fg);
        d.Size.X = y.Dp(132);
        return d;
      };
      auto field = [&](Context& x) {
        methodFields_[i].Label.clear();
        return Wide(x, [&](Context& y) { return methodFields_[i].Layout(y, th); });
      };
      auto use = [&](Context& x) {
        return c::SmallOutlineButton(x, th, useRemainingBtns_[i], "Use remaining", c::Accent);
      };
      return gui::Inset{0, 0, 10, 0}.Layout(k, [&](Context& x) {
        return Wide(x, [&](Context& y) {
          return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
              .Layout(y, {gui::Rigid(name), gui::Flexed(1, field), gui::Rigid(Gap<8, 0>()),
                          gui::Rigid(use)});
        });
      });
    });
  }
  std::vector<gui::FlexChild> children;
  for (auto& r : rows) children.push_back(gui::Rigid(r));
  return Column(ctx, children);
}

Dimensions PaymentFlow::layoutPayErrors(Context& ctx, const gui::Theme& th) {
  const std::vector<std::string> errors = payErrors();
  if (errors.empty()) return {{ctx.Constraints.Min.X, 0}, 0};
  std::vector<std::string> lines;
  if (errors.size() == 1) {
    lines = errors;
  } else {
    for (const std::string& e : errors) lines.push_back("\u2022 " + e);
  }
  std::vector<std::function<Dimensions(Context&)>> widgets;
  for (const std::string& l : lines) {
    widgets.push_back([&th, &l, many = lines.size() > 1](Context& k) {
      return gui::Inset{0, 0, many ? 2.f : 0.f, 0}.Layout(
          k, [&](Context& x) { return Text(x, th, l, 14, c::kWeightRegular, c::Danger); });
    });
  }
  std::vector<gui::FlexChild> children{gui::Rigid(Gap<0, 8>())};
  for (auto& w : widgets) children.push_back(gui::Rigid(w));
  return Column(ctx, children);
}

Dimensions PaymentFlow::layoutPaymentStep(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  const std::optional<CustomerResult> cust = snapshotSelectedCustomer();
  ::viza::checkout::Cart* ct = cart();
  const std::string currency = ct != nullptr ? ct->Currency() : std::string();
  auto money = [&](const base::Decimal& d) {
    return ::viza::base::FormatMoney(d.StringFixed(2), currency);
  };
  auto heading = [&](Context& k) {
    return Text(k, th, "Payment Details", 20, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
  };
  const bool isOnline = online();
  auto offline = [&](Context& k) {
    if (isOnline) return Dimensions{{k.Constraints.Min.X, 0}, 0};
    return gui::Inset{0, 0, 14, 0}.Layout(k,
                                          [&](Context& x) { return layoutOfflineBanner(x, th); });
  };
  auto customer = [&](Context& k) {
    if (cust) return Text(k, th, "Customer: " + cust->Name, 14, c::kWeightRegular, th.Fg);
    return Text(k, th, "Customer: Anonymous", 14, c::kWeightRegular, pal.TextSecondary);
  };
  auto channel = [&](Context& k) {
    return gui::Inset{0, 0, 12, 0}.Layout(k, [&](Context& x) { return layoutChannelRow(x, th); });
  };
  const base::Decimal total = ct != nullptr ? ct->Total() : base::Decimal();
  const base::Decimal remaining = paymentState_ ? paymentState_->Remaining() : total;
  const std::string qty = ct != nullptr ? ct->TotalQuantityDisplay() : std::string("0");
  auto totals = [&](Context& k) {
    auto left = [&](Context& x) {
      auto a = [&](Context& y) {
        return Text(y, th, "Cart Total", 14, c::kWeightRegular, pal.TextSecondary);
      };
      auto b = [&](Context& y) {
        return Text(y, th, money(total), 16, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
      };
      auto n = [&](Context& y) {
        return Text(y, th, qty == "1" ? std::string("1 item") : qty + " items", 12,
                    c::kWeightRegular, pal.TextTertiary);
      };
      const gui::FlexChild rows[] = {gui::Rigid(a), gui::Rigid(b), gui::Rigid(n)};
      return Column(x, rows);
    };
    auto right = [&](Context& x) {
      auto a = [&](Context& y) {
        return Text(y, th, "Remaining", 14, c::kWeightRegular, pal.TextSecondary);
      };
      auto b = [&](Context& y) {
        return Text(y, th, money(remaining), 16, c::kWeightBold,
                    remaining.IsZero() ? c::Success : c::Danger, gui::kDisplayFace);
      };
      const gui::FlexChild rows[] = {gui::Rigid(a), gui::Rigid(b)};
      return Column(x, rows, gui::Alignment::kEnd);
    };
    return Ends(k, left, right);
  };
  auto coupon = [&](Context& k) { return layoutCouponRow(k, th, currency); };
  auto credit = [&](Context& k) {
    const bool shown = customerStoreCredit(cust).Sign() > 0 && paymentState_;
    if (!shown) return Dimensions{{k.Constraints.Min.X, 0}, 0};
    return gui::Inset{0, 0, 12, 0}.Layout(
        k, [&](Context& x) { return layoutStoreCreditToggle(x, th, currency); });
  };
  auto divider = [&](Context& k) { return c::Divider(k, th); };
  auto methodsHeading = [&](Context& k) {
    return Text(k, th, "Payment Methods", 14, c::kWeightSemibold, th.Fg);
  };
  auto fields = [&](Context& k) { return layoutMethodFields(k, th); };
  auto errors = [&](Context& k) { return layoutPayErrors(k, th); };
  const bool loading = payLoading();
  auto actions = [&](Context& k) {
    auto back = [&](Context& x) { return c::SecondaryButton(x, th, payBackBtn_, "Back"); };
    auto place = [&](Context& x) {
      return c::PrimaryButton(x, th, placeOrderBtn_, loading ? "Placing..." : "Place Order");
    };
    return Ends(k, back, place);
  };
  auto qr = [&](Context& k) {
    return gui::Inset{16, 0, 0, 0}.Layout(k, [&](Context& x) { return layoutCustomerQR(x, th); });
  };
  auto page = [&](Context& k, int) {
    return Wide(k, [&](Context& x) {
      const gui::FlexChild blocks[] = {
          gui::Rigid(heading),      gui::Rigid(Gap<0, 16>()),   gui::Rigid(offline),
          gui::Rigid(customer),     gui::Rigid(Gap<0, 12>()),   gui::Rigid(channel),
          gui::Rigid(totals),       gui::Rigid(Gap<0, 16>()),   gui::Rigid(coupon),
          gui::Rigid(Gap<0, 12>()), gui::Rigid(credit),         gui::Rigid(divider),
          gui::Rigid(Gap<0, 12>()), gui::Rigid(methodsHeading), gui::Rigid(Gap<0, 12>()),
          gui::Rigid(fields),       gui::Rigid(errors),         gui::Rigid(Gap<0, 20>()),
          gui::Rigid(divider),      gui::Rigid(Gap<0, 16>()),   gui::Rigid(actions),
          gui::Rigid(qr),
      };
      return Column(x, blocks);
    });
  };
  return scrollList_.Layout(ctx, 1, page);
}

Dimensions PaymentFlow::layoutConfirmStep(Context& ctx, const gui::Theme& th) {
  const ConfirmSnapshot snap = snapshotConfirm();
  if (!snap.Order) return {{ctx.Constraints.Min.X, 0}, 0};
  const c::Palette pal = c::PaletteFor(th);
  std::shared_ptr<const ::viza::checkout::CartSnapshot> placed;
  {
    std::lock_guard lock(stateMu_);
    placed = confirmedCart_;
  }
  std::string currency;
  if (placed && !placed->Items.empty()) currency = placed->Items.front().Currency;
  if (currency.empty()) currency = storeCurrency();
  std::vector<::viza::print::StationRow> rows;
  if (!snap.Batch.empty() && options_.StationStrip) {
    if (::viza::print::StationBoard* b = board()) rows = b->Rows(snap.Batch);
  }
  const bool hasReceipt = receipt() != nullptr;
  if (checkIcon_.Absent()) checkIcon_ = c::Icon::FromSVG(kCheckSVG);
  const c::ToneColors ok = c::SuccessColors(th);

  auto mark = [&](Context& k) {
    const int s = k.Dp(56);
    gui::FillShape(*k.Ops, ok.Fill, gui::EllipseShape(gui::ToRectF(gui::Rect{{0, 0}, {s, s}})));
    const int icon = k.Dp(32);
    gui::AtOffset(k, {(s - icon) / 2, (s - icon) / 2},
                  [&](Context& x) { return c::LayoutIcon(x, checkIcon_, c::Success, 32); });
    return Dimensions{{s, s}, 0};
  };
  auto centred = [&](std::string_view text, float sp, int weight, gui::Color color,
                     std::string_view face = {}) {
    return [&th, text = std::string(text), sp, weight, color, face](Context& k) {
      return Text(k, th, text, sp, weight, color, face, gui::TextAlign::kMiddle);
    };
  };
  auto title = centred(snap.Offline ? "Saved Offline" : "Order Placed!", 24, c::kWeightSemibold,
                       th.Fg, gui::kDisplayFace);
  auto number =
      centred("Order #" + snap.Order->OrderNumber, 16, c::kWeightRegular, pal.TextSecondary);
  auto note = centred(kOfflineNote, 14, c::kWeightRegular, pal.TextSecondary);
  auto total = centred(::viza::base::FormatMoney(snap.Order->TotalPrice, currency), 24,
                       c::kWeightBold, th.Fg, gui::kDisplayFace);
  auto rule = [&](Context& k) {
    const gui::Point size{k.Constraints.Max.X, std::max(1, k.Dp(1))};
    gui::FillShape(*k.Ops, pal.Divider, gui::RectShape(gui::Rect{{0, 0}, size}));
    return Dimensions{size, 0};
  };
  auto wideButton = [&](gui::Clickable& b, std::string_view label, bool primary) {
    return [&th, &b, label = std::string(label), primary](Context& k) {
      return Wide(k, [&](Context& x) {
        return primary ? c::PrimaryButton(x, th, b, label) : c::SecondaryButton(x, th, b, label);
      });
    };
  };
  auto reprint = wideButton(reprintBtn_, "Reprint Receipt", false);
  auto reprintStation = wideButton(reprintStationBtn_, "Reprint Station Tickets", false);
  auto next = wideButton(newOrderBtn_, "New Order", true);
  auto status = [&](Context& k) {
    return Wide(k, [&](Context& x) {
      return c::StatusBanner(x, th, snap.MessageIsErr ? c::ToneDanger : c::ToneSuccess,
                             snap.Message, "", std::nullopt);
    });
  };
  auto strip = [&](Context& k) { return options_.StationStrip(k, th, rows); };

  std::vector<gui::FlexChild> blocks{gui::Rigid(mark),   gui::Rigid(Gap<0, 12>()),
                                     gui::Rigid(title),  gui::Rigid(Gap<0, 4>()),
                                     gui::Rigid(number), gui::Rigid(Gap<0, 4>())};
  if (snap.Offline) {
    blocks.push_back(gui::Rigid(note));
    blocks.push_back(gui::Rigid(Gap<0, 8>()));
  }
  blocks.push_back(gui::Rigid(total));
  blocks.push_back(gui::Rigid(Gap<0, 28>()));
  blocks.push_back(gui::Rigid(rule));
  blocks.push_back(gui::Rigid(Gap<0, 20>()));
  if (hasReceipt) {
    blocks.push_back(gui::Rigid(reprint));
    blocks.push_back(gui::Rigid(Gap<0, 10>()));
    blocks.push_back(gui::Rigid(reprintStation));
    blocks.push_back(gui::Rigid(Gap<0, 10>()));
  }
  if (!snap.Message.empty()) {
    blocks.push_back(gui::Rigid(status));
    blocks.push_back(gui::Rigid(Gap<0, 10>()));
  }
  if (!rows.empty()) {
    blocks.push_back(gui::Rigid(strip));
    blocks.push_back(gui::Rigid(Gap<0, 10>()));
  }
  blocks.push_back(gui::Rigid(next));
  auto column = [&](Context& k) {
    Context x = k;
    x.Constraints.Min = {0, 0};
    x.Constraints.Max.X = std::min(x.Constraints.Max.X, x.Dp(kConfirmMaxDp));
    return Column(x, blocks, gui::Alignment::kMiddle);
  };
  // Centred in the pane when it fits; taller than the pane (banners stacked
  // above a small window), it scrolls, so "New Order" stays reachable.
  const int paneHeight = ctx.Constraints.Max.Y;
  if (snap.Order != confirmShown_) {
    confirmShown_ = snap.Order;
    confirmScroll_.Position = {};
  }
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  return confirmScroll_.Layout(k, 1, [&](Context& row, int) {
    Context x = row;
    x.Constraints.Min = {x.Constraints.Max.X, paneHeight};
    return gui::Stack{gui::Direction::kCenter}.Layout(x, {gui::Expanded([](Context& e) {
                                                            return Dimensions{e.Constraints.Min, 0};
                                                          }),
                                                          gui::Stacked(column)});
  });
}

}  // namespace viza::ui::checkout
