/*
 * Runs the loopback HTTP API on a real socket and checks its statuses, headers, bodies and log
 * entries against a migrated SQLite file. Each test gets a fresh store from SetUp, makes a receipt
 * queue with MakeSpooler when it needs jobs, and then starts the server, which borrows raw
 * pointers to the queue and the printer repo. One-off requests go through Do; tests that hold
 * connections, choose the Host header or read event streams use RawConn directly. TearDown takes
 * things down in reverse, server first and store last. Tests on connections, streams and threads
 * compare with the limits in the server's header, so they follow a change there.
 */
#include "internal/localapi/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/config/config.h"
#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/modules/scale/module.h"
#include "internal/store/store.h"
#include "internal/testing/cupsd/cupsd.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/rawhttp.h"
#include "internal/testing/threads.h"

namespace viza::localapi::server_test {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;
using testing::RawConn;
using testing::RawResponse;
using ::testing::StartsWith;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;

// Tests search this text for `"quantity":"1"` and replace it by length, so changing its spacing or
// its quantity breaks them: find would return npos and replace would throw.
constexpr std::string_view kPayload =
    R"({"store_name":"Corner","order_id":"o-1","order_date":"2026-12-16","currency":"EUR",)"
    R"("line_items":[{"name":"Tea","quantity":"1","total":"2.50"}],"total":"2.50"})";

// The payload goes in as raw JSON and the key without escaping, so callers pass keys that need
// none. The closing brace is added last to let copies stay out at 0: ReceiptBody("k-3", 3) ends in
// `"idempotency_key":"k-3","copies":3}`.
std::string ReceiptBody(std::string_view key, int copies = 0, std::string_view payload = kPayload) {
  std::string b = fmt::format(R"({{"payload":{},"idempotency_key":"{}")", payload, key);
  if (copies > 0) b += fmt::format(R"(,"copies":{})", copies);
  return b + "}";
}

// A migrated store file, the receipt queue and the server on a free port.
// With a CUPS queue the jobs really print to it; without one they stay queued.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // store.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("viza-localapi-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory of the same name, and its rows
    // would upset the counts.
    std::filesystem::remove_all(dir_);
    auto opened = store::Open((dir_ / "viza.db").string());
    // A failed ASSERT leaves SetUp early and gtest still calls TearDown, which is why TearDown
    // tests its pointers before use.
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), IsOk());
    jobs_ = std::make_unique<print::ReceiptJobRepo>(*db_);
    printers_ = std::make_unique<print::PrinterRepo>(*db_);
  }
  void TearDown() override {
    // The server goes first because its handlers use the spooler and the printer repo; the spooler
    // goes next because it works on the store, which must still be open while it stops.
    if (server_) {
      EXPECT_THAT(server_->Stop(ctx_), IsOk());
    }
    server_.reset();
    // Stop is also called on a spooler that was never started, as MakeSpooler(nullptr) leaves it.
    if (spooler_) spooler_->Stop();
    spooler_.reset();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    std::filesystem::remove_all(dir_);
  }

  // An ASSERT in a helper ends the helper, not the test: after a failed statement the caller runs
  // on, with the failure recorded.
  void Exec(const std::string& sql) { ASSERT_THAT(db_->Exec(ctx_, sql), IsOk()); }

  // The receipt queue printing to the CUPS queue, or to nothing.
  void MakeSpooler(testing::cupsd::Server* cups) {
    if (cups != nullptr) {
      // ReceiptBody names no printer, so the row is marked as the default one for receipts.
      Exec(
          fmt::format("INSERT INTO printers (id, name, address, printer_type, is_default) "
                      "VALUES ('p1', 'PDF', '{}', 'receipt', TRUE)",
                      cups->Queue()));
      driver_ = std::make_unique<print::drivers::CupsDriver>(base::Logger(), cups->Socket());
      auto r = print::NewRenderer();
      ASSERT_THAT(r, IsOk());
      renderer_ = std::move(r).value();
    }
    print::SpoolerConfig cfg;
    // One worker prints the jobs one after another.
    cfg.Workers = 1;
    // Without a CUPS queue driver_ and renderer_ are still null here. That does no harm because
    // such a spooler is not started.
    spooler_ = std::make_unique<print::ReceiptSpooler>(
        *jobs_, *printers_, *db_, driver_.get(), renderer_.get(), nullptr, base::Logger(), cfg);
    // Leaving the workers unstarted is what keeps jobs at "queued"; several tests need that for a
    // fixed answer or for a stream that stays open.
    if (cups != nullptr) {
      ASSERT_THAT(spooler_->Start(ctx_), IsOk());
    }
  }

  // Call this after MakeSpooler: the pointer is read here, once. With no spooler made yet, the
  // default argument still passes null, the same as withSpooler false.
  void StartServer(bool withSpooler = true) {
    Config cfg = DefaultConfig();
    // Port 0 has the system pick a free port, which server_->Port() gives after Start, so tests do
    // not collide with each other or with a running till.
    cfg.Port = 0;
    Services svc;
    svc.receiptSpooler = withSpooler ? spooler_.get() : nullptr;
    svc.printerRepo = printers_.get();
    server_ = NewServer(svc, logs_.Logger(), "1.2.3", cfg);
    ASSERT_THAT(server_->Start(ctx_), IsOk());
  }

  // Sends one request and returns its answer. When no answer comes, the failure is recorded and an
  // empty response returned, so the caller's own checks fail too instead of reading a missing
  // value.
  RawResponse Do(std::string_view method, std::string_view target,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string_view body = "") {
    auto r = testing::RawDo(server_->Port(), method, target, std::move(headers), body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  nlohmann::json Body(const RawResponse& r) {
    // Exceptions are switched off: a body that is not JSON gives a discarded value and a failure
    // that shows the body.
    auto j = nlohmann::json::parse(r.Body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.Body;
    return j;
  }

  // Members are destroyed in reverse order, so the server goes before the log capture it writes
  // to, and the spooler before the renderer, driver, repos and store it uses. Keep that order when
  // adding one.
  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::unique_ptr<store::SQLiteStore> db_;
  std::unique_ptr<print::ReceiptJobRepo> jobs_;
  std::unique_ptr<print::PrinterRepo> printers_;
  std::unique_ptr<print::drivers::CupsDriver> driver_;
  std::unique_ptr<print::Renderer> renderer_;
  std::unique_ptr<print::ReceiptSpooler> spooler_;
  testing::LogCapture logs_;
  std::unique_ptr<Server> server_;
};

// Takes the print route through its three outcomes: 202 with a stored job, 200 for a key already
// used, and 400 for a body that does not decode or validate.
TEST_F(ServerTest, ReceiptRouteQueuesSkipsAndRefuses) {
  MakeSpooler(nullptr);
  StartServer();

  RawResponse first = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k-1"));
  ASSERT_EQ(first.Status, 202) << first.Body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_THAT(first.Body, ::testing::EndsWith("}\n"));
  std::string id = Body(first)["job_id"];
  EXPECT_EQ(Body(first)["status"], "queued");
  // Reads the row back through the repo, so the test proves a job was stored and not just that the
  // answer looked right.
  auto stored = jobs_->Get(ctx_, id);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->Source, "local");
  EXPECT_EQ(stored->IdempotencyKey, "k-1");

  // The same key again is not an error, so a caller may repeat a request whose answer it lost. The
  // empty job_id tells it that this call queued nothing.
  RawResponse again = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k-1"));
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.Body, "{\"job_id\":\"\",\"status\":\"skipped\"}\n");

  // Three copies become three rows whose keys all begin with "k-3". The row under the plain key is
  // the one whose id is answered, hence the lookup by "k-3" and the count by prefix.
  RawResponse three = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k-3", 3));
  ASSERT_EQ(three.Status, 202) << three.Body;
  auto firstCopy = jobs_->GetByIdempotencyKey(ctx_, "k-3");
  ASSERT_THAT(firstCopy, IsOk());
  EXPECT_EQ(Body(three)["job_id"], firstCopy->ID);
  int64_t n = 0;
  ASSERT_THAT(db_->QueryRow(ctx_,
                            "SELECT COUNT(*) FROM receipt_jobs WHERE idempotency_key "
                            "LIKE 'k-3%'")
                  .Scan(n),
              IsOk());
  EXPECT_EQ(n, 3);

  // The quantity cases compare wantPrefix with the whole error; the cases in `bad` check just the
  // start, because decode errors carry further detail after "invalid JSON: ".
  struct BadCase {
    const char* name;
    std::string body;
    std::string wantPrefix;
  };
  // The first case puts 1,048,576 blanks ahead of the receipt, which fills the route's cap
  // exactly, while the whole body stays below the server's own cap of 2,097,152 bytes; so the 400
  // comes from decoding. The fourth lacks both a store name and a key, and must report the
  // payload's problem first.
  const BadCase bad[] = {
      // A good receipt, but past the cap: what is read of it is blanks.
      {"over the cap", std::string(kMaxReceiptBody, ' ') + ReceiptBody("k-big"), "invalid JSON: "},
      {"not JSON", "{", "invalid JSON: "},
      {"copies not a number", R"({"idempotency_key":"k","copies":"two"})", "invalid JSON: "},
      {"validation wins over a missing key", R"({"payload":{"order_id":"o"}})",
       "receipt payload validation: store_name is required"},
      {"missing key", ReceiptBody(""), "idempotency_key is required"},
  };
  // Kept apart from `bad` because each body is made from the good receipt with one quantity
  // swapped, so nothing else in it can cause the refusal.
  std::vector<BadCase> quantities;
  for (auto [q, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"-1", "line_items[0].quantity: Quantities can't be negative"},
           {"NaN", "line_items[0].quantity must be a number"},
           {"inf", "line_items[0].quantity must be a number"},
           {"1e300", "line_items[0].quantity: Quantities can't be more than 99,999"},
           {"0.0", "line_items[0].quantity must be > 0"},
           {"0.0001", "line_items[0].quantity: Quantities can have at most three decimal places"},
       }) {
    std::string payload(kPayload);
    // 14 is the length of `"quantity":"1"`, quotes included.
    payload.replace(payload.find(R"("quantity":"1")"), 14, fmt::format(R"("quantity":"{}")", q));
    // Each value gets a key of its own, such as "k-q-NaN"; a shared key could be answered as a
    // repeat instead of being judged on its quantity.
    quantities.push_back({q, ReceiptBody(std::string("k-q-") + q, 0, payload), want});
  }
  for (const BadCase& c : quantities) {
    SCOPED_TRACE(c.name);
    RawResponse r = Do("POST", "/api/v1/print/receipt", {}, c.body);
    EXPECT_EQ(r.Status, 400) << r.Body;
    EXPECT_EQ(Body(r)["error"], c.wantPrefix);
  }
  // A grouped or fractional quantity still prints.
  std::string grouped(kPayload);
  grouped.replace(grouped.find(R"("quantity":"1")"), 14, R"("quantity":"1,250.5")");
  EXPECT_EQ(Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k-q-ok", 0, grouped)).Status, 202);
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.name);
    RawResponse r = Do("POST", "/api/v1/print/receipt", {}, c.body);
    EXPECT_EQ(r.Status, 400);
    EXPECT_THAT(Body(r)["error"].get<std::string>(), StartsWith(c.wantPrefix));
  }
  // Looks in the store as well as at the status: the receipt behind the blanks must not have been
  // queued.
  EXPECT_FALSE(jobs_->GetByIdempotencyKey(ctx_, "k-big").ok()) << "the receipt past the cap";
}

