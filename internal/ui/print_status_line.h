// The staff line of a print that is followed to its end: a customer receipt
// or a reprint, as the receipt queue reports its jobs, in the tone of where
// they have got to. Shared by every screen that prints a receipt, so each
// says it the same way.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/modules/print/job_watch.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui {

// One line in its tone; empty text: nothing to show.
struct PrintStatusLine {
  std::string Text;
  components::StatusTone Tone = components::ToneInfo;
  bool operator==(const PrintStatusLine&) const = default;
};

// noun names the print ("Customer receipt", "Receipt reprint"). Queued and
// printing are news (info), printed success, waiting for a retry a warning,
// failed danger with the reason in staff words.
PrintStatusLine receiptStatusLine(const print::JobProgress& p, std::string_view noun);

// Staff wording of a print error: printer ids become the station's name.
std::string plainPrintError(std::string_view err, std::string_view stationName);

// The colour a status line's text is written in on the page's background.
gui::Color printStatusColor(const gui::Theme& th, components::StatusTone tone);

}  // namespace viza::ui
