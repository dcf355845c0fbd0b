// The layer's one unit of text shaping: FreeType checks the faces, Qt
// registers and shapes them (QTextLayout: Unicode line breaking, fallback
// along the family list, caret positions).
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <list>
#include <unordered_map>

#include "internal/ui/gui/text.h"
#include "internal/ui/gui/text_qt_paint.h"

namespace viza::ui::gui {
namespace {

// Builds its message table by including FreeType's error header a second time. The guard is
// undefined first, and the three macros make the header expand to the rows of kErrors instead of
// an enum.
std::string FreeTypeError(FT_Error err) {
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST \
  { 0, nullptr }          \
  }                       \
  ;
  static const struct {
    int code;
    const char* text;
  } kErrors[] =
#include FT_ERRORS_H
      for (const auto& e : kErrors) {
    // The closing row of the table has a null text, which must not be turned into a std::string.
    if (e.text != nullptr && e.code == err) return e.text;
  }
  // A code without a row still yields a message with its number.
  return fmt::format("FreeType error {}", err);
}

// Checks that every face of the file parses.
base::Status CheckFace(FT_Library lib, const FontFace& face) {
  auto fail = [&](FT_Error err) {
    return base::Error(fmt::format("parse {} font: {}", face.Name, FreeTypeError(err)));
  };
  // Empty data is reported with a FreeType code, so that it reads like the other parse errors.
  if (face.Data.empty()) return fail(FT_Err_Invalid_Stream_Operation);
  FT_Face f = nullptr;
  // Index -1 only asks FreeType how many faces the file holds. A font collection can have several,
  // and each is then opened by its own index below.
  FT_Error err = FT_New_Memory_Face(lib, face.Data.data(), FT_Long(face.Data.size()), -1, &f);
  if (err != 0) return fail(err);
  FT_Long count = f->num_faces;
  FT_Done_Face(f);
  for (FT_Long i = 0; i < count; ++i) {
    err = FT_New_Memory_Face(lib, face.Data.data(), FT_Long(face.Data.size()), i, &f);
    if (err != 0) return fail(err);
    // A face that loads but has no outlines cannot draw anything.
    bool scalable = FT_IS_SCALABLE(f);
    // FreeType reads the bytes in place, so each face is closed before the caller's data can go
    // away. The scalable flag is read first because the face is gone afterwards.
    FT_Done_Face(f);
    if (!scalable) return fail(FT_Err_Invalid_File_Format);
  }
  return base::OkStatus();
}

// Makes the form under which family names are compared: blanks and tabs go, capitals become small,
// so " JetBrains Mono" gives "jetbrainsmono". The constructor and Resolve must both use it, or
// look-ups would miss.
std::string Normalize(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '\t') continue;
    // The cast matters: std::tolower is undefined for the negative values a plain char can hold.
    out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Passes the length along because a string_view need not end in a zero byte.
QString ToQString(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

void HideSystemFonts() {
  // Referenced by fontconfig as the current configuration for the process.
  FcConfig* empty = FcConfigCreate();
  // If no configuration can be made, the current one stays and the machine's fonts remain visible.
  if (empty == nullptr) return;
  FcConfigSetCurrent(empty);
  FcConfigDestroy(empty);
}

// ---- shaped text

struct ShapedText::Impl {
  // Layout and Text hold the same final string, with line separators in place of newlines. The
  // offsets Qt takes and returns are UTF-16 indexes into it, hence the two conversions below.
  QTextLayout Layout;
  QString Text;
  // Code point index to UTF-16 index, one more entry than code points.
  std::vector<int> CpToU16;
  Point Size;
  int Ascent = 0;
  int Baseline = 0;
  bool Truncated = false;
  int PixelSize = 0;
  int Weight = 400;

  // Positions outside the text go to its nearest end. The table must not be empty, which holds
  // because CodePointIndex adds an end entry even for an empty text.
  int ToU16(int cp) const {
    cp = std::clamp(cp, 0, int(CpToU16.size()) - 1);
    return CpToU16[std::size_t(cp)];
  }
  // The table rises strictly, so a binary search finds the entry. An index inside a surrogate pair
  // has no entry and moves on to the next code point.
  int ToCp(int u16) const {
    auto it = std::lower_bound(CpToU16.begin(), CpToU16.end(), u16);
    return int(it - CpToU16.begin());
  }
};

ShapedText::ShapedText(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShapedText::~ShapedText() = default;
Point ShapedText::Size() const { return impl_->Size; }
int ShapedText::Ascent() const { return impl_->Ascent; }
int ShapedText::BaselineFromBottom() const { return impl_->Baseline; }
int ShapedText::LineCount() const { return impl_->Layout.lineCount(); }
bool ShapedText::Truncated() const { return impl_->Truncated; }
int ShapedText::PixelSize() const { return impl_->PixelSize; }
int ShapedText::Weight() const { return impl_->Weight; }
// Works on a copy, since Layout keeps using the stored form. A line separator already in the
// source text also comes back as a newline.
std::string ShapedText::Text() const {
  QString t = impl_->Text;
  t.replace(QChar::LineSeparator, QChar('\n'));
  return t.toStdString();
}

// Reports the faces Qt really used, so characters taken from a fallback family show up as runs
// with that family's name.
std::vector<GlyphRunInfo> ShapedText::Runs() const {
  std::vector<GlyphRunInfo> out;
  for (const QGlyphRun& run : impl_->Layout.glyphRuns()) {
    GlyphRunInfo info;
    info.Family = run.rawFont().familyName().toStdString();
    info.Style = run.rawFont().styleName().toStdString();
    for (quint32 g : run.glyphIndexes()) info.Glyphs.push_back(g);
    out.push_back(std::move(info));
  }
  return out;
}

RectF ShapedText::CaretAt(int pos) const {
  const QTextLayout& l = impl_->Layout;
  // Without lines there is nothing to ask Qt, so the caret stands at the left edge with the full
  // height.
  if (l.lineCount() == 0) return RectF{{0, 0}, {0, float(impl_->Size.Y)}};
  int u = impl_->ToU16(pos);
  QTextLine line = l.lineForTextPosition(u);
  // A position that belongs to no line gets its caret on the last one.
  if (!line.isValid()) line = l.lineAt(l.lineCount() - 1);
  float x = float(line.cursorToX(u));
  return RectF{{x, float(line.y())}, {x, float(line.y() + line.height())}};
}

// Picks the line by height first, then the nearest caret position in it. A point above the text
// falls on the first line and one below on the last.
int ShapedText::PositionAt(PointF p) const {
  const QTextLayout& l = impl_->Layout;
  if (l.lineCount() == 0) return 0;
  int idx = l.lineCount() - 1;
  for (int i = 0; i < l.lineCount(); ++i) {
    if (p.Y < l.lineAt(i).y() + l.lineAt(i).height()) {
      idx = i;
      break;
    }
  }
  QTextLine line = l.lineAt(idx);
  // Qt's fixed-point positions overflow far outside the text.
  const qreal x = std::clamp<qreal>(p.X, -1, impl_->Size.X + 1.0);
  return impl_->ToCp(line.xToCursor(x));
}

// Gives one rectangle for each line the range touches; the ends may come in either order. With
// lines covering [0, 6) and [6, 11), a selection from 4 to 8 gives [4, 6) on the first and [6, 8)
// on the second.
std::vector<RectF> ShapedText::SelectionRects(int from, int to) const {
  std::vector<RectF> out;
  const QTextLayout& l = impl_->Layout;
  int a = impl_->ToU16(std::min(from, to)), b = impl_->ToU16(std::max(from, to));
  if (a == b) return out;
  for (int i = 0; i < l.lineCount(); ++i) {
    QTextLine line = l.lineAt(i);
    int s = std::max(a, line.textStart()), e = std::min(b, line.textStart() + line.textLength());
    if (s >= e) continue;
    float x0 = float(line.cursorToX(s)), x1 = float(line.cursorToX(e));
    // In right-to-left text the later position lies further left, so the edges are put in order.
    if (x0 > x1) std::swap(x0, x1);
    out.push_back(RectF{{x0, float(line.y())}, {x1, float(line.y() + line.height())}});
  }
  return out;
}

// The colour comes from the painter's pen at paint time, which lets one cached layout be drawn in
// different colours. The pen stays changed afterwards.
void PaintShapedText(QPainter& p, const ShapedText& text, PointF origin, Color c) {
  p.setPen(QColor(c.R, c.G, c.B, c.A));
  text.impl().Layout.draw(&p, QPointF(origin.X, origin.Y));
}

// ---- the shaper and its cache

struct CacheKey {
  std::string Text;
  std::string Typeface;
  int Weight;
  int PixelSize;
  int Align;
  int MaxLines;
  int Width;
  // Of the fields above, made once: a look-up walking a bucket compares
  // this first and never hashes a stored key again.
  std::size_t Hash;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// A key to look up with: the texts of the request, not copies.
struct CacheKeyView {
  std::string_view Text;
  std::string_view Typeface;
  int Weight;
  int PixelSize;
  int Align;
  int MaxLines;
  int Width;
  std::size_t Hash;
};

// Mixes the fields one after another into the text's hash. Only a look-up computes this; the
// stored key copies the number, so both forms of a key land in the same bucket.
std::size_t HashKey(std::string_view text, std::size_t faceHash, int weight, int pixelSize,
                    int align, int maxLines, int width) {
  std::size_t h = std::hash<std::string_view>{}(text);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(faceHash);
  mix(std::size_t(weight));
  mix(std::size_t(pixelSize));
  mix(std::size_t(align));
  mix(std::size_t(maxLines));
  mix(std::size_t(width));
  return h;
}

// An equal hash does not prove an equal request, so each field is compared, with the numbers
// before the costlier strings.
bool SameKey(const CacheKeyView& a, const CacheKey& b) {
  return a.Hash == b.Hash && a.Weight == b.Weight && a.PixelSize == b.PixelSize &&
         a.Align == b.Align && a.MaxLines == b.MaxLines && a.Width == b.Width && a.Text == b.Text &&
         a.Typeface == b.Typeface;
}

// The map accepts a CacheKeyView in find only because both this type and CacheKeyEq declare
// is_transparent; with one missing, a look-up would need a full CacheKey with copied strings.
struct CacheKeyHash {
  using is_transparent = void;
  std::size_t operator()(const CacheKeyView& k) const noexcept { return k.Hash; }
  std::size_t operator()(const CacheKey& k) const noexcept { return k.Hash; }
};

struct CacheKeyEq {
  using is_transparent = void;
  bool operator()(const CacheKey& a, const CacheKey& b) const { return a == b; }
  bool operator()(const CacheKeyView& a, const CacheKey& b) const { return SameKey(a, b); }
  bool operator()(const CacheKey& a, const CacheKeyView& b) const { return SameKey(b, a); }
};

// The cache's clock when none is given. A coarse reading (a few
// milliseconds) is plenty against an idle limit of a minute, and far cheaper
// than the precise one on every look-up of every frame.
std::chrono::steady_clock::time_point CacheNow() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts{};
  // On Linux this clock and the steady clock count from the same origin, so a fallback reading
  // still compares with earlier ones.
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif
  return std::chrono::steady_clock::now();
}

// Order holds the layouts and Index finds them, so an entry must be added to and removed from both
// together. Index stores list iterators, which stay valid while other entries move or go.
struct Shaper::Cache {
  struct Entry {
    CacheKey Key;
    TextRef Text;
    std::chrono::steady_clock::time_point Used;
  };
  std::list<Entry> Order;  // most recent first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash, CacheKeyEq> Index;
  std::size_t Capacity;
  std::chrono::steady_clock::duration IdleLimit;
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Resolved typeface lists, by the list's text.
  std::unordered_map<std::string, QStringList> Faces;
  // From normalized name to the name Qt reported. Filled once by the constructor, as the loaded
  // families do not change later.
  std::unordered_map<std::string, std::string> ByName;
  // The hashes of the few typeface lists texts name, so that a look-up
  // hashes its text only.
  std::vector<std::pair<std::string, std::size_t>> FaceHashes;
  // A plain scan is enough for a handful of lists. Past eight, a new list is hashed on each call
  // instead of stored, which bounds the scan and gives the same value.
  std::size_t FaceHash(std::string_view face) {
    for (const auto& [f, h] : FaceHashes) {
      if (f == face) return h;
    }
    const std::size_t h = std::hash<std::string_view>{}(face);
    if (FaceHashes.size() < 8) FaceHashes.emplace_back(face, h);
    return h;
  }
};

Shaper::Shaper(std::vector<std::string> families, std::vector<int> fontIds, const Options& options)
    : families_(std::move(families)),
      fontIds_(std::move(fontIds)),
      cache_(std::make_unique<Cache>()) {
  // At least one entry must fit, so that trimming in Layout does not remove the layout just made.
  cache_->Capacity = std::max<std::size_t>(options.CacheCapacity, 1);
  cache_->IdleLimit = options.CacheIdleLimit;
  cache_->Now = options.Now;
  // When two families normalize to the same name, emplace keeps the one loaded first.
  for (const std::string& f : families_) cache_->ByName.emplace(Normalize(f), f);
}

// Takes back the registrations made in New, which are global to the application.
Shaper::~Shaper() {
  for (int id : fontIds_) QFontDatabase::removeApplicationFont(id);
}

std::size_t Shaper::CacheSize() const { return cache_->Order.size(); }

// Each face passes FreeType's check before Qt registers it, because FreeType can say what is wrong
// with it. Either the whole set ends up registered and owned by the Shaper, or the ids collected
// so far are removed and the error is returned.
base::Result<std::shared_ptr<Shaper>> Shaper::New(std::span<const FontFace> faces,
                                                  Options options) {
  FT_Library lib = nullptr;
  if (FT_Error err = FT_Init_FreeType(&lib); err != 0) {
    return base::Error(fmt::format("start FreeType: {}", FreeTypeError(err)));
  }
  std::vector<std::string> families;
  std::vector<int> ids;
  base::Status failed = base::OkStatus();
  for (const FontFace& face : faces) {
    failed = CheckFace(lib, face);
    // Clearing the status lets the loop go on and keeps a skipped face from failing the call. This
    // covers FreeType's check only; a face Qt refuses still ends the loop.
    if (!failed.ok() && options.SkipBroken) {
      failed = base::OkStatus();
      continue;
    }
    if (!failed.ok()) break;
    // This QByteArray constructor copies the bytes, so the caller's data need not outlive the
    // call.
    int id = QFontDatabase::addApplicationFontFromData(
        QByteArray(reinterpret_cast<const char*>(face.Data.data()), qsizetype(face.Data.size())));
    if (id < 0) {
      failed = base::Error(fmt::format("parse {} font: not a usable font", face.Name));
      break;
    }
    ids.push_back(id);
    // A static weight also names a legacy family of its own ("Public Sans
    // Medium"); the first name is the family every weight shares.
    QStringList names = QFontDatabase::applicationFontFamilies(id);
    if (!names.isEmpty()) {
      std::string f = names.first().toStdString();
      // Files of one family add a single entry: the four Public Sans weights leave one "Public
      // Sans".
      if (std::find(families.begin(), families.end(), f) == families.end()) families.push_back(f);
    }
  }
  // The library serves only the checks, so it is closed here for success and failure alike; that
  // is why the loop leaves by break, not return.
  FT_Done_FreeType(lib);
  if (!failed.ok()) {
    for (int id : ids) QFontDatabase::removeApplicationFont(id);
    return failed.error();
  }
  // The constructor is private, which rules out std::make_shared.
  auto shaper = std::shared_ptr<Shaper>(new Shaper(std::move(families), std::move(ids), options));
  // Text that names no face gets the body list, never a family Qt picks.
  QFont def;
  QStringList body;
  for (const std::string& f : shaper->Resolve(kBodyFace)) body << QString::fromStdString(f);
  // With no body family loaded, the application font is left as it was. Otherwise it is set for
  // the whole process, so the Shaper made last decides it.
  if (!body.isEmpty()) {
    def.setFamilies(body);
    QGuiApplication::setFont(def);
  }
  return shaper;
}

// Walks the list comma by comma and returns the loaded spelling of each name once. With JetBrains
// Mono loaded, "jetbrains mono, Other, JetBrains Mono" gives just "JetBrains Mono" if Other is not
// loaded.
std::vector<std::string> Shaper::Resolve(std::string_view list) const {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto it = cache_->ByName.find(Normalize(name));
    if (it != cache_->ByName.end() && std::find(out.begin(), out.end(), it->second) == out.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

namespace {

// Records where each code point starts, then the text's end. For "a", an emoji outside the basic
// plane and "b", the UTF-16 length is 4 and the result is {0, 1, 3, 4}.
std::vector<int> CodePointIndex(const QString& s) {
  std::vector<int> out;
  out.reserve(std::size_t(s.size()) + 1);
  for (int i = 0; i < s.size(); ++i) {
    out.push_back(i);
    // Only a complete pair counts as one; a lone surrogate keeps an entry of its own.
    if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) ++i;
  }
  out.push_back(int(s.size()));
  return out;
}

// Breaks `layout` into lines; returns the number of lines made, stopping
// after `limit` lines (0: no limit) when more would follow.
int BreakLines(QTextLayout& layout, qreal width, int limit, bool* more) {
  *more = false;
  // Starting a layout drops the lines of an earlier pass, so the same object can be broken again
  // after its text changes.
  layout.beginLayout();
  int n = 0;
  qreal y = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // Qt tells that text remains only by handing out another line. With a limit of 2, the third
    // valid line sets the flag and 2 is returned; the count is kept in n because Qt's own includes
    // that extra line.
    if (limit > 0 && n == limit) {
      *more = true;
      line.setNumColumns(0);
      break;
    }
    // The width comes first: Qt fills the line with text at this call, and its height is not known
    // before.
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
    ++n;
  }
  layout.endLayout();
  return n;
}

}  // namespace

// Looks the request up with views of its strings, and copies them into a stored key only on a
// miss. A hit moves to the front of the list; a new layout goes in at the front and old ones are
// trimmed from the back.
TextRef Shaper::Layout(std::string_view text, const TextStyle& style, int maxWidth,
                       const Metric& metric) {
  Cache& c = *cache_;
  // Values that lead to the same layout are brought to one form, so a width of -5 shares its entry
  // with 0 and a weight of 950 with 900. LayoutUncached applies the same limits, and the two must
  // stay in step.
  CacheKeyView look{text,
                    style.Typeface,
                    std::clamp(style.Weight, 100, 900),
                    metric.Sp(style.Size),
                    int(style.Alignment),
                    std::max(style.MaxLines, 0),
                    std::max(maxWidth, 0),
                    0};
  look.Hash = HashKey(text, c.FaceHash(style.Typeface), look.Weight, look.PixelSize, look.Align,
                      look.MaxLines, look.Width);
  const auto now = c.Now ? c.Now() : CacheNow();
  if (auto it = c.Index.find(look); it != c.Index.end()) {
    // Splicing relinks the list node without copying it, so the iterator held in Index stays
    // valid.
    c.Order.splice(c.Order.begin(), c.Order, it->second);
    it->second->Used = now;
    return it->second->Text;
  }
  TextRef ref = LayoutUncached(text, style, maxWidth, metric);
  CacheKey key{std::string(text), style.Typeface, look.Weight, look.PixelSize,
               look.Align,        look.MaxLines,  look.Width,  look.Hash};
  c.Order.push_front(Cache::Entry{std::move(key), ref, now});
  c.Index.emplace(c.Order.front().Key, c.Order.begin());
  // The least recently used are last: past the capacity or idle too long.
  while (c.Order.size() > c.Capacity || now - c.Order.back().Used > c.IdleLimit) {
    // Index goes first, because the key it is erased by lives in the list entry that pop_back
    // destroys.
    c.Index.erase(c.Order.back().Key);
    c.Order.pop_back();
  }
  return ref;
}

// Shapes and breaks the text, shortens it if it exceeds MaxLines, then measures the lines and
// aligns them. The steps after the cut read the final layout, so their order matters.
TextRef Shaper::LayoutUncached(std::string_view text, const TextStyle& style, int maxWidth,
                               const Metric& metric) {
  const CacheKey key{{},
                     {},
                     std::clamp(style.Weight, 100, 900),
                     metric.Sp(style.Size),
                     int(style.Alignment),
                     std::max(style.MaxLines, 0),
                     std::max(maxWidth, 0),
                     0};
  // Counts every layout built here, from a cache miss or a direct call.
  ++shapes_;

  // A typeface list is resolved the first time it is seen; the result stays good because the
  // families are fixed.
  auto [faceIt, inserted] = cache_->Faces.try_emplace(style.Typeface);
  if (inserted) {
    for (const std::string& f :
         Resolve(style.Typeface.empty() ? kBodyFace : std::string_view(style.Typeface))) {
      faceIt->second << QString::fromStdString(f);
    }
  }
  QFont font;
  // When no name matches, the font keeps the application's default, which New sets to the body
  // families.
  if (!faceIt->second.isEmpty()) font.setFamilies(faceIt->second);
  font.setPixelSize(std::max(key.PixelSize, 1));
  font.setWeight(QFont::Weight(key.Weight));
  font.setHintingPreference(QFont::PreferNoHinting);

  auto impl = std::make_unique<ShapedText::Impl>();
  impl->Text = ToQString(text);
  // QTextLayout breaks lines only at the Unicode line separator.
  impl->Text.replace(QChar('\n'), QChar::LineSeparator);
  impl->PixelSize = std::max(key.PixelSize, 1);
  impl->Weight = key.Weight;
  QTextOption opt;
  // Words stay whole where possible, but one wider than the line is broken inside, so that it does
  // not run past the width.
  opt.setWrapMode(key.Width > 0 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  opt.setUseDesignMetrics(true);
  // Stands for unlimited width. Qt keeps positions in 1/64 pixel, and 2^24 * 64 = 2^30 still fits
  // a 32-bit integer.
  const qreal width = key.Width > 0 ? qreal(key.Width) : qreal(1 << 24);

  impl->Layout.setFont(font);
  impl->Layout.setTextOption(opt);
  // Keeps the shaping results after the layout ends, so painting and caret queries need not shape
  // again.
  impl->Layout.setCacheEnabled(true);
  impl->Layout.setText(impl->Text);
  bool more = false;
  int lines = BreakLines(impl->Layout, width, key.MaxLines, &more);
  if (more && lines > 0) {
    // Cut: the lines that fit, then the last one elided with "…".
    QTextLine last = impl->Layout.lineAt(lines - 1);
    QString head = impl->Text.left(last.textStart());
    QString tail = impl->Text.mid(last.textStart());
    // Makes the rest one line for elidedText. One character replaces one, so the line's length
    // still counts correctly in tail.
    tail.replace(QChar::LineSeparator, QChar(' '));
    QFontMetricsF fm(font);
    // Without a width the rest is measured against itself, so nothing is elided here and the
    // branch below makes the cut.
    QString cut =
        fm.elidedText(tail, Qt::ElideRight, key.Width > 0 ? width : fm.horizontalAdvance(tail));
    if (!cut.endsWith(QChar(0x2026))) {
      // Fits in width but lines follow: cut at the line's end.
      cut = tail.left(last.textLength()).trimmed() + QChar(0x2026);
      // Removes the character before the "…" until the line fits; the "…" itself stays.
      while (key.Width > 0 && cut.size() > 1 && fm.horizontalAdvance(cut) > width) {
        cut.remove(cut.size() - 2, 1);
      }
    }
    impl->Text = head + cut;
    // The shortened text needs a fresh layout, as the old lines describe the longer one.
    impl->Layout.setText(impl->Text);
    BreakLines(impl->Layout, width, key.MaxLines, &more);
    impl->Truncated = true;
  }
  // Built after the cut, so that positions refer to the text as shown.
  impl->CpToU16 = CodePointIndex(impl->Text);

  const int n = impl->Layout.lineCount();
  qreal natural = 0, height = 0;
  for (int i = 0; i < n; ++i) {
    natural = std::max(natural, impl->Layout.lineAt(i).naturalTextWidth());
    height = impl->Layout.lineAt(i).y() + impl->Layout.lineAt(i).height();
  }
  if (n == 0) height = QFontMetricsF(font).height();
  // Middle and end alignment need the whole width to place lines in; otherwise the widest line
  // sets it. With a width of 200 and a widest line of 80, kStart gives a box of 80, while kEnd
  // gives 200 and starts that line at 120.
  const qreal box =
      key.Width > 0 && style.Alignment != TextAlign::kStart ? qreal(key.Width) : natural;
  for (int i = 0; i < n; ++i) {
    QTextLine line = impl->Layout.lineAt(i);
    qreal x = 0;
    if (style.Alignment == TextAlign::kMiddle) x = (box - line.naturalTextWidth()) / 2;
    if (style.Alignment == TextAlign::kEnd) x = box - line.naturalTextWidth();
    // A line wider than the box starts at 0 instead of left of it.
    line.setPosition(QPointF(std::max<qreal>(x, 0), line.y()));
  }
  impl->Size = Point{int(std::ceil(box)), int(std::ceil(height))};
  if (n > 0) {
    QTextLine first = impl->Layout.lineAt(0), lastLine = impl->Layout.lineAt(n - 1);
    impl->Ascent = int(std::lround(first.ascent()));
    // Measured from the rounded-up height: with a height of 40 and a last line at y 20 with ascent
    // 15.4, the result is 40 - 35 = 5.
    impl->Baseline = impl->Size.Y - int(std::lround(lastLine.y() + lastLine.ascent()));
  } else {
    QFontMetricsF fm(font);
    impl->Ascent = int(std::lround(fm.ascent()));
    impl->Baseline = impl->Size.Y - impl->Ascent;
  }

  // The result is const because the cache and its callers share the same object.
  return std::make_shared<const ShapedText>(std::move(impl));
}

}  // namespace viza::ui::gui
