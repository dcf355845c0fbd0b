// Reading the cloud's JSON records field by field: the one reader every
// package's decoders use, over a faithful JSONValue or an nlohmann document.
//
// The key rule: a member is found without regard to ASCII case (an exact
// match wins, else the last that matches); unknown members are ignored; a
// member that is missing or null leaves its field as it was (an optional one
// stays empty). A value of the wrong kind fails, as a value:
//   "json: cannot unmarshal <kind> into field <key> of type <want>"
// and a record that is neither an object nor null:
//   "json: cannot unmarshal <kind> into value of type <type>".
// Numbers read as integers must be integral and fit the target.
//
// Fields<J> reads one object for codecs that nest: it keeps the first
// failure and names a nested field by its path ("line_items.total"); a
// lenient one skips values of the wrong kind and never fails.
//
// Thread-safety: pure functions; a Fields is used by one thread and borrows
// its document.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace viza::base::wire {

// ---------------------------------------------------------------------------
// The document's primitives, one overload set per model.

std::string_view KindName(const JSONValue& v);
std::string_view KindName(const nlohmann::json& v);
std::string_view KindName(const nlohmann::ordered_json& v);

// The integer a number holds, or nullopt when it is not an integral number
// that fits 64 bits.
std::optional<int64_t> IntegerOf(const JSONValue& v);
std::optional<int64_t> IntegerOf(const nlohmann::json& v);
std::optional<int64_t> IntegerOf(const nlohmann::ordered_json& v);

// A number's value as a double; nullopt for anything else.
std::optional<double> NumberOf(const JSONValue& v);
std::optional<double> NumberOf(const nlohmann::json& v);
std::optional<double> NumberOf(const nlohmann::ordered_json& v);

// A number's literal text (a JSONValue keeps it as written; an nlohmann
// number gives its serialised form).
std::string NumberText(const JSONValue& v);
std::string NumberText(const nlohmann::json& v);
std::string NumberText(const nlohmann::ordered_json& v);

inline const JSONValue* FindKey(const JSONValue& obj, std::string_view key) {
  return obj.Find(key);
}
template <class J>
const J* FindKey(const J& obj, std::string_view key) {
  return FindMember(obj, key);
}

inline bool IsNullV(const JSONValue& v) { return v.IsNull(); }
inline bool IsStringV(const JSONValue& v) { return v.IsString(); }
inline bool IsBoolV(const JSONValue& v) { return v.IsBool(); }
inline bool IsNumberV(const JSONValue& v) { return v.IsNumber(); }
inline bool IsArrayV(const JSONValue& v) { return v.IsArray(); }
inline bool IsObjectV(const JSONValue& v) { return v.IsObject(); }
inline const std::string& TextOf(const JSONValue& v) { return v.Text(); }
inline bool BoolOf(const JSONValue& v) { return v.AsBool(); }
inline const std::vector<JSONValue>& ItemsOf(const JSONValue& v) { return v.Items(); }

template <class J>
bool IsNullV(const J& v) {
  return v.is_null();
}
template <class J>
bool IsStringV(const J& v) {
  return v.is_string();
}
template <class J>
bool IsBoolV(const J& v) {
  return v.is_boolean();
}
template <class J>
bool IsNumberV(const J& v) {
  return v.is_number();
}
template <class J>
bool IsArrayV(const J& v) {
  return v.is_array();
}
template <class J>
bool IsObjectV(const J& v) {
  return v.is_object();
}
template <class J>
const std::string& TextOf(const J& v) {
  return v.template get_ref<const std::string&>();
}
template <class J>
bool BoolOf(const J& v) {
  return v.template get<bool>();
}
template <class J>
const J& ItemsOf(const J& v) {
  return v;
}

// ---------------------------------------------------------------------------
// Single reads

Error TypeErrorKind(std::string_view field, std::string_view kind, std::string_view want);

template <class J>
Error TypeError(std::string_view field, const J& v, std::string_view want) {
  return TypeErrorKind(field, KindName(v), want);
}

