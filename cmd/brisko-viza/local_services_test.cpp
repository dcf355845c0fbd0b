/*
 * Runs LocalServices against a real store file, a fake cloud on loopback and, for the printing
 * tests, a real CUPS queue, and talks to the loopback API over raw connections. The fixture plays
 * the window: it builds the cloud link and the print stack first, hands them over through Deps and
 * takes everything down in the window's order. Much of the proof comes from the log, where
 * captured messages show which parts started, how often and in what order. Tests that print must
 * call MakeSpooler before Deps, which copies the spooler's pointer as it is at that moment.
 */
#include "cmd/brisko-viza/local_services.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/core/module.h"
#include "internal/events/bus.h"
#include "internal/localapi/server.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/offline_orders/sync.h"
#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/modules/scale/module.h"
#include "internal/modules/scale/pty_scale_test.h"
#include "internal/modules/stripeterminal/service.h"
#include "internal/store/store.h"
#include "internal/testing/cupsd/cupsd.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/receipt_sync.h"
#include "internal/testing/rawhttp.h"

namespace viza::entry::local_services_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RawConn;
using testing::RawResponse;
using ::testing::StartsWith;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;

constexpr std::string_view kPayload =
    R"({"store_name":"Corner","order_id":"o-1","order_date":"2026-12-16","currency":"EUR",)"
    R"("line_items":[{"name":"Tea","quantity":"1","total":"2.50"}],"total":"2.50"})";

// Doubled braces are fmt's escape for single ones. The key "k-1" gives an object with the payload
// under "payload" and "idempotency_key":"k-1"; the payload goes in as raw JSON, not as a quoted
// string.
std::string ReceiptBody(std::string_view key) {
  return fmt::format(R"({{"payload":{},"idempotency_key":"{}"}})", kPayload, key);
}

// The messages a logger wrote, in the order written.
class Messages {
 public:
  // The writer's lambda holds this object's address, so a Messages must stay where it was built
  // while its logger is in use. Each log line is parsed as one JSON record, and the debug level
  // lets the quieter messages through as well.
  Messages()
      : logger_(base::NewJSONHandler(base::NewFuncWriter([this](std::string_view line) {
                                       std::lock_guard lock(mu_);
                                       records_.push_back(nlohmann::json::parse(line));
                                       return base::OkStatus();
                                     }),
                                     std::make_shared<base::LevelVar>(base::Level::kDebug))) {}
  const base::Logger& Logger() const { return logger_; }
  // The messages among want, in the order they were logged.
  std::vector<std::string> Only(const std::vector<std::string>& want) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      // A record without "msg" counts as an empty message instead of throwing.
      std::string m = r.value("msg", "");
      if (std::find(want.begin(), want.end(), m) != want.end()) out.push_back(m);
    }
    return out;
  }
  std::vector<nlohmann::json> Named(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
  base::Logger logger_;
};

// The configuration as a read-only file would give it.
class ReadOnly final : public config::Provider {
 public:
  // Deriving from Provider alone is the point: the services look for a WritableProvider with a
  // dynamic cast, and the cast fails on this wrapper although the provider inside it can be
  // written.
  explicit ReadOnly(std::shared_ptr<config::Provider> p) : p_(std::move(p)) {}
  config::Value Get(std::string_view k) const override { return p_->Get(k); }
  bool GetBool(std::string_view k) const override { return p_->GetBool(k); }
  double GetFloat(std::string_view k) const override { return p_->GetFloat(k); }
  int64_t GetInt(std::string_view k) const override { return p_->GetInt(k); }
  std::string GetString(std::string_view k) const override { return p_->GetString(k); }
  std::shared_ptr<config::Provider> Sub(std::string_view prefix) const override {
    return p_->Sub(prefix);
  }

 private:
  std::shared_ptr<config::Provider> p_;
};

