// The cancellations strip and centre: the summary and row texts as tables
// over real records and waiting cancels, and the centre in frames against
// the fake cloud's inbox and decision routes.
#include "internal/ui/panels/checkout/void_center.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/ui/panels/checkout/void_screens_fixture_test.h"

namespace viza::ui::checkout::void_center_test {
namespace {

using base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::viza::checkout::voids::StoreVoid;
using ::viza::checkout::voids::VoidRecord;
using namespace std::chrono_literals;
using enum components::StatusTone;

// A waiting cancel of the store; `extra` (a JSON object) replaces members.
std::string waitingVoid(const std::string& id, bool canApprove, bool canWithdraw = false,
                        std::string_view extra = "{}") {
  // The wait texts rest on created_at: seen from 12:00:00 the same day, 11:50:00Z reads "waiting
  // 10 min". The total and the quantity are decimal strings, as the tests on "12.50" and "2.000"
  // expect.
  nlohmann::json j = {
      {"id", id},
      {"store_id", "s1"},
      {"order_id", "o-" + id},
      {"order_number", "N-" + id},
      {"status", "pending_approval"},
      {"reason_code", "wrong_items"},
      {"requested_by", {{"id", "3"}, {"name", "Bo"}}},
      {"requested_device", "dev-2"},
      {"device_name", "Bar till"},
      {"total", "12.50"},
      {"currency", "NGN"},
      {"created_at", "2026-12-10T11:50:00Z"},
      {"items", nlohmann::json::array({{{"name", "Suya"}, {"quantity", "2.000"}}})},
      {"can_approve", canApprove},
      {"can_withdraw", canWithdraw},
  };
  // Members are replaced whole, not merged: "requested_by":null drops the person's id and name
  // together, and "items":[] leaves no item line. An `extra` that is not valid JSON throws here,
  // before anything is parsed as a void.
  j.update(nlohmann::json::parse(extra));
  return j.dump();
}

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller then goes on with an empty StoreVoid, so its later text comparisons may fail
// as well.
StoreVoid Parsed(const std::string& json) {
  auto v = ::viza::checkout::voids::ParseStoreVoid(json);
  EXPECT_THAT(v, IsOk());
  return v.ok() ? *v : StoreVoid{};
}

class VoidCenterTest : public VoidScreensFixture {
 protected:
  // The record's status is the one the fake cloud was last told to give new voids. After
  // SetNewStatus("pending_approval") this returns a waiting record, whatever the method's name
  // says. The request must succeed, but a failure here does not end the test.
  VoidRecord Completed(std::string orderID, std::string number) {
    auto got = mgr_->RequestOrderVoid(ctx_, "wrong_items", "", Sale(orderID, number));
    EXPECT_THAT(got.Status, IsOk());
    return got.Record;
  }
};

TEST_F(VoidCenterTest, TheStripSummary) {
  Open();
  // Read once, so the ages set below are exact offsets from the same instant that summariseVoids
  // is given.
  const base::Time now = now_.Now();
  VoidRecord settled = Completed("o1", "A");
  // 90 s is the last age that still counts as recent; `old`, at 91 s, is the first that does not.
  // Together they pin the limit as inclusive.
  settled.UpdatedAt = now - 90s;
  // The status is a setting of the fake cloud that holds for the voids requested after it. It must
  // therefore be changed before these five requests and set back before the owing one.
  voids_->SetNewStatus("pending_approval");
  std::vector<VoidRecord> pending;
  for (const char* n : {"B", "C", "D", "E", "F"})
    pending.push_back(Completed(std::string("o") + n, n));
  ASSERT_EQ(pending[0].Status, "pending_approval");
  voids_->SetNewStatus("completed");
  // Set last, so that only order G's void carries a refund. Given earlier, it could turn the
  // settled and pending records into owing ones and change which case of the summary they reach.
  voids_->SetNewRefunds(
      R"([{"payment_id":123,"method":"cash","amount":"20.00","currency":"NGN","status":"required"}])");
  const VoidRecord owing = Completed("o9", "G");
  ASSERT_THAT(owing.OwedRefunds(), SizeIs(1));
  // Copied from `settled`, so order number A and the 90 s age stay the same and the status alone
  // decides the text and tone.
  VoidRecord rejected = settled;
  rejected.Status = "rejected";
  VoidRecord failed = settled;
  failed.Status = "failed";
  VoidRecord old = settled;
  old.UpdatedAt = now - 91s;
  VoidRecord future = settled;
  future.UpdatedAt = now + 1h;
  const StoreVoid mine = Parsed(waitingVoid("w1", true));
  const StoreVoid other = Parsed(waitingVoid("w2", false));

  auto recs = [](std::initializer_list<VoidRecord> l) { return std::vector<VoidRecord>(l); };
  struct Case {
    const char* name;
    std::vector<VoidRecord> records;
    std::vector<StoreVoid> waiting;
    VoidSummary want;
  };
  // The mixed cases fix the ranking: an owed refund comes before a pending void, a cancel this
  // person can approve before pending and recent ones, a rejected void before a settled one, and
  // pending before recent. What ranks lower is counted in "+n more". With `mine`, `other`, one
  // pending and one settled the result is "+2 more", because another till's cancel that this
  // person cannot approve adds nothing.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"a settled void 90 s old is recent",
       recs({settled}),
       {},
       {"Order A voided", ToneSuccess, "View", true}},
      {"91 s old is not counted", recs({old}), {}, {}},
      {"updated in the future counts as recent",
       recs({future}),
       {},
       {"Order A voided", ToneSuccess, "View", true}},
      {"a waiting cancel of another till alone is not counted", {}, {other}, {}},
      {"one for you and two counted",
       recs({pending[0], settled}),
       {mine, other},
       {"1 cancel is waiting for your approval  \u00b7  +2 more", ToneWarning, "Review", true}},
      {"several for you",
       {},
       {mine, mine, mine},
       {"3 cancels are waiting for your approval", ToneWarning, "Review", true}},
      {"owed first",
       recs({pending[0], owing}),
       {},
       {"Order G voided  \u00b7  Return \u20a620.00 cash to the customer.  \u00b7  +1 more",
        ToneWarning, "Open", true}},
      {"a rejected void",
       recs({settled, rejected}),
       {},
       {"Void rejected  \u00b7  Order A stands.  \u00b7  +1 more", ToneWarning, "Open", true}},
      {"a failed void takes its own tone",
       recs({failed}),
       {},
       {"Void failed \u00b7 Order A  \u00b7  Brisko could not finish it.", ToneDanger, "Open",
        true}},
      {"one pending",
       recs({pending[0], old}),
       {},
       {"Waiting for approval \u00b7 Order B", ToneInfo, "View", true}},
      {"five pending: three subjects and \u2026",
       pending,
       {},
       {"5 cancels waiting for approval  \u00b7  Order B, Order C, Order D\u2026", ToneInfo, "View",
        true}},
      {"two pending and a recent one",
       recs({pending[0], pending[1], settled}),
       {},
       {"2 cancels waiting for approval  \u00b7  Order B, Order C  \u00b7  +1 more", ToneInfo,
        "View", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<::viza::checkout::voids::SharedRecord> shared;
    // summariseVoids takes shared read-only records, so each table entry is copied into its own
    // shared object for the call.
    for (const VoidRecord& r : c.records) shared.push_back(std::make_shared<const VoidRecord>(r));
    EXPECT_EQ(summariseVoids(shared, c.waiting, now), c.want);
  }
}

TEST(VoidCenterLinesTest, WaitedFor) {
  const base::Time now = *base::ParseRFC3339("2026-12-10T12:00:00Z");
  struct Case {
    const char* createdAt;
    const char* want;
  };
  // Ages are cut down, never rounded up: 59 s is "just now" and 60 s is 1 min, 59 min 59 s is 59
  // min, and 47 h 59 min is still 47 h. Days start at 48 h. A time in the future reads "just now",
  // while one that is empty or cannot be parsed gives no text.
  for (const Case& c :
       {Case{"yesterday-ish", ""}, Case{"", ""}, Case{"2026-12-10T12:00:30Z", "just now"},
        Case{"2026-12-10T11:59:01Z", "just now"}, Case{"2026-12-10T11:59:00Z", "waiting 1 min"},
        Case{"2026-12-10T11:00:01Z", "waiting 59 min"}, Case{"2026-12-10T11:00:00Z", "waiting 1 h"},
        Case{"2026-12-08T12:01:00Z", "waiting 47 h"},
        Case{"2026-12-08T12:00:00Z", "waiting 2 days"},
        Case{"2026-12-01T12:00:00Z", "waiting 9 days"}}) {
    SCOPED_TRACE(c.createdAt);
    EXPECT_EQ(waitedFor(c.createdAt, now), c.want);
  }
}

TEST(VoidCenterLinesTest, StoreVoidLines) {
  const base::Time now = *base::ParseRFC3339("2026-12-10T12:00:00Z");
  struct Case {
    const char* name;
    std::string extra;
    StoreVoidLines want;
  };
  // Shared by the cases that change only the total. The 10 minutes run from the base record's
  // 11:50:00Z to the fixed `now` of 12:00:00Z.
  const std::string detail = "Bo at Bar till  \u00b7  Wrong items rung up  \u00b7  waiting 10 min";
  // A total is hidden by how it is written: "0.00" and "" are dropped, yet "0" is shown as 0.00.
  // The reason code "other" gives way to the note, while a known code keeps its label with the
  // trimmed note after it. An unknown code is shown as it stands. Parts with nothing to say vanish
  // together with their separator.
  const std::vector<Case> cases = {
      {"plain", "{}", {"Order N-w1  \u00b7  \u20a612.50", detail, "2 \u00d7 Suya"}},
      {"zero total hidden", R"({"total":"0.00"})", {"Order N-w1", detail, "2 \u00d7 Suya"}},
      {"empty total hidden", R"({"total":""})", {"Order N-w1", detail, "2 \u00d7 Suya"}},
      {"zero written otherwise is shown",
       R"({"total":"0"})",
       {"Order N-w1  \u00b7  \u20a60.00", detail, "2 \u00d7 Suya"}},
      {"one decimal and no currency: the store's, two places",
       R"({"total":"5100.0","currency":""})",
       {"Order N-w1  \u00b7  \u20a65,100.00", detail, "2 \u00d7 Suya"}},
      {"a note after the label, the kitchen, no items",
       R"({"reason_note":"  rang twice ","station_sent":true,"items":[]})",
       {"Order N-w1  \u00b7  \u20a612.50",
        "Bo at Bar till  \u00b7  Wrong items rung up \u2014 rang twice  \u00b7  waiting 10 min  "
        "\u00b7  sent to the kitchen",
        ""}},
      {"other: the note alone; nobody named; created in the future",
       R"({"reason_code":"other","reason_note":"spilt","requested_by":null,"device_name":"",)"
       R"("created_at":"2026-12-10T12:05:00Z"})",
       {"Order N-w1  \u00b7  \u20a612.50", "A cashier  \u00b7  spilt  \u00b7  just now",
        "2 \u00d7 Suya"}},
      {"no reason code at all",
       R"({"reason_code":""})",
       {"Order N-w1  \u00b7  \u20a612.50", "Bo at Bar till  \u00b7  waiting 10 min",
        "2 \u00d7 Suya"}},
      {"an unknown code, unparsable time",
       R"({"reason_code":"x_y","created_at":"soon"})",
       {"Order N-w1  \u00b7  \u20a612.50", "Bo at Bar till  \u00b7  x_y", "2 \u00d7 Suya"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the store's currency, used when the cancel names none; that is how
    // "5100.0" with an empty currency still gets the naira sign.
    EXPECT_EQ(storeVoidLines(now, Parsed(waitingVoid("w1", true, false, c.extra)), "NGN"), c.want);
  }
}

// The centre in frames.

class VoidCenterFrameTest : public VoidCenterTest {
 protected:
  // Ann starts as a manager, which the fixture's inbox reads as an approver. The role is looked up
  // at each call, so a test may sign in someone else after Build() and the existing inbox follows.
  void SetUp() override {
    VoidCenterTest::SetUp();
    SignInAs({"12", "ann@x", "Ann Obi", "manager"});
  }
  // The deadline is how long a decision may wait for the cloud. The long default keeps it out of
  // tests that hold a reply on purpose; the test about a missing answer passes 1 s instead.
  void Build(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    Open();
    Inbox();
    // Must exist before the centre, which is constructed with a reference to it.
    cards_ = std::make_unique<voidAttention>(Services(), &frame_, log_.Logger());
    center_ = std::make_unique<voidCenter>(
        Services(), &frame_, log_.Logger(), *cards_,
        voidCenter::Options{.Clock = &now_, .DecisionDeadline = deadline});
  }
  // Waits until the decision on the cancel has answered through the
  // frame's queue; the next frame shows its outcome.
  void Decided(std::string_view id) {
    // A decision's outcome arrives through the frame's queue, so a test that only waited would see
    // the cancel busy for the whole 60 s. Draining on each try runs the queued outcome, which
    // clears the busy state. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          frame_.Drain();
          return !center_->isBusy(std::string(id));
        },
        60s))
        << "the decision on " << id << " never answered";
  }
  static std::string DecisionPath(std::string_view id, std::string_view verb) {
    return fmt::format("/v1/api/orders/s1/voids/{}/{}/", id, verb);
  }
  // Refreshes on the test's own thread, so when it returns the list is in and the next Frame()
  // shows it.
  void Load() { ASSERT_THAT(inbox_->Refresh(ctx_), IsOk()); }
  // Lays the strip out at its own height and gives the centre what is left below it, both in one
  // frame. Input is handled while laying out, so a click or key needs another Frame() before its
  // effect can be checked.
  void Frame(gui::testing::FrameRunner& fr) {
    fr.Frame([&](gui::Context& ctx) {
      return gui::Flex{gui::Axis::kVertical}.Layout(
          ctx, {gui::Rigid([&](gui::Context& k) { return center_->LayoutStrip(k, *th_.Theme); }),
                gui::Flexed(1, [&](gui::Context& k) {
                  // Raising the minimum to the maximum makes the centre fill the space under the
                  // strip rather than shrink to its content.
                  gui::Context full = k;
                  full.Constraints.Min = full.Constraints.Max;
                  return center_->Layout(full, *th_.Theme);
                })});
    });
  }
  // Held replies are let go first, so no decision is left hanging on the cloud. The centre goes
  // before the cards it was given by reference, and both go before the base class stops the inbox
  // and takes down the cloud.
  void TearDown() override {
    voids_->ReleaseDecisions();
    center_.reset();
    cards_.reset();
    VoidCenterTest::TearDown();
  }
  BriskoTheme th_ = Theme("light");
  std::unique_ptr<voidAttention> cards_;
  std::unique_ptr<voidCenter> center_;
};

TEST_F(VoidCenterFrameTest, TheStripOpensTheCentreWhichWatchesTheInbox) {
  Build();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  EXPECT_THAT(Texts(fr), IsEmpty()) << "no strip, no centre";
  voids_->Put(waitingVoid("w1", true));
  Load();
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("1 cancel is waiting for your approval"));
  ASSERT_TRUE(ClickText(fr, "Review  \u203a"));
  Frame(fr);
  EXPECT_TRUE(center_->IsOpen());
  // An open centre counts as one watcher of the inbox. Closing must take away exactly that one,
  // which the checks after Close and after the second Close() confirm.
  EXPECT_EQ(inbox_->watchersForTesting(), 1);
  auto texts = Texts(fr);
  EXPECT_THAT(texts, Contains("Cancellations"));
  EXPECT_THAT(texts, Contains("WAITING FOR YOUR APPROVAL"));
  EXPECT_THAT(texts, Contains("Order N-w1  \u00b7  \u20a612.50"));
  ASSERT_TRUE(ClickText(fr, "Close"));
  Frame(fr);
  EXPECT_FALSE(center_->IsOpen());
  EXPECT_EQ(inbox_->watchersForTesting(), 0);
  center_->Close();
  EXPECT_EQ(inbox_->watchersForTesting(), 0) << "closing twice removes one watcher";
}

