// What both print queues (the label Spooler and the ReceiptSpooler) share:
// their settings, the retry backoff, the permanent-error test, the printer
// status event they listen to, and the seam to the print activity ledger.
//
// Thread-safety: plain values and pure functions; SpoolerLedger's contract
// is the ledger's own (every operation may be called from any thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/model/attribution.h"

namespace viza::print {

// The payload of "printer.status.changed".
struct PrinterStatusEvent {
  std::string PrinterID;
  drivers::PrinterStatus Status;
};

inline constexpr events::Topic<PrinterStatusEvent> kTopicPrinterStatusChanged{
    "printer.status.changed"};
// A printer was added or edited (never sent for a deletion). No payload.
inline constexpr events::Topic<void> kTopicPrinterConfigChanged{"printer.config.changed"};

// The settings of both print queues; a value below 1 takes its default.
struct SpoolerConfig {
  int Workers = 2;
  int MaxRetries = 20;
  std::chrono::nanoseconds RetryBase = std::chrono::seconds(2);
  std::chrono::nanoseconds RetryCap = std::chrono::seconds(60);
  std::chrono::nanoseconds RetryTickInterval = std::chrono::seconds(5);
};
SpoolerConfig SpoolerConfigWithDefaults(SpoolerConfig cfg);

// min(RetryCap, RetryBase × 2^k), k = min(max(attempts − 1, 0), 5); attempts
// counts the failure that just happened.
std::chrono::nanoseconds RetryBackoff(const SpoolerConfig& cfg, int attempts);

// Whether a print error's text names a failure that retrying cannot cure.
bool IsPermanentPrintError(std::string_view errText);

// What a print queue logs. The two queues word them alike, each with its own
// nouns, so the texts are made once from those nouns.
struct QueueLogTexts {
  std::string Started, Stopped, ChannelFull, Retrying, Failed, Deferred, ImageFailed, StatusFailed,
      KeyFailed, RetryReadyFailed, RetryingForPrinterFailed, RequeueOnline, ResumeFailed, Resuming;
};
// The label queue's texts ("print spooler started") and the receipt
// queue's ("receipt spooler started").
QueueLogTexts LabelQueueLogTexts();
QueueLogTexts ReceiptQueueLogTexts();

// The result of withdrawing a job that has not reached the print system.
// The state a cancelled job ended in, and why not when it could not be.
using CancelResult = CancelOutcome;

// What the queues use of the print activity ledger. The ledger decides the
// outcome of a print handed to Submit and sets the job's row itself.
class SpoolerLedger {
 public:
  virtual ~SpoolerLedger() = default;

  // The identity stamped on a new print.
  virtual Attribution Capture(const base::Context& ctx, std::string_view source,
                              std::string_view reprintOf, const Attribution& base) = 0;
  // Admission of a job to printing; false leaves it to the ledger (held or not runnable).
  virtual bool CanProcess(const base::Context& ctx, std::string_view jobID, std::string_view queue,
                          std::string_view printerID, base::Time createdAt,
                          bool isStationTicket) = 0;
  // The tracked hand-over of a rendered job; on an error the ledger has set
  // the job's status already. handing, when the ledger runs it, writes the
  // queue's state of the job in the ledger's synced commit before the
  // hand-over; accepted writes its record of the print in the ledger's
  // commit of the result.
  virtual base::Status Submit(const base::Context& ctx, std::string_view jobID,
                              std::string_view printerID, std::string_view printerAddress,
                              std::span<const uint8_t> png, const drivers::PrintOpts& opts,
                              const Activity::AcceptedFunc& accepted,
                              const Activity::Handing& handing) = 0;
  // Whether a job found rendering or printing at start may run again.
  virtual bool Recoverable(const base::Context& ctx, std::string_view jobID) = 0;
  virtual CancelResult CancelUnsubmitted(const base::Context& ctx, std::string_view jobID,
                                         std::string_view reason) = 0;
  // The job's ledger state; none when the ledger has no row for it.
  virtual std::optional<std::string> JobState(const base::Context& ctx, std::string_view jobID) = 0;
  // Records that a station ticket is due for the order.
  virtual base::Status ExpectStation(const base::Context& ctx, std::string_view orderID,
                                     std::string_view stationID) = 0;
  // Records and submits a one-shot output (a test page).
  virtual base::Status PrintExternal(const base::Context& ctx, std::string_view kind,
                                     std::string_view orderID, std::string_view printerID,
                                     std::string_view printerAddress,
                                     const drivers::PrintOpts& opts,
                                     const Activity::PrintFunc& print) = 0;
};

}  // namespace viza::print
