/*
 * Loads an order into the detail store and sends staff decisions about it to the incoming orders
 * service. Each action is first described as a step, which holds its texts and the service call as
 * a closure; run passes the step through send, which gives a status, and then through report,
 * which writes that status on the order and reloads it after a success. The detail store is the
 * shared state, and each write to it names the order, so a late result can be matched against the
 * one now open. Loading goes in stages, with a redraw after each one.
 */
#include "internal/ui/panels/incoming_orders/order_actions.h"

#include <memory>
#include <utility>

namespace viza::ui::incoming_screen {

using ::viza::incoming_orders::IncomingOrderDetail;

std::string fulfillmentStepLabel(std::string_view action) {
  struct Row {
    std::string_view value;
    std::string_view label;
  };
  // A step missing from this table still works: it is shown, and used in the action's messages, by
  // its raw value.
  static constexpr Row kRows[] = {
      {"mark_processing", "Start Preparing"}, {"mark_ready_for_pickup", "Ready for Pickup"},
      {"mark_in_transit", "Mark In Transit"}, {"mark_packed", "Mark Packed"},
      {"mark_fulfilled", "Mark Fulfilled"},
  };
  for (const Row& r : kRows) {
    if (r.value == action) return std::string(r.label);
  }
  return std::string(action);
}

orderActions::orderActions(::viza::incoming_orders::Module& module,
                           ::viza::incoming_orders::Service& service, detailStore& ds,
                           base::Logger logger, std::function<void()> redraw, Reload reload)
    : module_(module),
      service_(service),
      ds_(ds),
      logger_(std::move(logger)),
      redraw_(std::move(redraw)),
      reload_(std::move(reload)) {}

void orderActions::redraw() const {
  // Calling an empty std::function throws, and the callback is allowed to be empty.
  if (redraw_) redraw_();
}

void orderActions::fetchDetail(const base::Context& ctx, const std::string& id) {
  // An order without an id cannot be asked for.
  if (id.empty()) return;
  // Comes before the store lookup, so the screen shows the order as loading at once and a failed
  // lookup has an entry to be written to.
  ds_.beginLoad(id);
  redraw();
  auto storeID = module_.StoreID(ctx);
  if (!storeID.ok()) {
    // An unpaired till is told to staff but not logged; only a failed service call below leaves a
    // warning.
    ds_.failLoad(id, std::string(kNotPairedDetailText));
    redraw();
    return;
  }
  auto detail = service_.GetIncomingOrderDetail(ctx, *storeID, id);
  if (!detail.ok()) {
    ds_.failLoad(id, detail.error().Message());
    logger_.Warn("incoming order detail load failed",
                 {{"entry_id", id}, {"error", detail.error().Message()}});
    redraw();
    return;
  }
  // The detail is stored as a shared constant object, so readers can hold on to it while a later
  // load puts another in its place.
  ds_.finishLoad(id, std::make_shared<const IncomingOrderDetail>(std::move(detail).value()));
  redraw();
  // Asked for only after the detail is on screen. If it fails, the order stays usable without its
  // events, and the error goes to the debug log alone.
  auto timeline = service_.GetTimeline(ctx, *storeID, id);
  if (!timeline.ok()) {
    logger_.Debug("incoming order timeline load failed",
                  {{"entry_id", id}, {"error", timeline.error().Message()}});
    return;
  }
  ds_.setTimeline(id, std::move(timeline).value());
  redraw();
}

base::Status orderActions::send(const base::Context& ctx, const std::string& id, const step& s) {
  auto storeID = module_.StoreID(ctx);
  // Staff pressed a button: say why nothing was sent.
  if (!storeID.ok()) return base::Error(std::string(kNotPairedDetailText));
  // Returning here keeps an order whose call failed in the tracker.
  if (base::Status st = s.call(ctx, *storeID); !st.ok()) return st;
  if (s.dropFromTracker) {
    // The module may have no tracker; the local copy is tested and then used, so both steps see
    // the same one.
    if (auto tracker = module_.Tracker()) tracker->Remove(id);
  }
  return {};
}

std::string orderActions::outcomeText(const step& s, const base::Status& st) const {
  // For an accept on an unpaired till this gives "Accept failed: This terminal isn't paired to a
  // store."
  return st.ok() ? s.success : s.failurePrefix + st.error().Message();
}

bool orderActions::report(const base::Context& ctx, const std::string& id, const step& s,
                          const base::Status& st) {
  // Staff who went back or opened another order meanwhile stay where they are.
  const bool shown = ds_.setActionResult(id, outcomeText(s, st), !st.ok());
  // A failure does not reload, so the order stays as it was beside the error. A result that was
  // not shown does not reload either, as that would reopen an order staff have left.
  if (shown && st.ok()) {
    if (reload_) {
      reload_(id);
    } else {
      fetchDetail(ctx, id);
    }
  }
  redraw();
  return shown;
}

void orderActions::run(const base::Context& ctx, const std::string& id, const step& s) {
  if (id.empty()) return;
  // send is an argument of report, so it has finished before report begins.
  report(ctx, id, s, send(ctx, id, s));
}

orderActions::step orderActions::acceptStep(const std::string& id) {
  // The id is captured by value because the step may run later on another task; this is captured
  // as a pointer, so the step must not outlive the runner. The true marks a decided order, which
  // leaves the tracker.
  return {"Accepting\u2026", "Accept failed: ", "Order accepted", true,
          [this, id](const base::Context& ctx, const std::string& store) {
            return service_.AcceptOrder(ctx, store, id);
          }};
}

orderActions::step orderActions::rejectStep(const std::string& id, const std::string& reason) {
  return {"Rejecting\u2026", "Reject failed: ", "Order rejected", true,
          [this, id, reason](const base::Context& ctx, const std::string& store) {
            return service_.RejectOrder(ctx, store, id, reason);
          }};
}

orderActions::step orderActions::acknowledgeStep(const std::string& id) {
  return {"Acknowledging\u2026", "Acknowledge failed: ", "Order acknowledged", true,
          [this, id](const base::Context& ctx, const std::string& store) {
            return service_.AcknowledgeOrder(ctx, store, id);
          }};
}

orderActions::step orderActions::restockStep(const std::string& id) {
  // Reads like a plain accept while it runs and when it succeeds; only the failure text and the
  // service call differ.
  return {"Accepting\u2026", "Couldn't accept: ", "Order accepted", true,
          [this, id](const base::Context& ctx, const std::string& store) {
            return service_.RestockAndAccept(ctx, store, id);
          }};
}

orderActions::step orderActions::fulfillmentStep(const std::string& id, const std::string& action) {
  const std::string label = fulfillmentStepLabel(action);
  // For mark_packed the texts are "Mark Packed…", "Mark Packed failed: " and "Mark Packed — done".
  // The false leaves the tracker alone, as a fulfilment step does not decide the order.
  return {label + "\u2026", label + " failed: ", label + " \u2014 done", false,
          [this, id, action](const base::Context& ctx, const std::string& store) {
            return service_.TransitionFulfillment(ctx, store, id, action);
          }};
}

void orderActions::doAccept(const base::Context& ctx, const std::string& id) {
  run(ctx, id, acceptStep(id));
}

void orderActions::doReject(const base::Context& ctx, const std::string& id,
                            const std::string& reason) {
  run(ctx, id, rejectStep(id, reason));
}

void orderActions::doAcknowledge(const base::Context& ctx, const std::string& id) {
  run(ctx, id, acknowledgeStep(id));
}

void orderActions::doRestockAndAccept(const base::Context& ctx, const std::string& id) {
  run(ctx, id, restockStep(id));
}

void orderActions::doFulfillmentTransition(const base::Context& ctx, const std::string& id,
                                           const std::string& action) {
  run(ctx, id, fulfillmentStep(id, action));
}

}  // namespace viza::ui::incoming_screen
