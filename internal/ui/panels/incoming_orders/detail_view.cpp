/*
 * Draws one open order from a detailState snapshot: a loading, error or gone screen, or else the
 * order itself with its header, scrolling cards and action bar. layoutDetail picks the screen and
 * layoutOrder arranges the parts, leaving the wording and the choice of rows and buttons mostly to
 * the functions of detail_text. The pieces are closures that capture locals by reference, which
 * works because each is laid out before the function owning those locals returns. Buttons, scroll
 * position and converted notes are members and last from frame to frame; this code draws the
 * buttons and does not read their clicks.
 */
#include "internal/ui/panels/incoming_orders/detail_view.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/incoming_banner.h"
#include "internal/ui/panels/incoming_orders/detail_text.h"
#include "internal/ui/panels/incoming_orders/order_actions.h"
#include "internal/ui/panels/incoming_orders/order_card.h"
#include "internal/ui/print_status_line.h"

namespace viza::ui::incoming_screen {
namespace {

namespace io = ::viza::incoming_orders;
using components::Color;

// Names the document in the line that receiptStatusLine builds for print jobs.
constexpr std::string_view kCustomerReceipt = "Customer receipt";
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Spacing;
using Widget = std::function<Dimensions(Context&)>;

// Extras for Label, so that the common call can leave them out.
struct textOpts {
  bool display = false;
  int maxLines = 0;
};

Dimensions Label(Context& ctx, const gui::Theme& th, float sizeSp, int weight, Color color,
                 std::string_view text, textOpts o = {}) {
  // Sizes are stated for a theme text size of 16 and scale with it: a 14 label in a theme of 20 is
  // drawn at 14 * 20 / 16 = 17.5.
  gui::TextStyle st = components::KitStyle(th, th.TextSize * sizeSp / 16, weight, color);
  if (o.display) st.Typeface = std::string(gui::kDisplayFace);
  st.MaxLines = o.maxLines;
  return components::KitLabel(ctx, th, st, text);
}

Dimensions fullWidth(Context& ctx, const Widget& w) {
  // Raising the minimum to the maximum makes w fill the width. The minimum height is cleared so
  // that a height forced from outside does not stretch it.
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  ctx.Constraints.Min.Y = 0;
  return w(ctx);
}

// The widgets one below the other at their natural height, 12 dp apart.
Dimensions stack(Context& ctx, const std::vector<Widget>& ws) {
  std::vector<Widget> spaced;
  spaced.reserve(ws.size());
  for (std::size_t i = 0; i < ws.size(); ++i) {
    // The index is captured by value, as the closures run after the loop has moved on. Both ws and
    // spaced have to stay in place until Layout below returns.
    spaced.emplace_back([&ws, i](Context& c) {
      const float gap = i + 1 < ws.size() ? 12 : 0;
      // Inset takes its sides as top, right, bottom, left. The last widget gets no gap, so three
      // widgets are spaced 12, 12 and 0.
      return gui::Inset{0, 0, gap, 0}.Layout(c, [&](Context& x) { return fullWidth(x, ws[i]); });
    });
  }
  std::vector<gui::FlexChild> children;
  children.reserve(spaced.size());
  for (const Widget& w : spaced) children.push_back(gui::Rigid(w));
  ctx.Constraints.Min.Y = 0;
  return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(ctx, children);
}

// Rigid children in a row.
Dimensions row(Context& ctx, Alignment align, const std::vector<Widget>& ws,
               Spacing spacing = Spacing::kStart) {
  std::vector<gui::FlexChild> children;
  children.reserve(ws.size());
  for (const Widget& w : ws) children.push_back(gui::Rigid(w));
  return Flex{Axis::kHorizontal, spacing, align}.Layout(ctx, children);
}

// Unlike stack, adds no gaps and leaves the widths alone; a child that should span the card raises
// its own minimum width.
Dimensions column(Context& ctx, const std::vector<Widget>& ws) {
  std::vector<gui::FlexChild> children;
  children.reserve(ws.size());
  for (const Widget& w : ws) children.push_back(gui::Rigid(w));
  return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(ctx, children);
}

// w at its natural width, then empty space.
Dimensions leftAligned(Context& ctx, const Widget& w) {
  // Takes up the rest of the row, so that a button in a full-width parent is not stretched to the
  // edge.
  auto fill = [](Context& c) { return gui::Spacer{0, 0}.Layout(c); };
  return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(w), gui::Flexed(1, fill)});
}

