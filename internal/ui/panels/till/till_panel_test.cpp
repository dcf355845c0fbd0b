/*
 * Drives the till screen against a fake cloud and checks three things together: the text drawn,
 * the requests that reached the server and the panel's own state. Tests click labels as staff
 * would, let the running tasks answer and be applied, then look at the view, the error message and
 * the bodies sent. Answers take effect on the frame, so a test has to settle or drain before it
 * reads their result. For the cases about timing, a route can be held open while the test clicks
 * elsewhere, and is answered later.
 */
#include "internal/ui/panels/till/till_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/storetime/storetime.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/panels/till/till_fixture_test.h"

namespace viza::ui::till::till_panel_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ShiftJSON;
using ::testing::StartsWith;
using ::viza::testing::fakecloud::Reply;

// Builds on the shared fixture, which supplies the panel, the frame and the fake cloud, and adds
// the way into the open form and a means of delaying one route's answer.
class TillPanelTest : public testing::TillFixture {
 protected:
  // The open form entered from the home view, its registers fetched.
  void EnterOpenForm() {
    // The home button and the form's submit button carry the same label, so this must be called
    // from the home view; with the form already showing, the click would submit it.
    Click("Open Shift");
    // Settling comes before any typing by the caller: the registers' answer puts the first
    // register's default float in the field and would overwrite text entered earlier.
    Settle();
    ASSERT_EQ(panel_->View(), "open");
  }
  // An answer the route waits for; a failing test that never gives one
  // still lets the server stop.
  struct Held {
    std::promise<Reply> answer;
    // A promise takes one value and throws on a second, so this flag stops the destructor from
    // answering again after Give.
    bool given = false;
    void Give(Reply r) {
      given = true;
      answer.set_value(std::move(r));
    }
    ~Held() {
      // Answering here makes a handler blocked in get() return a plain 503. Destroying the promise
      // without a value would instead make get() throw on the server's side.
      if (!given) answer.set_value(Reply::JSON(503, "{}"));
    }
  };
  // Replaces the route with a handler that blocks until Give. The future is a shared one because
  // get() on it may be called repeatedly, so a repeated request would receive the same answer and
  // still be counted, instead of failing on a spent future.
  std::unique_ptr<Held> Hold(const char* method, std::string path) {
    auto h = std::make_unique<Held>();
    auto f = std::make_shared<std::shared_future<Reply>>(h->answer.get_future().share());
    cloud_->Handle(method, std::move(path),
                   [f](const ::viza::testing::fakecloud::RecordedRequest&) { return f->get(); });
    return h;
  }
};

TEST_F(TillPanelTest, FirstLoadShowsLoadingThenTheEmptyHomeWithoutAShift) {
  // A single frame starts the load but does not apply its answer, which leaves the loading state
  // to be checked before Settle.
  Frame();
  EXPECT_TRUE(panel_->Loading());
  EXPECT_TRUE(HasText("Loading recent shifts\u2026"));
  Settle();
  EXPECT_FALSE(panel_->Loading());
  for (const char* s :
       {"CASH CONTROL", "Till", "Open, monitor, and close the active cash shift.", "Refresh",
        "No active shift", "Open a shift to start accepting cash payments.", "Open Shift",
        "Recent shifts", "Review cash shifts completed on this terminal.", "No recent shifts",
        "Completed shifts will appear here after you close a register."}) {
    EXPECT_TRUE(HasText(s)) << s;
  }
  EXPECT_FALSE(HasText("Loading recent shifts\u2026"));
  // The current shift and the history each ask for the list.
  EXPECT_EQ(Requests("GET", kMyShiftsPath), 2u);

  // Shown again: one more load; "Refresh" loads too.
  panel_->Refresh();
  // Refresh() itself sends nothing; the next frame starts the load. Each load makes two requests
  // to the same path, hence the totals 2, 4 and 6.
  Frame();
  Settle();
  EXPECT_EQ(Requests("GET", kMyShiftsPath), 4u);
  Click("Refresh");
  Settle();
  EXPECT_EQ(Requests("GET", kMyShiftsPath), 6u);
}

