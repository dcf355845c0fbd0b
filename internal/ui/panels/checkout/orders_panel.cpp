/*
 * Shows a store's orders as a filtered, paged list and one order in detail, from which staff can
 * reprint the receipt or station tickets and start a void. Each frame, Layout starts a list load
 * if one is due, installs an order refetched after a void, handles clicks, and then draws the list
 * or the detail. Loads and reprints run as tasks whose callbacks write results into the panel's
 * fields, and the next frame draws from those. The void dialog's callback instead leaves its
 * result in a shared, mutex-guarded hand-off, because it can outlive the panel. Colors, labels,
 * paging and void rules are free functions that depend only on their arguments.
 */
#include "internal/ui/panels/checkout/orders_panel.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/checkout/voids/wire.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/panels/checkout/back_office_kit.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace co = ::viza::checkout;
using backoffice::Column;
using backoffice::Row;
using backoffice::Text;
using components::kWeightBold;
using components::kWeightMedium;
using components::kWeightRegular;
using gui::Context;
using gui::Dimensions;
using gui::FlexChild;
using gui::Rigid;
using gui::Spacer;
using gui::Theme;

// ---- Pure helpers ------------------------------------------------------------

StatusColorPair statusColors(std::string_view status) {
  // Matching ignores case, so "Completed" and "completed" both come out green. A status not named
  // below keeps the blue set here.
  const std::string s = base::ToLowerASCII(status);
  uint32_t rgb = 0x3B82F6;
  if (s == "draft") {
    rgb = 0x94A3B8;
  } else if (s == "pending" || s == "awaiting_payment") {
    rgb = 0xF59E0B;
  } else if (s == "cancelled" || s == "refunded") {
    rgb = 0xEF4444;
  } else if (s == "completed") {
    rgb = 0x10B981;
  }
  const gui::Color c = gui::Rgb(rgb);
  gui::Color fill = c;
  // The badge background is the text color at a low alpha, so the two stay in step when a color is
  // changed.
  fill.A = 26;
  return {fill, c};
}

// Only whitespace starts a new word, and the rest of each word is lowered: "PARTLY paid" becomes
// "Partly Paid", while "awaiting_payment" becomes "Awaiting_payment".
std::string titleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& ch : out) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127, hence the cast.
    const auto u = static_cast<unsigned char>(ch);
    if (std::isspace(u)) {
      start = true;
      continue;
    }
    ch = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = false;
  }
  return out;
}

std::string shortCreatedAt(std::string_view createdAt) {
  // The slices below read up to character 15, and substr throws when its start lies past the end,
  // so shorter text is returned unchanged.
  if (createdAt.size() < 16) return std::string(createdAt);
  // The cloud sends UTC; staff read the store's wall clock, as on the order
  // page and the receipts.
  if (base::ParseRFC3339(createdAt).ok()) return co::receiptSaleTime(createdAt).substr(0, 16);
  // Text of sufficient length that does not parse is cut by position: characters 0 to 9 as the
  // date and 11 to 15 as hours and minutes, with the separator at 10 replaced by a space. No time
  // zone is applied on this path.
  return std::string(createdAt.substr(0, 10)) + " " + std::string(createdAt.substr(11, 5));
}

bool showOrdersPager(int64_t totalCount) { return totalCount > co::kOrderPageSize; }

// Pages count from 1, so page times size is the number of orders up to the end of this page. With
// a page size of 20 and 40 orders, page 1 gives 20 < 40 and has a next page, while page 2 gives 40
// < 40 and does not. The cast makes the product 64-bit before it is compared.
bool hasNextOrdersPage(int page, int64_t totalCount) {
  return static_cast<int64_t>(page) * co::kOrderPageSize < totalCount;
}

// An empty result means the subtotal adds nothing to the total. Identical text is settled first
// without parsing.
std::string shownSubtotal(const co::OrderDetail& order) {
  std::string sub = order.Subtotal();
  if (sub == order.Total) return {};
  // "2800" and "2800.00" are one amount: a row beside the total saying the
  // same would read as a difference.
  auto a = base::Decimal::Parse(sub);
  auto b = base::Decimal::Parse(base::TrimASCIISpace(order.Total));
  // Both sides must parse before they can be called equal; if either does not, the subtotal is
  // returned as it stands.
  if (a.ok() && b.ok() && *a == *b) return {};
  return sub;
}

