/*
 * Drives the choice widgets through simulated frames and checks the value they hold, what they
 * report as changed and what they paint. Input given to the FrameRunner is taken by the next
 * Frame, so the tests act, run a frame and then look at the texts, fills and areas that frame left
 * behind. The dropdown and stepper harnesses bundle a runner with one widget and turn positions on
 * the widget into points to click. Those points and several thresholds follow from the sizes in
 * the layout code, so a change of padding there can call for new numbers here.
 */
#include "internal/ui/components/choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ui/components/color_print_test.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::components::choice_test {
namespace {

using gui::Context;
using gui::Dimensions;
using gui::PointF;
using gui::RectF;
using gui::testing::FrameRunner;

// The static is built on the first call and shared by every theme after that, so the embedded
// fonts are loaded once per test run.
std::shared_ptr<gui::Shaper> Faces() {
  static std::shared_ptr<gui::Shaper> shaper = [] {
    gui::testing::EnsureGuiApplication();
    std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
    return std::move(gui::Shaper::New(faces)).value();
  }();
  return shaper;
}

Theme KitTheme(bool dark) {
  const Palette p = dark ? DarkPalette() : LightPalette();
  return Theme{.Shaper = Faces(), .Bg = p.Background, .Fg = p.TextPrimary, .ContrastBg = Accent};
}

PointF Centre(const RectF& r) { return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2}; }

// Returns a pointer into the caller's vector, or null when nothing matches. To read the record
// afterwards, the vector must be kept in a local first; a temporary is fine only for a null check.
// With equal texts the first one wins.
const gui::testing::TextRecord* FindText(const std::vector<gui::testing::TextRecord>& texts,
                                         std::string_view s) {
  for (const auto& t : texts) {
    if (t.Text == s) return &t;
  }
  return nullptr;
}

// A dropdown 300 px wide at (100, 100) of a 600 × 800 window, with a plain
// clickable over the window's top left corner beneath it.
struct DropdownHarness {
  FrameRunner fr{{600, 800}};
  Theme th = KitTheme(false);
  Dropdown dd;
  gui::Clickable under;
  int underClicks = 0;

  void Frame() {
    fr.Frame([&](Context& ctx) {
      while (under.Clicked(ctx)) ++underClicks;
      Context loose = ctx;
      // Dropping the minimum lets the spacer stay 90 × 90, clear of the dropdown at (100, 100). It
      // is laid out before the dropdown, so it lies beneath the dropdown's backdrop.
      loose.Constraints.Min = {0, 0};
      under.Layout(loose, [](Context& c) { return gui::Spacer{90, 90}.Layout(c); });
      return gui::AtOffset(ctx, {100, 100}, [&](Context& c) {
        c.Constraints = gui::Constraints{{0, 0}, {300, 700}};
        return dd.Layout(c, th);
      });
    });
  }
  // The second step is needed: the click changes the widget only when Layout next reads its input.
  void Click(PointF p) {
    fr.Click(p);
    Frame();
  }
  bool BackdropShown() const {
    for (const auto& a : fr.Areas()) {
      // The backdrop is told apart by its width alone: it spans 2,000,000 pixels, while the window
      // is 600 wide.
      if (a.Bounds.Dx() > 100000) return true;
    }
    return false;
  }
  // The list rows' texts, in order, as drawn after the rest of the frame.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& t : fr.Texts()) {
      // Separates the list from the trigger, which may show the same text. Without a caption the
      // trigger spans 100 to 148, and the first row's text starts near 100 + 48 + 4 + 4 + 12 =
      // 168: the trigger, the gap, the list's inset and the row's padding.
      if (t.Bounds.Min.Y > 160) out.push_back(t.Text);
    }
    return out;
  }
  PointF Row(std::string_view text) const {
    for (const auto& t : fr.Texts()) {
      if (t.Text == text && t.Bounds.Min.Y > 160) return Centre(t.Bounds);
    }
    // Marks the test as failed but lets it run on, with the window's origin as the point.
    ADD_FAILURE() << "no row " << text;
    return {};
  }
  // The centre of a trigger without a caption: 100 + 300 / 2 across and 100 + 48 / 2 down.
  static constexpr PointF kTrigger{250, 124};
};

