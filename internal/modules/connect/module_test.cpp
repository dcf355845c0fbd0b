#include "internal/modules/connect/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/modules/connect/topics.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"

namespace viza::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::Reply;

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-connect-module-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::Store>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cloud_ = FakeCloud::Start();
    cfg_ = config::NewProvider("");
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    bus_ = events::NewInMemoryBus(1, 64, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    unsubscribe_ = bus_->Subscribe(kTopicDeviceRevoked, [this](const base::Context&) {
      revoked_++;
      revokedSignal_.Raise();
      Record("revoked");
      return base::OkStatus();
    });
    auto text = [this](const char* tag) {
      return [this, tag](const base::Context&, const std::string& v) {
        Record(std::string(tag) + ":" + v);
        return base::OkStatus();
      };
    };
    unsubs_.push_back(bus_->Subscribe(kTopicJobCancel, text("cancel")));
    unsubs_.push_back(bus_->Subscribe(kTopicDeviceNameChanged, text("name")));
    unsubs_.push_back(bus_->Subscribe(kTopicVoidUpdated, text("void")));
    unsubs_.push_back(bus_->Subscribe(
        kTopicJobReceived, [this](const base::Context&, const print::CloudJob& j) {
          Record("job:" + j.ID);
          return base::OkStatus();
        }));
    unsubs_.push_back(bus_->Subscribe(
        kTopicJobFailover, [this](const base::Context&, const print::CloudFailover& f) {
          Record("failover:" + f.Job.ID + ":" + f.Mode + ":" + f.Reason);
          return base::OkStatus();
        }));
    unsubs_.push_back(bus_->Subscribe(
        kTopicPosPayUpdated, [this](const base::Context&, const WSMessage& m) {
          Record("pay:" + m.SessionID + ":" + std::to_string(m.Revision));
          return base::OkStatus();
        }));
  }

  void TearDown() override {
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

  core::ModuleDeps Deps() {
    return core::ModuleDeps{.Store = db_,
                            .EventBus = bus_,
                            .Config = cfg_->Sub("connect"),
                            .Logger = logs_.Logger(),
                            .DeviceID = "cfg-dev",
                            .AppVersion = "1.2.3"};
  }

  void InitModule() {
    module_ = NewModule();
    ASSERT_THAT(module_->Init(base::Background(), Deps()), IsOk());
  }

  // Pairs as device "dev-1" of store 42 with tokens that expire in life.
  void Pair(std::chrono::seconds life = 1h) {
    AuthStore auth(*db_, logs_.Logger());
    AuthCredentials c{"dev-1", "42", "acc-1", "ref-1", base::Now() + life, base::Now()};
    ASSERT_THAT(auth.Save(base::Background(), c), IsOk());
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
    cv_.wait_for(lock, 20s, [&] { return !events_.empty() && events_.back() == last; });
    return events_;
  }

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
  for (const Case& c : {Case{"missing", std::nullopt, 300s}, Case{"zero", 0, 300s},
                        Case{"negative", -5, 300s}, Case{"sixty", 60, 60s}}) {
    SCOPED_TRACE(c.name);
    if (c.seconds) {
      ASSERT_THAT(cfg_->Set("connect.sync_interval_seconds", *c.seconds), IsOk());
    }
    Module m;
    ASSERT_THAT(m.Init(base::Background(), Deps()), IsOk());
    EXPECT_EQ(m.SyncInterval(), c.want);
    EXPECT_EQ(m.BaseURL(), cloud_->BaseURL());
    EXPECT_EQ(m.DeviceID(), "cfg-dev");
  }
}

TEST_F(ModuleTest, EmptyBaseURLSelectsTheDefault) {
  ASSERT_THAT(cfg_->Set("connect.base_url", ""), IsOk());
  Module m;
  ASSERT_THAT(m.Init(base::Background(), Deps()), IsOk());
  EXPECT_EQ(m.BaseURL(), DefaultBaseURL());
  EXPECT_FALSE(m.BaseURL().empty());
}

TEST_F(ModuleTest, StartWhileNotPairedStaysIdleAndReportsNotPaired) {
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  EXPECT_EQ(logs_.Named("device not paired, connect module idle").size(), 1u);
  EXPECT_TRUE(logs_.Named("connect module started").empty());
  EXPECT_FALSE(module_->IsPaired());
  core::HealthStatus h = module_->HealthCheck();
  EXPECT_EQ(h.State, core::kHealthDegraded);
  EXPECT_EQ(h.Message, "not paired");
  EXPECT_THAT(module_->Stop(base::Background()), IsOk());
  EXPECT_TRUE(cloud_->RequestsTo("POST", "/v1/api/viza/heartbeat/").empty());
}

