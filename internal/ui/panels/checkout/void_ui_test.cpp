// The void dialog, the notice cards, the tab delete rules and the wording
// of void records, over records the void manager made against the fake
// cloud on a real database file.
#include "internal/ui/panels/checkout/void_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/testing/eventually.h"
#include "internal/ui/panels/checkout/void_screens_fixture_test.h"

namespace viza::ui::checkout::void_ui_test {
namespace {

using base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pointee;
using ::testing::SizeIs;
using ::viza::checkout::DraftTab;
using ::viza::checkout::voids::VoidPerson;
using ::viza::checkout::voids::VoidRecord;
using ::viza::checkout::voids::VoidTarget;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
namespace v = ::viza::checkout::voids;

// One cash refund of 20.00 NGN in status "required". That status is what makes a record owe money:
// OwedRefunds then gives one entry, and the card offers a return button instead of the clear
// button.
constexpr std::string_view kCashRequired =
    R"([{"payment_id":123,"method":"cash","amount":"20.00","currency":"NGN","status":"required"}])";

// The helpers make their records through the manager against the scripted cloud, so the wording
// tests start from records with real field values and edit from there. Both helpers call Open
// themselves; a test that wants another record calls TearDownManagerState in between, so that the
// next one starts with an empty till.
class VoidUITest : public VoidScreensFixture {
 protected:
  // A completed online void of the sale, as the manager keeps it.
  VoidRecord CompletedOrder() {
    Open();
    auto got = mgr_->RequestOrderVoid(ctx_, "wrong_items", "", Sale());
    // EXPECT rather than ASSERT, because a gtest ASSERT returns from a void function and this
    // helper returns a record. A failure here is reported and the calling test still goes on with
    // whatever came back.
    EXPECT_THAT(got.Status, IsOk());
    EXPECT_EQ(got.Record.Status, "completed");
    return OnlyRecord();
  }
  // A completed tab void of a tab labelled "Tab 1".
  VoidRecord CompletedTab() {
    Open();
    ParkTab("client:k1");
    auto tabs = tabs_.Tabs();
    // The size is only expected, not asserted, so the code below runs even when no tab was parked;
    // at(0) then throws instead of reading past the end of an empty list.
    EXPECT_THAT(tabs, SizeIs(1));
    auto got = mgr_->RequestTabVoid(ctx_, "customer_changed_mind", "", tabs.at(0));
    EXPECT_THAT(got.Status, IsOk());
    return got.Record;
  }
};

// Each case takes one of four real records (completed order, completed tab, order owing cash,
// order voided offline), changes the few fields that select a rule and compares the whole
// description. The number that starts a case name is the rule it belongs to, in the order the
// rules are tried.
TEST_F(VoidUITest, DescribeVoidFollowsTheTwelveRulesInOrder) {
  const VoidRecord order = CompletedOrder();
  TearDownManagerState();
  const VoidRecord tab = CompletedTab();
  // These two values are asserted because the expected tab texts are built on them: the kind picks
  // the "Cancel" wording and the number gives the subject "Tab 1".
  ASSERT_EQ(tab.Kind, "tab");
  ASSERT_EQ(tab.OrderNumber, "Tab 1");
  TearDownManagerState();
  // Must come after the first order and before this one: the plain order record has to owe
  // nothing, or the "9 completed order" case would get the rule 10 text and lose its clear button.
  voids_->SetNewRefunds(std::string(kCashRequired));
  const VoidRecord owing = CompletedOrder();
  ASSERT_THAT(owing.OwedRefunds(), SizeIs(1));
  TearDownManagerState();
  // Online once, so that the cashier's shift start is known offline.
  Open();
  mgr_->EvaluatePolicy(ctx_, Sale());
  offline_ = true;
  ASSERT_THAT(mgr_->RequestOrderVoid(ctx_, "wrong_items", "", Sale()).Status, IsOk());
  const VoidRecord offlineSelf = OnlyRecord();
  // The offline cases need this exact start: voided on the till, not merely asked for. Had the
  // policy treated the sale as needing approval, the phase would differ and the owed cash line
  // would be missing from the expected text.
  ASSERT_EQ(offlineSelf.Phase, "queued_offline");
  ASSERT_TRUE(offlineSelf.Offline);

  // Takes the record by value, so an edit stays in its own case and the four base records keep
  // their state for the cases after it.
  auto with = [](VoidRecord r, auto&& edit) {
    edit(r);
    return r;
  };
  auto decidedBy = [](VoidRecord& r, std::string id, std::string name) {
    // Wire is optional and writing through an empty one is undefined, so it is made first when
    // missing. The cases that write r.Wire->RequestedBy directly rely on their base record already
    // having a cloud part.
    if (!r.Wire) r.Wire.emplace();
    r.Wire->DecidedBy = VoidPerson{std::move(id), std::move(name)};
  };
  using enum components::StatusTone;
  const std::string orderStands = "Order ORD-1 stands.";
  struct Case {
    const char* name;
    VoidRecord r;
    VoidDescription want;
  };
  // The table also fixes precedence, because most edits leave older fields in place. The order
  // record keeps Status "completed", which alone gives a green, dismissible "Order ORD-1 voided";
  // setting Phase to "stranded" must still give the red "Void not recorded" card. Dismissible is
  // part of each expectation: it stays false while cash is owed or the void is still under way, so
  // staff cannot clear a notice they have yet to act on.
  const std::vector<Case> cases = {
      {"1 stranded, no error",
       with(order, [](VoidRecord& r) { r.Phase = "stranded"; }),
       {"Void not recorded in Brisko \u00b7 Order ORD-1",
        "Brisko cannot find this sale in the store it was rung up in. The till already voided "
        "this sale and will not send it again; tell a manager.",
        ToneDanger, true}},
      {"1 stranded with an error and cash owed",
       with(offlineSelf,
            [](VoidRecord& r) {
              // Joins three parts with single spaces: the owed cash, the trimmed error, then the
              // fixed sentence. "  gone  " therefore reads "gone The till already voided…", with
              // no full stop added. The owed cash also turns Dismissible off, compared with the
              // case above.
              r.Phase = "stranded";
              r.Error = "  gone  ";
            }),
       {"Void not recorded in Brisko \u00b7 Order ORD-1",
        "Return \u20a620.00 cash to the customer. gone The till already voided this sale and will "
        "not send it again; tell a manager.",
        ToneDanger, false}},
      {"2 queued offline with an error",
       with(order,
            [](VoidRecord& r) {
              // Phase "queued_offline" is shared by rules 2 and 3, and the error text decides
              // between them. With an error the card is red and asks for a manager; without one
              // the same phase reads as a normal offline void.
              r.Phase = "queued_offline";
              r.Error = " refused ";
            }),
       {"Void not accepted yet \u00b7 Order ORD-1",
        "refused The till already voided this sale; tell a manager. It will keep trying to send "
        "it.",
        ToneDanger, false}},
      {"3 queued offline owing its cash",
       offlineSelf,
       {"Order ORD-1 voided",
        "Return \u20a620.00 cash to the customer. Voided offline. It will sync when the till is "
        "back online.",
        ToneWarning, false}},
      {"3 queued offline, nothing owed",
       with(order, [](VoidRecord& r) { r.Phase = "queued_offline"; }),
       {"Order ORD-1 voided", "Voided offline. It will sync when the till is back online.",
        ToneSuccess, false}},
      {"4 queued request",
       with(order, [](VoidRecord& r) { r.Phase = "queued_request"; }),
       {"Void request queued \u00b7 Order ORD-1", "Will ask for approval when back online.",
        ToneWarning, false}},
      {"4 queued tab request held for its requester",
       with(tab,
            [](VoidRecord& r) {
              r.Phase = "queued_request";
              // Held means that being online is not enough: the request goes out when its
              // requester signs in. The text therefore names that person instead of saying "when
              // back online".
              r.Held = true;
            }),
       {"Cancel pending approval \u00b7 Tab 1", "Will send when Ann Obi signs in.", ToneWarning,
        false}},
      {"5 sending",
       with(order, [](VoidRecord& r) { r.Phase = "sending"; }),
       {"Checking with the server\u2026 \u00b7 Order ORD-1",
        "Not confirmed yet. Do not hand back any money.", ToneInfo, false}},
      {"5 sending, held, requester known by e-mail only",
       with(order,
            [](VoidRecord& r) {
              r.Phase = "sending";
              r.Held = true;
              // A name of blanks counts as no name, so the text falls back to the requester's
              // e-mail, ann@x. Without the trim the card would read "Will send when    signs in."
              r.RequestedBy = "  ";
            }),
       {"Checking with the server\u2026 \u00b7 Order ORD-1", "Will send when ann@x signs in.",
        ToneInfo, false}},
      {"6 failed",
       with(order, [](VoidRecord& r) { r.Status = "failed"; }),
       {"Void failed \u00b7 Order ORD-1", "Brisko could not finish it.", ToneDanger, true}},
      {"6 failed offline",
       with(order,
            [](VoidRecord& r) {
              // For a failed void the Offline flag adds what the customer has already received:
              // the sale was voided on the till, so the card has to say that the cash went back
              // and that a manager reviews it.
              r.Status = "failed";
              r.Offline = true;
              r.Error = " no till ";
            }),
       {"Void failed \u00b7 Order ORD-1",
        "no till The till already voided it. Brisko recorded the cash returned and asked a "
        "manager to review it.",
        ToneDanger, true}},
      {"7 withdrawn tab",
       with(tab,
            [&](VoidRecord& r) {
              r.Status = "rejected";
              r.Wire->RequestedBy = VoidPerson{"12", "Ann Obi"};
              // Requester and decider share the id "12", so this rejection is the requester taking
              // the request back: it reads "withdrawn" with an info tone, not "rejected" with a
              // warning.
              decidedBy(r, "12", "Ann Obi");
            }),
       {"Cancel withdrawn \u00b7 Tab 1", "Tab 1 is open again.", ToneInfo, true}},
      {"7 withdrawn order",
       with(order,
            [&](VoidRecord& r) {
              r.Status = "rejected";
              r.Wire->RequestedBy = VoidPerson{"12", "Ann Obi"};
              // The decider's name differs on purpose while the id stays "12". People are matched
              // by id, so a changed or misspelt name must not turn a withdrawal into a rejection.
              decidedBy(r, "12", "Someone else");
            }),
       {"Void withdrawn \u00b7 Order ORD-1", orderStands, ToneInfo, true}},
      {"8 rejected by a named manager with a note",
       with(order,
            [&](VoidRecord& r) {
              r.Status = "rejected";
              r.Wire->RequestedBy = VoidPerson{"12", "Ann Obi"};
              // Id "3" against requester "12" makes this a real rejection. The title then takes
              // the decider's name and the trimmed note, giving "Void rejected by Bo: keep it".
              decidedBy(r, "3", "Bo");
              r.Wire->DecisionNote = "  keep it ";
            }),
       {"Void rejected by Bo: keep it", orderStands, ToneWarning, true}},
      {"8 rejected without a cloud record",
       with(order,
            [](VoidRecord& r) {
              r.Status = "rejected";
              // With no cloud part there is neither decider nor note to read. The title shrinks to
              // "Void rejected", and the wording code must not reach into the empty optional.
              r.Wire.reset();
            }),
       {"Void rejected", orderStands, ToneWarning, true}},
      {"8 rejected after an offline void",
       with(order,
            [](VoidRecord& r) {
              r.Status = "rejected";
              // "Order ORD-1 stands." would mislead here, because the cash left the drawer during
              // the offline void. The flag swaps in a body saying that the order stands in Brisko
              // while the money is gone.
              r.Offline = true;
            }),
       {"Void rejected",
        "Order ORD-1 stands in Brisko, but the till already returned the cash. A manager has it "
        "to review.",
        ToneWarning, true}},
      {"8 rejected tab",
       with(tab, [](VoidRecord& r) { r.Status = "rejected"; }),
       {"Void rejected", "Tab 1 is open again.", ToneWarning, true}},
      {"9 completed order", order, {"Order ORD-1 voided", "", ToneSuccess, true}},
      {"9 completed order a manager approved",
       with(order,
            [&](VoidRecord& r) {
              // "Approved by Bo." needs both the approval mode "manager" and a named decider. The
              // later tab case sets the mode alone and gets no approval sentence, so an empty name
              // never reaches the card.
              r.Wire->ApprovalMode = "manager";
              decidedBy(r, "3", "Bo");
            }),
       {"Order ORD-1 voided", "Approved by Bo.", ToneSuccess, true}},
      {"9 completed tab a manager approved",
       with(tab,
            [&](VoidRecord& r) {
              r.Wire->ApprovalMode = "manager";
              decidedBy(r, "3", "Bo");
            }),
       {"Tab 1 cancelled", "Approved by Bo. The kitchen will get a cancel ticket.", ToneSuccess,
        true}},
      {"9 completed, approval mode manager but nobody named",
       with(tab, [](VoidRecord& r) { r.Wire->ApprovalMode = "manager"; }),
       {"Tab 1 cancelled", "The kitchen will get a cancel ticket.", ToneSuccess, true}},
      {"10 completed owing a refund",
       owing,
       {"Order ORD-1 voided", "Return \u20a620.00 cash to the customer.", ToneWarning, false}},
      {"11 waiting for approval",
       with(order, [](VoidRecord& r) { r.Status = "pending_approval"; }),
       {"Waiting for approval \u00b7 Order ORD-1", "Reason: Wrong items rung up", ToneInfo, false}},
      {"11 an unknown reason shows its code",
       with(order,
            [](VoidRecord& r) {
              r.Status = "pending_approval";
              // The code has no label in the reason list, so the card prints it as it is. A reason
              // the till does not know is still shown instead of being left blank.
              r.ReasonCode = "spilt_drink";
            }),
       {"Waiting for approval \u00b7 Order ORD-1", "Reason: spilt_drink", ToneInfo, false}},
      {"11 waiting after an offline void",
       with(order,
            [](VoidRecord& r) {
              r.Status = "pending_approval";
              // While a void made offline waits for approval, this text takes the place of the
              // reason line: that the customer already has the cash matters more to staff than why
              // the sale was voided.
              r.Offline = true;
            }),
       {"Waiting for approval \u00b7 Order ORD-1",
        "Voided here while offline. The cash is already back with the customer; a manager must "
        "approve or reject it.",
        ToneInfo, false}},
      {"11 approved: also in place of the offline wording",
       with(order,
            [](VoidRecord& r) {
              // Offline is set as well, to show which one wins: the "approved" text is chosen
              // before the offline wording.
              r.Status = "approved";
              r.Offline = true;
            }),
       {"Waiting for approval \u00b7 Order ORD-1", "Approved. Finishing the void\u2026", ToneInfo,
        false}},
      {"11 tab waiting",
       with(tab, [](VoidRecord& r) { r.Status = "pending_approval"; }),
       {"Cancel pending approval \u00b7 Tab 1", "Reason: Customer changed mind", ToneInfo, false}},
      {"12 anything else",
       with(order, [](VoidRecord& r) { r.Status = "executing"; }),
       {"Void \u00b7 Order ORD-1", "executing", ToneInfo, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaulted operator== compares title, body, tone and the dismissible flag together, so a
    // case fails on a wrong colour or clear button as well as on wrong words.
    EXPECT_EQ(describeVoid(c.r), c.want);
  }
}

// An order takes its own number, then the target's, then the bare word "Order". A tab gets the
// prefix "Tab" unless its label already starts with "Tab" and a space: "Tab 4" stays, "Bar"
// becomes "Tab Bar", and "Tabby" becomes "Tab Tabby" because no space follows the first three
// letters. "Tab " with nothing after it reads "Tab".
TEST_F(VoidUITest, SubjectsOfOrdersAndTabs) {
  const VoidRecord order = CompletedOrder();
  struct Case {
    const char* kind;
    const char* number;
    const char* targetNumber;
    const char* want;
  };
  for (const Case& c :
       {Case{"order", "ORD-1", "", "Order ORD-1"}, Case{"order", "", "T-9", "Order T-9"},
        Case{"order", "", "", "Order"}, Case{"tab", "Tab 4", "", "Tab 4"},
        Case{"tab", "Bar", "", "Tab Bar"}, Case{"tab", "", "", "Tab"},
        Case{"tab", "Tab ", "", "Tab"}, Case{"tab", "Tabby", "", "Tab Tabby"}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.number + "/" + c.targetNumber);
    VoidRecord r = order;
    r.Kind = c.kind;
    r.OrderNumber = c.number;
    r.Target.OrderNumber = c.targetNumber;
    EXPECT_EQ(voidSubject(r), c.want);
  }
}

// Five refunds go in and four come out: the one with status "returned" is no longer owed, so it
// adds no sentence and no button. Sentences and labels follow the order of the list. "voucher"
// stands for a method without wording of its own and gets the general "Refund … to the customer"
// and "Refunded".
TEST_F(VoidUITest, OwedTextAndButtonsByMethodAndCurrency) {
  voids_->SetNewRefunds(
      R"([{"payment_id":1,"method":"card","amount":"5.00","currency":"USD","status":"required"},)"
      R"({"payment_id":2,"method":"cash","amount":"6.00","currency":"","status":"required"},)"
      R"({"payment_id":3,"method":"transfer","amount":"7.00","currency":"GBP","status":"required"},)"
      R"({"payment_id":4,"method":"voucher","amount":"8.00","currency":"EUR","status":"required"},)"
      R"({"payment_id":5,"method":"cash","amount":"9.00","currency":"NGN","status":"returned"}])");
  VoidRecord r = CompletedOrder();
  EXPECT_EQ(owedText(r),
            "Refund $5.00 to the customer's card, then confirm. Return \u20a66.00 cash to the "
            "customer. Refund \u00a37.00 to the customer by transfer, then confirm. Refund "
            "\u20ac8.00 to the customer, then confirm.");
  std::vector<std::string> labels;
  for (const auto& o : r.OwedRefunds()) labels.push_back(returnButtonLabel(o.Method));
  EXPECT_THAT(labels,
              ElementsAre("Refunded to card", "Cash returned", "Refunded by transfer", "Refunded"));
  // The refund's currency, else the cloud's, else the sale's.
  v::OwedRefund o{"2", "cash", "6.00", ""};
  // Walks down the fallback one step at a time. The refund's own currency is empty, so GBP from
  // the cloud record is used; once that is cleared too, NGN comes from the sale. Labelling an
  // amount with the wrong currency would make staff hand back the wrong money.
  r.Wire->Currency = "GBP";
  EXPECT_EQ(voidCurrency(r, o), "GBP");
  r.Wire->Currency.clear();
  EXPECT_EQ(voidCurrency(r, o), "NGN");
}

TEST(VoidTextTest, PlainErrorsAndManagerRoles) {
  struct Case {
    base::Status err;
    std::string want;
  };
  // The accented case checks that the first letter is upper-cased as a whole character: in UTF-8
  // "é" takes two bytes, so upper-casing just the first byte would leave it unchanged or broken.
  // Blanks alone count as an empty error and give the general message, while an OK status gives no
  // text.
  const std::vector<Case> cases = {
      {base::OkStatus(), ""},
      {base::Error("choose a reason"), "Choose a reason"},
      {base::Error("   "), "Something went wrong. Try again."},
      {base::Error("  \u00e9chec total "), "\u00c9chec total"},
      {base::Error("Already fine"), "Already fine"},
  };
  for (const Case& c : cases) EXPECT_EQ(plainVoidError(c.err), c.want);
  // Role names are matched without regard to case, and compound roles such as "store_manager" and
  // "sub-admin" count as managers.
  for (const char* role : {"Owner", "store_manager", "ADMIN", "sub-admin"}) {
    EXPECT_TRUE(isManagerRole(role)) << role;
  }
  // "own" guards against a loose match in the other direction: a mere beginning of "owner" must
  // not give manager rights. "supervisor" is not a manager role here, although the dialog's
  // approval line names supervisors as approvers.
  for (const char* role : {"", "cashier", "supervisor", "own"}) {
    EXPECT_FALSE(isManagerRole(role)) << role;
  }
}

// With a 5 s window and t0 = 100 s: "a" is armed until 105 s, but the tap on "b" at 101 s forgets
// it and arms "b" until 106 s, so the tap at 105.999 s confirms. One key at a time means a second
// tap can confirm only what was tapped last.
TEST(VoidTextTest, TwoTapArmsOneKeyForItsWindow) {
  TwoTap t(5s);
  const gui::Time t0 = gui::Time{} + 100s;
  EXPECT_FALSE(t.Tap("a", t0)) << "the first tap arms";
  EXPECT_TRUE(t.Armed("a", t0 + 4999ms));
  EXPECT_FALSE(t.Tap("b", t0 + 1s)) << "another key re-arms";
  EXPECT_FALSE(t.Armed("a", t0 + 1s));
  EXPECT_TRUE(t.Tap("b", t0 + 5999ms)) << "second tap inside b's window";
  // Asked for a moment that lies before b's window would have ended, so the answer can come only
  // from the key having been cleared by the confirm, not from the time having run out.
  EXPECT_FALSE(t.AnyArmed(t0 + 2s)) << "a confirm disarms";
  EXPECT_FALSE(t.Tap("c", t0));
  // The end of the window is exclusive. Armed at t0 until t0 + 5 s, a tap at exactly t0 + 5 s
  // comes too late and arms again until t0 + 10 s, which is why the tap at t0 + 6 s confirms.
  EXPECT_FALSE(t.Tap("c", t0 + 5s)) << "at the window's end it arms again";
  EXPECT_TRUE(t.Tap("c", t0 + 6s));
  // 5000 ms of window plus 100 ms of slack. The redraw falls clearly after the end, so the frame
  // it causes already finds the key disarmed and draws the normal label.
  EXPECT_EQ(t.RedrawAfterTap(t0), t0 + 5100ms);
}

TEST(VoidTextTest, PrunedAndMadeClickables) {
  std::map<std::string, gui::Clickable, std::less<>> m;
  gui::Clickable& a = clickableFor(m, "a");
  // Comparing addresses works because std::map keeps its elements in place when others are
  // inserted or erased. The screens rely on the same thing: a button keeps its press state from
  // frame to frame while the map around it changes.
  EXPECT_EQ(&clickableFor(m, "a"), &a) << "made once";
  clickableFor(m, "b|1");
  clickableFor(m, "c");
  prune(m, {"a", "b|1"});
  EXPECT_THAT(m, SizeIs(2));
  EXPECT_EQ(&clickableFor(m, "a"), &a) << "a kept clickable keeps its state";
}

// The dialog in frames.

// Lets a held target load go when the test ends, however it ends.
struct Released {
  std::shared_ptr<base::Signal> signal;
  // Runs on an early return from a failed ASSERT too; a loader left waiting would otherwise block
  // its task for good. Declare it after the dialog, as the tests here do: locals are destroyed in
  // reverse order, so the signal is raised before the dialog's destructor waits for its tasks.
  ~Released() { signal->Raise(); }
};

class VoidDialogTest : public VoidUITest {
 protected:
  using Context = gui::Context;
  // A frame, once the opening's preview has answered through the frame's
  // queue; `waitPreview` false: the test holds the preview.
  void Frame(gui::testing::FrameRunner& fr, voidDialog& d, bool waitPreview = true) {
    // A closed dialog has no preview to wait for. For an open one the loop must drain the queue
    // itself, because the preview's answer is delivered on this thread through the frame; merely
    // sleeping would never see it arrive. A failed ASSERT leaves this helper, not the test that
    // called it.
    if (waitPreview && d.IsOpen()) {
      ASSERT_TRUE(Eventually(
          [&] {
            frame_.Drain();
            return !d.Checking();
          },
          std::chrono::seconds(60)))
          << "the void preview never answered";
    }
    fr.Frame([&](gui::Context& ctx) {
      Context full = ctx;
      // Minimum equal to maximum makes the dialog fill the whole window, as it does over a host
      // screen. The copy keeps the runner's own context untouched.
      full.Constraints.Min = full.Constraints.Max;
      return d.Layout(full, *th_.Theme);
    });
  }
  // Waits until the dialog's request has answered (through the frame's
  // queue); the next frame shows the answer.
  void Answered(voidDialog& d) {
    // Waits for the request alone and draws nothing. The dialog takes over the outcome in its next
    // Layout, so right after this call IsOpen can still be true for a request that succeeded; draw
    // a frame before checking what is shown.
    ASSERT_TRUE(Eventually(
        [&] {
          frame_.Drain();
          return !d.Submitting();
        },
        std::chrono::seconds(60)))
        << "the void request never answered";
  }
  // Not const, so that a test can switch between the light and dark theme on a dialog that is
  // already open.
  BriskoTheme th_ = Theme("light");
};

TEST_F(VoidDialogTest, TwoTapsWithinFiveSecondsSendOneVoid) {
  Open();
  voidDialog d(&frame_);
  std::vector<std::string> done;
  openOrderVoidDialog(d, Services(), "ORD-1", Loads([this] { return Sale(); }),
                      [&](const VoidRecord& r) { done.push_back(r.ClientRequestID); });
  // The title comes from the order number passed in, before the sale itself has loaded; the
  // preview lines checked below come from the loaded target.
  EXPECT_EQ(d.Title(), "Void sale \u00b7 Order ORD-1");
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr, d);
  auto texts = Texts(fr);
  EXPECT_THAT(texts, Contains("This will cancel order ORD-1."));
  EXPECT_THAT(texts, Contains("Return \u20a620.00 cash."));
  EXPECT_THAT(texts, Not(Contains("Needs a supervisor or manager to approve.")))
      << "the cashier rang the sale in this shift, paid in cash";
  EXPECT_THAT(texts, Contains("Note (optional)"));

  // No reason: the error, and nothing armed.
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d);
  EXPECT_THAT(Texts(fr), Contains("Choose a reason"));
  EXPECT_THAT(Texts(fr), Contains("Void sale"));

  // "Other" needs a note.
  ASSERT_TRUE(ClickText(fr, "Other"));
  Frame(fr, d);
  EXPECT_EQ(d.Reason(), "other");
  EXPECT_THAT(Texts(fr), Contains("Note (required for Other)"));
  EXPECT_THAT(Texts(fr), Not(Contains("Choose a reason"))) << "a reason was chosen";
  // A note of blanks must count as missing, or "Other" could be sent without an explanation.
  d.Note().Editor.SetText("   ");
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d);
  EXPECT_THAT(Texts(fr), Contains("Add a note for Other"));
  EXPECT_THAT(Texts(fr), Not(Contains("Tap again to confirm")));

