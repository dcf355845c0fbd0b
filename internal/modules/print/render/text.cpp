/*
 * Measures, wraps and draws UTF-8 text onto an RGBA image with FreeType, using ICU to split
 * overlong words. A FontSession opens font files on demand and caches one Face per font and size,
 * and each Face caches its glyphs' advances and, once drawn, their coverage. Wrapping and drawing
 * both work from those advances in 1/64 pixel, so measured and drawn widths agree for text in a
 * single face. Faces of one font share a FreeType face whose active size changes, so neither they
 * nor their session may be used by two threads at once.
 */
#include "internal/modules/print/render/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

namespace viza::print {

// ---------------------------------------------------------------------------
// Canvas

Canvas Canvas::Sub(int x, int y, int w, int h) const {
  // Intersects this clip with the given rectangle. Coordinates stay those of the whole image, not
  // relative to the new corner, and a negative width or height counts as 0.
  Canvas c = *this;
  c.x0 = std::max(x0, x);
  c.y0 = std::max(y0, y);
  c.x1 = std::min(x1, x + std::max(0, w));
  c.y1 = std::min(y1, y + std::max(0, h));
  // Rectangles that do not meet would leave the right edge before the left, so the clip is
  // collapsed to an empty one.
  if (c.x1 < c.x0) c.x1 = c.x0;
  if (c.y1 < c.y0) c.y1 = c.y0;
  return c;
}

void Canvas::FillRect(int x, int y, int w, int h, Colour c) const {
  // The clip's x1 and y1 are exclusive, as are bx and by. Clamping here keeps the loops free of
  // per-pixel checks.
  const int ax = std::max(x0, x), bx = std::min(x1, x + w);
  const int ay = std::max(y0, y), by = std::min(y1, y + h);
  if (ax >= bx || ay >= by) return;
  for (int yy = ay; yy < by; ++yy) {
    // Four bytes per pixel. The row is widened to size_t before multiplying so the offset is not
    // computed in int.
    std::uint8_t* p = img->pixels.data() + (static_cast<std::size_t>(yy) * img->width + ax) * 4;
    for (int xx = ax; xx < bx; ++xx, p += 4) {
      // Overwrites the pixel, alpha included, with no blending.
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
}

namespace {

// Weights d and s by coverage, and the added 127 rounds to the nearest value. White under black at
// coverage 128 gives (255 × 127 + 127) / 255 = 127.
inline std::uint8_t Mix(std::uint8_t d, std::uint8_t s, unsigned cov) {
  return static_cast<std::uint8_t>((d * (255 - cov) + s * cov + 127) / 255);
}

inline void BlendPixel(std::uint8_t* p, Colour c, unsigned cov) {
  // Full coverage replaces the pixel outright. The colour's own alpha is not used on either path.
  if (cov == 255) {
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 255;
    return;
  }
  p[0] = Mix(p[0], c.r, cov);
  p[1] = Mix(p[1], c.g, cov);
  p[2] = Mix(p[2], c.b, cov);
  // Alpha accumulates, so an opaque page stays opaque: coverage 100 gives 100 + 155 = 255.
  p[3] = static_cast<std::uint8_t>(cov + (p[3] * (255 - cov) + 127) / 255);
}

}  // namespace

void Canvas::Blend(int x, int y, Colour c, std::uint8_t coverage) const {
  if (x < x0 || x >= x1 || y < y0 || y >= y1 || coverage == 0) return;
  BlendPixel(img->pixels.data() + (static_cast<std::size_t>(y) * img->width + x) * 4, c, coverage);
}

// ---------------------------------------------------------------------------
// FreeType faces

struct GlyphEntry {
  // loaded and rendered mean that the step was attempted, not that it succeeded, so a failing
  // glyph is not tried again on each use.
  bool loaded = false;
  bool rendered = false;
  FT_UInt index = 0;
  std::int64_t advance = 0;  // 1/64 pixel
  int left = 0, top = 0, width = 0, rows = 0;
  // One byte per pixel, rows packed with no padding. Stays empty for glyphs without pixels and for
  // failed ones.
  std::vector<std::uint8_t> coverage;
};

namespace {

FT_Library NewLibrary() {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return nullptr;
  return lib;
}

// FreeType reads from these bytes for as long as the face is open and does not copy them, so they
// must outlive it.
FT_Face OpenFace(FT_Library lib, std::string_view bytes) {
  if (lib == nullptr) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
    return nullptr;
  }
  return face;
}

// Rounds 1/64 pixels up to whole ones: 64 gives 1 and 65 gives 2. For negatives, division
// truncates towards zero, which is also up, so -65 gives -1.
constexpr std::int64_t CeilPx(std::int64_t v26) {
  return v26 <= 0 ? -((-v26) / 64) : (v26 + 63) / 64;
}

// Shared by measuring and rendering, so a glyph is drawn with the same hinting its advance was
// taken from.
constexpr FT_Int32 kLoadFlags = FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL;

}  // namespace

struct Face::Impl {
  FT_Face face = nullptr;  // owned by the session
  FT_Size size = nullptr;  // owned by face
  // Direct lookup for the commonest characters; the rest go into the hash map.
  std::array<GlyphEntry, 128> ascii;
  std::unordered_map<char32_t, GlyphEntry> other;

  // A FreeType face has one active size at a time, and Faces of the same font share it. Loading a
  // glyph without this call could use the size of whichever Face was used last.
  bool Activate() { return face != nullptr && size != nullptr && FT_Activate_Size(size) == 0; }
};

Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // When the face or size could not be made, ascent and line height keep their initial values.
  if (impl_->Activate()) {
    ascent_ = static_cast<int>(CeilPx(impl_->size->metrics.ascender));
    lineHeight_ = static_cast<int>(CeilPx(impl_->size->metrics.height));
  }
}

Face::~Face() {
  // The size is released with its face when the session closes it.
}

GlyphEntry& Face::Glyph(char32_t cp) {
  // References into an unordered_map survive later insertions, so callers can hold the entry while
  // other glyphs are added.
  GlyphEntry& g = cp < 128 ? impl_->ascii[cp] : impl_->other[cp];
  if (g.loaded) return g;
  g.loaded = true;
  if (!impl_->Activate()) return g;
  // Index 0 means the font lacks the character. Loading it still gives the advance of the font's
  // missing-glyph shape.
  g.index = FT_Get_Char_Index(impl_->face, cp);
  if (FT_Load_Glyph(impl_->face, g.index, kLoadFlags) == 0) {
    g.advance = impl_->face->glyph->advance.x;
  }
  return g;
}

std::int64_t Face::Advance(char32_t cp) { return Glyph(cp).advance; }

bool Face::Has(char32_t cp) {
  const GlyphEntry& g = Glyph(cp);
  // A glyph with no advance counts as absent, so with a fallback supplied, zero-width characters
  // are drawn from that face.
  return g.index != 0 && g.advance > 0;
}

// Adds unrounded advances without kerning, which matches how drawTextColoured moves its pen.
// Rounding waits until MeasurePx, so it does not build up per letter.
std::int64_t Face::Measure(std::string_view text) {
  std::int64_t w = 0;
  for (std::size_t pos = 0; pos < text.size();) w += Advance(NextCodePoint(text, pos));
  return w;
}

int Face::MeasurePx(std::string_view text) { return static_cast<int>(CeilPx(Measure(text))); }

void Face::DrawGlyph(const Canvas& canvas, char32_t cp, int x, int baseline, Colour colour) {
  GlyphEntry& g = Glyph(cp);
  // Rasterises on the first draw only. The pixels are copied out because FreeType reuses the glyph
  // slot on the next load.
  if (!g.rendered) {
    g.rendered = true;
    if (!impl_->Activate() || FT_Load_Glyph(impl_->face, g.index, kLoadFlags) != 0 ||
        FT_Render_Glyph(impl_->face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
      return;
    }
    const FT_Bitmap& bm = impl_->face->glyph->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return;
    g.left = impl_->face->glyph->bitmap_left;
    g.top = impl_->face->glyph->bitmap_top;
    g.width = static_cast<int>(bm.width);
    g.rows = static_cast<int>(bm.rows);
    g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
    // Copied row by row, since FreeType's pitch can differ from the width, for example through
    // padding.
    for (int r = 0; r < g.rows; ++r) {
      std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch, g.width,
                  g.coverage.data() + static_cast<std::size_t>(r) * g.width);
    }
  }
  if (g.coverage.empty()) return;
  // The left offset runs right from the pen and the top offset up from the baseline: baseline 20
  // with top 9 puts the first row at 11.
  const int gx = x + g.left, gy = baseline - g.top;
  const int ax = std::max(canvas.x0, gx), bx = std::min(canvas.x1, gx + g.width);
  const int ay = std::max(canvas.y0, gy), by = std::min(canvas.y1, gy + g.rows);
  base::Image& img = *canvas.img;
  for (int yy = ay; yy < by; ++yy) {
    const std::uint8_t* src = g.coverage.data() + static_cast<std::size_t>(yy - gy) * g.width;
    std::uint8_t* dst = img.pixels.data() + (static_cast<std::size_t>(yy) * img.width + ax) * 4;
    for (int xx = ax; xx < bx; ++xx, dst += 4) {
      const unsigned cov = src[xx - gx];
      if (cov != 0) BlendPixel(dst, colour, cov);
    }
  }
}

// ---------------------------------------------------------------------------
// Session

struct FontSession::Impl {
  FontFiles files;
  FT_Library lib = nullptr;
  bool libTried = false;
  std::array<FT_Face, 3> faces{};
  std::array<bool, 3> tried{};
  // Keyed by font and size in 1/64 pixel. The faces are held by pointer, so references returned by
  // Get stay valid as the map grows, until the session ends.
  std::map<std::pair<int, std::int64_t>, std::unique_ptr<Face>> sized;
  std::unique_ptr<icu::BreakIterator> graphemes;

