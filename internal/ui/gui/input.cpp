/*
 * Routes pointer, wheel, key and text input to the areas of the last finished frame. EndFrame
 * rebuilds the area list from the drawn ops; input arriving afterwards is matched against that
 * list and queued under a tag. During the next frame the widgets take their events by tag, and
 * keys nobody claimed by filter. BeginFrame comes first in each frame, because its time stamps the
 * areas EndFrame collects. Events not taken by EndFrame are dropped.
 */
#include "internal/ui/gui/input.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "internal/ui/gui/ops_walk.h"

namespace viza::ui::gui {

// Required modifiers must all be held, and nothing beyond required and optional may be. With Ctrl
// required and Shift optional, Ctrl and Ctrl+Shift match, but Shift alone does not.
bool Matches(const KeyFilter& f, const KeyEvent& e) {
  if (e.Name != f.Name) return false;
  if (e.State == KeyState::kRelease && !f.Releases) return false;
  std::uint8_t held = e.Modifiers;
  if ((held & f.Required) != f.Required) return false;
  return (held & ~std::uint8_t(f.Required | f.Optional)) == 0;
}

namespace {

// Turns pushed areas into a flat list in drawing order, with the stack giving each its parent's
// index. Entries are overwritten in place and the vector never shrinks, so only the first count_
// entries are valid.
class AreaCollector final : public OpVisitor {
 public:
  AreaCollector(std::vector<Router::AreaInfo>& out, std::size_t& count)
      : out_(out), count_(count) {}

  void Visit(const Ops& ops, const Op& op, const WalkState& state) override {
    if (op.Kind == OpKind::kPushArea) {
      const AreaSpec& spec = ops.Area(op.A);
      if (count_ == out_.size()) out_.emplace_back();
      Router::AreaInfo& a = out_[count_];
      a.Tag = spec.Tag;
      // Bounds are in window coordinates and cut to the clip, so a part scrolled out of view
      // cannot be hit.
      a.Bounds = state.Transform.Apply(op.Shape.Bounds).Intersect(state.Clip);
      a.Transform = state.Transform;
      a.Filters = spec.Filters;
      a.Cursor = spec.Cursor;
      a.Parent = stack_.empty() ? -1 : stack_.back();
      a.Keys.assign(spec.Keys.begin(), spec.Keys.end());
      stack_.push_back(int(count_));
      ++count_;
    } else if (op.Kind == OpKind::kPopArea) {
      if (!stack_.empty()) stack_.pop_back();
    }
  }
  // Deferred drawing is not nested in the areas open before it, so its areas start without a
  // parent.
  void BeginDeferred() override { stack_.clear(); }

