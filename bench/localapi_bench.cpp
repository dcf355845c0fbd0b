// The loopback API's health route under load from a second process: wrk
// (--latency) against GET /api/v1/health, which counts the printers in a
// real SQLite file on every request, at 1, 4 and 64 keep-alive connections.
//
// When nginx is installed (Debian's nginx-light or nginx), a private one is
// started on a free loopback port serving the same bytes, and each case runs
// wrk against both in turn (ours, nginx, nginx, ours), so the ratios compare
// the two under the same load on the machine. Counters: requests a second and
// p99 of each, their ratios, and the process's threads after the run (all,
// and the HTTP server's).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "internal/base/process.h"
#include "internal/localapi/server.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"
#include "internal/testing/rawhttp.h"
#include "internal/testing/threads.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;

constexpr int kSecondsPerRun = 3;

// "1.23ms", "850.00us", "2.01s" in milliseconds.
double Millis(const std::string& v) {
  double n = std::stod(v);
  if (v.ends_with("us")) return n / 1000.0;
  if (v.ends_with("ms")) return n;
  if (v.ends_with("s")) return n * 1000.0;
  return n;
}

struct Load {
  double rps = 0;
  double p99 = 0;
  double bad = 0;  // non-2xx answers and socket errors
};

std::optional<Load> Wrk(const std::string& url, int conns) {
  base::ProcessSpec spec;
  int threads = conns < 4 ? conns : 4;
  spec.argv = {"wrk",
               "--latency",
               "-t" + std::to_string(threads),
               "-c" + std::to_string(conns),
               "-d" + std::to_string(kSecondsPerRun) + "s",
               url};
  spec.timeout = std::chrono::seconds(60);
  auto run = base::Run(base::Background(), spec);
  if (!run.ok() || !run->Err().ok()) return std::nullopt;
  Load out;
  std::istringstream lines(run->stdOut);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string a, b;
    w >> a >> b;
    if (a == "Requests/sec:") out.rps = std::stod(b);
    if (a == "99%") out.p99 = Millis(b);
    if (a == "Non-2xx") out.bad += std::stod(line.substr(line.rfind(':') + 1));
    if (a == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      std::string rest = line.substr(line.find(':') + 1);
      for (char& ch : rest) {
        if (ch == ',') ch = ' ';
      }
      std::istringstream r(rest);
      std::string name;
      double n = 0;
      while (r >> name >> n) out.bad += n;
    }
  }
  return out;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// A private nginx in dir serving body at the health route's path, stopped
// with the object.
class Nginx {
 public:
  static std::unique_ptr<Nginx> Start(const fs::path& dir, const std::string& body,
                                      std::string* why) {
    std::string bin = NginxBinary();
    if (bin.empty()) {
      *why = "nginx not installed (Debian package nginx-light or nginx)";
      return nullptr;
    }
    auto n = std::unique_ptr<Nginx>(new Nginx());
    n->bin_ = bin;
    n->dir_ = dir;
    fs::create_directories(dir / "www/api/v1");
    fs::create_directories(dir / "tmp");
    // Its workers run as nobody when we are root: they must reach the file.
    for (const fs::path& p : {dir, dir / "www", dir / "www/api", dir / "www/api/v1"}) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    std::ofstream(dir / "www/api/v1/health", std::ios::binary) << body;
    n->port_ = FreePort();
    std::string d = dir.string();
    // As Debian configures it (a worker a core), but keep-alive connections
    // are not cut after 1,000 requests, since ours are not either.
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon on;\nworker_processes auto;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << d << "/tmp;\n"
         << "  proxy_temp_path " << d << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n"
         << "  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << n->port_ << ";\n    root " << d << "/www;\n"
         << "    location = /api/v1/health { default_type application/json; }\n  }\n}\n";
    conf.close();
    base::ProcessSpec spec;
    spec.argv = {bin, "-p", d, "-c", d + "/nginx.conf"};
    spec.mergeStderr = true;
    spec.timeout = std::chrono::seconds(20);
    auto run = base::Run(base::Background(), spec);
    if (!run.ok() || !run->Err().ok()) {
      *why = "nginx did not start: " + (run.ok() ? run->stdOut : run.error().Message());
      return nullptr;
    }
    n->started_ = true;
    return n;
  }

