/*
 * Draws the list of parked tabs and lets staff resume or delete one. Each layout takes a snapshot
 * of the tabs, acts on the presses recorded for their buttons, then draws header and rows from
 * that same snapshot. A resume is refused while the tab awaits a void approval; otherwise it waits
 * for a check of the saved scan checkout, run off the frame, before the cart is switched. Deletes
 * go through tabDelete_, which can open the void dialog. Outcomes reach staff as a short-lived
 * flash held in shared, mutex-guarded state.
 */
#include "internal/ui/panels/checkout/saved_tabs_panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::DraftTab;

// Dismissal is tested first because it overrides the status: a dismissed record whose status is
// still pending approval does not count as in flight. Otherwise either the phase or the status is
// enough.
bool tabVoidInFlight(const voids::VoidRecord& r) {
  if (r.Phase == voids::kPhaseDismissed) return false;
  return r.Phase == voids::kPhaseSending || r.Phase == voids::kPhaseQueuedRequest ||
         r.Status == voids::kStatusPendingApproval || r.Status == voids::kStatusApproved;
}

// The clock is read once, so the expiry and the redraw timer agree, and the redraws are asked for
// after the lock is released. The second redraw falls slightly after the expiry because flashLine
// still shows the text at the exact moment of till; without it an idle screen would keep the old
// text.
void SavedTabsPanel::flashState::set(std::string t) {
  const gui::Time at = now ? now() : gui::Clock::now();
  {
    std::lock_guard lock(mu);
    text = std::move(t);
    till = at + kTabFlashFor;
  }
  redraw.Invalidate();
  redraw.InvalidateAt(at + kTabFlashFor + kArmedRedrawSlack);
}

// Stores given in the options win over the module's; with neither, tabs_ and cart_ stay null and
// the methods test for that. Members initialise in declaration order, so module_ must be declared
// before tabs_ and cart_, opts_ before services_, and ownFrame_ before scanCheck_, which binds to
// it when no frame is passed.
SavedTabsPanel::SavedTabsPanel(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                               base::Logger logger, SavedTabsOptions opts)
    : module_(std::move(module)),
      tabs_(opts.Tabs != nullptr ? opts.Tabs : (module_ ? &module_->DraftTabs() : nullptr)),
      cart_(opts.Cart != nullptr ? opts.Cart : (module_ ? &module_->Cart() : nullptr)),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      services_(opts_.Services ? *opts_.Services : VoidServicesFor(module_)),
      dialog_(frame),
      voidCards_(services_, frame, logger_,
                 [](const voids::VoidRecord& r) {
                   return r.Kind == voids::kKindTab && !tabVoidInFlight(r);
                 }),
      tabDelete_(tabDeleteFlow::Deps{
          .Tabs = [this] { return tabs_; },
          .Voids = services_.Voids,
          .OpenDialog =
              [this](const DraftTab& tab) {
                // The dialog gets its own copy of the tab and hands back that copy whenever it
                // asks, so it does not depend on the frame's snapshot. The callback shares
                // ownership of the flash state instead of capturing the panel.
                openTabVoidDialog(
                    dialog_, services_, [tab]() -> std::optional<DraftTab> { return tab; },
                    [f = flash_](std::string text) { f->set(std::move(text)); }, tab);
              },
          .Now = opts_.FrameNow,
      }),
      flash_(std::make_shared<flashState>(frame)),
      ownFrame_(frame == nullptr ? std::make_unique<gui::QueuedFrame>() : nullptr),
      scanCheck_(std::make_unique<gui::Action<bool>>(
          frame != nullptr ? *frame : *ownFrame_,
          gui::ActionOptions{.Name = "Resume tab", .Logger = logger_})) {
  scrollList_.Axis = gui::Axis::kVertical;
  // The flash and tabDelete_ run on the same frame clock; the wall clock in opts_.Clock serves
  // only the tabs' ages.
  flash_->now = opts_.FrameNow;
}

// The check is stopped because its result callback captures this. The flash state can outlive the
// panel through the dialog callback's shared pointer, so its redraw handle is detached from the
// frame here.
SavedTabsPanel::~SavedTabsPanel() {
  scanCheck_->Stop();
  flash_->redraw.Detach();
}

