/*
 * Drives the label screen: every frame, Layout first acts on clicks, then looks for changed
 * inputs, and only then draws the form beside a preview. Slow work (file reads, rendering, batch
 * creation, submission) runs in gui::Action objects, whose completion callbacks write the results
 * back into the panel's members. Printing goes from onPrint through a worker to applyPrint, which
 * records the job IDs; applyJobEvent then lets only events for those IDs change the status line.
 * Previews are asked for by a flag, delayed by a timer and matched to the latest request by key.
 * Stop has to end the workers before the panel's members go, and it writes out edits still queued.
 */
#include "internal/ui/panels/print/label_panel.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <utility>

#include "internal/base/fileutil.h"
#include "internal/base/image/image.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/module.h"
#include "internal/platform/desktop.h"
#include "internal/storetime/storetime.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/print/label_panel_internal.h"

namespace viza::ui::print {

namespace vp = viza::print;
using gui::Context;
using gui::Dimensions;

namespace {

constexpr gui::Color kStatusOK = gui::Rgb(0x10B981);
constexpr gui::Color kStatusErr = gui::Rgb(0xEF4444);
// Bounds the events kept for replay in applyPrint; the 65th to arrive pushes out the oldest.
constexpr std::size_t kRecentEvents = 64;
// Doubles as a marker: renderPreview recognises its own message in the shared status line by this
// prefix, and so leaves a print's message alone.
constexpr std::string_view kPreviewFailed = "Preview failed: ";

// The date library converts month and day explicitly to unsigned and not to int, hence the two
// casts.
CivilDate civil(date::local_days d) {
  const date::year_month_day ymd{d};
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

// The PC's own date, as the draft batch number takes it.
CivilDate localDate(base::Time t) {
  // The zone conversion below works on a plain system_clock time, so t is brought to that clock's
  // own resolution first.
  const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
  // Finding the PC's zone throws when the time zone data cannot be read or names no known zone. A
  // batch number still needs a date, so the UTC day stands in.
  try {
    const auto local = date::make_zoned(date::current_zone(), sys).get_local_time();
    return civil(date::floor<date::days>(local));
  } catch (const std::exception&) {
    // Rereads the UTC day count as local days, which is the type civil takes. At 23:30 UTC on 31
    // January this gives 31 January, even on a PC three hours ahead where it is already 1
    // February.
    return civil(date::local_days{date::floor<date::days>(sys).time_since_epoch()});
  }
}

// Gives the word without the number: 1 yields "label", while 0 and 2 both yield "labels".
std::string plural(int n) { return n == 1 ? "label" : "labels"; }

// Lays w out within size and draws it centred there.
Dimensions centred(Context& ctx, gui::Point size, gui::WidgetRef w) {
  // The widget's size is known only once it has been laid out, yet the offset must come before its
  // drawing. Recording the drawing first and replaying it under the offset solves that.
  gui::Macro m = ctx.Ops->Record();
  Context c = ctx;
  // A zero minimum lets the widget be smaller than the box; with the box's own minimum it could
  // fill it and leave nothing to centre.
  c.Constraints = gui::Constraints{{0, 0}, size};
  const Dimensions d = w(c);
  const gui::CallOp call = m.Stop();
  auto st = gui::PushOffset(*ctx.Ops, gui::AlignIn(gui::Direction::kCenter, d.Size, size));
  call.Add(*ctx.Ops);
  st.Pop();
  // Reports the whole box rather than the widget's size, so the layout around it does not depend
  // on what is drawn inside.
  return Dimensions{size, 0};
}

}  // namespace

// Writes the inputs into one text key that checkInputChanges compares with the last frame's. Each
// value ends in a bar: name "Honey", price "1250" and currency 0 begin the key as "Honey|1250|0|".
// The caller's buffer is cleared and refilled, so its memory is reused from frame to frame.
void inputHash(std::string& out, const FingerprintInputs& in) {
  out.clear();
  auto text = [&](const gui::Editor* e) {
    // A null editor still gets its bar, so the values after it keep their place in the key.
    if (e) e->AppendText(out);
    out += '|';
  };
  auto num = [&](auto v) {
    // A 64-bit integer needs at most 20 characters, so 32 leaves room. to_chars writes no
    // terminator, which is why the result is appended by its length.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    out += '|';
  };
  text(in.ProductName);
  text(in.Price);
  num(in.Currency);
  text(in.Title);
  text(in.Description);
  num(in.Barcode);
  num(in.Layout);
  text(in.BarcodeValue);
  // A logo is represented by its byte count, which spares copying the image every frame. Two logos
  // of equal size look the same here, so the code that swaps a logo also calls schedulePreview
  // itself.
  num(in.LogoLen);
  num(in.Batch);
  out += in.IncludePrintDate ? "true|" : "false|";
  num(in.BatchMode);
  out += in.ShowPrice ? "true|" : "false|";
  num(in.DateMode);
  num(in.Day);
  num(in.Month);
  num(in.Year);
  // With no printer selected the key simply ends after the year. The label size is included beside
  // the ID so that a reloaded printer with new dimensions counts as a change.
  if (in.Printer) {
    out += in.Printer->ID;
    out += '|';
    num(in.Printer->LabelWidthMM);
    num(in.Printer->LabelHeightMM);
  }
}

// A render's image; null when the PNG did not decode (logged; the last
// preview stays).
struct LabelPanel::PreviewOutcome {
  gui::ImageRef image;
};

// Carries a successful submission from the worker to applyPrint. jobIDs stays empty when the
// spooler took the request as a duplicate, and batch is set when the print made a new batch or
// reused the one from its first try.
struct LabelPanel::PrintOutcome {
  std::string status;
  std::vector<std::string> jobIDs;
  int copies = 0;
  std::optional<connect::LocalBatch> batch;
};

std::shared_ptr<LabelPanel> NewLabelPanel(vp::Spooler* spooler, vp::PrinterRepo& printerRepo,
                                          const vp::Renderer* renderer, events::Bus* bus,
                                          gui::Frame& window, base::Logger logger,
                                          std::shared_ptr<connect::Module> connectModule,
                                          std::shared_ptr<config::Provider> cfg,
                                          LabelPanelOptions opts) {
  return std::make_shared<LabelPanel>(spooler, printerRepo, renderer, bus, window,
                                      std::move(logger), std::move(connectModule), std::move(cfg),
                                      std::move(opts));
}

// Several services may be null, each at its own cost: without a spooler a print is refused,
// without a renderer no preview is made, without a bus no job events arrive, without a connect
// module the panel counts as unpaired, and without a config the options take their defaults.
LabelPanel::LabelPanel(vp::Spooler* spooler, vp::PrinterRepo& printerRepo,
                       const vp::Renderer* renderer, events::Bus* bus, gui::Frame& window,
                       base::Logger logger, std::shared_ptr<connect::Module> connectModule,
                       std::shared_ptr<config::Provider> cfg, LabelPanelOptions opts)
    : spooler_(spooler),
      printerRepo_(printerRepo),
      renderer_(renderer),
      bus_(bus),
      window_(window),
      logger_(std::move(logger)),
      connectModule_(std::move(connectModule)),
      cfg_(std::move(cfg)),
      clock_(opts.Clock ? *opts.Clock : base::DefaultClock()),
      openFile_(opts.OpenFile
                    ? std::move(opts.OpenFile)
                    : LabelPanelOptions::OpenFileFn(
                          [](const std::string& title, const std::vector<std::string>& exts) {
                            return platform::OpenFileDialog(title, exts);
                          })),
      jobEvents_(std::make_shared<JobEvents>()) {
  // Bus handlers hold this shared object rather than the panel itself, so it can outlive the panel
  // in their hands. Stop closes it.
  jobEvents_->frame = &window_;
  jobEvents_->panel = this;
  // Look-ups whose failure staff need not hear of once they moved on.
  auto lookup = [&](std::string name, std::function<std::string()> shown = {}) {
    return gui::ActionOptions{.Name = std::move(name),
                              .Logger = logger_,
                              .Shown = std::move(shown),
                              .NoticeUnshownFailure = false};
  };
  printersLoad_ = std::make_unique<gui::Action<std::vector<vp::Printer>>>(
      window_, lookup("Load label printers"));
  // The last argument names the subject the screen wants now, in the same form as the key given to
  // Follow. Once a custom logo is in use it turns empty, which no path being read can equal, so a
  // slow default file does not replace the custom one.
  defaultLogo_ = std::make_unique<gui::Action<std::optional<std::string>>>(
      window_, lookup("Read default logo", [this] {
        return usingCustomLogo_ ? std::string() : lastDefaultPath_.value_or("");
      }));
  // A dialog waits on staff: no deadline.
  chooser_ = std::make_unique<gui::Action<std::pair<std::string, std::string>>>(
      window_, gui::ActionOptions{.Name = "Choose logo", .Deadline = {}, .Logger = logger_});
  // previewWanted_ changes with each render asked for, so an answer to an earlier one no longer
  // matches.
  preview_ = std::make_unique<gui::Action<PreviewOutcome>>(
      window_, lookup("Render preview", [this] { return previewWanted_; }));
  search_ = std::make_unique<gui::Action<void>>(
      window_, lookup("Search catalogue", [this] { return searchShown(); }));
  batchLoad_ = std::make_unique<gui::Action<std::vector<connect::LocalBatch>>>(
      window_, lookup("Load batches", [this] { return batchShown(); }));
  // Writes that must end: no deadline cuts them short, and Stop waits.
  persistWrite_ = std::make_unique<gui::Action<void>>(
      window_, gui::ActionOptions{.Name = "Save label option", .Deadline = {}, .Logger = logger_});
  editWrite_ = std::make_unique<gui::Action<void>>(
      window_, gui::ActionOptions{.Name = "Save label text", .Deadline = {}, .Logger = logger_});
  writebackWait_ = std::make_unique<gui::Action<void>>(
      window_, gui::ActionOptions{.Name = "Label text wait", .Deadline = {}, .Logger = logger_});
  // The syncs take their own time; the deadline only ends a hang.
  refresh_ = std::make_unique<gui::Action<void>>(
      window_,
      gui::ActionOptions{
          .Name = "Sync catalogue", .Deadline = std::chrono::seconds(120), .Logger = logger_});
  // printSubject is also the key that onPrint hands to Run. The two must be built alike, or the
  // panel would not recognise its own print as the one on screen.
  print_ = std::make_unique<gui::Action<PrintOutcome>>(
      window_, gui::ActionOptions{.Name = "Print label",
                                  .Deadline = opts.PrintDeadline,
                                  .Logger = logger_,
                                  .Shown = [this] { return printSubject(); }});

  // Decided once, at construction; Layout asks IsPaired again each frame to decide whether the
  // mode buttons are shown.
  if (connectModule_ && connectModule_->IsPaired()) labelMode_ = kModeProduct;

  if (bus_ != nullptr) {
    // These are the three outcomes applyJobEvent turns into a status line; a status added there
    // needs a subscription here as well.
    for (const char* status : {"printed", "failed", "retrying"}) {
      unsubscribers_.push_back(
          bus_->Subscribe(vp::PrintJobTopic(status),
                          [gate = jobEvents_](const base::Context&, const vp::PrintJobEvent& ev) {
                            // The handler does no more than pass the event to the gate, and it
                            // reports success whatever the panel makes of it.
                            JobEvents::Post(gate, ev);
                            return base::OkStatus();
                          }));
    }
  }

  auto field = [](components::TextField& f, std::string label, std::string hint, bool required,
                  bool single) {
    f.Label = std::move(label);
    f.Hint = std::move(hint);
    f.Required = required;
    f.Editor.SingleLine = single;
  };
  field(w_.productName, "Product Name", "e.g. Organic Honey 500g", true, true);
  field(w_.price, "Price", "e.g. 1250", true, true);
  field(w_.labelTitle, "Label Title", "Custom title for the label", false, true);
  // The one field that accepts line breaks; the others are single-line.
  field(w_.description, "Label Description", "Custom description for the label", false, false);
  field(w_.barcodeValue, "Barcode Value", "e.g. 1234567890128", false, true);
  // A refused Print shows its errors without moving the fields under them.
  for (components::TextField* f : {&w_.productName, &w_.price, &w_.barcodeValue}) {
    f->ErrorBesideLabel = true;
  }
  field(w_.searchField, "Search Products", "Type to search your catalog...", false, true);
  // Copies the list and selects its first entry. For the barcode type, index 0 matters beyond
  // being the default: layoutBarcodeSection hides the value field for it.
  auto items = [](components::Dropdown& d, std::string label, auto list) {
    d.Label = std::move(label);
    d.Items.assign(list.begin(), list.end());
    d.Selected = 0;
  };
  items(w_.currencyDropdown, "Currency", kCurrencyCodes);
  items(w_.barcodeDropdown, "Barcode Type", kBarcodeItems);
  items(w_.layoutDropdown, "Layout", kLayoutItems);
  w_.printerDropdown.Label = "Printer";
  w_.batchDropdown.Label = "Batch";
  w_.copyStepper.Value = 1;
  w_.copyStepper.Min = 1;
  w_.copyStepper.Max = 999;
  w_.includePrintDate.Label = "Include print date";
  w_.showPrice.Label = "Show price on label";
  formList_.Axis = gui::Axis::kVertical;
  searchList_.Axis = gui::Axis::kVertical;
  // Needs the steppers and toggles in place, as it sets their ranges and values from the config.
  restoreOptions();
  // Taken after restoreOptions so that it starts out equal to the restored values. Taken earlier,
  // it would differ from them before staff had touched anything.
  handed_ = {w_.showPrice.Value, w_.includePrintDate.Value, w_.dateDayStepper.Value,
             w_.dateMonthStepper.Value, w_.dateYearStepper.Value};
}

// Stop returns at once on a second call, so an owner may well have called it before.
LabelPanel::~LabelPanel() { Stop(); }

// Shuts down in a fixed order: incoming events first, then the workers, then the writes still
// owed. The queues are handled last because a running write has to end before the rest can follow
// it in order.
void LabelPanel::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& u : unsubscribers_) {
    if (u) u();
  }
  unsubscribers_.clear();
  // Comes after the unsubscribing and covers an event that a handler had already passed on.
  jobEvents_->Close();
  print_->Stop();
  refresh_->Stop();
  printersLoad_->Stop();
  defaultLogo_->Stop();
  // The dialog may stay open as long as staff like; it holds no service.
  chooser_->StopFor(std::chrono::milliseconds(50));
  preview_->Stop();
  search_->Stop();
  batchLoad_->Stop();
  writebackWait_->Stop();
  // The writes under way end; what is queued behind them, and an edit still
  // waiting, is written here, in order, rather than lost with the screen.
  persistWrite_->Stop();
  // The cast yields null both for a config that cannot be written and for no config at all; the
  // queued options are then dropped.
  if (auto* writable = dynamic_cast<config::WritableProvider*>(cfg_.get())) {
    if (!persistQueue_.empty()) writeOptions(*writable, persistQueue_, logger_);
  }
  persistQueue_.clear();
  persistHead_.reset();
  editWrite_->Stop();
  // The front entry is the edit that was being written when editWrite_ stopped. It is removed so
  // that the loop below does not write it a second time.
  if (editWriting_ && !edits_.empty()) edits_.pop_front();
  editWriting_ = false;
  if (writeback_) {
    // Moved out and cleared first, so writeback_ no longer holds the edit by the time runWriteback
    // works on it.
    PendingWriteback w = std::move(*writeback_);
    writeback_.reset();
    runWriteback(w);
  }
  // Goes oldest first, so where two edits touch the same text the later one is what remains.
  for (const QueuedEdit& e : edits_) {
    writeEdit(e);
    ++writebacksDone_;
  }
  edits_.clear();
}

