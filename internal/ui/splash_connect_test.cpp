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
#include "internal/testing/eventually.h"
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

// Builds everything below the pairing screen anew for each test: a database file, the fake cloud,
// the configuration, the event bus and the link module that uses them. Each test creates the
// screen itself and leaves it in screen_ for TearDown.
class SplashConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart, and leftovers under the same name
    // are removed before the directory is made.
    dir_ = fs::temp_directory_path() /
           ("viza-splash-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set before the module exists, so that the tokens are sealed with a key from the test's own
    // directory.
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::Store>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cloud_ = testing::fakecloud::FakeCloud::Start();
    cfg_ = config::NewProvider("");
    // The address is known only once the cloud has started, and the module is handed the connect
    // section in Init, so this has to happen between the two.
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

  // Goes from the user side down. The screen is first, since its destructor stops an attempt that
  // may still use the module, then the module goes before the bus, cloud and store it works with.
  // The directory is removed last, after the database in it is closed.
  void TearDown() override {
    screen_.reset();
    frame_.Close();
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

  // Runs the answers posted to the frame until no attempt is running.
  bool Settled() {
    // The outcome of an attempt waits in the queue of frame_ until it is drained. Polling
    // IsPairing alone would never see the end, so each poll drains first.
    return testing::Eventually([&] {
      frame_.Drain();
      return !screen_->IsPairing();
    });
  }

  fs::path dir_;
  gui::QueuedFrame frame_;
  testing::LogCapture logs_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::unique_ptr<connect::Module> module_;
  std::unique_ptr<SplashScreen> screen_;
};

TEST_F(SplashConnectTest, PairsThroughTheCloudAndStartsTheLink) {
  // Registers the code with the answer it earns: the device id, the store and the device name that
  // are looked for in the module after pairing.
  cloud_->AddPairingCode("K7Q2X9", "dev-cloud-5", 42, "Front till");
  // A signal and not a plain flag, because the screen calls onPaired from the attempt's own work
  // and not from the frame.
  base::Signal paired;
  base::CancelContext app = base::WithCancel(base::Background());
  screen_ = NewSplashScreen(
      *module_, frame_, logs_.Logger(), app.ctx, [&] { paired.Raise(); },
      {.HostName = []() -> base::Result<std::string> { return std::string("host-a"); },
       .OpenURL = [](const std::string&) { return base::OkStatus(); }});
  ASSERT_FALSE(module_->IsPaired());

  gui::testing::FrameRunner fr({1280, 1000});
  const gui::Theme th = components::KitTheme(false);
  auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return screen_->Layout(ctx, th); }); };
  // Typed in lower case with blanks around it, so that the K7Q2X9 in the request below proves the
  // code was normalised.
  screen_->CodeField().Editor.SetText(" k7q2x9 ");
  // This frame only places the button. The click is taken by the layout of the next frame, and
  // that starts the attempt.
  frame();
  auto button = TextsOf(fr, "Pair Device");
  ASSERT_EQ(button.size(), 1u);
  fr.Click({(button[0].Bounds.Min.X + button[0].Bounds.Max.X) / 2,
            (button[0].Bounds.Min.Y + button[0].Bounds.Max.Y) / 2});
  frame();
  ASSERT_TRUE(Settled());
  // The callback runs inside the attempt, before its outcome is posted, so the signal is already
  // up when IsPairing turns false.
  EXPECT_TRUE(paired.IsRaised());
  EXPECT_EQ(screen_->StatusMsg(), "");

  auto req = cloud_->WaitForRequest("POST", "/v1/public/viza/pair/", 5s);
  ASSERT_TRUE(req);
  const nlohmann::json body = nlohmann::json::parse(req->Body);
  EXPECT_EQ(body["code"], "K7Q2X9");
  EXPECT_EQ(body["hardware_fingerprint"], "till-hw-1");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["arch"], platform::ArchName());
  // The name field was prefilled from the host name and left alone, so this is what is sent. The
  // cloud answers with another name, and that one is kept by the module.
  EXPECT_EQ(body["name"], "host-a");

  EXPECT_TRUE(module_->IsPaired());
  auto creds = module_->AuthStore().Load(base::Background());
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->DeviceID, "dev-cloud-5");
  EXPECT_EQ(creds->StoreID, "42");
  const auto [access, refresh] = cloud_->DeviceTokens("dev-cloud-5");
  EXPECT_EQ(creds->AccessToken, access);
  EXPECT_EQ(creds->RefreshToken, refresh);
  // Both times come from one reading of the clock, so the difference is exactly an hour and needs
  // no tolerance.
  EXPECT_EQ(creds->ExpiresAt - creds->PairedAt, std::chrono::hours(1));
  EXPECT_EQ(module_->DeviceName(), "Front till");
  EXPECT_TRUE(cloud_->WaitForDevice("dev-cloud-5", 10s)) << "the realtime channel started";

  // The tokens are sealed at rest.
  std::string stored;
  // Reads the column directly, past the AuthStore that returned the plain token above. The raw
  // value has to differ from that token.
  ASSERT_THAT(db_->QueryRow(base::Background(), "SELECT access_token FROM viza_auth").Scan(stored),
              IsOk());
  EXPECT_NE(stored, access);

  // A second use of the code is the cloud's 400.
  screen_->CodeField().Editor.SetText("K7Q2X9");
  frame();
  // The position from the first frame still holds, because the form keeps room for the status line
  // whether or not it has a text.
  fr.Click({(button[0].Bounds.Min.X + button[0].Bounds.Max.X) / 2,
            (button[0].Bounds.Min.Y + button[0].Bounds.Max.Y) / 2});
  frame();
  ASSERT_TRUE(Settled());
  EXPECT_THAT(screen_->StatusMsg(), ::testing::StartsWith("That code didn't work."));
  // The link started after pairing was given this context, so it is cancelled only when the checks
  // are done.
  app.cancel();
}

