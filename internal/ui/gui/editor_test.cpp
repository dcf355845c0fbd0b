/*
 * Drives a text editor through headless frames and checks its text, caret, events and what it
 * draws. Input is queued on the frame runner first and takes effect in the next frame, so the
 * tests read the editor only after running one. Tests that type or press keys focus the editor
 * beforehand. Events come from Update, which has to run before Layout in the same frame. One
 * shaper serves all the tests, while the editor, runner and clipboard are made anew for each test
 * or case.
 */
#include "internal/ui/gui/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::editor_test {
namespace {

using namespace std::chrono_literals;

// Built on first use and then kept for the whole run. The GUI application is ensured before the
// faces are loaded and the shaper is made. Counters on the shaper run on from test to test, so
// compare them only as differences.
Shaper& Faces() {
  static std::shared_ptr<Shaper> shaper = [] {
    testing::EnsureGuiApplication();
    std::vector<FontFace> faces = EmbeddedFaces();
    return std::move(Shaper::New(faces)).value();
  }();
  return *shaper;
}

// Keeps clipboard text in memory, apart from the desktop's own. The text is public so that a test
// can seed a paste and read back what a cut wrote.
class MemoryClipboard final : public Clipboard {
 public:
  std::string ReadText() override { return text; }
  void WriteText(std::string_view t) override { text = std::string(t); }
  std::string text;
};

// Three distinct colours let the tests tell fills apart: the caret is filled in the ink colour and
// the selection in kSel.
constexpr Color kInk{20, 20, 20, 255};
constexpr Color kHint{120, 120, 120, 255};
constexpr Color kSel{100, 100, 255, 80};

// An editor in a frame of its own; each Frame returns the events of that
// frame, taken before Layout as a screen would.
struct EditorFixture {
  explicit EditorFixture(Point size = {300, 200}) : fr(size) {}
  Editor ed;
  TextStyle style = [] {
    TextStyle s;
    s.Size = 16;
    s.Color = kInk;
    return s;
  }();
  std::string hint = "Code";
  Color hintColor = kHint;
  Color selColor = kSel;
  testing::FrameRunner fr;
  Dimensions dims;