// Takes the day in storetime's zone, where localDate uses the PC's. If storetime runs three hours
// ahead of UTC, 22:30 UTC already counts as the next day here.
CivilDate LabelPanel::today() const {
  const auto t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.Now());
  return civil(date::floor<date::days>(storetime::In(t).get_local_time()));
}

// A key that is missing reads as an empty string, and each option is compared so that this gives
// its default: no batch, print date on, price on, today's date.
void LabelPanel::restoreOptions() {
  auto get = [&](std::string_view key) { return cfg_ ? cfg_->GetString(key) : std::string(); };
  const std::string batch = get("print.batch_mode");
  batchMode_ = batch == "new" ? kBatchNew : batch == "existing" ? kBatchExisting : kBatchNone;
  // Compares with "false" rather than "true", so an option that was never saved is on.
  w_.includePrintDate.Value = get("print.include_print_date") != "false";
  w_.showPrice.Value = get("print.show_price") != "false";
  dateMode_ = get("print.date_mode") == "custom" ? kDateCustom : kDateToday;

  const CivilDate now = today();
  // Text that is no number, or a number outside the range, gives way to the fallback. A stored
  // year of 2023 read in 2025 becomes 2025, and a stored month of 13 becomes the current month.
  auto stored = [&](std::string_view key, int lo, int hi, int fallback) {
    auto v = base::ParseInt(get(key));
    // The range is checked on the parsed value before it is narrowed to int, so a huge number
    // cannot wrap into a valid one.
    return v.ok() && *v >= lo && *v <= hi ? int(*v) : fallback;
  };
  w_.dateDayStepper.Min = 1;
  w_.dateDayStepper.Max = 31;
  w_.dateMonthStepper.Min = 1;
  w_.dateMonthStepper.Max = 12;
  // The range moves with the current year: opened in 2025 it runs from 2025 to 2030.
  w_.dateYearStepper.Min = now.Year;
  w_.dateYearStepper.Max = now.Year + 5;
  w_.dateDayStepper.Value = stored("print.date_day", 1, 31, now.Day);
  w_.dateMonthStepper.Value = stored("print.date_month", 1, 12, now.Month);
  w_.dateYearStepper.Value = stored("print.date_year", now.Year, now.Year + 5, now.Year);
}

