#include "internal/modules/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "internal/base/json.h"
#include "internal/base/matchers.h"
#include "internal/config/config.h"
#include "internal/testing/loopback/server.h"

namespace viza::telemetry::telemetry_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
namespace loopback = viza::testing::loopback;

constexpr auto kBound = std::chrono::seconds(10);

// One posted envelope: its three lines, the last parsed.
struct Envelope {
  nlohmann::json header;
  nlohmann::json item;
  nlohmann::json event;
};

Envelope ParseEnvelope(const std::string& body) {
  std::istringstream in(body);
  std::string h, i, e;
  std::getline(in, h);
  std::getline(in, i);
  std::getline(in, e);
  Envelope env;
  env.header = *base::ParseJSON(h);
  env.item = *base::ParseJSON(i);
  env.event = *base::ParseJSON(e);
  return env;
}

std::vector<Envelope> Envelopes(const loopback::Server& server) {
  std::vector<Envelope> out;
  for (const auto& r : server.Requests()) {
    if (r.path == "/api/42/envelope/") out.push_back(ParseEnvelope(r.body));
  }
  return out;
}

// Output of a JSON handler, for the records the tests log.
// Shared with the handler, so a task that logs late never outlives it.
class Capture {
 public:
  std::shared_ptr<base::Handler> Handler() {
    return base::NewJSONHandler(base::NewFuncWriter([s = s_](std::string_view text) {
      std::lock_guard lock(s->mu);
      s->text += text;
      s->wrote.notify_all();
      return base::Status();
    }));
  }
  std::string Text() {
    std::lock_guard lock(s_->mu);
    return s_->text;
  }
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(s_->mu);
    return s_->wrote.wait_for(lock, kBound,
                              [&] { return s_->text.find(part) != std::string::npos; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wrote;
    std::string text;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(server_.Start(), IsOk());
    server_.Reply("/api/42/envelope/", 200, "{}");
    oldDefault_ = base::DefaultLogger();
    base::SetDefaultLogger(base::Logger(capture_.Handler()));
  }
  void TearDown() override {
    base::SetPanicHook({});
    base::SetDefaultLogger(oldDefault_);
    SetCurrentClient(nullptr);
    server_.Stop();
  }

  std::string DSNText() const {
    return "http://pubkey@127.0.0.1:" + std::to_string(server_.Port()) + "/42";
  }

  // Module deps as the App gives them, built from the default logger now.
  core::ModuleDeps Deps(const std::string& dsn, double sampleRate = 1.0) {
    auto cfg = config::NewProvider("");
    EXPECT_THAT(cfg->Set("telemetry.dsn", dsn), IsOk());
    EXPECT_THAT(cfg->Set("telemetry.sample_rate", sampleRate), IsOk());
    core::ModuleDeps deps;
    deps.Config = cfg->Sub("telemetry");
    deps.Logger = base::DefaultLogger().With({{"module", "telemetry"}});
    deps.DeviceID = "01DEVICE";
    return deps;
  }

  loopback::Server server_;
  Capture capture_;
  base::Logger oldDefault_;
};

TEST(DSNTest, Parse) {
  struct Case {
    std::string dsn;
    std::string url;  // empty: the error below
    std::string key;
    std::string err;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/",
       "abc"},
      {"http://k:secret@127.0.0.1:9000/sentry/7/", "http://127.0.0.1:9000/sentry/api/7/envelope/",
       "k"},
      {"", "", "", "invalid DSN: missing scheme"},
      {"ftp://k@h/1", "", "", "invalid DSN: unsupported scheme ftp"},
      {"https://h/1", "", "", "invalid DSN: missing public key"},
      {"https://:pw@h/1", "", "", "invalid DSN: missing public key"},
      {"https://k@/1", "", "", "invalid DSN: missing host"},
      {"https://k@h/", "", "", "invalid DSN: missing project id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    if (c.url.empty()) {
      EXPECT_THAT(d, HasErrorText(c.err));
      continue;
    }
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->EnvelopeURL(), c.url);
    EXPECT_EQ(d->publicKey, c.key);
  }
}

TEST(SampleRateTest, OutOfRangeMeansAll) {
  const std::pair<double, double> cases[] = {{0, 1}, {-1, 1}, {1.5, 1}, {1, 1}, {0.25, 0.25}};
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(EffectiveSampleRate(in), want);
  }
}

