/*
 * Turns one decoded incoming order into the strings, row lists and flags that its detail view
 * shows, drawing nothing and keeping no state. Loosely typed channel data is read through
 * objectAt, mapStrOf and mapStr, which answer with nullptr or empty text for a missing or wrongly
 * shaped member, so the row builders can ask for keys without checking first. Payment rows come
 * from two optional objects in the channel detail. The fulfilment card prefers the status event
 * over the order's own fields, and the action bar is worked out from the capabilities, the
 * fulfilment options and the status.
 */
#include "internal/ui/panels/incoming_orders/detail_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/decimal.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/permissions.h"
#include "internal/modules/incoming_orders/mealplans.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/panels/incoming_orders/order_actions.h"

namespace viza::ui::incoming_screen {
namespace {

namespace io = ::viza::incoming_orders;
using base::JSONValue;

constexpr gui::Color kGrey = gui::Rgb(0x6B7280);

bool blank(std::string_view s) { return base::TrimASCIISpace(s).empty(); }

// Empty or exactly "0"; "0.00" counts as an amount.
bool zeroText(std::string_view s) { return s.empty() || s == "0"; }

// A missing key, a null and a text such as "12%" all give nullptr, which the payment functions
// take to mean that these figures were not sent. The pointer is borrowed from parent.
const JSONValue* objectAt(const JSONValue& parent, std::string_view key) {
  const JSONValue* v = parent.IsObject() ? parent.Find(key) : nullptr;
  return v != nullptr && v->IsObject() ? v : nullptr;
}

// Accepts the nullptr that objectAt may return, so a lookup in an absent object reads as empty
// text.
std::string mapStrOf(const JSONValue* object, std::string_view key) {
  return object == nullptr ? std::string() : mapStr(*object, key);
}

}  // namespace

std::string prettyStatus(std::string_view s) {
  std::string out(s);
  // Underscores become spaces before the trim, so those at the ends go too: "  _READY_  " ends up
  // as "Ready".
  std::replace(out.begin(), out.end(), '_', ' ');
  out = std::string(base::TrimASCIISpace(out));
  // Text of nothing but spaces and underscores is empty by now, and out[0] below needs a
  // character.
  if (out.empty()) return out;
  out = base::ToLowerASCII(out);
  out[0] = base::ToUpperASCII(out[0]);
  return out;
}

gui::Color fulfillmentColor(std::string_view s) {
  const std::string k = base::ToLowerASCII(s);
  if (k == "pending") return kGrey;
  if (k == "delivered" || k == "completed" || k == "fulfilled") return components::Success;
  if (k == "failed" || k == "cancelled") return components::Danger;
  // Unknown states land here, and so does an empty status.
  return components::Accent;
}

std::string shortID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c != '-') out.push_back(c);
  }
  // Also guards the subtraction below, which would wrap for fewer than 8 characters. Nine
  // characters lose one: "123456789" gives "23456789".
  if (out.size() < 9) return out;
  return out.substr(out.size() - 8);
}

std::string mapStr(const JSONValue& object, std::string_view key) {
  if (!object.IsObject()) return "";
  const JSONValue* v = object.Find(key);
  if (v == nullptr) return "";
  switch (v->kind()) {
    case JSONValue::Kind::kNull:
      return "";
    case JSONValue::Kind::kString:
      return v->Text();
    case JSONValue::Kind::kNumber: {
      // An exponent in an amount would be a wrong amount on screen.
      auto d = base::Decimal::Parse(v->Text());
      // 1e6 comes out as "1000000"; a number that Decimal can't parse is shown as it was written.
      return d.ok() ? d->String() : v->Text();
    }
    case JSONValue::Kind::kBool:
      return v->AsBool() ? "true" : "false";
    default:
      return v->Raw();
  }
}

