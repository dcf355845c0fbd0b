/*
 * Checks the text field and the code input by running real frames and reading back what was drawn:
 * text records, fills, input areas and painted pixels. Input is queued on the FrameRunner and
 * reaches a widget in its next Layout, so the tests first run a frame to settle the focus, then
 * type, then run another frame and look at the result. Harness does this at 2 px a dp for
 * TextField, and CodeHarness at 1 px a dp for CodeInput with a submit counter. Expected positions
 * are in pixels, so dp values from the widgets appear doubled in the TextField tests.
 */
#include "internal/ui/components/text_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/ui/components/color_print_test.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::components::text_field_test {
namespace {

using gui::Context;
using gui::Dimensions;
using gui::PointF;
using gui::RectF;
using gui::testing::FrameRunner;

std::shared_ptr<gui::Shaper> Faces() {
  // Built once and shared by all the tests here. The GUI application must exist before the faces
  // are loaded, so it is set up first in the initialiser.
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

Color WithAlpha(Color c, std::uint8_t a) {
  c.A = a;
  return c;
}

// Matches the whole string and returns the first hit, or null. The pointer leads into the vector
// passed in, so callers keep that vector in a local while they use it.
const gui::testing::TextRecord* FindText(const std::vector<gui::testing::TextRecord>& texts,
                                         std::string_view s) {
  for (const auto& t : texts) {
    if (t.Text == s) return &t;
  }
  return nullptr;
}

// The shaped fills of a colour (the caret is a plain rectangle).
std::vector<gui::testing::FillRecord> Rounded(const FrameRunner& fr, Color c) {
  std::vector<gui::testing::FillRecord> out;
  for (const auto& f : fr.FillsOf(c)) {
    // Plain rectangles are left out so that a caret in the same colour isn't counted as a border
    // or fill.
    if (f.Kind == gui::ShapeKind::kRect) continue;
    out.push_back(f);
    // A path's bounds come from its curves, a hair off the pixel grid.
    for (float* v : {&out.back().Bounds.Min.X, &out.back().Bounds.Min.Y, &out.back().Bounds.Max.X,
                     &out.back().Bounds.Max.Y}) {
      *v = std::round(*v);
    }
  }
  return out;
}

// Lays a widget out at the top left of a 400 × 300 dp window, 2 px a dp.
struct Harness {
  FrameRunner fr{{800, 600}, gui::Metric{2, 2}};

  template <class F>
  Dimensions Frame(F&& layout) {
    return fr.Frame([&](Context& ctx) {
      // With no minimum size, the widget's returned height is its own rather than one forced on it
      // by the window.
      ctx.Constraints.Min = {0, 0};
      return layout(ctx);
    });
  }
};

TEST(TextFieldTest, FrameLooksByFocusAndError) {
  // The last two cases fix how the looks combine: an error takes the border colour from the focus,
  // but the focused width of 2 remains.
  struct Case {
    const char* name;
    bool dark;
    bool error;
    bool focused;
    Color border;
    int width;
    Color fill;
  } cases[] = {
      {"light", false, false, false, gui::Rgb(0xDCD8EC), 1, gui::Rgb(0xECEAF6)},
      {"dark", true, false, false, gui::Rgb(0x2E2A3C), 1, gui::Rgb(0x181522)},
      {"light focused", false, false, true, Accent, 2, gui::Rgb(0xECEAF6)},
      {"error", false, true, false, Danger, 1, WithAlpha(Danger, 10)},
      {"error focused", true, true, true, Danger, 2, WithAlpha(Danger, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Theme th = KitTheme(c.dark);
    Harness h;
    TextField tf;
    tf.Label = "Email";
    tf.Required = true;
    tf.Editor.SingleLine = true;
    if (c.error) tf.Error = "Enter a valid email";
    if (c.focused) tf.Editor.Focus();
    auto frame = [&](Context& ctx) { return tf.Layout(ctx, th); };
    // The first frame lets the editor take the focus; the text typed after it is then handled by
    // the second. In the unfocused cases the typed text is not looked for.
    h.Frame(frame);
    h.fr.Type("a@b.co");
    const Dimensions d = h.Frame(frame);

    const auto texts = h.fr.Texts();
    const gui::testing::TextRecord* caption = FindText(texts, "Email *");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->Color, TextSec(th));
    // The caption is 13 sp, so 26 px at this density.
    EXPECT_EQ(caption->PixelSize, 26);
    EXPECT_EQ(caption->Weight, 500);

    const auto border = Rounded(h.fr, c.border);
    ASSERT_EQ(border.size(), 1u);
    const RectF outer = border[0].Bounds;
    EXPECT_EQ(outer.Min.X, 0);
    EXPECT_EQ(outer.Max.X, 800);  // the frame spans the width offered
    // The caption's 8 dp bottom inset.
    EXPECT_EQ(outer.Min.Y, caption->Bounds.Max.Y + 16);
    // A solid fill sits on a rounded rectangle; a translucent one inside a
    // ring, whose roundness the painted corners below show.
    if (c.fill.A == 255) {
      ASSERT_EQ(border[0].Kind, gui::ShapeKind::kRoundedRect);
      EXPECT_EQ(border[0].Radii[0], 20);
    } else {
      EXPECT_EQ(border[0].Kind, gui::ShapeKind::kPath);
    }
    const auto fill = Rounded(h.fr, c.fill);
    ASSERT_EQ(fill.size(), 1u);
    const float w = float(c.width);  // device pixels at any density
    EXPECT_EQ(fill[0].Bounds,
              (RectF{{outer.Min.X + w, outer.Min.Y + w}, {outer.Max.X - w, outer.Max.Y - w}}));
    // The fill's radius is the 20 px outer one less the border width, 19 or 18, so the two curves
    // stay concentric.
    EXPECT_EQ(fill[0].Radii[0], 20 - w);

    // Painted, the border is a line of its colour and the middle keeps the
    // fill's faint tint, whatever the fill's alpha.
    const base::Image img = h.fr.Paint(gui::Rgb(0xFFFFFF));
    const int midY = int((outer.Min.Y + outer.Max.Y) / 2);
    // The pixel keeps its alpha in the low byte, which the shift drops.
    auto rgb = [](std::uint32_t px) { return gui::Rgb(px >> 8); };
    EXPECT_EQ(rgb(img.At(0, midY)), c.border);
    // The innermost pixel of the border: the same one again at width 1, the second at width 2.
    EXPECT_EQ(rgb(img.At(c.width - 1, midY)), c.border);
    // Round corners of a 20 px radius: the corner itself shows the page, and
    // the top edge past the curve is the border.
    const int top = int(outer.Min.Y);
    // The corner's circle is centred 20 px in from both edges. The middle of this pixel is 16.5 px
    // from that centre each way, about 23 px in a straight line, so it lies outside the curve and
    // the white page must show.
    EXPECT_EQ(rgb(img.At(3, top + 3)), gui::Rgb(0xFFFFFF)) << "a square corner";
    EXPECT_EQ(rgb(img.At(int(outer.Max.X) - 4, top + 3)), gui::Rgb(0xFFFFFF));
    EXPECT_EQ(rgb(img.At(30, top)), c.border);
    const Color middle = rgb(img.At(700, midY));
    // A translucent fill is compared with Danger mixed into the white page at 10/255. If the
    // border colour were painted under the whole field, the middle would come out far stronger
    // than this.
    const Color wantMiddle =
        c.fill.A == 255 ? c.fill : MixColor(gui::Rgb(0xFFFFFF), Danger, 10.f / 255);
    EXPECT_NEAR(middle.R, wantMiddle.R, 2);
    EXPECT_NEAR(middle.G, wantMiddle.G, 2);
    EXPECT_NEAR(middle.B, wantMiddle.B, 2);

    const gui::testing::TextRecord* typed = FindText(texts, "a@b.co");
    if (c.focused) {
      ASSERT_NE(typed, nullptr);
      EXPECT_EQ(typed->Color, c.error ? Danger : th.Fg);
      EXPECT_EQ(typed->Families.front(), "Public Sans");
    }
    const gui::testing::TextRecord* message = FindText(texts, "Enter a valid email");
    if (c.error) {
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->Color, Danger);
      // Three quarters of the theme's 16 sp, at 2 px a dp.
      EXPECT_EQ(message->PixelSize, 24);
      // The field reports a height of at least 48 dp, 96 px here, even around a shorter frame; the
      // message starts 4 dp below whichever is lower.
      EXPECT_EQ(message->Bounds.Min.Y, std::max(outer.Max.Y, outer.Min.Y + 96) + 8);
      // The message is the last row, so its bottom edge is the height of the field.
      EXPECT_EQ(d.Size.Y, int(message->Bounds.Max.Y));
    } else {
      EXPECT_EQ(message, nullptr);
      EXPECT_EQ(d.Size.Y, int(std::max(outer.Max.Y, outer.Min.Y + 96)));
    }
  }
}

TEST(TextFieldTest, CaptionNeedsALabel) {
  const Theme th = KitTheme(false);
  Harness h;
  TextField tf;
  // Required adds its asterisk to the caption, so without a label no asterisk may appear anywhere.
  tf.Required = true;
  tf.Hint = "Search";
  h.Frame([&](Context& ctx) { return tf.Layout(ctx, th); });
  const auto texts = h.fr.Texts();
  for (const auto& t : texts) EXPECT_EQ(t.Text.find('*'), std::string::npos) << t.Text;
  const gui::testing::TextRecord* hint = FindText(texts, "Search");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->Color, MulAlpha(th.Fg, 187));
  // The frame starts at the top: no caption and no gap.
  const auto border = h.fr.FillsOf(inputBorderColor(th));
  ASSERT_EQ(border.size(), 1u);
  // An empty caption row would still carry its 8 dp inset and push the frame down.
  EXPECT_EQ(border[0].Bounds.Min.Y, 0);
}

TEST(TextFieldTest, EnterSubmitsOnlySingleLineFields) {
  struct Case {
    const char* name;
    bool singleLine;
    bool withHook;
    int wantSubmits;
    std::string wantText;
  } cases[] = {
      {"single line", true, true, 1, "  two words  "},
      {"single line without a hook", true, false, 0, "  two words  "},
      {"multi-line", false, true, 0, "  two words  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Theme th = KitTheme(false);
    Harness h;
    TextField tf;
    tf.Editor.SingleLine = c.singleLine;
    int submits = 0;
    if (c.withHook) tf.OnSubmit = [&] { ++submits; };
    tf.Editor.Focus();
    auto frame = [&](Context& ctx) { return tf.Layout(ctx, th); };
    h.Frame(frame);
    h.fr.Type("  two words  ");
    h.fr.Key(gui::kKeyEnter);
    h.Frame(frame);
    EXPECT_EQ(submits, c.wantSubmits);
    EXPECT_EQ(tf.Text(), c.wantText);
    // A further frame without input must not submit again: an event counts only in the frame that
    // takes it.
    h.Frame(frame);
    EXPECT_EQ(submits, c.wantSubmits);
  }
}

TEST(TextFieldTest, LeadingAndTrailingSitInsideTheFrame) {
  const Theme th = KitTheme(false);
  Harness h;
  TextField tf;
  tf.Editor.SingleLine = true;
  tf.Editor.SetText("0612345678");
  // Two colours used nowhere else in the field, so FillsOf finds exactly one fill for each widget.
  const Color lead = gui::Rgb(0x112233), trail = gui::Rgb(0x445566);
  tf.Leading = [&](Context& c) {
    gui::FillShape(*c.Ops, lead, gui::RectShape(gui::Rect{{0, 0}, {80, 40}}));
    return Dimensions{{80, 40}, 0};
  };
  tf.Trailing = [&](Context& c) {
    gui::FillShape(*c.Ops, trail, gui::RectShape(gui::Rect{{0, 0}, {30, 30}}));
    return Dimensions{{30, 30}, 0};
  };
  h.Frame([&](Context& ctx) { return tf.Layout(ctx, th); });
  const auto l = h.fr.FillsOf(lead);
  const auto t = h.fr.FillsOf(trail);
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(l[0].Bounds.Min.X, 8);        // 4 dp in
  EXPECT_EQ(t[0].Bounds.Max.X, 800 - 8);  // 4 dp from the right edge
  const auto texts = h.fr.Texts();
  const gui::testing::TextRecord* text = FindText(texts, "0612345678");
  ASSERT_NE(text, nullptr);
  // 4 dp of inset, the 80 px widget, then 8 dp before the text, which makes 104 px.
  EXPECT_EQ(text->Bounds.Min.X, 8 + 80 + 16);  // 8 dp after the leading widget
  // Both widgets centred on the editor's line.
  const float mid = (text->Bounds.Min.Y + text->Bounds.Max.Y) / 2;
  EXPECT_NEAR((l[0].Bounds.Min.Y + l[0].Bounds.Max.Y) / 2, mid, 14);
  // The widgets are 40 and 30 px high, so equal middles show that they are centred and not merely
  // aligned at the top.
  EXPECT_NEAR((l[0].Bounds.Min.Y + l[0].Bounds.Max.Y) / 2,
              (t[0].Bounds.Min.Y + t[0].Bounds.Max.Y) / 2, 1);
}

// A 6-cell code input 400 dp wide at 1 px a dp.
struct CodeHarness {
  FrameRunner fr{{400, 300}};
  Theme th = KitTheme(false);
  CodeInput in;
  int submits = 0;

  CodeHarness() {
    // The callback holds this harness's address, so a harness must stay where it was built.
    in.OnSubmit = [this] { ++submits; };
    in.Editor.Focus();
    // Lets the focus settle, so that the first Type of a test already reaches the editor.
    Frame();
  }
  Dimensions Frame() {
    return fr.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      return in.Layout(ctx, th);
    });
  }
  // The whole string goes in before one frame, as a paste would; a test that wants separate
  // keystrokes calls this once per character.
  void Type(std::string_view s) {
    fr.Type(s);
    Frame();
  }
  void Key(std::string_view k) {
    fr.Key(k);
    Frame();
  }
  // The border colour of each cell, left to right: the fills that span a
  // whole cell.
  std::vector<Color> CellBorders() {
    std::vector<Color> out;
    for (const auto& f : fr.Fills()) {
      // There is no label, so the cells start at the top. A border's bounds begin at 0 there and
      // the fill inside it at 1, which leaves one entry per cell.
      if (std::round(f.Bounds.Min.Y) == 0) out.push_back(f.Color);
    }
    return out;
  }
};

