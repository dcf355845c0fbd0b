// The payment overlay: drawn in place of the cart column while staff take
// payment. It walks the customer step (find, create or skip a customer), the
// payment details and the confirmation, and prefetches the tender methods
// and fulfilment channels the payment step needs.
//
// The prefetch, the customer search, creating a customer, placing the order,
// the print after it, the coupon check and the reprints are actions
// (gui::Action): their work never touches the overlay, and their answers are
// applied on the frame, for the sale or order they were for only. So are the
// scan checkout's requests (an action per checkout) and the opening's wait
// for its saved record. The fields marked "stateMu" below are read and
// written under stateMu_ (the sell screen reads some from outside the
// overlay). Everything else belongs to the frame task.
//
// Thread-safety: Start, Cancel, LayoutInline, the click handling, the
// customer step's calls and the snapshots belong to the frame task;
// invalidate may run on any thread; Stop may run on any thread once, and
// ends the timers and stops and waits for the actions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/order_history.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/pos_pay.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/checkout/tender.h"
#include "internal/modules/print/job_watch.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/catalog_search.h"
#include "internal/ui/panels/checkout/parts.h"

namespace viza::checkout {
class Cart;
class CouponService;
class Module;
class OrderService;
class PaymentService;
class ReceiptService;
struct CartSnapshot;
struct OrderResult;
namespace offline {
class Repo;
}  // namespace offline
}  // namespace viza::checkout

namespace viza::print {
class StationBoard;
struct StationRow;
}  // namespace viza::print

namespace viza::ui::checkout {

enum PaymentFlowStep : int {
  StepCustomer = 0,
  StepPayment = 1,
  StepConfirm = 2,
  StepAppPayment = 3,
};

inline constexpr std::string_view kCreateCrashText = "Something went wrong. Please try again.";
// While the overlay reads whether a saved scan checkout holds the basket.
inline constexpr std::string_view kOpeningCheckout = "Opening checkout\u2026";
inline constexpr std::string_view kPhoneRequired = "Phone number is required";
inline constexpr std::string_view kSubmitCrashText =
    "Something went wrong placing the order. Please try again.";
inline constexpr std::string_view kSubmitNoAnswerText =
    "No answer placing the order. Check Orders before placing it again.";
inline constexpr std::string_view kErrUnverified =
    "An earlier checkout could not be verified. Reconnect and press Place Order again before "
    "taking payment.";
inline constexpr std::string_view kOfflineNote =
    "No connection \u2014 this sale will sync automatically once you're back online.";
// In place of the amount field of a tender the till cannot take offline.
inline constexpr std::string_view kTenderNeedsConnection = "Needs a connection";
inline constexpr std::string_view kOfflineSyncingNote = "Sending this sale to Brisko now\u2026";
inline constexpr std::string_view kOfflineRefusedNote =
    "Brisko could not take this sale. It stays on this till: open Offline Orders to see why, "
    "then press Sync now to send it again.";

// The default channel of a store that has none (or whose list failed).
::viza::checkout::FulfillmentChannel DefaultChannel();

// The credit line of a result row: "Credit: " and the money text, or empty
// when the credit text is empty, "0" or "0.00".
std::string customerCreditLine(const ::viza::checkout::CustomerResult& c,
                               std::string_view currency);

// What the frame's controls reported, before the shell acts on them.
struct FlowClicks {
  int Row = -1;  // the first customer row clicked, in list order
  bool Anonymous = false;
  bool ChangeCustomer = false;
  bool CustomerBack = false;
  bool ShowCreate = false;
  bool CreateSubmit = false;
  bool ChannelEdit = false;
  int Channel = -1;  // the first channel button clicked
  bool PayBack = false;
  bool CouponApply = false;
  bool CouponClear = false;
  std::vector<int> MethodEdited;      // amount fields that reported an edit
  std::vector<int64_t> UseRemaining;  // the methods whose "Use remaining" was clicked
  bool PlaceOrder = false;
  bool NewOrder = false;
  bool Reprint = false;
  bool ReprintStation = false;
};

// The actions in the order the shell examines their controls.
enum class FlowAction {
  kSelectRow,
  kAnonymous,
  kChangeCustomer,
  kCustomerBack,
  kShowCreate,
  kCreateSubmit,
  kChannelEdit,
  kChannel,
  kPayBack,
  kCouponApply,
  kCouponClear,
  kMethodEdit,
  kUseRemaining,
  kPlaceOrder,
  kNewOrder,
  kReprint,
  kReprintStation,
};

// Draws a sale's station ticket rows (the sell screen's strip).
using StationStripFunc = std::function<gui::Dimensions(
    gui::Context&, const gui::Theme&, const std::vector<::viza::print::StationRow>&)>;

class PosPayHost;

struct PaymentFlowOptions {
  // The scan checkout's parts; null: the module's.
  std::shared_ptr<PosPayHost> PosPay;
  // The clock of the scan checkout's capability answers; empty: the steady
  // clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Empty: a real timer.
  AfterFunc After;
  // Overrides of the module's, read at every use (tests hand in their own).
  ::viza::checkout::Cart* Cart = nullptr;
  std::function<::viza::checkout::CustomerService*()> Customers;
  std::function<::viza::checkout::PaymentService*()> Payment;
  std::function<::viza::checkout::FulfillmentService*()> Fulfillment;
  // The chosen store's currency; empty: the module's signed-in store.
  std::function<std::string()> StoreCurrency;
  std::function<::viza::checkout::OrderService*()> Orders;
  std::function<::viza::checkout::ReceiptService*()> Receipt;
  std::function<::viza::checkout::CouponService*()> Coupons;
  std::function<::viza::print::StationBoard*()> Board;
  std::function<bool()> Online;
  std::function<int64_t()> QueuedCount;
  // The queue a sale saved offline waits in, and the bus that says when it
  // changed and how the receipt queue's jobs go; null: the module's.
  std::function<::viza::checkout::offline::Repo*()> OfflineQueue;
  std::shared_ptr<events::Bus> Events;
  // The confirm step's station rows; empty: none drawn.
  StationStripFunc StationStrip;
  // How long each of the payment step's cloud look-ups (methods, channels)
  // may take before the till goes on with what it keeps; zero: the default.
  std::chrono::milliseconds LookupLimit{0};
  // How long a scan checkout's request (and the opening's read of a saved
  // one) may take before the control comes back saying it did not answer;
  // zero: 30 s.
  std::chrono::milliseconds ScanLimit{0};
};

class appPayment;
struct appPaymentResult;
class capabilityCache;
class recoveryWriter;
class recoveryLoad;

class PaymentFlow final : public PaymentOverlay, public Stoppable {
 public:
  // `module` may be null or not started yet; `frame` may be null (no
  // redraws) and must outlive the flow.
  PaymentFlow(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
              base::Logger logger, PaymentFlowOptions options = {});
  ~PaymentFlow() override;
  PaymentFlow(const PaymentFlow&) = delete;
  PaymentFlow& operator=(const PaymentFlow&) = delete;

