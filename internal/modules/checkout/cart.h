// The cart: the sale being rung up at the counter.
//
// An ordered list of lines plus the order-level data that travels with the
// sale (customer, order discount, coupon, notes, service type, cashier, the
// station-tickets-sent flag, the sale's station reference and the operator's
// age-check confirmations). Money and quantities are exact decimals; the cart
// rounds nothing except where an operation says so, and clamps nothing: a
// discount above the subtotal makes Total negative.
//
// Lines are found by id: the first line, in cart order, whose LineID or
// ProductID equals the id. An id that matches no line changes nothing.
//
// Thread-safety: every operation takes the cart's read-write lock once for
// its whole duration (readers share it); no operation calls another while
// holding it. Everything handed out is a copy that may be used without the
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/search_result.h"

namespace viza::checkout {

// AddItem of a product whose price text is not a decimal.
inline constexpr base::Sentinel kInvalidPrice{"product price is not a number"};

struct SelectedOption {
  std::string OptionID;
  std::string Name;
  std::string GroupName;
  base::Decimal Quantity;
  base::Decimal UnitPrice;

  bool operator==(const SelectedOption&) const = default;
};

struct Customer {
  std::string ID;
  std::string Name;
  std::string Phone;

  bool operator==(const Customer&) const = default;
};

// A coupon validated for this sale.
struct AppliedCoupon {
  std::string Code;
  std::string DealID;
  std::string DealName;
  base::Decimal DiscountAmount;
  bool FreeDelivery = false;

  bool operator==(const AppliedCoupon&) const = default;
};

// The confirmation stamped on an order with age-restricted lines.
inline constexpr std::string_view kAgeCheckMethodOperator = "operator_check";
struct AgeConfirmation {
  base::Time ConfirmedAt;
  std::string Method;

  bool operator==(const AgeConfirmation&) const = default;
};

// Check key to the moment (UTC) the operator confirmed it.
using AgeCheckMap = std::map<std::string, base::Time>;

struct CartItem {
  std::string LineID;  // empty only in lines restored from older snapshots
  std::string ProductID;
  std::string Name;
  base::Decimal BasePrice;  // before options
  base::Decimal UnitPrice;  // BasePrice plus the options' prices
  base::Decimal Quantity;
  base::Decimal DiscountAmt;
  std::string Currency;
  std::string Barcode;
  std::string ImageURL;
  std::string ProductType;
  bool VariablePrice = false;
  bool AllowFractions = false;
  std::string AvailableStock;
  bool OnDemand = false;
  std::vector<SelectedOption> Options;
  std::vector<std::string> ContentClasses;
  int64_t MinAge = 0;  // 0: none
  bool IsExplicit = false;

  // UnitPrice × Quantity − DiscountAmt, unrounded.
  base::Decimal LineTotal() const;
  // Quantity through FormatQuantity.
  std::string QuantityDisplay() const;
  // The age-check keys of the line (see age_check.h).
  std::vector<std::string> AgeCheckKeys() const;
  // The operator-facing label of the line's restriction, as
  // "Adult · Alcohol · 18+"; empty when there is none.
  std::string AgeCheckLabel() const;

  bool operator==(const CartItem&) const = default;
};

struct CartSnapshot;

// The line id of a configuration: the product id alone for a fixed-price
// product without options; otherwise the product id, "price=" and the price
// to two places for a variable price, and the options as "<id>x<quantity>"
// in byte order, joined with "|".
std::string configurationLineID(std::string_view productID, bool variablePrice,
                                const base::Decimal& price,
                                const std::vector<SelectedOption>& options);

class Cart {
 public:
  Cart() = default;
  Cart(const Cart&) = delete;
  Cart& operator=(const Cart&) = delete;