// A page's money is printed only when a till could have taken it.
TEST_F(ServerTest, ReceiptRouteRefusesAmountsNoTillTakes) {
  MakeSpooler(nullptr);
  StartServer();
  // Each case's text replaces the marked field of the receipt.
  constexpr std::string_view kAmounts =
      R"({"store_name":"Corner","order_id":"o-1","order_date":"2026-12-16","currency":"EUR",)"
      R"("line_items":[{"name":"Tea","quantity":"1","unit_price":"@unit","total":"@line",)"
      R"("option_prices":["@option"]}],"payments":[{"method":"Cash","amount":"@tender"}],)"
      R"("tax_lines":[{"label":"VAT","amount":"@tax"}],"total":"@total","change":"@change"})";
  // Fills each marker with a plain amount except the named one, which gets the value under test:
  // amounts("@tax", "-0.40") gives a tax of -0.40, 2.50 elsewhere and 0.00 change. Two empty
  // arguments match no marker and give a good receipt. Each marker must stand in the template
  // once, since find replaces just the first.
  auto amounts = [&](std::string_view field, std::string_view value) {
    std::string p(kAmounts);
    for (std::string_view f : {"@unit", "@line", "@option", "@tender", "@tax", "@total"}) {
      p.replace(p.find(f), f.size(), f == field ? value : "2.50");
    }
    p.replace(p.find("@change"), 7, field == "@change" ? value : "0.00");
    return p;
  };
  struct Case {
    const char* field;
    const char* value;
    const char* want;
  };
  // NaN, inf, 1e300 and 0x10 are spellings that C's strtod accepts, so a plain conversion would
  // let them through. 1000000000 is one cent over the limit of 999,999,999.99, and 2.505 has one
  // decimal place too many for euros.
  for (const Case& c : std::initializer_list<Case>{
           {"@unit", "-2.50", "line_items[0].unit_price: Amounts can't be negative"},
           {"@line", "NaN", "line_items[0].total must be a number"},
           {"@option", "1e300",
            "line_items[0].option_prices[0]: Amounts can't be more than 999,999,999.99"},
           {"@tender", "inf", "payments[0].amount must be a number"},
           {"@tender", "2.505", "payments[0].amount: Amounts can have at most two decimal places"},
           {"@tax", "-0.40", "tax_lines[0].amount: Amounts can't be negative"},
           {"@total", "1000000000", "total: Amounts can't be more than 999,999,999.99"},
           {"@change", "0x10", "change must be a number"},
       }) {
    SCOPED_TRACE(c.want);
    RawResponse r =
        Do("POST", "/api/v1/print/receipt", {},
           ReceiptBody(std::string("k-m-") + c.field + c.value, 0, amounts(c.field, c.value)));
    EXPECT_EQ(r.Status, 400) << r.Body;
    EXPECT_EQ(Body(r)["error"], c.want);
  }
  // Starts at -1 so that the 0 expected below can come only from the query.
  int64_t queued = -1;
  ASSERT_THAT(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM receipt_jobs").Scan(queued), IsOk());
  EXPECT_EQ(queued, 0) << "a refused receipt must queue nothing";
  // Plain amounts print, and so do three places in a currency that writes three.
  EXPECT_EQ(
      Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k-m-ok", 0, amounts("", ""))).Status,
      202);
  // The same 2.505 tender was refused in euros above; here the currency alone changes, which shows
  // that the number of places allowed depends on it.
  std::string dinar = amounts("@tender", "2.505");
  // 16 is the length of `"currency":"EUR"`.
  dinar.replace(dinar.find(R"("currency":"EUR")"), 16, R"("currency":"KWD")");
  EXPECT_EQ(Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k-m-kwd", 0, dinar)).Status, 202);
}

// Starts without a spooler, station directory or cloud client: printing and job events answer 503,
// while health and stations still answer with plain defaults.
TEST_F(ServerTest, RoutesWithoutServicesAndJobLookups) {
  StartServer(false);
  EXPECT_EQ(Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k")).Status, 503);
  RawResponse health = Do("GET", "/api/v1/health");
  EXPECT_EQ(health.Status, 200);
  // Compared as a whole string, so key order, spacing and the final newline are part of what
  // programs can rely on.
  EXPECT_EQ(health.Body, "{\"version\":\"1.2.3\",\"connected\":false,\"printer_count\":0}\n");
  EXPECT_EQ(Do("GET", "/api/v1/stations").Body, "[]\n");
  // No job "x" exists either, so the 503 shows that the absent spooler is noticed before the job
  // is looked up. This route's refusals are plain text, unlike the JSON errors of the job route.
  RawResponse events = Do("GET", "/api/v1/print/jobs/x/events");
  EXPECT_EQ(events.Status, 503);
  EXPECT_EQ(events.Body, "receipt spooler not available\n");
  EXPECT_THAT(events.Header("Content-Type"), StartsWith("text/plain"));
}

// The job route and its event stream both answer 404 for an unknown id, the first in JSON and the
// second in plain text.
TEST_F(ServerTest, JobLookupsAnswerNotFoundBySentinel) {
  MakeSpooler(nullptr);
  StartServer();
  RawResponse missing = Do("GET", "/api/v1/print/jobs/nope");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_THAT(Body(missing)["error"].get<std::string>(), HasSubstr("not found"));
  RawResponse events = Do("GET", "/api/v1/print/jobs/nope/events");
  EXPECT_EQ(events.Status, 404);
  EXPECT_THAT(events.Header("Content-Type"), StartsWith("text/plain"));

  RawResponse queued = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("k-9"));
  std::string id = Body(queued)["job_id"];
  // No worker runs, so the job cannot move on between the two requests and the exact body can be
  // compared.
  RawResponse job = Do("GET", "/api/v1/print/jobs/" + id);
  EXPECT_EQ(job.Status, 200);
  EXPECT_EQ(job.Body, fmt::format("{{\"id\":\"{}\",\"status\":\"queued\",\"attempts\":0}}\n", id));
}

// Sends every combination of three routes and twelve Host and Origin pairs, to show that the gates
// stand before the routes and not inside one of them.
TEST_F(ServerTest, HostAndOriginGates) {
  StartServer(false);
  const std::string port = std::to_string(server_->Port());
  // `want` is used only as 403 or not 403: the job route has no spooler here, so a request that
  // passes the gates need not get 200 from it.
  struct GateCase {
    const char* name;
    std::string host;    // "" sends 127.0.0.1
    std::string origin;  // "" sends none
    int want;
    bool wantCORS;
  };
  const GateCase cases[] = {
      {"program without Origin", "", "", 200, false},
      {"localhost page on any port", "", "http://localhost:3000", 200, true},
      {"back office", "", "https://vuzur.brisko.app", 200, true},
      {"back office subdomain", "", "https://shop.vuzur.brisko.app", 200, true},
      {"back office over plain http", "", "http://vuzur.brisko.app", 403, false},
      {"loopback address on another port", "", "http://127.0.0.1:9999", 403, false},
      {"same host is not enough", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 403, false},
      {"bound port in Host", "localhost:" + port, "", 200, false},
      {"IPv6 loopback", "[::1]", "", 200, false},
      {"another port in Host", "127.0.0.1:1", "", 403, false},
      {"foreign Host", "evil.example:" + port, "", 403, false},
      {"rebinding page", "evil.example:" + port, "http://evil.example:" + port, 403, false},
  };
  for (const char* path : {"/api/v1/health", "/api/v1/printers", "/api/v1/print/jobs/x"}) {
    for (const GateCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", path, c.name));
      RawConn conn(server_->Port());
      std::vector<std::pair<std::string, std::string>> h;
      if (!c.host.empty()) h.emplace_back("Host", c.host);
      if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
      // The last argument asks for the default Host header. It is true just when the case names
      // none, so a request does not carry two.
      ASSERT_TRUE(conn.SendRequest("GET", path, h, "", c.host.empty()));
      auto r = conn.ReadResponse();
      ASSERT_TRUE(r.has_value());
      if (c.want == 403) {
        EXPECT_EQ(r->Status, 403);
        EXPECT_TRUE(Body(*r).contains("error"));
      } else {
        EXPECT_NE(r->Status, 403);
      }
      // Without this header a browser keeps the answer from the page, so it must appear for
      // allowed origins alone, and not for programs that send no Origin.
      EXPECT_EQ(!r->Header("Access-Control-Allow-Origin").empty(), c.wantCORS);
    }
  }
  // A refused page's preflight is refused too; an allowed one is answered here.
  RawResponse pre = Do("OPTIONS", "/api/v1/print/receipt",
                       {{"Origin", "http://localhost:5173"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "Content-Type"}});
  EXPECT_EQ(pre.Status, 204);
  // In seconds: a browser may reuse the preflight answer for five minutes.
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "300");
  EXPECT_EQ(Do("OPTIONS", "/api/v1/print/receipt",
               {{"Origin", "http://127.0.0.1:9999"}, {"Access-Control-Request-Method", "POST"}})
                .Status,
            403);
}

// A mounted route that throws must cost one 500, not the server.
class ThrowingTerminal : public RouteMounter {
 public:
  void Mount(base::Router& router) override {
    // Route opens the sub-router under the "/api/v1" router passed in, so the full path is
    // /api/v1/stripe-terminal/reader.
    base::Router& r = router.Route("/stripe-terminal");
    r.Get("/reader", [](base::Request&, base::Response&) { throw std::runtime_error("boom"); });
  }
};

TEST_F(ServerTest, PanicAnswers500AndServerLivesOn) {
  Config cfg = DefaultConfig();
  cfg.Port = 0;
  ThrowingTerminal terminal;
  // With an empty Services every pointer is null; health must answer 200 even so.
  server_ = NewServer({}, logs_.Logger(), "1", cfg);
  // Set before Start, as the server's fields may not change once handlers read them.
  server_->SetStripeTerminal(&terminal);
  ASSERT_THAT(server_->Start(ctx_), IsOk());
  RawResponse r = Do("GET", "/api/v1/stripe-terminal/reader");
  EXPECT_EQ(r.Status, 500);
  // The exception's text, "boom", must not reach the client.
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(Do("GET", "/api/v1/health").Status, 200);
}

// Uses the real scale module and repeats one refused Origin and one refused Host, to show that its
// routes are mounted behind the gates.
TEST_F(ServerTest, ScaleRoutesSitBehindTheSameGates) {
  // The config provider is given a file in this directory, so the directory is made sure of first.
  std::filesystem::create_directories(dir_);
  auto scale =
      scale::Module::NewModule(config::NewProvider((dir_ / "viza.toml").string()), base::Logger());
  ASSERT_THAT(scale, IsOk());
  Config cfg = DefaultConfig();
  cfg.Port = 0;
  server_ = NewServer({}, logs_.Logger(), "1", cfg);
  server_->SetScaleModule(scale->get());
  ASSERT_THAT(server_->Start(ctx_), IsOk());
  EXPECT_EQ(Do("GET", "/api/v1/scale/status").Status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/scale/status", {{"Origin", "http://127.0.0.1:9999"}}).Status, 403);
  RawConn conn(server_->Port());
  ASSERT_TRUE(
      conn.SendRequest("GET", "/api/v1/scale/status", {{"Host", "evil.example"}}, "", false));
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 403);
  // The scale module is a local and dies when the test returns, before TearDown, while the server
  // holds a bare pointer to it. So the server is stopped and dropped here, and TearDown finds
  // none.
  EXPECT_THAT(server_->Stop(ctx_), IsOk());
  server_.reset();
}

// Takes a port with a plain socket and then asks the server for the same one: Start must return
// the failure and log it once at ERROR.
TEST_F(ServerTest, TakenPortFailsStartAndLogs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname below reads back
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Config cfg = DefaultConfig();
  cfg.Port = ntohs(addr.sin_port);
  // A local, not server_, so TearDown does not deal with it.
  auto s = NewServer({}, logs_.Logger(), "1", cfg);
  base::Status st = s->Start(ctx_);
  EXPECT_FALSE(st.ok());
  auto logged = logs_.Named("local API server error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_THAT(logged[0]["error"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(s->Stop(ctx_), IsOk());  // never started: nothing to do
  ::close(fd);
}

// The stream against a real CUPS PDF queue.
class JobEventsCupsTest : public ServerTest {
 protected:
  // The CUPS daemon is fetched before the store is opened, so a machine without it fails at once
  // with the reason, and TearDown meets null members, which it allows for.
  void SetUp() override {
    std::string why;
    cups_ = testing::cupsd::Shared(&why);
    ASSERT_NE(cups_, nullptr) << testing::cupsd::Missing(why);
    // The daemon is shared, and a queue that an earlier job left stopped would hold this test's
    // job for good.
    ASSERT_THAT(cups_->Command({"cupsenable", cups_->Queue()}), IsOk());
    ServerTest::SetUp();
  }

  // The events of one stream until it ends.
  std::vector<nlohmann::json> Follow(const std::string& id, RawResponse* head) {
    RawConn conn(server_->Port());
    EXPECT_TRUE(conn.SendRequest("GET", "/api/v1/print/jobs/" + id + "/events"));
    auto h = conn.ReadHead();
    EXPECT_TRUE(h.has_value());
    if (!h) return {};
    *head = *h;
    std::vector<nlohmann::json> out;
    std::string buf;
    for (;;) {
      // The 30 s apply to each chunk, not to the whole stream. An empty chunk is the end of the
      // stream; no chunk at all is a failure.
      auto chunk = conn.ReadChunk(30000ms);
      EXPECT_TRUE(chunk.has_value()) << "stream neither ended nor sent";
      if (!chunk || chunk->empty()) break;
      buf += *chunk;
      std::size_t e;
      // A chunk may carry part of an event or several, so text is gathered and cut at the blank
      // line that ends one. From "data: A", a blank line and "data: B" this takes the first and
      // keeps the second until its own blank line arrives.
      while ((e = buf.find("\n\n")) != std::string::npos) {
        std::string ev = buf.substr(0, e);
        buf.erase(0, e + 2);
        EXPECT_THAT(ev, StartsWith("data: "));
        // 6 is the length of "data: ".
        out.push_back(nlohmann::json::parse(ev.substr(6)));
      }
    }
    // Anything left over would be an event cut off in the middle.
    EXPECT_EQ(buf, "");
    return out;
  }

  // Borrowed from the shared daemon and not freed here.
  testing::cupsd::Server* cups_ = nullptr;
};

// How many events come depends on how far the job is when the stream opens, so the test fixes the
// last status and requires neighbours to differ, but not a full list.
TEST_F(JobEventsCupsTest, StreamsUntilPrinted) {
  MakeSpooler(cups_);
  StartServer();
  RawResponse posted = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("cups-1"));
  ASSERT_EQ(posted.Status, 202) << posted.Body;
  std::string id = Body(posted)["job_id"];

  RawResponse head;
  std::vector<nlohmann::json> events = Follow(id, &head);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "printed");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_NE(events[i]["status"], events[i - 1]["status"]) << "one event per change";
  }
  for (const auto& e : events) EXPECT_EQ(e["id"], id);

  // A printed job's stream sends one event and ends.
  std::vector<nlohmann::json> again = Follow(id, &head);
  // "printed" is a final status, so the stream reports it once and closes without waiting for a
  // change.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["status"], "printed");
}

