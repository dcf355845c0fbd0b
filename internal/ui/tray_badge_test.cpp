#include "internal/ui/tray_badge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/incoming_orders/tracker.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/brand/brand.h"
#include "internal/ui/gui/testing/fake_tray.h"

namespace viza::ui::tray_badge_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::FakeTray;

constexpr std::uint32_t kRed = 0xDC2626FF;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

base::Image Decode(const std::string& png) {
  auto img = base::DecodeImage(png);
  EXPECT_TRUE(img.ok());
  return img.ok() ? *img : base::Image{};
}

// A solid opaque image.
base::Image Solid(int w, int h, std::uint32_t rgba) {
  base::Image img = base::NewImage(w, h);
  for (int i = 0; i < w * h; ++i) {
    img.pixels[i * 4 + 0] = rgba >> 24;
    img.pixels[i * 4 + 1] = rgba >> 16 & 0xFF;
    img.pixels[i * 4 + 2] = rgba >> 8 & 0xFF;
    img.pixels[i * 4 + 3] = rgba & 0xFF;
  }
  return img;
}

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  void Add(int x, int y) {
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  }
  friend bool operator==(const Box&, const Box&) = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "x " << b.x0 << "–" << b.x1 << ", y " << b.y0 << "–" << b.y1;
}

// The bounds of the pixels of one colour within the columns [from, to].
Box BoundsOf(const base::Image& img, std::uint32_t rgba, int from = 0, int to = 1 << 30) {
  Box b;
  for (int y = 0; y < img.height; ++y) {
    for (int x = std::max(0, from); x < std::min(img.width, to + 1); ++x) {
      if (img.At(x, y) == rgba) b.Add(x, y);
    }
  }
  return b;
}

