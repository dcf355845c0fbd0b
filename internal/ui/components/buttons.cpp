/*
 * Draws the kit's buttons, links, badges and tooltips from a theme and, where they react to input,
 * a caller's gui::Clickable that holds hover, press and focus. Themed buttons run from kitStyle
 * through ButtonWithCursor to ButtonStyle::Layout; those with their own background go through
 * customButton and PointerClickable. Content that gets a hand cursor is first recorded and then
 * replayed, because its size must be known before the area around it can be opened. Where state
 * affects the drawing, Clickable::Update comes before that state is read.
 */
#include "internal/ui/components/buttons.h"

#include <algorithm>
#include <string>

namespace viza::ui::components {
namespace {

using gui::Alignment;
using gui::Axis;
using gui::Direction;
using gui::Flex;
using gui::Point;
using gui::Stack;

constexpr Color kChipBg = gui::Rgba(0x211D2EF5);
constexpr Color kChipText = gui::Rgb(0xF3F0F7);

gui::Rect Box(Point size) { return {{0, 0}, size}; }

// A label centred in the space it is given (a centred text style would
// take the whole width).
Dimensions centredLabel(Context& ctx, const Theme& th, const gui::TextStyle& style,
                        std::string_view text) {
  return Stack{Direction::kCenter}.Layout(
      ctx, {gui::Stacked([&](Context& k) { return KitLabel(k, th, style, text); })});
}

// A cursor area enclosing `call`, so the hand shows over `size` without
// taking hover or presses from the areas inside it.
void withHandCursor(Context& ctx, Point size, const gui::CallOp& call) {
  gui::OpStack clip = gui::PushClip(*ctx.Ops, gui::RectShape(Box(size)));
  gui::OpStack area =
      gui::PushArea(*ctx.Ops, Box(size), gui::AreaSpec{nullptr, 0, gui::Cursor::kPointer, {}});
  // Replayed between the pushes and the pops, so the content's own areas nest inside this one. The
  // pops must run in reverse order of the pushes.
  call.Add(*ctx.Ops);
  area.Pop();
  clip.Pop();
}

// A 1-px ring along the outer rounded rectangle of `size`.
void ring(Context& ctx, Point size, float radius, Color color) {
  if (size.X < 1 || size.Y < 1) return;
  // The path is inset by half a pixel so that the 1-px stroke fills whole pixels and stays inside
  // the box. For a width of 100 it runs from 0.5 to 99.5 and the stroke covers 0 to 100. The
  // radius shrinks by the same half to stay parallel to the edge.
  gui::RectF r{{0.5f, 0.5f}, {float(size.X) - 0.5f, float(size.Y) - 0.5f}};
  gui::StrokeShape(*ctx.Ops, color, 1, gui::RoundedRectShape(r, std::max(0.0f, radius - 0.5f)));
}

// The kit's custom-drawn buttons: `block` and a background layer in a
// top-left stack inside PointerClickable, inside the plain clickable
// decoration of `c`.
template <class Bg>
Dimensions customButton(Context& ctx, gui::Clickable& c, float radiusDp,
                        std::string_view description, WidgetRef block, const Bg& background,
                        gui::Role role = gui::Role::kButton) {
  auto stacked = [&](Context& k) {
    auto bg = [&](Context& b) {
      // An expanded layer receives the stacked block's size as its minimum, so that is the size to
      // paint.
      background(b, b.Constraints.Min);
      return Dimensions{b.Constraints.Min};
    };
    return Stack{Direction::kNW}.Layout(k, {gui::Expanded(bg), gui::Stacked(block)});
  };
  auto decorated = [&](Context& k) {
    auto deco = [&](Context& b) {
      // An empty colour has alpha 0, so ButtonShade picks its translucent grey here whatever the
      // background layer paints.
      gui::ClickableDecoration(b, c, b.Constraints.Min, float(b.Dp(radiusDp)),
                               ButtonShade(Color{}));
      return Dimensions{b.Constraints.Min};
    };
    // PointerClickable wraps the block and its background together, so both move when pressed
    // while the decoration behind them stays put.
    auto content = [&](Context& p) { return PointerClickable(p, c, stacked); };
    return gui::Background(k, deco, content);
  };
  return c.Layout(ctx, decorated, description, role);
}

// The underline of a link: the bottom 1 dp of the text box.
Dimensions underlined(Context& ctx, const Theme& th, const gui::TextStyle& style,
                      std::string_view text) {
  Context k = ctx;
  // Without this a minimum width from the parent would stretch the box, and the line would run
  // past the text.
  k.Constraints.Min = {0, 0};
  Dimensions d = KitLabel(k, th, style, text);
  const int h = std::max(1, ctx.Dp(1));
  if (d.Size.X > 0 && d.Size.Y > 0) {
    gui::FillShape(*ctx.Ops, MulAlpha(Accent, 102),
                   gui::RectShape(gui::Rect{{0, d.Size.Y - h}, {d.Size.X, d.Size.Y}}));
  }
  return d;
}

// Starts from Button for the face, shaper and clickable, then replaces the look. The four trailing
// floats are easy to swap: 15, 10, 14, 28 means text size 15, corner radius 10, 14 above and
// below, and 28 at either side.
ButtonStyle kitStyle(const Theme& th, gui::Clickable& c, std::string_view label, Color bg, Color fg,
                     int weight, float size, float radius, float vertical, float horizontal) {
  ButtonStyle s = Button(th, c, label);
  s.Background = bg;
  s.TextColor = fg;
  s.Weight = weight;
  s.TextSize = size;
  s.CornerRadius = radius;
  s.Inset = gui::Inset::Symmetric(vertical, horizontal);
  return s;
}

}  // namespace

// Takes only the face from the theme. The size is used as given, so text follows th.TextSize only
// where the caller scales it, as the badges do.
gui::TextStyle KitStyle(const Theme& th, float sizeSp, int weight, Color color,
                        gui::TextAlign align) {
  gui::TextStyle s;
  s.Typeface = th.Face;
  s.Weight = weight;
  s.Size = sizeSp;
  s.Color = color;
  s.Alignment = align;
  return s;
}

Dimensions KitLabel(Context& ctx, const Theme& th, const gui::TextStyle& style,
                    std::string_view text) {
  // With no shaper nothing is drawn, but the result still honours the minimum size, so the
  // surrounding layout stays valid.
  if (!th.Shaper) return {ctx.Constraints.Constrain({0, 0}), 0};
  return gui::Label(ctx, *th.Shaper, style, text);
}

// Picks the wash laid over a button for hover and press: white on dark colours, black on light
// ones. The weights add up to 1000, so luma stays within 0 to 255. The accent 0x8B5CF6 gives
// 123609 / 1000 = 123, below 150, and gets the white wash; white gives 255 and gets the black one.
Color ButtonShade(Color background) {
  // A transparent button has no colour of its own to contrast with, so a mid grey has to show on
  // light and dark surfaces alike.
  if (background.A == 0) return Color{128, 128, 128, 40};
  const int luma = (299 * background.R + 587 * background.G + 114 * background.B) / 1000;
  return luma < 150 ? Color{255, 255, 255, 40} : Color{0, 0, 0, 28};
}

Color DisabledBackground(Color background) {
  Color grey = gui::Rgb(0x9E9E9E);
  // The grey takes on the background's alpha before mixing, so a ghost button with alpha 0 does
  // not gain a grey fill when disabled.
  grey.A = background.A;
  return MixColor(background, grey, 0.7f);
}

ButtonStyle Button(const Theme& th, gui::Clickable& c, std::string_view label) {
  ButtonStyle s;
  s.Text = label;
  s.TextColor = th.ContrastFg;
  s.Background = th.ContrastBg;
  s.Face = th.Face;
  // Scales with the theme: a base size of 16 gives 14.
  s.TextSize = th.TextSize * 14 / 16;
  s.CornerRadius = 4;
  s.Inset = gui::Inset{10, 12, 10, 12};
  // The style holds plain pointers to the clickable and to the theme's shaper and owns neither, so
  // both must live until Layout has run.
  s.Button = &c;
  s.Shaper = th.Shaper.get();
  return s;
}

Dimensions ButtonStyle::Layout(Context& ctx) const {
  // Handles this frame's input before anything is drawn, so the decoration shows the current
  // state. A null Button is allowed and gives the same look without input.
  if (Button) Button->Update(ctx);
  auto content = [&](Context& c) {
    const float radius = float(c.Dp(CornerRadius));
    auto bg = [&](Context& k) {
      const Point size = k.Constraints.Min;
      // The context decides whether the button is disabled, not the clickable.
      const Color fill = c.Enabled() ? Background : DisabledBackground(Background);
      if (fill.A != 0 && size.X > 0 && size.Y > 0) {
        gui::FillShape(*k.Ops, fill, gui::RoundedRectShape(gui::RectOfSize(size), radius));
      }
      // Painted over the fill and under the label. The shade is chosen from the enabled colour
      // even when the fill is the disabled one.
      if (Button) gui::ClickableDecoration(k, *Button, size, radius, ButtonShade(Background));
      return Dimensions{size};
    };
    auto label = [&](Context& k) {
      return Inset.Layout(k, [&](Context& l) {
        gui::TextStyle st;
        st.Typeface = Face;
        st.Weight = Weight;
        st.Size = TextSize;
        st.Color = TextColor;
        if (Shaper == nullptr) return Dimensions{l.Constraints.Constrain({0, 0})};
        return gui::Label(l, *Shaper, st, Text);
      });
    };
    return Stack{Direction::kCenter}.Layout(c, {gui::Expanded(bg), gui::Stacked(label)});
  };
  // Without a clickable there is no input area and no button role, just the drawing.
  if (Button == nullptr) return content(ctx);
  return Button->Layout(ctx, content, Text, gui::Role::kButton);
}

Dimensions ButtonWithCursor(Context& ctx, const ButtonStyle& style) {
  Context c = ctx;
  // Raises the height to at least 44 dp, so a small button with 12 sp text still offers a tall
  // target. Normalized then settles the case where the parent allows less than that.
  c.Constraints.Min.Y = std::max(c.Constraints.Min.Y, c.Dp(44));
  c.Constraints = c.Constraints.Normalized();
  gui::Macro m = ctx.Ops->Record();
  Dimensions d = style.Layout(c);
  gui::CallOp call = m.Stop();
  withHandCursor(ctx, d.Size, call);
  // Drawn after the replayed content and outside its clip, so the outline lies on top of the
  // button.
  if (style.Button && style.Button->Focused()) paintFocusOutline(ctx, d.Size);
  return d;
}

// Draws four bars just inside the box, so gaining focus never changes a widget's size. The
// thickness is capped by both sides: a box of 40 by 1 gets bars 1 pixel thick, not ones that spill
// over its edge.
void paintFocusOutline(Context& ctx, Point size) {
  if (size.X < 1 || size.Y < 1) return;
  // At least a pixel, so focus stays visible at any density.
  const int w = std::min({std::max(1, ctx.Dp(2)), size.X, size.Y});
  gui::Ops& ops = *ctx.Ops;
  gui::FillShape(ops, Accent, gui::RectShape(gui::Rect{{0, 0}, {size.X, w}}));
  gui::FillShape(ops, Accent, gui::RectShape(gui::Rect{{0, size.Y - w}, {size.X, size.Y}}));
  gui::FillShape(ops, Accent, gui::RectShape(gui::Rect{{0, 0}, {w, size.Y}}));
  gui::FillShape(ops, Accent, gui::RectShape(gui::Rect{{size.X - w, 0}, {size.X, size.Y}}));
}

// Gives content a target of at least 44 by 44 dp, the hand cursor, the press shift and the focus
// outline. It only reads the clickable, so the caller has to run Update and wrap this in
// Clickable::Layout, as customButton and the link buttons do.
Dimensions PointerClickable(Context& ctx, const gui::Clickable& c, WidgetRef content) {
  Context k = ctx;
  const int min = k.Dp(44);
  k.Constraints.Min = {std::max(k.Constraints.Min.X, min), std::max(k.Constraints.Min.Y, min)};
  k.Constraints = k.Constraints.Normalized();
  gui::Macro m = ctx.Ops->Record();
  // Pressed content is drawn one pixel lower. The cursor area and the outline are placed from the
  // size alone and do not move with it.
  Dimensions d = c.Pressed() ? gui::AtOffset(k, {0, 1}, content) : content(k);
  gui::CallOp call = m.Stop();
  withHandCursor(ctx, d.Size, call);
  if (c.Focused()) paintFocusOutline(ctx, d.Size);
  return d;
}

// For larger surfaces that act as a button: it sets the role and the 44 dp minimum and outlines
// focus, but adds no cursor area, press shift or decoration. The description is left empty, so the
// content has to supply any text.
Dimensions SurfaceClickable(Context& ctx, gui::Clickable& c, WidgetRef content) {
  c.Update(ctx);
  auto inner = [&](Context& k) {
    gui::Semantics(*k.Ops, gui::Role::kButton, "");
    const int min = k.Dp(44);
    k.Constraints.Min = {std::max(k.Constraints.Min.X, min), std::max(k.Constraints.Min.Y, min)};
    k.Constraints = k.Constraints.Normalized();
    Dimensions d = content(k);
    if (c.Focused()) paintFocusOutline(k, d.Size);
    return d;
  };
  return c.Layout(ctx, inner);
}

Dimensions compactActionLabel(Context& ctx, WidgetRef content) {
  Context k = ctx;
  // This replaces the caller's minimum height instead of raising it, and is capped by the space
  // there is: at one pixel per dp a maximum of 30 gives 30, not 44.
  k.Constraints.Min.Y = std::min(k.Dp(44), k.Constraints.Max.Y);
  k.Constraints = k.Constraints.Normalized();
  return gui::Inset{0, 14, 0, 14}.Layout(
      k, [&](Context& s) { return Stack{Direction::kCenter}.Layout(s, {gui::Stacked(content)}); });
}

Dimensions PrimaryButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label) {
  return ButtonWithCursor(ctx,
                          kitStyle(th, c, label, Accent, White, kWeightSemibold, 15, 10, 14, 28));
}
Dimensions DangerButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label) {
  return ButtonWithCursor(ctx,
                          kitStyle(th, c, label, Danger, White, kWeightSemibold, 15, 10, 14, 28));
}
// Keeps a button's width steady while its label changes, by making it at least as wide as the
// widest of labels. With widths of 80 and 120 the button is 120 wide whichever is shown. A label
// missing from the list can still widen it, as only the minimum is set.
Dimensions SteadyButton(Context& ctx, const Theme& th, ButtonLayout button, gui::Clickable& c,
                        std::string_view label, std::initializer_list<std::string_view> labels) {
  int widest = 0;
  {
    Context m = ctx.Disabled();
    // The measuring pass gets its own clickable, so the real one is not laid out several times in
    // a frame and keeps its state.
    gui::Clickable standIn;
    gui::Macro rec = m.Ops->Record();
    for (std::string_view l : labels) widest = std::max(widest, button(m, th, standIn, l).Size.X);
    // Never called: the measure leaves no trace in the frame.
    rec.Stop();
  }
  Context k = ctx;
  // Capped at the maximum, so a long label cannot ask for more width than the parent offers. An
  // empty list leaves the minimum as it was.
  k.Constraints.Min.X = std::max(k.Constraints.Min.X, std::min(widest, k.Constraints.Max.X));
  return button(k, th, c, label);
}
Dimensions GhostButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label) {
  // The empty background has alpha 0, so no fill is painted and just the hover and press wash
  // shows behind the text.
  return ButtonWithCursor(ctx,
                          kitStyle(th, c, label, Color{}, Accent, kWeightSemibold, 14, 10, 10, 20));
}
Dimensions PillButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label) {
  return ButtonWithCursor(ctx,
                          kitStyle(th, c, label, Accent, White, kWeightSemibold, 13, 8, 8, 16));
}
Dimensions PillButtonGhost(Context& ctx, const Theme& th, gui::Clickable& c,
                           std::string_view label) {
  return ButtonWithCursor(
      ctx, kitStyle(th, c, label, Color{}, TextSec(th), kWeightMedium, 13, 8, 8, 16));
}
Dimensions PillButtonOutlined(Context& ctx, const Theme& th, gui::Clickable& c,
                              std::string_view label) {
  const Palette p = PaletteFor(th);
  const Dimensions d = ButtonWithCursor(
      ctx, kitStyle(th, c, label, p.SurfaceSubtle, TextSec(th), kWeightMedium, 13, 8, 8, 16));
  // Laid over the finished button. Its radius of 8 repeats the one passed to kitStyle, and the two
  // must change together or the border leaves the corners.
  ring(ctx, d.Size, float(ctx.Dp(8)), p.Border);
  return d;
}
Dimensions SmallButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view label) {
  return ButtonWithCursor(ctx, kitStyle(th, c, label, Accent, White, kWeightMedium, 12, 6, 6, 14));
}
Dimensions SmallDangerButton(Context& ctx, const Theme& th, gui::Clickable& c,
                             std::string_view label) {
  return ButtonWithCursor(ctx, kitStyle(th, c, label, Danger, White, kWeightMedium, 12, 6, 6, 14));
}
Dimensions SmallGhostButton(Context& ctx, const Theme& th, gui::Clickable& c,
                            std::string_view label) {
  return ButtonWithCursor(ctx,
                          kitStyle(th, c, label, Color{}, Accent, kWeightMedium, 12, 6, 6, 14));
}

