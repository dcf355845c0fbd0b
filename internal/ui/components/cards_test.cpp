#include "internal/ui/components/cards.h"

#include <gtest/gtest.h>

#include "internal/ui/components/kit_test.h"

namespace viza::ui::components {
namespace {

using gui::Clickable;
using gui::Point;
using gui::RectF;
using gui::testing::FrameRunner;

// A box of a fixed size that ignores the minimum it is given.
struct FixedBox {
  // Zero when the box is written as `FixedBox{}`, which is how the empty card is made.
  Point Size;
  Dimensions operator()(Context&) const { return {Size}; }
};

// Records the constraints it was laid out with.
struct Probe {
  // Not owned: it points at a local of the test that must outlive the frame. Each layout
  // overwrites it, so it holds the constraints of the last one.
  gui::Constraints* Seen;
  Dimensions operator()(Context& ctx) const {
    *Seen = ctx.Constraints;
    // Reporting the minimum makes the probe fill exactly the space it is forced to take.
    return {ctx.Constraints.Min};
  }
};

TEST(CardTest, EmptyCardIs48DpWithABorderAndA3DpShadowBand) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    const Theme th = KitTheme(dark);
    FrameRunner fr({400, 400});
    Dimensions d = fr.Frame(Loose([&](Context& ctx) { return Card(ctx, th, FixedBox{}); }));
    // Nothing inside, so the size is the two insets: 24 + 24 = 48 each way.
    EXPECT_EQ(d.Size, (Point{48, 48}));
    const auto fills = fr.Fills();
    // The fills are checked by index because their order matters: shadow first, then border, then
    // background, each partly covering the one before.
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].Color, cardShadow(th));
    // The 48-px square moved down by 3. The card still reports a height of 48, so the strip from
    // 48 to 51 lies outside its size.
    EXPECT_EQ(fills[0].Bounds, (RectF{{0, 3}, {48, 51}}));
    EXPECT_EQ(fills[1].Color, CardBorderColor(th));
    EXPECT_EQ(fills[1].Bounds, (RectF{{0, 0}, {48, 48}}));
    EXPECT_EQ(fills[1].Radii[0], 14);
    EXPECT_EQ(fills[2].Color, CardBg(th));
    EXPECT_EQ(fills[2].Bounds, (RectF{{1, 1}, {47, 47}}));
    // One less than the border's 14, matching the 1-px inset.
    EXPECT_EQ(fills[2].Radii[0], 13);
    EXPECT_EQ(CardBg(th), PaletteFor(th).SurfaceElevated);
  }
}

TEST(CardTest, AWiderMinimumIsReportedButNotPainted) {
  const Theme th = KitTheme(false);
  FrameRunner fr({600, 400});
  Dimensions d = fr.Frame(Loose([&](Context& ctx) {
    // Wider than the body on purpose: 100 + 48 = 148 px of card inside a 300-px minimum.
    ctx.Constraints.Min.X = 300;
    return Card(ctx, th, FixedBox{{100, 20}});
  }));
  EXPECT_EQ(d.Size, (Point{300, 68}));
  for (const auto& f : fr.Fills()) {
    // Shadow and border run from 0 to 148 and the background from 1 to 147; a card that painted
    // its reported size would reach 300.
    EXPECT_EQ(f.Bounds.Min.X, f.Color == CardBg(th) ? 1 : 0);
    EXPECT_EQ(f.Bounds.Max.X, f.Color == CardBg(th) ? 147 : 148);
  }
}

