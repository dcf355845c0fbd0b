/*
 * Draws the carrier labels and turns a click on a row into a background print whose answer comes
 * back to the frame. Layout starts the first loads and passes clicks to startPrint, which copies
 * the label and the chosen printer and runs printZPL or printPDF. Both fetch the label again, send
 * it through printTrackedCarrier and call recordPrintedJob on success. The answer sets the status
 * line and may start loadLabels, and such a print counts as done only when that read lands. The
 * list of saved files is shared between a print's work and Stop, so filesMu_ guards it.
 */
#include "internal/ui/panels/print/shipping_panel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/modules/connect/module.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/platform/datadir.h"
#include "internal/platform/desktop.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/print/job_texts.h"

namespace viza::ui::print {

namespace vp = viza::print;
namespace fs = std::filesystem;
using gui::Context;
using gui::Dimensions;

namespace {

// Saved files are named with this prefix and cleanup finds them by it, so files written under
// another prefix would be left behind.
constexpr std::string_view kFilePrefix = "brisko-shipping-label-";
constexpr gui::Color kPrinted = gui::Rgb(0x10B981);
constexpr gui::Color kNotPrinted = gui::Rgb(0x9CA3AF);
constexpr std::string_view kAlreadySubmitted = "Already submitted (duplicate)";

Dimensions text(Context& ctx, const gui::Theme& th, float sp, gui::Color color,
                std::string_view s) {
  return components::KitLabel(ctx, th, components::KitStyle(th, sp, 400, color), s);
}

// Removes the label files of an earlier run (or of this one) from dir.
void removeLabelFiles(const std::string& dir) {
  // With an error code, a folder that cannot be opened gives an empty loop instead of an
  // exception, which is the usual case before a first PDF is saved. Both prefix and suffix must
  // match, so other files in the folder stay.
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kFilePrefix) && name.ends_with(".pdf")) fs::remove(e.path(), ec);
  }
}

}  // namespace

// The user id keeps the folders of two users apart: user 1000 with /tmp as the temporary folder
// gets /tmp/brisko-viza-labels-1000. If the system names no usable temporary folder, /tmp is
// taken.
std::string DefaultShippingFileDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / fmt::format("brisko-viza-labels-{}", ::getuid())).string();
}

// Creates the three actions but starts none of them; reading begins with the first Layout or
// Refresh. A clock passed in opts is kept by reference and must outlive the panel.
ShippingPanel::ShippingPanel(std::shared_ptr<connect::Module> connectModule,
                             vp::PrinterRepo* printerRepo, vp::JobRepo* jobRepo,
                             vp::drivers::PrinterDriver& driver, events::Bus* bus,
                             gui::Frame* window, base::Logger logger, vp::Activity* activity,
                             ShippingPanelOptions opts)
    : connectModule_(std::move(connectModule)),
      printerRepo_(printerRepo),
      jobRepo_(jobRepo),
      driver_(driver),
      bus_(bus),
      window_(window),
      logger_(std::move(logger)),
      activity_(activity),
      open_(opts.Open ? std::move(opts.Open)
                      : [](const std::string& path) { return platform::OpenPath(path); }),
      fileDir_(opts.FileDir.empty() ? DefaultShippingFileDir() : std::move(opts.FileDir)),
      clock_(opts.Clock ? *opts.Clock : base::DefaultClock()),
      labels_(std::make_shared<const Labels>()) {
  labelsLoad_ = std::make_unique<gui::Action<Labels>>(
      *window_, gui::ActionOptions{.Name = "Load shipping labels",
                                   .Deadline = std::chrono::seconds(60),
                                   .Logger = logger_,
                                   .NoticeUnshownFailure = false});
  printersLoad_ = std::make_unique<gui::Action<std::vector<vp::Printer>>>(
      *window_, gui::ActionOptions{// A read of the local store: never given up.
                                   .Name = "Load label printers",
                                   .Deadline = {},
                                   .Logger = logger_,
                                   .NoticeUnshownFailure = false});
  print_ = std::make_unique<gui::Action<Printed>>(
      *window_,
      gui::ActionOptions{
          .Name = "Print shipping label", .Deadline = opts.PrintDeadline, .Logger = logger_});
  list_.Axis = gui::Axis::kVertical;
  printerDropdown.Label = "Printer";
  // Index 0 is set while there are no printers yet. startPrint checks the index against printers_,
  // so an empty list still means that no printer is chosen.
  printerDropdown.Selected = 0;
  // Viewers of the last run are long closed.
  removeLabelFiles(fileDir_);
}

