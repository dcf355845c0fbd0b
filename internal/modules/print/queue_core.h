// The core both print queues run on. A small traits type names what differs
// between them: the job and repository types, the status words, the topics,
// the ledger's queue name and the nouns of its log texts. The core holds the rest: Start
// and Stop, setting a status, error handling with the retry backoff, the
// retry pass, the printer-back-online requeue, start-up recovery, and the
// hand-over of a rendered job to the ledger or the driver. What lies between
// admission and printing (finding the printer, rendering) is the queue's own
// step, given to Start.
//
// Every state change is one commit (JobChange); with the ledger, the printing
// state goes in the ledger's synced commit of the submitting state and the
// printed state in its commit of the hand-over's result, and the hand-over
// runs on a thread of the queue's own, so the workers admit and render the
// next jobs while its sync and the print go on; without it, the printed
// state's sync runs on the store's thread beside the next job's render, and
// both its event and the next print wait for it. A write that fails before
// the print stops the pass: the job waits in its table for the next pass or
// start, and nothing is printed that could not be recorded. A print that
// happened is recorded even while the queue stops; when even that write
// fails, this process never prints the job again and the retry pass writes
// its state once the store takes it.
//
// Thread-safety: as SpoolQueue. SetLedger is called before Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/job_store.h"
#include "internal/modules/print/spool_queue.h"
#include "internal/modules/print/spooler_common.h"

namespace viza::print::internal {

// A rendered job, ready for the printer.
struct ReadyJob {
  // The printer id handed to the ledger, and the printer's address.
  std::string printerID;
  std::string address;
  std::vector<uint8_t> png;
  // Newly rendered: stored with the printing state.
  bool storeImage = false;
  drivers::PrintOpts opts;
};

template <class T>
class QueueCore {
 public:
  using Job = typename T::Job;
  using Repo = typename T::Repo;
  using Extra = typename T::Extra;
  // The queue's own steps after admission; none stops the pass (the step
  // has failed the job or left it as it was).
  using Prepare = std::function<std::optional<ReadyJob>(const base::Context&, Job&, const Extra&)>;

  QueueCore(Repo& jobs, drivers::PrinterDriver* driver, events::Bus* bus, base::Logger logger,
            SpoolerConfig cfg, const base::Clock* clock)
      : jobs_(jobs),
        driver_(driver),
        bus_(bus),
        logger_(std::move(logger)),
        cfg_(SpoolerConfigWithDefaults(cfg)),
        clock_(clock != nullptr ? *clock : base::DefaultClock()),
        logs_(T::LogTexts()),
        queue_(static_cast<size_t>(cfg_.Workers) * 4) {}
  ~QueueCore() { Stop(); }
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  void SetLedger(SpoolerLedger* ledger) { ledger_ = ledger; }
  SpoolerLedger* Ledger() const { return ledger_; }
  const SpoolerConfig& Config() const { return cfg_; }
  const base::Logger& Logger() const { return logger_; }

  void Start(const base::Context& ctx, Prepare prepare) {
    prepare_ = std::move(prepare);
    {
      std::lock_guard lock(backlogMu_);
      backlog_.clear();
    }
    if (ledger_ != nullptr && !hander_.joinable()) {
      {
        std::lock_guard lock(handMu_);
        handStop_ = false;
      }
      hander_ = std::thread([this] { runHandovers(); });
    }
    queue_.Start(
        ctx, cfg_.Workers, cfg_.RetryTickInterval, std::string(T::kTaskName),
        [this](const base::Context& c, const std::string& id) { process(c, id); },
        [this](const base::Context& c) { RunRetryPass(c); },
        [this](const base::Context&) { return refill(); });
    if (bus_ != nullptr) {
      // Removing the subscription does not wait for a delivery under way:
      // Stop closes the gate, which does.
      auto gate = std::make_shared<events::HandlerGate>();
      statusGate_ = gate;
      unsubscribe_ =
          bus_->Subscribe(kTopicPrinterStatusChanged,
                          [this, gate](const base::Context& c, const PrinterStatusEvent& e) {
                            return gate->Run([&] { return onPrinterStatusChanged(c, e); });
                          });
    }
    recover(ctx);
    logger_.Info(logs_.Started, {{"workers", cfg_.Workers}});
  }

