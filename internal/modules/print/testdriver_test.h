// Drivers for the ledger's tests: forward to a real or fake driver, let a
// test run code inside the print and status calls, and meet only the
// optional interfaces a test asks for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/modules/print/drivers/driver.h"

namespace viza::print {

// Only the required interface: no tracking, no holding.
class PlainDriver : public drivers::PrinterDriver {
 public:
  explicit PlainDriver(drivers::PrinterDriver& inner) : inner_(inner) {}

  // Runs inside every print call, before the inner driver prints.
  std::function<void()> beforePrint;

  base::Result<std::vector<drivers::PrinterInfo>> Discover(const base::Context& ctx) override {
    return inner_.Discover(ctx);
  }
  std::string ID() const override { return inner_.ID(); }
  base::Status Print(const base::Context& ctx, std::string_view printer,
                     std::span<const uint8_t> png, const drivers::PrintOpts& opts) override {
    if (beforePrint) beforePrint();
    return inner_.Print(ctx, printer, png, opts);
  }
  base::Status PrintPDF(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> pdf, const drivers::PrintOpts& opts) override {
    return inner_.PrintPDF(ctx, printer, pdf, opts);
  }
  base::Status PrintRaw(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> raw, const drivers::PrintOpts& opts) override {
    return inner_.PrintRaw(ctx, printer, raw, opts);
  }
  base::Result<drivers::PrinterStatus> Status(const base::Context& ctx,
                                              std::string_view printer) override {
    return inner_.Status(ctx, printer);
  }

 protected:
  drivers::PrinterDriver& inner_;
};

// Tracked printing, but no holding.
class TrackedDriver : public PlainDriver, public drivers::TrackedPrinterDriver {
 public:
  explicit TrackedDriver(drivers::PrinterDriver& inner)
      : PlainDriver(inner), tracked_(drivers::AsTracked(&inner)) {}

  // Runs inside every status call, before the inner driver answers.
  std::function<void()> beforeJobStatus;

  base::Status CancelJob(const base::Context& ctx, std::string_view printer,
                         std::string_view jobRef) override {
    return tracked_->CancelJob(ctx, printer, jobRef);
  }
  base::Result<std::string> JobStatus(const base::Context& ctx, std::string_view printer,
                                      std::string_view jobRef) override {
    if (beforeJobStatus) beforeJobStatus();
    return tracked_->JobStatus(ctx, printer, jobRef);
  }
  drivers::TrackedPrint PrintTracked(const base::Context& ctx, std::string_view printer,
                                     std::span<const uint8_t> png,
                                     const drivers::PrintOpts& opts) override {
    if (beforePrint) beforePrint();
    return tracked_->PrintTracked(ctx, printer, png, opts);
  }

 protected:
  drivers::TrackedPrinterDriver* tracked_;
};

// Every interface of the inner driver.
class HookDriver final : public TrackedDriver, public drivers::HoldablePrinterDriver {
 public:
  explicit HookDriver(drivers::PrinterDriver& inner)
      : TrackedDriver(inner), holdable_(drivers::AsHoldable(&inner)) {}

  base::Status HoldJob(const base::Context& ctx, std::string_view printer,
                       std::string_view jobRef) override {
    return holdable_->HoldJob(ctx, printer, jobRef);
  }
  base::Status ResumeJob(const base::Context& ctx, std::string_view printer,
                         std::string_view jobRef) override {
    return holdable_->ResumeJob(ctx, printer, jobRef);
  }

 private:
  drivers::HoldablePrinterDriver* holdable_;
};

}  // namespace viza::print
