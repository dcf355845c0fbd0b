/*
 * Drives the sign-in card without a window on screen: the fixture runs the real auth module over a
 * fake cloud, and the tests type and click as staff would, then check the flow's state, the
 * requests sent and the database rows. Clicks are aimed at text recorded from the last frame
 * drawn, so Build, or a later Frame, must have drawn a text before a test can press it. Work the
 * screen hands to tasks comes back through the queued frame, so a test that needs an answer keeps
 * drawing frames with Until instead of sleeping. What is asserted right after a click or a key is
 * what the card does within that same frame.
 */
#include "internal/ui/panels/auth/login_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/config/config.h"
#include "internal/modules/auth/cloud_fixture_test.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/connect/module.h"
#include "internal/testing/eventually.h"
#include "internal/testing/scoped_env.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::auth_screen::login_screen_test {
namespace {

using base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;

// A profile with a single store, which lets a verified code sign in with no store step. The store
// id is written 12.0 here and 12 in the role entry; the two must still meet, giving the role
// "manager" and a remembered store id of "12".
inline constexpr const char* kOneStore = R"({
  "id": 21, "stores": [{"id": 12.0, "name": "corner", "currency": "GBP"}],
  "store_roles": [{"role": "manager", "store_id": 12}],
  "first_name": "Owen", "last_name": "Owner", "email": "owner@shop.example",
  "phone_number": "+447400123456"
})";

// The fake cloud, its accounts, the database, the event bus and the sign-in state come from the
// base fixture; this class adds the theme, the module, the screen and the helpers that act on it.
// SetUp leaves the module and the screen unbuilt, so a test can still seed settings or cloud
// handlers before it calls Build.
class LoginScreenTest : public auth::CloudTest {
 protected:
  void SetUp() override {
    auth::SetPersistAuthDisabled(true);
    CloudTest::SetUp();
    accounts_.AddUser("uid-2", "owner@shop.example", "+447400123456", kOneStore);
    gui::testing::EnsureGuiApplication();
    auto th = NewBriskoTheme("light");
    ASSERT_THAT(th, IsOk());
    theme_ = std::move(*th);
  }
  void TearDown() override {
    // The screen holds a reference to the module, so it goes first. The module is null when a test
    // ended before Build made one, hence the check.
    screen_.reset();
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
    }
    module_.reset();
    CloudTest::TearDown();
  }

  // The module over the fake cloud, and the screen over the module.
  void Build() {
    // The keys are set with their "auth." prefix, and the module is handed the "auth" branch
    // further down. Both identity URLs point at the fixture's fake accounts.
    auto cfg = config::NewProvider("");
    ASSERT_THAT(cfg->Set("auth.firebase_api_key", auth::kAPIKey), IsOk());
    ASSERT_THAT(cfg->Set("auth.identity_toolkit_url", accounts_.IdentityToolkitURL()), IsOk());
    ASSERT_THAT(cfg->Set("auth.secure_token_url", accounts_.SecureTokenURL()), IsOk());
    module_ = auth::NewModule(state_, nullptr, connect::NewModule());
    module_->SetAPIClient(client_);
    core::ModuleDeps deps;
    deps.Store = db_;
    deps.EventBus = bus_;
    deps.Config = cfg->Sub("auth");
    deps.Logger = log_.Logger();
    ASSERT_THAT(module_->Init(ctx_, deps), IsOk());
    ASSERT_THAT(module_->Start(ctx_), IsOk());
    // The screen is made only once the module has started, because it calls into the module. The
    // frame at the end gives the helpers a first set of drawn texts to search.
    screen_ = NewLoginScreen(*module_, frame_, log_.Logger());
    screen_->LoadSuggestions();
    Frame();
  }

  void Frame() {
    // Draining comes before the layout so that an answer posted by a task is part of the frame
    // drawn next. It also means work started during this layout cannot land before the next call.
    frame_.Drain();
    fr_.Frame([&](gui::Context& c) { return screen_->Layout(c, *theme_.Theme); });
  }
  // Frames until cond holds (bounded); the answers of the screen's tasks
  // arrive through the frame.
  bool Until(const std::function<bool()>& cond) {
    // Each try draws a frame and then asks, so when cond holds the recorded texts already show the
    // state it saw. Without the frame inside the loop no answer would ever be drained and the wait
    // would run its full minute.
    return Eventually(
        [&] {
          Frame();
          return cond();
        },
        60s, 1ms);
  }
  // Looks for the whole text, not a part of it, and returns the first match in the last frame. The
  // clip is not consulted, so a text scrolled out of view can still be found; tests that care
  // compare Bounds with Clip themselves.
  std::optional<gui::testing::TextRecord> TextOf(std::string_view text) {
    for (auto& t : fr_.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  }
  bool Shows(std::string_view text) { return TextOf(text).has_value(); }
  // Presses the middle of the text, which works for a button because its label lies inside it.
  // When the text is missing, what the frame did show is listed before the assertion fails. The
  // closing Frame lets the card act on the press before the caller looks.
  void ClickText(std::string_view text) {
    auto t = TextOf(text);
    if (!t) {
      for (auto& r : fr_.Texts()) ADD_FAILURE() << "shown: " << r.Text;
    }
    ASSERT_TRUE(t.has_value()) << text;
    fr_.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
    Frame();
  }
  // The focus is asked for one frame ahead of the keys, so the code boxes own the keyboard when
  // they arrive. No press of the verify button follows: a sixth character submits the code by
  // itself.
  void TypeCode(std::string_view code) {
    screen_->CodeField().Editor.Focus();
    Frame();
    fr_.Type(code);
    Frame();
  }
  // Matches on part of the path, so whatever follows "verify" in it does not matter. Other methods
  // on the same path are not counted.
  std::size_t VerifyRequests() {
    std::size_t n = 0;
    for (const auto& r : cloud_->Requests()) {
      if (r.Method == "POST" && r.Path.find("magic-link/verify") != std::string::npos) ++n;
    }
    return n;
  }
  std::string Setting(std::string_view key) {
    return Text("SELECT value FROM settings WHERE key = '" + std::string(key) + "'");
  }

  BriskoTheme theme_;
  // Holds what tasks post until Frame drains it. The screen refers to this and to the module, and
  // members are destroyed in reverse order, so both must stay declared above screen_.
  gui::QueuedFrame frame_;
  // The window is 1000 wide, so its middle is at 500, the number the centring checks use. Tests
  // that need another size call Resize.
  gui::testing::FrameRunner fr_{{1000, 800}};
  std::shared_ptr<auth::Module> module_;
  std::unique_ptr<LoginScreen> screen_;
};

