/*
 * Exercises WebSocketConn and Dial over real loopback sockets. The plain tests register handlers
 * on an HTTPServer, dial it and compare what both ends see; the secure test talks to a small
 * blocking TLS server with a certificate generated for the run. Handlers run apart from the test
 * body, so they hand results back through promises and are held or announced with latches instead
 * of sleeps.
 */
#include "internal/base/net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/net/websocket_client.h"
#include "internal/testing/rawhttp.h"

namespace viza::base::websocket_test {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using testing::ErrorIs;
using testing::HasErrorMessage;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;

// Routes go on router first, then Start creates the server over it. URL reads the port from http,
// so it may be called only between Start and a reset of http.
struct WSServer {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<HTTPServer> http;
  void Start() {
    http = std::make_unique<HTTPServer>(router);
    ASSERT_THAT(http->Start(), IsOk());
  }
  std::string URL(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(http->Port()) + std::string(path);
  }
};

// Records a failed dial and returns null, since ASSERT cannot be used in a function that returns a
// value; callers must check the pointer before using it.
std::shared_ptr<WebSocketConn> MustDial(const std::string& url, const Headers& h = {},
                                        const DialOptions& opts = {}) {
  auto c = Dial(Background(), url, h, opts);
  EXPECT_THAT(c, IsOk());
  return c.ok() ? c.value() : nullptr;
}

TEST(WebSocketTest, RoundTripWithHandshakeHeaders) {
  WSServer s;
  std::promise<std::string> auth;
  s.router->WebSocket("/ws/echo/{id}/", [&](Request& req, const std::shared_ptr<WebSocketConn>& c) {
    // A promise takes one value, so this route serves a single connection per test.
    auth.set_value(req.Header.Get("Authorization") + "|" + req.PathValue("id"));
    for (;;) {
      auto msg = c->ReadText(req.Ctx);
      // The client's close makes the read fail, which is how the handler ends.
      if (!msg.ok()) return;
      if (!c->WriteText(req.Ctx, "echo " + *msg).ok()) return;
    }
  });
  s.Start();

  Headers h;
  h.Set("Authorization", "VizaBearer tok");
  auto c = MustDial(s.URL("/ws/echo/dev-1/"), h);
  ASSERT_TRUE(c);
  EXPECT_EQ(auth.get_future().get(), "VizaBearer tok|dev-1");
  // Several rounds on one connection show that it stays open between messages: "hi 0" comes back
  // as "echo hi 0", and so on to "hi 2".
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(c->WriteText(Background(), "hi " + std::to_string(i)), IsOk());
    auto r = c->ReadText(Background());
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, "echo hi " + std::to_string(i));
  }
  EXPECT_THAT(c->Ping(Background()), IsOk());
  EXPECT_THAT(c->Close(kCloseNormal, "shutdown"), IsOk());
  EXPECT_TRUE(c->Closed());
}

// Closes once from each end and checks that the other end receives the code and the reason.
TEST(WebSocketTest, CloseCodesReachTheOtherSide) {
  WSServer s;
  std::promise<Error> serverSaw;
  s.router->WebSocket("/client-closes", [&](Request& req, const std::shared_ptr<WebSocketConn>& c) {
    // Blocks until the client closes; the error of that read is the value under test.
    serverSaw.set_value(c->ReadText(req.Ctx).error());
  });
  // Codes from 4000 to 4999 are left to applications by the WebSocket protocol, so 4001 must pass
  // through unchanged.
  s.router->WebSocket("/server-closes", [&](Request&, const std::shared_ptr<WebSocketConn>& c) {
    (void)c->Close(4001, "revoked");
  });
  s.Start();

  auto a = MustDial(s.URL("/client-closes"));
  ASSERT_TRUE(a);
  ASSERT_THAT(a->Close(kCloseNormal, "shutdown"), IsOk());
  Error seen = serverSaw.get_future().get();
  ASSERT_NE(As<CloseError>(seen), nullptr);
  EXPECT_EQ(As<CloseError>(seen)->Code, 1000);
  EXPECT_EQ(As<CloseError>(seen)->Reason, "shutdown");
  // Seen from the server, the close came from the other side.
  EXPECT_TRUE(As<CloseError>(seen)->Remote);

  auto b = MustDial(s.URL("/server-closes"));
  ASSERT_TRUE(b);
  auto r = b->ReadText(Background());
  ASSERT_THAT(r, HasErrorText("websocket closed: status = 4001 reason = \"revoked\""));
  EXPECT_EQ(CloseStatus(r.error()), 4001);
  EXPECT_EQ(As<CloseError>(r.error())->Reason, "revoked");
  // Writing after the close fails instead of hanging.
  EXPECT_THAT(b->WriteText(Background(), "late"),
              HasErrorText("websocket closed: status = 4001 reason = \"revoked\""));
}

