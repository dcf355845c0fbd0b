// WebSocket frames as the client reads them (the cloud's realtime channel):
// a loopback listener answers the upgrade and sends the fuzz bytes as the
// server's frames. With the first byte odd, the bytes after it are sent
// instead of the upgrade answer, for the client's reading of the handshake.
// The client must read, fail or close, and never hang past its bounds.

#include <openssl/sha.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_target.h"
#include "fuzz/net_peer.h"
#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/http_server.h"
#include "internal/base/websocket.h"
#include "internal/base/websocket_client.h"

namespace {

using namespace std::chrono_literals;

std::string AcceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return viza::base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
        }
      }
      if (same) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    pos = end + 2;
  }
  return "";
}

// One connection at a time: the listener serves the input set by Serve.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    ok = ok && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    viza::fuzz::Check(ok, "listener did not start");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Listener() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  int Port() const { return port_; }
  void Serve(bool rawHandshake, std::string bytes) {
    std::lock_guard lock(mu_);
    raw_ = rawHandshake;
    bytes_ = std::move(bytes);
  }

 private:
  void Run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        continue;
      }
      bool raw;
      std::string bytes;
      {
        std::lock_guard lock(mu_);
        raw = raw_;
        bytes = bytes_;
      }
      Answer(c, raw, bytes);
      ::close(c);
    }
  }

  static void Answer(int c, bool raw, const std::string& bytes) {
    auto deadline = std::chrono::steady_clock::now() + 2000ms;
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && head.size() < 16384) {
      if (!viza::fuzz::WaitReadable(c, deadline) || ::recv(c, &ch, 1, 0) != 1) return;
      head.push_back(ch);
    }
    if (!raw) {
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\n"
          "Upgrade: websocket\r\n"
          "Connection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          AcceptKey(HeaderValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
      if (!viza::fuzz::SendAll(c, answer)) return;
    }
    if (viza::fuzz::SendAll(c, bytes)) ::shutdown(c, SHUT_WR);
    std::string rest;
    viza::fuzz::ReadUntilClosed(c, rest, 3000ms);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  bool raw_ = false;
  std::string bytes_;
};

}  // namespace

VIZA_FUZZ_TARGET(websocket_client) {
  static Listener listener;
  viza::fuzz::Input in(data, size);
  bool raw = (in.Byte() & 1) != 0;
  listener.Serve(raw, std::string(in.Rest()));

  viza::base::DialOptions opts;
  opts.Conn = {.ReadLimit = 4096, .HandshakeTimeout = 1000ms};
  opts.DialTimeout = 2000ms;
  auto started = std::chrono::steady_clock::now();
  auto [ctx, cancel] = viza::base::WithTimeout(viza::base::Background(), 3000ms);
  auto conn = viza::base::Dial(ctx, "ws://127.0.0.1:" + std::to_string(listener.Port()) + "/rt",
                               {}, opts);
  if (conn.ok()) {
    for (int i = 0; i < 256; ++i) {
      if (!(*conn)->ReadText(ctx).ok()) break;
    }
    // A close after the peer has gone fails; that is an expected end.
    viza::fuzz::Returned((*conn)->Close(1000, ""));
    conn->reset();
  }
  cancel();
  viza::fuzz::Check(std::chrono::steady_clock::now() - started < 4500ms,
                    "the client outlived its bounds", in.All());
  return 0;
}
