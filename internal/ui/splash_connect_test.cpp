// The pairing screen through the real cloud link module, against the fake
// cloud on loopback and a real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/module.h"
#include "internal/platform/sysinfo.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/splash_screen.h"

namespace viza::ui::splash_connect_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using components::TextsOf;

class SplashConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-splash-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::Store>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cloud_ = testing::fakecloud::FakeCloud::Start();
    cfg_ = config::NewProvider("");
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    bus_ = events::NewInMemoryBus(1, 64, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    module_ = std::make_unique<connect::Module>();
    ASSERT_THAT(module_->Init(base::Background(), core::ModuleDeps{.Store = db_,
                                                                   .EventBus = bus_,
                                                                   .Config = cfg_->Sub("connect"),
                                                                   .Logger = logs_.Logger(),
                                                                   .DeviceID = "till-hw-1",
                                                                   .AppVersion = "1.2.3"}),
                IsOk());
  }

  void TearDown() override {
    screen_.reset();
    if (module_) {
      EXPECT_THAT(module_->Stop(base::Background()), IsOk());
    }
    module_.reset();
    bus_->Stop();
    cloud_.reset();
    EXPECT_THAT(db_->Close(), IsOk());
    db_.reset();
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  fs::path dir_;
  testing::LogCapture logs_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::unique_ptr<connect::Module> module_;
  std::unique_ptr<SplashScreen> screen_;
};

TEST_F(SplashConnectTest, PairsThroughTheCloudAndStartsTheLink) {
  cloud_->AddPairingCode("K7Q2X9", "dev-cloud-5", 42, "Front till");
  base::Signal paired;
  base::CancelContext app = base::WithCancel(base::Background());
  screen_ = NewSplashScreen(
      *module_, nullptr, logs_.Logger(), app.ctx, [&] { paired.Raise(); },
      {.HostName = []() -> base::Result<std::string> { return std::string("host-a"); },
       .OpenURL = [](const std::string&) { return base::OkStatus(); }});
  ASSERT_FALSE(module_->IsPaired());

  gui::testing::FrameRunner fr({1280, 1000});
  const gui::Theme th = components::KitTheme(false);
  auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return screen_->Layout(ctx, th); }); };
  screen_->CodeField().Editor.SetText(" k7q2x9 ");
  frame();
  auto button = TextsOf(fr, "Pair Device");
  ASSERT_EQ(button.size(), 1u);
  fr.Click({(button[0].Bounds.Min.X + button[0].Bounds.Max.X) / 2,
            (button[0].Bounds.Min.Y + button[0].Bounds.Max.Y) / 2});
  frame();
  ASSERT_TRUE(screen_->WaitIdle(30s));
  EXPECT_TRUE(paired.IsRaised());
  EXPECT_EQ(screen_->StatusMsg(), "");

  auto req = cloud_->WaitForRequest("POST", "/v1/public/viza/pair/", 5s);
  ASSERT_TRUE(req);
  const nlohmann::json body = nlohmann::json::parse(req->Body);
  EXPECT_EQ(body["code"], "K7Q2X9");
  EXPECT_EQ(body["hardware_fingerprint"], "till-hw-1");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["arch"], platform::ArchName());
  EXPECT_EQ(body["name"], "host-a");

  EXPECT_TRUE(module_->IsPaired());
  auto creds = module_->AuthStore().Load(base::Background());
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->DeviceID, "dev-cloud-5");
  EXPECT_EQ(creds->StoreID, "42");
  const auto [access, refresh] = cloud_->DeviceTokens("dev-cloud-5");
  EXPECT_EQ(creds->AccessToken, access);
  EXPECT_EQ(creds->RefreshToken, refresh);
  EXPECT_EQ(creds->ExpiresAt - creds->PairedAt, std::chrono::hours(1));
  EXPECT_EQ(module_->DeviceName(), "Front till");
  EXPECT_TRUE(cloud_->WaitForDevice("dev-cloud-5", 10s)) << "the realtime channel started";

  // The tokens are sealed at rest.
  std::string stored;
  ASSERT_THAT(db_->QueryRow(base::Background(), "SELECT access_token FROM viza_auth").Scan(stored),
              IsOk());
  EXPECT_NE(stored, access);

  // A second use of the code is the cloud's 400.
  screen_->CodeField().Editor.SetText("K7Q2X9");
  frame();
  fr.Click({(button[0].Bounds.Min.X + button[0].Bounds.Max.X) / 2,
            (button[0].Bounds.Min.Y + button[0].Bounds.Max.Y) / 2});
  frame();
  ASSERT_TRUE(screen_->WaitIdle(30s));
  EXPECT_THAT(screen_->StatusMsg(), ::testing::StartsWith("That code didn't work."));
  app.cancel();
}

}  // namespace
}  // namespace viza::ui::splash_connect_test
