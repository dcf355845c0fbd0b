/*
 * Converts an Attribution to JSON text and back. Writing streams the members in a fixed order and
 * drops certain ones when empty, while reading parses the whole text first and then looks members
 * up by name. Reading is lenient about members: a missing or wrongly typed string becomes "", so a
 * dropped member comes back as the empty string it was. A new field has to be added to both
 * directions, or it is lost in a round trip.
 */
#include "internal/modules/print/attribution.h"

#include "internal/base/json.h"

namespace viza::print {
namespace {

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

// The member's text when it is a string; "" otherwise.
std::string Text(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

StationSnapshot ReadSnapshot(const nlohmann::json& o) {
  StationSnapshot s;
  s.quality = Text(o, "quality");
  s.order_id = Text(o, "order_id");
  s.payable = Text(o, "payable");
  s.paid = Text(o, "paid");
  s.currency = Text(o, "currency");
  if (const nlohmann::json* items = base::FindMember(o, "items"); items && items->is_array()) {
    for (const nlohmann::json& it : *items) {
      // Elements that are not objects are skipped without an error, so [1, {"key":"a"}] gives one
      // line with key "a" and its other fields empty.
      if (!it.is_object()) continue;
      // The values are positional, so swapping two of these strings would still compile but fill
      // the wrong fields.
      s.items.push_back(StationEvidenceLine{Text(it, "key"), Text(it, "name"), Text(it, "quantity"),
                                            Text(it, "unit_price")});
    }
  }
  return s;
}

}  // namespace

// Leaves the writer unfinished, so a caller can nest this object inside a larger document.
void WriteAttributionJSON(base::JSONWriter& w, const Attribution& a) {
  w.BeginObject();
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
  return w.Finish();
}

base::Result<Attribution> ParseAttribution(std::string_view json) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJSON(json));
  if (!doc.is_object()) return base::Error("attribution is not a JSON object");
  Attribution a;
  // A null or array here leaves the snapshot unset, whereas {} sets one with empty fields and no
  // items.
  if (const nlohmann::json* s = base::FindMember(doc, "station_snapshot"); s && s->is_object()) {
    a.station_snapshot = ReadSnapshot(*s);
  }
  a.store_id = Text(doc, "store_id");
  a.device_id = Text(doc, "device_id");
  a.staff_id = Text(doc, "staff_id");
  a.staff_name = Text(doc, "staff_name");
  a.source = Text(doc, "source");
  a.reprint_of = Text(doc, "reprint_of");
  a.kind = Text(doc, "kind");
  a.cloud_job_id = Text(doc, "cloud_job_id");
  return a;
}

}  // namespace viza::print
