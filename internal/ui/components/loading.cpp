/*
 * Draws the loading, error and dialog widgets from scratch on each call. The animated ones reduce
 * the wall clock to a phase within their cycle, draw for that phase and book the next frame, so
 * they move only while something keeps laying them out. The error block and the dialog both go
 * through centredInMin, which measures its child before it places it. In the dialog the order of
 * ops matters: the scrim's paint, then its input area, then the card.
 */
#include "internal/ui/components/loading.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace viza::ui::components {
namespace {

using namespace std::chrono_literals;
using gui::Point;

constexpr std::int64_t kTurnNanos = 900'000'000;
constexpr std::int64_t kShimmerNanos = 1'400'000'000;
constexpr int kArcSegments = 24;
constexpr Color kScrim = gui::Rgb(0x0B0A13);

// Input over the scrim lands here and is never read.
constexpr char kScrimTag = 0;

class SystemClock final : public WallClock {
 public:
  std::int64_t UnixNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The % operator keeps the sign of its left operand, so a clock before the epoch would give a
// negative phase; -100 mod 900 becomes 800 here.
std::int64_t positiveMod(std::int64_t v, std::int64_t m) {
  std::int64_t r = v % m;
  return r < 0 ? r + m : r;
}

// Centres a widget laid out with no minimum within the caller's minimum,
// moved down by `drop`; returns the larger of the two sizes.
Dimensions centredInMin(Context& ctx, gui::Constraints inner, int drop, WidgetRef w) {
  // Works on a copy, because the caller's own minimum is still needed below for the centring.
  Context k = ctx;
  k.Constraints = inner.Normalized();
  // The offset depends on the child's size, which is known only after its layout, so its ops are
  // recorded first and replayed once the offset is pushed.
  gui::Macro m = ctx.Ops->Record();
  const Dimensions d = w(k);
  gui::CallOp call = m.Stop();
  const Point min = ctx.Constraints.Normalized().Min;
  const Point size{std::max(min.X, d.Size.X), std::max(min.Y, d.Size.Y)};
  Point at = gui::AlignIn(gui::Direction::kCenter, d.Size, size);
  // Added after centring and left out of the returned size, so a sliding card does not change the
  // space it claims. A 480 × 200 child in an 800 × 600 minimum lands at (160, 200) before the
  // drop.
  at.Y += drop;
  gui::OpStack off = gui::PushOffset(*ctx.Ops, at);
  call.Add(*ctx.Ops);
  off.Pop();
  return {size, 0};
}

}  // namespace

const WallClock& SystemWallClock() {
  // Lives in a static because the widgets' default arguments hand out a reference to it.
  static const SystemClock clock;
  return clock;
}

void arcTo(PenPath& p, float cx, float cy, float r, float a0, float a1) {
  const gui::PointF start{cx + r * std::cos(a0), cy + r * std::sin(a0)};
  // Exact comparison is enough for chained arcs: with the same centre and radius, an arc that
  // begins at the angle where the last one ended computes the same point.
  if (!p.Pen || !(*p.Pen == start)) p.Path.MoveTo(start);
  gui::PointF at = start;
  // Starts at 1 because the pen already stands on the point for k = 0; k = 24 lands on a1.
  for (int k = 1; k <= kArcSegments; ++k) {
    const float a = a0 + float(k) * (a1 - a0) / float(kArcSegments);
    at = {cx + r * std::cos(a), cy + r * std::sin(a)};
    p.Path.LineTo(at);
  }
  p.Pen = at;
}

Dimensions Spinner(Context& ctx, [[maybe_unused]] const Theme& th, Color color, float sizeDp,
                   const WallClock& clock) {
  const int s = ctx.Dp(sizeDp);
  if (s <= 0) return {};
  // The remainder is taken in integers first, since present-day epoch nanoseconds exceed what a
  // double holds exactly. 225 ms into a turn gives 0.25.
  const double turn = double(positiveMod(clock.UnixNanos(), kTurnNanos)) / double(kTurnNanos);
  const float theta = float(2 * std::numbers::pi * turn);
  const float w = std::max(1.0f, float(ctx.Dp(2)));
  const float c = float(s) / 2;
  // A stroke straddles its path, so half its width comes off the radius: for 28 px and a stroke of
  // 2 px the radius is 13 and the outer edge just meets the square.
  const float r = c - w / 2;
  constexpr float kPi = std::numbers::pi_v<float>;

  PenPath faint(*ctx.Ops);
  arcTo(faint, c, c, r, 0, 2 * kPi);
  // 51 of 255 is a fifth of the colour's own alpha, so a translucent colour gets a fainter ring as
  // well.
  gui::StrokeShape(*ctx.Ops, MulAlpha(color, 51), w, faint.Path.End());
  PenPath arc(*ctx.Ops);
  arcTo(arc, c, c, r, theta, theta + kPi / 2);
  gui::StrokeShape(*ctx.Ops, color, w, arc.Path.End());

  // Reached only when something was drawn; a spinner of no size returns earlier and leaves the
  // window idle.
  ctx.InvalidateAt(ctx.Now + 16ms);
  return {{s, s}, 0};
}

Dimensions LoadingRow(Context& ctx, const Theme& th, std::string_view text,
                      const WallClock& clock) {
  const gui::TextStyle st = KitStyle(th, th.TextSize * 14 / 16, kWeightRegular, TextSec(th));
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid([&](Context& k) { return Spinner(k, th, Accent, 16, clock); }),
            gui::Rigid(gui::Spacer{10, 0}),
            gui::Rigid([&](Context& k) { return KitLabel(k, th, st, text); })});
}

