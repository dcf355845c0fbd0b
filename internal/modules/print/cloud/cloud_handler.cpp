/*
 * Takes the jobs and cancels that arrive on the bus, checks and converts them, and hands them to
 * the receipt spooler under a local key. A watch stored under that key before submission links the
 * spooler's later events back to the cloud job id, so the outcome can be reported. Cancels leave
 * tombstones that stop a late delivery, and test prints bypass the spooler and run on their own
 * task with their own record. The maps of watches, tombstones and test prints share mu_, which is
 * released before the spooler, the printers or the reporter are called.
 */
#include "internal/modules/print/cloud/cloud_handler.h"

#include <utility>

#include "internal/base/task.h"
#include "internal/modules/print/cloud/topics.h"

namespace viza::print {

namespace {

// A missing job is an answer; anything else means the store could not tell.
bool IsLookupFailure(const base::Error& err) { return !base::Is(err, kReceiptJobNotFound); }

// Message() is read only when there is an error; an ok status gives empty text.
std::string ErrText(const base::Status& s) { return s.ok() ? std::string() : s.error().Message(); }

}  // namespace

CloudReceiptHandler::CloudReceiptHandler(ReceiptSpooler& receiptSpooler, PrinterRepo* printerRepo,
                                         StationPrinterResolver* stationResolver,
                                         JobStatusReporter* statusReporter, events::Bus& bus,
                                         base::Logger logger, TestPrinter* testPrinter,
                                         const base::Clock* clock, RunAsync runAsync)
    : receiptSpooler_(receiptSpooler),
      printerRepo_(printerRepo),
      stationResolver_(stationResolver),
      statusReporter_(statusReporter),
      bus_(bus),
      logger_(std::move(logger)),
      now_(clock != nullptr ? *clock : base::DefaultClock()),
      testPrinter_(testPrinter),
      runAsync_(std::move(runAsync)) {
  // life_ is the parent of each test print's timeout and the context of the status reports; only
  // the destructor cancels it, so Stop leaves running test prints alone.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  life_ = ctx;
  cancelLife_ = cancel;
  if (!runAsync_) {
    runAsync_ = [](std::string name, std::function<void()> fn) {
      base::Go(std::move(name), std::move(fn));
    };
  }
}

// The order matters: Stop ends the subscriptions, cancelling life_ tells running test prints to
// give up, and Wait then holds destruction until they have finished, because their tasks use this
// object. Waiting before cancelling could take as long as the print timeout.
CloudReceiptHandler::~CloudReceiptHandler() {
  Stop();
  cancelLife_();
  testTasks_.Wait();
}

// HandleJob reads storeName_ without taking mu_, so it must be set before deliveries begin.
void CloudReceiptHandler::SetStoreNameFunc(std::function<std::string()> storeName) {
  storeName_ = std::move(storeName);
}

// Subscribes to new jobs, cancels and the four queue outcomes, keeping each unsubscribe function
// for Stop. Nothing here checks for earlier subscriptions, so starting again needs a Stop in
// between.
void CloudReceiptHandler::Start() {
  unsubscribe_.push_back(
      bus_.Subscribe(print::kTopicJobReceived, [this](const base::Context& c, const CloudJob& job) {
        HandleJob(c, job);
        return base::OkStatus();
      }));
  unsubscribe_.push_back(
      bus_.Subscribe(print::kTopicJobCancel, [this](const base::Context& c, const std::string& id) {
        // An empty id would leave a tombstone that matches no real job, so it is dropped here.
        if (!id.empty()) HandleCancel(c, id);
        return base::OkStatus();
      }));
  struct Outcome {
    std::string_view topicStatus;
    std::string_view status;
  };
  // A skipped receipt is told to the cloud as "printed", the same as one that went to paper. The
  // views point at string literals, so copying them into the callbacks is enough to keep them
  // valid.
  for (const Outcome& o :
       {Outcome{kReceiptPrinted, "printed"}, Outcome{kReceiptSkipped, "printed"},
        Outcome{kReceiptFailed, "failed"}, Outcome{kReceiptRetrying, "retrying"}}) {
    unsubscribe_.push_back(
        bus_.Subscribe(ReceiptJobTopic(o.topicStatus),
                       [this, status = o.status](const base::Context&, const ReceiptJobEvent& e) {
                         onOutcome(e, status);
                         return base::OkStatus();
                       }));
  }
  logger_.Info("cloud receipt handler started");
}

// Forgets the watches but keeps tombstones and test print records, so after Stop and Start a
// cancelled job is still refused while a queued one is looked up afresh. Without subscriptions it
// returns at once, which makes a second call, such as the destructor's, do nothing.
void CloudReceiptHandler::Stop() {
  if (unsubscribe_.empty()) return;
  for (auto& u : unsubscribe_) u();
  unsubscribe_.clear();
  {
    std::lock_guard lock(mu_);
    watches_.clear();
  }
  logger_.Info("cloud receipt handler stopped");
}

void CloudReceiptHandler::HandleRawJob(const base::Context& ctx, std::string_view raw) {
  auto job = ParseCloudJob(raw);
  if (!job.ok()) {
    logger_.Error("failed to parse cloud job", {{"error", job.error()}});
    return;
  }
  HandleJob(ctx, *job);
}

// Runs in stages: reject what cannot print, claim the key with a watch, answer from a job already
// stored, and only then submit. Rejections come before the watch is stored, so they leave no state
// behind and the same job can be delivered again.
void CloudReceiptHandler::HandleJob(const base::Context& ctx, const CloudJob& job) {
  // A test print is taken out first because it needs a printer but no receipt payload, and the
  // conversion below would reject it.
  if (job.Kind == kCloudKindTestPrint) {
    handleTestPrint(ctx, job);
    return;
  }
  if (job.Kind != kCloudKindCustomerReceipt && job.Kind != kCloudKindStationTicket &&
      job.Kind != kCloudKindAmendment) {
    logger_.Warn("cloud job kind not printable on Viza", {{"job_id", job.ID}, {"kind", job.Kind}});
    reportAttempts(job.ID, "failed", "unsupported job kind " + job.Kind, 0);
    return;
  }
  logger_.Info("processing cloud print job", {{"job_id", job.ID},
                                              {"kind", job.Kind},
                                              {"payload_format", job.PayloadFormat},
                                              {"station_id", job.StationID}});
  // The store name is asked for on each job, so a changed name applies to the next one. Calling an
  // empty std::function would throw, hence the check.
  auto payload = CloudJobReceipt(job, storeName_ ? storeName_() : std::string());
  if (!payload.ok()) {
    logger_.Error("cloud job payload rejected", {{"job_id", job.ID}, {"error", payload.error()}});
    reportAttempts(job.ID, "failed", payload.error().Message(), 0);
    return;
  }
  if (auto valid = payload->Validate(); !valid.ok()) {
    logger_.Error("cloud job payload validation failed",
                  {{"job_id", job.ID}, {"error", valid.error()}});
    reportAttempts(job.ID, "failed", valid.error().Message(), 0);
    return;
  }
  // Watches and queue events meet on this key. A job that brings its own key uses it, such as
  // "sale-1:grill"; one without gets a key from its id, so job "j2" becomes "cloud-j2".
  const std::string key = job.LocalKey();
  {
    // The tombstone test, the duplicate test and the new watch form one step under the lock. Of
    // two deliveries running at once only one gets past, and a cancel either left its tombstone
    // before this or finds the watch after it.
    std::unique_lock lock(mu_);
    pruneLocked(now_.Now());
    if (cancelled_.contains(job.ID)) {
      lock.unlock();
      logger_.Info("cloud job already cancelled, not printing", {{"job_id", job.ID}});
      return;
    }
    auto it = watches_.find(key);
    // The same cloud job is already being followed, so its watch will bring the report. A
    // different cloud job under the same key goes on and takes the watch over.
    if (it != watches_.end() && it->second.cloudJobID == job.ID) return;
    // Stored before Submit because the queue may publish an outcome before Submit returns, and
    // onOutcome ignores events whose key has no watch.
    watches_[key] = CloudWatch{job.ID};
  }
  // Both kNo and kLookupFailed go on to Submit, which still receives the key and stores nothing
  // when that key is remembered as printed.
  if (reportKnown(ctx, key, job.ID) == Known::kYes) return;

  payload->print.cloud_job_id = job.ID;
  ReceiptSubmitRequest req;
  req.IdempotencyKey = key;
  req.PrinterID = resolvePrinter(ctx, job);
  req.StationID = job.StationID;
  req.Payload = std::move(payload).value();
  req.Copies = 1;
  req.Source = "cloud";
  auto ids = receiptSpooler_.Submit(ctx, req);
  if (!ids.ok()) {
    logger_.Error("failed to submit cloud print job", {{"job_id", job.ID}, {"error", ids.error()}});
    bool pending;
    {
      // A cancel that arrived during submission left only a flag on the watch. As nothing was
      // stored, that cancel has succeeded, so the cloud hears "cancelled" and not the submit
      // error.
      std::lock_guard lock(mu_);
      pending = forgetWatchLocked(key, job.ID);
    }
    if (pending) {
      reportAttempts(job.ID, "cancelled", "", 0);
    } else {
      reportAttempts(job.ID, "failed", ids.error().Message(), 0);
    }
    return;
  }
  if (!ids->empty()) {
    const std::string& localID = ids->front();
    bool pending = false;
    {
      // Setting the local id and reading cancelPending under one lock loses no cancel: an earlier
      // one has left the flag, and a later one sees the id and acts by itself. The watch is looked
      // up again because a fast print may already have removed it through onOutcome.
      std::lock_guard lock(mu_);
      auto it = watches_.find(key);
      if (it != watches_.end() && it->second.cloudJobID == job.ID) {
        it->second.localJobID = localID;
        pending = it->second.cancelPending;
      }
    }
    logger_.Info("cloud print job submitted to spooler",
                 {{"job_id", job.ID}, {"local_job_id", localID}});
    // Called after the lock is released, since HandleCancel takes mu_ itself; this time it finds
    // the local id and can withdraw the job.
    if (pending) HandleCancel(ctx, job.ID);
    return;
  }
  // Nothing stored: the key printed before, or a job under it exists.
  const Known known = reportKnown(ctx, key, job.ID);
  if (known == Known::kYes) return;
  if (known == Known::kLookupFailed) {
    // Not known to have printed: report nothing, and keep the watch so the
    // queue's events still report a job that is under way.
    return;
  }
  // With no job under the key, Submit stored nothing because the key is
  // remembered as printed.
  {
    std::lock_guard lock(mu_);
    forgetWatchLocked(key, job.ID);
  }
  reportAttempts(job.ID, "printed", "", 0);
}

// Answers for a job already stored under the key. A final state is reported and ends the watch,
// "retrying" is reported and keeps it, and a job still waiting is only linked to its local id so
// that later events and cancels reach it. kYes means the caller must not submit.
CloudReceiptHandler::Known CloudReceiptHandler::reportKnown(const base::Context& ctx,
                                                            const std::string& key,
                                                            const std::string& cloudJobID) {
  auto job = receiptSpooler_.JobByKey(ctx, key);
  if (!job.ok()) {
    if (!IsLookupFailure(job.error())) return Known::kNo;
    logger_.Error("failed to look up cloud print job",
                  {{"job_id", cloudJobID}, {"key", key}, {"error", job.error()}});
    return Known::kLookupFailed;
  }
  // The spooler's current state comes before the status in the row, which is used only when the
  // spooler gives none. With a row saying "retrying" and a state of "submitted", the cloud hears
  // "printed".
  std::string state = receiptSpooler_.JobState(ctx, job->ID);
  if (state.empty()) state = job->Status;
  const std::string status = CloudStatusForState(state);
  const std::string lastError = job->LastError.value_or("");
  bool send = false;
  bool cancelPending = false;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(key);
    // While the lookup ran, the watch may have gone or passed to another cloud job; such a watch
    // must not be changed here.
    const bool ours = it != watches_.end() && it->second.cloudJobID == cloudJobID;
    if (ours) it->second.localJobID = job->ID;
    if (status == "printed" || status == "failed" || status == "cancelled") {
      if (ours) watches_.erase(it);
      send = true;
    } else {
      if (status == "retrying") {
        // Marks the report as sent, so the next retry event for this key does not repeat it.
        if (ours) it->second.retryingSent = true;
        send = true;
      }
      // A cancel that came before the id was known waits for this path.
      cancelPending = ours && it->second.cancelPending;
    }
  }
  // The state goes out before the pending cancel is carried out, so the cancel's result is the
  // later of the two reports.
  if (send) reportAttempts(cloudJobID, status, lastError, 0);
  if (cancelPending) HandleCancel(ctx, cloudJobID);
  return Known::kYes;
}

