/*
 * Puts receipt jobs into the database and supplies the receipt-specific half of the shared queue
 * core. Submit commits one row per copy, then publishes and enqueues each id. For each job the
 * core calls the step given to it in Start, which finds the printer, reads its paper settings and
 * draws the image, returning a ready job or ending the pass with a recorded failure. With a ledger
 * attached, job state, cancelling and attribution are answered by the ledger before the job table.
 * Stop detaches the printer-change handler before it stops the core.
 */
#include "internal/modules/print/receipt_spooler.h"

#include <algorithm>
#include <atomic>

#include "internal/modules/print/queue_core.h"
#include "internal/modules/print/render/text.h"

namespace viza::print {

namespace {

// The first copy keeps the caller's key, so a request for one copy and the first of several share
// it: K with n = 3 gives K:copy:3, with n = 1 just K. Submit rebuilds the same keys when a request
// is repeated, which is how it tells the copies already stored from the missing ones.
std::string CopyKey(const std::string& key, int n) {
  if (n == 1) return key;
  return key + ":copy:" + std::to_string(n);
}

}  // namespace

// Queued is the one status whose topic word differs from its own: queued gives
// receipt.job.submitted, while printed gives receipt.job.printed. Publishers and subscribers must
// both build the topic here, or a listener for the queued status would wait on a topic that
// carries nothing.
events::Topic<ReceiptJobEvent> ReceiptJobTopic(std::string_view status) {
  if (status == kReceiptQueued) return events::Topic<ReceiptJobEvent>("receipt.job.submitted");
  return events::Topic<ReceiptJobEvent>("receipt.job." + std::string(status));
}

namespace internal {

// What the queue core needs to know of the receipt queue.
struct ReceiptQueueTraits {
  using Job = ReceiptJob;
  using Repo = ReceiptJobRepo;
  // The payload, read once per pass; a payload that does not read fails at
  // the render step.
  struct Extra {
    ReceiptPayload payload;
    // Set when the stored payload did not parse; payload is then empty. The error is carried along
    // instead of being raised at once, so events can still be made for the job and the failure is
    // recorded as a render failure.
    std::optional<base::Error> unreadable;
  };

  static constexpr std::string_view kTaskName = "receipt.spooler";
  static constexpr std::string_view kLedgerQueue = "receipt";
  static constexpr bool kAnnouncesDeferral = true;

  static constexpr std::string_view kQueued = kReceiptQueued;
  static constexpr std::string_view kRendering = kReceiptRendering;
  static constexpr std::string_view kPrinting = kReceiptPrinting;
  static constexpr std::string_view kPrinted = kReceiptPrinted;
  static constexpr std::string_view kRetrying = kReceiptRetrying;
  static constexpr std::string_view kFailed = kReceiptFailed;
  static constexpr std::string_view kSkipped = kReceiptSkipped;
  static constexpr std::string_view kHeld = kReceiptHeld;
  static constexpr std::string_view kUnconfirmed = kReceiptUnconfirmed;

  static QueueLogTexts LogTexts() { return ReceiptQueueLogTexts(); }

