// The sell screen's cart column: the lines with their quantity controls and
// in-place quantity editor, the quantity rules, the two-tap delete of a line
// already sent to the kitchen, the dine-in / takeaway picker and the totals.
//
// Every change goes through a Cart operation; the column draws from a fresh
// copy of the lines on every frame and names a line to the cart by its key
// (LineID, else ProductID). The per-line clickables and editors are indexed
// by position and rebuilt whenever the line count changes.
//
// Thread-safety: the frame task's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/config/config.h"
#include "internal/modules/checkout/cart.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/time.h"
#include "internal/ui/panels/checkout/parts.h"

namespace viza::ui::checkout {

inline constexpr std::chrono::seconds kLineDeleteArmedFor{4};
inline constexpr std::string_view kDineIn = "Dine-in";
inline constexpr std::string_view kTakeaway = "Takeaway";
inline constexpr std::string_view kServiceTypeEnabledKey = "checkout.service_type_enabled";

using ThumbnailFunc = std::function<gui::Dimensions(
    gui::Context&, const gui::Theme&, std::string_view name, std::string_view url, float sizeDp)>;

struct CartColumnDeps {
  // Required; outlives the column.
  ::viza::checkout::Cart* Cart = nullptr;
  // Read for the service type picker; null: no picker.
  const config::Provider* Config = nullptr;
  // The chosen store's currency, for the totals of an empty sale; may be
  // empty.
  std::function<std::string()> StoreCurrency;
  // Shows a message in the action flash line.
  std::function<void(std::string)> Flash;
  // The Clear path (a sale sent to the kitchen asks for a cancel there).
  std::function<void()> RequestReset;
  // The product picture; empty: none.
  ThumbnailFunc Thumbnail;
  // The action flash line's text at a time; may be empty.
  std::function<std::string(gui::Time)> ActionFlash;
  // Its tone; absent: success.
  std::function<components::StatusTone()> ActionFlashTone;
  // The parked tabs under the header; may be empty.
  std::function<gui::Dimensions(gui::Context&, const gui::Theme&)> TabBar;
  // Draws a line with what goes under it (the age check prompt); empty:
  // the line alone.
  std::function<gui::Dimensions(gui::Context&, const gui::Theme&, const ::viza::checkout::CartItem&,
                                gui::WidgetRef line)>
      Line;
  // The kitchen button and the action bar at the column's foot; may be
  // empty.
  std::function<gui::Dimensions(gui::Context&, const gui::Theme&)> Actions;
  gui::Frame* Frame = nullptr;
};

// "1 item" when the total quantity reads "1", else the text and " items".
std::string cartBadge(std::string_view totalQuantity);
// The shortest plain text of a decimal: 1500, 2.5, 0.125.
std::string decimalText(const base::Decimal& d);
// A line's key for the cart.
std::string lineKey(const ::viza::checkout::CartItem& it);

class CartLines final : public CartColumn {
 public:
  explicit CartLines(CartColumnDeps deps) : deps_(std::move(deps)) {}

  gui::Dimensions layoutCartPanel(gui::Context& ctx, const gui::Theme& th) override;
  bool handleCartEvents(gui::Context& ctx) override;

  // The rules, each on a copy of the line.
  bool quantityAllowed(const base::Decimal& q, const ::viza::checkout::CartItem& it);
  void incrementCartItem(int delta, const ::viza::checkout::CartItem& it);
  void liveApplyQtyEdit(const std::vector<::viza::checkout::CartItem>& lines);
  void commitQtyEdit(const std::vector<::viza::checkout::CartItem>& lines);
  // A delete tap on `it`, one of `lineCount` lines.
  void deleteLine(const ::viza::checkout::CartItem& it, std::size_t lineCount, gui::Time now);
  // Opens line i's quantity editor with its quantity.
  void openQtyEditor(int i, const ::viza::checkout::CartItem& it);
  void syncCartButtons();

  int editingQtyIdx() const { return editingQtyIdx_; }

  // For the order summary shown while paying: one line with its controls,
  // the totals, and the list's scroll state.
  gui::Dimensions layoutLine(gui::Context& ctx, const gui::Theme& th, int i,
                             const ::viza::checkout::CartItem& it) {
    return layoutCartItem(ctx, th, i, it);
  }
  gui::Dimensions layoutTotalRows(gui::Context& ctx, const gui::Theme& th) {
    return layoutTotals(ctx, th);
  }
  // Line i's editor, or null.
  gui::Editor* qtyEditor(int i);

 private:
  gui::Dimensions layoutCartItem(gui::Context& ctx, const gui::Theme& th, int i,
                                 const ::viza::checkout::CartItem& it);
  gui::Dimensions layoutCompactCartItem(gui::Context& ctx, const gui::Theme& th, int i,
                                        const ::viza::checkout::CartItem& it);
  gui::Dimensions layoutCompactCartInfo(gui::Context& ctx, const gui::Theme& th,
                                        const ::viza::checkout::CartItem& it);
  gui::Dimensions layoutDenseCartItem(gui::Context& ctx, const gui::Theme& th, int i,
                                      const ::viza::checkout::CartItem& it);
  gui::Dimensions layoutQuantityValue(gui::Context& ctx, const gui::Theme& th, int i,
                                      const ::viza::checkout::CartItem& it);
  gui::Dimensions layoutCartQtyButton(gui::Context& ctx, const gui::Theme& th, gui::Clickable& c,
                                      std::string_view label, bool disabled);
  gui::Dimensions layoutQtyControls(gui::Context& ctx, const gui::Theme& th, int i,
                                    const ::viza::checkout::CartItem& it, float tileGapDp);
  gui::Dimensions layoutServiceTypePicker(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutServiceTypeSegment(gui::Context& ctx, const gui::Theme& th,
                                           gui::Clickable& c, std::string_view label, bool selected,
                                           bool first, bool last);
  gui::Dimensions layoutTotals(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions totalRow(gui::Context& ctx, const gui::Theme& th, std::string_view label,
                           std::string_view value, bool emphasised);
  void flash(std::string text);
  void redraw();
  std::string currency() const;

  CartColumnDeps deps_;
  std::vector<gui::Clickable> cartIncBtns_, cartDecBtns_, cartDelBtns_, cartQtyBtns_;
  std::vector<gui::Editor> cartQtyEditors_;
  int editingQtyIdx_ = -1;
  // The lines take one row each, with smaller steppers, while the list is
  // too short for four of the full ones (a short window under banners).
  bool dense_ = false;
  std::string lineDelArmed_;
  gui::Time lineDelUntil_{};
  gui::Clickable serviceDineInBtn_, serviceTakeawayBtn_;
  gui::List cartList_;
};

}  // namespace viza::ui::checkout
