// The far end of a loopback socket for the network fuzz targets: sends the
// fuzz bytes as they are and reads whatever comes back, every wait bounded.
// Every call retries on EINTR: libFuzzer's -timeout arms a periodic SIGALRM,
// and a poll or recv cut short by it is neither a timeout nor a close.
//
// Thread-safety: a PeerConn belongs to one thread.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace viza::fuzz {

inline bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Waits for fd to be readable (data, end of stream or error); false at the deadline.
inline bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  return WaitFor(fd, POLLIN, deadline);
}

inline ssize_t RecvRetry(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// What end of stream looked like.
enum class ReadEnd { kClosed, kTimedOut };

// Reads until the peer closes or the deadline; appends to out.
inline ReadEnd ReadUntilClosed(int fd, std::string& out, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    if (!WaitReadable(fd, deadline)) return ReadEnd::kTimedOut;
    ssize_t n = RecvRetry(fd, buf, sizeof buf);
    if (n <= 0) return ReadEnd::kClosed;
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  }
}

// Sends all of data; false once the peer has stopped reading.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class PeerConn {
 public:
  explicit PeerConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && !Connected()) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PeerConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view data) { return SendAll(fd_, data); }
  // No more bytes from this side: the server sees the end of the stream.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads up to and including the first blank line; false on close or timeout.
  bool ReadHead(std::string& head, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    while (head.size() < 65536) {
      if (!WaitReadable(fd_, deadline)) return false;
      if (RecvRetry(fd_, &c, 1) != 1) return false;
      head.push_back(c);
      if (head.ends_with("\r\n\r\n")) return true;
    }
    return false;
  }
  ReadEnd ReadToEnd(std::string& out, std::chrono::milliseconds limit) {
    return ReadUntilClosed(fd_, out, limit);
  }

 private:
  // After a connect that failed: an interrupted connect carries on in the
  // kernel; wait for it (bounded) and take its outcome.
  bool Connected() {
    if (errno != EINTR) return false;
    if (!WaitFor(fd_, POLLOUT, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
      return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }

  int fd_ = -1;
};

}  // namespace viza::fuzz
