/*
 * Draws the cart column of the checkout and turns clicks and typed quantities into changes of the
 * cart. layoutCartPanel reads the lines afresh for each frame, brings the per-line widgets in step
 * with them, and stacks header, lines, service type, totals, flash and actions; each line takes
 * one of three row layouts that share the same quantity controls. handleCartEvents deals with the
 * buttons, while typing is handled as the quantity tile is laid out. Buttons, editors and
 * editingQtyIdx_ are tied to lines by position alone, so syncCartButtons has to follow a change in
 * the number of lines.
 */
#include "internal/ui/panels/checkout/cart_column.h"

#include <algorithm>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/list.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using gui::Point;
using ::viza::checkout::CartItem;

namespace {

constexpr std::string_view kMinus = "\u2212";
// Below this height the cart list cannot hold four of the full lines.
constexpr float kDenseBelowDp = 480;

// Sizes here are written for a theme text size of 16 and grow in proportion: at a TextSize of 20,
// 16 becomes 20 and 12 becomes 15.
float Scaled(const gui::Theme& th, float sp) { return sp * th.TextSize / 16; }

// An empty face keeps the typeface KitStyle chose. Callers that must hold a row to a known height
// pass maxLines; 0 is the default for text with no limit set here.
Dimensions Text(Context& ctx, const gui::Theme& th, std::string_view text, float sp, int weight,
                gui::Color color, std::string_view face = {}, int maxLines = 0,
                gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = c::KitStyle(th, sp, weight, color, align);
  if (!face.empty()) st.Typeface = std::string(face);
  st.MaxLines = maxLines;
  return c::KitLabel(ctx, th, st, text);
}

// Works on a copy of the context, so the raised minimum width reaches `w` but not what the caller
// lays out next.
Dimensions FullWidth(Context& ctx, gui::WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return w(k);
}

gui::RectF Box(Point s) { return gui::ToRectF(gui::Rect{{0, 0}, s}); }

// A cart line's content, 4 dp from its left side and clear of the list's
// scrollbar on its right, which would cover the line's Remove button.
Dimensions cartLineContent(Context& ctx, float verticalDp, gui::WidgetRef content) {
  return gui::Inset{verticalDp, gui::kScrollbarGutterDp, verticalDp, 4}.Layout(ctx, content);
}

}  // namespace

// The quantity is compared as text, so just "1" reads as singular; "0.5" gives "0.5 items" and
// "12" gives "12 items".
std::string cartBadge(std::string_view totalQuantity) {
  if (totalQuantity == "1") return "1 item";
  return std::string(totalQuantity) + " items";
}

std::string decimalText(const base::Decimal& d) { return d.StringTrimmed(); }

// The key by which this code names a line to the cart when it changes or removes it. Lines without
// a LineID fall back to the product, so two such lines of one product would share a key.
std::string lineKey(const CartItem& it) { return it.LineID.empty() ? it.ProductID : it.LineID; }

void CartLines::flash(std::string text) {
  if (deps_.Flash) deps_.Flash(std::move(text));
}

void CartLines::redraw() {
  if (deps_.Frame != nullptr) deps_.Frame->Invalidate();
}

// The cart's own currency wins, and the store's is asked for only when the cart has none. The
// result is still empty if neither is set.
std::string CartLines::currency() const {
  std::string cur = deps_.Cart->Currency();
  if (cur.empty() && deps_.StoreCurrency) cur = deps_.StoreCurrency();
  return cur;
}

// Does nothing while the count is unchanged, so hover, pending clicks and typed text survive from
// frame to frame. When the count differs, all five vectors are rebuilt together, which keeps them
// at one length and lets a check against one of them stand for the others. Line states are not
// carried over to the new widgets.
void CartLines::syncCartButtons() {
  // A negative count is raised to 0 before the cast, since it would otherwise turn into a huge
  // unsigned size.
  const std::size_t n = std::size_t(std::max<int64_t>(0, deps_.Cart->ItemCount()));
  if (n == cartIncBtns_.size()) return;
  cartIncBtns_ = std::vector<gui::Clickable>(n);
  cartDecBtns_ = std::vector<gui::Clickable>(n);
  cartDelBtns_ = std::vector<gui::Clickable>(n);
  cartQtyBtns_ = std::vector<gui::Clickable>(n);
  cartQtyEditors_ = std::vector<gui::Editor>(n);
  for (gui::Editor& e : cartQtyEditors_) {
    e.SingleLine = true;
    e.Submit = true;
    e.Alignment = gui::TextAlign::kMiddle;
  }
  // The editors are new and blank, so an index kept from before would show an empty field as the
  // line's quantity.
  editingQtyIdx_ = -1;
}

// The pointer goes into cartQtyEditors_ and is dead once syncCartButtons rebuilds that vector;
// fetch it again instead of keeping it. It is null for an index without an editor, including the
// -1 that means no edit is open.
gui::Editor* CartLines::qtyEditor(int i) {
  if (i < 0 || i >= int(cartQtyEditors_.size())) return nullptr;
  return &cartQtyEditors_[std::size_t(i)];
}

// Tells whether a typed quantity may be set, and flashes the reason itself when not. A line for
// whole numbers refuses 1.5, because truncating gives 1, which differs. Stock is an inclusive
// limit: with 5 available, 5 passes and 6 does not. On-demand lines skip the stock check, and
// stock text that does not parse sets no limit.
bool CartLines::quantityAllowed(const base::Decimal& q, const CartItem& it) {
  if (!it.AllowFractions && q.Round(0, base::RoundingMode::kTruncate) != q) {
    flash(it.Name + " only accepts whole quantities");
    return false;
  }
  if (it.OnDemand) return true;
  if (auto stock = base::Decimal::Parse(it.AvailableStock); stock.ok() && q > *stock) {
    flash("Available stock reached for " + it.Name);
    return false;
  }
  return true;
}

