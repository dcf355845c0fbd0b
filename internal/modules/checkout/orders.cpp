/*
 * Builds the cloud's order body from a cart, posts it, and reads orders back. A resilient sale is
 * posted under a time limit and, when the cloud cannot be reached, the same body goes to the
 * offline queue under the same idempotency key, to be sent later by SyncOfflineOrder. That key is
 * the cart's station reference, which ties together the post, the queued row, the analytics events
 * and the later lookup of the capture time. Plain placing and draft saving share the body builder
 * but have no offline fallback. The optional helpers (repository, bus, journal, reachability,
 * station sync) may be null, and the code checks for that before using them.
 */
#include "internal/modules/checkout/orders.h"

#include <fmt/format.h>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/base/timeutil.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart_tax.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/reachability.h"
#include "internal/modules/connect/stations.h"

namespace viza::checkout {

namespace wire = base::wire;

using ojson = nlohmann::ordered_json;

namespace {

// A gateway in front of the cloud answering that the cloud is not there.
// The sale did not reach it (or, if it did, the idempotency key folds the
// copy), so it is treated like no connection rather than a refusal.
bool gatewayUnavailable(int status) { return status == 502 || status == 503 || status == 504; }

// Answers a re-post may get that say "not now" rather than "never": an
// expired staff session (the client has already re-authenticated once), a
// request time-out, a conflict with a post of the same key still in
// progress, rate limiting, any server error. They are retried like an
// unreachable cloud instead of failing the sale; only the cloud's refusal of
// the order itself is final.
bool retryableStatus(int status) {
  // A 400 or 422 is therefore final, while 409 or 503 leaves the queued sale to be sent again.
  return status == 401 || status == 408 || status == 409 || status == 429 || status >= 500;
}

std::string quantityText(const base::Decimal& q) { return q.StringTrimmed(); }

ojson lineObject(const CartItem& item) {
  ojson line = ojson::object();
  line["product_id"] = item.ProductID;
  line["quantity"] = quantityText(item.Quantity);
  line["product_type"] =
      item.ProductType.empty() ? std::string(kDefaultProductType) : item.ProductType;
  // A price is sent just for variable-price items; for others the line carries no item_price. A
  // zero BasePrice gives way to a positive UnitPrice: base 0 and unit 150 sends "150.00".
  if (item.VariablePrice) {
    const base::Decimal zero;
    base::Decimal price = item.BasePrice;
    if (item.BasePrice.IsZero() && item.UnitPrice > zero) price = item.UnitPrice;
    line["item_price"] = price.StringFixed(2);
  }
  if (!item.Options.empty()) {
    ojson options = ojson::array();
    for (const SelectedOption& o : item.Options) {
      options.push_back(
          ojson{{"option_id", o.OptionID},
                {"quantity", o.Quantity.Sign() > 0 ? quantityText(o.Quantity) : std::string("1")}});
    }
    line["options"] = std::move(options);
  }
  return line;
}

// Matches these two labels exactly. Other values give "", and buildBody then leaves service_mode
// out.
std::string serviceMode(std::string_view serviceType) {
  if (serviceType == "Dine-in") return "eat_in";
  if (serviceType == "Takeaway") return "takeout";
  return "";
}

// The body from one consistent copy of the cart. payment null: a draft,
// whose tenders are never sent.
ojson buildBody(const CartSnapshot& s, const PaymentState* payment, std::string_view channelID) {
  // The object is ordered, so keys are written in the order they are assigned here.
  // withOfflineMarks relies on "placed_via" as its insertion point; moving that key moves the
  // marks too.
  ojson body = ojson::object();
  ojson items = ojson::array();
  for (const CartItem& item : s.Items) items.push_back(lineObject(item));
  body["cart_items"] = std::move(items);
  if (s.Customer && !s.Customer->ID.empty()) body["customer_id"] = s.Customer->ID;
  body["fulfillment"] = ojson{
      {"channel_id", channelID.empty() ? std::string(kDefaultChannelID) : std::string(channelID)}};

  ojson pay = ojson::object();
  // The order's own discount and the coupon's go out as one sum: 5 and 2.5 give "7.50". A sum of
  // zero or less sends no discount_amount.
  base::Decimal discount = orderDiscount(s.Items, s.DiscountAmount, s.DiscountType);
  if (s.Coupon) discount += s.Coupon->DiscountAmount;
  if (discount.Sign() > 0) pay["discount_amount"] = discount.StringFixed(2);
  ojson methods = ojson::array();
  if (payment != nullptr) {
    for (const PaymentSplit& split : payment->Splits) {
      // Splits without a positive amount are dropped. The payment_methods array is still sent when
      // it ends up empty, as it does for a draft.
      if (split.Amount.Sign() <= 0) continue;
      methods.push_back(
          ojson{{"payment_method_id", split.MethodID}, {"amount", split.Amount.StringFixed(2)}});
    }
  }
  pay["payment_methods"] = std::move(methods);
  if (payment != nullptr && payment->UseStoreCredit) pay["use_store_credit"] = true;
  body["payment"] = std::move(pay);

  if (!s.Notes.empty()) body["notes"] = s.Notes;
  if (s.Coupon && !s.Coupon->Code.empty()) body["coupon_code"] = s.Coupon->Code;
  if (std::string mode = serviceMode(s.ServiceType); !mode.empty()) body["service_mode"] = mode;
  if (!s.StationReference.empty()) body["idempotency_key"] = s.StationReference;
  body["placed_via"] = kPlacedVia;
  if (auto age = s.AgeConfirmation()) {
    body["age_confirmed_at"] = base::FormatRFC3339(age->ConfirmedAt);
    if (!age->Method.empty()) body["age_confirmed_method"] = age->Method;
  }
  return body;
}

// The cart's copy with its station reference minted, so the body and every
// later use of the reference agree.
CartSnapshot snapshotWithReference(Cart& cart) {
  // The reference is asked for before the copy is taken, since asking is what mints it. The check
  // below fills it in if the copy still lacks one; without a reference the body would have no
  // idempotency_key, and a repeated post could not be recognised.
  std::string ref = cart.StationReference();
  CartSnapshot s = cart.Snapshot();
  if (s.StationReference.empty()) s.StationReference = ref;
  return s;
}

// The offline marks go where the body's fixed key order puts them: right
// before "placed_via".
ojson withOfflineMarks(const ojson& body, const std::string& email) {
  ojson out = ojson::object();
  auto addMarks = [&] {
    out["offline_reconciliation"] = true;
    if (!email.empty()) out["acting_cashier_email"] = email;
  };
  bool added = false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    // Marks already in the body are skipped so that the fresh ones take their place at the right
    // position and with the email given now.
    if (it.key() == "offline_reconciliation" || it.key() == "acting_cashier_email") continue;
    if (it.key() == "placed_via" && !added) {
      addMarks();
      added = true;
    }
    out[it.key()] = it.value();
  }
  // A body without "placed_via" gets the marks at its end.
  if (!added) addMarks();
  return out;
}

// An absent store and a store with an empty ID are the same failure, because the ID becomes part
// of the request path.
base::Result<std::string> chosenStoreID(const auth::AuthState& auth) {
  std::optional<auth::StoreInfo> store = auth.Store();
  if (!store || store->ID.empty()) return base::Error(kNoStoreSelected);
  return store->ID;
}

// If the cloud listed validation messages they become a typed OrderError, which callers can tell
// apart and which carries no prefix. Other errors, including those that are not an APIError, are
// wrapped with the prefix.
base::Error orderErrorOr(const base::Error& err, std::string_view prefix) {
  if (const connect::APIError* api = connect::AsAPIError(err)) {
    std::vector<std::string> messages = api->ValidationErrors();
    if (!messages.empty()) return base::Error::Typed(OrderError{std::move(messages)});
  }
  return base::Wrap(err, prefix);
}

}  // namespace