// Starts from selections inside and outside the list. An out-of-range one draws no text in the
// trigger, yet any pick from it counts as a change; picking the current item closes the list
// without one.
TEST(DropdownTest, PickingAnItem) {
  struct Case {
    const char* what;
    int selected;
    std::string pick;
    int want;
    bool changed;
  } cases[] = {
      {"none selected", -1, "Dark", 1, true},
      {"past the end", 7, "System", 2, true},
      {"another item", 0, "System", 2, true},
      {"the selected item again", 1, "Dark", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropdownHarness h;
    h.dd.Label = "Theme";
    h.dd.Items = {"Light", "Dark", "System"};
    h.dd.Selected = c.selected;
    h.Frame();
    const bool shown = c.selected >= 0 && c.selected < 3;
    EXPECT_EQ(h.fr.Texts().size(),
              shown ? 2u : 1u);  // the caption, and the choice when there is one
    EXPECT_FALSE(h.BackdropShown());

    h.Click(DropdownHarness::kTrigger);
    ASSERT_TRUE(h.BackdropShown());
    EXPECT_EQ(h.Rows(), (std::vector<std::string>{"Light", "Dark", "System"}));
    // Opening the list is not a change of value.
    EXPECT_FALSE(h.dd.Changed());

    h.Click(h.Row(c.pick));
    EXPECT_EQ(h.dd.Selected, c.want);
    EXPECT_EQ(h.dd.Changed(), c.changed);
    EXPECT_FALSE(h.BackdropShown());
    EXPECT_TRUE(h.Rows().empty());
    const auto texts = h.fr.Texts();
    // The rows are gone by now, so a match can only be the trigger showing the new choice.
    ASSERT_NE(FindText(texts, c.pick), nullptr);
    // A frame without input clears the flag, so a change is reported for one frame only.
    h.Frame();
    EXPECT_FALSE(h.dd.Changed());
  }
}

// The press on the trigger matters most: if the trigger got it as well as the backdrop, the list
// would close and open again in one frame. The first press lies over the other clickable, whose
// count must stay at zero.
TEST(DropdownTest, APressOutsideTheListClosesItAndReachesNothing) {
  const PointF presses[] = {
      {10, 10},                   // above and left of the trigger, over another control
      DropdownHarness::kTrigger,  // the trigger itself
      {590, 790},                 // far below and right
  };
  for (PointF p : presses) {
    SCOPED_TRACE(::testing::Message() << p.X << "," << p.Y);
    DropdownHarness h;
    h.dd.Items = {"A", "B"};
    h.Frame();
    h.Click(DropdownHarness::kTrigger);
    ASSERT_TRUE(h.BackdropShown());
    h.Click(p);
    EXPECT_FALSE(h.BackdropShown());
    EXPECT_EQ(h.underClicks, 0);
    EXPECT_EQ(h.dd.Selected, 0);
    EXPECT_FALSE(h.dd.Changed());
    // The control beneath works again once the list is closed.
    h.Click({10, 10});
    EXPECT_EQ(h.underClicks, 1);
  }
}

// With no items there is no backdrop, so the second click goes to the trigger itself and turns the
// arrow back.
TEST(DropdownTest, NoItemsTurnsTheArrowButDrawsNoList) {
  DropdownHarness h;
  h.Frame();
  auto arrowPointsDown = [&] {
    const auto images = h.fr.Images();
    EXPECT_EQ(images.size(), 1u);
    // EXPECT_EQ does not stop the test, so this keeps images[0] from being read when there is no
    // image.
    if (images.empty()) return false;
    const base::Image img = h.fr.Paint(gui::Rgb(0xFFFFFF));
    const RectF r = images[0].Bounds;
    // Ink is what differs clearly from the icon's corner.
    const std::uint32_t bg = img.At(int(r.Min.X), int(r.Min.Y));
    // Sums the differences of the three upper bytes and skips the lowest one. The threshold of 60
    // leaves out faint edge pixels.
    auto differs = [&](std::uint32_t px) {
      int d = 0;
      for (int shift : {24, 16, 8})
        d += std::abs(int((px >> shift) & 0xFF) - int((bg >> shift) & 0xFF));
      return d > 60;
    };
    int top = 0, bottom = 0;
    for (int y = int(r.Min.Y); y < int(r.Max.Y); ++y) {
      for (int x = int(r.Min.X); x < int(r.Max.X); ++x) {
        const bool ink = differs(img.At(x, y));
        (y < (r.Min.Y + r.Max.Y) / 2 ? top : bottom) += ink ? 1 : 0;
      }
    }
    // A triangle pointing down has its wide side on top, so more of its ink falls in the upper
    // half.
    return top > bottom;
  };
  EXPECT_TRUE(arrowPointsDown());
  h.Click(DropdownHarness::kTrigger);
  EXPECT_FALSE(arrowPointsDown());
  EXPECT_FALSE(h.BackdropShown());
  h.Click(DropdownHarness::kTrigger);
  EXPECT_TRUE(arrowPointsDown());
}

// Clickables belong to positions, not texts: "B" and "Y" are both row 1, so the hover carries
// over. Selected stays 3 though only two items remain, which leaves no row selected until "X" is
// picked.
TEST(DropdownTest, ItemsReplacedWhileOpen) {
  DropdownHarness h;
  h.dd.Items = {"A", "B", "C", "D"};
  h.dd.Selected = 3;
  h.Frame();
  h.Click(DropdownHarness::kTrigger);
  h.fr.Move(h.Row("B"));
  h.Frame();
  h.dd.Items = {"X", "Y"};
  h.Frame();
  EXPECT_EQ(h.Rows(), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(h.dd.Selected, 3);
  // The row under the pointer keeps its hover tint across the change.
  EXPECT_EQ(h.fr.FillsOf(MulAlpha(Accent, 13)).size(), 1u);
  h.Click(h.Row("X"));
  EXPECT_EQ(h.dd.Selected, 0);
  EXPECT_TRUE(h.dd.Changed());
}

TEST(DropdownTest, RowTints) {
  DropdownHarness h;
  h.dd.Items = {"A", "B", "C"};
  h.dd.Selected = 1;
  h.Frame();
  h.Click(DropdownHarness::kTrigger);
  // These repeat the formulas in layoutOverlay, so the two places must change together.
  const Color selected = MixColor(dropdownBgColor(h.th), Accent, 0.13f);
  const Color hover = MulAlpha(Accent, 13);
  struct Case {
    const char* over;
    std::size_t selectedTints;
    std::size_t hoverTints;
  } cases[] = {{"A", 1, 1}, {"B", 1, 0}, {"C", 1, 1}};
  // Row B is the selected one, so hovering it adds no hover tint, while A and C each show theirs
  // beside the selection's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.over);
    h.fr.Move(h.Row(c.over));
    h.Frame();
    EXPECT_EQ(h.fr.FillsOf(selected).size(), c.selectedTints);
    EXPECT_EQ(h.fr.FillsOf(hover).size(), c.hoverTints);
  }
  const gui::testing::TextRecord* b = nullptr;
  const auto texts = h.fr.Texts();
  for (const auto& t : texts) {
    // The trigger also shows "B", so the height test is what picks the list's row.
    if (t.Text == "B" && t.Bounds.Min.Y > 160) b = &t;
  }
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Color, Accent);
  EXPECT_EQ(b->Weight, 600);
  // The selected row's mark stands at the row's end, clear of its text.
  const gui::testing::FillRecord* mark = nullptr;
  const auto fills = h.fr.FillsOf(Accent);
  for (const auto& f : fills) {
    // The accent colour may fill other shapes too; the mark is the ellipse among them.
    if (f.Kind == gui::ShapeKind::kEllipse) mark = &f;
  }
  ASSERT_NE(mark, nullptr) << "no selection mark";
  EXPECT_GT(mark->Bounds.Min.X, b->Bounds.Max.X + 100) << "the mark sits against the text";
  // The row ends at 400. The list's inset of 4 and the row's padding of 14 put the mark's right
  // edge near 382, well past the 360 asked for here.
  EXPECT_GT(mark->Bounds.Max.X, 100 + 300 - 40) << "the mark short of the row's end";
}