  void Stop() {
    if (unsubscribe_) {
      unsubscribe_();
      unsubscribe_ = nullptr;
    }
    if (statusGate_) std::exchange(statusGate_, nullptr)->Close();
    const bool wasRunning = queue_.Running();
    queue_.Stop();
    // The jobs already handed to it are still the workers' own: it ends them.
    if (hander_.joinable()) {
      {
        std::lock_guard lock(handMu_);
        handStop_ = true;
      }
      handCv_.notify_all();
      hander_.join();
    }
    settlePrinted();
    if (wasRunning) logger_.Info(logs_.Stopped);
  }

  // False when the channel was full (logged); the job waits in the table.
  bool Enqueue(const std::string& id) {
    if (queue_.Enqueue(id) == SpoolQueue::Enqueued::kFull) {
      logger_.Warn(logs_.ChannelFull, {{"job_id", id}});
      return false;
    }
    return true;
  }
  void Kick() { queue_.Kick(); }
  // Whether, within d, no id is queued or being worked and every print is
  // announced.
  bool WaitIdle(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    if (!queue_.WaitIdle(d)) return false;
    {
      std::unique_lock lock(handMu_);
      if (!handCv_.wait_until(lock, until, [&] { return !handing_ && !handBusy_; })) return false;
    }
    std::unique_lock lock(announceMu_);
    return announced_.wait_until(lock, until, [&] { return unannounced_ == 0; });
  }

  void RunRetryPass(const base::Context& ctx) {
    recordPrinted();
    requeueStalled(ctx);
    auto ready = jobs_.ListRetryReadyRefs(ctx);
    if (!ready.ok()) {
      logger_.Error(logs_.RetryReadyFailed, {{"error", ready.error()}});
      return;
    }
    const base::Time now = clock_.Now();
    // The rest waits in the table; the queued among it is kept for the
    // refills the channel asks for once it has room, so a long backlog is
    // not read again every few jobs. A retrying job waits for the next
    // listing: run and failed again meanwhile, it must wait out its new
    // backoff.
    bool full = false;
    std::deque<std::string> rest;
    for (const JobRef& job : *ready) {
      // The queue's clock decides when a retry is due.
      if (job.Status == T::kRetrying && job.NextRetryAt && *job.NextRetryAt > now) continue;
      if (!full && Enqueue(job.ID)) continue;
      full = true;
      if (job.Status == T::kQueued) rest.push_back(job.ID);
    }
    std::lock_guard lock(backlogMu_);
    backlog_ = std::move(rest);
  }

  // Sets the job's status, clearing last_error, and announces it. False
  // when the write failed or the ledger had settled the job: the pass stops.
  bool SetStatus(const base::Context& ctx, Job& job, const Extra& x, std::string_view status) {
    // Recovery puts a job found rendering back in the queue: that state
    // needs no disk sync of its own.
    if (!write(ctx, job, JobChange{.Status = status, .Deferred = status == T::kRendering})) {
      return false;
    }
    Publish(ctx, job, x, status, "");
    return true;
  }

  // A failure of the job's pass: one more attempt, then retrying after the
  // backoff, or failed when it is permanent or the attempts are used up.
  void Fail(const base::Context& ctx, Job& job, const Extra& x, const base::Error& err,
            bool permanent) {
    const int attempts = job.Attempts + 1;
    const std::string text = err.Message();
    const bool retry = !permanent && attempts < job.MaxRetries;
    std::optional<base::Time> next;
    if (retry) next = clock_.Now() + RetryBackoff(cfg_, attempts);
    const JobChange change{.Status = retry ? T::kRetrying : T::kFailed,
                           .Error = text,
                           .CountAttempt = true,
                           .NextRetry = next};
    if (!write(ctx, job, change)) return;
    job.Attempts = attempts;
    job.NextRetryAt = next;
    Publish(ctx, job, x, job.Status, text);
    if (retry) {
      logger_.Warn(
          logs_.Retrying,
          {{"job_id", job.ID}, {"attempts", job.Attempts}, {"next_retry", *next}, {"error", text}});
    } else {
      logger_.Error(logs_.Failed,
                    {{"job_id", job.ID}, {"attempts", job.Attempts}, {"error", text}});
    }
  }

  void Publish(const base::Context& ctx, const Job& job, const Extra& x,
               std::string_view topicStatus, std::string_view errText) {
    if (bus_ == nullptr) return;
    // A refused event is logged and counted by the bus; the job's row keeps its state.
    if (!bus_->Publish(ctx, T::Topic(topicStatus), T::MakeEvent(job, x, errText)).ok()) return;
  }