void LabelPanel::Refresh() { loadPrinters(); }

void LabelPanel::loadPrinters() {
  // Set when the load starts, not when it ends. Layout tests it every frame and would otherwise
  // start another load each time, without end if the read kept failing.
  printersReady_ = true;
  // Each reload is a subject of its own: a read started before it (and
  // before a printer was added) is dropped.
  printersLoad_->Follow(
      {"printers:" + std::to_string(++printerLoads_), "Label printers"},
      [this](const base::Context& ctx,
             const std::string&) -> base::Result<std::vector<vp::Printer>> {
        auto list = printerRepo_.ListByType(ctx, vp::kPrinterTypeLabel);
        if (!list.ok()) logger_.Error("failed to load printers", {{"error", list.error()}});
        return list;
      },
      [this](gui::Outcome<std::vector<vp::Printer>> got) {
        // Set for a failed read too: it tells that an answer came, not that there are printers.
        printersLoaded_ = true;
        // A failed read keeps the list there was.
        if (!got.Ok()) return;
        // The list and the dropdown's entries are replaced together, because the selected index is
        // used directly to look up printers_.
        printers_ = std::move(got.Value).value();
        w_.printerDropdown.Label = "Printer";
        w_.printerDropdown.Items.clear();
        for (const vp::Printer& pr : printers_) w_.printerDropdown.Items.push_back(pr.Name);
        // A reload goes back to the first printer and drops the old error. With an empty list the
        // selection is left as it was, which the range checks in captureForm and checkInputChanges
        // take as no printer.
        if (!printers_.empty()) {
          w_.printerDropdown.Selected = 0;
          printerError_.clear();
        }
      });
}

// Leaves usingCustomLogo_ alone, so each caller decides whether the default logo may come back.
void LabelPanel::clearLogo() {
  logoData_.clear();
  logoFilename_.clear();
  schedulePreview();
}

// Runs every frame while no custom logo is in use, and so must cost little: it reads the file when
// the configured path differs from the last one seen, or after lastDefaultPath_ was reset.
void LabelPanel::refreshDefaultLogo() {
  std::string path = cfg_ ? cfg_->GetString("print.default_logo") : std::string();
  // An unset lastDefaultPath_ means not looked at yet, which differs from an empty path that was
  // seen. Without that difference the first frame would skip the clearing done for an empty path.
  if (lastDefaultPath_ && *lastDefaultPath_ == path) return;
  // Remembered before the read begins, so a file that is missing or broken is tried once and not
  // on every frame.
  lastDefaultPath_ = path;
  if (path.empty()) {
    clearLogo();
    return;
  }
  // Read off the frame: the file may sit on a slow share.
  defaultLogo_->Follow(
      {path, "Default logo"},
      [logger = logger_, path](const base::Context&,
                               const std::string&) -> base::Result<std::optional<std::string>> {
        // Failures here return an empty value rather than an error: they are logged, and the
        // callback clears the logo.
        auto read = base::ReadFile(path);
        if (!read.ok()) {
          logger.Warn("default logo file not found", {{"path", path}, {"error", read.error()}});
          return std::optional<std::string>();
        }
        // Decoding serves as a check alone. The file's original bytes are what is kept as the
        // logo.
        if (auto img = base::DecodeImage(*read); !img.ok()) {
          logger.Warn("default logo invalid image", {{"path", path}, {"error", img.error()}});
          return std::optional<std::string>();
        }
        return std::optional<std::string>(std::move(read).value());
      },
      [this](gui::Outcome<std::optional<std::string>> got) {
        if (got.Ok() && *got.Value) {
          logoData_ = std::move(**got.Value);
          logoFilename_ = "Default Logo";
          schedulePreview();
        } else {
          // Reached for a missing file, a bad image and a read that got no answer in time. The
          // logo of an earlier path must not stay on labels once the path has changed.
          clearLogo();
        }
      });
}

void LabelPanel::chooseLogo() {
  // A press while the dialog is open is that dialog. The work holds no
  // service, so Stop need not wait for a dialog staff left open.
  chooser_->Run(
      {"logo", "Logo"},
      [logger = logger_, openFile = openFile_](const base::Context&, const std::string&)
          -> base::Result<std::pair<std::string, std::string>> {
        // Every way this can fail returns an empty pair, the same as a cancelled dialog, so the
        // callback has one case to handle.
        auto chosen = openFile("Select Logo Image", {"png", "jpg", "jpeg"});
        if (!chosen.ok()) {
          logger.Error("file picker error", {{"error", chosen.error()}});
          return std::pair<std::string, std::string>();
        }
        if (chosen->empty()) return std::pair<std::string, std::string>();
        auto read = base::ReadFile(*chosen);
        if (!read.ok()) {
          logger.Error("read logo file", {{"error", read.error()}});
          return std::pair<std::string, std::string>();
        }
        if (auto img = base::DecodeImage(*read); !img.ok()) {
          logger.Error("invalid image file", {{"error", img.error()}});
          return std::pair<std::string, std::string>();
        }
        // Keeps the file name without its folders, as this is the text shown beside the buttons.
        return std::pair(std::filesystem::path(*chosen).filename().string(),
                         std::move(read).value());
      },
      [this](gui::Outcome<std::pair<std::string, std::string>> got) {
        // Cancelled or refused: the previous logo stays, and only the log
        // says why.
        if (!got.Ok() || got.Value->first.empty()) return;
        logoFilename_ = std::move(got.Value->first);
        logoData_ = std::move(got.Value->second);
        // Stops Layout from calling refreshDefaultLogo, and makes a default logo still being read
        // count as no longer wanted.
        usingCustomLogo_ = true;
        schedulePreview();
      });
}

