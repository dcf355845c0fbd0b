// An in-memory printer driver for tests of the print queues, the ledger and
// the screens. It records every print, keeps tracked jobs in a queue per
// printer, and lets a test set printers, statuses, failures and job states.
// Link viza_print_fakedriver from test binaries only.
//
// Thread-safety: every method locks the driver; tests may drive it from
// their own thread while workers print.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/print/drivers/driver.h"

namespace viza::print::drivers {

class FakeDriver final : public PrinterDriver,
                         public TrackedPrinterDriver,
                         public HoldablePrinterDriver {
 public:
  enum class Kind { kPNG, kPDF, kRaw };

  // One call that reached the driver's print operations.
  struct PrintCall {
    Kind kind = Kind::kPNG;
    std::string printer;
    std::vector<uint8_t> bytes;
    PrintOpts opts;
  };

  // A tracked job in a printer's queue.
  struct Job {
    std::string printer;
    std::string ref;
    std::string state;  // a kOSJob* word
    bool held = false;
  };

  FakeDriver() = default;

  // A known printer, online unless a status is set for it.
  void AddPrinter(const std::string& name, bool isDefault = false);
  void SetStatus(const std::string& name, PrinterStatus status);
  // Every later print to the printer fails with err (until cleared).
  void FailPrints(const std::string& name, std::optional<base::Error> err);
  // Every later discovery fails with err (until cleared).
  void FailDiscover(std::optional<base::Error> err);
  // While held, print calls wait until released or their context ends, so a
  // test can keep a worker busy for as long as it needs.
  void HoldPrints(bool held);
  // While held, discoveries wait the same way; Discovering tells how many
  // are waiting.
  void HoldDiscover(bool held);
  int Discovering() const;
  // The state JobStatus reports for the reference.
  void SetJobState(const std::string& ref, const std::string& state);
  // Takes the job out of the queue, as a printed job leaves the OS queue.
  void RemoveJob(const std::string& ref);

  std::vector<PrintCall> Calls() const;
  std::vector<Job> Jobs() const;
  // Blocks until at least n print calls have been made or the timeout passes.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;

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
  base::Status record(const base::Context& ctx, Kind kind, std::string_view printer,
                      std::span<const uint8_t> bytes, const PrintOpts& opts);
  // The one queued job of the printer with that reference, or nullptr.
  Job* findLocked(std::string_view printer, std::string_view ref);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, bool>> printers_;
  std::map<std::string, PrinterStatus, std::less<>> statuses_;
  std::map<std::string, base::Error, std::less<>> failures_;
  std::optional<base::Error> discoverFailure_;
  std::vector<PrintCall> calls_;
  std::vector<Job> jobs_;
  bool holdPrints_ = false;
  bool holdDiscover_ = false;
  int discovering_ = 0;
};

}  // namespace viza::print::drivers
