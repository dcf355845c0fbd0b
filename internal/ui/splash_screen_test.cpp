/*
 * Runs the real pairing screen against a scripted cloud link, with frames driven by hand, and
 * checks what is drawn, what reaches the link and what the window hears. A test sets the link's
 * answer, fills the code field and clicks; the attempt calls the link on its own task, and its
 * result waits in the queued frame until Settle drains it on the test's thread. The link's record
 * is therefore guarded by a mutex, while its scripted answer is read without one and has to be set
 * before the trigger. Make comes before everything else in a fixture test, because it builds the
 * screen that the frames lay out.
 */
#include "internal/ui/splash_screen.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/platform/sysinfo.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::splash_screen_test {
namespace {

using namespace std::chrono_literals;
using components::KitTheme;
using components::TextsOf;
using gui::testing::FrameRunner;

// Expected both for a refused connection and for an attempt that ran into its deadline: neither
// carries a cloud status, so staff read the same sentence.
constexpr std::string_view kUnreachable =
    "Couldn't reach Brisko. Check this device's internet connection and try again.";

// The cloud link as the screen sees it: pairing answers scripted by the
// test, every call recorded.
class FakeLink final : public PairingLink {
 public:
  // Kept in one struct so that Get can copy the whole record under a single lock.
  struct Calls {
    std::vector<connect::PairRequest> pairs;
    std::vector<std::chrono::steady_clock::duration> budgets;  // deadline minus now at Pair
    std::vector<connect::AuthCredentials> saved;
    std::vector<std::string> names;
    int started = 0;
    // Holds a copy of the context past the call, so a test can cancel the application context
    // afterwards and see whether the loops' context ends with it.
    std::optional<base::Context> startedCtx;
  };

  // The next answers; the last repeats. Empty means wait for the deadline.
  std::function<base::Result<connect::PairResponse>(const base::Context&)> answer;
  // A default Status is a success, so only the test of a failed save sets this.
  base::Status saveResult;
  // While set, Pair holds until Release.
  bool hold = false;

  // The flag changes under the lock so that a Pair between testing it and going to sleep cannot
  // miss the wake-up; the notification can then go out unlocked.
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold = false;
    }
    cv_.notify_all();
  }
  // Returns a copy, so a test may inspect the record while an attempt is still running and adding
  // to it.
  Calls Get() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::string DeviceID() override { return "hw-fingerprint-1"; }
  base::Result<connect::PairResponse> Pair(const base::Context& ctx,
                                           const connect::PairRequest& req) override {
    {
      // The request is recorded before the hold, so a held attempt already counts as sent. The
      // wait gives up the lock while it sleeps, which lets Get and Release in meanwhile.
      std::unique_lock lk(mu_);
      calls_.pairs.push_back(req);
      // Measures what is left of the attempt's time when the request goes out. A context without a
      // deadline adds nothing, so a test that finds one budget also knows that a deadline was set.
      if (auto d = ctx.Deadline()) calls_.budgets.push_back(*d - std::chrono::steady_clock::now());
      // Goes straight through when nothing is held. The 10 s limit keeps a test that fails before
      // Release from hanging when the screen's destructor waits for the attempt; after it Pair
      // simply continues.
      cv_.wait_for(lk, 10s, [&] { return !hold; });
    }
    // Called after the lock is dropped, so a slow script does not block Get or the link's other
    // calls.
    if (answer) return answer(ctx);
    // A cloud that never answers: the request ends with the context.
    ctx.WaitFor(60s);
    // Reached once the context has ended: the attempts here get at most 30 s, less than the 60 s
    // wait above, so Err holds an error to wrap.
    return base::Wrap(base::Error(ctx.Err().error()), "pair");
  }
  base::Status Save(const base::Context&, const connect::AuthCredentials& creds) override {
    std::lock_guard lk(mu_);
    // Recorded before the result is returned, so a save that fails still appears among the saved
    // credentials.
    calls_.saved.push_back(creds);
    return saveResult;
  }
  void SetDeviceName(const base::Context&, std::string_view name) override {
    std::lock_guard lk(mu_);
    calls_.names.emplace_back(name);
  }
  void StartAfterPairing(const base::Context& ctx) override {
    std::lock_guard lk(mu_);
    ++calls_.started;
    calls_.startedCtx = ctx;
  }
  // Uses the real wording rather than a scripted one, so the expected texts in the tests check the
  // mapping staff actually meet.
  std::string FriendlyPairError(const base::Error& err) override {
    return connect::FriendlyPairError(err);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Calls calls_;
};

