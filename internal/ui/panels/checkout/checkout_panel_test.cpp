#include "internal/ui/panels/checkout/checkout_panel.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/money.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/catalog_fixture_test.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/search.h"
#include "internal/testing/eventually.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/print_attention.h"
#include "internal/ui/panels/checkout/void_center.h"

namespace viza::ui::checkout::checkout_panel_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::viza::checkout::SearchService;
namespace c = ::viza::ui::components;
using namespace std::chrono_literals;

constexpr const char* kProducts = R"([
  {"id":"tea","name":"Tea","price":"2.00","barcode":"111","category_id":"1",
   "available_stock":"5"},
  {"id":"cake","name":"Cake","variable_price":true,"barcode":"333","category_id":"2"},
  {"id":"soup","name":"Soup","price":"6.00","on_demand":true,"available_stock":"0"}])";
constexpr const char* kCategories = R"([
  {"id":1,"name":"Drinks","slug":"drinks","child_ids":[]},
  {"id":2,"name":"Food","slug":"food","child_ids":[]}])";

// The cancels strip alone, shown when the test says: the strip the void
// centre draws over its records, without them.
class StripOnlyCenter final : public VoidCenter {
 public:
  explicit StripOnlyCenter(const bool& shown) : shown_(shown) {}
  bool open() const override { return false; }
  gui::Dimensions LayoutStrip(gui::Context& ctx, const gui::Theme& th) override {
    if (!shown_) return {};
    return gui::Inset{0, 0, 8, 0}.Layout(ctx, [&](gui::Context& k) {
      return layoutVoidStrip(th, btn_, "1 cancel is waiting for your approval", c::ToneWarning,
                             "Review", k);
    });
  }
  gui::Dimensions Layout(gui::Context&, const gui::Theme&) override { return {}; }

 private:
  const bool& shown_;
  gui::Clickable btn_;
};

class CheckoutPanelTest : public ::viza::checkout::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    gui::testing::EnsureGuiApplication();
    products_ = std::make_unique<::viza::checkout::CheckoutProductStore>(*db_, *client_, state_,
                                                                         logs_.Logger());
    svc_ = std::make_unique<SearchService>(*products_, *client_, state_, logs_.Logger());
    ServeCatalog("7", kProducts, kCategories);
    catalog_->SetInventory("7", "[]");
    catalog_->SetCustomers("7", "[]");
  }
  void TearDown() override {
    panel_.reset();
    svc_.reset();
    products_.reset();
    CatalogFixture::TearDown();
  }

  // The payment flow's tasks run at once on the calling thread, so a frame
  // sees their answers at the next frame; timers never fire.
  void Build(bool withSearch = true, std::unique_ptr<VoidCenter> center = nullptr) {
    CheckoutPanelOptions o;
    o.Parts.Center = std::move(center);
    o.Online = [this] { return online_; };
    o.After = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<void()>([] {});
    };
    o.Run = gui::testing::RunInPlace;
    o.Search = [this, withSearch]() { return withSearch ? svc_.get() : nullptr; };
    o.Customers = []() -> ::viza::checkout::CustomerService* { return nullptr; };
    o.Cart = &cart_;
    panel_ = NewCheckoutPanel(nullptr, &frame_, logs_.Logger(), nullptr, std::move(o));
  }
  void Frame(gui::testing::FrameRunner& fr, const gui::Theme& th) {
    // The catalogue's look-ups and a product's options look-up answer
    // through the frame's queue: the frame after them sees their answers.
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          frame_.Drain();
          return !panel_->Configurator().loadingOptions() && !panel_->Search().working();
        },
        std::chrono::minutes(5)))
        << "a catalogue or options look-up never answered";
    fr.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th); });
  }
  static std::vector<std::string> Texts(const gui::testing::FrameRunner& fr) {
    std::vector<std::string> out;
    for (const auto& t : fr.Texts()) out.push_back(t.Text);
    return out;
  }
  static std::optional<gui::testing::TextRecord> Text(const gui::testing::FrameRunner& fr,
                                                      std::string_view text) {
    for (const auto& t : fr.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  }
  BriskoTheme Theme(std::string_view mode) {
    auto th = NewBriskoTheme(mode);
    EXPECT_TRUE(th.ok());
    return *th;
  }

  std::unique_ptr<::viza::checkout::CheckoutProductStore> products_;
  std::unique_ptr<SearchService> svc_;
  ::viza::checkout::Cart cart_;
  bool online_ = true;
  gui::QueuedFrame frame_;
  std::shared_ptr<CheckoutPanel> panel_;
};

TEST_F(CheckoutPanelTest, IsTheCheckoutScreen) {
  Build();
  EXPECT_EQ(panel_->ID(), "checkout");
  EXPECT_EQ(panel_->Title(), "Checkout");
  EXPECT_EQ(panel_->Icon(), "");
  // Construction starts nothing.
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/orders/7/checkout-products/").size(), 0u);
}

// Offline is said across the sell screen, not only by the rail's dot, and
// goes when the cloud answers again.
TEST_F(CheckoutPanelTest, OfflineIsABannerAcrossTheSellScreen) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1280, 800});
  Frame(fr, *th.Theme);
  EXPECT_THAT(Texts(fr), ::testing::Not(::testing::Contains("Working offline")));
  online_ = false;
  Frame(fr, *th.Theme);
  EXPECT_THAT(Texts(fr), ::testing::Contains("Working offline"));
  online_ = true;
  Frame(fr, *th.Theme);
  EXPECT_THAT(Texts(fr), ::testing::Not(::testing::Contains("Working offline")));
}

