// Construction, running the hosted services, the one stop sequence and the
// tray.
#include "cmd/brisko-viza/app_window.h"

#include "cmd/brisko-viza/screen_table.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/offline_orders/sync.h"
#include "internal/modules/updater/module.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/incoming_banner.h"
#include "internal/ui/incoming_source.h"
#include "internal/ui/mode_screen.h"
#include "internal/ui/panels/auth/login_screen.h"
#include "internal/ui/panels/checkout/offline_orders_panel.h"
#include "internal/ui/splash_screen.h"
#include "internal/ui/tray_badge.h"

namespace viza::entry {

namespace gui = ui::gui;
using namespace std::chrono_literals;

namespace {

// A real one-shot timer: a task that sleeps unless cancelled.
std::function<void()> RealAfter(std::chrono::milliseconds d, std::function<void()> fn) {
  auto cancelled = std::make_shared<base::Signal>();
  base::Go("window.persistSize", [cancelled, d, fn = std::move(fn)] {
    if (cancelled->WaitFor(d)) return;
    fn();
  });
  return [cancelled] { cancelled->Raise(); };
}

}  // namespace

std::string displayName(std::string_view first, std::string_view last) {
  if (first.empty()) return std::string(last);
  if (last.empty()) return std::string(first);
  // The first character, not the first byte: a lead byte and its
  // continuation bytes.
  std::size_t n = 1;
  while (n < last.size() && (static_cast<unsigned char>(last[n]) & 0xC0) == 0x80) ++n;
  return std::string(first) + " " + std::string(last.substr(0, n)) + ".";
}

AppWindow::AppWindow(AppWindowConfig cfg, WindowServices& services, gui::App* app,
                     AppWindowOptions opts)
    : cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      log_(cfg_.Logger),
      app_(app),
      services_(services),
      run_(base::WithCancel(base::Background())),
      headless_(app == nullptr ? std::make_shared<gui::QueuedFrame>() : nullptr) {
  if (!opts_.After) opts_.After = RealAfter;
  config::Provider& conf = *cfg_.Config;

  // Theme.
  std::string mode(conf.GetString("ui.theme") == ui::kThemeDark ? ui::kThemeDark : ui::kThemeLight);
  auto theme = ui::NewBriskoTheme(mode);
  if (theme.ok()) {
    theme_ = std::move(*theme);
  } else {
    log_.Error("failed to create theme, using defaults", {{"error", theme.error()}});
    theme_ = ui::PlainBriskoTheme(mode);
  }

  // The toolkit window and the first screen. It opens at the saved size:
  // the sizes it reports as it opens are saved themselves, and on a slow
  // start they could be written before the saved ones were read.
  readWindowState();
  if (app_ != nullptr) {
    const bool windowed = !restored_.Maximized;
    window_ = gui::Window::New(
        *app_,
        gui::WindowOptions{
            .Title = "Brisko Viza",
            .Size = windowed ? gui::PointF{float(restored_.WidthDp), float(restored_.HeightDp)}
                             : gui::PointF{1024, 768},
            .MinSize = {800, 600},
            .Mode = windowed ? gui::WindowMode::kWindowed : gui::WindowMode::kMaximized,
            .Background = components::PaletteFor(*theme_.Theme).Background,
            // A control that just appeared or moved (a new screen, a banner
            // pushing it) takes no press: the press was aimed elsewhere.
            .PressSettle = std::chrono::milliseconds(300)},
        [this](gui::Context& ctx) { layoutFrame(ctx); },
        [this](const gui::WindowEvent& e) { onWindowEvent(e); });
    frame_ = window_;
  } else {
    frame_ = headless_;
  }
  settingsWrite_ = std::make_unique<gui::Action<void>>(
      *frame_, gui::ActionOptions{.Name = "Save the window's settings", .Logger = log_});
  reprintLast_ = std::make_unique<gui::Action<std::optional<std::string>>>(
      *frame_, gui::ActionOptions{.Name = "Reprint last receipt", .Logger = log_});
  signOut_ = std::make_unique<gui::Action<void>>(
      *frame_, gui::ActionOptions{.Name = "Sign out", .Logger = log_});
  if (cfg_.AuthModule == nullptr) nav_.Active = "dashboard";

  // Sidebar: it shows what the window sets and returns its clicks, which the
  // frame acts on (handleSidebarClicks).
  sidebar_ = ui::NewSidebar(cfg_.Version, SidebarTables());
  sidebar_.IsDark = theme_.Mode == ui::kThemeDark;

  // Accounts, the sign-in screen and the mode chooser.
  authModule_ = cfg_.AuthModule;
  if (authModule_ != nullptr) {
    if (opts_.Login) {
      loginScreen_ = *opts_.Login;
    } else {
      loginScreen_ = ui::auth_screen::NewLoginScreen(*authModule_, *frame_, log_);
    }
    signIn_ = dynamic_cast<ui::SignInFlow*>(loginScreen_.get());
    if (signIn_) signIn_->LoadSuggestions();
  }
  if (opts_.ModeScreen) {
    modeScreen_ = *opts_.ModeScreen;
  } else {
    modeScreen_ = ui::NewModeScreen(cfg_.Store.get(), frame_.get(), log_);
  }
  modeChoice_ = dynamic_cast<ui::ModeChoice*>(modeScreen_.get());

  // The screens, from the table; then what the window itself subscribes to.
  registerScreens();
  buildIncomingOrders();
  subscribeOfflineBadge();
  subscribeAccounts();
  if (cfg_.ConnectModule != nullptr) {
    buildCloudScreens();
  } else {
    isPaired_ = true;
  }
  subscribeUpdater();
  restoreWindowState();
  if (window_) {
    window_->SetTitle("Brisko Viza");
    window_->SetMinSize({800, 600});
  }
}

AppWindow::AppWindow(AppWindowConfig cfg, WindowServices& services, std::unique_ptr<gui::App> app)
    : AppWindow(std::move(cfg), services, app.get()) {
  ownedApp_ = std::move(app);
}

AppWindow::~AppWindow() {
  if (persistCancel_) persistCancel_();
  {
    // Stops whatever Run started when shutdown never ran (tests).
    std::lock_guard lock(lifecycleMu_);
    run_.cancel();
    stopRun();
  }
  // The screens go before the services they read, which outlive the window.
  {
    std::lock_guard lock(mu_);
    panels_.clear();
  }
  trayIcon_.reset();
  signIn_ = nullptr;
  loginScreen_.reset();
  incomingBanner_.reset();
  frameBanner_.reset();
  splash_.reset();
  modeScreen_.reset();
  settingsWrite_.reset();
  reprintLast_.reset();
  signOut_.reset();
  frame_.reset();
  window_.reset();
}

// Called with lifecycleMu held; a second call finds nothing left to stop.
void AppWindow::stopRun() {
  // 1. The screens: no handler reaches them any more, and what was posted
  // for them is dropped.
  if (attentionHookSet_) {
    cfg_.IncomingOrdersModule->SetAttentionHook(nullptr);
    attentionHookSet_ = false;
  }
  for (auto& u : std::exchange(unsubs_, {})) u();
  for (auto& u : std::exchange(updateUnsubs_, {})) u();
  if (headless_) headless_->Close();
  if (window_) window_->Close();
  std::vector<std::shared_ptr<ui::Panel>> screens;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : panels_) screens.push_back(p);
  }
  if (loginScreen_) screens.push_back(loginScreen_);
  if (incomingBanner_) screens.push_back(incomingBanner_);
  // The chooser's remembered mode is written before the store goes.
  if (modeScreen_) screens.push_back(modeScreen_);
  for (const auto& p : screens) {
    if (auto* st = dynamic_cast<ui::Stoppable*>(p.get())) st->Stop();
  }
  // The reprint reaches the spooler, which stops with the services.
  if (reprintLast_) reprintLast_->Stop();
  if (signOut_) signOut_->Stop();
  // 2. The services the window runs (a no-op when Run never started them).
  services_.Stop();
  // 3. The window's own settings that no task wrote yet.
  if (settingsWrite_) settingsWrite_->Stop();
  writeSettingsNow();
}

