// Orders of the cloud: placing the paid cart (online, or captured in the
// offline queue when the cloud cannot be reached, so a paid sale is never
// lost), re-posting a captured sale byte for byte, saving a cart as a draft
// order, and reading the store's order history and one order in full.
//
// Every body carries the cart's station reference as "idempotency_key", so
// the cloud folds a second copy of one sale into the same order.
//
// Thread-safety: OrderService keeps no state of its own beyond its
// references; every operation may be called from any thread. The cart has
// its own lock; the PaymentState belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/order_history.h"
#include "internal/modules/checkout/tender.h"

namespace viza::auth {
class AuthState;
}  // namespace viza::auth
namespace viza::connect {
class APIClient;
class Reachability;
class StationDirectory;
}  // namespace viza::connect

namespace viza::checkout {

inline constexpr base::Sentinel kCartIsEmpty{"cart is empty"};
inline constexpr base::Sentinel kOfflineCaptureUnavailable{"offline capture unavailable"};

// The most an online placement waits for the cloud before capturing offline.
inline constexpr std::chrono::seconds kPlaceOrderLimit{8};
inline constexpr std::string_view kPlacedVia = "viza";
inline constexpr std::string_view kStatusOfflinePending = "offline_pending";
inline constexpr std::string_view kDefaultChannelID = "1";

struct OrderPlacedPayload {
  std::string OrderID;
  std::string StoreID;
  std::string Total;
  std::string Currency;
};

inline constexpr events::Topic<OrderPlacedPayload> kTopicOrderPlaced{"dedoz.order.placed"};
inline constexpr events::Topic<void> kTopicOfflineOrdersChanged{"offline_orders.changed"};

struct IncentiveLine {
  std::string OfferID;
  std::string Kind;
  int64_t ValueMinor = 0;
  std::string Currency;
  std::string Headline;
  std::string Body;
  std::string ReceiptLine;
  std::string ClaimURL;
  std::string ExpiresAt;
};

// The cloud's answer to a placement, or the local stand-in of a capture.
struct OrderResult {
  std::string Currency;
  std::string TaxTotal;
  std::string TaxInclusiveTotal;
  std::string CustomerTotalFees;
  std::string FulfillmentCost;
  std::vector<OrderTaxLine> TaxLines;
  std::string ID;
  std::string OrderNumber;
  std::string TotalPrice;
  std::string Status;
  std::string CreatedAt;
  bool StockConflictPending = false;
  std::vector<nlohmann::json> StockConflictItems;
  std::optional<IncentiveLine> Incentive;
  // Not part of the JSON form.
  bool Offline = false;
  std::string StationReference;  // "client:" + the key, for a capture
};

// The cloud's answer to a placed order, read strictly (keys without regard to
// case) and written back with the same keys.
base::Status DecodeJSON(const nlohmann::json& j, OrderResult& v);
nlohmann::ordered_json EncodeJSON(const OrderResult& v);

struct PlacedOrder {
  OrderResult Result;
  bool Offline = false;  // captured in the queue rather than posted
};

enum OfflineSyncOutcome : int {
  OfflineSyncOutcomeSynced = 0,
  OfflineSyncOutcomeRetry = 1,
  OfflineSyncOutcomeRejected = 2,
};

struct OfflineSyncResult {
  OfflineSyncOutcome Outcome = OfflineSyncOutcomeRetry;
  std::optional<OrderResult> Result;  // for Synced
  std::optional<base::Error> Err;     // for Retry and Rejected
};

// A sale as it went to the cloud: what a run killed before the answer
// needs to send exactly this sale again, under its key, and to print it.
struct SubmittedSale {
  std::string Key;
  std::string StoreID;
  std::string Body;          // the place-order body as posted
  std::string CashierEmail;  // who sold it, for a later send
  std::string Total;         // the total an offline capture of it shows
  std::string SubmittedAt;   // RFC 3339
};

// Where placement records the sale on disk around the post, so that a
// crash neither loses the sale nor brings a placed sale back.
class SaleJournal {
 public:
  virtual ~SaleJournal() = default;
  // Before the post: the sale as submitted takes the cart's place on disk.
  virtual void Submitting(const base::Context& ctx, Cart& cart, const SubmittedSale& sale,
                          const PaymentState& payment) = 0;
  // After the cloud or the offline queue took it: the sale waits on disk
  // for its prints instead.
  virtual void Placed(const base::Context& ctx, Cart& cart, const OrderResult& result,
                      const PaymentState& payment) = 0;
  // Refused or not taken: the cart is again the sale being rung up.
  virtual void NotPlaced(const base::Context& ctx, Cart& cart) = 0;
};

struct OrderServiceOptions {
  std::shared_ptr<events::Bus> bus;
  // Without both, every placement posts.
  std::shared_ptr<connect::Reachability> reachability;
  offline::Repo* offlineRepo = nullptr;
  // Gives the tax added to an offline capture's total.
  const connect::StationDirectory* stationSync = nullptr;
  std::chrono::nanoseconds placeLimit = kPlaceOrderLimit;
  SaleJournal* journal = nullptr;
  // Fills what a fetched order detail leaves out from what the till knows.
  std::function<void(const base::Context&, OrderDetail&)> completeDetail;
};

// The place-order body, keys in their fixed order. channelID "" means "1".
nlohmann::ordered_json buildPlaceOrderPayload(Cart& cart, const PaymentState& payment,
                                              std::string_view channelID);
// The stored body with "placed_via" added when it is a JSON object without
// one; any other text unchanged.
std::string withPlacedVia(std::string_view stored);

class OrderService {
 public:
  // client, auth and what options point to must outlive the service.
  OrderService(connect::APIClient& client, const auth::AuthState& auth, base::Logger logger,
               OrderServiceOptions options = {});

