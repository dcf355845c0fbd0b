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
                           base::Logger logger, std::function<void()> redraw, Spawn spawn)
    : module_(module),
      service_(service),
      ds_(ds),
      logger_(std::move(logger)),
      redraw_(std::move(redraw)),
      spawn_(std::move(spawn)) {}

void orderActions::redraw() const {
  if (redraw_) redraw_();
}

bool orderActions::busy(std::string_view id) const {
  std::lock_guard lock(mu_);
  return inFlight_.contains(id);
}

void orderActions::fetchDetail(const base::Context& ctx, const std::string& id) {
  // An order without an id cannot be asked for.
  if (id.empty()) return;
  ds_.beginLoad(id);
  redraw();
  auto storeID = module_.StoreID(ctx);
  if (!storeID.ok()) {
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
  ds_.finishLoad(id, std::make_shared<const IncomingOrderDetail>(std::move(detail).value()));
  redraw();
  auto timeline = service_.GetTimeline(ctx, *storeID, id);
  if (!timeline.ok()) {
    logger_.Debug("incoming order timeline load failed",
                  {{"entry_id", id}, {"error", timeline.error().Message()}});
    return;
  }
  ds_.setTimeline(id, std::move(timeline).value());
  redraw();
}

void orderActions::run(const base::Context& ctx, const std::string& id,
                       const std::string& failurePrefix, const std::string& success,
                       bool dropFromTracker, const Call& call) {
  if (id.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!inFlight_.insert(id).second) {
      logger_.Debug("incoming order action already under way", {{"entry_id", id}});
      return;
    }
  }
  auto done = [&] {
    std::lock_guard lock(mu_);
    inFlight_.erase(id);
  };
  auto storeID = module_.StoreID(ctx);
  if (!storeID.ok()) {
    // Staff pressed a button: say why nothing was sent.
    done();
    ds_.setActionResult(id, failurePrefix + std::string(kNotPairedDetailText), true);
    redraw();
    return;
  }
  base::Status st = call(*storeID);
  done();
  if (!st.ok()) {
    ds_.setActionResult(id, failurePrefix + st.error().Message(), true);
    redraw();
    return;
  }
  if (dropFromTracker) {
    if (auto tracker = module_.Tracker()) tracker->Remove(id);
  }
  // Staff who went back or opened another order meanwhile stay where they are.
  if (ds_.setActionResult(id, success, false)) {
    auto reload = [this, ctx, id] { fetchDetail(ctx, id); };
    if (spawn_) {
      spawn_("incomingOrders.reloadDetail", reload);
    } else {
      reload();
    }
  }
  redraw();
}

void orderActions::doAccept(const base::Context& ctx, const std::string& id) {
  run(ctx, id, "Accept failed: ", "Order accepted", true,
      [&](const std::string& store) { return service_.AcceptOrder(ctx, store, id); });
}

void orderActions::doReject(const base::Context& ctx, const std::string& id,
                            const std::string& reason) {
  run(ctx, id, "Reject failed: ", "Order rejected", true,
      [&](const std::string& store) { return service_.RejectOrder(ctx, store, id, reason); });
}

void orderActions::doAcknowledge(const base::Context& ctx, const std::string& id) {
  run(ctx, id, "Acknowledge failed: ", "Order acknowledged", true,
      [&](const std::string& store) { return service_.AcknowledgeOrder(ctx, store, id); });
}

void orderActions::doRestockAndAccept(const base::Context& ctx, const std::string& id) {
  run(ctx, id, "Couldn't accept: ", "Order accepted", true,
      [&](const std::string& store) { return service_.RestockAndAccept(ctx, store, id); });
}

void orderActions::doFulfillmentTransition(const base::Context& ctx, const std::string& id,
                                           const std::string& action) {
  const std::string label = fulfillmentStepLabel(action);
  run(ctx, id, label + " failed: ", label + " \u2014 done", false, [&](const std::string& store) {
    return service_.TransitionFulfillment(ctx, store, id, action);
  });
}

}  // namespace viza::ui::incoming_screen
