// The only unit of the layer's painting that sees Qt.
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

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

// A rounded fill in three bands: the corners' rows as small antialiased
// paths and the straight middle as a plain rectangle. One path for the whole
// shape makes Qt's rasterizer hand its spans to a thread pool, which costs
// more than it saves for the many small cards of a screen.
void FillRounded(QPainter& p, const RectF& r, const float* radii, const QColor& c) {
  float nw = radii[0], ne = radii[1], se = radii[2], sw = radii[3];
  float x0 = r.Min.X, y0 = r.Min.Y, x1 = r.Max.X, y1 = r.Max.Y;
  // The bands meet the middle on whole pixel rows: two antialiased edges
  // sharing a row would leave a faint seam across a pill.
  const float top = std::ceil(y0 + std::max(nw, ne));
  const float bottom = std::floor(y1 - std::max(se, sw));
  if (top >= bottom) {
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
  p.fillRect(QRectF(x0, top, x1 - x0, bottom - top), c);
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

class QtReplay final : public OpVisitor {
 public:
  explicit QtReplay(QPainter& p) : p_(p) {}

  void Visit(const Ops& ops, const Op& op, const WalkState& s) override {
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

  void BeginDeferred() override {
    while (saves_ > 0) {
      p_.restore();
      --saves_;
    }
  }

 private:
  QPainter& p_;
  int saves_ = 0;
};

void Replay(const Ops& ops, QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  QtReplay replay(painter);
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
