// StationDirectory: what other packages read of the store's station
// configuration (which printer and till serve a station, the station
// printing settings, the tax ruleset, the receipt profile), and the one
// thing they may ask of it, a fresh sync. StationSync meets it; the cloud
// link hands it out.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/modules/connect/station_config.h"

namespace viza::connect {

class StationDirectory {
 public:
  virtual ~StationDirectory() = default;

  // Fetches the configuration from the cloud and keeps it.
  virtual base::Status Sync(const base::Context& ctx) = 0;

  virtual std::vector<StationConfig> GetStations() const = 0;
  virtual std::optional<StationConfig> FindStation(std::string_view stationID) const = 0;
  virtual std::string FindPrinterForStation(std::string_view stationID, std::string_view role) = 0;
  virtual StationRoute RouteStation(std::string_view stationID) const = 0;
  virtual std::optional<StationPrintingConfig> StationPrinting() const = 0;
  // The held tax ruleset when it is enabled.
  virtual std::optional<TaxRulesetWire> GetTaxRuleset() const = 0;
  // The held configuration's receipt profile.
  virtual std::optional<connect::ReceiptProfile> ReceiptProfile() const = 0;
};

}  // namespace viza::connect