Dimensions skeletonRow(Context& ctx, const Theme& th, int index, int count, double phase) {
  // Each row lags the one above by 1 / (3 * count) of the cycle, so the whole list spans less than
  // a third of it. With 5 rows at phase 0, row 1 gets -1/15 and wraps to 14/15. The max keeps a
  // count of 0 from dividing by zero.
  double p = phase - double(index) / double(std::max(3 * count, 1));
  while (p < 0) p += 1;
  // A triangle wave: phases 0, 0.25, 0.5 and 0.75 give 0, 0.5, 1 and 0.5, so the strength below
  // runs 24, 38, 52, 38.
  const double q = 2 * p <= 1 ? 2 * p : 2 - 2 * p;
  const int k = 24 + int(28 * q);
  const Color bar = MulAlpha(TextSec(th), std::uint8_t(std::clamp(k, 0, 255)));
  const int avail = std::max(0, ctx.Constraints.Max.X);
  const int radius = ctx.Dp(4);
  int y = 0;
  int width = 0;
  auto draw = [&](double fraction, float heightDp) {
    const int w = int(double(avail) * fraction);
    const int h = ctx.Dp(heightDp);
    // A bar that rounds to nothing moves neither y nor width; 0.34 of 2 px is such a case.
    if (w <= 0 || h <= 0) return;
    gui::FillShape(
        *ctx.Ops, bar,
        gui::RoundedRectShape(gui::ToRectF(gui::Rect{{0, y}, {w, y + h}}), float(radius)));
    y += h;
    // The row claims the full available width, not the bar's.
    width = avail;
  };
  draw(0.34, 14);
  y += ctx.Dp(8);
  draw(0.62, 10);
  return {{width, y}, 0};
}

Dimensions SkeletonList(Context& ctx, const Theme& th, int rows, const WallClock& clock) {
  if (rows <= 0) return {};
  // Read once for the list, so the rows differ only by their lag.
  const double t = double(positiveMod(clock.UnixNanos(), kShimmerNanos)) / double(kShimmerNanos);
  Context k = ctx;
  k.Constraints.Min = {0, 0};
  int y = 0;
  int width = 0;
  for (int i = 0; i < rows; ++i) {
    const Dimensions d =
        gui::AtOffset(k, {0, y}, [&](Context& c) { return skeletonRow(c, th, i, rows, t); });
    // The gap follows every row, the last included: five rows of 32 px at density 1 add up to 210.
    y += d.Size.Y + ctx.Dp(10);
    width = std::max(width, d.Size.X);
  }
  ctx.InvalidateAt(ctx.Now + 16ms);
  return {ctx.Constraints.Normalized().Constrain({width, y}), 0};
}