// A notice that comes above the sell screen while staff work on it (the
// offline banner, a print card) leaves the product under the pointer where
// it is until the pointer rests; then the screen makes room for it.
TEST_F(CheckoutPanelTest, NoticesAboveTheScreenLeaveWhatStaffAimAtWhereItIs) {
  struct Case {
    std::string name;
    std::function<void()> show;
    std::string notice;
  };
  const Case cases[] = {
      {"offline", [this] { online_ = false; }, "Working offline"},
      {"a print card",
       [this] {
         panel_->Attention().addAlert({.jobID = "r1",
                                       .title = "Receipt for order B-11 did not print",
                                       .detail = "No receipt printer is set up on this till.",
                                       .danger = true});
       },
       "Receipt for order B-11 did not print"},
  };
  BriskoTheme th = Theme("light");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online_ = true;
    Build();
    gui::testing::FrameRunner fr({1280, 800});
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    const auto tea = Text(fr, "Tea");
    ASSERT_TRUE(tea.has_value());
    const gui::PointF aim{tea->Bounds.Min.X, tea->Bounds.Max.Y};
    fr.Move(aim);
    Frame(fr, *th.Theme);
    c.show();
    for (int i = 0; i < 3; ++i) {
      fr.Advance(200ms);
      fr.Move({aim.X + float(i), aim.Y});
      Frame(fr, *th.Theme);
      ASSERT_TRUE(Text(fr, "Tea").has_value());
      EXPECT_EQ(Text(fr, "Tea")->Bounds, tea->Bounds) << "frame " << i;
    }
    fr.Advance(2s);
    Frame(fr, *th.Theme);
    EXPECT_TRUE(Text(fr, c.notice).has_value()) << "the notice never showed whole";
    EXPECT_GT(Text(fr, "Tea")->Bounds.Min.Y, tea->Bounds.Min.Y) << "no room was made";
  }
}

