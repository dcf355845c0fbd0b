/*
 * Drives the settings screen: Layout fills the controls from the configuration on its first frame,
 * then on each frame turns control events into work and draws the form. A changed control becomes
 * a settingWrite in the queue writes_, guarded by writesMu_, and pumpWrites runs these one at a
 * time; a refused write puts the stored value back into its control. Dialogs, pairing calls,
 * alerts and exports each have their own action, whose task does the slow part and whose answer
 * handler updates labels and the status line. Stop ends the actions and then makes the writes
 * still queued.
 */
#include "internal/ui/panels/settings/settings_panel.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/base/fileutil.h"
#include "internal/base/image/image.h"
#include "internal/diagnostics/diagnostics.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/platform/desktop.h"
#include "internal/store/unsent.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::settings {
namespace {

using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Rigid;

constexpr Flex kColumn{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart};
constexpr Flex kRow{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle};

Dimensions Text(Context& ctx, const gui::Theme& th, float sp, gui::Color c, std::string_view s) {
  return components::KitLabel(ctx, th, components::KitStyle(th, sp, 400, c), s);
}
// Paths, names, the device id and the version.
Dimensions Value(Context& ctx, const gui::Theme& th, std::string_view s) {
  return Text(ctx, th, 14, components::TextSec(th), s);
}
Dimensions Help(Context& ctx, const gui::Theme& th, std::string_view s) {
  return Text(ctx, th, 12, components::TextSec(th), s);
}

// The folder that holds the default database. Both readers of the stored values pass it on, so an
// empty data directory setting shows the same path after a load and after a refused write.
std::string DefaultDataDir() {
  return std::filesystem::path(store::DefaultDBPath()).parent_path().string();
}

}  // namespace

// Dialogs, auto-start and the diagnostics export fall back to the real implementations when the
// options leave them out. The store, clipboard, connect module, log level and alert hooks have no
// fallback and may be absent, so they are tested before use or before their rows are drawn. The
// actions take logger_ and not the parameter, which has been moved from by then; logger_ must
// therefore be declared before them.
SettingsPanel::SettingsPanel(config::WritableProvider& cfg, gui::Frame& frame, base::Logger logger,
                             SettingsOptions opts)
    : cfg_(cfg),
      store_(opts.Store),
      logger_(std::move(logger)),
      window_(frame),
      logLevel_(std::move(opts.LogLevel)),
      version_(std::move(opts.Version)),
      startTime_(opts.StartTime),
      onThemeChange_(std::move(opts.OnThemeChange)),
      autostart_(opts.Autostart ? std::move(opts.Autostart)
                                : std::make_shared<platform::SystemAutoStart>()),
      clipboard_(opts.Clipboard),
      openFile_(opts.OpenFile ? std::move(opts.OpenFile)
                              : FileChooser([](const base::Context& ctx, const std::string& title,
                                               const std::vector<std::string>& exts) {
                                  return platform::OpenFileDialog(ctx, title, exts);
                                })),
      openFolder_(opts.OpenFolder ? std::move(opts.OpenFolder)
                                  : FolderChooser(platform::OpenFolderDialog)),
      export_(opts.Export ? std::move(opts.Export)
                          : DiagnosticsExporter(diagnostics::ExportDiagnostics)),
      connectModule_(std::move(opts.ConnectModule)),
      onTestAlert_(std::move(opts.OnTestAlert)),
      alertProblemFn_(std::move(opts.AlertProblem)),
      write_(frame, gui::ActionOptions{.Name = "Save setting", .Logger = logger_}),
      autostartAct_(frame, {.Name = "Start at log-in", .Logger = logger_}),
      // Staff take their time in a dialog: no deadline.
      dataDirAct_(frame, {.Name = "Data directory", .Deadline = {}, .Logger = logger_}),
      logoAct_(frame, {.Name = "Logo", .Deadline = {}, .Logger = logger_}),
      soundAct_(frame, {.Name = "Sound file", .Deadline = {}, .Logger = logger_}),
      exportAct_(
          frame,
          {.Name = "Export diagnostics", .Deadline = std::chrono::minutes(5), .Logger = logger_}),
      // The calls end themselves at their limits; the deadlines only end a
      // hang.
      unpairAct_(frame, {.Name = "Unpair",
                         .Deadline = kUnpairLimit + std::chrono::seconds(5),
                         .Logger = logger_}),
      alertAct_(frame, {.Name = "Test alert", .Logger = logger_}),
      alertCheck_(frame, {.Name = "Alert check", .Logger = logger_}),
      rename_(frame, {.Name = "Rename device",
                      .Deadline = kRenameLimit + std::chrono::seconds(5),
                      .Logger = logger_}) {
  formList_.Axis = gui::Axis::kVertical;
  deviceNameField_.Editor.SingleLine = true;
  deviceNameField_.Editor.MaxLen = static_cast<int>(connect::kDeviceNameMaxChars);
  deviceNameField_.Editor.Clipboard = clipboard_;
  // Enter in the field takes the same path as the Save button, including its check for a rename
  // already running.
  deviceNameField_.OnSubmit = [this] { saveDeviceName(); };
}

// Stop may have been called before. It swaps the queue out, so a second call finds no writes left
// to repeat.
SettingsPanel::~SettingsPanel() { Stop(); }

// The other actions stop before the write queue is drained, because an answer such as the one in
// pickSoundFile can still add a write. Stopping write_ first would leave room for one that nobody
// makes.
void SettingsPanel::Stop() {
  autostartAct_.Stop();
  dataDirAct_.Stop();
  logoAct_.Stop();
  soundAct_.Stop();
  exportAct_.Stop();
  unpairAct_.Stop();
  alertAct_.Stop();
  alertCheck_.Stop();
  rename_.Stop();
  // The write under way finishes; those queued behind it are made here, in
  // order, so no change is lost at exit.
  write_.Stop();
  std::deque<settingWrite> left;
  {
    // The queue is taken over under the lock and written after it is released, so the mutex is not
    // held during file work.
    std::lock_guard lock(writesMu_);
    left.swap(writes_);
  }
  // pumpWrites leaves the running write at the head until it is answered. With theme, volume and
  // poll queued and theme running, theme is dropped here and volume and poll are written below;
  // keeping the head would write theme twice.
  if (!left.empty()) left.pop_front();  // the head was the write under way
  // A failure here goes to the log, as no frame will show a status any more. The saved hooks are
  // not run either: they update a screen that is closing.
  for (const settingWrite& w : left) {
    if (base::Status st = w.write(cfg_); !st.ok()) {
      logger_.Warn("settings write failed", {{"key", w.key}, {"error", st.error().Message()}});
    }
  }
}

// Stays true until the answer handler removes the last write, so a value that has been stored but
// not yet answered still counts.
bool SettingsPanel::Writing() const {
  std::lock_guard lock(writesMu_);
  return !writes_.empty();
}

// Counts the actions in progress apart from write_, whose work Writing reports.
int SettingsPanel::RunningTasks() const {
  int n = 0;
  for (bool busy : {autostartAct_.Busy(), dataDirAct_.Busy(), logoAct_.Busy(), soundAct_.Busy(),
                    exportAct_.Busy(), unpairAct_.Busy(), alertAct_.Busy(), alertCheck_.Busy(),
                    rename_.Busy()}) {
    n += busy ? 1 : 0;
  }
  return n;
}