  // Cancelled and unconfirmed are final too: a job withdrawn while it waited
  // in the channel must not print.
  static bool IsFinal(std::string_view s) {
    // Queued, rendering, printing, retrying and held are left out, so a job in one of those states
    // still has work ahead of it.
    return s == kReceiptPrinted || s == kReceiptFailed || s == kReceiptSkipped ||
           s == kReceiptSynced || s == kReceiptCancelled || s == kReceiptUnconfirmed;
  }
  static Extra Decode(const ReceiptJob& job) {
    auto parsed = UnmarshalReceiptPayload(job.Payload);
    if (!parsed.ok()) return Extra{{}, parsed.error()};
    return Extra{std::move(parsed).value(), std::nullopt};
  }
  static bool IsStationTicket(const Extra& x) { return x.payload.is_station_ticket; }
  static events::Topic<ReceiptJobEvent> Topic(std::string_view status) {
    return ReceiptJobTopic(status);
  }
  static ReceiptJobEvent MakeEvent(const ReceiptJob& job, const Extra& x,
                                   std::string_view errText) {
    const ReceiptPayload& p = x.payload;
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
    // The order number shown falls back to the order id when it is blank, and to an empty string
    // when both are. A number of spaces counts as blank, so a number of "  " with order id order-7
    // shows order-7.
    ev.OrderNumber = !IsBlank(p.order_number) ? p.order_number
                     : !IsBlank(p.order_id)   ? p.order_id
                                              : std::string();
    ev.IsStationTicket = p.is_station_ticket;
    ev.IsCancelTicket = !p.cancel_banner.empty();
    ev.CreatedAt = job.CreatedAt;
    // Taken as it is published: one job's events are published one after
    // another, so their numbers follow what happened to it.
    static std::atomic<uint64_t> seq{0};
    // fetch_add returns the value before the addition, so the first event gets 1 and 0 stays free
    // to mean that the number is not known. The counter is shared by every spooler in the process;
    // relaxed order is enough because only the number itself has to be unique and rising.
    ev.Seq = seq.fetch_add(1, std::memory_order_relaxed) + 1;
    return ev;
  }
};

}  // namespace internal

ReceiptSpooler::ReceiptSpooler(ReceiptJobRepo& jobs, PrinterRepo& printers, store::Store& db,
                               drivers::PrinterDriver* driver, const Renderer* renderer,
                               events::Bus* bus, base::Logger logger, SpoolerConfig cfg,
                               ReceiptConfig receiptCfg, const base::Clock* clock)
    : jobs_(jobs),
      printers_(printers),
      db_(db),
      renderer_(renderer),
      bus_(bus),
      receiptCfg_(receiptCfg),
      core_(std::make_unique<Core>(jobs, driver, bus, std::move(logger), cfg, clock)) {}

// Stop may already have been called by the owner. The unsubscribe function is cleared on the first
// call, so the second does not run it again.
ReceiptSpooler::~ReceiptSpooler() { Stop(); }

void ReceiptSpooler::SetActivity(SpoolerLedger* ledger) { core_->SetLedger(ledger); }
SpoolerLedger* ReceiptSpooler::Activity() const { return core_->Ledger(); }
const SpoolerConfig& ReceiptSpooler::Config() const { return core_->Config(); }
void ReceiptSpooler::KickRetry() { core_->Kick(); }
void ReceiptSpooler::RunRetryPass(const base::Context& ctx) { core_->RunRetryPass(ctx); }
bool ReceiptSpooler::WaitIdle(std::chrono::nanoseconds d) { return core_->WaitIdle(d); }

base::Status ReceiptSpooler::Start(const base::Context& ctx) {
  using Extra = internal::ReceiptQueueTraits::Extra;
  // Between admission and printing: the printer and its paper, and the
  // image, drawn again on every pass.
  core_->Start(
      ctx,
      [this](const base::Context& c, ReceiptJob& job,
             const Extra& x) -> std::optional<internal::ReadyJob> {
        // An empty printer id means the submitter left the choice open. It is settled on each
        // pass, so a job that is retried can go to a different printer if the setup changed in
        // between.
        if (job.PrinterID.empty()) {
          auto chosen = choosePrinter(c, job);
          if (!chosen.ok()) {
            core_->Fail(c, job, x, base::Wrap(chosen.error(), "resolve receipt printer"), true);
            return std::nullopt;
          }
          // For this pass only: the row keeps its empty printer id.
          job.PrinterID = *chosen;
        }
        // The job may name the printer by its local or its server id, and a choice made above is
        // only an id. Both go through this lookup, and from here on the printer row supplies the
        // local id and address handed to the core.
        auto printer = printers_.GetByAnyID(c, job.PrinterID);
        if (!printer.ok()) {
          core_->Fail(c, job, x, base::Wrap(printer.error(), "printer lookup"), true);
          return std::nullopt;
        }
        ReceiptConfigResult settings = printers_.ReceiptConfig(c, printer->ID, receiptCfg_);
        if (!settings.Err.ok()) {
          core_->Fail(c, job, x, base::Wrap(settings.Err.error(), "receipt printer settings"),
                      true);
          return std::nullopt;
        }
        // When the status cannot be set the pass ends here without a call to Fail: nothing has
        // been drawn, and no failure is recorded from this step.
        if (!core_->SetStatus(c, job, x, kReceiptRendering)) return std::nullopt;
        if (renderer_ == nullptr) {
          core_->Fail(c, job, x, base::Error("receipt renderer unavailable"), true);
          return std::nullopt;
        }
        // The worker only draws: payloads from outside are checked where they
        // come in, and what this till made itself must print.
        base::Result<std::string> rendered =
            x.unreadable ? base::Result<std::string>(*x.unreadable)
                         : renderer_->RenderReceipt(x.payload, settings.Config);
        // An unreadable payload and a renderer error end up in the same place, so both are
        // recorded with the prefix "render receipt". The renderer is not called for a payload that
        // did not parse.
        if (!rendered.ok()) {
          core_->Fail(c, job, x, base::Wrap(rendered.error(), "render receipt"), true);
          return std::nullopt;
        }
        internal::ReadyJob r;
        r.png.assign(rendered->begin(), rendered->end());
        r.storeImage = true;
        r.printerID = printer->ID;
        r.address = printer->Address;
        // Every copy is a job of its own, so each job prints one sheet. Passing the requested
        // number here would multiply it: three copies would become three jobs of three, nine
        // sheets.
        r.opts.Copies = 1;
        r.opts.LabelWidth = settings.Config.EffectiveWidthMM();
        r.opts.LabelHeight = 0;
        r.opts.DPI = settings.Config.DPI;
        return r;
      });
  if (bus_ != nullptr) {
    // Subscribed after the core has started, because the handler enqueues into it. Each Start
    // makes a new gate, which Stop closes.
    printersGate_ = std::make_shared<events::HandlerGate>();
    unsubPrinters_ = bus_->Subscribe(kTopicPrinterConfigChanged,
                                     [this, gate = printersGate_](const base::Context& c) {
                                       // The work uses this, so it runs inside the gate that Stop
                                       // closes before the core goes down. The handler holds its
                                       // own share of the gate, which therefore stays alive for a
                                       // delivery that is still holding the handler.
                                       gate->Run([&] { requeueNoPrinter(c); });
                                       return base::OkStatus();
                                     });
  }
  return {};
}

void ReceiptSpooler::Stop() {
  if (unsubPrinters_) {
    unsubPrinters_();
    unsubPrinters_ = nullptr;
  }
  // Waits for a requeue under way.
  if (printersGate_) printersGate_->Close();
  // Last, because a requeue still running publishes and enqueues through the core; by now the
  // subscription is gone and the gate is closed.
  core_->Stop();
}

void ReceiptSpooler::requeueNoPrinter(const base::Context& ctx) {
  // The repository picks the jobs by their failure and age; the window is turned into seconds for
  // it, 30 minutes becoming 1800. If the list cannot be read the failure is logged and the jobs
  // stay failed until the next printer change.
  auto refs = jobs_.ListFailedForNoPrinter(
      ctx, std::chrono::duration_cast<std::chrono::seconds>(kNoPrinterRequeueWindow));
  if (!refs.ok()) {
    core_->Logger().Error("list receipts that found no printer", {{"error", refs.error()}});
    return;
  }
  for (const JobRef& ref : *refs) {
    // A job staff voided or dismissed meanwhile stays as they left it.
    if (JobState(ctx, ref.ID) != kReceiptFailed) continue;
    // The change applies only while the row is still failed. Between the state check above and
    // this write another caller may have moved the job, and then Applied is false and the job is
    // neither announced nor enqueued a second time.
    auto r = jobs_.Apply(ctx, ref.ID, JobChange{.Status = kReceiptQueued, .From = kReceiptFailed});
    if (!r.ok()) {
      core_->Logger().Error("requeue receipt job", {{"job_id", ref.ID}, {"error", r.error()}});
      continue;
    }
    if (!r->Applied) continue;
    auto job = jobs_.Get(ctx, ref.ID);
    if (!job.ok()) continue;
    core_->Logger().Info("receipt job queued again: a printer was added", {{"job_id", ref.ID}});
    // The job is read again after the change so the event carries the row as it now stands. It
    // goes out on the submitted topic, as a new job's does, and before Enqueue, so that it
    // precedes the events of the pass that follows.
    core_->Publish(ctx, *job, internal::ReceiptQueueTraits::Decode(*job), kReceiptQueued, "");
    core_->Enqueue(ref.ID);
  }
}

base::Result<std::vector<std::string>> ReceiptSpooler::Submit(const base::Context& ctx,
                                                              const ReceiptSubmitRequest& req) {
  const std::string source = req.Source.empty() ? "cloud" : req.Source;
  ReceiptPayload payload = req.Payload;
  if (SpoolerLedger* ledger = core_->Ledger()) {
    // The snapshot is filled in only for a station ticket that does not bring one, and before
    // Capture, which takes the attribution as its starting point. Without a ledger the payload is
    // stored just as the caller gave it.
    if (payload.is_station_ticket && !payload.print.station_snapshot) {
      payload.print.station_snapshot = StationEvidence(payload);
    }
    payload.print = ledger->Capture(ctx, source, req.ReprintOf, payload.print);
    // Has to follow Capture, which may fill in the staff; clearing them earlier could be undone by
    // it. The rest of the attribution stays.
    if (req.Unattributed) {
      payload.print.staff_id.clear();
      payload.print.staff_name.clear();
    }
  }
  BASE_ASSIGN_OR_RETURN(std::string payloadJSON, MarshalReceiptPayload(payload));

  // The original and every copy are one commit. A copy that fails ends the
  // loop, and what was stored before it is still committed and prints.
  std::vector<ReceiptJob> saved;
  std::optional<base::Error> failed;
  BASE_TRY(db_.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    if (req.ReprintOf.empty()) {
      // The original is made from the request's payload, not from the copy that carries the
      // captured attribution. Unlike a failing copy, an error here leaves the transaction as an
      // error, so no job is stored and nothing prints.
      BASE_TRY_WRAP(saveOriginal(tx, ctx, req.Payload), "save original receipt");
    }
    const int copies = std::max(req.Copies, 1);
    for (int n = 1; n <= copies; ++n) {
      const std::string key = CopyKey(req.IdempotencyKey, n);
      auto printed = jobs_.HasPrintedKey(tx, ctx, key);
      if (!printed.ok()) {
        failed = base::Wrap(printed.error(), "check receipt printed key");
        // Returning OK is deliberate here: it lets the transaction commit the copies saved so far,
        // while the error waits in failed. Returning the error would undo copies that are meant to
        // print.
        return {};
      }
      if (*printed) {
        core_->Logger().Info("receipt idempotency key already printed, skipping", {{"key", key}});
        continue;
      }
      ReceiptJob job;
      job.IdempotencyKey = key;
      job.PrinterID = req.PrinterID;
      job.StationID = req.StationID;
      job.Status = std::string(kReceiptQueued);
      job.Payload = payloadJSON;
      job.MaxRetries = core_->Config().MaxRetries;
      job.Source = source;
      if (auto s = jobs_.Save(tx, ctx, job); !s.ok()) {
        // A job with this key is already stored but has not been recorded as printed. Skipping it
        // makes a repeated request harmless: the id is left out of the result and the later copies
        // are still tried.
        if (base::Is(s.error(), kDuplicateIdempotencyKey)) {
          core_->Logger().Info("duplicate receipt idempotency key, skipping", {{"key", key}});
          continue;
        }
        failed = s.error();
        return {};
      }
      saved.push_back(std::move(job));
    }
    return {};
  }));
  // Reached only after the commit, so a subscriber or worker that looks a job up finds its row.
  // The payload is at hand, so the events are made from it without parsing the stored text again.
  const internal::ReceiptQueueTraits::Extra x{payload, std::nullopt};
  std::vector<std::string> ids;
  for (const ReceiptJob& job : saved) {
    ids.push_back(job.ID);
    core_->Publish(ctx, job, x, job.Status, "");
    core_->Enqueue(job.ID);
  }
  // Checked after the loop, so the copies that were stored are announced and enqueued even though
  // the caller gets an error and not their ids.
  if (failed) return *failed;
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
  if (SpoolerLedger* ledger = core_->Ledger()) {
    // The ledger may know more than the row, for instance that an interrupted print is unconfirmed
    // while the row still says printing. Only when it has no state for this job does the row
    // answer.
    if (auto state = ledger->JobState(ctx, id)) return *state;
  }
  auto job = jobs_.Get(ctx, id);
  return job.ok() ? job->Status : std::string();
}

