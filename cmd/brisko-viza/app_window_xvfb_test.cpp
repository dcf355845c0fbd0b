// The window in a real X window on an Xvfb server of this binary's own: the
// working layout in both themes, checked at pixels, and the window system's
// close button ending the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/brisko-viza/app_window.h"
#include "internal/base/matchers.h"
#include "internal/config/config.h"
#include "internal/modules/incoming_orders/module.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/store/store.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::entry::app_window_xvfb_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

// Packs the colour as 0xRRGGBBAA with alpha forced to 0xFF, so R 0x12, G 0x34, B 0x56 gives
// 0x123456FF. Each channel is widened before its shift, because red moved up 24 bits would not fit
// a signed int. The pixel checks compare against this value, so only a fully opaque pixel can
// match.
std::uint32_t Hex(gui::Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

// Stops at the first exact match. A blended pixel, such as the soft edge of a shape, does not
// count, so a colour is found only where it was painted solid. An image without pixels gives
// false.
bool holds(const base::Image& img, gui::Color c) {
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (img.At(x, y) == Hex(c)) return true;
    }
  }
  return false;
}

class AppWindowXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests apart. Anything left under the same
    // name is removed first, so every test starts from a new database.
    dir_ = fs::temp_directory_path() /
           ("viza-appwindow-x-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    bus_ = events::NewInMemoryBus(2, 256, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    provider_ = config::NewProvider("");
  }
  void TearDown() override {
    // The window was built with a reference to the services, so it goes first. Both were handed
    // the bus and the store, which are stopped and closed only after them, and the directory goes
    // once the database in it is closed.
    window_.reset();
    services_.reset();
    bus_->Stop();
    EXPECT_THAT(db_->Close(), IsOk());
    fs::remove_all(dir_);
  }

  // Writes straight into the settings table, replacing any earlier value, so a second pass of a
  // theme loop overrides the first. The tests call it before Open, as the window picks up its
  // theme and size while opening. A failed assertion here leaves this helper but not the calling
  // test.
  void Store(std::string_view key, std::string_view value) {
    ASSERT_THAT(db_->Exec(base::Background(),
                          "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, "
                          "datetime('now'))",
                          std::string(key), std::string(value)),
                IsOk());
  }

  // Only these three members are cleared; the others keep their defaults. A test that needs a
  // different hook changes the returned copy before giving it to Open.
  static AppWindowOptions Options() {
    AppWindowOptions o;
    o.ModeScreen = nullptr;
    o.Splash = nullptr;
    o.IncomingBanner = nullptr;
    return o;
  }
  // Builds new services and a new window over the fixture's store, bus and config. The reference
  // it returns is good until the next Open or window_.reset().
  AppWindow& Open(std::shared_ptr<incoming_orders::Module> incoming = nullptr,
                  AppWindowOptions options = Options()) {
    // Assigning services_ destroys the previous services, so a window still referring to them has
    // to be gone by then.
    window_.reset();
    services_ = std::make_unique<WindowServices>(
        WindowServicesDeps{.Store = db_,
                           .EventBus = bus_,
                           .Config = provider_,
                           .Logger = log_.Logger(),
                           .Version = "1.2.3",
                           .Driver = std::make_shared<print::drivers::FakeDriver>(),
                           .APIPort = 0});
    window_ = std::make_unique<AppWindow>(
        AppWindowConfig{.Store = db_,
                        .EventBus = bus_,
                        .Config = provider_,
                        .Logger = log_.Logger(),
                        .LogLevel = std::make_shared<base::LevelVar>(base::Level::kInfo),
                        .Version = "1.2.3",
                        .StartTime = std::chrono::system_clock::now(),
                        .OnClose = [this] { ++closes_; },
                        .IncomingOrdersModule = std::move(incoming)},
        *services_, &XvfbApp(), std::move(options));
    return *window_;
  }

  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 10s) {
    return XvfbApp().ProcessEventsUntil(pred, bound);
  }

  // A 1280 x 800 window, not maximised, in the theme `mode`.
  AppWindow& OpenAt1280x800(const char* mode) {
    // The settings have to be stored before Open. With "0" for maximised, the stored width and
    // height decide the size the tests wait for.
    Store("ui.theme", mode);
    Store("window_maximized", "0");
    Store("window_width", "1280");
    Store("window_height", "800");
    return Open();
  }
  // Waits out the page's slide-in (and `extra`), draws one more frame, keeps
  // it as app-window-<name>-<mode>.png (in VIZA_SCREENSHOT_DIR when set) and
  // gives its pixels.
  base::Result<base::Image> Shoot(gui::Window& win, const std::string& name, const char* mode,
                                  gui::Duration extra) {
    // An empty variable counts as unset. The picture then goes to the test's own directory, which
    // TearDown deletes.
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path out = (keep != nullptr && *keep != '\0') ? fs::path(keep) : dir_;
    // The wait is the page change plus extra, counted from this call, so call it right after
    // switching the page. Events are still handled meanwhile, which lets the animation run to its
    // end; a plain sleep on this thread would hold them up.
    const auto settled = std::chrono::steady_clock::now() + kPageChangeDuration + extra;
    EXPECT_TRUE(Pump([&] { return std::chrono::steady_clock::now() >= settled; }, 5s));
    // The count is read before the redraw is asked for, so the frame that answers it cannot be
    // missed.
    const std::uint64_t seen = win.Frames();
    win.Invalidate();
    EXPECT_TRUE(Pump([&] { return win.Frames() > seen; }, 5s));
    const std::string png = out / ("app-window-" + name + "-" + mode + ".png");
    BASE_TRY(gui::testing::WriteWindowPNG(win, png));
    return gui::testing::GrabWindow(win);
  }

  fs::path dir_;
  // Declared ahead of the bus, services and window that log through it, so it is destroyed after
  // them.
  testing::LogCapture log_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<config::LayeredProvider> provider_;
  // Counts OnClose calls. It is atomic because the close test has Run going on a second thread.
  std::atomic<int> closes_{0};
  std::unique_ptr<WindowServices> services_;
  // Declared after services_, so that even without TearDown the window is destroyed before the
  // services it refers to.
  std::unique_ptr<AppWindow> window_;
};