TEST(DropdownTest, ALongListFitsAndScrolls) {
  DropdownHarness h;
  for (int i = 0; i < 50; ++i) h.dd.Items.push_back("Printer " + std::to_string(i));
  h.Frame();
  h.Click(DropdownHarness::kTrigger);
  const auto rows = h.Rows();
  ASSERT_FALSE(rows.empty());
  // Rows outside the visible part are not drawn, so fewer than 50 texts show that the list is
  // capped.
  EXPECT_LT(rows.size(), 50u);
  EXPECT_EQ(rows.front(), "Printer 0");
  for (const auto& t : h.fr.Texts()) EXPECT_LE(t.Bounds.Max.Y, 800) << t.Text;
  // The wheel brings the last item into reach.
  for (int i = 0; i < 20; ++i) {
    // Aims at whichever row is first at the moment, since the rows change as the list moves.
    // Twenty turns of 400 add up to 8000 pixels, enough for 50 rows even at 100 pixels each, and
    // the surplus must leave the list resting at its end.
    h.fr.Wheel(h.Row(h.Rows().front()), {0, 400});
    h.Frame();
  }
  EXPECT_EQ(h.Rows().back(), "Printer 49");
  h.Click(h.Row("Printer 49"));
  EXPECT_EQ(h.dd.Selected, 49);
}

