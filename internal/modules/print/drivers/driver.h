// The adapter between printing and the operating system's print system.
//
// PrinterDriver is what every driver meets: discovery, a status probe and
// printing of a PNG (and, where the system can, of PDF and raw bytes).
// TrackedPrinterDriver and HoldablePrinterDriver are optional: a caller holding
// a PrinterDriver asks with AsTracked/AsHoldable whether it also meets them.
// Tracked documents are named kJobPrefix followed by the job id, and the job
// operations accept only references with that prefix.
//
// Thread-safety: drivers hold no per-call state; every operation may be called
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"

namespace viza::print::drivers {

// The id of the operating system's driver on every platform.
inline constexpr std::string_view kOSDriverID = "os_driver";
// Prefix of every tracked document name.
inline constexpr std::string_view kJobPrefix = "Brisko-";

inline constexpr base::Sentinel kInvalidJobReference{"invalid Viza job reference"};
// The print system does not know the printer; the error's text names it.
inline constexpr base::Sentinel kPrinterNotFound{"printer not found"};
// The job reference does not name exactly one job still in the queue.
inline constexpr base::Sentinel kJobNotUnique{"job no longer uniquely identifiable"};
inline constexpr base::Sentinel kPDFNotSupported{
    "direct PDF printing is not supported by this driver"};
inline constexpr base::Sentinel kRawNotSupported{
    "raw pass-through printing is not supported by this driver"};

// ZPL sent to a queue that turns what it is given into pages (a PDF or
// office printer): it would print a blank page, so it is not sent.
inline constexpr base::Sentinel kZPLNotAccepted{"the printer does not print ZPL"};

// Answers of JobStatus.
inline constexpr std::string_view kOSJobSubmitted = "submitted";
inline constexpr std::string_view kOSJobProcessing = "processing";
inline constexpr std::string_view kOSJobCompleted = "completed";
inline constexpr std::string_view kOSJobUnconfirmed = "unconfirmed";
inline constexpr std::string_view kOSJobFailed = "failed";
inline constexpr std::string_view kOSJobCancelled = "cancelled";

struct PrintOpts {
  // Name in the system's queue; the job reference of tracked printing.
  std::string DocumentName;
  // 0 or less prints one.
  int Copies = 0;
  // Paper width in millimetres; 0 or less keeps the printer's paper size.
  double LabelWidth = 0;
  // Paper height in millimetres; 0 or less is worked out from the image.
  double LabelHeight = 0;
  // Dots per inch of the image, used only to work out a missing height.
  int DPI = 0;
};

struct PrinterInfo {
  std::string Name;
  std::string Driver;
  bool IsDefault = false;
  bool IsOnline = false;
  std::vector<std::string> Capabilities;
};

struct PrinterStatus {
  bool Online = false;
  bool PaperOut = false;
  // The raw status text or the probe's failure; empty when online.
  std::string Error;
  base::Time LastSeen{};
};

// The outcome of a tracked print: the reference is returned even when
// printing failed.
struct TrackedPrint {
  std::string JobRef;
  base::Status Err;
};

class PrinterDriver {
 public:
  virtual ~PrinterDriver() = default;

  virtual base::Result<std::vector<PrinterInfo>> Discover(const base::Context& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual base::Status Print(const base::Context& ctx, std::string_view printer,
                             std::span<const uint8_t> png, const PrintOpts& opts) = 0;
  virtual base::Status PrintPDF(const base::Context& ctx, std::string_view printer,
                                std::span<const uint8_t> pdf, const PrintOpts& opts) = 0;
  virtual base::Status PrintRaw(const base::Context& ctx, std::string_view printer,
                                std::span<const uint8_t> raw, const PrintOpts& opts) = 0;
  // A probe that fails is an offline status, not an error.
  virtual base::Result<PrinterStatus> Status(const base::Context& ctx,
                                             std::string_view printer) = 0;
};

class TrackedPrinterDriver {
 public:
  virtual ~TrackedPrinterDriver() = default;

  virtual base::Status CancelJob(const base::Context& ctx, std::string_view printer,
                                 std::string_view jobRef) = 0;
  // One of the kOSJob* words.
  virtual base::Result<std::string> JobStatus(const base::Context& ctx, std::string_view printer,
                                              std::string_view jobRef) = 0;
  virtual TrackedPrint PrintTracked(const base::Context& ctx, std::string_view printer,
                                    std::span<const uint8_t> png, const PrintOpts& opts) = 0;
};

class HoldablePrinterDriver {
 public:
  virtual ~HoldablePrinterDriver() = default;

  virtual base::Status HoldJob(const base::Context& ctx, std::string_view printer,
                               std::string_view jobRef) = 0;
  virtual base::Status ResumeJob(const base::Context& ctx, std::string_view printer,
                                 std::string_view jobRef) = 0;
};

inline TrackedPrinterDriver* AsTracked(PrinterDriver* d) {
  return dynamic_cast<TrackedPrinterDriver*>(d);
}
inline HoldablePrinterDriver* AsHoldable(PrinterDriver* d) {
  return dynamic_cast<HoldablePrinterDriver*>(d);
}

// The running system's driver: CUPS here, the PowerShell driver on Windows.
std::unique_ptr<PrinterDriver> NewOSDriver(base::Logger logger);

// Ok when the reference names a tracked document, else kInvalidJobReference.
inline base::Status CheckJobReference(std::string_view jobRef) {
  if (!jobRef.starts_with(kJobPrefix)) return kInvalidJobReference;
  return {};
}

// The height in pixels from a PNG's header; 0 when it cannot be read.
uint32_t PNGHeight(std::span<const uint8_t> png);

// Millimetres to hundredths of an inch, halves away from zero.
int64_t MMToHundredthsInch(double mm);

// The page height for opts: LabelHeight, or, when that is 0 or less while
// LabelWidth and DPI are above 0, the PNG's height at DPI; else 0.
double EffectiveLabelHeight(std::span<const uint8_t> png, const PrintOpts& opts);

}  // namespace viza::print::drivers