ShippingPanel::~ShippingPanel() { Stop(); }

// stopped_ is set first, so a callback that lands during the stop starts no further load or print.
// The actions end before the files are removed, because a print still at work could add another
// file to the list. A second call, such as the destructor's after an explicit Stop, returns at
// once.
void ShippingPanel::Stop() {
  if (stopped_) return;
  stopped_ = true;
  print_->Stop();
  labelsLoad_->Stop();
  printersLoad_->Stop();
  std::lock_guard lock(filesMu_);
  std::error_code ec;
  for (const std::string& f : savedFiles_) fs::remove(f, ec);
  savedFiles_.clear();
}

// The view shares the label list instead of copying it. A later load puts a new list in labels_
// and leaves the one held by a view unchanged.
ShippingPanel::View ShippingPanel::view() const {
  return View{labels_, labelsLoad_->Busy(), statusMsg_, statusErr_};
}

std::uint64_t ShippingPanel::loadsDone() const { return loadsDone_; }

std::uint64_t ShippingPanel::printsDone() const { return printsDone_; }

void ShippingPanel::invalidate() {
  if (window_) window_->Invalidate();
}

void ShippingPanel::setStatus(std::string msg, bool err) {
  statusMsg_ = std::move(msg);
  statusErr_ = err;
  invalidate();
}

bool ShippingPanel::paired() const { return connectModule_ && connectModule_->IsPaired(); }

void ShippingPanel::Refresh() {
  loadPrinters();
  // Cleared before the label load starts, so a failure which that load reports is not wiped out.
  statusMsg_.clear();
  statusErr_ = false;
  loadLabels();
}

void ShippingPanel::loadPrinters() {
  // Set even when there is no repository, otherwise Layout would ask again on every frame.
  printersReady_ = true;
  if (printerRepo_ == nullptr || stopped_) return;
  // The running read may have begun before what this one is asked for.
  if (printersLoad_->Busy()) {
    // A flag and not a count: three requests during one read lead to one more read.
    printersAgain_ = true;
    return;
  }
  // Read off the frame; the answer is applied there.
  printersLoad_->Run(
      {"label-printers", "Label printers"},
      [repo = printerRepo_](const base::Context& ctx, const std::string&) {
        return repo->ListByType(ctx, vp::kPrinterTypeLabel);
      },
      [this](gui::Outcome<std::vector<vp::Printer>> got) {
        // A failed read is only logged, and the printers already shown stay.
        if (!got.Ok()) {
          logger_.Error("failed to load printers for shipping panel",
                        {{"error", got.Value.error()}});
        } else {
          printers_ = std::move(got.Value).value();
          printerDropdown.Items.clear();
          for (const vp::Printer& pr : printers_) printerDropdown.Items.push_back(pr.Name);
          // The selection is an index, so it can point past a shorter list: with index 2 and two
          // printers left it goes back to 0. With an empty list it stays as it is, and
          // startPrint's range check covers that.
          if (!printers_.empty() && printerDropdown.Selected >= int(printers_.size())) {
            printerDropdown.Selected = 0;
          }
        }
        if (std::exchange(printersAgain_, false)) loadPrinters();
      });
}

