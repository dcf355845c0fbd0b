#include "internal/modules/print/receipt_spooler.h"

#include <algorithm>

#include "internal/modules/print/render/text.h"

namespace viza::print {

namespace {

std::string CopyKey(const std::string& key, int n) {
  if (n == 1) return key;
  return key + ":copy:" + std::to_string(n);
}

bool FinalForQueue(std::string_view s) {
  // Cancelled and unconfirmed are final too: a job withdrawn while it waited
  // in the channel must not print.
  return s == kReceiptPrinted || s == kReceiptFailed || s == kReceiptSkipped ||
         s == kReceiptSynced || s == kReceiptCancelled || s == kReceiptUnconfirmed;
}

}  // namespace

events::Topic<ReceiptJobEvent> ReceiptJobTopic(std::string_view status) {
  if (status == kReceiptQueued) return events::Topic<ReceiptJobEvent>("receipt.job.submitted");
  return events::Topic<ReceiptJobEvent>("receipt.job." + std::string(status));
}

ReceiptSpooler::ReceiptSpooler(ReceiptJobRepo& jobs, PrinterRepo& printers, store::Store& db,
                               drivers::PrinterDriver* driver, const Renderer* renderer,
                               events::Bus* bus, base::Logger logger, SpoolerConfig cfg,
                               ReceiptConfig receiptCfg, const base::Clock* clock)
    : jobs_(jobs),
      printers_(printers),
      db_(db),
      driver_(driver),
      renderer_(renderer),
      bus_(bus),
      logger_(std::move(logger)),
      cfg_(SpoolerConfigWithDefaults(cfg)),
      receiptCfg_(receiptCfg),
      clock_(clock != nullptr ? *clock : base::DefaultClock()),
      queue_(static_cast<size_t>(cfg_.Workers) * 4) {}

ReceiptSpooler::~ReceiptSpooler() { Stop(); }

base::Status ReceiptSpooler::Start(const base::Context& ctx) {
  queue_.Start(
      ctx, cfg_.Workers, cfg_.RetryTickInterval, "receipt.spooler",
      [this](const base::Context& c, const std::string& id) { process(c, id); },
      [this](const base::Context& c) { RunRetryPass(c); });
  if (bus_ != nullptr) {
    unsubscribe_ = bus_->Subscribe(kTopicPrinterStatusChanged,
                                   [this](const base::Context& c, const PrinterStatusEvent& e) {
                                     return onPrinterStatusChanged(c, e);
                                   });
  }
  recover(ctx);
  logger_.Info("receipt spooler started", {{"workers", cfg_.Workers}});
  return {};
}

void ReceiptSpooler::Stop() {
  if (unsubscribe_) {
    unsubscribe_();
    unsubscribe_ = nullptr;
  }
  const bool wasRunning = queue_.Running();
  queue_.Stop();
  if (wasRunning) logger_.Info("receipt spooler stopped");
}

base::Result<std::vector<std::string>> ReceiptSpooler::Submit(const base::Context& ctx,
                                                              const ReceiptSubmitRequest& req) {
  if (req.ReprintOf.empty()) {
    BASE_TRY_WRAP(SaveReceiptOriginal(ctx, req.Payload), "save original receipt");
  }
  const std::string source = req.Source.empty() ? "cloud" : req.Source;
  ReceiptPayload payload = req.Payload;
  if (ledger_ != nullptr) {
    if (payload.is_station_ticket && !payload.print.station_snapshot) {
      payload.print.station_snapshot = StationEvidence(payload);
    }
    payload.print = ledger_->Capture(ctx, source, req.ReprintOf, payload.print);
    if (req.Unattributed) {
      payload.print.staff_id.clear();
      payload.print.staff_name.clear();
    }
  }
  BASE_ASSIGN_OR_RETURN(std::string payloadJSON, MarshalReceiptPayload(payload));

  std::vector<std::string> ids;
  const int copies = std::max(req.Copies, 1);
  for (int n = 1; n <= copies; ++n) {
    const std::string key = CopyKey(req.IdempotencyKey, n);
    auto printed = jobs_.HasPrintedKey(ctx, key);
    if (!printed.ok()) return base::Wrap(printed.error(), "check receipt printed key");
    if (*printed) {
      logger_.Info("receipt idempotency key already printed, skipping", {{"key", key}});
      continue;
    }
    ReceiptJob job;
    job.IdempotencyKey = key;
    job.PrinterID = req.PrinterID;
    job.StationID = req.StationID;
    job.Status = std::string(kReceiptQueued);
    job.Payload = payloadJSON;
    job.MaxRetries = cfg_.MaxRetries;
    job.Source = source;
    if (auto saved = jobs_.Save(ctx, job); !saved.ok()) {
      if (base::Is(saved.error(), kDuplicateIdempotencyKey)) {
        logger_.Info("duplicate receipt idempotency key, skipping", {{"key", key}});
        continue;
      }
      return saved.error();
    }
    // The row's created_at, as datetime('now') wrote it.
    job.CreatedAt = std::chrono::floor<std::chrono::seconds>(base::Now());
    ids.push_back(job.ID);
    publish(ctx, job, payload, job.Status, "");
    enqueue(job.ID);
  }
  return ids;
}

base::Result<ReceiptJob> ReceiptSpooler::GetJob(const base::Context& ctx, std::string_view id) {
  return jobs_.Get(ctx, id);
}
base::Result<std::optional<ReceiptJob>> ReceiptSpooler::LastPrintedJob(const base::Context& ctx) {
  return jobs_.LastPrinted(ctx);
}
base::Result<ReceiptJob> ReceiptSpooler::JobByKey(const base::Context& ctx, std::string_view key) {
  return jobs_.GetByIdempotencyKey(ctx, key);
}
base::Result<ReceiptJob> ReceiptSpooler::JobByCloudID(const base::Context& ctx,
                                                      std::string_view cloudJobID) {
  return jobs_.GetByCloudJobID(ctx, cloudJobID);
}

std::string ReceiptSpooler::JobState(const base::Context& ctx, std::string_view id) {
  if (ledger_ != nullptr) {
    if (auto state = ledger_->JobState(ctx, id)) return *state;
  }
  auto job = jobs_.Get(ctx, id);
  return job.ok() ? job->Status : std::string();
}

base::Status ReceiptSpooler::ExpectStation(const base::Context& ctx, std::string_view orderID,
                                           std::string_view stationID) {
  if (ledger_ == nullptr) return {};
  return ledger_->ExpectStation(ctx, orderID, stationID);
}

CancelResult ReceiptSpooler::CancelUnsubmitted(const base::Context& ctx, std::string_view id,
                                               std::string_view reason) {
  if (ledger_ != nullptr) return ledger_->CancelUnsubmitted(ctx, id, reason);
  auto job = jobs_.Get(ctx, id);
  if (!job.ok()) return {"", job.error()};
  if (job->Status != kReceiptQueued && job->Status != kReceiptRetrying) return {job->Status, {}};
  if (auto s = jobs_.UpdateStatus(ctx, id, kReceiptCancelled, reason); !s.ok()) {
    return {job->Status, s};
  }
  return {std::string(kReceiptCancelled), {}};
}

bool ReceiptSpooler::IsLocalPrinter(const base::Context& ctx, std::string_view printerID) {
  if (printerID.empty()) return false;
  auto p = printers_.GetByAnyID(ctx, printerID);
  return p.ok() && (p->ID == printerID || p->ServerID.value_or("") == printerID);
}

Attribution ReceiptSpooler::CaptureAttribution(const base::Context& ctx, std::string_view source,
                                               std::string_view reprintOf,
                                               const Attribution& base) {
  if (ledger_ == nullptr) return base;
  return ledger_->Capture(ctx, source, reprintOf, base);
}

base::Status ReceiptSpooler::SaveReceiptOriginal(const base::Context& ctx,
                                                 const ReceiptPayload& p) {
  if (p.store_id.empty() || p.sale_id.empty() || p.IsPrepLayout() || !p.void_banner.empty() ||
      !p.reprinted_at.empty()) {
    return {};
  }
  BASE_ASSIGN_OR_RETURN(std::string json, MarshalReceiptPayload(p));
  BASE_TRY(db_.Exec(ctx,
                    "INSERT INTO receipt_snapshots (store_id, sale_id, payload) VALUES (?, ?, ?) "
                    "ON CONFLICT (store_id, sale_id) DO NOTHING",
                    p.store_id, p.sale_id, json));
  return {};
}

base::Result<std::optional<ReceiptPayload>> ReceiptSpooler::ReceiptOriginal(
    const base::Context& ctx, std::string_view storeID, std::string_view saleID) {
  std::string json;
  auto s =
      db_.QueryRow(ctx, "SELECT payload FROM receipt_snapshots WHERE store_id = ? AND sale_id = ?",
                   storeID, saleID)
          .Scan(json);
  if (!s.ok()) {
    if (base::Is(s.error(), store::kNoRows)) return std::optional<ReceiptPayload>{};
    return s.error();
  }
  auto p = UnmarshalReceiptPayload(json);
  if (!p.ok()) return base::Wrap(p.error(), "read original receipt");
  return std::optional<ReceiptPayload>(std::move(p).value());
}

void ReceiptSpooler::enqueue(const std::string& id) {
  if (queue_.Enqueue(id) == internal::SpoolQueue::Enqueued::kFull) {
    logger_.Warn("receipt job channel full, job will be picked up by retry loop", {{"job_id", id}});
  }
}

void ReceiptSpooler::publish(const base::Context& ctx, const ReceiptJob& job,
                             const ReceiptPayload& p, std::string_view topicStatus,
                             std::string_view errText) {
  if (bus_ == nullptr) return;
  ReceiptJobEvent ev;
  ev.JobID = job.ID;
  ev.IdempotencyKey = job.IdempotencyKey;
  ev.PrinterID = job.PrinterID;
  ev.StationID = job.StationID;
  ev.Status = job.Status;
  ev.Attempts = job.Attempts;
  ev.Error = std::string(errText);
  ev.Source = job.Source;
  ev.StationName = p.station_name;
  ev.OrderNumber = !IsBlank(p.order_number) ? p.order_number
                   : !IsBlank(p.order_id)   ? p.order_id
                                            : std::string();
  ev.IsStationTicket = p.is_station_ticket;
  ev.IsCancelTicket = !p.cancel_banner.empty();
  ev.CreatedAt = job.CreatedAt;
  (void)bus_->Publish(ctx, ReceiptJobTopic(topicStatus), std::move(ev));
}

void ReceiptSpooler::publishDeferred(const base::Context& ctx, const std::string& id,
                                     const base::Error* err, bool heldOnly) {
  auto job = jobs_.Get(ctx, id);
  if (!job.ok()) return;
  std::string text = job->LastError.value_or("");
  if (text.empty() && err != nullptr) text = err->Message();
  const std::string& st = job->Status;
  if (heldOnly && st != kReceiptHeld) return;
  std::string_view topic;
  if (st == kReceiptHeld || st == kReceiptRetrying) {
    topic = kReceiptRetrying;
  } else if (st == kReceiptFailed || st == kReceiptUnconfirmed) {
    topic = kReceiptFailed;
  } else {
    return;
  }
  auto p = UnmarshalReceiptPayload(job->Payload);
  publish(ctx, *job, p.ok() ? *p : ReceiptPayload{}, topic, text);
}

void ReceiptSpooler::setStatus(const base::Context& ctx, ReceiptJob& job, const ReceiptPayload& p,
                               std::string_view status) {
  (void)jobs_.UpdateStatus(ctx, job.ID, status, "");
  job.Status = std::string(status);
  publish(ctx, job, p, status, "");
}

void ReceiptSpooler::handleError(const base::Context& ctx, ReceiptJob& job, const ReceiptPayload& p,
                                 const base::Error& err, bool permanent) {
  job.Attempts++;
  const std::string text = err.Message();
  if (!permanent && job.Attempts < job.MaxRetries) {
    const base::Time next = clock_.Now() + RetryBackoff(cfg_, job.Attempts);
    (void)jobs_.IncrementAttempts(ctx, job.ID, next);
    (void)jobs_.UpdateStatus(ctx, job.ID, kReceiptRetrying, text);
    job.Status = std::string(kReceiptRetrying);
    job.NextRetryAt = next;
    publish(ctx, job, p, job.Status, text);
    logger_.Warn(
        "receipt job retrying",
        {{"job_id", job.ID}, {"attempts", job.Attempts}, {"next_retry", next}, {"error", text}});
    return;
  }
  (void)jobs_.IncrementAttempts(ctx, job.ID, std::nullopt);
  (void)jobs_.UpdateStatus(ctx, job.ID, kReceiptFailed, text);
  job.Status = std::string(kReceiptFailed);
  publish(ctx, job, p, job.Status, text);
  logger_.Error("receipt job failed permanently",
                {{"job_id", job.ID}, {"attempts", job.Attempts}, {"error", text}});
}

base::Result<std::string> ReceiptSpooler::choosePrinter(const base::Context& ctx,
                                                        const ReceiptJob& job) {
  BASE_ASSIGN_OR_RETURN(auto list, printers_.ListByType(ctx, kPrinterTypeReceipt));
  for (const Printer& p : list) {
    if (p.StationID && !p.StationID->empty() && *p.StationID == job.StationID) return p.ID;
  }
  for (const Printer& p : list) {
    if (p.IsDefault) return p.ID;
  }
  if (!list.empty()) return list.front().ID;
  if (!job.StationID.empty()) {
    logger_.Warn("no receipt printer for station ticket", {{"station_id", job.StationID}});
  }
  return base::Error(kNoReceiptPrinter);
}

void ReceiptSpooler::process(const base::Context& ctx, const std::string& id) {
  auto read = jobs_.Get(ctx, id);
  if (!read.ok()) return;
  ReceiptJob job = std::move(read).value();
  // A payload that does not read fails at the render step below.
  auto parsed = UnmarshalReceiptPayload(job.Payload);
  const ReceiptPayload payload = parsed.ok() ? *parsed : ReceiptPayload{};
  if (ledger_ != nullptr && !ledger_->CanProcess(ctx, job.ID, "receipt", job.PrinterID,
                                                 job.CreatedAt, payload.is_station_ticket)) {
    publishDeferred(ctx, job.ID, nullptr, true);
    return;
  }
  if (FinalForQueue(job.Status)) return;
  if (auto printed = jobs_.HasPrintedKey(ctx, job.IdempotencyKey); printed.ok() && *printed) {
    setStatus(ctx, job, payload, kReceiptSkipped);
    return;
  }
  if (job.PrinterID.empty()) {
    auto chosen = choosePrinter(ctx, job);
    if (!chosen.ok()) {
      handleError(ctx, job, payload, base::Wrap(chosen.error(), "resolve receipt printer"), true);
      return;
    }
    job.PrinterID = *chosen;
  }
  auto printer = printers_.GetByAnyID(ctx, job.PrinterID);
  if (!printer.ok()) {
    handleError(ctx, job, payload, base::Wrap(printer.error(), "printer lookup"), true);
    return;
  }
  ReceiptConfigResult settings = printers_.ReceiptConfig(ctx, printer->ID, receiptCfg_);
  if (!settings.Err.ok()) {
    handleError(ctx, job, payload, base::Wrap(settings.Err.error(), "receipt printer settings"),
                true);
    return;
  }
  setStatus(ctx, job, payload, kReceiptRendering);
  if (renderer_ == nullptr) {
    handleError(ctx, job, payload, base::Error("receipt renderer unavailable"), true);
    return;
  }
  // A stored payload that does not read, or breaks the content rules, is
  // never drawn: it fails with the reason and the queue moves on.
  base::Result<std::string> rendered = [&]() -> base::Result<std::string> {
    if (!parsed.ok()) return parsed.error();
    BASE_TRY(payload.Validate());
    return renderer_->RenderReceipt(payload, settings.Config);
  }();
  if (!rendered.ok()) {
    handleError(ctx, job, payload, base::Wrap(rendered.error(), "render receipt"), true);
    return;
  }
  const std::vector<uint8_t> png(rendered->begin(), rendered->end());
  if (auto cached = jobs_.CacheImage(ctx, job.ID, png); !cached.ok()) {
    logger_.Error("failed to cache receipt image", {{"job_id", job.ID}, {"error", cached.error()}});
  }
  setStatus(ctx, job, payload, kReceiptPrinting);
  drivers::PrintOpts opts;
  opts.Copies = 1;
  opts.LabelWidth = settings.Config.EffectiveWidthMM();
  opts.LabelHeight = 0;
  opts.DPI = settings.Config.DPI;
  if (ledger_ != nullptr) {
    if (auto s = ledger_->Submit(ctx, job.ID, printer->ID, printer->Address, png, opts); !s.ok()) {
      logger_.Warn("receipt submission deferred", {{"job_id", job.ID}, {"error", s.error()}});
      publishDeferred(ctx, job.ID, &s.error(), false);
      return;
    }
  } else {
    base::Status s = driver_ != nullptr ? driver_->Print(ctx, printer->Address, png, opts)
                                        : base::Status(base::Error("print driver unavailable"));
    if (!s.ok()) {
      handleError(ctx, job, payload, s.error(), IsPermanentPrintError(s.error().Message()));
      return;
    }
  }
  setStatus(ctx, job, payload, kReceiptPrinted);
  (void)jobs_.RecordPrintedKey(ctx, job.IdempotencyKey, job.ID);
}

void ReceiptSpooler::RunRetryPass(const base::Context& ctx) {
  auto ready = jobs_.ListRetryReady(ctx);
  if (!ready.ok()) {
    logger_.Error("failed to list retry-ready receipt jobs", {{"error", ready.error()}});
    return;
  }
  const base::Time now = clock_.Now();
  for (const ReceiptJob& job : *ready) {
    // The queue's clock decides when a retry is due.
    if (job.Status == kReceiptRetrying && job.NextRetryAt && *job.NextRetryAt > now) continue;
    enqueue(job.ID);
  }
}

base::Status ReceiptSpooler::onPrinterStatusChanged(const base::Context& ctx,
                                                    const PrinterStatusEvent& e) {
  if (!e.Status.Online) return {};
  auto jobs = jobs_.ListRetryingForPrinter(ctx, e.PrinterID);
  if (!jobs.ok()) {
    logger_.Error("failed to list retrying receipt jobs for printer",
                  {{"printer_id", e.PrinterID}, {"error", jobs.error()}});
    return {};
  }
  for (const ReceiptJob& job : *jobs) {
    logger_.Info("re-queuing retrying receipt job, printer back online",
                 {{"job_id", job.ID}, {"printer_id", e.PrinterID}});
    enqueue(job.ID);
  }
  return {};
}

void ReceiptSpooler::recover(const base::Context& ctx) {
  auto jobs =
      jobs_.ListByStatus(ctx, {std::string(kReceiptQueued), std::string(kReceiptRendering),
                               std::string(kReceiptPrinting), std::string(kReceiptRetrying)});
  if (!jobs.ok()) {
    logger_.Error("failed to resume receipt jobs from database", {{"error", jobs.error()}});
    return;
  }
  if (!jobs->empty()) {
    logger_.Info("resuming receipt jobs from database", {{"count", jobs->size()}});
  }
  for (const ReceiptJob& job : *jobs) {
    if (job.Status == kReceiptRendering || job.Status == kReceiptPrinting) {
      if (ledger_ != nullptr && !ledger_->Recoverable(ctx, job.ID)) continue;
      (void)jobs_.UpdateStatus(ctx, job.ID, kReceiptQueued, "");
    }
    enqueue(job.ID);
  }
}

}  // namespace viza::print