Dimensions SecondaryButton(Context& ctx, const Theme& th, gui::Clickable& c,
                           std::string_view label) {
  // customButton does not call Update itself, so its callers do it first.
  c.Update(ctx);
  const gui::TextStyle st = KitStyle(th, 15, kWeightSemibold, Accent);
  auto block = [&](Context& k) {
    return gui::Inset{14, 28, 14, 28}.Layout(
        k, [&](Context& l) { return centredLabel(l, th, st, label); });
  };
  const float radius = float(ctx.Dp(10));
  // The ring is traced in pixels while customButton takes dp, hence the 10 in both places. It uses
  // the accent at alpha 77, about 30 percent.
  return customButton(ctx, c, 10, label, block, [&](Context& k, Point size) {
    ring(k, size, radius, Color{Accent.R, Accent.G, Accent.B, 77});
  });
}

Dimensions SmallSecondaryButton(Context& ctx, const Theme& th, gui::Clickable& c,
                                std::string_view label) {
  c.Update(ctx);
  const gui::TextStyle st = KitStyle(th, 12, kWeightMedium, Accent);
  auto block = [&](Context& k) {
    return compactActionLabel(k, [&](Context& l) { return KitLabel(l, th, st, label); });
  };
  const float radius = float(ctx.Dp(6));
  return customButton(ctx, c, 6, label, block, [&](Context& k, Point size) {
    ring(k, size, radius, Color{Accent.R, Accent.G, Accent.B, 77});
  });
}