// The record is an object, or null (an empty record).
template <class J>
Status CheckObject(const J& v, std::string_view type) {
  if (IsObjectV(v) || IsNullV(v)) return {};
  return Error("json: cannot unmarshal " + std::string(KindName(v)) + " into value of type " +
               std::string(type));
}

// The member, or nullptr when it is missing or null.
template <class J>
const J* Present(const J& obj, std::string_view key) {
  const J* v = FindKey(obj, key);
  return v == nullptr || IsNullV(*v) ? nullptr : v;
}

// Each Read* takes the member `key` of `obj`. The value forms alone (Value*)
// read one value and name it `field` in errors.

template <class J>
Status ValueString(const J& v, std::string_view field, std::string& out) {
  if (!IsStringV(v)) return TypeError(field, v, "string");
  out = TextOf(v);
  return {};
}

// A string, or a number as its literal text (amounts and ids the cloud sends
// either way).
template <class J>
Status ValueText(const J& v, std::string_view field, std::string& out) {
  if (IsNumberV(v)) {
    out = NumberText(v);
    return {};
  }
  return ValueString(v, field, out);
}

template <class J>
Status ValueBool(const J& v, std::string_view field, bool& out) {
  if (!IsBoolV(v)) return TypeError(field, v, "bool");
  out = BoolOf(v);
  return {};
}

template <class J>
Status ValueInt(const J& v, std::string_view field, int64_t& out) {
  std::optional<int64_t> n = IsNumberV(v) ? IntegerOf(v) : std::nullopt;
  if (!n) return TypeError(field, v, "int64");
  out = *n;
  return {};
}

template <class J>
Status ValueInt(const J& v, std::string_view field, int& out) {
  std::optional<int64_t> n = IsNumberV(v) ? IntegerOf(v) : std::nullopt;
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return TypeError(field, v, "int32");
  }
  out = static_cast<int>(*n);
  return {};
}

template <class J>
Status ValueDouble(const J& v, std::string_view field, double& out) {
  std::optional<double> d = NumberOf(v);
  if (!d) return TypeError(field, v, "float64");
  out = *d;
  return {};
}

template <class J>
Status ReadString(const J& obj, std::string_view key, std::string& out) {
  const J* v = Present(obj, key);
  return v == nullptr ? Status() : ValueString(*v, key, out);
}

template <class J>
Status ReadText(const J& obj, std::string_view key, std::string& out) {
  const J* v = Present(obj, key);
  return v == nullptr ? Status() : ValueText(*v, key, out);
}

template <class J>
Status ReadBool(const J& obj, std::string_view key, bool& out) {
  const J* v = Present(obj, key);
  return v == nullptr ? Status() : ValueBool(*v, key, out);
}

template <class J>
Status ReadInt(const J& obj, std::string_view key, int64_t& out) {
  const J* v = Present(obj, key);
  return v == nullptr ? Status() : ValueInt(*v, key, out);
}

template <class J>
Status ReadInt(const J& obj, std::string_view key, int& out) {
  const J* v = Present(obj, key);
  return v == nullptr ? Status() : ValueInt(*v, key, out);
}

template <class J>
Status ReadDouble(const J& obj, std::string_view key, double& out) {
  const J* v = Present(obj, key);
  return v == nullptr ? Status() : ValueDouble(*v, key, out);
}

// Optional fields: missing or null leaves them empty.
template <class J, class T>
Status ReadOptional(const J& obj, std::string_view key, std::optional<T>& out,
                    Status (*read)(const J&, std::string_view, T&)) {
  const J* v = Present(obj, key);
  if (v == nullptr) return {};
  T t{};
  BASE_TRY(read(*v, key, t));
  out = std::move(t);
  return {};
}
template <class J>
Status ReadString(const J& obj, std::string_view key, std::optional<std::string>& out) {
  return ReadOptional<J, std::string>(obj, key, out, &ValueString<J>);
}
template <class J>
Status ReadBool(const J& obj, std::string_view key, std::optional<bool>& out) {
  return ReadOptional<J, bool>(obj, key, out, &ValueBool<J>);
}
template <class J>
Status ReadInt(const J& obj, std::string_view key, std::optional<int64_t>& out) {
  Status (*read)(const J&, std::string_view, int64_t&) = &ValueInt<J>;
  return ReadOptional<J, int64_t>(obj, key, out, read);
}