// Follows one address through the whole path: tidied, sent, verified, signed in, stored, and
// offered again after a sign-out. The typed text has blanks around it and capitals, while the
// field, the request body and the database all hold the trimmed lower-case form.
TEST_F(LoginScreenTest, AnEmailSignInWithOneStoreNeverShowsTheStoreStep) {
  Build();
  EXPECT_TRUE(Shows("Sign in"));
  screen_->EmailField().Editor.SetText(" Owner@Shop.Example ");
  // Two clicks in one frame: the second finds the screen busy.
  auto send = TextOf("Send code");
  ASSERT_TRUE(send.has_value());
  const gui::PointF at{(send->Bounds.Min.X + send->Bounds.Max.X) / 2,
                       (send->Bounds.Min.Y + send->Bounds.Max.Y) / 2};
  // No frame runs between the two clicks, so a single layout receives both. The count of one
  // request further down is what proves the second was ignored.
  fr_.Click(at);
  fr_.Click(at);
  Frame();
  // This is no race with the fake cloud: the click was handled in the layout just drawn, and its
  // answer can land only when a later frame drains the queue.
  EXPECT_TRUE(Shows("Sending…"));
  EXPECT_EQ(screen_->EmailField().Text(), "owner@shop.example");
  ASSERT_TRUE(Until([&] { return screen_->Flow().Step() == kStepCode; }));
  EXPECT_EQ(screen_->Flow().StatusMsg(), "Code sent. Check your email.");
  EXPECT_FALSE(screen_->Flow().StatusErr());
  // The address follows the lead text on one centred line, inside the card.
  auto lead = TextOf("We sent a code to");
  auto sent = TextOf("owner@shop.example");
  ASSERT_TRUE(lead && sent);
  EXPECT_LT(lead->Bounds.Max.X, sent->Bounds.Min.X);
  // The lead text and the address are measured as one line, from the left edge of the first to the
  // right edge of the second, with two pixels allowed for rounding. The next check puts the card's
  // right edge at 500 + 420 / 2 = 710.
  EXPECT_NEAR((lead->Bounds.Min.X + sent->Bounds.Max.X) / 2, 500, 2);
  EXPECT_LE(sent->Bounds.Max.X, 500 + kLoginCardMaxWidthDp / 2);
  auto requests = cloud_->RequestsTo("POST", "/v1/public/auth/magic-link/request/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, R"({"email":"owner@shop.example","platform":"viza"})");

  auto code = accounts_.CodeFor("owner@shop.example");
  ASSERT_TRUE(code.has_value());
  TypeCode(*code);
  EXPECT_TRUE(screen_->Flow().Loading());
  EXPECT_TRUE(Shows("Verifying…"));
  // Both conditions are waited for, since being signed in and the flow having finished are
  // separate facts. The step stays on the code because a single store leaves nothing to choose.
  ASSERT_TRUE(Until([&] { return state_->IsAuthenticated() && !screen_->Flow().Loading(); }));
  EXPECT_EQ(screen_->Flow().Step(), kStepCode);
  // The sixth character verified once; nothing sent it again.
  Frame();
  Frame();
  EXPECT_EQ(VerifyRequests(), 1u);
  EXPECT_THAT(recorder_->WaitFor(1), Contains(std::string(auth::kTopicUserLoggedIn.Name())));
  EXPECT_EQ(state_->User()->Role, "manager");
  EXPECT_EQ(Text("SELECT last_store_id FROM user_preferences WHERE email = 'owner@shop.example'"),
            "12");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM recent_emails WHERE email = 'owner@shop.example'"), 1);

  // After a sign-out: a clean first step with the new address suggested.
  screen_->Reset();
  Frame();
  EXPECT_EQ(screen_->Flow().Step(), kStepIdentifier);
  EXPECT_EQ(screen_->EmailField().Text(), "");
  // Reset empties the field at once, but the recent addresses are read on a task, so the list
  // needs further frames to fill.
  ASSERT_TRUE(Until([&] { return !screen_->Suggestions().empty(); }));
  EXPECT_THAT(screen_->Suggestions(), ElementsAre("owner@shop.example"));
  EXPECT_TRUE(Shows("owner@shop.example"));
  // Picking it fills the field and sends nothing.
  ClickText("owner@shop.example");
  EXPECT_EQ(screen_->EmailField().Text(), "owner@shop.example");
  EXPECT_FALSE(screen_->Flow().Loading());
}

// The cloud holds the staff record a verification reads while staff press
// Back: the identifier step is free at once, and the held answer, when it
// comes, signs nobody in.
TEST_F(LoginScreenTest, AVerificationStaffWalkedBackFromSignsNobodyIn) {
  // The cloud raises asked when the verification reaches the staff record, and then waits on held
  // before replying. The handler copies the shared pointers, so the signals live as long as it
  // does. Its wait is bounded, so a test that fails early does not leave it blocked for good.
  auto held = std::make_shared<base::Signal>();
  auto asked = std::make_shared<base::Signal>();
  cloud_->Handle("GET", "/v1/api/users/{uid}/uid/", [held, asked](const auto&) {
    asked->Raise();
    held->WaitFor(60s);
    return viza::testing::fakecloud::Reply::JSON(200, kOneStore);
  });
  Build();
  screen_->EmailField().Editor.SetText("owner@shop.example");
  ClickText("Send code");
  ASSERT_TRUE(Until([&] { return screen_->Flow().Step() == kStepCode; }));
  auto code = accounts_.CodeFor("owner@shop.example");
  ASSERT_TRUE(code.has_value());
  TypeCode(*code);
  // Back must be pressed while the staff record is being read, after the code itself went through.
  // Pressing without this wait could cancel at an earlier point and leave the late answer
  // untested.
  ASSERT_TRUE(asked->WaitFor(60s)) << "the verification never read the staff record";
  EXPECT_TRUE(Shows("Verifying…"));
  ClickText("Back");
  EXPECT_EQ(screen_->Flow().Step(), kStepIdentifier);
  EXPECT_TRUE(Shows("Send code")) << "the identifier step is not held by the old verification";
  EXPECT_FALSE(Shows("Sending…"));
  held->Raise();
  // Working is asked here instead of Loading: the identifier step is already free, while the
  // abandoned verification may still be running. Checking the sign-in state before it ends would
  // pass without proving anything.
  ASSERT_TRUE(Until([&] { return !screen_->Flow().Working(); }));
  Frame();
  EXPECT_EQ(screen_->Flow().Step(), kStepIdentifier);
  EXPECT_FALSE(state_->IsAuthenticated()) << "nobody is signed in to a store";
  EXPECT_FALSE(state_->User().has_value());
  EXPECT_TRUE(Shows("Send code"));
}

// Keys typed at scanner speed on the frame a step opens, with nothing
// clicked: each step's first field takes them, as its look says.
TEST_F(LoginScreenTest, EachStepsFirstFieldTakesTheKeysAsSoonAsItShows) {
  // Nothing here calls Focus on a field of the card, unlike TypeCode, because taking the keyboard
  // unasked is what is being tested. The text typed each time must arrive whole, so a field that
  // took the focus a key late would fail.
  Build();
  fr_.Type("owner@shop.example");
  fr_.Key(gui::kKeyEnter);
  Frame();
  EXPECT_EQ(screen_->EmailField().Text(), "owner@shop.example") << "the opened screen's field";
  ASSERT_TRUE(Until([&] { return screen_->Flow().Step() == kStepCode; }))
      << "Enter sent no code; status: " << screen_->Flow().StatusMsg();

  // Back, then the phone method: the field shown takes the keys each time.
  ClickText("Back");
  ClickText("Phone");
  fr_.Type("07400123456");
  Frame();
  EXPECT_EQ(screen_->PhoneField().Text(), "07400123456") << "after the switch to phone";
  screen_->PhoneField().Editor.SetText("");
  // The dialog has a search field of its own that takes the keys while it is open. Closing it must
  // hand them back to the phone field, though that field was on the card before.
  screen_->openCountryDialog();
  Frame();
  fr_.Key("Escape");
  Frame();
  ASSERT_FALSE(screen_->CountryDialogOpen());
  fr_.Type("07400123456");
  Frame();
  EXPECT_EQ(screen_->PhoneField().Text(), "07400123456") << "after the country dialog closed";
  ClickText("Email");
  fr_.Type("x");
  Frame();
  // The address survives the trip to the phone method and back, and the caret is at its end, so
  // the typed x is appended. The next line restores the address before it is sent.
  EXPECT_EQ(screen_->EmailField().Text(), "owner@shop.examplex") << "back on e-mail";
  screen_->EmailField().Editor.SetText("owner@shop.example");

  // The code step, keys on the frame it opened.
  ClickText("Send code");
  ASSERT_TRUE(Until([&] { return screen_->Flow().Step() == kStepCode; }));
  auto code = accounts_.CodeFor("owner@shop.example");
  ASSERT_TRUE(code.has_value());
  fr_.Type(*code);
  Frame();
  EXPECT_EQ(screen_->CodeField().Text(), *code) << "the code step's boxes";
  ASSERT_TRUE(Until([&] { return state_->IsAuthenticated() && !screen_->Flow().Loading(); }))
      << "the typed code signed nobody in";

  // Signed in, another screen's field has the keys; signed out, the
  // screen shows again and its field has them.
  gui::Editor other;
  other.SingleLine = true;
  other.Focus();
  // The card is not laid out in these frames. It notes when its field was last laid out, and this
  // gap is what makes the field count as newly shown and take the keys back from the other editor.
  for (int i = 0; i < 2; ++i) {
    fr_.Frame([&](gui::Context& c) {
      return components::DefaultEditorStyle(*theme_.Theme, other, "").Layout(c);
    });
  }
  screen_->Reset();
  Frame();
  fr_.Type("ana@shop.example");
  Frame();
  EXPECT_EQ(screen_->EmailField().Text(), "ana@shop.example") << "after a sign-out";
  EXPECT_EQ(other.Text(), "");
}

// At the till's window sizes in both themes, on the first step with ten
// recent addresses and a refusal under them: the card keeps clear of the
// window's top and bottom and scrolls to its button; each address sits in
// the middle of its row, ending before the row's remove button.
TEST_F(LoginScreenTest, TheCardKeepsClearOfTheWindowsEdgesAndScrollsToItsEnd) {
  // Ten addresses fill the list to kMaxSuggestions, making the card as tall as suggestions can
  // make it. The first is long enough to press against its remove button; the others differ in
  // their sixth character.
  std::vector<std::string> recent;
  for (int i = 0; i < 10; ++i) {
    recent.push_back(i == 0 ? "chinwe.eze.night-shift.supervisor@northern-foods.example.com"
                            : "staff" + std::to_string(i) + "@corner-shop.example");
    ASSERT_THAT(recent_->Touch(ctx_, recent.back()), IsOk());
  }
  Build();
  ASSERT_TRUE(Until([&] { return screen_->Suggestions().size() == 10; }));
  screen_->EmailField().Editor.Focus();
  Frame();
  fr_.Key(gui::kKeyEnter);
  Frame();
  ASSERT_EQ(screen_->Flow().StatusMsg(), "Enter your email address.");
  const gui::Point sizes[] = {{1024, 768}, {1366, 768}, {1600, 1000}, {1920, 1080}};
  for (const char* mode : {"light", "dark"}) {
    theme_.SetMode(mode);
    const gui::Theme& th = *theme_.Theme;
    for (const gui::Point size : sizes) {
      SCOPED_TRACE(::testing::Message() << size.X << "x" << size.Y << " " << mode);
      fr_.Resize(size);
      // The previous size ended scrolled to the bottom, so a large turn of the wheel upwards
      // brings the card back to its top before it is measured.
      fr_.Wheel({float(size.X) / 2, float(size.Y) / 2}, {0, -100000});
      fr_.Advance(1s);  // the card's entry
      Frame();
      Frame();
      std::optional<gui::RectF> card;
      // The card is recognised by its border colour and by being taller than 300, which leaves out
      // smaller boxes drawn in the same colour. Were several to fit, the last one drawn would be
      // kept.
      for (const auto& f : fr_.Fills()) {
        if (f.Color == components::CardBorderColor(th) && f.Bounds.Dy() > 300) card = f.Bounds;
      }
      ASSERT_TRUE(card.has_value());
      EXPECT_GE(card->Min.Y, 16.f) << "the card touches the window's top";
      EXPECT_LE(card->Max.Y, float(size.Y) - 16) << "the card touches the window's bottom";
      // Each address row shown whole: the address in its middle, before
      // its remove button.
      for (const std::string& email : recent) {
        SCOPED_TRACE(email);
        const auto texts = fr_.Texts();
        // An address may be drawn shortened, so at most the first 20 characters of the drawn text
        // are compared, which is enough to tell these ten apart. Texts cut by the clip at the top
        // or bottom are passed over.
        const auto t = std::ranges::find_if(texts, [&](const auto& r) {
          return !r.Text.empty() && email.starts_with(r.Text.substr(0, 20)) &&
                 r.Bounds.Min.Y >= r.Clip.Min.Y && r.Bounds.Max.Y <= r.Clip.Max.Y;
        });
        if (t == texts.end()) continue;  // scrolled out of view
        std::optional<gui::RectF> row, remove;
        // A point one pixel inside the address's left edge, at half its height, finds the row: the
        // last press area containing it is taken. The remove button lies to the right and does not
        // contain this point.
        const gui::PointF mid{t->Bounds.Min.X + 1, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2};
        for (const auto& a : fr_.Areas()) {
          if ((a.Filters & gui::kTakePress) != 0 && a.Bounds.Contains(mid)) row = a.Bounds;
        }
        ASSERT_TRUE(row.has_value()) << "no row under the address";
        if (row->Dy() < 52) continue;  // partly scrolled out of view
        // The remove button is the press area that starts in the right half of the row and lies
        // wholly within it. The row's own area starts at its left edge, so it cannot match itself.
        for (const auto& a : fr_.Areas()) {
          const gui::RectF b = a.Bounds;
          if ((a.Filters & gui::kTakePress) != 0 && b.Min.X > row->Min.X + row->Dx() / 2 &&
              b.Max.X <= row->Max.X && b.Min.Y >= row->Min.Y && b.Max.Y <= row->Max.Y) {
            remove = b;
          }
        }
        ASSERT_TRUE(remove.has_value()) << "no remove button in the row";
        EXPECT_NEAR((t->Bounds.Min.Y + t->Bounds.Max.Y) / 2, (row->Min.Y + row->Max.Y) / 2, 2)
            << "the address is not in the middle of its row";
        EXPECT_NEAR((remove->Min.Y + remove->Max.Y) / 2, (row->Min.Y + row->Max.Y) / 2, 2);
        EXPECT_LT(t->Bounds.Max.X, remove->Min.X) << "the address runs under its remove button";
      }
      // Down to the end: the button and the refusal under it show whole.
      for (int i = 0; i < 8; ++i) {
        // Scrolls in eight turns of 400, 3200 in all, with a frame after each so the list takes
        // every turn in before the next.
        fr_.Wheel({float(size.X) / 2, float(size.Y) / 2}, {0, 400});
        Frame();
      }
      for (const char* text : {"Send code", "Enter your email address."}) {
        auto t = TextOf(text);
        ASSERT_TRUE(t.has_value()) << text;
        EXPECT_GE(t->Bounds.Min.Y, t->Clip.Min.Y) << text;
        EXPECT_LE(t->Bounds.Max.Y, std::min(t->Clip.Max.Y, float(size.Y))) << text;
      }
    }
  }
}

// A status line that comes while staff work (a refusal, a failed
// verification) moves no control of the card: the next press lands where the
// last one did.
TEST_F(LoginScreenTest, AStatusLineThatAppearsMovesNoControl) {
  Build();
  fr_.Resize({1024, 768});
  // Lets the entry motions finish, since a control still sliding into place would be taken for one
  // that moved.
  auto settle = [&] {
    fr_.Advance(1s);  // the card's and the step's entry
    Frame();
    Frame();
  };
  auto presses = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) {
      if ((a.Filters & gui::kTakePress) != 0) out.push_back(a.Bounds);
    }
    return out;
  };
  // Bounds must match exactly, and only the earlier controls are looked for: one that appears
  // together with the status line is allowed, one that shifts by a pixel is not.
  auto expectUnmoved = [&](const std::vector<gui::RectF>& before) {
    const std::vector<gui::RectF> after = presses();
    for (const gui::RectF& b : before) {
      EXPECT_THAT(after, Contains(b)) << "a control at (" << b.Min.X << "," << b.Min.Y << ")-("
                                      << b.Max.X << "," << b.Max.Y << ") moved";
    }
  };
  // The cases run in this order on one screen, each starting where the last ended. Sending a code
  // moves on to the code step, where the last two cases take place. The wrong code names no
  // wording, so any new line will do. The empty code relies on the failed verification having
  // cleared the boxes.
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* want;
  } cases[] = {
      {"a refused address",
       [&] {
         screen_->EmailField().Editor.SetText("owner@");
         ClickText("Send code");
       },
       "Enter a valid email address."},
      {"a code sent",
       [&] {
         screen_->EmailField().Editor.SetText("owner@shop.example");
         ClickText("Send code");
       },
       "Code sent. Check your email."},
      {"a wrong code", [&] { TypeCode("000000"); }, nullptr},
      {"an empty code", [&] { ClickText("Verify code"); }, "Enter the verification code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    const std::string was = screen_->Flow().StatusMsg();
    const int step = screen_->Flow().Step();
    const std::vector<gui::RectF> before = presses();
    ASSERT_FALSE(before.empty());
    c.act();
    // The line must differ from the one read before the action; otherwise a message left by the
    // previous case would end the wait at once. Waiting for Loading to end keeps the controls from
    // being compared while the card is busy.
    ASSERT_TRUE(Until([&] {
      return !screen_->Flow().Loading() && screen_->Flow().StatusMsg() != was &&
             !screen_->Flow().StatusMsg().empty();
    })) << "no status line came; it reads \""
        << screen_->Flow().StatusMsg() << "\"";
    if (c.want != nullptr) {
      EXPECT_EQ(screen_->Flow().StatusMsg(), c.want);
    }
    // A step that changes is a new screen; its controls are compared from
    // then on.
    if (screen_->Flow().Step() != step) continue;
    settle();
    expectUnmoved(before);
    EXPECT_TRUE(Shows(screen_->Flow().StatusMsg())) << "the line is not drawn whole";
  }
  EXPECT_EQ(screen_->Flow().Step(), kStepCode);
  EXPECT_TRUE(screen_->Flow().StatusErr());
}

