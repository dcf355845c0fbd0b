// The window without a toolkit window: what it builds for each set of
// modules, its lifecycle, navigation and keys, the stored window state on a
// real SQLite file, and its handlers over a real bus.
#include "cmd/brisko-viza/app_window.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <thread>

#include "cmd/brisko-viza/screen_table.h"
#include "internal/base/frame_mark.h"
#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/base/textform.h"
#include "internal/config/config.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/prefs.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/incoming_orders/tracker.h"
#include "internal/modules/offline_orders/sync.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/updater/module.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/accounts.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/duties.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/incoming.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/testing/fakecloud/pospay.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/fake_tray.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/incoming_banner.h"
#include "internal/ui/nav_tables_test.h"
#include "internal/ui/panels/checkout/checkout_panel.h"
#include "internal/ui/panels/checkout/customers_panel.h"
#include "internal/ui/panels/checkout/inventory_panel.h"
#include "internal/ui/panels/checkout/offline_orders_panel.h"
#include "internal/ui/panels/checkout/orders_panel.h"
#include "internal/ui/panels/checkout/saved_tabs_panel.h"
#include "internal/ui/panels/duties/panel.h"
#include "internal/ui/panels/print/printers_panel.h"
#include "internal/ui/panels/scale/scale_panel.h"
#include "internal/ui/panels/stripeterminal/card_reader_panel.h"
#include "internal/ui/panels/till/till_panel.h"

namespace viza::entry::app_window_test {
namespace {

namespace fs = std::filesystem;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The window drawn headless, its texts found and pressed by their words.
struct WindowFrames {
  // The runner stands in for a toolkit window of the given size. The window is held by reference,
  // so a test that rebuilds its window needs a new object of this type as well.
  WindowFrames(AppWindow& window, gui::Point size) : w(window), fr(size) {}
  // One call lays the window out once. Find reads what that frame drew, and input given to the
  // runner in between is taken by the next call.
  void Frame() {
    fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  }
  // Matches the whole text, not a part of it, and returns a copy of the first record found, so the
  // result stays usable after further frames. A label that is drawn twice gives the earlier one in
  // the list.
  std::optional<gui::testing::TextRecord> Find(std::string_view s) const {
    for (const auto& t : fr.Texts()) {
      if (t.Text == s) return t;
    }
    return std::nullopt;
  }
  // Clicks the middle of the text and draws the next frame.
  void Press(std::string_view label) {
    // The assertion leaves this method alone, not the test that called it. A caller that must stop
    // on an absent label wraps the call in ASSERT_NO_FATAL_FAILURE.
    auto t = Find(label);
    ASSERT_TRUE(t.has_value()) << label;
    fr.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
    Frame();
  }

  AppWindow& w;
  gui::testing::FrameRunner fr;
};

// Reads like the configuration but cannot be written.
class ReadOnlyProvider final : public config::Provider {
 public:
  // Reads are passed on to the wrapped provider, so a value set on that one is seen here at once.
  // What it lacks is a way to write, and the settings pages are placeholders over it for that
  // reason.
  explicit ReadOnlyProvider(std::shared_ptr<config::Provider> p) : p_(std::move(p)) {}
  config::Value Get(std::string_view k) const override { return p_->Get(k); }
  bool GetBool(std::string_view k) const override { return p_->GetBool(k); }
  double GetFloat(std::string_view k) const override { return p_->GetFloat(k); }
  int64_t GetInt(std::string_view k) const override { return p_->GetInt(k); }
  std::string GetString(std::string_view k) const override { return p_->GetString(k); }
  // The section comes straight from the wrapped provider, without a wrapper of this type around
  // it.
  std::shared_ptr<config::Provider> Sub(std::string_view prefix) const override {
    return p_->Sub(prefix);
  }

