// UTF-8 code points and Unicode white space: the one trim of the printing
// package, used alike where payloads are checked and where text is drawn, so
// that "blank" means the same everywhere.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace viza::print {

// Next code point of UTF-8 text from `pos` (advanced); U+FFFD for a bad byte.
char32_t NextCodePoint(std::string_view text, std::size_t& pos);

// Unicode white space that separates words. No-break spaces are not among
// them: they hold their neighbours together, as in grouped amounts.
bool IsWordSpace(char32_t cp);
// Trimmed of Unicode white space (no-break spaces included) at both ends.
std::string_view TrimSpace(std::string_view text);
bool IsBlank(std::string_view text);

}  // namespace viza::print