  // PaymentOverlay.
  bool active() const override { return active_; }
  bool scanCheckoutShowing() const override;
  void Start() override;
  void Cancel() override;
  gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme& th) override;
  gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme& th) override;
  bool showingPlacedSale() const override;
  bool TakeNextSale() override;
  // Stoppable: stops the search timer and the actions, and waits for them.
  void Stop() override;

  bool IsActive() const { return active_; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) { return LayoutInline(ctx, th); }
  PaymentFlowStep step() const;
  void invalidate() const;

  // Takes the frame's input, then acts on it (once per frame).
  void handleEvents(gui::Context& ctx, const gui::Theme& th);
  // Acts on what the controls reported, in the shell's order; gives the
  // actions that ran. A row marked as ending the frame stops the rest.
  std::vector<FlowAction> handleClicks(const FlowClicks& clicks);

  // The customer step.
  void triggerCustomerSearch(std::string_view text);
  void cancelPendingSearch();
  // Starts the search the timer armed, unless another was asked for since.
  void startCustomerSearch(const std::string& text, uint64_t gen);
  // A search, a create or the prefetch is running.
  bool customerActionsBusy() const;

  struct CustomerStepSnapshot {
    bool Loading = false;
    bool Done = false;
    std::vector<::viza::checkout::CustomerResult> Results;
    std::vector<std::shared_ptr<gui::Clickable>> Buttons;
    std::optional<::viza::checkout::CustomerResult> Selected;
    // The search failed: what staff are told instead of "no match".
    std::string Error;
  };
  CustomerStepSnapshot snapshotCustomerStep() const;
  struct CreateSnapshot {
    bool Loading = false;
    std::string Error;
  };
  CreateSnapshot snapshotCreateState() const;
  std::optional<::viza::checkout::CustomerResult> snapshotSelectedCustomer() const;

  // The payment step's opening.
  void advanceToPayment();

  // The payment step.
  void handleCouponApply();
  // "Place Order": hands the submission task a copy of the payment state
  // and the amount texts.
  void startSubmit();
  void recomputeStoreCreditApplied();
  void reprintReceipt();
  void reprintStationTickets();
  // Where a sale saved offline stands in its queue.
  struct SaleSync {
    std::string Status;       // the queue's: queued, syncing, synced, failed
    std::string OrderNumber;  // the cloud's, once synced
  };
  // What the confirm step shows, copied under stateMu.
  struct ConfirmSnapshot {
    std::shared_ptr<const ::viza::checkout::OrderResult> Order;
    bool Offline = false;
    std::string Message;
    bool MessageIsErr = false;
    std::string Batch;
    std::optional<SaleSync> Sync;  // a sale saved offline, once read
    // The customer receipt (or its reprint) printing now, followed by the watch.
    std::vector<std::string> ReceiptJobs;
    std::string ReceiptNoun;
    bool AutoPrintOff = false;
  };
  ConfirmSnapshot snapshotConfirm() const;
  std::vector<std::string> payErrors() const;
  bool payLoading() const;
  // One of the overlay's actions (a look-up, placing, printing, the coupon
  // check, a reprint) is running.
  bool actionsBusy() const;
  std::string couponErr() const;
  bool couponBusy() const;
  components::TextField& couponField() { return couponField_; }
  // The amount field of the i-th tender method offered now, and how many
  // are offered (offline, only those taken without the cloud).
  components::TextField& methodField(size_t i);
  size_t tenderCount() const { return tenders().size(); }
  components::Toggle& storeCreditToggle() { return storeCreditToggle_; }
  // The amount fields' texts of the methods given, in their order.
  std::vector<std::string> methodTexts(
      const std::vector<::viza::checkout::PaymentMethod>& methods) const;

  // The customer QR and the scan checkout (customer_qr.cpp).
  bool qrAllowed() const;
  void tickCustomerQR();
  void withoutCustomerQR(const std::function<void()>& action);
  void restartCustomerQR(const std::function<void()>& action);
  void resolveCustomerQR(std::function<void()> action);
  void releaseCustomerQR();
  void finishCustomerQR(appPayment& scan);
  void detachForeignScan(std::string_view storeID, std::string_view actorID);
  gui::Dimensions layoutCustomerQR(gui::Context& ctx, const gui::Theme& th);
  void startAppPayment();
  // The scan checkout held, or null.
  const std::shared_ptr<appPayment>& appPay() const { return appPay_; }
  // The overlay waits for the saved scan checkout's read before staff act.
  bool opening() const { return opening_ != nullptr; }
  // Tests: blocks until the scan checkout's record writes queued so far are
  // made.
  void waitRecoveryWritten();
  // A scan checkout's request (held or let go of) or the opening's read is
  // running.
  bool scanWorkRunning() const;
  // Puts a scan checkout in the flow's hands (tests build their own).
  void holdScanCheckout(std::shared_ptr<appPayment> scan);
  bool skipCustomerQR() const { return skipCustomerQR_; }
  bool qrWanted() const { return qrWanted_; }
  capabilityCache& capability() { return *capability_; }

  // The shown state, for tests and the sell screen.
  components::TextField& customerField() { return customerField_; }
  components::TextField& createPhoneField() { return createPhoneField_; }
  components::TextField& createFirstField() { return createFirstField_; }
  components::TextField& createLastField() { return createLastField_; }
  bool showCreateForm() const { return showCreateForm_; }
  uint64_t searchGeneration() const { return searchGen_.load(); }
  // Copies taken under stateMu.
  std::vector<::viza::checkout::FulfillmentChannel> channels() const;
  std::shared_ptr<const std::vector<::viza::checkout::PaymentMethod>> methods() const;
  int selectedChannel() const { return selectedChannel_; }
  bool showChannelPicker() const { return showChannelPicker_; }
  const std::optional<::viza::checkout::PaymentState>& paymentState() const {
    return paymentState_;
  }
  bool qrDataReady() const { return qrDataReady_.load(); }

  // The payment methods could not be fetched for this sale: why.
  const std::string& methodsError() const { return methodsError_; }

  // The crash guard of the overlay's tasks: runs fn; what escapes it is
  // logged with the task name, onCrash runs under stateMu with the crash
  // text, and a redraw follows.
  void recoverBackgroundTask(std::string_view where, const std::function<void()>& fn,
                             const std::function<void(const std::string&)>& onCrash = {});

 private:
  ::viza::checkout::Cart* cart() const;
  ::viza::checkout::CustomerService* customers() const;
  ::viza::checkout::PaymentService* payment() const;
  ::viza::checkout::FulfillmentService* fulfillment() const;
  std::string storeCurrency() const;
  std::chrono::milliseconds scanLimit() const;
  // Keeps a scan checkout's action for Stop, which may run on another thread.
  void keepScanAction(const std::shared_ptr<gui::Action<appPaymentResult>>& action);
  ::viza::checkout::OrderService* orders() const;
  ::viza::checkout::offline::Repo* offlineQueue() const;
  // Reads where the offline sale on the confirm step stands, after any
  // read still running (whose answer is then dropped).
  void followSale();
  ::viza::checkout::ReceiptService* receipt() const;
  ::viza::checkout::CouponService* coupons() const;
  ::viza::print::StationBoard* board() const;
  bool online() const;
  // The tender methods offered now; allTenders also those offline hides.
  std::vector<::viza::checkout::PaymentMethod> tenders() const;
  std::vector<::viza::checkout::PaymentMethod> allTenders() const;
  // The IDs of tenders(), in its order, without copying the methods.
  std::vector<int64_t> tenderIDs() const;
  // The method's row, made when first asked for.
  components::TextField& fieldOf(int64_t methodID);
  gui::Clickable& useRemainingOf(int64_t methodID);
  // What the automatic print after a sale did.
  struct PrintAnswer {
    ::viza::checkout::StationFanOutResult Fan;
    bool Fanned = false;  // the stations were sent with the receipt
    std::vector<std::string> ReceiptJobs;
    // Nothing printed because the store does not print after a sale.
    bool AutoPrintOff = false;
    // A part that could not be sent (the rest was), as the confirm step says it.
    std::string Failed;
  };
  base::Result<PrintAnswer> printAfterSale(const base::Context& ctx,
                                           const ::viza::checkout::OrderResult& order,
                                           ::viza::checkout::Cart& cart,
                                           const ::viza::checkout::PaymentState& payment);
  void startPrint(std::shared_ptr<const ::viza::checkout::OrderResult> order,
                  std::shared_ptr<const ::viza::checkout::CartSnapshot> snap,
                  std::shared_ptr<const ::viza::checkout::PaymentState> payment);
  // The print after a sale, an action of its own for the order: staff see
  // its outcome on the order's confirm step, or on the notice board.
  void runSalePrint(const ::viza::checkout::OrderResult& order,
                    std::function<base::Result<PrintAnswer>(const base::Context& ctx)> work);
  // The print after a scan sale, from the order the cloud answered.
  void startScanPrint(const ::viza::checkout::OrderDetail& detail,
                      const ::viza::checkout::OrderResult& order, bool stationFired);
  void showPrintOutcome(gui::Outcome<PrintAnswer> got);
  bool printsBusy() const;
  void useRemainingFor(int64_t methodID);
  void syncAmounts();
  void clearCoupon();
  void newOrder();
  static components::TextField newAmountField();
  struct SubmitJob {
    ::viza::checkout::PaymentState State;
    std::vector<::viza::checkout::PaymentMethod> Tenders;
    std::vector<std::string> Texts;
    std::string Currency;
    std::string ChannelID;
  };
  struct Placed {
    ::viza::checkout::PlacedOrder Order;
    ::viza::checkout::CartSnapshot Cart;
    // With the splits the tenders' check made.
    ::viza::checkout::PaymentState Payment;
  };
  base::Result<Placed> submitOrder(const base::Context& ctx, const SubmitJob& job);
  void showPlaced(gui::Outcome<Placed> got, const SubmitJob& job);
  // The sale of this opening of the overlay, and what the steps show now.
  std::string saleID() const;
  std::string shownOrderID() const;
  gui::Frame& actionFrame();
  std::function<void()> after(std::chrono::milliseconds d, std::function<void()> fn);
  // What the payment step needs of the store, fetched at each opening.
  struct Prefetched {
    std::shared_ptr<const std::vector<::viza::checkout::PaymentMethod>> Methods;  // null: failed
    std::string MethodsError;
    std::vector<::viza::checkout::FulfillmentChannel> Channels;
  };
  void startPrefetch(bool fetchCapability);
  // What the till already holds in memory, shown at once.
  void showKnown();
  // Start's part after the saved scan checkout is known: it is held (or
  // none was saved), then the prefetch.
  void openHeldScan();
  // The opening's read has answered (or its deadline passed: then it is
  // taken as unread, and the scan checkout reads it again as its request).
  void takeOpening();
  void openSaved(const recoveryLoad& load);
  gui::Dimensions layoutOpening(gui::Context& ctx, const gui::Theme& th);
  void showPrefetched(gui::Outcome<Prefetched> got);
  void showSearch(gui::Outcome<std::vector<::viza::checkout::CustomerResult>> got);
  void showCreated(gui::Outcome<::viza::checkout::CustomerResult> got);
  // The subject of the sale's search for text.
  std::string searchSubject(const std::string& text) const;
  void setStep(PaymentFlowStep s);
  friend class appPayment;
  bool scanCancelPending() const;
  // Drops the held scan checkout if it is `scan`; it is kept alive until
  // the next frame, since the call may come from inside it.
  void removeAppPay(const appPayment* scan);
  ::viza::checkout::PosPayService* posPayService() const;
  std::chrono::steady_clock::time_point now() const;
  // A scan checkout of this flow built from a saved record.
  std::shared_ptr<appPayment> newAppPayment(std::optional<::viza::checkout::PosPayRecovery> record);

  void selectRow(const ::viza::checkout::CustomerResult& row);
  void continueAnonymous();
  void changeCustomer();
  void customerBack();
  void openCreateForm();
  void submitCreate();

  FlowClicks collectClicks(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutStep(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCustomerStep(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCustomerResults(gui::Context& ctx, const gui::Theme& th,
                                        const CustomerStepSnapshot& snap);
  gui::Dimensions layoutSelectedCustomer(gui::Context& ctx, const gui::Theme& th,
                                         const ::viza::checkout::CustomerResult& c);
  gui::Dimensions layoutCustomerRow(gui::Context& ctx, const gui::Theme& th, gui::Clickable& btn,
                                    const ::viza::checkout::CustomerResult& c);
  gui::Dimensions layoutCreateCustomerForm(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutPaymentStep(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutChannelRow(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutOfflineBanner(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCouponRow(gui::Context& ctx, const gui::Theme& th,
                                  std::string_view currency);
  gui::Dimensions layoutCouponState(gui::Context& ctx, const gui::Theme& th,
                                    std::string_view currency);
  gui::Dimensions layoutStoreCreditToggle(gui::Context& ctx, const gui::Theme& th,
                                          std::string_view currency);
  gui::Dimensions layoutMethodFields(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutPayErrors(gui::Context& ctx, const gui::Theme& th, int& kept);
  gui::Dimensions layoutPayErrorLines(gui::Context& ctx, const gui::Theme& th);
  int couponEntryHeight(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutConfirmStep(gui::Context& ctx, const gui::Theme& th);

  std::shared_ptr<::viza::checkout::Module> module_;
  gui::Frame* frame_;
  base::Logger logger_;
  PaymentFlowOptions options_;
  bool active_ = false;
  std::shared_ptr<PosPayHost> posPay_;
  std::shared_ptr<appPayment> appPay_;
  // Let go of; kept until the next frame, and while a request of theirs
  // still runs (its failure then reaches the notice board).
  std::vector<std::shared_ptr<appPayment>> retiredAppPay_;
  // Every scan checkout's action, for Stop.
  std::mutex scanActionsMu_;
  std::vector<std::weak_ptr<gui::Action<appPaymentResult>>> scanActions_;
  // Every write of the scan checkout's record, in frame order.
  std::shared_ptr<recoveryWriter> recoveryWriter_;
  // The saved record's read the opening waits for; null: none. Its wait is
  // an action whose subject is the opening, so a read for an opening closed
  // meanwhile is not applied.
  struct openingRead {
    std::shared_ptr<const recoveryLoad> load;
    std::string subject;
  };
  std::shared_ptr<openingRead> opening_;
  uint64_t openings_ = 0;
  std::unique_ptr<gui::Action<void>> openRead_;
  gui::Clickable resumeCheckout_;
  std::atomic<bool> qrDataReady_{false};
  bool skipCustomerQR_ = false;
  bool qrWanted_ = false;
  std::shared_ptr<capabilityCache> capability_;
  std::shared_ptr<appPayment> discoveryQR_;
  std::shared_ptr<appPayment> placeholderQR_;
  std::chrono::steady_clock::time_point frameNow_{};
  // Raised by each Start and Cancel: a create answer or a print outcome of
  // an earlier opening leaves this one alone.
  std::atomic<uint64_t> sessionGen_{0};
  bool focusSearch_ = false;
  PaymentFlowStep step_ = StepCustomer;  // stateMu
  gui::List customerPageList_;

  mutable std::mutex stateMu_;
  std::atomic<uint64_t> searchGen_{0};
  components::TextField customerField_;
  std::vector<::viza::checkout::CustomerResult> customerResults_;
  std::vector<std::shared_ptr<gui::Clickable>> customerBtns_;
  std::optional<::viza::checkout::CustomerResult> selectedCustomer_;  // stateMu
  gui::Clickable anonBtn_, customerBackBtn_, changeCustomerBtn_;
  std::function<void()> searchTimer_;  // stateMu
  // The subject of the search the step waits for; empty: none.
  std::string searchWanted_;
  bool searchDone_ = false;
  std::string searchError_;
  bool showCreateForm_ = false;
  components::TextField createPhoneField_, createFirstField_, createLastField_;
  gui::Clickable showCreateBtn_, createSubmitBtn_;
  std::string createError_;
  std::string methodsError_;

  std::optional<::viza::checkout::PaymentState> paymentState_;
  std::shared_ptr<const std::vector<::viza::checkout::PaymentMethod>> methods_;  // stateMu
  std::vector<::viza::checkout::FulfillmentChannel> channels_;                   // stateMu
  std::vector<std::shared_ptr<gui::Clickable>> channelBtns_;                     // stateMu
  int selectedChannel_ = 0;
  bool showChannelPicker_ = false;
  gui::Clickable channelEditBtn_, payBackBtn_;
  // The sales waiting offline, as counted when the payment step opened.
  int64_t offlineQueued_ = 0;
  // By method id, so a row keeps its amount while the methods offered
  // change (offline hides some) or arrive late.
  std::map<int64_t, components::TextField> methodFields_;
  std::map<int64_t, gui::Clickable> useRemainingBtns_;
  components::Toggle storeCreditToggle_;
  gui::Clickable placeOrderBtn_;
  std::vector<std::string> payErrors_;  // stateMu
  components::TextField couponField_;
  gui::Clickable couponApplyBtn_, couponClearBtn_;
  std::string couponErr_;  // stateMu
  // Stand-ins measured, never drawn: the coupon block keeps the height of
  // its entry in every state.
  components::TextField couponProbe_;
  gui::Clickable couponProbeBtn_;
  // What the stand-ins' height was measured for, and the height: measured
  // again only when one of these changes.
  struct CouponProbeFor {
    const gui::Shaper* shaper = nullptr;
    float textSize = 0;
    std::string face;
    gui::Metric metric;
    gui::Point max;
    std::string hint;
    bool operator==(const CouponProbeFor& o) const {
      return shaper == o.shaper && textSize == o.textSize && face == o.face &&
             metric.PxPerDp == o.metric.PxPerDp && metric.PxPerSp == o.metric.PxPerSp &&
             max == o.max && hint == o.hint;
    }
  };
  std::optional<std::pair<CouponProbeFor, int>> couponEntryH_;
  // The height of the refusal's kept lines, measured the same way.
  std::optional<std::pair<CouponProbeFor, int>> payErrorLinesH_;
  // The store-credit block's tallest height since the step opened.
  int creditKeptH_ = 0;
  // The tender rows' tallest height since then.
  int fieldsKeptH_ = 0;
  // The tenders the live "Remaining" was last counted over.
  std::vector<int64_t> countedTenders_;
  // The amount fields' room for the order total, the widest since then.
  int totalFieldW_ = 0;
  // The customer QR block's tallest height since then: the QR that Place
  // Order, a coupon or a channel sets aside leaves its place.
  int qrKeptH_ = 0;
  // The refusal the page last showed, and where its kept place ended on the
  // page and the column's height, as last laid out.
  std::vector<std::string> shownPayErrors_;
  int payErrorsKeptEnd_ = 0;
  int payViewH_ = 0;

  std::shared_ptr<const ::viza::checkout::OrderResult> orderResult_;  // stateMu
  bool placedOffline_ = false;                                        // stateMu
  gui::Clickable newOrderBtn_, reprintBtn_, reprintStationBtn_;
  components::Icon checkIcon_;
  std::shared_ptr<const ::viza::checkout::CartSnapshot> confirmedCart_;     // stateMu
  std::shared_ptr<const ::viza::checkout::PaymentState> confirmedPayment_;  // stateMu
  std::string stationReprintMsg_;                                           // stateMu
  bool stationReprintIsErr_ = false;                                        // stateMu
  std::string stationBatch_;                                                // stateMu
  // The key of the offline sale on the confirm step, and where it stands.
  std::string followKey_;             // stateMu
  std::optional<SaleSync> saleSync_;  // stateMu
  events::Unsubscribe offlineUnsub_;
  std::vector<std::string> receiptJobs_;  // stateMu
  std::string receiptNoun_;               // stateMu
  bool autoPrintOff_ = false;             // stateMu
  // What the receipt queue says of the jobs this flow started.
  std::unique_ptr<::viza::print::ReceiptJobWatch> receiptWatch_;

  gui::List scrollList_;
  // The confirm step's scroll, back at its top for each order shown.
  gui::List confirmScroll_;
  std::shared_ptr<const ::viza::checkout::OrderResult> confirmShown_;
  // The confirm step's print lines' tallest height for the order shown.
  int confirmTailH_ = 0;
  struct KeptConfirm {
    int Note = 0;   // the offline note's place
    int Lines = 0;  // the room centring keeps for the print's lines
  };
  KeptConfirm keptConfirm(gui::Context& ctx, const gui::Theme& th, int width,
                          const std::string& offlineNumber);
  std::optional<std::pair<CouponProbeFor, KeptConfirm>> confirmKept_;

  // The frame of the actions when the flow was given none (drained by
  // LayoutInline).
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  // "Place Order", the print after it, the coupon check and the reprints.
  std::unique_ptr<gui::Action<Prefetched>> prefetch_;
  // The scan checkout's capability, apart so that its wait holds back no
  // tender.
  std::unique_ptr<gui::Action<bool>> capabilityLookup_;
  std::unique_ptr<gui::Action<std::vector<::viza::checkout::CustomerResult>>> search_;
  std::unique_ptr<gui::Action<::viza::checkout::CustomerResult>> create_;
  std::unique_ptr<gui::Action<Placed>> place_;
  // One print per placed order, so a sale placed while the last one's
  // receipt and tickets are still being sent prints its own. An entry goes
  // once its work has ended and it is no longer running.
  struct salePrint {
    std::unique_ptr<gui::Action<PrintAnswer>> action;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex printsMu_;
  std::map<std::string, salePrint, std::less<>> prints_;
  std::unique_ptr<gui::Action<::viza::checkout::AppliedCoupon>> coupon_;
  std::unique_ptr<gui::Action<std::vector<std::string>>> reprint_;
  std::unique_ptr<gui::Action<::viza::checkout::StationFanOutResult>> reprintStation_;
  // When each reprint intent was first run, for its print keys.
  gui::IntentTimes reprintTimes_;
  // The payment step's count of sales waiting offline, for the sale it
  // opened for.
  std::unique_ptr<gui::Action<int64_t>> queuedCount_;
  // The customers' balances read again after a sale paid with store credit.
  std::unique_ptr<gui::Action<void>> balances_;
  // Where the offline sale on the confirm step stands; each read is a
  // subject of its own, so one asked for while another runs follows it.
  std::unique_ptr<gui::Action<std::optional<SaleSync>>> saleRead_;
  uint64_t saleReads_ = 0;

  // Timers and bus handlers: the gate is closed by Stop.
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  std::atomic<bool> stopped_{false};
};

std::unique_ptr<PaymentFlow> NewPaymentFlow(std::shared_ptr<::viza::checkout::Module> module,
                                            gui::Frame* frame, base::Logger logger,
                                            PaymentFlowOptions options = {});

}  // namespace viza::ui::checkout
