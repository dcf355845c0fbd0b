// A radio group: one text value shared by a set of options, each drawn as a
// round button with its label. A click on an option (its circle or label)
// makes its key the value; the caller lays out each option where it likes.
//
// Thread-safety: the frame loop's; widget state.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::gui {

class RadioGroup {
 public:
  // The key of the chosen option; empty or an unknown key chooses none.
  std::string Value;

  // Reads the clicks of every option laid out so far and applies them, in
  // the order the options were first laid out. Layout calls it; the first
  // call of a frame does the work, later ones return the same answer.
  // True when Value changed in this frame.
  bool Update(Context& ctx);
  bool Changed() const { return changed_; }

  // The option `key`: a ring of 20 dp with a 2-dp border in `color`, a dot
  // inside when it is the chosen one, and `label` in the theme's Body1
  // style beside it, at least 44 dp tall.
  Dimensions Layout(Context& ctx, const Theme& th, std::string_view key, std::string_view label,
                    Color color);

  // Whether the pointer is over the option `key` (false for an option not
  // yet laid out).
  bool Hovered(std::string_view key) const;

 private:
  struct Option {
    std::string Key;
    Clickable Click;
  };
  Option& option(std::string_view key);

  // A deque keeps each clickable where it is: its address is its input tag.
  std::deque<Option> options_;
  std::uint64_t frame_ = 0;
  bool updated_ = false;
  bool changed_ = false;
};

}  // namespace viza::ui::gui
