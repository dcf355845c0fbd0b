/*
 * Runs the connect module against a fake cloud, a real store file in a temporary directory and an
 * in-memory event bus. The fixture subscribes recorders to the bus, so that what the module
 * publishes ends up in events_ as short strings such as "job:j-1" or "name:Till 2". A test usually
 * pairs by saving credentials and issuing the same tokens at the fake cloud, then calls Init and
 * either Start for the loops or SyncPass for one pass on its own thread. Events arrive on the
 * bus's worker, so tests wait for them or stop the bus before counting.
 */
#include "internal/modules/connect/module.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/spooler_common.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/device.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"

namespace viza::connect::module_test {
namespace {

namespace fs = std::filesystem;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::Reply;

// Each test gets its own store, cloud, configuration and bus. module_ stays null until InitModule
// or the test itself creates it, which leaves room to pair, change settings or set options before
// Init.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The directory is removed first
    // because a crashed run with the same id may have left files behind.
    dir_ = fs::temp_directory_path() /
           ("viza-connect-module-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set before any credentials are saved, so that the key the tests use lives and dies with the
    // test's directory.
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::Store>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cloud_ = FakeCloud::Start();
    cfg_ = config::NewProvider("");
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    // One worker and room for 64 events. The single worker matters: events are recorded in the
    // order they were published, which EventsUntil and the markers in the message table rely on.
    bus_ = events::NewInMemoryBus(1, 64, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    // The count is raised before the signal, so a test woken by the signal already sees it. The
    // recorded "revoked" string comes last and may still be missing from events_ at that moment.
    unsubscribe_ = bus_->Subscribe(kTopicDeviceRevoked, [this](const base::Context&) {
      revoked_++;
      revokedSignal_.Raise();
      Record("revoked");
      return base::OkStatus();
    });
    // Makes a recorder for the topics that carry a string: the tag "cancel" with the payload
    // "4711" is recorded as "cancel:4711".
    auto text = [this](const char* tag) {
      return [this, tag](const base::Context&, const std::string& v) {
        Record(std::string(tag) + ":" + v);
        return base::OkStatus();
      };
    };
    unsubs_.push_back(bus_->Subscribe(print::kTopicJobCancel, text("cancel")));
    unsubs_.push_back(bus_->Subscribe(kTopicDeviceNameChanged, text("name")));
    unsubs_.push_back(bus_->Subscribe(kTopicVoidUpdated, text("void")));
    unsubs_.push_back(bus_->Subscribe(print::kTopicJobReceived,
                                      [this](const base::Context&, const print::CloudJob& j) {
                                        Record("job:" + j.ID);
                                        return base::OkStatus();
                                      }));
    unsubs_.push_back(bus_->Subscribe(
        print::kTopicJobFailover, [this](const base::Context&, const print::CloudFailover& f) {
          Record("failover:" + f.Job.ID + ":" + f.Mode + ":" + f.Reason);
          return base::OkStatus();
        }));
    unsubs_.push_back(
        bus_->Subscribe(kTopicPosPayUpdated, [this](const base::Context&, const WSMessage& m) {
          Record("pay:" + m.SessionID + ":" + std::to_string(m.Revision));
          return base::OkStatus();
        }));
  }

  void TearDown() override {
    // The module goes first because it uses the bus, the cloud and the store, and its destructor
    // waits for tasks that may still touch them. Many tests have stopped it already, so this also
    // requires a second Stop to succeed.
    if (module_) {
      EXPECT_THAT(module_->Stop(base::Background()), IsOk());
      module_.reset();
    }
    unsubscribe_();
    for (auto& u : unsubs_) u();
    bus_->Stop();
    cloud_.reset();
    EXPECT_THAT(db_->Close(), IsOk());
    db_.reset();
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  // The module is handed the "connect" branch of the configuration, which is why tests set keys
  // such as "connect.base_url". The device id "cfg-dev" differs from the paired "dev-1", so a
  // mix-up of the local id and the cloud's id shows.
  core::ModuleDeps Deps() {
    return core::ModuleDeps{.Store = db_,
                            .EventBus = bus_,
                            .Config = cfg_->Sub("connect"),
                            .Logger = logs_.Logger(),
                            .DeviceID = "cfg-dev",
                            .AppVersion = "1.2.3"};
  }

  // Init reads the configuration as it stands now, so settings have to be made before this call.
  void InitModule() {
    module_ = NewModule();
    ASSERT_THAT(module_->Init(base::Background(), Deps()), IsOk());
  }

  // Pairs as device "dev-1" of store 42 with tokens that expire in life:
  // through the module's own credentials once it exists, as pairing does
  // (it keeps what it read in memory).
  void Pair(std::chrono::seconds life = 1h) {
    AuthStore own(*db_, logs_.Logger());
    AuthStore& auth = module_ ? module_->AuthStore() : own;
    AuthCredentials c{"dev-1", "42", "acc-1", "ref-1", base::Now() + life, base::Now()};
    ASSERT_THAT(auth.Save(base::Background(), c), IsOk());
    // The cloud has to know the same token pair, or it would refuse what was just saved. A test
    // that wants a refusal changes the cloud's side after this.
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
  }

  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until the events end with `last`, and gives them all.
  std::vector<std::string> EventsUntil(const std::string& last) {
    std::unique_lock lock(mu_);
    // Looks only at the newest event, so `last` must be the final one the test causes. After 20 s
    // it gives up and returns what is there; the caller's comparison then fails and shows the real
    // list.
    cv_.wait_for(lock, 20s, [&] { return !events_.empty() && events_.back() == last; });
    return events_;
  }

  // Guards events_, which the bus worker appends to while the test thread reads and clears it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<events::Unsubscribe> unsubs_;
  fs::path dir_;
  testing::LogCapture logs_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<events::InMemoryBus> bus_;
  events::Unsubscribe unsubscribe_;
  std::atomic<int> revoked_{0};
  base::Signal revokedSignal_;
  std::shared_ptr<Module> module_;
};

TEST_F(ModuleTest, SyncIntervalComesFromConfigurationWithFiveMinutesBelowOne) {
  struct Case {
    const char* name;
    std::optional<int64_t> seconds;
    std::chrono::seconds want;
  };
  // The order matters: "missing" must run before any case has set the key, since the fixture's
  // configuration is shared. Zero and -5 both fall back to 300 s, while 60 is taken as it is.
  for (const Case& c : {Case{"missing", std::nullopt, 300s}, Case{"zero", 0, 300s},
                        Case{"negative", -5, 300s}, Case{"sixty", 60, 60s}}) {
    SCOPED_TRACE(c.name);
    if (c.seconds) {
      ASSERT_THAT(cfg_->Set("connect.sync_interval_seconds", *c.seconds), IsOk());
    }
    // A new module for every case, because the interval is taken over at Init.
    Module m;
    ASSERT_THAT(m.Init(base::Background(), Deps()), IsOk());
    EXPECT_EQ(m.SyncInterval(), c.want);
    EXPECT_EQ(m.BaseURL(), cloud_->BaseURL());
    EXPECT_EQ(m.DeviceID(), "cfg-dev");
  }
}

TEST_F(ModuleTest, EmptyBaseURLSelectsTheDefault) {
  // Replaces the fake cloud's address set by the fixture. Start is not called, so no loop runs
  // against the default address.
  ASSERT_THAT(cfg_->Set("connect.base_url", ""), IsOk());
  Module m;
  ASSERT_THAT(m.Init(base::Background(), Deps()), IsOk());
  EXPECT_EQ(m.BaseURL(), DefaultBaseURL());
  EXPECT_FALSE(m.BaseURL().empty());
}

TEST_F(ModuleTest, StartWhileNotPairedStaysIdleAndReportsNotPaired) {
  InitModule();
  // Not being paired is a normal state and no failure: Start succeeds, starts no loops and health
  // is merely degraded.
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  EXPECT_EQ(logs_.Named("device not paired, connect module idle").size(), 1u);
  EXPECT_TRUE(logs_.Named("connect module started").empty());
  EXPECT_FALSE(module_->IsPaired());
  core::HealthStatus h = module_->HealthCheck();
  EXPECT_EQ(h.State, core::kHealthDegraded);
  EXPECT_EQ(h.Message, "not paired");
  EXPECT_THAT(module_->Stop(base::Background()), IsOk());
  // Checked after Stop, when no loop could still be about to send a heartbeat.
  EXPECT_TRUE(cloud_->RequestsTo("POST", "/v1/api/viza/heartbeat/").empty());
}

// The device id is read from the stored credentials at most every 30 s;
// within that a change to them is not seen, at 30 s it is.
TEST_F(ModuleTest, ServerDeviceIDIsReadAgainAfterThirtySeconds) {
  Pair();
  InitModule();
  base::FakeClock clock(base::Now());
  // Set before the first ServerDeviceID call, so that the time of the cached read is taken from
  // this clock too.
  module_->SetClockForTesting(&clock);
  EXPECT_EQ(module_->ServerDeviceID(), "dev-1");
  AuthStore& stored = module_->AuthStore();
  AuthCredentials c{"dev-2", "42", "acc-1", "ref-1", base::Now() + 1h, base::Now()};
  ASSERT_THAT(stored.Save(base::Background(), c), IsOk());
  // Counted from the first read at 0 s: at 29 s the cached "dev-1" still answers, at 30 s the
  // store is read and gives "dev-2". The next read is due at 60 s, so the cleared credentials go
  // unnoticed at 40 s and show as an empty id at 60 s.
  clock.Advance(29s);
  EXPECT_EQ(module_->ServerDeviceID(), "dev-1") << "still cached";
  clock.Advance(1s);
  EXPECT_EQ(module_->ServerDeviceID(), "dev-2");
  ASSERT_THAT(stored.Clear(base::Background()), IsOk());
  clock.Advance(10s);
  EXPECT_EQ(module_->ServerDeviceID(), "dev-2") << "the next read is 30 s after the last";
  clock.Advance(20s);
  EXPECT_EQ(module_->ServerDeviceID(), "");
}

TEST_F(ModuleTest, UnpairWithoutStartClearsCredentialsAndPublishesOnce) {
  Pair();
  InitModule();
  EXPECT_TRUE(module_->IsPaired());
  // This call also fills the 30 s id cache. The empty id expected after Unpair therefore shows
  // that unpairing drops the cache at once instead of letting it run out.
  EXPECT_EQ(module_->ServerDeviceID(), "dev-1");
  ASSERT_THAT(module_->Unpair(base::Background()), IsOk());
  EXPECT_THAT(module_->AuthStore().Load(base::Background()), ErrorIs(kNotPaired));
  ASSERT_TRUE(revokedSignal_.WaitFor(60s));
  EXPECT_EQ(logs_.Named("device unpaired").size(), 1u);
  EXPECT_EQ(module_->ServerDeviceID(), "");
  bus_->Stop();  // delivers what is queued
  // Read only after the bus has delivered everything, so a second revocation event would be
  // counted here.
  EXPECT_EQ(revoked_.load(), 1);
}

TEST_F(ModuleTest, PairedStartRunsAPassAtOnceThatContinuesPastFailingSteps) {
  Pair();
  // Only the product step fails. The heartbeat awaited below shows that the pass went on after it.
  cloud_->Respond("GET", "/v1/api/viza/catalog/products/", Reply::JSON(500, R"({"detail":"x"})"));
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  EXPECT_EQ(logs_.Named("connect module started").size(), 1u);
  auto hb = cloud_->WaitForRequest("POST", "/v1/api/viza/heartbeat/", 20s);
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->Header.Get("Authorization"), "VizaBearer acc-1");
  auto body = nlohmann::json::parse(hb->Body);
  EXPECT_EQ(body["app_version"], "1.2.3");
  // SetPrintDeps was not called, so there are no printers to report and the key is left out
  // altogether instead of being sent as an empty list.
  EXPECT_FALSE(body.contains("printer_statuses"));
  auto failed = logs_.Named("product sync failed");
  // Relies on the product step coming before the heartbeat in a pass: once the heartbeat has
  // arrived, the failure must already be logged, exactly once.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].contains("error"));
  EXPECT_EQ(failed[0]["level"], "WARN");
}

TEST_F(ModuleTest, RevocationFoundByTheClientClearsAndCancelsTheLoops) {
  Pair(-1h);  // the first device call refreshes, and the cloud refuses
  cloud_->RevokeDevices(true);
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(revokedSignal_.WaitFor(60s));
  // The revocation is found on one of the module's own loops, so the handler can cancel them but
  // not wait for them. That wait is left to Stop, which must still succeed.
  EXPECT_THAT(module_->Stop(base::Background()), IsOk());
  EXPECT_THAT(module_->AuthStore().Load(base::Background()), ErrorIs(kNotPaired));
  EXPECT_EQ(logs_.Named("device has been revoked by the server").size(), 1u);
  bus_->Stop();
  // More than one loop may run into the refusal, yet it has to be logged and published a single
  // time.
  EXPECT_EQ(revoked_.load(), 1);
  core::HealthStatus h = module_->HealthCheck();
  EXPECT_EQ(h.State, core::kHealthDegraded);
  EXPECT_EQ(h.Message, "not paired");
}

// The cloud no longer takes the till's refresh token: the loops' device
// calls offer it once, staff are told, and the pairing is kept.
TEST_F(ModuleTest, ARefusedRefreshTokenIsOfferedOnceAndTold) {
  Pair(-1h);
  cloud_->IssueDeviceTokens("dev-1", "acc-rotated", "ref-rotated");  // the till missed the answer
  // Shared with the handler, which stays subscribed until TearDown, after the locals of this test
  // are gone.
  auto told = std::make_shared<base::Signal>();
  unsubs_.push_back(bus_->Subscribe(kTopicDeviceTokenRefused, [told](const base::Context&) {
    told->Raise();
    return base::OkStatus();
  }));
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(told->WaitFor(60s)) << "no refusal was published";
  // Counts only calls made with device credentials. The refresh goes to /v1/public/ and is left
  // out, so it cannot help to reach the three calls awaited below.
  auto deviceCalls = [&] {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) n += r.Path.starts_with("/v1/api/viza/") ? 1 : 0;
    return n;
  };
  // Three device calls give the loops several occasions to offer the refused token again; the
  // single refresh request expected below shows that they did not.
  ASSERT_TRUE(Eventually([&] { return deviceCalls() >= 3; })) << deviceCalls() << " device calls";
  EXPECT_THAT(module_->Stop(base::Background()), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/public/viza/token/refresh/").size(), 1u)
      << "after " << deviceCalls() << " device calls";
  // A refused refresh token is not a revocation: the credentials can still be loaded and no
  // revoked event was sent.
  EXPECT_THAT(module_->AuthStore().Load(base::Background()), IsOk());
  EXPECT_EQ(revoked_.load(), 0);
}

TEST_F(ModuleTest, StartAfterPairingTwiceLeavesOneRunningSet) {
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  // Pairs after an idle Start, as on a new device. The credentials go through the module's own
  // store object, so StartAfterPairing finds them without another Init.
  Pair();
  module_->StartAfterPairing(base::Background());
  module_->StartAfterPairing(base::Background());
  ASSERT_TRUE(cloud_->WaitForRequest("POST", "/v1/api/viza/heartbeat/", 20s).has_value());
  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  // After Stop no loop is left to post anything more.
  const size_t after = cloud_->RequestsTo("POST", "/v1/api/viza/heartbeat/").size();
  // A set sends one heartbeat in its first pass, and its next pass is 300 s away. Two starts
  // therefore give at most two, or one when the first set is cancelled before its heartbeat.
  EXPECT_LE(after, 2u);
}

constexpr const char* kJob1 = R"({"id":"j-1","kind":"station_ticket","payload":{}})";
constexpr const char* kJob2 = R"({"id":"j-2","kind":"station_ticket","payload":{}})";

TEST_F(ModuleTest, MessagesBecomeTopicsAndBadOnesChangeNothing) {
  InitModule();
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> want;  // before the closing marker
  };
  const std::string jobs = std::string("[") + kJob1 + "," + kJob2 + "]";
  const std::vector<Case> cases = {
      {"job.new", std::string(R"({"type":"job.new","job":)") + kJob1 + "}", {"job:j-1"}},
      {"job.new from payload",
       std::string(R"({"type":"job.new","job":null,"payload":)") + kJob1 + "}",
       {"job:j-1"}},
      {"job.new without id", R"({"type":"job.new","job":{"kind":"station_ticket"}})", {}},
      {"jobs.pending object",
       R"({"type":"jobs.pending","payload":{"jobs":)" + jobs + "}}",
       {"job:j-1", "job:j-2"}},
      {"jobs.pending list",
       R"({"type":"jobs.pending","payload":)" + jobs + "}",
       {"job:j-1", "job:j-2"}},
      {"job.cancel number", R"({"type":"job.cancel","job_id":4711})", {"cancel:4711"}},
      {"job.cancel payload", R"({"type":"job.cancel","payload":{"job_id":"j-9"}})", {"cancel:j-9"}},
      {"job.cancel none", R"({"type":"job.cancel"})", {}},
      {"job.failover reason from job",
       R"({"type":"job.failover","mode":"auto","job":{"id":"j-5","kind":"station_ticket","failover_reason":"offline"}})",
       {"failover:j-5:auto:offline"}},
      {"void.updated", R"({"type":"void.updated","void":{"id": 3}})", {"void:{\"id\": 3}"}},
      {"void.updated without void", R"({"type":"void.updated"})", {}},
      {"pay negative revision",
       R"({"type":"pay_session.updated","session_id":"s","revision":-1})",
       {}},
      {"pay without session", R"({"type":"pay_session.updated","revision":2})", {}},
      {"pay", R"({"type":"pay_session.updated","session_id":"s","revision":0})", {"pay:s:0"}},
      {"device name",
       R"({"type":"heartbeat.ack","device":{"id":12,"name":" Till 2 "}})",
       {"name:Till 2"}},
      {"same device name", R"({"type":"heartbeat.ack","device":{"id":12,"name":"Till 2"}})", {}},
      {"blank device name", R"({"type":"heartbeat.ack","device":{"name":"  "}})", {}},
      {"device not an object", R"({"type":"heartbeat.ack","device":"Till 3"})", {}},
      {"unknown type", R"({"type":"nothing.here"})", {}},
  };
  int marker = 0;
  // The cases share one module, so their order counts: "same device name" is silent only because
  // the case before it set "Till 2".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    // Goes through the real decoder, so the table covers the accepted JSON shapes as well as the
    // dispatch.
    auto msg = DecodeWSMessage(c.message);
    ASSERT_THAT(msg, IsOk());
    module_->HandleWSMessage(*msg);
    // Each case is closed by a cancel message with an id of its own, "marker-1" for the first.
    // With one bus worker, everything the case published is recorded before the marker, so an
    // empty `want` proves that nothing was published, without waiting for a timeout.
    const std::string end = "cancel:marker-" + std::to_string(++marker);
    // JobID holds raw JSON, so a text id keeps its quotes here, just as the number 4711 in the
    // table comes without them.
    module_->HandleWSMessage(
        WSMessage{.Type = "job.cancel", .JobID = "\"marker-" + std::to_string(marker) + "\""});
    std::vector<std::string> want = c.want;
    want.push_back(end);
    EXPECT_EQ(EventsUntil(end), want);
  }
  // The blank, unchanged and malformed names that came after "Till 2" have left it alone.
  EXPECT_EQ(module_->DeviceName(), "Till 2");
  // Without a channel the jobs were published all the same.
  EXPECT_FALSE(logs_.Named("job ack failed").empty());
}

