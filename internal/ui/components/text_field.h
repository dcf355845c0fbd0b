// Typed input: the labelled text field, the bare framed editor, and the
// fixed-length code entered into a row of character cells.
//
// Immediate-mode widgets: a screen keeps each as a value, sets the public
// fields and calls Layout on every frame. Layout first takes the input that
// arrived since the last frame (calling OnSubmit synchronously, before
// anything is drawn), then draws. The editor is held by value; screens set
// its options and read and write its text directly.
//
// Thread-safety: the frame loop's; a screen that changes the fields from a
// task of its own does so under its own lock and asks for a redraw.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/ui/components/palette.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::components {

// How to draw one editor: the editor, its hint and the colours.
struct EditorStyle {
  gui::Editor* Editor = nullptr;
  std::string_view Hint;
  // Typeface list, size and text colour (the alignment is the editor's).
  gui::TextStyle Text;
  Color HintColor;
  Color SelectionColor;
  gui::Shaper* Shaper = nullptr;

  // Takes the editor's events for this frame (see gui::Editor::Update).
  std::vector<gui::EditorEvent> Update(gui::Context& ctx) const;
  gui::Dimensions Layout(gui::Context& ctx) const;
};

// The toolkit's defaults: the theme's face, text size and foreground, the
// hint in the foreground at 187/255 of its alpha, the selection in the
// contrast colour at 96/255.
EditorStyle DefaultEditorStyle(const Theme& th, gui::Editor& editor, std::string_view hint);

// The frame's border and fill colours.
Color inputBorderColor(const Theme& th);
Color inputBgColor(const Theme& th);

using Widget = std::function<gui::Dimensions(gui::Context&)>;

class TextField {
 public:
  std::string Label;
  std::string Hint;
  // Shows the error look and this message under the frame when not empty.
  std::string Error;
  // The message goes on the caption's line instead, at its end, on one line:
  // showing it then moves nothing under the field. Needs a Label.
  bool ErrorBesideLabel = false;
  // Appends " *" to the caption.
  bool Required = false;
  gui::Editor Editor;
  // Called on Enter in a single-line field.
  std::function<void()> OnSubmit;
  // Drawn inside the frame before and after the text.
  Widget Leading;
  Widget Trailing;

  gui::Dimensions Layout(gui::Context& ctx, const Theme& th);
  // The editor's text exactly as held.
  std::string Text() const { return Editor.Text(); }
  // The width, frame included, at which a field without leading or trailing
  // widgets shows `text` whole, with the caret after it.
  int WidthFor(gui::Context& ctx, const Theme& th, std::string_view text) const;
};

// The frame of a TextField around an editor styled by the caller.
gui::Dimensions BorderedEditor(gui::Context& ctx, const Theme& th, const EditorStyle& style,
                               bool error);

// The frame with optional widgets before and after the editor.
gui::Dimensions borderedEditor(gui::Context& ctx, const Theme& th, bool error,
                               const Widget& leading, const Widget& trailing,
                               const EditorStyle& style);

class CodeInput {
 public:
  std::string Label;
  std::string Error;
  // As TextField's: the message at the end of the caption's line.
  bool ErrorBesideLabel = false;
  bool Required = false;
  // Characters and cells; 0 means 6 (written back by Layout).
  int Length = 0;
  // Suppresses the automatic submission, nothing else: Enter still submits.
  bool Disabled = false;
  gui::Editor Editor;
  // Called once per distinct complete code, and on Enter.
  std::function<void()> OnSubmit;

  gui::Dimensions Layout(gui::Context& ctx, const Theme& th);
  std::string Text() const { return Editor.Text(); }
  // Empties the code, clears Error and forgets the last submitted code.
  void Clear();

 private:
  gui::Dimensions layoutCells(gui::Context& ctx, const Theme& th, const EditorStyle& style);
  gui::Dimensions layoutSingleCell(gui::Context& ctx, const Theme& th, int i,
                                   std::u32string_view shown, gui::Point cell, Color border,
                                   Color fill);

  std::string lastSubmitted;
  std::uint64_t laidOutFrame_ = 0;
};

// The caption above a field ("Label *" when required) and the error line
// below it, shared by the kit's input widgets.
gui::Dimensions fieldCaption(gui::Context& ctx, const Theme& th, std::string_view label,
                             bool required, int weight);
gui::Dimensions fieldError(gui::Context& ctx, const Theme& th, std::string_view error);
// The caption with the error at the end of its line, on one line, as tall
// as the caption alone.
gui::Dimensions fieldCaptionWithError(gui::Context& ctx, const Theme& th, std::string_view label,
                                      bool required, std::string_view error);

}  // namespace viza::ui::components