// Steps a line by the plus and minus buttons. A step down that would reach zero or less is
// ignored, so 1 stays 1 while 1.5 becomes 0.5; taking a line out is left to its delete button.
void CartLines::incrementCartItem(int delta, const CartItem& it) {
  const base::Decimal next = it.Quantity + base::Decimal(delta);
  if (delta < 0 && next.Sign() <= 0) return;
  // Stock is checked only on the way up, so a line that already exceeds its stock can still be
  // reduced.
  if (delta > 0 && !it.OnDemand) {
    if (auto stock = base::Decimal::Parse(it.AvailableStock); stock.ok() && next > *stock) {
      flash("Available stock reached for " + it.Name);
      return;
    }
  }
  deps_.Cart->IncrementQuantity(lineKey(it), delta);
}

// Runs on each change in the open editor, so the cart follows the typing: "12" sets 1 and then 12.
// Text that is empty, unreadable, zero or negative is passed over in silence, as it is often just
// a number half typed, and the cart keeps the last quantity that was accepted. The editor stays
// open throughout.
void CartLines::liveApplyQtyEdit(const std::vector<CartItem>& lines) {
  if (editingQtyIdx_ < 0 || editingQtyIdx_ >= int(lines.size())) return;
  gui::Editor* ed = qtyEditor(editingQtyIdx_);
  if (ed == nullptr) return;
  const std::string text(base::TrimASCIISpace(ed->Text()));
  auto q = base::Decimal::Parse(text);
  // The order matters: q->Sign() may only be read once q.ok() has held.
  if (text.empty() || !q.ok() || q->Sign() <= 0) return;
  if (base::AmountProblem(*q, base::AmountKind::kQuantity)) return;
  const CartItem& it = lines[std::size_t(editingQtyIdx_)];
  if (!quantityAllowed(*q, it)) return;
  deps_.Cart->SetQuantity(lineKey(it), *q);
}

// Closes the editor and applies its text by the same checks as the live edit. A text that is
// refused leaves the cart at the last quantity the live edit accepted, not at the one from before
// the edit. `lines` must be in the order the editing index was taken from.
void CartLines::commitQtyEdit(const std::vector<CartItem>& lines) {
  const int i = editingQtyIdx_;
  // Cleared before any check, so the editor closes on each way out, refused text included.
  editingQtyIdx_ = -1;
  if (i < 0 || i >= int(lines.size())) return;
  gui::Editor* ed = qtyEditor(i);
  if (ed == nullptr) return;
  const std::string text(base::TrimASCIISpace(ed->Text()));
  auto q = base::Decimal::Parse(text);
  if (text.empty() || !q.ok() || q->Sign() <= 0) return;
  if (base::AmountProblem(*q, base::AmountKind::kQuantity)) return;
  const CartItem& it = lines[std::size_t(i)];
  if (!quantityAllowed(*q, it)) return;
  deps_.Cart->SetQuantity(lineKey(it), *q);
  syncCartButtons();
  redraw();
}

// Removal depends on whether the order has gone to the station. If not, the line goes at once. If
// it has, the last remaining line asks for a reset of the cart instead, and any other line needs a
// second tap on the same line within kLineDeleteArmedFor.
void CartLines::deleteLine(const CartItem& it, std::size_t lineCount, gui::Time now) {
  const std::string key = lineKey(it);
  auto remove = [&] {
    // Disarmed first, so that a line added again under the same key within the armed time needs
    // its own two taps.
    lineDelArmed_.clear();
    deps_.Cart->RemoveItem(key);
    // Lines after the removed one move up a place, so an open edit would end up pointing at a
    // different line.
    editingQtyIdx_ = -1;
    syncCartButtons();
    redraw();
  };
  if (!deps_.Cart->StationFired()) {
    remove();
    return;
  }
  if (lineCount <= 1) {
    if (deps_.RequestReset) deps_.RequestReset();
    redraw();
    return;
  }
  // Both the key and the time must match. A tap on another line, or one at or after the deadline,
  // falls through and arms that line afresh, so at most one line is armed at a time.
  if (lineDelArmed_ == key && now < lineDelUntil_) {
    remove();
    return;
  }
  lineDelArmed_ = key;
  lineDelUntil_ = now + kLineDeleteArmedFor;
  flash(it.Name + " was sent to the kitchen. Tap delete again to remove it.");
  redraw();
}

// Moving to another line's editor just shifts the index: the earlier line needs no commit, since
// its accepted text was already applied as it was typed.
void CartLines::openQtyEditor(int i, const CartItem& it) {
  gui::Editor* ed = qtyEditor(i);
  if (ed == nullptr) return;
  editingQtyIdx_ = i;
  const std::string text = decimalText(it.Quantity);
  ed->SetText(text);
  // The selection's two ends are put at the end and the start of the text, so the first key typed
  // replaces the old quantity.
  ed->SetCaret(ed->Len(), 0);
  ed->Focus();
  redraw();
}

