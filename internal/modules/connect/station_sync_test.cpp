// StationSync fetching the configuration from the fake cloud into memory and
// a real database file, and coming back from that file after a restart.
#include "internal/modules/connect/station_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/connect/cloud_fixture_test.h"
#include "internal/storetime/storetime.h"

namespace viza::connect::station_sync_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;

constexpr char kConfig[] = "/v1/api/viza/config/";

// Builds a new value on each call, so a test can edit its copy freely. The ids mix a number and a
// string, Grill lists its winning printer second, and Bar has a host but no printers.
json Config() {
  return {
      {"store_id", 7},
      {"store_name", "Corner"},
      {"currency", "EUR"},
      {"country_code", "LT"},
      {"timezone", "Asia/Tokyo"},
      {"logo", nullptr},
      {"stations",
       {{{"id", 12},
         {"name", "Grill"},
         {"printers",
          {{{"printer_id", "p-2"}, {"role", "ticket"}, {"priority", 2}},
           {{"printer_id", "p-1"},
            {"name", "Grill printer"},
            {"role", "ticket"},
            {"priority", 1},
            {"viza_device_id", "till-b"},
            {"viza_device_name", "Back"}}}}},
        {{"id", "5b2c"},
         {"name", "Bar"},
         {"printers", json::array()},
         {"host_device_id", "till-a"},
         {"host_device_name", "Front"}}}},
      {"tax",
       {{"enabled", true},
        {"home_jurisdiction_code", "LT"},
        {"is_inclusive", true},
        {"rounding_strategy", "half_even_line"},
        {"places", 2},
        {"lines", {{{"rate", "21"}, {"charge_base", "grand_total"}, {"label", "PVM"}}}},
        {"registrations", json::array()}}},
      {"device", {{"id", "till-a"}, {"name", "Front"}}},
      {"station_printing",
       {{"mode", "distributed"},
        {"trigger", "on_pay"},
        {"failover_mode", "auto"},
        {"failover_timeout_seconds", 15}}},
      {"receipt_profile",
       {{"settings_configured", true},
        {"store_id", "7"},
        {"store_name", "Corner"},
        {"settings", {{"show_logo_on_receipt", false}}}}},
  };
}

// Adds a fake cloud reply and a StationSync bound to it to the shared cloud fixture. The database
// is a real file, which lets a test reopen it as a restart would.
class StationSyncTest : public CloudTest {
 protected:
  // Sync sets the process-wide timezone to Asia/Tokyo, which would otherwise carry over into later
  // tests.
  void TearDown() override {
    storetime::ResetForTesting();
    CloudTest::TearDown();
  }
  // Sets the reply for the configuration request; a test calls it again to change what the next
  // Sync receives.
  void Serve(const json& cfg) { cloud_->Respond("GET", kConfig, Reply::JSON(200, cfg.dump())); }
  std::unique_ptr<StationSync> NewSync() {
    return std::make_unique<StationSync>(api_.get(), db_.get(), logs_.Logger());
  }
  // Keeps the list's order, so comparisons check the order as well as the ids.
  static std::vector<std::string> Ids(const std::vector<StationConfig>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  }
};

