/*
 * Drives the card reader screen through real clicks on drawn frames, with the pairing service, the
 * cloud link module and the configuration file being real and only the cloud faked. A press is
 * queued on the frame runner, the next layout acts on it, and the action's result waits in the
 * queued frame until a later Frame drains it, so the tests must keep drawing for a busy screen to
 * become idle. Outcomes are read in three places: the text drawn, the requests the fake cloud
 * recorded and the pairing stored in the configuration. The fixture's teardown order matters,
 * because the screen refers to objects owned beside it.
 */
#include "internal/ui/panels/stripeterminal/card_reader_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/reachability.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/terminal.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/store_fixture.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::stripeterminal_screen::card_reader_panel_test {
namespace {

namespace st = ::viza::stripeterminal;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::FakeTerminal;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;

// The 42 in both paths is the store id that Pair saves, so a request made for another store would
// not be counted under them.
constexpr const char* kLocations = "/v1/api/payment/card-present/42/terminal/locations";
constexpr const char* kReaders = "/v1/api/payment/card-present/42/terminal/readers";

// An empty name is replaced by "(unnamed)", while an empty id is left as it is, which is why the
// last entry ends in a dash and a space.
TEST(LocationsHintTest, NamesIdsAndNone) {
  EXPECT_EQ(locationsHint({}), "No Terminal locations found. Create one in Brisko Vuzur first.");
  EXPECT_EQ(locationsHint({{.ID = "tml_1", .DisplayName = "Front"},
                           {.ID = "tml_2", .DisplayName = ""},
                           {.ID = "", .DisplayName = "No id"}}),
            "Locations: Front — tml_1 · (unnamed) — tml_2 · No id — ");
}

// A migrated store, the fake cloud with its terminal routes, the cloud link
// module over both (its client and credentials), the pairing service over a
// real configuration file, and the screen drawn by a frame runner.
class CardReaderPanelTest : public viza::testing::StoreTest {
 protected:
  // Builds from the bottom up: each part is handed the ones made before it, and a failed assertion
  // leaves the later ones null for TearDown to skip.
  void SetUp() override {
    StoreTest::SetUp();
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    bus_ = events::NewInMemoryBus(1, 64, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    cloud_ = FakeCloud::Start();
    terminal_ = std::make_unique<FakeTerminal>(*cloud_);
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
    // The fake cloud's address has to be in the configuration before Init, which is given the
    // "connect" section of this same provider.
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    module_ = std::make_shared<connect::Module>();
    ASSERT_THAT(module_->Init(ctx_, core::ModuleDeps{.Store = db_,
                                                     .EventBus = bus_,
                                                     .Config = cfg_->Sub("connect"),
                                                     .Logger = log_.Logger(),
                                                     .DeviceID = "cfg-dev",
                                                     .AppVersion = "1.2.3"}),
                IsOk());
    // The service shares cfg_ with the tests, so st::Load and st::Save on it see and change the
    // same pairing as the screen.
    svc_ =
        std::make_shared<st::Service>(st::FromAPIClient(module_->APIClient()), cfg_, log_.Logger());
    frame_ = std::make_unique<gui::QueuedFrame>();
    panel_ = std::make_unique<Panel>(svc_, ModuleResolver(module_), *frame_, log_.Logger());
  }
  // Also runs after a SetUp that stopped half-way, hence the null checks.
  void TearDown() override {
    // Lets go of a cloud handler still waiting on the signal, which would otherwise sit out its 30
    // or 60 seconds.
    release_.Raise();
    // The screen goes first: its destructor waits for the running action, which uses the service
    // and the module, and it holds a reference to the frame.
    panel_.reset();
    if (frame_) frame_->Close();
    svc_.reset();
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
    }
    module_.reset();
    if (bus_) bus_->Stop();
    cloud_.reset();
    base::secret::SetKeyFileForTesting("");
    StoreTest::TearDown();
  }
  // Through the module's own credentials, as pairing does.
  void Pair() {
    connect::AuthStore& auth = module_->AuthStore();
    // "42" is the store id the screen resolves. The two tokens must equal those issued to the fake
    // cloud below.
    ASSERT_THAT(auth.Save(ctx_, {"dev-1", "42", "acc-1", "ref-1", base::Now() + 1h, base::Now()}),
                IsOk());
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
    // The card-present paths carry the signed-in staff member's session.
    cloud_->CheckStaffSessions(true);
    cloud_->AddStaffIDToken("staff-id-token");
    cloud_->AddStaffSession("staff-session");
    module_->APIClient().SetUserTokenWithExpiry("staff-id-token", base::Now() + 1h);
    module_->APIClient().SetSessionToken("staff-session");
  }
  // Only the module's view of the link changes. The fake cloud keeps answering, so a request sent
  // in spite of it would still be recorded and counted.
  void Offline() {
    auto r = std::make_shared<connect::Reachability>(nullptr);
    r->Observe(false);
    module_->SetReachability(r);
  }

