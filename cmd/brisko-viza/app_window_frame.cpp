// The frame: its gates and the working layout, navigation and its keys, the
// theme switch, the sidebar's account and mode actions, the reprint, and the
// window's stored size, state and theme.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "cmd/brisko-viza/app_window.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/reprint.h"
#include "internal/modules/updater/module.h"
#include "internal/platform/sysinfo.h"
#include "internal/store/settings.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/incoming_banner.h"

namespace viza::entry {

namespace gui = ui::gui;

namespace {

constexpr std::string_view kScreenDashboard = "dashboard";
constexpr std::string_view kScreenCheckout = "checkout";
// The window height from which the banners above the screens show whole.
constexpr float kRoomyHeightDp = 900;

// The first entry of the mode's table, shown when the mode is entered.
std::string firstScreen(std::string_view mode) {
  return std::string(mode == ui::kModeCheckout ? kScreenCheckout : kScreenDashboard);
}

// A stored size, or 0 when it is missing or does not read as a number.
int StoredSize(store::Settings& settings, std::string_view key) {
  auto v = settings.GetInt(base::Background(), key);
  if (!v.ok() || !v->has_value() || **v < 0 || **v > std::numeric_limits<int>::max()) return 0;
  return int(**v);
}

}  // namespace

// ---- The frame ----------------------------------------------------------

gui::Dimensions AppWindow::layoutFrame(gui::Context& ctx) {
  applyPosted();
  lastMetric_ = ctx.Metric;
  const gui::Theme& th = *theme_.Theme;
  const components::Palette pal = components::PaletteFor(th);
  gui::PaintColor(*ctx.Ops, pal.Background);
  ctx.ScrollThumb = components::ScrollThumb(th);
  const gui::Point full = ctx.Constraints.Max;
  auto cover = [&](ui::Panel& s) {
    gui::Context c = ctx;
    c.Constraints = gui::Constraints::Exact(full);
    s.Layout(c, th);
    return gui::Dimensions{full, 0};
  };
  const bool signedIn =
      authModule_ && authModule_->State() && authModule_->State()->IsAuthenticated();
  auto pairingGate = [&]() { return !isPaired_.load() && splash_ != nullptr; };
  auto signInGate = [&]() {
    return loginScreen_ != nullptr && authModule_ != nullptr && (!signedIn || showStoreSelector_);
  };

  // The mode chooser.
  if (modeChoice_ && nav_.Chosen.empty() && !showStoreSelector_) {
    std::optional<ui::AppMode> choice = modeChoice_->TakeChoice();
    if (!choice) return cover(*modeScreen_);
    nav_.Chosen = *choice;
    nav_.ChoiceEntered = false;
    ctx.Invalidate();
  }
  if (pairingGate()) return cover(*splash_);
  // Tools mode asks for no sign-in.
  if (nav_.Chosen != ui::kModeTools && signInGate()) return cover(*loginScreen_);
  // A choice is entered on the first frame past its gates, so its first
  // screen is shown (and counted as viewed) only once staff can see it.
  if (!nav_.Chosen.empty() && !nav_.ChoiceEntered) enterChosenMode();
  // Nothing shown yet (the first entry into the working mode without a
  // choice): the mode's first screen rather than an empty area.
  if (nav_.Active.empty()) switchPanel(firstScreen(nav_.Working));

  handleGlobalKeys(ctx);
  gui::Dimensions d = layoutWorking(ctx);
  // The dashboard's figures ask for their own frames when they change; only
  // its uptime, in whole seconds, moves by itself. A frame a second keeps it
  // current without repainting an idle till sixty times a second.
  if (nav_.Active == kScreenDashboard) ctx.InvalidateAt(ctx.Now + std::chrono::seconds(1));
  return d;
}

gui::Dimensions AppWindow::layoutWorking(gui::Context& ctx) {
  const gui::Theme& th = *theme_.Theme;
  const components::Palette pal = components::PaletteFor(th);
  if (connectModule_) sidebar_.Connected = connectModule_->CloudConnected();
  const int height = ctx.Constraints.Max.Y;
  lastHeight_ = height;
  // What was clicked is acted on before the sidebar draws, so this frame
  // shows its result.
  handleSidebarClicks(sidebar_.Clicks(ctx));
  sidebar_.SigningOut = SigningOut();
  auto side = [&](gui::Context& c) { return sidebar_.Layout(c, th); };
  auto divider = [&](gui::Context& c) {
    gui::Color col = pal.Divider;
    col.A = std::uint8_t(col.A / 2);
    gui::Point size{c.Dp(1), height};
    gui::Context cc = c;
    cc.Constraints = gui::Constraints::Exact(size);
    return gui::FillMin(cc, col);
  };
  auto content = [&](gui::Context& c) {
    gui::Point size = c.Constraints.Max;
    c.Constraints = gui::Constraints::Exact(size);
    auto banners = [&](gui::Context& cc) {
      return band_.Layout(cc, [&](gui::Context& b) { return layoutBanners(b); });
    };
    auto active = [&](gui::Context& cc) { return layoutActive(cc); };
    return gui::Flex{.Axis = gui::Axis::kVertical}.Layout(
        c, {gui::Rigid(banners), gui::Flexed(1, active)});
  };
  gui::Context c = ctx;
  c.Constraints = gui::Constraints::Exact(ctx.Constraints.Max);
  return gui::Flex{}.Layout(c, {gui::Rigid(side), gui::Rigid(divider), gui::Flexed(1, content)});
}

gui::Dimensions AppWindow::layoutBanners(gui::Context& ctx) {
  const gui::Theme& th = *theme_.Theme;
  // Below this height the banners take one line, side by side, so the sell
  // screen keeps its cart lines and pay button in view.
  const bool compact = lastHeight_ < ctx.Dp(kRoomyHeightDp);
  auto* orders = dynamic_cast<ui::IncomingBanner*>(incomingBanner_.get());
  if (orders) orders->SetCompact(compact);
  auto incoming = [&](gui::Context& cc) {
    return incomingBanner_ ? incomingBanner_->Layout(cc, th) : gui::Dimensions{};
  };
  auto notices = [&](gui::Context& cc) { return layoutNotices(cc); };
  if (!compact) {
    auto duties = [&](gui::Context& cc) {
      return frameBanner_ ? frameBanner_->Banner(cc, th) : gui::Dimensions{};
    };
    return gui::Flex{.Axis = gui::Axis::kVertical}.Layout(
        ctx, {gui::Rigid(incoming), gui::Rigid(duties), gui::Rigid(notices)});
  }
  const int width = ctx.Constraints.Max.X;
  if (orders == nullptr || !orders->HeaderOnly() || !frameBanner_) {
    auto duties = [&](gui::Context& cc) -> gui::Dimensions {
      if (!frameBanner_) return {};
      return gui::Inset{8, 24, 0, 24}.Layout(
          cc, [&](gui::Context& b) { return frameBanner_->CompactBanner(b, th); });
    };
    return gui::Flex{.Axis = gui::Axis::kVertical}.Layout(
        ctx, {gui::Rigid(incoming), gui::Rigid(duties), gui::Rigid(notices)});
  }
  // One shared row: the orders' header, then the duties line at its end;
  // either alone takes the whole width. Both rows are as tall, so one coming
  // or going moves nothing below.
  auto row = [&](gui::Context& cc) {
    // The orders take the whole line while the duties have nothing to say.
    const int dutiesW = frameBanner_->ShowsBanner() ? std::min(width * 2 / 5, cc.Dp(340)) : 0;
    gui::Context o = cc;
    o.Constraints = {{width - dutiesW, 0}, {width - dutiesW, cc.Constraints.Max.Y}};
    gui::Macro m = cc.Ops->Record();
    const gui::Dimensions od = incoming(o);
    gui::CallOp ordersOps = m.Stop();
    const bool hasOrders = od.Size.Y > 0;
    gui::Context d = cc;
    const int dw = hasOrders ? dutiesW : width;
    d.Constraints = {{dw, 0}, {dw, cc.Constraints.Max.Y}};
    gui::Macro dm = cc.Ops->Record();
    const gui::Dimensions dd =
        gui::Inset{0, hasOrders ? 8.f : 24.f, 0, hasOrders ? 0.f : 24.f}.Layout(
            d, [&](gui::Context& b) { return frameBanner_->CompactBanner(b, th); });
    gui::CallOp dutiesOps = dm.Stop();
    const int h = std::max(od.Size.Y, dd.Size.Y);
    if (hasOrders) ordersOps.Add(*cc.Ops);
    if (dd.Size.Y > 0) {
      gui::OpStack at =
          gui::PushOffset(*cc.Ops, {hasOrders ? width - dutiesW : 0, (h - dd.Size.Y) / 2});
      dutiesOps.Add(*cc.Ops);
      at.Pop();
    }
    return gui::Dimensions{{h > 0 ? width : 0, h}, 0};
  };
  return gui::Flex{.Axis = gui::Axis::kVertical}.Layout(ctx,
                                                        {gui::Rigid(row), gui::Rigid(notices)});
}

gui::Dimensions AppWindow::layoutNotices(gui::Context& ctx) {
  gui::NoticeBoard& board = frame_->Notices();
  std::optional<gui::Notice> n = board.Oldest();
  if (n && noticeSeen_.Clicked(ctx)) {
    board.Seen(n->ID);
    n = board.Oldest();
    ctx.Invalidate();
  }
  if (!n) return gui::Dimensions{};
  const gui::Theme& th = *theme_.Theme;
  std::string where = n->Source;
  if (const size_t more = board.Count() - 1; more > 0) {
    where += fmt::format(" \u00b7 {} more", more);
  }
  auto dismiss = [&](gui::Context& c) {
    return components::SmallButton(c, th, noticeSeen_, "Dismiss");
  };
  return gui::Inset{.Top = 12, .Right = 24, .Bottom = 0, .Left = 24}.Layout(
      ctx, [&](gui::Context& c) {
        return components::StatusBanner(c, th,
                                        n->Problem ? components::ToneDanger : components::ToneInfo,
                                        n->Text, where, gui::WidgetRef(dismiss));
      });
}

gui::Dimensions AppWindow::layoutActive(gui::Context& ctx) {
  const gui::Point area = ctx.Constraints.Max;
  std::shared_ptr<ui::Panel> panel = PanelFor(nav_.Active);
  if (!panel) return gui::Dimensions{area, 0};
  gui::Inset inset = nav_.Active == kScreenCheckout
                         ? gui::Inset::Uniform(16)
                         : gui::Inset{.Top = 20, .Right = 24, .Bottom = 24, .Left = 24};
  const float v = pageFX_.Value(ctx, 1.0f, kPageChangeDuration);
  const int shift = int(float(ctx.Dp(8)) * (1.0f - v));
  const gui::Theme& th = *theme_.Theme;
  auto screen = [&](gui::Context& c) {
    c.Constraints = gui::Constraints::Exact(c.Constraints.Max);
    return panel->Layout(c, th);
  };
  auto shifted = [&](gui::Context& c) {
    gui::Dimensions d = gui::AtOffset(c, {shift, 0}, screen);
    return gui::Dimensions{c.Constraints.Max, d.Baseline};
  };
  gui::Context c = ctx;
  c.Constraints = gui::Constraints::Exact(area);
  inset.Layout(c, shifted);
  return gui::Dimensions{area, 0};
}

bool AppWindow::inSidebar(std::string_view id) const {
  return std::ranges::any_of(sidebar_.Items,
                             [&](const ui::NavItem& it) { return it.PanelID == id; });
}

void AppWindow::showWorkingTable(const ui::AppMode& mode) {
  nav_.Working = mode;
  sidebar_.ShowTable(mode);
}

void AppWindow::setWorkingMode(const ui::AppMode& mode) {
  showWorkingTable(mode);
  switchPanel(firstScreen(mode));
}

void AppWindow::enterChosenMode() {
  nav_.ChoiceEntered = true;
  if (nav_.Chosen == ui::kModeCheckout) {
    if (nav_.Working == ui::kModeCheckout) return;
    setWorkingMode(nav_.Chosen);
    sidebar_.IsLoggedIn = true;
    sidebar_.ShowSwitcher = mayUseBothModes();
  } else if (nav_.Chosen == ui::kModeTools) {
    // Also when tools is the working mode already (at start, after a
    // sign-out) but the screen shown is none of its table's.
    if (nav_.Working == ui::kModeTools && inSidebar(nav_.Active)) return;
    setWorkingMode(nav_.Chosen);
    sidebar_.ShowSwitcher = false;
  }
}

bool AppWindow::mayUseBothModes() const {
  std::shared_ptr<auth::PermissionChecker> checker =
      authModule_ ? authModule_->Permissions() : nullptr;
  // Until permissions are known the switcher shows; the permissions handler
  // sets it once they are.
  if (!checker) return true;
  return checker->CanAccessCheckoutMode() && checker->CanAccessToolsMode();
}

// ---- Navigation ---------------------------------------------------------

void AppWindow::switchPanelWithHistory(const std::string& id, bool record) {
  const bool changed = id != nav_.Active;
  nav_.Active = id;
  if (changed) pageFX_.Reset(0);
  sidebar_.Select(id);
  if (record) {
    const int last = int(nav_.History.size()) - 1;
    if (nav_.Pos >= 0 && nav_.Pos < last) nav_.History.resize(std::size_t(nav_.Pos) + 1);
    if (!(!nav_.History.empty() && nav_.Pos >= 0 && nav_.History[std::size_t(nav_.Pos)] == id)) {
      nav_.History.push_back(id);
      nav_.Pos = int(nav_.History.size()) - 1;
    }
  }
  std::shared_ptr<ui::Panel> panel = PanelFor(id);
  if (panel) {
    if (changed && authModule_ && authModule_->State()) {
      authModule_->State()->Analytics().Screen(id);
    }
    if (auto* r = dynamic_cast<ui::Refreshable*>(panel.get())) r->Refresh();
  }
  invalidate();
}

void AppWindow::navigateBack() {
  if (nav_.Pos < 1) return;
  --nav_.Pos;
  switchPanelWithHistory(nav_.History[std::size_t(nav_.Pos)], false);
}

void AppWindow::navigateForward() {
  if (nav_.Pos >= int(nav_.History.size()) - 1) return;
  ++nav_.Pos;
  switchPanelWithHistory(nav_.History[std::size_t(nav_.Pos)], false);
}

void AppWindow::handleGlobalKeys(gui::Context& ctx) {
  using gui::kModAlt, gui::kModCommand, gui::kModCtrl, gui::kModShift, gui::kModSuper;
  static const gui::KeyFilter filters[] = {
      {std::string(gui::kKeyLeft), kModAlt, kModCtrl | kModCommand | kModShift | kModSuper},
      {std::string(gui::kKeyRight), kModAlt, kModCtrl | kModCommand | kModShift | kModSuper},
      {"[", kModCommand, kModShift | kModAlt | kModSuper},
      {"]", kModCommand, kModShift | kModAlt | kModSuper},
      {std::string(gui::kKeyBack), gui::kModNone, gui::kModNone},
  };
  for (const gui::KeyEvent& e : ctx.KeyEvents(filters)) {
    if (e.State != gui::KeyState::kPress) continue;
    if (e.Name == gui::kKeyRight || e.Name == "]") {
      navigateForward();
    } else {
      navigateBack();
    }
  }
}

// ---- Theme ------------------------------------------------------------------

void AppWindow::toggleTheme() {
  setThemeMode(theme_.Mode == ui::kThemeLight ? ui::kThemeDark : ui::kThemeLight);
}

void AppWindow::setThemeMode(std::string_view mode) {
  theme_.SetMode(mode);
  sidebar_.IsDark = mode == ui::kThemeDark;
  invalidate();
  writeSetting(kSettingTheme, mode);
  // A refused event is logged by the bus; the theme has changed regardless.
  if (base::Status st =
          cfg_.EventBus->Publish(base::Background(), kTopicThemeChanged, std::string(mode));
      !st.ok()) {
    log_.Debug("theme change not announced", {{"error", st.error()}});
  }
}

// ---- The sidebar's clicks ---------------------------------------------------

void AppWindow::handleSidebarClicks(const ui::SidebarClicks& c) {
  if (!c.Nav.empty()) switchPanel(c.Nav);
  if (c.ThemeToggle) toggleTheme();
  if (c.ModeSwitch) {
    handleModeSwitch(
        ui::AppMode(nav_.Working == ui::kModeCheckout ? ui::kModeTools : ui::kModeCheckout));
  }
  if (c.SwitchUser) handleSwitchUser();
  if (c.SwitchStore) handleSwitchStore();
  if (c.ChangeMode) handleChangeMode();
  if (c.UpdateInstall) requestUpdateInstall();
  if (c.UpdateRetry) requestUpdateRetry();
}

void AppWindow::requestUpdateInstall() {
  sidebar_.Update.BeginInstall();
  invalidate();
  if (base::Status st = cfg_.EventBus->Publish(base::Background(), updater::EventInstallRequested);
      !st.ok()) {
    log_.Warn("failed to publish install request", {{"error", st.error()}});
    sidebar_.Update.InstallRequestFailed();
  }
}

void AppWindow::requestUpdateRetry() {
  sidebar_.Update.BeginRetry();
  invalidate();
  if (base::Status st = cfg_.EventBus->Publish(base::Background(), updater::EventUpdateRequested);
      !st.ok()) {
    log_.Warn("failed to publish update request", {{"error", st.error()}});
    sidebar_.Update.RetryRequestFailed();
  }
}

// ---- Account and mode actions ----------------------------------------------

void AppWindow::handleModeSwitch(const ui::AppMode& mode) {
  // A switch from the mode link is a choice too: a chosen mode follows it.
  setWorkingMode(mode);
  if (!nav_.Chosen.empty()) nav_.Chosen = mode;
  if (!authModule_ || !authModule_->State() || !authModule_->State()->IsAuthenticated()) return;
  auto user = authModule_->State()->User();
  auto prefs = authModule_->UserPrefs();
  if (!user || !prefs) return;
  // Written off the frame, after the window's rows queued before it.
  lastModeToWrite_ = lastModeWrite{std::move(prefs), auth::PreferenceKey(*user), std::string(mode)};
  writePendingSettings();
}

void AppWindow::handleSwitchUser() {
  if (!authModule_ || !signOut_ || signOut_->Busy()) return;
  auto svc = authModule_->Service();
  if (!svc) return;
  // The cloud is told before the session ends here: not on the frame, which
  // a hung network would hold up.
  signOut_->Run({"sign_out", "Sign out"},
                [svc](const base::Context& ctx, const std::string&) -> base::Status {
                  svc->SignOut(ctx);
                  return {};
                });
}

void AppWindow::handleSwitchStore() {
  if (!signIn_ || !authModule_) return;
  showStoreSelector_ = true;
  signIn_->ShowStoreSelector();
  invalidate();
}

void AppWindow::handleChangeMode() {
  nav_.Chosen.clear();
  resetModeChooser();
  invalidate();
}

void AppWindow::resetModeChooser() {
  if (modeChoice_) modeChoice_->Reset();
}

void AppWindow::handleReprintLastReceipt() {
  print::ReceiptSpooler* spooler = services_.ReceiptSpooler();
  if (!spooler || !reprintLast_) return;
  // A press while it runs is that reprint.
  if (reprintLast_->Busy()) return;
  reprintLast_->Run(
      {"last_receipt", "Last receipt"},
      [spooler](const base::Context& ctx, const std::string&) {
        return print::ReprintLastReceipt(ctx, *spooler);
      },
      [this](gui::Outcome<std::optional<std::string>> got) {
        if (!got.Ok()) {
          log_.Warn("reprint failed", {{"error", got.Value.error()}});
          reprintLast_->Notify(got.Value.error().Message());
          return;
        }
        if (!got.Value->has_value()) {
          log_.Info("no recent receipt to reprint");
          return;
        }
        log_.Info("reprinting last receipt", {{"original_job", **got.Value}});
      });
}

// ---- Window state -----------------------------------------------------------

namespace {

void storeWindowSettings(store::Store& db, const base::Logger& log,
                         const std::vector<std::pair<std::string, std::string>>& rows) {
  store::Settings settings(db);
  for (const auto& [key, value] : rows) {
    if (base::Status st = settings.SetString(base::Background(), key, value); !st.ok()) {
      log.Warn("failed to store window setting", {{"key", key}, {"error", st.error()}});
    }
  }
}

void storeLastMode(const auth::UserPrefsRepo& prefs, const base::Logger& log,
                   const std::string& key, const std::string& mode) {
  if (base::Status st = prefs.SetLastMode(base::Background(), key, mode); !st.ok()) {
    log.Warn("failed to store last mode", {{"error", st.error()}});
  }
}

}  // namespace

void AppWindow::writeSetting(std::string_view key, std::string_view value) {
  auto it = std::ranges::find_if(settingsToWrite_, [&](const auto& kv) { return kv.first == key; });
  if (it != settingsToWrite_.end()) {
    it->second = std::string(value);
  } else {
    settingsToWrite_.emplace_back(std::string(key), std::string(value));
  }
  writePendingSettings();
}

void AppWindow::writePendingSettings() {
  if (!settingsWrite_ || settingsWrite_->Busy()) return;
  if (settingsToWrite_.empty() && !lastModeToWrite_) return;
  settingsWrite_->Run(
      {"window_settings", "Window settings"},
      [db = cfg_.Store, log = log_, rows = std::exchange(settingsToWrite_, {}),
       mode = std::exchange(lastModeToWrite_, std::nullopt)](const base::Context&,
                                                             const std::string&) -> base::Status {
        // Not cut short by the stop, which waits for it: a theme chosen just
        // before closing is kept.
        storeWindowSettings(*db, log, rows);
        if (mode) storeLastMode(*mode->prefs, log, mode->key, mode->mode);
        return {};
      },
      [this](gui::Outcome<void>) { writePendingSettings(); });
}

void AppWindow::writeSettingsNow() {
  if (!settingsToWrite_.empty()) {
    storeWindowSettings(*cfg_.Store, log_, std::exchange(settingsToWrite_, {}));
  }
  if (auto mode = std::exchange(lastModeToWrite_, std::nullopt)) {
    storeLastMode(*mode->prefs, log_, mode->key, mode->mode);
  }
}

void AppWindow::readWindowState() {
  store::Settings settings(*cfg_.Store);
  int width = StoredSize(settings, kSettingWindowWidth);
  int height = StoredSize(settings, kSettingWindowHeight);
  // Anything but a stored "0" is the maximised default.
  std::string maximizedText = settings.GetString(base::Background(), kSettingWindowMaximized)
                                  .value_or(std::nullopt)
                                  .value_or("");
  if (width > 4000 || height > 4000) {
    log_.Warn("discarding corrupt persisted window size",
              {{"width", int64_t(width)}, {"height", int64_t(height)}});
    width = height = 0;
  }
  restored_.Maximized = maximizedText != "0";
  if (!restored_.Maximized) {
    if (width < 800 || height < 600) {
      restored_.WidthDp = 1024;
      restored_.HeightDp = 768;
    } else {
      restored_.WidthDp = width;
      restored_.HeightDp = height;
    }
  }
}

void AppWindow::restoreWindowState() {
  store::Settings settings(*cfg_.Store);
  if (!restored_.Maximized) {
    if (window_) {
      window_->SetSize({float(restored_.WidthDp), float(restored_.HeightDp)});
      window_->SetMode(gui::WindowMode::kWindowed);
    }
  } else if (window_) {
    window_->SetMode(gui::WindowMode::kMaximized);
  }
  log_.Info("restored window state", {{"width_dp", int64_t(restored_.WidthDp)},
                                      {"height_dp", int64_t(restored_.HeightDp)},
                                      {"maximized", restored_.Maximized},
                                      {"goos", platform::OSName()}});
  std::optional<std::string> stored =
      settings.GetString(base::Background(), kSettingTheme).value_or(std::nullopt);
  if (!stored || stored->empty()) return;
  if (*stored == ui::kThemeDark || *stored == ui::kThemeLight) {
    theme_.SetMode(*stored);
    sidebar_.IsDark = *stored == ui::kThemeDark;
  }
}

void AppWindow::persistSize(int widthDp, int heightDp) {
  if (widthDp < 200 || widthDp > 4000 || heightDp < 200 || heightDp > 4000) {
    log_.Warn("refusing to persist out-of-range window size",
              {{"width_dp", int64_t(widthDp)}, {"height_dp", int64_t(heightDp)}});
    return;
  }
  if (persistCancel_) persistCancel_();
  std::shared_ptr<store::Store> db = cfg_.Store;
  base::Logger log = log_;
  persistCancel_ = opts_.After(kPersistSizeDelay, [db, log, widthDp, heightDp] {
    store::Settings settings(*db);
    for (auto [key, value] :
         {std::pair{kSettingWindowWidth, widthDp}, std::pair{kSettingWindowHeight, heightDp}}) {
      if (base::Status st = settings.SetInt(base::Background(), key, value); !st.ok()) {
        log.Warn("failed to store window size", {{"error", st.error()}});
      }
    }
  });
}

void AppWindow::persistMaximized(bool maximized) {
  // Every move and focus change is a configuration event; the row changes
  // only with the state.
  if (lastMaximized_ == maximized) return;
  lastMaximized_ = maximized;
  writeSetting(kSettingWindowMaximized, maximized ? "1" : "0");
}

}  // namespace viza::entry
