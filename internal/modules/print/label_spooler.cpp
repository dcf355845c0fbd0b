/*
 * Accepts label print requests, stores them as jobs and hands their IDs to a queue core shared
 * through a traits type. Submit filters out repeated keys, saves the row, publishes the event and
 * then enqueues. The callback given to the core in Start looks up the printer and supplies the
 * image, drawn now or taken from the row, before the core prints. Failures in that step go back
 * through the core, which is also used to change job states and publish events. Voiding works
 * directly on the stored job and then publishes through the core.
 */
#include "internal/modules/print/label_spooler.h"

#include <algorithm>

#include "internal/modules/print/queue_core.h"

namespace viza::print {

// ---------------------------------------------------------------------------
// Spooler

events::Topic<PrintJobEvent> PrintJobTopic(std::string_view status) {
  // A pending job is announced as "submitted"; other states use their own name, so "printed" gives
  // "print.job.printed".
  if (status == kJobPending) return events::Topic<PrintJobEvent>("print.job.submitted");
  return events::Topic<PrintJobEvent>("print.job." + std::string(status));
}

namespace internal {

// What the queue core needs to know of the label queue.
struct LabelQueueTraits {
  using Job = PrintJob;
  using Repo = JobRepo;
  // Label jobs need no decoded data beyond the row, so this is empty and exists to fit the core's
  // interface.
  struct Extra {};

  static constexpr std::string_view kTaskName = "print.spooler";
  static constexpr std::string_view kLedgerQueue = "label";
  static constexpr bool kAnnouncesDeferral = false;

  // The core's name for the waiting state is kQueued; label rows store it as "pending".
  static constexpr std::string_view kQueued = kJobPending;
  static constexpr std::string_view kRendering = kJobRendering;
  static constexpr std::string_view kPrinting = kJobPrinting;
  static constexpr std::string_view kPrinted = kJobPrinted;
  static constexpr std::string_view kRetrying = kJobRetrying;
  static constexpr std::string_view kFailed = kJobFailed;
  static constexpr std::string_view kSkipped = kJobSkipped;
  static constexpr std::string_view kHeld = kJobHeld;
  static constexpr std::string_view kUnconfirmed = kJobUnconfirmed;

  static QueueLogTexts LogTexts() { return LabelQueueLogTexts(); }

