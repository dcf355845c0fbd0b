// JSON reading and writing.
//
// Two models sit side by side:
// - nlohmann::json for ordinary typed decoding (to_json/from_json per type),
//   with the lenient helpers the cloud needs: FindMember (keys without regard
//   to case) and the Flex* readers that take a number or a numeric string.
// - JSONValue, a faithful read-only tree: every number keeps its literal text
//   ("12.50" stays "12.50", big integers included), every value keeps its raw
//   source bytes (Raw), objects keep their members in source order. Use it
//   where text must pass through unchanged.
// Writers: JSONWriter streams compact (or indented) JSON in call order, the
// way Go's encoding/json writes it: <, >, & escaped as \u003c \u003e \u0026
// (unless escapeHTML is off), U+2028/U+2029 always escaped, invalid UTF-8
// written as \ufffd, floats in the shortest form that reads back.
// CanonicalJSON writes a value with every object's keys in byte order.
//
// Thread-safety: JSONValue is immutable and shares its parts; copies may be
// read from any thread. A JSONWriter is used by one thread at a time. The free
// functions are safe to call concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace viza::base {

// ---------------------------------------------------------------------------
// nlohmann helpers

// Parses one JSON text; errors read "parse json: <reason>".
Result<nlohmann::json> ParseJSON(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

// The member of an object whose key matches without regard to (ASCII) case,
// or nullptr when there is none or `object` is not an object. An exact match
// wins; among case-insensitive matches the last in iteration order wins.
template <class J>
const J* FindMember(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  const J* found = nullptr;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFoldASCII(m.key(), key)) found = &m.value();
  }
  return found;
}

// Flex readers. Null gives the zero value; any other unfit value fails with
// "expected ..., got <json text>".
//   FlexInt64: an integer number, or a string holding a decimal integer.
//   FlexDouble: a number, or a string holding a finite number.
//   FlexBool: true/false, "true"/"false", the numbers 1/0.
Result<int64_t> FlexInt64(const nlohmann::json& v);
Result<double> FlexDouble(const nlohmann::json& v);
Result<bool> FlexBool(const nlohmann::json& v);
Result<int64_t> FlexInt64(const nlohmann::ordered_json& v);
Result<double> FlexDouble(const nlohmann::ordered_json& v);
Result<bool> FlexBool(const nlohmann::ordered_json& v);

// The *Or forms give `fallback` for a missing member (nullptr) or a value the
// reader rejects.
template <class J>
int64_t FlexInt64Or(const J* v, int64_t fallback) {
  if (v == nullptr) return fallback;
  return FlexInt64(*v).value_or(fallback);
}
template <class J>
double FlexDoubleOr(const J* v, double fallback) {
  if (v == nullptr) return fallback;
  return FlexDouble(*v).value_or(fallback);
}
template <class J>
bool FlexBoolOr(const J* v, bool fallback) {
  if (v == nullptr) return fallback;
  return FlexBool(*v).value_or(fallback);
}

// ---------------------------------------------------------------------------
// Faithful value model

class JSONValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;

  // Null.
  JSONValue() = default;

  static JSONValue FromBool(bool b);
  static JSONValue FromInt(int64_t n);
  static JSONValue FromUint(uint64_t n);
  // Fails for NaN and infinities ("json: unsupported value: NaN").
  static Result<JSONValue> FromDouble(double d);
  // A number kept as written; fails unless `literal` is a JSON number.
  static Result<JSONValue> FromLiteral(std::string_view literal);
  static JSONValue FromString(std::string s);
  static JSONValue FromItems(std::vector<JSONValue> items);
  // Members in the given order; duplicate keys are kept.
  static JSONValue FromMembers(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // The boolean; false for any other kind.
  bool AsBool() const { return bool_; }
  // A string's decoded text or a number's literal text; empty otherwise.
  const std::string& Text() const { return text_; }
  // An array's elements; empty otherwise.
  const std::vector<JSONValue>& Items() const;
  // An object's members in source order; empty otherwise.
  const std::vector<Member>& Members() const;

  // The member matching `key` without regard to ASCII case, or nullptr. An
  // exact match wins; otherwise the last case-insensitive match (as a later
  // duplicate overrides an earlier one when decoding).
  const JSONValue* Find(std::string_view key) const;

  // The exact source bytes of a parsed value (white space inside kept, none
  // around it). A built value gives its compact JSON text.
  std::string Raw() const;
  // Whether Raw() comes from source text.
  bool HasSource() const { return src_ != nullptr || literalSource_; }

  // A plain nlohmann copy: integer literals that fit become integers, other
  // numbers doubles (big or precise literals lose their text there).
  nlohmann::ordered_json ToNlohmann() const;

 private:
  friend class JSONParser;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  // A parsed scalar whose source bytes follow from its kind and text (a
  // number's literal, a string without escapes): it keeps no hold on the
  // source, which every value of a document would otherwise share.
  bool literalSource_ = false;
  std::string text_;
  std::shared_ptr<const std::vector<JSONValue>> items_;
  std::shared_ptr<const std::vector<Member>> members_;
  std::shared_ptr<const std::string> src_;
  size_t rawBegin_ = 0;
  size_t rawEnd_ = 0;
};

struct JSONValue::Member {
  std::string key;
  JSONValue value;
};

// Parses one JSON text (white space around it allowed) into a JSONValue.
// Strings are decoded with invalid UTF-8 and lone surrogates replaced by
// U+FFFD; Raw() keeps the bytes. Errors read "parse json: <reason>", reasons
// as Go's decoder words them ("unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value").
Result<JSONValue> ParseJSONValue(std::string_view text);

// Whether `text` is exactly one valid JSON text.
bool IsValidJSON(std::string_view text);

