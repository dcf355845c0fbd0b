/*
 * Runs PrinterSync against a fake cloud, a real printer repository and captured logs. Most tests
 * pair the till, save rows, register them, change one thing on either side and run again. The
 * outcome is read from the requests the cloud received, from each row's cloud id and registration
 * hash, and from the log records. An empty hash means the row is due for registration.
 * SyncStatuses clears hashes and the next RegisterPrinters acts on that, so the order of the two
 * calls matters in these tests.
 */
#include "internal/modules/connect/printer_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/fakecloud/device.h"

namespace viza::connect::printer_sync_test {
namespace {

using base::testing::IsOk;
using testing::fakecloud::FakeDeviceCloud;
using testing::fakecloud::Reply;

constexpr const char* kKitchen = "192.168.1.40:9100";

class PrinterSyncTest : public CloudFixture {
 protected:
  // The base set-up comes first because the objects made here dereference its cloud, database,
  // client and credentials store.
  void SetUp() override {
    CloudFixture::SetUp();
    device_ = std::make_unique<FakeDeviceCloud>(*cloud_);
    repo_ = std::make_unique<print::PrinterRepo>(*db_);
    sync_ = std::make_unique<PrinterSync>(*repo_, *client_, *auth_, logs_.Logger());
  }
  // Tears down in reverse order: the sync holds references to the repository and to the base
  // fixture's client and store, so it has to go before them.
  void TearDown() override {
    sync_.reset();
    repo_.reset();
    device_.reset();
    CloudFixture::TearDown();
  }
  // Saves an online printer and returns its id. The default driver names neither A4 nor PDF, so
  // such a row counts as thermal unless its name or address says otherwise.
  std::string Add(std::string id, std::string name, std::string address,
                  std::string driver = "ESC/POS") {
    print::Printer p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Address = std::move(address);
    p.Driver = std::move(driver);
    p.Status = "online";
    EXPECT_THAT(repo_->Save(ctx_, p), IsOk());
    return p.ID;
  }
  // A failed read is reported and yields an empty printer, so the test carries on without
  // dereferencing an error.
  print::Printer Get(std::string_view id) {
    auto p = repo_->Get(ctx_, id);
    EXPECT_THAT(p, IsOk());
    return p.ok() ? *p : print::Printer{};
  }
  // Returns "?" when the read fails, which keeps a failure distinct from the empty hash of an
  // unregistered row.
  std::string Hash(std::string_view id) {
    auto h = repo_->RegistrationHash(ctx_, id);
    EXPECT_THAT(h, IsOk());
    return h.ok() ? *h : "?";
  }
  // Counts registration posts since the request log was last cleared. The count is cumulative, so
  // tests that look at one run subtract an earlier value.
  size_t Registrations() {
    return cloud_->RequestsTo("POST", "/v1/api/viza/printers/register/").size();
  }
  // Changes columns directly in the table, bypassing the repository's Save. A failed assertion
  // here leaves only this helper, not the calling test.
  void Exec(const std::string& sql) { ASSERT_THAT(db_->Exec(ctx_, sql), IsOk()); }

  const base::Context ctx_ = base::Background();
  std::unique_ptr<FakeDeviceCloud> device_;
  std::unique_ptr<print::PrinterRepo> repo_;
  std::unique_ptr<PrinterSync> sync_;
};

TEST_F(PrinterSyncTest, PrintersOnOneAddressRegisterOnceAndShareTheServerID) {
  Pair();
  Add("a", "Kitchen A", kKitchen);
  // The padding is trimmed before grouping, so this row falls into the same address group as the
  // first one.
  Add("b", "Kitchen B", std::string("  ") + kKitchen + " ");
  // An address of blanks only counts as no address: the row is not sent and keeps neither id nor
  // hash.
  Add("c", "Nowhere", "   ");
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());

  auto registry = device_->Printers();
  ASSERT_EQ(registry.size(), 1u);
  // The group is registered under the name of its first printer, and the trimmed address is what
  // the cloud gets.
  EXPECT_EQ(registry[0].Name, "Kitchen A");
  EXPECT_EQ(registry[0].Address, kKitchen);
  EXPECT_EQ(registry[0].Connection, "tcp");
  EXPECT_EQ(registry[0].PrinterType, "thermal");
  auto req =
      cloud_->WaitForRequest("POST", "/v1/api/viza/printers/register/", std::chrono::seconds(1));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Header.Get("Authorization"), "VizaBearer acc-1");
  EXPECT_FALSE(nlohmann::json::parse(req->Body).contains("capabilities"));

