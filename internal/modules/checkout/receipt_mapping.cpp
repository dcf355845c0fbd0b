// The receipt payload of a sale made here and of a sale from the order
// history, and the text helpers both use.

#include <date/date.h>
#include <date/tz.h>

#include <string>
#include <vector>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart_tax.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/connect/receipt_profile.h"
#include "internal/modules/connect/stations.h"
#include "internal/storetime/storetime.h"

namespace viza::checkout {
namespace {

// The result owns its characters, so it can be cut from a temporary, as the joined promotion text
// in buildOrderPayload is.
std::string trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

// A parse failure becomes nullopt, which lets each caller pick its own fallback: skip the line,
// count it as zero, or print the text as it came.
std::optional<base::Decimal> parse(std::string_view s) {
  auto d = base::Decimal::Parse(s);
  if (!d.ok()) return std::nullopt;
  return *d;
}

// Text that does not parse is not zero, so an online sale with an unreadable tax total keeps that
// text instead of getting the ruleset's tax.
bool isZeroText(std::string_view s) {
  auto d = parse(s);
  return d && d->IsZero();
}

// "Sam" with a last name starting in K gives "Sam K."; an empty last name leaves the first name
// alone, with no trailing space or dot.
std::string cashierName(std::string_view first, std::string_view last) {
  std::string out(first);
  if (!last.empty()) {
    out += ' ';
    out += last.front();
    out += '.';
  }
  return out;
}

// Adds a tax amount to the entry of the same label and inclusive flag, or
// appends one; entries keep first-seen order.
void mergeTaxLine(std::vector<print::ReceiptTaxLine>& lines, const std::string& label,
                  const base::Decimal& amount, bool inclusive) {
  // Stored amounts are trimmed text, so they are parsed back before the addition: 3.00 and then
  // 4.50 under one label end as 7.5. The inclusive flag is part of the key, which keeps tax inside
  // the prices apart from tax on top of them.
  for (auto& l : lines) {
    if (l.label == label && l.included == inclusive) {
      base::Decimal sum = parse(l.amount).value_or(base::Decimal()) + amount;
      l.amount = sum.StringTrimmed();
      return;
    }
  }
  lines.push_back({label, amount.StringTrimmed(), inclusive});
}

}  // namespace

// Empty text means the sale is happening now. Text that is not RFC 3339 goes back unchanged, so
// the receipt shows what was sent rather than an invented time.
std::string receiptSaleTime(std::string_view text) {
  base::Time t;
  if (!text.empty()) {
    auto parsed = base::ParseRFC3339(text);
    if (!parsed.ok()) return std::string(text);
    t = *parsed;
  } else {
    t = base::Now();
  }
  auto zoned = storetime::In(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  // The floor drops the seconds and does not round up: 13:07:59Z in a zone one hour ahead of UTC
  // prints as 14:07.
  return date::format(
      "%Y-%m-%d %H:%M %Z",
      date::zoned_time<std::chrono::minutes>(
          zoned.get_time_zone(), std::chrono::floor<std::chrono::minutes>(zoned.get_sys_time())));
}

// Blank text is caught first because receiptSaleTime takes empty text as the present moment and
// would stamp an old sale with today's time.
std::string receiptHistoricalTime(std::string_view text) {
  if (base::TrimASCIISpace(text).empty()) return "Unavailable";
  return receiptSaleTime(text);
}

// Compares in lower case, so "VOIDED" and "voided" give the same notice. A status that is not
// listed, such as "completed", gives empty text, which means no notice.
std::string receiptStatus(std::string_view status) {
  std::string s = base::ToLowerASCII(status);
  if (s == "draft") return "DRAFT — not proof of payment";
  if (s == "voided" || s == "canceled" || s == "cancelled") return "CANCELLED — original sale";
  if (s == "pending" || s == "awaiting_payment") return "PAYMENT OUTSTANDING";
  if (s == "refunded") return "REFUNDED — original sale";
  if (s == "offline_pending") return "OFFLINE SALE — pending sync";
  return "";
}

// Computes total + tax - inclusive tax + fees. Taking off the inclusive part cancels tax that the
// total already holds: 100.00 with tax 7.50, inclusive tax 7.50 and fees 2 runs through 107.5 and
// 100 to 102.
std::string receiptPayable(std::string_view total, std::string_view tax,
                           std::string_view inclusiveTax, std::string_view fees) {
  auto sum = parse(total);
  if (!sum) return std::string(total);
  // The loop subtracts the entry at index 1 and adds the other two, so the order of this array
  // decides the signs.
  const std::string_view parts[] = {tax, inclusiveTax, fees};
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty()) continue;
    auto v = parse(parts[i]);
    // One unreadable part gives up the whole sum and returns the total as it came, so a
    // half-finished figure is not printed. An empty part merely counts as zero.
    if (!v) return std::string(total);
    *sum = i == 1 ? *sum - *v : *sum + *v;
  }
  return sum->StringTrimmed();
}