// Sets a flag and nothing more, so callbacks without a frame time at hand can call it, and several
// calls within one frame lead to one render.
void LabelPanel::schedulePreview() { wantPreview_ = true; }

// Compares the whole form with the last frame's instead of having each widget report its edits, so
// a field that should affect the preview has to be part of inputHash.
void LabelPanel::checkInputChanges() {
  const vp::Printer* printer = nullptr;
  const int sel = w_.printerDropdown.Selected;
  if (sel >= 0 && sel < int(printers_.size())) printer = &printers_[std::size_t(sel)];
  inputHash(
      scratchInput_,
      FingerprintInputs{&w_.productName.Editor, &w_.price.Editor, w_.currencyDropdown.Selected,
                        &w_.labelTitle.Editor, &w_.description.Editor, w_.barcodeDropdown.Selected,
                        w_.layoutDropdown.Selected, &w_.barcodeValue.Editor, logoData_.size(),
                        w_.batchDropdown.Selected, w_.includePrintDate.Value, batchMode_,
                        w_.showPrice.Value, dateMode_, w_.dateDayStepper.Value,
                        w_.dateMonthStepper.Value, w_.dateYearStepper.Value, printer});
  // haveInput_ makes the first frame count as a change, so a preview is tried as soon as the panel
  // opens.
  if (haveInput_ && scratchInput_ == lastInput_) return;
  haveInput_ = true;
  // Swapping keeps both buffers' memory; the old key left in scratchInput_ is cleared by the next
  // inputHash.
  lastInput_.swap(scratchInput_);
  schedulePreview();
}

// Copies all that a label depends on, so the workers use this snapshot while staff go on editing
// the widgets.
LabelForm LabelPanel::captureForm() const {
  LabelForm f;
  f.Mode = labelMode_;
  f.ProductName = w_.productName.Text();
  f.Price = w_.price.Text();
  f.Currency = w_.currencyDropdown.Selected;
  f.Title = w_.labelTitle.Text();
  f.Description = w_.description.Text();
  f.Barcode = w_.barcodeDropdown.Selected;
  f.BarcodeValue = w_.barcodeValue.Text();
  f.Layout = w_.layoutDropdown.Selected;
  f.Logo = logoData_;
  f.ShowPrice = w_.showPrice.Value;
  f.IncludePrintDate = w_.includePrintDate.Value;
  f.BatchMode = batchMode_;
  const int b = w_.batchDropdown.Selected;
  // The range check also covers a selection of -1, which switchMode uses for none; the form then
  // has no batch.
  if (b >= 0 && b < int(batches_.size())) f.Batch = batches_[std::size_t(b)];
  f.DateMode = dateMode_;
  f.Custom = {w_.dateYearStepper.Value, w_.dateMonthStepper.Value, w_.dateDayStepper.Value};
  f.Today = today();
  // Kept apart from Printer, so that having no printers at all can be told from having none
  // selected.
  f.HasPrinters = !printers_.empty();
  const int sel = w_.printerDropdown.Selected;
  if (sel >= 0 && sel < int(printers_.size())) f.Printer = printers_[std::size_t(sel)];
  f.Copies = w_.copyStepper.Value;
  // In manual mode none of these applies and the ID stays empty. Materials are known by a number,
  // which is turned into text to fit the same member.
  if (labelMode_ == kModeProduct && selectedProduct) f.ItemPublicID = selectedProduct->PublicID;
  if (labelMode_ == kModeMaterial && selectedMaterial) {
    f.ItemPublicID = std::to_string(selectedMaterial->ID);
  }
  if (labelMode_ == kModeAsset && selectedAsset) f.ItemPublicID = selectedAsset->PublicID;
  return f;
}

// Called every frame, but goes on only when the timer set by Layout is due. A form that gives no
// payload returns early and leaves the last preview up.
void LabelPanel::renderPreview(gui::Time now) {
  if (!previewTimer_.Due(now) || renderer_ == nullptr) return;
  LabelForm form = captureForm();
  auto payload = buildPayload(form);
  if (!payload) return;
  // A fresh number for each render makes the key unique. If "preview:7" finishes after "preview:8"
  // was asked for, its key no longer matches and the older picture does not replace the newer.
  previewWanted_ = "preview:" + std::to_string(++previewsAsked_);
  preview_->Follow(
      {previewWanted_, "Preview"},
      [this, payload = std::move(*payload), spec = previewSpec(form)](
          const base::Context&, const std::string&) -> base::Result<PreviewOutcome> {
        // Uses renderer_ and logger_ through the panel, which is why Stop has to end preview_
        // before the panel is destroyed.
        auto png = renderer_->RenderLabel(payload, spec);
        if (!png.ok()) {
          logger_.Error("preview render error", {{"error", png.error()}});
          return png.error();
        }
        auto img = base::DecodeImage(*png);
        if (!img.ok()) {
          logger_.Error("preview decode error", {{"error", img.error()}});
          return PreviewOutcome{};
        }
        return PreviewOutcome{gui::MakeImage(*img)};
      },
      [this](gui::Outcome<PreviewOutcome> got) {
        if (!got.Ok()) {
          // No answer in time: the last preview stays.
          if (got.TimedOut()) return;
          // Also switches the preview box from the picture to this text, until a later render
          // succeeds or the mode changes.
          previewErr_ = got.Value.error().Message();
          // The line may carry a print's outcome, which staff still need
          // more than a preview's.
          if (statusMsg_.empty() || statusMsg_.starts_with(kPreviewFailed)) {
            setStatus(std::string(kPreviewFailed) + previewErr_, true);
          }
          return;
        }
        if (!got.Value->image) return;
        previewOp_ = std::move(got.Value->image);
        previewErr_.clear();
        // Clears the line only if it holds a preview's failure; a print's message stays.
        if (statusMsg_.starts_with(kPreviewFailed)) setStatus("", false);
      });
}

void LabelPanel::setStatus(std::string msg, bool err) {
  statusMsg_ = std::move(msg);
  statusErr_ = err;
}

// A key that is absent gives an empty string, so fields put right since the last try lose their
// error, and an empty map clears them all.
void LabelPanel::applyFieldErrors(const FieldErrors& errs) {
  auto at = [&](std::string_view key) {
    auto it = errs.find(key);
    return it == errs.end() ? std::string() : it->second;
  };
  w_.productName.Error = at("productName");
  w_.price.Error = at("price");
  w_.barcodeValue.Error = at("barcode");
  printerError_ = at("printer");
}

// Names the item on screen, such as "material:42" for the material with ID 42. The prefix keeps
// apart a product and an asset that share an ID, and with nothing chosen the part after the colon
// is empty.
std::string LabelPanel::printSubject() const {
  switch (labelMode_) {
    case kModeProduct:
      return "product:" + (selectedProduct ? selectedProduct->PublicID : std::string());
    case kModeMaterial:
      return "material:" +
             (selectedMaterial ? std::to_string(selectedMaterial->ID) : std::string());
    case kModeAsset:
      return "asset:" + (selectedAsset ? selectedAsset->PublicID : std::string());
    default:
      return "manual";
  }
}

