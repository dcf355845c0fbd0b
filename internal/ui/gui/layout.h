// Layouts: flex rows and columns, stacks, insets, spacers and backgrounds.
// Children are WidgetRefs laid out within the call; each child is recorded,
// measured, then replayed at its place.
//
// Thread-safety: the frame loop's.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>

#include "internal/ui/gui/context.h"

namespace viza::ui::gui {

enum class Axis : std::uint8_t { kHorizontal, kVertical };

// Where a flex puts the free main-axis space.
enum class Spacing : std::uint8_t {
  kStart,         // children at the start, the space after them
  kEnd,           // children at the end
  kCenter,        // equal space before and after
  kSpaceBetween,  // between children only
  kSpaceAround,   // half a share at the ends, a share between
  kSpaceEvenly,   // equal shares at the ends and between
};

enum class Alignment : std::uint8_t { kStart, kMiddle, kEnd, kBaseline };

struct FlexChild {
  bool Flexed = false;
  float Weight = 0;
  WidgetRef Widget;
};

// A child laid out first, at its own size.
inline FlexChild Rigid(WidgetRef w) { return FlexChild{false, 0, w}; }
// A child that gets a share of what the rigid ones leave, by weight; a zero,
// negative or not-a-number weight gets no space.
inline FlexChild Flexed(float weight, WidgetRef w) { return FlexChild{true, weight, w}; }

struct Flex {
  gui::Axis Axis = gui::Axis::kHorizontal;
  gui::Spacing Spacing = gui::Spacing::kStart;
  gui::Alignment Alignment = gui::Alignment::kStart;

  Dimensions Layout(Context& ctx, std::initializer_list<FlexChild> children) const;
  Dimensions Layout(Context& ctx, std::span<const FlexChild> children) const;
};

enum class Direction : std::uint8_t { kNW, kN, kNE, kE, kSE, kS, kSW, kW, kCenter };

struct StackChild {
  bool Expanded = false;
  WidgetRef Widget;
};

// Sets the stack's size.
inline StackChild Stacked(WidgetRef w) { return StackChild{false, w}; }
// Fills the size the stacked children set.
inline StackChild Expanded(WidgetRef w) { return StackChild{true, w}; }

struct Stack {
  Direction Alignment = Direction::kNW;

  Dimensions Layout(Context& ctx, std::initializer_list<StackChild> children) const;
  Dimensions Layout(Context& ctx, std::span<const StackChild> children) const;
};

// Space around a widget, in dp; negative insets count as 0.
struct Inset {
  float Top = 0;
  float Right = 0;
  float Bottom = 0;
  float Left = 0;

  static Inset Uniform(float v) { return {v, v, v, v}; }
  static Inset Symmetric(float vertical, float horizontal) {
    return {vertical, horizontal, vertical, horizontal};
  }

  Dimensions Layout(Context& ctx, WidgetRef w) const;
};

// Empty space of a size in dp, within the constraints.
struct Spacer {
  float Width = 0;
  float Height = 0;

  Dimensions Layout(Context& ctx) const;
  Dimensions operator()(Context& ctx) const { return Layout(ctx); }
};

// Lays out `content`, then `background` under it at exactly the content's
// size.
Dimensions Background(Context& ctx, WidgetRef background, WidgetRef content);

// Lays out `w` with the given constraints instead of the context's.
Dimensions WithConstraints(Context& ctx, Constraints c, WidgetRef w);
// Lays `w` out at `offset` and returns its dimensions (not grown by it).
Dimensions AtOffset(Context& ctx, Point offset, WidgetRef w);
// A fill of the whole minimum size (a widget for backgrounds).
Dimensions FillMin(Context& ctx, Color color);
// A rounded fill of the whole minimum size, radius in dp.
Dimensions FillMinRounded(Context& ctx, Color color, float radiusDp);

// A band of rows above a screen (banners, notices) that keeps its height
// while the pointer works elsewhere in the window, so a banner that grows or
// goes does not move what staff aim at. It takes its content's new height
// once the pointer is over the band, outside the window, or has rested
// `Rest` long; until then a taller content is cut at the kept height and a
// shorter one leaves the rest empty. While the last frame drew a dialog
// (`Router::HoldLayout`) it keeps its height wherever the pointer rests
// outside it: staff rest the pointer while they read one. The first
// layout, and one without input, take the content's height at once.
class HeldBand {
 public:
  Duration Rest = std::chrono::milliseconds(1500);

  Dimensions Layout(Context& ctx, WidgetRef band);
  // The height drawn on the last frame.
  int Shown() const { return shown_; }

 private:
  int shown_ = -1;
  std::uint64_t activity_ = 0;
  Time lastActive_{};
};

// The offset that places `size` within `within` by `d`.
Point AlignIn(Direction d, Point size, Point within);

}  // namespace viza::ui::gui
