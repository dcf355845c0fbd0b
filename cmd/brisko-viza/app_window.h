// The main window of a windowed run: it draws each frame (the gates of the
// mode chooser, pairing and sign-in screens, or the working layout), owns
// the navigation (the chosen and working modes, active screen, history),
// builds the theme, the sidebar and every screen, turns bus events into what
// staff see, keeps the window's size, state and theme across restarts, and
// runs the services it is handed (WindowServices, built before it by the
// process entry): it builds no service and reads the settings table only
// through the store's one helper.
//
// Lifecycle: constructed (nothing runs), running (Run started the hosted
// services), shut down. shutdown cancels the run context first, so a Run
// that begins after it starts nothing; lifecycleMu orders Run's start
// against the one stop sequence (stopRun: the screens, then the services;
// shutdown then hands over to OnClose, which stops the modules).
//
// Thread-safety: the constructor, the frame (layoutFrame and everything it
// calls: navigation, keys, theme, the sidebar's and screens' callbacks) and
// the window's configuration events belong to the toolkit's main thread,
// which is the frame task here. Bus handlers run on bus workers and change
// frame state only by posting closures that the next frame applies first,
// so a frame never sees a change half-made. Run runs on the window's own
// task; Show, RequestAttention and shutdown may be called from any thread,
// and shutdown does its work once whoever calls it first (the others wait
// for it). The destructor unsubscribes every handler before anything goes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/brisko-viza/window_services.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/store/store.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/motion.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/tray.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panel.h"
#include "internal/ui/sidebar.h"

namespace viza::auth {
class Module;
class UserPrefsRepo;
struct UserInfo;
}  // namespace viza::auth
namespace viza::checkout {
class Module;
namespace offline {
class Repo;
}  // namespace offline
}  // namespace viza::checkout
namespace viza::connect {
class Module;
}  // namespace viza::connect
namespace viza::incoming_orders {
class Module;
}  // namespace viza::incoming_orders
namespace viza::ui {
class TrayIcon;
}  // namespace viza::ui

namespace viza::entry {

namespace gui = ui::gui;
namespace components = ui::components;

// The mode the theme switched to.
inline constexpr events::Topic<std::string> kTopicThemeChanged{"ui.theme_changed"};

// Rows of the settings table the window keeps.
inline constexpr std::string_view kSettingTheme = "ui.theme";
inline constexpr std::string_view kSettingWindowWidth = "window_width";
inline constexpr std::string_view kSettingWindowHeight = "window_height";
inline constexpr std::string_view kSettingWindowMaximized = "window_maximized";

// A stored size write waits this long for the resize to stand still.
inline constexpr std::chrono::milliseconds kPersistSizeDelay{500};
inline constexpr std::chrono::milliseconds kPageChangeDuration{160};

struct AppWindowConfig {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Bus> EventBus;
  // Required.
  std::shared_ptr<config::Provider> Config;
  base::Logger Logger;
  std::shared_ptr<base::LevelVar> LogLevel;
  std::string Version;
  std::chrono::system_clock::time_point StartTime;
  // Runs the process shutdown; in a normal run it does not return.
  std::function<void()> OnClose;
  std::shared_ptr<connect::Module> ConnectModule;
  std::shared_ptr<auth::Module> AuthModule;
  std::shared_ptr<checkout::Module> CheckoutModule;
  std::shared_ptr<incoming_orders::Module> IncomingOrdersModule;
};

// Runs fn once after d on a task of its own unless the result is called
// first.
using AfterFunc =
    std::function<std::function<void()>(std::chrono::milliseconds d, std::function<void()> fn)>;

// What the running program builds itself; tests hand in their own.
struct AppWindowOptions {
  // Empty: a real timer.
  AfterFunc After;
  // The whole-window screens and the banner, each a ui::Panel. Unset: the
  // window's own screen; set to null: none. The mode chooser meets
  // ui::ModeChoice (a screen that does not is no chooser).
  std::optional<std::shared_ptr<ui::Panel>> ModeScreen;
  std::optional<std::shared_ptr<ui::Panel>> Splash;
  std::optional<std::shared_ptr<ui::Panel>> IncomingBanner;
  // The sign-in screen (meets ui::SignInFlow), only with an accounts
  // module. Unset: the window's own; set to null: none.
  std::optional<std::shared_ptr<ui::Panel>> Login;
};

// The window state restoreWindowState applied.
struct RestoredWindowState {
  bool Maximized = true;
  int WidthDp = 0;
  int HeightDp = 0;
};

// The first name, a blank, the last name's first character and a full stop;
// either name alone when the other is empty.
std::string displayName(std::string_view first, std::string_view last);

class AppWindow {
 public:
  // services outlives the window. app null: no toolkit window (the frame
  // is driven by its caller).
  AppWindow(AppWindowConfig cfg, WindowServices& services, gui::App* app,
            AppWindowOptions opts = {});
  // Owns the toolkit's application, which outlives everything else.
  AppWindow(AppWindowConfig cfg, WindowServices& services, std::unique_ptr<gui::App> app);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Enters the screen under its id, replacing one of the same id.
  void RegisterPanel(std::shared_ptr<ui::Panel> panel);
  // Starts the hosted services and waits until the window is destroyed or
  // shutdown ran; the error of the window's end (none for a normal close).
  base::Status Run();
  // Back to the windowed state and to the front.
  void Show();
  // Raises the window when it exists and has not the focus.
  void RequestAttention();
  // Stops everything once, then calls OnClose.
  void shutdown();

