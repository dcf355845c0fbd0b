/*
 * Exercises the checkout module end to end on a real database file, against a fake cloud and a
 * fake print driver. The fixture builds the database, cloud and bus; a test then adds the links,
 * sign-in and spooler it needs, builds the module with Make and calls Start itself. A previous run
 * is played by writing rows through the same repositories before Start, and results are read back
 * from the database, the captured logs, the cloud's request list or the accessors. The product
 * sync loop takes its waits from a script, so its passes run without real delays. Work done on
 * other threads is awaited by polling or signals, and teardown takes the module down before the
 * parts it points to.
 */
#include "internal/modules/checkout/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/checkout/voids/inbox.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/offline_orders/sync.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/channel_pushes.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/testing/fakecloud/pospay.h"
#include "internal/testing/fakecloud/relay.h"
#include "internal/testing/log_capture.h"

namespace viza::checkout::module_test {
namespace {

using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::IsOk;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::fakecloud::Reply;

// The product sync loop's waits, under the test's control: the first
// `allowed` waits end at once as if their time had passed, later ones last
// until the loop is cancelled. Every requested duration is recorded.
class ScriptedWaits {
 public:
  // With 0 allowed the very first wait already blocks, so the loop starts but makes no sync pass.
  explicit ScriptedWaits(int allowed) : allowed_(allowed) {}

  // The returned function keeps a pointer to this object, so the object must stay alive until the
  // module using it has stopped.
  LoopWait Fn() {
    return [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      {
        // The lock covers the bookkeeping alone. Held through the long wait below, it would block
        // WaitAsked, Asked and Count for as long as the loop sleeps.
        std::lock_guard lock(mu_);
        asked_.push_back(d);
        cv_.notify_all();
        // With 3 allowed, calls one to three return true and the fourth blocks, which leaves four
        // durations in asked_.
        if (allowed_ > 0) {
          --allowed_;
          return true;
        }
      }
      // The hour is just an upper bound; cancelling the context ends the wait, and false is
      // returned either way.
      ctx.WaitFor(std::chrono::hours(1));
      // Raised before the hold, so a test can tell that the cancel has reached the loop while the
      // loop is still running.
      sawCancel_.Raise();
      // The 30 s limit lets the loop end even when a test fails before it calls Release.
      if (holdOnCancel_) release_.WaitFor(30s);
      return false;
    };
  }
  // Waits until the loop has asked for n waits.
  bool WaitAsked(size_t n) {
    // Asking for at least n lets the call succeed when the loop is already past that wait. False
    // means 30 s went by first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return asked_.size() >= n; });
  }
  // Returns a copy made under the lock, since the loop may append while the caller reads.
  std::vector<std::chrono::nanoseconds> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Counts over the whole life of the object, so a test that runs several modules on one script
  // compares with an earlier reading.
  size_t Count() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }
  // The loop stays inside its cancelled wait until Release.
  void HoldOnCancel() { holdOnCancel_ = true; }
  void Release() { release_.Raise(); }
  base::Signal& SawCancel() { return sawCancel_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> asked_;
  int allowed_;
  // Read by the loop without the mutex, so it has to be set before Start.
  bool holdOnCancel_ = false;
  base::Signal release_;
  base::Signal sawCancel_;
};

// The store's configuration: bar b-1 printed by another till (dev-2).
json StationConfig() {
  // The extra braces around the station and around its printer make one-element arrays; without
  // them the json library would build plain objects. The device entry is dev-1, this till, while
  // the printer belongs to dev-2, so a b-1 ticket has to be relayed.
  return {
      {"store_id", 7},
      {"store_name", "Corner"},
      {"currency", "NGN"},
      {"timezone", "Africa/Lagos"},
      {"logo", nullptr},
      {"stations",
       {{{"id", "b-1"},
         {"name", "Bar"},
         {"printers",
          {{{"printer_id", "p-remote"},
            {"role", "ticket"},
            {"priority", 1},
            {"viza_device_id", "dev-2"},
            {"viza_device_name", "Bar till"}}}}}}},
      {"station_printing",
       {{"mode", "distributed"}, {"failover_mode", "prompt"}, {"failover_timeout_seconds", 60}}},
      {"device", {{"id", "dev-1"}, {"name", "Front"}}},
  };
}

// A till of store "7" on a real database file, against the fake cloud: the
// real cloud-link and accounts modules (built on demand), the real receipt
// queue over the fake print driver, and a running bus.
class CheckoutModuleTest : public ::testing::Test {
 protected:
  // Goes in order of need: the key file and the migrated database first, then the cloud, whose
  // address goes into the configuration, then the bus. Modules are left to each test.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      // Parameterised tests have slashes in their names, which would turn the one directory into
      // nested ones.
      if (c == '/') c = '_';
    }
    // The process id and the test name keep tests running at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-checkout-module-" + std::to_string(::getpid()) + "-" + name);
    // A run that died may have left the same directory behind, and its rows would count as those
    // of a previous run here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), IsOk());
    cloud_ = testing::fakecloud::FakeCloud::Start();
    catalog_ = std::make_unique<testing::fakecloud::FakeCatalog>(*cloud_);
    // The product's station_id is the id of the one station in StationConfig; that link routes a
    // Lager ticket to the bar.
    catalog_->SetProducts(
        "7", R"([{"id": "p-bar1", "name": "Lager", "price": "10.00", "station_id": "b-1"}])");
    catalog_->SetCategories("7", "[]");
    catalog_->SetOptions("7", "{}");
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    bus_ = events::NewInMemoryBus(2, 256, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
  }

  // Takes things down in the reverse order of their dependencies: the checkout module, accounts,
  // the cloud link, the spooler, the bus, and the database last. The null checks cover tests that
  // made just some of the parts or dropped them already.
  void TearDown() override {
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
    }
    // Destroyed ahead of the spooler, which the module holds by plain pointer and which must
    // outlive it.
    module_.reset();
    if (auth_) {
      EXPECT_THAT(auth_->Stop(ctx_), IsOk());
    }
    auth_.reset();
    if (connect_) {
      EXPECT_THAT(connect_->Stop(ctx_), IsOk());
    }
    connect_.reset();
    // Goes before the two repositories, which it was built over by reference.
    spooler_.reset();
    jobs_.reset();
    printers_.reset();
    bus_->Stop();
    catalog_.reset();
    cloud_.reset();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    db_.reset();
    base::secret::SetKeyFileForTesting("");
    std::filesystem::remove_all(dir_);
  }

  // The id picks the module's own section of the configuration; the database, bus and device
  // identity are shared by all modules of the till.
  core::ModuleDeps Deps(const char* id) {
    return core::ModuleDeps{.Store = db_,
                            .EventBus = bus_,
                            .Config = cfg_->Sub(id),
                            .Logger = logs_.Logger(),
                            .DeviceID = "dev-1",
                            .AppVersion = "1.2.3"};
  }

  // Stores the pairing on the till and registers the same tokens with the fake cloud; the two must
  // agree for the device to be accepted. Tests that need it call it before Links, so the cloud
  // link finds the till already paired.
  void Pair() {
    connect::AuthStore store(*db_, logs_.Logger());
    ASSERT_THAT(store.Save(ctx_, {.DeviceID = "dev-1",
                                  .StoreID = "7",
                                  .AccessToken = "acc-1",
                                  .RefreshToken = "ref-1",
                                  .ExpiresAt = base::Now() + 1h,
                                  .PairedAt = base::Now()}),
                IsOk());
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
  }

