// The open order's detail view: the load states, the header, the meal-plan
// and feedback lines, the cards (one column below 1040 dp, two from there)
// and the action bar. It draws one detail snapshot a frame and keeps only
// its clickables, the notes of the detail on screen and the scroll
// position; the screen's dispatch reads the clickables.
//
// Thread-safety: the frame loop's.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/print/job_watch.h"
#include "internal/ui/components/row_index.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/panels/incoming_orders/detail_store.h"
#include "internal/ui/print_status_line.h"

namespace viza::ui::incoming_screen {

// From this width in dp the cards stand in two columns.
inline constexpr float kTwoColumnWidthDp = 1040;

class detailView {
 public:
  detailView();

  gui::Dimensions layoutDetail(gui::Context& ctx, const gui::Theme& th, const detailState& snap);

  // Whether the payment card may show; unset never shows it.
  std::function<bool()> ShowFees;
  // Where the receipt jobs an action line follows have got to; unset reads
  // them as queued.
  std::function<print::JobProgress(const std::vector<std::string>&)> ReceiptProgress;
  // What the shown order's action on its way reads ("Accepting…"); empty:
  // its buttons.
  std::string running;
  // A receipt print, a kitchen send of the shown order on its way.
  bool printing = false, sending = false;

  gui::Clickable backBtn, detailRetryBtn, detailRefreshBtn, acceptBtn, rejectBtn, acknowledgeBtn,
      restockBtn, printBtn, kitchenBtn, verifyCollectionBtn, detailReplyBtn, linkedOrderBtn;
  // One per fulfilment button; never shrinks, so clicks survive a frame.
  std::deque<gui::Clickable> fulfillmentBtns;
  // The options drawn last frame, in button order.
  components::RowIndex<::viza::incoming_orders::FulfillmentActionOption> fulfillmentRows;
  gui::List detailScroll;

  // How often the notes were converted; once per loaded detail.
  int notesConversions() const { return notesConversions_; }

 private:
  using Detail = ::viza::incoming_orders::IncomingOrderDetail;
  gui::Dimensions layoutOrder(gui::Context& ctx, const gui::Theme& th, const detailState& snap);
  gui::Dimensions layoutDetailHeader(gui::Context& ctx, const gui::Theme& th, const Detail& d,
                                     bool loading, const PrintStatusLine& feedback);
  PrintStatusLine actionFeedback(const detailState& snap) const;
  gui::Dimensions layoutDetailBody(gui::Context& ctx, const gui::Theme& th,
                                   const detailState& snap);
  gui::Dimensions layoutNotesCard(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutItemsCard(gui::Context& ctx, const gui::Theme& th, const Detail& d);
  gui::Dimensions layoutFulfillmentCard(gui::Context& ctx, const gui::Theme& th, const Detail& d);
  gui::Dimensions layoutCustomerCard(gui::Context& ctx, const gui::Theme& th, const Detail& d);
  gui::Dimensions layoutPaymentCard(gui::Context& ctx, const gui::Theme& th, const Detail& d);
  gui::Dimensions layoutLinkedOrderCard(gui::Context& ctx, const gui::Theme& th,
                                        const std::string& linked);
  gui::Dimensions layoutTimelineCard(gui::Context& ctx, const gui::Theme& th,
                                     const std::vector<::viza::incoming_orders::TimelineEvent>& ev);
  gui::Dimensions layoutActionBar(gui::Context& ctx, const gui::Theme& th, const Detail& d);

  // Held, so a new detail never shares the address of a freed one.
  std::shared_ptr<const Detail> notesFor_;
  std::string notesText_;
  int notesConversions_ = 0;
};

}  // namespace viza::ui::incoming_screen
