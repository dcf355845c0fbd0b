// Text: the embedded faces, the shaper built from them, text styles, shaped
// layouts and the label.
//
// A Shaper owns the faces it registered and a cache of shaped layouts keyed
// by text, style, width and metric (colour is not part of shaping, so a
// colour change reshapes nothing). The cache drops the least recently used
// layouts beyond its capacity. Typeface lists name families separated by a
// comma; each name is resolved to a loaded family ignoring blanks and case,
// and names that match no loaded family are dropped.
//
// Thread-safety: the shaper and its layouts belong to the frame loop (Qt's
// main thread); not locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/unit.h"

namespace viza::ui::gui {

// One font file held in memory, with the name its errors use.
struct FontFace {
  std::string Name;
  std::span<const std::uint8_t> Data;
};

// The program's 18 faces, in loading order.
std::vector<FontFace> EmbeddedFaces();

// The three typeface lists.
inline constexpr std::string_view kDisplayFace =
    "Schibsted Grotesk, Noto Sans, Noto Sans Symbols, Noto Sans Symbols 2, Noto Sans Math, Noto "
    "Emoji";
inline constexpr std::string_view kMonoFace =
    "JetBrains Mono, Noto Sans, Noto Sans Symbols, Noto Sans Symbols 2, Noto Sans Math, Noto Emoji";
inline constexpr std::string_view kBodyFace =
    "Public Sans, Noto Sans, Noto Sans Symbols, Noto Sans Symbols 2, Noto Sans Math, Noto Emoji";

// Makes an empty font configuration current, so that no font installed on
// the machine is ever used. Call before the QGuiApplication exists; the
// environment is left alone, so child programs keep their fonts.
void HideSystemFonts();

enum class TextAlign : std::uint8_t { kStart, kMiddle, kEnd };

struct TextStyle {
  // A typeface list; empty means the default (body) list.
  std::string Typeface;
  // 400 to 800.
  int Weight = 400;
  // In sp.
  float Size = 16;
  gui::Color Color{0, 0, 0, 255};
  TextAlign Alignment = TextAlign::kStart;
  // 0 is unlimited; a text cut short ends with "…".
  int MaxLines = 0;
};

// One run of glyphs from one face.
struct GlyphRunInfo {
  std::string Family;
  std::string Style;
  std::vector<std::uint32_t> Glyphs;
};

// A shaped, line-broken text. Positions are in pixels from its top left;
// text positions are code point indexes.
class ShapedText {
 public:
  struct Impl;
  explicit ShapedText(std::unique_ptr<Impl> impl);
  ~ShapedText();

  Point Size() const;
  // The first line's baseline, from the top.
  int Ascent() const;
  // The last line's baseline, from the bottom.
  int BaselineFromBottom() const;
  int LineCount() const;
  // True when lines or characters were dropped for MaxLines.
  bool Truncated() const;
  // The text as laid out (with "…" where it was cut).
  std::string Text() const;
  std::vector<GlyphRunInfo> Runs() const;
  // The font's size in pixels.
  int PixelSize() const;
  int Weight() const;
  // The caret before code point `pos`: its top and bottom.
  RectF CaretAt(int pos) const;
  // The code point position nearest to `p`.
  int PositionAt(PointF p) const;
  // Rectangles covering code points [from, to).
  std::vector<RectF> SelectionRects(int from, int to) const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
using TextRef = std::shared_ptr<const ShapedText>;

class Shaper {
 public:
  // Checks each face with FreeType, then registers it, in order. A face that
  // does not parse stops here with "parse <name> font: <error>". Needs the
  // QGuiApplication.
  struct Options {
    std::size_t CacheCapacity = 4096;
    // A layout not asked for this long is dropped when a new one is made,
    // so texts that change every second (a wait's clock) do not fill the
    // cache with layouts that never come back.
    std::chrono::seconds CacheIdleLimit{60};
    // The clock of the idle limit; null is the steady clock.
    std::function<std::chrono::steady_clock::time_point()> Now;
    // Leaves out the faces that do not parse instead of failing (the plain
    // theme's shaper keeps what loaded).
    bool SkipBroken = false;
  };
  static base::Result<std::shared_ptr<Shaper>> New(std::span<const FontFace> faces,
                                                   Options options);
  static base::Result<std::shared_ptr<Shaper>> New(std::span<const FontFace> faces) {
    return New(faces, Options{});
  }
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // The families loaded, in loading order, without repeats.
  const std::vector<std::string>& Families() const { return families_; }
  // The loaded families a typeface list names, in its order.
  std::vector<std::string> Resolve(std::string_view typefaceList) const;

  // Shapes `text` (invalid UTF-8 is replaced) broken into lines of at most
  // `maxWidth` pixels (0 or less: no breaking), from the cache when it can.
  TextRef Layout(std::string_view text, const TextStyle& style, int maxWidth, const Metric& metric);
  // The same without the cache, for texts that change with every key (an
  // editor keeps its own last layout).
  TextRef LayoutUncached(std::string_view text, const TextStyle& style, int maxWidth,
                         const Metric& metric);

  // Layouts made (cache misses) since the shaper was built.
  std::uint64_t ShapeCount() const { return shapes_; }
  std::size_t CacheSize() const;

 private:
  struct Cache;
  Shaper(std::vector<std::string> families, std::vector<int> fontIds, const Options& options);

  std::vector<std::string> families_;
  std::vector<int> fontIds_;
  std::unique_ptr<Cache> cache_;
  std::uint64_t shapes_ = 0;
};

// Draws a shaped text with its top left at `origin` (local pixels).
void DrawText(Ops& ops, const TextRef& text, PointF origin, Color color);

// A text in a style, laid out within the context's width; the size is the
// text's (at least the minimum), the baseline its last line's.
Dimensions Label(Context& ctx, Shaper& shaper, const TextStyle& style, std::string_view text);

}  // namespace viza::ui::gui
