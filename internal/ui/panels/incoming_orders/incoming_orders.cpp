/*
 * Runs the incoming orders screen: each frame it reads the clicks, starts work and draws one of
 * the scheduled view, reject dialog, chat page, order detail or list. Slow work runs in
 * gui::Action objects, one for the list, one for linked orders and one per order for loading,
 * acting and each kind of print; their outcomes change the panel's state and ask for another
 * frame. Bus events come in through a gate and are posted to the frame, where the list reload or
 * the opening of an order is decided. Layout takes a snapshot of the open order first, so event
 * handling and drawing see the same order. Stop closes the gate before it ends the actions.
 */
#include "internal/ui/panels/incoming_orders/incoming_orders.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/modules/auth/module.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/modules/incoming_orders/tracker.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/input.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/panels/incoming_orders/detail_text.h"
#include "internal/ui/panels/incoming_orders/order_card.h"
#include "internal/ui/panels/incoming_orders/scheduled_view.h"

namespace viza::ui::incoming_screen {
namespace {

namespace io = ::viza::incoming_orders;
using components::Color;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Spacing;

constexpr std::string_view kStaleText =
    "Showing saved orders \u2014 couldn't reach Brisko. Retrying in the background.";
constexpr std::string_view kCheckingText =
    "Showing saved orders \u2014 checking for new ones\u2026";

Dimensions Label(Context& ctx, const gui::Theme& th, float sizeSp, int weight, Color color,
                 std::string_view text) {
  // The size is against a base of 16, so it grows with the theme's text size: 12 becomes 15 when
  // TextSize is 20.
  gui::TextStyle st = components::KitStyle(th, th.TextSize * sizeSp / 16, weight, color);
  return components::KitLabel(ctx, th, st, text);
}

// The text of the cache banner, or empty.
std::string_view cacheBannerText(const listView& v) {
  // Stale wins over loading: while a retry runs after a failed fetch the banner keeps saying that
  // the cloud wasn't reached.
  if (v.stale) return kStaleText;
  if (v.fromCache && v.loading) return kCheckingText;
  return {};
}

// A print that failed, as the error its action failed with.
struct failedPrint {
  orderPrinter::outcome o;
  std::string Error() const { return o.text; }
};

}  // namespace

// Returns null unless the module has a connect module with an API client. The constructor
// dereferences both without checking, so panels have to be made through here or under the same
// condition.
std::shared_ptr<Panel> NewPanel(std::shared_ptr<io::Module> module,
                                std::shared_ptr<events::Bus> bus, gui::Frame* frame,
                                base::Logger logger, PanelOptions opts) {
  if (!module) return nullptr;
  auto connect = module->ConnectModule();
  if (!connect || !connect->HasAPIClient()) return nullptr;
  return std::make_shared<Panel>(std::move(module), std::move(bus), frame, std::move(logger), opts);
}

Panel::Panel(std::shared_ptr<io::Module> module, std::shared_ptr<events::Bus> bus,
             gui::Frame* frame, base::Logger logger, PanelOptions opts)
    : module_(std::move(module)),
      // The screen's own service: it works whether or not the module started.
      service_(
          std::make_unique<io::Service>(module_->ConnectModule()->APIClient(), logger, opts.Clock)),
      bus_(std::move(bus)),
      frame_(frame),
      logger_(std::move(logger)),
      opts_(opts),
      list_(*module_, *service_, logger_, [this] { redraw(); }),
      actions_(
          *module_, *service_, ds_, logger_, [this] { redraw(); },
          // From an order action's reply, on the frame.
          [this](const std::string& id) { startDetail(id); }),
      printer_({.Module = *module_,
                .Service = *service_,
                .Store = ds_,
                .Spooler = opts_.Spooler,
                .Printers = opts_.Printers,
                .Auth = opts_.AuthModule,
                .Logger = logger_,
                .Redraw = [this] { redraw(); },
                .Clock = opts_.Clock}),
      scheduled_(scheduledDeps{
          .frame = frame_,
          .logger = logger_,
          .hasAccounts = opts_.AuthModule != nullptr,
          .identity = [auth = opts_.AuthModule]() -> std::pair<std::string, std::string> {
            const std::shared_ptr<auth::AuthState>& st = auth->State();
            if (!st || !st->IsAuthenticated()) return {};
            std::optional<auth::StoreInfo> store = st->Store();
            if (!store) return {};
            return {st->FirebaseUID(), store->ID};
          },
          .analytics = [auth = opts_.AuthModule]() -> analytics::Facade {
            if (!auth || !auth->State()) return {};
            return auth->State()->Analytics();
          },
          .service = service_.get(),
          .journal = module_->Cache()}) {
  // life_ is the context for reporting an order action's outcome, which happens after the action's
  // own call has ended. Stop cancels it last.
  auto life = base::WithCancel(base::Background());
  life_ = life.ctx;
  cancel_ = life.cancel;
  // A superseded list's failure means nothing; the list shows its own.
  linkedOpen_ = std::make_unique<gui::Action<void>>(
      *frame_, gui::ActionOptions{.Name = "Open order in Brisko Vuzur", .Logger = logger_});
  listFetch_ = std::make_unique<gui::Action<void>>(
      *frame_,
      gui::ActionOptions{.Name = "Order list", .Logger = logger_, .NoticeUnshownFailure = false});
  listScroll_.Axis = gui::Axis::kVertical;
  // Asked through a function rather than stored once, so a change of the user's finance access
  // shows without a new panel.
  view_.ShowFees = [auth = opts_.AuthModule] { return hasFinanceAccess(auth.get()); };
  receiptWatch_ = std::make_unique<print::ReceiptJobWatch>(bus_.get(), [this] { redraw(); });
  // Holds the bare pointer of the watch that receiptWatch_ owns; replacing the watch would mean
  // setting this function again.
  view_.ReceiptProgress = [w = receiptWatch_.get()](const std::vector<std::string>& jobs) {
    return w->Progress(jobs);
  };
  rejectCustom_.Hint = "Custom reason...";
  rejectCustom_.Editor.SingleLine = true;
  rejectCustom_.Editor.Submit = true;
  // Enter only leaves a mark. handleEvents takes it together with the Reject button, so both go
  // through the same check for an empty reason.
  rejectCustom_.OnSubmit = [this] { rejectSubmitted_ = true; };
  // Without a bus the screen still works from its own fetches and clicks, but nothing tells it of
  // changes made elsewhere.
  if (!bus_) return;
  // Each handler keeps its own copy of the gate pointer and touches the panel only inside
  // gate->Run. A handler that captured only the panel would have nothing to ask once the panel is
  // gone.
  auto gate = gate_;
  // The payloads do not matter: each may change the list. The reload is
  // decided on the frame, so one arriving while a fetch runs follows it.
  auto reload = [this, gate](const base::Context&, const auto&) {
    gate->Run([&] {
      // The gate is entered twice because the panel can stop between the event and the frame that
      // runs the posted work.
      frame_->Post([this, gate] { gate->Run([&] { reloadList(); }); });
      redraw();
    });
    return base::OkStatus();
  };
  unsubs_.push_back(bus_->Subscribe(io::kTopicNewOrders, reload));
  unsubs_.push_back(bus_->Subscribe(io::kTopicOrderReceived, reload));
  unsubs_.push_back(bus_->Subscribe(io::kTopicOrderActedOn, reload));
  unsubs_.push_back(bus_->Subscribe(io::kTopicOrderProgress, reload));
  unsubs_.push_back(bus_->Subscribe(io::kTopicOrderExpired, reload));
  unsubs_.push_back(bus_->Subscribe(
      io::kTopicOpenEntryRequested,
      [this, gate](const base::Context&, const io::OpenEntryPayload& p) {
        if (p.EntryID.empty()) return base::OkStatus();
        // The leave marks are only set here and are taken by the next Layout; the order itself is
        // opened by posted work, since startDetail belongs to the frame. The reject dialog is
        // hidden as well, because Layout draws it ahead of the detail.
        gate->Run([&] {
          showRejectDialog_ = false;
          leaveScheduled_ = true;
          leaveHandoff_ = true;
          frame_->Post([this, gate, id = p.EntryID] { gate->Run([&] { startDetail(id); }); });
          redraw();
        });
        return base::OkStatus();
      }));
  unsubs_.push_back(bus_->Subscribe(print::kTopicJobUpdate,
                                    [this, gate](const base::Context&, const print::CloudJob& job) {
                                      // Handed to the printer within the event's own handler,
                                      // without a post to the frame.
                                      gate->Run([&] { printer_.onKitchenJobUpdate(job); });
                                      return base::OkStatus();
                                    }));
}

// Stop may have been called before. The second run finds unsubs_ empty, so no subscription is
// ended twice.
Panel::~Panel() { Stop(); }

void Panel::Stop() {
  // The order matters: with the gate closed and the subscriptions ended first, no event should
  // start new work while the actions below are being stopped.
  gate_->Close();
  receiptWatch_->Stop();
  for (auto& u : unsubs_) {
    if (u) u();
  }
  unsubs_.clear();
  listFetch_->Stop();
  linkedOpen_->Stop();
  {
    // The lock guards the three maps against a lookup or an insert from elsewhere while they are
    // walked.
    std::lock_guard lock(actMu_);
    for (auto& [id, a] : detailActs_) a->Stop();
    for (auto& [id, a] : orderActs_) a->Stop();
    for (auto& [id, a] : printActs_) a->Stop();
  }
  scheduled_.stop();
  cancel_();
}

bool Panel::ActionsBusy() const {
  // A wanted fetch counts as busy too: between the end of a cancelled fetch and the start of the
  // next one there is still work to come.
  if (listFetch_->Busy() || wantFetch_ || linkedOpen_->Busy() || scheduled_.working()) return true;
  std::lock_guard lock(actMu_);
  for (const auto& [id, a] : detailActs_) {
    if (a->Busy()) return true;
  }
  for (const auto& [id, a] : orderActs_) {
    if (a->Busy()) return true;
  }
  for (const auto& [id, a] : printActs_) {
    if (a->Busy()) return true;
  }
  return false;
}

bool Panel::printBusy(orderPrinter::Kind kind, const std::string& id) const {
  // The slot must be spelled as in startPrint: order 42 has "receipt:42" and "kitchen:42", so its
  // two prints are busy independently of each other.
  const std::string slot = (kind == orderPrinter::Kind::kReceipt ? "receipt:" : "kitchen:") + id;
  std::lock_guard lock(actMu_);
  auto it = printActs_.find(slot);
  return it != printActs_.end() && it->second->Busy();
}

// Finds or makes the one action of an order. The map holds it by unique_ptr and nothing in here
// erases entries, so the reference stays good after the lock is released and while other orders
// are added; act's outcome handler relies on that.
gui::Action<void>& Panel::orderAction(const std::string& id) {
  std::lock_guard lock(actMu_);
  auto it = orderActs_.find(id);
  if (it == orderActs_.end()) {
    it = orderActs_
             .emplace(id,
                      std::make_unique<gui::Action<void>>(
                          *frame_, gui::ActionOptions{.Name = "Order action", .Logger = logger_}))
             .first;
  }
  return *it->second;
}

// Sends one step, such as accept or reject, for an order. Returns false without sending when the
// order has no id or an earlier step for it is still on its way, so two presses can't send two
// steps. Different orders don't wait for each other.
bool Panel::act(const io::IncomingOrderDetail& order, orderActions::step s) {
  const std::string id = order.ID;
  if (id.empty()) return false;
  gui::Action<void>& a = orderAction(id);
  if (a.Busy()) return false;
  // Copied before the step is moved away on the next line.
  const std::string running = s.running;
  // The send and the outcome handler both need the step after this call has returned, so they
  // share one constant copy.
  auto shared = std::make_shared<const orderActions::step>(std::move(s));
  const bool started = a.Run(
      {id, order.Reference.empty() ? "Order" : "Order " + order.Reference},
      [this, id, shared](const base::Context& ctx, const std::string&) {
        return actions_.send(ctx, id, *shared);
      },
      [this, id, shared, &a](gui::Outcome<void> got) {
        // Removed first, so the detail and the dialog stop showing the running text whatever the
        // answer was.
        acting_.erase(id);
        const base::Status st = got.Value;
        // The dialog closes once the cloud has answered, whatever it said.
        if (showRejectDialog_ && rejectingID_ == id) showRejectDialog_ = false;
        // An outcome staff walked away from stays until they have seen it.
        if (!actions_.report(life_, id, *shared, st)) {
          a.Notify(actions_.outcomeText(*shared, st), !st.ok());
        }
        // The order's row moves on with it (the cloud tells no channel of
        // this till's own actions).
        if (st.ok()) reloadList();
      });
  // The text shown while the step is under way, read by Layout for the detail and by the reject
  // dialog. It is set only if the action started, as otherwise no outcome would come to remove it.
  if (started) acting_[id] = running;
  redraw();
  return started;
}

// Makes a ticket the wanted one and cancels the fetch under way. Only the newest ticket is kept:
// if 7 runs and 8 and 9 arrive, 9 overwrites 8, 7 is cancelled, and its outcome handler starts 9.
// Ticket 8 is never sent.
void Panel::startFetch(const fetchTicket& t) {
  wantFetch_ = t;
  {
    // The running fetch's answer is stale already: its calls end, so this
    // one follows soon.
    std::lock_guard lock(fetchMu_);
    latestFetch_ = t.serial;
    if (fetchCancel_) fetchCancel_();
  }
  pumpFetch();
}

// Starts the wanted fetch if none is running. It is called for a new ticket and again when a fetch
// ends, which keeps the list to one fetch at a time.
void Panel::pumpFetch() {
  if (!wantFetch_ || listFetch_->Busy()) return;
  const fetchTicket t = *wantFetch_;
  const bool started = listFetch_->Run(
      {"list:" + std::to_string(t.serial), "Order list"},
      [this, t](const base::Context& ctx, const std::string&) -> base::Status {
        base::CancelContext mine = base::WithCancel(ctx);
        {
          std::lock_guard lock(fetchMu_);
          fetchCancel_ = mine.cancel;
          // Closes the gap before fetchCancel_ is set: a newer ticket arriving then finds nothing
          // to cancel, but it has already changed latestFetch_. The comparison under the same lock
          // lets this fetch see that and cancel itself.
          if (latestFetch_ != t.serial) mine.cancel();
        }
        list_.run(mine.ctx, t);
        {
          std::lock_guard lock(fetchMu_);
          // Cleared under the lock, so a later ticket can't call the cancel function of a fetch
          // that is over.
          fetchCancel_ = nullptr;
        }
        mine.cancel();
        return base::OkStatus();
      },
      [this](gui::Outcome<void>) {
        pumpFetch();
        // A newer ticket goes first. The exchange stands last in the condition, so the mark for a
        // reload is used up only when nothing is wanted or running; otherwise it waits for the
        // next fetch to end.
        if (!wantFetch_ && !listFetch_->Busy() && std::exchange(reloadAfterFetch_, false)) {
          reloadList();
        }
        redraw();
      });
  // If the action did not start, the ticket stays wanted and a later pump tries it again.
  if (started) wantFetch_.reset();
}

// Reloads now, or once after the current fetch. Ten events during one fetch set the same mark ten
// times and lead to a single reload. The list itself may still decline by returning no ticket.
void Panel::reloadList() {
  if (listFetch_->Busy() || wantFetch_) {
    reloadAfterFetch_ = true;
    return;
  }
  if (auto t = list_.beginReloadIfIdle()) startFetch(*t);
}

// Opens an order and loads its detail, with one action per order id. Each id loads at most once at
// a time, but loads of different orders may overlap; ds_ keeps track of which order is open.
void Panel::startDetail(const std::string& id) {
  if (id.empty()) return;
  gui::Action<void>* a = nullptr;
  {
    std::lock_guard lock(actMu_);
    auto it = detailActs_.find(id);
    if (it == detailActs_.end()) {
      it = detailActs_
               .emplace(id, std::make_unique<gui::Action<void>>(
                                *frame_, gui::ActionOptions{.Name = "Order detail",
                                                            .Logger = logger_,
                                                            .NoticeUnshownFailure = false}))
               .first;
    }
    // The pointer outlives the lock because the map owns the action on the heap and only ever
    // gains entries here.
    a = it->second.get();
  }
  if (a->Busy()) {
    // Still open: the load under way answers for it. Opened again after
    // another order: it shows as loading and loads once more after this one.
    if (ds_.isOpen(id)) return;
    // Example: A is loading, staff open B and then A again. A is no longer the open order, so it
    // is marked as loading and put in detailAgain_; when the first load of A ends, it is loaded
    // afresh.
    ds_.beginLoad(id);
    detailAgain_.insert(id);
    redraw();
    return;
  }
  // Open at once: the load's first step, so the detail shows loading.
  ds_.beginLoad(id);
  redraw();
  a->Run(
      {id, "Order"},
      [this, id](const base::Context& ctx, const std::string&) -> base::Status {
        actions_.fetchDetail(ctx, id);
        return base::OkStatus();
      },
      [this, id](gui::Outcome<void>) {
        // The mark is erased in any case, but the second load runs only if staff are still on this
        // order.
        if (detailAgain_.erase(id) > 0 && ds_.isOpen(id)) startDetail(id);
        redraw();
      });
}

// Prints a receipt or sends an order to the kitchen, one at a time for each pair of order and
// kind. The detail is shared rather than copied, so the print keeps the order as it was when
// pressed even if the detail is reloaded or closed meanwhile.
void Panel::startPrint(orderPrinter::Kind kind, std::shared_ptr<const io::IncomingOrderDetail> d) {
  if (!d) return;
  const bool receipt = kind == orderPrinter::Kind::kReceipt;
  const std::string id = d->ID;
  const std::string slot = (receipt ? "receipt:" : "kitchen:") + id;
  gui::Action<orderPrinter::outcome>* a = nullptr;
  {
    std::lock_guard lock(actMu_);
    auto it = printActs_.find(slot);
    if (it == printActs_.end()) {
      it = printActs_
               .emplace(slot, std::make_unique<gui::Action<orderPrinter::outcome>>(
                                  *frame_, gui::ActionOptions{.Name = receipt ? "Print receipt"
                                                                              : "Send to kitchen",
                                                              .Logger = logger_}))
               .first;
    }
    a = it->second.get();
  }
  if (a->Busy()) return;
  a->Run(
      {id, d->Reference.empty() ? "Order" : "Order " + d->Reference},
      [this, receipt, d](const base::Context& ctx,
                         const std::string& key) -> base::Result<orderPrinter::outcome> {
        // The time is asked for under the action's key, with the current time passed in. A retry
        // after a failure comes with the same key as the press before it.
        const base::Time at = printTimes_.At(key, now());
        orderPrinter::outcome o =
            receipt ? printer_.printReceipt(ctx, d, at) : printer_.sendToKitchen(ctx, d, at);
        // A failure keeps the action's key: a press again is a retry of this
        // print, under the same print key.
        if (o.isError) return base::Error::Typed(failedPrint{std::move(o)});
        return o;
      },
      [this, id, a, receipt](gui::Outcome<orderPrinter::outcome> got) {
        orderPrinter::outcome o;
        if (got.Ok()) {
          o = std::move(got.Value).value();
        } else if (const failedPrint* f = base::As<failedPrint>(got.Value.error())) {
          o = f->o;
        } else {
          o = {(receipt ? "Print failed: " : "Kitchen send failed: ") + got.Value.error().Message(),
               true};
        }
        // An outcome without text has nothing to show, so the previous result stays as it is.
        if (o.text.empty()) return;
        // A failure for an order no longer open must still reach staff.
        if (!ds_.setActionResult(id, o.text, o.isError, std::move(o.receiptJobs)) && o.isError)
          a->Notify(o.text);
        redraw();
      });
  redraw();
}

// Sends a reason only while the open detail is still the order the dialog was opened for.
// Otherwise the reason would go to whichever order is open now.
void Panel::startReject(const std::string& reason) {
  const detailState snap = ds_.snapshot();
  if (!snap.detail || snap.detail->ID != rejectingID_) return;
  // While one reason is on its way the dialog says so and waits for its
  // answer; another reason sends nothing.
  act(*snap.detail, actions_.rejectStep(rejectingID_, reason));
}

// A clock from the options takes precedence, which keeps ages and print times in step with the
// time that was set.
base::Time Panel::now() const { return opts_.Clock ? opts_.Clock->Now() : base::Now(); }

void Panel::redraw() {
  if (frame_) frame_->Invalidate();
}

// Starts nothing by itself: Layout asks the list for a first load on each frame, and that is where
// a fetch after the reset can begin.
void Panel::Refresh() { list_.reset(); }

// Draws one frame. The order of the checks decides what is on top: scheduled view, reject dialog,
// chat page, detail, then list. Clicks for the last four are handled before the choice is made, so
// a press on Reject shows the dialog in the same frame.
Dimensions Panel::Layout(Context& ctx, const gui::Theme& th) {
  if (auto t = list_.beginFirstLoad()) startFetch(*t);
  // An action still going keeps the sub-screen until it answers; its
  // outcome then goes to the notice board, as the order shows at once.
  if (leaveScheduled_.exchange(false) && scheduled_.open) scheduled_.leaving = true;
  // Leaving takes effect only when the view is idle, and this check runs each frame, so the
  // request outlasts the action that delayed it.
  if (scheduled_.leaving && !scheduled_.busy()) {
    scheduled_.leaving = false;
    scheduled_.open = false;
  }
  // The order asked for would stay hidden behind the chat page.
  if (leaveHandoff_.exchange(false)) handoff_ = threadHandoff{};
  if (scheduledBtn_.Clicked(ctx)) {
    scheduled_.openScheduled();
    // Opened from the list there is no order to collect for, so an earlier order's context is
    // dropped, unless an action that began with it is still running.
    if (!scheduled_.busy()) scheduled_.context.reset();
  }
  if (view_.verifyCollectionBtn.Clicked(ctx)) {
    // The local snapshot keeps the detail alive for the call, which receives only a bare pointer.
    const detailState shown = ds_.snapshot();
    scheduled_.openScheduledFor(shown.detail.get());
  }
  // Returns before handleEvents, so the buttons of the hidden screens are not read while this view
  // is open.
  if (scheduled_.open) return layoutScheduled(scheduled_, ctx, th);
  // Taken before the clicks are handled. What a click changes in ds_, such as Back closing the
  // order, therefore shows in the next frame, which the handler asks for.
  const detailState snap = ds_.snapshot();
  handleEvents(ctx, snap);
  if (showRejectDialog_) return layoutRejectDialog(ctx, th);
  if (handoff_.active) return layoutThreadHandoff(ctx, th, handoff_, handoffCloseBtn_);
  if (snap.open) {
    auto running = acting_.find(snap.entryID);
    view_.running = running != acting_.end() ? running->second : std::string();
    view_.printing = printBusy(orderPrinter::Kind::kReceipt, snap.entryID);
    view_.sending = printBusy(orderPrinter::Kind::kKitchen, snap.entryID);
    return view_.layoutDetail(ctx, th, snap);
  }
  return layoutList(ctx, th, snap);
}

// Reads each button of the list, detail, chat page and dialog and starts what it stands for. snap
// holds the detail, so the bare pointer taken from it below stays valid throughout, even if a
// handler closes or reloads the order.
void Panel::handleEvents(Context& ctx, const detailState& snap) {
  for (std::size_t i = 0; i < filterBtns_.size(); ++i) {
    if (filterBtns_[i].Clicked(ctx)) startFetch(list_.selectFilter(int(i)));
  }
  std::vector<std::string> open;
  for (std::size_t i = 0; i < orderBtns_.size(); ++i) {
    if (!orderBtns_[i].Clicked(ctx)) continue;
    // The index is looked up in the rows last drawn, not in the current list. A reload since then
    // may have put another order at that place, and the press was meant for the card staff saw.
    auto [row, ok] = drawnRows_.At(int(i));
    if (ok) open.push_back(row.ID);
  }
  for (const std::string& id : open) startDetail(id);
  for (std::size_t j = 0; j < threadBtns_.size(); ++j) {
    if (!threadBtns_[j].Clicked(ctx)) continue;
    auto [row, ok] = drawnRows_.At(int(j));
    if (!ok) continue;
    handoff_ = openThreadHandoff(
        row.Reference, row.ThreadRef,
        [this](std::string_view c) { return module_->ThreadDeepLink(c); }, logger_);
    redraw();
  }
  if (handoffCloseBtn_.Clicked(ctx)) {
    handoff_ = threadHandoff{};
    redraw();
  }
  if (prevBtn_.Clicked(ctx)) {
    if (auto t = list_.previousPage()) startFetch(*t);
  }
  if (nextBtn_.Clicked(ctx)) {
    if (auto t = list_.nextPage()) startFetch(*t);
  }
  // Both buttons are read before the test; with the calls inside the condition, a press on Refresh
  // would leave the other one unread.
  const bool refresh = refreshBtn_.Clicked(ctx);
  const bool retry = listRetryBtn_.Clicked(ctx);
  if (refresh || retry) startFetch(list_.beginFetch());

  const io::IncomingOrderDetail* shown = snap.detail.get();
  if (view_.detailRefreshBtn.Clicked(ctx) && shown && !snap.loading) startDetail(shown->ID);
  // Uses the entry id because a load that failed may have left no detail to take the id from.
  if (view_.detailRetryBtn.Clicked(ctx) && !snap.entryID.empty() && !snap.loading)
    startDetail(snap.entryID);
  if (view_.backBtn.Clicked(ctx)) {
    ds_.close();
    redraw();
  }
  if (view_.acceptBtn.Clicked(ctx) && shown) {
    act(*shown, actions_.acceptStep(shown->ID));
  }
  if (view_.rejectBtn.Clicked(ctx) && shown) {
    // The id is remembered apart from the open detail; startReject compares the two before it
    // sends, and act uses it to close the right dialog.
    rejectingID_ = shown->ID;
    showRejectDialog_ = true;
    rejectCustom_.Editor.SetText("");
    redraw();
  }
  if (view_.acknowledgeBtn.Clicked(ctx) && shown) {
    act(*shown, actions_.acknowledgeStep(shown->ID));
  }
  if (view_.restockBtn.Clicked(ctx) && shown) {
    act(*shown, actions_.restockStep(shown->ID));
  }
  if (view_.detailReplyBtn.Clicked(ctx) && shown && shown->HasThread()) {
    handoff_ = openThreadHandoff(
        shown->Reference, shown->ThreadRef,
        [this](std::string_view c) { return module_->ThreadDeepLink(c); }, logger_);
    redraw();
  }
  // The detail may be null here; startPrint returns at once in that case.
  if (view_.printBtn.Clicked(ctx)) startPrint(orderPrinter::Kind::kReceipt, snap.detail);
  if (view_.kitchenBtn.Clicked(ctx)) startPrint(orderPrinter::Kind::kKitchen, snap.detail);
  if (view_.linkedOrderBtn.Clicked(ctx) && shown) {
    if (std::string linked = linkedOrderID(*shown); !linked.empty()) {
      // A press while the browser is being asked is the same open.
      linkedOpen_->Run({linked, "Order"}, [this, linked](const base::Context&, const std::string&) {
        module_->OpenOrderInVuzur(linked);
        return base::OkStatus();
      });
    }
  }
  for (std::size_t i = 0; i < view_.fulfillmentBtns.size(); ++i) {
    if (!view_.fulfillmentBtns[i].Clicked(ctx) || !shown) continue;
    // As with the cards, the press is matched to the options last drawn, and an index outside them
    // is ignored.
    auto [option, ok] = view_.fulfillmentRows.At(int(i));
    if (!ok) continue;
    act(*shown, actions_.fulfillmentStep(shown->ID, option.Value));
  }
  for (std::size_t j = 0; j < rejectReasons_.size(); ++j) {
    // Button and reason share an index, so rejectReasons_ and kRejectReasons have to keep the same
    // order and length.
    if (rejectReasons_[j].Clicked(ctx)) startReject(std::string(kRejectReasons[j]));
  }
  const bool submitClicked = rejectSubmitBtn_.Clicked(ctx);
  // Taken even if the field is empty, so an Enter without text doesn't linger and submit a reason
  // typed later.
  const bool entered = std::exchange(rejectSubmitted_, false);
  const bool submit = submitClicked || entered;
  if (submit && !rejectCustom_.Text().empty()) startReject(rejectCustom_.Text());
  if (rejectCancelBtn_.Clicked(ctx)) {
    // Only hides the dialog. A rejection already on its way goes on, and its outcome is reported
    // by act's handler.
    showRejectDialog_ = false;
    redraw();
  }
}

// This and the detail and chat previews draw a given screen directly: no clicks are handled and no
// fetch is started.
Dimensions Panel::LayoutListForPreview(Context& ctx, const gui::Theme& th) {
  return layoutList(ctx, th, ds_.snapshot());
}

Dimensions Panel::LayoutDetailForPreview(Context& ctx, const gui::Theme& th) {
  return view_.layoutDetail(ctx, th, ds_.snapshot());
}

Dimensions Panel::LayoutThreadHandoffForPreview(Context& ctx, const gui::Theme& th) {
  return layoutThreadHandoff(ctx, th, handoff_, handoffCloseBtn_);
}

void Panel::PreviewScheduledState(std::string message, std::string detail,
                                  components::StatusTone tone,
                                  std::vector<io::ScheduledRequest> pending, std::string reference,
                                  std::string customer) {
  scheduled_.openScheduled();
  // The journal read that opening started would replace the previewed
  // actions whenever it lands: it is made stale.
  ++scheduled_.loadGen;
  scheduled_.loading = false;
  scheduled_.say(tone, std::move(message), std::move(detail));
  scheduled_.pending = std::move(pending);
  if (!reference.empty()) {
    scheduled_.context = collectionContext{"fixture", std::move(customer), std::move(reference)};
  }
}

void Panel::PreviewScheduledMatches(std::string search, std::vector<io::PlanSubscriber> subs) {
  // Opening comes first so that the values set below replace whatever it sets up. The matches come
  // from the real search with its limit, and the first one is chosen as if staff had picked it.
  scheduled_.openScheduled();
  scheduled_.lookup.SetText(search);
  scheduled_.subscribers = std::move(subs);
  scheduled_.matches = io::MatchSubscribers(*scheduled_.subscribers, search, kMatchLimit);
  if (!scheduled_.matches.empty()) scheduled_.choose(scheduled_.matches.front());
}

Dimensions Panel::LayoutScheduledPreview(Context& ctx, const gui::Theme& th) {
  return layoutScheduled(scheduled_, ctx, th);
}

namespace {

// How long the pointer rests over the list before a reload that moves its
// cards is drawn (as the banners above the screens wait).
constexpr gui::Duration kRowsRest = std::chrono::milliseconds(1500);

bool SameOrders(const std::vector<io::IncomingOrderEntry>& a,
                const std::vector<io::IncomingOrderEntry>& b) {
  // Compares ids and their order only, and lists of different length are unequal. An order whose
  // state alone changed thus counts as the same, which lets rowsToDraw take the new state at once.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const io::IncomingOrderEntry& x, const io::IncomingOrderEntry& y) {
                      return x.ID == y.ID;
                    });
}

}  // namespace

