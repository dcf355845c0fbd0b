// Pairing this till with a card reader through the cloud: list the store's
// reader locations, register a reader by its registration code, forget it.
// The pairing itself lives in the configuration (config.h).
//
// Thread-safety: a Service holds only its references; the configuration
// provider serialises reads and writes, so calls may come from any thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/stripeterminal/config.h"

namespace viza::stripeterminal {

inline constexpr base::Sentinel kNoStoreSelected{
    "no store selected — pair this device with Brisko first"};
inline constexpr base::Sentinel kRegistrationCodeRequired{"registration code is required"};
inline constexpr base::Sentinel kNoReaderID{"backend returned no reader id"};

// The body of a pairing; label and location id are left out when empty.
struct PairRequest {
  std::string RegistrationCode;
  std::string Label;
  std::string LocationID;
};
void to_json(nlohmann::json& j, const PairRequest& r);

// The cloud's answer to a pairing; members absent or null read as "", any
// other kind than text fails the decoding.
struct Reader {
  std::string ID;
  std::string Label;
  std::string DeviceType;
  std::string Status;
  std::string Location;  // the reader's location id
};
base::Status DecodeJSON(const nlohmann::json& j, Reader& r);

struct Location {
  std::string ID;
  std::string DisplayName;
  nlohmann::json Address;  // passed on as the cloud sent it (null when absent)
};

// The service's view of the cloud client.
class TalvoClient {
 public:
  virtual ~TalvoClient() = default;
  virtual base::Status Get(const base::Context& ctx, std::string_view path,
                           connect::JSONTarget out) = 0;
  virtual base::Status Post(const base::Context& ctx, std::string_view path, connect::JSONBody body,
                            connect::JSONTarget out) = 0;
};

// The cloud link's APIClient as a TalvoClient; the client must outlive it.
std::shared_ptr<TalvoClient> FromAPIClient(connect::APIClient& client);

class Service {
 public:
  Service(std::shared_ptr<TalvoClient> client, std::shared_ptr<config::WritableProvider> cfg,
          base::Logger logger);

  // kNoStoreSelected for a blank store id, without calling the cloud.
  base::Result<std::vector<Location>> ListLocations(const base::Context& ctx,
                                                    std::string_view storeID) const;
  // Registers the reader and caches the pairing. kNoStoreSelected,
  // kRegistrationCodeRequired (neither calls the cloud), the client's error
  // unchanged, kNoReaderID (nothing stored) or "cache paired reader: ...".
  base::Result<Config> PairReader(const base::Context& ctx, std::string_view storeID,
                                  const PairRequest& req) const;
  // Empties the four keys; the write error unchanged.
  base::Status Unpair() const;
  // The pairing as stored now.
  Config Cached() const;

 private:
  std::shared_ptr<TalvoClient> client_;
  std::shared_ptr<config::WritableProvider> cfg_;
  base::Logger logger_;
};

// The pairing to store: the reader's values, falling back to the requested
// label and location id, all trimmed.
Config deriveCachedConfig(const PairRequest& req, std::string_view storeID, const Reader& reader);

}  // namespace viza::stripeterminal