 private:
  std::shared_ptr<config::Provider> p_;
};

// A screen that counts its reloads.
class CountingPanel final : public ui::Panel, public ui::Refreshable {
 public:
  // The id serves as the title too. Being Refreshable is what lets the window's reload on showing
  // a screen reach this panel and be counted.
  explicit CountingPanel(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  std::string Icon() const override { return {}; }
  std::string Title() const override { return id_; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme&) override {
    ++layouts;
    // A marker at the screen's origin, to see where it was placed.
    gui::FillShape(*ctx.Ops, gui::Rgb(0x123456), gui::RectShape(gui::RectF{{0, 0}, {4, 4}}));
    // Takes the whole space it is offered, as a real screen would.
    return {ctx.Constraints.Max, 0};
  }
  void Refresh() override { ++refreshes; }
  int refreshes = 0;
  int layouts = 0;

 private:
  std::string id_;
};

// A chooser whose choice the test makes.
class FakeChooser final : public ui::Panel, public ui::ModeChoice {
 public:
  std::string ID() const override { return "fake"; }
  std::string Icon() const override { return {}; }
  std::string Title() const override { return "fake"; }
  // The exchange hands a choice out once and leaves none behind. With choice set to "checkout",
  // the frame that asks first gets "checkout" and the one after it gets nothing, so a mode is not
  // entered again on later frames.
  std::optional<ui::AppMode> TakeChoice() override { return std::exchange(choice, std::nullopt); }
  // Drops a choice not yet taken as well as counting the call, so a test sees both that the window
  // went back to the chooser and that no old choice survives it.
  void Reset() override {
    choice.reset();
    ++resets;
  }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme&) override {
    ++layouts;
    return {ctx.Constraints.Max, 0};
  }
  std::optional<ui::AppMode> choice;
  int resets = 0;
  int layouts = 0;
};

// A timer the test fires.
struct FakeTimers {
  // The cancelled flag is shared between this record and the cancel function given to the window,
  // so a test can still see which timers were called off after the window has dropped its side.
  struct Armed {
    std::chrono::milliseconds d;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  std::vector<Armed> armed;
  AfterFunc Func() {
    // Nothing fires by itself: the callback is kept until a test runs it. Cancelling sets the flag
    // and leaves the entry in the list, so whoever fires the timers has to look at the flag first.
    // The function refers to this object, which must therefore outlive the window.
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      auto c = std::make_shared<bool>(false);
      armed.push_back({d, std::move(fn), c});
      return [c] { *c = true; };
    };
  }
};

// Gives each test a store on a real file, a running bus, a configuration and a fake printer
// driver. Tests fill an AppWindowConfig, pass it to Build, and play the frame themselves through
// Settle or layoutFrame. The window and its services live in the fixture, so TearDown decides the
// order in which everything ends.
class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep runs in parallel processes apart. A
    // directory left by an earlier run under the same name is removed first, so the store starts
    // out without old rows.
    dir_ = fs::temp_directory_path() /
           ("viza-appwindow-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set before the store is opened and before a module exists, so a key they ask for comes from
    // the test's own directory and not from the machine's.
    base::secret::SetKeyFileForTesting((dir_ / "key").string());
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    // The bus writes to the captured log, which is how tests find a record such as "event handler
    // error" for a handler that refused its payload.
    bus_ = events::NewInMemoryBus(2, 256, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    provider_ = config::NewProvider("");
    driver_ = std::make_shared<print::drivers::FakeDriver>();
  }
  void TearDown() override {
    // The order matters. The window holds a reference to the services, so it goes first; then the
    // services, then the modules they were built from, then the bus those publish on, and the
    // store last, since what comes before may still write to it.
    window_.reset();
    services_.reset();
    for (auto& m : modules_) EXPECT_THAT(m->Stop(base::Background()), IsOk());
    modules_.clear();
    bus_->Stop();
    EXPECT_THAT(db_->Close(), IsOk());
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  // Staff "u1" of store "7" signed in on the fake cloud, and a window
  // configuration whose cloud link holds their tokens.
  AppWindowConfig SignedInConfig(testing::fakecloud::FakeCloud& cloud, auth::AuthState& state) {
    // The fake cloud and the client below are given the same two tokens, "id-1" and "sess-1".
    // Change one side alone and the cloud no longer knows the staff member's calls.
    cloud.AddStaffIDToken("id-1");
    cloud.AddStaffSession("sess-1");
    EXPECT_THAT(provider_->Set("connect.base_url", cloud.BaseURL()), IsOk());
    state.SetSession("sess-1", auth::UserInfo{.ID = "u1", .Email = "ana@example.com"},
                     auth::StoreInfo{.ID = "7", .Name = "Corner Shop", .Currency = "NGN"});
    // The base address is set above before this point because Connect initialises the module with
    // the "connect" section, where it reads the setting as "base_url". Setting it afterwards would
    // come too late for that Init.
    AppWindowConfig cfg = Config();
    cfg.ConnectModule = Connect();
    // The token is valid for an hour from now, far longer than a test runs, so no renewal comes in
    // between.
    cfg.ConnectModule->APIClient().SetUserTokenWithExpiry("id-1", base::Now() + 1h);
    cfg.ConnectModule->APIClient().SetSessionToken("sess-1");
    return cfg;
  }
  // The module's void manager (given in `made`), with a cancel of the
  // parked "Tab 1" (its kitchen ticket sent) waiting for a manager.
  void UseVoidsWithATabCancel(checkout::Module& module, std::string storeID,
                              std::shared_ptr<checkout::voids::VoidManager>& made) {
    // The manager is given bare pointers to the store and the bus. It has to be stopped before
    // TearDown closes them, which the tests do through the pointer handed back in `made`.
    checkout::voids::VoidDeps deps;
    deps.StoreID = [storeID] { return storeID; };
    deps.Currency = [] { return std::string("NGN"); };
    deps.Actor = [] { return checkout::voids::VoidActor{"12", "ann@x", "Ann Obi", "cashier"}; };
    std::shared_ptr<checkout::voids::VoidManager> mgr =
        checkout::voids::NewVoidManager(deps, db_.get(), bus_.get(), log_.Logger());
    // Handed out before the first assertion, so the caller holds the manager even if a later step
    // here fails.
    made = mgr;
    ASSERT_THAT(mgr->Restore(base::Background()), IsOk());
    module.UseVoids(mgr);
    checkout::DraftTab tab;
    tab.ID = "tab-1-1";
    tab.Label = "Tab 1";
    // A reference and the fired flag together make this a tab whose kitchen ticket is out. The
    // request below then needs a manager's approval and stays pending, which is what the strip and
    // the centre show.
    tab.Snapshot.StationReference = "client:k1";
    tab.Snapshot.StationFired = true;
    ASSERT_THAT(mgr->RequestTabVoid(base::Background(), "wrong_items", "", tab).Status, IsOk());
  }
  // The parts a window needs without a module in it. Tests add the modules whose effect they look
  // at, and OnClose counts how often the window reports its end.
  AppWindowConfig Config() {
    return AppWindowConfig{.Store = db_,
                           .EventBus = bus_,
                           .Config = provider_,
                           .Logger = log_.Logger(),
                           .LogLevel = std::make_shared<base::LevelVar>(base::Level::kDebug),
                           .Version = "1.2.3",
                           .StartTime = std::chrono::system_clock::now(),
                           .OnClose = [this] { ++closes_; }};
  }
  AppWindowOptions Options() {
    AppWindowOptions o;
    // The window's timers become records in timers_, so a delayed write happens when a test fires
    // it and not after a real wait.
    o.After = timers_.Func();
    // A null value means the window has no such screen. That differs from leaving the option
    // unset, which gives the window's own: the walk over the mode chooser resets the option for
    // exactly that.
    o.ModeScreen = nullptr;
    o.Splash = nullptr;
    o.IncomingBanner = nullptr;
    return o;
  }
  AppWindow& Build(AppWindowConfig cfg) { return Build(std::move(cfg), Options()); }
  // The window with a chooser that answers "checkout" at its first frame.
  AppWindow& BuildInCheckout(const AppWindowConfig& cfg) {
    AppWindowOptions o = Options();
    auto chooser = std::make_shared<FakeChooser>();
    o.ModeScreen = chooser;
    AppWindow& w = Build(cfg, o);
    // Set once the window exists. The window keeps the same chooser object, so the first frame
    // takes the choice and enters checkout; before that frame the window is still in its starting
    // mode.
    chooser->choice = "checkout";
    return w;
  }
  // The services the window runs, built from the same parts as the window
  // (the process entry does the same), then the window over them.
  AppWindow& Build(AppWindowConfig cfg, AppWindowOptions opts) {
    // The old window refers to the old services, so it has to go before they do, and both go
    // before new ones are made over the same store and bus.
    window_.reset();
    services_.reset();
    services_ =
        std::make_unique<WindowServices>(WindowServicesDeps{.Store = cfg.Store,
                                                            .EventBus = cfg.EventBus,
                                                            .Config = cfg.Config,
                                                            .Logger = cfg.Logger,
                                                            .Version = cfg.Version,
                                                            .ConnectModule = cfg.ConnectModule,
                                                            .AuthModule = cfg.AuthModule,
                                                            .CheckoutModule = cfg.CheckoutModule,
                                                            .Driver = driver_,
                                                            .APIPort = 0});
    // cfg is moved from here on, which is why the services above are built first. The window
    // receives the services by reference, so services_ must not be replaced while it lives.
    window_ = std::make_unique<AppWindow>(std::move(cfg), *services_, nullptr, std::move(opts));
    return *window_;
  }

  // Initialises and starts a module over the test's store and bus, with the
  // settings under `section`; the fixture stops it in TearDown.
  void StartModule(const std::shared_ptr<core::Module>& m, std::string_view section) {
    // The module is given its own section of the settings, so what a test sets as "auth.x" is read
    // in the module as "x". Settings must therefore be in place before this call.
    ASSERT_THAT(m->Init(base::Background(), core::ModuleDeps{.Store = db_,
                                                             .EventBus = bus_,
                                                             .Config = provider_->Sub(section),
                                                             .Logger = log_.Logger()}),
                IsOk());
    ASSERT_THAT(m->Start(base::Background()), IsOk());
    // Reached after both steps succeeded: a failed assertion returns earlier, and TearDown then
    // does not stop a module that did not start.
    modules_.push_back(m);
  }

  // Staff signed in with the accounts module running over a fake cloud that
  // holds the sign-out's DELETE until `answer` is raised.
  struct HeldSignOut {
    // One constant for the route that is held and for the requests that are counted, so the two
    // cannot drift apart.
    static constexpr std::string_view kPath = "/v1/api/auth/sessions/current/";
    std::unique_ptr<testing::fakecloud::FakeCloud> cloud;
    // Shared because the route's handler keeps its own copy and may still be waiting on it when
    // the test has left its scope.
    std::shared_ptr<base::Signal> answer = std::make_shared<base::Signal>();
    std::shared_ptr<auth::AuthState> state = auth::NewAuthState();
    std::shared_ptr<auth::Module> accounts;
    AppWindowConfig cfg;
  };
  void StartHeldSignOut(HeldSignOut& h) {
    h.cloud = testing::fakecloud::FakeCloud::Start();
    h.cloud->Handle("DELETE", std::string(HeldSignOut::kPath),
                    [answer = h.answer](const testing::fakecloud::RecordedRequest&) {
                      // The wait has an end so that a test that fails before it raises the signal
                      // does not leave the cloud's request waiting for good.
                      answer->WaitFor(20s);
                      return testing::fakecloud::Reply{.Status = 204, .Body = ""};
                    });
    h.cfg = SignedInConfig(*h.cloud, *h.state);
    // The module and the configuration use the same state and cloud link, so ending the session
    // through the module shows in the state the test looks at.
    h.accounts = auth::NewModule(h.state, nullptr, h.cfg.ConnectModule);
    ASSERT_NO_FATAL_FAILURE(StartModule(h.accounts, "auth"));
    h.cfg.AuthModule = h.accounts;
  }

  // A cloud link initialised over the test's store, unpaired.
  std::shared_ptr<connect::Module> Connect() {
    // The module is initialised but not started, and holds no pairing. A window built with it
    // reports that the till is not paired.
    auto m = std::make_shared<connect::Module>();
    EXPECT_THAT(m->Init(base::Background(), core::ModuleDeps{.Store = db_,
                                                             .EventBus = bus_,
                                                             .Config = provider_->Sub("connect"),
                                                             .Logger = log_.Logger(),
                                                             .DeviceID = "dev-1",
                                                             .AppVersion = "1.2.3"}),
                IsOk());
    modules_.push_back(m);
    return m;
  }

  // Writes the row as an earlier run would have left it. A second call for the same key replaces
  // the value. For what the window reads while it is built, the call has to come before Build.
  void Store(std::string_view key, std::string_view value) {
    ASSERT_THAT(db_->Exec(base::Background(),
                          "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, "
                          "datetime('now'))",
                          std::string(key), std::string(value)),
                IsOk());
  }
  // Absent and unreadable rows both give no value, while a row holding an empty text gives an
  // empty string, so the two cases stay apart in a comparison.
  std::optional<std::string> Stored(std::string_view key) {
    std::string v;
    if (!db_->QueryRow(base::Background(), "SELECT value FROM settings WHERE key = ?",
                       std::string(key))
             .Scan(v)
             .ok()) {
      return std::nullopt;
    }
    return v;
  }

  // Applies what handlers post until pred holds, for at most 30 s (a bound
  // for a loaded machine; a pass takes milliseconds).
  bool Settle(const std::function<bool()>& pred) {
    // Handlers post from bus workers and tasks, and nothing applies those closures until the frame
    // does. Here the test's thread plays that part: each try applies what has arrived and then
    // asks pred, with 2 ms between tries.
    return Eventually(
        [&] {
          window_->applyPosted();
          return pred();
        },
        30s, 2ms);
  }
  // Waits until the log has a record named msg.
  bool Logged(std::string_view msg) {
    // The record may come from a bus worker or a service loop, so the log is asked again until it
    // is there.
    return Eventually([&] { return !log_.Named(msg).empty(); }, 30s, 2ms);
  }

  // Members are destroyed in reverse order, so window_ and services_ at the end go before the
  // timers, bus and store they use. TearDown does the same explicitly and also stops what has to
  // be stopped.
  fs::path dir_;
  testing::LogCapture log_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<config::LayeredProvider> provider_;
  std::shared_ptr<print::drivers::FakeDriver> driver_;
  FakeTimers timers_;
  // Atomic because the window may report its end on whichever thread called shutdown.
  std::atomic<int> closes_{0};
  std::vector<std::shared_ptr<core::Module>> modules_;
  std::unique_ptr<WindowServices> services_;
  std::unique_ptr<AppWindow> window_;
};

// ---- Composition -------------------------------------------------------------

TEST_F(AppWindowTest, WhatIsBuiltFollowsTheModulesPresent) {
  // The three flags say which modules the window gets, and the rest is what must follow from them.
  // Without a cloud link there is nothing to pair, so `paired` is true; with a link that holds no
  // pairing it is false.
  struct Case {
    const char* name;
    bool connect, checkout, incoming;
    std::string firstScreen;
    bool paired;
    bool localServices;
  } cases[] = {
      {"no modules", false, false, false, "dashboard", true, false},
      {"checkout only", false, true, false, "dashboard", true, false},
      {"incoming orders only", false, false, true, "dashboard", true, false},
      {"cloud link, unpaired", true, false, false, "dashboard", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindowConfig cfg = Config();
    if (c.connect) cfg.ConnectModule = Connect();
    // A module that was not initialised is enough here: the test looks at which screens are built,
    // not at what they load.
    if (c.checkout) cfg.CheckoutModule = checkout::New(nullptr, nullptr);
    if (c.incoming) cfg.IncomingOrdersModule = incoming_orders::NewModule(nullptr);
    AppWindow& w = Build(cfg);
    EXPECT_EQ(w.ActiveID(), c.firstScreen);
    EXPECT_EQ(w.IsPaired(), c.paired);
    // The local services need the cloud link and a writable configuration. The fixture's provider
    // is writable, so in this table the link alone decides.
    EXPECT_EQ(w.Services().Hosted().LocalServices, c.localServices);
    EXPECT_EQ(w.Services().Hosted().CloudReceiptHandler, c.connect);
    EXPECT_TRUE(w.Services().Hosted().ReceiptSpooler && w.Services().Hosted().Spooler &&
                w.Services().Hosted().Activity);

    // The ids in the list below are there in every case, either as the real screen or as its
    // placeholder. A caller of PanelFor for one of them therefore need not check the modules
    // first.
    std::vector<std::string> ids = w.PanelIDs();
    for (const char* id :
         {"dashboard", "print_label", "printers", "job_history", "print_shipping", "checkout",
          "orders", "incoming_orders", "inventory", "customers", "duties", "checkout_settings",
          "till", "settings", "scale", "stripe-terminal"}) {
      EXPECT_THAT(ids, Contains(std::string(id)));
    }
    // Saved tabs and offline orders have no placeholder: with a checkout module each is listed
    // once, and without one the id is not there at all.
    EXPECT_EQ(c.checkout, std::ranges::count(ids, std::string("saved_tabs")) == 1);
    EXPECT_EQ(c.checkout, std::ranges::count(ids, std::string("offline_orders")) == 1);
    EXPECT_EQ(w.PanelFor("checkout")->Title(), "Checkout");
    EXPECT_EQ(w.PanelFor("orders")->Title(), "Orders");
    EXPECT_EQ(w.PanelFor("scale")->Title(), "Hardware → Scale");
    EXPECT_EQ(w.PanelFor("stripe-terminal")->Title(), "Hardware → Card Reader");
    // The sell screen with a checkout module, its placeholder without one.
    EXPECT_EQ(dynamic_cast<ui::checkout::CheckoutPanel*>(w.PanelFor("checkout").get()) != nullptr,
              c.checkout);
    EXPECT_EQ(dynamic_cast<ui::PlaceholderPanel*>(w.PanelFor("checkout").get()) != nullptr,
              !c.checkout);
    // The device screens: printers always; scale and card reader with the
    // local services (cloud link, writable configuration).
    EXPECT_NE(dynamic_cast<ui::print::PrintersPanel*>(w.PanelFor("printers").get()), nullptr);
    EXPECT_EQ(dynamic_cast<ui::scale_screen::Panel*>(w.PanelFor("scale").get()) != nullptr,
              c.localServices);
    EXPECT_EQ(dynamic_cast<ui::stripeterminal_screen::Panel*>(
                  w.PanelFor("stripe-terminal").get()) != nullptr,
              c.localServices);
    // The hosting section only with the cloud link: no stations, not
    // distributed.
    gui::testing::FrameRunner fr({1280, 800});
    const gui::Theme th = ui::components::KitTheme(false);
    // The panel is laid out by itself, so it is drawn even in the unpaired case, where the window
    // would put its pairing screen in front.
    fr.Frame([&](gui::Context& ctx) { return w.PanelFor("printers")->Layout(ctx, th); });
    EXPECT_EQ(ui::components::TextsOf(fr, "Station tickets").size(), c.connect ? 1u : 0u);
    EXPECT_EQ(ui::components::TextsOf(fr,
                                      "Every till prints its own orders' station tickets (store "
                                      "setting: not distributed).")
                  .size(),
              c.connect ? 1u : 0u);
    window_.reset();
  }
}

// The sidebar's two tables, built from the screen table, are exactly the
// lists the window shows (items, order, sections, labels, glyphs); each
// place is taken once; every listed screen is registered by an entry; and
// the window's sidebar shows them in both modes.
TEST_F(AppWindowTest, TheSidebarsTablesComeFromTheScreenTable) {
  // The expected rows are kept by hand in the navigation tables' test header. Moving or adding a
  // screen in the screen table means changing them there too.
  const ui::NavTables tables = SidebarTables();
  {
    SCOPED_TRACE("checkout");
    ui::ExpectNavTable(tables.Checkout, ui::CheckoutNavRows());
  }
  {
    SCOPED_TRACE("tools");
    ui::ExpectNavTable(tables.Tools, ui::ToolsNavRows());
  }
  // A pointer to member lets the same checks run over an entry's checkout place and its tools
  // place.
  for (NavPlace ScreenEntry::*place : {&ScreenEntry::Checkout, &ScreenEntry::Tools}) {
    std::set<int> taken;
    for (const ScreenEntry& e : ScreenTable()) {
      SCOPED_TRACE(std::string(e.ID));
      const NavPlace& p = e.*place;
      EXPECT_GE(p.Place, 0);
      // A place of 0 means the entry is not listed in that mode, and then it must not name a
      // section either. Listed entries count from 1 upwards.
      if (p.Place == 0) {
        EXPECT_TRUE(p.Section.empty()) << "a section without a place";
        continue;
      }
      EXPECT_FALSE(p.Section.empty());
      // insert reports false when the place is already in the set, so two screens claiming, say,
      // place 4 of one mode fail here with the number.
      EXPECT_TRUE(taken.insert(p.Place).second) << "place " << p.Place << " twice";
    }
  }

  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  // The window needs the checkout module to have the screens that exist with it alone. Otherwise
  // an entry of the checkout table would have no panel below.
  ASSERT_THAT(cfg.CheckoutModule->Init(base::Background(),
                                       core::ModuleDeps{.Store = db_,
                                                        .EventBus = bus_,
                                                        .Config = provider_->Sub("checkout"),
                                                        .Logger = log_.Logger()}),
              IsOk());
  AppWindow& w = Build(cfg);
  // Turns the sidebar's items into table entries, so the window's live list goes through the same
  // comparison as the table it came from.
  auto shown = [&] {
    std::vector<ui::NavEntry> out;
    for (const ui::NavItem& it : w.Sidebar().Items) {
      out.push_back({it.Section, it.Label, it.PanelID, it.IconData});
    }
    return out;
  };
  // A table entry whose id no screen carries would navigate to an empty page, so both tables are
  // looked up in full.
  for (const auto* table : {&tables.Checkout, &tables.Tools}) {
    for (const ui::NavEntry& it : *table) EXPECT_NE(w.PanelFor(it.PanelID), nullptr) << it.PanelID;
  }
  {
    SCOPED_TRACE("the window in tools");
    // Setting the mode swaps the sidebar's items at once, so no frame is needed before they are
    // read.
    w.setWorkingMode(std::string(ui::kModeTools));
    ui::ExpectNavTable(shown(), ui::ToolsNavRows());
  }
  {
    SCOPED_TRACE("the window in checkout");
    w.setWorkingMode(std::string(ui::kModeCheckout));
    ui::ExpectNavTable(shown(), ui::CheckoutNavRows());
  }
}

// The till screen comes from its own package through its table entry, over
// the cloud link's client and the signed-in state; without the checkout
// and accounts modules and the link it is a placeholder.
TEST_F(AppWindowTest, TheTillScreenIsBuiltByItsEntry) {
  // Beside the empty and the full case, each row leaves out one of the three parts. That shows
  // that two of them are not enough: link and checkout without accounts still give the
  // placeholder.
  struct Case {
    const char* name;
    bool connect, checkout, accounts;
  } cases[] = {
      {"no modules", false, false, false}, {"no cloud link", false, true, true},
      {"no accounts", true, true, false},  {"no checkout", true, false, true},
      {"all three", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindowConfig cfg = Config();
    if (c.connect) cfg.ConnectModule = Connect();
    if (c.checkout) cfg.CheckoutModule = checkout::New(nullptr, nullptr);
    if (c.accounts) cfg.AuthModule = auth::NewModule(auth::NewAuthState(), nullptr, nullptr);
    AppWindow& w = Build(cfg);
    // All three are needed: the client for the calls, the checkout module, and the accounts for
    // who is signed in.
    const bool built = c.connect && c.checkout && c.accounts;
    // The two checks go together: the id holds either the real screen or the placeholder, and not
    // some third type.
    EXPECT_EQ(dynamic_cast<ui::till::TillPanel*>(w.PanelFor("till").get()) != nullptr, built);
    EXPECT_EQ(dynamic_cast<ui::PlaceholderPanel*>(w.PanelFor("till").get()) != nullptr, !built);
    EXPECT_EQ(w.PanelFor("till")->Title(), "Till");
    window_.reset();
  }
}

// Orders needs the checkout module (else its placeholder); the two
// look-ups are always built.
TEST_F(AppWindowTest, TheBackOfficeScreensAreBuiltByTheirEntries) {
  // Both runs use the same expectations for inventory and customers, which need no module to be
  // built. Orders alone changes with the flag.
  for (bool withCheckout : {false, true}) {
    SCOPED_TRACE(withCheckout);
    AppWindowConfig cfg = Config();
    if (withCheckout) cfg.CheckoutModule = checkout::New(nullptr, nullptr);
    AppWindow& w = Build(cfg);
    EXPECT_EQ(dynamic_cast<ui::checkout::OrdersPanel*>(w.PanelFor("orders").get()) != nullptr,
              withCheckout);
    EXPECT_EQ(dynamic_cast<ui::PlaceholderPanel*>(w.PanelFor("orders").get()) != nullptr,
              !withCheckout);
    EXPECT_NE(dynamic_cast<ui::checkout::InventoryPanel*>(w.PanelFor("inventory").get()), nullptr);
    EXPECT_NE(dynamic_cast<ui::checkout::CustomersPanel*>(w.PanelFor("customers").get()), nullptr);
    // Without the screen the offline orders' request only shows the placeholder.
    w.openOfflineOrder("42");
    EXPECT_EQ(w.ActiveID(), "orders");
    window_.reset();
  }
}

// The three screens in the window's frame before the modules started: the
// services they read are not there yet, and each says so instead of failing.
TEST_F(AppWindowTest, TheBackOfficeScreensRunInTheWindowsFrameBeforeTheModulesStart) {
  auto state = auth::NewAuthState();
  // The session is put into the state directly, so the sign-in screen lets the frame through
  // although the accounts module has not started. The screens then meet a signed-in user without
  // services.
  state->SetSession("sess-1", auth::UserInfo{.ID = "u1"},
                    auth::StoreInfo{.ID = "7", .Name = "Corner Shop", .Currency = "NGN"});
  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  cfg.AuthModule = auth::NewModule(state, nullptr, nullptr);
  AppWindow& w = BuildInCheckout(cfg);
  auto* orders = dynamic_cast<ui::checkout::OrdersPanel*>(w.PanelFor("orders").get());
  ASSERT_NE(orders, nullptr);
  gui::testing::FrameRunner fr({1280, 900});
  auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
  auto shows = [&](std::string_view s) {
    return std::ranges::any_of(fr.Texts(), [&](const auto& t) { return t.Text == s; });
  };
  frame();
  w.switchPanel("orders");
  // The predicate draws a frame on each try because a screen's load ends in a posted closure, and
  // its message shows in the frame after that.
  ASSERT_TRUE(Settle([&] {
    frame();
    return shows("Orders unavailable") && shows(ui::checkout::kOrdersNotReady);
  }));
  w.openOfflineOrder("42");
  // The detail view opens at once, before the load has an answer. The failure text then appears in
  // it on a later frame.
  EXPECT_TRUE(orders->ShowingDetail());
  ASSERT_TRUE(Settle([&] {
    frame();
    return shows("Couldn't open this order");
  }));
  // The two look-ups name different reasons in the same state: inventory finds no store, and
  // customers finds nobody signed in.
  w.switchPanel("inventory");
  ASSERT_TRUE(Settle([&] {
    frame();
    return shows("Inventory unavailable") && shows("No store selected");
  }));
  w.switchPanel("customers");
  ASSERT_TRUE(Settle([&] {
    frame();
    return shows("Customers unavailable") && shows("Failed to load customers: not signed in");
  }));
}

// The till screen in the window's frame, against the fake cloud: its home
// view, the "Open Shift" button beside the copy from a card content width
// of 520 dp (the card's content is 24 dp less each side), and an opened
// shift.
TEST_F(AppWindowTest, TheTillScreenRunsInTheWindowsFrame) {
  auto cloud = testing::fakecloud::FakeCloud::Start();
  testing::fakecloud::FakeTill till(*cloud);
  // The register's default float of "50" is what the form must offer later, and the empty shift
  // list is what puts the till on its "No active shift" view.
  till.SetRegisters("7", R"([{"id":"reg-1","register_number":"R1","default_opening_float":"50"}])");
  till.SetMyShifts("7", "[]");
  auto state = auth::NewAuthState();
  AppWindowConfig cfg = SignedInConfig(*cloud, *state);
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  cfg.AuthModule = auth::NewModule(state, nullptr, nullptr);
  AppWindow& w = BuildInCheckout(cfg);
  auto* panel = dynamic_cast<ui::till::TillPanel*>(w.PanelFor("till").get());
  ASSERT_NE(panel, nullptr);

  // Collects every run with the text, since "Open Shift" can be on the screen more than once and
  // the callers choose which one they mean.
  auto texts = [](const gui::testing::FrameRunner& fr, std::string_view s) {
    std::vector<gui::testing::TextRecord> out;
    for (const auto& t : fr.Texts()) {
      if (t.Text == s) out.push_back(t);
    }
    return out;
  };
  // The card: the smallest rounded fill around the copy.
  auto cardWidth = [&](const gui::testing::FrameRunner& fr) {
    // Looks for rounded fills that enclose the copy on all four sides and keeps the narrowest.
    // Wider containers around the card enclose the copy too, so the first match would not do. The
    // result is 0 while the copy is not drawn.
    auto copy = texts(fr, "No active shift");
    float best = 0;
    if (copy.empty()) return best;
    for (const auto& f : fr.Fills()) {
      const gui::RectF& b = f.Bounds;
      if (f.Kind != gui::ShapeKind::kRoundedRect || b.Min.X > copy[0].Bounds.Min.X ||
          b.Min.Y > copy[0].Bounds.Min.Y || b.Max.X < copy[0].Bounds.Max.X ||
          b.Max.Y < copy[0].Bounds.Max.Y) {
        continue;
      }
      if (best == 0 || b.Max.X - b.Min.X < best) best = b.Max.X - b.Min.X;
    }
    return best;
  };
  auto showTill = [&](gui::testing::FrameRunner& fr) {
    auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
    frame();
    w.switchPanel("till");
    // Waiting for the end of loading as well as the text keeps a half-loaded screen from being
    // measured.
    return Settle([&] {
      frame();
      return w.ActiveID() == "till" && !panel->Loading() && !texts(fr, "No active shift").empty();
    });
  };
  // What the window keeps around the card, measured once.
  int around = 0;
  {
    gui::testing::FrameRunner fr({900, 900});
    ASSERT_TRUE(showTill(fr));
    const float card = cardWidth(fr);
    ASSERT_GT(card, 0);
    // The card is 48 dp wider than its content. If a 900 dp window shows a card of 800, `around`
    // is 900 - 800 + 48 = 148. A window of 519 + 148 = 667 then gives a card of 567, which is a
    // content of 519.
    around = 900 - static_cast<int>(card) + 48;
  }
  // One value on each side of the threshold: at 519 the button must still be under the copy, and
  // at 520 it must be beside it.
  for (int content : {519, 520}) {
    SCOPED_TRACE(content);
    gui::testing::FrameRunner fr({content + around, 900});
    ASSERT_TRUE(showTill(fr));
    // Checks that the window's width was converted rightly before the layout is judged by it.
    EXPECT_EQ(cardWidth(fr), content + 48);
    auto copy = texts(fr, "Open a shift to start accepting cash payments.");
    auto button = texts(fr, "Open Shift");
    ASSERT_EQ(copy.size(), 1u);
    ASSERT_EQ(button.size(), 1u);
    // Under the copy means that the button starts below the copy's end. Beside it means that their
    // heights overlap and the button starts right of the copy.
    if (content == 519) {
      EXPECT_GT(button[0].Bounds.Min.Y, copy[0].Bounds.Max.Y) << "under the copy";
    } else {
      EXPECT_LT(button[0].Bounds.Min.Y, copy[0].Bounds.Max.Y) << "beside the copy";
      EXPECT_GT(button[0].Bounds.Min.X, copy[0].Bounds.Max.X);
    }
  }

  // Open a shift on the register's default float.
  gui::testing::FrameRunner fr({1280, 900});
  auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
  auto click = [&](std::string_view label) {
    auto all = texts(fr, label);
    ASSERT_FALSE(all.empty()) << label;
    // Takes the last run drawn with the label, so once the form is open the press goes to the
    // form's button and not to an earlier text that reads the same.
    const gui::RectF b = all.back().Bounds;
    fr.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    frame();
  };
  frame();
  click("Open Shift");
  // The register's default arrives with the load, so the form is submitted once the field shows
  // it. A press before that would send a different float.
  ASSERT_TRUE(Settle([&] {
    frame();
    return panel->FloatField().Text() == "50";
  }));
  click("Open Shift");
  // The request alone is not the end: the screen must also have finished loading and be back on
  // its home view.
  ASSERT_TRUE(Settle([&] {
    frame();
    return !cloud->RequestsTo("POST", "/v1/api/cash-shifts/7/").empty() && !panel->Loading() &&
           panel->View() == "home";
  }));
  // The field holds "50" and the request carries "50.00", so the amount is written out with two
  // decimals on its way to the cloud.
  EXPECT_EQ(cloud->RequestsTo("POST", "/v1/api/cash-shifts/7/").back().Body,
            R"({"cash_register_id":"reg-1","opening_float":"50.00"})");
  // The fake cloud and its till are locals of this test and end before TearDown runs. The window,
  // whose screen calls them, has to go first.
  window_.reset();
}

// The duties panel is the one screen here that is built with and without modules. What differs is
// what it shows, so the run without modules goes on to draw it.
TEST_F(AppWindowTest, TheDutiesScreenIsBuiltByItsEntryWithOrWithoutModules) {
  for (bool modules : {false, true}) {
    SCOPED_TRACE(modules);
    AppWindowConfig cfg = Config();
    if (modules) {
      cfg.ConnectModule = Connect();
      cfg.AuthModule = auth::NewModule(auth::NewAuthState(), nullptr, cfg.ConnectModule);
    }
    AppWindow& w = Build(cfg);
    auto* duties = dynamic_cast<ui::duties::Panel*>(w.PanelFor("duties").get());
    ASSERT_NE(duties, nullptr);
    EXPECT_EQ(w.PanelFor("duties")->Title(), "Duties");
    if (modules) {
      // Unpaired, the window shows the pairing screen instead.
      window_.reset();
      continue;
    }

    // Without the accounts module nobody is signed in: the empty state, no
    // banner.
    gui::testing::FrameRunner fr({1280, 800});
    auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
    frame();
    w.switchPanel("duties");
    // The empty state depends on what the panel finds out about the sign-in, so frames are drawn
    // until it says so.
    ASSERT_TRUE(Settle([&] {
      frame();
      for (const auto& t : fr.Texts()) {
        if (t.Text == "Sign in to view duties") return true;
      }
      return false;
    }));
    // The banner's heading must be absent from the same frame that shows the empty state.
    for (const auto& t : fr.Texts()) EXPECT_NE(t.Text, "Your duties");
    window_.reset();
  }
}

// The duties banner in the window's frame, above the active screen, for a
// signed-in staff member with a running duty; its "View duties" opens the
// screen, whose card opens a hand-over form.
// What the screens' actions leave for staff shows above whichever screen is
// active, oldest first, until dismissed.
TEST_F(AppWindowTest, NoticesShowAboveTheScreenUntilDismissed) {
  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  AppWindow& w = BuildInCheckout(cfg);
  WindowFrames win(w, {1280, 800});
  auto& fr = win.fr;
  auto frame = [&] { win.Frame(); };
  auto find = [&](std::string_view s) { return win.Find(s); };
  frame();
  // The notices are added straight to the window's list, as a screen's action would leave them,
  // and show from the next frame on.
  w.Notices().Add({.Source = "Order #ORD-0001", .Text = "Receipt: printer offline"});
  w.Notices().Add({.Source = "Order #ORD-0002", .Text = "Accept: no answer in time"});
  frame();
  ASSERT_TRUE(find("Receipt: printer offline"));
  // The oldest notice is shown in full with its source, and the ones behind it as a number: two in
  // the list read as the first "and 1 more".
  EXPECT_TRUE(find("Order #ORD-0001 \u00b7 1 more"));
  w.switchPanel("settings");
  frame();
  EXPECT_TRUE(find("Receipt: printer offline")) << "it follows staff to another screen";
  // The list gives what must show after each dismissal: after the first the second notice, and
  // after the second nothing.
  for (std::string next : {"Accept: no answer in time", ""}) {
    auto dismiss = find("Dismiss");
    ASSERT_TRUE(dismiss);
    fr.Click({(dismiss->Bounds.Min.X + dismiss->Bounds.Max.X) / 2,
              (dismiss->Bounds.Min.Y + dismiss->Bounds.Max.Y) / 2});
    frame();
    // One frame takes the click and the next one draws what is left.
    frame();
    if (!next.empty()) {
      EXPECT_TRUE(find(next));
    }
  }
  EXPECT_FALSE(find("Dismiss"));
  EXPECT_EQ(w.Notices().Count(), 0u);
}

// The receipt replayer says once that the cloud refused the till's
// credential; the window shows it as a notice above every screen.
// What staff must learn although no screen of theirs asked: a refused
// receipt-report credential, a sale the last run was placing and queued at
// this start, a device refresh token the cloud no longer takes.
TEST_F(AppWindowTest, WhatTheBackgroundTellsStaffIsANotice) {
  // The topics carry different payloads (two a text, one nothing), so each case brings its own
  // publish call instead of a topic in the table.
  struct Case {
    std::string name;
    std::function<base::Status()> publish;
    std::string text;
  };
  const Case cases[] = {
      {"receipt reports refused",
       [&] {
         return bus_->Publish(base::Background(), offline_orders::kTopicReceiptSyncRefused,
                              std::string(offline_orders::kReceiptSyncRefusedText));
       },
       std::string(offline_orders::kReceiptSyncRefusedText)},
      {"a sale queued at the start",
       [&] {
         return bus_->Publish(base::Background(), checkout::kTopicUnsettledSaleQueued,
                              std::string("OFFLINE-AB12"));
       },
       std::string(checkout::kUnsettledSaleQueuedText)},
      {"device refresh token refused",
       [&] { return bus_->Publish(base::Background(), connect::kTopicDeviceTokenRefused); },
       std::string(connect::kDeviceTokenRefusedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindowConfig cfg = Config();
    cfg.CheckoutModule = checkout::New(nullptr, nullptr);
    // A new window for each case starts with no notices, so the count of one below belongs to this
    // case's event.
    AppWindow& w = BuildInCheckout(cfg);
    ASSERT_THAT(c.publish(), base::testing::IsOk());
    // This waits without applying posted closures: the notice reaches the list from the handler
    // itself, and the frame is needed just to draw it.
    ASSERT_TRUE(Eventually([&] { return w.Notices().Count() == 1; }))
        << w.Notices().Count() << " notices";
    gui::testing::FrameRunner fr({1280, 800});
    fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
    bool shown = false;
    for (const auto& t : fr.Texts()) shown = shown || t.Text == c.text;
    EXPECT_TRUE(shown) << "not drawn: " << c.text;
  }
}

TEST_F(AppWindowTest, TheDutiesBannerSitsAboveTheScreenAndOpensTheDuties) {
  auto cloud = testing::fakecloud::FakeCloud::Start();
  testing::fakecloud::FakeDuties duties(*cloud);
  // Cut to whole seconds before the times are written into the roster.
  const base::Time now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // The duty belongs to "u1", the staff member that SignedInConfig signs in, and runs from an hour
  // ago to five hours ahead. Both are needed for the banner to call it theirs and current.
  nlohmann::json duty = {{"id", "d-mine"},
                         {"kind", "manager_on_duty"},
                         {"user_id", "u1"},
                         {"team_member_id", "tm-1"},
                         {"name", "Ana Bello"},
                         {"starts_at", base::FormatRFC3339(now - 1h)},
                         {"ends_at", base::FormatRFC3339(now + 5h)},
                         {"source", "manual"},
                         {"reason", "Rota"},
                         {"status", "active"},
                         {"revision", 1}};
  duties.SetRoster("7", "Africa/Lagos", nlohmann::json::array({duty}).dump());
  auto state = auth::NewAuthState();
  AppWindowConfig cfg = SignedInConfig(*cloud, *state);
  auto accounts = auth::NewModule(state, nullptr, cfg.ConnectModule);
  // The accounts module is started here, unlike in the tests that only build screens, because the
  // banner has to ask the cloud as the signed-in user.
  ASSERT_NO_FATAL_FAILURE(StartModule(accounts, "auth"));
  cfg.AuthModule = accounts;
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  AppWindow& w = BuildInCheckout(cfg);

  WindowFrames win(w, {1280, 900});
  auto& fr = win.fr;
  auto frame = [&] { win.Frame(); };
  auto find = [&](std::string_view s) { return win.Find(s); };
  auto click = [&](std::string_view label) { win.Press(label); };
  frame();
  // The till screen has nothing to do with duties, so the banner over it shows that it belongs to
  // the window and not to the screen.
  w.switchPanel("till");
  // Both texts must be in one frame, since their positions are compared below.
  ASSERT_TRUE(Settle([&] {
    frame();
    return find("Your duties").has_value() && find("Till").has_value();
  }));
  ASSERT_TRUE(find(ui::duties::kTextNoticeScheduled).has_value());
  // Above the screen's own header, beside the sidebar.
  for (const auto& t : fr.Texts()) {
    // The banner's heading must end above the line where the screen's own title begins.
    if (t.Text == "Your duties") {
      EXPECT_LT(t.Bounds.Max.Y, find("Till")->Bounds.Min.Y);
    }
  }

  click("View duties");
  EXPECT_EQ(w.ActiveID(), "duties");
  // On the duties screen itself the banner steps aside, so the wait ends when the card is there
  // and the banner's heading is gone.
  ASSERT_TRUE(Settle([&] {
    frame();
    return find("Manager on duty · Store").has_value() && !find("Your duties").has_value();
  }));
  EXPECT_TRUE(find("Ana Bello · Your duty · Scheduled now").has_value());
  click("Hand over duty work");
  ASSERT_TRUE(Settle([&] {
    frame();
    return find("Save handover").has_value() &&
           find(
               "No in-progress tasks are linked to this duty. You can save handover notes "
               "without transferring tasks.")
               .has_value();
  }));
  // The sentence about no linked tasks must rest on an answer from the cloud, so the request for
  // the tasks is checked too.
  EXPECT_FALSE(cloud->RequestsTo("GET", "/v1/api/tasks/7/").empty());

  // The stop sequence closes the screen: nothing is due any more.
  auto* screen = dynamic_cast<ui::duties::Panel*>(w.PanelFor("duties").get());
  ASSERT_NE(screen, nullptr);
  // While the screen is open it has a next moment at which it is due. After shutdown the same
  // question must have no answer, or a timer would go on waking a closed screen.
  ASSERT_TRUE(screen->TickAt(base::Now()).has_value());
  w.shutdown();
  EXPECT_FALSE(screen->TickAt(base::Now()).has_value());
  // The fake cloud is a local of this test, so the window goes before it does.
  window_.reset();
}

// Open Tabs comes from its entry with a checkout module; resuming a tab on
// it shows the sell screen with the tab in the cart.
TEST_F(AppWindowTest, OpenTabsResumesATabOnTheSellScreen) {
  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  checkout::CartSnapshot snap;
  checkout::CartItem item;
  item.LineID = "l1";
  item.ProductID = "p1";
  item.Name = "Suya";
  item.UnitPrice = base::Decimal(5);
  item.Quantity = base::Decimal(1);
  snap.Items.push_back(item);
  // The tab is made the way staff make it: a filled cart is parked. That has to happen before the
  // window is drawn, since the test starts at the list.
  cfg.CheckoutModule->Cart().Restore(snap);
  ASSERT_NE(cfg.CheckoutModule->DraftTabs().ParkCurrent(cfg.CheckoutModule->Cart()), "");
  AppWindow& w = BuildInCheckout(cfg);
  ASSERT_NE(dynamic_cast<ui::checkout::SavedTabsPanel*>(w.PanelFor("saved_tabs").get()), nullptr);
  gui::testing::FrameRunner fr({1280, 800});
  // Applies the posted closures before drawing, so the results of tasks show in the very frame
  // that is drawn.
  auto frame = [&] {
    w.applyPosted();
    fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  };
  frame();
  w.switchPanel("saved_tabs");
  frame();
  // Half a second lets the new screen's slide end, so the positions read next are the ones the
  // click will meet.
  fr.Advance(500ms);
  frame();
  ASSERT_EQ(w.ActiveID(), "saved_tabs");
  const auto texts = fr.Texts();
  EXPECT_TRUE(std::ranges::any_of(texts, [](const auto& t) { return t.Text == "1 tab"; }));
  const auto found = std::ranges::find_if(texts, [](const auto& t) { return t.Text == "Tab 1"; });
  ASSERT_NE(found, texts.end());
  const auto& tab = *found;
  fr.Click({(tab.Bounds.Min.X + tab.Bounds.Max.X) / 2, (tab.Bounds.Min.Y + tab.Bounds.Max.Y) / 2});
  frame();
  // The resume follows a read of the saved scan checkout made on a task.
  EXPECT_TRUE(Eventually(
      [&] {
        frame();
        return w.ActiveID() == "checkout";
      },
      60s, 5ms))
      << "still on " << w.ActiveID();
  // Resuming moves the tab rather than copying it: the list is empty afterwards and the lines are
  // in the cart.
  EXPECT_EQ(cfg.CheckoutModule->DraftTabs().Count(), 0);
  EXPECT_FALSE(cfg.CheckoutModule->Cart().IsEmpty());
}

// The sell screen mounts the cancellations strip and centre: a tab cancel
// queued while the till has no cloud shows in the strip, and the strip opens
// the centre with this till's void.
TEST_F(AppWindowTest, TheSellScreensStripOpensTheCancellationsCentre) {
  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  std::shared_ptr<checkout::voids::VoidManager> mgr;
  // The pending cancel is made before the window exists, so the strip has to pick it up from the
  // manager when the screen is first shown.
  ASSERT_NO_FATAL_FAILURE(UseVoidsWithATabCancel(*cfg.CheckoutModule, "s1", mgr));
  AppWindow& w = BuildInCheckout(cfg);
  gui::testing::FrameRunner fr({1400, 900});
  auto frame = [&] {
    w.applyPosted();
    fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  };
  auto find = [&](const std::string& s) -> std::optional<gui::testing::TextRecord> {
    for (const auto& t : fr.Texts()) {
      if (t.Text == s) return t;
    }
    return std::nullopt;
  };
  // The sequence of a frame, the switch, a frame, half a second and another frame brings the sell
  // screen to rest, so that the strip's link can be pressed where it was found.
  frame();
  w.switchPanel("checkout");
  frame();
  fr.Advance(500ms);
  frame();
  ASSERT_EQ(w.ActiveID(), "checkout");
  EXPECT_TRUE(find("Cancel pending approval \u00b7 Tab 1").has_value());
  auto view = find("View  \u203a");
  ASSERT_TRUE(view.has_value());
  fr.Click({(view->Bounds.Min.X + view->Bounds.Max.X) / 2,
            (view->Bounds.Min.Y + view->Bounds.Max.Y) / 2});
  // The first frame takes the click and the second draws the opened centre.
  frame();
  frame();
  EXPECT_TRUE(find("Cancellations").has_value());
  EXPECT_TRUE(find("THIS TILL").has_value());
  EXPECT_TRUE(find("Will ask for approval when back online.").has_value());
  auto close = find("Close");
  ASSERT_TRUE(close.has_value());
  // Move, press and release come in frames of their own, as a real pointer's would, so the button
  // sees the pointer arrive before it is pressed.
  fr.Move({(close->Bounds.Min.X + close->Bounds.Max.X) / 2,
           (close->Bounds.Min.Y + close->Bounds.Max.Y) / 2});
  frame();
  fr.Press({(close->Bounds.Min.X + close->Bounds.Max.X) / 2,
            (close->Bounds.Min.Y + close->Bounds.Max.Y) / 2});
  frame();
  fr.Release({(close->Bounds.Min.X + close->Bounds.Max.X) / 2,
              (close->Bounds.Min.Y + close->Bounds.Max.Y) / 2});
  frame();
  frame();
  EXPECT_FALSE(find("Cancellations").has_value()) << "Close closes the centre";
  // The sell screen reads from the manager, so the window goes first. The manager is then stopped
  // while the store and bus it points to are still open.
  window_.reset();
  mgr->Stop();
}

// With an accounts module but nobody signed in, no screen is active, yet the screens are already
// registered. Looking a screen up by its id works before a mode has been entered.
TEST_F(AppWindowTest, WithAccountsNoScreenIsShownUntilAModeIsEntered) {
  AppWindowConfig cfg = Config();
  cfg.AuthModule = auth::NewModule(nullptr, nullptr, nullptr);
  AppWindow& w = Build(cfg);
  EXPECT_EQ(w.ActiveID(), "");
  EXPECT_NE(w.PanelFor("till"), nullptr);
  EXPECT_EQ(w.PanelFor("till")->Title(), "Till");
}

// Zero and negative settings fall back to 2 workers, 20 retries and 72 mm. A width of 500 mm
// exceeds the 80 mm paper and falls back too, while 4, 7 and 48 are kept. The same worker count
// goes to both spoolers.
TEST_F(AppWindowTest, SpoolerSettingsAndPaperWidth) {
  struct Case {
    const char* name;
    int64_t workers;
    int64_t retries;
    double width;
    int wantWorkers;
    int wantRetries;
    double wantWidth;
  } cases[] = {
      {"defaults", 0, 0, 0, 2, 20, 72},
      {"negative", -3, -1, -1, 2, 20, 72},
      {"set", 4, 7, 48, 4, 7, 48},
      {"wider than the paper", 2, 20, 500, 2, 20, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are written before Build because the spoolers get their configuration when the
    // services are made.
    ASSERT_THAT(provider_->Set("print.spooler_workers", c.workers), IsOk());
    ASSERT_THAT(provider_->Set("print.max_retries", c.retries), IsOk());
    ASSERT_THAT(provider_->Set("print.printable_width_mm", c.width), IsOk());
    AppWindow& w = Build(Config());
    EXPECT_EQ(w.Services().LabelSpooler()->Config().Workers, c.wantWorkers);
    EXPECT_EQ(w.Services().ReceiptSpooler()->Config().Workers, c.wantWorkers);
    EXPECT_EQ(w.Services().ReceiptSpooler()->Config().MaxRetries, c.wantRetries);
    EXPECT_EQ(w.Services().ReceiptSpooler()->DefaultPaper().PrintableWidthMM, c.wantWidth);
    EXPECT_EQ(w.Services().ReceiptSpooler()->DefaultPaper().PaperWidthMM, 80);
    // The add printer form starts from that profile.
    auto* printers = dynamic_cast<ui::print::PrintersPanel*>(w.PanelFor("printers").get());
    ASSERT_NE(printers, nullptr);
    EXPECT_EQ(printers->addReceiptWidth.Text(), base::FormatReal(c.wantWidth));
    EXPECT_EQ(printers->addReceiptDPI.Text(), "300");
    EXPECT_EQ(printers->addReceiptMargin.Text(), "3");
    window_.reset();
  }
}

// An unknown theme name such as "blue" becomes "light". The read-only provider must give the
// window a theme just as the layered one does.
TEST_F(AppWindowTest, AnyProviderBuildsTheWindowAndTheThemeComesFromIt) {
  struct Case {
    const char* name;
    std::shared_ptr<config::Provider> provider;
    const char* theme;
    const char* want;
  } cases[] = {
      {"read-only", std::make_shared<ReadOnlyProvider>(provider_), "dark", "dark"},
      {"layered", provider_, "blue", "light"},
      {"layered light", provider_, "light", "light"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on the layered provider in each case. The read-only one reads through to it, so it sees
    // the same value.
    ASSERT_THAT(provider_->Set("ui.theme", c.theme), IsOk());
    AppWindowConfig cfg = Config();
    cfg.Config = c.provider;
    AppWindow& w = Build(cfg);
    EXPECT_EQ(w.Theme().Mode, c.want);
    // The sidebar keeps its own flag for the dark look, and it has to agree with the theme from
    // the start.
    EXPECT_EQ(w.Sidebar().IsDark, std::string(c.want) == "dark");
    EXPECT_NE(w.PanelFor("settings"), nullptr);
    window_.reset();
  }
}

// ---- Lifecycle -----------------------------------------------------------------

TEST_F(AppWindowTest, ShutdownFromFourThreadsStopsEachServiceOnceAndClosesOnce) {
  AppWindow& w = Build(Config());
  std::thread run([&] { EXPECT_THAT(w.Run(), IsOk()); });
  // Waits until the run has started its services. Stopping earlier would test the path of
  // ShutdownBeforeRunStartsNothing instead.
  ASSERT_TRUE(Logged("printer status polling started"));
  std::vector<std::thread> callers;
  // The four calls overlap, and each has to return. The joins below show that no caller is left
  // waiting for another.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { w.shutdown(); });
  for (auto& t : callers) t.join();
  run.join();
  // A further call after the run has ended must change nothing, so the counts below are still one
  // each.
  w.shutdown();
  EXPECT_EQ(closes_.load(), 1);
  for (const char* msg :
       {"receipt spooler stopped", "print spooler stopped", "printer status polling stopped"}) {
    EXPECT_THAT(log_.Named(msg), SizeIs(1)) << msg;
  }
}

// The request to stop is remembered: Run then returns OK at once without starting a service. The
// window still reports its end once, and as nothing started, no "stopped" record appears either.
TEST_F(AppWindowTest, ShutdownBeforeRunStartsNothing) {
  AppWindow& w = Build(Config());
  w.shutdown();
  w.shutdown();
  EXPECT_THAT(w.Run(), IsOk());
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_THAT(log_.Named("printer status polling started"), IsEmpty());
  EXPECT_THAT(log_.Named("receipt spooler stopped"), IsEmpty());
}

TEST_F(AppWindowTest, TheTraysQuitEndsTheRunAndShowKeepsIt) {
  AppWindow& w = Build(Config());
  auto tray = std::make_unique<gui::testing::FakeTray>();
  // The window takes ownership of the tray, so the bare pointer is kept to drive it. It is valid
  // for as long as the window keeps the tray.
  gui::testing::FakeTray* t = tray.get();
  SetupTray(w, std::move(tray));
  ASSERT_TRUE(t->Started());
  std::vector<std::string> titles;
  // The menu is built once the tray reports it is ready.
  ASSERT_TRUE(Settle([&] {
    titles.clear();
    // Separators are kept in the list as "-", so a title's position here is the item's position in
    // the menu that Click expects.
    for (const auto& e : t->Menu()) titles.push_back(e.Separator ? "-" : e.Title);
    return std::ranges::count(titles, std::string("Quit")) == 1;
  }));
  auto at = [&](std::string_view title) {
    // A title that is not found gives the list's size, which is why the position of "Quit" is
    // compared with it before it is used.
    return size_t(std::ranges::find(titles, title) - titles.begin());
  };
  ASSERT_LT(at("Quit"), titles.size());
  std::thread run([&] { EXPECT_THAT(w.Run(), IsOk()); });
  ASSERT_TRUE(Logged("printer status polling started"));
  // Show comes first: the run has to be still going afterwards, or Quit would have nothing left to
  // end.
  ASSERT_TRUE(t->Click(at("Show")));
  ASSERT_TRUE(t->Click(at("Quit")));
  run.join();  // Run returns only once the shutdown has ended
  EXPECT_EQ(closes_.load(), 1);
  // The tray's end is a step of its own after the run, and it can be asked for when Run has
  // already returned.
  w.TrayEnd();
  EXPECT_TRUE(t->Ended());
}

// ---- Navigation ------------------------------------------------------------------

TEST_F(AppWindowTest, HistoryRecordsVisitsAndDropsTheForwardEntries) {
  AppWindow& w = Build(Config());
  // The first screen of a run without accounts is shown, not recorded.
  w.switchPanel("orders");
  w.switchPanel("till");
  w.switchPanel("orders");
  w.switchPanel("orders");
  // Showing "orders" twice in a row adds one entry, while coming back to it from "till" adds a new
  // one. The position is an index, so three entries end at 2.
  EXPECT_THAT(w.NavHistory(), ElementsAre("orders", "till", "orders"));
  EXPECT_EQ(w.NavPos(), 2);

  // Build replaces the fixture's window, so the earlier reference `w` must not be used from here
  // on. The new window is reached through `v`.
  Build(Config());
  AppWindow& v = *window_;
  // With A, B, C the position is 2. One step back shows B at 1, and showing D from there drops C,
  // which leaves A, B, D.
  for (const char* id : {"A", "B", "C"}) v.switchPanel(id);
  v.navigateBack();
  EXPECT_EQ(v.ActiveID(), "B");
  v.switchPanel("D");
  EXPECT_THAT(v.NavHistory(), ElementsAre("A", "B", "D"));
  // D is the last entry, so a step forward stays on it. Of the three steps back after that, two
  // reach A and the third stays there.
  v.navigateForward();
  EXPECT_EQ(v.ActiveID(), "D");
  v.navigateBack();
  v.navigateBack();
  v.navigateBack();
  EXPECT_EQ(v.ActiveID(), "A");
  EXPECT_EQ(v.NavPos(), 0);
  // An id without a screen still navigates.
  EXPECT_EQ(v.PanelFor("A"), nullptr);
}

TEST_F(AppWindowTest, ShowingTheActiveScreenAgainReloadsItWithoutRestartingTheSlide) {
  AppWindow& w = Build(Config());
  auto panel = std::make_shared<CountingPanel>("counter");
  // A panel registered by the test is shown like the window's own screens, which makes its reloads
  // and its position on the screen visible.
  w.RegisterPanel(panel);
  gui::testing::FrameRunner fr({1280, 800});
  w.switchPanel("counter");
  EXPECT_EQ(panel->refreshes, 1);
  fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  // The left edge of the panel's marker tells where the screen's origin was placed in the last
  // frame.
  auto marker = [&] { return fr.FillsOf(gui::Rgb(0x123456)).at(0).Bounds.Min.X; };
  const float sliding = marker();
  fr.Advance(200ms);
  fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  const float settled = marker();
  EXPECT_FLOAT_EQ(sliding - settled, 8) << "a new screen starts 8 dp to the right";
  // Showing the screen that is already active must reload it, since staff may press its entry to
  // refresh it, but it adds no visit and leaves the screen where it is.
  w.switchPanel("counter");
  EXPECT_EQ(panel->refreshes, 2);
  fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  EXPECT_FLOAT_EQ(marker(), settled);
  EXPECT_THAT(w.NavHistory(), ElementsAre("counter"));
}

// The rows run from the last of A, B, C, so "B" means that the key went back and "C" that it was
// ignored. Extra Shift is accepted with Alt+Left but not with Back, and the bracket works with
// Command but not with Ctrl.
TEST_F(AppWindowTest, GlobalKeysMoveInTheHistoryOnlyInTheWorkingLayout) {
  struct Case {
    const char* name;
    const char* key;
    gui::Modifiers mods;
    const char* want;
  } cases[] = {
      {"Alt+Left", "Left", gui::kModAlt, "B"},
      {"Alt+Shift+Left", "Left", gui::kModAlt | gui::kModShift, "B"},
      {"Left alone", "Left", gui::kModNone, "C"},
      {"Ctrl+[", "[", gui::kModCtrl, "C"},
      {"Command+[", "[", gui::kModCommand, "B"},
      {"Back", "Back", gui::kModNone, "B"},
      {"Back with Shift", "Back", gui::kModShift, "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindow& w = Build(Config());
    for (const char* id : {"A", "B", "C"}) w.switchPanel(id);
    gui::testing::FrameRunner fr({1280, 800});
    // Keys go to what the last frame laid out, so one frame has to come before the key and another
    // after it to take it.
    fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
    fr.Key(c.key, c.mods);
    fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
    EXPECT_EQ(w.ActiveID(), c.want);
    window_.reset();
  }
  // Forward, and a release that counts for nothing.
  AppWindow& w = Build(Config());
  for (const char* id : {"A", "B"}) w.switchPanel(id);
  // Going back first leaves an entry ahead, so the forward key has somewhere to go. The release
  // alone must not use it.
  w.navigateBack();
  gui::testing::FrameRunner fr({1280, 800});
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  fr.KeyRelease("Right", gui::kModAlt);
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ActiveID(), "A");
  fr.Key("Right", gui::kModAlt);
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ActiveID(), "B");
}

TEST_F(AppWindowTest, TheChooserCoversTheWindowAndItsChoiceEntersTheMode) {
  AppWindowOptions o = Options();
  auto chooser = std::make_shared<FakeChooser>();
  o.ModeScreen = chooser;
  AppWindow& w = Build(Config(), o);
  for (const char* id : {"A", "B"}) w.switchPanel(id);
  gui::testing::FrameRunner fr({1280, 800});
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  // The chooser stands in for the whole page, so a frame without a choice draws it once.
  EXPECT_EQ(chooser->layouts, 1);
  fr.Key("Left", gui::kModAlt);
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ActiveID(), "B") << "keys on the chooser do nothing";

  // The frame that takes the choice enters the mode and draws the working layout. The chooser's
  // count therefore stays at the 2 of the frames before.
  chooser->choice = "checkout";
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ModeChosen(), "checkout");
  EXPECT_EQ(w.WorkingMode(), "checkout");
  EXPECT_EQ(w.ActiveID(), "checkout");
  EXPECT_EQ(chooser->layouts, 2);

  // Changing the mode resets the chooser and shows it again. The next choice then leads to the
  // first screen of its own mode, which is the dashboard for tools.
  w.handleChangeMode();
  EXPECT_EQ(chooser->resets, 1);
  chooser->choice = "tools";
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.WorkingMode(), "tools");
  EXPECT_EQ(w.ActiveID(), "dashboard");
  EXPECT_FALSE(w.Sidebar().ShowSwitcher);
}

TEST_F(AppWindowTest, TheSidebarsModeSwitchSticksAndToolsNeverShowsAForeignScreen) {
  AppWindowOptions o = Options();
  auto chooser = std::make_shared<FakeChooser>();
  o.ModeScreen = chooser;
  AppWindow& w = Build(Config(), o);
  gui::testing::FrameRunner fr({1280, 800});
  // A screen of the checkout table is left showing (as after a sign-out).
  w.switchPanel("checkout");
  chooser->choice = "tools";
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ActiveID(), "dashboard");

  // What the window does on a click of the sidebar's mode link.
  w.handleModeSwitch("checkout");
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ModeChosen(), "checkout");
  // The frame after the switch must not fall back to the "tools" that the chooser gave before. The
  // switch replaces the chosen mode too, not just the working one.
  EXPECT_EQ(w.WorkingMode(), "checkout");
  EXPECT_EQ(w.ActiveID(), "checkout");
}

// The sell screen gets the window less the 64-dp rail, its 1-dp divider
// and a 16-dp inset on each side.
TEST_F(AppWindowTest, TheSellScreensCartSideFollowsTheWindowsWidth) {
  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  AppWindow& w = BuildInCheckout(cfg);
  auto* sell = dynamic_cast<ui::checkout::CheckoutPanel*>(w.PanelFor("checkout").get());
  ASSERT_NE(sell, nullptr);
  struct Case {
    int screen, cart;
  };
  // The cart takes two fifths of the screen but not less than 350: 1000 gives 400, 1100 gives 440
  // and 1600 gives 640. At 500 two fifths would be 200, so the lower limit holds.
  for (const Case c : {Case{500, 350}, Case{1000, 400}, Case{1100, 440}, Case{1600, 640}}) {
    SCOPED_TRACE(c.screen);
    // The frame is made wider by what the window keeps for itself, 64 + 1 + 32, so a case of 500
    // is a window of 597.
    gui::testing::FrameRunner fr({c.screen + 64 + 1 + 32, 900});
    for (int i = 0; i < 2; ++i) fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
    ASSERT_EQ(w.ActiveID(), "checkout");
    EXPECT_EQ(sell->CartWidth(), c.cart);
  }
}

TEST_F(AppWindowTest, RevocationSendsTheTillBackToTheChooserAndPairing) {
  AppWindowOptions o = Options();
  auto chooser = std::make_shared<FakeChooser>();
  o.ModeScreen = chooser;
  // The chooser double serves as the pairing screen as well. Its count of layouts tells in which
  // frames the window put it in front.
  auto splash = std::make_shared<FakeChooser>();
  o.Splash = splash;
  AppWindowConfig cfg = Config();
  cfg.ConnectModule = Connect();
  AppWindow& w = Build(cfg, o);
  EXPECT_FALSE(w.IsPaired());
  gui::testing::FrameRunner fr({1280, 800});
  chooser->choice = "tools";
  // The choice is taken first and the pairing screen shows after it, so an unpaired till knows its
  // mode before it is paired.
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(splash->layouts, 1) << "an unpaired till shows the pairing screen in tools mode";
  w.onPaired();
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(splash->layouts, 1);
  EXPECT_EQ(w.ActiveID(), "dashboard");

  ASSERT_THAT(bus_->Publish(base::Background(), connect::kTopicDeviceRevoked), IsOk());
  // The event is handled on a bus worker and its change is posted, so it has to be applied before
  // the window counts as unpaired.
  EXPECT_TRUE(Settle([&] { return !w.IsPaired(); }));
  // Revocation also forgets the chosen mode. Staff pass the chooser again before the pairing
  // screen shows a second time.
  EXPECT_EQ(w.ModeChosen(), "");
  EXPECT_EQ(chooser->resets, 1);
  chooser->choice = "checkout";
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(splash->layouts, 2);
}

// ---- Theme and window state --------------------------------------------------------

TEST_F(AppWindowTest, StoredWindowStateIsRestored) {
  // The expected state is maximised, width, height. A maximised window carries the size 0 by 0. A
  // windowed one without a usable size gets 1024 by 768.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> rows;
    RestoredWindowState want;
    bool discarded;
  } cases[] = {
      {"nothing stored", {}, {true, 0, 0}, false},
      {"too wide, windowed",
       {{"window_width", "5000"}, {"window_height", "900"}, {"window_maximized", "0"}},
       {false, 1024, 768},
       true},
      {"too wide, no state",
       {{"window_width", "5000"}, {"window_height", "900"}},
       {true, 0, 0},
       true},
      {"below the minimum",
       {{"window_width", "900"}, {"window_height", "500"}, {"window_maximized", "0"}},
       {false, 1024, 768},
       false},
      {"a size",
       {{"window_width", "1300"}, {"window_height", "900"}, {"window_maximized", "0"}},
       {false, 1300, 900},
       false},
      {"not a number",
       {{"window_width", "wide"}, {"window_height", "900"}, {"window_maximized", "0"}},
       {false, 1024, 768},
       false},
      {"maximised",
       {{"window_width", "1300"}, {"window_height", "900"}, {"window_maximized", "1"}},
       {true, 0, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of an earlier case would be read by the next window, so they are removed before each
    // one.
    ASSERT_THAT(db_->Exec(base::Background(), "DELETE FROM settings WHERE key LIKE 'window_%'"),
                IsOk());
    for (auto [k, v] : c.rows) Store(k, v);
    // The log grows through the whole test, so the records of this case are the difference from
    // the count taken here. The width of 5000 is reported as corrupt; a size under the minimum or
    // one that is no number is replaced without that record.
    const size_t before = log_.Named("discarding corrupt persisted window size").size();
    AppWindow& w = Build(Config());
    EXPECT_EQ(w.Restored().Maximized, c.want.Maximized);
    EXPECT_EQ(w.Restored().WidthDp, c.want.WidthDp);
    EXPECT_EQ(w.Restored().HeightDp, c.want.HeightDp);
    EXPECT_EQ(log_.Named("discarding corrupt persisted window size").size() - before,
              c.discarded ? 1u : 0u);
    window_.reset();
  }
  auto restored = log_.Named("restored window state");
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored.back()["goos"], "linux");
}

TEST_F(AppWindowTest, TheStoredThemeWinsOverTheConfiguration) {
  struct Case {
    const char* name;
    const char* configured;
    const char* stored;
    const char* want;
  } cases[] = {
      {"stored dark", "light", "dark", "dark"},
      {"stored light", "dark", "light", "light"},
      {"stored blue is ignored", "dark", "blue", "dark"},
      {"stored empty", "dark", "", "dark"},
  };
  // Stored "dark" and "light" replace the configured value. An unknown or empty one leaves it, so
  // a configured "dark" with "blue" stored stays dark.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(provider_->Set("ui.theme", c.configured), IsOk());
    // The row has to be there before Build, which is when the window reads it.
    Store("ui.theme", c.stored);
    AppWindow& w = Build(Config());
    EXPECT_EQ(w.Theme().Mode, c.want);
    EXPECT_EQ(w.Sidebar().IsDark, std::string(c.want) == "dark");
    window_.reset();
  }
}

TEST_F(AppWindowTest, ToggleThemeStoresAndAnnouncesTheModeButLeavesTheConfiguration) {
  // The handler runs on a bus worker while the test reads the list, so both go through the lock.
  std::mutex mu;
  std::vector<std::string> announced;
  auto unsub = bus_->Subscribe(kTopicThemeChanged, [&](const base::Context&, const std::string& m) {
    std::lock_guard lock(mu);
    announced.push_back(m);
    return base::OkStatus();
  });
  AppWindow& w = Build(Config());
  w.toggleTheme();
  EXPECT_EQ(w.Theme().Mode, "dark");
  EXPECT_TRUE(w.Sidebar().IsDark);
  // The theme changes at once but the row is written on a task, so the store is asked repeatedly.
  EXPECT_TRUE(Settle([&] { return Stored("ui.theme") == "dark"; })) << "stored on a task";
  // The toggle stores its choice in the row alone. The configured value stays "light", and it
  // applies again where no row is stored.
  EXPECT_EQ(provider_->GetString("ui.theme"), "light");
  w.toggleTheme();
  EXPECT_TRUE(Settle([&] { return Stored("ui.theme") == "light"; }));
  EXPECT_TRUE(Settle([&] {
    std::lock_guard lock(mu);
    return announced.size() == 2;
  }));
  // The order of the two announcements counts as well: a listener that follows them must end on
  // the mode set last.
  std::lock_guard lock(mu);
  EXPECT_THAT(announced, ElementsAre("dark", "light"));
  unsub();
}

// The settings pages exist only over the writable configuration; through
// the window's frame "Dark" on the settings page switches the window's
// theme, the configuration and the stored row, and is announced.
TEST_F(AppWindowTest, SettingsPagesAreBuiltOverTheWritableConfiguration) {
  {
    AppWindowConfig cfg = Config();
    // The same values as before, but through a provider that cannot be written. The two pages then
    // have nowhere to put a change, and their ids hold placeholders.
    cfg.Config = std::make_shared<ReadOnlyProvider>(provider_);
    AppWindow& w = Build(cfg);
    for (const char* id : {"settings", "checkout_settings"}) {
      SCOPED_TRACE(id);
      EXPECT_NE(dynamic_cast<ui::PlaceholderPanel*>(w.PanelFor(id).get()), nullptr);
    }
    window_.reset();
  }
  std::mutex mu;
  std::vector<std::string> announced;
  auto unsub = bus_->Subscribe(kTopicThemeChanged, [&](const base::Context&, const std::string& m) {
    std::lock_guard lock(mu);
    announced.push_back(m);
    return base::OkStatus();
  });
  AppWindow& w = Build(Config());
  EXPECT_EQ(dynamic_cast<ui::PlaceholderPanel*>(w.PanelFor("settings").get()), nullptr);
  EXPECT_EQ(dynamic_cast<ui::PlaceholderPanel*>(w.PanelFor("checkout_settings").get()), nullptr);
  EXPECT_EQ(w.PanelFor("settings")->Icon(), "settings");

  gui::testing::FrameRunner fr({1280, 800});
  auto frame = [&] {
    w.applyPosted();
    fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  };
  auto centreOf = [&](const std::string& s) {
    for (const auto& t : fr.Texts()) {
      if (t.Text == s)
        return gui::PointF{(t.Bounds.Min.X + t.Bounds.Max.X) / 2,
                           (t.Bounds.Min.Y + t.Bounds.Max.Y) / 2};
    }
    // Records a failure without ending the test and returns the origin, so the click that follows
    // lands on nothing useful.
    ADD_FAILURE() << s;
    return gui::PointF{};
  };
  auto shows = [&](const std::string& s) {
    return std::ranges::any_of(fr.Texts(), [&](const auto& t) { return t.Text == s; });
  };
  w.switchPanel("checkout_settings");
  frame();
  fr.Advance(200ms);
  frame();
  EXPECT_TRUE(shows("Service type picker"));

  w.switchPanel("settings");
  frame();
  fr.Advance(200ms);
  frame();
  EXPECT_TRUE(shows("Device behaviour, appearance, updates, and diagnostics."));
  // The window is light already, so this press changes nothing and announces nothing. That is why
  // a single announcement is expected after "Dark".
  fr.Click(centreOf("Light"));
  frame();
  fr.Click(centreOf("Dark"));
  // The theme changes once its write, off the frame, is in force.
  EXPECT_TRUE(Settle([&] {
    frame();
    return w.Theme().Mode == "dark";
  }));
  EXPECT_EQ(w.Theme().Mode, "dark");
  EXPECT_TRUE(w.Sidebar().IsDark);
  // Unlike toggleTheme, the settings page writes the configuration as well as the stored row, so
  // both are checked.
  EXPECT_EQ(provider_->GetString("ui.theme"), "dark");
  EXPECT_TRUE(Settle([&] { return Stored("ui.theme") == "dark"; }));
  EXPECT_TRUE(Settle([&] {
    std::lock_guard lock(mu);
    return announced.size() == 1;
  }));
  // The handler refers to the lock and the list above, which are locals, so it is removed before
  // they go.
  unsub();
}

TEST_F(AppWindowTest, SizesAreStoredAfterTheyStandStillAndOutOfRangeOnesNever) {
  AppWindow& w = Build(Config());
  // One size has a side too small and the other a side too large. Both are refused before a timer
  // is armed, so no later write can bring them in.
  w.persistSize(150, 700);
  w.persistSize(1200, 4001);
  EXPECT_THAT(timers_.armed, IsEmpty());
  EXPECT_THAT(log_.Named("refusing to persist out-of-range window size"), SizeIs(2));

  // Each new size calls off the timer of the one before and arms its own. Of the three records the
  // first two are cancelled, and the last would write.
  w.persistSize(1000, 700);
  w.persistSize(1100, 750);
  w.persistSize(1234, 777);
  ASSERT_THAT(timers_.armed, SizeIs(3));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(timers_.armed[i].d, 500ms);
    EXPECT_EQ(*timers_.armed[i].cancelled, i < 2) << i;
  }
  EXPECT_EQ(Stored("window_width"), std::nullopt);
  // Fired by hand in place of the 500 ms wait. The write happens within the call, so the rows can
  // be read right after it.
  timers_.armed.back().fn();
  EXPECT_EQ(Stored("window_width"), "1234");
  EXPECT_EQ(Stored("window_height"), "777");

