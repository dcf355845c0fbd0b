/*
 * Drives the mode chooser through simulated frames and clicks, against a real settings table, and
 * checks what it draws, hands over and stores. The fixture opens a database, builds the screen on
 * it and reads positions, colours and texts back from the last frame drawn. A click needs one
 * frame before it, to place its target, and one after it, to be taken. Row writes finish off the
 * frame, so tests call Idle before they read the table. Restart closes the screen and database and
 * builds both again, which shows what survives to the next start.
 */
#include "internal/ui/mode_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/store/store.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/scoped_env.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::mode_screen_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using components::KitTheme;
using components::MixColor;
using components::TextsOf;
using gui::testing::FrameRunner;

// A real settings table in a database file of the test's own.
class ModeScreenTest : public ::testing::Test {
 protected:
  // The process id and test name keep runs side by side out of each other's directory. Removing it
  // first clears what an earlier run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-mode-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Open();
  }
  // The screen goes first because it holds a plain pointer to the store and its destructor stops
  // it, which can still write queued rows. Only then may the database close and its directory go.
  void TearDown() override {
    screen_.reset();
    Close();
    fs::remove_all(dir_);
  }

  void Open() {
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(db).value();
    // The migrations bring the settings table that Put, Get and the screen use.
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
  }
  void Close() {
    // Does nothing without a database, so TearDown still works after an Open that failed.
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    db_.reset();
  }
  // The program's next start: the screen and the database closed and opened
  // again.
  void Restart() {
    // Idle reads screen_, hence the null check around it. Waiting here means the rows are written
    // by the ordinary frame path, not by the destructor's Stop.
    if (screen_) {
      ASSERT_TRUE(Idle());
    }
    screen_.reset();
    Close();
    Open();
    NewScreen();
  }

  // Runs the frame's posts until no row is written or waits to be, boundedly.
  bool Idle() {
    for (auto end = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < end;) {
      // Finished writes report back through the frame's posts, so this thread has to drain them;
      // sleeping alone would leave Writing true. The 5 s limit turns a stuck write into a false
      // result instead of a hang.
      frame_.Drain();
      if (!screen_->Writing()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Writes the row directly, past the screen. A test calls it before NewScreen, since the stored
  // rows decide how a new screen starts.
  void Put(std::string_view key, std::string_view value) {
    ASSERT_THAT(db_->Exec(base::Background(),
                          "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value),
                IsOk());
  }
  std::optional<std::string> Get(std::string_view key) {
    std::string v;
    base::Status st =
        db_->QueryRow(base::Background(), "SELECT value FROM settings WHERE key = ?", key).Scan(v);
    // A missing row makes Scan fail, so it comes back as nullopt, which keeps it distinct from a
    // row holding an empty string.
    if (!st.ok()) return std::nullopt;
    return v;
  }

  void NewScreen(bool withStore = true) {
    // The new screen is built, and has read its rows, before the assignment destroys the old one.
    // Tests that need the old screen's writes seen by the new one go through Restart.
    screen_ = NewModeScreen(withStore ? db_.get() : nullptr, &frame_, logs_.Logger(), {});
  }

  gui::Dimensions Frame(bool dark = false) {
    // The theme is kept in the fixture so that later checks can compare drawn colours with the one
    // the frame used.
    th_ = KitTheme(dark);
    return fr_.Frame([&](gui::Context& ctx) { return screen_->Layout(ctx, th_); });
  }
  gui::PointF CentreOf(const std::string& s) {
    // Bounds come from the last frame drawn, and the first match is used. Text spanning 100 to 140
    // across and 50 to 70 down gives (120, 60). With no match the test is marked failed and the
    // origin is returned, so the caller carries on without indexing an empty list.
    auto all = TextsOf(fr_, s);
    EXPECT_FALSE(all.empty()) << s;
    if (all.empty()) return {};
    return {(all[0].Bounds.Min.X + all[0].Bounds.Max.X) / 2,
            (all[0].Bounds.Min.Y + all[0].Bounds.Max.Y) / 2};
  }
  // Clicks a card by its title and runs the frame that takes the click.
  void Pick(const std::string& title) {
    Frame();
    fr_.Click(CentreOf(title));
    Frame();
  }
  // This toggles: on a ticked box it clears the tick, so callers that may find it ticked check
  // RememberChecked first.
  void TickRemember() {
    Frame();
    fr_.Click(CentreOf("Remember my selection"));
    Frame();
  }
  // The two mode cards' outer fills (14-dp corners), checkout first.
  std::vector<gui::testing::FillRecord> CardFills() {
    std::vector<gui::testing::FillRecord> out;
    for (const auto& f : fr_.Fills()) {
      // The radius picks out the card shape and the width test drops small shapes that share it.
      // The fill's colour is the card's border colour, which the hover test relies on.
      if (f.Kind == gui::ShapeKind::kRoundedRect && f.Radii[0] == 14 && f.Bounds.Dx() > 100) {
        out.push_back(f);
      }
    }
    return out;
  }

  fs::path dir_;
  testing::LogCapture logs_;
  std::unique_ptr<store::SQLiteStore> db_;
  // The window's frame, which outlives the screen: its redraw requests are
  // counted.
  gui::QueuedFrame frame_;
  // Declared after the log, store and frame it points to, so it is destroyed before them even if
  // TearDown did not reset it.
  std::unique_ptr<ModeScreen> screen_;
  FrameRunner fr_{{1280, 800}};
  gui::Theme th_;
};

TEST_F(ModeScreenTest, StoredRowsDecideTheFirstFrame) {
  // Only the exact text "true" counts as remembered. The last mode is loaded whatever the flag
  // says, but is handed over as chosen only when the flag is set too.
  struct Case {
    const char* name;
    std::optional<std::string> lastMode;
    std::optional<std::string> remember;
    std::string chosen;
    bool ticked;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, "", false},
      {"remembered without a mode", std::nullopt, "true", "", true},
      {"remembered tools", "tools", "true", "tools", true},
      {"remembered checkout", "checkout", "true", "checkout", true},
      {"capital True", "tools", "True", "", false},
      {"one", "tools", "1", "", false},
      {"yes", "tools", "yes", "", false},
      {"not remembered", "checkout", "false", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case that stores no row would see the row of the case before it.
    ASSERT_THAT(db_->Exec(base::Background(), "DELETE FROM settings"), IsOk());
    if (c.lastMode) Put(kSettingLastMode, *c.lastMode);
    if (c.remember) Put(kSettingRememberMode, *c.remember);
    NewScreen();
    EXPECT_EQ(screen_->LastMode(), c.lastMode.value_or(""));
    EXPECT_EQ(screen_->RememberChecked(), c.ticked);
    EXPECT_EQ(screen_->Chosen(), c.chosen);
    EXPECT_EQ(screen_->Chosen(), "") << "handed over once";
    Frame();
    // The mark follows the last-mode row alone: "checkout" with "false" still shows it, while
    // "true" without a mode shows none.
    EXPECT_EQ(TextsOf(fr_, "Last used").size(), c.lastMode ? 1u : 0u);
  }
}

TEST_F(ModeScreenTest, PickWithTheBoxTickedSkipsTheChooserNextStart) {
  NewScreen();
  TickRemember();
  EXPECT_TRUE(screen_->RememberChecked());
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Get(kSettingRememberMode), std::nullopt) << "ticking alone stores nothing";

  // The pick is what stores the flag: it writes the mode and the box's state together.
  Pick("Tools");
  EXPECT_EQ(screen_->Chosen(), "tools");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Get(kSettingLastMode), "tools");
  EXPECT_EQ(Get(kSettingRememberMode), "true");

  Restart();
  EXPECT_EQ(screen_->Chosen(), "tools") << "the first frame goes straight to tools";
}

// The window takes a pick at its next frame, so the pick asks for one at
// once: a window left to its next input or timer kept showing the chooser
// after the click, and the first key typed for the pairing code went to the
// frame that brought the pairing screen and was lost.
TEST_F(ModeScreenTest, APickAsksForTheFrameThatTakesIt) {
  for (const char* title : {"Checkout", "Tools"}) {
    SCOPED_TRACE(title);
    NewScreen();
    Frame();
    // The entrance and the hover are over: nothing else asks for frames.
    for (int i = 0; i < 100 && fr_.RedrawAt().has_value(); ++i) {
      // Up to 100 steps of 100 ms give running animations 10 s of frame time to end. The assertion
      // after the loop then makes sure that a later redraw request can only come from the click.
      fr_.Advance(100ms);
      Frame();
    }
    ASSERT_FALSE(fr_.RedrawAt().has_value());
    fr_.Click(CentreOf(title));
    Frame();
    ASSERT_TRUE(fr_.RedrawAt().has_value()) << "no frame asked for after the pick";
    // The clock has not moved since the click, so a request no later than now means the very next
    // frame, not a timer.
    EXPECT_LE(*fr_.RedrawAt(), fr_.Now());
    EXPECT_NE(screen_->Chosen(), "");
  }
}

TEST_F(ModeScreenTest, PickWithoutTheBoxShowsTheChooserAgain) {
  NewScreen();
  Pick("Checkout");
  EXPECT_EQ(screen_->Chosen(), "checkout");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Get(kSettingLastMode), "checkout");
  // An unticked box is stored as an explicit "false", which replaces any "true" from an earlier
  // start.
  EXPECT_EQ(Get(kSettingRememberMode), "false");
  Restart();
  EXPECT_EQ(screen_->Chosen(), "");
  EXPECT_EQ(screen_->LastMode(), "checkout");
}