Dimensions SmallOutlineButton(Context& ctx, const Theme& th, gui::Clickable& c,
                              std::string_view label, Color color) {
  c.Update(ctx);
  const bool hovered = c.Hovered();
  const gui::TextStyle st = KitStyle(th, 12, kWeightMedium, color);
  auto block = [&](Context& k) {
    return compactActionLabel(k, [&](Context& l) { return KitLabel(l, th, st, label); });
  };
  const float radius = float(ctx.Dp(6));
  return customButton(ctx, c, 6, label, block, [&](Context& k, Point size) {
    // The tint is inset by one pixel to stay inside the ring, and the size check makes sure
    // something is left after that inset.
    if (hovered && size.X > 2 && size.Y > 2) {
      gui::RectF inner{{1, 1}, {float(size.X) - 1, float(size.Y) - 1}};
      gui::FillShape(*k.Ops, MulAlpha(color, 13),
                     gui::RoundedRectShape(inner, std::max(0.0f, radius - 1)));
    }
    // The outline goes from alpha 153, which is 60 percent, to solid on hover.
    ring(k, size, radius, Color{color.R, color.G, color.B, std::uint8_t(hovered ? 255 : 153)});
  });
}

Dimensions DismissButton(Context& ctx, const Theme& th, gui::Clickable& c,
                         std::string_view description, bool danger) {
  c.Update(ctx);
  const Palette pal = PaletteFor(th);
  // The danger colour appears on hover only. Keyboard focus strengthens the disc but leaves the
  // glyph in the secondary text colour.
  const Color glyph = danger && c.Hovered() ? Danger : pal.TextSecondary;
  const Color disc =
      c.Hovered() || c.Focused() ? MulAlpha(glyph, 28) : MulAlpha(pal.TextDisabled, 12);
  auto square = [&](Context& k) {
    const int s = k.Dp(44);
    Context f = k;
    // The square is 44 dp where the constraints allow it. At one pixel per dp the 36 disc then
    // starts at 4 and the 20 glyph at 12, both centred on the same point.
    f.Constraints = gui::Constraints::Exact(k.Constraints.Constrain({s, s}));
    const Point size = f.Constraints.Min;
    const int d = f.Dp(36);
    const Point at = gui::AlignIn(Direction::kCenter, {d, d}, size);
    gui::FillShape(*f.Ops, disc,
                   gui::EllipseShape(gui::ToRectF(gui::Rect{at, {at.X + d, at.Y + d}})));
    const int g = f.Dp(20);
    gui::AtOffset(f, gui::AlignIn(Direction::kCenter, {g, g}, size),
                  [&](Context& i) { return LayoutIcon(i, IconClose, glyph, 20); });
    return Dimensions{size};
  };
  // The radius of 22 is half of 44, which makes the hover decoration round. The background layer
  // is empty because square paints the disc itself.
  return customButton(ctx, c, 22, description, square, [](Context&, Point) {});
}

