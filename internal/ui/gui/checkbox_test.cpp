/*
 * Drives a check box through a frame runner with scripted clicks and reads back its value, its
 * fills and the semantics it recorded. Being set is seen on screen as exactly one fill in the
 * box's colour.
 */
#include "internal/ui/gui/checkbox.h"

#include <gtest/gtest.h>

#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::checkbox_test {
namespace {

std::shared_ptr<Shaper> Faces() {
  static std::shared_ptr<Shaper> shaper = [] {
    testing::EnsureGuiApplication();
    std::vector<FontFace> faces = EmbeddedFaces();
    return std::move(Shaper::New(faces)).value();
  }();
  return shaper;
}

TEST(CheckBoxTest, ClickFlipsTheValueAndDrawsTheBoxInItsColour) {
  Theme th;
  th.Shaper = Faces();
  CheckBox cb;
  const Color green{34, 197, 139, 255};
  testing::FrameRunner fr({300, 100});
  auto frame = [&](Context& ctx) {
    // Without a minimum the check box need not fill the 300 by 100 frame, so the last step can
    // click beside it.
    ctx.Constraints.Min = {0, 0};
    return cb.Layout(ctx, th, "Print receipt", green);
  };
  Dimensions d = fr.Frame(frame);
  EXPECT_GE(d.Size.Y, 44);
  EXPECT_FALSE(cb.Value);
  EXPECT_TRUE(fr.FillsOf(green).empty());
  ASSERT_EQ(fr.Texts().size(), 1u);
  EXPECT_EQ(fr.Texts()[0].Text, "Print receipt");

  struct Step {
    PointF At;
    // The steps build on one another: the box sets the value, the label clears it, and the click
    // outside leaves it cleared.
    bool Want;
  } steps[] = {{{9, 22}, true}, {{100, 22}, false}, {{250, 90}, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.At.X << "," << s.At.Y);
    fr.Click(s.At);
    fr.Frame(frame);
    EXPECT_EQ(cb.Value, s.Want);
    EXPECT_EQ(fr.FillsOf(green).size(), s.Want ? 1u : 0u);
  }
  bool sawCheckBox = false;
  for (const auto& sem : fr.Semantics()) sawCheckBox |= sem.Role == Role::kCheckBox;
  EXPECT_TRUE(sawCheckBox);
}

}  // namespace
}  // namespace viza::ui::gui::checkbox_test