  // A valid first tap arms and asks for the redraw that ends the window.
  ASSERT_TRUE(ClickText(fr, "Wrong items rung up"));
  Frame(fr, d);
  // Taken before the tap, since the window and the redraw both count from the tap's frame time.
  // The redraw is expected 5.1 s later, the window plus its slack; without it the "Tap again to
  // confirm" label would stay on an idle screen after the window had ended.
  const gui::Time first = fr.Now();
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d);
  EXPECT_THAT(Texts(fr), Contains("Tap again to confirm"));
  EXPECT_THAT(Texts(fr), Not(Contains("Add a note for Other"))) << "the error cleared";
  EXPECT_EQ(frame_.RedrawAt(), first + 5100ms);

  // After the window the tap arms again instead of sending.
  fr.Advance(5s);
  // Exactly 5 s after the first tap the window is already over, so the label is back and the next
  // tap arms afresh. The empty list of posts proves that this late tap was not taken as the
  // confirm.
  Frame(fr, d);
  EXPECT_THAT(Texts(fr), Contains("Void sale")) << "the label returned";
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d);
  EXPECT_THAT(Posts(kVoidPath), IsEmpty());
  EXPECT_THAT(Texts(fr), Contains("Tap again to confirm"));

  // Second tap within 5 s: one void.
  fr.Advance(4900ms);
  // 4.9 s after the second arming is still inside the 5 s window, so this tap sends.
  ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
  Frame(fr, d);
  Answered(d);
  EXPECT_THAT(Posts(kVoidPath), SizeIs(1));
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_EQ(done[0], OnlyRecord().ClientRequestID);
  // The answer has arrived, but closing belongs to Layout on the frame task. The done function has
  // already run by now, so a host can hear of the void before the dialog disappears.
  EXPECT_TRUE(d.IsOpen());
  Frame(fr, d);
  EXPECT_FALSE(d.IsOpen()) << "done closes the dialog on the next frame";
}