void AppWindow::registerScreens() {
  const ScreenDeps deps{.Config = cfg_,
                        .Services = services_,
                        .Frame = *frame_,
                        .Navigate = [this](const std::string& id) { switchPanel(id); },
                        .Logger = log_,
                        .SetThemeMode = [this](std::string_view mode) { setThemeMode(mode); },
                        .Clipboard = app_ != nullptr ? &app_->Clipboard() : nullptr,
                        .After = opts_.After,
                        .SwitchUser = [this] { handleSwitchUser(); },
                        .ReprintLast = [this] { handleReprintLastReceipt(); },
                        .OpenOfflineOrder = [this](const auto& id) { openOfflineOrder(id); }};
  for (const ScreenEntry& e : ScreenTable()) {
    if (e.Present && !e.Present(cfg_)) continue;
    std::shared_ptr<ui::Panel> p = BuildScreen(e, deps);
    if (auto banner = std::dynamic_pointer_cast<ui::FrameBanner>(p)) frameBanner_ = banner;
    RegisterPanel(std::move(p));
  }
}

void AppWindow::buildIncomingOrders() {
  if (!cfg_.IncomingOrdersModule) return;
  if (opts_.IncomingBanner) {
    incomingBanner_ = *opts_.IncomingBanner;
  } else {
    auto banner = ui::NewIncomingBanner(ui::SourceOfModule(cfg_.IncomingOrdersModule),
                                        cfg_.EventBus, frame_.get(), log_);
    banner->OnOpenPanel = [this] { switchPanel("incoming_orders"); };
    incomingBanner_ = std::move(banner);
  }
  std::shared_ptr<gui::Frame> frame = frame_;
  unsubs_.push_back(cfg_.EventBus->Subscribe(
      incoming_orders::kTopicActionableChanged,
      [frame, this](const base::Context&, const incoming_orders::ActionableChangedPayload& p) {
        int count = int(p.Count);
        frame->Post([this, count] { sidebar_.SetBadge("incoming_orders", count); });
        return base::OkStatus();
      }));
  // The alert fires on the module's task: the raise goes through the
  // frame, which drops it once the window is going.
  if (cfg_.Config->GetBool("incoming_orders.raise_window_on_alert")) {
    cfg_.IncomingOrdersModule->SetAttentionHook(
        [frame, this](incoming_orders::AlertLevel,
                      const std::vector<incoming_orders::IncomingOrderEntry>&) {
          frame->Post([this] { RequestAttention(); });
        });
    attentionHookSet_ = true;
  }
}

