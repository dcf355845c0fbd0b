/*
 * Turns plain decimal strings into the text a receipt shows. An amount is parsed, rounded to its
 * currency's places, then split at the point so that the locale's separators can be inserted. The
 * payload function runs this over a copy, taking currency and locale from the original. Formatting
 * must happen only once: JPY 1234 in German becomes 1.234, which a second pass would read as a
 * fraction and round to 1.
 */
#include "internal/modules/print/render/money.h"

#include <unicode/ucurr.h>

#include "internal/base/decimal.h"
#include "internal/base/strings.h"

namespace viza::print {

int CurrencyPlaces(std::string_view code) {
  constexpr int kDefault = 2;
  if (code.size() != 3) return kDefault;
  // The fourth element stays zero and terminates the string for ICU.
  UChar iso[4] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    char c = code[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return kDefault;
    iso[i] = static_cast<UChar>(c);
  }
  // CLDR lists the rupiah with 2 digits but it is written without a
  // fraction everywhere it is used; receipts follow the written practice.
  if (iso[0] == 'I' && iso[1] == 'D' && iso[2] == 'R') return 0;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t digits = ucurr_getDefaultFractionDigits(iso, &status);
  if (U_FAILURE(status) || digits < 0) return kDefault;
  return digits;
}

namespace {

struct Separators {
  std::string_view decimal;
  std::string_view group;
};

// The language is what precedes the first hyphen, or the whole text if there is none: pt-BR
// matches pt, while en_US and fra take the default.
Separators SeparatorsFor(std::string_view locale) {
  const std::string lang = base::ToLowerASCII(locale.substr(0, locale.find('-')));
  if (lang == "fr") return {",", "\u202F"};
  if (lang == "de" || lang == "es" || lang == "it" || lang == "pt") return {",", "."};
  return {".", ","};
}

}  // namespace

std::string displayMoney(std::string_view amount, std::string_view currency,
                         std::string_view locale) {
  if (amount.empty()) return {};
  auto parsed = base::Decimal::Parse(amount);
  // The exponent is checked before rounding, so a short input such as 1e19 is returned as it
  // stands, not written out in full.
  if (!parsed.ok() || parsed->Exponent() < -18 || parsed->Exponent() > 18) {
    return std::string(amount);
  }
  const int places = CurrencyPlaces(currency);
  // Rounding comes before grouping because a carry can add a digit: 999.995 becomes 1000.00, then
  // 1,000.00.
  std::string fixed = parsed->Round(places, base::RoundingMode::kHalfAwayFromZero).String();

  std::string_view digits = fixed;
  std::string sign;
  // The sign is set aside so that it isn't counted as a digit; otherwise -123456 would come out as
  // -,123,456.
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.remove_prefix(1);
  }
  const std::size_t point = digits.find('.');
  const std::string_view intPart = digits.substr(0, point);
  const std::string_view frac =
      point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);

  const Separators sep = SeparatorsFor(locale);
  std::string out = sign;
  for (std::size_t i = 0; i < intPart.size(); ++i) {
    // A separator goes where a multiple of three digits remains: for 1234567, before indexes 1 and
    // 4. The i > 0 test prevents a leading one.
    if (i > 0 && (intPart.size() - i) % 3 == 0) out.append(sep.group);
    out.push_back(intPart[i]);
  }
  if (!frac.empty()) {
    out.append(sep.decimal);
    out.append(frac);
  }
  return out;
}

ReceiptPayload receiptDisplayPayload(const ReceiptPayload& p) {
  ReceiptPayload d = p;
  auto fmt = [&](std::string& s) { s = displayMoney(s, p.currency, p.locale); };
  for (ReceiptLineItem& l : d.line_items) {
    fmt(l.unit_price);
    fmt(l.total);
    fmt(l.discount_amount);
    for (std::string& op : l.option_prices) fmt(op);
  }
  for (ReceiptPayment& pay : d.payments) fmt(pay.amount);
  for (ReceiptTaxLine& t : d.tax_lines) fmt(t.amount);
  for (std::string* s :
       {&d.subtotal, &d.discount_amount, &d.tax_amount, &d.fulfillment_cost, &d.total,
        &d.amount_received, &d.change, &d.balance_due, &d.customer_fees}) {
    fmt(*s);
  }
  return d;
}

}  // namespace viza::print
