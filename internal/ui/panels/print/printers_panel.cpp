/*
 * Draws the Printers page and carries out what staff do on it: finding, adding, editing, testing
 * and deleting printers. The calls staff start run as gui::Action tasks, and their answers write
 * the panel's state, which Layout then draws. Layout first grows the row buttons, then handles
 * clicks, then builds the page, so a click shows in the same frame. A save copies the form's
 * texts, checks them and hands its task a finished record, never the widgets. Stop cuts off bus
 * events and actions, and the destructor calls it before the members go away.
 */
#include "internal/ui/panels/print/printers_panel.h"

#include <algorithm>
#include <utility>

#include "internal/base/textform.h"
#include "internal/modules/print/spooler_common.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::print {

namespace vp = viza::print;
using gui::Context;
using gui::Dimensions;

namespace {

// Sizes against the theme's 16-sp text.
float sp(const gui::Theme& th, float size) { return th.TextSize * size / 16; }

// `size` is meant for a theme text of 16: with TextSize 20, a 12 becomes 12 * 20 / 16 = 15.
Dimensions text(Context& ctx, const gui::Theme& th, float size, gui::Color color,
                std::string_view s, int weight = components::kWeightRegular) {
  return components::KitLabel(ctx, th, components::KitStyle(th, sp(th, size), weight, color), s);
}

// Adds and never removes, so a row keeps its widget, and with it the click state, from frame to
// frame. The unique_ptr keeps the widget's address when the vector moves. After a deletion the
// vector is longer than the printer list, which handleClicks allows for.
template <class T>
void grow(std::vector<std::unique_ptr<T>>& v, std::size_t n) {
  while (v.size() < n) v.push_back(std::make_unique<T>());
}

// Sets what stays the same for the field's whole life; its text is filled elsewhere. Without an
// onSubmit, Enter in the field starts nothing.
void field(components::TextField& f, std::string label, std::string hint, bool required,
           std::function<void()> onSubmit = {}) {
  f.Label = std::move(label);
  f.Hint = std::move(hint);
  f.Required = required;
  f.Editor.SingleLine = true;
  f.OnSubmit = std::move(onSubmit);
}

// The first item starts out chosen. For the type that is kTypeLabel, so the first add form opens
// with the label fields and without the receipt ones.
void dropdown(components::Dropdown& d, std::string label, std::span<const std::string_view> items) {
  d.Label = std::move(label);
  d.Items.assign(items.begin(), items.end());
  d.Selected = 0;
}

// Null means that the field passed. The pointer leads into `errs`, so it must be used before that
// map changes or goes away.
const std::string* errorFor(const FieldErrors& errs, std::string_view key) {
  auto it = errs.find(key);
  return it == errs.end() ? nullptr : &it->second;
}

// Two widgets sharing a row equally, 8 dp apart.
Dimensions pair(Context& ctx, gui::WidgetRef a, gui::WidgetRef b) {
  // The gap is taken off first and the rest is halved: 408 dp gives two widgets of 200.
  auto gap = gui::Spacer{8, 0};
  return gui::Flex{gui::Axis::kHorizontal}.Layout(
      ctx, {gui::Flexed(1, a), gui::Rigid(gap), gui::Flexed(1, b)});
}

// Below a widget: a gap of `dp`.
Dimensions below(Context& ctx, float dp, gui::WidgetRef w) {
  return gui::Inset{0, 0, dp, 0}.Layout(ctx, w);
}

}  // namespace

// A null bus is allowed: the panel then hears no status events and announces no changes.
std::shared_ptr<PrintersPanel> NewPrintersPanel(vp::PrintService& printService,
                                                vp::PrinterRepo& printerRepo, events::Bus* bus,
                                                gui::Frame& window, base::Logger logger) {
  return std::make_shared<PrintersPanel>(printService, printerRepo, bus, window, std::move(logger));
}