void ShippingPanel::loadLabels() {
  if (stopped_) return;
  if (!paired() || !connectModule_->HasAPIClient()) {
    // Nothing to read: a print waiting for its reload ends here.
    printsDone_ += std::exchange(printsToReload_, 0);
    return;
  }
  // Prints waiting in printsToReload_ are not handed to the running read, which may have begun
  // before they went out. They stay for the repeated one.
  if (labelsLoad_->Busy()) {
    labelsAgain_ = true;
    return;
  }
  invalidate();
  labelsLoad_->Run(
      {"labels", "Shipping labels"},
      [module = connectModule_](const base::Context& ctx, const std::string&) {
        return module->APIClient().GetShippingLabels(ctx, "");
      },
      [this, prints = std::exchange(printsToReload_, 0)](gui::Outcome<Labels> got) {
        // Counts failed loads too, so it tells that a load has ended and not that the list is new.
        // After a failure the old list stays on screen.
        ++loadsDone_;
        if (got.Ok()) {
          labels_ = std::make_shared<const Labels>(std::move(got.Value).value());
        } else {
          const std::string why =
              got.TimedOut() ? std::string("no answer in time") : got.Value.error().Message();
          logger_.Error("failed to load shipping labels", {{"error", why}});
          setStatus("Failed to load shipping labels: " + why, true);
        }
        // The prints that asked for this read end with it.
        printsDone_ += prints;
        if (std::exchange(labelsAgain_, false)) loadLabels();
      });
}

// Runs the driver call either directly or through the ledger. Only the ledger path passes the key
// on, so a repeated press is recognised as a duplicate there and nowhere else in this method.
base::Status ShippingPanel::printTrackedCarrier(
    const base::Context& ctx, const vp::Printer& printer,
    const std::function<base::Status(const base::Context&, const vp::drivers::PrintOpts&)>& print,
    const connect::ShippingLabelListItem& label, const std::string& key) {
  vp::drivers::PrintOpts opts;
  opts.Copies = 1;
  if (activity_ == nullptr) return print(ctx, opts);
  return activity_->PrintExternal(
      ctx, "shipping_label", "shipment:" + label.ShipmentPublicID, printer.ID, printer.Address,
      opts,
      [&](const base::Context& c, const vp::drivers::PrintOpts& o) {
        // The driver calls used here return only a status, so the other field stays empty.
        return vp::drivers::TrackedPrint{"", print(c, o)};
      },
      key);
}

// Called after the driver has accepted a label. Failures in here are logged and not returned,
// because an error would report a failed print for a label that went out. With a ledger attached
// it does nothing, since the ledger already keeps a row for the print.
void ShippingPanel::recordPrintedJob(const base::Context& ctx, const std::string& printerID,
                                     const std::string& description,
                                     const connect::ShippingLabelListItem& label,
                                     const std::string& key) {
  if (activity_ != nullptr || jobRepo_ == nullptr) return;
  vp::PrintJob job;
  job.IdempotencyKey = key;
  job.PrinterID = printerID;
  job.Status = std::string(vp::kJobPrinted);
  vp::LabelPayload payload;
  payload.ProductName = "Shipping label — " + label.Carrier;
  payload.Description = description;
  payload.BarcodeData = label.TrackingNumber;
  auto p = vp::MarshalLabelPayload(payload);
  // If the payload or the spec cannot be marshalled, its field stays empty and the job is saved
  // all the same.
  if (p.ok()) job.Payload = std::move(p).value();
  vp::LabelSpec spec;
  spec.Layout = "column";
  auto s = vp::MarshalLabelSpec(spec);
  if (s.ok()) job.LabelSpec = std::move(s).value();
  job.Copies = 1;
  job.MaxRetries = 1;
  job.ItemType = "shipping_label";
  job.ItemPublicID = label.ShipmentPublicID;
  // Without a saved row there is nothing to update or announce, so this failure ends the method.
  if (base::Status st = jobRepo_->Save(ctx, job); !st.ok()) {
    logger_.Warn("record shipping label job failed", {{"error", st.error()}});
    return;
  }
  if (base::Status st = jobRepo_->UpdateStatus(ctx, job.ID, vp::kJobPrinted, ""); !st.ok()) {
    logger_.Warn("mark shipping label job printed failed", {{"error", st.error()}});
  }
  // A failed status update does not return above, so the event is published in that case as well.
  if (bus_ != nullptr) {
    vp::PrintJobEvent ev;
    ev.JobID = job.ID;
    ev.PrinterID = printerID;
    ev.Status = std::string(vp::kJobPrinted);
    if (base::Status st = bus_->Publish(ctx, vp::PrintJobTopic(vp::kJobPrinted), ev); !st.ok()) {
      logger_.Warn("announce shipping label job printed failed", {{"error", st.error()}});
    }
  }
}

