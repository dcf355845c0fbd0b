// The sizes, texts and colours the catalogue side derives from its state,
// as plain functions.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "internal/base/decimal.h"
#include "internal/modules/checkout/search_result.h"
#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/gui/unit.h"

namespace viza::ui::checkout {

// The cart side's width in pixels for a screen `width` pixels wide: 360 dp
// below 1100 dp, else 420 dp, then kept within 40 % and 70 % of the width.
int cartWidthPx(int width, gui::Metric m);

// The category sidebar's width in dp for a category panel `width` pixels
// wide.
float sidebarWidthDp(int width, gui::Metric m);

// A card's price line: "Enter price" or the price, then " · N in cart"
// while the cart holds some of the product.
std::string priceLine(const ::viza::checkout::SearchResult& r, const base::Decimal& inCart);
// The same in two parts, for a card that writes several lines of one price:
// the price alone, then the line for a count.
std::string priceText(const ::viza::checkout::SearchResult& r);
std::string priceLine(std::string price, const base::Decimal& inCart);

// The stock line's colour: the text shade of its tone in the theme, so the
// line reads on a light card as well as a dark one.
gui::Color stockColorOf(const ::viza::checkout::SearchResult& r, const gui::Theme& th);

// Where a picture of `image` pixels goes to cover a square `side` pixels
// wide, centred, keeping its proportions.
gui::RectF coverRect(int side, gui::Point image);

}  // namespace viza::ui::checkout
