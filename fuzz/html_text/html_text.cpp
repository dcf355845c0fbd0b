// HTML fragments from the cloud (product descriptions, notes) made plain text.

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/utf8.h"
#include "internal/text/plaintext.h"

VIZA_FUZZ_TARGET(html_text) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string plain = viza::text::PlainText(text);
  if (viza::base::IsValidUTF8(text)) {
    viza::fuzz::Check(viza::base::IsValidUTF8(plain), "valid UTF-8 in, invalid out", text);
  }
  return 0;
}
