#include "internal/modules/connect/api_types.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/sysinfo.h"

namespace viza::connect {

namespace wire {

const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = base::FindMember(j, key);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

std::string Text(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  return m == nullptr ? std::string() : m->get<std::string>();
}

int64_t Int(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return 0;
  if (m->is_number_float()) {
    throw nlohmann::json::type_error::create(
        302, "cannot read " + std::string(key) + " as an integer: " + m->dump(), m);
  }
  return m->get<int64_t>();
}

bool Bool(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  return m == nullptr ? false : m->get<bool>();
}

}  // namespace wire

namespace {

void RequireObject(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object() && !j.is_null()) {
    throw nlohmann::json::type_error::create(
        302, "cannot read " + std::string(what) + " from " + std::string(j.type_name()), &j);
  }
}

template <class T>
std::vector<T> List(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = wire::Member(j, key);
  if (m == nullptr) return {};
  return m->get<std::vector<T>>();
}

}  // namespace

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

void from_json(const nlohmann::json& j, PairResponseDevice& v) {
  RequireObject(j, "device");
  v.ID = wire::Text(j, "id");
  v.Store = wire::Int(j, "store");
  v.Name = wire::Text(j, "name");
}

void from_json(const nlohmann::json& j, PairResponse& v) {
  RequireObject(j, "pair response");
  if (const nlohmann::json* d = wire::Member(j, "device")) v.Device = d->get<PairResponseDevice>();
  v.AccessToken = wire::Text(j, "access_token");
  v.RefreshToken = wire::Text(j, "refresh_token");
}

void to_json(nlohmann::json& j, const RefreshTokenRequest& v) {
  j = nlohmann::json{{"device_id", v.DeviceID}, {"refresh_token", v.RefreshToken}};
}

void from_json(const nlohmann::json& j, RefreshTokenResponse& v) {
  RequireObject(j, "token refresh response");
  v.AccessToken = wire::Text(j, "access_token");
  v.RefreshToken = wire::Text(j, "refresh_token");
  v.ExpiresIn = wire::Int(j, "expires_in");
}

void to_json(nlohmann::json& j, const VizaDeviceInfo& v) {
  j = nlohmann::json{{"id", v.ID}, {"name", v.Name}};
}

void from_json(const nlohmann::json& j, VizaDeviceInfo& v) {
  RequireObject(j, "device");
  // The cloud sends the id as a number or as text.
  const nlohmann::json* id = wire::Member(j, "id");
  v.ID = id == nullptr ? std::string() : id->get<FlexID>().String();
  v.Name = wire::Text(j, "name");
}

void from_json(const nlohmann::json& j, HeartbeatResponse& v) {
  RequireObject(j, "heartbeat response");
  v.OK = wire::Bool(j, "ok");
  if (const nlohmann::json* d = wire::Member(j, "device")) {
    v.Device = d->get<VizaDeviceInfo>();
  } else {
    v.Device.reset();
  }
}

void from_json(const nlohmann::json& j, RelayTargetDevice& v) {
  RequireObject(j, "target device");
  v.ID = wire::Text(j, "id");
  v.Name = wire::Text(j, "name");
  v.Online = wire::Bool(j, "online");
}

void to_json(nlohmann::json& j, const PrinterStatus& v) {
  j = nlohmann::json{{"printer_id", v.PrinterID}, {"status", v.Status}};
  if (!v.StatusText.empty()) j["status_text"] = v.StatusText;
}

void to_json(nlohmann::json& j, const RegisterPrinterRequest& v) {
  j = nlohmann::json{{"name", v.Name},
                     {"address", v.Address},
                     {"driver", v.Driver},
                     {"printer_type", v.PrinterType},
                     {"connection", v.Connection}};
  if (!v.Capabilities.empty()) j["capabilities"] = nlohmann::json::parse(v.Capabilities);
}

void from_json(const nlohmann::json& j, RegisterPrinterResponse& v) {
  RequireObject(j, "printer registration");
  if (const nlohmann::json* id = wire::Member(j, "id")) {
    v.ID = id->get<FlexID>();
  } else {
    v.ID = FlexID();
  }
  v.Created = wire::Bool(j, "created");
}

void from_json(const nlohmann::json& j, OperatingDay& v) {
  RequireObject(j, "day schedule");
  v.Day = static_cast<int>(wire::Int(j, "day"));
  v.IsClosed = wire::Bool(j, "is_closed");
  v.OpenTime = wire::Text(j, "open_time");
  v.CloseTime = wire::Text(j, "close_time");
}

void from_json(const nlohmann::json& j, OperatingSpecial& v) {
  RequireObject(j, "special hours");
  v.Date = wire::Text(j, "date");
  v.IsClosed = wire::Bool(j, "is_closed");
  v.OpenTime = wire::Text(j, "open_time");
  v.CloseTime = wire::Text(j, "close_time");
}

void from_json(const nlohmann::json& j, OperatingHours& v) {
  RequireObject(j, "operating hours");
  v.IsActive = wire::Bool(j, "is_active");
  v.Is24Hours = wire::Bool(j, "is_24_hours");
  v.IsByAppointment = wire::Bool(j, "is_by_appointment");
  v.DaySchedules = List<OperatingDay>(j, "day_schedules");
  v.SpecialHours = List<OperatingSpecial>(j, "special_hours");
  v.Timezone = wire::Text(j, "timezone");
  v.IsOpenNow = wire::Bool(j, "is_open_now");
  v.GraceMinutes = static_cast<int>(wire::Int(j, "alert_grace_minutes"));
}

void from_json(const nlohmann::json& j, ShippingLabelListItem& v) {
  RequireObject(j, "shipping label");
  v.ShipmentPublicID = wire::Text(j, "shipment_public_id");
  v.TrackingNumber = wire::Text(j, "tracking_number");
  v.Carrier = wire::Text(j, "carrier");
  v.CreatedAt = wire::Text(j, "created_at");
  v.Printed = wire::Bool(j, "printed");
}

void from_json(const nlohmann::json& j, ShippingLabelOut& v) {
  RequireObject(j, "shipping label");
  v.ShipmentPublicID = wire::Text(j, "shipment_public_id");
  v.LabelFormat = wire::Text(j, "label_format");
  v.LabelZPL = wire::Text(j, "label_zpl");
  v.LabelURL = wire::Text(j, "label_url");
  v.TrackingNumber = wire::Text(j, "tracking_number");
}

bool IsZPL(const ShippingLabelOut* label) {
  return label != nullptr && label->LabelFormat == "zpl" && !label->LabelZPL.empty();
}

}  // namespace viza::connect