TEST_F(ModeScreenTest, WithoutAStoreNothingIsReadOrStored) {
  // The rows exist in the database, so a screen that read them in spite of its null store would
  // show up as a chosen mode below.
  Put(kSettingLastMode, "tools");
  Put(kSettingRememberMode, "true");
  NewScreen(/*withStore=*/false);
  EXPECT_EQ(screen_->Chosen(), "");
  TickRemember();
  Pick("Tools");
  EXPECT_EQ(screen_->Chosen(), "tools");
  // A pick without a store is still handed over, but it does not become the last-used mode. With a
  // store it does, even when the write fails.
  EXPECT_EQ(screen_->LastMode(), "");
  EXPECT_TRUE(TextsOf(fr_, "Last used").empty()) << "no card is marked";
  EXPECT_TRUE(Idle());
}

TEST_F(ModeScreenTest, ResetAsksAgainAndKeepsTheLastUsedMark) {
  Put(kSettingLastMode, "tools");
  Put(kSettingRememberMode, "true");
  NewScreen();
  // Collects the remembered choice now, so the empty answer after the reset is not confused with
  // it.
  EXPECT_EQ(screen_->Chosen(), "tools");

  // The sign-out handler runs on a bus worker.
  std::thread bus([&] { screen_->Reset(); });
  bus.join();
  EXPECT_EQ(frame_.Invalidations(), 1u) << "the window is asked for the frame that applies it";
  EXPECT_TRUE(screen_->RememberChecked()) << "applied by the frame, not the bus task";
  Frame();
  EXPECT_FALSE(screen_->RememberChecked());
  EXPECT_FALSE(screen_->Remembered());
  EXPECT_EQ(screen_->Chosen(), "");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Get(kSettingRememberMode), "false");
  // A reset stores only the flag; the last-mode row is left as it was, which is what keeps the
  // mark.
  EXPECT_EQ(Get(kSettingLastMode), "tools");

  auto pill = TextsOf(fr_, "Last used");
  ASSERT_EQ(pill.size(), 1u);
  const auto tools = TextsOf(fr_, "Tools");
  ASSERT_EQ(tools.size(), 1u);
  auto cards = CardFills();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_GE(pill[0].Bounds.Min.X, cards[1].Bounds.Min.X) << "the pill sits on the tools card";
  bool bar = false;
  for (const auto& f : fr_.FillsOf(components::Accent)) {
    // The bar is 3 high and starts and ends 16 inside the card: a card from 400 to 680 needs a bar
    // from 416 to 664. Other shapes may use the accent too, so all its fills are searched.
    if (f.Bounds.Dy() == 3 && f.Bounds.Min.X == cards[1].Bounds.Min.X + 16 &&
        f.Bounds.Max.X == cards[1].Bounds.Max.X - 16) {
      bar = true;
    }
  }
  EXPECT_TRUE(bar) << "the accent bar along the tools card's top";

  Restart();
  EXPECT_EQ(screen_->Chosen(), "") << "the chooser shows at the next start too";
}

