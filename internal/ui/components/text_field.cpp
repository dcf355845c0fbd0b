/*
 * Lays out and draws framed text inputs, and turns the editor's events into submit callbacks.
 * TextField and CodeInput follow the same order in Layout: set the editor's options, build an
 * EditorStyle pointing at the member Editor, run Update and act on its events, then stack caption,
 * input and error in a vertical Flex. Events go first so that an Error set by a callback is in the
 * rows drawn in the same frame. A TextField lets the editor draw its text inside borderedEditor,
 * while a CodeInput gives the editor empty colours and paints each character into a cell itself.
 * FramedFill paints the border and fill for both.
 */
#include "internal/ui/components/text_field.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::components {

using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Inset;
using gui::Point;

namespace {

// Decodes UTF-8 one code point at a time; NextCodePoint moves pos on, which is what ends the loop.
// Code lengths and cells are counted on this result, not on bytes: "café 1" is seven bytes but six
// code points.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(base::NextCodePoint(s, pos));
  return out;
}

// Adds a closed rounded rectangle to a path, clockwise from its top left.
void AddRoundedRect(gui::Path& p, const gui::RectF& r, float radius) {
  // Half the shorter side is the largest radius at which opposite arcs still fit. The upper bound
  // must not be negative for std::clamp, so the rectangle may not be inverted; FramedFill rules
  // that out before calling.
  radius = std::clamp(radius, 0.f, std::min(r.Dx(), r.Dy()) / 2);
  constexpr float kQuarter = float(M_PI) / 2;
  p.MoveTo({r.Min.X, r.Min.Y + radius});
  // Angles grow clockwise because y points down: two quarters is the left side, three the top,
  // four (or zero) the right, one the bottom. Each arc therefore starts on the edge where the one
  // before it left off.
  p.ArcTo({r.Min.X + radius, r.Min.Y + radius}, radius, 2 * kQuarter, 3 * kQuarter);
  p.ArcTo({r.Max.X - radius, r.Min.Y + radius}, radius, 3 * kQuarter, 4 * kQuarter);
  p.ArcTo({r.Max.X - radius, r.Max.Y - radius}, radius, 0, kQuarter);
  p.ArcTo({r.Min.X + radius, r.Max.Y - radius}, radius, kQuarter, 2 * kQuarter);
  p.Close();
}

// A border of `width` pixels around a fill. With an opaque fill, two
// rounded rectangles: the border colour, and the fill inset inside it. A
// translucent fill (the error look) would let the border colour show
// through it and hide the text, so the border is then drawn as a ring.
void FramedFill(Context& ctx, Point size, int radius, int width, Color border, Color fill) {
  // Code cells shrink to zero in a narrow row, and then nothing is painted.
  if (size.X <= 0 || size.Y <= 0) return;
  const gui::RectF outer = gui::RectOfSize(size);
  const gui::RectF inner{{float(width), float(width)},
                         {float(size.X - width), float(size.Y - width)}};
  // Taking the border width off the radius keeps both curves on one centre, so the border is
  // equally thick round the corners: 20 outside with a 2 pixel border gives 18 inside.
  const float innerRadius = float(std::max(0, radius - width));
  // An empty inner rectangle means the border covers the whole shape, so it is painted solid
  // whatever the fill, and the fill is skipped below.
  if (fill.A == 255 || inner.Empty()) {
    gui::FillShape(*ctx.Ops, border, gui::RoundedRectShape(outer, float(radius)));
  } else {
    // Both outlines run clockwise, so the middle stays open only under an even-odd fill rule; a
    // non-zero rule would paint it solid.
    gui::Path ring(*ctx.Ops);
    AddRoundedRect(ring, outer, float(radius));
    AddRoundedRect(ring, inner, innerRadius);
    gui::FillShape(*ctx.Ops, border, ring.End());
  }
  if (inner.Empty()) return;
  gui::FillShape(*ctx.Ops, fill, gui::RoundedRectShape(inner, innerRadius));
}

}  // namespace

std::vector<gui::EditorEvent> EditorStyle::Update(Context& ctx) const {
  if (Editor == nullptr || Shaper == nullptr) return {};
  return Editor->Update(ctx, *Shaper, Text);
}

Dimensions EditorStyle::Layout(Context& ctx) const {
  // Without an editor or shaper the widget takes the smallest size the constraints allow and draws
  // nothing.
  if (Editor == nullptr || Shaper == nullptr) return {ctx.Constraints.Constrain({0, 0}), 0};
  return Editor->Layout(ctx, *Shaper, Text, Hint, HintColor, SelectionColor);
}

