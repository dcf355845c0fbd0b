/*
 * Sends store-scoped card-present requests to the cloud and mirrors the outcome in the
 * configuration. The two cloud calls trim and check their input first, build a path from the store
 * id, send it through the TalvoClient and have the answer decoded by the WireFields and DecodeJSON
 * overloads here. A pairing then runs on from the decoded Reader through deriveCachedConfig to
 * Save, and is logged last, so a logged pairing is one that was stored. Unpairing and reading the
 * cached pairing touch the configuration alone.
 */
#include "internal/modules/stripeterminal/service.h"

#include <fmt/format.h>

#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"

namespace viza::stripeterminal {

namespace wire = base::wire;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

// The store id is a single path segment whatever it holds.
std::string cardPresentPath(std::string_view storeID, std::string_view tail) {
  return fmt::format("/v1/api/payment/card-present/{}/terminal/{}", base::PathEscape(storeID),
                     tail);
}

struct listLocationsResponse {
  std::vector<Location> locations;
};

template <class IO, wire::Is<listLocationsResponse> T>
void WireFields(IO& io, T& r) {
  io("locations", r.locations);
}

base::Status DecodeJSON(const nlohmann::json& j, listLocationsResponse& r) {
  return wire::DecodeFields(j, r, "listLocationsResponse");
}

class apiClientAdapter : public TalvoClient {
 public:
  explicit apiClientAdapter(connect::APIClient& c) : c_(c) {}
  base::Status Get(const base::Context& ctx, std::string_view path,
                   connect::JSONTarget out) override {
    return c_.Get(ctx, path, std::move(out));
  }
  base::Status Post(const base::Context& ctx, std::string_view path, connect::JSONBody body,
                    connect::JSONTarget out) override {
    return c_.Post(ctx, path, std::move(body), std::move(out));
  }

 private:
  connect::APIClient& c_;
};

}  // namespace

void to_json(nlohmann::json& j, const PairRequest& r) {
  j = nlohmann::json::object();
  // The code goes out exactly as the caller gave it; PairReader trims it only to test for blank.
  j["registration_code"] = r.RegistrationCode;
  if (!r.Label.empty()) j["label"] = r.Label;
  if (!r.LocationID.empty()) j["location_id"] = r.LocationID;
}

template <class IO, wire::Is<Reader> T>
void WireFields(IO& io, T& r) {
  io("id", r.ID);
  io("label", r.Label);
  io("device_type", r.DeviceType);
  io("status", r.Status);
  io("location", r.Location);
}

template <class IO, wire::Is<Location> T>
void WireFields(IO& io, T& l) {
  io("id", l.ID);
  io("display_name", l.DisplayName);
  io("address", l.Address);
}

base::Status DecodeJSON(const nlohmann::json& j, Reader& r) {
  return wire::DecodeFields(j, r, "Reader");
}

std::shared_ptr<TalvoClient> FromAPIClient(connect::APIClient& client) {
  return std::make_shared<apiClientAdapter>(client);
}

Config deriveCachedConfig(const PairRequest& req, std::string_view storeID, const Reader& reader) {
  Config cfg;
  cfg.ReaderID = trimmed(reader.ID);
  cfg.ReaderLabel = trimmed(reader.Label);
  // The choice is made after trimming, so a label of spaces only from the cloud also gives way: ""
  // or "  " with "  Front till " requested stores "Front till".
  if (cfg.ReaderLabel.empty()) cfg.ReaderLabel = trimmed(req.Label);
  cfg.LocationID = trimmed(reader.Location);
  if (cfg.LocationID.empty()) cfg.LocationID = trimmed(req.LocationID);
  cfg.StoreID = trimmed(storeID);
  return cfg;
}

Service::Service(std::shared_ptr<TalvoClient> client, std::shared_ptr<config::WritableProvider> cfg,
                 base::Logger logger)
    : client_(std::move(client)), cfg_(std::move(cfg)), logger_(std::move(logger)) {}

base::Result<std::vector<Location>> Service::ListLocations(const base::Context& ctx,
                                                           std::string_view storeID) const {
  std::string store = trimmed(storeID);
  // Checked before the path is built, as a blank id would leave an empty segment:
  // card-present//terminal/locations.
  if (store.empty()) return base::Error(kNoStoreSelected);
  listLocationsResponse out;
  BASE_TRY(client_->Get(ctx, cardPresentPath(store, "locations"), &out));
  return std::move(out.locations);
}

base::Result<Config> Service::PairReader(const base::Context& ctx, std::string_view storeID,
                                         const PairRequest& req) const {
  std::string store = trimmed(storeID);
  if (store.empty()) return base::Error(kNoStoreSelected);
  if (base::TrimASCIISpace(req.RegistrationCode).empty()) {
    return base::Error(kRegistrationCodeRequired);
  }
  Reader reader;
  BASE_TRY(client_->Post(ctx, cardPresentPath(store, "readers"), req, &reader));
  Config cfg = deriveCachedConfig(req, store, reader);
  // Tested on the trimmed id and before Save, so an answer with the id "   " leaves the earlier
  // pairing untouched.
  if (cfg.ReaderID.empty()) return base::Error(kNoReaderID);
  // The cloud has accepted the registration by now; the prefix tells a failed local write from a
  // pairing the cloud refused.
  if (base::Status st = Save(*cfg_, cfg); !st.ok()) {
    return base::Wrap(st.error(), "cache paired reader");
  }
  logger_.Info(
      "stripe terminal reader paired",
      {{"reader_id", cfg.ReaderID}, {"location_id", cfg.LocationID}, {"store_id", cfg.StoreID}});
  return cfg;
}

base::Status Service::Unpair() const {
  // Saving an empty Config overwrites the stored values. No request is sent, so the reader is
  // forgotten on this till only.
  BASE_TRY(Save(*cfg_, Config{}));
  logger_.Info("stripe terminal reader unpaired");
  return {};
}

Config Service::Cached() const { return Load(*cfg_); }

}  // namespace viza::stripeterminal
