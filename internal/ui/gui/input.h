// Input routing. Events are routed on arrival against the areas of the last
// frame that was laid out (a press between two frames goes where the user saw
// the area), queued per tag, and read by the widgets of the next frame; what
// a frame does not read is dropped when it ends.
//
// Presses go to the topmost area taking presses under the pointer: areas
// laid out later occlude earlier ones, so a card over a window-wide scrim
// takes its own presses and nothing reaches what lies beneath either. The
// area that took a press keeps the pointer until the release. Hover goes to
// the topmost area under the pointer and to the areas enclosing it; the wheel
// to the topmost area taking that axis. A key goes to the focused area when
// one of its filters names it, otherwise Tab and Shift+Tab move the focus in
// laid-out order, Enter and Space activate a focused area taking activation,
// and anything else waits for the frame's own key filters. Typed text goes to
// the focused area; text that starts with a letter or digit while the focus
// is on no text field goes, with the focus, to the last frame's stray-text
// area when there is one (a scan typed while a button had the focus).
//
// With a press guard, a press lands only on an area that stood where it is
// for the guard's time before the press: a control that just appeared (a new
// screen) or moved (a banner pushed it) takes nothing, as a browser guards
// content that moved under the finger.
//
// Thread-safety: the frame loop's; not locked.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/time.h"

namespace viza::ui::gui {

enum class PointerKind : std::uint8_t { kPress, kRelease, kDrag, kEnter, kLeave, kScroll };

struct PointerEvent {
  PointerKind Kind = PointerKind::kPress;
  // In the area's own coordinates.
  PointF Position;
  // Wheel distance in pixels (kScroll); positive scrolls towards the end.
  PointF Scroll;
  gui::Modifiers Modifiers = kModNone;
  // kRelease: the pointer is still over the area that took the press, with
  // nothing laid over it.
  bool Inside = false;
};

struct KeyEvent {
  std::string Name;
  gui::Modifiers Modifiers = kModNone;
  KeyState State = KeyState::kPress;
};

struct FocusEvent {
  bool Focus = false;
  // The focus came with stray typed text (kTakeStrayText): what the area
  // held is to be replaced by it.
  bool Stray = false;
};

// Enter or Space while the area has the focus.
struct ActivateEvent {};

// Typed or composed text for the focused area: Commit is inserted; Preedit
// is an input method's composition in progress (empty when it ends).
struct TextInputEvent {
  std::string Commit;
  std::string Preedit;
};

using Event = std::variant<PointerEvent, KeyEvent, FocusEvent, ActivateEvent, TextInputEvent>;

// Key names as the frame sees them.
inline constexpr std::string_view kKeyLeft = "Left";
inline constexpr std::string_view kKeyRight = "Right";
inline constexpr std::string_view kKeyUp = "Up";
inline constexpr std::string_view kKeyDown = "Down";
inline constexpr std::string_view kKeyEnter = "Enter";
inline constexpr std::string_view kKeySpace = "Space";
inline constexpr std::string_view kKeyTab = "Tab";
inline constexpr std::string_view kKeyEscape = "Escape";
inline constexpr std::string_view kKeyBack = "Back";
inline constexpr std::string_view kKeyDelete = "Delete";
inline constexpr std::string_view kKeyHome = "Home";
inline constexpr std::string_view kKeyEnd = "End";
inline constexpr std::string_view kKeyPageUp = "PageUp";
inline constexpr std::string_view kKeyPageDown = "PageDown";

bool Matches(const KeyFilter& f, const KeyEvent& e);

class Router {
 public:
  // Pointer and keys as they arrive, in window pixels.
  void PointerMove(PointF p, Modifiers m = kModNone);
  void PointerPress(PointF p, Modifiers m = kModNone);
  void PointerRelease(PointF p, Modifiers m = kModNone);
  // The pointer left the window: hover clears.
  void PointerLeave();
  void Wheel(PointF p, PointF delta, Modifiers m = kModNone);
  void Key(const KeyEvent& e);
  // Text typed or composed; dropped when nothing has the focus.
  void Text(const TextInputEvent& e);