// The subscription comes last on purpose: an event leads to refreshPrinters, which needs list_ to
// exist already.
PrintersPanel::PrintersPanel(vp::PrintService& printService, vp::PrinterRepo& printerRepo,
                             events::Bus* bus, gui::Frame& window, base::Logger logger)
    : printService_(printService),
      printerRepo_(printerRepo),
      bus_(bus),
      window_(window),
      logger_(std::move(logger)),
      gate_(std::make_shared<events::HandlerGate>()) {
  pageList_.Axis = gui::Axis::kVertical;

  // Saves are reached both by Enter in a field and by the Save button, so the checks for a running
  // save and an open form sit in the save methods themselves and not in the click handling.
  auto saveNew = [this] { saveNewPrinter(); };
  auto saveEdit = [this] { saveEditPrinter(); };
  field(addName, "Friendly Name", "", true, saveNew);
  field(addWidth, "Label Width (mm)", "60", true, saveNew);
  field(addHeight, "Label Height (mm)", "40", true, saveNew);
  field(addDPI, "DPI", "203", true, saveNew);
  field(editName, "Name", "", true, saveEdit);
  field(editWidth, "Label Width (mm)", "", true, saveEdit);
  field(editHeight, "Label Height (mm)", "", true, saveEdit);
  field(editDPI, "DPI", "", true, saveEdit);
  // A refused save shows its errors without moving the fields under them.
  for (components::TextField* f :
       {&addName, &addWidth, &addHeight, &addDPI, &editName, &editWidth, &editHeight, &editDPI}) {
    f->ErrorBesideLabel = true;
  }
  // The receipt fields get no submit handler and no ErrorBesideLabel: a bad receipt text is told
  // in the status line, through ReceiptErr, and not at the field.
  for (auto* f : {&addReceiptWidth, &editReceiptWidth}) {
    field(*f, "Receipt printable width (mm)", "72 for 80mm roll; 48 for 58mm roll", false);
  }
  for (auto* f : {&addReceiptDPI, &editReceiptDPI}) {
    field(*f, "Receipt resolution (DPI)", "203 or 300 — match printer", false);
  }
  for (auto* f : {&addReceiptMargin, &editReceiptMargin}) {
    field(*f, "Receipt side margin (mm)", "3", false);
  }
  dropdown(addTypeDD, "Printer Type", kPrinterTypeItems);
  dropdown(editTypeDD, "Printer Type", kPrinterTypeItems);
  dropdown(addLayoutDD, "Default Layout", kLayoutItems);
  dropdown(editLayoutDD, "Default Layout", kLayoutItems);
  // The items come with the first answer of discoverPrinters, which replaces the whole dropdown
  // and therefore sets this label again.
  addPrinterDD.Label = "OS Printer";
  discover_ = std::make_unique<gui::Action<std::vector<vp::drivers::PrinterInfo>>>(
      window_, gui::ActionOptions{.Name = "Find printers", .Logger = logger_});
  // The string that add_ and edit_ answer with is empty when all was stored; otherwise it says why
  // the receipt settings failed although the printer itself was saved.
  add_ = std::make_unique<gui::Action<std::string>>(
      window_, gui::ActionOptions{.Name = "Add printer", .Logger = logger_});
  edit_ = std::make_unique<gui::Action<std::string>>(
      window_, gui::ActionOptions{.Name = "Save printer", .Logger = logger_});
  delete_ = std::make_unique<gui::Action<void>>(
      window_, gui::ActionOptions{.Name = "Delete printer", .Logger = logger_});
  // Reads of the local store: as slow as the machine is, never given up.
  list_ = std::make_unique<gui::Action<Rows>>(
      window_, gui::ActionOptions{.Name = "Printers", .Deadline = {}, .Logger = logger_});
  editLoad_ = std::make_unique<gui::Action<vp::ReceiptConfigResult>>(
      window_, gui::ActionOptions{.Name = "Open printer", .Deadline = {}, .Logger = logger_});

  // The default profile, error or not (the defaults come with the error).
  vp::ReceiptConfigResult def = printService_.ReceiptConfig(base::Background(), "");
  const ReceiptFields rf = receiptFields(def.Config);
  // Filled once here and not at each opening, so the add form starts with the default profile and
  // later shows what staff last typed.
  addReceiptWidth.Editor.SetText(rf.Width);
  addReceiptDPI.Editor.SetText(rf.DPI);
  addReceiptMargin.Editor.SetText(rf.Margin);

  if (bus_ != nullptr) {
    // The handler holds its own share of the gate, so a call under way while the panel is going
    // still has a gate to ask before it touches `this`. The gate is asked twice, when the event
    // arrives and again when the posted function runs, because Stop may come in between.
    unsubscribe_ =
        bus_->Subscribe(vp::kTopicPrinterStatusChanged,
                        [this, gate = gate_](const base::Context&, const vp::PrinterStatusEvent&) {
                          // Read on the frame's say; nothing once Stop has
                          // closed the gate.
                          gate->Run([&] {
                            window_.Post([this, gate] { gate->Run([&] { refreshPrinters(); }); });
                            window_.Invalidate();
                          });
                          return base::OkStatus();
                        });
  }
}

PrintersPanel::~PrintersPanel() { Stop(); }

// Safe to reach twice, as when an owner calls it and the destructor follows. stopped_ is set first
// so that a refreshPrinters reached during the teardown returns at once. The bus is shut out
// before the actions stop, so no event can start a read on a stopped one.
void PrintersPanel::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Empty when there was no bus to subscribe to, and calling an empty std::function throws.
  if (unsubscribe_) unsubscribe_();
  gate_->Close();
  discover_->Stop();
  add_->Stop();
  edit_->Stop();
  delete_->Stop();
  for (auto& [id, act] : testActs_) act->Stop();
  list_->Stop();
  editLoad_->Stop();
}

// Without `stations` the page has no hosting banner; without `distributed` the till counts as not
// distributed. Both are called while the banner is laid out, so a slow one would hold up the
// frame.
void PrintersPanel::SetHostedStations(std::function<std::vector<HostedStationInfo>()> stations,
                                      std::function<bool()> distributed) {
  hostedStations_ = std::move(stations);
  distributed_ = std::move(distributed);
}

// Counts the actions at work, with one for each printer being tested: a list read and two test
// pages give 3.
int PrintersPanel::running() const {
  int n = 0;
  for (bool busy : {list_->Busy(), editLoad_->Busy(), discover_->Busy(), add_->Busy(),
                    edit_->Busy(), delete_->Busy()}) {
    n += busy;
  }
  for (const auto& [id, act] : testActs_) n += act->Busy() ? 1 : 0;
  return n;
}