// Returns true when a plus, minus or delete click was handled, even if it changed nothing, such as
// the first tap on an armed delete. The remaining clicks are then not looked at in this call.
// Opening a quantity editor returns false.
bool CartLines::handleCartEvents(Context& ctx) {
  std::vector<CartItem> lines = deps_.Cart->Items();
  // The cart may have gained or lost lines since the widgets were last matched to it, so only
  // positions present in both are looked at.
  const int n = int(std::min<std::size_t>(lines.size(), cartIncBtns_.size()));
  auto clickedAt = [&](std::vector<gui::Clickable>& btns) {
    for (int i = 0; i < n && i < int(btns.size()); ++i) {
      if (btns[std::size_t(i)].Clicked(ctx)) return i;
    }
    return -1;
  };
  // Both rows of buttons are polled before either result is used; if a plus and a minus were
  // clicked together, the plus wins.
  const int inc = clickedAt(cartIncBtns_);
  const int dec = clickedAt(cartDecBtns_);
  if (inc >= 0 || dec >= 0) {
    const int at = inc >= 0 ? inc : dec;
    const int delta = inc >= 0 ? 1 : -1;
    // An open edit is committed first so that the step builds on the typed quantity: with 5 typed
    // over 2, plus gives 6. The lines are then read again, as the copy in hand still carries the
    // quantity from before the commit.
    if (editingQtyIdx_ >= 0) {
      commitQtyEdit(lines);
      lines = deps_.Cart->Items();
    }
    // `at` was found in the earlier copy of the lines, hence the new bounds check.
    if (at < int(lines.size())) incrementCartItem(delta, lines[std::size_t(at)]);
    syncCartButtons();
    redraw();
    return true;
  }
  if (const int del = clickedAt(cartDelBtns_); del >= 0) {
    deleteLine(lines[std::size_t(del)], lines.size(), ctx.Now);
    return true;
  }
  for (int i = 0; i < n && i < int(cartQtyBtns_.size()); ++i) {
    if (cartQtyBtns_[std::size_t(i)].Clicked(ctx)) openQtyEditor(i, lines[std::size_t(i)]);
  }
  return false;
}

// Takes all the space it is offered. The lines area is the one flexed child, so it gets the height
// the others leave, and a taller tab bar or actions row shrinks the list instead of pushing the
// totals out. The cart is read once here, so all rows of a frame come from the same copy.
Dimensions CartLines::layoutCartPanel(Context& ctx, const gui::Theme& th) {
  const std::vector<CartItem> lines = deps_.Cart->Items();
  // Has to come before the rows are laid out, since they look up their buttons and editors by
  // position.
  syncCartButtons();
  const c::Palette pal = c::PaletteFor(th);
  // An empty badge is also the header's sign to draw the title alone, without the pill.
  const std::string badge = lines.empty() ? "" : cartBadge(deps_.Cart->TotalQuantityDisplay());
  const std::string flashText = deps_.ActionFlash ? deps_.ActionFlash(ctx.Now) : std::string();

  auto header = [&](Context& k) {
    auto title = [&](Context& x) {
      return Text(x, th, "Cart", Scaled(th, 20), c::kWeightBold, pal.TextPrimary,
                  gui::kDisplayFace);
    };
    auto pill = [&](Context& x) {
      return gui::Background(
          x, [](Context& b) { return gui::FillMinRounded(b, c::MulAlpha(c::Accent, 26), 10); },
          [&](Context& b) {
            return gui::Inset{4, 10, 4, 10}.Layout(b, [&](Context& t) {
              return Text(t, th, badge, Scaled(th, 12), c::kWeightSemibold, c::Accent);
            });
          });
    };
    if (badge.empty()) return FullWidth(k, title);
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Flexed(1, title), gui::Rigid(pill)});
  };
  auto linesArea = [&](Context& k) -> Dimensions {
    // Fills the flexed space even when there are few lines or none, which keeps the service type
    // and the totals at the foot of the column.
    k.Constraints.Min = k.Constraints.Max;
    if (lines.empty()) {
      Context e = k;
      // The expanded child claims the whole area so that there is something to centre in; the
      // stacked one drops the minimum, as it would otherwise fill the area and its text would sit
      // at the top.
      return gui::Stack{gui::Direction::kCenter}.Layout(
          e, {gui::Expanded([](Context& x) {
                return Dimensions{x.Constraints.Min, 0};
              }),
              gui::Stacked([&](Context& s) {
                s.Constraints.Min = {0, 0};
                auto a = [&](Context& x) {
                  return Text(x, th, "No items yet", Scaled(th, 16), c::kWeightMedium,
                              pal.TextTertiary, gui::kDisplayFace, 0, gui::TextAlign::kMiddle);
                };
                auto b = [&](Context& x) {
                  return Text(x, th, "Add products from the left", Scaled(th, 14),
                              c::kWeightRegular, pal.TextTertiary, {}, 0, gui::TextAlign::kMiddle);
                };
                return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart,
                                 gui::Alignment::kMiddle}
                    .Layout(s, {gui::Rigid(a), gui::Rigid(gui::Spacer{0, 4}), gui::Rigid(b)});
              })});
    }
    // Decided once from the list's height, before any row is laid out, so that all rows of a frame
    // agree. An area of 479 dp is dense and one of 480 dp is not. The button and quantity tile
    // read the same flag for their sizes.
    dense_ = k.Constraints.Max.Y < k.Dp(kDenseBelowDp);
    return cartList_.Layout(k, int(lines.size()), [&](Context& e, int i) -> Dimensions {
      if (i >= int(lines.size())) return {};
      const CartItem& it = lines[std::size_t(i)];
      return FullWidth(e, [&](Context& x) {
        auto line = [&](Context& y) { return layoutCartItem(y, th, i, it); };
        // The hook is handed the finished row as a widget, so it can wrap the line or decide
        // itself where to draw it.
        if (deps_.Line) return deps_.Line(x, th, it, line);
        return line(x);
      });
    });
  };
  auto tabBar = [&](Context& k) -> Dimensions {
    if (!deps_.TabBar) return {};
    return FullWidth(k, [&](Context& x) { return deps_.TabBar(x, th); });
  };
  auto picker = [&](Context& k) { return layoutServiceTypePicker(k, th); };
  auto rule = [&](Context& k) {
    return gui::Inset{8, 0, 12, 0}.Layout(k, [&](Context& x) { return c::Divider(x, th); });
  };
  auto totals = [&](Context& k) {
    return FullWidth(k, [&](Context& x) { return layoutTotals(x, th); });
  };
  // The line's room is kept while no flash shows, so the totals and the
  // service type above it do not jump when one comes and goes.
  auto flashLine = [&](Context& k) -> Dimensions {
    return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& x) {
      const c::StatusTone tone = deps_.ActionFlashTone ? deps_.ActionFlashTone() : c::ToneSuccess;
      const gui::Color colour = tone == c::ToneSuccess ? c::Success : c::ToneForeground(th, tone);
      // The text is recorded instead of drawn, so its size is known either way, and the recording
      // is replayed only when there is a message. The no-break space stands in for an empty one to
      // give the height of a line, and the limit of one line keeps a long message from growing it.
      gui::Macro m = x.Ops->Record();
      Dimensions d = Text(x, th, flashText.empty() ? std::string_view("\u00a0") : flashText,
                          Scaled(th, 14), c::kWeightMedium, colour, {}, 1);
      gui::CallOp call = m.Stop();
      if (!flashText.empty()) call.Add(*x.Ops);
      return d;
    });
  };
  auto actions = [&](Context& k) -> Dimensions {
    // An empty cart has nothing to act on, so the row gives up its space together with its inset.
    if (!deps_.Actions || lines.empty()) return {};
    return gui::Inset{12, 0, 0, 0}.Layout(k, [&](Context& x) {
      return FullWidth(x, [&](Context& y) { return deps_.Actions(y, th); });
    });
  };
  auto column = [&](Context& k) {
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(header), gui::Rigid(gui::Spacer{0, 12}), gui::Rigid(tabBar),
            gui::Flexed(1, linesArea), gui::Rigid(picker), gui::Rigid(rule), gui::Rigid(totals),
            gui::Rigid(flashLine), gui::Rigid(actions)});
  };
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  const Point size = k.Constraints.Max;
  const float radius = k.Metric.DpF(14);
  {
    // The clip rounds the 1 dp divider on the left edge along with the surface. It is popped
    // before the content is laid out, so it applies to the background alone.
    gui::OpStack clip = gui::PushClip(*k.Ops, gui::RoundedRectShape(Box(size), radius));
    gui::FillShape(*k.Ops, pal.Surface, gui::RectShape(Box(size)));
    gui::FillShape(*k.Ops, pal.Divider, gui::RectShape(gui::Rect{{0, 0}, {k.Dp(1), size.Y}}));
    clip.Pop();
  }
  // The sides are given as top, right, bottom, left, so the foot has 16 dp where the others have
  // 20.
  gui::Inset{20, 20, 16, 20}.Layout(k, column);
  return Dimensions{size, 0};
}

