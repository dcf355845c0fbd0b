// The Incoming Orders screen ("incoming_orders"): the store's online orders
// with status filters and paging, shown from the saved page 1 at once and
// then from the cloud; the open order with its actions; the reject dialog;
// the chat hand-off.
//
// The list's fetch is a gui::Action: one runs at a time, a newer one (a
// pill, a page, Refresh) ends the running one's calls and follows it, and an
// order event or a successful order action that comes while one runs
// reloads after it. A detail load is an action per order opened (the
// order opens at once; a second open while it loads is the same load). The
// linked-order open is an action too, and so is the meal-plan sub-screen's
// work (scheduled.h); the frame draws from copies (the list view, the detail
// snapshot). Accept,
// Reject, Acknowledge, Restock and the fulfilment steps are one
// gui::Action per order: the control reads as busy while it runs, and an
// outcome for an order no longer open goes to the notice board; so are
// Print Receipt and Send to Kitchen, whose failures do the same; a printed
// receipt's line then follows its jobs in the queue to their end. Stop (and
// the destructor) closes the bus handlers and stops the actions, waiting
// for their work.
//
// Thread-safety: Layout, Refresh, the preview entry points and every
// clickable belong to the frame loop; the bus handlers and the actions' work
// touch only the list, the detail store and the atomics.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/print/job_watch.h"
#include "internal/ui/components/row_index.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/incoming_orders/detail_store.h"
#include "internal/ui/panels/incoming_orders/detail_view.h"
#include "internal/ui/panels/incoming_orders/handoff.h"
#include "internal/ui/panels/incoming_orders/order_actions.h"
#include "internal/ui/panels/incoming_orders/order_list.h"
#include "internal/ui/panels/incoming_orders/order_print.h"
#include "internal/ui/panels/incoming_orders/scheduled.h"

namespace viza::auth {
class Module;
}  // namespace viza::auth
namespace viza::print {
class ReceiptSpooler;
class PrinterRepo;
}  // namespace viza::print