// A migrated store file, the fake cloud on loopback, the configuration file,
// an initialised cloud link over them and the window's receipt queue; the
// services on a free port.
class LocalServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side apart. The directory is emptied
    // first, since a crashed run with the same id could have left its store behind.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("viza-local-services-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Set before the store is opened and tokens are saved, so that a key used by them lives in the
    // test's own directory.
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(opened).value());
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), IsOk());
    cloud_ = testing::fakecloud::FakeCloud::Start();
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
    // The link is given the "connect" section at Init below, so the fake cloud's address has to be
    // in the configuration by then.
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    bus_ = events::NewInMemoryBus(1, 256, base::Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    // The tokens are saved before the link is initialised, so it finds the till already paired.
    // The fake cloud is told of the same device and the same token pair, "acc-1" and "ref-1"; with
    // other values the two sides would not match.
    if (paired_) {
      connect::AuthStore auth(*db_, base::Logger());
      ASSERT_THAT(auth.Save(ctx_, {"dev-1", "42", "acc-1", "ref-1", base::Now() + 1h, base::Now()}),
                  IsOk());
      cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
    }
    connect_ = connect::NewModule();
    // The link is initialised but not started. Its clients exist from here on, which is enough to
    // build the services, while its loops wait for a test to call Start.
    ASSERT_THAT(connect_->Init(ctx_, core::ModuleDeps{.Store = db_,
                                                      .EventBus = bus_,
                                                      .Config = cfg_->Sub("connect"),
                                                      .Logger = base::Logger(),
                                                      .DeviceID = "dev-1",
                                                      .AppVersion = "1.2.3"}),
                IsOk());
    jobs_ = std::make_unique<print::ReceiptJobRepo>(*db_);
    printers_ = std::make_unique<print::PrinterRepo>(*db_);
  }

  void TearDown() override {
    // The window's order: the services, then its print stack.
    services_.reset();
    // The services hold a bare pointer to the spooler, so it may stop and go only once they are
    // gone.
    if (spooler_) spooler_->Stop();
    spooler_.reset();
    // Only a test that started the link sets linkStarted_; the others just release it.
    if (linkStarted_) {
      EXPECT_THAT(connect_->Stop(ctx_), IsOk());
    }
    connect_.reset();
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the bus and the store may
    // never have been made.
    if (bus_) bus_->Stop();
    cloud_.reset();
    if (db_) {
      // Closed after the services, the spooler and the link have gone, since all of them work on
      // this store.
      EXPECT_THAT(db_->Close(), IsOk());
    }
    db_.reset();
    base::secret::SetKeyFileForTesting("");
    std::filesystem::remove_all(dir_);
  }

  // The receipt queue printing to the CUPS queue, or to nothing.
  void MakeSpooler(testing::cupsd::Server* cups) {
    // With a CUPS server the store gets one default receipt printer whose address is the server's
    // queue, and the spooler gets a driver and a renderer. With null both stay null and the
    // spooler is built but not started.
    if (cups != nullptr) {
      ASSERT_THAT(db_->Exec(ctx_, fmt::format("INSERT INTO printers (id, name, address, "
                                              "printer_type, is_default) VALUES ('p1', 'PDF', "
                                              "'{}', 'receipt', TRUE)",
                                              cups->Queue())),
                  IsOk());
      driver_ = std::make_unique<print::drivers::CupsDriver>(base::Logger(), cups->Socket());
      auto r = print::NewRenderer();
      ASSERT_THAT(r, IsOk());
      renderer_ = std::move(r).value();
    }
    print::SpoolerConfig cfg;
    // One worker, so queued receipts are handled one at a time.
    cfg.Workers = 1;
    spooler_ = std::make_unique<print::ReceiptSpooler>(
        *jobs_, *printers_, *db_, driver_.get(), renderer_.get(), nullptr, base::Logger(), cfg);
    if (cups != nullptr) {
      ASSERT_THAT(spooler_->Start(ctx_), IsOk());
    }
  }

  // Auth and Checkout are left out, so by default there is no order replayer; a test that wants it
  // adds Checkout itself. Port 0 asks for a free port, which keeps parallel tests from colliding
  // on the fixed default.
  LocalServicesDeps Deps() {
    return LocalServicesDeps{.Store = db_,
                             .Bus = bus_,
                             .Config = cfg_,
                             .Logger = logs_.Logger(),
                             .Version = "1.2.3",
                             .Connect = connect_,
                             .ReceiptSpooler = spooler_.get(),
                             .Printers = printers_.get(),
                             .ReceiptJobs = jobs_.get(),
                             .APIPort = 0};
  }

  void StartServices(LocalServicesDeps deps) {
    services_ = std::make_unique<LocalServices>(std::move(deps));
    services_->Start(ctx_);
    // The port is known only after Start has bound it; until then APIPort answers 0.
    port_ = services_->APIPort();
    ASSERT_GT(port_, 0);
  }

  // One request with Host 127.0.0.1:<port> unless headers name another.
  RawResponse Do(std::string_view method, std::string_view target,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string_view body = "") {
    bool hasHost = false;
    for (const auto& [k, v] : headers) hasHost = hasHost || k == "Host";
    // Added only when the caller named no Host, so that a foreign one goes out alone and not
    // beside a good one.
    if (!hasHost) headers.emplace_back("Host", fmt::format("127.0.0.1:{}", port_));
    RawConn conn(port_);
    EXPECT_TRUE(conn.SendRequest(method, target, std::move(headers), body, false));
    auto r = conn.ReadResponse();
    // A function that returns a value cannot use ASSERT, so a lost answer is recorded here and an
    // empty response goes back for the caller's own checks to fail on.
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  static nlohmann::json Body(const RawResponse& r) {
    // With exceptions turned off by the last argument, bad JSON comes back as a discarded value,
    // which the next line reports together with the text received.
    auto j = nlohmann::json::parse(r.Body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.Body;
    return j;
  }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::shared_ptr<store::SQLiteStore> db_;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<connect::Module> connect_;
  std::unique_ptr<print::ReceiptJobRepo> jobs_;
  std::unique_ptr<print::PrinterRepo> printers_;
  std::unique_ptr<print::drivers::CupsDriver> driver_;
  std::unique_ptr<print::Renderer> renderer_;
  std::unique_ptr<print::ReceiptSpooler> spooler_;
  Messages logs_;
  std::unique_ptr<LocalServices> services_;
  int port_ = 0;
  bool paired_ = false;       // the till is paired before the link starts
  bool linkStarted_ = false;  // the link's loops run and need stopping
};

// No MakeSpooler call, so Deps hands over a null spooler. The API still starts and the receipt
// routes still exist, but each of the three answers 503, even to a well-formed receipt.
TEST_F(LocalServicesTest, ReceiptRoutesWithoutTheWindowsSpoolerAnswer503) {
  StartServices(Deps());
  struct Case {
    std::string method, target, body;
    std::string want;
  };
  // The first two routes answer with a JSON object, the event stream with plain text; all three
  // bodies end in a newline, which the exact comparison includes.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/print/receipt", ReceiptBody("k-1"),
       R"({"error":"receipt spooler not available"})"
       "\n"},
      {"GET", "/api/v1/print/jobs/j-1", "",
       R"({"error":"receipt spooler not available"})"
       "\n"},
      {"GET", "/api/v1/print/jobs/j-1/events", "", "receipt spooler not available\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse r = Do(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, c.want);
  }
}