  // The state row follows the state, not every event.
  w.persistMaximized(true);
  EXPECT_TRUE(Settle([&] { return Stored("window_maximized") == "1" && !w.WritingSettings(); }));
  // The stored value is replaced by a marker behind the window's back. Had the second report of
  // the same state been written, the marker would be gone.
  Store("window_maximized", "x");
  w.persistMaximized(true);
  EXPECT_FALSE(w.WritingSettings()) << "nothing to write";
  EXPECT_EQ(Stored("window_maximized"), "x");
  w.persistMaximized(false);
  EXPECT_TRUE(Settle([&] { return Stored("window_maximized") == "0"; }));
}

// The reprint key runs on the frame; the reprint reads and writes the store
// on a task of its own.
TEST_F(AppWindowTest, AReprintOfAReprintCarriesAnotherSuffix) {
  AppWindow& w = Build(Config());
  auto reprint = [&] {
    {
      // The scope covers the key's handler alone, as on the real frame. Waiting for the reprint's
      // task is done outside it.
      base::FrameScope frame;
      w.handleReprintLastReceipt();
    }
    ASSERT_TRUE(Settle([&] { return !w.Reprinting(); }));
  };
  // With no printed receipt in the store there is nothing to repeat, and the request ends in a log
  // record instead of a job.
  reprint();
  EXPECT_THAT(log_.Named("no recent receipt to reprint"), SizeIs(1));

  print::ReceiptPayload sale;
  sale.store_id = "store-1";
  sale.sale_id = "S1";
  sale.store_name = "Corner Shop";
  sale.order_id = "order-S1";
  sale.order_date = "2026-12-15T10:00:00Z";
  sale.currency = "EUR";
  sale.line_items = {print::ReceiptLineItem{"", "Coffee", "1", "2.50", "2.50"}};
  sale.total = "2.50";
  auto ids = w.Services().ReceiptSpooler()->Submit(
      base::Background(),
      print::ReceiptSubmitRequest{.IdempotencyKey = "K", .Payload = sale, .Source = "local"});
  ASSERT_THAT(ids, IsOk());
  print::ReceiptJobRepo repo(*db_);
  // Marking a job as printed makes it the last printed receipt, which is the one the next reprint
  // starts from.
  auto markLastPrinted = [&](std::string_view key) {
    auto job = repo.GetByIdempotencyKey(base::Background(), key);
    ASSERT_THAT(job, IsOk());
    ASSERT_THAT(repo.UpdateStatus(base::Background(), job->ID, print::kReceiptPrinted, ""), IsOk());
  };
  markLastPrinted("K");
  // The key of a reprint is the key of the job it repeats plus ":reprint". So "K" gives
  // "K:reprint", and repeating that gives "K:reprint:reprint", which keeps the keys distinct.
  reprint();
  auto first = repo.GetByIdempotencyKey(base::Background(), "K:reprint");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Source, "local");
  markLastPrinted("K:reprint");
  reprint();
  EXPECT_THAT(repo.GetByIdempotencyKey(base::Background(), "K:reprint:reprint"), IsOk());
  auto logged = log_.Named("reprinting last receipt");
  ASSERT_THAT(logged, SizeIs(2));
  // The second record names the first reprint as its original, and not the sale's own job.
  EXPECT_EQ(logged[1]["original_job"], first->ID);
}