TEST_F(ModuleTest, PushedJobIsAcknowledgedOnTheChannelAndRevocationEndsEverything) {
  Pair();
  InitModule();
  // Gives the revocation something to clear, in memory and in the settings table; both are checked
  // at the end.
  module_->SetDeviceName(base::Background(), "Till 1");
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  Eventually([&] { return module_->HealthCheck().State == core::kHealthOK; });
  EXPECT_EQ(module_->HealthCheck().Message, "connected");
  ASSERT_THAT(
      cloud_->SendToDevice("dev-1", std::string(R"({"type":"job.new","job":)") + kJob1 + "}"),
      IsOk());
  bool acked = false;
  // Other messages, such as heartbeats, may come before the acknowledgement, so up to 50 are read.
  // The comparison is on the exact text, including the order of the fields.
  for (int i = 0; i < 50 && !acked; ++i) {
    auto m = cloud_->NextDeviceMessage("dev-1", 20s);
    ASSERT_TRUE(m.has_value());
    acked = *m == R"({"type":"job.ack","job_id":"j-1"})";
  }
  EXPECT_TRUE(acked);
  ASSERT_THAT(cloud_->SendToDevice("dev-1", R"({"type":"device.revoked"})"), IsOk());
  ASSERT_TRUE(revokedSignal_.WaitFor(60s));
  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  EXPECT_THAT(module_->AuthStore().Load(base::Background()), ErrorIs(kNotPaired));
  EXPECT_EQ(module_->DeviceName(), "");
  std::string stored;
  // The row has to be gone rather than blank, so that a later Init finds no name at all.
  EXPECT_THAT(
      db_->QueryRow(base::Background(), "SELECT value FROM settings WHERE key = ?", "device_name")
          .Scan(stored),
      ErrorIs(store::kNoRows));
  bus_->Stop();
  EXPECT_EQ(revoked_.load(), 1);
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(events_.begin(), events_.end(), "job:j-1"), events_.end());
  }
  core::HealthStatus h = module_->HealthCheck();
  EXPECT_EQ(h.State, core::kHealthDegraded);
  EXPECT_EQ(h.Message, "not paired");
}

