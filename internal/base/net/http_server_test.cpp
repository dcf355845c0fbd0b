/*
 * Drives the HTTP server through real sockets on loopback: a test fills a Router with handlers,
 * starts a server over it, sends raw requests and checks status, body and headers. Raw connections
 * let a test choose exactly which bytes arrive and when, as the limit, eviction and shutdown tests
 * need. Handlers run on server threads and capture the test's locals by reference, so those locals
 * are declared before the server and outlive it. Latches, promises and condition variables put
 * both sides in a known state before the next step. A few tests at the end of a group call parsing
 * and matching helpers directly, without a server.
 */
#include "internal/base/net/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/process.h"
#include "internal/testing/eventually.h"
#include "internal/testing/rawhttp.h"
#include "internal/testing/threads.h"

namespace viza::base::http_server_test {
namespace {

using namespace std::chrono_literals;
using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using viza::testing::RawConn;
using viza::testing::RawDo;

// Starts a server over the router on a free port; stopped on destruction.
std::unique_ptr<HTTPServer> Serve(std::shared_ptr<Router> router, HTTPServerOptions opts = {}) {
  auto srv = std::make_unique<HTTPServer>(std::move(router), std::move(opts));
  // EXPECT rather than ASSERT, since a fatal assertion can only stand in a function returning
  // void. After a failed start the server is still returned and the test goes on.
  EXPECT_THAT(srv->Start(), IsOk());
  EXPECT_GT(srv->Port(), 0);
  return srv;
}

// Stop on another thread, with time for the requests in progress to end.
std::future<Status> StopAsync(HTTPServer& srv) {
  // The server is captured by reference, so it must outlive the returned future. A future from
  // std::async waits in its destructor, so a future declared after the server is finished with
  // before the server goes.
  return std::async(std::launch::async, [&srv] {
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    Status st = srv.Stop(ctx);
    cancel();
    return st;
  });
}

HTTPHandler Say(std::string text) {
  // The text is captured by value, so the handler owns its answer and can outlive the caller's
  // string.
  return [text](Request&, Response& res) { res.Text(200, text); };
}

TEST(HTTPServerTest, RoutesByPathMethodAndMount) {
  auto r = std::make_shared<Router>();
  r->Get("/items/{id}",
         [](Request& req, Response& res) { res.Text(200, "item " + req.PathValue("id")); });
  r->Put("/items/{id}", Say("put"));
  // Registered after the parameter route that also fits it, yet it must win: GET /items/new
  // answers "new form", not "item new".
  r->Get("/items/new", Say("new form"));
  r->Get("/search", [](Request& req, Response& res) { res.Text(200, "q=" + req.QueryValue("q")); });
  r->Get("/slash/", Say("with slash"));
  // The sub-router is filled through the returned reference after mounting. Its paths are relative
  // to the mount, so its "/" answers /api/v1 itself.
  Router& api = r->Route("/api/v1");
  api.Get("/", Say("api root"));
  api.Get("/jobs/{id}/events",
          [](Request& req, Response& res) { res.Text(200, "events of " + req.PathValue("id")); });
  auto srv = Serve(r);

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;
  };
  // In the query row, + becomes a space and %26 an ampersand, and that decoded ampersand must not
  // end the value: a+b%26c gives "a b&c". A known path with the wrong method gives 405 and lists
  // the methods it does have, an unknown path 404. /api/v10 shows that a mount matches whole
  // segments and not a mere string prefix.
  const Case cases[] = {
      {"GET", "/items/42", 200, "item 42", ""},
      {"GET", "/items/a%20b", 200, "item a b", ""},
      {"GET", "/items/new", 200, "new form", ""},
      {"PUT", "/items/7", 200, "put", ""},
      {"POST", "/items/7", 405, "", "GET, PUT"},
      {"GET", "/items", 404, "", ""},
      {"GET", "/items/42/more", 404, "", ""},
      {"GET", "/search?q=a+b%26c", 200, "q=a b&c", ""},
      {"GET", "/slash/", 200, "with slash", ""},
      {"GET", "/slash", 404, "", ""},
      {"GET", "/api/v1", 200, "api root", ""},
      {"GET", "/api/v1/jobs/j-1/events", 200, "events of j-1", ""},
      {"POST", "/api/v1/jobs/j-1/events", 405, "", "GET"},
      {"GET", "/api/v1/nothing", 404, "", ""},
      {"GET", "/api/v10", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = RawDo(srv->Port(), c.method, c.target);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Status, c.status);
    // An empty expected body means the body is not compared, as in the error rows. The Allow
    // header is compared in every row, so an answer other than 405 must not carry one.
    if (!c.body.empty()) {
      EXPECT_EQ(res->Body, c.body);
    }
    EXPECT_EQ(res->Header("Allow"), c.allow);
  }
}

TEST(HTTPServerTest, MiddlewareWrapsInOrderAndSubRouterOnlyItsRoutes) {
  std::mutex mu;
  std::vector<std::string> trace;
  auto note = [&](std::string s) {
    // The notes come from server threads, so they are added under the lock.
    std::lock_guard lk(mu);
    trace.push_back(std::move(s));
  };
  auto layer = [&](std::string name) -> Middleware {
    // Two levels of lambda: the outer one is the middleware, which receives the next handler, and
    // the inner one is the wrapped handler run for a request. The name is copied into both because
    // the parameter of layer is gone by then.
    return [&, name](HTTPHandler next) -> HTTPHandler {
      return [&, name, next](Request& req, Response& res) {
        note(name + ">");
        next(req, res);
        note("<" + name);
      };
    };
  };
  auto r = std::make_shared<Router>();
  r->Use(layer("a"));
  r->Use(layer("b"));
  r->Get("/top", [&](Request&, Response& res) {
    note("top");
    res.Text(200, "ok");
  });
  Router& sub = r->Route("/sub");
  sub.Use(layer("s"));
  sub.Get("/x", [&](Request&, Response& res) {
    note("x");
    res.Text(200, "ok");
  });
  auto srv = Serve(r);

  using V = std::vector<std::string>;
  ASSERT_TRUE(RawDo(srv->Port(), "GET", "/top"));
  // The first layer added is the outermost. The closing notes are expected as soon as the answer
  // has been read, so the answer must not go out before the outermost layer has returned.
  EXPECT_EQ(trace, (V{"a>", "b>", "top", "<b", "<a"}));
  trace.clear();
  ASSERT_TRUE(RawDo(srv->Port(), "GET", "/sub/x"));
  // The parent's layers enclose the sub-router's own: a and b open first and close last, with s
  // directly around the handler.
  EXPECT_EQ(trace, (V{"a>", "b>", "s>", "x", "<s", "<b", "<a"}));
  trace.clear();
  auto missing = RawDo(srv->Port(), "GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
  // A path without a route still passes through the root layers, while the sub-router's layer s
  // stays out of it.
  EXPECT_EQ(trace, (V{"a>", "b>", "<b", "<a"}));
}

TEST(HTTPServerTest, RequestContextEndsAtDeadlineAndTimeoutAnswers504) {
  auto r = std::make_shared<Router>();
  r->Get("/wait", [](Request& req, Response& res) {
    // Blocks until the context ends. The handler then still gives an ordinary 200, which shows
    // that the server's request timeout ends the context but leaves the answer to the handler.
    req.Ctx.Wait();
    res.Text(200, Is(req.Ctx.Err(), kDeadlineExceeded) ? "deadline" : "other");
  });
  Router& limited = r->Route("/limited");
  // Unlike the server's own timeout, this layer answers in the handler's place: the 200 with "too
  // late" must be replaced by a 504 with an empty body.
  limited.Use(Timeout(50ms));
  limited.Get("/wait", [](Request& req, Response& res) {
    req.Ctx.Wait();
    res.Text(200, "too late");
  });
  HTTPServerOptions opts;
  opts.RequestTimeout = 100ms;
  auto srv = Serve(r, opts);
  // The route's limit must come first however late its handler starts on a
  // loaded machine, so that server's own deadline is far off.
  HTTPServerOptions roomy;
  roomy.RequestTimeout = 60s;
  // Both servers share one router and differ only in their request timeout, so /wait is asked of
  // the strict one and /limited/wait of the roomy one.
  auto roomySrv = Serve(r, roomy);

  auto res = RawDo(srv->Port(), "GET", "/wait");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "deadline");
  auto late = RawDo(roomySrv->Port(), "GET", "/limited/wait");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Status, 504);
  EXPECT_EQ(late->Body, "");
}

