/*
 * Turns the embedded font files into FontFace values and records shaped text as drawing ops.
 * EmbeddedFaces pairs each table row with the bytes found under its file name. Label takes a
 * Shaper, asks it for a layout no wider than the context allows, fits the size to the constraints
 * and passes the layout to DrawText. DrawText only adds an op to the list; nothing is painted
 * here.
 */
#include "internal/ui/gui/text.h"

#include <array>

#include "embed/viza_gui_fonts.h"

namespace viza::ui::gui {

namespace {

struct FaceFile {
  const char* Name;
  const char* File;
};

// Loading order; the names are the ones errors use.
constexpr std::array<FaceFile, 18> kFaces{{
    {"Public Sans Regular", "PublicSans-Regular.ttf"},
    {"Public Sans Medium", "PublicSans-Medium.ttf"},
    {"Public Sans SemiBold", "PublicSans-SemiBold.ttf"},
    {"Public Sans Bold", "PublicSans-Bold.ttf"},
    {"Schibsted Grotesk Regular", "SchibstedGrotesk-Regular.ttf"},
    {"Schibsted Grotesk Medium", "SchibstedGrotesk-Medium.ttf"},
    {"Schibsted Grotesk SemiBold", "SchibstedGrotesk-SemiBold.ttf"},
    {"Schibsted Grotesk Bold", "SchibstedGrotesk-Bold.ttf"},
    {"Schibsted Grotesk ExtraBold", "SchibstedGrotesk-ExtraBold.ttf"},
    {"JetBrains Mono Regular", "JetBrainsMono-Regular.ttf"},
    {"JetBrains Mono Medium", "JetBrainsMono-Medium.ttf"},
    {"JetBrains Mono SemiBold", "JetBrainsMono-SemiBold.ttf"},
    {"JetBrains Mono Bold", "JetBrainsMono-Bold.ttf"},
    {"Noto Sans Regular", "NotoSans-Regular.ttf"},
    {"Noto Sans Symbols", "NotoSansSymbols-Regular.ttf"},
    {"Noto Sans Symbols 2", "NotoSansSymbols2-Regular.ttf"},
    {"Noto Sans Math", "NotoSansMath-Regular.ttf"},
    {"Noto Emoji", "NotoEmoji-Regular.ttf"},
}};

}  // namespace

std::vector<FontFace> EmbeddedFaces() {
  std::vector<FontFace> out;
  out.reserve(kFaces.size());
  for (const FaceFile& f : kFaces) {
    auto bytes = fonts::Files().Find(f.File);
    // Data is a view of the embedded bytes, not a copy, so building the list copies no font.
    FontFace face{f.Name, {}};
    // The build stops when a file is missing, so this always finds it.
    if (bytes) face.Data = {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()};
    out.push_back(std::move(face));
  }
  return out;
}

void DrawText(Ops& ops, const TextRef& text, PointF origin, Color color) {
  if (!text) return;
  Op op;
  op.Kind = OpKind::kText;
  op.Color = color;
  op.Shape.Bounds =
      RectF{origin, {origin.X + float(text->Size().X), origin.Y + float(text->Size().Y)}};
  // The op holds what AddText returns for the layout, not the text itself, so the layout must be
  // added before the op.
  op.A = ops.AddText(text);
  ops.Add(op);
}

Dimensions Label(Context& ctx, Shaper& shaper, const TextStyle& style, std::string_view text) {
  TextRef t = shaper.Layout(text, style, ctx.Constraints.Max.X, ctx.Metric);
  Point size = ctx.Constraints.Constrain(t->Size());
  float x = 0;
  // A wider minimum than the text: the alignment places it.
  if (size.X > t->Size().X && style.Alignment == TextAlign::kMiddle)
    x = float(size.X - t->Size().X) / 2;
  if (size.X > t->Size().X && style.Alignment == TextAlign::kEnd) x = float(size.X - t->Size().X);
  DrawText(*ctx.Ops, t, {x, 0}, style.Color);
  // The text is drawn at y 0, so extra height falls below it and moves the baseline away from the
  // bottom: a text 20 high with baseline 5, constrained to 32, reports 5 + 12 = 17.
  return Dimensions{size, t->BaselineFromBottom() + (size.Y - t->Size().Y)};
}

}  // namespace viza::ui::gui
