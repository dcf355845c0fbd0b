// WebSocket frames as the client reads them (the cloud's realtime channel):
// a loopback listener answers the upgrade and sends the fuzz bytes as the
// server's frames. With the first byte odd, the bytes after it are sent
// instead of the upgrade answer, for the client's reading of the handshake.
// The client must read, fail or close, and never hang past its bounds.

#include "internal/base/net/websocket_client.h"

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
#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"

namespace {

using namespace std::chrono_literals;

// SHA-1, for the upgrade answer only. OpenSSL's would leave per-thread
// state in the listener thread that the leak checker reports.
std::string Sha1(std::string_view msg) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m(msg);
  // Taken before padding, because the trailer records the length of the original message.
  std::uint64_t bits = static_cast<std::uint64_t>(m.size()) * 8;
  // One 0x80 byte, then zeros up to 56 mod 64, leaves room for the 8-byte big-endian bit count. A
  // 60-byte message (24-character key plus the 36-character GUID) grows to 61, 120 and then 128
  // bytes, two blocks.
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>(bits >> (i * 8)));
  auto rol = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned char, so bytes from 0x80 up are not sign-extended into the higher bits of
      // the word.
      const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + i * 4);
      w[i] =
          std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  // The digest is 20 raw bytes, high byte of each word first, not hex; AcceptKey encodes it as it
  // is.
  std::string out;
  for (std::uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (i * 8)));
  }
  return out;
}

// Hashes the key as the header text, without decoding it, joined to the fixed GUID of the
// WebSocket protocol. The client's handshake check depends on this value.
std::string AcceptKey(std::string_view key) {
  return viza::base::Base64Encode(Sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

// Returns the value of the first header whose name matches without regard to case, less its
// leading spaces, or an empty string if there is none.
std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    // Equal lengths are required first, which keeps name[i] in range in the loop below.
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
    // Steps over the CRLF; after an unterminated last line this lands past the end and stops the
    // loop.
    pos = end + 2;
  }
  return "";
}

// One connection at a time: the listener serves the input set by Serve.
class Listener {
 public:
  // The port is left at 0 so the kernel picks a free one, and getsockname reads it back. The
  // thread starts last, once fd_ and port_ are set.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    ok = ok && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    viza::fuzz::Check(ok, "listener did not start");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: stopping_ is set before shutdown wakes accept4, so Run sees it and returns,
  // and the descriptor is closed only after the join, when Run can no longer use it.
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
  // Must be called before dialling, because Run copies these fields right after it accepts a
  // connection.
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
        // Copied under the lock so that a slow exchange in Answer does not hold up Serve or the
        // destructor.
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
    // The request head is read in raw mode too, so the bytes always follow the client's request.
    // Reaching 16384 bytes also ends the loop, and the answer is still sent.
    while (!head.ends_with("\r\n\r\n") && head.size() < 16384) {
      if (!viza::fuzz::WaitReadable(c, deadline) || viza::fuzz::RecvRetry(c, &ch, 1) != 1) return;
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
    // Closes only the sending side: the client sees the end of the stream while its own frames can
    // still be read.
    if (viza::fuzz::SendAll(c, bytes)) ::shutdown(c, SHUT_WR);
    std::string rest;
    // Drains until the client closes or 3 seconds pass. Closing with unread data could reset the
    // connection and lose bytes the client has not read yet.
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
  // Shared by all inputs, so the socket and thread are set up once and each run only swaps the
  // bytes.
  static Listener listener;
  viza::fuzz::Input in(data, size);
  bool raw = (in.Byte() & 1) != 0;
  listener.Serve(raw, std::string(in.Rest()));

  viza::base::DialOptions opts;
  opts.Conn = {.ReadLimit = 4096, .HandshakeTimeout = 1000ms};
  opts.DialTimeout = 2000ms;
  auto started = std::chrono::steady_clock::now();
  // One deadline covers both the dial and the reads, so a slow handshake leaves less time for
  // frames.
  auto [ctx, cancel] = viza::base::WithTimeout(viza::base::Background(), 3000ms);
  auto conn =
      viza::base::Dial(ctx, "ws://127.0.0.1:" + std::to_string(listener.Port()) + "/rt", {}, opts);
  if (conn.ok()) {
    // Stops at the first failed read, which includes the end of the stream, or after 256 messages.
    for (int i = 0; i < 256; ++i) {
      if (!(*conn)->ReadText(ctx).ok()) break;
    }
    // A close after the peer has gone fails; that is an expected end.
    viza::fuzz::Returned((*conn)->Close(1000, ""));
    // Destroyed before the time check, so teardown counts towards the limit.
    conn->reset();
  }
  cancel();
  // Allows 1500 ms beyond the context's 3000 ms for closing and teardown.
  viza::fuzz::Check(std::chrono::steady_clock::now() - started < 4500ms,
                    "the client outlived its bounds", in.All());
  return 0;
}
