// StationSync's cloud fetch, apart from the routing data so that the rest
// builds without the client.
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/station_sync.h"

namespace viza::connect {

base::Status StationSync::Sync(const base::Context& ctx) {
  if (api_ == nullptr) return base::Error("get config: no cloud client");
  BASE_ASSIGN_OR_RETURN(VizaConfig cfg, api_->GetConfig(ctx));
  if (options_.receiptSteps != nullptr) {
    std::optional<base::JSONValue> held;
    {
      std::shared_lock lock(mu_);
      if (config_) held = config_->Profile;
    }
    options_.receiptSteps->PrepareReceiptLogo(ctx, cfg, held);
  }
  apply(ctx, std::move(cfg));
  return {};
}

}  // namespace viza::connect