Dimensions kvRow(Context& ctx, const gui::Theme& th, const std::string& key,
                 const std::string& value) {
  const components::Palette p = components::PaletteFor(th);
  return gui::Inset{5, 0, 5, 0}.Layout(ctx, [&](Context& r) {
    auto k = [&](Context& c) {
      // The shared minimum of 120 dp lines the values up in a column. It is capped at the room
      // available, since a minimum above the maximum would be a contradiction in narrow cards.
      c.Constraints.Min.X = std::min(c.Dp(120), c.Constraints.Max.X);
      return Label(c, th, 14, components::kWeightRegular, p.TextSecondary, key);
    };
    auto v = [&](Context& c) { return Label(c, th, 14, components::kWeightRegular, th.Fg, value); };
    return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kStart}.Layout(
        r, {gui::Rigid(k), gui::Flexed(1, v)});
  });
}

Dimensions amountRow(Context& ctx, const gui::Theme& th, const feeRow& f) {
  const components::Palette p = components::PaletteFor(th);
  return gui::Inset{4, 0, 4, 0}.Layout(ctx, [&](Context& r) {
    // kSpaceBetween has no spare room to share out unless the row is made full width first; the
    // amount would then sit right against its label.
    r.Constraints.Min.X = r.Constraints.Max.X;
    auto label = [&](Context& c) {
      return f.bold ? Label(c, th, 14, components::kWeightSemibold, th.Fg, f.label)
                    : Label(c, th, 14, components::kWeightRegular, p.TextSecondary, f.label);
    };
    auto value = [&](Context& c) {
      return Label(c, th, 14, f.bold ? components::kWeightBold : components::kWeightRegular, th.Fg,
                   f.value);
    };
    return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
        r, {gui::Rigid(label), gui::Rigid(value)});
  });
}

// Centred in the whole area.
Dimensions centred(Context& ctx, const Widget& w) {
  ctx.Constraints.Min = ctx.Constraints.Max;
  return gui::Stack{gui::Direction::kCenter}.Layout(ctx, {gui::Stacked([&](Context& c) {
                                                      // The stack fills the area, but its child must be
                                                      // freed from that minimum, or it would be as large
                                                      // as the area and there would be nothing to centre.
                                                      c.Constraints.Min = {0, 0};
                                                      return w(c);
                                                    })});
}

int clampCount(std::int64_t n) {
  // The comparison is done in 64 bits before narrowing, so a count of 3000000000 shows as
  // 2147483647 rather than as some unrelated number.
  return int(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
}

Widget gapLeft(float dp, Widget w) {
  // The widget is moved into the closure because the result outlives this call: callers collect
  // these in vectors and lay them out later.
  return [dp, w = std::move(w)](Context& c) { return gui::Inset{0, 0, 0, dp}.Layout(c, w); };
}

}  // namespace

// The order's cards scroll up and down as one piece; see layoutOrder.
detailView::detailView() { detailScroll.Axis = gui::Axis::kVertical; }

// The order of the tests decides which screen wins: first load, then error, then the order, and
// last the notice that it is gone.
Dimensions detailView::layoutDetail(Context& ctx, const gui::Theme& th, const detailState& snap) {
  // Holds for the first load only. During a refresh the old detail stays on screen and the header
  // shows the progress.
  if (snap.loading && !snap.detail) {
    return centred(
        ctx, [&](Context& c) { return components::LoadingRow(c, th, "Loading order\u2026"); });
  }
  // Comes before the detail test, so an error replaces the order even while a detail is still
  // held.
  if (!snap.err.empty()) {
    const components::ErrorAction actions[] = {{&detailRetryBtn, "Try Again", true},
                                               {&backBtn, "\u2190 Back to Incoming Orders", false}};
    ctx.Constraints.Min = ctx.Constraints.Max;
    return components::ErrorState(ctx, th, "Couldn't open this order", snap.err, actions);
  }
  if (snap.detail) return layoutOrder(ctx, th, snap);
  // Reached with no load running, no error and no detail, which is how an order that has gone away
  // looks. Retrying is not offered here, just the way back.
  const components::ErrorAction back[] = {{&backBtn, "\u2190 Back to Incoming Orders", true}};
  ctx.Constraints.Min = ctx.Constraints.Max;
  return components::ErrorState(ctx, th, "This order is no longer available",
                                "It may have been accepted, rejected, or expired elsewhere.", back);
}