 private:
  // Gives the channel the jobs the last listing left over; false when none
  // is left, for a listing to run instead. Each is read again by its
  // worker, so one that changed meanwhile is acted on as its row says.
  bool refill() {
    std::lock_guard lock(backlogMu_);
    while (!backlog_.empty()) {
      if (queue_.Enqueue(backlog_.front()) == SpoolQueue::Enqueued::kFull) return true;
      backlog_.pop_front();
    }
    return false;
  }

  // A job that printed but whose printed state or key is not yet recorded.
  struct Unrecorded {
    std::string key;
    bool statusRecorded = false;
  };

  void process(const base::Context& ctx, const std::string& id) {
    {
      std::lock_guard lock(unrecordedMu_);
      if (!running_.insert(id).second) return;
    }
    {
      // Run now, it leaves the refills' list: a refill never runs it again
      // on what an older listing saw.
      std::lock_guard lock(backlogMu_);
      std::erase(backlog_, id);
    }
    struct Done {
      QueueCore* q;
      const std::string& id;
      // Handed over: the hand-over's thread lets it go.
      bool kept = false;
      ~Done() {
        if (!kept) q->finished(id);
      }
    } done{this, id};
    if (isUnrecorded(id)) return;
    auto read = jobs_.Get(ctx, id);
    if (!read.ok()) return;
    Job job = std::move(read).value();
    const Extra x = T::Decode(job);
    if (ledger_ != nullptr && !ledger_->CanProcess(ctx, job.ID, T::kLedgerQueue, job.PrinterID,
                                                   job.CreatedAt, T::IsStationTicket(x))) {
      if constexpr (T::kAnnouncesDeferral) publishDeferred(ctx, job.ID, nullptr, true);
      return;
    }
    if (T::IsFinal(job.Status)) return;
    // A failing check counts as not printed: the key's own row still refuses
    // a second job with it.
    if (auto printed = jobs_.HasPrintedKey(ctx, job.IdempotencyKey); printed.ok() && *printed) {
      SetStatus(ctx, job, x, T::kSkipped);
      return;
    }
    std::optional<ReadyJob> ready = prepare_(ctx, job, x);
    if (!ready) return;
    if (ledger_ != nullptr) {
      handOver(Handover{ctx, std::move(job), x, std::move(*ready)});
      done.kept = true;
      return;
    }
    JobChange printing{.Status = T::kPrinting, .Deferred = true};
    if (ready->storeImage) printing.Image = ready->png;
    // The last job's printed state is on disk before the OS gets this one,
    // so a crash prints at most the job in hand again.
    settlePrinted();
    // Lost at a power cut, the job is run again from the table: the
    // recovery that requeues printing jobs settles it.
    if (!write(ctx, job, printing)) return;
    Publish(ctx, job, x, T::kPrinting, "");
    base::Status s = driver_ != nullptr
                         ? driver_->Print(ctx, ready->address, ready->png, ready->opts)
                         : base::Status(base::Error("print driver unavailable"));
    if (!s.ok()) {
      // What the printer said is recorded even when the queue is stopping.
      Fail(base::Background(), job, x, s.error(), IsPermanentPrintError(s.error().Message()));
      return;
    }
    printedLater(job, x);
  }

  // A rendered job on its way to the ledger's hand-over.
  struct Handover {
    base::Context ctx;
    Job job;
    Extra x;
    ReadyJob ready;
  };
  void finished(const std::string& id) {
    std::lock_guard lock(unrecordedMu_);
    running_.erase(id);
  }
  // Waits while one job already waits for the hand-over: a worker renders
  // at most one job ahead of it.
  void handOver(Handover h) {
    std::unique_lock lock(handMu_);
    handCv_.wait(lock, [&] { return !handing_; });
    handing_ = std::move(h);
    handCv_.notify_all();
  }
  // One at a time and in the order rendered, as the ledger's mutex would
  // have them anyway.
  void runHandovers() {
    for (;;) {
      std::optional<Handover> h;
      {
        std::unique_lock lock(handMu_);
        handCv_.wait(lock, [&] { return handing_ || handStop_; });
        if (!handing_) return;
        h.swap(handing_);
        handBusy_ = true;
        handCv_.notify_all();
      }
      JobChange printing{.Status = T::kPrinting, .Deferred = true};
      if (h->ready.storeImage) printing.Image = h->ready.png;
      printWithLedger(h->ctx, h->job, h->x, h->ready, printing);
      finished(h->job.ID);
      std::lock_guard lock(handMu_);
      handBusy_ = false;
      handCv_.notify_all();
    }
  }

