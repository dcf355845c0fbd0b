/*
 * Turns text that may hold HTML into bounded plain text. PlainText returns early for blank input,
 * caps the bytes, and uses Gumbo only if LooksLikeMarkup finds a tag start or a complete character
 * reference. ParseFragment walks the parsed tree and appends to one output string, with generous
 * line breaks around blocks. Normalise then runs for parsed and plain text alike, tidies blanks
 * and line feeds and applies the length limit, so the walk need not count or trim.
 */
#include "internal/text/plaintext.h"

#include <gumbo.h>

#include <cstdint>

#include "internal/base/utf8.h"

namespace viza::text {
namespace {

// Applied before parsing, to bound the parser's work; kMaxCodePoints applies at the end, to the
// cleaned text.
constexpr size_t kMaxInputBytes = 16384;
constexpr size_t kMaxCodePoints = 1000;

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A tag start or a character reference anywhere in the text.
bool LooksLikeMarkup(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '<') {
      char n = s[i + 1];
      if (IsASCIILetter(n) || n == '/' || n == '!') return true;
    } else if (s[i] == '&') {
      // The loop bound makes s[j] readable. In "x &#38; y" the digits end at a ';', so it counts
      // as a reference; in "salt & pepper" no letter follows the '&', so k stays at j and it does
      // not.
      size_t j = i + 1;
      if (s[j] == '#') {
        ++j;
        bool hex = j < s.size() && s[j] == 'x';
        size_t start = hex ? j + 1 : j;
        size_t k = start;
        while (k < s.size() && (hex ? IsHex(s[k]) : IsDigit(s[k]))) ++k;
        if (k > start && k < s.size() && s[k] == ';') return true;
      } else {
        size_t k = j;
        while (k < s.size() && IsASCIILetter(s[k])) ++k;
        if (k > j && k < s.size() && s[k] == ';') return true;
      }
    }
  }
  return false;
}

void Walk(const GumboNode* node, std::string& out);

void WalkChildren(const GumboVector& children, std::string& out) {
  for (unsigned i = 0; i < children.length; ++i) {
    Walk(static_cast<const GumboNode*>(children.data[i]), out);
  }
}

void Walk(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out.append(node->v.text.text);
      return;
    case GUMBO_NODE_TEMPLATE:
      return;
    case GUMBO_NODE_ELEMENT:
      break;
    default:
      return;  // comments and the like have no children here
  }
  const GumboElement& el = node->v.element;
  switch (el.tag) {
    case GUMBO_TAG_BR:
      out.push_back('\n');
      return;
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
      return;
    case GUMBO_TAG_LI:
      // Text before a list needs a break, but a preceding item already ended with one: "Items:"
      // and one item give "Items:\n• One\n".
      if (!out.empty() && out.back() != '\n') out.push_back('\n');
      out.append("\u2022 ");
      WalkChildren(el.children, out);
      out.push_back('\n');
      return;
    case GUMBO_TAG_TR:
      WalkChildren(el.children, out);
      out.push_back('\n');
      return;
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      WalkChildren(el.children, out);
      // Nested blocks can pile up more than two line feeds, and the last block leaves some at the
      // end; Normalise reduces both.
      out.append("\n\n");
      return;
    default:
      WalkChildren(el.children, out);
      return;
  }
}

bool ParseFragment(const std::string& html, std::string& out) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  if (parsed == nullptr) return false;
  // In fragment mode the root is a synthetic html element holding the fragment.
  if (parsed->root->type == GUMBO_NODE_ELEMENT) {
    WalkChildren(parsed->root->v.element.children, out);
  }
  // The walk has copied the text into out, so the tree can go. The options carry the deallocator
  // matching the parse.
  gumbo_destroy_output(&options, parsed);
  return true;
}

bool IsRemovedControl(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC2 is negative and would pass the first test
  // without the cast. Tab and line feed are kept; carriage return goes, which turns CRLF into LF.
  auto u = static_cast<uint8_t>(c);
  return u <= 0x08 || (u >= 0x0B && u <= 0x1F) || u == 0x7F;
}

std::string Normalise(std::string_view in) {
  // Control characters out, no-break spaces to spaces, blank runs to one space.
  std::string s;
  s.reserve(in.size());
  bool inBlank = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Leaves inBlank as it was, so spaces on both sides of a removed control still form one run.
    if (IsRemovedControl(c)) continue;
    if (static_cast<uint8_t>(c) == 0xC2 && i + 1 < in.size() &&
        static_cast<uint8_t>(in[i + 1]) == 0xA0) {
      c = ' ';
      ++i;
    }
    if (c == ' ' || c == '\t') {
      if (!inBlank) s.push_back(' ');
      inBlank = true;
      continue;
    }
    inBlank = false;
    s.push_back(c);
  }

  // Trim each line, then collapse three or more line feeds to two.
  std::string joined;
  joined.reserve(s.size());
  size_t start = 0;
  int pendingNewlines = 0;
  bool first = true;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    std::string_view line = base::TrimUnicodeSpace(std::string_view(s).substr(start, nl - start));
    if (!first) ++pendingNewlines;
    first = false;
    if (!line.empty()) {
      // For "one\n\n\n\ntwo" the count reaches 4 at "two" and two are written. Line feeds still
      // pending at the end are dropped.
      if (pendingNewlines > 0) joined.append(std::min(pendingNewlines, 2), '\n');
      pendingNewlines = 0;
      joined.append(line);
    }
    start = nl + 1;
  }
  // Leading and trailing blank lines were never written: the final trim would
  // remove them anyway.

  std::string_view trimmed = base::TrimUnicodeSpace(joined);
  size_t count = 0;
  size_t i = 0;
  // i is a byte offset moved by whole code points, so a cut there splits no character. Text of
  // exactly 1,000 code points leaves i at the end and is returned whole.
  while (i < trimmed.size() && count < kMaxCodePoints) {
    base::NextCodePoint(trimmed, i);
    ++count;
  }
  if (i >= trimmed.size()) return std::string(trimmed);
  std::string cut(base::TrimUnicodeSpace(trimmed.substr(0, i)));
  cut.append("\u2026");
  return cut;
}

}  // namespace

std::string PlainText(std::string_view text) {
  if (base::TrimUnicodeSpace(text).empty()) return {};
  std::string input;
  if (text.size() > kMaxInputBytes) {
    // The byte cut can fall inside a multi-byte character, whose partial bytes are dropped here.
    input = base::DropInvalidUTF8(text.substr(0, kMaxInputBytes));
  } else {
    input = std::string(text);
  }
  // If the parse fails, input keeps its raw text, tags included, and is still normalised.
  if (LooksLikeMarkup(input)) {
    std::string walked;
    // The HTML library can turn an overlong character reference ("&#xCCCC...")
    // into a stray byte, so its text is made valid again.
    if (ParseFragment(input, walked)) input = base::DropInvalidUTF8(walked);
  }
  return Normalise(input);
}

}  // namespace viza::text
