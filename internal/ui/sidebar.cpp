/*
 * Draws the navigation column in immediate mode and turns the state of its controls into clicks
 * for the caller. A frame runs Clicks first and then Layout, which applies the collapse button,
 * picks the expanded column or the rail and paints it over the background. ShowTable fills Items
 * from one of the stored tables; Clicks, SetBadge, Select and both item renderers then work on
 * that one vector. A recurring step is to record content into a macro, read its size, paint what
 * belongs underneath and replay it. Both layouts share the item click state, CollapseBtn and
 * ThemeToggle, and one of them runs per frame.
 */
#include "internal/ui/sidebar.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "internal/base/image/image.h"
#include "internal/ui/brand/brand.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui {
namespace {

using components::Accent;
using components::kWeightMedium;
using components::kWeightRegular;
using components::kWeightSemibold;
using components::Palette;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Inset;
using gui::Point;
using gui::Spacing;
using gui::WidgetRef;

// Insets as top/bottom/left/right, the way the layout tables read.
Inset TBLR(float t, float b, float l, float r) { return Inset{t, r, b, l}; }

// Decodes a PNG into a ready image; false when it does not decode.
bool Decode(std::string_view png, gui::ImageRef& op, Point& size) {
  // Both outputs are reset before the first exit, so a failed decode leaves a null image and width
  // 0. The layouts test that width to choose between the image and a text fallback.
  op = nullptr;
  size = {};
  if (png.empty()) return false;
  auto img = base::DecodeImage(png);
  // A decoded image without area counts as a failure too, because ScaledImage divides by the
  // width.
  if (!img.ok() || img->width <= 0 || img->height <= 0) return false;
  op = gui::MakeImage(*img);
  size = {img->width, img->height};
  return true;
}

// The same coverage in another colour.
gui::ImageRef Recolour(const gui::PremulImage& src, gui::Color c) {
  // Works on a copy: the light theme goes on drawing the source image.
  auto out = std::make_shared<gui::PremulImage>(src);
  // Pixels are four bytes with alpha last. The i + 3 test stops before an incomplete last pixel
  // and, unlike size() - 3, cannot wrap on an empty buffer.
  for (std::size_t i = 0; i + 3 < out->Pixels.size(); i += 4) {
    const unsigned a = out->Pixels[i + 3];
    // The pixels are premultiplied, so the new colour is scaled by each pixel's alpha and the
    // alpha itself stays. A red of 200 at alpha 128 is stored as 200 * 128 / 255 = 100. The alpha
    // of `c` is not used.
    out->Pixels[i + 0] = static_cast<std::uint8_t>(c.R * a / 255);
    out->Pixels[i + 1] = static_cast<std::uint8_t>(c.G * a / 255);
    out->Pixels[i + 2] = static_cast<std::uint8_t>(c.B * a / 255);
  }
  return out;
}

// An image scaled to `widthDp` with its height in proportion.
Dimensions ScaledImage(Context& ctx, const gui::ImageRef& op, Point size, float widthDp) {
  // An image that did not decode takes no room and draws nothing; the test also keeps the division
  // below from a zero width.
  if (!op || size.X <= 0) return {};
  const int w = ctx.Dp(widthDp);
  // Height follows the source's proportions, rounded to the nearest pixel: a 400 x 100 source
  // drawn 112 px wide becomes 28 px tall. The product is taken in double so that large sizes
  // cannot overflow int.
  const int h = static_cast<int>(std::lround(double(w) * size.Y / size.X));
  gui::DrawImage(*ctx.Ops, op, gui::RectF{{0, 0}, {float(w), float(h)}});
  return {{w, h}, h};
}

gui::TextStyle Style(const gui::Theme& th, float factor, int weight, gui::Color color) {
  return components::KitStyle(th, th.TextSize * factor, weight, color);
}

Dimensions Text(Context& ctx, const gui::Theme& th, const gui::TextStyle& st, std::string_view s) {
  return components::KitLabel(ctx, th, st, s);
}

// Spans the full width offered, so callers shorten the line with insets around it. The thickness
// is held at 1 px or more, or the line would vanish where 1 dp comes to less than a pixel.
Dimensions Divider(Context& ctx, gui::Color color) {
  const Point size{ctx.Constraints.Max.X, std::max(1, ctx.Dp(1))};
  gui::FillShape(*ctx.Ops, color, gui::RectShape(gui::RectOfSize(size)));
  return {size, 0};
}

// A rounded rectangle under `content`, only while `on`.
Dimensions HoverBacked(Context& ctx, bool on, gui::Color color, float minHeightDp,
                       WidgetRef content) {
  // The content is recorded rather than drawn because the backing needs its size and still has to
  // lie beneath it; the replay comes after the fill.
  gui::Macro m = ctx.Ops->Record();
  Dimensions d = content(ctx);
  gui::CallOp call = m.Stop();
  // Raises the reported height too, so the backing and the area the caller sees agree. The content
  // stays at the top of the extra space.
  d.Size.Y = std::max(d.Size.Y, ctx.Dp(minHeightDp));
  if (on) {
    gui::FillShape(*ctx.Ops, color,
                   gui::RoundedRectShape(gui::RectOfSize(d.Size), float(ctx.Dp(14))));
  }
  call.Add(*ctx.Ops);
  return d;
}

// A control on `c`: the hand cursor and touch size of the kit, inside the
// toolkit's clickable surface with its hover shade and ripple.
Dimensions PointerControl(Context& ctx, gui::Clickable& c, std::string_view description,
                          WidgetRef content) {
  // The content at its natural size, centred down the touch target: the
  // target's minimum must not stretch it, or its items would no longer
  // centre on each other.
  auto natural = [&](Context& k) {
    const Point min = k.Constraints.Min;
    Context n = k;
    n.Constraints.Min = {0, 0};
    // Recorded because the vertical offset depends on the measured height. Content 20 px tall in a
    // 44 px minimum is moved down by (44 - 20) / 2 = 12 px, and its baseline moves by the same 12.
    // Across, the content stays at the left edge.
    gui::Macro m = k.Ops->Record();
    Dimensions d = content(n);
    gui::CallOp call = m.Stop();
    const Point size{std::max(d.Size.X, min.X), std::max(d.Size.Y, min.Y)};
    gui::OpStack at = gui::PushOffset(*k.Ops, {0, (size.Y - d.Size.Y) / 2});
    call.Add(*k.Ops);
    at.Pop();
    return Dimensions{size, d.Baseline + (size.Y - d.Size.Y) / 2};
  };
  auto body = [&](Context& k) {
    Dimensions d = components::PointerClickable(k, c, natural);
    // Drawn after the content and sized to what PointerClickable returned, so the decoration lies
    // over the whole touch target and not just over the content. Its 14 dp radius matches the one
    // in HoverBacked.
    gui::ClickableDecoration(k, c, d.Size, float(k.Dp(14)),
                             components::ButtonShade(gui::Color{0, 0, 0, 0}));
    return d;
  };
  return c.Layout(ctx, body, description);
}

// A widget laid out centred within the full width it is given.
Dimensions CentredAcross(Context& ctx, WidgetRef w) {
  // The minimum is dropped on a copy: with it, the widget could be stretched to the full width and
  // there would be nothing left to centre.
  Context k = ctx;
  k.Constraints.Min = {0, 0};
  gui::Macro m = ctx.Ops->Record();
  Dimensions d = w(k);
  gui::CallOp call = m.Stop();
  // A widget wider than the space keeps its own width, which makes the offset 0 instead of
  // negative. A 40 px widget in 64 px starts at 12.
  const int width = std::max(ctx.Constraints.Max.X, d.Size.X);
  gui::OpStack at = gui::PushOffset(*ctx.Ops, {(width - d.Size.X) / 2, 0});
  call.Add(*ctx.Ops);
  at.Pop();
  return {{width, d.Size.Y}, d.Baseline};
}

}  // namespace

