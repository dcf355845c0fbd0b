// The print driver of this platform: CUPS, through libcups.
//
// Each call opens its own connection to the scheduler (the server named by
// CUPS_SERVER or the client configuration, unless one is given), bounded by
// the context's deadline and shut down when the context ends. Tracked jobs
// are found by their job name ("Brisko-" and the job id) among the queue's
// jobs, its kept history included.
//
// Thread-safety: no state between calls; any number of calls may run at once.
#pragma once

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/modules/print/drivers/driver.h"

namespace viza::print::drivers {

class CupsDriver final : public PrinterDriver,
                         public TrackedPrinterDriver,
                         public HoldablePrinterDriver {
 public:
  // An empty server uses libcups' own choice.
  explicit CupsDriver(base::Logger logger, std::string server = "");

  base::Result<std::vector<PrinterInfo>> Discover(const base::Context& ctx) override;
  std::string ID() const override;
  // Fits the image to a page of LabelWidth × height mm (see PrintOpts).
  base::Status Print(const base::Context& ctx, std::string_view printer,
                     std::span<const uint8_t> png, const PrintOpts& opts) override;
  base::Status PrintPDF(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> pdf, const PrintOpts& opts) override;
  // The bytes go to the printer unfiltered; only Copies and DocumentName apply.
  // ZPL for a queue that does not take it fails with kZPLNotAccepted, unsent.
  base::Status PrintRaw(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> raw, const PrintOpts& opts) override;
  base::Result<PrinterStatus> Status(const base::Context& ctx, std::string_view printer) override;

  base::Status CancelJob(const base::Context& ctx, std::string_view printer,
                         std::string_view jobRef) override;
  // "submitted" while pending, held or stopped; "processing"; "completed";
  // "cancelled"; "failed" when aborted; "unconfirmed" when the name matches
  // no job, or more than one job still in the queue.
  base::Result<std::string> JobStatus(const base::Context& ctx, std::string_view printer,
                                      std::string_view jobRef) override;
  TrackedPrint PrintTracked(const base::Context& ctx, std::string_view printer,
                            std::span<const uint8_t> png, const PrintOpts& opts) override;

  base::Status HoldJob(const base::Context& ctx, std::string_view printer,
                       std::string_view jobRef) override;
  base::Status ResumeJob(const base::Context& ctx, std::string_view printer,
                         std::string_view jobRef) override;

  struct Conn;

 private:
  base::Result<std::unique_ptr<Conn>> connect(const base::Context& ctx) const;
  base::Status submit(const base::Context& ctx, std::string_view printer,
                      std::span<const uint8_t> data, const char* format, const PrintOpts& opts,
                      bool pageOptions);
  base::Status controlJob(const base::Context& ctx, std::string_view printer,
                          std::string_view jobRef, int op, std::string_view what);

  base::Logger logger_;
  std::string server_;
};

// What the scheduler reports of a printer, reduced to a status. Exposed for
// tests. state is the IPP printer-state (3 idle, 4 processing, 5 stopped).
PrinterStatus StatusFromCUPS(int state, bool acceptingJobs, const std::vector<std::string>& reasons,
                             std::string_view message);

// Whether the bytes are a ZPL label (they open with "^XA" after blanks).
bool LooksLikeZPL(std::span<const uint8_t> data);

// Whether a queue of that printer-make-and-model passes ZPL to a label
// printer: a raw queue, or a Zebra or ZPL driver. Exposed for tests.
bool QueueTakesZPL(std::string_view makeAndModel);

// Whether the name can be a CUPS queue name (the scheduler's own rule).
bool ValidCUPSPrinterName(std::string_view name);

// One job of a queue as the job lookup sees it.
struct CUPSJob {
  int id = 0;
  int state = 0;  // IPP job-state, 3 pending … 9 completed
  std::string title;
};

// The jobs that a reference denotes for status purposes: the one job in the
// queue with that name or, when none is left in the queue, the newest kept
// one; -1 when there is no job or more than one in the queue. Exposed for tests.
int PickTrackedJob(const std::vector<CUPSJob>& jobs, std::string_view jobRef, bool activeOnly);

}  // namespace viza::print::drivers
