// Card-reader pairing over a real configuration file, a real APIClient
// talking to the fake cloud over loopback HTTP, and the paired-reader route
// behind a real HTTP server mounted under "/api/v1" as the local API does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/net/http_server.h"
#include "internal/config/config.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/stripeterminal/config.h"
#include "internal/modules/stripeterminal/local_api.h"
#include "internal/modules/stripeterminal/service.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/terminal.h"
#include "internal/testing/log_capture.h"

namespace viza::stripeterminal {

// Failure output names the four fields.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{\"" << c.ReaderID << "\", \"" << c.ReaderLabel << "\", \"" << c.LocationID << "\", \""
      << c.StoreID << "\"}";
}

namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::FakeTerminal;
using testing::fakecloud::Reply;

// Caps the API client's requests and the contexts of the helpers below, so a call that hangs ends
// in an error after ten seconds instead of stalling the run.
constexpr auto kBound = std::chrono::seconds(10);
// Spelled out for store 7 rather than built with the service's own helper, so a changed path shows
// up as a missing request.
constexpr std::string_view kReadersPath = "/v1/api/payment/card-present/7/terminal/readers";

// What the local route answered; the status stays 0 when no response came back.
struct Answer {
  int status = 0;
  std::string contentType;
  // Ordered because plain nlohmann::json sorts its keys, which would hide a change in the order
  // the route writes them.
  nlohmann::ordered_json doc;
};

// The service and the local route share one provider, so what a pairing saves is what GetReader
// reports next. Requests to the local server do not pass through cloud_, whose request list
// therefore shows what service_ sent and nothing of the route's own traffic.
class CardReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests apart; the removal below
    // clears anything an earlier run left under the same name.
    dir_ = fs::temp_directory_path() /
           ("viza-card-reader-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "brisko-viza.toml").string();
    provider_ = config::NewProvider(path_);

    cloud_ = FakeCloud::Start();
    terminal_ = std::make_unique<FakeTerminal>(*cloud_);
    // The card-present paths carry the staff session.
    cloud_->CheckStaffSessions(true);
    cloud_->AddStaffIDToken("staff-id-token");
    cloud_->AddStaffSession("staff-session");
    http_ = std::make_shared<base::HttpClient>(base::HttpClientOptions{.timeout = kBound});
    api_ = std::make_unique<connect::APIClient>(cloud_->BaseURL(), http_, nullptr, logs_.Logger(),
                                                "1.2.3");
    // The expiry lies an hour ahead, so no test meets an expired token.
    api_->SetUserTokenWithExpiry("staff-id-token",
                                 base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now() + std::chrono::hours(1))));
    api_->SetSessionToken("staff-session");
    service_ = std::make_unique<Service>(FromAPIClient(*api_), provider_, logs_.Logger());

    router_ = std::make_shared<base::Router>();
    // This LocalAPI is a temporary and gone after the statement, so the mounted routes must hold
    // what they need, the provider included, by themselves.
    LocalAPI(provider_).Mount(router_->Route("/api/v1"));
    server_ = std::make_unique<base::HTTPServer>(router_);
    ASSERT_THAT(server_->Start(), IsOk());
  }
  void TearDown() override {
    // The server stops first, then each object goes before the one it leans on: service_ reaches
    // api_ through a bare reference, and terminal_ was built on *cloud_. The directory is removed
    // last, when nothing here serves from it any more.
    EXPECT_THAT(server_->Stop(base::Background()), IsOk());
    server_.reset();
    service_.reset();
    api_.reset();
    terminal_.reset();
    cloud_.reset();
    fs::remove_all(dir_);
  }

  void Set(std::string_view key, std::string value) {
    ASSERT_THAT(provider_->Set(key, std::move(value)), IsOk());
  }
  // A failed assertion leaves only this helper, not the calling test, which goes on with whatever
  // is stored.
  void Store(const Config& cfg) { ASSERT_THAT(Save(*provider_, cfg), IsOk()); }

  Answer GetReader() {
    base::HttpRequest req;
    req.method = "GET";
    req.url = server_->URL() + "/api/v1/stripe-terminal/reader";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    auto res = client_.Do(ctx, req);
    cancel();
    Answer a;
    if (!res.ok()) {
      ADD_FAILURE() << res.error().Message();
      return a;
    }
    a.status = res->status;
    a.contentType = res->headers.Get("Content-Type").value_or("");
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw from parse.
    a.doc = nlohmann::ordered_json::parse(res->body, nullptr, false);
    return a;
  }

  // The result comes back unchecked, so that tests of failing pairings can look at the error
  // themselves.
  base::Result<Config> Pair(std::string_view store, PairRequest req) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    auto out = service_->PairReader(ctx, store, req);
    cancel();
    return out;
  }
  base::Result<std::vector<Location>> Locations(std::string_view store) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    auto out = service_->ListLocations(ctx, store);
    cancel();
    return out;
  }

  // What the next start reads from the file.
  Config Reloaded() {
    // A second provider on the same path reads from disk, so the result does not depend on what
    // provider_ holds in memory. A failed load marks the test as failed and gives an empty Config.
    auto reopened = config::LoadFrom(path_);
    if (!reopened.ok()) {
      ADD_FAILURE() << reopened.error().Message();
      return {};
    }
    // The first star opens the Result, the second the pointer inside it.
    return Load(**reopened);
  }

  // Makes every later configuration write fail: the file's place is taken
  // by a non-empty directory, which no rename or open can replace.
  void BreakConfigFile() {
    fs::remove(path_);
    fs::create_directories(fs::path(path_) / "blocker");
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<config::LayeredProvider> provider_;
  // Takes the log of both api_ and service_; tests pick entries out by their message.
  viza::testing::LogCapture logs_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakeTerminal> terminal_;
  std::shared_ptr<base::HttpClient> http_;
  std::unique_ptr<connect::APIClient> api_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HTTPServer> server_;
  // Calls the local server; http_ is the client that goes to the cloud.
  base::HttpClient client_;
};

