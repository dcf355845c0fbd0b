// Printed text: the embedded faces sized for a resolution, measuring,
// wrapping (with grapheme-cluster splitting of over-long words) and drawing
// with a fallback face for characters the main face lacks.
//
// Thread-safety: FontFiles is immutable and shared. A FontSession and the
// faces it hands out belong to one rendering call on one thread; every call
// makes its own session, so renders run side by side without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/image/image.h"
#include "internal/modules/print/layouts/layouts.h"
#include "internal/modules/print/model/utf8.h"

namespace viza::print {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
inline constexpr Colour kBlack{0, 0, 0, 255};
inline constexpr Colour kWhite{255, 255, 255, 255};

// A window onto an image: coordinates are the image's own, and drawing is
// clipped to [x0, x1) × [y0, y1).
struct Canvas {
  base::Image* img = nullptr;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  static Canvas Of(base::Image& img) { return {&img, 0, 0, img.width, img.height}; }
  // The part of this canvas inside the rectangle.
  Canvas Sub(int x, int y, int w, int h) const;
  int Width() const { return x1 - x0; }

  void FillRect(int x, int y, int w, int h, Colour c) const;
  // Source-over blend of a colour with coverage 0..255.
  void Blend(int x, int y, Colour c, std::uint8_t coverage) const;
};

enum class FontID { kRegular, kBold, kFallback };

// The three font files, in the order regular, bold, fallback.
struct FontFiles {
  std::string_view regular;
  std::string_view bold;
  std::string_view fallback;
};

// Parses each face once to check it; the failure names the face.
base::Status CheckFonts(const FontFiles& files);

struct GlyphEntry;
class FontSession;

// One font at one size for one resolution, hinted fully.
class Face {
 public:
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // Rounded up to whole pixels.
  int Ascent() const { return ascent_; }
  int LineHeight() const { return lineHeight_; }

  // Advance in 1/64 pixel (the missing-glyph advance for a lacking character).
  std::int64_t Advance(char32_t cp);
  // Whether the face has a glyph with an advance above 0.
  bool Has(char32_t cp);
  // Width of UTF-8 text in 1/64 pixel, this face alone, no kerning.
  std::int64_t Measure(std::string_view text);
  // Measure rounded up to whole pixels.
  int MeasurePx(std::string_view text);
  // Draws one glyph with its origin at (x, baseline).
  void DrawGlyph(const Canvas& canvas, char32_t cp, int x, int baseline, Colour colour);

 private:
  friend class FontSession;
  struct Impl;
  Face(std::unique_ptr<Impl> impl);
  GlyphEntry& Glyph(char32_t cp);

  std::unique_ptr<Impl> impl_;
  int ascent_ = 0;
  int lineHeight_ = 0;
};

// The faces of one rendering call. Faces are made on first use and kept,
// by font and size, until the session ends.
class FontSession {
 public:
  explicit FontSession(const FontFiles& files);
  ~FontSession();
  FontSession(const FontSession&) = delete;
  FontSession& operator=(const FontSession&) = delete;

  // The face of `font` at `points` for `dpi`: int(dpi × points × 64 ÷ 72 + 0.5)
  // in 1/64 pixel. Never null; a face that could not be opened draws nothing.
  Face& Get(FontID font, double points, int dpi);
  Face& Regular(double points, int dpi) { return Get(FontID::kRegular, points, dpi); }
  Face& Bold(double points, int dpi) { return Get(FontID::kBold, points, dpi); }
  Face& Fallback(double points, int dpi) { return Get(FontID::kFallback, points, dpi); }

  // Byte offsets where the extended grapheme clusters of `text` end.
  std::vector<std::size_t> GraphemeEnds(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Wraps text to maxWidth pixels: paragraphs at "\n" ("\r\n" read as "\n"),
// words joined by single spaces filling each line greedily. With
// breakLongWords, a word wider than the line is split between grapheme
// clusters. Blank text gives no lines; an empty paragraph one empty line.
std::vector<std::string> wrapTextMode(FontSession& fonts, Face& face, std::string_view text,
                                      int maxWidth, bool breakLongWords);
// lines × line height.
int textHeight(const Face& face, std::size_t lines);
// The widest line, rounded up to whole pixels.
int maxLineWidth(Face& face, const std::vector<std::string>& lines);

// Draws one line character by character from (x, baseline): with the main
// face where it has the glyph, else with the fallback (when given).
void drawTextColoured(const Canvas& canvas, Face& face, Face* fallback, std::string_view text,
                      int x, int baseline, Colour colour);
inline void drawTextWithFallback(const Canvas& canvas, Face& face, Face* fallback,
                                 std::string_view text, int x, int baseline) {
  drawTextColoured(canvas, face, fallback, text, x, baseline, kBlack);
}
// Lines centred in the zone, the block centred vertically.
void drawCentredText(const Canvas& canvas, Face& face, Face* fallback,
                     const std::vector<std::string>& lines, const layouts::Zone& zone);

}  // namespace viza::print