TEST(HTTPServerTest, ThrowingHandlerAnswers500AndServerGoesOn) {
  std::mutex mu;
  std::vector<std::string> faults;
  auto r = std::make_shared<Router>();
  r->Get("/boom", [](Request&, Response& res) {
    // A complete answer is set before the throw. It must be discarded, so the client sees a 500
    // with an empty body and no trace of "half done".
    res.Text(200, "half done");
    throw std::runtime_error("kaput");
  });
  r->Get("/fine", Say("fine"));
  HTTPServerOptions opts;
  // Called on a server thread, hence the lock. The text is a view and is copied into the vector,
  // as the view need not stay valid after the call.
  opts.OnError = [&](std::string_view text) {
    std::lock_guard lk(mu);
    faults.emplace_back(text);
  };
  auto srv = Serve(r, opts);

  RawConn c(srv->Port());
  ASSERT_TRUE(c.SendRequest("GET", "/boom"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 500);
  EXPECT_EQ(res->Body, "");
  ASSERT_TRUE(c.SendRequest("GET", "/fine"));  // same keep-alive connection
  auto fine = c.ReadResponse();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->Body, "fine");
  std::lock_guard lk(mu);
  // Exactly one report for one throw, and it carries the exception's own message. The later
  // request to /fine must add none.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_THAT(faults[0], HasSubstr("kaput"));
}

TEST(HTTPServerTest, BlockingHandlerDoesNotStallOthers) {
  std::latch release(1);
  std::latch entered(1);
  auto r = std::make_shared<Router>();
  r->Get("/block", [&](Request&, Response& res) {
    entered.count_down();
    release.wait();
    res.Text(200, "unblocked");
  });
  r->Get("/fast", Say("fast"));
  HTTPServerOptions opts;
  // With a single I/O thread, a blocking handler run on that thread would keep /fast from even
  // being read. The test passes only if handlers run elsewhere by default.
  opts.IOThreads = 1;
  auto srv = Serve(r, opts);

  RawConn slow(srv->Port());
  ASSERT_TRUE(slow.SendRequest("GET", "/block"));
  // Waits until the handler really blocks; otherwise /fast might be served first and prove
  // nothing.
  entered.wait();
  auto fast = RawDo(srv->Port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->Body, "fast");
  release.count_down();
  auto res = slow.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "unblocked");
}

TEST(HTTPServerTest, ClientDisconnectEndsRequestContext) {
  std::promise<Status> seen;
  std::latch entered(1);
  auto r = std::make_shared<Router>();
  r->Get("/hang", [&](Request& req, Response&) {
    entered.count_down();
    req.Ctx.Wait();
    seen.set_value(req.Ctx.Err());
  });
  auto srv = Serve(r);
  {
    RawConn c(srv->Port());
    ASSERT_TRUE(c.SendRequest("GET", "/hang"));
    // The handler must be running before the connection is dropped at the end of this block. If
    // the close came first, the handler might not run at all and the promise would stay unset.
    entered.wait();
  }
  auto f = seen.get_future();
  // The wait is bounded so that a disconnect nobody notices shows up as a failed assertion here
  // instead of a test that hangs.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The error must be cancellation and not an expired deadline, so a handler can tell a client
  // that left from a request that took too long.
  EXPECT_THAT(f.get(), ErrorIs(kCanceled));
}

