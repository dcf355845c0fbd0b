// The only unit of the layer's painting that sees Qt.
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "internal/ui/gui/ops_walk.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/text_qt_paint.h"

namespace viza::ui::gui {
namespace {

QTransform ToQt(const Affine& a) {
  return QTransform(a.ScaleX, 0, 0, a.ScaleY, a.OffsetX, a.OffsetY);
}
QColor ToQt(Color c) { return QColor(c.R, c.G, c.B, c.A); }
QRectF ToQt(const RectF& r) { return QRectF(r.Min.X, r.Min.Y, r.Dx(), r.Dy()); }

// A rectangle with a radius per corner, clockwise from the top left.
void AddRoundedRect(QPainterPath& p, const RectF& r, const float* radii) {
  float nw = radii[0], ne = radii[1], se = radii[2], sw = radii[3];
  float x0 = r.Min.X, y0 = r.Min.Y, x1 = r.Max.X, y1 = r.Max.Y;
  p.moveTo(x0 + nw, y0);
  p.lineTo(x1 - ne, y0);
  if (ne > 0) p.arcTo(QRectF(x1 - 2 * ne, y0, 2 * ne, 2 * ne), 90, -90);
  p.lineTo(x1, y1 - se);
  if (se > 0) p.arcTo(QRectF(x1 - 2 * se, y1 - 2 * se, 2 * se, 2 * se), 0, -90);
  p.lineTo(x0 + sw, y1);
  if (sw > 0) p.arcTo(QRectF(x0, y1 - 2 * sw, 2 * sw, 2 * sw), 270, -90);
  p.lineTo(x0, y0 + nw);
  if (nw > 0) p.arcTo(QRectF(x0, y0, 2 * nw, 2 * nw), 180, -90);
  p.closeSubpath();
}

// The rows of a rounded fill's straight middle, on whole local pixel rows:
// two antialiased edges sharing a row would leave a faint seam across a pill.
// Empty when the corners meet.
struct MiddleBand {
  float top = 0;
  float bottom = 0;
  bool empty() const { return top >= bottom; }
};
MiddleBand MiddleOf(const RectF& r, const float* radii) {
  return {std::ceil(r.Min.Y + std::max(radii[0], radii[1])),
          std::floor(r.Max.Y - std::max(radii[2], radii[3]))};
}

// Fills a rectangle (painter's coordinates) except the window pixels of
// `hole`, which the next fill paints opaque. The rest goes in up to four
// pieces in window coordinates that meet on whole pixels, so every pixel
// outside the hole gets the coverage the whole rectangle gives it.
void FillRectAround(QPainter& p, const QRectF& r, const QRect& hole, const QColor& c) {
  const QTransform t = p.transform();
  const QRectF m = t.mapRect(r);
  const int hx0 = std::max(hole.left(), int(std::ceil(m.left())));
  const int hx1 = std::min(hole.left() + hole.width(), int(std::floor(m.right())));
  const int hy0 = std::max(hole.top(), int(std::ceil(m.top())));
  const int hy1 = std::min(hole.top() + hole.height(), int(std::floor(m.bottom())));
  if (hx0 >= hx1 || hy0 >= hy1) {
    p.fillRect(r, c);
    return;
  }
  p.resetTransform();
  auto piece = [&](qreal x0, qreal y0, qreal x1, qreal y1) {
    if (x1 > x0 && y1 > y0) p.fillRect(QRectF(x0, y0, x1 - x0, y1 - y0), c);
  };
  piece(m.left(), m.top(), m.right(), hy0);
  piece(m.left(), hy0, hx0, hy1);
  piece(hx1, hy0, m.right(), hy1);
  piece(m.left(), hy1, m.right(), m.bottom());
  p.setTransform(t);
}

// A rounded fill in three bands: the corners' rows as small antialiased
// paths and the straight middle as a plain rectangle. One path for the whole
// shape makes Qt's rasterizer hand its spans to a thread pool, which costs
// more than it saves for the many small cards of a screen.
void FillRounded(QPainter& p, const RectF& r, const float* radii, const QColor& c,
                 const QRect* hole = nullptr) {
  float nw = radii[0], ne = radii[1], se = radii[2], sw = radii[3];
  float x0 = r.Min.X, y0 = r.Min.Y, x1 = r.Max.X, y1 = r.Max.Y;
  const MiddleBand middle = MiddleOf(r, radii);
  const float top = middle.top;
  const float bottom = middle.bottom;
  if (middle.empty()) {
    QPainterPath whole;
    AddRoundedRect(whole, r, radii);
    p.fillPath(whole, c);
    return;
  }
  if (top > y0) {
    QPainterPath band;
    band.moveTo(x0, top);
    band.lineTo(x0, y0 + nw);
    if (nw > 0) band.arcTo(QRectF(x0, y0, 2 * nw, 2 * nw), 180, -90);
    band.lineTo(x1 - ne, y0);
    if (ne > 0) band.arcTo(QRectF(x1 - 2 * ne, y0, 2 * ne, 2 * ne), 90, -90);
    band.lineTo(x1, top);
    band.closeSubpath();
    p.fillPath(band, c);
  }
  if (hole != nullptr) {
    FillRectAround(p, QRectF(x0, top, x1 - x0, bottom - top), *hole, c);
  } else {
    p.fillRect(QRectF(x0, top, x1 - x0, bottom - top), c);
  }
  if (bottom < y1) {
    QPainterPath band;
    band.moveTo(x1, bottom);
    band.lineTo(x1, y1 - se);
    if (se > 0) band.arcTo(QRectF(x1 - 2 * se, y1 - 2 * se, 2 * se, 2 * se), 0, -90);
    band.lineTo(x0 + sw, y1);
    if (sw > 0) band.arcTo(QRectF(x0, y1 - 2 * sw, 2 * sw, 2 * sw), 270, -90);
    band.lineTo(x0, bottom);
    band.closeSubpath();
    p.fillPath(band, c);
  }
}

QPainterPath ToPath(const Ops& ops, const Shape& s) {
  QPainterPath p;
  switch (s.Kind) {
    case ShapeKind::kRect:
      p.addRect(ToQt(s.Bounds));
      break;
    case ShapeKind::kRoundedRect:
      AddRoundedRect(p, s.Bounds, s.Radii);
      break;
    case ShapeKind::kEllipse:
      p.addEllipse(ToQt(s.Bounds));
      break;
    case ShapeKind::kPath: {
      const auto& cmds = ops.Paths();
      for (std::uint32_t i = s.PathBegin; i < s.PathEnd && i < cmds.size(); ++i) {
        const PathCommand& c = cmds[i];
        switch (c.Verb) {
          case PathCommand::kMove:
            p.moveTo(c.P[0].X, c.P[0].Y);
            break;
          case PathCommand::kLine:
            p.lineTo(c.P[0].X, c.P[0].Y);
            break;
          case PathCommand::kCubic:
            p.cubicTo(c.P[0].X, c.P[0].Y, c.P[1].X, c.P[1].Y, c.P[2].X, c.P[2].Y);
            break;
          case PathCommand::kClose:
            p.closeSubpath();
            break;
        }
      }
      break;
    }
  }
  return p;
}

// Whether a shape drawn with t can touch the window pixels inside clip.
bool Touches(const RectF& local, const Affine& t, const RectF& clip) {
  const RectF r = t.Apply(local);
  const float x0 = std::min(r.Min.X, r.Max.X), x1 = std::max(r.Min.X, r.Max.X);
  const float y0 = std::min(r.Min.Y, r.Max.Y), y1 = std::max(r.Min.Y, r.Max.Y);
  return x1 >= clip.Min.X && x0 <= clip.Max.X && y1 >= clip.Min.Y && y0 <= clip.Max.Y;
}

// A shape only moved, not scaled or flipped: Qt's antialiased edges of a
// scaled rectangle do not come out as those of the same rectangle drawn in
// window pixels, so only moved fills are drawn around a hole.
bool Upright(const RectF& r, const Affine& a) {
  return a.ScaleX == 1 && a.ScaleY == 1 && r.Max.X > r.Min.X && r.Max.Y > r.Min.Y;
}

// The whole window pixels an opaque rectangle or rounded fill paints with
// full coverage, from its straight middle; empty for anything else.
QRect SolidPixels(const Op& op, const Affine& a) {
  if (op.Color.A != 255 || !Upright(op.Shape.Bounds, a)) return {};
  RectF band = op.Shape.Bounds;
  if (op.Shape.Kind == ShapeKind::kRoundedRect) {
    const MiddleBand m = MiddleOf(op.Shape.Bounds, op.Shape.Radii);
    if (m.empty()) return {};
    band.Min.Y = m.top;
    band.Max.Y = m.bottom;
  } else if (op.Shape.Kind != ShapeKind::kRect) {
    return {};
  }
  const QRectF d = ToQt(a).mapRect(ToQt(band));
  const int x0 = int(std::ceil(d.left())), x1 = int(std::floor(d.right()));
  const int y0 = int(std::ceil(d.top())), y1 = int(std::floor(d.bottom()));
  if (x0 >= x1 || y0 >= y1) return {};
  return QRect(x0, y0, x1 - x0, y1 - y0);
}

class QtReplay final : public OpVisitor {
 public:
  QtReplay(QPainter& p, const RectF& device) : p_(p), device_(device) {}

