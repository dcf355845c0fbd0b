// The router's reading of a request: route patterns and path parameters
// (percent-decoding included), query strings, method matching with 404/405,
// and the CORS, Host and time-out middleware, without a socket in between.
// First byte even: lines are method, target, "Name: value" headers up to a
// blank line, then the body. Odd: a pattern line, a path line, a query.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/net/http_server.h"

namespace {

using namespace std::chrono_literals;
using viza::base::Request;
using viza::base::Response;

std::shared_ptr<const viza::base::Router> BuildRouter() {
  auto r = std::make_shared<viza::base::Router>();
  r->Get("/items/{id}",
         [](Request& q, Response& s) { s.Text(200, q.PathValue("id") + "|" + q.QueryValue("q")); });
  r->Get("/items/new", [](Request&, Response& s) { s.Text(200, "new"); });
  r->Post("/items/{id}/notes/{note}", [](Request& q, Response& s) {
    s.Text(201, q.PathValue("id") + "/" + q.PathValue("note"));
  });
  r->Delete("/items/{id}/", [](Request& q, Response& s) { s.Text(204, q.PathValue("id")); });
  viza::base::Router& api = r->Route("/api/v1");
  api.Use(viza::base::LoopbackHostOnly());
  api.Use(viza::base::CORS(
      {.AllowedOrigins = {"http://localhost:*", "https://*.example.com"}, .AllowSameHost = true}));
  api.Use(viza::base::Timeout(1000ms));
  api.Get("/jobs/{job}", [](Request& q, Response& s) { s.JSON(200, q.PathValue("job")); });
  api.Post("/print", [](Request& q, Response& s) { s.JSON(202, q.Body); });
  auto sub = std::make_shared<viza::base::Router>();
  sub->Get("/{a}/{b}",
           [](Request& q, Response& s) { s.Text(200, q.PathValue("a") + q.PathValue("b")); });
  r->Mount("/mnt", sub);
  r->NotFound([](Request&, Response& s) { s.Text(404, "nothing here"); });
  return r;
}

}  // namespace

VIZA_FUZZ_TARGET(http_router) {
  static const std::shared_ptr<const viza::base::Router> router = BuildRouter();
  viza::fuzz::Input in(data, size);
  if ((in.Byte() & 1) != 0) {
    std::string_view pattern = in.Line();
    std::string_view path = in.Line();
    auto parsed = viza::base::PathPattern::Parse(pattern);
    if (parsed.ok()) parsed->Match(path);
    viza::base::ParseQuery(in.Rest());
    return 0;
  }
  Request req;
  req.Method = std::string(in.Line());
  req.Target = std::string(in.Line());
  size_t q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
  for (;;) {
    std::string_view line = in.Line();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.Header.Add(line.substr(0, colon), value);
  }
  req.Body = std::string(in.Rest());
  req.RemoteAddr = "127.0.0.1:40000";
  Response res;
  router->Serve(req, res);
  viza::fuzz::Check(res.Status() >= 100 && res.Status() <= 599, "answer without a valid status",
                    in.All());
  return 0;
}
