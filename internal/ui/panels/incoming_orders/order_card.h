// One card of the incoming orders list: what it says (subtitle, hint,
// status badge) and how it is drawn. The card keeps no state; its two
// clickables belong to the screen.
//
// Thread-safety: the text functions are pure; layoutOrderCard runs on the
// frame loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/timeutil.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::incoming_screen {

struct statusBadge {
  std::string Text;
  gui::Color Color;
};

// The label and colour of an order status; an unknown one as it stands, grey.
statusBadge statusBadgeOf(std::string_view status);

// How long ago the order was placed, from its creation time at `now`:
// "just now", "%d min ago", "%d hr ago", "1 day ago", "%d days ago" (whole
// units; a time ahead of the clock is "just now"); the cloud's own text when the creation
// time does not read.
std::string orderAge(const ::viza::incoming_orders::IncomingOrderEntry& e, base::Time now);
// Customer, age and placing time joined by "  ·  "; "—" with none of them.
std::string orderCardSubtitle(const ::viza::incoming_orders::IncomingOrderEntry& e, base::Time now);
// When the card next reads differently by the clock alone (its age, or the
// end of "Needs acknowledging"), after `now`; none when it never does.
std::optional<base::Time> orderCardChangesAt(const ::viza::incoming_orders::IncomingOrderEntry& e,
                                             base::Time now);
// What staff are expected to do next, or empty.
std::string orderCardHint(const ::viza::incoming_orders::IncomingOrderEntry& e, base::Time now);
// The card's accent: amber for an unresolved order, else indigo.
gui::Color orderCardAccent(const ::viza::incoming_orders::IncomingOrderEntry& e);
// "1 item", "3 items", empty for none.
std::string itemCountText(std::int64_t count);

// The card at the full width of the list. `card` takes the card's click,
// `badge` the unread-chat badge's.
gui::Dimensions layoutOrderCard(gui::Context& ctx, const gui::Theme& th, gui::Clickable& card,
                                gui::Clickable& badge,
                                const ::viza::incoming_orders::IncomingOrderEntry& e,
                                base::Time now);

}  // namespace viza::ui::incoming_screen