  // Update takes the input queued since the last frame, then Layout draws the result. The zero
  // minimum leaves the editor free to be smaller than the frame.
  std::vector<EditorEvent> Frame() {
    std::vector<EditorEvent> got;
    dims = fr.Frame([&](Context& ctx) {
      got = ed.Update(ctx, Faces(), style);
      ctx.Constraints.Min = {0, 0};
      return ed.Layout(ctx, Faces(), style, hint, hintColor, selColor);
    });
    return got;
  }
  // The focus request needs a frame to take effect, so one is run here and its events are
  // discarded.
  void Focused() {
    ed.Focus();
    Frame();
    ASSERT_TRUE(ed.Focused());
  }
};

// Reduces events to their kinds, so a comparison checks both their number and their order.
std::vector<EditorEventKind> Kinds(const std::vector<EditorEvent>& evs) {
  std::vector<EditorEventKind> out;
  for (const EditorEvent& e : evs) out.push_back(e.Kind);
  return out;
}

TEST(EditorTest, FourDigitFieldRefusesAFifthDigitALetterAndAMinus) {
  EditorFixture f;
  f.ed.SingleLine = true;
  f.ed.MaxLen = 4;
  f.ed.Filter = "0123456789";
  f.Focused();
  f.fr.Type("12");
  f.fr.Type("34");
  // Two inputs within one frame stay two changes; they are not merged into one.
  EXPECT_EQ(Kinds(f.Frame()), (std::vector{EditorEventKind::kChange, EditorEventKind::kChange}));
  // The field is full at 1234, and a refused input must give no event as well as leave the text
  // alone.
  for (std::string_view refused : {"5", "a", "-"}) {
    SCOPED_TRACE(refused);
    f.fr.Type(refused);
    EXPECT_TRUE(f.Frame().empty());
    EXPECT_EQ(f.ed.Text(), "1234");
  }
}

TEST(EditorTest, CodeAndEnterInOneFrameGiveAChangeThenASubmit) {
  EditorFixture f;
  f.ed.SingleLine = true;
  f.ed.Submit = true;
  f.Focused();
  f.fr.Type("4006381333931");
  f.fr.Key(kKeyEnter);
  std::vector<EditorEvent> evs = f.Frame();
  // The change has to come before the submit, and both carry the whole text, so a screen that
  // handles only the submit still gets the code.
  ASSERT_EQ(Kinds(evs), (std::vector{EditorEventKind::kChange, EditorEventKind::kSubmit}));
  EXPECT_EQ(evs[0].Text, "4006381333931");
  EXPECT_EQ(evs[1].Text, "4006381333931");
  // Events not taken before Layout are gone after it.
  f.fr.Type("7");
  // Layout runs here without an Update before it, which the fixture's Frame never does.
  f.fr.Frame([&](Context& ctx) { return f.ed.Layout(ctx, Faces(), f.style, "", kHint, kSel); });
  EXPECT_TRUE(f.Frame().empty());
}

TEST(EditorTest, PasteIsFilteredAndCutAtACodePoint) {
  struct Case {
    std::string Name;
    // Counted in code points, not bytes: with 3, the paste keeps "a", the four-byte emoji and "b".
    // Zero means no limit.
    int MaxLen;
    // The characters let in; an empty filter lets in all but what the single line itself refuses,
    // such as the newline in the last case.
    std::string Filter;
    std::string Start;
    std::string Paste;
    std::string Want;
  } cases[] = {
      {"past the maximum", 3, "", "", "a\U0001F600bcd", "a\U0001F600b"},
      {"filtered characters", 0, "0123456789", "", "12ab-34", "1234"},
      {"full", 2, "", "xy", "z", "xy"},
      {"invalid UTF-8", 0, "", "",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"newline in a single line", 0, "", "", "one\ntwo", "onetwo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EditorFixture f;
    MemoryClipboard clip;
    clip.text = c.Paste;
    f.ed.SingleLine = true;
    f.ed.Clipboard = &clip;
    f.ed.MaxLen = c.MaxLen;
    f.ed.Filter = c.Filter;
    f.ed.SetText(c.Start);
    f.Focused();
    f.fr.Key("V", kModCtrl);
    f.Frame();
    EXPECT_EQ(f.ed.Text(), c.Want);
  }
}

TEST(EditorTest, KeysMoveSelectDeleteAndUseTheClipboard) {
  EditorFixture f;
  MemoryClipboard clip;
  f.ed.Clipboard = &clip;
  f.ed.SetText("hello world");
  f.Focused();
  // Each step starts from the state the one before it left, so the order of the rows matters.
  // Shift+Right twice selects "he", Ctrl+X cuts it, and Ctrl+V later puts it back at 7, moving the
  // caret to 9. Left with everything selected goes to the selection's start, and Back at 0 changes
  // nothing.
  struct Step {
    std::string Key;
    Modifiers Mods;
    std::string Text;
    // The end that moves; the anchor is the end that stays. They are equal when nothing is
    // selected.
    int Caret;
    int Anchor;
  } steps[] = {
      {"Home", kModNone, "hello world", 0, 0},   {"Right", kModShift, "hello world", 1, 0},
      {"Right", kModShift, "hello world", 2, 0}, {"X", kModCtrl, "llo world", 0, 0},
      {"End", kModNone, "llo world", 9, 9},      {"Back", kModNone, "llo worl", 8, 8},
      {"Left", kModNone, "llo worl", 7, 7},      {"Delete", kModNone, "llo wor", 7, 7},
      {"V", kModCtrl, "llo worhe", 9, 9},        {"A", kModCtrl, "llo worhe", 9, 0},
      {"Left", kModNone, "llo worhe", 0, 0},     {"Back", kModNone, "llo worhe", 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Key + " to " + s.Text);
    f.fr.Key(s.Key, s.Mods);
    f.Frame();
    EXPECT_EQ(f.ed.Text(), s.Text);
    EXPECT_EQ(f.ed.CaretStart(), s.Caret);
    EXPECT_EQ(f.ed.CaretEnd(), s.Anchor);
  }
  // Pasting leaves the clipboard as the cut filled it.
  EXPECT_EQ(clip.text, "he");
}

// A letter with its combining mark and an emoji sequence are one character
// to the caret and to delete, never split.
TEST(EditorTest, CaretAndDeleteStepOverWholeCharacters) {
  EditorFixture f;
  // "Z", "e" + U+0301, U+1F44D U+1F3FD, the family U+1F468 ZWJ U+1F469 ZWJ
  // U+1F467, "x": 11 code points in 5 characters.
  const std::string e = "e\xCC\x81";
  const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  f.ed.SetText("Z" + e + thumb + family + "x");
  f.Focused();
  ASSERT_EQ(f.ed.Len(), 11);
  // Positions count code points, so the characters begin at 0, 1, 3, 5 and 10. Right after the
  // Shift+Right stays at 5, because it only collapses the selection to its right end; the next
  // Right crosses the whole family to 10. The last row has the caret before its anchor.
  struct Step {
    std::string Key;
    Modifiers Mods;
    std::string Text;
    int Caret;
    int Anchor;
  } steps[] = {
      {"Home", kModNone, "Z" + e + thumb + family + "x", 0, 0},
      {"Right", kModNone, "Z" + e + thumb + family + "x", 1, 1},
      {"Right", kModNone, "Z" + e + thumb + family + "x", 3, 3},
      {"Right", kModShift, "Z" + e + thumb + family + "x", 5, 3},
      {"Right", kModNone, "Z" + e + thumb + family + "x", 5, 5},
      {"Right", kModNone, "Z" + e + thumb + family + "x", 10, 10},
      {"Back", kModNone, "Z" + e + thumb + "x", 5, 5},
      {"Left", kModNone, "Z" + e + thumb + "x", 3, 3},
      {"Delete", kModNone, "Z" + e + "x", 3, 3},
      {"Back", kModNone, "Zx", 1, 1},
      {"Left", kModShift, "Zx", 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Key + " to caret " + std::to_string(s.Caret));
    f.fr.Key(s.Key, s.Mods);
    f.Frame();
    EXPECT_EQ(f.ed.Text(), s.Text);
    EXPECT_EQ(f.ed.CaretStart(), s.Caret);
    EXPECT_EQ(f.ed.CaretEnd(), s.Anchor);
  }
}

TEST(EditorTest, CaretMovesReportSelectEventsAndEnterBreaksMultiLine) {
  EditorFixture f;
  f.ed.SetText("ab");
  f.Focused();
  // SetText leaves the caret at the end, so Left puts it between the two letters, where Enter then
  // breaks the line.
  f.fr.Key(kKeyLeft);
  EXPECT_EQ(Kinds(f.Frame()), std::vector{EditorEventKind::kSelect});
  f.fr.Key(kKeyEnter);
  EXPECT_EQ(Kinds(f.Frame()), std::vector{EditorEventKind::kChange});
  EXPECT_EQ(f.ed.Text(), "a\nb");
  f.fr.Key(kKeyUp);
  f.Frame();
  // Offsets 0 and 1 are on the first line, 2 and 3 on the second. Only the line is checked, not
  // the column.
  EXPECT_LE(f.ed.CaretStart(), 1);
  f.fr.Key(kKeyDown);
  f.Frame();
  EXPECT_GE(f.ed.CaretStart(), 2);
}

// A single-line editor leaves Up and Down to the frame's key filters (a
// list under a search field); a multi-line one keeps them.
TEST(EditorTest, SingleLineLeavesUpAndDownToTheFrame) {
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single ? "single line" : "multi-line");
    EditorFixture f;
    f.ed.SingleLine = single;
    f.ed.SetText("ab");
    f.Focused();
    f.fr.Key(kKeyUp);
    f.fr.Key(kKeyDown);
    static const KeyFilter filters[] = {{std::string(kKeyUp)}, {std::string(kKeyDown)}};
    std::vector<std::string> seen;
    f.fr.Frame([&](Context& ctx) {
      f.ed.Update(ctx, Faces(), f.style);
      // Asks for the same two keys after the editor's Update, so only keys the editor did not
      // claim show up here.
      for (const KeyEvent& e : ctx.KeyEvents(filters)) seen.push_back(e.Name);
      ctx.Constraints.Min = {0, 0};
      return f.ed.Layout(ctx, Faces(), f.style, f.hint, f.hintColor, f.selColor);
    });
    if (single) {
      EXPECT_EQ(seen, (std::vector<std::string>{std::string(kKeyUp), std::string(kKeyDown)}));
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST(EditorTest, InputMethodCompositionIsShownNotKept) {
  EditorFixture f;
  f.Focused();
  f.fr.Compose("ni");
  EXPECT_TRUE(f.Frame().empty());
  EXPECT_EQ(f.ed.Text(), "");
  EXPECT_EQ(f.ed.Preedit(), "ni");
  // A single text is drawn: the composition takes the place of the hint although the editor's text
  // is still empty.
  ASSERT_EQ(f.fr.Texts().size(), 1u);
  EXPECT_EQ(f.fr.Texts()[0].Text, "ni");
  // The commit arrives with an empty composition, which ends the one on show.
  f.fr.Input().Text({"\u4F60", ""});
  EXPECT_EQ(Kinds(f.Frame()), std::vector{EditorEventKind::kChange});
  EXPECT_EQ(f.ed.Text(), "\u4F60");
  EXPECT_EQ(f.ed.Preedit(), "");
}

TEST(EditorTest, CaretBlinksAndAsksForTheNextToggle) {
  EditorFixture f;
  f.ed.SetText("12");
  f.Focused();
  f.Frame();
  // Text is recorded apart from fills, so the one ink fill is the caret.
  EXPECT_EQ(f.fr.FillsOf(kInk).size(), 1u);
  const Time t0 = f.fr.Now();
  ASSERT_TRUE(f.fr.RedrawAt().has_value());
  EXPECT_EQ(*f.fr.RedrawAt(), t0 + 500ms);
  f.fr.Advance(500ms);
  f.Frame();
  EXPECT_TRUE(f.fr.FillsOf(kInk).empty());
  // Hidden or shown, the caret asks for its next toggle, 500 ms on; without that request the
  // blinking would stop.
  EXPECT_EQ(*f.fr.RedrawAt(), t0 + 1000ms);
  // Typing shows the caret at once.
  f.fr.Type("3");
  f.Frame();
  EXPECT_EQ(f.fr.FillsOf(kInk).size(), 1u);
}

TEST(EditorTest, TransparentColoursHideTextHintSelectionAndCaret) {
  EditorFixture f;
  f.style.Color = Color{0, 0, 0, 0};
  f.hintColor = Color{0, 0, 0, 0};
  f.selColor = Color{0, 0, 0, 0};
  f.Focused();
  EXPECT_TRUE(f.fr.Texts().empty());
  f.fr.Type("1234");
  // Selecting everything gives the editor a selection to draw, so the empty fills below cover it
  // as well as the caret.
  f.fr.Key("A", kModCtrl);
  f.Frame();
  EXPECT_TRUE(f.fr.Texts().empty());
  EXPECT_TRUE(f.fr.Fills().empty());
  EXPECT_EQ(f.ed.Text(), "1234");
}

TEST(EditorTest, FrameWithoutInputShapesNothing) {
  EditorFixture f;
  f.ed.SetText("unchanged text");
  f.Focused();
  f.Frame();
  const std::uint64_t before = Faces().ShapeCount();
  // Half a second toggles the caret, so this frame draws something different and must still reuse
  // the shaped text.
  f.fr.Advance(std::chrono::milliseconds(500));
  f.Frame();
  EXPECT_EQ(Faces().ShapeCount(), before);
  f.fr.Type("!");
  f.Frame();
  // One changed text costs exactly one shaping.
  EXPECT_EQ(Faces().ShapeCount(), before + 1);
}

TEST(EditorTest, HintShowsWhileEmpty) {
  EditorFixture f;
  // The editor is not focused here: the hint does not depend on focus.
  f.Frame();
  ASSERT_EQ(f.fr.Texts().size(), 1u);
  EXPECT_EQ(f.fr.Texts()[0].Text, "Code");
  EXPECT_EQ(f.fr.Texts()[0].Color, kHint);
  EXPECT_GT(f.dims.Size.Y, 0);
}

TEST(EditorTest, LongSingleLineScrollsToKeepTheCaretInView) {
  EditorFixture f({120, 40});
  f.ed.SingleLine = true;
  f.Focused();
  f.fr.Type("a long single line that is much wider than the field");
  f.Frame();
  std::vector<testing::TextRecord> texts = f.fr.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The text starts left of the field's edge because the line is shifted to bring its end, where
  // the caret is, into the 120 pixels.
  EXPECT_LT(texts[0].Bounds.Min.X, -50);
  std::vector<testing::FillRecord> caret = f.fr.FillsOf(kInk);
  ASSERT_EQ(caret.size(), 1u);
  EXPECT_LE(caret[0].Bounds.Max.X, 120);
  f.fr.Key(kKeyHome);
  f.Frame();
  EXPECT_EQ(f.fr.Texts()[0].Bounds.Min.X, 0);
}

TEST(EditorTest, PressPlacesTheCaretAndDragSelects) {
  EditorFixture f;
  f.ed.SetText("abcdef");
  // A first frame lays the editor out, so that the press has an area to hit.
  f.Frame();
  EXPECT_FALSE(f.ed.Focused());
  f.fr.Press({1, 5});
  f.Frame();
  EXPECT_TRUE(f.ed.Focused());
  EXPECT_EQ(f.ed.CaretStart(), 0);
  // The drag ends well past the last letter, which puts the caret at the end of the text and
  // selects all six letters.
  f.fr.Move({250, 5});
  f.fr.Release({250, 5});
  f.Frame();
  EXPECT_EQ(f.ed.SelectedText(), "abcdef");
  EXPECT_FALSE(f.fr.FillsOf(kSel).empty());
}

}  // namespace
}  // namespace viza::ui::gui::editor_test