// Called by both item renderers on each draw, so a glyph is decoded when its item is first drawn
// and not when the table is built. A width above 0 marks it as done, and Decode sets that width
// only on success. The dark variant is made in the same step, so the renderers can test the one
// width for both images.
void NavItem::ensureIcon() {
  if (iconSize.X > 0) return;
  if (IconData.empty()) return;
  if (!Decode(IconData, iconOp, iconSize)) return;
  iconOpDark = Recolour(*iconOp, components::DarkPalette().TextSecondary);
}

// The items are default-constructed in place and then given the table's four fields, which is why
// badge, click and motion state start afresh. IconData is copied as a view: the PNG bytes must
// outlive the items, since they are read later, at the first draw.
std::vector<NavItem> navItems(const std::vector<NavEntry>& table) {
  std::vector<NavItem> out(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    out[i].Section = table[i].Section;
    out[i].Label = table[i].Label;
    out[i].PanelID = table[i].PanelID;
    out[i].IconData = table[i].IconData;
  }
  return out;
}

// Callers take the empty string as the sign to draw no badge at all. 99 is still written out as
// "99"; 100 becomes "99+".
std::string navBadgeText(int count) {
  if (count <= 0) return {};
  if (count >= 100) return "99+";
  return std::to_string(count);
}

// The tables have to be stored before ShowTable runs, as it builds Items from them. Starting
// through ShowTable gives the first screen the same state as a later change of table.
Sidebar NewSidebar(std::string version, NavTables tables) {
  Sidebar s;
  s.tables_ = std::move(tables);
  s.ShowTable(kModeTools);
  s.Version = std::move(version);
  s.NavList.Axis = Axis::kVertical;
  s.decodeLogos(brand::WideLogoPNG(), brand::SquareMarkPNG());
  return s;
}

// The two images succeed or fail on their own. A failed one keeps width 0: the expanded header
// then writes the name as text, while the rail leaves the mark's place empty.
void Sidebar::decodeLogos(std::string_view wide, std::string_view square) {
  Decode(wide, logoOp, logoSize);
  Decode(square, iconLogoOp, iconLogoSize);
}

// Items is replaced as a whole, so references into it and the click and badge state of the old
// entries are gone afterwards; badges have to be set again. It must not be called while walking
// Items. A mode that is not checkout, the empty one included, gets the tools table.
void Sidebar::ShowTable(std::string_view mode) {
  const bool checkout = mode == kModeCheckout;
  Items = navItems(checkout ? tables_.Checkout : tables_.Tools);
  // Overrides whatever the user last chose with the collapse button.
  Collapsed = checkout;
  modeLink_ = checkout ? "Tools" : "Checkout";
  ActiveIndex = 0;
  // Both lists are reset, not just the visible one, because the user can switch between column and
  // rail without another call to ShowTable.
  NavList.ScrollTo(0);
  RailList.ScrollTo(0);
}