// Needs snap.detail to be set, which layoutDetail has checked.
Dimensions detailView::layoutOrder(Context& ctx, const gui::Theme& th, const detailState& snap) {
  const Detail& d = *snap.detail;
  const PrintStatusLine feedback = actionFeedback(snap);
  auto header = [&](Context& c) { return layoutDetailHeader(c, th, d, snap.loading, feedback); };
  auto mealPlan = [&](Context& c) -> Dimensions {
    // An empty size lets the line keep its place in the column below without taking any height for
    // ordinary orders.
    if (!d.ScheduledCommerce) return {};
    return gui::Inset{0, 0, 10, 0}.Layout(c, [&](Context& x) {
      return Label(x, th, 16, components::kWeightRegular, th.Fg,
                   mealPlanLine(*d.ScheduledCommerce));
    });
  };
  auto body = [&](Context& c) {
    // The list reaches into the view's right margin by the scrollbar's room,
    // so the thumb runs beside the cards, never over their edges; the cards
    // keep the width (and the column split) of the body.
    const int width = c.Constraints.Max.X;
    // Works on a copy, so the widened limits stay inside this closure.
    Context lc = c;
    lc.Constraints.Max.X = width + c.Dp(gui::kScrollbarGutterDp);
    // Makes the list fill its area even when the cards are short.
    lc.Constraints.Min = lc.Constraints.Max;
    // The list has a single item, the whole body, so the cards scroll together. The d declared
    // here is the drawn size and hides the order of the same name.
    Dimensions d = detailScroll.Layout(lc, 1, [&](Context& x, int) {
      x.Constraints.Max.X = width;
      // The minimum came in widened along with the maximum and has to come down too, or it would
      // exceed the new maximum.
      x.Constraints.Min.X = std::min(x.Constraints.Min.X, width);
      return layoutDetailBody(x, th, snap);
    });
    // Reports the body's own width, so the scrollbar's extra room does not count in the column
    // outside.
    d.Size.X = width;
    return d;
  };
  auto bar = [&](Context& c) { return layoutActionBar(c, th, d); };
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    k.Constraints.Min = k.Constraints.Max;
    // The body alone is flexible and takes the height the others leave. That keeps the header and
    // the action bar in view however long the order is.
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        k, {gui::Rigid(header), gui::Rigid(mealPlan), gui::Flexed(1, body), gui::Rigid(bar)});
  });
}

