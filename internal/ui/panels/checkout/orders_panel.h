// The Orders screen of checkout mode ("orders"): the store's order history
// as the cloud keeps it, one page of 20 at a time with four status filters,
// and, in the same screen, one order's detail with its two reprints and the
// void entry.
//
// Every cloud call and print is an action whose answer lands on the frame,
// so the state below is the frame task's alone. The list and the detail are
// look-ups: one asked for while another runs waits for it and only the
// latest is sent, and a detail answer is applied only while its order is
// still the one asked for, so a slow answer for an old page, filter or order
// never replaces a newer one. A reprint belongs to its order: a press while
// it runs is no second copy, and its outcome shows only on that order (a
// failure after staff moved on goes to the notice board). The one exception
// is the order fetched again after a completed void, which the void dialog's
// task leaves under voidMu for the next frame.
//
// The services (orders, receipts, voids, the signed-in store) are read
// through the options when they are used, never at construction: the
// window is built before the checkout module starts.
//
// Thread-safety: Layout, Refresh, OpenOrder, the preview and the test
// accessors run on the frame task; Stop (and the destructor) on any thread
// once the frame no longer lays the screen out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/modules/checkout/order_history.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/voids/record.h"
#include "internal/modules/print/job_watch.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/void_ui.h"

namespace viza::checkout {
class Module;
class OrderService;
class ReceiptService;
}  // namespace viza::checkout

namespace viza::ui::checkout {

inline constexpr std::string_view kOrdersID = "orders";
inline constexpr std::string_view kOrdersTitle = "Orders";
// Shown while the checkout engine has not built its order service yet.
inline constexpr std::string_view kOrdersNotReady =
    "Orders are not ready yet. Try again in a moment.";
// From this body width (dp) up the detail cards form two columns.
inline constexpr int kDetailTwoColumnsDp = 1040;

struct OrderFilter {
  std::string_view Label;
  std::string_view Value;  // the status sent; empty: all
};
inline constexpr OrderFilter kOrderFilters[] = {
    {"All", ""}, {"Completed", "completed"}, {"Pending", "pending"}, {"Draft", "draft"}};

// ---- Pure helpers of the list and the detail ---------------------------------

struct StatusColorPair {
  gui::Color Fill;  // the status colour at alpha 26
  gui::Color Text;  // the status colour, opaque
  friend bool operator==(const StatusColorPair&, const StatusColorPair&) = default;
};
// Matched after lower-casing; unknown and empty statuses are blue.
StatusColorPair statusColors(std::string_view status);
// Each word's first letter upper case, the rest lower case ("on_hold" stays
// one word: "On_hold").
std::string titleCase(std::string_view s);
// created_at as the list row shows it: 16 characters and more become the
// first 10, a space and characters 12 to 16; shorter text is unchanged.
std::string shortCreatedAt(std::string_view createdAt);
// The pager shows only above one page.
bool showOrdersPager(int64_t totalCount);
bool hasNextOrdersPage(int page, int64_t totalCount);
// "Subtotal": shown when the items' sum is known and is not the total's
// amount (however either is written); empty: no row.
std::string shownSubtotal(const ::viza::checkout::OrderDetail& order);
// "Discount": hidden for "", "0", "0.0" and "0.00" (trimmed).
bool showDiscount(std::string_view discount);
// A payment's row label: the method, then "  ·  " and the title-cased
// status when it has one.
std::string paymentLabel(const ::viza::checkout::OrderPayment& p);
// What stands after the reprint buttons.
enum class VoidAction { kNone, kMarketplaceHint, kButton };
VoidAction voidActionFor(const ::viza::checkout::OrderDetail& order, bool canVoid);
// The title-cased status on its tinted fill (list rows, detail header).
gui::Dimensions statusBadge(gui::Context& ctx, const gui::Theme& th, std::string_view status);
// The statuses no void applies to, and marketplace orders, before the void
// manager is asked.
bool voidableStatus(const ::viza::checkout::OrderDetail& order);

// What the screen reads; each member is asked afresh on every use and may
// answer null or empty.
struct OrdersPanelOptions {
  std::function<::viza::checkout::OrderService*()> Orders;
  std::function<::viza::checkout::ReceiptService*()> Receipt;
  std::function<std::string()> StoreCurrency;
  // The void dialog's and cards' services; empty: the module's.
  std::optional<VoidServices> Services;
  std::function<voids::VoidTarget(const ::viza::checkout::OrderDetail&)> VoidTarget;
  // The receipt queue's bus, whose news a reprint's line follows; null: the
  // module's.
  events::Bus* Bus = nullptr;
};

class OrdersPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // `module` may be null (then only what `opts` gives is read); `frame`
  // must outlive the panel.
  OrdersPanel(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
              base::Logger logger, OrdersPanelOptions opts = {});
  ~OrdersPanel() override;
  OrdersPanel(const OrdersPanel&) = delete;
  OrdersPanel& operator=(const OrdersPanel&) = delete;