  // Draining comes before drawing, so a result posted since the last frame already shows in this
  // one.
  void Frame() {
    frame_->Drain();
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // The first Frame also handles a press still queued, so an action it starts is waited for, and
  // one that starts nothing returns at once. The 40 s exceed the longest limit of pairing (30 s)
  // and fetching (20 s).
  void Settle() {
    Eventually(
        [&] {
          Frame();
          return !panel_->isBusy();
        },
        40s, 1ms);
    ASSERT_FALSE(panel_->isBusy());
    // Draws the settled state, so that text and positions read afterwards are not those of a busy
    // frame.
    Frame();
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // Finds the label in the last drawn frame and clicks its middle: bounds from 100 to 180 give x =
  // 140. Exactly one match is required, or the click could land on another control. Nothing reacts
  // until the next Frame.
  void Press(const std::string& label) {
    auto all = components::TextsOf(fr_, label);
    ASSERT_EQ(all.size(), 1u) << label;
    const gui::RectF b = all[0].Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  }
  // Draws first because the view may have changed since the last frame, and Press would then aim
  // at an old position.
  void Click(const std::string& label) {
    Frame();
    Press(label);
    Settle();
  }
  size_t TerminalRequests() const {
    return cloud_->RequestsTo("GET", kLocations).size() +
           cloud_->RequestsTo("POST", kReaders).size();
  }

  viza::testing::LogCapture log_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakeTerminal> terminal_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<connect::Module> module_;
  std::shared_ptr<st::Service> svc_;
  // Holds back a fake cloud reply until a test, or TearDown, raises it.
  base::Signal release_;
  std::unique_ptr<gui::QueuedFrame> frame_;
  gui::testing::FrameRunner fr_{{1280, 900}};
  gui::Theme th_ = components::KitTheme(false);
  std::unique_ptr<Panel> panel_;
};

TEST_F(CardReaderPanelTest, ABlankCodeCallsNothing) {
  Pair();
  Frame();
  EXPECT_TRUE(HasText("In-person card reader (Stripe)"));
  // Spaces instead of an empty text, so the code passes for blank only if it is trimmed.
  panel_->codeField.Editor.SetText("   ");
  Frame();
  // The fields and the buttons under the code stay where staff pressed.
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  // The whole list is compared, so an area added, removed or reordered fails the test as well as
  // one that moved.
  const auto before = areas();
  Click("Pair reader");
  EXPECT_EQ(panel_->codeField.Error, "Registration code is required");
  EXPECT_TRUE(HasText("Registration code is required"));
  EXPECT_TRUE(areas() == before) << "a field or a button moved when the code's error showed";
  EXPECT_EQ(panel_->statusMsg(), "");
  EXPECT_EQ(TerminalRequests(), 0u);
}

TEST_F(CardReaderPanelTest, OfflineAndStorelessActionsFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    // Here paired means the till has its store credentials; no row has a card reader paired.
    bool paired, offline;
    const char* button;
    std::string want;
  } cases[] = {
      {"pair offline", true, true, "Pair reader",
       "Can't pair while offline — reconnect to Brisko and try again."},
      {"fetch offline", true, true, "Fetch locations", "Can't fetch locations while offline."},
      // The offline check comes first.
      {"offline without a store", false, true, "Pair reader",
       "Can't pair while offline — reconnect to Brisko and try again."},
      {"pair without a store", false, false, "Pair reader",
       "No store found — pair this device with Brisko first."},
      {"fetch without a store", false, false, "Fetch locations",
       "No store found — pair this device with Brisko first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh fixture. Otherwise the store saved for "pair offline" would still be
    // there in "offline without a store", and that row would no longer test which check comes
    // first.
    TearDown();
    SetUp();
    if (c.paired) Pair();
    if (c.offline) Offline();
    panel_->codeField.Editor.SetText("quick-brown-fox");
    Click(c.button);
    EXPECT_EQ(panel_->statusMsg(), c.want);
    EXPECT_TRUE(panel_->statusErr());
    auto shown = components::TextsOf(fr_, c.want);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Color, components::Danger);
    EXPECT_EQ(TerminalRequests(), 0u);
    // Reachable again: the offline line goes; the others stay.
    if (auto r = module_->Reachability()) r->Observe(true);
    Frame();
    EXPECT_EQ(panel_->statusMsg(), c.offline ? "" : c.want);
    EXPECT_EQ(HasText(c.want), !c.offline);
  }
}

// Follows one reader through the form, the paired view and back, then changes the stored pairing
// without the screen's buttons.
TEST_F(CardReaderPanelTest, PairingShowsThePairedViewAndUnpairingTheForm) {
  Pair();
  // The reply's id has spaces around it and its location is empty. The stored id must come out as
  // "tmr_1", and the typed "tml_9" must stand in for the missing location.
  terminal_->AddRegistrationCode("42", "quick-brown-fox",
                                 R"({"id":" tmr_1 ","label":"","location":""})");
  Frame();
  panel_->codeField.Editor.SetText(" quick-brown-fox ");
  panel_->locationField.Editor.SetText("tml_9");
  Click("Pair reader");
  ASSERT_EQ(panel_->statusMsg(), "Reader paired (tmr_1).");
  EXPECT_FALSE(panel_->statusErr());
  auto sent = cloud_->RequestsTo("POST", kReaders);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].Body),
            nlohmann::json::parse(R"({"registration_code":"quick-brown-fox",
                                       "location_id":"tml_9"})"));
  EXPECT_TRUE(HasText("Card reader paired"));
  EXPECT_TRUE(HasText("Card reader"));  // no label stored
  EXPECT_TRUE(HasText("tmr_1"));
  EXPECT_TRUE(HasText("tml_9"));
  EXPECT_TRUE(HasText("42"));
  auto shown = components::TextsOf(fr_, "Reader paired (tmr_1).");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Color, gui::Rgb(0x22C58B));
  // A successful pairing empties the code but keeps the location, which is there again when the
  // form returns.
  EXPECT_EQ(panel_->codeField.Text(), "");
  EXPECT_EQ(panel_->locationField.Text(), "tml_9");
  EXPECT_EQ(st::Load(*cfg_).ReaderID, "tmr_1");

  Click("Unpair / Change reader");
  EXPECT_EQ(panel_->statusMsg(), "Reader unpaired.");
  EXPECT_FALSE(st::Load(*cfg_).IsPaired());
  EXPECT_TRUE(HasText("In-person card reader (Stripe)"));
  EXPECT_TRUE(HasText("Reader unpaired."));

  // A pairing stored elsewhere switches the view on the next frame, with
  // "—" for what it lacks.
  ASSERT_THAT(st::Save(*cfg_, {.ReaderID = "tmr_2", .ReaderLabel = "Front"}), IsOk());
  Frame();
  EXPECT_TRUE(HasText("Card reader paired"));
  EXPECT_TRUE(HasText("Front"));
  // The id and label are set, so the two dashes stand for the location and the store id.
  EXPECT_EQ(components::TextsOf(fr_, "—").size(), 2u);

  // A code the cloud refuses.
  ASSERT_THAT(svc_->Unpair(), IsOk());
  panel_->codeField.Editor.SetText("wrong-code-here");
  // The pairing was removed through the service, so it is the frame Click draws first that brings
  // the pair button back.
  Click("Pair reader");
  EXPECT_TRUE(panel_->statusMsg().starts_with("Pairing failed: ")) << panel_->statusMsg();
  EXPECT_TRUE(panel_->statusErr());
}