Dimensions detailView::layoutDetailHeader(Context& ctx, const gui::Theme& th, const Detail& d,
                                          bool loading, const PrintStatusLine& feedback) {
  const components::Palette p = components::PaletteFor(th);
  const channelBadge channel = channelBadgeOf(d.Channel);
  const statusBadge status = statusBadgeOf(d.Status);
  const std::string channelText = base::ToUpperASCII(channel.Text);
  const std::string statusText = base::ToUpperASCII(status.Text);
  // HasUnread is asked before ThreadRef is followed. Zero stands for no badge.
  const int unread = d.HasUnread() ? clampCount(d.ThreadRef->UnreadCount) : 0;
  const std::string storeName = d.Store ? d.Store->Name : std::string();

  auto back = [&](Context& c) {
    return gui::Inset{0, 0, 10, 0}.Layout(c, [&](Context& x) {
      return leftAligned(x, [&](Context& b) {
        return components::SmallGhostButton(b, th, backBtn, "\u2190 Incoming Orders");
      });
    });
  };
  std::vector<Widget> title = {
      [&](Context& c) {
        // Held to one line so that a long reference can't make the header taller.
        return Label(c, th, 24, components::kWeightBold, components::Accent, d.Reference,
                     {.display = true, .maxLines = 1});
      },
      gapLeft(
          12,
          [&](Context& c) { return components::StatusBadge(c, th, channelText, channel.Color); }),
      gapLeft(6,
              [&](Context& c) { return components::StatusBadge(c, th, statusText, status.Color); }),
  };
  // The unread badge and the store name are appended after the fixed three, so the reference and
  // both status badges keep their places when these come and go.
  if (unread > 0) {
    title.push_back(
        gapLeft(12, [&](Context& c) { return components::UnreadBadge(c, th, unread); }));
  }
  if (!storeName.empty()) {
    title.push_back(gapLeft(12, [&](Context& c) {
      return Label(c, th, 14, components::kWeightRegular, p.TextSecondary, storeName,
                   {.maxLines = 1});
    }));
  }
  auto titleGroup = [&](Context& c) { return row(c, Alignment::kMiddle, title); };
  auto paid = [&](Context& c) -> Dimensions {
    if (!d.PaidUpfront()) return {};
    return gui::Inset{0, 10, 0, 0}.Layout(
        c, [&](Context& x) { return components::StatusBadge(x, th, "PAID", components::Success); });
  };
  auto age = [&](Context& c) {
    return Label(c, th, 14, components::kWeightRegular, p.TextSecondary, d.TimeSincePlaced);
  };
  auto refresh = [&](Context& c) {
    // While a load runs the text stands in for the button, so there is nothing to press a second
    // time.
    if (loading) return components::LoadingRow(c, th, "Refreshing\u2026");
    return gui::Inset{0, 0, 0, 12}.Layout(c, [&](Context& x) {
      return components::SmallGhostButton(x, th, detailRefreshBtn, "Refresh");
    });
  };
  // An action's outcome comes and goes in a box of fixed size beside the
  // title, so it moves no card or button under the pointer.
  auto notice = [&](Context& c) {
    return gui::Inset{0, 16, 0, 16}.Layout(c, [&](Context& b) {
      return components::NoticeBox(b, th, b.Constraints.Max.X, 2,
                                   {{feedback.Text, printStatusColor(th, feedback.Tone)}});
    });
  };
  // The notice is the one flexible child and gets the width left between the title and the group
  // on the right.
  auto second = [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
        c, {gui::Rigid(titleGroup), gui::Flexed(1, notice), gui::Rigid(paid), gui::Rigid(age),
            gui::Rigid(refresh)});
  };
  return gui::Inset{0, 0, 16, 0}.Layout(ctx, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        c, {gui::Rigid(back), gui::Rigid(second)});
  });
}

// Chooses between the plain message of the last action and a line that counts print jobs. Jobs win
// when the snapshot has some.
PrintStatusLine detailView::actionFeedback(const detailState& snap) const {
  PrintStatusLine line{snap.actionMsg,
                       snap.actionErr ? components::ToneDanger : components::ToneSuccess};
  // A receipt print's line follows its jobs rather than saying it was sent.
  if (!snap.actionJobs.empty()) {
    // The starting guess if no ReceiptProgress callback is set: with three jobs, three in total
    // and three queued.
    print::JobProgress p{.Total = int(snap.actionJobs.size()),
                         .Queued = int(snap.actionJobs.size())};
    if (ReceiptProgress) p = ReceiptProgress(snap.actionJobs);
    line = receiptStatusLine(p, kCustomerReceipt);
  }
  return line;
}

// Collects the cards that apply into a left and a right list first, and decides afterwards whether
// they become two columns or one.
Dimensions detailView::layoutDetailBody(Context& ctx, const gui::Theme& th,
                                        const detailState& snap) {
  const Detail& d = *snap.detail;
  // The notes are converted again only when the snapshot holds a different detail from the one
  // remembered; redrawing the same one reuses notesText_. notesConversions_ counts the
  // conversions. Change notesText_ and notesFor_ together, or the text of one order would show
  // under another.
  if (notesFor_ != snap.detail) {
    notesText_ = d.Notes();
    notesFor_ = snap.detail;
    ++notesConversions_;
  }
  std::vector<Widget> left;
  if (!notesText_.empty()) left.emplace_back([&](Context& c) { return layoutNotesCard(c, th); });
  left.emplace_back([&](Context& c) { return layoutItemsCard(c, th, d); });
  if (showFulfillmentCard(d)) {
    left.emplace_back([&](Context& c) { return layoutFulfillmentCard(c, th, d); });
  }
  std::vector<Widget> right;
  right.emplace_back([&](Context& c) { return layoutCustomerCard(c, th, d); });
  // ShowFees has to be set and to say yes; without the callback the fees stay hidden. It is asked
  // again at each layout, so a change of rights shows in the next frame.
  if (ShowFees && ShowFees() && hasPaymentFigures(d)) {
    right.emplace_back([&](Context& c) { return layoutPaymentCard(c, th, d); });
  }
  // A local that the closure below captures by reference, used before this function returns.
  const std::string linked = linkedOrderID(d);
  if (!linked.empty()) {
    right.emplace_back([&](Context& c) { return layoutLinkedOrderCard(c, th, linked); });
  }
  if (!snap.timeline.empty()) {
    right.emplace_back([&](Context& c) { return layoutTimelineCard(c, th, snap.timeline); });
  }
  // The limit is in dp, so pixels are converted first: 1200 px at 1.5 px per dp is 800 dp.
  const float widthDp = float(ctx.Constraints.Max.X) / ctx.Metric.PxPerDp;
  if (widthDp < kTwoColumnWidthDp) {
    std::vector<Widget> all = left;
    // In one column the left cards come first, which puts notes and items above the customer and
    // the payment.
    all.insert(all.end(), right.begin(), right.end());
    return stack(ctx, all);
  }
  auto l = [&](Context& c) { return stack(c, left); };
  auto r = [&](Context& c) { return stack(c, right); };
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  // The shares apply to what the 16 dp gap leaves: of 1016 dp the columns get 620 and 380.
  return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kStart}.Layout(
      ctx, {gui::Flexed(0.62f, l), gui::Rigid(gui::Spacer{16, 0}), gui::Flexed(0.38f, r)});
}

