/*
 * Builds the page-level pieces of the UI as free functions that lay out one frame and return the
 * size taken. Each takes a context whose constraints bound it, adjusts a copy where a child needs
 * other limits, and appends paint operations to the shared `Ops` list, so call order is paint
 * order. Small helpers for text faces, outlined panels and flex rows or columns carry the styling,
 * and larger pieces nest smaller ones: a scaffold holds a header, which holds a kicker. The
 * checkout bar differs in that it first measures itself off screen and then picks one of two
 * arrangements.
 */
#include "internal/ui/components/cards.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace viza::ui::components {
namespace {

using gui::Alignment;
using gui::Axis;
using gui::Direction;
using gui::Flex;
using gui::FlexChild;
using gui::Point;
using gui::Spacing;

// In dp; Card and ToneSurface convert it to pixels for the frame before drawing.
constexpr float kCardRadius = 14;
// Gaps kept alive for the children lists built across statements.
const gui::Spacer kGapH12{12, 0};
const gui::Spacer kGapH16{16, 0};
const gui::Spacer kGapH8{8, 0};
const gui::Spacer kGapV16{0, 16};
const gui::Spacer kGapV2{0, 2};
const gui::Spacer kGapV5{0, 5};
const gui::Spacer kGapV6{0, 6};
const gui::Spacer kGapV8{0, 8};

// Builds a style from an explicit face and size, with no theme lookup. Callers that want the size
// to follow the theme pass `caption`, `body`, `smallHeading` or `display`; a literal such as 26
// stays fixed when the theme's text size changes.
gui::TextStyle faced(std::string_view face, float sizeSp, int weight, Color color,
                     gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle s;
  s.Typeface = std::string(face);
  s.Weight = weight;
  s.Size = sizeSp;
  s.Color = color;
  s.Alignment = align;
  return s;
}

// These sizes are ratios to a 16-unit base: with TextSize 16 a caption is 12, and with TextSize 20
// it is 20 * 12 / 16 = 15.
float caption(const Theme& th) { return th.TextSize * 12 / 16; }
float body(const Theme& th) { return th.TextSize * 14 / 16; }
float smallHeading(const Theme& th) { return th.TextSize * 20 / 16; }
float display(const Theme& th) { return th.TextSize * 48 / 16; }

// A rounded rectangle of `size` in `outer`, and inside it, 1 px in, `inner`:
// a 1-px outline around a fill.
void outlinedPanel(Context& ctx, Point size, float radius, Color outer, Color inner) {
  if (size.X <= 0 || size.Y <= 0) return;
  gui::FillShape(*ctx.Ops, outer, gui::RoundedRectShape(gui::RectOfSize(size), radius));
  // At 2 px or less on a side the 1-px inset would leave nothing inside, so the outer colour alone
  // is drawn.
  if (size.X > 2 && size.Y > 2) {
    gui::RectF in{{1, 1}, {float(size.X) - 1, float(size.Y) - 1}};
    // The inner corner loses the same 1 px as the sides, which keeps the outline even round the
    // bend: radius 14 outside gives 13 inside. The clamp keeps a radius below 1 from going
    // negative.
    gui::FillShape(*ctx.Ops, inner, gui::RoundedRectShape(in, std::max(0.0f, radius - 1)));
  }
}

// Lays out `w` with its minimum width raised to the maximum. The change is made on a copy, so the
// caller's own constraints stay as they were.
Dimensions fullWidth(Context& ctx, WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  k.Constraints = k.Constraints.Normalized();
  return w(k);
}

// Stacks children from the top. `align` places them across the width, against the start edge
// unless told otherwise.
Dimensions column(Context& ctx, const std::vector<FlexChild>& kids,
                  Alignment align = Alignment::kStart) {
  return Flex{Axis::kVertical, Spacing::kStart, align}.Layout(ctx, kids);
}

// Places children from left to right, centred on one another's height by default; PageHeader
// passes `kEnd` to line up bottoms instead.
Dimensions row(Context& ctx, const std::vector<FlexChild>& kids,
               Alignment align = Alignment::kMiddle) {
  return Flex{Axis::kHorizontal, Spacing::kStart, align}.Layout(ctx, kids);
}

}  // namespace