Dimensions StatusBadge(Context& ctx, const Theme& th, std::string_view label, Color fill) {
  const gui::TextStyle st = KitStyle(th, th.TextSize * 12 / 16, kWeightRegular, White);
  // The fill is listed first and so lies beneath, and it takes its size from the label with its
  // insets.
  return Stack{Direction::kCenter}.Layout(
      ctx, {gui::Expanded([&](Context& k) { return gui::FillMinRounded(k, fill, 12); }),
            gui::Stacked([&](Context& k) {
              return gui::Inset{3, 10, 3, 10}.Layout(
                  k, [&](Context& l) { return KitLabel(l, th, st, label); });
            })});
}

Dimensions UnreadBadge(Context& ctx, const Theme& th, int count) {
  // Nothing unread takes no space at all, so a row holding the badge closes up.
  if (count <= 0) return {};
  // 99 is written out, 100 and above become "99+", which bounds the badge's width.
  const std::string text = count < 100 ? std::to_string(count) : std::string("99+");
  const gui::TextStyle st = KitStyle(th, th.TextSize * 12 / 16, kWeightSemibold, White);
  auto row = [&](Context& k) {
    return gui::Inset{3, 10, 3, 8}.Layout(k, [&](Context& l) {
      return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(
          l, {gui::Rigid([&](Context& i) { return LayoutIcon(i, IconChatBubble, White, 13); }),
              gui::Rigid(gui::Spacer{4, 0}),
              gui::Rigid([&](Context& t) { return KitLabel(t, th, st, text); })});
    });
  };
  return Stack{Direction::kCenter}.Layout(
      ctx, {gui::Expanded([&](Context& k) { return gui::FillMinRounded(k, Accent, 12); }),
            gui::Stacked(row)});
}