// The reasons not chosen read as buttons: each sits on a fill of its own
// inside a border, as the chosen one sits on the accent.
TEST_F(VoidDialogTest, TheReasonPillsLookPressable) {
  Open();
  voidDialog d(&frame_);
  openOrderVoidDialog(d, Services(), "ORD-1", Loads([this] { return Sale(); }),
                      [](const VoidRecord&) {});
  // The same open dialog is drawn in both themes. On the second round "Other" is already chosen
  // and tapped again, so the test also needs that tapping the chosen reason keeps it chosen rather
  // than clearing it.
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    th_ = Theme(mode);
    gui::testing::FrameRunner fr({1200, 900});
    Frame(fr, d);
    ASSERT_TRUE(ClickText(fr, "Other"));
    Frame(fr, d);
    const components::Palette pal = components::PaletteFor(*th_.Theme);
    // Strict on all four sides: a fill or border has to leave a margin round the label, so a shape
    // that only touches the text does not pass as a button.
    auto around = [](const gui::RectF& outer, const gui::RectF& in) {
      return outer.Min.X < in.Min.X && outer.Min.Y < in.Min.Y && outer.Max.X > in.Max.X &&
             outer.Max.Y > in.Max.Y;
    };
    const auto texts = fr.Texts();
    for (const voids::VoidReason& r : voids::VoidReasons()) {
      SCOPED_TRACE(r.Label);
      const auto label =
          std::ranges::find_if(texts, [&](const auto& t) { return t.Text == r.Label; });
      ASSERT_NE(label, texts.end());
      const gui::Color fill = r.Code == "other" ? components::Accent : pal.SurfaceSubtle;
      EXPECT_TRUE(std::ranges::any_of(fr.FillsOf(fill), [&](const auto& f) {
        return around(f.Bounds, label->Bounds);
      })) << "no fill under the pill";
      // The chosen pill is recognised by its accent fill, so no border is asked of it.
      if (r.Code == "other") continue;
      EXPECT_TRUE(std::ranges::any_of(fr.Strokes(), [&](const auto& s) {
        return s.Color == pal.Border && around(s.Bounds, label->Bounds);
      })) << "no border round the pill";
    }
  }
}

