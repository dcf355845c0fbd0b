/*
 * Keeps the state of one sale, its lines, discounts, customer and notes, and works out totals from
 * it whenever they are asked for, so no cached sum needs updating. Methods that change state hold
 * mu_ exclusively and readers share it; the helpers ending in Locked expect the caller to hold it
 * already. A line is recognised by an id built from product, price and options, which decides
 * whether an added product raises a quantity or starts a new line. Clear ends the sale and moves
 * the sale number on.
 */
#include "internal/modules/checkout/cart.h"

#include <algorithm>
#include <mutex>

#include "internal/base/ids.h"
#include "internal/base/money.h"

namespace viza::checkout {
namespace {

using base::Decimal;
using base::RoundingMode;

// Divisions in the checkout engine are carried this far.
constexpr int32_t kDivisionPlaces = 16;

// A local static is built on first use, once even when several threads arrive together, and does
// not depend on initialisation order between source files.
const Decimal& Hundred() {
  static const Decimal kHundred(100);
  return kHundred;
}

// Line discounts are already taken off here, so a percentage order discount works on the reduced
// amount.
Decimal LinesTotal(const std::vector<CartItem>& items) {
  Decimal sum;
  for (const CartItem& it : items) sum += it.LineTotal();
  return sum;
}

}  // namespace

// DiscountAmt is for the whole line, not per unit: 3 units at 5 with a discount of 2 come to 13.
Decimal CartItem::LineTotal() const { return UnitPrice * Quantity - DiscountAmt; }

std::string CartItem::QuantityDisplay() const { return base::FormatQuantity(Quantity); }

// Equal configurations must give equal ids, as AddConfiguredItem merges lines by them. A
// fixed-price product without options keeps its bare product id; otherwise parts are appended, as
// in "wine|giftx1" or "tea|price=2.50".
std::string configurationLineID(std::string_view productID, bool variablePrice,
                                const Decimal& price, const std::vector<SelectedOption>& options) {
  if (!variablePrice && options.empty()) return std::string(productID);
  std::vector<std::string> optionParts;
  optionParts.reserve(options.size());
  for (const SelectedOption& o : options) {
    optionParts.push_back(o.OptionID + "x" + o.Quantity.StringTrimmed());
  }
  // Sorting makes the id independent of the order in which options were picked.
  std::sort(optionParts.begin(), optionParts.end());
  std::string id(productID);
  if (variablePrice) {
    id += "|price=";
    // Two fixed places make 2.5 and 2.50 the same id.
    id += price.StringFixed(2);
  }
  for (const std::string& p : optionParts) {
    id += '|';
    id += p;
  }
  return id;
}

// A percentage is taken of the lines' total: 10 on lines worth 50 gives 50 * 10 / 100 = 5. Any
// other type, including an empty one, means amount is already a sum of money. Multiplying first
// leaves a single rounding, in the division.
Decimal orderDiscount(const std::vector<CartItem>& items, const Decimal& amount,
                      std::string_view discountType) {
  if (discountType != kDiscountPercentage) return amount;
  // The divisor is never zero, so the division cannot fail.
  return (LinesTotal(items) * amount)
      .Div(Hundred(), kDivisionPlaces, RoundingMode::kHalfAwayFromZero)
      .value();
}

// Matches a line id or a product id and returns the first hit in cart order, so a product id
// shared by several configurations finds the one added first. The caller must hold mu_ for as long
// as it uses the iterator.
std::vector<CartItem>::iterator Cart::findLocked(std::string_view id) {
  return std::find_if(items_.begin(), items_.end(),
                      [id](const CartItem& it) { return it.LineID == id || it.ProductID == id; });
}

std::vector<CartItem>::const_iterator Cart::findLocked(std::string_view id) const {
  return std::find_if(items_.begin(), items_.end(),
                      [id](const CartItem& it) { return it.LineID == id || it.ProductID == id; });
}

// The price is parsed before the cart is touched, so a malformed one returns an error and changes
// nothing. No lock is held here, because AddConfiguredItem takes it.
base::Status Cart::AddItem(const SearchResult& product) {
  auto price = Decimal::Parse(product.Price);
  if (!price.ok()) {
    return base::WrapWithText(
        base::Error(kInvalidPrice),
        "product " + product.PublicID + " price \"" + product.Price + "\": " + kInvalidPrice.text);
  }
  AddConfiguredItem(product, *price, {});
  return {};
}

// Adds one unit. If a line with the same id exists, its quantity grows by one and its name, price
// and options stay as first added; otherwise a new line is appended.
void Cart::AddConfiguredItem(const SearchResult& product, const Decimal& price,
                             const std::vector<SelectedOption>& options) {
  std::string lineID = configurationLineID(product.PublicID, product.VariablePrice, price, options);
  // Built before the lock: nothing below depends on the cart's state.
  Decimal unitPrice = price;
  for (const SelectedOption& o : options) {
    // An option quantity of zero or less is priced as one. With a price of 10 and an option at 2,
    // quantity 3 gives 16 and quantity 0 gives 12.
    unitPrice += o.UnitPrice * (o.Quantity.Sign() > 0 ? o.Quantity : Decimal(1));
  }

  // Search and append share one lock, so two threads adding the same configuration cannot create
  // two lines.
  std::unique_lock lock(mu_);
  const bool plain = lineID == product.PublicID;
  for (CartItem& it : items_) {
    // A line without a line id can match by product id, but just for a plain product; otherwise an
    // item with options could be merged into it.
    if (it.LineID == lineID || (it.LineID.empty() && plain && it.ProductID == product.PublicID)) {
      it.Quantity += Decimal(1);
      return;
    }
  }
  CartItem& it = items_.emplace_back();
  it.LineID = std::move(lineID);
  it.ProductID = product.PublicID;
  it.Name = product.Name;
  // BasePrice leaves the options out, UnitPrice includes them, and LineTotal uses the latter.
  it.BasePrice = price;
  it.UnitPrice = unitPrice;
  it.Quantity = Decimal(1);
  it.Currency = product.Currency;
  it.Barcode = product.Barcode;
  it.ImageURL = product.ImageURL;
  it.ProductType =
      product.ProductType.empty() ? std::string(kDefaultProductType) : product.ProductType;
  it.VariablePrice = product.VariablePrice;
  it.AllowFractions = product.AllowFractions;
  it.AvailableStock = product.AvailableStock;
  it.OnDemand = product.OnDemand;
  it.Options = options;
  it.ContentClasses = product.ContentClasses;
  it.MinAge = product.MinAge;
  it.IsExplicit = product.IsExplicit;
}

void Cart::RemoveItem(std::string_view id) {
  std::unique_lock lock(mu_);
  if (auto it = findLocked(id); it != items_.end()) items_.erase(it);
}

// Replaces the quantity; zero or less removes the line. An unknown id changes nothing.
void Cart::SetQuantity(std::string_view id, const Decimal& quantity) {
  std::unique_lock lock(mu_);
  auto it = findLocked(id);
  if (it == items_.end()) return;
  if (quantity.Sign() <= 0) {
    items_.erase(it);
  } else {
    it->Quantity = quantity;
  }
}

// Reading and writing under one lock keeps concurrent steps from losing each other. A result of
// zero or less removes the line: 2 with a delta of -2, or 0.5 with -1.
void Cart::IncrementQuantity(std::string_view id, int64_t delta) {
  std::unique_lock lock(mu_);
  auto it = findLocked(id);
  if (it == items_.end()) return;
  Decimal q = it->Quantity + Decimal(delta);
  if (q.Sign() <= 0) {
    items_.erase(it);
  } else {
    it->Quantity = q;
  }
}

void Cart::SetLineDiscount(std::string_view id, const Decimal& amount) {
  std::unique_lock lock(mu_);
  if (auto it = findLocked(id); it != items_.end()) it->DiscountAmt = amount;
}

// The type decides how the amount is read, so both change under one lock and no reader sees a new
// amount with the old type.
void Cart::SetOrderDiscount(const Decimal& amount, std::string_view discountType) {
  std::unique_lock lock(mu_);
  discountAmount_ = amount;
  discountType_ = discountType;
}

void Cart::SetCoupon(std::optional<AppliedCoupon> coupon) {
  std::unique_lock lock(mu_);
  coupon_ = std::move(coupon);
}

// The type is qualified because the member function Customer hides its name inside Cart.
void Cart::SetCustomer(std::optional<checkout::Customer> customer) {
  std::unique_lock lock(mu_);
  customer_ = std::move(customer);
}

void Cart::SetNotes(std::string_view notes) {
  std::unique_lock lock(mu_);
  notes_ = notes;
}

void Cart::SetServiceType(std::string_view serviceType) {
  std::unique_lock lock(mu_);
  serviceType_ = serviceType;
}

void Cart::SetCashier(std::string_view cashier) {
  std::unique_lock lock(mu_);
  cashier_ = cashier;
}

void Cart::SetStationFired(bool fired) {
  std::unique_lock lock(mu_);
  stationFired_ = fired;
}

// Everything belonging to the sale goes in one step, age confirmations and station reference
// included, so nothing carries over to the next buyer.
void Cart::Clear() {
  std::unique_lock lock(mu_);
  items_.clear();
  customer_.reset();
  discountAmount_ = Decimal();
  discountType_.clear();
  notes_.clear();
  serviceType_.clear();
  coupon_.reset();
  cashier_.clear();
  stationFired_ = false;
  stationReference_.clear();
  ageChecks_.clear();
  // A caller that kept an earlier Sale() value can tell from the change that the cart was cleared
  // since.
  ++sale_;
}

uint64_t Cart::Sale() const {
  std::shared_lock lock(mu_);
  return sale_;
}

// Created on the first call and then kept until Clear empties it. Needs the exclusive lock
// although it reads like a getter, since that first call writes.
std::string Cart::StationReference() {
  std::unique_lock lock(mu_);
  if (stationReference_.empty()) stationReference_ = base::NewUUID();
  return stationReference_;
}

std::vector<CartItem> Cart::Items() const {
  std::shared_lock lock(mu_);
  return items_;
}

// Counts lines, not units: one line with quantity 5 counts as 1.
int64_t Cart::ItemCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(items_.size());
}

