// The payment overlay's submission, the confirm step and its reprints.

#include <algorithm>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/offline_orders.h"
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
#include "internal/ui/panels/checkout/payment_flow.h"
#include "internal/ui/panels/checkout/payment_flow_kit.h"
#include "internal/ui/panels/checkout/payment_tenders.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::CustomerResult;
using ::viza::checkout::FulfillmentChannel;

// The order.

namespace {

using ::viza::checkout::CartSnapshot;
using ::viza::checkout::OrderResult;
using ::viza::checkout::PaymentState;

// An order kept offline may have no cloud id yet; its number names it.
std::string OrderID(const OrderResult& o) { return o.ID.empty() ? o.OrderNumber : o.ID; }

constexpr std::string_view kSalePrintName = "Receipt and kitchen tickets";
// Covers the receipt and the station tickets together. It is shorter than the 60 second deadline
// runSalePrint gives the action, which leaves the work time to answer with what failed.
constexpr std::chrono::seconds kScanPrintLimit{15};
constexpr std::string_view kScanReceiptFailed =
    "Receipt printing failed. Use Reprint to try again.";
constexpr std::string_view kScanStationFailed =
    "Station printing failed. Use Reprint to try again.";

// The confirm step shows this text and keptConfirm measures it, so both must build it here for the
// reserved height to fit.
std::string SyncedNote(std::string_view number) {
  return "Saved offline as " + std::string(number) + ", now synced.";
}

// Uses the same id as the keys of prints_ and shownOrderID, so an outcome can be matched to the
// order on screen.
gui::ActionSubject OrderSubject(const OrderResult& o) {
  return {OrderID(o), "Order #" + o.OrderNumber};
}

}  // namespace

// Follows the session counter, so generation 7 gives "sale-7". showPlaced compares it with the id
// the job started under to tell whether the answer belongs to the session on screen.
std::string PaymentFlow::saleID() const { return "sale-" + std::to_string(sessionGen_.load()); }

// Empty unless the overlay is open on the confirm step with an order. The print actions get this
// function as their Shown option.
std::string PaymentFlow::shownOrderID() const {
  if (!active_) return {};
  std::lock_guard lock(stateMu_);
  if (step_ != StepConfirm || !orderResult_) return {};
  return OrderID(*orderResult_);
}

void PaymentFlow::startSubmit() {
  // A second press while the sale is being placed is dropped, so it cannot place the order twice.
  if (!paymentState_ || place_->Busy()) return;
  ::viza::checkout::Cart* ct = cart();
  const std::vector<::viza::checkout::PaymentMethod> offered = tenders();
  // The job is a copy made before the run starts: later edits to the payment state on screen do
  // not change what is checked and placed.
  SubmitJob job{
      .State = *paymentState_,
      .Tenders = offered,
      .Texts = methodTexts(offered),
      .Currency = ct != nullptr ? ct->Currency() : std::string(),
  };
  {
    std::lock_guard lock(stateMu_);
    payErrors_.clear();
    // No selection (a negative index) or an index past the list leaves the job's channel at its
    // default.
    if (selectedChannel_ >= 0 && size_t(selectedChannel_) < channels_.size()) {
      job.ChannelID = channels_[size_t(selectedChannel_)].ID;
    }
  }
  skipCustomerQR_ = true;
  // Shared because two callbacks need the job: the work reads it, and showPlaced later asks it
  // whether store credit was used.
  auto shared = std::make_shared<const SubmitJob>(std::move(job));
  place_->Run(
      {saleID(), "Sale"},
      [this, shared](const base::Context& ctx, const std::string&) {
        return submitOrder(ctx, *shared);
      },
      [this, shared](gui::Outcome<Placed> got) { showPlaced(std::move(got), *shared); });
  invalidate();
}

// On the task: the tenders' check and the placing; nothing of the screen.
base::Result<PaymentFlow::Placed> PaymentFlow::submitOrder(const base::Context& ctx,
                                                           const SubmitJob& job) {
  // The shared job is const, so the work uses its own copy. That one copy is checked, placed and
  // returned, which makes it the payment that prints and reprints use.
  PaymentState state = job.State;
  SubmitCheck check = checkTenders(state, job.Tenders, job.Texts, job.Currency);
  // The typed error carries the messages as a list, which showPlaced can take out and show one by
  // one.
  if (!check.ok()) return base::Error::Typed(::viza::checkout::OrderError{check.Errors});
  ::viza::checkout::Cart* ct = cart();
  ::viza::checkout::OrderService* svc = orders();
  if (ct == nullptr || svc == nullptr) return base::Error("order service unavailable");
  BASE_ASSIGN_OR_RETURN(::viza::checkout::PlacedOrder placed,
                        svc->PlaceOrderResilient(ctx, *ct, state, job.ChannelID));
  // The cart is copied only once the placing has succeeded; a failure returns earlier and leaves
  // the cart as it was.
  return Placed{std::move(placed), ct->Snapshot(), std::move(state)};
}

