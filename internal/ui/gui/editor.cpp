/*
 * Turns a frame's events into edits of a code point string with a caret and an anchor, then draws
 * the result as ops. Update feeds key, text, pointer and focus events to HandleKey, Insert and
 * Move, which queue editor events through Emit; Layout runs Update, then scrolls or aligns the
 * text and draws it. Shaped keeps one cached text layout that hit tests, line moves and drawing
 * share, so it is refreshed before the events, after each one and before drawing. The scrollX_ and
 * alignX_ of one Layout translate the next frame's pointer positions.
 */
#include "internal/ui/gui/editor.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "internal/base/utf8.h"

namespace viza::ui::gui {
namespace {

using namespace std::chrono_literals;

// The length of one phase, shown or hidden; a full blink takes two.
constexpr Duration kBlink = 500ms;

// The byte count is an upper bound for the code points, so the reserve suffices. NextCodePoint
// advances i itself.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(base::NextCodePoint(s, i));
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::AppendUTF8(out, c);
  return out;
}

// The grapheme boundary before (or after) pos in text, both in code points,
// so that a caret move or a delete never splits a base letter from its
// combining mark, or an emoji sequence. One code point when ICU fails.
int GraphemeStep(const std::u32string& text, int pos, bool forward) {
  // May be -1 or one past the end; Move clamps it and the delete branch of HandleKey checks it.
  const int fallback = forward ? pos + 1 : pos - 1;
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(text.data()), int32_t(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // Created once per thread and reused. If creation fails, the pointer stays null and every later
  // call on that thread falls back to single code points.
  thread_local std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!it || U_FAILURE(status)) return fallback;
  it->setText(u);
  // ICU counts UTF-16 units, so pos is converted on the way in and out. With an emoji of two units
  // followed by "a", pos 1 is unit 2; the next boundary is unit 3, which counts back to 2.
  const int32_t at = u.moveIndex32(0, pos);
  const int32_t to = forward ? it->following(at) : it->preceding(at);
  // The iterator outlives the local u, so it is pointed away from u's text before returning.
  it->setText(icu::UnicodeString());
  if (to == icu::BreakIterator::DONE) return fallback;
  return u.countChar32(0, to);
}

// A single line has no line above or below: it leaves Up and Down to the
// frame (a list under a search field moves its highlight with them).
const std::vector<KeyFilter>& EditorKeys(bool singleLine) {
  auto make = [](bool single) {
    std::vector<KeyFilter> k;
    for (std::string_view n : {kKeyLeft, kKeyRight, kKeyUp, kKeyDown, kKeyHome, kKeyEnd}) {
      if (single && (n == kKeyUp || n == kKeyDown)) continue;
      k.push_back({std::string(n), kModNone, kModShift | kModCtrl});
    }
    for (std::string_view n : {kKeyBack, kKeyDelete, kKeyEnter})
      k.push_back({std::string(n), kModNone, kModShift});
    for (std::string_view n : {"A", "C", "X", "V"})
      k.push_back({std::string(n), kModCtrl, kModNone});
    return k;
  };
  // Both lists are built once and returned by reference, so a Layout in every frame does not build
  // them again.
  static const std::vector<KeyFilter> multi = make(false);
  static const std::vector<KeyFilter> single = make(true);
  return singleLine ? single : multi;
}

}  // namespace

std::string Editor::Text() const { return Encode(text_); }

void Editor::AppendText(std::string& out) const {
  for (char32_t c : text_) base::AppendUTF8(out, c);
}

// The next Shaped call notices the new text by comparing it with shapedText_, so nothing has to be
// invalidated here.
void Editor::SetText(std::string_view text) {
  text_ = Decode(text);
  caret_ = anchor_ = int(text_.size());
}

void Editor::SetCaret(int caret, int anchor) {
  caret_ = std::clamp(caret, 0, Len());
  anchor_ = std::clamp(anchor, 0, Len());
}