  base::Result<PlacedOrder> PlaceOrderResilient(const base::Context& ctx, Cart& cart,
                                                const PaymentState& payment,
                                                std::string_view channelID);
  // The online leg alone: no limit of its own, never queues.
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, Cart& cart,
                                       const PaymentState& payment, std::string_view channelID);
  base::Result<OrderResult> SaveOrder(const base::Context& ctx, Cart& cart,
                                      std::string_view channelID);
  OfflineSyncResult SyncOfflineOrder(const base::Context& ctx, const offline::OfflineOrder& order);
  // A sale a killed run had submitted without seeing it placed: queued to
  // be sent under its own key (the cloud folds it into the order the first
  // post made, if it made one), answered as an offline capture.
  base::Result<OrderResult> QueueSubmitted(const base::Context& ctx, const SubmittedSale& sale);

  // Page from 1, 20 a page; status "" for all. Returns the rows and the
  // total count.
  base::Result<OrderPage> ListOrders(const base::Context& ctx, int page, std::string_view status);
  // The order's detail; a sale this till captured offline is dated when it
  // was captured, not when it synced.
  base::Result<OrderDetail> GetOrder(const base::Context& ctx, std::string_view orderID);

  // True only with a tracker and a queue while the cloud is definitely
  // unreachable.
  bool isOffline() const;

 private:
  base::Result<std::string> checkPlaceable(Cart& cart, const PaymentState* payment) const;
  base::Result<PlacedOrder> placeResilient(const base::Context& ctx, Cart& cart,
                                           const std::string& storeID, nlohmann::ordered_json body);
  base::Result<PlacedOrder> captureOffline(const base::Context& ctx, Cart& cart,
                                           const std::string& storeID, nlohmann::ordered_json body);
  // Queues the body with the offline marks; gives the sale's reference.
  base::Result<std::string> enqueueOffline(const base::Context& ctx,
                                           const nlohmann::ordered_json& body,
                                           const std::string& storeID, const std::string& email);
  SubmittedSale submitted(Cart& cart, const std::string& storeID,
                          const nlohmann::ordered_json& body) const;
  // The cart's total with the tax the store's ruleset adds on top.
  base::Decimal offlineTotal(Cart& cart) const;
  std::string newLocalRef(const base::Context& ctx) const;
  void soldAtCapture(const base::Context& ctx, OrderDetail& order) const;
  void publishPlaced(const base::Context& ctx, Cart& cart, const std::string& storeID,
                     const OrderResult& result);

  connect::APIClient& client_;
  const auth::AuthState& auth_;
  base::Logger logger_;
  OrderServiceOptions options_;
};

}  // namespace viza::checkout