// Checks the form on the spot, then hands a copy of it to a worker that makes a batch if one is
// wanted, builds the label and submits it. applyPrint receives the result.
void LabelPanel::onPrint() {
  if (print_->Busy()) return;
  LabelForm form = captureForm();
  const FieldErrors errs = validate(form);
  applyFieldErrors(errs);
  if (!errs.empty()) {
    // A missing printer has no field of its own to show it.
    setStatus(errs.size() == 1 && errs.contains("printer") ? errs.at("printer")
                                                           : "Please fix the errors above",
              true);
    return;
  }
  // The last print's line (a refused batch, its copies) is not this one's.
  setStatus("", false);
  // Events for the previous print that arrive from now on find no tracked ID and cannot overwrite
  // this print's line.
  trackedJobs_.clear();
  // Assets and manual labels do not get a new batch, whatever batch mode is set.
  const bool wantBatch = (form.Mode == kModeProduct || form.Mode == kModeMaterial) &&
                         form.BatchMode == kBatchNew && connectModule_ != nullptr;
  // Taken from the selection now, because staff may choose another item while the worker runs.
  std::optional<std::string> productID;
  std::optional<std::int64_t> materialID;
  if (form.Mode == kModeProduct && selectedProduct) productID = selectedProduct->PublicID;
  if (form.Mode == kModeMaterial && selectedMaterial) materialID = selectedMaterial->ID;
  // Copied out here since the form itself is moved into the worker below.
  std::string name = form.ProductName;
  // A press again after a failure or no answer retries the same print (its
  // key kept, so a job the first press stored is not printed twice); a press
  // for a changed form is a new one.
  // The batch a new-batch print asks for is made by the print itself.
  LabelForm asking = form;
  // After a failed try applyPrint selects the batch that try made, so a second press captures it
  // in the form. Left in, it would change the fingerprint, and the retry would pass for a new
  // print and make a second batch.
  if (wantBatch) asking.Batch.reset();
  const std::size_t asked = std::hash<std::string>{}(printFingerprint(asking));
  // A different fingerprint drops the kept key, so the changed form is submitted as a print of its
  // own.
  if (asked != lastPrint_) print_->Forget();
  lastPrint_ = asked;
  auto work = [this, form = std::move(form), wantBatch, productID, materialID](
                  const base::Context& ctx,
                  const std::string& key) mutable -> base::Result<PrintOutcome> {
    PrintOutcome out;
    // The key decides: the same key on a retry finds the batch in made_, a new key finds nothing
    // and a batch is created.
    if (std::optional<connect::LocalBatch> kept = madeBatch(key); wantBatch && kept) {
      // A retry prints on the batch its first try made, not on another.
      form.Batch = *kept;
      out.batch = std::move(kept);
    } else if (wantBatch) {
      const base::Time now = clock_.Now();
      connect::CreateDraftBatchRequest req;
      req.BatchNumber = draftBatchNumber(localDate(now), now.time_since_epoch().count());
      req.BatchType = "adhoc";
      req.MaterialID = materialID;
      req.ProductPublicID = productID;
      // A missing cloud client is turned into an ordinary error, so it takes the same path as a
      // refused request.
      auto made =
          connectModule_->HasAPIClient()
              ? connectModule_->APIClient().CreateDraftBatch(ctx, req)
              : base::Result<connect::CreateDraftBatchResponse>(base::Error("no cloud client"));
      if (!made.ok()) {
        logger_.Warn("create draft batch failed", {{"error", made.error()}});
        const connect::APIError* api = connect::AsAPIError(made.error());
        // The server's own words are preferred when it sent any; otherwise staff are told what
        // they can do instead.
        return base::Error(api != nullptr && !api->BodyMessage().empty()
                               ? "Could not create a batch for this label: " + api->BodyMessage()
                               : "Could not create a batch for this label. Try again, or print "
                                 "without a batch.");
      }
      connect::LocalBatch b;
      b.ID = made->ID;
      b.BatchNumber = made->BatchNumber;
      b.BatchType = made->BatchType;
      b.Status = made->Status;
      b.MaterialID = made->MaterialID;
      b.ProductID = made->ProductID;
      b.MaterialName = made->MaterialName.value_or("");
      b.ProductName = made->ProductName.value_or("");
      b.ExpiryDate = made->ExpiryDate.value_or("");
      form.Batch = b;
      {
        // Stored as soon as the batch exists and before anything is submitted, so a later failure
        // or timeout still leaves it for the retry. The lock is needed because madeBatch also
        // reads made_ from applyPrint, outside this worker.
        std::lock_guard lock(madeMu_);
        made_ = {key, b};
      }
      out.batch = std::move(b);
    }
    auto payload = buildPayload(form);
    if (!form.Printer || !payload) return base::Error("No printer selected");
    if (spooler_ == nullptr) return base::Error("Print failed: no label queue");
    // The time is looked up by the print's key, not taken straight from the clock.
    const vp::SubmitRequest req = buildRequest(
        form, std::move(*payload), printTimes_.At(key, clock_.Now()).time_since_epoch().count());
    auto ids = spooler_->Submit(ctx, req);
    if (!ids.ok()) return base::Error("Print failed: " + ids.error().Message());
    // Success without any job ID means the spooler already had this print. Nothing is tracked
    // then, so the line stays as set here.
    if (ids->empty()) {
      out.status = "Already submitted (duplicate)";
    } else {
      out.jobIDs = std::move(ids).value();
      // Counts at least one copy, so 0 is reported as "Printing 1 label..." and 3 as "Printing 3
      // labels...".
      out.copies = std::max(1, req.Copies);
      out.status = fmt::format("Printing {} {}...", out.copies, plural(out.copies));
    }
    return out;
  };
  print_->Run({printSubject(), std::move(name)}, std::move(work),
              [this](gui::Outcome<PrintOutcome> got) { applyPrint(std::move(got)); });
}

// Returns a copy made under the lock, as a worker may replace made_ at a later moment. One batch
// is remembered at a time, so an older key gives nothing.
std::optional<connect::LocalBatch> LabelPanel::madeBatch(const std::string& key) const {
  std::lock_guard lock(madeMu_);
  if (made_ && made_->first == key) return made_->second;
  return std::nullopt;
}

// Takes the worker's result into the panel. A print that failed can still have made a batch, so
// both outcomes update the batch list.
void LabelPanel::applyPrint(gui::Outcome<PrintOutcome> got) {
  if (!got.Ok()) {
    setStatus(got.TimedOut() ? "Print failed: no answer in time" : got.Value.error().Message(),
              true);
    // A batch made before the print failed stays listed.
    if (std::optional<connect::LocalBatch> b = madeBatch(got.Key)) {
      // The list shrinks to this one batch and selects it, so the screen shows the batch that a
      // retry will use.
      batches_ = {*b};
      w_.batchDropdown.Items = {b->BatchNumber};
      w_.batchDropdown.Selected = 0;
    }
    return;
  }
  PrintOutcome out = std::move(got.Value).value();
  if (out.batch) {
    batches_ = {*out.batch};
    w_.batchDropdown.Items = {out.batch->BatchNumber};
    w_.batchDropdown.Selected = 0;
  }
  // Has to come before the replay below, or "Printing..." would cover what the printer has already
  // reported.
  setStatus(std::move(out.status), false);
  if (out.jobIDs.empty()) return;
  // The IDs and the count must both be set before the replay: applyJobEvent filters by the first
  // and shows the second.
  trackedJobs_.insert(out.jobIDs.begin(), out.jobIDs.end());
  totalCount_ = out.copies;
  // A quick printer can report before the submission's answer got here.
  for (const vp::PrintJobEvent& ev : recentEvents_) applyJobEvent(ev);
}