void AppWindow::subscribeOfflineBadge() {
  std::shared_ptr<gui::Frame> frame = frame_;
  // What the receipt replayer tells staff, once; the board keeps it until
  // they dismiss it.
  unsubs_.push_back(cfg_.EventBus->Subscribe(offline_orders::kTopicReceiptSyncRefused,
                                             [frame](const base::Context&, const std::string& t) {
                                               frame->Notices().Add(gui::Notice{
                                                   .Source = "Receipt reports", .Text = t});
                                               frame->Invalidate();
                                               return base::OkStatus();
                                             }));
  unsubs_.push_back(cfg_.EventBus->Subscribe(
      checkout::kTopicUnsettledSaleQueued, [frame](const base::Context&, const std::string& ref) {
        frame->Notices().Add(gui::Notice{.Source = "Order " + ref,
                                         .Text = std::string(checkout::kUnsettledSaleQueuedText),
                                         .Problem = false});
        frame->Invalidate();
        return base::OkStatus();
      }));
  // Stays on the board until staff dismiss it; a later refusal brings it back.
  unsubs_.push_back(
      cfg_.EventBus->Subscribe(connect::kTopicDeviceTokenRefused, [frame](const base::Context&) {
        frame->Notices().Add(gui::Notice{.Source = "Till pairing",
                                         .Text = std::string(connect::kDeviceTokenRefusedText)});
        frame->Invalidate();
        return base::OkStatus();
      }));
  if (!cfg_.CheckoutModule) return;
  offlineRepo_ = cfg_.CheckoutModule->OfflineRepo();
  // The module owns the repository and outlives every handler.
  std::shared_ptr<checkout::Module> module = cfg_.CheckoutModule;
  unsubs_.push_back(cfg_.EventBus->Subscribe(
      checkout::kTopicOfflineOrdersChanged, [frame, module, this](const base::Context& ctx) {
        checkout::offline::Repo* repo = module->OfflineRepo();
        if (repo == nullptr) return base::OkStatus();
        int64_t waiting = repo->CountPending(ctx).value_or(0);
        int64_t failed = repo->CountFailed(ctx).value_or(0);
        int badge = int(waiting + failed);
        // The screen reloads on the frame, never beside it.
        frame->Post([this, badge] {
          sidebar_.SetBadge("offline_orders", badge);
          auto p = std::dynamic_pointer_cast<ui::checkout::OfflineOrdersPanel>(
              PanelFor("offline_orders"));
          if (p) p->loadOffline();
        });
        return base::OkStatus();
      }));
  refreshOfflineBadge();
}

