// Shared by the kit's frame tests: the two themes with the embedded faces,
// and small queries over a frame.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ui/components/cards.h"
#include "internal/ui/components/color_print_test.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::components {

inline std::shared_ptr<gui::Shaper> KitFaces() {
  static std::shared_ptr<gui::Shaper> shaper = [] {
    gui::testing::EnsureGuiApplication();
    std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
    return std::move(gui::Shaper::New(faces)).value();
  }();
  return shaper;
}

inline Theme KitTheme(bool dark) {
  const Palette p = dark ? DarkPalette() : LightPalette();
  Theme th;
  th.Shaper = KitFaces();
  th.Bg = p.Background;
  th.Fg = p.TextPrimary;
  th.ContrastBg = Accent;
  th.ContrastFg = White;
  return th;
}

// The frame's texts with exactly this string.
inline std::vector<gui::testing::TextRecord> TextsOf(const gui::testing::FrameRunner& fr,
                                                     const std::string& s) {
  std::vector<gui::testing::TextRecord> out;
  for (auto& t : fr.Texts()) {
    if (t.Text == s) out.push_back(t);
  }
  return out;
}

inline gui::RectF TextBounds(const gui::testing::FrameRunner& fr, const std::string& s) {
  auto all = TextsOf(fr, s);
  EXPECT_EQ(all.size(), 1u) << s;
  return all.empty() ? gui::RectF{} : all[0].Bounds;
}

// Lays `w` out with no minimum, at the window's maximum.
template <class W>
auto Loose(W w) {
  return [w](gui::Context& ctx) {
    ctx.Constraints.Min = {0, 0};
    return w(ctx);
  };
}

// The thumb of a scrollbar the frame drew: the narrow area that takes a drag.
inline std::optional<gui::RectF> ThumbArea(const gui::testing::FrameRunner& fr) {
  std::optional<gui::RectF> thumb;
  for (const auto& a : fr.Areas()) {
    if (a.Filters == gui::kTakePress && !a.Bounds.Empty() &&
        a.Bounds.Max.X - a.Bounds.Min.X <= gui::kScrollbarGutterDp) {
      thumb = a.Bounds;
    }
  }
  return thumb;
}

// Fails the test unless the frame scrolls and every card ends left of the
// thumb, never under it.
inline void ExpectCardsBesideTheThumb(const gui::testing::FrameRunner& fr, const Theme& th) {
  const std::optional<gui::RectF> thumb = ThumbArea(fr);
  ASSERT_TRUE(thumb.has_value()) << "nothing scrolls";
  const auto cards = fr.FillsOf(CardBg(th));
  ASSERT_FALSE(cards.empty());
  for (const auto& c : cards) {
    EXPECT_LE(c.Bounds.Max.X, thumb->Min.X)
        << "a card ending at " << c.Bounds.Max.X << " under a thumb at " << thumb->Min.X;
  }
}

}  // namespace viza::ui::components