// Keeps events for unknown jobs as well, since a print's IDs may not have come back yet when its
// first event arrives.
void LabelPanel::onJobEvent(const vp::PrintJobEvent& ev) {
  recentEvents_.push_back(ev);
  if (recentEvents_.size() > kRecentEvents) recentEvents_.pop_front();
  applyJobEvent(ev);
}

// Ignores jobs that are not part of the current print. The latest event decides the line, and the
// count shown is the whole print's: 3 copies give "Submitted 3 labels to the printer queue".
void LabelPanel::applyJobEvent(const vp::PrintJobEvent& ev) {
  if (!trackedJobs_.contains(ev.JobID)) return;
  if (ev.Status == vp::kJobPrinted) {
    setStatus(fmt::format("Submitted {} {} to the printer queue", totalCount_, plural(totalCount_)),
              false);
  } else if (ev.Status == vp::kJobRetrying) {
    setStatus(fmt::format("Retrying (attempt {})...", ev.Attempts), false);
  } else if (ev.Status == vp::kJobFailed) {
    setStatus("Print failed: " + (ev.Error.empty() ? std::string("unknown error") : ev.Error),
              true);
  }
}

// Empties what describes the item. The logo, layout, printer, copies and date options are left as
// they are, since they often carry over to the next label.
void LabelPanel::clearFormFields() {
  for (components::TextField* f :
       {&w_.productName, &w_.price, &w_.labelTitle, &w_.description, &w_.barcodeValue}) {
    f->Editor.SetText("");
    f->Error.clear();
  }
  w_.currencyDropdown.Selected = 0;
  w_.barcodeDropdown.Selected = 0;
  printerError_.clear();
  // Emptied together with the editors, so these remembered texts match the fields again.
  lastLabelTitle_.clear();
  lastLabelDesc_.clear();
  storedTitle_.clear();
  storedDesc_.clear();
  schedulePreview();
}

// Starts the new tab from nothing: selection, results, batches, fields, preview and status line
// all belong to the item of the previous one.
void LabelPanel::switchMode(int mode) {
  labelMode_ = mode;
  // The previous tab's label is not this one's: its preview goes, and a
  // render of it still running is dropped when it lands.
  previewOp_ = {};
  previewErr_.clear();
  // Render keys have the form "preview:" and a number, so no running render can equal the empty
  // string.
  previewWanted_.clear();
  // Nor is its print's line, or the copies it follows.
  setStatus("", false);
  trackedJobs_.clear();
  selectedProduct.reset();
  selectedMaterial.reset();
  selectedAsset.reset();
  clearResults();
  batches_.clear();
  w_.batchDropdown.Items.clear();
  // -1 stands for no selection; 0 would point at the first batch as soon as a list is loaded.
  w_.batchDropdown.Selected = -1;
  clearFormFields();
  // Manual mode falls to the default and keeps the search texts of the tab before it.
  switch (mode) {
    case kModeProduct:
      w_.searchField.Label = "Search Products";
      w_.searchField.Hint = "Type to search your catalog...";
      break;
    case kModeMaterial:
      w_.searchField.Label = "Search Materials";
      w_.searchField.Hint = "Type to search materials...";
      break;
    case kModeAsset:
      w_.searchField.Label = "Search Assets";
      w_.searchField.Hint = "Type to search assets...";
      break;
    default:
      break;
  }
}

// Handles input before drawing, so a click shows its effect in the same frame. Changes are looked
// for after all clicks have been handled, because a click may alter the very fields being
// compared.
Dimensions LabelPanel::Layout(Context& ctx, const gui::Theme& th) {
  pairedNow_ = connectModule_ != nullptr && connectModule_->IsPaired();
  if (!printersReady_) loadPrinters();
  if (!usingCustomLogo_) refreshDefaultLogo();
  if (pairedNow_) {
    const std::pair<gui::Clickable*, int> pills[] = {{&productModeBtn_, kModeProduct},
                                                     {&materialModeBtn_, kModeMaterial},
                                                     {&manualModeBtn_, kModeManual},
                                                     {&assetModeBtn_, kModeAsset}};
    for (auto [btn, mode] : pills) {
      // Clicked is asked first, so a press on the current tab is taken too, but it does not reset
      // the form.
      if (btn->Clicked(ctx) && mode != labelMode_) switchMode(mode);
    }
  }
  if (catalogue()) handleSearchInput(ctx.Now);
  // The click targets and the rows are separate lists matched by index. At reports through ok
  // whether a row exists, so a target left without a row does nothing.
  for (std::size_t i = 0; i < resultClicks_.size(); ++i) {
    if (!resultClicks_[i].Clicked(ctx)) continue;
    if (auto [row, ok] = shownProducts_.At(int(i)); ok) selectProduct(row);
  }
  for (std::size_t i = 0; i < materialResultClicks_.size(); ++i) {
    if (!materialResultClicks_[i].Clicked(ctx)) continue;
    if (auto [row, ok] = shownMaterials_.At(int(i)); ok) selectMaterial(row);
  }
  if (clearProductBtn_.Clicked(ctx)) changeItem(kModeProduct);
  if (clearMaterialBtn_.Clicked(ctx)) changeItem(kModeMaterial);
  for (std::size_t i = 0; i < assetResultClicks_.size(); ++i) {
    if (!assetResultClicks_[i].Clicked(ctx)) continue;
    if (auto [row, ok] = shownAssets_.At(int(i)); ok) selectAsset(row);
  }
  if (clearAssetBtn_.Clicked(ctx)) changeItem(kModeAsset);
  if (refreshDataBtn_.Clicked(ctx)) startRefresh();
  if (chooseLogoBtn_.Clicked(ctx)) chooseLogo();
  if (clearLogoBtn_.Clicked(ctx)) {
    usingCustomLogo_ = false;
    lastDefaultPath_.reset();
    clearLogo();
  }
  // Forgetting the path makes refreshDefaultLogo read the file again on the next frame. The
  // current logo stays until that read has finished.
  if (useDefaultLogoBtn_.Clicked(ctx)) {
    usingCustomLogo_ = false;
    lastDefaultPath_.reset();
    schedulePreview();
  }
  if (refreshPrintersBtn_.Clicked(ctx)) loadPrinters();
  // A double click is one print, however quickly the first went through.
  if (printBtn_.ClickedOnce(ctx)) onPrint();
  if (clearBtn_.Clicked(ctx)) resetForm();
  // These follow the click handlers in this order: options and text changes are picked up first,
  // then a due write is sent, and then the whole form is compared for the preview.
  handleOptionChanges(ctx);
  checkWritebackChanges(ctx.Now);
  fireWriteback(ctx.Now);
  checkInputChanges();
  // Turns however many requests were made up to here into one start of the timer.
  if (wantPreview_) {
    wantPreview_ = false;
    previewTimer_.Arm(ctx.Now);
  }
  renderPreview(ctx.Now);
  // A window at rest draws no frames, so each waiting timer asks for one at its due time. Without
  // this, the preview, search or write would wait until staff next moved the mouse or typed.
  if (previewTimer_.Pending()) ctx.InvalidateAt(previewTimer_.DueAt());
  if (searchTimer_) ctx.InvalidateAt(searchTimer_->due);
  if (writeback_) ctx.InvalidateAt(writeback_->due);

  auto body = [&](Context& k) {
    auto form = [&](Context& c) { return layoutForm(c, th); };
    auto preview = [&](Context& c) { return layoutPreviewColumn(c, th); };
    auto gap = gui::Spacer{16, 0};
    // Both columns have weight 1 and share what the gap leaves: at a width of 1016 and a scale of
    // 1, each gets 500.
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
        k, {gui::Flexed(1, form), gui::Rigid(gap), gui::Flexed(1, preview)});
  };
  return components::PageScaffold(
      ctx, th, "PRINT", "Print label",
      "Build product, material, asset, or manual labels with a live preview.", std::nullopt, body);
}