// Calls made while a read runs are folded into one flag: three of them lead to a single further
// read, which starts when the current one has answered.
void PrintersPanel::refreshPrinters() {
  if (stopped_) return;
  // The running read may have begun before what this one is asked for.
  if (list_->Busy()) {
    listAgain_ = true;
    return;
  }
  list_->Run(
      {"printers", "Printers"},
      [repo = &printerRepo_](const base::Context& ctx, const std::string&) {
        return repo->List(ctx);
      },
      [this](gui::Outcome<Rows> got) {
        answered_ = true;
        if (got.Ok()) {
          // A new list can shift the rows, so the edit form and the delete confirmation hold on to
          // printer IDs and look the row up again when they need it.
          printers_ = std::move(got.Value).value();
        } else {
          // The old list stays; staff see nothing of it.
          logger_.Error("failed to list printers", {{"error", got.Value.error()}});
        }
        // The flag is cleared before the next read starts; left set, each answer would ask for one
        // more read without end.
        if (std::exchange(listAgain_, false)) refreshPrinters();
      });
}

// The page's own Refresh button calls refreshPrinters directly and keeps the status line; this one
// drops the last message as well.
void PrintersPanel::Refresh() {
  refreshPrinters();
  statusMsg_.clear();
}

void PrintersPanel::setStatus(std::string msg, bool err) {
  statusMsg_ = std::move(msg);
  statusErr_ = err;
}

// Called from savePrinter, so on a save task and not on the frame: it may use the bus and the
// logger but must not touch widgets or the status line.
void PrintersPanel::publishPrintersChanged() {
  if (bus_ == nullptr) return;
  // A full queue drops the event; the cloud link's next pass registers anyway.
  if (base::Status st = bus_->Publish(base::Background(), vp::kTopicPrinterConfigChanged);
      !st.ok()) {
    logger_.Warn("printer change not announced", {{"error", st.error()}});
  }
}

// Runs at each press of Add printer, so a printer installed since the last time is found. The
// earlier list stays in use until the new one arrives.
void PrintersPanel::discoverPrinters() {
  if (discover_->Busy()) return;  // its answer is on its way
  discover_->Run(
      {"os-printers", "OS printers"},
      [this](const base::Context& ctx, const std::string&) {
        return printService_.DiscoverPrinters(ctx);
      },
      [this](gui::Outcome<std::vector<vp::drivers::PrinterInfo>> got) {
        // A failed search keeps the earlier list and choice. layoutForm shows this error just
        // while there is no list to choose from.
        if (!got.Ok()) {
          discoverErr_ = "Discovery failed: " + got.Value.error().Message();
          return;
        }
        // Staff may have chosen from the last list meanwhile: a printer
        // still listed stays chosen.
        std::string chosen;
        const int sel = addPrinterDD.Selected;
        // Before the first answer the list is empty, so the selection may point at nothing.
        if (sel >= 0 && std::size_t(sel) < discovered_.size()) {
          chosen = discovered_[std::size_t(sel)].Name;
        }
        discovered_ = std::move(got.Value).value();
        // Tells "searched and found none" from "no answer yet", which both leave discovered_
        // empty; layoutForm words its line by this.
        discoveredNone_ = discovered_.empty();
        // The choice is carried over by name because its place can change: a "Zebra" at 0 in the
        // old list and at 1 in the new one gives Selected 1. If it is gone, the first printer is
        // chosen. The items keep the order of discovered_, since saveNewPrinter uses the selection
        // as an index into it.
        addPrinterDD = components::Dropdown{};
        addPrinterDD.Label = "OS Printer";
        addPrinterDD.Selected = 0;
        for (std::size_t i = 0; i < discovered_.size(); ++i) {
          addPrinterDD.Items.push_back(discovered_[i].Name);
          if (!chosen.empty() && discovered_[i].Name == chosen) addPrinterDD.Selected = int(i);
        }
      });
}

void PrintersPanel::testPrint(std::string id) {
  // One test page a printer at a time: a double click prints one.
  auto& act = testActs_[id];
  // Made at a printer's first test and kept under its ID, so different printers can be tested at
  // the same time while each has one page under way.
  if (!act) {
    act = std::make_unique<gui::Action<void>>(
        window_, gui::ActionOptions{.Name = "Test print", .Logger = logger_});
  }
  if (act->Busy()) return;
  act->Run(
      {id, "Printer"},
      [this, id](const base::Context& ctx, const std::string&) -> base::Result<void> {
        base::Status st = printService_.TestPrint(ctx, id);
        if (!st.ok()) return st.error();
        return {};
      },
      [this](gui::Outcome<void> got) {
        if (got.Ok()) {
          testActs_[got.Subject.ID]->Forget();
          setStatus("Test print sent", false);
        } else {
          setStatus("Test print failed: " + got.Value.error().Message(), true);
        }
      });
}

