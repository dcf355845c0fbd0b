#include "internal/modules/print/model/label_payload.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/modules/print/model/json_fields.h"

namespace viza::print {

namespace {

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
    w.Key("LogoImage").String(base::Base64Encode(p.LogoImage));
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
  // A logo that is not valid Base64 is left out rather than half decoded.
  p.LogoImage = base::Base64Decode(ReadStr(obj, "LogoImage")).value_or(std::string());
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