// "waiting 10 min" reads true without input: the centre asks for a frame
// when the wait next changes, and none sooner.
TEST_F(VoidCenterFrameTest, TheWaitReadsTrueWithoutInput) {
  Build();
  voids_->Put(waitingVoid("w1", true));
  Load();
  center_->Open();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  // Reads the last frame drawn, so a frame must follow each change of time. The fallback text
  // makes a missing wait line show up plainly in the failure message.
  auto detail = [&] {
    for (const std::string& t : Texts(fr)) {
      if (t.find("\u00b7  waiting") != std::string::npos) return t;
    }
    return std::string("(no wait shown)");
  };
  ASSERT_THAT(detail(), ::testing::HasSubstr("waiting 10 min"));
  // The time left until the wait reads 11 min, which is at 12:01:00. With the clock at 12:00:00
  // that is 60 s, and with it at 12:00:20 it is 40 s.
  const auto next = std::chrono::minutes(11) - (now_.Now() - At("2026-12-10T11:50:00Z"));
  ASSERT_TRUE(fr.RedrawAt().has_value()) << "no redraw asked for the wait";
  EXPECT_EQ(*fr.RedrawAt() - fr.Now(), next);
  // Two clocks are at work: now_ gives the age of the cancel and the runner's clock times the
  // frames. Both move by the same amount, or the frame would be drawn at a time that does not
  // match the wait it shows.
  now_.Advance(next);
  fr.Advance(std::chrono::duration_cast<gui::Duration>(next));
  Frame(fr);
  EXPECT_THAT(detail(), ::testing::HasSubstr("waiting 11 min"));
}