// Opens 276 connections against a bound of 256. The first 20 opened must be the ones closed, since
// none has sent a request and age alone decides.
TEST_F(ServerTest, HeldConnectionsAreBoundedAndTheOldestIdleMakeRoom) {
  StartServer();
  constexpr int kOver = 20;
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kMaxConnections + kOver; ++i) {
    held.push_back(std::make_unique<RawConn>(server_->Port()));
    ASSERT_TRUE(held.back()->ok());
  }
  for (int i = 0; i < kOver; ++i) {
    ASSERT_TRUE(held[i]->WaitClosed()) << "the oldest idle connection " << i << " left open";
  }
  // Connections being closed still count for a moment, so the number is waited for; the check
  // after it shows the actual count if it does not settle.
  Eventually([&] { return server_->Connections() == kMaxConnections; }, 30s, 2ms);
  EXPECT_EQ(server_->Connections(), kMaxConnections);
  // This request needs a connection of its own, past the full bound, and must be served all the
  // same.
  RawResponse health = Do("GET", "/api/v1/health");
  EXPECT_EQ(health.Status, 200) << health.Body;
  auto faults = logs_.Named("local API request fault");
  // More than twenty closures make a single log entry, so a flood of connections does not flood
  // the log.
  ASSERT_EQ(faults.size(), 1u) << "reported once per episode";
  EXPECT_EQ(faults[0]["error"],
            fmt::format("http: {} connections held; the oldest waiting for a request are closed",
                        kMaxConnections));
}

