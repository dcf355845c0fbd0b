// A stand-in for the application window until the GUI exists: it has the
// window's configuration and its Run, Show and Close, hosts no services and
// draws nothing. Its frame loop and the main loop wait until the process
// ends.
//
// Thread-safety: Show and Close may be called from any thread; Close runs its
// work once, whoever calls it first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
  explicit AppWindow(AppWindowConfig cfg);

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

  // Ends the tray; empty until SetupTray sets it.
  std::function<void()> TrayEnd;

 private:
  AppWindowConfig cfg_;
  base::CancelContext run_;
  std::atomic<bool> closing_{false};
  base::Signal destroyed_;
  base::Signal mainLoopDone_;
};

// Built on the main thread after every module is initialised.
std::unique_ptr<AppWindow> NewAppWindow(AppWindowConfig cfg);

// There is no tray yet: TrayEnd stays empty.
void SetupTray(AppWindow& window);

}  // namespace viza::entry
