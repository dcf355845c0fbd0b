// The screen in the real window on an Xvfb server of this binary's own,
// registered by the window's screen table over a paired till: the order
// list in both themes, checked at pixels and kept as pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/brisko-viza/app_window.h"
#include "cmd/brisko-viza/window_services.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/panels/incoming_orders/incoming_orders.h"
#include "internal/ui/panels/incoming_orders/screen_fixture_test.h"

namespace viza::ui::incoming_screen::incoming_orders_xvfb_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::EntryJSON;

// Packs a colour as 0xRRGGBBAA, the form in which a grabbed pixel is compared below. The last byte
// is fixed at FF, so 0xF0A93B becomes 0xF0A93BFF and the alpha of c plays no part.
std::uint32_t Hex(gui::Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

// Holds one real window at a time over the fixture's store, bus and modules. A test writes its
// settings first, calls Open, and then drives the event loop through Pump, since frames are drawn
// on the test's own thread.
class IncomingOrdersXvfbTest : public testing::ScreenFixture {
 protected:
  // The order matters: the window was built over *services_, and both were given the store, bus
  // and modules that the base fixture takes down last.
  void TearDown() override {
    window_.reset();
    services_.reset();
    ScreenFixture::TearDown();
  }
  // Writes straight to the settings table, replacing an earlier row, so that the second theme's
  // pass can set the same keys again. The tests call it before Open, so the new window starts with
  // the values.
  void Setting(std::string_view key, std::string_view value) {
    ASSERT_THAT(db_->Exec(base::Background(),
                          "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, "
                          "datetime('now'))",
                          std::string(key), std::string(value)),
                IsOk());
  }
  // Closes the previous window before services_ is replaced, because that window was built over
  // the old services. The reference returned is good only until the next Open or window_.reset().
  entry::AppWindow& Open() {
    window_.reset();
    services_ = std::make_unique<entry::WindowServices>(
        entry::WindowServicesDeps{.Store = db_,
                                  .EventBus = bus_,
                                  .Config = cfg_,
                                  .Logger = logs_.Logger(),
                                  .Version = "1.2.3",
                                  .Driver = std::make_shared<print::drivers::FakeDriver>(),
                                  .APIPort = 0});
    entry::AppWindowOptions o;
    o.ModeScreen = nullptr;
    o.Splash = nullptr;
    o.IncomingBanner = nullptr;
    window_ = std::make_unique<entry::AppWindow>(
        entry::AppWindowConfig{.Store = db_,
                               .EventBus = bus_,
                               .Config = cfg_,
                               .Logger = logs_.Logger(),
                               .LogLevel = std::make_shared<base::LevelVar>(base::Level::kInfo),
                               .Version = "1.2.3",
                               .StartTime = std::chrono::system_clock::now(),
                               .OnClose = [] {},
                               .ConnectModule = connect_,
                               .IncomingOrdersModule = module_},
        *services_, &gui::testing::XvfbApp(), o);
    return *window_;
  }
  // Runs the event loop until pred holds or bound has passed, and hands the result back for the
  // caller to assert. pred may be called many times, so it should only read state.
  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 15s) {
    return gui::testing::XvfbApp().ProcessEventsUntil(pred, bound);
  }

  // Declared before window_, so that plain member destruction, which goes in reverse, also drops
  // the window first.
  std::unique_ptr<entry::WindowServices> services_;
  std::unique_ptr<entry::AppWindow> window_;
};

