// UTF-8 code points and Unicode white space: the one trim of the printing
// package, used alike where payloads are checked and where text is drawn, so
// that "blank" means the same everywhere.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/utf8.h"

namespace viza::print {

// Next code point of UTF-8 text from `pos` (advanced); U+FFFD for a bad byte.
using base::NextCodePoint;

// Unicode white space that separates words. No-break spaces are not among
// them: they hold their neighbours together, as in grouped amounts.
bool IsWordSpace(char32_t cp);
// Trimmed of Unicode white space (no-break spaces included) at both ends.
inline std::string_view TrimSpace(std::string_view text) { return base::TrimUnicodeSpace(text); }
inline bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

}  // namespace viza::print