Dimensions ErrorState(Context& ctx, const Theme& th, std::string_view title,
                      std::string_view message, std::span<const ErrorAction> actions) {
  const gui::TextStyle titleStyle =
      KitStyle(th, th.TextSize, kWeightSemibold, th.Fg, gui::TextAlign::kMiddle);
  const gui::TextStyle msgStyle =
      KitStyle(th, th.TextSize * 12 / 16, kWeightRegular, TextSec(th), gui::TextAlign::kMiddle);
  const gui::Spacer after8{8, 0};
  // Must stay the same test as the skip in `buttons`; otherwise the block could gain a 16-dp gap
  // above an empty row.
  const bool anyAction = std::any_of(actions.begin(), actions.end(), [](const ErrorAction& a) {
    return a.Btn != nullptr && !a.Label.empty();
  });
  auto buttons = [&](Context& k) {
    std::vector<gui::FlexChild> kids;
    std::vector<std::function<Dimensions(Context&)>> made;
    made.reserve(actions.size());
    for (const ErrorAction& a : actions) {
      if (a.Btn == nullptr || a.Label.empty()) continue;
      made.emplace_back([&th, &a](Context& c) {
        return a.Primary ? PrimaryButton(c, th, *a.Btn, a.Label)
                         : SmallSecondaryButton(c, th, *a.Btn, a.Label);
      });
    }
    // A second loop, so `made` has stopped growing before Rigid is given its elements, and it
    // outlives the Layout call that runs them.
    for (auto& f : made) {
      kids.push_back(gui::Rigid(f));
      kids.push_back(gui::Rigid(after8));
    }
    Context z = k;
    z.Constraints.Min = {0, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        z, kids);
  };
  const gui::Spacer gap12{0, 12}, gap6{0, 6}, gap16{0, 16};
  auto icon = [&](Context& k) { return LayoutIcon(k, IconErrorOutline, Danger, 40); };
  auto titleW = [&](Context& k) { return KitLabel(k, th, titleStyle, title); };
  auto msgW = [&](Context& k) { return KitLabel(k, th, msgStyle, message); };
  auto block = [&](Context& k) {
    std::vector<gui::FlexChild> kids{gui::Rigid(icon), gui::Rigid(gap12)};
    // Each gap is added together with its text, so an empty title leaves no hole.
    if (!title.empty()) {
      kids.push_back(gui::Rigid(titleW));
      kids.push_back(gui::Rigid(gap6));
    }
    if (!message.empty()) kids.push_back(gui::Rigid(msgW));
    if (anyAction) {
      kids.push_back(gui::Rigid(gap16));
      kids.push_back(gui::Rigid(buttons));
    }
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, kids);
  };
  const gui::Constraints cs = ctx.Constraints.Normalized();
  gui::Constraints inner{{0, 0}, {std::min(ctx.Dp(480), cs.Max.X), cs.Max.Y}};
  return centredInMin(ctx, inner, 0, block);
}

Dimensions DialogTransition(Context& ctx, const Theme& th, WidgetRef content, float maxWidthDp,
                            float progress) {
  // NaN is tested first because clamp passes it through, and converting it to an integer alpha is
  // undefined.
  const float p = std::isnan(progress) ? 0.0f : std::clamp(progress, 0.0f, 1.0f);
  const gui::Constraints cs = ctx.Constraints.Normalized();
  Color scrim = kScrim;
  scrim.A = std::uint8_t(168 * p);
  gui::PaintColor(*ctx.Ops, scrim);
  if (gui::Router* r = ctx.Source()) r->HoldLayout();
  // Registered before the card, so the card lies above it and keeps its own
  // input while everything else under the scrim gets none.
  gui::OpStack area = gui::PushArea(
      *ctx.Ops, gui::Rect{{0, 0}, cs.Max},
      gui::AreaSpec{&kScrimTag,
                    gui::kTakePress | gui::kTakeHover | gui::kTakeScrollX | gui::kTakeScrollY,
                    gui::Cursor::kDefault,
                    {}});
  // Popped at once, so the card's ops are not nested inside the scrim's area.
  area.Pop();

  // At density 1 a 520-dp card is 520 px in a 552-px window and 519 px in a 551-px one; a 20-px
  // window would give -12, hence the floor of 0.
  const int w = std::max(0, std::min(ctx.Dp(maxWidthDp), cs.Max.X - ctx.Dp(32)));
  const Palette pal = PaletteFor(th);
  const float radius = float(ctx.Dp(16));
  auto card = [&](Context& k) {
    auto bg = [&](Context& b) {
      const Point size = b.Constraints.Min;
      if (size.X > 0 && size.Y > 0) {
        // The border is a full rectangle with the surface painted over it 1 px further in. The
        // inner radius is 1 px smaller to keep the corners parallel, and a card of 2 px or less
        // has no room for the inner one.
        gui::FillShape(*b.Ops, pal.Border, gui::RoundedRectShape(gui::RectOfSize(size), radius));
        if (size.X > 2 && size.Y > 2) {
          gui::RectF in{{1, 1}, {float(size.X) - 1, float(size.Y) - 1}};
          gui::FillShape(*b.Ops, pal.SurfaceElevated,
                         gui::RoundedRectShape(in, std::max(0.0f, radius - 1)));
        }
      }
      return Dimensions{size};
    };
    auto inset = [&](Context& c) { return gui::Inset::Uniform(24).Layout(c, content); };
    return gui::Background(k, bg, inset);
  };
  const int drop = int(float(ctx.Dp(10)) * (1 - p));
  // Equal minimum and maximum widths force the card to exactly w, while its height follows the
  // content.
  return centredInMin(ctx, gui::Constraints{{w, 0}, {w, cs.Max.Y}}, drop, card);
}

Dimensions Dialog(Context& ctx, const Theme& th, WidgetRef content, float maxWidthDp) {
  return DialogTransition(ctx, th, content, maxWidthDp, 1);
}

}  // namespace viza::ui::components