// Stores a Config and reads it back four ways: from the provider, through the service, from the
// reopened file and over the route. The cases share one file, so the last one, saving an empty
// Config, also has to clear what the case before it left.
TEST_F(CardReaderTest, RouteAndLoadReportTheStoredPairing) {
  struct Case {
    const char* name;
    Config stored;
    bool paired;
    Config loaded;
  };
  // Loading trims the ids but not the label: "\ttml_9 " comes back as "tml_9", "  Front counter "
  // keeps its spaces. Whether the till counts as paired hangs on the trimmed reader id alone, so a
  // stored "   " reports false even with a label, a location and a store beside it.
  const Case cases[] = {
      {"ids trimmed, label as stored",
       {" tmr_1 ", "  Front counter ", "\ttml_9 ", " 7 "},
       true,
       {"tmr_1", "  Front counter ", "tml_9", "7"}},
      {"reader id of spaces only",
       {"   ", "Old label", "tml_9", "7"},
       false,
       {"", "Old label", "tml_9", "7"}},
      {"nothing stored", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    EXPECT_EQ(Load(*provider_), c.loaded);
    EXPECT_EQ(service_->Cached(), c.loaded);
    // What a restart reads back from the file.
    EXPECT_EQ(Reloaded(), c.loaded);

    Answer a = GetReader();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    nlohmann::ordered_json want = {{"paired", c.paired},
                                   {"reader_id", c.loaded.ReaderID},
                                   {"reader_label", c.loaded.ReaderLabel},
                                   {"location_id", c.loaded.LocationID},
                                   {"store_id", c.loaded.StoreID}};
    // Key order included.
    EXPECT_EQ(a.doc.dump(), want.dump());
  }
  EXPECT_TRUE(cloud_->Requests().empty()) << "the route never asks the cloud";
}

// Follows a pairing through each stop: the body sent, the Config returned, the cached copy, the
// file and the route.
TEST_F(CardReaderTest, PairingStoresWhatTheCloudAnswered) {
  struct Case {
    const char* name;
    std::string store;
    PairRequest req;
    std::string reply;  // the reader the cloud answers with
    nlohmann::json wantBody;
    Config want;
  };
  // In the second case the answer's label and location are empty, so the requested "  Front till "
  // and " tml_2 " are stored as "Front till" and "tml_2", while the body still carries their
  // spaces. In the third neither side names them: both are stored empty and the body holds just
  // the code.
  const Case cases[] = {
      {"the reader's own label and location, trimmed",
       " 7 ",
       {"sepia-cat", "Asked label", "tml_asked"},
       R"({"id": " tmr_1 ", "label": " Bar ", "location": " tml_1 ", "device_type": "bbpos_wisepos_e", "status": "online"})",
       {{"registration_code", "sepia-cat"}, {"label", "Asked label"}, {"location_id", "tml_asked"}},
       {"tmr_1", "Bar", "tml_1", "7"}},
      {"empty label and location: the requested ones, trimmed",
       "7",
       {" sepia-cat ", "  Front till ", " tml_2 "},
       R"({"id": "tmr_2", "label": "", "location": ""})",
       // The body goes as the caller gave it.
       {{"registration_code", " sepia-cat "},
        {"label", "  Front till "},
        {"location_id", " tml_2 "}},
       {"tmr_2", "Front till", "tml_2", "7"}},
      {"no label or location asked: the code alone",
       "7",
       {"sepia-cat", "", ""},
       R"({"id": "tmr_3"})",
       {{"registration_code", "sepia-cat"}},
       {"tmr_3", "", "", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count of sent requests below covers this pairing alone.
    cloud_->ClearRequests();
    // Registered with its spaces where the case has them, since the service sends the code
    // untrimmed.
    terminal_->AddRegistrationCode("7", c.req.RegistrationCode, c.reply);
    auto got = Pair(c.store, c.req);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(service_->Cached(), c.want);
    EXPECT_EQ(Reloaded(), c.want) << "survives a restart";

    auto sent = cloud_->RequestsTo("POST", kReadersPath);
    ASSERT_EQ(sent.size(), 1u);
    // Compared as parsed values, so the order of keys in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(sent[0].Body), c.wantBody);
    // The value handed to SetSessionToken in SetUp.
    EXPECT_EQ(sent[0].Header.Get("X-Session-Token"), "staff-session");

    Answer a = GetReader();
    EXPECT_EQ(a.doc.value("paired", false), true);
    EXPECT_EQ(a.doc.value("reader_id", ""), c.want.ReaderID);
  }
  // One entry for each of the three cases. The first shows the trimmed ids, because the service
  // logs the derived Config and not the cloud's answer.
  auto logged = logs_.Named("stripe terminal reader paired");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].value("reader_id", ""), "tmr_1");
  EXPECT_EQ(logged[0].value("location_id", ""), "tml_1");
  EXPECT_EQ(logged[0].value("store_id", ""), "7");
}

// Covers failures on both sides of the request: input turned down before the POST, a refusal by
// the cloud, and an answer that arrives but names no reader.
TEST_F(CardReaderTest, AFailedPairingKeepsThePreviousReader) {
  const Config previous{"tmr_old", "Old till", "tml_old", "7"};
  // Both codes are accepted by the cloud, yet leave the reader id empty after trimming: the first
  // answer lacks the key, the second holds only spaces.
  terminal_->AddRegistrationCode("7", "no-id", R"({"label": "New", "location": "tml_new"})");
  terminal_->AddRegistrationCode("7", "blank-id", R"({"id": "   ", "label": "New"})");
  struct Case {
    const char* name;
    std::string store;
    std::string code;
    const base::Sentinel* sentinel;  // else an APIError with status
    int status;
    // False for the blank store and the blank code, which PairReader turns down before it calls
    // the client.
    bool sends;
  };
  // Cases with a sentinel leave the status at 0, where it is not looked at. The unknown code is
  // the one judged by its HTTP status.
  const Case cases[] = {
      {"answer without id", "7", "no-id", &kNoReaderID, 0, true},
      {"answer with a blank id", "7", "blank-id", &kNoReaderID, 0, true},
      {"code of spaces only", "7", "   ", &kRegistrationCodeRequired, 0, false},
      {"blank store", "  ", "no-id", &kNoStoreSelected, 0, false},
      {"code the cloud does not know", "7", "unknown", nullptr, 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each time, so a case that stored something by mistake cannot spoil the next.
    Store(previous);
    cloud_->ClearRequests();
    auto got = Pair(c.store, {c.code, "Asked", "tml_asked"});
    if (c.sentinel != nullptr) {
      EXPECT_THAT(got, ErrorIs(*c.sentinel));
    } else {
      ASSERT_FALSE(got.ok());
      // PairReader passes the client's error on without wrapping it, and the APIError with its
      // status can be read from it.
      const auto* apiErr = base::As<connect::APIError>(got.error());
      ASSERT_NE(apiErr, nullptr) << got.error().Message();
      EXPECT_EQ(apiErr->StatusCode, c.status);
    }
    EXPECT_EQ(cloud_->RequestsTo("POST", kReadersPath).size(), c.sends ? 1u : 0u);
    // The request carried "Asked" and "tml_asked", and some answers a label "New"; none of these
    // may reach the file.
    EXPECT_EQ(Reloaded(), previous);
  }
  // The entry is written only after a successful Save, so five failures leave none.
  EXPECT_TRUE(logs_.Named("stripe terminal reader paired").empty());
}

TEST_F(CardReaderTest, UnpairEmptiesTheFourKeys) {
  terminal_->AddRegistrationCode("7", "sepia-cat", R"({"id": "tmr_1", "label": "Bar"})");
  // Pairs first so there is something to clear: reader tmr_1, label "Bar", and location tml_1,
  // which comes from the request because the answer has none.
  ASSERT_THAT(Pair("7", {"sepia-cat", "", "tml_1"}), IsOk());
  ASSERT_THAT(service_->Unpair(), IsOk());

  Answer a = GetReader();
  EXPECT_EQ(a.status, 200);
  // The exact text pins the key order and shows that emptied values are reported as "", not as
  // null or left out.
  EXPECT_EQ(a.doc.dump(),
            R"({"paired":false,"reader_id":"","reader_label":"","location_id":"","store_id":""})");
  EXPECT_EQ(Reloaded(), Config{});
  EXPECT_EQ(logs_.Named("stripe terminal reader unpaired").size(), 1u);
}

// The old pairing has to be stored while the file can still be written; only then is it broken.
// The cloud knows the code, so the pairing gets as far as Save and fails there.
TEST_F(CardReaderTest, AnUnwritableFileIsReported) {
  Store({"tmr_old", "Old till", "tml_old", "7"});
  terminal_->AddRegistrationCode("7", "sepia-cat", R"({"id": "tmr_new", "label": "New"})");
  BreakConfigFile();

  auto paired = Pair("7", {"sepia-cat", "", ""});
  ASSERT_FALSE(paired.ok());
  EXPECT_THAT(paired.error().Message(), ::testing::StartsWith("cache paired reader: "));
  // The write failed as a whole: memory keeps what the file still says.
  Config now = service_->Cached();
  EXPECT_EQ(now.ReaderID, "tmr_old");
  EXPECT_EQ(now.ReaderLabel, "Old till");
  EXPECT_TRUE(logs_.Named("stripe terminal reader paired").empty());

  // Unpair returns the write error as it came, without the prefix that PairReader adds, and
  // returns before its log entry.
  base::Status unpaired = service_->Unpair();
  ASSERT_FALSE(unpaired.ok());
  EXPECT_THAT(unpaired.error().Message(),
              ::testing::Not(::testing::HasSubstr("cache paired reader")));
  EXPECT_TRUE(logs_.Named("stripe terminal reader unpaired").empty());
}

TEST_F(CardReaderTest, ListsTheStoresLocations) {
  // Address is kept as raw JSON, so a postal_code that is an object does not fail the decoding,
  // nor does the second entry, which has no address.
  terminal_->SetLocations(
      "7",
      R"([{"id": "tml_1", "display_name": "Front", "address": {"line1": "1 Main St", "postal_code": {"x": 1}}},
               {"id": "tml_2", "display_name": "Back"}])");
  // Trimmed to "7" before the path is built, which is the store the fake has locations for.
  auto got = Locations(" 7 ");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "tml_1");
  EXPECT_EQ((*got)[0].DisplayName, "Front");
  EXPECT_EQ((*got)[0].Address,
            nlohmann::json::parse(R"({"line1": "1 Main St", "postal_code": {"x": 1}})"));
  EXPECT_EQ((*got)[1].DisplayName, "Back");

  EXPECT_THAT(Locations("   "), ErrorIs(kNoStoreSelected));
  EXPECT_EQ(cloud_->Requests().size(), 1u) << "a blank store asks nothing";

  // The fake was given no locations for store 8 and answers 404; the status can still be read from
  // the error ListLocations returns.
  auto unknown = Locations("8");
  ASSERT_FALSE(unknown.ok());
  const auto* apiErr = base::As<connect::APIError>(unknown.error());
  ASSERT_NE(apiErr, nullptr) << unknown.error().Message();
  EXPECT_EQ(apiErr->StatusCode, 404);
}

