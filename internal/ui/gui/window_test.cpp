// The real window on an Xvfb server of this binary's own: frames, posts and
// timed redraws across threads, configuration and destroy events, keys,
// pointer, text and cursor as the X server delivers them, and screenshots.
#include "internal/ui/gui/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/fileutil.h"
#include "internal/base/frame_mark.h"
#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/ui/gui/damage_testscreen.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::ui::gui::window_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::XvfbApp;

// Default limit for waits on a condition. The quiet waits pass short durations of their own,
// because their predicate never holds and each would use up this whole limit.
constexpr Duration kBound = 60s;
constexpr Color kBackground = Rgb(0xF4F3FA);
constexpr Color kAccent = Rgb(0x8B5CF6);

// Packs red into the top byte and forces the low alpha byte to FF, so Rgb(0x8B5CF6) gives
// 0x8B5CF6FF. The colour's own alpha is ignored; the result is compared directly with the pixels
// that Image::At returns.
std::uint32_t Hex(Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

// The pixel ratio this run of the binary was given (QT_SCALE_FACTOR).
float ExpectedRatio() {
  const char* f = std::getenv("QT_SCALE_FACTOR");
  // An unset and an empty variable both mean a ratio of 1; otherwise the text is parsed, so "1.5"
  // gives 1.5.
  return f != nullptr && *f != '\0' ? std::strtof(f, nullptr) : 1.0f;
}

class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The test body's locals are already gone here, while the frame callback may still hold
    // references to them. The window is therefore released before any more events are pumped.
    if (window_) {
      window_.reset();
      // A short run of the loop handles what the release left queued before the next test opens
      // its window on the same application.
      Pump([] { return false; }, 20ms);
    }
  }

  // Runs the application's loop on the calling thread. The tests read the result as whether the
  // predicate held within the bound.
  static bool Pump(const std::function<bool()>& pred, Duration bound = kBound) {
    return XvfbApp().ProcessEventsUntil(pred, bound);
  }

  // Opens a window and waits until its first frame is on the screen.
  void Open(WindowOptions options, Window::FrameFunc frame) {
    // The callback appends to events_, which is not cleared here. A test that opens several
    // windows must clear it first, or Destroys() would also count the earlier ones.
    window_ = Window::New(XvfbApp(), std::move(options), std::move(frame),
                          [this](const WindowEvent& e) { events_.push_back(e); });
    ASSERT_TRUE(
        Pump([&] { return window_->Frames() > 0 && QtWin() != nullptr && QtWin()->isExposed(); }));
  }

  // Finds Qt's window by its native id. The result is null without a window, without a match, and
  // when the id is 0, which is what a closed window reports; a test that needs the QWindow must
  // fetch it before closing.
  QWindow* QtWin() const {
    if (!window_) return nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (std::uint64_t(w->winId()) == window_->NativeId() && window_->NativeId() != 0) return w;
    }
    return nullptr;
  }

  // Counts over the whole of events_ rather than stopping at the first, so that a second destroy
  // event makes the tests fail.
  int Destroys() const {
    int n = 0;
    for (const WindowEvent& e : events_) n += std::holds_alternative<DestroyEvent>(e) ? 1 : 0;
    return n;
  }

  // Lets the loop idle long enough that a frame that should not come would.
  void Settle(Duration d = 150ms) {
    // The predicate never holds, so each call costs its full duration.
    Pump([] { return false; }, d);
  }

  std::shared_ptr<Window> window_;
  // Kept in order of arrival; tests that need the newest configuration walk it from the back.
  std::vector<WindowEvent> events_;
};

WindowOptions Options(PointF size = {900, 700}) {
  return WindowOptions{
      .Title = "Brisko Viza", .Size = size, .MinSize = {800, 600}, .Background = kBackground};
}