// A wait that gains a digit can wrap a long detail a line longer; the row
// keeps its height, so the rows and buttons under it stay where staff aim.
// Walked over window widths so the wrap falls at every place of the line.
TEST_F(VoidCenterFrameTest, AWaitThatGainsADigitMovesNoRow) {
  Build();
  voids_->Put(waitingVoid(
      "w1", true, false,
      R"({"reason_code":"other","reason_note":"Customer changed their mind about the suya )"
      R"(platter and the two bottles of zobo after the kitchen had already started"})"));
  voids_->Put(waitingVoid("w2", true));
  Load();
  center_->Open();
  // Measures the whole detail text with its wrapped lines. It returns -1 when the text is absent.
  auto detailHeight = [](const gui::testing::FrameRunner& fr) {
    for (const auto& t : fr.Texts()) {
      if (t.Text.starts_with("Bo at Bar till  \u00b7  Customer"))
        return t.Bounds.Max.Y - t.Bounds.Min.Y;
    }
    return -1.0f;
  };
  // Takes the input areas in the order they were laid out, so comparing two lists catches one that
  // was added, lost or swapped as well as one that moved.
  auto areas = [](const gui::testing::FrameRunner& fr) {
    std::vector<gui::RectF> out;
    for (const auto& a : fr.Areas()) out.push_back(a.Bounds);
    return out;
  };
  int wrappedLonger = 0;
  // The extra digit pushes the text onto a new line only at some widths, so the walk tries all 121
  // from 560 to 680 px. wrappedLonger counts the widths where it did; at zero, the unmoved rows
  // would prove nothing.
  for (int width = 560; width <= 680; ++width) {
    SCOPED_TRACE(fmt::format("{} px wide", width));
    gui::testing::FrameRunner fr({width, 900});
    // 11:50:00 to 11:59:30 is 9 min 30 s, shown as 9 min. Half a minute later the same row reads
    // 10 min, the gain of a digit this test is about.
    now_.Set(At("2026-12-10T11:59:30Z"));
    Frame(fr);
    ASSERT_THAT(Texts(fr), Contains(::testing::HasSubstr("waiting 9 min")));
    const float before = detailHeight(fr);
    const std::vector<gui::RectF> placed = areas(fr);
    now_.Set(At("2026-12-10T12:00:00Z"));
    Frame(fr);
    ASSERT_THAT(Texts(fr), Contains(::testing::HasSubstr("waiting 10 min")));
    if (detailHeight(fr) > before) ++wrappedLonger;
    ASSERT_EQ(areas(fr), placed) << "a row or button moved when the wait gained a digit";
  }
  EXPECT_GT(wrappedLonger, 0) << "no width made the detail wrap longer: the walk shows nothing";
}

