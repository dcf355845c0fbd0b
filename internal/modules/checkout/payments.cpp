/*
 * Serves a store's payment methods, takes card payments in three cloud calls and checks coupon
 * codes. Methods and coupons use the store chosen in the auth state, while the card calls get
 * their store from the caller. A method fetch tries memory, then the cloud, then the local table;
 * a good cloud answer replaces both copies, and a fallback to the table refills memory. One mutex
 * guards the store ID and the list together, and it is not held during requests or database work.
 * Trouble with the table is logged and does not fail a fetch that the cloud answered.
 */
#include "internal/modules/checkout/payments.h"

#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/store/store.h"

namespace viza::checkout {

namespace wire = base::wire;

namespace {

// The card and coupon answers are read leniently: what does not fit is left
// empty.
using Lenient = wire::Fields<nlohmann::json>;

// Text of nothing but white space gives "", which ValidateCoupon treats as no code. For "  SAVE "
// b is 2 and e is 5, so 5 - 2 + 1 = 4 characters are kept.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A missing store and a store with an empty ID give the same error, so callers can put the ID into
// a path or query without checking it again.
base::Result<std::string> chosenStore(const auth::AuthState& auth) {
  std::optional<auth::StoreInfo> store = auth.Store();
  if (!store || store->ID.empty()) return base::Error(kNoStoreSelected);
  return store->ID;
}

}  // namespace

// One field list serves decoding and encoding, so a key added here works both ways. The order of
// the calls is the order of the keys written.
template <class IO, wire::Is<PaymentMethodType> T>
void WireFields(IO& io, T& t) {
  io("id", t.ID);
  io("code", t.Code);
  io("name", t.Name);
  io("is_active", t.IsActive);
}

// The nested "type" object goes through the field list for PaymentMethodType above.
template <class IO, wire::Is<PaymentMethod> T>
void WireFields(IO& io, T& m) {
  io("is_instant_confirmation", m.IsInstantConfirmation);
  io("id", m.ID);
  io("name", m.Name);
  io("is_active", m.IsActive);
  io("type", m.Type);
}

// Stricter than the lenient reading of card and coupon answers: a value of the wrong kind, such as
// "40" for a numeric id, fails the decode, while a missing or null key leaves the default.
base::Status DecodeJSON(const nlohmann::json& j, PaymentMethod& m) {
  return wire::DecodeFields(j, m, "PaymentMethod");
}

// ordered_json keeps keys as they were inserted; a plain nlohmann::json would sort them by name.
nlohmann::ordered_json EncodeJSON(const PaymentMethod& m) { return wire::EncodeFields(m); }

// The line feed goes before every message but the first, so none trails: "A" and "B" give "A\nB",
// and an empty list gives empty text.
std::string OrderError::Error() const {
  std::string out;
  for (size_t i = 0; i < Messages.size(); ++i) {
    if (i > 0) out += '\n';
    out += Messages[i];
  }
  return out;
}

// --- PaymentService --------------------------------------------------------

PaymentService::PaymentService(connect::APIClient& client, const auth::AuthState& auth,
                               store::Store* db, base::Logger logger)
    : client_(client), auth_(auth), db_(db), logger_(std::move(logger)) {}

// Comparing the ID here is what makes a change of store take effect without a ClearCache. An empty
// list counts as not held, so FetchMethods asks the cloud again. The pointer is copied under the
// lock, and the caller then reads the immutable list without it.
std::shared_ptr<const std::vector<PaymentMethod>> PaymentService::cached(
    const std::string& storeID) const {
  std::lock_guard lock(mu_);
  if (storeID_ != storeID || !methods_ || methods_->empty()) return nullptr;
  return methods_;
}

// The list is built before the lock is taken, which leaves two assignments under it. ID and list
// must change together, or cached() could hand one store's methods to another.
std::shared_ptr<const std::vector<PaymentMethod>> PaymentService::setCached(
    const std::string& storeID, std::vector<PaymentMethod> methods) {
  auto list = std::make_shared<const std::vector<PaymentMethod>>(std::move(methods));
  std::lock_guard lock(mu_);
  storeID_ = storeID;
  methods_ = list;
  return list;
}

base::Result<std::shared_ptr<const std::vector<PaymentMethod>>> PaymentService::FetchMethods(
    const base::Context& ctx) {
  // The ID is read once, so request, memory and table agree on the store even if another one is
  // chosen while the request runs.
  std::string storeID = BASE_TRY(chosenStore(auth_));
  if (auto list = cached(storeID)) return list;

  std::vector<PaymentMethod> received;
  base::Status st = client_.Get(ctx, "/v1/api/payment-methods/store/" + storeID + "/", &received);
  // An answer without active methods is still a success: it empties memory and table instead of
  // falling back to older rows.
  if (st.ok()) {
    std::vector<PaymentMethod> active;
    for (PaymentMethod& m : received) {
      if (m.IsActive) active.push_back(std::move(m));
    }
    auto list = setCached(storeID, std::move(active));
    persist(ctx, storeID, *list);
    return list;
  }
  // No database, a failed read and no rows all come back as an empty list, so one check covers
  // them and the error reported is the cloud's.
  std::vector<PaymentMethod> rows = loadCached(ctx, storeID);
  if (rows.empty()) return base::Wrap(st.error(), "fetch payment methods");
  logger_.Warn("payment methods fetch failed — using cached list",
               {{"error", st.error()}, {"count", static_cast<int64_t>(rows.size())}});
  // With the rows in memory, later fetches for this store are answered from there and do not try
  // the cloud until ClearCache or a list for another store replaces them.
  return setCached(storeID, std::move(rows));
}

// Copies the list held, whichever store it was set for; KnownMethods is the one that compares the
// store.
std::vector<PaymentMethod> PaymentService::CachedMethods() const {
  std::lock_guard lock(mu_);
  return methods_ ? *methods_ : std::vector<PaymentMethod>{};
}

std::shared_ptr<const std::vector<PaymentMethod>> PaymentService::KnownMethods() const {
  base::Result<std::string> storeID = chosenStore(auth_);
  if (!storeID.ok()) return nullptr;
  return cached(*storeID);
}

// Returns silently without a chosen store or rows. What it loads counts as held, so the next
// FetchMethods for that store makes no request.
void PaymentService::Hydrate(const base::Context& ctx) {
  base::Result<std::string> storeID = chosenStore(auth_);
  if (!storeID.ok()) return;
  std::vector<PaymentMethod> rows = loadCached(ctx, *storeID);
  if (rows.empty()) return;
  // Counted before the move, after which the size of rows can't be relied on.
  int64_t count = static_cast<int64_t>(rows.size());
  setCached(*storeID, std::move(rows));
  logger_.Info("payment methods hydrated from cache", {{"count", count}});
}

// Clears memory only. The table keeps its rows, so a fetch that fails afterwards can still fall
// back to them.
void PaymentService::ClearCache() {
  std::lock_guard lock(mu_);
  storeID_.clear();
  methods_.reset();
}

void PaymentService::persist(const base::Context& ctx, const std::string& storeID,
                             const std::vector<PaymentMethod>& methods) {
  if (db_ == nullptr) return;
  // Delete and inserts share one transaction, so the old rows go only together with the new ones
  // coming in. Deleting first also drops methods the cloud no longer lists.
  base::Status st = db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM payment_methods_cache WHERE store_id = ?", storeID));
    for (const PaymentMethod& m : methods) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO payment_methods_cache (store_id, method_id, name, type_id, "
                       "type_code, type_name, is_active, is_instant_confirmation, synced_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))",
                       storeID, m.ID, m.Name, m.Type.ID, m.Type.Code, m.Type.Name,
                       m.IsActive ? 1 : 0, m.IsInstantConfirmation ? 1 : 0));
    }
    return base::OkStatus();
  });
  if (!st.ok()) logger_.Warn("persist payment methods cache failed", {{"error", st.error()}});
}

