/*
 * Pins down how void records are read from the cloud's JSON, kept in the stored form and written
 * into request bodies. Most tests walk a table of cases and trace the case at hand, so a failure
 * names the row it came from. Expected JSON is compared as exact text, because key order and the
 * spelling of numbers are part of what is being fixed. One full sample record feeds both the
 * parsing test and the round trip through marshalVoidWire and unmarshalVoidWire. The tests share
 * only constants and can run in any order.
 */
#include "internal/modules/checkout/voids/wire.h"

#include <gmock/gmock.h>

#include "internal/base/matchers.h"

namespace viza::checkout::voids::wire_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Mixes the forms a record may arrive in: ids as numbers and as text, padded text, an amount with
// a trailing zero, and a refund status with a capital.
constexpr std::string_view kFull = R"({
  "id": 123, "order_id": "o-1", "order_number": 1042, "status": "completed",
  "approval_mode": "manager", "reason_code": "wrong_items",
  "requested_by": {"id": 7, "name": "  Ann  "}, "decided_by": {"id": "8", "name": "Bo"},
  "till_refunds": [{"payment_id": 55, "method": "  CASH ", "amount": 12.50,
                    "currency": "NGN", "status": "Required"}],
  "cash_to_return": 12.50, "currency": "NGN", "station_sent": true,
  "created_at": "2026-12-01T10:00:00Z", "requested_device": "dev-1",
  "client_request_id": "crid-1"})";

TEST(ParseVoidWire, ReadsTheCloudShape) {
  auto w = ParseVoidWire(kFull);
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->ID, "123");
  EXPECT_EQ(w->OrderNumber, "1042");
  // The number keeps its literal text; a detour through a double would turn 12.50 into 12.5.
  EXPECT_EQ(w->CashToReturn, "12.50");
  ASSERT_EQ(w->TillRefunds.size(), 1u);
  EXPECT_EQ(w->TillRefunds[0].PaymentID, "55");
  EXPECT_EQ(w->TillRefunds[0].Amount, "12.50");
  // "  CASH " must come out trimmed and lower-cased, since IsCash compares with "cash" letter for
  // letter.
  EXPECT_EQ(w->TillRefunds[0].Method, "cash");
  EXPECT_TRUE(w->TillRefunds[0].IsCash());
  // Unlike the method, the status is not lower-cased, so "Required" does not match "required".
  EXPECT_FALSE(w->TillRefunds[0].Required()) << "statuses compare exactly";
  EXPECT_EQ(w->RequestedByName(), "Ann");
  EXPECT_EQ(w->RequestedBy->ID, "7");
  EXPECT_EQ(w->DecidedByName(), "Bo");
  EXPECT_TRUE(w->StationSent);
  EXPECT_EQ(w->RequestedDevice, "dev-1");
}