// The caret may lie on either side of the anchor, depending on the direction of selecting, hence
// the min and max.
std::string Editor::SelectedText() const {
  int a = std::min(caret_, anchor_), b = std::max(caret_, anchor_);
  return Encode(std::u32string_view(text_).substr(std::size_t(a), std::size_t(b - a)));
}

// Filter is decoded as it is scanned. In a multi-line editor a line break must pass it too, so a
// filter without one also blocks Enter.
bool Editor::Accepts(char32_t c) const {
  if (SingleLine && (c == U'\n' || c == U'\r')) return false;
  if (Filter.empty()) return true;
  for (std::size_t i = 0; i < Filter.size();) {
    if (base::NextCodePoint(Filter, i) == c) return true;
  }
  return false;
}

// Call it after the change: the event copies the text as it is now. Clearing blinkFrom_ restarts
// the blink at the next Layout, so the caret is visible right after an edit or move.
void Editor::Emit(EditorEventKind kind) {
  events_.push_back({kind, Text()});
  blinkFrom_ = {};
}

void Editor::DeleteSelection() {
  int a = std::min(caret_, anchor_), b = std::max(caret_, anchor_);
  text_.erase(std::size_t(a), std::size_t(b - a));
  caret_ = anchor_ = a;
}

void Editor::Insert(std::u32string_view in) {
  std::u32string s;
  for (char32_t c : in) {
    if (c == U'\r') continue;
    if (Accepts(c)) s.push_back(c);
  }
  const bool hadSelection = caret_ != anchor_;
  if (s.empty() && !hadSelection) return;
  if (s.empty()) return;  // a refused paste keeps the selection
  DeleteSelection();
  // Room is measured after the selection is gone, so replaced characters free their places: with
  // MaxLen 5 and two of five selected, "789" is cut to "78".
  if (MaxLen > 0) {
    const std::size_t room = std::size_t(std::max(0, MaxLen - Len()));
    if (s.size() > room) s.resize(room);
  }
  // Reached with a selection only when the text was longer than MaxLen, as SetText allows: 8
  // characters, 2 deleted, a maximum of 5 and still no room. The deletion alone is then the change
  // to report.
  if (s.empty()) {
    if (hadSelection) Emit(EditorEventKind::kChange);
    return;
  }
  text_.insert(std::size_t(caret_), s);
  caret_ = anchor_ = caret_ + int(s.size());
  Emit(EditorEventKind::kChange);
}

// Without extend the anchor follows and the selection collapses. A move that changes neither end
// reports nothing and leaves the blink running.
void Editor::Move(int to, bool extend) {
  to = std::clamp(to, 0, Len());
  int oldC = caret_, oldA = anchor_;
  caret_ = to;
  if (!extend) anchor_ = to;
  if (caret_ != oldC || anchor_ != oldA) Emit(EditorEventKind::kSelect);
}

const ShapedText& Editor::Shaped(Context& ctx, Shaper& shaper, const TextStyle& style) {
  // Width 0 lays a single line out without wrapping, so a multi-line editor never passes less than
  // 1.
  const int width = SingleLine ? 0 : std::max(ctx.Constraints.Max.X, 1);
  // Colour is left out of the comparison because it is given when drawing; a theme switch reuses
  // the layout.
  const bool same = shaped_ && shapedBy_ == &shaper && shapedText_ == text_ &&
                    shapedPreedit_ == preedit_ && shapedWidth_ == width &&
                    shapedMetric_.PxPerSp == ctx.Metric.PxPerSp &&
                    shapedStyle_.Typeface == style.Typeface &&
                    shapedStyle_.Weight == style.Weight && shapedStyle_.Size == style.Size;
  if (!same) {
    std::u32string shown = text_;
    // The composition goes in at the caret of a copy, so the text after it shifts on screen while
    // text_ stays unchanged.
    shown.insert(std::size_t(std::clamp(caret_, 0, Len())), Decode(preedit_));
    TextStyle s = style;
    s.MaxLines = 0;
    // Layout aligns by shifting the text with alignX_; aligning here as well would move it twice.
    s.Alignment = TextAlign::kStart;
    shaped_ = shaper.LayoutUncached(Encode(shown), s, width, ctx.Metric);
    shapedText_ = text_;
    shapedPreedit_ = preedit_;
    shapedWidth_ = width;
    shapedMetric_ = ctx.Metric;
    shapedStyle_ = style;
    shapedBy_ = &shaper;
  }
  return *shaped_;
}

