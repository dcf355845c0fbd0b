/*
 * Checks the module's life from Init to Stop against a fake cloud, together with the back-office
 * links it builds. Orders reach the module by a push over the websocket or by a refresh of the
 * list, and the tests watch the bus for the resulting announcements and count changes. A test sets
 * config and orders first and then calls StartModule, which swaps in fake audio, toasts and a
 * recording link opener before Init. Because deliveries happen in the background, a test waits for
 * a visible effect of one step before it takes the next, and "nothing happened" is checked only
 * after something later has been seen.
 */
#include "internal/modules/incoming_orders/module.h"

#include <thread>

#include "internal/modules/incoming_orders/alert_fixture_test.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::incoming_orders::module_test {
namespace {

using ::testing::ElementsAre;
using ::viza::testing::Eventually;

TEST(VuzurLinkTest, OriginAndPathFromTheAPIBase) {
  struct Case {
    std::string base, store, path, want;
  };
  const Case cases[] = {
      {"https://api.brisko.app", "", "", "https://brisko.app"},
      {"https://api.staging.brisko.app/v1", "7", "orders/x",
       "https://staging.brisko.app/v1/7/orders/x"},
      {"http://127.0.0.1:9000//", "", "/chat/c1", "http://127.0.0.1:9000/chat/c1"},
      {"", "", "", "https://brisko.app"},
      {"ftp://files", "7", "/incoming-orders", "https://brisko.app/7/incoming-orders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    EXPECT_EQ(vuzurLinkFor(c.base, c.store, c.path), c.want);
  }
}

// Leaves module_ null until StartModule, so a test can change the config first or use a module of
// its own.
class ModuleTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    // Watched before any module exists, so not even the earliest announcement can be missed.
    events_->Watch(*bus_, kTopicNewOrders);
    events_->Watch(*bus_, kTopicActionableChanged);
    connect_ = connect::NewModule();
    ASSERT_THAT(connect_->Init(base::Background(), Deps("connect")), IsOk());
  }
  void TearDown() override {
    // Null when a test never built the module, or stopped and released it itself.
    if (module_) {
      EXPECT_THAT(module_->Stop(base::Background()), IsOk());
    }
    module_.reset();
    connect_.reset();
    CloudFixture::TearDown();
  }
  core::ModuleDeps Deps(const char* id) {
    return core::ModuleDeps{.Store = db_,
                            .EventBus = bus_,
                            .Config = cfg_->Sub(id),
                            .Logger = logs_.Logger(),
                            .DeviceID = "dev-1",
                            .AppVersion = "1.2.3"};
  }
  // Options and link opener are set before Init and Start, so the module never runs with the real
  // ones.
  void StartModule() {
    module_ = NewModule(connect_);
    // The alerts sound and toast into fakes: the machine's own audio stack
    // can take seconds to find there is no device, stalling the deliveries.
    module_->SetOptionsForTesting(
        {.Audio = [this] { return std::make_unique<FakeAudioOutput>(audio_); },
         .Toaster = [this] { return std::make_unique<FakeToaster>(toasts_); }});
    // Records the link instead of opening a browser, and reports success to the module.
    module_->SetURLOpenerForTesting([this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return base::OkStatus();
    });
    ASSERT_THAT(module_->Init(base::Background(), Deps("incoming_orders")), IsOk());
    ASSERT_THAT(module_->Start(base::Background()), IsOk());
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<connect::Module> connect_;
  std::shared_ptr<Module> module_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::shared_ptr<AudioLog> audio_ = std::make_shared<AudioLog>();
  std::shared_ptr<ToastLog> toasts_ = std::make_shared<ToastLog>();
};

// Being switched off is not an error: Start succeeds, warns once with the key and file to change,
// and health stays "ok".
TEST_F(ModuleTest, DisabledByConfigStaysIdle) {
  ASSERT_THAT(cfg_->Set("incoming_orders.enabled", false), IsOk());
  StartModule();
  auto warned = logs_.Named("incoming orders module NOT started \u2014 disabled by config");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["key"], "incoming_orders.enabled");
  EXPECT_EQ(warned[0]["config_file"], (dir_ / "viza.toml").string());
  EXPECT_EQ(warned[0]["effect"], "no order alerts, sounds, notifications or tray badge");
  auto health = module_->HealthCheck();
  EXPECT_EQ(health.State, "ok");
  EXPECT_EQ(health.Message, "disabled");
  EXPECT_EQ(module_->Tracker(), nullptr);
  EXPECT_EQ(module_->Service(), nullptr);
  // The cache is there even when idle, unlike the tracker and the service, so screens can still
  // ask for it.
  EXPECT_NE(module_->Cache(), nullptr);
  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  EXPECT_EQ(logs_.Named("incoming orders module stopped").size(), 1u);
  EXPECT_TRUE(cloud_->Requests().empty());
  // Already stopped above. Releasing it here makes TearDown skip its own Stop.
  module_.reset();
}

