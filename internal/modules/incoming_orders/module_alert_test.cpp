/*
 * Runs the module's alerts against fakes and checks what comes out of them: a toast, a sound, a
 * call to the attention hook and one "incoming order alert raised" log line. An alert starts from
 * an announcement published on the bus, from TestAlert, or from the module's own loop over waiting
 * orders. The log line serves as the signal that an alert is done, so tests wait for it and then
 * read the toast and audio logs. Those logs are shared with the fakes and outlive them, while the
 * hook's calls land in a list guarded by a mutex. Fakes, clock and hook are put in place before
 * Init, and the module is stopped before it is released.
 */
#include <thread>

#include "internal/modules/incoming_orders/alert_fixture_test.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/storetime/storetime.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/mealplans.h"

namespace viza::incoming_orders::module_alert_test {
namespace {

using testing::fakecloud::FakeMealPlans;
using ::viza::testing::Eventually;

// 14:05 in Lagos.
const base::Time kNow = *base::ParseRFC3339("2026-03-06T13:05:00Z");

// One call of the attention hook. Just the number of entries is kept, as the tests compare level
// and count and not the orders themselves.
struct Attention {
  AlertLevel level;
  size_t entries;
};

// Leaves the module built but not initialised, so a test can change settings or make a device fail
// before it calls Init or Start.
class ModuleAlertTest : public CloudFixture {
 protected:
  // The base fixture goes first because the cloud, directory, store and bus used here come from
  // it. The connect module must exist before NewModule, which takes it as its link to the cloud.
  void SetUp() override {
    CloudFixture::SetUp();
    // Lagos is one hour ahead of UTC, so kNow reads as 14:05 and a thirty-minute mute as 14:35 in
    // the expected texts.
    ASSERT_THAT(storetime::SetLocation("Africa/Lagos"), IsOk());
    plans_ = std::make_unique<FakeMealPlans>(*cloud_);
    cfg_ = config::NewProvider((dir_ / "viza.toml").string());
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    connect_ = connect::NewModule();
    ASSERT_THAT(connect_->Init(base::Background(), Deps("connect")), IsOk());
    module_ = NewModule(connect_);
    // Audio and Toaster are factories: a call builds a new fake over the same shared log, so what
    // was recorded survives a Stop and Start of the module.
    module_->SetOptionsForTesting(
        {.Clock = &clock_,
         .Audio = [this] { return std::make_unique<FakeAudioOutput>(audio_); },
         .Toaster = [this] { return std::make_unique<FakeToaster>(toasts_); },
         .NoAlertLoops = noLoops_});
    // The hook may run on a thread other than the test's, hence the lock around the list.
    module_->SetAttentionHook([this](AlertLevel level, const std::vector<IncomingOrderEntry>& es) {
      std::lock_guard lock(mu_);
      attention_.push_back({level, es.size()});
    });
  }
  void TearDown() override {
    // A module that was only initialised is not stopped. A test that stops the module itself must
    // clear started_ first.
    if (started_) {
      EXPECT_THAT(module_->Stop(base::Background()), IsOk());
    }
    // Taken down in reverse order of SetUp: the module goes before the connect module it was
    // given, and both before the fakes they talk to.
    module_.reset();
    connect_.reset();
    plans_.reset();
    // The store location is set through a free function and not held by the fixture, so without
    // this reset Lagos would carry over into later tests.
    storetime::ResetForTesting();
    CloudFixture::TearDown();
  }
  // Modules share the store, bus and log but get the config section under their own id, so a test
  // changes a setting as "incoming_orders.enabled" on cfg_.
  core::ModuleDeps Deps(const char* id) {
    return core::ModuleDeps{.Store = db_,
                            .EventBus = bus_,
                            .Config = cfg_->Sub(id),
                            .Logger = logs_.Logger(),
                            .DeviceID = "dev-1",
                            .AppVersion = "1.2.3"};
  }
  void Init() { ASSERT_THAT(module_->Init(base::Background(), Deps("incoming_orders")), IsOk()); }
  void Start() {
    Init();
    ASSERT_THAT(module_->Start(base::Background()), IsOk());
    // ASSERT_THAT returns from this function on failure, so the flag is set only once Start has
    // succeeded.
    started_ = true;
  }
  // Publishes a new-order announcement and returns its log line.
  nlohmann::json Raise(std::shared_ptr<const IncomingOrderEntry> entry,
                       std::string channel = "chat") {
    // Counted before publishing, so the wait below cannot take the line of an earlier alert for
    // this one. That matters where one test raises several alerts in a row.
    size_t before = logs_.Named("incoming order alert raised").size();
    EXPECT_THAT(bus_->Publish(base::Background(), kTopicNewOrders,
                              NewOrdersPayload{1, 1, std::move(channel), std::move(entry)}),
                IsOk());
    return WaitForRaised(before);
  }
  // Polls until there are more raised lines than before and returns the newest. On a timeout it
  // fails the test and returns null JSON, so the caller's field checks fail as well instead of
  // reading a missing line.
  nlohmann::json WaitForRaised(size_t before) {
    std::vector<nlohmann::json> lines;
    if (!Eventually([&] {
          lines = logs_.Named("incoming order alert raised");
          return lines.size() > before;
        })) {
      ADD_FAILURE() << "no alert raised";
      return {};
    }
    return lines.back();
  }
  // Hands out a copy made under the lock, so a test can index it while the hook may still be
  // adding.
  std::vector<Attention> Attentions() {
    std::lock_guard lock(mu_);
    return attention_;
  }
  // A minimal chat order. Pass false for one that has already been accepted: it is still shown and
  // sounded but asks for no window.
  static std::shared_ptr<const IncomingOrderEntry> Unresolved(bool unresolved = true) {
    auto e = std::make_shared<IncomingOrderEntry>();
    e->ID = "e1";
    e->Reference = "A12";
    e->CustomerName = "Ada";
    e->Channel = "chat";
    e->Capabilities.IsUnresolved = unresolved;
    return e;
  }