// The status is compared exactly and the list is searched in order: from CLOSED s-1, OPEN s-2,
// OPEN s-3 the current shift is s-2, while a lower-case "open" gives none. The history keeps every
// row whatever its status.
TEST_F(TillPanelTest, OnlyAnExactlyOpenShiftIsCurrentAndTheFirstOfTwo) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> shifts;
    std::optional<std::string> current;
  } cases[] = {
      {"two open",
       {ShiftJSON("s-1", "CLOSED", "0.00", "BALANCED"), ShiftJSON("s-2", "OPEN"),
        ShiftJSON("s-3", "OPEN")},
       "s-2"},
      {"lower-case open", {ShiftJSON("s-4", "open")}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetShifts(c.shifts);
    panel_->Refresh();
    Frame();
    Settle();
    ASSERT_EQ(panel_->CurrentShift().has_value(), c.current.has_value());
    EXPECT_EQ(panel_->MyShifts().size(), c.shifts.size());
    if (c.current) {
      EXPECT_EQ(panel_->CurrentShift()->ID, *c.current);
      for (const char* s : {"Shift Active", "Register: R1", "Expected: \u20a645,000.00",
                            "Float: \u20a620,000.00", "Safe Drop", "Close Shift"}) {
        EXPECT_TRUE(HasText(s)) << s;
      }
    } else {
      EXPECT_TRUE(HasText("No active shift"));
    }
  }
}

TEST_F(TillPanelTest, AFailedCurrentShiftCallStillListsTheOpenShift) {
  const std::string list = nlohmann::json{{"results", {ShiftJSON("s-1", "OPEN")}}}.dump();
  // The two replies are used in order, so this relies on the current-shift call going out before
  // the history call: the first gets the 500 and the second the list. Swapping those calls in the
  // panel would swap which one fails here.
  cloud_->Script("GET", kMyShiftsPath,
                 {Reply::JSON(500, R"({"detail":"boom"})"), Reply::JSON(200, list)});
  Home();
  EXPECT_FALSE(panel_->CurrentShift().has_value());
  EXPECT_TRUE(HasText("No active shift"));
  EXPECT_TRUE(HasText("Register R1 \u00b7 OPEN"));
  EXPECT_FALSE(logs_.Named("failed to get current shift").empty());
  // Neither failure is shown to staff.
  EXPECT_FALSE(HasText("Till action failed"));

  // A failed list keeps the rows it had.
  cloud_->Respond("GET", kMyShiftsPath, Reply::JSON(500, R"({"detail":"boom"})"));
  Click("Refresh");
  Settle();
  EXPECT_EQ(panel_->MyShifts().size(), 1u);
  EXPECT_FALSE(logs_.Named("failed to list my shifts").empty());
}

TEST_F(TillPanelTest, EnteringTheOpenFormPutsTheFirstRegistersFloatInTheField) {
  Home();
  panel_->FloatField().Editor.SetText("typed");
  EnterOpenForm();
  EXPECT_EQ(panel_->FloatField().Text(), "20000.00");
  EXPECT_TRUE(HasText("Select Register"));
  EXPECT_TRUE(HasText("R1"));
  EXPECT_TRUE(HasText("R2"));
  // Another pill leaves the field as it is.
  panel_->FloatField().Editor.SetText("12.5");
  // Picking a register changes the index that will be submitted but not the text; the default
  // float is applied when the register list arrives, not on selection.
  Click("R2");
  EXPECT_EQ(panel_->SelectedRegister(), 1);
  EXPECT_EQ(panel_->FloatField().Text(), "12.5");

  // Entered again: the register list is fetched again and the default
  // replaces the text once more; a first register without one leaves it.
  Click("Cancel");
  EXPECT_EQ(panel_->View(), "home");
  EnterOpenForm();
  EXPECT_EQ(panel_->SelectedRegister(), 0);
  EXPECT_EQ(panel_->FloatField().Text(), "20000.00");
  till_->SetRegisters("7", R"([{"id":"reg-3","register_number":"R3"}])");
  panel_->FloatField().Editor.SetText("kept");
  Click("Cancel");
  EnterOpenForm();
  EXPECT_EQ(panel_->FloatField().Text(), "kept");
  // One fetch for each of the three entries to the form; the list is not kept from one entry to
  // the next.
  EXPECT_EQ(Requests("GET", "/v1/api/cash-registers/7/"), 3u);
}

