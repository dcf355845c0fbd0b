// The text editor: single or multi-line, submit on Enter, a maximum length
// in code points, an accepted-character filter, alignment, a hint, caret and
// selection by keyboard and pointer, a clipboard, input-method composition
// and horizontal scrolling of a long single line.
//
// Each frame's input becomes an ordered list of events (change, submit,
// caret or selection moved), so a scanner's code and Enter typed between
// two frames are both seen, in order. Update takes them; Layout calls
// Update first, so events not taken before Layout are gone after it.
//
// Positions are code point indexes. Thread-safety: the frame loop's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/gui/context.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/gui/time.h"

namespace viza::ui::gui {

// What the on-screen keyboard should offer; kept as data here.
enum class InputHint : std::uint8_t { kAny, kText, kNumber, kEmail, kURL, kTelephone, kPassword };

enum class EditorEventKind : std::uint8_t { kChange, kSubmit, kSelect };

struct EditorEvent {
  EditorEventKind Kind = EditorEventKind::kChange;
  // The text after the event.
  std::string Text;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string ReadText() = 0;
  virtual void WriteText(std::string_view text) = 0;
};

class Editor {
 public:
  bool SingleLine = false;
  // Enter submits instead of breaking the line.
  bool Submit = false;
  // In code points; 0 is unlimited.
  int MaxLen = 0;
  // The characters that may be typed or pasted; empty accepts all.
  std::string Filter;
  TextAlign Alignment = TextAlign::kStart;
  gui::InputHint InputHint = gui::InputHint::kAny;
  // Copy, cut and paste go nowhere without one.
  gui::Clipboard* Clipboard = nullptr;
  // Takes the focus and the text typed while no text field has it (a
  // screen's scan field); the stray text replaces what the field held.
  bool TakeStrayText = false;
  // Enter selects the whole text, so that what is typed next replaces it
  // (a scan field: a second code typed before the screen took the first).
  bool SelectOnSubmit = false;

  std::string Text() const;
  // Appends the text to out: no allocation once out has room.
  void AppendText(std::string& out) const;
  // Replaces the text (filters and the maximum do not apply) and puts the
  // caret at its end; reports no event.
  void SetText(std::string_view text);
  int Len() const { return int(text_.size()); }
  // Caret and the selection's other end.
  int CaretStart() const { return caret_; }
  int CaretEnd() const { return anchor_; }
  void SetCaret(int caret, int anchor);
  std::string SelectedText() const;
  // The composition in progress, drawn at the caret, not part of Text().
  const std::string& Preedit() const { return preedit_; }

  // Asks for the keyboard focus at the next Layout.
  void Focus() { wantFocus_ = true; }
  bool Focused() const { return focused_; }

  // Takes the frame's input once and returns the events not yet taken.
  std::vector<EditorEvent> Update(Context& ctx, Shaper& shaper, const TextStyle& style);

  // Draws the text (hint when empty), selection and blinking caret; a colour
  // with alpha 0 hides its part.
  Dimensions Layout(Context& ctx, Shaper& shaper, const TextStyle& style, std::string_view hint,
                    Color hintColor, Color selectionColor);

 private:
  void HandleKey(Context& ctx, const KeyEvent& k);
  void Insert(std::u32string_view s);
  void DeleteSelection();
  bool Accepts(char32_t c) const;
  void Move(int to, bool extend);
  void Emit(EditorEventKind kind);
  const ShapedText& Shaped(Context& ctx, Shaper& shaper, const TextStyle& style);
  int LineEdge(int pos, bool end);
  int Vertical(int pos, int lines);
  void KeepCaretVisible(int width);

  std::u32string text_;
  int caret_ = 0;
  int anchor_ = 0;
  std::string preedit_;
  bool focused_ = false;
  bool wantFocus_ = false;
  bool dragging_ = false;
  std::vector<EditorEvent> events_;
  std::uint64_t updatedFrame_ = 0;
  Time blinkFrom_{};
  float scrollX_ = 0;
  float alignX_ = 0;
  // The last layout and what it was made from.
  TextRef shaped_;
  std::u32string shapedText_;
  std::string shapedPreedit_;
  TextStyle shapedStyle_;
  int shapedWidth_ = -1;
  Metric shapedMetric_;
  Shaper* shapedBy_ = nullptr;
};

}  // namespace viza::ui::gui
