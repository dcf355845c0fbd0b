#include "internal/ui/gui/list.h"

#include <algorithm>
#include <cmath>

namespace viza::ui::gui {

void List::Update(Context& ctx) {
  const bool vertical = Axis == gui::Axis::kVertical;
  for (const Event& e : ctx.Events(this)) {
    const auto* p = std::get_if<PointerEvent>(&e);
    if (p != nullptr && p->Kind == PointerKind::kScroll)
      pendingScroll_ += vertical ? p->Scroll.Y : p->Scroll.X;
  }
  dragDelta_ = 0;
  for (const Event& e : ctx.Events(&thumb_)) {
    const auto* p = std::get_if<PointerEvent>(&e);
    if (p == nullptr) continue;
    float at = vertical ? p->Position.Y : p->Position.X;
    switch (p->Kind) {
      case PointerKind::kPress:
        dragging_ = true;
        dragAnchor_ = at;
        break;
      case PointerKind::kDrag:
        // Positions are relative to the thumb of the last frame, which has
        // followed the pointer so far: the last drag says it all.
        if (dragging_) dragDelta_ = at - dragAnchor_;
        break;
      case PointerKind::kRelease:
        if (dragging_) dragDelta_ = at - dragAnchor_;
        dragging_ = false;
        break;
      default:
        break;
    }
  }
  if (!ctx.Enabled()) dragging_ = false;
}

List::Child List::LayOut(Context& ctx, ElementRef element, int index, int crossMin, int crossMax) {
  const bool vertical = Axis == gui::Axis::kVertical;
  constexpr int kUnbounded = 1 << 24;
  Context c = ctx;
  c.Constraints = vertical ? Constraints{{crossMin, 0}, {crossMax, kUnbounded}}
                           : Constraints{{0, crossMin}, {kUnbounded, crossMax}};
  Macro m = ctx.Ops->Record();
  Child ch;
  ch.index = index;
  ch.dims = element(c, index);
  ch.call = m.Stop();
  return ch;
}

Dimensions List::Layout(Context& ctx, int count, ElementRef element) {
  Update(ctx);
  const bool vertical = Axis == gui::Axis::kVertical;
  const Constraints cs = ctx.Constraints.Normalized();
  auto main = [&](Point p) { return vertical ? p.Y : p.X; };
  auto cross = [&](Point p) { return vertical ? p.X : p.Y; };
  auto make = [&](int m, int c) { return vertical ? Point{c, m} : Point{m, c}; };
  const int viewport = main(cs.Max);
  const int crossMin = cross(cs.Min), crossMax = cross(cs.Max);

  children_.clear();
  if (count <= 0) {
    Position = ListPosition{};
    pendingScroll_ = 0;
    return {cs.Min, 0};
  }

  float scroll = pendingScroll_ + dragDelta_ * thumbRatio_;
  pendingScroll_ = 0;
  dragDelta_ = 0;
  // A long jump (a thumb drag) moves by whole elements at the average size
  // instead of laying out everything it passes.
  if (averageSize_ > 0 && std::fabs(scroll) > 2.0f * float(viewport)) {
    int skip = int(scroll / averageSize_);
    Position.First += skip;
    scroll -= float(skip) * averageSize_;
    // A jump back past the first element lands at the start, not short of it
    // by the offset it had.
    if (Position.First < 0) {
      Position.First = 0;
      Position.Offset = 0;
      scroll = 0;
    }
    // And one on past the last lands at the end, not at what the whole
    // elements left over of the turn.
    if (Position.First >= count) {
      Position.First = count - 1;
      Position.Offset = 1 << 28;
      scroll = 0;
    }
  }
  int first = std::clamp(Position.First, 0, count - 1);
  if (Position.First >= count) Position.Offset = 0;
  long offset = long(Position.Offset) + std::lround(scroll);

  // Back over the elements the offset moved above the first.
  while (offset < 0 && first > 0) {
    --first;
    children_.insert(children_.begin(), LayOut(ctx, element, first, crossMin, crossMax));
    offset += main(children_.front().dims.Size);
  }
  if (offset < 0) offset = 0;
  // Forward: drop elements scrolled wholly out, fill the viewport.
  int next = first + int(children_.size());
  long end = -offset;
  for (const Child& c : children_) end += main(c.dims.Size);
  while (next < count && end < viewport) {
    children_.push_back(LayOut(ctx, element, next, crossMin, crossMax));
    end += main(children_.back().dims.Size);
    ++next;
    while (children_.size() > 1 && main(children_.front().dims.Size) <= offset) {
      offset -= main(children_.front().dims.Size);
      children_.erase(children_.begin());
      ++first;
    }
  }
  while (children_.size() > 1 && main(children_.front().dims.Size) <= offset) {
    offset -= main(children_.front().dims.Size);
    children_.erase(children_.begin());
    ++first;
  }
  // At the end with space left: show the last elements flush with the end.
  if (next >= count && end < viewport) {
    offset -= viewport - end;
    while (offset < 0 && first > 0) {
      --first;
      children_.insert(children_.begin(), LayOut(ctx, element, first, crossMin, crossMax));
      offset += main(children_.front().dims.Size);
    }
    if (offset < 0) offset = 0;
  }

  long total = 0;
  int crossSize = crossMin;
  for (const Child& c : children_) {
    total += main(c.dims.Size);
    crossSize = std::max(crossSize, cross(c.dims.Size));
  }
  crossSize = std::min(crossSize, crossMax);
  const long shown = std::min<long>(viewport, total - offset);
  const int mainSize = std::clamp(int(shown), main(cs.Min), viewport);
  const Point size = make(mainSize, crossSize);

  Position.First = first;
  Position.Offset = int(offset);
  Position.BeforeEnd = next < count || total - offset > viewport;
  Position.Count = 0;

  Ops& ops = *ctx.Ops;
  OpStack clip = PushClip(ops, RectShape(Rect{{0, 0}, size}));
  OpStack area = PushArea(
      ops, Rect{{0, 0}, size},
      AreaSpec{this, std::uint8_t(vertical ? kTakeScrollY : kTakeScrollX), Cursor::kDefault, {}});
  long pos = -offset;
  for (const Child& c : children_) {
    int sz = main(c.dims.Size);
    if (pos + sz > 0 && pos < mainSize) {
      ++Position.Count;
      OpStack at = PushOffset(ops, make(int(pos), 0));
      c.call.Add(ops);
      at.Pop();
    }
    pos += sz;
  }
  area.Pop();

  // The scrollbar, from the average size of what was laid out.
  averageSize_ = children_.empty() ? 0 : float(total) / float(children_.size());
  const float length = averageSize_ * float(count);
  thumbRatio_ = 0;
  if (Scrollbar && length > float(mainSize) && mainSize > 0) {
    const float track = float(mainSize);
    const float minThumb = float(ctx.Dp(24));
    const float thumb = std::clamp(track * track / length, std::min(minThumb, track), track);
    const float scrolled =
        std::clamp(float(first) * averageSize_ + float(offset), 0.0f, length - track);
    const float at = (track - thumb) * scrolled / (length - track);
    const int width = std::max(1, ctx.Dp(ScrollbarWidthDp));
    thumbRatio_ = track > thumb ? (length - track) / (track - thumb) : 0;
    Rect r = vertical ? Rect{{crossSize - width, int(at)}, {crossSize, int(at + thumb)}}
                      : Rect{{int(at), crossSize - width}, {int(at + thumb), crossSize}};
    FillShape(ops, ctx.ScrollThumb, RoundedRectShape(ToRectF(r), float(width) / 2));
    OpStack t = PushArea(ops, r, AreaSpec{&thumb_, kTakePress, Cursor::kDefault, {}});
    t.Pop();
  }
  clip.Pop();
  return {size, 0};
}

}  // namespace viza::ui::gui
