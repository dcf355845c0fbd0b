// The print activity ledger: one print_activity row for every piece of print
// work this till hands, or means to hand, to the operating system, and the
// print path that moves those rows: admission of queued jobs, the tracked
// hand-over of rendered images, one-shot outputs, the staff queue controls
// with their audit trail, the reads for the screens and the cloud upload,
// and the monitor that follows each "Brisko-<job id>" document in the
// operating system's queue.
//
// Label and receipt jobs get and update their rows through the triggers of
// the job tables; the ledger changes a queued job's state in its own job
// table so that both agree.
//
// Thread-safety: every operation may be called from any thread. One mutex
// serialises the changing operations (CanProcess, Submit, PrintExternal's
// submission, Pause, Release, Cancel, CancelUnsubmitted, CancelWaiting,
// RetryWaiting and the monitor's hold step) and is held through each call to
// the operating system, so a control may wait up to 35 s behind a print.
// Submit lets it go while the disk syncs its submitting state, so another
// worker may admit its next job meanwhile; a Cancel of that job waits for its
// hand-over to end.
// Reads, Capture, Paused, Recoverable, ExpectStation, Acknowledge and the
// monitor's status updates run without it; the monitor's updates apply only
// while the row's revision is unchanged. Code that runs under the mutex (the
// driver, the capture function, a print function) must not call a locking
// operation of the same ledger: on the same thread such a call fails with
// kLedgerReentered instead of deadlocking; from another thread it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/job_store.h"
#include "internal/modules/print/model/attribution.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"

namespace viza::print {

// The states of a print_activity row.
inline constexpr std::string_view kActivityQueued = "queued";
inline constexpr std::string_view kActivityRendering = "rendering";
inline constexpr std::string_view kActivityPrinting = "printing";
inline constexpr std::string_view kActivityRetrying = "retrying";
inline constexpr std::string_view kActivityHeld = "held";
inline constexpr std::string_view kActivitySubmitting = "submitting";
inline constexpr std::string_view kActivitySubmitted = "submitted";
inline constexpr std::string_view kActivityProcessing = "processing";
inline constexpr std::string_view kActivityCompleted = "completed";
inline constexpr std::string_view kActivityFailed = "failed";
inline constexpr std::string_view kActivityCancelled = "cancelled";
inline constexpr std::string_view kActivityUnconfirmed = "unconfirmed";
inline constexpr std::string_view kActivitySkipped = "skipped";
inline constexpr std::string_view kActivityVoided = "voided";
inline constexpr std::string_view kActivityExpected = "expected";

// The queues a row belongs to.
inline constexpr std::string_view kActivityQueueLabel = "label";
inline constexpr std::string_view kActivityQueueReceipt = "receipt";
inline constexpr std::string_view kActivityQueueExternal = "external";
inline constexpr std::string_view kActivityQueueExpectation = "expectation";

// No ledger row (or, for a change, no job row) for the job id.
inline constexpr base::Sentinel kActivityJobNotFound{"print job not found"};
// A locking operation was called from code already running under the mutex.
inline constexpr base::Sentinel kLedgerReentered{
    "print ledger called again from inside one of its own operations"};

inline constexpr base::Sentinel kOnlyHeldCanBeReleased{"only held work can be released"};
inline constexpr base::Sentinel kResumePrinterFirst{"resume this printer before releasing a job"};
inline constexpr base::Sentinel kResumeInOSQueue{"resume this job in the OS print queue"};
inline constexpr base::Sentinel kOSResumeUnconfirmed{"OS resume could not be confirmed"};
inline constexpr base::Sentinel kOSJobUnidentified{
    "OS job cannot be identified; open the operating system print queue"};
inline constexpr base::Sentinel kOSCancelUnconfirmed{
    "OS cancellation could not be confirmed; check the printer queue"};
inline constexpr base::Sentinel kOnlyRetryingCanBeExpedited{
    "only waiting retries can be expedited"};
inline constexpr base::Sentinel kPrinterQueuePaused{"printer queue is paused"};
inline constexpr base::Sentinel kOldStationTicketHeld{"old station ticket held for review"};
inline constexpr base::Sentinel kPrinterUnavailableRetained{
    "printer unavailable; job retained in Viza"};
inline constexpr base::Sentinel kPrinterUnavailableNoOutput{
    "printer unavailable; no output submitted"};

// The row reasons shown to staff.
inline constexpr std::string_view kReasonPaused = "Printer queue paused";
inline constexpr std::string_view kReasonStationDelayed =
    "Station ticket delayed more than 30 minutes; review before release";
inline constexpr std::string_view kReasonStationTooOld =
    "Station ticket older than 30 minutes; staff review required";
inline constexpr std::string_view kReasonRetained = "Printer unavailable; retained in Viza";
inline constexpr std::string_view kReasonNoOutput = "Printer unavailable; no output submitted";
inline constexpr std::string_view kReasonUnsupported =
    "Direct output unsupported; no job submitted";
inline constexpr std::string_view kReasonUncertain =
    "Submission outcome is uncertain; review before reprinting";
inline constexpr std::string_view kReasonInterrupted =
    "Interrupted printing; review before reprinting";
inline constexpr std::string_view kReasonNoTracking = "No job-level confirmation available";
inline constexpr std::string_view kReasonOSHeld = "Old station ticket held in OS queue for review";
inline constexpr std::string_view kReasonOSReleased = "Staff released OS-held job";
inline constexpr std::string_view kReasonStaffCancel = "Cancelled by staff";
inline constexpr std::string_view kReasonOSCancel =
    "OS accepted cancellation; paper already printed cannot be recalled";
inline constexpr std::string_view kReasonWaitingCancelled = "Waiting work cancelled by staff";

// One row as read; MarshalPrintActivity gives the uploaded JSON form.
struct PrintActivity {
  std::string JobID;
  std::string Queue;
  print::Attribution Attribution;
  std::string Kind;
  int Copies = 1;
  std::string OrderID;
  std::string StationID;
  // The local id when the printers table knows the stored id; else as stored.
  std::string PrinterID;
  std::string PrinterName;
  std::string Status;
  int Attempts = 0;
  // At most 1,000 code points.
  std::string Reason;
  std::string OSRef;
  std::string PrinterAddress;  // not serialised
  std::string CompletionSource;
  bool SubmissionConfirmed = false;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Revision = 0;
  std::optional<base::Time> ReviewedUntil;  // not serialised
  // What the job prints, read from its payload (not serialised): the order
  // number of a receipt or ticket, the product of a label; "void" or
  // "cancel" for those slips; a ticket's station.
  std::string Subject;
  std::string Document;
  std::string StationName;
};

base::Result<std::string> MarshalPrintActivity(const PrintActivity& a);

// CancelUnsubmitted's state after the call, with its error.
struct CancelOutcome {
  std::string State;
  base::Status Err;
};

// CancelWaiting's count of cancelled jobs, with its error.
struct CancelWaitingOutcome {
  int64_t Count = 0;
  base::Status Err;
};

class Activity {
 public:
  // The current identity: store id, device id, staff id and staff name.
  using CaptureFunc = std::function<Attribution()>;
  // Prints a one-shot output; returns the operating system's job reference
  // (empty when it cannot tell) and the error.
  using PrintFunc =
      std::function<drivers::TrackedPrint(const base::Context&, const drivers::PrintOpts&)>;