// The connection that drops or comes back while staff pay moves nothing on
// the payment page, not even once the pointer rests over it: a banner that
// came then would push "Place Order" under a finger aimed at a tender.
TEST_F(CheckoutPanelTest, TheConnectionChangingWhileStaffPayMovesNoControl) {
  using Places = std::map<gui::Tag, gui::RectF>;
  BriskoTheme th = Theme("light");
  struct Case {
    std::string name;
    bool onlineAtOpen;
  };
  const Case cases[] = {{"the connection drops", true}, {"the connection comes back", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online_ = c.onlineAtOpen;
    cart_.Clear();
    Build();
    // The screen of a 1024x768 window under its rail and title.
    gui::testing::FrameRunner fr({960, 700});
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    auto press = [&](std::string_view label) {
      const auto t = Text(fr, label);
      ASSERT_TRUE(t.has_value()) << "no \"" << label << "\" on screen";
      const gui::PointF at{(t->Bounds.Min.X + t->Bounds.Max.X) / 2,
                           (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2};
      fr.Move(at);
      fr.Click(at);
      Frame(fr, *th.Theme);
      Frame(fr, *th.Theme);
    };
    press("Tea");
    press("Choose payment (F2)");
    press("Anonymous Checkout");
    ASSERT_TRUE(Text(fr, "Payment Details").has_value()) << "the payment step did not open";
    auto places = [&] { return fr.PressPlaces(); };
    const Places before = places();
    ASSERT_GE(before.size(), 3u);
    const auto place = Text(fr, "Place Order");
    ASSERT_TRUE(place.has_value());
    const gui::PointF aim{place->Bounds.Min.X, place->Bounds.Min.Y - 40};
    fr.Move(aim);
    Frame(fr, *th.Theme);
    online_ = !c.onlineAtOpen;
    // A control offline takes away (the coupon's Apply) may go; the rest stay.
    auto expectKept = [&](std::string_view when) {
      const Places after = places();
      int kept = 0;
      for (const auto& [tag, at] : before) {
        auto it = after.find(tag);
        if (it == after.end()) continue;
        ++kept;
        EXPECT_TRUE(it->second == at)
            << when << ": a control at (" << at.Min.X << "," << at.Min.Y << ")-(" << at.Max.X << ","
            << at.Max.Y << ") moved to (" << it->second.Min.X << "," << it->second.Min.Y << ")";
      }
      EXPECT_GE(kept, 3) << when << ": the page lost its controls";
    };
    for (int i = 0; i < 3; ++i) {
      fr.Advance(200ms);
      fr.Move({aim.X + float(i), aim.Y});
      Frame(fr, *th.Theme);
      expectKept("while the pointer works");
    }
    fr.Advance(3s);
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    expectKept("once the pointer rested");
    const auto chip = Text(fr, "Working offline");
    EXPECT_EQ(chip.has_value(), c.onlineAtOpen) << "the page does not say the connection's state";
  }
}

// A cancel waiting or a print card that comes while staff pay moves nothing
// on the payment page, however long the pointer rests over "Place Order":
// its room above stays as it was when the payment opened, the order summary
// says what waits, and it takes its room once the payment has closed.
TEST_F(CheckoutPanelTest, NoticesThatComeWhileStaffPayMoveNoControl) {
  using Places = std::map<gui::Tag, gui::RectF>;
  BriskoTheme th = Theme("light");
  bool stripShown = false;
  auto printCard = [this] {
    panel_->Attention().addAlert({.jobID = "r1",
                                  .title = "Receipt for order B-11 did not print",
                                  .detail = "No receipt printer is set up on this till.",
                                  .danger = true});
  };
  struct Case {
    std::string name;
    bool stripAtOpen;
    std::function<void()> show;
    std::string_view chip;
    std::string notice;
  };
  const Case cases[] = {
      {"a cancel comes", false, [&] { stripShown = true; }, kHeldCancels,
       "1 cancel is waiting for your approval"},
      {"a print card comes", false, printCard, kHeldPrint, "Receipt for order B-11 did not print"},
      {"a print card comes under a cancel shown", true, printCard, kHeldPrint,
       "Receipt for order B-11 did not print"},
      {"both come", false,
       [&] {
         stripShown = true;
         printCard();
       },
       kHeldCancelsAndPrint, "Receipt for order B-11 did not print"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online_ = true;
    stripShown = c.stripAtOpen;
    cart_.Clear();
    Build(true, std::make_unique<StripOnlyCenter>(stripShown));
    // The screen of a 1024x768 window under its rail and title.
    gui::testing::FrameRunner fr({960, 700});
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    auto press = [&](std::string_view label) {
      const auto t = Text(fr, label);
      ASSERT_TRUE(t.has_value()) << "no \"" << label << "\" on screen";
      const gui::PointF at{(t->Bounds.Min.X + t->Bounds.Max.X) / 2,
                           (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2};
      fr.Move(at);
      fr.Click(at);
      Frame(fr, *th.Theme);
      Frame(fr, *th.Theme);
    };
    ASSERT_NO_FATAL_FAILURE(press("Tea"));
    ASSERT_NO_FATAL_FAILURE(press("Choose payment (F2)"));
    ASSERT_NO_FATAL_FAILURE(press("Anonymous Checkout"));
    ASSERT_TRUE(Text(fr, "Payment Details").has_value()) << "the payment step did not open";
    fr.Advance(2s);
    Frame(fr, *th.Theme);
    const Places before = fr.PressPlaces();
    ASSERT_GE(before.size(), 3u);
    const auto place = Text(fr, "Place Order");
    ASSERT_TRUE(place.has_value());
    const gui::PointF aim{(place->Bounds.Min.X + place->Bounds.Max.X) / 2,
                          (place->Bounds.Min.Y + place->Bounds.Max.Y) / 2};
    fr.Move(aim);
    Frame(fr, *th.Theme);
    c.show();
    auto moved = [&] {
      const Places after = fr.PressPlaces();
      std::string out;
      for (const auto& [tag, at] : before) {
        auto it = after.find(tag);
        if (it == after.end()) {
          out += fmt::format(" ({:.0f},{:.0f}) gone;", at.Min.X, at.Min.Y);
        } else if (!(it->second == at)) {
          out += fmt::format(" ({:.0f},{:.0f}) -> ({:.0f},{:.0f});", at.Min.X, at.Min.Y,
                             it->second.Min.X, it->second.Min.Y);
        }
      }
      return out;
    };
    for (int i = 0; i < 3; ++i) {
      fr.Advance(200ms);
      fr.Move({aim.X + float(i), aim.Y});
      Frame(fr, *th.Theme);
      EXPECT_EQ(moved(), "") << "while the pointer works";
    }
    fr.Advance(3s);
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    EXPECT_EQ(moved(), "") << "once the pointer rested";
    EXPECT_TRUE(Text(fr, c.chip).has_value()) << "nothing says a notice waits";
    fr.Key("Escape");
    Frame(fr, *th.Theme);
    ASSERT_FALSE(Text(fr, "Payment Details").has_value()) << "the payment stayed open";
    fr.Advance(2s);
    Frame(fr, *th.Theme);
    EXPECT_TRUE(Text(fr, c.notice).has_value()) << "the notice never took its room";
    EXPECT_FALSE(Text(fr, c.chip).has_value());
  }
}

// A narrow product column (a 1024-px window with the rail expanded) puts
// the price under the name rather than squeeze the name a letter a line.
TEST_F(CheckoutPanelTest, ANarrowProductColumnKeepsEachNameOnOneLine) {
  Build();
  BriskoTheme th = Theme("light");
  for (const int width : {752, 1280}) {
    SCOPED_TRACE(width);
    gui::testing::FrameRunner fr({width, 768});
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    int names = 0;
    for (const auto& t : fr.Texts()) {
      if (t.Text != "Tea" && t.Text != "Cake" && t.Text != "Soup") continue;
      ++names;
      EXPECT_LT(t.Bounds.Max.Y - t.Bounds.Min.Y, 1.8f * float(t.PixelSize))
          << "\"" << t.Text << "\" wraps";
    }
    EXPECT_EQ(names, 3);
  }
}

// Adding a product writes its cart count on its card's price line; the
// cards must keep their places, or the next tap lands on another product.
// From the narrowest column a 1024-px window gives (the rail open) up.
TEST_F(CheckoutPanelTest, ACartCountOnACardMovesNoCard) {
  Build();
  BriskoTheme th = Theme("light");
  const gui::Color edge = c::RowHoverBg(*th.Theme);
  auto cards = [&](const gui::testing::FrameRunner& fr) {
    std::vector<gui::RectF> out;
    for (const auto& f : fr.FillsOf(edge)) {
      if (f.Kind == gui::ShapeKind::kRoundedRect && f.Bounds.Dx() >= 100) out.push_back(f.Bounds);
    }
    return out;
  };
  for (int width = 752; width <= 1600; width += 8) {
    SCOPED_TRACE(width);
    cart_.Clear();
    gui::testing::FrameRunner fr({width, 768});
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    const std::vector<gui::RectF> before = cards(fr);
    ASSERT_EQ(before.size(), 3u);
    // Two digits on one card, a fraction on a variable-price one.
    for (const auto& [code, count] : {std::pair{"111", "12"}, std::pair{"333", "2.5"}}) {
      auto p = svc_->LookupBarcode(base::Background(), code);
      ASSERT_TRUE(p.ok() && p->has_value());
      cart_.AddConfiguredItem(**p, base::Decimal(3), {});
      cart_.SetQuantity((*p)->PublicID, *base::Decimal::Parse(count));
    }
    Frame(fr, *th.Theme);
    const std::vector<gui::RectF> after = cards(fr);
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].Min.Y, before[i].Min.Y) << "card " << i << " moved";
      EXPECT_EQ(after[i].Max.Y, before[i].Max.Y) << "card " << i << " changed height";
    }
    if (HasFailure()) break;
  }
}

// One card with a wide price must not stack its price under the name while
// the cards beside it keep theirs beside: the list keeps one shape at every
// width, the price beside the name where every card has the room.
TEST_F(CheckoutPanelTest, EveryProductCardTakesTheSameShape) {
  ServeCatalog("7", R"([
    {"id":"tea","name":"Tea","price":"2.00","category_id":"1","available_stock":"5"},
    {"id":"tray","name":"Banquet tray","price":"1250000.00","category_id":"1",
     "available_stock":"2"},
    {"id":"cake","name":"Cake","variable_price":true,"category_id":"2"}])",
               kCategories);
  Build();
  BriskoTheme th = Theme("light");
  std::vector<int> widths{1024, 1920};
  for (int width = 752; width <= 1600; width += 8) widths.push_back(width);
  bool sawStacked = false;
  for (const int width : widths) {
    SCOPED_TRACE(width);
    gui::testing::FrameRunner fr({width, width >= 1920 ? 1080 : 768});
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
    std::string shapes;
    for (const auto& [name, price] :
         {std::pair{"Tea", "\u20ac2.00"}, std::pair{"Banquet tray", "\u20ac1,250,000.00"},
          std::pair{"Cake", "Enter price"}}) {
      const auto n = Text(fr, name);
      const auto p = Text(fr, price);
      ASSERT_TRUE(n && p) << name << " or its price is not drawn";
      shapes +=
          fmt::format("{} {}; ", name, p->Bounds.Min.Y < n->Bounds.Max.Y ? "beside" : "under");
    }
    const bool stacked = shapes.find("under") != std::string::npos;
    EXPECT_FALSE(stacked && shapes.find("beside") != std::string::npos)
        << "the cards take two shapes: " << shapes;
    if (width >= 1920) {
      EXPECT_FALSE(stacked) << shapes;
    }
    sawStacked |= stacked;
    if (HasFailure()) break;
  }
  EXPECT_TRUE(sawStacked) << "no width narrow enough to stack the prices";
}