// The form opens when the receipt profile has been read, not at the click. All its texts are set
// in that one answer, so it does not mix one printer's label fields with another's receipt fields.
// A row outside the list is ignored.
void PrintersPanel::startEdit(int i) {
  if (i < 0 || std::size_t(i) >= printers_.size()) return;
  // Each choice of a form takes a new number. If Edit took 4 and Add was then pressed and took 5,
  // the edit's answer compares 4 with 5 and leaves the add form alone.
  const std::uint64_t choice = ++formChoice_;
  // The answer below captures a copy of the printer and not this reference, because a list read
  // may replace printers_ before the answer comes.
  const vp::Printer& p = printers_[std::size_t(i)];
  // Another Edit while one loads follows it; the same one is that load.
  editLoad_->Follow(
      {p.ID, p.Name},
      [svc = &printService_, id = p.ID](const base::Context& ctx, const std::string&)
          -> base::Result<vp::ReceiptConfigResult> { return svc->ReceiptConfig(ctx, id); },
      [this, choice, p](gui::Outcome<vp::ReceiptConfigResult> got) {
        // Staff chose another form meanwhile; this one would cover it.
        if (choice != formChoice_) return;
        // Two failures end up here: the read did not finish, or it finished with Err set and
        // default values beside it. The add form takes such defaults; this one must not, since
        // Save would write them over the printer's own profile.
        const base::Status err = got.Ok() ? got.Value->Err : base::Status(got.Value.error());
        if (!err.ok()) {
          // An unreadable or out-of-bounds profile cannot be edited here.
          setStatus("Receipt settings: " + err.error().Message(), true);
          return;
        }
        const vp::ReceiptConfigResult& rc = *got.Value;
        editID_ = p.ID;
        showEdit_ = true;
        showAdd_ = false;
        showDelete_ = false;
        const ReceiptFields rf = receiptFields(rc.Config);
        editReceiptWidth.Editor.SetText(rf.Width);
        editReceiptDPI.Editor.SetText(rf.DPI);
        editReceiptMargin.Editor.SetText(rf.Margin);
        editName.Editor.SetText(p.Name);
        const LabelFields lf = labelFields(p);
        editWidth.Editor.SetText(lf.Width);
        editHeight.Editor.SetText(lf.Height);
        editDPI.Editor.SetText(lf.DPI);
        editTypeDD.Selected = printerTypeIndex(p.Type);
        editLayoutDD.Selected = printerLayoutIndex(p.DefaultLayout);
      });
}

// The values are matched to PrinterFormInput by position. Seven of the nine are texts, so two in
// the wrong order would still compile and end up in each other's fields.
PrinterFormInput PrintersPanel::addInput() const {
  return PrinterFormInput{addName.Text(),         addTypeDD.Selected,   addWidth.Text(),
                          addHeight.Text(),       addDPI.Text(),        addLayoutDD.Selected,
                          addReceiptWidth.Text(), addReceiptDPI.Text(), addReceiptMargin.Text()};
}

// The texts of hidden groups come along too; checkPrinterForm passes over the ones that the chosen
// type does not use.
PrinterFormInput PrintersPanel::editInput() const {
  return PrinterFormInput{editName.Text(),         editTypeDD.Selected,   editWidth.Text(),
                          editHeight.Text(),       editDPI.Text(),        editLayoutDD.Selected,
                          editReceiptWidth.Text(), editReceiptDPI.Text(), editReceiptMargin.Text()};
}

// A field without an entry gets an empty text, which takes away the error of an earlier save. For
// a receipt printer the label fields are not on the form, so just the name is set.
void PrintersPanel::placeErrors(const PrinterFormCheck& check, bool add) {
  auto set = [&](components::TextField& f, std::string_view key) {
    const std::string* msg = errorFor(check.Fields, key);
    f.Error = msg ? *msg : "";
  };
  set(add ? addName : editName, "name");
  const int type = add ? addTypeDD.Selected : editTypeDD.Selected;
  if (printerTypeFor(type) == vp::kPrinterTypeReceipt) return;
  set(add ? addWidth : editWidth, "width");
  set(add ? addHeight : editHeight, "height");
  set(add ? addDPI : editDPI, "dpi");
}

// Every refusal comes before the task starts and leaves the form open with its text: first the
// receipt message, then the errors at the fields, then the wait for the printer search.
void PrintersPanel::saveNewPrinter() {
  // One add at a time: a second click would store a second printer. A click
  // made while the form showed can arrive after the save closed it: the form
  // still holds its text, so it too would store a second printer. The edit
  // form has its own flag: an edit save writes another row, so Enter there
  // is not lost while an add runs.
  if (add_->Busy() || !showAdd_) return;
  const PrinterFormInput in = addInput();
  const PrinterFormCheck check = checkPrinterForm(in);
  // When this is set nothing else was checked. Going on to placeErrors would read the empty Fields
  // as "all passed" and wipe errors that still hold.
  if (!check.ReceiptErr.empty()) {
    setStatus(check.ReceiptErr, true);
    return;
  }
  placeErrors(check, true);
  if (!check.ok()) return;
  // Saved now, it would have no OS printer to print on.
  if (discovered_.empty() && discover_->Busy()) {
    setStatus("Still finding this PC's printers: choose the OS printer, then save", true);
    return;
  }
  vp::Printer p = newPrinterFrom(in, discovered_, addPrinterDD.Selected);
  add_->Run(
      {"new-printer", p.Name},
      [this, p = std::move(p), receipt = check.Receipt](
          const base::Context& ctx, const std::string&) mutable -> base::Result<std::string> {
        // savePrinter takes the printer by non-const reference, so the lambda has to be mutable to
        // pass its own copy.
        return savePrinter(ctx, p, receipt);
      },
      [this](gui::Outcome<std::string> got) {
        add_->Forget();
        if (!got.Ok()) {
          setStatus("Failed to save printer: " + got.Value.error().Message(), true);
          return;
        }
        // The row is stored whether or not the receipt settings were, so the list is read again in
        // both cases.
        refreshPrinters();
        if (!got.Value->empty()) {
          setStatus("Printer saved; receipt settings failed: " + *got.Value, true);
          return;
        }
        setStatus("Printer added", false);
        showAdd_ = false;
      });
}