// A new order is listed first and one acted on elsewhere leaves the list:
// either moves every card under it. While the pointer works over the list
// the cards stay where they are (each with its order's latest state); the
// new order takes its place once the pointer rests, leaves the list or the
// window. A filter or page staff chose shows at once.
const std::vector<io::IncomingOrderEntry>& Panel::rowsToDraw(Context& ctx, const listView& v) {
  gui::Router* r = ctx.Source();
  // A changed activity value means that the pointer did something since the last frame; the time
  // of it starts the rest period anew.
  if (r != nullptr && r->PointerActivity() != held_.activity) {
    held_.activity = r->PointerActivity();
    held_.lastActive = ctx.Now;
  }
  const bool sameList = held_.filter == v.activeFilter && held_.page == v.page;
  // Nothing can move under the pointer if no cards are shown yet or the ids are the same, so the
  // new rows are taken at once, as they are for another filter or page.
  if (!sameList || held_.rows.empty() || SameOrders(held_.rows, v.orders)) {
    held_.rows = v.orders;
    held_.filter = v.activeFilter;
    held_.page = v.page;
    return held_.rows;
  }
  // All conditions must hold for the cards to wait. With the last activity at 10.0 s, a reload
  // drawn at 10.8 s is held back and one at 11.5 s is not, as 1.5 is no longer below the limit.
  const bool working =
      r != nullptr && r->Pointer() && ctx.Hovered(&held_) && ctx.Now - held_.lastActive < kRowsRest;
  if (!working) {
    held_.rows = v.orders;
    return held_.rows;
  }
  // Held A and B with a reload of C and A: A is updated in place, B keeps its last known state
  // although it has left the list, and C isn't drawn yet.
  for (io::IncomingOrderEntry& shown : held_.rows) {
    auto it = std::find_if(v.orders.begin(), v.orders.end(),
                           [&](const io::IncomingOrderEntry& e) { return e.ID == shown.ID; });
    if (it != v.orders.end()) shown = *it;
  }
  // A resting pointer sends no input, so a frame is requested for the moment the wait ends;
  // otherwise the held rows could stay until something else caused one.
  ctx.InvalidateAt(held_.lastActive + kRowsRest);
  return held_.rows;
}