// Collects the blocks that apply into an array first, so the list knows their number and can draw
// them by index. A paired panel with no product chosen has two, the switcher and the item;
// choosing a product brings all six.
Dimensions LabelPanel::layoutForm(Context& ctx, const gui::Theme& th) {
  enum Block { kSwitcher, kItem, kBatch, kLabel, kBarcode, kOptions };
  // One slot for each Block value. None is added twice, so a new value needs a larger array.
  Block blocks[6];
  int n = 0;
  const bool paired = pairedNow_;
  const bool chosen = (labelMode_ == kModeProduct && selectedProduct) ||
                      (labelMode_ == kModeMaterial && selectedMaterial) ||
                      (labelMode_ == kModeAsset && selectedAsset);
  if (paired) blocks[n++] = kSwitcher;
  blocks[n++] = kItem;
  if (paired && chosen && (labelMode_ == kModeProduct || labelMode_ == kModeMaterial)) {
    blocks[n++] = kBatch;
  }
  // A label that depends on a catalogue item has nothing to fill these sections until one is
  // chosen, while manual and unpaired labels start from them.
  if (!paired || labelMode_ == kModeManual || chosen) {
    blocks[n++] = kLabel;
    blocks[n++] = kBarcode;
    blocks[n++] = kOptions;
  }
  // Makes the list take the column's full height even when its blocks are shorter.
  ctx.Constraints.Min.Y = ctx.Constraints.Max.Y;
  return formList_.Layout(ctx, n, [&](Context& c, int i) {
    auto block = [&](Context& b) {
      switch (blocks[i]) {
        case kSwitcher:
          return layoutModeSwitcher(b, th);
        case kItem:
          return layoutItemSection(b, th, paired);
        case kBatch:
          return layoutBatchSection(b, th);
        case kLabel:
          return layoutLabelSection(b, th);
        case kBarcode:
          return layoutBarcodeSection(b, th);
        case kOptions:
          return layoutOptionsSection(b, th, 10);
      }
      // The switch returns for every Block value; this gives the lambda a result on the remaining
      // path.
      return Dimensions{};
    };
    // Clear of the scrollbar at the list's end.
    return gui::Inset{0, 10, 20, 0}.Layout(c, block);
  });
}

Dimensions LabelPanel::layoutModeSwitcher(Context& ctx, const gui::Theme& th) {
  auto pill = [&](gui::Clickable& btn, int mode, std::string_view text) {
    // The mode and text are captured by value because they are pill's own parameters, gone by the
    // time the row is drawn. The button refers to a panel member, which lives on.
    return [&, mode, text](Context& c) {
      return mode == labelMode_ ? components::PillButton(c, th, btn, text)
                                : components::PillButtonGhost(c, th, btn, text);
    };
  };
  auto p0 = pill(productModeBtn_, kModeProduct, "Product");
  auto p1 = pill(materialModeBtn_, kModeMaterial, "Material");
  auto p3 = pill(assetModeBtn_, kModeAsset, "Asset");
  auto p2 = pill(manualModeBtn_, kModeManual, "Manual");
  auto gap = gui::Spacer{4, 0};
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kEnd, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(p0), gui::Rigid(gap), gui::Rigid(p1), gui::Rigid(gap), gui::Rigid(p3),
            gui::Rigid(gap), gui::Rigid(p2)});
}

Dimensions LabelPanel::layoutManualFields(Context& ctx, const gui::Theme& th) {
  auto name = [&](Context& c) { return w_.productName.Layout(c, th); };
  auto currency = [&](Context& c) {
    // Equal minimum and maximum fix the width at 120 dp, or at the whole space if that is less.
    // The price then takes the rest of the row.
    c.Constraints.Max.X = std::min(c.Constraints.Max.X, c.Dp(120));
    c.Constraints.Min.X = c.Constraints.Max.X;
    return w_.currencyDropdown.Layout(c, th);
  };
  auto price = [&](Context& c) { return w_.price.Layout(c, th); };
  auto gap8 = gui::Spacer{8, 0};
  auto row = [&](Context& c) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kEnd}.Layout(
        c, {gui::Rigid(currency), gui::Rigid(gap8), gui::Flexed(1, price)});
  };
  auto gap10 = gui::Spacer{0, 10};
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(name), gui::Rigid(gap10), gui::Rigid(row)});
}

Dimensions LabelPanel::layoutLabelSection(Context& ctx, const gui::Theme& th) {
  auto header = [&](Context& c) { return components::SectionHeader(c, th, "LABEL"); };
  auto title = [&](Context& c) { return w_.labelTitle.Layout(c, th); };
  auto desc = [&](Context& c) { return w_.description.Layout(c, th); };
  auto logo = [&](Context& c) { return layoutLogoField(c, th); };
  auto gap = gui::Spacer{0, 10};
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(header), gui::Rigid(title), gui::Rigid(gap), gui::Rigid(desc),
            gui::Rigid(gap), gui::Rigid(logo)});
}

Dimensions LabelPanel::layoutBarcodeSection(Context& ctx, const gui::Theme& th) {
  auto header = [&](Context& c) { return components::SectionHeader(c, th, "BARCODE"); };
  auto type = [&](Context& c) { return w_.barcodeDropdown.Layout(c, th); };
  auto gap = gui::Spacer{0, 10};
  auto value = [&](Context& c) { return w_.barcodeValue.Layout(c, th); };
  // Without a barcode the value field is hidden but keeps its text, so switching the type back on
  // brings it up again.
  if (w_.barcodeDropdown.Selected == 0) {
    return gui::Flex{gui::Axis::kVertical}.Layout(ctx, {gui::Rigid(header), gui::Rigid(type)});
  }
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(header), gui::Rigid(type), gui::Rigid(gap), gui::Rigid(value)});
}

Dimensions LabelPanel::layoutLogoField(Context& ctx, const gui::Theme& th) {
  const components::Palette pal = components::PaletteFor(th);
  auto caption = [&](Context& c) { return label(c, th, 14, pal.TextSecondary, "Logo (optional)"); };
  auto gap4 = gui::Spacer{0, 4};
  // Offered only while a custom logo is in use and a default is configured to go back to.
  const bool showDefault =
      usingCustomLogo_ && cfg_ && !cfg_->GetString("print.default_logo").empty();
  auto upload = [&](Context& c) {
    return components::SecondaryButton(c, th, chooseLogoBtn_, "Upload Logo");
  };
  auto useDefault = [&](Context& c) {
    return components::SecondaryButton(c, th, useDefaultLogoBtn_, "Use Default Logo");
  };
  auto name = [&](Context& c) { return label(c, th, 14, th.Fg, logoFilename_); };
  auto remove = [&](Context& c) {
    return components::GhostButton(c, th, clearLogoBtn_, "Remove logo");
  };
  auto gap8 = gui::Spacer{8, 0};
  auto gap4h = gui::Spacer{4, 0};
  auto row = [&](Context& c) {
    // Built anew on every draw, as the number of children depends on the logo state. With a custom
    // logo and a default configured there are eight, gaps included; with no logo there is one.
    std::vector<gui::FlexChild> kids;
    kids.push_back(gui::Rigid(upload));
    if (showDefault) {
      kids.push_back(gui::Rigid(gap8));
      kids.push_back(gui::Rigid(useDefault));
    }
    // The default logo sets a name as well, so it can be removed in the same way as an uploaded
    // one.
    if (!logoFilename_.empty()) {
      kids.push_back(gui::Rigid(gap8));
      kids.push_back(gui::Rigid(name));
      kids.push_back(gui::Rigid(gap4h));
      kids.push_back(gui::Rigid(remove));
    }
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, kids);
  };
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(caption), gui::Rigid(gap4), gui::Rigid(row)});
}