Color CardBg(const Theme& th) { return PaletteFor(th).SurfaceElevated; }
Color CardBorderColor(const Theme& th) { return PaletteFor(th).Border; }
Color cardShadow(const Theme& th) { return PaletteFor(th).ShadowColor; }

// The panel has to lie under the content but takes its size from it, so the content is recorded
// first, the fills are drawn, and the recording is replayed over them.
Dimensions Card(Context& ctx, const Theme& th, WidgetRef content) {
  Context k = ctx;
  // With the minimum cleared the body shrinks to its content plus 24 dp a side; the parent's
  // minimum comes back only in the returned size.
  k.Constraints.Min = {0, 0};
  gui::Macro m = ctx.Ops->Record();
  const Point bodySize = gui::Inset::Uniform(24).Layout(k, content).Size;
  gui::CallOp call = m.Stop();
  if (bodySize.X > 0 && bodySize.Y > 0) {
    const float radius = float(ctx.Dp(kCardRadius));
    const float drop = float(ctx.Dp(3));
    gui::RectF shadow = gui::RectOfSize(bodySize);
    // Both edges move, so the shadow keeps the body's height and shows only as a strip below it.
    // For a 48-px body at 1 px per dp it covers y 3 to 51, and the panel drawn next hides 3 to 48.
    // The strip is not added to the reported size.
    shadow.Min.Y += drop;
    shadow.Max.Y += drop;
    gui::FillShape(*ctx.Ops, cardShadow(th), gui::RoundedRectShape(shadow, radius));
    outlinedPanel(ctx, bodySize, radius, CardBorderColor(th), CardBg(th));
  }
  // Replayed after the fills; any earlier and the panel would cover the content.
  call.Add(*ctx.Ops);
  return {ctx.Constraints.Normalized().Constrain(bodySize), 0};
}

Dimensions StatCard(Context& ctx, const Theme& th, std::string_view value, std::string_view label,
                    bool fillWidth) {
  gui::TextStyle valueStyle = faced(gui::kDisplayFace, display(th), kWeightSemibold, Accent);
  gui::TextStyle labelStyle = KitStyle(th, caption(th), kWeightRegular, TextSec(th));
  // Centring within the text goes together with the stretched width in `text` below: without a
  // minimum width, a short string has no spare room to be centred in.
  if (fillWidth) valueStyle.Alignment = labelStyle.Alignment = gui::TextAlign::kMiddle;
  auto text = [&](Context& l, const gui::TextStyle& st, std::string_view s) {
    if (fillWidth) l.Constraints.Min.X = l.Constraints.Max.X;
    return KitLabel(l, th, st, s);
  };
  // The column centres the narrower of the two lines on the wider one, which is what lines them up
  // when `fillWidth` is false.
  auto content = [&](Context& k) {
    return column(k,
                  {gui::Rigid([&](Context& l) { return text(l, valueStyle, value); }),
                   gui::Rigid(gui::Spacer{0, 4}),
                   gui::Rigid([&](Context& l) { return text(l, labelStyle, label); })},
                  Alignment::kMiddle);
  };
  return Card(ctx, th, content);
}

Dimensions Divider(Context& ctx, const Theme& th) {
  // Takes the maximum width and ignores the minimum. Negative inputs become 0, and an empty rule
  // is reported but not painted.
  const Point size{std::max(0, ctx.Constraints.Max.X), std::max(0, ctx.Dp(1))};
  if (size.X > 0 && size.Y > 0)
    gui::FillShape(*ctx.Ops, DividerColor(th), gui::RectShape(gui::Rect{{0, 0}, size}));
  return {size, 0};
}

// The 8 dp under the rule belongs to the header's own size, so callers need not add a gap before
// what follows.
Dimensions SectionHeader(Context& ctx, const Theme& th, std::string_view title) {
  const gui::TextStyle st = KitStyle(th, caption(th), kWeightSemibold, TextSec(th));
  return column(
      ctx, {gui::Rigid([&](Context& l) { return KitLabel(l, th, st, title); }),
            gui::Rigid(gui::Spacer{0, 4}), gui::Rigid([&](Context& l) { return Divider(l, th); }),
            gui::Rigid(gui::Spacer{0, 8})});
}

