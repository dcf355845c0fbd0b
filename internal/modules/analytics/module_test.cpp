/*
 * Runs the module against a real configuration provider, a SQLite store and a loopback HTTP
 * server, all set up afresh for each test. The configuration and the database sit in separate
 * folders, so a queue written beside the wrong one shows up. The tests follow events from the
 * facade or the bus through the queue file to the request the server received. They also cover
 * analytics being off, an older queue being moved and the choice of write key.
 */
#include "internal/modules/analytics/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"
#include "internal/base/writer.h"
#include "internal/config/config.h"
#include "internal/testing/loopback/server.h"

namespace viza::analytics::module_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using json = nlohmann::json;
using testing::loopback::Server;

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("viza-analytics-mod-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "shared");
    fs::create_directories(dir_ / "data");
    // The configuration file in a folder of its own, as tills sharing one have it.
    cfg_ = config::NewProvider((dir_ / "shared" / "brisko-viza.toml").string());
    auto opened = store::Open((dir_ / "data" / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    store_ = std::move(opened).value();
    ASSERT_THAT(server_.Start(), IsOk());
    // The sink counts a status from 200 to 299 as delivered and then drops the batch from its
    // queue.
    server_.Reply("/v1/events", 200, "{}");
    ASSERT_THAT(cfg_->Set("analytics.ingest_url", server_.URL()), IsOk());
    // The sink logs from its own threads too, so the writer appends under mu_, and Logs() copies
    // the text under the same lock. The writer captures the fixture, which outlives the modules
    // because they are locals of the test bodies.
    logger_ = base::Logger(base::NewJSONHandler(base::NewFuncWriter([this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_ += std::string(l);
      return base::OkStatus();
    })));
  }
  void TearDown() override {
    if (store_) (void)store_->Close();  // the directory goes next; nothing to keep
    fs::remove_all(dir_);
  }

  // Sub hands the module its own section, which is why Init reads "enabled" and not
  // "analytics.enabled". Without a bus, Init skips the subscription and events come through the
  // facade alone.
  core::ModuleDeps Deps(std::shared_ptr<events::Bus> bus = nullptr) {
    return core::ModuleDeps{.Store = store_,
                            .EventBus = std::move(bus),
                            .Config = cfg_->Sub("analytics"),
                            .Logger = logger_};
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  fs::path QueuePath() const { return dir_ / "data" / "analytics_queue.jsonl"; }
  fs::path OldQueuePath() const { return dir_ / "shared" / "analytics_queue.jsonl"; }

  fs::path dir_;
  std::shared_ptr<store::SQLiteStore> store_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  Server server_;
  std::mutex mu_;
  std::string logs_;
  base::Logger logger_;
};

// Both ways of being off must look alike from outside: Init, Start and Stop succeed, the health is
// degraded and no queue file appears. Only the logged reason differs.
TEST_F(ModuleTest, DisabledOrWithoutIngestURLHasNoFacadeAndNoFile) {
  struct Case {
    const char* name;
    bool enabled;
    std::string url;
    const char* log;
  };
  // The first case has a URL, so only the switch can turn analytics off; the second is switched
  // on, so only the empty URL can.
  for (const Case& c :
       {Case{"disabled", false, "x", "analytics disabled (analytics.enabled=false)"},
        Case{"no url", true, "",
             "analytics enabled but analytics.ingest_url is empty; disabling"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(cfg_->Set("analytics.enabled", c.enabled), IsOk());
    ASSERT_THAT(cfg_->Set("analytics.ingest_url", c.url), IsOk());
    auto m = NewModule("v1.0.0", "dev-1");
    ASSERT_THAT(m->Init(base::Background(), Deps()), IsOk());
    ASSERT_THAT(m->Start(base::Background()), IsOk());
    EXPECT_FALSE(m->Facade());
    // Callers may track without checking the facade first, so an absent one has to accept the call
    // and do nothing.
    m->Facade().Track("order_created");
    EXPECT_EQ(m->HealthCheck().State, "degraded");
    EXPECT_EQ(m->HealthCheck().Message, "analytics disabled");
    ASSERT_THAT(m->Stop(base::Background()), IsOk());
    EXPECT_FALSE(fs::exists(QueuePath()));
    // Logs build up over both cases, but each case looks for a message the other does not produce.
    EXPECT_THAT(Logs(), ::testing::HasSubstr(c.log));
  }
}

// analytics.enabled is not set here, so the test also depends on the provider turning it on by
// default.
TEST_F(ModuleTest, EnabledModuleQueuesInTheDataFolderAndSendsConfiguredKey) {
  ASSERT_THAT(cfg_->Set("analytics.write_key", "wk_configured_key_000000000000000"), IsOk());
  auto bus = events::NewInMemoryBus(1, 16, logger_);
  ASSERT_THAT(bus->Start(), IsOk());
  auto m = NewModule("v1.4.6", "dev-1");
  EXPECT_EQ(m->ID(), "analytics");
  EXPECT_EQ(m->Name(), "Product Analytics");
  EXPECT_TRUE(m->Dependencies().empty());
  ASSERT_THAT(m->Init(base::Background(), Deps(bus)), IsOk());
  EXPECT_EQ(m->HealthCheck().State, "ok");
  EXPECT_EQ(m->HealthCheck().Message, "analytics active");
  ASSERT_TRUE(m->Facade());
  EXPECT_EQ(m->Sink()->Path(), QueuePath().string());
  ASSERT_THAT(m->Start(base::Background()), IsOk());

  // A bus event is recorded for its user and store.
  static_assert(kTopicTrack.Name() == "analytics.track");
  ASSERT_THAT(bus->Publish(base::Background(), kTopicTrack,
                           BusPayload{"order_placed", {{"total", 3}}, "u-1", "s-1"}),
              IsOk());
  bus->Stop();                           // delivers what is queued
  // HandleTrack calls Identify for u-1 before Track, so one published event leaves two in the
  // queue.
  EXPECT_EQ(m->Sink()->QueueLen(), 2u);  // identity_linked, order_placed

  // Stop ends the delivery loop and then sends what is left; both events fit in one batch, hence
  // the single request below.
  ASSERT_THAT(m->Stop(base::Background()), IsOk());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("X-Brisko-Write-Key"), "wk_configured_key_000000000000000");
  json body = json::parse(reqs[0].body);
  ASSERT_EQ(body["batch"].size(), 2u);
  // The batch keeps queue order: index 0 is identity_linked and index 1 is order_placed.
  json placed = body["batch"][1];
  EXPECT_EQ(placed["event_name"], "order_placed");
  EXPECT_EQ(placed["user_id"], "u-1");
  EXPECT_EQ(placed["store_id"], "s-1");
  EXPECT_EQ(placed["anonymous_id"], "dev-1");
  EXPECT_EQ(placed["app_version"], "v1.4.6");
  // After delivery the sink rewrites the file without the sent events and does not delete it, so
  // it still exists although the queue has been sent.
  EXPECT_TRUE(fs::exists(QueuePath()));
  EXPECT_FALSE(fs::exists(OldQueuePath())) << "queued beside the shared configuration file";
}

// A queue an older build left beside the configuration file moves to the
// data folder with its events; one already there is kept, and the old one
// left alone.
TEST_F(ModuleTest, AQueueBesideTheConfigurationFileMovesToTheDataFolder) {
  // Each event needs its line feed and must be valid JSON, because the sink splits the file at
  // line feeds and skips lines that do not parse.
  auto line = [](const char* name) {
    return json{{"event_name", name}, {"anonymous_id", "dev-1"}}.dump() + "\n";
  };
  struct Case {
    const char* name;
    std::string old;
    std::optional<std::string> present;
    std::size_t queued;
    bool oldLeft;
  };
  // With only an old queue, its two lines are loaded and the old file is gone. With both, the
  // count is 3 and not 4: the old line is not merged in, and its file stays.
  const Case cases[] = {
      {"old queue only", line("a") + line("b"), std::nullopt, 2, false},
      {"both", line("a"), line("c") + line("d") + line("e"), 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves its adopted queue here. On the first pass there is nothing to remove,
    // which is not an error.
    fs::remove(QueuePath());
    ASSERT_THAT(base::WriteFileAtomic(OldQueuePath().string(), c.old), IsOk());
    if (c.present) {
      ASSERT_THAT(base::WriteFileAtomic(QueuePath().string(), *c.present), IsOk());
    }
    auto m = NewModule("v1", "dev-1");
    ASSERT_THAT(m->Init(base::Background(), Deps()), IsOk());
    EXPECT_EQ(m->Sink()->Path(), QueuePath().string());
    // The sink loads the file while Init builds it, so the count is ready at once. Start is not
    // called, so nothing is sent and Stop only waits for the file writer.
    EXPECT_EQ(m->Sink()->QueueLen(), c.queued);
    EXPECT_EQ(fs::exists(OldQueuePath()), c.oldLeft);
    ASSERT_THAT(m->Stop(base::Background()), IsOk());
    fs::remove(OldQueuePath());
  }
  EXPECT_THAT(Logs(), ::testing::HasSubstr("analytics queue moved to the data folder"));
}

TEST_F(ModuleTest, EmptyWriteKeyUsesTheBuiltInKey) {
  auto m = NewModule("v1", "dev-1");
  ASSERT_THAT(m->Init(base::Background(), Deps()), IsOk());
  m->Facade().Track("order_created");
  // This sends on the calling thread, with no Start needed. It also returns true for an empty
  // queue, so the request count below is what proves that something was sent.
  EXPECT_TRUE(m->Sink()->FlushOnce(base::Background()));
  ASSERT_EQ(server_.Requests().size(), 1u);
  // Comparing with DefaultWriteKey() keeps the test valid for whatever key the build defines; a
  // missing header becomes "?" so that it does not pass for a key.
  EXPECT_EQ(server_.Requests()[0].headers.Get("X-Brisko-Write-Key").value_or("?"),
            DefaultWriteKey());
  ASSERT_THAT(m->Stop(base::Background()), IsOk());
}

}  // namespace
}  // namespace viza::analytics::module_test