// This address comes from the base fixture and has stores under more than one heading, so the code
// step leads to the store step instead of signing in. Headings are compared in capitals because
// the rows carry the organisation name upper-cased.
TEST_F(LoginScreenTest, SeveralOrganisationsShowUnderTheirHeadingsIndependentLast) {
  Build();
  screen_->EmailField().Editor.SetText("ada@example.com");
  ClickText("Send code");
  ASSERT_TRUE(Until([&] { return screen_->Flow().Step() == kStepCode; }));
  TypeCode(*accounts_.CodeFor("ada@example.com"));
  ASSERT_TRUE(Until([&] { return screen_->Flow().Step() == kStepStore; }));
  EXPECT_TRUE(Shows("Select store"));
  auto acme = TextOf("ACME");
  auto independent = TextOf("INDEPENDENT");
  ASSERT_TRUE(acme && independent);
  EXPECT_LT(acme->Bounds.Min.Y, independent->Bounds.Min.Y);
  EXPECT_EQ(acme->PixelSize, 11);  // a fixed size, whatever the base text size

  ClickText("Beta");
  // Choosing a store is itself work with an answer to wait for, so the card is busy after the
  // press and nobody counts as signed in until it lands.
  EXPECT_TRUE(screen_->Flow().Loading());
  ASSERT_TRUE(Until([&] { return state_->IsAuthenticated() && !screen_->Flow().Loading(); }));
  EXPECT_EQ(state_->Store()->ID, "43");
  EXPECT_EQ(state_->User()->Role, "");  // no role for store 43 in the profile
}