std::vector<print::ReceiptTaxLine> receiptTaxLines(const std::vector<OrderTaxLine>& lines) {
  std::vector<print::ReceiptTaxLine> out;
  for (const auto& l : lines) {
    auto amount = parse(l.TaxAmount);
    // A line with an unreadable amount is left out; a readable zero still gets its line.
    if (!amount) continue;
    mergeTaxLine(out, l.Label, *amount, l.IsInclusive);
  }
  return out;
}

// Builds the label from the inside out, name, then count, then group: " Extra cheese " in "
// Toppings " with quantity 2 becomes "Toppings: 2× Extra cheese".
std::string receiptOptionLabel(std::string_view name, std::string_view group,
                               const base::Decimal& quantity) {
  std::string label = trimmed(name);
  if (label.empty()) label = "Unnamed option";
  // A quantity of one needs no count. Zero prints none either, and zero is also what
  // detailReceiptOptions passes for a quantity it cannot read.
  if (quantity.Sign() > 0 && quantity != base::Decimal(1)) {
    label = base::FormatQuantity(quantity) + "× " + label;
  }
  std::string g = trimmed(group);
  if (!g.empty()) label = g + ": " + label;
  return label;
}

// Gives one entry per option in the cart's order, as cartOptionPrices does, so the label and the
// price of an option share an index. Skipping an option in one of the two would shift the other.
std::vector<std::string> cartReceiptOptions(const std::vector<SelectedOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(receiptOptionLabel(o.Name, o.GroupName, o.Quantity));
  return out;
}

// The price covers the option's whole quantity, not one unit: 0.50 taken twice gives "1".
std::vector<std::string> cartOptionPrices(const std::vector<SelectedOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back((o.UnitPrice * o.Quantity).StringTrimmed());
  return out;
}

std::vector<std::string> detailReceiptOptions(const std::vector<OrderItemOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) {
    base::Decimal q = parse(base::TrimASCIISpace(o.Quantity)).value_or(base::Decimal());
    out.push_back(receiptOptionLabel(o.NameSnapshot, o.GroupNameSnapshot, q));
  }
  return out;
}

std::vector<std::string> detailOptionPrices(const std::vector<OrderItemOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) {
    auto price = parse(base::TrimASCIISpace(o.PriceSnapshot));
    // An unreadable price still takes a slot, as empty text, so the positions keep matching the
    // labels from detailReceiptOptions.
    if (!price) {
      out.emplace_back();
      continue;
    }
    base::Decimal q = parse(base::TrimASCIISpace(o.Quantity)).value_or(base::Decimal());
    out.push_back((*price * q).StringTrimmed());
  }
  return out;
}

// Divides the line's subtotal by its quantity to 16 places: 10 over 3 gives 3.3333333333333333
// even if the stored item price says 3.33. The stored price is the fallback for an unreadable
// subtotal, a quantity that is not above zero, or a failed division.
std::string detailReceiptUnitPrice(const OrderItem& item) {
  auto subtotal = parse(item.Subtotal);
  base::Decimal q = item.QtyDecimal();
  if (!subtotal || q.Sign() <= 0) return item.ItemPrice;
  auto unit = subtotal->Div(q, 16, base::RoundingMode::kHalfAwayFromZero);
  if (!unit.ok()) return item.ItemPrice;
  return unit->StringTrimmed();
}

