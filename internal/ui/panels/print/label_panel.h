// The Print Label screen: a label built by hand (or, when paired, from the
// catalogue), a live preview rendered by the print service's renderer, and
// one job with all copies submitted to the label spooler, whose
// "print.job." events move the status line on.
//
// Slow work never runs on the frame task. Each kind of it is a gui::Action
// of the screen, handed what it needs (a LabelForm, a query, an item)
// captured on the frame; its answer comes back as a reply on the frame, so
// every field below belongs to the frame task and no task touches them:
//  - look-ups where the latest request wins follow one another (Follow):
//    the printer list, the default logo, the preview, the search and the
//    chosen item's batches; an answer for a query, item or path no longer
//    shown is dropped;
//  - the print (its subject the item or the manual form: "Print" reads
//    "Printing…" and takes no second press; an answer for an item no longer
//    shown, its new batch or its failure, is not put on the next item's
//    form, a failure goes to the notice board instead), the logo chooser
//    (one dialog at a time) and the catalogue sync are one run each;
//  - option values and label text write-backs are queued on the frame and
//    written in order by one action each. A pending write-back goes out a
//    while after its due time when the screen is not drawn, and Stop writes
//    what is still pending or queued.
//
// Lifecycle: the three bus subscriptions are made at construction. Stop
// (and the destructor) ends them, stops the actions and waits for all but
// the file dialog, which holds no service and whose result is then dropped.
// The services outlive the screen.
//
// Thread-safety: everything on the frame task, except that Stop may be
// called from the window's stop sequence after its frame is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/catalog.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/components/row_index.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/print/label_form.h"

namespace viza::connect {
class Module;
}  // namespace viza::connect

namespace viza::ui::print {

inline constexpr std::chrono::milliseconds kPreviewDelay{300};
inline constexpr std::chrono::milliseconds kSearchDelay{300};
inline constexpr std::chrono::milliseconds kWritebackDelay{1000};
inline constexpr std::chrono::milliseconds kAssetWritebackDelay{2000};
// After its due time, a write-back the screen's frames have not sent (the
// screen is not shown) goes out this much later on a timer of its own.
inline constexpr std::chrono::milliseconds kHiddenWritebackGrace{2000};
// Matches fetched per search, and rows shown of them.
inline constexpr int kSearchLimit = 20;
inline constexpr int kShownResults = 10;
inline constexpr int kPreviewDPI = 150;

// The debounced preview: each Arm restarts the wait; Due tells, once, that
// the wait has passed.
class PreviewTimer {
 public:
  void Arm(gui::Time now) { due_ = now + kPreviewDelay; }
  bool Pending() const { return due_.has_value(); }
  gui::Time DueAt() const { return due_.value_or(gui::Time{}); }
  bool Due(gui::Time now) {
    if (!due_ || now < *due_) return false;
    due_.reset();
    return true;
  }