TEST_F(StationSyncTest, SyncFillsMemoryAndDatabaseAndSurvivesARestartWithoutTheCloud) {
  Serve(Config());
  auto sync = NewSync();
  ASSERT_THAT(sync->Sync(ctx_), IsOk());
  auto req = cloud_->RequestsTo("GET", kConfig);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header.Get("Authorization"), "VizaBearer access");

  // The cloud sent 12 as a number. Ids are held as text, so it is looked up as "12" from here on.
  EXPECT_THAT(Ids(sync->GetStations()), ElementsAre("12", "5b2c"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stations"), 2);
  // The column keeps the cloud's order, p-2 before p-1, and leaves out fields that were not sent,
  // such as the name of p-2. Choosing by priority happens when routing, not when storing.
  EXPECT_EQ(Text("SELECT printers FROM stations WHERE station_id = '12'"),
            R"([{"printer_id":"p-2","role":"ticket","priority":2},)"
            R"({"printer_id":"p-1","name":"Grill printer","role":"ticket","priority":1,)"
            R"("viza_device_id":"till-b","viza_device_name":"Back"}])");
  EXPECT_EQ(Text("SELECT host_device_id FROM stations WHERE station_id = '5b2c'"), "till-a");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'station_hosting'"),
            R"({"device":{"id":"till-a","name":"Front"},"station_printing":{"mode":"distributed",)"
            R"("trigger":"on_pay","failover_mode":"auto","failover_timeout_seconds":15}})");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'store_timezone'"), "Asia/Tokyo");
  // For these two rows only their presence matters here; what they hold is checked through the
  // getters below and again after the restart.
  EXPECT_NE(Text("SELECT value FROM settings WHERE key = 'tax_ruleset'"), "<none>");
  EXPECT_NE(Text("SELECT value FROM settings WHERE key = 'receipt_profile'"), "<none>");
  EXPECT_EQ(storetime::Location()->name(), "Asia/Tokyo");
  EXPECT_EQ(sync->DeviceID(), "till-a");
  ASSERT_TRUE(sync->GetTaxRuleset().has_value());
  EXPECT_EQ(sync->GetTaxRuleset()->Lines.at(0).Rate, "21");
  ASSERT_TRUE(sync->ReceiptProfile().has_value());
  EXPECT_EQ(sync->ReceiptProfile()->StoreName, "Corner");
  EXPECT_EQ(sync->GetConfig()->CountryCode, "LT");
  EXPECT_EQ(logs_.Named("station config synced").at(0)["stations"], 2);

  // The routes are recorded while the first instance is running and compared with those of the
  // restarted one. For 12, priority 1 beats 2, so p-1 wins and brings its device till-b as the
  // host.
  const StationRoute before12 = sync->RouteStation("12");
  const StationRoute before5 = sync->RouteStation("5b2c");
  EXPECT_EQ(before12.TicketPrinterID, "p-1");
  EXPECT_EQ(before12.HostDeviceID, "till-b");

  // Restart: the cloud is gone and the clock is back on the machine's zone.
  cloud_.reset();
  // Without this reset the zone would still be Asia/Tokyo from the sync, and the check after
  // Hydrate would pass even if nothing had been restored.
  storetime::ResetForTesting();
  Reopen();
  testing::LogCapture restartLogs;
  // With no cloud client, whatever this instance knows must have come from the reopened database.
  StationSync restarted(nullptr, db_.get(), restartLogs.Logger());
  ASSERT_THAT(restarted.Hydrate(ctx_), IsOk());
  EXPECT_EQ(storetime::Location()->name(), "Asia/Tokyo");
  // Compares whole stations in order, printers included, so a field lost on the way through the
  // table shows up here.
  EXPECT_EQ(restarted.GetStations(), sync->GetStations());
  for (const auto& [id, want] :
       std::vector<std::pair<std::string, StationRoute>>{{"12", before12}, {"5b2c", before5}}) {
    SCOPED_TRACE(id);
    StationRoute got = restarted.RouteStation(id);
    EXPECT_EQ(got.Station, want.Station);
    EXPECT_EQ(got.TicketPrinterID, want.TicketPrinterID);
    EXPECT_EQ(got.HostDeviceID, want.HostDeviceID);
    EXPECT_EQ(got.HostDeviceName, want.HostDeviceName);
  }
  // Grill is missing because its host is till-b. Bar is listed through its own host and has an
  // empty printer name, as it has no printers.
  EXPECT_THAT(restarted.HostedStations("till-a"), ElementsAre(HostedStation{"Bar", ""}));
  EXPECT_EQ(restarted.DeviceID(), "till-a");
  EXPECT_TRUE(restarted.DistributedPrinting());
  EXPECT_EQ(EffectiveFailoverMode(restarted.StationPrinting()), "auto");
  ASSERT_TRUE(restarted.GetTaxRuleset().has_value());
  ASSERT_TRUE(restarted.ReceiptProfile().has_value());
  EXPECT_EQ(restarted.ReceiptProfile()->StoreID, "7");
  EXPECT_EQ(restartLogs.Named("station config hydrated from db").at(0)["stations"], 2);
}