// This compares text, not numbers: after trimming, blank, "0", "0.0" and "0.00" hide the discount
// and any other text shows it.
bool showDiscount(std::string_view discount) {
  const std::string_view d = base::TrimASCIISpace(discount);
  return !(d.empty() || d == "0" || d == "0.0" || d == "0.00");
}

std::string paymentLabel(const co::OrderPayment& p) {
  std::string label = p.MethodName();
  if (!p.Status.empty()) label += "  \u00b7  " + titleCase(p.Status);
  return label;
}

// Works by exclusion: apart from marketplace orders, a status counts as voidable unless it is one
// of the three named here, so a new status is voidable until it is added to the list.
bool voidableStatus(const co::OrderDetail& order) {
  if (order.IsMarketplace()) return false;
  const std::string s = base::ToLowerASCII(order.Status);
  return s != "draft" && s != "cancelled" && s != "refunded";
}

// For marketplace orders canVoid is ignored: they get a hint while still open to a refund or
// cancellation, and nothing after that. For other orders the caller's canVoid alone decides, so
// the status check must already be part of it.
VoidAction voidActionFor(const co::OrderDetail& order, bool canVoid) {
  if (order.IsMarketplace()) {
    const std::string s = base::ToLowerASCII(order.Status);
    return s != "refunded" && s != "cancelled" ? VoidAction::kMarketplaceHint : VoidAction::kNone;
  }
  return canVoid ? VoidAction::kButton : VoidAction::kNone;
}

// ---- The panel -----------------------------------------------------------------

OrdersPanel::OrdersPanel(std::shared_ptr<co::Module> module, gui::Frame* frame, base::Logger logger,
                         OrdersPanelOptions opts)
    : module_(std::move(module)),
      frame_(frame),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      services_(opts_.Services ? *opts_.Services : VoidServicesFor(module_)),
      voidDialog_(frame),
      handOff_(std::make_shared<voidHandOff>(frame)),
      list_(*frame, {.Name = "Orders", .Logger = logger_}),
      detailLoad_(*frame, {.Name = "Order", .Logger = logger_}),
      reprint_(
          *frame,
          {.Name = "Reprint receipt", .Logger = logger_, .Shown = [this] { return detailID_; }}),
      reprintStation_(*frame, {.Name = "Reprint station tickets",
                               .Logger = logger_,
                               .Shown = [this] { return detailID_; }}) {
  listScroll_.Axis = gui::Axis::kVertical;
  detailScroll_.Axis = gui::Axis::kVertical;
  // The default getters capture their own shared pointer to the module rather than the panel.
  // Tasks copy these getters, so they must keep working without reading panel fields. Options
  // supplied by the caller are left alone.
  std::shared_ptr<co::Module> m = module_;
  if (!opts_.Orders) opts_.Orders = [m] { return m ? m->Orders() : nullptr; };
  if (!opts_.Receipt) opts_.Receipt = [m] { return m ? m->Receipt() : nullptr; };
  if (!opts_.StoreCurrency) {
    opts_.StoreCurrency = [s = services_] { return s.storeCurrency(); };
  }
  // Without a module and without a supplied lookup this stays empty, and startVoid then does
  // nothing.
  if (!opts_.VoidTarget && m) {
    opts_.VoidTarget = [m](const co::OrderDetail& o) { return m->VoidTargetForOrder(o); };
  }
  // A bus given in the options wins over the module's. With neither, the watch below is built with
  // a null bus.
  events::Bus* bus = opts_.Bus;
  if (bus == nullptr && m && m->Bus()) bus = m->Bus().get();
  receiptWatch_ = std::make_unique<::viza::print::ReceiptJobWatch>(bus, [this] { invalidate(); });
  initVoids();
}

// Stopping comes first so the panel's own tasks and the receipt watch are shut down before the
// members their callbacks use are destroyed.
OrdersPanel::~OrdersPanel() {
  Stop();
  // A void callback may still hold the hand-off after the panel is gone and ask it for a redraw,
  // so its link to the frame is cut here.
  handOff_->redraw.Detach();
}