TEST(HTTPServerTest, BodyOverLimitAnswers413) {
  auto r = std::make_shared<Router>();
  r->Post("/upload",
          [](Request& req, Response& res) { res.Text(200, std::to_string(req.Body.size())); });
  HTTPServerOptions opts;
  opts.MaxBodyBytes = 1024;
  auto srv = Serve(r, opts);

  // The limit is inclusive: 1024 bytes pass and 1025 are refused.
  auto ok = RawDo(srv->Port(), "POST", "/upload", {}, std::string(1024, 'x'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Body, "1024");
  auto big = RawDo(srv->Port(), "POST", "/upload", {}, std::string(1025, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Status, 413);
  // A chunked body gives no length up front and is stopped while reading.
  RawConn c(srv->Port());
  // 800 bytes is 320 in hexadecimal, the size line sent before each chunk. One chunk fits under
  // the limit of 1024 but two make 1600, so the refusal can only come from the running total and
  // not from the size of a single chunk.
  std::string chunk(800, 'y');
  ASSERT_TRUE(
      c.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             "320\r\n" +
             chunk + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto chunked = c.ReadResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Status, 413);
}

TEST(HTTPServerTest, CORSAllowList) {
  // Atomic because handlers increment it on server threads while the test reads and resets it.
  std::atomic<int> served{0};
  auto r = std::make_shared<Router>();
  CORSOptions cors;
  // The only option set here; the methods, headers and maximum age checked further down are the
  // defaults of the options.
  cors.AllowedOrigins = {"http://localhost:*", "https://*.vuzur.example"};
  r->Use(CORS(cors));
  r->Get("/thing", [&](Request&, Response& res) {
    ++served;
    res.JSON(200, "{}");
  });
  // Only GET and POST are registered for this path. A preflight uses OPTIONS, so the middleware
  // has to answer it by itself.
  r->Post("/thing", [&](Request&, Response& res) {
    ++served;
    res.JSON(200, "{}");
  });
  auto srv = Serve(r);
  // The host and port the server is really reached at, known only after it has started, for the
  // row whose origin equals its own host.
  std::string self = "127.0.0.1:" + std::to_string(srv->Port());

  struct Case {
    std::string name, method, origin, requestMethod, requestHeaders, host;
    int status;
    bool reachesHandler;
    std::string allowOrigin;
  };
  const Case cases[] = {
      {"no origin", "GET", "", "", "", "", 200, true, ""},
      {"allowed origin", "GET", "http://localhost:3000", "", "", "", 200, true,
       "http://localhost:3000"},
      {"subdomain pattern", "POST", "https://shop.vuzur.example", "", "", "", 200, true,
       "https://shop.vuzur.example"},
      {"foreign origin", "GET", "https://evil.example", "", "", "", 403, false, ""},
      {"loopback on another port", "POST", "http://127.0.0.1:9999", "", "", "", 403, false, ""},
      {"same host", "GET", "http://" + self, "", "", self, 200, true, "http://" + self},
      {"preflight allowed", "OPTIONS", "http://localhost:5173", "POST", "content-type", "", 204,
       false, "http://localhost:5173"},
      {"preflight foreign", "OPTIONS", "https://evil.example", "POST", "", "", 403, false, ""},
      {"preflight bad method", "OPTIONS", "http://localhost:5173", "DELETE", "", "", 403, false,
       ""},
      {"preflight bad header", "OPTIONS", "http://localhost:5173", "POST", "X-Secret", "", 403,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, so the count afterwards is 1 or 0 for this request alone.
    served = 0;
    RawConn conn(srv->Port());
    std::vector<std::pair<std::string, std::string>> h;
    // An empty field leaves its header out altogether instead of sending it with a blank value,
    // which the middleware could treat differently.
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    if (!c.requestMethod.empty()) h.emplace_back("Access-Control-Request-Method", c.requestMethod);
    if (!c.requestHeaders.empty()) {
      h.emplace_back("Access-Control-Request-Headers", c.requestHeaders);
    }
    std::string req = c.method +
                      " /thing HTTP/1.1\r\nHost: " + (c.host.empty() ? "127.0.0.1" : c.host) +
                      "\r\nContent-Length: 0\r\n";
    for (auto& [k, v] : h) req += k + ": " + v + "\r\n";
    ASSERT_TRUE(conn.Send(req + "\r\n"));
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, c.status);
    // Checked besides the status because a handler may have side effects: a refused request, or a
    // preflight, must not have run it.
    EXPECT_EQ(served.load(), c.reachesHandler ? 1 : 0);
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), c.allowOrigin);
    if (c.status == 204) {
      // These headers describe what the real request may do. DELETE and X-Secret from the refused
      // rows are in neither list.
      EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(res->Header("Access-Control-Allow-Headers"), "content-type");
      EXPECT_EQ(res->Header("Access-Control-Max-Age"), "300");
    }
    if (c.status == 403) {
      EXPECT_THAT(res->Body, HasSubstr("\"error\""));
    }
  }
}

TEST(HTTPServerTest, LoopbackHostOnlyRefusesForeignHosts) {
  auto r = std::make_shared<Router>();
  r->Use(LoopbackHostOnly());
  r->Get("/", Say("home"));
  auto srv = Serve(r);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", 200},     {"127.0.0.1:21321", 200},    {"localhost:8080", 200},
      {"LOCALHOST", 200},     {"[::1]:21321", 200},        {"[::1]", 200},
      {"evil.example", 403},  {"evil.example:21321", 403}, {"127.0.0.1.evil.example", 403},
      {"localhost:80x", 403}, {"127.0.0.2", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawConn conn(srv->Port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    // Each row has a connection of its own, so a refusal that also closes the connection cannot
    // disturb the next row.
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, c.status);
  }
  // HTTP/1.0 may leave the Host out; that is refused too.
  RawConn conn(srv->Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.0\r\n\r\n"));
  auto res = conn.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 403);
}

TEST(HTTPServerTest, LoopbackHostPortGivesThePortTextOfOurNamesOnly) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> port;
  };
  // Two results must be kept apart: an empty text says the host is ours and names no port, while
  // nullopt says the host is not accepted. So "localhost" gives an empty text, but "localhost:"
  // with nothing after the colon gives nullopt, as do a port of six digits and an IPv6 address
  // without its closing bracket.
  const Case cases[] = {
      {"127.0.0.1", ""},
      {"localhost:21321", "21321"},
      {"[::1]:8", "8"},
      {"[::1]", ""},
      {"LocalHost", ""},
      {"localhost:", std::nullopt},
      {"[::1", std::nullopt},
      {"[::2]:80", std::nullopt},
      {"localhost:123456", std::nullopt},
      {"localhost:1:2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Compares optionals, so an empty port and a missing value do not count as equal.
    EXPECT_EQ(LoopbackHostPort(c.host), c.port);
  }
}

TEST(HTTPServerTest, EventStreamDeliversEachEventAtOnce) {
  std::latch firstSeen(1);
  std::promise<Status> second;
  std::promise<Status> ended;
  auto r = std::make_shared<Router>();
  r->Get("/events", [&](Request& req, Response& res) {
    EventStream sse(res);
    // If the stream cannot start, the promises are left unset, and the reads and bounded waits on
    // the client's side report the failure.
    if (!sse.Start().ok()) return;
    (void)sse.Send("", "{\"status\":\"queued\"}");
    firstSeen.wait();  // the client has the first event before the second is written
    // The line break in the text must not reach the wire inside one data line. It is split into
    // two data lines, which the event stream format joins again at the receiver.
    second.set_value(sse.Send("job", "line one\nline two"));
    // Returns once the client has gone, so the send that follows is sure to meet a finished
    // context.
    req.Ctx.Wait();
    ended.set_value(sse.Send("", "after the client left"));
  });
  auto srv = Serve(r);

  {
    RawConn c(srv->Port());
    ASSERT_TRUE(c.SendRequest("GET", "/events"));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
    // An event with an empty name has no event line, only data and the blank line that ends it.
    // Reading it here, while the handler still waits on the latch, proves that it was not held
    // back in a buffer.
    EXPECT_EQ(c.ReadChunk(), "data: {\"status\":\"queued\"}\n\n");
    firstSeen.count_down();
    EXPECT_EQ(c.ReadChunk(), "event: job\ndata: line one\ndata: line two\n\n");
    // Leaving only once the server has its write back: a close seen first
    // would fail that send, though the event arrived.
    auto sent = second.get_future();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(sent.get(), IsOk());
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // A send after the client has left must fail with the context's reason, so a handler looping
  // over events knows when to end.
  EXPECT_THAT(f.get(), testing::HasErrorText("http: stream: context canceled"));
}

TEST(HTTPServerTest, StopLetsInFlightRequestFinish) {
  std::latch entered(1);
  std::latch release(1);
  auto r = std::make_shared<Router>();
  r->Get("/slow", [&](Request&, Response& res) {
    entered.count_down();
    release.wait();
    res.Text(200, "finished");
  });
  auto srv = Serve(r);
  // Copied because the port is still probed after Stop has returned.
  int port = srv->Port();

  RawConn c(port);
  ASSERT_TRUE(c.SendRequest("GET", "/slow"));
  entered.wait();
  std::future<Status> stopped = StopAsync(*srv);
  // Stop closes the listener first; once connecting fails, Stop is waiting
  // for the request in progress.
  auto until = std::chrono::steady_clock::now() + 10s;
  // Each probe opens a connection and drops it at once. The time bound keeps the loop from running
  // for good if the listener stays open, and the check after Stop then reports it.
  while (RawConn(port).ok() && std::chrono::steady_clock::now() < until) {
  }
  // Released only now, so the request is certain to be still in progress when Stop begins to wait.
  release.count_down();
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "finished");
  // The answer tells the client that the connection will not be reused, though the request did not
  // ask for that.
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_THAT(stopped.get(), IsOk());
  EXPECT_FALSE(RawConn(port).ok());  // no longer accepting
}