// Every failure is an error with the parser's text, never a crash.
TEST(ParseVoidWire, ErrorsAndLenientMembers) {
  // Thousands of open arrays that are never closed: a recursive reader without a depth limit could
  // run out of stack here instead of returning an error.
  std::string deep(5000, '[');
  struct Case {
    std::string name;
    std::string raw;
    std::string wantErr;      // exact text, or "" for success
    std::string wantPrefix;   // when the text ends in the decoder's words
    std::string field, want;  // on success: a member's text
  };
  // Each row fills in one outcome: wantErr, wantPrefix, or field with want. A row that sets both
  // error columns would have only wantErr checked.
  const std::vector<Case> cases = {
      {"empty", "", "empty void"},
      {"null with blanks", "  null \n", "empty void"},
      {"empty id", R"({"id":"","status":"x"})", "void has no id"},
      {"empty status", R"({"id":"1","status":""})", "void has no status"},
      {"status as number", R"({"id":"1","status":3})", "", "parse void: "},
      {"id as object", R"({"id":{"a":1},"status":"x"})", "",
       "parse void: expected string or number, got"},
      {"id as array", R"({"id":[1],"status":"x"})", "",
       "parse void: expected string or number, got"},
      {"truncated", R"({"id":"1","status":"pend)", "", "parse void: "},
      {"deeply nested", "{\"id\":" + deep, "", "parse void: "},
      {"refunds not an array", R"({"id":"1","status":"x","till_refunds":{}})", "", "parse void: "},
      {"person not an object", R"({"id":"1","status":"x","requested_by":"ann"})", "",
       "parse void: "},
      {"station_sent as text", R"({"id":"1","status":"x","station_sent":"yes"})", "",
       "parse void: "},
      {"40-digit id", R"({"id":1234567890123456789012345678901234567890,"status":"x"})", "", "",
       "id", "1234567890123456789012345678901234567890"},
      {"number keeps its text", R"({"id":"1","status":"x","cash_to_return":7})", "", "",
       "cash_to_return", "7"},
      {"lenient true", R"({"id":"1","status":"x","order_id":true})", "", "", "order_id", "true"},
      {"keys without case", R"({"ID":"9","Status":"approved"})", "", "", "id", "9"},
      {"blank device id falls back",
       R"({"id":"1","status":"x","requested_device_id":"  ","requested_device":"d2"})", "", "",
       "requested_device", "d2"},
      {"device id wins",
       R"({"id":"1","status":"x","requested_device_id":"d1","requested_device":"d2"})", "", "",
       "requested_device", "d1"},
      {"not an object", "[1,2]", "", "parse void: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ParseVoidWire(c.raw);
    if (!c.wantErr.empty()) {
      EXPECT_THAT(w, HasErrorText(c.wantErr));
    } else if (!c.wantPrefix.empty()) {
      EXPECT_THAT(w, HasErrorMessage(StartsWith(c.wantPrefix)));
    } else {
      ASSERT_THAT(w, IsOk());
      // Only these four members can be named in a row's field; a new name needs a branch here, or
      // "?" makes the case fail.
      std::string got = c.field == "id"                 ? w->ID
                        : c.field == "cash_to_return"   ? w->CashToReturn
                        : c.field == "order_id"         ? w->OrderID
                        : c.field == "requested_device" ? w->RequestedDevice
                                                        : "?";
      EXPECT_EQ(got, c.want);
    }
  }
  // The table compares text only; these two check that the error is still the sentinel itself,
  // which callers can test for by identity.
  EXPECT_THAT(ParseVoidWire(""), ErrorIs(kEmptyVoid));
  EXPECT_THAT(ParseVoidWire(R"({"id":"","status":"x"})"), ErrorIs(kVoidHasNoID));
}

// A "void" member that is present and not null decides the result alone. In the fourth case the
// inner object lacks an id, so the parse fails although the outer object has id "d"; a null member
// counts as absent and the outer object is read.
TEST(ParseVoidEnvelope, PicksTheVoidMember) {
  struct Case {
    std::string name, raw, wantID, wantErr;
  };
  const std::vector<Case> cases = {
      {"under void", R"({"void":{"id":"a","status":"approved"},"id":"outer","status":"x"})", "a",
       ""},
      {"upper-case VOID", R"({"VOID":{"id":"b","status":"approved"}})", "b", ""},
      {"null void reads the outer object", R"({"void":null,"id":"c","status":"approved"})", "c",
       ""},
      {"inner without id fails, outer ignored",
       R"({"void":{"status":"approved"},"id":"d","status":"approved"})", "", "void has no id"},
      {"bare", R"({"id":"e","status":"failed"})", "e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = parseVoidEnvelope(c.raw);
    if (c.wantErr.empty()) {
      ASSERT_THAT(w, IsOk());
      EXPECT_EQ(w->ID, c.wantID);
    } else {
      EXPECT_THAT(w, HasErrorText(c.wantErr));
    }
  }
}

// A bad element and a bad list differ: {"id":"2"} has no status and is dropped while "1" stays,
// but truncated text or a "results" that is no array fails the whole call. Elements may be bare or
// wrapped in "void".
TEST(ParseVoidList, ArraysAndPagedObjects) {
  struct Case {
    std::string name, raw;
    std::vector<std::string> ids;
    std::string wantPrefix;
  };
  // In the second case "results" comes first in the text, yet "v" is expected before "r": the
  // parser sets the order, not the document.
  const std::vector<Case> cases = {
      {"array drops unreadable elements",
       R"([{"void":{"id":"1","status":"approved"}},{"id":"2"}])",
       {"1"},
       ""},
      {"voids before results",
       R"({"count":2,"results":[{"id":"r","status":"approved"}],"voids":[{"id":"v","status":"approved"}]})",
       {"v", "r"},
       ""},
      {"empty results", R"({"results":[]})", {}, ""},
      {"empty input", "", {}, "parse void list: "},
      {"truncated", R"([{"id":"1")", {}, "parse void list: "},
      {"results not an array", R"({"results":5})", {}, "parse void list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = parseVoidList(c.raw);
    if (!c.wantPrefix.empty()) {
      EXPECT_THAT(l, HasErrorMessage(StartsWith(c.wantPrefix)));
      continue;
    }
    ASSERT_THAT(l, IsOk());
    std::vector<std::string> ids;
    for (const auto& w : *l) ids.push_back(w.ID);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(StoredForm, DeclaredOrderAndRoundTrip) {
  VoidWire bare;
  bare.ID = "1";
  bare.Status = "approved";
  // Empty members are still written, and no refunds gives null rather than []. The two exceptions
  // are requested_device and client_request_id, which are missing here because they are empty.
  EXPECT_EQ(marshalVoidWire(bare),
            R"({"id":"1","order_id":"","order_number":"","client_ref":"","status":"approved",)"
            R"("approval_mode":"","reason_code":"","reason_note":"","requested_by":null,)"
            R"("decided_by":null,"decided_at":"","decision_note":"","till_refunds":null,)"
            R"("cash_to_return":"","currency":"","station_sent":false,"error":"",)"
            R"("change_request_id":"","created_at":"","executed_at":""})");

  auto full = ParseVoidWire(kFull);
  ASSERT_THAT(full, IsOk());
  std::string stored = marshalVoidWire(*full);
  // Once set, the two optional members close the object, in this order.
  EXPECT_THAT(stored, HasSubstr(R"("requested_device":"dev-1","client_request_id":"crid-1"})"));
  auto back = unmarshalVoidWire(stored);
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(wireEqual(*full, *back));
  EXPECT_EQ(marshalVoidWire(*back), stored);

  // The change sits inside a refund, so the comparison has to reach into the nested list to see
  // it.
  VoidWire changed = *back;
  changed.TillRefunds[0].Status = "returned";
  EXPECT_FALSE(wireEqual(*full, changed));
  // The stored form is strict: a number where text is due does not read.
  EXPECT_THAT(unmarshalVoidWire(R"({"id":1,"status":"x"})"), HasErrorMessage(HasSubstr("number")));
}

TEST(VoidReason, ValidationAndLabels) {
  struct Case {
    std::string code, note;
    const base::Sentinel* want;
  };
  // Codes match by exact case: "Other" is outside the table and gives kChooseReason, while "other"
  // gets as far as the note check, where blanks count as no note. A null want marks a valid pair.
  const std::vector<Case> cases = {
      {"Other", "x", &kChooseReason},   {"", "", &kChooseReason},
      {"other", "   ", &kNoteForOther}, {"other", "till jammed", nullptr},
      {"wrong_items", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.note);
    if (c.want == nullptr) {
      EXPECT_THAT(ValidateVoidReason(c.code, c.note), IsOk());
    } else {
      EXPECT_THAT(ValidateVoidReason(c.code, c.note), ErrorIs(*c.want));
    }
  }
  EXPECT_EQ(VoidReasonLabel("wrong_items"), "Wrong items rung up");
  EXPECT_EQ(VoidReasonLabel("made_up"), "made_up");
  ASSERT_EQ(VoidReasons().size(), 5u);
  EXPECT_EQ(VoidReasons().front().Code, "customer_changed_mind");
}

TEST(WirePaymentID, WholeNumbersStayExact) {
  struct Case {
    std::string id, json;
  };
  // Leading zeros go because JSON numbers may not have them, and a fraction of zeros is cut, so
  // "7.00" gives 7. The fourth case is 2^64, one more than an unsigned 64-bit integer holds, so
  // the digits cannot pass through a machine integer. "1e3" has an exponent and stays text.
  const std::vector<Case> cases = {
      {"42", "42"},
      {"0042", "42"},
      {"7.00", "7"},
      {"18446744073709551616", "18446744073709551616"},  // past 64 bits
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
      {"7.5", R"("7.5")"},
      {"pay_9", R"("pay_9")"},
      {"", R"("")"},
      {"1e3", R"("1e3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((confirmReturnedBody{c.id, "ref"}.JSON()),
              R"({"payment_id":)" + c.json + R"(,"reference":"ref"})");
  }
}

TEST(RequestBodies, KeysInOrder) {
  voidRequestBody online{"wrong_items", "  typo ", "c1",
                         std::nullopt,  false,     std::string("2026-01-01T00:00:00Z"),
                         "ann@x"};
  // With Offline false the time and the cashier's email are not sent although both are set:
  // occurred_at is null and the email key is absent. The note is trimmed.
  EXPECT_EQ(online.JSON(),
            R"({"reason_code":"wrong_items","reason_note":"typo","client_request_id":"c1",)"
            R"("device_id":null,"offline":false,"occurred_at":null})");
  voidRequestBody off{
      "other", "n", "c2", std::string("dev"), true, std::string("2026-01-01T01:00:00+01:00"),
      "ann@x"};
  // With Offline true both appear, and the time keeps its own offset.
  EXPECT_EQ(off.JSON(),
            R"({"reason_code":"other","reason_note":"n","client_request_id":"c2",)"
            R"("device_id":"dev","offline":true,"occurred_at":"2026-01-01T01:00:00+01:00",)"
            R"("acting_cashier_email":"ann@x"})");
  tabVoidRequestBody tab{"ref-1", "other",      "n",
                         "c3",    std::nullopt, {"Table 4", {}, {}, "0.00", "NGN"}};
  // Empty lists in the snapshot are written as [], unlike the null for no refunds in the stored
  // form.
  EXPECT_EQ(
      tab.JSON(),
      R"({"client_ref":"ref-1","reason_code":"other","reason_note":"n","client_request_id":"c3",)"
      R"("device_id":null,"snapshot":{"label":"Table 4","items":[],"station_ids":[],)"
      R"("total":"0.00","currency":"NGN"}})");
}

}  // namespace
}  // namespace viza::checkout::voids::wire_test