void OrdersPanel::initVoids() {
  // The predicate decides whether a void record belongs to the order named by voidOrderID_ and
  // voidOrderNumber_. Records of another kind are refused before any id is compared.
  voidCards_ = std::make_unique<voidAttention>(
      services_, frame_, logger_, [this](const voids::VoidRecord& r) {
        if (r.Kind != voids::kKindOrder) return false;
        // An order is known by its id: numbers come round again (an offline
        // sale synced after a cloud restart can get a voided order's number).
        if (!voidOrderID_.empty() && !r.OrderID.empty()) return r.OrderID == voidOrderID_;
        // The number is used only when either side lacks an id. A blank number matches nothing, so
        // records without one are not tied to an order that also has none.
        return !voidOrderNumber_.empty() && r.OrderNumber == voidOrderNumber_;
      });
}

std::shared_ptr<OrdersPanel> NewOrdersPanel(std::shared_ptr<co::Module> module, gui::Frame* frame,
                                            base::Logger logger, OrdersPanelOptions opts) {
  return std::make_shared<OrdersPanel>(std::move(module), frame, std::move(logger),
                                       std::move(opts));
}

// The destructor calls this again even if the owner already has, so every part stopped here must
// accept a second Stop.
void OrdersPanel::Stop() {
  receiptWatch_->Stop();
  list_.Stop();
  detailLoad_.Stop();
  reprint_.Stop();
  reprintStation_.Stop();
}

void OrdersPanel::invalidate() {
  if (frame_ != nullptr) frame_->Invalidate();
}

std::string OrdersPanel::storeCurrency() const { return opts_.StoreCurrency(); }
// The getters are asked at each use and may return null, for instance when there is no module, so
// callers check the pointer before using it.
co::OrderService* OrdersPanel::orderService() const { return opts_.Orders(); }
co::ReceiptService* OrdersPanel::receiptService() const { return opts_.Receipt(); }

// Nothing is fetched here. Clearing loaded_ makes the next Layout that finds the list idle load
// page 1, with the current filter kept.
void OrdersPanel::Refresh() {
  page_ = 1;
  loaded_ = false;
}

// An empty id is refused because an empty detailID_ stands for no order being open.
void OrdersPanel::OpenOrder(const std::string& orderID) {
  if (orderID.empty()) return;
  fetchOrderDetail(orderID);
}

// ---- Tasks -------------------------------------------------------------------

namespace {

// The id ties a task to its order, and the label is what staff read in messages: number 1042 gives
// "Order #1042", and a blank number gives just "Order".
gui::ActionSubject orderSubject(const co::OrderDetail& o) {
  return {o.ID, o.OrderNumber.empty() ? std::string("Order") : "Order #" + o.OrderNumber};
}

std::string stillReprinting(const gui::ActionSubject& running) {
  return "Still reprinting " + running.Label + ": try again when it has finished";
}

}  // namespace

void OrdersPanel::fetchOrders() {
  listErr_.clear();
  invalidate();
  // The request is keyed by page and filter, for example "2|completed". The work closure copies
  // the getter, page and filter instead of capturing the panel, so paging on while it runs does
  // not change what it asks for.
  list_.Follow(
      {std::to_string(page_) + "|" + activeFilter_, "Orders"},
      [orders = opts_.Orders, page = page_, filter = activeFilter_](
          const base::Context& ctx, const std::string&) -> base::Result<co::OrderPage> {
        co::OrderService* svc = orders();
        if (svc == nullptr) return base::Error(std::string(kOrdersNotReady));
        return svc->ListOrders(ctx, page, filter);
      },
      // Only the latest request's answer comes here: rows of an old page or
      // filter never show under the current one.
      [this](gui::Outcome<co::OrderPage> got) {
        if (!got.Ok()) {
          listErr_ =
              got.TimedOut() ? "No answer from the cloud in time" : got.Value.error().Message();
          // Rows and buttons are cleared together on failure, so the error banner does not sit
          // above rows from an earlier request.
          orders_.clear();
          orderBtns_.clear();
          return;
        }
        orders_ = std::move(got.Value->Results);
        // One fresh button per row: row i is drawn with button i and its click opens order i, so
        // both vectors must change length together.
        orderBtns_ = std::vector<gui::Clickable>(orders_.size());
        totalCount_ = got.Value->Count;
      });
}