 private:
  std::optional<gui::Time> due_;
};

// The input fingerprint, written into `out` (its capacity kept, so an
// unchanged form allocates nothing).
struct FingerprintInputs {
  const gui::Editor* ProductName;
  const gui::Editor* Price;
  int Currency;
  const gui::Editor* Title;
  const gui::Editor* Description;
  int Barcode;
  int Layout;
  const gui::Editor* BarcodeValue;
  std::size_t LogoLen;
  int Batch;
  bool IncludePrintDate;
  int BatchMode;
  bool ShowPrice;
  int DateMode;
  int Day, Month, Year;
  // The printer the preview is sized by: its id and size.
  const viza::print::Printer* Printer;
};
void inputHash(std::string& out, const FingerprintInputs& in);

struct LabelPanelOptions {
  using OpenFileFn = std::function<base::Result<std::string>(
      const std::string& title, const std::vector<std::string>& extensions)>;
  // The store clock's source and the draft batch's time; null: the system
  // clock.
  const base::Clock* Clock = nullptr;
  // The open-file dialog; null: the platform's.
  OpenFileFn OpenFile;
  // From a press of Print to the button coming back.
  std::chrono::milliseconds PrintDeadline = std::chrono::seconds(30);
};

// The form's widgets, kept by the screen and drawn by it each frame.
struct LabelWidgets {
  components::TextField productName;
  components::TextField price;
  components::Dropdown currencyDropdown;
  components::TextField labelTitle;
  components::TextField description;
  components::Dropdown barcodeDropdown;
  components::TextField barcodeValue;
  components::Dropdown layoutDropdown;
  components::Dropdown printerDropdown;
  components::Stepper copyStepper;
  components::TextField searchField;
  components::Dropdown batchDropdown;
  components::Toggle includePrintDate;
  components::Toggle showPrice;
  components::Stepper dateDayStepper;
  components::Stepper dateMonthStepper;
  components::Stepper dateYearStepper;
};

class LabelPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // spooler and renderer may be null (no printing, no preview); bus may be
  // null (no job events); connectModule may be null (manual mode only).
  LabelPanel(viza::print::Spooler* spooler, viza::print::PrinterRepo& printerRepo,
             const viza::print::Renderer* renderer, events::Bus* bus, gui::Frame& window,
             base::Logger logger, std::shared_ptr<connect::Module> connectModule,
             std::shared_ptr<config::Provider> cfg, LabelPanelOptions opts = {});
  ~LabelPanel() override;
  LabelPanel(const LabelPanel&) = delete;
  LabelPanel& operator=(const LabelPanel&) = delete;

  std::string ID() const override { return "print_label"; }
  std::string Title() const override { return "Print Label"; }
  std::string Icon() const override { return "print"; }
  // Reloads the printer list.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  void switchMode(int mode);
  // Empties the item fields of the form and the write-back baseline; keeps
  // the chosen item, logo, layout, printer, copies and options.
  void clearFormFields();
  // "Clear Form": an empty form, search and logo, one copy, the first
  // layout; the mode, batch mode and options stay.
  void resetForm();

  // A click on a result row: the item becomes the mode's chosen one and
  // fills the form; its batches load off the frame. By value: the row may
  // be one of the result list that the choice empties.
  void selectProduct(connect::LocalProduct p);
  void selectMaterial(connect::LocalMaterial m);
  void selectAsset(connect::LocalAsset a);

  // The form as a print or a preview would take it now.
  LabelForm captureForm() const;

  LabelWidgets& Widgets() { return w_; }
  int labelMode() const { return labelMode_; }
  int batchMode() const { return batchMode_; }
  int dateMode() const { return dateMode_; }
  const std::string& statusMsg() const { return statusMsg_; }
  bool statusErr() const { return statusErr_; }
  bool printing() const { return print_->Busy(); }
  const std::vector<viza::print::Printer>& printers() const { return printers_; }
  bool printersLoaded() const { return printersLoaded_; }
  const std::string& logoFilename() const { return logoFilename_; }
  const std::string& logoData() const { return logoData_; }
  bool usingCustomLogo() const { return usingCustomLogo_; }
  const std::vector<connect::LocalBatch>& batches() const { return batches_; }
  const std::vector<connect::LocalProduct>& searchResults() const { return searchResults_; }
  const std::vector<connect::LocalMaterial>& materialResults() const {
    return searchMaterialResults_;
  }
  const std::vector<connect::LocalAsset>& assetResults() const { return searchAssetResults_; }
  const std::string& lastSearchQuery() const { return lastSearchQuery_; }
  // Searches asked for so far, those settled (answered, dropped or taken
  // into a later one), and whether one waits on its timer.
  std::uint64_t searchesStarted() const { return searchesStarted_; }
  std::uint64_t searchesAnswered() const;
  bool searchPending() const { return searchTimer_.has_value(); }
  bool refreshing() const { return refresh_->Busy(); }
  // Batch look-ups settled so far (answered, dropped or taken into a later
  // one).
  std::uint64_t batchLoads() const;
  // Write-backs handed to the queues so far, those whose queue write has
  // ended, and whether one waits.
  std::uint64_t writebacksStarted() const { return writebacksStarted_; }
  std::uint64_t writebacksDone() const { return writebacksDone_; }
  bool writebackPending() const { return writeback_.has_value(); }
  const std::string& lastLabelTitle() const { return lastLabelTitle_; }
  const std::string& lastLabelDesc() const { return lastLabelDesc_; }
  // Option values handed to the configuration and not yet written.
  bool optionsWriting() const { return !persistQueue_.empty() || persistHead_.has_value(); }
  // The preview shown: its image (null before the first render) and the
  // last render's error.
  gui::ImageRef previewImage() const { return previewOp_; }
  const std::string& previewError() const { return previewErr_; }
  // Renders started so far, and whether one is waiting on its timer.
  std::uint64_t previewRenders() const { return previewsAsked_; }
  const PreviewTimer& previewTimer() const { return previewTimer_; }

