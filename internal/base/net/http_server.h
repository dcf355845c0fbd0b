// An HTTP/1.1 server for loopback use: a router with path parameters,
// middleware, CORS and Host checks, server-sent event streams and WebSocket
// upgrades (websocket.h), over Boost.Beast kept out of this header.
//
// Handlers run on a fixed pool of worker threads, not on the I/O threads,
// so a blocking handler (a slow repository) stalls only its own request;
// requests past the pool queue, and the threads never follow the
// connections. A route may declare that it answers at once without waiting
// (RunOn::kIOThread): it runs on the I/O thread that read the request,
// sparing the two thread hops. A handler that holds its connection (a streamed answer or an
// upgrade) gets a thread added for it, up to a bound, so streams cannot
// starve the other routes. Each request's Context ends at the per-request
// deadline, when the client disconnects or when the server stops; handlers
// must return once it has ended, since Stop waits for them. A request
// answered on an I/O thread, which cannot wait, shares that thread's
// context, which ends only with the server.
//
// Each I/O thread runs its own event loop; a connection is given to one in
// turn when it is accepted and stays there.
//
// Thread-safety: Router is built on one thread before Start and then only
// read. HTTPServer's Start, Port and Stop may be called from any thread.
// Request and Response belong to the handler that received them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace viza::base {

class WebSocketConn;
struct WebSocketOptions;

// A streamed answer or an upgrade past HTTPServerOptions::MaxStreams.
inline constexpr Sentinel kTooManyStreams{"http: too many streams held"};

// HTTP header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// "a=1&b=x+y" into decoded pairs, in order (QueryUnescape); a pair with a
// malformed escape is left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

struct Request {
  std::string Method;    // "GET"
  std::string Target;    // as sent: "/a/b?x=1"
  std::string Path;      // the target without its query, not decoded
  std::string RawQuery;  // after "?", not decoded
  Headers Header;
  std::string Body;
  std::string RemoteAddr;  // "127.0.0.1:54321"
  int VersionMajor = 1;
  int VersionMinor = 1;
  // Ends at the request deadline, on client disconnect or server stop; on
  // an I/O thread, only at server stop. Middleware may replace it with a
  // derived context.
  Context Ctx;
  // Path parameters of the matched route, decoded.
  std::vector<std::pair<std::string, std::string>> Params;
  // Running on an I/O thread (a RunOn::kIOThread route): waiting here stalls
  // the other connections of that thread; see Response::Defer.
  bool OnIOThread = false;

  // The {name} segment of the matched route, or "".
  std::string PathValue(std::string_view name) const;
  // The first decoded query value of name, or "".
  std::string QueryValue(std::string_view name) const;

 private:
  friend struct RequestRouting;
  // How much of Path the mounts passed on the way have taken.
  std::size_t routeOffset_ = 0;
};

// The answer to one request. Everything is buffered and sent when the
// handler returns, unless the handler calls Flush: the first Flush sends the
// status and headers and switches to a streamed (chunked) body; each Flush
// sends what was written since and returns once the bytes are on the socket.
class Response {
 public:
  struct Sink;  // the connection behind a response; opaque

  Response() = default;  // detached: Flush, Abort and upgrades fail
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  void SetStatus(int code) { status_ = code; }
  int Status() const { return status_; }
  void Write(std::string_view data) { body_.append(data); }
  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }

  // Status, Content-Type and body in one call.
  void Reply(int status, std::string_view contentType, std::string_view body);
  void Text(int status, std::string_view body) { Reply(status, "text/plain; charset=utf-8", body); }
  void JSON(int status, std::string_view json) { Reply(status, "application/json", json); }

  // Clears status, headers and body; no effect once committed.
  void Reset();
  // Whether the status line has been sent (after a Flush).
  bool Committed() const { return committed_; }
  // Whether the connection was upgraded to a WebSocket.
  bool Upgraded() const { return upgraded_; }

  // Sends the head (first call) and the body written so far, blocking until
  // it is written or the request's context ends (the connection is then
  // closed). After an error the stream is finished.
  base::Status Flush();
  // Closes the connection without an answer.
  void Abort();
  // From a handler on an I/O thread that finds it would have to wait: what
  // was written is dropped, and the request runs again from the start on a
  // handler thread. Call it before changing anything; ignored on the pool.
  void Defer() { deferred_ = true; }

 private:
  friend class HTTPServer;
  friend Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(Request& req, Response& res,
                                                                const WebSocketOptions& opts);
  friend struct ResponseAccess;

  Sink* sink_ = nullptr;
  Context ctx_;
  int status_ = 200;
  Headers header_;
  std::string body_;
  bool committed_ = false;
  bool upgraded_ = false;
  bool aborted_ = false;
  bool failed_ = false;
  bool deferred_ = false;
};