// Works like saveNewPrinter, but on a printer that must still be in the list, and without the wait
// for the printer search, as the OS printer is not chosen here.
void PrintersPanel::saveEditPrinter() {
  if (edit_->Busy() || !showEdit_) return;
  // Looks the printer up by ID in the list as it is now, because a refresh may have moved or
  // dropped its row while the form was open. Null, for no ID or no such row, ends the save.
  auto current = [&]() -> const vp::Printer* {
    if (editID_.empty()) return nullptr;
    for (const auto& p : printers_) {
      if (p.ID == editID_) return &p;
    }
    return nullptr;
  };
  if (current() == nullptr) return;
  const PrinterFormInput in = editInput();
  const PrinterFormCheck check = checkPrinterForm(in);
  if (!check.ReceiptErr.empty()) {
    setStatus(check.ReceiptErr, true);
    return;
  }
  placeErrors(check, false);
  if (!check.ok()) return;
  // Starts from the listed record, so what the form does not show, such as the address, driver and
  // status, goes into the save unchanged.
  vp::Printer p = editedPrinter(*current(), in);
  // A copy of its own: the answer compares it with editID_ after the printer has gone into the
  // task.
  const std::string id = p.ID;
  edit_->Run(
      {id, p.Name},
      [this, p = std::move(p), receipt = check.Receipt](
          const base::Context& ctx, const std::string&) mutable -> base::Result<std::string> {
        return savePrinter(ctx, p, receipt);
      },
      [this, id](gui::Outcome<std::string> got) {
        edit_->Forget();
        if (!got.Ok()) {
          setStatus("Failed to save printer: " + got.Value.error().Message(), true);
          return;
        }
        refreshPrinters();
        // The printer is stored but its receipt profile is not. The form stays open, and pressing
        // Save again writes the same row and tries the profile once more.
        if (!got.Value->empty()) {
          setStatus("Printer saved; receipt settings failed: " + *got.Value, true);
          return;
        }
        setStatus("Printer updated", false);
        // Another printer's form opened meanwhile stays open.
        if (editID_ == id) showEdit_ = false;
      });
}

// Runs on the task. The row goes first because the profile is stored under p.ID, and a printer
// from the add form has no ID before Save. There are three outcomes: an error when the row was not
// written, an empty string when all was, and the receipt error's text when just the profile
// failed.
base::Result<std::string> PrintersPanel::savePrinter(
    const base::Context& ctx, vp::Printer& p, const std::optional<vp::ReceiptConfig>& receipt) {
  if (base::Status st = printerRepo_.Save(ctx, p); !st.ok()) return st.error();
  // Stays OK when there is no profile to write, as for a label printer, and the result is then the
  // empty string.
  base::Status rst;
  if (receipt) rst = printerRepo_.SaveReceiptConfig(ctx, p.ID, *receipt);
  // The printer exists either way: announce it so the cloud learns of it.
  publishPrintersChanged();
  return rst.ok() ? std::string() : rst.error().Message();
}

// The target is looked up at the click, since the confirmation may have stood open while the list
// changed. A printer that has gone closes the confirmation with a message and starts no task.
void PrintersPanel::deletePrinter() {
  if (delete_->Busy()) return;
  const vp::Printer* target = nullptr;
  for (const auto& p : printers_) {
    if (!deleteID_.empty() && p.ID == deleteID_) target = &p;
  }
  if (target == nullptr) {
    showDelete_ = false;
    setStatus("That printer is no longer available", true);
    return;
  }
  delete_->Run(
      {target->ID, target->Name},
      [this, id = target->ID](const base::Context& ctx, const std::string&) -> base::Result<void> {
        base::Status st = printerRepo_.Delete(ctx, id);
        if (!st.ok()) return st.error();
        return {};
      },
      [this](gui::Outcome<void> got) {
        delete_->Forget();
        // The name travels with the task as its label, so the messages still have it when the row
        // has left printers_.
        const std::string& name = got.Subject.Label;
        if (!got.Ok() && base::Is(got.Value.error(), vp::kPrinterHasJobs)) {
          // Retrying cannot help: its label history keeps it. The detail
          // (ids) is for the log.
          logger_.Warn("printer delete refused", {{"error", got.Value.error()}});
          setStatus(base::Quote(name) +
                        " has printed labels, and their history keeps it: it cannot be deleted. "
                        "Edit it instead, or stop using it for new labels.",
                    true);
          showDelete_ = false;
          return;
        }
        // After any other failure the confirmation stays open, so Delete can be pressed again.
        if (!got.Ok()) {
          setStatus("Failed to delete: " + got.Value.error().Message(), true);
          return;
        }
        refreshPrinters();
        setStatus("Deleted " + base::Quote(name), false);
        showDelete_ = false;
      });
}