// Saves the PDF and opens it in a viewer. The file stays on disk after the return, because the
// viewer may still be reading it; Stop removes it later.
base::Status ShippingPanel::openManually(const std::string& pdf) {
  if (base::Status st = platform::MakePrivateDir(fileDir_); !st.ok()) {
    return base::Error("Could not save label PDF: " + st.error().Message());
  }
  std::string path = (fs::path(fileDir_) / (std::string(kFilePrefix) + "XXXXXX.pdf")).string();
  // mkstemps makes the file 0600 and the name unique.
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return base::Error(std::string("Could not save label PDF: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < pdf.size()) {
    // A write may take fewer bytes than offered. If 4096 of 10000 are taken, done becomes 4096 and
    // the next round offers the remaining 5904.
    const ssize_t n = ::write(fd, pdf.data() + done, pdf.size() - done);
    // A signal that interrupts the write before it takes a byte is no failure, so the same range
    // is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied before close and unlink, since either may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return base::Error("Could not save label PDF: " + why);
    }
    done += std::size_t(n);
  }
  // Some file systems report a failed write only on close, so an error here removes the file
  // instead of showing an incomplete label.
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return base::Error("Could not save label PDF: " + why);
  }
  {
    std::lock_guard lock(filesMu_);
    // Noted before the viewer is started, so Stop removes the file even if opening it fails.
    savedFiles_.push_back(path);
  }
  if (base::Status st = open_(path); !st.ok()) {
    return base::Error("Could not open label PDF: " + st.error().Message());
  }
  return base::OkStatus();
}

// The work of a ZPL print. The check for a printer comes before the request, as there is no viewer
// to fall back on for ZPL.
base::Result<ShippingPanel::Printed> ShippingPanel::printZPL(
    const base::Context& ctx, const connect::ShippingLabelListItem& label,
    const vp::Printer& printer, bool havePrinter, const std::string& key) {
  using base::Error;
  if (!havePrinter) return Error("Select a label printer first");
  if (!connectModule_ || !connectModule_->HasAPIClient()) return Error("Device not paired");
  auto out = connectModule_->APIClient().GetShippingLabel(ctx, label.ShipmentPublicID);
  if (!out.ok()) return Error("Fetch failed: " + out.error().Message());
  // Decided on the label just fetched and not on the list row, which may be older.
  if (!connect::IsZPL(&*out)) {
    return Error("No ZPL available for this label — use Print PDF instead");
  }
  // The driver call below reads these bytes through a span, so the string has to live until
  // printTrackedCarrier returns.
  const std::string zpl = out->LabelZPL;
  base::Status st = printTrackedCarrier(
      ctx, printer,
      [&](const base::Context& c, const vp::drivers::PrintOpts& o) {
        return driver_.PrintRaw(
            c, printer.Address,
            std::span(reinterpret_cast<const std::uint8_t*>(zpl.data()), zpl.size()), o);
      },
      label, key);
  // The first press's print is under way or went out.
  if (!st.ok() && base::Is(st.error(), vp::kDuplicateIdempotencyKey)) {
    // A duplicate is answered as a success with a reload, so the list shows what became of the
    // first press. No job is recorded for it here.
    return Printed{std::string(kAlreadySubmitted), true};
  }
  if (!st.ok()) {
    // The two refusals that Print PDF may get round have texts of their own; other failures pass
    // on the driver's message.
    if (base::Is(st.error(), vp::drivers::kRawNotSupported)) {
      return Error("Raw ZPL printing isn't supported on this platform — use Print PDF instead");
    }
    if (base::Is(st.error(), vp::drivers::kZPLNotAccepted)) {
      logger_.Warn("zpl label refused by printer", {{"printer", printer.Address}});
      return Error(
          "This printer cannot print ZPL labels — choose a ZPL label printer or "
          "use Print PDF instead");
    }
    return Error("Print failed: " + st.error().Message());
  }
  recordPrintedJob(ctx, printer.ID, "ZPL raw label", label, key);
  return Printed{"Label sent to " + printer.Address, true};
}