TEST_F(WindowTest, OpensWithTitleAndMinimumAndShowsTheFrame) {
  float ratio = ExpectedRatio();
  Point frameSize;
  float frameDensity = 0;
  Open(Options(), [&](Context& ctx) {
    // Both values are overwritten by each frame, so after Open they describe the latest one.
    frameSize = ctx.Constraints.Max;
    frameDensity = ctx.Metric.PxPerDp;
    // The fill runs from (d, d) to (3d, 2d) with a corner radius of 16 dp. The probes below depend
    // on these proportions.
    int d = ctx.Dp(100);
    FillShape(*ctx.Ops, kAccent,
              RoundedRectShape(RectF{{float(d), float(d)}, {float(3 * d), float(2 * d)}},
                               float(ctx.Dp(16))));
  });
  EXPECT_EQ(window_->Title(), "Brisko Viza");
  EXPECT_EQ(QtWin()->title().toStdString(), "Brisko Viza");
  EXPECT_EQ(window_->MinSize(), (PointF{800, 600}));
  EXPECT_EQ(QtWin()->minimumSize(), QSize(800, 600));
  EXPECT_EQ(window_->Size(), (PointF{900, 700}));
  EXPECT_FLOAT_EQ(window_->PixelRatio(), ratio);
  // The frame is laid out and painted in device pixels.
  EXPECT_FLOAT_EQ(frameDensity, ratio);
  // Size() stays 900 by 700 at any ratio while the frame's constraints scale: at 1.5 the frame is
  // 1350 by 1050.
  EXPECT_EQ(frameSize, (Point{int(std::lround(900 * ratio)), int(std::lround(700 * ratio))}));

  auto shot = testing::GrabWindow(*window_);
  ASSERT_THAT(shot, IsOk());
  EXPECT_EQ(shot->width, frameSize.X);
  EXPECT_EQ(shot->height, frameSize.Y);
  // Must match the d used in the frame. At ratio 1 it is 100 and the fill covers x 100 to 300 and
  // y 100 to 200. The probe at (102, 150) is then two pixels inside the left edge, while (101,
  // 101) is in the corner that the 16 pixel radius cuts away.
  int d = int(std::lround(100 * ratio));
  struct Case {
    const char* name;
    int x, y;
    Color want;
  } cases[] = {
      {"top left corner", 1, 1, kBackground},
      {"bottom right corner", shot->width - 2, shot->height - 2, kBackground},
      {"inside the rounded fill", 2 * d, 3 * d / 2, kAccent},
      {"just inside its straight edge", d + 2, 3 * d / 2, kAccent},
      {"outside its rounded corner", d + 1, d + 1, kBackground},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, so a probe must stay clear of the blended pixels along the curved
    // corners.
    EXPECT_EQ(shot->At(c.x, c.y), Hex(c.want)) << std::hex << shot->At(c.x, c.y);
  }

  // The process id keeps runs of this binary at the same time from writing to each other's file.
  std::string png = (std::filesystem::temp_directory_path() /
                     ("viza-window-" + std::to_string(::getpid()) + ".png"))
                        .string();
  ASSERT_THAT(testing::WriteWindowPNG(*window_, png), IsOk());
  auto bytes = base::ReadFile(png);
  ASSERT_THAT(bytes, IsOk());
  auto decoded = base::DecodeImage(*bytes);
  ASSERT_THAT(decoded, IsOk());
  // One accent pixel from the middle of the fill shows that the file holds the frame's picture and
  // does not merely decode.
  EXPECT_EQ(decoded->At(2 * d, 3 * d / 2), Hex(kAccent));
  std::filesystem::remove(png);
}