Dimensions ConnectionBadge(Context& ctx, const Theme& th, bool online) {
  const gui::TextStyle st = KitStyle(th, th.TextSize * 12 / 16, kWeightRegular, TextSec(th));
  return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid([&](Context& k) { return StatusDot(k, online ? Success : Warning, 8); }),
            gui::Rigid(gui::Spacer{6, 0}), gui::Rigid([&](Context& k) {
              return KitLabel(k, th, st, online ? "Connected" : "Offline");
            })});
}

Dimensions StatusDot(Context& ctx, Color color, float diameterDp) {
  // A diameter that rounds down to nothing yields an empty size. Otherwise a radius of half the
  // side turns the rounded square into a dot: 8 pixels get a radius of 4.
  const int d = std::max(0, ctx.Dp(diameterDp));
  if (d == 0) return {};
  gui::FillShape(*ctx.Ops, color, gui::RoundedRectShape(gui::RectOfSize({d, d}), float(d / 2)));
  return {{d, d}, 0};
}

Dimensions SelectionMark(Context& ctx) {
  // The mark ignores the constraints and is always 24 dp. The 16 dp check sits 4 dp in from the
  // edges.
  const int s = ctx.Dp(24);
  gui::FillShape(*ctx.Ops, Accent, gui::EllipseShape(gui::RectOfSize({s, s})));
  const int g = ctx.Dp(16);
  Context k = ctx;
  gui::AtOffset(k, gui::AlignIn(Direction::kCenter, {g, g}, {s, s}),
                [&](Context& i) { return LayoutIcon(i, IconCheck, White, 16); });
  return {{s, s}, 0};
}