// A server-sent event stream over a Response:
//   EventStream sse(res);
//   BASE_TRY(sse.Start());
//   BASE_TRY(sse.Send("", json));
// Start sends status 200 with Content-Type "text/event-stream",
// Cache-Control "no-cache" and Connection "keep-alive". Each Send is written
// and flushed at once; it fails when the client has gone or the request's
// context has ended.
class EventStream {
 public:
  explicit EventStream(Response& res) : res_(res) {}
  base::Status Start();
  // "event: <event>\n" (left out when empty), one "data: <line>\n" per line
  // of data, then "\n".
  base::Status Send(std::string_view event, std::string_view data);
  // Any text as it stands, flushed.
  base::Status SendRaw(std::string_view text);

 private:
  Response& res_;
};

// Not "Handler": that is the log record handler of log.h, in this namespace too.
using HTTPHandler = std::function<void(Request&, Response&)>;
// Wraps a handler: Use(a); Use(b) runs a, then b, then the route.
using Middleware = std::function<HTTPHandler(HTTPHandler next)>;
using WebSocketHandler = std::function<void(Request&, const std::shared_ptr<WebSocketConn>&)>;

// Where a route's handler runs.
enum class RunOn {
  // A thread of the handler pool: the handler may block.
  kPool,
  // The I/O thread that read the request, for an answer made at once from
  // memory. The handler, and every middleware on its way, must never wait
  // (no lock held for long, no Flush, no upgrade): the I/O thread's other
  // connections wait with it. One that finds it would have to wait calls
  // Response::Defer. Flush and upgrades fail here.
  kIOThread,
};

// A route pattern: "/" separated segments, each literal or {name} (one
// non-empty segment). A trailing slash is significant. Literal segments
// match after percent-decoding.
class PathPattern {
 public:
  static Result<PathPattern> Parse(std::string_view pattern);
  // The decoded parameters when path (not decoded) matches.
  std::optional<std::vector<std::pair<std::string, std::string>>> Match(
      std::string_view path) const;
  // Whether path matches, adding the parameters to params when given.
  bool Matches(std::string_view path,
               std::vector<std::pair<std::string, std::string>>* params) const;
  const std::string& Text() const { return text_; }
  // Literal positions, for preferring "/a/b" over "/a/{x}".
  const std::vector<bool>& Literals() const { return literal_; }

 private:
  std::string text_;
  std::vector<std::string> segments_;
  std::vector<bool> literal_;
};