// Both tokens contain the word "secret", so one search of a log entry finds either of them.
base::Result<connect::PairResponse> Paired(std::string id, int64_t store, std::string name) {
  connect::PairResponse r;
  r.Device = {std::move(id), store, std::move(name)};
  r.AccessToken = "acc-secret";
  r.RefreshToken = "ref-secret";
  return r;
}

// Builds a refusal with the API error under a "pair" wrap, so the wording has to find the status
// and body through the wrap instead of at the top of the error.
base::Error CloudError(int status, std::string body) {
  connect::APIError e;
  e.StatusCode = status;
  e.Body = std::move(body);
  e.Method = "POST";
  e.URL = "http://cloud/v1/public/viza/pair/";
  return base::Wrap(connect::MakeAPIError(std::move(e)), "pair");
}

// Each row goes through both functions in the order an attempt needs: the check expects a trimmed
// code, so "   " becomes "" and is reported as missing, not as too short. The last row's literals
// are split because a hex escape swallows every hex digit after it, and "bcdef" consists of hex
// digits.
TEST(PairingCode, TrimmedUpperCaseAndCountedInCharacters) {
  struct Case {
    const char* typed;
    const char* sent;
    const char* error;
  } cases[] = {
      {"  k7q2x9 ", "K7Q2X9", ""},
      {"K7Q2X9", "K7Q2X9", ""},
      {"k7q2x", "K7Q2X", "Code must be 6 characters"},
      {"k7q2x9z", "K7Q2X9Z", "Code must be 6 characters"},
      {"", "", "Code is required"},
      {"   ", "", "Code is required"},
      // Six characters in seven bytes.
      {"\xc3\x84"
       "bcdef",
       "\xc3\x84"
       "BCDEF",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string code = PairingCode(c.typed);
    EXPECT_EQ(code, c.sent);
    EXPECT_EQ(PairingCodeError(code), c.error);
  }
}

// Members are destroyed in reverse order, so the screen goes before the frame, the log and the
// values its callbacks use. Its destructor waits for a running attempt, which may still touch
// them; keep screen_ declared after them.
class SplashTest : public ::testing::Test {
 protected:
  SplashTest() : app_(base::WithCancel(base::Background())) {}
  // This body runs before the members are destroyed, so the application context has ended by the
  // time the screen is taken down.
  ~SplashTest() override { app_.cancel(); }

  // Fills in only the options a test left empty. It may be called again in one test: the new
  // screen is built first, and the assignment then destroys the old one along with its link.
  void Make(SplashScreen::Options opts = {}) {
    auto link = std::make_unique<FakeLink>();
    // Taken before the pointer is moved into the screen, which owns the link from then on; link_
    // is valid only as long as that screen.
    link_ = link.get();
    // Reads host_ when it is called, not when Make runs, so a test can change the host name under
    // a screen that already exists.
    if (!opts.HostName) opts.HostName = [this]() -> base::Result<std::string> { return host_; };
    if (!opts.OpenURL) {
      opts.OpenURL = [this](const std::string& url) {
        opened_.push_back(url);
        return openResult_;
      };
    }
    if (opts.SiteOrigin.empty()) opts.SiteOrigin = "https://site.test";
    screen_ = NewSplashScreen(
        std::move(link), frame_, logs_.Logger(), app_.ctx, [this] { ++paired_; }, std::move(opts));
  }

  gui::Dimensions Frame(bool dark = false) {
    // The theme is kept so that later colour checks compare with the one the last frame was drawn
    // in.
    th_ = KitTheme(dark);
    return fr_.Frame([&](gui::Context& ctx) { return screen_->Layout(ctx, th_); });
  }
  gui::PointF CentreOf(const std::string& s) {
    auto all = TextsOf(fr_, s);
    // An EXPECT because a fatal assertion cannot be used in a function that returns a value. A
    // missing text is recorded as a failure and the origin is returned, so the test goes on; of
    // several matches the first one counts.
    EXPECT_FALSE(all.empty()) << s;
    if (all.empty()) return {};
    return {(all[0].Bounds.Min.X + all[0].Bounds.Max.X) / 2,
            (all[0].Bounds.Min.Y + all[0].Bounds.Max.Y) / 2};
  }
  void Click(const std::string& s) {
    // Lays out first so that the position is current; the frame after the click lets the screen
    // handle it.
    Frame();
    fr_.Click(CentreOf(s));
    Frame();
  }
  // Types into the code cells: a click on the row focuses its editor.
  void TypeCode(std::string_view text) {
    Frame();
    gui::PointF at = CentreOf("Pairing Code *");
    at.Y += 50;  // the cells below the caption
    fr_.Click(at);
    // Handles the click, so the editor has the focus before the characters arrive.
    Frame();
    fr_.Type(text);
    Frame();
  }
  // Runs the answers posted to the frame until no attempt is running.
  void Settle() {
    // With no attempt running this succeeds at the first look, so it also serves after a trigger
    // that was refused locally. A failed ASSERT leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(viza::testing::Eventually([&] {
      frame_.Drain();
      return !screen_->IsPairing();
    })) << "the attempt is still running";
    Frame();
  }

  base::CancelContext app_;
  testing::LogCapture logs_;
  base::Result<std::string> host_ = std::string("till-host");
  std::vector<std::string> opened_;
  base::Status openResult_;
  // Atomic because the on-paired callback runs on the attempt's task while the test reads the
  // count.
  std::atomic<int> paired_{0};
  // The window's frame, which outlives the screen: its redraw requests are
  // counted.
  gui::QueuedFrame frame_;
  FakeLink* link_ = nullptr;
  std::unique_ptr<SplashScreen> screen_;
  FrameRunner fr_{{1280, 1000}};
  gui::Theme th_;
};