// There is one status line, so a new message replaces the last. The flag picks its colour in
// layoutStatusMsg, and an empty message takes no room in layoutNotices.
void SettingsPanel::setStatus(std::string msg, bool err) {
  statusMsg_ = std::move(msg);
  statusErr_ = err;
}

// ---- Writes -----------------------------------------------------------------

void SettingsPanel::change(std::string_view key, std::string label, config::Value v,
                           std::function<void()> saved) {
  // The key arrives as a view and is copied twice, once for matching in the queue and once for the
  // closure, because both outlive this call. No failure text is given, so a refusal is worded from
  // the label.
  queueWrite({std::string(key), std::move(label),
              [key = std::string(key), v = std::move(v)](config::WritableProvider& cfg) {
                return cfg.Set(key, v);
              },
              std::move(saved)});
}

void SettingsPanel::queueWrite(settingWrite w) {
  {
    // The lock is held for the push alone, since pumpWrites takes the same lock.
    std::lock_guard lock(writesMu_);
    writes_.push_back(std::move(w));
  }
  pumpWrites();
}

// Starts the oldest queued write unless one is running. If Volume is changed while Theme is being
// written, this call returns at once for Volume; the answer for Theme then removes Theme from the
// queue and calls here again, which starts Volume. Changes therefore reach the file in the order
// they were made.
void SettingsPanel::pumpWrites() {
  if (write_.Busy()) return;
  std::optional<settingWrite> head;
  {
    std::lock_guard lock(writesMu_);
    if (writes_.empty()) return;
    // The head is copied and stays in the queue while it runs, so Writing, showThemeInForce and
    // Stop can still see it.
    head = writes_.front();
  }
  // Each change is its own write, so a refused one names its control.
  auto shared = std::make_shared<const settingWrite>(std::move(*head));
  // The task and the answer handler share one immutable copy of the write, which lives until both
  // are done with it.
  write_.Run(
      {shared->key, shared->label},
      [this, shared](const base::Context&, const std::string&) { return shared->write(cfg_); },
      [this, shared](gui::Outcome<void> got) {
        {
          // The write leaves the queue before it is answered. Otherwise showInForce would find the
          // refused write itself, take it for a newer change to the same key, and leave the
          // refused value on the control.
          std::lock_guard lock(writesMu_);
          if (!writes_.empty()) writes_.pop_front();
        }
        writeAnswered(*shared, got.Value);
        // Starting the next write from inside the answer needs write_ to be free again by the time
        // its handler runs; otherwise the queue would wait for the next change.
        pumpWrites();
        // The answer may have changed a control or the status line, so a new frame is requested to
        // show it.
        window_.Invalidate();
      });
}

// Effects such as the live theme or the restart notice hang on the saved hook, so they happen
// after the value is stored and not when it is refused. A refusal reads like "Alert Volume not
// saved: ..." unless the write brings its own opening text, as the reset does.
void SettingsPanel::writeAnswered(const settingWrite& w, const base::Status& st) {
  if (st.ok()) {
    if (w.saved) w.saved();
    return;
  }
  // The action logged it at warn; staff see it here.
  setStatus((w.failed.empty() ? w.label + " not saved: " : w.failed) + st.error().Message(), true);
  showInForce(w.key);
}

// Puts the stored value back into the control for one key after a refused write, since the control
// still shows what staff chose. A key that matches no control, such as the reset's own, changes
// nothing.
void SettingsPanel::showInForce(std::string_view key) {
  {
    std::lock_guard lock(writesMu_);
    for (const settingWrite& w : writes_) {
      // If volume 80 is refused while 70 is waiting, the stepper must keep showing 70: the answer
      // to that later write settles it.
      if (w.key == key) return;  // that change decides what shows
    }
  }
  const shownValues v = ReadShownValues(cfg_, DefaultDataDir());
  auto stepper = [](int value, stepperRange r) {
    components::Stepper s;
    s.Value = value;
    s.Min = r.Min;
    s.Max = r.Max;
    return s;
  };
  if (key == kKeyTheme) themeDropdown_.Selected = v.Theme;
  if (key == kKeyLogLevel && v.LogLevel) logLevelDropdown_.Selected = *v.LogLevel;
  if (key == kKeyCurrency && v.Currency) currencyDropdown_.Selected = *v.Currency;
  if (key == kKeyLayout) layoutDropdown_.Selected = v.Layout;
  if (key == kKeyWorkers) workersStepper_ = stepper(v.Workers, kWorkersRange);
  if (key == kKeyMaxRetries) maxRetryStepper_ = stepper(v.MaxRetries, kMaxRetriesRange);
  if (key == kKeyLogo) logoField_ = v.Logo;
  if (key == kKeyServiceType) serviceTypeToggle_.Value = v.ServiceType;
  if (key == kKeyIncomingEnabled) incomingEnabledToggle_.Value = v.IncomingEnabled;
  if (key == kKeyNotifications) incomingNotifToggle_.Value = v.Notifications;
  if (key == kKeySound) incomingSoundToggle_.Value = v.Sound;
  if (key == kKeyPoll) incomingPollStepper_ = stepper(v.Poll, kPollRange);
  if (key == kKeyRepeat) incomingRepeatStepper_ = stepper(v.Repeat, kRepeatRange);
  if (key == kKeyVolume) incomingVolumeStepper_ = stepper(v.Volume, kVolumeRange);
  if (key == kKeyRaise) incomingRaiseToggle_.Value = v.Raise;
  if (key == kKeySoundFile) incomingSoundLabel_ = v.SoundFile;
  for (int i = 0; i < kChannelCount; ++i) {
    // The labels follow the order of kChannelSounds, so one index serves the key and its label.
    if (key == kChannelSounds[i].Key) incomingChannelLabels_[i] = v.ChannelSounds[i];
  }
}

// The window's theme can differ from the stored value (the rail's toggle, a
// start in the mode the window kept), so the row follows the window, except
// while a choice made here is still being written.
void SettingsPanel::showThemeInForce(const gui::Theme& th) {
  {
    std::lock_guard lock(writesMu_);
    for (const settingWrite& w : writes_) {
      if (w.key == kKeyTheme) return;
    }
  }
  // Sets the selection without queueing a write: the row mirrors the window here and does not
  // store anything. Index 1 is the dark entry.
  themeDropdown_.Selected = components::IsDark(th) ? 1 : 0;
}

// ---- Values -----------------------------------------------------------------