  // A fill waits for the next op: when that is an opaque fill, the pixels it
  // covers whole are left out of this one (a card's shadow and border lie
  // under its face). Fills and texts that miss the clip (the rows of a long
  // list scrolled out of view) are not drawn at all.
  void Visit(const Ops& ops, const Op& op, const WalkState& s) override {
    // Inside a clip that misses the pixels being painted nothing can show:
    // its ops are passed over without setting the clip up.
    if (op.Kind == OpKind::kPushClip &&
        (dead_ > 0 || !Touches(op.Shape.Bounds, s.Transform, s.Clip.Intersect(device_)))) {
      ++dead_;
      return;
    }
    if (dead_ > 0) {
      if (op.Kind == OpKind::kPopClip) --dead_;
      return;
    }
    if ((op.Kind == OpKind::kFill || op.Kind == OpKind::kText) && !visible(op, s)) return;
    if (pending_) {
      const QRect hole = op.Kind == OpKind::kFill ? SolidPixels(op, s.Transform) : QRect();
      fill(*pending_, hole.isEmpty() ? nullptr : &hole);
      pending_.reset();
    }
    if (op.Kind == OpKind::kFill &&
        (op.Shape.Kind == ShapeKind::kRect || op.Shape.Kind == ShapeKind::kRoundedRect)) {
      pending_ = Pending{&op, s.Transform};
      return;
    }
    draw(ops, op, s);
  }