  // The printing state goes in the ledger's synced commit of the submitting
  // state, so the hand-over costs one disk sync; the printed state and key
  // go in its commit of the result, and what that could not write is
  // written on its own.
  void printWithLedger(const base::Context& ctx, Job& job, const Extra& x, const ReadyJob& r,
                       const JobChange& printing) {
    bool settled = false;
    Activity::Handing handing{
        .record = [&](store::Querier& q) -> base::Status {
          auto w = jobs_.Apply(q, ctx, job.ID, printing);
          if (applied(job, printing, w)) return {};
          if (!w.ok()) return w.error();
          settled = true;
          return base::Error("job settled by the ledger");
        },
        .recorded =
            [&] {
              job.Status = std::string(T::kPrinting);
              Publish(ctx, job, x, T::kPrinting, "");
            },
    };
    std::optional<base::Result<JobChangeResult>> recorded;
    auto accepted = [&](store::Querier& q) {
      recorded = jobs_.Apply(q, base::Background(), job.ID, printedChange(job));
    };
    if (auto s =
            ledger_->Submit(ctx, job.ID, r.printerID, r.address, r.png, r.opts, accepted, handing);
        !s.ok()) {
      // A job settled meanwhile keeps the state it was given.
      if (settled) return;
      logger_.Warn(logs_.Deferred, {{"job_id", job.ID}, {"error", s.error()}});
      if constexpr (T::kAnnouncesDeferral) publishDeferred(ctx, job.ID, &s.error(), false);
      return;
    }
    if (recorded && recorded->ok()) {
      printedRecorded(job, x, **recorded);
      return;
    }
    printed(job, x);
  }

  // It printed: the state and the key are one commit, made even while the
  // queue stops. The event says printed whatever the store took, since it
  // did; what the store could not take is kept here and written later.
  void printed(Job& job, const Extra& x) {
    auto r = jobs_.Apply(base::Background(), job.ID, printedChange(job));
    if (!r.ok()) {
      remember(job.ID, Unrecorded{job.IdempotencyKey, false});
      logger_.Error(logs_.StatusFailed,
                    {{"job_id", job.ID}, {"status", T::kPrinted}, {"error", r.error()}});
      announcePrinted(job, x);
      return;
    }
    printedRecorded(job, x, *r);
  }
  // With the ledger, its synced submitting state already keeps the job
  // from printing again; without it, only this commit does.
  JobChange printedChange(const Job& job) const {
    return JobChange{
        .Status = T::kPrinted, .PrintedKey = job.IdempotencyKey, .Deferred = ledger_ != nullptr};
  }
  // Without the ledger only the printed state keeps the job from printing
  // again after a crash. Its sync runs beside the next job's render; the
  // news waits for it (a subscriber may tell others it printed), and so
  // does the next job's print (settlePrinted).
  void printedLater(Job& job, const Extra& x) {
    {
      std::lock_guard lock(announceMu_);
      ++unannounced_;
    }
    JobChange change = printedChange(job);
    change.Synced = [this, job, x](base::Status synced) mutable {
      if (!synced.ok()) {
        remember(job.ID, Unrecorded{job.IdempotencyKey, false});
        logger_.Error(logs_.StatusFailed,
                      {{"job_id", job.ID}, {"status", T::kPrinted}, {"error", synced.error()}});
      }
      announcedLater(job, x);
    };
    auto r = jobs_.Apply(base::Background(), job.ID, change);
    if (!r.ok()) {
      remember(job.ID, Unrecorded{job.IdempotencyKey, false});
      logger_.Error(logs_.StatusFailed,
                    {{"job_id", job.ID}, {"status", T::kPrinted}, {"error", r.error()}});
      announcedLater(job, x);
      return;
    }
    {
      std::lock_guard lock(announceMu_);
      if (r->Sync.seq > lastPrinted_.seq) lastPrinted_ = r->Sync;
    }
    if (!r->KeyErr.ok()) {
      {
        // A failed sync's entry (status unrecorded) already covers the key.
        std::lock_guard lock(unrecordedMu_);
        unrecorded_.try_emplace(job.ID, Unrecorded{job.IdempotencyKey, true});
      }
      logger_.Error(
          logs_.KeyFailed,
          {{"job_id", job.ID}, {"key", job.IdempotencyKey}, {"error", r->KeyErr.error()}});
    }
  }
  void announcedLater(Job& job, const Extra& x) {
    announcePrinted(job, x);
    std::lock_guard lock(announceMu_);
    --unannounced_;
    announced_.notify_all();
  }
  // Returns once every printed state written so far is on disk and
  // announced; syncs the log itself rather than wait for the store's thread.
  void settlePrinted() {
    std::unique_lock lock(announceMu_);
    while (unannounced_ > 0) {
      const store::SyncTicket t = lastPrinted_;
      lock.unlock();
      // A failed sync is the callback's to report.
      (void)jobs_.WaitSynced(t);
      lock.lock();
      announced_.wait(lock, [&] { return unannounced_ == 0 || lastPrinted_.seq > t.seq; });
    }
  }