  // The start of a frame at `now`: earlier redraw requests are met.
  void BeginFrame(Time now);
  // Presses land only on areas that stood still `settle` long by `clock`;
  // zero turns the guard off (the default).
  void GuardPresses(Duration settle, std::function<Time()> clock);
  // Counts frames: BeginFrame starts the next one.
  std::uint64_t FrameSerial() const { return serial_; }
  // The end of a frame: its areas route from now on; unread events go.
  void EndFrame(const Ops& ops);

  // Takes the queued events of `tag`, oldest first.
  std::vector<Event> Events(Tag tag);
  // Takes the waiting keys (not taken by the focused area) that match one
  // of `filters`, in arrival order.
  std::vector<KeyEvent> KeyEvents(std::span<const KeyFilter> filters);

  bool Focused(Tag tag) const { return tag != nullptr && focus_ == tag; }
  Tag Focus() const { return focus_; }
  // Moves the focus to `tag` now (nullptr clears it).
  void RequestFocus(Tag tag);
  bool Hovered(Tag tag) const;
  gui::Cursor Cursor() const;
  // Where the pointer is; nullopt while it is outside the window.
  std::optional<PointF> Pointer() const;
  // Counts the pointer's moves, presses, releases and wheel turns.
  std::uint64_t PointerActivity() const { return activity_; }
  // Something staff read where it stands (a dialog) asks the layout around
  // it to hold still; asked for in each frame that draws it.
  void HoldLayout() { holdNow_ = true; }
  // Whether the last finished frame asked to hold.
  bool LayoutHeld() const { return holdLast_; }

  void InvalidateAt(Time t);
  // Only a repaint of the frame as recorded is needed at t (a blink).
  void RepaintAt(Time t);
  void Invalidate() { immediate_ = true; }
  // The earliest redraw asked for since BeginFrame; nullopt when none.
  std::optional<Time> RedrawAt() const;
  // When a new layout is needed (RedrawAt less the repaints).
  std::optional<Time> LayoutAt() const;

  // The last frame's areas, in global coordinates (for tests and tools).
  struct AreaInfo {
    gui::Tag Tag = nullptr;
    RectF Bounds;
    Affine Transform;
    std::uint8_t Filters = 0;
    gui::Cursor Cursor = gui::Cursor::kDefault;
    int Parent = -1;
    std::vector<KeyFilter> Keys;
    // The first frame of these bounds.
    Time Since{};
  };
  std::span<const AreaInfo> Areas() const { return {areas_.data(), areaCount_}; }

 private:
  int TopmostAt(PointF p, std::uint8_t filter) const;
  int FindArea(Tag tag) const;
  void UpdateHover();
  void Queue(Tag tag, Event e);
  void MoveFocus(Tag to, bool stray = false);

  std::vector<AreaInfo> areas_;
  std::size_t areaCount_ = 0;
  std::vector<std::pair<Tag, Event>> queue_;
  std::vector<Tag> hovered_;
  std::vector<Tag> scratch_;
  Tag focus_ = nullptr;
  Tag grab_ = nullptr;
  PointF pointer_;
  bool inWindow_ = false;
  std::uint64_t activity_ = 0;
  struct Placed {
    gui::Tag Tag = nullptr;
    RectF Bounds;
    Time Since{};
  };
  // Where each area of the last frame took its place, and since when, in
  // that frame's order.
  std::vector<Placed> placed_, scratchPlaced_;
  Duration settle_{0};
  std::function<Time()> clock_;
  std::optional<Time> redrawAt_;
  std::optional<Time> repaintAt_;
  bool immediate_ = false;
  bool holdNow_ = false, holdLast_ = false;
  Time now_{};
  std::uint64_t serial_ = 0;
};

}  // namespace viza::ui::gui
