// Small layout pieces the back-office screens (orders, inventory,
// customers) share: sized text, columns and rows, a centred block, the pill
// row and the clickable list row.
//
// Thread-safety: frame task only.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::checkout::backoffice {

// Sizes are given for the 16-sp theme and follow its text size.
float Sp(const gui::Theme& th, float v);
// Text at `size` sp of the 16-sp theme (scaled), or at a fixed size.
gui::Dimensions Text(gui::Context& ctx, const gui::Theme& th, std::string_view s, float size,
                     int weight, gui::Color color, std::string_view face = {},
                     gui::TextAlign align = gui::TextAlign::kStart, int maxLines = 0);
gui::Dimensions FixedText(gui::Context& ctx, const gui::Theme& th, std::string_view s, float size,
                          int weight, gui::Color color);

gui::Dimensions Column(gui::Context& ctx, std::span<const gui::FlexChild> kids,
                       gui::Alignment align = gui::Alignment::kStart);
gui::Dimensions Column(gui::Context& ctx, std::initializer_list<gui::FlexChild> kids,
                       gui::Alignment align = gui::Alignment::kStart);
// A row centred vertically; with kSpaceBetween it spans the whole width.
gui::Dimensions Row(gui::Context& ctx, std::span<const gui::FlexChild> kids,
                    gui::Spacing spacing = gui::Spacing::kStart);
gui::Dimensions Row(gui::Context& ctx, std::initializer_list<gui::FlexChild> kids,
                    gui::Spacing spacing = gui::Spacing::kStart);
gui::Dimensions FullWidth(gui::Context& ctx, gui::WidgetRef w);
// The widget centred in the whole available area.
gui::Dimensions Centered(gui::Context& ctx, gui::WidgetRef w);

// Pills in one row, each followed by `gapDp`: the chosen one filled.
struct Pill {
  gui::Clickable* Btn;
  std::string_view Label;
  bool Chosen;
};
gui::Dimensions PillRow(gui::Context& ctx, const gui::Theme& th, std::span<const Pill> pills,
                        float gapDp);

// A list row: hover fill, a 1-dp divider along the bottom and the content
// inset 14 dp above and below, 4 dp at the sides. With a clickable the
// whole row is one, with the hand cursor.
gui::Dimensions ListRow(gui::Context& ctx, const gui::Theme& th, gui::Clickable* btn,
                        gui::WidgetRef content);

}  // namespace viza::ui::checkout::backoffice
