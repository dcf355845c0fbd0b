// Dialling: URL parsing, resolve, connect, TLS with host verification, and
// the client handshake.
#include "internal/base/net/websocket_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/net/websocket_internal.h"

namespace viza::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using internal::Waitable;

// A 401 reads "websocket: server refused the upgrade: status 401"; the number also stays in
// StatusCode, so callers need not parse the text.
std::string HandshakeError::Error() const {
  return "websocket: server refused the upgrade: status " + std::to_string(StatusCode);
}

namespace {

// host goes bare to the resolver and the certificate check, while hostHeader goes into the upgrade
// request and the error texts.
struct ParsedURL {
  bool tls = false;
  std::string host;        // without brackets
  std::string hostHeader;  // as the Host header carries it
  std::string port;
  std::string target;
};

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  std::string_view rest;
  if (url.substr(0, 5) == "ws://") {
    rest = url.substr(5);
  } else if (url.substr(0, 6) == "wss://") {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return Error("websocket: unsupported URL scheme: " + std::string(url));
  }
  // The authority also ends at a '?', since a query may follow the host with no path between them.
  // With neither character, substr takes the whole rest.
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target.front() == '?') u.target = "/" + u.target;
  if (authority.find('@') != std::string_view::npos) {
    return Error("websocket: user information in URL is not supported");
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("websocket: bad host in URL");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("websocket: bad host in URL");
      portText = after.substr(1);
    }
  } else {
    // Without a colon, npos makes substr keep the whole authority as the host.
    std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Error("websocket: missing host in URL");
  std::string defaultPort = u.tls ? "443" : "80";
  u.port = portText.empty() ? defaultPort : std::string(portText);
  // Only digits pass, so a service name such as "http" never reaches the resolver as a port.
  for (char c : u.port) {
    if (c < '0' || c > '9') return Error("websocket: bad port in URL");
  }
  // Brackets were stripped for the resolver, and the header needs them back to tell the address's
  // colons from the port's.
  bool v6 = u.host.find(':') != std::string::npos;
  u.hostHeader = v6 ? "[" + u.host + "]" : u.host;
  // The default depends on the scheme: port 443 is left out for wss but kept for ws.
  if (u.port != defaultPort) u.hostHeader += ":" + u.port;
  return u;
}

// Parses only and looks nothing up; Dial uses the answer to choose between matching the
// certificate by address and by name.
bool IsIPAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Runs one asynchronous step on the connection's strand and waits for it.
// When ctx ends first, cancel runs on the strand and the step's own
// completion is still awaited, so nothing it touches goes away early.
template <class Start, class Cancel>
beast::error_code Step(const Context& ctx, const net::any_io_executor& ex, Start start,
                       Cancel cancel, bool* ctxEnded) {
  // Shared by the waiting caller and the completion handler, so it lives until the last of them
  // lets go.
  auto done = std::make_shared<Waitable<beast::error_code>>();
  // Streams and resolvers are not thread-safe, so the step is started on their executor rather
  // than on the calling thread.
  net::post(ex,
            [start, done]() mutable { start([done](beast::error_code ec) { done->Set(ec); }); });
  auto r = done->Wait(ctx);
  if (r) return *r;
  *ctxEnded = true;
  // The cancel touches the step's objects (a resolver on the caller's
  // stack), so it must have run before the caller goes on.
  auto cancelled = std::make_shared<Waitable<bool>>();
  net::post(ex, [cancel, cancelled]() mutable {
    cancel();
    cancelled->Set(true);
  });
  // This wait has no bound of its own and relies on cancel making the step complete. The step may
  // have succeeded just as ctx ended, so callers must test ctxEnded before the code.
  beast::error_code ec = *done->Wait(Background());
  (void)cancelled->Wait(Background());
  return ec;
}

// Performs the upgrade and turns the stream into a connection. On failure ws is destroyed while
// Dial still holds the runner, so the stream never outlives its I/O context.
template <class WS>
Result<std::shared_ptr<WebSocketConn>> Handshake(const Context& ctx, std::unique_ptr<WS> ws,
                                                 std::unique_ptr<internal::IoRunner>& runner,
                                                 const ParsedURL& u, const Headers& headers,
                                                 const DialOptions& opts) {
  // Comes before the upgrade so that the timeouts already apply to it.
  internal::ApplyOptions(*ws, opts.Conn, false);
  std::vector<Headers::Field> fields = headers.Fields();
  // The stream stores the decorator, hence the copy of the fields. set replaces a field of the
  // same name, so of two equal names the last one wins.
  ws->set_option(websocket::stream_base::decorator([fields](websocket::request_type& req) {
    for (const auto& [k, v] : fields) req.set(k, v);
  }));
  net::any_io_executor ex = ws->get_executor();
  auto res = std::make_shared<websocket::response_type>();
  WS* raw = ws.get();
  bool ended = false;
  beast::error_code ec = Step(
      ctx, ex,
      [raw, res, u](auto cb) {
        raw->async_handshake(*res, u.hostHeader, u.target, [cb](beast::error_code e) { cb(e); });
      },
      [raw] {
        // Closing the socket makes the pending handshake complete with an error, which Step is
        // waiting for.
        beast::error_code ignored;
        beast::get_lowest_layer(*raw).socket().close(ignored);
      },
      &ended);
  if (ended) return Wrap(ctx.Err().error(), "websocket: dial");
  if (ec) {
    if (ec == websocket::error::upgrade_declined || res->result_int() != 101) {
      if (res->result_int() != 0 && res->result_int() != 101) {
        // A 401 becomes HandshakeError{401}, which callers can pick out with As.
        return Error::Typed(HandshakeError{static_cast<int>(res->result_int())});
      }
    }
    return Error("websocket: handshake: " + ec.message());
  }
  // The connection now owns both the stream and the thread that drives it.
  return internal::AdoptWebSocket(std::move(ws), std::move(runner), opts.Conn, nullptr);
}

}  // namespace