// The armed label is longer; a button that grew with it would move "Keep it",
// and a second tap aimed at "Keep it" would land on the confirm.
TEST_F(VoidDialogTest, ArmingMovesNeitherButton) {
  Open();
  voidDialog d(&frame_);
  // A null done function is accepted: the opener takes it as optional, so hosts that need no
  // record can leave it out.
  openOrderVoidDialog(d, Services(), "ORD-1", Loads([this] { return Sale(); }), nullptr);
  gui::testing::FrameRunner fr({1024, 768});
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Wrong items rung up"));
  Frame(fr, d);
  const auto confirm = PlaceOf(fr, "Void sale");
  const auto keep = PlaceOf(fr, "Keep it");
  // Arms without confirming. The places are then looked up under the new label "Tap again to
  // confirm" and under "Keep it", and both must match the ones measured before.
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d);
  EXPECT_EQ(PlaceOf(fr, "Tap again to confirm"), confirm);
  EXPECT_EQ(PlaceOf(fr, "Keep it"), keep);
  EXPECT_THAT(Posts(kVoidPath), IsEmpty());
}

TEST_F(VoidDialogTest, AVoidAlreadyInProgressClosesLikeSuccess) {
  voids_->SetNewStatus("pending_approval");
  Open();
  // Puts a void of the same sale in progress before the dialog opens. Its approval is pending, so
  // the manager must answer a second request with this record instead of making another void.
  auto first = mgr_->RequestOrderVoid(ctx_, "wrong_items", "", Sale());
  ASSERT_THAT(first.Status, IsOk());
  voidDialog d(&frame_);
  std::vector<std::string> done;
  openOrderVoidDialog(d, Services(), "", Loads([this] { return Sale(); }),
                      [&](const VoidRecord& r) { done.push_back(r.ClientRequestID); });
  // With an empty order number the title has no subject and no dangling separator.
  EXPECT_EQ(d.Title(), "Void sale");
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Duplicate sale"));
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
  Frame(fr, d);
  Answered(d);
  Frame(fr, d);
  EXPECT_FALSE(d.IsOpen());
  // The done function gets the record that blocked the new one, so the host shows the notice of
  // the void that really exists. The single post counted next is the first request's.
  EXPECT_THAT(done, ElementsAre(first.Record.ClientRequestID)) << "the blocking record";
  EXPECT_THAT(Posts(kVoidPath), SizeIs(1)) << "nothing new sent";
}

