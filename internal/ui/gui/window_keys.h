// Key names the frame's filters use, from the toolkit's key codes.
//
// Thread-safety: a pure function.
#pragma once

#include <string>

namespace viza::ui::gui {

// The name of a Qt key code ("Left", "Back", "F5", "[" ...); empty for a
// key the frame has no name for (a modifier alone, an unknown key).
std::string KeyName(int qtKey);

}  // namespace viza::ui::gui