  static constexpr std::chrono::seconds kOSCallTimeout{5};
  static constexpr std::chrono::seconds kPrintTimeout{30};
  static constexpr std::chrono::seconds kMonitorPassTimeout{10};
  static constexpr std::chrono::seconds kMonitorInterval{15};
  static constexpr int kPageSize = 200;

  // driver must outlive the ledger; capture may be empty.
  Activity(store::Store& db, drivers::PrinterDriver& driver, CaptureFunc capture = nullptr,
           const base::Clock& clock = base::DefaultClock(), base::Logger logger = {});
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // Starts the monitor task: one pass every 15 s until ctx ends.
  void Start(const base::Context& ctx);
  // Another time between passes, for tests; called before Start.
  void SetMonitorInterval(std::chrono::nanoseconds d) { monitorInterval_ = d; }
  // Waits for the monitor task, which ends with the context given to Start.
  void Stop();

  Attribution Capture(std::string_view source, std::string_view reprintOf,
                      const Attribution& base) const;

  // Whether a spooler worker may work the job now; holds it when its printer
  // is paused or it is a station ticket more than 30 minutes old.
  bool CanProcess(const base::Context& ctx, std::string_view jobID, std::string_view queue,
                  std::string_view printerID, base::Time createdAt, bool isStationTicket);
  // Run on the transaction that records an accepted hand-over, so that the
  // queue's own record of the print goes in the same commit. What it does
  // not manage to write is its own to handle; the ledger's result commits.
  using AcceptedFunc = std::function<void(store::Querier&)>;
  // The queue's own record of a job about to be handed over. record runs on
  // the transaction that stores the submitting state, so both cost one disk
  // sync; its error rolls that back and nothing is handed over. recorded runs
  // once it is committed, just before the hand-over.
  struct Handing {
    std::function<base::Status(store::Querier&)> record;
    std::function<void()> recorded;
  };
  // Hands a rendered job to the operating system as "Brisko-<job id>". On an
  // error the job's state has already been set where its queue keeps it.
  base::Status Submit(const base::Context& ctx, std::string_view jobID, std::string_view printerID,
                      std::string_view printerAddress, std::span<const uint8_t> png,
                      const drivers::PrintOpts& opts, const AcceptedFunc& accepted = nullptr,
                      const Handing& handing = {});
  // Records and submits a one-shot output (test page, shipping label). With
  // an idempotency key, a call waits (until ctx ends) for another call with
  // the same key to end; then a key that has a row that may have printed
  // (anything but "failed" or "cancelled") prints nothing and gives
  // kDuplicateIdempotencyKey. An empty key never does.
  base::Status PrintExternal(const base::Context& ctx, std::string_view kind,
                             std::string_view orderID, std::string_view printerID,
                             std::string_view printerAddress, const drivers::PrintOpts& opts,
                             const PrintFunc& print, std::string_view idempotencyKey = {});
  // Asked at spooler start for a job found rendering or printing: whether to
  // requeue it. A job the ledger saw printing becomes "unconfirmed".
  bool Recoverable(const base::Context& ctx, std::string_view jobID);