TEST_F(VoidDialogTest, RefusalsStayOpenWithReasonAndNoteWhileSendingIgnoresTaps) {
  Open();
  // Only the first void request gets this refusal. It is queued before the dialog opens, so it is
  // in place whenever the held request finally goes out.
  voids_->Queue(FakeVoids::Route::kOrderVoid, {FakeVoids::Refusal(400, "already_cancelled")});
  voidDialog d(&frame_);
  auto release = std::make_shared<base::Signal>();
  Released let{release};
  openOrderVoidDialog(d, Services(), "ORD-1", Loads([this, release] {
                        release->Wait();
                        return Sale();
                      }));
  gui::testing::FrameRunner fr({1200, 900});
  // Passing false matters while the loader is held: waiting for the preview here would use up the
  // helper's 60 s and fail.
  Frame(fr, d, false);
  EXPECT_THAT(Texts(fr), Contains("Checking\u2026"));
  // The preview stays held: the request, confirmed before it, waits for
  // its target.
  ASSERT_TRUE(ClickText(fr, "Payment problem"));
  Frame(fr, d, false);
  d.Note().Editor.SetText(" card declined twice ");
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d, false);
  ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
  Frame(fr, d, false);
  EXPECT_THAT(Texts(fr), Contains("Sending\u2026"));
  // While sending: pills, "Keep it" and confirm do nothing.
  ASSERT_TRUE(ClickText(fr, "Other"));
  // Each tap is given its own frame, so each one really reaches the dialog and is dropped there.
  // Otherwise a reason changed in mid-request would leave the screen showing something other than
  // what was sent.
  Frame(fr, d, false);
  ASSERT_TRUE(ClickText(fr, "Keep it"));
  Frame(fr, d, false);
  ASSERT_TRUE(ClickText(fr, "Sending\u2026"));
  Frame(fr, d, false);
  EXPECT_TRUE(d.IsOpen());
  EXPECT_EQ(d.Reason(), "payment_problem");
  EXPECT_TRUE(d.Submitting());
  EXPECT_TRUE(d.Checking()) << "the preview";
  // Lets both go at once: the preview gets its sale and the confirmed request gets its target. The
  // order of the two does not matter, since the next frame is drawn only after both have answered.
  release->Raise();
  Answered(d);
  Frame(fr, d);
  EXPECT_TRUE(d.IsOpen());
  EXPECT_THAT(Texts(fr), Contains("This will cancel order ORD-1."));
  EXPECT_THAT(Texts(fr), Contains("This order is already cancelled"));
  EXPECT_EQ(d.Reason(), "payment_problem");
  // The field keeps the text as typed, blanks included, so staff can correct it and try again; the
  // trimming happens only in what is sent, as the posted body shows.
  EXPECT_EQ(d.Note().Text(), " card declined twice ");
  const auto posts = Posts(kVoidPath);
  ASSERT_THAT(posts, SizeIs(1));
  EXPECT_THAT(posts[0].Body, ::testing::HasSubstr(R"("reason_note":"card declined twice")"));
  ASSERT_TRUE(ClickText(fr, "Keep it"));
  Frame(fr, d);
  EXPECT_FALSE(d.IsOpen());
}

// A request the cloud never answers gives the dialog back at its
// deadline, and the dialog does not claim either outcome: the void is kept
// by the till as not confirmed yet.
TEST_F(VoidDialogTest, ARequestThatNeverAnswersGivesTheDialogBackAndSaysSo) {
  struct Case {
    std::string name;
    bool tab;
  };
  for (const Case& c : {Case{"order", false}, Case{"tab", true}}) {
    SCOPED_TRACE(c.name);
    Open();
    testing::fakecloud::Reply held = testing::fakecloud::Reply::JSON(200, "{}");
    // Ten minutes against a request deadline of one second, so nothing but the deadline can give
    // the dialog back during the test.
    held.Delay = std::chrono::minutes(10);
    voids_->Queue(c.tab ? FakeVoids::Route::kTabVoid : FakeVoids::Route::kOrderVoid, {held});
    voidDialog d(&frame_, std::chrono::seconds(1));
    std::string confirm = "Void sale";
    if (c.tab) {
      ParkTab("client:k1");
      const DraftTab tab = tabs_.Tabs().at(0);
      openTabVoidDialog(
          d, Services(), [tab] { return std::optional<DraftTab>(tab); }, {}, tab);
      confirm = "Cancel tab";
    } else {
      openOrderVoidDialog(d, Services(), "ORD-1", Loads([this] { return Sale(); }));
    }
    gui::testing::FrameRunner fr({1200, 900});
    Frame(fr, d);
    ASSERT_TRUE(ClickText(fr, "Duplicate sale"));
    Frame(fr, d);
    ASSERT_TRUE(ClickText(fr, confirm));
    Frame(fr, d);
    ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
    Frame(fr, d);
    // The cut must come after the cloud has received the request, since that is what makes the
    // outcome unknown. Escape is pressed only then, to show that a running request holds the
    // dialog open.
    ASSERT_TRUE(cloud_->WaitForRequest("POST", c.tab ? kTabPath : kVoidPath, 60s).has_value());
    fr.Key("Escape");
    Frame(fr, d);
    EXPECT_TRUE(d.IsOpen()) << "held while it is sent";
    Answered(d);
    Frame(fr, d);
    EXPECT_TRUE(d.IsOpen());
    EXPECT_THAT(Texts(fr), Contains(std::string(kVoidNoAnswer)));
    EXPECT_THAT(Texts(fr), Contains(confirm)) << "the confirm is back";
    // Kept as sent but not confirmed: its notice tells staff what happens.
    ASSERT_TRUE(Eventually(
        [&] {
          // Polled, because the manager notes the failed attempt on its own task and may do so
          // after the dialog has been given back.
          auto all = *mgr_->Records();
          return all.size() == 1 && all[0]->Attempts >= 1;
        },
        60s))
        << "the cut request was not kept to send again";
    // "sending" is the phase whose card says "Not confirmed yet. Do not hand back any money.",
    // which agrees with the dialog's own message.
    EXPECT_EQ(OnlyRecord().Phase, "sending");
    ASSERT_TRUE(ClickText(fr, "Keep it"));
    Frame(fr, d);
    EXPECT_FALSE(d.IsOpen());
    TearDownManagerState();
  }
}

TEST_F(VoidDialogTest, EscapeKeepsTheSale) {
  Open();
  voidDialog d(&frame_);
  openOrderVoidDialog(d, Services(), "ORD-1", Loads([this] { return Sale(); }),
                      [](const VoidRecord&) {});
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr, d);
  ASSERT_TRUE(d.IsOpen());
  // With no request running, Escape does the same as "Keep it". Compare the test above, where
  // Escape is ignored while a request is being sent.
  fr.Key("Escape");
  Frame(fr, d);
  EXPECT_FALSE(d.IsOpen());
  EXPECT_THAT(Posts(kVoidPath), IsEmpty());
}

TEST_F(VoidDialogTest, OfflinePreviewsAndTheApprovalLine) {
  struct Case {
    const char* name;
    bool offline;
    std::string creator;  // of the sale
    std::vector<std::string> extra;
    bool approval;
  };
  // Who rang up the sale decides the offline path. The cashier's own cash sale (id "12") is voided
  // on the till and synced later, with no approval line; a sale by "99" is only queued as a
  // request and needs approval. Online there is no extra line and the creator alone decides about
  // approval.
  const std::vector<Case> cases = {
      {"offline, the cashier's own cash sale",
       true,
       "12",
       {"The till is offline: the sale is voided here and synced later."},
       false},
      {"offline, another cashier's sale",
       true,
       "99",
       {"The till is offline: this is sent as a request when it is back online."},
       true},
      {"online, another cashier's sale", false, "99", {}, true},
      {"online, own sale", false, "12", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offline_ = c.offline;
    Open();
    voidDialog d(&frame_);
    VoidTarget t = Sale();
    t.CreatedByID = c.creator;
    openOrderVoidDialog(d, Services(), "ORD-1", Loads([t] { return t; }));
    gui::testing::FrameRunner fr({1200, 900});
    Frame(fr, d);
    auto texts = Texts(fr);
    for (const auto& line : c.extra) EXPECT_THAT(texts, Contains(line));
    // Counting instead of Contains also catches the line being shown twice.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Needs a supervisor or manager to approve."),
              c.approval ? 1 : 0);
    TearDownManagerState();
  }
  // Without a void manager there is no policy line and nothing to send.
  mgr_.reset();
  voidDialog d(&frame_);
  openOrderVoidDialog(d, Services(), "ORD-1", Loads([this] { return Sale(); }));
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr, d);
  // The loaded sale is still there, so the dialog opens and lets both taps through; the missing
  // manager shows only in the answer, kVoidsNotReady. No void can have been recorded.
  EXPECT_THAT(Texts(fr), Not(Contains("Needs a supervisor or manager to approve.")));
  ASSERT_TRUE(ClickText(fr, "Duplicate sale"));
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
  Frame(fr, d);
  Answered(d);
  Frame(fr, d);
  EXPECT_THAT(Texts(fr), Contains(std::string(kVoidsNotReady)));
}