// The style borrows what it is given: a pointer to the editor, a view of the hint and the theme's
// raw shaper pointer. All three must outlive the style, so it is built anew in each Layout rather
// than kept.
EditorStyle DefaultEditorStyle(const Theme& th, gui::Editor& editor, std::string_view hint) {
  EditorStyle s;
  s.Editor = &editor;
  s.Hint = hint;
  s.Text.Typeface = th.Face;
  s.Text.Size = th.TextSize;
  s.Text.Color = th.Fg;
  s.HintColor = MulAlpha(th.Fg, 187);
  s.SelectionColor = MulAlpha(th.ContrastBg, 96);
  s.Shaper = th.Shaper.get();
  return s;
}

Color inputBorderColor(const Theme& th) { return BorderColor(th); }
Color inputBgColor(const Theme& th) { return P(th).SurfaceSubtle; }

Dimensions fieldCaption(Context& ctx, const Theme& th, std::string_view label, bool required,
                        int weight) {
  const std::string text = required ? std::string(label) + " *" : std::string(label);
  return Inset{0, 0, 8, 0}.Layout(ctx, [&](Context& c) {
    return KitLabel(c, th, KitStyle(th, 13, weight, TextSec(th)), text);
  });
}

Dimensions fieldCaptionWithError(Context& ctx, const Theme& th, std::string_view label,
                                 bool required, std::string_view error) {
  // Widens the caller's context itself, so the row spans the full width and the message can reach
  // its far end.
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  auto message = [&](Context& k) {
    // The message fills the whole share Flex gives it; with a narrower box the end alignment would
    // have no room to push the text to the right.
    k.Constraints.Min.X = k.Constraints.Max.X;
    gui::TextStyle st =
        KitStyle(th, th.TextSize * 12 / 16, kWeightMedium, Danger, gui::TextAlign::kEnd);
    // A second line would make the row taller and move the field below it.
    st.MaxLines = 1;
    return KitLabel(k, th, st, error);
  };
  auto gap = gui::Spacer{8, 0};
  // The caption's own inset is the row's, so the row is as tall as the
  // caption alone whether or not the message shows.
  return Inset{0, 0, 8, 0}.Layout(ctx, [&](Context& k) {
    auto text = [&](Context& x) {
      return KitLabel(x, th, KitStyle(th, 13, kWeightMedium, TextSec(th)),
                      required ? std::string(label) + " *" : std::string(label));
    };
    if (error.empty()) return text(k);
    // The caption and the smaller message share a baseline, so their different sizes still read as
    // one line.
    return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kBaseline}.Layout(
        k, {gui::Rigid(text), gui::Rigid(gap), gui::Flexed(1, message)});
  });
}

Dimensions fieldError(Context& ctx, const Theme& th, std::string_view error) {
  return Inset{4, 0, 0, 0}.Layout(ctx, [&](Context& c) {
    return KitLabel(c, th, KitStyle(th, th.TextSize * 12 / 16, kWeightMedium, Danger), error);
  });
}

Dimensions borderedEditor(Context& outer, const Theme& th, bool error, const Widget& leading,
                          const Widget& trailing, const EditorStyle& style) {
  Color border = inputBorderColor(th);
  Color fill = inputBgColor(th);
  int width = 1;
  // A disabled context never shows the focused look, even if the editor still holds the focus.
  const bool focused = outer.Enabled() && style.Editor != nullptr && outer.Focused(style.Editor);
  if (focused) {
    border = Accent;
    width = 2;
  }
  // Checked after the focus so that Danger replaces Accent, while the 2 pixel width of a focused
  // field stays. The fill's alpha of 10 is what sends FramedFill down its ring branch.
  if (error) {
    border = Danger;
    fill = MulAlpha(Danger, 10);
  }
  // Works on a copy so the constraints changed here don't reach the caller; drawing still goes to
  // the same operation list through the Ops pointer.
  Context ctx = outer;
  const int minH = ctx.Dp(48);
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  ctx.Constraints.Min.Y = std::max(ctx.Constraints.Min.Y, minH);
  const int radius = ctx.Dp(10);
  const int fullW = ctx.Constraints.Max.X;

  auto editor = [&](Context& c) { return style.Layout(c); };
  auto content = [&](Context& c) -> Dimensions {
    c.Constraints.Min = {0, 0};
    if (!leading && !trailing) return Inset{13, 14, 13, 14}.Layout(c, editor);
    auto lead = [&](Context& k) { return Inset{0, 0, 0, 4}.Layout(k, leading); };
    auto trail = [&](Context& k) { return Inset{0, 4, 0, 0}.Layout(k, trailing); };
    // Insets run top, right, bottom, left. The text starts 14 dp in when it is alone, or 8 dp
    // after a leading widget, which itself sits 4 dp from the edge.
    auto ed = [&](Context& k) { return Inset{13, 4, 13, leading ? 8.f : 14.f}.Layout(k, editor); };
    std::vector<gui::FlexChild> children;
    if (leading) children.push_back(gui::Rigid(lead));
    children.push_back(gui::Flexed(1, ed));
    if (trailing) children.push_back(gui::Rigid(trail));
    return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(c, children);
  };
  // The frame's height is known only once the content is laid out, yet the frame must lie beneath
  // it. So the content is recorded first, the frame painted at the measured height, and the
  // recording replayed on top.
  gui::Macro m = ctx.Ops->Record();
  const Dimensions d = content(ctx);
  const gui::CallOp call = m.Stop();
  FramedFill(ctx, {fullW, d.Size.Y}, radius, width, border, fill);
  call.Add(*ctx.Ops);
  return Dimensions{{fullW, std::max(d.Size.Y, minH)}, d.Baseline + std::max(0, minH - d.Size.Y)};
}