TEST_F(SplashTest, DefaultNameComesFromTheHostName) {
  struct Case {
    const char* name;
    base::Result<std::string> host;
    std::string want;
  } cases[] = {
      {"host name", std::string("front-till"), "front-till"},
      {"empty host name", std::string(""), "Brisko Viza"},
      {"unreadable host name", base::Error("read host name: boom"), "Brisko Viza"},
  };
  // The name is read when the screen is built, so each case sets host_ before Make. The same value
  // must fill the field and stand as its hint.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = c.host;
    Make();
    EXPECT_EQ(screen_->DefaultName(), c.want);
    EXPECT_EQ(screen_->NameField().Text(), c.want);
    EXPECT_EQ(screen_->NameField().Hint, c.want);
  }
}

TEST_F(SplashTest, SuccessStoresTheCredentialsAndStartsTheLink) {
  Make();
  link_->answer = [](const base::Context&) {
    return Paired("dev-77", 1234567890123, "Front till");
  };
  // Typed with blanks and in lower case to show that the request carries the normalised code,
  // K7Q2X9, and not the field's text.
  screen_->CodeField().Editor.SetText("  k7q2x9 ");
  const base::Time before = base::Now();
  Click("Pair Device");
  Settle();
  const base::Time after = base::Now();

  const FakeLink::Calls calls = link_->Get();
  ASSERT_EQ(calls.pairs.size(), 1u);
  const connect::PairRequest& req = calls.pairs[0];
  EXPECT_EQ(req.Code, "K7Q2X9");
  EXPECT_EQ(req.HardwareFingerprint, "hw-fingerprint-1");
  EXPECT_EQ(req.Platform, platform::OSName());
  // The line above holds for whatever OSName returns; this one pins the value sent, which ties the
  // test to a Linux build.
  EXPECT_EQ(req.Platform, "linux");
  EXPECT_EQ(req.Arch, platform::ArchName());
  EXPECT_EQ(req.Name, "till-host");
  ASSERT_EQ(calls.budgets.size(), 1u);
  // The budget is taken when Pair is called, a little after the 30 s began, so it is at most 30 s;
  // the lower bound allows one second for getting there.
  EXPECT_GT(calls.budgets[0], 29s);
  EXPECT_LE(calls.budgets[0], 30s);

  ASSERT_EQ(calls.saved.size(), 1u);
  const connect::AuthCredentials& c = calls.saved[0];
  EXPECT_EQ(c.DeviceID, "dev-77");
  // The numeric store id is saved as decimal text. 1234567890123 does not fit in 32 bits, so a
  // narrowing on the way would show.
  EXPECT_EQ(c.StoreID, "1234567890123");
  EXPECT_EQ(c.AccessToken, "acc-secret");
  EXPECT_EQ(c.RefreshToken, "ref-secret");
  // The lifetime is counted from the till's own PairedAt, which the next two checks hold between
  // the times read before and after the attempt.
  EXPECT_EQ(c.ExpiresAt - c.PairedAt, std::chrono::hours(1));
  EXPECT_GE(c.PairedAt, before);
  EXPECT_LE(c.PairedAt, after);
  // The name the cloud answered with is kept, not "till-host", which the till had sent.
  EXPECT_EQ(calls.names, std::vector<std::string>{"Front till"});
  EXPECT_EQ(calls.started, 1);
  ASSERT_TRUE(calls.startedCtx);
  // Checked before the cancel below, so that the error seen afterwards can only come from
  // cancelling the application context.
  EXPECT_THAT(calls.startedCtx->Err(), base::testing::IsOk());
  app_.cancel();
  EXPECT_FALSE(calls.startedCtx->Err().ok()) << "the loops run under the application context";
  EXPECT_EQ(paired_, 1);
  EXPECT_GE(frame_.Invalidations(), 2u) << "at the start and at the end of the attempt";
  EXPECT_FALSE(screen_->IsPairing());
  EXPECT_EQ(screen_->StatusMsg(), "");
  EXPECT_FALSE(TextsOf(fr_, "Pair Device").empty());

  // The tokens are never written to the log.
  auto logged = logs_.Named("device paired");
  // Exactly one entry must exist before it is searched; otherwise a renamed or dropped message
  // would let the token check pass on nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].dump().find("secret"), std::string::npos) << logged[0].dump();
}