 private:
  std::vector<Router::AreaInfo>& out_;
  std::size_t& count_;
  std::vector<int> stack_;
};

}  // namespace

// Searches backwards because later areas lie on top. A filter of 0 accepts every area.
int Router::TopmostAt(PointF p, std::uint8_t filter) const {
  for (std::size_t i = areaCount_; i-- > 0;) {
    const AreaInfo& a = areas_[i];
    if ((filter == 0 || (a.Filters & filter) != 0) && a.Bounds.Contains(p)) return int(i);
  }
  return -1;
}

int Router::FindArea(Tag tag) const {
  if (tag == nullptr) return -1;
  for (std::size_t i = areaCount_; i-- > 0;) {
    if (areas_[i].Tag == tag) return int(i);
  }
  return -1;
}

void Router::Queue(Tag tag, Event e) { queue_.emplace_back(tag, std::move(e)); }

// Hover goes to the topmost area under the pointer and up through its parents, so a sibling
// covered by it gets none. Leaves are queued before enters, and a tag on several nested areas
// counts once.
void Router::UpdateHover() {
  scratch_.clear();
  if (inWindow_) {
    for (int i = TopmostAt(pointer_, 0); i >= 0; i = areas_[std::size_t(i)].Parent) {
      const AreaInfo& a = areas_[std::size_t(i)];
      if ((a.Filters & kTakeHover) != 0 &&
          std::find(scratch_.begin(), scratch_.end(), a.Tag) == scratch_.end()) {
        scratch_.push_back(a.Tag);
      }
    }
  }
  for (Tag t : hovered_) {
    if (std::find(scratch_.begin(), scratch_.end(), t) == scratch_.end()) {
      Queue(t, PointerEvent{PointerKind::kLeave, {}, {}, kModNone, false});
    }
  }
  for (Tag t : scratch_) {
    if (std::find(hovered_.begin(), hovered_.end(), t) == hovered_.end()) {
      int i = FindArea(t);
      PointF local = i >= 0 ? areas_[std::size_t(i)].Transform.Invert(pointer_) : pointer_;
      Queue(t, PointerEvent{PointerKind::kEnter, local, {}, kModNone, false});
    }
  }
  hovered_.swap(scratch_);
}

void Router::PointerMove(PointF p, Modifiers m) {
  ++activity_;
  pointer_ = p;
  inWindow_ = true;
  UpdateHover();
  // The area that took the press gets every move until the release, even outside its bounds.
  if (grab_ != nullptr) {
    int i = FindArea(grab_);
    PointF local = i >= 0 ? areas_[std::size_t(i)].Transform.Invert(p) : p;
    Queue(grab_, PointerEvent{PointerKind::kDrag, local, {}, m, false});
  }
}

void Router::PointerPress(PointF p, Modifiers m) {
  ++activity_;
  pointer_ = p;
  inWindow_ = true;
  UpdateHover();
  int i = TopmostAt(p, kTakePress);
  if (i < 0) return;
  const AreaInfo& a = areas_[std::size_t(i)];
  // An area that appeared or moved too recently ignores the press. With a settle time of 300 ms
  // and an area in place since 1000 ms, a press at 1200 ms is dropped and one at 1300 ms counts.
  // No grab is taken, so the release is ignored too.
  if (settle_ > Duration::zero() && clock_ && clock_() - a.Since < settle_) return;
  grab_ = a.Tag;
  Queue(a.Tag, PointerEvent{PointerKind::kPress, a.Transform.Invert(p), {}, m, true});
}

void Router::PointerRelease(PointF p, Modifiers m) {
  ++activity_;
  pointer_ = p;
  if (grab_ == nullptr) return;
  Tag tag = grab_;
  grab_ = nullptr;
  int top = TopmostAt(p, kTakePress);
  // The release counts as inside only if the pressed tag is still topmost at that point; something
  // drawn over it makes it outside.
  bool inside = top >= 0 && areas_[std::size_t(top)].Tag == tag;
  int i = FindArea(tag);
  PointF local = i >= 0 ? areas_[std::size_t(i)].Transform.Invert(p) : p;
  Queue(tag, PointerEvent{PointerKind::kRelease, local, {}, m, inside});
  UpdateHover();
}

void Router::PointerLeave() {
  ++activity_;
  inWindow_ = false;
  UpdateHover();
}

void Router::Wheel(PointF p, PointF delta, Modifiers m) {
  ++activity_;
  pointer_ = p;
  inWindow_ = true;
  // Only the larger axis scrolls, and a tie goes to vertical: a delta of (3, -5) becomes (0, -5).
  // The target is the topmost area taking that axis, so vertical scrolling passes through an area
  // that takes only horizontal.
  bool vertical = std::abs(delta.Y) >= std::abs(delta.X);
  if (vertical && delta.Y == 0) return;
  int i = TopmostAt(p, vertical ? kTakeScrollY : kTakeScrollX);
  if (i < 0) return;
  const AreaInfo& a = areas_[std::size_t(i)];
  PointF d = vertical ? PointF{0, delta.Y} : PointF{delta.X, 0};
  Queue(a.Tag, PointerEvent{PointerKind::kScroll, a.Transform.Invert(p), d, m, true});
}

void Router::MoveFocus(Tag to, bool stray) {
  if (to == focus_) return;
  // The old holder hears of its loss before the new one hears of its gain.
  if (focus_ != nullptr) Queue(focus_, FocusEvent{false, false});
  focus_ = to;
  if (focus_ != nullptr) Queue(focus_, FocusEvent{true, stray});
}

void Router::RequestFocus(Tag tag) { MoveFocus(tag); }

namespace {

// A scanner's code starts with a letter or a digit; a space or a "/" typed
// over a focused button stays a key.
bool StartsCode(std::string_view text) {
  if (text.empty()) return false;
  // The cast matters: passing a negative char to isalnum is undefined. Bytes from 0x80 up belong
  // to non-ASCII UTF-8 characters and count as a start.
  const auto c = static_cast<unsigned char>(text.front());
  return c >= 0x80 || std::isalnum(c) != 0;
}

}  // namespace

void Router::Text(const TextInputEvent& e) {
  const int f = FindArea(focus_);
  const bool focusTakesText = f >= 0 && (areas_[std::size_t(f)].Filters & kTakeText) != 0;
  // Text the focused area cannot take moves the focus to the topmost area accepting stray text.
  // The focus event is queued ahead of the text, so the receiver knows it has the focus first. A
  // composition without a commit moves nothing.
  if (!focusTakesText && StartsCode(e.Commit)) {
    for (std::size_t i = areaCount_; i-- > 0;) {
      if ((areas_[i].Filters & kTakeStrayText) == 0) continue;
      MoveFocus(areas_[i].Tag, true);
      break;
    }
  }
  if (focus_ != nullptr) Queue(focus_, e);
}

// A key is offered in a fixed order: the focused area's own filters, Tab traversal, Enter or Space
// as activation, then the frame. An editor that filters for Tab or Enter therefore keeps it.
void Router::Key(const KeyEvent& e) {
  int f = FindArea(focus_);
  if (f >= 0) {
    for (const KeyFilter& k : areas_[std::size_t(f)].Keys) {
      if (Matches(k, e)) {
        Queue(focus_, e);
        return;
      }
    }
  }
  if (e.State == KeyState::kPress && e.Name == kKeyTab && (e.Modifiers & ~kModShift) == 0) {
    std::vector<int> order;
    for (std::size_t i = 0; i < areaCount_; ++i) {
      if ((areas_[i].Filters & kTakeFocus) != 0) order.push_back(int(i));
    }
    if (order.empty()) return;
    bool back = (e.Modifiers & kModShift) != 0;
    auto at = std::find(order.begin(), order.end(), f);
    std::size_t next;
    // Without a focused area in the order, Tab starts at the first and Shift+Tab at the last.
    if (at == order.end()) {
      next = back ? order.size() - 1 : 0;
    } else {
      std::size_t k = std::size_t(at - order.begin());
      // Adding the size before subtracting keeps the unsigned index from wrapping below zero: with
      // three areas, back from 0 gives 2.
      next = back ? (k + order.size() - 1) % order.size() : (k + 1) % order.size();
    }
    MoveFocus(areas_[std::size_t(order[next])].Tag);
    return;
  }
  if (f >= 0 && e.State == KeyState::kPress && e.Modifiers == kModNone &&
      (e.Name == kKeyEnter || e.Name == kKeySpace) &&
      (areas_[std::size_t(f)].Filters & kTakeActivate) != 0) {
    Queue(focus_, ActivateEvent{});
    return;
  }
  // The null tag marks keys left to the frame, which KeyEvents hands out.
  Queue(nullptr, e);
}

void Router::BeginFrame(Time now) {
  now_ = now;
  ++serial_;
  // Redraw requests last one frame, so whatever is still animating has to ask again.
  redrawAt_.reset();
  repaintAt_.reset();
  immediate_ = false;
}

void Router::GuardPresses(Duration settle, std::function<Time()> clock) {
  settle_ = settle;
  clock_ = std::move(clock);
}

namespace {

// A hover lift or a focus ring's few pixels are no move; a banner or a
// flash pushing a control is tens of pixels. Measured from where the area
// took its place, so a slow slide adds up.
constexpr float kMoveSlack = 6;

bool SamePlace(const RectF& a, const RectF& b) {
  return std::abs(a.Min.X - b.Min.X) <= kMoveSlack && std::abs(a.Min.Y - b.Min.Y) <= kMoveSlack &&
         std::abs(a.Max.X - b.Max.X) <= kMoveSlack && std::abs(a.Max.Y - b.Max.Y) <= kMoveSlack;
}

}  // namespace

void Router::EndFrame(const Ops& ops) {
  holdLast_ = std::exchange(holdNow_, false);
  areaCount_ = 0;
  AreaCollector collect(areas_, areaCount_);
  Walk(ops, collect);
  // Each area keeps the time it took its place while its bounds hold. A
  // frame draws its areas mostly in the last frame's order, so the place
  // kept where the last match was found, one further on, is tried first;
  // the rest are looked up by tag.
  scratchPlaced_.resize(areaCount_);
  std::vector<std::uint32_t> byTag;
  bool byTagSorted = false;
  // When an area is inserted before old index 2, the old one is now at 3 and the lookup sets the
  // shift to -1; the next area, at 4, then tries old index 3 directly.
  std::ptrdiff_t shift = 0;
  for (std::size_t i = 0; i < areaCount_; ++i) {
    AreaInfo& a = areas_[i];
    Placed place{a.Tag, a.Bounds, now_};
    const std::ptrdiff_t guess = std::ptrdiff_t(i) + shift;
    if (guess >= 0 && guess < std::ptrdiff_t(placed_.size()) &&
        placed_[std::size_t(guess)].Tag == a.Tag &&
        SamePlace(placed_[std::size_t(guess)].Bounds, a.Bounds)) {
      // Keeps the old bounds along with the time. Moving 4 pixels a frame, an area passes the
      // first check but is 8 away at the second and counts as newly placed.
      place = placed_[std::size_t(guess)];
    } else {
      if (!byTagSorted) {
        byTag.resize(placed_.size());
        for (std::size_t j = 0; j < placed_.size(); ++j) byTag[j] = std::uint32_t(j);
        std::sort(byTag.begin(), byTag.end(), [&](std::uint32_t x, std::uint32_t y) {
          // std::less gives a total order even for pointers to unrelated objects, where a plain <
          // does not.
          return std::less<Tag>{}(placed_[x].Tag, placed_[y].Tag);
        });
        byTagSorted = true;
      }
      auto it = std::lower_bound(byTag.begin(), byTag.end(), a.Tag, [&](std::uint32_t j, Tag t) {
        return std::less<Tag>{}(placed_[j].Tag, t);
      });
      // Several areas may share a tag, so each old one is tried until the bounds fit.
      for (; it != byTag.end() && placed_[*it].Tag == a.Tag; ++it) {
        if (SamePlace(placed_[*it].Bounds, a.Bounds)) {
          place = placed_[*it];
          shift = std::ptrdiff_t(*it) - std::ptrdiff_t(i);
          break;
        }
      }
    }
    a.Since = place.Since;
    scratchPlaced_[i] = place;
  }
  placed_.swap(scratchPlaced_);
  // Cleared before the hover update below, whose enter and leave events must survive into the next
  // frame. Focus and grab are let go when their area is no longer drawn.
  queue_.clear();
  if (focus_ != nullptr && FindArea(focus_) < 0) focus_ = nullptr;
  if (grab_ != nullptr && FindArea(grab_) < 0) grab_ = nullptr;
  UpdateHover();
}

// Taking events removes them, so a second call in the same frame finds none. Other tags' events
// keep their order.
std::vector<Event> Router::Events(Tag tag) {
  std::vector<Event> out;
  if (tag == nullptr) return out;
  auto keep = std::remove_if(queue_.begin(), queue_.end(), [&](auto& entry) {
    if (entry.first != tag) return false;
    out.push_back(std::move(entry.second));
    return true;
  });
  queue_.erase(keep, queue_.end());
  return out;
}

std::vector<KeyEvent> Router::KeyEvents(std::span<const KeyFilter> filters) {
  std::vector<KeyEvent> out;
  auto keep = std::remove_if(queue_.begin(), queue_.end(), [&](auto& entry) {
    if (entry.first != nullptr) return false;
    const auto* k = std::get_if<KeyEvent>(&entry.second);
    if (k == nullptr) return false;
    for (const KeyFilter& f : filters) {
      if (Matches(f, *k)) {
        out.push_back(std::move(*k));
        return true;
      }
    }
    // A key that fits no filter stays queued for a later caller in this frame.
    return false;
  });
  queue_.erase(keep, queue_.end());
  return out;
}

bool Router::Hovered(Tag tag) const {
  return tag != nullptr && std::find(hovered_.begin(), hovered_.end(), tag) != hovered_.end();
}

std::optional<PointF> Router::Pointer() const {
  if (!inWindow_) return std::nullopt;
  return pointer_;
}

gui::Cursor Router::Cursor() const {
  if (!inWindow_) return gui::Cursor::kDefault;
  // The innermost area that sets a cursor decides; areas with the default defer to their parents.
  for (int i = TopmostAt(pointer_, 0); i >= 0; i = areas_[std::size_t(i)].Parent) {
    if (areas_[std::size_t(i)].Cursor != gui::Cursor::kDefault)
      return areas_[std::size_t(i)].Cursor;
  }
  return gui::Cursor::kDefault;
}

void Router::InvalidateAt(Time t) {
  if (!redrawAt_ || t < *redrawAt_) redrawAt_ = t;
}

void Router::RepaintAt(Time t) {
  if (!repaintAt_ || t < *repaintAt_) repaintAt_ = t;
}

// Gives the earlier of the layout and repaint times, while LayoutAt leaves repaints out. With a
// repaint at 100 ms and a layout at 500 ms, this returns 100 and LayoutAt returns 500. An
// immediate request beats both.
std::optional<Time> Router::RedrawAt() const {
  if (immediate_) return now_;
  if (repaintAt_ && (!redrawAt_ || *repaintAt_ < *redrawAt_)) return repaintAt_;
  return redrawAt_;
}

std::optional<Time> Router::LayoutAt() const {
  if (immediate_) return now_;
  return redrawAt_;
}

}  // namespace viza::ui::gui
