/*
 * Turns the cloud's configuration answer and the stored printer and hosting texts into records,
 * and writes the stored forms back to JSON. Text is first parsed into a JSONValue, then a decoder
 * for each record reads its members, and the first error ends the whole decode and goes to the
 * caller. The configuration and the hosting cache share their device and station printing
 * decoders, and the writers spell the same keys, so a key must change in both places.
 * BestAssignment then picks a printer from a decoded station.
 */
#include "internal/modules/connect/station_config.h"

#include "internal/base/json_read.h"
#include "internal/modules/connect/api_error.h"

namespace viza::connect {

namespace wire = base::wire;

namespace {

using base::JSONValue;

// Reads both the cloud's printers and the stored printers column, so a key renamed here must be
// renamed in MarshalPrinterAssignments too, or stored assignments no longer read back in full.
base::Status DecodeAssignment(const JSONValue& v, PrinterAssignment& out) {
  BASE_TRY(wire::CheckObject(v, "PrinterAssignment"));
  BASE_TRY(wire::ReadString(v, "printer_id", out.PrinterID));
  BASE_TRY(wire::ReadString(v, "name", out.Name));
  BASE_TRY(wire::ReadString(v, "role", out.Role));
  BASE_TRY(wire::ReadInt(v, "priority", out.Priority));
  BASE_TRY(wire::ReadString(v, "viza_device_id", out.VizaDeviceID));
  BASE_TRY(wire::ReadString(v, "viza_device_name", out.VizaDeviceName));
  return {};
}

// Expects a fresh record: printers are appended, so a reused one would keep its old entries. One
// printer that fails to decode fails the whole station.
base::Status DecodeStation(const JSONValue& v, StationConfig& out) {
  BASE_TRY(wire::CheckObject(v, "StationConfig"));
  BASE_TRY(ReadFlexID(v, "id", out.ID));
  BASE_TRY(wire::ReadString(v, "name", out.Name));
  BASE_TRY(wire::ReadList(v, "printers", [&](const JSONValue& item) -> base::Status {
    PrinterAssignment p;
    BASE_TRY(DecodeAssignment(item, p));
    out.Printers.push_back(std::move(p));
    return {};
  }));
  BASE_TRY(wire::ReadString(v, "host_device_id", out.HostDeviceID));
  BASE_TRY(wire::ReadString(v, "host_device_name", out.HostDeviceName));
  return {};
}

// An optional record member: absent when missing or null.
template <class T, class F>
base::Status ReadRecord(const JSONValue& obj, std::string_view key, std::optional<T>& out,
                        F decode) {
  const JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) {
    out.reset();
    return {};
  }
  // Decoded into a local first, so that a failure leaves out as it was instead of half filled.
  T rec;
  BASE_TRY(decode(*v, rec));
  out = std::move(rec);
  return {};
}

base::Status DecodeDevice(const JSONValue& v, VizaDeviceInfo& out) {
  BASE_TRY(wire::CheckObject(v, "VizaDeviceInfo"));
  BASE_TRY(wire::ReadString(v, "id", out.ID));
  BASE_TRY(wire::ReadString(v, "name", out.Name));
  return {};
}

// The words are taken as sent, without a check against the known ones; EffectiveFailoverMode
// settles unknown failover modes later.
base::Status DecodeStationPrinting(const JSONValue& v, StationPrintingConfig& out) {
  BASE_TRY(wire::CheckObject(v, "StationPrintingConfig"));
  BASE_TRY(wire::ReadString(v, "mode", out.Mode));
  BASE_TRY(wire::ReadString(v, "trigger", out.Trigger));
  BASE_TRY(wire::ReadString(v, "failover_mode", out.FailoverMode));
  BASE_TRY(wire::ReadInt(v, "failover_timeout_seconds", out.FailoverTimeoutSeconds));
  return {};
}

// A member read by its record's own JSON reader; absent when missing or null.
template <class T>
base::Status ReadTyped(const JSONValue& obj, std::string_view key, std::optional<T>& out,
                       std::string_view type) {
  const JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) {
    out.reset();
    return {};
  }
  // Checked before the record's reader runs, so that a list or a string is reported under its key
  // and expected type.
  if (!v->IsObject()) return wire::TypeError(key, *v, type);
  // The record readers take an nlohmann::json and not a JSONValue, so the raw text of this member
  // is parsed a second time.
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(v->Raw()));
  T rec;
  // The type of rec selects the DecodeJSON overload, so using this template with a new record type
  // needs a matching reader.
  BASE_TRY(DecodeJSON(j, rec));
  out = std::move(rec);
  return {};
}

void WriteDevice(base::JSONWriter& w, const VizaDeviceInfo& d) {
  w.BeginObject().Key("id").String(d.ID).Key("name").String(d.Name).EndObject();
}

// Writes all four keys even when they are empty or zero, unlike the optional keys of a printer
// assignment.
void WriteStationPrinting(base::JSONWriter& w, const StationPrintingConfig& s) {
  w.BeginObject()
      .Key("mode")
      .String(s.Mode)
      .Key("trigger")
      .String(s.Trigger)
      .Key("failover_mode")
      .String(s.FailoverMode)
      .Key("failover_timeout_seconds")
      .Int(s.FailoverTimeoutSeconds)
      .EndObject();
}

// The writers here only write valid sequences of valid values.
std::string Finish(base::JSONWriter& w) {
  auto text = w.Finish();
  // The callers return plain strings and have no way to pass on an error, so a failed writer would
  // yield the text null.
  return text.ok() ? std::move(text).value() : std::string("null");
}

}  // namespace