// Unlike ZPL, this works without a printer: the PDF then goes straight to the viewer. Two requests
// are needed, one for the label's URL and one for the file behind it.
base::Result<ShippingPanel::Printed> ShippingPanel::printPDF(
    const base::Context& ctx, const connect::ShippingLabelListItem& label,
    const vp::Printer& printer, bool havePrinter, const std::string& key) {
  using base::Error;
  if (!connectModule_ || !connectModule_->HasAPIClient()) return Error("Device not paired");
  auto out = connectModule_->APIClient().GetShippingLabel(ctx, label.ShipmentPublicID);
  if (!out.ok()) return Error("Fetch failed: " + out.error().Message());
  if (out->LabelURL.empty()) return Error("No PDF available for this label");
  auto file = connectModule_->APIClient().FetchLabelFile(ctx, out->LabelURL);
  if (!file.ok()) return Error("Download failed: " + file.error().Message());
  // Only a PDF goes to a printer or a viewer.
  if (!file->starts_with("%PDF-")) return Error("Download failed: not a PDF file");
  // A reference into file, which lives until the method returns, so the PDF is not copied for the
  // driver.
  const std::string& pdf = *file;
  if (havePrinter) {
    base::Status st = printTrackedCarrier(
        ctx, printer,
        [&](const base::Context& c, const vp::drivers::PrintOpts& o) {
          return driver_.PrintPDF(
              c, printer.Address,
              std::span(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()), o);
        },
        label, key);
    if (st.ok()) {
      recordPrintedJob(ctx, printer.ID, "PDF label", label, key);
      return Printed{"Label sent to " + printer.Address, true};
    }
    if (base::Is(st.error(), vp::kDuplicateIdempotencyKey)) {
      return Printed{std::string(kAlreadySubmitted), true};
    }
    // Only a driver that cannot print PDFs leads on to the viewer. Any other failure, such as a
    // printer that does not answer, is reported and no file is saved.
    if (!base::Is(st.error(), vp::drivers::kPDFNotSupported)) {
      return Error("Print failed: " + st.error().Message());
    }
  }
  if (base::Status st = openManually(pdf); !st.ok()) return st.error();
  // No reload and no job record: opening a viewer does not show that a label was printed.
  return Printed{"Opened label PDF for manual printing", false};
}

// Refuses a press while a print for any shipment is running, and after Stop.
void ShippingPanel::startPrint(const connect::ShippingLabelListItem& label, bool zpl) {
  if (print_->Busy() || stopped_) return;
  const int sel = printerDropdown.Selected;
  const bool havePrinter = sel >= 0 && sel < int(printers_.size());
  // The work gets its own copies of the printer and the label, as a reload on the frame may
  // replace both lists while it runs.
  vp::Printer printer = havePrinter ? printers_[std::size_t(sel)] : vp::Printer{};
  setStatus("Fetching label...", false);
  std::string name =
      label.Carrier.empty() ? label.ShipmentPublicID : label.Carrier + " " + label.TrackingNumber;
  print_->Run(
      {label.ShipmentPublicID, "Shipping label " + name},
      [this, label, zpl, printer = std::move(printer), havePrinter](
          const base::Context& ctx, const std::string& key) -> base::Result<Printed> {
        // A press again after a failure or no answer is the same print.
        const base::Time at = printTimes_.At(key, clock_.Now());
        // Built from the shipment and the time kept for the intent: shipment S1 first pressed at
        // count 1700 gives shipping-label-S1-1700, and a retry gives the same. Neither format nor
        // printer is part of it, so within one intent ZPL and PDF presses share a key.
        const std::string printKey = fmt::format("shipping-label-{}-{}", label.ShipmentPublicID,
                                                 at.time_since_epoch().count());
        return zpl ? printZPL(ctx, label, printer, havePrinter, printKey)
                   : printPDF(ctx, label, printer, havePrinter, printKey);
      },
      [this](gui::Outcome<Printed> got) {
        if (!got.Ok()) {
          ++printsDone_;
          setStatus(
              got.TimedOut() ? "Print failed: no answer in time" : got.Value.error().Message(),
              true);
          return;
        }
        setStatus(got.Value->message, false);
        // After Stop, loadLabels returns without ending the waiting prints, so the print has to be
        // counted here.
        if (!got.Value->reload || stopped_) {
          ++printsDone_;
          return;
        }
        // The cloud now counts it printed; the print ends with that read.
        ++printsToReload_;
        loadLabels();
      });
}