// The routes against a real CUPS PDF queue.
class LocalServicesCupsTest : public LocalServicesTest {
 protected:
  void SetUp() override {
    std::string why;
    // The server is fetched before the base fixture is set up, so without CUPS the test fails at
    // once with the reason and nothing else is built.
    cups_ = testing::cupsd::Shared(&why);
    ASSERT_NE(cups_, nullptr) << testing::cupsd::Missing(why);
    // The server is shared between tests, so the queue is enabled again in case something stopped
    // it earlier.
    ASSERT_THAT(cups_->Command({"cupsenable", cups_->Queue()}), IsOk());
    LocalServicesTest::SetUp();
  }

  // The events of one stream until it ends.
  std::vector<nlohmann::json> Follow(const std::string& id) {
    RawConn conn(port_);
    EXPECT_TRUE(conn.SendRequest("GET", "/api/v1/print/jobs/" + id + "/events"));
    auto h = conn.ReadHead();
    EXPECT_TRUE(h.has_value());
    if (!h) return {};
    EXPECT_EQ(h->Status, 200);
    std::vector<nlohmann::json> out;
    std::string buf;
    for (;;) {
      // The wait of 30 seconds applies to each chunk and not to the whole stream. No value means
      // that nothing came in time and fails the test; an empty chunk is the regular end.
      auto chunk = conn.ReadChunk(30000ms);
      EXPECT_TRUE(chunk.has_value()) << "stream neither ended nor sent";
      if (!chunk || chunk->empty()) break;
      buf += *chunk;
      std::size_t e;
      // Chunks need not line up with events: one chunk may carry two events or half of one.
      // Whatever ends in a blank line is cut off and parsed, and the rest stays in buf until the
      // next chunk completes it.
      while ((e = buf.find("\n\n")) != std::string::npos) {
        std::string ev = buf.substr(0, e);
        buf.erase(0, e + 2);
        EXPECT_THAT(ev, StartsWith("data: "));
        // Skips the six characters of "data: " checked above, leaving the JSON text.
        out.push_back(nlohmann::json::parse(ev.substr(6)));
      }
    }
    return out;
  }

