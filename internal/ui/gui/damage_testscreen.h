// A sell-like screen for the tests of partial repaints: a header card, an
// editor with its caret, a scrolled list of rows under a rounded clip, an
// image, and a dialog painted over everything when open.
#pragma once

#include <string>
#include <string_view>

#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui::testscreen {

// The palettes below fill these fields by position, and all have the same type, so a reordered
// field would still compile and silently swap colours.
struct Palette {
  Color Bg, Card, Fg, Row, RowAlt, Accent;
};
inline constexpr Palette kLight{Rgb(0xf6f7fb), Rgb(0xffffff), Rgb(0x1a1826),
                                Rgb(0xfbfbfd), Rgb(0xf0f1f6), Rgba(0x6366f1cc)};
inline constexpr Palette kDark{Rgb(0x16151f), Rgb(0x23222e), Rgb(0xeceaf4),
                               Rgb(0x1d1c27), Rgb(0x262533), Rgba(0x818cf8cc)};

// The red and green bytes wrap at 256 (pixel 37 gives 37 * 7 = 259, stored as 3), so neighbours
// differ. Alpha runs from 128 to 255, which makes most pixels blend with the card below: painting
// them twice without repainting the card would change them.
inline ImageRef Logo() {
  base::Image img;
  img.width = img.height = 24;
  img.pixels.resize(24 * 24 * 4);
  for (int i = 0; i < 24 * 24; ++i) {
    img.pixels[std::size_t(i) * 4] = std::uint8_t(i * 7);
    img.pixels[std::size_t(i) * 4 + 1] = std::uint8_t(i * 3);
    img.pixels[std::size_t(i) * 4 + 2] = 200;
    img.pixels[std::size_t(i) * 4 + 3] = std::uint8_t(128 + i % 128);
  }
  return MakeImage(img);
}

// Keeps the state that lives between frames, while Layout records the whole picture anew each
// time. A test changes th, dialog or the editor and runs another frame. The shaper is held by
// reference and must outlive the screen.
struct Screen {
  Shaper& shaper;
  const Palette* th = &kLight;
  bool dialog = false;
  Editor editor;
  List list;
  // Built once per Screen, so successive frames draw the same image.
  ImageRef logo = Logo();
  TextStyle Style(float size) const {
    TextStyle s;
    s.Size = size;
    s.Color = th->Fg;
    return s;
  }

  void Text(Context& ctx, std::string_view text, float size, PointF at) {
    DrawText(*ctx.Ops, shaper.Layout(text, Style(size), 0, ctx.Metric), at, th->Fg);
  }

  Dimensions Layout(Context& ctx) {
    Ops& ops = *ctx.Ops;
    PaintColor(ops, th->Bg);
    // The shadow reaches two pixels past the card on the left and right and four below, and must
    // be painted before it.
    FillShape(ops, Color{0, 0, 0, 30}, RoundedRectShape(RectF{{14, 18}, {1010, 84}}, 12));
    FillShape(ops, th->Card, RoundedRectShape(RectF{{16, 16}, {1008, 80}}, 12));
    Text(ctx, "Sell · Counter 2", 20, {32, 34});
    DrawImage(ops, logo, RectF{{960, 28}, {996, 64}});
    {
      OpStack at = PushOffset(ops, {32, 100});
      // A copy, so the narrowed constraints do not reach the rest of the screen or the size
      // returned at the end.
      Context c = ctx;
      c.Constraints = {{400, 0}, {400, 60}};
      // The returned events are dropped. The Update inside Layout finds this frame's input already
      // taken.
      editor.Update(c, shaper, Style(18));
      editor.Layout(c, shaper, Style(18), "Scan or search", Color{140, 140, 150, 255},
                    Color{99, 102, 241, 80});
      at.Pop();
    }
    StrokeShape(ops, th->Accent, 2, RoundedRectShape(RectF{{28, 96}, {436, 134}}, 6));
    {
      OpStack at = PushOffset(ops, {32, 160});
      // Pushed after the offset, so the clip is in the list's own coordinates; the two are popped
      // in reverse order.
      OpStack clip = PushClip(ops, RoundedRectShape(RectF{{0, 0}, {600, 560}}, 16));
      Context c = ctx;
      c.Constraints = {{600, 560}, {600, 560}};
      // With rows 40 high, the 560 pixel viewport holds 14 of the 80.
      list.Layout(c, 80, [&](Context& e, int i) {
        FillShape(*e.Ops, i % 2 ? th->RowAlt : th->Row, RectShape(RectF{{0, 0}, {600, 40}}));
        Text(e, "Row " + std::to_string(i) + " · 4,50 €", 15, {12, 10});
        return Dimensions{{600, 40}, 0};
      });
      clip.Pop();
      at.Pop();
    }
    Text(ctx, "Total 12,50 €", 28, {660, 200});
    if (dialog) {
      // What follows is recorded into the macro and painted by the deferred call. The translucent
      // fill covers the whole surface, so opening or closing the dialog changes far more than its
      // 400 by 300 card.
      Macro m = ops.Record();
      PaintColor(ops, Color{0, 0, 0, 110});
      FillShape(ops, th->Card, RoundedRectShape(RectF{{312, 234}, {712, 534}}, 20));
      Text(ctx, "Void this sale?", 22, {340, 262});
      CallOp call = m.Stop();
      Defer(ops, call);
    }
    return Dimensions{ctx.Constraints.Max, 0};
  }
};

}  // namespace viza::ui::gui::testscreen
