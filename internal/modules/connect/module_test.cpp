#include "internal/modules/connect/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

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
    bus_ = events::NewInMemoryBus(2, 64, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    unsubscribe_ = bus_->Subscribe(kTopicDeviceRevoked, [this](const base::Context&) {
      revoked_++;
      revokedSignal_.Raise();
      return base::OkStatus();
    });
  }

  void TearDown() override {
    if (module_) {
      EXPECT_THAT(module_->Stop(base::Background()), IsOk());
      module_.reset();
    }
    unsubscribe_();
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
  EXPECT_EQ(module_->HealthCheck().State, core::kHealthDegraded);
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

}  // namespace
}  // namespace viza::connect
