/*
 * Lays out widgets by measuring first and placing afterwards. Containers such as Flex and Stack
 * run a child into a recorded macro, learn its size, and replay the recording once its offset is
 * known, so children are placed in their given order even when they were measured in another.
 * Sizes are whole pixels, and a baseline is a distance up from the bottom edge. HeldBand alone
 * keeps state between frames here: it puts off a change of height while the pointer is active.
 */
#include "internal/ui/gui/layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace viza::ui::gui {
namespace {

// Per-child scratch without a heap allocation for the usual child counts.
template <class T, std::size_t N = 16>
class Scratch {
 public:
  // Above N elements the heap vector is used and the inline array stays idle. Indices are not
  // checked and must be below n.
  explicit Scratch(std::size_t n) : n_(n) {
    if (n > N) heap_.resize(n);
  }
  T& operator[](std::size_t i) { return n_ > N ? heap_[i] : inline_[i]; }

 private:
  std::size_t n_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

struct Placed {
  Dimensions dims;
  CallOp call;
};

// Lets Flex be written once for rows and columns: Make(30, 5) is {30, 5} in a row and {5, 30} in a
// column.
struct AxisMap {
  bool horizontal;
  int Main(Point p) const { return horizontal ? p.X : p.Y; }
  int Cross(Point p) const { return horizontal ? p.Y : p.X; }
  Point Make(int main, int cross) const {
    return horizontal ? Point{main, cross} : Point{cross, main};
  }
};

Placed Record(Context& ctx, Constraints c, WidgetRef w) {
  // The child gets a copy of the context, so its constraints do not leak to its siblings. What w
  // draws between Record and Stop lands in the macro and takes effect only when Place adds it.
  Context child = ctx;
  child.Constraints = c.Normalized();
  Macro m = ctx.Ops->Record();
  Placed p;
  p.dims = w(child);
  p.call = m.Stop();
  return p;
}

void Place(Context& ctx, Point at, const CallOp& call) {
  if (call.Empty()) return;
  if (at == Point{}) {
    call.Add(*ctx.Ops);
    return;
  }
  OpStack s = PushOffset(*ctx.Ops, at);
  call.Add(*ctx.Ops);
  s.Pop();
}

// A NaN, infinite or negative weight counts as 0, so one bad child cannot spoil the total the
// others are divided by.
float UsableWeight(float w) { return (std::isfinite(w) && w > 0) ? w : 0; }

}  // namespace

// Gives the top-left corner for a box of `size` in `within`. A box larger than its frame gets a
// negative offset: 14 in 10, centred, starts at -2 and sticks out on both sides.
Point AlignIn(Direction d, Point size, Point within) {
  int fx = within.X - size.X;
  int fy = within.Y - size.Y;
  switch (d) {
    case Direction::kNW:
      return {0, 0};
    case Direction::kN:
      return {fx / 2, 0};
    case Direction::kNE:
      return {fx, 0};
    case Direction::kE:
      return {fx, fy / 2};
    case Direction::kSE:
      return {fx, fy};
    case Direction::kS:
      return {fx / 2, fy};
    case Direction::kSW:
      return {0, fy};
    case Direction::kW:
      return {0, fy / 2};
    case Direction::kCenter:
      return {fx / 2, fy / 2};
  }
  return {0, 0};
}

Dimensions Flex::Layout(Context& ctx, std::initializer_list<FlexChild> children) const {
  return Layout(ctx, std::span<const FlexChild>(children.begin(), children.size()));
}

// Fixed children are measured first, wherever they stand among the flexed ones, and flexed
// children share what is left. Cross size, spacing and positions follow once all sizes are known.
Dimensions Flex::Layout(Context& ctx, std::span<const FlexChild> children) const {
  const AxisMap ax{Axis == gui::Axis::kHorizontal};
  const Constraints cs = ctx.Constraints.Normalized();
  const int mainMin = ax.Main(cs.Min), mainMax = ax.Main(cs.Max);
  const int crossMin = ax.Cross(cs.Min), crossMax = ax.Cross(cs.Max);
  const std::size_t n = children.size();
  Scratch<Placed> placed(n);

  int size = 0;
  int remaining = mainMax;
  float totalWeight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FlexChild& ch = children[i];
    if (ch.Flexed) {
      totalWeight += UsableWeight(ch.Weight);
      continue;
    }
    placed[i] = Record(ctx, {ax.Make(0, crossMin), ax.Make(remaining, crossMax)}, ch.Widget);
    int sz = ax.Main(placed[i].dims.Size);
    size += sz;
    // A child may report more than it was offered; the floor keeps the next child's maximum from
    // going negative.
    remaining = std::max(0, remaining - sz);
  }
  // Shares are cut at the cumulative weight, so they add up to the space.
  const int flexSpace = remaining;
  double cumulative = 0;
  int given = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FlexChild& ch = children[i];
    if (!ch.Flexed) continue;
    int share = 0;
    float w = UsableWeight(ch.Weight);
    if (totalWeight > 0 && w > 0) {
      cumulative += double(w);
      // Three equal weights over 100 pixels cut at 33, 66 and 100, giving shares of 33, 33 and 34.
      // The small addend keeps a product that rounding left just under a whole number from losing
      // a pixel.
      int edge = int(std::floor(double(flexSpace) * cumulative / double(totalWeight) + 1e-6));
      share = std::clamp(edge - given, 0, remaining);
      given += share;
    }
    // Equal minimum and maximum ask the child to fill its share. Without a usable weight the share
    // is 0, but the widget still runs.
    placed[i] = Record(ctx, {ax.Make(share, crossMin), ax.Make(share, crossMax)}, ch.Widget);
    int sz = ax.Main(placed[i].dims.Size);
    size += sz;
    remaining = std::max(0, remaining - sz);
  }

  // Cross sizes; for baseline alignment each child's baseline from the top.
  int crossSize = crossMin;
  int maxAbove = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Dimensions& d = placed[i].dims;
    crossSize = std::max(crossSize, ax.Cross(d.Size));
    maxAbove = std::max(maxAbove, ax.Cross(d.Size) - d.Baseline);
  }
  if (Alignment == gui::Alignment::kBaseline && ax.horizontal) {
    for (std::size_t i = 0; i < n; ++i) {
      const Dimensions& d = placed[i].dims;
      // Heights 20 and 30 with baselines 5 and 20 have 15 and 10 above the line. The second moves
      // down 5 and ends at 35, so the row must be taller than either child.
      crossSize = std::max(crossSize, maxAbove - (d.Size.Y - d.Baseline) + d.Size.Y);
    }
  }
  crossSize = std::clamp(crossSize, crossMin, crossMax);

  const int mainSize = std::clamp(size, mainMin, mainMax);
  // Only a minimum larger than the content leaves space to spread. With 60 spare and three
  // children, kSpaceBetween gives gaps of 30, kSpaceAround starts at 10 with gaps of 20, and
  // kSpaceEvenly uses 15 throughout.
  const int space = std::max(0, mainMin - size);
  const int count = int(n);
  int pos = 0;
  int gap = 0;
  switch (Spacing) {
    case gui::Spacing::kStart:
      break;
    case gui::Spacing::kEnd:
      pos = space;
      break;
    case gui::Spacing::kCenter:
      pos = space / 2;
      break;
    case gui::Spacing::kSpaceBetween:
      gap = count > 1 ? space / (count - 1) : 0;
      break;
    case gui::Spacing::kSpaceAround:
      if (count > 0) {
        pos = space / (count * 2);
        gap = space / count;
      }
      break;
    case gui::Spacing::kSpaceEvenly:
      pos = space / (count + 1);
      gap = pos;
      break;
  }

  int baseline = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Dimensions& d = placed[i].dims;
    int c = ax.Cross(d.Size);
    int crossPos = 0;
    switch (Alignment) {
      case gui::Alignment::kStart:
        break;
      case gui::Alignment::kMiddle:
        crossPos = (crossSize - c) / 2;
        break;
      case gui::Alignment::kEnd:
        crossPos = crossSize - c;
        break;
      case gui::Alignment::kBaseline:
        if (ax.horizontal) crossPos = maxAbove - (d.Size.Y - d.Baseline);
        break;
    }
    Place(ctx, ax.Make(pos, crossPos), placed[i].call);
    if (ax.horizontal) {
      // A row takes the baseline of its first child and a column that of its last, both turned
      // into a distance from the container's own bottom.
      if (i == 0) baseline = crossSize - (crossPos + d.Size.Y - d.Baseline);
    } else if (i + 1 == n) {
      baseline = mainSize - (pos + d.Size.Y - d.Baseline);
    }
    pos += ax.Main(d.Size);
    if (i + 1 < n) pos += gap;
  }
  if (Alignment == gui::Alignment::kBaseline && ax.horizontal) baseline = crossSize - maxAbove;
  return {ax.Make(mainSize, crossSize), std::max(0, baseline)};
}