// The fields keep their text between rows, so each row sets its own. A single space counts as
// empty and is replaced by the first id, "tml_1", while "tml_x" is left alone.
TEST_F(CardReaderPanelTest, FetchingLocationsFillsAnEmptyFieldOnly) {
  Pair();
  struct Case {
    const char* name;
    std::string locations;
    std::string typed;
    std::string wantField, wantHint;
  } cases[] = {
      {"empty field takes the first", R"([{"id":"tml_1"},{"id":"tml_2","display_name":"Bar"}])",
       " ", "tml_1", "Locations: (unnamed) — tml_1 · Bar — tml_2"},
      {"typed id stays", R"([{"id":"tml_1","display_name":"Front"}])", "tml_x", "tml_x",
       "Locations: Front — tml_1"},
      {"none", "[]", "", "", "No Terminal locations found. Create one in Brisko Vuzur first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    terminal_->SetLocations("42", c.locations);
    panel_->locationField.Editor.SetText(c.typed);
    Click("Fetch locations");
    EXPECT_EQ(panel_->locationField.Text(), c.wantField);
    EXPECT_EQ(panel_->locHint(), c.wantHint);
    EXPECT_TRUE(HasText(c.wantHint));
    EXPECT_EQ(panel_->statusMsg(), "");  // a hint, not a failure
  }
  cloud_->Respond("GET", kLocations, Reply::JSON(500, R"({"detail":"boom"})"));
  Click("Fetch locations");
  EXPECT_TRUE(panel_->statusMsg().starts_with("Couldn't fetch locations: ")) << panel_->statusMsg();
  // The last row left the "none" hint showing, so an empty hint here means the failed fetch
  // cleared it.
  EXPECT_EQ(panel_->locHint(), "");
}

TEST_F(CardReaderPanelTest, WhileBusyEveryClickIsDropped) {
  Pair();
  // Keeps the fetch running until the signal is raised. The wait of 30 s is longer than the
  // fetch's own limit of 20 s.
  cloud_->Handle("GET", kLocations, [this](const RecordedRequest&) {
    release_.WaitFor(30s);
    return Reply::JSON(200, R"({"locations":[{"id":"tml_1"}]})");
  });
  Frame();
  Press("Fetch locations");
  Frame();
  ASSERT_TRUE(panel_->isBusy());
  EXPECT_TRUE(HasText("Pairing…"));
  ASSERT_TRUE(cloud_->WaitForRequest("GET", kLocations, 20s).has_value());
  // A usable code is needed here: with a blank one, the press below would send nothing even if it
  // were not dropped.
  panel_->codeField.Editor.SetText("quick-brown-fox");
  Press("Pairing…");
  Press("Fetch locations");
  // Handles both presses while the fetch is still held. Raising the signal before this frame could
  // let them arrive on an idle screen.
  Frame();
  release_.Raise();
  Settle();
  EXPECT_EQ(cloud_->RequestsTo("GET", kLocations).size(), 1u);
  EXPECT_EQ(cloud_->RequestsTo("POST", kReaders).size(), 0u);
  EXPECT_EQ(panel_->locationField.Text(), "tml_1");
  EXPECT_TRUE(HasText("Pair reader"));

  // Two clicks in one frame start one pairing.
  terminal_->AddRegistrationCode("42", "quick-brown-fox", R"({"id":"tmr_1"})");
  // No frame is drawn between the two presses, so one layout receives both. The code typed earlier
  // is still in the field.
  Press("Pair reader");
  Press("Pair reader");
  Settle();
  EXPECT_EQ(cloud_->RequestsTo("POST", kReaders).size(), 1u);
  EXPECT_EQ(panel_->statusMsg(), "Reader paired (tmr_1).");
}

// The handler holds its reply for up to 60 s, beyond the pairing's 30 s limit, and the test stops
// the screen only once the request has reached the cloud.
TEST_F(CardReaderPanelTest, StopEndsARunningPairing) {
  Pair();
  cloud_->Handle("POST", kReaders, [this](const RecordedRequest&) {
    release_.WaitFor(60s);
    return Reply::JSON(200, R"({"id":"tmr_late"})");
  });
  Frame();
  panel_->codeField.Editor.SetText("quick-brown-fox");
  Press("Pair reader");
  Frame();
  ASSERT_TRUE(cloud_->WaitForRequest("POST", kReaders, 20s).has_value());
  // The request is cut off: Stop returns while the cloud still holds it.
  panel_->Stop();
  // The signal is still down, so it was the cancelling and not a reply that let Stop return.
  EXPECT_FALSE(release_.IsRaised());
  Frame();
  EXPECT_FALSE(st::Load(*cfg_).IsPaired());
}

// Only the frame ends the busy state (a task's result is posted there), so
// the screen cannot be made without one.
static_assert(
    !std::is_constructible_v<Panel, std::shared_ptr<st::Service>, std::shared_ptr<storeResolver>,
                             std::nullptr_t, base::Logger>);
static_assert(!std::is_constructible_v<Panel, std::shared_ptr<st::Service>,
                                       std::shared_ptr<storeResolver>, gui::Frame*, base::Logger>);

TEST(CardReaderNoServiceTest, SaysSo) {
  // Declared before the panel and so destroyed after it, since the panel keeps a reference to it.
  gui::QueuedFrame frame;
  Panel p(nullptr, nullptr, frame, base::Logger());
  gui::testing::FrameRunner fr({800, 600});
  const gui::Theme th = components::KitTheme(true);
  fr.Frame([&](gui::Context& ctx) { return p.Layout(ctx, th); });
  EXPECT_EQ(components::TextsOf(fr, "Card reader module not initialised.").size(), 1u);
  EXPECT_EQ(p.ID(), "stripe-terminal");
  EXPECT_EQ(p.Icon(), "credit-card");
}

}  // namespace
}  // namespace viza::ui::stripeterminal_screen::card_reader_panel_test