TEST_F(ModuleTest, AChannelThatLooksOpenIsNotConnectedOnceARequestFindsTheCloudGone) {
  Pair();
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  ASSERT_TRUE(Eventually([&] { return module_->HealthCheck().State == core::kHealthOK; }));
  EXPECT_TRUE(module_->CloudConnected());
  auto reach = module_->Reachability();
  ASSERT_NE(reach, nullptr);
  // The channel is still open, but a request has just found the cloud gone
  // (the module's own requests may answer in between: the latest word holds).
  EXPECT_TRUE(Eventually([&] {
    // Repeated in every attempt, because a request of the module that succeeds in between would
    // turn the answer back to connected.
    reach->Observe(false);
    return !module_->CloudConnected();
  })) << "the channel's word outlasts a request that found the cloud gone";
  // Health goes by the open channel and still reads "connected", while CloudConnected follows the
  // latest request. The two are meant to differ here.
  EXPECT_EQ(module_->HealthCheck().Message, "connected");
  reach->Observe(true);
  EXPECT_TRUE(module_->CloudConnected());
}

TEST_F(ModuleTest, HeartbeatAnswerAdoptsANewNameOnce) {
  Pair();
  cloud_->Respond("POST", "/v1/api/viza/heartbeat/",
                  Reply::JSON(200, R"({"ok":true,"device":{"id":"7","name":"Bar till"}})"));
  InitModule();
  // Without Start no loops run, and SyncPass works on this thread. Both passes are complete before
  // the closing marker is sent.
  module_->SyncPass(base::Background());
  module_->SyncPass(base::Background());
  module_->HandleWSMessage(WSMessage{.Type = "job.cancel", .JobID = "\"end\""});
  // The second pass brings the same name and must not announce it again, so the full list holds
  // the name just once.
  EXPECT_EQ(EventsUntil("cancel:end"), (std::vector<std::string>{"name:Bar till", "cancel:end"}));
  EXPECT_EQ(module_->DeviceName(), "Bar till");
  // Stored: a new module on the same file knows it without the cloud.
  Module again;
  ASSERT_THAT(again.Init(base::Background(), Deps()), IsOk());
  EXPECT_EQ(again.DeviceName(), "Bar till");
}