// Looks only in the table now shown. A count for a panel of the other table is dropped, not kept
// for later.
void Sidebar::SetBadge(std::string_view panelID, int count) {
  for (NavItem& it : Items) {
    if (it.PanelID == panelID) {
      it.Badge = count;
      return;
    }
  }
}

// The index refers to the current Items, so after a change of table the selection has to be made
// again; ShowTable itself marks entry 0.
void Sidebar::Select(std::string_view panelID) {
  for (std::size_t i = 0; i < Items.size(); ++i) {
    if (Items[i].PanelID == panelID) {
      ActiveIndex = int(i);
      return;
    }
  }
  // A screen of the other table (reached through the history): no entry
  // stays lit for a screen that is not shown.
  ActiveIndex = -1;
}

// Collects without acting, with one control left out: CollapseBtn is read in Layout, since it
// changes nothing but the sidebar's own view.
SidebarClicks Sidebar::Clicks(Context& ctx) {
  SidebarClicks c;
  for (NavItem& it : Items) {
    // Clicked is asked before the empty test on purpose: the other way round, the short circuit
    // would skip the remaining items once one was found. If two items were clicked in one frame,
    // the earlier in the table is reported.
    if (it.Click.Clicked(ctx) && c.Nav.empty()) c.Nav = it.PanelID;
  }
  c.ThemeToggle = ThemeToggle.Clicked(ctx);
  c.ModeSwitch = ModeSwitcher.Clicked(ctx);
  c.SwitchUser = SwitchUser.Clicked(ctx);
  c.SwitchStore = SwitchStore.Clicked(ctx);
  c.ChangeMode = ChangeMode.Clicked(ctx);
  // The banner is asked only after a real click, and it has the last word: ClickInstall and
  // ClickRetry decide whether the click counts in the present stage.
  c.UpdateInstall = Update.UpdateInstallBtn.Clicked(ctx) && Update.ClickInstall();
  c.UpdateRetry = Update.UpdateRetryBtn.Clicked(ctx) && Update.ClickRetry();
  return c;
}

// Draws the column or the rail into a fixed strip of the window's full height. The collapse click
// is read before the width is chosen, so the frame that sees the click already has the new width
// and the matching layout.
Dimensions Sidebar::Layout(Context& ctx, const gui::Theme& th) {
  // Its own view state; everything else the caller decides from Clicks.
  if (CollapseBtn.Clicked(ctx)) Collapsed = !Collapsed;
  const int width = ctx.Dp(Collapsed ? kSidebarCollapsedDp : kSidebarExpandedDp);
  const int height = ctx.Constraints.Max.Y;
  const Palette p = components::PaletteFor(th);

  Context k = ctx;
  // The height is fixed from both sides, which lets the flexed list in either layout take up the
  // slack and hold the footer at the bottom. The width is only capped.
  k.Constraints = {{0, height}, {width, height}};
  // Recorded first because the background takes its height from the measured content but must be
  // painted below it.
  gui::Macro m = ctx.Ops->Record();
  Dimensions d = Collapsed ? layoutCollapsed(k, th) : layoutExpanded(k, th);
  gui::CallOp content = m.Stop();
  gui::FillShape(*ctx.Ops, p.SidebarBg, gui::RectShape(gui::RectOfSize({width, d.Size.Y})));
  {
    // Keeps content that measures wider or taller than the strip from painting over the rest of
    // the window.
    gui::OpStack clip = gui::PushClip(*ctx.Ops, gui::RectShape(gui::RectOfSize({width, height})));
    content.Add(*ctx.Ops);
    clip.Pop();
  }
  // Exactly its width, whatever the content measured.
  return Dimensions{{width, height}, 0};
}

// Draws in unrounded pixels and rounds only the reported box, which is 0.6 times as wide as it is
// tall. The points are drawn in by half the stroke so that its thickness stays inside the box. For
// 12 dp with a 1.5 dp stroke at 1 px per dp, the margin is 0.75, the left-pointing line runs
// (6.45, 0.75), (0.75, 6), (6.45, 11.25), and the box is 7 x 12.
gui::Dimensions chevron(Context& ctx, float sizeDp, float strokeDp, gui::Color color, bool left) {
  const float s = ctx.Metric.PxPerDp * sizeDp;
  const float w = ctx.Metric.PxPerDp * strokeDp;
  const Point box{static_cast<int>(std::lround(0.6f * s)), static_cast<int>(std::lround(s))};
  const float mgn = w / 2;
  const float x = 0.6f * s - mgn;
  gui::Path path(*ctx.Ops);
  if (left) {
    path.MoveTo({x, mgn}).LineTo({mgn, s / 2}).LineTo({x, s - mgn});
  } else {
    path.MoveTo({mgn, mgn}).LineTo({x, s / 2}).LineTo({mgn, s - mgn});
  }
  gui::StrokeShape(*ctx.Ops, color, w, path.End());
  return {box, 0};
}