template <class IO, wire::Is<IncentiveLine> T>
void WireFields(IO& io, T& v) {
  io("offer_id", v.OfferID);
  io("kind", v.Kind);
  io("value_minor", v.ValueMinor);
  io("currency", v.Currency);
  io("headline", v.Headline);
  io("body", v.Body);
  io("receipt_line", v.ReceiptLine);
  io("claim_url", v.ClaimURL);
  io("expires_at", v.ExpiresAt);
}

// Members read with Text may arrive as numbers or text. Offline and StationReference are not
// listed, so they are neither decoded nor encoded; offlineResult sets them on the till.
template <class IO, wire::Is<OrderResult> T>
void WireFields(IO& io, T& v) {
  io("total_price_currency", v.Currency);
  io.Text("tax_total", v.TaxTotal);
  io.Text("tax_inclusive_total", v.TaxInclusiveTotal);
  io.Text("customer_total_fees", v.CustomerTotalFees);
  io.Text("fulfillment_cost", v.FulfillmentCost);
  io("tax_lines", v.TaxLines);
  io.Text("id", v.ID);
  io.Text("order_number", v.OrderNumber);
  io.Text("total_price", v.TotalPrice);
  io("status", v.Status);
  io("created_at", v.CreatedAt);
  io.OmitEmpty("stock_conflict_pending", v.StockConflictPending);
  io.OmitEmpty("stock_conflict_items", v.StockConflictItems);
  io.OmitEmpty("incentive", v.Incentive);
}