// Covers the number format accepted for the float: surrounding spaces are dropped, exponents are
// read and zero is allowed, so " 12.5 " is sent as "12.50" and "1e3" as "1000.00". Grouping
// commas, a currency sign, hex, negatives and a third decimal place are refused, not rounded or
// repaired.
TEST_F(TillPanelTest, TheOpeningFloatIsReadStrictlyAndSentWithTwoPlaces) {
  struct Case {
    const char* typed;
    const char* sent;  // null: refused
  } cases[] = {
      {"", nullptr},      {"1,000", nullptr}, {"\u20a650", nullptr}, {"inf", nullptr},
      {"NaN", nullptr},   {"0x10", nullptr},  {"1e400", nullptr},    {"12.5.1", nullptr},
      {"1e308", nullptr}, {"-5", nullptr},    {"0.125", nullptr},    {" 12.5 ", "12.50"},
      {"1e3", "1000.00"}, {"0", "0.00"},
  };
  // Each accepted case opens a shift on the one register: the cloud's answer
  // is fixed, so the register never counts as taken.
  cloud_->Respond("POST", kOpenPath, Reply::JSON(201, ShiftJSON("s-new", "OPEN").dump()));
  Home();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EnterOpenForm();
    const size_t posts = Requests("POST", kOpenPath);
    panel_->FloatField().Editor.SetText(c.typed);
    Click("Open Shift");
    Settle();
    if (c.sent == nullptr) {
      EXPECT_THAT(panel_->ErrorMessage(), ::testing::StartsWith("Invalid opening float amount: "));
      EXPECT_TRUE(HasText(panel_->ErrorMessage()));
      EXPECT_EQ(panel_->View(), "open");
      EXPECT_EQ(Requests("POST", kOpenPath), posts);
    } else {
      // The register is reg-1 in each accepted case because entering the form selects the first
      // one again.
      EXPECT_EQ(LastBody("POST", kOpenPath),
                (nlohmann::json{{"cash_register_id", "reg-1"}, {"opening_float", c.sent}}));
      EXPECT_EQ(panel_->View(), "home");
      EXPECT_EQ(panel_->FloatField().Text(), c.typed) << "the field keeps its text";
      continue;
    }
    // A refusal leaves the form open, so it has to be left before the next case; otherwise
    // EnterOpenForm's click would land on the submit button.
    Click("Cancel");
  }
}

TEST_F(TillPanelTest, WithoutRegistersTheFormSaysSoAndSubmitAsksForOne) {
  till_->SetRegisters("7", "[]");
  Home();
  panel_->FloatField().Editor.SetText("50");
  EnterOpenForm();
  EXPECT_TRUE(HasText("No registers found. Please set up registers in the Vuzur."));
  EXPECT_EQ(panel_->FloatField().Text(), "50");
  Click("Open Shift");
  EXPECT_EQ(panel_->ErrorMessage(), "Please select a register");
  EXPECT_TRUE(HasText("Please select a register"));
  // Gives a wrongly started submission time to reach the server, so that the zero below means none
  // was sent.
  Settle();
  EXPECT_EQ(Requests("POST", kOpenPath), 0u);

  // A failed fetch says why under the form.
  cloud_->Respond("GET", "/v1/api/cash-registers/7/", Reply::JSON(503, R"({"detail":"down"})"));
  Click("Cancel");
  EnterOpenForm();
  EXPECT_THAT(panel_->ErrorMessage(), StartsWith("Failed to load registers: list registers: "));
}

TEST_F(TillPanelTest, AnOpenedShiftBecomesCurrentAndAFailedOneKeepsTheForm) {
  Home();
  EnterOpenForm();
  // The second register is picked so that a selection reset to the default, index 0, would show
  // after the failure.
  Click("R2");
  panel_->FloatField().Editor.SetText("12.5");
  cloud_->Respond("POST", kOpenPath,
                  Reply::JSON(400, R"({"detail":"This register already has an open shift."})"));
  Click("Open Shift");
  Settle();
  EXPECT_EQ(panel_->View(), "open");
  EXPECT_EQ(panel_->SelectedRegister(), 1);
  EXPECT_EQ(panel_->FloatField().Text(), "12.5");
  EXPECT_THAT(panel_->ErrorMessage(), StartsWith("open shift: "));
  EXPECT_THAT(panel_->ErrorMessage(), HasSubstr("This register already has an open shift."));
  EXPECT_TRUE(HasText(panel_->ErrorMessage()));
  EXPECT_EQ(LastBody("POST", kOpenPath),
            (nlohmann::json{{"cash_register_id", "reg-2"}, {"opening_float", "12.50"}}));

  // Succeeds next time: home, the returned shift current until the reload.
  till_.reset();
  // A fresh fake takes over the routes, so the fixed 400 no longer answers and the shift it opens
  // is listed on reload. The old one is destroyed first; plain assignment would destroy it after
  // the new one had been built.
  till_ = std::make_unique<::viza::testing::fakecloud::FakeTill>(*cloud_);
  till_->SetRegisters("7", testing::kRegisters);
  Click("Open Shift");
  Settle();
  EXPECT_EQ(panel_->View(), "home");
  EXPECT_EQ(panel_->ErrorMessage(), "");
  // The reload finds the shift the cloud just opened.
  ASSERT_TRUE(panel_->CurrentShift().has_value());
  EXPECT_EQ(panel_->CurrentShift()->ID, "shift-1");
  EXPECT_TRUE(HasText("Shift Active"));
}

