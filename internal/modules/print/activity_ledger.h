// The activity ledger seen by the print queues.
//
// Thread-safety: as Activity's own operations.
#pragma once

#include "internal/modules/print/activity.h"
#include "internal/modules/print/label_spooler.h"

namespace viza::print {

// Lets the print queues reach the activity ledger through the SpoolerLedger interface. Each
// override passes its call on to the one Activity it was built with, so locking, stored state and
// errors are Activity's own. It borrows that Activity by reference, which therefore has to outlive
// it.
class ActivityLedger : public SpoolerLedger {
 public:
  explicit ActivityLedger(Activity& activity) : a_(activity) {}

  Attribution Capture(const base::Context&, std::string_view source, std::string_view reprintOf,
                      const Attribution& base) override {
    return a_.Capture(source, reprintOf, base);
  }
  // More than a question: a workable job whose printer is paused, or a station ticket over 30
  // minutes old without a valid review, is put on hold before false comes back.
  bool CanProcess(const base::Context& ctx, std::string_view jobID, std::string_view queue,
                  std::string_view printerID, base::Time createdAt, bool isStationTicket) override {
    return a_.CanProcess(ctx, jobID, queue, printerID, createdAt, isStationTicket);
  }
  // Blocks through the disk sync and the driver call, and png is passed along as a view, so its
  // bytes must stay valid until this returns.
  base::Status Submit(const base::Context& ctx, std::string_view jobID, std::string_view printerID,
                      std::string_view printerAddress, std::span<const uint8_t> png,
                      const drivers::PrintOpts& opts, const Activity::AcceptedFunc& accepted,
                      const Activity::Handing& handing) override {
    return a_.Submit(ctx, jobID, printerID, printerAddress, png, opts, accepted, handing);
  }
  // May write too: a job found printing becomes unconfirmed and gets false, so that staff check
  // the paper before a reprint.
  bool Recoverable(const base::Context& ctx, std::string_view jobID) override {
    return a_.Recoverable(ctx, jobID);
  }
  CancelResult CancelUnsubmitted(const base::Context& ctx, std::string_view jobID,
                                 std::string_view reason) override {
    return a_.CancelUnsubmitted(ctx, jobID, reason);
  }
  std::optional<std::string> JobState(const base::Context& ctx, std::string_view jobID) override {
    return a_.JobState(ctx, jobID);
  }
  base::Status ExpectStation(const base::Context& ctx, std::string_view orderID,
                             std::string_view stationID) override {
    return a_.ExpectStation(ctx, orderID, stationID);
  }
  base::Status PrintExternal(const base::Context& ctx, std::string_view kind,
                             std::string_view orderID, std::string_view printerID,
                             std::string_view printerAddress, const drivers::PrintOpts& opts,
                             const Activity::PrintFunc& print) override {
    return a_.PrintExternal(ctx, kind, orderID, printerID, printerAddress, opts, print);
  }

 private:
  Activity& a_;
};

}  // namespace viza::print
