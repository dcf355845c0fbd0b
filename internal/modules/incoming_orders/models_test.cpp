/*
 * Checks how order JSON becomes entries, details, quantities and timeline events, and what those
 * types then answer at one fixed moment. Text typically passes through J into a JSONValue and on
 * through a decoder, and the assertions read the decoded struct or its encoded form. Related cases
 * sit in a table, where SCOPED_TRACE names the failing row. The tests share kNow and two helpers
 * but no changing state, so their order does not matter. Two kinds of field recur: strict ones,
 * where a wrong JSON type fails the decoding, and flexible ones, which fall back instead.
 */
#include "internal/modules/incoming_orders/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::incoming_orders::models_test {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because ASSERT macros cannot appear in a function that returns a value. On bad text
// the test is marked failed and carries on with a default value, so later failures in the same
// test may only be echoes of this one.
base::JSONValue J(std::string_view text) {
  auto v = base::ParseJSONValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::JSONValue();
}

// The "now" handed to the age checks. Every created_at in the tables below is chosen by its
// distance from this noon, so moving it changes the expected results.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

IncomingOrderEntry Entry(std::string_view json) {
  auto e = DecodeEntry(J(json));
  EXPECT_TRUE(e.ok()) << json;
  return e.ok() ? *e : IncomingOrderEntry{};
}