  void printedRecorded(Job& job, const Extra& x, const JobChangeResult& r) {
    if (!r.KeyErr.ok()) {
      remember(job.ID, Unrecorded{job.IdempotencyKey, true});
      logger_.Error(logs_.KeyFailed,
                    {{"job_id", job.ID}, {"key", job.IdempotencyKey}, {"error", r.KeyErr.error()}});
    }
    announcePrinted(job, x);
  }
  void announcePrinted(Job& job, const Extra& x) {
    job.Status = std::string(T::kPrinted);
    Publish(base::Background(), job, x, T::kPrinted, "");
  }

  // Commits a change; on success the job's status in memory follows it.
  bool write(const base::Context& ctx, Job& job, const JobChange& c) {
    if (!applied(job, c, jobs_.Apply(ctx, job.ID, c))) return false;
    job.Status = std::string(c.Status);
    return true;
  }
  // Logs what a state write could not do; whether the change was applied.
  bool applied(const Job& job, const JobChange& c, const base::Result<JobChangeResult>& r) {
    if (!r.ok()) {
      logger_.Error(logs_.StatusFailed,
                    {{"job_id", job.ID}, {"status", c.Status}, {"error", r.error()}});
      return false;
    }
    if (!r->ImageErr.ok()) {
      logger_.Error(logs_.ImageFailed, {{"job_id", job.ID}, {"error", r->ImageErr.error()}});
    }
    return r->Applied;
  }

  void remember(const std::string& id, Unrecorded u) {
    std::lock_guard lock(unrecordedMu_);
    unrecorded_[id] = std::move(u);
  }
  bool isUnrecorded(const std::string& id) {
    std::lock_guard lock(unrecordedMu_);
    return unrecorded_.contains(id);
  }
  // Writes what earlier prints could not record.
  void recordPrinted() {
    std::map<std::string, Unrecorded> todo;
    {
      std::lock_guard lock(unrecordedMu_);
      todo = unrecorded_;
    }
    const base::Context ctx = base::Background();
    for (auto& [id, u] : todo) {
      bool done = false;
      if (!u.statusRecorded) {
        auto r = jobs_.Apply(ctx, id, JobChange{.Status = T::kPrinted, .PrintedKey = u.key});
        if (r.ok()) {
          u.statusRecorded = true;
          done = r->KeyErr.ok();
        }
      } else {
        done = jobs_.RecordPrintedKey(ctx, u.key, id).ok();
      }
      std::lock_guard lock(unrecordedMu_);
      if (done) {
        unrecorded_.erase(id);
      } else {
        unrecorded_[id] = u;
      }
    }
  }

  base::Status onPrinterStatusChanged(const base::Context& ctx, const PrinterStatusEvent& e) {
    if (!e.Status.Online) return {};
    auto jobs = jobs_.ListRetryingForPrinter(ctx, e.PrinterID);
    if (!jobs.ok()) {
      logger_.Error(logs_.RetryingForPrinterFailed,
                    {{"printer_id", e.PrinterID}, {"error", jobs.error()}});
      return {};
    }
    for (const Job& job : *jobs) {
      logger_.Info(logs_.RequeueOnline, {{"job_id", job.ID}, {"printer_id", e.PrinterID}});
      Enqueue(job.ID);
    }
    return {};
  }