// Finds the edge of the visual line, wrapped or not, by hit testing beside it at the caret's
// middle height.
int Editor::LineEdge(int pos, bool end) {
  if (SingleLine || !shaped_) return end ? Len() : 0;
  RectF c = shaped_->CaretAt(pos);
  // Qt's fixed-point positions overflow far outside the text.
  const float x = end ? float(shaped_->Size().X) + 16 : -16;
  return std::clamp(shaped_->PositionAt({x, (c.Min.Y + c.Max.Y) / 2}), 0, Len());
}

// Uses the caret's height as the line height: from a caret at 0 to 20, one line down tests y 30,
// and one line up gives -10, which means the start of the text. The column comes from the current
// caret, so passing through a shorter line loses the original one.
int Editor::Vertical(int pos, int lines) {
  if (SingleLine || !shaped_) return lines < 0 ? 0 : Len();
  RectF c = shaped_->CaretAt(pos);
  float h = c.Max.Y - c.Min.Y;
  float y = (c.Min.Y + c.Max.Y) / 2 + float(lines) * h;
  if (y < 0) return 0;
  if (y > float(shaped_->Size().Y)) return Len();
  return std::clamp(shaped_->PositionAt({c.Min.X, y}), 0, Len());
}

void Editor::HandleKey(Context& /*ctx*/, const KeyEvent& k) {
  if (k.State != KeyState::kPress) return;
  const bool shift = (k.Modifiers & kModShift) != 0;
  const bool ctrl = (k.Modifiers & kModCtrl) != 0;
  const int a = std::min(caret_, anchor_), b = std::max(caret_, anchor_);
  if (k.Name == kKeyLeft) {
    // With a selection and no Shift, Left and Right only collapse it to its near edge instead of
    // stepping.
    Move(!shift && a != b ? a : GraphemeStep(text_, caret_, false), shift);
  } else if (k.Name == kKeyRight) {
    Move(!shift && a != b ? b : GraphemeStep(text_, caret_, true), shift);
  } else if (k.Name == kKeyHome) {
    Move(ctrl ? 0 : LineEdge(caret_, false), shift);
  } else if (k.Name == kKeyEnd) {
    Move(ctrl ? Len() : LineEdge(caret_, true), shift);
  } else if (k.Name == kKeyUp) {
    Move(Vertical(caret_, -1), shift);
  } else if (k.Name == kKeyDown) {
    Move(Vertical(caret_, 1), shift);
  } else if (k.Name == kKeyBack || k.Name == kKeyDelete) {
    if (a == b) {
      if (k.Name == kKeyBack ? caret_ == 0 : caret_ == Len()) return;
      int to = GraphemeStep(text_, caret_, k.Name != kKeyBack);
      if (to < 0 || to > Len()) return;
      // Makes the neighbouring grapheme the selection, so one path deletes both cases: in "abc"
      // with the caret at 3, Backspace sets the anchor to 2 and erases "c".
      anchor_ = to;
    }
    DeleteSelection();
    Emit(EditorEventKind::kChange);
  } else if (k.Name == kKeyEnter) {
    if (Submit || SingleLine) {
      if (Submit) Emit(EditorEventKind::kSubmit);
      // Comes after the submit event and reports no kSelect of its own.
      if (SelectOnSubmit) {
        anchor_ = 0;
        caret_ = Len();
      }
    } else {
      Insert(U"\n");
    }
  } else if (ctrl && k.Name == "A") {
    int oldC = caret_, oldA = anchor_;
    anchor_ = 0;
    caret_ = Len();
    if (caret_ != oldC || anchor_ != oldA) Emit(EditorEventKind::kSelect);
  } else if (ctrl && (k.Name == "C" || k.Name == "X")) {
    if (a == b || Clipboard == nullptr) return;
    Clipboard->WriteText(SelectedText());
    if (k.Name == "X") {
      DeleteSelection();
      Emit(EditorEventKind::kChange);
    }
  } else if (ctrl && k.Name == "V") {
    // Pasted text passes through Insert, so the filter and MaxLen apply to it.
    if (Clipboard != nullptr) Insert(Decode(Clipboard->ReadText()));
  }
}

