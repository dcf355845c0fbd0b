/*
 * Keeps the store's configuration in memory for routing and mirrors it in the database. After a
 * fetch, apply drops repeated station ids, swaps the in-memory copy and then writes each piece to
 * storage; after a restart, Hydrate reads those pieces back. The queries work on the held copy and
 * return values, never references into it. Two locks divide the work: applyMu_ covers a whole
 * apply, while mu_ guards the fields and is not held during database work. Where both are needed,
 * applyMu_ is taken first.
 */
#include "internal/modules/connect/station_sync.h"

#include <set>
#include <string>
#include <utility>

#include "internal/store/settings.h"
#include "internal/storetime/storetime.h"

namespace viza::connect {

namespace {

// These keys are written after a sync and read back by Hydrate. Changing one makes rows already
// stored under the old key invisible at the next restart.
constexpr std::string_view kSettingStationHosting = "station_hosting";
constexpr std::string_view kSettingStoreTimezone = "store_timezone";

}  // namespace

StationSync::StationSync(APIClient* api, store::Store* db, base::Logger logger, Options options)
    : api_(api), db_(db), logger_(std::move(logger)), options_(options) {}

// Memory is swapped before anything is stored, and a failed write is only logged. Routing
// therefore uses the new configuration at once, even when the database refuses it.
void StationSync::apply(const base::Context& ctx, VizaConfig cfg) {
  std::lock_guard apply(applyMu_);
  // The table keys stations by id: a second entry would roll the stored copy
  // back while memory kept it. The first entry is the one routing finds.
  std::set<std::string> seen;
  std::erase_if(cfg.Stations, [&](const StationConfig& s) {
    // insert reports false for an id seen before, so ids 9, 10, 9 leave 9 and 10.
    if (seen.insert(s.ID).second) return false;
    logger_.Warn("duplicate station id dropped", {{"station_id", s.ID}, {"name", s.Name}});
    return true;
  });
  {
    // The exclusive lock covers the three assignments only, so readers see the old set or the new
    // one and never wait for the database. cfg is copied, not moved, because the storage steps
    // below still read it.
    std::unique_lock lock(mu_);
    stations_ = cfg.Stations;
    taxRuleset_ = cfg.Tax;
    config_ = cfg;
  }
  if (db_ != nullptr) {
    if (auto st = persistStations(ctx, cfg.Stations); !st.ok()) {
      logger_.Warn("persist stations", {{"error", st.error()}});
    }
  }
  if (auto st = persistTaxRuleset(ctx, db_, cfg.Tax); !st.ok()) {
    logger_.Warn("persist tax ruleset", {{"error", st.error()}});
  }
  if (db_ != nullptr) {
    // Device and printing settings share one row, so hydrateHosting restores both or neither.
    const std::string hosting =
        MarshalStationHostingCache({.Device = cfg.Device, .StationPrinting = cfg.StationPrinting});
    if (auto st = store::Settings(*db_).SetString(ctx, kSettingStationHosting, hosting); !st.ok()) {
      logger_.Warn("persist station hosting", {{"error", st.error()}});
    }
  }
  if (auto st = persistReceiptProfile(ctx, db_, cfg.Profile); !st.ok()) {
    logger_.Warn("persist receipt profile", {{"error", st.error()}});
  }
  applyTimezone(ctx, cfg.Timezone);
  logger_.Debug("station config synced", {{"stations", cfg.Stations.size()}});
}

base::Status StationSync::persistStations(const base::Context& ctx,
                                          const std::vector<StationConfig>& list) {
  // Delete and inserts share one transaction. BASE_TRY returns the first error out of the lambda,
  // and the rollback then keeps the previous rows instead of a partly filled table.
  return db_->Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM stations"));
    for (const StationConfig& s : list) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO stations (station_id, name, printers, host_device_id, "
                       "host_device_name, synced_at) VALUES (?, ?, ?, ?, ?, datetime('now'))",
                       s.ID, s.Name, MarshalPrinterAssignments(s.Printers), s.HostDeviceID,
                       s.HostDeviceName));
    }
    return {};
  });
}