void PaymentFlow::showPlaced(gui::Outcome<Placed> got, const SubmitJob& job) {
  // A timeout and a crash get fixed texts before the error itself is looked at. An OrderError
  // without messages falls through to its plain text, so payErrors_ ends up with at least one
  // entry on each path. The step does not change, and staff can submit again.
  if (!got.Ok()) {
    std::vector<std::string> errors;
    if (got.TimedOut()) {
      errors = {std::string(kSubmitNoAnswerText)};
    } else if (base::Is(got.Value.error(), gui::kActionCrashed)) {
      errors = {std::string(kSubmitCrashText)};
    } else if (auto* oe = base::As<::viza::checkout::OrderError>(got.Value.error());
               oe != nullptr && !oe->Messages.empty()) {
      errors = oe->Messages;
    } else {
      errors = {got.Value.error().Message()};
    }
    std::lock_guard lock(stateMu_);
    payErrors_ = std::move(errors);
    return;
  }
  Placed& placed = *got.Value;
  auto order = std::make_shared<const OrderResult>(placed.Order.Result);
  // The print, the reprints and the confirm step share this snapshot after the call ends. The live
  // cart is cleared below only while it still equals the snapshot, so a line added while the order
  // was going out is kept.
  auto snap = std::make_shared<const CartSnapshot>(std::move(placed.Cart));
  auto payment = std::make_shared<const PaymentState>(std::move(placed.Payment));
  // Staff left the overlay while the order went: it is placed all the same,
  // and they must know before they ring its lines up again.
  const bool shown = active_ && got.Subject.ID == saleID();
  if (shown) {
    // The order, its offline state and the snapshots change under one lock together with the step,
    // so a reader never finds the confirm step with the previous sale's data.
    std::lock_guard lock(stateMu_);
    orderResult_ = order;
    placedOffline_ = placed.Order.Offline;
    saleSync_.reset();
    followKey_.clear();
    // The prefix "client:" is 7 characters long, so "client:abc" leaves the key "abc". For an
    // online order, or a reference of another form, the key stays empty.
    if (placed.Order.Offline && order->StationReference.starts_with("client:")) {
      followKey_ = order->StationReference.substr(7);
    }
    step_ = StepConfirm;
    confirmedCart_ = snap;
    confirmedPayment_ = payment;
  } else {
    place_->Notify(std::string(placed.Order.Offline ? "Saved offline" : "Placed") + " as Order #" +
                       order->OrderNumber,
                   false);
  }
  // Emptied now, while nothing else can be rung up: the print below works
  // from the placed copy, so "New Order" during it never loses the next
  // sale's lines.
  if (::viza::checkout::Cart* ct = cart(); ct != nullptr && ct->Snapshot() == *snap) ct->Clear();
  // Decided by the submitted job and not by the screen, so it also runs when staff have left the
  // overlay. A failed reload is only logged, because the order stands either way.
  if (job.State.UseStoreCredit) {
    if (::viza::checkout::CustomerService* cs = customers()) {
      // One per sale: a sale paid while an earlier one's reload runs reads
      // again after it.
      balances_->Follow(
          {order->OrderNumber, "Order #" + order->OrderNumber},
          [cs](const base::Context& ctx, const std::string&) { return cs->Reload(ctx); },
          [this](gui::Outcome<void> got) {
            if (!got.Ok()) {
              logger_.Warn("failed to refresh customer balances after store-credit order",
                           {{"error", got.Value.error().Message()}});
            }
          });
    }
  }
  // A sync may have taken the sale before the step was shown.
  if (shown && placed.Order.Offline) followSale();
  // Comes last, with the lock released and the confirm step already set, so shownOrderID names
  // this order by the time the print reports. A sale that is no longer shown is printed too.
  startPrint(order, snap, payment);
}

void PaymentFlow::startPrint(std::shared_ptr<const OrderResult> order,
                             std::shared_ptr<const CartSnapshot> snap,
                             std::shared_ptr<const PaymentState> payment) {
  if (receipt() == nullptr) {
    logger_.Warn("receipt service is nil \u2014 auto-print skipped");
    return;
  }
  // The lambda holds its own shared pointers, so the print goes on unchanged when the confirm step
  // is closed. The print calls need a Cart, hence the scratch one filled from the snapshot; the
  // live cart may already hold the next sale.
  runSalePrint(*order, [this, order, snap, payment](const base::Context& ctx) {
    ::viza::checkout::Cart scratch;
    scratch.Restore(*snap);
    return printAfterSale(ctx, *order, scratch, *payment);
  });
}

