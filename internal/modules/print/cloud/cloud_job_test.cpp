/*
 * Checks the reading, writing and conversion of cloud print jobs, mostly with tables of input and
 * expected result that loop over one function. The fixture puts the store in a fixed time zone
 * before each test, because ticket times are printed in store time and would otherwise depend on
 * the machine. The converters are tested on their own first, and the last test goes through
 * CloudJobReceipt to see which reader it picks and which gaps it fills from the job. Many error
 * texts are compared in full, so their wording is part of what is tested.
 */
#include "internal/modules/print/cloud/cloud_job.h"

#include <date/date.h>
#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/storetime/storetime.h"

namespace viza::print::cloud_job_test {
namespace {

using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test here runs through this fixture, even those without times, so the store zone is known
// throughout. The zone is shared state outside the test object, which is why TearDown puts it
// back; otherwise it would carry over into later tests in the same process.
class CloudJobTest : public ::testing::Test {
 protected:
  // One hour ahead of UTC all year.
  void SetUp() override { ASSERT_THAT(storetime::SetLocation("Africa/Lagos"), IsOk()); }
  void TearDown() override { storetime::ResetForTesting(); }
};

TEST_F(CloudJobTest, ParseCloudJobReadsFlexibleFields) {
  struct Case {
    std::string name;
    std::string raw;
    std::string id;
    int attempts;
    std::string orderNumber;
  };
  // Attempts go through text whichever way they are sent, so 3 and "3" meet in LeadingInt. The
  // "12.50" row guards against numbers being parsed and printed again, which could drop the last
  // zero of an order number.
  const std::vector<Case> cases = {
      {"job_id as a number", R"({"job_id": 17})", "17", 0, ""},
      {"id wins over job_id", R"({"id": "a", "job_id": "b"})", "a", 0, ""},
      {"empty id falls back", R"({"id": "", "job_id": "b"})", "b", 0, ""},
      {"attempts as text", R"({"id": "a", "attempts": "3"})", "a", 3, ""},
      {"attempts as a number", R"({"id": "a", "attempts": 3})", "a", 3, ""},
      {"attempts with letters", R"({"id": "a", "attempts": "3rd try"})", "a", 3, ""},
      {"attempts without a number", R"({"id": "a", "attempts": "many"})", "a", 0, ""},
      {"attempts null", R"({"id": "a", "attempts": null})", "a", 0, ""},
      {"order number as a number", R"({"id": "a", "order_number": 1042})", "a", 0, "1042"},
      {"number keeps its literal", R"({"id": "a", "order_number": 12.50})", "a", 0, "12.50"},
      {"keys in any case", R"({"ID": "a", "Order_Number": "7", "unknown": [1]})", "a", 0, "7"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    auto job = ParseCloudJob(c.raw);
    ASSERT_THAT(job, IsOk());
    EXPECT_EQ(job->ID, c.id);
    EXPECT_EQ(job->Attempts, c.attempts);
    EXPECT_EQ(job->OrderNumber, c.orderNumber);
  }
}

TEST_F(CloudJobTest, ParseCloudJobFailures) {
  struct Case {
    std::string raw;
    std::string error;  // exact, or a prefix when prefix is set
    bool prefix = false;
  };
  // The rows fall into three groups: blank input, records without a usable id, and values or JSON
  // that cannot be read. Only the last group carries the "parse job: " prefix.
  const std::vector<Case> cases = {
      {"", "empty job"},
      {" \n\t ", "empty job"},
      {R"({"id": "", "job_id": ""})", "job has no id"},
      {R"({"kind": "x"})", "job has no id"},
      {R"({"id": "a", "kind": 5})", "parse job: ", true},
      {R"({"id": true})", "parse job: expected string or number, got true"},
      {R"({"id": "a", "printer_id": {"x": 1}})",
       R"(parse job: expected string or number, got {"x": 1})"},
      {R"([1, 2])", "parse job: ", true},
      {R"({"id": "a",)", "parse job: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto job = ParseCloudJob(c.raw);
    // Rows marked as prefix check just the start of the message and leave the rest of the text
    // free to change.
    if (c.prefix) {
      EXPECT_THAT(job, HasErrorMessage(StartsWith(c.error)));
    } else {
      EXPECT_THAT(job, HasErrorText(c.error));
    }
  }
}

TEST_F(CloudJobTest, ParseAndMarshalKeepThePayloadAndEveryField) {
  // Ids are given as numbers in some places and as strings in others, and the payload has odd
  // spacing, so that the checks below can tell what is kept and what is normalised.
  const std::string raw = R"({"id": 99, "kind": "station_ticket",
    "payload": {"total": 12.50, "items": [ ]}, "payload_format": "talvo_station_ticket_v1",
    "status": "queued", "attempts": 2, "printer_id": 5, "station_id": "st-1",
    "station_name": "Grill", "order_number": "A1", "idempotency_key": "k-1",
    "origin_device_id": 8, "failover_state": "none", "failover_reason": "timeout",
    "created_at": "2025-03-07T17:05:00Z"})";
  auto job = ParseCloudJob(raw);
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->Payload, R"({"total": 12.50, "items": [ ]})");
  // Filled by position, so the values must stay in the order in which CloudJob declares its
  // fields. Two neighbouring strings swapped there would still compile.
  CloudJob want{"99",
                "station_ticket",
                R"({"total": 12.50, "items": [ ]})",
                "talvo_station_ticket_v1",
                "queued",
                2,
                "5",
                "st-1",
                "Grill",
                "A1",
                "k-1",
                "8",
                "none",
                "timeout",
                "2025-03-07T17:05:00Z"};
  // Uses the defaulted comparison of CloudJob, so a field added to the struct is compared here
  // without further work.
  EXPECT_EQ(*job, want);

