/*
 * Draws the parked tabs as chips and acts on the clicks their buttons collected. A draw takes a
 * fresh copy of the tabs, drops the buttons of tabs that are gone, asks for a redraw at the next
 * change of an age, and measures the age slot before it lays out the chips that read its width.
 * The click handler reads the button maps that the draw fills, so a click belongs to a chip
 * already drawn. Buttons are keyed by tab ID, which ties a click to its tab even when the row's
 * order changes.
 */
#include "internal/ui/panels/checkout/tab_bar.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using gui::Point;
using ::viza::checkout::DraftTab;

std::string firstName(std::string_view cashier) {
  std::string_view s = base::TrimUnicodeSpace(cashier);
  if (s.empty()) return {};
  // An "@" at index 0 is kept, since a cut there would leave nothing: "@x" stays "@x".
  if (std::size_t at = s.find('@'); at != std::string_view::npos && at > 0) s = s.substr(0, at);
  // The first word.
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < s.size()) {
    // NextCodePoint moves next past the character it reads, so pos and end advance only once that
    // character is known not to be a space.
    std::size_t next = pos;
    const char32_t cp = base::NextCodePoint(s, next);
    if (base::IsUnicodeSpace(cp)) break;
    pos = next;
    end = pos;
  }
  std::string_view word = s.substr(0, end);
  if (word.empty()) return {};
  std::size_t rest = 0;
  const char32_t first = base::NextCodePoint(word, rest);
  std::string out;
  // This maps one code point to one, so "é" becomes "É", while a letter whose upper case needs
  // two, such as "ß", stays as it is.
  base::AppendUTF8(out, char32_t(u_toupper(UChar32(first))));
  out.append(word.substr(rest));
  return out;
}

std::string shortTabLabel(std::string_view label) {
  if (label.size() <= 10) return std::string(label);
  // Whole characters only: a cut inside one would leave broken text.
  std::size_t cut = 0;
  // A character is taken only if it ends within the first 10 bytes. With three-byte "€" signs the
  // ends are 3, 6, 9 and 12, so the cut stays at 9. The two dots come on top, so the result can
  // reach 12 bytes.
  while (cut < label.size()) {
    std::size_t next = cut;
    base::NextCodePoint(label, next);
    if (next > 10) break;
    cut = next;
  }
  return std::string(label.substr(0, cut)) + "..";
}

// Ages, the stale state and the redraw time all read the clock through here, so a fixed clock in a
// test drives them together.
base::Time DraftTabBar::now() const {
  return deps_.Clock != nullptr ? deps_.Clock->Now() : base::Now();
}

void DraftTabBar::handleClicks(Context& ctx, bool paying) {
  if (deps_.Tabs == nullptr || deps_.Cart == nullptr) return;
  // The pointers that find returns point into this copy, so they stay valid while SwitchTo changes
  // the manager's own tabs.
  const std::vector<DraftTab> tabs = deps_.Tabs->Tabs();
  auto find = [&](const std::string& id) -> const DraftTab* {
    for (const DraftTab& t : tabs) {
      if (t.ID == id) return &t;
    }
    return nullptr;
  };
  // Every click is taken, so that none waits for a later frame.
  std::vector<std::string> chips, closes;
  for (auto& [id, btn] : tabBtns_) {
    if (btn->Clicked(ctx)) chips.push_back(id);
  }
  for (auto& [id, btn] : tabCloseBtns_) {
    if (btn->Clicked(ctx)) closes.push_back(id);
  }
  // This is checked only after the buttons were read: a click made while paying is dropped here,
  // not carried out once the payment ends.
  if (paying) return;
  for (const std::string& id : chips) {
    const DraftTab* t = find(id);
    // A button can outlive its tab until the next layout erases it, so an ID without a tab is
    // skipped.
    if (t == nullptr) continue;
    if (deps_.Pending && deps_.Pending(t->ID)) {
      if (deps_.Flash) deps_.Flash("Cancel pending approval for " + t->Label);
    } else {
      deps_.Tabs->SwitchTo(*deps_.Cart, t->ID);
    }
    ctx.Invalidate();
  }
  for (const std::string& id : closes) {
    const DraftTab* t = find(id);
    if (t == nullptr || deps_.TabDelete == nullptr) continue;
    // The bar removes nothing itself: Request gets the tab, and any text it returns is flashed to
    // the cashier.
    std::string text = deps_.TabDelete->Request(*t);
    if (!text.empty() && deps_.Flash) deps_.Flash(std::move(text));
    ctx.Invalidate();
  }
}

