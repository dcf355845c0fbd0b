// StationSync's cloud fetch, apart from the routing data so that the rest
// builds without the client.
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/station_sync.h"

namespace viza::connect {

base::Status StationSync::Sync(const base::Context& ctx) {
  if (api_ == nullptr) return base::Error("get config: no cloud client");
  BASE_ASSIGN_OR_RETURN(VizaConfig cfg, api_->GetConfig(ctx));
  const ReceiptLogoFetch fetch =
      options_.fetchLogo ? options_.fetchLogo : ReceiptLogoFetch(fetchReceiptLogo);
  prepareReceiptLogo(ctx, cfg.Profile, cfg.Logo, ReceiptProfile(), fetch, logger_);
  apply(ctx, std::move(cfg));
  return {};
}

}  // namespace viza::connect