TEST_F(AppWindowXvfbTest, WorkingLayoutInEachTheme) {
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    Store("ui.theme", mode);
    Store("window_maximized", "0");
    Store("window_width", "1280");
    Store("window_height", "800");
    AppWindow& w = Open();
    const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
    ASSERT_NE(win, nullptr);
    // Waiting for the width as well as some frames keeps the pixel checks from running on a frame
    // drawn before the saved size took hold.
    ASSERT_TRUE(Pump([&] { return win->Frames() > 2 && win->Size().X == 1280; }))
        << win->Frames() << " frames, " << win->Size().X << " x " << win->Size().Y;
    EXPECT_EQ(win->Title(), "Brisko Viza");
    EXPECT_EQ(win->MinSize().X, 800);
    EXPECT_EQ(win->MinSize().Y, 600);
    // The dashboard redraws on its own: frames keep coming without input.
    const std::uint64_t seen = win->Frames();
    // Three further frames are needed: from 5, the wait ends at 8. One frame already on its way
    // could not satisfy it.
    EXPECT_TRUE(Pump([&] { return win->Frames() > seen + 2; }, 5s));

    // VIZA_SCREENSHOT_DIR keeps the pictures for a reviewer.
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    std::string png = ((keep != nullptr && *keep != '\0') ? fs::path(keep) : dir_) /
                      (std::string("app-window-working-") + mode + ".png");
    ASSERT_THAT(gui::testing::WriteWindowPNG(*win, png), IsOk());
    auto shot = gui::testing::GrabWindow(*win);
    ASSERT_THAT(shot, IsOk());
    const float ratio = win->PixelRatio();
    const components::Palette p = components::PaletteFor(*w.Theme().Theme);
    EXPECT_EQ(w.Theme().Mode, mode);
    // Layout sizes are in dp and the grabbed image is in pixels, so positions are scaled by the
    // ratio: at 1.5, an offset of 10 dp lands 15 pixels in.
    const int side = int(std::lround(ui::kSidebarExpandedDp * ratio));
    EXPECT_EQ(shot->At(int(3 * ratio), shot->height / 2), Hex(p.SidebarBg)) << "the sidebar";
    // The content area beside the divider, inside the screen's inset.
    EXPECT_EQ(shot->At(side + int(10 * ratio), shot->height - int(10 * ratio)), Hex(p.Background))
        << "the content's background";
    // Were the two colours equal, a window filled with one colour would pass both pixel checks
    // above.
    EXPECT_NE(Hex(p.SidebarBg), Hex(p.Background));
    // Something is drawn on both: the dashboard's header, cards and buttons
    // cover a share of the content area, the entries a share of the sidebar.
    auto inked = [&](int x0, int x1, std::uint32_t background) {
      long differ = 0, all = 0;
      for (int y = 0; y < shot->height; y += 2) {
        for (int x = x0; x < x1; x += 2, ++all) differ += shot->At(x, y) != background;
      }
      return double(differ) / double(all);
    };
    // Two pixels are left out on each side of the boundary, so the divider does not count as
    // content.
    const double content = inked(side + 2, shot->width, Hex(p.Background));
    const double sidebar = inked(0, side - 2, Hex(p.SidebarBg));
    EXPECT_GT(content, 0.05) << "an empty content area";
    EXPECT_GT(sidebar, 0.03) << "an empty sidebar";
    // The pixels were compared with the palette the window itself reports, so a wrong palette
    // would agree with them. These bounds on red, below 64 for dark and above 192 for light, tie
    // the palette to the requested mode.
    if (std::string(mode) == "dark") {
      EXPECT_LT(p.Background.R, 0x40) << "a dark background";
    } else {
      EXPECT_GT(p.Background.R, 0xC0) << "a light background";
    }
    // Closes this window before the next pass overwrites the settings it was opened with.
    window_.reset();
  }
}