Dimensions Panel::layoutList(Context& ctx, const gui::Theme& th, const detailState& snap) {
  const components::Palette p = components::PaletteFor(th);
  const listView v = list_.view();
  const std::vector<io::IncomingOrderEntry>& rows = rowsToDraw(ctx, v);
  const base::Time t = now();
  // Grown here only, so a click taken this frame finds its clickable.
  while (orderBtns_.size() < rows.size()) orderBtns_.emplace_back();
  while (threadBtns_.size() < rows.size()) threadBtns_.emplace_back();
  // Recorded each frame from exactly the rows drawn, so that the next frame's clicks find the
  // right orders.
  drawnRows_.Record(rows);
  // The cards' ages and acknowledge hints follow the clock without input:
  // a frame when the first of them changes.
  {
    std::optional<base::Time> next;
    for (const io::IncomingOrderEntry& e : rows) {
      const std::optional<base::Time> at = orderCardChangesAt(e, t);
      if (at && (!next || *at < *next)) next = at;
    }
    // Card times use the panel's clock and frames use ctx.Now, so only the distance is carried
    // over: a change due in 40 s by the first is requested 40 s from ctx.Now.
    if (next) ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(*next - t));
  }

  const std::string_view bannerText = cacheBannerText(v);
  std::string message;
  Color messageColor = components::Danger;
  // The result of an action takes the message line ahead of a list error, and only a successful
  // action is shown in the success colour.
  if (!snap.actionMsg.empty()) {
    message = snap.actionMsg;
    messageColor = snap.actionErr ? components::Danger : components::Success;
  } else if (!v.listErr.empty()) {
    message = v.listErr;
  }
  auto header = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    auto title = [&](Context& c) {
      gui::TextStyle st =
          components::KitStyle(th, th.TextSize * 24 / 16, components::kWeightSemibold, th.Fg);
      st.Typeface = std::string(gui::kDisplayFace);
      return components::KitLabel(c, th, st, "Incoming Orders");
    };
    // The cache banner and the message line come and go as the list loads
    // and actions answer: they share a box of fixed size beside the title,
    // so no card moves under the pointer.
    auto notices = [&](Context& c) {
      return gui::Inset{0, 16, 0, 16}.Layout(c, [&](Context& b) {
        return components::NoticeBox(b, th, b.Constraints.Max.X, 3,
                                     {{bannerText, p.TextSecondary}, {message, messageColor}});
      });
    };
    auto spin = [&](Context& c) -> Dimensions {
      if (!v.loading) return {};
      return gui::Inset{0, 8, 0, 0}.Layout(
          c, [&](Context& s) { return components::Spinner(s, th, components::Accent, 14); });
    };
    auto refresh = [&](Context& c) {
      return components::SmallGhostButton(c, th, refreshBtn_, "Refresh");
    };
    return gui::Inset{0, 0, 16, 0}.Layout(k, [&](Context& r) {
      r.Constraints.Min.X = r.Constraints.Max.X;
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          r, {gui::Rigid(title), gui::Flexed(1, notices), gui::Rigid(spin), gui::Rigid(refresh)});
    });
  };
  auto scan = [&](Context& k) {
    k.Constraints.Min.X = 0;
    return components::SmallSecondaryButton(k, th, scheduledBtn_, "Scan meal pass");
  };
  auto pills = [&](Context& k) {
    std::vector<std::function<Dimensions(Context&)>> ws;
    ws.reserve(kStatusFilters.size());
    std::vector<gui::FlexChild> children;
    for (std::size_t i = 0; i < kStatusFilters.size(); ++i) {
      // The index is captured by value because these functions run after the loop, when its
      // variable is gone.
      ws.emplace_back([&, i](Context& c) {
        return gui::Inset{0, 8, 0, 0}.Layout(c, [&](Context& b) {
          const std::string_view label = kStatusFilters[i].Label;
          if (int(i) == v.activeFilter) return components::PillButton(b, th, filterBtns_[i], label);
          return components::PillButtonGhost(b, th, filterBtns_[i], label);
        });
      });
    }
    for (auto& w : ws) children.push_back(gui::Rigid(w));
    return gui::Inset{16, 0, 0, 0}.Layout(k, [&](Context& r) {
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(r, children);
    });
  };
  auto body = [&](Context& k) -> Dimensions {
    k.Constraints.Min = k.Constraints.Max;
    return gui::Inset{12, 0, 0, 0}.Layout(k, [&](Context& b) -> Dimensions {
      b.Constraints.Min = b.Constraints.Max;
      // Rows come before anything else: with orders at hand, a reload or a failed fetch shows only
      // in the header. The skeleton, the error with its retry and the empty text are for a list
      // without rows, in that order.
      if (!rows.empty()) {
        const int n = int(std::min({rows.size(), orderBtns_.size(), threadBtns_.size()}));
        auto card = [&](Context& c, int i) {
          const float gap = i + 1 < n ? 10 : 0;
          // The gutter keeps the cards' hints and edges out from under the scrollbar.
          return gui::Inset{0, gui::kScrollbarGutterDp, gap, 0}.Layout(c, [&](Context& x) {
            return layoutOrderCard(x, th, orderBtns_[std::size_t(i)], threadBtns_[std::size_t(i)],
                                   rows[std::size_t(i)], t);
          });
        };
        // The area that tells whether the pointer works over the cards.
        gui::Macro m = b.Ops->Record();
        const Dimensions d = listScroll_.Layout(b, n, card);
        const gui::CallOp list = m.Stop();
        gui::OpStack area = gui::PushArea(*b.Ops, gui::Rect{{0, 0}, d.Size},
                                          gui::AreaSpec{.Tag = &held_, .Filters = gui::kTakeHover});
        list.Add(*b.Ops);
        area.Pop();
        return d;
      }
      if (v.loading) return components::SkeletonList(b, th, 5);
      if (!v.listErr.empty()) {
        const components::ErrorAction retry[] = {{&listRetryBtn_, "Try Again", true}};
        return components::ErrorState(b, th, "Couldn't load incoming orders", v.listErr, retry);
      }
      return gui::Stack{gui::Direction::kCenter}.Layout(
          b, {gui::Stacked([&](Context& e) {
            e.Constraints.Min = {0, 0};
            return Label(e, th, 16, components::kWeightRegular, p.TextSecondary,
                         "No incoming orders");
          })});
    });
  };
  // No pager while all orders fit on one page; pagerRow then takes no space and the list gets the
  // height.
  const bool pager = v.total > kPageSize;
  auto pagerRow = [&](Context& k) -> Dimensions {
    if (!pager) return {};
    return gui::Inset{12, 0, 0, 0}.Layout(k, [&](Context& r) {
      r.Constraints.Min.X = r.Constraints.Max.X;
      auto prev = [&](Context& c) -> Dimensions {
        // A missing button is an empty child, not a dropped one, so the spacing still works on
        // three children and the page number stays between the two ends.
        if (v.page <= 1) return {};
        return components::SmallSecondaryButton(c, th, prevBtn_, "\u2190 Previous");
      };
      const std::string pageText = fmt::format("Page {}", v.page);
      auto page = [&](Context& c) {
        return Label(c, th, 12, components::kWeightRegular, p.TextTertiary, pageText);
      };
      auto next = [&](Context& c) -> Dimensions {
        // Hidden on the last page. If kPageSize were 20 with 45 orders, page 2 would end at 40 and
        // show the button, and page 3 would reach 60 and hide it. The multiplication is done in 64
        // bits so it can't overflow an int.
        if (std::int64_t(v.page) * kPageSize >= v.total) return {};
        return components::SmallSecondaryButton(c, th, nextBtn_, "Next \u2192");
      };
      return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
          r, {gui::Rigid(prev), gui::Rigid(page), gui::Rigid(next)});
    });
  };
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    k.Constraints.Min = k.Constraints.Max;
    // The body is the only flexed child: it takes the height the others leave, which keeps the
    // pager at the bottom.
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        k, {gui::Rigid(header), gui::Rigid(scan), gui::Rigid(pills), gui::Flexed(1, body),
            gui::Rigid(pagerRow)});
  });
}

