// Routing over a station list loaded from a real database file, and the
// restart path (Hydrate) with its bad-input cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/store/settings.h"
#include "internal/storetime/storetime.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/store_fixture.h"

namespace viza::connect::station_routing_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Rows go straight into the stations table and a StationSync without a cloud client is hydrated
// from them, so each test sees what a till knows after an offline restart.
class StationRoutingTest : public viza::testing::StoreTest {
 protected:
  // Hydrate may set the timezone through storetime, which is shared by the whole process, so it is
  // put back before the next test runs.
  void TearDown() override {
    storetime::ResetForTesting();
    StoreTest::TearDown();
  }

  // The printers text is stored exactly as given, which lets a test plant malformed JSON. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void AddStation(const std::string& id, const std::string& name, const std::string& printers,
                  const std::string& hostID = "", const std::string& hostName = "") {
    ASSERT_THAT(db_->Exec(ctx_,
                          "INSERT INTO stations (station_id, name, printers, host_device_id, "
                          "host_device_name) VALUES (?, ?, ?, ?, ?)",
                          id, name, printers, hostID, hostName),
                IsOk());
  }

  // EXPECT is used because gtest's ASSERT macros need a function returning void. The result points
  // at db_ and so must not outlive the fixture's database.
  std::unique_ptr<StationSync> Hydrated() {
    auto sync = std::make_unique<StationSync>(nullptr, db_.get(), logs_.Logger());
    EXPECT_THAT(sync->Hydrate(ctx_), IsOk());
    return sync;
  }

  testing::LogCapture logs_;
};

TEST_F(StationRoutingTest, RoutesByRolePriorityAndHost) {
  // The winner p-1 is listed second, so picking the first entry would fail. The station names no
  // host, so its host comes from p-1: till-b.
  AddStation("1", "Grill",
             R"([{"printer_id":"p-2","role":"ticket","priority":2},)"
             R"({"printer_id":"p-1","role":"ticket","priority":1,"viza_device_id":"till-b",)"
             R"("viza_device_name":"Back till","name":"Grill printer"}])");
  // Both printers have priority 1, so only their order in the list can decide.
  AddStation("2", "Bar",
             R"([{"printer_id":"b-first","role":"ticket","priority":1},)"
             R"({"printer_id":"b-second","role":"ticket","priority":1}])",
             "till-a", "Front till");
  // With receipt printers only, a ticket lookup falls back to the whole list, where r-3 wins
  // because 3 is lower than 5.
  AddStation("3", "Cold",
             R"([{"printer_id":"r-5","role":"receipt","priority":5},)"
             R"({"printer_id":"r-3","role":"receipt","priority":3}])");
  AddStation("4", "Pass", "[]", "till-a", "Front till");
  AddStation("abc", "Lettered", R"([{"printer_id":"x","role":"ticket","priority":1}])");
  // A station whose printers all carry another role still routes to one.
  auto synced = Hydrated();
  StationSync& sync = *synced;

  struct Case {
    std::string station, role, printer, host, hostName;
    bool found;
  };
  const std::vector<Case> cases = {
      {"1", "ticket", "p-1", "till-b", "Back till", true},  // lower priority wins
      {"2", "ticket", "b-first", "till-a", "Front till",
       true},                                // tie: first in list; station host wins
      {"3", "ticket", "r-3", "", "", true},  // no ticket role: lowest of all
      {"3", "receipt", "r-3", "", "", true},
      {"4", "ticket", "", "", "", true},    // no printers: no printer, no host
      {"01", "ticket", "", "", "", false},  // ids compare exactly
      {"ABC", "ticket", "", "", "", false},
      {"abc", "Ticket", "x", "", "", true},  // roles too: falls back to all printers
      {"", "ticket", "", "", "", false},
      {"99", "ticket", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station + "/" + c.role);
    EXPECT_EQ(sync.FindPrinterForStation(c.station, c.role), c.printer);
    // RouteStation takes no role and looks up the ticket printer itself, so rows with another role
    // have nothing to compare against.
    if (c.role != "ticket") continue;
    StationRoute route = sync.RouteStation(c.station);
    EXPECT_EQ(route.Station.has_value(), c.found);
    if (route.Station) {
      EXPECT_EQ(route.Station->ID, c.station);
    }
    // For an id that is not found the expected strings are all empty, so these checks also prove
    // that a miss leaves the route blank.
    EXPECT_EQ(route.TicketPrinterID, c.printer);
    EXPECT_EQ(route.HostDeviceID, c.host);
    EXPECT_EQ(route.HostDeviceName, c.hostName);
  }

  // Station 2 names till-a itself; station 4 names it without printers and
  // is listed with an empty printer name, though its route has no host.
  EXPECT_THAT(sync.HostedStations("till-a"),
              ElementsAre(HostedStation{"Bar", ""}, HostedStation{"Pass", ""}));
  // Grill names no host of its own; it is found through the device of its chosen printer p-1,
  // whose name is reported as well.
  EXPECT_THAT(sync.HostedStations("till-b"), ElementsAre(HostedStation{"Grill", "Grill printer"}));
  // Cold and Lettered have an empty host, which would equal an empty device id if HostedStations
  // did not return early.
  EXPECT_THAT(sync.HostedStations(""), IsEmpty());
  EXPECT_EQ(sync.FindStation("").has_value(), false);
}