// A cart line reads its quantity and unit price whole at the counter's
// window sizes, however long the name and large the price: the name gives
// way, and every line keeps one height whatever its texts.
TEST_F(CheckoutPanelTest, ACartLineShowsItsQuantityAndUnitPriceWhole) {
  const struct Line {
    const char* id;
    const char* name;
    const char* price;
    const char* qty;
  } lines[] = {
      {"a", "Jollof rice party platter with grilled chicken, plantain and coleslaw", "125000.00",
       "2"},
      {"b", "Tea", "2.00", "1"},
      {"c", "Zobo", "9999999.99", "12"},
      {"d", "Catering tray of assorted small chops for the office end-of-year party", "12500.50",
       "120"},
  };
  for (const Line& l : lines) {
    ::viza::checkout::SearchResult r;
    r.PublicID = l.id;
    r.Name = l.name;
    r.Price = l.price;
    r.Currency = "NGN";
    r.OnDemand = true;
    ASSERT_THAT(cart_.AddItem(r), base::testing::IsOk());
    cart_.SetQuantity(l.id, *base::Decimal::Parse(l.qty));
  }
  Build();
  // The sell screen beside the collapsed rail, with and without the banners
  // above it.
  const gui::Point sizes[] = {{1024 - 65, 768},  {1024 - 65, 700},  {1366 - 65, 768},
                              {1366 - 65, 700},  {1024, 768},       {1024 - 65, 1000},
                              {1280 - 65, 1024}, {1600 - 65, 1000}, {1920 - 65, 1080}};
  for (const bool dark : {false, true}) {
    BriskoTheme th = Theme(dark ? "dark" : "light");
    for (const gui::Point size : sizes) {
      SCOPED_TRACE(fmt::format("{}x{} {}", size.X, size.Y, dark ? "dark" : "light"));
      gui::testing::FrameRunner fr(size);
      Frame(fr, *th.Theme);
      Frame(fr, *th.Theme);
      std::vector<std::string> all;
      for (const auto& t : fr.Texts()) all.push_back(t.Text);
      for (const Line& l : lines) {
        const base::Decimal q = *base::Decimal::Parse(l.qty);
        const std::string unit = base::FormatMoneyFixed(l.price, "NGN");
        const std::string qtyUnit = base::FormatQuantity(q) + " \u00d7 " + unit;
        const std::string unitQty = unit + " \u00d7 " + base::FormatQuantity(q);
        const bool whole = std::ranges::any_of(all, [&](const std::string& t) {
          return t.find(qtyUnit) != std::string::npos || t.find(unitQty) != std::string::npos;
        });
        EXPECT_TRUE(whole) << l.id << ": no whole \"" << qtyUnit << "\" among "
                           << ::testing::PrintToString(all);
        const std::string total =
            base::FormatMoneyFixed((*base::Decimal::Parse(l.price) * q).String(), "NGN");
        EXPECT_TRUE(std::ranges::any_of(
            all, [&](const std::string& t) { return t.find(total) != std::string::npos; }))
            << l.id << ": no whole \"" << total << "\"";
      }
      // A quantity that grows (a line's texts widen) moves no line: the
      // controls above the totals stay.
      auto linePlaces = [&] {
        const auto sub = Text(fr, "Subtotal");
        std::map<gui::Tag, gui::RectF> out;
        for (const auto& [tag, r] : fr.PressPlaces()) {
          if (sub && r.Max.Y < sub->Bounds.Min.Y) out[tag] = r;
        }
        return out;
      };
      const auto places = linePlaces();
      ASSERT_GE(places.size(), 8u) << "the lines' controls";
      cart_.SetQuantity("a", *base::Decimal::Parse("1200"));
      cart_.SetQuantity("c", *base::Decimal::Parse("99999"));
      Frame(fr, *th.Theme);
      {
        const auto now = linePlaces();
        std::string moved;
        for (const auto& [tag, r] : places) {
          auto it = now.find(tag);
          if (it == now.end()) {
            moved += fmt::format(" gone {:.0f},{:.0f};", r.Min.X, r.Min.Y);
          } else if (!(it->second == r)) {
            moved += fmt::format(" {:.0f},{:.0f}-{:.0f},{:.0f} to {:.0f},{:.0f}-{:.0f},{:.0f};",
                                 r.Min.X, r.Min.Y, r.Max.X, r.Max.Y, it->second.Min.X,
                                 it->second.Min.Y, it->second.Max.X, it->second.Max.Y);
          }
        }
        EXPECT_TRUE(moved.empty() && now.size() == places.size())
            << "a line changed height with its quantity:" << moved;
      }
      cart_.SetQuantity("a", *base::Decimal::Parse(lines[0].qty));
      cart_.SetQuantity("c", *base::Decimal::Parse(lines[2].qty));
      Frame(fr, *th.Theme);
      if (const char* dir = std::getenv("VIZA_SCREENSHOT_DIR")) {
        EXPECT_THAT(fr.WritePNG(fmt::format("{}/cart-{}x{}-{}.png", dir, size.X, size.Y,
                                            dark ? "dark" : "light"),
                                th.Theme->Bg),
                    base::testing::IsOk());
      }
    }
  }
}

