// Draws the brand artwork into PNG files at build time, so no picture is
// kept in the repository: the ten navigation glyphs from the Material SVGs
// recoloured to #333333 on transparency, the 180 × 180 square mark and the
// 669 × 269 wide logo set in the embedded display face, and the consumer
// app's 669 × 269 wide logo drawn the same way in its own colour.
//
// Usage: brandart <output dir> <Material SVG dir> <display face .ttf>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtSvg/QSvgRenderer>
#include <cstdio>
#include <utility>

namespace {

constexpr QRgb kGlyphInk = 0xFF333333;
constexpr QRgb kAccent = 0xFF8B5CF6;
constexpr QRgb kZestoria = 0xFFF0A93B;

// Output name and Material icon name, one per glyph.
constexpr std::pair<const char*, const char*> kGlyphs[] = {
    {"cart", "shopping_cart"}, {"list", "list_alt"},
    {"tray", "move_to_inbox"}, {"pages", "file_copy"},
    {"squares", "grid_view"},  {"person", "person"},
    {"printer", "print"},      {"bar_chart", "signal_cellular_alt"},
    {"clock", "schedule"},     {"gear", "settings"},
};

bool Save(const QImage& img, const QString& path) {
  // Straight alpha, so the PNG is RGBA as decoders expect.
  if (!img.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
    std::fprintf(stderr, "brandart: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

bool Glyph(const QString& svgPath, const QString& out) {
  QSvgRenderer svg(svgPath);
  if (!svg.isValid()) {
    std::fprintf(stderr, "brandart: cannot read %s\n", qPrintable(svgPath));
    return false;
  }
  QImage img(48, 48, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p, QRectF(0, 0, 48, 48));
  // Keep the shape's coverage, replace its colour.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(img.rect(), QColor::fromRgba(kGlyphInk));
  p.end();
  return Save(img, out);
}

// The letter, white, centred on a rounded square of `fill` filling `box`.
void DrawMark(QPainter& p, const QRectF& box, const QString& family,
              const QString& glyph = QStringLiteral("B"), QRgb fill = kAccent) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(fill));
  const qreal r = box.width() * 0.22;
  p.drawRoundedRect(box, r, r);
  QFont f(family);
  f.setPixelSize(static_cast<int>(box.height() * 0.62));
  f.setWeight(QFont::ExtraBold);
  QPainterPath letter;
  letter.addText(0, 0, f, glyph);
  const QRectF b = letter.boundingRect();
  letter.translate(box.center() - b.center());
  p.setBrush(Qt::white);
  p.drawPath(letter);
}

bool Mark(const QString& family, const QString& out) {
  QImage img(180, 180, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  DrawMark(p, QRectF(0, 0, 180, 180), family);
  p.end();
  return Save(img, out);
}

// The mark and the name on one or two lines, scaled to the room right of
// the mark, in `ink`.
bool Wide(const QString& family, const QString& out, const QString& glyph, const QString& first,
          const QString& second, QRgb ink) {
  QImage img(669, 269, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  DrawMark(p, QRectF(8, 44.5, 180, 180), family, glyph, ink);
  QFont f(family);
  f.setPixelSize(100);
  f.setWeight(QFont::ExtraBold);
  QPainterPath words;
  words.addText(0, 0, f, first);
  if (!second.isEmpty()) words.addText(0, 110, f, second);
  const QRectF b = words.boundingRect();
  const QRectF room(220, 30, 669 - 220 - 12, 269 - 60);
  const qreal k = std::min(room.width() / b.width(), room.height() / b.height());
  QTransform t;
  t.translate(room.left(), room.center().y() - b.height() * k / 2);
  t.scale(k, k);
  t.translate(-b.left(), -b.top());
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(ink));
  p.drawPath(t.map(words));
  p.end();
  return Save(img, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: brandart <output dir> <svg dir> <face.ttf>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  const QString svgDir = QString::fromLocal8Bit(argv[2]);
  const int id = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[3]));
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (id < 0 || families.isEmpty()) {
    std::fprintf(stderr, "brandart: cannot load the face %s\n", argv[3]);
    return 1;
  }
  if (!QDir().mkpath(outDir + "/glyphs")) {
    std::fprintf(stderr, "brandart: cannot make %s\n", qPrintable(outDir));
    return 1;
  }
  bool ok = true;
  for (const auto& [name, icon] : kGlyphs) {
    ok = Glyph(svgDir + "/" + icon + ".svg", outDir + "/glyphs/" + name + ".png") && ok;
  }
  ok = Mark(families.first(), outDir + "/mark_square.png") && ok;
  ok = Wide(families.first(), outDir + "/logo_wide.png", QStringLiteral("B"),
            QStringLiteral("Brisko"), QStringLiteral("Viza"), kAccent) &&
       ok;
  ok = Wide(families.first(), outDir + "/logo_zestoria.png", QStringLiteral("Z"),
            QStringLiteral("Zestoria"), QString(), kZestoria) &&
       ok;
  return ok ? 0 : 1;
}