TEST_F(VoidCenterFrameTest, EscapeClosesTheCentre) {
  Build();
  gui::testing::FrameRunner fr({1200, 900});
  voids_->Put(waitingVoid("w1", true));
  Load();
  Frame(fr);
  ASSERT_TRUE(ClickText(fr, "Review  \u203a"));
  Frame(fr);
  ASSERT_TRUE(center_->IsOpen());
  fr.Key("Escape");
  Frame(fr);
  EXPECT_FALSE(center_->IsOpen());
  EXPECT_EQ(inbox_->watchersForTesting(), 0);
}

TEST_F(VoidCenterFrameTest, ApproveAndRejectTakeTwoTapsOneArmedAtATime) {
  Build();
  // Holding the reply keeps the cancel busy for as long as the test needs to tap on it.
  voids_->HoldDecisions();
  voids_->Put(waitingVoid("w1", true));
  Load();
  center_->Open();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  const gui::Time first = fr.Now();
  ASSERT_TRUE(ClickText(fr, "Approve"));
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("Tap again to approve"));
  // The arming lasts 5 s and the redraw is asked for 100 ms after that, so the frame it brings
  // already finds the arming over and can put the plain label back without input.
  EXPECT_EQ(frame_.RedrawAt(), first + 5100ms);
  ASSERT_TRUE(ClickText(fr, "Reject"));
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("Tap again to reject"));
  EXPECT_THAT(Texts(fr), Contains("Approve")) << "arming reject forgot approve";
  ASSERT_TRUE(ClickText(fr, "Approve"));
  Frame(fr);
  fr.Advance(5s);
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("Approve")) << "the window ran out";
  // This is the third tap on Approve, yet it only arms: the first arming was dropped by tapping
  // Reject and the second ran out after 5 s. The next tap is the one that sends.
  ASSERT_TRUE(ClickText(fr, "Approve"));
  Frame(fr);
  EXPECT_FALSE(center_->isBusy("w1")) << "5 s after the first tap it arms again";
  ASSERT_TRUE(ClickText(fr, "Tap again to approve"));
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("Working\u2026"));
  // Waiting until the cloud has the request makes sure the taps below land on a decision that is
  // under way. Without it, the count of one could be checked before anything was sent.
  ASSERT_TRUE(cloud_->WaitForRequest("POST", DecisionPath("w1", "approve"), 60s).has_value());
  ASSERT_TRUE(ClickText(fr, "Working\u2026"));
  ASSERT_TRUE(ClickText(fr, "Reject"));
  Frame(fr);
  voids_->ReleaseDecisions();
  Decided("w1");
  EXPECT_THAT(cloud_->RequestsTo("POST", DecisionPath("w1", "approve")), SizeIs(1))
      << "taps on a busy cancel do nothing";
  EXPECT_THAT(cloud_->RequestsTo("POST", DecisionPath("w1", "reject")), IsEmpty());
  Frame(fr);
  EXPECT_THAT(Texts(fr), Not(Contains("WAITING FOR YOUR APPROVAL")));
  EXPECT_THAT(Texts(fr), Contains("No cancels are waiting."));
}