// Oversizes a message in each direction: 2000 bytes against the server's 1024, then 40000 against
// the client's default of 32768.
TEST(WebSocketTest, MessageOverReadLimitClosesWith1009) {
  WSServer s;
  std::promise<Error> serverSaw;
  WebSocketOptions small;
  small.ReadLimit = 1024;
  s.router->WebSocket(
      "/small",
      [&](Request& req, const std::shared_ptr<WebSocketConn>& c) {
        serverSaw.set_value(c->ReadText(req.Ctx).error());
      },
      small);
  s.router->WebSocket("/big", [&](Request& req, const std::shared_ptr<WebSocketConn>& c) {
    (void)c->WriteText(req.Ctx, std::string(40000, 'b'));
    (void)c->ReadText(req.Ctx);
  });
  s.Start();

  // The server's limit.
  auto a = MustDial(s.URL("/small"));
  ASSERT_TRUE(a);
  // Only the write itself succeeds here; the refusal shows up in the reads on both sides.
  ASSERT_THAT(a->WriteText(Background(), std::string(2000, 'a')), IsOk());
  Error local = serverSaw.get_future().get();
  EXPECT_EQ(CloseStatus(local), kCloseMessageTooBig);
  auto r = a->ReadText(Background());
  ASSERT_THAT(r, HasErrorText("websocket closed: status = 1009"));
  EXPECT_EQ(CloseStatus(r.error()), kCloseMessageTooBig);

  // The client's default limit of 32768 bytes.
  auto b = MustDial(s.URL("/big"));
  ASSERT_TRUE(b);
  auto big = b->ReadText(Background());
  ASSERT_THAT(big, HasErrorText("websocket closed: status = 1009 reason = \"message too big\""));
  EXPECT_EQ(CloseStatus(big.error()), kCloseMessageTooBig);
  // The client found the message too long and closed by itself, so the close is not the peer's.
  EXPECT_FALSE(As<CloseError>(big.error())->Remote);
}

// The latch holds the server's message back until the cancelled read has failed, so that read
// cannot succeed by chance and the message must reach the second one.
TEST(WebSocketTest, EndedContextLeavesConnectionUsable) {
  WSServer s;
  std::latch go(1);
  s.router->WebSocket("/later", [&](Request& req, const std::shared_ptr<WebSocketConn>& c) {
    go.wait();
    (void)c->WriteText(req.Ctx, "now");
    (void)c->ReadText(req.Ctx);
  });
  s.Start();
  auto c = MustDial(s.URL("/later"));
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_THAT(c->ReadText(ctx), ErrorIs(kCanceled));
  go.count_down();
  auto r = c->ReadText(Background());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "now");
}

// Covers an HTTP refusal, a plain request to a WebSocket route, an unknown scheme and a port
// nobody listens on.
TEST(WebSocketTest, RefusedUpgradesAndBadDials) {
  WSServer s;
  s.router->Get("/private", [](Request&, Response& res) { res.Text(401, "no token\n"); });
  s.router->WebSocket("/open", [](Request&, const std::shared_ptr<WebSocketConn>&) {});
  s.Start();

  auto refused = Dial(Background(), s.URL("/private"), {});
  ASSERT_THAT(refused, HasErrorText("websocket: server refused the upgrade: status 401"));
  ASSERT_NE(As<HandshakeError>(refused.error()), nullptr);
  EXPECT_EQ(As<HandshakeError>(refused.error())->StatusCode, 401);

  // Sends no upgrade headers, so the route answers 426 instead of running its handler.
  auto plain = viza::testing::RawDo(s.http->Port(), "GET", "/open");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Status, 426);

  EXPECT_THAT(Dial(Background(), "http://127.0.0.1/x", {}),
              HasErrorText("websocket: unsupported URL scheme: http://127.0.0.1/x"));
  // The port is read before the reset, which destroys the server and with it the listener.
  int closedPort = s.http->Port();
  s.http.reset();
  auto nobody = Dial(Background(), "ws://127.0.0.1:" + std::to_string(closedPort) + "/", {});
  EXPECT_THAT(nobody, HasErrorText("websocket: connect 127.0.0.1:" + std::to_string(closedPort) +
                                   ": Connection refused"));
}

