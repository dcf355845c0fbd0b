// Strict readers of the cloud's records for this package: absent or null
// leaves the zero value, a value of the wrong type fails with
// `decode "<key>": expected <want>, got <kind>`.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace viza::incoming_orders::wire {

base::Error TypeError(std::string_view key, const base::JSONValue& v, std::string_view want);

base::Status ReadText(const base::JSONValue& o, std::string_view key, std::string& out);
base::Status ReadOptText(const base::JSONValue& o, std::string_view key,
                         std::optional<std::string>& out);
base::Status ReadBool(const base::JSONValue& o, std::string_view key, bool& out);
// An integer JSON number that fits in 64 bits.
base::Status ReadInt(const base::JSONValue& o, std::string_view key, int64_t& out);

}  // namespace viza::incoming_orders::wire
