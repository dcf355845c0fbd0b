/*
 * Lays out a card 2000 pixels tall in windows 600 high and reads back the recorded fills and input
 * areas to see where the card and its scrollbar thumb land.
 */
#include "internal/ui/centered_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::centered_card_test {
namespace {

// A card taller than the window scrolls; the thumb runs beside its right
// side where the window has the room, and the card stays centred.
TEST(CenteredCardTest, AScrollingCardsThumbRunsBesideIt) {
  const struct {
    int width;
    // Whether anything is left beside a 400 wide card: 420 leaves 20 pixels for the gutter, 400
    // leaves none.
    bool room;
  } cases[] = {{1024, true}, {420, true}, {400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    gui::testing::FrameRunner fr({c.width, 600});
    gui::List scroll;
    auto frame = [&] {
      fr.Frame([&](gui::Context& ctx) {
        return CenteredCard(
            ctx, 400,
            [&](gui::Context& k) {
              const gui::Point size{k.Constraints.Max.X, 2000};
              gui::FillShape(*k.Ops, {10, 20, 30, 255}, gui::RectShape(gui::RectOfSize(size)));
              return gui::Dimensions{size, 0};
            },
            0, &scroll);
      });
    };
    frame();
    // The scroll list lives outside the lambda, so its state carries into this second frame, the
    // one inspected.
    frame();
    const auto fills = fr.FillsOf({10, 20, 30, 255});
    ASSERT_FALSE(fills.empty());
    const gui::RectF card = fills.front().Bounds;
    EXPECT_EQ(card.Max.X - card.Min.X, float(std::min(400, c.width)));
    // At width 420 exact centring puts the card at 10, but it moves left if the gutter needs more
    // than the 10 pixels on its right; 6 allows for that.
    EXPECT_NEAR(card.Min.X, c.room ? (c.width - 400) / 2 : 0, 6) << "centred";
    std::optional<gui::RectF> thumb;
    for (const auto& a : fr.Areas()) {
      // The thumb is known by taking presses only and being at most 12 pixels wide.
      if (a.Filters == gui::kTakePress && a.Bounds.Max.X - a.Bounds.Min.X <= 12) thumb = a.Bounds;
    }
    ASSERT_TRUE(thumb.has_value()) << "the card does not scroll";
    if (c.room) {
      EXPECT_GE(thumb->Min.X, card.Max.X) << "the thumb runs over the card's border";
      EXPECT_LE(thumb->Max.X, float(c.width));
    }
  }
}

}  // namespace
}  // namespace viza::ui::centered_card_test