TEST(CardTest, StatCardCentresItsValueOverItsLabel) {
  const Theme th = KitTheme(false);
  FrameRunner fr({600, 400});
  fr.Frame(Loose([&](Context& ctx) { return StatCard(ctx, th, "128", "ORDERS TODAY"); }));
  const auto value = TextsOf(fr, "128");
  const auto label = TextsOf(fr, "ORDERS TODAY");
  ASSERT_EQ(value.size(), 1u);
  ASSERT_EQ(label.size(), 1u);
  EXPECT_EQ(value[0].Color, Accent);
  EXPECT_EQ(value[0].Families.front(), "Schibsted Grotesk");
  EXPECT_EQ(value[0].PixelSize, 48);
  EXPECT_EQ(label[0].Color, PaletteFor(th).TextSecondary);
  // Min + Max is twice the centre, so a tolerance of 1.5 lets the centres differ by 0.75 px,
  // enough for rounding to whole pixels.
  EXPECT_NEAR(value[0].Bounds.Min.X + value[0].Bounds.Max.X,
              label[0].Bounds.Min.X + label[0].Bounds.Max.X, 1.5);
  EXPECT_EQ(label[0].Bounds.Min.Y, value[0].Bounds.Max.Y + 4);
}

TEST(CardTest, DividerAndSectionHeaderSpanTheMaximumWidth) {
  const Theme th = KitTheme(true);
  FrameRunner fr({500, 400});
  Dimensions d = fr.Frame(Loose([&](Context& ctx) {
    // A minimum below the maximum shows which of the two the divider follows: the result must be
    // 500, not 100.
    ctx.Constraints.Min.X = 100;
    return Divider(ctx, th);
  }));
  EXPECT_EQ(d.Size, (Point{500, 1}));
  ASSERT_EQ(fr.FillsOf(DividerColor(th)).size(), 1u);
  fr.Frame(Loose([&](Context& ctx) { return SectionHeader(ctx, th, "QUICK ACTIONS"); }));
  const RectF title = TextBounds(fr, "QUICK ACTIONS");
  // Still one although the first frame drew a rule too: the runner's records cover the latest
  // frame.
  ASSERT_EQ(fr.FillsOf(DividerColor(th)).size(), 1u);
  const RectF rule = fr.FillsOf(DividerColor(th))[0].Bounds;
  // The rule starts 4 px under the title's box, is 1 px thick and runs across all 500 px.
  EXPECT_EQ(rule, (RectF{{0, title.Max.Y + 4}, {500, title.Max.Y + 5}}));
}

TEST(CardTest, ContentColumnCapsTheWidthAtTheStartEdge) {
  const struct {
    int space;
    // The space is below, above and exactly at the 960 cap, so both sides of the minimum and the
    // tie are covered.
    int want;
  } cases[] = {{800, 800}, {1200, 960}, {960, 960}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.space);
    FrameRunner fr({tc.space, 300});
    gui::Constraints seen;
    fr.Frame(Loose([&](Context& ctx) {
      return gui::AtOffset(ctx, {0, 0},
                           [&](Context& k) { return ContentColumn(k, 960, Probe{&seen}); });
    }));
    // Minimum and maximum are both checked, since the column must force the width and not merely
    // limit it.
    EXPECT_EQ(seen.Min.X, tc.want);
    EXPECT_EQ(seen.Max.X, tc.want);
  }
}

TEST(CardTest, ToneSurfacesTreatUnknownTonesAsInfo) {
  const Theme th = KitTheme(false);
  // 1 to 3 are tones with colours of their own; 0, 7 and -1 must all come out as info, the last
  // two being values outside the enumeration's range.
  for (int raw : {0, 1, 2, 3, 7, -1}) {
    SCOPED_TRACE(raw);
    const StatusTone tone = StatusTone(raw);
    const ToneColors want = raw >= 1 && raw <= 3 ? semanticFor(th, tone) : InfoColors(th);
    EXPECT_EQ(ToneForeground(th, tone), want.Text);
    FrameRunner fr({400, 200});
    Dimensions d = fr.Frame(Loose(
        [&](Context& ctx) { return StatusBanner(ctx, th, tone, "Printer offline", "", {}); }));
    EXPECT_EQ(d.Size.X, 400);
    const auto fills = fr.Fills();
    // The border and the fill are the only shapes, so an absent message or action leaves nothing
    // painted behind.
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].Color, want.Border);
    EXPECT_EQ(fills[0].Bounds, gui::RectOfSize(d.Size));
    EXPECT_EQ(fills[1].Color, want.Fill);
    EXPECT_EQ(fills[1].Bounds, (RectF{{1, 1}, {399, float(d.Size.Y) - 1}}));
    ASSERT_EQ(fr.Texts().size(), 1u);
    EXPECT_EQ(fr.Texts()[0].Color, want.Text);
    EXPECT_EQ(fr.Texts()[0].Bounds.Min.X, 14);
    EXPECT_EQ(fr.Texts()[0].Bounds.Min.Y, 12);
    // The 24 is the 12-px inset above and below; a gap added for the empty message would make it
    // 26.
    EXPECT_EQ(float(d.Size.Y), fr.Texts()[0].Bounds.Dy() + 24) << "no gap for an empty message";
  }
}

