// The banner over the real incoming orders Tracker and Service, against the
// fake cloud on loopback and a real database file.
#include "internal/ui/incoming_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/secret.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/incoming_orders/tracker.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/incoming.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::incoming_source_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using components::TextsOf;
using viza::testing::fakecloud::FakeCloud;
using viza::testing::fakecloud::FakeIncomingOrders;

std::string EntryJSON(const std::string& id, const std::string& status, bool unresolved,
                      bool canAck) {
  nlohmann::json j = {
      {"id", id},
      {"reference", "R-" + id},
      {"channel", "chowdeck"},
      {"status", status},
      {"customer_name", "Ada Obi"},
      {"item_count", 2},
      {"total", "12500.50"},
      {"currency", "NGN"},
      {"created_at", base::FormatRFC3339(base::Now() - 30s)},
      {"capabilities",
       {{"is_unresolved", unresolved}, {"can_accept", unresolved}, {"can_acknowledge", canAck}}}};
  return j.dump();
}

class BannerOverCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-banner-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cloud_ = FakeCloud::Start();
    orders_ = std::make_unique<FakeIncomingOrders>(*cloud_);
    auth_ = std::make_unique<connect::AuthStore>(*db_, logs_.Logger());
    ASSERT_THAT(auth_->Save(base::Background(), {.DeviceID = "dev-1",
                                                 .StoreID = "7",
                                                 .AccessToken = "acc-1",
                                                 .RefreshToken = "ref-1",
                                                 .ExpiresAt = base::Now() + 24h,
                                                 .PairedAt = base::Now()}),
                IsOk());
    http_ = std::make_shared<base::HttpClient>(base::HttpClientOptions{.timeout = 10s});
    client_ = std::make_unique<connect::APIClient>(cloud_->BaseURL(), http_, auth_.get(),
                                                   logs_.Logger(), "1.2.3");
    bus_ = events::NewInMemoryBus(1, 64, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    service_ = std::make_shared<incoming_orders::Service>(*client_, logs_.Logger());
    storeID_ = [this](const base::Context& ctx) -> base::Result<std::string> {
      auto creds = auth_->Load(ctx);
      if (!creds.ok()) return creds.error();
      return creds->StoreID;
    };
    tracker_ =
        std::make_shared<incoming_orders::Tracker>(service_.get(), storeID_, bus_, logs_.Logger());
    source_ = NewIncomingOrderSource({.Service = [this] { return service_; },
                                      .Tracker = [this] { return tracker_; },
                                      .StoreID = storeID_});
  }

  void TearDown() override {
    banner_.reset();
    if (bus_) bus_->Stop();
    tracker_.reset();
    service_.reset();
    client_.reset();
    orders_.reset();
    cloud_.reset();
    auth_.reset();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    db_.reset();
    base::secret::SetKeyFileForTesting("");
    std::filesystem::remove_all(dir_);
  }

  void Frame() {
    fr_.Frame([&](gui::Context& ctx) {
      banner_->Layout(ctx, theme_);
      return gui::Dimensions{ctx.Constraints.Max, 0};
    });
  }

  // Runs what the acknowledgements posted until none is running.
  bool Settle() {
    return viza::testing::Eventually([&] {
      frame_.Drain();
      return !banner_->anyBusy();
    });
  }
  static gui::PointF Centre(const gui::RectF& r) {
    return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2};
  }
  gui::PointF At(const std::string& text) {
    auto all = TextsOf(fr_, text);
    if (all.empty()) {
      ADD_FAILURE() << "no text " << text;
      return {};
    }
    return Centre(all[0].Bounds);
  }

  std::filesystem::path dir_;
  viza::testing::LogCapture logs_;
  std::shared_ptr<store::SQLiteStore> db_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakeIncomingOrders> orders_;
  std::unique_ptr<connect::AuthStore> auth_;
  std::shared_ptr<base::HttpClient> http_;
  std::unique_ptr<connect::APIClient> client_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<incoming_orders::Service> service_;
  incoming_orders::StoreIDFunc storeID_;
  std::shared_ptr<incoming_orders::Tracker> tracker_;
  std::shared_ptr<IncomingOrderSource> source_;
  gui::QueuedFrame frame_;
  std::unique_ptr<IncomingBanner> banner_;
  gui::testing::FrameRunner fr_{{1100, 420}};
  gui::Theme theme_ = components::KitTheme(false);
};