namespace {
Decimal SumQuantities(const std::vector<CartItem>& items) {
  Decimal sum;
  for (const CartItem& it : items) sum += it.Quantity;
  return sum;
}
}  // namespace

int64_t Cart::TotalQuantity() const {
  Decimal sum;
  {
    std::shared_lock lock(mu_);
    sum = SumQuantities(items_);
  }
  // A sum beyond int64 is no real cart; it reads as the nearest bound.
  auto whole = sum.Round(0, RoundingMode::kTruncate).ToMinorUnits(0);
  if (whole.ok()) return *whole;
  return sum.Sign() < 0 ? INT64_MIN : INT64_MAX;
}

std::string Cart::TotalQuantityDisplay() const {
  Decimal sum;
  {
    std::shared_lock lock(mu_);
    sum = SumQuantities(items_);
  }
  return base::FormatQuantity(sum);
}

// Adds up all configurations of the product, whatever their options or price.
Decimal Cart::QuantityForProduct(std::string_view productID) const {
  std::shared_lock lock(mu_);
  Decimal sum;
  for (const CartItem& it : items_) {
    if (it.ProductID == productID) sum += it.Quantity;
  }
  return sum;
}

Decimal Cart::subtotalLocked() const { return LinesTotal(items_); }

// The coupon's amount is added on top and does not reduce the base of the percentage: lines worth
// 200 with 10 percent and a coupon of 5 give 20 + 5 = 25.
Decimal Cart::discountLocked() const {
  Decimal d = orderDiscount(items_, discountAmount_, discountType_);
  if (coupon_) d += coupon_->DiscountAmount;
  return d;
}

