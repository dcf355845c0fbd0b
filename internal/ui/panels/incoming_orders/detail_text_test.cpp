/*
 * Pins down the wording and the button rules of the order detail view, along with the receipt and
 * kitchen payloads made from the same order. Most tests are tables of cases, each run under
 * SCOPED_TRACE so that a failure names its input. Larger orders are written as JSON and pass
 * through DecodeDetail, which means their expectations cover decoding and text together. Smaller
 * ones set fields on the structs directly, to reach a function with exactly the value under test.
 */
#include "internal/ui/panels/incoming_orders/detail_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/ui/components/colors.h"
#include "internal/ui/panels/incoming_orders/order_print.h"

namespace viza::ui::incoming_screen::detail_text_test {
namespace {

namespace io = ::viza::incoming_orders;

// An order decoded as the cloud sends it.
io::IncomingOrderDetail Decode(const nlohmann::json& j) {
  // The order is written with nlohmann and printed to text, then parsed again, because
  // DecodeDetail takes the program's own JSONValue.
  auto v = base::ParseJSONValue(j.dump());
  EXPECT_TRUE(v.ok());
  auto d = io::DecodeDetail(*v);
  EXPECT_TRUE(d.ok()) << j.dump();
  // A failed decode has been recorded by the EXPECT above; the empty order lets the remaining
  // cases of the table run.
  return d.ok() ? *d : io::IncomingOrderDetail{};
}

// Channel detail members parsed from JSON text, numbers kept as written.
base::JSONValue Object(std::string_view text) {
  // Takes text rather than an nlohmann value because that library would store -3.10 as a double
  // and print it back as -3.1.
  auto v = base::ParseJSONValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::JSONValue{};
}

// Runs both functions on the same inputs, which shows where they part: "ready" is "Ready" as a
// plain status but "Ready for pickup" as an execution status.
TEST(DetailTextTest, StatusTexts) {
  struct Case {
    std::string in, pretty, execution;
  };
  // The rows for "pending_acceptance", "  _READY_  " and "WAITING_ON_rider" are not in the
  // execution table, so both columns agree there through the fallback to prettyStatus.
  const Case cases[] = {
      {"pending_acceptance", "Pending acceptance", "Pending acceptance"},
      {"", "", ""},
      {"  _READY_  ", "Ready", "Ready"},
      {"ready", "Ready", "Ready for pickup"},
      {"queued", "Queued", "Sent to the kitchen"},
      {"no_show", "No show", "Missed"},
      {"exception", "Exception", "Needs a manager"},
      {"preparing", "Preparing", "Being prepared"},
      {"processing", "Processing", "Being prepared"},
      {"unreleased", "Unreleased", "Not sent to the kitchen yet"},
      {"handed_over", "Handed over", "Handed over"},
      {"WAITING_ON_rider", "Waiting on rider", "Waiting on rider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(prettyStatus(c.in), c.pretty);
    EXPECT_EQ(executionText(c.in), c.execution);
  }
}

TEST(DetailTextTest, ShortIDAndTrimZeros) {
  // The first id has 16 characters once its dashes are gone, of which the last 8 remain.
  // "abcd-efgh" has exactly 8 and is kept whole, "123456789" is the shortest length that gets cut,
  // and "--" leaves nothing.
  const std::pair<std::string, std::string> ids[] = {
      {"a1b2-c3d4-e5f6-7788", "e5f67788"},
      {"abcd-efgh", "abcdefgh"},
      {"123456789", "23456789"},
      {"--", ""},
      {"", ""},
  };
  for (const auto& [in, want] : ids) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shortID(in), want);
  }
  // "1200" guards the zeros of a whole number; "0.000" and "7." check that a point left at the end
  // goes as well.
  const std::pair<std::string, std::string> numbers[] = {
      {"12.50", "12.5"}, {"15.0", "15"}, {"1200", "1200"}, {"0.000", "0"}, {"", ""}, {"7.", "7"},
  };
  for (const auto& [in, want] : numbers) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trimZeros(in), want);
  }
}