// The kind's name as decode errors give it: "null", "bool", "number",
// "string", "array", "object".
std::string_view JSONKindName(const JSONValue& v);

// Flex readers over a JSONValue, as the nlohmann ones above.
//   FlexString: a string gives its text, a number its literal text, null "";
//   anything else fails with "expected string or number, got <raw>".
Result<std::string> FlexString(const JSONValue& v);
Result<int64_t> FlexInt64(const JSONValue& v);
Result<double> FlexDouble(const JSONValue& v);
Result<bool> FlexBool(const JSONValue& v);
std::string FlexStringOr(const JSONValue* v, std::string fallback);

// A pull reader over one JSON text, for decoding large records without
// building a tree. The whole text is checked first (NewJSONReader fails with
// the same "parse json: <reason>" as ParseJSONValue), so a reader only ever
// walks well-formed JSON; a call that does not fit the next value (ReadString
// on a number, NextKey outside an object) fails with "json: expected <what>,
// got <raw value>". Strings are decoded as ParseJSONValue decodes them.
// The text must outlive the reader. One thread at a time.
class JSONReader {
 public:
  ~JSONReader();
  JSONReader(JSONReader&&) noexcept;
  JSONReader& operator=(JSONReader&&) noexcept;

  // The kind of the next value.
  JSONValue::Kind Peek();

  // Enters the object at the next value.
  Status BeginObject();
  // The next member's key into *key, positioned at its value; false (and the
  // object left) at the object's end.
  Result<bool> NextKey(std::string* key);
  // Enters the array at the next value.
  Status BeginArray();
  // Positioned at the next element; false (and the array left) at its end.
  Result<bool> NextItem();

  Status ReadString(std::string* out);
  // A number's literal text, as written.
  Status ReadNumber(std::string* literal);
  Status ReadBool(bool* out);
  // Skips the next value whatever it is; returns its raw text.
  std::string_view Skip();

  struct State;  // internal

 private:
  friend Result<JSONReader> NewJSONReader(std::string_view text);
  explicit JSONReader(std::unique_ptr<State> state);
  Error mismatch(std::string_view want);
  std::unique_ptr<State> state_;
};

Result<JSONReader> NewJSONReader(std::string_view text);

// ---------------------------------------------------------------------------
// Writers

struct JSONWriteOptions {
  // <, > and & as \u003c, \u003e, \u0026 (Go's default).
  bool escapeHTML = true;
  // Values given to Value() get every object's keys in byte order (a later
  // duplicate key wins) and numbers in their shortest round-trip form. Keys
  // written with Key() and text given to Raw() stay as given.
  bool sortKeys = false;
  // Empty: compact. Otherwise one line per element, `indent` per level, and
  // ": " after keys (Go's MarshalIndent with an empty prefix).
  std::string indent;
};

// Streams JSON in call order. Misuse (a value where a key is due, unbalanced
// containers, a non-finite double, invalid Raw or Literal text) is recorded
// and reported by Finish.
class JSONWriter {
 public:
  explicit JSONWriter(JSONWriteOptions options = {});

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);

  JSONWriter& Null();
  JSONWriter& Bool(bool b);
  JSONWriter& Int(int64_t n);
  JSONWriter& Uint(uint64_t n);
  JSONWriter& Double(double d);
  JSONWriter& String(std::string_view s);
  // A JSON number written as given ("12.50"); shortest form under sortKeys.
  JSONWriter& Literal(std::string_view number);
  // A whole JSON text embedded as a value: validated, white space dropped (or
  // re-indented), key order, number literals and string escapes kept; <, >, &
  // and U+2028/U+2029 inside strings escaped as for String.
  JSONWriter& Raw(std::string_view json);
  JSONWriter& Value(const JSONValue& v);
  JSONWriter& Value(const nlohmann::json& v);
  JSONWriter& Value(const nlohmann::ordered_json& v);

  // The text, or the first error. The writer is spent afterwards.
  Result<std::string> Finish();

 private:
  struct Frame {
    bool object;
    bool afterKey;
    size_t count;
  };
  bool beforeValue();
  void afterValue();
  void beginContainer(bool object);
  void endContainer(bool object);
  void writeKey(std::string_view key);
  void newline(size_t depth);
  void fail(std::string text);
  template <class J>
  void writeNlohmann(const J& v);
  void writeValue(const JSONValue& v);
  void writeRawTokens(std::string_view json);

  JSONWriteOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
  std::unique_ptr<Error> err_;
};

// One value as compact (or indented) JSON.
Result<std::string> WriteJSON(const JSONValue& v, JSONWriteOptions options = {});
Result<std::string> WriteJSON(const nlohmann::json& v, JSONWriteOptions options = {});
Result<std::string> WriteJSON(const nlohmann::ordered_json& v, JSONWriteOptions options = {});

// The canonical form: compact, keys in byte order at every level, HTML
// characters and U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, integers in
// plain decimal and other numbers in the shortest form that reads back.
Result<std::string> CanonicalJSON(const JSONValue& v);
Result<std::string> CanonicalJSON(const nlohmann::json& v);
Result<std::string> CanonicalJSON(const nlohmann::ordered_json& v);

// A JSON string literal with quotes, escaped as the writers do.
std::string QuoteJSON(std::string_view s, bool escapeHTML = true);
// The same, appended to out (no allocation beyond out's growth).
void AppendQuotedJSON(std::string& out, std::string_view s, bool escapeHTML = true);

// A double as Go writes a float64 in JSON: shortest round-trip digits, plain
// decimal for 1e-6 <= |d| < 1e21 ("1", "0.1", "100000000000000000000"),
// exponent form otherwise ("1e+21", "1e-7"). Fails for NaN and infinities.
Result<std::string> FormatJSONNumber(double d);

}  // namespace viza::base
