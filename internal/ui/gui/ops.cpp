/*
 * Records a frame's drawing as a flat list of operations and walks that list for a visitor.
 * Helpers append an Op and park bulky data such as path commands, images and strings in side
 * arrays, keeping only indices in the Op. A recording is a range of the same list, so calls and
 * deferrals are index pairs that hold until Reset. The walk tracks the transform and clip in
 * effect, runs the list in order and then the deferred ranges. A recording must be stopped before
 * its call is added.
 */
#include "internal/ui/gui/ops.h"

#include <algorithm>
#include <cmath>

#include "internal/ui/gui/ops_walk.h"

namespace viza::ui::gui {

Shape RectShape(const RectF& r) {
  Shape s;
  s.Kind = ShapeKind::kRect;
  s.Bounds = r;
  return s;
}

Shape RectShape(const Rect& r) { return RectShape(ToRectF(r)); }

Shape RoundedRectShape(const RectF& r, float nw, float ne, float se, float sw) {
  Shape s;
  s.Kind = ShapeKind::kRoundedRect;
  s.Bounds = r;
  // Half the shorter side keeps neighbouring corners from overlapping: an 80 by 21 box asked for
  // radius 12 gets 10.5. An inverted rectangle gives a negative half, which becomes 0 so that
  // clamp never gets a high bound below its low one.
  float limit = std::max(0.0f, std::min(r.Dx(), r.Dy()) / 2);
  float radii[4] = {nw, ne, se, sw};
  for (int i = 0; i < 4; ++i) {
    // A NaN would pass through clamp and infinity would become the limit; both give a square
    // corner instead.
    float v = std::isfinite(radii[i]) ? radii[i] : 0;
    s.Radii[i] = std::clamp(v, 0.0f, limit);
  }
  return s;
}

Shape RoundedRectShape(const RectF& r, float radius) {
  return RoundedRectShape(r, radius, radius, radius, radius);
}

Shape EllipseShape(const RectF& r) {
  Shape s;
  s.Kind = ShapeKind::kEllipse;
  s.Bounds = r;
  return s;
}

// The start is an index because the store may reallocate as it grows. A shape is one contiguous
// range, so two paths in one Ops must not be built interleaved.
Path::Path(Ops& ops) : ops_(&ops), begin_(std::uint32_t(ops.PathStore().size())) {}

void Path::Grow(PointF p) {
  if (!hasPoint_) {
    bounds_ = {p, p};
    hasPoint_ = true;
    return;
  }
  bounds_.Min.X = std::min(bounds_.Min.X, p.X);
  bounds_.Min.Y = std::min(bounds_.Min.Y, p.Y);
  bounds_.Max.X = std::max(bounds_.Max.X, p.X);
  bounds_.Max.Y = std::max(bounds_.Max.Y, p.Y);
}

Path& Path::MoveTo(PointF p) {
  ops_->PathStore().push_back({PathCommand::kMove, {p, {}, {}}});
  Grow(p);
  return *this;
}

Path& Path::LineTo(PointF p) {
  ops_->PathStore().push_back({PathCommand::kLine, {p, {}, {}}});
  Grow(p);
  return *this;
}

Path& Path::CubicTo(PointF c1, PointF c2, PointF to) {
  ops_->PathStore().push_back({PathCommand::kCubic, {c1, c2, to}});
  // A cubic stays inside the hull of its control points, so including them bounds the curve
  // without solving for its extremes; the box may be larger than the curve.
  Grow(c1);
  Grow(c2);
  Grow(to);
  return *this;
}

Path& Path::ArcTo(PointF centre, float radius, float a0, float a1) {
  // Cubic segments of at most a quarter turn.
  float sweep = a1 - a0;
  // A sweep of 3.5 radians is 2.23 quarter turns, so it takes 3 segments. A zero sweep still takes
  // one, which keeps the division below defined.
  int n = std::max(1, int(std::ceil(std::fabs(sweep) / (float(M_PI) / 2))));
  float step = sweep / float(n);
  auto at = [&](float a) {
    return PointF{centre.X + radius * std::cos(a), centre.Y + radius * std::sin(a)};
  };
  PointF start = at(a0);
  if (hasPoint_) {
    LineTo(start);
  } else {
    MoveTo(start);
  }
  // Handle length, as a fraction of the radius, that makes a cubic follow the arc: about 0.552 for
  // a quarter turn. It takes the sign of step, so the handles also point the right way when a1 is
  // below a0.
  float k = 4.0f / 3.0f * std::tan(step / 4);
  float a = a0;
  for (int i = 0; i < n; ++i) {
    float b = a + step;
    PointF p0 = at(a), p3 = at(b);
    PointF c1{p0.X - k * radius * std::sin(a), p0.Y + k * radius * std::cos(a)};
    PointF c2{p3.X + k * radius * std::sin(b), p3.Y - k * radius * std::cos(b)};
    CubicTo(c1, c2, p3);
    a = b;
  }
  return *this;
}

Path& Path::Close() {
  ops_->PathStore().push_back({PathCommand::kClose, {}});
  return *this;
}

Shape Path::End() {
  Shape s;
  s.Kind = ShapeKind::kPath;
  s.Bounds = bounds_;
  s.PathBegin = begin_;
  // Commands added after End fall outside this shape. Its bounds cover the points alone; a
  // stroke's width reaches beyond them.
  s.PathEnd = std::uint32_t(ops_->PathStore().size());
  return s;
}

ImageRef MakeImage(const base::Image& image) {
  auto out = std::make_shared<PremulImage>();
  // Empty sizes or too few pixel bytes give a non-null 0 by 0 image, which DrawImage skips.
  // Widening before the multiplication keeps large sizes from overflowing int.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < std::size_t(image.width) * std::size_t(image.height) * 4) {
    return out;
  }
  out->Width = image.width;
  out->Height = image.height;
  out->Pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out->Pixels.data();
  for (std::size_t i = 0, n = out->Pixels.size(); i < n; i += 4) {
    unsigned a = src[i + 3];
    // Adding 127 rounds to the nearest value: 255 at alpha 128 gives 32767 / 255, which is 128.
    dst[i] = std::uint8_t((src[i] * a + 127) / 255);
    dst[i + 1] = std::uint8_t((src[i + 1] * a + 127) / 255);
    dst[i + 2] = std::uint8_t((src[i + 2] * a + 127) / 255);
    dst[i + 3] = std::uint8_t(a);
  }
  return out;
}