TEST_F(WindowTest, SizesStayAtOrAboveTheMinimum) {
  Open(Options(), [](Context&) {});
  // The cases share one window and depend on their order. "Zero keeps the size" expects the 1200
  // by 600 left by the case before it. In the negative case one bad side voids the whole request,
  // so the height of 900 is not taken either. The raised minimum then grows that same window to
  // 1300 by 650.
  struct Case {
    const char* name;
    PointF min;
    PointF request;
    PointF want;
  } cases[] = {
      {"a plain size", {800, 600}, {1000, 760}, {1000, 760}},
      {"below the minimum is raised to it", {800, 600}, {400, 300}, {800, 600}},
      {"one side below", {800, 600}, {1200, 500}, {1200, 600}},
      {"zero keeps the size", {800, 600}, {0, 0}, {1200, 600}},
      {"negative keeps the size", {800, 600}, {-10, 900}, {1200, 600}},
      {"a raised minimum grows the window", {1300, 650}, {0, 0}, {1300, 650}},
      {"no minimum", {0, 0}, {320, 240}, {320, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The minimum goes first so that the request is held to this case's limit. In the last case,
    // asking for 320 by 240 while 1300 by 650 still applied would have the request raised.
    window_->SetMinSize(c.min);
    window_->SetSize(c.request);
    EXPECT_TRUE(Pump([&] { return window_->Size() == c.want && window_->MinSize() == c.min; }))
        << window_->Size().X << "x" << window_->Size().Y;
  }
  // The last size reached the owner as a configuration event.
  ASSERT_TRUE(Pump([&] {
    // Any matching event will do, wherever it stands in the list: only the last case can end at
    // 320 by 240, so no earlier case can satisfy this.
    for (const WindowEvent& e : events_) {
      auto* c = std::get_if<ConfigEvent>(&e);
      if (c != nullptr && c->Size == PointF{320, 240}) return true;
    }
    return false;
  }));
}

TEST_F(WindowTest, ModesShowAsTheWindowsState) {
  Open(Options(), [](Context&) {});
  // Gives the mode in the newest configuration event. Without such an event the result is empty,
  // which equals no mode, so the wait below simply goes on.
  auto lastMode = [&]() -> std::optional<WindowMode> {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (auto* c = std::get_if<ConfigEvent>(&*it)) return c->Mode;
    }
    return std::nullopt;
  };
  // The order matters: Raise needs the minimised state left by the case before it. It is expected
  // to lead to the windowed mode, not back to the maximised one from the first case.
  struct Case {
    const char* name;
    std::function<void()> request;
    WindowMode want;
  } cases[] = {
      {"maximise", [&] { window_->SetMode(WindowMode::kMaximized); }, WindowMode::kMaximized},
      {"minimise", [&] { window_->SetMode(WindowMode::kMinimized); }, WindowMode::kMinimized},
      {"raise leaves the minimised state", [&] { window_->Raise(); }, WindowMode::kWindowed},
      {"back to windowed", [&] { window_->SetMode(WindowMode::kWindowed); }, WindowMode::kWindowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.request();
    // Waits for both the window's own state and the last mode told to the owner, since either
    // could lag behind the other.
    EXPECT_TRUE(Pump([&] { return window_->Mode() == c.want && lastMode() == c.want; }));
  }
  EXPECT_TRUE(QtWin()->isVisible());
  // Raised, it has the keyboard focus, and the owner hears of it.
  window_->Raise();
  EXPECT_TRUE(Pump([&] {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      // Only the newest configuration counts; an older one may report a focus that has since been
      // lost.
      if (auto* c = std::get_if<ConfigEvent>(&*it)) return c->Focused;
    }
    return false;
  }));
}

TEST_F(WindowTest, TimedRedrawFromAWorkerGivesOneFrameNotBeforeItsTime) {
  std::vector<Time> frames;
  Open(Options(), [&](Context& ctx) { frames.push_back(ctx.Now); });
  // Lets frames left over from opening arrive first, so that the count taken next is stable.
  Settle();
  std::size_t before = frames.size();
  Time asked{};
  std::thread worker([&] {
    // Written on the worker and read on the main thread only after the join, which is what makes
    // the plain variable enough.
    asked = Clock::now() + 16ms;
    window_->InvalidateAt(asked);
  });
  worker.join();
  ASSERT_TRUE(Pump([&] { return frames.size() > before; }));
  // The index is the old count, so this is the first frame after the request.
  EXPECT_GE(frames[before], asked);
  Settle(250ms);
  EXPECT_EQ(frames.size(), before + 1) << "frames came after the timed one with nothing asking";

  // The earliest of several requests wins: the frame comes long before
  // the later one's time.
  before = frames.size();
  Time now = Clock::now();
  // The far request comes first, so the nearer one has to replace it. An hour is well beyond
  // kBound: if the first request won, the wait would fail rather than pass late.
  window_->InvalidateAt(now + 1h);
  window_->InvalidateAt(now + 30ms);
  ASSERT_TRUE(Pump([&] { return frames.size() > before; }));
  EXPECT_GE(frames[before], now + 30ms);
}

TEST_F(WindowTest, RedrawsAskedInOneFrameGiveOneFrame) {
  int frames = 0;
  bool ask = false;
  Open(Options(), [&](Context& ctx) {
    ++frames;
    if (!ask) return;
    // Cleared before the requests are made, so a single frame asks and the next ones stay quiet.
    ask = false;
    for (int i = 0; i < 1000; ++i) {
      ctx.Invalidate();
      // Timed requests are mixed in because one falling due just after the next frame could
      // otherwise give an extra frame.
      ctx.InvalidateAt(ctx.Now + 1ms);
      window_->Invalidate();
    }
  });
  Settle();
  int before = frames;
  ask = true;
  window_->Invalidate();
  // One frame is the one started by the call above, in which the 3000 requests are made; the
  // second is the single frame they all merge into.
  ASSERT_TRUE(Pump([&] { return frames >= before + 2; }));
  Settle(250ms);
  EXPECT_EQ(frames, before + 2);

  // A thousand requests from other threads between two frames: one frame.
  before = frames;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) window_->Invalidate();
    });
  }
  // Joining before pumping puts all 4 times 250 requests between two frames. If the loop ran
  // beside the workers, a frame could slip in midway and the count would vary.
  for (auto& w : workers) w.join();
  ASSERT_TRUE(Pump([&] { return frames > before; }));
  Settle(250ms);
  EXPECT_EQ(frames, before + 1);
}