// Waits until the handler is running, so that Stop meets an open connection rather than one still
// being set up.
TEST(WebSocketTest, ServerStopEndsConnections) {
  WSServer s;
  std::latch open(1);
  s.router->WebSocket("/hold", [&](Request& req, const std::shared_ptr<WebSocketConn>& c) {
    open.count_down();
    (void)c->ReadText(req.Ctx);
  });
  s.Start();
  auto c = MustDial(s.URL("/hold"));
  ASSERT_TRUE(c);
  open.wait();
  // The bound turns a Stop that hangs into a failure.
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_THAT(s.http->Stop(ctx), IsOk());
  cancel();
  // The server either closes the connection cleanly (1000) or drops it
  // without a close message (1006); either way the read ends closed.
  EXPECT_THAT(c->ReadText(Background()),
              HasErrorMessage(StartsWith("websocket closed: status = ")));
}

// ---- wss against a small Beast TLS echo server with a certificate made here.

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Owns the temporary directory. Removal reports through ec instead of throwing, as a destructor
// must not throw.
struct TestCert {
  std::filesystem::path dir, certFile, keyFile;
  ~TestCert() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A self-signed certificate for DNS name "localhost" only.
std::unique_ptr<TestCert> MakeCert() {
  auto out = std::make_unique<TestCert>();
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/viza-ws-tls-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return nullptr;
  out->dir = tmpl;
  out->certFile = out->dir / "cert.pem";
  out->keyFile = out->dir / "key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead, which tolerates a clock that is slightly off.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The only subject alternative name is a DNS one, so a dial by address must fail. CA:TRUE marks
  // the certificate as an authority, as it is loaded as a trusted one.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // Adds a copy, so ext is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Comes after every field and extension is set, since the signature covers them all.
  X509_sign(x, key, EVP_sha256());
  FILE* cf = std::fopen(out->certFile.c_str(), "w");
  PEM_write_X509(cf, x);
  std::fclose(cf);
  FILE* kf = std::fopen(out->keyFile.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and loads without a password.
  PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(kf);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Accepts exactly `connections` TCP connections; echoes one message on each
// that completes both handshakes.
class TlsEchoServer {
 public:
  // Listens before the thread starts, so a client may dial as soon as the constructor returns.
  // Port 0 lets the system choose, and the real number is read back afterwards.
  TlsEchoServer(const TestCert& cert, int connections) : tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain_file(cert.certFile.string());
    tls_.use_private_key_file(cert.keyFile.string(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, connections] {
      // Connections are served one after another. A failed handshake uses up one of the count, so
      // refused dials must be included in it.
      for (int i = 0; i < connections; ++i) {
        boost::system::error_code ec;
        tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        if (ec) return;
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), tls_);
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (ec) continue;
        ws.accept(ec);
        if (ec) continue;
        boost::beast::flat_buffer buf;
        ws.read(buf, ec);
        if (ec) continue;
        ws.text(true);
        ws.write(buf.data(), ec);
        // Beast answers the close frame inside this read, which lets the client's Close finish its
        // handshake.
        ws.read(buf, ec);  // until the client's close
      }
    });
  }
  // Blocks until the whole count has been served; a test that dials less often than announced
  // would hang here.
  ~TlsEchoServer() { thread_.join(); }
  int port() const { return port_; }

 private:
  // Declared before acceptor_, which is built on it and must be destroyed first.
  net::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  int port_ = 0;
};

TEST(WebSocketTest, SecureDialVerifiesCertificateAndHostName) {
  auto cert = MakeCert();
  ASSERT_TRUE(cert);
  // Three dials follow: one accepted, one without the extra CA file and one by address.
  TlsEchoServer server(*cert, 3);
  std::string port = std::to_string(server.port());
  DialOptions trusted;
  trusted.ExtraCAFile = cert->certFile.string();

  auto c = Dial(Background(), "wss://localhost:" + port + "/echo", {}, trusted);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->WriteText(Background(), "over tls"), IsOk());
  auto r = (*c)->ReadText(Background());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "over tls");
  EXPECT_THAT((*c)->Close(kCloseNormal, ""), IsOk());

  EXPECT_THAT(Dial(Background(), "wss://localhost:" + port + "/echo", {}),
              HasErrorMessage(AllOf(StartsWith("websocket: TLS handshake with localhost:" + port),
                                    HasSubstr("certificate verify failed"))));

  // The certificate names localhost, not the address.
  EXPECT_THAT(Dial(Background(), "wss://127.0.0.1:" + port + "/echo", {}, trusted),
              HasErrorMessage(AllOf(StartsWith("websocket: TLS handshake with 127.0.0.1:" + port),
                                    HasSubstr("certificate verify failed"))));
}

}  // namespace
}  // namespace viza::base::websocket_test