Dimensions LabelPanel::layoutPreviewColumn(Context& ctx, const gui::Theme& th) {
  const components::Palette pal = components::PaletteFor(th);
  auto box = [&](Context& c) { return layoutPreview(c, th); };
  auto note = [&](Context& c) {
    return gui::Inset{4, 0, 20, 0}.Layout(c, [&](Context& k) {
      return label(k, th, 12, pal.TextSecondary,
                   "Preview is approximate. Actual print may vary slightly.");
    });
  };
  auto header = [&](Context& c) { return components::SectionHeader(c, th, "PRINT SETTINGS"); };
  auto layoutDd = [&](Context& c) {
    return gui::Inset{8, 0, 0, 0}.Layout(c, [&](Context& k) {
      k.Constraints.Min.X = k.Constraints.Max.X;
      return w_.layoutDropdown.Layout(k, th);
    });
  };
  auto printerRow = [&](Context& c) {
    auto dd = [&](Context& k) { return w_.printerDropdown.Layout(k, th); };
    auto refresh = [&](Context& k) {
      return components::GhostButton(k, th, refreshPrintersBtn_, "Refresh");
    };
    auto gap = gui::Spacer{8, 0};
    auto row = [&](Context& k) {
      k.Constraints.Min.X = k.Constraints.Max.X;
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kEnd}.Layout(
          k, {gui::Flexed(1, dd), gui::Rigid(gap), gui::Rigid(refresh)});
    };
    return gui::Inset{8, 0, 0, 0}.Layout(c, row);
  };
  auto copies = [&](Context& c) {
    auto text = [&](Context& k) { return label(k, th, 14, pal.TextSecondary, "Copies:"); };
    auto gap = gui::Spacer{8, 0};
    auto stepper = [&](Context& k) { return w_.copyStepper.Layout(k, th); };
    // The printer's error shares the copies row, so showing it moves neither
    // the stepper nor Print. Said once: the status line may carry it already.
    auto err = [&](Context& k) {
      // Taking the full remaining width gives the right-aligned text an edge to sit against.
      k.Constraints.Min.X = k.Constraints.Max.X;
      if (printerError_.empty() || printerError_ == statusMsg_)
        return Dimensions{{k.Constraints.Min.X, 0}};
      gui::TextStyle st = components::KitStyle(th, 14, 400, kStatusErr, gui::TextAlign::kEnd);
      // A second line would make the row taller and move the buttons below it.
      st.MaxLines = 1;
      return components::KitLabel(k, th, st, printerError_);
    };
    return gui::Inset{16, 0, 0, 0}.Layout(c, [&](Context& k) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(text), gui::Rigid(gap), gui::Rigid(stepper), gui::Rigid(gap),
                      gui::Flexed(1, err)});
    });
  };
  auto buttons = [&](Context& c) {
    auto print = [&](Context& k) {
      // Only the text changes while a print runs; a press in that time is turned away by the Busy
      // check in onPrint.
      return components::PrimaryButton(k, th, printBtn_, print_->Busy() ? "Printing…" : "Print");
    };
    auto gap = gui::Spacer{8, 0};
    auto clear = [&](Context& k) {
      return components::GhostButton(k, th, clearBtn_, "Clear Form");
    };
    return gui::Inset{8, 0, 0, 0}.Layout(c, [&](Context& k) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(print), gui::Rigid(gap), gui::Rigid(clear)});
    });
  };
  auto status = [&](Context& c) {
    return gui::Inset{8, 0, 0, 0}.Layout(c, [&](Context& k) {
      return label(k, th, 14, statusErr_ ? kStatusErr : kStatusOK, statusMsg_);
    });
  };
  // The status row is left out altogether when there is no message, as its inset would otherwise
  // still take up space.
  if (statusMsg_.empty()) {
    return gui::Flex{gui::Axis::kVertical}.Layout(
        ctx, {gui::Rigid(box), gui::Rigid(note), gui::Rigid(header), gui::Rigid(layoutDd),
              gui::Rigid(printerRow), gui::Rigid(copies), gui::Rigid(buttons)});
  }
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(box), gui::Rigid(note), gui::Rigid(header), gui::Rigid(layoutDd),
            gui::Rigid(printerRow), gui::Rigid(copies), gui::Rigid(buttons), gui::Rigid(status)});
}

// Draws the box at the same height in every state, so an error or a new picture does not shift the
// settings below.
Dimensions LabelPanel::layoutPreview(Context& ctx, const gui::Theme& th) {
  const components::Palette pal = components::PaletteFor(th);
  const gui::Point size{ctx.Constraints.Max.X, ctx.Dp(200)};
  gui::Ops& ops = *ctx.Ops;
  const gui::RectF boxRect{{0, 0}, {float(size.X), float(size.Y)}};
  gui::FillShape(ops, pal.SurfaceElevated, gui::RoundedRectShape(boxRect, float(ctx.Dp(8))));
  // An error goes before the picture: previewOp_ may still hold the last good render, which no
  // longer matches the form.
  if (!previewErr_.empty()) {
    return centred(ctx, size,
                   [&](Context& c) { return label(c, th, 14, kStatusErr, previewErr_); });
  }
  // The size check also guards the divisions that follow.
  if (!previewOp_ || previewOp_->Width <= 0 || previewOp_->Height <= 0) {
    return centred(ctx, size, [&](Context& c) {
      return label(c, th, 14, pal.TextTertiary, "Preview will appear here");
    });
  }
  const float iw = float(previewOp_->Width), ih = float(previewOp_->Height);
  // Fits the width first and falls back to the height if the result is too tall. In a box of 400
  // by 200, an image of 800 by 600 gets 0.5, which would be 300 high, so the scale becomes 200/600
  // and the width about 267. Smaller images are enlarged the same way: 100 by 50 fills the box at
  // a scale of 4.
  float scale = float(size.X) / iw;
  if (ih * scale > float(size.Y)) scale = float(size.Y) / ih;
  const float w = iw * scale, h = ih * scale;
  const float x = (float(size.X) - w) / 2, y = (float(size.Y) - h) / 2;
  struct Shadow {
    float down, grow;
    std::uint8_t alpha;
  };
  // Three overlapping rectangles imitate a soft shadow: the widest is the faintest, and the
  // darkness adds up towards the label's edge. They are drawn before the image so that it covers
  // their middle.
  for (const Shadow s : {Shadow{4, 4, 8}, Shadow{2, 2, 16}, Shadow{1, 1, 24}}) {
    const float down = float(ctx.Dp(s.down)), grow = float(ctx.Dp(s.grow));
    const gui::RectF r{{x - grow, y - grow + down}, {x + w + grow, y + h + grow + down}};
    gui::FillShape(ops, gui::Color{0, 0, 0, s.alpha}, gui::RoundedRectShape(r, float(ctx.Dp(2))));
  }
  gui::DrawImage(ops, previewOp_, gui::RectF{{x, y}, {x + w, y + h}});
  return Dimensions{size, 0};
}

}  // namespace viza::ui::print