// The mode link's switch keeps the staff member's last mode, written off the
// frame; one still queued when the window goes is written then.
TEST_F(AppWindowTest, TheLastModeIsStoredOffTheFrame) {
  auto cloud = testing::fakecloud::FakeCloud::Start();
  auto state = auth::NewAuthState();
  AppWindowConfig cfg = SignedInConfig(*cloud, *state);
  auto accounts = auth::NewModule(state, nullptr, cfg.ConnectModule);
  ASSERT_NO_FATAL_FAILURE(StartModule(accounts, "auth"));
  cfg.AuthModule = accounts;
  AppWindow& w = Build(cfg);
  // Preferences are kept per staff member, so the key is made from the signed-in user, in the same
  // way as the window makes it.
  const std::string key = auth::PreferenceKey(*state->User());
  auto lastMode = [&] { return accounts->UserPrefs()->Get(base::Background(), key).LastMode; };
  {
    base::FrameScope frame;
    w.handleModeSwitch(ui::AppMode(ui::kModeTools));
  }
  // The write has ended once no settings write is left, and then the stored mode can be read.
  ASSERT_TRUE(Settle([&] { return !w.WritingSettings(); }));
  EXPECT_EQ(lastMode(), "tools");

  {
    base::FrameScope frame;
    w.handleModeSwitch(ui::AppMode(ui::kModeCheckout));
  }
  // No wait this time: the window goes right after the switch, so the write still queued has to be
  // carried out while it ends.
  window_.reset();
  EXPECT_EQ(lastMode(), "checkout");
}

// Sign Out while the network hangs: the frame is not held up, a second press
// is that sign-out, and the session ends once the cloud has answered.
TEST_F(AppWindowTest, SignOutTellsTheCloudOffTheFrame) {
  HeldSignOut h;
  ASSERT_NO_FATAL_FAILURE(StartHeldSignOut(h));
  constexpr std::string_view kPath = HeldSignOut::kPath;
  auto& cloud = h.cloud;
  auto& state = h.state;
  auto& accounts = h.accounts;
  base::Signal& answer = *h.answer;
  AppWindow& w = Build(h.cfg);
  ASSERT_NE(accounts->Service(), nullptr);
  ASSERT_TRUE(state->IsAuthenticated());

  std::atomic<bool> returned{false};
  // The presses run on a thread of their own, so if one of them waited for the cloud the test
  // would see it time out instead of hanging with it.
  std::thread press([&] {
    base::FrameScope frame;
    w.handleSwitchUser();
    // The second press comes while the first sign-out is still open. It has to join that one, as
    // the single DELETE counted at the end shows.
    w.handleSwitchUser();
    returned = true;
  });
  EXPECT_TRUE(Eventually([&] { return returned.load(); }, 10s)) << "the frame went on";
  EXPECT_TRUE(cloud->WaitForRequest("DELETE", kPath, 10s));
  // The local session ends after the cloud's answer, not at the press. The state is therefore
  // checked while the answer is still held back.
  EXPECT_TRUE(state->IsAuthenticated()) << "until the cloud answers";
  // Raised before the join, so that a press that did wait for the cloud would also be let go here.
  answer.Raise();
  press.join();
  EXPECT_TRUE(Settle([&] { return !w.SigningOut() && !state->IsAuthenticated(); }));
  EXPECT_EQ(cloud->RequestsTo("DELETE", kPath).size(), 1u);
}

// The Sign Out link says the sign-out is under way while the cloud holds its
// answer, and a second press of it sends nothing more.
TEST_F(AppWindowTest, SignOutReadsSigningOutWhileTheCloudHoldsIt) {
  HeldSignOut h;
  ASSERT_NO_FATAL_FAILURE(StartHeldSignOut(h));
  constexpr std::string_view kPath = HeldSignOut::kPath;
  auto& cloud = h.cloud;
  auto& state = h.state;
  base::Signal& answer = *h.answer;
  AppWindowConfig& cfg = h.cfg;
  AppWindowOptions o = Options();
  auto chooser = std::make_shared<FakeChooser>();
  o.ModeScreen = chooser;
  AppWindow& w = Build(cfg, o);
  chooser->choice = "tools";
  // Set by hand because the test publishes no sign-in event, and the sidebar would otherwise offer
  // no Sign Out link.
  w.Sidebar().IsLoggedIn = true;

  WindowFrames win(w, {1280, 900});
  auto& fr = win.fr;
  auto frame = [&] { win.Frame(); };
  auto find = [&](std::string_view s) { return win.Find(s); };
  auto press = [&](std::string_view label) { win.Press(label); };
  ASSERT_TRUE(Settle([&] {
    frame();
    return find("Sign Out").has_value();
  }));
  // The screen's slide has to end before the link is pressed.
  fr.Advance(500ms);
  frame();
  ASSERT_NO_FATAL_FAILURE(press("Sign Out"));
  // All of this is read from the one frame that Press draws after its click, so the new text must
  // not wait for the cloud.
  EXPECT_TRUE(w.SigningOut());
  EXPECT_TRUE(find("Signing out\u2026").has_value()) << "the press shows at once";
  EXPECT_FALSE(find("Sign Out").has_value());
  EXPECT_TRUE(cloud->WaitForRequest("DELETE", kPath, 10s));
  fr.Advance(500ms);
  frame();
  // The link stays where it was under its new text, and pressing it again leaves the text as it
  // is.
  ASSERT_NO_FATAL_FAILURE(press("Signing out\u2026"));
  EXPECT_TRUE(find("Signing out\u2026").has_value());
  EXPECT_TRUE(state->IsAuthenticated()) << "until the cloud answers";
  answer.Raise();
  // Drawn while waiting, since the text changes back in a frame after the session has ended.
  EXPECT_TRUE(Settle([&] {
    frame();
    return !w.SigningOut() && !state->IsAuthenticated();
  }));
  EXPECT_FALSE(find("Signing out\u2026").has_value());
  EXPECT_EQ(cloud->RequestsTo("DELETE", kPath).size(), 1u);
}

// ---- Handlers ------------------------------------------------------------------------

TEST(DisplayNameTest, FirstNameAndTheLastNamesFirstCharacter) {
  // The last name is cut to its first character, not its first byte: "Ö" takes two bytes in UTF-8
  // and "王" three. An absent last name leaves no full stop behind, and an absent first name gives
  // the whole last name.
  struct Case {
    const char* first;
    const char* last;
    const char* want;
  } cases[] = {
      {"Ana", "Öztürk", "Ana Ö."}, {"Bo", "Li", "Bo L."},    {"Ana", "", "Ana"},
      {"", "Öztürk", "Öztürk"},    {"Mei", "王", "Mei 王."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(displayName(c.first, c.last), c.want);
  }
}

// The window's own sign-in screen covers the frame until staff are signed
// in, and comes back for a store switch.
TEST_F(AppWindowTest, TheSignInScreenGatesTheFrameAndSwitchesStore) {
  auto state = auth::NewAuthState();
  AppWindowConfig cfg = Config();
  cfg.AuthModule = auth::NewModule(state, nullptr, nullptr);
  AppWindow& w = Build(cfg);
  gui::testing::FrameRunner fr({1280, 800});
  auto shows = [&](std::string_view text) {
    for (const auto& t : fr.Texts()) {
      if (t.Text == text) return true;
    }
    return false;
  };
  // Nobody is signed in, so the sign-in screen takes the frame in place of the working layout.
  fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  EXPECT_TRUE(shows("Sign in"));
  EXPECT_TRUE(shows("Send code"));

  // No event is published: the next frame finds the session in the state itself and lets the
  // working layout through.
  state->SetSession("tok", auth::UserInfo{.ID = "u1", .Email = "ana@example.com"},
                    auth::StoreInfo{.ID = "42", .Name = "Corner Shop"});
  fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  EXPECT_FALSE(shows("Send code"));

  // The module has not started: the switch says so on the store step.
  w.handleSwitchStore();
  // The switch raises the flag at once, and the sign-in screen comes back at its store step
  // although the session still stands.
  EXPECT_TRUE(w.ShowStoreSelector());
  EXPECT_TRUE(Settle([&] {
    fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
    return shows("Sign-in is still starting. Please wait a moment and try again.");
  }));
  EXPECT_TRUE(shows("Select store"));
}

TEST_F(AppWindowTest, SignInShowsTheStaffAndStoreAndAttributesPrints) {
  auto state = auth::NewAuthState();
  AppWindowConfig cfg = Config();
  cfg.AuthModule = auth::NewModule(state, nullptr, nullptr);
  AppWindow& w = Build(cfg);
  // Taken before the sign-in to show that a print made then carries neither staff nor store.
  print::Attribution before = w.Services().PrintActivity()->Capture("local", "", {});
  EXPECT_EQ(before.staff_id, "");
  EXPECT_EQ(before.store_id, "");

  state->SetSession(
      "tok",
      auth::UserInfo{
          .ID = "u1", .Email = "ana@example.com", .FirstName = "Ana", .LastName = "Öztürk"},
      auth::StoreInfo{.ID = "42", .Name = "Corner Shop"});
  // The payload is empty because the handler reads the user and the store from the state. The
  // session must therefore be set before the event is published.
  ASSERT_THAT(
      bus_->Publish(base::Background(), auth::kTopicUserLoggedIn, auth::UserLoggedInPayload{}),
      IsOk());
  EXPECT_TRUE(Settle([&] { return w.Sidebar().IsLoggedIn; }));
  // The sidebar shows the short form, while the print's attribution below carries the full "Ana
  // Öztürk".
  EXPECT_EQ(w.Sidebar().UserName, "Ana Ö.");
  EXPECT_EQ(w.Sidebar().StoreName, "Corner Shop");
  EXPECT_FALSE(w.ShowStoreSelector());

  print::Attribution a = w.Services().PrintActivity()->Capture("local", "", {});
  EXPECT_EQ(a.store_id, "42");
  EXPECT_EQ(a.staff_id, "u1");
  EXPECT_EQ(a.staff_name, "Ana Öztürk");
  // There is no cloud link in this configuration, so there is no device to name either.
  EXPECT_EQ(a.device_id, "");
}

// Stored modes count when both modes are allowed. With one mode allowed that one is taken, even
// against a stored "tools". With neither, the window stays in its starting mode and on the screen
// it showed.
TEST_F(AppWindowTest, PermissionsChooseTheModeAndScreen) {
  struct Case {
    const char* name;
    bool checkout, tools;
    const char* lastMode;
    const char* wantMode;
    const char* wantScreen;
    bool switcher;
  } cases[] = {
      {"both, last tools", true, true, "tools", "tools", "dashboard", true},
      {"both, last checkout", true, true, "checkout", "checkout", "checkout", true},
      {"both, none stored", true, true, "", "checkout", "checkout", true},
      {"checkout only, last tools", true, false, "tools", "checkout", "checkout", false},
      {"tools only", false, true, "checkout", "tools", "dashboard", false},
      {"neither", false, false, "checkout", "tools", "orders", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindow& w = Build(Config());
    // A screen that is the first one of neither mode, so a change of screen shows that the
    // permissions entered a mode.
    w.switchPanel("orders");
    w.applyPermissions(c.checkout, c.tools, c.lastMode);
    EXPECT_EQ(w.WorkingMode(), c.wantMode);
    EXPECT_EQ(w.ActiveID(), c.wantScreen);
    EXPECT_EQ(w.Sidebar().ShowSwitcher, c.switcher);
    window_.reset();
  }
}

TEST_F(AppWindowTest, OfflineSalesWaitingAndFailedMakeTheBadge) {
  // The four sales end as two queued, one syncing and one failed. The waiting count covers queued
  // and syncing, so the badge is 3 + 1 = 4.
  checkout::offline::Repo repo(*db_);
  for (int i = 0; i < 4; ++i) {
    checkout::offline::OfflineOrder o{.IdempotencyKey = "k" + std::to_string(i),
                                      .LocalRef = "L" + std::to_string(i),
                                      .StoreID = "s",
                                      .Payload = "{}"};
    ASSERT_THAT(repo.Enqueue(base::Background(), o), IsOk());
    if (i == 1) {
      ASSERT_THAT(repo.MarkSyncing(base::Background(), o.ID), IsOk());
    }
    if (i == 3) {
      ASSERT_THAT(repo.MarkFailed(base::Background(), o.ID, "refused"), IsOk());
    }
  }
  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  // Initialised over the test's store, where the sales were put, so the window counts the same
  // rows.
  ASSERT_THAT(cfg.CheckoutModule->Init(base::Background(),
                                       core::ModuleDeps{.Store = db_,
                                                        .EventBus = bus_,
                                                        .Config = provider_->Sub("checkout"),
                                                        .Logger = log_.Logger()}),
              IsOk());
  AppWindow& w = Build(cfg);
  // The offline orders entry belongs to the checkout table, so the sidebar has no such item to
  // carry a badge until that mode is set.
  w.setWorkingMode("checkout");
  auto badge = [&] {
    for (const auto& it : w.Sidebar().Items) {
      if (it.PanelID == "offline_orders") return it.Badge;
    }
    // No real badge is -1, so an entry that is not listed is told apart from one without waiting
    // sales.
    return -1;
  };
  ASSERT_THAT(bus_->Publish(base::Background(), checkout::kTopicOfflineOrdersChanged), IsOk());
  EXPECT_TRUE(Settle([&] { return badge() == 4; })) << badge();
}

// The Offline Orders screen from its entry: a change on the bus reloads it
// through the frame's mailbox (no frame drawn), a sale synced while its
// detail is open offers its order, and the jump shows the orders screen.
// Without a cloud link there is no replayer, so no "Sync now".
TEST_F(AppWindowTest, OfflineOrdersReloadOnTheBusAndJumpToTheOrder) {
  checkout::offline::Repo repo(*db_);
  checkout::offline::OfflineOrder failed{
      .IdempotencyKey = "k-f",
      .LocalRef = "OFF-F",
      .StoreID = "s",
      .Payload = R"({"payment":{"payment_methods":[{"amount":"4.00"}]}})"};
  checkout::offline::OfflineOrder queued{
      .IdempotencyKey = "k-q",
      .LocalRef = "OFF-Q",
      .StoreID = "s",
      .Payload = R"({"payment":{"payment_methods":[{"amount":"6.00"}]}})"};
  ASSERT_THAT(repo.Enqueue(base::Background(), failed), IsOk());
  ASSERT_THAT(repo.MarkFailed(base::Background(), failed.ID, "refused"), IsOk());
  ASSERT_THAT(repo.Enqueue(base::Background(), queued), IsOk());
  AppWindowConfig cfg = Config();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  ASSERT_THAT(cfg.CheckoutModule->Init(base::Background(),
                                       core::ModuleDeps{.Store = db_,
                                                        .EventBus = bus_,
                                                        .Config = provider_->Sub("checkout"),
                                                        .Logger = log_.Logger()}),
              IsOk());
  AppWindow& w = BuildInCheckout(cfg);
  // The concrete type is needed to read the panel's rows and state directly. It is kept in a plain
  // pointer, valid as long as the window is.
  auto* panel = dynamic_cast<ui::checkout::OfflineOrdersPanel*>(w.PanelFor("offline_orders").get());
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(panel->OnSyncNow) << "no replayer without the cloud link";
  gui::testing::FrameRunner fr({1280, 800});
  auto frame = [&] {
    w.applyPosted();
    fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  };
  auto shows = [&](std::string_view s) {
    return std::ranges::any_of(fr.Texts(), [&](const auto& t) { return t.Text == s; });
  };
  // Reports an absent text instead of failing, so each caller decides with its own assertion.
  auto click = [&](std::string_view s) {
    const auto texts = fr.Texts();
    const auto t = std::ranges::find_if(texts, [&](const auto& r) { return r.Text == s; });
    if (t == texts.end()) return false;
    fr.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
    return true;
  };
  frame();
  w.switchPanel("offline_orders");
  frame();
  // Time for the slide and the wait for the list's task come before the frame that is read, since
  // the rows arrive from that task.
  fr.Advance(500ms);
  ASSERT_TRUE(Settle([&] { return !panel->working(); })) << "the list is read on a task";
  frame();
  ASSERT_EQ(w.ActiveID(), "offline_orders");
  EXPECT_TRUE(shows("Failed \u2014 needs attention"));
  EXPECT_TRUE(shows("1 failed"));
  EXPECT_TRUE(shows("1 waiting to sync"));
  EXPECT_FALSE(shows("Sync now"));
  // The detail is opened while the sale is still queued, so there is no order to open yet. The
  // link must appear in this same view once the sale is synced.
  ASSERT_TRUE(click("OFF-Q"));
  frame();
  frame();
  EXPECT_TRUE(shows("\u2190 Offline Orders"));
  EXPECT_FALSE(shows("Open order \u2192"));

  // The row is changed first and the event published after it, because the reload reads the store
  // as it is when the event arrives.
  ASSERT_THAT(repo.MarkSynced(base::Background(), queued.ID, "ord-9", "1042", false), IsOk());
  ASSERT_THAT(bus_->Publish(base::Background(), checkout::kTopicOfflineOrdersChanged), IsOk());
  EXPECT_TRUE(Settle([&] {
    // Looks at the panel's rows and draws nothing, which shows that the reload does not depend on
    // a frame.
    return std::ranges::any_of(panel->rows(), [](const auto& r) {
      return r.order.LocalRef == "OFF-Q" && r.order.Status == "synced";
    });
  })) << "reloaded by the handler's post, before any frame";
  frame();
  EXPECT_TRUE(shows("Synced \u00b7 1042"));
  ASSERT_TRUE(click("Open order \u2192"));
  frame();
  EXPECT_EQ(w.ActiveID(), "orders");
  // The jump is an ordinary visit, so the offline orders screen stays in the history and staff can
  // go back to it.
  EXPECT_THAT(w.NavHistory(), Contains("offline_orders"));
}

// Signed in, with the checkout engine started against the fake cloud: the
// offline sale's "Open order →" opens the Orders screen on that very order,
// which asks the cloud for its detail and shows it.
TEST_F(AppWindowTest, OpenOrderOfASyncedOfflineSaleShowsThatOrdersDetail) {
  auto cloud = testing::fakecloud::FakeCloud::Start();
  testing::fakecloud::FakeOrders cloudOrders(*cloud);
  // Two orders are known to the cloud, so that the Orders screen can stand on one of them before
  // the jump asks for the other.
  cloudOrders.SetDetail("ord-9", nlohmann::json{{"id", "ord-9"},
                                                {"order_number", "1042"},
                                                {"status", "completed"},
                                                {"total_price", "6.00"}}
                                     .dump());
  cloudOrders.SetDetail("ord-8", nlohmann::json{{"id", "ord-8"},
                                                {"order_number", "1041"},
                                                {"status", "completed"},
                                                {"total_price", "3.00"}}
                                     .dump());
  checkout::offline::Repo repo(*db_);
  // The sale belongs to store "7", the one SignedInConfig signs in to, and is marked as synced to
  // "ord-9" under the number 1042.
  checkout::offline::OfflineOrder sale{
      .IdempotencyKey = "k-q",
      .LocalRef = "OFF-Q",
      .StoreID = "7",
      .Payload = R"({"payment":{"payment_methods":[{"amount":"6.00"}]}})"};
  ASSERT_THAT(repo.Enqueue(base::Background(), sale), IsOk());
  ASSERT_THAT(repo.MarkSynced(base::Background(), sale.ID, "ord-9", "1042", false), IsOk());
  auto state = auth::NewAuthState();
  AppWindowConfig cfg = SignedInConfig(*cloud, *state);
  auto accounts = auth::NewModule(state, nullptr, cfg.ConnectModule);
  ASSERT_NO_FATAL_FAILURE(StartModule(accounts, "auth"));
  cfg.AuthModule = accounts;
  // Made from the started accounts module and the cloud link, and started after them, so the
  // orders service exists before the window is built.
  auto engine = checkout::New(accounts, cfg.ConnectModule);
  ASSERT_NO_FATAL_FAILURE(StartModule(engine, "checkout"));
  ASSERT_NE(engine->Orders(), nullptr);
  cfg.CheckoutModule = engine;
  AppWindow& w = BuildInCheckout(cfg);
  auto* orders = dynamic_cast<ui::checkout::OrdersPanel*>(w.PanelFor("orders").get());
  ASSERT_NE(orders, nullptr);
  gui::testing::FrameRunner fr({1280, 800});
  auto frame = [&] {
    w.applyPosted();
    fr.Frame([&](gui::Context& c) { return w.layoutFrame(c); });
  };
  auto shows = [&](std::string_view s) {
    return std::ranges::any_of(fr.Texts(), [&](const auto& t) { return t.Text == s; });
  };
  auto click = [&](std::string_view s) {
    const auto texts = fr.Texts();
    const auto t = std::ranges::find_if(texts, [&](const auto& r) { return r.Text == s; });
    if (t == texts.end()) return false;
    fr.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
    return true;
  };
  // The Orders screen shows another order before the jump.
  frame();
  w.switchPanel("orders");
  frame();
  orders->OpenOrder("ord-8");
  // Checks the loaded detail and the drawn number together, because a detail left over from an
  // earlier load could satisfy one of them.
  ASSERT_TRUE(Settle([&] {
    frame();
    return orders->Detail() && orders->Detail()->ID == "ord-8" && shows("#1041");
  }));
  w.switchPanel("offline_orders");
  frame();
  ASSERT_TRUE(Settle([&] {
    frame();
    return shows("OFF-Q");
  }));
  ASSERT_TRUE(click("OFF-Q"));
  frame();
  frame();
  ASSERT_TRUE(shows("Synced \u00b7 1042"));
  ASSERT_TRUE(click("Open order \u2192"));
  frame();
  EXPECT_EQ(w.ActiveID(), "orders");
  EXPECT_TRUE(orders->ShowingDetail());
  // The jump opens the detail view at once, but the content comes with the cloud's answer. The
  // wait ends when the new order is loaded and drawn.
  EXPECT_TRUE(Settle([&] {
    frame();
    return orders->Detail() && orders->Detail()->ID == "ord-9" && shows("#1042");
  })) << "the detail of the synced order, asked for and shown";
  // The order shown before must be gone from the same frame, or staff would read two numbers.
  EXPECT_FALSE(shows("#1041"));
  EXPECT_FALSE(cloud->RequestsTo("GET", "/v1/api/orders/7/order/ord-9/").empty());
}

// With the cloud link the window hands the screen the order replayer's
// manual sync: "Sync now" puts the failed sale back in the queue, and the
// change reaches the screen over the bus.
TEST_F(AppWindowTest, OfflineOrdersSyncNowRequeuesTheFailedSales) {
  checkout::offline::Repo repo(*db_);
  checkout::offline::OfflineOrder failed{
      .IdempotencyKey = "k-f", .LocalRef = "OFF-F", .StoreID = "s", .Payload = "{}"};
  ASSERT_THAT(repo.Enqueue(base::Background(), failed), IsOk());
  ASSERT_THAT(repo.MarkFailed(base::Background(), failed.ID, "refused"), IsOk());
  AppWindowConfig cfg = Config();
  cfg.ConnectModule = Connect();
  cfg.CheckoutModule = checkout::New(nullptr, nullptr);
  ASSERT_THAT(cfg.CheckoutModule->Init(base::Background(),
                                       core::ModuleDeps{.Store = db_,
                                                        .EventBus = bus_,
                                                        .Config = provider_->Sub("checkout"),
                                                        .Logger = log_.Logger()}),
              IsOk());
  AppWindow& w = Build(cfg);
  auto* panel = dynamic_cast<ui::checkout::OfflineOrdersPanel*>(w.PanelFor("offline_orders").get());
  ASSERT_NE(panel, nullptr);
  // The callback is set because the cloud link brings the order replayer; in the test without the
  // link it is empty.
  ASSERT_TRUE(panel->OnSyncNow);
  // Ends the services' loops before the window's stop waits for them, as
  // the window's own run does.
  base::CancelContext run = base::WithCancel(base::Background());
  // A guard and not a call at the end, so that an assertion that returns early still cancels the
  // run.
  struct CancelAtEnd {
    base::CancelFunc cancel;
    ~CancelAtEnd() { cancel(); }
  } cancelAtEnd{run.cancel};
  // The window's own run is not used here, so the services are started directly and the replayer
  // is there to answer the button.
  ASSERT_TRUE(services_->Start(run.ctx));
  gui::testing::FrameRunner fr({1280, 800});
  panel->Refresh();
  ASSERT_TRUE(Settle([&] { return !panel->working(); })) << "the list is read on a task";
  // The panel is laid out on its own with the window's theme, without the window's frame and
  // whatever that would put in front of it.
  fr.Frame([&](gui::Context& c) { return panel->Layout(c, *w.Theme().Theme); });
  const auto texts = fr.Texts();
  const auto sync = std::ranges::find_if(texts, [](const auto& t) { return t.Text == "Sync now"; });
  ASSERT_NE(sync, texts.end());
  fr.Click({(sync->Bounds.Min.X + sync->Bounds.Max.X) / 2,
            (sync->Bounds.Min.Y + sync->Bounds.Max.Y) / 2});
  fr.Frame([&](gui::Context& c) { return panel->Layout(c, *w.Theme().Theme); });
  // The message shows in the frame that took the press. The rows follow later, when the replayer
  // has put the sale back and the event has come round.
  EXPECT_EQ(panel->statusMsg(), "Syncing\u2026 this view updates as sales clear.");
  EXPECT_TRUE(
      Settle([&] { return !panel->rows().empty() && panel->rows()[0].order.Status == "queued"; }));
  EXPECT_TRUE(Logged("requeued failed offline orders for manual sync"));
}

TEST_F(AppWindowTest, ActionableOrdersSetTheBadgeAndOtherPayloadsAreIgnored) {
  AppWindowConfig cfg = Config();
  cfg.IncomingOrdersModule = incoming_orders::NewModule(nullptr);
  AppWindow& w = Build(cfg);
  // Looks the item up by its id rather than its position, so a change in the order of the tools
  // table does not matter here.
  auto badge = [&] {
    for (const auto& it : w.Sidebar().Items) {
      if (it.PanelID == "incoming_orders") return it.Badge;
    }
    return -1;
  };
  ASSERT_THAT(bus_->Publish(base::Background(), incoming_orders::kTopicActionableChanged,
                            incoming_orders::ActionableChangedPayload{.Count = 3}),
              IsOk());
  EXPECT_TRUE(Settle([&] { return badge() == 3; }));
  // A topic with the same name but a text as its payload. The handler expects a struct, so the bus
  // reports an error and the badge keeps its 3.
  const events::Topic<std::string> wrong{"incoming_orders.actionable_changed"};
  ASSERT_THAT(bus_->Publish(base::Background(), wrong, std::string("7")), IsOk());
  ASSERT_TRUE(Logged("event handler error"));
  // Applied once more, so that a change the wrong payload had posted would show in the badge
  // below.
  w.applyPosted();
  EXPECT_EQ(badge(), 3);
}

TEST_F(AppWindowTest, SignOutAndUpdatesReachTheSidebarThroughTheFrame) {
  AppWindowOptions o = Options();
  auto chooser = std::make_shared<FakeChooser>();
  o.ModeScreen = chooser;
  AppWindow& w = Build(Config(), o);
  // The window is first given something to lose: a mode other than tools, a name and a signed-in
  // sidebar.
  w.setWorkingMode("checkout");
  w.Sidebar().UserName = "Ana Ö.";
  w.Sidebar().IsLoggedIn = true;
  ASSERT_THAT(bus_->Publish(base::Background(), auth::kTopicUserLoggedOut), IsOk());
  ASSERT_THAT(
      bus_->Publish(base::Background(), updater::EventUpdateAvailable,
                    updater::UpdateAvailablePayload{.Version = "2.0.0", .FileSizeHuman = "40 MB"}),
      IsOk());
  // Both effects are awaited together, since the two events may be handled on different workers
  // and in either order.
  EXPECT_TRUE(Settle([&] {
    return w.WorkingMode() == "tools" &&
           w.Sidebar().Update.UpdateState == ui::UpdateBannerAvailable;
  }));
  EXPECT_EQ(w.Sidebar().UserName, "");
  EXPECT_FALSE(w.Sidebar().IsLoggedIn);
  EXPECT_EQ(w.Sidebar().Update.UpdateVersion, "2.0.0");
  // The sign-out sends staff back to the chooser once; the update leaves it alone.
  EXPECT_EQ(chooser->resets, 1);
}

TEST_F(AppWindowTest, AHandlerThatRunsAfterTheWindowWentChangesNothing) {
  AppWindowConfig cfg = Config();
  cfg.IncomingOrdersModule = incoming_orders::NewModule(nullptr);
  Build(cfg);
  // The window is gone before the events are published. Its handlers have to be unsubscribed by
  // then, since they would post to a window that no longer exists.
  window_.reset();
  // Nothing is subscribed any more: the event has no handler to reach.
  ASSERT_THAT(bus_->Publish(base::Background(), incoming_orders::kTopicActionableChanged,
                            incoming_orders::ActionableChangedPayload{.Count = 3}),
              IsOk());
  ASSERT_THAT(bus_->Publish(base::Background(), auth::kTopicUserLoggedOut), IsOk());
  // The bus is stopped before the log is read. TearDown stops it a second time, so Stop has to
  // bear being called again.
  bus_->Stop();
  EXPECT_THAT(log_.Named("event handler error"), IsEmpty());
}

// ---- Navigation through the frame ------------------------------------------------

// The centre of a label the last frame drew in the sidebar (the column's
// 272 dp), if it drew one.
std::optional<gui::PointF> SidebarText(const gui::testing::FrameRunner& fr, std::string_view text) {
  for (const auto& t : fr.Texts()) {
    // A screen's title can read the same as its sidebar entry. Asking for the right edge to lie
    // within the expanded column's width leaves the title out.
    if (t.Text == text && t.Bounds.Max.X <= ui::kSidebarExpandedDp) {
      return gui::PointF{(t.Bounds.Min.X + t.Bounds.Max.X) / 2,
                         (t.Bounds.Min.Y + t.Bounds.Max.Y) / 2};
    }
  }
  return std::nullopt;
}
// Returns whether there was something to click, so the caller can assert on it. The click takes
// effect in the next frame.
bool ClickSidebarText(gui::testing::FrameRunner& fr, std::string_view text) {
  std::optional<gui::PointF> at = SidebarText(fr, text);
  if (at) fr.Click(*at);
  return at.has_value();
}

TEST_F(AppWindowTest, ASidebarEntryClickedShowsItsScreenInThatFrame) {
  AppWindow& w = Build(Config());
  gui::testing::FrameRunner fr({1280, 800});
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  // The starting screen is shown but not recorded, which is why the history below holds one entry
  // after the click.
  ASSERT_EQ(w.ActiveID(), "dashboard");
  ASSERT_TRUE(ClickSidebarText(fr, "Job history"));
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ActiveID(), "job_history");
  // An index into the sidebar's items in the tools table, so a change in that table's order
  // changes this number.
  EXPECT_EQ(w.Sidebar().ActiveIndex, 6) << "lit in the frame that took the click";
  EXPECT_THAT(w.NavHistory(), ElementsAre("job_history")) << "the start screen is not a visit";
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.ActiveID(), "job_history");
  EXPECT_EQ(w.WorkingMode(), "tools");
}