// Chooses the row: dense when the list is short, whatever the width, then compact below 520 dp of
// width, and otherwise the wide row built here. The dense test must stay first, or a narrow and
// short cart would get the taller compact rows.
Dimensions CartLines::layoutCartItem(Context& ctx, const gui::Theme& th, int i,
                                     const CartItem& it) {
  if (dense_) return layoutDenseCartItem(ctx, th, i, it);
  if (ctx.Constraints.Max.X < ctx.Dp(520)) return layoutCompactCartItem(ctx, th, i, it);
  const c::Palette pal = c::PaletteFor(th);
  const std::string cur = it.Currency;
  const std::string unit = base::FormatMoneyFixed(it.UnitPrice, cur);
  const std::string total = base::FormatMoneyFixed(it.LineTotal(), cur);
  const std::string priceQty = unit + " \u00d7 " + it.QuantityDisplay();
  std::string options;
  // The separator goes before each option but the first, giving "Large · Hot" with no stray dot at
  // either end.
  for (const auto& o : it.Options) options += (options.empty() ? "" : " \u00b7 ") + o.Name;

  auto thumb = [&](Context& k) -> Dimensions {
    if (!deps_.Thumbnail) return {};
    return deps_.Thumbnail(k, th, it.Name, it.ImageURL, 44);
  };
  auto info = [&](Context& k) {
    auto name = [&](Context& x) {
      return Text(x, th, it.Name, Scaled(th, 16), c::kWeightSemibold, pal.TextPrimary,
                  gui::kDisplayFace, 2);
    };
    auto opts = [&](Context& x) {
      return gui::Inset{2, 0, 0, 0}.Layout(x, [&](Context& y) {
        return Text(y, th, options, Scaled(th, 12), c::kWeightRegular, pal.TextTertiary, {}, 2);
      });
    };
    auto price = [&](Context& x) {
      return gui::Inset{3, 0, 0, 0}.Layout(x, [&](Context& y) {
        return Text(y, th, priceQty, Scaled(th, 14), c::kWeightRegular, pal.TextSecondary, {}, 1);
      });
    };
    auto lineTotal = [&](Context& x) {
      return gui::Inset{3, 0, 0, 0}.Layout(x, [&](Context& y) {
        return Text(y, th, total, Scaled(th, 16), c::kWeightBold, pal.TextPrimary,
                    gui::kDisplayFace, 1);
      });
    };
    std::vector<gui::FlexChild> rows{gui::Rigid(name)};
    // Left out when there are no options, because the row's inset would still take up space under
    // the name.
    if (!options.empty()) rows.push_back(gui::Rigid(opts));
    rows.push_back(gui::Rigid(price));
    rows.push_back(gui::Rigid(lineTotal));
    return gui::Flex{gui::Axis::kVertical}.Layout(k, rows);
  };
  auto controls = [&](Context& k) {
    return gui::Inset{0, 8, 0, 8}.Layout(
        k, [&](Context& x) { return layoutQtyControls(x, th, i, it, 2); });
  };
  auto del = [&](Context& k) -> Dimensions {
    // A line without a widget is drawn without its button instead of reading past the end of the
    // vector.
    if (i >= int(cartDelBtns_.size())) return {};
    return gui::Inset{0, 0, 0, 8}.Layout(k, [&](Context& x) {
      return c::DismissButton(x, th, cartDelBtns_[std::size_t(i)], "Remove item", true);
    });
  };
  auto row = [&](Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(thumb), gui::Rigid(gui::Spacer{8, 0}), gui::Flexed(1, info),
            gui::Rigid(controls), gui::Rigid(del)});
  };
  // The minimum constraint is the size to paint here. Even positions get the tinted stripe,
  // starting with the first line, and each row ends in a 1 dp rule inside its own height.
  auto background = [&](Context& k) {
    const Point s = k.Constraints.Min;
    if (i % 2 == 0) gui::FillShape(*k.Ops, pal.SurfaceSubtle, gui::RectShape(Box(s)));
    gui::FillShape(*k.Ops, pal.Divider, gui::RectShape(gui::Rect{{0, s.Y - k.Dp(1)}, {s.X, s.Y}}));
    return Dimensions{s, 0};
  };
  return gui::Background(ctx, background, [&](Context& k) {
    return FullWidth(k, [&](Context& x) { return cartLineContent(x, 12, row); });
  });
}

