// The scale module behind a real HTTP server, mounted under "/api/v1" the
// way the local API mounts it, with a pseudo-terminal as the serial scale.
#include "internal/modules/scale/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "internal/base/fileutil.h"
#include "internal/base/json.h"
#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"
#include "internal/base/net/websocket_client.h"
#include "internal/config/config.h"
#include "internal/modules/scale/nci7800.h"
#include "internal/modules/scale/pty_scale_test.h"
#include "internal/testing/log_capture.h"

namespace viza::scale::module_test {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using nlohmann::json;

// One HTTP reply, flattened for the assertions. A status of 0 means that no reply came at all,
// since Do hands back a default Answer when the client itself fails.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  json doc;
};

// Each test gets its own configuration file, module, router and server. The order matters: keys
// written with Set before Start decide the first driver, while later changes have to go through
// POST /config or SaveAndReconfigure to replace it.
class ScaleModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side apart. An id can
    // be reused, so whatever an earlier run left under the same name is removed first.
    dir_ = fs::temp_directory_path() /
           ("viza-scale-module-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "brisko-viza.toml").string();
    // The directory has just been emptied, so no configuration file exists yet and a test that
    // sets nothing runs on the defaults.
    provider_ = config::NewProvider(path_);
  }
  void TearDown() override {
    // server_ is null when an assertion in Start failed early. It is stopped before the module
    // goes, because its handlers call into the module.
    if (server_) {
      EXPECT_THAT(server_->Stop(base::Background()), IsOk());
    }
    server_.reset();
    // The routes hold the module; the last driver closes with it.
    router_.reset();
    // This closes the driver in use at the end of the test. Drivers replaced by a reconfigure were
    // closed at that moment, as ADriverTakenBeforeAReconfigureFailsWithItsOwnErrors shows.
    if (module_ && module_->Driver()) {
      EXPECT_THAT(module_->Driver()->Close(), IsOk());
    }
    module_.reset();
    fs::remove_all(dir_);
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded.
  void Set(const std::string& key, config::Value v) { ASSERT_THAT(provider_->Set(key, v), IsOk()); }
  // Call it before Start. The baud rate is not set and stays at the default 9600.
  void UseScale(const PtyScale& scale) {
    Set("scale.enabled", true);
    Set("scale.protocol", "nci_7800");
    Set("scale.port", scale.Name());
  }

  // The routes are mounted before the server starts, so no request can meet a router without them.
  // Tests that talk to the module directly need Start too, as module_ is null until then.
  void Start() {
    auto m = Module::NewModule(provider_, logs_.Logger());
    ASSERT_THAT(m, IsOk());
    module_ = *m;
    router_ = std::make_shared<base::Router>();
    module_->Mount(router_->Route("/api/v1"), {"http://localhost:*"});
    server_ = std::make_unique<base::HTTPServer>(router_);
    ASSERT_THAT(server_->Start(), IsOk());
  }

  // Sends one request to a path below /api/v1/scale. A transport failure is recorded without
  // ending the test and gives an Answer with status 0, so the caller's status check fails as well.
  Answer Do(std::string method, const std::string& path, std::string body = "") {
    base::HttpRequest req;
    req.method = std::move(method);
    req.url = server_->URL() + "/api/v1/scale" + path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    // The limit turns a handler that hangs into a failed test instead of a stalled run.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    auto res = client_.Do(ctx, req);
    cancel();
    Answer a;
    if (!res.ok()) {
      ADD_FAILURE() << res.error().Message();
      return a;
    }
    a.status = res->status;
    a.contentType = res->headers.Get("Content-Type").value_or("");
    a.body = res->body;
    // The last argument turns exceptions off: a body that is not JSON gives a discarded value, and
    // tests that compare the raw body are not disturbed.
    a.doc = json::parse(a.body, nullptr, false);
    return a;
  }
  Answer Get(const std::string& path) { return Do("GET", path); }
  Answer Post(const std::string& path, std::string body = "") {
    return Do("POST", path, std::move(body));
  }

  // Opens the stream as a WebSocket client, with headers for the tests that need an Origin. The
  // time limit covers the handshake only: its context is cancelled before the connection is handed
  // out, and the callers bring a context of their own for reading.
  base::Result<std::shared_ptr<base::WebSocketConn>> DialStream(base::Headers headers = {}) {
    std::string url = "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/scale/stream";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    auto conn = base::Dial(ctx, url, headers);
    cancel();
    return conn;
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<config::LayeredProvider> provider_;
  viza::testing::LogCapture logs_;
  std::shared_ptr<Module> module_;
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HTTPServer> server_;
  base::HttpClient client_;
};

// Nothing is set before Start, so this pins the defaults: the mock answers requests although
// enabled and configured are both false.
TEST_F(ScaleModuleTest, AFreshConfigurationIsTheUnconfiguredMock) {
  Start();
  Answer status = Get("/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  // The whole text is compared, which fixes the order of the keys and the closing newline as well
  // as the values.
  EXPECT_EQ(status.body,
            R"({"configured":false,"protocol":"mock","port":"","mode":"mock","enabled":false})"
            "\n");
  EXPECT_EQ(module_->Mode(), "mock");

  Answer read = Get("/read");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.doc["reading"]["value"], 0);
  EXPECT_EQ(read.doc["reading"]["unit"], "kg");
  EXPECT_EQ(read.doc["reading"]["status"], "zero");
  // A reading with status "zero" is a good answer (200) but does not count as stable; that flag is
  // true for the status "stable" alone.
  EXPECT_EQ(read.doc["stable"], false);

  // No ports is an empty list and not null, so a client can loop over it without a check.
  EXPECT_EQ(Get("/ports").body, "{\"ports\":[]}\n");
  EXPECT_EQ(Post("/tare").body, "{\"status\":\"ok\"}\n");
}

// The value of the query parameter is ignored. Without the parameter the weight is stable; with it
// the body's "stable" field decides, and a missing field counts as false. So ?stable=true with
// {"value":1.2} gives "motion", while ?stable=false with "stable":true in the body gives "stable".
TEST_F(ScaleModuleTest, ManualWeightOnlyCountsTheStableParameterByItsPresence) {
  Start();
  struct Case {
    std::string query;
    std::string body;
    int status;
    std::string readingStatus;  // of the answer, when 200
    std::string unit;
    std::string error;  // of the answer, when not 200 (a prefix)
  };
  // The rows also show that a missing unit means kg and that body keys match in any letter case
  // ("Value", "UNIT"). The last body is the limit plus the 11 characters of JSON around the text,
  // so it is too large whatever it contains.
  const Case cases[] = {
      {"", R"({"value":1.2})", 200, "stable", "kg", ""},
      {"?stable=true", R"({"value":1.2})", 200, "motion", "kg", ""},
      {"?stable=false", R"({"value":1.2,"stable":true})", 200, "stable", "kg", ""},
      {"?stable", R"({"value":1.2,"stable":false})", 200, "motion", "kg", ""},
      {"", R"({"Value":2.5,"UNIT":"lb"})", 200, "stable", "lb", ""},
      {"", R"({"value":"heavy"})", 400, "", "", R"(invalid JSON: "value" must be a number)"},
      {"", R"({"value":)", 400, "", "", "invalid JSON: parse json: "},
      {"", R"([1.2])", 400, "", "", "invalid JSON: the body must be an object"},
      {"", "{\"unit\":\"" + std::string(kMaxScaleBodyBytes, 'g') + "\"}", 413, "", "",
       "request body too large"},
  };
  for (const auto& c : cases) {
    // The body is cut to 40 characters so that the oversized case does not flood the failure
    // output.
    SCOPED_TRACE(c.query + " " + c.body.substr(0, 40));
    Answer a = Post("/manual-weight" + c.query, c.body);
    // This has to stop the test: on an unexpected status the "error" key may be missing, and
    // get<std::string> would then throw.
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_THAT(a.doc["error"].get<std::string>(), ::testing::StartsWith(c.error));
      continue;
    }
    EXPECT_EQ(a.doc["status"], c.readingStatus);
    EXPECT_EQ(a.doc["unit"], c.unit);
    // Reading the weight back shows that the driver took it and that the reply was not a mere echo
    // of the request.
    Answer read = Get("/read");
    EXPECT_EQ(read.doc["stable"], c.readingStatus == "stable");
    EXPECT_EQ(read.doc["reading"]["status"], c.readingStatus);
  }
}