TEST_F(CheckoutPanelTest, CartSideWidths) {
  Build();
  BriskoTheme th = Theme("light");
  struct Case {
    int screen, want;
  };
  for (const Case c : {Case{500, 350}, Case{1000, 400}, Case{1100, 440}, Case{1600, 640}}) {
    SCOPED_TRACE(c.screen);
    gui::testing::FrameRunner fr({c.screen, 800});
    Frame(fr, *th.Theme);
    EXPECT_EQ(panel_->CartWidth(), c.want);
  }
}

TEST_F(CheckoutPanelTest, CardsSidebarAndStockLines) {
  Build();
  cart_.AddConfiguredItem(svc_->LookupBarcode(base::Background(), "333")
                              ->value_or(::viza::checkout::SearchResult{.PublicID = "cake"}),
                          base::Decimal(3), {});
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    BriskoTheme th = Theme(mode);
    gui::testing::FrameRunner fr({1600, 1000});
    Frame(fr, *th.Theme);  // syncs, fetches and lists
    Frame(fr, *th.Theme);  // applies the answers
    const std::vector<std::string> texts = Texts(fr);
    EXPECT_THAT(texts, Contains("All products"));
    EXPECT_THAT(texts, Contains("Drinks"));
    EXPECT_THAT(texts, Contains("\u20ac2.00"));
    EXPECT_THAT(texts, Contains("5 in stock"));
    EXPECT_THAT(texts, Contains("Enter price \u00b7 1 in cart"));
    auto onDemand = Text(fr, "On demand");
    ASSERT_TRUE(onDemand.has_value());
    EXPECT_EQ(onDemand->Color, components::SuccessColors(*th.Theme).Text);
    // The caption appears once a sync has succeeded.
    EXPECT_THAT(texts, Contains("just now"));
    // Every card has its initials tile (no picture URL).
    EXPECT_THAT(texts, Contains("T"));
  }
}

// The "just now" caption turns into "1m ago" without a mouse move: the
// frame asks to be drawn again when the caption changes.
TEST_F(CheckoutPanelTest, TheLastSyncCaptionRedrawsWhenItChanges) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  // Without the caret's blink nothing else asks for a frame.
  fr.Input().RequestFocus(nullptr);
  Frame(fr, *th.Theme);
  ASSERT_THAT(Texts(fr), Contains("just now"));
  ASSERT_TRUE(fr.RedrawAt().has_value());
  EXPECT_GT(*fr.RedrawAt() - fr.Now(), 50s);
  EXPECT_LE(*fr.RedrawAt() - fr.Now(), 60s);
}

