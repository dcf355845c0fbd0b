/*
 * Turns one constant table into the window's panels and its sidebar lists. BuildScreen calls a
 * row's builder, which picks what it needs from the configuration and the window's services and
 * returns a panel, or null when something it cannot do without is absent; null becomes a
 * placeholder. SidebarTables reads the same rows without building anything, so a placeholder keeps
 * its line in the sidebar. The builders keep no state: what a panel needs later travels in its
 * arguments and callbacks, partly as shared pointers and partly as borrowed ones into the services
 * and the frame.
 */
#include "cmd/brisko-viza/screen_table.h"

#include <algorithm>
#include <vector>

#include "cmd/brisko-viza/app_window.h"
#include "cmd/brisko-viza/local_services.h"
#include "cmd/brisko-viza/window_services.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/till.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/offline_orders/sync.h"
#include "internal/ui/panels/checkout/checkout_panel.h"
#include "internal/ui/panels/checkout/checkout_settings_panel.h"
#include "internal/ui/panels/checkout/customers_panel.h"
#include "internal/ui/panels/checkout/inventory_panel.h"
#include "internal/ui/panels/checkout/offline_orders_panel.h"
#include "internal/ui/panels/checkout/orders_panel.h"
#include "internal/ui/panels/checkout/saved_tabs_panel.h"
#include "internal/ui/panels/dashboard/dashboard.h"
#include "internal/ui/panels/duties/panel.h"
#include "internal/ui/panels/incoming_orders/incoming_orders.h"
#include "internal/ui/panels/print/history_panel.h"
#include "internal/ui/panels/print/label_panel.h"
#include "internal/ui/panels/print/printers_panel.h"
#include "internal/ui/panels/print/shipping_panel.h"
#include "internal/ui/panels/scale/scale_panel.h"
#include "internal/ui/panels/settings/settings_panel.h"
#include "internal/ui/panels/stripeterminal/card_reader_panel.h"
#include "internal/ui/panels/till/till_panel.h"