  auto text = MarshalCloudJob(*job);
  ASSERT_THAT(text, IsOk());
  // Writing changes the form but not the values: number ids come out as strings, and the spaces
  // inside the payload are gone while 12.50 keeps its zero.
  EXPECT_EQ(*text,
            R"({"id":"99","kind":"station_ticket","payload":{"total":12.50,"items":[]},)"
            R"("payload_format":"talvo_station_ticket_v1","status":"queued","attempts":2,)"
            R"("printer_id":"5","station_id":"st-1","station_name":"Grill","order_number":"A1",)"
            R"("idempotency_key":"k-1","origin_device_id":"8","failover_state":"none",)"
            R"("failover_reason":"timeout","created_at":"2025-03-07T17:05:00Z"})");
  // The written form must be readable again, with the payload now in its compact spelling.
  auto again = ParseCloudJob(*text);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->ID, "99");
  EXPECT_EQ(again->Payload, R"({"total":12.50,"items":[]})");

  CloudJob noPayload{.ID = "x"};
  auto bare = MarshalCloudJob(noPayload);
  ASSERT_THAT(bare, IsOk());
  // Searches for the key with its closing quote and colon, because the bare word also occurs in
  // "payload_format", which is written even when empty.
  EXPECT_THAT(*bare, ::testing::Not(HasSubstr("payload\":")));
}

TEST_F(CloudJobTest, LocalKey) {
  EXPECT_EQ((CloudJob{.ID = "17", .IdempotencyKey = "   "}).LocalKey(), "cloud-17");
  EXPECT_EQ((CloudJob{.ID = "17"}).LocalKey(), "cloud-17");
  // The leading space must survive: the key is returned exactly as the cloud sent it.
  EXPECT_EQ((CloudJob{.ID = "17", .IdempotencyKey = " sale-1:grill"}).LocalKey(), " sale-1:grill");
}

