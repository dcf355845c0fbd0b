// The durable label print queue (Spooler) and what both print queues share:
// SpoolerConfig, the retry backoff, the permanent-error test, the ledger seam
// and the printer status event they listen to.
//
// A request becomes one print_jobs row carrying all its copies. Workers render
// it once (the PNG is kept in the row), print it through the ledger when one
// is attached or else the driver, and retry driver failures with capped
// exponential backoff. Unfinished jobs are taken up again at Start.
//
// Thread-safety: SetActivity and Start are called before any other use and
// Stop once at the end; Submit, GetJob and the voiding operations may be
// called from any thread while the queue runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/jobs.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/render/receipt_payload.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/modules/print/spool_queue.h"

namespace viza::print {

// The payload of "printer.status.changed".
struct PrinterStatusEvent {
  std::string PrinterID;
  drivers::PrinterStatus Status;
};

inline constexpr events::Topic<PrinterStatusEvent> kTopicPrinterStatusChanged{
    "printer.status.changed"};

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
  // the job's status already.
  virtual base::Status Submit(const base::Context& ctx, std::string_view jobID,
                              std::string_view printerID, std::string_view printerAddress,
                              std::span<const uint8_t> png, const drivers::PrintOpts& opts) = 0;
  // Whether a job found rendering or printing at start may run again.
  virtual bool Recoverable(const base::Context& ctx, std::string_view jobID) = 0;
  virtual CancelResult CancelUnsubmitted(const base::Context& ctx, std::string_view jobID,
                                         std::string_view reason) = 0;
  // The job's ledger state; none when the ledger has no row for it.
  virtual std::optional<std::string> JobState(const base::Context& ctx,
                                              std::string_view jobID) = 0;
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

// The label content stored in a job's payload, and the label geometry.
base::Result<std::string> MarshalLabelPayload(const LabelPayload& p);
// Lenient: keys without regard to case, unknown keys ignored; text that does
// not parse gives the fields read so far and no error.
LabelPayload UnmarshalLabelPayload(std::string_view json);
base::Result<std::string> MarshalLabelSpec(const LabelSpec& s);
LabelSpec UnmarshalLabelSpec(std::string_view json);

struct SubmitRequest {
  std::string ReprintOf;
  std::string IdempotencyKey;
  std::string PrinterID;
  LabelPayload Payload;
  print::LabelSpec LabelSpec;
  // Below 1 means 1.
  int Copies = 1;
  // Each stored as NULL when empty.
  std::string BatchID;
  std::string ItemType;
  std::string ItemPublicID;
  std::string PrintDate;
};

// The payload of the "print.job." topics.
struct PrintJobEvent {
  std::string JobID;
  std::string IdempotencyKey;
  std::string PrinterID;
  JobStatus Status;
  int Attempts = 0;
  std::string Error;
};

// "print.job." and the word for the status ("submitted" for pending).
events::Topic<PrintJobEvent> PrintJobTopic(std::string_view status);

class Spooler {
 public:
  // driver, renderer and bus may be null (no printing, no rendering, no
  // events); clock null is the system clock. The references outlive the queue.
  Spooler(JobRepo& jobs, PrinterRepo& printers, drivers::PrinterDriver* driver,
          const Renderer* renderer, events::Bus* bus, base::Logger logger, SpoolerConfig cfg,
          const base::Clock* clock = nullptr);
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  void SetActivity(SpoolerLedger* ledger) { ledger_ = ledger; }

  base::Status Start(const base::Context& ctx);
  void Stop();

  // The id of the job stored: none when the key has printed or has a job.
  base::Result<std::vector<std::string>> Submit(const base::Context& ctx, const SubmitRequest& req);
  base::Result<PrintJob> GetJob(const base::Context& ctx, std::string_view id);
  base::Status VoidJob(const base::Context& ctx, std::string_view id, std::string_view reason);
  base::Status PartialVoidJob(const base::Context& ctx, std::string_view id, int n,
                              std::string_view reason);

  // One retry pass now, on the retry task (as a tick would).
  void KickRetry() { queue_.Kick(); }
  // Runs one retry pass on the caller's task.
  void RunRetryPass(const base::Context& ctx);
  // Whether every queued job was worked within d.
  bool WaitIdle(std::chrono::nanoseconds d) { return queue_.WaitIdle(d); }
  const SpoolerConfig& Config() const { return cfg_; }

 private:
  void enqueue(const std::string& id);
  void process(const base::Context& ctx, const std::string& id);
  void setStatus(const base::Context& ctx, PrintJob& job, std::string_view status);
  void handleError(const base::Context& ctx, PrintJob& job, const base::Error& err, bool permanent);
  void publish(const base::Context& ctx, const PrintJob& job, std::string_view errText);
  void recover(const base::Context& ctx);
  base::Status onPrinterStatusChanged(const base::Context& ctx, const PrinterStatusEvent& e);

  SpoolerLedger* ledger_ = nullptr;
  JobRepo& jobs_;
  PrinterRepo& printers_;
  drivers::PrinterDriver* driver_;
  const Renderer* renderer_;
  events::Bus* bus_;
  base::Logger logger_;
  SpoolerConfig cfg_;
  const base::Clock& clock_;
  internal::SpoolQueue queue_;
  events::Unsubscribe unsubscribe_;
};

}  // namespace viza::print