void SettingsPanel::loadCurrentValues() {
  // Runs on the first frame and again after a reset, replacing what the controls hold with the
  // stored values.
  initialized_ = true;
  const shownValues v = ReadShownValues(cfg_, DefaultDataDir());
  themeDropdown_.Label = "Theme";
  themeDropdown_.Items = ThemeItems();
  themeDropdown_.Selected = v.Theme;
  logLevelDropdown_.Label = "Log Level";
  logLevelDropdown_.Items = LogLevelItems();
  if (v.LogLevel) logLevelDropdown_.Selected = *v.LogLevel;
  dataDirLabel_ = v.DataDir;
  currencyDropdown_.Label = "Default Currency";
  currencyDropdown_.Items = CurrencyItems();
  if (v.Currency) currencyDropdown_.Selected = *v.Currency;
  logoField_ = v.Logo;
  layoutDropdown_.Label = "Default Layout";
  layoutDropdown_.Items = LayoutItems();
  layoutDropdown_.Selected = v.Layout;
  // A new stepper also drops a half-typed number.
  auto stepper = [](int value, stepperRange r) {
    components::Stepper s;
    s.Value = value;
    s.Min = r.Min;
    s.Max = r.Max;
    return s;
  };
  workersStepper_ = stepper(v.Workers, kWorkersRange);
  maxRetryStepper_ = stepper(v.MaxRetries, kMaxRetriesRange);
  // Auto-start is a state of the desktop and not a configuration key, so it is asked for
  // separately. When the answer fails, the switch keeps the position it has.
  if (auto on = autostart_->IsEnabled(); on.ok()) autoStartToggle_.Value = *on;
  deviceIDLabel_ = v.DeviceID;
  serviceTypeToggle_.Value = v.ServiceType;
  incomingEnabledToggle_.Value = v.IncomingEnabled;
  incomingNotifToggle_.Value = v.Notifications;
  incomingSoundToggle_.Value = v.Sound;
  incomingPollStepper_ = stepper(v.Poll, kPollRange);
  incomingRepeatStepper_ = stepper(v.Repeat, kRepeatRange);
  incomingVolumeStepper_ = stepper(v.Volume, kVolumeRange);
  incomingRaiseToggle_.Value = v.Raise;
  incomingSoundLabel_ = v.SoundFile;
  incomingChannelLabels_ = v.ChannelSounds;
}

// ---- Events -----------------------------------------------------------------

void SettingsPanel::handleEvents(Context& ctx) {
  // The theme and the log level take effect once they are in force.
  if (themeDropdown_.Changed()) {
    // The mode is captured now because the dropdown may have moved on by the time this write is
    // answered; each write must apply the value it stored. The log level below does the same.
    const std::string mode = ThemeValue(themeDropdown_.Selected);
    change(kKeyTheme, "Theme", mode, [this, mode] {
      if (onThemeChange_) onThemeChange_(mode);
    });
  }
  if (logLevelDropdown_.Changed()) {
    const std::string name = LogLevelValue(logLevelDropdown_.Selected);
    change(kKeyLogLevel, "Log Level", name, [this, name] {
      if (logLevel_) logLevel_->Set(LiveLevel(name));
    });
  }
  if (currencyDropdown_.Changed()) {
    change(kKeyCurrency, "Default Currency", CurrencyValue(currencyDropdown_.Selected));
  }
  if (layoutDropdown_.Changed()) {
    change(kKeyLayout, "Default Layout", LayoutValue(layoutDropdown_.Selected));
  }
  // Passed as a saved hook, so the restart notice appears after the change is stored and a refused
  // change does not raise it.
  auto restart = [this] { needsRestart_ = true; };
  if (workersStepper_.Changed()) {
    change(kKeyWorkers, "Spooler Workers", workersStepper_.Value, restart);
  }
  if (maxRetryStepper_.Changed()) change(kKeyMaxRetries, "Max Retries", maxRetryStepper_.Value);
  // Goes to the desktop and not through the write queue, so it has its own action and its own rule
  // for repeated flips.
  if (autoStartToggle_.Changed()) startAutoStart(autoStartToggle_.Value);
  if (changeDirBtn_.Clicked(ctx)) changeDataDir();
  if (chooseLogoBtn_.Clicked(ctx)) chooseLogo();
  if (clearLogoBtn_.Clicked(ctx)) clearLogo();
  if (copyDeviceIDBtn_.Clicked(ctx)) {
    if (clipboard_ != nullptr) {
      clipboard_->WriteText(deviceIDLabel_);
      setStatus("Device ID copied: " + deviceIDLabel_, false);
    } else {
      // With no clipboard the status line shows the whole id, which the row itself cuts to its
      // first characters.
      setStatus("Device ID: " + deviceIDLabel_, false);
    }
  }
  // Unpairing takes two presses: this one just switches the row to its question, and the call is
  // made by the confirm button. Cancel drops the question again.
  if (unpairBtn_.Clicked(ctx)) confirmUnpair_ = true;
  if (unpairCancelBtn_.Clicked(ctx)) confirmUnpair_ = false;
  if (unpairConfirmBtn_.Clicked(ctx)) {
    confirmUnpair_ = false;
    doUnpair();
  }
  if (saveDeviceNameBtn_.Clicked(ctx)) saveDeviceName();
  if (exportDiagBtn_.Clicked(ctx)) exportDiag();
  if (serviceTypeToggle_.Changed()) {
    change(kKeyServiceType, "Service type picker", serviceTypeToggle_.Value);
  }
  if (incomingEnabledToggle_.Changed()) {
    change(kKeyIncomingEnabled, "Incoming orders", incomingEnabledToggle_.Value, restart);
  }
  if (incomingNotifToggle_.Changed()) {
    // The alert check follows once the new value is stored, so it does not ask while the old
    // setting is still in force.
    change(kKeyNotifications, "Notifications", incomingNotifToggle_.Value,
           [this] { checkAlerts(); });
  }
  if (incomingSoundToggle_.Changed()) {
    change(kKeySound, "Sound", incomingSoundToggle_.Value, [this] { checkAlerts(); });
  }
  if (incomingRepeatStepper_.Changed()) {
    // The shown number and the stored one differ: 0 on the stepper is written as -1. The volume
    // below is converted too, from 90 to 0.9.
    change(kKeyRepeat, "Repeat Alert", RepeatValue(incomingRepeatStepper_.Value));
  }
  if (incomingVolumeStepper_.Changed()) {
    change(kKeyVolume, "Alert Volume", VolumeValue(incomingVolumeStepper_.Value));
  }
  if (incomingRaiseToggle_.Changed()) {
    change(kKeyRaise, "Bring Window to Front", incomingRaiseToggle_.Value);
  }
  if (incomingPollStepper_.Changed()) {
    change(kKeyPoll, "Poll Interval", incomingPollStepper_.Value);
  }
  // The button is asked for a click when a test alert hook exists, the same condition under which
  // its row is drawn. runTestAlert calls the hook without testing it again.
  if (onTestAlert_ && incomingTestBtn_.Clicked(ctx)) runTestAlert();
  // -1 stands for the default sound; the loop below passes an index into kChannelSounds instead.
  if (incomingSoundBtn_.Clicked(ctx)) pickSoundFile(std::string(kKeySoundFile), -1);
  if (incomingSoundClearBtn_.Clicked(ctx)) {
    // An empty path means the built-in chime. The label is cleared at once, and a refused write
    // brings the old one back through showInForce.
    change(kKeySoundFile, "Default Sound", "");
    incomingSoundLabel_.clear();
  }
  for (int i = 0; i < kChannelCount; ++i) {
    if (incomingChannelBtns_[i].Clicked(ctx)) pickSoundFile(std::string(kChannelSounds[i].Key), i);
    if (incomingChannelClears_[i].Clicked(ctx)) {
      change(kChannelSounds[i].Key, std::string(kChannelSounds[i].Name) + " Sound", "");
      incomingChannelLabels_[i].clear();
    }
  }
  if (resetDefaultsBtn_.Clicked(ctx)) resetDefaults();
}

// ---- Actions ----------------------------------------------------------------