// Draws one full-width row: glyph, label and, when there is a count, a badge. `index` must be
// valid in Items. The row paints its own highlight from the motion value, either the active fill
// or the hover fill, never both.
Dimensions Sidebar::navItem(Context& ctx, const gui::Theme& th, int index) {
  NavItem& it = Items[index];
  it.ensureIcon();
  const Palette p = components::PaletteFor(th);
  const bool dark = components::IsDark(th);
  const bool active = index == ActiveIndex;
  return TBLR(0, 2, 8, 8).Layout(ctx, [&](Context& outer) {
    const int rowW = outer.Constraints.Max.X;
    auto body = [&](Context& k) {
      // Updated on each draw, for the active row too, although only the label colour and fill of
      // inactive rows use the result.
      const float h = it.Motion.Update(k, it.Click.Hovered(), it.Click.Pressed()).first;
      Context c = k;
      // Pins the width to the row's, so the flexed label fills the space and the badge ends up at
      // the right edge. The minimum height is dropped to measure the content's own height.
      c.Constraints = {{rowW, 0}, {rowW, k.Constraints.Max.Y}};
      gui::Macro m = k.Ops->Record();
      Dimensions d = TBLR(12, 12, 16, 12).Layout(c, [&](Context& r) {
        auto glyph = [&](Context& g) {
          // The same test guards both themes, as ensureIcon sets the two images together. Without
          // an image, the first character of the label stands in.
          if (it.iconSize.X > 0)
            return ScaledImage(g, dark ? it.iconOpDark : it.iconOp, it.iconSize, 20);
          return Text(g, th, Style(th, 0.875f, kWeightRegular, p.TextSecondary),
                      it.Label.substr(0, 1));
        };
        gui::TextStyle st = gui::TextStyle{
            std::string(gui::kBodyFace), active ? kWeightSemibold : kWeightMedium, th.TextSize,
            active ? p.TextPrimary : components::MixColor(p.TextSecondary, Accent, 0.72f * h)};
        // One line only, so a long label cannot make its row taller than the others.
        st.MaxLines = 1;
        auto label = [&](Context& l) { return Text(l, th, st, it.Label); };
        auto gap12 = gui::Spacer{float(12), 0};
        auto gap8 = gui::Spacer{float(8), 0};
        const std::string badge = navBadgeText(it.Badge);
        auto badgeW = [&](Context& b) { return components::StatusBadge(b, th, badge, Accent); };
        Flex row{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle};
        // Without a badge the gap before it is left out as well, which gives the label those 8 dp.
        if (badge.empty()) {
          return row.Layout(r, {gui::Rigid(glyph), gui::Rigid(gap12), gui::Flexed(1, label)});
        }
        return row.Layout(r, {gui::Rigid(glyph), gui::Rigid(gap12), gui::Flexed(1, label),
                              gui::Rigid(gap8), gui::Rigid(badgeW)});
      });
      gui::CallOp content = m.Stop();
      d.Size.X = rowW;
      // The minimum is applied before the box is built, so the fill covers the same area that is
      // returned as the row's size.
      d.Size.Y = std::max(d.Size.Y, k.Dp(44));
      const gui::RectF box = gui::RectOfSize(d.Size);
      const float radius = float(k.Dp(14));
      if (active) {
        gui::FillShape(*k.Ops, p.SidebarActive, gui::RoundedRectShape(box, radius));
        const int bw = k.Dp(3);
        const float top = float(k.Dp(10));
        // The accent bar stands 10 dp clear of both ends: in a 44 px row at 1 px per dp it runs
        // from 10 to 34.
        const float bottom = float(d.Size.Y - k.Dp(10));
        if (bottom > top) {
          gui::FillShape(
              *k.Ops, Accent,
              gui::RoundedRectShape(gui::RectF{{0, top}, {float(bw), bottom}}, float(bw / 2)));
        }
      } else if (h > 0.001f) {
        gui::FillShape(*k.Ops, components::MixColor(gui::Color{0, 0, 0, 0}, p.SidebarHover, h),
                       gui::RoundedRectShape(box, radius));
      }
      content.Add(*k.Ops);
      return d;
    };
    return components::SurfaceClickable(outer, it.Click, body);
  });
}

// The rail's version of navItem, using the same item, click and motion state. The cell has a fixed
// size, so the highlight can be painted straight away; just the glyph and the badge are recorded,
// because their sizes decide where they go. The label is not drawn, so it is passed on as the
// control's description.
Dimensions Sidebar::navItemCollapsed(Context& ctx, const gui::Theme& th, int index) {
  NavItem& it = Items[index];
  it.ensureIcon();
  const Palette p = components::PaletteFor(th);
  const bool dark = components::IsDark(th);
  const bool active = index == ActiveIndex;
  return TBLR(0, 2, 4, 4).Layout(ctx, [&](Context& outer) {
    const int cellW = outer.Constraints.Max.X;
    auto cell = [&](Context& k) {
      const float h = it.Motion.Update(k, it.Click.Hovered(), it.Click.Pressed()).first;
      const Point size{cellW, k.Dp(44)};
      const float radius = float(k.Dp(14));
      if (active) {
        gui::FillShape(*k.Ops, p.SidebarActive,
                       gui::RoundedRectShape(gui::RectOfSize(size), radius));
      } else if (h > 0.001f) {
        gui::FillShape(*k.Ops, components::MixColor(gui::Color{0, 0, 0, 0}, p.SidebarHover, h),
                       gui::RoundedRectShape(gui::RectOfSize(size), radius));
      }
      Context g = k;
      g.Constraints = {{0, 0}, size};
      gui::Macro m = k.Ops->Record();
      Dimensions gd =
          it.iconSize.X > 0
              ? ScaledImage(g, dark ? it.iconOpDark : it.iconOp, it.iconSize, 22)
              : Text(g, th,
                     Style(th, 1.0f, kWeightRegular, active ? p.TextPrimary : p.TextSecondary),
                     it.Label.substr(0, 1));
      gui::CallOp glyph = m.Stop();
      {
        gui::OpStack at =
            gui::PushOffset(*k.Ops, gui::AlignIn(gui::Direction::kCenter, gd.Size, size));
        glyph.Add(*k.Ops);
        at.Pop();
      }
      const std::string badge = navBadgeText(it.Badge);
      if (!badge.empty()) {
        gui::Macro bm = k.Ops->Record();
        Context b = k;
        b.Constraints = {{0, 0}, size};
        Dimensions bd = components::StatusBadge(b, th, badge, Accent);
        gui::CallOp call = bm.Stop();
        // Placed from the right edge inwards, 2 dp from the top and side, so a wider text grows to
        // the left. In a 56 px cell at 1 px per dp, an 18 px badge starts at 56 - 2 - 18 = 36. It
        // is drawn after the glyph and so lies over it.
        gui::OpStack at = gui::PushOffset(*k.Ops, {size.X - k.Dp(2) - bd.Size.X, k.Dp(2)});
        call.Add(*k.Ops);
        at.Pop();
      }
      return Dimensions{size, 0};
    };
    return PointerControl(outer, it.Click, it.Label, cell);
  });
}

