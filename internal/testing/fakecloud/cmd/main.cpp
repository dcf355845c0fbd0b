// viza-fakecloud: the fake cloud as a program of its own, for trying the till
// by hand and for end-to-end tests of the real binary. Test code: never
// installed nor shipped.
//
//   viza-fakecloud -listen 127.0.0.1:8787 -seed demo [-no-online-orders]
//                  [-no-auto-print] [-no-scan-customer] [-state FILE] [-fresh]
//                  [-request-log FILE] [-token-lifetime SECONDS]
//                  [-refresh-hold SECONDS]
//
// It serves the cloud's routes and channels, the identity provider's two
// calls and the seeded store, and prints what a person would otherwise get
// by e-mail or from the back office. What a restart keeps (paired tills,
// staff sign-ins, orders, cash shifts) is written to the state file after
// every change and read back at start, unless -fresh. Each request is
// written to the request log as one JSON line as it is answered.
// -token-lifetime sets "expires_in" of device token refreshes; -refresh-hold
// holds every refresh answer that long after the tokens were rotated, as a
// cloud under load answers late.
// GET /fakecloud/requests lists the requests so far;
// GET /fakecloud/wait?method=M&path=P&timeout_ms=N answers the first one to
// M and P, waiting up to N ms (404 when none came);
// GET /fakecloud/device-channel?device=D&timeout_ms=N whether device D has its
// realtime channel open, waiting up to N ms.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/fileutil.h"
#include "internal/base/timeutil.h"
#include "internal/testing/fakecloud/cmd/demo.h"
#include "internal/testing/fakecloud/fakecloud.h"

namespace {

namespace fc = viza::testing::fakecloud;
using nlohmann::json;

constexpr char kUsage[] =
    "usage: viza-fakecloud [-listen 127.0.0.1:PORT] [-seed demo] [-no-online-orders]\n"
    "                      [-no-auto-print] [-no-scan-customer] [-state FILE] [-fresh]\n"
    "                      [-request-log FILE] [-token-lifetime SECONDS]\n"
    "                      [-refresh-hold SECONDS]\n";

struct Flags {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string seed = "demo";
  bool onlineOrders = true;
  std::string state = "build/demo/fakecloud-state.json";
  bool fresh = false;
  bool autoPrint = true;
  bool scanCustomer = true;
  std::string requestLog = "build/demo/fakecloud-requests.jsonl";
  int64_t tokenLifetime = 0;  // 0: the cloud's own
  int64_t refreshHold = 0;
};

bool ParseSeconds(std::string_view v, int64_t& out) {
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  out = std::stoll(std::string(v));
  return true;
}

bool ParseListen(std::string_view v, Flags& f) {
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string port(v.substr(colon + 1));
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  f.host = std::string(v.substr(0, colon));
  f.port = std::stoi(port);
  return f.port <= 65535;
}

// Go-style flags: "-name value", "-name=value", one or two dashes.
bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    std::string_view name = arg, value;
    bool hasValue = false;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    auto take = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (name == "-listen") {
      if (!take() || !ParseListen(value, f)) return false;
    } else if (name == "-seed") {
      if (!take()) return false;
      f.seed = std::string(value);
    } else if (name == "-no-online-orders" && !hasValue) {
      f.onlineOrders = false;
    } else if (name == "-state" || name == "-request-log") {
      if (!take() || value.empty()) return false;
      (name == "-state" ? f.state : f.requestLog) = std::string(value);
    } else if (name == "-fresh" && !hasValue) {
      f.fresh = true;
    } else if (name == "-no-auto-print" && !hasValue) {
      f.autoPrint = false;
    } else if (name == "-token-lifetime" || name == "-refresh-hold") {
      if (!take() ||
          !ParseSeconds(value, name == "-token-lifetime" ? f.tokenLifetime : f.refreshHold)) {
        return false;
      }
    } else if (name == "-no-scan-customer" && !hasValue) {
      f.scanCustomer = false;
    } else {
      return false;
    }
  }
  return f.seed == "demo";
}

std::mutex outMu;

void Say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The requests the cloud has seen, for tests that drive the program.
json RequestJSON(const fc::RecordedRequest& r) {
  return {{"method", r.Method}, {"path", r.Path}, {"query", r.RawQuery}, {"body", r.Body}};
}

void ServeInspection(fc::FakeCloud& cloud) {
  cloud.Handle("GET", "/fakecloud/requests", [&cloud](const fc::RecordedRequest&) {
    json out = json::array();
    for (const fc::RecordedRequest& r : cloud.Requests()) out.push_back(RequestJSON(r));
    return fc::Reply::JSON(200, out.dump());
  });
  cloud.Handle("GET", "/fakecloud/wait", [&cloud](const fc::RecordedRequest& r) {
    std::string ms = r.QueryValue("timeout_ms");
    long timeout = 0;
    if (!ms.empty() && ms.size() < 9 && ms.find_first_not_of("0123456789") == std::string::npos) {
      timeout = std::stol(ms);
    }
    auto found = cloud.WaitForRequest(r.QueryValue("method"), r.QueryValue("path"),
                                      std::chrono::milliseconds(timeout));
    if (!found) return fc::Reply::JSON(404, R"({"error":"no such request"})");
    return fc::Reply::JSON(200, RequestJSON(*found).dump());
  });
  // Whether a device's realtime channel is open (its token was taken),
  // waiting up to timeout_ms for one.
  cloud.Handle("GET", "/fakecloud/device-channel", [&cloud](const fc::RecordedRequest& r) {
    std::string ms = r.QueryValue("timeout_ms");
    long timeout = 0;
    if (!ms.empty() && ms.size() < 9 && ms.find_first_not_of("0123456789") == std::string::npos) {
      timeout = std::stol(ms);
    }
    if (!cloud.WaitForDevice(r.QueryValue("device"), std::chrono::milliseconds(timeout))) {
      return fc::Reply::JSON(404, R"({"error":"not connected"})");
    }
    return fc::Reply::JSON(200, R"({"connected":true})");
  });
}

