// The Printers screen: the printers configured on this till with add, edit,
// delete and test print, discovery of the operating system's printers for
// the add form, each receipt printer's paper profile, and the kitchen
// stations this till prints tickets for.
//
// Every repository, driver and bus call runs in a gui::Action and lands on
// the frame, which alone changes what the screen shows: list reads (first
// frame, Refresh, the Refresh button, each "printer.status.changed" posted
// to the frame, after a save or delete; one asked while one runs reads
// again once it has landed), loading a printer into the edit form (another
// Edit follows it; its answer is dropped when Add, another Edit or a Delete
// was clicked after it began), discovery (one at a time; its answer keeps
// the OS printer staff chose when the new list still has it, and an add
// waits for it rather than storing a printer without one), the test print
// (one page a printer at a time), the saves and the delete. A save started
// while the same form's save runs is dropped, so two quick clicks store one
// printer; the add and edit forms save independently. A successful add or
// edit publishes "printer.config.changed" (the cloud link then registers
// the printers again); a delete publishes nothing.
//
// Lifecycle: subscribed at construction. Stop (and the destructor) ends the
// subscription and stops the actions, waiting for their work; the print
// service, repository and bus outlive the screen.
//
// Thread-safety: the frame task's, except the bus handler, which only posts
// to the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/print/print_service.h"
#include "internal/modules/print/printer.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/print/printer_form.h"

namespace viza::ui::print {

class PrintersPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // The add form's receipt fields start from the print service's default
  // profile (read here, once).
  PrintersPanel(viza::print::PrintService& printService, viza::print::PrinterRepo& printerRepo,
                events::Bus* bus, gui::Frame& window, base::Logger logger);
  ~PrintersPanel() override;
  PrintersPanel(const PrintersPanel&) = delete;
  PrintersPanel& operator=(const PrintersPanel&) = delete;

  // The stations this till hosts and whether the store's station printing
  // is distributed, asked every frame (they must be cheap). Without them
  // the hosting section is not drawn. Before the first frame only.
  void SetHostedStations(std::function<std::vector<HostedStationInfo>()> stations,
                         std::function<bool()> distributed);

  std::string ID() const override { return "printers"; }
  std::string Title() const override { return "Printers"; }
  std::string Icon() const override { return "print"; }
  // Reads the list again and clears the status line.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  // The forms, as staff fill them.
  components::TextField addName, addReceiptWidth, addReceiptDPI, addReceiptMargin, addWidth,
      addHeight, addDPI;
  components::Dropdown addTypeDD, addLayoutDD, addPrinterDD;
  components::TextField editName, editReceiptWidth, editReceiptDPI, editReceiptMargin, editWidth,
      editHeight, editDPI;
  components::Dropdown editTypeDD, editLayoutDD;

  const std::vector<viza::print::Printer>& printers() const { return printers_; }
  const std::string& statusMsg() const { return statusMsg_; }
  bool statusErr() const { return statusErr_; }
  bool showAdd() const { return showAdd_; }
  bool showEdit() const { return showEdit_; }
  bool showDelete() const { return showDelete_; }
  const std::string& editID() const { return editID_; }
  const std::string& discoverErr() const { return discoverErr_; }
  bool addSaving() const { return add_->Busy(); }
  bool editSaving() const { return edit_->Busy(); }
  // Actions running, for tests (the frame task).
  int running() const;

 private:
  using Rows = std::vector<viza::print::Printer>;

  void refreshPrinters();
  void handleClicks(gui::Context& ctx);
  void discoverPrinters();
  void testPrint(std::string id);
  void startEdit(int i);
  void saveNewPrinter();
  void saveEditPrinter();
  void deletePrinter();
  // Stores the printer and its receipt profile and announces it; gives the
  // profile's failure, empty when none.
  base::Result<std::string> savePrinter(const base::Context& ctx, viza::print::Printer& p,
                                        const std::optional<viza::print::ReceiptConfig>& receipt);
  void publishPrintersChanged();
  void setStatus(std::string msg, bool err);
  PrinterFormInput addInput() const;
  PrinterFormInput editInput() const;
  // Puts the field errors of a check on the form's fields.
  void placeErrors(const PrinterFormCheck& check, bool add);

  gui::Dimensions layoutAddForm(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutEditForm(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutForm(gui::Context& ctx, const gui::Theme& th, bool add);
  gui::Dimensions layoutDeleteConfirm(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutHostedStations(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutPrinterCard(gui::Context& ctx, const gui::Theme& th, int i);

  viza::print::PrintService& printService_;
  viza::print::PrinterRepo& printerRepo_;
  events::Bus* bus_;
  gui::Frame& window_;
  base::Logger logger_;
  std::function<std::vector<HostedStationInfo>()> hostedStations_;
  std::function<bool()> distributed_;

  std::shared_ptr<events::HandlerGate> gate_;
  events::Unsubscribe unsubscribe_;
  bool stopped_ = false;

  // The frame's.
  std::unique_ptr<gui::Action<Rows>> list_;
  // A read asked while one ran: read again once it lands.
  bool listAgain_ = false;
  std::unique_ptr<gui::Action<viza::print::ReceiptConfigResult>> editLoad_;
  bool loaded_ = false;
  // A list read has answered (replaced the list or failed).
  bool answered_ = false;
  Rows printers_;
  gui::List pageList_;
  std::vector<std::unique_ptr<gui::Clickable>> testBtns_, editBtns_, deleteBtns_;
  gui::Clickable refreshBtn_, addBtn_;
  gui::Clickable addSaveBtn_, addCancelBtn_, editSaveBtn_, editCancelBtn_;
  gui::Clickable confirmDeleteBtn_, cancelDeleteBtn_;
  bool showAdd_ = false;
  bool showEdit_ = false;
  bool showDelete_ = false;
  std::vector<viza::print::drivers::PrinterInfo> discovered_;
  std::string discoverErr_;
  std::unique_ptr<gui::Action<std::vector<viza::print::drivers::PrinterInfo>>> discover_;
  // A discovery answered with no printer.
  bool discoveredNone_ = false;
  std::string editID_;
  std::string deleteID_;
  std::string statusMsg_;
  bool statusErr_ = false;
  // One save per form at a time, one delete, one test page a printer.
  std::unique_ptr<gui::Action<std::string>> add_, edit_;
  std::unique_ptr<gui::Action<void>> delete_;
  std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>> testActs_;
  // Counts the clicks that choose what the forms show; a load into the edit
  // form shows only if none came after it began.
  std::uint64_t formChoice_ = 0;
};

std::shared_ptr<PrintersPanel> NewPrintersPanel(viza::print::PrintService& printService,
                                                viza::print::PrinterRepo& printerRepo,
                                                events::Bus* bus, gui::Frame& window,
                                                base::Logger logger);

}  // namespace viza::ui::print