// Tries the job's own printer first, then the station's, and takes the first that is attached
// here. A job naming "printer-of-another-till" for station "grill" thus lands on the grill's
// ticket printer. The id is returned in the form it was given, local or cloud.
std::string CloudReceiptHandler::resolvePrinter(const base::Context& ctx, const CloudJob& job) {
  const std::string_view role =
      job.Kind == kCloudKindStationTicket || job.Kind == kCloudKindAmendment ? "ticket" : "receipt";
  std::vector<std::string> candidates{job.PrinterID};
  if (stationResolver_ != nullptr && !job.StationID.empty()) {
    candidates.push_back(stationResolver_->FindPrinterForStation(job.StationID, role));
  }
  for (const std::string& id : candidates) {
    if (!id.empty() && receiptSpooler_.IsLocalPrinter(ctx, id)) return id;
  }
  if (!job.PrinterID.empty()) {
    logger_.Warn("cloud job names a printer not attached to this device; using the default printer",
                 {{"job_id", job.ID}, {"printer_id", job.PrinterID}});
  }
  // An empty id leaves the choice of printer to the queue.
  return {};
}

// Turns a queue event into a cloud report if a watch exists for its key; events of other receipts
// find none and are ignored. A final outcome removes the watch, so a repeated event reports
// nothing.
void CloudReceiptHandler::onOutcome(const ReceiptJobEvent& e, std::string_view status) {
  std::string cloudJobID;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(e.IdempotencyKey);
    if (it == watches_.end()) return;
    cloudJobID = it->second.cloudJobID;
    if (status == "retrying") {
      // Only the first retry is reported. With three failed attempts and then a success, the cloud
      // hears "retrying" with 1 attempt and "printed" with 3.
      if (it->second.retryingSent) return;
      it->second.retryingSent = true;
    } else {
      watches_.erase(it);
    }
  }
  reportAttempts(cloudJobID, status, e.Error, e.Attempts);
}