// The file's folder, made when missing.
bool MakeParent(const std::string& path) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  return !ec;
}

// Writes each answered request as one JSON line, and the store's state after
// each request that may have changed it.
class Recorder {
 public:
  Recorder(std::string statePath, std::ofstream log)
      : statePath_(std::move(statePath)), log_(std::move(log)) {}

  // The store whose state is saved; none: only the log is written.
  void Keep(const fc::demo::DemoStore* store) {
    std::lock_guard lk(mu_);
    store_ = store;
    if (store_ != nullptr) SaveLocked(*store_);
  }

  void Served(const fc::RecordedRequest& r, int status) {
    std::lock_guard lk(mu_);
    nlohmann::ordered_json line = {
        {"time", viza::base::FormatRFC3339(viza::base::Now())},
        {"method", r.Method},
        {"path", r.Path},
        {"query", r.RawQuery},
        {"status", status == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(status)},
        {"body", r.Body}};
    log_ << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    log_.flush();
    if (store_ != nullptr && r.Method != "GET") SaveLocked(*store_);
  }

 private:
  void SaveLocked(const fc::demo::DemoStore& store) {
    if (auto st = viza::base::WriteFileAtomic(statePath_, store.Save(), 0600); !st.ok()) {
      std::fprintf(stderr, "viza-fakecloud: save state: %s\n", st.error().what());
    }
  }

  std::mutex mu_;
  const fc::demo::DemoStore* store_ = nullptr;
  std::string statePath_;
  std::ofstream log_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Every thread started from here on leaves the two signals to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto cloud = fc::FakeCloud::Listen(flags.host, flags.port);
  if (!cloud.ok()) {
    std::fprintf(stderr, "viza-fakecloud: listen on %s:%d: %s\n", flags.host.c_str(), flags.port,
                 cloud.error().what());
    return 1;
  }
  fc::FakeCloud& c = **cloud;
  ServeInspection(c);
  if (flags.tokenLifetime > 0) c.SetTokenLifetime(flags.tokenLifetime);
  c.HoldRefreshAnswers(std::chrono::seconds(flags.refreshHold));
  const std::string url = c.BaseURL();
  Say("viza-fakecloud: listening on " + url);
  Say("till settings (a config file for BRISKO_VIZA_CONFIG_FILE):\n"
      "  [connect]\n"
      "  base_url = \"" +
      url +
      "\"\n"
      "  [auth]\n"
      "  firebase_api_key = \"" +
      std::string(fc::demo::kAPIKey) +
      "\"\n"
      "  identity_toolkit_url = \"" +
      url +
      "\"\n"
      "  secure_token_url = \"" +
      url + "/v1/token\"");
  Say(std::string("staff: ") + fc::demo::kOwnerEmail + " (owner), " + fc::demo::kCashierEmail +
      " (cashier)");
  Say(std::string("card reader code: ") + fc::demo::kReaderCode);

  if (!MakeParent(flags.state) || !MakeParent(flags.requestLog)) {
    std::fprintf(stderr, "viza-fakecloud: cannot make the folders of %s and %s\n",
                 flags.state.c_str(), flags.requestLog.c_str());
    return 1;
  }
  std::ofstream log(flags.requestLog, std::ios::app);
  if (!log) {
    std::fprintf(stderr, "viza-fakecloud: open %s\n", flags.requestLog.c_str());
    return 1;
  }
  Recorder recorder(flags.state, std::move(log));
  {
    fc::demo::Options opts;
    if (!flags.onlineOrders) opts.MinOrderGap = opts.MaxOrderGap = std::chrono::seconds(0);
    opts.Say = Say;
    opts.AutoPrint = flags.autoPrint;
    opts.ScanCustomer = flags.scanCustomer;
    fc::demo::DemoStore store(c, std::move(opts));
    auto saved = viza::base::ReadFile(flags.state);
    if (flags.fresh || !saved.ok()) {
      Say("state: " + flags.state + " (new)");
    } else if (auto st = store.Restore(*saved); !st.ok()) {
      std::fprintf(stderr, "viza-fakecloud: %s: %s (start over with -fresh)\n", flags.state.c_str(),
                   st.error().what());
      return 1;
    } else {
      Say("state: " + flags.state + " (restored)");
    }
    recorder.Keep(&store);
    Say("request log: " + flags.requestLog);
    c.OnServed(
        [&recorder](const fc::RecordedRequest& r, int status) { recorder.Served(r, status); });
    int sig = 0;
    sigwait(&stop, &sig);
    Say("viza-fakecloud: stopping");
    recorder.Keep(nullptr);
  }
  cloud->reset();
  return 0;
}