TEST_F(SplashTest, BadCodesAreReportedOnTheFieldsCaptionLineAndSendNothing) {
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"k7q2x", "Code must be 6 characters"},
      {"", "Code is required"},
      {"   ", "Code is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Make();
    screen_->CodeField().Editor.SetText(c.code);
    Frame();
    // Copies the bounds of the frame's input areas in order, so the comparison also fails when an
    // area appears or disappears, not only when one moves.
    auto areas = [&] {
      std::vector<gui::RectF> out;
      for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
      return out;
    };
    const auto before = areas();
    Click("Pair Device");
    // A code refused on the till starts no attempt, so this returns at once and just draws another
    // frame.
    Settle();
    EXPECT_EQ(screen_->CodeError(), c.error);
    const auto shown = TextsOf(fr_, c.error);
    ASSERT_EQ(shown.size(), 1u);
    const auto caption = TextsOf(fr_, "Pairing Code *");
    ASSERT_EQ(caption.size(), 1u);
    EXPECT_NEAR(shown[0].Bounds.Max.Y, caption[0].Bounds.Max.Y, 3) << "on the caption's line";
    // The cells, the name field and the button stay where staff pressed.
    EXPECT_TRUE(areas() == before) << "a control moved when the code's error showed";
    EXPECT_TRUE(link_->Get().pairs.empty());
    EXPECT_EQ(screen_->StatusMsg(), "");
    // The next attempt clears it.
    link_->answer = [](const base::Context&) -> base::Result<connect::PairResponse> {
      // The second attempt is refused by the cloud, yet the field's error must go: it belongs to
      // the local check, while a cloud refusal is shown on the status line.
      return CloudError(400, "{}");
    };
    screen_->CodeField().Editor.SetText("ABCDEF");
    Click("Pair Device");
    Settle();
    EXPECT_EQ(screen_->CodeError(), "");
  }
}

// Each answer is a failure, and the texts come from the status, except that a 403 passes on the
// cloud's own detail behind "Pairing failed: ". An error with no API error inside, as in the last
// case, reads as a connection problem.
TEST_F(SplashTest, CloudAnswersGiveTheirTexts) {
  struct Case {
    const char* name;
    std::function<base::Result<connect::PairResponse>(const base::Context&)> answer;
    std::string text;
  } cases[] = {
      {"400",
       [](const base::Context&) -> base::Result<connect::PairResponse> {
         return CloudError(400, R"({"code":"invalid_code"})");
       },
       "That code didn't work. Pairing codes are single-use and expire after 10 minutes — generate "
       "a fresh one in "
       "Brisko Vuzur (Devices → Viza Devices → Pair New Device) and try again."},
      {"409",
       [](const base::Context&) -> base::Result<connect::PairResponse> {
         return CloudError(409, "{}");
       },
       "This device is already paired to a store. Unpair it first, or revoke it from Brisko Vuzur, "
       "before pairing "
       "again."},
      {"429",
       [](const base::Context&) -> base::Result<connect::PairResponse> {
         return CloudError(429, "{}");
       },
       "Too many pairing attempts. Wait a minute, then try again with a fresh code from Brisko "
       "Vuzur."},
      {"403",
       [](const base::Context&) -> base::Result<connect::PairResponse> {
         return CloudError(403, R"({"detail":"Store is suspended."})");
       },
       "Pairing failed: Store is suspended."},
      {"500",
       [](const base::Context&) -> base::Result<connect::PairResponse> {
         return CloudError(500, "{}");
       },
       "Brisko is temporarily unavailable. Please try again in a moment."},
      {"network",
       [](const base::Context&) -> base::Result<connect::PairResponse> {
         return base::Wrap(base::Error("connection refused"), "pair");
       },
       std::string(kUnreachable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    link_->answer = c.answer;
    screen_->CodeField().Editor.SetText("K7Q2X9");
    Click("Pair Device");
    Settle();
    EXPECT_EQ(screen_->StatusMsg(), c.text);
    EXPECT_TRUE(screen_->StatusErr());
    auto line = TextsOf(fr_, c.text);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].Color, components::DangerColors(th_).Text);
    EXPECT_TRUE(link_->Get().saved.empty()) << "nothing is stored";
    EXPECT_EQ(link_->Get().started, 0);
    EXPECT_EQ(paired_, 0);
    EXPECT_EQ(screen_->CodeField().Text(), "K7Q2X9") << "kept for another try";
    EXPECT_FALSE(TextsOf(fr_, "Pair Device").empty());
  }
}

