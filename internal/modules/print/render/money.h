// Receipt money as it is drawn: the currency's decimal places, rounding half
// away from zero and the separators of the payload's locale. Amounts carry no
// symbol; text that is not a number passes through unchanged.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/modules/print/model/receipt_payload.h"

namespace viza::print {

// The standard fraction digits of an ISO 4217 code in any case (CLDR data);
// 2 for an empty or unknown code.
int CurrencyPlaces(std::string_view code);

// "1234.5", "EUR", "fr-FR" → "1 234,50" (U+202F). Empty gives empty; text
// that is not a decimal number, or whose scale is outside −18..18, is
// returned unchanged.
std::string displayMoney(std::string_view amount, std::string_view currency,
                         std::string_view locale);

// A copy of the payload with every money field formatted by displayMoney.
ReceiptPayload receiptDisplayPayload(const ReceiptPayload& p);

}  // namespace viza::print
