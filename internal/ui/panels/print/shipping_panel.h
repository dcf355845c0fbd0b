// The Shipping Labels screen: the store's carrier labels from the cloud,
// each printed on a label printer of this till as raw ZPL or as a PDF. A
// PDF the driver cannot print directly is saved to a private temporary
// file and opened in the system's viewer for manual printing.
//
// Direct prints go through the print activity ledger when one is attached
// (a row of queue "external", kind "shipping_label"); without it the
// screen records each successful print as a finished label job itself.
//
// The label list and the printer list load as gui::Actions and land on the
// frame, which alone changes what the screen shows; a reload asked while
// one runs reads again once it has landed. A print is a gui::Action for its
// shipment, taken from the row the last frame drew: one at a time, its row
// reads "Printing..." meanwhile. Its key stays with the intent, so a press
// again after no answer is the same print: the ledger answers it as a
// duplicate when the first press's print is under way or went out.
//
// Lifecycle: Stop (and the destructor) stops the actions, waiting for their
// work, and removes the label files it saved; files left by an earlier run
// are removed at construction. The services outlive the screen.
//
// Thread-safety: the frame task's. The frame must not be null.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/printer.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"

namespace viza::connect {
class Module;
}  // namespace viza::connect

namespace viza::ui::print {

struct ShippingPanelOptions {
  // Opens a saved label PDF in the system's viewer; null: the platform's.
  std::function<base::Status(const std::string& path)> Open;
  // The private folder for saved label PDFs; empty: one of ours under the
  // system's temporary folder.
  std::string FileDir;
  // Null: the system clock.
  const base::Clock* Clock = nullptr;
  // From a press to "no answer in time": a fetch, a download and the
  // printer.
  std::chrono::milliseconds PrintDeadline = std::chrono::seconds(60);
};

// The folder ShippingPanel keeps its label PDFs in by default.
std::string DefaultShippingFileDir();

class ShippingPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // Any of connectModule, printerRepo, jobRepo, bus and activity may be
  // null.
  ShippingPanel(std::shared_ptr<connect::Module> connectModule,
                viza::print::PrinterRepo* printerRepo, viza::print::JobRepo* jobRepo,
                viza::print::drivers::PrinterDriver& driver, events::Bus* bus, gui::Frame* window,
                base::Logger logger, viza::print::Activity* activity,
                ShippingPanelOptions opts = {});
  ~ShippingPanel() override;
  ShippingPanel(const ShippingPanel&) = delete;
  ShippingPanel& operator=(const ShippingPanel&) = delete;

  void SetActivity(viza::print::Activity* activity) { activity_ = activity; }

  std::string ID() const override { return "print_shipping"; }
  std::string Title() const override { return "Shipping Labels"; }
  std::string Icon() const override { return "shipping"; }
  // Reloads the printers and the labels; clears the status line.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  components::Dropdown printerDropdown;

  // For tests: what the frame shows.
  struct View {
    std::shared_ptr<const std::vector<connect::ShippingLabelListItem>> labels;
    bool loading = false;
    std::string statusMsg;
    bool statusErr = false;
  };
  View view() const;
  const std::vector<viza::print::Printer>& printers() const { return printers_; }
  // Label loads and prints finished so far.
  std::uint64_t loadsDone() const;
  std::uint64_t printsDone() const;

 private:
  struct Hub;
  using Labels = std::vector<connect::ShippingLabelListItem>;

  void loadPrinters();
  void loadLabels();
  // What a print did: the status line, and whether the list is read again.
  struct Printed {
    std::string message;
    bool reload = false;
  };
  void startPrint(const connect::ShippingLabelListItem& label, bool zpl);
  // key: the print's idempotency key, the same for every press of an intent.
  base::Result<Printed> printZPL(const base::Context& ctx,
                                 const connect::ShippingLabelListItem& label,
                                 const viza::print::Printer& printer, bool havePrinter,
                                 const std::string& key);
  base::Result<Printed> printPDF(const base::Context& ctx,
                                 const connect::ShippingLabelListItem& label,
                                 const viza::print::Printer& printer, bool havePrinter,
                                 const std::string& key);
  base::Status printTrackedCarrier(
      const base::Context& ctx, const viza::print::Printer& printer,
      const std::function<base::Status(const base::Context&,
                                       const viza::print::drivers::PrintOpts&)>& print,
      const connect::ShippingLabelListItem& label, const std::string& key);
  void recordPrintedJob(const base::Context& ctx, const std::string& printerID,
                        const std::string& description, const connect::ShippingLabelListItem& label,
                        const std::string& key);
  base::Status openManually(const std::string& pdf);
  bool paired() const;
  void setStatus(std::string msg, bool err);
  void invalidate();
  gui::Dimensions layoutLabelRow(gui::Context& ctx, const gui::Theme& th,
                                 const connect::ShippingLabelListItem& label, int i);

  std::shared_ptr<connect::Module> connectModule_;
  viza::print::PrinterRepo* printerRepo_;
  viza::print::JobRepo* jobRepo_;
  viza::print::drivers::PrinterDriver& driver_;
  events::Bus* bus_;
  gui::Frame* window_;
  base::Logger logger_;
  viza::print::Activity* activity_;
  std::function<base::Status(const std::string&)> open_;
  std::string fileDir_;
  const base::Clock& clock_;

  // The saved label files: written by a print's work, removed by Stop.
  std::mutex filesMu_;
  std::vector<std::string> savedFiles_;
  bool stopped_ = false;

  // The frame's.
  std::shared_ptr<const Labels> labels_;
  std::uint64_t loadsDone_ = 0;
  std::uint64_t printsDone_ = 0;
  // Prints whose reload has not started yet: the next load to start ends them.
  std::uint64_t printsToReload_ = 0;
  std::string statusMsg_;
  bool statusErr_ = false;
  std::unique_ptr<gui::Action<Labels>> labelsLoad_;
  std::unique_ptr<gui::Action<std::vector<viza::print::Printer>>> printersLoad_;
  // A load asked while one ran: read again once it lands.
  bool labelsAgain_ = false, printersAgain_ = false;
  std::unique_ptr<gui::Action<Printed>> print_;
  // A press's print key time, kept for its retries.
  gui::IntentTimes printTimes_;
  // The rows the last frame drew, which its clicks are read against.
  std::shared_ptr<const Labels> drawn_;
  bool loaded_ = false;
  std::vector<viza::print::Printer> printers_;
  bool printersReady_ = false;
  gui::Clickable refreshBtn_;
  std::vector<std::unique_ptr<gui::Clickable>> printZPLBtns_, printPDFBtns_;
  gui::List list_;
};

}  // namespace viza::ui::print