void OrdersPanel::fetchOrderDetail(const std::string& orderID) {
  // The view switches to the detail at once and waits there. With detail_ empty, void and reprint
  // clicks do nothing until the answer arrives, so they cannot act on the previous order.
  showDetail_ = true;
  detailLoading_ = true;
  detailErr_.clear();
  detail_.reset();
  // This must be set before the load starts, since the answer is accepted only if its subject
  // still equals detailID_.
  detailID_ = orderID;
  invalidate();
  detailLoad_.Follow(
      {orderID, "Order"},
      [orders = opts_.Orders, orderID](const base::Context& ctx,
                                       const std::string&) -> base::Result<co::OrderDetail> {
        co::OrderService* svc = orders();
        if (svc == nullptr) return base::Error(std::string(kOrdersNotReady));
        return svc->GetOrder(ctx, orderID);
      },
      [this](gui::Outcome<co::OrderDetail> got) {
        // An answer for an order no longer asked for (staff went back) is
        // dropped.
        if (got.Subject.ID != detailID_) return;
        detailLoading_ = false;
        if (!got.Ok()) {
          // On failure detail_ stays empty but detailID_ is kept, which is what lets the retry
          // button ask for the same order again.
          detailErr_ =
              got.TimedOut() ? "No answer from the cloud in time" : got.Value.error().Message();
          return;
        }
        detail_ = std::move(*got.Value);
      });
}

void OrdersPanel::setReprint(std::string msg, bool isErr) {
  reprintMsg_ = std::move(msg);
  reprintIsErr_ = isErr;
  // Job ids take precedence over the stored text in ReprintMessage and ReprintIsError, so a new
  // message would stay hidden if old jobs were left here.
  reprintJobs_.clear();
}

std::string OrdersPanel::ReprintMessage() const {
  // With jobs present the text is worked out from their current progress at every call, so it
  // follows the printing without being stored. The stored message serves results that have no jobs
  // to track.
  if (!reprintJobs_.empty()) {
    return receiptStatusLine(receiptWatch_->Progress(reprintJobs_), "Receipt reprint").Text;
  }
  return reprintMsg_;
}

bool OrdersPanel::ReprintIsError() const {
  // Uses the same source as ReprintMessage, so the text and its error tone describe the same
  // state.
  if (!reprintJobs_.empty()) {
    return receiptStatusLine(receiptWatch_->Progress(reprintJobs_), "Receipt reprint").Tone ==
           components::ToneDanger;
  }
  return reprintIsErr_;
}

void OrdersPanel::reprintReceipt(const co::OrderDetail& order) {
  co::ReceiptService* rs = receiptService();
  if (rs == nullptr) {
    logger_.Warn("receipt service not available for order reprint");
    setReprint("Reprint unavailable: receipt service not ready", true);
    return;
  }
  // One reprint at a time: a press while it runs is not a second copy.
  if (reprint_.Busy()) {
    // A second press for the same order is ignored silently, while a press for a different order
    // tells staff which one is still running.
    if (!reprint_.BusyFor(order.ID)) setReprint(stillReprinting(reprint_.Subject()), true);
    return;
  }
  // The order is copied into the task because leaving or reloading the detail resets detail_ while
  // the reprint may still be running.
  reprint_.Run(
      orderSubject(order),
      [this, rs, order](const base::Context& ctx,
                        const std::string& key) -> base::Result<std::vector<std::string>> {
        // A retry of this reprint is the same job.
        auto ids = rs->PrintOrderDetailReceipt(ctx, order, reprintTimes_.At(key, base::Now()));
        if (!ids.ok()) {
          logger_.Error("failed to reprint order receipt",
                        {{"error", ids.error().Message()}, {"order_id", order.ID}});
        } else if (!ids->empty()) {
          logger_.Info("order receipt reprint submitted", {{"order_number", order.OrderNumber}});
        }
        return ids;
      },
      [this](gui::Outcome<std::vector<std::string>> got) {
        // The timeout is checked first so that it gets its own wording rather than an error
        // message taken from the result.
        if (got.TimedOut()) {
          setReprint("Reprint failed: no answer in time", true);
        } else if (!got.Ok()) {
          setReprint("Reprint failed: " + got.Value.error().Message(), true);
        } else if (got.Value->empty()) {
          // Success with no job ids means nothing was queued, so it is reported as an error
          // instead of being shown as a print in progress.
          setReprint("Reprint unavailable: this till has no receipt queue", true);
        } else {
          // The order matters: setReprint clears the job list, so the new ids have to be stored
          // after it.
          setReprint("", false);
          reprintJobs_ = std::move(*got.Value);
        }
      });
}