TEST(TrayBadge, GeometryOnTheMark) {
  // A grey base, so every red or white pixel is the badge's.
  const base::Image base = Solid(180, 180, 0x808080FF);
  struct Case {
    const char* label;
    Box disc;
    std::vector<Box> glyphs;  // by column range
  } cases[] = {
      {"7", {115, 1, 179, 65}, {{135, 13, 158, 52}}},
      {"8", {115, 1, 179, 65}, {{135, 13, 158, 52}}},
      {"9+", {115, 1, 179, 65}, {{119, 13, 142, 52}, {151, 21, 174, 44}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto png = generateBadgeIcon(base, c.label);
    ASSERT_THAT(png, IsOk());
    const base::Image img = Decode(*png);
    ASSERT_EQ(img.width, 180);
    Box disc = BoundsOf(img, kRed);
    Box white = BoundsOf(img, kWhite);
    disc.Add(white.x0, white.y0);
    disc.Add(white.x1, white.y1);
    EXPECT_EQ(disc, c.disc);
    EXPECT_EQ(img.At(147, 33) == kRed || img.At(147, 33) == kWhite, true) << "centred at (147, 33)";
    EXPECT_EQ(img.At(147, 0), 0x808080FFu) << "one pixel in from the top";
    EXPECT_EQ(img.At(114, 33), 0x808080FFu);
    if (c.glyphs.size() == 1) {
      EXPECT_EQ(white, c.glyphs[0]);
    } else {
      EXPECT_EQ(BoundsOf(img, kWhite, 0, 146), c.glyphs[0]);
      EXPECT_EQ(BoundsOf(img, kWhite, 147), c.glyphs[1]) << "the plus: rows 1 to 3 only";
    }
  }
}

TEST(TrayBadge, DigitFontRows) {
  // Cells of one pixel (r = 4): each glyph read back row by row.
  struct Case {
    char c;
    int rows[5];
  } cases[] = {
      {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}},
      {'3', {7, 1, 7, 1, 7}}, {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}},
      {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}}, {'8', {7, 5, 7, 5, 7}},
      {'9', {7, 5, 7, 1, 7}}, {'+', {0, 2, 7, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    base::Image img = base::NewImage(9, 9);
    drawDigitLabel(img, 4, 4, 4, std::string(1, c.c), kWhite);
    // x0 = 4 − ⌊3 / 2⌋ = 3, y0 = 4 − ⌊5 / 2⌋ = 2.
    for (int l = 0; l < 5; ++l) {
      int bits = 0;
      for (int m = 0; m < 3; ++m) bits |= (img.At(3 + m, 2 + l) == kWhite) << (2 - m);
      EXPECT_EQ(bits, c.rows[l]) << "row " << l;
    }
  }
  base::Image img = base::NewImage(9, 9);
  drawDigitLabel(img, 4, 4, 4, "x-", kWhite);
  EXPECT_EQ(BoundsOf(img, kWhite).x1, -1) << "characters outside the font draw nothing";
  drawDigitLabel(img, 4, 4, 4, "a1b", kWhite);
  EXPECT_EQ(BoundsOf(img, kWhite), (Box{3, 2, 5, 6})) << "and take no space";
}

TEST(TrayBadge, NarrowBaseGetsAClippedBadgeOfRadiusSix) {
  for (int w : {33, 20, 8}) {
    SCOPED_TRACE(w);
    auto png = generateBadgeIcon(Solid(w, w, 0x808080FF), "3");
    ASSERT_THAT(png, IsOk());
    const base::Image img = Decode(*png);
    // r = 6, centre (w − 7, 7): the disc spans x w−13 to w−1, y 1 to 13.
    Box disc = BoundsOf(img, kRed);
    Box white = BoundsOf(img, kWhite);
    disc.Add(white.x0, white.y0);
    disc.Add(white.x1, white.y1);
    EXPECT_EQ(disc, (Box{std::max(0, w - 13), 1, w - 1, std::min(13, w - 1)}));
    // s = 1: the digit 3 starts at x = cx − 1.
    EXPECT_EQ(img.At(w - 8, 5), kWhite);
  }
}

TEST(TrayBadge, LabelsTooltipsAndMuteTitles) {
  struct Case {
    std::int64_t count;
    const char* label;
    const char* tooltip;
  } cases[] = {
      {-3, "", "Brisko Viza \u2014 Running"},
      {0, "", "Brisko Viza \u2014 Running"},
      {1, "1", "Brisko Viza \u2014 1 order needing attention"},
      {3, "3", "Brisko Viza \u2014 3 orders needing attention"},
      {9, "9", "Brisko Viza \u2014 9 orders needing attention"},
      {10, "9+", "Brisko Viza \u2014 10 orders needing attention"},
      {250, "9+", "Brisko Viza \u2014 250 orders needing attention"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(badgeLabel(c.count), c.label);
    EXPECT_EQ(trayTooltip(c.count), c.tooltip);
  }
  EXPECT_EQ(muteMenuTitle(true), "Unmute Sounds");
  EXPECT_EQ(muteMenuTitle(false), "Mute Sounds (30 min)");
}

TEST(TrayBadge, EachLabelDrawnOnceAndServedFromTheCache) {
  BadgeIcons icons(brand::SquareMarkPNG());
  ASSERT_TRUE(icons.Decoded());
  EXPECT_EQ(icons.IconFor(0), brand::SquareMarkPNG());
  EXPECT_EQ(icons.IconFor(-3), brand::SquareMarkPNG());
  EXPECT_EQ(icons.Generated(), 0);
  const std::string ten(icons.IconFor(10));
  EXPECT_NE(ten, brand::SquareMarkPNG());
  EXPECT_EQ(icons.IconFor(250), ten);
  EXPECT_EQ(icons.Generated(), 1);
  for (int round = 0; round < 3; ++round) {
    for (int n = 1; n <= 12; ++n) icons.IconFor(n);
  }
  EXPECT_EQ(icons.Generated(), 10) << "the digits 1 to 9 and 9+";
  const base::Image seven = Decode(std::string(icons.IconFor(7)));
  EXPECT_EQ(seven.At(147, 33) == kRed || seven.At(147, 33) == kWhite, true);
  EXPECT_EQ(seven.At(140, 15), kWhite) << "the top bar of the 7";
}

TEST(TrayBadge, BaseThatDoesNotDecodeNeverGetsABadge) {
  BadgeIcons icons("not a png");
  EXPECT_FALSE(icons.Decoded());
  EXPECT_EQ(icons.IconFor(5), "not a png");
  EXPECT_EQ(icons.Generated(), 0);
}

class FakeOrders final : public TrayOrders {
 public:
  bool IsMuted() override { return muted_.load(); }
  // The mute runs out on its own.
  void Expire() { muted_ = false; }
  void SetMuted(bool m) override {
    muted_ = m;
    std::lock_guard lock(mu_);
    log_.push_back(m ? "mute" : "unmute");
    cv_.notify_all();
  }
  void OpenDisplayPanel() override {
    std::lock_guard lock(mu_);
    log_.push_back("open");
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return log_.size() >= n; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::atomic<bool> muted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

// The fake tray, with a signal on every change it is told of, so tests
// wait for a state rather than poll for it.
class WatchedTray final : public gui::Tray {
 public:
  class Item final : public gui::TrayItem {
   public:
    Item(WatchedTray& t, std::shared_ptr<gui::TrayItem> inner) : t_(t), inner_(std::move(inner)) {}
    void SetTitle(std::string_view title) override {
      inner_->SetTitle(title);
      t_.Changed();
    }
    void OnClicked(std::function<void()> fn) override { inner_->OnClicked(std::move(fn)); }

   private:
    WatchedTray& t_;
    std::shared_ptr<gui::TrayItem> inner_;
  };

  void Start(std::function<void()> onReady, std::function<void()> onExit) override {
    fake.Start(std::move(onReady), std::move(onExit));
  }
  void End() override { fake.End(); }
  void SetIcon(std::span<const std::uint8_t> png) override {
    fake.SetIcon(png);
    Changed();
  }
  void SetTooltip(std::string_view text) override {
    fake.SetTooltip(text);
    Changed();
  }
  std::shared_ptr<gui::TrayItem> AddMenuItem(std::string_view title,
                                             std::string_view tooltip) override {
    auto item = std::make_shared<Item>(*this, fake.AddMenuItem(title, tooltip));
    Changed();
    return item;
  }
  void AddSeparator() override {
    fake.AddSeparator();
    Changed();
  }

  void Changed() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Waits up to 10 s for pred to hold of the fake.
  template <class F>
  bool WaitUntil(F pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(fake); });
  }

  FakeTray fake;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = events::NewInMemoryBus(1, 64, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
  }
  void TearDown() override {
    icon_.reset();
    bus_->Stop();
  }
  void Start(bool withOrders, std::chrono::milliseconds muteLasts = 30min) {
    auto tray = std::make_unique<WatchedTray>();
    watched_ = tray.get();
    tray_ = &tray->fake;
    TrayHost host;
    host.Show = [this] {
      shown_++;
      showSig_.Raise();
    };
    host.Shutdown = [this] {
      shutdowns_++;
      quit_.Raise();
    };
    host.Bus = bus_;
    if (withOrders) host.Orders = orders_;
    host.Logger = logs_.Logger();
    host.MuteLasts = muteLasts;
    icon_ = SetupTray(std::move(tray), host);
    ASSERT_NE(icon_, nullptr);
    ASSERT_TRUE(watched_->WaitUntil([](FakeTray& t) { return t.Menu().size() == 6; }));
  }
  void Publish(std::int64_t count) {
    ASSERT_THAT(
        bus_->Publish(base::Background(), incoming_orders::kTopicActionableChanged, {count}),
        IsOk());
  }

  testing::LogCapture logs_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<FakeOrders> orders_ = std::make_shared<FakeOrders>();
  WatchedTray* watched_ = nullptr;
  FakeTray* tray_ = nullptr;
  std::unique_ptr<TrayIcon> icon_;
  std::atomic<int> shown_{0};
  std::atomic<int> shutdowns_{0};
  base::Signal quit_;
  base::Signal showSig_;
};

std::string Str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(TrayMenu, ReadyBuildsIconTooltipAndMenu) {
  Start(true);
  EXPECT_TRUE(tray_->Started());
  EXPECT_EQ(Str(tray_->Icon()), brand::SquareMarkPNG());
  EXPECT_EQ(tray_->Tooltip(), "Brisko Viza \u2014 Running");
  const auto menu = tray_->Menu();
  struct Want {
    bool sep;
    const char* title;
    const char* tooltip;
  } want[] = {
      {false, "Show", "Show the Brisko Viza window"},
      {true, "", ""},
      {false, "Open Incoming Orders", "Open the incoming orders display"},
      {false, "Mute Sounds (30 min)", "Temporarily mute order sounds; they come back on their own"},
      {true, "", ""},
      {false, "Quit", "Quit Brisko Viza"},
  };
  ASSERT_EQ(menu.size(), std::size(want));
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].Separator, want[i].sep);
    EXPECT_EQ(menu[i].Title, want[i].title);
    EXPECT_EQ(menu[i].Tooltip, want[i].tooltip);
  }
  EXPECT_EQ(logs_.Named("systray initialized").size(), 1u);
}