// Looks for the job in three places: a watch without a local id gets a flag, a watch with one
// gives the id to withdraw, and without a watch the store is asked. The report follows the state
// the job ended in, so cancelling a printed job answers "printed".
void CloudReceiptHandler::HandleCancel(const base::Context& ctx, const std::string& cloudJobID) {
  std::string localID;
  {
    std::lock_guard lock(mu_);
    // The tombstone is written before the search and under the same lock, so a delivery that comes
    // later is refused whatever the search finds. A repeated cancel restarts its 30 minutes.
    cancelled_[cloudJobID] = now_.Now();
    // The map is ordered by local key while a cancel carries the cloud id, hence the walk.
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second.cloudJobID != cloudJobID) continue;
      if (it->second.localJobID.empty()) {
        // Being converted or submitted now: the submission finishes the cancel.
        it->second.cancelPending = true;
        return;
      }
      localID = it->second.localJobID;
      watches_.erase(it);
      break;
    }
  }
  if (localID.empty()) {
    auto job = receiptSpooler_.JobByCloudID(ctx, cloudJobID);
    if (job.ok()) {
      localID = job->ID;
    } else if (IsLookupFailure(job.error())) {
      // Whether a job is waiting is unknown: the cancel is not confirmed.
      logger_.Warn("cancel rerouted cloud job", {{"job_id", cloudJobID}, {"error", job.error()}});
      reportAttempts(cloudJobID, "failed", job.error().Message(), 0);
      return;
    }
  }
  if (localID.empty()) {
    // No job is stored, so there is nothing to withdraw; the tombstone makes the confirmation hold
    // for a delivery still on its way.
    reportAttempts(cloudJobID, "cancelled", "", 0);
    return;
  }
  CancelResult res = receiptSpooler_.CancelUnsubmitted(ctx, localID, kCloudCancelReason);
  if (!res.Err.ok()) {
    logger_.Warn("cancel rerouted cloud job",
                 {{"job_id", cloudJobID}, {"local_job_id", localID}, {"error", res.Err.error()}});
  }
  std::string status = CloudStatusForState(res.State);
  std::string text;
  // A job still in play, or in a state with no cloud status, was not withdrawn, so the cancel is
  // reported as failed with the error or, without one, the state as text.
  if (status.empty() || status == "retrying") {
    status = "failed";
    text = !res.Err.ok() ? ErrText(res.Err) : "job could not be cancelled in state " + res.State;
  } else if (status == "failed") {
    text = ErrText(res.Err);
  }
  logger_.Info("cloud job cancel handled", {{"job_id", cloudJobID},
                                            {"local_job_id", localID},
                                            {"state", res.State},
                                            {"status", status}});
  reportAttempts(cloudJobID, status, text, 0);
}