  // The catalogue's seam: the chosen items of the three catalogue modes.
  std::optional<connect::LocalProduct> selectedProduct;
  std::optional<connect::LocalMaterial> selectedMaterial;
  std::optional<connect::LocalAsset> selectedAsset;

 private:
  struct JobEvents;
  struct PrintOutcome;
  struct PreviewOutcome;
  struct PendingSearch {
    int mode = 0;
    std::string query;
    gui::Time due;
  };
  // A debounced label text write-back: the item and texts it was scheduled
  // for, and the catalogue's texts they are compared with.
  struct PendingWriteback {
    int mode = 0;
    std::string key;
    std::int64_t materialID = 0;
    std::string title, description;
    std::string storedTitle, storedDesc;
    gui::Time due;
    // When it goes out though no frame of the screen sent it.
    std::chrono::steady_clock::time_point hiddenDue;
  };
  // A label text edit handed to its queue, in the order staff made them.
  struct QueuedEdit {
    int mode = 0;
    std::string key;
    std::int64_t materialID = 0;
    LabelEdit edit;
  };
  using OptionWrites = std::map<std::string, std::pair<std::string, bool>, std::less<>>;
  // The option values last handed to the configuration.
  struct HandedOptions {
    bool showPrice = true;
    bool includePrintDate = true;
    int day = 0, month = 0, year = 0;
  };

  CivilDate today() const;
  void restoreOptions();
  void loadPrinters();
  void refreshDefaultLogo();
  void chooseLogo();
  void schedulePreview();
  void checkInputChanges();
  void renderPreview(gui::Time now);
  void onPrint();
  void applyPrint(gui::Outcome<PrintOutcome> got);
  void onJobEvent(const viza::print::PrintJobEvent& ev);
  void applyJobEvent(const viza::print::PrintJobEvent& ev);
  void applyFieldErrors(const FieldErrors& errs);
  void setStatus(std::string msg, bool err);
  void clearLogo();
  bool catalogue() const;

  // Catalogue search and selection.
  void handleSearchInput(gui::Time now);
  void startSearch(int mode, std::string query);
  void clearResults();
  void startRefresh();
  void changeItem(int mode);
  void loadBatchesForProduct(const std::string& publicID);
  void loadBatchesForMaterial(std::int64_t id);
  void fillSelection(const std::string& name, const std::string& title, const std::string& desc);
  void handleOptionChanges(gui::Context& ctx);
  void persistString(std::string key, std::string value);
  void persistToggle(std::string key, bool value);
  void persist(std::string key, std::string value, bool toggle);
  void pumpOptions();
  static void writeOptions(config::WritableProvider& cfg, const OptionWrites& writes,
                           const base::Logger& logger);
  // Label text write-back.
  void checkWritebackChanges(gui::Time now);
  void fireWriteback(gui::Time now);
  void runWriteback(const PendingWriteback& w);
  void armWritebackTimer();
  void pumpWritebacks();
  void writeEdit(const QueuedEdit& e) const;
  void loadBatches(
      std::string subject,
      std::function<base::Result<std::vector<connect::LocalBatch>>(const base::Context&)> find);
  // What the search and the batch look-ups answer for now.
  std::string searchShown() const;
  std::string batchShown() const;
  // What a print acts on: the mode and its chosen item.
  std::string printSubject() const;