  // Copied into the module's options during SetUp, so a derived fixture has to change it before
  // calling this class's SetUp.
  bool noLoops_ = true;
  // The module gets a pointer to this clock, which stays valid because TearDown releases the
  // module before the members are destroyed.
  base::FakeClock clock_{kNow};
  std::unique_ptr<FakeMealPlans> plans_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<connect::Module> connect_;
  std::shared_ptr<Module> module_;
  std::shared_ptr<AudioLog> audio_ = std::make_shared<AudioLog>();
  std::shared_ptr<ToastLog> toasts_ = std::make_shared<ToastLog>();
  std::mutex mu_;
  std::vector<Attention> attention_;
  bool started_ = false;
};

TEST_F(ModuleAlertTest, ANewOrderIsShownSoundedAndRaisesTheWindow) {
  Start();
  nlohmann::json line = Raise(Unresolved());
  EXPECT_EQ(line["notified"], true);
  EXPECT_EQ(line["notify_skipped"], "");
  EXPECT_EQ(line["sound_played"], true);
  EXPECT_EQ(line["sound_skipped"], "");
  EXPECT_EQ(line["entry_id"], "e1");
  EXPECT_EQ(line["reference"], "A12");
  EXPECT_EQ(line["channel"], "chat");
  ASSERT_EQ(toasts_->All().size(), 1u);
  // A delta of 1 picks the singular title, and the channel "chat" is shown by its label "Chat".
  EXPECT_EQ(toasts_->All()[0].title, "New Incoming Order \u00b7 Chat");
  EXPECT_EQ(audio_->Count(), 1u);
  // Read without polling: the test relies on the hook having been called by the time the log line
  // is written.
  ASSERT_EQ(Attentions().size(), 1u);
  EXPECT_EQ(Attentions()[0].level, 0);
}

// Runs the cases in order on one started module. An arrange step undoes what the case before it
// changed and then makes its own change, so moving or removing a case alters the ones after it.
TEST_F(ModuleAlertTest, WhatEachSettingAndStateLeavesOut) {
  Start();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool unresolved;
    bool notified;
    std::string notifySkipped;
    bool played;
    std::string soundSkipped;
    size_t sounds;     // sources handed to the output
    size_t attention;  // window raises
  };
  // The clock is never advanced here, so the mute set at 14:05 ends at 14:35. The "os notification
  // rejected: " prefix is added by notifier::notify around the toaster's own error.
  const Case cases[] = {
      {"muted: notification and window, no sound", [this] { module_->SetMuted(true); }, true, true,
       "", false, "muted until 14:35", 0, 1},
      {"notifications off",
       [this] {
         // Lifts the mute of the first case, otherwise the sound expected here would be skipped.
         module_->SetMuted(false);
         ASSERT_THAT(cfg_->Set("incoming_orders.notification_enabled", false), IsOk());
       },
       true, false, "disabled in settings", true, "", 1, 1},
      {"sounds off",
       [this] {
         ASSERT_THAT(cfg_->Set("incoming_orders.notification_enabled", true), IsOk());
         ASSERT_THAT(cfg_->Set("incoming_orders.sound_enabled", false), IsOk());
       },
       true, true, "", false, "disabled in settings", 0, 1},
      {"the desktop refuses",
       [this] {
         ASSERT_THAT(cfg_->Set("incoming_orders.sound_enabled", true), IsOk());
         toasts_->Refuse("no daemon");
       },
       true, false, "os notification rejected: no daemon", true, "", 1, 1},
      {"an accepted order asks for no window", [this] { toasts_->Refuse(""); }, false, true, "",
       true, "", 1, 0},
      {"no audio device",
       [this] {
         // The device fails between Stop and Start, so the restarted module meets the failure from
         // the beginning. started_ stays true, as the module is running again when TearDown stops
         // it.
         ASSERT_THAT(module_->Stop(base::Background()), IsOk());
         audio_->FailOpen("no device");
         ASSERT_THAT(module_->Start(base::Background()), IsOk());
       },
       true, true, "", false, "audio device unavailable", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The logs grow over all the cases, so the checks below compare the increase and not the
    // total.
    size_t sounds = audio_->Count();
    size_t raised = Attentions().size();
    nlohmann::json line = Raise(Unresolved(c.unresolved));
    EXPECT_EQ(line["notified"], c.notified);
    EXPECT_EQ(line["notify_skipped"], c.notifySkipped);
    EXPECT_EQ(line["sound_played"], c.played);
    EXPECT_EQ(line["sound_skipped"], c.soundSkipped);
    EXPECT_EQ(audio_->Count() - sounds, c.sounds);
    EXPECT_EQ(Attentions().size() - raised, c.attention);
  }
}

// Init is enough here: muting needs neither the cloud nor a running module.
TEST_F(ModuleAlertTest, MuteLastsThirtyMinutesOnTheStoreClock) {
  Init();
  EXPECT_FALSE(module_->IsMuted());
  // With no mute set, the end time is the zero of the system clock's epoch.
  EXPECT_EQ(module_->MutedUntil().get_sys_time().time_since_epoch().count(), 0);
  module_->SetMuted(true);
  EXPECT_TRUE(module_->IsMuted());
  EXPECT_EQ(date::format("%H:%M", module_->MutedUntil()), "14:35");
  auto muted = logs_.Named("incoming order sounds muted");
  ASSERT_EQ(muted.size(), 1u);
  // Compared as instants, so the zone in which the log writes the time does not matter.
  EXPECT_EQ(base::ParseRFC3339(muted[0]["until"].get<std::string>()).value(), kNow + 30min);
  // The end is exclusive: at 14:34:59 the module is still muted, and at 14:35:00 it is not.
  clock_.Advance(29min + 59s);
  EXPECT_TRUE(module_->IsMuted());
  clock_.Advance(1s);
  EXPECT_FALSE(module_->IsMuted());
  module_->SetMuted(true);
  module_->SetMuted(false);
  EXPECT_FALSE(module_->IsMuted());
  // The mute that ran out by itself logged nothing, so the single line comes from SetMuted(false).
  EXPECT_EQ(logs_.Named("incoming order sounds unmuted").size(), 1u);
}

// Walks one module through three states: not initialised, switched off in the config, and
// initialised but not started. The first two refuse with an error, the third raises the alert.
TEST_F(ModuleAlertTest, TestAlertExplainsWhyItCannotRun) {
  EXPECT_THAT(module_->TestAlert(), ErrorIs(kModuleNotInitialised));
  Init();
  // Changed after Init and expected to count at once, so the setting has to be read when the alert
  // is asked for.
  ASSERT_THAT(cfg_->Set("incoming_orders.enabled", false), IsOk());
  EXPECT_EQ(module_->TestAlert().error().Message(),
            "incoming orders are switched off (incoming_orders.enabled = false in " +
                (dir_ / "viza.toml").string() + ") \u2014 no real order would alert either");
  ASSERT_THAT(cfg_->Set("incoming_orders.enabled", true), IsOk());
  // Initialised but not started: shown, not sounded.
  ASSERT_THAT(module_->TestAlert(), IsOk());
  // Zero is right as the starting count because the two refused calls raised nothing.
  nlohmann::json line = WaitForRaised(0);
  EXPECT_EQ(line["sound_skipped"], "module not started");
  EXPECT_EQ(logs_.Named("incoming order test alert requested").size(), 1u);
}

// With no audio output the test alert is still raised (the notification
// shows), and says it cannot sound and what would make it.
TEST_F(ModuleAlertTest, TestAlertSaysWhenItCannotSound) {
  // Has to come before Start, so that the module starts without an output.
  audio_->FailOpen("no device");
  Start();
  base::Status st = module_->TestAlert();
  // A missing device makes the result an error even though the toast was shown, whereas a module
  // that is not started returns OK and only logs the skipped sound.
  EXPECT_THAT(st, ErrorIs(kAlertIncomplete));
  EXPECT_EQ(st.error().Message(),
            "Test alert raised, but it cannot sound: no audio output was found (connect speakers "
            "or headphones, then restart Brisko Viza).");
  EXPECT_EQ(toasts_->All().size(), 1u);
}

// What the settings page says of alerts without a test alert: what is
// missing and what would make it work, each problem logged once.
TEST_F(ModuleAlertTest, AlertProblemSaysWhatIsMissingWithoutRaisingAnAlert) {
  const std::string silent =
      "New-order alerts cannot sound: no audio output was found. Connect speakers or headphones, "
      "then restart Brisko Viza.";
  const std::string unshown =
      "New-order alerts cannot show a desktop notification (Cannot autolaunch D-Bus). A "
      "notification service or tray on this desktop is needed.";
  EXPECT_EQ(module_->AlertProblem(), "") << "not initialised";
  audio_->FailOpen("no device");
  Start();
  struct Case {
    std::string name;
    bool enabled, sound, notifications;
    std::string audioError, toastError, want;
  };
  // Order matters: "asked again" repeats a row to prove that a known problem is not logged twice.
  // Switching incoming orders off hides both problems, and switching off sound or notifications
  // hides just its own. When both remain, the sound text comes first, then a space and the
  // notification text.
  const Case cases[] = {
      {"incoming orders off", false, true, true, "no device", "Cannot autolaunch D-Bus", ""},
      {"no audio output", true, true, true, "no device", "", silent},
      {"asked again", true, true, true, "no device", "", silent},
      {"no notification service either", true, true, true, "no device", "Cannot autolaunch D-Bus",
       silent + " " + unshown},
      {"sound switched off", true, false, true, "no device", "Cannot autolaunch D-Bus", unshown},
      {"notifications switched off", true, true, false, "no device", "Cannot autolaunch D-Bus",
       silent},
      {"both back", true, true, true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(cfg_->Set("incoming_orders.enabled", c.enabled), IsOk());
    ASSERT_THAT(cfg_->Set("incoming_orders.sound_enabled", c.sound), IsOk());
    ASSERT_THAT(cfg_->Set("incoming_orders.notification_enabled", c.notifications), IsOk());
    audio_->FailOpen(c.audioError);
    toasts_->Refuse(c.toastError);
    EXPECT_EQ(module_->AlertProblem(), c.want);
  }
  EXPECT_TRUE(toasts_->All().empty()) << "no notification was shown to find out";
  EXPECT_EQ(audio_->Count(), 0u) << "nothing sounded";
  EXPECT_TRUE(logs_.Named("incoming order alert raised").empty());
  EXPECT_EQ(logs_.Named("alert not played: audio device unavailable").size(), 1u);
  // The toaster fails in several rows, but the notifier stays quiet after the first failure until
  // a success, which comes only in the last row.
  EXPECT_EQ(logs_.Named("alert notifications cannot be shown").size(), 1u);
}

TEST_F(ModuleAlertTest, TestAlertOutsideOpeningHoursPlaysTheQuietAlert) {
  // Opening hours are 18:00 to 22:00, so 14:05 falls outside them.
  plans_->SetHours("7", R"({"is_active": true, "timezone": "Africa/Lagos", "day_schedules":
      [{"day": 4, "is_closed": false, "open_time": "18:00", "close_time": "22:00"}]})");
  Start();
  // Loads the hours before the alert, so the result does not depend on when the module would fetch
  // them itself.
  module_->Hours()->refresh(base::Background());
  ASSERT_THAT(module_->TestAlert(), IsOk());
  nlohmann::json line = WaitForRaised(0);
  // A test alert counts no waiting orders, which is why the body below has no "waiting" part, and
  // it carries no channel, so the title has no label.
  EXPECT_EQ(line["total"], 0);
  ASSERT_EQ(toasts_->All().size(), 1u);
  EXPECT_EQ(toasts_->All()[0].title, "New Incoming Order");
  EXPECT_EQ(toasts_->All()[0].body, "#TEST  \u00b7  Test alert");
  ASSERT_EQ(audio_->Count(), 1u);
  EXPECT_EQ(audio_->Drain(0).first, 14112u);  // the quiet pattern
  EXPECT_TRUE(Attentions().empty());
}

// Same fixture with the alert loops running, for alerts that the module raises without an
// announcement.
class ModuleAlertLoopTest : public ModuleAlertTest {
 protected:
  void SetUp() override {
    noLoops_ = false;
    ModuleAlertTest::SetUp();
  }
};

TEST_F(ModuleAlertLoopTest, AnOrderWaitingFiveMinutesEscalatesToUrgent) {
  // Created at 12:59 UTC against a clock of 13:05, so it has waited six minutes, past the
  // five-minute mark. It is listed before Start, so the module finds it by itself.
  orders_->AddEntry("7",
                    EntryJSON("late", "2026-03-06T12:59:00Z", true, "pending_acceptance", "chat"));
  Start();
  std::vector<Toast> got;
  Eventually([&] {
    got = toasts_->All();
    return !got.empty();
  });
  // Also catches a timeout of the wait above, whose result is not checked: the list would then be
  // empty.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "URGENT \u2014 order not accepted");
  // Built by describeEntry from channel, reference and customer name. With one unresolved order,
  // no count of further orders follows.
  EXPECT_EQ(got[0].body, "Chat \u00b7 R-late \u00b7 Ada Obi");
  ASSERT_FALSE(Attentions().empty());
  EXPECT_EQ(Attentions()[0].level, 2);
  EXPECT_EQ(Attentions()[0].entries, 1u);
  // Stopped inside the test so that the closing of the audio output can be checked. Clearing the
  // flag keeps TearDown from stopping the module again.
  EXPECT_THAT(module_->Stop(base::Background()), IsOk());
  started_ = false;
  EXPECT_EQ(audio_->closes, 1);
}

}  // namespace
}  // namespace viza::incoming_orders::module_alert_test
