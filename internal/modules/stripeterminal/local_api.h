// The loopback route that tells other software on this PC which card reader
// the till is paired with: GET "/stripe-terminal/reader" under the local
// API's router, answered from the configuration alone (never the cloud).
//
// Thread-safety: holds only its provider reference; the route runs on any
// request thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/net/http_server.h"
#include "internal/config/config.h"

namespace viza::stripeterminal {

class LocalAPI {
 public:
  explicit LocalAPI(std::shared_ptr<const config::Provider> cfg);

  // Opens "/stripe-terminal" under router and registers GET "/reader". The
  // origins are accepted for symmetry with the other loopback modules: the
  // server's own CORS layer decides who reaches the route.
  void Mount(base::Router& router, const std::vector<std::string>& allowedOrigins = {}) const;

  // {"paired", "reader_id", "reader_label", "location_id", "store_id"};
  // always 200.
  void handleGetReader(base::Request& req, base::Response& res) const;

 private:
  std::shared_ptr<const config::Provider> cfg_;
};

}  // namespace viza::stripeterminal