  void BeginDeferred() override {
    dead_ = 0;
    flush();
    while (saves_ > 0) {
      p_.restore();
      --saves_;
    }
  }

  void flush() {
    if (pending_) fill(*pending_, nullptr);
    pending_.reset();
  }

 private:
  struct Pending {
    const Op* op;
    Affine transform;
  };

  bool visible(const Op& op, const WalkState& s) const {
    RectF r = op.Shape.Bounds;
    if (op.Kind == OpKind::kText) {
      // Glyphs may reach past the text's box (accents, italics, tails).
      const float m = std::max(r.Dy(), 8.0f);
      r = RectF{{r.Min.X - m, r.Min.Y - m}, {r.Max.X + m, r.Max.Y + m}};
    }
    return Touches(r, s.Transform, s.Clip) && Touches(r, s.Transform, device_);
  }

  void fill(const Pending& f, const QRect* hole) {
    const Op& op = *f.op;
    if (!Upright(op.Shape.Bounds, f.transform)) hole = nullptr;
    p_.setTransform(ToQt(f.transform));
    if (op.Shape.Kind == ShapeKind::kRect) {
      if (hole != nullptr) {
        FillRectAround(p_, ToQt(op.Shape.Bounds), *hole, ToQt(op.Color));
      } else {
        p_.fillRect(ToQt(op.Shape.Bounds), ToQt(op.Color));
      }
    } else {
      FillRounded(p_, op.Shape.Bounds, op.Shape.Radii, ToQt(op.Color), hole);
    }
  }

