// The Orders screen's detail view: it only draws, reading the panel's
// fields; every click on it is handled by the panel.
#include <algorithm>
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
#include "internal/ui/gui/ops.h"
#include "internal/ui/panels/checkout/back_office_kit.h"
#include "internal/ui/panels/checkout/orders_panel.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace co = ::viza::checkout;
using backoffice::Column;
using backoffice::Row;
using backoffice::Text;
using components::kWeightBold;
using components::kWeightMedium;
using components::kWeightRegular;
using components::kWeightSemibold;
using gui::Context;
using gui::Dimensions;
using gui::FlexChild;
using gui::Rigid;
using gui::Spacer;
using gui::Theme;
using gui::WidgetRef;

namespace {

using Widget = std::function<Dimensions(Context&)>;

// A column of widgets 12 dp apart.
Dimensions orderStack(Context& ctx, const std::vector<Widget>& ws) {
  std::vector<Widget> gaps;
  gaps.reserve(ws.size());
  std::vector<FlexChild> kids;
  const Spacer gap{0, 12};
  // Gaps go between widgets only, never before the first or after the last: three widgets make
  // five children.
  for (size_t i = 0; i < ws.size(); ++i) {
    if (i > 0) kids.push_back(Rigid(gap));
    kids.push_back(Rigid(ws[i]));
  }
  return backoffice::FullWidth(ctx, [&](Context& k) { return Column(k, kids); });
}

// The empty flexed child takes the spare width, so w keeps its own size at the left edge instead
// of being stretched.
Dimensions orderLeftAligned(Context& ctx, WidgetRef w) {
  return Row(ctx, {Rigid(w), gui::Flexed(1, [](Context& c) {
                     return Dimensions{{c.Constraints.Min.X, 0}, 0};
                   })});
}

// The key gets a box at least 90 dp wide, so values line up from row to row; a longer key widens
// its own box and pushes its value right.
Dimensions orderKVRow(Context& ctx, const Theme& th, std::string_view key, std::string_view value) {
  auto k = [&](Context& c) {
    Context w = c;
    // Capped by the available width, so the minimum cannot exceed the maximum in a very narrow
    // card.
    w.Constraints.Min.X = std::min(w.Constraints.Max.X, w.Dp(90));
    return gui::Background(
        w,
        [](Context& b) {
          // Draws nothing and only reports its minimum size.
          return Dimensions{b.Constraints.Min, 0};
        },
        [&](Context& t) { return Text(t, th, key, 14, kWeightRegular, components::TextSec(th)); });
  };
  auto v = [&](Context& c) { return Text(c, th, value, 14, kWeightRegular, th.Fg); };
  return gui::Inset{5, 0, 5, 0}.Layout(ctx, [&](Context& c) {
    return Row(c, {Rigid(k), gui::Flexed(1, v)});
  });
}

// Picks the look of both halves of an amount row: plain for payments and the subtotal, strong for
// the total, and the success colour for a discount.
enum class AmountStyle { kPlain, kStrong, kDiscount };

Dimensions orderAmountRow(Context& ctx, const Theme& th, std::string_view label,
                          std::string_view value, AmountStyle style) {
  // kPlain breaks out to the return after the switch, so that return is also the fallback; the
  // value lambda below is built the same way.
  auto l = [&](Context& c) {
    switch (style) {
      case AmountStyle::kStrong:
        return Text(c, th, label, 14, kWeightSemibold, th.Fg);
      case AmountStyle::kDiscount:
        return Text(c, th, label, 14, kWeightRegular, components::Success);
      case AmountStyle::kPlain:
        break;
    }
    return Text(c, th, label, 14, kWeightRegular, components::TextSec(th));
  };
  auto v = [&](Context& c) {
    switch (style) {
      case AmountStyle::kStrong:
        // Fixed, not scaled with the theme.
        return backoffice::FixedText(c, th, value, 17, kWeightBold, th.Fg);
      case AmountStyle::kDiscount:
        return Text(c, th, value, 14, kWeightRegular, components::Success);
      case AmountStyle::kPlain:
        break;
    }
    return Text(c, th, value, 14, kWeightRegular, th.Fg);
  };
  return gui::Inset{4, 0, 4, 0}.Layout(ctx, [&](Context& c) {
    // The flexed label takes the spare width, which pushes the amount to the right edge and lines
    // up amounts in successive rows.
    return Row(c, {gui::Flexed(1, l), Rigid(v)}, gui::Spacing::kSpaceBetween);
  });
}

// The width is forced twice: the outer call stretches the card, the inner one stretches the
// content inside the card's own padding.
Dimensions fullCard(Context& ctx, const Theme& th, WidgetRef content) {
  return backoffice::FullWidth(ctx, [&](Context& k) {
    return components::Card(k, th, [&](Context& c) { return backoffice::FullWidth(c, content); });
  });
}

}  // namespace

