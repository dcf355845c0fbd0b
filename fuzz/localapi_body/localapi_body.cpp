// Request bodies of the loopback API, from any local process or web page:
// the receipt print request (with its payload and content rules), and the
// scale routes' bodies served through the real routes. The first byte picks
// which. The scale's configuration route is left out: a body naming a serial
// device would open that device on the machine running the fuzzer.

#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/log.h"
#include "internal/base/net/http_server.h"
#include "internal/config/config.h"
#include "internal/localapi/server.h"
#include "internal/modules/scale/config.h"
#include "internal/modules/scale/module.h"

namespace {

struct ScaleRoutes {
  ScaleRoutes() {
    auto provider = viza::config::NewProvider("");
    viza::scale::Config cfg = viza::scale::DefaultConfig();
    cfg.Enabled = true;
    cfg.Protocol = "mock";
    viza::fuzz::Check(viza::scale::Save(*provider, cfg).ok(), "scale config not saved");
    auto module = viza::scale::Module::NewModule(provider, viza::base::Logger());
    viza::fuzz::Check(module.ok(), "scale module not built");
    scale = *module;
    scale->Mount(router);
    viza::fuzz::Check(scale->Mode() == viza::scale::kModeMock, "scale is not the mock");
  }
  std::shared_ptr<viza::scale::Module> scale;
  viza::base::Router router;
};

}  // namespace

VIZA_FUZZ_TARGET(localapi_body) {
  viza::fuzz::Input in(data, size);
  std::uint8_t which = in.Byte() % 4;
  std::string_view body = in.Rest();
  if (which == 0) {
    auto request = viza::localapi::DecodePrintReceipt(body);
    if (request.ok()) {
      viza::fuzz::Check(request->Copies >= 0 && request->Copies <= 100, "copies out of range");
      viza::fuzz::Returned(request->Payload.Validate());
    }
    return 0;
  }
  static ScaleRoutes routes;
  static constexpr std::string_view kPaths[] = {"/scale/manual-weight", "/scale/tare",
                                                "/scale/zero"};
  viza::base::Request req;
  req.Method = "POST";
  req.Path = std::string(kPaths[which - 1]);
  req.Target = req.Path;
  req.Header.Add("Host", "127.0.0.1:21321");
  req.Header.Add("Content-Type", "application/json");
  req.Body = std::string(body);
  viza::base::Response res;
  routes.router.Serve(req, res);
  viza::fuzz::Check(res.Status() >= 200 && res.Status() <= 599, "answer without a valid status");
  return 0;
}