// One StationSync goes through all steps, so each step starts from what the step before left in
// memory and in the database.
TEST_F(StationSyncTest, LaterConfigurationsReplaceTheStoredCopy) {
  struct Step {
    std::string name;
    json cfg;
    std::vector<std::string> stations;
    // Serves for both the stored row and the active zone, which must agree after every step.
    std::string zoneRow;
    // Empty means that the step does not check the profile row.
    std::string profileRow;
    bool taxRow;
  };
  // Missing keys are not an error: the stations table is emptied, the tax row goes away, and the
  // profile row stays with the text null.
  json noStations = Config();
  noStations.erase("stations");
  noStations.erase("tax");
  noStations.erase("receipt_profile");
  json badZone = Config();
  badZone["timezone"] = "Not/AZone";
  json noZone = Config();
  noZone["timezone"] = "";
  noZone["stations"] = json::array();
  // The zone is Asia/Tokyo in all four steps, for different reasons: the first two send it, the
  // third sends a name that is rejected, and the fourth sends an empty one that is skipped.
  const std::vector<Step> steps = {
      {"full", Config(), {"12", "5b2c"}, "Asia/Tokyo", "", true},
      {"no stations, tax or profile", noStations, {}, "Asia/Tokyo", "null", false},
      {"unknown zone", badZone, {"12", "5b2c"}, "Asia/Tokyo", "", true},
      {"empty zone", noZone, {}, "Asia/Tokyo", "", true},
  };
  auto sync = NewSync();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Serve(step.cfg);
    ASSERT_THAT(sync->Sync(ctx_), IsOk());
    EXPECT_EQ(Ids(sync->GetStations()), step.stations);
    std::vector<std::string> stored;
    auto rows = db_->Query(ctx_, "SELECT station_id FROM stations");
    ASSERT_THAT(rows, IsOk());
    while (rows->Next()) {
      std::string id;
      ASSERT_THAT(rows->Scan(id), IsOk());
      stored.push_back(id);
    }
    EXPECT_EQ(stored, step.stations);
    EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'store_timezone'"), step.zoneRow);
    EXPECT_EQ(storetime::Location()->name(), step.zoneRow);
    if (!step.profileRow.empty()) {
      EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'receipt_profile'"), step.profileRow);
    }
    EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'tax_ruleset'") != "<none>",
              step.taxRow);
  }
  // Exactly one warning is expected, from the unknown zone. The empty zone returns before an
  // attempt is made and logs nothing.
  ASSERT_EQ(logs_.Named("store timezone not applied").size(), 1u);
  EXPECT_EQ(logs_.Named("store timezone not applied")[0]["timezone"], "Not/AZone");
  // Without a station printing block the failover mode is "prompt".
  json plain = Config();
  plain.erase("station_printing");
  Serve(plain);
  ASSERT_THAT(sync->Sync(ctx_), IsOk());
  // A configuration is held at this point, so the missing value comes from the absent block and
  // not from an absent configuration.
  EXPECT_FALSE(sync->StationPrinting().has_value());
  EXPECT_FALSE(sync->DistributedPrinting());
  EXPECT_EQ(EffectiveFailoverMode(sync->StationPrinting()), "prompt");
}

