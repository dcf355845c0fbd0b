/*
 * Turns a weight reading into JSON and back. ToJSON writes the text directly and to_json builds a
 * JSON value, so a change to the keys or the time format has to be made in both, and in from_json.
 */
#include "internal/modules/scale/driver.h"

#include "internal/base/json.h"

namespace viza::scale {

std::string ToJSON(const WeightReading& r) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("value").Double(r.Value);
  w.Key("unit").String(r.Unit);
  w.Key("status").String(r.Status);
  w.Key("timestamp").String(base::FormatRFC3339(r.Timestamp, base::TimeFraction::kTrimmed));
  w.EndObject();
  // Readings are finite by construction; a writer fault leaves an empty
  // object rather than half a document.
  return w.Finish().value_or(std::string("{}"));
}

void to_json(nlohmann::json& j, const WeightReading& r) {
  j = nlohmann::json{{"value", r.Value},
                     {"unit", r.Unit},
                     {"status", r.Status},
                     {"timestamp", base::FormatRFC3339(r.Timestamp, base::TimeFraction::kTrimmed)}};
}

void from_json(const nlohmann::json& j, WeightReading& r) {
  // Starting from an empty reading keeps old values of r from surviving where a key is missing. A
  // key of the wrong type counts as missing: a value of "12" in quotes leaves 0.
  r = WeightReading{};
  if (auto v = j.find("value"); v != j.end() && v->is_number()) r.Value = v->get<double>();
  if (auto v = j.find("unit"); v != j.end() && v->is_string()) r.Unit = v->get<std::string>();
  if (auto v = j.find("status"); v != j.end() && v->is_string()) r.Status = v->get<std::string>();
  if (auto v = j.find("timestamp"); v != j.end() && v->is_string()) {
    // A time that does not parse leaves the zero time and raises no error.
    if (auto t = base::ParseRFC3339(v->get<std::string>()); t.ok()) r.Timestamp = *t;
  }
}

}  // namespace viza::scale
