/*
 * Watches printers in a background loop and sends test pages to them. The loop probes the listed
 * printers one after another, stores the outcome and then publishes it; a failed probe becomes an
 * offline status and does not end the round. Stopping cancels the loop's context and waits for the
 * task, which the destructor relies on. Test prints render a receipt or a label page by printer
 * type, and both go through printImage, which records them when the receipt spooler has a ledger.
 */
#include "internal/modules/print/print_service.h"

#include "internal/base/task.h"

namespace viza::print {

PrintService::PrintService(drivers::PrinterDriver& driver, print::PrinterRepo& repo,
                           events::Bus* bus, base::Logger logger,
                           std::chrono::nanoseconds pollInterval, const base::Clock* clock,
                           std::function<std::string()> storeCurrency)
    : driver_(driver),
      repo_(repo),
      bus_(bus),
      logger_(std::move(logger)),
      pollInterval_(pollInterval.count() > 0 ? pollInterval : std::chrono::seconds(10)),
      clock_(clock != nullptr ? *clock : base::DefaultClock()),
      storeCurrency_(std::move(storeCurrency)) {
  auto r = NewRenderer();
  if (r.ok()) {
    renderer_ = std::move(r).value();
  } else {
    // Not fatal: polling and discovery work without a renderer.
    logger_.Warn("label renderer unavailable", {{"error", r.error()}});
  }
}

// The polling task uses this object, so it must have ended before the members go.
PrintService::~PrintService() { StopPolling(); }

ReceiptPayload PrintService::TestReceipt() const {
  return TestReceiptPayload(storeCurrency_ ? storeCurrency_() : std::string());
}

void PrintService::StartPolling(const base::Context& ctx) {
  auto [pctx, cancel] = base::WithCancel(ctx);
  pollCancel_ = cancel;
  // Counted before the task starts; if the task did this itself, a quick StopPolling could find
  // nothing to wait for.
  pollGroup_.Add(1);
  base::Go("printer.pollLoop", [this, pctx] {
    // Signs off from a destructor, so the wait in StopPolling ends however the task is left.
    struct Done {
      base::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{pollGroup_};
    // The first round runs at once, so statuses do not have to wait a full interval.
    PollOnce(pctx);
    base::RunTicker(pctx, pollInterval_, nullptr, [&] { PollOnce(pctx); });
  });
  logger_.Info("printer status polling started", {{"interval", pollInterval_}});
}

void PrintService::StopPolling() {
  // Makes the call harmless before StartPolling and when repeated, as when the destructor follows
  // an explicit stop.
  if (!pollCancel_) return;
  pollCancel_();
  // The cancel above also ends a probe in progress, because its context derives from the loop's;
  // without that this could wait for the full probe timeout.
  pollGroup_.Wait();
  pollCancel_ = nullptr;
  logger_.Info("printer status polling stopped");
}

void PrintService::PollOnce(const base::Context& ctx) {
  auto printers = repo_.List(ctx);
  if (!printers.ok()) {
    logger_.Error("failed to list printers for status poll", {{"error", printers.error()}});
    return;
  }
  for (const Printer& p : *printers) {
    if (ctx.Done()) return;
    // Each printer gets its own time limit, so a slow one does not eat into the next one's.
    auto [probeCtx, cancelProbe] = base::WithTimeout(ctx, probeTimeout_);
    auto probed = driver_.Status(probeCtx, p.Address);
    cancelProbe();
    drivers::PrinterStatus status;
    if (probed.ok()) {
      status = *probed;
    } else {
      // The probe told nothing about the paper, so only the failure's text is reported.
      status.Online = false;
      status.PaperOut = false;
      status.Error = probed.error().Message();
    }
    status.LastSeen = clock_.Now();
    // A failed write is only logged; subscribers still get the status.
    if (auto s = repo_.UpdateStatus(ctx, p.ID, status); !s.ok()) {
      logger_.Error("failed to update printer status", {{"id", p.ID}, {"error", s.error()}});
    }
    if (bus_ != nullptr) {
      // A refused status is logged and counted by the bus; the next poll repeats it.
      if (!bus_->Publish(ctx, kTopicPrinterStatusChanged, PrinterStatusEvent{p.ID, status}).ok()) {
        continue;
      }
    }
  }
}

ReceiptConfigResult PrintService::ReceiptConfig(const base::Context& ctx,
                                                std::string_view printerID) {
  const print::ReceiptConfig defaults =
      receiptSpooler_ != nullptr ? receiptSpooler_->DefaultPaper() : DefaultReceiptConfig();
  return repo_.ReceiptConfig(ctx, printerID, defaults);
}

base::Result<std::vector<drivers::PrinterInfo>> PrintService::DiscoverPrinters(
    const base::Context& ctx) {
  return driver_.Discover(ctx);
}

base::Status PrintService::TestPrint(const base::Context& ctx, std::string_view printerID) {
  BASE_ASSIGN_OR_RETURN(Printer p, repo_.Get(ctx, printerID));
  // Only the pure receipt type gets the receipt; a "both" printer takes the label page below.
  if (p.Type == kPrinterTypeReceipt && renderer_ != nullptr) {
    ReceiptConfigResult profile = ReceiptConfig(ctx, p.ID);
    // A bad stored profile ends the test here, before anything is rendered or sent.
    BASE_TRY(profile.Err);
    auto png = renderer_->RenderReceipt(TestReceipt(), profile.Config);
    if (!png.ok()) return base::Wrap(png.error(), "render test receipt");
    drivers::PrintOpts opts;
    opts.Copies = 1;
    opts.LabelWidth = profile.Config.EffectiveWidthMM();
    // A receipt has no fixed length, so only the width is given.
    opts.LabelHeight = 0;
    opts.DPI = profile.Config.DPI;
    const std::vector<uint8_t> bytes(png->begin(), png->end());
    return printImage(ctx, p, bytes, opts);
  }
  std::string page;
  if (renderer_ != nullptr) {
    page = renderer_->RenderTestPage(p.LabelWidthMM, p.LabelHeightMM, p.DPI);
  } else {
    return base::Error("label renderer unavailable");
  }
  drivers::PrintOpts opts;
  opts.Copies = 1;
  opts.LabelWidth = p.LabelWidthMM;
  opts.LabelHeight = p.LabelHeightMM;
  opts.DPI = p.DPI;
  const std::vector<uint8_t> bytes(page.begin(), page.end());
  return printImage(ctx, p, bytes, opts);
}

base::Status PrintService::printImage(const base::Context& ctx, const Printer& p,
                                      std::span<const uint8_t> png,
                                      const drivers::PrintOpts& opts) {
  SpoolerLedger* ledger = receiptSpooler_ != nullptr ? receiptSpooler_->Activity() : nullptr;
  if (ledger == nullptr) return driver_.Print(ctx, p.Address, png, opts);
  // Recorded in the ledger under the document name it chooses.
  auto print = [&](const base::Context& pctx,
                   const drivers::PrintOpts& named) -> drivers::TrackedPrint {
    // A tracking driver also returns a handle to the job; for others the handle is empty and only
    // the status counts.
    if (auto* t = dynamic_cast<drivers::TrackedPrinterDriver*>(&driver_)) {
      return t->PrintTracked(pctx, p.Address, png, named);
    }
    return {"", driver_.Print(pctx, p.Address, png, named)};
  };
  return ledger->PrintExternal(ctx, "test", "", p.ID, p.Address, opts, print);
}

}  // namespace viza::print
