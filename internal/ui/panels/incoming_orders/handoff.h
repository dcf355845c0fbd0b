// The chat hand-off page: a QR code of the back office's chat page of an
// order's thread, so staff continue the conversation on a phone.
//
// The code is made once when the page opens and held as a prepared image;
// a frame only draws it.
//
// Thread-safety: the frame loop's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::incoming_screen {

inline constexpr int kHandoffQRPixels = 480;
inline constexpr float kHandoffQRDp = 220;

struct threadHandoff {
  bool active = false;
  std::string reference;
  std::string channelID;
  std::string url;
  gui::ImageRef op;
  bool ready = false;
};

// The back-office link of a channel's chat page.
using deepLink = std::function<std::string(std::string_view channelID)>;

// The page for an order's thread; nothing (inactive) without a thread or
// with an empty channel id. A link that cannot be encoded is logged and the
// page opens without a code.
threadHandoff openThreadHandoff(std::string_view reference,
                                const std::optional<::viza::incoming_orders::ThreadRef>& thread,
                                const deepLink& link, const base::Logger& logger);

// QR codes made so far by this process (each open makes one).
std::uint64_t handoffQREncodes();

// "← Back" on closeBtn over the card with the code and the link.
gui::Dimensions layoutThreadHandoff(gui::Context& ctx, const gui::Theme& th, const threadHandoff& h,
                                    gui::Clickable& closeBtn);
// The 220-dp square with the code, or the text that says it could not be made.
gui::Dimensions layoutHandoffQR(gui::Context& ctx, const gui::Theme& th, const threadHandoff& h);

// "Scan to continue …" for a reference, or the text without one.
std::string handoffPrompt(std::string_view reference);

}  // namespace viza::ui::incoming_screen