base::Status DecodeJSON(const nlohmann::json& j, OrderResult& v) {
  return wire::DecodeFields(j, v, "OrderResult");
}

nlohmann::ordered_json EncodeJSON(const OrderResult& v) { return wire::EncodeFields(v); }

nlohmann::ordered_json buildPlaceOrderPayload(Cart& cart, const PaymentState& payment,
                                              std::string_view channelID) {
  return buildBody(snapshotWithReference(cart), &payment, channelID);
}

// Fills in the key for a queued payload that lacks it, keeping the order of the other keys. Text
// that does not parse, is not an object or already has the key is returned exactly as stored, so
// the post can go ahead with it.
std::string withPlacedVia(std::string_view stored) {
  auto parsed = base::ParseOrderedJSON(stored);
  if (!parsed.ok() || !parsed->is_object() || parsed->contains("placed_via")) {
    return std::string(stored);
  }
  try {
    (*parsed)["placed_via"] = kPlacedVia;
    // dump throws on text that is not valid UTF-8; the stored payload is then sent unchanged.
    return parsed->dump();
  } catch (const std::exception&) {
    return std::string(stored);
  }
}

OrderService::OrderService(connect::APIClient& client, const auth::AuthState& auth,
                           base::Logger logger, OrderServiceOptions options)
    : client_(client), auth_(auth), logger_(std::move(logger)), options_(std::move(options)) {}

// Skipping the post needs both a definite offline verdict and a queue to capture into. If either
// helper is missing, the sale is tried online first.
bool OrderService::isOffline() const {
  return options_.reachability != nullptr && options_.offlineRepo != nullptr &&
         options_.reachability->DefinitelyOffline();
}

// Checks run in the order store, cart, payment, and the first failure is the one reported. A null
// payment means a draft and skips the payment check. On success the store ID is returned, so the
// caller posts to the store that was checked.
base::Result<std::string> OrderService::checkPlaceable(Cart& cart,
                                                       const PaymentState* payment) const {
  std::string storeID = BASE_TRY(chosenStoreID(auth_));
  if (cart.IsEmpty()) return base::Error(kCartIsEmpty);
  if (payment != nullptr && !payment->IsComplete()) {
    return base::Error(
        fmt::format("payment not complete: {} remaining", payment->Remaining().StringTrimmed()));
  }
  return storeID;
}

base::Result<PlacedOrder> OrderService::PlaceOrderResilient(const base::Context& ctx, Cart& cart,
                                                            const PaymentState& payment,
                                                            std::string_view channelID) {
  std::string storeID = BASE_TRY(checkPlaceable(cart, &payment));
  ojson body = buildPlaceOrderPayload(cart, payment, channelID);
  SaleJournal* journal = options_.journal;
  // The journal is told before the post, so a sale interrupted midway leaves a record with its
  // body and key. This must also come before the body is moved into placeResilient.
  if (journal != nullptr) journal->Submitting(ctx, cart, submitted(cart, storeID, body), payment);
  auto placed = placeResilient(ctx, cart, storeID, std::move(body));
  if (journal != nullptr) {
    // A sale captured offline counts as placed here too. NotPlaced is for a refusal or a capture
    // that failed.
    if (placed.ok()) {
      journal->Placed(ctx, cart, placed->Result, payment);
    } else {
      journal->NotPlaced(ctx, cart);
    }
  }
  return placed;
}