  // The toolkit's main loop: blocks the main thread until QuitMainLoop.
  void RunMainLoop();
  void QuitMainLoop();
  // What ends the process when the display goes away (gui::App); nothing
  // without a toolkit.
  void OnDisplayLost(std::function<void(std::string_view why)> fn);

  // Ends the tray; empty until SetupTray sets it, and without a tray.
  std::function<void()> TrayEnd;

  // ---- The frame (main thread) ----
  gui::Dimensions layoutFrame(gui::Context& ctx);
  void switchPanel(const std::string& id) { switchPanelWithHistory(id, true); }
  void switchPanelWithHistory(const std::string& id, bool record);
  void navigateBack();
  void navigateForward();
  void handleGlobalKeys(gui::Context& ctx);
  void toggleTheme();
  void setThemeMode(std::string_view mode);
  // Acts on what the sidebar reports was clicked (the frame, before the
  // sidebar draws).
  void handleSidebarClicks(const ui::SidebarClicks& clicks);
  // Makes `mode` the working mode: the sidebar is handed its table and the
  // mode's first screen is shown.
  void setWorkingMode(const ui::AppMode& mode);
  // The mode link's switch: the working mode, and the chosen one when staff
  // have chosen, become `mode`, stored as the staff member's last mode.
  void handleModeSwitch(const ui::AppMode& mode);
  // Signs out on a task of its own (the cloud is told first): a press while
  // it runs is that sign-out.
  void handleSwitchUser();
  bool SigningOut() const { return signOut_ && signOut_->Busy(); }
  void handleSwitchStore();
  void handleChangeMode();
  // Reprints the last receipt on a task of its own: a press while one runs
  // is that one; a failure reaches the notice board.
  void handleReprintLastReceipt();
  // The saved size and mode into restored_, before the window exists.
  void readWindowState();
  void restoreWindowState();
  void persistSize(int widthDp, int heightDp);
  void persistMaximized(bool maximized);
  // A settings row of the window is being written or waits to be.
  bool WritingSettings() const {
    return !settingsToWrite_.empty() || lastModeToWrite_ ||
           (settingsWrite_ && settingsWrite_->Busy());
  }
  // The last receipt's reprint is running.
  bool Reprinting() const { return reprintLast_ && reprintLast_->Busy(); }
  // Counts on the caller's task, then posts the badge.
  void refreshOfflineBadge();
  // What the permissions handler posts: the mode link, and the working mode
  // and screen until a mode is chosen.
  void applyPermissions(bool checkout, bool tools, const std::string& lastMode);
  // The paired callback of the pairing screen.
  void onPaired();
  // The offline orders screen's request to show an order.
  void openOfflineOrder(const std::string& orderID);

  // ---- What the frame shows, for its tests (main thread) ----
  const std::string& ActiveID() const { return nav_.Active; }
  const std::vector<std::string>& NavHistory() const { return nav_.History; }
  int NavPos() const { return nav_.Pos; }
  ui::Sidebar& Sidebar() { return sidebar_; }
  const ui::BriskoTheme& Theme() const { return theme_; }
  const ui::AppMode& ModeChosen() const { return nav_.Chosen; }
  const ui::AppMode& WorkingMode() const { return nav_.Working; }
  bool ShowStoreSelector() const { return showStoreSelector_; }
  bool IsPaired() const { return isPaired_.load(); }
  bool Focused() const { return focused_.load(); }
  std::shared_ptr<ui::Panel> PanelFor(std::string_view id) const;
  std::vector<std::string> PanelIDs() const;
  const RestoredWindowState& Restored() const { return restored_; }
  WindowServices& Services() const { return services_; }
  // The notices the screens' actions left for staff.
  gui::NoticeBoard& Notices() const { return frame_->Notices(); }
  // The toolkit window, or null.
  const std::shared_ptr<gui::Window>& ToolkitWindow() const { return window_; }

  // Applies what bus handlers posted (the frame does this first).
  void applyPosted();

 private:
  friend void SetupTray(AppWindow& window);
  friend void SetupTray(AppWindow& window, std::unique_ptr<gui::Tray> tray);

