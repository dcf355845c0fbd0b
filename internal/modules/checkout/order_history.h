// The store's orders as the history and detail screens read them from the
// cloud (nothing is cached), with the display helpers every screen uses so
// names, quantities and totals read the same everywhere.
//
// Reading is lenient (keys without regard to case, unknown keys ignored);
// ids marked FlexID come as a number or a text and are kept as received.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/base/json_read.h"
#include "internal/modules/connect/api_error.h"

namespace viza::checkout {

inline constexpr int kOrderPageSize = 20;

struct OrderTaxLine {
  std::string Label;
  std::string TaxAmount;
  bool IsInclusive = false;
};

struct OrderUser {
  int64_t ID = 0;
  std::string DisplayName;
  std::string FirstName;
  std::string LastName;
};

struct OrderCustomer {
  int64_t ID = 0;
  std::string Name;
  std::string DisplayName;
  std::string Phone;
};

struct OrderSummary {
  std::string ID;
  std::string OrderNumber;
  std::optional<OrderCustomer> Customer;
  std::string TotalPrice;
  std::string Status;
  std::optional<OrderUser> CreatedBy;
  std::string CreatedAt;
  std::string Notes;

  // The customer's name, else "Walk-in".
  std::string CustomerName() const;
  std::string CashierName() const;
};

struct OrderPage {
  std::vector<OrderSummary> Results;
  int64_t Count = 0;
};

struct OrderItemProduct {
  connect::FlexID ID;
  std::string Name;
};

struct OrderItemOption {
  std::string PriceSnapshot;
  std::string NameSnapshot;
  std::string GroupNameSnapshot;
  std::string Quantity;
};

struct OrderItem {
  connect::FlexID ID;
  std::optional<OrderItemProduct> Product;
  std::string ProductType;
  nlohmann::json Quantity;  // a number or a text, as sent
  std::string ItemPrice;
  std::string Subtotal;
  std::vector<OrderItemOption> Options;

  std::string ProductName() const;
  // A number as its value, a text trimmed and parsed; zero otherwise.
  base::Decimal QtyDecimal() const;
  int64_t Qty() const;
  std::string QtyDisplay() const;
  // The price of one: ItemPrice is the product's own, the chosen options are
  // priced beside it. ItemPrice as sent when an option's price does not read.
  std::string UnitPrice() const;
};

struct OrderPaymentMethod {
  connect::FlexID ID;
  std::string Name;
};

struct OrderPayment {
  connect::FlexID ID;
  std::optional<OrderPaymentMethod> PaymentMethod;
  std::string Amount;
  std::string Status;

  std::string MethodName() const;
};

struct OrderCart {
  connect::FlexID ID;
  std::vector<OrderItem> Items;
};

struct OrderDetail {
  std::string TaxTotal;
  std::string TaxInclusiveTotal;
  std::string CustomerTotalFees;
  std::string FulfillmentCost;
  std::string ServiceMode;
  std::vector<OrderTaxLine> TaxLines;
  std::string ID;
  std::string OrderNumber;
  std::optional<OrderCart> Cart;
  std::vector<OrderPayment> Payments;
  std::optional<OrderCustomer> Customer;
  std::string Total;
  std::string DiscountAmount;
  std::string Status;
  std::optional<OrderUser> CreatedBy;
  std::string CreatedAt;
  std::string Notes;
  std::string SourceSystem;
  std::string PlacedVia;
  std::string Currency;
  std::string ClientRequestID;

  // Came from outside the store's own sales.
  bool IsMarketplace() const;
  std::vector<OrderItem> Items() const;
  std::string CustomerDisplayName() const;
  std::string CashierDisplayName() const;
  // The items' subtotals summed; "" without a cart or with any subtotal
  // that is not a decimal.
  std::string Subtotal() const;
};

// Strict decoding of the cloud's order records (keys without regard to case;
// amounts and ids may come as numbers and keep their literal text).
base::Status DecodeJSON(const nlohmann::json& j, OrderPage& v);
base::Status DecodeJSON(const nlohmann::json& j, OrderDetail& v);
base::Status DecodeJSON(const nlohmann::json& j, OrderItem& v);

// A tax line's keys, shared with the placed order's result (orders.h).
template <class IO, base::wire::Is<OrderTaxLine> T>
void WireFields(IO& io, T& v) {
  io.Text("label", v.Label);
  io.Text("tax_amount", v.TaxAmount);
  io("is_inclusive", v.IsInclusive);
}

}  // namespace viza::checkout