TEST_F(TrayMenu, BadgeFollowsTheActionableCount) {
  Start(true);
  struct Case {
    std::int64_t count;
    std::string icon;
    const char* tooltip;
  } cases[] = {
      {3, std::string(TrayIconWithBadge(3)), "Brisko Viza \u2014 3 orders needing attention"},
      {1, std::string(TrayIconWithBadge(1)), "Brisko Viza \u2014 1 order needing attention"},
      {10, std::string(TrayIconWithBadge(10)), "Brisko Viza \u2014 10 orders needing attention"},
      {250, std::string(TrayIconWithBadge(10)), "Brisko Viza \u2014 250 orders needing attention"},
      {0, std::string(brand::SquareMarkPNG()), "Brisko Viza \u2014 Running"},
      {-3, std::string(brand::SquareMarkPNG()), "Brisko Viza \u2014 Running"},
  };
  const int drawn = processBadgeIcons().Generated();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Publish(c.count);
    ASSERT_TRUE(watched_->WaitUntil([&](FakeTray& t) { return t.Tooltip() == c.tooltip; }));
    EXPECT_EQ(Str(tray_->Icon()), c.icon);
  }
  EXPECT_EQ(processBadgeIcons().Generated(), drawn) << "every badge came from the cache";
  EXPECT_LE(drawn, 10);
  // Another payload type on the topic changes nothing; a later count still
  // reaches the icon after it.
  const events::Topic<std::string> wrong{"incoming_orders.actionable_changed"};
  ASSERT_THAT(bus_->Publish(base::Background(), wrong, std::string("7")), IsOk());
  Publish(2);
  ASSERT_TRUE(watched_->WaitUntil(
      [](FakeTray& t) { return t.Tooltip() == "Brisko Viza \u2014 2 orders needing attention"; }));
}