// Draws the text that layoutDetailBody has just brought up to date, and is added only if that text
// is not empty.
Dimensions detailView::layoutNotesCard(Context& ctx, const gui::Theme& th) {
  return components::ToneSurface(ctx, th, components::ToneWarning, [&](Context& c) {
    auto title = [&](Context& x) {
      return Label(x, th, 14, components::kWeightSemibold,
                   components::ToneForeground(th, components::ToneWarning), "Order notes");
    };
    auto text = [&](Context& x) {
      return gui::Inset{6, 0, 0, 0}.Layout(x, [&](Context& y) {
        return Label(y, th, 16, components::kWeightRegular, th.Fg, notesText_);
      });
    };
    return column(c, {title, text});
  });
}

Dimensions detailView::layoutItemsCard(Context& ctx, const gui::Theme& th, const Detail& d) {
  const components::Palette p = components::PaletteFor(th);
  // Keeps the lines in a local because the row closures below point at its elements until the card
  // has been laid out.
  const std::vector<io::LineItem> lines = d.DisplayItems();
  return components::Card(ctx, th, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    std::vector<Widget> ws;
    // The four extra places are for the heading, the text for an empty order, the divider and the
    // total.
    ws.reserve(lines.size() + 4);
    ws.emplace_back([&](Context& x) {
      return gui::Inset{0, 0, 12, 0}.Layout(x, [&](Context& y) {
        return Label(y, th, 20, components::kWeightSemibold, th.Fg, "Items", {.display = true});
      });
    });
    if (lines.empty()) {
      ws.emplace_back([&](Context& x) {
        return Label(x, th, 14, components::kWeightRegular, p.TextSecondary,
                     "No items on this order");
      });
    }
    for (const io::LineItem& line : lines) {
      // The closure runs after the loop, so it carries its own pointer to its line; the rest is
      // captured by reference from the enclosing scopes.
      ws.emplace_back([&, lp = &line](Context& x) {
        const io::LineItem& l = *lp;
        return gui::Inset{6, 0, 6, 0}.Layout(x, [&](Context& r) {
          r.Constraints.Min.X = r.Constraints.Max.X;
          auto name = [&](Context& y) {
            return Label(y, th, 16, components::kWeightRegular, th.Fg, l.Name);
          };
          const std::string qty = l.Quantity.Display() + "\u00d7";
          auto q = [&](Context& y) {
            return gui::Inset{0, 24, 0, 16}.Layout(y, [&](Context& z) {
              return Label(z, th, 14, components::kWeightRegular, p.TextSecondary, qty);
            });
          };
          const std::string amount = base::FormatMoneyFixed(l.Amount(), d.Currency);
          auto a = [&](Context& y) -> Dimensions {
            // A line without an amount gives up the space instead of drawing an empty label.
            if (amount.empty()) return {};
            return Label(y, th, 16, components::kWeightMedium, th.Fg, amount);
          };
          // The name is the flexible child, so a long one has to fit beside the quantity and the
          // amount and can't push them off the row.
          return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
              r, {gui::Flexed(1, name), gui::Rigid(q), gui::Rigid(a)});
        });
      });
    }
    ws.emplace_back([&](Context& x) {
      return gui::Inset{10, 0, 10, 0}.Layout(x, [&](Context& y) {
        y.Constraints.Min.X = y.Constraints.Max.X;
        return components::Divider(y, th);
      });
    });
    // This is the total the order states, not a sum over the lines above, so the two may differ.
    const std::string total = base::FormatMoneyFixed(d.Total.text, d.Currency);
    ws.emplace_back([&](Context& x) {
      x.Constraints.Min.X = x.Constraints.Max.X;
      auto label = [&](Context& y) {
        return Label(y, th, 20, components::kWeightSemibold, th.Fg, "Total");
      };
      auto value = [&](Context& y) {
        return Label(y, th, 20, components::kWeightBold, th.Fg, total, {.display = true});
      };
      return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
          x, {gui::Rigid(label), gui::Rigid(value)});
    });
    return column(c, ws);
  });
}