// The text block of the compact row. The name and the options may take two lines each, while both
// money lines are held to one.
Dimensions CartLines::layoutCompactCartInfo(Context& ctx, const gui::Theme& th,
                                            const CartItem& it) {
  const c::Palette pal = c::PaletteFor(th);
  const std::string cur = it.Currency;
  // The line's amount on a line of its own: beside the unit price a large
  // amount would be cut in a narrow cart.
  const std::string line =
      base::FormatMoneyFixed(it.UnitPrice, cur) + " \u00d7 " + it.QuantityDisplay();
  const std::string total = base::FormatMoneyFixed(it.LineTotal(), cur);
  std::string options;
  for (const auto& o : it.Options) options += (options.empty() ? "" : " \u00b7 ") + o.Name;
  auto name = [&](Context& x) {
    return Text(x, th, it.Name, Scaled(th, 16), c::kWeightSemibold, pal.TextPrimary,
                gui::kDisplayFace, 2);
  };
  auto opts = [&](Context& x) {
    return gui::Inset{2, 0, 0, 0}.Layout(x, [&](Context& y) {
      return Text(y, th, options, Scaled(th, 12), c::kWeightRegular, pal.TextTertiary, {}, 2);
    });
  };
  auto price = [&](Context& x) {
    return gui::Inset{4, 0, 0, 0}.Layout(x, [&](Context& y) {
      return Text(y, th, line, Scaled(th, 14), c::kWeightSemibold, pal.TextSecondary,
                  gui::kMonoFace, 1);
    });
  };
  auto lineTotal = [&](Context& x) {
    return gui::Inset{2, 0, 0, 0}.Layout(x, [&](Context& y) {
      return Text(y, th, total, Scaled(th, 14), c::kWeightBold, pal.TextPrimary, gui::kMonoFace, 1);
    });
  };
  std::vector<gui::FlexChild> rows{gui::Rigid(name)};
  if (!options.empty()) rows.push_back(gui::Rigid(opts));
  rows.push_back(gui::Rigid(price));
  rows.push_back(gui::Rigid(lineTotal));
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, rows);
}

// For narrow carts: the text and the delete button share the top, and the quantity controls have a
// row below, so the wide quantity tile does not squeeze the name.
Dimensions CartLines::layoutCompactCartItem(Context& ctx, const gui::Theme& th, int i,
                                            const CartItem& it) {
  const c::Palette pal = c::PaletteFor(th);
  auto top = [&](Context& k) {
    auto info = [&](Context& x) { return layoutCompactCartInfo(x, th, it); };
    auto del = [&](Context& x) -> Dimensions {
      if (i >= int(cartDelBtns_.size())) return {};
      return c::DismissButton(x, th, cartDelBtns_[std::size_t(i)], "Remove item", true);
    };
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
        k, {gui::Flexed(1, info), gui::Rigid(del)});
  };
  auto bottom = [&](Context& k) {
    auto controls = [&](Context& x) { return layoutQtyControls(x, th, i, it, 4); };
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kEnd, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(controls)});
  };
  // The full width is forced on the rows so that kEnd has spare room to push the controls to the
  // right edge.
  auto rows = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(top), gui::Rigid(gui::Spacer{0, 8}), gui::Rigid(bottom)});
  };
  auto background = [&](Context& k) {
    const Point s = k.Constraints.Min;
    if (i % 2 == 0) gui::FillShape(*k.Ops, pal.SurfaceSubtle, gui::RectShape(Box(s)));
    return Dimensions{s, 0};
  };
  return gui::Background(ctx, background, [&](Context& k) {
    return FullWidth(k, [&](Context& x) { return cartLineContent(x, 12, rows); });
  });
}