Dimensions Stack::Layout(Context& ctx, std::initializer_list<StackChild> children) const {
  return Layout(ctx, std::span<const StackChild>(children.begin(), children.size()));
}

Dimensions Stack::Layout(Context& ctx, std::span<const StackChild> children) const {
  const Constraints cs = ctx.Constraints.Normalized();
  const std::size_t n = children.size();
  Scratch<Placed> placed(n);
  Point size = cs.Min;
  for (std::size_t i = 0; i < n; ++i) {
    if (children[i].Expanded) continue;
    placed[i] = Record(ctx, cs.Loose(), children[i].Widget);
    size.X = std::max(size.X, placed[i].dims.Size.X);
    size.Y = std::max(size.Y, placed[i].dims.Size.Y);
  }
  size = cs.Constrain(size);
  for (std::size_t i = 0; i < n; ++i) {
    if (!children[i].Expanded) continue;
    // Expanded children come second because their minimum is the size reached so far. One that
    // reports more raises the minimum for the expanded children after it.
    placed[i] = Record(ctx, {size, cs.Max}, children[i].Widget);
    size.X = std::max(size.X, placed[i].dims.Size.X);
    size.Y = std::max(size.Y, placed[i].dims.Size.Y);
  }
  size = cs.Constrain(size);
  int baseline = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Dimensions& d = placed[i].dims;
    Point at = AlignIn(Alignment, d.Size, size);
    Place(ctx, at, placed[i].call);
    // The first nonzero baseline wins. A child 20 high with baseline 5, placed at 15 in a stack 50
    // high, gives 5 + 50 - 20 - 15 = 20.
    if (baseline == 0 && d.Baseline != 0) baseline = d.Baseline + size.Y - d.Size.Y - at.Y;
  }
  return {size, baseline};
}

