/*
 * Reads order lists and order details from JSON and works out the values shown for them. The
 * WireFields overloads pair JSON keys with struct members, and the DecodeJSON functions pass a
 * document to wire::DecodeFields. The remaining methods work on the decoded members: they choose
 * names with fallbacks for missing data, and parse text amounts into decimals only when a sum is
 * needed, which avoids binary rounding. Input that can't be parsed leads to a fallback value, not
 * an error.
 */
#include "internal/modules/checkout/order_history.h"

#include <cmath>
#include <string_view>

#include "internal/base/json_read.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"

namespace viza::checkout {

namespace wire = base::wire;

template <class IO, wire::Is<OrderUser> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("display_name", v.DisplayName);
  io("first_name", v.FirstName);
  io("last_name", v.LastName);
}

template <class IO, wire::Is<OrderCustomer> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("name", v.Name);
  io("display_name", v.DisplayName);
  io("phone_number", v.Phone);
}

template <class IO, wire::Is<OrderSummary> T>
void WireFields(IO& io, T& v) {
  io.Text("id", v.ID);
  io.Text("order_number", v.OrderNumber);
  io("customer", v.Customer);
  io.Text("total_price", v.TotalPrice);
  io("status", v.Status);
  io("created_by", v.CreatedBy);
  io("created_at", v.CreatedAt);
  io("notes", v.Notes);
}

template <class IO, wire::Is<OrderPage> T>
void WireFields(IO& io, T& v) {
  io("results", v.Results);
  io("count", v.Count);
}

template <class IO, wire::Is<OrderItemProduct> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("name", v.Name);
}

template <class IO, wire::Is<OrderItemOption> T>
void WireFields(IO& io, T& v) {
  io.Text("price_snapshot", v.PriceSnapshot);
  io("name_snapshot", v.NameSnapshot);
  io("group_name_snapshot", v.GroupNameSnapshot);
  io.Text("quantity", v.Quantity);
}

template <class IO, wire::Is<OrderItem> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("product", v.Product);
  io("product_type", v.ProductType);
  // Kept as a raw JSON value, because it may be a number or a string; QtyDecimal handles both.
  io("quantity", v.Quantity);
  io.Text("item_price", v.ItemPrice);
  io.Text("subtotal", v.Subtotal);
  io("options", v.Options);
}

template <class IO, wire::Is<OrderPaymentMethod> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("name", v.Name);
}

template <class IO, wire::Is<OrderPayment> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("payment_method", v.PaymentMethod);
  io.Text("amount", v.Amount);
  io("status", v.Status);
}

template <class IO, wire::Is<OrderCart> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("items", v.Items);
}

template <class IO, wire::Is<OrderDetail> T>
void WireFields(IO& io, T& v) {
  io.Text("tax_total", v.TaxTotal);
  io.Text("tax_inclusive_total", v.TaxInclusiveTotal);
  io.Text("customer_total_fees", v.CustomerTotalFees);
  io.Text("fulfillment_cost", v.FulfillmentCost);
  io("service_mode", v.ServiceMode);
  io("tax_lines", v.TaxLines);
  io.Text("id", v.ID);
  io.Text("order_number", v.OrderNumber);
  io("cart", v.Cart);
  io("payments", v.Payments);
  io("customer", v.Customer);
  // The key is total_price, as in OrderSummary, although the member is named Total here.
  io.Text("total_price", v.Total);
  io.Text("discount_amount", v.DiscountAmount);
  io("status", v.Status);
  io("created_by", v.CreatedBy);
  io("created_at", v.CreatedAt);
  io("notes", v.Notes);
  io("source_system", v.SourceSystem);
  io("placed_via", v.PlacedVia);
  io("total_price_currency", v.Currency);
  io("client_request_id", v.ClientRequestID);
}

base::Status DecodeJSON(const nlohmann::json& j, OrderPage& v) {
  return wire::DecodeFields(j, v, "orderListResponse");
}

base::Status DecodeJSON(const nlohmann::json& j, OrderDetail& v) {
  return wire::DecodeFields(j, v, "OrderDetail");
}

base::Status DecodeJSON(const nlohmann::json& j, OrderItem& v) {
  return wire::DecodeFields(j, v, "OrderItem");
}

// A missing customer and one with an empty name give the same text. DisplayName isn't consulted,
// unlike in OrderDetail::CustomerDisplayName.
std::string OrderSummary::CustomerName() const {
  if (Customer && !Customer->Name.empty()) return Customer->Name;
  return "Walk-in";
}

