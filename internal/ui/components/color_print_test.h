// Lets test failures show colours as {R, G, B, A}.
#pragma once

#include <ostream>

#include "internal/ui/components/colors.h"

namespace viza::ui::gui {

// Found by argument-dependent lookup: the colour is the layer's.
inline void PrintTo(const Color& c, std::ostream* os) {
  *os << "{" << int(c.R) << ", " << int(c.G) << ", " << int(c.B) << ", " << int(c.A) << "}";
}

}  // namespace viza::ui::gui
