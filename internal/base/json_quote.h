// The one JSON string escaper, shared by the JSON writers and the log
// handler. A template so that each writes straight into its own buffer
// (std::string, fmt::memory_buffer) without a copy. Internal to base.
#pragma once

#include <string_view>

#include "internal/base/utf8.h"

namespace viza::base::internal {

struct JSONQuoteStyle {
  // "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool escapeHTML = true;
  // Backspace and form feed as \b and \f rather than \u0008 and \u000c.
  bool shortBackspaceFormFeed = true;
};

// Appends s as a JSON string literal: quote, backslash and control
// characters escaped, invalid UTF-8 replaced by \ufffd, and U+2028/U+2029
// escaped so the text can be pasted into JavaScript. Out needs
// push_back(char) and append(const char*, const char*).
// The style is a template argument so the per-byte loop tests no flags.
template <bool kEscapeHTML, bool kShortBackspaceFormFeed, class Out>
void AppendJSONQuotedAs(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const p = s.data();
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(p + start, p + i); };
  auto put = [&](std::string_view e) { out.append(e.data(), e.data() + e.size()); };
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' &&
          !(kEscapeHTML && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        case '\b':
        case '\f':
          if constexpr (kShortBackspaceFormFeed) {
            put(c == '\b' ? "\\b" : "\\f");
            break;
          }
          [[fallthrough]];
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, esc + sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    const size_t len = DecodeUTF8(s, i, &cp);
    if (len != 0 && cp != 0x2028 && cp != 0x2029) {
      i += len;
      continue;
    }
    flush();
    if (len == 0) {
      put("\\ufffd");
      i += 1;
    } else {
      put(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    }
    start = i;
  }
  flush();
  out.push_back('"');
}

template <class Out>
void AppendJSONQuoted(Out& out, std::string_view s, JSONQuoteStyle style) {
  if (style.escapeHTML) {
    style.shortBackspaceFormFeed ? AppendJSONQuotedAs<true, true>(out, s)
                                 : AppendJSONQuotedAs<true, false>(out, s);
  } else {
    style.shortBackspaceFormFeed ? AppendJSONQuotedAs<false, true>(out, s)
                                 : AppendJSONQuotedAs<false, false>(out, s);
  }
}

}  // namespace viza::base::internal