TEST(CardTest, StatusBannerGivesItsTextColumnTheWidthTheActionLeaves) {
  const Theme th = KitTheme(false);
  FrameRunner fr({500, 200});
  gui::Constraints seen;
  auto probeColumn = [&](Context& ctx) { return Probe{&seen}(ctx); };
  // The text column is the flexed child: probe it through a surface of the
  // same shape to see the width it is given.
  fr.Frame(Loose([&](Context& ctx) {
    return ToneSurface(ctx, th, ToneWarning, [&](Context& k) {
      return gui::Flex{gui::Axis::kHorizontal}.Layout(k, {gui::Flexed(1, probeColumn)});
    });
  }));
  // The surface's 14-px side insets leave 500 - 28 = 472, and the flexed child gets all of it as
  // its minimum.
  EXPECT_EQ(seen.Min.X, 500 - 28);
  fr.Frame(Loose([&](Context& ctx) {
    return StatusBanner(ctx, th, ToneWarning, "Printer offline", "Check the cable",
                        FixedBox{{80, 30}});
  }));
  const RectF title = TextBounds(fr, "Printer offline");
  const RectF message = TextBounds(fr, "Check the cable");
  // With a message present the 2-px gap appears, the counterpart of the empty-message check in the
  // test before.
  EXPECT_EQ(message.Min.Y, title.Max.Y + 2);
  EXPECT_EQ(TextsOf(fr, "Check the cable")[0].PixelSize, 12);
}

TEST(CardTest, PageHeaderKeepsSixDpAboveTheTitleAndLinesActionsUpAtTheBottom) {
  const Theme th = KitTheme(false);
  // The four combinations of kicker and description, so each optional part is tried with and
  // without the other.
  const struct {
    const char* kicker;
    const char* description;
  } cases[] = {{"", ""},
               {"DEVICE OVERVIEW", ""},
               {"", "Printers and scales of this till"},
               {"PRINT HARDWARE", "Printers and scales of this till"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << tc.kicker << "' '" << tc.description << "'");
    FrameRunner fr({900, 400});
    Dimensions d = fr.Frame(Loose([&](Context& ctx) {
      // At 20 px the action box is lower than the texts, so the header's height is set by the text
      // column alone.
      return PageHeader(ctx, th, tc.kicker, "Devices", tc.description, FixedBox{{120, 20}});
    }));
    EXPECT_EQ(d.Size.X, 900);
    const RectF title = TextBounds(fr, "Devices");
    EXPECT_EQ(TextsOf(fr, "Devices")[0].PixelSize, 26);
    EXPECT_EQ(TextsOf(fr, "Devices")[0].Weight, kWeightExtraBold);
    const bool kicked = tc.kicker[0] != 0;
    // The magenta bar stands for the kicker: it must go when the kicker text is empty.
    EXPECT_EQ(fr.FillsOf(Magenta).size(), kicked ? 1u : 0u);
    if (!kicked) {
      // The gap stays without a kicker, so the title does not jump to the top edge.
      EXPECT_EQ(title.Min.Y, 6);
    } else {
      const RectF kicker = TextBounds(fr, tc.kicker);
      EXPECT_EQ(TextsOf(fr, tc.kicker)[0].Families.front(), "JetBrains Mono");
      EXPECT_EQ(title.Min.Y, kicker.Max.Y + 6);
    }
    float bottom = title.Max.Y;
    if (tc.description[0]) {
      const RectF desc = TextBounds(fr, tc.description);
      EXPECT_EQ(desc.Min.Y, title.Max.Y + 5);
      bottom = desc.Max.Y;
    } else {
      // With no description there is just the title, plus the kicker where one was given.
      EXPECT_EQ(fr.Texts().size(), kicked ? 2u : 1u);
    }
    // The header ends at its last line of text; trailing space would move the page body and lift
    // the texts off the actions' bottom line.
    EXPECT_EQ(float(d.Size.Y), bottom);
  }
}

