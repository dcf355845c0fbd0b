// The snapshot of a sale or open tab being voided (VoidTarget), its two
// builders, the payment classes, the void policy, the dialog's preview lines
// and the test of whether a sale's kitchen tickets already went out.
//
// Thread-safety: values and functions without state; the database reads go
// through the one store, which may be used from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/decimal.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/modules/analytics/facade.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/order_history.h"
#include "internal/modules/checkout/tender.h"
#include "internal/store/store.h"

namespace date {
class time_zone;
}

namespace viza::checkout::voids {

// Payment classes.
inline constexpr std::string_view kClassCash = "cash";
inline constexpr std::string_view kClassCard = "card";
inline constexpr std::string_view kClassTransfer = "transfer";
inline constexpr std::string_view kClassWallet = "wallet";
inline constexpr std::string_view kClassStoreCredit = "store_credit";
inline constexpr std::string_view kClassOther = "other";

// The staff label of a class; "" for cash.
std::string paymentClassLabel(std::string_view cls);

struct VoidItem {
  std::string Name;
  std::string Quantity;
  std::string UnitPrice;
  std::string Total;
  std::string ProductID;
  std::string StationID;
  friend bool operator==(const VoidItem&, const VoidItem&) = default;
};

struct VoidPayment {
  std::string ID;
  std::string Method;  // a payment class
  std::string Name;
  std::string Amount;
  bool Paid = false;
  friend bool operator==(const VoidPayment&, const VoidPayment&) = default;
};

// The unset time of a target, a record or a shift memo.
inline constexpr base::Time kZeroTime{};

struct VoidTarget {
  analytics::Attribution AnalyticsActor;
  std::string OrderID;
  std::string OrderNumber;
  std::string OfflineKey;
  std::string StationRef;
  std::string CreatedByID;
  std::string CreatedByEmail;
  base::Time CreatedAt = kZeroTime;
  std::string Status;
  std::string Total;
  std::string Currency;
  std::vector<VoidItem> Items;
  std::vector<VoidPayment> Payments;
  bool Marketplace = false;
  bool PosPayBound = false;

  std::vector<VoidPayment> PaidPayments() const;
  // The paid cash legs' sum; amounts that are not decimals are skipped.
  base::Decimal CashToReturn() const;
  // "refunded" or "cancelled".
  bool IsClosed() const;
};

// The stored JSON form and its lenient reading: a decoding problem leaves
// what was read and is returned for the caller to ignore or log.
std::string marshalVoidTarget(const VoidTarget& t);
base::Status unmarshalVoidTarget(std::string_view json, VoidTarget* out);

// RFC 3339 with up to nine fraction digits; the unset time is
// "0001-01-01T00:00:00Z", which also reads back as unset.
std::string targetTime(base::Time t);

struct VoidActor {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string Role;

  bool signedIn() const { return !ID.empty() || !Email.empty(); }
  // The id, "|" and the lower-cased e-mail.
  std::string key() const;
  friend bool operator==(const VoidActor&, const VoidActor&) = default;
};

struct VoidPolicyInput {
  VoidTarget Target;
  std::string ActorID;
  std::string ActorEmail;
  std::string ActorRole;
  base::Time ShiftOpenedAt = kZeroTime;
  bool ShiftUnknown = false;
  bool StationSent = false;
  base::Time Now = kZeroTime;
  // Null: the store's zone.
  const date::time_zone* Location = nullptr;
};

struct VoidPolicyResult {
  bool Self = false;
  bool ManagerDirect = false;
  std::vector<std::string> Reasons;

  bool NeedsApproval() const { return !Self && !ManagerDirect; }
};

// Words (runs of letters and digits in any script, lower-cased) decide:
// the code when it has words, else the name.
std::string ClassifyPaymentMethod(std::string_view code, std::string_view name);
VoidPolicyResult EvaluateVoidPolicy(const VoidPolicyInput& in);
bool isManagerTier(std::string_view role);
std::vector<std::string> VoidPreview(std::string_view currency, const VoidTarget& t);

// Whether this till's database shows that the sale's station tickets went
// out; a query failure counts as sent. At most five queries.
bool LocalStationSent(const base::Context& ctx, store::Store* db, const VoidTarget& t);

// Trimmed RFC 3339 (with or without a fraction), or the same without a zone
// read as UTC; the unset time otherwise.
base::Time parseOrderTime(std::string_view text);
// Backslash, "%" and "_" preceded by a backslash, in one pass.
std::string likeEscape(std::string_view s);
// The type code of the first method whose id, in decimal, is idText.
std::string methodCode(const std::vector<PaymentMethod>& methods, std::string_view idText);
// product_id → name from checkout_products; empty on any failure.
std::map<std::string, std::string> productNames(const base::Context& ctx, store::Store* db,
                                                const std::vector<std::string>& ids);

VoidTarget VoidTargetFromDetail(const OrderDetail& d, const std::vector<PaymentMethod>& methods,
                                std::string_view fallbackCurrency);
VoidTarget VoidTargetFromOffline(const base::Context& ctx, store::Store* db,
                                 const offline::OfflineOrder& o,
                                 const std::vector<PaymentMethod>& methods,
                                 std::string_view storeCurrency);

}  // namespace viza::checkout::voids