  // Cancelled and unconfirmed are final too: a job withdrawn while it waited
  // in the channel must not print.
  static bool IsFinal(std::string_view s) {
    // Held is left out, as are pending, rendering, printing and retrying: those jobs may still
    // move on.
    return s == kJobPrinted || s == kJobFailed || s == kJobSkipped || s == kJobVoided ||
           s == kJobCancelled || s == kJobUnconfirmed;
  }
  static Extra Decode(const PrintJob&) { return {}; }
  static bool IsStationTicket(const Extra&) { return false; }
  static events::Topic<PrintJobEvent> Topic(std::string_view status) {
    return PrintJobTopic(status);
  }
  // The status is read from the job, so the job must already carry the new state when the event is
  // built.
  static PrintJobEvent MakeEvent(const PrintJob& job, const Extra&, std::string_view errText) {
    return PrintJobEvent{job.ID,     job.IdempotencyKey, job.PrinterID,
                         job.Status, job.Attempts,       std::string(errText)};
  }
};

}  // namespace internal

namespace {
// Keeps an omitted optional field distinct from a present one: an empty string is saved as no
// value.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
}  // namespace

// The printers and the renderer stay here for the callback in Start, while the core receives the
// repo, driver and bus. The repos are held by reference and must outlive the spooler.
Spooler::Spooler(JobRepo& jobs, PrinterRepo& printers, drivers::PrinterDriver* driver,
                 const Renderer* renderer, events::Bus* bus, base::Logger logger, SpoolerConfig cfg,
                 const base::Clock* clock)
    : jobs_(jobs),
      printers_(printers),
      renderer_(renderer),
      core_(std::make_unique<Core>(jobs, driver, bus, std::move(logger), cfg, clock)) {}

// The callback given to the core captures this, so the core is stopped before the members are
// destroyed.
Spooler::~Spooler() { Stop(); }

void Spooler::SetActivity(SpoolerLedger* ledger) { core_->SetLedger(ledger); }
void Spooler::KickRetry() { core_->Kick(); }
void Spooler::RunRetryPass(const base::Context& ctx) { core_->RunRetryPass(ctx); }
bool Spooler::WaitIdle(std::chrono::nanoseconds d) { return core_->WaitIdle(d); }
const SpoolerConfig& Spooler::Config() const { return core_->Config(); }

base::Status Spooler::Start(const base::Context& ctx) {
  using Extra = internal::LabelQueueTraits::Extra;
  // Between admission and printing: the printer, and the image, rendered
  // once and kept in the row for later attempts.
  core_->Start(ctx,
               [this](const base::Context& c, PrintJob& job,
                      const Extra& x) -> std::optional<internal::ReadyJob> {
                 // Read on each attempt, so a changed address or label size applies to a retry of
                 // an old job.
                 auto printer = printers_.Get(c, job.PrinterID);
                 if (!printer.ok()) {
                   core_->Fail(c, job, x, base::Wrap(printer.error(), "printer lookup"), true);
                   return std::nullopt;
                 }
                 internal::ReadyJob r;
                 // An image cached by an earlier attempt skips both the rendering state and the
                 // renderer, so such a job can go on even when the renderer is null.
                 r.png = job.RenderedImage;
                 if (r.png.empty()) {
                   // If the change to rendering does not go through, the job is dropped here
                   // without being marked as failed.
                   if (!core_->SetStatus(c, job, x, kJobRendering)) return std::nullopt;
                   if (renderer_ == nullptr) {
                     core_->Fail(c, job, x, base::Error("renderer unavailable"), true);
                     return std::nullopt;
                   }
                   auto rendered = renderer_->RenderLabel(UnmarshalLabelPayload(job.Payload),
                                                          UnmarshalLabelSpec(job.LabelSpec));
                   if (!rendered.ok()) {
                     core_->Fail(c, job, x, base::Wrap(rendered.error(), "render"), true);
                     return std::nullopt;
                   }
                   r.png.assign(rendered->begin(), rendered->end());
                   // Set only for a fresh image; one that came from the row needs no second write.
                   r.storeImage = true;
                 }
                 r.printerID = job.PrinterID;
                 r.address = printer->Address;
                 // The printer's stored size and dpi drive the print; the job's spec drove the
                 // drawing.
                 r.opts.Copies = std::max(job.Copies, 1);
                 r.opts.LabelWidth = printer->LabelWidthMM;
                 r.opts.LabelHeight = printer->LabelHeightMM;
                 r.opts.DPI = printer->DPI;
                 return r;
               });
  return {};
}

void Spooler::Stop() { core_->Stop(); }

base::Result<std::vector<std::string>> Spooler::Submit(const base::Context& ctx,
                                                       const SubmitRequest& req) {
  // The request is const, so attribution is added to a copy. This has to happen before the payload
  // is marshalled, because the stored JSON is what the job prints from later.
  LabelPayload payload = req.Payload;
  if (SpoolerLedger* ledger = core_->Ledger()) {
    payload.Attribution = ledger->Capture(ctx, "local", req.ReprintOf, payload.Attribution);
  }
  // Printed keys are kept apart from the jobs, so this stops a key that has printed before a row
  // is made. A key whose job has not printed yet is caught by the unique index in Save.
  auto printed = jobs_.HasPrintedKey(ctx, req.IdempotencyKey);
  if (!printed.ok()) return base::Wrap(printed.error(), "check printed key");
  if (*printed) {
    core_->Logger().Info("idempotency key already printed, skipping",
                         {{"key", req.IdempotencyKey}});
    // An empty list with success means nothing was queued, and callers must not read it as an
    // error.
    return std::vector<std::string>{};
  }
  PrintJob job;
  job.IdempotencyKey = req.IdempotencyKey;
  job.PrinterID = req.PrinterID;
  job.Status = std::string(kJobPending);
  BASE_ASSIGN_OR_RETURN(job.Payload, MarshalLabelPayload(payload));
  BASE_ASSIGN_OR_RETURN(job.LabelSpec, MarshalLabelSpec(req.LabelSpec));
  job.Copies = std::max(req.Copies, 1);
  job.MaxRetries = core_->Config().MaxRetries;
  job.BatchID = NullIfEmpty(req.BatchID);
  job.ItemType = NullIfEmpty(req.ItemType);
  job.ItemPublicID = NullIfEmpty(req.ItemPublicID);
  job.PrintDate = NullIfEmpty(req.PrintDate);
  if (auto saved = jobs_.Save(ctx, job); !saved.ok()) {
    // Also covers two requests with the same key that both passed the check above: the index lets
    // one in and the other ends here as a skip.
    if (base::Is(saved.error(), kDuplicateIdempotencyKey)) {
      core_->Logger().Info("duplicate idempotency key, skipping", {{"key", req.IdempotencyKey}});
      return std::vector<std::string>{};
    }
    return base::Wrap(saved.error(), "save job");
  }
  // The row is saved by now, which matters because only the ID goes into the queue. The submitted
  // event is published before the job is handed over.
  core_->Publish(ctx, job, {}, job.Status, "");
  core_->Enqueue(job.ID);
  return std::vector<std::string>{job.ID};
}

base::Result<PrintJob> Spooler::GetJob(const base::Context& ctx, std::string_view id) {
  return jobs_.Get(ctx, id);
}

base::Status Spooler::VoidJob(const base::Context& ctx, std::string_view id,
                              std::string_view reason) {
  // Returns early if the job is missing or not printed, so no event goes out for a refused void.
  BASE_TRY(jobs_.VoidJob(ctx, id, reason));
  // The job is read back only to fill the event. If that read fails, the void still stands and the
  // call succeeds without an event.
  if (auto job = jobs_.Get(ctx, id); job.ok()) {
    job->Status = std::string(kJobVoided);
    core_->Publish(ctx, *job, {}, job->Status, "");
  }
  return {};
}

base::Status Spooler::PartialVoidJob(const base::Context& ctx, std::string_view id, int n,
                                     std::string_view reason) {
  BASE_TRY(jobs_.PartialVoidJob(ctx, id, n, reason));
  if (auto job = jobs_.Get(ctx, id); job.ok()) {
    // The row itself stays "printed" after a partial void. Only this local copy is changed, so the
    // event goes out on the voided topic.
    job->Status = std::string(kJobVoided);
    core_->Publish(ctx, *job, {}, job->Status, "");
  }
  return {};
}

}  // namespace viza::print