void SettingsPanel::startAutoStart(bool on) {
  // A switch flipped again while the last flip is applied follows it.
  if (autostartAct_.Busy()) {
    // Just the newest wish is kept, so several quick flips lead to at most one further run.
    autostartNext_ = on;
    return;
  }
  autostartAct_.Run(
      {on ? "on" : "off", "Start at log-in"},
      [this, on](const base::Context&, const std::string&) -> base::Status {
        base::Status st = on ? autostart_->Enable() : autostart_->Disable();
        if (!st.ok()) logger_.Error("auto-start", {{"error", st.error().Message()}});
        return st;
      },
      [this, on](gui::Outcome<void> got) {
        if (!got.Ok()) {
          setStatus("Auto-start error: " + got.Value.error().Message(), true);
        } else {
          setStatus(std::string("Auto-start ") + (on ? "enabled" : "disabled"), false);
        }
        // Suppose "on" is being applied. A flip to off leaves off waiting, and it is started here;
        // a flip to off and back to on leaves on waiting, which equals what was just applied, so
        // nothing runs. The wish is cleared before the next run starts, or it would be picked up
        // again after that one.
        if (auto next = std::exchange(autostartNext_, std::nullopt); next && *next != on) {
          startAutoStart(*next);
        }
      });
}

void SettingsPanel::changeDataDir() {
  // A press while the dialog is open is that dialog.
  if (dataDirAct_.Busy()) return;
  // The task has three results: an empty string when there is nothing to do, an error whose text
  // is ready for the status line, or the new folder once it is stored.
  dataDirAct_.Run(
      {"data_dir", "Data Directory"},
      [this](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
        auto chosen = openFolder_(ctx, "Select Data Directory");
        // A dialog that failed, one closed without a choice and a task being stopped all count as
        // no choice, so the setting and the status line stay as they are.
        if (!chosen.ok() || chosen->empty() || ctx.Done()) return std::string();
        // The next start opens a database in the new folder; whatever this
        // one still has to send would stay behind in the old folder, unsent.
        if (store_ != nullptr) {
          // The count comes before the setting is written, and a count that fails also refuses the
          // change: unknown is treated like unsent. With no store there is nothing to count and
          // the check is skipped.
          auto unsent = store::CountUnsent(ctx, *store_);
          if (!unsent.ok()) {
            return base::Error("Data directory not changed: could not check for unsent work (" +
                               unsent.error().Message() + ")");
          }
          if (unsent->Any()) {
            return base::Error(
                "Data directory not changed: " + unsent->Describe() +
                " on this till have not been sent yet and would be left behind in the old "
                "folder. Let them finish (Offline Orders and Print Jobs show them), then change "
                "it.");
          }
        }
        // Written straight from the task and not through the queue, so the label and the restart
        // notice in the answer can rely on the folder having been stored.
        if (base::Status st = cfg_.Set(kKeyDataDir, *chosen); !st.ok()) {
          return base::Error("Failed to set data directory: " + st.error().Message());
        }
        return *chosen;
      },
      [this](gui::Outcome<std::string> got) {
        if (!got.Ok()) {
          setStatus(got.Value.error().Message(), true);
          return;
        }
        if (got.Value->empty()) return;
        // The label changes at once although the running program keeps its open database; the
        // restart notice covers that gap.
        dataDirLabel_ = *got.Value;
        needsRestart_ = true;
        setStatus("Data directory changed (restart required)", false);
      });
}

void SettingsPanel::chooseLogo() {
  if (logoAct_.Busy()) return;
  // Reads, checks and copies the image and then stores the path of the copy. Each step that fails
  // ends the task with its own text, and the logo row keeps its old name.
  logoAct_.Run(
      {"logo", "Default Logo"},
      [this](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
        auto chosen = openFile_(ctx, "Select Logo Image", {"png", "jpg", "jpeg"});
        if (!chosen.ok() || chosen->empty() || ctx.Done()) return std::string();
        auto data = base::ReadFile(*chosen);
        if (!data.ok()) return base::Error("Failed to read image: " + data.error().Message());
        // The content decides, not the extension: a text file renamed to .png is refused here,
        // before anything is written.
        if (!base::DecodeImage(*data).ok()) return base::Error("Invalid image file");
        // The copy takes the extension of the chosen file, so "/x/Shop.JPG" becomes
        // default_logo.jpg beside the configuration. The setting then no longer depends on the
        // original staying where it was, on a USB stick for example.
        const std::string copy = LogoCopyPath(cfg_.ConfigFilePath(), *chosen);
        // The copy is written before the key is set, so a failed copy leaves the setting alone.
        // The octal mode lets the owner write the file and everyone else read it.
        if (base::Status st = base::WriteFileAtomic(copy, *data, 0644); !st.ok()) {
          return base::Error("Failed to copy logo: " + st.error().Message());
        }
        if (base::Status st = cfg_.Set(kKeyLogo, copy); !st.ok()) {
          return base::Error("Failed to save setting: " + st.error().Message());
        }
        // The row shows the name staff picked, while the setting holds the path of the copy.
        return LastPathElement(*chosen);
      },
      [this](gui::Outcome<std::string> got) {
        if (!got.Ok()) {
          setStatus(got.Value.error().Message(), true);
          return;
        }
        if (got.Value->empty()) return;
        logoField_ = *got.Value;
        setStatus("Logo updated", false);
      });
}

void SettingsPanel::clearLogo() {
  // Deleting the copy is part of the queued write, so it takes its turn behind the changes made
  // earlier. The stored path is read when the write runs and not when the button is pressed.
  queueWrite({std::string(kKeyLogo), "Default Logo", [](config::WritableProvider& cfg) {
                const std::string stored = cfg.GetString(kKeyLogo);
                // A file is deleted just when it is this screen's own copy. A path that someone
                // entered in the configuration by hand, such as a logo in a home folder, is
                // forgotten but left on disk.
                if (IsOwnLogoCopy(cfg.ConfigFilePath(), stored)) {
                  std::error_code ec;  // a copy that cannot be deleted is only forgotten
                  std::filesystem::remove(stored, ec);
                }
                return cfg.Set(kKeyLogo, "");
              }});
  // Cleared without waiting for the write; if that is refused, showInForce puts the stored name
  // back.
  logoField_.clear();
}

// Serves the default sound and the channel sounds. A label below zero means the default one;
// otherwise it must be an index into kChannelSounds, as it selects both the label and the wording
// of the status.
void SettingsPanel::pickSoundFile(std::string key, int label) {
  // One sound dialog at a time: a press while one is open is that dialog.
  if (soundAct_.Busy()) return;
  soundAct_.Run(
      {key, "Sound file"},
      [this](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
        auto chosen = openFile_(ctx, "Select Sound File", {"wav", "mp3"});
        // A picker that fails is logged and then treated like a cancelled one, so staff see no
        // message and the sound stays as it was.
        if (!chosen.ok()) {
          logger_.Warn("sound file picker error", {{"error", chosen.error().Message()}});
          return std::string();
        }
        if (chosen->empty() || ctx.Done()) return std::string();
        return *chosen;
      },
      [this, key, label](gui::Outcome<std::string> got) {
        if (!got.Ok() || got.Value->empty()) return;
        const std::string& path = *got.Value;
        // The row shows the file name, while the whole path is stored. Unlike the logo, the sound
        // is not copied, so the setting points at the file where staff keep it.
        const std::string name = LastPathElement(path);
        if (label < 0) {
          incomingSoundLabel_ = name;
        } else {
          incomingChannelLabels_[label] = name;
        }
        // The label is already changed when this is queued; a refused write returns it to the
        // stored value.
        change(key,
               label < 0 ? std::string("Default Sound")
                         : std::string(kChannelSounds[label].Name) + " Sound",
               path);
      });
}