  // A job whose row says rendering or printing while no worker runs it: a
  // state write failed mid-pass. It goes back to the queue now rather than
  // at the next start, as recovery would put it.
  void requeueStalled(const base::Context& ctx) {
    // Taken before the read, so a job a worker ran meanwhile is left alone.
    std::set<std::string> before;
    {
      std::lock_guard lock(unrecordedMu_);
      before = running_;
    }
    auto jobs =
        jobs_.ListRefsByStatus(ctx, {std::string(T::kRendering), std::string(T::kPrinting)});
    if (!jobs.ok()) {
      logger_.Error(logs_.ResumeFailed, {{"error", jobs.error()}});
      return;
    }
    for (const JobRef& job : *jobs) {
      {
        std::lock_guard lock(unrecordedMu_);
        if (before.contains(job.ID) || running_.contains(job.ID) || unrecorded_.contains(job.ID)) {
          continue;
        }
      }
      if (ledger_ != nullptr && !ledger_->Recoverable(ctx, job.ID)) continue;
      // Only from the state it was listed in: a worker may have started the
      // job after the snapshot and finished it since, and a printed job
      // queued again could print twice.
      auto r = jobs_.Apply(ctx, job.ID, JobChange{.Status = T::kQueued, .From = job.Status});
      if (!r.ok()) {
        logger_.Error(logs_.StatusFailed,
                      {{"job_id", job.ID}, {"status", T::kQueued}, {"error", r.error()}});
        continue;
      }
      if (!r->Applied) continue;
      logger_.Warn("requeued a job its pass left unfinished",
                   {{"job_id", job.ID}, {"status", job.Status}});
      Enqueue(job.ID);
    }
  }

  void recover(const base::Context& ctx) {
    auto jobs = jobs_.ListRefsByStatus(ctx, {std::string(T::kQueued), std::string(T::kRendering),
                                             std::string(T::kPrinting), std::string(T::kRetrying)});
    if (!jobs.ok()) {
      logger_.Error(logs_.ResumeFailed, {{"error", jobs.error()}});
      return;
    }
    if (!jobs->empty()) logger_.Info(logs_.Resuming, {{"count", jobs->size()}});
    for (const JobRef& job : *jobs) {
      if (job.Status == T::kRendering || job.Status == T::kPrinting) {
        if (ledger_ != nullptr && !ledger_->Recoverable(ctx, job.ID)) continue;
        // A failed write leaves the row as it is; the worker runs the job all the same.
        if (auto r = jobs_.Apply(ctx, job.ID, JobChange{.Status = T::kQueued}); !r.ok()) {
          logger_.Error(logs_.StatusFailed,
                        {{"job_id", job.ID}, {"status", T::kQueued}, {"error", r.error()}});
        }
      }
      Enqueue(job.ID);
    }
  }

  // After the ledger refused or deferred a job: the stored state, announced
  // on the retrying topic (held, retrying) or the failed one (failed,
  // unconfirmed); heldOnly announces only a held job.
  void publishDeferred(const base::Context& ctx, const std::string& id, const base::Error* err,
                       bool heldOnly) {
    auto job = jobs_.Get(ctx, id);
    if (!job.ok()) return;
    std::string text = job->LastError.value_or("");
    if (text.empty() && err != nullptr) text = err->Message();
    const std::string& st = job->Status;
    if (heldOnly && st != T::kHeld) return;
    std::string_view topic;
    if (st == T::kHeld || st == T::kRetrying) {
      topic = T::kRetrying;
    } else if (st == T::kFailed || st == T::kUnconfirmed) {
      topic = T::kFailed;
    } else {
      return;
    }
    Publish(ctx, *job, T::Decode(*job), topic, text);
  }

  SpoolerLedger* ledger_ = nullptr;
  Repo& jobs_;
  drivers::PrinterDriver* driver_;
  events::Bus* bus_;
  base::Logger logger_;
  SpoolerConfig cfg_;
  const base::Clock& clock_;
  const QueueLogTexts logs_;
  Prepare prepare_;
  SpoolQueue queue_;
  events::Unsubscribe unsubscribe_;
  std::shared_ptr<events::HandlerGate> statusGate_;
  std::mutex unrecordedMu_;  // guards unrecorded_ and running_
  std::map<std::string, Unrecorded> unrecorded_;
  // Jobs a worker is running now.
  std::set<std::string> running_;
  std::mutex announceMu_;  // guards unannounced_ and lastPrinted_
  std::condition_variable announced_;
  // Printed states whose sync has not yet ended, and the newest of them.
  int unannounced_ = 0;
  store::SyncTicket lastPrinted_;
  std::mutex backlogMu_;  // guards backlog_
  // Queued jobs the last listing found beyond what the channel took, oldest first.
  std::deque<std::string> backlog_;
  std::mutex handMu_;  // guards handing_, handBusy_ and handStop_
  std::condition_variable handCv_;
  // The job waiting for the hand-over's thread, whether that thread is on
  // one, and whether it is to end once none waits.
  std::optional<Handover> handing_;
  bool handBusy_ = false;
  bool handStop_ = false;
  std::thread hander_;
};

}  // namespace viza::print::internal
