// Clickable: the state of a control that takes clicks, and the toolkit's
// clickable decoration (hover or focus shade, press ripples).
//
// A click is a press and a release over the area, in any number of frames
// (both between two frames count too), or Enter or Space while focused.
// Clicked(ctx) may be called before or after Layout in a frame; each click is
// reported once, and only in the frame that received it.
//
// Thread-safety: the frame loop's; a Clickable is widget state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/ui/gui/context.h"

namespace viza::ui::gui {

// The usual double-click time of desktop systems.
inline constexpr Duration kDoubleClick = std::chrono::milliseconds(500);

struct Press {
  // Where the press landed, in the area's coordinates.
  PointF Position;
  Time Start{};
  // Set when the press ended (released or cancelled).
  std::optional<Time> End;
  bool Cancelled = false;
};

class Clickable {
 public:
  // Takes the frame's events (Layout and Clicked call it).
  void Update(Context& ctx);
  // Reports one click taken in this frame, if any.
  bool Clicked(Context& ctx);
  // As Clicked, for a control whose action must not run twice from one
  // double click (a print): a click within kDoubleClick of the last one it
  // reported is the same press, read and dropped, and so are further clicks
  // of the same frame.
  bool ClickedOnce(Context& ctx);
  // The clicks taken in this frame not yet reported.
  int Clicks() const { return clicks_; }

  // Lays `content` out inside an input area with the hand cursor that takes
  // presses, hover, focus and activation; `description`, when given, is the
  // area's accessible description with `role`.
  Dimensions Layout(Context& ctx, WidgetRef content, std::string_view description = {},
                    gui::Role role = gui::Role::kButton);

  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  bool Focused() const { return focused_; }
  void Focus(Context& ctx) { ctx.Focus(this); }
  // Recent presses, oldest first, for the ripple.
  const std::vector<Press>& History() const { return history_; }

 private:
  std::uint64_t frame_ = 0;
  Time frameTime_{};
  std::optional<Time> lastOnce_;
  int clicks_ = 0;
  bool hovered_ = false;
  bool pressed_ = false;
  bool focused_ = false;
  Point size_;
  std::vector<Press> history_;
};

// Paints the hover or focus shade and the ripples of `c` over a rounded
// rectangle of `size` with corner radius `radius` (pixels). A ripple grows
// from its press over 300 ms and fades over 300 ms after the press ends;
// while one moves the next frame is asked for.
void ClickableDecoration(Context& ctx, const Clickable& c, Point size, float radius, Color shade);

}  // namespace viza::ui::gui