  void draw(const Ops& ops, const Op& op, const WalkState& s) {
    switch (op.Kind) {
      case OpKind::kPushClip:
        p_.save();
        ++saves_;
        p_.setTransform(ToQt(s.Transform));
        if (op.Shape.Kind == ShapeKind::kRect) {
          p_.setClipRect(ToQt(op.Shape.Bounds), Qt::IntersectClip);
        } else {
          p_.setClipPath(ToPath(ops, op.Shape), Qt::IntersectClip);
        }
        break;
      case OpKind::kPopClip:
        if (saves_ > 0) {
          p_.restore();
          --saves_;
        }
        break;
      case OpKind::kFill:
        p_.setTransform(ToQt(s.Transform));
        if (op.Shape.Kind == ShapeKind::kRect) {
          p_.fillRect(ToQt(op.Shape.Bounds), ToQt(op.Color));
        } else if (op.Shape.Kind == ShapeKind::kRoundedRect) {
          FillRounded(p_, op.Shape.Bounds, op.Shape.Radii, ToQt(op.Color));
        } else {
          p_.fillPath(ToPath(ops, op.Shape), ToQt(op.Color));
        }
        break;
      case OpKind::kPaint:
        p_.resetTransform();
        p_.fillRect(QRectF(0, 0, p_.device()->width(), p_.device()->height()), ToQt(op.Color));
        break;
      case OpKind::kStroke: {
        p_.setTransform(ToQt(s.Transform));
        QPen pen(ToQt(op.Color));
        pen.setWidthF(op.Width);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        p_.strokePath(ToPath(ops, op.Shape), pen);
        break;
      }
      case OpKind::kImage: {
        const ImageRef& img = ops.Images()[op.A];
        QImage q(img->Pixels.data(), img->Width, img->Height, img->Width * 4,
                 QImage::Format_RGBA8888_Premultiplied);
        p_.setTransform(ToQt(s.Transform));
        p_.setRenderHint(QPainter::SmoothPixmapTransform, op.Filter == ImageFilter::kSmooth);
        p_.drawImage(ToQt(op.Shape.Bounds), q);
        break;
      }
      case OpKind::kText:
        p_.setTransform(ToQt(s.Transform));
        PaintShapedText(p_, *ops.Texts()[op.A], op.Shape.Bounds.Min, op.Color);
        break;
      default:
        break;
    }
  }

  QPainter& p_;
  const RectF device_;
  std::optional<Pending> pending_;
  int saves_ = 0;
  // Clips open that miss the pixels being painted.
  int dead_ = 0;
};

// `device`: the pixels that can change; ops wholly outside are not drawn.
void Replay(const Ops& ops, QPainter& painter, std::optional<RectF> within = std::nullopt) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  const RectF device =
      within ? *within
             : RectF{{0, 0}, {float(painter.device()->width()), float(painter.device()->height())}};
  QtReplay replay(painter, device);
  Walk(ops, replay);
  replay.BeginDeferred();
}

}  // namespace

void PaintInto(const Ops& ops, std::uint8_t* pixels, Point size, int stride, PixelFormat format) {
  if (pixels == nullptr || size.X <= 0 || size.Y <= 0) return;
  QImage image(pixels, size.X, size.Y, stride,
               format == PixelFormat::kARGB32Premultiplied ? QImage::Format_ARGB32_Premultiplied
                                                           : QImage::Format_RGBA8888_Premultiplied);
  QPainter painter(&image);
  Replay(ops, painter);
}

void RepaintInto(const Ops& ops, std::uint8_t* pixels, Point size, int stride, PixelFormat format,
                 std::span<const Rect> damage, Color background) {
  if (pixels == nullptr || size.X <= 0 || size.Y <= 0 || damage.empty()) return;
  QImage image(pixels, size.X, size.Y, stride,
               format == PixelFormat::kARGB32Premultiplied ? QImage::Format_ARGB32_Premultiplied
                                                           : QImage::Format_RGBA8888_Premultiplied);
  QRegion region;
  RectF bounds{{float(size.X), float(size.Y)}, {0, 0}};
  for (const Rect& r : damage) {
    const QRect q = QRect(r.Min.X, r.Min.Y, r.Dx(), r.Dy()) & image.rect();
    if (q.isEmpty()) continue;
    region += q;
    bounds.Min.X = std::min(bounds.Min.X, float(q.left()));
    bounds.Min.Y = std::min(bounds.Min.Y, float(q.top()));
    bounds.Max.X = std::max(bounds.Max.X, float(q.left() + q.width()));
    bounds.Max.Y = std::max(bounds.Max.Y, float(q.top() + q.height()));
  }
  if (region.isEmpty()) return;
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  for (const QRect& q : region) painter.fillRect(q, ToQt(background));
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setClipRegion(region);
  Replay(ops, painter, bounds);
}

base::Image PaintImage(const Ops& ops, Point size, Color background) {
  base::Image out;
  if (size.X <= 0 || size.Y <= 0) return out;
  QImage image(size.X, size.Y, QImage::Format_RGBA8888_Premultiplied);
  image.fill(ToQt(background));
  {
    QPainter painter(&image);
    Replay(ops, painter);
  }
  QImage plain = image.convertToFormat(QImage::Format_RGBA8888);
  out.width = size.X;
  out.height = size.Y;
  out.pixels.resize(std::size_t(size.X) * std::size_t(size.Y) * 4);
  for (int y = 0; y < size.Y; ++y) {
    std::memcpy(out.pixels.data() + std::size_t(y) * std::size_t(size.X) * 4,
                plain.constScanLine(y), std::size_t(size.X) * 4);
  }
  return out;
}

}  // namespace viza::ui::gui
