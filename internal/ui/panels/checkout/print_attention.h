// The sell screen's print attention. For now: the station-ticket strip of
// one sale, which the payment flow's confirm step draws.
//
// Thread-safety: the layouts belong to the frame task.
#pragma once

#include <vector>

#include "internal/modules/print/cloud/station_board.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::checkout {

// The tone of a station row's state.
components::StatusTone stationRowTone(const print::StationRow& row);

// The "STATION TICKETS" card of one sale's rows; nothing for none.
gui::Dimensions layoutStationStrip(gui::Context& ctx, const gui::Theme& th,
                                   const std::vector<print::StationRow>& rows);
gui::Dimensions layoutStationRow(gui::Context& ctx, const gui::Theme& th,
                                 const print::StationRow& row);

}  // namespace viza::ui::checkout