TEST(HTTPServerTest, StopPastItsBoundCancelsRequests) {
  std::latch entered(1);
  std::promise<Status> seen;
  auto r = std::make_shared<Router>();
  r->Get("/forever", [&](Request& req, Response&) {
    entered.count_down();
    req.Ctx.Wait();
    seen.set_value(req.Ctx.Err());
  });
  auto srv = Serve(r);
  RawConn c(srv->Port());
  ASSERT_TRUE(c.SendRequest("GET", "/forever"));
  entered.wait();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  // The handler only ends when its context does, so Stop cannot finish within 50 ms. It reports
  // its own expired deadline, while the handler sees cancellation: the two errors belong to
  // different contexts.
  EXPECT_THAT(srv->Stop(ctx), ErrorIs(kDeadlineExceeded));
  cancel();
  // Blocks until the handler has seen its context end, which proves that Stop did more than give
  // up waiting.
  EXPECT_THAT(seen.get_future().get(), ErrorIs(kCanceled));
  EXPECT_TRUE(c.WaitClosed());
}

// Requests whose bodies arrive while Stop runs: one that completes after
// Stop's wait for running handlers must not reach a handler, whose end would
// then be posted to a finished io_context, keeping the session and the
// server alive for good. The router is held only by the server, so it
// outlives the server exactly when something leaked. The race is timing
// dependent, so the rounds move the bodies' arrival across Stop.
TEST(HTTPServerTest, StopWhileRequestsArriveLeavesNothingAlive) {
  int leaked = 0;
  for (int round = 0; round < 100; ++round) {
    auto r = std::make_shared<Router>();
    r->Post("/echo", [](Request& req, Response& res) { res.Text(200, req.Body); });
    // Watches the router without owning it. The shared pointer is then moved into the server, so
    // the test itself holds no reference that would look like a leak.
    std::weak_ptr<Router> weak = r;
    HTTPServerOptions o;
    o.IOThreads = 1;
    auto srv = Serve(std::move(r), o);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 4; ++i) {
      auto c = std::make_unique<RawConn>(srv->Port());
      // The 100 Continue says the head is read and the body is awaited.
      ASSERT_TRUE(
          c->Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\n"));
      auto cont = c->ReadHead();
      ASSERT_TRUE(cont);
      ASSERT_EQ(cont->Status, 100);
      conns.push_back(std::move(c));
    }
    // Both threads arrive here and leave together, so that the bodies and Stop start as close to
    // each other as possible.
    std::latch go(2);
    // No fatal assertion may stand between here and the join: it would return from the test, and
    // destroying a thread that is still joinable ends the process.
    std::thread sender([&] {
      go.arrive_and_wait();
      // Shifts the sending a little from round to round: rounds 0 to 6 yield 0 to 6 times, and
      // round 7 starts again at 0.
      for (int k = 0; k < round % 7; ++k) std::this_thread::yield();
      // The result is ignored because Stop may already have closed the connection.
      for (auto& c : conns) c->Send("hello");
    });
    go.arrive_and_wait();
    {
      auto [ctx, cancel] = WithTimeout(Background(), 0ms);
      (void)srv->Stop(ctx);  // past its bound at once when a handler runs
      cancel();
    }
    // The sender uses the connections, so it must be done before they are read here.
    sender.join();
    // Each request was answered or its connection closed.
    for (auto& c : conns) {
      auto res = c->ReadResponse();
      // Both outcomes are allowed, an answer or a closed connection, but an answer that does come
      // must be whole.
      if (res) {
        EXPECT_EQ(res->Body, "hello");
      }
      EXPECT_TRUE(c->WaitClosed());
    }
    srv.reset();
    // With the server destroyed, the router can only be alive if something still holds the server
    // or a part of it, such as a session. The rounds are counted rather than asserted one by one,
    // so the result shows how often it happened.
    if (!weak.expired()) ++leaked;
  }
  EXPECT_EQ(leaked, 0) << "servers kept alive after they were destroyed, of 100";
}

TEST(HTTPServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  auto r = std::make_shared<Router>();
  r->Post("/echo", [](Request& req, Response& res) { res.Text(200, req.Body); });
  auto srv = Serve(r);
  RawConn c(srv->Port());
  for (int i = 0; i < 20; ++i) {
    // Each body differs, from "msg 0" to "msg 19", so an answer that belongs to another request on
    // the connection would be noticed.
    std::string body = "msg " + std::to_string(i);
    ASSERT_TRUE(c.SendRequest("POST", "/echo", {}, body));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Body, body);
  }
  // Expect: 100-continue is honoured before the body is sent.
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
             "Content-Length: 5\r\n\r\n"));
  // Only a head is read, since an interim 100 answer has no body; the real answer follows once the
  // body is sent.
  auto cont = c.ReadHead();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->Status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "hello");
}