// Packs what QueueSubmitted needs to queue the sale without the cart or the session: key, store,
// total, time, cashier and body text.
SubmittedSale OrderService::submitted(Cart& cart, const std::string& storeID,
                                      const ojson& body) const {
  SubmittedSale sale{.Key = body.value("idempotency_key", std::string()),
                     .StoreID = storeID,
                     .Total = offlineTotal(cart).StringTrimmed(),
                     .SubmittedAt = base::FormatRFC3339(base::Now(), base::TimeFraction::kTrimmed)};
  if (auto user = auth_.User()) sale.CashierEmail = user->Email;
  try {
    sale.Body = body.dump();
  } catch (const std::exception&) {
    // The journal then keeps the cart alone, as it did before bodies.
  }
  return sale;
}

// The cart's total plus the tax charged on top of it: a total of 100 with 7.5 exclusive tax gives
// 107.5. Without station sync, or when no tax applies, it is the cart's total alone. It stands in
// for the cloud's total, which an offline sale does not have.
base::Decimal OrderService::offlineTotal(Cart& cart) const {
  base::Decimal total = cart.Total();
  if (options_.stationSync != nullptr) {
    CartTax tax = computeCartTax(options_.stationSync->GetTaxRuleset(), cart);
    if (tax.Applied) total += tax.ExclusiveTax;
  }
  return total;
}

base::Result<PlacedOrder> OrderService::placeResilient(const base::Context& ctx, Cart& cart,
                                                       const std::string& storeID, ojson body) {
  if (isOffline()) return captureOffline(ctx, cart, storeID, std::move(body));

  OrderResult result;
  base::Status st;
  {
    // The limit keeps the cashier from waiting on a slow connection. A post cut off here may still
    // have reached the cloud, which is why the capture below reuses the same body and key.
    base::CancelContext limited = base::WithTimeout(ctx, options_.placeLimit);
    st = client_.Post(limited.ctx, "/v1/api/orders/" + storeID + "/place-order/",
                      connect::JSONBody(body), &result);
    limited.cancel();
  }
  if (st.ok()) {
    logger_.Info("order placed", {{"order_id", result.ID}, {"order_number", result.OrderNumber}});
    publishPlaced(ctx, cart, storeID, result);
    return PlacedOrder{std::move(result), false};
  }
  const connect::APIError* api = connect::AsAPIError(st.error());
  // An answer from the cloud ends the sale as an error, except a 502, 503 or 504 without
  // validation messages. So 400 or 500 is returned to the caller, a bare 503 is captured offline,
  // and a 503 that lists validation messages is a refusal. An error that is not an APIError means
  // no answer came, and is captured as well.
  if (api != nullptr && !(gatewayUnavailable(api->StatusCode) && api->ValidationErrors().empty())) {
    return orderErrorOr(st.error(), "place order");
  }
  logger_.Warn("place order failed to reach backend — capturing offline", {{"error", st.error()}});
  return captureOffline(ctx, cart, storeID, std::move(body));
}

// Takes the first four hex digits of a new UUID in upper case, so one starting "3fa8" gives
// "OFFLINE-3FA8". Requires a non-null offlineRepo, which captureOffline and QueueSubmitted check
// before they get here.
std::string OrderService::newLocalRef(const base::Context& ctx) const {
  auto make = [] {
    std::string hex;
    for (char c : base::NewUUID()) {
      if (c != '-') hex += c;
      if (hex.size() == 4) break;
    }
    return "OFFLINE-" + base::ToUpperASCII(hex);
  };
  // Four digits collide within a few hundred sales; the receipt of a sale is
  // keyed by its reference, so a taken one is drawn again.
  std::string ref = make();
  for (int i = 0; i < 16; ++i) {
    auto taken = options_.offlineRepo->LocalRefInUse(ctx, ref);
    // A failed lookup accepts the reference as drawn, since holding up the sale would be worse
    // than a possible repeat. The loop makes at most 16 lookups for the same reason.
    if (!taken.ok() || !*taken) break;
    ref = make();
  }
  return ref;
}