Dimensions CartLines::layoutDenseCartItem(Context& ctx, const gui::Theme& th, int i,
                                          const CartItem& it) {
  const c::Palette pal = c::PaletteFor(th);
  const std::string cur = it.Currency;
  // The name, then the quantity and unit price and the line's amount on
  // lines of their own: in a narrow row the name and the options end with
  // "…" while the money reads whole, and every line keeps one height.
  const std::string qtyUnit =
      it.QuantityDisplay() + " \u00d7 " + base::FormatMoneyFixed(it.UnitPrice, cur);
  std::string options;
  // Unlike the other rows, the first option gets a separator too, because this text follows the
  // quantity and price on the same line: "2 × price  ·  Large  ·  Hot".
  for (const auto& o : it.Options) options += "  \u00b7  " + o.Name;
  auto info = [&](Context& k) {
    auto name = [&](Context& x) {
      return Text(x, th, it.Name, Scaled(th, 15), c::kWeightSemibold, pal.TextPrimary,
                  gui::kDisplayFace, 1);
    };
    auto price = [&](Context& x) {
      auto qty = [&](Context& y) {
        return Text(y, th, qtyUnit, Scaled(th, 13), c::kWeightRegular, pal.TextSecondary, {}, 1);
      };
      auto opts = [&](Context& y) {
        return Text(y, th, options, Scaled(th, 13), c::kWeightRegular, pal.TextTertiary, {}, 1);
      };
      if (options.empty()) return qty(x);
      // The quantity and price are measured first and the options get what is left, so in a tight
      // row it is the options that are cut.
      return gui::Flex{gui::Axis::kHorizontal}.Layout(x, {gui::Rigid(qty), gui::Flexed(1, opts)});
    };
    auto lineTotal = [&](Context& x) {
      return Text(x, th, base::FormatMoneyFixed(it.LineTotal(), cur), Scaled(th, 13),
                  c::kWeightSemibold, pal.TextPrimary, {}, 1);
    };
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(name), gui::Rigid(price), gui::Rigid(lineTotal)});
  };
  auto controls = [&](Context& k) {
    return gui::Inset{0, 6, 0, 4}.Layout(
        k, [&](Context& x) { return layoutQtyControls(x, th, i, it, 2); });
  };
  auto del = [&](Context& k) -> Dimensions {
    if (i >= int(cartDelBtns_.size())) return {};
    return c::DismissButton(k, th, cartDelBtns_[std::size_t(i)], "Remove item", true);
  };
  auto row = [&](Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Flexed(1, info), gui::Rigid(controls), gui::Rigid(del)});
  };
  auto background = [&](Context& k) {
    const Point s = k.Constraints.Min;
    if (i % 2 == 0) gui::FillShape(*k.Ops, pal.SurfaceSubtle, gui::RectShape(Box(s)));
    return Dimensions{s, 0};
  };
  return gui::Background(ctx, background, [&](Context& k) {
    // 3 dp above and below: four lines fit under both banners and the
    // kitchen button at the smallest window.
    return FullWidth(k, [&](Context& x) { return cartLineContent(x, 3, row); });
  });
}

// Minus, the quantity tile and plus, the same in all three rows apart from the gap. Checking the
// plus buttons' count covers the minus ones as well, since both vectors are rebuilt together.
Dimensions CartLines::layoutQtyControls(Context& ctx, const gui::Theme& th, int i,
                                        const CartItem& it, float tileGapDp) {
  const bool hasButtons = i < int(cartIncBtns_.size());
  auto minus = [&](Context& k) -> Dimensions {
    if (!hasButtons) return {};
    // Shown as disabled at 1 or less, where incrementCartItem would refuse the step anyway: 1 − 1
    // is 0 and 0.5 − 1 is negative. At 1.5 it stays enabled.
    return layoutCartQtyButton(k, th, cartDecBtns_[std::size_t(i)], kMinus,
                               it.Quantity <= base::Decimal(1));
  };
  auto plus = [&](Context& k) -> Dimensions {
    if (!hasButtons) return {};
    return layoutCartQtyButton(k, th, cartIncBtns_[std::size_t(i)], "+", false);
  };
  auto tile = [&](Context& k) {
    return gui::Inset{0, tileGapDp, 0, tileGapDp}.Layout(
        k, [&](Context& x) { return layoutQuantityValue(x, th, i, it); });
  };
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(minus), gui::Rigid(tile), gui::Rigid(plus)});
}

// A square of 44 dp in dense rows and 56 dp otherwise. Hover is ignored while disabled, so the
// faded ink is not mixed with a highlight.
Dimensions CartLines::layoutCartQtyButton(Context& ctx, const gui::Theme& th, gui::Clickable& btn,
                                          std::string_view label, bool disabled) {
  const c::Palette pal = c::PaletteFor(th);
  const int s = ctx.Dp(dense_ ? 44 : 56);
  auto square = [&](Context& k) {
    const bool hovered = !disabled && btn.Hovered();
    const float r = k.Metric.DpF(8);
    // The border is a filled square with a second one laid over it, one pixel smaller on each
    // side. The inner radius shrinks by the same pixel to keep the corners concentric, and is held
    // at 0 or above.
    gui::FillShape(*k.Ops, pal.Border, gui::RoundedRectShape(Box({s, s}), r));
    gui::FillShape(*k.Ops, hovered ? c::RowHoverBg(th) : pal.Surface,
                   gui::RoundedRectShape(gui::RectF{{1, 1}, {float(s - 1), float(s - 1)}},
                                         std::max(0.f, r - 1)));
    const gui::Color ink = disabled  ? c::MulAlpha(pal.TextSecondary, 96)
                           : hovered ? pal.TextPrimary
                                     : pal.TextSecondary;
    Context x = k;
    x.Constraints = gui::Constraints::Exact({s, s});
    gui::Stack{gui::Direction::kCenter}.Layout(x, {gui::Expanded([](Context& e) {
                                                     return Dimensions{e.Constraints.Min, 0};
                                                   }),
                                                   gui::Stacked([&](Context& t) {
                                                     t.Constraints.Min = {0, 0};
                                                     return Text(t, th, label, Scaled(th, 16),
                                                                 c::kWeightMedium, ink);
                                                   })});
    return Dimensions{{s, s}, 0};
  };
  Context k = ctx;
  k.Constraints = gui::Constraints::Exact({s, s});
  // A disabled button takes no clicks at all.
  if (disabled) return square(k);
  return c::SurfaceClickable(k, btn, square);
}