  base::Status Pause(const base::Context& ctx, std::string_view printerID, bool paused);
  bool Paused(const base::Context& ctx, std::string_view printerID);
  base::Status Release(const base::Context& ctx, std::string_view jobID);
  base::Status Cancel(const base::Context& ctx, std::string_view jobID);
  CancelOutcome CancelUnsubmitted(const base::Context& ctx, std::string_view jobID,
                                  std::string_view reason);
  // printerID empty: all printers; queue "label": label jobs only, anything
  // else both queues.
  CancelWaitingOutcome CancelWaiting(const base::Context& ctx, std::string_view printerID,
                                     std::string_view queue);
  base::Status RetryWaiting(const base::Context& ctx, std::string_view jobID);

  // The row's status; none when there is no row or it cannot be read.
  std::optional<std::string> JobState(const base::Context& ctx, std::string_view jobID);

  // Records that a station ticket is due for the order; repeats change nothing.
  base::Status ExpectStation(const base::Context& ctx, std::string_view orderID,
                             std::string_view stationID);

  // Reads: at most 200 rows each. A row whose attribution cannot be read is
  // returned with an empty one.
  base::Result<std::vector<PrintActivity>> Page(const base::Context& ctx,
                                                std::string_view printerID, int offset);
  base::Result<std::vector<PrintActivity>> List(const base::Context& ctx, bool unsyncedOnly);
  base::Result<std::vector<Printer>> Printers(const base::Context& ctx);
  // Rows of this store and device still to upload, oldest change first.
  base::Result<std::vector<PrintActivity>> Pending(const base::Context& ctx,
                                                   std::string_view storeID,
                                                   std::string_view deviceID);
  base::Status Acknowledge(const base::Context& ctx, std::string_view jobID, int64_t revision);

  // One monitor pass over the rows in the operating system's hands.
  base::Status Monitor(const base::Context& ctx);

 private:
  // The ledger mutex, owned by one thread at a time; not re-entrant.
  class Guard {
   public:
    explicit Guard(Activity& a);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool Held() const { return held_; }
    // Lets the mutex go while this thread waits, and takes it back.
    void Unlock();
    void Lock();

   private:
    Activity& a_;
    bool held_ = false;
  };

  struct Row;
  struct MonitorRow;

  std::string now() const;
  base::Time nowTime() const { return clock_.Now(); }
  drivers::TrackedPrinterDriver* tracked() const;
  drivers::HoldablePrinterDriver* holdable() const;

  std::string canonicalPrinterID(const base::Context& ctx, std::string_view id);
  base::Result<bool> pausedFlag(const base::Context& ctx, std::string_view canonicalID);
  base::Result<Row> readRow(const base::Context& ctx, std::string_view jobID);
  base::Result<std::vector<PrintActivity>> page(const base::Context& ctx, std::string_view where,
                                                std::string_view order, int offset,
                                                store::Args args);

  // Run only while holding the mutex.
  base::Status changeLocalLocked(const base::Context& ctx, std::string_view jobID,
                                 std::string_view queue, std::string_view state,
                                 std::string_view reason);
  base::Status auditLocked(const base::Context& ctx, std::string_view jobID,
                           std::string_view printerID, std::string_view action);
  base::Status submitLocked(Guard& g, const base::Context& ctx, std::string_view jobID,
                            std::string_view printerID, std::string_view printerAddress,
                            drivers::PrintOpts opts, const PrintFunc& print,
                            const AcceptedFunc& accepted = nullptr, const Handing& handing = {});

  // Whether the job's hand-over was under way; waits, without the mutex, for
  // it to end.
  bool waitHandOver(Guard& g, std::string_view jobID);

  // Monitor steps.
  base::Status monitorRow(const base::Context& ctx, const MonitorRow& r);
  void holdInOSQueue(const base::Context& ctx, const MonitorRow& r);
  base::Status applyOSState(const base::Context& ctx, const MonitorRow& r, std::string_view state,
                            std::string_view osRef);

  store::Store& db_;
  drivers::PrinterDriver& driver_;
  CaptureFunc capture_;
  const base::Clock& clock_;
  base::Logger logger_;

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  // Jobs between their submitting commit and the end of their hand-over.
  std::mutex handingMu_;
  std::condition_variable handingCv_;
  std::set<std::string, std::less<>> handing_;
  // The keys of one-shot outputs being printed now.
  std::mutex keysMu_;
  std::condition_variable keysCv_;
  std::set<std::string, std::less<>> keysPrinting_;
  std::chrono::nanoseconds monitorInterval_ = kMonitorInterval;
  base::WaitGroup monitorTasks_;
};

}  // namespace viza::print