// A failed sync says so where the last-sync caption is, with the time of
// the last good one, until a sync succeeds.
TEST_F(CheckoutPanelTest, AFailedSyncShowsInTheCaptionUntilOneSucceeds) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  ASSERT_THAT(Texts(fr), Contains("just now"));
  ChooseStore("");  // the sync fails
  panel_->Refresh();
  Frame(fr, *th.Theme);
  auto failed = Text(fr, "Sync failed \u00b7 synced just now");
  ASSERT_TRUE(failed.has_value()) << ::testing::PrintToString(Texts(fr));
  EXPECT_EQ(failed->Color, components::Danger);
  // Staff asked for it: the action flash says why too.
  EXPECT_THAT(Texts(fr), Contains("Sync failed: no store is chosen"));
  ChooseStore("7");
  panel_->Refresh();
  Frame(fr, *th.Theme);
  EXPECT_THAT(Texts(fr), Contains("just now"));
  EXPECT_FALSE(Text(fr, "Sync failed \u00b7 synced just now").has_value());
}

TEST_F(CheckoutPanelTest, WithoutCategoriesThereIsNoSidebar) {
  Build(false);
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  EXPECT_THAT(Texts(fr), Not(Contains("All products")));
  auto empty = Text(fr, "No products match this view");
  ASSERT_TRUE(empty.has_value());
  // Without the module's search service the frame asks again soon.
  ASSERT_TRUE(fr.RedrawAt().has_value());
  EXPECT_LE(*fr.RedrawAt() - fr.Now(), 1s);
}

// A scanner types the code and Enter between two frames.
TEST_F(CheckoutPanelTest, ScannedCodesReachTheCartOrShowTheMiss) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);  // the field has the focus now
  // The product card's name, left of the cart, which lists the line too.
  auto card = [&]() -> std::optional<gui::RectF> {
    for (const auto& t : fr.Texts()) {
      if (t.Text == "Tea" && t.Bounds.Max.X < 800) return t.Bounds;
    }
    return std::nullopt;
  };
  const auto before = card();
  ASSERT_TRUE(before.has_value());

  fr.Type("111");
  fr.Key("Enter");
  Frame(fr, *th.Theme);  // the look-up answers at once
  Frame(fr, *th.Theme);  // the scan is taken
  Frame(fr, *th.Theme);
  EXPECT_EQ(cart_.QuantityForProduct("tea"), base::Decimal(1));
  EXPECT_EQ(panel_->SearchField().Text(), "");
  auto flash = Text(fr, "Added Tea \u00b7 1 in cart");
  ASSERT_TRUE(flash.has_value());
  EXPECT_EQ(flash->Color, components::Success);
  EXPECT_FALSE(fr.FillsOf(components::MulAlpha(components::Success, 34)).empty());
  // The flash takes room kept for it: the products stay under the finger.
  EXPECT_EQ(card(), before) << "the flash moved the products";
  fr.Advance(2600ms);
  Frame(fr, *th.Theme);
  ASSERT_FALSE(Text(fr, "Added Tea \u00b7 1 in cart").has_value());
  EXPECT_EQ(card(), before) << "the products moved as the flash went";
  fr.Type("111");
  fr.Key("Enter");
  for (int i = 0; i < 3; ++i) Frame(fr, *th.Theme);
  ASSERT_TRUE(Text(fr, "Added Tea \u00b7 2 in cart").has_value());

  fr.Type("000");
  fr.Key("Enter");
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  EXPECT_THAT(Texts(fr), Contains("No product found for barcode 000"));
  // The flash is gone after 2.5 s.
  fr.Advance(2600ms);
  Frame(fr, *th.Theme);
  EXPECT_FALSE(Text(fr, "Added Tea \u00b7 2 in cart").has_value());
}

// The cloud cannot be asked about a code the till's catalogue lacks: the
// product area says the look-up failed, in the danger colour, and not that
// there is no such product; once the cloud answers, a real miss reads as one.
TEST_F(CheckoutPanelTest, AFailedLookUpReadsAsAFailureNotAMiss) {
  cloud_->Script("GET", "/v1/api/inventory/store/{store}/",
                 {::viza::testing::fakecloud::Reply::JSON(503, R"({"detail":"down"})"),
                  ::viza::testing::fakecloud::Reply::JSON(200, R"({"results":[]})")});
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1024, 768});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);  // the field has the focus now
  auto scan = [&] {
    fr.Type("555");
    fr.Key("Enter");
    Frame(fr, *th.Theme);
    Frame(fr, *th.Theme);
  };
  auto starting = [&](std::string_view start) -> std::optional<gui::testing::TextRecord> {
    for (const auto& t : fr.Texts()) {
      if (t.Text.starts_with(start)) return t;
    }
    return std::nullopt;
  };
  scan();
  auto failed = starting("Could not look up barcode 555: ");
  ASSERT_TRUE(failed.has_value()) << "saw: " << ::testing::PrintToString(Texts(fr));
  EXPECT_EQ(failed->Color, components::Danger);
  EXPECT_FALSE(starting("No product found").has_value());
  EXPECT_TRUE(cart_.IsEmpty());

  fr.Key("Escape");  // the field emptied, as staff would before scanning again
  Frame(fr, *th.Theme);
  scan();
  EXPECT_THAT(Texts(fr), Contains("No product found for barcode 555"));
  EXPECT_FALSE(starting("Could not look up").has_value());
}

