// The Windows print driver: every operation runs a short-lived PowerShell
// (or, for the discovery fallback, wmic) child process.
//
// Printer names, document names, job references and file paths never become
// script text: the scripts are fixed and read those values from environment
// variables of the child, so no name can change what a script does. Numbers
// (copies, paper size) are the only values written into a script.
//
// The process runner is injected so that tests replay recorded outputs.
//
// Thread-safety: no state between calls; any number of calls may run at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/modules/print/drivers/driver.h"

namespace viza::print::drivers {

// Environment variables through which the scripts receive their values.
inline constexpr std::string_view kEnvPrinterName = "BRISKO_PRINTER_NAME";
inline constexpr std::string_view kEnvDocumentName = "BRISKO_DOCUMENT_NAME";
inline constexpr std::string_view kEnvJobReference = "BRISKO_JOB_REFERENCE";
inline constexpr std::string_view kEnvImagePath = "BRISKO_IMAGE_PATH";

// One child process to run.
struct Command {
  std::vector<std::string> argv;
  // "NAME=value" entries added to the child's environment.
  std::vector<std::string> env;
  // Standard error is read together with standard output; otherwise only
  // standard output is kept.
  bool combinedOutput = false;
};

struct CommandOutput {
  std::string output;
  // Ok for a zero exit status; otherwise why the process failed.
  base::Status err;
};

using CommandRunner = std::function<CommandOutput(const base::Context&, const Command&)>;

// Runs the command as a child process tied to ctx.
CommandOutput RunProcess(const base::Context& ctx, const Command& cmd);

class WinPrintDriver final : public PrinterDriver,
                             public TrackedPrinterDriver,
                             public HoldablePrinterDriver {
 public:
  explicit WinPrintDriver(base::Logger logger, CommandRunner runner = RunProcess);

  base::Result<std::vector<PrinterInfo>> Discover(const base::Context& ctx) override;
  std::string ID() const override;
  base::Status Print(const base::Context& ctx, std::string_view printer,
                     std::span<const uint8_t> png, const PrintOpts& opts) override;
  base::Status PrintPDF(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> pdf, const PrintOpts& opts) override;
  base::Status PrintRaw(const base::Context& ctx, std::string_view printer,
                        std::span<const uint8_t> raw, const PrintOpts& opts) override;
  base::Result<PrinterStatus> Status(const base::Context& ctx, std::string_view printer) override;

  base::Status CancelJob(const base::Context& ctx, std::string_view printer,
                         std::string_view jobRef) override;
  base::Result<std::string> JobStatus(const base::Context& ctx, std::string_view printer,
                                      std::string_view jobRef) override;
  TrackedPrint PrintTracked(const base::Context& ctx, std::string_view printer,
                            std::span<const uint8_t> png, const PrintOpts& opts) override;

  base::Status HoldJob(const base::Context& ctx, std::string_view printer,
                       std::string_view jobRef) override;
  base::Status ResumeJob(const base::Context& ctx, std::string_view printer,
                         std::string_view jobRef) override;

 private:
  base::Result<std::vector<PrinterInfo>> discoverWMIC(const base::Context& ctx);
  base::Status controlJob(const base::Context& ctx, std::string_view printer,
                          std::string_view jobRef, std::string_view command);

  base::Logger logger_;
  CommandRunner runner_;
};

// Parsers of the scripts' output, exposed for tests.
std::vector<PrinterInfo> ParseGetPrinterOutput(std::string_view output);
std::vector<PrinterInfo> ParseWMICOutput(std::string_view output);
// Online and PaperOut from a PrinterStatus text; Error is the trimmed text
// when not online.
PrinterStatus ParsePrinterStatusText(std::string_view output);
// The print script for a page size in hundredths of an inch (0 for the
// printer's own size), a copy count and whether a document name is set.
std::string BuildPrintScript(int64_t widthHundredths, int64_t heightHundredths, int copies,
                             bool withDocumentName);

}  // namespace viza::print::drivers