// The zone is tried before it is stored, so an unknown name never replaces the last one that
// worked. An empty zone means no change: both the active zone and the stored row stay.
void StationSync::applyTimezone(const base::Context& ctx, const std::string& zone) {
  if (zone.empty()) return;
  if (auto st = storetime::SetLocation(zone); !st.ok()) {
    logger_.Warn("store timezone not applied", {{"timezone", zone}, {"error", st.error()}});
    return;
  }
  if (db_ == nullptr) return;
  if (auto st = store::Settings(*db_).SetString(ctx, kSettingStoreTimezone, zone); !st.ok()) {
    logger_.Warn("persist store timezone", {{"timezone", zone}, {"error", st.error()}});
  }
}

// Stations load first because hydrateHosting copies them into the configuration it creates. The
// receipt profile comes after hosting, since a configuration it creates itself has no stations.
base::Status StationSync::Hydrate(const base::Context& ctx) {
  if (db_ == nullptr) return {};
  std::vector<StationConfig> list;
  {
    BASE_ASSIGN_OR_RETURN(
        store::Rows rows,
        db_->Query(ctx,
                   "SELECT station_id, name, printers, host_device_id, host_device_name "
                   "FROM stations"));
    while (rows.Next()) {
      StationConfig s;
      std::string printers;
      BASE_TRY(rows.Scan(s.ID, s.Name, printers, s.HostDeviceID, s.HostDeviceName));
      // An empty column means no printers. Text that does not parse drops this station alone.
      if (!printers.empty()) {
        auto parsed = ParsePrinterAssignments(printers);
        if (!parsed.ok()) {
          logger_.Warn("hydrate station: bad printers json",
                       {{"station_id", s.ID}, {"error", parsed.error()}});
          continue;
        }
        s.Printers = std::move(parsed).value();
      }
      list.push_back(std::move(s));
    }
    // Next also returns false when reading fails, so the error is checked before stations_ is
    // touched; a broken read leaves the held list as it was.
    BASE_TRY(rows.Err());
  }
  const size_t count = list.size();
  {
    std::unique_lock lock(mu_);
    stations_ = std::move(list);
  }
  {
    // The ruleset is read into a local before mu_ is taken, so queries are not blocked by the
    // database.
    auto tax = hydrateTaxRuleset(ctx, db_, logger_);
    std::unique_lock lock(mu_);
    taxRuleset_ = std::move(tax);
  }
  hydrateTimezone(ctx);
  hydrateHosting(ctx);
  hydrateReceiptProfile(ctx);
  logger_.Info("station config hydrated from db", {{"stations", count}});
  return {};
}

// A missing row is normal and stays silent. A stored zone that cannot be set is logged and leaves
// the active zone alone.
void StationSync::hydrateTimezone(const base::Context& ctx) {
  base::Result<std::optional<std::string>> stored =
      store::Settings(*db_).GetString(ctx, kSettingStoreTimezone);
  if (!stored.ok()) {
    logger_.Warn("hydrate store timezone", {{"error", stored.error()}});
    return;
  }
  if (!stored->has_value()) return;
  const std::string& zone = **stored;
  if (auto st = storetime::SetLocation(zone); !st.ok()) {
    logger_.Warn("cached store timezone not applied", {{"timezone", zone}, {"error", st.error()}});
    return;
  }
  logger_.Info("store timezone hydrated", {{"timezone", zone}});
}

void StationSync::hydrateHosting(const base::Context& ctx) {
  base::Result<std::optional<std::string>> text =
      store::Settings(*db_).GetString(ctx, kSettingStationHosting);
  if (!text.ok() || !text->has_value()) return;
  auto cache = ParseStationHostingCache(**text);
  if (!cache.ok()) {
    logger_.Warn("hydrate station hosting json", {{"error", cache.error()}});
    return;
  }
  std::unique_lock lock(mu_);
  // Without a configuration yet, a shell is made with the loaded stations, so that GetConfig and
  // GetStations agree. An existing configuration keeps its other fields.
  if (!config_) {
    config_.emplace();
    config_->Stations = stations_;
  }
  config_->Device = cache->Device;
  config_->StationPrinting = cache->StationPrinting;
}