// Defines each row of the column as a lambda and puts them together at the end, where the
// conditions decide which are shown. The lambdas capture locals by reference, so they are usable
// only until this call returns.
Dimensions Sidebar::layoutExpanded(Context& ctx, const gui::Theme& th) {
  const Palette p = components::PaletteFor(th);
  const int w = ctx.Constraints.Max.X;
  auto full = [w](Context& k) {
    k.Constraints.Min.X = 0;
    k.Constraints.Max.X = std::min(k.Constraints.Max.X, w);
  };

  auto header = [&](Context& k) {
    return TBLR(12, 12, 20, 20).Layout(k, [&](Context& r) {
      // Stretches the row to the full width; at its natural width there would be no space to set
      // between logo and connection badge.
      r.Constraints.Min.X = r.Constraints.Max.X;
      auto logo = [&](Context& l) {
        if (logoSize.X > 0) return ScaledImage(l, logoOp, logoSize, 112);
        gui::TextStyle st{std::string(gui::kDisplayFace), kWeightMedium, th.TextSize * 1.25f,
                          Accent};
        return Text(l, th, st, "Brisko Viza");
      };
      auto badge = [&](Context& b) { return components::ConnectionBadge(b, th, Connected); };
      return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
          r, {gui::Rigid(logo), gui::Rigid(badge)});
    });
  };
  auto divider = [&](Context& k) {
    return TBLR(0, 0, 20, 20).Layout(k, [&](Context& d) { return Divider(d, p.Divider); });
  };
  auto divider2 = [&](Context& k) {
    return TBLR(0, 4, 20, 20).Layout(k, [&](Context& d) { return Divider(d, p.Divider); });
  };

  auto storeRow = [&](Context& k) {
    return TBLR(8, 4, 8, 8).Layout(k, [&](Context& r) {
      const int rowW = r.Constraints.Max.X;
      auto content = [&](Context& c) {
        return HoverBacked(c, SwitchStore.Hovered(), p.SidebarHover, 0, [&](Context& h) {
          // PointerControl has removed the minimum width by now, so the row's width is set again
          // here. That makes the hover shade span the row and pushes "Change" to its right end.
          h.Constraints.Min.X = rowW;
          h.Constraints.Max.X = rowW;
          return TBLR(4, 4, 8, 8).Layout(h, [&](Context& row) {
            auto name = [&](Context& n) {
              return Text(n, th, Style(th, 0.875f, kWeightSemibold, p.TextPrimary), StoreName);
            };
            auto change = [&](Context& n) {
              return TBLR(0, 0, 4, 0).Layout(n, [&](Context& t) {
                return Text(t, th, Style(th, 0.75f, kWeightRegular, Accent), "Change");
              });
            };
            return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
                row, {gui::Flexed(1, name), gui::Rigid(change)});
          });
        });
      };
      return PointerControl(r, SwitchStore, "Change store", content);
    });
  };

  auto heading = [&](Context& k, const std::string& section) -> Dimensions {
    if (section.empty()) return {};
    std::string upper = section;
    // Goes through unsigned char because toupper is undefined for negative values other than EOF,
    // which a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return char(std::toupper(ch)); });
    gui::TextStyle st{std::string(gui::kMonoFace), kWeightSemibold, 10, p.TextTertiary};
    return TBLR(12, 4, 20, 12).Layout(k, [&](Context& t) { return Text(t, th, st, upper); });
  };
  auto element = [&](Context& k, int i) {
    auto head = [&](Context& h) {
      // A heading appears wherever the section differs from the row before: sections A, A, B give
      // headings at rows 0 and 2. The test for row 0 comes first and keeps Items[i - 1] in range.
      // A section whose rows were split up would get its heading twice.
      if (i == 0 || Items[i].Section != Items[i - 1].Section) return heading(h, Items[i].Section);
      return Dimensions{};
    };
    auto row = [&](Context& r) { return navItem(r, th, i); };
    k.Constraints.Min.X = k.Constraints.Max.X;
    // Heading and row form one list element, so element i of the list is always Items[i].
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        k, {gui::Rigid(head), gui::Rigid(row)});
  };
  auto list = [&](Context& k) {
    return TBLR(8, 0, 0, 0).Layout(k, [&](Context& l) {
      // Makes the list claim the whole space it is given, even with few entries.
      l.Constraints.Min = l.Constraints.Max;
      NavList.Axis = Axis::kVertical;
      return NavList.Layout(l, static_cast<int>(Items.size()), element);
    });
  };

  // Shared by the sign-out, mode and change-mode links. The text is both what is drawn and the
  // control's description, so the two change together.
  auto link = [&](Context& k, gui::Clickable& c, std::string_view text) {
    auto content = [&](Context& t) {
      return gui::Stack{gui::Direction::kW}.Layout(
          t, {gui::Stacked([&](Context& s) {
            return Text(s, th,
                        Style(th, 0.75f, kWeightRegular, c.Hovered() ? Accent : p.TextTertiary),
                        text);
          })});
    };
    return PointerControl(k, c, text, content);
  };

  auto collapse = [&](Context& k) {
    return TBLR(0, 8, 8, 8).Layout(k, [&](Context& r) {
      const bool hov = CollapseBtn.Hovered();
      const gui::Color col = hov ? Accent : p.TextTertiary;
      auto content = [&](Context& c) {
        // No width is set here, unlike in the store row, so the shade is only as wide as chevron
        // and text, but at least 36 dp tall.
        return HoverBacked(c, hov, p.SidebarHover, 36, [&](Context& h) {
          return TBLR(8, 8, 12, 12).Layout(h, [&](Context& row) {
            auto chev = [&](Context& x) { return chevron(x, 12, 1.5f, col, true); };
            auto gap = gui::Spacer{8, 0};
            auto text = [&](Context& t) {
              return Text(t, th, Style(th, 0.75f, kWeightRegular, col), "Collapse");
            };
            return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
                row, {gui::Rigid(chev), gui::Rigid(gap), gui::Rigid(text)});
          });
        });
      };
      return PointerControl(r, CollapseBtn, "Collapse", content);
    });
  };
  auto userName = [&](Context& k) {
    return TBLR(0, 2, 20, 20).Layout(k, [&](Context& t) {
      return Text(t, th, Style(th, 0.875f, kWeightMedium, p.TextPrimary), UserName);
    });
  };
  auto links = [&](Context& k) {
    return TBLR(0, 8, 20, 20).Layout(k, [&](Context& r) {
      auto signOut = [&](Context& c) {
        // SigningOut changes the wording alone. The link still takes clicks and Clicks still
        // reports them, so it is the caller who decides what a second one means.
        return link(c, SwitchUser, SigningOut ? "Signing out\u2026" : "Sign Out");
      };
      auto gap = gui::Spacer{16, 0};
      auto mode = [&](Context& c) { return link(c, ModeSwitcher, modeLink_); };
      Flex row{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle};
      if (!ShowSwitcher) return row.Layout(r, {gui::Rigid(signOut)});
      return row.Layout(r, {gui::Rigid(signOut), gui::Rigid(gap), gui::Rigid(mode)});
    });
  };
  auto changeMode = [&](Context& k) {
    return TBLR(0, 8, 20, 20).Layout(k, [&](Context& c) {
      return link(c, ChangeMode, "Change Mode");
    });
  };
  auto theme = [&](Context& k) {
    return TBLR(0, 8, 12, 12).Layout(k, [&](Context& r) {
      // Names the theme in use, whereas the rail's tooltip names the one a click leads to.
      const std::string label = IsDark ? "Dark Mode" : "Light Mode";
      auto content = [&](Context& c) {
        // Always on: this control keeps its backing whether hovered or not.
        return HoverBacked(c, true, p.SidebarHover, 0, [&](Context& h) {
          return TBLR(8, 8, 12, 12).Layout(h, [&](Context& row) {
            auto dot = [&](Context& x) {
              return components::StatusDot(x, IsDark ? kDarkModeDot : kLightModeDot, 8);
            };
            auto gap = gui::Spacer{8, 0};
            auto text = [&](Context& t) {
              return Text(t, th, Style(th, 0.875f, kWeightRegular, p.TextSecondary), label);
            };
            return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
                row, {gui::Rigid(dot), gui::Rigid(gap), gui::Rigid(text)});
          });
        });
      };
      return PointerControl(r, ThemeToggle, label, content);
    });
  };
  auto banner = [&](Context& k) { return layoutUpdateBanner(k, th); };
  auto version = [&](Context& k) {
    return TBLR(4, 16, 20, 20).Layout(k, [&](Context& t) {
      return Text(t, th, Style(th, 0.75f, kWeightRegular, p.TextTertiary), Version);
    });
  };

  Context k = ctx;
  full(k);
  std::vector<gui::FlexChild> rows;
  rows.push_back(gui::Rigid(header));
  rows.push_back(gui::Rigid(divider));
  if (IsLoggedIn) rows.push_back(gui::Rigid(storeRow));
  // The one flexed row: it gets the height the fixed rows leave over. Showing the banner or the
  // account rows therefore shortens the list and does not push the version off the bottom.
  rows.push_back(gui::Flexed(1, list));
  rows.push_back(gui::Rigid(collapse));
  rows.push_back(gui::Rigid(divider2));
  if (IsLoggedIn) {
    rows.push_back(gui::Rigid(userName));
    rows.push_back(gui::Rigid(links));
  }
  rows.push_back(gui::Rigid(changeMode));
  rows.push_back(gui::Rigid(theme));
  if (Update.UpdateState != UpdateBannerNone) rows.push_back(gui::Rigid(banner));
  rows.push_back(gui::Rigid(version));
  return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(k, rows);
}