  FT_Face FaceOf(FontID id) {
    const auto i = static_cast<std::size_t>(id);
    // Opens the font on first request. A failure is remembered as a null face and not retried.
    if (!tried[i]) {
      tried[i] = true;
      if (!libTried) {
        libTried = true;
        lib = NewLibrary();
      }
      const std::string_view bytes = id == FontID::kRegular ? files.regular
                                     : id == FontID::kBold  ? files.bold
                                                            : files.fallback;
      faces[i] = OpenFace(lib, bytes);
    }
    return faces[i];
  }

  ~Impl() {
    // Order matters: the sized faces point into the FreeType faces, closing a face frees its
    // sizes, and the library has to go last.
    sized.clear();
    for (FT_Face f : faces) {
      if (f != nullptr) FT_Done_Face(f);
    }
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
};

FontSession::FontSession(const FontFiles& files) : impl_(std::make_unique<Impl>()) {
  impl_->files = files;
}

FontSession::~FontSession() = default;

Face& FontSession::Get(FontID font, double points, int dpi) {
  // Converts points to 1/64 pixel, rounded: 7 points at 203 DPI is 1263.11, so 1263, or about 19.7
  // pixels. Sizes that round alike share one Face.
  const auto size26 = static_cast<std::int64_t>(static_cast<double>(dpi) * points * 64 / 72 + 0.5);
  auto& slot = impl_->sized[{static_cast<int>(font), size26}];
  if (slot) return *slot;
  auto fi = std::make_unique<Face::Impl>();
  fi->face = impl_->FaceOf(font);
  // If a step fails, size stays null and a Face is still cached. It measures 0 and draws nothing,
  // so callers need no null check.
  if (fi->face != nullptr && size26 > 0 && FT_New_Size(fi->face, &fi->size) == 0) {
    // The new size must be activated first, because FT_Set_Char_Size changes the active one. A
    // resolution of 72 makes a point equal a pixel, as the DPI is already included in size26.
    if (FT_Activate_Size(fi->size) != 0 ||
        FT_Set_Char_Size(fi->face, 0, static_cast<FT_F26Dot6>(size26), 72, 72) != 0) {
      FT_Done_Size(fi->size);
      fi->size = nullptr;
    }
  }
  slot.reset(new Face(std::move(fi)));
  return *slot;
}

// Returns the byte offset just after each user-perceived character. An "e" followed by a two-byte
// combining accent gives the single end 3, so the pair is never split.
std::vector<std::size_t> FontSession::GraphemeEnds(std::string_view text) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  if (!impl_->graphemes) {
    // Created once per session and reused for later words.
    impl_->graphemes.reset(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) impl_->graphemes.reset();
  }
  UText* ut = nullptr;
  if (impl_->graphemes) {
    status = U_ZERO_ERROR;
    ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  }
  if (ut == nullptr || U_FAILURE(status)) {
    // Without ICU, fall back to code points.
    for (std::size_t pos = 0; pos < text.size();) {
      NextCodePoint(text, pos);
      ends.push_back(pos);
    }
    if (ut != nullptr) utext_close(ut);
    return ends;
  }
  impl_->graphemes->setText(ut, status);
  // The first next() moves past the boundary at 0, so the offsets start with the end of the first
  // cluster and finish at the text's size.
  for (int32_t b = impl_->graphemes->next(); b != icu::BreakIterator::DONE;
       b = impl_->graphemes->next()) {
    ends.push_back(static_cast<std::size_t>(b));
  }
  // Detach before the text goes away.
  impl_->graphemes->setText(icu::UnicodeString());
  utext_close(ut);
  return ends;
}

base::Status CheckFonts(const FontFiles& files) {
  FT_Library lib = NewLibrary();
  if (lib == nullptr) return base::Error("init font engine");
  const std::pair<const char*, std::string_view> all[] = {{"Inter-Regular", files.regular},
                                                          {"Inter-Bold", files.bold},
                                                          {"NotoSans-Regular", files.fallback}};
  base::Status result;
  for (const auto& [name, bytes] : all) {
    FT_Face face = nullptr;
    const FT_Error err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                            static_cast<FT_Long>(bytes.size()), 0, &face);
    // Testing err first matters, since the scalable check reads the face, which is null after a
    // failed open.
    if (err != 0 || !FT_IS_SCALABLE(face)) {
      if (face != nullptr) FT_Done_Face(face);
      // Null when FreeType was built without its error strings, in which case the number is
      // reported.
      const char* reason = FT_Error_String(err);
      base::Error cause(reason != nullptr ? reason
                        : err != 0        ? "font error " + std::to_string(err)
                                          : std::string("not a scalable font"));
      result = base::Wrap(base::Wrap(cause, std::string("parse ") + name), "load fonts");
      // Stops at the first bad font, but leaves through the end of the function so the library is
      // still released.
      break;
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return result;
}

// ---------------------------------------------------------------------------
// Wrapping and drawing

namespace {

std::vector<std::string_view> SplitWords(std::string_view para) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < para.size();) {
    // NextCodePoint moves pos past the character, so its start is kept to end the word before the
    // space. Runs of spaces yield no empty words, and the results are views into para.
    const std::size_t at = pos;
    const char32_t cp = NextCodePoint(para, pos);
    if (IsWordSpace(cp)) {
      if (start != std::string_view::npos) words.push_back(para.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(para.substr(start));
  return words;
}

}  // namespace

// Fills lines greedily, paragraph by paragraph. With breakLongWords a word wider than maxWidth is
// cut between grapheme clusters; without it the word gets an overlong line of its own.
std::vector<std::string> wrapTextMode(FontSession& fonts, Face& face, std::string_view text,
                                      int maxWidth, bool breakLongWords) {
  std::vector<std::string> lines;
  bool blank = true;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!IsWordSpace(NextCodePoint(text, pos))) {
      blank = false;
      break;
    }
  }
  // Text of nothing but spaces gives no lines, whereas a blank paragraph between others gives an
  // empty line.
  if (blank) return lines;

  std::string normal;
  normal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of a CRLF pair so that only the newline ends a paragraph.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal.push_back(text[i]);
  }