// Gives each order being printed its own action in prints_, so one sale's slow print does not hold
// back the next sale's. Finished entries are swept out when the next print starts.
void PaymentFlow::runSalePrint(
    const OrderResult& order,
    std::function<base::Result<PrintAnswer>(const base::Context& ctx)> work) {
  gui::Action<PrintAnswer>* act = nullptr;
  // Set by the work itself when it returns. The sweep below wants both this flag and an idle
  // action, so an action that has stopped waiting is not destroyed while its work still runs.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(printsMu_);
    if (stopped_.load()) return;
    std::erase_if(prints_,
                  [](const auto& e) { return !e.second.action->Busy() && e.second.ended->load(); });
    // The same order twice is one print; keyed as its subject is, so
    // answers without an id are told apart by their numbers.
    if (prints_.contains(OrderID(order))) return;
    auto made = std::make_unique<gui::Action<PrintAnswer>>(
        actionFrame(), gui::ActionOptions{.Name = std::string(kSalePrintName),
                                          .Deadline = std::chrono::seconds(60),
                                          .Logger = logger_,
                                          .Shown = [this] { return shownOrderID(); }});
    // Moving the unique_ptr into the map does not move the action, so this pointer stays good. The
    // flag is still false, which keeps another call's sweep from dropping the entry before Run is
    // reached outside the lock.
    act = made.get();
    prints_.emplace(OrderID(order), salePrint{std::move(made), ended});
  }
  act->Run(
      OrderSubject(order),
      [work = std::move(work), ended](const base::Context& ctx, const std::string&) {
        auto got = work(ctx);
        // Set for an error result as well: it says that the work has ended, not that it went well.
        ended->store(true);
        return got;
      },
      [this](gui::Outcome<PrintAnswer> got) { showPrintOutcome(std::move(got)); },
      [](const PrintAnswer& a) {
        // An empty text means there is nothing to report. A failure gets the print's name in
        // front, as in "Receipt and kitchen tickets: Station printing failed…", and a station
        // result speaks up only when it is a problem.
        if (!a.Failed.empty()) return std::string(kSalePrintName) + ": " + a.Failed;
        if (!a.Fanned) return std::string();
        StationReprintMessage m = formatStationReprintMessage(a.Fan);
        return m.Problem ? m.Text : std::string();
      });
}

// Prints a sale from its order detail where startPrint works from a cart snapshot. When the
// stations were already fired, only the receipt is printed.
void PaymentFlow::startScanPrint(const ::viza::checkout::OrderDetail& detail,
                                 const OrderResult& order, bool stationFired) {
  ::viza::checkout::ReceiptService* rs = receipt();
  if (rs == nullptr) return;
  runSalePrint(
      order, [rs, detail, stationFired](const base::Context& ctx) -> base::Result<PrintAnswer> {
        // The prints may wait on relays: both under one limit.
        auto limited = base::WithTimeout(ctx, kScanPrintLimit);
        // Failures go into the answer instead of being returned as an error, so a receipt that
        // fails does not stop the tickets and the part that worked still reaches showPrintOutcome.
        PrintAnswer a;
        if (auto ids = rs->PrintOrderDetailSaleReceipt(limited.ctx, detail); !ids.ok()) {
          a.Failed = std::string(kScanReceiptFailed);
        } else {
          a.ReceiptJobs = std::move(*ids);
        }
        if (!stationFired) {
          if (auto fan = rs->PrintOrderDetailStationTickets(limited.ctx, detail); !fan.ok()) {
            // When both prints fail, this text takes the place of the receipt's.
            a.Failed = std::string(kScanStationFailed);
          } else {
            a.Fan = std::move(*fan);
            // Tells showPrintOutcome that Fan holds a real answer and not just its defaults.
            a.Fanned = true;
          }
        }
        limited.cancel();
        return a;
      });
}