// The sizes the window reports as it opens never replace the saved size it
// has yet to restore. The size is kept half a second after a report; here
// at once, as on a start slow enough for that half second to pass first.
TEST_F(AppWindowXvfbTest, TheSavedSizeOutlivesTheSizeTheWindowOpensAt) {
  Store("window_maximized", "0");
  Store("window_width", "1280");
  Store("window_height", "800");
  AppWindowOptions o = Options();
  o.After = [](std::chrono::milliseconds d, std::function<void()> fn) {
    // The callback runs inside the call that schedules it, so a size reported during opening would
    // be saved before the restore. The function returned below does nothing, since the callback
    // has by then either run or been dropped.
    if (d == kPersistSizeDelay) fn();  // other timers never fire here
    return std::function<void()>([] {});
  };
  AppWindow& w = Open(nullptr, std::move(o));
  const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
  ASSERT_NE(win, nullptr);
  EXPECT_TRUE(Pump([&] { return win->Frames() > 2 && win->Size().X == 1280; }))
      << win->Size().X << " x " << win->Size().Y;
  EXPECT_EQ(win->Size().Y, 800);
  auto restored = log_.Named("restored window state");
  // Must stop the test on failure, as the next lines index the first entry. Had the opening size
  // been saved over the stored one, the entry would show that size instead of 1280 x 800.
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["width_dp"], 1280);
  EXPECT_EQ(restored[0]["height_dp"], 800);
  window_.reset();
}

// Both settings pages in each theme in the real window (the settings
// page's bottom is drawn by its own frame tests).
TEST_F(AppWindowXvfbTest, SettingsPagesInEachTheme) {
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    AppWindow& w = OpenAt1280x800(mode);
    const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(Pump([&] { return win->Frames() > 2 && win->Size().Y == 800; }));
    auto shoot = [&](const std::string& name) { return Shoot(*win, name, mode, 50ms); };
    w.switchPanel("checkout_settings");
    auto checkout = shoot("checkout_settings");
    ASSERT_THAT(checkout, IsOk());
    EXPECT_TRUE(holds(*checkout, components::Accent)) << "the switch, on";

    w.switchPanel("settings");
    auto top = shoot("settings");
    ASSERT_THAT(top, IsOk());
    // Looks for the absence of the exact colour anywhere in the window, so it holds only while the
    // page is at its top.
    EXPECT_FALSE(holds(*top, components::Danger)) << "the actions are below the fold";
    window_.reset();
  }
}

