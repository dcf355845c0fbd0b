// What the open order's detail view says and which controls it offers,
// worked out from the order alone: badges, the meal-plan line, the
// fulfilment and payment rows, the action bar. The view draws these; the
// meal-plan collection screen shares executionText.
//
// Thread-safety: every function is pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/ui/gui/geom.h"

namespace viza::auth {
class Module;
}  // namespace viza::auth

namespace viza::ui::incoming_screen {

// "pending_acceptance" reads "Pending acceptance"; empty stays empty.
std::string prettyStatus(std::string_view s);
// Grey while pending, success when done, danger when failed, else accent.
gui::Color fulfillmentColor(std::string_view s);
// The id without dashes: whole below 9 characters, else its last 8.
std::string shortID(std::string_view id);
// A member of a JSON object as text: a string unchanged, a number as its
// literal digits (never through a double, so 1000000 stays 1000000), true
// and false, other values as JSON; empty for no object, no key or null.
std::string mapStr(const base::JSONValue& object, std::string_view key);
// "12.50" reads "12.5", "15.0" "15"; text without a point unchanged.
std::string trimZeros(std::string_view s);
// The channel detail's "linked_order_id", else its "order_id"; the first
// that is not blank, untrimmed.
std::string linkedOrderID(const ::viza::incoming_orders::IncomingOrderDetail& d);
// The staff text of a meal-plan execution status.
std::string executionText(std::string_view status);
// Whether the signed-in staff member holds the "finance" domain; false
// without a module or a checker.
bool hasFinanceAccess(const auth::Module* authModule);

// The line under the header of a meal-plan order.
std::string mealPlanLine(const ::viza::incoming_orders::ScheduledLink& link);

// One row of the payment card; the bold one is the payout.
struct feeRow {
  std::string label;
  std::string value;
  bool bold = false;
  friend bool operator==(const feeRow&, const feeRow&) = default;
};

// Whether the order carries a fee breakdown or customer figures (objects).
bool hasPaymentFigures(const ::viza::incoming_orders::IncomingOrderDetail& d);
// The payment card's rows in order, amounts formatted in the order's
// currency.
std::vector<feeRow> paymentRows(const ::viza::incoming_orders::IncomingOrderDetail& d);
// The fee breakdown's note, or empty.
std::string paymentNote(const ::viza::incoming_orders::IncomingOrderDetail& d);

// Whether the fulfilment card is drawn at all.
bool showFulfillmentCard(const ::viza::incoming_orders::IncomingOrderDetail& d);
// The status its badge shows (empty: no badge).
std::string fulfillmentBadgeStatus(const ::viza::incoming_orders::IncomingOrderDetail& d);
// The card's key-value rows with a value, in order.
std::vector<std::pair<std::string, std::string>> fulfillmentCardRows(
    const ::viza::incoming_orders::IncomingOrderDetail& d);

// The buttons of the action bar for an order, left group then right.
struct actionBarModel {
  bool verifyCollection = false;  // in place of the kitchen send
  bool sendToKitchen = false;
  bool replyOnPhone = false;
  bool restock = false;
  bool accept = false;
  bool reject = false;
  bool acknowledge = false;
  // In button order; a meal-plan order has no "mark_fulfilled", and an
  // option without a value has no button.
  std::vector<::viza::incoming_orders::FulfillmentActionOption> fulfillment;
  // In place of an empty right group.
  std::string emptyMessage;
};
actionBarModel actionBarFor(const ::viza::incoming_orders::IncomingOrderDetail& d);

}  // namespace viza::ui::incoming_screen