  EXPECT_EQ(Get("a").ServerID, registry[0].ID);
  EXPECT_EQ(Get("b").ServerID, registry[0].ID);
  EXPECT_EQ(Get("c").ServerID, std::nullopt);
  // The hash over name, address, type, connection, store and device.
  EXPECT_EQ(Hash("a"), "7610c98a9236bee90819fcc93cc2f2ba");
  // The hash belongs to the group, built from the first printer's name, so "Kitchen B" carries the
  // hash made with "Kitchen A".
  EXPECT_EQ(Hash("b"), Hash("a"));
  EXPECT_EQ(Hash("c"), "");

  // Nothing has changed, so the stored hash matches and the count stays at one.
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  EXPECT_EQ(Registrations(), 1u);
}

TEST_F(PrinterSyncTest, OnlyWhatTheCloudKnowsRegistersAgain) {
  struct Case {
    const char* name;
    std::function<void()> change;
    size_t more;  // registrations the next run sends
  };
  // The cases run in order on the same rows, and each change stays in place for the next. A driver
  // matters only through the type it leads to: "Star TSP" leaves the printer thermal and sends
  // nothing, while a driver with PDF in its name turns it into "a4" and sends one.
  const std::vector<Case> cases = {
      {"nothing", [] {}, 0},
      {"driver only", [&] { Exec("UPDATE printers SET driver = 'Star TSP' WHERE id = 'a'"); }, 0},
      {"second printer renamed",
       [&] { Exec("UPDATE printers SET name = 'Kitchen Z' WHERE id = 'b'"); }, 0},
      {"first printer renamed",
       [&] { Exec("UPDATE printers SET name = 'Hot line' WHERE id = 'a'"); }, 1},
      {"driver changes the type",
       [&] { Exec("UPDATE printers SET driver = 'Microsoft Print to PDF' WHERE id = 'a'"); }, 1},
      {"paired to another store",
       [&] {
         // The store id is part of the hash, so both address groups, kitchen and bar, go again:
         // two requests for three rows.
         AuthCredentials c{"dev-1",    "43", "acc-1", "ref-1", base::Now() + std::chrono::hours(1),
                           base::Now()};
         ASSERT_THAT(auth_->Save(ctx_, c), IsOk());
       },
       2},
      {"server id lost", [&] { Exec("UPDATE printers SET server_id = '' WHERE id = 'b'"); }, 1},
  };
  Pair();
  Add("a", "Kitchen A", kKitchen);
  Add("b", "Kitchen B", kKitchen);
  Add("d", "Bar", "usb-bar");
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  // Three rows make two requests, because a and b share an address.
  ASSERT_EQ(Registrations(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Registrations();
    c.change();
    ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
    EXPECT_EQ(Registrations() - before, c.more);
    // Whatever was sent, both rows of the group must end with the same id and hash.
    EXPECT_EQ(Get("a").ServerID, Get("b").ServerID);
    EXPECT_EQ(Hash("a"), Hash("b"));
  }
  // The PDF driver set on row a is still there after the last case, so the kitchen address stays
  // "a4" and the bar stays thermal.
  for (const auto& p : device_->Printers()) {
    EXPECT_EQ(p.PrinterType, p.Address == kKitchen ? "a4" : "thermal") << p.Address;
  }
}

TEST_F(PrinterSyncTest, NothingIsSentWithoutCredentialsOrAStore) {
  Add("a", "Kitchen A", kKitchen);
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  // The second field is the store id. With it empty there are credentials but no store, and the
  // run still succeeds without sending anything.
  AuthCredentials c{"dev-1",    "", "acc-1", "ref-1", base::Now() + std::chrono::hours(1),
                    base::Now()};
  ASSERT_THAT(auth_->Save(ctx_, c), IsOk());
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  EXPECT_EQ(Registrations(), 0u);
}

TEST_F(PrinterSyncTest, FailedOrIdlessRegistrationLeavesRowsForTheNextPass) {
  Pair();
  Add("a", "Kitchen A", kKitchen);
  Add("d", "Bar", "usb-bar");
  // The replies are handed out in request order, and Bar sorts before Kitchen A. A 201 without an
  // id does not count as a registration, so that row stays due just like the one answered with
  // 500.
  cloud_->Script("POST", "/v1/api/viza/printers/register/",
                 {Reply::JSON(500, R"({"detail":"down"})"), Reply::JSON(201, R"({"created":true})"),
                  Reply::JSON(201, R"({"id":"00000000-0000-4000-8000-00000000000a"})")});
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());  // Bar fails, Kitchen gets no id
  EXPECT_EQ(Get("a").ServerID, std::nullopt);
  EXPECT_EQ(Get("d").ServerID, std::nullopt);
  // Only the rejected request is logged under this message; the answer without an id is not.
  auto failed = logs_.Named("register printer failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["name"], "Bar");
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  // Neither row got an id in the first run, so both go again: two requests per run, four in all.
  EXPECT_EQ(Registrations(), 4u);
  EXPECT_EQ(Get("a").ServerID, "00000000-0000-4000-8000-00000000000a");
}

TEST_F(PrinterSyncTest, StatusesGoForCloudIDsAndLostPrintersRegisterAgain) {
  Pair();
  Add("p1", "One", "10.0.0.1:9100");
  Add("p2", "Two", "10.0.0.2:9100");
  Add("p3", "Three", "10.0.0.3:9100");
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  // Added after the registration run, so it has no cloud id until the next line gives it one that
  // is not a UUID. That keeps it out of the status post, and the made-up hash "x" shows whether
  // the sync touches the row.
  Add("p4", "Legacy", "10.0.0.4:9100");
  Exec("UPDATE printers SET server_id = 'legacy-7', registration_hash = 'x' WHERE id = 'p4'");
  Exec("UPDATE printers SET status = 'offline' WHERE id = 'p2'");
  // The ids are copied now because registering again later replaces them in the rows.
  const std::string id2 = *Get("p2").ServerID, id3 = *Get("p3").ServerID;
  device_->ForgetPrinter(id2);
  device_->ForgetPrinter(id3);

  // Three were sent and one matched, so the sync fetches the cloud's list and clears the hash of
  // the sent printers that are not on it: p2 and p3.
  ASSERT_THAT(sync_->SyncStatuses(ctx_), IsOk());  // {"updated": 1} of three
  auto posts = device_->StatusPosts();
  ASSERT_EQ(posts.size(), 1u);
  auto sent = nlohmann::json::parse(posts[0]);
  ASSERT_EQ(sent.size(), 3u);
  // By name: One, Three, Two.
  EXPECT_EQ(sent[2], (nlohmann::json{{"printer_id", id2}, {"status", "offline"}}));
  EXPECT_NE(Hash("p1"), "");
  EXPECT_EQ(Hash("p2"), "");
  EXPECT_EQ(Hash("p3"), "");
  EXPECT_EQ(Hash("p4"), "x");
  auto missing = logs_.Named("talvo is missing a registered printer; re-registering");
  ASSERT_EQ(missing.size(), 1u);
  // The missing ids keep the order in which they were sent, Three before Two, so id3 comes first.
  EXPECT_EQ(missing[0]["missing"], (nlohmann::json{id3, id2}));
  EXPECT_EQ(missing[0]["matched"], 1);

  // Registration runs before status in a pass: the lost two come back with new ids.
  const size_t before = Registrations();
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  EXPECT_EQ(Registrations() - before, 3u);  // p2, p3 and the legacy row
  EXPECT_NE(Get("p2").ServerID, id2);
  ASSERT_THAT(sync_->SyncStatuses(ctx_), IsOk());
  // After registration the cloud knows the printers again, so the second status post adds no
  // further warning.
  EXPECT_EQ(logs_.Named("talvo is missing a registered printer; re-registering").size(), 1u);
}

// Forgets p2 on the cloud and varies the answer. Without an "updated" count nothing can be
// concluded, so no list is fetched and the hashes stay. When the count falls short but the list
// fails, the lost printer cannot be told from the others, so both sent rows lose their hash, p1
// included.
TEST_F(PrinterSyncTest, StatusAnswersDecideWhatIsMarkedForRegistration) {
  struct Case {
    const char* name;
    bool countUpdates;
    int listFailure;
    std::vector<std::string> wantHashless;
    size_t wantLists;
  };
  const std::vector<Case> cases = {
      {"answer without updated", false, 0, {}, 0},
      {"list fails", true, 503, {"p1", "p2"}, 1},
  };
  Pair();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add("p1", "One", "10.0.0.1:9100");
    Add("p2", "Two", "10.0.0.2:9100");
    ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
    device_->ForgetPrinter(*Get("p2").ServerID);
    device_->CountStatusUpdates(c.countUpdates);
    device_->FailPrinterList(c.listFailure);
    // Cleared after registering, so the list requests counted below come from the status sync
    // alone.
    cloud_->ClearRequests();
    ASSERT_THAT(sync_->SyncStatuses(ctx_), IsOk());
    EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/viza/printers/").size(), c.wantLists);
    for (const char* id : {"p1", "p2"}) {
      const bool hashless =
          std::find(c.wantHashless.begin(), c.wantHashless.end(), id) != c.wantHashless.end();
      EXPECT_EQ(Hash(id).empty(), hashless) << id;
    }
  }
  // Checked once after both cases: the failed list accounts for the single warning.
  EXPECT_EQ(logs_.Named("talvo is missing a registered printer; re-registering all").size(), 1u);
}

