/*
 * Drives a duty roster panel against a fake cloud over HTTP, with a real API client and roster
 * client in between and no window. A typical test scripts the cloud's replies, draws a frame that
 * starts the load, lets the requests settle, and draws again before it looks at the texts, the
 * panel's state and the requests the cloud received. Identity, clock, connection and link opening
 * reach the panel through callbacks into the fixture, so a test changes a fixture value and the
 * panel notices on its next frame or tick. Parameterized suites on the same fixture cover failed
 * requests, answers that arrive after a change of user or store, and closing while a request is
 * held.
 */
#include "internal/ui/panels/duties/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/base/net/http_client.h"
#include "internal/base/timeutil.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/duty_roster_client.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/duties.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::duties::panel_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::viza::testing::fakecloud::FakeCloud;
using ::viza::testing::fakecloud::FakeDuties;
using ::viza::testing::fakecloud::Reply;

// The 42 in both paths is the store ID of the fixture's default sign-in. A test that signs in to
// another store has to script that store's own path, as these would not match it.
constexpr char kRoster[] = "/v1/api/rosters/42/duties/";
constexpr char kTasks[] = "/v1/api/tasks/42/";

// Pass a well-formed timestamp: value() takes a successful parse for granted.
base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// 14:05 in Lagos.
const base::Time kT0 = At("2026-03-07T13:05:00Z");

std::string Stamp(base::Time t) { return base::FormatRFC3339(t); }

// A duty of the roster; user "" has no holder.
json Duty(std::string id, std::string kind, std::string user, std::string status = "active",
          int revision = 1, base::Time starts = kT0 - 1h, base::Time ends = kT0 + 6h) {
  // With the default times a duty runs from one hour before kT0 to six hours after it, so it is
  // under way on the fixture's starting clock. No department name is set and the capabilities are
  // empty; tests that need either add it to the returned object.
  json d = {{"id", id},
            {"kind", kind},
            {"starts_at", Stamp(starts)},
            {"ends_at", Stamp(ends)},
            {"source", "manual"},
            {"reason", "Rota"},
            {"status", status},
            {"capabilities", json::array()},
            {"revision", revision}};
  if (!user.empty()) {
    d["user_id"] = user;
    d["team_member_id"] = "tm-" + user;
    d["name"] = "Holder " + user;
  }
  return d;
}

// The body of a roster load, and also of the answer to a POST, which returns the whole roster.
// With asOf at its default the snapshot is zero seconds old on the starting clock, so it counts as
// fresh unless a test says otherwise.
json Snapshot(json duties, json recent = json::array(), base::Time asOf = kT0,
              std::string zone = "Africa/Lagos") {
  return {{"as_of", Stamp(asOf)},
          {"timezone", zone},
          {"duties", std::move(duties)},
          {"recent_duties", std::move(recent)}};
}

Reply SnapshotReply(const json& snap) { return Reply::JSON(200, snap.dump()); }

// The defaults match the query the handover form sends, which asks for the in-progress tasks of
// d-mine. Tests pass other values for tasks the form should leave out.
json Task(std::string id, std::string duty = "d-mine", std::string status = "in_progress") {
  return {{"id", id}, {"title", "Task " + id}, {"status", status}, {"duty_assignment_id", duty}};
}

json Page(json results, std::string next = "") {
  // The count must stand before the results: braces evaluate from left to right, and once the
  // array has been moved out its size would read 0.
  json p = {{"count", results.size()}, {"results", std::move(results)}};
  // A page without "next" is the last one, so the key is left out rather than sent empty.
  if (!next.empty()) p["next"] = next;
  return p;
}

// The screen over a real roster client talking to the fake cloud: staff
// member "u1" of store "42" on session "sess-A", a clock the test moves, and
// a frame without a window.
class DutiesPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = FakeCloud::Start();
    cloud_->CheckStaffSessions(true);
    cloud_->AddStaffIDToken("id-A");
    cloud_->AddStaffSession("sess-A");
    // sess-B is registered from the start so that a test can switch to a new session token halfway
    // and still be accepted by the cloud.
    cloud_->AddStaffSession("sess-B");
    api_ = std::make_shared<connect::APIClient>(
        cloud_->BaseURL(), std::make_shared<base::HttpClient>(), nullptr, base::Logger(), "1.2.3");
    api_->SetUserTokenWithExpiry("id-A", base::Time{});
    api_->SetSessionToken("sess-A");
    roster_ = std::make_shared<connect::DutyRosterClient>(*api_);
    SignIn("u1", "42", "sess-A");
  }
  void TearDown() override {
    // The panel goes first, since its callbacks read this fixture through `this`. It is tested
    // through panel_ and not Screen(), which would create a panel just to close it. The roster
    // client was built from *api_, so it is released before api_, and the cloud they talk to goes
    // last.
    if (panel_) panel_->Close();
    panel_.reset();
    frame_.Close();
    roster_.reset();
    api_.reset();
    cloud_.reset();
  }

  // The panel is built on first use, so a test can still change the fixture before that.
  // withClient_ is read once, here; changing it after the first Frame(), Settle() or Screen() has
  // no effect.
  Panel& Screen() {
    if (!panel_) {
      PanelOptions o;
      o.Identity = [this] {
        std::lock_guard lock(mu_);
        return identity_;
      };
      if (withClient_) o.Client = [this] { return std::shared_ptr<connect::DutyAPI>(roster_); };
      o.Online = [this] {
        // Gives a different answer by thread: with offlineOffFrame_ set, the frame thread still
        // sees online_ while other threads see no connection. That makes the loss of connection
        // fall exactly between the click's check and the send, without timing.
        if (offlineOffFrame_ && std::this_thread::get_id() != frameThread_) return false;
        return online_.load();
      };
      o.Clock = [this] {
        std::lock_guard lock(mu_);
        return now_;
      };
      o.OpenURL = [this](const std::string& url) {
        // The wait comes before the lock on purpose. Holding mu_ while waiting would block
        // Identity, Clock and Now() on the test's thread, which then could not get as far as
        // raising the signal.
        if (holdOpen_) holdOpen_->WaitFor(60s);
        std::lock_guard lock(mu_);
        opened_.push_back(url);
      };
      o.Origin = "https://office.example";
      panel_ = std::make_shared<Panel>(frame_, std::move(o));
      panel_->OnOpen = [this] { ++opens_; };
    }
    return *panel_;
  }

  // Changes only what the Identity callback returns. The panel learns of it on its next frame or
  // tick, and the API client keeps its old session token until a test sets that too.
  void SignIn(std::string user, std::string store, std::string token) {
    std::lock_guard lock(mu_);
    identity_ = {std::move(user), std::move(store), std::move(token)};
  }
  void SetNow(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Lets the requests end and applies their answers, until none runs (a
  // load's answer may start a task fetch).
  void Settle() {
    // Each round first runs what the requests queued for the frame, then ticks the panel at the
    // fixture's clock. The tick can itself start a reload that has come due, so SetNow() followed
    // by Settle() is how tests trigger timed reloads. A failed assertion here leaves only this
    // helper; the test goes on.
    ASSERT_TRUE(viza::testing::Eventually(
        [&] {
          frame_.Drain();
          Screen().TickAt(Now());
          return !Screen().Working();
        },
        180s))
        << "a request is still running";
  }
  // Draws the banner above the screen, so text checks see both. A frame can start a load but does
  // not apply answers: those wait for the Drain() in Settle(), and a further frame has to draw
  // them. That is why tests go Frame, Settle, Frame.
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) {
      gui::Context k = ctx;
      return gui::Flex{.Axis = gui::Axis::kVertical}.Layout(
          k, {gui::Rigid([&](gui::Context& c) { return Screen().Banner(c, th_); }),
              gui::Flexed(1, [&](gui::Context& c) { return Screen().Layout(c, th_); })});
    });
  }
  // Finds exact texts of the last frame only. Something scrolled out of view or changed since that
  // frame is not found or is still found as it was.
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  bool HasTextContaining(std::string_view s) const {
    for (const auto& t : fr_.Texts()) {
      if (t.Text.find(s) != std::string::npos) return true;
    }
    return false;
  }
  // Clicks the last text drawn with this label and takes it in a frame.
  void Click(const std::string& label) {
    auto all = components::TextsOf(fr_, label);
    ASSERT_FALSE(all.empty()) << label;
    const gui::RectF b = all.back().Bounds;
    // The click lands in the middle of the label as last drawn; bounds of 100 to 180 by 40 to 60
    // give the point (140, 50). The label must therefore be in the latest frame, so draw one after
    // a change of state before clicking.
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    Frame();
  }
  // The first frame's load answered with this snapshot.
  void Loaded(const json& snap) {
    // Works for the first load, which a new panel starts on its first frame. Later loads need
    // Refresh() or a clock moved far enough.
    cloud_->Respond("GET", kRoster, SnapshotReply(snap));
    Frame();
    Settle();
    Frame();
  }
  size_t Requests(std::string_view method, std::string_view path) const {
    return cloud_->RequestsTo(method, path).size();
  }
  json LastBody(std::string_view method, std::string_view path) const {
    auto reqs = cloud_->RequestsTo(method, path);
    // With no request the result is JSON null, so a comparison with an expected body fails instead
    // of reading from an empty list.
    if (reqs.empty()) return nullptr;
    return json::parse(reqs.back().Body);
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<connect::APIClient> api_;
  std::shared_ptr<connect::DutyRosterClient> roster_;
  bool withClient_ = true;
  // Atomic, as the two flags are read by the Online callback, which the panel also calls from its
  // request tasks.
  std::atomic<bool> online_{true};
  std::atomic<bool> offlineOffFrame_{false};
  const std::thread::id frameThread_ = std::this_thread::get_id();
  // Guards identity_, now_ and opened_, which callbacks may touch away from the test's thread.
  std::mutex mu_;
  auth::SessionIdentity identity_;
  base::Time now_ = kT0;
  std::vector<std::string> opened_;
  // While set, opening a link waits for it.
  std::shared_ptr<base::Signal> holdOpen_;
  int opens_ = 0;
  gui::QueuedFrame frame_;
  std::shared_ptr<Panel> panel_;
  // Tall enough to show a few cards without scrolling, which the text checks and clicks rely on.
  // Tests about scrolling make it smaller.
  gui::testing::FrameRunner fr_{{1200, 2400}};
  gui::Theme th_ = components::KitTheme(false);
};