Dimensions detailView::layoutFulfillmentCard(Context& ctx, const gui::Theme& th, const Detail& d) {
  // The raw status picks the colour and its readable form is the badge text: "in_transit" shows as
  // "In transit" in the accent colour.
  const std::string s = fulfillmentBadgeStatus(d);
  const std::string badge = prettyStatus(s);
  const auto rows = fulfillmentCardRows(d);
  return components::Card(ctx, th, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    std::vector<Widget> ws;
    ws.emplace_back([&](Context& x) {
      return gui::Inset{0, 0, 12, 0}.Layout(x, [&](Context& r) {
        r.Constraints.Min.X = r.Constraints.Max.X;
        auto title = [&](Context& y) {
          return Label(y, th, 20, components::kWeightSemibold, th.Fg, "Fulfillment",
                       {.display = true});
        };
        auto b = [&](Context& y) -> Dimensions {
          // With no status at all the title stands alone; an empty badge would still draw its box.
          if (badge.empty()) return {};
          return components::StatusBadge(y, th, badge, fulfillmentColor(s));
        };
        return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
            r, {gui::Rigid(title), gui::Rigid(b)});
      });
    });
    for (const auto& kv : rows) {
      // Points at the pair inside rows, which is declared outside the card and does not change
      // while it is drawn.
      ws.emplace_back([&, kvp = &kv](Context& x) { return kvRow(x, th, kvp->first, kvp->second); });
    }
    return column(c, ws);
  });
}

Dimensions detailView::layoutCustomerCard(Context& ctx, const gui::Theme& th, const Detail& d) {
  const components::Palette p = components::PaletteFor(th);
  return components::Card(ctx, th, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    std::vector<Widget> ws;
    ws.emplace_back([&](Context& x) {
      x.Constraints.Min.X = x.Constraints.Max.X;
      return components::SectionHeader(x, th, "CUSTOMER");
    });
    ws.emplace_back([&](Context& x) {
      return Label(x, th, 20, components::kWeightSemibold, th.Fg,
                   d.CustomerName.empty() ? "Walk-in customer" : d.CustomerName);
    });
    if (!d.CustomerPhone.text.empty()) {
      ws.emplace_back([&](Context& x) {
        return gui::Inset{4, 0, 0, 0}.Layout(x, [&](Context& y) {
          return Label(y, th, 14, components::kWeightRegular, p.TextSecondary,
                       d.CustomerPhone.text);
        });
      });
    }
    return column(c, ws);
  });
}