void Ops::Reset() {
  ops_.clear();
  paths_.clear();
  images_.clear();
  texts_.clear();
  // Strings and areas are only marked unused, not destroyed, so the next frame can refill their
  // buffers. Indices, shapes and calls from before the reset no longer mean anything.
  stringsUsed_ = 0;
  areasUsed_ = 0;
  blinks_.clear();
  paintAt_.reset();
}

std::uint32_t Ops::AddBlink(const Blink& b) {
  blinks_.push_back(b);
  // The size after the push is the index plus one, which leaves 0 free to mean no blink.
  return std::uint32_t(blinks_.size());
}

bool Ops::Shown(const Op& op) const {
  if (op.Kind != OpKind::kFill || op.B == 0 || op.B > blinks_.size()) return true;
  const Blink& b = blinks_[op.B - 1];
  const Time t = paintAt_.value_or(b.Recorded);
  if (t < b.From || b.Half <= Duration::zero()) return true;
  // Even half periods are shown. With Half at 500 ms, 1200 ms after From is period 2 and shown,
  // while 700 ms is period 1 and hidden.
  return (t - b.From) / b.Half % 2 == 0;
}

std::optional<Time> Ops::NextBlinkChange() const {
  std::optional<Time> next;
  for (const Blink& b : blinks_) {
    if (b.Half <= Duration::zero()) continue;
    const Time t = paintAt_.value_or(b.Recorded);
    // The start of the next half period: 700 ms after From with Half at 500 ms gives 1000 ms.
    // Exactly on a boundary it gives the following one, so the result is later than t.
    const Time at = t < b.From ? b.From : b.From + ((t - b.From) / b.Half + 1) * b.Half;
    if (!next || at < *next) next = at;
  }
  return next;
}

Macro Ops::Record() {
  Macro m;
  m.ops_ = this;
  m.at_ = std::uint32_t(ops_.size());
  Op op;
  op.Kind = OpKind::kMacro;
  op.A = m.at_ + 1;  // until Stop: an empty recording
  ops_.push_back(op);
  return m;
}

std::uint32_t Ops::AddText(std::shared_ptr<const ShapedText> text) {
  texts_.push_back(std::move(text));
  return std::uint32_t(texts_.size() - 1);
}

std::uint32_t Ops::AddImage(ImageRef image) {
  images_.push_back(std::move(image));
  return std::uint32_t(images_.size() - 1);
}