TEST_F(CardReaderTest, TheStoreIDStaysOnePathSegment) {
  // Put into the path unescaped, the slashes and ".." would lead to another path and the question
  // mark would begin a query.
  const std::string store = "7/../admin?x=1";
  terminal_->SetLocations(store, R"([{"id": "tml_1"}])");
  terminal_->AddRegistrationCode(store, "sepia-cat", R"({"id": "tmr_1"})");

  // The fake matches the decoded segment: the whole id comes back as one.
  ASSERT_THAT(Locations(store), IsOk());
  auto paired = Pair(store, {"sepia-cat", "", ""});
  ASSERT_THAT(paired, IsOk());
  EXPECT_EQ(paired->StoreID, store) << "stored as given, escaped only on the wire";

  auto sent = cloud_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Each slash becomes %2F and the question mark %3F, while the dots and the equals sign stay.
  // Between escaped slashes ".." is plain text inside the segment, not a step up.
  EXPECT_EQ(sent[0].Path, "/v1/api/payment/card-present/7%2F..%2Fadmin%3Fx=1/terminal/locations");
  // Empty because the question mark was escaped; a bare one would have cut the path short and
  // moved the rest here.
  EXPECT_EQ(sent[0].RawQuery, "");
  EXPECT_EQ(sent[1].Path, "/v1/api/payment/card-present/7%2F..%2Fadmin%3Fx=1/terminal/readers");
}

}  // namespace
}  // namespace viza::stripeterminal
