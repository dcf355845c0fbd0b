/*
 * Shapes text with the program's embedded fonts and checks the outcome: which face each run took,
 * line breaks, sizes, caret places, cache behaviour, styles and painted pixels. Tests of shaping
 * alone share the Shaper behind Faces(), whose cache and shape count therefore carry over from
 * test to test. Tests that need exact counts or a cache limit make their own Shaper, and the label
 * test compares the shared count before and after a frame. Label and paint tests go one level up:
 * FrameRunner runs a frame function, then gives back the texts drawn or an image.
 */
#include "internal/ui/gui/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::gui::text_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// One shaper over the program's faces for the whole binary: registering
// 18 faces per test would only slow the suite.
Shaper& Faces() {
  // The lambda runs on the first call only, so the GUI application is in place before any face is
  // registered, and every later caller gets the same shaper.
  static std::shared_ptr<Shaper> shaper = [] {
    testing::EnsureGuiApplication();
    std::vector<FontFace> faces = EmbeddedFaces();
    auto s = Shaper::New(faces);
    EXPECT_THAT(s, IsOk());
    return std::move(s).value();
  }();
  return *shaper;
}

// The positions matter beyond this test: DamagedFaceNamesItselfAndFreeTypesError spoils faces[15]
// and expects Noto Sans Symbols 2 in the message. Reordering the faces means changing both tests.
TEST(EmbeddedFacesTest, EighteenFacesInLoadingOrder) {
  std::vector<FontFace> faces = EmbeddedFaces();
  ASSERT_EQ(faces.size(), 18u);
  EXPECT_EQ(faces[0].Name, "Public Sans Regular");
  EXPECT_EQ(faces[15].Name, "Noto Sans Symbols 2");
  EXPECT_EQ(faces[17].Name, "Noto Emoji");
  for (const FontFace& f : faces) {
    SCOPED_TRACE(f.Name);
    EXPECT_GT(f.Data.size(), 10'000u);
  }
}

// Eighteen faces fold into eight families, since the weights of a family share its name. The names
// listed are the fonts' own, so the face loaded as "Noto Sans Symbols 2" appears as "Noto Sans
// Symbols2".
TEST(ShaperTest, LoadsOnlyTheEmbeddedFamilies) {
  EXPECT_THAT(
      Faces().Families(),
      ElementsAre("Public Sans", "Schibsted Grotesk", "JetBrains Mono", "Noto Sans",
                  "Noto Sans Symbols", "Noto Sans Symbols2", "Noto Sans Math", "Noto Emoji"));
}

// A list is split at commas, names match whatever their case or spacing, unknown names drop out,
// and the rest keep the order of the list. So "Arial, Noto Emoji, Helvetica" leaves just Noto
// Emoji, and an empty list resolves to nothing.
TEST(ShaperTest, ResolvesListsIgnoringBlanksAndCase) {
  struct Case {
    std::string List;
    std::vector<std::string> Want;
  } cases[] = {
      {"Noto Sans Symbols 2", {"Noto Sans Symbols2"}},
      {"public sans,JETBRAINS MONO", {"Public Sans", "JetBrains Mono"}},
      {"Arial, Noto Emoji, Helvetica", {"Noto Emoji"}},
      {"", {}},
      {std::string(kDisplayFace),
       {"Schibsted Grotesk", "Noto Sans", "Noto Sans Symbols", "Noto Sans Symbols2",
        "Noto Sans Math", "Noto Emoji"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List);
    EXPECT_EQ(Faces().Resolve(c.List), c.Want);
  }
}

TEST(ShaperTest, FallsBackAlongTheListAndNeverToTheSystem) {
  struct Case {
    std::string Text;
    std::string Family;
    bool Missing;
  } cases[] = {
      {"A", "Schibsted Grotesk", false},
      {"\U0001D538", "Noto Sans Math", false},
      {"\U0001F600", "Noto Emoji", false},
      {"\u26A0", "Noto Sans Symbols2", false},
      // No face has it: the first face's missing glyph.
      {"\u4E2D", "Schibsted Grotesk", true},
  };
  TextStyle style;
  style.Typeface = std::string(kDisplayFace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TextRef t = Faces().Layout(c.Text, style, 0, Metric{});
    std::vector<GlyphRunInfo> runs = t->Runs();
    // Every case is a single code point, so it must come out as one run in one family.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Family, c.Family);
    ASSERT_FALSE(runs[0].Glyphs.empty());
    // Glyph 0 is a font's missing glyph. Comparing both ways also proves that the found characters
    // did not come out as an empty box from the expected family.
    EXPECT_EQ(runs[0].Glyphs[0] == 0, c.Missing);
  }
}

// The family alone would not tell Medium from Bold, so the run's style name is checked as well: it
// shows which of the family's faces was chosen for the weight.
TEST(ShaperTest, WeightsPickTheirOwnFace) {
  struct Case {
    std::string_view List;
    int Weight;
    std::string Family;
    std::string Style;
  } cases[] = {
      {kBodyFace, 400, "Public Sans", "Regular"},
      {kBodyFace, 500, "Public Sans", "Medium"},
      {kBodyFace, 600, "Public Sans", "SemiBold"},
      {kBodyFace, 700, "Public Sans", "Bold"},
      {kDisplayFace, 800, "Schibsted Grotesk", "ExtraBold"},
      {kMonoFace, 600, "JetBrains Mono", "SemiBold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Family << " " << c.Weight);
    TextStyle style;
    style.Typeface = std::string(c.List);
    style.Weight = c.Weight;
    std::vector<GlyphRunInfo> runs = Faces().Layout("Total", style, 0, Metric{})->Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Family, c.Family);
    EXPECT_EQ(runs[0].Style, c.Style);
  }
}

TEST(ShaperTest, TextNamingNoFaceUsesTheBodyList) {
  TextRef t = Faces().Layout("Hello", TextStyle{}, 0, Metric{});
  ASSERT_FALSE(t->Runs().empty());
  EXPECT_EQ(t->Runs()[0].Family, "Public Sans");
}

TEST(ShaperTest, BadInputShapesWithoutHarm) {
  TextStyle style;
  style.Size = 14;
  // Spaces at 100, 200 and so on up to 9,900 leave words of about 100 letters. At size 14 such a
  // word is far wider than 300 pixels, so the shaper has to break inside words to keep to the
  // width.
  std::string big(10'000, 'x');
  for (int i = 100; i < 10'000; i += 100) big[std::size_t(i)] = ' ';
  struct Case {
    std::string Name;
    std::string Text;
    int Width;
  } cases[] = {
      {"invalid UTF-8",
       "ab\xff\xfe"
       "cd\xc3",
       0},
      {"empty", "", 0},
      {"empty in a width", "", 100},
      {"zero width", "some words here", 0},
      {"10,000 characters", big, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TextRef t = Faces().Layout(c.Text, style, c.Width, Metric{});
    // Even empty text must have the height of a line, so a label does not collapse when its text
    // is cleared.
    EXPECT_GT(t->Size().Y, 0);
    // A width of 0 means no limit, so there is nothing to compare the text's width with.
    if (c.Width > 0) {
      EXPECT_LE(t->Size().X, c.Width);
    }
    EXPECT_GE(t->BaselineFromBottom(), 0);
  }
  // One invalid byte becomes one U+FFFD and the letters around it survive. The literal is split
  // because "\xffc" would be read as a single hex escape.
  EXPECT_EQ(Faces()
                .Layout("ab\xff"
                        "c",
                        style, 0, Metric{})
                ->Text(),
            "ab\uFFFDc");
  EXPECT_GT(Faces().Layout(big, style, 300, Metric{})->LineCount(), 50);
}

TEST(ShaperTest, BreaksLinesAndCutsWithAnEllipsis) {
  TextStyle style;
  style.Size = 14;
  const std::string text = "The quick brown fox jumps over the lazy dog again and again";
  TextRef wrapped = Faces().Layout(text, style, 120, Metric{});
  EXPECT_GT(wrapped->LineCount(), 2);
  EXPECT_FALSE(wrapped->Truncated());

  struct Case {
    int MaxLines;
    int Width;
  } cases[] = {{1, 120}, {2, 120}, {1, 0}};
  // The first two cases cut text that wraps. The third has no width and so cannot wrap; there the
  // line feed makes the second line that MaxLines drops.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.MaxLines << " lines in " << c.Width);
    style.MaxLines = c.MaxLines;
    std::string multi = c.Width == 0 ? "first line\nsecond line" : text;
    TextRef t = Faces().Layout(multi, style, c.Width, Metric{});
    EXPECT_TRUE(t->Truncated());
    EXPECT_EQ(t->LineCount(), c.MaxLines);
    EXPECT_THAT(t->Text(), EndsWith("\u2026"));
    if (c.Width > 0) {
      EXPECT_LE(t->Size().X, c.Width);
    }
  }
  // The limit alone must not mark a text as cut: "short" fits on its one line and keeps its
  // ending.
  style.MaxLines = 1;
  EXPECT_FALSE(Faces().Layout("short", style, 120, Metric{})->Truncated());
}

TEST(ShaperTest, SizesFollowTheMetric) {
  TextStyle style;
  style.Size = 14;
  TextRef one = Faces().Layout("Total", style, 0, Metric{1, 1});
  TextRef two = Faces().Layout("Total", style, 0, Metric{2, 2});
  EXPECT_EQ(one->PixelSize(), 14);
  EXPECT_EQ(two->PixelSize(), 28);
  // Widths need not double exactly, because glyph advances may be rounded at each pixel size; two
  // pixels of slack allow for that.
  EXPECT_NEAR(two->Size().X, 2 * one->Size().X, 2);
}

// The emoji takes two UTF-16 units, as Qt counts, so a position passed through unconverted would
// put "b" at 3 instead of 2 and fail here.
TEST(ShaperTest, CaretsAndSelections) {
  TextStyle style;
  TextRef t = Faces().Layout("a\U0001F600b", style, 0, Metric{});
  // Code points, not UTF-16 units: three of them, four caret places.
  RectF c0 = t->CaretAt(0), c1 = t->CaretAt(1), c2 = t->CaretAt(2), c3 = t->CaretAt(3);
  EXPECT_LT(c0.Min.X, c1.Min.X);
  EXPECT_LT(c1.Min.X, c2.Min.X);
  EXPECT_LT(c2.Min.X, c3.Min.X);
  // Points beyond either end clamp to the last or first caret place. Between two places the nearer
  // one wins: one pixel past the middle of the emoji gives 2.
  EXPECT_EQ(t->PositionAt({c3.Min.X + 50, 1}), 3);
  EXPECT_EQ(t->PositionAt({-5, 1}), 0);
  EXPECT_EQ(t->PositionAt({(c1.Min.X + c2.Min.X) / 2 + 1, 1}), 2);
  // Selecting from 1 to 2 covers just the emoji, so the rectangle runs from caret 1 to caret 2. An
  // empty range gives no rectangle at all.
  std::vector<RectF> sel = t->SelectionRects(1, 2);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_FLOAT_EQ(sel[0].Min.X, c1.Min.X);
  EXPECT_FLOAT_EQ(sel[0].Max.X, c2.Min.X);
  EXPECT_TRUE(t->SelectionRects(2, 2).empty());
}

// A clock's text shaped anew every second leaves no trail: what was not
// asked for within the idle limit goes when the next layout is made, and
// what a frame still draws stays however often the clock ticks.
TEST(ShaperTest, CacheDropsLayoutsLeftIdlePastTheLimit) {
  testing::EnsureGuiApplication();
  std::vector<FontFace> faces = EmbeddedFaces();
  // The shaper reads this variable by reference through Now, so the test moves time by adding to
  // it. It is declared before the shaper and so outlives it.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto made = Shaper::New(std::span(faces).first(1),
                          {.CacheIdleLimit = std::chrono::seconds(60), .Now = [&] { return now; }});
  ASSERT_THAT(made, IsOk());
  Shaper& s = **made;
  TextStyle style;
  Metric m;
  s.Layout("Total", style, 0, m);
  for (int sec = 0; sec < 600; ++sec) {
    now += std::chrono::seconds(1);
    s.Layout("Total", style, 0, m);
    s.Layout("WAITING " + std::to_string(sec) + "s", style, 0, m);
  }
  // With a limit of 60 seconds, the texts asked for 0 to 60 seconds ago may remain: 61 clock
  // texts, and "Total" makes 62.
  EXPECT_LE(s.CacheSize(), 62u) << "the last minute's clock texts and the steady one";
  const std::uint64_t shaped = s.ShapeCount();
  s.Layout("Total", style, 0, m);
  EXPECT_EQ(s.ShapeCount(), shaped) << "a text drawn every frame stays cached";
  s.Layout("WAITING 0s", style, 0, m);
  EXPECT_EQ(s.ShapeCount(), shaped + 1) << "one idle for ten minutes was dropped";
  s.Layout("WAITING 599s", style, 0, m);
  EXPECT_EQ(s.ShapeCount(), shaped + 1) << "the current one is kept";
}

TEST(ShaperTest, CacheKeepsRecentLayoutsAndDropsTheOldest) {
  testing::EnsureGuiApplication();
  std::vector<FontFace> faces = EmbeddedFaces();
  // With room for two, the steps run as follows: a and b are shaped, a is found again, c pushes
  // out b, a is still there (count 3), and b must be shaped anew (count 4), which pushes out c.
  auto made = Shaper::New(std::span(faces).first(1), {.CacheCapacity = 2});
  ASSERT_THAT(made, IsOk());
  Shaper& s = **made;
  TextStyle style;
  Metric m;
  s.Layout("a", style, 0, m);
  s.Layout("b", style, 0, m);
  s.Layout("a", style, 0, m);  // a is now the most recent
  EXPECT_EQ(s.ShapeCount(), 2u);
  s.Layout("c", style, 0, m);  // drops b
  EXPECT_EQ(s.CacheSize(), 2u);
  s.Layout("a", style, 0, m);
  EXPECT_EQ(s.ShapeCount(), 3u);
  s.Layout("b", style, 0, m);
  EXPECT_EQ(s.ShapeCount(), 4u);

  // Colour is drawn, not shaped; width, size, weight, metric and typeface
  // are shaped, and a typeface is known by its text, not its string.
  struct Case {
    std::string Name;
    TextStyle Style;
    int Width;
    Metric M;
    bool Shapes;
  };
  TextStyle red = style, bold = style, big = style, mono = style, body = style;
  red.Color = Color{255, 0, 0, 255};
  bold.Weight = 700;
  big.Size = 30;
  mono.Typeface = std::string(kMonoFace);
  body.Typeface = std::string(kBodyFace);
  // Puts the body typeface in the cache for the second row below, which expects to find it. That
  // row stands before the rows that shape, since they could push it out of the two places.
  s.Layout("b", body, 0, m);
  const Case cases[] = {
      {"colour", red, 0, m, false},
      {"the same typeface again", TextStyle(body), 0, m, false},
      {"typeface", mono, 0, m, true},
      {"width", style, 50, m, true},
      {"weight", bold, 0, m, true},
      {"size", big, 0, m, true},
      {"metric", style, 0, Metric{2, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Makes the plain layout present and most recent before each row, so the count taken next
    // measures only the varied call and no row depends on what an earlier one left behind.
    s.Layout("b", style, 0, m);
    std::uint64_t before = s.ShapeCount();
    s.Layout("b", c.Style, c.Width, c.M);
    EXPECT_EQ(s.ShapeCount() - before, c.Shapes ? 1u : 0u);
  }
}

TEST(ShaperTest, DamagedFaceNamesItselfAndFreeTypesError) {
  testing::EnsureGuiApplication();
  std::vector<FontFace> faces = EmbeddedFaces();
  const std::vector<std::uint8_t> junk(4096, 0x5A);
  // Bytes that are no font and no bytes at all fail differently in FreeType. Both messages must
  // name the face, so that one bad font among eighteen can be found.
  faces[15].Data = junk;
  EXPECT_THAT(Shaper::New(faces),
              HasErrorText("parse Noto Sans Symbols 2 font: unknown file format"));
  faces[15].Data = {};
  EXPECT_THAT(Shaper::New(faces),
              HasErrorText("parse Noto Sans Symbols 2 font: invalid stream operation"));

  faces[15].Data = junk;
  auto partial = Shaper::New(faces, {.SkipBroken = true});
  ASSERT_THAT(partial, IsOk());
  // The damaged face is the only one of its family, so skipping it leaves seven of the eight
  // families and its name resolves to nothing.
  EXPECT_EQ((*partial)->Families().size(), 7u);
  EXPECT_TRUE((*partial)->Resolve("Noto Sans Symbols 2").empty());
}

TEST(LabelTest, SecondIdenticalFrameShapesNothing) {
  Shaper& s = Faces();
  Theme th;
  testing::FrameRunner fr({400, 300});
  auto frame = [&](Context& ctx) {
    Label(ctx, s, Body2(th), "Receipt printer");
    Label(ctx, s, Caption(th), "Ready");
    return Dimensions{ctx.Constraints.Max, 0};
  };
  fr.Frame(frame);
  // The shaper is shared with other tests, so only the difference between the frames means
  // anything, not the count itself.
  const std::uint64_t after1 = s.ShapeCount();
  fr.Frame(frame);
  EXPECT_EQ(s.ShapeCount(), after1);
  std::vector<testing::TextRecord> texts = fr.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text, "Receipt printer");
  EXPECT_EQ(texts[0].PixelSize, 14);
  EXPECT_EQ(texts[1].PixelSize, 12);
  EXPECT_EQ(texts[0].Families, std::vector<std::string>{"Public Sans"});
}

TEST(LabelTest, GivesSizeAndBaseline) {
  Shaper& s = Faces();
  Theme th;
  testing::FrameRunner fr({400, 300});
  Dimensions d;
  fr.Frame([&](Context& ctx) {
    // Without a minimum the label keeps its natural size. The width limit stays at the frame's
    // 400, which is why the layout compared below is also made for 400.
    ctx.Constraints.Min = {0, 0};
    d = Label(ctx, s, Body1(th), "Hello");
    return d;
  });
  TextRef t = s.Layout("Hello", Body1(th), 400, Metric{});
  EXPECT_EQ(d.Size, t->Size());
  // The baseline is measured up from the bottom edge: the height less the ascent. It therefore
  // lies in the lower half.
  EXPECT_GT(d.Baseline, 0);
  EXPECT_LT(d.Baseline, d.Size.Y / 2);
  EXPECT_EQ(d.Baseline, t->Size().Y - t->Ascent());
}

TEST(ThemeTest, StyleScaleFollowsTheTextSize) {
  Theme th;
  struct Case {
    std::string Name;
    TextStyle (*Style)(const Theme&);
    float Sp;
  } cases[] = {{"H3", H3, 48},       {"H4", H4, 34},       {"H5", H5, 24},          {"H6", H6, 20},
               {"Body1", Body1, 16}, {"Body2", Body2, 14}, {"Caption", Caption, 12}};
  // Each style is checked at two theme sizes, so a fixed size cannot pass: H3 gives 48 at 16 and
  // must give 96 at 32.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    th.TextSize = 16;
    EXPECT_FLOAT_EQ(c.Style(th).Size, c.Sp);
    th.TextSize = 32;
    EXPECT_FLOAT_EQ(c.Style(th).Size, 2 * c.Sp);
    EXPECT_EQ(c.Style(th).Color, th.Fg);
  }
}

TEST(PaintTextTest, InkLandsWhereTheTextIs) {
  Shaper& s = Faces();
  testing::FrameRunner fr({200, 60});
  TextStyle style;
  style.Size = 30;
  style.Weight = 800;
  style.Color = Color{255, 0, 0, 255};
  fr.Frame([&](Context& ctx) {
    // Full blocks and heavy capitals give large solid areas, so the count does not hinge on how
    // glyph edges are smoothed.
    Label(ctx, s, style, "\u2588\u2588\u2588 MMM");
    return Dimensions{ctx.Constraints.Max, 0};
  });
  base::Image img = fr.Paint(Color{255, 255, 255, 255});
  int red = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      std::uint32_t px = img.At(x, y);
      // Red is the top byte, then green, then blue. The white background fails on green and blue,
      // and so do edge pixels blended strongly with it.
      if ((px >> 24) > 200 && ((px >> 16) & 0xFF) < 60 && ((px >> 8) & 0xFF) < 60) ++red;
    }
  }
  EXPECT_GT(red, 200);
}

}  // namespace
}  // namespace viza::ui::gui::text_test
