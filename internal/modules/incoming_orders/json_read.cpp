/*
 * Reads single typed fields of a JSON object into variables owned by the caller. The readers write
 * the output only after the value has passed its type check, so an absent, null or rejected field
 * leaves whatever the caller had there.
 */
#include "internal/modules/incoming_orders/json_read.h"

#include <fmt/format.h>

#include <charconv>

namespace viza::incoming_orders::wire {

using base::JSONValue;

base::Error TypeError(std::string_view key, const JSONValue& v, std::string_view want) {
  return base::Error(
      fmt::format("decode \"{}\": expected {}, got {}", key, want, base::JSONKindName(v)));
}

base::Status ReadText(const JSONValue& o, std::string_view key, std::string& out) {
  const JSONValue* v = o.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(key, *v, "string");
  out = v->Text();
  return {};
}

// Absent or null leaves the optional untouched, so a caller that starts from nullopt can tell a
// missing text from an empty one.
base::Status ReadOptText(const JSONValue& o, std::string_view key,
                         std::optional<std::string>& out) {
  const JSONValue* v = o.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(key, *v, "string");
  out = v->Text();
  return {};
}

base::Status ReadBool(const JSONValue& o, std::string_view key, bool& out) {
  const JSONValue* v = o.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsBool()) return TypeError(key, *v, "boolean");
  out = v->AsBool();
  return {};
}

base::Status ReadInt(const JSONValue& o, std::string_view key, int64_t& out) {
  const JSONValue* v = o.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsNumber()) return TypeError(key, *v, "integer");
  int64_t n = 0;
  const std::string& t = v->Text();
  // from_chars stops at the first character that cannot belong to an integer: for 1.5 it stops at
  // the point, so the end check rejects it. A number beyond 64 bits sets ec instead.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return TypeError(key, *v, "integer");
  out = n;
  return {};
}

}  // namespace viza::incoming_orders::wire