std::shared_ptr<SavedTabsPanel> NewSavedTabsPanel(std::shared_ptr<::viza::checkout::Module> module,
                                                  gui::Frame* frame, base::Logger logger,
                                                  SavedTabsOptions opts) {
  return std::make_shared<SavedTabsPanel>(std::move(module), frame, std::move(logger),
                                          std::move(opts));
}

base::Time SavedTabsPanel::wallNow() const {
  return opts_.Clock != nullptr ? opts_.Clock->Now() : base::Now();
}

void SavedTabsPanel::setFlash(std::string text) { flash_->set(std::move(text)); }

// Expired text is not erased, only ignored, so a reader must go through this test and not read the
// field directly.
std::string SavedTabsPanel::flashLine() const {
  const gui::Time at = flash_->now ? flash_->now() : gui::Clock::now();
  std::lock_guard lock(flash_->mu);
  return at > flash_->till ? std::string() : flash_->text;
}

// With no void manager no tab counts as pending, so resuming is not blocked.
bool SavedTabsPanel::tabPending(const std::string& tabID) const {
  auto mgr = services_.manager();
  return mgr && mgr->TabPending(tabID);
}

Dimensions SavedTabsPanel::Layout(Context& ctx, const gui::Theme& th) {
  // A panel built without a frame has nobody else to run its queue, so the result of the resume
  // check is delivered here, before the page is laid out.
  if (ownFrame_) ownFrame_->Drain();
  auto page = [&](Context& k) {
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid([&](Context& x) { return voidCards_.Layout(x, th); }),
            gui::Flexed(1, [&](Context& x) { return layoutPage(x, th); })});
  };
  // Stacked after the page so that it lies on top. Minimum equals maximum, giving the open dialog
  // the whole panel, while a closed one takes no space.
  auto dialog = [&](Context& k) {
    if (!dialog_.IsOpen()) return Dimensions{};
    Context full = k;
    full.Constraints.Min = full.Constraints.Max;
    return dialog_.Layout(full, th);
  };
  Context full = ctx;
  full.Constraints.Min = full.Constraints.Max;
  return gui::Stack{}.Layout(full, {gui::Expanded(page), gui::Expanded(dialog)});
}

void SavedTabsPanel::handleClicks(Context& ctx, const std::vector<DraftTab>& tabs) {
  std::vector<std::string> resumes, deletes;
  for (auto& [id, btn] : restoreBtns_) {
    if (btn.Clicked(ctx)) resumes.push_back(id);
  }
  for (auto& [id, btn] : deleteBtns_) {
    if (btn.Clicked(ctx)) deletes.push_back(id);
  }
  // Both button maps are polled before this return, so presses reported while the dialog is open
  // are read and dropped instead of acting on a tab behind it.
  if (dialog_.IsOpen()) return;
  auto find = [&](const std::string& id) -> const DraftTab* {
    for (const DraftTab& t : tabs) {
      if (t.ID == id) return &t;
    }
    return nullptr;
  };
  for (const std::string& id : resumes) {
    const DraftTab* t = find(id);
    // The button maps are pruned only after this method, so an id can belong to a tab that has
    // just left the list.
    if (t == nullptr) continue;
    if (tabPending(t->ID)) {
      setFlash("Cancel pending approval for " + t->Label);
      continue;
    }
    // Completing a saved scan checkout empties the cart, which would lose
    // the resumed tab while the paid basket stays parked. The record is on
    // disk, read off the frame; a press while it is read is that press.
    std::function<base::Result<bool>(const base::Context&)> saved = opts_.ScanCheckoutSaved;
    // A check supplied in the options takes precedence over reading the module's record. The
    // fallback captures the shared pointer, not the panel, as it runs off the frame.
    if (!saved && module_) {
      saved = [module = module_](const base::Context& c) -> base::Result<bool> {
        // An unreadable record holds nothing that could be completed.
        auto rec = module->LoadPosPay(c);
        return rec.ok() && rec->has_value();
      };
    }
    // With nothing to check against, the tab is resumed at once. As on the checked path, the
    // return ends the handling for this frame, so one resume at most is started and delete presses
    // from the same frame are not acted on.
    if (!saved) {
      resume(ctx, t->ID);
      return;
    }
    if (scanCheck_->Busy()) return;
    setFlash(std::string(kCheckingScanCheckout));
    // The id and label are passed in as the subject because t points into this frame's snapshot,
    // which is gone when the result arrives; the callback takes the id from got.Subject. Only a
    // successful false resumes the tab: a failed check and a held cart each replace the "checking"
    // flash with their own text, while success clears it.
    scanCheck_->Run(
        {t->ID, t->Label}, [saved](const base::Context& c, const std::string&) { return saved(c); },
        [this](gui::Outcome<bool> got) {
          if (!got.Ok()) {
            setFlash(std::string(kScanCheckoutUnchecked));
          } else if (*got.Value) {
            setFlash(std::string(kScanCheckoutHoldsCart));
          } else {
            setFlash(std::string());
            resume(got.Subject.ID);
          }
        });
    ctx.Invalidate();
    return;
  }
  for (const std::string& id : deletes) {
    const DraftTab* t = find(id);
    if (t == nullptr) continue;
    std::string text = tabDelete_.Request(*t);
    // An empty answer leaves the current flash alone; setting it would wipe a message staff may
    // still be reading.
    if (!text.empty()) setFlash(std::move(text));
    ctx.Invalidate();
  }
}

