// WebSocket frames as the server reads them: a real upgrade over loopback,
// then the fuzz bytes as the client's frames (masked or not, fragmented,
// control frames, close codes, oversized lengths), then the client's side is
// closed. The server must echo, refuse or close, and let the connection go.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/net_peer.h"
#include "internal/base/context.h"
#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"

namespace {

using namespace std::chrono_literals;

// Kept constant so that an input's bytes go to the frame reader and not to the handshake. The
// closing empty line ends the request head, so what is sent next counts as frames.
constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// One echo server on a port read back after Start, shared by the inputs that a process runs.
struct Fixture {
  Fixture() {
    auto router = std::make_shared<viza::base::Router>();
    // With a limit of 4096 bytes, a short input can already announce a message that is too large.
    viza::base::WebSocketOptions opts{.ReadLimit = 4096, .HandshakeTimeout = 500ms};
    router->WebSocket(
        "/ws",
        [](viza::base::Request& req, const std::shared_ptr<viza::base::WebSocketConn>& ws) {
          // Ends the handler after 64 echoes even if the client has sent more; a failed read or
          // write ends it sooner.
          for (int i = 0; i < 64; ++i) {
            auto text = ws->ReadText(req.Ctx);
            if (!text.ok()) return;
            if (!ws->WriteText(req.Ctx, *text).ok()) return;
          }
        },
        opts);
    // The one-second timeouts lie below the three seconds that the target waits for the connection
    // to close.
    server = std::make_unique<viza::base::HTTPServer>(
        router, viza::base::HTTPServerOptions{.IOThreads = 1,
                                              .Workers = 8,
                                              .ReadTimeout = 1000ms,
                                              .WriteTimeout = 1000ms,
                                              .IdleTimeout = 1000ms,
                                              .OnError = [](std::string_view) {}});
    viza::fuzz::Check(server->Start().ok(), "WebSocket server did not start");
    port = server->Port();
  }
  ~Fixture() {
    // Stop gets at most 5 s. A failure is only printed, since this runs from the destructor of a
    // static object, at process exit.
    viza::base::Status st = server->Stop(viza::base::WithTimeout(viza::base::Background(), 5s).ctx);
    if (!st.ok()) std::fprintf(stderr, "WebSocket server stop: %s\n", st.error().Message().c_str());
  }
  std::unique_ptr<viza::base::HTTPServer> server;
  int port = 0;
};

}  // namespace

VIZA_FUZZ_TARGET(websocket_server) {
  // Built on the first input and then reused, so the start is paid for once.
  static Fixture fixture;
  viza::fuzz::PeerConn conn(fixture.port);
  viza::fuzz::Check(conn.ok(), "cannot connect to the WebSocket server");
  viza::fuzz::Check(conn.Send(kUpgrade), "upgrade request not sent");
  std::string head;
  viza::fuzz::Check(conn.ReadHead(head, 1500ms), "no answer to the upgrade");
  viza::fuzz::Check(head.starts_with("HTTP/1.1 101"), "upgrade refused", head);
  std::string_view frames(reinterpret_cast<const char*>(data), size);
  // Not a Check: the server may refuse a frame and close while later bytes are still being sent.
  // Closing only the write side lets the server see the end of input while its answer can still be
  // read.
  if (conn.Send(frames)) conn.CloseWrite();
  std::string answer;
  viza::fuzz::Check(conn.ReadToEnd(answer, 3000ms) == viza::fuzz::ReadEnd::kClosed,
                    "WebSocket still open 3 s after the client finished", frames);
  return 0;
}