// Sync returns on a failed fetch before it reaches apply, so neither memory nor the table may
// change.
TEST_F(StationSyncTest, FailedFetchChangesNothing) {
  Serve(Config());
  auto sync = NewSync();
  ASSERT_THAT(sync->Sync(ctx_), IsOk());
  // The server's detail text becomes the error, behind the prefix "get config: ".
  cloud_->Respond("GET", kConfig, Reply::JSON(503, R"({"detail":"down for maintenance"})"));
  EXPECT_THAT(sync->Sync(ctx_), HasErrorText("get config: down for maintenance"));
  // Here the request succeeds but stations is an object instead of a list, so decoding fails. That
  // must leave the held copy alone just as a refused request does.
  cloud_->Respond("GET", kConfig, Reply::JSON(200, R"({"stations":{"id":1}})"));
  EXPECT_THAT(sync->Sync(ctx_), base::testing::HasErrorMessage(
                                    ::testing::StartsWith("get config: unmarshal response: ")));
  EXPECT_THAT(Ids(sync->GetStations()), ElementsAre("12", "5b2c"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stations"), 2);
}

// A later entry with an id already listed is dropped, in memory and in the
// table alike, so an offline restart routes as the running till did.
TEST_F(StationSyncTest, DuplicateStationIdsKeepTheFirstInMemoryAndStore) {
  // A normal sync comes first so that the table already has rows, 12 and 5b2c, which a failed
  // write would leave behind.
  Serve(Config());
  auto sync = NewSync();
  ASSERT_THAT(sync->Sync(ctx_), IsOk());
  json dup = Config();
  // The first id is the string "9" and the last the number 9. Both decode to the same text, so
  // they collide although the JSON values differ.
  dup["stations"] = {{{"id", "9"},
                      {"name", "First"},
                      {"printers", {{{"printer_id", "a"}, {"role", "ticket"}, {"priority", 1}}}}},
                     {{"id", "10"}, {"name", "Other"}, {"printers", json::array()}},
                     {{"id", 9}, {"name", "Second"}, {"printers", json::array()}}};
  Serve(dup);
  ASSERT_THAT(sync->Sync(ctx_), IsOk());
  EXPECT_THAT(Ids(sync->GetStations()), ElementsAre("9", "10"));
  EXPECT_EQ(sync->FindStation("9")->Name, "First");
  EXPECT_EQ(sync->FindPrinterForStation("9", "ticket"), "a");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stations"), 2);
  // The count of 2 alone would also fit the two rows from the first sync. Looking for First under
  // id 9 proves that the new list was stored.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stations WHERE station_id = '9' AND name = 'First'"), 1);
  EXPECT_TRUE(logs_.Named("persist stations").empty());
  ASSERT_EQ(logs_.Named("duplicate station id dropped").size(), 1u);
  EXPECT_EQ(logs_.Named("duplicate station id dropped")[0]["station_id"], "9");

  cloud_.reset();
  Reopen();
  testing::LogCapture restartLogs;
  // The restarted instance must find printer a. Had the second entry been stored, station 9 would
  // have no printer after the restart.
  StationSync restarted(nullptr, db_.get(), restartLogs.Logger());
  ASSERT_THAT(restarted.Hydrate(ctx_), IsOk());
  EXPECT_EQ(restarted.GetStations(), sync->GetStations());
  EXPECT_EQ(restarted.FindPrinterForStation("9", "ticket"), "a");
}

// Checks that the swap and the storage of one sync are not interleaved with those of another. If
// they were, memory could end on one configuration and the table on the other.
TEST_F(StationSyncTest, OverlappingSyncsLeaveMemoryAndDatabaseAgreeing) {
  // Two configurations served alternately to syncs that run at once.
  std::atomic<int> n{0};
  json a = Config();
  json b = Config();
  // The two lists share no id, so a mismatch between memory and table cannot go unnoticed.
  b["stations"] = {{{"id", "only"}, {"name", "Only"}, {"printers", json::array()}}};
  cloud_->Handle("GET", kConfig, [&](const RecordedRequest&) {
    // The counter is atomic because requests from several threads may arrive together. Even counts
    // get a, odd ones b.
    return Reply::JSON(200, (n++ % 2 == 0 ? a : b).dump());
  });
  auto sync = NewSync();
  std::vector<std::thread> threads;
  // Four threads with five syncs each make 20 overlapping runs, enough for both configurations to
  // be applied many times.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) EXPECT_THAT(sync->Sync(ctx_), IsOk());
    });
  }
  // All syncs must have finished before the table and the held list are read, or the two reads
  // could fall on either side of a swap.
  for (auto& t : threads) t.join();
  std::vector<std::string> stored;
  auto rows = db_->Query(ctx_, "SELECT station_id FROM stations");
  ASSERT_THAT(rows, IsOk());
  while (rows->Next()) {
    std::string id;
    ASSERT_THAT(rows->Scan(id), IsOk());
    stored.push_back(id);
  }
  // Which configuration comes last depends on timing, so the test accepts either 12 and 5b2c or
  // only, as long as both copies hold the same.
  EXPECT_EQ(stored, Ids(sync->GetStations()));
}

}  // namespace
}  // namespace viza::connect::station_sync_test