void AppWindow::buildCloudScreens() {
  connectModule_ = cfg_.ConnectModule;
  connect::Module& link = *connectModule_;
  isPaired_ = link.IsPaired();
  if (opts_.Splash) {
    splash_ = *opts_.Splash;
  } else {
    std::shared_ptr<gui::Frame> frame = frame_;
    std::atomic<bool>* paired = &isPaired_;
    // The callback comes from the pairing task; the frame outlives nothing
    // it touches, and the flag is the window's own atomic.
    splash_ = ui::NewSplashScreen(link, *frame_, log_, base::Background(), [paired, frame] {
      *paired = true;
      frame->Invalidate();
    });
  }

  std::shared_ptr<gui::Frame> frame = frame_;
  unsubs_.push_back(
      cfg_.EventBus->Subscribe(connect::kTopicDeviceRevoked, [frame, this](const base::Context&) {
        frame->Post([this] {
          isPaired_ = false;
          nav_.Chosen.clear();
          resetModeChooser();
        });
        return base::OkStatus();
      }));
  // The rail's connection dot follows the first answer after an outage.
  unsubs_.push_back(cfg_.EventBus->Subscribe(connect::kTopicReachabilityChanged,
                                             [frame](const base::Context&, const std::string&) {
                                               frame->Invalidate();
                                               return base::OkStatus();
                                             }));
  unsubs_.push_back(cfg_.EventBus->Subscribe(connect::kTopicDeviceNameChanged,
                                             [frame](const base::Context&, const std::string&) {
                                               frame->Invalidate();
                                               return base::OkStatus();
                                             }));
}

void AppWindow::RegisterPanel(std::shared_ptr<ui::Panel> panel) {
  if (panel == nullptr) return;
  std::string id = panel->ID();
  std::lock_guard lock(mu_);
  panels_[id] = std::move(panel);
}

std::shared_ptr<ui::Panel> AppWindow::PanelFor(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = panels_.find(id);
  return it == panels_.end() ? nullptr : it->second;
}

std::vector<std::string> AppWindow::PanelIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, p] : panels_) out.push_back(id);
  return out;
}

void AppWindow::post(std::function<void()> fn) { frame_->Post(std::move(fn)); }
void AppWindow::invalidate() { frame_->Invalidate(); }

void AppWindow::applyPosted() {
  // A toolkit window has run them before the frame began.
  if (headless_) headless_->Drain();
}