std::uint32_t Ops::AddString(std::string_view s) {
  if (stringsUsed_ < strings_.size()) {
    strings_[stringsUsed_].assign(s);
  } else {
    strings_.emplace_back(s);
  }
  return std::uint32_t(stringsUsed_++);
}

std::uint32_t Ops::AddArea(const AreaSpec& spec) {
  if (areasUsed_ < areas_.size()) {
    // Copies field by field with assign so that the slot's key list keeps its capacity.
    AreaSpec& a = areas_[areasUsed_];
    a.Tag = spec.Tag;
    a.Filters = spec.Filters;
    a.Cursor = spec.Cursor;
    a.Keys.assign(spec.Keys.begin(), spec.Keys.end());
  } else {
    areas_.push_back(spec);
  }
  return std::uint32_t(areasUsed_++);
}

CallOp Macro::Stop() {
  CallOp c;
  // Stop clears ops_, so a second call returns an empty CallOp and leaves the list alone.
  if (ops_ == nullptr) return c;
  auto& list = ops_->Mutable();
  std::uint32_t end = std::uint32_t(list.size());
  // Fills in the end that Record could not know. A macro at index 5 with three operations gets end
  // 9, and its call covers 6 up to but not including 9.
  list[at_].A = end;
  c.begin_ = at_ + 1;
  c.end_ = end;
  ops_ = nullptr;
  return c;
}

void CallOp::Add(Ops& ops) const {
  if (Empty()) return;
  Op op;
  op.Kind = OpKind::kCall;
  op.A = begin_;
  op.B = end_;
  ops.Add(op);
}

void Defer(Ops& ops, const CallOp& call) {
  if (call.Empty()) return;
  Op op;
  op.Kind = OpKind::kDefer;
  op.A = call.begin_;
  op.B = call.end_;
  ops.Add(op);
}

void OpStack::Pop() {
  // A second Pop adds nothing. There is no destructor that pops, so leaving the scope does not end
  // the push.
  if (ops_ == nullptr) return;
  Op op;
  op.Kind = pop_;
  ops_->Add(op);
  ops_ = nullptr;
}

OpStack PushOffset(Ops& ops, Point offset) {
  return PushTransform(ops, Affine{1, 1, float(offset.X), float(offset.Y)});
}

OpStack PushTransform(Ops& ops, const Affine& t) {
  Op op;
  op.Kind = OpKind::kPushTransform;
  op.Transform = t;
  ops.Add(op);
  return OpStack(ops, OpKind::kPopTransform);
}

OpStack PushClip(Ops& ops, const Shape& clip) {
  Op op;
  op.Kind = OpKind::kPushClip;
  op.Shape = clip;
  ops.Add(op);
  return OpStack(ops, OpKind::kPopClip);
}

OpStack PushArea(Ops& ops, const Rect& rect, const AreaSpec& spec) {
  Op op;
  op.Kind = OpKind::kPushArea;
  op.Shape = RectShape(rect);
  op.A = ops.AddArea(spec);
  ops.Add(op);
  return OpStack(ops, OpKind::kPopArea);
}

void FillShape(Ops& ops, Color color, const Shape& shape) {
  Op op;
  op.Kind = OpKind::kFill;
  op.Color = color;
  op.Shape = shape;
  ops.Add(op);
}

void BlinkFill(Ops& ops, Color color, const Shape& shape, const Blink& blink) {
  Op op;
  op.Kind = OpKind::kFill;
  op.Color = color;
  op.Shape = shape;
  op.B = ops.AddBlink(blink);
  ops.Add(op);
}

void PaintColor(Ops& ops, Color color) {
  Op op;
  op.Kind = OpKind::kPaint;
  op.Color = color;
  ops.Add(op);
}

void StrokeShape(Ops& ops, Color color, float width, const Shape& shape) {
  // Written as a negation so that a NaN width is refused too.
  if (!(width > 0)) return;
  Op op;
  op.Kind = OpKind::kStroke;
  op.Color = color;
  op.Width = width;
  op.Shape = shape;
  ops.Add(op);
}

void DrawImage(Ops& ops, const ImageRef& image, const RectF& dst, ImageFilter filter) {
  if (!image || image->Width <= 0 || image->Height <= 0) return;
  Op op;
  op.Kind = OpKind::kImage;
  op.Filter = filter;
  op.Shape = RectShape(dst);
  op.A = ops.AddImage(image);
  ops.Add(op);
}

void Semantics(Ops& ops, Role role, std::string_view description) {
  Op op;
  op.Kind = OpKind::kSemantics;
  op.Role = role;
  op.A = ops.AddString(description);
  ops.Add(op);
}