Dimensions Inset::Layout(Context& ctx, WidgetRef w) const {
  const Constraints cs = ctx.Constraints.Normalized();
  auto px = [&](float v) { return std::max(0, ctx.Dp(v)); };
  const int top = px(Top), right = px(Right), bottom = px(Bottom), left = px(Left);
  const Point pad{left + right, top + bottom};
  Constraints inner;
  inner.Max = {std::max(0, cs.Max.X - pad.X), std::max(0, cs.Max.Y - pad.Y)};
  // The minimum shrinks by the padding too, so a minimum of 100 with 20 of padding asks the child
  // for 80. Clamping to the inner maximum keeps the pair in order when the padding takes up all
  // the room.
  inner.Min = {std::clamp(cs.Min.X - pad.X, 0, inner.Max.X),
               std::clamp(cs.Min.Y - pad.Y, 0, inner.Max.Y)};
  Placed p = Record(ctx, inner, w);
  Place(ctx, {left, top}, p.call);
  return {cs.Constrain(p.dims.Size + pad), p.dims.Baseline + bottom};
}

Dimensions Spacer::Layout(Context& ctx) const {
  return {ctx.Constraints.Constrain({ctx.Dp(Width), ctx.Dp(Height)}), 0};
}

Dimensions Background(Context& ctx, WidgetRef background, WidgetRef content) {
  Placed c = Record(ctx, ctx.Constraints, content);
  // The content has to be measured first, as its size fixes the background's; placing the
  // background first then puts it underneath.
  Placed b = Record(ctx, Constraints::Exact(c.dims.Size), background);
  Place(ctx, {}, b.call);
  Place(ctx, {}, c.call);
  return c.dims;
}