// Empty when auth holds no store, so a caller has to cope with having no currency.
std::string ReceiptService::storeCurrency() const {
  auto store = auth_.Store();
  return store ? store->Currency : std::string();
}

// Picks the name by organization ID, with one ID singled out and a default for the others. Without
// a store the result is empty.
std::string ReceiptService::brand() const {
  auto store = auth_.Store();
  if (!store) return "";
  return store->OrganizationID == "1002" ? "Zestoria" : "Brisko";
}

// Appends to the payload's lists, so it must run at most once per payload. A missing ruleset, or
// one without lines, adds nothing at all.
void ReceiptService::applyTax(print::ReceiptPayload& p, const Cart& cart) const {
  if (!stationSync_) return;
  auto ruleset = stationSync_->GetTaxRuleset();
  if (!ruleset || ruleset->Lines.empty()) return;
  for (const auto& r : ruleset->Registrations) {
    if (!r.Number.empty()) p.tax_registrations.push_back(r.Number);
  }
  CartTax tax = computeCartTax(ruleset, cart);
  // The registration numbers are already in the payload here and stay there even when the cart's
  // tax comes to zero.
  if (!tax.Applied || tax.TotalTax.Sign() <= 0) return;
  p.tax_amount = tax.TotalTax.StringTrimmed();
  for (const auto& l : tax.Lines) mergeTaxLine(p.tax_lines, l.Label, l.TaxAmount, l.IsInclusive);
}

// Overwrites and clears fields that were filled earlier, so it has to run after the store,
// customer, cashier and barcode are set. A value set later would escape the store's switches.
void ReceiptService::applyReceiptProfile(print::ReceiptPayload& p) const {
  if (!stationSync_) return;
  auto profile = stationSync_->ReceiptProfile();
  // A profile synced for another store is ignored as a whole; the payload then keeps the store
  // name from auth.
  if (!profile || profile->StoreID != p.store_id) return;
  const auto& s = profile->Settings;
  p.store_name = profile->StoreName;
  p.store_address = profile->StoreAddress;
  p.store_phone = profile->StorePhone;
  p.header_text = s.ReceiptHeaderText;
  p.footer_text = s.ReceiptFooterText;
  if (s.ShowLogoOnReceipt) p.logo_image_base64 = profile->LogoImageBase64;
  // Has to follow the name and logo assignments above, because it replaces the first and removes
  // the second.
  if (std::string discreet = connect::DiscreetName(profile); !discreet.empty()) {
    p.store_name = discreet;
    p.logo_image_base64.clear();
    p.logo_url.clear();
  }
  if (!s.ShowCustomerName) p.customer_name.clear();
  if (!s.ShowCashierName) p.cashier_name.clear();
  if (s.ShowOrderBarcode) {
    p.barcode_type = s.BarcodeType;
  } else {
    // Empty data is what marks the barcode as hidden; the type keeps the value the caller gave it.
    p.barcode_data.clear();
  }
}