// A decision the cloud holds gives its button back at the deadline, and
// the row says the decision may or may not have gone through.
TEST_F(VoidCenterFrameTest, ADecisionWithoutAnAnswerGivesTheButtonBackAndSaysSo) {
  Build(1s);
  voids_->HoldDecisions();
  voids_->Put(waitingVoid("w1", true));
  Load();
  center_->Open();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  ASSERT_TRUE(ClickText(fr, "Approve"));
  Frame(fr);
  ASSERT_TRUE(ClickText(fr, "Tap again to approve"));
  Frame(fr);
  // The reply stays held until TearDown, so only the 1 s deadline can end the busy state that
  // Decided() waits on.
  ASSERT_TRUE(cloud_->WaitForRequest("POST", DecisionPath("w1", "approve"), 60s).has_value());
  Decided("w1");
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains(std::string(kDecisionNoAnswer)));
  EXPECT_THAT(Texts(fr), Contains("Approve")) << "the button is back";
  EXPECT_THAT(Texts(fr), Not(Contains("Working\u2026")));
}

// A decision that fails after staff closed the centre is not lost: it
// reaches the notice board, and its row says it when the centre opens again.
TEST_F(VoidCenterFrameTest, AFailureAfterTheCentreClosedReachesTheNoticeBoard) {
  Build();
  // Signed in after Build(), in place of the manager from SetUp. The withdraw button comes from
  // the cancel's own can_withdraw, so a cashier gets it too.
  SignInAs({"12", "ann@x", "Ann Obi", "cashier"});
  voids_->HoldDecisions();
  voids_->Put(waitingVoid("w2", false, true));
  // Queued before the tap, so that the decision request is the one to take it. The detail holds
  // markup, and the texts checked below are a fixed sentence without it.
  voids_->Queue(FakeVoids::Route::kDecision,
                {Reply::JSON(403, R"({"detail":"<b>forbidden</b>"})")});
  Load();
  center_->Open();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  ASSERT_TRUE(ClickText(fr, "Withdraw"));
  Frame(fr);
  ASSERT_TRUE(cloud_->WaitForRequest("POST", DecisionPath("w2", "withdraw"), 60s).has_value());
  // The centre has to be closed before the reply is released; were it still open, the failure
  // would be shown on its row and no notice posted.
  ASSERT_TRUE(ClickText(fr, "Close"));
  Frame(fr);
  ASSERT_FALSE(center_->IsOpen());
  voids_->ReleaseDecisions();
  Decided("w2");
  const std::vector<gui::Notice> notices = frame_.Notices().Pending();
  ASSERT_THAT(notices, SizeIs(1));
  EXPECT_EQ(notices[0].Source, "Order N-w2");
  EXPECT_EQ(notices[0].Text, "You can't decide this cancel");
  EXPECT_TRUE(notices[0].Problem);
  // The error is kept for the cancel and not for one opening of the centre, so the row still has
  // it although the notice was already posted.
  center_->Open();
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("You can't decide this cancel"));
}