// Stacks the rail from brand mark to theme dot, with the cells flexed in the middle. Account rows,
// links, version and update banner have no place here; they are reached by expanding.
Dimensions Sidebar::layoutCollapsed(Context& ctx, const gui::Theme& th) {
  const Palette p = components::PaletteFor(th);
  auto mark = [&](Context& k) {
    return TBLR(32, 12, 16, 16).Layout(k, [&](Context& m) {
      // The mark keeps its 40 dp though the insets leave less.
      Context big = m;
      big.Constraints.Max.X = std::max(big.Constraints.Max.X, m.Dp(40));
      return CentredAcross(
          big, [&](Context& c) { return ScaledImage(c, iconLogoOp, iconLogoSize, 40); });
    });
  };
  auto dot = [&](Context& k) {
    return TBLR(0, 12, 0, 0).Layout(k, [&](Context& r) {
      return CentredAcross(r, [&](Context& c) {
        ConnInfo.Update(c);
        // The dot is recorded first because the hover area around it needs its size; it is then
        // replayed inside that area.
        gui::Macro m = c.Ops->Record();
        Dimensions d = components::StatusDot(c, Connected ? kConnectedDot : kOfflineDot, 8);
        gui::CallOp call = m.Stop();
        // A hover area only: no hand cursor, and its clicks are never read.
        gui::OpStack area =
            gui::PushArea(*c.Ops, gui::Rect{{0, 0}, d.Size},
                          gui::AreaSpec{&ConnInfo, gui::kTakeHover, gui::Cursor::kDefault, {}});
        call.Add(*c.Ops);
        area.Pop();
        components::Tooltip(c, th, ConnInfo.Hovered(), d, Connected ? "Connected" : "Offline");
        return d;
      });
    });
  };
  auto divider = [&](Context& k) {
    return TBLR(0, 0, 8, 8).Layout(k, [&](Context& d) { return Divider(d, p.Divider); });
  };
  auto cell = [&](Context& x, int i) {
    // Gives the cell the full rail width, from which navItemCollapsed takes its own.
    x.Constraints.Min.X = x.Constraints.Max.X;
    return navItemCollapsed(x, th, i);
  };
  // The cells and the free space under them; the cells scroll only when
  // they do not fit.
  auto cells = [&](Context& k) {
    return TBLR(8, 0, 0, 0).Layout(k, [&](Context& c) {
      c.Constraints.Min = c.Constraints.Max;
      RailList.Axis = Axis::kVertical;
      RailList.Scrollbar = false;
      Dimensions d = RailList.Layout(c, static_cast<int>(Items.size()), cell);
      // Reports the full space whatever the list measured, so the controls below keep their place
      // with few cells too.
      d.Size = c.Constraints.Max;
      return d;
    });
  };
  // Uses the same CollapseBtn as the expanded column. Layout toggles on its click, so one button
  // serves both directions.
  auto expand = [&](Context& k) {
    return TBLR(0, 8, 0, 0).Layout(k, [&](Context& r) {
      return CentredAcross(r, [&](Context& c) {
        auto content = [&](Context& x) {
          const int s = x.Dp(40);
          const bool hov = CollapseBtn.Hovered();
          if (hov)
            gui::FillShape(*x.Ops, p.SidebarHover, gui::EllipseShape(gui::RectOfSize({s, s})));
          gui::Macro m = x.Ops->Record();
          Dimensions cd = chevron(x, 14, 1.5f, hov ? Accent : p.TextTertiary, false);
          gui::CallOp call = m.Stop();
          // The chevron's box is narrower than tall, so it is centred by its measured size: at 1
          // px per dp, a 14 dp chevron is 8 x 14 and lands at (16, 13) in the 40 px circle.
          gui::OpStack at =
              gui::PushOffset(*x.Ops, gui::AlignIn(gui::Direction::kCenter, cd.Size, {s, s}));
          call.Add(*x.Ops);
          at.Pop();
          return Dimensions{{s, s}, 0};
        };
        return PointerControl(c, CollapseBtn, "Expand", content);
      });
    });
  };
  auto themeDot = [&](Context& k) {
    return TBLR(0, 16, 0, 0).Layout(k, [&](Context& r) {
      return CentredAcross(r, [&](Context& c) {
        const std::string tip = IsDark ? "Switch to light mode" : "Switch to dark mode";
        auto content = [&](Context& x) {
          const int s = x.Dp(32);
          if (ThemeToggle.Hovered())
            gui::FillShape(*x.Ops, p.SidebarHover, gui::EllipseShape(gui::RectOfSize({s, s})));
          const int d = x.Dp(8);
          // The dot's size is known beforehand, so nothing needs recording: 8 px in 32 px starts
          // at (32 - 8) / 2 = 12 both ways.
          gui::OpStack at = gui::PushOffset(*x.Ops, {(s - d) / 2, (s - d) / 2});
          components::StatusDot(x, IsDark ? kDarkModeDot : kLightModeDot, 8);
          at.Pop();
          return Dimensions{{s, s}, 0};
        };
        Dimensions d = PointerControl(c, ThemeToggle, tip, content);
        components::Tooltip(c, th, ThemeToggle.Hovered(), d, tip);
        return d;
      });
    });
  };
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(
      k, {gui::Rigid(mark), gui::Rigid(dot), gui::Rigid(divider), gui::Flexed(1, cells),
          gui::Rigid(expand), gui::Rigid(themeDot)});
}