TEST(DetailTextTest, FulfillmentColourIgnoresCase) {
  // Upper and mixed case must find the same colour as lower case. An unlisted state and the empty
  // one both take the accent colour.
  const std::pair<std::string, gui::Color> cases[] = {
      {"PENDING", gui::Rgb(0x6B7280)},    {"Delivered", components::Success},
      {"completed", components::Success}, {"fulfilled", components::Success},
      {"FAILED", components::Danger},     {"cancelled", components::Danger},
      {"in_transit", components::Accent}, {"", components::Accent},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(fulfillmentColor(s), want);
  }
}

// Numbers keep their digits: an exponent in an amount would be a wrong
// amount on screen.
TEST(DetailTextTest, MapStrReadsEveryShape) {
  // One member for each kind of value, plus the numbers most easily spoilt by a double: a large
  // one, a tiny one, one with an exponent and one with a trailing zero.
  const base::JSONValue o =
      Object(R"({"s": "12.50", "n": 2500, "big": 1000000, "tiny": 0.00001, "exp": 1e6, "t": true,)"
             R"( "f": false, "null": null, "obj": {"a": 1}, "arr": [1, "x"], "neg": -3.10})");
  // "obj" and "arr" expect the JSON with its spacing as written, and "missing" must read the same
  // as an explicit null.
  const std::pair<std::string, std::string> cases[] = {
      {"s", "12.50"},         {"n", "2500"},          {"big", "1000000"}, {"tiny", "0.00001"},
      {"exp", "1000000"},     {"t", "true"},          {"f", "false"},     {"null", ""},
      {"obj", R"({"a": 1})"}, {"arr", R"([1, "x"])"}, {"neg", "-3.10"},   {"missing", ""},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(mapStr(o, key), want);
  }
  // A text, an array and a default value have no members, so a lookup has to come back empty
  // rather than fail.
  EXPECT_EQ(mapStr(Object(R"("text")"), "s"), "") << "no object";
  EXPECT_EQ(mapStr(Object("[1]"), "s"), "");
  EXPECT_EQ(mapStr(base::JSONValue{}, "s"), "");
}

TEST(DetailTextTest, LinkedOrderIDTakesTheFirstNonBlank) {
  // Spaces count as blank and pass the turn to order_id, yet the spaces around " 77 " survive,
  // since the value is tested trimmed and returned untrimmed.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"linked_order_id": "ab-cd", "order_id": "x"})", "ab-cd"},
      {R"({"linked_order_id": "  ", "order_id": " 77 "})", " 77 "},
      {R"({"linked_order_id": null, "order_id": 9001})", "9001"},
      {R"({"order_id": ""})", ""},
      {R"("not an object")", ""},
      {"null", ""},
  };
  for (const auto& [cd, want] : cases) {
    SCOPED_TRACE(cd);
    io::IncomingOrderDetail d;
    // Set directly so that values which are not objects reach linkedOrderID just as written.
    d.ChannelDetail = Object(cd);
    EXPECT_EQ(linkedOrderID(d), want);
  }
}

TEST(DetailTextTest, MealPlanLine) {
  io::ScheduledLink l;
  l.ServiceKind = "standing_order";
  l.ExecutionStatus = "queued";
  EXPECT_EQ(mealPlanLine(l),
            "Standing order \u00b7 Sent to the kitchen \u00b7 Tap Verify collection and scan the "
            "customer's pass to hand over");
  l.ServiceKind = "meal_plan";
  // The execution status is still "queued" here, which proves that the receipt time wins. Text
  // that can't be read as a time is shown unchanged.
  l.ReceivedAt = "not a time";
  EXPECT_EQ(mealPlanLine(l), "Meal plan \u00b7 Handed over not a time");
}

