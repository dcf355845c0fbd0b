/*
 * Checks the cart column against a real cart in two ways. The first tests call the column's rule
 * methods directly with copies of the cart's lines, then read the cart and the recorded flash
 * messages. The later ones draw whole frames, send clicks and keys between them, and look up what
 * was drawn by its exact text. Both share one fixture, which owns the cart, the config provider
 * and the column that points at them. Without a frame, the per-line buttons and editors must be
 * synced by hand before an editor is opened.
 */
#include "internal/ui/panels/checkout/cart_column.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/config/config.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::checkout::cart_column_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::viza::checkout::CartItem;
using ::viza::checkout::SearchResult;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be a valid decimal literal.
base::Decimal D(std::string_view s) { return *base::Decimal::Parse(s); }

// Price and stock are passed as text, so a case can give a stock that is absent, negative or not a
// number. Products with different ids also get different names, which the flash messages quote.
SearchResult Product(std::string id, std::string price = "2.50", std::string stock = "",
                     bool fractions = false, bool onDemand = false) {
  SearchResult r;
  r.PublicID = id;
  r.Name = "Item " + id;
  r.Price = std::move(price);
  r.Currency = "EUR";
  r.AvailableStock = std::move(stock);
  r.AllowFractions = fractions;
  r.OnDemand = onDemand;
  return r;
}

class CartColumnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = config::NewProvider("");
    column_ = std::make_unique<CartLines>(CartColumnDeps{
        .Cart = &cart_,
        .Config = provider_.get(),
        .StoreCurrency = [] { return std::string("EUR"); },
        .Flash = [this](std::string t) { flashes_.push_back(std::move(t)); },
        .RequestReset = [this] { ++resets_; },
    });
  }
  // Returns a fresh copy on each call, so a test must call it again after a change to see the new
  // quantity. An index past the last line throws.
  CartItem Line(int i = 0) { return cart_.Items().at(std::size_t(i)); }
  // Sets the quantity straight on the cart, past the column's rules, so a line can start at or
  // above its stock. The line is addressed by its product id. A failed assertion here leaves only
  // this helper, not the calling test.
  void Add(const SearchResult& p, std::string_view qty = "1") {
    ASSERT_THAT(cart_.AddItem(p), base::testing::IsOk());
    cart_.SetQuantity(p.PublicID, D(qty));
  }
  std::vector<std::string> Texts(gui::testing::FrameRunner& fr) {
    std::vector<std::string> out;
    for (const auto& t : fr.Texts()) out.push_back(t.Text);
    return out;
  }

  ::viza::checkout::Cart cart_;
  std::shared_ptr<config::LayeredProvider> provider_;
  std::vector<std::string> flashes_;
  int resets_ = 0;
  // Declared last so that it is destroyed first, while the cart and the provider it holds raw
  // pointers to still exist.
  std::unique_ptr<CartLines> column_;
};

TEST_F(CartColumnTest, Badges) {
  EXPECT_EQ(cartBadge("1"), "1 item");
  EXPECT_EQ(cartBadge("2"), "2 items");
  EXPECT_EQ(cartBadge("0.5"), "0.5 items");
  EXPECT_EQ(cartBadge("1,200"), "1,200 items");
  EXPECT_EQ(decimalText(D("1500.00")), "1500");
  EXPECT_EQ(decimalText(D("0.1250")), "0.125");
}