  void registerScreens();
  void buildIncomingOrders();
  void subscribeOfflineBadge();
  void buildCloudScreens();
  void subscribeAccounts();
  void subscribeUpdater();
  void post(std::function<void()> fn);
  void invalidate();
  void onWindowEvent(const gui::WindowEvent& e);
  // The one stop sequence: the screens (handlers off, posted work dropped,
  // the screens' subscriptions ended), then the services Run started.
  void stopRun();
  // The window's own rows (theme, maximised), written on a task in the
  // order set; the stop writes what no task took yet.
  void writeSetting(std::string_view key, std::string_view value);
  void writePendingSettings();
  void writeSettingsNow();
  void requestUpdateInstall();
  void requestUpdateRetry();
  void resetModeChooser();
  gui::Dimensions layoutWorking(gui::Context& ctx);
  bool inSidebar(std::string_view id) const;
  // The one writer of the working mode, handing the sidebar its table.
  void showWorkingTable(const ui::AppMode& mode);
  // The first frame past a choice's gates enters it.
  void enterChosenMode();
  bool mayUseBothModes() const;
  gui::Dimensions layoutActive(gui::Context& ctx);
  // The oldest unseen notice of the screens' actions, with its Dismiss;
  // nothing when there is none.
  gui::Dimensions layoutBanners(gui::Context& ctx);
  gui::Dimensions layoutNotices(gui::Context& ctx);

  std::unique_ptr<gui::App> ownedApp_;
  AppWindowConfig cfg_;
  AppWindowOptions opts_;
  base::Logger log_;
  std::shared_ptr<gui::Window> window_;
  gui::App* app_ = nullptr;
  ui::BriskoTheme theme_;
  ui::Sidebar sidebar_;

  mutable std::mutex mu_;  // panels_
  std::map<std::string, std::shared_ptr<ui::Panel>, std::less<>> panels_;
  // The navigation, owned here alone; the sidebar is handed the working
  // table and the active item and holds no mode. Two modes, since they
  // differ before a choice and in a window without a chooser:
  //  - Chosen, the chooser's answer: empty until staff choose, and again
  //    after Change Mode, a sign-out or a revocation. It decides which gates
  //    cover the window (chooser, pairing, sign-in); a choice is entered on
  //    the first frame past them (ChoiceEntered).
  //  - Working, the mode whose table and screens are shown: the chosen mode
  //    once entered, the mode link's, or until a choice what permissions
  //    allow (tools at start).
  struct Navigation {
    ui::AppMode Chosen;
    bool ChoiceEntered = false;
    ui::AppMode Working{ui::kModeTools};
    std::string Active;
    std::vector<std::string> History;
    int Pos = -1;
  } nav_;
  gui::Metric lastMetric_;
  std::function<void()> persistCancel_;
  std::optional<bool> lastMaximized_;
  components::Tween pageFX_;
  RestoredWindowState restored_;

  WindowServices& services_;

  // The checkout module's, while it has one.
  checkout::offline::Repo* offlineRepo_ = nullptr;
  std::unique_ptr<ui::TrayIcon> trayIcon_;
  std::shared_ptr<ui::Panel> modeScreen_;
  ui::ModeChoice* modeChoice_ = nullptr;  // modeScreen_'s
  std::shared_ptr<ui::Panel> splash_;
  std::shared_ptr<ui::Panel> loginScreen_;
  ui::SignInFlow* signIn_ = nullptr;  // loginScreen_'s
  std::shared_ptr<ui::Panel> incomingBanner_;
  // The screen that draws a row above every screen (the duties banner); it
  // lives in panels_.
  std::shared_ptr<ui::FrameBanner> frameBanner_;
  gui::Clickable noticeSeen_;
  // The banners and notices above the screen keep their height while staff
  // work under them.
  gui::HeldBand band_;
  int lastHeight_ = 0;
  // Cleared before the window goes: the module outlives it.
  bool attentionHookSet_ = false;
  std::shared_ptr<connect::Module> connectModule_;
  std::shared_ptr<auth::Module> authModule_;

  bool showStoreSelector_ = false;

  base::CancelContext run_;
  std::mutex lifecycleMu_;
  std::once_flag shutdownOnce_;
  base::Signal wake_;  // destroyed, or shut down
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> isPaired_{false};
  std::atomic<bool> focused_{false};

  // Where handlers and screens post and ask for frames: the toolkit window,
  // or without one the headless frame that applyPosted drains.
  std::shared_ptr<gui::QueuedFrame> headless_;
  std::shared_ptr<gui::Frame> frame_;
  std::unique_ptr<gui::Action<void>> settingsWrite_;
  // Key and value, a key once with its last value.
  std::vector<std::pair<std::string, std::string>> settingsToWrite_;
  // The staff member's last mode, written by the same action after the rows.
  struct lastModeWrite {
    std::shared_ptr<auth::UserPrefsRepo> prefs;
    std::string key, mode;
  };
  std::optional<lastModeWrite> lastModeToWrite_;
  std::unique_ptr<gui::Action<std::optional<std::string>>> reprintLast_;
  std::unique_ptr<gui::Action<void>> signOut_;
  std::vector<events::Unsubscribe> unsubs_;
  std::vector<events::Unsubscribe> updateUnsubs_;
};

// Built on the main thread after every module is initialised: the
// toolkit's application, then the window.
base::Result<std::unique_ptr<AppWindow>> NewAppWindow(AppWindowConfig cfg,
                                                      WindowServices& services);

// Starts the desktop's tray with its Show and Quit items and sets TrayEnd;
// without a tray host the program carries on without one.
void SetupTray(AppWindow& window);
void SetupTray(AppWindow& window, std::unique_ptr<gui::Tray> tray);

}  // namespace viza::entry