// Each limit closes the connection in the phase it covers and in no other:
// the read limit while a request arrives, the idle limit between requests,
// the write limit while an answer is written; a handler's own time and a
// stream's rest between writes are under none of them.
TEST(HTTPServerTest, ConnectionLimitsCoverOnlyTheirPhase) {
  auto r = std::make_shared<Router>();
  r->Get("/fast", Say("fast"));
  r->Get("/stream", [](Request&, Response& res) {
    EventStream sse(res);
    if (!sse.Start().ok() || !sse.Send("", "a").ok()) return;
    // 700 ms lies between the limits: longer than the 200 ms for reading and writing, shorter than
    // the 1 s for idling. If a resting stream counted as a write in progress, the second event
    // would be lost.
    std::this_thread::sleep_for(700ms);
    (void)sse.Send("", "b");  // the client sees whether it came
  });
  r->Get("/slow", [](Request&, Response& res) {
    // The same 700 ms inside a handler, where neither the read nor the write limit may run.
    std::this_thread::sleep_for(700ms);
    res.Text(200, "slow");
  });
  // 64 MiB, meant to be far more than the socket buffers take, so that the write stalls when the
  // client does not read.
  r->Get("/big", [](Request&, Response& res) { res.Text(200, std::string(64 << 20, 'x')); });
  HTTPServerOptions opts;
  opts.ReadTimeout = 200ms;
  opts.WriteTimeout = 200ms;
  opts.IdleTimeout = 1s;
  auto srv = Serve(r, opts);

  struct Case {
    const char* name;
    std::function<void(RawConn&)> run;
  };
  // The connection is answered with body, whatever the limits in between.
  auto answers = [](const char* path, std::string body) {
    return [path, body](RawConn& c) {
      ASSERT_TRUE(c.SendRequest("GET", path));
      auto res = c.ReadResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->Body, body);
    };
  };
  const Case cases[] = {
      {"a head never finished is closed at the read limit",
       [](RawConn& c) {
         // The blank line that ends a head is missing, so the server keeps waiting for more header
         // lines.
         ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
         EXPECT_TRUE(c.WaitClosed());
       }},
      {"a keep-alive connection left idle is closed at the idle limit",
       [](RawConn& c) {
         ASSERT_TRUE(c.SendRequest("GET", "/fast"));
         ASSERT_TRUE(c.ReadResponse());
         EXPECT_TRUE(c.WaitClosed());
       }},
      {"requests kept coming outlast the read limit",
       [](RawConn& c) {
         // 30 requests with pauses of 50 ms last at least 1.5 s, far past the 200 ms read limit,
         // though each pause is well within the idle limit. So the read limit has to start anew
         // for each request and not cover the whole connection.
         for (int i = 0; i < 30; ++i) {
           ASSERT_TRUE(c.SendRequest("GET", "/fast")) << i;
           auto res = c.ReadResponse();
           ASSERT_TRUE(res) << i;
           EXPECT_EQ(res->Body, "fast");
           std::this_thread::sleep_for(50ms);
         }
       }},
      {"a handler slower than every limit but idle still answers", answers("/slow", "slow")},
      {"a stream resting past the write limit is kept",
       answers("/stream", "data: a\n\ndata: b\n\n")},
      {"an answer the client does not read is dropped at the write limit",
       [&srv](RawConn& c) {
         ASSERT_TRUE(c.SendRequest("GET", "/big"));
         // Watches the server's own count instead of the socket, because reading from the
         // connection would drain the answer and let the write go on.
         EXPECT_TRUE(viza::testing::Eventually([&] { return srv->Connections() == 0; }, 30s, 5ms));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts each case with no connection left from the one before, as the last case waits for the
    // count to reach zero.
    ASSERT_TRUE(viza::testing::Eventually([&] { return srv->Connections() == 0; }, 30s, 5ms));
    RawConn c(srv->Port());
    ASSERT_TRUE(c.ok());
    tc.run(c);
  }
}

// A body must keep coming at the minimum rate, well inside the read limit.
TEST(HTTPServerTest, ABodyThatStopsComingIsClosedAtItsRateDeadline) {
  auto r = std::make_shared<Router>();
  r->Post("/echo", [](Request& req, Response& res) { res.Text(200, req.Body); });
  HTTPServerOptions opts;
  // Far longer than the 20 s the cases below wait, so a close seen in that time cannot come from
  // the read limit.
  opts.ReadTimeout = 60s;
  opts.BodyGrace = 300ms;
  opts.MinBodyRate = 10;  // each byte earns 100 ms
  auto srv = Serve(r, opts);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60\r\n\r\n";

  struct Case {
    const char* name;
    std::function<void(RawConn&)> run;
  };
  const Case cases[] = {
      {"one byte and then nothing is closed long before the read limit",
       [&](RawConn& c) {
         // One byte earns 100 ms on top of the 300 ms grace, so the close is due after about 0.4
         // s.
         ASSERT_TRUE(c.Send(head + "x"));
         EXPECT_TRUE(c.WaitClosed(20s));
       }},
      {"most of the body and then nothing is closed too",
       [&](RawConn& c) {
         // One byte short of the announced 60. The 59 bytes earn 5.9 s, which with the grace makes
         // about 6.2 s, still well under the wait of 20 s.
         ASSERT_TRUE(c.Send(head + std::string(59, 'x')));
         EXPECT_TRUE(c.WaitClosed(20s));
       }},
      {"a body that keeps coming above the rate is read to its end and answered",
       [&](RawConn& c) {
         ASSERT_TRUE(c.Send(head));
         // Each piece earns a second, far more than the pause after it.
         for (int i = 0; i < 6; ++i) {
           ASSERT_TRUE(c.Send(std::string(10, static_cast<char>('a' + i)))) << i;
           // The six pauses add up to 900 ms, three times the grace, so the body is only read to
           // its end if the bytes that arrive extend the deadline.
           std::this_thread::sleep_for(150ms);
         }
         auto res = c.ReadResponse();
         ASSERT_TRUE(res);
         EXPECT_EQ(res->Body, std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') +
                                  std::string(10, 'd') + std::string(10, 'e') +
                                  std::string(10, 'f'));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv->Port());
    ASSERT_TRUE(c.ok());
    tc.run(c);
  }
}

// Connections are dealt to every I/O thread, and Stop finds them on each:
// an idle one is closed, a request in progress is answered first.
TEST(HTTPServerTest, ConnectionsSpreadOverIOThreadsAllEndAtStop) {
  std::latch entered(1);
  std::latch release(1);
  auto r = std::make_shared<Router>();
  r->Get(
      "/thread",
      [](Request&, Response& res) {
        // Registered to run on the I/O thread, so the hash of the thread's id tells which of them
        // holds the connection.
        res.Text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
      },
      RunOn::kIOThread);
  r->Get("/slow", [&](Request&, Response& res) {
    entered.count_down();
    release.wait();
    res.Text(200, "finished");
  });
  HTTPServerOptions opts;
  opts.IOThreads = 3;
  auto srv = Serve(r, opts);

  std::vector<std::unique_ptr<RawConn>> idle;
  std::set<std::string> threads;
  for (int i = 0; i < 6; ++i) {
    // The connections stay open in the vector, so that Stop later finds idle ones on each thread.
    idle.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(idle.back()->SendRequest("GET", "/thread")) << i;
    auto res = idle.back()->ReadResponse();
    ASSERT_TRUE(res) << i;
    threads.insert(res->Body);
  }
  // Six connections over three threads: a set of three different ids means that no thread was
  // passed over.
  EXPECT_EQ(threads.size(), 3u) << "each I/O thread holds some of the connections";
  std::vector<std::unique_ptr<RawConn>> busy;
  busy.push_back(std::make_unique<RawConn>(srv->Port()));
  ASSERT_TRUE(busy.back()->SendRequest("GET", "/slow"));
  // The slow request has to be in its handler before Stop begins, or it might be closed as an idle
  // connection.
  entered.wait();

  std::future<Status> stopped = StopAsync(*srv);
  // Checked before the release: the idle connections must close while the busy one is still held,
  // not wait for it.
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->WaitClosed()) << i;
  release.count_down();
  auto res = busy.front()->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "finished");
  EXPECT_TRUE(busy.front()->WaitClosed());
  EXPECT_THAT(stopped.get(), IsOk());
  // After a successful Stop no connection may remain in the count.
  EXPECT_EQ(srv->Connections(), 0);
}

// Reports of the server, and handlers held until released.
class BoundFixture {
 public:
  BoundFixture() {
    router_->Get("/block", [this](Request&, Response& res) {
      // The lock covers the count and the wait, but waiting gives it up, so several handlers can
      // be held here at once and reports can still be added. The one condition variable serves
      // both directions, telling the test that a handler has entered and telling handlers that
      // they may go, hence notify_all.
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      res.Text(200, "unblocked");
    });
    router_->Get("/fast", Say("fast"));
    router_->Post("/echo", [](Request& req, Response& res) { res.Text(200, req.Body); });
  }