  // The cloud link (started when asked: its channel and loops run) and the
  // accounts module over it.
  void Links(bool startConnect = false) {
    // The accounts module is built over the cloud link, so the link is created and initialised
    // first.
    connect_ = connect::NewModule();
    connect::WSClientOptions fast;
    // Short delays bring a dropped channel back within milliseconds, which keeps the reconnect
    // test quick.
    fast.MinBackoff = 10ms;
    fast.MaxBackoff = 50ms;
    connect_->SetWSClientOptionsForTesting(fast);
    ASSERT_THAT(connect_->Init(ctx_, Deps("connect")), IsOk());
    if (startConnect) {
      ASSERT_THAT(connect_->Start(ctx_), IsOk());
    }
    auth_ = auth::NewModule(auth::NewAuthState(), nullptr, connect_);
    ASSERT_THAT(auth_->Init(ctx_, Deps("auth")), IsOk());
    ASSERT_THAT(auth_->Start(ctx_), IsOk());
  }

  // Sets the session directly, without a login request. A test that signs in after Start also
  // publishes kTopicUserLoggedIn, the event that tells the running module.
  void SignIn() {
    auth_->State()->SetSession("sess-1",
                               auth::UserInfo{.ID = "u1",
                                              .Email = "Sam@Corner.test",
                                              .FirstName = "Sam",
                                              .LastName = "Kay",
                                              .Role = "cashier"},
                               auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
    // The API client holds its own credentials, so they are set along with the session; the
    // session id is the same in both places.
    connect_->APIClient().SetUserTokenWithExpiry("id-1", base::Now() + 1h);
    connect_->APIClient().SetSessionToken("sess-1");
  }

  // Call it before Make, which hands over the spooler only if there is one by then.
  void MakeSpooler() {
    jobs_ = std::make_unique<print::ReceiptJobRepo>(*db_);
    printers_ = std::make_unique<print::PrinterRepo>(*db_);
    print::SpoolerConfig cfg;
    cfg.Workers = 1;
    // A day between retry ticks keeps periodic retries out of a test's lifetime.
    cfg.RetryTickInterval = 24h;
    spooler_ = std::make_unique<print::ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, nullptr,
                                                       bus_.get(), logs_.Logger(), cfg);
  }

  // Builds and initialises the module over whatever links exist.
  Module& Make() {
    // The wait script and the spooler must be set before Start, which is left to the caller so
    // that a test can make further settings or plant rows first. The links may be null.
    module_ = New(auth_, connect_);
    module_->SetLoopWaitForTesting(waits_->Fn());
    EXPECT_THAT(module_->Init(ctx_, CheckoutDeps()), IsOk());
    if (spooler_) module_->SetReceiptSpooler(spooler_.get());
    return *module_;
  }
  // Swaps in a separate log, so counts of checkout messages are not mixed with lines from the
  // other modules.
  core::ModuleDeps CheckoutDeps() {
    core::ModuleDeps d = Deps("checkout");
    d.Logger = mlogs_->Logger();
    return d;
  }

  // Starts from -1, a value COUNT(*) cannot give, so a query that fills in nothing is not taken
  // for an empty table.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(n), IsOk());
    return n;
  }

  // Counts requests since the cloud's list was last cleared, whether they succeeded or failed.
  size_t ProductFetches() {
    return cloud_->RequestsTo("GET", "/v1/api/orders/7/checkout-products/").size();
  }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  testing::LogCapture logs_;
  std::shared_ptr<store::SQLiteStore> db_;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::unique_ptr<testing::fakecloud::FakeCatalog> catalog_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<events::InMemoryBus> bus_;
  print::drivers::FakeDriver driver_;
  std::unique_ptr<print::ReceiptJobRepo> jobs_;
  std::unique_ptr<print::PrinterRepo> printers_;
  std::unique_ptr<print::ReceiptSpooler> spooler_;
  std::shared_ptr<connect::Module> connect_;
  std::shared_ptr<auth::Module> auth_;
  // No wait is allowed by default, so the sync loop parks at once and no catalogue fetch disturbs
  // a test that does not ask for one.
  std::unique_ptr<ScriptedWaits> waits_ = std::make_unique<ScriptedWaits>(0);
  // The checkout module's own log, fresh for each module a test makes.
  std::unique_ptr<testing::LogCapture> mlogs_ = std::make_unique<testing::LogCapture>();
  // Declared last, so it is also destroyed first if it is still set when the fixture goes.
  std::shared_ptr<Module> module_;
};