// Draws the banner for the current update state; layoutExpanded leaves it out when that is
// UpdateBannerNone. The copy is fetched once, so title, detail, bar and button share one colour
// and one state.
Dimensions Sidebar::layoutUpdateBanner(Context& ctx, const gui::Theme& th) {
  const Palette p = components::PaletteFor(th);
  const UpdateBannerCopy copy = Update.Copy();
  gui::Color tint = copy.Color;
  // The backing is the banner's own colour at 34 / 255, about 13 % opacity, so the title in the
  // full colour stays readable on it.
  tint.A = 34;
  return TBLR(4, 8, 12, 12).Layout(ctx, [&](Context& outer) {
    const int bw = outer.Constraints.Max.X;
    outer.Constraints.Min.X = bw;
    // Paints exactly the minimum size it is handed and reports the same, so it depends on
    // gui::Background passing the content's size as that minimum.
    auto bg = [&](Context& k) {
      gui::FillShape(*k.Ops, tint,
                     gui::RoundedRectShape(gui::RectOfSize(k.Constraints.Min), float(k.Dp(14))));
      return Dimensions{k.Constraints.Min, 0};
    };
    auto content = [&](Context& k) {
      return Inset::Uniform(12).Layout(k, [&](Context& c) {
        c.Constraints.Min.X = 0;
        // Taken after the inset, so this is the width inside the padding. The bar needs it as its
        // minimum, because the minimum was just cleared to let the texts keep their natural width.
        const int innerW = c.Constraints.Max.X;
        auto title = [&](Context& t) {
          return Text(t, th, Style(th, 0.875f, kWeightSemibold, copy.Color), copy.Title);
        };
        auto detail = [&](Context& t) {
          return TBLR(2, 0, 0, 0).Layout(t, [&](Context& x) {
            return Text(x, th, Style(th, 0.75f, kWeightRegular, p.TextSecondary), copy.Detail);
          });
        };
        auto bar = [&](Context& t) {
          return TBLR(8, 0, 0, 0).Layout(t, [&](Context& x) {
            x.Constraints.Min.X = innerW;
            return layoutUpdateProgressBar(x, copy.Color);
          });
        };
        auto button = [&](Context& t) {
          return TBLR(8, 0, 0, 0).Layout(t, [&](Context& x) {
            return layoutUpdateActionButton(x, th, copy.Color);
          });
        };
        std::vector<gui::FlexChild> rows{gui::Rigid(title)};
        if (!copy.Detail.empty()) rows.push_back(gui::Rigid(detail));
        if (Update.UpdateState == UpdateBannerDownloading) rows.push_back(gui::Rigid(bar));
        if (Update.HasButton()) rows.push_back(gui::Rigid(button));
        return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(c, rows);
      });
    };
    return gui::Background(outer, bg, content);
  });
}

