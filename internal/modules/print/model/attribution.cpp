/*
 * Converts attributions and station snapshots to JSON and back. The writers emit keys in a fixed
 * order, and one snapshot writer serves both the nested object and the standalone form. Reading
 * goes through JSONFields, looking fields up by name, and ReadAttribution is kept apart from
 * ParseAttribution so that it can also read an object inside a larger document.
 */
#include "internal/modules/print/model/attribution.h"

#include "internal/base/json.h"
#include "internal/modules/print/model/attribution_json.h"

namespace viza::print {
namespace {

using internal::JSONFields;
using Json = nlohmann::json;

// Leaves the key out for an empty value, so the stored text does not tell empty from absent.
void WriteOptional(base::JSONWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void WriteSnapshot(base::JSONWriter& w, const StationSnapshot& s) {
  w.BeginObject();
  w.Key("quality").String(s.quality);
  w.Key("order_id").String(s.order_id);
  WriteOptional(w, "payable", s.payable);
  WriteOptional(w, "paid", s.paid);
  w.Key("currency").String(s.currency);
  w.Key("items").BeginArray();
  for (const StationEvidenceLine& l : s.items) {
    w.BeginObject();
    w.Key("key").String(l.key);
    w.Key("name").String(l.name);
    w.Key("quantity").String(l.quantity);
    WriteOptional(w, "unit_price", l.unit_price);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void ReadSnapshot(JSONFields& in, StationSnapshot& s) {
  in.Str("quality", s.quality);
  in.Str("order_id", s.order_id);
  in.Str("payable", s.payable);
  in.Str("paid", s.paid);
  in.Str("currency", s.currency);
  in.List("items", s.items, [&](const Json& item, StationEvidenceLine& l) {
    // Each array element gets its own field reader, and the result of Nested is handed back to
    // List.
    return in.Nested("items", item, [&](JSONFields& li) {
      li.Str("key", l.key);
      li.Str("name", l.name);
      li.Str("quantity", l.quantity);
      li.Str("unit_price", l.unit_price);
    });
  });
}

}  // namespace

namespace internal {

void ReadAttribution(JSONFields& in, Attribution& out) {
  if (const Json* snap = in.Find("station_snapshot")) {
    // Filled in a local and moved over only when Nested succeeds, so a snapshot that cannot be
    // read leaves the field unset, not half filled.
    StationSnapshot s;
    if (in.Nested("station_snapshot", *snap, [&](JSONFields& si) { ReadSnapshot(si, s); })) {
      out.station_snapshot = std::move(s);
    }
  }
  in.Str("store_id", out.store_id);
  in.Str("device_id", out.device_id);
  in.Str("staff_id", out.staff_id);
  in.Str("staff_name", out.staff_name);
  in.Str("source", out.source);
  in.Str("reprint_of", out.reprint_of);
  in.Str("kind", out.kind);
  in.Str("cloud_job_id", out.cloud_job_id);
}

}  // namespace internal

void WriteAttributionJSON(base::JSONWriter& w, const Attribution& a) {
  w.BeginObject();
  // Without a snapshot the key is missing altogether; null is not written.
  if (a.station_snapshot) {
    w.Key("station_snapshot");
    WriteSnapshot(w, *a.station_snapshot);
  }
  w.Key("store_id").String(a.store_id);
  w.Key("device_id").String(a.device_id);
  w.Key("staff_id").String(a.staff_id);
  w.Key("staff_name").String(a.staff_name);
  w.Key("source").String(a.source);
  WriteOptional(w, "reprint_of", a.reprint_of);
  WriteOptional(w, "kind", a.kind);
  WriteOptional(w, "cloud_job_id", a.cloud_job_id);
  w.EndObject();
}

base::Result<std::string> MarshalAttribution(const Attribution& a) {
  base::JSONWriter w;
  WriteAttributionJSON(w, a);
  // Finish yields the text or the error, so a writing problem surfaces here and not at the single
  // calls.
  return w.Finish();
}

base::Result<std::string> MarshalStationSnapshot(const StationSnapshot& s) {
  base::JSONWriter w;
  WriteSnapshot(w, s);
  return w.Finish();
}

base::Result<Attribution> ParseAttribution(std::string_view json) {
  BASE_ASSIGN_OR_RETURN(Json doc, base::ParseJSON(json));
  // Valid JSON such as [] gets past the parser and is turned away here, before fields are looked
  // up.
  if (!doc.is_object()) return base::Error("attribution is not a JSON object");
  Attribution a;
  JSONFields in(doc, "", nullptr);
  // Reports nothing back, so any object is accepted from here on: {} gives an attribution with
  // every field empty.
  internal::ReadAttribution(in, a);
  return a;
}

}  // namespace viza::print