// On the task, over a copy of the placed cart.
base::Result<PaymentFlow::PrintAnswer> PaymentFlow::printAfterSale(const base::Context& ctx,
                                                                   const OrderResult& order,
                                                                   ::viza::checkout::Cart& ct,
                                                                   const PaymentState& payment) {
  ::viza::checkout::ReceiptService* rs = receipt();
  if (rs == nullptr) return base::Error("receipt service not ready");
  // The stations already have this order, so only the customer's receipt goes out and the kitchen
  // gets no second set of tickets. Fanned stays false in this answer, which leaves the station
  // message and batch untouched.
  if (ct.StationFired()) {
    auto ids = rs->PrintCustomerReceipt(ctx, order, ct, &payment);
    if (!ids.ok()) {
      logger_.Warn("failed to auto-print customer receipt", {{"error", ids.error().Message()}});
      return base::WrapWithText(ids.error(), "Auto-print failed: " + ids.error().Message());
    }
    // Counts as switched off only when no receipt job was made; an answer with jobs is followed as
    // a normal print.
    return PrintAnswer{.ReceiptJobs = *ids, .AutoPrintOff = ids->empty() && rs->AutoPrintOff()};
  }
  auto [fan, ids] = rs->PrintOrderReceipt(ctx, order, ct, &payment);
  if (!ids.ok()) {
    logger_.Warn("failed to auto-print receipt", {{"error", ids.error().Message()}});
    return base::WrapWithText(ids.error(), "Auto-print failed: " + ids.error().Message());
  }
  logger_.Info("auto-print receipt submitted", {{"order_number", order.OrderNumber},
                                                {"station_submitted", fan.Submitted},
                                                {"station_skipped", fan.Skipped}});
  // Worked out before the return, because the braces below move the job list out from left to
  // right and a later test of ids would look at a list already moved from.
  const bool off = ids->empty() && rs->AutoPrintOff();
  return PrintAnswer{std::move(fan), true, std::move(*ids), off};
}

void PaymentFlow::showPrintOutcome(gui::Outcome<PrintAnswer> got) {
  std::lock_guard lock(stateMu_);
  // A failed print changes only the message; the receipt jobs and the station batch stay as they
  // were.
  if (!got.Ok()) {
    stationReprintMsg_ =
        got.TimedOut() ? "Auto-print failed: no answer in time" : got.Value.error().Message();
    stationReprintIsErr_ = true;
    return;
  }
  const PrintAnswer& a = *got.Value;
  receiptJobs_ = a.ReceiptJobs;
  receiptNoun_ = "Customer receipt";
  autoPrintOff_ = a.AutoPrintOff;
  if (a.Fanned) {
    const ::viza::checkout::StationFanOutResult& fan = a.Fan;
    // A fan-out with all counts at zero and no errors has nothing to tell, so the present message
    // stays. Its batch id is still taken over below.
    if (fan.Submitted > 0 || fan.Skipped > 0 || !fan.Errors.empty() || fan.Relayed > 0 ||
        fan.FailedOver > 0) {
      StationReprintMessage m = formatStationReprintMessage(fan);
      stationReprintMsg_ = std::move(m.Text);
      stationReprintIsErr_ = m.Problem;
    }
    stationBatch_ = fan.BatchID;
  }
  // What could not be sent says so over how the rest went.
  if (!a.Failed.empty()) {
    stationReprintMsg_ = a.Failed;
    stationReprintIsErr_ = true;
  }
}

bool PaymentFlow::showingPlacedSale() const {
  if (!active_) return false;
  std::lock_guard lock(stateMu_);
  // Both are needed: the step alone does not prove that there is an order to show.
  return step_ == StepConfirm && orderResult_ != nullptr;
}

bool PaymentFlow::TakeNextSale() {
  if (!showingPlacedSale()) return false;
  // The cart was emptied when the sale was placed: what it holds now is the
  // next sale's.
  {
    // Letting go of the snapshots does not disturb a print under way, which holds its own
    // pointers. The lock ends with this scope, before Cancel runs.
    std::lock_guard lock(stateMu_);
    confirmedCart_.reset();
    confirmedPayment_.reset();
  }
  Cancel();
  return true;
}

void PaymentFlow::newOrder() {
  // Empties the cart whatever it holds, unlike TakeNextSale, which must leave the lines already
  // rung up for the next sale.
  if (::viza::checkout::Cart* ct = cart()) ct->Clear();
  {
    std::lock_guard lock(stateMu_);
    confirmedCart_.reset();
    confirmedPayment_.reset();
  }
  Cancel();
}