// An armed decision reads longer; grown with its label, "Tap again to
// reject" would cover where "Approve" was.
TEST_F(VoidCenterFrameTest, ArmingMovesNeitherDecision) {
  Build();
  voids_->Put(waitingVoid("w1", true));
  Load();
  center_->Open();
  gui::testing::FrameRunner fr({1024, 768});
  Frame(fr);
  const auto reject = PlaceOf(fr, "Reject");
  const auto approve = PlaceOf(fr, "Approve");
  // The places are compared as press areas, not as text bounds, since the label's own bounds do
  // change when it reads longer. Each button is tapped once in turn, so each is only armed and
  // nothing is sent.
  ASSERT_TRUE(ClickText(fr, "Reject"));
  Frame(fr);
  EXPECT_EQ(PlaceOf(fr, "Tap again to reject"), reject);
  EXPECT_EQ(PlaceOf(fr, "Approve"), approve);
  ASSERT_TRUE(ClickText(fr, "Approve"));
  Frame(fr);
  EXPECT_EQ(PlaceOf(fr, "Reject"), reject);
  EXPECT_EQ(PlaceOf(fr, "Tap again to approve"), approve);
  EXPECT_FALSE(center_->isBusy("w1"));
}

TEST_F(VoidCenterFrameTest, WithdrawTakesOneTapAndDecisionErrorsReplaceTheBody) {
  Build();
  voids_->HoldDecisions();
  SignInAs({"12", "ann@x", "Ann Obi", "cashier"});
  voids_->Put(waitingVoid("w2", false, true));
  voids_->Put(waitingVoid("w3", false, false));
  Load();
  center_->Open();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("OTHER TILLS, WAITING"));
  const auto shown = Texts(fr);
  // w3 is in the list as well but has can_withdraw false, so a count of one shows that the button
  // follows the cloud's flag for each cancel.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Withdraw"), 1)
      << "only the cancel the cloud lets us withdraw";
  voids_->Queue(FakeVoids::Route::kDecision,
                {Reply::JSON(403, R"({"detail":"<b>forbidden</b>"})")});
  ASSERT_TRUE(ClickText(fr, "Withdraw"));
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("Working\u2026"));
  ASSERT_TRUE(cloud_->WaitForRequest("POST", DecisionPath("w2", "withdraw"), 60s).has_value());
  ASSERT_TRUE(ClickText(fr, "Working\u2026"));
  Frame(fr);
  voids_->ReleaseDecisions();
  Decided("w2");
  EXPECT_THAT(cloud_->RequestsTo("POST", DecisionPath("w2", "withdraw")), SizeIs(1))
      << "a tap while it runs is that decision";
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("You can't decide this cancel"));
  EXPECT_EQ(LogCount("decide cancel"), 1u);
  EXPECT_THAT(Texts(fr), Contains("Withdraw"));
  EXPECT_EQ(frame_.Notices().Count(), 0u) << "shown on its row, not noticed";
  // The next decision clears the error first.
  voids_->HoldDecisions();
  // With the reply held again, the frame after the tap is drawn while the decision still runs,
  // which shows that the error goes at the tap and not with the answer. The queued 403 was used up
  // by the first decision.
  ASSERT_TRUE(ClickText(fr, "Withdraw"));
  Frame(fr);
  EXPECT_THAT(Texts(fr), Not(Contains("You can't decide this cancel")));
  voids_->ReleaseDecisions();
  Decided("w2");
  EXPECT_THAT(cloud_->RequestsTo("POST", DecisionPath("w2", "withdraw")), SizeIs(2));
}