// Needs at least as many row buttons as printers, as it indexes them up to printers_.size();
// Layout grows them just before the call.
void PrintersPanel::handleClicks(Context& ctx) {
  if (addBtn_.Clicked(ctx)) {
    // Takes the turn from an Edit that is still loading; its answer would otherwise close the add
    // form that opens here.
    ++formChoice_;
    showAdd_ = true;
    showEdit_ = false;
    showDelete_ = false;
    discoverErr_.clear();
    discoverPrinters();
  }
  const int n = int(printers_.size());
  for (int i = 0; i < n; ++i) {
    const auto at = std::size_t(i);
    if (testBtns_[at]->Clicked(ctx)) testPrint(printers_[at].ID);
    if (editBtns_[at]->Clicked(ctx)) startEdit(i);
    if (deleteBtns_[at]->Clicked(ctx)) {
      // As with Add: the answer of an Edit still loading would set showDelete_ to false and take
      // the question away.
      ++formChoice_;
      deleteID_ = printers_[at].ID;
      showDelete_ = true;
    }
  }
  // Rows beyond the list take their clicks and do nothing.
  for (auto* btns : {&testBtns_, &editBtns_, &deleteBtns_}) {
    for (std::size_t i = std::size_t(n); i < btns->size(); ++i) (*btns)[i]->Clicked(ctx);
  }
  if (addSaveBtn_.Clicked(ctx)) saveNewPrinter();
  // Cancel hides the form and no more: its texts stay for the next opening, and a save already
  // running goes on.
  if (addCancelBtn_.Clicked(ctx)) showAdd_ = false;
  if (editSaveBtn_.Clicked(ctx)) saveEditPrinter();
  if (editCancelBtn_.Clicked(ctx)) showEdit_ = false;
  if (confirmDeleteBtn_.Clicked(ctx)) deletePrinter();
  if (cancelDeleteBtn_.Clicked(ctx)) showDelete_ = false;
}

Dimensions PrintersPanel::Layout(Context& ctx, const gui::Theme& th) {
  // Building the panel reads no printer list; the first frame drawn asks for it.
  if (!loaded_) {
    loaded_ = true;
    refreshPrinters();
  }
  for (auto* btns : {&testBtns_, &editBtns_, &deleteBtns_}) grow(*btns, printers_.size());
  handleClicks(ctx);
  if (refreshBtn_.Clicked(ctx)) refreshPrinters();
  // A click may have closed a form or changed the list's buttons; the frame
  // draws what the state is now.
  const components::Palette pal = components::PaletteFor(th);

  // The page is one scrolled list of sections followed by the printer cards. The number beside a
  // section is the card's row in printers_, and 0 for the others.
  enum class Section { kHeader, kAdd, kEdit, kDelete, kHosting, kEmpty, kPrinter };
  std::vector<std::pair<Section, int>> items;
  // There are six sections besides the cards, so 8 leaves room to spare: three printers reserve
  // 11.
  items.reserve(8 + printers_.size());
  items.emplace_back(Section::kHeader, 0);
  if (showAdd_) items.emplace_back(Section::kAdd, 0);
  if (showEdit_) items.emplace_back(Section::kEdit, 0);
  if (showDelete_) items.emplace_back(Section::kDelete, 0);
  if (hostedStations_) items.emplace_back(Section::kHosting, 0);
  // Not before the first read has answered: an empty list would flash.
  if (answered_ && printers_.empty() && !showAdd_ && !showEdit_) {
    items.emplace_back(Section::kEmpty, 0);
  }
  for (int i = 0; i < int(printers_.size()); ++i) items.emplace_back(Section::kPrinter, i);

  auto element = [&](Context& c, int idx) -> Dimensions {
    const auto [kind, row] = items[std::size_t(idx)];
    switch (kind) {
      case Section::kHeader: {
        auto actions = [&](Context& k) {
          auto refresh = [&](Context& b) {
            return components::GhostButton(b, th, refreshBtn_, "Refresh");
          };
          auto add = [&](Context& b) {
            return components::PrimaryButton(b, th, addBtn_, "Add printer");
          };
          // The status line sits in a box of its own beside the buttons, so
          // a test print's answer moves no printer card under the pointer.
          auto status = [&](Context& b) {
            // Three tenths of the width, but no more than 340 dp. At one pixel a dp, 1000 gives
            // 300, while 1400 would give 420 and is cut to 340. Multiplying first matters, because
            // 3 / 10 alone is 0 in whole numbers.
            const int width = std::min(b.Constraints.Max.X * 3 / 10, b.Dp(340));
            return components::NoticeBox(
                b, th, width, 3, {{statusMsg_, statusErr_ ? kPrinterOffline : kPrinterOnline}});
          };
          auto gap = gui::Spacer{8, 0};
          auto gap16 = gui::Spacer{16, 0};
          return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kEnd}
              .Layout(k, {gui::Rigid(status), gui::Rigid(gap16), gui::Rigid(refresh),
                          gui::Rigid(gap), gui::Rigid(add)});
        };
        return below(c, 16, [&](Context& k) {
          return components::PageHeader(k, th, "PRINT HARDWARE", "Printers",
                                        "Configure local and server-backed output devices.",
                                        components::OptWidget(actions));
        });
      }
      case Section::kAdd:
        return below(c, 16, [&](Context& k) { return layoutAddForm(k, th); });
      case Section::kEdit:
        return below(c, 16, [&](Context& k) { return layoutEditForm(k, th); });
      case Section::kDelete:
        return below(c, 16, [&](Context& k) { return layoutDeleteConfirm(k, th); });
      case Section::kHosting:
        return below(c, 12, [&](Context& k) { return layoutHostedStations(k, th); });
      case Section::kEmpty:
        return text(c, th, 16, pal.TextSecondary,
                    "No printers configured. Click \"+ Add Printer\" to get started.");
      case Section::kPrinter:
        return below(c, 8, [&](Context& k) { return layoutPrinterCard(k, th, row); });
    }
    return Dimensions{};
  };
  // The page's scrollbar is drawn over it: the header's buttons and the
  // cards keep clear of it.
  return pageList_.Layout(ctx, int(items.size()), [&](Context& c, int idx) {
    return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
        c, [&](Context& k) { return element(k, idx); });
  });
}

