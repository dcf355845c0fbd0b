// The choice widgets: a dropdown list of texts, a stepper over a whole
// number, and an on-off toggle.
//
// Immediate-mode, like the text fields: a screen keeps each as a value, sets
// its public fields and calls Layout on every frame; Layout takes the input
// since the last frame, then draws. Changed() tells, until the next Layout,
// whether the last one changed the value.
//
// Thread-safety: the frame loop's.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "internal/ui/components/palette.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/list.h"

namespace viza::ui::components {

class Dropdown {
 public:
  std::string Label;
  std::vector<std::string> Items;
  // A value outside Items shows an empty trigger.
  int Selected = 0;

  gui::Dimensions Layout(gui::Context& ctx, const Theme& th);
  bool Changed() const { return changed; }

 private:
  gui::Dimensions layoutTrigger(gui::Context& ctx, const Theme& th);
  gui::Dimensions layoutOverlay(gui::Context& ctx, const Theme& th, gui::Point trigger);

  bool expanded = false;
  bool changed = false;
  gui::Clickable toggle;
  // One per item ever shown; a deque keeps their addresses, which are their
  // input tags, as it grows.
  std::deque<gui::Clickable> items;
  // The backdrop's input tag.
  bool backdrop = false;
  gui::List list_;
};

class Stepper {
 public:
  int Value = 0;
  int Min = 0;
  int Max = 0;

  gui::Dimensions Layout(gui::Context& ctx, const Theme& th);
  bool Changed() const { return changed; }
  // The number field's text.
  std::string Text() const { return editor.Text(); }

 private:
  void syncEditor();
  gui::Dimensions stepButton(gui::Context& ctx, const Theme& th, gui::Clickable& c,
                             std::string_view label, bool atBound);

  bool changed = false;
  gui::Clickable minus;
  gui::Clickable plus;
  gui::Editor editor;
  bool editorInit = false;
};

class Toggle {
 public:
  bool Value = false;
  std::string Label;
  // What a screen reader says for the switch; the caption when empty, so a
  // switch whose caption sits elsewhere on the screen can still be named.
  std::string AccessibleName;

  gui::Dimensions Layout(gui::Context& ctx, const Theme& th);
  bool Changed() const { return changed; }

 private:
  gui::Dimensions layoutSwitch(gui::Context& ctx, const Theme& th);

  bool changed = false;
  gui::Clickable click;
};

Color dropdownBorderColor(const Theme& th);
Color dropdownBgColor(const Theme& th);
// The step buttons' fill, lighter at a bound, and their label at a bound.
Color stepperBg(const Theme& th, bool atBound);
Color stepperDisabledText(const Theme& th);
// The switch track while off.
Color toggleOffColor(const Theme& th);

}  // namespace viza::ui::components
