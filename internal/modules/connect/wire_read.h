// Lenient reading of the cloud's records for the station configuration and
// the catalogue mirrors: keys without regard to case, unknown keys ignored,
// null read as the zero value (or as absent for an optional), a value of the
// wrong type fails. Internal to the connect package.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace viza::connect::wire {

using base::JSONValue;

// "json: cannot unmarshal <kind> into field <key> of type <want>".
base::Error TypeError(std::string_view key, const JSONValue& v, std::string_view want);

// The value is an object, or null (an empty record).
base::Status CheckObject(const JSONValue& v, std::string_view type);

base::Status ReadString(const JSONValue& obj, std::string_view key, std::string& out);
// Null or missing leaves the optional empty.
base::Status ReadString(const JSONValue& obj, std::string_view key,
                        std::optional<std::string>& out);
base::Status ReadBool(const JSONValue& obj, std::string_view key, bool& out);
base::Status ReadBool(const JSONValue& obj, std::string_view key, std::optional<bool>& out);
// An integer JSON number that fits in 64 bits.
base::Status ReadInt(const JSONValue& obj, std::string_view key, int64_t& out);
base::Status ReadInt(const JSONValue& obj, std::string_view key, std::optional<int64_t>& out);
base::Status ReadInt(const JSONValue& obj, std::string_view key, int& out);
// A list of JSON strings; null leaves it empty.
base::Status ReadStrings(const JSONValue& obj, std::string_view key, std::vector<std::string>& out);
// An id sent as a JSON number (its literal text) or a string; null is empty.
base::Status ReadFlexID(const JSONValue& obj, std::string_view key, std::string& out);

// A member holding a list; each element goes to `each`. Null is no elements.
template <class F>
base::Status ReadList(const JSONValue& obj, std::string_view key, F each) {
  const JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsArray()) return TypeError(key, *v, "array");
  for (const JSONValue& item : v->Items()) BASE_TRY(each(item));
  return {};
}

}  // namespace viza::connect::wire
