/*
 * Checks the dependency sort, the log level parser and the App's life from first run to shutdown,
 * using fake modules that write their calls into a shared journal. Tests that need a fully started
 * app call Run on a second thread, wait for Started, cancel the context and join before they read
 * results. Tests of preparation alone call Prepare and then Shutdown themselves. Each fixture test
 * works in its own data directory with a database on disk, and a fake autostart service replaces
 * the system's.
 */
#include "internal/core/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/matchers.h"

namespace viza::core::app_test {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;

// Records the lifecycle calls of every fake module in one journal.
struct Journal {
  // Guards calls, since modules may run on a thread other than the test's own.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns the calls that begin with prefix, in order and without the prefix: Take("init:") gives
  // "auth" for "init:auth". The journal keeps its entries, so it can be read again with another
  // prefix.
  std::vector<std::string> Take(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      // rfind with position 0 matches at the very start or not at all, which makes this a
      // starts-with test.
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    }
    return out;
  }
};

// A module whose outcome the test sets through its public fields. The journal entry is made before
// the outcome is decided, so a failing Init or Start is recorded as well.
class FakeModule : public Module {
 public:
  // The journal is borrowed and must outlive the module.
  FakeModule(std::string id, std::vector<std::string> deps, Journal* j)
      : id_(std::move(id)), deps_(std::move(deps)), j_(j) {}

  std::vector<std::string> Dependencies() const override { return deps_; }
  HealthStatus HealthCheck() override { return {kHealthOK, ""}; }
  std::string ID() const override { return id_; }
  std::string Name() const override { return "Fake " + id_; }
  base::Status Init(const base::Context&, const ModuleDeps& deps) override {
    j_->Add("init:" + id_);
    // Kept even when Init is set to fail, so a test can look at what the App handed over.
    deps_seen = deps;
    return failInit ? base::Status(base::Error("init broke")) : base::OkStatus();
  }
  base::Status Start(const base::Context&) override {
    j_->Add("start:" + id_);
    // onStart, when set, decides the result alone and failStart is not looked at.
    if (onStart) return onStart();
    return failStart ? base::Status(base::Error("start broke")) : base::OkStatus();
  }
  base::Status Stop(const base::Context& ctx) override {
    j_->Add("stop:" + id_);
    // Holds StopModules to giving a deadline, even when the run's own context has none.
    EXPECT_TRUE(ctx.Deadline().has_value()) << "stop carries its own deadline";
    return {};
  }

  bool failInit = false;
  bool failStart = false;
  std::function<base::Status()> onStart;
  ModuleDeps deps_seen;

 private:
  std::string id_;
  std::vector<std::string> deps_;
  Journal* j_;
};

// Counts the requests instead of registering the test program to start at log-in on the machine
// that runs the tests.
class NoAutoStart : public platform::AutoStartManager {
 public:
  base::Status Disable() override { return {}; }
  base::Status Enable() override {
    ++enables;
    return {};
  }
  base::Result<bool> IsEnabled() override { return false; }
  int enables = 0;
};

// Registered in an order that differs from the sorted one, so a sort that merely kept the input
// order would fail the tests.
std::vector<std::shared_ptr<Module>> SevenModules(Journal* j) {
  return {
      std::make_shared<FakeModule>("telemetry", std::vector<std::string>{}, j),
      std::make_shared<FakeModule>("analytics", std::vector<std::string>{}, j),
      std::make_shared<FakeModule>("connect", std::vector<std::string>{}, j),
      std::make_shared<FakeModule>("auth", std::vector<std::string>{"connect"}, j),
      std::make_shared<FakeModule>("checkout", std::vector<std::string>{"auth", "connect"}, j),
      std::make_shared<FakeModule>("incoming_orders", std::vector<std::string>{"connect"}, j),
      std::make_shared<FakeModule>("updater", std::vector<std::string>{}, j),
  };
}

std::vector<std::string> IDs(const std::vector<std::shared_ptr<Module>>& mods) {
  std::vector<std::string> out;
  for (const auto& m : mods) out.push_back(m->ID());
  return out;
}