// The fullest dialog (offline note, approval line, an error) in the areas a
// 1024x768 window leaves the Orders screen (without and with the incoming
// orders banner), the 800x600 smallest window and less: the action row
// stays whole in view, the body scrolls to every reason, and the two taps
// still send the void.
TEST_F(VoidDialogTest, ShortWindowsKeepTheActionsInViewAndScrollTheReasons) {
  struct Case {
    gui::Point size;
    bool roomy;  // everything shows without scrolling
  };
  const Case cases[] = {{{960, 900}, true},
                        {{960, 768}, false},
                        {{960, 652}, false},
                        {{736, 536}, false},
                        {{736, 400}, false}};
  // Checks the vertical edges, since a window that is too short cuts the dialog at the top or
  // bottom. Text that was not drawn at all counts as not in the window.
  auto inWindow = [](const gui::testing::FrameRunner& fr, std::string_view text) {
    std::optional<gui::testing::TextRecord> t = TextOf(fr, text);
    return t && t->Bounds.Min.Y >= 0 && t->Bounds.Max.Y <= float(fr.Size().Y);
  };
  // Wholly above the action row and its 16 dp gap, where the scrolled rows
  // show: the top of the smallest area under "Keep it" is the button's.
  auto inBody = [](const gui::testing::FrameRunner& fr, std::string_view text) {
    std::optional<gui::testing::TextRecord> t = TextOf(fr, text);
    std::optional<gui::testing::TextRecord> keep = TextOf(fr, "Keep it");
    if (!t || !keep) return false;
    const gui::PointF mid{(keep->Bounds.Min.X + keep->Bounds.Max.X) / 2,
                          (keep->Bounds.Min.Y + keep->Bounds.Max.Y) / 2};
    // Finds the button behind the "Keep it" label: of the areas that contain the label's middle,
    // the least tall one wins. The height starts one above the window's, so even an area as tall
    // as the window is taken as a first candidate. With the button's top at 600, a body row passes
    // when its text ends at 584 or higher.
    float top = keep->Bounds.Min.Y, height = float(fr.Size().Y) + 1;
    for (const auto& a : fr.Areas()) {
      const gui::RectF& b = a.Bounds;
      if (b.Min.X <= mid.X && mid.X <= b.Max.X && b.Min.Y <= mid.Y && mid.Y <= b.Max.Y &&
          b.Max.Y - b.Min.Y < height) {
        height = b.Max.Y - b.Min.Y;
        top = b.Min.Y;
      }
    }
    return t->Bounds.Min.Y >= 0 && t->Bounds.Max.Y <= top - 16;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size.X << "x" << c.size.Y);
    offline_ = true;
    Open();
    voidDialog d(&frame_);
    VoidTarget t = Sale();
    // A sale by someone else while offline brings both the offline line and the approval line,
    // which makes the body as tall as this test needs.
    t.CreatedByID = "99";
    openOrderVoidDialog(d, Services(), "ORD-1", Loads([t] { return t; }));
    gui::testing::FrameRunner fr(c.size);
    Frame(fr, d);
    ASSERT_TRUE(ClickText(fr, "Void sale"));  // no reason yet: the error line
    Frame(fr, d);
    ASSERT_EQ(d.ErrorText(), "Choose a reason");
    EXPECT_TRUE(inWindow(fr, "Keep it"));
    EXPECT_TRUE(inWindow(fr, "Void sale"));
    EXPECT_TRUE(inBody(fr, "Void sale \u00b7 Order ORD-1")) << "the title at the top";
    if (c.roomy) {
      EXPECT_TRUE(inBody(fr, "Choose a reason"));
    }

    // The last reason, scrolled to where the window is short.
    const gui::RectF keep = TextOf(fr, "Keep it")->Bounds;
    // Wheels in steps of 120 at a point 60 above the "Keep it" label, which lies over the scrolled
    // body. The position can be measured once because the action row does not scroll. The roomy
    // window passes inBody at once and never scrolls; ten steps bound the loop if the reason
    // cannot be reached.
    for (int i = 0; i < 10 && !inBody(fr, "Other"); ++i) {
      fr.Wheel({float(c.size.X) / 2, keep.Min.Y - 60}, {0, 120});
      Frame(fr, d);
    }
    ASSERT_TRUE(inBody(fr, "Other"));
    ASSERT_TRUE(ClickText(fr, "Other"));
    Frame(fr, d);
    EXPECT_EQ(d.Reason(), "other");
    d.Note().Editor.SetText("Till test");
    ASSERT_TRUE(inWindow(fr, "Void sale"));
    ASSERT_TRUE(ClickText(fr, "Void sale"));
    Frame(fr, d);
    ASSERT_TRUE(inWindow(fr, "Tap again to confirm"));
    ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
    Frame(fr, d);
    Answered(d);
    // Counts records, not posts: the till is offline, so a confirmed void shows up as one record
    // kept by the manager and nothing reaches the cloud yet.
    EXPECT_THAT(mgr_->Records(), Pointee(SizeIs(1)));
    TearDownManagerState();
  }
}

TEST_F(VoidDialogTest, GenerationsKeepAnEarlierOpeningOut) {
  Open();
  voidDialog d(&frame_);
  std::atomic<int> firstDone{0};
  auto release = std::make_shared<base::Signal>();
  Released let{release};
  openOrderVoidDialog(d, Services(), "ORD-1", Loads([this, release] {
                        release->Wait();
                        return Sale();
                      }),
                      [&](const VoidRecord&) { firstDone++; });
  // Openings are numbered from 1, so this is the generation of the ORD-1 opening that the stale
  // calls below use.
  const uint64_t first = 1;
  // Reopened for another sale while the first preview still runs.
  openOrderVoidDialog(d, Services(), "ORD-2", Loads([this] { return Sale("o2", "ORD-2"); }));
  // The second preview waits for the one still running, so the first load must be let go before
  // the frame below waits for an answer. The first one's late answer carries the old generation
  // and is dropped.
  release->Raise();
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr, d);
  auto texts = Texts(fr);
  EXPECT_THAT(texts, Contains("This will cancel order ORD-2."));
  EXPECT_THAT(texts, Not(Contains("This will cancel order ORD-1.")));
  const uint64_t before = frame_.Invalidations();
  // These calls copy what a task of the earlier opening would do late. The generation is compared
  // before anything changes, so the stale preview does not even cost a redraw, and neither the
  // stale failure nor the stale Done touches the new opening.
  d.SetPreview(first, {"stale"}, true);
  EXPECT_EQ(frame_.Invalidations(), before) << "a stale preview asks for nothing";
  d.Fail(first, "stale failure");
  d.Done(first);
  Frame(fr, d);
  EXPECT_TRUE(d.IsOpen());
  EXPECT_THAT(Texts(fr), Not(Contains("stale failure")));
  EXPECT_EQ(firstDone.load(), 0);
}

// The preview is the opening's action: a load that never answers gives
// way at its deadline and says so (the dialog no longer reads "Checking…"
// for ever), "Keep it" closes the dialog while it runs, and a later
// opening gets its own preview, never the earlier one's.
TEST_F(VoidDialogTest, APreviewThatNeverAnswersSaysSoAndKeepItStillCloses) {
  Open();
  // Only the preview's deadline is shortened; no request is confirmed in this test.
  voidDialog d(&frame_, kVoidRequestDeadline, std::chrono::seconds(1));
  auto release = std::make_shared<base::Signal>();
  Released let{release};
  // The returned loader waits on the signal and does not look at a context, so nothing but the end
  // of the test lets it go. That makes the deadline, and not a cooperative loader, the thing that
  // frees the dialog.
  auto held = [this, release](std::string id, std::string number) {
    return [this, release, id, number] {
      release->Wait();
      return Sale(id, number);
    };
  };
  gui::testing::FrameRunner fr({1200, 900});
  openOrderVoidDialog(d, Services(), "ORD-1", Loads(held("o1", "ORD-1")));
  Frame(fr, d, false);
  EXPECT_THAT(Texts(fr), Contains("Checking\u2026"));
  ASSERT_TRUE(ClickText(fr, "Keep it"));
  Frame(fr, d, false);
  EXPECT_FALSE(d.IsOpen()) << "Keep it while the preview runs";

  // Reopened for another sale while the first still loads: its own preview
  // follows once the first gives way.
  openOrderVoidDialog(d, Services(), "ORD-2", Loads([this] { return Sale("o2", "ORD-2"); }));
  // This wait covers the rest of ORD-1's one second as well: the signal is not raised, so ORD-2's
  // preview can start only once the earlier one has been given up.
  Frame(fr, d);
  EXPECT_THAT(Texts(fr), Contains("This will cancel order ORD-2."));
  EXPECT_THAT(Texts(fr), Not(Contains("This will cancel order ORD-1.")));

  openOrderVoidDialog(d, Services(), "ORD-3", Loads(held("o3", "ORD-3")));
  Frame(fr, d);
  const std::string failed = std::string(kVoidPreviewFailed) + "no answer in time";
  EXPECT_THAT(Texts(fr), Contains(failed));
  EXPECT_THAT(Texts(fr), Not(Contains("Checking\u2026")));
  ASSERT_TRUE(ClickText(fr, "Keep it"));
  Frame(fr, d);
  EXPECT_FALSE(d.IsOpen());
  EXPECT_THAT(Posts(kVoidPath), IsEmpty());
}

