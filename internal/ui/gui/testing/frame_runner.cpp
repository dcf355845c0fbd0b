/*
 * Runs a widget one frame at a time without a window and turns the recorded operations into flat
 * records for a test to query. Frame refills ops_ between the router's BeginFrame and EndFrame,
 * and later input goes to that same router. The drawing queries walk ops_ anew on each call, so
 * they describe the last frame only. Fills and TextsOf number their records by the same rule,
 * which makes the two Order values comparable.
 */
#include "internal/ui/gui/testing/frame_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "internal/base/fileutil.h"
#include "internal/base/frame_mark.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/ops_walk.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui::testing {

std::shared_ptr<Shaper> EmbeddedShaper() {
  static std::shared_ptr<Shaper> s = [] {
    EnsureGuiApplication();
    auto made = Shaper::New(EmbeddedFaces());
    if (!made.ok()) std::abort();
    return std::move(made).value();
  }();
  return s;
}

using namespace std::chrono_literals;

// The clock starts 1000 hours past a default-constructed Time, so a zero time held by a widget
// lies far in the past at the first frame.
FrameRunner::FrameRunner(Point size, gui::Metric metric)
    : size_(size), metric_(metric), now_(Time{} + 1000h) {}

Dimensions FrameRunner::Frame(WidgetRef widget) {
  // Lasts until the return, so whatever the widget runs counts as the frame's work; RunInPlace
  // lifts this for a task's work.
  base::FrameScope frame;
  ops_.Reset();
  router_.BeginFrame(now_);
  Context ctx(Constraints::Exact(size_), metric_, now_, ops_, &router_);
  Dimensions d = widget(ctx);
  router_.EndFrame(ops_);
  return d;
}

void FrameRunner::Key(std::string_view name, Modifiers m) {
  router_.Key(KeyEvent{std::string(name), m, KeyState::kPress});
}

void FrameRunner::KeyRelease(std::string_view name, Modifiers m) {
  router_.Key(KeyEvent{std::string(name), m, KeyState::kRelease});
}

namespace {

template <class F>
class LambdaVisitor final : public OpVisitor {
 public:
  explicit LambdaVisitor(F f) : f_(std::move(f)) {}
  void Visit(const gui::Ops& ops, const Op& op, const WalkState& s) override { f_(ops, op, s); }

 private:
  F f_;
};

// The callable is moved into the visitor, so results come out only through what it captured by
// reference.
template <class F>
void WalkWith(const gui::Ops& ops, F f) {
  LambdaVisitor<F> v(std::move(f));
  Walk(ops, v);
}

}  // namespace

std::vector<FillRecord> FrameRunner::Fills() const {
  std::vector<FillRecord> out;
  int order = 0;
  WalkWith(ops_, [&](const gui::Ops&, const Op& op, const WalkState& s) {
    // A text takes a number here though it makes no record. For a fill, a text and a fill, this
    // gives the fills 0 and 2, and TextsOf gives the text 1.
    if (op.Kind == OpKind::kText) ++order;
    if (op.Kind != OpKind::kFill && op.Kind != OpKind::kPaint) return;
    FillRecord r;
    r.Color = op.Color;
    r.Deferred = s.Deferred;
    r.Order = order++;
    if (op.Kind == OpKind::kPaint) {
      r.Paint = true;
      // A paint has no shape of its own: it covers the clip, cut here to the window.
      r.Bounds = s.Clip.Intersect(RectOfSize(size_));
    } else {
      r.Bounds = s.Transform.Apply(op.Shape.Bounds).Intersect(s.Clip);
      r.Kind = op.Shape.Kind;
      // Radii are in the shape's own units and need the scale as the bounds do: 4 at a ScaleX of 2
      // is recorded as 8.
      for (int i = 0; i < 4; ++i) r.Radii[i] = op.Shape.Radii[i] * s.Transform.ScaleX;
    }
    out.push_back(r);
  });
  return out;
}

std::vector<FillRecord> FrameRunner::FillsOf(gui::Color c) const {
  std::vector<FillRecord> out;
  for (const FillRecord& f : Fills()) {
    if (f.Color == c) out.push_back(f);
  }
  return out;
}