TEST_F(LoginScreenTest, APhoneNumberOfAnotherCountrySwitchesAndRemembersIt) {
  Build();
  // Nigeria is selected without being remembered, so the "GB" found in the settings later can only
  // have come from the typed number.
  screen_->selectCountry("NG", false);
  ClickText("Phone");
  ASSERT_EQ(screen_->LoginMethod(), auth::kLoginPhone);
  EXPECT_TRUE(Shows("NG  +234"));
  screen_->PhoneField().Editor.SetText("+44 7400 123456");
  ClickText("Send code");
  // The prefix +44 overrides the selected country within the frame of the click, while the write
  // to the settings follows on a task. The field then shows the national form, 07400 123456, and
  // the flow keeps the international one, +447400123456.
  EXPECT_EQ(screen_->SelectedCountry().Code, "GB");
  ASSERT_TRUE(Until([&] { return Setting(auth::kLoginCountryKey) == "GB"; })) << "stored on a task";
  EXPECT_EQ(screen_->PhoneField().Text(), "07400 123456");
  ASSERT_TRUE(Until([&] { return screen_->Flow().Step() == kStepCode; }));
  EXPECT_EQ(screen_->Flow().Identifier().Value, "+447400123456");
  EXPECT_TRUE(accounts_.CodeFor("+447400123456").has_value());
  auto sms = cloud_->RequestsTo("POST", "/v1/public/auth/magic-link/request-sms/");
  ASSERT_EQ(sms.size(), 1u);
  EXPECT_EQ(sms[0].Body, R"({"phone_number":"+447400123456"})");
  EXPECT_EQ(screen_->Flow().StatusMsg(), "Code sent. Check your text messages.");
  // The method and the country outlive a sign-out.
  screen_->Reset();
  Frame();
  EXPECT_EQ(screen_->LoginMethod(), auth::kLoginPhone);
  EXPECT_EQ(screen_->SelectedCountry().Code, "GB");
}

