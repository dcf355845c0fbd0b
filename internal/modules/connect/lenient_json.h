// Lenient reading of the cloud's JSON records for nlohmann from_json
// functions: keys match without regard to case, unknown keys are ignored, a
// missing member or null leaves the field as it is, and a value of the wrong
// type throws nlohmann's type_error (DecodeWire turns any throw into an
// Error). Writing keeps the declared key order when the target is an
// ordered_json.
//
// Thread-safety: free functions only.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace viza::connect::lenient {

template <class J>
const J* Member(const J& obj, std::string_view key) {
  const J* v = base::FindMember(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <class J, class T>
void Read(const J& obj, std::string_view key, T& out) {
  if (const J* v = Member(obj, key)) v->get_to(out);
}

template <class J, class T>
void Read(const J& obj, std::string_view key, std::optional<T>& out) {
  if (const J* v = Member(obj, key)) out = v->template get<T>();
}

// An integer that must fit 32 bits.
template <class J>
void ReadInt32(const J& obj, std::string_view key, std::int32_t& out) {
  const J* v = Member(obj, key);
  if (v == nullptr) return;
  const bool fits = v->is_number_integer() &&
                    v->template get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                    v->template get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (!fits || (v->is_number_unsigned() &&
                v->template get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())) {
    throw std::out_of_range("json: cannot unmarshal " + v->dump() + " into field " +
                            std::string(key) + " of type int32");
  }
  out = static_cast<std::int32_t>(v->template get<std::int64_t>());
}

// A list member; null or missing gives an empty list.
template <class J, class T>
void ReadList(const J& obj, std::string_view key, std::vector<T>& out) {
  out.clear();
  const J* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_array()) {
    throw std::invalid_argument("json: cannot unmarshal " + std::string(v->type_name()) +
                                " into field " + std::string(key) + " of type list");
  }
  for (const J& item : *v) out.push_back(item.template get<T>());
}

// The record's JSON must be an object (or null for an empty record).
template <class J>
void ExpectObject(const J& j, std::string_view type) {
  if (!j.is_object() && !j.is_null()) {
    throw std::invalid_argument("json: cannot unmarshal " + std::string(j.type_name()) +
                                " into value of type " + std::string(type));
  }
}

// Decodes one JSON text into T through its from_json.
template <class T>
base::Result<T> DecodeWire(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace viza::connect::lenient