Dimensions ContentColumn(Context& ctx, float maxWidthDp, WidgetRef content) {
  Context k = ctx;
  // With 1200 px available and a cap of 960 dp at 1 px per dp the content gets 960; with 800
  // available it gets 800. A negative cap counts as 0.
  k.Constraints.Max.X = std::min(k.Constraints.Max.X, std::max(0, k.Dp(maxWidthDp)));
  // Minimum equals maximum, so content that honours its minimum fills the column and does not
  // shrink to its text.
  k.Constraints.Min.X = k.Constraints.Max.X;
  k.Constraints = k.Constraints.Normalized();
  return content(k);
}

Dimensions Kicker(Context& ctx, const Theme& th, std::string_view text) {
  const gui::TextStyle st = faced(gui::kMonoFace, 11, kWeightSemibold, TextTer(th));
  // The bar has a fixed size of 18 by 2 dp whatever its constraints say; the row's middle
  // alignment sets it at half the text's height.
  auto bar = [&](Context& k) {
    const Point size{k.Dp(18), k.Dp(2)};
    gui::FillShape(*k.Ops, Magenta, gui::RectShape(gui::Rect{{0, 0}, size}));
    return Dimensions{size};
  };
  return row(ctx, {gui::Rigid(bar), gui::Rigid(gui::Spacer{8, 0}),
                   gui::Rigid([&](Context& l) { return KitLabel(l, th, st, text); })});
}

Dimensions PageHeader(Context& ctx, const Theme& th, std::string_view kicker,
                      std::string_view title, std::string_view description, OptWidget actions) {
  const gui::TextStyle titleStyle = faced(gui::kDisplayFace, 26, kWeightExtraBold, th.Fg);
  const gui::TextStyle descStyle = faced(gui::kBodyFace, body(th), kWeightRegular, TextSec(th));
  auto texts = [&](Context& k) {
    // The children are collected over several statements, so the widgets they refer to are named
    // locals that last until the column is laid out.
    std::vector<FlexChild> kids;
    auto kick = [&](Context& l) { return Kicker(l, th, kicker); };
    auto titleW = [&](Context& l) { return KitLabel(l, th, titleStyle, title); };
    auto descW = [&](Context& l) { return KitLabel(l, th, descStyle, description); };
    if (!kicker.empty()) kids.push_back(gui::Rigid(kick));
    // Added with or without a kicker, so a title on its own still starts 6 dp down.
    kids.push_back(gui::Rigid(kGapV6));
    kids.push_back(gui::Rigid(titleW));
    if (!description.empty()) {
      kids.push_back(gui::Rigid(kGapV5));
      kids.push_back(gui::Rigid(descW));
    }
    Context z = k;
    // A minimum height handed down by the row must not stretch the text column, since its bottom
    // edge is what the row aligns with the actions.
    z.Constraints.Min.Y = 0;
    return column(z, kids);
  };
  return fullWidth(ctx, [&](Context& k) {
    // The texts are flexed and the actions rigid: the actions take their own width plus a 16-dp
    // gap, and the texts wrap in what is left.
    std::vector<FlexChild> kids{gui::Flexed(1, texts)};
    if (actions) {
      kids.push_back(gui::Rigid(kGapH16));
      kids.push_back(gui::Rigid(*actions));
    }
    return row(k, kids, Alignment::kEnd);
  });
}