// The rows arrive in display order and formatted; this function decides just how they look.
Dimensions detailView::layoutPaymentCard(Context& ctx, const gui::Theme& th, const Detail& d) {
  const std::vector<feeRow> rows = paymentRows(d);
  const std::string note = paymentNote(d);
  const components::Palette p = components::PaletteFor(th);
  return components::Card(ctx, th, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    std::vector<Widget> ws;
    ws.reserve(rows.size() + 2);
    ws.emplace_back([&](Context& x) {
      x.Constraints.Min.X = x.Constraints.Max.X;
      return components::SectionHeader(x, th, "PAYMENT SUMMARY");
    });
    for (const feeRow& entry : rows) {
      const feeRow* fp = &entry;
      // Ordinary rows are drawn as they are. The bold one, the payout, goes on below and gets a
      // rule above it.
      if (!entry.bold) {
        ws.emplace_back([&, fp](Context& x) { return amountRow(x, th, *fp); });
        continue;
      }
      ws.emplace_back([&, fp](Context& x) {
        const feeRow& f = *fp;
        return gui::Inset{8, 0, 4, 0}.Layout(x, [&](Context& y) {
          y.Constraints.Min.X = y.Constraints.Max.X;
          auto rule = [&](Context& z) {
            return gui::Inset{0, 0, 8, 0}.Layout(z, [&](Context& w) {
              w.Constraints.Min.X = w.Constraints.Max.X;
              return components::Divider(w, th);
            });
          };
          auto amount = [&](Context& z) {
            // Passes the full width on, because column does not, so that the amount reaches the
            // right edge like those of the other rows.
            z.Constraints.Min.X = z.Constraints.Max.X;
            return amountRow(z, th, f);
          };
          return column(y, {rule, amount});
        });
      });
    }
    // The note is small print under the figures and leaves no gap behind when there is none.
    if (!note.empty()) {
      ws.emplace_back([&](Context& x) {
        return gui::Inset{8, 0, 0, 0}.Layout(x, [&](Context& y) {
          return Label(y, th, 12, components::kWeightRegular, p.TextTertiary, note);
        });
      });
    }
    return column(c, ws);
  });
}

Dimensions detailView::layoutLinkedOrderCard(Context& ctx, const gui::Theme& th,
                                             const std::string& linked) {
  // Just the label is shortened: "a1b2-c3d4-e5f6-7788" reads "View order #e5f67788". The button
  // carries no id, so the full one has to be taken from the order when it is clicked.
  const std::string text = "View order #" + shortID(linked);
  return components::Card(ctx, th, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    auto header = [&](Context& x) {
      x.Constraints.Min.X = x.Constraints.Max.X;
      return components::SectionHeader(x, th, "LINKED BRISKO ORDER");
    };
    auto link = [&](Context& x) {
      return leftAligned(
          x, [&](Context& y) { return components::LinkButton(y, th, linkedOrderBtn, text); });
    };
    return column(c, {header, link});
  });
}

// Draws the events in the order given, without sorting them. The caller leaves the card out when
// the list is empty.
Dimensions detailView::layoutTimelineCard(Context& ctx, const gui::Theme& th,
                                          const std::vector<io::TimelineEvent>& events) {
  const components::Palette p = components::PaletteFor(th);
  return components::Card(ctx, th, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    std::vector<Widget> ws;
    ws.reserve(events.size() + 1);
    ws.emplace_back([&](Context& x) {
      x.Constraints.Min.X = x.Constraints.Max.X;
      return components::SectionHeader(x, th, "TIMELINE");
    });
    for (const io::TimelineEvent& event : events) {
      ws.emplace_back([&, ep = &event](Context& x) {
        const io::TimelineEvent& e = *ep;
        return gui::Inset{0, 0, 10, 0}.Layout(x, [&](Context& r) {
          r.Constraints.Min.X = r.Constraints.Max.X;
          auto dot = [&](Context& y) {
            // The 5 dp above lower the dot towards the middle of the label's first line; the 10 dp
            // on its right keep it off the text.
            return gui::Inset{5, 10, 0, 0}.Layout(y, [&](Context& z) {
              return components::StatusDot(
                  z, e.IsTerminal() ? components::Danger : components::Accent, 8);
            });
          };
          std::string caption = components::FormatTimestamp(e.CreatedAt);
          // The actor is added after a dot when the event names one; otherwise the time stands
          // alone.
          if (std::string actor = e.ActorName(); !actor.empty()) {
            caption += "  \u00b7  " + actor;
          }
          // Label and caption are worked out here, outside the inner closures, which refer to them
          // while the row below is laid out.
          const std::string label = e.Label();
          auto text = [&](Context& y) {
            auto l = [&](Context& z) {
              return Label(z, th, 14, components::kWeightSemibold, th.Fg, label);
            };
            auto cap = [&](Context& z) {
              return Label(z, th, 12, components::kWeightRegular, p.TextTertiary, caption);
            };
            return column(y, {l, cap});
          };
          return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kStart}.Layout(
              r, {gui::Rigid(dot), gui::Flexed(1, text)});
        });
      });
    }
    return column(c, ws);
  });
}