// Programs that send a head and then trickle a body, reopening each
// connection the server closes, hold more connections than the bound; the
// oldest give way, so health and printing are still served.
TEST_F(ServerTest, HalfSentBodiesPastTheBoundGiveWayToHealthAndPrinting) {
  MakeSpooler(nullptr);
  StartServer();
  constexpr int kSlow = 300;
  const int port = server_->Port();
  // The head promises 1000 bytes and one is sent, which leaves the server waiting for the rest of
  // the body.
  auto slow = [port] {
    auto c = std::make_unique<RawConn>(port);
    (void)c->Send(
        "POST /api/v1/print/receipt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kSlow; ++i) held.push_back(slow());
  // While the thread runs it alone touches `held`; the test body uses connections of its own until
  // the join. The checks in between are EXPECT, not ASSERT: an early return would destroy a
  // joinable std::thread and end the process.
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread reopen([&] {
    while (!stop) {
      for (auto& c : held) {
        // A zero wait makes this a poll, so one quiet connection does not hold up the round over
        // the others.
        if (c->WaitClosed(0ms)) {
          c = slow();
          ++reopened;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 15; ++i) {
    RawResponse health = Do("GET", "/api/v1/health");
    EXPECT_EQ(health.Status, 200) << "check " << i;
  }
  RawResponse printed = Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("past-the-slow"));
  EXPECT_EQ(printed.Status, 202) << printed.Body;
  stop = true;
  reopen.join();
  // Guards against a hollow pass: 300 connections against a bound of 256 must have forced some
  // closures.
  EXPECT_GT(reopened.load(), 0) << "no half-sent body was closed";
  // Those being closed still count until they are gone.
  EXPECT_TRUE(Eventually([&] { return server_->Connections() <= kMaxConnections; }, 30s, 2ms));
  auto faults = logs_.Named("local API request fault");
  // The thread keeps pushing past the bound, so there may be more than one entry; just the first
  // is compared.
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults[0]["error"],
            fmt::format("http: {} connections held; the oldest waiting for a request are closed",
                        kMaxConnections));
}

TEST_F(ServerTest, JobEventStreamsPastTheLimitAreRefusedAndOtherRoutesServed) {
  MakeSpooler(nullptr);  // jobs stay queued, so their streams stay open
  StartServer();
  std::string id = Body(Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("held")))["job_id"];
  const std::string target = "/api/v1/print/jobs/" + id + "/events";
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < kMaxJobEventStreams; ++i) {
    streams.push_back(std::make_unique<RawConn>(server_->Port()));
    ASSERT_TRUE(streams.back()->SendRequest("GET", target));
    auto head = streams.back()->ReadHead();
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->Status, 200) << "stream " << i;
    // Reading the first event shows that the stream is running and holds its place before the next
    // one is opened.
    ASSERT_TRUE(streams.back()->ReadChunk().has_value());
  }
  // Three refusals in a row, yet one warning expected below: the server logs the first and stays
  // quiet until the streams have fallen to half, 16 of 32.
  for (int i = 0; i < 3; ++i) {
    RawResponse refused = Do("GET", target);
    EXPECT_EQ(refused.Status, 503) << "stream past the limit answered";
    EXPECT_EQ(refused.Header("Retry-After"), "5");
    EXPECT_EQ(refused.Body, "too many job event streams\n");
  }
  RawResponse health = Do("GET", "/api/v1/health");
  EXPECT_EQ(health.Status, 200);

  // A stream that ends gives its place to the next.
  streams.front()->Close();
  int status = 0;
  // The place is freed once the server notices the closed socket, not at Close, so the request is
  // repeated until it gets 200. Refusals met on the way add no warning, as 31 open streams are
  // still above half.
  auto until = std::chrono::steady_clock::now() + 30s;
  std::unique_ptr<RawConn> next;
  while (status != 200 && std::chrono::steady_clock::now() < until) {
    next = std::make_unique<RawConn>(server_->Port());
    ASSERT_TRUE(next->SendRequest("GET", target));
    auto head = next->ReadHead();
    ASSERT_TRUE(head.has_value());
    status = head->Status;
  }
  EXPECT_EQ(status, 200);
  auto warned = logs_.Named("too many job event streams");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["limit"], kMaxJobEventStreams);
}