TEST(TopoSortTest, SystemModulesAndErrors) {
  Journal j;
  auto sorted = TopoSort(SevenModules(&j));
  ASSERT_THAT(sorted, IsOk());
  // analytics, connect, telemetry and updater have no dependencies and open the list by id.
  // Placing connect brings auth and incoming_orders to 0 and checkout from 2 to 1; placing auth
  // brings checkout to 0, so it comes last.
  EXPECT_EQ(IDs(*sorted), (std::vector<std::string>{"analytics", "connect", "telemetry", "updater",
                                                    "auth", "incoming_orders", "checkout"}));

  auto mk = [&](std::string id, std::vector<std::string> deps) {
    return std::make_shared<FakeModule>(std::move(id), std::move(deps), &j);
  };
  // Each waits for the other, so nothing is ready at the start and the result stays empty.
  EXPECT_THAT(TopoSort({mk("a", {"b"}), mk("b", {"a"})}),
              HasErrorText("dependency cycle detected among modules"));
  EXPECT_THAT(TopoSort({mk("a", {"a"})}), HasErrorText("dependency cycle detected among modules"));
  // An unknown name is reported by itself, before the sort starts, and not as a cycle.
  EXPECT_THAT(TopoSort({mk("a", {"x"})}),
              HasErrorText("module \"a\" depends on unknown module \"x\""));
  EXPECT_THAT(TopoSort({mk("a", {}), mk("a", {})}), HasErrorText("duplicate module ID: \"a\""));
  // A dependency listed twice is released twice.
  auto twice = TopoSort({mk("b", {"a", "a"}), mk("a", {})});
  // b starts with a count of 2 and stands twice among the dependents of a, so placing a brings it
  // to 0 and b is added once.
  ASSERT_THAT(twice, IsOk());
  EXPECT_EQ(IDs(*twice), (std::vector<std::string>{"a", "b"}));
}

// Case is ignored, but the word must match as a whole: "warning" and " warn" with its leading
// space both fall back to info.
TEST(LogLevelTest, Parsing) {
  struct Case {
    const char* text;
    base::Level want;
  } cases[] = {{"DEBUG", base::Level::kDebug},  {"debug", base::Level::kDebug},
               {"warn", base::Level::kWarn},    {"Error", base::Level::kError},
               {"warning", base::Level::kInfo}, {" warn", base::Level::kInfo},
               {"", base::Level::kInfo},        {"info", base::Level::kInfo}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLogLevel(c.text), c.want);
  }
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("viza-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so the test starts
    // without a database.
    fs::remove_all(dir_);
    cfg_ = config::NewProvider("");
    ASSERT_THAT(cfg_->Set("app.data_dir", dir_.string()), IsOk());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<App> NewTestApp() {
    auto app = App::NewAppWithConfig(cfg_);
    // Must happen before Prepare, which calls Enable on a first run.
    app->SetAutoStartManager(autostart_);
    return app;
  }

  fs::path dir_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  // Shared by the apps a test builds, so its count adds up over them until the test resets it.
  std::shared_ptr<NoAutoStart> autostart_ = std::make_shared<NoAutoStart>();
  Journal j_;
};

TEST_F(AppTest, RunStartsInOrderAndStopsInReverse) {
  auto app = NewTestApp();
  for (auto& m : SevenModules(&j_)) app->RegisterModule(m);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status result;
  // Run blocks until the context ends, so it needs a thread of its own.
  std::thread runner([&, ctx = ctx] { result = app->Run(ctx); });
  // Started is raised after the last module's Start has returned, so cancelling after it cannot
  // cut the start short.
  ASSERT_TRUE(app->Started().WaitFor(std::chrono::seconds(30)));
  cancel();
  // The join comes before result is read, since the runner thread writes it.
  runner.join();
  EXPECT_THAT(result, IsOk());
  std::vector<std::string> order = {"analytics", "connect",         "telemetry", "updater",
                                    "auth",      "incoming_orders", "checkout"};
  EXPECT_EQ(j_.Take("init:"), order);
  EXPECT_EQ(j_.Take("start:"), order);
  std::reverse(order.begin(), order.end());
  EXPECT_EQ(j_.Take("stop:"), order);
  // Shows that the store was opened under app.data_dir.
  EXPECT_TRUE(fs::exists(dir_ / "viza.db"));
}

// The setting is written under its full key and read back by the module without the section name,
// which shows that Config was narrowed to the module's id.
TEST_F(AppTest, ModuleDepsCarryScopedConfigAndLogger) {
  ASSERT_THAT(cfg_->Set("telemetry.dsn", "https://key@example.invalid/1"), IsOk());
  auto app = NewTestApp();
  app->SetAppVersion("1.2.3");
  auto tel = std::make_shared<FakeModule>("telemetry", std::vector<std::string>{}, &j_);
  app->RegisterModule(tel);
  ASSERT_THAT(app->Prepare(base::Background()), IsOk());
  EXPECT_EQ(tel->deps_seen.Config->GetString("dsn"), "https://key@example.invalid/1");
  EXPECT_EQ(tel->deps_seen.AppVersion, "1.2.3");
  EXPECT_EQ(tel->deps_seen.DeviceID, cfg_->GetString("app.device_id"));
  EXPECT_NE(tel->deps_seen.Store, nullptr);
  EXPECT_NE(tel->deps_seen.EventBus, nullptr);
  app->Shutdown();
}

