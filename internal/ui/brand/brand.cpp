#include "internal/ui/brand/brand.h"

#include "embed/viza_brand_files.h"

namespace viza::ui::brand {
namespace {

std::string_view File(std::string_view name) {
  // Every name is built in; a missing one is an empty picture, which the
  // screens treat as one that does not decode.
  auto text = files::Files().FindText(name);
  return text ? *text : std::string_view{};
}

}  // namespace

std::string_view GlyphPNG(Glyph g) {
  switch (g) {
    case Glyph::kCart:
      return File("glyphs/cart.png");
    case Glyph::kList:
      return File("glyphs/list.png");
    case Glyph::kTray:
      return File("glyphs/tray.png");
    case Glyph::kPages:
      return File("glyphs/pages.png");
    case Glyph::kSquares:
      return File("glyphs/squares.png");
    case Glyph::kPerson:
      return File("glyphs/person.png");
    case Glyph::kPrinter:
      return File("glyphs/printer.png");
    case Glyph::kBarChart:
      return File("glyphs/bar_chart.png");
    case Glyph::kClock:
      return File("glyphs/clock.png");
    case Glyph::kGear:
      return File("glyphs/gear.png");
  }
  return {};
}

std::string_view WideLogoPNG() { return File("logo_wide.png"); }
std::string_view ZestoriaLogoPNG() { return File("logo_zestoria.png"); }
std::string_view SquareMarkPNG() { return File("mark_square.png"); }

}  // namespace viza::ui::brand