// The quantity tile: a value to tap, or the line's editor while that line is being edited. Editor
// events are taken before anything is drawn, so a submit closes the editor within the same frame.
// The closed tile shows the quantity from this frame's copy of the lines, and the redraw asked for
// by commitQtyEdit brings in the new one.
Dimensions CartLines::layoutQuantityValue(Context& ctx, const gui::Theme& th, int i,
                                          const CartItem& it) {
  const c::Palette pal = c::PaletteFor(th);
  gui::Editor* ed = qtyEditor(i);
  bool open = editingQtyIdx_ == i && ed != nullptr;
  gui::TextStyle valueStyle =
      c::KitStyle(th, 22, c::kWeightBold, pal.TextPrimary, gui::TextAlign::kMiddle);
  valueStyle.Typeface = std::string(gui::kMonoFace);
  valueStyle.MaxLines = 1;
  if (open) {
    ed->Submit = true;
    c::EditorStyle es = c::DefaultEditorStyle(th, *ed, "");
    es.Text = valueStyle;
    for (const gui::EditorEvent& e : es.Update(ctx)) {
      if (e.Kind == gui::EditorEventKind::kChange) {
        // The lines are read anew for each event, because an earlier one in this loop may already
        // have changed the cart.
        liveApplyQtyEdit(deps_.Cart->Items());
      } else if (e.Kind == gui::EditorEventKind::kSubmit) {
        commitQtyEdit(deps_.Cart->Items());
        // commitQtyEdit may rebuild the editors, which would leave `ed` dangling. Marking the tile
        // closed and leaving the loop keeps `ed` from being used again below.
        open = false;
        break;
      }
    }
  }
  const std::string caption = open ? "Quantity" : "Quantity \u00b7 Edit";
  const std::string hint = it.AllowFractions ? "Decimals OK \u00b7 e.g. 0.5" : "Whole numbers only";
  const std::string value = base::FormatQuantity(it.Quantity);
  const int w = ctx.Dp(dense_ ? 48 : 144);
  // Captures valueStyle by reference and runs only when the tile is laid out, so the smaller dense
  // size set further down still applies to it.
  auto content = [&](Context& k) {
    if (dense_)
      return gui::Flex{gui::Axis::kVertical, gui::Spacing::kCenter, gui::Alignment::kMiddle}.Layout(
          k, {gui::Rigid([&](Context& y) -> Dimensions {
            if (open) {
              c::EditorStyle es = c::DefaultEditorStyle(th, *ed, "");
              es.Text = valueStyle;
              // Gives the editor the tile's whole width, so that its centred text is centred in
              // the tile and not in a field as narrow as the text.
              y.Constraints.Min.X = y.Constraints.Max.X;
              return es.Layout(y);
            }
            return c::KitLabel(y, th, valueStyle, value);
          })});
    auto cap = [&](Context& x) {
      return Text(x, th, caption, Scaled(th, 12), c::kWeightRegular, c::Accent);
    };
    auto val = [&](Context& x) {
      return gui::Inset{4, 0, 4, 0}.Layout(x, [&](Context& y) -> Dimensions {
        if (open) {
          c::EditorStyle es = c::DefaultEditorStyle(th, *ed, "");
          es.Text = valueStyle;
          y.Constraints.Min.X = y.Constraints.Max.X;
          return es.Layout(y);
        }
        return c::KitLabel(y, th, valueStyle, value);
      });
    };
    auto hintW = [&](Context& x) {
      return Text(x, th, hint, 11, c::kWeightRegular, pal.TextSecondary);
    };
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kSpaceEvenly, gui::Alignment::kMiddle}
        .Layout(k, {gui::Rigid(cap), gui::Rigid(val), gui::Rigid(hintW)});
  };
  if (dense_) valueStyle.Size = 18;
  auto tile = [&](Context& k) {
    // The width is fixed and the height is a minimum, 44 dp dense or 80 dp otherwise, lowered to
    // the room available so the minimum cannot exceed the maximum.
    k.Constraints.Min = {w, std::min(k.Dp(dense_ ? 44 : 80), k.Constraints.Max.Y)};
    k.Constraints.Max.X = w;
    return gui::Background(
        k,
        [&](Context& b) {
          const Point s = b.Constraints.Min;
          const float r = b.Metric.DpF(8);
          // The accent border is drawn as a full rounded box with the surface laid over it, 1 dp
          // in from each side.
          gui::FillShape(*b.Ops, c::Accent, gui::RoundedRectShape(Box(s), r));
          const float line = b.Metric.DpF(1);
          gui::FillShape(*b.Ops, pal.Surface,
                         gui::RoundedRectShape(gui::RectF{{line, line}, {s.X - line, s.Y - line}},
                                               std::max(0.f, r - line)));
          return Dimensions{s, 0};
        },
        [&](Context& b) { return gui::Inset::Uniform(dense_ ? 2 : 8).Layout(b, content); });
  };
  // While open, the tile is not wrapped in a clickable, so presses go to the editor to place the
  // caret. It is also left plain when the line has no button.
  if (open || i >= int(cartQtyBtns_.size())) return tile(ctx);
  return c::SurfaceClickable(ctx, cartQtyBtns_[std::size_t(i)], tile);
}