std::vector<EditorEvent> Editor::Update(Context& ctx, Shaper& shaper, const TextStyle& style) {
  // The serial lets a second call in the same frame, such as the one from Layout, return without
  // handling the input twice.
  if (ctx.Enabled() && updatedFrame_ != ctx.FrameSerial()) {
    updatedFrame_ = ctx.FrameSerial();
    Shaped(ctx, shaper, style);
    for (const Event& e : ctx.Events(this)) {
      if (const auto* f = std::get_if<FocusEvent>(&e)) {
        focused_ = f->Focus;
        if (!focused_) preedit_.clear();
        // Selects everything, so that the text arriving next replaces it.
        if (f->Stray) SetCaret(Len(), 0);
        blinkFrom_ = {};
      } else if (const auto* k = std::get_if<KeyEvent>(&e)) {
        HandleKey(ctx, *k);
      } else if (const auto* t = std::get_if<TextInputEvent>(&e)) {
        // Set before the commit is inserted, so an event that carries only a commit also ends the
        // composition.
        preedit_ = t->Preedit;
        if (!t->Commit.empty()) Insert(Decode(t->Commit));
      } else if (const auto* p = std::get_if<PointerEvent>(&e)) {
        // Undoes the origin Layout drew with: at a scroll of 30, a press at x 10 hits the text at
        // x 40.
        PointF at{p->Position.X + scrollX_ - alignX_, p->Position.Y};
        if (p->Kind == PointerKind::kPress) {
          ctx.Focus(this);
          dragging_ = true;
          if (shaped_) Move(shaped_->PositionAt(at), (p->Modifiers & kModShift) != 0);
        } else if (p->Kind == PointerKind::kDrag && dragging_) {
          if (shaped_) Move(shaped_->PositionAt(at), true);
        } else if (p->Kind == PointerKind::kRelease) {
          dragging_ = false;
        }
      }
      // Keep the layout in step with the text for the next key.
      Shaped(ctx, shaper, style);
    }
    // Asked again after the loop, since a press in it may have taken the focus.
    focused_ = ctx.Focused(this);
  }
  if (!ctx.Enabled()) focused_ = false;
  std::vector<EditorEvent> out;
  // Swapping empties the queue, so each event is returned once.
  out.swap(events_);
  return out;
}

void Editor::KeepCaretVisible(int width) {
  if (!shaped_ || !SingleLine) {
    scrollX_ = 0;
    return;
  }
  const float textW = float(shaped_->Size().X);
  const float caretX = shaped_->CaretAt(caret_ + int(Decode(preedit_).size())).Min.X;
  // Scrolls just far enough to put the caret in the last pixel column: width 100 and caret 250
  // give 151.
  if (caretX - scrollX_ > float(width) - 1) scrollX_ = caretX - float(width) + 1;
  if (caretX - scrollX_ < 0) scrollX_ = caretX;
  // Pulls the scroll back when the text gets shorter; the extra pixel leaves room for a caret at
  // the end.
  scrollX_ = std::clamp(scrollX_, 0.0f, std::max(0.0f, textW + 1 - float(width)));
}

