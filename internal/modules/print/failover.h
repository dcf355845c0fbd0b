// Station-ticket failover: tickets another till did not confirm, which this
// till prints as a duplicate marked DUPLICATE, at once ("auto") or when staff
// ask ("prompt"). Items are kept in print_failovers so a prompt survives a
// restart, and every change is published on "print.failover.changed".
//
// Thread-safety: every FailoverManager operation may be called from any
// thread; one mutex guards the items, and nothing slow runs under it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/timeutil.h"
#include "internal/modules/print/cloud_job.h"
#include "internal/modules/print/render/receipt_payload.h"

namespace viza::print {

inline constexpr std::string_view kTopicFailoverChanged = "print.failover.changed";

// What a raiser hands to FailoverManager::Raise.
struct FailoverRequest {
  std::string JobID;           // empty for a ticket this till failed over itself
  std::string IdempotencyKey;  // the ticket's own key
  std::string StationID;
  std::string StationName;
  std::string OrderNumber;
  std::string HostName;
  std::string Reason;
  std::string Mode;  // "auto", "prompt"; empty: the store's setting
  ReceiptPayload Payload;
};

// One failed-over ticket.
struct FailoverItem {
  std::string JobID;
  std::string IdempotencyKey;
  std::string StationID;
  std::string StationName;
  std::string OrderNumber;
  std::string HostName;
  std::string Reason;
  std::string Mode;
  ReceiptPayload Payload;

  std::string ID;     // "job:<JobID>" or "local:<IdempotencyKey>"
  std::string State;  // "pending", "printing", "printed", "failed", "dismissed"
  std::string Error;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  bool PrinterProblem = false;
  int attempts = 0;
  std::string copyKey;

  std::string ReasonText() const;
};

// The staff text of a reason code; a blank host reads "The station's till".
std::string FailoverReasonText(std::string_view reason, std::string_view hostName);

}  // namespace viza::print