// A wedge scanner types a code and Enter within milliseconds, into whatever
// has the focus: each burst reaches the sale, after a miss, with a button
// focused, and right after coming back from another screen.
TEST_F(CheckoutPanelTest, ScannerBurstsLandWhateverHadTheFocus) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1024, 768});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  gui::Editor elsewhere;  // another screen's field
  auto otherScreen = [&] {
    fr.Frame([&](gui::Context& ctx) {
      c::EditorStyle st = c::DefaultEditorStyle(*th.Theme, elsewhere, "");
      return st.Layout(ctx);
    });
  };
  auto scan = [&](std::string_view code) {
    fr.Type(code);
    fr.Key("Enter");
    for (int i = 0; i < 3; ++i) Frame(fr, *th.Theme);
  };
  struct Step {
    std::string what;
    std::function<void()> before;
  };
  const Step steps[] = {
      {"the field focused", [] {}},
      {"after a miss", [&] { scan("999"); }},
      {"a button focused with Tab",
       [&] {
         fr.Key("Tab");
         Frame(fr, *th.Theme);
         ASSERT_NE(fr.Input().Focus(), nullptr);
       }},
      {"back from another screen",
       [&] {
         elsewhere.Focus();
         otherScreen();
         otherScreen();
         panel_->Refresh();
         Frame(fr, *th.Theme);
       }},
      {"back from another screen, scanned in its first frame",
       [&] {
         elsewhere.Focus();
         otherScreen();
         Frame(fr, *th.Theme);
       }},
  };
  int want = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.before();
    scan("111");
    ++want;
    EXPECT_EQ(cart_.QuantityForProduct("tea"), base::Decimal(want));
    EXPECT_EQ(panel_->SearchField().Text(), "");
    EXPECT_TRUE(panel_->SearchField().Editor.Focused());
  }
  // A miss stays in view, and the next code replaces it.
  scan("999");
  EXPECT_THAT(Texts(fr), Contains("No product found for barcode 999"));
  EXPECT_EQ(panel_->SearchField().Text(), "999");
  scan("000");
  EXPECT_THAT(Texts(fr), Contains("No product found for barcode 000"));
}

// The payment overlay as it stands once a sale is placed: its confirmation
// is shown until the next sale takes the screen.
class PlacedSaleOverlay final : public PaymentOverlay {
 public:
  bool active() const override { return shown; }
  bool scanCheckoutShowing() const override { return false; }
  void Start() override { shown = true; }
  void Cancel() override { shown = false; }
  bool showingPlacedSale() const override { return shown && placed; }
  bool TakeNextSale() override {
    if (!showingPlacedSale()) return false;
    ++taken;
    shown = false;
    return true;
  }
  gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Min, 0};
  }
  gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Min, 0};
  }
  bool shown = false;
  bool placed = false;
  int taken = 0;
};

// The cashier scans the next customer's first item while the sale just
// placed is still shown: the code begins the next sale instead of being
// lost. While the sale is still being paid, a scan changes nothing.
TEST_F(CheckoutPanelTest, AScanOverThePlacedSaleBeginsTheNextOne) {
  auto overlay = std::make_unique<PlacedSaleOverlay>();
  PlacedSaleOverlay* flow = overlay.get();
  CheckoutPanelOptions o;
  o.Online = [this] { return online_; };
  o.After = [](std::chrono::milliseconds, std::function<void()>) {
    return std::function<void()>([] {});
  };
  o.Run = gui::testing::RunInPlace;
  o.Search = [this]() { return svc_.get(); };
  o.Customers = []() -> ::viza::checkout::CustomerService* { return nullptr; };
  o.Cart = &cart_;
  o.Parts.Payment = std::move(overlay);
  panel_ = NewCheckoutPanel(nullptr, &frame_, logs_.Logger(), nullptr, std::move(o));
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1024, 768});
  auto scan = [&] {
    fr.Type("111");
    fr.Key("Enter");
    for (int i = 0; i < 3; ++i) Frame(fr, *th.Theme);
  };
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);

  flow->Start();  // paying
  Frame(fr, *th.Theme);
  scan();
  EXPECT_EQ(flow->taken, 0);
  EXPECT_TRUE(flow->shown);
  EXPECT_TRUE(cart_.IsEmpty());

  flow->placed = true;  // placed: the confirmation is shown
  Frame(fr, *th.Theme);
  fr.Key("Enter");  // a bare Enter leaves it in view
  for (int i = 0; i < 2; ++i) Frame(fr, *th.Theme);
  EXPECT_EQ(flow->taken, 0);
  EXPECT_TRUE(flow->shown);
  scan();
  EXPECT_EQ(flow->taken, 1);
  EXPECT_FALSE(flow->shown);
  EXPECT_EQ(cart_.QuantityForProduct("tea"), base::Decimal(1));
  EXPECT_EQ(panel_->SearchField().Text(), "");
}

// The sign-in code submits itself and the sell screen takes the window at
// once: the cashier's click aimed at "Verify code" lands on a product card
// that was not there a moment ago and adds nothing; a deliberate click
// after the screen stood still adds the product.
TEST_F(CheckoutPanelTest, AClickAimedAtTheSignInLeavesTheCartEmpty) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1024, 768});
  fr.GuardPresses(300ms);
  gui::Clickable verify;  // where the sign-in's button stood
  for (int i = 0; i < 3; ++i) {
    fr.Frame([&](gui::Context& ctx) {
      return gui::AtOffset(ctx, {0, 0}, [&](gui::Context& k) {
        return verify.Layout(k, [](gui::Context&) { return gui::Dimensions{{1024, 768}}; });
      });
    });
    fr.Advance(200ms);
  }
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  auto tea = Text(fr, "Tea");
  ASSERT_TRUE(tea.has_value());
  const gui::PointF at{(tea->Bounds.Min.X + tea->Bounds.Max.X) / 2,
                       (tea->Bounds.Min.Y + tea->Bounds.Max.Y) / 2};
  fr.Advance(50ms);
  fr.Click(at);
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  EXPECT_TRUE(cart_.IsEmpty());
  EXPECT_EQ(verify.Clicks(), 0);

  fr.Advance(400ms);
  Frame(fr, *th.Theme);
  fr.Click(at);
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  EXPECT_EQ(cart_.QuantityForProduct("tea"), base::Decimal(1));
}