// The mode link changes the working and the chosen mode at once, and no
// later frame puts the old mode back.
TEST_F(AppWindowTest, TheSidebarsModeLinkSwitchesTheModeForGood) {
  AppWindow& w = BuildInCheckout(Config());
  gui::testing::FrameRunner fr({1280, 800});
  auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
  frame();
  ASSERT_EQ(w.ActiveID(), "checkout");
  ASSERT_TRUE(w.Sidebar().ShowSwitcher) << "no accounts: both modes";
  w.Sidebar().Collapsed = false;  // the link is in the expanded footer
  frame();

  ASSERT_TRUE(ClickSidebarText(fr, "Tools"));
  frame();
  // The working mode and the chosen one must change together. If just the first changed, a later
  // frame would put the old choice back.
  EXPECT_EQ(w.WorkingMode(), "tools");
  EXPECT_EQ(w.ModeChosen(), "tools");
  EXPECT_EQ(w.ActiveID(), "dashboard");
  EXPECT_EQ(w.Sidebar().Items.front().PanelID, "dashboard");
  EXPECT_FALSE(w.Sidebar().Collapsed);
  EXPECT_TRUE(SidebarText(fr, "Job history")) << "that frame drew the tools table";
  // Two more frames without input show that the new mode lasts.
  for (int i = 0; i < 2; ++i) frame();
  EXPECT_EQ(w.WorkingMode(), "tools");
  EXPECT_EQ(w.ActiveID(), "dashboard");

  // Back into the checkout screen's history entry: shown, nothing of the
  // tools table lit, the mode unchanged.
  fr.Key("Left", gui::kModAlt);
  frame();
  EXPECT_EQ(w.ActiveID(), "checkout");
  // No item of the tools table stands for the checkout screen, and -1 lights none of them.
  EXPECT_EQ(w.Sidebar().ActiveIndex, -1);
  EXPECT_EQ(w.WorkingMode(), "tools");

  ASSERT_TRUE(ClickSidebarText(fr, "Checkout"));
  frame();
  EXPECT_EQ(w.WorkingMode(), "checkout");
  EXPECT_EQ(w.ModeChosen(), "checkout");
  EXPECT_EQ(w.ActiveID(), "checkout");
  // Entering checkout folds the sidebar again, although it was opened by hand before and stayed
  // open in tools.
  EXPECT_TRUE(w.Sidebar().Collapsed);
}

// Permissions pick the working mode until staff have chosen one; a chosen
// mode, and the screen shown in it, stand through the frames after.
TEST_F(AppWindowTest, AFrameAfterThePermissionsKeepsWhatTheyDecided) {
  // The first two rows have no chooser, so the permissions decide. The last two have a choice that
  // goes against the permissions, and there both the mode and the screen have to stay.
  struct Case {
    const char* name;
    const char* chosen;  // empty: no chooser
    bool checkout, tools;
    const char* wantMode;
    const char* wantScreen;
  } cases[] = {
      {"no choice, checkout only", "", true, false, "checkout", "checkout"},
      {"no choice, tools only", "", false, true, "tools", "dashboard"},
      {"tools chosen, checkout only", "tools", true, false, "tools", "printers"},
      {"checkout chosen, tools only", "checkout", false, true, "checkout", "orders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindowOptions o = Options();
    auto chooser = std::make_shared<FakeChooser>();
    // Without a choice the window gets no chooser at all, since one without an answer would cover
    // the window for good.
    if (*c.chosen) o.ModeScreen = chooser;
    AppWindow& w = Build(Config(), o);
    chooser->choice = c.chosen;
    gui::testing::FrameRunner fr({1280, 800});
    auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
    frame();
    // Neither screen is its mode's first one. If the permissions wrongly entered a mode again, the
    // window would jump to the dashboard or the sell screen.
    w.switchPanel(std::string(c.chosen) == "tools" ? "printers" : "orders");
    w.applyPermissions(c.checkout, c.tools, "");
    // A mode could also be put back by a frame after the permissions, so two are drawn before the
    // checks.
    for (int i = 0; i < 2; ++i) frame();
    EXPECT_EQ(w.WorkingMode(), c.wantMode);
    EXPECT_EQ(w.ActiveID(), c.wantScreen);
    EXPECT_EQ(w.Sidebar().Items.front().PanelID,
              c.wantMode == std::string("tools") ? "dashboard" : "checkout");
    // One mode is allowed in each row, so there is nothing to switch between.
    EXPECT_FALSE(w.Sidebar().ShowSwitcher);
    window_.reset();
  }
}

// A choice is entered once the sign-in screen has let it through, so its
// first screen is not shown (nor counted as viewed) behind the sign-in.
TEST_F(AppWindowTest, AChosenModeIsEnteredOnlyPastTheSignIn) {
  auto state = auth::NewAuthState();
  AppWindowConfig cfg = Config();
  cfg.AuthModule = auth::NewModule(state, nullptr, nullptr);
  AppWindow& w = BuildInCheckout(cfg);
  gui::testing::FrameRunner fr({1280, 800});
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  // The choice is kept while the sign-in screen is in front, but it is not entered: no screen is
  // active and the working mode is still the starting one.
  EXPECT_EQ(w.ModeChosen(), "checkout");
  EXPECT_EQ(w.ActiveID(), "");
  EXPECT_EQ(w.WorkingMode(), "tools");

  state->SetSession("tok", auth::UserInfo{.ID = "u1", .Email = "ana@example.com"},
                    auth::StoreInfo{.ID = "42", .Name = "Corner Shop"});
  // The first frame with a session enters the kept choice. The visit is recorded now, and once.
  fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  EXPECT_EQ(w.WorkingMode(), "checkout");
  EXPECT_EQ(w.ActiveID(), "checkout");
  EXPECT_THAT(w.NavHistory(), ElementsAre("checkout"));
}

// ---- Sizes and a layout that holds still -----------------------------------------

// Online orders the banner reads, set by the test.
class ListedOrders final : public ui::IncomingOrderTracker {
 public:
  // Returns a copy under the lock, so the banner can go on reading its list while a test sets
  // another one.
  std::vector<ui::IncomingOrderEntry> Entries() const override {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Taking an order out does nothing here: the list changes through Set alone, so the number of
  // orders stays what the test asked for.
  void Remove(std::string_view) override {}
  void Set(std::vector<ui::IncomingOrderEntry> es) {
    std::lock_guard lock(mu_);
    entries_ = std::move(es);
  }

 private:
  mutable std::mutex mu_;
  std::vector<ui::IncomingOrderEntry> entries_;
};

// There is no service behind it, so the banner can show orders but has none to act through. The
// tests hold `listed` to change what is waiting, and the store is the one the staff member is
// signed in to.
class OrdersSource final : public ui::IncomingOrderSource {
 public:
  std::shared_ptr<ListedOrders> listed = std::make_shared<ListedOrders>();
  std::shared_ptr<ui::IncomingOrderService> Service() override { return nullptr; }
  base::Result<std::string> StoreID(const base::Context&) override { return std::string("7"); }
  std::shared_ptr<ui::IncomingOrderTracker> Tracker() override { return listed; }
};

// n marketplace orders waiting for acceptance, the oldest `waited` ago.
std::vector<ui::IncomingOrderEntry> WaitingOrders(int n, std::chrono::seconds waited) {
  std::vector<ui::IncomingOrderEntry> out;
  for (int i = 0; i < n; ++i) {
    ui::IncomingOrderEntry e;
    e.ID = fmt::format("o{}", i + 1);
    e.Reference = fmt::format("ORD-10{}", i + 1);
    e.Channel = "marketplace";
    e.Status = "pending_acceptance";
    e.CustomerName = "Ada Obi";
    e.ItemCount = 2;
    e.Total.text = "12500.50";
    e.Currency = "NGN";
    // The first entry is the oldest and each one after it a second younger: four orders with 400 s
    // waited are 400, 399, 398 and 397 s old. The banner's longest wait is therefore that of "o1".
    e.CreatedAt = base::FormatRFC3339(base::Now() - waited + std::chrono::seconds(i));
    // Unresolved and open to acceptance, as orders are that still wait for staff.
    e.Capabilities.IsUnresolved = true;
    e.Capabilities.CanAccept = true;
    out.push_back(std::move(e));
  }
  return out;
}

// Where a text run is fully seen: inside its clip and the window.
bool FullySeen(const gui::testing::TextRecord& t, gui::Point window) {
  // The run must lie inside its clip and the window at once. Half a pixel of slack keeps rounding
  // in the layout from counting as a cut.
  const gui::RectF win{{0, 0}, {float(window.X), float(window.Y)}};
  const gui::RectF seen = t.Clip.Intersect(win);
  constexpr float kSlack = 0.5f;
  return t.Bounds.Min.X >= seen.Min.X - kSlack && t.Bounds.Min.Y >= seen.Min.Y - kSlack &&
         t.Bounds.Max.X <= seen.Max.X + kSlack && t.Bounds.Max.Y <= seen.Max.Y + kSlack;
}

// The sell screen signed in on the fake cloud, with the staff member's duty
// running now (the duties banner shows) and the incoming-orders banner over
// `orders`.
class CounterWindowTest : public AppWindowTest {
 protected:
  // Builds on the base fixture's store and bus. The accounts module is started, because the duties
  // banner asks the cloud; the checkout and incoming-orders modules are only made here, and the
  // tests that need a running engine replace the first.
  void SetUp() override {
    AppWindowTest::SetUp();
    cloud_ = testing::fakecloud::FakeCloud::Start();
    duties_ = std::make_unique<testing::fakecloud::FakeDuties>(*cloud_);
    const base::Time now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    nlohmann::json duty = {{"id", "d-mine"},
                           {"kind", "manager_on_duty"},
                           {"user_id", "u1"},
                           {"team_member_id", "tm-1"},
                           {"name", "Ana Bello"},
                           {"starts_at", base::FormatRFC3339(now - 1h)},
                           {"ends_at", base::FormatRFC3339(now + 5h)},
                           {"source", "manual"},
                           {"reason", "Rota"},
                           {"status", "active"},
                           {"revision", 1}};
    duties_->SetRoster("7", "Africa/Lagos", nlohmann::json::array({duty}).dump());
    state_ = auth::NewAuthState();
    // The cloud has to be running by now, since its address goes into the configuration and the
    // link's client.
    cfg_ = SignedInConfig(*cloud_, *state_);
    auto accounts = auth::NewModule(state_, nullptr, cfg_.ConnectModule);
    ASSERT_NO_FATAL_FAILURE(StartModule(accounts, "auth"));
    cfg_.AuthModule = accounts;
    cfg_.CheckoutModule = checkout::New(nullptr, nullptr);
    // The cart belongs to the checkout module, so it can be filled from here on, and has to be
    // filled again by a test that puts another module in place.
    FillCart();
    // The window draws the banner only beside the module.
    cfg_.IncomingOrdersModule = incoming_orders::NewModule(nullptr);
    source_ = std::make_shared<OrdersSource>();
    // Made over the test's own source, so the orders in the banner come from Set and not from the
    // incoming-orders module.
    banner_ = ui::NewIncomingBanner(source_, nullptr, nullptr, log_.Logger());
  }

  // Six lines of 1 to 6 plates.
  void FillCart() {
    // Restoring a snapshot replaces the cart's content, so a second call does not double the
    // lines. The quantities 1 to 6 make 21 plates at 2500, a total of 52,500.
    checkout::CartSnapshot snap;
    for (int i = 0; i < 6; ++i) {
      checkout::CartItem item;
      item.LineID = fmt::format("l{}", i + 1);
      item.ProductID = fmt::format("p{}", i + 1);
      item.Name = fmt::format("Jollof rice plate {}", i + 1);
      item.UnitPrice = base::Decimal(2500);
      item.Quantity = base::Decimal(i + 1);
      item.Currency = "NGN";
      snap.Items.push_back(item);
    }
    cfg_.CheckoutModule->Cart().Restore(snap);
  }

  // The window gets the fixture's banner, so one set of orders carries over to a window built
  // again. As in BuildInCheckout, the chooser's answer is taken by the first frame.
  AppWindow& BuildCounter() {
    AppWindowOptions o = Options();
    auto chooser = std::make_shared<FakeChooser>();
    o.ModeScreen = chooser;
    o.IncomingBanner = std::shared_ptr<ui::Panel>(banner_);
    AppWindow& w = Build(cfg_, o);
    chooser->choice = "checkout";
    return w;
  }

  static std::vector<gui::testing::TextRecord> Named(const gui::testing::FrameRunner& fr,
                                                     std::string_view s) {
    // Returns every run with the text, so a caller can tell a label drawn once from one that is
    // there twice or not at all.
    std::vector<gui::testing::TextRecord> out;
    for (const auto& t : fr.Texts()) {
      if (t.Text == s) out.push_back(t);
    }
    return out;
  }
  // The wait badges drawn whole: the clock runs on while the test does, so
  // the wait itself may have grown.
  static std::vector<gui::testing::TextRecord> Waits(const gui::testing::FrameRunner& fr) {
    std::vector<gui::testing::TextRecord> out;
    for (const auto& t : fr.Texts()) {
      // Matches by the beginning, since the minutes may change while the test runs, and leaves out
      // runs shortened with an ellipsis.
      if (t.Text.starts_with("WAITING ") && !t.Text.ends_with("…")) out.push_back(t);
    }
    return out;
  }
  // Lays out frames until the duties banner and the sell screen show.
  void ShowSellScreen(AppWindow& w, gui::testing::FrameRunner& fr) {
    auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
    frame();
    // On a new window the first frame enters checkout by the chooser's answer. On a window already
    // in use, the caller has to switch to the sell screen before calling this.
    ASSERT_EQ(w.ActiveID(), "checkout");
    // A bound for a loaded machine; it takes milliseconds.
    ASSERT_TRUE(Eventually(
        [&] {
          w.applyPosted();
          frame();
          // The banner depends on an answer from the fake cloud, so frames are drawn until its
          // heading is there.
          return !Named(fr, "Your duties").empty();
        },
        90s, 2ms))
        << "the duties banner never showed";
    // The page slide ends.
    fr.Advance(1s);
    frame();
  }

  // The window and the modules call these. The base fixture's TearDown lets the window go while
  // they still exist, since members are destroyed after it.
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::unique_ptr<testing::fakecloud::FakeDuties> duties_;
  std::shared_ptr<auth::AuthState> state_;
  AppWindowConfig cfg_;
  std::shared_ptr<OrdersSource> source_;
  std::shared_ptr<ui::IncomingBanner> banner_;
};

// At the till's smallest window both banners leave the search row, four cart
// lines with their steppers, the totals and the pay button in view, however
// many orders wait.
TEST_F(CounterWindowTest, TheSellScreenFitsUnderBothBannersAtTheSmallestWindow) {
  struct Case {
    const char* name;
    int orders;
    std::chrono::seconds waited;
  } cases[] = {{"one fresh order", 1, 30s}, {"four overdue orders", 4, 400s}};
  // One window serves both cases. The list of orders is what changes, so the second case also
  // shows the banner growing from one order to four.
  AppWindow& w = BuildCounter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_->listed->Set(WaitingOrders(c.orders, c.waited));
    const gui::Point size{1024, 768};
    gui::testing::FrameRunner fr(size);
    ShowSellScreen(w, fr);
    // The headline for this number of orders has to be there, or the rest would be checked without
    // the second banner above it.
    ASSERT_FALSE(Named(fr, ui::bannerHeadline(c.orders, c.orders)).empty());
    // Counts the runs that are wholly in view; one that is drawn but cut by a clip does not count.
    auto seen = [&](std::string_view s) {
      const auto all = Named(fr, s);
      return std::ranges::count_if(all, [&](const auto& t) { return FullySeen(t, size); });
    };
    EXPECT_EQ(seen(ui::checkout::kSearchHint), 1) << "the search row";
    // A narrow line may end its name with an ellipsis.
    const auto texts = fr.Texts();
    // Counts by the beginning of the name. Six lines are in the cart and four of them must be in
    // view without scrolling.
    const auto lines = std::ranges::count_if(texts, [&](const auto& t) {
      return t.Text.starts_with("Jollof rice") && FullySeen(t, size);
    });
    EXPECT_GE(lines, 4) << "cart lines in view";
    EXPECT_GE(seen("+"), 4) << "steppers in view";
    EXPECT_EQ(seen("Total"), 1) << "the total";
    EXPECT_EQ(seen("Choose payment (F2)"), 1) << "the pay button";
    // The wait reads whole on one line; a badge squeezed to an empty pill
    // draws no text at all.
    const auto waits = Waits(fr);
    ASSERT_EQ(waits.size(), 1u) << "the wait badge's text";
    EXPECT_TRUE(FullySeen(waits[0], size));
    // A single line is lower than 1.8 times its font size, and two lines are higher, so the height
    // tells whether the text wrapped.
    EXPECT_LT(waits[0].Bounds.Max.Y - waits[0].Bounds.Min.Y, 1.8f * float(waits[0].PixelSize))
        << "the wait badge wraps";
  }
}

// Once the duties line is gone, the compact orders header takes the whole
// line, its wait whole beside the headline.
TEST_F(CounterWindowTest, TheCompactOrdersHeaderAloneTakesTheWholeLine) {
  const gui::Point size{1024, 768};
  AppWindow& w = BuildCounter();
  source_->listed->Set(WaitingOrders(4, 400s));
  gui::testing::FrameRunner fr(size);
  ShowSellScreen(w, fr);
  auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
  const auto view = Named(fr, "View duties");
  ASSERT_EQ(view.size(), 1u);
  // Opening the duties from the banner is what makes its line go away. The test then returns to
  // the sell screen, where the orders header is left alone.
  fr.Click({(view[0].Bounds.Min.X + view[0].Bounds.Max.X) / 2,
            (view[0].Bounds.Min.Y + view[0].Bounds.Max.Y) / 2});
  frame();
  w.switchPanel("checkout");
  // Three frames a second apart let the slide end and the header take its new width.
  for (int i = 0; i < 3; ++i) {
    fr.Advance(1s);
    frame();
  }
  ASSERT_TRUE(Named(fr, "Your duties").empty()) << "the duties line stayed";
  const auto expand = Named(fr, "Expand");
  ASSERT_EQ(expand.size(), 1u);
  // "Expand" sits at the header's right end, so its right edge tells how far the header reaches:
  // beyond 921 of the 1024 pixels.
  EXPECT_GT(expand[0].Bounds.Max.X, 0.9f * float(size.X)) << "the header ends short of the line";
  ASSERT_EQ(Named(fr, ui::bannerHeadline(4, 4)).size(), 1u) << "the headline whole";
  const auto waits = Waits(fr);
  ASSERT_EQ(waits.size(), 1u) << "the wait badge's text";
  EXPECT_TRUE(FullySeen(waits[0], size));
}

// Orders that arrive while staff work on the screen do not move it until the
// pointer rests or reaches the banner; a flash in the cart keeps the totals
// where they were.
TEST_F(CounterWindowTest, BannersAndFlashesLeaveTheScreenWhereStaffAim) {
  // At 1024x768 the header is compact and keeps its height whether or not an order waits. At
  // 1600x1000 each order has its own row, so the height changes both when one comes and when they
  // go.
  struct Case {
    gui::Point size;
    int before, after;
    // Whether the banners' height differs once they change.
    bool taller;
  } cases[] = {{{1024, 768}, 0, 1, false}, {{1600, 1000}, 1, 2, true}, {{1600, 1000}, 2, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}, {} orders then {}", c.size.X, c.size.Y, c.before, c.after));
    // A fresh window each time: the first F1 of each case arms the clear.
    FillCart();
    AppWindow& w = BuildCounter();
    source_->listed->Set(WaitingOrders(c.before, 30s));
    gui::testing::FrameRunner fr(c.size);
    ShowSellScreen(w, fr);
    auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
    // An absent text gives an empty rectangle, which the comparisons below would report as a move.
    auto at = [&](std::string_view s) -> gui::RectF {
      const auto all = Named(fr, s);
      return all.empty() ? gui::RectF{} : all.front().Bounds;
    };
    // These two positions are the reference: the row staff aim at, and the totals under the cart's
    // flash line.
    const gui::RectF search = at(ui::checkout::kSearchHint);
    const gui::RectF total = at("Total");
    ASSERT_GT(search.Max.Y, 0) << "no search row";
    // Staff move towards the search row.
    fr.Move({(search.Min.X + search.Max.X) / 2, search.Max.Y + 4});
    frame();
    source_->listed->Set(WaitingOrders(c.after, 30s));
    // The pointer moves a pixel in each step of 200 ms, so it does not come to rest and the
    // banners must keep their height although the orders have changed.
    for (int i = 0; i < 3; ++i) {
      fr.Advance(200ms);
      fr.Move({(search.Min.X + search.Max.X) / 2, search.Max.Y + 2 + float(i)});
      frame();
      EXPECT_EQ(at(ui::checkout::kSearchHint), search) << "frame " << i;
    }
    // F1 on a full cart asks for a second tap in the cart's flash line.
    fr.Key("F1");
    frame();
    ASSERT_THAT(fr.Texts(), Contains(::testing::Field(&gui::testing::TextRecord::Text,
                                                      ::testing::HasSubstr("Tap Clear again"))));
    EXPECT_EQ(at("Total"), total) << "the totals moved for the flash";
    EXPECT_EQ(at(ui::checkout::kSearchHint), search);
    // Once the pointer rests, the banners take their new height.
    fr.Advance(2s);
    frame();
    if (c.taller) {
      EXPECT_NE(at(ui::checkout::kSearchHint), search) << "the banners never changed";
    } else {
      EXPECT_EQ(at(ui::checkout::kSearchHint), search);
    }
  }
}

// The pointer over the banners, or out of the window, lets them change at
// once: nothing under it moves.
TEST_F(CounterWindowTest, BannersChangeAtOnceWhileThePointerIsOnThemOrAway) {
  // The roomy size, where a second order adds a row and so has to move the search row down.
  const gui::Point size{1600, 1000};
  AppWindow& w = BuildCounter();
  for (const bool away : {false, true}) {
    SCOPED_TRACE(away ? "pointer away" : "pointer on the banner");
    source_->listed->Set(WaitingOrders(1, 30s));
    gui::testing::FrameRunner fr(size);
    ShowSellScreen(w, fr);
    auto frame = [&] { fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); }); };
    const auto search = Named(fr, ui::checkout::kSearchHint);
    const auto headline = Named(fr, ui::bannerHeadline(1, 1));
    ASSERT_FALSE(search.empty());
    ASSERT_FALSE(headline.empty());
    if (away) {
      // With the pointer out of the window there is nothing staff could be aiming at, so the
      // change need not wait.
      fr.Leave();
    } else {
      // Just right of the headline, which is still on the banner but on none of its texts.
      fr.Move({headline.front().Bounds.Max.X + 4, headline.front().Bounds.Min.Y + 2});
    }
    frame();
    source_->listed->Set(WaitingOrders(2, 30s));
    // A single frame's time, far short of the rest that a pointer over the screen would need.
    fr.Advance(16ms);
    frame();
    const auto after = Named(fr, ui::checkout::kSearchHint);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after.front().Bounds.Min.Y, search.front().Bounds.Min.Y);
  }
}