  std::unique_ptr<HTTPServer> Start(int maxConnections) {
    HTTPServerOptions opts;
    opts.IOThreads = 1;  // events in the order they happened
    opts.MaxConnections = maxConnections;
    opts.OnError = [this](std::string_view text) {
      std::lock_guard lk(mu_);
      reports_.emplace_back(text);
    };
    // The router is shared with the server, so the fixture keeps its own reference to it.
    return Serve(router_, opts);
  }
  void WaitEntered(int n) {
    std::unique_lock lk(mu_);
    // The count is a running total that is not set back between rounds, so a second round of two
    // handlers waits for 4. A failure here leaves only this method, and the calling test goes on.
    ASSERT_TRUE(cv_.wait_for(lk, 30s, [&] { return entered_ >= n; }));
  }
  void Release() {
    std::lock_guard lk(mu_);
    // The flag stays set, so a later request to /block passes straight through until Hold clears
    // it.
    released_ = true;
    cv_.notify_all();
  }
  void Hold() {
    std::lock_guard lk(mu_);
    // Called before a new round; handlers that are already past their wait are not affected.
    released_ = false;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, since the server may add a report at any time.
    return reports_;
  }
  ~BoundFixture() { Release(); }

 private:
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  std::vector<std::string> reports_;
};

bool WaitConnections(const HTTPServer& srv, int n) {
  // Polled because the server opens and closes connections on its own threads, so the count
  // follows the client's actions with a delay.
  return viza::testing::Eventually([&] { return srv.Connections() == n; }, 30s, 2ms);
}

TEST(HTTPServerBoundTest, TheOldestConnectionWaitingForARequestMakesRoom) {
  BoundFixture f;
  auto srv = f.Start(3);
  // Oldest first: one idle after an answer, one busy, one half-way through
  // its first request.
  RawConn idle(srv->Port());
  ASSERT_TRUE(idle.SendRequest("GET", "/fast"));
  ASSERT_TRUE(idle.ReadResponse());
  RawConn busy(srv->Port());
  ASSERT_TRUE(busy.SendRequest("GET", "/block"));
  // Makes sure the second connection counts as busy before any newcomer has to be given room.
  f.WaitEntered(1);
  RawConn halfSent(srv->Port());
  // The text breaks off within the Host header, so this request stays incomplete.
  ASSERT_TRUE(halfSent.Send("GET /fast HTTP/1.1\r\nHo"));
  ASSERT_TRUE(WaitConnections(*srv, 3));

  // Each newcomer closes the oldest connection still waiting; the busy one stays.
  RawConn second(srv->Port());
  // With room for three, the set moves on like this: idle, busy, halfSent; then busy, halfSent,
  // second; then busy, second, third; and at last busy, third, fourth. The busy one is older than
  // most of those closed and is passed over each time.
  EXPECT_TRUE(idle.WaitClosed()) << "the oldest waiting connection stays";
  // Waits for the count to settle before the next newcomer, so that each one closes a single,
  // predictable connection.
  ASSERT_TRUE(WaitConnections(*srv, 3));
  RawConn third(srv->Port());
  EXPECT_TRUE(halfSent.WaitClosed()) << "a half-sent first request stays";
  ASSERT_TRUE(WaitConnections(*srv, 3));
  RawConn fourth(srv->Port());
  EXPECT_TRUE(second.WaitClosed()) << "a newcomer that sent nothing stays";
  ASSERT_TRUE(WaitConnections(*srv, 3));

  // The survivors are served.
  f.Release();
  auto answer = busy.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Body, "unblocked");
  for (RawConn* c : {&third, &fourth}) {
    ASSERT_TRUE(c->SendRequest("GET", "/fast"));
    auto res = c->ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Body, "fast");
  }
  // Three connections were closed but there is one report, because the server stayed at its bound
  // throughout.
  EXPECT_THAT(f.Reports(),
              ::testing::ElementsAre(
                  "http: 3 connections held; the oldest waiting for a request are closed"));
}

// A body sent a byte at a time holds its connection as a half-sent head
// does, so it gives way to newcomers too, oldest first, and the busy
// connection is never the one closed.
TEST(HTTPServerBoundTest, HalfSentBodiesCountAndTheOldestMakesRoom) {
  BoundFixture f;
  auto srv = f.Start(3);
  auto slowBody = [](RawConn& c) {
    // Announces 1000 bytes and sends one, so the body stays unfinished and no handler is called
    // for it.
    return c.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nx");
  };
  RawConn firstBody(srv->Port());
  ASSERT_TRUE(slowBody(firstBody));
  RawConn busy(srv->Port());
  ASSERT_TRUE(busy.SendRequest("GET", "/block"));
  // The busy connection is opened between the two half-sent bodies, so going strictly by age would
  // reach it second.
  f.WaitEntered(1);
  RawConn secondBody(srv->Port());
  ASSERT_TRUE(slowBody(secondBody));
  ASSERT_TRUE(WaitConnections(*srv, 3));

  RawConn a(srv->Port());
  EXPECT_TRUE(firstBody.WaitClosed()) << "the oldest half-sent body stays";
  ASSERT_TRUE(WaitConnections(*srv, 3));
  // A newcomer must be usable and not only accepted. After this answer it is idle and could itself
  // be closed, but the second half-sent body is older and goes first.
  ASSERT_TRUE(a.SendRequest("POST", "/echo", {}, "from a"));
  auto answered = a.ReadResponse();
  ASSERT_TRUE(answered) << "the newcomer was not served";
  EXPECT_EQ(answered->Body, "from a");
  RawConn b(srv->Port());
  EXPECT_TRUE(secondBody.WaitClosed()) << "the next half-sent body stays";
  ASSERT_TRUE(WaitConnections(*srv, 3));

  f.Release();
  auto res = busy.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "unblocked");
  ASSERT_TRUE(b.SendRequest("GET", "/fast"));
  auto last = b.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Body, "fast");
  // Two closings within one stay at the bound, hence again a single report.
  EXPECT_THAT(f.Reports(),
              ::testing::ElementsAre(
                  "http: 3 connections held; the oldest waiting for a request are closed"));
}

TEST(HTTPServerBoundTest, EveryConnectionBusyClosesTheNewcomerAndTheBoundIsReportedPerEpisode) {
  BoundFixture f;
  auto srv = f.Start(2);
  const std::string line = "http: 2 connections held; every one is busy, so new ones are closed";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Needed for the second round, since the release that ended the first would let its handlers
    // through at once.
    f.Hold();
    RawConn a(srv->Port());
    RawConn b(srv->Port());
    // Asking for a close makes the server end the connection after the answer, so the count can
    // fall back to zero between rounds.
    ASSERT_TRUE(a.SendRequest("GET", "/block", {{"Connection", "close"}}));
    ASSERT_TRUE(b.SendRequest("GET", "/block", {{"Connection", "close"}}));
    // The fixture counts over both rounds: 2 handlers after the first, 4 after the second.
    f.WaitEntered(2 * round);
    // Three newcomers are turned away in each round but produce one report, not three.
    for (int i = 0; i < 3; ++i) {
      RawConn late(srv->Port());
      ASSERT_TRUE(late.SendRequest("GET", "/fast"));
      EXPECT_TRUE(late.WaitClosed()) << "a connection past the limit was let in";
      // A short wait is enough, as the connection has already been seen to close; it only checks
      // that no answer came before that.
      EXPECT_FALSE(late.ReadResponse(100ms)) << "it was answered";
    }
    f.Release();
    for (RawConn* c : {&a, &b}) {
      auto res = c->ReadResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->Body, "unblocked");
      c->Close();
    }
    // Once the count has fallen to half, the next time is reported again.
    ASSERT_TRUE(WaitConnections(*srv, 0));
    // One line after the first round and two after the second, so each new episode adds exactly
    // one.
    EXPECT_EQ(f.Reports(), std::vector<std::string>(round, line));
  }
}

