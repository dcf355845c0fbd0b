// Loading the open order and the five order actions against the incoming
// orders service. An action is two halves: send (on a task: the cloud call,
// and a decided order leaves the tracker) and report (its outcome written
// into the detail store for the order it was made for, and the reload that
// follows a success). The screen runs them as one gui::Action per order;
// the do* members run both halves on the caller's task.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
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
  // Loads order id again where the screen runs its slow work.
  using Reload = std::function<void(const std::string& id)>;

  // module, service and ds outlive the runner; redraw and reload may be
  // empty (no redraw; a success's reload runs on the caller's task).
  orderActions(::viza::incoming_orders::Module& module, ::viza::incoming_orders::Service& service,
               detailStore& ds, base::Logger logger, std::function<void()> redraw, Reload reload);

  void fetchDetail(const base::Context& ctx, const std::string& id);
  // One order action: what it sends, and what staff are told.
  struct step {
    // As the busy control reads: "Accepting…".
    std::string running;
    // Followed by the error.
    std::string failurePrefix;
    std::string success;
    bool dropFromTracker = false;
    std::function<base::Status(const base::Context& ctx, const std::string& storeID)> call;
  };
  step acceptStep(const std::string& id);
  step rejectStep(const std::string& id, const std::string& reason);
  step acknowledgeStep(const std::string& id);
  step restockStep(const std::string& id);
  step fulfillmentStep(const std::string& id, const std::string& action);

  base::Status send(const base::Context& ctx, const std::string& id, const step& s);
  // What staff are told of st; shown on the order when it is still open
  // (then a success reloads it), else false.
  std::string outcomeText(const step& s, const base::Status& st) const;
  bool report(const base::Context& ctx, const std::string& id, const step& s,
              const base::Status& st);

  void doAccept(const base::Context& ctx, const std::string& id);
  void doReject(const base::Context& ctx, const std::string& id, const std::string& reason);
  void doAcknowledge(const base::Context& ctx, const std::string& id);
  void doRestockAndAccept(const base::Context& ctx, const std::string& id);
  void doFulfillmentTransition(const base::Context& ctx, const std::string& id,
                               const std::string& action);

 private:
  void run(const base::Context& ctx, const std::string& id, const step& s);
  void redraw() const;

  ::viza::incoming_orders::Module& module_;
  ::viza::incoming_orders::Service& service_;
  detailStore& ds_;
  base::Logger logger_;
  std::function<void()> redraw_;
  Reload reload_;
};

}  // namespace viza::ui::incoming_screen