void PaymentFlow::reprintReceipt() {
  std::shared_ptr<const OrderResult> order;
  std::shared_ptr<const CartSnapshot> snap;
  std::shared_ptr<const PaymentState> payment;
  {
    // The three pointers are read under one lock so that they belong to the same sale.
    std::lock_guard lock(stateMu_);
    order = orderResult_;
    snap = confirmedCart_;
    payment = confirmedPayment_;
  }
  // Once the snapshot is reset for the next sale there is nothing to reprint from. The payment may
  // be null here and is passed on as a null pointer.
  if (!order || !snap) return;
  // The outcome goes on the confirm step's status line, where staff look.
  auto say = [this](std::string msg, bool isErr) {
    // Takes the lock itself, so it must not be called with stateMu_ held; the success branch below
    // therefore locks on its own and sets the fields directly.
    std::lock_guard lock(stateMu_);
    stationReprintMsg_ = std::move(msg);
    stationReprintIsErr_ = isErr;
  };
  ::viza::checkout::ReceiptService* rs = receipt();
  if (rs == nullptr) {
    logger_.Warn("receipt service not available for reprint");
    say("Reprint unavailable: receipt service not ready", true);
    invalidate();
    return;
  }
  // One reprint at a time: a second click while it runs is not a second copy.
  reprint_->Run(
      OrderSubject(*order),
      [this, rs, order, snap, payment](const base::Context& ctx, const std::string& key) {
        ::viza::checkout::Cart scratch;
        scratch.Restore(*snap);
        // A retry of this reprint is the same job.
        auto ids = rs->ReprintOrderReceipt(ctx, *order, scratch, payment.get(),
                                           reprintTimes_.At(key, base::Now()));
        if (!ids.ok()) {
          logger_.Error("failed to reprint receipt", {{"error", ids.error().Message()}});
        } else {
          logger_.Info("receipt reprinted", {{"order_number", order->OrderNumber}});
        }
        return ids;
      },
      [this, say](gui::Outcome<std::vector<std::string>> got) {
        // Success with no job ids means that nothing was queued, so it is shown as a problem and
        // not as a finished reprint.
        if (got.Ok() && got.Value->empty()) {
          say("Reprint unavailable: this till has no receipt queue", true);
        } else if (got.Ok()) {
          // Its line follows the reprint's jobs from here on.
          std::lock_guard lock(stateMu_);
          receiptJobs_ = *got.Value;
          receiptNoun_ = "Receipt reprint";
          autoPrintOff_ = false;
          // Removes what an earlier reprint left, such as "Reprint failed: no answer in time". A
          // message like "Auto-print failed: …" does not start with "Reprint " and stays.
          if (stationReprintMsg_.starts_with("Reprint ")) stationReprintMsg_.clear();
        } else if (got.TimedOut()) {
          say("Reprint failed: no answer in time", true);
        } else {
          say("Reprint failed: " + got.Value.error().Message(), true);
        }
      });
}

// Works like reprintReceipt but runs on an action of its own, so a receipt reprint in progress
// does not block the tickets.
void PaymentFlow::reprintStationTickets() {
  std::shared_ptr<const OrderResult> order;
  std::shared_ptr<const CartSnapshot> snap;
  std::shared_ptr<const PaymentState> payment;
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
  reprintStation_->Run(
      OrderSubject(*order),
      [this, rs, order, snap, payment](const base::Context& ctx, const std::string& key)
          -> base::Result<::viza::checkout::StationFanOutResult> {
        ::viza::checkout::Cart scratch;
        scratch.Restore(*snap);
        base::Result<::viza::checkout::StationFanOutResult> got = rs->ReprintStationTickets(
            ctx, *order, scratch, payment.get(), reprintTimes_.At(key, base::Now()));
        if (!got.ok()) {
          logger_.Error("failed to reprint station tickets", {{"error", got.error().Message()}});
          // The prefix is added here, so the outcome handler below shows the error's text as it
          // is; only the timeout needs its own wording there.
          return base::WrapWithText(got.error(), "Reprint failed: " + got.error().Message());
        }
        logger_.Info("station tickets reprinted", {{"order_number", order->OrderNumber},
                                                   {"submitted", got->Submitted},
                                                   {"skipped", got->Skipped}});
        return got;
      },
      [this](gui::Outcome<::viza::checkout::StationFanOutResult> got) {
        std::lock_guard lock(stateMu_);
        if (!got.Ok()) {
          stationReprintMsg_ =
              got.TimedOut() ? "Reprint failed: no answer in time" : got.Value.error().Message();
          stationReprintIsErr_ = true;
          return;
        }
        StationReprintMessage m = formatStationReprintMessage(*got.Value);
        stationReprintMsg_ = std::move(m.Text);
        stationReprintIsErr_ = m.Problem;
        // The confirm step asks the station board for the rows of this batch, so from here on its
        // strip follows the reprint instead of the first print.
        stationBatch_ = got.Value->BatchID;
      },
      [](const ::viza::checkout::StationFanOutResult& fan) {
        StationReprintMessage m = formatStationReprintMessage(fan);
        return m.Problem ? m.Text : std::string();
      });
}

