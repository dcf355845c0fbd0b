// Money and quantity text: what staff see on screens and receipts, and the
// reading of what they type.
//
// Thread-safety: plain functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/decimal.h"
#include "internal/base/error.h"

namespace viza::base {

// The display symbol of a currency code, compared without regard to case:
// NGN "₦", USD "$", GBP "£", EUR "€", KES "KSh", GHS "₵", ZAR "R". Any other
// non-empty code gives the code as passed and one space; "" gives "".
std::string CurrencySymbol(std::string_view code);

// The symbol followed by the amount text with thousands separators. The
// amount is text the caller already produced; it is grouped as characters,
// never rounded or padded. An empty amount gives "".
std::string FormatMoney(std::string_view amount, std::string_view currency);

// Money as staff read it on screen and paper: an amount that reads as a
// decimal is written with two places (half away from zero), so 800, 800.0
// and 800.00 all show "₦800.00", and a negative amount's sign leads the symbol
// ("-₦90.00"); other text goes through FormatMoney as it is.
std::string FormatMoneyFixed(std::string_view amount, std::string_view currency);
// The same for an amount already read, without its text made and read again.
std::string FormatMoneyFixed(const base::Decimal& amount, std::string_view currency);

// An amount typed by staff: white space, one leading symbol of each kind (in
// a fixed order, case-sensitive) and every "," are dropped. Blank text is
// zero; anything else that is not a decimal fails with the decimal parser's
// error (base::kInvalidDecimal).
base::Result<base::Decimal> ParseAmount(std::string_view text);

// What the till takes as an amount of money or a quantity typed by staff or
// sent by a local page: finite, not negative, at most two decimal places
// for money (three for a quantity, which may be a weight), and no more than
// kMaxMoney or kMaxQuantity, far above any real sale and far below what
// overflows a receipt line or the cloud's fields.
enum class AmountKind { kMoney, kQuantity };
inline constexpr std::string_view kMaxMoneyText = "999999999.99";
inline constexpr std::string_view kMaxQuantityText = "99999";
// What is wrong with d, in words for staff; none when it is fine.
std::optional<std::string> AmountProblem(const base::Decimal& d,
                                         AmountKind kind = AmountKind::kMoney);
// ParseAmount, then AmountProblem. Unreadable text fails with "Enter a
// number, such as 1,250.00"; an amount out of bounds with its problem.
base::Result<base::Decimal> ParseBoundedAmount(std::string_view text,
                                               AmountKind kind = AmountKind::kMoney);

// A quantity without needless decimals ("2", "1.5"), with thousands
// separators.
std::string FormatQuantity(const base::Decimal& quantity);

}  // namespace viza::base
