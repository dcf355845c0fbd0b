/*
 * Drives the order detail view without a window: each test builds an order as JSON, decodes it
 * into a detail snapshot, draws a frame and reads the recorded texts and fills back. The fixture
 * keeps one view and one frame runner for the length of a test, so clickables, the notes count and
 * the scroll position carry over from one drawn order to the next. Checks read the last frame
 * drawn, so a change to the order, the snapshot or the fee predicate shows only after another
 * frame. The cases cover column layout, the action bar, payment rights, card texts, load states,
 * note conversion and malformed payloads.
 */
#include "internal/ui/panels/incoming_orders/detail_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::incoming_screen::detail_view_test {
namespace {

namespace io = ::viza::incoming_orders;

// Goes through JSON text and the app's own parser, so a test order takes the decoder's real path.
// An order that fails to decode marks the test failed and yields an empty detail, so callers still
// get a non-null pointer.
std::shared_ptr<const io::IncomingOrderDetail> Decode(const nlohmann::json& j) {
  auto v = base::ParseJSONValue(j.dump());
  EXPECT_TRUE(v.ok());
  auto d = io::DecodeDetail(*v);
  EXPECT_TRUE(d.ok()) << j.dump();
  return std::make_shared<const io::IncomingOrderDetail>(d.ok() ? *d : io::IncomingOrderDetail{});
}

// The baseline the tests patch. It carries no capabilities, fulfilment actions, channel detail or
// thread, so whatever a case shows of those comes from its own patch.
nlohmann::json Order() {
  return {{"id", "e1"},
          {"reference", "R-100"},
          {"channel", "marketplace"},
          {"status", "accepted"},
          {"customer_name", "Ada Obi"},
          {"customer_phone", "+2348012345678"},
          {"currency", "NGN"},
          {"total", "2500"},
          {"time_since_placed", "4 min ago"},
          {"items", {{{"name", "Jollof"}, {"qty", 2}, {"line_total", "2000"}}}}};
}

// The view alone over a snapshot, headless.
class DetailViewTest : public ::testing::Test {
 protected:
  // Starts from a fresh snapshot and decodes a new detail object on each call, even for the same
  // order. The view takes that as a newly loaded detail and converts its notes again; the view
  // itself is not reset.
  void Show(const nlohmann::json& order, std::vector<io::TimelineEvent> timeline = {}) {
    snap_ = {};
    snap_.open = true;
    snap_.entryID = order.value("id", "");
    snap_.detail = Decode(order);
    snap_.timeline = std::move(timeline);
    Frame();
  }
  // Draws the same snapshot again with the same detail pointer, which is how a test tells work
  // done per frame from work done per detail.
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return view_.layoutDetail(ctx, th_, snap_); });
  }
  // The cases rely on whole-text matches: "Accept" must count as absent while "Restocked — Accept"
  // is on screen, and "Refresh" while "Refreshing…" is.
  bool Shows(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // Returns the first match. A miss fails the test but hands back an empty record, so the
  // remaining checks still run.
  gui::testing::TextRecord Text(const std::string& s) const {
    auto all = components::TextsOf(fr_, s);
    EXPECT_FALSE(all.empty()) << s;
    return all.empty() ? gui::testing::TextRecord{} : all[0];
  }

  // 1300 wide less the 48 of margins leaves a body of 1252, so tests that don't resize draw two
  // columns.
  gui::testing::FrameRunner fr_{{1300, 2000}};
  gui::Theme th_ = components::KitTheme(false);
  detailView view_;
  detailState snap_;
};

// Below 1040 dp of body the cards stand in one column, left cards first;
// from 1040 dp in two at 0.62 and 0.38 with 16 dp between.
TEST_F(DetailViewTest, ColumnsFollowTheBodyWidth) {
  const int pad = 48;  // the view's 24-dp margins
  // 1039 and 1040 sit on either side of the switch; 1400 shows that the split grows with the body.
  for (const int body : {1039, 1040, 1400}) {
    SCOPED_TRACE(body);
    fr_.Resize({body + pad, 2000});
    Show(Order());
    const gui::RectF items = Text("Items").Bounds;
    const gui::RectF customer = Text("CUSTOMER").Bounds;
    // Cards are found by their background colour, so the list holds each fill of that colour in
    // the frame, in whichever column it stands.
    std::vector<gui::testing::FillRecord> cards = fr_.FillsOf(components::CardBg(th_));
    ASSERT_GE(cards.size(), 2u);
    // Sorted by left edge, the first fill belongs to the left column and the last to the right
    // one, however many cards each column holds.
    std::sort(cards.begin(), cards.end(),
              [](const auto& a, const auto& b) { return a.Bounds.Min.X < b.Bounds.Min.X; });
    if (body < 1040) {
      EXPECT_GT(customer.Min.Y, items.Max.Y) << "the customer card follows the items card";
      EXPECT_NEAR(customer.Min.X, items.Min.X, 1);
      for (const auto& c : cards) EXPECT_NEAR(c.Bounds.Max.X - c.Bounds.Min.X, body, 3);
      continue;
    }
    // These are the bounds of the heading texts, not of the cards, so their tops need only roughly
    // agree.
    EXPECT_NEAR(customer.Min.Y, items.Min.Y, 30) << "side by side";
    // The gap comes off before the split. A body of 1400 leaves 1384, so the columns are about 858
    // and 526 wide.
    const float share = float(body - 16);
    const gui::RectF left = cards.front().Bounds;
    const gui::RectF right = cards.back().Bounds;
    EXPECT_NEAR(left.Max.X - left.Min.X, share * 0.62f, 3);
    EXPECT_NEAR(right.Max.X - right.Min.X, share * 0.38f, 3);
    EXPECT_NEAR(right.Min.X - left.Max.X, 16, 3);
  }
}

