// CloudReceiptHandler turns the cloud's print jobs (customer receipts,
// station tickets, amendments, remote test prints) into receipt queue work
// and reports each outcome to the cloud as a job status. It follows its jobs
// through the queue's "receipt.job." events by their local key, withdraws a
// job the cloud cancels while it has not reached the print system, and
// remembers cancels for 30 minutes so a late delivery is not printed.
//
// Thread-safety: SetStoreNameFunc is called before Start; Start and Stop
// from one thread. HandleJob and HandleCancel may run on any thread, several
// at once (the bus delivers on its workers). The bus's deliveries must have
// ended before the handler is destroyed; the destructor waits for running
// test prints.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/print/cloud/cloud_job.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::print {

// The printer of a station for a role ("ticket" or "receipt"); empty when none.
class StationPrinterResolver {
 public:
  virtual ~StationPrinterResolver() = default;
  virtual std::string FindPrinterForStation(std::string_view stationID, std::string_view role) = 0;
};

// Sends one "job.status" report to the cloud.
class JobStatusReporter {
 public:
  virtual ~JobStatusReporter() = default;
  virtual base::Status SendJobStatus(const base::Context& ctx, std::string_view jobID,
                                     std::string_view status, std::string_view errText,
                                     int attempts) = 0;
};

// Prints the test page on a printer given by its local id.
class TestPrinter {
 public:
  virtual ~TestPrinter() = default;
  virtual base::Status TestPrint(const base::Context& ctx, std::string_view printerID) = 0;
};

inline constexpr std::string_view kCloudCancelReason =
    "Rerouted by Brisko; the ordering till prints it instead";
inline constexpr auto kCloudTombstoneTTL = std::chrono::minutes(30);
inline constexpr auto kCloudTestPrintTimeout = std::chrono::seconds(60);

class CloudReceiptHandler {
 public:
  // Runs fn on its own task named name.
  using RunAsync = std::function<void(std::string name, std::function<void()> fn)>;

  // printerRepo, stationResolver, statusReporter and testPrinter may be null;
  // clock null is the system clock; runAsync empty uses base::Go.
  CloudReceiptHandler(ReceiptSpooler& receiptSpooler, PrinterRepo* printerRepo,
                      StationPrinterResolver* stationResolver, JobStatusReporter* statusReporter,
                      events::Bus& bus, base::Logger logger, TestPrinter* testPrinter = nullptr,
                      const base::Clock* clock = nullptr, RunAsync runAsync = {});
  ~CloudReceiptHandler();
  CloudReceiptHandler(const CloudReceiptHandler&) = delete;
  CloudReceiptHandler& operator=(const CloudReceiptHandler&) = delete;

  void Start();
  void Stop();

  void HandleJob(const base::Context& ctx, const CloudJob& job);
  // A job as raw JSON: read with ParseCloudJob, then HandleJob; a job that
  // does not read is logged and dropped without a report.
  void HandleRawJob(const base::Context& ctx, std::string_view raw);
  void HandleCancel(const base::Context& ctx, const std::string& cloudJobID);

  void SetStoreNameFunc(std::function<std::string()> storeName);

 private:
  struct CloudWatch {
    std::string cloudJobID;
    std::string localJobID;
    bool retryingSent = false;
    bool cancelPending = false;
  };
  struct TestPrintRecord {
    std::string status;
    std::string errMsg;
    base::Time at{};
  };
  enum class Known { kYes, kNo, kLookupFailed };

  void onOutcome(const ReceiptJobEvent& e, std::string_view status);

  Known reportKnown(const base::Context& ctx, const std::string& key,
                    const std::string& cloudJobID);
  std::string resolvePrinter(const base::Context& ctx, const CloudJob& job);
  void handleTestPrint(const base::Context& ctx, const CloudJob& job);
  void finishTestPrint(const std::string& cloudJobID, std::string status, std::string errMsg);
  // Removes the watch under key when it still belongs to the job; gives its
  // pending cancel.
  bool forgetWatchLocked(const std::string& key, const std::string& cloudJobID);
  void pruneLocked(base::Time now);
  void reportAttempts(const std::string& jobID, std::string_view status, std::string_view text,
                      int attempts);

  ReceiptSpooler& receiptSpooler_;
  PrinterRepo* printerRepo_;
  StationPrinterResolver* stationResolver_;
  JobStatusReporter* statusReporter_;
  events::Bus& bus_;
  base::Logger logger_;
  std::function<std::string()> storeName_;
  std::vector<events::Unsubscribe> unsubscribe_;
  std::mutex mu_;
  std::map<std::string, CloudWatch> watches_;
  std::map<std::string, base::Time> cancelled_;
  const base::Clock& now_;
  TestPrinter* testPrinter_;
  std::map<std::string, TestPrintRecord> testPrints_;
  RunAsync runAsync_;
  // The handler's lifetime: test prints and status reports run under it, and
  // running test prints end, cancelled, before the handler does.
  base::Context life_;
  base::CancelFunc cancelLife_;
  base::WaitGroup testTasks_;
};

}  // namespace viza::print
