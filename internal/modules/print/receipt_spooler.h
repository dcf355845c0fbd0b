// The durable receipt print queue (ReceiptSpooler): customer receipts,
// station tickets, cancel and void slips, cloud print jobs. A request is
// stored as one receipt_jobs row per copy (keys K, K:copy:2, ...); workers
// render each job and print it through the ledger when one is attached or
// else the driver, retrying driver failures with capped backoff. It also
// keeps the first stored form of each customer receipt (receipt_snapshots).
//
// Thread-safety: SetActivity and Start are called before any other use and
// Stop once at the end; every other operation may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/modules/print/spooler_common.h"

namespace viza::print {

namespace internal {
template <class T>
class QueueCore;
struct ReceiptQueueTraits;
}  // namespace internal

inline constexpr base::Sentinel kNoReceiptPrinter{"no receipt printer is set up on this till"};
// How far back a receipt that found no printer is printed once one is added:
// a sale still at the counter, not yesterday's.
inline constexpr std::chrono::minutes kNoPrinterRequeueWindow{30};

struct ReceiptSubmitRequest {
  // With a ledger, staff id and name are cleared from the captured attribution.
  bool Unattributed = false;
  // Empty: this is an original, and Submit stores it as such.
  std::string ReprintOf;
  std::string IdempotencyKey;
  // Local or server id; empty lets the worker choose.
  std::string PrinterID;
  std::string StationID;
  ReceiptPayload Payload;
  // Below 1 means 1.
  int Copies = 1;
  // Empty becomes "cloud".
  std::string Source;
};

// The payload of the "receipt.job." topics.
struct ReceiptJobEvent {
  std::string JobID;
  std::string IdempotencyKey;
  std::string PrinterID;
  std::string StationID;
  ReceiptJobStatus Status;
  int Attempts = 0;
  std::string Error;
  std::string Source;
  std::string StationName;
  std::string OrderNumber;
  bool IsStationTicket = false;
  bool IsCancelTicket = false;
  base::Time CreatedAt{};
  // The order the queue published in, process-wide: of one job's events the
  // later has the higher number, even where the ledger counts no attempt.
  // 0 when not known.
  uint64_t Seq = 0;
};

// "receipt.job." and the word for the status ("submitted" for queued).
events::Topic<ReceiptJobEvent> ReceiptJobTopic(std::string_view status);

class ReceiptSpooler {
 public:
  // driver, renderer and bus may be null; clock null is the system clock.
  // receiptCfg is the paper profile of printers without one of their own.
  ReceiptSpooler(ReceiptJobRepo& jobs, PrinterRepo& printers, store::Store& db,
                 drivers::PrinterDriver* driver, const Renderer* renderer, events::Bus* bus,
                 base::Logger logger, SpoolerConfig cfg,
                 ReceiptConfig receiptCfg = DefaultReceiptConfig(),
                 const base::Clock* clock = nullptr);
  ~ReceiptSpooler();
  ReceiptSpooler(const ReceiptSpooler&) = delete;
  ReceiptSpooler& operator=(const ReceiptSpooler&) = delete;

  void SetActivity(SpoolerLedger* ledger);
  SpoolerLedger* Activity() const;

  base::Status Start(const base::Context& ctx);
  void Stop();

  // The ids stored, in copy order. After an error the copies stored before
  // it stay stored and print.
  base::Result<std::vector<std::string>> Submit(const base::Context& ctx,
                                                const ReceiptSubmitRequest& req);
  base::Result<ReceiptJob> GetJob(const base::Context& ctx, std::string_view id);
  base::Result<std::optional<ReceiptJob>> LastPrintedJob(const base::Context& ctx);
  base::Result<ReceiptJob> JobByKey(const base::Context& ctx, std::string_view key);
  base::Result<ReceiptJob> JobByCloudID(const base::Context& ctx, std::string_view cloudJobID);
  // The ledger's state of the job when it has a row, else the job's own
  // status; "" when neither can be read.
  std::string JobState(const base::Context& ctx, std::string_view id);
  // With a ledger, records that a station ticket is due for the order.
  base::Status ExpectStation(const base::Context& ctx, std::string_view orderID,
                             std::string_view stationID);
  CancelResult CancelUnsubmitted(const base::Context& ctx, std::string_view id,
                                 std::string_view reason);
  bool IsLocalPrinter(const base::Context& ctx, std::string_view printerID);
  Attribution CaptureAttribution(const base::Context& ctx, std::string_view source,
                                 std::string_view reprintOf, const Attribution& base);

  // Stores a customer receipt's first form; other payloads are ignored.
  base::Status SaveReceiptOriginal(const base::Context& ctx, const ReceiptPayload& p);
  base::Result<std::optional<ReceiptPayload>> ReceiptOriginal(const base::Context& ctx,
                                                              std::string_view storeID,
                                                              std::string_view saleID);

  const ReceiptConfig& DefaultPaper() const { return receiptCfg_; }
  const SpoolerConfig& Config() const;

  // A printer was added or edited: jobs that found no receipt printer in the
  // last kNoPrinterRequeueWindow are queued again (also on
  // "printer.config.changed" once started).
  void PrinterAdded(const base::Context& ctx) { requeueNoPrinter(ctx); }

  // One retry pass now, on the retry task (as a tick would).
  void KickRetry();
  // Runs one retry pass on the caller's task.
  void RunRetryPass(const base::Context& ctx);
  // Whether every queued job was worked within d.
  bool WaitIdle(std::chrono::nanoseconds d);

 private:
  using Core = internal::QueueCore<internal::ReceiptQueueTraits>;
  base::Result<std::string> choosePrinter(const base::Context& ctx, const ReceiptJob& job);
  // Queues again the recent jobs that failed only for want of a printer.
  void requeueNoPrinter(const base::Context& ctx);
  base::Status saveOriginal(store::Querier& q, const base::Context& ctx, const ReceiptPayload& p);

  ReceiptJobRepo& jobs_;
  PrinterRepo& printers_;
  store::Store& db_;
  const Renderer* renderer_;
  events::Bus* bus_;
  ReceiptConfig receiptCfg_;
  std::unique_ptr<Core> core_;
  events::Unsubscribe unsubPrinters_;
  std::shared_ptr<events::HandlerGate> printersGate_;
};

}  // namespace viza::print