TEST_F(TelemetryTest, SamplingDropsEventsAboveTheRate) {
  double draw = 0.7;
  auto client = Client::New({.dsn = DSNText(), .sampleRate = 0.5, .random = [&] { return draw; }});
  ASSERT_THAT(client, IsOk());
  EXPECT_FALSE((*client)->CaptureEvent(Event{.message = "dropped"}));
  draw = 0.3;
  EXPECT_TRUE((*client)->CaptureEvent(Event{.message = "kept"}));
  ASSERT_TRUE((*client)->Flush(kBound));
  auto envs = Envelopes(server_);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].event["message"]["formatted"], "kept");
}

TEST_F(TelemetryTest, WithoutDSNNothingIsSent) {
  auto m = NewModule("v1.2.3", "01DEVICE");
  std::shared_ptr<base::Handler> before = base::DefaultLogger().GetHandler();
  ASSERT_THAT(m->Init(base::Background(), Deps("")), IsOk());
  EXPECT_EQ(m->HealthCheck().State, "degraded");
  EXPECT_EQ(m->HealthCheck().Message, "telemetry disabled");
  EXPECT_EQ(base::DefaultLogger().GetHandler(), before);
  EXPECT_EQ(CurrentClient(), nullptr);
  base::DefaultLogger().Error("only logged");
  ASSERT_THAT(m->Stop(base::Background()), IsOk());
  EXPECT_THAT(capture_.Text(), HasSubstr("telemetry disabled (no DSN configured)"));
  EXPECT_THAT(capture_.Text(), HasSubstr("only logged"));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(TelemetryTest, BadDSNLeavesTheModuleDisabled) {
  auto m = NewModule("v1", "d");
  ASSERT_THAT(m->Init(base::Background(), Deps("not a dsn")), IsOk());
  EXPECT_FALSE(m->Enabled());
  EXPECT_THAT(capture_.Text(), HasSubstr(R"("msg":"sentry init failed")"));
}

TEST_F(TelemetryTest, ReportsErrorRecordsOfTheDefaultLoggerOnly) {
  auto m = NewModule("v1.2.3", "01DEVICE");
  core::ModuleDeps deps = Deps(DSNText(), 0);  // 0 means every event
  base::Logger moduleLogger = deps.Logger;
  ASSERT_THAT(m->Init(base::Background(), deps), IsOk());
  EXPECT_EQ(m->HealthCheck().State, "ok");
  EXPECT_EQ(m->HealthCheck().Message, "sentry active");
  EXPECT_THAT(
      capture_.Text(),
      HasSubstr(
          R"("msg":"telemetry enabled","module":"telemetry","environment":"production","release":"v1.2.3","server_name":"01DEVICE")"));

  base::Logger def = base::DefaultLogger();
  def.Info("info record");
  def.Warn("warn record");
  moduleLogger.Error("module error");
  int line = __LINE__ + 1;
  def.Error("order failed", {{"order", "A1"}, {"count", 3}, {"error", base::Error("boom")}});
  def.Error("bare error");
  ASSERT_THAT(m->Stop(base::Background()), IsOk());
  EXPECT_THAT(capture_.Text(), HasSubstr("telemetry flushed"));
  // Every record is still written.
  for (const char* msg :
       {"info record", "warn record", "module error", "order failed", "bare error"}) {
    EXPECT_THAT(capture_.Text(), HasSubstr(msg));
  }

  auto envs = Envelopes(server_);
  ASSERT_EQ(envs.size(), 2u);
  const nlohmann::json& ev = envs[0].event;
  EXPECT_EQ(ev["message"]["formatted"], "order failed");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["release"], "v1.2.3");
  EXPECT_EQ(ev["server_name"], "01DEVICE");
  EXPECT_EQ(ev["tags"]["os"], "linux");
  EXPECT_TRUE(ev["tags"].contains("arch"));
  EXPECT_EQ(ev["contexts"]["viza"]["device_id"], "01DEVICE");
  EXPECT_EQ(ev["contexts"]["log"],
            nlohmann::json({{"order", "A1"}, {"count", 3}, {"error", "boom"}}));
  const nlohmann::json& frame = ev["exception"]["values"][0]["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["lineno"], line);
  EXPECT_EQ(frame["in_app"], true);
  EXPECT_THAT(frame["filename"].get<std::string>(), HasSubstr("telemetry_test.cpp"));
  EXPECT_EQ(envs[0].header["event_id"], ev["event_id"]);
  EXPECT_EQ(envs[0].item["type"], "event");

  EXPECT_EQ(envs[1].event["message"]["formatted"], "bare error");
  EXPECT_FALSE(envs[1].event["contexts"].contains("log"));

  auto req = server_.Requests()[0];
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-sentry-envelope");
  EXPECT_THAT(req.headers.Get("X-Sentry-Auth").value_or(""), HasSubstr("sentry_key=pubkey"));
}

TEST_F(TelemetryTest, BoundAttributesFollowTheRecordsAndWin) {
  auto client = Client::New({.dsn = DSNText()});
  ASSERT_THAT(client, IsOk());
  base::Logger logger(NewSentryHandler(capture_.Handler(), *client));
  logger.With({{"k", "bound"}, {"module", "checkout"}})
      .WithGroup("g")
      .Error("failed", {{"k", "record"}, {"n", 1}});
  ASSERT_TRUE((*client)->Flush(kBound));
  auto envs = Envelopes(server_);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].event["contexts"]["log"],
            nlohmann::json({{"k", "bound"}, {"module", "checkout"}, {"n", 1}}));
  EXPECT_THAT(capture_.Text(),
              HasSubstr(R"("k":"bound","module":"checkout","g":{"k":"record","n":1})"));
}

