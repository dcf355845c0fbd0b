/*
 * Answers the questions the header's templates ask of a value that depend on the document model:
 * its kind, the integer or double it holds, and its number text. The JSONValue overloads check the
 * kind and then convert, while the two nlohmann types share private templates. A number that
 * cannot be represented comes back as nullopt, which the Value readers turn into the error worded
 * by TypeErrorKind.
 */
#include "internal/base/json_read.h"

#include <fmt/format.h>

#include "internal/base/textform.h"

namespace viza::base::wire {

namespace {

template <class J>
std::string_view nlohmannKind(const J& v) {
  switch (v.type()) {
    // A discarded value, which nlohmann yields when a parse fails with exceptions turned off, is
    // named like null.
    case J::value_t::null:
    case J::value_t::discarded:
      return "null";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::string:
      return "string";
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    default:
      return "number";
  }
}

template <class J>
std::optional<int64_t> nlohmannInteger(const J& v) {
  // Unsigned must be tested first: is_number_integer is true for it too, and get<int64_t> would
  // wrap a large value. 9223372036854775808 is one above the int64 maximum, so it gives nullopt.
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  // nlohmann stores a literal with a fraction or exponent as a float, so 3.0 is refused just as
  // 1.5 is.
  return std::nullopt;
}

template <class J>
std::optional<double> nlohmannNumber(const J& v) {
  if (!v.is_number()) return std::nullopt;
  return v.template get<double>();
}

}  // namespace

std::string_view KindName(const JSONValue& v) { return JSONKindName(v); }
std::string_view KindName(const nlohmann::json& v) { return nlohmannKind(v); }
std::string_view KindName(const nlohmann::ordered_json& v) { return nlohmannKind(v); }

std::optional<int64_t> IntegerOf(const JSONValue& v) {
  // Text() serves strings as well, so without this test "3" could pass for the number 3.
  if (!v.IsNumber()) return std::nullopt;
  auto n = ParseInt(v.Text());
  if (!n.ok()) return std::nullopt;
  return *n;
}
std::optional<int64_t> IntegerOf(const nlohmann::json& v) { return nlohmannInteger(v); }
std::optional<int64_t> IntegerOf(const nlohmann::ordered_json& v) { return nlohmannInteger(v); }

std::optional<double> NumberOf(const JSONValue& v) {
  if (!v.IsNumber()) return std::nullopt;
  auto d = FlexDouble(v);
  if (!d.ok()) return std::nullopt;
  return *d;
}
std::optional<double> NumberOf(const nlohmann::json& v) { return nlohmannNumber(v); }
std::optional<double> NumberOf(const nlohmann::ordered_json& v) { return nlohmannNumber(v); }

std::string NumberText(const JSONValue& v) { return v.Text(); }
std::string NumberText(const nlohmann::json& v) { return v.dump(); }
std::string NumberText(const nlohmann::ordered_json& v) { return v.dump(); }

Error TypeErrorKind(std::string_view field, std::string_view kind, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, field, want));
}

}  // namespace viza::base::wire