TEST_F(ModeScreenTest, WritesLandInTheOrderTheyWereAskedFor) {
  NewScreen();
  TickRemember();
  // A pick with the box ticked, then a reset, many times: the last write of
  // the flag is always the reset's.
  for (int i = 0; i < 20; ++i) {
    // The reset of the round before cleared the box, so it is ticked again to make this pick queue
    // "true" ahead of the next "false".
    if (!screen_->RememberChecked()) TickRemember();
    Pick(i % 2 ? "Checkout" : "Tools");
    EXPECT_FALSE(screen_->Chosen().empty());
    screen_->Reset();
    // The reset only takes effect in this frame, which queues its "false" behind the pick's rows.
    Frame();
  }
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Get(kSettingRememberMode), "false");
  // The last round has i = 19, which is odd, so the last pick is Checkout.
  EXPECT_EQ(Get(kSettingLastMode), "checkout");

  // And the other way round: a reset, then a pick with the box ticked.
  screen_->Reset();
  Frame();
  TickRemember();
  Pick("Tools");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Get(kSettingRememberMode), "true");
  EXPECT_EQ(Get(kSettingLastMode), "tools");
}

// The rows are written off the frame: with the store's one connection held
// (a sync), picks are taken at once and queued; Stop waits for the write
// under way and writes the picks that were still queued.
TEST_F(ModeScreenTest, APickIsWrittenOffTheFrameAndKeptAtStop) {
  NewScreen();
  TickRemember();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::thread sync([&] {
    // The transaction keeps the store's connection until release is set, so a row write started
    // meanwhile cannot finish.
    EXPECT_THAT(db_->Tx(base::Background(),
                        [&](store::TxHandle&) {
                          std::unique_lock lock(mu);
                          inside = true;
                          cv.notify_all();
                          // Waiting gives up the mutex, which lets the test thread see inside and
                          // later set release.
                          cv.wait(lock, [&] { return release; });
                          return base::OkStatus();
                        }),
                IsOk());
  });
  {
    std::unique_lock lock(mu);
    // The picks must not start before the transaction is open, or the first write could slip
    // through ahead of it.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
  }
  Pick("Tools");
  EXPECT_EQ(screen_->Chosen(), "tools");
  frame_.Drain();
  EXPECT_TRUE(screen_->Writing()) << "the write waits for the store, not the frame";
  // The first write is still busy, so these rows stay in the screen's queue.
  Pick("Checkout");
  EXPECT_EQ(screen_->Chosen(), "checkout");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  sync.join();
  // Not drained: the second pick's rows are still queued on the screen.
  screen_->Stop();
  EXPECT_FALSE(screen_->Writing());
  // Stop wrote the queued rows after those under way, so the second pick replaced the first pick's
  // "tools".
  EXPECT_EQ(Get(kSettingLastMode), "checkout");
  EXPECT_EQ(Get(kSettingRememberMode), "true");
  Restart();
  EXPECT_EQ(screen_->Chosen(), "checkout");
}

