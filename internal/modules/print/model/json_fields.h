// Field-by-field reading of the model's JSON objects, shared by the codecs of
// this folder; not for use outside it.
//
// A strict reader fails on the first value of the wrong type, naming the
// field ("json: cannot unmarshal number into field _print.store_id of type
// string"). A lenient reader (no error slot) skips such values and leaves
// the field as it was. Both match keys without regard to case and read null
// as absent.
//
// Thread-safety: a reader is used by one thread; it borrows the document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/modules/print/model/attribution.h"

namespace viza::print::internal {

class JSONFields {
 public:
  using Json = nlohmann::json;

  // err null: lenient. Otherwise the first failure is kept in *err.
  JSONFields(const Json& obj, std::string path, base::Status* err)
      : obj_(obj), path_(std::move(path)), err_(err) {}

  bool Strict() const { return err_ != nullptr; }

  const Json* Find(std::string_view key) const {
    const Json* v = base::FindMember(obj_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }

  void Fail(std::string_view key, const Json& v, std::string_view want) {
    if (err_ != nullptr && err_->ok()) {
      *err_ = base::Error("json: cannot unmarshal " + std::string(TypeName(v)) + " into field " +
                          path_ + std::string(key) + " of type " + std::string(want));
    }
  }

  void Str(std::string_view key, std::string& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(key, *v, "string");
    out = v->get_ref<const std::string&>();
  }

  void Bool(std::string_view key, bool& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(key, *v, "bool");
    out = v->get<bool>();
  }

  void Int(std::string_view key, std::int64_t& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number_integer() &&
        !(v->is_number_unsigned() &&
          v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      out = v->get<std::int64_t>();
      return;
    }
    Fail(key, *v, "int64");
  }

  // `each(item, element)` fills one element and says whether to keep it.
  template <class T, class F>
  void List(std::string_view key, std::vector<T>& out, F each) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(key, *v, "array");
    out.clear();
    out.reserve(v->size());
    for (const Json& item : *v) {
      T t{};
      if (each(item, t)) out.push_back(std::move(t));
    }
  }

  void Strings(std::string_view key, std::vector<std::string>& out) {
    List(key, out, [&](const Json& item, std::string& s) {
      if (item.is_null()) return Strict();
      if (!item.is_string()) {
        Fail(key, item, "string");
        return false;
      }
      s = item.get_ref<const std::string&>();
      return true;
    });
  }

  // Runs `fill` with a reader of `item` when it is an object. A null item
  // counts as an empty object when strict and is skipped when lenient; any
  // other value fails. Returns whether the item was taken.
  template <class F>
  bool Object(std::string_view key, const Json& item, F fill) {
    if (item.is_object()) {
      JSONFields sub(item, path_ + std::string(key) + ".", err_);
      fill(sub);
      return true;
    }
    if (item.is_null()) return Strict();
    Fail(key, item, "object");
    return false;
  }

  static const char* TypeName(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        return "object";
      case Json::value_t::array:
        return "array";
      case Json::value_t::string:
        return "string";
      case Json::value_t::boolean:
        return "bool";
      case Json::value_t::null:
        return "null";
      default:
        return "number";
    }
  }

 private:
  const Json& obj_;
  std::string path_;
  base::Status* err_;
};

// The "_print" object, strictly or leniently as `in` reads.
void ReadAttribution(JSONFields& in, Attribution& out);

}  // namespace viza::print::internal