// All or nothing: a failure part way gives an empty list, not the rows read so far.
std::vector<PaymentMethod> PaymentService::loadCached(const base::Context& ctx,
                                                      const std::string& storeID) {
  if (db_ == nullptr) return {};
  base::Result<store::Rows> rows =
      db_->Query(ctx,
                 "SELECT method_id, name, type_id, type_code, type_name, is_active, "
                 "COALESCE(is_instant_confirmation, -1) FROM payment_methods_cache "
                 "WHERE store_id = ?",
                 storeID);
  if (!rows.ok()) {
    logger_.Warn("load cached payment methods failed", {{"error", rows.error()}});
    return {};
  }
  std::vector<PaymentMethod> out;
  while (rows->Next()) {
    PaymentMethod m;
    int64_t active = 0;
    // COALESCE turns a NULL flag into -1, which keeps "not recorded" apart from a stored 0. A card
    // with 0 stays unconfirmed, while a card with NULL counts as confirmed at once.
    int64_t instant = -1;
    base::Status st =
        rows->Scan(m.ID, m.Name, m.Type.ID, m.Type.Code, m.Type.Name, active, instant);
    if (!st.ok()) {
      logger_.Warn("scan cached payment method failed", {{"error", st.error()}});
      return {};
    }
    m.IsActive = active != 0;
    // The type's own flag has no column, so it takes the method's.
    m.Type.IsActive = m.IsActive;
    // A row kept before the flag was: cash and a card taken at the till are
    // the methods confirmed at once.
    m.IsInstantConfirmation = instant < 0 ? (m.IsCash() || m.Code() == "card") : instant != 0;
    out.push_back(std::move(m));
  }
  // The loop also ends when reading fails, so Err() has to be asked before the rows count as
  // complete.
  if (base::Status st = rows->Err(); !st.ok()) {
    logger_.Warn("scan cached payment method failed", {{"error", st.error()}});
    return {};
  }
  return out;
}