// Checks the thread count twice over, by the server's own figure and by counting the process's
// threads named "http-", so a wrong figure cannot hide extra threads.
TEST_F(ServerTest, ServerThreadsStayAtTheirBoundUnderManyConnections) {
  MakeSpooler(nullptr);  // jobs stay queued, so their streams stay open
  StartServer();
  // A new thread names itself once it runs.
  auto serverThreads = [](int n) {
    return Eventually([n] { return testing::CountThreads("http-").named == n; }, 30s, 2ms);
  };
  // 8 handler threads and 2 to 4 for I/O, so 10 to 12 depending on the machine's cores.
  EXPECT_EQ(server_->Threads(), kHandlerThreads + IOThreads());
  EXPECT_TRUE(serverThreads(kHandlerThreads + IOThreads()));
  std::string id = Body(Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("held")))["job_id"];
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawConn>(server_->Port()));
    ASSERT_TRUE(streams.back()->SendRequest("GET", "/api/v1/print/jobs/" + id + "/events"));
    auto head = streams.back()->ReadHead();
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->Status, 200) << "stream " << i;
    ASSERT_TRUE(streams.back()->ReadChunk().has_value());
  }
  // Each open stream holds one thread more; with four streams the bound is 14 to 16.
  const int bound = kHandlerThreads + IOThreads() + kStreams;

  // Every connection the server holds, each with a request sent before any
  // answer is read.
  constexpr int kConns = kMaxConnections - kStreams;
  // The second round shows that the first left no threads behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The first round's connections must be gone before 252 more are opened: with the 4 streams
    // those fill the bound of 256 exactly, and a leftover would push the server into closing some.
    ASSERT_TRUE(Eventually([&] { return server_->Connections() == kStreams; }, 30s, 2ms));
    std::vector<std::unique_ptr<RawConn>> conns;
    // Health is answered on the I/O threads; the printers queue for the pool.
    for (int i = 0; i < kConns; ++i) {
      conns.push_back(std::make_unique<RawConn>(server_->Port()));
      ASSERT_TRUE(
          conns.back()->SendRequest("GET", i % 2 == 0 ? "/api/v1/health" : "/api/v1/printers"))
          << i;
    }
    for (int i = 0; i < kConns; ++i) {
      auto res = conns[i]->ReadResponse();
      ASSERT_TRUE(res.has_value()) << i;
      ASSERT_EQ(res->Status, 200) << i;
    }
    EXPECT_EQ(server_->Threads(), bound);
    EXPECT_TRUE(serverThreads(bound));
  }
  RawResponse health = Do("GET", "/api/v1/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(Body(health)["printer_count"], 0);
}