// A refusal's line under "Pair Device" comes into a place kept for it: the
// card and every control on it (the links under the line too) stay where
// staff pressed while the line comes and changes.
TEST_F(SplashTest, AStatusLineThatComesOrChangesMovesNoControl) {
  // The returned function keeps its own copies of the status and body, since it is called long
  // after this one has returned.
  auto refused = [](int status, std::string body) {
    return [status, body](const base::Context&) -> base::Result<connect::PairResponse> {
      return CloudError(status, body);
    };
  };
  const struct Step {
    const char* name;
    std::function<base::Result<connect::PairResponse>(const base::Context&)> answer;
  } steps[] = {
      {"400 refused", refused(400, R"({"code":"invalid_code"})")},
      {"then 429, shorter", refused(429, "{}")},
      {"then the cloud's own sentence",
       refused(403, R"({"detail":"Store is suspended because its plan ended; ask the owner to )"
                    R"(renew it in Brisko Vuzur, then pair this device again."})")},
  };
  const gui::Point sizes[] = {{1024, 768}, {1366, 768}, {1600, 1000}, {1920, 1080}};
  for (const gui::Point size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.X << "x" << size.Y);
    fr_ = FrameRunner(size);
    Make();
    screen_->CodeField().Editor.SetText("K7Q2X9");
    Frame();
    Frame();
    auto cardTop = [&]() -> std::optional<float> {
      // The card is recognised by its border colour; the height limit of 300 leaves out smaller
      // fills of the same colour.
      for (const auto& f : fr_.Fills()) {
        if (f.Color == components::CardBorderColor(th_) && f.Bounds.Dy() > 300)
          return f.Bounds.Min.Y;
      }
      return std::nullopt;
    };
    const std::optional<float> top = cardTop();
    ASSERT_TRUE(top.has_value()) << "no card";
    // Copied so that the positions from before the first refusal outlast the frames that follow.
    // All the steps compare with this one set, so small shifts cannot add up unnoticed.
    const std::vector<gui::Router::AreaInfo> before(fr_.Areas().begin(), fr_.Areas().end());
    for (const Step& st : steps) {
      SCOPED_TRACE(st.name);
      link_->answer = st.answer;
      Click("Pair Device");
      Settle();
      const std::string msg = screen_->StatusMsg();
      auto line = TextsOf(fr_, msg);
      ASSERT_EQ(line.size(), 1u) << "the refusal is not shown: " << msg;
      EXPECT_EQ(cardTop(), top) << "the card moved";
      int controls = 0;
      for (const auto& a : before) {
        // Not the scrollbar's thumb: it changes length with the card.
        if (a.Bounds.Dx() <= gui::kScrollbarGutterDp) continue;
        ++controls;
        bool kept = false;
        // Tag and bounds must both match: another control standing in the old place does not count
        // as unmoved.
        for (const auto& b : fr_.Areas()) kept |= b.Tag == a.Tag && b.Bounds == a.Bounds;
        EXPECT_TRUE(kept) << "a control at (" << a.Bounds.Min.X << "," << a.Bounds.Min.Y << ")-("
                          << a.Bounds.Max.X << "," << a.Bounds.Max.Y << ") moved";
      }
      // Keeps the loop from passing with nothing compared.
      EXPECT_GE(controls, 3) << "the cells, the name field and the button";
    }
  }
}