TEST_F(VoidCenterFrameTest, ThisTillsVoidShowsUnderBothSectionsAndCanBeWithdrawn) {
  Build();
  voids_->SetNewStatus("pending_approval");
  const VoidRecord own = Completed("o1", "ORD-1");
  ASSERT_EQ(own.VoidID, "v1");
  // The cloud lets this manager approve it, and this till withdraw it.
  auto cloudVoid = nlohmann::json::parse(voids_->Void("v1").value_or("{}"));
  // Only the cloud's copy is changed; the till's own record stays in the manager. The same void
  // then comes from two sources, and the centre must match them so that it is not listed under the
  // other tills too.
  cloudVoid["can_approve"] = true;
  cloudVoid["can_withdraw"] = true;
  voids_->Put(cloudVoid.dump());
  Load();
  center_->Open();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  auto texts = Texts(fr);
  EXPECT_THAT(texts, Contains("WAITING FOR YOUR APPROVAL"));
  EXPECT_THAT(texts, Contains("THIS TILL"));
  EXPECT_THAT(texts, Not(Contains("OTHER TILLS, WAITING")));
  EXPECT_THAT(texts, Contains("Waiting for approval \u00b7 Order ORD-1"));
  EXPECT_THAT(texts, Contains("Withdraw"));

  // One the signed-in person cannot approve shows under this till only.
  cloudVoid["can_approve"] = false;
  voids_->Put(cloudVoid.dump());
  Load();
  Frame(fr);
  texts = Texts(fr);
  EXPECT_THAT(texts, Not(Contains("WAITING FOR YOUR APPROVAL")));
  EXPECT_THAT(texts, Not(Contains("OTHER TILLS, WAITING")));
  ASSERT_TRUE(ClickText(fr, "Withdraw"));
  Frame(fr);
  Decided("v1");
  // An empty error after the decision has answered means that it succeeded.
  EXPECT_EQ(center_->errFor("v1"), "");
  EXPECT_THAT(cloud_->RequestsTo("POST", "/v1/api/orders/s1/voids/v1/withdraw/"), SizeIs(1));
}