base::Status AppWindow::Run() {
  struct CancelOnReturn {
    base::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancelOnReturn{run_.cancel};
  {
    std::lock_guard lock(lifecycleMu_);
    if (!run_.ctx.Err().ok()) return {};
    services_.Start(run_.ctx);
  }
  wake_.Wait();
  // After a destroy this runs the shutdown; after a shutdown begun elsewhere
  // it waits for its end, so the process entry's close comes first.
  shutdown();
  return {};
}

void AppWindow::onWindowEvent(const gui::WindowEvent& e) {
  if (std::holds_alternative<gui::DestroyEvent>(e)) {
    log_.Info("window destroyed");
    destroyed_ = true;
    wake_.Raise();
    return;
  }
  const auto& c = std::get<gui::ConfigEvent>(e);
  focused_ = c.Focused;
  if (c.Mode == gui::WindowMode::kWindowed && c.Size.X > 0 && c.Size.Y > 0) {
    // The event's size is in dp already.
    persistSize(int(c.Size.X), int(c.Size.Y));
  }
  persistMaximized(c.Mode == gui::WindowMode::kMaximized);
}

// Raise brings a minimised window back; a maximised one stays maximised
// rather than dropping to its windowed size.
void AppWindow::Show() {
  if (window_) window_->Raise();
}

void AppWindow::RequestAttention() {
  if (!window_ || focused_.load()) return;
  window_->Raise();
  window_->Invalidate();
}

void AppWindow::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    run_.cancel();
    wake_.Raise();
    std::lock_guard lock(lifecycleMu_);
    // Screens and services; the modules follow in OnClose.
    stopRun();
    if (cfg_.OnClose) cfg_.OnClose();
  });
}

void AppWindow::RunMainLoop() {
  if (app_) app_->RunMainLoop();
}
void AppWindow::QuitMainLoop() {
  if (app_) app_->QuitMainLoop();
}
void AppWindow::OnDisplayLost(std::function<void(std::string_view why)> fn) {
  if (app_) app_->OnDisplayLost(std::move(fn));
}

base::Result<std::unique_ptr<AppWindow>> NewAppWindow(AppWindowConfig cfg,
                                                      WindowServices& services) {
  auto app = gui::App::New();
  if (!app.ok()) return base::Wrap(app.error(), "start the window toolkit");
  return std::make_unique<AppWindow>(std::move(cfg), services, std::move(*app));
}

void SetupTray(AppWindow& window) {
  if (window.app_ == nullptr) return;
  std::unique_ptr<gui::Tray> tray = gui::NewSystemTray(*window.app_);
  if (tray == nullptr) {
    window.log_.Info("no system tray on this desktop, carrying on without one");
    return;
  }
  SetupTray(window, std::move(tray));
}

void SetupTray(AppWindow& window, std::unique_ptr<gui::Tray> tray) {
  AppWindow* w = &window;
  std::shared_ptr<ui::TrayOrders> orders;
  if (std::shared_ptr<incoming_orders::Module> m = window.cfg_.IncomingOrdersModule) {
    orders = ui::NewTrayOrders({.IsMuted = [m] { return m->IsMuted(); },
                                .SetMuted = [m](bool muted) { m->SetMuted(muted); },
                                .OpenDisplayPanel = [m] { m->OpenDisplayPanel(); }});
  }
  window.trayIcon_ = ui::SetupTray(std::move(tray), ui::TrayHost{.Show = [w] { w->Show(); },
                                                                 .Shutdown = [w] { w->shutdown(); },
                                                                 .Bus = window.cfg_.EventBus,
                                                                 .Orders = orders,
                                                                 .Logger = window.log_});
  if (window.trayIcon_ == nullptr) return;
  ui::TrayIcon* icon = window.trayIcon_.get();
  window.TrayEnd = [icon] { icon->End(); };
}

}  // namespace viza::entry
