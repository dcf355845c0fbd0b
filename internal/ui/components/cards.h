// Page structure: cards and stat cards, section headers and rules, the page
// scaffold and its header, tone surfaces and status banners, empty states,
// a width cap for content columns, and the checkout action bar.
//
// Every function is stateless: it draws one frame's layout and returns the
// size it takes. A widget argument may be empty (an absent action).
//
// Thread-safety: the frame loop's.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ui/components/buttons.h"

namespace viza::ui::components {

// A widget the caller may leave out.
using OptWidget = std::optional<WidgetRef>;

Color CardBg(const Theme& th);           // SurfaceElevated
Color CardBorderColor(const Theme& th);  // Border
Color cardShadow(const Theme& th);       // ShadowColor

// The checkout bar's content; an absent clickable hides its button.
struct ActionBarSpec {
  std::string TotalLabel;
  std::string Total;
  gui::Clickable* Clear = nullptr;
  std::string ClearLabel;
  gui::Clickable* Park = nullptr;
  std::string ParkLabel;
  gui::Clickable* Pay = nullptr;
  std::string PayLabel;
  // The widest text the clear button shows in turn (its confirmation): the
  // button keeps that width, so the buttons beside it do not shift.
  std::string ClearWidest;
  // A total the bar keeps room for beside its buttons; where even that does
  // not fit, the total goes above them, so the bar keeps its shape as the
  // total grows.
  std::string TotalWidest;
};

// The content inset 24 dp over a 14-dp rounded card with a 1-px border and
// a 3-dp shadow band below; reports the body's size or the parent's minimum,
// whichever is larger, and paints only the body.
Dimensions Card(Context& ctx, const Theme& th, WidgetRef content);
// A card of a large accent value over a caption label, as wide as its text;
// with `fillWidth` as wide as the maximum width, its text centred.
Dimensions StatCard(Context& ctx, const Theme& th, std::string_view value, std::string_view label,
                    bool fillWidth = false);
// A caption title over a rule.
Dimensions SectionHeader(Context& ctx, const Theme& th, std::string_view title);
// A 1-dp rule across the whole available width.
Dimensions Divider(Context& ctx, const Theme& th);
// The content exactly min(available, maxWidthDp) wide, at the start edge.
Dimensions ContentColumn(Context& ctx, float maxWidthDp, WidgetRef content);
// The page header, 20 dp, then the body over the remaining height.
Dimensions PageScaffold(Context& ctx, const Theme& th, std::string_view kicker,
                        std::string_view title, std::string_view description, OptWidget actions,
                        WidgetRef body);
// Kicker, title and description on the left; actions on the right, on the
// header's bottom line. Takes the full width.
Dimensions PageHeader(Context& ctx, const Theme& th, std::string_view kicker,
                      std::string_view title, std::string_view description, OptWidget actions);
// One line of a header's notice box.
struct Notice {
  std::string_view Text;
  gui::Color Color;
};
// A page's status lines in a box of fixed size at its header's right:
// `width` pixels, `lines` lines of 14-sp text, right-aligned from the top,
// laid out whether or not a line shows, so one that comes or goes moves
// nothing on the page. Text past the box's lines ends with "…".
Dimensions NoticeBox(Context& ctx, const Theme& th, int width, int lines,
                     std::initializer_list<Notice> shown);
// A magenta bar and a mono caption.
Dimensions Kicker(Context& ctx, const Theme& th, std::string_view text);
// The tone's text colour; a tone outside the four counts as ToneInfo.
Color ToneForeground(const Theme& th, StatusTone tone);
// A full-width panel in the tone's fill with a 1-px border.
Dimensions ToneSurface(Context& ctx, const Theme& th, StatusTone tone, WidgetRef content);
// A tone surface of a title, an optional message and an optional action.
Dimensions StatusBanner(Context& ctx, const Theme& th, StatusTone tone, std::string_view title,
                        std::string_view message, OptWidget action);
// A centred title, optional body and optional action across the full width.
Dimensions EmptyState(Context& ctx, const Theme& th, std::string_view title, std::string_view body,
                      OptWidget action);
// The checkout bar: wide at 520 dp and more where the total fits beside the
// buttons on one line; compact (the total above them) otherwise.
Dimensions ActionBar(Context& ctx, const Theme& th, const ActionBarSpec& spec);
Dimensions actionTotal(Context& ctx, const Theme& th, const ActionBarSpec& spec);
Dimensions compactActionBar(Context& ctx, const Theme& th, const ActionBarSpec& spec);

}  // namespace viza::ui::components