// The comparison is exact, so "Auto" and an empty mode both give "prompt".
std::string StationPrintingConfig::EffectiveFailoverMode() const {
  return FailoverMode == kFailoverAuto ? std::string(kFailoverAuto) : std::string(kFailoverPrompt);
}

std::string EffectiveFailoverMode(const std::optional<StationPrintingConfig>& settings) {
  return settings ? settings->EffectiveFailoverMode() : std::string(kFailoverPrompt);
}

// Members are read in a fixed order and the first bad one decides the error. There is no partial
// result: one malformed printer or receipt profile rejects the whole configuration.
base::Result<VizaConfig> DecodeVizaConfig(const JSONValue& v) {
  BASE_TRY(wire::CheckObject(v, "VizaConfig"));
  VizaConfig c;
  BASE_TRY(ReadTyped(v, "receipt_profile", c.Profile, "ReceiptProfile"));
  BASE_TRY(wire::ReadInt(v, "store_id", c.StoreID));
  BASE_TRY(wire::ReadString(v, "store_name", c.StoreName));
  BASE_TRY(wire::ReadString(v, "currency", c.Currency));
  BASE_TRY(wire::ReadString(v, "country_code", c.CountryCode));
  BASE_TRY(wire::ReadString(v, "timezone", c.Timezone));
  BASE_TRY(ReadTyped(v, "logo", c.Logo, "MediaItem"));
  BASE_TRY(wire::ReadList(v, "stations", [&](const JSONValue& item) -> base::Status {
    StationConfig s;
    BASE_TRY(DecodeStation(item, s));
    c.Stations.push_back(std::move(s));
    return {};
  }));
  BASE_TRY(ReadTyped(v, "tax", c.Tax, "TaxRulesetWire"));
  BASE_TRY(ReadRecord(v, "device", c.Device, DecodeDevice));
  BASE_TRY(ReadRecord(v, "station_printing", c.StationPrinting, DecodeStationPrinting));
  return c;
}

base::Result<VizaConfig> ParseVizaConfig(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(text));
  return DecodeVizaConfig(v);
}

base::Result<std::vector<PrinterAssignment>> ParsePrinterAssignments(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(text));
  // A null is let through along with arrays. An object is reported as "cannot unmarshal object", a
  // number or a string as "cannot unmarshal value".
  if (!v.IsArray() && !v.IsNull()) {
    return base::Error("json: cannot unmarshal " + std::string(v.IsObject() ? "object" : "value") +
                       " into value of type []PrinterAssignment");
  }
  std::vector<PrinterAssignment> out;
  for (const JSONValue& item : v.Items()) {
    PrinterAssignment p;
    BASE_TRY(DecodeAssignment(item, p));
    out.push_back(std::move(p));
  }
  return out;
}

std::string MarshalPrinterAssignments(const std::vector<PrinterAssignment>& printers) {
  base::JSONWriter w;
  w.BeginArray();
  for (const PrinterAssignment& p : printers) {
    // The id, role and priority are written even when empty or 0; the keys under a condition below
    // are left out when empty.
    w.BeginObject().Key("printer_id").String(p.PrinterID);
    if (!p.Name.empty()) w.Key("name").String(p.Name);
    w.Key("role").String(p.Role).Key("priority").Int(p.Priority);
    if (!p.VizaDeviceID.empty()) w.Key("viza_device_id").String(p.VizaDeviceID);
    if (!p.VizaDeviceName.empty()) w.Key("viza_device_name").String(p.VizaDeviceName);
    w.EndObject();
  }
  w.EndArray();
  return Finish(w);
}

// An absent part leaves no key, and ReadRecord turns a missing key into an absent optional, so
// absence survives the round trip.
std::string MarshalStationHostingCache(const StationHostingCache& cache) {
  base::JSONWriter w;
  w.BeginObject();
  if (cache.Device) {
    w.Key("device");
    WriteDevice(w, *cache.Device);
  }
  if (cache.StationPrinting) {
    w.Key("station_printing");
    WriteStationPrinting(w, *cache.StationPrinting);
  }
  w.EndObject();
  return Finish(w);
}

base::Result<StationHostingCache> ParseStationHostingCache(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(text));
  BASE_TRY(wire::CheckObject(v, "stationHostingCache"));
  StationHostingCache c;
  BASE_TRY(ReadRecord(v, "device", c.Device, DecodeDevice));
  BASE_TRY(ReadRecord(v, "station_printing", c.StationPrinting, DecodeStationPrinting));
  return c;
}

// The result points into station.Printers, so it is valid only while that station lives and its
// list is unchanged.
const PrinterAssignment* BestAssignment(const StationConfig& station, std::string_view role) {
  const PrinterAssignment* best = nullptr;
  for (const PrinterAssignment& p : station.Printers) {
    // The strict comparison keeps the earlier printer on a tie: priorities 2, 1, 1 within the role
    // give the second printer.
    if (p.Role == role && (best == nullptr || p.Priority < best->Priority)) best = &p;
  }
  if (best != nullptr) return best;
  // No printer has the role, so best is still null and the role is now ignored. For role "receipt"
  // and two ticket printers with priorities 3 and 1, the one with 1 is returned.
  for (const PrinterAssignment& p : station.Printers) {
    if (best == nullptr || p.Priority < best->Priority) best = &p;
  }
  return best;
}

}  // namespace viza::connect