// What Start builds depends on the parts it was given: nothing without both
// links, no printing side without a receipt spooler.
TEST_F(CheckoutModuleTest, WhatStartBuildsFollowsThePartsPresent) {
  struct Case {
    std::string name;
    bool auth, connect, spooler;
    bool wantServices, wantPrinting;
  };
  // The flags are accounts, cloud link, spooler, then the expected services and printing. Rows two
  // and three do have a spooler and still expect no printing: the receipt side is built only when
  // both links are there.
  const Case cases[] = {
      {"no links", false, false, false, false, false},
      {"no accounts module", false, true, true, false, false},
      {"no cloud link", true, false, true, false, false},
      {"headless", true, true, false, true, false},
      {"windowed", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both links are made in every case, also where the module is not given them, so the cases
    // differ only in what the module receives.
    Links();
    MakeSpooler();
    // Built by hand instead of with Make, because the links passed vary and Stop has to be tried
    // before Init.
    module_ = New(c.auth ? auth_ : nullptr, c.connect ? connect_ : nullptr);
    module_->SetLoopWaitForTesting(waits_->Fn());
    EXPECT_EQ(module_->HealthCheck().State, "ok");
    EXPECT_THAT(module_->Stop(ctx_), IsOk()) << "Stop before Start";
    ASSERT_THAT(module_->Init(ctx_, CheckoutDeps()), IsOk());
    if (c.spooler) module_->SetReceiptSpooler(spooler_.get());
    // The script is shared by the cases and its count keeps growing. The headless case starts from
    // 0 and waits for 1, the windowed case starts from 1 and waits for 2.
    size_t waitsBefore = waits_->Count();
    ASSERT_THAT(module_->Start(ctx_), IsOk());
    EXPECT_EQ(module_->HealthCheck().State, "ok");
    EXPECT_NE(module_->OfflineRepo(), nullptr) << "the offline queue exists from Init";

    Module& m = *module_;
    const bool services[] = {m.Orders() != nullptr,      m.Search() != nullptr,
                             m.Payment() != nullptr,     m.PosPay() != nullptr,
                             m.Terminal() != nullptr,    m.Customers() != nullptr,
                             m.Fulfillment() != nullptr, m.Coupons() != nullptr,
                             m.Voids() != nullptr,       m.VoidInbox() != nullptr};
    // All ten services share one expectation: with a link missing not even those that might do
    // without it are built.
    for (bool present : services) EXPECT_EQ(present, c.wantServices);
    EXPECT_EQ(m.Receipt() != nullptr, c.wantPrinting);
    EXPECT_EQ(m.Failover() != nullptr, c.wantPrinting);
    EXPECT_EQ(m.StationBoard() != nullptr, c.wantPrinting);
    EXPECT_EQ(m.Auth(), c.auth ? auth_ : nullptr);
    EXPECT_EQ(m.Bus(), bus_);

    EXPECT_EQ(mlogs_->Named("auth or connect module not set — checkout cannot function").size(),
              c.wantServices ? 0u : 1u);
    // The case without links has no spooler either but expects no such warning, since the missing
    // modules are reported instead.
    EXPECT_EQ(mlogs_->Named("receipt spooler is nil — receipt printing will be disabled").size(),
              c.wantServices && !c.wantPrinting ? 1u : 0u);
    EXPECT_EQ(mlogs_->Named("receipt service initialized").size(), c.wantPrinting ? 1u : 0u);
    EXPECT_EQ(mlogs_->Named("checkout module started").size(), c.wantServices ? 1u : 0u);
    if (c.wantServices) {
      ASSERT_TRUE(waits_->WaitAsked(waitsBefore + 1)) << "the product sync loop runs";
    } else {
      EXPECT_EQ(waits_->Count(), waitsBefore) << "no background task";
    }

    ASSERT_THAT(module_->Stop(ctx_), IsOk());
    EXPECT_EQ(module_->HealthCheck().State, "ok");
    module_.reset();
    // The next case counts messages from zero, which needs an empty log.
    mlogs_ = std::make_unique<testing::LogCapture>();
    ASSERT_THAT(auth_->Stop(ctx_), IsOk());
    ASSERT_THAT(connect_->Stop(ctx_), IsOk());
    auth_.reset();
    connect_.reset();
    // MakeSpooler replaces the repositories before the spooler, so the old spooler must be gone
    // before the next case calls it.
    spooler_.reset();
  }
}

// What a crash or a restart left in the database is back after Start: the
// parked tabs, the cart being rung up, and offline orders caught mid-sync.
TEST_F(CheckoutModuleTest, StartRestoresWhatThePreviousRunLeft) {
  {
    // The previous run is played by the module's own parts over the same database. They all end
    // with this block, so nothing but their rows can reach the module.
    Cart parked;
    ASSERT_THAT(parked.AddItem(SearchResult{
                    .PublicID = "p-1", .Name = "Tea", .Price = "2.00", .Currency = "NGN"}),
                IsOk());
    DraftTabRepo repo(*db_);
    // Declared after the repo and so destroyed before it. The manager's end waits for its row
    // writes, which puts the parked tab on disk by the close of the block.
    DraftTabManager tabs;
    tabs.SetRepo(&repo);
    ASSERT_NE(tabs.ParkCurrent(parked), "");

    Cart current;
    ASSERT_THAT(current.AddItem(SearchResult{
                    .PublicID = "p-2", .Name = "Cake", .Price = "5.00", .Currency = "NGN"}),
                IsOk());
    ActiveCart active(db_.get(), &current, logs_.Logger());
    // Writes the cart once, on this thread, where the running module would leave it to its loop.
    active.SavePass(ctx_);

    offline::Repo queue(*db_);
    offline::OfflineOrder stuck{.IdempotencyKey = "k-stuck", .LocalRef = "OFF-1", .Payload = "{}"};
    ASSERT_THAT(queue.Enqueue(ctx_, stuck), IsOk());
    // Uses the ID that Enqueue put into the order, so the two calls cannot change places.
    ASSERT_THAT(queue.MarkSyncing(ctx_, stuck.ID), IsOk());
    offline::OfflineOrder queued{
        .IdempotencyKey = "k-queued", .LocalRef = "OFF-2", .Payload = "{}"};
    ASSERT_THAT(queue.Enqueue(ctx_, queued), IsOk());
  }
  ASSERT_EQ(Count("SELECT COUNT(*) FROM offline_orders WHERE status = 'syncing'"), 1);

  Links();
  SignIn();
  Module& m = Make();
  // One syncing and one queued order make 2. Start moves the first back to queued, so the total is
  // the same afterwards and only the status counts change.
  EXPECT_EQ(m.OfflineQueuedCount(ctx_), 2);
  ASSERT_THAT(m.Start(ctx_), IsOk());

  EXPECT_EQ(Count("SELECT COUNT(*) FROM offline_orders WHERE status = 'syncing'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM offline_orders WHERE status = 'queued'"), 2);
  EXPECT_EQ(m.OfflineQueuedCount(ctx_), 2);
  // The parked cart must come back as a tab and the active one as the cart; Tea and Cake tell the
  // two apart.
  ASSERT_EQ(m.DraftTabs().Count(), 1);
  EXPECT_EQ(m.DraftTabs().Tabs()[0].Snapshot.Items.at(0).Name, "Tea");
  auto restored = mlogs_->Named("restored draft tabs from store");
  ASSERT_THAT(restored, SizeIs(1));
  EXPECT_EQ(restored[0]["count"], 1);
  ASSERT_EQ(m.Cart().ItemCount(), 1);
  EXPECT_EQ(m.Cart().Items()[0].Name, "Cake");
}

// The cart being rung up is written by the module's own loop, so a crash
// loses nothing of it.
TEST_F(CheckoutModuleTest, ActiveCartIsKeptByTheModulesLoop) {
  Links();
  SignIn();
  Module& m = Make();
  // Must come before Start. The short interval makes the first save happen well within the polling
  // time.
  m.SetActiveCartIntervalForTesting(10ms);
  ASSERT_THAT(m.Start(ctx_), IsOk());
  ASSERT_THAT(m.Cart().AddItem(SearchResult{
                  .PublicID = "p-9", .Name = "Juice", .Price = "3.00", .Currency = "NGN"}),
              IsOk());
  // Nothing in the test saves the cart itself, so the row can only come from the loop.
  EXPECT_TRUE(Eventually(
      [&] { return Count("SELECT COUNT(*) FROM active_cart WHERE id = 'current'") == 1; }));
}

// A sale the previous run placed and died before printing waits for a
// signed-in store: printed at start, its receipt would carry no store and
// its tickets find no catalogue to route them, and its row would be gone.
TEST_F(CheckoutModuleTest, APlacedSaleLeftUnprintedPrintsOnceAStoreIsSignedIn) {
  std::string key;
  {
    Cart sold;
    ASSERT_THAT(sold.AddItem(SearchResult{
                    .PublicID = "p-bar1", .Name = "Lager", .Price = "10.00", .Currency = "NGN"}),
                IsOk());
    key = sold.StationReference();
    // Recording the sale as placed writes its row without printing anything, which is the state a
    // till leaves when it dies between the two.
    ActiveCart active(db_.get(), &sold, logs_.Logger());
    active.Placed(ctx_, sold, OrderResult{.ID = "s-9", .OrderNumber = "N-9", .TotalPrice = "10.00"},
                  PaymentState{});
  }
  // The row's id is a fixed prefix plus the cart's station reference. Whether it exists tells
  // whether the sale still waits to be printed.
  const std::string placedRow = "SELECT COUNT(*) FROM active_cart WHERE id = '" +
                                std::string(kPlacedSaleRowPrefix) + key + "'";
  ASSERT_EQ(Count(placedRow), 1);

  Links();
  MakeSpooler();
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  // Signed out, the sale stays as it is (a print would take it in a few ms).
  EXPECT_FALSE(Eventually([&] { return Count(placedRow) == 0; }, 1s))
      << "the placed sale went before anyone signed in";
  // The session is set before the event goes out, so the handler finds a store when it runs.
  SignIn();
  ASSERT_THAT(bus_->Publish(ctx_, auth::kTopicUserLoggedIn,
                            auth::UserLoggedInPayload{.UserID = "u1", .StoreID = "7"}),
              IsOk());
  // Kept outside the polling function so that a failure can show the last payload read.
  std::string payload;
  EXPECT_TRUE(Eventually([&] {
    // The sale's customer receipt: the one job without a station.
    return db_->QueryRow(ctx_,
                         "SELECT payload FROM receipt_jobs WHERE COALESCE(station_id, '') = ''")
               .Scan(payload)
               .ok() &&
           payload.find(R"("store_name":"Corner")") != std::string::npos;
  })) << "the sale's receipt: "
      << payload;
  EXPECT_TRUE(Eventually([&] { return Count(placedRow) == 0; }));
  // One log line shows that the sale was taken up once, by the sign-in and not also at Start.
  EXPECT_THAT(mlogs_->Named("printing a placed sale the last run left unprinted"), SizeIs(1));
}

// Refuses what the real journal is told after the post, as a kill right
// after it would: the disk keeps the sale as it was sent.
class KilledAfterTheSend : public SaleJournal {
 public:
  // Holds a reference, so the real journal must outlive this wrapper.
  explicit KilledAfterTheSend(SaleJournal& real) : real_(real) {}
  // Passed on, because this is the record made before the post, the one a killed till would still
  // have on disk.
  void Submitting(const base::Context& ctx, Cart& cart, const SubmittedSale& sale,
                  const PaymentState& payment) override {
    real_.Submitting(ctx, cart, sale, payment);
  }
  // Dropping this and NotPlaced leaves the row as submitted whether the cloud took the sale,
  // refused it or was not reached.
  void Placed(const base::Context&, Cart&, const OrderResult&, const PaymentState&) override {}
  void NotPlaced(const base::Context&, Cart&) override {}

 private:
  SaleJournal& real_;
};

// A till killed while its sale was out: started again, it sends the sale as
// it was sent, under its key, and prints it once as placed, whatever the
// first post had done; the cart comes back empty, so nothing rung up after
// the restart can be folded into that key and go unsold. A cart row kept
// before sales were journalled whole still comes back as the cart.
TEST_F(CheckoutModuleTest, ASaleOutWhenTheTillDiedIsSentAndPrintedOnce) {
  // Gives the bar's printer to dev-1, this till, so the kitchen ticket becomes a local print job
  // that can be counted instead of a relay.
  json stations = StationConfig();
  stations["stations"][0]["printers"][0]["viza_device_id"] = "dev-1";
  cloud_->Respond("GET", "/v1/api/viza/config/", Reply::JSON(200, stations.dump()));
  // Nuts has no station, so only the Lager line makes a kitchen ticket: one per sale, not two.
  catalog_->SetProducts("7", R"([{"id": "p-bar1", "name": "Lager", "price": "10.00",
                                  "station_id": "b-1"},
                                 {"id": "p-nuts", "name": "Nuts", "price": "3.00"}])");
  testing::fakecloud::FakeOrders orders(*cloud_);
  Pair();
  Links();
  SignIn();
  // Brings the stations in before the module starts; without them the ticket would have no printer
  // to go to.
  ASSERT_THAT(connect_->StationSync().Sync(ctx_), IsOk());
  {
    // Fills the catalogue on disk directly, since the module's own sync loop is parked here and
    // would leave the Lager without its station.
    CheckoutProductStore products(*db_, connect_->APIClient(), *auth_->State(), logs_.Logger());
    ASSERT_THAT(products.Sync(ctx_), IsOk());
  }

  // What became of the sale before the till died. The first three leave a sale record; the last
  // leaves an ordinary cart row, which must not be sent.
  enum class Before { kMadeTheOrder, kNeverArrived, kQueuedOffline, kCartRowOnly };
  struct Case {
    std::string name;
    Before before;
  };
  const Case cases[] = {
      {"the post made the order, its answer was never kept", Before::kMadeTheOrder},
      {"the post never made an order", Before::kNeverArrived},
      {"the cloud was not reached and the sale was queued here", Before::kQueuedOffline},
      {"a cart row kept before sales were journalled whole", Before::kCartRowOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key;
    {
      Cart cart;
      // Three additions give two lines: Lager with quantity 2 and Nuts with 1, for a total of 2 ×
      // 10.00 + 3.00 = 23.00.
      for (const char* id : {"p-bar1", "p-bar1", "p-nuts"}) {
        ASSERT_THAT(
            cart.AddItem(SearchResult{.PublicID = id,
                                      .Name = id,
                                      .Price = id == std::string("p-nuts") ? "3.00" : "10.00",
                                      .Currency = "NGN"}),
            IsOk());
      }
      // Read before anything is sent. The same value is later the order's idempotency key, part of
      // the ticket's key and the end of the row's id.
      key = cart.StationReference();
      ActiveCart active(db_.get(), &cart, logs_.Logger());
      if (c.before == Before::kCartRowOnly) {
        active.SavePass(ctx_);
      } else {
        if (c.before == Before::kNeverArrived) {
          // The queued answer is for the next order post: a refusal, so the cloud holds no order
          // under this key until the restarted till sends it.
          orders.QueuePlaceReplies({Reply::JSON(400, R"({"detail":"not taken"})")});
        }
        // The connection drops without an answer, so PlaceOrderResilient queues the sale itself.
        // The restart then meets both a queued order and a sale record for the same key.
        if (c.before == Before::kQueuedOffline) orders.QueuePlaceReplies({Reply::Dropped()});
        KilledAfterTheSend dying(active);
        offline::Repo queue(*db_);
        // A separate order service stands for the dying till: it shares the database and the
        // cloud, but reports to the journal that stops recording after the send.
        OrderService engine(connect_->APIClient(), *auth_->State(), logs_.Logger(),
                            OrderServiceOptions{.offlineRepo = &queue, .journal = &dying});
        PaymentState paid;
        paid.OrderTotal = cart.Total();
        paid.Splits.push_back(PaymentSplit{
            .MethodID = 1, .MethodCode = "cash", .MethodName = "Cash", .Amount = cart.Total()});
        (void)engine.PlaceOrderResilient(ctx_, cart, paid, "");
      }
    }
    const bool sent = c.before != Before::kCartRowOnly;

    // The next start.
    std::vector<std::string> announced;
    // The handler runs on the bus's workers while the test reads the list.
    std::mutex announcedMu;
    // Subscribed before Start, which may announce the sale before it returns.
    events::Unsubscribe unsub = bus_->Subscribe(kTopicUnsettledSaleQueued,
                                                [&](const base::Context&, const std::string& ref) {
                                                  std::lock_guard lock(announcedMu);
                                                  announced.push_back(ref);
                                                  return base::OkStatus();
                                                });
    MakeSpooler();
    Module& m = Make();
    ASSERT_THAT(m.Start(ctx_), IsOk());
    // A sale already sent must not return as a cart, or it could be rung up twice. The old cart
    // row gives 2, since ItemCount counts lines and not the three units.
    EXPECT_EQ(m.Cart().ItemCount(), sent ? 0 : 2) << "the cart at start";
    if (!sent) {
      EXPECT_EQ(m.Cart().StationReference(), key);
    }
    // The module queues the sale but does not send it; this replayer does, through the module's
    // own repo and order service.
    offline_orders::OfflineOrderSync replay(
        m.OfflineRepo(), m.Orders(), nullptr, bus_, logs_.Logger(),
        offline_orders::SyncOptions{.Interval = 1h, .RetryBackoff = 5ms});
    replay.Start(ctx_);
    // The session was already set before Start, so this event comes on top of it; the single
    // ticket and single order below must hold even so.
    ASSERT_THAT(bus_->Publish(ctx_, auth::kTopicUserLoggedIn,
                              auth::UserLoggedInPayload{.UserID = "u1", .StoreID = "7"}),
                IsOk());

    // The fake cloud keeps the orders of earlier cases, so they are picked out by this case's key.
    auto ordersOfKey = [&] {
      std::vector<testing::fakecloud::FakeOrders::Order> out;
      for (const auto& o : orders.Orders()) {
        if (o.IdempotencyKey == key) out.push_back(o);
      }
      return out;
    };
    // The ticket's key is built from the cart's reference and the station, not from the cloud's
    // order id, so it is the same whether or not the first post had an answer.
    const std::string ticket = "order-client:" + key + "-station-b-1";
    auto tickets = [&] {
      return Count("SELECT COUNT(*) FROM receipt_jobs WHERE idempotency_key = '" + ticket + "'");
    };
    // Matches on the end of the id, so it finds the sale under any row prefix, as submitted or as
    // placed.
    auto left = [&] {
      return Count("SELECT COUNT(*) FROM active_cart WHERE id LIKE '%" + key + "'");
    };
    if (sent) {
      EXPECT_TRUE(Eventually([&] {
        return Count(
                   "SELECT COUNT(*) FROM offline_orders WHERE status = 'synced' AND "
                   "idempotency_key = '" +
                   key + "'") == 1;
      })) << "the sale was never sent";
      EXPECT_TRUE(Eventually([&] { return tickets() == 1 && left() == 0; }))
          << "kitchen tickets " << tickets() << ", rows left " << left();
      auto made = ordersOfKey();
      // In the first case the cloud had the order before the restart, and sending it again under
      // the same key must not add another. In the other two the replay makes the only one.
      ASSERT_THAT(made, SizeIs(1));
      const json body = json::parse(made[0].Body);
      EXPECT_EQ(body["cart_items"].size(), 2u) << body.dump();
      EXPECT_EQ(body["cart_items"][0]["quantity"], "2") << body.dump();
      // Matters most for the sale queued before the restart: Start has to use that row instead of
      // adding a second.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM offline_orders WHERE idempotency_key = '" + key + "'"),
                1);
      std::lock_guard lock(announcedMu);
      EXPECT_THAT(announced, SizeIs(1));
    } else {
      EXPECT_FALSE(Eventually([&] { return !ordersOfKey().empty() || tickets() > 0; }, 1s))
          << "a cart being rung up was sent or printed";
      std::lock_guard lock(announcedMu);
      EXPECT_THAT(announced, IsEmpty());
    }
    EXPECT_EQ(tickets(), sent ? 1 : 0);

    // The replayer holds plain pointers into the module, so it stops before the module is
    // destroyed.
    replay.Stop();
    // The handler refers to this iteration's list and mutex, so it is removed before they go out
    // of scope.
    unsub();
    ASSERT_THAT(module_->Stop(ctx_), IsOk());
    module_.reset();
    spooler_.reset();
    mlogs_ = std::make_unique<testing::LogCapture>();
    // The last case leaves its cart row behind; clearing the table keeps one case's rows out of
    // the next Start.
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM active_cart").ok());
  }
}