TEST(CardTest, PageScaffoldGivesTheBodyTheRestBelowA20DpGap) {
  const Theme th = KitTheme(false);
  FrameRunner fr({900, 700});
  gui::Constraints seen;
  Dimensions header;
  fr.Frame([&](Context& ctx) {
    Context measure = ctx;
    // Lets the header report its natural height; with a minimum left in place the expected
    // remainder would be wrong.
    measure.Constraints.Min.Y = 0;
    header = PageHeader(measure, th, "", "Orders", "", {});
    // Throws away what the measuring pass drew, so the frame holds the scaffold alone.
    ctx.Ops->Reset();
    return PageScaffold(ctx, th, "", "Orders", "", {}, Probe{&seen});
  });
  // What remains of 700 px after the header and the 20-px gap; a 40-px header, for example, would
  // leave 640.
  EXPECT_EQ(seen.Min.Y, 700 - header.Size.Y - 20);
  // Equal limits mean the body is made to fill the remainder and is not just allowed to.
  EXPECT_EQ(seen.Max.Y, seen.Min.Y);
}

TEST(CardTest, EmptyStateCentresOnlyWhatItIsGiven) {
  const Theme th = KitTheme(false);
  FrameRunner fr({600, 400});
  Dimensions d =
      fr.Frame(Loose([&](Context& ctx) { return EmptyState(ctx, th, "No orders yet", "", {}); }));
  EXPECT_EQ(d.Size.X, 600);
  ASSERT_EQ(fr.Texts().size(), 1u);
  // Exactly the title's height, so neither the 5-px nor the 16-px gap is added for parts that are
  // missing.
  EXPECT_EQ(float(d.Size.Y), fr.Texts()[0].Bounds.Dy());
  fr.Frame(Loose([&](Context& ctx) {
    return EmptyState(ctx, th, "No orders yet", "They show up here", FixedBox{{100, 40}});
  }));
  // Title and body; the action here is a plain box that draws no text.
  EXPECT_EQ(fr.Texts().size(), 2u);
}

class ActionBarTest : public ::testing::Test {
 protected:
  Theme th_ = KitTheme(false);
  // Members, not locals of a frame, because a clickable carries its click from one layout to the
  // next.
  Clickable clear_, park_, pay_;

  // A false flag gives a null clickable, which hides that button although its label is still
  // filled in. ClearWidest and TotalWidest stay empty, so no extra width is reserved unless a test
  // sets it.
  ActionBarSpec Spec(bool clear, bool park, bool pay) {
    return ActionBarSpec{"TOTAL",
                         "$12.50",
                         clear ? &clear_ : nullptr,
                         "Clear",
                         park ? &park_ : nullptr,
                         "Park",
                         pay ? &pay_ : nullptr,
                         "Pay"};
  }
  // The pay button's fill: the accent rounded rectangle.
  static std::vector<gui::testing::FillRecord> PayFill(const FrameRunner& fr) {
    std::vector<gui::testing::FillRecord> out;
    for (auto& f : fr.FillsOf(Accent)) {
      // The shape filter leaves out accent-coloured fills that are not rounded rectangles, so the
      // result can be counted as pay buttons.
      if (f.Kind == gui::ShapeKind::kRoundedRect) out.push_back(f);
    }
    return out;
  }
};