// With the longest refusals the till words itself and a long sentence of
// the cloud's, the card keeps clear of the window's top and bottom at every
// size a till window takes, in both themes, and every text on it is whole
// (a line the card scrolls past is not cut).
TEST_F(SplashTest, TheCardStaysInsideTheWindowWithTheLongestRefusals) {
  auto refused = [](int status, std::string body) {
    return [status, body](const base::Context&) -> base::Result<connect::PairResponse> {
      return CloudError(status, body);
    };
  };
  const struct Step {
    const char* name;
    std::function<base::Result<connect::PairResponse>(const base::Context&)> answer;
  } steps[] = {
      {"none", nullptr},
      {"400", refused(400, R"({"code":"invalid_code"})")},
      {"409", refused(409, "{}")},
      {"the cloud's own sentence",
       refused(403, R"({"detail":"Store is suspended because its plan ended; ask the owner to )"
                    R"(renew it in Brisko Vuzur, then pair this device again. Until then this )"
                    R"(device cannot be paired to the store or to any other store."})")},
  };
  std::vector<std::string> faults;
  for (const bool dark : {false, true}) {
    for (const Step& st : steps) {
      // The attempt runs once, at a roomy size. The message stays in the screen while the runner
      // is replaced below, so the sizes need no attempt of their own.
      fr_ = FrameRunner({1280, 1000});
      Make();
      screen_->CodeField().Editor.SetText("K7Q2X9");
      if (st.answer) {
        link_->answer = st.answer;
        Click("Pair Device");
        Settle();
        ASSERT_FALSE(screen_->StatusMsg().empty()) << st.name;
      }
      for (const float scale : {1.0f, 1.25f}) {
        for (int w : {800, 1024, 1280, 1366, 1600, 1920}) {
          // Steps of 11 give heights from 1080 down to 607, so the card is also tried between the
          // common window sizes.
          for (int h = 1080; h >= 600; h -= 11) {
            for (int wheel : {0, 1}) {
              fr_ = FrameRunner({w, h}, gui::Metric{scale, scale});
              if (wheel) fr_.Wheel({float(w) / 2, float(h) / 2}, {0, 100000});
              Frame(dark);
              const std::string at =
                  fmt::format("{} {} {}x{} at {}", dark ? "dark" : "light", st.name, w, h, scale);
              std::optional<gui::RectF> card;
              for (const auto& f : fr_.Fills()) {
                if (f.Color == components::CardBorderColor(th_) && f.Bounds.Dy() > 200)
                  card = f.Bounds;
              }
              if (!card) {
                faults.push_back(at + ": no card");
                // Without a card there are no bounds to read below; the fault is noted and the
                // sweep goes on.
                continue;
              }
              if (card->Min.Y < 1 || card->Max.Y > float(h) - 1) {
                faults.push_back(fmt::format("{}: the card spans y {:.0f}..{:.0f}", at, card->Min.Y,
                                             card->Max.Y));
              }
              for (const auto& t : fr_.Texts()) {
                // Only the part inside the clip can be seen. A text cut at its top or bottom is
                // accepted as scrolling; one cut at the left or right by more than a pixel is a
                // fault.
                const gui::RectF seen = t.Bounds.Intersect(t.Clip);
                if (seen.Empty()) continue;  // scrolled out of view
                if (t.Bounds.Min.X < t.Clip.Min.X - 1 || t.Bounds.Max.X > t.Clip.Max.X + 1) {
                  faults.push_back(fmt::format("{}: \"{}\" cut", at, t.Text));
                }
              }
            }
          }
        }
      }
    }
  }
  std::string first;
  // Lists at most twelve faults; the full count is in the message below.
  for (std::size_t i = 0; i < faults.size() && i < 12; ++i) first += "\n  " + faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:" << first;
}

TEST_F(SplashTest, ACloudThatNeverAnswersEndsAtTheDeadline) {
  Make({.PairTimeout = 200ms});
  // Held until the busy state is seen: on a loaded machine the whole 200 ms
  // can pass before the test looks.
  link_->hold = true;
  screen_->CodeField().Editor.SetText("K7Q2X9");
  Click("Pair Device");
  EXPECT_TRUE(screen_->IsPairing());
  // No answer is scripted, so once released Pair waits for the context to end. If the 200 ms
  // passed during the hold, it has ended already and the outcome is the same.
  link_->Release();
  Settle();
  ASSERT_EQ(link_->Get().budgets.size(), 1u);
  EXPECT_LE(link_->Get().budgets[0], 200ms) << "the attempt's own deadline";
  EXPECT_EQ(screen_->StatusMsg(), kUnreachable);
  EXPECT_FALSE(TextsOf(fr_, "Pair Device").empty()) << "the button reads Pair Device again";
}

