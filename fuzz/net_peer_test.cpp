// The network fuzz targets' client side must ride out signals: libFuzzer's
// -timeout raises SIGALRM every few seconds, and a wait it cuts short was
// once taken for a server that never answered or never closed.

#include "fuzz/net_peer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using viza::fuzz::PeerConn;
using viza::fuzz::ReadEnd;

std::atomic<int> gSignals{0};

extern "C" void CountSignal(int) { gSignals.fetch_add(1); }

// A no-op SIGUSR1 handler without SA_RESTART, as libFuzzer installs its alarm.
class SignalScope {
 public:
  SignalScope() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~SignalScope() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_;
};

// A loopback listener whose one connection the test drives by hand.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 4) == 0;
    socklen_t len = sizeof addr;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_ && port_ != 0; }
  int port() const { return port_; }
  // The accepted connection, or -1 when none came within a bounded wait.
  int Accept() {
    if (!viza::fuzz::WaitReadable(fd_, std::chrono::steady_clock::now() + 10s)) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Signals the reader until it has taken `count` of them or has finished,
// each wait bounded. A signal not yet handled is sent again: under
// ThreadSanitizer on a loaded machine one was seen never to reach the handler.
bool Interrupt(pthread_t reader, int count, const std::atomic<bool>& finished) {
  for (int i = 0; i < count && !finished; ++i) {
    const int before = gSignals.load();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto resend = std::chrono::steady_clock::now();
    while (gSignals.load() == before && !finished) {
      auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      if (now >= resend) {
        if (::pthread_kill(reader, SIGUSR1) != 0) return false;
        resend = now + 100ms;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(1ms);  // let the reader get back into its wait
  }
  return true;
}

TEST(NetPeer, WaitsSurviveSignals) {
  struct Case {
    const char* name;
    // Runs on the reader thread; returns what it read, or a failure text.
    std::function<std::string(PeerConn&)> read;
    std::string want;
  };
  const Case cases[] = {
      {"head of the answer",
       [](PeerConn& c) {
         std::string head;
         if (!c.ReadHead(head, 30s)) return std::string("ReadHead gave up: ") + head;
         return head;
       },
       "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
      {"answer up to the close",
       [](PeerConn& c) {
         std::string all;
         if (c.ReadToEnd(all, 30s) != ReadEnd::kClosed)
           return std::string("ReadToEnd timed out: ") + all;
         return all;
       },
       "HTTP/1.1 101 Switching Protocols\r\n\r\nbody"},
  };
  SignalScope signals;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Listener listener;
    ASSERT_TRUE(listener.ok());
    std::string got;
    std::atomic<bool> connected{false};
    std::atomic<bool> finished{false};
    std::thread reader([&] {
      PeerConn conn(listener.port());
      connected = conn.ok();
      if (connected) got = tc.read(conn);
      finished = true;
    });
    int server = listener.Accept();
    ASSERT_GE(server, 0) << "the reader never connected";
    // The answer comes only after the reader's wait has been interrupted.
    bool interrupted = Interrupt(reader.native_handle(), 20, finished);
    bool sent = viza::fuzz::SendAll(server, "HTTP/1.1 101 Switching Protocols\r\n\r\nbody");
    ::close(server);
    reader.join();
    ASSERT_TRUE(interrupted) << "signals were not delivered";
    ASSERT_TRUE(sent);
    ASSERT_TRUE(connected);
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
