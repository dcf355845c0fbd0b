// The HTTP server as any local process reaches it: the fuzz bytes are sent
// raw over a loopback connection (request line, headers, chunked or sized
// bodies, pipelined requests), then the sending side is closed. Whatever was
// sent, the server must answer or drop the connection promptly, never crash,
// hang or keep the connection open after the client has finished (beyond
// its own one-second timers, which the loaded machine may stretch).

#include "internal/base/net/http_server.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/net_peer.h"
#include "internal/base/context.h"

namespace {

using namespace std::chrono_literals;
using viza::base::Request;
using viza::base::Response;

std::shared_ptr<viza::base::Router> BuildRouter() {
  auto r = std::make_shared<viza::base::Router>();
  r->Get("/items/{id}",
         [](Request& q, Response& s) { s.Text(200, q.PathValue("id") + "|" + q.QueryValue("q")); });
  r->Post("/items/{id}/notes/{note}", [](Request& q, Response& s) { s.JSON(201, q.Body); });
  r->Put("/chunks", [](Request& q, Response& s) {
    s.Write(q.Body.substr(0, 16));
    if (!s.Flush().ok()) return;
    s.Write("tail");
    if (!s.Flush().ok()) return;
  });
  r->Get("/events", [](Request&, Response& s) {
    viza::base::EventStream sse(s);
    if (!sse.Start().ok()) return;
    if (!sse.Send("tick", "a\nb").ok()) return;
  });
  viza::base::Router& api = r->Route("/api");
  api.Use(viza::base::LoopbackHostOnly());
  api.Use(viza::base::CORS({.AllowedOrigins = {"http://localhost:*", "https://*.example.com"}}));
  api.Use(viza::base::Timeout(1000ms));
  api.Get("/health", [](Request&, Response& s) { s.JSON(200, R"({"ok":true})"); });
  api.Post("/jobs/{job}", [](Request& q, Response& s) {
    s.Text(202, q.PathValue("job") + ":" + std::to_string(q.Body.size()));
  });
  return r;
}

struct Fixture {
  Fixture() {
    server = std::make_unique<viza::base::HTTPServer>(BuildRouter(),
                                                      viza::base::HTTPServerOptions{
                                                          .IOThreads = 1,
                                                          .Workers = 8,
                                                          .ReadTimeout = 1000ms,
                                                          .WriteTimeout = 1000ms,
                                                          .IdleTimeout = 1000ms,
                                                          .RequestTimeout = 1000ms,
                                                          .MaxHeaderBytes = 8 * 1024,
                                                          .MaxBodyBytes = 64 * 1024,
                                                          .OnError = [](std::string_view) {},
                                                      });
    viza::base::Status st = server->Start();
    viza::fuzz::Check(st.ok(), "HTTP server did not start");
    port = server->Port();
  }
  ~Fixture() {
    viza::base::Status st = server->Stop(viza::base::WithTimeout(viza::base::Background(), 5s).ctx);
    if (!st.ok()) std::fprintf(stderr, "HTTP server stop: %s\n", st.error().Message().c_str());
  }
  std::unique_ptr<viza::base::HTTPServer> server;
  int port = 0;
};

}  // namespace

VIZA_FUZZ_TARGET(http_server) {
  static Fixture fixture;
  viza::fuzz::PeerConn conn(fixture.port);
  viza::fuzz::Check(conn.ok(), "cannot connect to the HTTP server");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (conn.Send(bytes)) conn.CloseWrite();
  std::string answer;
  viza::fuzz::Check(conn.ReadToEnd(answer, 4000ms) == viza::fuzz::ReadEnd::kClosed,
                    "connection still open 4 s after the client finished", bytes);
  return 0;
}