// --- card present ----------------------------------------------------------

namespace {

// Turns JSON text into the client's JSON values and back. It holds a reference, so the client must
// outlive it.
class APIClientTransport : public CardReaderTransport {
 public:
  explicit APIClientTransport(connect::APIClient& client) : client_(client) {}
  base::Result<std::string> Get(const base::Context& ctx, std::string_view path) override {
    nlohmann::json out;
    BASE_TRY(client_.Get(ctx, path, &out));
    return out.dump();
  }
  base::Result<std::string> Post(const base::Context& ctx, std::string_view path,
                                 std::string body) override {
    // The last argument turns exceptions off: bad text gives a discarded value, reported here as
    // an error before any request.
    nlohmann::json in = nlohmann::json::parse(body, nullptr, false);
    if (in.is_discarded()) return base::Error("request body is not JSON");
    nlohmann::json out;
    BASE_TRY(client_.Post(ctx, path, in, &out));
    return out.dump();
  }

 private:
  connect::APIClient& client_;
};

// Null, which is also what an unfilled json value dumps to, is read as an empty object. An array,
// number or string is an error.
base::Result<nlohmann::json> parseObject(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error("invalid JSON answer");
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return base::Error("expected a JSON object");
  return j;
}

}  // namespace

std::unique_ptr<CardReaderTransport> NewAPIClientTransport(connect::APIClient& client) {
  return std::make_unique<APIClientTransport>(client);
}

base::Result<CardPresentResult> ServerDrivenStripeDriver::CollectPayment(
    const base::Context& ctx, std::string_view storeID, std::string_view orderID,
    std::string_view orderRef, std::string_view readerID, const base::Decimal& amount,
    std::string_view currency) {
  // The steps must run in this order, as intent_ref from the first answer ties the other two to
  // it. The first failure returns under its step's name. A declined card is no error: the caller
  // has to look at Succeeded().
  const std::string base = "/v1/api/payment/card-present/" + std::string(storeID);

  // The amount travels as text with two decimals, halves rounded away from zero: 12.345 becomes
  // "12.35" and 5 becomes "5.00".
  nlohmann::json intentReq = {
      {"order_ref", orderRef},
      {"amount", amount.Round(2, base::RoundingMode::kHalfAwayFromZero).StringFixed(2)}};
  if (!currency.empty()) intentReq["currency"] = currency;
  intentReq["capture_mode"] = "automatic";
  std::string intentText = BASE_TRY_WRAP(transport_->Post(ctx, base + "/intent", intentReq.dump()),
                                         "create card-present intent");
  nlohmann::json intent = BASE_TRY_WRAP(parseObject(intentText), "create card-present intent");
  std::string intentRef;
  Lenient(intent, nullptr).Text("intent_ref", intentRef);

  nlohmann::json processReq = {{"intent_ref", intentRef}, {"reader_id", readerID}};
  // Only failure matters here; the body of the answer is not read.
  BASE_TRY_WRAP(transport_->Post(ctx, base + "/process", processReq.dump()), "drive reader");

  nlohmann::json captureReq = {{"intent_ref", intentRef}, {"order_id", orderID}};
  std::string captureText = BASE_TRY_WRAP(
      transport_->Post(ctx, base + "/capture", captureReq.dump()), "capture card-present");
  nlohmann::json capture = BASE_TRY_WRAP(parseObject(captureText), "capture card-present");

  // A field the answer lacks stays empty, and an empty Status does not count as succeeded.
  CardPresentResult r;
  Lenient in(capture, nullptr);
  in.Text("status", r.Status);
  in.Text("provider_ref", r.ProviderRef);
  in.Text("payment_id", r.PaymentID);
  in.Text("amount", r.Amount);
  in.Text("card_brand", r.CardBrand);
  in.Text("last4", r.Last4);
  logger_.Info("card-present collected", {{"store_id", storeID},
                                          {"order_id", orderID},
                                          {"status", r.Status},
                                          {"provider_ref", r.ProviderRef}});
  return r;
}

