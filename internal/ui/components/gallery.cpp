/*
 * Lays out a fixed demonstration page that puts the kit's widgets side by side with made-up texts
 * and numbers. Layout paints the background, then builds one closure for each of three columns;
 * body sets these next to each other above an action bar, and the page scaffold receives body as
 * its content. The closures capture locals by reference, so they may run only while Layout is
 * still on the stack. Click state lives in the gallery's members, one for each button, and the
 * animated widgets share the gallery's clock.
 */
#include "internal/ui/components/gallery.h"

#include <array>

#include "internal/ui/components/cards.h"

namespace viza::ui::components {
namespace {

using gui::Alignment;
using gui::Axis;
using gui::Flex;
using gui::Rigid;

// The gaps are square, so the same constant separates children in a row and in a column.
const gui::Spacer kGap8{8, 8};
const gui::Spacer kGap12{12, 12};
const gui::Spacer kGap24{24, 24};

// Children of different heights are centred on a common line, which keeps small buttons, badges
// and dots level with taller neighbours.
Dimensions row(Context& ctx, std::initializer_list<gui::FlexChild> kids) {
  return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(ctx, kids);
}

Dimensions column(Context& ctx, std::initializer_list<gui::FlexChild> kids) {
  return Flex{Axis::kVertical}.Layout(ctx, kids);
}

}  // namespace

// Only the palette's background and primary text depend on dark; the contrast pair is Accent and
// White in both themes. Fields not set here keep the defaults of Theme. The shaper is shared, so
// themes built from copies of one pointer shape their text through the same object.
Theme KitThemeFor(std::shared_ptr<gui::Shaper> shaper, bool dark) {
  const Palette p = dark ? DarkPalette() : LightPalette();
  Theme th;
  th.Shaper = std::move(shaper);
  th.Bg = p.Background;
  th.Fg = p.TextPrimary;
  th.ContrastBg = Accent;
  th.ContrastFg = White;
  return th;
}

Dimensions Gallery::Layout(Context& ctx, const Theme& th) {
  // Recorded before any widget so that it lies beneath them, and outside the inset below so that
  // the margin is coloured too.
  gui::PaintColor(*ctx.Ops, th.Bg);
  const WallClock& clock = *clock_;

  // Each button gets a clickable of its own. Handing one member to two buttons would make them
  // share their click state.
  auto buttons = [&](Context& c) {
    return column(
        c,
        {Rigid([&](Context& k) { return SectionHeader(k, th, "BUTTONS"); }), Rigid([&](Context& k) {
           return row(k, {Rigid([&](Context& b) { return PrimaryButton(b, th, primary_, "Pay"); }),
                          Rigid(kGap8),
                          Rigid([&](Context& b) { return DangerButton(b, th, danger_, "Void"); }),
                          Rigid(kGap8),
                          Rigid([&](Context& b) { return GhostButton(b, th, ghost_, "Clear"); })});
         }),
         Rigid(kGap8), Rigid([&](Context& k) {
           return row(
               k,
               {Rigid([&](Context& b) { return PillButton(b, th, pill_, "New"); }), Rigid(kGap8),
                Rigid([&](Context& b) { return PillButtonGhost(b, th, pillGhost_, "All"); }),
                Rigid(kGap8), Rigid([&](Context& b) { return SmallButton(b, th, small_, "Add"); }),
                Rigid(kGap8),
                Rigid([&](Context& b) { return SmallDangerButton(b, th, smallDanger_, "Remove"); }),
                Rigid(kGap8),
                Rigid([&](Context& b) { return SmallGhostButton(b, th, smallGhost_, "Skip"); })});
         }),
         Rigid(kGap8), Rigid([&](Context& k) {
           return row(
               k,
               {Rigid([&](Context& b) { return SecondaryButton(b, th, secondary_, "Park"); }),
                Rigid(kGap8), Rigid([&](Context& b) {
                  return SmallSecondaryButton(b, th, smallSecondary_, "Back");
                }),
                Rigid(kGap8), Rigid([&](Context& b) {
                  return SmallOutlineButton(b, th, smallOutline_, "Retry", Warning);
                }),
                Rigid([&](Context& b) { return DismissButton(b, th, dismiss_, "Close", false); }),
                Rigid([&](Context& b) {
                  return DismissButton(b, th, dismissDanger_, "Remove line", true);
                })});
         }),
         Rigid(kGap12), Rigid([&](Context& k) { return SectionHeader(k, th, "BADGES AND LINKS"); }),
         Rigid([&](Context& k) {
           // The two counts show both forms of the unread badge: 7 appears as it is, 120 as 99+.
           // The connection badge is likewise shown in both of its states.
           return row(
               k, {Rigid([&](Context& b) { return StatusBadge(b, th, "READY", Success); }),
                   Rigid(kGap8), Rigid([&](Context& b) { return UnreadBadge(b, th, 7); }),
                   Rigid(kGap8), Rigid([&](Context& b) { return UnreadBadge(b, th, 120); }),
                   Rigid(kGap8), Rigid([&](Context& b) { return ConnectionBadge(b, th, true); }),
                   Rigid(kGap8), Rigid([&](Context& b) { return ConnectionBadge(b, th, false); })});
         }),
         Rigid(kGap8), Rigid([&](Context& k) {
           const Color ink = TextSec(th);
           // Makes a child that draws one icon and the gap after it. The returned closure still
           // refers to i, so the argument must outlive the row; a temporary would dangle.
           auto icon = [&](const Icon& i) {
             return [&, ink](Context& b) {
               return row(
                   b, {Rigid([&](Context& x) { return LayoutIcon(x, i, ink, 20); }), Rigid(kGap8)});
             };
           };
           // Each of these eight brings its own trailing gap, which is why the row below puts no
           // spacers between them.
           auto i0 = icon(IconCheck), i1 = icon(IconArrowDropDown), i2 = icon(IconArrowDropUp),
                i3 = icon(IconCreditCard), i4 = icon(IconErrorOutline), i5 = icon(IconWarning),
                i6 = icon(IconClose), i7 = icon(IconChatBubble);
           return row(
               k, {Rigid([&](Context& b) { return StatusDot(b, Danger, 10); }), Rigid(kGap8),
                   Rigid([&](Context& b) { return SelectionMark(b); }), Rigid(kGap12), Rigid(i0),
                   Rigid(i1), Rigid(i2), Rigid(i3), Rigid(i4), Rigid(i5), Rigid(i6), Rigid(i7)});
         }),
         Rigid([&](Context& k) {
           return row(k, {Rigid([&](Context& b) { return LinkButton(b, th, link_, "Forgot PIN"); }),
                          Rigid(kGap24), Rigid([&](Context& b) {
                            return LinkButtonWithArrow(b, th, linkArrow_, "Setup guide");
                          })});
         }),
         Rigid([&](Context& k) {
           return LinkButtonDual(k, th, linkDual_, "Don't have an account?", "Sign up");
         }),
         Rigid(kGap8), Rigid([&](Context& k) {
           // Drops any minimum size the column passes down, so that it is not forced on the
           // anchor. The write goes through the reference, so the tooltip below is given the
           // changed context as well.
           k.Constraints.Min = {0, 0};
           Dimensions a = SurfaceClickable(k, anchor_, [&](Context& s) {
             // The content fills the minimum it is handed and reports exactly that size, so the
             // tile's extent is decided by SurfaceClickable and not here.
             const gui::Point size = s.Constraints.Min;
             gui::FillShape(*s.Ops, PaletteFor(th).SidebarActive,
                            gui::RoundedRectShape(gui::RectOfSize(size), float(s.Dp(10))));
             return Dimensions{size};
           });
           // Comes after the anchor because it needs the anchor's dimensions. The constant true
           // shows the tip without a pointer over the tile, and returning only the anchor's size
           // keeps the tip from taking room in the column.
           Tooltip(k, th, true, a, "Incoming orders");
           return a;
         })});
  };

  auto cards = [&](Context& c) {
    // The parameters are gone by the time the returned closure runs, so tone and the two pointers
    // are copied. Only the pointers are copied, not the characters, so the texts must last as long
    // as the closure, as string literals do.
    auto banner = [&](StatusTone tone, const char* title, const char* message) {
      return [&th, tone, title, message](Context& k) {
        return StatusBanner(k, th, tone, title, message, {});
      };
    };
    auto info = banner(ToneInfo, "Syncing catalogue", "312 of 1,204 products");
    auto ok = banner(ToneSuccess, "Printer ready", "");
    auto danger = banner(ToneDanger, "Card reader offline", "Check the USB cable");
    auto warningAction = [&](Context& k) { return SmallButton(k, th, bannerAction_, "Review"); };
    return column(
        c,
        {Rigid([&](Context& k) {
           return row(k, {Rigid([&](Context& b) {
                            return Card(b, th, [&](Context& x) {
                              return KitLabel(x, th, KitStyle(th, 14, kWeightRegular, th.Fg),
                                              "Shift opened 09:00");
                            });
                          }),
                          Rigid(kGap12), Rigid([&](Context& b) {
                            return StatCard(b, th, "128", "ORDERS TODAY");
                          })});
         }),
         Rigid(kGap12), Rigid(info), Rigid(kGap8), Rigid(ok), Rigid(kGap8), Rigid([&](Context& k) {
           return StatusBanner(k, th, ToneWarning, "3 orders waiting", "Oldest 4 min ago",
                               WidgetRef(warningAction));
         }),
         Rigid(kGap8), Rigid(danger), Rigid(kGap12), Rigid([&](Context& k) {
           auto action = [&](Context& b) { return PillButton(b, th, emptyAction_, "Add product"); };
           return EmptyState(k, th, "No products yet", "Products you add show up here",
                             WidgetRef(action));
         })});
  };

  auto feedback = [&](Context& c) {
    // The array is rebuilt on each call, but its entries point at members, so the click state of
    // both buttons carries over from frame to frame.
    const std::array<ErrorAction, 2> actions{ErrorAction{&retry_, "Try Again", true},
                                             ErrorAction{&back_, "Back", false}};
    return column(
        c,
        {Rigid([&](Context& k) { return SectionHeader(k, th, "LOADING"); }), Rigid([&](Context& k) {
           return row(
               k,
               {Rigid([&](Context& b) { return Spinner(b, th, Accent, 14, clock); }), Rigid(kGap12),
                Rigid([&](Context& b) { return Spinner(b, th, Success, 18, clock); }),
                Rigid(kGap12), Rigid([&](Context& b) { return Spinner(b, th, Danger, 28, clock); }),
                Rigid(kGap24),
                Rigid([&](Context& b) { return LoadingRow(b, th, "Loading orders…", clock); })});
         }),
         Rigid(kGap12), Rigid([&](Context& k) { return SkeletonList(k, th, 3, clock); }),
         Rigid([&](Context& k) {
           return ErrorState(k, th, "Couldn't open this order", "The request timed out", actions);
         }),
         Rigid(kGap12),
         // The dialog over a panel of its own: the scrim fills the clip.
         Rigid([&](Context& k) {
           // The panel takes the full width on offer and a fixed height, which keeps the dialog
           // from claiming the rest of the column.
           const gui::Point size{k.Constraints.Max.X, k.Dp(200)};
           gui::OpStack clip = gui::PushClip(*k.Ops, gui::RectShape(gui::Rect{{0, 0}, size}));
           gui::FillShape(*k.Ops, PaletteFor(th).Surface, gui::RectShape(gui::Rect{{0, 0}, size}));
           // The exact constraints go on a copy: the dialog must fill the panel, while the context
           // passed in stays as it was.
           Context d = k;
           d.Constraints = gui::Constraints::Exact(size);
           auto content = [&](Context& x) {
             return column(x, {Rigid([&](Context& t) {
                                 return KitLabel(t, th, KitStyle(th, 16, kWeightSemibold, th.Fg),
                                                 "Discard this sale?");
                               }),
                               Rigid(kGap12), Rigid([&](Context& t) {
                                 return row(t, {Rigid([&](Context& b) {
                                                  return SmallGhostButton(b, th, cancel_, "Cancel");
                                                }),
                                                Rigid(kGap8), Rigid([&](Context& b) {
                                                  return SmallDangerButton(b, th, discard_,
                                                                           "Discard");
                                                })});
                               })});
           };
           Dialog(d, th, content, 300);
           // Ends the clip once the dialog is recorded, so that whatever is recorded next is not
           // cut to this panel.
           clip.Pop();
           // The dialog's own result is ignored; the column always reserves the whole panel.
           return Dimensions{size};
         })});
  };

  // The action bar and its gap take the height they need, and the columns get what is left. Equal
  // weights then split the width that remains after the two gaps of 24 into three equal parts.
  auto body = [&](Context& c) {
    return column(
        c, {gui::Flexed(1,
                        [&](Context& k) {
                          Context z = k;
                          // Removes any minimum height that came with the flexed slot, so the
                          // columns are not stretched to it. It is done on a copy, which leaves k
                          // unchanged.
                          z.Constraints.Min.Y = 0;
                          return Flex{Axis::kHorizontal}.Layout(
                              z, {gui::Flexed(1, buttons), Rigid(kGap24), gui::Flexed(1, cards),
                                  Rigid(kGap24), gui::Flexed(1, feedback)});
                        }),
            Rigid(kGap12), Rigid([&](Context& k) {
              // These clickables are separate from those of the first column, though the labels
              // overlap: Clear and Park there use ghost_ and secondary_, and the button labelled
              // Pay uses primary_, while pay_ belongs to Charge here.
              return ActionBar(k, th,
                               ActionBarSpec{"TOTAL", "$1,284.50", &clear_, "Clear", &park_, "Park",
                                             &pay_, "Charge"});
            })});
  };
  auto refresh = [&](Context& k) { return PillButton(k, th, refresh_, "Refresh"); };
  // The margin applies on all four sides: at a density of 1, a window of 1280 by 800 leaves the
  // scaffold 1232 by 752.
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    return PageScaffold(k, th, "UI KIT", "Gallery", "Every widget of the kit, in this theme",
                        WidgetRef(refresh), body);
  });
}

}  // namespace viza::ui::components
