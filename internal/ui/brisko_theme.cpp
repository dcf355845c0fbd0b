/*
 * Builds a theme from font faces and a mode, and recolours it in place. The factories all end in
 * Wrap, which sets the shaper and then lets applyMode fill in the colours. They part ways over a
 * face that does not parse: NewBriskoTheme returns the error, PlainBriskoTheme skips the face.
 */
#include "internal/ui/brisko_theme.h"

#include "internal/ui/components/colors.h"

namespace viza::ui {

void BriskoTheme::applyMode(std::string_view mode) {
  Mode = std::string(mode);
  // The match is exact: "Dark" gets the light palette, though Mode keeps the text as given.
  Brisko = mode == kThemeDark ? components::DarkPalette() : components::LightPalette();
  if (!Theme) Theme = std::make_shared<gui::Theme>();
  Theme->Bg = Brisko.Background;
  Theme->Fg = Brisko.TextPrimary;
  Theme->ContrastBg = components::Accent;
  Theme->ContrastFg = components::White;
}

namespace {

BriskoTheme Wrap(std::shared_ptr<gui::Shaper> shaper, std::string_view mode) {
  BriskoTheme t;
  t.Theme = std::make_shared<gui::Theme>();
  t.Theme->Shaper = std::move(shaper);
  t.applyMode(mode);
  return t;
}

}  // namespace

base::Result<BriskoTheme> NewBriskoTheme(std::string_view mode,
                                         std::span<const gui::FontFace> faces) {
  BASE_ASSIGN_OR_RETURN(auto shaper, gui::Shaper::New(faces));
  return Wrap(std::move(shaper), mode);
}

base::Result<BriskoTheme> NewBriskoTheme(std::string_view mode) {
  std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
  return NewBriskoTheme(mode, faces);
}

BriskoTheme PlainBriskoTheme(std::string_view mode, std::span<const gui::FontFace> faces) {
  auto shaper = gui::Shaper::New(faces, {.SkipBroken = true});
  // If even the lenient load fails, the theme has a null shaper, which KitLabel answers by drawing
  // no text.
  return Wrap(shaper.ok() ? std::move(shaper).value() : nullptr, mode);
}

BriskoTheme PlainBriskoTheme(std::string_view mode) {
  std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
  return PlainBriskoTheme(mode, faces);
}

}  // namespace viza::ui