TEST_F(WindowTest, ContinuousRedrawsArePacedNotSpun) {
  int frames = 0;
  bool animate = false;
  Open(Options(), [&](Context& ctx) {
    ++frames;
    if (animate) ctx.Invalidate();
  });
  // Set only after opening, so the first frames do not start the chain.
  animate = true;
  const int before = frames;
  const auto start = std::chrono::steady_clock::now();
  window_->Invalidate();
  // Every frame asks for the next one, and they keep coming; Qt's update
  // requests pace them (a load on the machine only spaces them more).
  constexpr int kFrames = 20;
  ASSERT_TRUE(Pump([&] { return frames >= before + kFrames; })) << frames - before << " frames";
  const auto took = std::chrono::steady_clock::now() - start;
  // Ends the chain; otherwise each further frame would go on asking for another.
  animate = false;
  // Only a lower limit is checked, 20 ms for 20 frames. A 60 Hz pace would take over 300 ms, so
  // the limit catches a busy loop without depending on the refresh rate.
  EXPECT_GE(took, kFrames * 1ms) << "frames ran back to back";
}

// Both run marked as the frame's work, which must not block on the store.
TEST_F(WindowTest, PostsFromManyThreadsKeepEachThreadsOrderAndPrecedeTheLayout) {
  constexpr int kThreads = 8, kEach = 200;
  // Needs no lock as long as posts and layouts share the main thread, which offMain checks for the
  // posts. The flags are atomic so that they can be set from another thread if that ever fails.
  std::vector<std::pair<int, int>> applied;
  std::atomic<bool> offMain{false};
  std::atomic<bool> unmarked{false};
  std::size_t seenByLayout = 0;
  Open(Options(), [&](Context&) {
    if (!base::InFrame()) unmarked = true;
    // Records how many posts had been applied when the layout began. It reaches 1600 only if a
    // layout runs after the last post.
    seenByLayout = applied.size();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread and item numbers are captured by value because the worker's loop variables
        // are gone by the time the closure runs.
        window_->Post([&, t, i] {
          if (!App::OnMainThread()) offMain = true;
          if (!base::InFrame()) unmarked = true;
          applied.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& w : workers) w.join();
  window_->Invalidate();
  ASSERT_TRUE(Pump([&] { return seenByLayout == std::size_t(kThreads * kEach); }));
  EXPECT_FALSE(offMain);
  EXPECT_FALSE(unmarked) << "a post or the layout ran without the frame's mark";
  // Holds the next item expected from each thread, starting at 0 through the map's default.
  // Threads may interleave freely, as in (0,0), (3,0), (0,1), but a gap, repeat or swap within one
  // thread fails.
  std::map<int, int> next;
  for (auto [t, i] : applied) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST_F(WindowTest, ClosingGivesOneDestroyAndDropsWhatFollows) {
  struct Case {
    const char* name;
    std::function<void(Window&, QWindow&)> close;
  } cases[] = {
      {"Close from two threads",
       [](Window& w, QWindow&) {
         // Both threads may call Close at the same moment; whichever comes first, the checks below
         // allow one destroy event.
         std::thread a([&] { w.Close(); }), b([&] { w.Close(); });
         a.join();
         b.join();
       }},
      {"Qt's close", [](Window&, QWindow& q) { q.close(); }},
      {"the window manager's close button",
       [](Window&, QWindow&) {
         // The window is named by its title, which must be the one set in Options(). Each case
         // releases its window at the end, so the next lookup is not left with an old one of the
         // same name.
         EXPECT_THAT(testing::AskToClose(testing::XvfbServer().Display(), "Brisko Viza"), IsOk());
       }},
      {"another X client destroying the window",
       [](Window&, QWindow&) {
         EXPECT_THAT(testing::DestroyWindow(testing::XvfbServer().Display(), "Brisko Viza"),
                     IsOk());
       }},
      {"the owner's Close and the window system's",
       [](Window& w, QWindow& q) {
         w.Close();
         q.close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    bool ranLate = false;
    Open(Options(), [](Context&) {});
    // Its use count shows what happens to the closure: the captured copy raises it to 2, and it
    // returns to 1 only once the closure itself is destroyed.
    auto held = std::make_shared<int>(7);
    // QtWin() is evaluated before the close starts, as it finds nothing once the native id is 0.
    c.close(*window_, *QtWin());
    ASSERT_TRUE(Pump([&] { return Destroys() > 0; }));
    EXPECT_FALSE(window_->IsOpen());
    EXPECT_EQ(window_->NativeId(), 0u);
    // Posts and requests after the window is gone go nowhere.
    window_->Post([&ranLate, held] { ranLate = true; });
    window_->Invalidate();
    window_->InvalidateAt(Clock::now());
    window_->SetSize({1000, 1000});
    window_->Raise();
    window_->Close();
    // Gives a late closure or a second destroy event, including one from the repeated Close above,
    // time to show up.
    Settle(100ms);
    EXPECT_FALSE(ranLate);
    EXPECT_EQ(held.use_count(), 1) << "a dropped closure was kept";
    EXPECT_EQ(Destroys(), 1);
    window_.reset();
  }
}

TEST_F(WindowTest, PostedClosuresAreDroppedOnceCloseIsAsked) {
  bool ran = false;
  Open(Options(), [](Context&) {});
  auto held = std::make_shared<int>(1);
  // Posted and closed before the main thread looks: the closure never runs.
  std::thread worker([&] {
    window_->Post([&ran, held] { ran = true; });
    // Post and Close come from one thread, so their order is certain, and both are already pending
    // when the main thread leaves the join and first runs the loop.
    window_->Close();
  });
  worker.join();
  ASSERT_TRUE(Pump([&] { return Destroys() == 1; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(WindowTest, ACloseWhileTheFrameIsBuiltEndsAfterIt) {
  bool closeNow = false;
  bool frameFinished = false;
  // Starts at -1, so a frame that never reached the close cannot pass for one that saw no destroy
  // event.
  int destroysInFrame = -1;
  Open(Options(), [&](Context& ctx) {
    if (!closeNow) return;
    closeNow = false;
    QCloseEvent close;
    // sendEvent delivers before it returns, so the close is handled in the middle of the frame. A
    // window that ended at once would already show a destroy event on the next line.
    QCoreApplication::sendEvent(QtWin(), &close);
    destroysInFrame = Destroys();
    // Drawing after the close checks that the frame's operations can still be used until the
    // callback returns.
    FillShape(*ctx.Ops, kAccent, RectShape(RectF{{0, 0}, {10, 10}}));
    frameFinished = true;
  });
  closeNow = true;
  window_->Invalidate();
  ASSERT_TRUE(Pump([&] { return Destroys() == 1; }));
  EXPECT_TRUE(frameFinished);
  EXPECT_EQ(destroysInFrame, 0);
  Settle(100ms);
  EXPECT_EQ(Destroys(), 1);
}

TEST_F(WindowTest, KeysArriveUnderTheirNamesWithModifiers) {
  std::vector<KeyEvent> seen;
  std::vector<KeyFilter> filters;
  for (const char* n :
       {"Left", "Right", "Up", "Down", "Back", "Delete", "Enter", "Tab", "Escape", "Space",   "F1",
        "F5",   "F12",   "[",  "]",    "A",    "7",      "Home",  "End", "PageUp", "PageDown"}) {
    // The four modifiers are accepted but not required, so one filter per key serves every
    // combination in the table, and a wrongly translated modifier appears in the result instead of
    // the key being filtered out.
    filters.push_back({n, kModNone, kModCtrl | kModShift | kModAlt | kModSuper, true});
  }
  Open(Options(), [&](Context& ctx) {
    for (KeyEvent& k : ctx.KeyEvents(filters)) seen.push_back(std::move(k));
  });
  // Several Qt keys fold into one name: Return and keypad Enter both arrive as Enter, the latter
  // without a modifier, and Backtab arrives as Tab with Shift still set.
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::string wantName;  // empty: nothing arrives
    Modifiers wantMods;
  } cases[] = {
      {"Alt+Left", Qt::Key_Left, Qt::AltModifier, "Left", kModAlt},
      {"the back key", Qt::Key_Back, Qt::NoModifier, "Back", kModNone},
      {"backspace", Qt::Key_Backspace, Qt::NoModifier, "Back", kModNone},
      {"F5", Qt::Key_F5, Qt::NoModifier, "F5", kModNone},
      {"F12 with Ctrl", Qt::Key_F12, Qt::ControlModifier, "F12", kModCtrl},
      {"Escape", Qt::Key_Escape, Qt::NoModifier, "Escape", kModNone},
      {"Return is Enter", Qt::Key_Return, Qt::NoModifier, "Enter", kModNone},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, "Enter", kModNone},
      // Tab and Shift+Tab alone move the focus; held with Ctrl they reach the filters.
      {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, "Tab",
       kModCtrl | kModShift},
      {"[", Qt::Key_BracketLeft, Qt::NoModifier, "[", kModNone},
      {"]", Qt::Key_BracketRight, Qt::NoModifier, "]", kModNone},
      {"Ctrl+A", Qt::Key_A, Qt::ControlModifier, "A", kModCtrl},
      {"Super is Qt's Meta", Qt::Key_Up, Qt::MetaModifier, "Up", kModSuper},
      {"every modifier", Qt::Key_7,
       Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier, "7",
       kModCtrl | kModShift | kModAlt | kModSuper},
      {"a key without a name", Qt::Key_unknown, Qt::NoModifier, "", kModNone},
      {"a modifier alone", Qt::Key_Control, Qt::ControlModifier, "", kModNone},
      {"a media key", Qt::Key_VolumeUp, Qt::NoModifier, "", kModNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    if (c.wantName.empty()) {
      // Qt's test keyboard knows no text for these; the event comes as is.
      QKeyEvent press(QEvent::KeyPress, c.key, c.mods), release(QEvent::KeyRelease, c.key, c.mods);
      QCoreApplication::sendEvent(QtWin(), &press);
      QCoreApplication::sendEvent(QtWin(), &release);
      Settle(50ms);
      // The message is evaluated only if the expectation fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(seen.empty()) << seen.front().Name;
      continue;
    }
    QTest::keyClick(QtWin(), c.key, c.mods);
    // keyClick sends a press and a release, so two events are awaited; the next check then rejects
    // any extra one already there.
    ASSERT_TRUE(Pump([&] { return seen.size() >= 2; }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Name, c.wantName);
    EXPECT_EQ(seen[0].Modifiers, c.wantMods);
    EXPECT_EQ(seen[0].State, KeyState::kPress);
    EXPECT_EQ(seen[1].State, KeyState::kRelease);
    // Command is never set by this keyboard.
    EXPECT_EQ(seen[0].Modifiers & kModCommand, 0);
  }
}

TEST_F(WindowTest, AnEditorTakesTypedComposedAndPastedText) {
  Editor editor;
  editor.SingleLine = true;
  editor.Clipboard = &XvfbApp().Clipboard();
  // Asked before the window exists. The focus takes effect through the layouts, so typing has to
  // wait until Focused() holds.
  editor.Focus();
  TextStyle style;
  Open(Options(),
       [&](Context& ctx) { editor.Layout(ctx, *XvfbApp().Shaper(), style, "", Color{}, Color{}); });
  ASSERT_TRUE(Pump([&] { return editor.Focused(); }));
  for (char c : std::string("ab[")) QTest::keyClick(QtWin(), c);
  ASSERT_TRUE(Pump([&] { return editor.Text() == "ab["; })) << editor.Text();

  // A composition without a commit string: it must show as preedit and leave the text alone.
  QInputMethodEvent compose(QString::fromUtf8("ka"), {});
  QCoreApplication::sendEvent(QtWin(), &compose);
  ASSERT_TRUE(Pump([&] { return editor.Preedit() == "ka"; }));
  EXPECT_EQ(editor.Text(), "ab[");
  // The event's own preedit is empty, so the commit both inserts the text and ends the
  // composition. The wait below requires both.
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromUtf8("か"));
  QCoreApplication::sendEvent(QtWin(), &commit);
  ASSERT_TRUE(Pump([&] { return editor.Text() == "ab[か" && editor.Preedit().empty(); }))
      << editor.Text();

  // Ctrl+A, Ctrl+C through the desktop's clipboard, then paste it back twice.
  QTest::keyClick(QtWin(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(QtWin(), Qt::Key_C, Qt::ControlModifier);
  // The copy must have reached the clipboard before the paste is sent.
  ASSERT_TRUE(Pump([&] { return XvfbApp().Clipboard().ReadText() == "ab[か"; }));
  // End drops the selection made by Ctrl+A. Otherwise the paste would replace the text with itself
  // and nothing would seem to change.
  QTest::keyClick(QtWin(), Qt::Key_End);
  QTest::keyClick(QtWin(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(Pump([&] { return editor.Text() == "ab[かab[か"; })) << editor.Text();
  // Ctrl held: no text is typed.
  EXPECT_THAT(editor.Text(), ::testing::Not(::testing::HasSubstr("v")));
}

// The window repaints and uploads only what a frame changed; after each of
// typing, the caret's blink, scrolling, a dialog opening and closing and a
// theme switch, the screen holds exactly what a whole repaint of the last
// frame gives, painted as the window last painted it (the blink's repaint
// is no layout).
TEST_F(WindowTest, PartialRepaintsLeaveNoStalePixelsOnTheScreen) {
  testscreen::Screen screen{*XvfbApp().Shaper()};
  screen.editor.SingleLine = true;
  screen.editor.Focus();
  // Follows the operations of the newest layout, so the reference picture below is painted from
  // that frame and not from an older one.
  const Ops* last = nullptr;
  Point size;
  Open(Options({1024, 768}), [&](Context& ctx) {
    screen.Layout(ctx);
    last = ctx.Ops;
    size = ctx.Constraints.Max;
  });
  ASSERT_TRUE(Pump([&] { return screen.editor.Focused(); }));
  auto wheel = [&](float dy) {
    // The distance goes into the pixel delta and the angle delta stays zero, so the scroll is
    // given in pixels rather than in wheel notches.
    QWheelEvent e(QPointF(300, 400), QPointF(300, 400), QPoint(0, int(dy)), QPoint(0, 0),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(QtWin(), &e);
  };
  auto type = [&](std::string_view keys) {
    for (char c : keys) QTest::keyClick(QtWin(), c);
  };
  // Changing the test screen's state does not itself ask for a frame, so the change is wrapped
  // together with an Invalidate. The change is captured by value because the closure is stored in
  // the step table and outlives this call.
  auto redraw = [&](auto change) {
    return [this, change] {
      change();
      window_->Invalidate();
    };
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    // What the step gives: a frame, a repaint without a layout, or nothing
    // new (the picture as it stands).
    enum { kFrame, kRepaint, kNone } gives = kFrame;
  };
  // The steps build on each other in one window: text, scroll position and theme carry over. The
  // first expects nothing new because Open already waited for its frame, and the blink steps do
  // nothing themselves but wait for the caret's own repaint.
  const Step steps[] = {
      {"first frame", [] {}, Step::kNone},
      {"typing", [&] { type("40063"); }},
      {"the caret blinks", [] {}, Step::kRepaint},
      {"the caret blinks back", [] {}, Step::kRepaint},
      // Phases painted before since the last frame: their pixels again.
      {"the caret blinks as before", [] {}, Step::kRepaint},
      {"the caret blinks back as before", [] {}, Step::kRepaint},
      {"backspace", [&] { QTest::keyClick(QtWin(), Qt::Key_Backspace); }},
      {"scrolling", [&] { wheel(-130); }},
      {"scrolling back a little", [&] { wheel(17); }},
      {"a dialog opens", redraw([&] { screen.dialog = true; })},
      {"the dialog closes", redraw([&] { screen.dialog = false; })},
      {"the theme switches", redraw([&] { screen.th = &testscreen::kDark; })},
      {"typing in the dark", [&] { type("81"); }},
      {"the theme switches back", redraw([&] { screen.th = &testscreen::kLight; })},
  };
  // Adds layouts and repaints without a layout, so an unchanged sum means that neither happened.
  auto painted = [&] { return window_->Frames() + window_->Repaints(); };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Taken before the change, so that a frame it causes at once still counts.
    const std::uint64_t frames = window_->Frames(), repaints = window_->Repaints();
    step.change();
    if (step.gives == Step::kRepaint) {
      ASSERT_TRUE(Pump([&] { return window_->Repaints() > repaints; }));
      EXPECT_EQ(window_->Frames(), frames) << "a blink laid the screen out again";
    } else if (step.gives == Step::kFrame) {
      ASSERT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    }
    // Nothing painted in the last moments, nor while the picture was taken:
    // the screen has the last paint, at the time the window painted it.
    base::Image expected;
    base::Result<base::Image> shot = base::Error("not taken");
    // A blink can fall between painting the reference and grabbing the screen, and the two
    // pictures would then differ for no fault of the window. Such a pair is taken again, up to
    // five times, after which the last pair is compared as it is.
    for (int tries = 0; tries < 5; ++tries) {
      // Repeats until 60 ms pass without a paint. It can end only if such a pause occurs, so a
      // caret blinking faster than that would keep it going.
      for (std::uint64_t n = painted();; n = painted()) {
        Settle(60ms);
        if (painted() == n) break;
      }
      const std::uint64_t n = painted();
      ASSERT_NE(last, nullptr);
      expected = PaintImage(*last, size, kBackground);
      shot = testing::GrabWindow(*window_);
      if (painted() == n) break;
    }
    ASSERT_THAT(shot, IsOk());
    ASSERT_EQ(shot->width, expected.width);
    ASSERT_EQ(shot->height, expected.height);
    int stale = 0, firstX = -1, firstY = -1;
    for (int y = 0; y < shot->height; ++y) {
      for (int x = 0; x < shot->width; ++x) {
        // Four bytes per pixel, row after row: in an image 1024 wide, the pixel at (3, 2) starts
        // at byte (2 * 1024 + 3) * 4 = 8204. Only the three colour bytes are compared, not the
        // fourth.
        const std::uint8_t* a = &shot->pixels[(std::size_t(y) * shot->width + x) * 4];
        const std::uint8_t* b = &expected.pixels[(std::size_t(y) * expected.width + x) * 4];
        // A rounding step of the two pixel formats is not a stale pixel.
        if (std::abs(a[0] - b[0]) > 2 || std::abs(a[1] - b[1]) > 2 || std::abs(a[2] - b[2]) > 2) {
          // Counts each differing pixel but keeps only the first position, in reading order, for
          // the message.
          if (stale++ == 0) firstX = x, firstY = y;
        }
      }
    }
    EXPECT_EQ(stale, 0) << "the first at " << firstX << "," << firstY;
  }
}

TEST_F(WindowTest, PointerReachesAreasAndTheHandCursorFollowsIt) {
  // Only its address is used, to tie the events to the area; the value is not read.
  int tag = 0;
  std::vector<PointerKind> kinds;
  std::vector<PointF> scrolls;
  Open(Options(), [&](Context& ctx) {
    for (const Event& e : ctx.Events(&tag)) {
      if (auto* p = std::get_if<PointerEvent>(&e)) {
        kinds.push_back(p->Kind);
        if (p->Kind == PointerKind::kScroll) scrolls.push_back(p->Scroll);
      }
    }
    OpStack area = PushArea(*ctx.Ops, Rect{{0, 0}, {ctx.Dp(200), ctx.Dp(200)}},
                            AreaSpec{.Tag = &tag,
                                     .Filters = kTakePress | kTakeHover | kTakeScrollY,
                                     .Cursor = Cursor::kPointer});
    area.Pop();
  });
  auto has = [&](PointerKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };

  QTest::mouseMove(QtWin(), QPoint(50, 50));
  ASSERT_TRUE(Pump([&] { return window_->Cursor() == Cursor::kPointer; }));
  EXPECT_EQ(QtWin()->cursor().shape(), Qt::PointingHandCursor);
  ASSERT_TRUE(Pump([&] { return has(PointerKind::kEnter); }));

  QTest::mouseClick(QtWin(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));
  ASSERT_TRUE(Pump([&] { return has(PointerKind::kPress) && has(PointerKind::kRelease); }));

  // No pixel delta and an angle delta of -120, which is one notch in Qt's units.
  QWheelEvent wheel(QPointF(60, 60), QPointF(60, 60), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(QtWin(), &wheel);
  ASSERT_TRUE(Pump([&] { return !scrolls.empty(); }));
  // A notch towards the user scrolls towards the end.
  EXPECT_GT(scrolls[0].Y, 0);

  // Well outside the 200 dp square, so both the cursor and the hover have to change.
  QTest::mouseMove(QtWin(), QPoint(500, 500));
  ASSERT_TRUE(Pump([&] { return window_->Cursor() == Cursor::kDefault; }));
  EXPECT_EQ(QtWin()->cursor().shape(), Qt::ArrowCursor);
  ASSERT_TRUE(Pump([&] { return has(PointerKind::kLeave); }));

  // Back over the area, then out of the window: hover ends.
  kinds.clear();
  QTest::mouseMove(QtWin(), QPoint(40, 40));
  // The enter must arrive before the leave is sent, or there would be no hover to end. The list
  // was emptied above, so the leave from the earlier move cannot satisfy the last wait.
  ASSERT_TRUE(Pump([&] { return has(PointerKind::kEnter); }));
  // The pointer itself stays at (40, 40) inside the area, so the expected leave has to come from
  // this event and not from a move.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(QtWin(), &leave);
  ASSERT_TRUE(Pump([&] { return has(PointerKind::kLeave); }));
}

// A display that goes away ends the process through the owner's handler, or
// at once with status 1 without one; never through Qt's exit(), whose
// handlers would destroy this binary's static App after Qt's own statics.
// Each case runs in a child with an X server of its own.
TEST(WindowDeathTest, ALostDisplayEndsTheProcessWithoutTheExitHandlers) {
  // This style runs the binary afresh for each child instead of continuing in a plain fork, which
  // would inherit the parent's connection and threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto loseDisplay = [] {
    ::kill(testing::XvfbServer().Pid(), SIGKILL);
    // The predicate never holds, so the process is expected to end inside this call. Returning
    // from it would fail the test, as the statement would finish without an exit.
    XvfbApp().ProcessEventsUntil([] { return false; }, kBound);
  };
  // Besides the status, the child's error output must not contain a sanitizer's report.
  EXPECT_EXIT(loseDisplay(), ::testing::ExitedWithCode(1),
              ::testing::Not(::testing::HasSubstr("Sanitizer")));
  EXPECT_EXIT(
      {
        XvfbApp().OnDisplayLost([](std::string_view why) {
          // The length is passed explicitly because a string_view need not end in a zero byte.
          std::fprintf(stderr, "handler: %.*s\n", int(why.size()), why.data());
          std::fflush(stderr);
          // Leaves without running exit handlers or static destructors. Status 3 tells the
          // handler's exit apart from the 1 used without a handler.
          std::_Exit(3);
        });
        loseDisplay();
      },
      ::testing::ExitedWithCode(3), ::testing::HasSubstr("handler: The X11 connection broke"));
}

}  // namespace
}  // namespace viza::ui::gui::window_test