Dimensions NoticeBox(Context& ctx, const Theme& th, int width, int lines,
                     std::initializer_list<Notice> shown) {
  constexpr float kLineSp = 19;  // a 14-sp line with its leading
  // The height follows from `lines` alone: 3 lines are 57 sp, whichever notices have text.
  const Point size{width, ctx.Sp(float(lines) * kLineSp)};
  Context box = ctx;
  // Minimum and maximum width are both `width`, which gives end-aligned text a right edge to sit
  // against.
  box.Constraints = {{width, 0}, size};
  // Keeps a notice taller than estimated from painting outside the box. The clip stays in force
  // until the Pop after the loop, so an early return between the two would leave it on the stack.
  gui::OpStack clip = gui::PushClip(*ctx.Ops, gui::RectShape(gui::RectOfSize(size)));
  int left = lines;
  int y = 0;
  for (const Notice& n : shown) {
    // Empty notices use up no line. Once the lines are gone the remaining notices are dropped,
    // which makes the order of `shown` their priority.
    if (n.Text.empty() || left <= 0) continue;
    gui::TextStyle st = KitStyle(th, 14, kWeightRegular, n.Color, gui::TextAlign::kEnd);
    st.MaxLines = left;
    Context line = box;
    line.Constraints.Max.Y = std::max(0, size.Y - y);
    const Dimensions d =
        gui::AtOffset(line, {0, y}, [&](Context& k) { return KitLabel(k, th, st, n.Text); });
    y += d.Size.Y;
    // Turns the measured height back into a line count by rounding: at 1 px per sp, 38 px is 2
    // lines and 17 px (0.89) is 1. Counting at least 1 means a drawn notice uses up some of the
    // budget.
    left -= std::max(1, int(std::lround(float(d.Size.Y) / float(ctx.Sp(kLineSp)))));
  }
  clip.Pop();
  return {size, 0};
}

Dimensions PageScaffold(Context& ctx, const Theme& th, std::string_view kicker,
                        std::string_view title, std::string_view description, OptWidget actions,
                        WidgetRef body) {
  auto header = [&](Context& k) { return PageHeader(k, th, kicker, title, description, actions); };
  // The header and the gap are rigid and are measured first; the flexed body is given the height
  // they leave.
  return column(ctx, {gui::Rigid(header), gui::Rigid(gui::Spacer{0, 20}), gui::Flexed(1, body)});
}

Color ToneForeground(const Theme& th, StatusTone tone) { return semanticFor(th, tone).Text; }

Dimensions ToneSurface(Context& ctx, const Theme& th, StatusTone tone, WidgetRef content) {
  const ToneColors colors = semanticFor(th, tone);
  return fullWidth(ctx, [&](Context& k) {
    const float radius = float(k.Dp(kCardRadius));
    // Sized by its minimum constraint, which Background sets to the size of the inset content, so
    // the panel fits content whose height is not known beforehand.
    auto bg = [&](Context& b) {
      outlinedPanel(b, b.Constraints.Min, radius, colors.Border, colors.Fill);
      return Dimensions{b.Constraints.Min};
    };
    // 12 dp above and below, 14 dp at the sides: content in a 500-dp surface has 472 dp to use.
    auto inset = [&](Context& c) { return gui::Inset{12, 14, 12, 14}.Layout(c, content); };
    return gui::Background(k, bg, inset);
  });
}

Dimensions StatusBanner(Context& ctx, const Theme& th, StatusTone tone, std::string_view title,
                        std::string_view message, OptWidget action) {
  const gui::TextStyle titleStyle =
      KitStyle(th, body(th), kWeightSemibold, ToneForeground(th, tone));
  const gui::TextStyle msgStyle = KitStyle(th, caption(th), kWeightRegular, TextSec(th));
  auto texts = [&](Context& k) {
    std::vector<FlexChild> kids;
    auto titleW = [&](Context& l) { return KitLabel(l, th, titleStyle, title); };
    auto msgW = [&](Context& l) { return KitLabel(l, th, msgStyle, message); };
    kids.push_back(gui::Rigid(titleW));
    // The gap is added together with the message, so a banner without one is just its title plus
    // the insets.
    if (!message.empty()) {
      kids.push_back(gui::Rigid(kGapV2));
      kids.push_back(gui::Rigid(msgW));
    }
    return column(k, kids);
  };
  auto content = [&](Context& k) {
    // The text column takes the width the action leaves; with no action it has the whole row.
    std::vector<FlexChild> kids{gui::Flexed(1, texts)};
    if (action) {
      kids.push_back(gui::Rigid(kGapH12));
      kids.push_back(gui::Rigid(*action));
    }
    return row(k, kids);
  };
  return ToneSurface(ctx, th, tone, content);
}

