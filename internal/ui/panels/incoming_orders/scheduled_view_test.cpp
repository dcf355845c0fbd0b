/*
 * Drives the meal-plan collection screen end to end without a window: a fake cloud answers the
 * panel's requests, and the checks read back the texts, fills and strokes of the last frame drawn.
 * A test primes the fakes, clicks by label, draws a frame so the panel takes the click, then
 * drains the frame queue until the panel is idle and draws again. Screen state is read through
 * Scheduled() where the text alone wouldn't prove the point. Two tests hold the cloud's answer on
 * a promise to look at the screen mid-send, and one draws prepared states through the preview
 * entry points.
 */
#include "internal/ui/panels/incoming_orders/scheduled_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/modules/auth/module.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/mealplans.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/incoming_orders/incoming_orders.h"
#include "internal/ui/panels/incoming_orders/screen_fixture_test.h"

namespace viza::ui::incoming_screen::scheduled_view_test {
namespace {

namespace io = ::viza::incoming_orders;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using nlohmann::json;
using ::viza::testing::fakecloud::FakeMealPlans;
using ::viza::testing::fakecloud::Reply;

// The meal that most tests collect. payment_pending stands both as the exception code and among
// the blockers, and the blockers mix a bare code with an object carrying its own message, so both
// shapes and the removal of the duplicate are exercised. allergen_information_status is "provided"
// with no allergens listed, which the screen words as "No allergens declared".
json Occ(const std::string& id) {
  return {{"id", id},
          {"version", 2},
          {"execution_status", "unreleased"},
          {"allowed_actions", {"check_in", "release"}},
          {"customer", {{"id", 1}, {"name", "Ada Obi"}}},
          {"fulfillment_start_at", "2024-05-07T11:00:00Z"},
          {"fulfillment_end_at", "2024-05-07T12:00:00Z"},
          {"timezone", "Africa/Lagos"},
          {"location", "Front counter"},
          {"items",
           {{{"name", "Jollof rice"},
             {"quantity", "2.000"},
             {"unit", "plate"},
             {"allergen_information_status", "provided"}}}},
          {"extras", {{{"name", "Plantain"}, {"quantity", "1.00"}}}},
          {"outstanding_amount", {{"amount", "1500.00"}, {"currency", "NGN"}}},
          {"exception_code", "payment_pending"},
          {"blockers", {"payment_pending", {{"message", "Kitchen is full"}}}}};
}

// The answer to a pass check: one meal left, two eligible meals and a walk-in choice. Of the two
// channels, the default (id 5) has a ready time and the other (id 6) has none, so switching
// between them changes what the walk-in part has to show.
json Pass() {
  return {{"store_id", 7},
          {"resolution_token", "tok-1"},
          {"timezone", "Africa/Lagos"},
          {"customer", {{"id", 1}, {"name", "Ada Obi"}}},
          {"subscription", {{"id", "sub-1"}, {"version", 3}, {"available_units", 1}}},
          {"occurrence", Occ("occ-1")},
          {"eligible_occurrences", {Occ("occ-1"), Occ("occ-2")}},
          {"eligible_selections",
           {{{"selection_id", "s1"},
             {"menu_version_id", "mv"},
             {"available", true},
             {"name", "Egusi"},
             {"quantity", "1.000"},
             {"unit", "bowl"}}}},
          {"fulfillment_channels",
           {{{"id", 5}, {"name", "Counter"}, {"estimated_ready_at", "2024-05-07T12:30:00Z"}},
            {{"id", 6}, {"name", "Drive-through"}, {"location", "Gate 2"}}}},
          {"default_fulfillment_channel_id", 5},
          {"allowed_actions", {"walk_in"}}};
}

// The whole Incoming Orders screen with a signed-in staff member, drawn
// headless over the fake cloud.
class ScheduledViewTest : public testing::ScreenFixture {
 protected:
  // The base fixture goes first because cloud_, connect_, module_ and bus_ are used right after
  // it. The session's store ID "7" has to match the "7" under which the tests file entries and
  // pass answers.
  void SetUp() override {
    ScreenFixture::SetUp();
    plans_ = std::make_unique<FakeMealPlans>(*cloud_);
    // Good for an hour from now, so the sign-in doesn't run out during a test.
    connect_->APIClient().SetUserTokenWithExpiry("id-1", base::Now() + 1h);
    connect_->APIClient().SetSessionToken("sess-1");
    auth_ = auth::NewModule(auth::NewAuthState(), nullptr, connect_);
    auth_->State()->SetFirebaseUID("uid-1");
    auth_->State()->SetSession("session-1", auth::UserInfo{},
                               auth::StoreInfo{.ID = "7", .Name = "Night Owl", .Currency = "NGN"});
    panel_ = NewPanel(module_, bus_, &frame_, logs_.Logger(), PanelOptions{.AuthModule = auth_});
    ASSERT_NE(panel_, nullptr);
  }
  // The reverse of SetUp: the panel is stopped and let go before plans_, and plans_, built on
  // *cloud_, before the base fixture's own teardown. panel_ is null here when SetUp failed before
  // or at its check.
  void TearDown() override {
    if (panel_) panel_->Stop();
    panel_.reset();
    plans_.reset();
    ScreenFixture::TearDown();
  }
  // Draws one frame and leaves frame_ undrained; answers queued there wait for Settle.
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Lets the screen's work answer on the frame.
  void Settle() {
    // Draining inside the poll matters: the work's answers come through frame_, so ActionsBusy
    // could stay true if nobody ran them. A failed ASSERT leaves this helper but not the calling
    // test, which goes on to its next line.
    ASSERT_TRUE(Eventually([&] {
      frame_.Drain();
      return !panel_->ActionsBusy();
    }));
    // Runs whatever was queued after the last poll's drain, then redraws so that HasText sees the
    // settled state.
    frame_.Drain();
    Frame();
  }
  // Reads the last drawn frame, so a state change shows here after another Frame.
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // Aims at the middle of the label's text: bounds of 100 to 200 across and 40 to 60 down give a
  // click at (150, 50). The caller draws a frame afterwards for the panel to act on it.
  void Click(const std::string& label) {
    ASSERT_TRUE(HasText(label)) << label;
    const gui::RectF b = components::TextBounds(fr_, label);
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  }
  // The first of several with the label, in drawing order.
  void ClickFirst(const std::string& label) {
    // Needed for labels drawn more than once, such as "Send to kitchen", which stands on the meal
    // and again on the walk-in.
    auto all = components::TextsOf(fr_, label);
    ASSERT_FALSE(all.empty()) << label;
    const gui::RectF b = all[0].Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  }
  // VIZA_SCREENSHOT_DIR keeps the frame for a reviewer.
  void Keep(const std::string& name) {
    const char* dir = std::getenv("VIZA_SCREENSHOT_DIR");
    // Unset and empty both mean no picture, so an ordinary run writes no files.
    if (dir == nullptr || *dir == '\0') return;
    EXPECT_THAT(fr_.WritePNG(std::string(dir) + "/mealplan-" + name + ".png", th_.Bg), IsOk());
  }
  // The first Settle lets the order list load before its button is looked for; the second lets the
  // opened sub-screen finish its own work.
  void OpenFromList() {
    Frame();
    Settle();
    Click("Scan meal pass");
    Frame();
    Settle();
  }