// Stores the marked body as text with its key, store and a new local reference, and returns the
// reference the sale is held under. Queuing the same key again is not an error, so a caller may
// safely repeat a capture. The store and email come as arguments because a journalled sale may
// belong to another session than the current one.
base::Result<std::string> OrderService::enqueueOffline(const base::Context& ctx, const ojson& body,
                                                       const std::string& storeID,
                                                       const std::string& email) {
  ojson marked = withOfflineMarks(body, email);
  std::string text;
  try {
    // dump throws on invalid UTF-8. It is turned into an error here, before anything is queued.
    text = marked.dump();
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "marshal offline order");
  }
  std::string key = marked.value("idempotency_key", std::string());

  offline::OfflineOrder order;
  order.IdempotencyKey = key;
  order.LocalRef = newLocalRef(ctx);
  order.StoreID = storeID;
  order.Payload = std::move(text);
  base::Status st = options_.offlineRepo->Enqueue(ctx, order);
  if (!st.ok()) {
    if (!base::Is(st.error(), offline::ErrAlreadyQueued)) {
      return base::Wrap(st.error(), "queue offline order");
    }
    // The sale is already held: answer with its reference, so its receipt
    // and reprint are the first capture's.
    auto stored = options_.offlineRepo->GetByIdempotencyKey(ctx, key);
    if (stored.ok() && stored->has_value()) order.LocalRef = (*stored)->LocalRef;
  }
  if (options_.bus) {
    base::Status pub = options_.bus->Publish(ctx, kTopicOfflineOrdersChanged);
    // The bus logs a refused event itself; the badge catches up on the next one.
    if (!pub.ok()) logger_.Debug("offline orders change not published", {{"error", pub.error()}});
  }
  return order.LocalRef;
}

namespace {

// The local reference serves as both ID and order number, since the cloud has assigned neither
// yet. A key "k1" gives the station reference "client:k1".
OrderResult offlineResult(const std::string& localRef, const std::string& key, std::string total,
                          std::string createdAt) {
  OrderResult result;
  result.ID = localRef;
  result.OrderNumber = localRef;
  result.TotalPrice = std::move(total);
  result.CreatedAt = std::move(createdAt);
  result.Status = std::string(kStatusOfflinePending);
  result.Offline = true;
  result.StationReference = "client:" + key;
  return result;
}

}  // namespace

base::Result<PlacedOrder> OrderService::captureOffline(const base::Context& ctx, Cart& cart,
                                                       const std::string& storeID, ojson body) {
  // Reached too when a post failed to get through and there is no queue; the caller then gets this
  // error and not the network one.
  if (options_.offlineRepo == nullptr) return base::Error(kOfflineCaptureUnavailable);
  std::string email;
  if (auto user = auth_.User()) email = user->Email;
  // Queuing comes before the events below, so a sale that could not be stored is not announced as
  // placed.
  std::string localRef = BASE_TRY(enqueueOffline(ctx, body, storeID, email));
  logger_.Info("order captured offline", {{"local_ref", localRef}, {"store_id", storeID}});
  OrderResult result = offlineResult(
      localRef, body.value("idempotency_key", std::string()), offlineTotal(cart).StringTrimmed(),
      base::FormatRFC3339(base::Now(), base::TimeFraction::kTrimmed));
  publishPlaced(ctx, cart, storeID, result);
  return PlacedOrder{std::move(result), true};
}

// Queues a sale from its journalled record, for when the outcome of its post is not known. The
// stored store ID and cashier email are used, not those of the current session, and a sale already
// in the queue answers with its first reference. Unlike captureOffline it does not publish the
// order as placed.
base::Result<OrderResult> OrderService::QueueSubmitted(const base::Context& ctx,
                                                       const SubmittedSale& sale) {
  if (options_.offlineRepo == nullptr) return base::Error(kOfflineCaptureUnavailable);
  auto body = base::ParseOrderedJSON(sale.Body);
  if (!body.ok()) return base::Wrap(std::move(body).error(), "read submitted sale");
  // An empty key is refused because the key is what lets the queue and the cloud recognise a sale
  // they already hold.
  if (!body->is_object() || sale.Key.empty()) {
    return base::Error("read submitted sale: not a keyed order body");
  }
  std::string localRef = BASE_TRY(enqueueOffline(ctx, *body, sale.StoreID, sale.CashierEmail));
  logger_.Info("submitted sale queued to send",
               {{"local_ref", localRef}, {"store_id", sale.StoreID}});
  // The time of submission is kept so the result shows when the sale was made; the present time is
  // used just when none was recorded.
  std::string at = sale.SubmittedAt.empty()
                       ? base::FormatRFC3339(base::Now(), base::TimeFraction::kTrimmed)
                       : sale.SubmittedAt;
  return offlineResult(localRef, sale.Key, sale.Total, std::move(at));
}

