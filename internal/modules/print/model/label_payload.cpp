#include "internal/modules/print/model/label_payload.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/modules/print/model/json_fields.h"

namespace viza::print {

namespace {

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decodes standard base64; stops at padding or the first foreign character.
std::string Unbase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = kB64.find(c);
    if (v == std::string_view::npos) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

using Json = nlohmann::json;

std::string ReadStr(const Json& obj, std::string_view key) {
  const Json* v = base::FindMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

base::Result<std::string> MarshalLabelPayload(const LabelPayload& p) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("_print");
  WriteAttributionJSON(w, p.Attribution);
  w.Key("ProductName").String(p.ProductName);
  w.Key("Price").String(p.Price);
  w.Key("Description").String(p.Description);
  if (p.LogoImage.empty()) {
    w.Key("LogoImage").Null();
  } else {
    w.Key("LogoImage").String(Base64(p.LogoImage));
  }
  w.Key("BarcodeType").String(p.BarcodeType);
  w.Key("BarcodeData").String(p.BarcodeData);
  w.Key("BatchNumber").String(p.BatchNumber);
  w.Key("PrintDate").String(p.PrintDate);
  w.EndObject();
  return w.Finish();
}

LabelPayload UnmarshalLabelPayload(std::string_view json) {
  LabelPayload p;
  auto parsed = base::ParseJSON(json);
  if (!parsed.ok() || !parsed->is_object()) return p;
  const Json& obj = *parsed;
  // The attribution is read as strictly as a receipt's: one value of the
  // wrong type drops it whole rather than leaving a mix.
  if (const Json* a = base::FindMember(obj, "_print"); a != nullptr && a->is_object()) {
    base::Status err;
    internal::JSONFields in(*a, "_print.", &err);
    Attribution read;
    internal::ReadAttribution(in, read);
    if (err.ok()) p.Attribution = std::move(read);
  }
  p.ProductName = ReadStr(obj, "ProductName");
  p.Price = ReadStr(obj, "Price");
  p.Description = ReadStr(obj, "Description");
  p.LogoImage = Unbase64(ReadStr(obj, "LogoImage"));
  p.BarcodeType = ReadStr(obj, "BarcodeType");
  p.BarcodeData = ReadStr(obj, "BarcodeData");
  p.BatchNumber = ReadStr(obj, "BatchNumber");
  p.PrintDate = ReadStr(obj, "PrintDate");
  return p;
}

base::Result<std::string> MarshalLabelSpec(const LabelSpec& s) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("WidthMM").Double(s.WidthMM);
  w.Key("HeightMM").Double(s.HeightMM);
  w.Key("DPI").Int(s.DPI);
  w.Key("Layout").String(s.Layout);
  w.EndObject();
  return w.Finish();
}

LabelSpec UnmarshalLabelSpec(std::string_view json) {
  LabelSpec s;
  auto parsed = base::ParseJSON(json);
  if (!parsed.ok() || !parsed->is_object()) return s;
  const Json& obj = *parsed;
  if (const Json* v = base::FindMember(obj, "WidthMM"); v != nullptr && v->is_number()) {
    s.WidthMM = v->get<double>();
  }
  if (const Json* v = base::FindMember(obj, "HeightMM"); v != nullptr && v->is_number()) {
    s.HeightMM = v->get<double>();
  }
  if (const Json* v = base::FindMember(obj, "DPI"); v != nullptr && v->is_number_integer()) {
    s.DPI = v->get<int>();
  }
  s.Layout = ReadStr(obj, "Layout");
  return s;
}

}  // namespace viza::print