void OrdersPanel::reprintStation(const co::OrderDetail& order) {
  co::ReceiptService* rs = receiptService();
  if (rs == nullptr) {
    logger_.Warn("receipt service not available for station reprint");
    setReprint("Reprint unavailable: receipt service not ready", true);
    return;
  }
  // Station tickets have their own runner, so they can be reprinted while a receipt reprint runs.
  // Both write to the same message, and the later result replaces the earlier one.
  if (reprintStation_.Busy()) {
    if (!reprintStation_.BusyFor(order.ID)) {
      setReprint(stillReprinting(reprintStation_.Subject()), true);
    }
    return;
  }
  reprintStation_.Run(
      orderSubject(order),
      [this, rs, order](const base::Context& ctx,
                        const std::string& key) -> base::Result<co::StationFanOutResult> {
        base::Result<co::StationFanOutResult> res =
            rs->PrintOrderDetailStationTickets(ctx, order, reprintTimes_.At(key, base::Now()));
        if (!res.ok()) {
          logger_.Error("failed to reprint station tickets",
                        {{"error", res.error().Message()}, {"order_id", order.ID}});
        } else {
          logger_.Info("station tickets reprint submitted", {{"order_number", order.OrderNumber},
                                                             {"submitted", res->Submitted},
                                                             {"skipped", res->Skipped}});
        }
        return res;
      },
      [this](gui::Outcome<co::StationFanOutResult> got) {
        if (got.TimedOut()) {
          setReprint("Reprint failed: no answer in time", true);
        } else if (!got.Ok()) {
          setReprint("Reprint failed: " + got.Value.error().Message(), true);
        } else {
          // The result carries counts rather than job ids, so this message is fixed once set and
          // does not follow the printers.
          StationReprintMessage m = formatStationReprintMessage(*got.Value);
          setReprint(std::move(m.Text), m.Problem);
        }
      },
      // Tickets skipped for an order staff left are still theirs to know.
      [](const co::StationFanOutResult& fan) {
        StationReprintMessage m = formatStationReprintMessage(fan);
        // Text is returned only when the result is a problem; otherwise the empty string leaves
        // nothing to tell.
        return m.Problem ? m.Text : std::string();
      });
}

// The order's own state is checked first, and then the void manager has the final say from its id,
// number and client request id. A null order or a missing manager means no void.
bool OrdersPanel::canVoid(const co::OrderDetail* order) const {
  if (order == nullptr || !voidableStatus(*order)) return false;
  std::shared_ptr<voids::VoidManager> mgr = services_.manager();
  if (!mgr) return false;
  return mgr->CanVoid(order->ID, order->OrderNumber, order->ClientRequestID);
}

std::function<void(const voids::VoidRecord&)> OrdersPanel::voidDone(
    const std::string& orderID) const {
  // Holds only shared parts: the dialog's task may outlive the panel.
  return [orders = opts_.Orders, handOff = handOff_, orderID](const voids::VoidRecord& r) {
    // Only a completed void changes the order in the cloud's eyes here, so other outcomes skip the
    // fetch and just ask for a redraw. If the fetch fails, the panel keeps what it was showing.
    if (r.Status == voids::kStatusCompleted) {
      co::OrderService* svc = orders();
      if (svc != nullptr) {
        base::Result<co::OrderDetail> fresh = svc->GetOrder(base::Background(), orderID);
        if (fresh.ok()) {
          // The lock is taken only after the fetch has returned, so a frame calling
          // installRefreshedDetail does not wait on the network.
          std::lock_guard lock(handOff->voidMu);
          handOff->voidRefreshed = std::move(*fresh);
          handOff->voidRefreshOrder = orderID;
        }
      }
    }
    handOff->redraw.Invalidate();
  };
}