TEST(CodeInputTest, SubmitsOncePerDistinctCompleteCode) {
  CodeHarness h;
  EXPECT_EQ(h.in.Length, 6);
  EXPECT_EQ(h.in.Editor.MaxLen, 6);
  // The steps share one harness and build on each other, so each count is a running total and the
  // order matters.
  struct Step {
    const char* what;
    std::function<void(CodeHarness&)> act;
    int submits;
    const char* text;
  } steps[] = {
      {"five typed",
       [](CodeHarness& c) {
         // One frame per character, so the code is checked at each length from one to five and
         // none of them may submit.
         for (char ch : std::string("ab3d5")) c.Type(std::string(1, ch));
       },
       0, "ab3d5"},
      {"the sixth", [](CodeHarness& c) { c.Type("f"); }, 1, "ab3d5f"},
      {"a seventh is refused", [](CodeHarness& c) { c.Type("g"); }, 1, "ab3d5f"},
      {"the same code again",
       [](CodeHarness& c) {
         // Deleting leaves five characters, which submit nothing and don't change the remembered
         // code; typing the same sixth one completes a code equal to it, and the count stays at 1.
         c.Key(gui::kKeyBack);
         c.Type("f");
       },
       1, "ab3d5f"},
      {"Enter submits anyway", [](CodeHarness& c) { c.Key(gui::kKeyEnter); }, 2, "ab3d5f"},
      {"another code",
       [](CodeHarness& c) {
         c.Key(gui::kKeyBack);
         c.Type("x");
       },
       3, "ab3d5x"},
      {"after Clear the same code",
       [](CodeHarness& c) {
         c.in.Error = "Wrong code";
         // Forgetting the last submitted code is what lets the same one count again below; the
         // Error set just before must go as well.
         c.in.Clear();
         c.Frame();
         c.Type("ab3d5x");
       },
       4, "ab3d5x"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(h);
    EXPECT_EQ(h.submits, s.submits);
    EXPECT_EQ(h.in.Text(), s.text);
  }
  EXPECT_TRUE(h.in.Error.empty());
  // Cells show the code upper-cased; the text keeps what was typed.
  std::string cells;
  // Texts are recorded in drawing order, left to right, so joining them gives the row as read.
  for (const auto& t : h.fr.Texts()) cells += t.Text;
  EXPECT_EQ(cells, "AB3D5X");
}

TEST(CodeInputTest, CountsCodePointsAndCutsPastes) {
  // The last case is five characters of two bytes each: counted in bytes it would be past six, and
  // in code points it is one short. Its ß has no single upper-case code point to map to and stays
  // as it is.
  struct Case {
    const char* what;
    std::string typed;
    int submits;
    std::string text;
    std::string cells;
  } cases[] = {
      {"a diacritic: six code points in seven bytes", "caf\u00e9 1", 1, "caf\u00e9 1",
       "CAF\u00c9 1"},
      {"a paste of eight keeps six", "12345678", 1, "123456", "123456"},
      {"five is not enough", "\u00df\u00e7\u00f1\u00f8\u0101", 0, "\u00df\u00e7\u00f1\u00f8\u0101",
       "\u00df\u00c7\u00d1\u00d8\u0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CodeHarness h;
    h.Type(c.typed);
    EXPECT_EQ(h.submits, c.submits);
    EXPECT_EQ(h.in.Text(), c.text);
    std::string cells;
    for (const auto& t : h.fr.Texts()) cells += t.Text;
    EXPECT_EQ(cells, c.cells);
  }
}

TEST(CodeInputTest, DisabledStopsOnlyTheAutomaticSubmission) {
  CodeHarness h;
  h.in.Disabled = true;
  h.Type("abc");
  // Only three characters are in, so this also shows that Enter doesn't wait for a complete code.
  h.Key(gui::kKeyEnter);
  EXPECT_EQ(h.submits, 1);
  h.Type("def");
  EXPECT_EQ(h.in.Text(), "abcdef");
  // The code is complete here, and the count stays at 1 because Disabled holds the automatic
  // submission back.
  EXPECT_EQ(h.submits, 1);
  h.Key(gui::kKeyEnter);
  EXPECT_EQ(h.submits, 2);
  // Enabled again, the complete code was never auto-submitted: the next
  // change of it submits.
  h.in.Disabled = false;
  h.Key(gui::kKeyBack);
  h.Type("f");
  // The submission by Enter wasn't remembered as the last code, so completing the same text again
  // goes through.
  EXPECT_EQ(h.submits, 3);
}

TEST(CodeInputTest, CellColoursMarkTheNextCell) {
  const Color border = gui::Rgb(0xDCD8EC);
  // The highlight sits at the index equal to the number of characters typed, even among error
  // cells, and a full code has none.
  struct Case {
    const char* what;
    std::string typed;
    bool error;
    std::vector<Color> want;
  } cases[] = {
      {"empty", "", false, {Accent, border, border, border, border, border}},
      {"error, two typed", "ab", true, {Danger, Danger, Accent, Danger, Danger, Danger}},
      {"complete", "abcdef", false, {border, border, border, border, border, border}},
      {"complete with error", "abcdef", true, {Danger, Danger, Danger, Danger, Danger, Danger}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CodeHarness h;
    if (c.error) h.in.Error = "Invalid code";
    // A complete code must also be fine with no callback set.
    h.in.OnSubmit = nullptr;
    if (!c.typed.empty()) h.Type(c.typed);
    h.Frame();
    EXPECT_EQ(h.CellBorders(), c.want);
    // One inner fill per cell, in the tint that goes with the look.
    const auto fills = h.fr.FillsOf(c.error ? MulAlpha(Danger, 10) : gui::Rgb(0xECEAF6));
    EXPECT_EQ(fills.size(), 6u);
  }
}

// A code step that opens takes the keys at once, also when it comes back
// after frames without it; its highlighted cell means it has the focus.
TEST(CodeInputTest, TakesTheKeysAsSoonAsItIsShown) {
  FrameRunner fr{{400, 300}};
  Theme th = KitTheme(false);
  CodeInput in;
  gui::Editor other;
  other.SingleLine = true;
  bool shown = true;
  auto frame = [&] {
    fr.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      if (!shown) {
        // Stands in for another step: only the other editor is laid out, so the code input misses
        // the frame.
        EditorStyle st = DefaultEditorStyle(th, other, "");
        return st.Layout(ctx);
      }
      return in.Layout(ctx, th);
    });
  };
  auto firstBorder = [&]() -> std::optional<Color> {
    for (const auto& f : fr.Fills()) {
      // The first fill at the top is the first cell's border, as cells are drawn left to right,
      // each border before its fill.
      if (std::round(f.Bounds.Min.Y) == 0) return f.Color;
    }
    return std::nullopt;
  };
  frame();
  EXPECT_EQ(firstBorder(), Accent);
  // Nothing here asked for the focus; the first Layout must have taken it.
  fr.Type("12");
  frame();
  EXPECT_EQ(in.Text(), "12");

  // Another step with its own field, then the code again.
  shown = false;
  other.Focus();
  frame();
  // Two frames without the code input put its next layout three frames after its last, past the
  // one-frame step that counts as uninterrupted.
  frame();
  shown = true;
  in.Clear();
  frame();
  fr.Type("3");
  frame();
  EXPECT_EQ(in.Text(), "3");

  // Without the focus no cell is highlighted.
  fr.Input().RequestFocus(nullptr);
  frame();
  EXPECT_NE(firstBorder(), Accent);
}

TEST(CodeInputTest, CellGeometry) {
  struct Case {
    int width;
    int length;
    float cellW;
    float cellH;
  } cases[] = {
      {400, 6, 58, 58}, {800, 6, 125, 64}, {400, 4, 92, 64}, {40, 6, 0, 0}, {0, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " wide, " << c.length << " cells");
    // The window itself is kept at least 1 px wide; the width under test, zero included, is set
    // through the constraints below.
    FrameRunner fr({std::max(c.width, 1), 200});
    CodeInput in;
    in.Length = c.length;
    in.Editor.SetText("ab");
    const Theme th = KitTheme(false);
    Dimensions d = fr.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      ctx.Constraints.Max.X = c.width;
      return in.Layout(ctx, th);
    });
    EXPECT_GE(d.Size.X, 0);
    EXPECT_EQ(d.Size.Y, int(c.cellH));
    // Cells of no size paint nothing, so there is nothing more to measure.
    if (c.cellW == 0) continue;
    std::vector<RectF> cells;
    for (const auto& f : fr.Fills()) {
      // A cell's border has the full 10 px radius and the fill inside it 9, so this picks one
      // rectangle per cell.
      if (f.Radii[0] == 10) cells.push_back(f.Bounds);
    }
    ASSERT_EQ(cells.size(), std::size_t(c.length));
    for (int i = 0; i < c.length; ++i) {
      EXPECT_EQ(cells[std::size_t(i)].Min.X, float(i) * (c.cellW + 10));
      EXPECT_EQ(cells[std::size_t(i)].Dx(), c.cellW);
      EXPECT_EQ(cells[std::size_t(i)].Dy(), c.cellH);
    }
    // The characters are centred in their cells, 34 sp semibold.
    const auto texts = fr.Texts();
    // One text per character: the hidden editor must add no third.
    ASSERT_EQ(texts.size(), 2u);
    // For six cells in 400 px the second one starts at 68, so its character is centred on 97.
    EXPECT_NEAR((texts[1].Bounds.Min.X + texts[1].Bounds.Max.X) / 2, c.cellW + 10 + c.cellW / 2, 1);
    EXPECT_EQ(texts[1].Text, "B");
    EXPECT_EQ(texts[1].PixelSize, 34);
    EXPECT_EQ(texts[1].Weight, 600);
    EXPECT_EQ(texts[1].Families.front(), "Schibsted Grotesk");
    // The invisible editor covers the row and takes the focus.
    bool editorArea = false;
    for (const auto& a : fr.Areas()) {
      // The editor's own address is its input tag.
      if (a.Tag == &in.Editor) {
        editorArea = true;
        EXPECT_EQ(a.Bounds.Dx(), d.Size.X);
        EXPECT_EQ(a.Bounds.Dy(), d.Size.Y);
      }
    }
    EXPECT_TRUE(editorArea);
  }
}

}  // namespace
}  // namespace viza::ui::components::text_field_test