// Draws the groups that actionBarFor has chosen: printing, handover and reply on the left,
// decisions and fulfilment steps on the right.
Dimensions detailView::layoutActionBar(Context& ctx, const gui::Theme& th, const Detail& d) {
  const components::Palette p = components::PaletteFor(th);
  const actionBarModel m = actionBarFor(d);
  // Grown only, so a click read next frame still finds its clickable.
  while (fulfillmentBtns.size() < m.fulfillment.size()) fulfillmentBtns.emplace_back();
  // Stores the options in the same order as the buttons drawn below, so index i means the same
  // option in both lists.
  fulfillmentRows.Record(m.fulfillment);

  std::vector<Widget> left;
  // Has no condition, so printing is offered for each order whatever its state. The button stays
  // in place while a job runs and just changes its text.
  left.push_back(gapLeft(8, [&](Context& c) {
    return components::SmallSecondaryButton(c, th, printBtn,
                                            printing ? "Printing\u2026" : "Print Receipt");
  }));
  if (m.verifyCollection) {
    left.push_back(gapLeft(8, [&](Context& c) {
      return components::SmallSecondaryButton(c, th, verifyCollectionBtn, "Verify collection");
    }));
  }
  if (m.sendToKitchen) {
    left.push_back(gapLeft(8, [&](Context& c) {
      return components::SmallSecondaryButton(c, th, kitchenBtn,
                                              sending ? "Sending\u2026" : "Send to Kitchen");
    }));
  }
  if (m.replyOnPhone) {
    left.push_back(gapLeft(8, [&](Context& c) {
      return components::SmallSecondaryButton(c, th, detailReplyBtn, "Reply on Phone");
    }));
  }
  // Filled in the same order as the fields of actionBarModel, which is the order the buttons
  // appear in.
  std::vector<Widget> right;
  if (m.restock) {
    right.push_back(gapLeft(8, [&](Context& c) {
      return components::PrimaryButton(c, th, restockBtn, "Restocked \u2014 Accept");
    }));
  }
  if (m.accept) {
    right.push_back(gapLeft(
        8, [&](Context& c) { return components::PrimaryButton(c, th, acceptBtn, "Accept"); }));
  }
  if (m.reject) {
    right.push_back(gapLeft(
        8, [&](Context& c) { return components::DangerButton(c, th, rejectBtn, "Reject"); }));
  }
  if (m.acknowledge) {
    right.push_back(gapLeft(8, [&](Context& c) {
      return components::PrimaryButton(c, th, acknowledgeBtn, "Acknowledge");
    }));
  }
  // The texts are built first and kept in this vector because the buttons refer to them when they
  // are drawn, after the loops have ended.
  std::vector<std::string> labels;
  labels.reserve(m.fulfillment.size());
  for (const io::FulfillmentActionOption& o : m.fulfillment) {
    labels.push_back(fulfillmentStepLabel(o.Value));
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Captures i by value. The index is in range because fulfillmentBtns was grown above to at
    // least the number of options.
    right.push_back(gapLeft(8, [this, &th, &labels, i](Context& c) {
      return components::SmallOutlineButton(c, th, fulfillmentBtns[i], labels[i],
                                            components::Accent);
    }));
  }
  // An action on its way: its text stands where its buttons were.
  if (!running.empty()) {
    // Dropping the buttons also means that no second action can be started from this group
    // meanwhile. The left group is not touched.
    right.clear();
    right.push_back([&](Context& c) {
      return Label(c, th, 14, components::kWeightSemibold, p.TextSecondary, running);
    });
  }
  // Can be true only with no action running and no button in the model, which is exactly when
  // actionBarFor has set emptyMessage.
  if (right.empty()) {
    right.push_back([&](Context& c) {
      return Label(c, th, 14, components::kWeightRegular, p.TextSecondary, m.emptyMessage);
    });
  }
  auto l = [&](Context& c) { return row(c, Alignment::kMiddle, left); };
  auto r = [&](Context& c) { return row(c, Alignment::kMiddle, right); };
  return gui::Inset{12, 0, 0, 0}.Layout(ctx, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    // With the full width set above, the spare room falls between the groups and holds them to
    // opposite edges.
    return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
        c, {gui::Rigid(l), gui::Rigid(r)});
  });
}

}  // namespace viza::ui::incoming_screen