// The product sync loop: a first pass 30 s after Start, then one every
// 900 s, each skipped while no store is chosen and kept going after a
// failure.
TEST_F(CheckoutModuleTest, BackgroundProductSyncPasses) {
  struct Case {
    std::string name;
    bool signedIn;
    bool cloudFails;
    size_t wantFetches;
    size_t wantFailures;
    size_t wantSuccesses;
  };
  const Case cases[] = {
      {"store chosen", true, false, 3, 0, 3},
      {"cloud failing", true, true, 3, 3, 0},
      {"no store chosen", false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Links();
    if (c.signedIn) SignIn();
    if (c.cloudFails) {
      // Replaces the catalogue's answer for the product list, so each pass makes its request and
      // fails.
      cloud_->Respond("GET", "/v1/api/orders/7/checkout-products/", Reply::JSON(503, "{}"));
    }
    // Three waits end at once, which gives three passes; the fourth blocks. It is local to the
    // case, so the module is stopped and dropped before the case ends.
    ScriptedWaits waits(3);
    module_ = New(auth_, connect_);
    module_->SetLoopWaitForTesting(waits.Fn());
    ASSERT_THAT(module_->Init(ctx_, CheckoutDeps()), IsOk());
    ASSERT_THAT(module_->Start(ctx_), IsOk());
    // The loop asks for its fourth wait only after the third pass is over, so the counts below are
    // final and need no polling.
    ASSERT_TRUE(waits.WaitAsked(4));
    EXPECT_THAT(waits.Asked(),
                ElementsAre(std::chrono::nanoseconds(30s), std::chrono::nanoseconds(900s),
                            std::chrono::nanoseconds(900s), std::chrono::nanoseconds(900s)));
    // The failing case also makes three requests: a failure neither ends the loop nor adds retries
    // within a pass.
    EXPECT_EQ(ProductFetches(), c.wantFetches);
    EXPECT_EQ(mlogs_->Named("background checkout product sync failed (continuing with cached data)")
                  .size(),
              c.wantFailures);
    auto ok = mlogs_->Named("background checkout product sync succeeded");
    ASSERT_EQ(ok.size(), c.wantSuccesses);
    if (!ok.empty()) {
      EXPECT_EQ(ok[0]["level"], "DEBUG");
      // The one product in the fake catalogue.
      EXPECT_EQ(ok[0]["count"], 1);
    }
    ASSERT_THAT(module_->Stop(ctx_), IsOk());
    module_.reset();
    ASSERT_THAT(auth_->Stop(ctx_), IsOk());
    ASSERT_THAT(connect_->Stop(ctx_), IsOk());
    auth_.reset();
    connect_.reset();
    // The fetch count covers the cloud's whole list, so the next case needs it empty.
    cloud_->ClearRequests();
    // Sets up the product answers anew, because the failing case put a 503 in their place.
    catalog_ = std::make_unique<testing::fakecloud::FakeCatalog>(*cloud_);
    catalog_->SetProducts("7", R"([{"id": "p-bar1", "name": "Lager", "price": "10.00"}])");
    catalog_->SetCategories("7", "[]");
    catalog_->SetOptions("7", "{}");
    mlogs_ = std::make_unique<testing::LogCapture>();
  }
}

// Stop returns only once both loops have ended.
TEST_F(CheckoutModuleTest, StopWaitsForTheLoops) {
  Links();
  Module& m = Make();
  // Set before Start, so the loop is sure to see it when the cancel comes.
  waits_->HoldOnCancel();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  // The loop has to be inside its wait before Stop is called, or the cancel could arrive before
  // there is anything to hold.
  ASSERT_TRUE(waits_->WaitAsked(1));
  // Declared before the thread that raises it. The thread joins on destruction, so the signal
  // outlives it even when an assertion leaves the test early.
  base::Signal stopped;
  std::jthread stopper([&] {
    EXPECT_THAT(m.Stop(ctx_), IsOk());
    stopped.Raise();
  });
  // From here on the cancel has been delivered and the loop is held on purpose, so a Stop that
  // returned now would not have waited for it.
  ASSERT_TRUE(waits_->SawCancel().WaitFor(30s));
  EXPECT_FALSE(stopped.WaitFor(100ms)) << "Stop returned with the sync loop still running";
  waits_->Release();
  ASSERT_TRUE(stopped.WaitFor(30s));
  EXPECT_THAT(mlogs_->Named("checkout module stopped"), SizeIs(1));
}

TEST_F(CheckoutModuleTest, OnlineAndQueuedCountAnswerWithoutTheirSources) {
  // Without a cloud link the till counts as online; without Init there is
  // no queue to count.
  Module bare(nullptr, nullptr);
  // The module has neither links nor Init here, so both answers come from its null checks.
  EXPECT_TRUE(bare.IsOnline());
  EXPECT_EQ(bare.OfflineQueuedCount(ctx_), 0);

  Links();
  Module& m = Make();
  connect_->SetReachability(nullptr);
  EXPECT_TRUE(m.IsOnline()) << "no reachability tracker";

  offline::Repo queue(*db_);
  offline::OfflineOrder o{.IdempotencyKey = "k-1", .LocalRef = "OFF-1", .Payload = "{}"};
  ASSERT_THAT(queue.Enqueue(ctx_, o), IsOk());
  EXPECT_EQ(m.OfflineQueuedCount(ctx_), 1);
  // Dropping the table makes the query itself fail. The 1 counted just before shows that the 0 is
  // the error and not an empty queue.
  ASSERT_THAT(db_->Exec(ctx_, "DROP TABLE offline_orders"), IsOk());
  EXPECT_EQ(m.OfflineQueuedCount(ctx_), 0) << "a failed count";
}

// The paid app payment ends the sale; every guard refuses before anything
// is deleted.
TEST_F(CheckoutModuleTest, CompletePosPayGuards) {
  Links();
  SignIn();
  Module& m = Make();
  // Read before Start: the cashier comes from the signed-in session and needs no service of the
  // module.
  const std::string actor = m.PosPayActorID();
  ASSERT_EQ(actor, "u1");
  // The recovery row belongs to one cashier at one store, so its id is made from both.
  const std::string recoveryRow = PosPayRecoveryRowID(actor, "7");

  struct Case {
    std::string name;
    bool started;
    std::string store, actor;
    const base::Sentinel* wantErr;
  };
  // The first case must stay first, because the app payment service does not exist until Start and
  // cannot be taken away again. Each refusal changes one thing from the paid case at the end.
  const Case cases[] = {
      {"no app payment service yet", false, "7", actor, &kPosPayOtherCashierOrStore},
      {"another store", true, "8", actor, &kPosPayOtherCashierOrStore},
      {"another cashier", true, "7", "u2", &kPosPayOtherCashierOrStore},
      {"no cashier", true, "7", "", &kPosPayOtherCashierOrStore},
      {"paid", true, "7", actor, nullptr},
  };
  bool started = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.started && !started) {
      ASSERT_THAT(m.Start(ctx_), IsOk());
      started = true;
    }
    // Cart and rows are put back for each case, so a case does not rest on what the one before
    // left behind.
    m.Cart().Clear();
    ASSERT_THAT(m.Cart().AddItem(SearchResult{
                    .PublicID = "p-1", .Name = "Tea", .Price = "2.00", .Currency = "NGN"}),
                IsOk());
    // Writes two rows, the active cart and the recovery record. A refused case leaves both in
    // place, so the insert has to replace rows that exist.
    ASSERT_THAT(db_->Exec(ctx_,
                          "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES "
                          "('current', '{}', datetime('now')), (?, '{}', datetime('now'))",
                          recoveryRow),
                IsOk());
    base::Status st = m.CompletePosPay(ctx_, c.store, c.actor);
    if (c.wantErr) {
      EXPECT_THAT(st, ErrorIs(*c.wantErr));
      // Both rows and the cart line must survive a refusal, which shows that the checks come
      // before the delete and before the cart is emptied.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM active_cart"), 2);
      EXPECT_EQ(m.Cart().ItemCount(), 1);
    } else {
      EXPECT_THAT(st, IsOk());
      EXPECT_EQ(Count("SELECT COUNT(*) FROM active_cart"), 0);
      EXPECT_EQ(m.Cart().ItemCount(), 0);
    }
  }

  // Has both links but no Init and so no database, which is reported as an error of its own, apart
  // from the cashier and store checks.
  Module bare(auth_, connect_);
  EXPECT_THAT(bare.CompletePosPay(ctx_, "7", actor), ErrorIs(kCheckoutStorageUnavailable))
      << "no database before Init";
}

