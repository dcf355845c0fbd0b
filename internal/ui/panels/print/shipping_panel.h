// The Shipping Labels screen: the store's carrier labels from the cloud,
// each printed on a label printer of this till as raw ZPL or as a PDF. A
// PDF the driver cannot print directly is saved to a private temporary
// file and opened in the system's viewer for manual printing.
//
// Direct prints go through the print activity ledger when one is attached
// (a row of queue "external", kind "shipping_label"); without it the
// screen records each successful print as a finished label job itself.
//
// The label list and the printer list load on tasks. The fields they write
// (the list, the loading count, the status line) sit under one lock; the
// frame reads them there and never holds the lock while drawing.
// Overlapping label loads may finish in any order: the one started last
// wins. A print is a gui::Action for its shipment, taken from the row the
// last frame drew: one at a time, its row reads "Printing..." meanwhile.
//
// Lifecycle: Stop (and the destructor) cancels and waits for the tasks and
// removes the label files it saved; files left by an earlier run are
// removed at construction. The services outlive the screen.
//
// Thread-safety: the frame task's, except as said above. The frame must
// not be null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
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

  // For tests: what the frame shows, read under the lock.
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
  void startLoadLabels();
  // What a print did: the status line, and whether the list is read again.
  struct Printed {
    std::string message;
    bool reload = false;
  };
  void startPrint(const connect::ShippingLabelListItem& label, bool zpl);
  // at: when the press was first run, for the record's key.
  base::Result<Printed> printZPL(const base::Context& ctx,
                                 const connect::ShippingLabelListItem& label,
                                 const viza::print::Printer& printer, bool havePrinter,
                                 base::Time at);
  base::Result<Printed> printPDF(const base::Context& ctx,
                                 const connect::ShippingLabelListItem& label,
                                 const viza::print::Printer& printer, bool havePrinter,
                                 base::Time at);
  base::Status printTrackedCarrier(
      const base::Context& ctx, const viza::print::Printer& printer,
      const std::function<base::Status(const base::Context&,
                                       const viza::print::drivers::PrintOpts&)>& print,
      const connect::ShippingLabelListItem& label);
  void recordPrintedJob(const base::Context& ctx, const std::string& printerID,
                        const std::string& description, const connect::ShippingLabelListItem& label,
                        base::Time at);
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

  base::Context life_;
  base::CancelFunc cancel_;
  base::WaitGroup tasks_;
  std::shared_ptr<Hub> hub_;
  bool stopped_ = false;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::shared_ptr<const Labels> labels_;
  int loading_ = 0;
  std::uint64_t loadsStarted_ = 0;
  std::uint64_t loadShown_ = 0;
  std::uint64_t loadsDone_ = 0;
  std::uint64_t printsDone_ = 0;
  std::string statusMsg_;
  bool statusErr_ = false;
  std::vector<std::string> savedFiles_;

  // The frame's.
  std::unique_ptr<gui::Action<Printed>> print_;
  // A press's record key time, kept for its retries.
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
