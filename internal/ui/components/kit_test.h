// Shared by the kit's frame tests: the two themes with the embedded faces,
// and small queries over a frame.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/ui/components/color_print_test.h"
#include "internal/ui/components/palette.h"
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

}  // namespace viza::ui::components
