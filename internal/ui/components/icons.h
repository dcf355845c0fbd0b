// The kit's vector icons and the widget that draws one.
//
// The eight icons are embedded SVG glyphs, decoded once (LoadIcons at start,
// or the first use of any of them) and shared read-only afterwards. An icon
// whose data does not decode is absent: LayoutIcon then draws nothing and
// returns zero dimensions, and widgets that show it keep their layout. Each
// icon is rasterised once per pixel size and colour; frames reuse the image.
//
// Thread-safety: LoadIcons may run anywhere before the window exists; the
// rasters are made and read on the frame loop only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/ui/components/colors.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/ops.h"

namespace viza::ui::components {

struct IconData;

// A handle to an icon: one of the kit's eight, or one decoded from the
// caller's SVG text. The default handle is absent.
class Icon {
 public:
  constexpr Icon() = default;
  // The kit icon of index `builtin` (the constants below).
  explicit constexpr Icon(int builtin) : builtin_(builtin) {}
  // Decodes SVG text; the handle is absent when it does not decode.
  static Icon FromSVG(std::string_view svg);

  bool Absent() const { return data() == nullptr; }
  // The icon drawn into `px` × `px` pixels in `color`; made on first request
  // and kept. nullptr when absent or px ≤ 0.
  gui::ImageRef Raster(int px, Color color) const;

 private:
  const IconData* data() const;
  int builtin_ = -1;
  std::shared_ptr<const IconData> own_;
};

inline const Icon IconCheck{0};
inline const Icon IconArrowDropDown{1};
inline const Icon IconArrowDropUp{2};
inline const Icon IconCreditCard{3};
inline const Icon IconErrorOutline{4};
inline const Icon IconWarning{5};
inline const Icon IconClose{6};
inline const Icon IconChatBubble{7};

// Decodes the kit's icons (once per process); returns how many decoded.
int LoadIcons();

// Rasters made since the process started, for tests that check that frames
// reuse them.
std::uint64_t IconRasterCount();

// Draws `icon` in `color` in a fixed square of `sizeDp`; zero dimensions and
// nothing drawn when the icon is absent.
gui::Dimensions LayoutIcon(gui::Context& ctx, const Icon& icon, Color color, float sizeDp);

}  // namespace viza::ui::components