TEST_F(ModeScreenTest, AFailedWriteIsLoggedAndTheScreenCarriesOn) {
  NewScreen();
  // With the table gone both row writes fail, while the screen, already built, keeps running.
  ASSERT_THAT(db_->Exec(base::Background(), "DROP TABLE settings"), IsOk());
  Pick("Tools");
  EXPECT_EQ(screen_->Chosen(), "tools");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(screen_->LastMode(), "tools") << "memory holds the new mode";
  auto last = logs_.Named("failed to persist last mode");
  auto remember = logs_.Named("failed to persist remember mode");
  // One entry for each row: the failure of the first does not keep the second from being tried,
  // and neither is retried.
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(remember.size(), 1u);
  EXPECT_THAT(last[0]["error"].get<std::string>(), ::testing::HasSubstr("settings"));
  EXPECT_EQ(last[0]["level"], "ERROR");
}

TEST_F(ModeScreenTest, CompactBelow520AndCappedAt620) {
  // 519 and 520 sit on either side of the compact limit. 620 is the widest card, and 1280 shows
  // that a wider window does not stretch it.
  struct Case {
    int width;
    bool stacked;
    int cardHeight;
    int inset;
    int cardWidth;
  } cases[] = {
      {519, true, 156, 24, 519},
      {520, false, 164, 36, 520},
      {620, false, 164, 36, 620},
      {1280, false, 164, 36, 620},
  };
  NewScreen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // A fresh runner gives the new window size; the screen itself is kept, so the layout has to
    // follow the width from frame to frame.
    fr_ = FrameRunner({c.width, 900});
    Frame();
    auto cards = CardFills();
    ASSERT_EQ(cards.size(), 2u);
    for (const auto& card : cards) EXPECT_EQ(card.Bounds.Dy(), float(c.cardHeight));
    if (c.stacked) {
      EXPECT_EQ(cards[1].Bounds.Min.Y, cards[0].Bounds.Max.Y + 12);
      EXPECT_EQ(cards[0].Bounds.Min.X, cards[1].Bounds.Min.X);
    } else {
      EXPECT_EQ(cards[0].Bounds.Min.Y, cards[1].Bounds.Min.Y);
      EXPECT_EQ(cards[1].Bounds.Min.X, cards[0].Bounds.Max.X + 12);
      EXPECT_EQ(cards[0].Bounds.Dx(), cards[1].Bounds.Dx());
    }
    // The framed card: its 20-dp outer fill, centred.
    std::optional<gui::RectF> frame;
    for (const auto& f : fr_.Fills()) {
      if (f.Kind == gui::ShapeKind::kRoundedRect && f.Radii[0] == 20 &&
          f.Color == components::P(th_).Border) {
        frame = f.Bounds;
      }
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Dx(), float(c.cardWidth));
    // At 1280 the card starts at (1280 - 620) / 2 = 330, which puts the first mode card at 366
    // with the inset of 36. Up to 620 the card fills the window and starts at 0.
    EXPECT_EQ(frame->Min.X, float((c.width - c.cardWidth) / 2));
    EXPECT_EQ(cards[0].Bounds.Min.X - frame->Min.X, float(c.inset)) << "content inset";
    auto logo = fr_.Images();
    ASSERT_EQ(logo.size(), 1u);
    EXPECT_EQ(logo[0].Bounds.Min.Y - frame->Min.Y, float(c.inset));
    EXPECT_EQ(logo[0].Bounds.Dx(), 136.f);
  }
}