TEST_F(PrinterSyncTest, FailedStatusPostIsReturnedAndForgetClearsEveryHash) {
  Pair();
  Add("p1", "One", "10.0.0.1:9100");
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  cloud_->Respond("POST", "/v1/api/viza/printers/status/",
                  Reply::JSON(502, R"({"detail":"bad gateway"})"));
  base::Status st = sync_->SyncStatuses(ctx_);
  ASSERT_FALSE(st.ok());
  ASSERT_NE(AsAPIError(st.error()), nullptr);
  EXPECT_EQ(AsAPIError(st.error())->StatusCode, 502);
  EXPECT_EQ(logs_.Named("printer status sync failed").size(), 1u);
  // Forgetting empties the hash but keeps the cloud id. The empty hash alone makes the next run
  // send the printer again, the second request of this test.
  sync_->ForgetRegistrations(ctx_);
  EXPECT_EQ(Hash("p1"), "");
  EXPECT_TRUE(Get("p1").ServerID.has_value());
  ASSERT_THAT(sync_->RegisterPrinters(ctx_), IsOk());
  EXPECT_EQ(Registrations(), 2u);
}

TEST(PrinterSyncRules, ConnectionAndTypeFollowAddressAndNames) {
  struct Case {
    const char* name;
    const char* driver;
    const char* address;
    const char* connection;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"Kitchen", "ESC/POS", "192.168.1.40:9100", "tcp", "thermal"},
      {"Kitchen", "ESC/POS", " HTTPS://printer.local/ipp ", "ipp", "thermal"},
      {"Kitchen", "ESC/POS", "ipps://printer.local", "ipp", "thermal"},
      {"Kitchen", "ESC/POS", "ipp://printer.local", "ipp", "thermal"},
      {"Kitchen", "ESC/POS", "http://10.0.0.9", "ipp", "thermal"},
      {"Kitchen", "ESC/POS", "socket://10.0.0.9", "tcp", "thermal"},
      {"Kitchen", "ESC/POS", "tcp://10.0.0.9:9100", "tcp", "thermal"},
      {"Kitchen", "ESC/POS", "printer-2.lan:515", "tcp", "thermal"},
      {"Kitchen", "ESC/POS", "10.0.0.9:123456", "usb", "thermal"},
      {"Front", "ESC/POS", "EPSON TM-T20", "usb", "thermal"},
      {"Office", "Microsoft Print to PDF", "PDF", "usb", "a4"},
      {"Office A4", "HP", "hp-1", "usb", "a4"},
      {"Office", "HP", "LaserJet-a4", "usb", "a4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    print::Printer p;
    p.Name = c.name;
    p.Driver = c.driver;
    p.Address = c.address;
    EXPECT_EQ(ConnectionFor(c.address), c.connection);
    EXPECT_EQ(PrinterTypeFor(p), c.type);
  }
  // Hex digits of either case are accepted.
  for (const char* id :
       {"00000000-0000-4000-8000-00000000000A", "abcdef01-2345-6789-abcd-ef0123456789"}) {
    EXPECT_TRUE(IsCloudPrinterID(id)) << id;
  }
  // Rejected are the empty id, a foreign form, a last group one digit short or one too long, a
  // letter outside the hex range, and digits without hyphens.
  for (const char* id :
       {"", "legacy-7", "00000000-0000-4000-8000-00000000000",
        "00000000-0000-4000-8000-00000000000ab", "0000000g-0000-4000-8000-000000000000",
        "00000000000004000800000000000000"}) {
    EXPECT_FALSE(IsCloudPrinterID(id)) << id;
  }
}

}  // namespace
}  // namespace viza::connect::printer_sync_test
