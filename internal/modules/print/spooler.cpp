/*
 * Takes label jobs from submission to a final state. Submit saves a row and queues its id; a
 * worker reads the row again, renders the label unless an image is cached, and prints through the
 * ledger when one is set, otherwise through the driver. Failures passed to handleError are either
 * scheduled for a retry or final. The retry pass, a printer coming back online and recovery at
 * start queue ids again. The queue holds ids only, so the row is what counts as the job's state.
 */
#include "internal/modules/print/spooler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace viza::print {

// Values below 1 count as unset and take the default; anything larger is kept as given.
SpoolerConfig SpoolerConfigWithDefaults(SpoolerConfig cfg) {
  const SpoolerConfig d;
  if (cfg.Workers < 1) cfg.Workers = d.Workers;
  if (cfg.MaxRetries < 1) cfg.MaxRetries = d.MaxRetries;
  if (cfg.RetryBase.count() < 1) cfg.RetryBase = d.RetryBase;
  if (cfg.RetryCap.count() < 1) cfg.RetryCap = d.RetryCap;
  if (cfg.RetryTickInterval.count() < 1) cfg.RetryTickInterval = d.RetryTickInterval;
  return cfg;
}

// Doubles the wait with each failed attempt. The exponent is attempts - 1, held between 0 and 5: a
// base of 2 s gives 2, 4, 8, 16, 32 and 64 s, then stays at 64 s, with RetryCap cutting off
// anything longer.
std::chrono::nanoseconds RetryBackoff(const SpoolerConfig& cfg, int attempts) {
  const int k = std::min(std::max(attempts - 1, 0), 5);
  const double d = static_cast<double>(cfg.RetryBase.count()) * std::pow(2.0, k);
  const double cap = static_cast<double>(cfg.RetryCap.count());
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(cap, d)));
}

