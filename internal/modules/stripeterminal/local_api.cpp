/*
 * Answers a GET with the stored pairing as one JSON object, asking the provider anew on each
 * request instead of keeping a result.
 */
#include "internal/modules/stripeterminal/local_api.h"

#include "internal/base/json.h"
#include "internal/modules/stripeterminal/config.h"

namespace viza::stripeterminal {

LocalAPI::LocalAPI(std::shared_ptr<const config::Provider> cfg) : cfg_(std::move(cfg)) {}

void LocalAPI::Mount(base::Router& router, const std::vector<std::string>&) const {
  base::Router& r = router.Route("/stripe-terminal");
  // A copy of this object: the route may outlive the LocalAPI it came from.
  LocalAPI api(cfg_);
  // The lambda owns its copy, which shares the provider and so keeps it alive as long as the
  // route.
  r.Get("/reader", [api](base::Request& q, base::Response& s) { api.handleGetReader(q, s); });
}

void LocalAPI::handleGetReader(base::Request&, base::Response& res) const {
  // Without a provider the reply is an unpaired reader with empty strings.
  Config cfg = cfg_ ? Load(*cfg_) : Config{};
  base::JSONWriter w;
  w.BeginObject();
  w.Key("paired").Bool(cfg.IsPaired());
  w.Key("reader_id").String(cfg.ReaderID);
  w.Key("reader_label").String(cfg.ReaderLabel);
  w.Key("location_id").String(cfg.LocationID);
  w.Key("store_id").String(cfg.StoreID);
  w.EndObject();
  // If the writer fails, the body is still valid JSON: an empty object.
  std::string body = w.Finish().value_or(std::string("{}"));
  body.push_back('\n');
  res.JSON(200, body);
}

}  // namespace viza::stripeterminal
