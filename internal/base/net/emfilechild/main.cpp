// An HTTP server in a process that has run out of file handles, for the
// accept back-off test. It runs apart from the test binary because the
// sanitizers' runtime needs free handles for some of its own checks.
//
// It starts a server, takes every free handle, connects a client made
// beforehand, holds the shortage for a while, then frees the handles and
// sends a request on that client. It prints "held <ms>", each report of the
// server as "report: <text>" and "answer: <status line>", and exits 0 when
// every step worked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/net/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Fail(const char* what) {
  std::printf("failed: %s (errno %d)\n", what, errno);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main() {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  auto router = std::make_shared<viza::base::Router>();
  router->Get("/ping",
              [](viza::base::Request&, viza::base::Response& res) { res.Text(200, "pong"); });
  viza::base::HTTPServerOptions opts;
  opts.IOThreads = 1;
  opts.OnError = [&](std::string_view text) {
    std::lock_guard lk(mu);
    reports.emplace_back(text);
    cv.notify_all();
  };
  viza::base::HTTPServer srv(router, opts);
  if (!srv.Start().ok()) return Fail("start");

  // Made while handles are free; connecting needs none. Several, because a
  // handle another thread holds for a moment (the sanitizers' checks open a
  // pipe) can come free after the rest are taken, and the server then accepts
  // the client instead of failing; the next client is tried after taking
  // that handle too.
  constexpr int kClients = 4;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  int spare = ::open("/dev/null", O_RDONLY);
  if (std::ranges::any_of(clients, [](int fd) { return fd < 0; }) || spare < 0) {
    return Fail("socket");
  }

  // A modest limit just above the handles in use, so that taking the rest is cheap.
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return Fail("getrlimit");
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, static_cast<rlim_t>(spare) + 64);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return Fail("setrlimit");
  std::vector<int> taken;
  taken.reserve(low.rlim_cur);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(srv.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = -1;
  for (int c : clients) {
    for (;;) {
      int fd = ::dup(spare);
      if (fd < 0) break;
      taken.push_back(fd);
    }
    if (errno != EMFILE) return Fail("taking handles");
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail("connect");
    }
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 5s, [&] { return !reports.empty(); })) {
      client = c;
      break;
    }
  }
  if (client < 0) return Fail("no accept report");
  // Long enough for several retries; the test reads the count against it.
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_for(400ms);
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  for (int fd : taken) ::close(fd);
  if (::setrlimit(RLIMIT_NOFILE, &old) != 0) return Fail("restoring the limit");

  const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(client, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return Fail("send");
  }
  std::string answer;
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return Fail("no answer");
    char buf[4096];
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  for (int c : clients) ::close(c);
  ::close(spare);
  auto [ctx, cancel] = viza::base::WithTimeout(viza::base::Background(), 10s);
  const bool stopped = srv.Stop(ctx).ok();
  cancel();

  std::printf("held %lld\n", static_cast<long long>(held.count()));
  {
    std::lock_guard lk(mu);
    for (const std::string& r : reports) std::printf("report: %s\n", r.c_str());
  }
  std::printf("answer: %s\n", answer.substr(0, answer.find("\r\n")).c_str());
  std::fflush(stdout);
  return stopped ? 0 : Fail("stop");
}