// Whether the process has n threads by the server's names; a new thread
// names itself once it runs.
bool ServerThreadsOfTheProcess(int n) {
  // Counts by the prefix shared by the server's thread names, such as http-io and http-handler,
  // and polls because a thread may not have its name yet or may still be ending.
  return viza::testing::Eventually([n] { return viza::testing::CountThreads("http-").named == n; },
                                   30s, 2ms);
}

TEST(HTTPServerBoundTest, ThreadsStayFixedUnderConnectionsAndStreamsGetTheirOwn) {
  auto r = std::make_shared<Router>();
  r->Get("/stream", [](Request& req, Response& res) {
    EventStream sse(res);
    // Start fails when the streams are used up. Nothing has been sent by then, so the handler can
    // still give an ordinary 503 with the reason.
    if (Status st = sse.Start(); !st.ok()) {
      res.Text(503, st.error().Message());
      return;
    }
    // Holds the stream, and with it its thread, until the client goes away.
    if (sse.Send("", "open").ok()) req.Ctx.Wait();
  });
  r->WebSocket("/ws", [](Request&, const std::shared_ptr<WebSocketConn>&) {});
  r->Get("/fast", Say("fast"));
  HTTPServerOptions opts;
  opts.IOThreads = 1;
  opts.Workers = 2;
  opts.MaxStreams = 2;
  auto srv = Serve(r, opts);
  // One I/O thread and two workers; no stream is open yet.
  EXPECT_EQ(srv->Threads(), 3);
  EXPECT_TRUE(ServerThreadsOfTheProcess(3));

  // Gives the status, or 0 if any step failed. For a 200 it also reads the first event, so the
  // handler is known to be holding its stream when this returns.
  auto openStream = [&](RawConn& c) {
    if (!c.SendRequest("GET", "/stream")) return 0;
    auto head = c.ReadHead();
    if (!head) return 0;
    if (head->Status == 200 && !c.ReadChunk()) return 0;
    return head->Status;
  };
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_EQ(openStream(*streams.back()), 200) << "stream " << i;
  }
  // The 3 fixed threads plus one for each of the 2 open streams.
  EXPECT_EQ(srv->Threads(), 5) << "each stream holds a thread added for it";

  // Past the bound a stream and an upgrade are refused before anything is sent.
  auto refused = RawDo(srv->Port(), "GET", "/stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 503);
  EXPECT_EQ(refused->Body, kTooManyStreams.text);
  // A complete WebSocket handshake, so that the 503 can only come from the bound on streams, which
  // upgrades share, and not from a malformed request.
  auto upgrade = RawDo(srv->Port(), "GET", "/ws",
                       {{"Connection", "Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Sec-WebSocket-Version", "13"}});
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->Status, 503);
  EXPECT_EQ(upgrade->Header("Retry-After"), "5");

  // Many connections at once queue for the fixed threads; every one is served.
  constexpr int kConns = 120;
  std::vector<std::unique_ptr<RawConn>> many;
  for (int i = 0; i < kConns; ++i) {
    many.push_back(std::make_unique<RawConn>(srv->Port()));
    // All requests are sent before any answer is read, so they pile up at the two workers.
    ASSERT_TRUE(many.back()->SendRequest("GET", "/fast")) << i;
  }
  for (int i = 0; i < kConns; ++i) {
    auto res = many[i]->ReadResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->Body, "fast");
  }
  // 120 connections have added no thread: still 3 fixed ones and 2 for the streams.
  EXPECT_EQ(srv->Threads(), 5);
  EXPECT_TRUE(ServerThreadsOfTheProcess(5));

  // A stream that ends gives its place, and its thread, to the next.
  streams.front()->Close();
  std::unique_ptr<RawConn> next;
  // Repeated because the server needs a moment to notice the close. A refused try is dropped when
  // the next connection replaces it.
  EXPECT_TRUE(viza::testing::Eventually(
      [&] {
        next = std::make_unique<RawConn>(srv->Port());
        return openStream(*next) == 200;
      },
      30s, 5ms));
  EXPECT_EQ(srv->Threads(), 5);
}

// The name of the calling thread, as the server gave it.
std::string ThreadName() {
  // Linux limits a thread's name to 16 bytes with its terminator. The array starts zeroed, so it
  // is a valid string whatever the call does.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(HTTPServerTest, IOThreadRoutesAnswerWhileEveryHandlerThreadIsBlocked) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  auto r = std::make_shared<Router>();
  r->Get("/block", [&](Request&, Response& res) {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    res.Text(200, "unblocked");
  });
  auto where = [](Request& req, Response& res) {
    // Answers with both the thread's real name and the flag in the request, so the two have to
    // agree.
    res.Text(200, ThreadName() + (req.OnIOThread ? " inline" : " pooled"));
  };
  r->Get("/quick", where, RunOn::kIOThread);
  Router& sub = r->Route("/sub");
  // The header shows that a sub-router's middleware also wraps handlers that run on an I/O thread.
  sub.Use([](HTTPHandler next) -> HTTPHandler {
    return [next](Request& req, Response& res) {
      res.Header().Set("X-Sub", "1");
      next(req, res);
    };
  });
  sub.Get("/{id}/quick", where, RunOn::kIOThread);
  r->Get("/pooled", where);
  // What an I/O-thread handler writes before deferring is dropped.
  r->Get(
      "/defer",
      [&](Request& req, Response& res) {
        // The handler runs twice for one request: first on the I/O thread, where it writes and
        // defers, then on a worker, where the flag is false and it gives the real answer.
        if (req.OnIOThread) {
          res.Header().Set("X-Seen", "inline");
          res.Write("partial");
          res.Defer();
          return;
        }
        where(req, res);
      },
      RunOn::kIOThread);
  r->Get(
      "/stream",
      [](Request&, Response& res) {
        EventStream sse(res);
        Status st = sse.Start();
        // Clears whatever the failed start may have left in the response, so that the text below
        // is the whole answer.
        res.Reset();
        res.Text(200, st.ok() ? "streamed" : st.error().Message());
      },
      RunOn::kIOThread);
  HTTPServerOptions opts;
  opts.IOThreads = 1;
  opts.Workers = 2;
  auto srv = Serve(r, opts);

  // Both handler threads held, and one more request queued behind them.
  std::vector<std::unique_ptr<RawConn>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(blocked.back()->SendRequest("GET", "/block"));
  }
  {
    std::unique_lock lk(mu);
    // Exactly 2 of the 3 requests can have entered, as there are two workers. From here on, an
    // answer can only come from an I/O thread.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered == 2; }));
  }
  struct Case {
    std::string target;
    std::string body;
    std::string subHeader;
  };
  const Case inlineCases[] = {
      {"/quick", "http-io inline", ""},
      {"/sub/7/quick", "http-io inline", "1"},
      {"/stream", "http: a handler on an I/O thread cannot stream", ""},
  };
  for (const Case& c : inlineCases) {
    SCOPED_TRACE(c.target);
    // Each of these is answered while both workers are still blocked, which is what proves that it
    // did not go through the pool.
    auto res = RawDo(srv->Port(), "GET", c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, c.body);
    EXPECT_EQ(res->Header("X-Sub"), c.subHeader);
  }

  // A deferred request, like any other for the pool, waits for a thread.
  RawConn deferred(srv->Port());
  // Its answer is not read until the workers are released; reading it here would wait for good.
  ASSERT_TRUE(deferred.SendRequest("GET", "/defer"));
  RawConn pooled(srv->Port());
  ASSERT_TRUE(pooled.SendRequest("GET", "/pooled"));
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  for (auto& c : blocked) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Body, "unblocked");
  }
  for (RawConn* c : {&deferred, &pooled}) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res);
    // For the deferred request this also shows that "partial" is gone from the body, just as
    // X-Seen is gone from the headers.
    EXPECT_EQ(res->Body, "http-handler pooled");
    EXPECT_EQ(res->Header("X-Seen"), "");
  }
  // Still one I/O thread and two workers: the refused stream did not add a thread.
  EXPECT_EQ(srv->Threads(), 3);
}

