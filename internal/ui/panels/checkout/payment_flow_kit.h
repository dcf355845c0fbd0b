// Drawing helpers and limits shared by the payment overlay's steps
// (payment_flow*.cpp); not for other screens.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::checkout::flowui {

inline constexpr std::chrono::milliseconds kCustomerSearchDebounce{300};
inline constexpr size_t kMaxCustomerResults = 10;
inline constexpr float kResultsMaxDp = 180;
inline constexpr std::chrono::seconds kCouponLimit{15};
// Each cloud look-up of the payment step; then what the till keeps is used.
inline constexpr std::chrono::seconds kLookupLimit{10};
// The look-ups bound themselves (each above, the capability's own 15 s), so
// this only ends a hang: an answer never comes after staff were told none
// came.
inline constexpr std::chrono::minutes kLookupDeadline{2};
inline constexpr float kConfirmMaxDp = 320;

inline constexpr std::string_view kCheckSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
    R"(<path fill="#000" d="M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z"/></svg>)";

inline std::string Trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

inline gui::Dimensions Text(gui::Context& ctx, const gui::Theme& th, std::string_view text,
                            float sp, int weight, gui::Color color, std::string_view face = {},
                            gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = components::KitStyle(th, sp * th.TextSize / 16, weight, color, align);
  if (!face.empty()) st.Typeface = std::string(face);
  return components::KitLabel(ctx, th, st, text);
}

inline gui::Dimensions Wide(gui::Context& ctx, gui::WidgetRef w) {
  gui::Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return w(k);
}

inline gui::Dimensions Column(gui::Context& ctx, std::span<const gui::FlexChild> children,
                              gui::Alignment align = gui::Alignment::kStart) {
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, align}.Layout(ctx, children);
}

// Two widgets pushed to the two ends of the full width.
inline gui::Dimensions Ends(gui::Context& ctx, gui::WidgetRef left, gui::WidgetRef right) {
  return Wide(ctx, [&](gui::Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
        .Layout(k, {gui::Rigid(left), gui::Rigid(right)});
  });
}

// Centred horizontally in the full width.
inline gui::Dimensions MiddleOf(gui::Context& ctx, gui::WidgetRef w) {
  return Wide(ctx, [&](gui::Context& k) {
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(w)});
  });
}

// Space of a fixed size that outlives the frame's lists of children.
template <int W, int H>
const gui::Spacer& Gap() {
  static const gui::Spacer gap{W, H};
  return gap;
}

inline bool NoCredit(std::string_view credit) {
  return credit.empty() || credit == "0" || credit == "0.00";
}

}  // namespace viza::ui::checkout::flowui