TEST_F(TrayMenu, MuteOpenShowAndQuit) {
  Start(true);
  ASSERT_TRUE(tray_->Click(3));
  ASSERT_TRUE(orders_->WaitFor(1));
  ASSERT_TRUE(
      watched_->WaitUntil([](FakeTray& t) { return t.Menu()[3].Title == "Unmute Sounds"; }));
  EXPECT_TRUE(orders_->IsMuted());
  ASSERT_TRUE(tray_->Click(3));
  ASSERT_TRUE(orders_->WaitFor(2));
  ASSERT_TRUE(
      watched_->WaitUntil([](FakeTray& t) { return t.Menu()[3].Title == "Mute Sounds (30 min)"; }));
  EXPECT_FALSE(orders_->IsMuted());
  ASSERT_TRUE(tray_->Click(2));
  ASSERT_TRUE(orders_->WaitFor(3));
  EXPECT_THAT(orders_->Log(), ::testing::ElementsAre("mute", "unmute", "open"));
  ASSERT_TRUE(tray_->Click(0));
  ASSERT_TRUE(showSig_.WaitFor(60s));
  ASSERT_TRUE(tray_->Click(5));
  ASSERT_TRUE(quit_.WaitFor(60s));
  EXPECT_EQ(shutdowns_, 1);
  // The menu task has ended: later clicks reach nothing.
  ASSERT_TRUE(tray_->Click(0));
  ASSERT_TRUE(tray_->Click(5));
  icon_->End();
  EXPECT_TRUE(tray_->Ended());
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(shutdowns_, 1);
}

