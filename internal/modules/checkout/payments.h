// The cloud side of tenders: the store's payment methods (kept in memory per
// store and in payment_methods_cache so a sale can close offline after a
// cold start), card-present payments driven through the cloud, and coupon
// validation.
//
// Thread-safety: PaymentService guards its memory list with a mutex held only
// while reading or replacing it; the driver and CouponService keep no state
// between calls. All may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/tender.h"

namespace viza::auth {
class AuthState;
}  // namespace viza::auth
namespace viza::connect {
class APIClient;
}  // namespace viza::connect
namespace viza::store {
class Store;
}  // namespace viza::store

namespace viza::checkout {

inline constexpr base::Sentinel kNoStoreSelected{"no store selected"};
inline constexpr base::Sentinel kCartRequired{"cart is required"};
inline constexpr base::Sentinel kCouponCodeRequired{"coupon code is required"};
inline constexpr base::Sentinel kCouponCartEmpty{"add items to the cart before applying a coupon"};

// A store's payment method as the cloud sends it (keys without regard to
// case) and as it is written back, with the same keys.
base::Status DecodeJSON(const nlohmann::json& j, PaymentMethod& m);
nlohmann::ordered_json EncodeJSON(const PaymentMethod& m);

// The cloud's validation messages for an order or coupon; its text is the
// messages joined by a line feed. Found with base::As<OrderError>.
struct OrderError {
  std::vector<std::string> Messages;
  std::string Error() const;
};

class PaymentService {
 public:
  // db may be null: nothing is then cached on disk.
  PaymentService(connect::APIClient& client, const auth::AuthState& auth, store::Store* db,
                 base::Logger logger);

  // The active methods of the chosen store: from memory when held, else from
  // the cloud, else from the cache table. The list handed out is shared and
  // immutable, so a later fetch or ClearCache never frees it under the caller.
  base::Result<std::shared_ptr<const std::vector<PaymentMethod>>> FetchMethods(
      const base::Context& ctx);
  std::vector<PaymentMethod> CachedMethods() const;
  // The chosen store's methods held in memory, without any fetch or store
  // read (null when none are held for it): safe on the frame.
  std::shared_ptr<const std::vector<PaymentMethod>> KnownMethods() const;
  void Hydrate(const base::Context& ctx);
  void ClearCache();

 private:
  std::shared_ptr<const std::vector<PaymentMethod>> cached(const std::string& storeID) const;
  std::shared_ptr<const std::vector<PaymentMethod>> setCached(const std::string& storeID,
                                                              std::vector<PaymentMethod> methods);
  void persist(const base::Context& ctx, const std::string& storeID,
               const std::vector<PaymentMethod>& methods);
  std::vector<PaymentMethod> loadCached(const base::Context& ctx, const std::string& storeID);

  connect::APIClient& client_;
  const auth::AuthState& auth_;
  store::Store* db_;
  base::Logger logger_;
  mutable std::mutex mu_;
  std::string storeID_;
  std::shared_ptr<const std::vector<PaymentMethod>> methods_;
};

struct CardReader {
  std::string ReaderID;
  std::string Label;
  std::string Status;
  std::string DeviceType;
  bool operator==(const CardReader&) const = default;
};

struct CardPresentResult {
  std::string Status;
  std::string ProviderRef;
  std::string PaymentID;
  std::string Amount;
  std::string CardBrand;
  std::string Last4;
  bool Succeeded() const { return Status == "succeeded"; }
};

class TerminalDriver {
 public:
  virtual ~TerminalDriver() = default;
  virtual base::Result<CardPresentResult> CollectPayment(
      const base::Context& ctx, std::string_view storeID, std::string_view orderID,
      std::string_view orderRef, std::string_view readerID, const base::Decimal& amount,
      std::string_view currency) = 0;
  virtual base::Result<std::vector<CardReader>> ListReaders(const base::Context& ctx,
                                                            std::string_view storeID) = 0;
};

// What the driver needs of the cloud client; the JSON is passed as text.
class CardReaderTransport {
 public:
  virtual ~CardReaderTransport() = default;
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Result<std::string> Post(const base::Context& ctx, std::string_view path,
                                         std::string body) = 0;
};

// The transport over the cloud client (staff credential).
std::unique_ptr<CardReaderTransport> NewAPIClientTransport(connect::APIClient& client);

class ServerDrivenStripeDriver : public TerminalDriver {
 public:
  ServerDrivenStripeDriver(std::shared_ptr<CardReaderTransport> transport, base::Logger logger)
      : transport_(std::move(transport)), logger_(std::move(logger)) {}
  base::Result<CardPresentResult> CollectPayment(const base::Context& ctx, std::string_view storeID,
                                                 std::string_view orderID,
                                                 std::string_view orderRef,
                                                 std::string_view readerID,
                                                 const base::Decimal& amount,
                                                 std::string_view currency) override;
  base::Result<std::vector<CardReader>> ListReaders(const base::Context& ctx,
                                                    std::string_view storeID) override;

 private:
  std::shared_ptr<CardReaderTransport> transport_;
  base::Logger logger_;
};

class CouponService {
 public:
  CouponService(connect::APIClient& client, const auth::AuthState& auth, base::Logger logger)
      : client_(client), auth_(auth), logger_(std::move(logger)) {}
  // Does not change the cart; the caller attaches the result with SetCoupon.
  base::Result<AppliedCoupon> ValidateCoupon(const base::Context& ctx, std::string_view code,
                                             const Cart* cart);

 private:
  connect::APIClient& client_;
  const auth::AuthState& auth_;
  base::Logger logger_;
};

}  // namespace viza::checkout