TEST_F(CloudJobTest, IsTalvoStationTicket) {
  struct Case {
    std::string format, payload;
    bool want;
  };
  // The first row shows that a named format is believed without parsing the payload, and the
  // second that another named format wins over a fitting "items" key. The remaining rows have no
  // format and depend on the JSON alone.
  const std::vector<Case> cases = {
      {"talvo_station_ticket_v1", "not json", true},
      {"talvo_amendment_v1", R"({"items": []})", false},
      {"", R"({"items": []})", true},
      {"", R"({"items": [], "line_items": []})", false},
      {"", R"({"line_items": []})", false},
      {"", R"([{"items": []}])", false},
      {"", "not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.payload);
    EXPECT_EQ(IsTalvoStationTicket(c.format, c.payload), c.want);
  }
}

TEST_F(CloudJobTest, OptionLabel) {
  struct Case {
    std::string name, group, quantity, want;
  };
  // Covers the trimming of quantities: "1.0" shrinks to "1" and so shows no count, "0.0" ends as
  // "0" and also shows none, and "10" must not lose its zero. A group of spaces adds no "Group: "
  // part.
  const std::vector<Case> cases = {
      {"Cheese", "Extras", "2.000", "Extras: 2× Cheese"},
      {"Cheese", "Extras", "1.0", "Extras: Cheese"},
      {" Cheese ", "", "1", "Cheese"},
      {"Cheese", "  ", "2", "2× Cheese"},
      {"Cheese", "", "", "Cheese"},
      {"Cheese", "", "0.0", "Cheese"},
      {"Cheese", "", "0.50", "0.5× Cheese"},
      {"Cheese", "", "10", "10× Cheese"},
      {"Garlic", " Sauce ", " 3 ", "Sauce: 3× Garlic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.group + "/" + c.quantity);
    // The same price goes in for every row and appears in none of the expected labels.
    EXPECT_EQ(OptionLabel(c.name, c.group, c.quantity, "9.99"), c.want);
  }
}

TEST_F(CloudJobTest, FormatTicketTime) {
  struct Case {
    std::string text, want;
  };
  // With the store at UTC+1, 17:05+03:00 is 14:05 UTC and prints as 15:05. A time without a zone
  // is read as UTC, so 23:30 moves to the next day. The row with a space instead of the T comes
  // back unchanged, seconds included.
  const std::vector<Case> cases = {
      {"2025-03-07T17:05:42.123456Z", "2025-03-07 18:05"},
      {" 2025-03-07T17:05:00Z ", "2025-03-07 18:05"},
      {"2025-03-07T17:05:00+03:00", "2025-03-07 15:05"},
      {"2025-03-07T23:30:00", "2025-03-08 00:30"},
      {"2025-03-07 17:05:00", "2025-03-07 17:05:00"},
      {"  yesterday ", "yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTicketTime(c.text), c.want);
  }

  // Formats the store clock the same way as the code under test, so the two can be compared as
  // text.
  auto minute = [] {
    return date::format("%Y-%m-%d %H:%M",
                        date::floor<std::chrono::minutes>(storetime::Now().get_local_time()));
  };
  const std::string before = minute();
  const std::string got = FormatTicketTime("  ");
  const std::string after = minute();
  // The minute may turn between the calls, so the result may match the reading before or the one
  // after. A single comparison would fail now and then.
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST_F(CloudJobTest, ConvertTalvoStationTicket) {
  // Mixes the forms the reader must accept: an empty quantity and a number, a price as number and
  // as string, null options, padded names and notes with HTML tags.
  const std::string payload = R"({
    "type": "station_ticket", "order_id": "ord-77", "station_id": 4, "station_name": "Grill",
    "created_at": "2025-03-07T17:05:00Z", "customer_name": "Ann", "order_type": "takeaway",
    "notes": "<p>No <b>onions</b></p>",
    "items": [
      {"name": " Burger ", "quantity": "", "price": 12.50, "bundle_name": " Meal deal ",
       "options": [{"name": "Cheese", "group": "Extras", "quantity": "2.000", "price": 1}]},
      {"name": "Fries", "quantity": 2, "price": "3.00", "options": null}
    ]})";
  auto p = ConvertTalvoStationTicket(payload);
  ASSERT_THAT(p, IsOk());
  EXPECT_TRUE(p->is_station_ticket);
  EXPECT_EQ(p->station_name, "Grill");
  EXPECT_EQ(p->order_id, "ord-77");
  // The ticket has no order number, so the id stands in for it and both fields are equal.
  EXPECT_EQ(p->order_number, "ord-77");
  EXPECT_EQ(p->order_date, "2025-03-07 18:05");
  EXPECT_EQ(p->customer_name, "Ann");
  EXPECT_EQ(p->order_type, "takeaway");
  EXPECT_THAT(p->order_notes, HasSubstr("onions"));
  // Looks for the word and for the absence of tags, without fixing the exact spacing that the text
  // conversion produces.
  EXPECT_THAT(p->order_notes, ::testing::Not(HasSubstr("<")));
  ASSERT_EQ(p->line_items.size(), 2u);
  EXPECT_EQ(p->line_items[0].name, "Burger");
  EXPECT_EQ(p->line_items[0].quantity, "1");
  EXPECT_EQ(p->line_items[0].unit_price, "12.50");
  EXPECT_EQ(p->line_items[0].total, "");
  // The bundle comes first, then the option with its quantity cut from "2.000" to "2".
  EXPECT_THAT(p->line_items[0].options, ElementsAre("Part of Meal deal", "Extras: 2× Cheese"));
  EXPECT_TRUE(p->line_items[0].option_prices.empty());
  EXPECT_EQ(p->line_items[1].quantity, "2");
  EXPECT_TRUE(p->line_items[1].options.empty());
  // The converter leaves the store name empty; CloudJobReceipt is the one that fills it.
  EXPECT_EQ(p->store_name, "");
  ASSERT_TRUE(p->print.station_snapshot.has_value());
  EXPECT_EQ(p->print.station_snapshot->order_id, "ord-77");
  EXPECT_EQ(p->print.station_snapshot->items.size(), 2u);

  // With an order number, the number is printed and the snapshot keeps the id.
  auto numbered = ConvertTalvoStationTicket(R"({"order_id": 9001, "order_number": "A12"})");
  ASSERT_THAT(numbered, IsOk());
  EXPECT_EQ(numbered->order_number, "A12");
  EXPECT_EQ(numbered->order_id, "A12");
  EXPECT_EQ(numbered->print.station_snapshot->order_id, "9001");

  // The error rises from a member of an item inside the list, yet it names just the field and not
  // the item's position.
  EXPECT_THAT(ConvertTalvoStationTicket(R"({"items": [{"name": 5}]})"),
              HasErrorText("invalid station ticket payload: json: cannot unmarshal number into "
                           "field name of type string"));
}

TEST_F(CloudJobTest, ConvertTalvoAmendment) {
  // Nearly every value has spaces around it, so this one record checks the trimming of the action,
  // number, reason, name and options together.
  auto p = ConvertTalvoAmendment(R"({
    "action": " cancelled ", "order_number": " 42 ", "station_name": "Bar",
    "reason": " Customer left ", "cancelled_by": " Sam ", "cancelled_at": "2025-03-07T17:05:00Z",
    "items": [{"name": " Mojito ", "quantity": " ",
               "options": [" no ice ", "", null, {"name": "Mint", "group": "Extra", "quantity": 2}]}]})");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->cancel_banner, "CANCELLED — DO NOT PREPARE");
  EXPECT_FALSE(p->is_station_ticket);
  EXPECT_EQ(p->station_name, "Bar");
  EXPECT_EQ(p->order_number, "42");
  EXPECT_EQ(p->order_id, "42");
  EXPECT_EQ(p->order_date, "2025-03-07 18:05");
  ASSERT_EQ(p->line_items.size(), 1u);
  EXPECT_EQ(p->line_items[0].name, "Mojito");
  EXPECT_EQ(p->line_items[0].quantity, "1");
  // Four options go in and two come out: the empty string and the null are dropped, and the object
  // becomes a label.
  EXPECT_THAT(p->line_items[0].options, ElementsAre("no ice", "Extra: 2× Mint"));
  // The reason comes before the line saying who cancelled and when.
  EXPECT_THAT(p->cancel_notes,
              ElementsAre("Reason: Customer left", "Cancelled by Sam · 2025-03-07 18:05"));

  struct Case {
    std::string payload;
    std::vector<std::string> notes;
    std::string order;
  };
  // Each row leaves out something different. With a name but no time, the note must end after the
  // name and not show the current time; a blank reason gives no note at all.
  const std::vector<Case> cases = {
      {R"({"cancelled_at": "2025-03-07T17:05:00Z"})", {"Cancelled 2025-03-07 18:05"}, "Open tab"},
      {R"({"cancelled_by": "Sam"})", {"Cancelled by Sam"}, "Open tab"},
      {R"({"reason": "Wrong table", "order_number": 7})", {"Reason: Wrong table"}, "7"},
      {R"({"reason": "  "})", {}, "Open tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = ConvertTalvoAmendment(c.payload);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->cancel_notes, c.notes);
    EXPECT_EQ(got->order_number, c.order);
  }

  // The message quotes the action after trimming, so the spaces of " added " do not show.
  EXPECT_THAT(ConvertTalvoAmendment(R"({"action": " added "})"),
              HasErrorText(R"(unsupported amendment action "added")"));
  // An option may be a string, an object or null, so a bool is the kind that must fail.
  EXPECT_THAT(ConvertTalvoAmendment(R"({"items": [{"options": [true]}]})"),
              HasErrorText("invalid amendment payload: json: cannot unmarshal bool into value of "
                           "type talvoStationOption"));
}

TEST_F(CloudJobTest, CloudJobReceiptChoosesTheReader) {
  // A customer receipt in the till's own form.
  CloudJob receipt{
      .ID = "c1", .Kind = "customer_receipt", .Payload = R"({"order_id": "S-1", "total": "9.50",
                                  "line_items": [{"name": "Tea", "quantity": "1"}]})"};
  auto r = CloudJobReceipt(receipt, "Corner Café");
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->is_station_ticket);
  EXPECT_EQ(r->total, "9.50");
  EXPECT_EQ(r->store_name, "Corner Café");
  EXPECT_EQ(r->line_items.size(), 1u);

  // A station ticket carrying the till's form: the job fills the gaps.
  CloudJob ticket{.ID = "t1",
                  .Kind = "station_ticket",
                  .Payload = R"({"line_items": [{"name": "Soup", "quantity": "1"}]})",
                  .StationName = "Kitchen",
                  .OrderNumber = "B7"};
  auto t = CloudJobReceipt(ticket, "");
  ASSERT_THAT(t, IsOk());
  EXPECT_TRUE(t->is_station_ticket);
  EXPECT_EQ(t->station_name, "Kitchen");
  EXPECT_EQ(t->order_number, "B7");
  // The payload has neither id nor number. The job's number is filled in first and then copied to
  // the order id, so this fails if those two steps change places.
  EXPECT_EQ(t->order_id, "B7");
  EXPECT_EQ(t->store_name, "Brisko");

  // The backend's ticket, recognised by its items.
  CloudJob backend{.ID = "t2",
                   .Kind = "station_ticket",
                   .Payload = R"({"order_number": "C3", "items": [{"name": "Pie"}]})"};
  // A store name of spaces counts as missing, the same as the empty one above.
  auto b = CloudJobReceipt(backend, "  ");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->order_number, "C3");
  EXPECT_EQ(b->line_items.at(0).name, "Pie");
  EXPECT_EQ(b->store_name, "Brisko");

  // An amendment takes the job's station name when it names none.
  CloudJob amendment{.ID = "a1",
                     .Kind = "amendment",
                     .Payload = R"({"items": [{"name": "Pie"}]})",
                     .StationName = "Oven"};
  // This payload has "items" and no format, just like the ticket before it; the kind alone makes
  // it an amendment.
  auto a = CloudJobReceipt(amendment, "Shop");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->station_name, "Oven");
  EXPECT_FALSE(a->is_station_ticket);
  EXPECT_EQ(a->cancel_banner, "CANCELLED — DO NOT PREPARE");
  EXPECT_EQ(a->order_id, "Open tab");

  // All three must be refused before a reader is chosen, so the message is the same whatever the
  // kind of job.
  for (std::string payload : {"", "  ", "null"}) {
    SCOPED_TRACE(payload);
    EXPECT_THAT(CloudJobReceipt(CloudJob{.ID = "x", .Kind = "customer_receipt", .Payload = payload},
                                "Shop"),
                HasErrorText("job has no payload"));
  }
  // The prefix is added by CloudJobReceipt, while the rest of the text comes from the receipt
  // reader.
  EXPECT_THAT(
      CloudJobReceipt(CloudJob{.ID = "x", .Kind = "customer_receipt", .Payload = R"({"total": 5})"},
                      "Shop"),
      HasErrorText("invalid receipt payload: json: cannot unmarshal number into field "
                   "total of type string"));
  // The converter's error passes through unchanged, with no further prefix from CloudJobReceipt.
  EXPECT_THAT(
      CloudJobReceipt(CloudJob{.ID = "x", .Kind = "amendment", .Payload = R"({"action": "moved"})"},
                      "Shop"),
      HasErrorText(R"(unsupported amendment action "moved")"));
}

}  // namespace
}  // namespace viza::print::cloud_job_test