TEST_F(TelemetryTest, SafeGoLogsReportsAndEndsOnlyThatTask) {
  auto client = Client::New({.dsn = DSNText()});
  ASSERT_THAT(client, IsOk());
  base::Context ctx = WithClient(base::Background(), *client);
  Capture taskLog;
  base::Logger logger(taskLog.Handler());

  SafeGo(ctx, logger, "print.poll", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server_.WaitForHits("/api/42/envelope/", 1, kBound));
  base::Signal ran;
  SafeGo(ctx, logger, "other", [&] { ran.Raise(); });
  EXPECT_TRUE(ran.WaitFor(kBound));

  ASSERT_TRUE((*client)->Flush(kBound));
  auto envs = Envelopes(server_);
  ASSERT_EQ(envs.size(), 1u);
  const nlohmann::json& ex = envs[0].event["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "panic");
  EXPECT_EQ(ex["value"], "boom");
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
  EXPECT_THAT(
      taskLog.Text(),
      HasSubstr(
          R"("level":"ERROR","msg":"panic recovered in background task","task":"print.poll","panic":"boom","stack":)"));
}

TEST_F(TelemetryTest, EnabledModuleReportsThePanicOfAnyTaskOnce) {
  auto m = NewModule("v1.2.3", "01DEVICE");
  ASSERT_THAT(m->Init(base::Background(), Deps(DSNText(), 0)), IsOk());

  base::Go("print.poll", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server_.WaitForHits("/api/42/envelope/", 1, kBound));
  ASSERT_THAT(m->Stop(base::Background()), IsOk());

  // Reported as a panic, and not a second time as an error record.
  auto envs = Envelopes(server_);
  ASSERT_EQ(envs.size(), 1u);
  const nlohmann::json& ex = envs[0].event["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "panic");
  EXPECT_EQ(ex["value"], "boom");
  EXPECT_THAT(
      capture_.Text(),
      HasSubstr(
          R"("level":"ERROR","msg":"panic recovered in background task","task":"print.poll","panic":"boom","stack":)"));

  base::Signal ran;
  base::Go("next", [&] { ran.Raise(); });
  EXPECT_TRUE(ran.WaitFor(kBound));
}

TEST_F(TelemetryTest, SafeGoWithReportingOffStillRecovers) {
  Capture taskLog;
  base::Signal after;
  SafeGo(base::Background(), base::Logger(taskLog.Handler()), "loop", [&] {
    after.Raise();
    throw 7;
  });
  EXPECT_TRUE(after.WaitFor(kBound));
  EXPECT_TRUE(taskLog.WaitFor(R"("panic":"unknown exception")"));
  // The report path has nothing to do; the next task still runs.
  base::Signal next;
  SafeGo(base::Background(), base::Logger(), "next", [&] { next.Raise(); });
  EXPECT_TRUE(next.WaitFor(kBound));
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace viza::telemetry::telemetry_test