void OrdersPanel::startVoid(const co::OrderDetail& order) {
  if (!opts_.VoidTarget) return;
  // The dialog receives a copy of the order and a closure that finds the void target when called,
  // so neither depends on detail_ staying as it is.
  openOrderVoidDialog(
      voidDialog_, services_, order.OrderNumber,
      [target = opts_.VoidTarget, order](const base::Context&) -> base::Result<voids::VoidTarget> {
        return target(order);
      },
      voidDone(order.ID));
}

void OrdersPanel::installRefreshedDetail() {
  std::optional<co::OrderDetail> fresh;
  std::string id;
  {
    std::lock_guard lock(handOff_->voidMu);
    fresh = std::move(handOff_->voidRefreshed);
    // Moving from an optional leaves it engaged, so without this reset the next frame would find a
    // value again and install a moved-from order.
    handOff_->voidRefreshed.reset();
    id = std::move(handOff_->voidRefreshOrder);
    handOff_->voidRefreshOrder.clear();
  }
  if (!fresh) return;
  // The list fetched before the void would still show the old status.
  for (co::OrderSummary& row : orders_) {
    if (row.ID == id) row.Status = fresh->Status;
  }
  // The detail is replaced only if the same order is still open and loaded. This has to follow the
  // loop above, because it moves the order out of fresh.
  if (showDetail_ && detail_ && detail_->ID == id) detail_ = std::move(fresh);
}

// Clearing detailID_ is what makes a late answer for this order get dropped. A reprint already
// running is not stopped, only its message is cleared.
void OrdersPanel::leaveDetail() {
  showDetail_ = false;
  detail_.reset();
  detailID_.clear();
  detailErr_.clear();
  detailLoading_ = false;
  reprintMsg_.clear();
  reprintIsErr_ = false;
  reprintJobs_.clear();
  invalidate();
}

// ---- Frame -------------------------------------------------------------------

Dimensions OrdersPanel::Layout(Context& ctx, const Theme& th) {
  // loaded_ is set before the fetch, so a failed load is not repeated on every frame. After
  // Refresh during a running load, the new fetch waits until the list is idle.
  if (!loaded_ && !list_.Busy()) {
    loaded_ = true;
    fetchOrders();
  }
  // Runs before anything is drawn, also while the dialog is open, so this frame already shows the
  // status after the void.
  installRefreshedDetail();
  // While the dialog is open the panel's clicks are not handled and the view behind is laid out
  // disabled, so an order cannot be changed or left underneath it.
  if (voidDialog_.IsOpen()) {
    Context full = ctx;
    full.Constraints.Min = full.Constraints.Max;
    auto behind = [&](Context& k) {
      Context quiet = k.Disabled();
      return layoutView(quiet, th);
    };
    auto dialog = [&](Context& k) {
      Context d = k;
      d.Constraints.Min = d.Constraints.Max;
      return voidDialog_.Layout(d, th);
    };
    return gui::Stack{}.Layout(full, {gui::Expanded(behind), gui::Expanded(dialog)});
  }
  // Clicks are handled before drawing so that the same frame shows their effect, such as the
  // switch to the detail view.
  handleEvents(ctx);
  return layoutView(ctx, th);
}

Dimensions OrdersPanel::layoutView(Context& ctx, const Theme& th) {
  return showDetail_ ? layoutDetail(ctx, th) : layoutList(ctx, th);
}

// Draws the detail whatever showDetail_ says, with input disabled and without loading or handling
// events, so the caller must have set up the state.
Dimensions OrdersPanel::LayoutDetailForPreview(Context& ctx, const Theme& th) {
  Context quiet = ctx.Disabled();
  return layoutDetail(quiet, th);
}

