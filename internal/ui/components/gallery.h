// Every widget of the kit in one frame, in the theme it is given: the page
// the screenshot tests photograph and the frame benchmark lays out.
//
// The gallery owns the clickables of its buttons, so it is kept across
// frames like a screen. Its layout is fixed for a window size: a headless
// frame of the same size finds where things are in a screenshot.
//
// Thread-safety: the frame loop's.
#pragma once

#include <memory>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/loading.h"

namespace viza::ui::components {

// The toolkit theme of the light or dark palette, with `shaper`.
Theme KitThemeFor(std::shared_ptr<gui::Shaper> shaper, bool dark);

class Gallery {
 public:
  explicit Gallery(const WallClock& clock = SystemWallClock()) : clock_(&clock) {}

  // The whole window: its background, the page and a dialog panel.
  Dimensions Layout(Context& ctx, const Theme& th);

 private:
  const WallClock* clock_;
  gui::Clickable primary_, danger_, ghost_, pill_, pillGhost_, small_, smallDanger_, smallGhost_;
  gui::Clickable secondary_, smallSecondary_, smallOutline_, dismiss_, dismissDanger_;
  gui::Clickable link_, linkArrow_, linkDual_, anchor_, refresh_;
  gui::Clickable clear_, park_, pay_, bannerAction_, retry_, back_, cancel_, discard_, emptyAction_;
};

}  // namespace viza::ui::components
