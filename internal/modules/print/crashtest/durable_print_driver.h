// A tracked printer driver that writes every print it accepts to a file as one
// line ("<document name> <copies>"), with write and fsync before it returns, so
// a process killed at any point leaves exactly the prints that were handed
// over. JobStatus answers from the same file: "completed" for a document found
// there, "unconfirmed" otherwise, as a print system that has lost track of it.
// Test code only: the crash-consistency harness runs it in the killed process.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/modules/print/drivers/driver.h"

namespace viza::print::crashtest {

class DurablePrintDriver final : public drivers::PrinterDriver,
                                 public drivers::TrackedPrinterDriver {
 public:
  // printer is the one queue the driver knows; path is the print log.
  DurablePrintDriver(std::string printer, std::string path);
  ~DurablePrintDriver() override;
  DurablePrintDriver(const DurablePrintDriver&) = delete;
  DurablePrintDriver& operator=(const DurablePrintDriver&) = delete;

  // Opens the log for appending; call once before printing.
  base::Status Open();

  base::Result<std::vector<drivers::PrinterInfo>> Discover(const base::Context& ctx) override;
  std::string ID() const override;
  base::Status Print(const base::Context& ctx, std::string_view printer,
                     std::span<const uint8_t> png, const drivers::PrintOpts& opts) override;
  base::Status PrintPDF(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> pdf, const drivers::PrintOpts& opts) override;
  base::Status PrintRaw(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> raw, const drivers::PrintOpts& opts) override;
  base::Result<drivers::PrinterStatus> Status(const base::Context& ctx,
                                              std::string_view printer) override;

  base::Status CancelJob(const base::Context& ctx, std::string_view printer,
                         std::string_view jobRef) override;
  base::Result<std::string> JobStatus(const base::Context& ctx, std::string_view printer,
                                      std::string_view jobRef) override;
  drivers::TrackedPrint PrintTracked(const base::Context& ctx, std::string_view printer,
                                     std::span<const uint8_t> png,
                                     const drivers::PrintOpts& opts) override;

 private:
  base::Status append(std::string_view printer, std::span<const uint8_t> png,
                      const drivers::PrintOpts& opts);

  const std::string printer_;
  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;
};

// The documents of a print log, each with the copies of every print of it in
// order. A last line without its newline (a write cut short) is not counted.
base::Result<std::map<std::string, std::vector<int>>> ReadPrintLog(const std::string& path);

}  // namespace viza::print::crashtest