// For use inside a frame, where a context is at hand to ask for a redraw. The check's callback has
// none and calls the other overload.
void SavedTabsPanel::resume(Context& ctx, const std::string& tabID) {
  resume(tabID);
  ctx.Invalidate();
}

void SavedTabsPanel::resume(const std::string& tabID) {
  if (tabs_ == nullptr) return;
  // Resumed or deleted elsewhere while it was checked: nothing to do.
  const std::vector<DraftTab> now = tabs_->Tabs();
  if (std::none_of(now.begin(), now.end(), [&](const DraftTab& t) { return t.ID == tabID; })) {
    return;
  }
  // Asked again because an approval may have been requested while the check was running.
  if (tabPending(tabID)) return;
  // The cart is switched before navigating, so the checkout screen opens with the resumed tab in
  // place.
  if (cart_ != nullptr) tabs_->SwitchTo(*cart_, tabID);
  if (OnNavigate) OnNavigate("checkout");
}

// The order matters: buttons exist for every tab before presses are polled, presses are handled
// before the maps are pruned, and the rows come last. A tab resumed or deleted in this pass may
// still be drawn from the snapshot, which is why the handlers ask for another frame.
Dimensions SavedTabsPanel::layoutPage(Context& ctx, const gui::Theme& th) {
  const std::vector<DraftTab> tabs = tabs_ != nullptr ? tabs_->Tabs() : std::vector<DraftTab>{};
  std::vector<std::string> ids;
  for (const DraftTab& t : tabs) {
    ids.push_back(t.ID);
    clickableFor(restoreBtns_, t.ID);
    clickableFor(deleteBtns_, t.ID);
  }
  handleClicks(ctx, tabs);
  // The ages and the old look change on their own: a frame when the first
  // of them does.
  const base::Time at = wallNow();
  std::chrono::nanoseconds next = std::chrono::nanoseconds::max();
  for (const DraftTab& t : tabs) next = std::min(next, c::AgeTextChangesIn(t.Age(at)));
  // The ages run on the wall clock and the frame on its own, so only the delay is carried across.
  // If one age changes in 40 seconds and another in 10, the frame is due in 10. An empty list must
  // skip this, since next would still be the maximum duration and the sum would overflow.
  if (!tabs.empty()) ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(next));
  prune(restoreBtns_, ids);
  prune(deleteBtns_, ids);
  const std::string currency = services_.storeCurrency();
  const c::Palette pal = c::PaletteFor(th);
  // Sizes below are written for a theme text size of 16. At 20 the scale is 1.25, so the 24 title
  // becomes 30.
  const float scale = th.TextSize / 16;

  auto header = [&](Context& k) {
    gui::TextStyle titleSt = c::KitStyle(th, 24 * scale, c::kWeightSemibold, th.Fg);
    titleSt.Typeface = std::string(gui::kDisplayFace);
    const std::string count = base::CountText(static_cast<long long>(tabs.size()), "tab", "tabs");
    auto pill = [&](Context& x) {
      const gui::TextStyle st = c::KitStyle(th, 12 * scale, c::kWeightSemibold, c::Accent);
      return gui::Background(
          x, [&](Context& y) { return gui::FillMinRounded(y, c::MulAlpha(c::Accent, 26), 10); },
          [&](Context& y) {
            return gui::Inset{4, 10, 4, 10}.Layout(
                y, [&](Context& z) { return c::KitLabel(z, th, st, count); });
          });
    };
    auto title = [&](Context& x) { return c::KitLabel(x, th, titleSt, "Open Tabs"); };
    // The flash sits in the header, one line no taller than the title, so
    // the rows stay where staff aim (a second tap of a delete).
    const std::string flash = flashLine();
    auto flashW = [&](Context& x) -> Dimensions {
      // It takes the width between the title and the pill either way.
      const gui::Point all{x.Constraints.Max.X, 0};
      if (flash.empty()) return {all, 0};
      const c::ToneColors tone = c::InfoColors(th);
      gui::TextStyle st = c::KitStyle(th, 14 * scale, c::kWeightSemibold, tone.Text);
      st.MaxLines = 1;
      // The flexed slot may impose a minimum width; dropping it lets the chip shrink to its text
      // instead of filling the gap.
      Context loose = x;
      loose.Constraints.Min = {0, 0};
      const Dimensions chip = gui::Inset{0, 16, 0, 16}.Layout(loose, [&](Context& y) {
        return gui::Background(
            y, [&](Context& z) { return gui::FillMinRounded(z, tone.Fill, 10); },
            [&](Context& z) {
              return gui::Inset{4, 10, 4, 10}.Layout(
                  z, [&](Context& t) { return c::KitLabel(t, th, st, flash); });
            });
      });
      // Reports the full slot width with the chip's height, so the pill does not move with the
      // length of the text.
      return {{all.X, chip.Size.Y}, 0};
    };
    std::vector<gui::FlexChild> items{gui::Rigid(title), gui::Flexed(1, flashW)};
    if (!tabs.empty()) items.push_back(gui::Rigid(pill));
    Context full = k;
    full.Constraints.Min.X = full.Constraints.Max.X;
    // The title's height, whether or not a flash shows.
    return gui::Inset{0, 0, 16, 0}.Layout(full, [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(x, items);
    });
  };
  auto empty = [&](Context& k) {
    gui::TextStyle a =
        c::KitStyle(th, 16 * scale, c::kWeightRegular, pal.TextTertiary, gui::TextAlign::kMiddle);
    a.Typeface = std::string(gui::kDisplayFace);
    const gui::TextStyle b =
        c::KitStyle(th, 14 * scale, c::kWeightRegular, pal.TextTertiary, gui::TextAlign::kMiddle);
    // Centred in all the space the list would take.
    Context f = k;
    f.Constraints.Min = f.Constraints.Max;
    return gui::Stack{gui::Direction::kCenter}.Layout(
        f, {gui::Stacked([&](Context& x) {
          return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kMiddle}
              .Layout(
                  x, {gui::Rigid([&](Context& y) { return c::KitLabel(y, th, a, "No open tabs"); }),
                      gui::Rigid(gui::Spacer{0, 4}), gui::Rigid([&](Context& y) {
                        return c::KitLabel(y, th, b, "Parked carts will appear here");
                      })});
        })});
  };
  auto list = [&](Context& k) {
    return scrollList_.Layout(k, int(tabs.size()), [&](Context& e, int i) {
      return layoutTabRow(e, th, currency, tabs[std::size_t(i)]);
    });
  };
  // The header takes its natural height and the rest goes to the list or the empty notice, so the
  // title stays put when the last tab goes.
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(header),
            gui::Flexed(1, [&](Context& k) { return tabs.empty() ? empty(k) : list(k); })});
}