// Routes by method and path. Middleware added with Use wraps everything that
// reaches this router, 404 and 405 answers included; a mounted sub-router's
// middleware wraps only its own routes. A path with routes but none for the
// method answers 405 with an Allow header; an unknown path answers 404.
// Registering a malformed pattern is a programming fault and ends the process.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware mw);
  void Handle(std::string_view method, std::string_view pattern, HTTPHandler h,
              RunOn on = RunOn::kPool);
  void Get(std::string_view pattern, HTTPHandler h, RunOn on = RunOn::kPool) {
    Handle("GET", pattern, std::move(h), on);
  }
  void Post(std::string_view pattern, HTTPHandler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, HTTPHandler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, HTTPHandler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, HTTPHandler h) { Handle("DELETE", pattern, std::move(h)); }
  // A GET route that upgrades to a WebSocket and runs onOpen for the life of
  // the connection; the connection is closed (1000) when onOpen returns. A
  // request that is not an upgrade is answered 426.
  void WebSocket(std::string_view pattern, WebSocketHandler onOpen);
  void WebSocket(std::string_view pattern, WebSocketHandler onOpen, const WebSocketOptions& opts);

  // A new sub-router serving the paths below prefix ("/scale" serves
  // "/scale" and "/scale/..."); routes inside are relative to the prefix.
  Router& Route(std::string_view prefix);
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);

  // Answers requests that match no route (default 404 "404 page not found").
  void NotFound(HTTPHandler h);

  // Dispatches one request through the middleware and routes.
  void Serve(Request& req, Response& res) const;
  // Where the route Serve would pick runs; kPool for 404 and 405 answers.
  RunOn Where(std::string_view method, std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// CORS with an origin allow-list. Patterns use "*" for any run of characters
// ("http://localhost:*"). A request with an Origin header is served only when
// the origin is allowed (or, with AllowSameHost, names the request's own
// Host); any other is answered 403. A preflight (OPTIONS with
// Access-Control-Request-Method) is answered here: 204 with the Allow-*
// headers when origin, method and headers are allowed, 403 otherwise. A
// request without Origin passes untouched.
//
// AllowSameHost trusts the Host header, so pair it with LoopbackHostOnly on
// a loopback server, or a DNS-rebinding page passes as same-host.
struct CORSOptions {
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods = {"GET", "POST", "OPTIONS"};
  std::vector<std::string> AllowedHeaders = {"Content-Type", "Accept"};
  int MaxAgeSeconds = 300;
  bool AllowSameHost = true;
};
Middleware CORS(CORSOptions opts);
// Whether the request's Origin (which must be present) passes opts; for
// checks outside the middleware, such as a WebSocket origin check.
bool OriginAllowed(const CORSOptions& opts, const Request& req);
// The "*" pattern match used by the allow-list (case-insensitive).
bool MatchOriginPattern(std::string_view pattern, std::string_view origin);

// Accepts only requests whose Host is 127.0.0.1, localhost or [::1], with or
// without a port; any other Host (or none) is answered 403
// {"error":"host not allowed"}. This is what keeps a DNS-rebinding page from
// reaching a loopback server under its own name.
Middleware LoopbackHostOnly();
// The port text of a Host value naming 127.0.0.1, localhost (any case) or
// [::1]: empty without a port, none when the name is another or what follows
// it is not ':' and up to five digits.
std::optional<std::string_view> LoopbackHostPort(std::string_view host);

// Gives the request's context a deadline; when the handler returns after
// it and nothing has been sent yet, the answer becomes 504. A request on an
// I/O thread, which never waits, keeps its context and gets only the 504.
Middleware Timeout(std::chrono::milliseconds d);

struct HTTPServerOptions {
  std::string Address = "127.0.0.1";
  int Port = 0;  // 0 picks a free port; see Port()
  int IOThreads = 2;
  // Handler threads, started with the server; further requests queue.
  int Workers = 8;
  // Handlers holding their connection at once (a streamed answer, from its
  // first Flush, or an upgrade), each on a thread added for it beside
  // Workers. Past it the Flush or the upgrade fails with kTooManyStreams.
  int MaxStreams = 16;
  // Connections held at most; zero for no bound. A connection past it closes
  // the oldest one still waiting for a request (idle, still sending a head,
  // or still sending a body), or is itself closed when every one is busy.
  int MaxConnections = 0;
  // A request head must arrive within this, and so must its body.
  std::chrono::milliseconds ReadTimeout{30000};
  // A body must also keep coming: it may take BodyGrace plus one second for
  // each MinBodyRate bytes received so far, so a client that sends a byte
  // now and then cannot hold its connection for the whole ReadTimeout. Zero
  // MinBodyRate leaves only ReadTimeout.
  std::chrono::milliseconds BodyGrace{10000};
  std::size_t MinBodyRate = 1024;
  // Each write of an answer must finish within this.
  std::chrono::milliseconds WriteTimeout{65000};
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds IdleTimeout{120000};
  // The deadline of each request's context; zero for none.
  std::chrono::milliseconds RequestTimeout{0};
  std::size_t MaxHeaderBytes = 64 * 1024;
  // Larger bodies are answered 413.
  std::size_t MaxBodyBytes = 8 * 1024 * 1024;
  // Called with the text of faults: a handler that threw, a dropped header,
  // a failing accept (once per run of the same error, then with its count),
  // the connection bound reached, saying whether the oldest waiting are
  // closed or newcomers are (each again only once the count has halved).
  std::function<void(std::string_view)> OnError;
};

class HTTPServer {
 public:
  HTTPServer(std::shared_ptr<const Router> router, HTTPServerOptions opts = {});
  ~HTTPServer();  // Stop with a 5-second bound
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and starts serving. Fails when the address cannot be bound or the
  // server was started before.
  base::Status Start();
  // The bound port, after Start.
  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // The connections held now; tests wait on it.
  int Connections() const;
  // The server's threads now: IOThreads + Workers, plus one for each stream
  // held at once at the most, so never more than that + MaxStreams.
  int Threads() const;
  // Stops accepting and closes idle connections; requests in progress may
  // finish until ctx ends, then every request's context is cancelled and the
  // connections are closed. Waits for running handlers to return. Returns
  // ctx's error when requests were still running at its end. Harmless when
  // never started or already stopped. Never call it from a handler.
  base::Status Stop(const Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace viza::base
