// The whole-window screens' card: laid out at most maxWidthDp wide and
// centred in the area the screen is given, its top never above the area's.
//
// Thread-safety: the frame task only, as every layout.
#pragma once

#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/list.h"

namespace viza::ui {

// What a card keeps clear of the area's top and bottom.
inline constexpr int kCardMarginDp = 24;

// Lays out card with a width of min(maxWidthDp, the area's width) and draws
// it centred, moved down by shiftY pixels (an entry animation); takes the
// whole area. With `scroll` the card keeps kCardMarginDp from the area's top
// and bottom and scrolls in `scroll` when it is taller than that leaves; the
// scrollbar runs in a gutter beside the card's right side.
// With `tail`, read once the card is laid out: the pixels of the card (a
// status line) that do not count for centring, so a line that comes and goes
// lengthens the card downwards and moves nothing above it; the card moves up
// only as far as it must to keep clear of the area's bottom.
gui::Dimensions CenteredCard(gui::Context& ctx, int maxWidthDp, gui::WidgetRef card, int shiftY = 0,
                             gui::List* scroll = nullptr, const int* tail = nullptr);

}  // namespace viza::ui
