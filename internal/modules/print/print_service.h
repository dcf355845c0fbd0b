// The hub of printing: the one driver, the printer repository, the bus and
// the shared Renderer. It polls every printer's status on a fixed period,
// stores it and announces it on "printer.status.changed" (every printer,
// every poll), and prints test pages and test receipts.
//
// Thread-safety: the service has no lock. SetReceiptSpooler is called before
// StartPolling; StartPolling and StopPolling once each from the owner's
// thread; TestPrint, DiscoverPrinters, ReceiptConfig and PollOnce from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/print/render/renderer.h"

namespace viza::print {

class PrintService {
 public:
  // Takes ownership of nothing; driver, repo and bus outlive the service.
  // A poll interval of 0 or less is 10 s. The renderer is built here; when
  // it cannot be, test prints fall back to the label test page.
  // storeCurrency, when set, gives the signed-in store's currency code for
  // the test receipt.
  PrintService(drivers::PrinterDriver& driver, PrinterRepo& repo, events::Bus* bus,
               base::Logger logger, std::chrono::nanoseconds pollInterval,
               const base::Clock* clock = nullptr, std::function<std::string()> storeCurrency = {});
  ~PrintService();
  PrintService(const PrintService&) = delete;
  PrintService& operator=(const PrintService&) = delete;

  const print::Renderer* Renderer() const { return renderer_.get(); }
  void SetReceiptSpooler(print::ReceiptSpooler* s) { receiptSpooler_ = s; }
  print::ReceiptSpooler* ReceiptSpooler() const { return receiptSpooler_; }
  print::PrinterRepo& PrinterRepo() const { return repo_; }
  drivers::PrinterDriver& Driver() const { return driver_; }
  events::Bus* Bus() const { return bus_; }
  std::chrono::nanoseconds PollInterval() const { return pollInterval_; }
  // The longest one status probe may take before the printer counts as
  // offline, so one hung printer cannot stall every later poll.
  void SetProbeTimeout(std::chrono::nanoseconds d) { probeTimeout_ = d; }

  void StartPolling(const base::Context& ctx);
  void StopPolling();
  // One poll of every printer, on the caller's task.
  void PollOnce(const base::Context& ctx);

  base::Status TestPrint(const base::Context& ctx, std::string_view printerID);
  // The receipt a receipt printer's test print renders, in the store's money.
  ReceiptPayload TestReceipt() const;
  base::Result<std::vector<drivers::PrinterInfo>> DiscoverPrinters(const base::Context& ctx);
  // The printer's paper profile; the receipt spooler's profile (or the
  // built-in one) when none is stored.
  ReceiptConfigResult ReceiptConfig(const base::Context& ctx, std::string_view printerID);

 private:
  base::Status printImage(const base::Context& ctx, const Printer& p, std::span<const uint8_t> png,
                          const drivers::PrintOpts& opts);

  drivers::PrinterDriver& driver_;
  print::PrinterRepo& repo_;
  events::Bus* bus_;
  base::Logger logger_;
  std::chrono::nanoseconds pollInterval_;
  std::chrono::nanoseconds probeTimeout_ = std::chrono::seconds(10);
  const base::Clock& clock_;
  std::function<std::string()> storeCurrency_;
  std::unique_ptr<print::Renderer> renderer_;
  print::ReceiptSpooler* receiptSpooler_ = nullptr;
  base::CancelFunc pollCancel_;
  base::WaitGroup pollGroup_;
};

}  // namespace viza::print