Dimensions PaymentFlow::layoutConfirmStep(Context& ctx, const gui::Theme& th) {
  const ConfirmSnapshot snap = snapshotConfirm();
  // Without an order the step takes up the required width and no height.
  if (!snap.Order) return {{ctx.Constraints.Min.X, 0}, 0};
  const c::Palette pal = c::PaletteFor(th);
  std::shared_ptr<const ::viza::checkout::CartSnapshot> placed;
  {
    // The cart snapshot is read apart from the confirm snapshot and may be null. It only supplies
    // the currency, and a missing snapshot, an empty one or a blank currency falls back to the
    // store's.
    std::lock_guard lock(stateMu_);
    placed = confirmedCart_;
  }
  std::string currency;
  if (placed && !placed->Items.empty()) currency = placed->Items.front().Currency;
  if (currency.empty()) currency = storeCurrency();
  std::vector<::viza::print::StationRow> rows;
  // Rows are fetched only when there is both a batch and a strip function. As the strip is added
  // only for a non-empty list, an unset function is never called.
  if (!snap.Batch.empty() && options_.StationStrip) {
    if (::viza::print::StationBoard* b = board()) rows = b->Rows(snap.Batch);
  }
  const bool hasReceipt = receipt() != nullptr;
  // Parsed on first use and kept in the member, so later frames do not parse the SVG again.
  if (checkIcon_.Absent()) checkIcon_ = c::Icon::FromSVG(flowui::kCheckSVG);
  const c::ToneColors ok = c::SuccessColors(th);

  auto mark = [&](Context& k) {
    const int s = k.Dp(56);
    gui::FillShape(*k.Ops, ok.Fill, gui::EllipseShape(gui::ToRectF(gui::Rect{{0, 0}, {s, s}})));
    const int icon = k.Dp(32);
    // Centres the icon in its disc: at one pixel per dp that is (56 - 32) / 2 = 12 from the left
    // and the top.
    gui::AtOffset(k, {(s - icon) / 2, (s - icon) / 2},
                  [&](Context& x) { return c::LayoutIcon(x, checkIcon_, c::Success, 32); });
    return Dimensions{{s, s}, 0};
  };
  auto centred = [&](std::string_view text, float sp, int weight, gui::Color color,
                     std::string_view face = {}) {
    // The text is copied because callers pass temporaries such as "Order #" + numberText, which
    // are gone before the widget is drawn. The face stays a view and needs a string that lasts.
    return [&th, text = std::string(text), sp, weight, color, face](Context& k) {
      return flowui::Text(k, th, text, sp, weight, color, face, gui::TextAlign::kMiddle);
    };
  };
  // A sale saved offline reads as its queue has it now: sent, being sent,
  // or refused, with what staff can do.
  const std::string queued = snap.Sync ? snap.Sync->Status : std::string();
  // The queue's status counts only for a sale placed offline. Without a sync record the status is
  // empty, neither flag is set and the plain offline note stays.
  const bool synced = snap.Offline && queued == ::viza::checkout::offline::StatusSynced;
  const bool refused = snap.Offline && queued == ::viza::checkout::offline::StatusFailed;
  std::string noteText(kOfflineNote);
  if (synced) {
    noteText = SyncedNote(snap.Order->OrderNumber);
  } else if (refused) {
    noteText = std::string(kOfflineRefusedNote);
  } else if (snap.Offline && queued == ::viza::checkout::offline::StatusSyncing) {
    noteText = std::string(kOfflineSyncingNote);
  }
  std::string numberText = snap.Order->OrderNumber;
  // After the sync the heading takes the number from the sync record when there is one, while the
  // note keeps the offline number. Staff can so match a slip printed earlier with the order's new
  // number.
  if (synced && !snap.Sync->OrderNumber.empty()) numberText = snap.Sync->OrderNumber;
  auto title = centred(snap.Offline && !synced ? "Saved Offline" : "Order Placed!", 24,
                       c::kWeightSemibold, th.Fg, gui::kDisplayFace);
  auto number = centred("Order #" + numberText, 16, c::kWeightRegular, pal.TextSecondary);
  auto note = centred(noteText, 14, c::kWeightRegular, refused ? c::Danger : pal.TextSecondary);
  auto total = centred(::viza::base::FormatMoneyFixed(snap.Order->TotalPrice, currency), 24,
                       c::kWeightBold, th.Fg, gui::kDisplayFace);
  auto rule = [&](Context& k) {
    const gui::Point size{k.Constraints.Max.X, std::max(1, k.Dp(1))};
    gui::FillShape(*k.Ops, pal.Divider, gui::RectShape(gui::Rect{{0, 0}, size}));
    return Dimensions{size, 0};
  };
  auto wideButton = [&](gui::Clickable& b, std::string_view label, bool primary) {
    return [&th, &b, label = std::string(label), primary](Context& k) {
      return flowui::Wide(k, [&](Context& x) {
        return primary ? c::PrimaryButton(x, th, b, label) : c::SecondaryButton(x, th, b, label);
      });
    };
  };
  auto reprint = wideButton(reprintBtn_, "Reprint Receipt", false);
  auto reprintStation = wideButton(reprintStationBtn_, "Reprint Station Tickets", false);
  auto next = wideButton(newOrderBtn_, "New Order", true);
  // With auto-print off there are no jobs to follow, so that line replaces the progress line.
  const PrintStatusLine receiptLine =
      snap.AutoPrintOff
          ? autoPrintOffLine()
          : receiptStatusLine(receiptWatch_->Progress(snap.ReceiptJobs), snap.ReceiptNoun);
  const PrintStatusLine stationLine = stationStatusLine({snap.Message, snap.MessageIsErr}, rows);
  auto banner = [&](const PrintStatusLine& line) {
    // Holds the line by reference, so it must be given the named locals above and not a temporary.
    return [&th, &line](Context& k) {
      return flowui::Wide(k, [&](Context& x) {
        return c::StatusBanner(x, th, line.Tone, line.Text, "", std::nullopt);
      });
    };
  };
  auto receiptStatus = banner(receiptLine);
  auto status = banner(stationLine);
  auto strip = [&](Context& k) { return options_.StationStrip(k, th, rows); };

  const int colW = std::min(ctx.Constraints.Max.X, ctx.Dp(flowui::kConfirmMaxDp));
  const KeptConfirm kept = keptConfirm(ctx, th, colW, snap.Offline ? snap.Order->OrderNumber : "");
  // A wording of the note that wraps to fewer lines keeps the place of the
  // longest, so nothing under it moves as the sale syncs.
  auto notePlace = [&](Context& k) {
    // With a kept height of 40, a wording that needs 20 still takes 40, and one that needs 40 is
    // unchanged.
    Dimensions d = note(k);
    d.Size.Y = std::max(d.Size.Y, kept.Note);
    return d;
  };

  // What staff press comes first, and the print's lines hang below it: they
  // change as the receipt and tickets go, and would move "New Order" and
  // the reprints under the pointer.
  std::vector<gui::FlexChild> head{gui::Rigid(mark),   gui::Rigid(flowui::Gap<0, 12>()),
                                   gui::Rigid(title),  gui::Rigid(flowui::Gap<0, 4>()),
                                   gui::Rigid(number), gui::Rigid(flowui::Gap<0, 4>())};
  if (snap.Offline) {
    head.push_back(gui::Rigid(notePlace));
    head.push_back(gui::Rigid(flowui::Gap<0, 8>()));
  }
  head.push_back(gui::Rigid(total));
  head.push_back(gui::Rigid(flowui::Gap<0, 28>()));
  head.push_back(gui::Rigid(rule));
  head.push_back(gui::Rigid(flowui::Gap<0, 20>()));
  // Both reprints need the receipt service, so without it only "New Order" is offered.
  if (hasReceipt) {
    head.push_back(gui::Rigid(reprint));
    head.push_back(gui::Rigid(flowui::Gap<0, 10>()));
    head.push_back(gui::Rigid(reprintStation));
    head.push_back(gui::Rigid(flowui::Gap<0, 10>()));
  }
  head.push_back(gui::Rigid(next));
  std::vector<gui::FlexChild> tail;
  if (!receiptLine.Text.empty()) {
    tail.push_back(gui::Rigid(flowui::Gap<0, 10>()));
    tail.push_back(gui::Rigid(receiptStatus));
  }
  if (!stationLine.Text.empty()) {
    tail.push_back(gui::Rigid(flowui::Gap<0, 10>()));
    tail.push_back(gui::Rigid(status));
  }
  if (!rows.empty()) {
    tail.push_back(gui::Rigid(flowui::Gap<0, 10>()));
    tail.push_back(gui::Rigid(strip));
  }
  // Taken from the pane before entering the scroll, whose row need not have the pane's height as
  // its limit.
  const int paneHeight = ctx.Constraints.Max.Y;
  // Compares pointers, not contents: another order object counts as a new sale, which starts at
  // the top and forgets the tail height of the last one.
  if (snap.Order != confirmShown_) {
    confirmShown_ = snap.Order;
    confirmScroll_.Position = {};
    confirmTailH_ = 0;
  }
  // Centred in the pane with room for the usual two lines, whatever they say
  // now; taller than the pane (banners stacked above a small window), it
  // scrolls, so "New Order" stays reachable. The lines keep their tallest
  // height, so the page never shortens under a scrolled pane.
  auto page = [&](Context& x) {
    Context col = x;
    col.Constraints.Min = {0, 0};
    col.Constraints.Max.X = std::min(x.Constraints.Max.X, colW);
    const int left = (x.Constraints.Max.X - col.Constraints.Max.X) / 2;
    // The head is recorded first and drawn afterwards, because its top edge depends on a height
    // known only after layout.
    gui::Macro rec = x.Ops->Record();
    const Dimensions headD = flowui::Column(col, head, gui::Alignment::kMiddle);
    const gui::CallOp headOps = rec.Stop();
    // In a pane of 900 with a head of 500 and 100 kept for the lines, the top is (900 - 500 - 100)
    // / 2 = 150. A head of 850 would give -25, so it starts at 0. Using the kept room and not the
    // tail's present height holds the buttons still as lines come and go.
    const int top = std::max(0, (paneHeight - headD.Size.Y - kept.Lines) / 2);
    {
      gui::OpStack off = gui::PushOffset(*x.Ops, {left, top});
      headOps.Add(*x.Ops);
      off.Pop();
    }
    const Dimensions tailD = gui::AtOffset(x, {left, top + headD.Size.Y}, [&](Context& t) {
      // Gives the tail the same width limit as the head, with no minimum.
      t.Constraints = col.Constraints;
      return flowui::Column(t, tail, gui::Alignment::kMiddle);
    });
    confirmTailH_ = std::max(confirmTailH_, tailD.Size.Y);
    // At least the pane's height: 150 + 500 + 120 = 770 still reports 900 and does not scroll,
    // while 0 + 850 + 120 = 970 does.
    return Dimensions{
        {x.Constraints.Max.X, std::max(paneHeight, top + headD.Size.Y + confirmTailH_)}, 0};
  };
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  // The pane's scrollbar is drawn over the page: the page keeps clear of it.
  return confirmScroll_.Layout(k, 1, [&](Context& row, int) {
    return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(row, page);
  });
}