void OrderService::publishPlaced(const base::Context& ctx, Cart& cart, const std::string& storeID,
                                 const OrderResult& result) {
  std::string currency = cart.Currency();
  analytics::Facade facade = auth_.Analytics();
  analytics::Attribution who = facade.Attribution();
  // Events are skipped when analytics is attributed to another store than the sale's, as could
  // happen if the store changed while the post was running. An attribution without a store is
  // accepted.
  if (facade && (who.StoreID.empty() || who.StoreID == storeID)) {
    std::string key = cart.StationReference();
    // Both events are keyed by the station reference, so repeating this for the same sale does not
    // count it twice.
    facade.TrackOnce("order_created", key,
                     {{"store_id", storeID},
                      {"order_id", result.ID},
                      {"currency", currency},
                      {"channel", "pos"},
                      {"item_count", cart.ItemCount()}});
    facade.TrackOnce("checkout_paid", key, {{"order_id", result.ID}, {"currency", currency}});
  }
  if (options_.bus) {
    base::Status st =
        options_.bus->Publish(ctx, kTopicOrderPlaced,
                              OrderPlacedPayload{result.ID, storeID, result.TotalPrice, currency});
    // The order is already placed or queued by now, so a failed publish is logged and does not
    // fail the sale.
    if (!st.ok()) logger_.Debug("order placed not published", {{"error", st.error()}});
  }
}

// Posts once under the caller's context, without time limit, journal or offline capture of its
// own. An unreachable cloud is therefore an error here, where PlaceOrderResilient would queue the
// sale.
base::Result<OrderResult> OrderService::PlaceOrder(const base::Context& ctx, Cart& cart,
                                                   const PaymentState& payment,
                                                   std::string_view channelID) {
  std::string storeID = BASE_TRY(checkPlaceable(cart, &payment));
  ojson body = buildPlaceOrderPayload(cart, payment, channelID);
  OrderResult result;
  base::Status st = client_.Post(ctx, "/v1/api/orders/" + storeID + "/place-order/",
                                 connect::JSONBody(body), &result);
  if (!st.ok()) return orderErrorOr(st.error(), "place order");
  logger_.Info("order placed", {{"order_id", result.ID},
                                {"order_number", result.OrderNumber},
                                {"total", result.TotalPrice}});
  publishPlaced(ctx, cart, storeID, result);
  return result;
}

base::Result<OrderResult> OrderService::SaveOrder(const base::Context& ctx, Cart& cart,
                                                  std::string_view channelID) {
  std::string storeID = BASE_TRY(checkPlaceable(cart, nullptr));
  // The null payment leaves tenders and store credit out of the draft. No placed event follows, as
  // nothing has been sold yet.
  ojson body = buildBody(snapshotWithReference(cart), nullptr, channelID);
  OrderResult result;
  base::Status st = client_.Post(ctx, "/v1/api/orders/" + storeID + "/save-order/",
                                 connect::JSONBody(body), &result);
  if (!st.ok()) return orderErrorOr(st.error(), "save order");
  logger_.Info("order saved (draft)",
               {{"order_id", result.ID}, {"order_number", result.OrderNumber}});
  return result;
}

// Sends one queued sale to the store it was captured for, whatever store is chosen now. It reports
// the outcome and leaves the queue row untouched, so acting on the outcome is up to the caller.
OfflineSyncResult OrderService::SyncOfflineOrder(const base::Context& ctx,
                                                 const offline::OfflineOrder& order) {
  OrderResult result;
  base::Status st = client_.Post(ctx, "/v1/api/orders/" + order.StoreID + "/place-order/",
                                 connect::JSONBody::Raw(withPlacedVia(order.Payload)), &result);
  if (st.ok()) return {OfflineSyncOutcomeSynced, std::move(result), std::nullopt};
  const connect::APIError* api = connect::AsAPIError(st.error());
  // Only an answer with a final status rejects the sale. No answer at all, or a status such as
  // 409, asks for a retry.
  if (api != nullptr && !retryableStatus(api->StatusCode)) {
    return {OfflineSyncOutcomeRejected, std::nullopt, st.error()};
  }
  return {OfflineSyncOutcomeRetry, std::nullopt, st.error()};
}

