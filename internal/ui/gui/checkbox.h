// A check box: a box in a given colour (ticked when Value is set), a label
// beside it, and a click anywhere on either flips Value.
//
// Thread-safety: the frame loop's; widget state.
#pragma once

#include <string_view>

#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::gui {

class CheckBox {
 public:
  bool Value = false;

  // True in the frame whose Layout flipped Value.
  bool Changed() const { return changed_; }

  // The box (18 dp, a 2-dp border in `color`, filled and ticked when set)
  // and `label` in the theme's Body1 style, at least 44 dp tall.
  Dimensions Layout(Context& ctx, const Theme& th, std::string_view label, Color color);

 private:
  Clickable click_;
  bool changed_ = false;
};

}  // namespace viza::ui::gui