TEST_F(ModuleTest, UnpairWithoutStartClearsCredentialsAndPublishesOnce) {
  Pair();
  InitModule();
  EXPECT_TRUE(module_->IsPaired());
  EXPECT_EQ(module_->ServerDeviceID(), "dev-1");
  ASSERT_THAT(module_->Unpair(base::Background()), IsOk());
  EXPECT_THAT(module_->AuthStore().Load(base::Background()), ErrorIs(kNotPaired));
  ASSERT_TRUE(revokedSignal_.WaitFor(10s));
  EXPECT_EQ(logs_.Named("device unpaired").size(), 1u);
  EXPECT_EQ(module_->ServerDeviceID(), "");
  bus_->Stop();  // delivers what is queued
  EXPECT_EQ(revoked_.load(), 1);
}

TEST_F(ModuleTest, PairedStartRunsAPassAtOnceThatContinuesPastFailingSteps) {
  Pair();
  cloud_->Respond("GET", "/v1/api/viza/catalog/products/", Reply::JSON(500, R"({"detail":"x"})"));
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  EXPECT_EQ(logs_.Named("connect module started").size(), 1u);
  auto hb = cloud_->WaitForRequest("POST", "/v1/api/viza/heartbeat/", 20s);
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->Header.Get("Authorization"), "VizaBearer acc-1");
  auto body = nlohmann::json::parse(hb->Body);
  EXPECT_EQ(body["app_version"], "1.2.3");
  EXPECT_FALSE(body.contains("printer_statuses"));
  auto failed = logs_.Named("product sync failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].contains("error"));
  EXPECT_EQ(failed[0]["level"], "WARN");
}

TEST_F(ModuleTest, RevocationFoundByTheClientClearsAndCancelsTheLoops) {
  Pair(-1h);  // the first device call refreshes, and the cloud refuses
  cloud_->RevokeDevices(true);
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(revokedSignal_.WaitFor(20s));
  EXPECT_THAT(module_->Stop(base::Background()), IsOk());
  EXPECT_THAT(module_->AuthStore().Load(base::Background()), ErrorIs(kNotPaired));
  EXPECT_EQ(logs_.Named("device has been revoked by the server").size(), 1u);
  bus_->Stop();
  EXPECT_EQ(revoked_.load(), 1);
  core::HealthStatus h = module_->HealthCheck();
  EXPECT_EQ(h.State, core::kHealthDegraded);
  EXPECT_EQ(h.Message, "not paired");
}

TEST_F(ModuleTest, StartAfterPairingTwiceLeavesOneRunningSet) {
  InitModule();
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  Pair();
  module_->StartAfterPairing(base::Background());
  module_->StartAfterPairing(base::Background());
  ASSERT_TRUE(cloud_->WaitForRequest("POST", "/v1/api/viza/heartbeat/", 20s).has_value());
  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  // After Stop no loop is left to post anything more.
  const size_t after = cloud_->RequestsTo("POST", "/v1/api/viza/heartbeat/").size();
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
      {"job.new from payload", std::string(R"({"type":"job.new","job":null,"payload":)") + kJob1 + "}",
       {"job:j-1"}},
      {"job.new without id", R"({"type":"job.new","job":{"kind":"station_ticket"}})", {}},
      {"jobs.pending object", R"({"type":"jobs.pending","payload":{"jobs":)" + jobs + "}}",
       {"job:j-1", "job:j-2"}},
      {"jobs.pending list", R"({"type":"jobs.pending","payload":)" + jobs + "}",
       {"job:j-1", "job:j-2"}},
      {"job.cancel number", R"({"type":"job.cancel","job_id":4711})", {"cancel:4711"}},
      {"job.cancel payload", R"({"type":"job.cancel","payload":{"job_id":"j-9"}})", {"cancel:j-9"}},
      {"job.cancel none", R"({"type":"job.cancel"})", {}},
      {"job.failover reason from job",
       R"({"type":"job.failover","mode":"auto","job":{"id":"j-5","kind":"station_ticket","failover_reason":"offline"}})",
       {"failover:j-5:auto:offline"}},
      {"void.updated", R"({"type":"void.updated","void":{"id": 3}})", {"void:{\"id\": 3}"}},
      {"void.updated without void", R"({"type":"void.updated"})", {}},
      {"pay negative revision", R"({"type":"pay_session.updated","session_id":"s","revision":-1})", {}},
      {"pay without session", R"({"type":"pay_session.updated","revision":2})", {}},
      {"pay", R"({"type":"pay_session.updated","session_id":"s","revision":0})", {"pay:s:0"}},
      {"device name", R"({"type":"heartbeat.ack","device":{"id":12,"name":" Till 2 "}})",
       {"name:Till 2"}},
      {"same device name", R"({"type":"heartbeat.ack","device":{"id":12,"name":"Till 2"}})", {}},
      {"blank device name", R"({"type":"heartbeat.ack","device":{"name":"  "}})", {}},
      {"device not an object", R"({"type":"heartbeat.ack","device":"Till 3"})", {}},
      {"unknown type", R"({"type":"nothing.here"})", {}},
  };
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto msg = DecodeWSMessage(c.message);
    ASSERT_THAT(msg, IsOk());
    module_->HandleWSMessage(*msg);
    const std::string end = "cancel:marker-" + std::to_string(++marker);
    module_->HandleWSMessage(WSMessage{.Type = "job.cancel", .JobID = "\"marker-" +
                                                                      std::to_string(marker) + "\""});
    std::vector<std::string> want = c.want;
    want.push_back(end);
    EXPECT_EQ(EventsUntil(end), want);
  }
  EXPECT_EQ(module_->DeviceName(), "Till 2");
  // Without a channel the jobs were published all the same.
  EXPECT_FALSE(logs_.Named("job ack failed").empty());
}

