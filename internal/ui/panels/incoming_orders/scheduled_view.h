// The meal-plan collection sub-screen drawn: the update, the input of the
// frame, then one vertical list of rows built afresh from the state.
//
// Thread-safety: the frame loop's.
#pragma once

#include "internal/ui/gui/context.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/panels/incoming_orders/scheduled.h"

namespace viza::ui::incoming_screen {

// Runs updateScheduledState, takes this frame's clicks and editor events,
// then draws. Back (when idle) closes the sub-screen and draws nothing.
gui::Dimensions layoutScheduled(scheduledPanel& s, gui::Context& ctx, const gui::Theme& th);

}  // namespace viza::ui::incoming_screen