Dimensions EmptyState(Context& ctx, const Theme& th, std::string_view title,
                      std::string_view bodyText, OptWidget action) {
  const gui::TextStyle titleStyle =
      faced(gui::kDisplayFace, smallHeading(th), kWeightBold, th.Fg, gui::TextAlign::kMiddle);
  const gui::TextStyle bodyStyle =
      KitStyle(th, body(th), kWeightRegular, TextSec(th), gui::TextAlign::kMiddle);
  auto block = [&](Context& k) {
    std::vector<FlexChild> kids;
    auto titleW = [&](Context& l) { return KitLabel(l, th, titleStyle, title); };
    auto bodyW = [&](Context& l) { return KitLabel(l, th, bodyStyle, bodyText); };
    kids.push_back(gui::Rigid(titleW));
    if (!bodyText.empty()) {
      kids.push_back(gui::Rigid(kGapV5));
      kids.push_back(gui::Rigid(bodyW));
    }
    if (action) {
      kids.push_back(gui::Rigid(kGapV16));
      kids.push_back(gui::Rigid(*action));
    }
    // Centres the children on one another only; centring the block across the page is left to the
    // stack below.
    return column(k, kids, Alignment::kMiddle);
  };
  return fullWidth(
      ctx, [&](Context& k) { return gui::Stack{Direction::kN}.Layout(k, {gui::Stacked(block)}); });
}

// Shared by both arrangements of the bar. totalFitsBeside measures the amount with a copy of
// `totalStyle`, so a change of face, size or weight here has to be made there too.
Dimensions actionTotal(Context& ctx, const Theme& th, const ActionBarSpec& spec) {
  const gui::TextStyle labelStyle = faced(gui::kMonoFace, caption(th), kWeightRegular, TextTer(th));
  const gui::TextStyle totalStyle = faced(gui::kMonoFace, smallHeading(th), kWeightBold, th.Fg);
  return column(
      ctx, {gui::Rigid([&](Context& l) { return KitLabel(l, th, labelStyle, spec.TotalLabel); }),
            gui::Rigid([&](Context& l) { return KitLabel(l, th, totalStyle, spec.Total); })});
}

Dimensions compactActionBar(Context& ctx, const Theme& th, const ActionBarSpec& spec) {
  auto total = [&](Context& k) { return actionTotal(k, th, spec); };
  // The button lambdas dereference their clickable, so a lambda may become a child only after its
  // pointer has been checked, as the conditions below do.
  auto clear = [&](Context& k) { return GhostButton(k, th, *spec.Clear, spec.ClearLabel); };
  auto park = [&](Context& k) { return SecondaryButton(k, th, *spec.Park, spec.ParkLabel); };
  auto pay = [&](Context& k) {
    Context f = k;
    // A minimum equal to the maximum makes the pay button span the bar.
    f.Constraints.Min.X = f.Constraints.Max.X;
    return PrimaryButton(f, th, *spec.Pay, spec.PayLabel);
  };
  auto buttons = [&](Context& k) {
    std::vector<FlexChild> kids;
    if (spec.Clear) kids.push_back(gui::Rigid(clear));
    if (spec.Park) {
      // Depends on Park alone, so Park without Clear still starts 8 dp in.
      kids.push_back(gui::Rigid(kGapH8));
      kids.push_back(gui::Rigid(park));
    }
    Context z = k;
    // Lets the two buttons keep their natural width instead of inheriting the full-width minimum.
    z.Constraints.Min = {0, 0};
    return row(z, kids);
  };
  std::vector<FlexChild> kids{gui::Rigid(total)};
  if (spec.Clear || spec.Park) {
    kids.push_back(gui::Rigid(kGapV8));
    kids.push_back(gui::Rigid(buttons));
  }
  if (spec.Pay) {
    kids.push_back(gui::Rigid(kGapV8));
    kids.push_back(gui::Rigid(pay));
  }
  return column(ctx, kids);
}