TEST_F(IncomingOrdersXvfbTest, OrderListInEachTheme) {
  // Order times are taken back from the current time, so the two orders are two and nine minutes
  // old on every run.
  orders_->AddEntry("7", EntryJSON("e1", base::FormatRFC3339(base::Now() - 2min)));
  nlohmann::json chat = nlohmann::json::parse(
      EntryJSON("e2", base::FormatRFC3339(base::Now() - 9min), true, "pending_acceptance", "chat"));
  // EntryJSON returns finished text, so the chat order is parsed, given its thread and dumped
  // again. The unread count of 150 puts a three-digit number in the picture.
  chat["thread_ref"] = {{"channel_id", "123"}, {"unread_count", 150}};
  orders_->AddEntry("7", chat.dump());
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    // The theme and size are stored before the window exists, and each theme gets a window of its
    // own rather than a switch inside a running one.
    Setting("ui.theme", mode);
    Setting("window_maximized", "0");
    Setting("window_width", "1280");
    Setting("window_height", "800");
    entry::AppWindow& w = Open();
    // The cast gives null when the table holds a panel of some other type, so the assertion below
    // also proves which panel was registered.
    auto panel = std::dynamic_pointer_cast<Panel>(w.PanelFor("incoming_orders"));
    ASSERT_NE(panel, nullptr) << "the screen, not its placeholder";
    w.switchPanel("incoming_orders");
    const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
    ASSERT_NE(win, nullptr);
    // Generous: the first frames of a cold window are slow on a loaded machine.
    ASSERT_TRUE(Pump(
        [&] {
          // One copy of the state, so that the number of orders and the loading flag belong to the
          // same moment.
          const listView v = panel->ListState();
          // Frames alone prove little: a window can draw before it has its stored width and before
          // the list arrives. The two orders are e1 and e2 from above.
          return win->Frames() > 2 && win->Size().X == 1280 && v.orders.size() == 2 && !v.loading;
        },
        60s))
        << win->Frames() << " frames, " << win->Size().X << " x " << win->Size().Y << ", "
        << panel->ListState().orders.size() << " orders, loading " << panel->ListState().loading;
    // One more frame with everything the fetch left.
    const std::uint64_t seen = win->Frames();
    // The count was read before this request, so if 7 frames had been drawn the wait below ends at
    // the 8th, not on one that was already counted.
    win->Invalidate();
    ASSERT_TRUE(Pump([&] { return win->Frames() > seen; }, 5s));

    // An unset or an empty variable both fall back to the fixture's directory; the null test has
    // to come first, as *keep is read after it. The light pass writes incoming-orders-light.png.
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const std::string png = ((keep != nullptr && *keep != '\0') ? fs::path(keep) : dir_) /
                            (std::string("incoming-orders-") + mode + ".png");
    // Written before the pixel checks, so that a failed check still leaves a picture to look at.
    ASSERT_THAT(gui::testing::WriteWindowPNG(*win, png), IsOk());
    auto shot = gui::testing::GrabWindow(*win);
    ASSERT_THAT(shot, IsOk());
    // Taken from the theme the window really uses, so the expected background follows the mode,
    // while the stripe's amber is one constant for both.
    const components::Palette p = components::PaletteFor(*w.Theme().Theme);
    // Somewhere down the left edge of the first card: its amber stripe.
    const float ratio = win->PixelRatio();
    bool stripe = false;
    for (int x = 0; x < shot->width && !stripe; ++x) {
      // The band is given in dp and scaled to pixels: at a ratio of 1 it covers rows 150 to 258 in
      // steps of two, at a ratio of 2 rows 300 to 518. Columns go from the left, so the search
      // ends at the first amber pixel.
      for (int y = int(150 * ratio); y < int(260 * ratio) && !stripe; y += 2) {
        stripe = shot->At(x, y) == Hex(gui::Rgb(0xF0A93B));
      }
    }
    EXPECT_TRUE(stripe) << "the unresolved order's stripe";
    // A point 5 dp in from the bottom right corner, (1275, 795) in a 1280 x 800 picture at ratio
    // 1, must show the page colour of the theme that was set.
    EXPECT_EQ(shot->At(shot->width - int(5 * ratio), shot->height - int(5 * ratio)),
              Hex(p.Background));
    // w refers to this window, so nothing in the pass may use it after this line.
    window_.reset();
  }
}