// The list failing to load just after the centre opened, then loading
// again: its line comes and goes in a place kept for it, so Close and the
// rows' buttons stay where staff aim, with rows and without.
TEST_F(VoidCenterFrameTest, ALoadErrorThatComesOrGoesMovesNoControl) {
  const std::string failed(::viza::checkout::voids::kInboxLoadFailed);
  Build();
  Load();
  center_->Open();
  // The case without rows must run first, because what is put into the cloud and the manager for
  // the second pass stays there.
  for (const bool rows : {false, true}) {
    if (rows) {
      voids_->Put(waitingVoid("w1", true));
      Completed("o1", "ORD-1");
      Load();
    }
    for (const gui::Point size : {gui::Point{1024, 768}, gui::Point{800, 600}}) {
      SCOPED_TRACE(fmt::format("{} at {}x{}", rows ? "rows" : "no rows", size.X, size.Y));
      gui::testing::FrameRunner fr(size);
      Frame(fr);
      Frame(fr);
      const auto before = fr.PressPlaces();
      ASSERT_GE(before.size(), rows ? 4u : 1u) << "the strip, the rows' buttons and Close";
      // One failure is queued and the Refresh below takes it, so the Load() further down succeeds
      // and clears the error.
      voids_->Queue(FakeVoids::Route::kList, {Reply::JSON(503, "{}")});
      EXPECT_FALSE(inbox_->Refresh(ctx_).ok());
      Frame(fr);
      const auto texts = fr.Texts();
      const auto shown =
          std::ranges::find_if(texts, [&](const auto& t) { return t.Text == failed; });
      ASSERT_NE(shown, texts.end()) << "the error is not shown";
      // The error must lie inside its clip on both sides, with 1 px allowed for rounding. Text
      // that was found but cut off would otherwise pass.
      EXPECT_GE(shown->Bounds.Min.X, shown->Clip.Min.X - 1);
      EXPECT_LE(shown->Bounds.Max.X, shown->Clip.Max.X + 1) << "the error is cut";
      EXPECT_EQ(fr.PressPlaces(), before) << "a control moved when the error came";
      Load();
      Frame(fr);
      EXPECT_THAT(Texts(fr), Not(Contains(failed)));
      EXPECT_EQ(fr.PressPlaces(), before) << "a control moved when the error went";
    }
  }
}

TEST_F(VoidCenterFrameTest, TheInboxErrorAndNoSources) {
  Build();
  center_->Open();
  voids_->Queue(FakeVoids::Route::kList, {Reply::JSON(503, "{}")});
  EXPECT_FALSE(inbox_->Refresh(ctx_).ok());
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains(std::string(::viza::checkout::voids::kInboxLoadFailed)));
  // After a failed load an empty list does not mean that nothing is waiting, so the error takes
  // the place of that sentence.
  EXPECT_THAT(Texts(fr), Not(Contains("No cancels are waiting.")));
  Completed("o1", "ORD-1");
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("THIS TILL"));
  EXPECT_THAT(Texts(fr), Contains(std::string(::viza::checkout::voids::kInboxLoadFailed)))
      << "under the rows";

  // Neither a manager nor an inbox (the module has not started).
  voidAttention cards(VoidServices{}, &frame_, log_.Logger());
  voidCenter bare(VoidServices{}, &frame_, log_.Logger(), cards);
  bare.Open();
  // With no sources there is nobody to send the decision to. The call must return without marking
  // the cancel busy, since no answer would ever come to clear it.
  bare.decide("approve", "w1");
  EXPECT_FALSE(bare.isBusy("w1"));
  fr.Frame([&](gui::Context& ctx) { return bare.Layout(ctx, *th_.Theme); });
  EXPECT_THAT(Texts(fr), Contains("No cancels are waiting."));
  bare.Close();
}

}  // namespace
}  // namespace viza::ui::checkout::void_center_test