// Prints nothing; the ledger's reads and acknowledgements never reach it.
class NullDriver final : public print::drivers::PrinterDriver {
 public:
  base::Result<std::vector<print::drivers::PrinterInfo>> Discover(const base::Context&) override {
    return std::vector<print::drivers::PrinterInfo>{};
  }
  std::string ID() const override { return "null"; }
  base::Status Print(const base::Context&, std::string_view, std::span<const uint8_t>,
                     const print::drivers::PrintOpts&) override {
    return base::Error("null driver");
  }
  base::Status PrintPDF(const base::Context&, std::string_view, std::span<const uint8_t>,
                        const print::drivers::PrintOpts&) override {
    return base::Error("null driver");
  }
  base::Status PrintRaw(const base::Context&, std::string_view, std::span<const uint8_t>,
                        const print::drivers::PrintOpts&) override {
    return base::Error("null driver");
  }
  base::Result<print::drivers::PrinterStatus> Status(const base::Context&,
                                                     std::string_view) override {
    return base::Error("null driver");
  }
};

TEST_F(ModuleTest, PrintActivityUploadAcknowledgesOnlyWhatTheCloudCanTake) {
  struct Case {
    const char* name;
    std::optional<int64_t> version;
    std::vector<std::string> wantAcked;
  };
  const std::vector<Case> cases = {
      {"no version", std::nullopt, {"plain"}},
      {"version 0", 0, {"plain"}},
      {"version 2", 2, {"plain", "station"}},
  };
  Pair();
  testing::fakecloud::FakeDeviceCloud device(*cloud_);
  InitModule();
  NullDriver driver;
  auto ledger = std::make_shared<print::Activity>(*db_, driver);
  module_->SetPrintActivity(ledger);
  const base::Context ctx = base::Background();
  // Each case has three rows. "other till" belongs to dev-2 and must never be uploaded by dev-1.
  // "plain" and "station" are both uploaded, but "station" carries a station snapshot and counts
  // as acknowledged only when the cloud reports version 2, not with version 0 or none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows acknowledged or left over in the case before would otherwise change what this one
    // uploads.
    ASSERT_THAT(db_->Exec(ctx, "DELETE FROM print_activity"), IsOk());
    print::Attribution plain{.store_id = "42", .device_id = "dev-1", .source = "checkout"};
    print::Attribution station = plain;
    station.station_snapshot =
        print::StationSnapshot{.quality = "full", .order_id = "o-1", .currency = "EUR"};
    print::Attribution otherTill = plain;
    otherTill.device_id = "dev-2";
    int n = 0;
    for (auto& [id, a] : std::vector<std::pair<std::string, print::Attribution>>{
             {"plain", plain}, {"station", station}, {"other till", otherTill}}) {
      auto json = print::MarshalAttribution(a);
      ASSERT_THAT(json, IsOk());
      // The row stands at revision 3 with nothing synced yet, so it is pending. An acknowledgement
      // shows as synced_revision 3, which the query below looks for. The times run from 10:00:00
      // to 10:00:02 in insertion order.
      ASSERT_THAT(db_->Exec(ctx,
                            "INSERT INTO print_activity (job_id, queue, attribution, kind, status, "
                            "created_at, updated_at, revision) VALUES (?, 'receipt', ?, "
                            "'receipt', 'printed', ?, ?, 3)",
                            id, *json, "2026-01-01 10:00:0" + std::to_string(n),
                            "2026-01-01 10:00:0" + std::to_string(n)),
                  IsOk());
      ++n;
    }
    device.SetStationEvidenceVersion(c.version);
    // The fake cloud keeps the uploads of all cases, so only those added after this point are
    // compared.
    const size_t before = device.UploadedJobs().size();
    ASSERT_THAT(module_->SyncPrintActivity(ctx), IsOk());
    auto uploaded = device.UploadedJobs();
    EXPECT_EQ(std::vector<std::string>(uploaded.begin() + before, uploaded.end()),
              (std::vector<std::string>{"plain", "station"}));
    std::vector<std::string> acked;
    {
      // The cursor holds the connection until it is gone.
      auto rows = db_->Query(ctx,
                             "SELECT job_id FROM print_activity WHERE synced_revision = 3 "
                             "ORDER BY job_id");
      ASSERT_THAT(rows, IsOk());
      while (rows->Next()) {
        std::string id;
        ASSERT_THAT(rows->Scan(id), IsOk());
        acked.push_back(id);
      }
    }
    EXPECT_EQ(acked, c.wantAcked);
    // What stayed goes again in the next upload; nothing acknowledged does.
    ASSERT_THAT(module_->SyncPrintActivity(ctx), IsOk());
    const size_t again = device.UploadedJobs().size() - uploaded.size();
    // With version 0 only "plain" was acknowledged, so 2 - 1 = 1 job goes again; with version 2
    // both were, and 2 - 2 = 0 go.
    EXPECT_EQ(again, 2 - c.wantAcked.size());
  }
}