std::string trimZeros(std::string_view s) {
  // Without this return the loop would eat the zeros of a whole number and turn "1200" into "12".
  if (s.find('.') == std::string_view::npos) return std::string(s);
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  // "0.000" is "0." at this point and ends as "0".
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::string linkedOrderID(const io::IncomingOrderDetail& d) {
  // The order of the keys is the order of preference. mapStr makes a numeric id such as 9001
  // usable as text.
  for (std::string_view key : {"linked_order_id", "order_id"}) {
    std::string v = mapStr(d.ChannelDetail, key);
    if (!blank(v)) return v;
  }
  return "";
}

std::string executionText(std::string_view status) {
  struct Row {
    std::string_view status;
    std::string_view text;
  };
  static constexpr Row kRows[] = {
      {"ready", "Ready for pickup"},
      {"queued", "Sent to the kitchen"},
      {"no_show", "Missed"},
      {"exception", "Needs a manager"},
      {"preparing", "Being prepared"},
      {"processing", "Being prepared"},
      {"unreleased", "Not sent to the kitchen yet"},
      {"handed_over", "Handed over"},
  };
  // The match is exact and minds case, so "READY" misses the table and falls through to
  // prettyStatus, which gives "Ready".
  for (const Row& r : kRows) {
    if (r.status == status) return std::string(r.text);
  }
  return prettyStatus(status);
}

bool hasFinanceAccess(const auth::Module* authModule) {
  if (authModule == nullptr) return false;
  // The local shared_ptr keeps the checker alive while HasDomain runs.
  std::shared_ptr<auth::PermissionChecker> checker = authModule->Permissions();
  return checker != nullptr && checker->HasDomain("finance");
}

std::string mealPlanLine(const io::ScheduledLink& link) {
  const std::string_view kind =
      link.ServiceKind == "standing_order" ? "Standing order" : "Meal plan";
  // A receipt time settles the line: the execution status is then left out, even if it still says
  // "queued".
  if (link.ReceivedAt) {
    return fmt::format("{} \u00b7 Handed over {}", kind,
                       components::FormatTimestamp(*link.ReceivedAt));
  }
  return fmt::format(
      "{} \u00b7 {} \u00b7 Tap Verify collection and scan the customer's pass to hand over", kind,
      executionText(link.ExecutionStatus));
}

bool hasPaymentFigures(const io::IncomingOrderDetail& d) {
  return objectAt(d.ChannelDetail, "fee_breakdown") != nullptr ||
         objectAt(d.ChannelDetail, "customer_paid") != nullptr;
}

std::vector<feeRow> paymentRows(const io::IncomingOrderDetail& d) {
  const JSONValue* fb = objectAt(d.ChannelDetail, "fee_breakdown");
  const JSONValue* cp = objectAt(d.ChannelDetail, "customer_paid");
  // A missing member formats to empty text. Its row stays, with no value beside the label.
  auto money = [&](const JSONValue* o, std::string_view key) {
    return base::FormatMoneyFixed(mapStrOf(o, key), d.Currency);
  };
  std::vector<feeRow> rows;
  if (cp) rows.push_back({"Subtotal", money(cp, "subtotal")});
  if (fb) {
    const std::string rate = mapStrOf(fb, "commission_rate");
    std::string label = "Commission";
    // "12.50" gives "Commission (12.5%)". A rate that is missing or "0" leaves the plain label.
    if (!zeroText(rate)) label = fmt::format("Commission ({}%)", trimZeros(rate));
    rows.push_back({std::move(label), money(fb, "commission_amount")});
    rows.push_back({"Processing fee (est.)", money(fb, "estimated_processing_fee")});
    // Hidden when missing or exactly "0"; a cost sent as "0.00" still gets its row.
    if (!zeroText(mapStrOf(fb, "fulfillment_cost"))) {
      rows.push_back({"Delivery (passed through)", money(fb, "fulfillment_cost")});
    }
    rows.push_back({"Your payout", money(fb, "estimated_net_payout"), true});
  }
  if (cp) {
    if (!zeroText(mapStrOf(cp, "service_charge"))) {
      rows.push_back({"Customer service charge", money(cp, "service_charge")});
    }
    rows.push_back({"Customer paid", money(cp, "total_paid")});
  }
  return rows;
}

std::string paymentNote(const io::IncomingOrderDetail& d) {
  return mapStrOf(objectAt(d.ChannelDetail, "fee_breakdown"), "note");
}

bool showFulfillmentCard(const io::IncomingOrderDetail& d) {
  if (!d.FulfillmentMethod.text.empty()) return true;
  if (!d.Fulfillment) return false;
  // One filled field is enough. A status event counts by being there, whatever it holds.
  const io::Fulfillment& f = *d.Fulfillment;
  return !f.Channel.text.empty() || f.Status.has_value() || (f.Date && !f.Date->empty()) ||
         (f.Time && !f.Time->empty());
}

std::string fulfillmentBadgeStatus(const io::IncomingOrderDetail& d) {
  if (d.Fulfillment && d.Fulfillment->Status && !d.Fulfillment->Status->Status.empty()) {
    return d.Fulfillment->Status->Status;
  }
  return d.OrderStatus.text;
}

std::vector<std::pair<std::string, std::string>> fulfillmentCardRows(
    const io::IncomingOrderDetail& d) {
  // Points into d, and stays null without a status event, in which case detail() below answers
  // with empty text for each key.
  const io::FulfillmentEvent* ev =
      d.Fulfillment && d.Fulfillment->Status ? &*d.Fulfillment->Status : nullptr;
  auto detail = [&](std::string_view key) { return ev ? ev->Detail(key) : std::string(); };
  const std::string channel = d.Fulfillment ? d.Fulfillment->Channel.text : std::string();
  std::string scheduled =
      components::JoinDateTime(detail("scheduled_date"), detail("scheduled_time"));
  // The fallback replaces date and time together, so a date from the event is not paired with a
  // time from the order.
  if (scheduled.empty() && d.Fulfillment) {
    scheduled = components::JoinDateTime(d.Fulfillment->Date.value_or(""),
                                         d.Fulfillment->Time.value_or(""));
  }
  std::string recipient = detail("recipient_name");
  if (recipient.empty()) recipient = d.CustomerName;
  std::string phone = detail("recipient_phone");
  if (phone.empty()) phone = d.CustomerPhone.text;
  std::string address;
  for (std::string_view key : {"delivery_address", "delivery_address_detail", "address_name"}) {
    std::string v = detail(key);
    // An address of spaces is passed over, so "   " in delivery_address lets
    // delivery_address_detail speak.
    if (!blank(v)) {
      address = std::move(v);
      break;
    }
  }
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Method", prettyStatus(channel.empty() ? d.FulfillmentMethod.text : channel)},
      {"Scheduled", std::move(scheduled)},
      {"Recipient", std::move(recipient)},
      {"Phone", std::move(phone)},
      {"Address", std::move(address)},
      {"Instructions", detail("delivery_instructions")},
  };
  // The list above is built whole and in display order; entries without a value drop out here,
  // which may leave no rows.
  std::erase_if(rows, [](const auto& r) { return r.second.empty(); });
  return rows;
}