Dimensions DraftTabBar::layoutDraftTabBar(Context& ctx, const gui::Theme& th) {
  if (deps_.Tabs == nullptr) return {};
  const std::vector<DraftTab> tabs = deps_.Tabs->Tabs();
  if (tabs.empty()) return {};
  std::set<std::string> ids;
  for (const DraftTab& t : tabs) ids.insert(t.ID);
  // Without this the maps would grow with every sale parked. Buttons of tabs still in the row are
  // kept, and with them their hover and click state.
  std::erase_if(tabBtns_, [&](const auto& e) { return !ids.contains(e.first); });
  std::erase_if(tabCloseBtns_, [&](const auto& e) { return !ids.contains(e.first); });
  // The ages read true without input: a frame when the first of them changes
  // (a minute, or an hour from the first hour on, when the chip turns stale).
  const base::Time at = now();
  // The row is not empty here, so the maximum only seeds the search. Tabs aged 20 s and 59 min 50
  // s change in 40 s and 10 s, so the redraw is due in 10 s. That span is added to the frame's own
  // time, not to the bar's clock, which may be a fixed one.
  std::chrono::nanoseconds next = std::chrono::nanoseconds::max();
  for (const DraftTab& t : tabs) next = std::min(next, c::AgeTextChangesIn(t.Age(at)));
  ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(next));
  measureAgeSlot(ctx, th);
  auto list = [&](Context& k) {
    return tabBarList_.Layout(k, int(tabs.size()), [&](Context& e, int i) -> Dimensions {
      const DraftTab& t = tabs[std::size_t(i)];
      auto& chip = tabBtns_[t.ID];
      // The map gives an empty pointer for a tab seen for the first time. The button made then is
      // reused in later frames, since a press and its release may fall in different ones.
      if (!chip) chip = std::make_unique<gui::Clickable>();
      auto& close = tabCloseBtns_[t.ID];
      if (!close) close = std::make_unique<gui::Clickable>();
      return gui::Inset{0, 6, 0, 0}.Layout(
          e, [&](Context& x) { return layoutTabChip(x, th, *chip, *close, t); });
    });
  };
  return gui::Inset{0, 0, 10, 0}.Layout(ctx, list);
}

void DraftTabBar::measureAgeSlot(Context& ctx, const gui::Theme& th) {
  // The age's pixel size is the cache key. It starts at -1, so the first call measures, and later
  // calls measure again only when the text scaling changes.
  const int px = ctx.Sp(10);
  if (px == ageSlotPx_) return;
  // Recorded, never called, and disabled: it reads no input and draws nothing.
  Context measure = ctx.Disabled();
  // With no minimum, each sample reports its own width, not one stretched to the row's.
  measure.Constraints = {{0, 0}, {ctx.Constraints.Max.X, ctx.Constraints.Max.Y}};
  gui::TextStyle st = c::KitStyle(th, 10, c::kWeightMedium, th.Fg);
  st.MaxLines = 1;
  int widest = 0;
  gui::Macro probe = ctx.Ops->Record();
  // Digits can differ in width, so each is tried doubled with both units, from "00m" to "99h",
  // twenty samples in all.
  for (char d = '0'; d <= '9'; ++d) {
    for (const char* unit : {"m", "h"}) {
      const std::string sample = std::string(2, d) + unit;
      widest = std::max(widest, c::KitLabel(measure, th, st, sample).Size.X);
    }
  }
  probe.Stop();
  ageSlotPx_ = px;
  ageSlotWidth_ = widest;
}