// A stepper at the top left of a 400 × 200 window.
struct StepperHarness {
  FrameRunner fr{{400, 200}};
  Theme th = KitTheme(false);
  Stepper st;

  // The range and value are set before the first frame because that frame fills the editor from
  // Value.
  explicit StepperHarness(int value, int min, int max) {
    st.Value = value;
    st.Min = min;
    st.Max = max;
    Frame();
  }
  void Frame() {
    fr.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      return st.Layout(ctx, th);
    });
  }
  // The minus button, the number field and the plus button, left to right.
  PointF Minus() const { return {18, 22}; }
  // The minus button is 36 wide and the gap 6, and 26 is half of the 52-pixel field.
  PointF Field() const { return {36 + 6 + 26, 22}; }
  PointF Plus() const { return {36 + 6 + 52 + 6 + 18, 22}; }
  // Focuses the field with the caret at the end.
  void Focus() {
    fr.Click(Field());
    Frame();
    fr.Key(gui::kKeyEnd);
    Frame();
  }
  void Type(std::string_view s) {
    fr.Type(s);
    Frame();
  }
  void Key(std::string_view k) {
    fr.Key(k);
    Frame();
  }
  // Selects the whole number and deletes it.
  void Erase() {
    fr.Key("A", gui::kModCtrl);
    Frame();
    Key(gui::kKeyBack);
  }
  void Blur() {
    // Focus goes to nothing, so the next Layout finds the field unfocused and settles its text.
    fr.Input().RequestFocus(nullptr);
    Frame();
  }
};