// The preview's calls (the policy's shift look-up) end when the dialog
// goes, instead of running on with nothing to show them.
TEST_F(VoidDialogTest, ThePreviewsCallsEndWithTheDialog) {
  std::atomic<bool> asked{false};
  std::mutex mu;
  std::string ended;
  // Stands in for the cashier's shift look-up that the policy makes. It blocks until its context
  // ends and keeps the reason, which tells a cancellation by the dialog apart from a time limit.
  deps_.ShiftOpenedAt = [&](const base::Context& ctx) -> base::Result<base::Time> {
    asked = true;
    ctx.Wait();
    std::lock_guard lock(mu);
    ended = ctx.Err().error().Message();
    return ctx.Err().error();
  };
  Open();
  auto d = std::make_unique<voidDialog>(&frame_);
  openOrderVoidDialog(*d, Services(), "ORD-1", Loads([this] { return Sale(); }));
  // The dialog must not go before the look-up is running; otherwise the preview could be dropped
  // before it made the call, and the test would prove nothing about ending one.
  ASSERT_TRUE(Eventually([&] { return asked.load(); })) << "the preview never asked for the shift";
  EXPECT_TRUE(d->Checking());
  d.reset();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !ended.empty();
  })) << "the shift look-up was never ended";
  std::lock_guard lock(mu);
  EXPECT_EQ(ended, "context canceled") << "it ran on until its own time limit";
}

// A target loader gets the preview's context: one whose answer the cloud
// holds ends at the preview's deadline, so a confirm says at once that the
// sale could not be loaded and sends nothing, instead of waiting out the
// request's deadline; and it ends when the dialog goes.
TEST_F(VoidDialogTest, ATargetLoadTheCloudHoldsEndsWithThePreview) {
  struct Case {
    std::string name;
    bool confirm;  // else the dialog goes
  };
  for (const Case& c :
       {Case{"confirmed after the preview gave way", true}, Case{"the dialog goes", false}}) {
    SCOPED_TRACE(c.name);
    Open();
    Reply held = Reply::JSON(200, "{}");
    held.Delay = std::chrono::minutes(10);
    cloud_->Script("GET", "/v1/api/orders/o1/", {held});
    base::HttpClientOptions opts;
    // The HTTP client's own limit is as long as the cloud's delay, so within this test the load
    // can be ended only by the context it is given.
    opts.timeout = std::chrono::minutes(10);
    auto http = std::make_shared<base::HttpClient>(opts);
    // Held by shared pointers because the loader runs on a task that may finish after the dialog
    // is gone.
    auto ended = std::make_shared<std::string>();
    auto endedMu = std::make_shared<std::mutex>();
    auto d = std::make_unique<voidDialog>(&frame_, kVoidRequestDeadline, std::chrono::seconds(1));
    openOrderVoidDialog(
        *d, Services(), "ORD-1",
        [this, http, ended, endedMu](const base::Context& ctx) -> base::Result<VoidTarget> {
          auto got = http->Do(ctx, {.url = cloud_->BaseURL() + "/v1/api/orders/o1/"});
          std::lock_guard lock(*endedMu);
          *ended = got.ok() ? std::string("answered") : got.error().Message();
          if (!got.ok()) return got.error();
          return Sale();
        });
    ASSERT_TRUE(cloud_->WaitForRequest("GET", "/v1/api/orders/o1/", 60s).has_value());
    gui::testing::FrameRunner fr({1200, 900});
    if (c.confirm) {
      Frame(fr, *d);
      EXPECT_THAT(Texts(fr), Contains(std::string(kVoidPreviewFailed) + "no answer in time"));
      ASSERT_TRUE(ClickText(fr, "Wrong items rung up"));
      Frame(fr, *d);
      ASSERT_TRUE(ClickText(fr, "Void sale"));
      Frame(fr, *d);
      ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
      Frame(fr, *d);
      Answered(*d);
      Frame(fr, *d);
      EXPECT_THAT(Texts(fr), Contains(std::string(kVoidTargetMissing)));
      // The load is already known to have failed, so the confirm answers at once with
      // kVoidTargetMissing. Showing kVoidNoAnswer would mean that it had waited out the request's
      // 45 s, and would wrongly suggest that something had been sent.
      EXPECT_THAT(Texts(fr), Not(Contains(std::string(kVoidNoAnswer))));
    } else {
      d.reset();
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(*endedMu);
      return !ended->empty();
    })) << "the held load was never ended";
    {
      std::lock_guard lock(*endedMu);
      // Just "context" is matched, because the two cases end differently: one by the preview's
      // deadline, the other by the dialog going away.
      EXPECT_THAT(*ended, ::testing::HasSubstr("context")) << "it ran on until its own time limit";
    }
    EXPECT_THAT(Posts(kVoidPath), IsEmpty());
    d.reset();
    TearDownManagerState();
  }
}

TEST_F(VoidDialogTest, ASlowTargetIsWaitedForByAnEarlyConfirm) {
  Open();
  base::Signal release;
  std::atomic<bool> finished{false};
  VoidServices s = Services();
  auto d = std::make_unique<voidDialog>(&frame_);
  openOrderVoidDialog(*d, s, "ORD-1", Loads([this, &release] {
    release.Wait();
    return Sale();
  }),
                      [&](const VoidRecord&) { finished = true; });
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr, *d, false);
  ASSERT_TRUE(ClickText(fr, "Wrong items rung up"));
  Frame(fr, *d, false);
  ASSERT_TRUE(ClickText(fr, "Void sale"));
  Frame(fr, *d, false);
  ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
  Frame(fr, *d, false);
  EXPECT_THAT(Texts(fr), Contains("Sending\u2026"));
  EXPECT_THAT(Posts(kVoidPath), IsEmpty()) << "waits for the target";
  // The dialog may go before its tasks end: they keep what they need.
  d.reset();
  release.Raise();
  // The loader and the done function use this test's locals by reference, so the test has to see
  // the request finish before it returns. A void confirmed with two taps is still sent although
  // its dialog has gone, once.
  ASSERT_TRUE(Eventually([&] { return finished.load(); }));
  EXPECT_THAT(Posts(kVoidPath), SizeIs(1));
}

TEST_F(VoidDialogTest, TabDialogPreviewApprovalAndOutcomes) {
  Open();
  ParkTab("client:k1");
  const DraftTab tab = tabs_.Tabs().at(0);
  struct Case {
    const char* role;
    bool approval;
  };
  for (const Case& c : {Case{"cashier", true}, Case{"Store Manager", false}}) {
    SCOPED_TRACE(c.role);
    SignInAs({"12", "ann@x", "Ann Obi", c.role});
    voidDialog d(&frame_);
    // The function that looks up the tab at confirm time answers none, as if the tab had been paid
    // or deleted meanwhile. The message is there in the very next frame, without waiting for an
    // answer, since no request is started.
    openTabVoidDialog(
        d, Services(), [] { return std::optional<DraftTab>(); }, {}, tab);
    EXPECT_EQ(d.Title(), "Cancel tab \u00b7 Tab 1");
    gui::testing::FrameRunner fr({1200, 900});
    Frame(fr, d);
    auto texts = Texts(fr);
    EXPECT_THAT(texts, Contains("This will cancel Tab 1 (\u20a65.00)."));
    EXPECT_THAT(texts, Contains("The kitchen gets a CANCELLED ticket once it is done."));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Needs a supervisor or manager to approve."),
              c.approval ? 1 : 0);
    // The tab went away before the confirm.
    ASSERT_TRUE(ClickText(fr, "Customer changed mind"));
    Frame(fr, d);
    ASSERT_TRUE(ClickText(fr, "Cancel tab"));
    Frame(fr, d);
    ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
    Frame(fr, d);
    EXPECT_THAT(Texts(fr), Contains(std::string(kTabNoLongerOpen)));
  }
  // A tab still open is cancelled; the done function gets the card title.
  voidDialog d(&frame_);
  std::vector<std::string> messages;
  openTabVoidDialog(
      d, Services(), [tab] { return std::optional<DraftTab>(tab); },
      [&](std::string m) { messages.push_back(std::move(m)); }, tab);
  gui::testing::FrameRunner fr({1200, 900});
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Customer changed mind"));
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Cancel tab"));
  Frame(fr, d);
  ASSERT_TRUE(ClickText(fr, "Tap again to confirm"));
  Frame(fr, d);
  Answered(d);
  Frame(fr, d);
  EXPECT_FALSE(d.IsOpen());
  // The message is the title that describeVoid gives the finished record, so the flash and the
  // notice card use the same words. The single post also shows that the two dialogs above sent
  // nothing.
  EXPECT_THAT(messages, ElementsAre("Tab 1 cancelled"));
  EXPECT_THAT(Posts(kTabPath), SizeIs(1));

  // A label-less counter sale reads "this order".
  DraftTab counter = tab;
  counter.Label.clear();
  voidDialog d2(&frame_);
  // Empty functions are enough to open the dialog; the tab passed in supplies the title.
  openTabVoidDialog(d2, Services(), {}, {}, counter);
  EXPECT_EQ(d2.Title(), "Cancel tab \u00b7 this order");
}