Dimensions LinkButton(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view text) {
  c.Update(ctx);
  const gui::TextStyle st = KitStyle(th, 14, kWeightMedium, Accent);
  // PointerClickable makes the target at least 44 dp high. The column centres the text in it, and
  // the underline stays with the text instead of dropping to the target's bottom.
  auto column = [&](Context& k) {
    return Flex{Axis::kVertical, gui::Spacing::kCenter, Alignment::kMiddle}.Layout(
        k, {gui::Rigid([&](Context& l) { return underlined(l, th, st, text); })});
  };
  auto content = [&](Context& k) { return PointerClickable(k, c, column); };
  return c.Layout(ctx, content, text, gui::Role::kLink);
}

Dimensions LinkButtonWithArrow(Context& ctx, const Theme& th, gui::Clickable& c,
                               std::string_view text) {
  // The arrow becomes part of the text, so it is underlined and included in the description too.
  const std::string withArrow = std::string(text) + " \u2192";
  return LinkButton(ctx, th, c, withArrow);
}

Dimensions LinkButtonDual(Context& ctx, const Theme& th, gui::Clickable& c, std::string_view lead,
                          std::string_view link) {
  c.Update(ctx);
  // The gap belongs to the lead, which keeps the underline from starting before the link's first
  // letter.
  const std::string leadText = std::string(lead) + " ";
  const gui::TextStyle leadStyle = KitStyle(th, 14, kWeightRegular, TextSec(th));
  const gui::TextStyle linkStyle = KitStyle(th, 14, kWeightSemibold, Accent);
  auto row = [&](Context& k) {
    return Flex{Axis::kHorizontal, gui::Spacing::kCenter, Alignment::kMiddle}.Layout(
        k, {gui::Rigid([&](Context& l) {
              Context z = l;
              z.Constraints.Min = {0, 0};
              return KitLabel(z, th, leadStyle, leadText);
            }),
            gui::Rigid([&](Context& l) { return underlined(l, th, linkStyle, link); })});
  };
  auto content = [&](Context& k) { return PointerClickable(k, c, row); };
  // Both parts form one target and one description: "New here?" and "Sign up" become "New here?
  // Sign up".
  const std::string description = leadText + std::string(link);
  return c.Layout(ctx, content, description, gui::Role::kLink);
}