// The count health gives is kept between answers; a printer added or removed
// by any writer of the store shows in the very next one.
TEST_F(ServerTest, HealthCountsPrintersAddedOrRemovedSinceTheLastAnswer) {
  StartServer(false);
  // A second repo on the same store: its writes do not pass through the repo the server holds, so
  // a count kept by that repo alone would go stale.
  print::PrinterRepo other(*db_);
  // No ID is given; the delete steps rely on Save having filled it in.
  print::Printer a{.Name = "A", .Address = "q"};
  print::Printer b{.Name = "B", .Address = "q"};
  struct Step {
    std::string write;
    std::function<void()> run;
    int want;
  };
  // The steps build on each other and must keep their order: the count runs 0, 1, 2, 2, 1, 2, 1.
  // The fourth saves a printer already stored, which must not be counted twice.
  const Step steps[] = {
      {"none yet", [] {}, 0},
      {"the server's repo adds", [&] { EXPECT_THAT(printers_->Save(ctx_, a), IsOk()); }, 1},
      {"another repo adds", [&] { EXPECT_THAT(other.Save(ctx_, b), IsOk()); }, 2},
      {"a change that adds none", [&] { EXPECT_THAT(other.Save(ctx_, a), IsOk()); }, 2},
      {"the server's repo deletes", [&] { EXPECT_THAT(printers_->Delete(ctx_, b.ID), IsOk()); }, 1},
      {"SQL adds", [&] { Exec("INSERT INTO printers (id, name, address) VALUES ('s', 'S', 'q')"); },
       2},
      {"another repo deletes", [&] { EXPECT_THAT(other.Delete(ctx_, a.ID), IsOk()); }, 1},
  };
  for (const Step& s : steps) {
    s.run();
    RawResponse health = Do("GET", "/api/v1/health");
    EXPECT_EQ(health.Status, 200) << s.write;
    EXPECT_EQ(health.Body, fmt::format("{{\"version\":\"1.2.3\",\"connected\":false,"
                                       "\"printer_count\":{}}}\n",
                                       s.want))
        << "after: " << s.write;
  }
}