base::Status ReceiptSpooler::ExpectStation(const base::Context& ctx, std::string_view orderID,
                                           std::string_view stationID) {
  SpoolerLedger* ledger = core_->Ledger();
  if (ledger == nullptr) return {};
  return ledger->ExpectStation(ctx, orderID, stationID);
}

CancelResult ReceiptSpooler::CancelUnsubmitted(const base::Context& ctx, std::string_view id,
                                               std::string_view reason) {
  if (SpoolerLedger* ledger = core_->Ledger()) return ledger->CancelUnsubmitted(ctx, id, reason);
  auto job = jobs_.Get(ctx, id);
  if (!job.ok()) return {"", job.error()};
  // Only a job that waits can be withdrawn. In other states the caller gets the current status and
  // no error, so it must look at the state to learn whether the cancel took effect; cancelling
  // twice returns cancelled both times.
  if (job->Status != kReceiptQueued && job->Status != kReceiptRetrying) return {job->Status, {}};
  if (auto s = jobs_.UpdateStatus(ctx, id, kReceiptCancelled, reason); !s.ok()) {
    return {job->Status, s};
  }
  return {std::string(kReceiptCancelled), {}};
}

bool ReceiptSpooler::IsLocalPrinter(const base::Context& ctx, std::string_view printerID) {
  if (printerID.empty()) return false;
  auto p = printers_.GetByAnyID(ctx, printerID);
  // Finding a printer is not enough: the given id must equal its local id or its server id. A
  // printer without a server id compares as an empty string, which the check for an empty argument
  // keeps from matching.
  return p.ok() && (p->ID == printerID || p->ServerID.value_or("") == printerID);
}