// The money amounts in a text, as code point ranges: the word holding a
// run of digits that ends in two decimals or follows a currency symbol
// ("₦52,500.00", "-$3.10").
std::vector<std::pair<int, int>> AmountsIn(std::string_view text) {
  // The text is decoded to code points first, because the shaped text is asked for ranges in code
  // points and a symbol such as "₦" takes three bytes.
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The first byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the first byte. For "₦", E2 82 A6, the mask is 0x0F and leaves 2;
    // the next two bytes add six bits each and give 0x20A6.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + std::size_t(k) < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3F);
    }
    cps.push_back(c);
    i += std::size_t(n);
  }
  auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  auto space = [](char32_t c) { return c == U' ' || c == U'\u00a0' || c == U'\n'; };
  const std::u32string_view symbols = U"\u20a6$\u00a3\u20ac\u20b5";
  std::vector<std::pair<int, int>> out;
  const int n = int(cps.size());
  for (int i = 0; i < n; ++i) {
    // A run is entered at its first digit. Digits in the middle of one are passed over.
    if (!digit(cps[std::size_t(i)]) || (i > 0 && digit(cps[std::size_t(i - 1)]))) continue;
    int end = i;
    while (end < n && (digit(cps[std::size_t(end)]) || cps[std::size_t(end)] == U',' ||
                       cps[std::size_t(end)] == U'.')) {
      ++end;
    }
    while (end > i && !digit(cps[std::size_t(end - 1)])) --end;
    // Trailing commas and full stops have been taken off by now, so "2,500." counts as "2,500".
    // The start then moves back to the last space, which brings in a sign or a currency symbol.
    int start = i;
    while (start > 0 && !space(cps[std::size_t(start - 1)])) --start;
    // Two decimals mean a full stop three places from the end, with at least one digit before it:
    // "3.10" is the shortest that fits, and "1042" does not.
    const bool cents = end - i >= 4 && cps[std::size_t(end - 3)] == U'.';
    // Looks between the word's start and its first digit. In "₦52,500.00" the symbol is found at
    // 0, the digits run to 10, and the range is 0 to 10.
    const bool symbol =
        std::ranges::any_of(std::span(cps).subspan(std::size_t(start), std::size_t(i - start)),
                            [&](char32_t c) { return symbols.find(c) != symbols.npos; });
    if (cents || symbol) out.emplace_back(start, end);
    // Goes on behind the run, so one amount gives one range.
    i = end;
  }
  return out;
}