TEST_F(SplashTest, AFailedSaveShowsTheStoresErrorAndStaysUnpaired) {
  Make();
  link_->answer = [](const base::Context&) { return Paired("dev-1", 42, "Till"); };
  link_->saveResult = base::Error("database is locked");
  screen_->CodeField().Editor.SetText("K7Q2X9");
  Click("Pair Device");
  Settle();
  // The save comes before the rest: when it fails, the device name is not set, the loops do not
  // start and the window is not told, though the cloud had granted the pairing.
  EXPECT_EQ(screen_->StatusMsg(), "Failed to save credentials: database is locked");
  EXPECT_TRUE(screen_->StatusErr());
  EXPECT_TRUE(link_->Get().names.empty());
  EXPECT_EQ(link_->Get().started, 0);
  EXPECT_EQ(paired_, 0);
}

TEST_F(SplashTest, TriggersWhileAnAttemptRunsStartNone) {
  Make();
  link_->hold = true;
  link_->answer = [](const base::Context&) -> base::Result<connect::PairResponse> {
    return CloudError(409, "{}");
  };
  TypeCode("k7q2x9");  // the sixth character starts an attempt
  // Pair is held, so the click and the Enter below are certain to arrive while the attempt runs.
  ASSERT_TRUE(screen_->IsPairing());
  EXPECT_FALSE(TextsOf(fr_, "Pairing...").empty());
  fr_.Click(CentreOf("Pairing..."));
  Frame();
  fr_.Key("Enter");  // Enter in the focused code field
  Frame();
  link_->Release();
  Settle();
  EXPECT_EQ(link_->Get().pairs.size(), 1u);
  EXPECT_EQ(link_->Get().pairs[0].Code, "K7Q2X9");

  // A click and Enter in one frame start one attempt.
  const gui::PointF button = CentreOf("Pair Device");
  // Both events are queued before the next frame, so the screen meets them in a single layout.
  fr_.Key("Enter");
  fr_.Click(button);
  Frame();
  Settle();
  EXPECT_EQ(link_->Get().pairs.size(), 2u);

  // Typing the same six characters again starts nothing; Enter in the name
  // field does.
  screen_->CodeField().Editor.SetText("");
  TypeCode("k7q2x9");
  Settle();
  EXPECT_EQ(link_->Get().pairs.size(), 2u);
  fr_.Click(CentreOf("till-host"));  // the name's editor
  Frame();
  fr_.Key("Enter");
  Frame();
  Settle();
  ASSERT_EQ(link_->Get().pairs.size(), 3u);
  EXPECT_EQ(link_->Get().pairs[2].Name, "till-host");
}

TEST_F(SplashTest, AClearedNameSendsTheHostName) {
  struct Case {
    const char* name;
    base::Result<std::string> host;
    std::string sent;
  } cases[] = {
      {"host name", std::string("back-office"), "back-office"},
      {"unreadable host name", base::Error("boom"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    // Set after Make, so the screen's default name is still the earlier host name. Sending
    // "back-office" shows that the name is read afresh for the attempt; when that fails an empty
    // name goes out, not the default one.
    host_ = c.host;
    link_->answer = [](const base::Context&) -> base::Result<connect::PairResponse> {
      return CloudError(409, "{}");
    };
    screen_->NameField().Editor.SetText("   ");
    screen_->CodeField().Editor.SetText("K7Q2X9");
    Click("Pair Device");
    Settle();
    ASSERT_EQ(link_->Get().pairs.size(), 1u);
    EXPECT_EQ(link_->Get().pairs[0].Name, c.sent);
  }
}

TEST_F(SplashTest, LinksOpenTheSite) {
  Make();
  // Opening fails for both links, and the second click must still work after the first failure.
  openResult_ = base::Error("xdg-open missing");
  Click("Sign up");
  Click("Setup guide →");
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://site.test/",
                                               "https://site.test/documentation/brisko-viza"}));
}