// Chooses one of four views, and the order of the tests matters: loading, error, the order, then a
// notice that it is gone. Loading shows only while no order is held, so a refresh keeps the
// current order on screen instead of flashing the loading row.
Dimensions OrdersPanel::layoutDetail(Context& ctx, const Theme& th) {
  Context full = ctx;
  full.Constraints.Min = full.Constraints.Max;
  if (detailLoading_ && !detail_) {
    return backoffice::Centered(
        full, [&](Context& c) { return components::LoadingRow(c, th, "Loading order\u2026"); });
  }
  // Tested before detail_, so an error replaces the order even if an earlier copy is still held.
  if (!detailErr_.empty()) {
    const components::ErrorAction actions[] = {{&detailRetryBtn_, "Try Again", true},
                                               {&backBtn_, "\u2190 Back to Orders", false}};
    return components::ErrorState(full, th, "Couldn't open this order", detailErr_, actions);
  }
  if (detail_) {
    // Drawing the order also records which sale the void fields refer to, on each frame. The
    // loading, error and gone views leave these fields as they were.
    voidOrderID_ = detail_->ID;
    voidOrderNumber_ = detail_->OrderNumber;
    return layoutOrderView(full, th, *detail_);
  }
  // Reached when there is no order and no error and nothing is loading, so going back is the only
  // action offered.
  const components::ErrorAction back[] = {{&backBtn_, "\u2190 Back to Orders", true}};
  return components::ErrorState(full, th, "This order is no longer available", "", back);
}

// Stacks the header, body, void cards and action row. Only the body is flexed: the others take
// their own height first and the body scrolls in what remains, so the actions stay in view however
// long the order is.
Dimensions OrdersPanel::layoutOrderView(Context& ctx, const Theme& th, const co::OrderDetail& o) {
  auto header = [&](Context& c) { return layoutOrderHeader(c, th, o); };
  auto body = [&](Context& c) {
    // The scroll list has a single element, the whole body, so the index is ignored.
    return detailScroll_.Layout(c, 1, [&](Context& b, int) { return layoutOrderBody(b, th, o); });
  };
  // voidCards_ is dereferenced without a test, so it must be set before an order is first drawn.
  auto cards = [&](Context& c) { return voidCards_->Layout(c, th); };
  auto actions = [&](Context& c) { return layoutOrderActions(c, th, o); };
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
      k, {Rigid(header), Rigid(Spacer{0, 16}), gui::Flexed(1, body), Rigid(Spacer{0, 8}),
          Rigid(cards), Rigid(Spacer{0, 12}), Rigid(actions)});
}