TEST_F(TillPanelTest, ClosingSendsTheCountAndTrimmedNotesAndEmptiesTheForm) {
  SetShifts({ShiftJSON("s-1", "OPEN")});
  Home();
  const std::string closePath = "/v1/api/cash-shifts/7/s-1/close/";
  // The reply is fixed and the list still reports s-1 as OPEN, so the reload after an accepted
  // close finds it current again and the next case can close it once more.
  cloud_->Respond("POST", closePath,
                  Reply::JSON(200, ShiftJSON("s-1", "CLOSED", "0.00", "BALANCED").dump()));
  struct Case {
    const char* count;
    const char* notes;
    nlohmann::json body;  // null: refused
  } cases[] = {
      {"", "", nullptr},
      {"1,000", "", nullptr},
      {"0", "   ", {{"total", "0.00"}}},
      {"212.345", "", nullptr},
      {"212.35", "  short by 5 ", {{"total", "212.35"}, {"shift_notes", "short by 5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Click("Close Shift");
    ASSERT_EQ(panel_->View(), "close");
    EXPECT_FALSE(HasText("Expected: \u20a645,000.00")) << "the form shows no figures";
    panel_->CountField().Editor.SetText(c.count);
    panel_->NotesField().Editor.SetText(c.notes);
    // Counted per case because accepted ones add to the total: when "212.345" is refused, the
    // earlier "0" has already made one post, and the count must stay at 1.
    const size_t posts = Requests("POST", closePath);
    // The same label again, this time the form's submit button. Blank notes are left out of the
    // body altogether, while a count of zero is valid and goes out as "0.00".
    Click("Close Shift");
    Settle();
    if (c.body.is_null()) {
      EXPECT_THAT(panel_->ErrorMessage(), ::testing::StartsWith("Invalid cash count amount: "));
      EXPECT_EQ(Requests("POST", closePath), posts);
      EXPECT_EQ(panel_->CountField().Text(), c.count);
      Click("Cancel");
      continue;
    }
    EXPECT_EQ(LastBody("POST", closePath), c.body);
    EXPECT_EQ(panel_->View(), "home");
    EXPECT_EQ(panel_->CountField().Text(), "");
    EXPECT_EQ(panel_->NotesField().Text(), "");
  }
}

// Unlike the opening float and the closing count, a drop of zero is refused. A third decimal place
// is refused too: "2.675" sends nothing, while "2.68" goes out as typed.
TEST_F(TillPanelTest, ASafeDropMustBeAboveZeroAndSendsItsNotes) {
  SetShifts({ShiftJSON("s-1", "OPEN")});
  cloud_->Respond("POST", kDropPath, Reply::JSON(201, R"({"id":"d-1","amount":"50.00"})"));
  Home();
  struct Case {
    const char* amount;
    const char* notes;
    nlohmann::json body;  // null: refused
  } cases[] = {
      {"0", "", nullptr},
      {"-5", "", nullptr},
      {"\u20a650", "", nullptr},
      {"50",
       " to the safe ",
       {{"cash_shift_id", "s-1"}, {"amount", "50.00"}, {"notes", "to the safe"}}},
      {"2.675", "", nullptr},
      {"2.68", "\t", {{"cash_shift_id", "s-1"}, {"amount", "2.68"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    Click("Safe Drop");
    ASSERT_EQ(panel_->View(), "safedrop");
    panel_->DropAmountField().Editor.SetText(c.amount);
    panel_->DropNotesField().Editor.SetText(c.notes);
    const size_t posts = Requests("POST", kDropPath);
    Click("Record Drop");
    Settle();
    if (c.body.is_null()) {
      EXPECT_THAT(panel_->ErrorMessage(), ::testing::StartsWith("Invalid drop amount: "));
      EXPECT_TRUE(HasText(panel_->ErrorMessage()));
      EXPECT_EQ(Requests("POST", kDropPath), posts);
      Click("Cancel");
      // Leaving the form clears its error, so a refused amount does not turn up in the home
      // banner.
      EXPECT_EQ(panel_->ErrorMessage(), "");
      continue;
    }
    EXPECT_EQ(LastBody("POST", kDropPath), c.body);
    EXPECT_EQ(panel_->View(), "home");
    EXPECT_EQ(panel_->DropAmountField().Text(), "");
    EXPECT_EQ(panel_->DropNotesField().Text(), "");
  }
}

// The click raises `loading` on the frame, so a second click before the
// answer sends nothing; the answer, arriving after "Cancel", shows on the
// home view beside Refresh and moves no button or history row.
TEST_F(TillPanelTest, ASubmissionRunsOnceAndALateFailureShowsInTheHomeBanner) {
  // A closed shift puts a row in the history, giving the layout comparison below something under
  // the banner that could move.
  SetShifts({ShiftJSON("s-1", "CLOSED")});
  Home();
  EnterOpenForm();
  auto held = Hold("POST", kOpenPath);
  Click("Open Shift");
  // Read straight after the click, without settling: the busy state has to be up before the
  // request is answered, or the second click could send again.
  EXPECT_TRUE(panel_->Loading());
  EXPECT_TRUE(HasText("Opening..."));
  Click("Opening...");
  Click("Cancel");
  EXPECT_EQ(panel_->View(), "home");
  // Collects the bounds of the frame's input areas, so two layouts can be compared by where they
  // can be clicked.
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  const auto before = areas();
  // Makes sure the submission has reached the server before it is answered, so that this is a late
  // answer to a request under way.
  ASSERT_TRUE(cloud_->WaitForRequest("POST", kOpenPath, 30s).has_value());
  held->Give(Reply::JSON(400, R"({"detail":"Register is closed."})"));
  Settle();
  EXPECT_EQ(Requests("POST", kOpenPath), 1u);
  EXPECT_EQ(panel_->View(), "home");
  EXPECT_FALSE(panel_->Loading());
  EXPECT_TRUE(HasText("Till action failed"));
  EXPECT_TRUE(HasText(panel_->ErrorMessage()));
  EXPECT_EQ(areas(), before) << "a button or history row moved when the failure showed";
  ASSERT_FALSE(components::TextsOf(fr_, "Open Shift").empty());
  // Y grows downwards, so a smaller bottom edge than the other's top edge means the banner lies
  // wholly above.
  EXPECT_LT(components::TextsOf(fr_, "Till action failed")[0].Bounds.Max.Y,
            components::TextsOf(fr_, "Open Shift")[0].Bounds.Min.Y)
      << "the failure is not above the shift card";
  EXPECT_THAT(panel_->ErrorMessage(), HasSubstr("Register is closed."));
  // A load clears it.
  Click("Refresh");
  Settle();
  EXPECT_FALSE(HasText("Till action failed"));
}

TEST_F(TillPanelTest, HistoryRowsBadgesAndTheDetail) {
  // Staff read the store's clock: Lagos is an hour ahead of the cloud's UTC.
  ASSERT_TRUE(storetime::SetLocation("Africa/Lagos").ok());
  // The zone is shared beyond this test, so it is restored by a destructor, which also runs when
  // an ASSERT returns early.
  struct ResetZone {
    ~ResetZone() { storetime::ResetForTesting(); }
  } resetZone;
  // Lower-case "over" with a variance of 0.00 must still read as Balanced. The opening time is cut
  // short so that it cannot be converted to the store's clock and is shown as received.
  nlohmann::json noRegister = ShiftJSON("s-4", "CLOSED", "0.00", "over");
  noRegister.erase("cash_register");
  noRegister["opened_at"] = "2026-03-07T08:0";  // 15 characters: whole
  SetShifts({ShiftJSON("s-1", "OPEN", "5.00", "OVER"),
             ShiftJSON("s-2", "CLOSED", "1500.00", "OVER"),
             ShiftJSON("s-3", "CLOSED", "-250.50", "SHORT"), noRegister});
  Home();
  struct Badge {
    const char* text;
    gui::Color color;
  } badges[] = {{"Over \u20a61,500.00", components::Warning},
                {"Short \u20a6250.50", components::Danger},
                {"Balanced", components::Success}};
  for (const Badge& b : badges) {
    SCOPED_TRACE(b.text);
    auto t = components::TextsOf(fr_, b.text);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].Color, b.color);
  }
  EXPECT_FALSE(HasText("Over \u20a65.00")) << "an open shift has no badge";
  // Three rows opened at 08:00 UTC read 09:00 in Lagos; the fourth is the one with the cut-off
  // time.
  EXPECT_EQ(components::TextsOf(fr_, "2026-03-07 09:00").size(), 3u);
  EXPECT_TRUE(components::TextsOf(fr_, "2026-03-07 08:00").empty()) << "not the cloud's UTC";
  EXPECT_TRUE(HasText("2026-03-07T08:0"));
  EXPECT_TRUE(HasText("CLOSED")) << "without a register the status alone";

  Click("Register R1 \u00b7 OPEN");
  ASSERT_EQ(panel_->View(), "detail");
  for (const char* s : {"\u2190 Back", "Shift Details", "Status", "OPEN", "Opened", "Opening Float",
                        "Expected Cash", "Total Sales", "Total Safe Drops", "Variance (OVER)"}) {
    EXPECT_TRUE(HasText(s)) << s;
  }
  EXPECT_FALSE(HasText("Closed"));
  EXPECT_FALSE(HasText("Counted Cash"));

  // A reload while the detail shows leaves its record alone.
  SetShifts({});
  // Going back does not load, so the rows from the first load are still there to click although
  // the cloud's list is now empty.
  Click("\u2190 Back");
  EXPECT_EQ(panel_->View(), "home");
  Click("Short \u20a6250.50");
  ASSERT_EQ(panel_->View(), "detail");
  // The view changes to home within Refresh() itself, before any frame; the rows go once the load
  // that follows has been applied.
  panel_->Refresh();
  EXPECT_EQ(panel_->View(), "home");
  Frame();
  Settle();
  EXPECT_TRUE(HasText("No recent shifts"));
}

TEST_F(TillPanelTest, WithoutAStoreEveryCallFailsWithTheServicesText) {
  state_->Clear();
  Home();
  EXPECT_TRUE(HasText("No active shift"));
  EXPECT_FALSE(logs_.Named("failed to get current shift").empty());
  EnterOpenForm();
  EXPECT_THAT(panel_->ErrorMessage(), StartsWith("Failed to load registers: "));
  EXPECT_TRUE(HasText(panel_->ErrorMessage()));
  // The call fails before any request is made, so the message comes from the service and not from
  // the cloud.
  EXPECT_EQ(Requests("GET", "/v1/api/cash-registers/7/"), 0u);
}

// Cancel and Refresh while a submission is still waiting for its answer do
// not give the form back: opening it again offers no second submit, so a
// slow open is never sent twice.
TEST_F(TillPanelTest, CancelThenRefreshKeepsASlowSubmissionBusy) {
  Home();
  EnterOpenForm();
  auto held = Hold("POST", kOpenPath);
  Click("Open Shift");
  ASSERT_TRUE(cloud_->WaitForRequest("POST", kOpenPath, 30s).has_value());
  Click("Cancel");
  Click("Refresh");
  // The refresh's load answers while the submission still waits.
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    frame_.Drain();
    Frame();
    return Requests("GET", kMyShiftsPath) >= 2;
  }));
  Click("Open Shift");
  // Drained and drawn by hand because the held submission keeps the panel busy. The form is open
  // again, yet its button still shows the running submission's label, so the next click must send
  // nothing.
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    frame_.Drain();
    Frame();
    return panel_->View() == "open" && HasText("Opening...");
  }));
  Click("Opening...");
  // Set before the answer is released: success starts a reload, which has to find the shift in the
  // list for it to stay current.
  SetShifts({ShiftJSON("s-1", "OPEN")});
  held->Give(Reply::JSON(200, ShiftJSON("s-1", "OPEN").dump()));
  Settle();
  EXPECT_EQ(Requests("POST", kOpenPath), 1u);
  ASSERT_TRUE(panel_->CurrentShift());
  EXPECT_EQ(panel_->CurrentShift()->ID, "s-1");
}

TEST_F(TillPanelTest, AfterStopNothingStartsAndLateAnswersChangeNothing) {
  Home();
  EnterOpenForm();
  auto held = Hold("POST", kOpenPath);
  Click("Open Shift");
  ASSERT_TRUE(cloud_->WaitForRequest("POST", kOpenPath, 30s).has_value());
  held->Give(Reply::JSON(200, ShiftJSON("s-1", "OPEN").dump()));
  // Nothing drains the frame between the answer and this point, so the result has not been applied
  // when the panel goes away. Stop waits for the task, and the final drain then runs whatever it
  // posted without a panel to change.
  panel_->Stop();
  panel_.reset();
  frame_.Drain();  // what the task posted finds the screen gone
}

}  // namespace
}  // namespace viza::ui::till::till_panel_test