TEST_F(ModuleTest, HeartbeatTakesADeviceIDAsNumberOrTextAndCarriesDiagnostics) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"number id", R"({"ok":true,"device":{"id":7,"name":"Till 7"}})", "Till 7"},
      {"text id", R"({"ok":true,"device":{"id":"d-8","name":"Till 8"}})", "Till 8"},
      {"no id", R"({"ok":true,"device":{"name":"Till 9"}})", "Till 9"},
      {"null device", R"({"ok":true,"device":null})", "Till 9"},
      {"blank name", R"({"ok":true,"device":{"id":7,"name":"  "}})", "Till 9"},
  };
  Pair();
  testing::fakecloud::FakeDeviceCloud device(*cloud_);
  InitModule();
  // One module runs all cases, so a name carries over: the null device and the blank name must
  // both leave "Till 9" from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Respond("POST", "/v1/api/viza/heartbeat/", Reply::JSON(200, c.answer));
    module_->SyncPass(base::Background());
    EXPECT_EQ(module_->DeviceName(), c.want);
  }
  // An id of the wrong JSON type would make the answer undecodable and the heartbeat fail, so this
  // covers both the number and the text form.
  EXPECT_TRUE(logs_.Named("heartbeat failed").empty());
  auto hb = cloud_->RequestsTo("POST", "/v1/api/viza/heartbeat/");
  ASSERT_FALSE(hb.empty());
  auto diag = nlohmann::json::parse(hb.back().Body)["diagnostics"];
  EXPECT_TRUE(diag.contains("uptime_seconds"));
  // No peripherals function was set. The key is still sent, as an empty list.
  EXPECT_EQ(diag["peripherals"], nlohmann::json::array());
  EXPECT_TRUE(diag.contains("pending_sync_count"));
  EXPECT_TRUE(diag.contains("pending_print_count"));
}