// Runs resolve, connect, TLS and upgrade as Steps on one strand, each blocking the caller. An
// early return needs no cleanup code, since the stream and resolver are declared after the runner
// and so go first.
Result<std::shared_ptr<WebSocketConn>> Dial(const Context& ctx, std::string_view url,
                                            const Headers& headers, const DialOptions& opts) {
  BASE_ASSIGN_OR_RETURN(ParsedURL u, ParseURL(url));
  CancelContext dial =
      opts.DialTimeout.count() > 0 ? WithTimeout(ctx, opts.DialTimeout) : WithCancel(ctx);
  // Releases the derived context on every return path. The connection must not depend on it, as it
  // ends when Dial returns.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{dial.cancel};
  const Context& dctx = dial.ctx;

  auto runner = std::make_unique<internal::IoRunner>();
  runner->Start(1, "ws-client");
  net::any_io_executor ex = net::make_strand(runner->io());

  // Resolve.
  tcp::resolver resolver(ex);
  auto results = std::make_shared<tcp::resolver::results_type>();
  bool ended = false;
  beast::error_code ec = Step(
      dctx, ex,
      [&resolver, results, u](auto cb) {
        // Capturing the resolver by reference holds only because Step never returns before this
        // handler has run.
        resolver.async_resolve(u.host, u.port,
                               [results, cb](beast::error_code e, tcp::resolver::results_type r) {
                                 *results = std::move(r);
                                 // Must follow the assignment: it wakes the caller, which goes on
                                 // to read results.
                                 cb(e);
                               });
      },
      [&resolver] { resolver.cancel(); }, &ended);
  // Tested before ec, because a cancelled step also sets ec and would hide the context's own
  // error.
  if (ended) return Wrap(dctx.Err().error(), "websocket: dial");
  if (ec) return Error("websocket: resolve " + u.host + ": " + ec.message());

  // Connect.
  auto tcpStream = std::make_unique<beast::tcp_stream>(ex);
  beast::tcp_stream* ts = tcpStream.get();
  ec = Step(
      dctx, ex,
      [ts, results](auto cb) {
        ts->async_connect(*results, [cb](beast::error_code e, const tcp::endpoint&) { cb(e); });
      },
      [ts] { ts->close(); }, &ended);
  if (ended) return Wrap(dctx.Err().error(), "websocket: dial");
  if (ec) return Error("websocket: connect " + u.hostHeader + ": " + ec.message());
  // The WebSocket stream brings its own timeouts, and a timer left on the TCP stream would
  // interfere with them.
  ts->expires_never();
  beast::error_code ignored;
  // Small frames go out at once instead of being held back for more data. A failure costs only
  // latency, so it is ignored.
  ts->socket().set_option(tcp::no_delay(true), ignored);

  if (!u.tls) {
    auto ws = std::make_unique<internal::PlainWS>(std::move(*tcpStream));
    return Handshake(dctx, std::move(ws), runner, u, headers, opts);
  }

  // May be local: the SSL object created from it holds its own reference to the underlying
  // context.
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths(ec);
  if (ec) return Error("websocket: load system trust store: " + ec.message());
  if (!opts.ExtraCAFile.empty()) {
    tls.load_verify_file(opts.ExtraCAFile, ec);
    if (ec) return Error("websocket: load CA file " + opts.ExtraCAFile + ": " + ec.message());
  }
  // Must precede the creation of the stream, which copies the mode from the context.
  tls.set_verify_mode(ssl::verify_peer);
  auto ws = std::make_unique<internal::TlsWS>(std::move(*tcpStream), tls);
  SSL* native = ws->next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  // "*.example.com" can still match, but "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and sends no SNI, which carries DNS
  // names only.
  if (IsIPAddress(u.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) != 1) {
      return Error("websocket: cannot verify address " + u.host);
    }
  } else {
    // Length 0 tells OpenSSL to measure the string itself.
    if (SSL_set_tlsext_host_name(native, u.host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0) != 1) {
      return Error("websocket: cannot set TLS host name " + u.host);
    }
  }
  internal::TlsWS* raw = ws.get();
  // Bounds TLS even when DialTimeout is zero. When it fires the step fails through ec, not through
  // ended.
  beast::get_lowest_layer(*raw).expires_after(opts.Conn.HandshakeTimeout);
  ec = Step(
      dctx, ex,
      [raw](auto cb) {
        raw->next_layer().async_handshake(ssl::stream_base::client,
                                          [cb](beast::error_code e) { cb(e); });
      },
      [raw] {
        beast::error_code ig;
        beast::get_lowest_layer(*raw).socket().close(ig);
      },
      &ended);
  if (ended) return Wrap(dctx.Err().error(), "websocket: dial");
  if (ec) return Error("websocket: TLS handshake with " + u.hostHeader + ": " + ec.message());
  // Left running, this timer would cut the connection off later.
  beast::get_lowest_layer(*raw).expires_never();
  return Handshake(dctx, std::move(ws), runner, u, headers, opts);
}

}  // namespace viza::base