  testing::cupsd::Server* cups_ = nullptr;
};

// A paired till whose link comes up after a receipt printed through the
// loopback API.
class LocalServicesReplayTest : public LocalServicesCupsTest {
 protected:
  // Set in the constructor because SetUp reads it and runs before the test body.
  LocalServicesReplayTest() { paired_ = true; }
};

// Follows one receipt the whole way: posted over HTTP, stored in the window's own job table,
// printed by its spooler and reported by the event stream. It then posts the same receipt once
// more to show that the idempotency key prevents a second print.
TEST_F(LocalServicesCupsTest, ReceiptPrintsThroughTheWindowsQueue) {
  MakeSpooler(cups_);
  StartServices(Deps());

  RawResponse health = Do("GET", "/api/v1/health");
  ASSERT_EQ(health.Status, 200);
  EXPECT_EQ(Body(health)["printer_count"], 1);
  EXPECT_EQ(Body(health)["version"], "1.2.3");

  RawResponse posted = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("cups-1"));
  ASSERT_EQ(posted.Status, 202) << posted.Body;
  EXPECT_EQ(Body(posted)["status"], "queued");
  std::string id = Body(posted)["job_id"];
  // The job sits in the window's queue, as a local one.
  auto job = jobs_->Get(ctx_, id);
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->Source, "local");

  // Follow returns when the server ends the stream, so the last event is the job's final state and
  // no separate wait for the printer is needed.
  std::vector<nlohmann::json> events = Follow(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "printed");
  // Neighbouring events must differ in status; a state sent twice in a row would fail here.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_NE(events[i]["status"], events[i - 1]["status"]) << "one event per change";
  }

  // The same key "cups-1" gives 200 instead of 202 and an empty job_id, as no new job was made.
  // The first job can still be looked up under its own id afterwards.
  RawResponse again = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("cups-1"));
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(Body(again), nlohmann::json({{"job_id", ""}, {"status", "skipped"}}));
  RawResponse status = Do("GET", "/api/v1/print/jobs/" + id);
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(Body(status)["status"], "printed");
}

// The receipt is printed while the link is not running, so its result has to wait in the store.
// Starting the link must then make the receipt replayer deliver it, without any further call from
// the window.
TEST_F(LocalServicesReplayTest, ReceiptPrintedThroughTheAPIIsReportedOnceTheLinkConnects) {
  testing::fakecloud::FakeReceiptSync reports(*cloud_, "dev-1");
  MakeSpooler(cups_);
  StartServices(Deps());
  RawResponse posted = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("replay-1"));
  ASSERT_EQ(posted.Status, 202) << posted.Body;
  std::string id = Body(posted)["job_id"];
  std::vector<nlohmann::json> events = Follow(id);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["status"], "printed");
  // Checked after printing is done and before the link starts; a report here would mean that it
  // went out without the link.
  EXPECT_THAT(reports.Reports(), IsEmpty());

  ASSERT_THAT(connect_->Start(ctx_), IsOk());
  // Tells TearDown to stop the link's loops.
  linkStarted_ = true;
  ASSERT_TRUE(Eventually([&] { return !reports.Reports().empty(); }))
      << "the printed receipt never reached the cloud";
  auto got = reports.Reports();
  // Exactly one report, carrying the key the receipt was posted with, so the cloud can match it to
  // the order's receipt.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].IdempotencyKey, "replay-1");
  EXPECT_EQ(nlohmann::json::parse(got[0].Body)["kind"], "customer_receipt");
}

