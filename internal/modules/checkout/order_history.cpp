#include "internal/modules/checkout/order_history.h"

#include <cmath>
#include <string_view>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/order_json.h"
#include "internal/modules/connect/lenient_json.h"

namespace viza::checkout {

namespace lenient = connect::lenient;
using orderjson::readText;

void from_json(const nlohmann::json& j, OrderTaxLine& v) {
  lenient::ExpectObject(j, "OrderTaxLine");
  readText(j, "label", v.Label);
  readText(j, "tax_amount", v.TaxAmount);
  lenient::Read(j, "is_inclusive", v.IsInclusive);
}

void from_json(const nlohmann::json& j, OrderUser& v) {
  lenient::ExpectObject(j, "OrderUser");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "display_name", v.DisplayName);
  lenient::Read(j, "first_name", v.FirstName);
  lenient::Read(j, "last_name", v.LastName);
}

void from_json(const nlohmann::json& j, OrderCustomer& v) {
  lenient::ExpectObject(j, "OrderCustomer");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "name", v.Name);
  lenient::Read(j, "display_name", v.DisplayName);
  lenient::Read(j, "phone_number", v.Phone);
}

void from_json(const nlohmann::json& j, OrderSummary& v) {
  lenient::ExpectObject(j, "OrderSummary");
  readText(j, "id", v.ID);
  readText(j, "order_number", v.OrderNumber);
  lenient::Read(j, "customer", v.Customer);
  readText(j, "total_price", v.TotalPrice);
  lenient::Read(j, "status", v.Status);
  lenient::Read(j, "created_by", v.CreatedBy);
  lenient::Read(j, "created_at", v.CreatedAt);
  lenient::Read(j, "notes", v.Notes);
}

void from_json(const nlohmann::json& j, OrderPage& v) {
  lenient::ExpectObject(j, "orderListResponse");
  lenient::ReadList(j, "results", v.Results);
  lenient::Read(j, "count", v.Count);
}

void from_json(const nlohmann::json& j, OrderItemProduct& v) {
  lenient::ExpectObject(j, "OrderItemProduct");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "name", v.Name);
}

void from_json(const nlohmann::json& j, OrderItemOption& v) {
  lenient::ExpectObject(j, "OrderItemOption");
  readText(j, "price_snapshot", v.PriceSnapshot);
  lenient::Read(j, "name_snapshot", v.NameSnapshot);
  lenient::Read(j, "group_name_snapshot", v.GroupNameSnapshot);
  readText(j, "quantity", v.Quantity);
}

void from_json(const nlohmann::json& j, OrderItem& v) {
  lenient::ExpectObject(j, "OrderItem");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "product", v.Product);
  lenient::Read(j, "product_type", v.ProductType);
  if (const nlohmann::json* q = lenient::Member(j, "quantity")) v.Quantity = *q;
  readText(j, "item_price", v.ItemPrice);
  readText(j, "subtotal", v.Subtotal);
  lenient::ReadList(j, "options", v.Options);
}

void from_json(const nlohmann::json& j, OrderPaymentMethod& v) {
  lenient::ExpectObject(j, "OrderPaymentMethod");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "name", v.Name);
}

void from_json(const nlohmann::json& j, OrderPayment& v) {
  lenient::ExpectObject(j, "OrderPayment");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "payment_method", v.PaymentMethod);
  readText(j, "amount", v.Amount);
  lenient::Read(j, "status", v.Status);
}

void from_json(const nlohmann::json& j, OrderCart& v) {
  lenient::ExpectObject(j, "OrderCart");
  lenient::Read(j, "id", v.ID);
  lenient::ReadList(j, "items", v.Items);
}

void from_json(const nlohmann::json& j, OrderDetail& v) {
  lenient::ExpectObject(j, "OrderDetail");
  readText(j, "tax_total", v.TaxTotal);
  readText(j, "tax_inclusive_total", v.TaxInclusiveTotal);
  readText(j, "customer_total_fees", v.CustomerTotalFees);
  readText(j, "fulfillment_cost", v.FulfillmentCost);
  lenient::Read(j, "service_mode", v.ServiceMode);
  lenient::ReadList(j, "tax_lines", v.TaxLines);
  readText(j, "id", v.ID);
  readText(j, "order_number", v.OrderNumber);
  lenient::Read(j, "cart", v.Cart);
  lenient::ReadList(j, "payments", v.Payments);
  lenient::Read(j, "customer", v.Customer);
  readText(j, "total_price", v.Total);
  readText(j, "discount_amount", v.DiscountAmount);
  lenient::Read(j, "status", v.Status);
  lenient::Read(j, "created_by", v.CreatedBy);
  lenient::Read(j, "created_at", v.CreatedAt);
  lenient::Read(j, "notes", v.Notes);
  lenient::Read(j, "source_system", v.SourceSystem);
  lenient::Read(j, "placed_via", v.PlacedVia);
  lenient::Read(j, "total_price_currency", v.Currency);
  lenient::Read(j, "client_request_id", v.ClientRequestID);
}

std::string OrderSummary::CustomerName() const {
  if (Customer && !Customer->Name.empty()) return Customer->Name;
  return "Walk-in";
}

std::string OrderSummary::CashierName() const { return CreatedBy ? CreatedBy->DisplayName : ""; }

bool OrderDetail::IsMarketplace() const {
  std::string source = base::ToLowerASCII(base::TrimASCIISpace(SourceSystem));
  return !source.empty() && source != "internal";
}

std::vector<OrderItem> OrderDetail::Items() const {
  return Cart ? Cart->Items : std::vector<OrderItem>{};
}

std::string OrderDetail::CustomerDisplayName() const {
  if (!Customer) return "";
  return Customer->DisplayName.empty() ? Customer->Name : Customer->DisplayName;
}

std::string OrderDetail::CashierDisplayName() const {
  return CreatedBy ? CreatedBy->DisplayName : "";
}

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

base::Decimal OrderItem::QtyDecimal() const {
  if (Quantity.is_number()) {
    double d = Quantity.get<double>();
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

int64_t OrderItem::Qty() const {
  // Toward zero: the integer part.
  auto whole = QtyDecimal().Round(0, base::RoundingMode::kTruncate);
  auto units = whole.ToMinorUnits(0);
  return units.ok() ? *units : 0;
}

std::string OrderItem::QtyDisplay() const { return base::FormatQuantity(QtyDecimal()); }

std::string OrderPayment::MethodName() const {
  if (PaymentMethod && !PaymentMethod->Name.empty()) return PaymentMethod->Name;
  return "Unknown";
}

}  // namespace viza::checkout