// ---- Signed out, no client --------------------------------------------------

TEST_F(DutiesPanelTest, SignedOutShowsTheEmptyStateAndSendsNothing) {
  SignIn("", "", "");
  Frame();
  Settle();
  Frame();
  EXPECT_TRUE(HasText("Sign in to view duties"));
  EXPECT_FALSE(HasText("Your duties"));
  // Settle() has already let every started request finish, so an empty list means that none was
  // sent, not that one is still on its way.
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  EXPECT_FALSE(Screen().TickAt(Now()).has_value()) << "no timed redraws while signed out";

  // Only the device is paired: a token without a user is no staff scope.
  SignIn("", "42", "sess-A");
  Frame();
  Settle();
  EXPECT_TRUE(HasText("Sign in to view duties"));
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(DutiesPanelTest, WithoutACloudClientTheSnapshotIsUnavailableAndNothingIsSent) {
  withClient_ = false;
  Frame();
  Settle();
  Frame();
  EXPECT_TRUE(HasText("Duty snapshot unavailable"));
  EXPECT_TRUE(HasText("Sign in to load duty supervisors."));
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

// ---- Rows ---------------------------------------------------------------------

TEST_F(DutiesPanelTest, RowsMergeRevisionsOrderByKindAndKeepOnlyOwnPastDuties) {
  json current = json::array({
      Duty("d-other", "department_supervisor", "u2"),
      Duty("d-shift", "shift_supervisor", "u2", "active", 1),
      Duty("d-mod", "manager_on_duty", "u3", "active", 2),
      Duty("d-end", "shift_supervisor", "u3", "active", 4),
      Duty("d-keep", "department_supervisor", "u3", "active", 5),
  });
  json recent = json::array({
      Duty("d-shift", "shift_supervisor", "u9", "active", 2),      // higher revision wins
      Duty("d-end", "shift_supervisor", "u3", "ended", 4),         // equal, terminal wins
      Duty("d-keep", "department_supervisor", "u3", "active", 4),  // lower: the first stays
      Duty("d-theirs", "manager_on_duty", "u2", "ended", 1),       // not ours: hidden
      Duty("d-mine-past", "manager_on_duty", "u1", "planned", 1, kT0 - 30h, kT0 - 22h),
      Duty("d-mine-ended", "shift_supervisor", "u1", "ended", 1, kT0 - 30h, kT0 - 22h),
  });
  Loaded(Snapshot(current, recent));
  // Running through the expected order: manager on duty comes before department supervisor, and
  // the staff member's past duties follow the current ones. d-other and d-keep share kind and
  // times and stay in the order of the reply, although d-keep would come first by ID.
  std::vector<std::string> ids;
  std::vector<bool> recents;
  for (const dutyRow& r : Screen().rows()) {
    ids.push_back(r.duty.ID);
    recents.push_back(r.recent);
  }
  // d-shift and d-end were taken from the past list, so they count as past;
  // d-shift is another holder's and drops out, d-end is u3's and drops out.
  EXPECT_THAT(ids, ElementsAre("d-mod", "d-other", "d-keep", "d-mine-past", "d-mine-ended"));
  EXPECT_THAT(recents, ElementsAre(false, false, false, true, true));
  EXPECT_EQ(Screen().findRow("d-keep")->duty.Revision, 5);

  EXPECT_TRUE(HasText("Past duty · Manager on duty · Store"));
  // d-mine-past arrives in the recent list but is still "planned". Since that is not a final
  // status, the card says the status is unconfirmed, while the ended duty below it shows "Ended".
  EXPECT_TRUE(HasText("Holder u1 · Your duty · Past duty — status unconfirmed"));
  EXPECT_TRUE(HasText("Holder u1 · Your duty · Ended"));
}

TEST_F(DutiesPanelTest, CardsNameTheKindDepartmentHolderAndTimes) {
  json noHolder = Duty("d-gap", "department_supervisor", "", "gap");
  noHolder["department_name"] = "Bar";
  // Combines an unknown kind, an unknown status, a null start and a missing end. The card falls
  // back to "Duty", "Out of date" and "Time unavailable", so values the panel doesn't know still
  // give a readable card. Without a department name the title ends in "Store".
  json untimed = Duty("d-untimed", "mystery_kind", "u2", "weird");
  untimed["starts_at"] = nullptr;
  untimed.erase("ends_at");
  Loaded(Snapshot(json::array({noHolder, untimed, Duty("d-mine", "manager_on_duty", "u1")})));
  EXPECT_TRUE(HasText("Department supervisor · Bar"));
  EXPECT_TRUE(HasText("No holder · Uncovered duty"));
  EXPECT_TRUE(HasText("Duty · Store"));
  EXPECT_TRUE(HasText("Holder u2 · Out of date"));
  EXPECT_TRUE(HasText("Time unavailable to Time unavailable"));
  EXPECT_TRUE(HasText("Manager on duty · Store"));
  EXPECT_TRUE(HasText("Holder u1 · Your duty · Scheduled now"));
  // The default duty starts at 12:05 UTC and ends at 19:05 UTC; Lagos is one hour ahead, which
  // gives 13:05 and 20:05.
  EXPECT_TRUE(HasText("07 Mar 2026, 13:05 WAT to 07 Mar 2026, 20:05 WAT"));
  EXPECT_TRUE(HasText("Updated 07 Mar 2026, 14:05 WAT · Africa/Lagos"));
  EXPECT_TRUE(HasText("Manual assignment · Rota"));
  // Manager first, then the department supervisor, then the unknown kind.
  std::vector<std::string> ids;
  for (const dutyRow& r : Screen().rows()) ids.push_back(r.duty.ID);
  EXPECT_THAT(ids, ElementsAre("d-mine", "d-gap", "d-untimed"));
}

// A list taller than the view scrolls; its thumb runs beside the cards,
// never over their right edges.
TEST_F(DutiesPanelTest, TheListsScrollbarRunsBesideTheCards) {
  json current = json::array();
  for (int i = 0; i < 12; ++i) {
    current.push_back(Duty("d-" + std::to_string(i), "department_supervisor", "u2"));
  }
  Loaded(Snapshot(current));
  for (const int width : {800, 1300}) {
    SCOPED_TRACE(width);
    // The loaded roster stays while the window changes, so both widths lay out the same twelve
    // cards.
    fr_.Resize({width, 600});
    Frame();
    components::ExpectCardsBesideTheThumb(fr_, th_);
  }
}

TEST(DutyTimeTest, FormatsInTheRosterZoneOrUTC) {
  struct Case {
    const char* zone;
    base::Time t;
    const char* want;
  };
  const Case cases[] = {
      {"Africa/Lagos", kT0, "07 Mar 2026, 14:05 WAT"},
      {"Europe/London", At("2026-07-01T08:30:59Z"), "01 Jul 2026, 09:30 BST"},
      {"Mars/Olympus_Mons", kT0, "07 Mar 2026, 13:05 UTC"},
      {"", kT0, "07 Mar 2026, 13:05 UTC"},
      {"Africa/Lagos", base::Time{}, "Time unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Seconds are cut off, not rounded: 08:30:59 UTC in July becomes 09:30 in London, with summer
    // time applied. An unknown or empty zone falls back to UTC, and a zero time gives "Time
    // unavailable" even when the zone is good.
    EXPECT_EQ(FormatDutyTime(c.t, c.zone), c.want);
  }
}

TEST_F(DutiesPanelTest, AnUnknownZoneShowsTimesInUTCAndTheNameAsReceived) {
  Loaded(Snapshot(json::array({Duty("d1", "manager_on_duty", "u2")}), json::array(), kT0,
                  "Mars/Olympus_Mons"));
  EXPECT_TRUE(HasText("Updated 07 Mar 2026, 13:05 UTC · Mars/Olympus_Mons"));
  EXPECT_TRUE(HasText("07 Mar 2026, 12:05 UTC to 07 Mar 2026, 19:05 UTC"));
}

// ---- Staleness and timed reloads ----------------------------------------------

TEST_F(DutiesPanelTest, ASnapshotAheadOfTheClockIsStaleAtOnce) {
  Loaded(
      Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")}), json::array(), kT0 + 31s));
  // The duty itself runs at kT0 and would read "Scheduled now" with its buttons on a fresh
  // snapshot. A stale snapshot overrides this: the card reads "Out of date" and the action
  // disappears.
  EXPECT_TRUE(Screen().stale(Now()));
  EXPECT_TRUE(HasText("Out-of-date duty snapshot"));
  EXPECT_TRUE(HasText("Holder u1 · Your duty · Out of date"));
  EXPECT_FALSE(HasText("I’m unavailable"));
}

TEST_F(DutiesPanelTest, AnOldSnapshotTurnsStaleWithARedrawOneNanosecondAfterItsAge) {
  // Loaded 100 s after the snapshot was taken: fresh for 20 s more.
  SetNow(kT0 + 100s);
  Loaded(Snapshot(
      json::array({Duty("d-mine", "manager_on_duty", "u1", "active", 1, kT0 - 1h, kT0 + 6h)})));
  EXPECT_FALSE(Screen().stale(Now()));
  // The age limit includes its last instant. At exactly 120 s the snapshot is still fresh, and one
  // nanosecond later it is stale, so a redraw asked for at 120 s sharp would still draw it as
  // fresh. The next reload is due at kT0 + 130 s, 30 s after the load, so this edge comes first.
  const base::Time edge = kT0 + 120s + 1ns;
  EXPECT_EQ(Screen().TickAt(Now()), edge);
  // The frame is asked for the same instant on its own clock.
  const gui::Time frameNow = fr_.Now();
  Frame();
  ASSERT_TRUE(fr_.RedrawAt().has_value());
  // The frame runner has its own clock, so the panel has to hand over a distance and not its own
  // instant. Here that is 20 s and 1 ns from the frame's now.
  EXPECT_EQ(*fr_.RedrawAt(), frameNow + (edge - Now()));

  EXPECT_FALSE(Screen().stale(kT0 + 120s));
  EXPECT_TRUE(Screen().stale(edge));
  SetNow(edge);
  Frame();
  EXPECT_TRUE(HasText("Out-of-date duty snapshot"));
}

TEST_F(DutiesPanelTest, ThePassingChangeInstantStartsOneReloadButNoneWithAFormOpen) {
  json snap = Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")}));
  snap["next_change_at"] = Stamp(kT0 + 10s);
  Loaded(snap);
  ASSERT_EQ(Requests("GET", kRoster), 1u);
  EXPECT_EQ(Screen().TickAt(Now()), kT0 + 10s);

  SetNow(kT0 + 10s);
  // Two ticks in a row at the change instant: the first starts the reload, and the second must not
  // start another while it runs.
  Screen().TickAt(Now());
  Screen().TickAt(Now());
  Settle();
  EXPECT_EQ(Requests("GET", kRoster), 2u) << "one reload at the change";
  SetNow(kT0 + 15s);
  // The reload brought the same next_change_at of kT0 + 10 s, which has passed by now. It must not
  // count as a new change, or each answer would start the next load. At 15 s the 30 s rhythm is
  // not due either.
  Settle();
  EXPECT_EQ(Requests("GET", kRoster), 2u);

  // Again, with a form open: no reload, and the data counts as stale.
  SetNow(kT0);
  // With the clock back at kT0 the change lies ahead again and the snapshot is fresh, so the card
  // offers its button for the next step.
  Screen().Refresh();
  Settle();
  ASSERT_EQ(Requests("GET", kRoster), 3u);
  Frame();
  Click("I’m unavailable");
  ASSERT_NE(Screen().Form(), nullptr);
  SetNow(kT0 + 11s);
  Settle();
  Frame();
  EXPECT_EQ(Requests("GET", kRoster), 3u);
  // The open form holds back timed reloads, so the panel can't replace the outdated roster by
  // itself. It counts the data as stale and shows a prompt to refresh instead.
  EXPECT_TRUE(Screen().stale(Now()));
  EXPECT_TRUE(HasText("Refresh duty coverage"));
  // Nor after the 30 s rhythm.
  SetNow(kT0 + 45s);
  Settle();
  EXPECT_EQ(Requests("GET", kRoster), 3u);
}

// ---- Actions at the fake cloud ------------------------------------------------

TEST_F(DutiesPanelTest, UnavailablePostsTheTrimmedReason) {
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  cloud_->Respond("POST", "/v1/api/rosters/42/duties/d-mine/unavailable/",
                  SnapshotReply(Snapshot(
                      json::array({Duty("d-mine", "manager_on_duty", "u1", "revoked", 2)}))));
  Click("I’m unavailable");
  ASSERT_NE(Screen().Form(), nullptr);
  EXPECT_TRUE(HasText("Reason *"));
  Screen().Form()->notes.Editor.SetText("  \n Feeling unwell\t ");
  Frame();
  Click("Mark unavailable");
  Settle();
  Frame();
  EXPECT_EQ(LastBody("POST", "/v1/api/rosters/42/duties/d-mine/unavailable/"),
            json({{"reason", "Feeling unwell"}}));
  EXPECT_EQ(Screen().Form(), nullptr);
  EXPECT_TRUE(HasText("Duty updated"));
  EXPECT_TRUE(HasText(kTextUpdated));
  // The roster route still answers with the active revision 1, so this status can come only from
  // the answer to the POST, which the panel takes over as its new roster.
  EXPECT_TRUE(HasText("Holder u1 · Your duty · Replaced / unavailable"));
}

TEST_F(DutiesPanelTest, BlankNotesAreRefusedWithoutARequest) {
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  cloud_->Respond("GET", kTasks, Reply::JSON(200, Page(json::array()).dump()));
  Click("Hand over duty work");
  Settle();
  Frame();
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  // The last case ends in a no-break space, which is two bytes in UTF-8. Trimming that knows only
  // ASCII blanks would leave it and take the notes as filled in.
  for (const char* notes : {"", "   ", "\n\t \u00a0"}) {
    SCOPED_TRACE(notes);
    Screen().Form()->notes.Editor.SetText(notes);
    Frame();
    const auto before = areas();
    // The notes are checked before anything is sent: the error goes on the field, the form stays
    // open and nothing becomes pending.
    Screen().submit(Now());
    EXPECT_EQ(Screen().Form()->notes.Error, kTextNotesRequired);
    EXPECT_FALSE(Screen().Pending());
    Frame();
    EXPECT_TRUE(HasText(kTextNotesRequired));
    // The task list and the buttons under the field stay where staff pressed.
    EXPECT_TRUE(areas() == before) << "a control moved when the notes' error showed";
  }
  EXPECT_EQ(Requests("POST", "/v1/api/rosters/42/duties/d-mine/handover/"), 0u);
}

TEST_F(DutiesPanelTest, HandoverSendsTheTickedTasksSortedOrAnEmptyList) {
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  const std::string handover = "/v1/api/rosters/42/duties/d-mine/handover/";
  cloud_->Respond(
      "POST", handover,
      SnapshotReply(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1", "active", 2)}))));
  cloud_->Respond(
      "GET", kTasks,
      Reply::JSON(200, Page(json::array({Task("t-c"), Task("t-a"), Task("t-b")})).dump()));

  // None ticked: notes only, and an empty list. A long note goes whole.
  Click("Hand over duty work");
  Settle();
  Frame();
  const std::string longNote(10000, 'x');
  Screen().Form()->notes.Editor.SetText(longNote);
  Click("Save handover");
  Settle();
  // task_ids is sent even when nothing is ticked, as an empty array and not as a missing key.
  EXPECT_EQ(LastBody("POST", handover), json({{"notes", longNote}, {"task_ids", json::array()}}));

  // Ticked in screen order c, a: sent a, c.
  Frame();
  // A saved handover closed the form, so this opens a new one, which fetches its task list again
  // and starts with nothing ticked.
  Click("Hand over duty work");
  Settle();
  Frame();
  EXPECT_TRUE(HasText("Task t-c"));
  Click("Task t-c");
  Click("Task t-a");
  Screen().Form()->notes.Editor.SetText("Keys in the drawer");
  Frame();
  Click("Save handover");
  Settle();
  EXPECT_EQ(LastBody("POST", handover),
            json({{"notes", "Keys in the drawer"}, {"task_ids", {"t-a", "t-c"}}}));
  // Only the duty's in-progress tasks were asked for.
  auto asked = cloud_->RequestsTo("GET", kTasks).back();
  EXPECT_EQ(asked.QueryValue("duty_assignment_id"), "d-mine");
  EXPECT_EQ(asked.QueryValue("status"), "in_progress");
  EXPECT_EQ(asked.QueryValue("page"), "1");
}

TEST_F(DutiesPanelTest, GoingOfflineBetweenClickAndSendKeepsTheNotes) {
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  const std::string path = "/v1/api/rosters/42/duties/d-mine/unavailable/";
  // The POST would succeed if it arrived, so the count of zero below shows that the panel itself
  // held it back.
  cloud_->Respond("POST", path, SnapshotReply(Snapshot(json::array())));
  Click("I’m unavailable");
  Screen().Form()->notes.Editor.SetText("Called away");
  Frame();
  // Reachable while the frame checks the click, unreachable by the time the
  // request task is about to send.
  offlineOffFrame_ = true;
  Click("Mark unavailable");
  Settle();
  Frame();
  EXPECT_EQ(Requests("POST", path), 0u);
  EXPECT_FALSE(Screen().Pending());
  ASSERT_NE(Screen().Form(), nullptr);
  EXPECT_EQ(Screen().Form()->notes.Text(), "Called away");
  // Losing the connection before sending gives the same text as a refusal by the cloud, and the
  // form stays open so that staff can try again.
  EXPECT_EQ(Screen().ActionError(), kTextActionFailed);
  EXPECT_TRUE(HasText("Duty update not saved"));
  EXPECT_TRUE(HasText(kTextActionFailed));
}

// ---- Failures -------------------------------------------------------------------

// The cloud's own words, which staff never see.
const std::string kCloudNo = json({{"detail", "Roster says no"}}).dump();

// A form opened on the staff member's running duty (or none), the roster
// reloaded with `reload` (none: not reloaded), then the form saved against
// the cloud's `action` answer.
struct FailureCase {
  const char* name;
  const char* open;  // the card's button; nullptr: no form
  std::optional<Reply> reload;
  std::optional<Reply> action;  // none: a success, which must not be reached
  // An empty string in either error field means that no such error may be set.
  const char* loadError;
  const char* actionError;
  // How many POSTs must have reached the cloud: 1 when the cloud turns the action down, 0 when the
  // panel stops it first or no form is opened.
  size_t posts;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public DutiesPanelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ShowsItsTextAndKeepsWhatItShould) {
  const FailureCase& c = GetParam();
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  ASSERT_EQ(Screen().Notice(), kTextNoticeScheduled);
  const bool handover = c.open != nullptr && std::string_view(c.open) == "Hand over duty work";
  const std::string post =
      std::string("/v1/api/rosters/42/duties/d-mine/") + (handover ? "handover/" : "unavailable/");
  cloud_->Respond("GET", kTasks, Reply::JSON(200, Page(json::array({Task("t1")})).dump()));
  cloud_->Respond("POST", post,
                  c.action ? *c.action
                           : SnapshotReply(Snapshot(json::array(
                                 {Duty("d-mine", "manager_on_duty", "u1", "active", 9)}))));
  if (c.open != nullptr) {
    Click(c.open);
    Settle();
    Frame();
    ASSERT_NE(Screen().Form(), nullptr);
    Screen().Form()->notes.Editor.SetText("Keys in the drawer");
    if (handover) Screen().Form()->selected["t1"].Value = true;
    Frame();
  }
  // The order matters: the form is opened on the first roster, and only then does the duty change
  // under it. Saving has to look the duty up again. If it is gone, held by someone else or back to
  // "planned", the text is kTextDutyChanged; for marking unavailable on an ended or revoked duty
  // it is kTextDutyEnded.
  if (c.reload) {
    cloud_->Respond("GET", kRoster, *c.reload);
    // Refresh() loads even with a form open, unlike the timed reloads, which wait until the form
    // is closed.
    Screen().Refresh();
    Settle();
    Frame();
  }
  if (c.open != nullptr) {
    Click(handover ? "Save handover" : "Mark unavailable");
    Settle();
    Frame();
  }

  EXPECT_EQ(Requests("POST", post), c.posts);
  EXPECT_FALSE(Screen().Pending());
  EXPECT_EQ(Screen().LoadError(), c.loadError);
  EXPECT_EQ(Screen().ActionError(), c.actionError);
  if (*c.loadError != '\0') {
    EXPECT_TRUE(HasText("Duty snapshot unavailable"));
    EXPECT_TRUE(HasText(c.loadError));
    // The last good roster stays, no longer trusted.
    ASSERT_TRUE(Screen().Snapshot().has_value());
    EXPECT_TRUE(Screen().findRow("d-mine").has_value());
    EXPECT_TRUE(Screen().stale(Now()));
    EXPECT_TRUE(HasText("Holder u1 · Your duty · Out of date"));
    EXPECT_FALSE(HasText("I’m unavailable"));
    EXPECT_EQ(Screen().Notice(), kTextNoticeChanged);
  }
  if (*c.actionError != '\0') {
    EXPECT_TRUE(HasText("Duty update not saved"));
    EXPECT_TRUE(HasText(c.actionError));
    EXPECT_FALSE(HasText("Duty updated"));
  }
  // Whatever went wrong, the form survives with its notes and ticks, so nothing staff typed is
  // lost.
  if (c.open != nullptr) {
    ASSERT_NE(Screen().Form(), nullptr);
    EXPECT_EQ(Screen().Form()->notes.Text(), "Keys in the drawer");
    if (handover) {
      EXPECT_TRUE(Screen().Form()->selected["t1"].Value);
    }
  }
  EXPECT_FALSE(HasTextContaining("Roster says no"));
}

Reply RosterOf(json duty) { return SnapshotReply(Snapshot(json::array({std::move(duty)}))); }

// In each row the third value is the roster reloaded under the form and the fourth the cloud's
// answer to the POST. Empty braces there mean no reload, and a POST that must not be sent. The
// load failures open no form, so their action fields stay unused.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailureTest,
    ::testing::Values(
        FailureCase{"LoadFails", nullptr, Reply::JSON(500, kCloudNo), {}, kTextLoadFailed, "", 0},
        FailureCase{"LoadRefused", nullptr, Reply::JSON(403, kCloudNo), {}, kTextLoadFailed, "", 0},
        FailureCase{"LoadCutOff", nullptr, Reply::Dropped(), {}, kTextLoadFailed, "", 0},
        FailureCase{"UnavailableRefused",
                    "I’m unavailable",
                    {},
                    Reply::JSON(403, kCloudNo),
                    "",
                    kTextActionFailed,
                    1},
        FailureCase{"HandoverFails",
                    "Hand over duty work",
                    {},
                    Reply::JSON(500, kCloudNo),
                    "",
                    kTextActionFailed,
                    1},
        FailureCase{"HandoverOfADutyGoneFromTheRoster",
                    "Hand over duty work",
                    RosterOf(Duty("d-other", "manager_on_duty", "u2")),
                    {},
                    "",
                    kTextDutyChanged,
                    0},
        FailureCase{"UnavailableOfADutyNowAnothers",
                    "I’m unavailable",
                    RosterOf(Duty("d-mine", "manager_on_duty", "u2", "active", 2)),
                    {},
                    "",
                    kTextDutyChanged,
                    0},
        FailureCase{"HandoverOfADutyBackToDraft",
                    "Hand over duty work",
                    RosterOf(Duty("d-mine", "manager_on_duty", "u1", "planned", 2)),
                    {},
                    "",
                    kTextDutyChanged,
                    0},
        FailureCase{"UnavailableOfAnEndedDuty",
                    "I’m unavailable",
                    RosterOf(Duty("d-mine", "manager_on_duty", "u1", "ended", 2)),
                    {},
                    "",
                    kTextDutyEnded,
                    0},
        FailureCase{"UnavailableOfAReplacedDuty",
                    "I’m unavailable",
                    RosterOf(Duty("d-mine", "manager_on_duty", "u1", "revoked", 2)),
                    {},
                    "",
                    kTextDutyEnded,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DutiesPanelTest, CancelGoesBackToTheTopOfTheListAndReloadsAtOnce) {
  // Taller than the window both as a list and as a form.
  fr_.Resize({1200, 700});
  json duties = json::array({Duty("d-mine", "manager_on_duty", "u1")});
  for (int i = 0; i < 30; ++i) {
    duties.push_back(Duty("d-" + std::to_string(i), "department_supervisor", "u2"));
  }
  Loaded(Snapshot(duties));
  json tasks = json::array();
  for (int i = 10; i < 50; ++i) tasks.push_back(Task("t" + std::to_string(i)));
  cloud_->Respond("GET", kTasks, Reply::JSON(200, Page(tasks).dump()));
  Click("Hand over duty work");
  Settle();
  Frame();
  ASSERT_NE(Screen().Form(), nullptr);
  ASSERT_EQ(Screen().Form()->tasks.size(), 40u);
  Screen().Form()->notes.Editor.SetText("Half done");
  // Scrolls in steps of 600 until the button is drawn, and gives up after 20 steps. HasText() sees
  // only what is in view, so it tells both when the end is reached and, below, that the first task
  // has scrolled away.
  for (int i = 0; i < 20 && !HasText("Cancel"); ++i) {
    fr_.Wheel({600, 400}, {0, 600});
    Frame();
  }
  ASSERT_TRUE(HasText("Cancel"));
  ASSERT_FALSE(HasText("Task t10")) << "scrolled down the form";
  // Counted just before the click, so that the one extra load at the end belongs to Cancel.
  const size_t loads = Requests("GET", kRoster);

  Click("Cancel");
  EXPECT_EQ(Screen().Form(), nullptr);
  Frame();
  // The clock has not moved from kT0, so no timed reload can be due and this load comes from
  // Cancel itself. Timed reloads stand still while a form is open, which is why the roster is
  // fetched anew on leaving it.
  EXPECT_TRUE(Screen().Loading()) << "reloaded without waiting for the 30 s";
  EXPECT_TRUE(HasText("Updated 07 Mar 2026, 14:05 WAT · Africa/Lagos")) << "back at the top";
  Settle();
  Frame();
  EXPECT_EQ(Requests("GET", kRoster), loads + 1);
  EXPECT_TRUE(HasText("Hand over duty work"));
}

// ---- Scope changes --------------------------------------------------------------

TEST_F(DutiesPanelTest, ANewTokenKeepsTheFormAndAnotherUserOrStoreDropsIt) {
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  cloud_->Respond("GET", kTasks,
                  Reply::JSON(200, Page(json::array({Task("t1"), Task("t2")})).dump()));
  Click("Hand over duty work");
  Settle();
  Frame();
  Click("Task t2");
  Screen().Form()->notes.Editor.SetText("Till 2 is short");
  const size_t tasksBefore = Requests("GET", kTasks);

  // Both sides have to change: the client sends the new token with its requests, and the identity
  // tells the panel that the scope is different. User and store stay the same, which is what lets
  // the form live on.
  api_->SetSessionToken("sess-B");
  SignIn("u1", "42", "sess-B");
  Frame();
  ASSERT_NE(Screen().Form(), nullptr);
  EXPECT_EQ(Screen().ActionError(), kTextSessionRefreshed);
  EXPECT_TRUE(HasText(kTextSessionRefreshed));
  Settle();
  Frame();
  // The snapshot and then the task list were fetched again.
  EXPECT_EQ(Requests("GET", kTasks), tasksBefore + 1);
  ASSERT_NE(Screen().Form(), nullptr);
  EXPECT_EQ(Screen().Form()->notes.Text(), "Till 2 is short");
  // The tick is tied to the task's ID, so it holds although the task list was fetched again.
  EXPECT_TRUE(Screen().Form()->selected["t2"].Value);
  EXPECT_FALSE(Screen().Form()->selected["t1"].Value);

  // Another store: everything goes.
  SignIn("u1", "43", "sess-B");
  Frame();
  EXPECT_EQ(Screen().Form(), nullptr);
  EXPECT_EQ(Screen().ActionError(), "");
}

struct ScopeCase {
  const char* name;
  auth::SessionIdentity next;
};

class LateAnswerTest : public DutiesPanelTest, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(LateAnswerTest, AnAnswerOfAnOldScopeChangesNothing) {
  const ScopeCase& c = GetParam();
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  // The action is held at the cloud while the scope changes.
  Reply slow = SnapshotReply(Snapshot(json::array({Duty("d-new", "manager_on_duty", "u1")})));
  // The delay keeps the answer at the cloud long enough for the scope to change first.
  slow.Delay = 300ms;
  cloud_->Respond("POST", "/v1/api/rosters/42/duties/d-mine/unavailable/", slow);
  cloud_->Respond("GET", "/v1/api/rosters/43/duties/", SnapshotReply(Snapshot(json::array())));
  Click("I’m unavailable");
  Screen().Form()->notes.Editor.SetText("Gone home");
  Screen().submit(Now());
  ASSERT_TRUE(Screen().Pending());
  SignIn(c.next.UserID, c.next.StoreID, c.next.Token);
  Frame();
  // The form and the pending mark go with the first frame of the new scope, while the old request
  // may still be running.
  EXPECT_EQ(Screen().Form(), nullptr);
  EXPECT_FALSE(Screen().Pending());
  Settle();
  Frame();
  // d-new appears in nothing but the held answer, so finding it would mean that the old scope's
  // answer had been applied.
  EXPECT_FALSE(Screen().findRow("d-new").has_value());
  EXPECT_EQ(Screen().ActionMessage(), "");
  EXPECT_FALSE(HasText("Duty updated"));
}

INSTANTIATE_TEST_SUITE_P(Scopes, LateAnswerTest,
                         ::testing::Values(ScopeCase{"AnotherUser", {"u2", "42", "sess-A"}},
                                           ScopeCase{"AnotherStore", {"u1", "43", "sess-A"}},
                                           ScopeCase{"SignedOut", {"", "", ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DutiesPanelTest, ALoadOrTaskFetchOfAnOldScopeIsDropped) {
  // A load held at the cloud while another staff member signs in.
  Reply slow = SnapshotReply(Snapshot(json::array({Duty("d-old", "manager_on_duty", "u1")})));
  slow.Delay = 300ms;
  cloud_->Respond("GET", kRoster, slow);
  Frame();
  ASSERT_TRUE(Screen().Loading());
  SignIn("u2", "42", "sess-A");
  cloud_->Respond("GET", kRoster,
                  SnapshotReply(Snapshot(json::array({Duty("d-new", "manager_on_duty", "u2")}))));
  Frame();
  Settle();
  Frame();
  // The second load starts although the first is still held. The old answer is the slower one, so
  // if it were applied it would replace u2's roster with d-old.
  EXPECT_FALSE(Screen().findRow("d-old").has_value());
  EXPECT_TRUE(Screen().findRow("d-new").has_value());

  // A task fetch held while the store changes.
  cloud_->Respond("GET", kTasks, [] {
    Reply r = Reply::JSON(200, Page(json::array({Task("t1", "d-new")})).dump());
    r.Delay = 300ms;
    return r;
  }());
  Click("Hand over duty work");
  ASSERT_NE(Screen().Form(), nullptr);
  ASSERT_TRUE(Screen().Form()->taskLoading);
  SignIn("u2", "43", "sess-A");
  Frame();
  Settle();
  // Store 43 has no scripted roster in this test, so the checks stay with the form and the scope.
  EXPECT_EQ(Screen().Form(), nullptr);
  EXPECT_EQ(Screen().Scope().StoreID, "43");
}

TEST_F(DutiesPanelTest, InvertedTimesAreOutOfDateAndOfferNoAction) {
  Loaded(Snapshot(
      json::array({Duty("d-mine", "manager_on_duty", "u1", "active", 1, kT0 + 2h, kT0 + 1h)})));
  EXPECT_TRUE(HasText("Holder u1 · Your duty · Out of date"));
  EXPECT_FALSE(HasText("I’m unavailable"));
  EXPECT_FALSE(HasText("Hand over duty work"));
  EXPECT_EQ(Screen().Notice(), "");
}

TEST_F(DutiesPanelTest, EachStatusOffersOnlyTheFormsThatOpenForIt) {
  struct Case {
    const char* name;
    json duty;
    bool recent;
    bool unavailable;  // the card's button, and the form opens
    bool handover;
    bool hint;   // the stock-count hint
    bool count;  // its button
  };
  auto duty = [](std::string user, std::string status, base::Time starts, base::Time ends) {
    json d = Duty("d-x", "manager_on_duty", user, status, 1, starts, ends);
    // nlohmann/json turns the braces into an array with one string. Each duty gets the capability,
    // so the hint and the count button depend only on status, time and holder.
    d["capabilities"] = {"stock_count.initiate"};
    return d;
  };
  const base::Time soon = kT0 + 1h, later = kT0 + 6h, before = kT0 - 1h;
  // The table comes down to three rules. Unavailability is for one's own duty that is running or
  // still to come; handover is for one's own duty that is running or over, whether ended, replaced
  // or past its end time. The stock-count hint shows for a running duty of any holder, but its
  // button only for one's own.
  const Case cases[] = {
      {"Scheduled now", duty("u1", "active", before, later), false, true, true, true, true},
      {"Upcoming", duty("u1", "scheduled", soon, later), false, true, false, false, false},
      {"Ended", duty("u1", "ended", before, later), false, false, true, false, false},
      {"Ended by the clock", duty("u1", "active", kT0 - 8h, before), false, false, true, false,
       false},
      {"Replaced", duty("u1", "revoked", before, later), false, false, true, false, false},
      {"Uncovered", duty("u1", "gap", before, later), false, false, false, false, false},
      {"Draft", duty("u1", "planned", before, later), false, false, false, false, false},
      {"Unknown status", duty("u1", "weird", before, later), false, false, false, false, false},
      {"Past and ended", duty("u1", "ended", kT0 - 8h, before), true, false, true, false, false},
      {"Past, status unconfirmed", duty("u1", "active", soon, later), true, false, false, false,
       false},
      {"Another's, scheduled now", duty("u2", "active", before, later), false, false, false, true,
       false},
  };
  cloud_->Respond("GET", kTasks, Reply::JSON(200, Page(json::array()).dump()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json current = json::array(), recent = json::array();
    (c.recent ? recent : current).push_back(c.duty);
    cloud_->Respond("GET", kRoster, SnapshotReply(Snapshot(current, recent)));
    Screen().Refresh();
    Settle();
    Frame();
    ASSERT_TRUE(Screen().findRow("d-x").has_value());
    EXPECT_EQ(HasText("I’m unavailable"), c.unavailable);
    EXPECT_EQ(HasText("Hand over duty work"), c.handover);
    EXPECT_EQ(HasTextContaining("May start stock counts for this store until "), c.hint);
    EXPECT_EQ(HasText("Start a scoped count in Vuzur"), c.count);
    for (const char* mode : {kModeUnavailable, kModeHandover}) {
      SCOPED_TRACE(mode);
      const bool want = mode == kModeUnavailable ? c.unavailable : c.handover;
      // Opens the form directly, even where the card shows no button. So openForm() has to refuse
      // by itself and can't rely on the button being hidden; a refusal leaves no form at all.
      Screen().openForm(mode, Now(), Screen().findRow("d-x")->duty);
      ASSERT_EQ(Screen().Form() != nullptr, want);
      if (!want) continue;
      EXPECT_EQ(Screen().Form()->mode, mode);
      // Closes the form so that the next mode and the next case start without one; Settle() then
      // waits for the reload that cancelling starts.
      Screen().cancelForm();
      Settle();
    }
  }
}

TEST_F(DutiesPanelTest, AChangeInstantPastOnArrivalIsStaleAndLoadsOnceWithoutALoop) {
  json snap = Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")}));
  snap["next_change_at"] = Stamp(kT0 - 10s);
  cloud_->Respond("GET", kRoster, SnapshotReply(snap));
  Frame();
  Settle();
  Frame();
  // The snapshot is zero seconds old here, so its age can't make it stale. The change instant, 10
  // s before its arrival, does.
  EXPECT_TRUE(Screen().stale(Now()));
  EXPECT_TRUE(HasText("Out-of-date duty snapshot"));
  EXPECT_TRUE(HasText("Holder u1 · Your duty · Out of date"));
  EXPECT_FALSE(HasText("I’m unavailable"));
  // Neither a reload nor a redraw is due at the instant already passed.
  for (int i = 0; i < 5; ++i) {
    const std::optional<base::Time> at = Screen().TickAt(Now());
    ASSERT_TRUE(at.has_value());
    // The next instant is the regular reload, 30 s after the load. Returning the passed change
    // instant instead would ask for a redraw at once, again and again.
    EXPECT_EQ(*at, kT0 + kReloadEvery);
    Settle();
    Frame();
  }
  SetNow(kT0 + 29s);
  Settle();
  EXPECT_EQ(Requests("GET", kRoster), 1u);
  // The 30-s rhythm goes on.
  SetNow(kT0 + 30s);
  Settle();
  EXPECT_EQ(Requests("GET", kRoster), 2u);
}

// ---- Task pages -----------------------------------------------------------------

TEST_F(DutiesPanelTest, TaskPagesAreCollectedOnceAndEndWhenTheyStopAdvancing) {
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  // Page 1: one of ours, one of another duty, a finished one, a blank id.
  // Page 2: a repeat and a new one. Page 3 names a next page but adds
  // nothing new: the fetch fails, keeping what came.
  cloud_->Script("GET", kTasks,
                 {Reply::JSON(200, Page(json::array({Task("t1"), Task("x", "d-other"),
                                                     Task("t-done", "d-mine", "done"), Task("")}),
                                        "page2")
                                       .dump()),
                  Reply::JSON(200, Page(json::array({Task("t1"), Task("t2")}), "page3").dump()),
                  Reply::JSON(200, Page(json::array({Task("t2")}), "page4").dump())});
  Click("Hand over duty work");
  Settle();
  Frame();
  ASSERT_NE(Screen().Form(), nullptr);
  // The fetch stops after the third page although it names a fourth, because t2 was already known.
  // Without that rule a cloud that repeats a page would keep the fetch going without end.
  EXPECT_EQ(Requests("GET", kTasks), 3u);
  EXPECT_EQ(Screen().Form()->taskError, kTextTasksFailed);
  EXPECT_TRUE(HasText("Handover tasks unavailable"));
  EXPECT_TRUE(Screen().Form()->tasks.empty()) << "a failed fetch keeps the previous list";

  // Try again: two good pages, the last without a next page.
  cloud_->Script("GET", kTasks,
                 {Reply::JSON(200, Page(json::array({Task("t1"), Task("t1")}), "p2").dump()),
                  Reply::JSON(200, Page(json::array({Task("t2"), Task("t1")})).dump())});
  Click("Try again");
  Settle();
  Frame();
  std::vector<std::string> ids;
  for (const auto& t : Screen().Form()->tasks) ids.push_back(t.ID);
  // t1 came three times, twice on one page and once on the next, and is kept once, in the order of
  // first arrival.
  EXPECT_THAT(ids, ElementsAre("t1", "t2"));
  EXPECT_EQ(Screen().Form()->taskError, "");

  // Refresh with t2 ticked, and t2 gone from the new list.
  Click("Task t2");
  Click("Task t1");
  cloud_->Respond("GET", kTasks, Reply::JSON(200, Page(json::array({Task("t1")})).dump()));
  // With a form open, Refresh() fetches the task list along with the roster. t2 is missing from
  // the new list, so its tick is dropped and a message tells staff, while the tick on t1 stays.
  Screen().Refresh();
  Settle();
  Frame();
  EXPECT_EQ(Screen().Form()->taskMessage, kTextSelectionChanged);
  EXPECT_TRUE(HasText("Handover selection changed"));
  EXPECT_TRUE(Screen().Form()->selected["t1"].Value);
  EXPECT_EQ(Screen().Form()->selected.size(), 1u);
}

// ---- Banner, links, Close ---------------------------------------------------------

TEST_F(DutiesPanelTest, TheBannerFollowsTheOwnRunningDuties) {
  Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  EXPECT_EQ(Screen().Notice(), kTextNoticeScheduled);
  EXPECT_TRUE(HasText("Your duties"));
  EXPECT_TRUE(HasText(kTextNoticeScheduled));
  Click("View duties");
  // The button does two things: it calls OnOpen, so that the host can bring up the screen, and it
  // hides the banner for the duties as they now stand.
  EXPECT_EQ(opens_, 1);
  Frame();
  EXPECT_FALSE(HasText("Your duties"));

  // A new revision brings it back.
  cloud_->Respond(
      "GET", kRoster,
      SnapshotReply(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1", "active", 2)}))));
  Screen().Refresh();
  Settle();
  Frame();
  EXPECT_TRUE(HasText(kTextNoticeScheduled));

  // Offline: the running duty is no longer confirmed.
  online_ = false;
  Frame();
  // Shown by the next frame without a Settle(), so it follows from the Online callback and not
  // from a new answer of the cloud.
  EXPECT_TRUE(HasText(kTextNoticeChanged));

  // Signed out: nothing.
  SignIn("", "", "");
  Frame();
  EXPECT_FALSE(HasText("Your duties"));
  EXPECT_EQ(Screen().Notice(), "");
}

TEST_F(DutiesPanelTest, LinksOpenTheBackOfficeForTheStore) {
  // The store ID holds a space and a slash to test escaping. They become %20 and %2F in the API
  // path and in both links; a bare slash would split the ID into two path segments.
  SignIn("u1", "42 a/b", "sess-A");
  json mine = Duty("d-mine", "manager_on_duty", "u1");
  mine["capabilities"] = {"stock_count.initiate"};
  cloud_->Respond("GET", "/v1/api/rosters/42%20a%2Fb/duties/",
                  SnapshotReply(Snapshot(json::array({mine}))));
  Frame();
  Settle();
  Frame();
  EXPECT_TRUE(HasTextContaining("May start stock counts for this store until "));
  Click("Open advanced duty setup in Vuzur");
  Click("Start a scoped count in Vuzur");
  Settle();
  EXPECT_THAT(Opened(), ::testing::UnorderedElementsAre(
                            "https://office.example/42%20a%2Fb/scheduling/duties",
                            "https://office.example/42%20a%2Fb/inventory/stock-counts/new"));
}

// A link pressed again while the desktop is still opening it is the same
// open; another link pressed meanwhile opens after it.
TEST_F(DutiesPanelTest, ALinkPressedAgainWhileItOpensOpensOnce) {
  json mine = Duty("d-mine", "manager_on_duty", "u1");
  mine["capabilities"] = {"stock_count.initiate"};
  Loaded(Snapshot(json::array({mine})));
  // Has to be set before the first click, as the OpenURL callback reads it without a lock.
  holdOpen_ = std::make_shared<base::Signal>();
  Click("Open advanced duty setup in Vuzur");
  Click("Open advanced duty setup in Vuzur");
  Click("Start a scoped count in Vuzur");
  Click("Start a scoped count in Vuzur");
  // The four clicks returned while the first link was still waiting for this signal, so links are
  // opened away from the frame thread. The order checked below shows that the second link waited
  // for the first.
  holdOpen_->Raise();
  Settle();
  EXPECT_THAT(Opened(), ElementsAre("https://office.example/42/scheduling/duties",
                                    "https://office.example/42/inventory/stock-counts/new"));
}

class CloseTest : public DutiesPanelTest, public ::testing::WithParamInterface<const char*> {};

// Close while a request of each kind is held at the cloud.
TEST_P(CloseTest, AfterCloseNothingApplies) {
  const std::string kind = GetParam();
  auto slow = [](Reply r) {
    r.Delay = 200ms;
    return r;
  };
  // The load case must catch the panel's very first load while it is held, so it skips Loaded().
  // The other kinds need a roster on screen before their buttons can be clicked.
  if (kind == kKindLoad) {
    cloud_->Respond(
        "GET", kRoster,
        slow(SnapshotReply(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})))));
    Frame();
    ASSERT_TRUE(Screen().Loading());
  } else {
    Loaded(Snapshot(json::array({Duty("d-mine", "manager_on_duty", "u1")})));
  }
  if (kind == kKindTasks) {
    cloud_->Respond("GET", kTasks, slow(Reply::JSON(200, Page(json::array({Task("t1")})).dump())));
    Click("Hand over duty work");
    ASSERT_NE(Screen().Form(), nullptr);
    ASSERT_TRUE(Screen().Form()->taskLoading);
  }
  if (kind == kKindAction) {
    cloud_->Respond(
        "POST", "/v1/api/rosters/42/duties/d-mine/unavailable/",
        slow(SnapshotReply(Snapshot(json::array({Duty("d-new", "manager_on_duty", "u1")})))));
    Click("I’m unavailable");
    ASSERT_NE(Screen().Form(), nullptr);
    Screen().Form()->notes.Editor.SetText("Gone home");
    Frame();
    Click("Mark unavailable");
    ASSERT_TRUE(Screen().Pending());
  }
  const std::uint64_t serial = Screen().Serial();
  Screen().Close();
  // The held answer may arrive during this wait and must be dropped. Settle() waits for Working(),
  // not for the loading flags, so it ends although those stay set.
  Settle();
  Frame();
  EXPECT_EQ(Screen().Serial(), serial);
  EXPECT_FALSE(Screen().TickAt(Now()).has_value());
  if (kind == kKindLoad) {
    EXPECT_FALSE(Screen().Snapshot().has_value());
    // The flag stays on because the answer that would clear it is never applied: Close freezes the
    // state as it was. The same holds for taskLoading and Pending() below.
    EXPECT_TRUE(Screen().Loading());
  }
  if (kind == kKindTasks) {
    ASSERT_NE(Screen().Form(), nullptr);
    EXPECT_TRUE(Screen().Form()->taskLoading);
    EXPECT_THAT(Screen().Form()->tasks, IsEmpty());
  }
  if (kind == kKindAction) {
    EXPECT_TRUE(Screen().Pending());
    EXPECT_NE(Screen().Form(), nullptr);
    EXPECT_FALSE(Screen().findRow("d-new").has_value());
    EXPECT_EQ(Screen().ActionMessage(), "");
  }
  // The request in flight at Close may reach the cloud only later on a
  // loaded machine, or never: it is the one request of its kind there may be.
  const char* method = kind == kKindAction ? "POST" : "GET";
  const std::string inFlight = kind == kKindLoad ? kRoster
                               : kind == kKindTasks
                                   ? kTasks
                                   : "/v1/api/rosters/42/duties/d-mine/unavailable/";
  // Counts every request except those with the method and path of the one held at Close, whose
  // arrival can't be predicted.
  auto others = [&] {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) n += r.Method == method && r.Path == inFlight ? 0 : 1;
    return n;
  };
  // Nothing new is sent: no reload on Refresh, on the clock or on a click.
  const size_t sent = others();
  Screen().Refresh();
  SetNow(kT0 + 1h);
  Settle();
  Frame();
  Click("Refresh");
  Settle();
  // In the load case a forbidden reload has the very method and path that others() leaves out, so
  // this check alone would miss it. The limit on the next line catches it as a second request.
  EXPECT_EQ(others(), sent);
  EXPECT_LE(Requests(method, inFlight), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CloseTest, ::testing::Values(kKindLoad, kKindTasks, kKindAction),
                         [](const auto& info) { return std::string(info.param); });

// ---- Over the sign-in module ------------------------------------------------------

TEST(DutiesNewPanelTest, TheScopeFollowsTheSignInStateWithoutAModuleClient) {
  auto state = auth::NewAuthState();
  auto accounts = auth::NewModule(state, nullptr, nullptr);
  gui::QueuedFrame frame;
  // Declared after the frame it is given, so the panel is destroyed before it.
  std::shared_ptr<Panel> p = NewPanel(accounts, nullptr, frame);
  const base::Time now = kT0;
  p->TickAt(now);
  EXPECT_EQ(p->Scope(), auth::SessionIdentity{});
  EXPECT_FALSE(p->authenticated());

  const std::string token(64, 't');  // a real token's length
  state->SetSession(token, auth::UserInfo{.ID = "u1"}, auth::StoreInfo{.ID = "42"});
  // Read after the session was set but before the tick, since the panel takes up a sign-in only
  // when it is ticked or drawn. The tick then has to raise the serial.
  const std::uint64_t before = p->Serial();
  p->TickAt(now);
  EXPECT_EQ(p->Scope(), (auth::SessionIdentity{"u1", "42", token}));
  EXPECT_TRUE(p->authenticated());
  // The module has not started: no client, so nothing is sent.
  EXPECT_EQ(p->LoadError(), kTextNoClient);
  const std::uint64_t signedIn = p->Serial();
  EXPECT_GT(signedIn, before);
  p->TickAt(now);
  EXPECT_EQ(p->Serial(), signedIn) << "an unchanged scope is no scope change";

  state->SetSessionToken("other");
  p->TickAt(now);
  EXPECT_EQ(p->Scope().Token, "other");
  state->Clear();
  p->TickAt(now);
  EXPECT_EQ(p->Scope(), auth::SessionIdentity{});
  // This test has no fixture to close the panel, so it does so itself.
  p->Close();
}

// ---- The demo's roster routes -----------------------------------------------------

TEST_F(DutiesPanelTest, FakeDutiesServesTheRosterAndTheHandover) {
  FakeDuties duties(*cloud_);
  const base::Time now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Puts the panel's clock at the instant the duty's times are built around. Left at kT0, the duty
  // need not be running and the handover button could be missing.
  SetNow(now);
  duties.SetRoster(
      "42", "Africa/Lagos",
      json::array({Duty("d-mine", "manager_on_duty", "u1", "active", 1, now - 1h, now + 1h)})
          .dump());
  json tasks = json::array();
  // The IDs run from t1000 to t1149. The extra task of another duty must not be counted, so the
  // form has to end up with exactly 150.
  for (int i = 0; i < 150; ++i) tasks.push_back(Task("t" + std::to_string(1000 + i)));
  tasks.push_back(Task("t-other", "d-other"));
  duties.SetTasks("42", tasks.dump());
  Frame();
  Settle();
  Frame();
  Click("Hand over duty work");
  Settle();
  Frame();
  ASSERT_NE(Screen().Form(), nullptr);
  EXPECT_EQ(Screen().Form()->tasks.size(), 150u) << "two pages";
  Screen().Form()->selected["t1000"].Value = true;
  Screen().Form()->notes.Editor.SetText("Over to you");
  Screen().submit(Now());
  Settle();
  EXPECT_EQ(Screen().Form(), nullptr);
  // Checks both ends of the handover: the fake cloud has transferred the ticked task and raised
  // the duty to revision 2, and the panel shows that same revision.
  EXPECT_EQ(json::parse(*duties.Task("42", "t1000"))["status"], "transferred");
  EXPECT_EQ(json::parse(*duties.Duty("42", "d-mine"))["revision"], 2);
  EXPECT_EQ(Screen().findRow("d-mine")->duty.Revision, 2);
}

}  // namespace
}  // namespace viza::ui::duties::panel_test