// The cloud holds its answer to a code while staff type another one: the
// answer is shown as the verdict on the code it was for, never on the one
// now in the field, and the retyped code is not taken as sent.
TEST_F(SplashConnectTest, AnAnswerForACodeStaffRetypedNamesItsCode) {
  const std::string refused =
      "That code didn't work. Pairing codes are single-use and expire after 10 minutes — generate "
      "a fresh one in Brisko Vuzur (Devices → Viza Devices → Pair New Device) and try again.";
  struct Case {
    const char* name;
    std::string retyped;  // empty: the code stays as sent
    std::string status;
  } cases[] = {
      {"retyped", "K7Q2X9", "Code ABCDEF: " + refused},
      {"kept", "", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // asked tells the test that the request has arrived, and held keeps the answer back until the
    // field has been changed. The handler stays registered after the round ends, so it shares
    // ownership of both signals.
    auto held = std::make_shared<base::Signal>();
    auto asked = std::make_shared<base::Signal>();
    cloud_->Handle("POST", "/v1/public/viza/pair/", [held, asked](const auto&) {
      asked->Raise();
      // The wait has a limit, so an assertion that fails before held is raised cannot block the
      // cloud for good.
      held->WaitFor(60s);
      return testing::fakecloud::Reply::JSON(400, R"({"code":"invalid_code"})");
    });
    screen_ = NewSplashScreen(
        *module_, frame_, logs_.Logger(), base::Background(), [] {},
        {.HostName = []() -> base::Result<std::string> { return std::string("host-a"); },
         .OpenURL = [](const std::string&) { return base::OkStatus(); }});
    gui::testing::FrameRunner fr({1280, 1000});
    const gui::Theme th = components::KitTheme(false);
    auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return screen_->Layout(ctx, th); }); };
    screen_->CodeField().Editor.SetText("abcdef");
    frame();
    auto button = TextsOf(fr, "Pair Device");
    ASSERT_EQ(button.size(), 1u);
    const gui::PointF at{(button[0].Bounds.Min.X + button[0].Bounds.Max.X) / 2,
                         (button[0].Bounds.Min.Y + button[0].Bounds.Max.Y) / 2};
    fr.Click(at);
    frame();
    // The field is changed only after the request has arrived, so the code sent is certain to be
    // ABCDEF.
    ASSERT_TRUE(asked->WaitFor(60s)) << "the pairing request never reached the cloud";
    if (!c.retyped.empty()) screen_->CodeField().Editor.SetText(c.retyped);
    // Pressed again while the first code is out: the same attempt.
    fr.Click(at);
    frame();
    // The second press reaches trigger while the attempt is busy and is ignored there, which is
    // also why a single request is counted below.
    EXPECT_EQ(TextsOf(fr, "Pairing...").size(), 1u);
    held->Raise();
    ASSERT_TRUE(Settled());
    // The answer was set while the queue was drained, after the last drawing, so one more frame is
    // needed to put it on the status line.
    frame();
    EXPECT_EQ(screen_->StatusMsg(), c.status);
    EXPECT_EQ(TextsOf(fr, c.status).size(), 1u) << "shown on the status line";
    EXPECT_FALSE(module_->IsPaired());
    const auto sent = cloud_->RequestsTo("POST", "/v1/public/viza/pair/");
    ASSERT_EQ(sent.size(), 1u) << "one request for one attempt";
    EXPECT_EQ(nlohmann::json::parse(sent[0].Body)["code"], "ABCDEF");
    // The next case counts its own single request and builds its own screen, so neither the
    // requests nor the old screen may carry over.
    cloud_->ClearRequests();
    screen_.reset();
  }
}

}  // namespace
}  // namespace viza::ui::splash_connect_test