  ~Nginx() {
    std::error_code ec;
    if (!started_) {
      fs::remove_all(dir_, ec);
      return;
    }
    base::ProcessSpec spec;
    spec.argv = {bin_, "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-s", "stop"};
    spec.timeout = std::chrono::seconds(20);
    auto run = base::Run(base::Background(), spec);
    if (!run.ok() || !run->Err().ok()) std::fprintf(stderr, "nginx stop failed\n");
    // It removes its pid file as it goes.
    fs::remove_all(dir_, ec);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/health"; }

 private:
  Nginx() = default;
  std::string bin_;
  fs::path dir_;
  int port_ = 0;
  bool started_ = false;
};

// One server, store and nginx for every case, so that the thread count after
// a case shows what the earlier ones left behind too.
struct Rig {
  fs::path dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<print::PrinterRepo> printers;
  std::unique_ptr<localapi::Server> server;
  std::unique_ptr<Nginx> nginx;
  std::string url;
  std::string body;
  std::string problem;  // why the rig could not be made
  std::string noNginx;  // why nginx is not compared

  Rig() {
    auto ctx = base::Background();
    dir = fs::temp_directory_path() / ("viza-localapi-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto opened = store::Open((dir / "viza.db").string());
    if (!opened.ok() || !store::RunMigrations(ctx, **opened).ok()) {
      problem = "store";
      return;
    }
    db = std::move(*opened);
    for (int i = 0; i < 5; ++i) {
      if (!db->Exec(ctx, "INSERT INTO printers (id, name, address) VALUES ('p" + std::to_string(i) +
                             "', 'P" + std::to_string(i) + "', 'q')")
               .ok()) {
        problem = "printers";
        return;
      }
    }
    printers = std::make_unique<print::PrinterRepo>(*db);
    localapi::Config cfg = localapi::DefaultConfig();
    cfg.Port = 0;
    localapi::Services svc;
    svc.printerRepo = printers.get();
    // A version text of a release's length: the answer is 67 bytes.
    server = localapi::NewServer(svc, base::Logger(), "2026.12.0-bench1", cfg);
    if (!server->Start(ctx).ok()) {
      problem = "start";
      return;
    }
    url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v1/health";
    testing::RawConn conn(server->Port());
    if (!conn.ok() || !conn.Send("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      problem = "connect";
      return;
    }
    auto got = conn.ReadResponse();
    if (!got || got->Status != 200) {
      problem = "health did not answer";
      return;
    }
    body = got->Body;
    nginx = Nginx::Start(
        fs::temp_directory_path() / ("viza-localapi-bench-nginx-" + std::to_string(::getpid())),
        body, &noNginx);
    if (!noNginx.empty()) std::fprintf(stderr, "localapi_bench: %s\n", noNginx.c_str());
  }

  ~Rig() {
    nginx.reset();
    if (server != nullptr && !server->Stop(base::Background()).ok()) {
      std::fprintf(stderr, "stop failed\n");
    }
    server.reset();
    printers.reset();
    if (db != nullptr && !db->Close().ok()) std::fprintf(stderr, "close failed\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_Health(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.problem.empty()) {
    state.SkipWithError(rig.problem.c_str());
    return;
  }
  const int conns = static_cast<int>(state.range(0));
  Load ours, theirs;
  for (auto _ : state) {
    // Ours, nginx, nginx, ours: a drift in the machine's load over the run
    // falls on both alike.
    for (int round = 0; round < 2; ++round) {
      bool oursFirst = round == 0;
      for (int k = 0; k < 2; ++k) {
        bool isOurs = (k == 0) == oursFirst;
        if (!isOurs && rig.nginx == nullptr) continue;
        auto got = Wrk(isOurs ? rig.url : rig.nginx->URL(), conns);
        if (!got) {
          state.SkipWithError("wrk did not run (is the Debian package wrk installed?)");
          return;
        }
        Load& into = isOurs ? ours : theirs;
        into.rps += got->rps / 2;
        into.p99 += got->p99 / 2;
        into.bad += got->bad;
      }
    }
  }
  // The server's I/O and handler threads: "http-io", "http-handler".
  testing::ThreadCount threads = testing::CountThreads("http-");
  state.counters["requests_per_s"] = ours.rps;
  state.counters["p99_ms"] = ours.p99;
  state.counters["errors"] = ours.bad;
  state.counters["threads"] = threads.all;
  state.counters["server_threads"] = threads.named;
  if (rig.nginx == nullptr) {
    state.SetLabel(rig.noNginx);
    return;
  }
  state.counters["nginx_requests_per_s"] = theirs.rps;
  state.counters["nginx_p99_ms"] = theirs.p99;
  state.counters["nginx_errors"] = theirs.bad;
  state.counters["rps_vs_nginx"] = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
  state.counters["p99_vs_nginx"] = theirs.p99 > 0 ? ours.p99 / theirs.p99 : 0;
  state.SetLabel(std::to_string(rig.body.size()) + " bytes, as nginx");
}
BENCHMARK(BM_Health)
    ->Arg(1)
    ->Arg(4)
    ->Arg(64)
    ->ArgName("connections")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