Dimensions PrintersPanel::layoutAddForm(Context& ctx, const gui::Theme& th) {
  return components::Card(ctx, th, [&](Context& c) { return layoutForm(c, th, true); });
}

Dimensions PrintersPanel::layoutEditForm(Context& ctx, const gui::Theme& th) {
  return components::Card(ctx, th, [&](Context& c) { return layoutForm(c, th, false); });
}

// Both forms share this layout, and `add` picks which set of widgets it draws. The sets are
// separate, so text typed in one form does not turn up in the other.
Dimensions PrintersPanel::layoutForm(Context& ctx, const gui::Theme& th, bool add) {
  const components::Palette pal = components::PaletteFor(th);
  components::TextField& name = add ? addName : editName;
  components::Dropdown& type = add ? addTypeDD : editTypeDD;
  components::TextField& width = add ? addWidth : editWidth;
  components::TextField& height = add ? addHeight : editHeight;
  components::TextField& dpi = add ? addDPI : editDPI;
  components::Dropdown& layout = add ? addLayoutDD : editLayoutDD;
  components::TextField& rWidth = add ? addReceiptWidth : editReceiptWidth;
  components::TextField& rDPI = add ? addReceiptDPI : editReceiptDPI;
  components::TextField& rMargin = add ? addReceiptMargin : editReceiptMargin;
  gui::Clickable& save = add ? addSaveBtn_ : editSaveBtn_;
  gui::Clickable& cancel = add ? addCancelBtn_ : editCancelBtn_;
  // kTypeBoth passes both tests and shows both groups; kTypeLabel fails the second and
  // kTypeReceipt the first.
  const bool labelGroup = type.Selected != kTypeReceipt;
  const bool receiptGroup = type.Selected != kTypeLabel;

  auto title = [&](Context& c) {
    return below(c, 8, [&](Context& k) {
      gui::TextStyle st = components::KitStyle(th, sp(th, 20), components::kWeightSemibold, th.Fg);
      st.Typeface = gui::kDisplayFace;
      return components::KitLabel(k, th, st, add ? "Add Printer" : "Edit Printer");
    });
  };
  auto osPrinter = [&](Context& c) {
    return below(c, 8, [&](Context& k) -> Dimensions {
      // A list to choose from wins over everything else, even when a later search failed. Without
      // one, an error comes before "none found", and the searching line is what remains.
      if (!discovered_.empty()) return addPrinterDD.Layout(k, th);
      std::string_view line = "Discovering printers...";
      if (!discoverErr_.empty()) {
        line = discoverErr_;
      } else if (discoveredNone_) {
        line = "No printers found on this computer.";
      }
      return text(k, th, 14, pal.TextSecondary, line);
    });
  };
  // A field's error is about the value the save was refused for: once staff
  // change that value the error goes, and the next save checks again.
  auto field = [&](Context& k, components::TextField& f) {
    // The text is compared before and after the layout, because the field takes in typing while it
    // is laid out. The copy is made just for a field that has an error.
    const std::string refused = f.Error.empty() ? std::string() : f.Text();
    const Dimensions d = f.Layout(k, th);
    if (!f.Error.empty() && f.Text() != refused) {
      f.Error.clear();
      // This frame has already drawn the old error, so another one is needed to show the field
      // without it.
      window_.Invalidate();
    }
    return d;
  };
  auto nameW = [&](Context& c) { return below(c, 8, [&](Context& k) { return field(k, name); }); };
  auto typeW = [&](Context& c) {
    return below(c, 8, [&](Context& k) { return type.Layout(k, th); });
  };
  auto sizes = [&](Context& c) {
    auto w = [&](Context& k) { return field(k, width); };
    auto h = [&](Context& k) { return field(k, height); };
    return pair(c, w, h);
  };
  auto dpiRow = [&](Context& c) {
    return gui::Inset{8, 0, 8, 0}.Layout(c, [&](Context& k) {
      auto d = [&](Context& b) { return field(b, dpi); };
      auto l = [&](Context& b) { return layout.Layout(b, th); };
      return pair(k, d, l);
    });
  };
  // The receipt fields are laid out directly and not through `field`, as no error text is ever set
  // on them here.
  auto rw = [&](Context& c) { return rWidth.Layout(c, th); };
  auto rd = [&](Context& c) { return rDPI.Layout(c, th); };
  auto rm = [&](Context& c) { return rMargin.Layout(c, th); };
  auto buttons = [&](Context& c) {
    auto s = [&](Context& k) { return components::PrimaryButton(k, th, save, "Save"); };
    auto x = [&](Context& k) { return components::SecondaryButton(k, th, cancel, "Cancel"); };
    auto gap = gui::Spacer{8, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Rigid(s), gui::Rigid(gap), gui::Rigid(x)});
  };
  std::vector<gui::FlexChild> kids;
  // Ten is the longest form, adding a printer of type Both: title, OS printer, name, type, sizes,
  // DPI row, three receipt fields and buttons.
  kids.reserve(10);
  kids.push_back(gui::Rigid(title));
  // The edit form has no such row, because editedPrinter keeps the printer's address and driver.
  if (add) kids.push_back(gui::Rigid(osPrinter));
  kids.push_back(gui::Rigid(nameW));
  kids.push_back(gui::Rigid(typeW));
  if (labelGroup) {
    kids.push_back(gui::Rigid(sizes));
    kids.push_back(gui::Rigid(dpiRow));
  }
  if (receiptGroup) {
    kids.push_back(gui::Rigid(rw));
    kids.push_back(gui::Rigid(rd));
    kids.push_back(gui::Rigid(rm));
  }
  kids.push_back(gui::Rigid(buttons));
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, kids);
}

