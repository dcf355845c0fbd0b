/*
 * Copies the pairing between the configuration store and a plain struct, trimming ids on load but
 * writing them untouched on save, so an id saved with outer spaces loads back without them.
 */
#include "internal/modules/stripeterminal/config.h"

#include "internal/base/strings.h"

namespace viza::stripeterminal {

namespace {
std::string trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }
}  // namespace

// Trims again because a Config filled by hand may hold spaces: "  " counts as unpaired.
bool Config::IsPaired() const { return !base::TrimASCIISpace(ReaderID).empty(); }

Config Load(const config::Provider& p) {
  Config cfg;
  cfg.ReaderID = trimmed(p.GetString(kKeyReaderID));
  cfg.ReaderLabel = p.GetString(kKeyReaderLabel);
  cfg.LocationID = trimmed(p.GetString(kKeyLocationID));
  cfg.StoreID = trimmed(p.GetString(kKeyStoreID));
  return cfg;
}

base::Status Save(config::WritableProvider& p, const Config& cfg) {
  BASE_TRY(p.Set(kKeyReaderID, cfg.ReaderID));
  BASE_TRY(p.Set(kKeyReaderLabel, cfg.ReaderLabel));
  BASE_TRY(p.Set(kKeyLocationID, cfg.LocationID));
  BASE_TRY(p.Set(kKeyStoreID, cfg.StoreID));
  return {};
}

}  // namespace viza::stripeterminal