// Sends requests with different Host and Origin headers to the reader and scale routes and then to
// the scale's WebSocket stream. The same allow-list must hold for all of them. The end of the test
// checks what the routes return once a request is let in.
TEST_F(LocalServicesTest, CardReaderAndScaleRoutesBehindTheHostAndOriginGates) {
  ASSERT_THAT(cfg_->Set("stripe_terminal.reader_id", " tmr_1 "), IsOk());
  ASSERT_THAT(cfg_->Set("stripe_terminal.reader_label", " Front "), IsOk());
  ASSERT_THAT(cfg_->Set("stripe_terminal.location_id", "loc_1"), IsOk());
  ASSERT_THAT(cfg_->Set("stripe_terminal.store_id", "42"), IsOk());
  StartServices(Deps());
  const std::string reader = "/api/v1/stripe-terminal/reader";
  // Carries the real port, so only the host name is wrong and a refusal cannot be due to the port.
  const std::string evilHost = fmt::format("evil.example:{}", port_);
  // An entry of the API's own default list, read from there so that the test follows a change of
  // the address; at() throws if the list has fewer than two entries.
  const std::string backOffice = localapi::DefaultConfig().AllowedOrigins.at(1);

  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
    std::string allowOrigin;  // the CORS answer expected
  };
  const std::vector<Case> cases = {
      {"reader from a program", "GET", reader, {}, 200, ""},
      {"reader from a local page",
       "GET",
       reader,
       {{"Origin", "http://localhost:3000"}},
       200,
       "http://localhost:3000"},
      {"reader from the back office", "GET", reader, {{"Origin", backOffice}}, 200, backOffice},
      {"reader from loopback on another port",
       "GET",
       reader,
       {{"Origin", "http://127.0.0.1:9999"}},
       403,
       ""},
      {"reader with a foreign Host", "GET", reader, {{"Host", evilHost}}, 403, ""},
      {"reader rebound by a foreign page",
       "GET",
       reader,
       {{"Host", evilHost}, {"Origin", "http://" + evilHost}},
       403,
       ""},
      {"scale status from a program", "GET", "/api/v1/scale/status", {}, 200, ""},
      {"scale tare from a foreign page",
       "POST",
       "/api/v1/scale/tare",
       {{"Origin", "https://evil.example"}},
       403,
       ""},
      {"scale config from a foreign page",
       "POST",
       "/api/v1/scale/config",
       {{"Origin", "http://127.0.0.1:9999"}},
       403,
       ""},
      {"scale with a foreign Host", "GET", "/api/v1/scale/status", {{"Host", evilHost}}, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Do(c.method, c.target, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.Status, c.want) << r.Body;
    // Checked on refused requests too: they must name no allowed origin, or a browser would let
    // the page read the answer.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allowOrigin);
  }

  // The scale's stream takes the loopback API's allow-list.
  struct Upgrade {
    std::string origin;
    int want;
  };
  // An accepted upgrade answers 101, a refused one 403. The empty origin stands for a program and
  // sends no Origin header at all.
  const std::vector<Upgrade> upgrades = {
      {"", 101},
      {"http://localhost:3000", 101},
      {backOffice, 101},
      {"http://127.0.0.1:9999", 403},
  };
  for (const Upgrade& u : upgrades) {
    SCOPED_TRACE("stream from '" + u.origin + "'");
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", fmt::format("127.0.0.1:{}", port_)},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!u.origin.empty()) headers.emplace_back("Origin", u.origin);
    // A connection of its own for each case, since one that was upgraded no longer speaks plain
    // HTTP.
    RawConn conn(port_);
    ASSERT_TRUE(conn.SendRequest("GET", "/api/v1/scale/stream", headers, "", false));
    // Only the head is read; an accepted stream stays open and has no body to wait for.
    auto head = conn.ReadHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->Status, u.want);
  }

  // The pairing as stored, ids trimmed, keys in their order.
  RawResponse r = Do("GET", reader);
  EXPECT_EQ(r.Body, R"({"paired":true,"reader_id":"tmr_1","reader_label":" Front ",)"
                    R"("location_id":"loc_1","store_id":"42"})"
                    "\n");
  // The scale is the window's: the mock, fed by hand.
  nlohmann::json status = Body(Do("GET", "/api/v1/scale/status"));
  EXPECT_EQ(status["mode"], "mock");
  EXPECT_EQ(status["configured"], false);
  // The weight entered by hand comes back from the read route as a stable 1.2, although the status
  // above says that no scale is configured.
  EXPECT_EQ(Do("POST", "/api/v1/scale/manual-weight", {}, R"({"value":1.2})").Status, 200);
  nlohmann::json read = Body(Do("GET", "/api/v1/scale/read"));
  EXPECT_EQ(read["stable"], true);
  EXPECT_EQ(read["reading"]["value"], 1.2);
  ASSERT_NE(services_->Scale(), nullptr);
  EXPECT_EQ(services_->Scale()->Mode(), scale::kModeMock);
}