namespace viza::ui::incoming_screen {

// The reject reasons, in button order, sent as they read.
inline constexpr std::array<std::string_view, 4> kRejectReasons{
    "Item out of stock", "Kitchen closed", "Too busy right now", "Order unclear"};

struct PanelOptions {
  // Decides which orders still need action and stamps print keys; null is
  // the system clock.
  const base::Clock* Clock = nullptr;
  // The signed-in staff member's store and rights; null: nobody signed in.
  std::shared_ptr<auth::Module> AuthModule;
  // The receipt queue; null: "Printer not available".
  print::ReceiptSpooler* Spooler = nullptr;
  // The configured printers; with them a print with no receipt printer to
  // take it fails at once instead of in the queue.
  print::PrinterRepo* Printers = nullptr;
};

class Panel final : public ui::Panel, public Refreshable, public Stoppable {
 public:
  // module outlives the panel and has its cloud link; bus may be null;
  // frame must not be (the order actions answer on it).
  Panel(std::shared_ptr<::viza::incoming_orders::Module> module, std::shared_ptr<events::Bus> bus,
        gui::Frame* frame, base::Logger logger, PanelOptions opts = {});
  ~Panel() override;
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  std::string ID() const override { return "incoming_orders"; }
  std::string Title() const override { return "Incoming Orders"; }
  std::string Icon() const override { return ""; }
  // Page 1 of the same filter, reloaded at the next frame.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  // The three views drawn from the current state, without input or fetches.
  gui::Dimensions LayoutListForPreview(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions LayoutDetailForPreview(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions LayoutThreadHandoffForPreview(gui::Context& ctx, const gui::Theme& th);

  // The meal-plan collection sub-screen set up to be drawn: a banner and
  // pending actions (a reference also sets an order context), or a search
  // with its first match chosen; then drawn as the screen draws it.
  void PreviewScheduledState(std::string message, std::string detail, components::StatusTone tone,
                             std::vector<::viza::incoming_orders::ScheduledRequest> pending,
                             std::string reference, std::string customer);
  void PreviewScheduledMatches(std::string search,
                               std::vector<::viza::incoming_orders::PlanSubscriber> subscribers);
  gui::Dimensions LayoutScheduledPreview(gui::Context& ctx, const gui::Theme& th);
  // The sub-screen's state (frame loop).
  scheduledPanel& Scheduled() { return scheduled_; }

  // For tests: the state the frame draws from.
  listView ListState() const { return list_.view(); }
  detailState DetailState() const { return ds_.snapshot(); }
  const threadHandoff& Handoff() const { return handoff_; }
  bool RejectDialogShown() const { return showRejectDialog_.load(); }
  // The detail view and its clickables (frame loop).
  detailView& View() { return view_; }
  // Whether any of the screen's work is still going (frame loop).
  bool ActionsBusy() const;

 private:
  // The list's fetch is an action: one runs at a time; a newer one asked
  // for meanwhile cancels it and follows it (frame loop).
  void startFetch(const fetchTicket& t);
  void pumpFetch();
  // An order event or an action that changed an order: the list loads
  // again once loaded, after the fetch that runs now if one does (frame).
  void reloadList();
  void startDetail(const std::string& id);
  void startReject(const std::string& reason);
  // Runs an order action for the shown order unless one runs for it; its
  // outcome shows on the order while open, else on the notice board.
  bool act(const ::viza::incoming_orders::IncomingOrderDetail& order, orderActions::step s);
  gui::Action<void>& orderAction(const std::string& id);
  bool printBusy(orderPrinter::Kind kind, const std::string& id) const;
  // Runs a print of this kind for the shown order unless one runs already.
  void startPrint(orderPrinter::Kind kind,
                  std::shared_ptr<const ::viza::incoming_orders::IncomingOrderDetail> d);
  base::Time now() const;
  void redraw();

  void handleEvents(gui::Context& ctx, const detailState& snap);
  gui::Dimensions layoutList(gui::Context& ctx, const gui::Theme& th, const detailState& snap);
  // The rows the list draws this frame: the loaded ones, or the last ones
  // drawn while a reload would move a row under a pointer working over the
  // list (frame loop).
  const std::vector<::viza::incoming_orders::IncomingOrderEntry>& rowsToDraw(gui::Context& ctx,
                                                                             const listView& v);
  gui::Dimensions layoutRejectDialog(gui::Context& ctx, const gui::Theme& th);

  std::shared_ptr<::viza::incoming_orders::Module> module_;
  std::unique_ptr<::viza::incoming_orders::Service> service_;
  std::shared_ptr<events::Bus> bus_;
  gui::Frame* frame_;
  base::Logger logger_;
  PanelOptions opts_;

  base::Context life_;
  base::CancelFunc cancel_;
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  std::vector<events::Unsubscribe> unsubs_;

  orderList list_;
  std::unique_ptr<gui::Action<void>> listFetch_;
  std::unique_ptr<gui::Action<void>> linkedOpen_;
  // Frame loop: the fetch to start once the running one answered, and a
  // reload asked for while one ran.
  std::optional<fetchTicket> wantFetch_;
  bool reloadAfterFetch_ = false;
  // Ends the running fetch's calls when a newer one is asked for.
  std::mutex fetchMu_;
  base::CancelFunc fetchCancel_;
  std::uint64_t latestFetch_ = 0;
  detailStore ds_;
  orderActions actions_;
  // One action per order acted on (frame loop; the lock for Stop), and
  // what its control reads while it runs.
  mutable std::mutex actMu_;
  std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>> orderActs_;
  std::map<std::string, std::string, std::less<>> acting_;
  // The detail loads, one per order opened (frame loop; the lock for Stop).
  std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>> detailActs_;
  // Orders opened again while their load ran (frame loop).
  std::set<std::string, std::less<>> detailAgain_;
  // The prints, one of each kind per order ("receipt:<id>", "kitchen:<id>").
  std::map<std::string, std::unique_ptr<gui::Action<orderPrinter::outcome>>, std::less<>>
      printActs_;
  orderPrinter printer_;
  // When each print intent was first run, for its print key.
  gui::IntentTimes printTimes_;
  // What became of the receipts printed here, for their lines.
  std::unique_ptr<print::ReceiptJobWatch> receiptWatch_;
  std::atomic<bool> showRejectDialog_{false};

  // Frame loop state. The card clickables only grow, and only here.
  std::deque<gui::Clickable> orderBtns_;
  std::deque<gui::Clickable> threadBtns_;
  components::RowIndex<::viza::incoming_orders::IncomingOrderEntry> drawnRows_;
  std::array<gui::Clickable, kStatusFilters.size()> filterBtns_;
  gui::Clickable refreshBtn_, listRetryBtn_, prevBtn_, nextBtn_;
  threadHandoff handoff_;
  gui::Clickable handoffCloseBtn_;
  detailView view_;
  std::array<gui::Clickable, kRejectReasons.size()> rejectReasons_;
  components::TextField rejectCustom_;
  bool rejectSubmitted_ = false;
  gui::Clickable rejectSubmitBtn_, rejectCancelBtn_;
  std::string rejectingID_;
  gui::List listScroll_;
  // What rowsToDraw keeps: the rows drawn, their filter and page, and when
  // the pointer last moved. Its address tags the list's hover area.
  struct heldRows {
    std::vector<::viza::incoming_orders::IncomingOrderEntry> rows;
    int filter = -1;
    int page = 0;
    std::uint64_t activity = 0;
    gui::Time lastActive{};
  };
  heldRows held_;

  // The meal-plan collection sub-screen; the banner's open request closes it
  // at the next idle frame.
  gui::Clickable scheduledBtn_;
  std::atomic<bool> leaveScheduled_{false};
  std::atomic<bool> leaveHandoff_{false};
  scheduledPanel scheduled_;
};

// The screen, or null when the module is missing or has no cloud link.
std::shared_ptr<Panel> NewPanel(std::shared_ptr<::viza::incoming_orders::Module> module,
                                std::shared_ptr<events::Bus> bus, gui::Frame* frame,
                                base::Logger logger, PanelOptions opts = {});

}  // namespace viza::ui::incoming_screen
