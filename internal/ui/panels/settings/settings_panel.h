// The device settings screen (tools mode): one scrolling page of labelled
// rows under six section headers. Every change is written at once through
// the writable configuration; the theme and the log level take effect at
// once, spooler workers, incoming orders on or off, the data directory and a
// reset ask for a restart. It also shows the pairing state, renames and
// unpairs the till, switches start at log-in, copies a default logo, picks
// alert sounds, plays a test alert, exports diagnostics and resets the
// settings.
//
// A changed control's value is written off the frame, one write per change
// in the order staff made them (the "Save setting" action runs the head of a
// queue). A write the configuration refuses or cannot make puts the control
// back to the value in force and says why in the status line.
//
// Everything else that waits on staff, disk or the cloud (dialogs, the logo
// copy, start at log-in, the archive, unpair, rename, the test alert) is an
// action of its control: a press while it runs is that run (one dialog, one
// archive, one alert), and its outcome is shown by its reply on the frame,
// so the frame alone owns what it draws. Stop cancels them (open dialogs
// close as cancelled), waits for them and writes the changes still queued.
//
// Thread-safety: Layout and everything it calls belong to the frame task;
// Stop and the destructor may run on any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "internal/platform/autostart.h"
#include "internal/store/store.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/settings/settings_keys.h"

namespace viza::connect {
class Module;
}  // namespace viza::connect

namespace viza::ui::settings {

inline constexpr std::chrono::seconds kUnpairLimit{10};
inline constexpr std::chrono::seconds kRenameLimit{15};

inline constexpr std::string_view kRestartText = "Some changes require a restart to take effect.";
// The header's notice box: lines of 14-sp text (the restart notice, then
// the status line in the rest).
inline constexpr int kNoticeBoxLines = 4;
inline constexpr float kNoticeLineSp = 19;
// The alert check's line in the form: at most this many lines, "…" past them.
inline constexpr int kAlertProblemLines = 3;
inline constexpr gui::Color kAmber = gui::Rgb(0xF59E0B);
inline constexpr gui::Color kStatusGreen = gui::Rgb(0x10B981);
inline constexpr gui::Color kStatusRed = gui::Rgb(0xEF4444);

using FileChooser = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& title, const std::vector<std::string>& exts)>;
using FolderChooser =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& title)>;
using DiagnosticsExporter = std::function<base::Result<std::string>(
    const std::string& configPath, store::Store* db, const std::string& version, base::Time start)>;

struct SettingsOptions {
  // Only passed on to the diagnostics export; may be null.
  store::Store* Store = nullptr;
  // Changed at once when a log level is picked; may be null.
  std::shared_ptr<base::LevelVar> LogLevel;
  std::string Version;
  base::Time StartTime;
  // Applies "light" or "dark" to the window; may be empty.
  std::function<void(const std::string& mode)> OnThemeChange;
  // Null: the system's start-at-log-in entry.
  std::shared_ptr<platform::AutoStartManager> Autostart;
  // Null: no connectivity section.
  std::shared_ptr<connect::Module> ConnectModule;
  // Empty: no test alert row.
  std::function<base::Status()> OnTestAlert;
  // What would stop new-order alerts from sounding or showing, in words
  // (empty: nothing would). Asked off the frame when the page is first drawn,
  // after a test alert and when Sound or Notifications changes; the page
  // keeps the answer on a line of its own. Unset: no line.
  std::function<std::string()> AlertProblem;
  // Where "Copy" puts the device id; null: nowhere.
  gui::Clipboard* Clipboard = nullptr;
  // Empty: the platform's dialogs and the real export.
  FileChooser OpenFile;
  FolderChooser OpenFolder;
  DiagnosticsExporter Export;
};

class SettingsPanel final : public Panel, public Stoppable {
 public:
  // cfg and frame outlive the panel.
  SettingsPanel(config::WritableProvider& cfg, gui::Frame& frame, base::Logger logger,
                SettingsOptions opts);
  ~SettingsPanel() override;
  SettingsPanel(const SettingsPanel&) = delete;
  SettingsPanel& operator=(const SettingsPanel&) = delete;

