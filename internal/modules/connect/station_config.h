// The store's viza configuration as the cloud sends it (GET
// "/v1/api/viza/config/"): stations with their printer assignments and host
// tills, the station printing settings, this till's device record and the
// store's identity and time zone, with the JSON forms the station routing
// stores. The tax ruleset, receipt profile and logo travel inside the same
// answer (their records are in tax_ruleset.h, receipt_profile.h and
// receipt_logo.h).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/connect/receipt_logo.h"
#include "internal/modules/connect/receipt_profile.h"
#include "internal/modules/connect/tax_ruleset.h"

namespace viza::connect {

inline constexpr std::string_view kRoleTicket = "ticket";
inline constexpr std::string_view kRoleReceipt = "receipt";
inline constexpr std::string_view kStationModeDistributed = "distributed";
inline constexpr std::string_view kFailoverAuto = "auto";
inline constexpr std::string_view kFailoverPrompt = "prompt";

// One printer of a station.
struct PrinterAssignment {
  std::string PrinterID;
  std::string Name;  // omitted when empty
  std::string Role;
  int64_t Priority = 0;        // lower is preferred
  std::string VizaDeviceID;    // the till the printer is attached to; omitted when empty
  std::string VizaDeviceName;  // omitted when empty

  friend bool operator==(const PrinterAssignment&, const PrinterAssignment&) = default;
};

struct StationConfig {
  std::string ID;  // a number or a string on the wire, held as its text
  std::string Name;
  std::vector<PrinterAssignment> Printers;  // in the cloud's order
  std::string HostDeviceID;                 // omitted when empty
  std::string HostDeviceName;               // omitted when empty

  friend bool operator==(const StationConfig&, const StationConfig&) = default;
};

struct StationPrintingConfig {
  std::string Mode;     // "distributed" lets other tills print station tickets
  std::string Trigger;  // carried, not acted on
  std::string FailoverMode;
  int64_t FailoverTimeoutSeconds = 0;

  // "auto" when the failover mode is exactly "auto", else "prompt".
  std::string EffectiveFailoverMode() const;

  friend bool operator==(const StationPrintingConfig&, const StationPrintingConfig&) = default;
};

// As the member, and "prompt" when the settings are absent.
std::string EffectiveFailoverMode(const std::optional<StationPrintingConfig>& settings);

struct VizaConfig {
  std::optional<ReceiptProfile> Profile;  // "receipt_profile", absent when omitted
  int64_t StoreID = 0;
  std::string StoreName;
  std::string Currency;
  std::string CountryCode;
  std::string Timezone;           // an IANA zone name
  std::optional<MediaItem> Logo;  // "logo", absent when null or omitted
  std::vector<StationConfig> Stations;
  std::optional<TaxRulesetWire> Tax;  // "tax", absent when omitted
  std::optional<VizaDeviceInfo> Device;
  std::optional<StationPrintingConfig> StationPrinting;
};

// The route of a station's tickets.
struct StationRoute {
  std::optional<StationConfig> Station;  // absent when no station has the id
  std::string TicketPrinterID;
  std::string HostDeviceID;
  std::string HostDeviceName;
};

// A station that a till hosts, as the window lists it.
struct HostedStation {
  std::string StationName;
  std::string PrinterName;

  friend bool operator==(const HostedStation&, const HostedStation&) = default;
};

// Decoding of the cloud's records. Errors are the decoder's
// ("json: cannot unmarshal ...", "parse json: ...").
base::Result<VizaConfig> DecodeVizaConfig(const base::JSONValue& v);
base::Result<VizaConfig> ParseVizaConfig(std::string_view text);
base::Result<std::vector<PrinterAssignment>> ParsePrinterAssignments(std::string_view text);

// The printers column: a JSON array of assignments with the wire keys.
std::string MarshalPrinterAssignments(const std::vector<PrinterAssignment>& printers);

// The stored hosting data: "device" and "station_printing", each omitted
// when absent ("{}" when both are).
struct StationHostingCache {
  std::optional<VizaDeviceInfo> Device;
  std::optional<StationPrintingConfig> StationPrinting;
};
std::string MarshalStationHostingCache(const StationHostingCache& cache);
base::Result<StationHostingCache> ParseStationHostingCache(std::string_view text);

// The best assignment of a station for a role: the lowest priority among the
// printers with that role, else among all printers, the first on ties;
// nullptr when the station has no printers.
const PrinterAssignment* BestAssignment(const StationConfig& station, std::string_view role);

}  // namespace viza::connect