TEST_F(BannerOverCloud, AcknowledgesInTheCloudAndDropsTheRow) {
  struct Case {
    const char* name;
    int refuse;  // the device credential's answer; 0 lets it through
    std::string feedback;
    bool error;
    bool removed;
  } cases[] = {
      {"accepted", 0, "R-e1 acknowledged", false, true},
      {"refused", 500, "Couldn't acknowledge R-e1: acknowledge order: ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orders_->AddEntry("7", EntryJSON("e1", "accepted", false, true));
    orders_->AddEntry("7", EntryJSON("e2", "pending_acceptance", true, false));
    tracker_->Refresh(base::Background());
    ASSERT_EQ(tracker_->Entries().size(), 2u);
    banner_ = NewIncomingBanner(source_, bus_, &frame_, logs_.Logger());
    Frame();
    ASSERT_EQ(TextsOf(fr_, "1 order needs your attention  \u00b7  1 to acknowledge").size(), 1u);
    EXPECT_EQ(TextsOf(fr_, "Chowdeck").size(), 2u);
    auto ack = TextsOf(fr_, "Acknowledge");
    ASSERT_EQ(ack.size(), 1u);
    orders_->RefuseDeviceCredential(c.refuse);
    fr_.Click({(ack[0].Bounds.Min.X + ack[0].Bounds.Max.X) / 2,
               (ack[0].Bounds.Min.Y + ack[0].Bounds.Max.Y) / 2});
    Frame();
    ASSERT_TRUE(Settle());
    auto [text, isErr] = banner_->feedback();
    EXPECT_THAT(text, ::testing::StartsWith(c.feedback));
    EXPECT_EQ(isErr, c.error);
    bool gone = true;
    for (const auto& e : tracker_->Entries()) gone &= e.ID != "e1";
    EXPECT_EQ(gone, c.removed);
    if (c.removed) {
      EXPECT_THAT(orders_->Actions(), ::testing::Contains(::testing::StartsWith("acknowledge e1")));
    }
    orders_->RefuseDeviceCredential(0);
    orders_->RemoveEntry("7", "e1");
    orders_->RemoveEntry("7", "e2");
    banner_.reset();
  }
}

// While the cloud holds the answer staff press again, open the order and
// collapse the banner: one acknowledgement is sent, and its failure, which
// no row shows any more, stays on the notice board.
TEST_F(BannerOverCloud, PressesWhileTheCloudHoldsTheAnswer) {
  orders_->AddEntry("7", EntryJSON("e1", "accepted", false, true));
  tracker_->Refresh(base::Background());
  ASSERT_EQ(tracker_->Entries().size(), 1u);
  banner_ = NewIncomingBanner(source_, bus_, &frame_, logs_.Logger());
  int opened = 0;
  banner_->OnOpenPanel = [&] { ++opened; };
  Frame();
  const gui::PointF ack = At("Acknowledge");
  orders_->HoldActions();
  fr_.Click(ack);
  Frame();
  ASSERT_TRUE(banner_->isBusy("e1"));
  auto acknowledgements = [&] {
    int n = 0;
    for (const auto& r : cloud_->Requests()) n += r.Path.ends_with("/e1/acknowledge/");
    return n;
  };
  ASSERT_TRUE(viza::testing::Eventually([&] { return acknowledgements() == 1; }));
  fr_.Click(ack);
  Frame();
  EXPECT_EQ(TextsOf(fr_, "Working\u2026").size(), 1u);
  fr_.Click(At("R-e1"));
  Frame();
  EXPECT_EQ(opened, 1);
  fr_.Click(At("Collapse"));
  Frame();
  Frame();
  ASSERT_TRUE(banner_->HeaderOnly());

  orders_->RefuseDeviceCredential(500);
  orders_->ReleaseActions();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(acknowledgements(), 1);
  ASSERT_EQ(frame_.Notices().Count(), 1u);
  const gui::Notice n = *frame_.Notices().Oldest();
  EXPECT_EQ(n.Source, "Order R-e1");
  EXPECT_THAT(n.Text, ::testing::StartsWith("Acknowledge: acknowledge order: "));
  EXPECT_TRUE(n.Problem);
  EXPECT_EQ(tracker_->Entries().size(), 1u) << "the order still waits";
}

TEST(IncomingSource, AbsentParts) {
  auto src = NewIncomingOrderSource({});
  EXPECT_EQ(src->Service(), nullptr);
  EXPECT_EQ(src->Tracker(), nullptr);
  EXPECT_THAT(src->StoreID(base::Background()),
              base::testing::ErrorIs(incoming_orders::kConnectModuleNotSet));
  EXPECT_EQ(SourceOfModule(nullptr), nullptr);
  auto none =
      NewIncomingOrderSource({.Service = [] { return std::shared_ptr<incoming_orders::Service>(); },
                              .Tracker = [] { return std::shared_ptr<incoming_orders::Tracker>(); },
                              .StoreID = nullptr});
  EXPECT_EQ(none->Service(), nullptr);
  EXPECT_EQ(none->Tracker(), nullptr);
}

}  // namespace
}  // namespace viza::ui::incoming_source_test