// Payment may be null, as for an open tab, and then no tender, balance or change is set. The store
// profile comes near the end because it edits what the earlier steps filled in.
print::ReceiptPayload ReceiptService::buildOrderPayload(const OrderResult& result, const Cart& cart,
                                                        const PaymentState* payment) const {
  print::ReceiptPayload p;
  p.schema_version = 1;
  p.order_id = result.OrderNumber;
  p.order_date = receiptSaleTime(result.CreatedAt);
  p.sale_id = result.ID;
  // Provisional: an offline sale keeps this text, while an online sale gets a recomputed total
  // further down.
  p.total = result.TotalPrice;

  std::string brandName;
  if (auto store = auth_.Store()) {
    p.store_id = store->ID;
    p.currency = store->Currency;
    p.store_name = store->Name;
    p.currency_symbol = base::CurrencySymbol(store->Currency);
    brandName = brand();
    p.customer_brand = brandName;
  }
  if (auto user = auth_.User()) p.cashier_name = cashierName(user->FirstName, user->LastName);
  if (auto customer = cart.Customer()) p.customer_name = customer->Name;
  p.order_type = cart.ServiceType();

  for (const auto& item : cart.Items()) {
    print::ReceiptLineItem line;
    line.name = item.Name;
    line.quantity = base::FormatQuantity(item.Quantity);
    line.unit_price = item.UnitPrice.StringTrimmed();
    line.total = item.LineTotal().StringTrimmed();
    line.discount_amount = item.DiscountAmt.Sign() != 0 ? item.DiscountAmt.StringTrimmed() : "0";
    line.options = cartReceiptOptions(item.Options);
    line.option_prices = cartOptionPrices(item.Options);
    p.line_items.push_back(std::move(line));
  }
  p.subtotal = cart.Subtotal().StringTrimmed();
  base::Decimal discount = cart.Discount();
  if (discount.Sign() > 0) {
    p.discount_amount = discount.StringTrimmed();
    if (auto coupon = cart.Coupon()) p.discount_label = "Coupon: " + coupon->Code;
  }

  // An answer that names no tax (no lines, a total that is empty or zero) has
  // not worked it out; the store's ruleset then gives the receipt the same tax
  // lines the sale would print offline.
  if (result.Offline || result.TaxTotal.empty() ||
      (result.TaxLines.empty() && isZeroText(result.TaxTotal))) {
    // applyTax adds the registration numbers itself, and the other branch copies them on its own,
    // so they are added once either way.
    applyTax(p, cart);
  } else {
    if (stationSync_) {
      if (auto ruleset = stationSync_->GetTaxRuleset()) {
        for (const auto& r : ruleset->Registrations) {
          if (!r.Number.empty()) p.tax_registrations.push_back(r.Number);
        }
      }
    }
    // The total keeps the answer's own text, such as "7.50", while the lines are merged and
    // trimmed, such as "7.5".
    p.tax_amount = result.TaxTotal;
    p.tax_lines = receiptTaxLines(result.TaxLines);
  }

  p.fulfillment_cost = result.FulfillmentCost;
  p.customer_fees = result.CustomerTotalFees;
  if (!result.Currency.empty()) p.currency = result.Currency;
  if (!result.Offline) {
    p.total = receiptPayable(result.TotalPrice, result.TaxTotal, result.TaxInclusiveTotal,
                             result.CustomerTotalFees);
  }

  if (payment) {
    bool cash = false;
    for (const auto& s : payment->Splits) {
      p.payments.push_back({s.MethodName, s.Amount.StringTrimmed()});
      cash = cash || s.MethodCode == kMethodCash;
    }
    // Store credit is not among the splits, so it is added as a tender of its own.
    if (payment->StoreCreditApplied.Sign() > 0) {
      p.payments.push_back({"Store credit", payment->StoreCreditApplied.StringTrimmed()});
    }
    if (base::Decimal remaining = payment->Remaining(); remaining.Sign() > 0) {
      p.balance_due = remaining.StringTrimmed();
    }
    // Cash tendered prints only when staff entered it; the tenders otherwise
    // add up to the amount due and nothing more was handed over.
    if (cash && payment->CashTendered.Sign() > 0) {
      p.amount_received = payment->CashTendered.StringTrimmed();
      // Change needs a cash split and a tendered sum: 50 handed over for 42.30 gives 7.7.
      if (base::Decimal change = payment->ChangeDue(); change.Sign() > 0) {
        p.change = change.StringTrimmed();
      }
    }
  }

  // Defaults for applyReceiptProfile, which may swap the type or clear the data.
  p.barcode_data = result.OrderNumber;
  p.barcode_type = "qr";

  if (const auto& inc = result.Incentive) {
    std::string promo = trimmed(inc->ReceiptLine);
    // The outer trim removes the joining space when the headline or the body is empty, and leaves
    // nothing when both are.
    if (promo.empty()) promo = trimmed(trimmed(inc->Headline) + " " + trimmed(inc->Body));
    if (!promo.empty()) p.promo_text = promo;
    if (std::string claim = trimmed(inc->ClaimURL); !claim.empty()) {
      p.feedback_url = claim;
      p.feedback_label = brandName.empty() ? "Scan to claim your gift"
                                           : "Scan to claim your " + brandName + " gift";
    }
  }

  applyReceiptProfile(p);
  p.document_status = receiptStatus(result.Status);
  return p;
}