// The void manager is handed the signed-in cashier and the start of their
// open till shift, which decide whether a sale may be voided alone.
TEST_F(CheckoutModuleTest, VoidPolicySeesTheCashierAndTheirShift) {
  testing::fakecloud::FakeTill till(*cloud_);
  const base::Time opened = *base::ParseRFC3339("2026-03-01T08:00:00Z");
  // The closed shift is listed first, so taking the first entry would give the wrong day; the open
  // one has to be picked by its status.
  till.SetMyShifts("7", R"([{"id": 1, "status": "CLOSED", "opened_at": "2026-02-28T08:00:00Z"},
                            {"id": 2, "status": "OPEN", "opened_at": "2026-03-01T08:00:00Z"}])");
  Links();
  SignIn();
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());

  auto shift = m.ShiftOpenedAt(ctx_);
  ASSERT_THAT(shift, IsOk());
  EXPECT_EQ(*shift, opened);

  struct Case {
    std::string name;
    std::string createdBy;
    base::Time createdAt;
    std::vector<std::string> wantReasons;
  };
  // The shift opened at 08:00, so the sales fall at 09:00 and 07:00. The 07:00 sale comes after
  // the closed shift's start and is still refused: only the open shift counts.
  const Case cases[] = {
      {"own sale in the shift", "u1", opened + 1h, {}},
      {"another cashier's sale", "u2", opened + 1h, {"Another cashier rang this sale"}},
      {"own sale before the shift", "u1", opened - 1h, {"The sale is not from your current shift"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voids::VoidTarget t;
    t.OrderID = "o-" + c.name;
    t.CreatedByID = c.createdBy;
    t.CreatedAt = c.createdAt;
    // The same paid cash payment in each case, so the verdict can depend only on the cashier and
    // the time.
    t.Payments = {{.ID = "1", .Method = "cash", .Name = "Cash", .Amount = "10.00", .Paid = true}};
    auto verdict = m.Voids()->EvaluatePolicy(ctx_, t);
    EXPECT_EQ(verdict.Reasons, c.wantReasons);
    // The cashier may void alone exactly when no reason speaks against it.
    EXPECT_EQ(verdict.Self, c.wantReasons.empty());
  }
}

// The approval inbox loads the chosen store's waiting voids for the
// signed-in member, and holds them for that member only.
TEST_F(CheckoutModuleTest, VoidInboxFollowsTheSignedInMember) {
  cloud_->Respond("GET", "/v1/api/orders/7/voids/", Reply::JSON(200, "[]"));
  Links();
  SignIn();
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  auto inbox = m.VoidInbox();
  ASSERT_NE(inbox, nullptr);
  ASSERT_THAT(inbox->Refresh(ctx_), IsOk());
  EXPECT_TRUE(inbox->Loaded());
  auto reqs = cloud_->RequestsTo("GET", "/v1/api/orders/7/voids/");
  // Looks for one matching request among all, since the module may have loaded the list by itself
  // before the Refresh.
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](const auto& r) {
    return r.RawQuery == "status=waiting";
  })) << "the waiting list of the chosen store";

  // No refresh follows the sign-out, so the answer must change because the inbox checks the
  // current member when it is read.
  auth_->State()->Clear();
  EXPECT_FALSE(inbox->Loaded()) << "nobody signed in owns the list";
}