  // Adds one unit of the product at its price text with no options. A price
  // text that is not a decimal fails with kInvalidPrice and adds nothing, so
  // a product is never sold for nothing by accident.
  base::Status AddItem(const SearchResult& product);
  // Adds one unit of the configuration: a line with the same line id gets
  // exactly 1 more, otherwise a new line is appended.
  void AddConfiguredItem(const SearchResult& product, const base::Decimal& price,
                         const std::vector<SelectedOption>& options);
  void RemoveItem(std::string_view id);
  // Above zero replaces the quantity; zero or below removes the line.
  void SetQuantity(std::string_view id, const base::Decimal& quantity);
  // Adds delta; a result of zero or below removes the line.
  void IncrementQuantity(std::string_view id, int64_t delta);
  void SetLineDiscount(std::string_view id, const base::Decimal& amount);
  // discountType "percentage" makes amount a percentage of the subtotal.
  void SetOrderDiscount(const base::Decimal& amount, std::string_view discountType);
  void SetCoupon(std::optional<AppliedCoupon> coupon);
  void SetCustomer(std::optional<checkout::Customer> customer);
  void SetNotes(std::string_view notes);
  void SetServiceType(std::string_view serviceType);
  void SetCashier(std::string_view cashier);
  void SetStationFired(bool fired);
  // Empties every field; the next sale gets a new station reference.
  void Clear();
  // The sale's random UUID, minted on first use and kept until Clear or
  // Restore.
  std::string StationReference();
  // Which sale the cart holds: changes with every Clear and Restore, so
  // work started for one sale can tell it is no longer there. Not stored.
  uint64_t Sale() const;

  std::vector<CartItem> Items() const;
  // Number of lines, not of units.
  int64_t ItemCount() const;
  // Integer part (toward zero) of the sum of the line quantities.
  int64_t TotalQuantity() const;
  std::string TotalQuantityDisplay() const;
  // Sum of the quantities of every line of the product.
  base::Decimal QuantityForProduct(std::string_view productID) const;
  base::Decimal Subtotal() const;
  // The order discount in money, coupon included.
  base::Decimal Discount() const;
  // Subtotal − Discount, read under one lock; may be negative. Holds no tax.
  base::Decimal Total() const;
  std::optional<AppliedCoupon> Coupon() const;
  std::optional<checkout::Customer> Customer() const;
  // The first line's currency; empty for an empty cart.
  std::string Currency() const;
  std::string Notes() const;
  std::string ServiceType() const;
  std::string Cashier() const;
  bool StationFired() const;
  bool IsEmpty() const;

  // Age checks (see age_check.h for keys and satisfaction).
  // Whether the matching line has a check not yet confirmed.
  bool NeedsAgeCheck(std::string_view id) const;
  // Copies, in cart order, of the lines with a check not yet confirmed.
  std::vector<CartItem> PendingAgeChecks() const;
  // Records `moment` (in UTC) under each of the matching line's keys not yet
  // confirmed; earlier confirmations keep their moment. False when no line
  // matches or the line needs no check.
  bool ConfirmAgeCheck(std::string_view id, base::Time moment);
  // Removes the matching line; true when one was removed.
  bool DeclineAgeCheck(std::string_view id);
  // The earliest confirmation that a current line needs, or none.
  std::optional<checkout::AgeConfirmation> AgeConfirmation() const;

  // A self-contained copy of every field.
  CartSnapshot Snapshot() const;
  // Replaces the whole content with the snapshot's, station reference
  // (empty included) and age checks too.
  void Restore(const CartSnapshot& snapshot);
  // The same, taking over the snapshot's lists rather than copying them.
  void Restore(CartSnapshot&& snapshot);

 private:
  // The first line whose LineID or ProductID equals id, or end.
  std::vector<CartItem>::iterator findLocked(std::string_view id);
  std::vector<CartItem>::const_iterator findLocked(std::string_view id) const;
  base::Decimal subtotalLocked() const;
  base::Decimal discountLocked() const;

  mutable std::shared_mutex mu_;
  std::vector<CartItem> items_;
  std::optional<checkout::Customer> customer_;
  base::Decimal discountAmount_;
  std::string discountType_;
  std::string notes_;
  std::string serviceType_;
  std::optional<AppliedCoupon> coupon_;
  std::string cashier_;
  bool stationFired_ = false;
  std::string stationReference_;
  AgeCheckMap ageChecks_;
  uint64_t sale_ = 0;
};

// The cart's order discount rule over a list of lines: the amount, or with
// type "percentage" the lines' total × amount ÷ 100 (16 places, half away
// from zero). The coupon is not part of it.
base::Decimal orderDiscount(const std::vector<CartItem>& items, const base::Decimal& amount,
                            std::string_view discountType);

inline constexpr std::string_view kDiscountPercentage = "percentage";
inline constexpr std::string_view kDefaultProductType = "PRODUCT";

}  // namespace viza::checkout