// A member holding a list; each element goes to `each` (returning Status).
// Missing or null is no elements.
template <class J, class F>
Status ReadList(const J& obj, std::string_view key, F each) {
  const J* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!IsArrayV(*v)) return TypeError(key, *v, "array");
  for (const auto& item : ItemsOf(*v)) BASE_TRY(each(item));
  return {};
}

// A list of strings; a null element is an empty string.
template <class J>
Status ReadStrings(const J& obj, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  return ReadList(obj, key, [&](const J& item) -> Status {
    if (IsNullV(item)) {
      out.emplace_back();
      return {};
    }
    return ValueString(item, key, out.emplace_back());
  });
}

// ---------------------------------------------------------------------------
// Fields<J>: one object's reader for nested codecs

template <class J>
class Fields {
 public:
  // err receives the first failure of a strict reader (shared by the readers
  // it opens); a lenient reader takes none.
  Fields(const J& obj, Status* err) : Fields(obj, std::string(), err) {}
  Fields(const J& obj, std::string path, Status* err)
      : obj_(obj), path_(std::move(path)), err_(err) {}

  bool Strict() const { return err_ != nullptr; }
  const J& Object() const { return obj_; }

  // The member, or nullptr when missing or null.
  const J* Find(std::string_view key) const { return Present(obj_, key); }

  void Str(std::string_view key, std::string& out) { take(key, &ValueString<J>, out); }
  void Text(std::string_view key, std::string& out) { take(key, &ValueText<J>, out); }
  void Str(std::string_view key, std::optional<std::string>& out) {
    std::string text;
    if (Find(key) != nullptr && take(key, &ValueString<J>, text)) out = std::move(text);
  }
  void Bool(std::string_view key, bool& out) { take(key, &ValueBool<J>, out); }
  void Int(std::string_view key, int64_t& out) {
    Status (*read)(const J&, std::string_view, int64_t&) = &ValueInt<J>;
    take(key, read, out);
  }
  void Int(std::string_view key, int& out) {
    Status (*read)(const J&, std::string_view, int&) = &ValueInt<J>;
    take(key, read, out);
  }
  void Double(std::string_view key, double& out) { take(key, &ValueDouble<J>, out); }

  // A member of the package's own form: `read(value, field)` returns a
  // Status; it runs only when the member is present.
  template <class F>
  void Custom(std::string_view key, F read) {
    if (const J* v = Find(key)) Accept(read(*v, Path(key)));
  }

  // `each(item, element)` fills one element and says whether to keep it.
  // A list that is not an array fails (strict) or is left as it was.
  template <class T, class F>
  void List(std::string_view key, std::vector<T>& out, F each) {
    const J* v = Find(key);
    if (v == nullptr) return;
    if (!IsArrayV(*v)) return Fail(TypeError(Path(key), *v, "array"));
    out.clear();
    for (const auto& item : ItemsOf(*v)) {
      T t{};
      if (each(item, t)) out.push_back(std::move(t));
    }
  }

  // Strings; a null element is kept empty when strict and dropped when
  // lenient, as is an element of another kind (which fails when strict).
  void Strings(std::string_view key, std::vector<std::string>& out) {
    List(key, out, [&](const J& item, std::string& s) {
      if (IsNullV(item)) return Strict();
      return Accept(ValueString(item, Path(key), s));
    });
  }