TEST_F(TrayMenu, MuteTitleFollowsAMuteThatRunsOut) {
  Start(true, 20ms);
  ASSERT_TRUE(tray_->Click(3));
  ASSERT_TRUE(
      watched_->WaitUntil([](FakeTray& t) { return t.Menu()[3].Title == "Unmute Sounds"; }));
  orders_->Expire();
  ASSERT_TRUE(
      watched_->WaitUntil([](FakeTray& t) { return t.Menu()[3].Title == "Mute Sounds (30 min)"; }));
  EXPECT_THAT(orders_->Log(), ::testing::ElementsAre("mute")) << "the module was not asked again";
  ASSERT_TRUE(tray_->Click(3));
  ASSERT_TRUE(orders_->WaitFor(2));
  EXPECT_THAT(orders_->Log(), ::testing::ElementsAre("mute", "mute"))
      << "the click mutes, as its title says";
}

TEST_F(TrayMenu, WithoutOrdersModuleNoBadgeAndInertItems) {
  Start(false);
  Publish(4);
  ASSERT_TRUE(tray_->Click(3));
  ASSERT_TRUE(tray_->Click(2));
  ASSERT_TRUE(tray_->Click(0));
  ASSERT_TRUE(showSig_.WaitFor(60s));
  EXPECT_EQ(tray_->Tooltip(), "Brisko Viza \u2014 Running");
  EXPECT_EQ(tray_->Menu()[3].Title, "Mute Sounds (30 min)");
  EXPECT_TRUE(orders_->Log().empty());
}

TEST_F(TrayMenu, EndStopsTheBadge) {
  Start(true);
  icon_->End();
  icon_->End();
  EXPECT_TRUE(tray_->Ended());
  // Delivered in order on one worker: once the marker is in, the count
  // before it found no handler.
  base::Signal marker;
  auto unsub = bus_->Subscribe(incoming_orders::kTopicNewOrders,
                               [&](const base::Context&, const incoming_orders::NewOrdersPayload&) {
                                 marker.Raise();
                                 return base::OkStatus();
                               });
  Publish(5);
  ASSERT_THAT(bus_->Publish(base::Background(), incoming_orders::kTopicNewOrders, {}), IsOk());
  ASSERT_TRUE(marker.WaitFor(60s));
  EXPECT_EQ(tray_->Tooltip(), "Brisko Viza \u2014 Running");
  unsub();
}

TEST(TraySetup, OrdersFromFunctions) {
  bool muted = false;
  int opened = 0;
  auto orders = NewTrayOrders({.IsMuted = [&] { return muted; },
                               .SetMuted = [&](bool m) { muted = m; },
                               .OpenDisplayPanel = [&] { ++opened; }});
  orders->SetMuted(true);
  EXPECT_TRUE(orders->IsMuted());
  orders->OpenDisplayPanel();
  EXPECT_EQ(opened, 1);
  auto none = NewTrayOrders({});
  none->SetMuted(true);
  none->OpenDisplayPanel();
  EXPECT_FALSE(none->IsMuted());
}

TEST(TraySetup, NoTrayCarriesOn) {
  testing::LogCapture logs;
  EXPECT_EQ(SetupTray(nullptr, TrayHost{.Logger = logs.Logger()}), nullptr);
}

class ThrowingTray final : public gui::Tray {
 public:
  void Start(std::function<void()>, std::function<void()>) override {
    throw std::runtime_error("no icon host");
  }
  void End() override {}
  void SetIcon(std::span<const std::uint8_t>) override {}
  void SetTooltip(std::string_view) override {}
  std::shared_ptr<gui::TrayItem> AddMenuItem(std::string_view, std::string_view) override {
    return nullptr;
  }
  void AddSeparator() override {}
};

TEST(TraySetup, PanicWhileStartingIsLogged) {
  testing::LogCapture logs;
  EXPECT_EQ(SetupTray(std::make_unique<ThrowingTray>(), TrayHost{.Logger = logs.Logger()}),
            nullptr);
  auto recs = logs.Named("systray setup panicked, continuing without tray");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["error"], "no icon host");
  EXPECT_EQ(recs[0]["level"], "ERROR");
}

}  // namespace
}  // namespace viza::ui::tray_badge_test
