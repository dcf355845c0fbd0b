// The cart snapshot: a self-contained copy of a Cart and its one stored form.
//
// The same JSON text is kept for the durable active cart, each parked tab and
// the recovery record of an app payment, so its form is fixed: keys in
// declared order, decimals as JSON strings of plain decimal text without
// trailing fractional zeros ("12.5", "10", "0"), times as RFC 3339 UTC text,
// map keys ascending, and a few keys left out when empty. Reading is lenient:
// keys match regardless of case, unknown keys are ignored, a decimal may be a
// JSON string or number, and null reads as the zero value.
//
// Thread-safety: CartSnapshot is a plain value; the functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/modules/checkout/cart.h"

namespace viza::checkout {

struct CartSnapshot {
  std::vector<CartItem> Items;
  std::optional<checkout::Customer> Customer;
  base::Decimal DiscountAmount;
  std::string DiscountType;
  std::string Notes;
  std::string ServiceType;
  std::optional<AppliedCoupon> Coupon;
  std::string Cashier;
  bool StationFired = false;
  std::string StationReference;
  AgeCheckMap AgeChecks;

  // The first line's currency; empty without lines.
  std::string Currency() const;
  // Lines' total minus the order discount. Unlike Cart::Total the coupon is
  // not subtracted.
  base::Decimal Total() const;
  // The earliest confirmation a line of the snapshot needs, or none.
  std::optional<checkout::AgeConfirmation> AgeConfirmation() const;

  bool operator==(const CartSnapshot&) const = default;
};

// The stored JSON text of a snapshot.
base::Result<std::string> EncodeCartSnapshot(const CartSnapshot& snapshot);
// Reads stored JSON text; fails with "decode cart snapshot: <reason>".
base::Result<CartSnapshot> DecodeCartSnapshot(std::string_view text);

}  // namespace viza::checkout