  // Runs `fill(sub)` with a reader of `item` when it is an object. A null
  // item counts as an empty object when strict and is skipped when lenient;
  // any other value fails. Returns whether the item was taken.
  template <class F>
  bool Nested(std::string_view key, const J& item, F fill) {
    if (IsObjectV(item)) {
      Fields sub(item, Path(key) + ".", err_);
      fill(sub);
      return true;
    }
    if (IsNullV(item)) return Strict();
    Fail(TypeError(Path(key), item, "object"));
    return false;
  }

  // The member `key` read by `fill` when present.
  template <class F>
  void Nested(std::string_view key, F fill) {
    if (const J* v = Find(key)) Nested(key, *v, fill);
  }

  // Keeps the first failure of a strict reader; whether `st` was ok.
  bool Accept(const Status& st) {
    if (st.ok()) return true;
    Fail(st.error());
    return false;
  }
  void Fail(Error e) {
    if (err_ != nullptr && err_->ok()) *err_ = std::move(e);
  }
  // The field's name in errors: the path of the readers above, then key.
  std::string Path(std::string_view key) const { return path_ + std::string(key); }

 private:
  template <class T>
  bool take(std::string_view key, Status (*read)(const J&, std::string_view, T&), T& out) {
    const J* v = Find(key);
    if (v == nullptr) return false;
    if (path_.empty()) return Accept(read(*v, key, out));
    return Accept(read(*v, Path(key), out));
  }

  const J& obj_;
  std::string path_;
  Status* err_;
};

// ---------------------------------------------------------------------------
// Keys listed once: a record type declares its members in one function,
//
//   template <class IO, wire::Is<Record> T>  // const when encoding
//   void WireFields(IO& io, T& v) { io("id", v.ID); io("lines", v.Lines); }
//
// found by argument-dependent lookup, and both DecodeFields and EncodeFields
// walk it. Members may be text, bool, integers, doubles, lists of text or of
// integers, other such records, lists or optionals of them, a member kept as
// sent (the document's own type) or a type with its own DecodeValue. io.Text
// reads a string or a number's literal text; io.OmitEmpty writes a member
// only when it is not empty, false or unset; io.OmitEmptyText is both.

template <class J>
class FieldDecoder;
class FieldEncoder;

// For the record's declaration: template <class IO, wire::Is<Rec> T>.
template <class T, class R>
concept Is = std::same_as<std::remove_const_t<T>, R>;

template <class T, class J = nlohmann::json>
concept WireRecord = requires(FieldDecoder<J>& d, T& v) {
  WireFields(d, v);
};

// A member type of a package's own: found by argument-dependent lookup,
//   Status DecodeValue(const J& value, std::string_view field, T& out);
// and written through nlohmann's to_json.
template <class T, class J>
concept WireValue = requires(const J& v, std::string_view f, T& out) {
  { DecodeValue(v, f, out) } -> std::same_as<Status>;
};

template <class J>
class FieldDecoder {
 public:
  explicit FieldDecoder(Fields<J>& in) : in_(in) {}