// One unreadable printers column must not cost the till its other stations: Hydrate skips that row
// with a warning and still returns OK.
TEST_F(StationRoutingTest, HydrateDropsOnlyTheStationWithBadPrinters) {
  AddStation("1", "Grill", R"([{"printer_id":"p-1","role":"ticket","priority":1}])");
  AddStation("2", "Broken", "not json");
  // This is valid JSON but an object instead of a list, so it fails in the parser for another
  // reason than the row before it.
  AddStation("3", "Wrong shape", R"({"printer_id":"p"})");
  // An empty column is not an error. It skips the parser and gives a station without printers.
  AddStation("4", "Empty", "");
  auto synced = Hydrated();
  StationSync& sync = *synced;

  std::vector<std::string> ids;
  for (const StationConfig& s : sync.GetStations()) ids.push_back(s.ID);
  EXPECT_THAT(ids, ElementsAre("1", "4"));
  EXPECT_THAT(sync.GetStations()[1].Printers, IsEmpty());
  auto warnings = logs_.Named("hydrate station: bad printers json");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["station_id"], "2");
  EXPECT_EQ(warnings[1]["station_id"], "3");
  ASSERT_EQ(logs_.Named("station config hydrated from db").size(), 1u);
  // The logged count covers the stations kept, 2, not the 4 rows read.
  EXPECT_EQ(logs_.Named("station config hydrated from db")[0]["stations"], 2);
}

// Hydrate creates a configuration only when it finds a hosting or receipt profile row. With
// neither, GetConfig stays empty and the getters fall back to their defaults.
TEST_F(StationRoutingTest, FreshDatabaseHydratesNothing) {
  auto synced = Hydrated();
  StationSync& sync = *synced;
  EXPECT_THAT(sync.GetStations(), IsEmpty());
  EXPECT_FALSE(sync.GetConfig().has_value());
  EXPECT_EQ(sync.DeviceID(), "");
  EXPECT_FALSE(sync.StationPrinting().has_value());
  EXPECT_FALSE(sync.DistributedPrinting());
  EXPECT_EQ(EffectiveFailoverMode(sync.StationPrinting()), "prompt");
}

TEST_F(StationRoutingTest, WithoutStoreHydrateDoesNothing) {
  StationSync sync(nullptr, nullptr, logs_.Logger());
  EXPECT_THAT(sync.Hydrate(ctx_), IsOk());
  EXPECT_THAT(sync.GetStations(), IsEmpty());
}