// Starts the first loads, handles the clicks on the previous frame's rows and then draws the
// current list. That order lets a press change the status line in the same frame.
Dimensions ShippingPanel::Layout(Context& ctx, const gui::Theme& th) {
  if (!printersReady_) loadPrinters();
  View v = view();
  if (!loaded_ && !v.loading) {
    // Set whether or not the device is paired, so an unpaired screen does not ask again on every
    // frame.
    loaded_ = true;
    loadLabels();
  }
  // Clicks land on the rows the last frame drew, by shipment: a reload
  // since then does not move a press onto another shipment.
  if (drawn_) {
    for (std::size_t i = 0; i < drawn_->size() && i < printZPLBtns_.size(); ++i) {
      for (bool zpl : {true, false}) {
        gui::Clickable& btn = zpl ? *printZPLBtns_[i] : *printPDFBtns_[i];
        // A click while a print runs is read and dropped, and so is a
        // double click's second, however quickly the first went through.
        if (btn.ClickedOnce(ctx)) startPrint((*drawn_)[i], zpl);
      }
    }
  }
  // Replaced only after the clicks were read, so the next frame matches its clicks to the rows
  // drawn now. The list drawn below is this same one.
  drawn_ = v.labels;
  const Labels& labels = *v.labels;
  {
    std::vector<base::Time> created;
    created.reserve(labels.size());
    for (const auto& l : labels) created.push_back(parseShippingTime(l.CreatedAt));
    // The ages in the rows change with time alone, so the frame has to be asked for a redraw.
    RedrawWhenAgesChange(ctx, clock_.Now(), created);
  }
  // Buttons are added and never removed, so a shorter list leaves spare ones at the end. Each is
  // held by pointer, which keeps its address when the vectors grow.
  while (printZPLBtns_.size() < labels.size()) {
    printZPLBtns_.push_back(std::make_unique<gui::Clickable>());
    printPDFBtns_.push_back(std::make_unique<gui::Clickable>());
  }
  // Reads only the labels; unlike Refresh it leaves the printers and the status line alone.
  if (refreshBtn_.Clicked(ctx)) loadLabels();
  {
    // A print started above has said so already.
    View now = view();
    // Only the status is taken from the new view. The labels stay those noted in drawn_, which the
    // row buttons depend on.
    v.statusMsg = std::move(now.statusMsg);
    v.statusErr = now.statusErr;
  }

  const bool isPaired = paired();
  auto actions = [&](Context& c) {
    // A print's answer sits beside the button, so it moves no row under the
    // pointer.
    auto status = [&](Context& k) {
      // Three tenths of the width, up to 340 dp. At one pixel per dp, 1000 pixels give 300, while
      // 1280 would give 384 and are held to 340.
      const int width = std::min(k.Constraints.Max.X * 3 / 10, k.Dp(340));
      const gui::Color color = components::ToneForeground(
          th, v.statusErr ? components::ToneDanger : components::ToneSuccess);
      return components::NoticeBox(k, th, width, 3, {{v.statusMsg, color}});
    };
    auto refresh = [&](Context& k) {
      return components::GhostButton(k, th, refreshBtn_, v.loading ? "Refreshing..." : "Refresh");
    };
    auto gap = gui::Spacer{16, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kEnd}.Layout(
        c, {gui::Rigid(status), gui::Rigid(gap), gui::Rigid(refresh)});
  };
  auto body = [&](Context& c) {
    auto printerChoice = [&](Context& k) {
      auto inner = [&](Context& kk) -> Dimensions {
        if (!printers_.empty()) {
          kk.Constraints.Max.X = std::min(kk.Constraints.Max.X, kk.Dp(280));
          // An equal minimum makes the dropdown take the full width instead of shrinking to its
          // text.
          kk.Constraints.Min.X = kk.Constraints.Max.X;
          return printerDropdown.Layout(kk, th);
        }
        return components::StatusBanner(kk, th, components::ToneWarning,
                                        "No label printer configured",
                                        "Add one on the Printers page first.", std::nullopt);
      };
      return gui::Inset{0, 0, 12, 0}.Layout(k, inner);
    };
    auto listArea = [&](Context& k) -> Dimensions {
      k.Constraints.Min = k.Constraints.Max;
      // Checked before the list, so labels loaded earlier are not shown once the device is no
      // longer paired.
      if (!isPaired) {
        return components::EmptyState(k, th, "Pair this device",
                                      "Connect Viza to Vuzur to see shipping labels.",
                                      std::nullopt);
      }
      if (labels.empty()) {
        return components::EmptyState(
            k, th, v.loading ? "Loading shipping labels..." : "No shipping labels yet.",
            "Carrier labels are cached for offline reprints when available.", std::nullopt);
      }
      return list_.Layout(k, int(labels.size()), [&](Context& e, int i) {
        // The index picks both the label and its pair of buttons, so the two must stay in step.
        auto row = [&](Context& r) { return layoutLabelRow(r, th, labels[std::size_t(i)], i); };
        return gui::Inset{0, 0, 8, 0}.Layout(e, row);
      });
    };
    // The printer choice takes the height it needs and the list gets the rest.
    return gui::Flex{gui::Axis::kVertical}.Layout(
        c, {gui::Rigid(printerChoice), gui::Flexed(1, listArea)});
  };
  return components::PageScaffold(ctx, th, "FULFILMENT", "Shipping labels",
                                  "Print cached carrier labels and see what still needs attention.",
                                  components::OptWidget(actions), body);
}