TEST_F(ModuleTest, NeedsTheCloudLinkAndReportsNotStartedBeforeStart) {
  // A local module without a connect module. Init accepts the null link, and the error comes only
  // from calls that need the cloud, here Start and StoreID.
  Module m(nullptr);
  ASSERT_THAT(m.Init(base::Background(), Deps("incoming_orders")), IsOk());
  auto health = m.HealthCheck();
  EXPECT_EQ(health.State, "degraded");
  EXPECT_EQ(health.Message, "not started");
  EXPECT_THAT(m.Start(base::Background()), ErrorIs(kConnectModuleNotSet));
  EXPECT_THAT(m.StoreID(base::Background()), ErrorIs(kConnectModuleNotSet));
  EXPECT_EQ(m.Tracker(), nullptr);
}

// Follows one module through push, refresh, removal and Stop. Orders that a refresh finds are
// added to the fake's list first, and a push then sets off the refresh.
TEST_F(ModuleTest, AnnouncesEachNewOrderOnceWhicheverPathSeesIt) {
  // Listed before the start, so the first refresh finds it: it is counted but not announced.
  orders_->AddEntry("7", EntryJSON("old", "2026-03-01T09:00:00Z"));
  StartModule();
  // A push sent before the channel is open would have no one to receive it.
  ASSERT_TRUE(orders_->WaitForChannel("7", 10s));
  ASSERT_TRUE(Eventually([&] { return module_->HealthCheck().Message == "websocket connected"; }));
  auto tracker = module_->Tracker();
  ASSERT_NE(tracker, nullptr);
  // Proves that the first refresh is done. Without this wait the check for no announcements could
  // pass simply by being too early.
  ASSERT_TRUE(Eventually([&] { return tracker->Count() == 1; }));
  EXPECT_TRUE(events_->Of(kTopicNewOrders).empty()) << "the first refresh announces nothing";

  // Pushed: announced at once, and the refresh that lists it stays silent.
  const std::string e1 = EntryJSON("e1", "2026-03-01T10:00:00Z");
  // Both listed and pushed, so the module meets the same order on two paths and must announce it
  // once.
  orders_->AddEntry("7", e1);
  ASSERT_THAT(orders_->Push("7", R"({"type":"new_order","entry":)" + e1 + "}"), IsOk());
  ASSERT_TRUE(events_->WaitFor(kTopicNewOrders, 1));
  auto first = events_->Of(kTopicNewOrders)[0];
  EXPECT_EQ(first.Delta, 1);
  ASSERT_NE(first.Entry, nullptr);
  EXPECT_EQ(first.Entry->ID, "e1");

  // Two found by one refresh: one announcement with the later-created one.
  // They appear together, or the refresh that follows the push above could
  // find the first alone.
  orders_->AddEntries(
      "7", {EntryJSON("e2", "2026-03-01T10:05:00Z", true, "pending_acceptance", "chat"),
            EntryJSON("e3", "2026-03-01T10:10:00Z", true, "pending_acceptance", "chat")});
  // Carries no new order itself. It makes the module refresh, and that refresh finds e2 and e3.
  ASSERT_THAT(
      orders_->Push("7", R"({"type":"order_progress","entry_id":"e1","order_status":"ready"})"),
      IsOk());
  ASSERT_TRUE(events_->WaitFor(kTopicNewOrders, 2));
  auto second = events_->Of(kTopicNewOrders)[1];
  EXPECT_EQ(second.Delta, 2);
  // Counts old, e1, e2 and e3, while the delta of 2 covers only the orders new to this refresh.
  EXPECT_EQ(second.Total, 4);
  EXPECT_EQ(second.Channel, "chat");
  ASSERT_NE(second.Entry, nullptr);
  // e3 was created at 10:10 and e2 at 10:05, so the later one represents the pair.
  EXPECT_EQ(second.Entry->ID, "e3");

  // Acted on elsewhere: gone from the tracker; later refreshes stay silent.
  orders_->RemoveEntry("7", "e1");
  ASSERT_THAT(
      orders_->Push("7", R"({"type":"order_acted_on","entry_id":"e1","new_status":"accepted"})"),
      IsOk());
  ASSERT_TRUE(Eventually([&] { return tracker->Count() == 3; }));
  // The removal's own change first, so that the count below is the refresh's.
  ASSERT_TRUE(Eventually([&] {
    auto c = events_->Of(kTopicActionableChanged);
    return !c.empty() && c.back().Count == 3;
  }));
  // Taken once the count has settled at 3. One more change event then shows that the next refresh
  // has run, so the unchanged number of announcements means it stayed silent.
  const size_t changed = events_->Of(kTopicActionableChanged).size();
  ASSERT_THAT(orders_->Push("7", R"({"type":"order_progress","entry_id":"e2"})"), IsOk());
  ASSERT_TRUE(events_->WaitFor(kTopicActionableChanged, changed + 1));
  EXPECT_EQ(events_->Of(kTopicNewOrders).size(), 2u);

  // The prefetcher warmed both lists for the screens.
  ASSERT_TRUE(Eventually([&] {
    // A load can succeed and still hold no page, so result, value and entries are checked in turn
    // until the list has been stored.
    auto page = module_->Cache()->Load(base::Background(), "7", "");
    return page.ok() && page->has_value() && !(*page)->Entries.empty();
  }));

  ASSERT_THAT(module_->Stop(base::Background()), IsOk());
  // Nothing the module subscribed to reaches it after Stop.
  const size_t before = tracker->Count();
  ASSERT_THAT(
      bus_->Publish(base::Background(), kTopicOrderReceived,
                    OrderReceivedPayload{std::make_shared<const IncomingOrderEntry>(*DecodeEntry(
                        *base::ParseJSONValue(EntryJSON("late", "2026-03-01T11:00:00Z"))))}),
      IsOk());
  // The bus hands out what it holds as it stops: had the module still been
  // subscribed, the order would be in the tracker now.
  bus_->Stop();
  EXPECT_EQ(tracker->Count(), before);
  module_.reset();
}

