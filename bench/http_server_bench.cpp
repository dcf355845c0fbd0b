// Requests per second of the HTTP server on loopback: small GETs over one
// keep-alive connection per benchmark thread.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/base/net/http_server.h"
#include "internal/testing/rawhttp.h"

namespace {

using viza::base::HTTPServer;
using viza::base::Request;
using viza::base::Response;
using viza::base::Router;

// The server is a function-local static: the first caller starts it, and C++ makes other threads
// that arrive meanwhile wait for that one start. Get then opens a connection for its own thread
// before the loop and sends one request at a time, reading each response before the next send. A
// failure to start aborts the binary.
HTTPServer& Server() {
  static std::unique_ptr<HTTPServer> srv = [] {
    auto r = std::make_shared<Router>();
    r->Get("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
    r->Get("/items/{id}", [](Request& req, Response& res) {
      res.JSON(200, "{\"id\":\"" + req.PathValue("id") + "\"}");
    });
    auto s = std::make_unique<HTTPServer>(r);
    if (!s->Start().ok()) std::abort();
    return s;
  }();
  return *srv;
}

void Get(benchmark::State& state, const char* target) {
  viza::testing::RawConn conn(Server().Port());
  if (!conn.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  // HTTP/1.1 keeps the connection open unless told otherwise, so no header asks for it.
  std::string req = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    if (!conn.Send(req)) {
      state.SkipWithError("send failed");
      return;
    }
    auto res = conn.ReadResponse();
    if (!res || res->Status != 200) {
      state.SkipWithError("bad response");
      return;
    }
    benchmark::DoNotOptimize(res->Body);
  }
  // Each iteration is one request, so the items per second reported are requests per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_KeepAliveGet(benchmark::State& state) { Get(state, "/ping"); }
void BM_KeepAliveGetWithParam(benchmark::State& state) { Get(state, "/items/12345"); }

BENCHMARK(BM_KeepAliveGet)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_KeepAliveGetWithParam)->UseRealTime();

}  // namespace
