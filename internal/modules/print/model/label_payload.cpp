#include "internal/modules/print/model/label_payload.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/modules/print/model/attribution_json.h"

namespace viza::print {

namespace {

using Json = nlohmann::json;

// What does not fit is skipped: a label prints with what could be read.
internal::JSONFields Lenient(const Json& obj) { return internal::JSONFields(obj, nullptr); }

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
  internal::JSONFields in = Lenient(obj);
  if (const Json* a = in.Find("_print"); a != nullptr && a->is_object()) {
    base::Status err;
    internal::JSONFields strict(*a, "_print.", &err);
    Attribution read;
    internal::ReadAttribution(strict, read);
    if (err.ok()) p.Attribution = std::move(read);
  }
  in.Str("ProductName", p.ProductName);
  in.Str("Price", p.Price);
  in.Str("Description", p.Description);
  // A logo that is not valid Base64 is left out rather than half decoded.
  std::string logo;
  in.Str("LogoImage", logo);
  p.LogoImage = base::Base64Decode(logo).value_or(std::string());
  in.Str("BarcodeType", p.BarcodeType);
  in.Str("BarcodeData", p.BarcodeData);
  in.Str("BatchNumber", p.BatchNumber);
  in.Str("PrintDate", p.PrintDate);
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
  internal::JSONFields in = Lenient(obj);
  in.Double("WidthMM", s.WidthMM);
  in.Double("HeightMM", s.HeightMM);
  in.Int("DPI", s.DPI);
  in.Str("Layout", s.Layout);
  return s;
}

}  // namespace viza::print