// Walks one serial driver through a good answer, a time-out, an unstable answer and the commands,
// and checks which HTTP status each one gives.
TEST_F(ScaleModuleTest, TheSerialScaleAnswersThroughTheRoutes) {
  PtyScale scale;
  UseScale(scale);
  Start();
  Answer status = Get("/status");
  EXPECT_EQ(status.doc["configured"], true);
  EXPECT_EQ(status.doc["mode"], "real");

  // Answers are queued ahead of time: the pseudo-terminal scale sends this one when the next weigh
  // request arrives.
  scale.Answer(Frame("+0012.340 KG S"));
  Answer read = Get("/read");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.doc["reading"]["value"], 12.34);
  EXPECT_EQ(read.doc["reading"]["unit"], "kg");
  EXPECT_EQ(read.doc["reading"]["status"], "stable");
  EXPECT_EQ(read.doc["stable"], true);

  // The next request gets no answer, so the driver gives up at its 800 ms limit. The route reports
  // that as 502, apart from the 409 it uses when there is no configured scale.
  scale.Silent();
  Answer silent = Get("/read");
  EXPECT_EQ(silent.status, 502);
  EXPECT_EQ(silent.doc["error"], "context deadline exceeded");
  // Its late answer is not the next request's.
  scale.Send(Frame("+0099.000 KG S"));
  scale.Answer(Frame("+0001.000 KG M"));
  Answer next = Get("/read");
  EXPECT_EQ(next.status, 200);
  // The value 1 shows that the late 99 was thrown away before the new request went out. The letter
  // M makes the reading unstable, which is still a 200 with stable set to false and not an error.
  EXPECT_EQ(next.doc["reading"]["value"], 1);
  EXPECT_EQ(next.doc["stable"], false);

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // Manual weights belong to the mock, so here the route answers 404. Tare fails without sending
  // anything, and zero succeeds as soon as its byte is written.
  const Case cases[] = {
      {"/manual-weight", 404,
       "manual-weight is only available when the mock scale driver is active"},
      {"/tare", 502, "scale: tare is not supported by the NCI 7800"},
      {"/zero", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Post(c.path, R"({"value":1})");
    EXPECT_EQ(a.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(a.doc["error"], c.error);
    }
  }
  // The route answers once the byte is written, which can be before the scale's side has read it,
  // so the test waits for it to arrive.
  EXPECT_TRUE(scale.WaitZeros(1));
}