TEST_F(ActionBarTest, WideFrom520DpCompactBelow) {
  // 519 and 520 sit on either side of the switch; 800 is well inside the wide form.
  for (int width : {519, 520, 800}) {
    SCOPED_TRACE(width);
    FrameRunner fr({width, 400});
    Dimensions d =
        fr.Frame(Loose([&](Context& ctx) { return ActionBar(ctx, th_, Spec(true, true, true)); }));
    EXPECT_EQ(d.Size.X, width);
    const bool compact = width < 520;
    ASSERT_EQ(PayFill(fr).size(), 1u);
    const RectF pay = PayFill(fr)[0].Bounds;
    const RectF total = TextBounds(fr, "$12.50");
    EXPECT_EQ(TextsOf(fr, "$12.50")[0].Families.front(), "JetBrains Mono");
    if (compact) {
      EXPECT_EQ(pay.Min.X, 0);
      EXPECT_EQ(pay.Max.X, width) << "the pay button spans the bar";
      // Below Clear, so the buttons are stacked with pay in a line of its own.
      EXPECT_GT(pay.Min.Y, TextBounds(fr, "Clear").Max.Y);
    } else {
      EXPECT_EQ(pay.Max.X, width);
      EXPECT_LT(pay.Dx(), 200) << "only as wide as its label";
      // The pay button begins above the bottom of the total, so the two share a line.
      EXPECT_LT(pay.Min.Y, total.Max.Y);
      EXPECT_LT(TextBounds(fr, "Clear").Max.X, TextBounds(fr, "Park").Min.X);
    }
  }
}

// A total that would wrap beside the buttons ("$1,234,56" over "7.00") puts
// the total above them; a total the bar keeps room for does the same while
// the amount shown is still short, so the bar keeps its shape as it grows.
TEST_F(ActionBarTest, ATotalThatWouldWrapGoesAboveTheButtons) {
  struct Case {
    const char* total;
    const char* widest;
    bool compact;
  };
  // At 600 px the 520 limit is passed in every case, so the choice rests on whether the total
  // fits. The third case shows a short amount but reserves a long one and must still go compact;
  // the fourth reserves one no longer than the amount shown and stays wide.
  for (const Case c :
       {Case{"$12.50", "", false}, Case{"$1,234,567,890,123.00", "", true},
        Case{"$12.50", "$1,234,567,890,123.00", true}, Case{"$12.50", "$99.99", false}}) {
    SCOPED_TRACE(std::string(c.total) + " / " + c.widest);
    FrameRunner fr({600, 400});
    ActionBarSpec spec = Spec(true, true, true);
    spec.ClearLabel = "Clear (F1)";
    spec.ParkLabel = "Park (F4)";
    spec.PayLabel = "Choose payment (F2)";
    spec.Total = c.total;
    spec.TotalWidest = c.widest;
    fr.Frame(Loose([&](Context& ctx) { return ActionBar(ctx, th_, spec); }));
    ASSERT_EQ(PayFill(fr).size(), 1u);
    const RectF pay = PayFill(fr)[0].Bounds;
    // In the compact form the pay button spans the bar from x 0; in the wide form the total and
    // the other buttons stand before it.
    EXPECT_EQ(pay.Min.X == 0, c.compact) << "pay button at x " << pay.Min.X;
    ASSERT_EQ(TextsOf(fr, c.total).size(), 1u);
    // Holds for both forms: the long amount has the whole line to itself once it is above the
    // buttons.
    EXPECT_EQ(TextsOf(fr, c.total)[0].Shaped->LineCount(), 1) << "the total wraps";
  }
}