// The offline note's place, as tall as its tallest wording, and the room
// kept under "New Order" for two one-line status lines; measured again only
// when the width, the type or the order changes.
PaymentFlow::KeptConfirm PaymentFlow::keptConfirm(Context& ctx, const gui::Theme& th, int width,
                                                  const std::string& offlineNumber) {
  // Collects what the measured heights depend on. A value that starts to affect the wrapping or
  // the banner's height must be added here, or the old measurement would be reused.
  CouponProbeFor probeFor{th.Shaper.get(), th.TextSize, th.Face,
                          ctx.Metric,      {width, 0},  offlineNumber};
  if (confirmKept_ && confirmKept_->first == probeFor) return confirmKept_->second;
  KeptConfirm kept;
  // Measuring means laying out, which also emits drawing operations. They are recorded into a
  // macro that is stopped and never added, so none of them reach the screen.
  gui::Macro probe = ctx.Ops->Record();
  Context measure = ctx;
  measure.Constraints = {{width, 0}, {width, ctx.Constraints.Max.Y}};
  const int line = c::StatusBanner(measure, th, c::ToneInfo, "M", "", std::nullopt).Size.Y;
  // The 10 matches the gap put above each status line in layoutConfirmStep. A banner 36 high at
  // one pixel per dp keeps 2 * (36 + 10) = 92.
  kept.Lines = 2 * (line + ctx.Dp(10));
  // An online sale passes an empty number and shows no note, so its kept note height stays 0.
  if (!offlineNumber.empty()) {
    // The minimum width is dropped because the confirm page lays out the note without one; the
    // wrapping must come out the same in both places.
    measure.Constraints.Min = {0, 0};
    const std::string synced = SyncedNote(offlineNumber);
    for (std::string_view wording :
         {kOfflineNote, kOfflineSyncingNote, kOfflineRefusedNote, std::string_view(synced)}) {
      // Keeps the tallest wording: heights of 20, 20, 40 and 20 reserve 40.
      kept.Note = std::max(kept.Note, flowui::Text(measure, th, wording, 14, c::kWeightRegular,
                                                   th.Fg, {}, gui::TextAlign::kMiddle)
                                          .Size.Y);
    }
  }
  (void)probe.Stop();
  confirmKept_.emplace(std::move(probeFor), kept);
  return kept;
}

}  // namespace viza::ui::checkout