// What a frame draws wrongly: a text run cut by the side of the box it is
// clipped to, drawn over another, reaching into a control or ending where
// one starts; a control leaving the window. Runs scrolled out of view, and
// the top and bottom edges of scrolled lists, are not faults. Also a button
// cut by its list's side, and a button, a card or a card's border under a
// list's scrollbar, and a money amount split across lines.
std::vector<std::string> TextFaults(const gui::testing::FrameRunner& fr) {
  const gui::Point size = fr.Size();
  const gui::RectF win{{0, 0}, {float(size.X), float(size.Y)}};
  // `bounds` is where the run was laid out and `seen` the part left after clipping. Overlaps are
  // judged by what is seen.
  struct Run {
    std::string text;
    gui::RectF bounds, seen;
  };
  std::vector<Run> runs;
  std::vector<std::string> out;
  constexpr float kSlack = 1;
  // Within a pixel of all four edges counts as covering, so rounding does not hide a scrim.
  auto coversWindow = [&](const gui::RectF& b) {
    return b.Min.X <= kSlack && b.Min.Y <= kSlack && b.Max.X >= win.Max.X - kSlack &&
           b.Max.Y >= win.Max.Y - kSlack;
  };
  // A dialog's scrim (a see-through paint over the whole window) hides what
  // was drawn before it from the pointer and half from the eye.
  int modalFrom = -1;
  for (const auto& f : fr.Fills()) {
    if (f.Paint && f.Color.A > 0 && f.Color.A < 255 && coversWindow(f.Bounds)) {
      // Keeps the last match, so with one dialog over another the upper scrim counts. What was
      // drawn before it is left out of the checks below.
      modalFrom = f.Order;
    }
  }
  // Starts as the whole list of areas and is narrowed when a dialog is open, so the controls
  // behind it are not held against the dialog's texts.
  std::span<const gui::Router::AreaInfo> areas = fr.Areas();
  if (modalFrom >= 0) {
    // The scrim's own area: it takes every kind of pointer input over most
    // of the window (a screen's dialog covers the screen).
    constexpr std::uint8_t kScrim =
        gui::kTakePress | gui::kTakeHover | gui::kTakeScrollX | gui::kTakeScrollY;
    // Goes from the last area to the first, so the uppermost scrim is found. What follows it in
    // the list belongs to the dialog.
    for (std::size_t i = areas.size(); i-- > 0;) {
      const gui::RectF b = areas[i].Bounds;
      if (areas[i].Filters == kScrim &&
          (b.Max.X - b.Min.X) * (b.Max.Y - b.Min.Y) > win.Max.X * win.Max.Y / 2) {
        areas = areas.subspan(i + 1);
        break;
      }
    }
  }
  for (const auto& t : fr.Texts()) {
    // Texts under the scrim overlap the dialog by design.
    if (t.Order < modalFrom) continue;
    if (t.Deferred || t.Text.find_first_not_of(" \u00a0") == std::string::npos) continue;
    const gui::RectF box = t.Clip.Intersect(win);
    const gui::RectF seen = t.Bounds.Intersect(box);
    // Nothing of the run is in view, as when it has been scrolled out, so there is nothing to
    // judge.
    if (seen.Max.X <= seen.Min.X || seen.Max.Y <= seen.Min.Y) continue;
    // A text field scrolls what it holds sideways within its box.
    const bool edited = std::ranges::any_of(areas, [&](const gui::Router::AreaInfo& a) {
      return (a.Filters & gui::kTakeText) != 0 && box.Min.X >= a.Bounds.Min.X - kSlack &&
             box.Max.X <= a.Bounds.Max.X + kSlack && box.Min.Y >= a.Bounds.Min.Y - kSlack &&
             box.Max.Y <= a.Bounds.Max.Y + kSlack;
    });
    // Compares the sides alone. A box from 100 to 200 with a run drawn to 215 is a cut text, while
    // one cut above or below is merely halfway through a scroll.
    if (!edited && (t.Bounds.Min.X < box.Min.X - kSlack || t.Bounds.Max.X > box.Max.X + kSlack)) {
      out.push_back(fmt::format("\"{}\" cut at x {:.0f}..{:.0f} (drawn {:.0f}..{:.0f}, y {:.0f})",
                                t.Text, box.Min.X, box.Max.X, t.Bounds.Min.X, t.Bounds.Max.X,
                                t.Bounds.Min.Y));
    }
    // An amount read across two lines is misread ("₦52,50" over "0.00").
    if (t.Shaped != nullptr && t.Shaped->LineCount() > 1) {
      for (const auto& [from, to] : AmountsIn(t.Text)) {
        // One rectangle comes back for each line the range touches, so more than one means that
        // the amount is broken.
        const std::size_t lines = t.Shaped->SelectionRects(from, to).size();
        if (lines > 1) {
          out.push_back(fmt::format("an amount in \"{}\" wraps onto {} lines at {:.0f},{:.0f}",
                                    t.Text, lines, t.Bounds.Min.X, t.Bounds.Min.Y));
        }
      }
    }
    // Kept for the checks against controls and against other runs, also when the run was already
    // reported as cut.
    runs.push_back({t.Text, t.Bounds, seen});
  }
  // A control's area that a text run reaches into without holding it
  // whole (its own label lies inside it), or that leaves the window.
  for (const auto& a : areas) {
    // Areas that take no press are no controls, and an empty one has no place on the screen.
    if ((a.Filters & gui::kTakePress) == 0 || a.Bounds.Empty()) continue;
    const gui::RectF b = a.Bounds;
    // A dialog's backdrop (closed by a press outside its card) is no control.
    if (coversWindow(b)) continue;
    if (b.Min.X < -kSlack || b.Max.X > win.Max.X + kSlack) {
      out.push_back(fmt::format("a control at x {:.0f}..{:.0f}, y {:.0f} leaves the window",
                                b.Min.X, b.Max.X, b.Min.Y));
    }
    // A control cut by the side of the vertical list it scrolls in (its
    // top and bottom are cut as it scrolls by; its sides never should be).
    if ((a.Filters & (gui::kTakeScrollY | gui::kTakeText)) == 0) {
      for (const auto& list : areas) {
        const gui::RectF l = list.Bounds;
        // Asks for a list that holds the control within its edges. A row as wide as the list is
        // left out, since it reaches the side by design.
        if ((list.Filters & gui::kTakeScrollY) == 0 || list.Tag == a.Tag ||
            b.Min.X < l.Min.X - kSlack || b.Max.X > l.Max.X + kSlack ||
            b.Min.Y < l.Min.Y - kSlack || b.Max.Y > l.Max.Y + kSlack ||
            (b.Min.X <= l.Min.X + kSlack && b.Max.X >= l.Max.X - kSlack)) {
          continue;
        }
        // A control that lies against the list's right edge to within half a pixel was cut there.
        // One up to 12 wide is taken for the scrollbar's thumb and passed over.
        if (b.Max.X >= l.Max.X - kSlack / 2 && b.Max.X - b.Min.X > 12) {
          out.push_back(
              fmt::format("a control at {:.0f},{:.0f} is cut by its list's side at {:.0f}", b.Min.X,
                          b.Min.Y, l.Max.X));
        }
      }
    }
    for (const Run& r : runs) {
      // A label that ends where a control beside it starts.
      const float sameLine = std::min(r.seen.Max.Y, b.Max.Y) - std::max(r.seen.Min.Y, b.Min.Y);
      const float gap = b.Min.X - r.seen.Max.X;
      // The gap runs from the text's end to the control's start. A text ending at 196 beside a
      // control starting at 198 has a gap of 2 and is reported; from 4 on there is enough room.
      if (sameLine > (r.seen.Max.Y - r.seen.Min.Y) / 2 && gap > -2 && gap < 4) {
        out.push_back(
            fmt::format("\"{}\" touches a control at {:.0f},{:.0f}", r.text, b.Min.X, b.Min.Y));
        continue;
      }
      const gui::RectF o = r.seen.Intersect(b);
      // An overlap of up to 2 pixels either way comes from glyph boxes and borders and is not seen
      // as a collision.
      if (o.Max.X - o.Min.X <= 2 || o.Max.Y - o.Min.Y <= 2) continue;
      // A label that lies wholly inside the control is that control's own. One that is partly in
      // and partly out belongs to something else.
      const bool inside = r.seen.Min.X >= b.Min.X - kSlack && r.seen.Max.X <= b.Max.X + kSlack &&
                          r.seen.Min.Y >= b.Min.Y - kSlack && r.seen.Max.Y <= b.Max.Y + kSlack;
      if (!inside) {
        out.push_back(
            fmt::format("\"{}\" under a control at {:.0f},{:.0f}", r.text, o.Min.X, o.Min.Y));
      }
    }
  }
  // A text field's frame is wider than its input area: a label that ends
  // where the frame starts touches the field.
  for (const auto& a : areas) {
    if ((a.Filters & gui::kTakeText) == 0 || a.Bounds.Empty()) continue;
    // The frame is not marked as such, so it is looked for among the fills: one that encloses the
    // input area, starts at most 24 to its left and is at most 48 higher.
    std::optional<gui::RectF> frame;
    for (const auto& f : fr.Fills()) {
      const gui::RectF b = f.Bounds;
      if (f.Order < modalFrom || f.Paint || f.Color.A == 0 || b.Min.X > a.Bounds.Min.X ||
          b.Max.X < a.Bounds.Max.X || b.Min.Y > a.Bounds.Min.Y || b.Max.Y < a.Bounds.Max.Y ||
          a.Bounds.Min.X - b.Min.X > 24 ||
          b.Max.Y - b.Min.Y > a.Bounds.Max.Y - a.Bounds.Min.Y + 48) {
        continue;
      }
      // Of several nested fills the one that starts furthest left is the outer frame, and that is
      // the edge a label could touch.
      if (!frame || b.Min.X < frame->Min.X) frame = b;
    }
    // Without a frame that starts clearly left of the input there is no second edge to check.
    if (!frame || frame->Min.X >= a.Bounds.Min.X - kSlack) continue;
    for (const Run& r : runs) {
      const float sameLine =
          std::min(r.seen.Max.Y, frame->Max.Y) - std::max(r.seen.Min.Y, frame->Min.Y);
      const float gap = frame->Min.X - r.seen.Max.X;
      if (sameLine > (r.seen.Max.Y - r.seen.Min.Y) / 2 && gap > -2 && gap < 4) {
        out.push_back(fmt::format("\"{}\" touches a text field at {:.0f},{:.0f}", r.text,
                                  frame->Min.X, frame->Min.Y));
      }
    }
  }
  // A list's scrollbar runs down its right edge over what the list holds:
  // a text or a field there is under the thumb at some scroll position. The
  // track is the thumb's column over the scrolled area it sits in.
  for (const auto& thumb : areas) {
    const gui::RectF t = thumb.Bounds;
    // A thumb is recognised by its shape: it takes presses and nothing else and is at most 12
    // wide.
    if (thumb.Filters != gui::kTakePress || t.Empty() || t.Max.X - t.Min.X > 12) continue;
    for (const auto& list : areas) {
      const gui::RectF l = list.Bounds;
      // The list of a thumb is the area that scrolls up and down, ends at the same right edge and
      // holds the thumb's height.
      if ((list.Filters & gui::kTakeScrollY) == 0 || std::abs(l.Max.X - t.Max.X) > kSlack ||
          t.Min.Y < l.Min.Y - kSlack || t.Max.Y > l.Max.Y + kSlack) {
        continue;
      }
      // As wide as the thumb and as high as the list, so a text is found even if the thumb is at
      // another height in this frame.
      const gui::RectF track{{t.Min.X, l.Min.Y}, {t.Max.X, l.Max.Y}};
      for (const Run& r : runs) {
        const gui::RectF o = r.seen.Intersect(track);
        if (o.Max.X - o.Min.X > kSlack && o.Max.Y - o.Min.Y > kSlack) {
          out.push_back(fmt::format("\"{}\" under a scrollbar at {:.0f},{:.0f}", r.text,
                                    track.Min.X, r.seen.Min.Y));
        }
      }
      for (const auto& field : areas) {
        if ((field.Filters & gui::kTakeText) == 0) continue;
        // The input area is compared with the track directly, since a field holds its own text and
        // is not among the controls checked next.
        const gui::RectF o = field.Bounds.Intersect(track);
        if (o.Max.X - o.Min.X > kSlack && o.Max.Y - o.Min.Y > kSlack) {
          out.push_back(fmt::format("a text field at {:.0f},{:.0f} runs under a scrollbar",
                                    field.Bounds.Min.X, field.Bounds.Min.Y));
        }
      }
      // A button or a card reaching under the thumb, short of a row that
      // spans the list from side to side (its content keeps the gutter).
      auto spansList = [&](const gui::RectF& b) {
        return b.Min.X <= l.Min.X + kSlack && b.Max.X >= l.Max.X - kSlack;
      };
      for (const auto& button : areas) {
        const gui::RectF b = button.Bounds;
        // Leaves out the thumb itself, the list it belongs to, text fields checked above, and rows
        // that span the list.
        if ((button.Filters & gui::kTakePress) == 0 || (button.Filters & gui::kTakeText) != 0 ||
            button.Tag == thumb.Tag || button.Tag == list.Tag || spansList(b)) {
          continue;
        }
        const gui::RectF o = b.Intersect(track);
        if (o.Max.X - o.Min.X > kSlack && o.Max.Y - o.Min.Y > kSlack) {
          out.push_back(fmt::format(
              "a control at {:.0f},{:.0f}..{:.0f},{:.0f} runs under the scrollbar of a list at "
              "x {:.0f}..{:.0f}",
              b.Min.X, b.Min.Y, b.Max.X, b.Max.Y, l.Min.X, l.Max.X));
        }
      }
      // A framed card (a fill with a fill of another colour a pixel or two
      // inside it) that spans the list: its right border lies under the thumb.
      const auto fills = fr.Fills();
      // A border is drawn as two fills, the outer one in the border's colour and the inner one
      // over it, so the pairs are looked for by index in paint order.
      for (std::size_t i = 0; i < fills.size(); ++i) {
        const auto& f = fills[i];
        const gui::RectF b = f.Bounds;
        if (f.Order < modalFrom || f.Paint || f.Deferred || f.Color.A == 0 || !spansList(b) ||
            b.Min.Y < l.Min.Y - kSlack || b.Max.Y > l.Max.Y + kSlack) {
          continue;
        }
        // The inner fill follows within the next two fills; looking further would pair the card
        // with its own content.
        for (std::size_t j = i + 1; j < fills.size() && j <= i + 2; ++j) {
          const gui::RectF in = fills[j].Bounds;
          // What the inner fill leaves free on either side is the border. Between half a pixel and
          // three pixels counts; more would be a padded box inside the card.
          const float left = in.Min.X - b.Min.X, right = b.Max.X - in.Max.X;
          if (fills[j].Color == f.Color || left < 0.5f || left > 3 || right < 0.5f || right > 3 ||
              in.Min.Y < b.Min.Y || in.Max.Y > b.Max.Y) {
            continue;
          }
          // The strip between the inner fill's right edge and the card's. If it meets the track,
          // the thumb covers the border.
          const gui::RectF edge = gui::RectF{{in.Max.X, b.Min.Y}, b.Max}.Intersect(track);
          if (edge.Max.X - edge.Min.X > 0 && edge.Max.Y - edge.Min.Y > kSlack) {
            out.push_back(fmt::format(
                "a card's border at {:.0f},{:.0f} runs under the scrollbar of a list at x "
                "{:.0f}..{:.0f}",
                b.Max.X, b.Min.Y, l.Min.X, l.Max.X));
          }
          // The first inner fill that fits makes the border, so the card is reported once at most.
          break;
        }
      }
      // Takes the fills that do not span the list, such as a card that is too wide for its column.
      // A fill that starts within the track is the thumb's own.
      for (const auto& f : fr.Fills()) {
        if (f.Order < modalFrom || f.Paint || f.Deferred || f.Color.A == 0) continue;
        const gui::RectF b = f.Bounds;
        // The thumb is drawn in its own column.
        if (b.Min.Y < l.Min.Y - kSlack || b.Max.Y > l.Max.Y + kSlack || spansList(b) ||
            b.Min.X >= track.Min.X - kSlack) {
          continue;
        }
        const gui::RectF o = b.Intersect(track);
        if (o.Max.X - o.Min.X > kSlack && o.Max.Y - o.Min.Y > kSlack) {
          out.push_back(
              fmt::format("a card's edge at {:.0f},{:.0f} runs under the scrollbar of a list at x "
                          "{:.0f}..{:.0f}",
                          b.Max.X, b.Min.Y, l.Min.X, l.Max.X));
        }
      }
      // The first list that fits is the thumb's own. An outer list with the same right edge would
      // report the same faults again.
      break;
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (std::size_t j = i + 1; j < runs.size(); ++j) {
      // Compares the visible parts of each pair once, again allowing 2 pixels, and names the later
      // run as the one on top.
      const gui::RectF o = runs[i].seen.Intersect(runs[j].seen);
      if (o.Max.X - o.Min.X <= 2 || o.Max.Y - o.Min.Y <= 2) continue;
      out.push_back(fmt::format("\"{}\" over \"{}\" at {:.0f},{:.0f}", runs[j].text, runs[i].text,
                                o.Min.X, o.Min.Y));
    }
  }
  return out;
}

// The contrast ratio of two colours (1 to 21), from their relative
// luminance.
float ContrastRatio(gui::Color a, gui::Color b) {
  // Each channel is turned from its stored value to linear light and the three are weighted. White
  // gives 1 and black 0, so their ratio is 1.05 / 0.05 = 21, while two equal colours give 1.
  auto lum = [](gui::Color c) {
    auto ch = [](std::uint8_t v) {
      const float f = float(v) / 255;
      return f <= 0.03928f ? f / 12.92f : std::pow((f + 0.055f) / 1.055f, 2.4f);
    };
    return 0.2126f * ch(c.R) + 0.7152f * ch(c.G) + 0.0722f * ch(c.B);
  };
  const float la = lum(a), lb = lum(b);
  // The lighter one goes on top, so the order of the arguments does not matter.
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

// Status words written in a tone's strong colour (the success, warning and
// danger accents) that do not stand out from what they are drawn on: under
// 3:1 against the fills beneath their middle, laid over one another in paint
// order (see-through ones blended). The tones' text shades are for words.
std::vector<std::string> ContrastFaults(const gui::testing::FrameRunner& fr) {
  const gui::Point size = fr.Size();
  const gui::RectF win{{0, 0}, {float(size.X), float(size.Y)}};
  std::vector<std::string> out;
  const auto fills = fr.Fills();
  for (const auto& t : fr.Texts()) {
    if (t.Deferred || t.Text.find_first_not_of(" \u00a0") == std::string::npos) continue;
    const gui::RectF seen = t.Bounds.Intersect(t.Clip.Intersect(win));
    // A sliver of a run that is being scrolled in or out says little about how it reads.
    if (seen.Max.X - seen.Min.X < 4 || seen.Max.Y - seen.Min.Y < 4) continue;
    const gui::PointF mid{(seen.Min.X + seen.Max.X) / 2, (seen.Min.Y + seen.Max.Y) / 2};
    // Starts from white, and the fills beneath the run's middle are laid over it one after
    // another.
    gui::Color under = gui::Rgb(0xFFFFFF);
    bool any = false;
    for (const auto& f : fills) {
      // Fills painted after the run, or not seen at all, are no part of its ground.
      if (f.Order > t.Order || f.Deferred || f.Color.A == 0) continue;
      const gui::RectF b = f.Bounds;
      if (mid.X < b.Min.X || mid.X > b.Max.X || mid.Y < b.Min.Y || mid.Y > b.Max.Y) continue;
      // The fill's alpha is the share of its colour: at 128 of 255 about half of it is mixed into
      // what lies below. The result counts as opaque for the next fill.
      under = ui::components::MixColor(under, gui::Color{f.Color.R, f.Color.G, f.Color.B, 255},
                                       float(f.Color.A) / 255);
      under.A = 255;
      any = true;
    }
    const bool accent = t.Color == ui::components::Success || t.Color == ui::components::Warning ||
                        t.Color == ui::components::Danger;
    // Runs in other colours are not judged, and neither is one with no fill under it, whose ground
    // is not known.
    if (!any || !accent) continue;
    const float ratio = ContrastRatio(t.Color, under);
    if (ratio < 3) {
      out.push_back(fmt::format("\"{}\" at {:.0f},{:.0f} reads {:.1f}:1 on its ground", t.Text,
                                seen.Min.X, seen.Min.Y, ratio));
    }
  }
  return out;
}

// Walks the screen shown from the top (a screen keeps where it was
// scrolled) down a wheel turn at a time at `at`, until it stops moving,
// adding each fault once under `where`.
void WalkShown(AppWindow& w, gui::testing::FrameRunner& fr, gui::PointF at,
               const std::string& where, std::vector<std::string>& faults) {
  // Two rounds of half a second bring slides and scrolling to rest and draw what tasks have posted
  // meanwhile.
  auto frames = [&] {
    for (int i = 0; i < 2; ++i) {
      w.applyPosted();
      fr.Advance(500ms);
      fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
    }
  };
  frames();
  // Far more than a screen is high, so it ends at the top wherever the screen was before.
  fr.Wheel(at, {0, -100000});
  frames();
  // Pictures are written when the variable names a directory, so a normal run leaves no files.
  if (const char* dir = std::getenv("VIZA_SCREENSHOT_DIR")) {
    std::string name = where;
    std::ranges::replace(name, ' ', '-');
    EXPECT_THAT(fr.WritePNG(fmt::format("{}/walk-{}.png", dir, name)), IsOk());
  }
  // A fault that shows at several scroll positions with the same text and place is added once per
  // walk.
  std::set<std::string> seen;
  std::vector<std::string> last;
  // At most eight positions, 400 apart, so a screen is followed down to 2800 and an endless list
  // does not keep the walk going.
  for (int turn = 0; turn < 8; ++turn) {
    for (const std::string& f : TextFaults(fr)) {
      if (seen.insert(f).second) faults.push_back(where + ": " + f);
    }
    for (const std::string& f : ContrastFaults(fr)) {
      if (seen.insert(f).second) faults.push_back(where + ": " + f);
    }
    // The texts with their heights serve as a print of the page. If a turn of the wheel leaves it
    // the same, the end is reached.
    std::vector<std::string> now;
    for (const auto& t : fr.Texts()) now.push_back(fmt::format("{}{:.0f}", t.Text, t.Bounds.Min.Y));
    if (now == last) break;
    last = std::move(now);
    fr.Wheel(at, {0, 400});
    frames();
  }
}

// A fault shows at many sizes and in both themes, so the message is limited to twelve. The caller
// prints the full number beside it.
std::string FirstFaults(const std::vector<std::string>& faults) {
  std::string first;
  for (std::size_t i = 0; i < faults.size() && i < 12; ++i) first += "\n  " + faults[i];
  return first;
}

// A suite of its own: the walk is the longest of the window's tests.
class ScreenWalkTest : public CounterWindowTest {
 protected:
  // The real checkout engine over the fake cloud, with a 12-product
  // catalogue whose first product has six option groups.
  void StartEngine() {
    // Kept in a member because the engine goes on calling it until TearDown has stopped the
    // module.
    catalog_ = std::make_unique<testing::fakecloud::FakeCatalog>(*cloud_);
    testing::fakecloud::FakeCatalog& catalog = *catalog_;
    nlohmann::json products = nlohmann::json::array();
    for (int i = 0; i < 12; ++i) {
      products.push_back({{"id", fmt::format("p{}", i + 1)},
                          {"name", fmt::format("Jollof rice plate {}", i + 1)},
                          {"price", "2500.00"},
                          {"barcode", fmt::format("61500000001{:02}", i)},
                          {"category_id", "1"},
                          {"available_stock", "40"}});
    }
    catalog.SetProducts("7", products.dump());
    catalog.SetCategories("7", R"([{"id":1,"name":"Rice dishes","slug":"rice"}])");
    // Groups with an even number are required with exactly one choice, the others allow up to
    // three or none. Only "p1" has them, so adding that product opens the options dialog.
    nlohmann::json groups = nlohmann::json::object();
    for (int g = 0; g < 6; ++g) {
      nlohmann::json opts = nlohmann::json::array();
      for (int o = 0; o < 3; ++o) {
        opts.push_back({{"id", fmt::format("o{}", o)},
                        {"name", fmt::format("Choice {} of group {}", o + 1, g + 1)},
                        {"price", "150.00"},
                        {"available", true}});
      }
      groups[fmt::format("g{}", g)] = {{"name", fmt::format("Extras group {}", g + 1)},
                                       {"required", g % 2 == 0},
                                       {"min_select", g % 2 == 0 ? 1 : 0},
                                       {"max_select", g % 2 == 0 ? 1 : 3},
                                       {"options", opts}};
    }
    catalog.SetOptions("7", nlohmann::json{{"p1", groups}}.dump());
    catalog.SetInventory("7", "[]");
    // Takes the place of the module made in SetUp. The filled cart belonged to that one, so a test
    // that needs lines in the cart calls FillCart again, and the window must be built afterwards.
    auto engine = checkout::New(cfg_.AuthModule, cfg_.ConnectModule);
    ASSERT_NO_FATAL_FAILURE(StartModule(engine, "checkout"));
    cfg_.CheckoutModule = engine;
  }

  // Outlive the window's calls, which end in TearDown.
  std::unique_ptr<testing::fakecloud::FakeOrders> orders_;
  std::unique_ptr<testing::fakecloud::FakeCatalog> catalog_;
  std::unique_ptr<testing::fakecloud::FakeAccounts> accounts_;
};

// The smallest comes first, and the walk through the sign-in steps uses that entry as the size it
// goes back to.
const gui::Point kTillSizes[] = {{1024, 768}, {1366, 768}, {1600, 1000}, {1920, 1080}};

// Every screen at the till's window sizes in both themes draws its texts
// whole and apart.
TEST_F(ScreenWalkTest, EveryScreenDrawsItsTextsWholeAndApart) {
  source_->listed->Set(WaitingOrders(2, 30s));
  AppWindow& w = BuildCounter();
  std::vector<std::string> faults;
  for (const bool dark : {false, true}) {
    // The toggle turns the theme over, so it is called only when the window is not already in the
    // wanted one.
    if (dark != (w.Theme().Mode == "dark")) w.toggleTheme();
    for (const gui::Point size : kTillSizes) {
      gui::testing::FrameRunner fr(size);
      // ShowSellScreen expects the sell screen to be active, and the last screen of the size
      // before is still shown.
      w.switchPanel("checkout");
      ShowSellScreen(w, fr);
      for (const ScreenEntry& e : ScreenTable()) {
        // Entries whose screen this window did not build have nothing to draw.
        if (!w.PanelFor(std::string(e.ID))) continue;
        w.switchPanel(std::string(e.ID));
        // The wheel turns over a point right of the sidebar and below the banners, so it moves the
        // screen and not the navigation.
        WalkShown(w, fr, {float(size.X) * 0.55f, float(size.Y) * 0.6f},
                  fmt::format("{} {}x{} {}", dark ? "dark" : "light", size.X, size.Y, e.ID),
                  faults);
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " texts cut or overlapping, the first:" << FirstFaults(faults);
}

// The screens over data the empty window lacks: Orders with long amounts
// and names, the sell screen's catalogue, the options dialog of a product
// with more groups than fit, and the payment's customer step.
TEST_F(ScreenWalkTest, ScreensWithDataDrawTheirTextsWholeAndApart) {
  orders_ = std::make_unique<testing::fakecloud::FakeOrders>(*cloud_);
  for (int i = 0; i < 14; ++i) {
    nlohmann::json sale = {
        {"customer_id", fmt::format("{}", 4000 + i)},
        {"cart_items", nlohmann::json::array({{{"product_id", "p1"}, {"quantity", 3}}})},
        {"payment", {{"payment_methods", nlohmann::json::array({{{"amount", "12370365.50"}}})}}}};
    // The orders lie 26 hours apart, so the fourteen reach back some two weeks and fall at
    // different times of day.
    orders_->Add("7", sale.dump(), "completed", base::FormatRFC3339(base::Now() - i * 26h));
  }
  // The engine replaces the checkout module, so it has to come before the cart is filled and the
  // window is built.
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  FillCart();
  AppWindow& w = BuildCounter();
  auto* sell = dynamic_cast<ui::checkout::CheckoutPanel*>(w.PanelFor("checkout").get());
  ASSERT_NE(sell, nullptr);
  std::vector<std::string> faults;
  for (const bool dark : {false, true}) {
    if (dark != (w.Theme().Mode == "dark")) w.toggleTheme();
    for (const gui::Point size : kTillSizes) {
      const std::string at = fmt::format("{} {}x{}", dark ? "dark" : "light", size.X, size.Y);
      gui::testing::FrameRunner fr(size);
      auto frame = [&] {
        w.applyPosted();
        fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
      };
      auto shows = [&](std::string_view text) {
        // Looks for a part of a text here, because "#ORD-00" is the common beginning of the order
        // numbers.
        return std::ranges::any_of(
            fr.Texts(), [&](const auto& t) { return t.Text.find(text) != std::string::npos; });
      };
      auto until = [&](std::string_view text) {
        return Eventually(
            [&] {
              frame();
              return shows(text);
            },
            240s, 2ms);
      };
      w.switchPanel("checkout");
      ShowSellScreen(w, fr);
      w.switchPanel("orders");
      // On a timeout the texts of the last frame go into the message, which shows what the screen
      // said instead.
      if (!until("#ORD-00")) {
        std::string all;
        for (const auto& t : fr.Texts()) all += t.Text + " | ";
        FAIL() << "the orders never listed: " << all;
      }
      WalkShown(w, fr, {float(size.X) * 0.55f, float(size.Y) * 0.6f}, at + " orders", faults);

      w.switchPanel("checkout");
      ShowSellScreen(w, fr);
      // Twelve results are the whole catalogue of the fake cloud, so the sync has ended and the
      // grid is full.
      ASSERT_TRUE(Eventually(
          [&] {
            frame();
            return sell->Search().results().size() == 12;
          },
          240s, 2ms))
          << "the catalogue never showed";
      // At two fifths of the width the pointer is over the products and not over the cart on the
      // right.
      WalkShown(w, fr, {float(size.X) * 0.4f, float(size.Y) * 0.6f}, at + " sell", faults);
      const auto& results = sell->Search().results();
      // Looked up by its id, since the order of the results is not given.
      const auto p1 =
          std::ranges::find_if(results, [](const auto& r) { return r.PublicID == "p1"; });
      ASSERT_NE(p1, results.end());
      // The product has required options, so this opens the dialog instead of adding a line.
      sell->Configurator().addOrConfigure(*p1, false);
      ASSERT_TRUE(until("Configure Jollof rice plate 1")) << "the options dialog never opened";
      fr.Advance(1s);
      WalkShown(w, fr, {float(size.X) * 0.5f, float(size.Y) * 0.5f}, at + " options", faults);
      fr.Key("Escape");
      frame();
      // The dialog must be closed before F2, which is meant for the sell screen behind it.
      ASSERT_FALSE(sell->Configurator().open());

      fr.Key("F2");
      ASSERT_TRUE(until("Find Customer")) << "F2 never opened the payment";
      fr.Advance(1s);
      // Half the cart's width from the right edge is the middle of the cart column, where the
      // payment steps are drawn.
      WalkShown(w, fr, {float(size.X) - float(sell->CartWidth()) / 2, float(size.Y) * 0.6f},
                at + " payment", faults);
      // Leaves the payment, so the next size starts from the sell screen again.
      fr.Key("Escape");
      frame();
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " texts cut or overlapping, the first:" << FirstFaults(faults);
}

// A staff member of eight stores in three organisations, with a long
// address.
constexpr const char* kManyStoresRecord = R"({
  "id": 31,
  "stores": [
    {"id": 1, "name": "Ikeja City Mall flagship store and bakery counter", "currency": "NGN",
     "organization": {"id": 5, "name": "Northern Foods Distribution Limited"}},
    {"id": 2, "name": "Lekki Phase 1", "currency": "NGN",
     "organization": {"id": 5, "name": "Northern Foods Distribution Limited"}},
    {"id": 3, "name": "Victoria Island", "currency": "NGN",
     "organization": {"id": 5, "name": "Northern Foods Distribution Limited"}},
    {"id": 4, "name": "Abuja Wuse II", "currency": "NGN",
     "organization": {"id": 6, "name": "Acme"}},
    {"id": 5, "name": "Kano Road", "currency": "NGN", "organization": {"id": 6, "name": "Acme"}},
    {"id": 6, "name": "Surulere", "currency": "NGN"},
    {"id": 7, "name": "Yaba market stall", "currency": "NGN"},
    {"id": 8, "name": "Ibadan", "currency": ""}],
  "store_roles": [{"role": "cashier", "store_id": 1}],
  "first_name": "Adaeze", "last_name": "Okonkwo",
  "email": "adaeze.okonkwo-babatunde@northern-foods.example.com"
})";

// The mode chooser and each sign-in step, at the till's window sizes in
// both themes: the real chooser and sign-in screen over the fake cloud's
// one-time codes, with recent addresses, refusals and a long store list.
TEST_F(ScreenWalkTest, TheModeChooserAndTheSignInStepsDrawTheirTextsWholeAndApart) {
  const std::string email = "adaeze.okonkwo-babatunde@northern-foods.example.com";
  accounts_ = std::make_unique<testing::fakecloud::FakeAccounts>(*cloud_, *cloud_, "web-key");
  accounts_->AddUser("uid-31", email, "", kManyStoresRecord);
  // The module reads its section when it is initialised, so the fake services' addresses have to
  // be set before StartModule.
  ASSERT_THAT(provider_->Set("auth.firebase_api_key", "web-key"), IsOk());
  ASSERT_THAT(provider_->Set("auth.identity_toolkit_url", accounts_->IdentityToolkitURL()), IsOk());
  ASSERT_THAT(provider_->Set("auth.secure_token_url", accounts_->SecureTokenURL()), IsOk());
  // A state of its own with nobody signed in. The one from SetUp holds a session, and the sign-in
  // steps would not be shown.
  auto state = auth::NewAuthState();
  auto accounts = auth::NewModule(state, nullptr, cfg_.ConnectModule);
  ASSERT_NO_FATAL_FAILURE(StartModule(accounts, "auth"));
  // As many recent addresses as the step lists: its card is then taller
  // than the smaller windows.
  for (int i = 0; i < 9; ++i) {
    ASSERT_THAT(accounts->RecentEmails()->Touch(base::Background(),
                                                fmt::format("staff{}@corner-shop.example", i)),
                IsOk());
  }
  ASSERT_THAT(
      accounts->RecentEmails()->Touch(
          base::Background(), "chinwe.eze.night-shift.supervisor@northern-foods.example.com"),
      IsOk());
  cfg_.AuthModule = accounts;
  AppWindowOptions o = Options();
  o.ModeScreen.reset();  // the window's own chooser
  AppWindow& w = Build(cfg_, o);

  // One runner for the whole walk, resized as needed, because the sign-in step being shown must
  // live on from size to size.
  gui::testing::FrameRunner fr(kTillSizes[0]);
  auto frame = [&] {
    w.applyPosted();
    fr.Advance(500ms);
    fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  };
  auto find = [&](std::string_view text) -> std::optional<gui::testing::TextRecord> {
    for (const auto& t : fr.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  };
  auto until = [&](std::string_view text) {
    // Draws until the text is there, since the steps wait for answers from the fake cloud.
    return Eventually(
        [&] {
          frame();
          return find(text).has_value();
        },
        240s, 2ms);
  };
  auto click = [&](std::string_view text) {
    const auto t = find(text);
    if (!t) return false;
    fr.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
    frame();
    return true;
  };
  std::vector<std::string> faults;
  // The step shown, walked at every size in both themes, then back at the
  // first size.
  auto walk = [&](const std::string& step) {
    // Each step is walked in eight combinations, four sizes in two themes. At the end the window
    // is light again, at the first size and scrolled to the top, so the click that follows finds
    // its label in view.
    for (const bool dark : {false, true}) {
      if (dark != (w.Theme().Mode == "dark")) w.toggleTheme();
      for (const gui::Point size : kTillSizes) {
        fr.Resize(size);
        if (const char* dir = std::getenv("VIZA_SCREENSHOT_DIR")) {
          // The picture is taken from the top of the page, after two frames to get there.
          fr.Wheel({float(size.X) / 2, float(size.Y) / 2}, {0, -100000});
          frame();
          frame();
          EXPECT_THAT(fr.WritePNG(fmt::format("{}/{}-{}-{}x{}.png", dir, step,
                                              dark ? "dark" : "light", size.X, size.Y)),
                      IsOk());
        }
        WalkShown(w, fr, {float(size.X) / 2, float(size.Y) / 2},
                  fmt::format("{} {}x{} {}", dark ? "dark" : "light", size.X, size.Y, step),
                  faults);
      }
    }
    if (w.Theme().Mode == "dark") w.toggleTheme();
    fr.Resize(kTillSizes[0]);
    fr.Wheel({float(kTillSizes[0].X) / 2, float(kTillSizes[0].Y) / 2}, {0, -100000});
    frame();
    frame();
  };

  ASSERT_TRUE(until("Select mode")) << "the chooser never showed";
  // Walked before the choice, because the chooser is gone once a mode has been taken.
  walk("mode");
  ASSERT_TRUE(click("Checkout"));
  ASSERT_TRUE(until("Send code")) << "the sign-in never showed";
  // The addresses are read on a task, and without them the card would be shorter than the one that
  // is meant to be tested.
  ASSERT_TRUE(until("staff8@corner-shop.example")) << "the recent addresses never showed";
  walk("sign-in");
  // Enter in the empty field: at the smaller sizes the button is scrolled
  // out of view.
  ASSERT_TRUE(click("you@yourshop.com"));
  // An empty address is refused on the spot, which brings up the message that makes this step
  // longer.
  fr.Key(gui::kKeyEnter);
  ASSERT_TRUE(until("Enter your email address."));
  walk("sign-in-refused");
  ASSERT_TRUE(click("Phone"));
  walk("phone");
  // The country trigger: a region code and its calling code.
  const auto texts = fr.Texts();
  // The trigger's text depends on the default country, so it is found by the two spaces and the
  // plus sign between region and calling code.
  const auto trigger = std::ranges::find_if(
      texts, [](const auto& t) { return t.Text.find("  +") != std::string::npos; });
  ASSERT_NE(trigger, texts.end()) << "no country trigger";
  ASSERT_TRUE(click(trigger->Text));
  ASSERT_TRUE(until("Choose a country")) << "the country dialog never opened";
  walk("countries");
  // The country dialog covers the step and has to be closed before the way back to the email
  // address can be pressed.
  fr.Key("Escape");
  frame();
  ASSERT_TRUE(click("Email"));
  ASSERT_TRUE(click("you@yourshop.com"));
  fr.Type(email);
  fr.Key(gui::kKeyEnter);
  ASSERT_TRUE(until("Code sent. Check your email.")) << "no code was sent";
  walk("code");
  // Typed without a click first, so the code field must have the keys as soon as its step is
  // shown.
  fr.Type("000000");
  ASSERT_TRUE(Eventually(
      [&] {
        // The refusal replaces the line that the code was sent, and the button reads "Verify code"
        // again once the check has ended. Both together mark the step as refused and at rest.
        frame();
        return find("Verify code").has_value() && !find("Code sent. Check your email.");
      },
      240s, 2ms))
      << "the wrong code was never refused";
  walk("code-refused");
  // The code is taken from the fake cloud, which sent it, as staff would take it from their mail.
  const auto code = accounts_->CodeFor(email);
  ASSERT_TRUE(code.has_value());
  fr.Type(*code);
  ASSERT_TRUE(until("Select store")) << "the store step never showed";
  walk("stores");
  // A right code is not yet a session for a member of several stores. That begins when a store has
  // been chosen.
  EXPECT_FALSE(state->IsAuthenticated());

  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " texts cut or overlapping, the first:" << FirstFaults(faults);
}

// A search of 10,000 characters on each screen that searches: what it
// finds nothing for says so on the screen, whole, beside the other texts.
TEST_F(ScreenWalkTest, ALongSearchThatFindsNothingSaysSoOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  FillCart();
  AppWindow& w = BuildCounter();
  auto* sell = dynamic_cast<ui::checkout::CheckoutPanel*>(w.PanelFor("checkout").get());
  ASSERT_NE(sell, nullptr);
  std::string letters;
  while (letters.size() < 10000) letters += "pepperedsnail";
  // The word has 13 letters, so the repeated text overshoots and is cut to exactly 10,000. It
  // holds no space, so there is no word boundary at which it could wrap.
  letters.resize(10000);
  const std::string digits(10000, '7');
  struct Case {
    const char* screen;
    // The field's hint, clicked to type there; empty: the field has the keys.
    std::string_view hint;
    // A reference to the two texts above, which spares a copy per row and ties the table to this
    // scope.
    const std::string& query;
    bool enter;
    // The start of what the screen says when nothing is found.
    std::string_view nothing;
  } cases[] = {
      {"checkout", "", letters, false, "No products match this view"},
      {"checkout", "", digits, true, ui::checkout::kBarcodeMissPrefix},
      {"inventory", "Search products...", letters, false, "No matching products"},
      {"customers", "Search by name or phone...", letters, false, "No matching customers"},
  };
  std::vector<std::string> faults;
  for (const bool dark : {false, true}) {
    if (dark != (w.Theme().Mode == "dark")) w.toggleTheme();
    for (const gui::Point size : kTillSizes) {
      gui::testing::FrameRunner fr(size);
      auto frame = [&] {
        w.applyPosted();
        fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
      };
      // Searches wait for typing to pause: the window's timers are the test's.
      auto pause = [&] {
        // The list is taken away before a timer is fired, because its callback may arm a new one
        // in the same list. Timers over a second are put back, cancelled ones are dropped, and the
        // rest run.
        for (auto& t : std::exchange(timers_.armed, {})) {
          if (t.d > 1s) {
            timers_.armed.push_back(std::move(t));
          } else if (!*t.cancelled) {
            t.fn();
          }
        }
      };
      w.switchPanel("checkout");
      ShowSellScreen(w, fr);
      ASSERT_TRUE(Eventually(
          [&] {
            // The first listing may itself wait for a search timer, so the timers are fired while
            // waiting.
            pause();
            frame();
            return sell->Search().results().size() == 12;
          },
          240s, 2ms))
          << "the catalogue never showed" << [&] {
               std::string all;
               for (const auto& t : fr.Texts()) all += t.Text.substr(0, 60) + " | ";
               return all;
             }();
      for (const Case& c : cases) {
        const std::string at = fmt::format("{} {}x{} {}{}", dark ? "dark" : "light", size.X, size.Y,
                                           c.screen, c.enter ? " scanned" : "");
        SCOPED_TRACE(at);
        w.switchPanel(c.screen);
        fr.Advance(1s);
        frame();
        frame();
        if (!c.hint.empty()) {
          const auto hint = Named(fr, c.hint);
          ASSERT_FALSE(hint.empty()) << "no search field";
          const gui::RectF b = hint.front().Bounds;
          fr.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
          frame();
        }
        // Selecting the field's text first makes the typing replace what is there instead of
        // adding to it.
        fr.Key("A", gui::kModCtrl);
        fr.Type(c.query);
        if (c.enter) fr.Key(gui::kKeyEnter);
        const bool said = Eventually(
            [&] {
              // Moves the frame's clock on, while pause fires the timers: the screen needs both to
              // see that typing has stopped.
              fr.Advance(400ms);
              frame();
              pause();
              // Compares the beginning, since the message may go on with the text that was
              // searched for.
              const bool shown = std::ranges::any_of(
                  fr.Texts(), [&](const auto& t) { return t.Text.starts_with(c.nothing); });
              // A catalogue sync that ended during the look-up turns the miss
              // into a passing flash: the code is scanned again.
              if (!shown && c.enter && !sell->Search().isSearching()) fr.Key(gui::kKeyEnter);
              return shown;
            },
            240s, 2ms);
        ASSERT_TRUE(said) << "the screen never said it found nothing: " << [&] {
          std::string all;
          for (const auto& t : fr.Texts()) all += t.Text.substr(0, 60) + " | ";
          return all;
        }();
        for (const auto& t : fr.Texts()) {
          // TextFaults looks at the sides of a box; this also catches a message that runs off
          // below.
          if (t.Text.starts_with(c.nothing) && !FullySeen(t, size)) {
            faults.push_back(fmt::format("{}: \"{:.40}…\" runs off at {:.0f},{:.0f}..{:.0f},{:.0f}",
                                         at, t.Text, t.Bounds.Min.X, t.Bounds.Min.Y, t.Bounds.Max.X,
                                         t.Bounds.Max.Y));
          }
        }
        WalkShown(w, fr, {float(size.X) * 0.4f, float(size.Y) * 0.6f}, at, faults);
        // The field empty again for the next case.
        fr.Key("A", gui::kModCtrl);
        // One press removes the whole selection. The frames and timers after it let the empty
        // search take effect before the next screen is shown.
        fr.Key(gui::kKeyBack);
        frame();
        pause();
        frame();
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " texts cut or overlapping, the first:" << FirstFaults(faults);
}

// The payment step after Place Order refused more cash than the sale's
// total: the refusal, "Remaining" and "Place Order" all read whole.
TEST_F(ScreenWalkTest, APaymentRefusedForTooMuchCashDrawsItsTextsWholeAndApart) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  testing::fakecloud::FakePayments payments(*cloud_);
  // Cash for the over-tender, a long name with spaces that can wrap, and a long German word that
  // cannot. The names are what the column has to hold.
  payments.SetMethods("7", R"([
    {"id": 1, "name": "Cash", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
    {"id": 3, "name": "Card", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}},
    {"id": 4, "name": "Bank transfer to the store's account", "is_active": true,
     "type": {"id": 40, "code": "bank_transfer", "name": "Bank transfer", "is_active": true}},
    {"id": 5, "name": "Überweisungsauftrag", "is_active": true,
     "type": {"id": 50, "code": "bank_transfer", "name": "Bank transfer", "is_active": true}}])");
  FillCart();
  AppWindow& w = BuildCounter();
  auto* sell = dynamic_cast<ui::checkout::CheckoutPanel*>(w.PanelFor("checkout").get());
  ASSERT_NE(sell, nullptr);
  std::vector<std::string> faults;
  for (const bool dark : {false, true}) {
    if (dark != (w.Theme().Mode == "dark")) w.toggleTheme();
    for (const gui::Point size : kTillSizes) {
      const std::string at =
          fmt::format("{} {}x{} refused payment", dark ? "dark" : "light", size.X, size.Y);
      SCOPED_TRACE(at);
      gui::testing::FrameRunner fr(size);
      auto frame = [&] {
        w.applyPosted();
        fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
      };
      auto find = [&](std::string_view text) -> std::optional<gui::RectF> {
        for (const auto& t : fr.Texts()) {
          // Accepts a run by its beginning, but only when it is wholly in view, so a click on its
          // middle is sure to be inside the window.
          if (t.Text.starts_with(text) && FullySeen(t, size)) return t.Bounds;
        }
        return std::nullopt;
      };
      auto until = [&](std::string_view text) {
        return Eventually(
            [&] {
              fr.Advance(100ms);
              frame();
              return find(text).has_value();
            },
            240s, 2ms);
      };
      auto click = [&](std::string_view text) {
        const auto b = find(text);
        if (!b) return false;
        fr.Click({(b->Min.X + b->Max.X) / 2, (b->Min.Y + b->Max.Y) / 2});
        return true;
      };
      w.switchPanel("checkout");
      ShowSellScreen(w, fr);
      fr.Key("F2");
      ASSERT_TRUE(until("Anonymous Checkout")) << "F2 never opened the payment";
      // A press on a button that moved in the last frames does nothing (the
      // step may still settle as its look-ups answer): press once it has
      // stood still, and again while the step is still shown.
      ASSERT_TRUE(Eventually(
          [&] {
            fr.Advance(1s);
            frame();
            if (find("Payment Methods")) return true;
            if (click("Anonymous Checkout")) frame();
            return false;
          },
          240s, 2ms))
          << "the payment details never opened";
      ASSERT_TRUE(until("0.00")) << "no tender field";
      fr.Advance(1s);
      WalkShown(w, fr, {float(size.X) - float(sell->CartWidth()) / 2, float(size.Y) * 0.6f},
                at + " details", faults);
      // The walk ends at the bottom of the column, so it is scrolled back before the cash field is
      // looked for.
      fr.Wheel({float(size.X) - float(sell->CartWidth()) / 2, float(size.Y) * 0.6f}, {0, -100000});
      frame();
      ASSERT_TRUE(until("0.00")) << "no tender field";
      ASSERT_TRUE(click("0.00"));
      frame();
      // Far above the cart's total of 52,500, and long enough to fill the field as well.
      fr.Type("99999999.99");
      frame();
      // Four tenders can take the buttons below the fold.
      ASSERT_TRUE(Eventually(
          [&] {
            fr.Advance(100ms);
            frame();
            if (find("Place Order")) return true;
            fr.Wheel({float(size.X) - float(sell->CartWidth()) / 2, float(size.Y) * 0.6f},
                     {0, 200});
            return false;
          },
          240s, 2ms))
          << "Place Order is not in view";
      ASSERT_TRUE(click("Place Order"));
      // The colon sets the refusal's line apart from the "Remaining" label that the step shows
      // anyway.
      ASSERT_TRUE(until("Remaining: ")) << "the over-tender was not refused";
      fr.Advance(1s);
      // Walked again after the refusal, since its message pushes the rows below it further down.
      WalkShown(w, fr, {float(size.X) - float(sell->CartWidth()) / 2, float(size.Y) * 0.6f}, at,
                faults);
      for (const std::string_view whole : {"Remaining", "Place Order", "Remaining: "}) {
        // Wheeled back to the top: each is in view there or below it.
        bool seen = false;
        fr.Wheel({float(size.X) - float(sell->CartWidth()) / 2, float(size.Y) * 0.6f},
                 {0, -100000});
        // Steps down the column and stops at the first place where the text is whole. One that is
        // cut at every position is added as a fault of its own.
        for (int turn = 0; turn < 8 && !seen; ++turn) {
          frame();
          seen = find(whole).has_value();
          fr.Wheel({float(size.X) - float(sell->CartWidth()) / 2, float(size.Y) * 0.6f}, {0, 400});
        }
        if (!seen) faults.push_back(fmt::format("{}: \"{}\" is never seen whole", at, whole));
      }
      // Leaves the payment with its refused amount, so the next size opens a new one.
      fr.Key("Escape");
      frame();
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " texts cut or overlapping, the first:" << FirstFaults(faults);
}

// The Printers screen with several printers: long names, every type, one
// offline with its last error, so the cards fill more than a screen.
TEST_F(ScreenWalkTest, PrintersWithLongNamesAndAFailingOneDrawTheirTextsWholeAndApart) {
  struct Row {
    const char* name;
    std::string_view type;
    const char* status;
    const char* lastError;
  } rows[] = {
      {"Front counter receipt printer beside the espresso machine (till 1)",
       print::kPrinterTypeReceipt, "online", nullptr},
      {"Kitchen pass thermal printer for hot starters and mains, back door",
       print::kPrinterTypeReceipt, "offline",
       "write to KITCHEN-PASS-THERMAL-PRINTER-QUEUE-2 failed: the printer did not answer after "
       "3 tries (paper out or cover open?)"},
      {"Warehouse shelf-edge and product label printer, second floor mezzanine",
       print::kPrinterTypeLabel, "online", nullptr},
      {"ShippingLabelPrinterWithoutAnySpacesInItsVeryLongQueueName4x6", print::kPrinterTypeBoth,
       "unknown", nullptr},
      {"Bar", print::kPrinterTypeReceipt, "online", nullptr},
      {"Pastry counter labels", print::kPrinterTypeLabel, "online", nullptr},
  };
  // The window comes first because building it makes the services, and the printers are saved
  // through those.
  AppWindow& w = BuildCounter();
  for (const Row& r : rows) {
    print::Printer p;
    p.Name = r.name;
    p.Driver = "fake";
    p.Address = r.name;
    p.Type = std::string(r.type);
    p.LabelWidthMM = 101.6;
    p.LabelHeightMM = 152.4;
    p.DPI = 203;
    p.DefaultLayout = "sidebyside";
    // The label printers are saved as defaults and the others not, so cards with and without that
    // mark are drawn.
    p.IsDefault = r.type == print::kPrinterTypeLabel;
    p.Status = r.status;
    // A row without an error leaves the field unset, so its card has no error line.
    if (r.lastError != nullptr) p.LastError = r.lastError;
    ASSERT_THAT(services_->Printers().Save(base::Background(), p), IsOk());
  }
  std::vector<std::string> faults;
  for (const bool dark : {false, true}) {
    if (dark != (w.Theme().Mode == "dark")) w.toggleTheme();
    for (const gui::Point size : kTillSizes) {
      gui::testing::FrameRunner fr(size);
      // Back to the sell screen first, so that showing the printers afterwards loads their list
      // anew at this size.
      w.switchPanel("checkout");
      ShowSellScreen(w, fr);
      w.switchPanel("printers");
      // The list is read off the frame.
      ASSERT_TRUE(Eventually(
          [&] {
            w.applyPosted();
            fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
            // The failing printer's line stands for the whole list, as the rows arrive together
            // with it.
            return std::ranges::any_of(
                fr.Texts(), [](const auto& t) { return t.Text.starts_with("Last error: "); });
          },
          240s, 2ms))
          << "the printers were not listed";
      WalkShown(w, fr, {float(size.X) * 0.55f, float(size.Y) * 0.6f},
                fmt::format("{} {}x{} printers", dark ? "dark" : "light", size.X, size.Y), faults);
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " texts cut or overlapping, the first:" << FirstFaults(faults);
}

// The Incoming Orders screens over the fake cloud's online orders (long
// names, every channel and hint, unread chats, ages of every unit) at the
// counter's two common sizes in both themes: the list, an order's detail,
// the reject dialog, the chat hand-off and the meal-plan collection screen.
TEST_F(ScreenWalkTest, TheIncomingOrdersScreensDrawTheirTextsWholeAndApart) {
  testing::fakecloud::FakeIncomingOrders incoming(*cloud_);
  // Saves a pairing for store "7", the one the orders are listed under, so that the link can act
  // as a paired device when the module asks for them.
  ASSERT_THAT(
      cfg_.ConnectModule->AuthStore().Save(base::Background(), {.DeviceID = "dev-1",
                                                                .StoreID = "7",
                                                                .AccessToken = "acc-1",
                                                                .RefreshToken = "ref-1",
                                                                .ExpiresAt = base::Now() + 24h,
                                                                .PairedAt = base::Now()}),
      IsOk());
  const char* const kChannels[] = {"chat",     "brisko_menu", "marketplace",
                                   "chowdeck", "custom",      "a_channel_nobody_named_before"};
  // The ages reach from seconds to days, and the seven values meet the nine orders by turns.
  const std::chrono::seconds kAges[] = {20s, 9min + 58s, 59min + 58s, 5h, 11h + 59min, 30h, 90h};
  for (int i = 0; i < 9; ++i) {
    // The index sets the mix. The channels repeat after six and the states after three, so orders
    // 0, 3 and 6 wait for acceptance, 1, 4 and 7 are accepted, and 2, 5 and 8 need attention.
    nlohmann::json e = {
        {"id", fmt::format("walk-{}", i)},
        {"reference", i == 0 ? "WEB-2026-000000123456789" : fmt::format("W-{:04d}", 1000 + i)},
        {"channel", kChannels[i % 6]},
        {"status", i % 3 == 0   ? "pending_acceptance"
                   : i % 3 == 1 ? "accepted"
                                : "needs_attention"},
        {"customer_name", i % 2 == 0 ? "Oluwaseun Adebayo-Okonkwo of the Lekki Phase One "
                                       "Residents Association"
                                     : "Bo"},
        {"customer_phone", "+2348030000099"},
        {"item_count", 1 + i * 7},
        {"total", i == 0 ? "123456789.50" : "3500.00"},
        {"currency", "NGN"},
        {"requires_acceptance", i % 3 == 0},
        {"fulfillment_method", i % 2 == 0 ? "pickup" : "delivery"},
        {"created_at", base::FormatRFC3339(base::Now() - kAges[i % 7])},
        {"capabilities",
         {{"is_unresolved", i % 3 != 1},
          {"can_accept", i % 3 == 0},
          {"can_reject", i % 3 == 0},
          {"can_acknowledge", i % 3 == 1}}},
        {"channel_detail",
         {{"notes",
           "Please ring the bell twice at the blue gate; the dog is friendly but loud, "
           "and leave the drinks with the security man if nobody answers."}}},
        {"items", nlohmann::json::array(
                      {{{"name", "Smoky party jollof rice with fried plantain and grilled turkey"},
                        {"qty", 2},
                        {"line_total", "123456700.00"}},
                       {{"name", "Chapman"}, {"qty", 1}, {"price", "89.50"}}})}};
    // Orders 0 and 6 have a chat. Their 150 unread messages are shown as "99+", which the walk
    // presses later.
    if (i % 6 == 0)
      e["thread_ref"] = {{"channel_id", fmt::format("chat-{}", i)}, {"unread_count", 150}};
    incoming.AddEntry("7", e.dump());
  }
  incoming.SetTimeline("7", "walk-0",
                       R"([{"event_type": "order.created", "created_at": "2026-03-01T10:00:00Z"},)"
                       R"( {"event_type": "order.modification_proposed",)"
                       R"(  "created_at": "2026-03-01T10:01:00Z",)"
                       R"(  "created_by": {"name": "Oluwaseun Adebayo-Okonkwo of Lekki"}}])");
  auto module = incoming_orders::NewModule(cfg_.ConnectModule);
  // Initialised but not started: the screen loads its list when it is shown, without the module's
  // own loops changing it in between.
  ASSERT_THAT(
      module->Init(base::Background(), core::ModuleDeps{.Store = db_,
                                                        .EventBus = bus_,
                                                        .Config = provider_->Sub("incoming_orders"),
                                                        .Logger = log_.Logger(),
                                                        .DeviceID = "dev-1"}),
      IsOk());
  // Replaces the module from SetUp, so it has to be set before the window is built.
  cfg_.IncomingOrdersModule = module;
  AppWindow& w = BuildCounter();
  std::vector<std::string> faults;
  for (const bool dark : {false, true}) {
    if (dark != (w.Theme().Mode == "dark")) w.toggleTheme();
    for (const gui::Point size : {gui::Point{1024, 768}, gui::Point{1366, 768}}) {
      const std::string at = fmt::format("{} {}x{}", dark ? "dark" : "light", size.X, size.Y);
      gui::testing::FrameRunner fr(size);
      auto frame = [&] {
        w.applyPosted();
        fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
      };
      auto find = [&](std::string_view text) -> std::optional<gui::testing::TextRecord> {
        for (const auto& t : fr.Texts()) {
          if (t.Text == text) return t;
        }
        return std::nullopt;
      };
      auto until = [&](std::string_view text) {
        return Eventually(
            [&] {
              frame();
              return find(text).has_value();
            },
            240s, 2ms);
      };
      // A press where staff would press it, once it has stood still.
      auto press = [&](std::string_view text) {
        fr.Advance(1s);
        frame();
        const auto t = find(text);
        if (!t) return false;
        fr.Click(
            {(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
        frame();
        return true;
      };
      const gui::PointF middle{float(size.X) * 0.55f, float(size.Y) * 0.6f};
      w.switchPanel("checkout");
      ShowSellScreen(w, fr);
      w.switchPanel("incoming_orders");
      ASSERT_TRUE(until("W-1003")) << at << ": the orders never listed";
      // The saved list shows first and is replaced when the cloud has answered. Waiting for the
      // note to go keeps the cards from changing under the walk.
      ASSERT_TRUE(Eventually([&] {
        frame();
        return !find("Showing saved orders \u2014 checking for new ones\u2026").has_value();
      }));
      // The list scrolls: its cards (their hand-cursor areas) end before the
      // scrollbar's thumb, which would cover their hints.
      for (const auto& thumb : fr.Areas()) {
        const gui::RectF t = thumb.Bounds;
        // The same shape as in TextFaults: an area that takes presses alone and is at most 12 wide
        // is a scrollbar's thumb.
        if (thumb.Filters != gui::kTakePress || t.Empty() || t.Max.X - t.Min.X > 12) continue;
        for (const auto& card : fr.Areas()) {
          const gui::RectF c = card.Bounds;
          // A card is an area with the hand cursor and more than half the window's width, which
          // leaves the small buttons out.
          if (card.Cursor == gui::Cursor::kPointer && c.Max.X - c.Min.X > float(size.X) / 2 &&
              c.Max.X > t.Min.X) {
            faults.push_back(
                fmt::format("{} incoming list: a card at y {:.0f} runs under the "
                            "scrollbar at x {:.0f}",
                            at, c.Min.Y, t.Min.X));
          }
        }
      }
      WalkShown(w, fr, middle, at + " incoming list", faults);

      // The list is back at its top, where the order with the chat badge and the long reference
      // is.
      fr.Wheel(middle, {0, -100000});
      frame();
      ASSERT_TRUE(press("99+")) << at << ": no unread badge";
      ASSERT_TRUE(until("Reply on your phone")) << at << ": the hand-off never opened";
      WalkShown(w, fr, middle, at + " incoming hand-off", faults);
      // The hand-off may be closed by either label, depending on how it is laid out. The second is
      // tried when the first is not on the screen.
      ASSERT_TRUE(press("Close") || press("\u2190 Back")) << at << ": the hand-off has no close";
      ASSERT_TRUE(until("W-1003"));

      ASSERT_TRUE(press("WEB-2026-000000123456789")) << at << ": the first card is not shown";
      // A load that outlived its deadline on a loaded machine says so and
      // offers another try.
      ASSERT_TRUE(Eventually(
          [&] {
            frame();
            // The press is repeated as often as the failure shows, until the timeline is there.
            if (find("Try Again")) press("Try Again");
            return find("TIMELINE").has_value();
          },
          180s, 2ms))
          << at << ": the order's detail never loaded; shown: " << [&] {
               std::string all;
               for (const auto& t : fr.Texts()) all += t.Text.substr(0, 40) + " | ";
               return all;
             }();
      WalkShown(w, fr, middle, at + " incoming detail", faults);
      fr.Wheel(middle, {0, -100000});
      frame();
      // The first order waits for acceptance and may be rejected, so its detail offers the button.
      ASSERT_TRUE(press("Reject")) << at << ": the order has no Reject";
      ASSERT_TRUE(until("Reject Order"));
      WalkShown(w, fr, middle, at + " incoming reject", faults);
      // Cancels instead of rejecting, so the order is still waiting when the next size is walked.
      ASSERT_TRUE(press("\u2190 Cancel"));
      ASSERT_TRUE(until("\u2190 Incoming Orders"));
      ASSERT_TRUE(press("\u2190 Incoming Orders"));
      ASSERT_TRUE(until("W-1003"));

      ASSERT_TRUE(press("Scan meal pass"));
      ASSERT_TRUE(until("Collect a meal")) << at << ": the meal-plan screen never opened";
      WalkShown(w, fr, middle, at + " incoming meal plans", faults);
      fr.Wheel(middle, {0, -100000});
      frame();
      // The walk has left the page scrolled down, so it is taken back to the top, where the way
      // back is drawn.
      ASSERT_TRUE(press("\u2190 Incoming Orders"));
      ASSERT_TRUE(until("W-1003"));
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " texts cut or overlapping, the first:" << FirstFaults(faults);
}

// A dialog staff read while orders come or go stays where it is however long
// the pointer rests on it; the banners change once it has closed.
TEST_F(ScreenWalkTest, ADialogStaysPutWhileTheBannersChange) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  std::shared_ptr<checkout::voids::VoidManager> mgr;
  // The cancel belongs to store "7", the one the staff member is signed in to, and gives the
  // second case its strip on the sell screen.
  ASSERT_NO_FATAL_FAILURE(UseVoidsWithATabCancel(*cfg_.CheckoutModule, "7", mgr));

  // 1600x1000 is roomy: each order is a row of the banner.
  const gui::Point size{1600, 1000};
  source_->listed->Set(WaitingOrders(1, 30s));
  AppWindow& w = BuildCounter();
  auto* sell = dynamic_cast<ui::checkout::CheckoutPanel*>(w.PanelFor("checkout").get());
  ASSERT_NE(sell, nullptr);
  gui::testing::FrameRunner fr(size);
  ASSERT_NO_FATAL_FAILURE(ShowSellScreen(w, fr));
  auto frame = [&] {
    w.applyPosted();
    fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  };
  auto centre = [](const gui::RectF& r) {
    return gui::PointF{(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2};
  };
  auto one = [&](std::string_view text) -> std::optional<gui::RectF> {
    // Gives a place only when the text is there exactly once, so a position is never compared with
    // that of another run of the same wording.
    const auto all = Named(fr, text);
    if (all.size() != 1) return std::nullopt;
    return all[0].Bounds;
  };
  auto click = [&](gui::PointF p) {
    // Each step of the click has a frame of its own, and one more draws what it opened or closed.
    fr.Move(p);
    frame();
    fr.Press(p);
    frame();
    fr.Release(p);
    frame();
    frame();
  };
  ASSERT_TRUE(Eventually(
      [&] {
        frame();
        return sell->Search().results().size() == 12;
      },
      90s, 2ms))
      << "the catalogue never showed";

  // `controls` are the places that must not move, and `loaded` is a text that shows when the
  // dialog's own loading is over. Without that wait its own changes would look like a move.
  struct Case {
    const char* name;
    int ordersAfter;
    std::function<void()> open;
    // What staff aim at in the dialog; the first is where the pointer rests.
    std::vector<std::string> controls;
    // What the dialog shows once its own loads have ended.
    std::string loaded;
    std::function<void()> close;
  };
  // The cases run in this order on one window: the first goes from one order to two, the second
  // from two back to one. Each starts from the height the one before has left.
  const Case cases[] = {
      {"the options dialog, an order comes",
       2,
       [&] {
         const auto& results = sell->Search().results();
         const auto p1 =
             std::ranges::find_if(results, [](const auto& r) { return r.PublicID == "p1"; });
         ASSERT_NE(p1, results.end());
         sell->Configurator().addOrConfigure(*p1, false);
       },
       {"Configure Jollof rice plate 1", "Choice 1 of group 1", "Cancel", "Add configured item"},
       "Add configured item",
       [&] {
         fr.Key("Escape");
         frame();
       }},
      {"the cancellations centre, an order goes",
       1,
       [&] {
         const auto view = one("View  \u203a");
         ASSERT_TRUE(view.has_value()) << "the cancellations strip";
         click(centre(*view));
       },
       {"Cancellations", "THIS TILL", "Will ask for approval when back online.", "Close"},
       // This till has no cloud link for the store's list.
       "Could not load the cancellations. Check the connection.",
       [&] {
         const auto close = one("Close");
         ASSERT_TRUE(close.has_value());
         click(centre(*close));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fr.Advance(2s);
    frame();
    // The search row sits under the banners, so its place before and after tells whether their
    // height has changed.
    const auto searchBefore = one(ui::checkout::kSearchHint);
    ASSERT_TRUE(searchBefore.has_value());
    ASSERT_NO_FATAL_FAILURE(c.open());
    ASSERT_TRUE(Eventually(
        [&] {
          frame();
          return one(c.controls[0]).has_value() && one(c.loaded).has_value();
        },
        90s, 2ms))
        << "the dialog never opened or never showed \"" << c.loaded << "\"";
    // Its slide ends.
    fr.Advance(1s);
    frame();
    // Taken when the slide has ended, as the places each later frame is compared with.
    std::vector<gui::RectF> before;
    for (const std::string& t : c.controls) {
      const auto r = one(t);
      ASSERT_TRUE(r.has_value()) << "the dialog's \"" << t << "\"";
      before.push_back(*r);
    }
    fr.Move(centre(before[0]));
    frame();
    // The orders change now, with the dialog open and the pointer resting on its heading.
    source_->listed->Set(WaitingOrders(c.ordersAfter, 30s));
    // Staff read the dialog, the pointer still, well past the rest.
    auto text = [](const gui::RectF& r) {
      return fmt::format("({:.0f},{:.0f})-({:.0f},{:.0f})", r.Min.X, r.Min.Y, r.Max.X, r.Max.Y);
    };
    // Four looks two seconds apart, eight seconds in all. A pointer at rest for two seconds is
    // enough to let the banners change when no dialog is open.
    for (int i = 1; i <= 4; ++i) {
      fr.Advance(2s);
      frame();
      std::string moved;
      for (std::size_t j = 0; j < c.controls.size(); ++j) {
        const auto r = one(c.controls[j]);
        if (!r) {
          moved += fmt::format(" \"{}\" gone;", c.controls[j]);
        } else if (*r != before[j]) {
          moved += fmt::format(" \"{}\" {} -> {};", c.controls[j], text(before[j]), text(*r));
        }
      }
      EXPECT_EQ(moved, "") << "after " << 2 * i << " s at rest the dialog moved";
      // The first move is reported in full, and later looks would just repeat it.
      if (!moved.empty()) break;
    }
    ASSERT_NO_FATAL_FAILURE(c.close());
    // The dialog must be gone before the banners are checked, since it is what holds them back.
    ASSERT_FALSE(one(c.controls[0]).has_value()) << "the dialog stayed open";
    // Closed, the banners take their new height once the pointer rests.
    fr.Advance(2s);
    frame();
    EXPECT_TRUE(one(ui::bannerHeadline(c.ordersAfter, c.ordersAfter)).has_value())
        << "the banner's new headline";
    const auto searchAfter = one(ui::checkout::kSearchHint);
    ASSERT_TRUE(searchAfter.has_value());
    // The orders differ by one row in each case, so the search row has to have moved.
    EXPECT_NE(searchAfter->Min.Y, searchBefore->Min.Y) << "the banners kept their old height";
  }
  // The window goes before the manager its screen reads, and the manager is stopped while the
  // store and the bus are still open.
  window_.reset();
  mgr->Stop();
}

// The payment page stays where it is while orders come or go above it,
// however long the pointer rests over "Place Order" as staff read the
// amount; the banners change once the payment has closed.
TEST_F(ScreenWalkTest, ThePaymentStaysPutWhileTheBannersChange) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  testing::fakecloud::FakePayments payments(*cloud_);
  // Two methods are enough here: the test looks at whether the page stays put, not at how it
  // wraps.
  payments.SetMethods("7", R"([
    {"id": 1, "name": "Cash", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
    {"id": 3, "name": "Card", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}}])");
  // F2 needs something to pay for, and the engine's cart is empty after StartEngine.
  FillCart();
  // 1600x1000 is roomy: each order is a row of the banner.
  const gui::Point size{1600, 1000};
  source_->listed->Set(WaitingOrders(1, 30s));
  AppWindow& w = BuildCounter();
  auto* sell = dynamic_cast<ui::checkout::CheckoutPanel*>(w.PanelFor("checkout").get());
  ASSERT_NE(sell, nullptr);
  gui::testing::FrameRunner fr(size);
  ASSERT_NO_FATAL_FAILURE(ShowSellScreen(w, fr));
  auto frame = [&] {
    w.applyPosted();
    fr.Frame([&](gui::Context& ctx) { return w.layoutFrame(ctx); });
  };
  auto one = [&](std::string_view text) -> std::optional<gui::RectF> {
    const auto all = Named(fr, text);
    if (all.size() != 1) return std::nullopt;
    return all[0].Bounds;
  };
  auto until = [&](std::string_view text) {
    return Eventually(
        [&] {
          fr.Advance(100ms);
          frame();
          return one(text).has_value();
        },
        240s, 2ms);
  };
  // The payment page's controls, under its heading (the banners' own
  // controls above it may be cut by the band).
  std::optional<gui::RectF> heading;
  auto places = [&] {
    // Collects the places a press would go to, by control, within the cart column and below the
    // heading. Going by control and not by label also finds fields and buttons without a text.
    std::map<gui::Tag, gui::RectF> out;
    const float left = float(size.X - sell->CartWidth());
    for (const auto& [tag, at] : fr.PressPlaces()) {
      if (at.Min.X >= left && heading && at.Min.Y >= heading->Min.Y) out[tag] = at;
    }
    return out;
  };
  auto text = [](const gui::RectF& r) {
    return fmt::format("({:.0f},{:.0f})-({:.0f},{:.0f})", r.Min.X, r.Min.Y, r.Max.X, r.Max.Y);
  };
  struct Case {
    const char* name;
    int ordersAfter;
  };
  for (const Case c : {Case{"an order comes", 2}, Case{"an order goes", 1}}) {
    SCOPED_TRACE(c.name);
    fr.Advance(2s);
    frame();
    // Where the search row stands before the payment opens, for the comparison once it has closed.
    const auto searchBefore = one(ui::checkout::kSearchHint);
    ASSERT_TRUE(searchBefore.has_value());
    fr.Key("F2");
    ASSERT_TRUE(until("Anonymous Checkout")) << "F2 never opened the payment";
    // A press on a button that moved in the last frames does nothing: press
    // once it has stood still, and again while the step is still shown.
    ASSERT_TRUE(Eventually(
        [&] {
          fr.Advance(1s);
          frame();
          if (one("Payment Methods")) return true;
          if (const auto b = one("Anonymous Checkout")) {
            fr.Click({(b->Min.X + b->Max.X) / 2, (b->Min.Y + b->Max.Y) / 2});
            frame();
          }
          return false;
        },
        240s, 2ms))
        << "the payment details never opened";
    ASSERT_TRUE(until("Place Order"));
    // The step settles as its look-ups answer (slower on a loaded machine):
    // its controls are taken once they stood still for a second.
    std::map<gui::Tag, gui::RectF> before;
    ASSERT_TRUE(Eventually(
        [&] {
          fr.Advance(1s);
          frame();
          // Read before places, which leaves out what lies above the heading and returns nothing
          // while there is none.
          heading = one("Payment Details");
          auto now = places();
          // At least four controls, in the same places as a second ago. The first try compares
          // with an empty map and cannot pass, so two looks agree at the least.
          const bool still = now.size() >= 4 && now == before;
          before = std::move(now);
          return still;
        },
        240s, 2ms))
        << "the payment column's controls never stood still: " << before.size();
    const auto place = one("Place Order");
    ASSERT_TRUE(place.has_value());
    fr.Move({(place->Min.X + place->Max.X) / 2, (place->Min.Y + place->Max.Y) / 2});
    frame();
    // The orders change while the pointer stands on the button.
    source_->listed->Set(WaitingOrders(c.ordersAfter, 30s));
    // Staff read the amount, the pointer still over the button, past the rest.
    for (int i = 1; i <= 4; ++i) {
      // Two seconds at a time, four times, as in the dialog's test.
      fr.Advance(2s);
      frame();
      const auto after = places();
      std::string moved;
      // Goes through the controls known before. One that is gone or has shifted at all is named; a
      // new one alone is no fault.
      for (const auto& [tag, at] : before) {
        auto it = after.find(tag);
        if (it == after.end()) {
          moved += fmt::format(" {} gone;", text(at));
        } else if (!(it->second == at)) {
          moved += fmt::format(" {} -> {};", text(at), text(it->second));
        }
      }
      EXPECT_EQ(moved, "") << "after " << 2 * i << " s at rest the payment page moved";
      if (!moved.empty()) break;
    }
    // Closing the payment without placing the order keeps the cart for the second case.
    fr.Key("Escape");
    frame();
    ASSERT_FALSE(one("Place Order").has_value()) << "the payment stayed open";
    // Closed, the banners take their new height once the pointer rests.
    fr.Advance(2s);
    frame();
    EXPECT_TRUE(one(ui::bannerHeadline(c.ordersAfter, c.ordersAfter)).has_value())
        << "the banner's new headline";
    const auto searchAfter = one(ui::checkout::kSearchHint);
    ASSERT_TRUE(searchAfter.has_value());
    EXPECT_NE(searchAfter->Min.Y, searchBefore->Min.Y) << "the banners kept their old height";
  }
}

}  // namespace
}  // namespace viza::entry::app_window_test
