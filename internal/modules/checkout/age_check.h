// Age checks: which lines need the operator to verify the buyer's age, and
// which confirmations cover them.
//
// A check key is a restricted content class ("alcohol", "tobacco_vape",
// "adult") or "min_age:" and the minimum age ("min_age:18"). A confirmation
// of a key covers that key, and a min-age confirmation also covers every
// lower minimum age: 21+ covers 18+, not the reverse. Confirmations live in
// the cart (cart.h) under its lock.
//
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/checkout/cart.h"

namespace viza::checkout {

// The restricted content classes among `contentClasses` (in order, repeats
// kept) and "min_age:<n>" when minAge is above 0, sorted by byte value.
std::vector<std::string> AgeCheckKeys(const std::vector<std::string>& contentClasses,
                                      int64_t minAge);

// Whether the confirmations cover the key.
bool ageCheckSatisfied(const AgeCheckMap& confirmations, std::string_view key);

// The earliest confirmation that counts for some key of some line; none when
// no line has a key or none is confirmed.
std::optional<AgeConfirmation> ageConfirmationFor(const std::vector<CartItem>& items,
                                                  const AgeCheckMap& confirmations);

// The stored content-class column: a JSON list of texts. Blank text, text
// that is not such a list, null and [] all give no classes.
std::vector<std::string> decodeContentClasses(std::string_view text);
// "[]" for no classes, otherwise the JSON list (["alcohol","adult"]).
std::string encodeContentClasses(const std::vector<std::string>& classes);

}  // namespace viza::checkout