base::Result<std::vector<CardReader>> ServerDrivenStripeDriver::ListReaders(
    const base::Context& ctx, std::string_view storeID) {
  std::string text = BASE_TRY_WRAP(
      transport_->Get(ctx, "/v1/api/payment/card-present/" + std::string(storeID) + "/readers"),
      "list readers");
  nlohmann::json j = BASE_TRY_WRAP(parseObject(text), "list readers");
  std::vector<CardReader> out;
  // A missing "readers" key, or one that is not an array, gives an empty list and no error;
  // entries that are not objects are skipped.
  const nlohmann::json* readers = Lenient(j, nullptr).Find("readers");
  if (readers != nullptr && readers->is_array()) {
    for (const nlohmann::json& r : *readers) {
      if (!r.is_object()) continue;
      Lenient in(r, nullptr);
      CardReader& reader = out.emplace_back();
      in.Text("reader_id", reader.ReaderID);
      in.Text("label", reader.Label);
      in.Text("status", reader.Status);
      in.Text("device_type", reader.DeviceType);
    }
  }
  return out;
}

// --- coupons ---------------------------------------------------------------

base::Result<AppliedCoupon> CouponService::ValidateCoupon(const base::Context& ctx,
                                                          std::string_view code, const Cart* cart) {
  // These checks come before any request, and their order decides which error is seen when several
  // apply: no cart, no store, blank code, empty cart.
  if (cart == nullptr) return base::Error(kCartRequired);
  std::string storeID = BASE_TRY(chosenStore(auth_));
  std::string trimmed = trimSpace(code);
  if (trimmed.empty()) return base::Error(kCouponCodeRequired);
  std::vector<CartItem> items = cart->Items();
  if (items.empty()) return base::Error(kCouponCartEmpty);

  nlohmann::json req = {{"coupon_code", trimmed}};
  nlohmann::json list = nlohmann::json::array();
  // Quantity and price go as text: two at 5.5 are sent as "2" and "5.50". A line without a product
  // type gets the default one.
  for (const CartItem& it : items) {
    list.push_back({{"product_id", it.ProductID},
                    {"quantity", it.Quantity.StringTrimmed()},
                    {"product_type",
                     it.ProductType.empty() ? std::string(kDefaultProductType) : it.ProductType},
                    {"item_price", it.UnitPrice.StringFixed(2)}});
  }
  req["items"] = std::move(list);

  nlohmann::json resp;
  base::Status st = client_.Post(ctx, "/v1/api/deals/" + storeID + "/validate-coupon/", req, &resp);
  if (!st.ok()) {
    // Validation messages keep their own error type, so a caller can show them one by one. Other
    // failures, including an API error without messages, are wrapped below.
    if (const connect::APIError* api = connect::AsAPIError(st.error())) {
      std::vector<std::string> messages = api->ValidationErrors();
      if (!messages.empty()) return base::Error::Typed(OrderError{std::move(messages)});
    }
    return base::Wrap(st.error(), "validate coupon");
  }
  // Anything but an object is read as an empty one; valid then stays false and the code is
  // refused.
  if (!resp.is_object()) resp = nlohmann::json::object();

  Lenient in(resp, nullptr);
  bool valid = false;
  in.Bool("valid", valid);
  if (!valid) {
    std::string err;
    in.Text("error", err);
    return base::Error(err.empty() ? std::string("Invalid coupon code") : err);
  }
  AppliedCoupon c;
  c.Code = trimmed;
  std::string discount;
  in.Text("discount_amount", discount);
  // A discount that can't be parsed leaves the amount at its default of zero, and the coupon is
  // still accepted.
  if (auto d = base::Decimal::Parse(discount); d.ok()) c.DiscountAmount = *d;
  // The deal is optional: without it ID and name stay empty and delivery is not free. A numeric id
  // is taken as text, 31 as "31".
  if (const nlohmann::json* deal = in.Find("deal"); deal != nullptr && deal->is_object()) {
    Lenient d(*deal, nullptr);
    std::string kind;
    d.Text("id", c.DealID);
    d.Text("name", c.DealName);
    d.Text("kind", kind);
    c.FreeDelivery = kind == "free_delivery";
  }
  logger_.Info(
      "coupon applied",
      {{"code", c.Code}, {"deal_id", c.DealID}, {"discount", c.DiscountAmount.StringTrimmed()}});
  return c;
}

}  // namespace viza::checkout
