// The JSON records of the device's own cloud endpoints: pairing and token
// refresh, device identity, station ticket relay, printer registration and
// status, the offline receipt report, opening hours and shipping labels.
// Decoding is lenient as the cloud needs it: keys matched without regard to
// case, unknown keys ignored, null read as the empty value.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/connect/api_error.h"
#include "internal/modules/print/cloud/cloud_job.h"

namespace viza::connect {

struct PairRequest {
  std::string Code;
  std::string HardwareFingerprint;
  std::string Platform;
  std::string Arch;
  std::string Name;
};

// A pairing request for this machine: the code in upper case and the
// running system's own platform and architecture names.
PairRequest NewPairRequest(std::string_view code, std::string fingerprint, std::string name);

struct PairResponseDevice {
  std::string ID;
  int64_t Store = 0;
  std::string Name;
};

struct PairResponse {
  PairResponseDevice Device;
  std::string AccessToken;
  std::string RefreshToken;
};

struct RefreshTokenRequest {
  std::string DeviceID;
  std::string RefreshToken;
};

struct RefreshTokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

struct VizaDeviceInfo {
  std::string ID;
  std::string Name;
};

struct HeartbeatResponse {
  bool OK = false;
  std::optional<VizaDeviceInfo> Device;
};

struct RelayTargetDevice {
  std::string ID;
  std::string Name;
  bool Online = false;
};

// What RelayPrintJob gives the caller.
struct RelayPrintJobResponse {
  std::string Route;
  std::optional<print::CloudJob> Job;
  std::optional<RelayTargetDevice> TargetDevice;
};

struct PrinterStatus {
  std::string PrinterID;
  std::string Status;
  std::string StatusText;  // omitted when empty
};

// The body of a printer registration.
struct RegisterPrinterRequest {
  std::string Name;
  std::string Address;
  std::string Driver;
  std::string PrinterType;   // "thermal" or "a4"
  std::string Connection;    // "ipp", "tcp" or "usb"
  std::string Capabilities;  // raw JSON; left out when empty
};

struct RegisterPrinterResponse {
  FlexID ID;
  bool Created = false;
};

struct SyncReceiptJobRequest {
  std::string IdempotencyKey;
  std::string Kind;
  std::string Payload;    // raw JSON of the receipt
  std::string PrinterID;  // omitted when empty
  std::string StationID;  // omitted when empty
  std::string PrintedAt;  // RFC 3339, UTC
};

struct OperatingDay {
  int Day = 0;
  bool IsClosed = false;
  std::string OpenTime;
  std::string CloseTime;
};

struct OperatingSpecial {
  std::string Date;
  bool IsClosed = false;
  std::string OpenTime;
  std::string CloseTime;
};

struct OperatingHours {
  bool IsActive = false;
  bool Is24Hours = false;
  bool IsByAppointment = false;
  std::vector<OperatingDay> DaySchedules;
  std::vector<OperatingSpecial> SpecialHours;
  std::string Timezone;
  bool IsOpenNow = false;
  int GraceMinutes = 0;  // "alert_grace_minutes"
};

struct ShippingLabelListItem {
  std::string ShipmentPublicID;
  std::string TrackingNumber;
  std::string Carrier;
  std::string CreatedAt;
  bool Printed = false;
};

struct ShippingLabelOut {
  std::string ShipmentPublicID;
  std::string LabelFormat;
  std::string LabelZPL;
  std::string LabelURL;
  std::string TrackingNumber;
};

// True for a present label whose format is exactly "zpl" with ZPL text.
bool IsZPL(const ShippingLabelOut* label);

void to_json(nlohmann::json& j, const PairRequest& v);
base::Status DecodeJSON(const nlohmann::json& j, PairResponse& v);
void to_json(nlohmann::json& j, const RefreshTokenRequest& v);
base::Status DecodeJSON(const nlohmann::json& j, RefreshTokenResponse& v);
void to_json(nlohmann::json& j, const VizaDeviceInfo& v);
base::Status DecodeJSON(const nlohmann::json& j, VizaDeviceInfo& v);
base::Status DecodeJSON(const nlohmann::json& j, HeartbeatResponse& v);
base::Status DecodeJSON(const nlohmann::json& j, RelayTargetDevice& v);
void to_json(nlohmann::json& j, const PrinterStatus& v);
void to_json(nlohmann::json& j, const RegisterPrinterRequest& v);
base::Status DecodeJSON(const nlohmann::json& j, RegisterPrinterResponse& v);
base::Status DecodeJSON(const nlohmann::json& j, OperatingHours& v);
base::Status DecodeJSON(const nlohmann::json& j, ShippingLabelListItem& v);
base::Status DecodeJSON(const nlohmann::json& j, ShippingLabelOut& v);

}  // namespace viza::connect