// The store's payment methods are fetched once a store is signed in, not
// only when a payment step opens, and kept: a till that goes offline before
// its first payment step, and is even started again, still has them.
TEST_F(CheckoutModuleTest, PaymentMethodsAreKeptFromTheSignIn) {
  testing::fakecloud::FakePayments payments(*cloud_);
  payments.SetMethods("7", R"([
    {"id": 1, "name": "Cash", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
    {"id": 2, "name": "Card", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 20, "code": "card", "name": "Card", "is_active": true}}])");
  const std::string path = "/v1/api/payment-methods/store/7/";
  Links();
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  // Gives a wrong early fetch a second to show up; without a store there is nothing to ask for.
  EXPECT_FALSE(Eventually([&] { return !cloud_->RequestsTo("GET", path).empty(); }, 1s))
      << "fetched with nobody signed in";
  SignIn();
  ASSERT_THAT(bus_->Publish(ctx_, auth::kTopicUserLoggedIn,
                            auth::UserLoggedInPayload{.UserID = "u1", .StoreID = "7"}),
              IsOk());
  // The methods are checked in memory first and then in the table. The second wait matters: the
  // restarted till can have them only from those rows.
  EXPECT_TRUE(Eventually([&] { return m.Payment()->CachedMethods().size() == 2; }));
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM payment_methods_cache WHERE store_id = '7'") == 2;
  }));

  // The cloud gone, the till started again: the methods are there.
  cloud_->Respond("GET", path, Reply::Dropped());
  ASSERT_THAT(module_->Stop(ctx_), IsOk());
  // The old service and its methods in memory go with the module. The links stay, so the new
  // module finds the store still signed in.
  module_.reset();
  Module& again = Make();
  ASSERT_THAT(again.Start(ctx_), IsOk());
  // The request is dropped, yet the call succeeds, because it falls back on the stored methods.
  auto methods = again.Payment()->FetchMethods(ctx_);
  ASSERT_THAT(methods, IsOk());
  EXPECT_THAT(**methods, SizeIs(2));
}