TEST_F(ModeScreenTest, TextsAndTheirStyles) {
  NewScreen();
  Frame();
  struct Case {
    const char* text;
    int size;
    int weight;
    const char* family;
  } cases[] = {
      {"Select mode", 25, 700, "Schibsted Grotesk"},
      {"Choose how you want to use this terminal", 14, 400, "Public Sans"},
      {"Checkout", 16, 700, "Schibsted Grotesk"},
      {"Tools", 16, 700, "Schibsted Grotesk"},
      {"C", 20, 700, "Schibsted Grotesk"},
      {"T", 20, 700, "Schibsted Grotesk"},
      {"Till & point of sale. Staff sign in to ring up orders.", 12, 400, "Public Sans"},
      {"Back office: label printing, stock & admin. No sign-in.", 12, 400, "Public Sans"},
      {"Both modes use this device's store connection.", 12, 400, "Public Sans"},
      {"Remember my selection", 13, 400, "Public Sans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TextsOf(fr_, c.text);
    // Each text must be drawn exactly once, so a doubled label fails as well as a missing one.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].PixelSize, c.size);
    EXPECT_EQ(t[0].Weight, c.weight);
    ASSERT_FALSE(t[0].Families.empty());
    EXPECT_EQ(t[0].Families[0], c.family);
  }
  EXPECT_EQ(TextsOf(fr_, "Select mode")[0].Color, th_.Fg);
}

TEST_F(ModeScreenTest, TheCardSlidesUpOnceAndABrokenLogoTakesNoSpace) {
  // The slide itself is measured here, so the reduced-motion setting of the surrounding
  // environment must not apply.
  testing::ScopedEnv motion("BRISKO_VIZA_REDUCED_MOTION", nullptr);
  NewScreen();
  Frame();
  const float first = TextsOf(fr_, "Select mode")[0].Bounds.Min.Y;
  ASSERT_TRUE(fr_.RedrawAt()) << "moving asks for the next frame";
  fr_.Advance(300ms);
  Frame();
  const float settled = TextsOf(fr_, "Select mode")[0].Bounds.Min.Y;
  // Y grows downwards, so a positive difference means that the card started 10 lower and moved up.
  EXPECT_EQ(first - settled, 10.f);
  fr_.Advance(16ms);
  Frame();
  EXPECT_EQ(TextsOf(fr_, "Select mode")[0].Bounds.Min.Y, settled);

  // Both pointers are null here, so this also covers laying out a screen that has neither store
  // nor window.
  auto broken = NewModeScreen(nullptr, nullptr, logs_.Logger(), {.LogoPNG = "not a png"});
  EXPECT_FALSE(broken->LogoDecoded());
  fr_.Frame([&](gui::Context& ctx) { return broken->Layout(ctx, th_); });
  EXPECT_TRUE(fr_.Images().empty());
  EXPECT_FALSE(TextsOf(fr_, "Select mode").empty());
}

TEST_F(ModeScreenTest, AHoveredCardRisesAndSinksWhilePressed) {
  // With reduced motion and a clock that never advances in this test, the lift has to reach its
  // full height without any time passing.
  testing::ScopedEnv motion("BRISKO_VIZA_REDUCED_MOTION", "1");
  NewScreen();
  Frame();
  const float rest = CardFills()[1].Bounds.Min.Y;
  const gui::Color restBorder = CardFills()[1].Color;
  fr_.Move(CentreOf("Tools"));
  Frame();
  Frame();
  auto cards = CardFills();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].Bounds.Min.Y, rest - 2) << "hovered: lifted 2 dp";
  EXPECT_EQ(cards[0].Bounds.Min.Y, rest) << "the other card stays";
  EXPECT_EQ(cards[1].Color, MixColor(restBorder, components::Accent, 0.35f))
      << "the border leans to the accent";
  // Press and release are sent apart so that the held state can be measured; the release over the
  // same card completes the click that picks the mode.
  fr_.Press(CentreOf("Tools"));
  Frame();
  Frame();
  EXPECT_EQ(CardFills()[1].Bounds.Min.Y, rest) << "pressed: back down";
  fr_.Release(CentreOf("Tools"));
  Frame();
  EXPECT_EQ(screen_->Chosen(), "tools");
}

}  // namespace
}  // namespace viza::ui::mode_screen_test
