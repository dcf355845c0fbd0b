/*
 * Maps the records of the device's cloud endpoints to and from JSON. Most answers are decoded by
 * DecodeFields from a WireFields list of keys and members; those whose id may be a number or text
 * go through DecodeRecord with a hand-written reader that calls ReadFlexID. Requests are built the
 * other way by to_json functions, which leave out some optional members when they are empty.
 * NewPairRequest and IsZPL are the two helpers that work on the records themselves.
 */
#include "internal/modules/connect/api_types.h"

#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/platform/sysinfo.h"

namespace viza::connect {

namespace wire = base::wire;

// The constraint on T picks the overload for a record, and the io passed in decides what is done
// with each pair. The ID is a plain string member here, so ReadFlexID takes no part as it does in
// readDevice.
template <class IO, wire::Is<PairResponseDevice> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("store", v.Store);
  io("name", v.Name);
}

template <class IO, wire::Is<PairResponse> T>
void WireFields(IO& io, T& v) {
  // The device is a record of its own, described by the list above.
  io("device", v.Device);
  io("access_token", v.AccessToken);
  io("refresh_token", v.RefreshToken);
}

template <class IO, wire::Is<RefreshTokenResponse> T>
void WireFields(IO& io, T& v) {
  io("access_token", v.AccessToken);
  io("refresh_token", v.RefreshToken);
  io("expires_in", v.ExpiresIn);
}

template <class IO, wire::Is<RelayTargetDevice> T>
void WireFields(IO& io, T& v) {
  io("id", v.ID);
  io("name", v.Name);
  io("online", v.Online);
}

template <class IO, wire::Is<OperatingDay> T>
void WireFields(IO& io, T& v) {
  io("day", v.Day);
  io("is_closed", v.IsClosed);
  io("open_time", v.OpenTime);
  io("close_time", v.CloseTime);
}

template <class IO, wire::Is<OperatingSpecial> T>
void WireFields(IO& io, T& v) {
  io("date", v.Date);
  io("is_closed", v.IsClosed);
  io("open_time", v.OpenTime);
  io("close_time", v.CloseTime);
}

// The two lists hold OperatingDay and OperatingSpecial records, which have their own field lists
// above. A day is keyed by number, a special by its date text.
template <class IO, wire::Is<OperatingHours> T>
void WireFields(IO& io, T& v) {
  io("is_active", v.IsActive);
  io("is_24_hours", v.Is24Hours);
  io("is_by_appointment", v.IsByAppointment);
  io("day_schedules", v.DaySchedules);
  io("special_hours", v.SpecialHours);
  io("timezone", v.Timezone);
  io("is_open_now", v.IsOpenNow);
  io("alert_grace_minutes", v.GraceMinutes);
}

template <class IO, wire::Is<ShippingLabelListItem> T>
void WireFields(IO& io, T& v) {
  io("shipment_public_id", v.ShipmentPublicID);
  io("tracking_number", v.TrackingNumber);
  io("carrier", v.Carrier);
  io("created_at", v.CreatedAt);
  io("printed", v.Printed);
}

template <class IO, wire::Is<ShippingLabelOut> T>
void WireFields(IO& io, T& v) {
  io("shipment_public_id", v.ShipmentPublicID);
  io("label_format", v.LabelFormat);
  io("label_zpl", v.LabelZPL);
  io("label_url", v.LabelURL);
  io("tracking_number", v.TrackingNumber);
}

namespace {

using Reader = wire::Fields<nlohmann::json>;

// The cloud sends the device's id as a number or as text.
void readDevice(Reader& in, VizaDeviceInfo& v) {
  // The callback ignores the value it is handed and looks the key up again in the object, because
  // ReadFlexID works on a record and a key. The number 7 and the text "7" both end as "7"; a null
  // id leaves v.ID as it was.
  in.Custom("id", [&](const nlohmann::json&, std::string_view) {
    return ReadFlexID(in.Object(), "id", v.ID);
  });
  in.Str("name", v.Name);
}

}  // namespace

// The braces fill PairRequest by position, and all five members are strings, so a changed order
// here or in the struct would still compile and send values under the wrong keys. A code typed as
// "ab12" is sent as "AB12".
PairRequest NewPairRequest(std::string_view code, std::string fingerprint, std::string name) {
  return PairRequest{base::ToUpperASCII(code), std::move(fingerprint), platform::OSName(),
                     platform::ArchName(), std::move(name)};
}