  const std::int64_t max26 = static_cast<std::int64_t>(maxWidth) * 64;
  const std::int64_t space26 = face.Advance(' ');
  // rest and the words cut from it are views into normal, which must not change during the loop.
  std::string_view rest = normal;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view para = rest.substr(0, nl);
    const std::vector<std::string_view> words = SplitWords(para);
    if (words.empty()) {
      lines.emplace_back();
    } else {
      std::string line;
      std::int64_t lineW = 0;
      bool open = false;
      for (std::string_view word : words) {
        const std::int64_t wordW = face.Measure(word);
        if (breakLongWords && wordW > max26) {
          if (open) lines.push_back(std::move(line));
          line.clear();
          lineW = 0;
          std::size_t from = 0;
          for (std::size_t end : fonts.GraphemeEnds(word)) {
            const std::string_view cluster = word.substr(from, end - from);
            from = end;
            const std::int64_t cw = face.Measure(cluster);
            // The check for an empty line lets a cluster wider than the limit take a line of its
            // own without pushing a blank one first.
            if (!line.empty() && lineW + cw > max26) {
              lines.push_back(std::move(line));
              line.clear();
              lineW = 0;
            }
            line.append(cluster);
            lineW += cw;
          }
          // The last piece stays open, so the next word may still join it if there is room.
          open = true;
          continue;
        }
        if (!open) {
          line.assign(word);
          lineW = wordW;
          open = true;
        } else if (lineW + space26 + wordW <= max26) {
          line.push_back(' ');
          line.append(word);
          lineW += space26 + wordW;
        } else {
          lines.push_back(std::move(line));
          line.assign(word);
          lineW = wordW;
        }
      }
      if (open) lines.push_back(std::move(line));
    }
    if (nl == std::string_view::npos) break;
    // Text ending in a newline leaves an empty rest, which adds a final empty line.
    rest = rest.substr(nl + 1);
  }
  return lines;
}