// An order opened from the list in the real window: the detail view in
// both themes.
TEST_F(IncomingOrdersXvfbTest, OrderDetailInEachTheme) {
  nlohmann::json e =
      nlohmann::json::parse(EntryJSON("e1", base::FormatRFC3339(base::Now() - 3min)));
  // The order is still undecided and may be both accepted and rejected; the check for the Reject
  // button's colour further down counts on that.
  e["capabilities"] = {{"is_unresolved", true}, {"can_accept", true}, {"can_reject", true}};
  e["currency"] = "NGN";
  e["channel_detail"] = {{"notes", "Extra pepper, no onions"}, {"linked_order_id", "so-12345678"}};
  // The two lines carry their money differently, one as a line total and one as a unit price. They
  // still add up to the order's total: 5000 for two and 2500 for one make 7500.
  e["items"] = {{{"name", "Jollof rice"}, {"qty", 2}, {"line_total", "5000"}},
                {{"name", "Chapman"}, {"qty", 1}, {"price", "2500"}}};
  e["total"] = "7500";
  e["fulfillment_method"] = "delivery";
  orders_->AddEntry("7", e.dump());
  // Two events, one with an author and one without; the wait for the detail view below expects
  // exactly this number.
  orders_->SetTimeline("7", "e1",
                       R"([{"event_type": "order.created", "created_at": "2026-03-01T10:00:00Z"},)"
                       R"( {"event_type": "order.paid", "created_at": "2026-03-01T10:01:00Z",)"
                       R"(  "created_by": {"name": "Brisko"}}])");
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    Setting("ui.theme", mode);
    Setting("window_maximized", "0");
    Setting("window_width", "1280");
    Setting("window_height", "800");
    entry::AppWindow& w = Open();
    auto panel = std::dynamic_pointer_cast<Panel>(w.PanelFor("incoming_orders"));
    ASSERT_NE(panel, nullptr);
    w.switchPanel("incoming_orders");
    const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(Pump(
        [&] {
          const listView v = panel->ListState();
          // The list has to be finished before the order is opened, so that the detail is
          // requested from a settled screen.
          return win->Frames() > 2 && v.orders.size() == 1 && !v.loading;
        },
        60s))
        << "frames " << win->Frames() << ", width " << win->Size().X << ", orders "
        << panel->ListState().orders.size() << ", error " << panel->ListState().listErr;
    // Opens the order through the bus topic instead of a click on a card. The load that follows is
    // waited for separately, as its result is read from the panel's state.
    ASSERT_THAT(bus_->Publish(base::Background(), ::viza::incoming_orders::kTopicOpenEntryRequested,
                              ::viza::incoming_orders::OpenEntryPayload{"e1"}),
                IsOk());
    ASSERT_TRUE(Pump(
        [&] {
          const detailState s = panel->DetailState();
          // The timeline has to be part of the condition: fetchDetail stores the detail before it
          // even asks for the timeline, so a picture taken once the detail is there could lack the
          // events.
          return s.open && s.detail && !s.loading && s.timeline.size() == 2;
        },
        60s))
        << panel->DetailState().err;
    const std::uint64_t seen = win->Frames();
    win->Invalidate();
    ASSERT_TRUE(Pump([&] { return win->Frames() > seen; }, 5s));

    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const std::string png = ((keep != nullptr && *keep != '\0') ? fs::path(keep) : dir_) /
                            (std::string("incoming-order-detail-") + mode + ".png");
    ASSERT_THAT(gui::testing::WriteWindowPNG(*win, png), IsOk());
    auto shot = gui::testing::GrabWindow(*win);
    ASSERT_THAT(shot, IsOk());
    const components::Palette p = components::PaletteFor(*w.Theme().Theme);
    // Samples every second pixel in both directions, about a quarter of the picture, so a limit of
    // 20 stands for roughly 80 pixels and one of 2000 for roughly 8000. Only exact matches count,
    // which leaves out blended edges of text and corners.
    auto count = [&](std::uint32_t rgba) {
      int n = 0;
      for (int y = 0; y < shot->height; y += 2) {
        for (int x = 0; x < shot->width; x += 2) n += shot->At(x, y) == rgba ? 1 : 0;
      }
      return n;
    };
    EXPECT_GT(count(Hex(gui::Rgb(0x10B981))), 20) << "the marketplace badge";
    EXPECT_GT(count(Hex(gui::Rgb(0x22C58B))), 20) << "the PAID badge";
    EXPECT_GT(count(Hex(gui::Rgb(0xE2566F))), 50) << "the Reject button";
    // This fill comes from the palette and so changes with the theme, unlike the three fixed
    // colours above it.
    EXPECT_GT(count(Hex(p.SurfaceElevated)), 2000) << "the cards";
    EXPECT_EQ(shot->At(shot->width - int(5 * win->PixelRatio()),
                       shot->height - int(5 * win->PixelRatio())),
              Hex(p.Background));
    window_.reset();
  }
}