// The refusals are asserted with no wait, because they are decided in the frame of the click. The
// second address is refused although a valid one stands inside the brackets: a display name is not
// accepted.
TEST_F(LoginScreenTest, BadIdentifiersAreRefusedBeforeAnythingIsSent) {
  Build();
  struct Case {
    const char* method;
    const char* text;
    const char* want;
  } cases[] = {
      {auth::kLoginEmail, "", "Enter your email address."},
      {auth::kLoginEmail, "Owner <owner@shop.example>", "Enter a valid email address."},
      {auth::kLoginEmail, "a@b@shop.example", "Enter a valid email address."},
      {auth::kLoginPhone, "", "Enter your phone number."},
      {auth::kLoginPhone, "0803 CALL ME", "Enter a valid phone number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    screen_->setLoginMethod(c.method);
    (c.method == std::string(auth::kLoginEmail) ? screen_->EmailField() : screen_->PhoneField())
        .Editor.SetText(c.text);
    ClickText("Send code");
    EXPECT_EQ(screen_->Flow().StatusMsg(), c.want);
    EXPECT_TRUE(screen_->Flow().StatusErr());
    EXPECT_FALSE(screen_->Flow().Loading());
    EXPECT_EQ(screen_->Flow().Step(), kStepIdentifier);
    // A method change clears the line.
    screen_->setLoginMethod(c.method == std::string(auth::kLoginEmail) ? auth::kLoginPhone
                                                                       : auth::kLoginEmail);
    EXPECT_EQ(screen_->Flow().StatusMsg(), "");
  }
}

// A refusal is about the text refused: it stays while that text does and
// goes as soon as staff change it.
TEST_F(LoginScreenTest, ARefusedIdentifiersMessageGoesOnceItsTextChanges) {
  // Enter is used here instead of the button, so the field must already hold the keys; the frame
  // after the method switch gives it them.
  Build();
  struct Case {
    const char* method;
    const char* text;
    const char* want;
  } cases[] = {
      {auth::kLoginEmail, "", "Enter your email address."},
      {auth::kLoginEmail, "owner@", "Enter a valid email address."},
      {auth::kLoginPhone, "0803 CALL ME", "Enter a valid phone number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    screen_->setLoginMethod(c.method);
    Frame();
    components::TextField& field =
        c.method == std::string(auth::kLoginEmail) ? screen_->EmailField() : screen_->PhoneField();
    field.Editor.SetText(c.text);
    fr_.Key(gui::kKeyEnter);
    // One frame handles Enter and shows the refusal; the second compares the field with the
    // refused text again, where a message dropped too eagerly would vanish.
    Frame();
    Frame();
    EXPECT_EQ(screen_->Flow().StatusMsg(), c.want) << "the refusal left at once";
    // The key goes to the end of the text, so "owner@" becomes "owner@1". That is still no valid
    // address, which shows that any change clears the message, not just a correction.
    fr_.Type("1");
    Frame();
    EXPECT_EQ(field.Text(), std::string(c.text) + "1");
    EXPECT_EQ(screen_->Flow().StatusMsg(), "") << "the refusal stayed after its text changed";
    EXPECT_FALSE(screen_->Flow().StatusErr());
  }
}

TEST_F(LoginScreenTest, TheCountryDialogSearchesAndOnlyARowChooses) {
  Build();
  screen_->selectCountry("NG", false);
  screen_->setLoginMethod(auth::kLoginPhone);
  Frame();
  ClickText("NG  +234");
  ASSERT_TRUE(screen_->CountryDialogOpen());
  Frame();
  EXPECT_TRUE(Shows("Choose a country"));
  const auto& all = screen_->Countries();

  // Blanks and a bare plus narrow nothing, so the whole list must come back. For "gb" each match
  // must be explained by its code or its name, as letters cannot match a calling code.
  struct Case {
    const char* query;
    std::size_t min;  // at least this many matches; 0: exactly all
  } cases[] = {{"   ", 0}, {"+", 0}, {"gb", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The filter reads the search field directly, so no frame is needed between setting the text
    // and asking for the matches.
    screen_->CountrySearch().Editor.SetText(c.query);
    std::vector<int> got = screen_->filteredCountryIndexes();
    if (c.min == 0) {
      EXPECT_EQ(got.size(), all.size());
      continue;
    }
    bool gb = false;
    for (int i : got) {
      const auth::PhoneCountry& pc = all[std::size_t(i)];
      gb = gb || pc.Code == "GB";
      EXPECT_TRUE(pc.Code == "GB" || base::ToLowerASCII(pc.Name).find("gb") != std::string::npos)
          << pc.Name;
    }
    EXPECT_TRUE(gb);
  }

  // Enter in the search chooses nothing; Escape closes and keeps NG.
  fr_.Type("united kingdom");
  Frame();
  fr_.Key(gui::kKeyEnter);
  Frame();
  EXPECT_TRUE(screen_->CountryDialogOpen());
  fr_.Key(gui::kKeyEscape);
  Frame();
  EXPECT_FALSE(screen_->CountryDialogOpen());
  EXPECT_EQ(screen_->SelectedCountry().Code, "NG");

  // Reopened: an empty search; typing a calling code and picking a row
  // chooses and stores it.
  ClickText("NG  +234");
  Frame();
  EXPECT_EQ(screen_->CountrySearch().Text(), "");
  fr_.Type("+44");
  Frame();
  ClickText("United Kingdom");
  EXPECT_FALSE(screen_->CountryDialogOpen());
  // Picking a row closes the dialog and changes the country in the same frame; only storing the
  // choice is left to a task. The phone field's hint follows the new country.
  EXPECT_EQ(screen_->SelectedCountry().Code, "GB");
  ASSERT_TRUE(Until([&] { return Setting(auth::kLoginCountryKey) == "GB"; })) << "stored on a task";
  EXPECT_EQ(screen_->PhoneField().Hint, auth::ExampleNationalPhone("GB"));
}

TEST_F(LoginScreenTest, AnUnsupportedRememberedCountryLeavesItToTheLocale) {
  // Stored before Build because the screen picks its first country while it is being made. No
  // supported country has this code, so the choice falls through to the locale.
  Exec("INSERT INTO settings (key, value) VALUES ('auth.login_country', 'zz')");
  struct Case {
    const char* locale;
    // "C" and "en" carry no region and end at NG. In "en_NG.UTF-8@euro" the region has to be read
    // from between the language and the encoding, and "en_GB.UTF-8" shows that a region other than
    // NG is honoured.
    const char* want;
  } cases[] = {{"C", "NG"}, {"en", "NG"}, {"en_NG.UTF-8@euro", "NG"}, {"en_GB.UTF-8", "GB"}};
  for (const Case& c : cases) {
    // LC_ALL outranks LC_MESSAGES and LANG, and those two are unset as well, so the settings of
    // the machine running the test cannot decide the result.
    const char* locale = c.locale;
    SCOPED_TRACE(locale);
    ::viza::testing::ScopedEnv all("LC_ALL", locale);
    ::viza::testing::ScopedEnv messages("LC_MESSAGES", nullptr);
    ::viza::testing::ScopedEnv lang("LANG", nullptr);
    // The same order as in TearDown: the old screen goes before the module it refers to, which
    // Build then replaces.
    screen_.reset();
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
    }
    Build();
    EXPECT_EQ(screen_->SelectedCountry().Code, c.want);
    EXPECT_EQ(Setting(auth::kLoginCountryKey), "zz");  // a detected country is not stored
  }
}

// The first character is not the first byte: "é" takes two bytes in UTF-8 and must come back whole
// as "É". Upper-casing may also lengthen it, as "ß" becomes "SS", so the badge must allow for two
// letters. A digit has no upper case and stays as it is.
TEST(StoreBadgeTest, TheFirstCharacterUpperCasedOrAQuestionMark) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"", "?"}, {"corner", "C"}, {"épicerie", "É"}, {"ßaker", "SS"}, {"9 to 5", "9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BadgeLetter(c.name), c.want);
  }
}

}  // namespace
}  // namespace viza::ui::auth_screen::login_screen_test
