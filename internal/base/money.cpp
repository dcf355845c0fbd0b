/*
 * Turns amounts into display text and typed text back into decimals. Formatting works on
 * characters: the fixed form rounds to two places first, then a currency symbol is put before the
 * grouped digits. Parsing strips symbol, commas and spaces before the decimal parser sees the
 * text, and the bounded form then applies the limits for money or quantities and returns messages
 * worded for the person typing.
 */
#include "internal/base/money.h"

#include <array>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace viza::base {
namespace {

// Groups the integer part of amount text in threes. Works on the characters
// it is given, so the caller's digits are never rounded.
std::string GroupThousands(std::string_view text) {
  // "-0012345.60" splits into a sign, "12345" and "60"; 5 % 3 leaves a lead of 2, giving "12,"
  // then "345", so the result is "-12,345.60".
  std::string_view intPart = text;
  std::string_view frac;
  bool hasFrac = false;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    intPart = text.substr(0, dot);
    frac = text.substr(dot + 1);
    hasFrac = true;
  }
  bool negative = false;
  if (!intPart.empty() && intPart.front() == '-') {
    negative = true;
    intPart.remove_prefix(1);
  }
  while (!intPart.empty() && intPart.front() == '0') intPart.remove_prefix(1);
  // Covers "000" as well as ".5", which becomes "0.5".
  if (intPart.empty()) intPart = "0";

  std::string out;
  out.reserve(text.size() + intPart.size() / 3 + 2);
  if (negative) out += '-';
  // Short numbers skip the grouping, which would write "12" as "12,".
  if (intPart.size() < 4) {
    out += intPart;
  } else {
    size_t lead = intPart.size() % 3;
    if (lead != 0) {
      out += intPart.substr(0, lead);
      out += ',';
    }
    for (size_t i = lead; i < intPart.size(); i += 3) {
      if (i != lead) out += ',';
      out += intPart.substr(i, 3);
    }
  }
  if (hasFrac) {
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

std::string CurrencySymbol(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSymbols{{
      {"NGN", "₦"},
      {"USD", "$"},
      {"GBP", "£"},
      {"EUR", "€"},
      {"KES", "KSh"},
      {"GHS", "₵"},
      {"ZAR", "R"},
  }};
  if (code.empty()) return {};
  const std::string upper = base::ToUpperASCII(code);
  for (const auto& [c, symbol] : kSymbols) {
    if (upper == c) return std::string(symbol);
  }
  // An unknown code is kept in the caller's own case with a space after it, so "chf" gives "chf ";
  // the upper-case copy serves only for the lookup.
  std::string out(code);
  out += ' ';
  return out;
}

std::string FormatMoney(std::string_view amount, std::string_view currency) {
  if (amount.empty()) return {};
  return CurrencySymbol(currency) + GroupThousands(amount);
}

std::string FormatMoneyFixed(std::string_view amount, std::string_view currency) {
  auto d = base::Decimal::Parse(base::TrimASCIISpace(amount));
  // Text that is not a number is still shown, unrounded, rather than lost.
  if (!d.ok()) return FormatMoney(amount, currency);
  return FormatMoneyFixed(*d, currency);
}

std::string FormatMoneyFixed(const base::Decimal& amount, std::string_view currency) {
  const std::string fixed = amount.StringFixed(2);
  if (!fixed.starts_with('-')) return FormatMoney(fixed, currency);
  // The sign leads the symbol ("-₦90.00", never "₦-90.00"); what rounds to
  // zero has none.
  const std::string_view magnitude = std::string_view(fixed).substr(1);
  // The argument is a set of characters: "0.00" holds nothing else and loses its minus, while
  // "0.05" stops at the 5 and keeps it.
  if (magnitude.find_first_not_of("0.") == std::string_view::npos) {
    return FormatMoney(magnitude, currency);
  }
  return "-" + FormatMoney(magnitude, currency);
}

base::Result<base::Decimal> ParseAmount(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kPrefixes{"₦", "$", "£", "€", "₵", "KSh", "R"};
  std::string_view s = base::TrimUnicodeSpace(text);
  for (std::string_view p : kPrefixes) {
    if (s.starts_with(p)) s.remove_prefix(p.size());
  }
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c != ',') digits += c;
  }
  // The second trim removes the gap after a symbol: "₦ 1,250.00" has become " 1250.00" by now.
  std::string_view trimmed = base::TrimUnicodeSpace(digits);
  // Blank text, or a symbol alone, is not an error.
  if (trimmed.empty()) return base::Decimal();
  return base::Decimal::Parse(trimmed);
}

// Returns the first problem found, or nullopt when the amount is acceptable. An amount equal to
// the maximum passes.
std::optional<std::string> AmountProblem(const base::Decimal& d, AmountKind kind) {
  const bool money = kind == AmountKind::kMoney;
  const std::string what = money ? "Amounts" : "Quantities";
  if (d.Sign() < 0) return what + " can't be negative";
  // Trailing zeros are trimmed before counting, so 1.500 is fine as money, whereas 1.505 has
  // exponent -3 and passes only as a quantity.
  if (d.Trimmed().Exponent() < (money ? -2 : -3)) {
    return what + " can have at most " + (money ? "two" : "three") + " decimal places";
  }
  static const base::Decimal maxMoney = base::Decimal::Parse(kMaxMoneyText).value();
  static const base::Decimal maxQuantity = base::Decimal::Parse(kMaxQuantityText).value();
  if (d > (money ? maxMoney : maxQuantity)) {
    return what + " can't be more than " + GroupThousands(money ? kMaxMoneyText : kMaxQuantityText);
  }
  return std::nullopt;
}

base::Result<base::Decimal> ParseBoundedAmount(std::string_view text, AmountKind kind) {
  auto d = ParseAmount(text);
  // The parser's own error is replaced by a message that shows the expected form.
  if (!d.ok()) return base::Error("Enter a number, such as 1,250.00");
  if (auto problem = AmountProblem(*d, kind)) return base::Error(*problem);
  return d;
}

std::string FormatQuantity(const base::Decimal& quantity) {
  // A quantity is whole when cutting off its fraction doesn't change it: 1500.000 is shown as
  // "1,500".
  const bool whole = quantity == quantity.Round(0, base::RoundingMode::kTruncate);
  if (!whole) return GroupThousands(quantity.StringTrimmed());
  return GroupThousands(quantity.Round(0, base::RoundingMode::kHalfAwayFromZero).String());
}

}  // namespace viza::base
