// App payments: a till sale paid from the consumer app. PosPayService is the
// client of the cloud's app-payment routes for the chosen store; it checks
// every session answer before a screen sees it, so a failed request always
// gives an empty session, never a partly accepted one. The recovery record
// (PosPayRecovery) keeps the payment in progress in active_cart, one row per
// cashier and store, so a restart resumes the same session with the same
// request keys; PosPayRecoveryStore reads and writes it.
//
// Thread-safety: PosPayService holds no mutable state and may be called from
// any thread; each call blocks for at most kPosPayDeadline plus local work.
// PosPayRecoveryStore likewise; CompletePosPay takes the active cart's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/modules/analytics/facade.h"
#include "internal/modules/checkout/snapshot.h"

namespace viza::auth {
class AuthState;
}  // namespace viza::auth
namespace viza::connect {
class APIClient;
}  // namespace viza::connect
namespace viza::events {
class Bus;
}  // namespace viza::events
namespace viza::store {
class Store;
}  // namespace viza::store

namespace viza::checkout {

class ActiveCart;
class Cart;

inline constexpr base::Sentinel kPosPayStoreChanged{"store changed; reopen checkout"};
inline constexpr base::Sentinel kPosPayOffline{"app payments require an internet connection"};
inline constexpr base::Sentinel kPosPayInvalidResponse{"invalid app payment response"};
inline constexpr base::Sentinel kPosPayInvalidCheckout{"invalid checkout"};
inline constexpr base::Sentinel kPosPayInvalidCollection{"invalid till collection"};
inline constexpr base::Sentinel kCheckoutStorageUnavailable{"checkout storage is unavailable"};
inline constexpr base::Sentinel kPosPayOtherCashier{"checkout recovery belongs to another cashier"};
inline constexpr base::Sentinel kPosPayOtherCashierOrStore{
    "checkout recovery belongs to another cashier or store"};
inline constexpr base::Sentinel kPosPayInvalidScope{"invalid checkout recovery scope"};

inline constexpr std::chrono::seconds kPosPayDeadline{15};
inline constexpr size_t kPosPayMaxMintKey = 128;
inline constexpr std::string_view kPosPayCurrency = "NGN";

// The only hosts a session's till link may name.
inline constexpr std::string_view kConsumerShopHost = "shop.zestoria.app";
inline constexpr std::string_view kPlatformShopHost = "shop.brisko.app";

inline constexpr std::string_view kPosPayStatusCompleted = "completed";
inline constexpr std::string_view kPosPayStatusClosed = "closed";
inline constexpr std::string_view kTillRefundRefunded = "refunded";

struct PosPayCapability {
  bool Enabled = false;
  std::string Reason;
  std::string Brand;
  std::string CreditName;
  std::string BrowserURL;
};
// The cloud's answers, keys without regard to case; a value of the wrong
// kind fails (except "enabled", where anything but true is off).
base::Status DecodeJSON(const nlohmann::json& j, PosPayCapability& c);

struct PosPayTillRefund {
  std::string PaymentID;
  int64_t AmountMinor = 0;
  std::string Status;
  bool operator==(const PosPayTillRefund&) const = default;
};

// Amounts are minor units of the currency.
struct PosPaySession {
  std::string ID;
  std::string StoreID;
  std::string StoreName;
  std::string Status;
  int64_t Revision = 0;
  std::string Currency;
  int64_t AmountMinor = 0;
  int64_t RewardsMinor = 0;
  int64_t AppCreditMinor = 0;
  int64_t RemainderMinor = 0;
  std::optional<std::string> OrderID;
  std::optional<std::string> OrderNumber;
  bool OrderPaid = false;
  std::optional<std::string> CustomerName;
  int64_t RewardsBalanceMinor = 0;
  int64_t RewardsOfferMinor = 0;
  std::string TillURL;
  std::string ShortCode;
  std::string InvitationStatus;
  std::vector<PosPayTillRefund> TillRefunds;