Dimensions OrdersPanel::layoutOrderHeader(Context& ctx, const Theme& th, const co::OrderDetail& o) {
  // Both strings are locals that the lambdas below capture by reference; this works because the
  // layout runs before the function returns.
  const std::string number = "#" + o.OrderNumber;
  const std::string when = components::FormatTimestamp(o.CreatedAt);
  auto back = [&](Context& c) {
    return orderLeftAligned(c, [&](Context& b) {
      return components::SmallGhostButton(b, th, backBtn_, "\u2190 Orders");
    });
  };
  auto line = [&](Context& c) {
    // The number is held to one line, and the title as a whole is flexed, so the time and the
    // refresh button keep their natural width at the right.
    auto title = [&](Context& t) {
      return Row(t, {Rigid([&](Context& x) {
                       return Text(x, th, number, 24, kWeightBold, components::Accent,
                                   gui::kDisplayFace, gui::TextAlign::kStart, 1);
                     }),
                     Rigid(Spacer{12, 0}),
                     Rigid([&](Context& x) { return statusBadge(x, th, o.Status); })});
    };
    auto time = [&](Context& t) {
      return Text(t, th, when, 14, kWeightRegular, components::TextSec(th));
    };
    auto refresh = [&](Context& t) {
      return components::SmallGhostButton(t, th, detailRefreshBtn_, "Refresh");
    };
    return Row(c, {gui::Flexed(1, title), Rigid(time), Rigid(Spacer{12, 0}), Rigid(refresh)},
               gui::Spacing::kSpaceBetween);
  };
  return backoffice::FullWidth(ctx, [&](Context& k) {
    return Column(k, {Rigid(back), Rigid(Spacer{0, 10}), Rigid(line)});
  });
}

// Sorts the cards into a left list (items, notes) and a right list (customer, payments, order
// facts), then lays them out side by side or as one stack. Notes and payments are left out when
// there is nothing to show.
Dimensions OrdersPanel::layoutOrderBody(Context& ctx, const Theme& th, const co::OrderDetail& o) {
  const std::string cur = storeCurrency();
  std::vector<Widget> left{[&](Context& c) { return layoutOrderItemsCard(c, th, o, cur); }};
  // Trimming is only for this test: notes made of spaces get no card, while real notes are drawn
  // exactly as stored.
  if (!base::TrimASCIISpace(o.Notes).empty()) {
    left.emplace_back([&](Context& c) { return layoutOrderNotesCard(c, th, o); });
  }
  std::vector<Widget> right{[&](Context& c) { return layoutOrderCustomerCard(c, th, o); }};
  if (!o.Payments.empty()) {
    right.emplace_back([&](Context& c) { return layoutOrderPaymentsCard(c, th, o, cur); });
  }
  right.emplace_back([&](Context& c) { return layoutOrderMetaCard(c, th, o); });

  // The view's width picks the columns; the cards then keep clear of the
  // scrollbar, as the list's rows do.
  const bool oneColumn = ctx.Constraints.Max.X < ctx.Dp(kDetailTwoColumnsDp);
  return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(ctx, [&](Context& g) {
    if (oneColumn) {
      // Stacked in one column, the cards read items, notes, customer, payments, order.
      std::vector<Widget> all = left;
      all.insert(all.end(), right.begin(), right.end());
      return orderStack(g, all);
    }
    auto l = [&](Context& c) { return orderStack(c, left); };
    auto r = [&](Context& c) { return orderStack(c, right); };
    Context k = g;
    // Full width but no minimum height, so each column is only as tall as its cards.
    k.Constraints.Min = {k.Constraints.Max.X, 0};
    // The 16 dp gap is rigid and comes off first; the weights share the rest. With 1016 dp
    // available the columns get 620 and 380.
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
        k, {gui::Flexed(0.62f, l), Rigid(Spacer{16, 0}), gui::Flexed(0.38f, r)});
  });
}