void StationSync::hydrateReceiptProfile(const base::Context& ctx) {
  // The connect:: prefix is needed: inside the class the plain name finds this member, which hides
  // the free function.
  auto profile = connect::hydrateReceiptProfile(ctx, db_);
  if (!profile) return;
  std::unique_lock lock(mu_);
  if (!config_) config_.emplace();
  config_->Profile = std::move(*profile);
}

std::vector<StationConfig> StationSync::GetStations() const {
  std::shared_lock lock(mu_);
  return stations_;
}

std::optional<VizaConfig> StationSync::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

std::optional<StationConfig> StationSync::FindStation(std::string_view stationID) const {
  if (stationID.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const StationConfig& s : stations_) {
    if (s.ID == stationID) return s;
  }
  return std::nullopt;
}

// An empty result can mean an empty or unknown id, or a station without a usable printer. The
// printer id is copied out while the lock is still held.
std::string StationSync::FindPrinterForStation(std::string_view stationID, std::string_view role) {
  if (stationID.empty()) return {};
  std::shared_lock lock(mu_);
  for (const StationConfig& s : stations_) {
    if (s.ID != stationID) continue;
    const PrinterAssignment* best = BestAssignment(s, role);
    return best != nullptr ? best->PrinterID : std::string();
  }
  return {};
}

// Works on the copy from FindStation, so no lock is held while choosing. A station without a
// printer returns with Station set but no host, even if it names one.
StationRoute StationSync::RouteStation(std::string_view stationID) const {
  StationRoute route;
  route.Station = FindStation(stationID);
  if (!route.Station) return route;
  const StationConfig& s = *route.Station;
  const PrinterAssignment* best = BestAssignment(s, kRoleTicket);
  if (best == nullptr) return route;
  route.TicketPrinterID = best->PrinterID;
  // Id and name of the host come from the same source. A station's own host wins over its
  // printer's device, so a pair is never mixed from both.
  if (!s.HostDeviceID.empty()) {
    route.HostDeviceID = s.HostDeviceID;
    route.HostDeviceName = s.HostDeviceName;
  } else {
    route.HostDeviceID = best->VizaDeviceID;
    route.HostDeviceName = best->VizaDeviceName;
  }
  return route;
}

std::vector<HostedStation> StationSync::HostedStations(std::string_view deviceID) const {
  std::vector<HostedStation> out;
  if (deviceID.empty()) return out;
  for (const StationConfig& s : GetStations()) {
    const PrinterAssignment* best = BestAssignment(s, kRoleTicket);
    // The last branch repeats the empty HostDeviceID so that the reference binds to a living
    // string. An empty host never matches, as deviceID is not empty here.
    const std::string& host = !s.HostDeviceID.empty()
                                  ? s.HostDeviceID
                                  : (best != nullptr ? best->VizaDeviceID : s.HostDeviceID);
    if (host == deviceID) {
      out.push_back({.StationName = s.Name, .PrinterName = best != nullptr ? best->Name : ""});
    }
  }
  return out;
}

std::string StationSync::DeviceID() const {
  std::shared_lock lock(mu_);
  if (!config_ || !config_->Device) return {};
  return config_->Device->ID;
}

// No value means either that no configuration is held or that it has no printing block.
std::optional<StationPrintingConfig> StationSync::StationPrinting() const {
  std::shared_lock lock(mu_);
  if (!config_) return std::nullopt;
  return config_->StationPrinting;
}

std::optional<TaxRulesetWire> StationSync::GetTaxRuleset() const {
  std::shared_lock lock(mu_);
  // Reads taxRuleset_ and not config_->Tax, because Hydrate fills only the former.
  return EnabledTaxRuleset(taxRuleset_);
}

std::optional<ReceiptProfile> StationSync::ReceiptProfile() const {
  std::shared_lock lock(mu_);
  if (!config_) return std::nullopt;
  return config_->Profile;
}

bool StationSync::DistributedPrinting() const {
  std::shared_lock lock(mu_);
  return config_ && config_->StationPrinting &&
         config_->StationPrinting->Mode == kStationModeDistributed;
}

}  // namespace viza::connect
