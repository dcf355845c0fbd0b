// Lenient reads shared by the order records (internal to the package).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/modules/connect/lenient_json.h"

namespace viza::checkout::orderjson {

// A text member that the cloud may also send as a JSON number (decimal
// amounts, ids): the number keeps its literal form.
template <class J>
void readText(const J& obj, std::string_view key, std::string& out) {
  const J* v = connect::lenient::Member(obj, key);
  if (v == nullptr) return;
  if (v->is_number()) {
    out = v->dump();
    return;
  }
  v->get_to(out);
}

}  // namespace viza::checkout::orderjson