  std::unique_ptr<FakeMealPlans> plans_;
  std::shared_ptr<auth::Module> auth_;
  // Declared before panel_, which is given its address, so it is destroyed after the fixture's
  // hold on the panel.
  gui::QueuedFrame frame_;
  std::shared_ptr<Panel> panel_;
  gui::testing::FrameRunner fr_{{1200, 1600}};
  gui::Theme th_ = components::KitTheme(false);
};

TEST_F(ScheduledViewTest, ScanStateFromTheListAndBack) {
  OpenFromList();
  for (const char* t :
       {"Collect a meal", "\u2190 Incoming Orders", "Scan the pass", "Scan or type code",
        "Check pass", "No pass? Manager check", "Customer name or phone number", "Find customer",
        "Enter an ID from Vuzur instead", "I checked the customer's ID myself",
        "Verify without pass"}) {
    EXPECT_TRUE(HasText(t)) << t;
  }
  EXPECT_FALSE(HasText("Next customer"));
  Keep("scan");

  // An empty check is refused on the screen, nothing is sent.
  Click("Check pass");
  // Two frames: the first takes the click, and the second draws from the state that the click left
  // behind. The same pair follows the other clicks that send nothing.
  Frame();
  Frame();
  EXPECT_TRUE(HasText("Scan the customer's pass or type their 6-digit code."));

  // The pasted-ID choice shows its two kinds.
  Click("Enter an ID from Vuzur instead");
  Frame();
  Frame();
  EXPECT_TRUE(HasText("Kitchen order ID"));
  EXPECT_TRUE(HasText("Meal plan ID"));
  Click("Meal plan ID");
  Frame();
  Frame();
  // The state keeps the kind as "subscription", not as the label clicked.
  EXPECT_EQ(panel_->Scheduled().lookupKind.Value, "subscription");

  Click("\u2190 Incoming Orders");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->Scheduled().open);
  EXPECT_TRUE(HasText("Scan meal pass"));
}

// Reaches the sub-screen from an order instead of the list's button, so the customer is known
// beforehand and the search is left out.
TEST_F(ScheduledViewTest, VerifyCollectionOpensForTheOrderAndTheBannerLeavesIt) {
  json entry = json::parse(testing::EntryJSON("m1", "2026-03-01T10:00:00Z"));
  // Ties the order to a meal-plan occurrence. The same JSON serves as list row and as detail,
  // since the test goes through both.
  entry["scheduled_commerce"] = {{"occurrence_id", "occ-1"}, {"execution_status", "ready"}};
  orders_->AddEntry("7", entry.dump());
  orders_->SetDetail("7", "m1", entry.dump());
  Frame();
  Settle();
  Click("R-m1");
  Frame();
  Settle();
  Click("Verify collection");
  Frame();
  Settle();
  EXPECT_TRUE(HasText("Collecting order #R-m1 for Ada Obi"));
  EXPECT_TRUE(HasText("Scan their pass to confirm it's them."));
  EXPECT_TRUE(HasText("Using order #R-m1."));
  EXPECT_FALSE(HasText("Find customer")) << "the order names the plan";

  // The window's banner opens an order: the sub-screen gives way.
  ASSERT_THAT(
      bus_->Publish(base::Background(), io::kTopicOpenEntryRequested, io::OpenEntryPayload{"m1"}),
      IsOk());
  // The request is picked up while drawing, so the poll draws frames instead of just waiting.
  ASSERT_TRUE(Eventually([&] {
    Frame();
    return !panel_->Scheduled().open;
  }));
  Settle();
  EXPECT_TRUE(HasText("Verify collection"));
}

// Covers two things crossing: a send is still running when another order is asked for. The
// sub-screen has to wait for the answer, then close, and the refusal has to show somewhere that
// outlives it.
TEST_F(ScheduledViewTest, AnActionAnsweredAfterTheBannerAskedForAnOrderReachesTheNoticeBoard) {
  json entry = json::parse(testing::EntryJSON("m1", "2026-03-01T10:00:00Z"));
  orders_->AddEntry("7", entry.dump());
  orders_->SetDetail("7", "m1", entry.dump());
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  OpenFromList();
  panel_->Scheduled().code.SetText("123456");
  Click("Check pass");
  Frame();
  Settle();
  ASSERT_TRUE(panel_->Scheduled().resolution.has_value());

  // The cloud holds the send until the test lets it refuse.
  std::promise<void> answer;
  // A shared_future can be copied into the handler and waited on from there, even though the
  // lambda's captures are const.
  std::shared_future<void> answered = answer.get_future().share();
  cloud_->Handle("POST", "/v1/api/plans/7/occurrences/occ-1/actions/release/",
                 [answered](const ::viza::testing::fakecloud::RecordedRequest&) {
                   // The limit lets the handler finish by itself should the promise stay unset.
                   answered.wait_for(60s);
                   return Reply::JSON(409, R"({"code": "version_conflict"})");
                 });
  // Releases the handler when the test body ends, including an early return from a failed ASSERT,
  // and so before TearDown. On the normal path the promise is already set, and a second set_value
  // throws future_error; it is caught because an exception leaving a destructor would end the
  // process.
  struct release {
    std::promise<void>& p;
    ~release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaseOnExit{answer};
  ClickFirst("Send to kitchen");
  Frame();
  ASSERT_TRUE(panel_->Scheduled().busy());
  ASSERT_THAT(
      bus_->Publish(base::Background(), io::kTopicOpenEntryRequested, io::OpenEntryPayload{"m1"}),
      IsOk());
  // The bus hands the request over on its own thread.
  ASSERT_TRUE(Eventually(
      [&] {
        Frame();
        // leaving records the request while the send is busy; open stays true until the answer is
        // in.
        return panel_->Scheduled().leaving;
      },
      60s));
  Frame();
  EXPECT_TRUE(panel_->Scheduled().open) << "kept while the send runs";
  Keep("busy-banner-asked");

  answer.set_value();
  Settle();
  Frame();
  EXPECT_FALSE(panel_->Scheduled().open);
  EXPECT_TRUE(HasText("R-m1")) << "the order asked for";
  // The refusal goes to the frame's notices because the sub-screen that would have shown it has
  // closed. Its source names the action and the customer, as the staff member is by now looking at
  // a different order.
  const std::vector<gui::Notice> notices = frame_.Notices().Pending();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Source, "Send to kitchen \u00b7 Ada Obi");
  EXPECT_EQ(notices[0].Text,
            "Someone else just changed this meal. Tap Check again to see the latest.");
  EXPECT_TRUE(notices[0].Problem);
  Keep("banner-order-after-send");
}

// Follows one action through an unclear failure: 503 leaves it pending, a first Retry fails again,
// a second succeeds. Unlike the 409 in the test above, a 503 doesn't say whether the action took
// effect.
TEST_F(ScheduledViewTest, CustomerStateAndAPendingActionWithRetry) {
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  OpenFromList();
  // Typed with a space in the middle; the check goes through just as with "123456".
  panel_->Scheduled().code.SetText("123 456");
  Click("Check pass");
  Frame();
  Settle();
  // The values come from Pass and Occ: 11:00Z to 12:00Z is 12:00 to 13:00 in Lagos (UTC+1), the
  // Counter's 12:30Z becomes 13:30, "2.000" loses its zeros, and 1500.00 NGN gains the naira sign
  // and a thousands comma.
  for (const char* t :
       {"Ada Obi", "Next customer", "Check again", "Not sent to the kitchen yet \u00b7 1 meal left",
        "Tue 7 May, 12:00\u201313:00 WAT \u00b7 Front counter",
        "2 plate \u00b7 Jollof rice \u00b7 No allergens declared", "Extra: Plantain",
        "\u20a61,500.00 still to pay before handover.", "Kitchen is full", "Send to kitchen",
        "Meals on this pass", "Walk-in: send a meal to the kitchen now", "Selected \u00b7 Counter",
        "Drive-through \u00b7 Gate 2", "Customer is happy to wait until about 13:30"}) {
    EXPECT_TRUE(HasText(t)) << t;
  }
  // The exception code is listed once although it is a blocker too.
  EXPECT_EQ(components::TextsOf(fr_, "The customer's payment is still going through.").size(), 1u);
  Keep("customer");

  // Choosing the other channel moves the ready time and clears the wait.
  Click("Drive-through \u00b7 Gate 2");
  Frame();
  Frame();
  // channel is a position in the pass's channel list, not an id: Drive-through has id 6 but index
  // 1.
  EXPECT_EQ(panel_->Scheduled().channel, 1);

  plans_->SetActionReply(Reply::JSON(503, R"({"detail": "upstream busy"})"));
  ClickFirst("Send to kitchen");  // the meal's, above the walk-in's
  Frame();
  Settle();
  Frame();
  EXPECT_TRUE(HasText("Not confirmed yet: Send to kitchen \u00b7 Ada Obi"));
  EXPECT_TRUE(HasText("The server didn't answer. Retry is safe: it never repeats the action."));
  EXPECT_TRUE(HasText("No answer from the server yet."));
  Keep("pending");
  // One request so far: the panel doesn't resend by itself but waits for Retry.
  ASSERT_EQ(plans_->Actions().size(), 1u);

  Click("Retry");
  Frame();
  Settle();
  Frame();
  ASSERT_EQ(plans_->Actions().size(), 2u);
  // Retry repeats the recorded action unchanged, which is what lets the server recognise it as the
  // same one.
  EXPECT_EQ(plans_->Actions()[1], plans_->Actions()[0]);

  plans_->SetActionReply(Reply::JSON(200, R"({"id": "occ-1", "execution_status": "queued"})"));
  Click("Retry");
  Frame();
  Settle();
  Frame();
  EXPECT_FALSE(HasText("Retry"));
  EXPECT_TRUE(HasText("Sent to the kitchen"));
  EXPECT_FALSE(HasText("Walk-in: send a meal to the kitchen now")) << "until Check again";
  EXPECT_FALSE(HasText("Meals on this pass"));

  ClickFirst("Next customer");
  Frame();
  Frame();
  EXPECT_TRUE(HasText("Scan the pass"));
}

// Draws set states through LayoutScheduledPreview, with no pass checked and no answer from the
// cloud awaited.
TEST_F(ScheduledViewTest, PreviewsOfBannersPendingActionsAndMatches) {
  // The label "Check in" is worked out from the path's last part, check-in. No customer is given,
  // so the pending line ends there and the banner says "the customer".
  auto [req, st] = io::NewScheduledRequest("uid-1", "7", "occurrences/occ-1/actions/check-in",
                                           json{{"idempotency_key", "k"}});
  ASSERT_THAT(st, IsOk());
  panel_->PreviewScheduledState("Pass checked. Nothing has been charged or handed over yet.", "",
                                components::ToneInfo, {req}, "A17", "");
  fr_.Frame([&](gui::Context& ctx) { return panel_->LayoutScheduledPreview(ctx, th_); });
  EXPECT_TRUE(HasText("Not confirmed yet: Check in"));
  EXPECT_TRUE(HasText("Retry"));
  EXPECT_TRUE(HasText("Collecting order #A17 for the customer"));
  EXPECT_TRUE(HasText("Pass checked. Nothing has been charged or handed over yet."));

  io::PlanSubscriber s{.ID = "sub-1",
                       .Customer = io::PlanCustomer{1, "Ada Obi", "+234 801 234 4567"},
                       .PlanName = "Lunch",
                       .AvailableUnits = 1};
  panel_->PreviewScheduledMatches("4567", {s});
  fr_.Frame([&](gui::Context& ctx) { return panel_->LayoutScheduledPreview(ctx, th_); });
  // The phone is cut to its last four digits: "+234 801 234 4567" shows as three dots and 4567.
  EXPECT_TRUE(HasText(
      "Selected \u00b7 Ada Obi \u00b7 \u2022\u2022\u20224567 \u00b7 Lunch \u00b7 1 meal left"));
  // A17 was set by the earlier preview call and not by this one, so the second preview builds on
  // the first's state.
  EXPECT_TRUE(HasText("Use order #A17 instead"));
}

// Holds the send open to look at the header while busy, then lets it answer and checks that the
// same button takes input again.
TEST_F(ScheduledViewTest, WhileBusyNextCustomerStaysGreyedBesideTheSpinner) {
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  OpenFromList();
  panel_->Scheduled().code.SetText("123456");
  Click("Check pass");
  Frame();
  Settle();
  ASSERT_TRUE(panel_->Scheduled().resolution.has_value());

  // The action is held by the cloud until the test lets it answer.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  cloud_->Handle("POST", "/v1/api/plans/7/occurrences/occ-1/actions/release/",
                 [answered](const ::viza::testing::fakecloud::RecordedRequest&) {
                   // Waits without a limit. If a failed ASSERT leaves the test early, destroying
                   // the promise makes the future ready, so the handler still returns.
                   answered.wait();
                   return Reply::JSON(200, R"({"id": "occ-1", "execution_status": "queued"})");
                 });
  ClickFirst("Send to kitchen");
  Frame();
  ASSERT_TRUE(panel_->Scheduled().busy());
  Frame();
  EXPECT_FALSE(HasText("Check again"));
  ASSERT_TRUE(HasText("Next customer"));
  const gui::RectF next = components::TextBounds(fr_, "Next customer");
  // Looks for an accent-coloured stroke that ends left of the label and overlaps it in height.
  // With the label at x 900 to 1000, y 20 to 40, an arc at x 860 to 880, y 22 to 38 counts; one at
  // y 50 to 70 does not.
  bool spinner = false;
  for (const auto& st : fr_.Strokes()) {
    if (st.Color != components::Accent) continue;
    spinner = spinner || (st.Bounds.Max.X <= next.Min.X && st.Bounds.Min.Y < next.Max.Y &&
                          st.Bounds.Max.Y > next.Min.Y);
  }
  EXPECT_TRUE(spinner) << "the spinner's arc, on the header row left of Next customer";
  // Greyed: the pointer over it brings no hover shade, as it takes no input.
  auto shadedUnderPointer = [&](const gui::RectF& label) {
    const gui::PointF at{(label.Min.X + label.Max.X) / 2, (label.Min.Y + label.Max.Y) / 2};
    fr_.Move(at);
    Frame();
    for (const auto& f : fr_.FillsOf(components::ButtonShade(gui::Color{}))) {
      if (f.Bounds.Min.X <= at.X && at.X <= f.Bounds.Max.X && f.Bounds.Min.Y <= at.Y &&
          at.Y <= f.Bounds.Max.Y) {
        return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(shadedUnderPointer(next));
  // Confirms that the header was examined while the send was still held, not after it had ended.
  EXPECT_TRUE(panel_->Scheduled().busy());
  Keep("busy-header");

  answer.set_value();
  Settle();
  Frame();
  EXPECT_FALSE(panel_->Scheduled().busy());
  EXPECT_TRUE(HasText("Check again"));
  EXPECT_TRUE(HasText("Sent to the kitchen"));
  // Measured afresh, as the header now holds "Check again" too and the bounds taken while busy may
  // no longer fit.
  auto shown = components::TextsOf(fr_, "Next customer");
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shadedUnderPointer(shown[0].Bounds)) << "the header's, taking input again";
}

}  // namespace
}  // namespace viza::ui::incoming_screen::scheduled_view_test
