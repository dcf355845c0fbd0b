// Loading the open order and the five order actions, each run on the
// caller's task against the incoming orders service, their outcome written
// into the detail store.
//
// An action reports on the order it was made for only: an outcome that
// arrives after staff went back or opened another order is dropped, and so
// is the reload that follows a success. One action at a time per order: a
// click while that order's action runs is dropped.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/ui/panels/incoming_orders/detail_store.h"

namespace viza::ui::incoming_screen {

inline constexpr std::string_view kNotPairedDetailText = "This terminal isn't paired to a store.";

// The staff label of a fulfilment step; an unknown value as it stands.
std::string fulfillmentStepLabel(std::string_view action);

class orderActions {
 public:
  // Starts fn on a task of the screen's own lifetime.
  using Spawn = std::function<void(std::string name, std::function<void()> fn)>;

  // module, service and ds outlive the runner; redraw and spawn may be
  // empty (no redraw; a success's reload runs on the caller's task).
  orderActions(::viza::incoming_orders::Module& module, ::viza::incoming_orders::Service& service,
               detailStore& ds, base::Logger logger, std::function<void()> redraw, Spawn spawn);

  void fetchDetail(const base::Context& ctx, const std::string& id);
  void doAccept(const base::Context& ctx, const std::string& id);
  void doReject(const base::Context& ctx, const std::string& id, const std::string& reason);
  void doAcknowledge(const base::Context& ctx, const std::string& id);
  void doRestockAndAccept(const base::Context& ctx, const std::string& id);
  void doFulfillmentTransition(const base::Context& ctx, const std::string& id,
                               const std::string& action);

  // Whether an action for id is under way.
  bool busy(std::string_view id) const;

 private:
  using Call = std::function<base::Status(const std::string& storeID)>;
  // The one pattern of every action; failurePrefix is followed by the error.
  void run(const base::Context& ctx, const std::string& id, const std::string& failurePrefix,
           const std::string& success, bool dropFromTracker, const Call& call);
  void redraw() const;

  ::viza::incoming_orders::Module& module_;
  ::viza::incoming_orders::Service& service_;
  detailStore& ds_;
  base::Logger logger_;
  std::function<void()> redraw_;
  Spawn spawn_;

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> inFlight_;
};

}  // namespace viza::ui::incoming_screen