TEST_F(ModuleTest, PeripheralsSetBeforeInitReachTheHeartbeat) {
  Pair();
  testing::fakecloud::FakeDeviceCloud device(*cloud_);
  // Created by hand, since InitModule would run Init before the function could be set.
  module_ = NewModule();
  module_->SetPeripheralsFunc([] { return std::vector<Peripheral>{{"scale", "Kern", true}}; });
  ASSERT_THAT(module_->Init(base::Background(), Deps()), IsOk());
  module_->SyncPass(base::Background());
  auto diags = device.HeartbeatDiagnostics();
  // One pass sends one heartbeat, so exactly one set of diagnostics is expected.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(diags[0])["peripherals"],
            nlohmann::json::parse(R"([{"kind":"scale","name":"Kern","connected":true}])"));
}

TEST_F(ModuleTest, RenameGoesThroughTheCloudAndFailuresReadAsSentences) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<Reply> reply;  // none: no request is sent
    std::string want;            // FriendlyRenameError
    std::string wantName;
  };
  // One character over the limit of 80, so it is refused before any request is made.
  const std::string tooLong(81, 'x');
  const std::vector<Case> cases = {
      {"blank", "   ", std::nullopt, "Device name can't be blank.", "Till 1"},
      {"too long", tooLong, std::nullopt, "Device name must be 80 characters or fewer.", "Till 1"},
      {"field list", "Bar", Reply::JSON(400, R"({"name":["Too similar.","Other"]})"),
       "Too similar.", "Till 1"},
      {"field text", "Bar", Reply::JSON(400, R"({"name":"Taken"})"), "Taken", "Till 1"},
      {"validation list", "Bar", Reply::JSON(400, R"({"errors":[{"message":"Bad name"}]})"),
       "Bad name", "Till 1"},
      {"body message", "Bar", Reply::JSON(400, R"({"detail":"Nope"})"), "Nope", "Till 1"},
      {"bare 400", "Bar", Reply::JSON(400, "{}"),
       "That name wasn't accepted. Use 1\u2013"
       "80 characters.",
       "Till 1"},
      {"revoked", "Bar", Reply::JSON(409, R"({"detail":"revoked"})"),
       "This device has been revoked in Brisko Vuzur. Pair it again to rename it.", "Till 1"},
      {"other 4xx", "Bar", Reply::JSON(404, R"({"detail":"Not found."})"),
       "Rename failed: Not found.", "Till 1"},
      {"unavailable", "Bar", Reply::JSON(503, R"({"detail":"down"})"),
       "Brisko is temporarily unavailable. Please try again in a moment.", "Till 1"},
      {"unreachable", "Bar", Reply::Dropped(),
       "Couldn't reach Brisko. Check this device's internet connection and try again.", "Till 1"},
      {"renamed", " Bar till ", Reply::JSON(200, R"({"id":7,"name":"Bar till"})"), "", "Bar till"},
      {"answer without a name", "Counter", Reply::JSON(200, R"({"id":7,"name":""})"), "",
       "Counter"},
  };
  Pair();
  InitModule();
  module_->SetDeviceName(base::Background(), "Till 1");
  // The name carries over from case to case. The two successful renames come last, so that every
  // failure before them can be checked against an unchanged "Till 1".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the count below cover this case alone; a rejected input must then show no request at
    // all.
    cloud_->ClearRequests();
    if (c.reply) cloud_->Respond("PATCH", "/v1/api/viza/device/", *c.reply);
    base::Status st = module_->Rename(base::Background(), c.input);
    EXPECT_EQ(FriendlyRenameError(st), c.want);
    auto sent = cloud_->RequestsTo("PATCH", "/v1/api/viza/device/");
    // A dropped connection may be tried again by the HTTP client.
    if (c.reply) {
      EXPECT_GE(sent.size(), 1u);
    } else {
      EXPECT_EQ(sent.size(), 0u);
    }
    if (c.reply && !sent.empty()) {
      // The cloud gets the trimmed name: " Bar till " is sent as "Bar till".
      EXPECT_EQ(nlohmann::json::parse(sent[0].Body),
                (nlohmann::json{{"name", std::string(base::TrimASCIISpace(c.input))}}));
    }
    // A failed rename keeps the old name. When the answer has an empty name, the requested
    // "Counter" is adopted.
    EXPECT_EQ(module_->DeviceName(), c.wantName);
  }
  EXPECT_EQ(FriendlyRenameError(base::OkStatus()), "");
}