TEST_F(CheckoutPanelTest, TheProductAreaShowsFirstWhatApplies) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  ASSERT_THAT(Texts(fr), Contains("Tea"));

  panel_->Search().setSearchErr("browse local checkout catalog: boom");
  Frame(fr, *th.Theme);
  auto err = Text(fr, "browse local checkout catalog: boom");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Color, components::Danger);
  EXPECT_THAT(Texts(fr), Not(Contains("Tea")));
}

TEST_F(CheckoutPanelTest, ClickingACategoryListsIt) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  auto food = Text(fr, "Food");
  ASSERT_TRUE(food.has_value());
  fr.Click({(food->Bounds.Min.X + food->Bounds.Max.X) / 2,
            (food->Bounds.Min.Y + food->Bounds.Max.Y) / 2});
  Frame(fr, *th.Theme);  // the click starts the search
  Frame(fr, *th.Theme);  // its answer shows
  EXPECT_EQ(panel_->Search().activeCategoryID(), "2");
  auto active = Text(fr, "Food");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->Color, components::Accent);
  EXPECT_THAT(Texts(fr), Not(Contains("Tea")));
  EXPECT_THAT(Texts(fr), Contains("Cake"));
}

// Up and Down move the highlight round the listed results while the search
// field has the focus; the field's Enter adds the highlighted one.
TEST_F(CheckoutPanelTest, UpAndDownWalkTheResultsRound) {
  Build();
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);  // listed, and the field has the focus
  ASSERT_EQ(panel_->Search().results().size(), 3u);
  // Typed text clears the highlight; the list stays (its search never
  // fires here).
  fr.Type("zzz");
  Frame(fr, *th.Theme);
  EXPECT_EQ(panel_->Search().selectedResultIdx(), -1);
  struct Step {
    std::string key;
    int want;
  };
  const Step steps[] = {
      {std::string(gui::kKeyUp), 2},  // from none, the last
      {std::string(gui::kKeyUp), 1},   {std::string(gui::kKeyDown), 2},
      {std::string(gui::kKeyDown), 0},  // from the last, the first
      {std::string(gui::kKeyUp), 2},    // from the first, the last
  };
  for (const Step& s : steps) {
    fr.Key(s.key);
    Frame(fr, *th.Theme);
    EXPECT_EQ(panel_->Search().selectedResultIdx(), s.want) << s.key;
  }
  // With a modifier they are not the search list's keys.
  fr.Key(std::string(gui::kKeyDown), gui::kModShift);
  Frame(fr, *th.Theme);
  EXPECT_EQ(panel_->Search().selectedResultIdx(), 2);

  // A code that finds nothing adds the highlighted result instead.
  const std::string last = panel_->Search().results()[2].PublicID;
  fr.Key("Enter");
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  EXPECT_EQ(cart_.QuantityForProduct(last), base::Decimal(1));
}

TEST_F(CheckoutPanelTest, UpAndDownWithoutResultsDoNothing) {
  Build(false);
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({1600, 1000});
  Frame(fr, *th.Theme);
  Frame(fr, *th.Theme);
  fr.Key(std::string(gui::kKeyUp));
  fr.Key(std::string(gui::kKeyDown));
  Frame(fr, *th.Theme);
  EXPECT_EQ(panel_->Search().selectedResultIdx(), -1);
}

// Stop cuts short what the cloud holds instead of waiting for its answer:
// the scan's cloud look-up and the catalogue sync.
TEST_F(CheckoutPanelTest, StopCancelsCallsTheCloudHolds) {
  struct Case {
    std::string name, path;
    std::function<void(CheckoutPanel&)> start;
  };
  const Case cases[] = {
      {"scan look-up", "/v1/api/inventory/store/{store}/",
       [](CheckoutPanel& p) { p.Search().tryScanThenSearch("999"); }},
      {"catalogue sync", "/v1/api/orders/{store}/checkout-products/",
       [](CheckoutPanel& p) { p.Search().syncCheckoutProducts(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<base::Signal>();
    cloud_->Handle("GET", c.path, [release](const testing::fakecloud::RecordedRequest&) {
      release->WaitFor(60s);
      return testing::fakecloud::Reply::JSON(200, "[]");
    });
    cloud_->ClearRequests();
    // The panel's own tasks and timers.
    CheckoutPanelOptions o;
    o.Search = [this]() { return svc_.get(); };
    o.Customers = []() -> ::viza::checkout::CustomerService* { return nullptr; };
    o.Cart = &cart_;
    panel_ = NewCheckoutPanel(nullptr, &frame_, logs_.Logger(), nullptr, std::move(o));
    c.start(*panel_);
    std::string path = c.path;
    path.replace(path.find("{store}"), 7, "7");
    ASSERT_TRUE(cloud_->WaitForRequest("GET", path, 20s).has_value());

    base::Signal stopped;
    std::thread stopper([&] {
      panel_->Stop();
      stopped.Raise();
    });
    // Generous: a Stop that waited would wait for the held answer.
    EXPECT_TRUE(stopped.WaitFor(20s));
    EXPECT_FALSE(release->IsRaised());
    release->Raise();
    stopper.join();
    panel_.reset();
    EXPECT_THAT(logs_.Named("failed to sync checkout products"), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace viza::ui::checkout::checkout_panel_test
