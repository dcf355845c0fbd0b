/*
 * Drives a till-side payment session through a remote API and keeps a record of the running
 * checkout in the local database. Session calls meet in sessionRequest, which builds the store's
 * path with base, sends the request under a deadline, confirms that the current store has not
 * changed, then decodes and checks the session before the caller sees it. Capability and Lookup
 * send their own requests because their answers have other types. WatchPosPay passes bus messages
 * on as revision numbers and fetches nothing itself, so its callback has to ask for the session.
 * PosPayRecoveryStore ties each record to a cashier and a store, and Complete removes it together
 * with the saved cart.
 */
#include "internal/modules/checkout/pos_pay.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/base/ids.h"
#include "internal/base/json_read.h"
#include "internal/events/bus.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/tender.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/store/store.h"

namespace viza::checkout {

namespace wire = base::wire;
using Fields = wire::Fields<nlohmann::json>;

namespace {

// Accepts decimal digits that form a nonzero uint64. The end check refuses trailing text, so "12a"
// fails although 12 parses; a sign or leading space fails to parse, and a number too large for 64
// bits comes back as an error code. The ID goes into a request path, so nothing but digits may
// pass.
bool validStoreID(std::string_view id) {
  if (id.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  return ec == std::errc() && end == id.data() + id.size() && v > 0;
}

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Folds ASCII letters of the first argument only, so the second must already be lower case:
// "HTTPS" matches "https", but the two swapped would not match.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A link the QR code may carry: https, no user information, no port, one
// of the two shop hosts, and a path under "/t/" naming something.
bool validTillURL(std::string_view url) {
  // A session without a link is valid, and CheckPosPaySession relies on that.
  if (url.empty()) return true;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !equalsFold(url.substr(0, colon), "https")) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!startsWith(rest, "//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash. With none of these the tail is
  // empty, so the path test below fails and a bare host is refused.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.find(':') != std::string_view::npos) return false;
  // The hosts are compared exactly, so unlike the scheme they must match in letter case too.
  if (authority != kConsumerShopHost && authority != kPlatformShopHost) return false;
  // The query and fragment are cut off before the length test, so they cannot stand in for a name:
  // "/t/?a=1" leaves the path "/t/" of length 3 and is refused, while "/t/x" has length 4 and
  // passes.
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  return startsWith(path, "/t/") && path.size() > 3;
}

base::Error invalidResponse() { return base::Error(kPosPayInvalidResponse); }

// An answer that does not parse or holds a value of the wrong kind is
// malformed, and the caller refuses it.
template <class T>
base::Result<T> decodeAnswer(const std::string& text) {
  // Both failures become the same error, so a caller cannot tell broken JSON from a field of the
  // wrong kind.
  base::Result<nlohmann::json> j = base::ParseJSON(text);
  T out;
  if (!j.ok() || !DecodeJSON(*j, out).ok()) return invalidResponse();
  return out;
}

// Passes bodies and answers through as raw text, which leaves the decoding to PosPayService. It
// holds only a reference, so the client must outlive this object.
class ClientAPI : public PosPayAPI {
 public:
  explicit ClientAPI(connect::APIClient& client) : client_(client) {}
  base::Status Get(const base::Context& ctx, std::string_view path, std::string* result) override {
    return client_.Get(ctx, path, connect::JSONTarget::Raw(result));
  }
  base::Status Post(const base::Context& ctx, std::string_view path, const std::string& body,
                    std::string* result) override {
    return client_.Post(ctx, path, connect::JSONBody::Raw(body), connect::JSONTarget::Raw(result));
  }

 private:
  connect::APIClient& client_;
};

}  // namespace

std::unique_ptr<PosPayAPI> NewPosPayAPI(connect::APIClient& client) {
  return std::make_unique<ClientAPI>(client);
}

// Capability answers reach this through decodeAnswer. An absent or non-boolean "enabled" leaves
// the field as it was, and decodeAnswer starts from a fresh object.
base::Status DecodeJSON(const nlohmann::json& j, PosPayCapability& c) {
  return wire::DecodeRecord(j, "PosPayCapability", c, [](Fields& in, PosPayCapability& c) {
    // Only a boolean true enables; any other value reads as not enabled.
    if (const nlohmann::json* on = in.Find("enabled"); on != nullptr && on->is_boolean()) {
      c.Enabled = on->get<bool>();
    }
    in.Str("reason", c.Reason);
    in.Str("app_brand", c.Brand);
    in.Str("credit_name", c.CreditName);
    in.Str("browser_url", c.BrowserURL);
  });
}

// A finished status alone is not enough: a completed session with 500 still in RemainderMinor, or
// one without an order ID, does not count as paid.
bool PosPaySession::Paid() const {
  return OrderPaid && RemainderMinor == 0 && OrderID.has_value() &&
         (Status == kPosPayStatusCompleted || Status == kPosPayStatusClosed);
}

template <class IO, wire::Is<PosPayTillRefund> T>
void WireFields(IO& io, T& r) {
  // PaymentID is held as text, which is why ConfirmTillRefund turns its number into a string
  // before comparing.
  io.Text("payment_id", r.PaymentID);
  io("amount_minor", r.AmountMinor);
  io("status", r.Status);
}

// This one list serves both decoding and encoding, so a renamed key changes what is read and what
// is written together.
template <class IO, wire::Is<PosPaySession> T>
void WireFields(IO& io, T& s) {
  io("id", s.ID);
  io("store_id", s.StoreID);
  io("store_name", s.StoreName);
  io("status", s.Status);
  io("revision", s.Revision);
  io("currency", s.Currency);
  io("amount_minor", s.AmountMinor);
  io("store_credit_applied_minor", s.RewardsMinor);
  io("app_credit_applied_minor", s.AppCreditMinor);
  io("remainder_minor", s.RemainderMinor);
  io("order_id", s.OrderID);
  io("order_number", s.OrderNumber);
  io("order_paid", s.OrderPaid);
  io("customer_name", s.CustomerName);
  io("store_credit_balance_minor", s.RewardsBalanceMinor);
  io("store_credit_offer_minor", s.RewardsOfferMinor);
  io.OmitEmpty("till_url", s.TillURL);
  io.OmitEmpty("short_code", s.ShortCode);
  io("invitation_status", s.InvitationStatus);
  io("till_refunds", s.TillRefunds);
}

base::Status DecodeJSON(const nlohmann::json& j, PosPaySession& s) {
  // Resetting first keeps values of an earlier session from surviving where the new answer leaves
  // a field out.
  s = PosPaySession{};
  return wire::DecodeFields(j, s, "PosPaySession");
}

nlohmann::ordered_json EncodeJSON(const PosPaySession& s) { return wire::EncodeFields(s); }

template <class IO, wire::Is<PosPayLookup> T>
void WireFields(IO& io, T& l) {
  io("customer_name", l.CustomerName);
  io("store_credit_balance_minor", l.BalanceMinor);
  io("store_credit_offer_minor", l.OfferMinor);
}

base::Status DecodeJSON(const nlohmann::json& j, PosPayLookup& l) {
  return wire::DecodeFields(j, l, "PosPayLookup");
}

// Turns the record into the text stored in the snapshot column. The key names must match those in
// DecodePosPayRecovery, or a saved value would come back as its default.
base::Result<std::string> EncodePosPayRecovery(const PosPayRecovery& r) {
  BASE_ASSIGN_OR_RETURN(std::string snapshot, EncodeCartSnapshot(r.Snapshot));
  try {
    nlohmann::ordered_json j;
    j["ActorID"] = r.ActorID;
    j["StoreID"] = r.StoreID;
    j["MintKey"] = r.MintKey;
    j["SessionID"] = r.SessionID;
    j["ChannelID"] = r.ChannelID;
    // The cart snapshot arrives as JSON text and is parsed again so that it nests as a value, not
    // as an escaped string. The decoder dumps that value back to text.
    j["Snapshot"] = nlohmann::ordered_json::parse(snapshot);
    j["CollectionKey"] = r.CollectionKey;
    j["CollectionMethod"] = r.CollectionMethod;
    j["CollectionAmount"] = r.CollectionAmount;
    j["CancelPending"] = r.CancelPending;
    // dump throws on text that is not valid UTF-8, so it stays inside the try and becomes an error
    // result.
    return j.dump();
  } catch (const std::exception& e) {
    return base::Error(fmt::format("encode checkout recovery: {}", e.what()));
  }
}

// Absent keys take the defaults given here, so a record lacking a field still loads. A key that is
// present with the wrong type, null included, throws and is returned as an error.
base::Result<PosPayRecovery> DecodePosPayRecovery(std::string_view text) {
  PosPayRecovery r;
  std::string snapshot;
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Error("decode checkout recovery: not an object");
    r.ActorID = j.value("ActorID", "");
    r.StoreID = j.value("StoreID", "");
    r.MintKey = j.value("MintKey", "");
    r.SessionID = j.value("SessionID", "");
    r.ChannelID = j.value("ChannelID", "");
    r.CollectionKey = j.value("CollectionKey", "");
    r.CollectionMethod = j.value("CollectionMethod", int64_t{0});
    r.CollectionAmount = j.value("CollectionAmount", int64_t{0});
    r.CancelPending = j.value("CancelPending", false);
    auto it = j.find("Snapshot");
    // An absent or null snapshot leaves the text empty, and the record then keeps its default
    // Snapshot.
    if (it != j.end() && !it->is_null()) snapshot = it->dump();
  } catch (const std::exception& e) {
    return base::Error(fmt::format("decode checkout recovery: {}", e.what()));
  }
  if (!snapshot.empty()) r.Snapshot = BASE_TRY(DecodeCartSnapshot(snapshot));
  return r;
}

// Gives one row per cashier and store, such as "pos-pay:u7:42". The prefix sets these rows apart
// from the cart row in the same active_cart table.
std::string PosPayRecoveryRowID(std::string_view actorID, std::string_view storeID) {
  return fmt::format("pos-pay:{}:{}", actorID, storeID);
}

// Refuses a session that belongs to another store, uses another currency or has amounts that do
// not fit together. sessionRequest applies it to every session it returns.
base::Status CheckPosPaySession(const PosPaySession& s, std::string_view storeID) {
  bool ok = base::IsUUID(s.ID) && s.StoreID == storeID && s.Currency == kPosPayCurrency &&
            s.AmountMinor >= 0 && s.Revision >= 0 && s.RewardsMinor >= 0 && s.AppCreditMinor >= 0 &&
            s.RewardsMinor <= s.AmountMinor && s.AppCreditMinor <= s.AmountMinor - s.RewardsMinor &&
            s.RemainderMinor >= 0 && s.RemainderMinor <= s.AmountMinor && validTillURL(s.TillURL);
  if (!ok) return invalidResponse();
  return {};
}

// Asks the callback each time instead of keeping a copy, which lets sessionRequest notice a switch
// made while it waited. Without a callback the result is empty, which validStoreID refuses.
std::string PosPayService::StoreID() const { return deps_.storeID ? deps_.storeID() : ""; }

// Guards each request: the store must be well formed and still the current one, and the till must
// not be offline. Store 42 gives "/v1/api/pos-pay/store/42", without a trailing slash, so callers
// add their own.
base::Result<std::string> PosPayService::base(std::string_view storeID) const {
  if (!validStoreID(storeID) || !deps_.storeID || deps_.storeID() != storeID) {
    return base::Error(kPosPayStoreChanged);
  }
  if (deps_.offline && deps_.offline()) return base::Error(kPosPayOffline);
  return fmt::format("/v1/api/pos-pay/store/{}", storeID);
}

// A null body selects GET and any other pointer selects POST, so an action without data still
// passes "{}". The route carries no leading slash but keeps its trailing one, as in "mint/".
base::Result<PosPaySession> PosPayService::sessionRequest(const base::Context& ctx,
                                                          std::string_view storeID,
                                                          const std::string& route,
                                                          std::string_view sessionID,
                                                          const std::string* body) {
  BASE_ASSIGN_OR_RETURN(std::string path, this->base(storeID));
  path += "/" + route;
  std::string answer;
  base::Status st;
  {
    base::CancelContext limited = base::WithTimeout(ctx, kPosPayDeadline);
    st = body != nullptr ? deps_.client->Post(limited.ctx, path, *body, &answer)
                         : deps_.client->Get(limited.ctx, path, &answer);
    limited.cancel();
  }
  if (!st.ok()) return st.error();
  // A store switch while the request ran voids its answer.
  if (StoreID() != storeID) return base::Error(kPosPayStoreChanged);
  BASE_ASSIGN_OR_RETURN(PosPaySession session, decodeAnswer<PosPaySession>(answer));
  // Routes under "sessions/" name a session, and an answer about a different one is refused.
  // Minting has no ID to compare yet, so it passes an empty one.
  if (startsWith(route, "sessions/") && session.ID != sessionID) return invalidResponse();
  BASE_TRY(CheckPosPaySession(session, storeID));
  return session;
}

base::Result<PosPayCapability> PosPayService::Capability(const base::Context& ctx,
                                                         std::string_view storeID) {
  BASE_ASSIGN_OR_RETURN(std::string path, this->base(storeID));
  std::string answer;
  base::Status st;
  {
    base::CancelContext limited = base::WithTimeout(ctx, kPosPayDeadline);
    st = deps_.client->Get(limited.ctx, path + "/capability/", &answer);
    limited.cancel();
  }
  if (!st.ok()) return st.error();
  return decodeAnswer<PosPayCapability>(answer);
}

base::Result<PosPaySession> PosPayService::Mint(const base::Context& ctx, std::string_view storeID,
                                                std::string_view mintKey, Cart* cart,
                                                std::string_view channelID,
                                                std::string_view entryMode) {
  // These checks run before anything is sent, and the null test comes before the cart is read.
  if (mintKey.empty() || mintKey.size() > kPosPayMaxMintKey || cart == nullptr || cart->IsEmpty() ||
      (entryMode != "qr" && entryMode != "push")) {
    return base::Error(kPosPayInvalidCheckout);
  }
  // Only the error matters here, since sessionRequest builds the path again. Checking early avoids
  // building the draft for a store that is no longer current or while offline.
  BASE_TRY(this->base(storeID));
  nlohmann::ordered_json body;
  // An empty PaymentState goes into the payload, so the draft carries the cart and channel without
  // any tender entered at the till.
  body["draft"] = buildPlaceOrderPayload(*cart, PaymentState{}, channelID);
  // The caller supplies the key and must keep it if a repeated request is to carry the same one;
  // the recovery record has a MintKey field for it.
  body["request_key"] = std::string(mintKey);
  body["placed_via"] = "viza";
  body["entry_mode"] = std::string(entryMode);
  std::string text = body.dump();
  return sessionRequest(ctx, storeID, "mint/", "", &text);
}

base::Result<PosPaySession> PosPayService::Status(const base::Context& ctx,
                                                  std::string_view storeID,
                                                  std::string_view sessionID) {
  // The ID becomes part of the path, so it must parse as a UUID before the route is built.
  BASE_TRY(base::ParseUUID(sessionID));
  return sessionRequest(ctx, storeID, fmt::format("sessions/{}/", sessionID), sessionID, nullptr);
}

base::Result<PosPaySession> PosPayService::Shown(const base::Context& ctx, std::string_view storeID,
                                                 std::string_view sessionID) {
  BASE_TRY(base::ParseUUID(sessionID));
  std::string body = "{}";
  return sessionRequest(ctx, storeID, fmt::format("sessions/{}/shown/", sessionID), sessionID,
                        &body);
}

// Tries to report the session as shown and falls back to a plain read on any failure, so a refused
// report does not by itself stop polling. When both fail, the caller gets the error from Status.
base::Result<PosPaySession> PosPayService::PollShown(const base::Context& ctx,
                                                     std::string_view storeID,
                                                     std::string_view sessionID) {
  auto shown = Shown(ctx, storeID, sessionID);
  if (shown.ok()) return shown;
  return Status(ctx, storeID, sessionID);
}

base::Result<PosPayLookup> PosPayService::Lookup(const base::Context& ctx, std::string_view storeID,
                                                 std::string_view sessionID,
                                                 std::string_view phone) {
  BASE_TRY(base::ParseUUID(sessionID));
  BASE_ASSIGN_OR_RETURN(std::string path, this->base(storeID));
  path += fmt::format("/sessions/{}/lookup-phone/", sessionID);
  std::string body = nlohmann::json{{"phone", std::string(phone)}}.dump();
  std::string answer;
  base::Status st;
  {
    base::CancelContext limited = base::WithTimeout(ctx, kPosPayDeadline);
    st = deps_.client->Post(limited.ctx, path, body, &answer);
    limited.cancel();
  }
  // The store is compared before the request's own status, so after a switch neither the answer
  // nor a transport error for the old store gets out.
  if (StoreID() != storeID) return invalidResponse();
  if (!st.ok()) return st.error();
  return decodeAnswer<PosPayLookup>(answer);
}

base::Result<PosPaySession> PosPayService::Invite(const base::Context& ctx,
                                                  std::string_view storeID,
                                                  std::string_view sessionID,
                                                  std::string_view phone) {
  BASE_TRY(base::ParseUUID(sessionID));
  std::string body = nlohmann::ordered_json{{"phone", std::string(phone)},
                                            {"request_key", fmt::format("invite:{}", sessionID)}}
                         .dump();
  return sessionRequest(ctx, storeID, fmt::format("sessions/{}/invite/", sessionID), sessionID,
                        &body);
}

base::Result<PosPaySession> PosPayService::Cancel(const base::Context& ctx,
                                                  std::string_view storeID,
                                                  std::string_view sessionID,
                                                  std::string_view reason) {
  BASE_TRY(base::ParseUUID(sessionID));
  std::string body = nlohmann::json{{"reason", std::string(reason)}}.dump();
  return sessionRequest(ctx, storeID, fmt::format("sessions/{}/cancel/", sessionID), sessionID,
                        &body);
}

// Takes the key from the caller instead of deriving it, because one session ID cannot tell
// separate collections apart. Method and amount must be positive; zero is refused before any
// request.
base::Result<PosPaySession> PosPayService::Collect(const base::Context& ctx,
                                                   std::string_view storeID,
                                                   std::string_view sessionID,
                                                   std::string_view requestKey,
                                                   int64_t paymentMethodID, int64_t amountMinor) {
  BASE_TRY(base::ParseUUID(sessionID));
  if (requestKey.empty() || paymentMethodID <= 0 || amountMinor <= 0) {
    return base::Error(kPosPayInvalidCollection);
  }
  std::string body = nlohmann::ordered_json{
      {"request_key", std::string(requestKey)},
      {"payment_method_id", paymentMethodID},
      {"amount_minor",
       amountMinor}}.dump();
  return sessionRequest(ctx, storeID, fmt::format("sessions/{}/collect/", sessionID), sessionID,
                        &body);
}

base::Result<PosPaySession> PosPayService::ConfirmTillRefund(const base::Context& ctx,
                                                             std::string_view storeID,
                                                             std::string_view sessionID,
                                                             int64_t paymentID) {
  BASE_TRY(base::ParseUUID(sessionID));
  if (paymentID <= 0) return invalidResponse();
  std::string body =
      nlohmann::ordered_json{{"payment_id", paymentID},
                             {"reference", fmt::format("till-return:{}:{}", sessionID, paymentID)}}
          .dump();
  BASE_ASSIGN_OR_RETURN(
      PosPaySession session,
      sessionRequest(ctx, storeID, fmt::format("sessions/{}/confirm-till-refund/", sessionID),
                     sessionID, &body));
  analytics::Facade facade = deps_.analytics ? deps_.analytics() : analytics::Facade();
  // The event is recorded only while analytics is attributed to the store of this refund, so it is
  // not counted under another one.
  if (facade && facade.Attribution().StoreID == storeID) {
    std::string paymentText = std::to_string(paymentID);
    for (const auto& refund : session.TillRefunds) {
      // Only a refund that the answer itself reports as refunded counts; a successful request is
      // not enough. For payment 17 the entry must hold the text "17".
      if (refund.PaymentID != paymentText || refund.Status != kTillRefundRefunded) continue;
      nlohmann::json props{{"store_id", std::string(storeID)}};
      if (session.OrderID) props["order_id"] = *session.OrderID;
      // The session and payment form the once-only key, so confirming the same refund again does
      // not ask for a second, differently keyed event.
      facade.TrackOnce("order_refunded", fmt::format("{}:{}", sessionID, paymentID), props);
      break;
    }
  }
  return session;
}

// Calls update with the revision of each message for this session, and with -1 whenever the
// connection comes back, since updates may have been missed meanwhile. CheckPosPaySession refuses
// negative revisions, so -1 cannot be mistaken for that of an accepted session. The returned
// function ends both subscriptions.
std::function<void()> WatchPosPay(events::Bus* bus, const std::string& sessionID,
                                  std::function<void(int64_t)> update) {
  // Callers may call the returned function without a test even when there was no bus.
  if (bus == nullptr) return [] {};
  // Both handlers share one callback object, so state inside update is common to them and lives as
  // long as either handler.
  auto fn = std::make_shared<std::function<void(int64_t)>>(std::move(update));
  events::Unsubscribe updates = bus->Subscribe(
      connect::kTopicPosPayUpdated,
      [fn, sessionID](const base::Context&, const connect::WSMessage& m) -> base::Status {
        if (m.SessionID == sessionID) (*fn)(m.Revision);
        return {};
      });
  events::Unsubscribe reconnects =
      bus->Subscribe(connect::kTopicConnectionChanged,
                     [fn](const base::Context&, const std::string& state) -> base::Status {
                       if (state == "connected") (*fn)(-1);
                       return {};
                     });
  return [updates = std::move(updates), reconnects = std::move(reconnects)] {
    updates();
    reconnects();
  };
}

// Prefers the user's own ID and falls back to the Firebase UID, prefixed so the two kinds cannot
// be confused in a row ID. Empty means nobody can be identified, and Save, Clear and Complete
// refuse that.
std::string PosPayActorID(const auth::AuthState& auth) {
  std::optional<auth::UserInfo> user = auth.User();
  if (user && !user->ID.empty()) return user->ID;
  std::string uid = auth.FirebaseUID();
  if (!uid.empty()) return "firebase:" + uid;
  return "";
}

// Having no store chosen gives the same result as any other organization. Both hosts returned here
// are among those validTillURL accepts.
CustomerBrandInfo CustomerBrand(const auth::AuthState& auth) {
  std::optional<auth::StoreInfo> store = auth.Store();
  if (store && store->OrganizationID == "1002") {
    return CustomerBrandInfo{"Zestoria", std::string(kConsumerShopHost)};
  }
  return CustomerBrandInfo{"Brisko", std::string(kPlatformShopHost)};
}

namespace {
std::string chosenStore(const auth::AuthState& auth) {
  std::optional<auth::StoreInfo> store = auth.Store();
  return store ? store->ID : "";
}
}  // namespace

base::Status PosPayRecoveryStore::Save(const base::Context& ctx, const PosPayRecovery* record) {
  if (db_ == nullptr) return base::Error(kCheckoutStorageUnavailable);
  // A cashier may write only their own record. The empty test matters because with nobody
  // identified both IDs would be empty and compare equal.
  if (record == nullptr || record->ActorID.empty() || record->ActorID != PosPayActorID(auth_)) {
    return base::Error(kPosPayOtherCashier);
  }
  BASE_ASSIGN_OR_RETURN(std::string text, EncodePosPayRecovery(*record));
  // Replaces any earlier record of the same cashier and store, so at most one is kept for the
  // pair.
  BASE_TRY(db_->Exec(ctx,
                     "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES (?, ?, "
                     "datetime('now'))",
                     PosPayRecoveryRowID(record->ActorID, record->StoreID), text));
  return {};
}

// Looks up the row for the current cashier and chosen store. An empty optional means there is
// nothing to resume, or no database, while read and decoding failures are errors.
base::Result<std::optional<PosPayRecovery>> PosPayRecoveryStore::Load(const base::Context& ctx) {
  if (db_ == nullptr) return std::optional<PosPayRecovery>();
  std::string actor = PosPayActorID(auth_);
  std::string storeID = chosenStore(auth_);
  std::string text;
  base::Status st = db_->QueryRow(ctx, "SELECT snapshot FROM active_cart WHERE id = ?",
                                  PosPayRecoveryRowID(actor, storeID))
                        .Scan(text);
  if (!st.ok()) {
    if (base::Is(st.error(), store::kNoRows)) return std::optional<PosPayRecovery>();
    return st.error();
  }
  BASE_ASSIGN_OR_RETURN(PosPayRecovery record, DecodePosPayRecovery(text));
  // The text inside the row must agree with the ID it was found under, and a record without a mint
  // key is refused because the request could not be repeated under its key.
  if (record.ActorID != actor || record.StoreID != storeID || record.MintKey.empty()) {
    return base::Error(kPosPayInvalidScope);
  }
  return std::optional<PosPayRecovery>(std::move(record));
}

// Checks the cashier but not the chosen store, so a record can still be removed after a switch to
// another store. Deleting a row that does not exist is no error.
base::Status PosPayRecoveryStore::Clear(const base::Context& ctx, std::string_view storeID,
                                        std::string_view actorID) {
  if (db_ == nullptr) return base::Error(kCheckoutStorageUnavailable);
  if (actorID.empty() || actorID != PosPayActorID(auth_)) return base::Error(kPosPayOtherCashier);
  BASE_TRY(db_->Exec(ctx, "DELETE FROM active_cart WHERE id = ?",
                     PosPayRecoveryRowID(actorID, storeID)));
  return {};
}

// Ends a checkout by removing the recovery record and the saved cart, then emptying the cart in
// memory.
base::Status PosPayRecoveryStore::Complete(const base::Context& ctx, std::string_view storeID,
                                           std::string_view actorID, ActiveCart& active,
                                           Cart& cart) {
  if (db_ == nullptr) return base::Error(kCheckoutStorageUnavailable);
  // The mutex is held to the end, as the calls ending in Locked expect, so a cart writer using the
  // same mutex cannot put the row back between the delete and the clearing.
  std::lock_guard lock(active.Mutex());
  if (actorID.empty() || actorID != PosPayActorID(auth_) || storeID != chosenStore(auth_)) {
    return base::Error(kPosPayOtherCashierOrStore);
  }
  active.BeforeWriteLocked();
  // One statement removes both rows, so a failure cannot leave one deleted and the other in place.
  BASE_TRY(db_->Exec(ctx, "DELETE FROM active_cart WHERE id IN (?, ?)", kActiveCartRowID,
                     PosPayRecoveryRowID(actorID, storeID)));
  // Memory is cleared only after the delete succeeded; on an error the cart keeps its lines and
  // still matches the stored row.
  cart.Clear();
  active.ForgetWrittenLocked();
  return {};
}

}  // namespace viza::checkout