std::string OrderSummary::CashierName() const { return CreatedBy ? CreatedBy->DisplayName : ""; }

// Case and outer spaces don't matter: " Internal " and an empty source give false, and any other
// text gives true.
bool OrderDetail::IsMarketplace() const {
  std::string source = base::ToLowerASCII(base::TrimASCIISpace(SourceSystem));
  return !source.empty() && source != "internal";
}

// Returns a copy, so changes to it don't reach the order; without a cart it is empty.
std::vector<OrderItem> OrderDetail::Items() const {
  return Cart ? Cart->Items : std::vector<OrderItem>{};
}

// Prefers DisplayName and falls back to Name. An order without a customer gives empty text, not
// "Walk-in".
std::string OrderDetail::CustomerDisplayName() const {
  if (!Customer) return "";
  return Customer->DisplayName.empty() ? Customer->Name : Customer->DisplayName;
}

std::string OrderDetail::CashierDisplayName() const {
  return CreatedBy ? CreatedBy->DisplayName : "";
}

// Adds up the line subtotals as decimals. One line that can't be parsed makes the whole result
// empty, so a partial sum is never shown as the total; a missing cart gives empty text too.
std::string OrderDetail::Subtotal() const {
  if (!Cart) return "";
  base::Decimal sum;
  for (const OrderItem& item : Cart->Items) {
    auto d = base::Decimal::Parse(item.Subtotal);
    if (!d.ok()) return "";
    sum += *d;
  }
  return sum.StringTrimmed();
}

std::string OrderItem::ProductName() const {
  if (Product && !Product->Name.empty()) return Product->Name;
  return "Unknown";
}

// Accepts a number or numeric text, so 1.5 and " 1.5 " give the same decimal. Null, other JSON
// types and unreadable text count as zero.
base::Decimal OrderItem::QtyDecimal() const {
  if (Quantity.is_number()) {
    double d = Quantity.get<double>();
    // The JSON library writes a non-finite number as null, which is no decimal, so it is turned
    // into zero before that step.
    if (!std::isfinite(d)) return {};
    // The shortest text that reads back as the same double.
    auto parsed = base::Decimal::Parse(nlohmann::json(d).dump());
    return parsed.ok() ? *parsed : base::Decimal{};
  }
  if (Quantity.is_string()) {
    auto parsed = base::Decimal::Parse(base::TrimASCIISpace(Quantity.get<std::string>()));
    return parsed.ok() ? *parsed : base::Decimal{};
  }
  return {};
}

// 2.75 gives 2, -2.75 gives -2 and 0.5 gives 0, so use QtyDecimal where fractions matter. A value
// that can't be converted to an integer also gives 0.
int64_t OrderItem::Qty() const {
  // Toward zero: the integer part.
  auto whole = QtyDecimal().Round(0, base::RoundingMode::kTruncate);
  auto units = whole.ToMinorUnits(0);
  return units.ok() ? *units : 0;
}

std::string OrderItem::QtyDisplay() const { return base::FormatQuantity(QtyDecimal()); }

std::string OrderItem::UnitPrice() const {
  // The text is passed through unformatted here, so "10" stays "10"; only a computed sum gets two
  // decimals.
  if (Options.empty()) return ItemPrice;
  auto unit = base::Decimal::Parse(base::TrimASCIISpace(ItemPrice));
  if (!unit.ok()) return ItemPrice;
  base::Decimal sum = *unit;
  for (const auto& o : Options) {
    auto price = base::Decimal::Parse(base::TrimASCIISpace(o.PriceSnapshot));
    if (!price.ok()) return ItemPrice;
    base::Decimal qty(1);
    // A blank quantity means one, while one that is present but unreadable gives up the sum.
    if (!base::TrimASCIISpace(o.Quantity).empty()) {
      auto q = base::Decimal::Parse(base::TrimASCIISpace(o.Quantity));
      if (!q.ok()) return ItemPrice;
      qty = *q;
    }
    sum += *price * qty;
  }
  return sum.StringFixed(2);
}

// A payment without a method and a method without a name both read as "Unknown".
std::string OrderPayment::MethodName() const {
  if (PaymentMethod && !PaymentMethod->Name.empty()) return PaymentMethod->Name;
  return "Unknown";
}

}  // namespace viza::checkout