namespace {

// The cloud's service mode in the till's words, as a sale's receipt prints
// them ("DINE-IN", not "EAT_IN"); another mode as it came.
std::string serviceTypeOfMode(std::string_view mode) {
  // The trimmed lower-case form serves the comparison alone; an unknown mode is returned with its
  // own case and spaces.
  const std::string m = base::ToLowerASCII(base::TrimASCIISpace(mode));
  if (m == "eat_in") return "Dine-in";
  if (m == "takeout") return "Takeaway";
  return std::string(mode);
}

}  // namespace

// Works from the stored order, with only the store's ID, name and brand taken from auth. It sets
// no schema version or document status and does not apply the receipt profile.
print::ReceiptPayload ReceiptService::buildDetailPayload(const OrderDetail& order) const {
  print::ReceiptPayload p;
  if (auto store = auth_.Store()) {
    p.store_id = store->ID;
    p.store_name = store->Name;
    p.customer_brand = brand();
  }
  p.sale_id = order.ID;
  p.currency = order.Currency;
  p.order_id = order.OrderNumber;
  p.order_date = receiptHistoricalTime(order.CreatedAt);
  // An order without a currency says so, rather than borrowing the store's symbol.
  p.currency_symbol =
      order.Currency.empty() ? "Currency unavailable" : base::CurrencySymbol(order.Currency);
  if (order.CreatedBy) {
    const auto& u = *order.CreatedBy;
    p.cashier_name = !u.DisplayName.empty() ? u.DisplayName : cashierName(u.FirstName, u.LastName);
  }
  if (order.Customer) {
    p.customer_name =
        !order.Customer->DisplayName.empty() ? order.Customer->DisplayName : order.Customer->Name;
  }
  p.order_type = serviceTypeOfMode(order.ServiceMode);
  for (const auto& item : order.Items()) {
    print::ReceiptLineItem line;
    line.name = item.Product ? item.Product->Name : "Unknown";
    line.quantity = item.QtyDisplay();
    line.unit_price = detailReceiptUnitPrice(item);
    line.total = item.Subtotal;
    line.options = detailReceiptOptions(item.Options);
    line.option_prices = detailOptionPrices(item.Options);
    p.line_items.push_back(std::move(line));
  }
  p.subtotal = order.Subtotal();
  // Compares text, not value: empty, "0" and "0.00" are the forms that count as no discount.
  if (order.DiscountAmount != "" && order.DiscountAmount != "0" && order.DiscountAmount != "0.00") {
    p.discount_amount = order.DiscountAmount;
  }
  p.tax_amount = order.TaxTotal;
  p.tax_lines = receiptTaxLines(order.TaxLines);
  p.fulfillment_cost = order.FulfillmentCost;
  p.customer_fees = order.CustomerTotalFees;
  p.total =
      receiptPayable(order.Total, order.TaxTotal, order.TaxInclusiveTotal, order.CustomerTotalFees);
  for (const auto& pay : order.Payments) {
    // Failed or open payments must not show up as money received.
    if (pay.Status != "paid") continue;
    p.payments.push_back({pay.PaymentMethod && !pay.PaymentMethod->Name.empty()
                              ? pay.PaymentMethod->Name
                              : std::string("Unknown"),
                          pay.Amount});
  }
  p.barcode_data = order.OrderNumber;
  p.barcode_type = "qr";
  return p;
}

}  // namespace viza::checkout