  std::string ID() const override { return "settings"; }
  std::string Title() const override { return "Settings"; }
  std::string Icon() const override { return "settings"; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  // "Save" or Enter in the device-name field.
  void saveDeviceName();

  // What the next frame shows, for tests.
  const std::string& StatusMsg() const { return statusMsg_; }
  // The standing line of alerts that cannot sound or show; empty: none.
  const std::string& AlertProblemLine() const { return alertProblem_; }
  bool StatusErr() const { return statusErr_; }
  bool NeedsRestart() const { return needsRestart_; }
  bool Saving() const { return rename_.Busy(); }
  components::TextField& DeviceNameField() { return deviceNameField_; }
  // Actions (other than the setting writes) started and not yet answered on
  // the frame (frame task).
  int RunningTasks() const;
  // Changes not yet written (frame task).
  bool Writing() const;

 private:
  void loadCurrentValues();
  void handleEvents(gui::Context& ctx);
  void setStatus(std::string msg, bool err);
  // One change: written after those before it; on the frame, saved runs
  // once it is in force, and a refused or failed one puts the control back.
  struct settingWrite {
    std::string key;
    std::string label;
    std::function<base::Status(config::WritableProvider&)> write;
    std::function<void()> saved;
    // The status line's words for a failure; empty: "<label> not saved: ".
    std::string failed;
  };
  void change(std::string_view key, std::string label, config::Value v,
              std::function<void()> saved = {});
  void queueWrite(settingWrite w);
  void pumpWrites();
  void writeAnswered(const settingWrite& w, const base::Status& st);
  // The control of key shows the value in force again, unless a later
  // change of it is still queued.
  void showInForce(std::string_view key);

  void startAutoStart(bool on);
  void changeDataDir();
  void chooseLogo();
  void clearLogo();
  void pickSoundFile(std::string key, int label);
  void exportDiag();
  void doUnpair();
  void runTestAlert();
  void checkAlerts();
  void resetDefaults();
  void syncDeviceNameField();

  void showThemeInForce(const gui::Theme& th);
  gui::Dimensions layoutBody(gui::Context& ctx, const gui::Theme& th, bool paired);
  gui::Dimensions layoutSectionHeader(gui::Context& ctx, const gui::Theme& th,
                                      std::string_view title);
  gui::Dimensions layoutSettingRow(gui::Context& ctx, const gui::Theme& th, std::string_view label,
                                   gui::WidgetRef control);
  gui::Dimensions layoutNotices(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutStatusMsg(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutRestartBanner(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutTestAlertRow(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutAlertProblem(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutSoundFileRow(gui::Context& ctx, const gui::Theme& th,
                                     const std::string& label, gui::Clickable& browse,
                                     gui::Clickable& clear);
  gui::Dimensions layoutChannelSoundRows(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutUnpairRow(gui::Context& ctx, const gui::Theme& th, bool paired);
  gui::Dimensions layoutDeviceNameRow(gui::Context& ctx, const gui::Theme& th);

  config::WritableProvider& cfg_;
  store::Store* store_;
  base::Logger logger_;
  gui::Frame& window_;
  std::shared_ptr<base::LevelVar> logLevel_;
  std::string version_;
  base::Time startTime_;
  std::function<void(const std::string&)> onThemeChange_;
  std::shared_ptr<platform::AutoStartManager> autostart_;
  gui::Clipboard* clipboard_;
  FileChooser openFile_;
  FolderChooser openFolder_;
  DiagnosticsExporter export_;

  components::Dropdown themeDropdown_;
  components::Dropdown logLevelDropdown_;
  std::string dataDirLabel_;
  gui::Clickable changeDirBtn_;
  components::Dropdown currencyDropdown_;
  std::string logoField_;
  gui::Clickable chooseLogoBtn_;
  gui::Clickable clearLogoBtn_;
  components::Dropdown layoutDropdown_;
  components::Stepper workersStepper_;
  components::Stepper maxRetryStepper_;
  components::Toggle autoStartToggle_;
  std::string deviceIDLabel_;
  gui::Clickable copyDeviceIDBtn_;
  std::shared_ptr<connect::Module> connectModule_;
  gui::Clickable unpairBtn_;
  bool confirmUnpair_ = false;
  gui::Clickable unpairConfirmBtn_;
  gui::Clickable unpairCancelBtn_;
  components::TextField deviceNameField_;
  gui::Clickable saveDeviceNameBtn_;
  std::string deviceNameSynced_;
  components::Toggle serviceTypeToggle_;
  components::Toggle incomingEnabledToggle_;
  components::Toggle incomingNotifToggle_;
  components::Toggle incomingSoundToggle_;
  components::Stepper incomingPollStepper_;
  components::Stepper incomingRepeatStepper_;
  components::Stepper incomingVolumeStepper_;
  components::Toggle incomingRaiseToggle_;
  std::string incomingSoundLabel_;
  gui::Clickable incomingSoundBtn_;
  gui::Clickable incomingSoundClearBtn_;
  gui::Clickable incomingTestBtn_;
  std::function<base::Status()> onTestAlert_;
  std::function<std::string()> alertProblemFn_;
  // Frame: the last answer taken (checks run one at a time, and one asked
  // for meanwhile follows, so an older answer never replaces a newer one).
  std::string alertProblem_;
  // The line's room: it changes only while the pointer rests or is away.
  gui::HeldBand alertBand_;
  bool alertChecked_ = false;
  bool alertCheckAgain_ = false;
  std::array<std::string, kChannelCount> incomingChannelLabels_;
  std::array<gui::Clickable, kChannelCount> incomingChannelBtns_;
  std::array<gui::Clickable, kChannelCount> incomingChannelClears_;
  gui::Clickable exportDiagBtn_;
  gui::Clickable resetDefaultsBtn_;
  bool needsRestart_ = false;
  std::string statusMsg_;
  bool statusErr_ = false;
  gui::List formList_;
  bool initialized_ = false;

  // Changes not yet written, the head being written (guarded: Stop writes
  // what is left).
  mutable std::mutex writesMu_;
  std::deque<settingWrite> writes_;
  gui::Action<void> write_;

  // One per control; a dialog's result is the path chosen, empty when
  // cancelled.
  gui::Action<void> autostartAct_;
  // The switch flipped again while the last flip was applied.
  std::optional<bool> autostartNext_;
  gui::Action<std::string> dataDirAct_;
  gui::Action<std::string> logoAct_;
  gui::Action<std::string> soundAct_;
  gui::Action<std::string> exportAct_;
  gui::Action<void> unpairAct_;
  gui::Action<void> alertAct_;
  gui::Action<std::string> alertCheck_;
  gui::Action<std::string> rename_;
};

}  // namespace viza::ui::settings