  std::string ID() const override { return std::string(kOrdersID); }
  std::string Title() const override { return std::string(kOrdersTitle); }
  std::string Icon() const override { return ""; }
  // Page 1 of the same filter, fetched at the next frame; the detail stays.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  // Shows the order's detail and fetches it; an empty id does nothing.
  void OpenOrder(const std::string& orderID);
  // The detail view alone: no clicks, no fetch.
  gui::Dimensions LayoutDetailForPreview(gui::Context& ctx, const gui::Theme& th);

  // For tests: the state the frame draws and a wait for the tasks.
  int Page() const { return page_; }
  const std::string& ActiveFilter() const { return activeFilter_; }
  const std::vector<::viza::checkout::OrderSummary>& Orders() const { return orders_; }
  size_t RowButtons() const { return orderBtns_.size(); }
  int64_t TotalCount() const { return totalCount_; }
  bool Loading() const { return list_.Busy(); }
  const std::string& ListError() const { return listErr_; }
  bool ShowingDetail() const { return showDetail_; }
  const std::optional<::viza::checkout::OrderDetail>& Detail() const { return detail_; }
  const std::string& DetailError() const { return detailErr_; }
  bool DetailLoading() const { return detailLoading_; }
  // The reprint's line as drawn: its outcome, then where its jobs have got to.
  std::string ReprintMessage() const;
  bool ReprintIsError() const;
  voidDialog& Dialog() { return voidDialog_; }
  // What the void dialog calls once it accepted a void of this order (on
  // its task): a completed void fetches the order again for the next frame.
  std::function<void(const voids::VoidRecord&)> voidDone(const std::string& orderID) const;
  // A list, detail or reprint is running.
  bool Busy() const {
    return list_.Busy() || detailLoad_.Busy() || reprint_.Busy() || reprintStation_.Busy();
  }

  // The order fetched after a completed void, waiting for the next frame;
  // shared with the dialog's tasks, which may outlive the panel.
  struct voidHandOff {
    explicit voidHandOff(gui::Frame* frame) : redraw(frame) {}
    std::mutex voidMu;
    std::optional<::viza::checkout::OrderDetail> voidRefreshed;
    std::string voidRefreshOrder;
    redrawHandle redraw;
  };

 private:
  void initVoids();
  void handleEvents(gui::Context& ctx);
  void invalidate();
  std::string storeCurrency() const;
  ::viza::checkout::OrderService* orderService() const;
  ::viza::checkout::ReceiptService* receiptService() const;

  void fetchOrders();
  void fetchOrderDetail(const std::string& orderID);
  void reprintReceipt(const ::viza::checkout::OrderDetail& order);
  void reprintStation(const ::viza::checkout::OrderDetail& order);
  void setReprint(std::string msg, bool isErr);
  bool canVoid(const ::viza::checkout::OrderDetail* order) const;
  void startVoid(const ::viza::checkout::OrderDetail& order);
  void installRefreshedDetail();
  void leaveDetail();