// Builds the card as a flat list of widgets: heading, one row per item, a divider, then the
// amounts. The strings and the item list are computed up front and captured by reference, so they
// must stay in this scope until fullCard returns.
Dimensions OrdersPanel::layoutOrderItemsCard(Context& ctx, const Theme& th,
                                             const co::OrderDetail& o, const std::string& cur) {
  const std::vector<co::OrderItem> items = o.Items();
  const std::string subtotal = shownSubtotal(o);
  // An empty string doubles as the flag for no discount row further down. The minus sign is added
  // here, so showDiscount decides whether the amount appears at all.
  const std::string discount =
      showDiscount(o.DiscountAmount) ? "-" + base::FormatMoneyFixed(o.DiscountAmount, cur) : "";
  const std::string total = base::FormatMoneyFixed(o.Total, cur);
  const components::Palette pal = components::P(th);
  return fullCard(ctx, th, [&](Context& k) {
    std::vector<Widget> ws;
    ws.emplace_back([&](Context& c) {
      return Text(c, th, "Items", 20, kWeightSemibold, th.Fg, gui::kDisplayFace);
    });
    ws.emplace_back(Spacer{0, 12});
    // The placeholder takes the place of the rows only; the divider and the total still follow.
    if (items.empty()) {
      ws.emplace_back([&](Context& c) {
        return Text(c, th, "No items on this order", 14, kWeightRegular, components::TextSec(th));
      });
    }
    for (size_t i = 0; i < items.size(); ++i) {
      // i is captured by value because the widgets run after the loop has ended; the other
      // captures outlive the loop.
      ws.emplace_back([&, i](Context& c) {
        const co::OrderItem& it = items[i];
        const std::string name = it.ProductName();
        // Without a unit price only the quantity is known; "2 × " would read as broken.
        const std::string qty =
            base::TrimASCIISpace(it.ItemPrice).empty()
                ? "Qty " + it.QtyDisplay()
                : it.QtyDisplay() + " \u00d7 " + base::FormatMoneyFixed(it.UnitPrice(), cur);
        // The line amount is the item's stored subtotal, not the quantity multiplied by the unit
        // price shown beside it.
        const std::string line = base::FormatMoneyFixed(it.Subtotal, cur);
        auto content = [&](Context& r) {
          // A column takes the whole flexible width, so the quantity follows it.
          auto n = [&](Context& x) {
            return Column(x, {Rigid([&](Context& y) {
                            return Text(y, th, name, 16, kWeightRegular, th.Fg, {},
                                        gui::TextAlign::kStart, 1);
                          })});
          };
          auto q = [&](Context& x) {
            return gui::Inset{0, 12, 0, 12}.Layout(x, [&](Context& y) {
              return Text(y, th, qty, 14, kWeightRegular, components::TextSec(th));
            });
          };
          // Right-aligned in a box at least 110 dp wide: an end-aligned label
          // takes all the width it is offered, so the box is measured first.
          auto s = [&](Context& x) {
            // With no minimum width the label reports its natural size, which is what the probe
            // needs.
            Context w = x;
            w.Constraints.Min.X = 0;
            // The probe's drawing is recorded into a macro that is never replayed, so the text is
            // measured here without appearing twice.
            gui::Macro probe = x.Ops->Record();
            const int natural = Text(w, th, line, 16, kWeightMedium, th.Fg).Size.X;
            probe.Stop();
            // At one pixel per dp, text 80 wide gets a box of 110 and text 150 wide gets 150. If
            // only 100 is available the box is 100, since the outer min wins.
            const int box = std::min(x.Constraints.Max.X, std::max(x.Dp(110), natural));
            // Equal minimum and maximum fix the label to the box, so its end alignment puts the
            // right edges of all amounts in one line.
            w.Constraints.Min.X = w.Constraints.Max.X = box;
            return Text(w, th, line, 16, kWeightMedium, th.Fg, {}, gui::TextAlign::kEnd);
          };
          return gui::Inset{9, 8, 9, 8}.Layout(r, [&](Context& y) {
            // The quantity and amount keep their own widths and the name gets the rest, so a long
            // name is what gives way.
            return Row(y, {gui::Flexed(1, n), Rigid(q), Rigid(s)});
          });
        };
        Context row = c;
        // Without the full width the tint behind alternate rows would be only as wide as the row's
        // content.
        row.Constraints.Min.X = row.Constraints.Max.X;
        // Rows 1, 3, 5 by index stay plain; 0, 2, 4 get the tint, so the first item is always
        // tinted.
        if (i % 2 != 0) return content(row);
        return gui::Background(
            row, [&](Context& b) { return gui::FillMinRounded(b, pal.SurfaceSubtle, 6); }, content);
      });
    }
    ws.emplace_back(Spacer{0, 10});
    ws.emplace_back([&](Context& c) { return components::Divider(c, th); });
    ws.emplace_back(Spacer{0, 10});
    // subtotal is still a raw amount here and is formatted in the row, unlike discount and total,
    // which were formatted above.
    if (!subtotal.empty()) {
      ws.emplace_back([&](Context& c) {
        return orderAmountRow(c, th, "Subtotal", base::FormatMoneyFixed(subtotal, cur),
                              AmountStyle::kPlain);
      });
    }
    if (!discount.empty()) {
      ws.emplace_back([&](Context& c) {
        return orderAmountRow(c, th, "Discount", discount, AmountStyle::kDiscount);
      });
    }
    ws.emplace_back(
        [&](Context& c) { return orderAmountRow(c, th, "Total", total, AmountStyle::kStrong); });
    // Children are made in a second pass, once ws is complete, so no later growth of the vector
    // can move a widget already handed to Rigid.
    std::vector<FlexChild> kids;
    kids.reserve(ws.size());
    for (auto& w : ws) kids.push_back(Rigid(w));
    return Column(k, kids);
  });
}