// The steps build on one another, so their order matters. "150" is over the maximum, so Value
// stays at 15 while the text is left as typed; Enter then brings "1500" down to 100. The "-" and
// "a" come when the text has only three characters, so it is the filter that stops them, not the
// length limit. An emptied field gets its number back on blur, and a "0" left behind becomes the
// minimum, 1.
TEST(StepperTest, TypingIntoTheField) {
  StepperHarness h(42, 1, 100);
  h.Focus();
  h.Erase();
  EXPECT_EQ(h.st.Text(), "");
  // Empty text does not parse, so the number stays while the field is cleared.
  EXPECT_EQ(h.st.Value, 42);
  struct Step {
    std::function<void(StepperHarness&)> act;
    std::string text;
    int value;
    bool changed;
  } steps[] = {
      {[](StepperHarness& s) { s.Type("1"); }, "1", 1, true},
      {[](StepperHarness& s) { s.Type("5"); }, "15", 15, true},
      {[](StepperHarness& s) { s.Type("0"); }, "150", 15, false},
      {[](StepperHarness& s) { s.Type("0"); }, "1500", 15, false},
      {[](StepperHarness& s) { s.Type("7"); }, "1500", 15, false},  // a fifth digit
      {[](StepperHarness& s) { s.Key(gui::kKeyEnter); }, "100", 100, true},
      {[](StepperHarness& s) { s.Type("-"); }, "100", 100, false},
      {[](StepperHarness& s) { s.Type("a"); }, "100", 100, false},
      {[](StepperHarness& s) { s.Erase(); }, "", 100, false},
      {[](StepperHarness& s) { s.Blur(); }, "100", 100, false},
      {[](StepperHarness& s) {
         s.Focus();
         s.Erase();
         s.Type("0");
       },
       "0", 100, false},
      {[](StepperHarness& s) { s.Blur(); }, "1", 1, true},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    s.act(h);
    EXPECT_EQ(h.st.Text(), s.text);
    EXPECT_EQ(h.st.Value, s.value);
    EXPECT_EQ(h.st.Changed(), s.changed);
  }
}

TEST(StepperTest, ButtonsStopAtTheBounds) {
  const Color normal = gui::Rgb(0xE2E8F0), bound = gui::Rgb(0xF1F5F9);
  // In a range of 1 to 3, only 2 leaves both buttons free, so the steps cover each bound and the
  // way back from the upper one.
  StepperHarness h(1, 1, 3);
  struct Step {
    bool plus;
    int value;
    bool changed;
    std::size_t boundButtons;
  } steps[] = {
      {false, 1, false, 1}, {true, 2, true, 0},  {true, 3, true, 1},
      {true, 3, false, 1},  {false, 2, true, 0},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    h.fr.Click(s.plus ? h.Plus() : h.Minus());
    h.Frame();
    EXPECT_EQ(h.st.Value, s.value);
    EXPECT_EQ(h.st.Changed(), s.changed);
    EXPECT_EQ(h.st.Text(), std::to_string(s.value));
    EXPECT_EQ(h.fr.FillsOf(bound).size(), s.boundButtons);
    // There are two buttons, so those not at a bound must have the normal fill.
    EXPECT_EQ(h.fr.FillsOf(normal).size(), 2 - s.boundButtons);
  }
  const auto texts = h.fr.Texts();
  ASSERT_NE(FindText(texts, "\u2212"), nullptr);
  ASSERT_NE(FindText(texts, "+"), nullptr);
  const auto fills = h.fr.FillsOf(normal);
  ASSERT_FALSE(fills.empty());
  EXPECT_EQ(fills[0].Bounds.Dx(), 36);
  EXPECT_EQ(fills[0].Bounds.Dy(), 36);
}

TEST(StepperTest, AValueSetAfterTheFirstFrameIsUndone) {
  StepperHarness h(5, 0, 120);
  h.st.Value = 60;
  h.Frame();
  EXPECT_EQ(h.st.Value, 5);
  EXPECT_TRUE(h.st.Changed());
}

// The text "50" equals Value, so syncEditor sees nothing typed and does not clamp it to 16. The
// plus click is taken and dropped, as 50 is already past the maximum.
TEST(StepperTest, AnOwnersValueOutsideTheRangeIsShownUnchanged) {
  StepperHarness h(50, 1, 16);
  h.Frame();
  EXPECT_EQ(h.st.Value, 50);
  EXPECT_EQ(h.st.Text(), "50");
  EXPECT_FALSE(h.st.Changed());
  h.fr.Click(h.Plus());
  h.Frame();
  EXPECT_EQ(h.st.Value, 50);
  EXPECT_FALSE(h.st.Changed());
}