  bool Paid() const;
  bool operator==(const PosPaySession&) const = default;
};
base::Status DecodeJSON(const nlohmann::json& j, PosPaySession& s);
nlohmann::ordered_json EncodeJSON(const PosPaySession& s);

struct PosPayLookup {
  std::optional<std::string> CustomerName;
  int64_t BalanceMinor = 0;
  int64_t OfferMinor = 0;
};
base::Status DecodeJSON(const nlohmann::json& j, PosPayLookup& l);

struct PosPayRecovery {
  std::string ActorID;
  std::string StoreID;
  std::string MintKey;
  std::string SessionID;
  std::string ChannelID;
  CartSnapshot Snapshot;
  std::string CollectionKey;
  int64_t CollectionMethod = 0;
  int64_t CollectionAmount = 0;
  bool CancelPending = false;
  bool operator==(const PosPayRecovery&) const = default;
};
base::Result<std::string> EncodePosPayRecovery(const PosPayRecovery& r);
base::Result<PosPayRecovery> DecodePosPayRecovery(std::string_view text);

// The active_cart row of one cashier's app payment in one store.
std::string PosPayRecoveryRowID(std::string_view actorID, std::string_view storeID);

// Whether the session answer may be shown for a request made for storeID.
base::Status CheckPosPaySession(const PosPaySession& s, std::string_view storeID);

// What the service needs of the cloud client: JSON answers come back as
// text. The staff credential is carried by the client.
class PosPayAPI {
 public:
  virtual ~PosPayAPI() = default;
  virtual base::Status Get(const base::Context& ctx, std::string_view path,
                           std::string* result) = 0;
  // body is JSON text.
  virtual base::Status Post(const base::Context& ctx, std::string_view path,
                            const std::string& body, std::string* result) = 0;
};
// client must outlive the adapter.
std::unique_ptr<PosPayAPI> NewPosPayAPI(connect::APIClient& client);

struct PosPayServiceDeps {
  std::function<analytics::Facade()> analytics;  // may be empty
  PosPayAPI* client = nullptr;                   // outlives the service
  std::function<bool()> offline;                 // may be empty: never offline
  std::function<std::string()> storeID;          // "" when no store is chosen
};

class PosPayService {
 public:
  explicit PosPayService(PosPayServiceDeps deps) : deps_(std::move(deps)) {}

  base::Result<PosPayCapability> Capability(const base::Context& ctx, std::string_view storeID);
  // entryMode is "qr" or "push".
  base::Result<PosPaySession> Mint(const base::Context& ctx, std::string_view storeID,
                                   std::string_view mintKey, Cart* cart, std::string_view channelID,
                                   std::string_view entryMode);
  base::Result<PosPaySession> Status(const base::Context& ctx, std::string_view storeID,
                                     std::string_view sessionID);
  base::Result<PosPaySession> Shown(const base::Context& ctx, std::string_view storeID,
                                    std::string_view sessionID);
  // Shown, falling back to Status when it fails for any reason.
  base::Result<PosPaySession> PollShown(const base::Context& ctx, std::string_view storeID,
                                        std::string_view sessionID);
  base::Result<PosPayLookup> Lookup(const base::Context& ctx, std::string_view storeID,
                                    std::string_view sessionID, std::string_view phone);
  base::Result<PosPaySession> Invite(const base::Context& ctx, std::string_view storeID,
                                     std::string_view sessionID, std::string_view phone);
  base::Result<PosPaySession> Cancel(const base::Context& ctx, std::string_view storeID,
                                     std::string_view sessionID, std::string_view reason);
  base::Result<PosPaySession> Collect(const base::Context& ctx, std::string_view storeID,
                                      std::string_view sessionID, std::string_view requestKey,
                                      int64_t paymentMethodID, int64_t amountMinor);
  base::Result<PosPaySession> ConfirmTillRefund(const base::Context& ctx, std::string_view storeID,
                                                std::string_view sessionID, int64_t paymentID);
  std::string StoreID() const;

 private:
  base::Result<std::string> base(std::string_view storeID) const;
  base::Result<PosPaySession> sessionRequest(const base::Context& ctx, std::string_view storeID,
                                             const std::string& route, std::string_view sessionID,
                                             const std::string* body);

  PosPayServiceDeps deps_;
};

// Calls update with the revision of each realtime update of this session,
// and with -1 when the realtime channel reconnects (the caller then fetches
// the session again). update runs on the bus's worker tasks. The result
// stops the watch; without a bus it does nothing.
std::function<void()> WatchPosPay(events::Bus* bus, const std::string& sessionID,
                                  std::function<void(int64_t)> update);

// The signed-in user's id, else "firebase:" + the identity provider's user
// id, else "".
std::string PosPayActorID(const auth::AuthState& auth);

struct CustomerBrandInfo {
  std::string Brand;
  std::string ShopHost;
  bool operator==(const CustomerBrandInfo&) const = default;
};
CustomerBrandInfo CustomerBrand(const auth::AuthState& auth);

// The recovery record over active_cart. db may be null; auth outlives this.
class PosPayRecoveryStore {
 public:
  PosPayRecoveryStore(store::Store* db, const auth::AuthState& auth) : db_(db), auth_(auth) {}

  base::Status Save(const base::Context& ctx, const PosPayRecovery* record);
  // None without a database or without a row of the signed-in cashier and
  // chosen store.
  base::Result<std::optional<PosPayRecovery>> Load(const base::Context& ctx);
  base::Status Clear(const base::Context& ctx, std::string_view storeID, std::string_view actorID);
  // Ends a paid sale: the 'current' row and the recovery row go in one
  // statement under the active cart's lock; only when that succeeds are the
  // cart and the active cart's last written text cleared.
  base::Status Complete(const base::Context& ctx, std::string_view storeID,
                        std::string_view actorID, ActiveCart& active, Cart& cart);

 private:
  store::Store* db_;
  const auth::AuthState& auth_;
};

}  // namespace viza::checkout
