// A paired till (store "7") against the fake cloud, on a real database
// file: the cloud link and the incoming orders module initialised over it,
// started only when a test needs the tracker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/module.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/alert_fixture_test.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/testing/eventually.h"

namespace viza::ui::incoming_screen::testing {

using namespace std::chrono_literals;
using base::testing::IsOk;
using ::viza::incoming_orders::EntryJSON;

// SetUp makes two linked modules on the inherited db_ and bus_: connect_ first, then module_,
// which is created from it. CloudFixture::SetUp has to run before them, since the config path and
// the cloud's address are taken from its members.
class ScreenFixture : public ::viza::incoming_orders::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    connect_ = connect::NewModule();
    ASSERT_THAT(connect_->Init(base::Background(), Deps("connect")), IsOk());
    module_ = ::viza::incoming_orders::NewModule(connect_);
    // The options and the URL opener are set before Init. The factories hand each fake a shared
    // log, audio_ or toasts_, so a test can still read the log once the fake itself is gone.
    module_->SetOptionsForTesting(
        {.Audio =
             [this] { return std::make_unique<::viza::incoming_orders::FakeAudioOutput>(audio_); },
         .Toaster =
             [this] { return std::make_unique<::viza::incoming_orders::FakeToaster>(toasts_); },
         .NoAlertLoops = true});
    // Reports success without opening anything, so a test starts no browser.
    module_->SetURLOpenerForTesting([](const std::string&) { return base::OkStatus(); });
    ASSERT_THAT(module_->Init(base::Background(), Deps("incoming_orders")), IsOk());
  }
  // Takes things down in the reverse order of SetUp: module_ goes before connect_, which it was
  // made from, and the base fixture's members go last because both modules were given them.
  void TearDown() override {
    if (started_) {
      // EXPECT, not ASSERT: a failed Stop must not skip the resets below.
      EXPECT_THAT(module_->Stop(base::Background()), IsOk());
    }
    module_.reset();
    connect_.reset();
    CloudFixture::TearDown();
  }
  // The id picks the module's own config section; everything else is shared by both modules.
  core::ModuleDeps Deps(const char* id) {
    return core::ModuleDeps{.Store = db_,
                            .EventBus = bus_,
                            .Config = cfg_->Sub(id),
                            .Logger = logs_.Logger(),
                            .DeviceID = "dev-1",
                            .AppVersion = "1.2.3"};
  }
  // Runs the module's loops: the tracker exists from here on.
  void StartModule() {
    // On failure ASSERT leaves this helper before started_ is set, so TearDown does not stop a
    // module that never started.
    ASSERT_THAT(module_->Start(base::Background()), IsOk());
    started_ = true;
  }
  void Unpair() { ASSERT_THAT(connect_->AuthStore().Clear(base::Background()), IsOk()); }
  // Pairs the till to another store.
  void PairTo(const std::string& storeID) {
    // Uses the same device id as Deps; the expiry, a day ahead, keeps the token valid for the
    // whole test.
    ASSERT_THAT(connect_->AuthStore().Save(base::Background(), {.DeviceID = "dev-1",
                                                                .StoreID = storeID,
                                                                .AccessToken = "acc-1",
                                                                .RefreshToken = "ref-1",
                                                                .ExpiresAt = base::Now() + 24h,
                                                                .PairedAt = base::Now()}),
                IsOk());
  }
  // Every order call fails.
  void CloudDown() {
    // Device and staff credentials are refused separately, so both need the 503.
    orders_->RefuseDeviceCredential(503);
    orders_->RefuseStaffCredential(503);
  }

  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<connect::Module> connect_;
  std::shared_ptr<::viza::incoming_orders::Module> module_;
  std::shared_ptr<::viza::incoming_orders::AudioLog> audio_ =
      std::make_shared<::viza::incoming_orders::AudioLog>();
  std::shared_ptr<::viza::incoming_orders::ToastLog> toasts_ =
      std::make_shared<::viza::incoming_orders::ToastLog>();
  bool started_ = false;
};

}  // namespace viza::ui::incoming_screen::testing