Dimensions DraftTabBar::layoutTabChip(Context& ctx, const gui::Theme& th, gui::Clickable& chip,
                                      gui::Clickable& close, const DraftTab& tab) {
  const c::Palette pal = c::PaletteFor(th);
  const base::Time at = now();
  const bool stale = tab.IsStale(kTabStaleAfter, at);
  const bool pending = deps_.Pending && deps_.Pending(tab.ID);
  const std::string currency = deps_.StoreCurrency ? deps_.StoreCurrency() : std::string();
  const bool hovered = chip.Hovered();
  // Title and total follow the theme's text size: 12 at a size of 16, 15 at 20. The age stays at
  // 10, the size its slot was measured at.
  const float scale = th.TextSize / 16;

  const std::string label = shortTabLabel(tab.Label);
  const std::string title = pending
                                ? label + " \u00b7 Cancel pending approval"
                                : label + " (" + std::to_string(tab.Snapshot.Items.size()) + ")";
  // Later lines win: pending covers stale, and hover covers both, except that a stale chip keeps
  // the danger colour under the pointer.
  gui::Color titleColor = pal.TextSecondary;
  if (stale) titleColor = c::Danger;
  if (pending) titleColor = c::WarningColors(th).Text;
  if (hovered) titleColor = stale ? c::Danger : c::Accent;
  const std::string total = tab.TotalDisplay(currency);
  const std::string age = tab.AgeDisplay(at);
  const std::string cashier = firstName(tab.Snapshot.Cashier);

  auto text = [&](std::string_view s, float sp, int weight, gui::Color color,
                  std::string_view face = {}) {
    // The closure holds s as a view, so the string must live until chip.Layout below has returned.
    // Title, total and age are locals of this method for that reason.
    return [&th, s, sp, weight, color, face](Context& k) {
      gui::TextStyle st = c::KitStyle(th, sp, weight, color);
      if (!face.empty()) st.Typeface = std::string(face);
      st.MaxLines = 1;
      return c::KitLabel(k, th, st, s);
    };
  };
  auto titleW = text(title, 12 * scale, c::kWeightSemibold, titleColor);
  auto totalW =
      text(total, 12 * scale, c::kWeightBold, stale ? c::Danger : th.Fg, gui::kDisplayFace);
  auto ageText =
      text(age, 10, c::kWeightMedium, stale ? c::MulAlpha(c::Danger, 170) : pal.TextTertiary);
  // The age keeps a slot of two digits' width, also while it is not drawn,
  // so the chip and the chips after it stay put when it appears or grows.
  auto ageW = [&](Context& k) -> Dimensions {
    Context slot = k;
    // Only the minimum is raised, and never above the maximum, so a narrow chip still gets valid
    // constraints.
    slot.Constraints.Min.X = std::min(ageSlotWidth_, slot.Constraints.Max.X);
    if (age == "now") return {slot.Constraints.Min, 0};
    return ageText(slot);
  };
  // This needs a name because cashierW keeps a view of it; a temporary would be gone when the row
  // is laid out.
  const std::string cashierText = "\u00b7 " + cashier;
  auto cashierW = text(cashierText, 10, c::kWeightRegular, pal.TextTertiary);
  auto closeW = [&](Context& k) { return c::DismissButton(k, th, close, "Close tab", true); };
  const gui::Spacer gap{4, 0};

  auto row = [&](Context& k) {
    std::vector<gui::FlexChild> items{gui::Rigid(titleW), gui::Rigid(gap), gui::Rigid(totalW),
                                      gui::Rigid(gap), gui::Rigid(ageW)};
    // The gap is added together with the name, so a sale without a cashier does not show two gaps
    // in a row.
    if (!cashier.empty()) {
      items.push_back(gui::Rigid(gap));
      items.push_back(gui::Rigid(cashierW));
    }
    items.push_back(gui::Rigid(gap));
    items.push_back(gui::Rigid(closeW));
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, items);
  };
  auto background = [&](Context& k) {
    const Point s = k.Constraints.Min;
    gui::Color border = pal.Border, fill = pal.SurfaceSubtle;
    if (stale) {
      border = c::MulAlpha(c::Danger, 102);
      fill = c::MulAlpha(c::Danger, 8);
    }
    if (hovered) {
      border = stale ? c::Danger : c::Accent;
      fill = c::RowHoverBg(th);
    }
    const float r = k.Metric.DpF(8);
    const gui::RectF outer = gui::ToRectF(gui::Rect{{0, 0}, s});
    const gui::RectF inner{{1, 1}, {float(s.X - 1), float(s.Y - 1)}};
    // An opaque fill can cover the middle of a full border shape and leave a ring one pixel wide.
    // The choice goes by the final colour's alpha, not by the stale flag, since hover may have
    // replaced the faint stale fill.
    if (fill.A == 255) {
      gui::FillShape(*k.Ops, border, gui::RoundedRectShape(outer, r));
      gui::FillShape(*k.Ops, fill, gui::RoundedRectShape(inner, std::max(0.f, r - 1)));
    } else {
      // A see-through fill must not show the border colour through it.
      gui::FillShape(*k.Ops, fill, gui::RoundedRectShape(outer, r));
      gui::StrokeShape(*k.Ops, border, 1, gui::RoundedRectShape(inner, std::max(0.f, r - 1)));
    }
    return Dimensions{s, 0};
  };
  return chip.Layout(
      ctx,
      [&](Context& k) {
        return gui::Background(k, background, [&](Context& x) {
          return gui::Inset{6, 6, 6, 10}.Layout(x, row);
        });
      },
      tab.Label);
}

}  // namespace viza::ui::checkout