namespace {
// The wide bar: the total taking what the buttons leave, or the buttons
// alone when `withTotal` is false.
Dimensions wideActionRow(Context& ctx, const Theme& th, const ActionBarSpec& spec, bool withTotal) {
  auto total = [&](Context& c) { return actionTotal(c, th, spec); };
  auto clear = [&](Context& c) {
    if (spec.ClearWidest.empty()) return GhostButton(c, th, *spec.Clear, spec.ClearLabel);
    // Both texts are passed as candidates, so the width is settled by the longer one and stays put
    // when the label changes.
    return SteadyButton(c, th, GhostButton, *spec.Clear, spec.ClearLabel,
                        {spec.ClearLabel, spec.ClearWidest});
  };
  auto park = [&](Context& c) { return SecondaryButton(c, th, *spec.Park, spec.ParkLabel); };
  auto pay = [&](Context& c) { return PrimaryButton(c, th, *spec.Pay, spec.PayLabel); };
  std::vector<FlexChild> kids;
  // Flexed, so the total takes the spare width and pushes the buttons to the right end.
  if (withTotal) kids.push_back(gui::Flexed(1, total));
  // The list order is the order on screen. Wrapping a lambda here does not call it, so an absent
  // button's null pointer is never dereferenced.
  for (auto [present, w] : {std::pair<bool, WidgetRef>{spec.Clear != nullptr, clear},
                            std::pair<bool, WidgetRef>{spec.Park != nullptr, park},
                            std::pair<bool, WidgetRef>{spec.Pay != nullptr, pay}}) {
    if (!present) continue;
    // Each button brings the gap before it, the first included, so a measurement without the total
    // already counts the space between the total and the buttons.
    kids.push_back(gui::Rigid(kGapH8));
    kids.push_back(gui::Rigid(w));
  }
  return row(ctx, kids);
}

// Whether the total, as wide as its widest form, fits beside the buttons
// on one line: squeezed, its amount would break across two lines.
bool totalFitsBeside(Context& ctx, const Theme& th, const ActionBarSpec& spec) {
  // Measured with stand-in clickables: the real ones take their clicks in
  // the layout that is drawn, once.
  gui::Clickable clear, park, pay;
  ActionBarSpec probe = spec;
  probe.Clear = spec.Clear ? &clear : nullptr;
  probe.Park = spec.Park ? &park : nullptr;
  probe.Pay = spec.Pay ? &pay : nullptr;
  Context m = ctx;
  m.Constraints.Min = {};
  // Everything measured from here to Stop goes into a recording that is never added to the ops, so
  // none of it is painted.
  gui::Macro held = ctx.Ops->Record();
  const int buttons = wideActionRow(m, th, probe, false).Size.X;
  const gui::TextStyle totalStyle = faced(gui::kMonoFace, smallHeading(th), kWeightBold, th.Fg);
  int widest = KitLabel(m, th, totalStyle, spec.Total).Size.X;
  // An empty TotalWidest reserves nothing; otherwise the wider of the two amounts decides, so a
  // short total can already force the compact form.
  if (!spec.TotalWidest.empty()) {
    widest = std::max(widest, KitLabel(m, th, totalStyle, spec.TotalWidest).Size.X);
  }
  (void)held.Stop();
  // An exact fit counts: in a 600-px bar with 420 px of buttons and gaps, a 180-px total passes
  // and a 181-px one does not.
  return widest <= ctx.Constraints.Max.X - buttons;
}
}  // namespace

Dimensions ActionBar(Context& ctx, const Theme& th, const ActionBarSpec& spec) {
  return fullWidth(ctx, [&](Context& k) {
    // The width test comes first, so a bar under 520 dp skips the measuring pass.
    if (k.Constraints.Max.X < k.Dp(520) || !totalFitsBeside(k, th, spec)) {
      return compactActionBar(k, th, spec);
    }
    return wideActionRow(k, th, spec, true);
  });
}

}  // namespace viza::ui::components