TEST_F(ModuleTest, StartAfterPairingRunsTheThreeTasksAsOneSet) {
  WSClientOptions fast;
  // Short waits make the reconnect below quick. They have to be set before Init, which builds the
  // channel from them.
  fast.MinBackoff = std::chrono::milliseconds(1);
  fast.MaxBackoff = std::chrono::milliseconds(5);
  module_ = NewModule();
  module_->SetWSClientOptionsForTesting(fast);
  ASSERT_THAT(module_->Init(base::Background(), Deps()), IsOk());
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  // While the device is unpaired none of the three tasks may run: there is no channel and no
  // health request.
  EXPECT_EQ(cloud_->DeviceConnections("dev-1"), 0);
  for (const auto& r : cloud_->Requests()) EXPECT_EQ(r.Path.find("health"), std::string::npos);
  Pair();
  module_->StartAfterPairing(base::Background());
  module_->StartAfterPairing(base::Background());
  // The channel, the sync loop (its heartbeat) and the reachability loop.
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s))
      << ::testing::PrintToString(logs_.Named("websocket disconnected"))
      << ::testing::PrintToString(logs_.Named("websocket connected"));
  ASSERT_TRUE(cloud_->WaitForRequest("POST", "/v1/api/viza/heartbeat/", 20s).has_value());
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : cloud_->Requests())
      if (r.Path.find("health") != std::string::npos) return true;
    return false;
  }));
  Eventually([&] { return module_->HealthCheck().State == core::kHealthOK; });
  EXPECT_EQ(module_->HealthCheck().Message, "connected");
  // One channel loop: a dropped connection comes back exactly once, and one
  // pushed job is acknowledged once.
  const int before = cloud_->DeviceConnections("dev-1");
  // A frame that is not a message: the client closes and reconnects.
  ASSERT_THAT(cloud_->SendToDevice("dev-1", "not json"), IsOk());
  // Waits for the connection count to move first; otherwise WaitForDevice could be satisfied by
  // the old connection that is just closing.
  Eventually([&] { return cloud_->DeviceConnections("dev-1") != before; });
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  ASSERT_THAT(
      cloud_->SendToDevice("dev-1", std::string(R"({"type":"job.new","job":)") + kJob2 + "}"),
      IsOk());
  EXPECT_EQ(EventsUntil("job:j-2").back(), "job:j-2");
  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  // Exactly one more than before. A second channel loop left over from the double start would have
  // added connections of its own.
  EXPECT_EQ(cloud_->DeviceConnections("dev-1"), before + 1);
  auto acks = [&] {
    int n = 0;
    for (const std::string& m : cloud_->DeviceMessages("dev-1")) {
      if (m == R"({"type":"job.ack","job_id":"j-2"})") ++n;
    }
    return n;
  };
  // The server may record the ack a moment after the channel has closed.
  EXPECT_TRUE(Eventually([&] { return acks() >= 1; }));
  // Two channel loops would have acknowledged the job twice, so one acknowledgement is both the
  // least and the most allowed.
  EXPECT_EQ(acks(), 1);
}

TEST_F(ModuleTest, PrinterChangesRegisterAndRevocationForgetsTheHashes) {
  testing::fakecloud::FakeDeviceCloud device(*cloud_);
  print::PrinterRepo repo(*db_);
  const base::Context ctx = base::Background();
  // Both printers have the same address and driver, and the checks below expect both records to
  // end up with the id of one and the same cloud printer.
  for (const char* name : {"Kitchen A", "Kitchen B"}) {
    print::Printer p;
    p.Name = name;
    p.Address = "192.168.1.40:9100";
    p.Driver = "ESC/POS";
    ASSERT_THAT(repo.Save(ctx, p), IsOk());
  }
  // Unpaired: the change starts a task that finds no credentials.
  InitModule();
  module_->SetPrintDeps(&repo, nullptr);
  ASSERT_THAT(bus_->Publish(ctx, print::kTopicPrinterConfigChanged), IsOk());
  module_.reset();  // waits for the short task
  EXPECT_TRUE(cloud_->RequestsTo("POST", "/v1/api/viza/printers/register/").empty());

  // No module exists at this point, so the credentials are written straight to the store and the
  // next Init reads them.
  Pair();
  InitModule();
  module_->SetPrintDeps(&repo, nullptr);
  ASSERT_THAT(bus_->Publish(ctx, print::kTopicPrinterConfigChanged), IsOk());
  ASSERT_TRUE(cloud_->WaitForRequest("POST", "/v1/api/viza/printers/register/", 20s).has_value());
  module_->SyncPass(ctx);  // registration already done; statuses go out
  auto printers = repo.List(ctx);
  ASSERT_THAT(printers, IsOk());
  ASSERT_EQ(printers->size(), 2u);
  // The change event has already registered the printers, so the pass adds no second registration
  // and only posts their statuses.
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/viza/printers/register/").size(), 1u);
  EXPECT_EQ(device.StatusPosts().size(), 1u);
  for (const auto& p : *printers) {
    EXPECT_EQ(p.ServerID, device.Printers()[0].ID);
    // A failed read becomes an empty string here and fails the check, just like a missing hash.
    EXPECT_NE(repo.RegistrationHash(ctx, p.ID).value_or(""), "");
  }
  module_->HandleWSMessage(WSMessage{.Type = "device.revoked"});
  ASSERT_TRUE(revokedSignal_.WaitFor(60s));
  for (const auto& p : *printers) {
    // The fallback "?" keeps a failed read from passing as an emptied hash.
    EXPECT_EQ(repo.RegistrationHash(ctx, p.ID).value_or("?"), "");
    // Only the hash is forgotten, so that the printers register again after the next pairing; the
    // cloud's id stays on the record.
    EXPECT_TRUE(repo.Get(ctx, p.ID).value().ServerID.has_value());
  }
  EXPECT_EQ(revoked_.load(), 1);
}