// The name is looked up afresh at each layout. If the printer leaves the list while the question
// stands, the text falls back to "this printer", and Delete then answers that it is no longer
// available.
Dimensions PrintersPanel::layoutDeleteConfirm(Context& ctx, const gui::Theme& th) {
  std::optional<std::string> name;
  for (const auto& p : printers_) {
    if (p.ID == deleteID_) name = p.Name;
  }
  const std::string msg = deleteConfirmText(name);
  auto content = [&](Context& c) {
    auto line = [&](Context& k) {
      return below(k, 8, [&](Context& b) { return text(b, th, 16, th.Fg, msg); });
    };
    auto buttons = [&](Context& k) {
      auto del = [&](Context& b) {
        return components::DangerButton(b, th, confirmDeleteBtn_, "Delete");
      };
      auto x = [&](Context& b) {
        return components::SecondaryButton(b, th, cancelDeleteBtn_, "Cancel");
      };
      auto gap = gui::Spacer{8, 0};
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(del), gui::Rigid(gap), gui::Rigid(x)});
    };
    return gui::Flex{gui::Axis::kVertical}.Layout(c, {gui::Rigid(line), gui::Rigid(buttons)});
  };
  return components::Card(ctx, th, content);
}

// Needs hostedStations_ to be set, which Layout checks before it adds this section; the setting
// function may be missing.
Dimensions PrintersPanel::layoutHostedStations(Context& ctx, const gui::Theme& th) {
  const bool distributed = distributed_ ? distributed_() : false;
  const HostingBanner b = hostingBanner(hostedStations_(), distributed);
  return components::StatusBanner(ctx, th, b.Tone, b.Title, b.Message, std::nullopt);
}

// `i` must be a row of printers_ that already has its three buttons. Layout sees to both, growing
// the buttons before it lists the rows.
Dimensions PrintersPanel::layoutPrinterCard(Context& ctx, const gui::Theme& th, int i) {
  const auto at = std::size_t(i);
  const vp::Printer& p = printers_[at];
  const components::Palette pal = components::PaletteFor(th);
  const std::string size = printerSizeText(p);
  const std::string details = printerDetailsText(p);
  auto content = [&](Context& c) {
    auto top = [&](Context& k) {
      auto dot = [&](Context& b) {
        return components::StatusDot(b, printerStatusColor(p.Status), 10);
      };
      auto gap = gui::Spacer{8, 0};
      auto nameW = [&](Context& b) { return text(b, th, 16, th.Fg, p.Name); };
      auto sizeW = [&](Context& b) { return text(b, th, 14, pal.TextSecondary, size); };
      gui::Flex row{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle};
      // A receipt printer has no size text. Without that child the name gets the rest of the row.
      if (size.empty()) {
        return row.Layout(k, {gui::Rigid(dot), gui::Rigid(gap), gui::Flexed(1, nameW)});
      }
      return row.Layout(
          k, {gui::Rigid(dot), gui::Rigid(gap), gui::Flexed(1, nameW), gui::Rigid(sizeW)});
    };
    auto detailsW = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(
          k, [&](Context& b) { return text(b, th, 12, pal.TextSecondary, details); });
    };
    // An unset error and an empty one both mean that there is nothing to show. The test for being
    // set comes first, as the text may not be read otherwise.
    const bool hasError = p.LastError && !p.LastError->empty();
    const std::string err = hasError ? "Last error: " + *p.LastError : "";
    auto errorW = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(
          k, [&](Context& b) { return text(b, th, 12, kPrinterOffline, err); });
    };
    auto buttons = [&](Context& k) {
      return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& b) {
        auto test = [&](Context& x) {
          return components::SmallSecondaryButton(x, th, *testBtns_[at], "Test Print");
        };
        auto edit = [&](Context& x) {
          return components::SmallSecondaryButton(x, th, *editBtns_[at], "Edit");
        };
        auto del = [&](Context& x) {
          return components::SmallDangerButton(x, th, *deleteBtns_[at], "Delete");
        };
        auto gap = gui::Spacer{8, 0};
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(b, {gui::Rigid(test), gui::Rigid(gap), gui::Rigid(edit), gui::Rigid(gap),
                        gui::Rigid(del)});
      });
    };
    // The error line is left out as a child and not drawn empty, since its inset alone would add 4
    // dp to each card without an error.
    if (hasError) {
      return gui::Flex{gui::Axis::kVertical}.Layout(
          c, {gui::Rigid(top), gui::Rigid(detailsW), gui::Rigid(errorW), gui::Rigid(buttons)});
    }
    return gui::Flex{gui::Axis::kVertical}.Layout(
        c, {gui::Rigid(top), gui::Rigid(detailsW), gui::Rigid(buttons)});
  };
  return components::Card(ctx, th, content);
}

}  // namespace viza::ui::print