std::vector<StrokeRecord> FrameRunner::Strokes() const {
  std::vector<StrokeRecord> out;
  WalkWith(ops_, [&](const gui::Ops&, const Op& op, const WalkState& s) {
    if (op.Kind != OpKind::kStroke) return;
    // Unlike a fill's, these bounds are not cut to the clip, so a stroke that is clipped away is
    // still listed in full.
    out.push_back({op.Color, s.Transform.Apply(op.Shape.Bounds), op.Width * s.Transform.ScaleX});
  });
  return out;
}

std::vector<ImageRecord> FrameRunner::Images() const {
  std::vector<ImageRecord> out;
  WalkWith(ops_, [&](const gui::Ops& ops, const Op& op, const WalkState& s) {
    if (op.Kind != OpKind::kImage) return;
    // The operation holds an index into the frame's image table. Width and Height are the image's
    // own size, Bounds the place it is drawn in.
    const ImageRef& img = ops.Images()[op.A];
    out.push_back({s.Transform.Apply(op.Shape.Bounds), op.Filter, img->Width, img->Height});
  });
  return out;
}

std::vector<SemanticsRecord> FrameRunner::Semantics() const {
  std::vector<SemanticsRecord> out;
  // The areas open at this point of the walk, innermost last; that one's tag goes to the semantics
  // found inside it.
  std::vector<gui::Tag> areas;
  WalkWith(ops_, [&](const gui::Ops& ops, const Op& op, const WalkState&) {
    if (op.Kind == OpKind::kPushArea) {
      areas.push_back(ops.Area(op.A).Tag);
    } else if (op.Kind == OpKind::kPopArea) {
      if (!areas.empty()) areas.pop_back();
    } else if (op.Kind == OpKind::kSemantics) {
      out.push_back({op.Role, ops.String(op.A), areas.empty() ? nullptr : areas.back()});
    }
  });
  return out;
}

std::vector<TextRecord> FrameRunner::Texts() const { return TextsOf(ops_); }

std::map<Tag, RectF> FrameRunner::PressPlaces() const {
  std::map<Tag, RectF> out;
  for (const auto& a : router_.Areas()) {
    // The width test is what drops the thumbs, and with them any other area no wider than the
    // gutter. When two areas share a tag, the later one's place is kept.
    if ((a.Filters & kTakePress) != 0 && a.Bounds.Dx() > kScrollbarGutterDp) out[a.Tag] = a.Bounds;
  }
  return out;
}

std::vector<TextRecord> TextsOf(const gui::Ops& frame) {
  std::vector<TextRecord> out;
  int order = 0;
  WalkWith(frame, [&](const gui::Ops& ops, const Op& op, const WalkState& s) {
    if (op.Kind == OpKind::kFill || op.Kind == OpKind::kPaint) ++order;
    if (op.Kind != OpKind::kText) return;
    const ShapedText& t = *ops.Texts()[op.A];
    TextRecord r{t.Text(),         {},         t.PixelSize(),
                 t.Weight(),       op.Color,   s.Transform.Apply(op.Shape.Bounds),
                 s.Clip,           s.Deferred, order++,
                 ops.Texts()[op.A]};
    for (const GlyphRunInfo& run : t.Runs()) {
      // A linear search keeps the families in the order they first appear, which a set would lose.
      if (std::find(r.Families.begin(), r.Families.end(), run.Family) == r.Families.end()) {
        r.Families.push_back(run.Family);
      }
    }
    out.push_back(std::move(r));
  });
  return out;
}

int FrameRunner::OpCount() const {
  int n = 0;
  WalkWith(ops_, [&](const gui::Ops&, const Op&, const WalkState&) { ++n; });
  return n;
}

base::Image FrameRunner::Paint(gui::Color background) const {
  EnsureGuiApplication();
  return PaintImage(ops_, size_, background);
}

base::Status FrameRunner::WritePNG(const std::string& path, gui::Color background) const {
  BASE_ASSIGN_OR_RETURN(std::string png, base::EncodePNG(Paint(background)));
  return base::WriteFileAtomic(path, png);
}

}  // namespace viza::ui::gui::testing
