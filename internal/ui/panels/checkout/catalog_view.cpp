/*
 * Turns search results, cart quantities and pixel sizes into the widths, strings, colours and
 * rectangles the catalogue side draws, keeping no state between calls.
 */
#include "internal/ui/panels/checkout/catalog_view.h"

#include <algorithm>

#include "internal/base/money.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"

namespace viza::ui::checkout {

int cartWidthPx(int width, gui::Metric m) {
  int c = width < m.Dp(1100) ? m.Dp(360) : m.Dp(420);
  // The 40 % floor overrides the dp sizes on a wide screen: at one pixel per dp, 1600 picks 420
  // and is raised to 640. The 70 % cap bites on a narrow one: 400 picks 360 and is cut to 280.
  if (c < 2 * width / 5) c = 2 * width / 5;
  if (c > 7 * width / 10) c = 7 * width / 10;
  return c;
}

float sidebarWidthDp(int width, gui::Metric m) { return width < m.Dp(760) ? 136 : 180; }

std::string priceLine(const ::viza::checkout::SearchResult& r, const base::Decimal& inCart) {
  return priceLine(priceText(r), inCart);
}

std::string priceText(const ::viza::checkout::SearchResult& r) {
  return r.VariablePrice ? std::string("Enter price")
                         : ::viza::base::FormatMoneyFixed(r.Price, r.Currency);
}

std::string priceLine(std::string price, const base::Decimal& inCart) {
  if (inCart > base::Decimal(0)) price += " \u00b7 " + inCart.StringTrimmed() + " in cart";
  return price;
}

gui::Color stockColorOf(const ::viza::checkout::SearchResult& r, const gui::Theme& th) {
  if (r.OnDemand) return components::SuccessColors(th).Text;
  switch (r.StockStatus) {
    case ::viza::checkout::kStockLow:
      return components::WarningColors(th).Text;
    case ::viza::checkout::kStockOut:
      return components::DangerColors(th).Text;
    default:
      return components::SuccessColors(th).Text;
  }
}

gui::RectF coverRect(int side, gui::Point image) {
  if (image.X <= 0 || image.Y <= 0) return {};
  const float s = float(side);
  // The larger ratio leaves no gap on either axis: an image of 200 by 100 in a side of 100 gets
  // scale 1, so x runs from -50 to 150 and y from 0 to 100.
  const float scale = std::max(s / float(image.Y), s / float(image.X));
  const float w = float(image.X) * scale, h = float(image.Y) * scale;
  const float x = (s - w) / 2, y = (s - h) / 2;
  return gui::RectF{{x, y}, {x + w, y + h}};
}

}  // namespace viza::ui::checkout
