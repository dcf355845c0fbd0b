// The durable label print queue (Spooler), on the queue core both print
// queues share (queue_core.h; their common declarations are in
// spooler_common.h), and the stored label content's codec.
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
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/modules/print/spooler_common.h"

namespace viza::print {

namespace internal {
template <class T>
class QueueCore;
struct LabelQueueTraits;
}  // namespace internal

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

  void SetActivity(SpoolerLedger* ledger);

  base::Status Start(const base::Context& ctx);
  void Stop();

  // The id of the job stored: none when the key has printed or has a job.
  base::Result<std::vector<std::string>> Submit(const base::Context& ctx, const SubmitRequest& req);
  base::Result<PrintJob> GetJob(const base::Context& ctx, std::string_view id);
  base::Status VoidJob(const base::Context& ctx, std::string_view id, std::string_view reason);
  base::Status PartialVoidJob(const base::Context& ctx, std::string_view id, int n,
                              std::string_view reason);

  // One retry pass now, on the retry task (as a tick would).
  void KickRetry();
  // Runs one retry pass on the caller's task.
  void RunRetryPass(const base::Context& ctx);
  // Whether every queued job was worked within d.
  bool WaitIdle(std::chrono::nanoseconds d);
  const SpoolerConfig& Config() const;

 private:
  using Core = internal::QueueCore<internal::LabelQueueTraits>;

  JobRepo& jobs_;
  PrinterRepo& printers_;
  const Renderer* renderer_;
  std::unique_ptr<Core> core_;
};

}  // namespace viza::print
