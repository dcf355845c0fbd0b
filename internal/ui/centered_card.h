// The whole-window screens' card: laid out at most maxWidthDp wide and
// centred in the area the screen is given, its top never above the area's.
//
// Thread-safety: the frame task only, as every layout.
#pragma once

#include "internal/ui/gui/layout.h"

namespace viza::ui {

// Lays out card with a width of min(maxWidthDp, the area's width) and draws
// it centred, moved down by shiftY pixels (an entry animation); takes the
// whole area.
gui::Dimensions CenteredCard(gui::Context& ctx, int maxWidthDp, gui::WidgetRef card,
                             int shiftY = 0);

}  // namespace viza::ui