  gui::Dimensions layoutForm(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutModeSwitcher(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutManualFields(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutItemSection(gui::Context& ctx, const gui::Theme& th, bool paired);
  gui::Dimensions layoutSearchSection(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutSearchResults(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutSelectedInfo(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutBatchSection(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutOptionsSection(gui::Context& ctx, const gui::Theme& th, int gap);
  gui::Dimensions layoutLabelSection(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutBarcodeSection(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutLogoField(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutPreviewColumn(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutPreview(gui::Context& ctx, const gui::Theme& th);

  viza::print::Spooler* spooler_;
  viza::print::PrinterRepo& printerRepo_;
  const viza::print::Renderer* renderer_;
  events::Bus* bus_;
  gui::Frame& window_;
  base::Logger logger_;
  std::shared_ptr<connect::Module> connectModule_;
  std::shared_ptr<config::Provider> cfg_;
  const base::Clock& clock_;
  LabelPanelOptions::OpenFileFn openFile_;

  // Carries the bus's job events to the frame until Stop.
  std::shared_ptr<JobEvents> jobEvents_;
  std::vector<events::Unsubscribe> unsubscribers_;
  bool stopped_ = false;

  // Mode and form.
  int labelMode_ = kModeManual;
  bool pairedNow_ = false;
  LabelWidgets w_;
  gui::Clickable productModeBtn_, materialModeBtn_, assetModeBtn_, manualModeBtn_;
  gui::List formList_;
  std::vector<viza::print::Printer> printers_;
  // The printer list read; each load asked for is a subject of its own, so
  // the latest wins.
  std::unique_ptr<gui::Action<std::vector<viza::print::Printer>>> printersLoad_;
  std::uint64_t printerLoads_ = 0;
  bool printersReady_ = false;
  bool printersLoaded_ = false;
  std::string printerError_;
  std::string lastSearchQuery_;

  // Catalogue search. Its subject is the mode, the query and the mirror's
  // refresh: an answer for a query or mode no longer current, or read before
  // a refresh, is dropped.
  std::optional<PendingSearch> searchTimer_;
  std::unique_ptr<gui::Action<void>> search_;
  std::uint64_t catalogueVersion_ = 0;
  std::uint64_t searchesStarted_ = 0;
  std::vector<connect::LocalProduct> searchResults_;
  std::vector<connect::LocalMaterial> searchMaterialResults_;
  std::vector<connect::LocalAsset> searchAssetResults_;
  // The rows drawn last frame, read back by the clicks of the next.
  components::RowIndex<connect::LocalProduct> shownProducts_;
  components::RowIndex<connect::LocalMaterial> shownMaterials_;
  components::RowIndex<connect::LocalAsset> shownAssets_;
  std::deque<gui::Clickable> resultClicks_, materialResultClicks_, assetResultClicks_;
  gui::List searchList_;
  gui::Clickable clearProductBtn_, clearMaterialBtn_, clearAssetBtn_, refreshDataBtn_;
  // The "Refresh" of the catalogue modes: the mode's syncs.
  std::unique_ptr<gui::Action<void>> refresh_;

  // Batches and options. A batch look-up answers for the item it was
  // started for only, while it is still the chosen one.
  std::vector<connect::LocalBatch> batches_;
  std::unique_ptr<gui::Action<std::vector<connect::LocalBatch>>> batchLoad_;
  std::uint64_t batchLoadsAsked_ = 0;
  int batchMode_ = kBatchNone;
  int dateMode_ = kDateToday;
  gui::Clickable batchNoneBtn_, batchExistingBtn_, batchNewBtn_, dateTodayBtn_, dateCustomBtn_;
  HandedOptions handed_;
  // Option values are handed to the configuration off the frame (a file
  // rewrite may be slow), the newest value per key, one batch at a time so
  // two changes of one option are never reordered.
  OptionWrites persistQueue_;
  std::optional<OptionWrites> persistHead_;
  std::unique_ptr<gui::Action<void>> persistWrite_;

  // Label text write-back: the baseline (texts last seen), the catalogue's
  // texts of the chosen item, and the one pending write-back.
  std::string lastLabelTitle_, lastLabelDesc_;
  std::string storedTitle_, storedDesc_;
  std::optional<PendingWriteback> writeback_;
  std::uint64_t writebacksStarted_ = 0;
  std::uint64_t writebacksDone_ = 0;
  // The edits handed on, written one after another; the head is the one
  // being written.
  std::deque<QueuedEdit> edits_;
  bool editWriting_ = false;
  std::unique_ptr<gui::Action<void>> editWrite_;
  // Waits for the pending write-back's hidden due time.
  std::unique_ptr<gui::Action<void>> writebackWait_;

  // Logo.
  gui::Clickable chooseLogoBtn_, useDefaultLogoBtn_, clearLogoBtn_;
  std::string logoData_;
  std::string logoFilename_;
  bool usingCustomLogo_ = false;
  std::optional<std::string> lastDefaultPath_;
  // The default logo's read, its subject the path: a read for a path no
  // longer configured, or finished after a pick, is dropped.
  std::unique_ptr<gui::Action<std::optional<std::string>>> defaultLogo_;
  // The file dialog and the picked file's check; one dialog at a time.
  std::unique_ptr<gui::Action<std::pair<std::string, std::string>>> chooser_;

  // Preview.
  gui::ImageRef previewOp_;
  std::string previewErr_;
  // Each render asked for is a subject of its own; the one wanted last is
  // shown (none after a tab switch).
  std::unique_ptr<gui::Action<PreviewOutcome>> preview_;
  std::uint64_t previewsAsked_ = 0;
  std::string previewWanted_;
  PreviewTimer previewTimer_;
  bool wantPreview_ = false;
  std::string lastInput_;
  std::string scratchInput_;
  bool haveInput_ = false;

  // Printing and status.
  gui::Clickable printBtn_, clearBtn_, refreshPrintersBtn_;
  std::string statusMsg_;
  bool statusErr_ = false;
  std::unique_ptr<gui::Action<PrintOutcome>> print_;
  // The print key's time per press, kept for the press's retries.
  gui::IntentTimes printTimes_;
  // What the last press asked to print: a press for another print is
  // another intent, with a key of its own.
  std::size_t lastPrint_ = 0;
  // The draft batch the current intent's print made (by its key), which a
  // retry prints on. Written by the print's task.
  std::optional<connect::LocalBatch> madeBatch(const std::string& key) const;
  mutable std::mutex madeMu_;
  std::optional<std::pair<std::string, connect::LocalBatch>> made_;
  std::set<std::string, std::less<>> trackedJobs_;
  int totalCount_ = 0;
  // Events seen lately, in case one arrives before its print's result.
  std::deque<viza::print::PrintJobEvent> recentEvents_;
};

// The screen as the window builds it.
std::shared_ptr<LabelPanel> NewLabelPanel(viza::print::Spooler* spooler,
                                          viza::print::PrinterRepo& printerRepo,
                                          const viza::print::Renderer* renderer, events::Bus* bus,
                                          gui::Frame& window, base::Logger logger,
                                          std::shared_ptr<connect::Module> connectModule,
                                          std::shared_ptr<config::Provider> cfg,
                                          LabelPanelOptions opts = {});

}  // namespace viza::ui::print