// Draws the notes as stored, with no line limit. The caller has already ruled out blank notes, so
// there is no empty state here.
Dimensions OrdersPanel::layoutOrderNotesCard(Context& ctx, const Theme& th,
                                             const co::OrderDetail& o) {
  return fullCard(ctx, th, [&](Context& k) {
    return Column(
        k,
        {Rigid([&](Context& c) { return components::SectionHeader(c, th, "NOTES"); }),
         Rigid([&](Context& c) { return Text(c, th, o.Notes, 14, kWeightRegular, th.Fg, {}); })});
  });
}

Dimensions OrdersPanel::layoutOrderCustomerCard(Context& ctx, const Theme& th,
                                                const co::OrderDetail& o) {
  std::string name = o.CustomerDisplayName();
  // An order without a customer name still gets a card, so the right column always starts with
  // this one.
  if (name.empty()) name = "Walk-in customer";
  // Customer may be absent; an empty phone then stands for both a missing customer and a customer
  // without a number.
  const std::string phone = o.Customer ? o.Customer->Phone : "";
  return fullCard(ctx, th, [&](Context& k) {
    auto head = [&](Context& c) { return components::SectionHeader(c, th, "CUSTOMER"); };
    auto n = [&](Context& c) { return Text(c, th, name, 20, kWeightSemibold, th.Fg); };
    auto p = [&](Context& c) {
      return Text(c, th, phone, 14, kWeightRegular, components::TextSec(th));
    };
    // The 4 dp gap belongs to the phone line, so both are dropped together.
    if (phone.empty()) return Column(k, {Rigid(head), Rigid(n)});
    return Column(k, {Rigid(head), Rigid(n), Rigid(Spacer{0, 4}), Rigid(p)});
  });
}

// One plain amount row per payment, in the order they are stored. The caller leaves the card out
// when there are no payments, so a bare heading is not drawn.
Dimensions OrdersPanel::layoutOrderPaymentsCard(Context& ctx, const Theme& th,
                                                const co::OrderDetail& o, const std::string& cur) {
  return fullCard(ctx, th, [&](Context& k) {
    std::vector<Widget> ws{[&](Context& c) { return components::SectionHeader(c, th, "PAYMENT"); }};
    for (const co::OrderPayment& p : o.Payments) {
      // p is a reference into o.Payments, so the capture reaches the element itself and stays
      // valid after the loop, unlike the index in the items card, which has to be copied.
      ws.emplace_back([&](Context& c) {
        return orderAmountRow(c, th, paymentLabel(p), base::FormatMoneyFixed(p.Amount, cur),
                              AmountStyle::kPlain);
      });
    }
    std::vector<FlexChild> kids;
    for (auto& w : ws) kids.push_back(Rigid(w));
    return Column(k, kids);
  });
}