// Links are built from the cloud's base URL and store 7. Ids are escaped, so an id stays one path
// segment whatever it contains.
TEST_F(ModuleTest, BackOfficeLinks) {
  StartModule();
  module_->OpenOrderInVuzur("so/1 2");
  // An empty order id opens nothing, which is why just two links are expected.
  module_->OpenOrderInVuzur("");
  module_->OpenDisplayPanel();
  // Used as it stands, since the fake's address has no "api." in front to drop.
  const std::string origin = cloud_->BaseURL();
  EXPECT_THAT(Opened(), ElementsAre(origin + "/7/orders/so%2F1%202",
                                    origin + "/7/incoming-orders?view=display"));
  EXPECT_EQ(module_->ThreadDeepLink("ch-9"), origin + "/7/chat/ch-9");
  // Slashes and the question mark are escaped, so the dots cannot climb out of the chat path and
  // no query is added.
  EXPECT_EQ(module_->ThreadDeepLink("../../evil?x"), origin + "/7/chat/..%2F..%2Fevil%3Fx");

  // Both the fixture's pairing and the connect module's own are cleared, so that no store is left
  // to build a link for.
  ASSERT_THAT(auth_->Clear(base::Background()), IsOk());
  ASSERT_THAT(connect_->AuthStore().Clear(base::Background()), IsOk());
  module_->OpenDisplayPanel();
  EXPECT_EQ(logs_.Named("cannot open display panel: no store paired").size(), 1u);
  // Still the two links from before: without a store the call logs and opens nothing.
  EXPECT_EQ(Opened().size(), 2u);
  EXPECT_THAT(module_->StoreID(base::Background()), ErrorIs(connect::kNotPaired));
}

}  // namespace
}  // namespace viza::incoming_orders::module_test
