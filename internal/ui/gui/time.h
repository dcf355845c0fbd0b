// The frame clock of the GUI layer.
#pragma once

#include <chrono>

namespace viza::ui::gui {

using Clock = std::chrono::steady_clock;
// A frame time; Time{} is the zero time, never a real frame's.
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

}  // namespace viza::ui::gui