// The meal-plan customer view in the real window, in both themes: a checked
// pass with its meal, the walk-in and one unconfirmed action.
TEST_F(IncomingOrdersXvfbTest, MealPlanCustomerViewInEachTheme) {
  // Used twice in the pass below, as its current occurrence and as the one eligible occurrence.
  // The extra pair of braces round items makes a list holding one object; without it the JSON
  // would be a plain object.
  const nlohmann::json meal = {{"id", "occ-1"},
                               {"version", 2},
                               {"execution_status", "unreleased"},
                               {"allowed_actions", {"check_in", "release"}},
                               {"customer", {{"id", 1}, {"name", "Ada Obi"}}},
                               {"fulfillment_start_at", "2026-05-07T11:00:00Z"},
                               {"fulfillment_end_at", "2026-05-07T12:00:00Z"},
                               {"timezone", "Africa/Lagos"},
                               {"items", {{{"name", "Jollof rice"}, {"quantity", "1.000"}}}}};
  const nlohmann::json pass = {
      {"store_id", 7},
      {"resolution_token", "tok"},
      {"timezone", "Africa/Lagos"},
      {"customer", {{"id", 1}, {"name", "Ada Obi"}}},
      {"subscription", {{"id", "sub-1"}, {"available_units", 3}}},
      {"occurrence", meal},
      {"eligible_occurrences", {meal}},
      {"eligible_selections",
       {{{"selection_id", "s1"},
         {"menu_version_id", "m"},
         {"available", true},
         {"name", "Egusi"}}}},
      {"fulfillment_channels",
       {{{"id", 5}, {"name", "Counter"}, {"estimated_ready_at", "2026-05-07T11:30:00Z"}}}},
      {"default_fulfillment_channel_id", 5},
      {"allowed_actions", {"walk_in"}}};
  // The pass goes through the module's own decoder as JSON text, so the view is shown what
  // decoding produces and not a structure filled in by hand.
  auto resolution =
      ::viza::incoming_orders::DecodePlanResolution(*base::ParseJSONValue(pass.dump()));
  ASSERT_TRUE(resolution.ok());
  // The unconfirmed action belongs to occ-0 and its label names another customer, while the pass
  // is for occ-1, so the two banners speak of different meals.
  auto [pendingReq, st] = ::viza::incoming_orders::NewScheduledRequest(
      "uid-1", "7", "occurrences/occ-0/actions/check-in", nlohmann::json::object());
  ASSERT_THAT(st, IsOk());
  pendingReq.Label = "Check in \u00b7 Bola";
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    Setting("ui.theme", mode);
    Setting("window_maximized", "0");
    Setting("window_width", "1280");
    Setting("window_height", "800");
    entry::AppWindow& w = Open();
    auto panel = std::dynamic_pointer_cast<Panel>(w.PanelFor("incoming_orders"));
    ASSERT_NE(panel, nullptr);
    w.switchPanel("incoming_orders");
    const std::shared_ptr<gui::Window>& win = w.ToolkitWindow();
    ASSERT_NE(win, nullptr);
    // No order is added in this test, so only the end of loading is waited for, not a count.
    ASSERT_TRUE(Pump([&] { return win->Frames() > 2 && !panel->ListState().loading; }, 60s));
    // The frame loop runs on this thread between pumps.
    scheduledPanel& s = panel->Scheduled();
    s.openScheduled();
    // The journal read lands first, so that it does not replace the pending
    // action set below.
    win->Invalidate();
    ASSERT_TRUE(Pump([&] { return !s.loading; }, 10s));
    // Puts the panel in the state after a checked pass without asking the cloud. The occurrence
    // comes from the same resolution, so the two agree, and both are copied, which leaves the
    // originals for the second theme.
    s.resolution = *resolution;
    s.occurrence = resolution->Occurrence;
    s.channel = 0;
    s.pending = {pendingReq};
    s.say(components::ToneInfo, "Pass checked. Nothing has been charged or handed over yet.");
    const std::uint64_t seen = win->Frames();
    win->Invalidate();
    ASSERT_TRUE(Pump([&] { return win->Frames() > seen; }, 5s));

    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const std::string png = ((keep != nullptr && *keep != '\0') ? fs::path(keep) : dir_) /
                            (std::string("meal-plan-customer-") + mode + ".png");
    ASSERT_THAT(gui::testing::WriteWindowPNG(*win, png), IsOk());
    auto shot = gui::testing::GrabWindow(*win);
    ASSERT_THAT(shot, IsOk());
    const components::Palette p = components::PaletteFor(*w.Theme().Theme);
    const float ratio = win->PixelRatio();
    // The longest run of one colour other than the page's along the rows
    // between y0 and y1 (in dp): a banner's fill spans most of the width.
    auto longestFill = [&](int y0, int y1) {
      int best = 0;
      for (int y = int(y0 * ratio); y < int(y1 * ratio); ++y) {
        int run = 0;
        std::uint32_t last = 0;
        for (int x = 0; x < shot->width; ++x) {
          const std::uint32_t c = shot->At(x, y);
          // A run grows only while the colour repeats and is not the page's. With page P and fill
          // F, the row P F F F P gives runs 1, 1, 2, 3, 1 and a best of 3. Both run and last start
          // afresh on each row.
          run = (c == last && c != Hex(p.Background)) ? run + 1 : 1;
          last = c;
          best = std::max(best, run);
        }
      }
      // Back to dp, so the limits below hold at any pixel ratio: 1300 pixels at ratio 2 are 650
      // dp.
      return int(best / ratio);
    };
    // Text breaks a run, but one row of the banner clear of text is enough to pass 600 dp. This
    // band and the next do not overlap, so each banner is looked for in its own place.
    EXPECT_GT(longestFill(100, 170), 600) << "the pending banner";
    EXPECT_GT(longestFill(178, 222), 600) << "the status banner";
    auto count = [&](std::uint32_t rgba) {
      int n = 0;
      for (int y = 0; y < shot->height; y += 2) {
        for (int x = 0; x < shot->width; x += 2) n += shot->At(x, y) == rgba ? 1 : 0;
      }
      return n;
    };
    // Accent is one constant for both themes. With the same sampling as above, 300 hits stand for
    // about 1200 pixels.
    EXPECT_GT(count(Hex(components::Accent)), 300) << "the Send to kitchen button";
    window_.reset();
  }
}

}  // namespace
}  // namespace viza::ui::incoming_screen::incoming_orders_xvfb_test