// Draws the dialog only; its presses are read by handleEvents on the next frame.
Dimensions Panel::layoutRejectDialog(Context& ctx, const gui::Theme& th) {
  // Staff read the reasons where they stand: the banners above wait.
  if (gui::Router* r = ctx.Source()) r->HoldLayout();
  const components::Palette p = components::PaletteFor(th);
  auto header = [&](Context& k) {
    auto cancel = [&](Context& c) {
      return components::SmallGhostButton(c, th, rejectCancelBtn_, "\u2190 Cancel");
    };
    auto title = [&](Context& c) {
      return Label(c, th, 20, components::kWeightSemibold, th.Fg, "Reject Order");
    };
    return gui::Inset{0, 0, 16, 0}.Layout(k, [&](Context& r) {
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          r, {gui::Rigid(cancel), gui::Rigid(gui::Spacer{16, 0}), gui::Rigid(title)});
    });
  };
  auto running = acting_.find(rejectingID_);
  // While a step for this order is on its way its running text replaces the question. The reasons
  // stay visible, but act refuses a second step until the answer is in.
  const std::string ask = running != acting_.end() ? running->second : "Select a reason:";
  auto prompt = [&](Context& k) {
    return gui::Inset{0, 0, 12, 0}.Layout(k, [&](Context& c) {
      return Label(c, th, 14, components::kWeightRegular, p.TextSecondary, ask);
    });
  };
  auto reasons = [&](Context& k) {
    k.Constraints.Min.X = 0;
    std::vector<std::function<Dimensions(Context&)>> ws;
    for (std::size_t i = 0; i < kRejectReasons.size(); ++i) {
      ws.emplace_back([&, i](Context& c) {
        // The gap belongs to each button except the last, so the space before the custom field
        // comes from that field's own inset.
        const float gap = i + 1 < kRejectReasons.size() ? 8 : 0;
        return gui::Inset{0, 0, gap, 0}.Layout(c, [&](Context& b) {
          return components::SmallSecondaryButton(b, th, rejectReasons_[i], kRejectReasons[i]);
        });
      });
    }
    std::vector<gui::FlexChild> children;
    for (auto& w : ws) children.push_back(gui::Rigid(w));
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(k, children);
  };
  auto custom = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return gui::Inset{12, 0, 0, 0}.Layout(k, [&](Context& r) {
      r.Constraints.Min.X = r.Constraints.Max.X;
      auto field = [&](Context& c) { return rejectCustom_.Layout(c, th); };
      auto submit = [&](Context& c) {
        return components::SmallSecondaryButton(c, th, rejectSubmitBtn_, "Reject");
      };
      // The text field is flexed, so it takes the width left beside the fixed gap and the button.
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          r, {gui::Flexed(1, field), gui::Rigid(gui::Spacer{8, 0}), gui::Rigid(submit)});
    });
  };
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        k, {gui::Rigid(header), gui::Rigid(prompt), gui::Rigid(reasons), gui::Rigid(custom)});
  });
}

}  // namespace viza::ui::incoming_screen
