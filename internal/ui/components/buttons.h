// The kit's clickable vocabulary: the toolkit's standard text button and the
// wrappers that give any drawing a hand cursor, the 44-dp minimum and the
// focus outline; the eleven button styles and the dismiss button; badges,
// status dots and the selection mark; text links; the tooltip.
//
// The widgets keep no state: the caller owns each gui::Clickable, keeps it
// across frames and asks it for clicks. Every label is drawn with the
// theme's shaper; a theme without one lays out without text.
//
// Thread-safety: the frame loop's.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/ui/components/icons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::components {

using gui::Context;
using gui::Dimensions;
using gui::WidgetRef;

inline constexpr int kWeightRegular = 400;
inline constexpr int kWeightMedium = 500;
inline constexpr int kWeightSemibold = 600;
inline constexpr int kWeightBold = 700;
inline constexpr int kWeightExtraBold = 800;

// The shades of the standard button and of the plain clickable decoration,
// kept in one place so every style agrees: the hover, focus and ripple
// overlay over a background (white over dark fills, black over light ones,
// a translucent grey over a transparent one), and a background greyed for a
// disabled context.
Color ButtonShade(Color background);
Color DisabledBackground(Color background);

// The toolkit's standard text button: a label centred over a rounded
// background, inside Button's clickable with its hover or focus shade and
// press ripples. Button() fills it from the theme.
struct ButtonStyle {
  std::string_view Text;
  Color TextColor;
  Color Background;
  std::string Face;
  int Weight = kWeightRegular;
  // In sp.
  float TextSize = 14;
  // In dp.
  float CornerRadius = 4;
  gui::Inset Inset;
  gui::Clickable* Button = nullptr;
  gui::Shaper* Shaper = nullptr;

  Dimensions Layout(Context& ctx) const;
};

// The theme's contrast colours, body size, radius 4 dp, insets
// 10/10/12/12 dp (top/bottom/left/right) and the theme face.
ButtonStyle Button(const Theme& th, gui::Clickable& c, std::string_view label);

// Lays the style out at least 44 dp tall, with a hand cursor over exactly
// its size and the focus outline while its clickable has the focus.
Dimensions ButtonWithCursor(Context& ctx, const ButtonStyle& style);

// Four opaque Accent bars 2 dp thick (at least 1 px) inside a box of `size`;
// nothing when the box is under 1 px either way.
void paintFocusOutline(Context& ctx, gui::Point size);

// The content with a hand cursor, at least 44 × 44 dp, shifted 1 px down
// while `c` is pressed, and the focus outline while it has the focus. Meant
// as the content of the clickable's own Layout.
Dimensions PointerClickable(Context& ctx, const gui::Clickable& c, WidgetRef content);

// The content as `c`'s own area, with no shade or ripple (the content draws
// its own hover look): a button to assistive tools, a hand cursor, at least
// 44 × 44 dp, the focus outline while focused.
Dimensions SurfaceClickable(Context& ctx, gui::Clickable& c, WidgetRef content);

// The label block of the small custom buttons: at least 44 dp tall where the
// space allows, the content centred, inset 14 dp left and right.
Dimensions compactActionLabel(Context& ctx, WidgetRef content);

Dimensions PrimaryButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label);
Dimensions DangerButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label);
Dimensions GhostButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label);
Dimensions PillButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label);
Dimensions PillButtonGhost(Context& ctx, const Theme& th, gui::Clickable& c,
                           std::string_view label);
// A choice not taken among pills: the pill's size, a subtle fill and a
// border, so that it reads as pressable beside the taken one.
Dimensions PillButtonOutlined(Context& ctx, const Theme& th, gui::Clickable& c,
                              std::string_view label);
Dimensions SmallButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label);
Dimensions SmallDangerButton(Context& ctx, const Theme& th, gui::Clickable& c,
                             std::string_view label);
Dimensions SmallGhostButton(Context& ctx, const Theme& th, gui::Clickable& c,
                            std::string_view label);

// A button whose label changes under the finger ("Void sale", then "Tap
// again to confirm"), laid out at the width its widest label takes, so that
// neither it nor what sits beside it moves when the label changes: a second
// tap aimed at a neighbour would otherwise land on the grown button. The
// widths are measured on a stand-in that takes no input and leaves nothing
// in the frame.
using ButtonLayout = Dimensions (*)(Context&, const Theme&, gui::Clickable&, std::string_view);
Dimensions SteadyButton(Context& ctx, const Theme& th, ButtonLayout button, gui::Clickable& c,
                        std::string_view label, std::initializer_list<std::string_view> labels);
// Outlined buttons drawn by the kit: a 1-px ring, the label block at the top
// left of the area (a wider slot stretches only the ring).
Dimensions SecondaryButton(Context& ctx, const Theme& th, gui::Clickable& c,
                           std::string_view label);
Dimensions SmallSecondaryButton(Context& ctx, const Theme& th, gui::Clickable& c,
                                std::string_view label);
Dimensions SmallOutlineButton(Context& ctx, const Theme& th, gui::Clickable& c,
                              std::string_view label, Color color);

// A round close glyph; `description` is announced, not shown. With `danger`
// the glyph and disc turn Danger while hovered.
Dimensions DismissButton(Context& ctx, const Theme& th, gui::Clickable& c,
                         std::string_view description, bool danger);

// A pill with a white caption label on `fill`.
Dimensions StatusBadge(Context& ctx, const Theme& th, std::string_view label, Color fill);
// The unread count ("99+" from 100); nothing for a count of 0 or less.
Dimensions UnreadBadge(Context& ctx, const Theme& th, int count);
// A green "Connected" or amber "Offline" dot and label.
Dimensions ConnectionBadge(Context& ctx, const Theme& th, bool online);
// A filled circle `diameterDp` across.
Dimensions StatusDot(Context& ctx, Color color, float diameterDp);
// The circular check mark of a chosen row.
Dimensions SelectionMark(Context& ctx);

// An underlined accent text link.
Dimensions LinkButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view text);
// The same with " →" after the text.
Dimensions LinkButtonWithArrow(Context& ctx, const Theme& th, gui::Clickable& c,
                               std::string_view text);
// A muted lead text and an accent link on one clickable line.
Dimensions LinkButtonDual(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view lead,
                          std::string_view link);

// Schedules the chip 10 dp right of an anchor of `anchor` laid out at the
// current origin, centred on it, painted after the rest of the frame.
// Nothing unless `visible` and the text is not empty.
void Tooltip(Context& ctx, const Theme& th, bool visible, Dimensions anchor, std::string_view text);
// The chip itself: a dark rounded background and a light caption.
Dimensions tooltipChip(Context& ctx, const Theme& th, std::string_view text);

// A text in a style (nothing without a shaper), within the context's width.
Dimensions KitLabel(Context& ctx, const Theme& th, const gui::TextStyle& style,
                    std::string_view text);
// A style of the theme's default face at `sizeSp`.
gui::TextStyle KitStyle(const Theme& th, float sizeSp, int weight, Color color,
                        gui::TextAlign align = gui::TextAlign::kStart);

}  // namespace viza::ui::components
