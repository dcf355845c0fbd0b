/*
 * Runs the kit's buttons, badges, links and tooltip through a FrameRunner and checks what each
 * frame recorded: fills, strokes, texts, images, input areas, semantics and the cursor. Most tests
 * keep one layout closure and one Clickable across frames: a first frame lays the widget out,
 * input is sent, and another frame lets the widget answer it before the records are read. Expected
 * positions are exact pixels, so they depend on the density given to the runner and on the widget
 * sitting at the origin unless a test offsets it. The tooltip tests share a fixture that places an
 * anchor at a fixed point and finds the chip by its fill colour.
 */
#include "internal/ui/components/buttons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "internal/ui/components/kit_test.h"

namespace viza::ui::components::buttons_test {
namespace {

using gui::Clickable;
using gui::PointF;
using gui::testing::FrameRunner;

using ButtonFn = Dimensions (*)(Context&, const Theme&, Clickable&, std::string_view);

// One row of the style table: the function to call and the fill its background must show. The name
// is there for the failure trace.
struct Styled {
  const char* name;
  ButtonFn fn;
  Color bg;  // the filled background; transparent for the ghost styles
};

// The rows with Color{} have alpha 0, which makes the background check below skip them. A style
// with a real fill must name its exact colour here.
const Styled kFilled[] = {
    {"Primary", PrimaryButton, Accent},
    {"Danger", DangerButton, Danger},
    {"Ghost", GhostButton, Color{}},
    {"Pill", PillButton, Accent},
    {"PillGhost", PillButtonGhost, Color{}},
    {"Small", SmallButton, Accent},
    {"SmallDanger", SmallDangerButton, Danger},
    {"SmallGhost", SmallGhostButton, Color{}},
};

// Picks the square-cornered fills of one colour. A focused primary button paints both its rounded
// background and its focus bars in Accent, so colour alone can't tell them apart; the shape kind
// does.
std::vector<gui::testing::FillRecord> plainRects(const FrameRunner& fr, Color c) {
  std::vector<gui::testing::FillRecord> out;
  for (auto& f : fr.FillsOf(c)) {
    if (f.Kind == gui::ShapeKind::kRect) out.push_back(f);
  }
  return out;
}

TEST(ButtonsTest, EveryStyleKeepsTheTouchMinimumAndCentresItsLabel) {
  const Theme th = KitTheme(false);
  for (float density : {1.0f, 2.0f}) {
    for (const Styled& s : kFilled) {
      // The empty label checks that the minimum size comes from the button and not from its text.
      // The centring check is skipped for it, as there is no text to find.
      for (std::string label : {"OK", ""}) {
        SCOPED_TRACE(::testing::Message()
                     << s.name << " density " << density << " label '" << label << "'");
        FrameRunner fr({600, 200}, {density, density});
        Clickable filled, secondary;
        const std::string other = label.empty() ? "" : "Park";
        Dimensions a, b;
        // The tested button is the first child, so it starts at the origin and its label and fill
        // can be compared with its own size directly. The sizes are captured inside the closures
        // because the row returns only its combined dimensions.
        fr.Frame(Loose([&](Context& ctx) {
          return gui::Flex{}.Layout(
              ctx, {gui::Rigid([&](Context& k) { return a = s.fn(k, th, filled, label); }),
                    gui::Rigid(
                        [&](Context& k) { return b = SecondaryButton(k, th, secondary, other); })});
        }));
        // 44 dp is 44 px at density 1 and 88 px at density 2. The filled styles promise only the
        // height, so their width is not checked, while the secondary button must keep both.
        EXPECT_GE(a.Size.Y, int(44 * density));
        EXPECT_GE(b.Size.X, int(44 * density));
        EXPECT_GE(b.Size.Y, int(44 * density));
        if (!label.empty()) {
          const gui::RectF t = TextBounds(fr, label);
          // One pixel of slack allows for the rounding that centring needs when the space left
          // over is odd.
          EXPECT_NEAR((t.Min.X + t.Max.X) / 2, float(a.Size.X) / 2, 1.0f);
          EXPECT_NEAR((t.Min.Y + t.Max.Y) / 2, float(a.Size.Y) / 2, 1.0f);
        }
        if (s.bg.A != 0) {
          ASSERT_FALSE(fr.FillsOf(s.bg).empty());
          // The first fill in the colour is the background, and it must cover the whole reported
          // size, including any height added to reach the minimum.
          EXPECT_EQ(fr.FillsOf(s.bg)[0].Bounds, gui::RectOfSize(a.Size));
        }
      }
    }
  }
}

TEST(ButtonsTest, FocusedFilledButtonGetsASquareAccentFrameInsideItsEdges) {
  const Theme th = KitTheme(false);
  // The bars are 2 px thick at density 1 and 3 px at 1.5. At 0.2 they would be 0.4 px, so the 1-px
  // minimum takes over.
  for (float density : {1.0f, 1.5f, 0.2f}) {
    SCOPED_TRACE(::testing::Message() << "density " << density);
    FrameRunner fr({400, 200}, {density, density});
    Clickable c;
    Dimensions d;
    auto frame = Loose([&](Context& ctx) { return d = PrimaryButton(ctx, th, c, "Pay"); });
    fr.Frame(frame);
    EXPECT_TRUE(plainRects(fr, Accent).empty());
    // The focus moves by keyboard, and the next frame draws the outline. The frame before it
    // proves that the bars are absent without focus.
    fr.Key("Tab");
    fr.Frame(frame);
    ASSERT_TRUE(c.Focused());
    const float w = float(std::max(1, gui::Metric{density, density}.Dp(2)));
    const float W = float(d.Size.X), H = float(d.Size.Y);
    // Top, bottom, left, right. The vectors are compared in order, so the painting order counts
    // too. The bars overlap at the corners: for a 100 by 44 box and 2-px bars, the bottom one
    // spans (0, 42) to (100, 44) and the right one (98, 0) to (100, 44).
    const std::vector<gui::RectF> want = {
        {{0, 0}, {W, w}}, {{0, H - w}, {W, H}}, {{0, 0}, {w, H}}, {{W - w, 0}, {W, H}}};
    std::vector<gui::RectF> got;
    for (auto& f : plainRects(fr, Accent)) got.push_back(f.Bounds);
    EXPECT_EQ(got, want);
  }
}

TEST(ButtonsTest, FocusOutlineOfAnEmptyBoxDrawsNothing) {
  // Each axis is tried empty on its own, and one is negative. Since a bar is at least 1 px thick,
  // a box with a single empty side could still leave a visible stripe if the size were not checked
  // first.
  for (gui::Point size : {gui::Point{0, 20}, gui::Point{20, 0}, gui::Point{-3, 5}}) {
    SCOPED_TRACE(::testing::Message() << size.X << "x" << size.Y);
    FrameRunner fr({100, 100});
    fr.Frame([&](Context& ctx) {
      paintFocusOutline(ctx, size);
      return Dimensions{};
    });
    EXPECT_TRUE(fr.Fills().empty());
  }
}

TEST(ButtonsTest, PressingShiftsCustomContentOnePixelAndFilledButtonsNotAtAll) {
  const Theme th = KitTheme(false);
  const struct {
    const char* name;
    std::function<Dimensions(Context&, Clickable&)> widget;
    std::string text;
    // How many pixels down the text must move while the button is held. The custom-drawn buttons
    // move by 1; those with press ripples stay put at 0.
    int shift;
  } cases[] = {
      {"Secondary", [&](Context& k, Clickable& c) { return SecondaryButton(k, th, c, "Park"); },
       "Park", 1},
      {"SmallSecondary",
       [&](Context& k, Clickable& c) { return SmallSecondaryButton(k, th, c, "Back"); }, "Back", 1},
      {"SmallOutline",
       [&](Context& k, Clickable& c) { return SmallOutlineButton(k, th, c, "Retry", Warning); },
       "Retry", 1},
      {"Link", [&](Context& k, Clickable& c) { return LinkButton(k, th, c, "Guide"); }, "Guide", 1},
      {"PointerClickable row",
       [&](Context& k, Clickable& c) {
         // PointerClickable only reads the state of the clickable, so the row has to be laid out
         // inside the clickable's own Layout to receive the press at all.
         return c.Layout(k, [&](Context& p) {
           return PointerClickable(p, c, [&](Context& l) {
             return KitLabel(l, th, KitStyle(th, 14, kWeightRegular, th.Fg), "Row");
           });
         });
       },
       "Row", 1},
      {"Primary", [&](Context& k, Clickable& c) { return PrimaryButton(k, th, c, "Pay"); }, "Pay",
       0},
      {"SmallGhost", [&](Context& k, Clickable& c) { return SmallGhostButton(k, th, c, "Skip"); },
       "Skip", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FrameRunner fr({400, 200});
    Clickable c;
    auto frame = Loose([&](Context& ctx) { return tc.widget(ctx, c); });
    fr.Frame(frame);
    const gui::RectF before = TextBounds(fr, tc.text);
    // The point (10, 10) is inside the 44-dp minimum height of each widget, and the same point is
    // used for the release. The shift shows only in a frame laid out after the press.
    fr.Press({10, 10});
    fr.Frame(frame);
    ASSERT_TRUE(c.Pressed());
    const gui::RectF held = TextBounds(fr, tc.text);
    EXPECT_EQ(held.Min.Y - before.Min.Y, float(tc.shift));
    EXPECT_EQ(held.Min.X, before.Min.X);
    fr.Release({10, 10});
    fr.Frame(frame);
    // The label must return to its exact first position, so the shift belongs to the held state
    // and does not add up over presses.
    EXPECT_EQ(TextBounds(fr, tc.text).Min.Y, before.Min.Y);
  }
}

TEST(ButtonsTest, ClicksReachTheCallersClickableAndTheHandShowsOverEveryButton) {
  const Theme th = KitTheme(true);
  const struct {
    const char* name;
    std::function<Dimensions(Context&, Clickable&)> widget;
  } cases[] = {
      {"Primary", [&](Context& k, Clickable& c) { return PrimaryButton(k, th, c, "Pay"); }},
      {"Secondary", [&](Context& k, Clickable& c) { return SecondaryButton(k, th, c, "Park"); }},
      {"Dismiss",
       [&](Context& k, Clickable& c) { return DismissButton(k, th, c, "Remove line", true); }},
      {"LinkDual",
       [&](Context& k, Clickable& c) {
         return LinkButtonDual(k, th, c, "No account?", "Sign up");
       }},
      {"Surface",
       [&](Context& k, Clickable& c) {
         // The content asks for just 10 by 10, so the 44-dp minimum checked below has to come from
         // the wrapper.
         return SurfaceClickable(k, c, [](Context& l) {
           return Dimensions{l.Constraints.Constrain({10, 10})};
         });
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FrameRunner fr({400, 200});
    Clickable c;
    Dimensions d;
    auto frame = Loose([&](Context& ctx) { return d = tc.widget(ctx, c); });
    fr.Frame(frame);
    EXPECT_GE(d.Size.Y, 44);
    // Probes 2 px inside the far corner. For a 44 by 44 box that is (42, 42), so an input area
    // that covered only the content or the label would miss the pointer.
    fr.Move({float(d.Size.X) - 2, float(d.Size.Y) - 2});
    EXPECT_EQ(fr.Cursor(), gui::Cursor::kPointer);
    fr.Click({float(d.Size.X) - 2, float(d.Size.Y) - 2});
    // The click is delivered in this frame, and the count is read after it. Exactly one click must
    // arrive, through the same Clickable the caller passed in.
    fr.Frame(frame);
    EXPECT_TRUE(c.Hovered());
    EXPECT_EQ(c.Clicks(), 1);
    bool button = false;
    // Matching the tag ties the announced role to the caller's clickable. Either role is accepted
    // because the table holds both buttons and a text link.
    for (auto& s : fr.Semantics())
      button |= s.Tag == &c && (s.Role == gui::Role::kButton || s.Role == gui::Role::kLink);
    EXPECT_TRUE(button);
  }
}

TEST(ButtonsTest, StandardButtonShadesComeFromOnePlace) {
  const Theme th = KitTheme(false);
  FrameRunner fr({400, 200});
  Clickable c;
  bool disabled = false;
  auto frame = Loose([&](Context& ctx) {
    // The same closure serves both states, so the clickable and its hover carry over when the flag
    // flips.
    Context k = disabled ? ctx.Disabled() : ctx;
    return ButtonWithCursor(k, Button(th, c, "Go"));
  });
  fr.Frame(frame);
  EXPECT_EQ(fr.FillsOf(th.ContrastBg).size(), 1u);
  EXPECT_TRUE(fr.FillsOf(ButtonShade(th.ContrastBg)).empty());
  fr.Move({5, 5});
  fr.Frame(frame);
  // The hover shade is one extra fill over the background, in the colour ButtonShade derives from
  // it.
  EXPECT_EQ(fr.FillsOf(ButtonShade(th.ContrastBg)).size(), 1u) << "hover shade";
  fr.Press({5, 5});
  fr.Frame(frame);
  // The ripple starts in the frame that sees the press, so the clock has to move and another frame
  // has to run before there is a grown ellipse to find.
  fr.Advance(std::chrono::milliseconds(100));
  fr.Frame(frame);
  bool ripple = false;
  for (auto& f : fr.FillsOf(ButtonShade(th.ContrastBg)))
    ripple |= f.Kind == gui::ShapeKind::kEllipse;
  EXPECT_TRUE(ripple) << "a press ripples in the same shade";
  EXPECT_TRUE(fr.RedrawAt().has_value()) << "while the ripple grows";
  fr.Release({5, 5});
  fr.Frame(frame);
  // Long enough for the ripple to end. The pointer has not left (5, 5), so one shade fill remains,
  // and a count of 2 would mean that the ripple is still drawn.
  fr.Advance(std::chrono::seconds(1));
  fr.Frame(frame);
  EXPECT_EQ(fr.FillsOf(ButtonShade(th.ContrastBg)).size(), 1u)
      << "the ripple has faded; the hover stays";
  // The pointer still rests on the button here, so the missing shade is due to the disabled
  // context and not to a lost hover.
  disabled = true;
  fr.Frame(frame);
  EXPECT_TRUE(fr.FillsOf(th.ContrastBg).empty());
  EXPECT_EQ(fr.FillsOf(DisabledBackground(th.ContrastBg)).size(), 1u);
  EXPECT_TRUE(fr.FillsOf(ButtonShade(th.ContrastBg)).empty()) << "a disabled button shows no hover";
  EXPECT_NE(DisabledBackground(Accent), Accent);
  EXPECT_EQ(DisabledBackground(Color{}).A, 0) << "a transparent style stays transparent";
  EXPECT_NE(ButtonShade(Accent), ButtonShade(White));
  EXPECT_GT(ButtonShade(Color{}).A, 0);
}

TEST(ButtonsTest, UnreadBadgeCountsUpTo99) {
  const Theme th = KitTheme(false);
  const struct {
    int count;
    // Null for the counts that must draw nothing. The pairs 0 and 7, then 99 and 100, stand on
    // either side of the two limits.
    const char* text;
  } cases[] = {{0, nullptr}, {-3, nullptr}, {7, "7"}, {99, "99"}, {100, "99+"}, {1000, "99+"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.count);
    FrameRunner fr({300, 100});
    Dimensions d = fr.Frame(Loose([&](Context& ctx) { return UnreadBadge(ctx, th, tc.count); }));
    if (tc.text == nullptr) {
      EXPECT_EQ(d, Dimensions{});
      // No operation at all may be recorded, which is stricter than finding no text: an empty pill
      // would fail here.
      EXPECT_EQ(fr.OpCount(), 0);
      continue;
    }
    ASSERT_EQ(fr.Texts().size(), 1u);
    EXPECT_EQ(fr.Texts()[0].Text, tc.text);
    EXPECT_EQ(fr.Texts()[0].Color, White);
    EXPECT_EQ(fr.Texts()[0].Weight, kWeightSemibold);
    EXPECT_EQ(fr.FillsOf(Accent).size(), 1u);
    ASSERT_EQ(fr.Images().size(), 1u);
    EXPECT_EQ(fr.Images()[0].Width, 13);
  }
}

TEST(ButtonsTest, ConnectionBadgeShowsItsStateInColourAndWords) {
  for (bool dark : {false, true}) {
    const Theme th = KitTheme(dark);
    for (bool online : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "dark " << dark << " online " << online);
      FrameRunner fr({300, 100});
      fr.Frame(Loose([&](Context& ctx) { return ConnectionBadge(ctx, th, online); }));
      // The dot has the same two colours in the light and the dark theme; only the label colour
      // follows the palette.
      const Color dot = online ? gui::Rgb(0x22C58B) : gui::Rgb(0xF0A93B);
      ASSERT_EQ(fr.FillsOf(dot).size(), 1u);
      EXPECT_EQ(fr.FillsOf(dot)[0].Bounds.Dx(), 8);
      ASSERT_EQ(fr.Texts().size(), 1u);
      EXPECT_EQ(fr.Texts()[0].Text, online ? "Connected" : "Offline");
      EXPECT_EQ(fr.Texts()[0].Color, PaletteFor(th).TextSecondary);
      // The gap is measured from the right edge of the 8-px dot to the left edge of the text and
      // must be at least 6 px.
      EXPECT_GE(fr.Texts()[0].Bounds.Min.X, fr.FillsOf(dot)[0].Bounds.Max.X + 6);
    }
  }
}

TEST(ButtonsTest, DismissButtonTurnsDangerOnlyWhileHoveredWithTheFlag) {
  const Theme th = KitTheme(false);
  const Palette pal = PaletteFor(th);
  const struct {
    bool danger;
    bool hover;
    // The first two rows expect the same disc, so the danger flag alone changes nothing; it takes
    // the flag and the hover together.
    Color disc;
  } cases[] = {
      {false, false, MulAlpha(pal.TextDisabled, 12)},
      {true, false, MulAlpha(pal.TextDisabled, 12)},
      {false, true, MulAlpha(pal.TextSecondary, 28)},
      {true, true, MulAlpha(Danger, 28)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "danger " << tc.danger << " hover " << tc.hover);
    FrameRunner fr({200, 200});
    Clickable c;
    auto frame =
        Loose([&](Context& ctx) { return DismissButton(ctx, th, c, "Remove", tc.danger); });
    Dimensions d = fr.Frame(frame);
    EXPECT_EQ(d.Size, (gui::Point{44, 44}));
    // The pointer moves after a first frame has laid the button out, and the frame that follows
    // draws the hover look.
    if (tc.hover) fr.Move({22, 22});
    fr.Frame(frame);
    auto discs = fr.FillsOf(tc.disc);
    ASSERT_EQ(discs.size(), 1u);
    EXPECT_EQ(discs[0].Kind, gui::ShapeKind::kEllipse);
    // The 36-px disc is centred in the 44-px box, (44 - 36) / 2 = 4 px from each edge. The 20-px
    // glyph is likewise (44 - 20) / 2 = 12 px in.
    EXPECT_EQ(discs[0].Bounds, (gui::RectF{{4, 4}, {40, 40}}));
    ASSERT_EQ(fr.Images().size(), 1u);
    EXPECT_EQ(fr.Images()[0].Bounds, (gui::RectF{{12, 12}, {32, 32}}));
    bool described = false;
    for (auto& s : fr.Semantics()) described |= s.Description == "Remove";
    EXPECT_TRUE(described);
    EXPECT_TRUE(TextsOf(fr, "Remove").empty()) << "the description is not shown";
  }
}

TEST(ButtonsTest, SmallOutlineHoverOnlyStrengthensTheRingAndTintsTheInside) {
  const Theme th = KitTheme(false);
  const Color colour = Warning;
  FrameRunner fr({300, 100});
  Clickable c;
  auto frame = Loose([&](Context& ctx) { return SmallOutlineButton(ctx, th, c, "Retry", colour); });
  // Lays the button out before the loop so that the move in the second pass has an area to land
  // on.
  fr.Frame(frame);
  for (bool hover : {false, true}) {
    SCOPED_TRACE(hover);
    if (hover) fr.Move({10, 10});
    fr.Frame(frame);
    Color ring = colour;
    // At rest the ring has 153 / 255 = 60 % opacity, and hovering makes it opaque. The label
    // colour is the same in both passes.
    ring.A = hover ? 255 : 153;
    ASSERT_EQ(fr.Strokes().size(), 1u);
    EXPECT_EQ(fr.Strokes()[0].Color, ring);
    EXPECT_EQ(fr.Strokes()[0].Width, 1);
    EXPECT_EQ(fr.FillsOf(MulAlpha(colour, 13)).size(), hover ? 1u : 0u);
    ASSERT_EQ(TextsOf(fr, "Retry").size(), 1u);
    EXPECT_EQ(TextsOf(fr, "Retry")[0].Color, colour);
  }
}

TEST(ButtonsTest, AForcedWiderSecondaryButtonStretchesOnlyItsRing) {
  const Theme th = KitTheme(false);
  FrameRunner fr({600, 100});
  Clickable c;
  Dimensions natural, wide;
  fr.Frame(Loose([&](Context& ctx) { return natural = SecondaryButton(ctx, th, c, "Park"); }));
  const gui::RectF label = TextBounds(fr, "Park");
  EXPECT_EQ(label.Min.X, 28);
  fr.Frame(Loose([&](Context& ctx) {
    // Set inside the closure so that it is the constraint the button itself receives. The minimum
    // width of 400 px is far beyond the natural width of the short label.
    ctx.Constraints.Min.X = 400;
    return wide = SecondaryButton(ctx, th, c, "Park");
  }));
  EXPECT_EQ(wide.Size.X, 400);
  ASSERT_EQ(fr.Strokes().size(), 1u);
  EXPECT_EQ(fr.Strokes()[0].Color, (Color{Accent.R, Accent.G, Accent.B, 77}));
  // The ring must reach the forced right edge. The slack of 0.5 is half of its 1-px width.
  EXPECT_NEAR(fr.Strokes()[0].Bounds.Max.X, 400, 0.5f);
  EXPECT_EQ(TextBounds(fr, "Park").Min.X, label.Min.X) << "the label stays at the left";
}

TEST(ButtonsTest, LinksUnderlineTheirTextInTranslucentAccent) {
  const Theme th = KitTheme(false);
  const struct {
    const char* name;
    std::function<Dimensions(Context&, Clickable&)> widget;
    // The texts in drawing order, exactly as drawn. The dual link adds a space after the lead that
    // the caller does not pass, and the arrow belongs to the link's single text, so the underline
    // runs beneath it as well.
    std::vector<std::string> texts;
    std::string underlined;
  } cases[] = {
      {"Link",
       [&](Context& k, Clickable& c) { return LinkButton(k, th, c, "Forgot PIN"); },
       {"Forgot PIN"},
       "Forgot PIN"},
      {"Arrow",
       [&](Context& k, Clickable& c) { return LinkButtonWithArrow(k, th, c, "Setup guide"); },
       {"Setup guide \u2192"},
       "Setup guide \u2192"},
      {"Dual",
       [&](Context& k, Clickable& c) {
         return LinkButtonDual(k, th, c, "Don't have an account?", "Sign up");
       },
       {"Don't have an account? ", "Sign up"},
       "Sign up"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FrameRunner fr({600, 100});
    Clickable c;
    fr.Frame(Loose([&](Context& ctx) { return tc.widget(ctx, c); }));
    std::vector<std::string> got;
    for (auto& t : fr.Texts()) got.push_back(t.Text);
    EXPECT_EQ(got, tc.texts);
    const gui::RectF text = TextBounds(fr, tc.underlined);
    EXPECT_EQ(TextsOf(fr, tc.underlined)[0].Color, Accent);
    auto lines = fr.FillsOf(MulAlpha(Accent, 102));
    ASSERT_EQ(lines.size(), 1u);
    // The underline occupies the pixel row that ends at the text's bottom rounded up: a text
    // ending at 30.4 gets a line from 30 to 31.
    EXPECT_EQ(lines[0].Bounds.Max.Y, std::ceil(text.Max.Y));
    EXPECT_EQ(lines[0].Bounds.Dy(), 1);
    EXPECT_NEAR(lines[0].Bounds.Min.X, text.Min.X, 1);
    EXPECT_NEAR(lines[0].Bounds.Max.X, text.Max.X, 1);
  }
}

TEST(ButtonsTest, StatusDotAndSelectionMarkKeepTheirSquares) {
  const Theme th = KitTheme(false);
  // At density 2 the 7-dp dot measures 14 px with a corner radius of 7, half its side, which makes
  // it a circle. The mark's 48 px are 24 dp, and its 32-px image sits 8 px in from each side.
  FrameRunner fr({200, 200}, {2, 2});
  Dimensions dot, mark;
  fr.Frame(Loose([&](Context& ctx) {
    dot = StatusDot(ctx, Success, 7);
    mark = gui::AtOffset(ctx, {100, 100}, [](Context& k) { return SelectionMark(k); });
    return Dimensions{};
  }));
  EXPECT_EQ(dot.Size, (gui::Point{14, 14}));
  ASSERT_EQ(fr.FillsOf(Success).size(), 1u);
  EXPECT_EQ(fr.FillsOf(Success)[0].Radii[0], 7);
  EXPECT_EQ(mark.Size, (gui::Point{48, 48}));
  ASSERT_EQ(fr.FillsOf(Accent).size(), 1u);
  EXPECT_EQ(fr.FillsOf(Accent)[0].Bounds, (gui::RectF{{100, 100}, {148, 148}}));
  ASSERT_EQ(fr.Images().size(), 1u);
  EXPECT_EQ(fr.Images()[0].Bounds, (gui::RectF{{108, 108}, {140, 140}}));
  // A negative diameter must give zero dimensions and no fill, so a computed size that drops below
  // zero does no harm to the layout.
  Dimensions none = fr.Frame(Loose([&](Context& ctx) { return StatusDot(ctx, Success, -2); }));
  EXPECT_EQ(none, Dimensions{});
  EXPECT_TRUE(fr.Fills().empty());
}

TEST(ButtonsTest, StatusBadgeIsAWhiteCaptionOnThePill) {
  const Theme th = KitTheme(true);
  FrameRunner fr({300, 100});
  Dimensions d =
      fr.Frame(Loose([&](Context& ctx) { return StatusBadge(ctx, th, "READY", Success); }));
  ASSERT_EQ(fr.FillsOf(Success).size(), 1u);
  // The pill covers exactly the size the badge reports, with the caption starting 10 px from its
  // left and 3 px from its top.
  EXPECT_EQ(fr.FillsOf(Success)[0].Bounds, gui::RectOfSize(d.Size));
  const gui::RectF t = TextBounds(fr, "READY");
  EXPECT_EQ(t.Min.X, 10);
  EXPECT_EQ(t.Min.Y, 3);
  EXPECT_EQ(TextsOf(fr, "READY")[0].PixelSize, 12);
  EXPECT_EQ(TextsOf(fr, "READY")[0].Color, White);
}

// Lays out one anchor at (100, 100) with a tooltip beside it, as often as a test asks. Theme,
// runner and clickable last for the whole test, so pointer moves and theme changes carry over from
// frame to frame; each test gets a new fixture, so nothing leaks into the next one.
class TooltipTest : public ::testing::Test {
 protected:
  Theme th_ = KitTheme(false);
  FrameRunner fr_{{800, 400}};
  Clickable anchorClick_;

  // An anchor of `anchor` at (100, 100) with the tooltip beside it.
  Dimensions Frame(gui::Point anchor, bool visible, const std::string& text) {
    return fr_.Frame(Loose([&](Context& ctx) {
      return gui::AtOffset(ctx, {100, 100}, [&](Context& k) {
        // The anchor is laid out first because the tooltip needs its size. Both share the offset
        // context, since the chip is placed relative to the current origin.
        Dimensions a = anchorClick_.Layout(k, [&](Context&) { return Dimensions{anchor}; });
        Tooltip(k, th_, visible, a, text);
        return a;
      });
    }));
  }
  // The chip's translucent background colour is what identifies it among the latest frame's fills.
  std::vector<gui::testing::FillRecord> Chips() const { return fr_.FillsOf(gui::Rgba(0x211D2EF5)); }
};

TEST_F(TooltipTest, ChipSitsBesideTheAnchorCentredOnItAndPaintsLast) {
  for (int anchorH : {40, 44, 120}) {
    SCOPED_TRACE(anchorH);
    Frame({48, anchorH}, true, "Orders");
    auto chips = Chips();
    ASSERT_EQ(chips.size(), 1u) << "the measuring pass leaves no second chip";
    const gui::RectF chip = chips[0].Bounds;
    const int h = int(chip.Dy());
    EXPECT_TRUE(chips[0].Deferred);
    EXPECT_EQ(chip.Min.X, 100 + 48 + 10);
    // Integer division drops the half pixel: a 44-px anchor with a 31-px chip would put it 13 / 2
    // = 6 px down. The left edge is 100 + 48 + 10 = 158 whatever the height.
    EXPECT_EQ(chip.Min.Y, 100 + (anchorH - h) / 2);
    EXPECT_EQ(chips[0].Radii[0], 8);
    const auto text = TextsOf(fr_, "Orders");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].Color, gui::Rgb(0xF3F0F7));
    EXPECT_EQ(text[0].Bounds.Min.X, chip.Min.X + 11);
    EXPECT_EQ(text[0].Bounds.Min.Y, chip.Min.Y + 7);
  }
}

TEST_F(TooltipTest, AFortyDpAnchorWithAThirtyDpChipStartsFiveDpDown) {
  // The text size that makes the chip exactly 30 dp tall.
  bool found = false;
  // The chip's height follows the theme's text size, so the sweep looks for a size that gives
  // exactly 30 px. Steps of 0.25 are exact in binary and add up without drift.
  for (float size = 14; size <= 20 && !found; size += 0.25f) {
    th_.TextSize = size;
    Frame({48, 40}, true, "Till");
    ASSERT_EQ(Chips().size(), 1u);
    if (Chips()[0].Bounds.Dy() != 30) continue;
    found = true;
    // 100 + (40 - 30) / 2 = 105.
    EXPECT_EQ(Chips()[0].Bounds.Min.Y, 105);
  }
  // Without this the test would pass without checking the position if no size in the range gave a
  // 30-px chip.
  EXPECT_TRUE(found);
}

TEST_F(TooltipTest, LongTextWrapsWithin280Dp) {
  const std::string words =
      "Incoming orders waiting for confirmation from the kitchen and the front desk";
  Frame({48, 40}, true, words);
  ASSERT_EQ(Chips().size(), 1u);
  EXPECT_LE(Chips()[0].Bounds.Dx(), 280);
  // The lower bound makes sure that the text fills the width available before it wraps and is not
  // squeezed into a narrow column.
  EXPECT_GT(Chips()[0].Bounds.Dx(), 200);
  ASSERT_FALSE(fr_.Texts().empty());
  EXPECT_GT(fr_.Texts()[0].Bounds.Dy(), 20) << "more than one line";
  // The 280-px limit less the 11-px inset on both sides.
  EXPECT_LE(fr_.Texts()[0].Bounds.Dx(), 258);
}

TEST_F(TooltipTest, HiddenOrEmptyShowsNothingAndTheMeasuringPassLeavesNoTrace) {
  // The frame with a hidden tooltip serves as the baseline, because the anchor records operations
  // and an input area of its own.
  Frame({48, 40}, false, "Orders");
  const int baseOps = fr_.OpCount();
  const std::size_t baseAreas = fr_.Areas().size();
  const auto baseRedraw = fr_.RedrawAt();
  for (auto [visible, text] :
       {std::pair{true, std::string()}, std::pair{false, std::string("Orders")}}) {
    Frame({48, 40}, visible, text);
    EXPECT_TRUE(Chips().empty());
    EXPECT_EQ(fr_.OpCount(), baseOps);
  }
  Frame({48, 40}, true, "Orders");
  // The operation count is left out here, since a visible chip does draw. Input areas and the
  // scheduled redraw must still match the baseline.
  EXPECT_EQ(fr_.Areas().size(), baseAreas) << "no input area from either pass";
  EXPECT_EQ(fr_.RedrawAt(), baseRedraw);
  // The anchor ends at x = 148 and the chip starts at 158, so x = 170 is over the chip and clear
  // of the anchor.
  fr_.Move({170, 110});
  EXPECT_EQ(fr_.Cursor(), gui::Cursor::kDefault) << "no cursor over the chip";
}

}  // namespace
}  // namespace viza::ui::components::buttons_test