// Only the protocol is set, and scale.enabled keeps its default of false. Unlike the mock, a
// serial protocol that is not enabled gets the unconfigured driver.
TEST_F(ScaleModuleTest, ADisabledSerialScaleExplainsItself) {
  Set("scale.protocol", "nci_7800");
  Start();
  EXPECT_EQ(module_->Mode(), "unconfigured");
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string error;
  };
  // Only the read carries the reason, because the unconfigured driver's Tare and Zero return the
  // plain ErrNotConfigured. The statuses differ too: 409 for the read, 502 for the commands.
  const Case cases[] = {
      {"GET", "/read", 409, "scale: not configured: scale.enabled=false"},
      {"POST", "/tare", 502, "scale: not configured"},
      {"POST", "/zero", 502, "scale: not configured"},
      {"POST", "/manual-weight", 404,
       "manual-weight is only available when the mock scale driver is active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Do(c.method, c.path, R"({"value":1})");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // Called directly, the module gives the ErrNotConfigured error, where the route above answers
  // 404.
  EXPECT_THAT(module_->SetManualWeight(1, "kg", true), ErrorIs(ErrNotConfigured));

  // The stream opens, then closes normally without a message.
  auto conn = DialStream();
  // The handshake succeeds because the driver's Stream is what fails, at once, after the
  // connection is open.
  ASSERT_THAT(conn, IsOk());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
  auto msg = (*conn)->ReadText(ctx);
  cancel();
  ASSERT_FALSE(msg.ok()) << *msg;
  EXPECT_EQ(base::CloseStatus(msg.error()), base::kCloseNormal);
  // The client sees just an ordinary close, so the log is where the reason has to be found, and it
  // must be there once.
  auto ended = logs_.Named("scale: stream ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["err"], "scale: not configured: scale.enabled=false");
}

// GET names its keys after the fields of Config, while POST reads its own keys in any letter case.
// "Enabled", "Protocol", "Port" and "Baud" match on both sides; "TareOffsetG" and "UnitOverride"
// do not match tare_offset_grams and unit_override and are ignored.
TEST_F(ScaleModuleTest, PostingBackTheConfigurationChangesOnlyTheRouteKeys) {
  PtyScale scale;
  Start();
  Answer got = Get("/config");
  EXPECT_EQ(
      got.body,
      R"({"Enabled":false,"Protocol":"mock","Port":"","Baud":9600,"TareOffsetG":0,"UnitOverride":""})"
      "\n");
  json cfg = got.doc;
  cfg["Enabled"] = true;
  cfg["Protocol"] = "nci_7800";
  cfg["Port"] = scale.Name();
  cfg["Baud"] = 19200;
  cfg["TareOffsetG"] = 5.5;
  cfg["UnitOverride"] = "lb";
  Answer posted = Post("/config", cfg.dump());
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.doc["Enabled"], true);
  EXPECT_EQ(posted.doc["Protocol"], "nci_7800");
  EXPECT_EQ(posted.doc["Port"], scale.Name());
  EXPECT_EQ(posted.doc["Baud"], 19200);
  // 5.5 and "lb" were posted under names the route does not read, so both settings keep their
  // defaults.
  EXPECT_EQ(posted.doc["TareOffsetG"], 0);
  EXPECT_EQ(posted.doc["UnitOverride"], "");
  // The new driver is in use without a restart: the POST stored the keys and opened the
  // pseudo-terminal.
  EXPECT_EQ(module_->Mode(), "real");

  // An empty port keeps the current one; the route's own keys set the rest.
  posted = Post("/config", R"({"port":"","tare_offset_grams":2.5,"unit_override":"OZ"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.doc["Port"], scale.Name());
  EXPECT_EQ(posted.doc["UnitOverride"], "OZ");  // as sent; the stored value loads lower-cased

  // A protocol no driver answers to is refused before it is stored.
  Answer bad = Post("/config", R"({"protocol":"Acme "})");
  EXPECT_EQ(bad.status, 500);
  // The error shows the name as it was compared, trimmed and in lower case: "Acme " is reported as
  // acme.
  EXPECT_EQ(bad.doc["error"], "scale: unknown protocol: acme");
  // The refused change leaves the working serial driver in place.
  EXPECT_EQ(module_->Mode(), "real");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A value of the wrong type is refused and not converted: 9600.5 is not cut to 9600, and "yes"
  // is not taken for true.
  const Case rejected[] = {
      {R"({"baud":"fast"})", 400, R"(invalid JSON: "baud" must be an integer)"},
      {R"({"baud":9600.5})", 400, R"(invalid JSON: "baud" must be an integer)"},
      {R"({"enabled":"yes"})", 400, R"(invalid JSON: "enabled" must be a boolean)"},
      {"{\"port\":\"" + std::string(kMaxScaleBodyBytes, 'x') + "\"}", 413,
       "request body too large (limit 16384 bytes)"},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Answer a = Post("/config", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.doc["error"], c.error);
  }

  // What was stored is what the next start loads.
  auto reopened = config::LoadFrom(path_);
  ASSERT_THAT(reopened, IsOk());
  // The settings are loaded through a second provider that knows only the file, so a value kept in
  // memory but not written would show up here.
  Config stored = Load(**reopened);
  EXPECT_TRUE(stored.Enabled);
  EXPECT_EQ(stored.Protocol, "nci_7800");
  EXPECT_EQ(stored.Port, scale.Name());
  EXPECT_EQ(stored.Baud, 19200);
  // The tare offset comes from the second POST and the baud rate from the first: keys left out of
  // a request keep what was stored before.
  EXPECT_EQ(stored.TareOffsetG, 2.5);
  EXPECT_EQ(stored.UnitOverride, "oz");
}

// A change out of range is refused whole with a reason a person can read:
// neither the file nor the module takes any part of it, and the next good
// change goes through.
TEST_F(ScaleModuleTest, ARefusedConfigurationChangesNothing) {
  PtyScale scale;
  Start();
  // The protocol is still the default mock, so COM7 does not have to exist for this to be
  // accepted. It serves as the mark that later shows whether the port was touched.
  ASSERT_EQ(Post("/config", R"({"port":"COM7","tare_offset_grams":2.5})").status, 200);
  // The file's bytes and the module's answer are kept separately, because a half-done refusal
  // could change one without the other.
  auto fileBefore = base::ReadFile(path_);
  ASSERT_THAT(fileBefore, IsOk());
  std::string before = Get("/config").body;

  // Every body but the one with the long port name also carries this good port. If the keys were
  // applied one by one, the port would move away from COM7 before the bad key was reached.
  const std::string port = "\"port\":\"" + scale.Name() + "\",";
  const std::string tare = "the tare offset must be from 0 to 100000 grams";
  struct Case {
    std::string body;
    std::string error;
  };
  // Most rows sit just past a bound: 100000.5 over 100000, -1 under 0, 4000001 over 4000000 and
  // 257 characters over 256. 1e308 is still a finite number, so only the range check can stop it.
  const Case cases[] = {
      {"{" + port + "\"tare_offset_grams\":1e308}", tare},
      {"{" + port + "\"tare_offset_grams\":100000.5}", tare},
      {"{" + port + "\"tare_offset_grams\":-1}", tare},
      {"{" + port + "\"baud\":4000001}", "the baud rate must be at most 4000000"},
      {"{\"port\":\"" + std::string(257, 'p') + "\"}",
       "the port must be at most 256 characters long"},
      {"{" + port + "\"unit_override\":\"" + std::string(300, 'g') + "\"}",
       "the unit override must be at most 256 characters long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Answer bad = Post("/config", c.body);
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(bad.doc["error"], c.error);
    // A file that cannot be read becomes an empty string, which differs from the saved bytes and
    // fails the comparison.
    EXPECT_EQ(base::ReadFile(path_).value_or(""), *fileBefore);
    EXPECT_EQ(Get("/config").body, before);
    EXPECT_EQ(Load(*provider_).Port, "COM7");
  }
  // The scale screen's save is held to the same bounds.
  Config huge = module_->Config();
  // Everything else is the module's current configuration, so the tare offset alone can cause the
  // refusal.
  huge.TareOffsetG = 1e308;
  EXPECT_THAT(module_->SaveAndReconfigure(huge), HasErrorText(tare));
  EXPECT_EQ(base::ReadFile(path_).value_or(""), *fileBefore);

  // At the bounds it is stored.
  Answer edge = Post("/config", "{" + port + "\"tare_offset_grams\":100000}");
  ASSERT_EQ(edge.status, 200) << edge.body;
  // The upper bound itself is allowed: 100000 is stored where 100000.5 was refused.
  EXPECT_EQ(Load(*provider_).TareOffsetG, 100000);

  Answer good = Post("/config", R"({"port":"COM8","tare_offset_grams":3})");
  ASSERT_EQ(good.status, 200) << good.body;
  auto reopened = config::LoadFrom(path_);
  ASSERT_THAT(reopened, IsOk());
  Config stored = Load(**reopened);
  EXPECT_EQ(stored.Port, "COM8");
  EXPECT_EQ(stored.TareOffsetG, 3);
}

// Enables the serial protocol on an ordinary file. The port must be turned down before anything is
// written, since opening it as a scale would send the weigh request into somebody's file.
TEST_F(ScaleModuleTest, APortThatIsNoSerialDeviceIsNeverOpened) {
  std::string file = (dir_ / "not-a-port").string();
  std::ofstream(file) << "a file the scale must never write into";
  Set("scale.enabled", true);
  Set("scale.protocol", "nci_7800");
  Set("scale.port", file);
  Start();
  // Being enabled with a port name is not enough: "configured" is false because the port could not
  // be opened.
  EXPECT_EQ(Get("/status").doc["configured"], false);
  Answer read = Get("/read");
  EXPECT_EQ(read.status, 409);
  EXPECT_EQ(read.doc["error"],
            "scale: not configured: open serial port \"" + file + "\": not a serial device");
  // A weigh request written to the file would have put "W" and a carriage return into this text.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "a file the scale must never write into");
}

TEST_F(ScaleModuleTest, TheMockStreamsReadingsToAnyLocalProgram) {
  Start();
  ASSERT_THAT(module_->SetManualWeight(3.25, "kg", true), IsOk());
  struct Case {
    std::string name;
    std::string origin;  // empty: no Origin header
  };
  const Case cases[] = {
      {"no origin", ""},
      {"allow-listed", "http://localhost:5173"},
      {"own loopback host", "http://127.0.0.1:" + std::to_string(server_->Port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Headers h;
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    auto conn = DialStream(h);
    ASSERT_THAT(conn, IsOk());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    // The weight is set once and two messages are read, so the mock must repeat its reading and
    // not send changes only.
    for (int i = 0; i < 2; ++i) {
      auto msg = (*conn)->ReadText(ctx);
      ASSERT_THAT(msg, IsOk());
      json r = json::parse(*msg);
      EXPECT_EQ(r["value"], 3.25);
      EXPECT_EQ(r["status"], "stable");
    }
    cancel();
    EXPECT_THAT((*conn)->Close(base::kCloseNormal, ""), IsOk());
  }
}

// The stream is refused during the HTTP handshake with 403, so a foreign page gets no connection
// and no reading.
TEST_F(ScaleModuleTest, AStreamFromAForeignPageIsRefused) {
  Start();
  auto conn = DialStream([] {
    base::Headers h;
    h.Set("Origin", "http://evil.example");
    return h;
  }());
  ASSERT_FALSE(conn.ok());
  const auto* hs = base::As<base::HandshakeError>(conn.error());
  ASSERT_NE(hs, nullptr) << conn.error().Message();
  EXPECT_EQ(hs->StatusCode, 403);

  // A page rebound to this machine sends its own name as Host and Origin.
  struct Case {
    std::string host;
    std::string origin;
  };
  // In the first row Host and Origin agree, but the host is not this machine, so agreement alone
  // must not be enough. In the second the host agrees and the port does not. "null" is what
  // browsers send for a page with an opaque origin.
  const Case cases[] = {
      {"evil.example:8080", "http://evil.example:8080"},
      {"127.0.0.1:8080", "http://127.0.0.1:9090"},
      {"127.0.0.1:8080", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    // The handler is called without a socket, which lets Host name something other than the
    // address the server listens on.
    base::Request req;
    req.Method = "GET";
    req.Header.Set("Host", c.host);
    req.Header.Set("Origin", c.origin);
    base::Response res;
    module_->handleStream(req, res);
    EXPECT_EQ(res.Status(), 403);
    // The refusal has to come before the upgrade; afterwards no HTTP status could be sent.
    EXPECT_FALSE(res.Upgraded());
  }
  EXPECT_FALSE(logs_.Named("scale: ws accept failed").empty());
}

// The first tick gets no answer and the second gets 7. A time-out must not end the stream, so the
// client's first message is the 7.
TEST_F(ScaleModuleTest, TheSerialStreamKeepsTickingThroughSilence) {
  PtyScale scale;
  UseScale(scale);
  Start();
  scale.Silent();
  scale.Answer(Frame("+0007.000 KG S"));
  auto conn = DialStream();
  ASSERT_THAT(conn, IsOk());
  // The first request goes out after 100 ms and times out 800 ms later, so the message cannot come
  // before about one second has passed; the limit has to be longer than that.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
  auto msg = (*conn)->ReadText(ctx);
  cancel();
  ASSERT_THAT(msg, IsOk());
  EXPECT_EQ(json::parse(*msg)["value"], 7);
  EXPECT_TRUE(scale.WaitRequests(2));
  EXPECT_THAT((*conn)->Close(base::kCloseNormal, ""), IsOk());
}

TEST_F(ScaleModuleTest, ADriverTakenBeforeAReconfigureFailsWithItsOwnErrors) {
  PtyScale scale;
  UseScale(scale);
  Start();
  // This shared pointer keeps the old driver alive after the module lets go of it, as a request in
  // progress would.
  auto old = module_->Driver();
  ASSERT_EQ(module_->Mode(), "real");
  Config mock = module_->Config();
  mock.Protocol = "mock";
  ASSERT_THAT(module_->SaveAndReconfigure(mock), IsOk());
  EXPECT_EQ(module_->Mode(), "mock");
  WeightReading r;
  // The reconfigure closed the old driver's port. The read fails while clearing old input, a step
  // that reports its errors under "scale write".
  EXPECT_THAT(old->Read(base::Background(), &r), HasErrorText("scale write: serial port closed"));
  // One record is from Start and one from the change to the mock.
  EXPECT_EQ(logs_.Named("scale: driver configured").size(), 2u);

  mock.Protocol = "scales-r-us";
  EXPECT_THAT(module_->SaveAndReconfigure(mock),
              HasErrorText("scale: unknown protocol: scales-r-us"));
  // The unknown protocol was refused before the save, so the stored one is still the mock.
  EXPECT_EQ(Load(*provider_).Protocol, "mock");
}

}  // namespace
}  // namespace viza::scale::module_test