TEST_F(ModuleTest, PrintingReportsTravelOnTheChannel) {
  Pair();
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  Eventually([&] { return module_->HealthCheck().State == core::kHealthOK; });
  ASSERT_EQ(module_->HealthCheck().Message, "connected");
  // The failover manager reports through the channel it is given.
  print::FailoverManager failover(
      print::FailoverManagerOptions{.reporter = &module_->WSClient(), .logger = logs_.Logger()});
  const base::Context ctx = base::Background();
  // Raising the prompt opens it under the key "job:" plus the job id, hence "job:j-7" in the
  // Dismiss call, which sends the result to the cloud.
  ASSERT_TRUE(failover.Raise(
      ctx, print::FailoverRequest{
               .JobID = "j-7", .IdempotencyKey = "k-7", .StationName = "Grill", .Mode = "prompt"}));
  ASSERT_THAT(failover.Dismiss(ctx, "job:j-7"), IsOk());
  // So does the cloud print-job handler, through the status interface.
  print::JobStatusReporter& status = module_->WSClient();
  ASSERT_THAT(status.SendJobStatus(ctx, "j-8", "printed", "", 1), IsOk());
  std::vector<std::string> want = {
      R"({"type":"job.failover_result","job_id":"j-7","action":"dismissed","error":""})",
      R"({"type":"job.status","job_id":"j-8","status":"printed","error":"","attempts":1})"};
  std::vector<std::string> got;
  for (int i = 0; i < 50 && got.size() < want.size(); ++i) {
    auto m = cloud_->NextDeviceMessage("dev-1", 20s);
    ASSERT_TRUE(m.has_value());
    // The channel's own heartbeats are mixed in and skipped; the remaining messages must match in
    // content and order.
    if (m->find("\"heartbeat\"") == std::string::npos) got.push_back(*m);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(logs_.Named("report failover result").empty());
}

TEST_F(ModuleTest, AnAcknowledgedJobTheBusCannotTakeIsReportedFailed) {
  // One worker held inside the first job and room for one more: the rest of
  // the list cannot be queued.
  auto small = events::NewInMemoryBus(1, 1, logs_.Logger());
  ASSERT_THAT(small->Start(), IsOk());
  base::Signal entered, release;
  std::mutex seenMu;
  std::vector<std::string> seen;
  auto unsub = small->Subscribe(print::kTopicJobReceived,
                                [&](const base::Context&, const print::CloudJob& j) {
                                  {
                                    std::lock_guard lock(seenMu);
                                    seen.push_back(j.ID);
                                  }
                                  entered.Raise();
                                  // The wait is bounded, so a test that fails before releasing the
                                  // worker does not hang it for good.
                                  release.WaitFor(20s);
                                  return base::OkStatus();
                                });
  Pair();
  core::ModuleDeps deps = Deps();
  // The module publishes on this small bus, so the fixture's recorders on bus_ see none of these
  // jobs and a handler of its own is needed.
  deps.EventBus = small;
  module_ = NewModule();
  ASSERT_THAT(module_->Init(base::Background(), deps), IsOk());
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  Eventually([&] { return module_->HealthCheck().State == core::kHealthOK; });
  ASSERT_EQ(module_->HealthCheck().Message, "connected");
  auto job = [](int i) {
    return fmt::format(R"({{"id":"j-{}","kind":"station_ticket","payload":{{}}}})", i);
  };
  ASSERT_THAT(cloud_->SendToDevice("dev-1", R"({"type":"job.new","job":)" + job(1) + "}"), IsOk());
  // Waits until j-1 is out of the queue and holds the worker. Only then is it certain that the
  // single free place goes to the list: j-2 can take it, and the jobs behind it find it full.
  ASSERT_TRUE(entered.WaitFor(60s));
  ASSERT_THAT(cloud_->SendToDevice("dev-1", R"({"type":"jobs.pending","jobs":[)" + job(2) + "," +
                                                job(3) + "," + job(4) + "]}"),
              IsOk());
  std::set<std::string> acked, failed;
  // Reads until all four acknowledgements are in and j-4 is reported failed. The list is handled
  // in order, so a report for j-3 has come before that of j-4.
  for (int i = 0; i < 100 && (acked.size() < 4 || !failed.contains("j-4")); ++i) {
    auto m = cloud_->NextDeviceMessage("dev-1", 20s);
    ASSERT_TRUE(m.has_value());
    auto j = nlohmann::json::parse(*m);
    if (j["type"] == "job.ack") acked.insert(j["job_id"].get<std::string>());
    if (j["type"] == "job.status" && j["status"] == "failed") {
      failed.insert(j["job_id"].get<std::string>());
    }
  }
  // Released before the bus is stopped, so that the worker can finish j-1 and deliver the job
  // still in the queue.
  release.Raise();
  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  small->Stop();
  unsub();
  EXPECT_EQ(acked, (std::set<std::string>{"j-1", "j-2", "j-3", "j-4"}));
  // Every acknowledged job was either delivered or handed back to the cloud
  // as failed; none is lost in between.
  std::lock_guard lock(seenMu);
  for (const std::string& id : acked) {
    const bool delivered = std::find(seen.begin(), seen.end(), id) != seen.end();
    // Exactly one of the two must hold: j-1 was delivered and not reported failed, j-4 was
    // reported failed and never delivered. Both or neither would mean a double print or a lost
    // job.
    EXPECT_NE(delivered, failed.contains(id)) << id;
  }
  EXPECT_EQ(seen.front(), "j-1");
  // Every failure report goes with one error line in the log, so the two counts must agree.
  EXPECT_EQ(logs_.Named("cloud print job not delivered").size(), failed.size());
}

TEST(ValidateDeviceName, TrimsAndBoundsByCharacters) {
  std::string eighty;
  // Each "é" takes two bytes in UTF-8, so the string has 160 bytes but 80 characters and must
  // pass. Adding "x" makes 81 characters and fails; a byte count would have refused the first one
  // already.
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_THAT(ValidateDeviceName("  Till 1 "), IsOk());
  EXPECT_EQ(ValidateDeviceName("  Till 1 ").value(), "Till 1");
  EXPECT_THAT(ValidateDeviceName(eighty), IsOk());
  EXPECT_THAT(ValidateDeviceName(eighty + "x"), ErrorIs(kDeviceNameTooLong));
  EXPECT_THAT(ValidateDeviceName("   "), ErrorIs(kDeviceNameBlank));
}

}  // namespace
}  // namespace viza::connect::module_test
