/*
 * Reads single members of a cloud JSON object into C++ values. The scalar readers go through
 * Present, which treats a missing member and a null one alike: a plain output then keeps the value
 * it had, while an optional is reset. A value of the wrong kind gives an error and leaves the
 * scalar output untouched, and the narrower integer readers build on the 64-bit one.
 */
#include "internal/modules/connect/wire_read.h"

#include <fmt/format.h>

#include "internal/base/textform.h"

namespace viza::connect::wire {

namespace {

// The member, or nullptr when it is missing or null.
const JSONValue* Present(const JSONValue& obj, std::string_view key) {
  const JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return nullptr;
  return v;
}

}  // namespace

base::Error TypeError(std::string_view key, const JSONValue& v, std::string_view want) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                 base::JSONKindName(v), key, want));
}

base::Status CheckObject(const JSONValue& v, std::string_view type) {
  if (v.IsObject() || v.IsNull()) return {};
  return base::Error(
      fmt::format("json: cannot unmarshal {} into value of type {}", base::JSONKindName(v), type));
}

base::Status ReadString(const JSONValue& obj, std::string_view key, std::string& out) {
  const JSONValue* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->IsString()) return TypeError(key, *v, "string");
  out = v->Text();
  return {};
}

base::Status ReadString(const JSONValue& obj, std::string_view key,
                        std::optional<std::string>& out) {
  const JSONValue* v = Present(obj, key);
  if (v == nullptr) {
    out.reset();
    return {};
  }
  if (!v->IsString()) return TypeError(key, *v, "string");
  out = v->Text();
  return {};
}

base::Status ReadBool(const JSONValue& obj, std::string_view key, bool& out) {
  const JSONValue* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->IsBool()) return TypeError(key, *v, "bool");
  out = v->AsBool();
  return {};
}

base::Status ReadBool(const JSONValue& obj, std::string_view key, std::optional<bool>& out) {
  const JSONValue* v = Present(obj, key);
  if (v == nullptr) {
    out.reset();
    return {};
  }
  if (!v->IsBool()) return TypeError(key, *v, "bool");
  out = v->AsBool();
  return {};
}

base::Status ReadInt(const JSONValue& obj, std::string_view key, int64_t& out) {
  const JSONValue* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->IsNumber()) return TypeError(key, *v, "int64");
  // The literal text of the number is parsed, so a fraction or a value beyond 64 bits ends as a
  // type error and is not rounded.
  auto n = base::ParseInt(v->Text());
  if (!n.ok()) return TypeError(key, *v, "int64");
  out = *n;
  return {};
}

base::Status ReadInt(const JSONValue& obj, std::string_view key, std::optional<int64_t>& out) {
  // Presence is tested first because the plain overload below cannot tell a missing member from a
  // 0 that was sent.
  if (Present(obj, key) == nullptr) {
    out.reset();
    return {};
  }
  int64_t n = 0;
  BASE_TRY(ReadInt(obj, key, n));
  out = n;
  return {};
}

base::Status ReadInt(const JSONValue& obj, std::string_view key, int& out) {
  // Starting from the present value keeps it when the member is missing or null; starting from 0
  // would overwrite it.
  int64_t n = out;
  BASE_TRY(ReadInt(obj, key, n));
  // 2147483648 passes the 64-bit read and is refused here. Find cannot give nullptr at this point,
  // since a value out of range must have come from the member.
  if (n < INT32_MIN || n > INT32_MAX) return TypeError(key, *obj.Find(key), "int");
  out = static_cast<int>(n);
  return {};
}

base::Status ReadStrings(const JSONValue& obj, std::string_view key,
                         std::vector<std::string>& out) {
  // Clearing first makes a missing or null list empty. If an element fails, those before it stay
  // in the output.
  out.clear();
  return ReadList(obj, key, [&](const JSONValue& item) -> base::Status {
    if (item.IsNull()) {
      // A null element becomes an empty string, so later elements keep their positions.
      out.emplace_back();
      return {};
    }
    if (!item.IsString()) return TypeError(key, item, "string");
    out.push_back(item.Text());
    return {};
  });
}

base::Status ReadFlexID(const JSONValue& obj, std::string_view key, std::string& out) {
  const JSONValue* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->IsString() && !v->IsNumber()) {
    return base::Error(fmt::format("FlexID: expected number or string, got {}", v->Raw()));
  }
  // The number 12 and the string "12" both give the text 12, and long numeric ids keep all their
  // digits.
  out = v->Text();
  return {};
}

}  // namespace viza::connect::wire