void SettingsPanel::exportDiag() {
  // A press while the archive is being written is that archive.
  if (exportAct_.Busy()) return;
  // Collecting the archive runs as a task, and its answer is the text shown after "Diagnostics
  // exported:". The action's deadline of five minutes is set in the constructor.
  exportAct_.Run(
      {"diagnostics", "Export Diagnostics"},
      [this](const base::Context&, const std::string&) {
        return export_(cfg_.ConfigFilePath(), store_, version_, startTime_);
      },
      [this](gui::Outcome<std::string> got) {
        if (!got.Ok()) {
          setStatus("Export failed: " + got.Value.error().Message(), true);
        } else {
          setStatus("Diagnostics exported: " + *got.Value, false);
        }
      });
}

void SettingsPanel::doUnpair() {
  if (!connectModule_ || unpairAct_.Busy()) return;
  // The answer sets just the status line. The pairing rows need no update here, because Layout
  // asks the module on each frame whether the till is still paired.
  unpairAct_.Run(
      {"unpair", "Unpair"},
      [this](const base::Context& ctx, const std::string&) -> base::Status {
        // The call gets a shorter limit than the action around it, five seconds less, so a slow
        // call normally ends with its own error and not with the action's.
        base::CancelContext c = base::WithTimeout(ctx, kUnpairLimit);
        base::Status st = connectModule_->Unpair(c.ctx);
        c.cancel();
        if (!st.ok()) logger_.Error("unpair device", {{"error", st.error().Message()}});
        return st;
      },
      [this](gui::Outcome<void> got) {
        if (!got.Ok()) {
          setStatus("Unpair failed: " + got.Value.error().Message(), true);
        } else {
          setStatus("Device unpaired successfully", false);
        }
      });
}

void SettingsPanel::runTestAlert() {
  // The alert may block on the desktop's notification service: never on the
  // frame. A press while it plays is that alert.
  if (alertAct_.Busy()) return;
  // Calls onTestAlert_ without testing it, so it must be set; handleEvents looks at the button
  // under that condition.
  alertAct_.Run(
      {"test_alert", "Test alert"},
      [this](const base::Context&, const std::string&) { return onTestAlert_(); },
      [this](gui::Outcome<void> got) {
        // Turned into a plain status first, so the three cases below can be told apart: raised in
        // part, not raised, and raised in full.
        const base::Status st = got.Ok() ? base::Status() : base::Status(got.Value.error());
        // This error means the alert did go out with something missing, so its own text is shown.
        // The wording "not sent" would be wrong for it.
        if (!st.ok() && base::Is(st.error(), ::viza::incoming_orders::kAlertIncomplete)) {
          setStatus(st.error().Message(), true);  // raised, but it says what is missing
        } else if (!st.ok()) {
          setStatus("Test alert not sent: " + st.error().Message(), true);
        } else {
          setStatus("Test alert sent \u2014 you should hear a sound and see a notification.",
                    false);
        }
        // Runs after each outcome, so the warning line is brought up to date by the same press.
        checkAlerts();
      });
}

void SettingsPanel::checkAlerts() {
  if (!alertProblemFn_) return;
  // A check asked for while one runs follows it, so the line ends with the
  // answer to the newest question.
  if (alertCheck_.Busy()) {
    // One flag and not a count: switching Sound and then Notifications during a check leads to a
    // single further check, which sees both changes.
    alertCheckAgain_ = true;
    return;
  }
  // Opens the audio output and asks the desktop: never on the frame.
  alertCheck_.Run(
      {"alert_check", "New-order alerts"},
      [this](const base::Context&, const std::string&) -> base::Result<std::string> {
        return alertProblemFn_();
      },
      [this](gui::Outcome<std::string> got) {
        // A check that fails to run keeps the last answer on screen, while an empty answer clears
        // the line.
        if (got.Ok()) alertProblem_ = *got.Value;
        // The flag is cleared before the next check starts; left set, each answer would start
        // another check without end.
        if (std::exchange(alertCheckAgain_, false)) checkAlerts();
      });
}

void SettingsPanel::resetDefaults() {
  // Queued like a change, so settings altered just before are written first and then reset with
  // the rest, and cannot land on top of the defaults. "reset" is not a configuration key, so a
  // refusal moves no control. The last argument replaces the usual "not saved" wording.
  queueWrite({"reset", "Reset to Defaults",
              [](config::WritableProvider& cfg) { return cfg.ResetToDefaults(); },
              [this] {
                // The controls are read again after the reset is stored, so they show what the
                // provider now holds.
                loadCurrentValues();
                needsRestart_ = true;
                setStatus("Settings reset to defaults", false);
              },
              "Reset failed: "});
}

// Follows a name changed elsewhere without wiping what staff are typing. deviceNameSynced_ is the
// last module name the field was matched to. If it is "Till 1" and the module now says "Till 2", a
// field reading "Till 1" is replaced, while one reading "Front desk" is left alone. connectModule_
// must be set; layoutBody adds the row that calls this just in that case.
void SettingsPanel::syncDeviceNameField() {
  const std::string current = connectModule_->DeviceName();
  if (current == deviceNameSynced_) return;
  const std::string text(base::TrimUnicodeSpace(deviceNameField_.Editor.Text()));
  // Staff are typing a name of their own.
  if (text != deviceNameSynced_ && text != current) return;
  // A field that already reads like the new name is not set again; it is merely recorded as
  // matched.
  if (deviceNameField_.Editor.Text() != current) deviceNameField_.Editor.SetText(current);
  deviceNameSynced_ = current;
}

void SettingsPanel::saveDeviceName() {
  if (!connectModule_ || rename_.Busy()) return;
  // A name that fails validation, or that equals the present one after validation, is answered on
  // the spot and starts no call.
  auto name = connect::ValidateDeviceName(deviceNameField_.Editor.Text());
  if (!name.ok()) {
    setStatus(connect::FriendlyRenameError(base::Status(name.error())), true);
    return;
  }
  if (*name == connectModule_->DeviceName()) {
    setStatus("Device name unchanged", false);
    return;
  }
  rename_.Run(
      {"device_name", "Device Name"},
      [this, name = *name](const base::Context& ctx,
                           const std::string&) -> base::Result<std::string> {
        base::CancelContext c = base::WithTimeout(ctx, kRenameLimit);
        base::Status st = connectModule_->Rename(c.ctx, name);
        c.cancel();
        if (!st.ok()) {
          // The log gets the original error, and staff get the friendlier wording.
          logger_.Warn("rename device", {{"error", st.error().Message()}});
          return base::Error(connect::FriendlyRenameError(st));
        }
        // The message takes the name from the module after the call, so it shows the name now in
        // force and not the text that was typed.
        return "Device renamed to " + connectModule_->DeviceName();
      },
      [this](gui::Outcome<std::string> got) {
        if (!got.Ok()) {
          // A timeout of the action comes from outside the task, so its error has not yet been put
          // into friendly words. Errors returned by the task already have been, and are shown as
          // they are.
          setStatus(got.TimedOut() ? connect::FriendlyRenameError(base::Status(got.Value.error()))
                                   : got.Value.error().Message(),
                    true);
        } else {
          setStatus(*got.Value, false);
        }
      });
}

// ---- Layout -----------------------------------------------------------------

