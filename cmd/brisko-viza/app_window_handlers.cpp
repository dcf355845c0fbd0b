// The window's bus handlers and its screens' callbacks. A handler reads what
// it needs on its bus worker and posts the change to the frame.
#include "cmd/brisko-viza/app_window.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/updater/module.h"
#include "internal/ui/panels/checkout/orders_panel.h"

namespace viza::entry {

// Connects the window to bus events and screen callbacks. Account, permission and updater handlers
// gather what they need on the bus worker, then post a closure that changes the sidebar and
// navigation state on the frame. A sign-in fills the sidebar, loaded permissions go through
// applyPermissions to pick a working mode, and a sign-out puts both back. Handlers hold the frame
// by shared pointer, while the window itself is touched in the posted closures. Subscriptions are
// kept in two lists, unsubs_ for accounts and updateUnsubs_ for the updater.
void AppWindow::subscribeAccounts() {
  events::Bus& bus = *cfg_.EventBus;
  std::shared_ptr<gui::Frame> frame = frame_;
  std::shared_ptr<auth::Module> accounts = cfg_.AuthModule;

  unsubs_.push_back(bus.Subscribe(
      auth::kTopicUserLoggedIn,
      [frame, accounts, this](const base::Context&, const auth::UserLoggedInPayload&) {
        // Both are filled here and captured by value, so the posted closure works on this moment's
        // sign-in even if the state changes before the frame runs. Without an accounts module or
        // state they stay empty, and the closure then just closes the store selector.
        std::optional<auth::UserInfo> user;
        std::optional<auth::StoreInfo> shop;
        if (accounts && accounts->State()) {
          user = accounts->State()->User();
          shop = accounts->State()->Store();
        }
        frame->Post([this, user, shop] {
          showStoreSelector_ = false;
          if (user) {
            sidebar_.UserName = displayName(user->FirstName, user->LastName);
            sidebar_.IsLoggedIn = true;
          }
          if (shop) sidebar_.StoreName = shop->Name;
        });
        return base::OkStatus();
      }));

  unsubs_.push_back(bus.Subscribe(auth::kTopicPermissionsLoaded, [frame, accounts,
                                                                  this](const base::Context& ctx) {
    std::shared_ptr<auth::PermissionChecker> checker = accounts ? accounts->Permissions() : nullptr;
    if (!checker) {
      frame->Invalidate();
      return base::OkStatus();
    }
    const bool checkout = checker->CanAccessCheckoutMode();
    const bool tools = checker->CanAccessToolsMode();
    // The stored mode is read here, on the bus worker, and handed over as a string, so the frame
    // does not wait for the preference read.
    std::string lastMode;
    if (accounts->State()) {
      if (auto user = accounts->State()->User()) {
        if (auto prefs = accounts->UserPrefs()) {
          // A failed read leaves it empty: the checkout-first choice follows.
          lastMode = prefs->Get(ctx, auth::PreferenceKey(*user)).LastMode;
        }
      }
    }
    frame->Post([this, checkout, tools, lastMode] { applyPermissions(checkout, tools, lastMode); });
    return base::OkStatus();
  }));

  unsubs_.push_back(bus.Subscribe(auth::kTopicUserLoggedOut, [frame, this](const base::Context&) {
    frame->Post([this] {
      sidebar_.UserName.clear();
      sidebar_.StoreName.clear();
      sidebar_.IsLoggedIn = false;
      sidebar_.ShowSwitcher = false;
      showWorkingTable(std::string(ui::kModeTools));
      if (signIn_) signIn_->Reset();
      // applyPermissions returns early while a choice is kept, so it has to be dropped here for
      // the next staff member's permissions to pick a mode again.
      nav_.Chosen.clear();
      resetModeChooser();
    });
    return base::OkStatus();
  }));
}

void AppWindow::applyPermissions(bool checkout, bool tools, const std::string& lastMode) {
  sidebar_.ShowSwitcher = checkout && tools;
  invalidate();
  // Permissions pick the working mode only until staff have chosen one (a
  // choice not yet entered included); a chosen mode stands.
  if (!nav_.Chosen.empty()) return;
  // With access to both modes and "tools" stored the pick is tools; with checkout alone the stored
  // "tools" is ignored. With access to neither, the pick stays empty and the mode and screen are
  // left as they are.
  std::string_view pick;
  if (checkout && !tools) {
    pick = ui::kModeCheckout;
  } else if (tools && !checkout) {
    pick = ui::kModeTools;
  } else if (lastMode == ui::kModeCheckout && checkout) {
    pick = ui::kModeCheckout;
  } else if (lastMode == ui::kModeTools && tools) {
    pick = ui::kModeTools;
  } else if (checkout) {
    pick = ui::kModeCheckout;
  }
  if (!pick.empty()) setWorkingMode(std::string(pick));
}

void AppWindow::refreshOfflineBadge() {
  if (!offlineRepo_) return;
  const base::Context& ctx = base::Background();
  // A count that cannot be read is taken as 0, so the other one still reaches the badge: 3 waiting
  // with an unreadable failed count shows 3.
  int64_t waiting = offlineRepo_->CountPending(ctx).value_or(0);
  int64_t failed = offlineRepo_->CountFailed(ctx).value_or(0);
  int badge = int(waiting + failed);
  post([this, badge] { sidebar_.SetBadge("offline_orders", badge); });
}

void AppWindow::onPaired() {
  isPaired_ = true;
  invalidate();
}

// Showing the screen refreshes its list first; then its detail opens the
// order. The placeholder (no checkout module) only shows.
void AppWindow::openOfflineOrder(const std::string& orderID) {
  switchPanel("orders");
  if (auto* orders = dynamic_cast<ui::checkout::OrdersPanel*>(PanelFor("orders").get())) {
    orders->OpenOrder(orderID);
  }
}

void AppWindow::subscribeUpdater() {
  events::Bus& bus = *cfg_.EventBus;
  std::shared_ptr<gui::Frame> frame = frame_;
  updateUnsubs_.push_back(
      bus.Subscribe(updater::EventUpdateAvailable,
                    [frame, this](const base::Context&, const updater::UpdateAvailablePayload& p) {
                      // The payload reference is valid for the handler's call, and the closure
                      // runs later, so it carries a copy of the whole payload.
                      frame->Post([this, p] {
                        sidebar_.Update.HandleUpdateAvailable(p.Version, p.FileSizeHuman);
                      });
                      return base::OkStatus();
                    }));
  updateUnsubs_.push_back(bus.Subscribe(
      updater::EventDownloadProgress,
      [frame, this](const base::Context&, const updater::DownloadProgressPayload& p) {
        double percent = p.Percent;
        frame->Post([this, percent] { sidebar_.Update.HandleDownloadProgress(percent); });
        return base::OkStatus();
      }));
  updateUnsubs_.push_back(bus.Subscribe(
      updater::EventUpdateReady,
      [frame, this](const base::Context&, const updater::UpdateReadyPayload& p) {
        frame->Post([this, p] { sidebar_.Update.HandleUpdateReady(p.Version, p.FileSizeHuman); });
        return base::OkStatus();
      }));
  updateUnsubs_.push_back(bus.Subscribe(
      updater::EventDownloadFailed, [frame, this](const base::Context&, const std::string& text) {
        // The address taken is that of the closure's own copy of the text, which lives until the
        // closure has run.
        frame->Post([this, text] { sidebar_.Update.HandleDownloadFailed(&text); });
        return base::OkStatus();
      }));
}

}  // namespace viza::entry