// The child prints the server's reports; see emfilechild/main.cpp.
std::string EmfileChild() {
  // The link leads to the running test binary, so the child is looked for next to it, whatever the
  // working directory.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "http_emfile_child")
      .string();
}

TEST(HTTPServerBoundTest, AFailingAcceptBacksOffAndItsRunIsReportedOnceWithACount) {
  // UBSan's dynamic type check reads the vtable through a pipe, which needs
  // two free handles: in a process with none it reports a sound object as
  // bad. Only the child, which takes every handle, runs without it.
  const std::filesystem::path supp = std::filesystem::temp_directory_path() /
                                     ("viza-emfile-" + std::to_string(::getpid()) + ".supp");
  { std::ofstream(supp) << "vptr:*\n"; }
  const char* ub = std::getenv("UBSAN_OPTIONS");
  // Added to the options already set, so that the child keeps the other sanitizer settings of the
  // run.
  std::string ubsan = std::string(ub != nullptr ? ub : "") + ":suppressions=" + supp.string();
  ProcessSpec spec{.argv = {EmfileChild()},
                   .env = {"UBSAN_OPTIONS=" + ubsan},
                   .mergeStderr = true,
                   .timeout = 120s};
  auto run = base::Run(Background(), spec);
  // Removed before the assertions, because a failing one returns at once and would leave the file
  // behind.
  std::filesystem::remove(supp);
  ASSERT_THAT(run, IsOk());
  ASSERT_EQ(run->exitCode, 0) << run->stdOut;

  std::smatch m;
  // A match result points into the string that was searched, so the output is given a name that
  // lives as long as the matches are used.
  const std::string& out = run->stdOut;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("held ([0-9]+)\n"))) << out;
  const long heldMs = std::stol(m[1]);
  std::vector<std::string> reports;
  std::regex line("report: ([^\n]*)\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    reports.push_back((*it)[1]);
  }
  // A whole run of failures gives two reports: the first failure at once, and one line with the
  // count of the others.
  ASSERT_EQ(reports.size(), 2u) << out;
  EXPECT_EQ(reports[0], "http: accept: Too many open files");
  ASSERT_TRUE(std::regex_match(
      reports[1], m,
      std::regex(R"(http: accept: Too many open files \(repeated ([0-9]+) more times\))")))
      << reports[1];
  // Waits of 5 ms doubling to 1 s allow a handful of tries, not a spin.
  const long repeats = std::stol(m[1]);
  EXPECT_GE(repeats, 1);
  // Waits of 5, 10, 20 and so on up to 640 ms add up to 1275 ms in 8 tries, after which each takes
  // 1 s. If the handles were held for 3000 ms, that makes about 10 tries, and the bound allows 12
  // + 6 = 18. A loop without waits would go far beyond it.
  EXPECT_LE(repeats, 12 + heldMs / 500) << "held " << heldMs << " ms";
  // The accept loop must recover: once handles are free again, a request is answered normally.
  EXPECT_THAT(out, HasSubstr("answer: HTTP/1.1 200 OK\n"));
}

TEST(HTTPServerTest, StartFailsWhenPortIsTaken) {
  auto r = std::make_shared<Router>();
  auto first = Serve(r);
  HTTPServerOptions opts;
  opts.Port = first->Port();
  // Built directly and not through Serve, which expects the start to succeed. The error has to
  // name the address and carry the system's own reason.
  HTTPServer second(r, opts);
  EXPECT_THAT(second.Start(),
              testing::HasErrorText("http: listen 127.0.0.1:" + std::to_string(first->Port()) +
                                    ": Address already in use"));
}

TEST(PathPatternTest, RejectsMalformedPatterns) {
  struct Case {
    std::string_view pattern;
    const char* err;
  };
  // The braces must enclose a whole segment, so /a/x{y} is refused, and a parameter needs a name,
  // so {} is too. Each message ends with the full pattern, which for the empty one leaves nothing
  // after the colon.
  for (const Case& c : {
           Case{"", "http: pattern must begin with /: "},
           Case{"noslash", "http: pattern must begin with /: noslash"},
           Case{"/a/{", "http: bad segment in pattern: /a/{"},
           Case{"/a/{}", "http: bad parameter in pattern: /a/{}"},
           Case{"/a/x{y}", "http: bad segment in pattern: /a/x{y}"},
       }) {
    SCOPED_TRACE(c.pattern);
    EXPECT_THAT(PathPattern::Parse(c.pattern), testing::HasErrorText(c.err));
  }
}

TEST(OriginPatternTest, StarMatchesAnyRun) {
  EXPECT_TRUE(MatchOriginPattern("http://localhost:*", "http://localhost:8080"));
  // The star may cover several labels, here "a.b".
  EXPECT_TRUE(MatchOriginPattern("https://*.vuzur.example", "https://a.b.vuzur.example"));
  // The dot after the star is literal, so the bare domain does not match its own subdomain
  // pattern.
  EXPECT_FALSE(MatchOriginPattern("https://*.vuzur.example", "https://vuzur.example"));
  EXPECT_FALSE(MatchOriginPattern("https://*.vuzur.example", "https://evil.example"));
  // The colon before the star is literal as well, so an origin without a port is not matched.
  EXPECT_FALSE(MatchOriginPattern("http://localhost:*", "http://localhost"));
}

}  // namespace
}  // namespace viza::base::http_server_test
