// The station tickets of one online order sent to the kitchen, followed as
// the cloud's print-job updates arrive, with a one-line summary for staff.
//
// Thread-safety: Apply and Summary take the value's lock for their whole run;
// EntryID reads a field fixed at construction.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/modules/print/cloud/cloud_job.h"

namespace viza::incoming_orders {

struct kitchenTicket {
  std::string jobID;
  std::string station;  // trimmed; "Station" when the job names none
  std::string state;    // staff-facing label
  bool bad = false;     // the state needs attention
};

class KitchenSend {
 public:
  KitchenSend(std::string entryID, const std::vector<print::CloudJob>& jobs);
  KitchenSend(const KitchenSend&) = delete;
  KitchenSend& operator=(const KitchenSend&) = delete;

  const std::string& EntryID() const { return entryID_; }
  // True when a ticket's state changed.
  bool Apply(const print::CloudJob& update);
  // The summary line, and whether any ticket needs attention.
  std::pair<std::string, bool> Summary() const;

 private:
  mutable std::mutex mu_;
  const std::string entryID_;
  std::vector<kitchenTicket> tickets_;
};

// One ticket per job, in list order.
std::unique_ptr<KitchenSend> NewKitchenSend(std::string entryID,
                                            const std::vector<print::CloudJob>& jobs);

// The staff-facing label of a job and whether it needs attention: the
// failover state first, then the status.
std::pair<std::string, bool> KitchenTicketState(const print::CloudJob& job);

}  // namespace viza::incoming_orders