// A step is judged by the quantity it would lead to: 1 minus 1 would give 0 and does nothing,
// while 1.5 minus 1 gives 0.5 and stands. The stock stops a plus only when it reads as a number
// and the product is not on demand; a refused plus flashes, a refused minus is silent.
TEST_F(CartColumnTest, StepsByOne) {
  struct Case {
    const char* name;
    SearchResult product;
    const char* qty;
    int delta;
    const char* want;
    const char* flash;  // nullptr: none
  };
  const Case cases[] = {
      {"minus at 1 is inert", Product("a"), "1", -1, "1", nullptr},
      {"minus at 1.5", Product("a", "2", "", true), "1.5", -1, "0.5", nullptr},
      {"plus at the stock", Product("a", "2", "3"), "3", 1, "3",
       "Available stock reached for Item a"},
      {"plus on demand", Product("a", "2", "3", false, true), "3", 1, "4", nullptr},
      {"plus without a stock", Product("a", "2", ""), "3", 1, "4", nullptr},
      {"plus with an unreadable stock", Product("a", "2", "abc"), "3", 1, "4", nullptr},
      {"plus with a negative stock", Product("a", "2", "-1"), "1", 1, "1",
       "Available stock reached for Item a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cart_.Clear();
    flashes_.clear();
    Add(c.product, c.qty);
    column_->incrementCartItem(c.delta, Line());
    EXPECT_EQ(Line().Quantity, D(c.want));
    if (c.flash == nullptr) {
      EXPECT_THAT(flashes_, IsEmpty());
    } else {
      EXPECT_THAT(flashes_, ElementsAre(c.flash));
    }
  }
}

// What each keystroke leaves in the cart, then what Enter leaves.
TEST_F(CartColumnTest, TypedQuantities) {
  struct Case {
    const char* name;
    bool fractions;
    std::vector<const char*> typed;  // the editor's text after each keystroke
    const char* wantTyping;
    const char* wantAfterEnter;
    // Counted over the typing and the Enter together. For "2", "2.", "2.5" only the last text is
    // refused, once as it is typed and once more on Enter, which makes 2.
    size_t flashes;
  };
  const Case cases[] = {
      {"12", false, {"1", "12"}, "12", "12", 0},
      {"cleared then Enter", false, {"1", "12", ""}, "12", "12", 0},
      {"1,200", false, {"1", "1,", "1,2", "1,20", "1,200"}, "1", "1", 0},
      {"zero", false, {"0"}, "5", "5", 0},
      {"negative", false, {"-", "-3"}, "5", "5", 0},
      {"a fraction refused", false, {"2", "2.", "2.5"}, "2", "2", 2},
      {"2.0 is whole", false, {"2", "2.", "2.0"}, "2.0", "2.0", 0},
      {"a fraction taken", true, {"0", "0.", "0.5"}, "0.5", "0.5", 0},
      {"over the stock", false, {"9", "99"}, "9", "9", 2},
      {"letters", false, {"abc"}, "5", "5", 0},
      // Past any quantity a till sells: the line keeps its quantity.
      {"thirty digits", false, {"123456789012345678901234567890"}, "5", "5", 0},
      {"an exponent", false, {"1e300"}, "5", "5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cart_.Clear();
    flashes_.clear();
    // Only the stock case gets a limit: with 50 in stock, 9 is taken and 99 refused. The name is
    // compared as a std::string because two char pointers would compare by address.
    Add(Product("a", "2", c.name == std::string("over the stock") ? "50" : "", c.fractions), "5");
    column_->syncCartButtons();
    column_->openQtyEditor(0, Line());
    ASSERT_EQ(column_->editingQtyIdx(), 0);
    EXPECT_EQ(column_->qtyEditor(0)->Text(), "5");
    for (const char* t : c.typed) {
      column_->qtyEditor(0)->SetText(t);
      column_->liveApplyQtyEdit(cart_.Items());
    }
    EXPECT_EQ(Line().Quantity, D(c.wantTyping));
    column_->commitQtyEdit(cart_.Items());
    // Enter closes the editor even when its text was refused; the line then keeps the last
    // quantity that was accepted.
    EXPECT_EQ(column_->editingQtyIdx(), -1);
    EXPECT_EQ(Line().Quantity, D(c.wantAfterEnter));
    EXPECT_EQ(flashes_.size(), c.flashes);
  }
}

TEST_F(CartColumnTest, DeletingALineSentToTheKitchenTakesTwoTaps) {
  const gui::Time t0 = gui::Time(100s);
  for (const char* id : {"a", "b", "c"}) Add(Product(id));
  column_->syncCartButtons();
  // Not sent: one tap removes.
  column_->deleteLine(Line(2), 3, t0);
  EXPECT_EQ(cart_.ItemCount(), 2);
  EXPECT_THAT(flashes_, IsEmpty());

  cart_.SetStationFired(true);
  column_->deleteLine(Line(0), 2, t0);
  EXPECT_EQ(cart_.ItemCount(), 2);
  EXPECT_THAT(flashes_,
              ElementsAre("Item a was sent to the kitchen. Tap delete again to remove it."));
  // The first tap armed the line for four seconds, until t0 + 4s, so this one only arms it again,
  // until t0 + 9s.
  column_->deleteLine(Line(0), 2, t0 + 5s);  // too late: armed again
  EXPECT_EQ(cart_.ItemCount(), 2);
  EXPECT_EQ(flashes_.size(), 2u);
  // Only one line is armed at a time. This tap moves the arming to the other line, so the next tap
  // on the first line, though before t0 + 9s, counts as a first tap again.
  column_->deleteLine(Line(1), 2, t0 + 6s);  // another line re-arms
  column_->deleteLine(Line(0), 2, t0 + 7s);
  EXPECT_EQ(cart_.ItemCount(), 2);
  // One second after the same line was armed, so this is the confirming tap.
  column_->deleteLine(Line(0), 2, t0 + 8s);
  EXPECT_EQ(cart_.ItemCount(), 1);
  EXPECT_EQ(Line().ProductID, "b");

  // The only line left goes through the Clear path.
  column_->deleteLine(Line(0), 1, t0 + 9s);
  // The column leaves the line in place and only asks for the reset, on the first tap and without
  // arming. The fixture's callback just counts the request.
  EXPECT_EQ(cart_.ItemCount(), 1);
  EXPECT_EQ(resets_, 1);
}

class CartColumnFrameTest : public CartColumnTest {
 protected:
  void SetUp() override {
    CartColumnTest::SetUp();
    gui::testing::EnsureGuiApplication();
    auto th = NewBriskoTheme("light");
    ASSERT_TRUE(th.ok());
    theme_ = *th;
  }
  // Events are handled before the layout, as one frame of the screen: a click sent beforehand
  // changes the cart first and the drawing then shows the result.
  void Frame(gui::testing::FrameRunner& fr) {
    fr.Frame([&](gui::Context& ctx) {
      column_->handleCartEvents(ctx);
      return column_->layoutCartPanel(ctx, *theme_.Theme);
    });
  }
  // Matches the whole text, not a part of it, and returns the first match. The record is a copy,
  // so it keeps the place and colour of the frame it came from.
  std::optional<gui::testing::TextRecord> Find(gui::testing::FrameRunner& fr, std::string_view t) {
    for (const auto& r : fr.Texts()) {
      if (r.Text == t) return r;
    }
    return std::nullopt;
  }
  BriskoTheme theme_;
};

TEST_F(CartColumnFrameTest, EmptyCart) {
  gui::testing::FrameRunner fr({600, 800});
  Frame(fr);
  const auto texts = Texts(fr);
  EXPECT_THAT(texts, Contains("Cart"));
  EXPECT_THAT(texts, Contains("No items yet"));
  EXPECT_THAT(texts, Contains("Add products from the left"));
  // With no line to take a currency from, the total uses the store's.
  EXPECT_THAT(texts, Contains("\u20ac0.00"));
  // The count badge is left out for an empty cart.
  EXPECT_THAT(texts, Not(Contains("0 items")));
  // The picker is on by default and a new sale is dine-in.
  EXPECT_EQ(cart_.ServiceType(), "Dine-in");
}

// The badge adds up quantities, not lines: 1 + 1200 gives "1,201 items". The total is 2.50 + 1500
// × 1200 = 1,800,002.50.
TEST_F(CartColumnFrameTest, LinesPricesAndTotals) {
  Add(Product("a", "2.50"));
  Add(Product("b", "1500.00"), "1200");
  gui::testing::FrameRunner fr({640, 900});
  Frame(fr);
  const auto texts = Texts(fr);
  EXPECT_THAT(texts, Contains("1,201 items"));
  EXPECT_THAT(texts, Contains("1,200"));  // the quantity tile
  EXPECT_THAT(texts, Contains("Whole numbers only"));
  EXPECT_THAT(texts, Contains("\u20ac2.50 \u00d7 1"));
  EXPECT_THAT(texts, Contains("\u20ac1,500.00 \u00d7 1,200"));
  EXPECT_THAT(texts, Contains("\u20ac1,800,002.50"));
  EXPECT_THAT(texts, Not(Contains("Discount")));
}

// Below 520 dp the stepper goes under the line's texts; the unit price and
// the line's amount stay on lines of their own either way.
TEST_F(CartColumnFrameTest, CompactBelow520) {
  Add(Product("a", "2.50"), "3");
  for (const int width : {520, 519}) {
    SCOPED_TRACE(width);
    // A line is 40 dp narrower than the window, so windows of 560 and 559 put it on either side of
    // the limit.
    gui::testing::FrameRunner fr({width + 40, 800});
    Frame(fr);
    const auto price = Find(fr, "\u20ac2.50 \u00d7 3");
    const auto total = Find(fr, "\u20ac7.50");
    const auto plus = Find(fr, "+");
    ASSERT_TRUE(price && total && plus) << ::testing::PrintToString(Texts(fr));
    EXPECT_GT(total->Bounds.Min.Y, price->Bounds.Min.Y);
    // One check covers both widths: at 520 the plus must not lie wholly below the amount, at 519
    // it must.
    EXPECT_EQ(plus->Bounds.Min.Y > total->Bounds.Max.Y, width < 520) << "the stepper's place";
  }
}

// A cart longer than its column scrolls; each line's buttons end before the
// list's scrollbar, in the full, the compact and the dense lines.
TEST_F(CartColumnFrameTest, TheLinesButtonsKeepClearOfTheScrollbar) {
  // The ids differ so that each product makes a line of its own, enough to overflow the list at
  // all three sizes.
  for (int i = 0; i < 12; ++i) Add(Product("p" + std::to_string(i)));
  const struct {
    const char* name;
    gui::Point size;
  } cases[] = {{"full", {640, 900}}, {"compact", {540, 900}}, {"dense", {640, 560}}};
  // Less the 40 dp, the widths give lines of 600 and 500, either side of 520. The last size is as
  // wide as the first but too short for four full lines, which brings the dense ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui::testing::FrameRunner fr(c.size);
    Frame(fr);
    Frame(fr);
    std::optional<gui::RectF> list;
    for (const auto& a : fr.Areas()) {
      // The list is recognised as the area that takes vertical scrolling.
      if ((a.Filters & gui::kTakeScrollY) != 0) list = a.Bounds;
    }
    ASSERT_TRUE(list.has_value()) << "the lines do not scroll";
    int buttons = 0;
    for (const auto& a : fr.Areas()) {
      const gui::RectF b = a.Bounds;
      // Keeps the press areas that lie wholly within the list's height. The list itself, text
      // fields, areas at most 12 wide and lines cut off at the top or bottom are skipped.
      if ((a.Filters & gui::kTakePress) == 0 ||
          (a.Filters & (gui::kTakeScrollY | gui::kTakeText)) || b.Max.X - b.Min.X <= 12 ||
          b.Min.Y < list->Min.Y || b.Max.Y > list->Max.Y) {
        continue;
      }
      ++buttons;
      EXPECT_LE(b.Max.X, list->Max.X - gui::kScrollbarGutterDp)
          << "a button at " << b.Min.X << "," << b.Min.Y << " ends at " << b.Max.X
          << ", under the scrollbar of a list ending at " << list->Max.X;
    }
    // Without this the test would pass when the filter above matched nothing.
    EXPECT_GT(buttons, 0);
  }
}

// Ten percent of 2000 is 200, leaving 1,800. The discount is drawn with a real minus sign, U+2212,
// not a hyphen.
TEST_F(CartColumnFrameTest, DiscountRow) {
  Add(Product("a", "2000"));
  cart_.SetOrderDiscount(base::Decimal(10), "percentage");
  gui::testing::FrameRunner fr({640, 800});
  Frame(fr);
  EXPECT_THAT(Texts(fr), Contains("Discount"));
  EXPECT_THAT(Texts(fr), Contains("\u2212\u20ac200.00"));
  EXPECT_THAT(Texts(fr), Contains("\u20ac1,800.00"));
}

TEST_F(CartColumnFrameTest, MinusAtOneCannotBeClickedPlusCan) {
  Add(Product("a"));
  gui::testing::FrameRunner fr({640, 800});
  Frame(fr);
  auto minus = Find(fr, "\u2212");
  auto plus = Find(fr, "+");
  ASSERT_TRUE(minus && plus);
  auto centre = [](const gui::testing::TextRecord& r) {
    return gui::PointF{(r.Bounds.Min.X + r.Bounds.Max.X) / 2,
                       (r.Bounds.Min.Y + r.Bounds.Max.Y) / 2};
  };
  fr.Click(centre(*minus));
  Frame(fr);
  EXPECT_EQ(Line().Quantity, base::Decimal(1));
  fr.Click(centre(*plus));
  Frame(fr);
  EXPECT_EQ(Line().Quantity, base::Decimal(2));
  // The tile opens its editor; typing goes to the cart as it is typed.
  auto tile = Find(fr, "2");
  ASSERT_TRUE(tile);
  fr.Click(centre(*tile));
  Frame(fr);
  ASSERT_EQ(column_->editingQtyIdx(), 0);
  Frame(fr);  // the editor has the focus
  // The editor opens holding "2", and the first key replaces that text: the quantity becomes 7,
  // not 27.
  fr.Type("7");
  Frame(fr);
  EXPECT_EQ(Line().Quantity, base::Decimal(7));
  fr.Key("Enter");
  Frame(fr);
  EXPECT_EQ(column_->editingQtyIdx(), -1);
  // The tile's caption is back, so the editor is gone from the drawing as well as from the state.
  EXPECT_THAT(Texts(fr), Contains("Quantity \u00b7 Edit"));
}

TEST_F(CartColumnFrameTest, ServiceTypeSegments) {
  gui::testing::FrameRunner fr({640, 800});
  Frame(fr);
  auto takeaway = Find(fr, "Takeaway");
  ASSERT_TRUE(takeaway);
  fr.Click({(takeaway->Bounds.Min.X + takeaway->Bounds.Max.X) / 2,
            (takeaway->Bounds.Min.Y + takeaway->Bounds.Max.Y) / 2});
  Frame(fr);
  // The colour is read from a frame drawn wholly after the choice was made.
  Frame(fr);
  EXPECT_EQ(cart_.ServiceType(), "Takeaway");
  // Looked up again because the earlier record still has the colour from before the click.
  auto selected = Find(fr, "Takeaway");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->Color, components::Accent);
}

// Turning the picker off drops the type it had chosen, so the receipt and the
// order say nothing about dine-in or takeaway.
TEST_F(CartColumnFrameTest, PickerOffLeavesNoServiceType) {
  gui::testing::FrameRunner fr({640, 800});
  Frame(fr);
  // The first frame must have set a type, or the empty one expected below would prove nothing.
  ASSERT_EQ(cart_.ServiceType(), "Dine-in");
  // The column holds a pointer to this same provider, so the next frame sees the new value without
  // rebuilding the column.
  ASSERT_THAT(provider_->Set(kServiceTypeEnabledKey, false), base::testing::IsOk());
  Frame(fr);
  EXPECT_EQ(cart_.ServiceType(), "");
  EXPECT_FALSE(Find(fr, "Takeaway"));
}

}  // namespace
}  // namespace viza::ui::checkout::cart_column_test