// Lays out the choice and also keeps the cart's service type in line with the setting, so it can
// write to the cart during layout. Both writes are guarded by the current value, so they are not
// repeated on each frame.
Dimensions CartLines::layoutServiceTypePicker(Context& ctx, const gui::Theme& th) {
  if (deps_.Config == nullptr || !deps_.Config->GetBool(kServiceTypeEnabledKey)) {
    // With the picker off nobody chose a service type: one left from when it
    // was on would print on the receipt and go to the cloud with the order.
    if (!deps_.Cart->ServiceType().empty()) deps_.Cart->SetServiceType("");
    return {};
  }
  std::string value = deps_.Cart->ServiceType();
  // With the picker on, an order is not left without a type: dine-in is stored as the default, not
  // merely shown as chosen.
  if (value.empty()) {
    deps_.Cart->SetServiceType(kDineIn);
    value = std::string(kDineIn);
  }
  // Clicked comes first in the test so that a tap on the segment already chosen is used up too.
  // `value` is updated along with the cart, so both segments are drawn with the new choice in this
  // frame.
  if (serviceDineInBtn_.Clicked(ctx) && value != kDineIn) {
    deps_.Cart->SetServiceType(kDineIn);
    value = std::string(kDineIn);
    redraw();
  }
  if (serviceTakeawayBtn_.Clicked(ctx) && value != kTakeaway) {
    deps_.Cart->SetServiceType(kTakeaway);
    value = std::string(kTakeaway);
    redraw();
  }
  auto a = [&](Context& k) {
    return layoutServiceTypeSegment(k, th, serviceDineInBtn_, kDineIn, value == kDineIn, true,
                                    false);
  };
  auto b = [&](Context& k) {
    return layoutServiceTypeSegment(k, th, serviceTakeawayBtn_, kTakeaway, value == kTakeaway,
                                    false, true);
  };
  return gui::Inset{8, 0, 0, 0}.Layout(ctx, [&](Context& k) {
    // The full width is forced so that the two equally flexed segments split the row in halves.
    k.Constraints.Min.X = k.Constraints.Max.X;
    return gui::Flex{gui::Axis::kHorizontal}.Layout(k, {gui::Flexed(1, a), gui::Flexed(1, b)});
  });
}

// One half of the picker. Only the outer corners are rounded, the left pair on the first segment
// and the right pair on the last, so the two halves meet in a straight edge. A chosen segment
// keeps its accent fill under the pointer, as selection is tested before hover.
Dimensions CartLines::layoutServiceTypeSegment(Context& ctx, const gui::Theme& th,
                                               gui::Clickable& btn, std::string_view label,
                                               bool selected, bool first, bool last) {
  const c::Palette pal = c::PaletteFor(th);
  auto content = [&](Context& k) {
    const Point s{k.Constraints.Max.X, k.Dp(40)};
    const float r = k.Metric.DpF(8);
    const gui::Color fill = selected        ? c::MulAlpha(c::Accent, 34)
                            : btn.Hovered() ? c::RowHoverBg(th)
                                            : pal.SurfaceSubtle;
    gui::FillShape(
        *k.Ops, fill,
        gui::RoundedRectShape(Box(s), first ? r : 0, last ? r : 0, last ? r : 0, first ? r : 0));
    Context x = k;
    x.Constraints = gui::Constraints::Exact(s);
    gui::Stack{gui::Direction::kCenter}.Layout(
        x, {gui::Expanded([](Context& e) {
              return Dimensions{e.Constraints.Min, 0};
            }),
            gui::Stacked([&](Context& t) {
              t.Constraints.Min = {0, 0};
              return Text(t, th, label, Scaled(th, 14),
                          selected ? c::kWeightSemibold : c::kWeightMedium,
                          selected ? c::Accent : pal.TextSecondary);
            })});
    return Dimensions{s, 0};
  };
  return btn.Layout(ctx, content, label);
}

// Amounts come from the cart directly, not from the lines copied for the frame. The discount row
// appears only for a discount other than zero, so a coupon that takes nothing off is not shown.
// With one that does, a code of SAVE gives the label "Coupon (SAVE)".
Dimensions CartLines::layoutTotals(Context& ctx, const gui::Theme& th) {
  const std::string cur = currency();
  const base::Decimal discount = deps_.Cart->Discount();
  std::string discountLabel = "Discount";
  if (auto coupon = deps_.Cart->Coupon()) discountLabel = "Coupon (" + coupon->Code + ")";
  const std::string subtotal = base::FormatMoneyFixed(deps_.Cart->Subtotal(), cur);
  // The minus sign is added here as text, so the row expects the cart to give the discount as a
  // positive amount.
  const std::string disc = std::string(kMinus) + base::FormatMoneyFixed(discount, cur);
  const std::string total = base::FormatMoneyFixed(deps_.Cart->Total(), cur);
  auto sub = [&](Context& k) { return totalRow(k, th, "Subtotal", subtotal, false); };
  auto dis = [&](Context& k) {
    return gui::Inset{2, 0, 0, 0}.Layout(
        k, [&](Context& x) { return totalRow(x, th, discountLabel, disc, false); });
  };
  auto tot = [&](Context& k) {
    return gui::Inset{8, 0, 0, 0}.Layout(
        k, [&](Context& x) { return totalRow(x, th, "Total", total, true); });
  };
  if (discount.IsZero()) {
    return gui::Flex{gui::Axis::kVertical}.Layout(ctx, {gui::Rigid(sub), gui::Rigid(tot)});
  }
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(sub), gui::Rigid(dis), gui::Rigid(tot)});
}

// The label sits at the left and the value at the right. The emphasised form, used for the total,
// sets the value larger than its label, 20 against 16, while the plain rows use 16 for both.
Dimensions CartLines::totalRow(Context& ctx, const gui::Theme& th, std::string_view label,
                               std::string_view value, bool emphasised) {
  const c::Palette pal = c::PaletteFor(th);
  auto l = [&](Context& k) {
    if (emphasised) {
      return Text(k, th, label, Scaled(th, 16), c::kWeightBold, pal.TextPrimary, gui::kDisplayFace);
    }
    return Text(k, th, label, Scaled(th, 16), c::kWeightRegular, pal.TextSecondary);
  };
  auto v = [&](Context& k) {
    if (emphasised) {
      return Text(k, th, value, Scaled(th, 20), c::kWeightBold, pal.TextPrimary, gui::kDisplayFace);
    }
    return Text(k, th, value, Scaled(th, 16), c::kWeightRegular, pal.TextPrimary);
  };
  Context k = ctx;
  // Without the full width as a minimum the row would shrink to its texts, and kSpaceBetween would
  // have no space to put between them.
  k.Constraints.Min.X = k.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
      .Layout(k, {gui::Rigid(l), gui::Rigid(v)});
}

}  // namespace viza::ui::checkout