// Unresolved entries need action at any age: the first row is nine days old. Acknowledging has a
// 12 hour window with an open end: created at 00:00 is exactly 12h before noon and gives false,
// 00:01 gives true. The 00:00:00.5 row would fail if fractions of a second were dropped, since the
// age would round to 12h. A creation time that is empty or cannot be parsed counts as recent, so
// such an order still asks for attention.
TEST(EntryTest, NeedsActionByAgeAndCapabilities) {
  struct Case {
    const char* name;
    const char* json;
    bool needsAction;
    bool needsAck;
  };
  const Case cases[] = {
      {"unresolved days old",
       R"({"capabilities":{"is_unresolved":true},"created_at":"2026-02-20T12:00:00Z"})", true,
       false},
      {"unresolved and ackable recent",
       R"({"capabilities":{"is_unresolved":true,"can_acknowledge":true},"created_at":"2026-03-01T11:00:00Z"})",
       true, true},
      {"ackable exactly 12h",
       R"({"capabilities":{"can_acknowledge":true},"created_at":"2026-03-01T00:00:00Z"})", false,
       false},
      {"ackable 11h59m",
       R"({"capabilities":{"can_acknowledge":true},"created_at":"2026-03-01T00:01:00Z"})", true,
       true},
      {"ackable fraction 11h59m59.5s",
       R"({"capabilities":{"can_acknowledge":true},"created_at":"2026-03-01T00:00:00.5Z"})", true,
       true},
      {"ackable empty created", R"({"capabilities":{"can_acknowledge":true},"created_at":""})",
       true, true},
      {"ackable unparseable created",
       R"({"capabilities":{"can_acknowledge":true},"created_at":"yesterday"})", true, true},
      {"nothing allowed", R"({"created_at":"2026-03-01T11:00:00Z"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingOrderEntry e = Entry(c.json);
    EXPECT_EQ(e.NeedsAction(kNow), c.needsAction);
    EXPECT_EQ(e.NeedsAcknowledgement(kNow), c.needsAck);
  }
}

// The flag tells "no usable time" apart from a real wait of zero. A creation time one minute ahead
// of kNow is clamped to 0s and stays valid, while empty or unparseable text gives 0s and false.
TEST(EntryTest, WaitedForAt) {
  struct Case {
    const char* created;
    std::chrono::nanoseconds wait;
    bool valid;
  };
  const Case cases[] = {
      {"2026-03-01T11:58:30Z", 90s, true},
      {"2026-03-01T12:01:00Z", 0s, true},  // clock skew: in the future
      {"", 0s, false},
      {"not a time", 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    IncomingOrderEntry e;
    e.CreatedAt = c.created;
    auto [wait, valid] = e.WaitedForAt(kNow);
    EXPECT_EQ(wait, c.wait);
    EXPECT_EQ(valid, c.valid);
  }
}

// Here "cancelled" does not count as resolved, while "expired" and "rejected" do. A marketplace
// order is paid upfront unless it carries scheduled_commerce.
TEST(EntryTest, StatusChannelAndThreadLabels) {
  IncomingOrderEntry e = Entry(R"({"status":"cancelled","channel":"marketplace"})");
  EXPECT_FALSE(e.IsResolved());
  EXPECT_TRUE(e.PaidUpfront());
  EXPECT_TRUE(Entry(R"({"status":"expired"})").IsResolved());
  EXPECT_TRUE(Entry(R"({"status":"rejected"})").IsResolved());
  EXPECT_FALSE(
      Entry(R"({"channel":"marketplace","scheduled_commerce":{"occurrence_id":"o1","version":2}})")
          .PaidUpfront());
  EXPECT_TRUE(Entry(R"({"channel":"chowdeck"})").PaidUpfront());

  struct Case {
    const char* json;
    std::string badge;
    bool hasThread;
    bool hasUnread;
  };
  // The badge depends on the count alone and tops out at "99+" from 100 on. HasUnread also needs a
  // thread, so an empty channel_id with 5 unread still shows "5" but reports neither. Counts are
  // read leniently: "3" and 3.7 both become 3, and "lots" becomes 0.
  const Case cases[] = {
      {R"({})", "", false, false},
      {R"({"thread_ref":{"channel_id":"c1","unread_count":99}})", "99", true, true},
      {R"({"thread_ref":{"channel_id":"c1","unread_count":100}})", "99+", true, true},
      {R"({"thread_ref":{"channel_id":"c1","unread_count":0}})", "0", true, false},
      {R"({"thread_ref":{"channel_id":"","unread_count":5}})", "5", false, false},
      {R"({"thread_ref":{"channel_id":"c1","unread_count":"3"}})", "3", true, true},
      {R"({"thread_ref":{"channel_id":"c1","unread_count":3.7}})", "3", true, true},
      {R"({"thread_ref":{"channel_id":42,"unread_count":"lots"}})", "0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    IncomingOrderEntry x = Entry(c.json);
    EXPECT_EQ(x.UnreadBadgeLabel(), c.badge);
    EXPECT_EQ(x.HasThread(), c.hasThread);
    EXPECT_EQ(x.HasUnread(), c.hasUnread);
  }
}

// Flexible fields keep the digits as sent: 12.50 does not shrink to 12.5, and the 22-digit phone
// number would lose digits as an int64 or a double. Null reads as empty text and an object as its
// own JSON. The upper-case "ID" key still fills the id, and an unknown key is ignored.
TEST(EntryTest, FlexFieldsKeepDigitsAndStrictFieldsReject) {
  IncomingOrderEntry e = Entry(
      R"({"ID":"e1","total":12.50,"customer_phone":2348012345678901234567,"order_status":null,)"
      R"("fulfillment_method":{"a":1},"item_count":3,"unknown":[1]})");
  EXPECT_EQ(e.ID, "e1");
  EXPECT_EQ(e.Total.String(), "12.50");
  EXPECT_EQ(e.CustomerPhone.String(), "2348012345678901234567");
  EXPECT_EQ(e.OrderStatus.String(), "");
  EXPECT_EQ(e.FulfillmentMethod.String(), R"({"a":1})");
  EXPECT_EQ(e.ItemCount, 3);

  // Strict fields fail the whole entry, and the error names both the JSON type found and the
  // field.
  EXPECT_THAT(
      DecodeEntry(J(R"({"id":7})")),
      base::testing::HasErrorText("json: cannot unmarshal number into field id of type string"));
  EXPECT_THAT(DecodeEntry(J(R"({"requires_acceptance":"yes"})")),
              base::testing::HasErrorText(
                  "json: cannot unmarshal string into field requires_acceptance of type bool"));
}

TEST(EntryTest, EncodesEveryKeyAndReadsBack) {
  // An empty entry still writes every key, with null for the unset optional members. The
  // comparison is on exact text, so adding, renaming or reordering a key must be matched here.
  auto bare = EncodeEntryJSON(IncomingOrderEntry{});
  ASSERT_THAT(bare, base::testing::IsOk());
  EXPECT_EQ(*bare,
            R"({"scheduled_commerce":null,"id":"","reference":"","channel":"","status":"",)"
            R"("customer_name":"","customer_phone":"","item_count":0,"total":"","currency":"",)"
            R"("time_since_placed":"","requires_acceptance":false,"capabilities":{)"
            R"("can_resolve_stock_conflict":false,"is_unresolved":false,"can_accept":false,)"
            R"("can_reject":false,"can_modify":false,"can_acknowledge":false,)"
            R"("can_progress_fulfillment":false},"fulfillment_method":"","order_status":"",)"
            R"("sibling_store_count":0,"expires_at":null,"acknowledged_at":null,"created_at":"",)"
            R"("thread_ref":null})");

  IncomingOrderEntry full = Entry(
      R"({"id":"e1","total":12.50,"channel":"chat","capabilities":{"can_accept":true},)"
      R"("scheduled_commerce":{"occurrence_id":"o","version":3,"received_at":"2026-03-01T10:00:00Z"},)"
      R"("expires_at":"2026-03-01T13:00:00Z","thread_ref":{"channel_id":"c","unread_count":"4"},"sibling_store_count":2})");
  auto text = EncodeEntryJSON(full);
  ASSERT_THAT(text, base::testing::IsOk());
  IncomingOrderEntry back = Entry(*text);
  // Comparing the second encoding with the first catches any member that is written but not read
  // back. The total arrives as a number and is written as a string, yet keeps its trailing zero.
  EXPECT_EQ(*EncodeEntryJSON(back), *text);
  EXPECT_EQ(back.Total.String(), "12.50");
  EXPECT_EQ(back.ThreadRef->UnreadCount, 4);
  EXPECT_EQ(back.ScheduledCommerce->Version, 3);
  EXPECT_TRUE(back.CanAcceptNow());
  EXPECT_FALSE(back.AcknowledgedAt.has_value());

  // Quantities: a set one is a plain number, an unset one null.
  base::JSONWriter w;
  w.BeginArray();
  EncodeFlexQty(w, FlexQty::DecodeRaw("1.5e3"));
  EncodeFlexQty(w, FlexQty::DecodeRaw("x"));
  w.EndArray();
  EXPECT_EQ(*w.Finish(), "[1500,null]");
}

// An unset quantity displays as "1" but has the integer 0, so callers must ask IsSet to tell it
// from a real one. Display drops trailing zeros ("2.000" gives "2"), and Int cuts towards zero:
// -2.7 gives -2.
TEST(FlexQtyTest, DecodeAndDisplay) {
  struct Case {
    const char* json;
    bool set;
    std::string display;
    int64_t integer;
  };
  const Case cases[] = {
      {"2", true, "2", 2},        {"2.000", true, "2", 2},
      {"1.50", true, "1.5", 1},   {R"(" 1.50 ")", true, "1.5", 1},
      {"-2.7", true, "-2.7", -2}, {"null", false, "1", 0},
      {R"("")", false, "1", 0},   {R"("two")", false, "1", 0},
      {"true", false, "1", 0},    {"1e999999999", false, "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::JSONValue v = J(c.json);
    FlexQty q = FlexQty::Decode(&v);
    EXPECT_EQ(q.IsSet(), c.set);
    EXPECT_EQ(q.Display(), c.display);
    EXPECT_EQ(q.String(), c.display);
    EXPECT_EQ(q.Int(), c.integer);
  }
}

// A set quantity may still be too large for Int, so IsSet alone does not promise that Int carries
// the value.
TEST(FlexQtyTest, HostileTextStaysCheap) {
  // Ten thousand digits decode; the huge exponent is refused by the parser.
  std::string digits(10000, '9');
  FlexQty q = FlexQty::DecodeRaw(digits);
  EXPECT_TRUE(q.IsSet());
  EXPECT_EQ(q.Int(), 0);  // past int64
  EXPECT_FALSE(FlexQty::DecodeRaw("\"1e999999999\"").IsSet());
  EXPECT_FALSE(FlexQty::DecodeRaw("  ").IsSet());
}

TEST(DetailTest, LinesItemsNotesAndActions) {
  // With "items" empty, the lines come from "item_summary". Rice has both modified_quantity 0 and
  // qty 2, to show that a set zero wins and is not taken for missing.
  auto d = DecodeDetail(J(R"({
    "id":"e1",
    "items":[],
    "item_summary":[
      {"name":"Rice","modified_quantity":0,"qty":2,"price":"5.00","line_total":""},
      {"name":"Gone","qty":1,"is_removed":true},
      {"name":"Soup","quantity":"many","price":3}
    ],
    "channel_detail":{"notes":"<p>No <b>onions</b></p>"},
    "available_fulfillment_actions":["mark_packed",{"value":"mark_ready"},{"value":"ship","label":"Ship it"},7],
    "fulfillment":{"status":{"status":"packed","data_detail":{"n":3,"r":2.5,"ok":true,"s":"x","z":null}}}
  })"));
  ASSERT_THAT(d, base::testing::IsOk());
  std::vector<LineItem> shown = d->DisplayItems();
  // Asserted rather than expected, because the indexing below needs two lines: three were sent and
  // the removed one is left out.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].Name, "Rice");
  EXPECT_TRUE(shown[0].Quantity.IsSet());
  EXPECT_EQ(shown[0].Quantity.Display(), "0");
  // An empty line_total falls back to the price.
  EXPECT_EQ(shown[0].Amount(), "5.00");
  EXPECT_EQ(shown[1].Quantity.Display(), "1");
  EXPECT_EQ(shown[1].Amount(), "3");
  EXPECT_EQ(d->Notes(), "No onions");

  // Actions may be plain strings or objects, and a missing label repeats the value. The stray 7
  // keeps its place as an action with an empty value, so the count stays four.
  ASSERT_EQ(d->AvailableFulfillmentActions.size(), 4u);
  EXPECT_EQ(d->AvailableFulfillmentActions[0].Value, "mark_packed");
  EXPECT_EQ(d->AvailableFulfillmentActions[0].Label, "mark_packed");
  EXPECT_EQ(d->AvailableFulfillmentActions[1].Label, "mark_ready");
  EXPECT_EQ(d->AvailableFulfillmentActions[2].Label, "Ship it");
  EXPECT_EQ(d->AvailableFulfillmentActions[3].Value, "");

  const FulfillmentEvent& st = *d->Fulfillment->Status;
  EXPECT_EQ(st.Detail("n"), "3");
  EXPECT_EQ(st.Detail("r"), "2.5");
  EXPECT_EQ(st.Detail("ok"), "true");
  EXPECT_EQ(st.Detail("s"), "x");
  // A null detail and a missing one read alike, as empty text.
  EXPECT_EQ(st.Detail("z"), "");
  EXPECT_EQ(st.Detail("missing"), "");

  // A wrongly typed line member rejects the whole answer.
  EXPECT_THAT(
      DecodeDetail(J(R"({"items":[{"name":5}]})")),
      base::testing::HasErrorText("json: cannot unmarshal number into field name of type string"));
  EXPECT_THAT(DecodeDetail(J(R"({"items":[{"name":"a","is_removed":"no"}]})")),
              base::testing::HasErrorText(
                  "json: cannot unmarshal string into field is_removed of type bool"));
  // Nothing to show is an empty list, not an error.
  auto empty = DecodeDetail(J(R"({"channel_detail":{"notes":3}})"));
  ASSERT_THAT(empty, base::testing::IsOk());
  EXPECT_TRUE(empty->DisplayItems().empty());
  EXPECT_EQ(empty->Notes(), "");
}

// Terminal is decided on the full event type: "order.rejected" ends the timeline and bare
// "rejected" does not, though both are labelled "Rejected". A bare "order." has nothing to name
// and is shown as it came.
TEST(TimelineTest, LabelsTerminalAndActor) {
  struct Case {
    const char* type;
    const char* label;
    bool terminal;
  };
  const Case cases[] = {
      {"order.paid", "Payment received", false},
      {"incoming.order.modification_proposed", "Change proposed", false},
      {"order.rejected", "Rejected", true},
      {"rejected", "Rejected", false},
      {"order.cancelled", "Cancelled", true},
      {"order.expired", "Expired", true},
      {"order.stock_checked", "Stock checked", false},
      {"order.", "order.", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TimelineEvent t;
    t.EventType = c.type;
    EXPECT_EQ(t.Label(), c.label);
    EXPECT_EQ(t.IsTerminal(), c.terminal);
  }
  // The actor's name is the first usable one: the empty name and the numeric display_name are
  // passed over without an error, and full_name comes before the email.
  auto t = DecodeTimelineEvent(J(
      R"({"event_type":"x","created_by":{"name":"","display_name":7,"full_name":"Ada L","email":"a@x"}})"));
  ASSERT_THAT(t, base::testing::IsOk());
  EXPECT_EQ(t->ActorName(), "Ada L");
  EXPECT_EQ(TimelineEvent{}.ActorName(), "");
}

}  // namespace
}  // namespace viza::incoming_orders::models_test