int textHeight(const Face& face, std::size_t lines) {
  return static_cast<int>(lines) * face.LineHeight();
}

// Each line is rounded up to whole pixels. The wrap limit is a whole number too, so a line that
// kept within it still does here.
int maxLineWidth(Face& face, const std::vector<std::string>& lines) {
  int w = 0;
  for (const std::string& l : lines) w = std::max(w, face.MeasurePx(l));
  return w;
}

void drawTextColoured(const Canvas& canvas, Face& face, Face* fallback, std::string_view text,
                      int x, int baseline, Colour colour) {
  // The pen keeps 1/64 pixels and is rounded down only for placing a glyph, so rounding errors do
  // not add up along the line.
  std::int64_t pen = static_cast<std::int64_t>(x) * 64;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = NextCodePoint(text, pos);
    Face* f = &face;
    // Chosen per character, and the pen then advances by the width of the face that was used.
    if (fallback != nullptr && !face.Has(cp)) f = fallback;
    f->DrawGlyph(canvas, cp, static_cast<int>(pen >> 6), baseline, colour);
    pen += f->Advance(cp);
  }
}

void drawCentredText(const Canvas& canvas, Face& face, Face* fallback,
                     const std::vector<std::string>& lines, const layouts::Zone& zone) {
  const int h = face.LineHeight();
  const int n = static_cast<int>(lines.size());
  // Baseline of the first line. With Y 10, height 100, ascent 15 and two lines of 20 it is 10 + 15
  // + 30 = 55, and the second is 75. A block taller than the zone makes the last term negative and
  // spills above and below.
  const int first = zone.Y + face.Ascent() + (zone.Height - n * h) / 2;
  for (int i = 0; i < n; ++i) {
    const int w = face.MeasurePx(lines[i]);
    // A line too wide for the zone starts at the left edge and overflows to the right only.
    const int x = w > zone.Width ? zone.X : zone.X + (zone.Width - w) / 2;
    drawTextWithFallback(canvas, face, fallback, lines[i], x, first + h * i);
  }
}

}  // namespace viza::print