// The void targets read the chosen store's currency and the payment methods
// the module's payment service holds.
TEST_F(CheckoutModuleTest, VoidTargetsReadTheStoreAndItsPaymentMethods) {
  testing::fakecloud::FakePayments payments(*cloud_);
  // The names given by the store differ from the names of the types, so the checks below can tell
  // which of the two a payment shows.
  payments.SetMethods("7", R"([
    {"id": 1, "name": "Till cash", "is_active": true,
     "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
    {"id": 3, "name": "Front reader", "is_active": true,
     "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}}])");
  Links();
  SignIn();
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  // The offline order's payload holds nothing but method ids; without the fetched methods they
  // could not be turned into names and codes.
  ASSERT_THAT(m.Payment()->FetchMethods(ctx_), IsOk());

  struct Case {
    std::string name, currency, wantCurrency;
  };
  // The second currency is a space, not an empty string: a blank one counts as missing too.
  const Case cases[] = {
      {"own currency", "USD", "USD"},
      {"none: the store's", " ", "NGN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderDetail d;
    d.ID = "o-1";
    d.Currency = c.currency;
    EXPECT_EQ(m.VoidTargetForOrder(d).Currency, c.wantCurrency);
  }

  // Lists method 3 before method 1, the reverse of the store's list, so the target must keep the
  // order of the payload.
  offline::OfflineOrder o{
      .IdempotencyKey = "k-1", .LocalRef = "OFF-7", .Payload = R"({"payment": {"payment_methods": [
                              {"payment_method_id": 3, "amount": "4.50"},
                              {"payment_method_id": 1, "amount": "5.50"}]}})"};
  voids::VoidTarget t = m.VoidTargetForOffline(ctx_, o);
  EXPECT_EQ(t.Currency, "NGN");
  EXPECT_EQ(t.OrderNumber, "OFF-7");
  // The same client reference that starts the key of an offline sale's station tickets, so the
  // void can be matched to them.
  EXPECT_EQ(t.StationRef, "client:k-1");
  ASSERT_THAT(t.Payments, SizeIs(2));
  EXPECT_EQ(t.Payments[0].Name, "Front reader");
  EXPECT_EQ(t.Payments[0].Method, "card");
  EXPECT_EQ(t.Payments[1].Method, "cash");
  // The payload states no total; 4.50 + 5.50 gives 10.00.
  EXPECT_EQ(t.Total, "10.00");
}

TEST_F(CheckoutModuleTest, ShiftOpenedAtWithoutAShift) {
  testing::fakecloud::FakeTill till(*cloud_);
  Links();
  SignIn();
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());

  till.SetMyShifts("7", R"([{"id": 1, "status": "CLOSED", "opened_at": "2026-02-28T08:00:00Z"}])");
  auto none = m.ShiftOpenedAt(ctx_);
  ASSERT_THAT(none, IsOk());
  // A closed shift does not count, so the answer is the zero time with an OK status.
  EXPECT_EQ(*none, voids::kZeroTime);

  cloud_->Respond("GET", "/v1/api/cash-shifts/7/my-shifts/", Reply::JSON(500, "{}"));
  EXPECT_FALSE(m.ShiftOpenedAt(ctx_).ok()) << "a failed lookup is an error, not an empty shift";

  // With no links there is no till to ask, which also counts as no open shift and not as an error.
  Module bare(nullptr, nullptr);
  auto zero = bare.ShiftOpenedAt(ctx_);
  ASSERT_THAT(zero, IsOk());
  EXPECT_EQ(*zero, voids::kZeroTime);
}

