// The row of parked sales under the cart column's header: one chip per
// draft tab with its label, line count, total, age and cashier; a click
// brings the sale back, the close button goes through the tab-delete rules.
// A tab parked an hour ago or more is drawn stale, one whose cancel is under
// way is drawn pending and cannot be opened.
//
// Thread-safety: the frame task's; the tabs are read as copies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/timeutil.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panels/checkout/parts.h"

namespace viza::ui::checkout {

inline constexpr std::chrono::hours kTabStaleAfter{1};

// The first word of a cashier stamp, before any "@" after the first
// character, with its first letter in upper case.
std::string firstName(std::string_view cashier);
// The label cut to at most 10 bytes, never inside a character, then "..".
std::string shortTabLabel(std::string_view label);

struct TabBarDeps {
  ::viza::checkout::DraftTabManager* Tabs = nullptr;
  ::viza::checkout::Cart* Cart = nullptr;
  // The chosen store's currency; may be empty.
  std::function<std::string()> StoreCurrency;
  // Whether a cancel of the tab is under way; empty: never.
  std::function<bool(const std::string& tabID)> Pending;
  TabDeleteFlow* TabDelete = nullptr;
  std::function<void(std::string)> Flash;
  // Null: the system clock.
  const base::Clock* Clock = nullptr;
  gui::Frame* Frame = nullptr;
};

class DraftTabBar {
 public:
  explicit DraftTabBar(TabBarDeps deps) : deps_(std::move(deps)) {
    tabBarList_.Axis = gui::Axis::kHorizontal;
  }

  gui::Dimensions layoutDraftTabBar(gui::Context& ctx, const gui::Theme& th);
  // The chips' and close buttons' clicks of the frame; none while paying.
  void handleClicks(gui::Context& ctx, bool paying);

 private:
  gui::Dimensions layoutTabChip(gui::Context& ctx, const gui::Theme& th, gui::Clickable& chip,
                                gui::Clickable& close, const ::viza::checkout::DraftTab& tab);
  base::Time now() const;
  // The width of the widest two-digit age, once per text size.
  void measureAgeSlot(gui::Context& ctx, const gui::Theme& th);

  TabBarDeps deps_;
  int ageSlotPx_ = -1;
  int ageSlotWidth_ = 0;
  std::map<std::string, std::unique_ptr<gui::Clickable>> tabBtns_;
  std::map<std::string, std::unique_ptr<gui::Clickable>> tabCloseBtns_;
  gui::List tabBarList_;
};

}  // namespace viza::ui::checkout