// Claims the job id with a record of empty status before doing any work. A redelivery that finds
// the empty status stays silent because the page is still in progress; one that finds a finished
// record repeats its report without printing again.
void CloudReceiptHandler::handleTestPrint(const base::Context& ctx, const CloudJob& job) {
  {
    std::unique_lock lock(mu_);
    pruneLocked(now_.Now());
    if (cancelled_.contains(job.ID)) {
      lock.unlock();
      logger_.Info("test print already cancelled, not printing", {{"job_id", job.ID}});
      return;
    }
    if (auto it = testPrints_.find(job.ID); it != testPrints_.end()) {
      // Copied because the map entry may change or be pruned once the lock is released.
      const TestPrintRecord rec = it->second;
      lock.unlock();
      if (!rec.status.empty()) reportAttempts(job.ID, rec.status, rec.errMsg, 0);
      return;
    }
    testPrints_[job.ID] = TestPrintRecord{"", "", now_.Now()};
  }
  if (testPrinter_ == nullptr) {
    finishTestPrint(job.ID, "failed", "test print is not available on this device");
    return;
  }
  if (job.PrinterID.empty() || printerRepo_ == nullptr) {
    finishTestPrint(job.ID, "failed", "test print job names no printer");
    return;
  }
  auto printer = printerRepo_->GetByAnyID(ctx, job.PrinterID);
  // The row found must carry the requested id as its local or its server id; any other match
  // counts as not attached.
  if (!printer.ok() ||
      (printer->ID != job.PrinterID && printer->ServerID.value_or("") != job.PrinterID)) {
    logger_.Warn("test print names a printer not attached to this device",
                 {{"job_id", job.ID}, {"printer_id", job.PrinterID}});
    finishTestPrint(job.ID, "failed", "printer is not attached to this device");
    return;
  }
  logger_.Info("printing remote test page",
               {{"job_id", job.ID}, {"printer_id", printer->ID}, {"printer_name", printer->Name}});
  // Counted before the task is launched, so the destructor's Wait also covers a task that has not
  // begun to run.
  testTasks_.Add();
  runAsync_("cloudTestPrint", [this, jobID = job.ID, printerID = printer->ID] {
    // Declared first in the task so that its destructor runs last: Done() is signalled on every
    // return, after finishTestPrint has stopped using the handler.
    struct Done {
      base::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{testTasks_};
    auto [tctx, cancel] = base::WithTimeout(life_, kCloudTestPrintTimeout);
    base::Status s = testPrinter_->TestPrint(tctx, printerID);
    cancel();
    if (!s.ok()) {
      logger_.Warn("remote test print failed", {{"job_id", jobID}, {"error", s.error()}});
      finishTestPrint(jobID, "failed", s.error().Message());
      return;
    }
    finishTestPrint(jobID, "printed", "");
  });
}

// Records the result before reporting it, so a redelivery can repeat it even if this report is
// lost. The new time makes the record's 30 minutes count from the end of the print.
void CloudReceiptHandler::finishTestPrint(const std::string& cloudJobID, std::string status,
                                          std::string errMsg) {
  {
    std::lock_guard lock(mu_);
    testPrints_[cloudJobID] = TestPrintRecord{status, errMsg, now_.Now()};
  }
  reportAttempts(cloudJobID, status, errMsg, 0);
}

bool CloudReceiptHandler::forgetWatchLocked(const std::string& key, const std::string& cloudJobID) {
  auto it = watches_.find(key);
  if (it == watches_.end() || it->second.cloudJobID != cloudJobID) return false;
  const bool pending = it->second.cancelPending;
  watches_.erase(it);
  return pending;
}

// The caller holds mu_. Entries go once they are older than 30 minutes; one of exactly 30 stays. A
// test print without a status is kept whatever its age, because dropping it would let a redelivery
// print a second page.
void CloudReceiptHandler::pruneLocked(base::Time now) {
  std::erase_if(cancelled_, [&](const auto& e) { return now - e.second > kCloudTombstoneTTL; });
  std::erase_if(testPrints_, [&](const auto& e) {
    return !e.second.status.empty() && now - e.second.at > kCloudTombstoneTTL;
  });
}

// Sends under life_ and not the delivery's context, so a delivery that has ended does not stop the
// report. A failed send is logged and not tried again here.
void CloudReceiptHandler::reportAttempts(const std::string& jobID, std::string_view status,
                                         std::string_view text, int attempts) {
  if (statusReporter_ == nullptr || jobID.empty()) return;
  if (auto s = statusReporter_->SendJobStatus(life_, jobID, status, text, attempts); !s.ok()) {
    logger_.Warn("failed to report job status to cloud",
                 {{"job_id", jobID}, {"status", std::string(status)}, {"error", s.error()}});
  }
}

}  // namespace viza::print