TEST_F(ModuleTest, PushedJobIsAcknowledgedOnTheChannelAndRevocationEndsEverything) {
  Pair();
  InitModule();
  module_->SetDeviceName(base::Background(), "Till 1");
  ASSERT_THAT(module_->Start(base::Background()), IsOk());
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  for (int i = 0; i < 2000 && module_->HealthCheck().State != core::kHealthOK; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(module_->HealthCheck().Message, "connected");
  ASSERT_THAT(cloud_->SendToDevice("dev-1", std::string(R"({"type":"job.new","job":)") + kJob1 + "}"),
              IsOk());
  bool acked = false;
  for (int i = 0; i < 50 && !acked; ++i) {
    auto m = cloud_->NextDeviceMessage("dev-1", 20s);
    ASSERT_TRUE(m.has_value());
    acked = *m == R"({"type":"job.ack","job_id":"j-1"})";
  }
  EXPECT_TRUE(acked);
  ASSERT_THAT(cloud_->SendToDevice("dev-1", R"({"type":"device.revoked"})"), IsOk());
  ASSERT_TRUE(revokedSignal_.WaitFor(20s));
  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  EXPECT_THAT(module_->AuthStore().Load(base::Background()), ErrorIs(kNotPaired));
  EXPECT_EQ(module_->DeviceName(), "");
  std::string stored;
  EXPECT_THAT(db_->QueryRow(base::Background(), "SELECT value FROM settings WHERE key = ?",
                            "device_name")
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

TEST_F(ModuleTest, HeartbeatAnswerAdoptsANewNameOnce) {
  Pair();
  cloud_->Respond("POST", "/v1/api/viza/heartbeat/",
                  Reply::JSON(200, R"({"ok":true,"device":{"id":"7","name":"Bar till"}})"));
  InitModule();
  module_->SyncPass(base::Background());
  module_->SyncPass(base::Background());
  module_->HandleWSMessage(WSMessage{.Type = "job.cancel", .JobID = "\"end\""});
  EXPECT_EQ(EventsUntil("cancel:end"),
            (std::vector<std::string>{"name:Bar till", "cancel:end"}));
  EXPECT_EQ(module_->DeviceName(), "Bar till");
  // Stored: a new module on the same file knows it without the cloud.
  Module again;
  ASSERT_THAT(again.Init(base::Background(), Deps()), IsOk());
  EXPECT_EQ(again.DeviceName(), "Bar till");
}

TEST(ValidateDeviceName, TrimsAndBoundsByCharacters) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_THAT(ValidateDeviceName("  Till 1 "), IsOk());
  EXPECT_EQ(ValidateDeviceName("  Till 1 ").value(), "Till 1");
  EXPECT_THAT(ValidateDeviceName(eighty), IsOk());
  EXPECT_THAT(ValidateDeviceName(eighty + "x"), ErrorIs(kDeviceNameTooLong));
  EXPECT_THAT(ValidateDeviceName("   "), ErrorIs(kDeviceNameBlank));
}

}  // namespace
}  // namespace viza::connect