// Draws one row as a card. The index must be the label's place in the drawn list, for which Layout
// has already made the buttons.
Dimensions ShippingPanel::layoutLabelRow(Context& ctx, const gui::Theme& th,
                                         const connect::ShippingLabelListItem& label, int i) {
  // A text size of 16 gives a caption of 12.
  const float body = th.TextSize, caption = th.TextSize * 0.75f;
  const components::Palette pal = components::PaletteFor(th);
  std::string carrier = label.Carrier.empty() ? "(unknown carrier)" : label.Carrier;
  if (!label.TrackingNumber.empty()) carrier += "  ·  " + label.TrackingNumber;
  const std::string age = timeAgo(parseShippingTime(label.CreatedAt), clock_.Now());
  // True only for the shipment being printed. Its two buttons both change their text, while other
  // rows look as usual even though startPrint refuses their presses meanwhile.
  const bool printing = print_->BusyFor(label.ShipmentPublicID);
  auto content = [&](Context& c) {
    auto top = [&](Context& k) {
      auto dot = [&](Context& x) {
        return components::StatusDot(x, label.Printed ? kPrinted : kNotPrinted, 10);
      };
      auto gap = gui::Spacer{8, 0};
      auto name = [&](Context& x) { return text(x, th, body, th.Fg, carrier); };
      auto when = [&](Context& x) { return text(x, th, caption, pal.TextSecondary, age); };
      // The name takes the width left over by the dot and the age, which pushes the age to the
      // right edge.
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(dot), gui::Rigid(gap), gui::Flexed(1, name), gui::Rigid(when)});
    };
    auto badge = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(k, [&](Context& x) {
        return components::StatusBadge(x, th, label.Printed ? "PRINTED" : "NOT PRINTED",
                                       label.Printed ? kPrinted : kNotPrinted);
      });
    };
    auto buttons = [&](Context& k) {
      auto zpl = [&](Context& x) {
        return components::SmallSecondaryButton(x, th, *printZPLBtns_[std::size_t(i)],
                                                printing ? "Printing..." : "Print ZPL");
      };
      auto pdf = [&](Context& x) {
        return components::SmallButton(x, th, *printPDFBtns_[std::size_t(i)],
                                       printing ? "Printing..." : "Print PDF");
      };
      auto gap = gui::Spacer{8, 0};
      return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& x) {
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(x, {gui::Rigid(zpl), gui::Rigid(gap), gui::Rigid(pdf)});
      });
    };
    return gui::Flex{gui::Axis::kVertical}.Layout(
        c, {gui::Rigid(top), gui::Rigid(badge), gui::Rigid(buttons)});
  };
  return components::Card(ctx, th, content);
}

}  // namespace viza::ui::print
