// The counter sales screen ("checkout"): the catalogue side (search row,
// category sidebar, scan flash, product cards) beside the cart side, the
// overlays over both, and the hand-over of picked and scanned products.
//
// The catalogue state and its background work live in CatalogSearch; this
// class owns the widget state and draws. Construction starts nothing; the
// first frame starts the catalogue sync, the category fetch, the customer
// preload and the re-sync timer, once the module has built its search
// service. Stop ends the subscription, the timers and the tasks.
//
// Thread-safety: Layout, Refresh and the setters belong to the frame task
// (the window posts its navigation there); Stop may run on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/cart_column.h"
#include "internal/ui/panels/checkout/catalog_search.h"
#include "internal/ui/panels/checkout/parts.h"
#include "internal/ui/panels/checkout/product_configurator.h"
#include "internal/ui/panels/checkout/tab_bar.h"

namespace viza::checkout {
class Module;
class ReceiptService;
struct StationFanOutResult;
}  // namespace viza::checkout

namespace viza::ui::imagecache {
class Cache;
}

namespace viza::ui::checkout {

class AgeCheckUI;
class failoverSource;
class printAttention;

inline constexpr std::string_view kSearchHint = "Search products or scan barcode\u2026";
// On the order summary while a payment holds back a notice that came.
inline constexpr std::string_view kHeldCancels = "Cancels waiting";
inline constexpr std::string_view kHeldPrint = "Print alert waiting";
inline constexpr std::string_view kHeldCancelsAndPrint = "Cancels and print alert waiting";

struct CheckoutPanelOptions {
  // Empty: a real timer.
  AfterFunc After;
  // Empty: the panel's own tasks.
  TaskRunner Run;
  // Null: the system clock.
  const base::Clock* Clock = nullptr;
  // Empty: the module's services and cart (tests hand in their own).
  std::function<::viza::checkout::SearchService*()> Search;
  std::function<::viza::checkout::CustomerService*()> Customers;
  // A product's option groups; empty: the search service's catalogue.
  OptionsLookup Options;
  ::viza::checkout::Cart* Cart = nullptr;
  ::viza::checkout::DraftTabManager* Tabs = nullptr;
  // The print alerts' bus and failover cards; both unset: the module's.
  events::Bus* PrintBus = nullptr;
  std::function<failoverSource*()> Failover;
  // Empty: the module's receipt service (null without a receipt queue).
  std::function<::viza::checkout::ReceiptService*()> Receipt;
  // Whether a parked tab's cancel is under way; empty: the module's voids.
  std::function<bool(const std::string&)> TabPending;
  // Whether the cloud is reachable; empty: the module's (online without one).
  std::function<bool()> Online;
  CheckoutParts Parts;
};

class CheckoutPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // `module` may be null (a screen without an engine); `frame` must outlive
  // the panel; `cfg` may be null.
  CheckoutPanel(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                base::Logger logger, std::shared_ptr<config::Provider> cfg,
                CheckoutPanelOptions options = {});
  ~CheckoutPanel() override;
  CheckoutPanel(const CheckoutPanel&) = delete;
  CheckoutPanel& operator=(const CheckoutPanel&) = delete;