// A body taller than the view scrolls; its thumb runs beside the cards,
// never over their edges, in one column and in two.
TEST_F(DetailViewTest, TheBodysScrollbarRunsBesideTheCards) {
  nlohmann::json order = Order();
  for (int i = 0; i < 40; ++i) {
    order["items"].push_back({{"name", "Chapman " + std::to_string(i)}, {"qty", 1}});
  }
  // Less the margins these give bodies of 852 and 1352, one on each side of the column switch; 41
  // item lines overflow the height of 700 in both.
  for (const int width : {900, 1400}) {
    SCOPED_TRACE(width);
    fr_.Resize({width, 700});
    Show(order);
    components::ExpectCardsBesideTheThumb(fr_, th_);
  }
}

TEST_F(DetailViewTest, ActionBarShowsWhatTheOrderAllows) {
  struct Case {
    std::string name;
    nlohmann::json patch;
    std::vector<std::string> shown, absent;
  };
  // Stock conflict wins over plain acceptance although both capabilities are set. The meal plan
  // drops the "mark_fulfilled" option, since handover goes through Verify collection. A known
  // action value takes the view's own label over the one sent, while an unknown value without a
  // label is shown raw. A thread with zero unread keeps its reply button but gets no count.
  const Case cases[] = {
      {"stock conflict",
       {{"capabilities", {{"can_resolve_stock_conflict", true}, {"can_accept", true}}}},
       {"Print Receipt", "Send to Kitchen", "Restocked \u2014 Accept", "Reject"},
       {"Accept", "Verify collection"}},
      {"meal plan",
       {{"scheduled_commerce", {{"occurrence_id", "o1"}, {"execution_status", "ready"}}},
        {"available_fulfillment_actions", {"mark_ready_for_pickup", "mark_fulfilled"}}},
       {"Verify collection", "Ready for Pickup",
        "Meal plan \u00b7 Ready for pickup \u00b7 Tap Verify collection and scan the customer's "
        "pass to hand over"},
       {"Send to Kitchen", "Mark Fulfilled", "PAID"}},
      {"awaiting the customer",
       {{"status", "pending_modification"}},
       {"Waiting for the customer to approve your changes.", "AWAITING CUSTOMER"},
       {"Accept", "Reject"}},
      {"fulfilment labels come from the value",
       {{"available_fulfillment_actions",
         {{{"value", "mark_processing"}, {"label", "Cook it"}}, {{"value", "ship_it"}}}}},
       {"Start Preparing", "ship_it"},
       {"Cook it", "No actions available for this order."}},
      {"thread without unread",
       {{"channel", "custom"}, {"thread_ref", {{"channel_id", 55}, {"unread_count", 0}}}},
       {"Reply on Phone", "ASSISTED", "No actions available for this order."},
       {"PAID", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json o = Order();
    // Replaces whole top-level values and does not merge into nested ones, so a patch must give
    // each object it touches in full.
    o.update(c.patch);
    Show(o);
    for (const auto& s : c.shown) EXPECT_TRUE(Shows(s)) << s;
    for (const auto& s : c.absent) EXPECT_FALSE(Shows(s)) << s;
  }
  // The fulfilment clickables only grow; the rows follow each frame.
  nlohmann::json three = Order();
  three["available_fulfillment_actions"] = {"mark_processing", "mark_packed", "mark_in_transit"};
  Show(three);
  ASSERT_EQ(view_.fulfillmentBtns.size(), 3u);
  // The address must outlive a frame that has no options. A std::deque growing at its end leaves
  // its elements where they are; a std::vector could move them and break this check.
  gui::Clickable* first = &view_.fulfillmentBtns[0];
  Show(Order());
  EXPECT_EQ(view_.fulfillmentBtns.size(), 3u);
  EXPECT_EQ(&view_.fulfillmentBtns[0], first);
  EXPECT_EQ(view_.fulfillmentRows.Len(), 0);
}

TEST_F(DetailViewTest, PaymentCardOnlyWithFinanceRights) {
  nlohmann::json o = Order();
  // Amounts arrive both as strings and as numbers, and both must be formatted: 1000000 reads
  // "₦1,000,000.00", and a rate of 12.50 loses its trailing zero.
  o["channel_detail"] = {{"fee_breakdown",
                          {{"commission_rate", 12.50},
                           {"commission_amount", "300"},
                           {"estimated_processing_fee", "37.5"},
                           {"fulfillment_cost", "0.00"},
                           {"estimated_net_payout", 1000000},
                           {"note", "Fees are estimates"}}}};
  Show(o);
  EXPECT_FALSE(Shows("PAYMENT SUMMARY")) << "no predicate: never";
  bool finance = false;
  // Captured by reference, so flipping the flag changes the next frame without a new snapshot.
  // This pins that the view asks while drawing and does not keep an earlier answer.
  view_.ShowFees = [&] { return finance; };
  Frame();
  EXPECT_FALSE(Shows("PAYMENT SUMMARY"));
  finance = true;
  Frame();
  EXPECT_TRUE(Shows("PAYMENT SUMMARY"));
  EXPECT_TRUE(Shows("Commission (12.5%)"));
  EXPECT_TRUE(Shows("Delivery (passed through)")) << "0.00 is an amount";
  EXPECT_TRUE(Shows("\u20a60.00"));
  EXPECT_FALSE(Shows("Subtotal"));
  EXPECT_FALSE(Shows("Customer paid"));
  EXPECT_TRUE(Shows("Fees are estimates"));
  const auto payout = Text("\u20a61,000,000.00");
  EXPECT_EQ(payout.Weight, components::kWeightBold);
  EXPECT_EQ(Text("Your payout").Weight, components::kWeightSemibold);
  EXPECT_EQ(Text("\u20a6300.00").Weight, components::kWeightRegular);

  // A bare "0" hides the delivery row, unlike "0.00" above. A zero rate only drops the percentage
  // from the label; the commission row stays because its amount is still 300.
  o["channel_detail"]["fee_breakdown"]["fulfillment_cost"] = "0";
  o["channel_detail"]["fee_breakdown"]["commission_rate"] = "0";
  Show(o);
  EXPECT_FALSE(Shows("Delivery (passed through)"));
  EXPECT_TRUE(Shows("Commission"));

  // Fee data that is not an object shows no card and breaks nothing.
  o["channel_detail"] = {{"fee_breakdown", "12%"}, {"customer_paid", nullptr}};
  Show(o);
  EXPECT_FALSE(Shows("PAYMENT SUMMARY"));
  EXPECT_TRUE(Shows("Items"));
}

TEST_F(DetailViewTest, CardsAndTheirTexts) {
  nlohmann::json o = Order();
  o["store"] = {{"id", 7}, {"name", "Lekki branch"}};
  o["thread_ref"] = {{"channel_id", "c9"}, {"unread_count", "3"}};
  // The link text drops the dashes from the id and keeps the last eight characters:
  // a1b2c3d4e5f67788 becomes e5f67788.
  o["channel_detail"] = {{"notes", "<p>No <b>pepper</b></p>"},
                         {"linked_order_id", "a1b2-c3d4-e5f6-7788"}};
  // Water has neither quantity nor amount: it reads as "1×" and draws no price. The removed line
  // must not appear at all.
  o["items"] = {{{"name", "Jollof"}, {"qty", 2}, {"line_total", "2000"}},
                {{"name", "Water"}},
                {{"name", "Gone"}, {"is_removed", true}}};
  o["fulfillment_method"] = "delivery";
  std::vector<io::TimelineEvent> tl(3);
  tl[0].EventType = "order.created";
  // A time that can't be parsed is shown as it came.
  tl[0].CreatedAt = "not a time";
  tl[1].EventType = "";
  tl[2].EventType = "order.rejected";
  tl[2].CreatedBy = *base::ParseJSONValue(R"({"email": "sam@example.com"})");
  Show(o, tl);
  for (const std::string s : {"\u2190 Incoming Orders",
                              "R-100",
                              "MARKETPLACE",
                              "ACCEPTED",
                              "3",
                              "Lekki branch",
                              "PAID",
                              "4 min ago",
                              "Refresh",
                              "Order notes",
                              "No pepper",
                              "Jollof",
                              "2\u00d7",
                              "\u20a62,000.00",
                              "Water",
                              "1\u00d7",
                              "Total",
                              "\u20a62,500.00",
                              "Fulfillment",
                              "Method",
                              "Delivery",
                              "CUSTOMER",
                              "Ada Obi",
                              "+2348012345678",
                              "LINKED BRISKO ORDER",
                              "View order #e5f67788",
                              "TIMELINE",
                              "Order placed",
                              "not a time",
                              "Rejected"}) {
    EXPECT_TRUE(Shows(s)) << s;
  }
  EXPECT_FALSE(Shows("Gone"));
  EXPECT_EQ(Text("R-100").Color, components::Accent);
  EXPECT_EQ(components::TextsOf(fr_, "\u20a6").size(), 0u) << "no amount for a line without one";
  bool actor = false;
  // Matches only the end of the line, so the check doesn't depend on what stands before the actor.
  for (const auto& t : fr_.Texts()) actor = actor || t.Text.ends_with("  \u00b7  sam@example.com");
  EXPECT_TRUE(actor);

  // Every line removed: Items is not replaced by the summary.
  o["items"] = {{{"name", "Gone"}, {"is_removed", true}}};
  o["item_summary"] = {{{"name", "Summary line"}}};
  o["customer_name"] = "";
  Show(o);
  EXPECT_TRUE(Shows("No items on this order"));
  EXPECT_FALSE(Shows("Summary line"));
  EXPECT_TRUE(Shows("Walk-in customer"));
}

TEST_F(DetailViewTest, LoadStates) {
  struct Case {
    std::string name;
    bool loading, withDetail;
    std::string err;
    std::vector<std::string> shown, absent;
  };
  // The cases fix the precedence: an error hides even a loaded order, a loaded order stays visible
  // while refreshing, and only a snapshot with no order, error or load under way reads as gone.
  const Case cases[] = {
      {"first load", true, false, "", {"Loading order\u2026"}, {"R-100"}},
      {"refreshing", true, true, "", {"R-100", "Refreshing\u2026"}, {"Refresh"}},
      {"a failed refresh replaces the order",
       false,
       true,
       "get incoming order detail: down",
       {"Couldn't open this order", "get incoming order detail: down", "Try Again",
        "\u2190 Back to Incoming Orders"},
       {"R-100"}},
      {"gone",
       false,
       false,
       "",
       {"This order is no longer available",
        "It may have been accepted, rejected, or expired elsewhere.",
        "\u2190 Back to Incoming Orders"},
       {"Try Again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by hand because Show always supplies a detail and never sets loading or an error.
    snap_ = {};
    snap_.open = true;
    snap_.entryID = "e1";
    snap_.loading = c.loading;
    snap_.err = c.err;
    if (c.withDetail) snap_.detail = Decode(Order());
    Frame();
    for (const auto& s : c.shown) EXPECT_TRUE(Shows(s)) << s;
    for (const auto& s : c.absent) EXPECT_FALSE(Shows(s)) << s;
  }
}

// The markup conversion runs once per loaded detail, not once a frame.
TEST_F(DetailViewTest, NotesAreConvertedOncePerDetail) {
  nlohmann::json o = Order();
  o["channel_detail"] = {{"notes", "<i>Extra</i> napkins"}};
  Show(o);
  // Together with the frame Show draws, that makes six frames for a single conversion.
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(view_.notesConversions(), 1);
  EXPECT_TRUE(Shows("Extra napkins"));
  o["channel_detail"] = {{"notes", 42}};
  Show(o);
  Frame();
  // The count follows the detail, not the text: the second detail counts although its notes are a
  // number and yield no card.
  EXPECT_EQ(view_.notesConversions(), 2);
  EXPECT_FALSE(Shows("Order notes")) << "notes that are no text show no card";
}

// Whatever the cloud sends, the view draws.
TEST_F(DetailViewTest, MalformedOrdersStillDraw) {
  const nlohmann::json patches[] = {
      {{"channel_detail", "just text"}},
      {{"channel_detail", {{"fee_breakdown", {{"commission_rate", nullptr}}}}}},
      {{"items", {{{"name", ""}}}}, {"total", nullptr}, {"currency", nullptr}},
      {{"fulfillment", {{"status", nullptr}, {"date", nullptr}}}},
      {{"available_fulfillment_actions", {"", {{"value", ""}, {"label", ""}}}}},
  };
  // Without this the payment card is skipped, and the malformed fee data would never reach its
  // drawing code.
  view_.ShowFees = [] { return true; };
  for (const nlohmann::json& p : patches) {
    SCOPED_TRACE(p.dump());
    nlohmann::json o = Order();
    o.update(p);
    // The default event adds a timeline entry with no type, time or actor to each malformed order.
    Show(o, {io::TimelineEvent{}});
    EXPECT_TRUE(Shows("R-100"));
    EXPECT_TRUE(Shows("Print Receipt"));
  }
}

}  // namespace
}  // namespace viza::ui::incoming_screen::detail_view_test