  gui::Dimensions layoutView(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutList(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutOrderRow(gui::Context& ctx, const gui::Theme& th,
                                 const std::string& currency, int i);
  gui::Dimensions layoutPager(gui::Context& ctx, const gui::Theme& th);

  // The detail view (order_detail.cpp).
  gui::Dimensions layoutDetail(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutOrderView(gui::Context& ctx, const gui::Theme& th,
                                  const ::viza::checkout::OrderDetail& o);
  gui::Dimensions layoutOrderHeader(gui::Context& ctx, const gui::Theme& th,
                                    const ::viza::checkout::OrderDetail& o);
  gui::Dimensions layoutOrderBody(gui::Context& ctx, const gui::Theme& th,
                                  const ::viza::checkout::OrderDetail& o);
  gui::Dimensions layoutOrderItemsCard(gui::Context& ctx, const gui::Theme& th,
                                       const ::viza::checkout::OrderDetail& o,
                                       const std::string& cur);
  gui::Dimensions layoutOrderNotesCard(gui::Context& ctx, const gui::Theme& th,
                                       const ::viza::checkout::OrderDetail& o);
  gui::Dimensions layoutOrderCustomerCard(gui::Context& ctx, const gui::Theme& th,
                                          const ::viza::checkout::OrderDetail& o);
  gui::Dimensions layoutOrderPaymentsCard(gui::Context& ctx, const gui::Theme& th,
                                          const ::viza::checkout::OrderDetail& o,
                                          const std::string& cur);
  gui::Dimensions layoutOrderMetaCard(gui::Context& ctx, const gui::Theme& th,
                                      const ::viza::checkout::OrderDetail& o);
  gui::Dimensions layoutOrderActions(gui::Context& ctx, const gui::Theme& th,
                                     const ::viza::checkout::OrderDetail& o);
  gui::Dimensions layoutVoidAction(gui::Context& ctx, const gui::Theme& th,
                                   const ::viza::checkout::OrderDetail& o);

  std::shared_ptr<::viza::checkout::Module> module_;
  gui::Frame* frame_;
  base::Logger logger_;
  OrdersPanelOptions opts_;
  VoidServices services_;

  // The frame task's state.
  std::vector<::viza::checkout::OrderSummary> orders_;
  std::vector<gui::Clickable> orderBtns_;
  int64_t totalCount_ = 0;
  int page_ = 1;
  std::string listErr_;
  bool loaded_ = false;
  std::string activeFilter_;
  gui::Clickable filterBtns_[4];
  bool showDetail_ = false;
  std::optional<::viza::checkout::OrderDetail> detail_;
  std::string detailID_;
  bool detailLoading_ = false;
  std::string detailErr_;
  gui::Clickable detailRetryBtn_, backBtn_, reprintBtn_, reprintStationBtn_, voidBtn_;
  voidDialog voidDialog_;
  std::unique_ptr<voidAttention> voidCards_;
  std::string voidOrderID_, voidOrderNumber_;
  std::shared_ptr<voidHandOff> handOff_;
  std::string reprintMsg_;
  bool reprintIsErr_ = false;
  // The receipt reprint's jobs, followed by the watch.
  std::vector<std::string> reprintJobs_;
  std::unique_ptr<::viza::print::ReceiptJobWatch> receiptWatch_;
  gui::Clickable prevBtn_, nextBtn_, refreshBtn_, detailRefreshBtn_;
  gui::List listScroll_, detailScroll_;

  gui::Action<::viza::checkout::OrderPage> list_;
  gui::Action<::viza::checkout::OrderDetail> detailLoad_;
  gui::Action<std::vector<std::string>> reprint_;
  gui::Action<::viza::checkout::StationFanOutResult> reprintStation_;
  // When each reprint intent was first run, for its print keys.
  gui::IntentTimes reprintTimes_;
};

// As the window builds it.
std::shared_ptr<OrdersPanel> NewOrdersPanel(std::shared_ptr<::viza::checkout::Module> module,
                                            gui::Frame* frame, base::Logger logger,
                                            OrdersPanelOptions opts = {});

}  // namespace viza::ui::checkout
