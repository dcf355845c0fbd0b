/*
 * Tells word-separating white space from the no-break spaces U+00A0, U+2007 and U+202F.
 */
#include "internal/modules/print/model/utf8.h"

namespace viza::print {

bool IsWordSpace(char32_t c) {
  return base::IsUnicodeSpace(c) && c != 0xA0 && c != 0x2007 && c != 0x202F;
}

}  // namespace viza::print
