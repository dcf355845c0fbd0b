/*
 * Converts the dp size to whole pixels, fetches the icon's cached raster for that size and colour,
 * and records one image.
 */
#include "internal/ui/components/icons.h"

namespace viza::ui::components {

gui::Dimensions LayoutIcon(gui::Context& ctx, const Icon& icon, Color color, float sizeDp) {
  const int s = ctx.Dp(sizeDp);
  if (icon.Absent() || s <= 0) return {};
  gui::ImageRef img = icon.Raster(s, color);
  if (img) gui::DrawImage(*ctx.Ops, img, gui::RectOfSize({s, s}));
  return {{s, s}, 0};
}

}  // namespace viza::ui::components