Dimensions WithConstraints(Context& ctx, Constraints c, WidgetRef w) {
  Context child = ctx;
  child.Constraints = c.Normalized();
  return w(child);
}

Dimensions AtOffset(Context& ctx, Point offset, WidgetRef w) {
  OpStack s = PushOffset(*ctx.Ops, offset);
  // The constraints are passed on without subtracting the offset, and the returned size leaves it
  // out.
  Dimensions d = w(ctx);
  s.Pop();
  return d;
}

Dimensions FillMin(Context& ctx, Color color) {
  Point size = ctx.Constraints.Min;
  FillShape(*ctx.Ops, color, RectShape(Rect{{0, 0}, size}));
  return {size, 0};
}

Dimensions FillMinRounded(Context& ctx, Color color, float radiusDp) {
  Point size = ctx.Constraints.Min;
  FillShape(*ctx.Ops, color, RoundedRectShape(RectOfSize(size), float(ctx.Dp(radiusDp))));
  return {size, 0};
}

Dimensions HeldBand::Layout(Context& ctx, WidgetRef band) {
  const int width = ctx.Constraints.Max.X;
  Context k = ctx;
  // Without a minimum height the band reports the height it wants, which is then compared with the
  // one shown.
  k.Constraints.Min.Y = 0;
  Macro m = ctx.Ops->Record();
  const Dimensions d = band(k);
  CallOp content = m.Stop();
  const int want = d.Size.Y;
  Router* r = ctx.Source();
  if (r != nullptr && r->PointerActivity() != activity_) {
    activity_ = r->PointerActivity();
    lastActive_ = ctx.Now;
  }
  if (want != shown_) {
    const std::optional<PointF> p = r != nullptr ? r->Pointer() : std::nullopt;
    const bool overBand = p && ctx.Hovered(this);
    const bool rested = ctx.Now - lastActive_ >= Rest;
    // The order of the cases matters. A negative shown_, no router or a pointer on the band
    // applies the change at once, even under a held layout; a held layout in turn delays it even
    // when the pointer has rested or left the window.
    if (shown_ < 0 || r == nullptr || overBand) {
      // On the band itself (its Expand) nothing below is aimed at.
      shown_ = want;
    } else if (r->LayoutHeld()) {
      // Looked at again while the dialog stays, so the change shows soon
      // after it goes even if nothing else asks for a frame.
      ctx.InvalidateAt(ctx.Now + Rest);
    } else if (!p || rested) {
      shown_ = want;
    } else {
      // Asks for a layout at the moment the rest is over, since a still pointer causes no frame by
      // itself. Activity before then moves lastActive_ and with it the deadline.
      ctx.InvalidateAt(lastActive_ + Rest);
    }
  }
  // Uses the held height, not the wanted one: while a change waits, taller content is clipped and
  // shorter content leaves a gap, but what lies below stays put. The area pushed next is what
  // ctx.Hovered(this) asks about.
  const Point size{std::max(width, d.Size.X), shown_};
  OpStack area =
      PushArea(*ctx.Ops, Rect{{0, 0}, size}, AreaSpec{.Tag = this, .Filters = kTakeHover});
  OpStack clip = PushClip(*ctx.Ops, RectShape(Rect{{0, 0}, size}));
  content.Add(*ctx.Ops);
  clip.Pop();
  area.Pop();
  return Dimensions{size, 0};
}

}  // namespace viza::ui::gui