Dimensions SavedTabsPanel::layoutTabRow(Context& ctx, const gui::Theme& th,
                                        const std::string& currency, const DraftTab& tab) {
  const c::Palette pal = c::PaletteFor(th);
  const base::Time now = wallNow();
  const bool old = tab.IsStale(kOldTab, now);
  const bool pending = tabPending(tab.ID);
  // These are the same map entries that handleClicks polls, found by tab ID and not by position,
  // so a press stays with its tab when rows move. Rows are drawn after polling, so presses
  // gathered here are acted on in a later layout.
  gui::Clickable& row = clickableFor(restoreBtns_, tab.ID);
  gui::Clickable& del = clickableFor(deleteBtns_, tab.ID);
  const float scale = th.TextSize / 16;
  const gui::Color strong = old ? c::Danger : th.Fg;

  gui::TextStyle labelSt = c::KitStyle(th, 16 * scale, c::kWeightSemibold, strong);
  labelSt.Typeface = std::string(gui::kDisplayFace);
  labelSt.MaxLines = 1;
  gui::TextStyle totalSt = c::KitStyle(th, 16 * scale, c::kWeightBold, strong);
  totalSt.Typeface = std::string(gui::kDisplayFace);
  std::string itemsText =
      base::CountText(static_cast<long long>(tab.Snapshot.Items.size()), "item", "items");
  if (tab.Snapshot.StationFired) itemsText += " \u00b7 Sent to kitchen";
  gui::TextStyle itemsSt = c::KitStyle(th, 14 * scale, c::kWeightRegular, pal.TextSecondary);
  // Replaces the item count and any kitchen note, because a pending approval is what blocks this
  // row. An old tab keeps its danger colours on the label, total and age meanwhile.
  if (pending) {
    itemsText = "Cancel pending approval";
    itemsSt = c::KitStyle(th, 14 * scale, c::kWeightSemibold, c::WarningColors(th).Text);
  }
  const std::string age = tab.AgeDisplay(now);
  // "now" stands alone, as "now ago" would not read; an age of "5m" would become "5m ago".
  const std::string ageText = age == "now" ? age : age + " ago";
  const gui::TextStyle ageSt = c::KitStyle(th, 14 * scale, c::kWeightRegular,
                                           old ? c::MulAlpha(c::Danger, 170) : pal.TextTertiary);
  const std::string total = tab.TotalDisplay(currency);

  auto lines = [&](Context& k) {
    auto first = [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween,
                       gui::Alignment::kBaseline}
          .Layout(x, {gui::Flexed(
                          1, [&](Context& y) { return c::KitLabel(y, th, labelSt, tab.Label); }),
                      gui::Rigid([&](Context& y) { return c::KitLabel(y, th, totalSt, total); })});
    };
    auto second = [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
          .Layout(x, {gui::Flexed(
                          1, [&](Context& y) { return c::KitLabel(y, th, itemsSt, itemsText); }),
                      gui::Rigid([&](Context& y) { return c::KitLabel(y, th, ageSt, ageText); })});
    };
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(first), gui::Rigid(gui::Spacer{0, 3}), gui::Rigid(second)});
  };
  auto content = [&](Context& k) {
    static constexpr gui::Spacer gap8{8, 0}, gap12{12, 0};
    std::vector<gui::FlexChild> items;
    auto dot = [&](Context& x) { return c::StatusDot(x, c::Danger, 8); };
    // Only old tabs get the dot and its gap, so their text starts further right than that of the
    // other rows.
    if (old) {
      items.push_back(gui::Rigid(dot));
      items.push_back(gui::Rigid(gap8));
    }
    items.push_back(gui::Flexed(1, lines));
    items.push_back(gui::Rigid(gap12));
    auto delW = [&](Context& x) { return c::DismissButton(x, th, del, "Delete saved tab", true); };
    items.push_back(gui::Rigid(delW));
    return gui::Inset{14, 4, 14, 4}.Layout(k, [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(x, items);
    });
  };
  // The minimum constraint is taken as the area to paint, which relies on Background passing the
  // size of the row's content. The old tint comes before the hover colour, so an old row does not
  // change under the pointer.
  auto background = [&](Context& k) {
    const gui::Point s = k.Constraints.Min;
    if (old) {
      gui::FillShape(*k.Ops, c::MulAlpha(c::Danger, 8),
                     gui::RectShape(gui::ToRectF(gui::Rect{{0, 0}, s})));
    } else if (row.Hovered()) {
      gui::FillShape(*k.Ops, c::RowHoverBg(th), gui::RectShape(gui::ToRectF(gui::Rect{{0, 0}, s})));
    }
    // At least one pixel, so the divider does not vanish at low densities. It is painted last,
    // over any tint, along the bottom edge: a row 60 high with a rule of 2 gets it from 58 to 60.
    const int rule = std::max(1, k.Dp(1));
    gui::FillShape(*k.Ops, pal.Divider,
                   gui::RectShape(gui::ToRectF(gui::Rect{{0, s.Y - rule}, s})));
    return Dimensions{s, 0};
  };
  Context full = ctx;
  // Stretches the row to the full width, so the background and the press area cover the whole line
  // and not just its content.
  full.Constraints.Min.X = full.Constraints.Max.X;
  return gui::Background(full, background, [&](Context& k) {
    return row.Layout(
        k, [&](Context& x) { return c::PointerClickable(x, row, content); }, tab.Label);
  });
}

}  // namespace viza::ui::checkout
