// A stand-in for the application window until its screens exist: the real
// toolkit window titled "Brisko Viza" with its minimum size, the main loop,
// Run, Show and Close, and the tray where the desktop has one. Its run hosts
// the loopback API and the offline replayers; it draws only the background.
//
// Run waits on the window's task for the window's destroy event and then
// runs Close there, so the shutdown (which never returns) never runs inside
// a toolkit event handler.
//
// Thread-safety: NewAppWindow, SetupTray and RunMainLoop belong to the main
// thread; Show, Close and QuitMainLoop may be called from any thread; Close
// runs its work once, whoever calls it first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/brisko-viza/local_services.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/store/store.h"
#include "internal/ui/gui/tray.h"
#include "internal/ui/gui/window.h"

namespace viza::entry {

struct AppWindowConfig {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Bus> EventBus;
  std::shared_ptr<config::Provider> Config;
  base::Logger Logger;
  std::shared_ptr<base::LevelVar> LogLevel;
  std::string Version;
  std::chrono::system_clock::time_point StartTime;
  // Runs the process shutdown; does not return.
  std::function<void()> OnClose;
  std::shared_ptr<connect::Module> ConnectModule;
  std::shared_ptr<auth::Module> AuthModule;
  std::shared_ptr<checkout::Module> CheckoutModule;
  std::shared_ptr<incoming_orders::Module> IncomingOrdersModule;
};

class AppWindow {
 public:
  AppWindow(AppWindowConfig cfg, std::unique_ptr<ui::gui::App> app);
  ~AppWindow();

  // The frame loop: waits until the window is destroyed, then runs Close;
  // the error of the window's end (none for a normal close).
  base::Status Run();
  // What the window system does when the window goes away.
  void Destroy();
  // Back to the windowed state and to the front.
  void Show();
  // Ends the window's run and calls OnClose; at most once.
  void Close();

  // The toolkit's main loop: blocks the main thread until QuitMainLoop.
  void RunMainLoop();
  void QuitMainLoop();

  // Ends the tray; empty until SetupTray sets it, and without a tray.
  std::function<void()> TrayEnd;

 private:
  friend void SetupTray(AppWindow& window);
  void Frame(ui::gui::Context& ctx);
  void OnWindowEvent(const ui::gui::WindowEvent& e);

  AppWindowConfig cfg_;
  std::unique_ptr<ui::gui::App> app_;
  std::shared_ptr<ui::gui::Window> window_;
  std::unique_ptr<ui::gui::Tray> tray_;
  base::CancelContext run_;
  // The loopback API and the offline replayers: started by Run, stopped by Close.
  std::unique_ptr<LocalServices> local_;
  std::atomic<bool> closing_{false};
  base::Signal destroyed_;
};

// Built on the main thread after every module is initialised: the
// toolkit's application, then the window.
base::Result<std::unique_ptr<AppWindow>> NewAppWindow(AppWindowConfig cfg);

// Starts the desktop's tray and sets TrayEnd; without a tray host the
// program carries on without one and TrayEnd stays empty.
void SetupTray(AppWindow& window);

}  // namespace viza::entry