// Each row gives three inputs (link, checkout, writable configuration) and the five parts expected
// from them. Without a link nothing is built, whatever else is there. A missing checkout costs
// only the order replayer, and a read-only configuration costs the scale and the card reader but
// leaves the API and both replayers.
TEST_F(LocalServicesTest, WhatIsBuiltFollowsTheLinkTheCheckoutAndTheConfiguration) {
  struct Case {
    std::string name;
    bool link, checkout, writable;
    bool api, scale, cardReader, receipts, orders;
  };
  const std::vector<Case> cases = {
      {"no cloud link", false, true, true, false, false, false, false, false},
      {"link without checkout", true, false, true, true, true, true, true, false},
      {"link and checkout", true, true, true, true, true, true, true, true},
      {"read-only configuration", true, true, false, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each row, so the message counts below are not mixed with those of earlier
    // rows.
    Messages logs;
    LocalServicesDeps deps = Deps();
    deps.Logger = logs.Logger();
    if (!c.link) deps.Connect = nullptr;
    if (c.checkout) deps.Checkout = checkout::New(nullptr, connect_);
    if (!c.writable) deps.Config = std::make_shared<ReadOnly>(cfg_);
    auto services = std::make_unique<LocalServices>(std::move(deps));
    services->Start(ctx_);
    // Do sends to port_, so it is set here by hand; StartServices is not used because it demands a
    // port above 0, which the row without a link cannot give.
    port_ = services->APIPort();

    EXPECT_EQ(port_ > 0, c.api);
    EXPECT_EQ(logs.Named("local API server starting").size(), c.api ? 1u : 0u);
    EXPECT_EQ(services->Scale() != nullptr, c.scale);
    EXPECT_EQ(services->CardReader() != nullptr, c.cardReader);
    EXPECT_EQ(logs.Named("offline sync started").size(), c.receipts ? 1u : 0u);
    EXPECT_EQ(logs.Named("offline order sync started").size(), c.orders ? 1u : 0u);
    EXPECT_EQ(services->OrderSync() != nullptr, c.orders);
    if (c.api) {
      // The reader's route needs only a readable configuration; the scale's
      // routes exist only with the scale.
      EXPECT_EQ(Do("GET", "/api/v1/stripe-terminal/reader").Status, 200);
      EXPECT_EQ(Do("GET", "/api/v1/scale/status").Status, c.scale ? 200 : 404);
    }
    // The warning is expected only with a link, because the constructor returns before it looks at
    // the configuration when there is none.
    EXPECT_EQ(logs.Named("scale module skipped: config provider is read-only").size(),
              c.api && !c.writable ? 1u : 0u);
    services->Stop();
    EXPECT_EQ(services->APIPort(), 0);
  }
}

// Calls Start and Stop twice each, in a mixed order, and reads the result from the log.
TEST_F(LocalServicesTest, StartsAndStopsInTheWindowsOrderOnce) {
  LocalServicesDeps deps = Deps();
  deps.Checkout = checkout::New(nullptr, connect_);
  StartServices(std::move(deps));
  // Kept aside because APIPort answers 0 after Stop, while the last check still needs the number
  // to try a connection.
  int port = port_;
  services_->Start(ctx_);  // a second Start does nothing
  services_->Stop();
  services_->Stop();
  services_->Start(ctx_);  // nor does one after Stop
  // ElementsAre wants exactly these six messages in this order. A second "local API server
  // starting" from a repeated Start, or a second "stopping" message, would make the list longer
  // and fail.
  EXPECT_THAT(logs_.Only({"local API server starting", "offline sync started",
                          "offline order sync started", "offline sync stopped",
                          "offline order sync stopped", "local API server stopping"}),
              ElementsAre("local API server starting", "offline sync started",
                          "offline order sync started", "offline sync stopped",
                          "offline order sync stopped", "local API server stopping"));
  EXPECT_EQ(services_->APIPort(), 0);
  RawConn conn(port);
  EXPECT_FALSE(conn.ok()) << "the API still listens after Stop";
}

// Checks the translation on its own first, with a module built for each row, and then the whole
// way through the services to the link's diagnostics.
TEST_F(LocalServicesTest, ScaleIsReportedToTheLinksDiagnostics) {
  scale::PtyScale pty;
  struct Case {
    std::string name;
    // Three states: no value builds no module, false builds a disabled one, true an enabled one.
    // The first two must both report nothing.
    std::optional<bool> enabled;  // empty: no module at all
    std::string protocol, port;
    std::vector<connect::Peripheral> want;
  };
  // A port given in mock mode does not show up in the name. The serial rows differ only in the
  // port: the pseudo-terminal opens and counts as connected, while the path that does not exist is
  // still reported under its name, with Connected false.
  const std::vector<Case> cases = {
      {"no scale module", std::nullopt, "", "", {}},
      {"disabled", false, "mock", "COM3", {}},
      {"manual entry", true, "mock", "", {{"scale", "Scale (manual entry)", true}}},
      {"manual entry with a port", true, "mock", "COM3", {{"scale", "Scale (manual entry)", true}}},
      {"serial scale",
       true,
       "nci_7800",
       pty.Name(),
       {{"scale", "Scale (nci_7800) on " + pty.Name(), true}}},
      {"serial scale that cannot open",
       true,
       "nci_7800",
       "/nonexistent/ttyS9",
       {{"scale", "Scale (nci_7800) on /nonexistent/ttyS9", false}}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    std::shared_ptr<scale::Module> module;
    if (c.enabled.has_value()) {
      // A file for each row, numbered by its index, so that no setting carries over from the row
      // before.
      auto file = config::NewProvider((dir_ / fmt::format("scale-{}.toml", n)).string());
      ASSERT_THAT(file->Set("scale.enabled", *c.enabled), IsOk());
      ASSERT_THAT(file->Set("scale.protocol", c.protocol), IsOk());
      ASSERT_THAT(file->Set("scale.port", c.port), IsOk());
      auto made = scale::Module::NewModule(file, base::Logger());
      ASSERT_THAT(made, IsOk());
      module = std::move(made).value();
    }
    std::vector<connect::Peripheral> got = ScalePeripherals(module.get());
    // Fatal on purpose, because the loop below indexes want by the positions of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Kind, c.want[i].Kind);
      EXPECT_EQ(got[i].Name, c.want[i].Name);
      EXPECT_EQ(got[i].Connected, c.want[i].Connected);
    }
  }

  // The window's scale is handed to the link's heartbeat diagnostics.
  ASSERT_THAT(cfg_->Set("scale.enabled", true), IsOk());
  // The scale is built in the services' constructor, so enabling it in the configuration has to
  // come before this call.
  StartServices(Deps());
  // The link has not been started; collecting the diagnostics calls the function that the services
  // registered with it, so the scale shows up all the same.
  connect::Diagnostics d = connect_->Diagnostics().Collect(ctx_);
  ASSERT_TRUE(d.Peripherals.has_value());
  ASSERT_EQ(d.Peripherals->size(), 1u);
  EXPECT_EQ((*d.Peripherals)[0].Name, "Scale (manual entry)");
  EXPECT_TRUE((*d.Peripherals)[0].Connected);
}

}  // namespace
}  // namespace viza::entry::local_services_test
