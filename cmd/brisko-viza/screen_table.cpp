#include "cmd/brisko-viza/screen_table.h"

#include "cmd/brisko-viza/app_window.h"
#include "cmd/brisko-viza/window_services.h"
#include "internal/ui/panels/dashboard/dashboard.h"
#include "internal/ui/panels/incoming_orders/incoming_orders.h"
#include "internal/ui/panels/till/till.h"

namespace viza::entry {

namespace {

bool WithCheckout(const AppWindowConfig& cfg) { return cfg.CheckoutModule != nullptr; }

std::shared_ptr<ui::Panel> Dashboard(const ScreenDeps& d) {
  auto p = std::make_shared<ui::dashboard::DashboardPanel>(
      d.Config.Version, d.Config.StartTime, d.Services.Printers(), d.Services.Jobs(),
      d.Config.EventBus.get(), &d.Frame, d.Logger);
  p->OnNavigate = d.Navigate;
  return p;
}

std::shared_ptr<ui::Panel> Till(const ScreenDeps&) { return ui::till::NewPanel(); }

// Null without the module: a placeholder.
std::shared_ptr<ui::Panel> IncomingOrders(const ScreenDeps& d) {
  return ui::incoming_screen::NewPanel(d.Config.IncomingOrdersModule, d.Config.EventBus, &d.Frame,
                                       d.Logger);
}

using enum ScreenMode;

// In the order the screens are registered.
constexpr ScreenEntry kScreens[] = {
    {"dashboard", "Dashboard", "dashboard", kTools, nullptr, Dashboard},
    {"print_label", "Print Label", "printer", kTools},
    {"printers", "Printers", "printer", kBoth},
    {"job_history", "Job History", "clock", kTools},
    {"print_shipping", "Shipping Labels", "printer", kTools},
    {"checkout", "Checkout", "cart", kCheckout},
    {"orders", "Orders", "list", kCheckout},
    {"incoming_orders", "Incoming Orders", "tray", kBoth, nullptr, IncomingOrders},
    {"inventory", "Inventory", "squares", kCheckout},
    {"saved_tabs", "Open Tabs", "pages", kCheckout, WithCheckout},
    {"offline_orders", "Offline Orders", "clock", kCheckout, WithCheckout},
    {"customers", "Customers", "person", kCheckout},
    {"duties", "Duties", "person", kBoth},
    {"checkout_settings", "Checkout Settings", "gear", kCheckout},
    {"till", "Till", "bar_chart", kCheckout, nullptr, Till},
    {"settings", "Settings", "gear", kTools},
    {"scale", "Hardware → Scale", "squares", kTools},
    {"stripe-terminal", "Hardware → Card Reader", "cart", kTools},
};

}  // namespace

std::span<const ScreenEntry> ScreenTable() { return kScreens; }

std::shared_ptr<ui::Panel> BuildScreen(const ScreenEntry& entry, const ScreenDeps& deps) {
  if (entry.Build) {
    if (std::shared_ptr<ui::Panel> p = entry.Build(deps)) return p;
  }
  return std::make_shared<ui::PlaceholderPanel>(std::string(entry.ID), std::string(entry.Title),
                                                std::string(entry.Icon));
}

}  // namespace viza::entry