Dimensions BorderedEditor(Context& ctx, const Theme& th, const EditorStyle& style, bool error) {
  return borderedEditor(ctx, th, error, Widget(), Widget(), style);
}

Dimensions TextField::Layout(Context& ctx, const Theme& th) {
  // Makes Enter a submit event instead of a line break. A multi-line editor keeps whatever Submit
  // the screen gave it.
  if (Editor.SingleLine) Editor.Submit = true;
  EditorStyle style = DefaultEditorStyle(th, Editor, Hint);
  // WidthFor measures with this same typeface and the theme's text size; change them together or
  // its widths stop matching the field.
  style.Text.Typeface = std::string(gui::kBodyFace);
  if (!Error.empty()) style.Text.Color = Danger;
  for (const gui::EditorEvent& e : style.Update(ctx)) {
    if (e.Kind == gui::EditorEventKind::kSubmit && OnSubmit) OnSubmit();
  }
  std::vector<gui::FlexChild> rows;
  auto caption = [&](Context& c) { return fieldCaption(c, th, Label, Required, kWeightMedium); };
  auto frame = [&](Context& c) {
    return borderedEditor(c, th, !Error.empty(), Leading, Trailing, style);
  };
  auto error = [&](Context& c) { return fieldError(c, th, Error); };
  // Without a label there is no caption line to share, so the message falls back to its row under
  // the frame. The two conditions below keep it from showing twice.
  const bool beside = ErrorBesideLabel && !Label.empty();
  auto captionWithError = [&](Context& c) {
    return fieldCaptionWithError(c, th, Label, Required, Error);
  };
  if (beside) {
    rows.push_back(gui::Rigid(captionWithError));
  } else if (!Label.empty()) {
    rows.push_back(gui::Rigid(caption));
  }
  rows.push_back(gui::Rigid(frame));
  if (!Error.empty() && !beside) rows.push_back(gui::Rigid(error));
  return Flex{Axis::kVertical, gui::Spacing::kStart, Alignment::kStart}.Layout(ctx, rows);
}

// Measures the text and adds what surrounds it. At 2 px a dp that is 56 for the two 14 dp insets,
// 2 for the caret and 1 spare, 59 px in all. The theme must have a shaper here.
int TextField::WidthFor(Context& ctx, const Theme& th, std::string_view text) const {
  gui::TextStyle st;
  st.Typeface = std::string(gui::kBodyFace);
  st.Size = th.TextSize;
  const gui::TextRef t = th.Shaper->Layout(text, st, 0, ctx.Metric);
  // The insets of the frame around the editor, and the caret.
  return t->Size().X + ctx.Dp(14) * 2 + std::max(1, ctx.Dp(1)) + 1;
}

void CodeInput::Clear() {
  Editor.SetText("");
  Error.clear();
  // Otherwise a code typed again after Clear would match the last one and not submit by itself.
  lastSubmitted.clear();
}