Dimensions OrdersPanel::layoutOrderMetaCard(Context& ctx, const Theme& th,
                                            const co::OrderDetail& o) {
  const std::string placed = components::FormatTimestamp(o.CreatedAt);
  const std::string cashier = o.CreatedBy ? o.CreatedBy->DisplayName : "";
  // Counts entries on the order, not units: an entry with quantity 3 adds 1.
  const std::string count = std::to_string(o.Items().size());
  return fullCard(ctx, th, [&](Context& k) {
    std::vector<Widget> ws{[&](Context& c) { return components::SectionHeader(c, th, "ORDER"); }};
    // Needs both the raw time and its formatted form, so neither a missing time nor one that
    // formats to nothing leaves a label without a value.
    if (!o.CreatedAt.empty() && !placed.empty()) {
      ws.emplace_back([&](Context& c) { return orderKVRow(c, th, "Placed", placed); });
    }
    if (!cashier.empty()) {
      ws.emplace_back([&](Context& c) { return orderKVRow(c, th, "Cashier", cashier); });
    }
    // Shown even at zero, so the card has at least one row under its heading.
    ws.emplace_back([&](Context& c) { return orderKVRow(c, th, "Items", count); });
    std::vector<FlexChild> kids;
    for (auto& w : ws) kids.push_back(Rigid(w));
    return Column(k, kids);
  });
}

// Buttons sit at the left and the reprint message at the right. The two reprint buttons each
// follow their own state, so one can read as busy while the other does not.
Dimensions OrdersPanel::layoutOrderActions(Context& ctx, const Theme& th,
                                           const co::OrderDetail& o) {
  auto left = [&](Context& c) {
    return Row(c, {Rigid([&](Context& b) {
                     // Busy is asked for this order's ID, so a reprint running for another order
                     // does not change the label. Only the label changes here; the button is drawn
                     // the same way.
                     return components::SmallSecondaryButton(
                         b, th, reprintBtn_,
                         reprint_.BusyFor(o.ID) ? "Reprinting\u2026" : "Reprint Receipt");
                   }),
                   Rigid(Spacer{8, 0}), Rigid([&](Context& b) {
                     return components::SmallSecondaryButton(b, th, reprintStationBtn_,
                                                             reprintStation_.BusyFor(o.ID)
                                                                 ? "Reprinting\u2026"
                                                                 : "Reprint Station Tickets");
                   }),
                   Rigid([&](Context& b) { return layoutVoidAction(b, th, o); })});
  };
  auto msg = [&](Context& c) {
    // Starts from the stored message and its error flag. Once there are print jobs, their progress
    // replaces it, worked out again on each frame so the line follows the printer.
    PrintStatusLine line{reprintMsg_,
                         reprintIsErr_ ? components::ToneDanger : components::ToneSuccess};
    if (!reprintJobs_.empty()) {
      // receiptWatch_ must be set whenever reprintJobs_ is not empty.
      line = receiptStatusLine(receiptWatch_->Progress(reprintJobs_), "Receipt reprint");
    }
    // No text gives a zero size, leaving the buttons alone in the row.
    if (line.Text.empty()) return Dimensions{};
    return Text(c, th, line.Text, 14, kWeightRegular, printStatusColor(th, line.Tone));
  };
  return Row(ctx, {Rigid(left), Rigid(msg)}, gui::Spacing::kSpaceBetween);
}

// voidActionFor decides from the order and the result of canVoid; this only draws its choice. Each
// visible form brings its own 16 dp gap, so when there is nothing to show the action row has no
// stray space at its end.
Dimensions OrdersPanel::layoutVoidAction(Context& ctx, const Theme& th, const co::OrderDetail& o) {
  switch (voidActionFor(o, canVoid(&o))) {
    // Text takes the button's place here, pointing the cashier to the screen where such an order
    // is turned down.
    case VoidAction::kMarketplaceHint:
      return Row(ctx, {Rigid(Spacer{16, 0}), Rigid([&](Context& c) {
                         return Text(c, th, "Use Reject in Incoming orders", 14, kWeightRegular,
                                     components::TextSec(th));
                       })});
    case VoidAction::kButton:
      return Row(ctx, {Rigid(Spacer{16, 0}), Rigid([&](Context& c) {
                         return components::SmallDangerButton(c, th, voidBtn_, "Void sale");
                       })});
    // Breaks to the shared return below, which takes no space.
    case VoidAction::kNone:
      break;
  }
  return Dimensions{};
}

}  // namespace viza::ui::checkout