// Keeps a transaction open so that the printer count has to wait, and shows that other routes are
// still answered meanwhile.
TEST_F(ServerTest, HealthWaitsForAHeldStoreOnThePoolAndTheIOThreadsGoOn) {
  Exec("INSERT INTO printers (id, name, address) VALUES ('p1', 'A', 'q'), ('p2', 'B', 'q')");
  StartServer(false);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    EXPECT_THAT(db_->Tx(ctx_,
                        [&](store::TxHandle&) {
                          std::unique_lock lk(mu);
                          held = true;
                          cv.notify_all();
                          // The wait gives up the mutex, so the test body can see `held` and later
                          // set `release`, while the transaction stays open.
                          cv.wait(lk, [&] { return release; });
                          return base::OkStatus();
                        }),
                IsOk());
  });
  {
    std::unique_lock lk(mu);
    // Without this the health requests could be answered before the transaction begins, and the
    // test would prove nothing.
    cv.wait(lk, [&] { return held; });
  }
  // More than there are I/O threads: had any waited there, all would.
  std::vector<std::unique_ptr<RawConn>> health;
  for (int i = 0; i < IOThreads() + 1; ++i) {
    health.push_back(std::make_unique<RawConn>(server_->Port()));
    ASSERT_TRUE(health.back()->SendRequest("GET", "/api/v1/health")) << i;
  }
  // Stations has no directory here and needs no store. At most 5 health requests are waiting,
  // fewer than the 8 handler threads, so an answer is due while the store is still held.
  RawResponse stations = Do("GET", "/api/v1/stations");
  EXPECT_EQ(stations.Status, 200);
  EXPECT_EQ(stations.Body, "[]\n");
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  holder.join();
  for (auto& c : health) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Status, 200);
    // The waiting requests must end with the true count, not with an error or a 0 given for want
    // of the store.
    EXPECT_EQ(Body(*res)["printer_count"], 2);
  }
}