// Fills the minimum width if one is set, otherwise the maximum. The track is the bar's colour at
// 51 / 255, a fifth of full opacity, painted first so that the progress lies over it.
Dimensions Sidebar::layoutUpdateProgressBar(Context& ctx, gui::Color color) {
  const int w = ctx.Constraints.Min.X >= 1 ? ctx.Constraints.Min.X : ctx.Constraints.Max.X;
  const int h = ctx.Dp(4);
  const float r = float(h) / 2;
  gui::Color track = color;
  track.A = 51;
  gui::FillShape(*ctx.Ops, track, gui::RoundedRectShape(gui::RectOfSize({w, h}), r));
  const double f =
      std::clamp(std::isnan(Update.UpdateProgress) ? 0.0 : Update.UpdateProgress, 0.0, 1.0);
  // Rounded down, so the bar is full only at 1.0: 0.337 of 200 px gives 67. At 0 px the fill is
  // skipped and the bare track remains.
  const int fw = static_cast<int>(w * f);
  if (fw > 0) gui::FillShape(*ctx.Ops, color, gui::RoundedRectShape(gui::RectOfSize({fw, h}), r));
  return {{w, h}, 0};
}

// Picks the button by stage: ready and installing share the install button, failed has the retry
// button. These are the same clickables that Clicks reads, so a new stage with a button needs a
// change in both places.
Dimensions Sidebar::layoutUpdateActionButton(Context& ctx, const gui::Theme& th, gui::Color color) {
  gui::Clickable* c = nullptr;
  switch (Update.UpdateState) {
    case UpdateBannerReady:
    case UpdateBannerInstalling:
      c = &Update.UpdateInstallBtn;
      break;
    case UpdateBannerFailed:
      c = &Update.UpdateRetryBtn;
      break;
    default:
      // A stage without a button takes no room. Leaving here also ensures that `c` is set before
      // it is dereferenced below.
      return {};
  }
  const std::string label = Update.ButtonLabel();
  components::ButtonStyle st = components::Button(th, *c, label);
  // The banner's colour and smaller measures replace the kit's defaults, which components::Button
  // has just filled in, so these lines have to follow that call.
  st.Background = color;
  st.TextColor = components::White;
  st.TextSize = 13;
  st.Weight = kWeightSemibold;
  st.CornerRadius = 8;
  st.Inset = TBLR(8, 8, 12, 12);
  return components::ButtonWithCursor(ctx, st);
}

}  // namespace viza::ui
