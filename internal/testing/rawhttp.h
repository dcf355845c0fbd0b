// A tiny blocking HTTP/1.1 client over a raw loopback socket, for tests and
// benchmarks of the server: exact bytes out, one response (or one chunk of a
// stream) in at a time. Every read is bounded by a timeout.
//
// Thread-safety: a RawConn belongs to one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.h"

namespace viza::testing {

struct RawResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return "";
  }
};

class RawConn {
 public:
  using ms = std::chrono::milliseconds;

  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // "GET / HTTP/1.1" with Host and the given extra header lines.
  bool SendRequest(std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string_view body = "", bool addHost = true) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (addHost) req += "Host: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    return Send(req);
  }

  // The status line and headers only; the body is left for ReadChunk.
  std::optional<RawResponse> ReadHead(ms timeout = ms(10000)) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeout)) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawResponse r;
    std::size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    if (status.size() < 12) return std::nullopt;
    r.Status = std::atoi(status.c_str() + 9);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.Headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    return r;
  }

  // One decoded chunk of a chunked body; "" for the last chunk, nullopt on
  // timeout or a closed connection.
  std::optional<std::string> ReadChunk(ms timeout = ms(10000)) {
    std::size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill(timeout)) return std::nullopt;
    }
    std::size_t size = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
    while (buf_.size() < e + 2 + size + 2) {
      if (!Fill(timeout)) return std::nullopt;
    }
    std::string data = buf_.substr(e + 2, size);
    buf_.erase(0, e + 2 + size + 2);
    return data;
  }

  // A whole response: head, then the body by Content-Length, chunks, or
  // until the connection closes.
  std::optional<RawResponse> ReadResponse(ms timeout = ms(10000), bool headRequest = false) {
    auto r = ReadHead(timeout);
    if (!r) return std::nullopt;
    if (headRequest || r->Status == 204 || r->Status == 304 || r->Status / 100 == 1) return r;
    std::string te = r->Header("Transfer-Encoding");
    std::string cl = r->Header("Content-Length");
    if (te == "chunked") {
      for (;;) {
        auto c = ReadChunk(timeout);
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r->Body += *c;
      }
    } else if (!cl.empty()) {
      std::size_t n = std::strtoul(cl.c_str(), nullptr, 10);
      while (buf_.size() < n) {
        if (!Fill(timeout)) return std::nullopt;
      }
      r->Body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (Fill(timeout)) {
      }
      r->Body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server closes the connection within timeout (after any
  // unread bytes).
  bool WaitClosed(ms timeout = ms(10000)) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  bool Fill(ms timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection. The answer may take long on a loaded
// machine (a body near the cap is parsed whole under the sanitizers), so the
// wait is generous; an answer that never comes still ends it.
inline std::optional<RawResponse> RawDo(
    int port, std::string_view method, std::string_view target,
    std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = "") {
  RawConn c(port);
  if (!c.ok()) return std::nullopt;
  if (!c.SendRequest(method, target, std::move(headers), body)) return std::nullopt;
  return c.ReadResponse(std::chrono::milliseconds(60000), method == "HEAD");
}

}  // namespace viza::testing