Dimensions SettingsPanel::Layout(Context& ctx, const gui::Theme& th) {
  // Must come before handleEvents, which reads the controls, and before drawing, which needs the
  // dropdown items.
  if (!initialized_) loadCurrentValues();
  if (!alertChecked_) {
    // Set before the check starts, so the opening check is asked for once and not again on each
    // frame while it runs.
    alertChecked_ = true;
    checkAlerts();
  }
  handleEvents(ctx);
  // Comes after handleEvents, so a theme picked in this frame is already queued and keeps its
  // selection. The other way round, the window's old theme would overwrite the choice before it
  // was read.
  showThemeInForce(th);
  // One pairing test serves both rows of this frame.
  const bool paired = connectModule_ && connectModule_->IsPaired();
  // An open question is dropped when the pairing ends. Otherwise the next pairing would start with
  // the row already asking whether to unpair.
  if (!paired) confirmUnpair_ = false;
  auto notices = [&](Context& c) { return layoutNotices(c, th); };
  auto form = [&](Context& c) { return layoutBody(c, th, paired); };
  return components::PageScaffold(ctx, th, "SYSTEM", "Settings",
                                  "Device behaviour, appearance, updates, and diagnostics.",
                                  gui::WidgetRef(notices), form);
}

// The restart notice and the status line sit in a box of fixed size at the
// header's right, so one that comes or goes moves no row of the form.
Dimensions SettingsPanel::layoutNotices(Context& ctx, const gui::Theme& th) {
  // 9/20 is 45 percent of the width: at one pixel per dp, 800 pixels give 360, while 1200 would
  // give 540 and are held at 440.
  const int width = std::min(ctx.Constraints.Max.X * 9 / 20, ctx.Dp(440));
  const gui::Point size{width, ctx.Sp(kNoticeBoxLines * kNoticeLineSp)};
  Context box = ctx;
  box.Constraints = gui::Constraints{size, size};
  // The column may be shorter than the box; the returned size is the full box either way.
  box.Constraints.Min.Y = 0;
  // Full width, so the lines end at the header's right edge.
  auto banner = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return layoutRestartBanner(k, th);
  };
  auto status = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return layoutStatusMsg(k, th);
  };
  std::vector<gui::FlexChild> children;
  if (needsRestart_) children.push_back(Rigid(banner));
  if (!statusMsg_.empty()) children.push_back(Rigid(status));
  // Text that needs more height than the box is cut at its edge and does not run into the form.
  // The clip must be popped before returning, or it would go on cutting what is drawn next.
  gui::OpStack clip = gui::PushClip(*ctx.Ops, gui::RectShape(gui::RectOfSize(size)));
  kColumn.Layout(box, children);
  clip.Pop();
  return {size, 0};
}

Dimensions SettingsPanel::layoutRestartBanner(Context& ctx, const gui::Theme& th) {
  gui::TextStyle style = components::KitStyle(th, 14, 400, kAmber);
  style.Alignment = gui::TextAlign::kEnd;
  style.MaxLines = 1;
  return components::KitLabel(ctx, th, style, kRestartText);
}

Dimensions SettingsPanel::layoutStatusMsg(Context& ctx, const gui::Theme& th) {
  gui::TextStyle style = components::KitStyle(th, 14, 400, statusErr_ ? kStatusRed : kStatusGreen);
  style.Alignment = gui::TextAlign::kEnd;
  // One line of the box is kept for the restart notice, so both fit when they show together.
  style.MaxLines = kNoticeBoxLines - 1;
  return components::KitLabel(ctx, th, style, statusMsg_);
}

Dimensions SettingsPanel::layoutSectionHeader(Context& ctx, const gui::Theme& th,
                                              std::string_view title) {
  auto header = [&](Context& c) { return components::SectionHeader(c, th, title); };
  return gui::Inset{20, 0, 8, 0}.Layout(ctx, header);
}

Dimensions SettingsPanel::layoutSettingRow(Context& ctx, const gui::Theme& th,
                                           std::string_view label, gui::WidgetRef control) {
  auto text = [&](Context& c) {
    return components::KitLabel(c, th, components::KitStyle(th, 16, 400, th.Fg), label);
  };
  // Wide enough for the longest label, and a gap, so no control starts where
  // its label ends.
  auto minWidth = gui::Spacer{200, 0};
  // The empty spacer under the text gives the column a floor of 200: short labels all take that
  // width, so the controls line up, and a longer label would still widen its own row.
  auto labelCol = [&](Context& c) { return kColumn.Layout(c, {Rigid(text), Rigid(minWidth)}); };
  auto gap = gui::Spacer{12, 0};
  // Controls keep their own width; a dropdown widens itself.
  auto loose = [&](Context& c) {
    c.Constraints.Min.X = 0;
    return control(c);
  };
  auto row = [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    // The label and the gap are measured first, and the control gets the width that is left.
    return kRow.Layout(c, {Rigid(labelCol), Rigid(gap), gui::Flexed(1, loose)});
  };
  return gui::Inset{12, 0, 4, 0}.Layout(ctx, row);
}

Dimensions SettingsPanel::layoutSoundFileRow(Context& ctx, const gui::Theme& th,
                                             const std::string& label, gui::Clickable& browse,
                                             gui::Clickable& clear) {
  auto name = [&](Context& c) { return Value(c, th, label.empty() ? "Built-in chime" : label); };
  auto gap8 = gui::Spacer{8, 0};
  auto gap4 = gui::Spacer{4, 0};
  auto browseBtn = [&](Context& c) {
    return components::SmallSecondaryButton(c, th, browse, "Browse");
  };
  auto clearBtn = [&](Context& c) { return components::SmallGhostButton(c, th, clear, "Clear"); };
  // An empty label means the built-in chime is in use, so there is nothing to clear and the button
  // is left out.
  if (label.empty()) {
    return kRow.Layout(ctx, {Rigid(name), Rigid(gap8), Rigid(browseBtn)});
  }
  return kRow.Layout(ctx,
                     {Rigid(name), Rigid(gap8), Rigid(browseBtn), Rigid(gap4), Rigid(clearBtn)});
}

Dimensions SettingsPanel::layoutChannelSoundRows(Context& ctx, const gui::Theme& th) {
  // The row functions refer to these strings by reference, so the array must live until the column
  // below has been laid out. The index is captured by value, because the loop variable is gone by
  // the time a row is drawn.
  std::array<std::string, kChannelCount> labels;
  std::vector<std::function<Dimensions(Context&)>> rows;
  rows.reserve(kChannelCount);
  for (int i = 0; i < kChannelCount; ++i) {
    labels[i] = std::string(kChannelSounds[i].Name) + " Sound";
    rows.emplace_back([this, &th, &labels, i](Context& c) {
      auto sound = [&](Context& k) {
        return layoutSoundFileRow(k, th, incomingChannelLabels_[i], incomingChannelBtns_[i],
                                  incomingChannelClears_[i]);
      };
      return layoutSettingRow(c, th, labels[i], sound);
    });
  }
  std::vector<gui::FlexChild> children;
  // The children are made after the vector of rows is complete, so no later growth can move a row
  // that a child refers to.
  for (auto& r : rows) children.push_back(Rigid(r));
  return kColumn.Layout(ctx, children);
}