// Pushes of the realtime channel reach the module over the real channel
// client: a host till's progress settles an unconfirmed relay, a failover
// lands with the failover manager.
TEST_F(CheckoutModuleTest, ChannelPushesSettleStationTickets) {
  testing::fakecloud::FakeRelay relay(*cloud_);
  testing::fakecloud::FakeChannelPushes push(*cloud_);
  cloud_->Respond("GET", "/v1/api/viza/config/", Reply::JSON(200, StationConfig().dump()));
  Pair();
  // The pairing has to be stored by now, since starting the link opens the channel as that device.
  Links(/*startConnect=*/true);
  SignIn();
  ASSERT_THAT(connect_->StationSync().Sync(ctx_), IsOk());
  // A push needs an open channel, so the test waits for the device to connect before it goes on.
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 30s));
  MakeSpooler();
  // Replaced before Make, which takes its wait function from the script that is current then.
  waits_ = std::make_unique<ScriptedWaits>(1);  // one catalogue pass gives the product its station
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  // The second request for a wait means that the first pass is over, so the product has its
  // station on disk when the receipt is printed.
  ASSERT_TRUE(waits_->WaitAsked(2));
  ASSERT_NE(m.Receipt(), nullptr);

  // The relay's outcome is unknown: the ticket waits for the host till.
  relay.Fail(503);
  OrderResult sale;
  sale.ID = "s-1";
  sale.OrderNumber = "N-1";
  sale.TotalPrice = "10.00";
  sale.TaxTotal = "0";
  sale.Status = "completed";
  Cart cart;
  ASSERT_THAT(cart.AddItem(SearchResult{
                  .PublicID = "p-bar1", .Name = "Lager", .Price = "10.00", .Currency = "NGN"}),
              IsOk());
  auto [fan, err] = m.Receipt()->PrintOrderReceipt(ctx_, sale, cart, nullptr);
  ASSERT_THAT(err, IsOk());
  ASSERT_THAT(fan.Rows, SizeIs(1));
  // The 503 leaves open whether the relay reached the cloud, so the row shows that it is being
  // checked and not that it failed.
  EXPECT_EQ(fan.Rows[0].Detail, "Checking with Bar till…");
  // A sale with a cloud order id has that id in its ticket key: order s-1 at station b-1.
  const std::string key = "order-s-1-station-b-1";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_station_relays"), 1);

  // The update is matched by idempotency key, because the till got no job id from the failed
  // relay. It learns job-7 from this push.
  ASSERT_THAT(push.JobUpdate("dev-1", {.ID = "job-7",
                                       .IdempotencyKey = relayKey(key),
                                       .Status = "dispatched",
                                       .StationID = "b-1"}),
              IsOk());
  ASSERT_TRUE(Eventually([&] {
    auto rows = m.StationBoard()->Rows(fan.BatchID);
    return rows.size() == 1 && rows[0].State == "confirmed" && rows[0].CloudJobID == "job-7";
  }));
  // Read without polling: the pending row has to be gone by the time the board shows the ticket as
  // confirmed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_station_relays"), 0);

  // Belongs to order s-2, which this till did not print in this run; the failover must be listed
  // all the same.
  ASSERT_THAT(push.JobFailover("dev-1",
                               {.ID = "job-8",
                                .IdempotencyKey = "order-s-2-station-b-1",
                                .Status = "failed_over",
                                .StationID = "b-1",
                                .FailoverState = "pending",
                                .FailoverReason = "host_offline"},
                               "prompt", "host_offline"),
              IsOk());
  // The push arrives on another thread, so the list is polled, and the entry is found by job id
  // rather than by position.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& item : m.Failover()->Items()) {
      if (item.JobID == "job-8") return true;
    }
    return false;
  }));
  for (const auto& item : m.Failover()->Items()) {
    if (item.JobID == "job-8") {
      EXPECT_EQ(item.Reason, "host_offline");
      EXPECT_EQ(item.State, "pending");
    }
  }
}

// The app-payment watch follows its own session's revisions and asks for a
// fresh look when the channel comes back.
TEST_F(CheckoutModuleTest, ChannelPushesReachTheAppPaymentWatch) {
  testing::fakecloud::FakeChannelPushes push(*cloud_);
  Pair();
  Links(/*startConnect=*/true);
  SignIn();
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 30s));
  Module& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());

  // The callback runs on the bus's workers, so the list is locked on both sides.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> seen;
  auto stop = m.WatchPosPay("sess-a", [&](int64_t rev) {
    std::lock_guard lock(mu);
    seen.push_back(rev);
    cv.notify_all();
  });
  // The predicate runs with the mutex held, so it must not lock it again.
  auto waitSeen = [&](const std::function<bool(const std::vector<int64_t>&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return pred(seen); });
  };
  auto count = [](const std::vector<int64_t>& v, int64_t x) {
    return std::count(v.begin(), v.end(), x);
  };

  // A push for another session goes out ahead of the watched one; the end of the test checks that
  // its 9 was not delivered.
  ASSERT_THAT(push.PaySessionUpdated("dev-1", "sess-other", 9), IsOk());
  ASSERT_THAT(push.PaySessionUpdated("dev-1", "sess-a", 4), IsOk());
  ASSERT_TRUE(waitSeen([&](const auto& v) { return count(v, 4) == 1; }));
  // The list may already hold a -1 from the first connection, so only an entry beyond this length
  // shows the reconnect.
  size_t beforeReconnect;
  {
    std::lock_guard lock(mu);
    beforeReconnect = seen.size();
  }
  // Read before the close, so a very quick reconnect still shows as a higher number. Waiting for a
  // connected device could be satisfied by the old connection.
  int connections = cloud_->DeviceConnections("dev-1");
  cloud_->CloseDevice("dev-1", 1012, "restart");
  ASSERT_TRUE(Eventually([&] { return cloud_->DeviceConnections("dev-1") > connections; }));
  // The channel's return asks for a fresh look.
  ASSERT_TRUE(
      waitSeen([&](const auto& v) { return v.size() > beforeReconnect && v.back() == -1; }));

  stop();
  ASSERT_THAT(push.PaySessionUpdated("dev-1", "sess-a", 5), IsOk());
  // A second watch proves the push after the stop went through.
  base::Signal other;
  // Watches another session, so its push can arrive only by the same route the stopped watch had
  // used.
  auto stop2 = m.WatchPosPay("sess-b", [&](int64_t rev) {
    if (rev == 1) other.Raise();
  });
  // The channel was closed earlier in the test, so it has to be up again before the last push.
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 30s));
  ASSERT_THAT(push.PaySessionUpdated("dev-1", "sess-b", 1), IsOk());
  ASSERT_TRUE(other.WaitFor(30s));
  // The callback refers to the local signal, so the watch ends before the signal does.
  stop2();
  std::lock_guard lock(mu);
  // Checked last, once the later push has arrived, so unwanted revisions have had their chance to
  // show up.
  EXPECT_EQ(count(seen, 9), 0) << "another session's update";
  EXPECT_EQ(count(seen, 5), 0) << "an update after the watch stopped";
  EXPECT_EQ(count(seen, 4), 1);
}

}  // namespace
}  // namespace viza::checkout::module_test