TEST_F(ActionBarTest, CompactParkWithoutClearStillStandsEightDpIn) {
  FrameRunner fr({400, 400});
  fr.Frame(Loose([&](Context& ctx) { return ActionBar(ctx, th_, Spec(false, true, false)); }));
  // Park is the sole button here, so the one stroke is its outline.
  ASSERT_EQ(fr.Strokes().size(), 1u);
  // The 8 px is the gap that comes with Park even when no Clear stands before it. The half pixel
  // allows for the stroke's own width.
  EXPECT_NEAR(fr.Strokes()[0].Bounds.Min.X, 8, 0.5f);
}

TEST_F(ActionBarTest, NoButtonsLeavesOnlyTheTotalBlockInBothForms) {
  // One width on each side of 520, so both arrangements are tried without buttons.
  for (int width : {400, 700}) {
    SCOPED_TRACE(width);
    FrameRunner fr({width, 400});
    // The total block drawn by itself gives the reference height, so the check does not depend on
    // font metrics.
    Dimensions total = fr.Frame(
        Loose([&](Context& ctx) { return actionTotal(ctx, th_, Spec(false, false, false)); }));
    Dimensions d = fr.Frame(
        Loose([&](Context& ctx) { return ActionBar(ctx, th_, Spec(false, false, false)); }));
    EXPECT_EQ(d.Size.Y, total.Size.Y) << "no button row and no gaps";
    EXPECT_EQ(fr.Texts().size(), 2u);
    EXPECT_TRUE(fr.Areas().empty());
  }
}

TEST_F(ActionBarTest, ButtonsReportTheirClicksToTheCallersClickables) {
  FrameRunner fr({800, 400});
  // The same widget is used for both frames, so the second layout meets the clickables the first
  // one placed.
  auto frame = Loose([&](Context& ctx) { return ActionBar(ctx, th_, Spec(true, true, true)); });
  fr.Frame(frame);
  const RectF pay = PayFill(fr)[0].Bounds;
  // The position comes from the frame just drawn; 5 px in from the corner is inside the button.
  fr.Click({pay.Min.X + 5, pay.Min.Y + 5});
  fr.Frame(frame);
  // At 800 px the bar also lays out its buttons once for measuring. Finding the click here shows
  // that pass did not take it from the caller's clickable.
  EXPECT_EQ(pay_.Clicks(), 1);
  EXPECT_EQ(park_.Clicks(), 0);
  EXPECT_EQ(clear_.Clicks(), 0);
}

}  // namespace
}  // namespace viza::ui::components
namespace viza::ui::components {
namespace {

TEST(CardTest, HeaderActionsLineUpWithTheLastLine) {
  const Theme th = KitTheme(false);
  FrameRunner fr({900, 400});
  Dimensions d = fr.Frame(Loose([&](Context& ctx) {
    // At 60 px the action is much taller than in the other header test, so aligning tops or
    // centres would give a different result from aligning bottoms.
    return PageHeader(ctx, th, "", "Devices", "Printers and scales", [&](Context& k) {
      gui::FillShape(*k.Ops, Success, gui::RectShape(gui::Rect{{0, 0}, {120, 60}}));
      return Dimensions{{120, 60}};
    });
  }));
  ASSERT_EQ(fr.FillsOf(Success).size(), 1u);
  const RectF box = fr.FillsOf(Success)[0].Bounds;
  EXPECT_EQ(box.Max.X, 900);
  EXPECT_EQ(box.Max.Y, float(d.Size.Y));
  // Text and action both end on the header's bottom edge, which is the alignment being tested.
  EXPECT_EQ(TextBounds(fr, "Printers and scales").Max.Y, float(d.Size.Y));
  // The texts may use at most 900 - 120 - 16 = 764 px, which keeps 16 px clear before the box at
  // 780.
  EXPECT_LE(TextBounds(fr, "Printers and scales").Max.X + 16, box.Min.X);
}

}  // namespace
}  // namespace viza::ui::components