Attribution ReceiptSpooler::CaptureAttribution(const base::Context& ctx, std::string_view source,
                                               std::string_view reprintOf,
                                               const Attribution& base) {
  SpoolerLedger* ledger = core_->Ledger();
  if (ledger == nullptr) return base;
  return ledger->Capture(ctx, source, reprintOf, base);
}

base::Status ReceiptSpooler::SaveReceiptOriginal(const base::Context& ctx,
                                                 const ReceiptPayload& p) {
  return saveOriginal(db_, ctx, p);
}

base::Status ReceiptSpooler::saveOriginal(store::Querier& q, const base::Context& ctx,
                                          const ReceiptPayload& p) {
  // Only a sale's own receipt is kept: both ids are needed as the key, and prep layouts, void
  // slips and reprints are passed over with an OK status, so callers need not sort payloads first.
  // The querier is either the open transaction of Submit or the store itself.
  if (p.store_id.empty() || p.sale_id.empty() || p.IsPrepLayout() || !p.void_banner.empty() ||
      !p.reprinted_at.empty()) {
    return {};
  }
  BASE_ASSIGN_OR_RETURN(std::string json, MarshalReceiptPayload(p));
  // The first write for a store and sale wins. A later one with another total changes nothing and
  // still succeeds, so repeating a request is harmless.
  BASE_TRY(q.Exec(ctx,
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
    // No stored original is an ordinary answer, given as an empty optional. A stored text that
    // does not parse is an error instead, so the caller can tell the two apart.
    if (base::Is(s.error(), store::kNoRows)) return std::optional<ReceiptPayload>{};
    return s.error();
  }
  auto p = UnmarshalReceiptPayload(json);
  if (!p.ok()) return base::Wrap(p.error(), "read original receipt");
  return std::optional<ReceiptPayload>(std::move(p).value());
}

base::Result<std::string> ReceiptSpooler::choosePrinter(const base::Context& ctx,
                                                        const ReceiptJob& job) {
  BASE_ASSIGN_OR_RETURN(auto list, printers_.ListByType(ctx, kPrinterTypeReceipt));
  for (const Printer& p : list) {
    // A printer tied to the job's station comes before the default. The test for an empty station
    // keeps a job without a station from matching a printer whose station is set but blank.
    if (p.StationID && !p.StationID->empty() && *p.StationID == job.StationID) return p.ID;
  }
  for (const Printer& p : list) {
    if (p.IsDefault) return p.ID;
  }
  // With neither a station match nor a default, the first in the list is taken. A till with a
  // single receipt printer therefore prints without any further setup.
  if (!list.empty()) return list.front().ID;
  if (!job.StationID.empty()) {
    core_->Logger().Warn("no receipt printer for station ticket", {{"station_id", job.StationID}});
  }
  return base::Error(kNoReceiptPrinter);
}

}  // namespace viza::print