namespace {

constexpr int kMaxCallDepth = 64;

struct Deferred {
  std::uint32_t begin, end;
  Affine transform;
};

class Walker {
 public:
  Walker(const Ops& ops, OpVisitor& v) : ops_(ops), v_(v) {}

  void Run() {
    Range(0, std::uint32_t(ops_.List().size()), 0);
    // Indexed, with a copy of the entry, because a deferred range may itself defer and grow this
    // vector; such entries run later in the same loop.
    for (std::size_t i = 0; i < deferred_.size(); ++i) {
      Deferred d = deferred_[i];
      state_ = WalkState{d.transform, kUnclipped, true};
      v_.BeginDeferred();
      Range(d.begin, d.end, 1);
    }
  }

 private:
  void Range(std::uint32_t begin, std::uint32_t end, int depth) {
    const auto& list = ops_.List();
    end = std::min<std::uint32_t>(end, std::uint32_t(list.size()));
    WalkState saved = state_;
    // The stack sizes on entry are a floor: pops inside this range cannot undo what its caller
    // pushed.
    std::size_t transforms = transforms_.size();
    std::size_t clips = clips_.size();
    std::size_t areas = areas_;
    for (std::uint32_t i = begin; i < end; ++i) {
      const Op& op = list[i];
      switch (op.Kind) {
        case OpKind::kMacro:
          // The loop's increment then lands on A, the first operation after the recording.
          if (op.A > i + 1) i = op.A - 1;
          break;
        case OpKind::kCall:
          // A call may only reach operations before itself, so nested ranges keep moving towards
          // the start and cannot loop. The depth limit bounds the recursion on the stack.
          if (depth < kMaxCallDepth && op.B <= i) Range(op.A, op.B, depth + 1);
          break;
        case OpKind::kDefer:
          if (op.B <= i) deferred_.push_back({op.A, op.B, state_.Transform});
          break;
        case OpKind::kPushTransform:
          transforms_.push_back(state_.Transform);
          state_.Transform = state_.Transform.Mul(op.Transform);
          break;
        case OpKind::kPopTransform:
          if (transforms_.size() > transforms) {
            state_.Transform = transforms_.back();
            transforms_.pop_back();
          }
          break;
        case OpKind::kPushClip:
          clips_.push_back(state_.Clip);
          // Visited before the clip narrows, so the state still holds the outer clip; the pop
          // restores first and visits after, to match. Only the outline's bounding box enters the
          // state, so rounded corners and paths are left to the visitor.
          v_.Visit(ops_, op, state_);
          state_.Clip = state_.Clip.Intersect(state_.Transform.Apply(op.Shape.Bounds));
          break;
        case OpKind::kPopClip:
          if (clips_.size() > clips) {
            state_.Clip = clips_.back();
            clips_.pop_back();
            v_.Visit(ops_, op, state_);
          }
          break;
        case OpKind::kPushArea:
          ++areas_;
          v_.Visit(ops_, op, state_);
          break;
        case OpKind::kPopArea:
          if (areas_ > areas) {
            --areas_;
            v_.Visit(ops_, op, state_);
          }
          break;
        case OpKind::kFill:
          if (ops_.Shown(op)) {
            v_.Visit(ops_, op, state_);
          } else {
            v_.Hidden(ops_, op, state_);
          }
          break;
        default:
          v_.Visit(ops_, op, state_);
      }
    }
    Op pop;
    // Whatever the range left open is closed here with made-up pops, so the visitor sees a pop for
    // each clip and area push. Transforms are not reported, so they are just dropped.
    while (clips_.size() > clips) {
      state_.Clip = clips_.back();
      clips_.pop_back();
      pop.Kind = OpKind::kPopClip;
      v_.Visit(ops_, pop, state_);
    }
    while (areas_ > areas) {
      --areas_;
      pop.Kind = OpKind::kPopArea;
      v_.Visit(ops_, pop, state_);
    }
    transforms_.resize(transforms);
    state_ = saved;
  }

  const Ops& ops_;
  OpVisitor& v_;
  WalkState state_;
  std::vector<Affine> transforms_;
  std::vector<RectF> clips_;
  std::size_t areas_ = 0;
  std::vector<Deferred> deferred_;
};

}  // namespace

void Walk(const Ops& ops, OpVisitor& visitor) { Walker(ops, visitor).Run(); }

}  // namespace viza::ui::gui
