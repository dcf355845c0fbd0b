/*
 * Opens the toolkit window, paints it in one flat colour and ties the local services to its life.
 * Run starts those services and sleeps until a DestroyEvent, passed by OnWindowEvent to Destroy,
 * raises destroyed_; then it goes through Close. Close can also come first from another thread,
 * and closing_ is what both paths share: it lets the teardown run once and keeps a later Run from
 * starting the services.
 */
#include "cmd/brisko-viza/placeholder_window.h"

namespace viza::entry {

namespace gui = ui::gui;

namespace {

constexpr gui::Color kBackground = gui::Rgb(0xF4F3FA);

}  // namespace

AppWindow::AppWindow(AppWindowConfig cfg, std::unique_ptr<gui::App> app)
    : cfg_(std::move(cfg)), app_(std::move(app)), run_(base::WithCancel(base::Background())) {
  local_ = std::make_unique<LocalServices>(LocalServicesDeps{.Store = cfg_.Store,
                                                             .Bus = cfg_.EventBus,
                                                             .Logger = cfg_.Logger,
                                                             .Version = cfg_.Version,
                                                             .Connect = cfg_.ConnectModule,
                                                             .Auth = cfg_.AuthModule,
                                                             .Checkout = cfg_.CheckoutModule});
  window_ = gui::Window::New(
      *app_,
      gui::WindowOptions{.Title = "Brisko Viza", .MinSize = {800, 600}, .Background = kBackground},
      [this](gui::Context& ctx) { Frame(ctx); },
      [this](const gui::WindowEvent& e) { OnWindowEvent(e); });
}

// The process ends from the shutdown, never through here; a window dropped
// on the main thread closes without an event.
AppWindow::~AppWindow() {
  // Dropped by hand, ahead of the members' own destruction: the window's callbacks hold a bare
  // this, and in reverse declaration order destroyed_ and local_ would be gone before the window
  // that can still reach them.
  window_.reset();
  tray_.reset();
}

void AppWindow::Frame(gui::Context& ctx) { gui::PaintColor(*ctx.Ops, kBackground); }

void AppWindow::OnWindowEvent(const gui::WindowEvent& e) {
  if (std::holds_alternative<gui::DestroyEvent>(e)) Destroy();
}

base::Status AppWindow::Run() {
  if (!closing_.load()) local_->Start(run_.ctx);
  destroyed_.Wait();
  Close();
  return {};
}

void AppWindow::Destroy() {
  cfg_.Logger.Info("window destroyed");
  destroyed_.Raise();
}

void AppWindow::Show() {
  cfg_.Logger.Debug("window shown");
  window_->Raise();
}

void AppWindow::Close() {
  // The exchange hands back the old value, so of two callers at once just one sees false and goes
  // on. Run's own call returns here when Close came first.
  if (closing_.exchange(true)) return;
  run_.cancel();
  local_->Stop();
  // What was posted for the screens is dropped; the window goes.
  window_->Close();
  // Last, because nothing after a call that does not return would run.
  if (cfg_.OnClose) cfg_.OnClose();
}

void AppWindow::RunMainLoop() { app_->RunMainLoop(); }
void AppWindow::QuitMainLoop() { app_->QuitMainLoop(); }

base::Result<std::unique_ptr<AppWindow>> NewAppWindow(AppWindowConfig cfg) {
  auto app = gui::App::New();
  if (!app.ok()) return base::Wrap(app.error(), "start the window toolkit");
  return std::make_unique<AppWindow>(std::move(cfg), std::move(*app));
}

void SetupTray(AppWindow& window) {
  window.tray_ = gui::NewSystemTray(*window.app_);
  if (window.tray_ == nullptr) {
    window.cfg_.Logger.Info("no system tray on this desktop, carrying on without one");
    return;
  }
  base::Logger log = window.cfg_.Logger;
  window.tray_->Start([log] { log.Debug("system tray ready"); }, {});
  // TrayEnd only borrows the tray, so it may be called only while this window still holds tray_.
  gui::Tray* tray = window.tray_.get();
  window.TrayEnd = [tray] { tray->End(); };
}

}  // namespace viza::entry