TEST_F(SplashTest, CardWidthTextsAndNarrowWindows) {
  struct Case {
    int width;
    float card;
    float logo;
  } cases[] = {{1280, 500, 200}, {500, 500, 200}, {360, 360, 200}, {180, 180, 180 - 2 * 24 - 16}};
  Make();
  // The card is 500 wide or as wide as the window if that is less, and centred: at 1280 its left
  // edge is at 390, at 360 it is at 0. In the narrowest case the logo may take 180 - 48 - 16 =
  // 116.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    fr_ = FrameRunner({c.width, 1000});
    Frame();
    auto logo = fr_.Images();
    ASSERT_EQ(logo.size(), 1u);
    EXPECT_LE(logo[0].Bounds.Dx(), c.logo);
    EXPECT_LE(logo[0].Bounds.Max.X, float(c.width));
    EXPECT_GE(logo[0].Bounds.Min.X, 0.f);
    // The card's border fill spans the card.
    std::optional<gui::RectF> card;
    for (const auto& f : fr_.Fills()) {
      if (f.Color == components::CardBorderColor(th_) && f.Bounds.Dy() > 300) card = f.Bounds;
    }
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Dx(), c.card);
    EXPECT_EQ(card->Min.X, (float(c.width) - c.card) / 2);
  }
  fr_ = FrameRunner({1280, 1000});
  Frame();
  auto title = TextsOf(fr_, "Welcome to Brisko Viza");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].PixelSize, 24);
  EXPECT_EQ(title[0].Weight, 400);
  EXPECT_EQ(title[0].Families[0], "Schibsted Grotesk");
  for (const char* s :
       {"Need a code?", "1.  In Brisko Vuzur, open Devices → Viza Devices.",
        "2.  Click “Pair New Device” (Manager or Admin).",
        "3.  Enter the 6-character code below within 10 minutes. Each code works once.",
        "Connect this device to your store so it can sync your catalog, print, and take orders.",
        "Device Name"}) {
    EXPECT_EQ(TextsOf(fr_, s).size(), 1u) << s;
  }
}

// At the till's window sizes, in both themes, with a refused code's long
// message: the card keeps clear of the window's top and bottom, the message
// stands clear of the divider under the form, and the card scrolls to its
// last link where it does not fit.
TEST_F(SplashTest, TheCardKeepsClearOfTheWindowsEdges) {
  const gui::Point sizes[] = {{1024, 768}, {1366, 768}, {1600, 1000}, {1920, 1080}};
  Make();
  link_->answer = [](const base::Context&) -> base::Result<connect::PairResponse> {
    return CloudError(400, R"({"code":"invalid_code"})");
  };
  screen_->CodeField().Editor.SetText("K7Q2X9");
  Click("Pair Device");
  Settle();
  const std::string error = screen_->StatusMsg();
  ASSERT_FALSE(error.empty());
  for (const bool dark : {false, true}) {
    for (const gui::Point size : sizes) {
      SCOPED_TRACE(::testing::Message() << size.X << "x" << size.Y << (dark ? " dark" : " light"));
      fr_ = FrameRunner(size);
      // The scroll position belongs to the screen, not to the runner, and the previous round left
      // it at the end, so each round first goes back to the top.
      fr_.Wheel({float(size.X) / 2, float(size.Y) / 2}, {0, -100000});
      Frame(dark);
      Frame(dark);
      std::optional<gui::RectF> card, divider;
      for (const auto& f : fr_.Fills()) {
        if (f.Color == components::CardBorderColor(th_) && f.Bounds.Dy() > 300) card = f.Bounds;
        // The divider is told from other fills of its colour by being at most 2 high.
        if (f.Color == components::PaletteFor(th_).Divider && f.Bounds.Dy() <= 2) {
          divider = f.Bounds;
        }
      }
      ASSERT_TRUE(card && divider);
      EXPECT_GE(card->Min.Y, 16.f) << "the card touches the window's top";
      EXPECT_LE(card->Max.Y, float(size.Y) - 16) << "the card touches the window's bottom";
      auto line = TextsOf(fr_, error);
      ASSERT_EQ(line.size(), 1u);
      EXPECT_LT(line[0].Bounds.Max.Y, divider->Min.Y) << "the message runs over the divider";
      // Down to the end: the last link shows whole.
      for (int i = 0; i < 8; ++i) {
        // Eight steps of 400 make 3200, well beyond the tallest window here; each step gets its
        // own frame to take effect.
        fr_.Wheel({float(size.X) / 2, float(size.Y) / 2}, {0, 400});
        Frame(dark);
      }
      auto guide = TextsOf(fr_, "Setup guide \u2192");
      ASSERT_EQ(guide.size(), 1u);
      // The link has to lie inside its clip as well as the window, since a text scrolled out of
      // view is still listed among the frame's texts.
      EXPECT_GE(guide[0].Bounds.Min.Y, guide[0].Clip.Min.Y);
      EXPECT_LE(guide[0].Bounds.Max.Y, std::min(guide[0].Clip.Max.Y, float(size.Y)));
    }
  }
}

}  // namespace
}  // namespace viza::ui::splash_screen_test