// Station 7 exists only in the stations table, and the hosting row carries just the device and
// printing settings. Finding 7 in GetConfig shows that the shell was filled from the stations
// loaded before it.
TEST_F(StationRoutingTest, HostingRowMakesAConfigurationShell) {
  AddStation("7", "Grill", R"([{"printer_id":"p","role":"ticket","priority":1}])");
  ASSERT_THAT(store::Settings(*db_).SetString(
                  ctx_, "station_hosting",
                  R"({"device":{"id":"till-a","name":"Front"},)"
                  R"("station_printing":{"mode":"distributed","trigger":"on_pay",)"
                  R"("failover_mode":"auto","failover_timeout_seconds":12}})"),
              IsOk());
  auto synced = Hydrated();
  StationSync& sync = *synced;
  auto cfg = sync.GetConfig();
  ASSERT_TRUE(cfg.has_value());
  ASSERT_EQ(cfg->Stations.size(), 1u);
  EXPECT_EQ(cfg->Stations[0].ID, "7");
  EXPECT_EQ(sync.DeviceID(), "till-a");
  EXPECT_TRUE(sync.DistributedPrinting());
  ASSERT_TRUE(sync.StationPrinting().has_value());
  EXPECT_EQ(sync.StationPrinting()->FailoverTimeoutSeconds, 12);
  EXPECT_EQ(sync.StationPrinting()->Trigger, "on_pay");
  EXPECT_EQ(EffectiveFailoverMode(sync.StationPrinting()), "auto");
}

// The text is valid JSON of the wrong shape. Parsing comes before the configuration is created, so
// a failure leaves GetConfig empty while Hydrate itself still succeeds.
TEST_F(StationRoutingTest, HostingRowThatDoesNotDecodeIsAWarning) {
  ASSERT_THAT(store::Settings(*db_).SetString(ctx_, "station_hosting", "[1,2]"), IsOk());
  auto synced = Hydrated();
  StationSync& sync = *synced;
  EXPECT_FALSE(sync.GetConfig().has_value());
  EXPECT_EQ(logs_.Named("hydrate station hosting json").size(), 1u);
}

TEST_F(StationRoutingTest, CachedTimezone) {
  struct Case {
    std::string stored;
    std::string zoneAfter;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"Africa/Lagos", "Africa/Lagos", "store timezone hydrated"},
      {"Mars/Olympus_Mons", "Europe/Vilnius", "cached store timezone not applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case starts from a known zone that differs from the stored one, so an applied zone can
    // be told from a rejected one.
    ASSERT_THAT(storetime::SetLocation("Europe/Vilnius"), IsOk());
    ASSERT_THAT(store::Settings(*db_).SetString(ctx_, "store_timezone", c.stored), IsOk());
    // A fresh capture per case keeps the count of 1 below free of lines logged by the case before.
    testing::LogCapture logs;
    StationSync sync(nullptr, db_.get(), logs.Logger());
    EXPECT_THAT(sync.Hydrate(ctx_), IsOk());
    EXPECT_EQ(storetime::Location()->name(), c.zoneAfter);
    ASSERT_EQ(logs.Named(c.log).size(), 1u);
    EXPECT_EQ(logs.Named(c.log)[0]["timezone"], c.stored);
  }
}

// The comparison is exact and case-sensitive: "Auto" gives "prompt", as does an empty mode.
TEST(StationPrintingConfigTest, EffectiveFailoverModeIsAutoOnlyForExactAuto) {
  for (const auto& [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"auto", "auto"}, {"Auto", "prompt"}, {"", "prompt"}, {"prompt", "prompt"}}) {
    SCOPED_TRACE(mode);
    StationPrintingConfig cfg{.FailoverMode = mode};
    EXPECT_EQ(cfg.EffectiveFailoverMode(), want);
    // The free function takes an optional and must agree with the member whenever a configuration
    // is present; the nullopt case follows the loop.
    EXPECT_EQ(EffectiveFailoverMode(std::optional<StationPrintingConfig>(cfg)), want);
  }
  EXPECT_EQ(EffectiveFailoverMode(std::nullopt), "prompt");
}

}  // namespace
}  // namespace viza::connect::station_routing_test