// Tooltip runs this twice, once to measure and once to draw, so its size must depend on nothing
// but the text, theme and constraints.
Dimensions tooltipChip(Context& ctx, const Theme& th, std::string_view text) {
  const gui::TextStyle st = KitStyle(th, th.TextSize * 12 / 16, kWeightMedium, kChipText);
  return Stack{Direction::kNW}.Layout(
      ctx, {gui::Expanded([&](Context& k) { return gui::FillMinRounded(k, kChipBg, 8); }),
            gui::Stacked([&](Context& k) {
              return gui::Inset{7, 11, 7, 11}.Layout(
                  k, [&](Context& l) { return KitLabel(l, th, st, text); });
            })});
}

// Shows a chip to the right of an anchor whose size the caller passes in, with the origin at the
// anchor's top left. It returns no size, so a tooltip never shifts the layout.
void Tooltip(Context& ctx, const Theme& th, bool visible, Dimensions anchor,
             std::string_view text) {
  if (!visible || text.empty()) return;
  const gui::Constraints chip{{0, 0}, {ctx.Dp(280), ctx.Dp(96)}};
  // The measuring pass: recorded, never called, and disabled so that it
  // reads no input and asks for no frame.
  Context measure = ctx.Disabled();
  measure.Constraints = chip;
  gui::Macro probe = ctx.Ops->Record();
  const int h = tooltipChip(measure, th, text).Size.Y;
  probe.Stop();

  Context real = ctx;
  real.Constraints = chip;
  gui::Macro m = ctx.Ops->Record();
  // Starts 10 dp past the anchor and centres vertically: an anchor 44 high and a chip 30 high give
  // an offset of 7. A chip taller than the anchor gets a negative offset and sticks out above and
  // below.
  gui::AtOffset(real, {anchor.Size.X + ctx.Dp(10), (anchor.Size.Y - h) / 2},
                [&](Context& k) { return tooltipChip(k, th, text); });
  // Deferred drawing comes after the rest of the frame, so widgets laid out later do not cover the
  // chip.
  gui::Defer(*ctx.Ops, m.Stop());
}

}  // namespace viza::ui::components