namespace viza::entry {

namespace {

// The Present test of saved_tabs and offline_orders, which are not registered at all without a
// checkout module. Checkout and Orders need the module too but carry no test, so they stay
// registered and turn into placeholders.
bool WithCheckout(const AppWindowConfig& cfg) { return cfg.CheckoutModule != nullptr; }

std::shared_ptr<ui::Panel> Dashboard(const ScreenDeps& d) {
  auto p = std::make_shared<ui::dashboard::DashboardPanel>(
      d.Config.Version, d.Config.StartTime, d.Services.Printers(), d.Services.Jobs(),
      d.Config.EventBus.get(), d.Frame, d.Logger);
  p->OnNavigate = d.Navigate;
  return p;
}

std::shared_ptr<ui::Panel> PrintLabel(const ScreenDeps& d) {
  return ui::print::NewLabelPanel(d.Services.LabelSpooler(), d.Services.Printers(),
                                  d.Services.LabelRenderer(), d.Config.EventBus.get(), d.Frame,
                                  d.Logger, d.Config.ConnectModule, d.Config.Config);
}

// Opens on the print activity view over the window's ledger.
std::shared_ptr<ui::Panel> JobHistory(const ScreenDeps& d) {
  print::Spooler* spooler = d.Services.LabelSpooler();
  // The panel takes the spooler by reference, so a missing one has to be ruled out before it is
  // dereferenced below.
  if (spooler == nullptr) return nullptr;
  auto p = ui::print::NewHistoryPanel(d.Services.Jobs(), *spooler, d.Services.Printers(),
                                      d.Config.EventBus.get(), d.Frame, d.Logger);
  p->SetActivity(d.Services.PrintActivity());
  return p;
}

std::shared_ptr<ui::Panel> PrintShipping(const ScreenDeps& d) {
  // The addresses taken here are those of the objects behind the references in d, not of d itself,
  // so the panel depends on the services and the frame but not on the ScreenDeps it was built
  // from.
  return std::make_shared<ui::print::ShippingPanel>(
      d.Config.ConnectModule, &d.Services.Printers(), &d.Services.Jobs(), d.Services.Driver(),
      d.Config.EventBus.get(), &d.Frame, d.Logger, d.Services.PrintActivity());
}

// With the cloud link, the stations this till hosts from its station mirror
// (read in memory, so cheap enough for every frame).
std::shared_ptr<ui::Panel> Printers(const ScreenDeps& d) {
  auto p = ui::print::NewPrintersPanel(d.Services.PrintService(), d.Services.Printers(),
                                       d.Config.EventBus.get(), d.Frame, d.Logger);
  if (std::shared_ptr<connect::Module> link = d.Config.ConnectModule) {
    // Both callbacks ask the link each time they are called instead of capturing a list now, so a
    // changed station mirror shows without rebuilding the panel. Each holds a shared pointer,
    // which keeps the module alive as long as the callback. Without a link neither is set.
    p->SetHostedStations(
        [link] {
          std::vector<ui::print::HostedStationInfo> out;
          // Checked on every call and before the station mirror is touched; without a client the
          // list is simply empty.
          if (!link->HasAPIClient()) return out;
          for (const auto& s : link->StationSync().HostedStations(link->ServerDeviceID())) {
            out.push_back({s.StationName, s.PrinterName});
          }
          return out;
        },
        [link] { return link->HasAPIClient() && link->StationSync().DistributedPrinting(); });
  }
  return p;
}

// Both exist only with the cloud link and a writable configuration.
std::shared_ptr<ui::Panel> Scale(const ScreenDeps& d) {
  LocalServices* local = d.Services.Local();
  // Two steps can come up empty: there may be no local services, or they may have no scale module.
  // Both end as null and so as a placeholder.
  std::shared_ptr<scale::Module> module = local ? local->Scale() : nullptr;
  if (!module) return nullptr;
  return std::make_shared<ui::scale_screen::Panel>(std::move(module), d.Frame, d.Logger);
}

std::shared_ptr<ui::Panel> CardReader(const ScreenDeps& d) {
  LocalServices* local = d.Services.Local();
  std::shared_ptr<stripeterminal::Service> svc = local ? local->CardReader() : nullptr;
  // The service alone is not enough, because the resolver passed to the panel is made from the
  // connect module.
  if (!svc || !d.Config.ConnectModule) return nullptr;
  return std::make_shared<ui::stripeterminal_screen::Panel>(
      std::move(svc), ui::stripeterminal_screen::ModuleResolver(d.Config.ConnectModule), d.Frame,
      d.Logger);
}

// Without a checkout module: the placeholder.
std::shared_ptr<ui::Panel> Checkout(const ScreenDeps& d) {
  if (!d.Config.CheckoutModule) return nullptr;
  ui::checkout::CheckoutPanelOptions opts;
  opts.After = d.After;
  auto p = ui::checkout::NewCheckoutPanel(d.Config.CheckoutModule, &d.Frame, d.Logger,
                                          d.Config.Config, std::move(opts));
  // Set after construction because these are the window's actions, not the module's; the panel
  // gets its own copies and does not rely on d afterwards.
  p->SetSwitchUserCallback(d.SwitchUser);
  p->SetReprintLastCallback(d.ReprintLast);
  return p;
}

// Without a checkout module: the placeholder.
std::shared_ptr<ui::Panel> Orders(const ScreenDeps& d) {
  if (!d.Config.CheckoutModule) return nullptr;
  return ui::checkout::NewOrdersPanel(d.Config.CheckoutModule, &d.Frame, d.Logger);
}

// Always; without a checkout module it says no store is selected.
std::shared_ptr<ui::Panel> Inventory(const ScreenDeps& d) {
  return ui::checkout::NewInventoryPanel(d.Config.CheckoutModule, &d.Frame, d.Logger);
}

std::shared_ptr<ui::Panel> Customers(const ScreenDeps& d) {
  return ui::checkout::NewCustomersPanel(d.Config.AuthModule, &d.Frame, d.Logger);
}

std::shared_ptr<ui::Panel> SavedTabs(const ScreenDeps& d) {
  if (!d.Config.CheckoutModule) return nullptr;
  auto p = ui::checkout::NewSavedTabsPanel(d.Config.CheckoutModule, &d.Frame, d.Logger);
  p->OnNavigate = d.Navigate;
  return p;
}

// Sync now is the order replayer's, which exists only with the cloud link.
std::shared_ptr<ui::Panel> OfflineOrders(const ScreenDeps& d) {
  if (!d.Config.CheckoutModule) return nullptr;
  auto p = ui::checkout::NewOfflineOrdersPanel(d.Config.CheckoutModule, &d.Frame, d.Logger);
  p->OnOpenOrder = d.OpenOfflineOrder;
  // OnSyncNow stays unset unless both the local services and their replayer exist. The replayer is
  // a borrowed pointer, so the callback may run only while the local services live.
  if (LocalServices* local = d.Services.Local()) {
    if (offline_orders::OfflineOrderSync* sync = local->OrderSync()) {
      p->OnSyncNow = [sync] { sync->TriggerSync(); };
    }
  }
  return p;
}

// Needs the checkout and accounts modules and the cloud link's client (it
// exists from the link's Init, before the window is built); otherwise the
// placeholder.
std::shared_ptr<ui::Panel> Till(const ScreenDeps& d) {
  std::shared_ptr<connect::Module> link = d.Config.ConnectModule;
  std::shared_ptr<auth::Module> accounts = d.Config.AuthModule;
  // Tested from left to right, so the client is asked for only on a link that exists, and the
  // state below only from an accounts module that exists.
  if (!d.Config.CheckoutModule || !accounts || !link || !link->HasAPIClient()) return nullptr;
  // Read once into a local, so that the service, which takes a reference, and the panel, which
  // takes the shared pointer, work on the same state object.
  std::shared_ptr<auth::AuthState> state = accounts->State();
  if (!state) return nullptr;
  // The service keeps the link (its client) and the signed-in state alive.
  std::shared_ptr<checkout::till::Service> service(
      new checkout::till::Service(link->APIClient(), *state, d.Logger),
      [link, state](checkout::till::Service* s) { delete s; });
  // The link and the state sit in the service's deleter, which is itself destroyed after it has
  // deleted the service, so both are still there while the service's destructor runs.
  return ui::till::NewTillPanel(std::move(service), state, d.Frame, d.Logger);
}

// Both settings pages write the configuration, so they exist only over the
// writable layered provider.
config::LayeredProvider* Writable(const ScreenDeps& d) {
  // The cast gives null for any other kind of provider and also for no provider at all, and both
  // callers answer that with a placeholder. The result is borrowed: the window's configuration
  // goes on owning the provider.
  return dynamic_cast<config::LayeredProvider*>(d.Config.Config.get());
}

std::shared_ptr<ui::Panel> CheckoutSettings(const ScreenDeps& d) {
  config::LayeredProvider* cfg = Writable(d);
  if (cfg == nullptr) return nullptr;
  return std::make_shared<ui::checkout::CheckoutSettingsPanel>(cfg, d.Frame, d.Logger);
}

std::shared_ptr<ui::Panel> Settings(const ScreenDeps& d) {
  config::LayeredProvider* cfg = Writable(d);
  if (cfg == nullptr) return nullptr;
  ui::settings::SettingsOptions o;
  o.Store = d.Config.Store.get();
  o.LogLevel = d.Config.LogLevel;
  o.Version = d.Config.Version;
  o.StartTime = d.Config.StartTime;
  // Wrapped only when the window supplies it. A lambda around an empty function would look set to
  // the panel and throw std::bad_function_call when called. The wrapper also adapts the panel's
  // string argument to the string view the window takes.
  if (d.SetThemeMode) {
    o.OnThemeChange = [set = d.SetThemeMode](const std::string& mode) { set(mode); };
  }
  o.ConnectModule = d.Config.ConnectModule;
  // Both alert callbacks share ownership of the module, so it outlives them; without it they stay
  // unset and the rest of the page is built as usual.
  if (auto incoming = d.Config.IncomingOrdersModule) {
    o.OnTestAlert = [incoming] { return incoming->TestAlert(); };
    o.AlertProblem = [incoming] { return incoming->AlertProblem(); };
  }
  o.Clipboard = d.Clipboard;
  return std::make_shared<ui::settings::SettingsPanel>(*cfg, d.Frame, d.Logger, std::move(o));
}

// Null without the module: a placeholder.
std::shared_ptr<ui::Panel> IncomingOrders(const ScreenDeps& d) {
  ui::incoming_screen::PanelOptions o;
  o.AuthModule = d.Config.AuthModule;
  o.Spooler = d.Services.ReceiptSpooler();
  o.Printers = &d.Services.Printers();
  return ui::incoming_screen::NewPanel(d.Config.IncomingOrdersModule, d.Config.EventBus, &d.Frame,
                                       d.Logger, std::move(o));
}

// Built with or without the accounts module and the cloud link: signed out
// it shows its empty state.
std::shared_ptr<ui::Panel> Duties(const ScreenDeps& d) {
  auto p = ui::duties::NewPanel(d.Config.AuthModule, d.Config.ConnectModule, d.Frame);
  // Takes a copy of Navigate, because the panel calls this long after the builder has returned and
  // d may be gone. The id is the one the screen's own package defines, and it has to match the ID
  // of its row in the table for the navigation to find it.
  p->OnOpen = [nav = d.Navigate] { nav(std::string(ui::duties::kID)); };
  return p;
}

using enum ui::brand::Glyph;

// In the order the screens are registered. Columns: id, title, icon, the
// sidebar's label and glyph, its place in tools and in checkout, when it
// exists, its builder.
constexpr ScreenEntry kScreens[] = {
    {"dashboard", "Dashboard", "dashboard", "", kBarChart, {"Overview", 1}, {}, nullptr, Dashboard},
    {"print_label",
     "Print Label",
     "printer",
     "Print label",
     kPrinter,
     {"Print", 4},
     {},
     nullptr,
     PrintLabel},
    {"printers",
     "Printers",
     "printer",
     "",
     kPrinter,
     {"Print", 6},
     {"Device", 10},
     nullptr,
     Printers},
    {"job_history",
     "Job History",
     "clock",
     "Job history",
     kClock,
     {"Print", 7},
     {},
     nullptr,
     JobHistory},
    {"print_shipping",
     "Shipping Labels",
     "printer",
     "Shipping labels",
     kPrinter,
     {"Print", 5},
     {},
     nullptr,
     PrintShipping},
    {"checkout", "Checkout", "cart", "", kCart, {}, {"Sell", 1}, nullptr, Checkout},
    {"orders", "Orders", "list", "", kList, {}, {"Sell", 2}, nullptr, Orders},
    {"incoming_orders",
     "Incoming Orders",
     "tray",
     "",
     kTray,
     {"Overview", 3},
     {"Sell", 3},
     nullptr,
     IncomingOrders},
    {"inventory", "Inventory", "squares", "", kSquares, {}, {"Operate", 7}, nullptr, Inventory},
    {"saved_tabs", "Open Tabs", "pages", "", kPages, {}, {"Sell", 4}, WithCheckout, SavedTabs},
    {"offline_orders",
     "Offline Orders",
     "clock",
     "",
     kClock,
     {},
     {"Recover", 5},
     WithCheckout,
     OfflineOrders},
    {"customers", "Customers", "person", "", kPerson, {}, {"Operate", 8}, nullptr, Customers},
    {"duties", "Duties", "person", "", kPerson, {"Overview", 2}, {"Operate", 9}, nullptr, Duties},
    {"checkout_settings",
     "Checkout Settings",
     "gear",
     "Checkout setup",
     kGear,
     {},
     {"Device", 11},
     nullptr,
     CheckoutSettings},
    {"till", "Till", "bar_chart", "", kBarChart, {}, {"Operate", 6}, nullptr, Till},
    {"settings", "Settings", "gear", "", kGear, {"System", 10}, {}, nullptr, Settings},
    {"scale",
     "Hardware → Scale",
     "squares",
     "Scale",
     kSquares,
     {"Hardware", 8},
     {},
     nullptr,
     Scale},
    {"stripe-terminal",
     "Hardware → Card Reader",
     "cart",
     "Card reader",
     kCart,
     {"Hardware", 9},
     {},
     nullptr,
     CardReader},
};

// One mode's list: the entries it places, in place order.
std::vector<ui::NavEntry> SidebarTable(NavPlace ScreenEntry::*place) {
  // The member pointer picks the column, Tools or Checkout, so one function serves both modes.
  // With Tools, print_label (4), printers (6), job_history (7) and print_shipping (5) come out as
  // print_label, print_shipping, printers, job_history, between incoming_orders (3) and scale (8).
  std::vector<const ScreenEntry*> listed;
  for (const ScreenEntry& e : kScreens) {
    // Place 0 is the default, so a row that leaves this column as {} drops out: checkout has no
    // Tools place and appears only in the checkout list. The pointers stay valid because the table
    // is static.
    if ((e.*place).Place > 0) listed.push_back(&e);
  }
  // Stable, so two rows given the same place would keep their table order instead of an
  // unspecified one.
  std::ranges::stable_sort(listed, {}, [&](const ScreenEntry* e) { return (e->*place).Place; });
  std::vector<ui::NavEntry> out;
  for (const ScreenEntry* e : listed) {
    // Copies the views into strings the entry owns. The label falls back to the title: dashboard
    // has an empty NavLabel and shows as "Dashboard", while scale shows as "Scale" and keeps its
    // longer title for the screen.
    out.push_back({std::string((e->*place).Section),
                   std::string(e->NavLabel.empty() ? e->Title : e->NavLabel), std::string(e->ID),
                   ui::brand::GlyphPNG(e->NavGlyph)});
  }
  return out;
}

}  // namespace

// The span points at static storage, so callers may keep it, and pointers to its rows, for the
// whole run.
std::span<const ScreenEntry> ScreenTable() { return kScreens; }

ui::NavTables SidebarTables() {
  // The checkout list goes first and the tools list second. The values are matched to the fields
  // of NavTables by position and have the same type, so swapping them would still compile and give
  // each mode the other's list.
  return {SidebarTable(&ScreenEntry::Checkout), SidebarTable(&ScreenEntry::Tools)};
}

std::shared_ptr<ui::Panel> BuildScreen(const ScreenEntry& entry, const ScreenDeps& deps) {
  // Present is not consulted here; whoever registers the screens has to apply it before calling. A
  // row without a builder and a builder that returned null both fall through to the placeholder,
  // so the result is never null.
  if (entry.Build) {
    if (std::shared_ptr<ui::Panel> p = entry.Build(deps)) return p;
  }
  // Carries the row's own id, so navigation to a screen that could not be built still lands
  // somewhere.
  return std::make_shared<ui::PlaceholderPanel>(std::string(entry.ID), std::string(entry.Title),
                                                std::string(entry.Icon));
}

}  // namespace viza::entry