Dimensions Editor::Layout(Context& ctx, Shaper& shaper, const TextStyle& style,
                          std::string_view hint, Color hintColor, Color selectionColor) {
  // Events not taken before Layout are dropped here, as the header says.
  Update(ctx, shaper, style);
  // After Update, which would overwrite focused_. While the context is disabled the request stays
  // pending.
  if (wantFocus_ && ctx.Enabled()) {
    ctx.Focus(this);
    focused_ = true;
    wantFocus_ = false;
  }
  const ShapedText& t = Shaped(ctx, shaper, style);
  const bool showHint = text_.empty() && preedit_.empty() && !hint.empty();
  TextStyle hs = style;
  hs.Color = hintColor;
  hs.MaxLines = SingleLine ? 1 : 0;
  TextRef hintText =
      showHint ? shaper.Layout(hint, hs, SingleLine ? ctx.Constraints.Max.X : ctx.Constraints.Max.X,
                               ctx.Metric)
               : nullptr;
  const ShapedText& shown = showHint ? *hintText : t;

  const int width = std::max(ctx.Constraints.Max.X, ctx.Constraints.Min.X);
  Point size = ctx.Constraints.Constrain({width, shown.Size().Y});
  KeepCaretVisible(size.X);
  alignX_ = 0;
  // Only text narrower than the field is shifted: 100 in 400 gives 150 for the middle and 300 for
  // the end. A longer one relies on scrollX_.
  if (float(shown.Size().X) < float(size.X)) {
    float free = float(size.X - shown.Size().X);
    if (Alignment == TextAlign::kMiddle) alignX_ = free / 2;
    if (Alignment == TextAlign::kEnd) alignX_ = free;
  }

  const auto filters =
      std::uint8_t(kTakePress | kTakeFocus | kTakeText | (TakeStrayText ? kTakeStrayText : 0));
  AreaSpec spec{this, filters, Cursor::kText, EditorKeys(SingleLine)};
  OpStack area = PushArea(*ctx.Ops, Rect{{0, 0}, size}, spec);
  Semantics(*ctx.Ops, Role::kEditor, showHint ? hint : std::string_view());
  OpStack clip = PushClip(*ctx.Ops, RectShape(Rect{{0, 0}, size}));
  const PointF origin{alignX_ - scrollX_, 0};
  // Drawn before the text so that the glyphs lie on top.
  if (!showHint && caret_ != anchor_ && selectionColor.A > 0) {
    for (RectF r : t.SelectionRects(caret_, anchor_)) {
      r.Min.X += origin.X, r.Max.X += origin.X;
      FillShape(*ctx.Ops, selectionColor, RectShape(r));
    }
  }
  if (showHint) {
    if (hintColor.A > 0) DrawText(*ctx.Ops, hintText, origin, hintColor);
  } else if (style.Color.A > 0) {
    DrawText(*ctx.Ops, shaped_, origin, style.Color);
  }
  if (focused_ && ctx.Enabled() && style.Color.A > 0) {
    if (blinkFrom_ == Time{}) blinkFrom_ = ctx.Now;
    // Whole phases since the start: after 1200 ms it is 2, and the next repaint is due at 1500 ms.
    // Counting from blinkFrom_ instead of Now keeps a late frame from shifting the rhythm.
    const auto phase = (ctx.Now - blinkFrom_) / kBlink;
    RectF c = t.CaretAt(caret_ + int(Decode(preedit_).size()));
    float w = float(std::max(1, ctx.Dp(1)));
    RectF r{{c.Min.X + origin.X, c.Min.Y}, {c.Min.X + origin.X + w, c.Max.Y}};
    // The window repaints the caret's toggles without laying out again.
    BlinkFill(*ctx.Ops, style.Color, RectShape(r), Blink{blinkFrom_, kBlink, ctx.Now});
    ctx.RepaintAt(blinkFrom_ + (phase + 1) * kBlink);
  }
  clip.Pop();
  area.Pop();
  // The text sits at the top, so spare height below it raises the baseline's distance from the
  // bottom: 6 becomes 22 when 24 pixels of text fill a height of 40.
  int baseline = shown.BaselineFromBottom() + (size.Y - shown.Size().Y);
  return Dimensions{size, baseline};
}

}  // namespace viza::ui::gui