// Judges by the error's text alone, ignoring ASCII case: "Printer NOT FOUND" is permanent because
// it contains "not found". Text with none of these phrases counts as temporary, so the job may be
// retried.
bool IsPermanentPrintError(std::string_view errText) {
  const std::string lower = base::ToLowerASCII(errText);
  static constexpr std::array<std::string_view, 6> kWords = {"unsupported media", "invalid label",
                                                             "unknown printer",   "not found",
                                                             "permission denied", "access denied"};
  return std::ranges::any_of(
      kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// ---------------------------------------------------------------------------
// Spooler

events::Topic<PrintJobEvent> PrintJobTopic(std::string_view status) {
  // A pending job is announced as submitted; any other status is itself the last part of the topic
  // name.
  if (status == kJobPending) return events::Topic<PrintJobEvent>("print.job.submitted");
  return events::Topic<PrintJobEvent>("print.job." + std::string(status));
}

namespace {
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
}  // namespace

// The driver, renderer and bus may be null: a missing driver or renderer becomes an error on the
// job that needs it, and a missing bus turns events off. The queue's capacity reads cfg_ after
// defaults are applied, so cfg_ must be declared before queue_ in the class. Two workers give room
// for 8 ids.
Spooler::Spooler(JobRepo& jobs, PrinterRepo& printers, drivers::PrinterDriver* driver,
                 const Renderer* renderer, events::Bus* bus, base::Logger logger, SpoolerConfig cfg,
                 const base::Clock* clock)
    : jobs_(jobs),
      printers_(printers),
      driver_(driver),
      renderer_(renderer),
      bus_(bus),
      logger_(std::move(logger)),
      cfg_(SpoolerConfigWithDefaults(cfg)),
      clock_(clock != nullptr ? *clock : base::DefaultClock()),
      queue_(static_cast<size_t>(cfg_.Workers) * 4) {}

Spooler::~Spooler() { Stop(); }

base::Status Spooler::Start(const base::Context& ctx) {
  queue_.Start(
      ctx, cfg_.Workers, cfg_.RetryTickInterval, "print.spooler",
      [this](const base::Context& c, const std::string& id) { process(c, id); },
      [this](const base::Context& c) { RunRetryPass(c); });
  if (bus_ != nullptr) {
    unsubscribe_ = bus_->Subscribe(kTopicPrinterStatusChanged,
                                   [this](const base::Context& c, const PrinterStatusEvent& e) {
                                     return onPrinterStatusChanged(c, e);
                                   });
  }
  // Comes after the subscription, so a printer event may already have queued one of these ids; the
  // queue passes over the second request.
  recover(ctx);
  logger_.Info("print spooler started", {{"workers", cfg_.Workers}});
  return {};
}

// Unsubscribes before stopping the queue, so later printer events don't add ids that no worker
// will take. A second call, such as the destructor's after an explicit Stop, has nothing to
// unsubscribe and logs nothing.
void Spooler::Stop() {
  if (unsubscribe_) {
    unsubscribe_();
    unsubscribe_ = nullptr;
  }
  // Read before the queue stops, because stopping clears the task list that Running looks at.
  const bool wasRunning = queue_.Running();
  queue_.Stop();
  if (wasRunning) logger_.Info("print spooler stopped");
}

// Returns the new job's id, or an empty list when the key has already been printed or saved. A
// duplicate is therefore a success that queues nothing, and callers must not expect an id.
base::Result<std::vector<std::string>> Spooler::Submit(const base::Context& ctx,
                                                       const SubmitRequest& req) {
  // Copied because the ledger's attribution replaces the one in the payload, and the request is
  // const.
  LabelPayload payload = req.Payload;
  if (ledger_ != nullptr) {
    payload.Attribution = ledger_->Capture(ctx, "local", req.ReprintOf, payload.Attribution);
  }
  // Catches keys that have been printed. A key that passes here can still be refused by Save as a
  // duplicate, which is handled the same way.
  auto printed = jobs_.HasPrintedKey(ctx, req.IdempotencyKey);
  if (!printed.ok()) return base::Wrap(printed.error(), "check printed key");
  if (*printed) {
    logger_.Info("idempotency key already printed, skipping", {{"key", req.IdempotencyKey}});
    return std::vector<std::string>{};
  }
  PrintJob job;
  job.IdempotencyKey = req.IdempotencyKey;
  job.PrinterID = req.PrinterID;
  job.Status = std::string(kJobPending);
  BASE_ASSIGN_OR_RETURN(job.Payload, MarshalLabelPayload(payload));
  BASE_ASSIGN_OR_RETURN(job.LabelSpec, MarshalLabelSpec(req.LabelSpec));
  job.Copies = std::max(req.Copies, 1);
  job.MaxRetries = cfg_.MaxRetries;
  job.BatchID = NullIfEmpty(req.BatchID);
  job.ItemType = NullIfEmpty(req.ItemType);
  job.ItemPublicID = NullIfEmpty(req.ItemPublicID);
  job.PrintDate = NullIfEmpty(req.PrintDate);
  if (auto saved = jobs_.Save(ctx, job); !saved.ok()) {
    if (base::Is(saved.error(), kDuplicateIdempotencyKey)) {
      logger_.Info("duplicate idempotency key, skipping", {{"key", req.IdempotencyKey}});
      return std::vector<std::string>{};
    }
    return base::Wrap(saved.error(), "save job");
  }
  // The row must exist before its id is queued, since a worker that can't read it gives up
  // silently. Publishing first announces the submission before a worker can announce a later
  // state.
  publish(ctx, job, "");
  enqueue(job.ID);
  return std::vector<std::string>{job.ID};
}

base::Result<PrintJob> Spooler::GetJob(const base::Context& ctx, std::string_view id) {
  return jobs_.Get(ctx, id);
}

// The row is read back only to build the event. If that read fails, the void still stands and no
// event goes out.
base::Status Spooler::VoidJob(const base::Context& ctx, std::string_view id,
                              std::string_view reason) {
  BASE_TRY(jobs_.VoidJob(ctx, id, reason));
  if (auto job = jobs_.Get(ctx, id); job.ok()) {
    job->Status = std::string(kJobVoided);
    publish(ctx, *job, "");
  }
  return {};
}

// Announced with the same status as a full void; the event carries neither n nor the reason.
base::Status Spooler::PartialVoidJob(const base::Context& ctx, std::string_view id, int n,
                                     std::string_view reason) {
  BASE_TRY(jobs_.PartialVoidJob(ctx, id, n, reason));
  if (auto job = jobs_.Get(ctx, id); job.ok()) {
    job->Status = std::string(kJobVoided);
    publish(ctx, *job, "");
  }
  return {};
}

// Doesn't block. An id already queued or being worked is passed over without a log line.
void Spooler::enqueue(const std::string& id) {
  if (queue_.Enqueue(id) == internal::SpoolQueue::Enqueued::kFull) {
    logger_.Warn("job channel full, job will be picked up by retry loop", {{"job_id", id}});
  }
}

// Topic and event are both taken from the job in memory, so callers must update its status and
// attempts first.
void Spooler::publish(const base::Context& ctx, const PrintJob& job, std::string_view errText) {
  if (bus_ == nullptr) return;
  PrintJobEvent ev{job.ID,     job.IdempotencyKey, job.PrinterID,
                   job.Status, job.Attempts,       std::string(errText)};
  // A refused event is logged and counted by the bus; the job's row keeps its state.
  if (!bus_->Publish(ctx, PrintJobTopic(job.Status), std::move(ev)).ok()) return;
}

void Spooler::setStatus(const base::Context& ctx, PrintJob& job, std::string_view status) {
  (void)jobs_.UpdateStatus(ctx, job.ID, status, "");
  job.Status = std::string(status);
  publish(ctx, job, "");
}

// Counts the attempt, then schedules a retry or fails the job for good. MaxRetries limits all
// tries, including the first: with 3, the first and second failures are retried and the third is
// final. A permanent error is final at once.
void Spooler::handleError(const base::Context& ctx, PrintJob& job, const base::Error& err,
                          bool permanent) {
  job.Attempts++;
  const std::string text = err.Message();
  if (!permanent && job.Attempts < job.MaxRetries) {
    // Attempts has already been raised, so the first failure waits for the backoff of attempt 1,
    // the base delay.
    const base::Time next = clock_.Now() + RetryBackoff(cfg_, job.Attempts);
    (void)jobs_.IncrementAttempts(ctx, job.ID, next);
    (void)jobs_.UpdateStatus(ctx, job.ID, kJobRetrying, text);
    job.Status = std::string(kJobRetrying);
    job.NextRetryAt = next;
    publish(ctx, job, text);
    logger_.Warn(
        "print job retrying",
        {{"job_id", job.ID}, {"attempts", job.Attempts}, {"next_retry", next}, {"error", text}});
    return;
  }
  (void)jobs_.IncrementAttempts(ctx, job.ID, std::nullopt);
  (void)jobs_.UpdateStatus(ctx, job.ID, kJobFailed, text);
  job.Status = std::string(kJobFailed);
  publish(ctx, job, text);
  logger_.Error("print job failed permanently",
                {{"job_id", job.ID}, {"attempts", job.Attempts}, {"error", text}});
}

// Works one queued id. The row is read afresh because its state may have changed while the id
// waited.
void Spooler::process(const base::Context& ctx, const std::string& id) {
  auto read = jobs_.Get(ctx, id);
  if (!read.ok()) return;
  PrintJob job = std::move(read).value();
  // A refusal by the ledger leaves the job as it stands, with no status change and no attempt
  // counted.
  if (ledger_ != nullptr &&
      !ledger_->CanProcess(ctx, job.ID, "label", job.PrinterID, job.CreatedAt, false)) {
    return;
  }
  // Cancelled and unconfirmed are final too: a job withdrawn while it waited
  // in the channel must not print.
  if (job.Status == kJobPrinted || job.Status == kJobFailed || job.Status == kJobSkipped ||
      job.Status == kJobVoided || job.Status == kJobCancelled || job.Status == kJobUnconfirmed) {
    return;
  }
  // Another job with the same key may have printed since this one was submitted. Only a definite
  // yes skips the job; if the check itself fails, printing goes on.
  if (auto printed = jobs_.HasPrintedKey(ctx, job.IdempotencyKey); printed.ok() && *printed) {
    setStatus(ctx, job, kJobSkipped);
    return;
  }
  auto printer = printers_.Get(ctx, job.PrinterID);
  if (!printer.ok()) {
    // Any lookup failure is passed as permanent, whatever its cause, so it is not retried.
    handleError(ctx, job, base::Wrap(printer.error(), "printer lookup"), true);
    return;
  }
  std::vector<uint8_t> png = job.RenderedImage;
  // An image cached by an earlier attempt is used again, so a retry after a print failure goes
  // straight to printing.
  if (png.empty()) {
    setStatus(ctx, job, kJobRendering);
    if (renderer_ == nullptr) {
      handleError(ctx, job, base::Error("renderer unavailable"), true);
      return;
    }
    auto rendered = renderer_->RenderLabel(UnmarshalLabelPayload(job.Payload),
                                           UnmarshalLabelSpec(job.LabelSpec));
    if (!rendered.ok()) {
      // Rendering failures are final, unlike driver failures below, which are retried unless their
      // text marks them as permanent.
      handleError(ctx, job, base::Wrap(rendered.error(), "render"), true);
      return;
    }
    png.assign(rendered->begin(), rendered->end());
    // A failed cache write is only logged, since the image is in hand for this attempt.
    if (auto cached = jobs_.CacheImage(ctx, job.ID, png); !cached.ok()) {
      logger_.Error("failed to cache rendered image",
                    {{"job_id", job.ID}, {"error", cached.error()}});
    }
  }
  setStatus(ctx, job, kJobPrinting);
  drivers::PrintOpts opts;
  opts.Copies = std::max(job.Copies, 1);
  opts.LabelWidth = printer->LabelWidthMM;
  opts.LabelHeight = printer->LabelHeightMM;
  opts.DPI = printer->DPI;
  if (ledger_ != nullptr) {
    // An error here defers the job instead of failing it: handleError is not called, no attempt is
    // counted and the status stays at printing.
    if (auto s = ledger_->Submit(ctx, job.ID, job.PrinterID, printer->Address, png, opts);
        !s.ok()) {
      logger_.Warn("print submission deferred", {{"job_id", job.ID}, {"error", s.error()}});
      return;
    }
  } else {
    base::Status s = driver_ != nullptr ? driver_->Print(ctx, printer->Address, png, opts)
                                        : base::Status(base::Error("print driver unavailable"));
    if (!s.ok()) {
      handleError(ctx, job, s.error(), IsPermanentPrintError(s.error().Message()));
      return;
    }
  }
  // Reached by both the ledger and the driver path. Recording the key afterwards lets the
  // HasPrintedKey checks stop later jobs that carry it.
  setStatus(ctx, job, kJobPrinted);
  (void)jobs_.RecordPrintedKey(ctx, job.IdempotencyKey, job.ID);
}

void Spooler::RunRetryPass(const base::Context& ctx) {
  auto ready = jobs_.ListRetryReady(ctx);
  if (!ready.ok()) {
    logger_.Error("failed to list retry-ready jobs", {{"error", ready.error()}});
    return;
  }
  const base::Time now = clock_.Now();
  // A retry due exactly now is queued, as only later times are skipped. Listed jobs with another
  // status or no retry time are queued regardless of the clock.
  for (const PrintJob& job : *ready) {
    // The queue's clock decides when a retry is due.
    if (job.Status == kJobRetrying && job.NextRetryAt && *job.NextRetryAt > now) continue;
    enqueue(job.ID);
  }
}

// Queues the printer's retrying jobs without looking at their next retry time, so they needn't
// wait out the backoff. A failed listing is logged and still reported as success.
base::Status Spooler::onPrinterStatusChanged(const base::Context& ctx,
                                             const PrinterStatusEvent& e) {
  if (!e.Status.Online) return {};
  auto jobs = jobs_.ListRetryingForPrinter(ctx, e.PrinterID);
  if (!jobs.ok()) {
    logger_.Error("failed to list retrying jobs for printer",
                  {{"printer_id", e.PrinterID}, {"error", jobs.error()}});
    return {};
  }
  for (const PrintJob& job : *jobs) {
    logger_.Info("re-queuing retrying job, printer back online",
                 {{"job_id", job.ID}, {"printer_id", e.PrinterID}});
    enqueue(job.ID);
  }
  return {};
}

// Resumes the unfinished jobs found in the table. Pending and retrying ones are queued as they
// are, the latter even before their retry time.
void Spooler::recover(const base::Context& ctx) {
  auto jobs = jobs_.ListByStatus(ctx, {std::string(kJobPending), std::string(kJobRendering),
                                       std::string(kJobPrinting), std::string(kJobRetrying)});
  if (!jobs.ok()) {
    logger_.Error("failed to resume jobs from database", {{"error", jobs.error()}});
    return;
  }
  if (!jobs->empty()) logger_.Info("resuming jobs from database", {{"count", jobs->size()}});
  for (const PrintJob& job : *jobs) {
    // These were stopped midway and go back to pending first. With a ledger, only jobs it calls
    // recoverable do so; the rest keep their status and are not queued.
    if (job.Status == kJobRendering || job.Status == kJobPrinting) {
      if (ledger_ != nullptr && !ledger_->Recoverable(ctx, job.ID)) continue;
      (void)jobs_.UpdateStatus(ctx, job.ID, kJobPending, "");
    }
    enqueue(job.ID);
  }
}

}  // namespace viza::print