  std::string ID() const override { return "checkout"; }
  std::string Title() const override { return "Checkout"; }
  std::string Icon() const override { return ""; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Refresh() override;
  void Stop() override;

  void SetSwitchUserCallback(std::function<void()> fn) { onSwitchUser = std::move(fn); }
  void SetReprintLastCallback(std::function<void()> fn) { onReprintLast = std::move(fn); }
  void StopAutoRefresh() { search_.StopAutoRefresh(); }

  // Clear: two taps within 4 s empty the sale; a sale the kitchen has opens
  // its cancel dialog instead.
  void requestCartReset();
  // Sends the sale's station tickets and parks it (the kitchen action); the
  // sale, its clicks and its shortcuts are held while it runs.
  void sendCartToKitchen();
  bool kitchenSending() const { return kitchen_->Busy(); }
  // The signed-in staff member's display name; empty without one.
  std::string currentCashierName() const;
  // Whether a cancel of the parked tab is under way; false until the voids
  // have started.
  bool tabCancelPending(const std::string& tabID) const;

  // The shown state, for tests.
  CatalogSearch& Search() { return search_; }
  printAttention& Attention() { return *attention_; }
  ProductConfigurator& Configurator() { return *configurator_; }
  components::TextField& SearchField() { return searchField_; }
  // The cart side's width in the last frame, in pixels.
  int CartWidth() const { return cartWidth_; }

  // Stores the message for the action flash line (5 s).
  // A block or a failure is said in the warning or danger tone.
  void setActionFlash(std::string text, gui::Time now,
                      components::StatusTone tone = components::ToneSuccess);
  components::StatusTone actionFlashTone() const { return actionFlashTone_; }
  std::string actionFlashAt(gui::Time now) const;

  std::function<void()> onSwitchUser;
  std::function<void()> onReprintLast;

 private:
  void handleEvents(gui::Context& ctx, const gui::Theme& th);
  bool paying() const;
  // Enter in the search field: a scan, or a search.
  void submitSearch(std::string_view text);
  // Flashes why when a line still waits for its age check.
  bool paymentBlockedByAgeCheck();
  // F2 and the pay button. While a scanned or picked product is still on
  // its way to the sale the payment waits for it (startHeldPayment), so
  // that the customer pays for what was scanned and no options dialog
  // opens over the payment.
  void requestPayment();
  void startHeldPayment();
  void dropHeldPayment();
  bool productOnItsWay() const;
  void handleShortcuts(gui::Context& ctx, bool scanShowing = false);
  void handleActionClicks(gui::Context& ctx);
  gui::Dimensions layoutCartActions(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutOrderSummary(gui::Context& ctx, const gui::Theme& th);
  // The sale's cashier follows the signed-in staff member's name.
  void stampCashier();
  void applyDrained(const Drained& d, gui::Time now);

  gui::Dimensions layoutLeftPanel(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutTabSwitcher(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutRefreshButton(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCategoryPanel(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCategorySidebar(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCategoryRow(gui::Context& ctx, const gui::Theme& th, int i);
  // A banner above the sell screen while the till works offline.
  gui::Dimensions layoutOfflineBanner(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutPendingNotice(gui::Context& ctx, const gui::Theme& th,
                                      std::string_view text);
  gui::Dimensions layoutScanFlash(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutFlashBox(gui::Context& ctx, const gui::Theme& th, std::string_view text);
  gui::Dimensions layoutProductArea(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutProductGrid(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutProductCard(gui::Context& ctx, const gui::Theme& th, gui::Clickable& btn,
                                    const ::viza::checkout::SearchResult& r);
  // Whether the cards put their prices beside their names, `room` pixels
  // wide beside the picture: only when every card of the list can.
  bool productPricesBeside(gui::Context& ctx, const gui::Theme& th, int room);

 public:
  // The square picture with its initials tile beneath; also the cart
  // lines'.
  gui::Dimensions layoutProductThumbnail(gui::Context& ctx, const gui::Theme& th,
                                         std::string_view name, std::string_view url, float sizeDp);

 private:
  std::shared_ptr<::viza::checkout::Module> module_;
  ::viza::checkout::Cart* cart_;
  ::viza::checkout::DraftTabManager* tabs_;
  gui::Frame* frame_;
  base::Logger logger_;
  std::shared_ptr<config::Provider> cfg_;
  const base::Clock* clock_;
  std::function<::viza::checkout::SearchService*()> searchSvc_;
  TaskRunner run_;

  CatalogSearch search_;
  std::vector<gui::Clickable> categoryBtns_;
  gui::List categoryList_;
  gui::Clickable refreshBtn_;
  components::Icon refreshIcon_;
  components::TextField searchField_;
  gui::Clickable searchClearBtn_;
  std::vector<gui::Clickable> resultBtns_;
  gui::List searchList_;
  // Set by Refresh, which the window may call from a bus worker.
  std::atomic<bool> focusSearchField_{true};
  bool wasCovered_ = false;
  std::string actionFlash_;
  components::StatusTone actionFlashTone_ = components::ToneSuccess;
  // The tone of the next flash staged from background work.
  components::StatusTone pendingFlashTone_ = components::ToneSuccess;
  gui::Time actionFlashUntil_{};
  // The added-to-cart message of this frame's hand-over, for the scan flash.
  std::string pendingScanFlash_;
  gui::Time frameNow_{};
  gui::Clickable payBtn_, clearBtn_, saveBtn_, kitchenBtn_;
  // A pay request waiting for a product on its way, for the sale of this
  // station reference.
  bool payHeld_ = false;
  std::string payHeldFor_;
  bool resetArmed_ = false;
  gui::Time resetUntil_{};
  // The frame of the actions when the panel was given none (drained by
  // Layout).
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  // The kitchen send: the sale is held while it runs, so that what is
  // parked is what was sent. Its answer is the staff line.
  std::unique_ptr<gui::Action<std::string>> kitchen_;
  int cartWidth_ = 0;
  // What productPricesBeside last found, and for which list and sizes.
  struct PriceShape {
    std::uint64_t serial = 0;
    int room = -1;
    float textSize = 0, pxPerDp = 0, pxPerSp = 0;
    bool beside = true;
  };
  PriceShape priceShape_;
  // The offline banner, the void strip and the print cards above the split.
  gui::HeldBand noticeBand_;
  // While a payment is open the offline banner's row keeps the height it had
  // when the payment opened: the payment step says offline in place.
  bool wasPaying_ = false;
  bool payKeepsOfflineRow_ = false;
  // The notices the held band cuts off while a payment is open.
  struct HeldBack {
    bool Cancels = false;
    bool Print = false;
  };
  HeldBack heldBack_;

  std::unique_ptr<imagecache::Cache> imgCache_;

  std::unique_ptr<PaymentOverlay> paymentFlow_;
  std::unique_ptr<VoidCenter> voidCenter_;
  std::unique_ptr<VoidDialog> voidDialog_;
  std::unique_ptr<TabDeleteFlow> tabDelete_;
  std::unique_ptr<CartColumn> cartColumn_;
  // The cart column when it is ours (the order summary draws its lines).
  CartLines* cartLines_ = nullptr;
  gui::List summaryList_;
  std::unique_ptr<ProductConfigurator> configurator_;
  // Null without a cart.
  std::unique_ptr<AgeCheckUI> ageCheck_;
  std::unique_ptr<printAttention> attention_;
  std::unique_ptr<DraftTabBar> tabBar_;
  std::function<bool(const std::string&)> tabPending_;
  std::function<bool()> online_;
  std::function<::viza::checkout::ReceiptService*()> receipt_;

  std::shared_ptr<events::HandlerGate> busGate_ = std::make_shared<events::HandlerGate>();
  events::Unsubscribe voidsUnsub_;
};

// The flash after a kitchen send.
std::string kitchenSendMessage(bool hasReceiptService,
                               const base::Result<::viza::checkout::StationFanOutResult>& result);

// As the window builds it.
std::shared_ptr<CheckoutPanel> NewCheckoutPanel(std::shared_ptr<::viza::checkout::Module> module,
                                                gui::Frame* frame, base::Logger logger,
                                                std::shared_ptr<config::Provider> cfg,
                                                CheckoutPanelOptions options = {});

}  // namespace viza::ui::checkout
