/*
 * Tests the radio group by running whole frames with simulated clicks and checking the recorded
 * fills, texts and semantics. The fixture lays out two options in a row and notes, inside the
 * frame, whether the value changed. A click is sent between frames and read by the group in the
 * next one, so the checks follow a Click and then a Frame.
 */
#include "internal/ui/gui/radio.h"

#include <gtest/gtest.h>

#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::radio_test {
namespace {

constexpr Color kGreen{34, 197, 139, 255};

// Two options side by side, each 200 px wide and 44 px tall.
struct Fixture {
  Theme th;
  RadioGroup group;
  testing::FrameRunner fr{{400, 100}};
  bool changedSeen = false;
  bool disabled = false;

  Fixture() {
    th.Shaper = testing::EmbeddedShaper();
    group.Value = "activity";
  }

  void Frame() {
    fr.Frame([&](Context& ctx) {
      Context c = disabled ? ctx.Disabled() : ctx;
      auto option = [&](std::string_view key, std::string_view label) {
        // Key and label are captured by copy because this closure outlives the call that made it;
        // what it takes by reference lives until the frame is done.
        return [&, key, label](Context& cc) {
          cc.Constraints = Constraints{{0, 0}, {200, 100}};
          Dimensions d = group.Layout(cc, th, key, label, kGreen);
          // Reports the full 200 px whatever the label's width, so the second option starts at x =
          // 200.
          return Dimensions{{200, d.Size.Y}, 0};
        };
      };
      auto a = option("activity", "All print activity");
      auto b = option("labels", "Label history");
      Dimensions d = Flex{}.Layout(c, {Rigid(a), Rigid(b)});
      changedSeen = group.Changed();
      return d;
    });
  }
  // The filled dots: the chosen option's only.
  std::vector<testing::FillRecord> Dots() const { return fr.FillsOf(kGreen); }
};

TEST(RadioGroupTest, AClickChoosesItsOptionOnceAndDrawsTheDotThere) {
  Fixture f;
  f.Frame();
  ASSERT_EQ(f.Dots().size(), 1u);
  EXPECT_LT(f.Dots()[0].Bounds.Max.X, 200.f) << "the dot is on the chosen (first) option";
  EXPECT_EQ(f.Dots()[0].Kind, ShapeKind::kEllipse);
  ASSERT_EQ(f.fr.Texts().size(), 2u);
  EXPECT_EQ(f.fr.Texts()[0].Text, "All print activity");
  EXPECT_EQ(f.fr.Texts()[1].Text, "Label history");
  int radios = 0;  // each option is one button of its own
  for (const auto& s : f.fr.Semantics()) radios += s.Role == Role::kButton;
  EXPECT_EQ(radios, 2);

  struct Step {
    const char* Name;
    PointF At;
    const char* Want;
    bool Changed;
  } steps[] = {
      {"the chosen first option's ring", {10, 22}, "activity", false},
      {"the second option's label", {300, 22}, "labels", true},
      {"the chosen option again", {260, 22}, "labels", false},
      {"the first option's label", {100, 22}, "activity", true},
      {"below both options", {100, 90}, "activity", false},
  };
  // The steps build on each other: each starts from the value the one before it left, so their
  // order matters.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    f.fr.Click(s.At);
    f.Frame();
    EXPECT_EQ(f.group.Value, s.Want);
    EXPECT_EQ(f.changedSeen, s.Changed);
    ASSERT_EQ(f.Dots().size(), 1u);
    // The dot starts at or beyond x = 200 exactly when the second option is chosen.
    EXPECT_EQ(f.Dots()[0].Bounds.Min.X >= 200.f, f.group.Value == "labels");
    // The change is told in its own frame only.
    f.Frame();
    EXPECT_FALSE(f.changedSeen);
  }
}

TEST(RadioGroupTest, UnknownValueShowsNoDotAndDisabledOptionsIgnoreClicks) {
  Fixture f;
  f.group.Value = "something else";
  f.Frame();
  EXPECT_TRUE(f.Dots().empty());

  f.disabled = true;
  f.fr.Click({300, 22});
  f.Frame();
  EXPECT_EQ(f.group.Value, "something else");
  EXPECT_FALSE(f.changedSeen);

  f.disabled = false;
  // An enabled frame runs before the click, so the click meets options that were last laid out
  // enabled.
  f.Frame();
  f.fr.Click({300, 22});
  f.Frame();
  EXPECT_EQ(f.group.Value, "labels");
  EXPECT_TRUE(f.changedSeen);
}

TEST(RadioGroupTest, UpdateBeforeLayoutReadsTheClickAndTheOptionsDrawTheNewChoice) {
  Fixture f;
  // Registers both options first, since Update reads only those already laid out.
  f.Frame();
  f.fr.Click({300, 22});
  bool early = false;
  f.fr.Frame([&](Context& ctx) {
    early = f.group.Update(ctx);
    Context c = ctx;
    c.Constraints = Constraints{{0, 0}, {200, 100}};
    // Only the first option is laid out, and after Update, so the absence of a dot shows that it
    // was drawn from the new value.
    f.group.Layout(c, f.th, "activity", "All print activity", kGreen);
    return Dimensions{{400, 100}, 0};
  });
  EXPECT_TRUE(early);
  EXPECT_EQ(f.group.Value, "labels");
  EXPECT_TRUE(f.group.Changed()) << "a later call in the same frame keeps the answer";
  EXPECT_TRUE(f.Dots().empty()) << "the first option is no longer chosen";
}

}  // namespace
}  // namespace viza::ui::gui::radio_test