// The notice cards.

TEST_F(VoidDialogTest, CardsConfirmTheCashReturnedThenClearTheNotice) {
  voids_->SetNewRefunds(std::string(kCashRequired));
  CompletedOrder();
  voidAttention cards(Services(), &frame_, log_.Logger());
  gui::testing::FrameRunner fr({1000, 700});
  // A frame once what the cards started has answered.
  auto frame = [&] {
    // Drains the queue until no card action is running and then draws. After a click it takes two
    // calls: the first draw handles the tap and starts the action, the second waits for its answer
    // and shows it.
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      frame_.Drain();
      return !cards.Busy();
    }));
    fr.Frame([&](gui::Context& ctx) { return cards.Layout(ctx, *th_.Theme); });
  };
  frame();
  EXPECT_THAT(Texts(fr), Contains("Return \u20a620.00 cash to the customer."));
  EXPECT_THAT(Texts(fr), Contains("Cash returned"));
  EXPECT_EQ(CountDescribed(fr, "Clear void notice"), 0) << "not dismissible while owed";

  // A failed confirmation shows on the card until the next attempt.
  voids_->Queue(FakeVoids::Route::kConfirm, {FakeVoids::Refusal(400, "window_closed")});
  ASSERT_TRUE(ClickText(fr, "Cash returned"));
  frame();
  frame();
  EXPECT_THAT(Texts(fr), Contains(::testing::StartsWith("Could not record it: ")));
  // The failure goes to the log as well as to the card, and once per failed attempt.
  EXPECT_EQ(LogCount("confirm till refund"), 1u);

  // The refusal was queued for one confirmation only, so this attempt succeeds. With nothing owed
  // any more, the return button and the old error go and the clear button appears.
  ASSERT_TRUE(ClickText(fr, "Cash returned"));
  frame();
  frame();
  EXPECT_THAT(Texts(fr), Contains("Order ORD-1 voided"));
  EXPECT_THAT(Texts(fr), Not(Contains("Cash returned")));
  EXPECT_THAT(Texts(fr), Not(Contains(::testing::StartsWith("Could not record it"))));
  ASSERT_EQ(CountDescribed(fr, "Clear void notice"), 1);
  ASSERT_TRUE(ClickDescribed(fr, "Clear void notice"));
  frame();
  frame();
  // Clearing removes the record from the manager too, not just its card; otherwise the notice
  // would be back with the next list.
  EXPECT_THAT(mgr_->Records(), Pointee(IsEmpty()));
  EXPECT_THAT(Texts(fr), IsEmpty());
}

TEST_F(VoidUITest, CardsKeepWhatTheFilterKeepsAndWithoutAManagerShowNothing) {
  const VoidRecord r = CompletedOrder();
  voidAttention none(VoidServices{}, &frame_, log_.Logger());
  // Without a manager the list is empty but not null, so Layout can go through it without a check
  // of its own.
  EXPECT_THAT(none.list(), Pointee(IsEmpty()));
  voidAttention tabsOnly(Services(), &frame_, log_.Logger(),
                         [](const VoidRecord& x) { return x.Kind == "tab"; });
  EXPECT_THAT(tabsOnly.list(), Pointee(IsEmpty()));
  voidAttention all(Services(), &frame_, log_.Logger());
  ASSERT_THAT(all.list(), Pointee(SizeIs(1)));
  EXPECT_EQ(all.list()->at(0)->ClientRequestID, r.ClientRequestID);
  all.setErr(r.ClientRequestID, "broken");
  EXPECT_EQ(all.errFor(r.ClientRequestID), "broken");
  // An empty text takes the error away, and a card without an error answers "".
  all.setErr(r.ClientRequestID, "");
  EXPECT_EQ(all.errFor(r.ClientRequestID), "");
}

// Deleting a parked tab.

TEST_F(VoidUITest, TabDeleteFlowArmsDeletesAndOpensTheDialog) {
  Open();
  gui::Time now = gui::Time{} + 1000s;
  std::vector<std::string> opened;
  // The fake clock is read on each request, so the test moves through the 4 s window by changing
  // now.
  tabDeleteFlow flow({
      .Tabs = [this] { return &tabs_; },
      .Voids = [this] { return mgr_; },
      .OpenDialog = [&](const DraftTab& t) { opened.push_back(t.ID); },
      .Now = [&] { return now; },
  });
  ParkTab("");  // Tab 1: never sent to the kitchen
  ParkTab("");  // Tab 2
  auto tabs = tabs_.Tabs();
  ASSERT_THAT(tabs, SizeIs(2));
  DraftTab fired = tabs[1];
  // Sent to the kitchen but without a station reference: no cancel ticket can be addressed, so the
  // tab is deleted with two taps and the flash asks staff to tell the kitchen themselves.
  fired.Snapshot.StationFired = true;

  EXPECT_EQ(flow.Request(tabs[0]), "Tap delete again to remove Tab 1");
  EXPECT_EQ(flow.Request(fired),
            "Tap delete again to remove Tab 2. Tell the kitchen: it gets no "
            "cancel ticket.")
      << "arming another tab forgets the first";
  now += 1s;
  // Times as the clock moves: armed at 1001 s until 1005 s; the tap at exactly 1005 s is too late
  // and arms until 1009 s; the tap at 1008.999 s deletes.
  EXPECT_EQ(flow.Request(tabs[0]), "Tap delete again to remove Tab 1");
  now += 4s;
  EXPECT_EQ(flow.Request(tabs[0]), "Tap delete again to remove Tab 1") << "4 s passed: armed again";
  now += 3999ms;
  EXPECT_EQ(flow.Request(tabs[0]), "Tab 1 deleted");
  ASSERT_THAT(tabs_.Tabs(), SizeIs(1));

  // Sent to the kitchen with a reference: the dialog, no flash.
  DraftTab sent = tabs[1];
  sent.Snapshot.StationFired = true;
  // With a reference the kitchen can be told, so the tab goes through the cancel dialog instead.
  // The copy keeps the ID of the fired tab, so both stand for the same tab below.
  sent.Snapshot.StationReference = "client:k2";
  EXPECT_EQ(flow.Request(fired),
            "Tap delete again to remove Tab 2. Tell the kitchen: it gets no "
            "cancel ticket.");
  // The tab had just been armed and the clock has not moved, so the prompt that follows can appear
  // again only because opening the dialog cleared the armed key. Without that, one more tap would
  // delete a tab whose cancellation was being filled in.
  EXPECT_EQ(flow.Request(sent), "");
  EXPECT_THAT(opened, ElementsAre(sent.ID));
  EXPECT_EQ(flow.Request(fired),
            "Tap delete again to remove Tab 2. Tell the kitchen: it gets no "
            "cancel ticket.")
      << "opening the dialog disarmed the tab";

  // A cancel on its way: the notice, and nothing else changes.
  voids_->SetNewStatus("pending_approval");
  ASSERT_THAT(mgr_->RequestTabVoid(ctx_, "other", "spilt", sent).Status, IsOk());
  // The running cancellation is found by tab, whatever the copy says about the kitchen, and it is
  // checked before arming: the fired copy was still armed from the tap above, and this tap must
  // not delete it.
  EXPECT_EQ(flow.Request(sent), "Cancel pending approval for Tab 2");
  EXPECT_EQ(flow.Request(fired), "Cancel pending approval for Tab 2");
  EXPECT_THAT(tabs_.Tabs(), SizeIs(1));
  EXPECT_THAT(opened, SizeIs(1));
}

}  // namespace
}  // namespace viza::ui::checkout::void_ui_test