Decimal Cart::Subtotal() const {
  std::shared_lock lock(mu_);
  return subtotalLocked();
}

Decimal Cart::Discount() const {
  std::shared_lock lock(mu_);
  return discountLocked();
}

// Both parts are read under one lock, so they describe the same cart. The Locked helpers are used
// because Subtotal and Discount would lock mu_ a second time on this thread.
Decimal Cart::Total() const {
  std::shared_lock lock(mu_);
  return subtotalLocked() - discountLocked();
}

std::optional<AppliedCoupon> Cart::Coupon() const {
  std::shared_lock lock(mu_);
  return coupon_;
}

std::optional<checkout::Customer> Cart::Customer() const {
  std::shared_lock lock(mu_);
  return customer_;
}

// The first line speaks for the whole cart; an empty cart has no currency and gives an empty text.
std::string Cart::Currency() const {
  std::shared_lock lock(mu_);
  return items_.empty() ? std::string() : items_.front().Currency;
}

std::string Cart::Notes() const {
  std::shared_lock lock(mu_);
  return notes_;
}

std::string Cart::ServiceType() const {
  std::shared_lock lock(mu_);
  return serviceType_;
}

std::string Cart::Cashier() const {
  std::shared_lock lock(mu_);
  return cashier_;
}

bool Cart::StationFired() const {
  std::shared_lock lock(mu_);
  return stationFired_;
}

bool Cart::IsEmpty() const {
  std::shared_lock lock(mu_);
  return items_.empty();
}

}  // namespace viza::checkout