Dimensions SettingsPanel::layoutTestAlertRow(Context& ctx, const gui::Theme& th) {
  auto btn = [&](Context& c) {
    return components::SmallSecondaryButton(c, th, incomingTestBtn_, "Play test alert");
  };
  auto help = [&](Context& c) {
    return gui::Inset{4, 0, 0, 0}.Layout(c, [&](Context& k) {
      return Help(k, th, "Fires the same notification and sound a real order would.");
    });
  };
  auto control = [&](Context& c) { return kColumn.Layout(c, {Rigid(btn), Rigid(help)}); };
  return layoutSettingRow(ctx, th, "Test alert", control);
}

// The line takes only the room its text needs, none while the check says
// nothing. Its answer comes after a Sound or Notifications tap, so the room
// changes only once the pointer rests or leaves: no row moves under a tap.
Dimensions SettingsPanel::layoutAlertProblem(Context& ctx, const gui::Theme& th) {
  return alertBand_.Layout(ctx, [&](Context& c) {
    // Full width but no height, so the form closes up while there is nothing to report.
    if (alertProblem_.empty()) return Dimensions{{c.Constraints.Max.X, 0}, 0};
    return gui::Inset{8, 0, 4, 0}.Layout(c, [&](Context& k) {
      // The warning tone's text shade: the amber accent is too faint for a
      // paragraph on the light page.
      gui::TextStyle style = components::KitStyle(th, 14, 400, components::WarningColors(th).Text);
      style.MaxLines = kAlertProblemLines;
      return components::KitLabel(k, th, style, alertProblem_);
    });
  });
}

Dimensions SettingsPanel::layoutUnpairRow(Context& ctx, const gui::Theme& th, bool paired) {
  // One row with three states: a note when not paired, the unpair button when paired, and the
  // question with two buttons after the first press. The two flags come from Layout and
  // handleEvents; nothing is decided while drawing.
  auto control = [&](Context& c) -> Dimensions {
    if (!paired) return Value(c, th, "Not paired");
    if (!confirmUnpair_) {
      auto text = [&](Context& k) { return Value(k, th, "Connected to Brisko Vuzur"); };
      auto gap = gui::Spacer{0, 4};
      auto btn = [&](Context& k) {
        return components::SmallDangerButton(k, th, unpairBtn_, "Unpair Device");
      };
      return kColumn.Layout(c, {Rigid(text), Rigid(gap), Rigid(btn)});
    }
    auto warn = [&](Context& k) {
      return Text(k, th, 14, components::WarningColors(th).Text,
                  "Are you sure? You will need to re-pair this device.");
    };
    auto gap8v = gui::Spacer{0, 8};
    auto gap8h = gui::Spacer{8, 0};
    auto yes = [&](Context& k) {
      return components::DangerButton(k, th, unpairConfirmBtn_, "Unpair");
    };
    auto no = [&](Context& k) {
      return components::SecondaryButton(k, th, unpairCancelBtn_, "Cancel");
    };
    auto buttons = [&](Context& k) {
      return kRow.Layout(k, {Rigid(yes), Rigid(gap8h), Rigid(no)});
    };
    return kColumn.Layout(c, {Rigid(warn), Rigid(gap8v), Rigid(buttons)});
  };
  return layoutSettingRow(ctx, th, "Cloud Pairing", control);
}

Dimensions SettingsPanel::layoutDeviceNameRow(Context& ctx, const gui::Theme& th) {
  // Done before the field is drawn, so a name changed elsewhere shows in this same frame.
  syncDeviceNameField();
  const bool saving = rename_.Busy();
  auto field = [&](Context& c) {
    c.Constraints.Max.X = std::min(c.Constraints.Max.X, c.Dp(360));
    // The width was just capped, so the minimum is lowered along with it; a minimum above the
    // maximum would ask for an impossible size.
    c.Constraints.Min.X = std::min(c.Constraints.Min.X, c.Constraints.Max.X);
    return deviceNameField_.Layout(c, th);
  };
  auto gap8 = gui::Spacer{8, 0};
  auto save = [&](Context& c) {
    if (!saving) return components::SmallButton(c, th, saveDeviceNameBtn_, "Save");
    // While a rename runs, the button is drawn disabled. Enter in the field can still reach
    // saveDeviceName, which returns by itself while the action is busy.
    Context off = c.Disabled();
    return components::SmallButton(off, th, saveDeviceNameBtn_, "Saving...");
  };
  auto line = [&](Context& c) {
    // Room for the field at 360, the gap at 8 and the button at 80, so 448 dp in all, or the
    // available width when that is less.
    c.Constraints.Min.X = std::min(c.Constraints.Max.X, c.Dp(360) + c.Dp(8) + c.Dp(80));
    return kRow.Layout(c, {gui::Flexed(1, field), Rigid(gap8), Rigid(save)});
  };
  auto help = [&](Context& c) {
    return gui::Inset{4, 0, 0, 0}.Layout(c, [&](Context& k) {
      return Help(k, th, "How this till appears in Brisko Vuzur and on other tills.");
    });
  };
  auto control = [&](Context& c) { return kColumn.Layout(c, {Rigid(line), Rigid(help)}); };
  return layoutSettingRow(ctx, th, "Device Name", control);
}