// The inner block drops the connection while its job is still queued, so nothing but the client's
// leaving can end the stream.
TEST_F(ServerTest, ClientLeavingEndsItsStreamAndStopReturns) {
  MakeSpooler(nullptr);  // jobs stay queued
  StartServer();
  std::string id = Body(Do("POST", "/api/v1/print/receipt", {}, ReceiptBody("stay")))["job_id"];
  {
    RawConn conn(server_->Port());
    ASSERT_TRUE(conn.SendRequest("GET", "/api/v1/print/jobs/" + id + "/events"));
    ASSERT_TRUE(conn.ReadHead().has_value());
    auto first = conn.ReadChunk();
    ASSERT_TRUE(first.has_value());
    EXPECT_THAT(*first, HasSubstr("\"status\":\"queued\""));
  }
  // The stream's poller notices the closed socket; Stop then has nothing to
  // wait for, well within its limit.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 4s);
  // The context allows 4 s, less than the server's own limit of 5 s, so a stream that lingered
  // would show as an error. TearDown calls Stop once more and expects that to succeed as well.
  EXPECT_THAT(server_->Stop(ctx), IsOk());
  cancel();
  EXPECT_EQ(logs_.Named("local API server stopping").size(), 1u);
}

}  // namespace
}  // namespace viza::localapi::server_test