TEST_F(AppTest, FailedStartStopsEarlierModulesAndNamesTheFailure) {
  auto app = NewTestApp();
  auto a = std::make_shared<FakeModule>("a", std::vector<std::string>{}, &j_);
  auto b = std::make_shared<FakeModule>("b", std::vector<std::string>{}, &j_);
  auto c = std::make_shared<FakeModule>("c", std::vector<std::string>{}, &j_);
  // c sorts last, so a and b are already running when it fails.
  c->failStart = true;
  app->RegisterModule(a);
  app->RegisterModule(b);
  app->RegisterModule(c);
  // The context here does not end by itself. Run returns because a failed start leaves Start
  // before it waits.
  base::Status st = app->Run(base::Background());
  EXPECT_THAT(st, HasErrorText("start module \"c\": start broke"));
  // c is absent because a module whose Start failed is not stopped.
  EXPECT_EQ(j_.Take("stop:"), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(app->Started().IsRaised());
}

// A stop asked for while a module starts makes that module's start fail
// with the cancellation: the app stops what runs and reports no failure.
TEST_F(AppTest, ShutdownDuringStartIsAStopNotAFailure) {
  auto app = NewTestApp();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto a = std::make_shared<FakeModule>("a", std::vector<std::string>{}, &j_);
  auto b = std::make_shared<FakeModule>("b", std::vector<std::string>{}, &j_);
  auto c = std::make_shared<FakeModule>("c", std::vector<std::string>{}, &j_);
  b->onStart = [&, ctx = ctx] {
    // Ends the context from inside Start, so the error this returns meets a context that is
    // already done and counts as a shutdown.
    cancel();
    return ctx.Err();
  };
  app->RegisterModule(a);
  app->RegisterModule(b);
  app->RegisterModule(c);
  EXPECT_THAT(app->Run(ctx), IsOk());
  EXPECT_EQ(j_.Take("start:"), (std::vector<std::string>{"a", "b"}));
  // b was interrupted and c was not reached, so a is the one module left to stop.
  EXPECT_EQ(j_.Take("stop:"), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(app->Started().IsRaised());
}

TEST_F(AppTest, FailedInitEndsPrepare) {
  auto app = NewTestApp();
  auto a = std::make_shared<FakeModule>("a", std::vector<std::string>{}, &j_);
  auto b = std::make_shared<FakeModule>("b", std::vector<std::string>{}, &j_);
  a->failInit = true;
  app->RegisterModule(a);
  app->RegisterModule(b);
  EXPECT_THAT(app->Prepare(base::Background()), HasErrorText("init module \"a\": init broke"));
  // a comes first by id, and its failure ends the loop before b is initialised.
  EXPECT_EQ(j_.Take("init:"), (std::vector<std::string>{"a"}));
  // Prepare had already opened the store and started the bus when Init failed, so both still have
  // to be shut down.
  app->Shutdown();
}

TEST_F(AppTest, CycleEndsPrepareAfterFirstRunRegistration) {
  auto app = NewTestApp();
  app->RegisterModule(std::make_shared<FakeModule>("a", std::vector<std::string>{"b"}, &j_));
  app->RegisterModule(std::make_shared<FakeModule>("b", std::vector<std::string>{"a"}, &j_));
  EXPECT_THAT(app->Prepare(base::Background()),
              HasErrorText("resolve dependencies: dependency cycle detected among modules"));
  // The first-run step comes before the sort, so autostart is registered even though the modules
  // cannot be ordered.
  EXPECT_EQ(autostart_->enables, 1);
  app->Shutdown();
}

TEST_F(AppTest, FirstRunRegistersStartAtLogInOncePerDatabase) {
  struct Case {
    const char* stored;  // nullptr: no row
    int enables;
  } cases[] = {{nullptr, 1}, {"true", 0}, {"1", 1}, {"TRUE", 1}};
  // The flag must be exactly "true" to count. With no row, "1" or "TRUE", Enable is called once
  // more.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    fs::remove_all(dir_);
    if (c.stored) {
      auto pre = NewTestApp();
      // This first Prepare creates the database and writes the row, which the UPDATE then changes
      // to the value of the case.
      ASSERT_THAT(pre->Prepare(base::Background()), IsOk());
      ASSERT_THAT(pre->GetDeps().Store->Exec(
                      base::Background(),
                      "UPDATE settings SET value = ? WHERE key = 'first_run_done'", c.stored),
                  IsOk());
      pre->Shutdown();
    }
    // The Prepare above has already called Enable once, and that call must not count.
    autostart_->enables = 0;
    auto app = NewTestApp();
    ASSERT_THAT(app->Prepare(base::Background()), IsOk());
    EXPECT_EQ(autostart_->enables, c.enables);
    std::string v;
    ASSERT_THAT(app->GetDeps()
                    .Store
                    ->QueryRow(base::Background(),
                               "SELECT value FROM settings WHERE key = 'first_run_done'")
                    .Scan(v),
                IsOk());
    // Holds in all four cases: either the row was "true" already or the first-run step has just
    // written it.
    EXPECT_EQ(v, "true");
    app->Shutdown();
  }
}

// Settings of zero or below fall back to the defaults: a bus of eight
// workers and a queue of 100 events, and thirty days of data kept.
TEST_F(AppTest, SettingsBelowOneTakeTheBusAndRetentionDefaults) {
  for (int64_t v : {int64_t{0}, int64_t{-3}}) {
    SCOPED_TRACE(v);
    // The second value needs a new database too, or rows from the first would still be there.
    fs::remove_all(dir_);
    ASSERT_THAT(
        cfg_->SetAll(
            {{"events.workers", v}, {"events.buffer_size", v}, {"app.data_retention_days", v}}),
        IsOk());
    {
      // Events logged 29 and 31 days ago, by an earlier run.
      auto earlier = NewTestApp();
      // The rows go in after this run's own pruning, so it is the next Prepare that has to remove
      // the old one.
      ASSERT_THAT(earlier->Prepare(base::Background()), IsOk());
      for (const char* when : {"-29 days", "-31 days"}) {
        ASSERT_THAT(earlier->GetDeps().Store->Exec(
                        base::Background(),
                        "INSERT INTO events_log (event_type, payload, created_at) VALUES "
                        "(?, '{}', datetime('now', ?))",
                        std::string(when), std::string(when)),
                    IsOk());
      }
      earlier->Shutdown();
    }

    auto app = NewTestApp();
    // The bus exists as soon as the app is built; Prepare merely starts it. That leaves time to
    // fill the queue and subscribe first.
    std::shared_ptr<events::Bus> bus = app->GetDeps().EventBus;
    const events::Topic<void> topic{"test.default"};
    // Before the bus starts its queue only fills: 100 fit.
    for (int i = 0; i < 100; ++i) ASSERT_THAT(bus->Publish(base::Background(), topic), IsOk());
    EXPECT_FALSE(bus->Publish(base::Background(), topic).ok()) << "the 101st is refused";

    // Eight handlers at once: each waits until all eight have arrived.
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    base::Signal allInside;
    auto unsub = bus->Subscribe(topic, [&](const base::Context&) {
      std::unique_lock lock(mu);
      // inside is not lowered again, so it passes 8 once and the signal is raised once. Until
      // release is set each handler holds its worker, so the count reaches 8 only if eight workers
      // run side by side.
      if (++inside == 8) allInside.Raise();
      cv.wait(lock, [&] { return release; });
      return base::OkStatus();
    });
    // Starts the bus, which begins to hand the 100 queued events to the subscriber.
    ASSERT_THAT(app->Prepare(base::Background()), IsOk());
    EXPECT_TRUE(allInside.WaitFor(std::chrono::seconds(30))) << "fewer than eight workers";
    {
      std::lock_guard lock(mu);
      // Set before Shutdown stops the bus, because the handlers wait for it without a time limit.
      release = true;
    }
    cv.notify_all();
    unsub();

    std::string left;
    ASSERT_THAT(
        app->GetDeps()
            .Store
            ->QueryRow(base::Background(), "SELECT group_concat(event_type, ' ') FROM events_log")
            .Scan(left),
        IsOk());
    // With 30 days kept, the row of 31 days ago is gone and the one of 29 days ago remains.
    EXPECT_EQ(left, "-29 days");
    app->Shutdown();
  }
}

// With nothing to start, the counts are equal at zero, so Started is raised and Run still waits
// for the cancellation.
TEST_F(AppTest, NoModulesStillReportsAllStarted) {
  auto app = NewTestApp();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread runner([&, ctx = ctx] { EXPECT_THAT(app->Run(ctx), IsOk()); });
  ASSERT_TRUE(app->Started().WaitFor(std::chrono::seconds(30)));
  cancel();
  runner.join();
}

}  // namespace
}  // namespace viza::core::app_test