Dimensions SettingsPanel::layoutBody(Context& ctx, const gui::Theme& th, bool paired) {
  auto section = [&](std::string_view title) {
    return [this, &th, title](Context& c) { return layoutSectionHeader(c, th, title); };
  };
  // The returned function keeps the control by reference. That is why each control below is a
  // named local: one built in place would be gone before the row is drawn. They all have to live
  // until formList_.Layout returns.
  auto row = [&](std::string_view label, auto& control) {
    return [this, &th, label, &control](Context& c) {
      return layoutSettingRow(c, th, label, control);
    };
  };
  auto dropdown = [&](components::Dropdown& d) {
    return [&th, &d](Context& c) {
      // Makes the dropdown fill the width left of its row; layoutSettingRow has set the minimum to
      // zero, so steppers and switches keep their own size.
      c.Constraints.Min.X = c.Constraints.Max.X;
      return d.Layout(c, th);
    };
  };
  auto stepper = [&](components::Stepper& s) {
    return [&th, &s](Context& c) { return s.Layout(c, th); };
  };
  auto toggle = [&](components::Toggle& t) {
    return [&th, &t](Context& c) { return t.Layout(c, th); };
  };
  auto gap4 = gui::Spacer{0, 4};
  auto gap8h = gui::Spacer{8, 0};

  auto sGeneral = section("GENERAL");
  auto cTheme = dropdown(themeDropdown_);
  auto rTheme = row("Theme", cTheme);
  auto cLevel = dropdown(logLevelDropdown_);
  auto rLevel = row("Log Level", cLevel);
  auto cDataDir = [&](Context& c) {
    auto path = [&](Context& k) { return Value(k, th, dataDirLabel_); };
    auto btn = [&](Context& k) {
      return components::SmallSecondaryButton(k, th, changeDirBtn_, "Change...");
    };
    return kColumn.Layout(c, {Rigid(path), Rigid(gap4), Rigid(btn)});
  };
  auto rDataDir = row("Data Directory", cDataDir);
  auto sPrinting = section("PRINTING");
  auto cCurrency = dropdown(currencyDropdown_);
  auto rCurrency = row("Default Currency", cCurrency);
  auto cLogo = [&](Context& c) {
    auto name = [&](Context& k) {
      return Value(k, th, logoField_.empty() ? "(none)" : logoField_);
    };
    auto change = [&](Context& k) {
      return components::SmallSecondaryButton(k, th, chooseLogoBtn_, "Change...");
    };
    auto clear = [&](Context& k) {
      return components::SmallSecondaryButton(k, th, clearLogoBtn_, "Clear");
    };
    auto buttons = [&](Context& k) {
      // Clear is offered just when there is a logo to clear.
      if (logoField_.empty()) return kRow.Layout(k, {Rigid(change)});
      return kRow.Layout(k, {Rigid(change), Rigid(gap8h), Rigid(clear)});
    };
    return kColumn.Layout(c, {Rigid(name), Rigid(gap4), Rigid(buttons)});
  };
  auto rLogo = row("Default Logo", cLogo);
  auto cLayout = dropdown(layoutDropdown_);
  auto rLayout = row("Default Layout", cLayout);
  auto cWorkers = stepper(workersStepper_);
  auto rWorkers = row("Spooler Workers", cWorkers);
  auto cRetries = stepper(maxRetryStepper_);
  auto rRetries = row("Max Retries", cRetries);
  auto sConnect = section("CONNECTIVITY");
  auto rPairing = [&](Context& c) { return layoutUnpairRow(c, th, paired); };
  auto rName = [&](Context& c) { return layoutDeviceNameRow(c, th); };
  auto sCheckout = section("CHECKOUT");
  auto cService = [&](Context& c) {
    auto t = [&](Context& k) { return serviceTypeToggle_.Layout(k, th); };
    auto help = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(k, [&](Context& h) {
        return Help(h, th,
                    "Show a Dine-in / Takeaway picker on the cart (only visible when a station is "
                    "configured).");
      });
    };
    return kColumn.Layout(c, {Rigid(t), Rigid(help)});
  };
  auto rService = row("Service type picker", cService);
  auto sIncoming = section("INCOMING ORDERS");
  auto cEnabled = toggle(incomingEnabledToggle_);
  auto rEnabled = row("Enable", cEnabled);
  auto cNotif = toggle(incomingNotifToggle_);
  auto rNotif = row("Notifications", cNotif);
  auto cSound = toggle(incomingSoundToggle_);
  auto rSound = row("Sound", cSound);
  auto cVolume = stepper(incomingVolumeStepper_);
  auto rVolume = row("Alert Volume (%)", cVolume);
  auto cRepeat = stepper(incomingRepeatStepper_);
  auto rRepeat = row("Repeat Alert (s, 0 = once)", cRepeat);
  auto cRaise = toggle(incomingRaiseToggle_);
  auto rRaise = row("Bring Window to Front", cRaise);
  auto cPoll = stepper(incomingPollStepper_);
  auto rPoll = row("Poll Interval (s)", cPoll);
  auto rTest = [&](Context& c) { return layoutTestAlertRow(c, th); };
  auto rAlertProblem = [&](Context& c) { return layoutAlertProblem(c, th); };
  auto cDefaultSound = [&](Context& c) {
    return layoutSoundFileRow(c, th, incomingSoundLabel_, incomingSoundBtn_,
                              incomingSoundClearBtn_);
  };
  auto rDefaultSound = row("Default Sound", cDefaultSound);
  auto rChannels = [&](Context& c) { return layoutChannelSoundRows(c, th); };
  auto sSystem = section("SYSTEM");
  auto cBoot = [&](Context& c) {
    auto t = [&](Context& k) { return autoStartToggle_.Layout(k, th); };
    auto help = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(k, [&](Context& h) {
        return Help(h, th, "Brisko Viza will start automatically when you log in");
      });
    };
    return kColumn.Layout(c, {Rigid(t), Rigid(help)});
  };
  auto rBoot = row("Start on boot", cBoot);
  // Made once, outside the row function that refers to it. Copy still works on the full id in
  // deviceIDLabel_.
  const std::string shortID = ShortDeviceID(deviceIDLabel_);
  auto cDeviceID = [&](Context& c) {
    auto id = [&](Context& k) { return Value(k, th, shortID); };
    auto copy = [&](Context& k) {
      return components::SmallSecondaryButton(k, th, copyDeviceIDBtn_, "Copy");
    };
    return kRow.Layout(c, {Rigid(id), Rigid(gap8h), Rigid(copy)});
  };
  auto rDeviceID = row("Device ID", cDeviceID);
  auto cVersion = [&](Context& c) { return Value(c, th, version_); };
  auto rVersion = row("Version", cVersion);
  auto rDivider = [&](Context& c) {
    return gui::Inset{24, 0, 0, 0}.Layout(c,
                                          [&](Context& k) { return components::Divider(k, th); });
  };
  auto rActions = [&](Context& c) {
    auto exportBtn = [&](Context& k) {
      return components::SmallSecondaryButton(k, th, exportDiagBtn_, "Export Diagnostics");
    };
    auto resetBtn = [&](Context& k) {
      return components::SmallDangerButton(k, th, resetDefaultsBtn_, "Reset to Defaults");
    };
    auto line = [&](Context& k) {
      // Without the full width there would be no free space to share out, and the two buttons
      // would sit side by side and not at opposite ends.
      k.Constraints.Min.X = k.Constraints.Max.X;
      return Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
          .Layout(k, {Rigid(exportBtn), Rigid(resetBtn)});
    };
    return gui::Inset{16, 0, 24, 0}.Layout(c, line);
  };

  // The order of this list is the order on screen. Rows for features the panel was not given are
  // left out and not drawn empty.
  std::vector<gui::FlexChild> children = {
      Rigid(sGeneral),  Rigid(rTheme), Rigid(rLevel),  Rigid(rDataDir), Rigid(sPrinting),
      Rigid(rCurrency), Rigid(rLogo),  Rigid(rLayout), Rigid(rWorkers), Rigid(rRetries),
  };
  // Without a connect module the whole section is missing. The name row also needs a pairing, and
  // its drawing code uses the module without testing it.
  if (connectModule_) {
    children.push_back(Rigid(sConnect));
    children.push_back(Rigid(rPairing));
    if (paired) children.push_back(Rigid(rName));
  }
  for (gui::FlexChild c : {Rigid(sCheckout), Rigid(rService), Rigid(sIncoming)}) {
    children.push_back(c);
  }
  // Placed between the section title and its first switch, so a warning about alerts is read
  // before the settings it concerns.
  if (alertProblemFn_) children.push_back(Rigid(rAlertProblem));
  for (gui::FlexChild c : {Rigid(rEnabled), Rigid(rNotif), Rigid(rSound), Rigid(rVolume),
                           Rigid(rRepeat), Rigid(rRaise), Rigid(rPoll)}) {
    children.push_back(c);
  }
  if (onTestAlert_) children.push_back(Rigid(rTest));
  for (gui::FlexChild c : {Rigid(rDefaultSound), Rigid(rChannels), Rigid(sSystem), Rigid(rBoot),
                           Rigid(rDeviceID), Rigid(rVersion), Rigid(rDivider), Rigid(rActions)}) {
    children.push_back(c);
  }
  // The form's scrollbar is drawn over it: the controls keep clear of it.
  auto element = [&](Context& c, int) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
        c, [&](Context& k) { return kColumn.Layout(k, children); });
  };
  // The form is handed over as a single element, so the list scrolls it as one tall piece and not
  // row by row.
  return formList_.Layout(ctx, 1, element);
}

}  // namespace viza::ui::settings