  void operator()(std::string_view key, std::string& out) { in_.Str(key, out); }
  void operator()(std::string_view key, bool& out) { in_.Bool(key, out); }
  void operator()(std::string_view key, int64_t& out) { in_.Int(key, out); }
  void operator()(std::string_view key, int& out) { in_.Int(key, out); }
  void operator()(std::string_view key, double& out) { in_.Double(key, out); }
  void operator()(std::string_view key, std::vector<std::string>& out) { in_.Strings(key, out); }
  void operator()(std::string_view key, std::vector<int64_t>& out) {
    in_.List(key, out, [&](const J& item, int64_t& n) {
      Status (*read)(const J&, std::string_view, int64_t&) = &ValueInt<J>;
      return in_.Accept(read(item, in_.Path(key), n));
    });
  }
  // A member kept as sent.
  void operator()(std::string_view key, J& out) {
    if (const J* v = in_.Find(key)) out = *v;
  }
  void operator()(std::string_view key, std::vector<J>& out) {
    in_.List(key, out, [](const J& item, J& v) {
      v = item;
      return true;
    });
  }
  template <WireRecord<J> T>
  void operator()(std::string_view key, T& out) {
    in_.Nested(key, [&](Fields<J>& sub) { fill(sub, out); });
  }
  template <WireRecord<J> T>
  void operator()(std::string_view key, std::vector<T>& out) {
    in_.List(key, out, [&](const J& item, T& t) {
      return in_.Nested(key, item, [&](Fields<J>& sub) { fill(sub, t); });
    });
  }
  template <WireValue<J> T>
  void operator()(std::string_view key, T& out) {
    in_.Custom(key, [&](const J& v, std::string_view field) { return DecodeValue(v, field, out); });
  }
  // Missing or null leaves it empty; a record member that fails is dropped.
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out) {
    if (in_.Find(key) == nullptr) return;
    T t{};
    if constexpr (WireRecord<T, J>) {
      const J* v = in_.Find(key);
      if (!IsObjectV(*v)) return in_.Fail(TypeError(in_.Path(key), *v, "object"));
    }
    (*this)(key, t);
    out = std::move(t);
  }

  // A string, or a number as its literal text.
  void Text(std::string_view key, std::string& out) { in_.Text(key, out); }
  // Written only when not empty (or false); read as any other member.
  template <class T>
  void OmitEmpty(std::string_view key, T& out) {
    (*this)(key, out);
  }
  void OmitEmptyText(std::string_view key, std::string& out) { in_.Text(key, out); }

  template <class T>
  static void fill(Fields<J>& in, T& out) {
    FieldDecoder sub(in);
    WireFields(sub, out);
  }

 private:
  Fields<J>& in_;
};

class FieldEncoder {
 public:
  explicit FieldEncoder(nlohmann::ordered_json& out) : out_(out) {
    out_ = nlohmann::ordered_json::object();
  }

  template <class T>
  void operator()(std::string_view key, const T& v) {
    out_[std::string(key)] = Encode(v);
  }

  void Text(std::string_view key, const std::string& v) { (*this)(key, v); }
  void OmitEmptyText(std::string_view key, const std::string& v) { OmitEmpty(key, v); }
  template <class T>
  void OmitEmpty(std::string_view key, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      if (v) (*this)(key, v);
    } else if constexpr (requires { v.has_value(); }) {
      if (v.has_value()) (*this)(key, v);
    } else {
      if (!v.empty()) (*this)(key, v);
    }
  }

  template <class T>
  static nlohmann::ordered_json Encode(const T& v) {
    if constexpr (WireRecord<T>) {
      nlohmann::ordered_json j;
      FieldEncoder enc(j);
      WireFields(enc, v);
      return j;
    } else if constexpr (requires { v.has_value(); }) {
      return v.has_value() ? Encode(*v) : nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      return nlohmann::ordered_json::parse(v.dump());
    } else if constexpr (requires { v.begin(); } && !std::is_convertible_v<T, std::string_view>) {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& item : v) a.push_back(Encode(item));
      return a;
    } else {
      return nlohmann::ordered_json(v);
    }
  }

 private:
  nlohmann::ordered_json& out_;
};

// Decodes one record strictly by `fill(Fields<J>&, T&)`; `type` names it
// when the value is not an object ("json: cannot unmarshal array into value
// of type <type>"). Null is an empty record.
template <class J, class T, class F>
Status DecodeRecord(const J& j, std::string_view type, T& out, F fill) {
  BASE_TRY(CheckObject(j, type));
  if (IsNullV(j)) return {};
  Status err;
  Fields<J> in(j, &err);
  fill(in, out);
  return err;
}

// The same through the record's WireFields.
template <class J, class T>
Status DecodeFields(const J& j, T& out, std::string_view type) {
  return DecodeRecord(j, type, out, [](Fields<J>& in, T& v) { FieldDecoder<J>::fill(in, v); });
}

// The record as an object with its members in declared order.
template <class T>
nlohmann::ordered_json EncodeFields(const T& v) {
  return FieldEncoder::Encode(v);
}

}  // namespace viza::base::wire
