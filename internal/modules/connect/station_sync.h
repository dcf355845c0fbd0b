// StationSync: the till's copy of the store's viza configuration. It fetches
// the configuration from the cloud, holds it in memory for lock-cheap routing
// queries (which printer prints a station's tickets, which till hosts it) and
// stores every piece in the database so that routing keeps working after a
// restart without the cloud.
//
// Sync also prepares the receipt logo and stores the tax ruleset and the
// receipt profile; Hydrate reloads them.
//
// Thread-safety: every method may be called from any thread. The queries take
// the read lock only to copy; Sync fetches and downloads outside any lock.
// Syncs may overlap; their fetches run side by side, while each one's swap
// and storage steps run one sync at a time, so the held copy and the stored
// copy end on the same configuration.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/connect/station_config.h"
#include "internal/modules/connect/stations.h"
#include "internal/modules/print/cloud/cloud_handler.h"
#include "internal/store/store.h"

namespace viza::connect {

class APIClient;

struct StationSyncOptions {
  // Downloads and prepares a receipt logo; fetchReceiptLogo when empty.
  ReceiptLogoFetch fetchLogo;
};

class StationSync : public print::StationPrinterResolver, public StationDirectory {
 public:
  using Options = StationSyncOptions;

  // api and db may be null (no cloud, no database); both outlive this.
  StationSync(APIClient* api, store::Store* db, base::Logger logger, Options options = {});

  base::Status Sync(const base::Context& ctx) override;
  base::Status Hydrate(const base::Context& ctx);

  std::vector<StationConfig> GetStations() const override;
  std::optional<VizaConfig> GetConfig() const;
  std::optional<StationConfig> FindStation(std::string_view stationID) const override;
  std::string FindPrinterForStation(std::string_view stationID, std::string_view role) override;
  StationRoute RouteStation(std::string_view stationID) const override;
  std::vector<HostedStation> HostedStations(std::string_view deviceID) const;
  std::string DeviceID() const;
  std::optional<StationPrintingConfig> StationPrinting() const override;
  bool DistributedPrinting() const;
  // The held tax ruleset when it is enabled.
  std::optional<TaxRulesetWire> GetTaxRuleset() const override;
  // The held configuration's receipt profile.
  std::optional<connect::ReceiptProfile> ReceiptProfile() const override;

 private:
  void apply(const base::Context& ctx, VizaConfig cfg);
  base::Status persistStations(const base::Context& ctx, const std::vector<StationConfig>& list);
  void applyTimezone(const base::Context& ctx, const std::string& zone);
  void hydrateTimezone(const base::Context& ctx);
  void hydrateHosting(const base::Context& ctx);
  void hydrateReceiptProfile(const base::Context& ctx);

  APIClient* api_;
  store::Store* db_;
  base::Logger logger_;
  Options options_;

  std::mutex applyMu_;  // one sync's swap and storage at a time
  mutable std::shared_mutex mu_;
  std::vector<StationConfig> stations_;
  std::optional<VizaConfig> config_;
  std::optional<TaxRulesetWire> taxRuleset_;
};

}  // namespace viza::connect
