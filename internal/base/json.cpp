/*
 * Parses, checks, walks and writes JSON text, and converts single values leniently to integers,
 * doubles, booleans and strings. One recursive-descent parser serves three uses: building a
 * JSONValue tree, checking text without building anything, and moving the position of JSONReader,
 * which checks the whole text once and then steps through it. JSONValue trees and nlohmann values
 * go out through JSONWriter, whose stack of open containers places the commas and refuses calls
 * made out of order. Parser and writer both keep the first error they meet; the writer hands its
 * error over in Finish.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <system_error>

#include "internal/base/json_quote.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace viza::base {

namespace {

// Deeper nesting is refused rather than risking the stack.
constexpr int kMaxDepth = 1000;

constexpr const char* kHex = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as Go's JSON errors quote it.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\v':
      return "'\\v'";
    case '\a':
      return "'\\a'";
    default:
      break;
  }
  // Bytes 0x20 to 0x7E stand as themselves. Other ASCII bytes without a named escape take two hex
  // digits, so 0x01 gives '\x01' and 0x7F gives '\x7f'.
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  if (c < 0x80) return fmt::format("'\\x{:02x}'", c);
  if (c < 0xA1 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  AppendUTF8(s, c);
  s.push_back('\'');
  return s;
}

// Length of the JSON number at the start of s, or 0 when none is there.
// *bad is set to the offset of an offending character inside a started
// number, and *badContext to its description.
size_t ScanNumber(std::string_view s, size_t* bad, const char** badContext) {
  // Walks the grammar in order: optional minus, integer part, fraction, exponent. The scan stops
  // at the first byte that cannot continue the number and leaves that byte to the caller, so
  // "12abc" gives 2.
  size_t i = 0;
  *bad = std::string_view::npos;
  // Captures i by reference, so *bad is where the scan stood when it gave up. For "1.x" that is 2;
  // for "1." it is also 2, which equals the size and tells the caller that the text ended early.
  auto fail = [&](const char* ctx) {
    *bad = i;
    *badContext = ctx;
    return size_t{0};
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return fail("in numeric literal");
  // A leading zero ends the integer part. "01" therefore scans as length 1, and the caller then
  // refuses the stray '1'.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return fail("in numeric literal");
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return fail("after decimal point in numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return fail("in exponent of numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

// The scan must cover the whole text, which rules out trailing bytes: "01" scans to 1 of 2 and is
// refused. A failed scan gives 0, which would equal the size of empty text, hence the separate
// test.
bool IsNumberLiteral(std::string_view s) {
  size_t bad;
  const char* ctx;
  return !s.empty() && ScanNumber(s, &bad, &ctx) == s.size();
}

// Looks only for digits after an optional minus, so "007" passes too. It tells integers from
// fractions and exponents; it does not replace IsNumberLiteral where the text has not been checked
// yet.
bool IsIntegerLiteral(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

// Strict decimal integer text ("-12"; no '+', no spaces).
Result<int64_t> ParseInt64Text(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range is reported only when the digits reach the end of the text.
  // "99999999999999999999" is out of range, while the same digits followed by "x" are an invalid
  // integer.
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
    return Error(fmt::format("integer out of range: {}", s));
  }
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Error(fmt::format("invalid integer: {:?}", s));
  }
  return v;
}

// A finite number in JSON or plain decimal text. Locale-independent.
Result<double> ParseDoubleText(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An out-of-range result is let through here because the text is well formed; the next block
  // decides between zero and an error.
  if (p != s.data() + s.size() || s.empty() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Error(fmt::format("invalid number: {:?}", s));
  }
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as Go's ParseFloat does; overflow fails.
    size_t e = s.find_first_of("eE");
    // from_chars gives the same code for too large and too small, so the sign of the exponent
    // tells them apart: "1e-400" reads as 0, "-1e-400" as -0.0, and "1e400" is an error.
    if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') {
      return (s[0] == '-') ? -0.0 : 0.0;
    }
    return Error(fmt::format("number out of range: {}", s));
  }
  // from_chars also accepts words such as "inf" and "nan", which have no place in JSON, so they
  // are turned away here.
  if (!std::isfinite(v)) return Error(fmt::format("invalid number: {:?}", s));
  return v;
}

// The shortest round-trip text of a JSON number literal: integer literals as
// written, others through double.
Result<std::string> ShortestLiteral(std::string_view literal) {
  // Going through double would change integers above 2^53: 9007199254740993 would come out as
  // 9007199254740992. Other literals are normalised, so "1.50" becomes "1.5" and "1e2" becomes
  // "100".
  if (IsIntegerLiteral(literal)) return std::string(literal);
  BASE_ASSIGN_OR_RETURN(double d, ParseDoubleText(literal));
  return FormatJSONNumber(d);
}

void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  internal::AppendJSONQuoted(out, s, {.escapeHTML = escapeHTML});
}

// Copies a string token exactly as written (quotes included), escaping what
// the writers always escape.
void AppendRawString(std::string& out, std::string_view tok, bool escapeHTML) {
  const auto* p = reinterpret_cast<const unsigned char*>(tok.data());
  size_t n = tok.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // An escape is copied as a pair, so the byte after the backslash is not looked at again.
    // Without this, the output would still be the same text only by luck of what follows it.
    if (c == '\\' && i + 1 < n) {
      out.push_back('\\');
      out.push_back(static_cast<char>(p[i + 1]));
      i += 2;
      continue;
    }
    if (c < 0x80) {
      if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t size = DecodeUTF8(tok, i, &r);
    // A size of 0 marks a byte that does not start a well-formed sequence. It becomes one
    // replacement escape and the scan moves on by a single byte, so the loop still advances.
    if (size == 0) {
      out.append("\\ufffd");
      i += 1;
      continue;
    }
    // These two separators are escaped whatever escapeHTML says.
    if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(tok.data() + i, size);
    }
    i += size;
  }
}

// nlohmann messages begin with a bracketed id such as "[json.exception.parse_error.101] ".
// Everything through the first "] " is dropped; a message without a leading bracket is kept whole.
std::string StripNlohmannPrefix(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  // The parser quotes the whole token it last read: for a long unterminated
  // string that is the whole text, which would then travel in every error.
  constexpr size_t kMaxMessage = 200;
  if (s.size() > kMaxMessage) {
    // Backs up over UTF-8 continuation bytes (binary 10xxxxxx) so that the cut does not split a
    // character. If a three-byte character starts at 199, byte 200 is a continuation and the cut
    // moves to 199.
    size_t cut = kMaxMessage;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut)) + "\u2026";
  }
  return std::string(s);
}

// Turns nlohmann's exceptions into an Error result, so that a parse failure does not leave here as
// a throw. J chooses between the sorted and the insertion-ordered object type.
template <class J>
Result<J> ParseNlohmann(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error("parse json: " + StripNlohmannPrefix(e.what()));
  }
}

// Null counts as 0. Floating-point numbers are refused even when whole, so 1.0 is an error, and
// strings must be strict decimal integers.
template <class J>
Result<int64_t> FlexInt64Impl(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return int64_t{0};
    case nlohmann::json::value_t::number_integer:
      return v.template get<int64_t>();
    // nlohmann parses non-negative integers as unsigned, so an ordinary 5 arrives here. The range
    // test must come before the cast, since values above the int64 maximum would turn negative.
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error(fmt::format("integer out of range: {}", u));
      }
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::string: {
      // The detailed parse error is dropped on purpose of the shared message below, which shows
      // the value itself.
      auto r = ParseInt64Text(v.template get_ref<const std::string&>());
      if (r.ok()) return r;
      break;
    }
    default:
      break;
  }
  return Error("expected integer or numeric string, got " + v.dump());
}

// Null counts as 0. Integers are converted to double, so those beyond 2^53 may be rounded; a
// string must hold a finite number and nothing else.
template <class J>
Result<double> FlexDoubleImpl(const J& v) {
  if (v.is_null()) return 0.0;
  if (v.is_number()) return v.template get<double>();
  if (v.is_string()) {
    auto r = ParseDoubleText(v.template get_ref<const std::string&>());
    if (r.ok()) return r;
  }
  return Error("expected number or numeric string, got " + v.dump());
}

// Accepts null as false, the two booleans, the exact strings "true" and "false", and the integers
// 1 and 0. Strings such as "1" or "True", other integers and floats such as 1.0 end in the error.
template <class J>
Result<bool> FlexBoolImpl(const J& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  if (v.is_string()) {
    const auto& s = v.template get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
  }
  if (v.is_number_integer()) {  // unsigned included
    if (v == 1) return true;
    if (v == 0) return false;
  }
  return Error("expected boolean, got " + v.dump());
}

}  // namespace

// ---------------------------------------------------------------------------
// nlohmann helpers

Result<nlohmann::json> ParseJSON(std::string_view text) {
  return ParseNlohmann<nlohmann::json>(text);
}
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return ParseNlohmann<nlohmann::ordered_json>(text);
}

Result<int64_t> FlexInt64(const nlohmann::json& v) { return FlexInt64Impl(v); }
Result<double> FlexDouble(const nlohmann::json& v) { return FlexDoubleImpl(v); }
Result<bool> FlexBool(const nlohmann::json& v) { return FlexBoolImpl(v); }
Result<int64_t> FlexInt64(const nlohmann::ordered_json& v) { return FlexInt64Impl(v); }
Result<double> FlexDouble(const nlohmann::ordered_json& v) { return FlexDoubleImpl(v); }
Result<bool> FlexBool(const nlohmann::ordered_json& v) { return FlexBoolImpl(v); }

// ---------------------------------------------------------------------------
// Parser

class JSONParser {
 public:
  // With `build` false the text is only checked.
  JSONParser(std::string_view text, std::shared_ptr<const std::string> src)
      : s_(text), src_(std::move(src)) {}

  // Reads exactly one value with optional space around it; anything after it is an error. A null
  // out only checks the text, with the same rules and the same messages as building.
  bool Parse(JSONValue* out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    if (pos_ < s_.size()) return failChar("after top-level value");
    return true;
  }

  const std::string& err() const { return err_; }

  // For JSONReader, over text already checked by Parse.
  size_t& pos() { return pos_; }
  std::string_view text() const { return s_; }
  void SkipSpace() { skipSpace(); }
  bool DecodeString(std::string* dst) { return string(dst, nullptr); }
  // Starts counting depth at 0 even inside nested containers. The earlier full check counted from
  // the outermost level, so the limit cannot be reached here on text that passed it.
  bool SkipValue() { return value(nullptr, 0); }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  // Keeps the first message, the one closest to the cause, and returns false so that callers can
  // return the call itself.
  bool fail(std::string text) {
    if (err_.empty()) err_ = std::move(text);
    return false;
  }
  // Reports the byte at pos_, so the caller must have moved pos_ onto the offending byte first. At
  // the end of the text the context is dropped in favour of the end-of-input message.
  bool failChar(const char* context) {
    if (eof()) return fail("unexpected end of JSON input");
    return fail(fmt::format("invalid character {} {}",
                            QuoteChar(static_cast<unsigned char>(s_[pos_])), context));
  }

  // Dispatches on the first byte; the caller has already skipped space. A given out must be a
  // fresh JSONValue, because the null branch stores nothing in it and string text is appended to
  // what is there.
  bool value(JSONValue* out, int depth) {
    if (eof()) return fail("unexpected end of JSON input");
    size_t begin = pos_;
    bool ok = false;
    char c = s_[pos_];
    // Whether the value's source bytes follow from what it holds.
    bool plain = c != '{' && c != '[';
    switch (c) {
      case '{':
        // The outermost container arrives with depth 0, so 1000 nested containers are accepted and
        // the next one, arriving with depth 1000, is refused.
        if (depth >= kMaxDepth) return fail("exceeded max depth");
        ok = object(out, depth + 1);
        break;
      case '[':
        if (depth >= kMaxDepth) return fail("exceeded max depth");
        ok = array(out, depth + 1);
        break;
      case '"':
        if (out != nullptr) out->kind_ = JSONValue::Kind::kString;
        ok = string(out != nullptr ? &out->text_ : nullptr, &plain);
        break;
      case 't':
        ok = literal("true");
        if (ok && out != nullptr) {
          out->kind_ = JSONValue::Kind::kBool;
          out->bool_ = true;
        }
        break;
      case 'f':
        ok = literal("false");
        if (ok && out != nullptr) out->kind_ = JSONValue::Kind::kBool;
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        if (c == '-' || IsDigit(c)) {
          ok = number(out);
        } else {
          return failChar("looking for beginning of value");
        }
    }
    if (!ok) return false;
    if (out != nullptr) {
      // Booleans, null, numbers and strings without escapes can be spelled again from their own
      // fields, so they only set a flag. Containers and other strings keep a share of the source
      // text and their byte range in it, which Raw cuts out later.
      if (plain && src_ != nullptr) {
        out->literalSource_ = true;
      } else {
        out->src_ = src_;
        out->rawBegin_ = begin;
        out->rawEnd_ = pos_;
      }
    }
    return true;
  }

  // Moves pos_ along with the comparison, so on a mismatch it stands on the wrong byte. "nulx" is
  // reported as 'x' in literal null, expecting 'l'.
  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (eof() || s_[pos_] != word[i]) {
        if (i == 0) return failChar("looking for beginning of value");
        return failChar(fmt::format("in literal {} (expecting '{}')", word, word[i]).c_str());
      }
    }
    return true;
  }

  bool number(JSONValue* out) {
    size_t bad;
    const char* ctx = nullptr;
    std::string_view rest = s_.substr(pos_);
    size_t n = ScanNumber(rest, &bad, &ctx);
    if (n == 0) {
      // bad is an offset within rest, so adding it puts pos_ on the offending byte. For "-x" that
      // is one past the minus; for a lone "-" it is the end, and the end-of-input message follows.
      pos_ += bad;
      return failChar(ctx);
    }
    if (out != nullptr) {
      out->kind_ = JSONValue::Kind::kNumber;
      out->text_.assign(rest.substr(0, n));
    }
    pos_ += n;
    return true;
  }

  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Starts on the first of the four digits and ends just past the last one. On failure pos_ stays
  // at the byte that is not a hex digit, or at the end.
  bool hex4(uint32_t* r) {
    *r = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      int h = eof() ? -1 : HexVal(s_[pos_]);
      if (h < 0) return failChar("in \\u hexadecimal character escape");
      *r = (*r << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  // Reads a string token at pos_ (on the opening quote). Decodes into *dst
  // when given; *plain (when given) turns false at an escape or a byte the
  // decoding replaces, where the text no longer spells the source.
  bool string(std::string* dst, bool* plain) {
    ++pos_;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    size_t n = s_.size();
    while (true) {
      size_t start = pos_;
      // A local index: stores through pos_ could alias the bytes read.
      size_t i = pos_;
      while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
      pos_ = i;
      // Runs of ordinary ASCII are copied in one piece; only a quote, a backslash, a control byte
      // or a byte from 0x80 up leaves the fast loop.
      if (dst != nullptr) dst->append(s_.data() + start, pos_ - start);
      if (pos_ >= n) return fail("unexpected end of JSON input");
      unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON does not allow raw control bytes inside a string, so a real line break is refused
      // while the escape \n is fine.
      if (c < 0x20) return failChar("in string literal");
      if (c >= 0x80) {
        char32_t r;
        const size_t size = DecodeUTF8(s_, pos_, &r);
        if (size == 0 && plain != nullptr) *plain = false;
        if (dst != nullptr) {
          if (size == 0) {
            AppendUTF8(*dst, kReplacementChar);
          } else {
            dst->append(s_.data() + pos_, size);
          }
        }
        // An ill-formed byte is replaced and skipped alone, so the bytes after it still get their
        // own chance to decode.
        pos_ += size == 0 ? 1 : size;
        continue;
      }
      // Backslash.
      if (plain != nullptr) *plain = false;
      ++pos_;
      if (eof()) return fail("unexpected end of JSON input");
      char e = s_[pos_];
      // Holds the decoded byte of a one-letter escape. It hides the parameter of the same name,
      // which was already cleared above.
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          ++pos_;
          uint32_t r;
          if (!hex4(&r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs only with a following low one.
            if (pos_ + 1 < n && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              uint32_t lo;
              if (!hex4(&lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                r = kReplacementChar;
                pos_ = save;  // the second escape is read on its own
              }
            } else {
              r = kReplacementChar;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = kReplacementChar;
          }
          if (dst != nullptr) AppendUTF8(*dst, r);
          // hex4 has already moved past the digits, so the step over the escape letter at the end
          // of the loop must be skipped.
          continue;
        }
        default:
          return failChar("in string escape code");
      }
      if (dst != nullptr) dst->push_back(plain);
      ++pos_;
    }
  }

  bool object(JSONValue* out, int depth) {
    ++pos_;  // '{'
    // Members gather on the parser's stack, whose room is kept from one
    // object to the next, and move into a list of their exact number.
    const size_t mark = members_.size();
    skipSpace();
    if (!eof() && s_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        skipSpace();
        // Also catches a trailing comma: after ',' the loop comes back here, and a '}' is not the
        // start of a key.
        if (eof() || s_[pos_] != '"') return failChar("looking for beginning of object key string");
        JSONValue::Member* m = nullptr;
        if (out != nullptr) m = &members_.emplace_back();
        // m points into members_, which is not touched while the key is read. Once the value is
        // parsed the vector may have grown and moved, so m must not be used after that.
        if (!string(m != nullptr ? &m->key : nullptr, nullptr)) return false;
        skipSpace();
        if (eof() || s_[pos_] != ':') return failChar("after object key");
        ++pos_;
        skipSpace();
        // The value is parsed in place; nested objects push above it, so
        // it is found again by its index.
        const size_t at = members_.size() - 1;
        // Parsed into a local because nested objects can reallocate members_. When only checking,
        // members_ stays empty and at is a wrapped number that nothing reads.
        JSONValue v;
        if (!value(out != nullptr ? &v : nullptr, depth)) return false;
        if (out != nullptr) members_[at].value = std::move(v);
        skipSpace();
        if (eof()) return fail("unexpected end of JSON input");
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == '}') {
          ++pos_;
          break;
        }
        return failChar("after object key:value pair");
      }
    }
    // Everything from mark up belongs to this object, since nested objects have already cut the
    // stack back to their own marks. The members are moved out before the resize drops the emptied
    // slots.
    if (out != nullptr) {
      out->kind_ = JSONValue::Kind::kObject;
      out->members_ = std::make_shared<const std::vector<JSONValue::Member>>(
          std::make_move_iterator(members_.begin() + static_cast<ptrdiff_t>(mark)),
          std::make_move_iterator(members_.end()));
      members_.resize(mark);
    }
    return true;
  }

  bool array(JSONValue* out, int depth) {
    ++pos_;                             // '['
    const size_t mark = items_.size();  // as for members
    skipSpace();
    if (!eof() && s_[pos_] == ']') {
      ++pos_;
    } else {
      while (true) {
        skipSpace();
        JSONValue item;
        // After a comma another value is required, so "[1,]" fails here at the ']'.
        if (!value(out != nullptr ? &item : nullptr, depth)) return false;
        // The item is pushed only once it is complete. Nested arrays use the same stack and have
        // removed their own elements by then, so siblings stay next to each other in order.
        if (out != nullptr) items_.push_back(std::move(item));
        skipSpace();
        if (eof()) return fail("unexpected end of JSON input");
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') {
          ++pos_;
          break;
        }
        return failChar("after array element");
      }
    }
    if (out != nullptr) {
      out->kind_ = JSONValue::Kind::kArray;
      out->items_ = std::make_shared<const std::vector<JSONValue>>(
          std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(mark)),
          std::make_move_iterator(items_.end()));
      items_.resize(mark);
    }
    return true;
  }

  std::string_view s_;
  // The text that s_ views when a tree is built, shared with the values that refer back to it. It
  // is null when the text is only checked or read in place.
  std::shared_ptr<const std::string> src_;
  // The elements of the containers being read, innermost last.
  std::vector<JSONValue> items_;
  std::vector<JSONValue::Member> members_;
  // Index of the next unread byte. After a failure it stays on or near the byte that caused it,
  // which failChar depends on.
  size_t pos_ = 0;
  std::string err_;
};

// The parser views the caller's text without copying it, so that text must outlive the reader.
struct JSONReader::State {
  explicit State(std::string_view text) : parser(text, nullptr) {}
  JSONParser parser;
  // Per open container: whether it is an object, and whether its first
  // element is still to come.
  struct Open {
    bool object;
    bool first;
  };
  std::vector<Open> open;
};

JSONReader::JSONReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because destroying or replacing a unique_ptr<State> needs the complete type.
// After a move the source reader has no state and must not be read from until it is assigned
// again.
JSONReader::~JSONReader() = default;
JSONReader::JSONReader(JSONReader&&) noexcept = default;
JSONReader& JSONReader::operator=(JSONReader&&) noexcept = default;

// Checks the whole text first, then rewinds. The reader's methods depend on this: they step over
// colons, commas and tokens without testing for malformed text again.
Result<JSONReader> NewJSONReader(std::string_view text) {
  auto state = std::make_unique<JSONReader::State>(text);
  if (!state->parser.Parse(nullptr)) return Error("parse json: " + state->parser.err());
  state->parser.pos() = 0;
  return JSONReader(std::move(state));
}

// The first byte settles the kind, as the text is known to be valid. The reader must stand at the
// start of a value, that is at the top level or after NextKey or NextItem returned true; what is
// left for the default is then a digit or a minus.
JSONValue::Kind JSONReader::Peek() {
  JSONParser& p = state_->parser;
  p.SkipSpace();
  // The end of the text reads as null. Skip tells the two apart: it returns an empty view at the
  // end and "null" for a real null.
  if (p.pos() >= p.text().size()) return JSONValue::Kind::kNull;
  switch (p.text()[p.pos()]) {
    case '{':
      return JSONValue::Kind::kObject;
    case '[':
      return JSONValue::Kind::kArray;
    case '"':
      return JSONValue::Kind::kString;
    case 't':
    case 'f':
      return JSONValue::Kind::kBool;
    case 'n':
      return JSONValue::Kind::kNull;
    default:
      return JSONValue::Kind::kNumber;
  }
}

// Skips the value it complains about, so the reader stands after it and the message can show it as
// written.
Error JSONReader::mismatch(std::string_view want) {
  std::string_view raw = Skip();
  return Error(fmt::format("json: expected {}, got {}", want, raw.empty() ? "end" : raw));
}

// Returns a view into the caller's text, without the space around the value. Containers are passed
// over whole, and the stack of open containers is left as it was.
std::string_view JSONReader::Skip() {
  JSONParser& p = state_->parser;
  p.SkipSpace();
  const size_t begin = p.pos();
  if (begin >= p.text().size()) return {};
  // Checked text: skipping cannot fail.
  if (!p.SkipValue()) p.pos() = p.text().size();
  return p.text().substr(begin, p.pos() - begin);
}

// Only steps over the bracket; NextKey must then be called before each value. The entry pushed
// here is removed when NextKey finds the closing brace.
Status JSONReader::BeginObject() {
  if (Peek() != JSONValue::Kind::kObject) return mismatch("object");
  ++state_->parser.pos();
  state_->open.push_back({true, true});
  return {};
}

Status JSONReader::BeginArray() {
  if (Peek() != JSONValue::Kind::kArray) return mismatch("array");
  ++state_->parser.pos();
  state_->open.push_back({false, true});
  return {};
}

namespace {
// Past the separator before the next element of an open container, or past
// its closing bracket (then false).
bool NextElement(JSONParser& p, std::vector<JSONReader::State::Open>& open, char close) {
  // For "[1,2]" the first call finds '1' and returns true, the second steps over the comma, and
  // the third finds ']', pops the container and returns false. After each true the caller must
  // read or skip the element, or the position does not advance.
  p.SkipSpace();
  std::string_view t = p.text();
  if (p.pos() < t.size() && t[p.pos()] == close) {
    ++p.pos();
    open.pop_back();
    return false;
  }
  if (!open.back().first && p.pos() < t.size() && t[p.pos()] == ',') ++p.pos();
  open.back().first = false;
  p.SkipSpace();
  return true;
}
}  // namespace

// Works only when the innermost open container is an object. On true the reader is past the colon
// and the value must be taken next; on false the object is closed and the outer container is
// current again.
Result<bool> JSONReader::NextKey(std::string* key) {
  JSONParser& p = state_->parser;
  if (state_->open.empty() || !state_->open.back().object) {
    return Error("json: expected object member, got no open object");
  }
  if (!NextElement(p, state_->open, '}')) return false;
  // Decoding appends, so text left from the previous key has to go first.
  key->clear();
  p.DecodeString(key);
  p.SkipSpace();
  ++p.pos();  // ':'
  return true;
}

Result<bool> JSONReader::NextItem() {
  JSONParser& p = state_->parser;
  if (state_->open.empty() || state_->open.back().object) {
    return Error("json: expected array element, got no open array");
  }
  return NextElement(p, state_->open, ']');
}

Status JSONReader::ReadString(std::string* out) {
  if (Peek() != JSONValue::Kind::kString) return mismatch("string");
  out->clear();
  state_->parser.DecodeString(out);
  return {};
}

// Hands over the digits as written, without rounding or range checks; the caller chooses the
// conversion.
Status JSONReader::ReadNumber(std::string* literal) {
  if (Peek() != JSONValue::Kind::kNumber) return mismatch("number");
  JSONParser& p = state_->parser;
  size_t bad;
  const char* ctx = nullptr;
  std::string_view rest = p.text().substr(p.pos());
  size_t n = ScanNumber(rest, &bad, &ctx);
  literal->assign(rest.substr(0, n));
  p.pos() += n;
  return {};
}

Status JSONReader::ReadBool(bool* out) {
  if (Peek() != JSONValue::Kind::kBool) return mismatch("bool");
  *out = Skip() == "true";
  return {};
}

Result<JSONValue> ParseJSONValue(std::string_view text) {
  // The tree gets its own copy of the text, and the parser must view that copy, because the stored
  // byte ranges index into it. Values can therefore outlive the caller's buffer.
  auto src = std::make_shared<const std::string>(text);
  JSONParser p(*src, src);
  JSONValue v;
  if (!p.Parse(&v)) return Error("parse json: " + p.err());
  return v;
}

bool IsValidJSON(std::string_view text) {
  // With no output value the parser builds no tree, so checking needs no list of items or members.
  JSONParser p(text, nullptr);
  return p.Parse(nullptr);
}

namespace {
// An empty result means the text is valid; every failure in the parser sets a message.
std::string JSONCheckError(std::string_view text) {
  JSONParser p(text, nullptr);
  if (p.Parse(nullptr)) return {};
  return p.err();
}
}  // namespace

// ---------------------------------------------------------------------------
// JSONValue

namespace {
// One shared empty list, so that Items can return a reference for values that are not arrays.
const std::vector<JSONValue>& EmptyItems() {
  static const std::vector<JSONValue> kEmpty;
  return kEmpty;
}
const std::vector<JSONValue::Member>& EmptyMembers() {
  static const std::vector<JSONValue::Member> kEmpty;
  return kEmpty;
}
}  // namespace

JSONValue JSONValue::FromBool(bool b) {
  JSONValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JSONValue JSONValue::FromInt(int64_t n) {
  JSONValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = fmt::format("{}", n);
  return v;
}

JSONValue JSONValue::FromUint(uint64_t n) {
  JSONValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = fmt::format("{}", n);
  return v;
}

Result<JSONValue> JSONValue::FromDouble(double d) {
  // NaN and infinities have no JSON form and come back as the formatter's error, so a number value
  // always holds writable text.
  BASE_ASSIGN_OR_RETURN(std::string text, FormatJSONNumber(d));
  JSONValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Result<JSONValue> JSONValue::FromLiteral(std::string_view literal) {
  // The literal is kept exactly as given, "1.0" included; a check here lets the writers and Raw
  // rely on the text later.
  if (!IsNumberLiteral(literal)) {
    return Error(fmt::format("json: invalid number literal {:?}", literal));
  }
  JSONValue v;
  v.kind_ = Kind::kNumber;
  v.text_.assign(literal);
  return v;
}

JSONValue JSONValue::FromString(std::string s) {
  JSONValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JSONValue JSONValue::FromItems(std::vector<JSONValue> items) {
  JSONValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::make_shared<const std::vector<JSONValue>>(std::move(items));
  return v;
}

JSONValue JSONValue::FromMembers(std::vector<Member> members) {
  JSONValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::make_shared<const std::vector<Member>>(std::move(members));
  return v;
}

const std::vector<JSONValue>& JSONValue::Items() const {
  return items_ != nullptr ? *items_ : EmptyItems();
}

const std::vector<JSONValue::Member>& JSONValue::Members() const {
  return members_ != nullptr ? *members_ : EmptyMembers();
}

// The last exact match wins over any match by EqualFoldASCII, and among folded ones the last seen
// before an exact match counts. With members "ID": 1 and "id": 2, looking up "id" gives 2 and "Id"
// also gives 2. Returns null when nothing matches; the pointer is into this value's members.
const JSONValue* JSONValue::Find(std::string_view key) const {
  const JSONValue* exact = nullptr;
  const JSONValue* folded = nullptr;
  for (const Member& m : Members()) {
    if (m.key == key) {
      exact = &m.value;
    } else if (exact == nullptr && EqualFoldASCII(m.key, key)) {
      folded = &m.value;
    }
  }
  return exact != nullptr ? exact : folded;
}

std::string JSONValue::Raw() const {
  // Parsed containers, and strings with escapes or replaced bytes, return their exact source
  // slice, inner spacing included.
  if (src_ != nullptr) return src_->substr(rawBegin_, rawEnd_ - rawBegin_);
  if (literalSource_) {
    switch (kind_) {
      case Kind::kNull:
        return "null";
      case Kind::kBool:
        return bool_ ? "true" : "false";
      case Kind::kString:
        // Quotes alone are enough here: the flag is set only for strings in which the parser met
        // no escape and replaced no byte.
        return '"' + text_ + '"';
      default:
        return text_;
    }
  }
  // Built values hold no NaN or invalid literal, so writing cannot fail.
  return WriteJSON(*this).value_or(std::string());
}

nlohmann::ordered_json JSONValue::ToNlohmann() const {
  switch (kind_) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return bool_;
    case Kind::kNumber: {
      // Integers try int64 first, then uint64, and fall through to double when neither fits:
      // 18446744073709551615 stays exact as unsigned, while one more becomes a double. "2.0" is
      // not an integer literal and goes straight to double.
      if (IsIntegerLiteral(text_)) {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), i);
        if (ec == std::errc() && p == text_.data() + text_.size()) return i;
        uint64_t u = 0;
        auto [p2, ec2] = std::from_chars(text_.data(), text_.data() + text_.size(), u);
        if (ec2 == std::errc() && p2 == text_.data() + text_.size()) return u;
      }
      double d = 0;
      std::from_chars(text_.data(), text_.data() + text_.size(), d);
      return d;
    }
    case Kind::kString:
      return text_;
    case Kind::kArray: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const JSONValue& item : Items()) a.push_back(item.ToNlohmann());
      return a;
    }
    case Kind::kObject: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      // Assigning by key means that a repeated key keeps its first place but takes its last value.
      for (const Member& m : Members()) o[m.key] = m.value.ToNlohmann();
      return o;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Flex readers over JSONValue

Result<std::string> FlexString(const JSONValue& v) {
  // A number gives its text as written, so 1.50 stays "1.50". Null gives an empty string rather
  // than an error.
  switch (v.kind()) {
    case JSONValue::Kind::kNull:
      return std::string();
    case JSONValue::Kind::kString:
    case JSONValue::Kind::kNumber:
      return v.Text();
    default:
      return Error("expected string or number, got " + v.Raw());
  }
}

Result<int64_t> FlexInt64(const JSONValue& v) {
  if (v.IsNull()) return int64_t{0};
  // Numbers with a fraction or exponent are refused even when whole, such as 1.0 or 1e3. An
  // integer too large for int64 returns the range error directly, while a bad string falls through
  // to the general message.
  if (v.IsNumber() && IsIntegerLiteral(v.Text())) return ParseInt64Text(v.Text());
  if (v.IsString()) {
    auto r = ParseInt64Text(v.Text());
    if (r.ok()) return r;
  }
  return Error("expected integer or numeric string, got " + v.Raw());
}

Result<double> FlexDouble(const JSONValue& v) {
  if (v.IsNull()) return 0.0;
  // Too large a number, such as 1e400, is returned as a range error; one too small reads as zero.
  if (v.IsNumber()) return ParseDoubleText(v.Text());
  if (v.IsString()) {
    auto r = ParseDoubleText(v.Text());
    if (r.ok()) return r;
  }
  return Error("expected number or numeric string, got " + v.Raw());
}

Result<bool> FlexBool(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull:
      return false;
    case JSONValue::Kind::kBool:
      return v.AsBool();
    case JSONValue::Kind::kString:
      if (v.Text() == "true") return true;
      if (v.Text() == "false") return false;
      break;
    case JSONValue::Kind::kNumber:
      // Compares text rather than value, so 1 and 0 are accepted but 1.0 and -0 are not.
      if (v.Text() == "1") return true;
      if (v.Text() == "0") return false;
      break;
    default:
      break;
  }
  return Error("expected boolean, got " + v.Raw());
}

// Takes the pointer that Find returns, null included. The fallback is for a missing value or a
// wrong kind; an explicit JSON null gives an empty string instead.
std::string FlexStringOr(const JSONValue* v, std::string fallback) {
  if (v == nullptr) return fallback;
  auto r = FlexString(*v);
  return r.ok() ? std::move(r).value() : std::move(fallback);
}

// ---------------------------------------------------------------------------
// Writers

Result<std::string> FormatJSONNumber(double d) {
  if (std::isnan(d)) return Error("json: unsupported value: NaN");
  if (std::isinf(d))
    return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(d);
  // Plain digits are used from 1e-6 up to but not including 1e21, exponent form outside that. Zero
  // is excluded because it would otherwise count as tiny. Within these limits the fixed form fits
  // well inside buf.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return Error("json: cannot format number");
  std::string s(buf, p);
  if (exp) {
    // "1e-07" -> "1e-7", as Go writes it.
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so only a negative one-digit exponent has a
    // zero to drop: "1e-07" becomes "1e-7", while "1e-10" and "1e+21" stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

std::string QuoteJSON(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escapeHTML);
  return out;
}

void AppendQuotedJSON(std::string& out, std::string_view s, bool escapeHTML) {
  AppendQuoted(out, s, escapeHTML);
}

JSONWriter::JSONWriter(JSONWriteOptions options) : options_(std::move(options)) {}

// The first error sticks and later calls write nothing more, so callers can chain calls and look
// at the result once, in Finish.
void JSONWriter::fail(std::string text) {
  if (err_ == nullptr) err_ = std::make_unique<Error>(std::move(text));
}

void JSONWriter::newline(size_t depth) {
  if (options_.indent.empty()) return;
  out_.push_back('\n');
  for (size_t i = 0; i < depth; ++i) out_.append(options_.indent);
}

// Must run before any value text is written. It decides whether a value may stand here and, in an
// array, writes the comma and line break. In an object writeKey has already done that, so only the
// pending key is cleared.
bool JSONWriter::beforeValue() {
  if (err_ != nullptr) return false;
  if (stack_.empty()) {
    if (done_) {
      fail("json writer: more than one top-level value");
      return false;
    }
    return true;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.afterKey) {
      fail("json writer: object value without a key");
      return false;
    }
    f.afterKey = false;
    return true;
  }
  if (f.count > 0) out_.push_back(',');
  newline(stack_.size());
  ++f.count;
  return true;
}

void JSONWriter::afterValue() {
  // Only a value that ends at the top level completes the document. A container gets here from
  // endContainer, after its frame is gone.
  if (stack_.empty()) done_ = true;
}

void JSONWriter::beginContainer(bool object) {
  // The check applies to the parent's frame, so the new frame may only be pushed afterwards.
  if (!beforeValue()) return;
  out_.push_back(object ? '{' : '[');
  stack_.push_back(Frame{object, false, 0});
}

void JSONWriter::endContainer(bool object) {
  if (err_ != nullptr) return;
  // Refuses a close that does not match the innermost container, and an object whose last key
  // still waits for its value.
  if (stack_.empty() || stack_.back().object != object || stack_.back().afterKey) {
    fail(object ? "json writer: unexpected end of object" : "json writer: unexpected end of array");
    return;
  }
  size_t count = stack_.back().count;
  stack_.pop_back();
  // The frame is popped first so that the bracket lines up with the parent's depth. An empty
  // container skips the line break and stays "{}" or "[]" even with indentation.
  if (count > 0) newline(stack_.size());
  out_.push_back(object ? '}' : ']');
  afterValue();
}

JSONWriter& JSONWriter::BeginObject() {
  beginContainer(true);
  return *this;
}
JSONWriter& JSONWriter::EndObject() {
  endContainer(true);
  return *this;
}
JSONWriter& JSONWriter::BeginArray() {
  beginContainer(false);
  return *this;
}
JSONWriter& JSONWriter::EndArray() {
  endContainer(false);
  return *this;
}

// Takes a key that is already quoted and escaped. Key passes fresh quoted text, while
// writeRawTokens passes the source token so that its escapes survive.
void JSONWriter::writeKey(std::string_view key) {
  if (err_ != nullptr) return;
  if (stack_.empty() || !stack_.back().object || stack_.back().afterKey) {
    fail("json writer: key outside an object");
    return;
  }
  Frame& f = stack_.back();
  if (f.count > 0) out_.push_back(',');
  newline(stack_.size());
  ++f.count;
  f.afterKey = true;
  out_.append(key);
  out_.push_back(':');
  if (!options_.indent.empty()) out_.push_back(' ');
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  writeKey(QuoteJSON(key, options_.escapeHTML));
  return *this;
}

JSONWriter& JSONWriter::Null() {
  if (beforeValue()) {
    out_.append("null");
    afterValue();
  }
  return *this;
}

JSONWriter& JSONWriter::Bool(bool b) {
  if (beforeValue()) {
    out_.append(b ? "true" : "false");
    afterValue();
  }
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t n) {
  if (beforeValue()) {
    fmt::format_to(std::back_inserter(out_), "{}", n);
    afterValue();
  }
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t n) {
  if (beforeValue()) {
    fmt::format_to(std::back_inserter(out_), "{}", n);
    afterValue();
  }
  return *this;
}

JSONWriter& JSONWriter::Double(double d) {
  if (err_ != nullptr) return *this;
  // Formats before beforeValue, so a number that cannot be written leaves no stray comma or line
  // break behind.
  auto text = FormatJSONNumber(d);
  if (!text.ok()) {
    fail(text.error().Message());
    return *this;
  }
  if (beforeValue()) {
    out_.append(*text);
    afterValue();
  }
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  if (beforeValue()) {
    AppendQuoted(out_, s, options_.escapeHTML);
    afterValue();
  }
  return *this;
}

JSONWriter& JSONWriter::Literal(std::string_view number) {
  if (err_ != nullptr) return *this;
  if (!IsNumberLiteral(number)) {
    fail(fmt::format("json: invalid number literal {:?}", number));
    return *this;
  }
  std::string text(number);
  // Sorted output also normalises numbers, so 1.0 and 1 are both written as 1. A literal too large
  // for a double then fails, while without sorting it would pass through as written.
  if (options_.sortKeys) {
    auto shortest = ShortestLiteral(number);
    if (!shortest.ok()) {
      fail(shortest.error().Message());
      return *this;
    }
    text = std::move(shortest).value();
  }
  if (beforeValue()) {
    out_.append(text);
    afterValue();
  }
  return *this;
}

// The text is checked as a whole before anything is written, which lets writeRawTokens scan it
// without testing for errors of syntax.
JSONWriter& JSONWriter::Raw(std::string_view json) {
  if (err_ != nullptr) return *this;
  std::string bad = JSONCheckError(json);
  if (!bad.empty()) {
    fail("invalid raw json: " + bad);
    return *this;
  }
  writeRawTokens(json);
  return *this;
}

// Feeds each token through the same frame logic as ordinary calls, so spliced text gets this
// writer's indentation and must fit the current position. Member order and number text stay as in
// json, even with sortKeys.
void JSONWriter::writeRawTokens(std::string_view json) {
  size_t i = 0;
  size_t n = json.size();
  while (i < n && err_ == nullptr) {
    char c = json[i];
    // Source separators are dropped because beforeValue and writeKey write their own.
    if (IsSpace(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      beginContainer(c == '{');
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      endContainer(c == '}');
      ++i;
      continue;
    }
    if (c == '"') {
      // Finds the closing quote by stepping over escapes two bytes at a time, so \" does not end
      // the token. The earlier check guarantees that a closing quote exists.
      size_t j = i + 1;
      while (json[j] != '"') j += (json[j] == '\\') ? 2 : 1;
      std::string_view tok = json.substr(i, j + 1 - i);
      i = j + 1;
      // A string directly inside an object is a key unless a key is already waiting for its value.
      if (!stack_.empty() && stack_.back().object && !stack_.back().afterKey) {
        std::string key;
        AppendRawString(key, tok, options_.escapeHTML);
        writeKey(key);
      } else if (beforeValue()) {
        AppendRawString(out_, tok, options_.escapeHTML);
        afterValue();
      }
      continue;
    }
    // What remains is a number, true, false or null, which runs up to a space, a comma, a closing
    // bracket or the end.
    size_t j = i;
    while (j < n && !IsSpace(json[j]) && json[j] != ',' && json[j] != ']' && json[j] != '}') ++j;
    if (beforeValue()) {
      out_.append(json.substr(i, j - i));
      afterValue();
    }
    i = j;
  }
}

void JSONWriter::writeValue(const JSONValue& v) {
  if (err_ != nullptr) return;
  switch (v.kind()) {
    case JSONValue::Kind::kNull:
      Null();
      return;
    case JSONValue::Kind::kBool:
      Bool(v.AsBool());
      return;
    case JSONValue::Kind::kNumber:
      Literal(v.Text());
      return;
    case JSONValue::Kind::kString:
      String(v.Text());
      return;
    case JSONValue::Kind::kArray:
      BeginArray();
      for (const JSONValue& item : v.Items()) writeValue(item);
      EndArray();
      return;
    case JSONValue::Kind::kObject: {
      const auto& members = v.Members();
      BeginObject();
      if (!options_.sortKeys) {
        // In source order every member is written, repeated keys included.
        for (const auto& m : members) {
          Key(m.key);
          writeValue(m.value);
        }
      } else {
        // Sorts indices rather than members, since the value is const. The sort is stable, so
        // equal keys keep their source order and the last of a run is the last in the source:
        // {"b":1,"a":2,"a":3} gives a as 3, then b as 1.
        std::vector<size_t> order(members.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return members[a].key < members[b].key; });
        for (size_t k = 0; k < order.size(); ++k) {
          // Of equal keys the last in source order wins.
          if (k + 1 < order.size() && members[order[k + 1]].key == members[order[k]].key) continue;
          Key(members[order[k]].key);
          writeValue(members[order[k]].value);
        }
      }
      EndObject();
      return;
    }
  }
}

// Mirrors writeValue for both nlohmann object types and goes through the same public calls, so
// errors and separators behave alike.
template <class J>
void JSONWriter::writeNlohmann(const J& v) {
  if (err_ != nullptr) return;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      Null();
      return;
    case T::boolean:
      Bool(v.template get<bool>());
      return;
    case T::number_integer:
      Int(v.template get<int64_t>());
      return;
    case T::number_unsigned:
      Uint(v.template get<uint64_t>());
      return;
    case T::number_float:
      Double(v.template get<double>());
      return;
    case T::string:
      String(v.template get_ref<const std::string&>());
      return;
    case T::array:
      BeginArray();
      for (const auto& item : v) writeNlohmann(item);
      EndArray();
      return;
    case T::object: {
      BeginObject();
      // nlohmann::json keeps its keys sorted; ordered_json keeps insertion order.
      constexpr bool kSorted = std::is_same_v<J, nlohmann::json>;
      if (kSorted || !options_.sortKeys) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          Key(it.key());
          writeNlohmann(it.value());
        }
      } else {
        // Holds pointers into v instead of copies, which stay valid because v is not changed while
        // it is written.
        std::vector<std::pair<const std::string*, const J*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key, value] : items) {
          Key(*key);
          writeNlohmann(*value);
        }
      }
      EndObject();
      return;
    }
    // Reached by kinds without a JSON form, such as nlohmann's binary values.
    default:
      fail("json: unsupported type");
      return;
  }
}

JSONWriter& JSONWriter::Value(const JSONValue& v) {
  writeValue(v);
  return *this;
}
JSONWriter& JSONWriter::Value(const nlohmann::json& v) {
  writeNlohmann(v);
  return *this;
}
JSONWriter& JSONWriter::Value(const nlohmann::ordered_json& v) {
  writeNlohmann(v);
  return *this;
}

// Reports the first error, then open containers, then a missing value. The text is moved out on
// success, so this is the last call on a writer.
Result<std::string> JSONWriter::Finish() {
  if (err_ != nullptr) return *err_;
  if (!stack_.empty()) return Error("json writer: unclosed object or array");
  if (!done_) return Error("json writer: no value written");
  return std::move(out_);
}

namespace {
// Errors met while writing are not visible after Value; they come out through Finish.
template <class V>
Result<std::string> WriteOne(const V& v, JSONWriteOptions options) {
  JSONWriter w(std::move(options));
  w.Value(v);
  return w.Finish();
}
// Sorting makes member order in the source irrelevant, and through Literal it also brings
// JSONValue numbers to their shortest form.
JSONWriteOptions CanonicalOptions() {
  JSONWriteOptions o;
  o.escapeHTML = true;
  o.sortKeys = true;
  return o;
}
}  // namespace

Result<std::string> WriteJSON(const JSONValue& v, JSONWriteOptions options) {
  return WriteOne(v, std::move(options));
}
Result<std::string> WriteJSON(const nlohmann::json& v, JSONWriteOptions options) {
  return WriteOne(v, std::move(options));
}
Result<std::string> WriteJSON(const nlohmann::ordered_json& v, JSONWriteOptions options) {
  return WriteOne(v, std::move(options));
}

Result<std::string> CanonicalJSON(const JSONValue& v) { return WriteOne(v, CanonicalOptions()); }
Result<std::string> CanonicalJSON(const nlohmann::json& v) {
  return WriteOne(v, CanonicalOptions());
}
Result<std::string> CanonicalJSON(const nlohmann::ordered_json& v) {
  return WriteOne(v, CanonicalOptions());
}

std::string_view JSONKindName(const JSONValue& v) {
  // There is no default case, so compilers can warn here when a new kind is added without a name.
  switch (v.kind()) {
    case JSONValue::Kind::kNull:
      return "null";
    case JSONValue::Kind::kBool:
      return "bool";
    case JSONValue::Kind::kNumber:
      return "number";
    case JSONValue::Kind::kString:
      return "string";
    case JSONValue::Kind::kArray:
      return "array";
    case JSONValue::Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace viza::base