void OrdersPanel::handleEvents(Context& ctx) {
  // Button i belongs to filter i, so filterBtns_ must not be longer than kOrderFilters.
  for (size_t i = 0; i < std::size(filterBtns_); ++i) {
    if (filterBtns_[i].Clicked(ctx)) {
      activeFilter_ = std::string(kOrderFilters[i].Value);
      // The page goes back to 1 because the new filter may have fewer pages: page 5 of one view
      // may not exist in another.
      page_ = 1;
      fetchOrders();
    }
  }
  for (size_t i = 0; i < orderBtns_.size(); ++i) {
    if (orderBtns_[i].Clicked(ctx) && i < orders_.size()) fetchOrderDetail(orders_[i].ID);
  }
  // The limits are checked again at the click, since the page or total may have changed after the
  // button was drawn.
  if (prevBtn_.Clicked(ctx) && page_ > 1) {
    --page_;
    fetchOrders();
  }
  if (nextBtn_.Clicked(ctx) && hasNextOrdersPage(page_, totalCount_)) {
    ++page_;
    fetchOrders();
  }
  if (refreshBtn_.Clicked(ctx)) fetchOrders();
  if (detailRefreshBtn_.Clicked(ctx) && detail_ && !detailLoading_) {
    fetchOrderDetail(detail_->ID);
  }
  // Uses detailID_ rather than detail_, which is empty after a failed load.
  if (detailRetryBtn_.Clicked(ctx) && !detailID_.empty() && !detailLoading_) {
    fetchOrderDetail(detailID_);
  }
  // Eligibility is asked again at the click because the order or the manager's answer may have
  // changed since the button was drawn.
  if (voidBtn_.Clicked(ctx) && detail_ && canVoid(&*detail_)) startVoid(*detail_);
  if (backBtn_.Clicked(ctx)) leaveDetail();
  // Going back, handled just above, empties detail_, so a reprint click in the same frame is
  // dropped by this check.
  if (reprintBtn_.Clicked(ctx) && detail_) {
    logger_.Info("reprint receipt requested", {{"order_id", detail_->ID}});
    reprintReceipt(*detail_);
  }
  if (reprintStationBtn_.Clicked(ctx) && detail_) {
    logger_.Info("reprint station tickets requested", {{"order_id", detail_->ID}});
    reprintStation(*detail_);
  }
}

Dimensions OrdersPanel::layoutList(Context& ctx, const Theme& th) {
  auto actions = [&](Context& k) {
    // The refresh button gives way to a loading row while a request runs, so staff cannot press it
    // repeatedly.
    if (list_.Busy()) return components::LoadingRow(k, th, "Refreshing orders\u2026");
    return components::SecondaryButton(k, th, refreshBtn_, "Refresh");
  };
  const std::string cur = storeCurrency();
  auto body = [&](Context& k) {
    auto pills = [&](Context& c) {
      std::vector<backoffice::Pill> ps;
      for (size_t i = 0; i < std::size(kOrderFilters); ++i) {
        ps.push_back(
            {&filterBtns_[i], kOrderFilters[i].Label, kOrderFilters[i].Value == activeFilter_});
      }
      return backoffice::PillRow(c, th, ps, 8);
    };
    auto banner = [&](Context& c) {
      return components::StatusBanner(c, th, components::ToneDanger, "Orders unavailable", listErr_,
                                      std::nullopt);
    };
    auto rows = [&](Context& c) {
      // The empty state waits until the list is idle, so a first load does not briefly claim there
      // are no orders.
      if (orders_.empty() && !list_.Busy()) {
        return components::EmptyState(c, th, "No orders in this view",
                                      "Change the filter or start a new checkout.", std::nullopt);
      }
      return listScroll_.Layout(c, static_cast<int>(orders_.size()), [&](Context& r, int i) {
        auto row = [&](Context& x) {
          return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
              x, [&](Context& y) { return layoutOrderRow(y, th, cur, i); });
        };
        return Column(r, {Rigid(row), Rigid(Spacer{0, 6})});
      });
    };
    auto pager = [&](Context& c) { return layoutPager(c, th); };
    const Spacer below16{0, 16}, below8{0, 8}, above12{0, 12};
    std::vector<FlexChild> kids{Rigid(pills), Rigid(below16)};
    // The banner and its gap are added together, so no blank space is left when there is no error.
    // The pager below follows the same pattern.
    if (!listErr_.empty()) {
      kids.push_back(Rigid(banner));
      kids.push_back(Rigid(below8));
    }
    // The rows take whatever height the fixed children leave, which keeps the pager below the
    // scrolling list instead of after its last row.
    kids.push_back(gui::Flexed(1, rows));
    if (showOrdersPager(totalCount_)) {
      kids.push_back(Rigid(above12));
      kids.push_back(Rigid(pager));
    }
    Context b = k;
    b.Constraints.Min.X = b.Constraints.Max.X;
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
        b, kids);
  };
  return components::PageScaffold(ctx, th, "SALES", "Orders",
                                  "Review, reprint, and continue store transactions.", actions,
                                  body);
}

