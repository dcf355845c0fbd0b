#include "cmd/brisko-viza/placeholder_window.h"

namespace viza::entry {

AppWindow::AppWindow(AppWindowConfig cfg)
    : cfg_(std::move(cfg)), run_(base::WithCancel(base::Background())) {}

base::Status AppWindow::Run() {
  destroyed_.Wait();
  Close();
  return {};
}

void AppWindow::Destroy() { destroyed_.Raise(); }

void AppWindow::Show() { cfg_.Logger.Debug("window shown"); }

void AppWindow::Close() {
  if (closing_.exchange(true)) return;
  run_.cancel();
  if (cfg_.OnClose) cfg_.OnClose();
}

void AppWindow::RunMainLoop() { mainLoopDone_.Wait(); }
void AppWindow::QuitMainLoop() { mainLoopDone_.Raise(); }

std::unique_ptr<AppWindow> NewAppWindow(AppWindowConfig cfg) {
  return std::make_unique<AppWindow>(std::move(cfg));
}

void SetupTray(AppWindow&) {}

}  // namespace viza::entry