// Sets the flags from the capabilities first, then the fulfilment options, and picks a message
// only if the right group would be empty.
actionBarModel actionBarFor(const io::IncomingOrderDetail& d) {
  actionBarModel m;
  const io::IncomingOrderCapabilities& c = d.Capabilities;
  m.verifyCollection = d.ScheduledCommerce.has_value();
  m.sendToKitchen = !m.verifyCollection;
  m.replyOnPhone = d.HasThread();
  m.restock = c.CanResolveStockConflict;
  // A stock conflict takes precedence: with both capabilities set the bar shows restock and
  // reject, not accept.
  m.accept = c.CanAccept && !c.CanResolveStockConflict;
  m.reject = c.CanReject || c.CanResolveStockConflict;
  m.acknowledge = c.CanAcknowledge;
  for (io::FulfillmentActionOption& o : io::SafeFulfillmentActions(d)) {
    // Nothing to send for an option without a value.
    if (!o.Value.empty()) m.fulfillment.push_back(std::move(o));
  }
  // Verify, kitchen and reply are not tested because they belong to the left group; an order with
  // just those still needs a message.
  if (m.restock || m.accept || m.reject || m.acknowledge || !m.fulfillment.empty()) return m;
  if (d.Status == "expired") {
    m.emptyMessage = "This order expired before it was accepted.";
  } else if (d.Status == "rejected") {
    m.emptyMessage = "This order was rejected.";
  } else if (d.Status == "pending_modification") {
    m.emptyMessage = "Waiting for the customer to approve your changes.";
  } else {
    m.emptyMessage = "No actions available for this order.";
  }
  return m;
}

}  // namespace viza::ui::incoming_screen
