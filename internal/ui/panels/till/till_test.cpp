/*
 * One headless frame of the till panel checks its id, its title and its size, and that the title
 * is the one text it draws.
 */
#include "internal/ui/panels/till/till.h"

#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::till::till_test {
namespace {

using base::testing::IsOk;

TEST(TillPanelTest, ShowsItsTitleUntilItsScreenIsWritten) {
  gui::testing::EnsureGuiApplication();
  auto th = NewBriskoTheme("light");
  ASSERT_THAT(th, IsOk());
  std::shared_ptr<TillPanel> p = NewPanel();
  EXPECT_EQ(p->ID(), "till");
  EXPECT_EQ(p->Title(), "Till");
  gui::testing::FrameRunner fr({800, 600});
  gui::Dimensions d = fr.Frame([&](gui::Context& ctx) { return p->Layout(ctx, *th->Theme); });
  EXPECT_EQ(d.Size, (gui::Point{800, 600}));
  std::vector<gui::testing::TextRecord> texts = fr.Texts();
  // An assertion that ends the test, since texts[0] below would read past the end of an empty
  // list.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Text, "Till");
}

}  // namespace
}  // namespace viza::ui::till::till_test