Dimensions OrdersPanel::layoutPager(Context& ctx, const Theme& th) {
  const std::string line = "Page " + std::to_string(page_);
  auto prev = [&](Context& c) {
    // An empty size still fills the first slot, so with space shared between three children the
    // page label does not slide to the left edge on page 1. The next button does the same on the
    // last page.
    if (page_ <= 1) return Dimensions{};
    return components::SmallSecondaryButton(c, th, prevBtn_, "\u2190 Previous");
  };
  auto label = [&](Context& c) {
    return Text(c, th, line, 12, kWeightRegular, components::TextTer(th));
  };
  auto next = [&](Context& c) {
    if (!hasNextOrdersPage(page_, totalCount_)) return Dimensions{};
    return components::SmallSecondaryButton(c, th, nextBtn_, "Next \u2192");
  };
  return Row(ctx, {Rigid(prev), Rigid(label), Rigid(next)}, gui::Spacing::kSpaceBetween);
}

// A status badge: the title-cased status on its tinted fill.
Dimensions statusBadge(Context& ctx, const Theme& th, std::string_view status) {
  const StatusColorPair colors = statusColors(status);
  const std::string label = titleCase(status);
  auto text = [&](Context& c) { return Text(c, th, label, 12, kWeightMedium, colors.Text); };
  Context k = ctx;
  // Dropping the minimum size lets the badge shrink to its text rather than stretch to a width or
  // height the parent asks for.
  k.Constraints.Min = {0, 0};
  return gui::Background(
      k, [&](Context& b) { return gui::FillMinRounded(b, colors.Fill, 6); },
      [&](Context& c) {
        return gui::Inset{4, 10, 4, 10}.Layout(c, text);
      });
}

Dimensions OrdersPanel::layoutOrderRow(Context& ctx, const Theme& th, const std::string& currency,
                                       int i) {
  // The index is not checked here, so the caller must pass one that is valid for both orders_ and
  // orderBtns_.
  const co::OrderSummary& o = orders_[static_cast<size_t>(i)];
  gui::Clickable& btn = orderBtns_[static_cast<size_t>(i)];
  // A missing customer and one with a blank name are treated alike. With a creator named "Front
  // desk" the line reads "Walk-in · Front desk".
  std::string who = o.Customer && !o.Customer->Name.empty() ? o.Customer->Name : "Walk-in";
  if (o.CreatedBy && !o.CreatedBy->DisplayName.empty())
    who += " \u00b7 " + o.CreatedBy->DisplayName;
  const std::string number = "#" + o.OrderNumber;
  const std::string total = base::FormatMoneyFixed(o.TotalPrice, currency);
  const std::string when = shortCreatedAt(o.CreatedAt);
  const gui::Color muted = components::TextSec(th);
  auto content = [&](Context& k) {
    auto left = [&](Context& c) {
      return Column(c, {Rigid([&](Context& x) {
                          return Text(x, th, number, 16, kWeightBold, th.Fg, gui::kDisplayFace);
                        }),
                        Rigid(Spacer{0, 3}), Rigid([&](Context& x) {
                          return Text(x, th, who, 14, kWeightRegular, muted, {},
                                      gui::TextAlign::kStart, 1);
                        })});
    };
    auto badge = [&](Context& c) {
      return gui::Inset{0, 20, 0, 12}.Layout(
          c, [&](Context& x) { return statusBadge(x, th, o.Status); });
    };
    auto right = [&](Context& c) {
      return Column(c,
                    {Rigid([&](Context& x) {
                       return Text(x, th, total, 16, kWeightBold, th.Fg, gui::kDisplayFace);
                     }),
                     Rigid(Spacer{0, 3}), Rigid([&](Context& x) {
                       return Text(x, th, when, 14, kWeightRegular, muted);
                     })},
                    gui::Alignment::kEnd);
    };
    // The left column takes the spare width, which pushes the badge and the amounts to the far
    // edge.
    return Row(k, {gui::Flexed(1, left), Rigid(badge), Rigid(right)});
  };
  // The whole row carries the button, and handleEvents reads its click on a later frame to open
  // the order.
  return backoffice::ListRow(ctx, th, &btn, content);
}

}  // namespace viza::ui::checkout