TEST(ToggleTest, OnlyTheSwitchFlipsAndTheKnobMoves) {
  // Two pixels per dp make a size that was not converted from dp stand out.
  FrameRunner fr({400, 100}, gui::Metric{2, 2});
  const Theme th = KitTheme(false);
  Toggle tg;
  tg.Label = "Start at log-in";
  auto frame = [&] {
    fr.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      return tg.Layout(ctx, th);
    });
  };
  frame();
  const auto texts = fr.Texts();
  const auto* caption = FindText(texts, "Start at log-in");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->Color, TextSec(th));
  auto track = [&] {
    for (const auto& f : fr.Fills()) {
      // The track is known by its width: 44 dp at this scale is 88 pixels.
      if (f.Kind == gui::ShapeKind::kRoundedRect && f.Bounds.Dx() == 88) return f;
    }
    ADD_FAILURE() << "no track";
    return gui::testing::FillRecord{};
  };
  auto knobX = [&] {
    const auto white = fr.FillsOf(White);
    EXPECT_EQ(white.size(), 1u);
    return white.empty() ? -1.f : white[0].Bounds.Min.X - track().Bounds.Min.X;
  };
  EXPECT_EQ(track().Color, gui::Rgb(0xB4AFC4));
  EXPECT_EQ(knobX(), 4);  // 2 dp at 2 px a dp
  // The caption's right inset of 12 dp gives 24 pixels.
  EXPECT_EQ(track().Bounds.Min.X, caption->Bounds.Max.X + 24);

  // A click on the caption must do nothing, as only the switch is clickable.
  fr.Click(Centre(caption->Bounds));
  frame();
  EXPECT_FALSE(tg.Value);
  EXPECT_FALSE(tg.Changed());

  const PointF sw = Centre(track().Bounds);
  fr.Click(sw);
  frame();
  EXPECT_TRUE(tg.Value);
  EXPECT_TRUE(tg.Changed());
  EXPECT_EQ(track().Color, Accent);
  EXPECT_EQ(knobX(), 44);  // 22 dp
  const auto shadow = fr.FillsOf(gui::Rgba(0x0000001A));
  ASSERT_EQ(shadow.size(), 1u);
  EXPECT_EQ(shadow[0].Bounds.Min.Y, fr.FillsOf(White)[0].Bounds.Min.Y + 1);  // one pixel down
  frame();
  EXPECT_FALSE(tg.Changed());
  EXPECT_TRUE(tg.Value);
}

// The last case gives both texts and shows that the accessible name wins for the screen reader
// while the caption is still what gets drawn.
TEST(ToggleTest, TheSwitchIsNamedByItsAccessibleNameOrElseItsCaption) {
  struct Case {
    const char* label;
    const char* name;
    const char* said;
  } cases[] = {{"Start at log-in", "", "Start at log-in"},
               {"", "scale enabled", "scale enabled"},
               {"Enabled", "scale enabled", "scale enabled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + "|" + c.name);
    FrameRunner fr({400, 100});
    const Theme th = KitTheme(false);
    Toggle tg;
    tg.Label = c.label;
    tg.AccessibleName = c.name;
    fr.Frame([&](Context& ctx) { return tg.Layout(ctx, th); });
    std::vector<std::string> switches;
    for (const auto& s : fr.Semantics()) {
      if (s.Role == gui::Role::kSwitch) switches.push_back(s.Description);
    }
    // Also proves that exactly one switch is announced.
    EXPECT_THAT(switches, ::testing::ElementsAre(c.said));
    // The caption drawn is the label, never the accessible name.
    if (*c.name && std::string(c.name) != c.label) {
      EXPECT_EQ(FindText(fr.Texts(), c.name), nullptr);
    }
  }
}

// The light value is the palette's disabled text colour and the dark one its border colour, as
// toggleOffColor chooses them.
TEST(ToggleTest, OffTrackPerTheme) {
  struct Case {
    bool dark;
    Color off;
  } cases[] = {{false, gui::Rgb(0xB4AFC4)}, {true, gui::Rgb(0x2E2A3C)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    EXPECT_EQ(toggleOffColor(KitTheme(c.dark)), c.off);
  }
}

}  // namespace
}  // namespace viza::ui::components::choice_test