void to_json(nlohmann::json& j, const PairRequest& v) {
  j = nlohmann::json{{"code", v.Code},
                     {"hardware_fingerprint", v.HardwareFingerprint},
                     {"platform", v.Platform},
                     {"arch", v.Arch},
                     {"name", v.Name}};
}

base::Status DecodeJSON(const nlohmann::json& j, PairResponse& v) {
  return wire::DecodeFields(j, v, "pair response");
}

void to_json(nlohmann::json& j, const RefreshTokenRequest& v) {
  j = nlohmann::json{{"device_id", v.DeviceID}, {"refresh_token", v.RefreshToken}};
}

base::Status DecodeJSON(const nlohmann::json& j, RefreshTokenResponse& v) {
  return wire::DecodeFields(j, v, "token refresh response");
}

// The id goes out as JSON text even if the cloud sent it as a number.
void to_json(nlohmann::json& j, const VizaDeviceInfo& v) {
  j = nlohmann::json{{"id", v.ID}, {"name", v.Name}};
}

base::Status DecodeJSON(const nlohmann::json& j, VizaDeviceInfo& v) {
  return wire::DecodeRecord(j, "device", v, readDevice);
}

base::Status DecodeJSON(const nlohmann::json& j, HeartbeatResponse& v) {
  return wire::DecodeRecord(j, "heartbeat response", v, [](Reader& in, HeartbeatResponse& h) {
    in.Bool("ok", h.OK);
    // Cleared first, so that a device from an earlier decoding into the same record cannot remain.
    // The nested reader then fills a fresh one in place.
    h.Device.reset();
    in.Nested("device", [&](Reader& sub) { readDevice(sub, h.Device.emplace()); });
  });
}

base::Status DecodeJSON(const nlohmann::json& j, RelayTargetDevice& v) {
  return wire::DecodeFields(j, v, "target device");
}

void to_json(nlohmann::json& j, const PrinterStatus& v) {
  j = nlohmann::json{{"printer_id", v.PrinterID}, {"status", v.Status}};
  // Added after the assignment above, which replaces whatever j held before.
  if (!v.StatusText.empty()) j["status_text"] = v.StatusText;
}

void to_json(nlohmann::json& j, const RegisterPrinterRequest& v) {
  j = nlohmann::json{{"name", v.Name},
                     {"address", v.Address},
                     {"driver", v.Driver},
                     {"printer_type", v.PrinterType},
                     {"connection", v.Connection}};
  // Parsed so that the capabilities are embedded as a JSON value and not as a quoted text. parse
  // throws on malformed input, so the member must be empty or hold valid JSON.
  if (!v.Capabilities.empty()) j["capabilities"] = nlohmann::json::parse(v.Capabilities);
}

base::Status DecodeJSON(const nlohmann::json& j, RegisterPrinterResponse& v) {
  return wire::DecodeRecord(j, "printer registration", v,
                            [](Reader& in, RegisterPrinterResponse& r) {
                              // Starts empty, and ReadFlexID leaves it alone for a missing or null
                              // id, so r.ID then becomes the empty FlexID whatever it held before.
                              // An id such as true gives an error status, which is handed to the
                              // reader through Accept.
                              std::string id;
                              in.Accept(ReadFlexID(in.Object(), "id", id));
                              r.ID = FlexID(std::move(id));
                              in.Bool("created", r.Created);
                            });
}

base::Status DecodeJSON(const nlohmann::json& j, OperatingHours& v) {
  return wire::DecodeFields(j, v, "operating hours");
}

base::Status DecodeJSON(const nlohmann::json& j, ShippingLabelListItem& v) {
  return wire::DecodeFields(j, v, "shipping label");
}

base::Status DecodeJSON(const nlohmann::json& j, ShippingLabelOut& v) {
  return wire::DecodeFields(j, v, "shipping label");
}

bool IsZPL(const ShippingLabelOut* label) {
  // The null check must come first, as the rest reads through the pointer. A label marked "zpl"
  // that carries just a LabelURL gives false, and so does the format "ZPL" in capitals.
  return label != nullptr && label->LabelFormat == "zpl" && !label->LabelZPL.empty();
}

}  // namespace viza::connect