// The job history (on its print activity view) and the shipping labels
// screen of an unpaired till without label printers, in each theme.
TEST_F(AppWindowXvfbTest, JobScreensInEachTheme) {
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    AppWindow& w = OpenAt1280x800(mode);
    const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(Pump([&] { return win->Frames() > 2 && win->Size().Y == 800; }));
    auto shoot = [&](const std::string& name) { return Shoot(*win, name, mode, 300ms); };
    const gui::Theme& th = *w.Theme().Theme;
    w.switchPanel("job_history");
    auto history = shoot("job_history");
    ASSERT_THAT(history, IsOk());
    EXPECT_TRUE(holds(*history, components::Accent)) << "the chosen view's radio button";

    w.switchPanel("print_shipping");
    auto shipping = shoot("print_shipping");
    ASSERT_THAT(shipping, IsOk());
    // The fill is looked up for the theme the window is using, unlike Accent, which is one
    // constant for both passes.
    EXPECT_TRUE(holds(*shipping, components::semanticFor(th, components::ToneWarning).Fill))
        << "the no-label-printer banner";
    window_.reset();
  }
}

// With incoming_orders.raise_window_on_alert on, an order alert brings a
// minimised window back; off, the window gives the module nothing to call.
TEST_F(AppWindowXvfbTest, AnOrderAlertRaisesTheWindowOnlyWhenSetTo) {
  for (bool raise : {true, false}) {
    SCOPED_TRACE(raise ? "on" : "off");
    // The provider is shared by both passes, so the second has to set the value to false itself.
    // It is set before the window opens.
    ASSERT_THAT(provider_->Set("incoming_orders.raise_window_on_alert", raise), IsOk());
    // The test keeps its own share of the module, so it can still be asked for its hook after the
    // window is destroyed.
    auto module = incoming_orders::NewModule(nullptr);
    AppWindow& w = Open(module);
    const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(Pump([&] { return win->Frames() > 1; }));
    // This is a copy taken while the window is open. It stays callable after the window is gone,
    // so it must not be called past the reset below; the last check asks the module afresh.
    incoming_orders::Module::AttentionHook hook = module->AttentionHookForTesting();
    if (!raise) {
      EXPECT_FALSE(hook) << "nothing to raise the window with";
      window_.reset();
      continue;
    }
    ASSERT_TRUE(hook);
    win->SetMode(gui::WindowMode::kMinimized);
    // Without waiting for the minimised state, the later wait for any other state could succeed at
    // once, before the hook had done anything.
    ASSERT_TRUE(Pump([&] { return win->Mode() == gui::WindowMode::kMinimized; }));
    hook(incoming_orders::kAlertNew, {});
    EXPECT_TRUE(Pump([&] { return win->Mode() != gui::WindowMode::kMinimized; }))
        << "the alert brought the window back";
    window_.reset();
    EXPECT_FALSE(module->AttentionHookForTesting()) << "the closed window is not called";
  }
}

TEST_F(AppWindowXvfbTest, TheCloseButtonEndsTheRunOnce) {
  AppWindow& w = Open();
  const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
  ASSERT_TRUE(Pump([&] { return win->Frames() > 0; }));
  std::atomic<bool> returned{false};
  // Run does not return until the window is closed, so it gets its own thread while this one keeps
  // handling X events.
  std::thread run([&] {
    EXPECT_THAT(w.Run(), IsOk());
    returned = true;
  });
  // This log entry shows that Run has got going, so the close request meets a running window and
  // not one still starting.
  ASSERT_TRUE(Pump([&] { return !log_.Named("printer status polling started").empty(); }));
  ASSERT_THAT(gui::testing::AskToClose(gui::testing::XvfbServer().Display(), "Brisko Viza"),
              IsOk());
  // Events are handled until Run has returned, and only then is the thread joined. Joining first
  // would block the thread that handles the events the closing may depend on.
  EXPECT_TRUE(Pump([&] { return returned.load(); }));
  run.join();
  // Read after the join, when Run can add nothing more. A close reported twice would give 2 here,
  // and a spooler stopped twice would leave two log entries.
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_THAT(log_.Named("receipt spooler stopped"), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace viza::entry::app_window_xvfb_test