Dimensions CodeInput::Layout(Context& ctx, const Theme& th) {
  if (Length == 0) Length = 6;
  // Shown again after frames without it (its step just opened): the keys
  // go to it at once, as its highlighted first cell says.
  if (laidOutFrame_ == 0 || ctx.FrameSerial() > laidOutFrame_ + 1) Editor.Focus();
  // Stored after the check above, which needs the previous value. Last laid out in frame 7, frame
  // 8 leaves the focus alone, but frame 10 takes it again.
  laidOutFrame_ = ctx.FrameSerial();
  Editor.SingleLine = true;
  Editor.Submit = true;
  Editor.MaxLen = Length;
  EditorStyle style = DefaultEditorStyle(th, Editor, "");
  // The empty colours keep the editor's own text, hint and selection out of sight; it only handles
  // keys and focus, and layoutCells paints the characters.
  style.Text.Color = {};
  style.HintColor = {};
  style.SelectionColor = {};
  for (const gui::EditorEvent& e : style.Update(ctx)) {
    if (e.Kind == gui::EditorEventKind::kChange) {
      // Skips without recording the code, so once Disabled is cleared the next change to a
      // complete code can still submit it.
      if (Disabled) continue;
      const std::string text = Editor.Text();
      if (OnSubmit && int(CodePoints(text).size()) == Length && text != lastSubmitted) {
        // Recorded before the callback, since OnSubmit may call Clear; setting it afterwards would
        // undo the reset. Incomplete text leaves it alone, so deleting and retyping the last
        // character doesn't submit again.
        lastSubmitted = text;
        OnSubmit();
      }
    } else if (e.Kind == gui::EditorEventKind::kSubmit) {
      // Enter submits text of any length and leaves lastSubmitted as it was.
      if (OnSubmit) OnSubmit();
    }
  }
  std::vector<gui::FlexChild> rows;
  auto caption = [&](Context& c) { return fieldCaption(c, th, Label, Required, kWeightMedium); };
  auto cells = [&](Context& c) { return layoutCells(c, th, style); };
  auto error = [&](Context& c) { return fieldError(c, th, Error); };
  const bool beside = ErrorBesideLabel && !Label.empty();
  auto captionWithError = [&](Context& c) {
    return fieldCaptionWithError(c, th, Label, Required, Error);
  };
  if (beside) {
    rows.push_back(gui::Rigid(captionWithError));
  } else if (!Label.empty()) {
    rows.push_back(gui::Rigid(caption));
  }
  rows.push_back(gui::Rigid(cells));
  if (!Error.empty() && !beside) rows.push_back(gui::Rigid(error));
  return Flex{Axis::kVertical, gui::Spacing::kStart, Alignment::kStart}.Layout(ctx, rows);
}

Dimensions CodeInput::layoutCells(Context& ctx, const Theme& th, const EditorStyle& style) {
  std::u32string shown = CodePoints(Editor.Text());
  // Upper-cases only the copy that is drawn. u_toupper maps one code point to one code point, so ß
  // stays ß and the number of filled cells can't change.
  for (char32_t& c : shown) c = char32_t(u_toupper(UChar32(c)));
  const int n = Length;
  const int g = ctx.Dp(10);
  const int maxW = ctx.Constraints.Max.X;
  // Too narrow a row leaves no room: the cells shrink to nothing, never
  // below.
  const int w = std::max(0, (maxW - g * (n - 1)) / n);
  // Cells are square until they reach 64 dp, then only grow wider. Six cells in 400 px get (400 -
  // 50) / 6 = 58 each way; in 800 px they are 125 by 64.
  const int h = std::min(w, ctx.Dp(64));
  Color border = inputBorderColor(th);
  Color fill = inputBgColor(th);
  if (!Error.empty()) {
    border = Danger;
    fill = MulAlpha(Danger, 10);
  }
  const Point row{n * w + g * (n - 1), h};
  // The editor first (it draws nothing itself), so the cells show the focus
  // it has in this frame.
  Context ed = ctx;
  // The exact size spreads the editor's input area over the whole row, gaps included.
  ed.Constraints = gui::Constraints::Exact(row);
  style.Layout(ed);
  for (int i = 0; i < n; ++i) {
    gui::OpStack at = gui::PushOffset(*ctx.Ops, {i * (w + g), 0});
    layoutSingleCell(ctx, th, i, shown, {w, h}, border, fill);
    // Offsets accumulate on the stack; without the pop each cell would be shifted by those before
    // it.
    at.Pop();
  }
  return Dimensions{row, 0};
}

Dimensions CodeInput::layoutSingleCell(Context& ctx, const Theme& th, int i,
                                       std::u32string_view shown, Point cell, Color border,
                                       Color fill) {
  const int n = int(shown.size());
  // Marks the cell the next character will fill: with two characters shown, that is index 2. It
  // comes after the error colours and so wins over Danger, and a full code has no such cell.
  if (i == n && n < Length && Editor.Focused()) border = Accent;
  FramedFill(ctx, cell, ctx.Dp(10), 1, border, fill);
  if (i < n && th.Shaper) {
    std::string ch;
    base::AppendUTF8(ch, shown[std::size_t(i)]);
    gui::TextStyle st = KitStyle(th, th.TextSize * 34 / 16, kWeightSemibold, th.Fg);
    st.Typeface = std::string(gui::kDisplayFace);
    gui::TextRef t = th.Shaper->Layout(ch, st, cell.X, ctx.Metric);
    const Point ts = t->Size();
    // The subtraction and halving are in integers, so characters start on whole pixels.
    gui::DrawText(*ctx.Ops, t, {float((cell.X - ts.X) / 2), float((cell.Y - ts.Y) / 2)}, st.Color);
  }
  return Dimensions{cell, 0};
}

}  // namespace viza::ui::components
