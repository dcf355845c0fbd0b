/*
 * Turns print jobs into labelled station tickets for one order. Construction and Apply both derive
 * the label through KitchenTicketState, and Summary joins the stored labels, so a job reads the
 * same whether it came first or as an update.
 */
#include "internal/modules/incoming_orders/kitchen_send.h"

#include "internal/base/utf8.h"

namespace viza::incoming_orders {

// Any recognised failover state hides the status: "pending" with status "printed" still needs
// attention. Unrecognised failover values fall through to the status, and an unrecognised status
// reads as "sent".
std::pair<std::string, bool> KitchenTicketState(const print::CloudJob& job) {
  const std::string& f = job.FailoverState;
  if (f == "failed") return {"failed on this till too", true};
  if (f == "pending") return {"not confirmed \u2014 reprint offered here", true};
  if (f == "printed") return {"printed here (duplicate)", false};
  if (f == "dismissed") return {"not printed (dismissed)", true};
  if (f == "unavailable") return {"not printed", true};
  const std::string& s = job.Status;
  if (s == "failed") return {"failed", true};
  if (s == "printed") return {"printed", false};
  if (s == "retrying") return {"printer problem", true};
  if (s == "cancelled") return {"rerouted", false};
  if (s == "dispatched") return {"received, printing", false};
  return {"sent", false};
}

KitchenSend::KitchenSend(std::string entryID, const std::vector<print::CloudJob>& jobs)
    : entryID_(std::move(entryID)) {
  tickets_.reserve(jobs.size());
  for (const auto& job : jobs) {
    kitchenTicket t;
    t.jobID = job.ID;
    t.station = std::string(base::TrimUnicodeSpace(job.StationName));
    if (t.station.empty()) t.station = "Station";
    auto [state, bad] = KitchenTicketState(job);
    t.state = std::move(state);
    t.bad = bad;
    tickets_.push_back(std::move(t));
  }
}

std::unique_ptr<KitchenSend> NewKitchenSend(std::string entryID,
                                            const std::vector<print::CloudJob>& jobs) {
  return std::make_unique<KitchenSend>(std::move(entryID), jobs);
}

bool KitchenSend::Apply(const print::CloudJob& update) {
  std::lock_guard lock(mu_);
  for (auto& t : tickets_) {
    if (t.jobID != update.ID) continue;
    auto [state, bad] = KitchenTicketState(update);
    // Comparing labels is enough, since each label goes with one fixed attention flag. Updates
    // that map to the same label therefore report no change.
    if (state == t.state) return false;
    t.state = std::move(state);
    t.bad = bad;
    return true;
  }
  return false;
}

// Attention is set if at least one ticket is bad. With no tickets only the heading is returned,
// without attention.
std::pair<std::string, bool> KitchenSend::Summary() const {
  std::lock_guard lock(mu_);
  std::string line = "Station tickets \u2014 ";
  bool attention = false;
  for (size_t i = 0; i < tickets_.size(); ++i) {
    if (i > 0) line += " \u00b7 ";
    line += tickets_[i].station;
    line += ": ";
    line += tickets_[i].state;
    attention = attention || tickets_[i].bad;
  }
  return {line, attention};
}

}  // namespace viza::incoming_orders