base::Result<OrderPage> OrderService::ListOrders(const base::Context& ctx, int page,
                                                 std::string_view status) {
  std::string storeID = BASE_TRY(chosenStoreID(auth_));
  // Pages count from 1. Without this, page 0 would ask for offset -20.
  if (page < 1) page = 1;
  std::string path = fmt::format("/v1/api/stores/{}/orders/?limit={}&offset={}", storeID,
                                 kOrderPageSize, (page - 1) * kOrderPageSize);
  if (!status.empty()) path += fmt::format("&status={}", status);
  OrderPage out;
  base::Status st = client_.Get(ctx, path, &out);
  if (!st.ok()) return base::Wrap(st.error(), "list orders");
  // The list dates a sale as its page does (see soldAtCapture).
  if (options_.offlineRepo != nullptr) {
    for (OrderSummary& o : out.Results) {
      auto captured = options_.offlineRepo->CapturedAtOfOrder(ctx, o.ID);
      if (!captured.ok()) {
        logger_.Warn("read offline sale failed", {{"order_id", o.ID}, {"error", captured.error()}});
        // One failed read ends the lookups: the remaining rows keep the cloud's dates and the list
        // is still returned.
        break;
      }
      if (!captured->has_value()) continue;
      auto cloud = base::ParseRFC3339(o.CreatedAt);
      // The earlier of the two times wins, and a cloud date that does not parse is replaced by the
      // capture time.
      if (!cloud.ok() || **captured < *cloud) o.CreatedAt = base::FormatRFC3339(**captured);
    }
  }
  return out;
}

base::Result<OrderDetail> OrderService::GetOrder(const base::Context& ctx,
                                                 std::string_view orderID) {
  std::string storeID = BASE_TRY(chosenStoreID(auth_));
  OrderDetail out;
  base::Status st = client_.Get(
      ctx, fmt::format("/v1/api/orders/{}/order/{}/", storeID, base::PathEscape(orderID)), &out);
  if (!st.ok()) return base::Wrap(st.error(), "get order");
  // The date is corrected before completeDetail runs, so that hook sees the time of the sale and
  // not of the sync.
  soldAtCapture(ctx, out);
  if (options_.completeDetail) options_.completeDetail(ctx, out);
  return out;
}

// A sale this till kept offline reached the cloud when it synced, and the
// cloud dates the order then; it was sold when the till captured it.
void OrderService::soldAtCapture(const base::Context& ctx, OrderDetail& order) const {
  if (options_.offlineRepo == nullptr || order.ClientRequestID.empty()) return;
  // The ClientRequestID is the idempotency key the sale was queued under, so it finds the till's
  // own row. An order without one, or without a row, keeps the cloud's date.
  auto row = options_.offlineRepo->GetByIdempotencyKey(ctx, order.ClientRequestID);
  if (!row.ok()) {
    logger_.Warn("read offline sale failed", {{"order_id", order.ID}, {"error", row.error()}});
    return;
  }
  if (!row->has_value()) return;
  const offline::OfflineOrder& sale = **row;
  // A row known to have synced as a different order says nothing about this one. A row with no
  // synced ID yet is accepted on the key alone.
  if (sale.SyncedOrderID && !sale.SyncedOrderID->empty() && *sale.SyncedOrderID != order.ID) {
    return;
  }
  auto cloud = base::ParseRFC3339(order.CreatedAt);
  // The date only moves back: captured at 10:00 and dated 14:00 by the cloud gives 10:00, while a
  // cloud date at or before the capture stays.
  if (cloud.ok() && *cloud <= sale.CreatedAt) return;
  order.CreatedAt = base::FormatRFC3339(sale.CreatedAt);
}

}  // namespace viza::checkout