TEST(DetailTextTest, PaymentRows) {
  struct Case {
    std::string name;
    nlohmann::json channelDetail;
    std::vector<feeRow> want;
  };
  // Mixes amounts sent as text with amounts sent as numbers, since both must format alike: 150 and
  // "1500" become 150.00 and 1,500.00.
  const nlohmann::json fb = {{"commission_rate", "12.50"},
                             {"commission_amount", "1500"},
                             {"estimated_processing_fee", 150},
                             {"fulfillment_cost", "0.00"},
                             {"estimated_net_payout", 1000000}};
  const nlohmann::json cp = {
      {"subtotal", "12000"}, {"service_charge", "0"}, {"total_paid", "12500.5"}};
  // In "both" a fulfilment cost of "0.00" keeps its row while a service charge of "0" loses it.
  // The two cases with partial objects show that fixed rows stay with an empty value, and the last
  // two that anything but an object counts as absent.
  const Case cases[] = {
      {"both",
       {{"fee_breakdown", fb}, {"customer_paid", cp}},
       {{"Subtotal", "\u20a612,000.00"},
        {"Commission (12.5%)", "\u20a61,500.00"},
        {"Processing fee (est.)", "\u20a6150.00"},
        {"Delivery (passed through)", "\u20a60.00"},
        {"Your payout", "\u20a61,000,000.00", true},
        {"Customer paid", "\u20a612,500.50"}}},
      {"fees only, zero rate and cost, missing payout",
       {{"fee_breakdown", {{"commission_rate", "0"}, {"fulfillment_cost", "0"}}}},
       {{"Commission", ""}, {"Processing fee (est.)", ""}, {"Your payout", "", true}}},
      {"customer figures only with a charge",
       {{"customer_paid", {{"service_charge", "250"}}}},
       {{"Subtotal", ""}, {"Customer service charge", "\u20a6250.00"}, {"Customer paid", ""}}},
      {"fee breakdown as text", {{"fee_breakdown", "12%"}}, {}},
      {"nulls", {{"fee_breakdown", nullptr}, {"customer_paid", nullptr}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = {{"id", "e1"}, {"currency", "NGN"}, {"channel_detail", c.channelDetail}};
    const io::IncomingOrderDetail d = Decode(j);
    EXPECT_EQ(paymentRows(d), c.want);
    // The two functions must agree, because the view asks hasPaymentFigures before it builds a
    // card from paymentRows.
    EXPECT_EQ(hasPaymentFigures(d), !c.want.empty());
  }
  // The channel detail is no object here, so neither figures nor rows may come out of it.
  io::IncomingOrderDetail noObject = Decode({{"id", "e1"}, {"channel_detail", "[1,2]"}});
  EXPECT_FALSE(hasPaymentFigures(noObject));
  EXPECT_TRUE(paymentRows(noObject).empty());
  EXPECT_EQ(paymentNote(Decode(
                {{"id", "e1"}, {"channel_detail", {{"fee_breakdown", {{"note", "Estimates"}}}}}})),
            "Estimates");
}

TEST(DetailTextTest, FulfillmentCard) {
  struct Case {
    std::string name;
    nlohmann::json order;
    bool shown;
    std::string badge;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  // The second case has no fulfilment entry at all and fills its rows from the order, with a phone
  // sent as a number. In the third the event supplies the recipient and the address, skipping the
  // blank delivery_address, while the date comes from the entry because the event has none; with
  // no phone on either side that row is gone.
  const Case cases[] = {
      {"nothing", {{"id", "e1"}}, false, "", {}},
      {"method only, entry values",
       {{"id", "e1"},
        {"fulfillment_method", "home_delivery"},
        {"order_status", "pending"},
        {"customer_name", "Ada"},
        {"customer_phone", 2348012345678}},
       true,
       "pending",
       {{"Method", "Home delivery"}, {"Recipient", "Ada"}, {"Phone", "2348012345678"}}},
      {"status event wins",
       {{"id", "e1"},
        {"customer_name", "Ada"},
        {"order_status", "accepted"},
        {"fulfillment",
         {{"channel", "pickup"},
          {"date", "2026-05-07"},
          {"status",
           {{"status", "in_transit"},
            {"data_detail",
             {{"recipient_name", "Bola"},
              {"delivery_address", "   "},
              {"delivery_address_detail", "12 Marina"},
              {"delivery_instructions", "Gate 2"}}}}}}}},
       true,
       "in_transit",
       {{"Method", "Pickup"},
        {"Scheduled", "07 May 2026"},
        {"Recipient", "Bola"},
        {"Address", "12 Marina"},
        {"Instructions", "Gate 2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const io::IncomingOrderDetail d = Decode(c.order);
    // Visibility, badge and rows are checked on the same decoded order because the view combines
    // them into one card.
    EXPECT_EQ(showFulfillmentCard(d), c.shown);
    EXPECT_EQ(fulfillmentBadgeStatus(d), c.badge);
    EXPECT_EQ(fulfillmentCardRows(d), c.rows);
  }
}

TEST(DetailTextTest, ActionBar) {
  struct Case {
    std::string name;
    nlohmann::json order;
    std::vector<std::string> buttons;  // in bar order
    std::string empty;
  };
  // Flattens the model into names in the order the view draws the buttons, so one comparison
  // covers both which buttons appear and where.
  auto names = [](const actionBarModel& m) {
    std::vector<std::string> out;
    if (m.verifyCollection) out.push_back("verify");
    if (m.sendToKitchen) out.push_back("kitchen");
    if (m.replyOnPhone) out.push_back("reply");
    if (m.restock) out.push_back("restock");
    if (m.accept) out.push_back("accept");
    if (m.reject) out.push_back("reject");
    if (m.acknowledge) out.push_back("acknowledge");
    for (const auto& o : m.fulfillment) out.push_back(o.Value);
    return out;
  };
  // Its presence alone makes the order a meal-plan order, which swaps the kitchen button for
  // verify.
  const nlohmann::json meal = {{"occurrence_id", "o1"}, {"execution_status", "ready"}};
  // Options arrive as plain text or as objects, and it is the value that earns a button: "x" with
  // an empty label stays, while "Ship" without a value is dropped. The thread case shows that a
  // reply button on the left does not silence the message on the right.
  const Case cases[] = {
      {"stock conflict hides accept",
       {{"id", "e1"},
        {"capabilities", {{"can_resolve_stock_conflict", true}, {"can_accept", true}}}},
       {"kitchen", "restock", "reject"},
       ""},
      {"accept, reject, acknowledge",
       {{"id", "e1"},
        {"capabilities", {{"can_accept", true}, {"can_reject", true}, {"can_acknowledge", true}}}},
       {"kitchen", "accept", "reject", "acknowledge"},
       ""},
      {"meal plan loses mark_fulfilled and the kitchen",
       {{"id", "e1"},
        {"scheduled_commerce", meal},
        {"available_fulfillment_actions",
         {"mark_processing", {{"value", "mark_fulfilled"}}, {{"value", "x"}, {"label", ""}}}}},
       {"verify", "mark_processing", "x"},
       ""},
      {"options without a value have no button",
       {{"id", "e1"}, {"available_fulfillment_actions", {"", {{"label", "Ship"}}}}},
       {"kitchen"},
       "No actions available for this order."},
      {"thread",
       {{"id", "e1"}, {"thread_ref", {{"channel_id", "9"}, {"unread_count", 0}}}},
       {"kitchen", "reply"},
       "No actions available for this order."},
      {"pending modification",
       {{"id", "e1"},
        {"status", "pending_modification"},
        {"capabilities", {{"is_unresolved", true}, {"can_modify", true}}}},
       {"kitchen"},
       "Waiting for the customer to approve your changes."},
      {"expired",
       {{"id", "e1"}, {"status", "expired"}},
       {"kitchen"},
       "This order expired before it was accepted."},
      {"rejected", {{"id", "e1"}, {"status", "rejected"}}, {"kitchen"}, "This order was rejected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const actionBarModel m = actionBarFor(Decode(c.order));
    EXPECT_EQ(names(m), c.buttons);
    EXPECT_EQ(m.emptyMessage, c.empty);
  }
}

TEST(DetailTextTest, ReceiptAndKitchenPayloads) {
  // The items cover three rules: a line_total is used ahead of the price, a missing quantity
  // prints as 1, and a removed item is not printed. The notes carry markup that must be gone from
  // the paper.
  const io::IncomingOrderDetail d =
      Decode({{"id", "e1"},
              {"reference", "R-1"},
              {"channel", "marketplace"},
              {"customer_name", "Ada"},
              {"total", 2500},
              {"created_at", "2026-03-01T10:00:00Z"},
              {"channel_detail", {{"notes", "<p>No <b>onions</b></p>"}}},
              {"items",
               {{{"name", "Jollof"}, {"qty", 2}, {"line_total", "2000"}, {"price", "1000"}},
                {{"name", "Water"}, {"price", "500"}},
                {{"name", "Gone"}, {"qty", 1}, {"is_removed", true}}}}});
  const auth::StoreInfo store{.ID = "7", .Name = "Night Owl", .Currency = "ngn"};
  connect::ReceiptProfile adults;
  // The profile names the same store as the one above. Its descriptor, with the outer spaces
  // trimmed, takes the place of the store's name on the receipt.
  adults.StoreID = "7";
  adults.Audience = "adults";
  adults.Settings.DiscreetDescriptor = " NO Store ";

  print::ReceiptPayload r = receiptPayloadFor(d, store, adults);
  // The printed id is the order's reference "R-1", not its internal id "e1".
  EXPECT_EQ(r.order_id, "R-1");
  EXPECT_EQ(r.order_number, "");
  EXPECT_EQ(r.order_date, "2026-03-01T10:00:00Z");
  EXPECT_EQ(r.store_name, "NO Store");
  // The order has no currency of its own, so the symbol comes from the store's lower-case "ngn".
  EXPECT_EQ(r.currency_symbol, "\u20a6");
  EXPECT_EQ(r.customer_name, "Ada");
  EXPECT_EQ(r.order_notes, "No onions");
  // ASSERT rather than EXPECT, since the lines below index into the vector.
  ASSERT_EQ(r.line_items.size(), 2u);
  EXPECT_EQ(r.line_items[0],
            (print::ReceiptLineItem{.name = "Jollof", .quantity = "2", .total = "2000"}));
  EXPECT_EQ(r.line_items[1],
            (print::ReceiptLineItem{.name = "Water", .quantity = "1", .total = "500"}));
  EXPECT_EQ(r.total, "2500");
  EXPECT_EQ(r.footer_text, "Incoming Order \u2014 Marketplace");
  EXPECT_EQ(r.barcode_data, "R-1");
  EXPECT_EQ(r.barcode_type, "qr");
  EXPECT_FALSE(r.is_station_ticket);
  EXPECT_EQ(r.station_name, "");

  // Changes a copy, because d is used again further down with its first channel.
  io::IncomingOrderDetail menu = d;
  menu.Channel = "brisko_menu";
  print::ReceiptPayload k = kitchenPayloadFor(menu, store);
  EXPECT_EQ(k.order_id, "R-1");
  EXPECT_EQ(k.order_number, "R-1");
  EXPECT_EQ(k.store_name, "Night Owl") << "the kitchen sees the real name";
  EXPECT_EQ(k.currency_symbol, "");
  EXPECT_EQ(k.total, "");
  EXPECT_EQ(k.footer_text, "");
  EXPECT_EQ(k.barcode_data, "");
  EXPECT_EQ(k.barcode_type, "");
  EXPECT_TRUE(k.is_station_ticket);
  EXPECT_EQ(k.station_name, "KITCHEN \u2014 Brisko Menu");
  ASSERT_EQ(k.line_items.size(), 2u);
  // The expected line sets no total, so the comparison also proves that kitchen lines carry no
  // prices.
  EXPECT_EQ(k.line_items[0], (print::ReceiptLineItem{.name = "Jollof", .quantity = "2"}));

  // Nobody signed in: no store name and no symbol, still a receipt.
  print::ReceiptPayload anon = receiptPayloadFor(d, std::nullopt, std::nullopt);
  EXPECT_EQ(anon.store_name, "");
  EXPECT_EQ(anon.currency_symbol, "");
  EXPECT_EQ(anon.line_items.size(), 2u);
}

}  // namespace
}  // namespace viza::ui::incoming_screen::detail_text_test
