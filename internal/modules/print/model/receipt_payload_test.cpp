/*
 * Pins down the rules of a receipt payload: which fields Validate demands, the paper and size
 * bounds, the derived note lines and station evidence, and the JSON form in both directions. The
 * validation and paper tests are tables; a validation case edits a fresh valid receipt, and a
 * paper case pairs a config with the sentinel it expects. Error texts are mostly compared whole,
 * so wording and order count as behaviour. The size test leans on the marshaller, because the
 * limit applies to the written JSON and not to the fields.
 */
#include "internal/modules/print/model/receipt_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/matchers.h"

namespace viza::print::receipt_payload_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;

// An omitted total stays empty, which an ordinary receipt refuses but a station ticket or void
// slip accepts.
ReceiptLineItem Line(std::string name, std::string qty, std::string total = "") {
  ReceiptLineItem l;
  l.name = std::move(name);
  l.quantity = std::move(qty);
  l.total = std::move(total);
  return l;
}

// The baseline must pass Validate unchanged, since a table case expects only the errors its own
// edit causes.
ReceiptPayload ValidReceipt() {
  ReceiptPayload p;
  p.store_name = "Shop";
  p.order_id = "A1";
  p.order_date = "2026-03-05 14:07";
  p.currency_symbol = "₦";
  p.line_items = {Line("Rice", "2", "9000")};
  p.total = "9000";
  return p;
}

// Success gives an empty text, so a check that expects an error fails with a readable mismatch
// instead of reading an error that is not there.
std::string ErrorText(const base::Status& s) { return s.ok() ? "" : s.error().Message(); }

// Errors are gathered, not cut off at the first, and joined with "; " behind a single prefix. The
// barcode type is matched by exact case. The logo limit counts the base64 characters: 102400 pass,
// though they decode to only 76800 bytes, and one more character is refused.
TEST(ValidateTest, Table) {
  constexpr const char* kPrefix = "receipt payload validation: ";
  const struct {
    const char* name;
    // Takes the payload by reference so that a case can change one field or replace the whole
    // receipt.
    std::function<void(ReceiptPayload&)> edit;
    std::string want;  // empty: passes
  } cases[] = {
      {"valid", [](ReceiptPayload&) {}, ""},
      {"station ticket needs no money",
       [](ReceiptPayload& p) {
         // Starts from an empty payload to prove that neither a currency symbol nor a total, on
         // the line or on the receipt, is needed here.
         p = ReceiptPayload{};
         p.is_station_ticket = true;
         p.store_name = "Shop";
         p.order_id = "A1";
         p.order_date = "now";
         p.line_items = {Line("Rice", "1")};
       },
       ""},
      {"currency stands in for the symbol",
       [](ReceiptPayload& p) {
         p.currency_symbol = "";
         p.currency = "NGN";
       },
       ""},
      {"no symbol, no currency", [](ReceiptPayload& p) { p.currency_symbol = " "; },
       "currency_symbol is required"},
      {"void slip lines need no total",
       [](ReceiptPayload& p) {
         // Only the line total is missing; the receipt's own total is still the baseline's "9000".
         p.void_banner = "VOID";
         p.line_items = {Line("Rice", "1")};
       },
       ""},
      {"quantity 0", [](ReceiptPayload& p) { p.line_items[0].quantity = "0"; },
       "line_items[0].quantity must be > 0"},
      {"quantity empty", [](ReceiptPayload& p) { p.line_items[0].quantity = ""; },
       "line_items[0].quantity must be > 0"},
      {"quantity 0.00 passes", [](ReceiptPayload& p) { p.line_items[0].quantity = "0.00"; }, ""},
      {"quantity -1 passes", [](ReceiptPayload& p) { p.line_items[0].quantity = "-1"; }, ""},
      {"two bad lines in order",
       [](ReceiptPayload& p) {
         // The first line is good and must add nothing. The second fails on name and quantity, the
         // third on a blank name and an empty total, so the expected text shows the order: by line
         // index, then name, quantity, total within a line.
         p.line_items = {Line("Rice", "1", "1"), Line("", "0", "1"), Line(" ", "1", "")};
       },
       "line_items[1].name is required; line_items[1].quantity must be > 0; "
       "line_items[2].name is required; line_items[2].total is required"},
      {"barcode QR in capitals", [](ReceiptPayload& p) { p.barcode_type = "QR"; },
       "barcode_type must be 'qr' or 'code128'"},
      {"barcode qr", [](ReceiptPayload& p) { p.barcode_type = "qr"; }, ""},
      {"barcode code128", [](ReceiptPayload& p) { p.barcode_type = "code128"; }, ""},
      {"logo of exactly 102400", [](ReceiptPayload& p) { p.logo_image_base64.assign(102400, 'A'); },
       ""},
      {"logo of 102401", [](ReceiptPayload& p) { p.logo_image_base64.assign(102401, 'A'); },
       "logo_image_base64 must not exceed 100 KB"},
      {"everything missing", [](ReceiptPayload& p) { p = ReceiptPayload{}; },
       "store_name is required; order_id is required; order_date is required; "
       "currency_symbol is required; line_items must not be empty; total is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so one case's edit cannot leak into the next.
    ReceiptPayload p = ValidReceipt();
    c.edit(p);
    const base::Status s = p.Validate();
    if (c.want.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_EQ(ErrorText(s), kPrefix + c.want);
    }
  }
}

TEST(IsPrepLayoutTest, StationOrNonBlankCancelBanner) {
  ReceiptPayload p;
  EXPECT_FALSE(p.IsPrepLayout());
  // White space alone does not count as a banner, so a blank field from a caller leaves the
  // ordinary layout in place.
  p.cancel_banner = " \t";
  EXPECT_FALSE(p.IsPrepLayout());
  p.cancel_banner = "CANCELLED";
  EXPECT_TRUE(p.IsPrepLayout());
  // Cleared first so that the last expectation rests on the station flag alone.
  p.cancel_banner.clear();
  p.is_station_ticket = true;
  EXPECT_TRUE(p.IsPrepLayout());
}

// The configs are filled by position: paper width, printable width, DPI, margin, logo height. The
// margin may reach a quarter of the paper, so on 112 mm a margin of 28 passes and 28.1 fails. NaN
// has cases of its own because every ordered comparison with it is false, and a plain "too small
// or too large" test would let it through. The infinite logo comes with a bad width and DPI, which
// shows that the logo is checked first.
TEST(ValidateReceiptBoundsTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    ReceiptConfig cfg;
    // Null means the config is accepted; otherwise the error must match this sentinel, whatever
    // its text.
    const base::Sentinel* want;
  } cases[] = {
      {"default", {}, nullptr},
      {"widest, finest, widest margin", {112, 0, 600, 28, 15}, nullptr},
      {"margin above a quarter", {112, 0, 600, 28.1, 15}, &kInvalidReceiptPaper},
      {"printable 0 means paper 58", {58, 0, 203, 3, 15}, nullptr},
      {"narrow", {29.9, 0, 203, 3, 15}, &kInvalidReceiptPaper},
      {"printable wider than 112", {80, 113, 203, 3, 15}, &kInvalidReceiptPaper},
      {"dpi 149", {80, 72, 149, 3, 15}, &kInvalidReceiptPaper},
      {"dpi 601", {80, 72, 601, 3, 15}, &kInvalidReceiptPaper},
      {"negative margin", {80, 72, 300, -1, 15}, &kInvalidReceiptPaper},
      {"NaN margin", {80, 72, 300, nan, 15}, &kInvalidReceiptPaper},
      {"NaN width", {nan, 0, 300, 3, 15}, &kInvalidReceiptPaper},
      {"logo 50 mm", {80, 72, 300, 3, 50}, nullptr},
      {"logo 0 and negative pass", {80, 72, 300, 3, -5}, nullptr},
      {"logo above 50", {80, 72, 300, 3, 50.1}, &kInvalidReceiptLogoHeight},
      {"logo infinite, before paper", {10, 0, 1, 3, inf}, &kInvalidReceiptLogoHeight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty payload stays under the item and size limits, so only the config can decide the
    // result.
    const base::Status s = validateReceiptBounds(c.cfg, ReceiptPayload{});
    if (c.want == nullptr) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, ErrorIs(*c.want));
    }
  }
}

TEST(ValidateReceiptBoundsTest, ItemsAndSize) {
  ReceiptPayload p;
  // Tiny lines keep the JSON well under the size limit, so the item count is the only bound in
  // play: 1000 pass, 1001 do not.
  p.line_items.assign(1000, Line("x", "1", "1"));
  EXPECT_THAT(validateReceiptBounds({}, p), IsOk());
  p.line_items.push_back(Line("x", "1", "1"));
  EXPECT_THAT(validateReceiptBounds({}, p), ErrorIs(kReceiptTooManyItems));

  ReceiptPayload big;
  // 262144 is 256 * 1024. The footer alone fills the limit, and the keys and punctuation around it
  // push the JSON over.
  big.footer_text.assign(262144, 'a');
  EXPECT_THAT(validateReceiptBounds({}, big), ErrorIs(kReceiptTooLarge));
  EXPECT_EQ(ErrorText(validateReceiptBounds({}, big)),
            "receipt content exceeds 256 KB; split the document");
  // Shrinks the footer until the whole JSON lands exactly on the limit. An empty footer is left
  // out of the JSON, so its key, quotes, colon and comma, 17 bytes, are subtracted on top of the
  // empty payload's size.
  big.footer_text.resize(262144 - MarshalReceiptPayload(ReceiptPayload{})->size() -
                         std::string(",\"footer_text\":\"\"").size());
  // Proves the arithmetic first; otherwise the next check could pass on a payload that is merely
  // somewhere below the limit.
  EXPECT_EQ(MarshalReceiptPayload(big)->size(), 262144u);
  EXPECT_THAT(validateReceiptBounds({}, big), IsOk());
}

TEST(OrderNoteLinesTest, TrimsSkipsCutsAndCaps) {
  ReceiptPayload p;
  std::string notes;
  // Each round adds one padded note, an empty line and a line of only white space, so 21 real
  // notes sit among 42 blank ones. The blanks must not use up the cap of 20.
  for (int i = 1; i <= 21; ++i) notes += "  note " + std::to_string(i) + " \n\n \r\n";
  p.order_notes = notes;
  const auto lines = p.OrderNoteLines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "note 1");
  // Note 21 was dropped, and the last kept line says so with a space and an ellipsis.
  EXPECT_EQ(lines[19], "note 20 …");

  // 201 characters but 203 bytes. The cut counts characters, keeping 199 a's and one é, and never
  // splits the two bytes of an é; the ellipsis follows without a space.
  p.order_notes = std::string(199, 'a') + "éé";
  EXPECT_EQ(p.OrderNoteLines().at(0), std::string(199, 'a') + "é…");
  // Exactly 200 characters fit, so no ellipsis is added.
  p.order_notes = std::string(200, 'a');
  EXPECT_EQ(p.OrderNoteLines().at(0), std::string(200, 'a'));
  p.order_notes = "\n \n";
  EXPECT_TRUE(p.OrderNoteLines().empty());
}

// Evidence takes the payable amount from the receipt's total and normalises numbers: the quantity
// "1,000" loses its grouping comma, and payments of 10 and 5.5 add up to "15.50".
TEST(StationEvidenceTest, LinesAndPaid) {
  ReceiptPayload p = ValidReceipt();
  p.line_items = {Line("Rice", "1,000", "9000")};
  p.line_items[0].evidence_key = "k1";
  p.line_items[0].unit_price = "9";
  p.payments = {{"Cash", "10"}, {"Card", "5.5"}};
  StationSnapshot s = StationEvidence(p);
  EXPECT_EQ(s.quality, "viza");
  EXPECT_EQ(s.order_id, "A1");
  EXPECT_EQ(s.payable, "9000");
  EXPECT_EQ(s.currency, "₦");
  EXPECT_EQ(s.paid, "15.50");
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0], (StationEvidenceLine{"k1", "Rice", "1000", "9"}));

  // One amount that is not a number voids the whole sum. A partial sum would look like a real one,
  // so paid becomes empty and its key is left out of the JSON.
  p.payments.push_back({"Voucher", "n/a"});
  s = StationEvidence(p);
  EXPECT_EQ(s.paid, "");
  EXPECT_THAT(*MarshalStationSnapshot(s), ::testing::Not(HasSubstr("paid")));

  // No lines must give an empty array here, unlike the receipt's own line_items, which are written
  // as null when empty.
  p.line_items.clear();
  EXPECT_EQ(*MarshalStationSnapshot(StationEvidence(p)),
            R"({"quality":"viza","order_id":"A1","payable":"9000","currency":"₦","items":[]})");
}

// These keys are written even when empty, with null for the two lists; the other fields are left
// out at their defaults.
TEST(ReceiptPayloadJSONTest, EmptyPayloadWritesOnlyTheRequiredKeys) {
  EXPECT_EQ(
      *MarshalReceiptPayload(ReceiptPayload{}),
      R"({"_print":{"store_id":"","device_id":"","staff_id":"","staff_name":"","source":""},)"
      R"("store_name":"","order_id":"","order_date":"","cashier_name":"","currency_symbol":"",)"
      R"("line_items":null,"total":"","payments":null})");
}

// Sets fields to values other than their defaults, because a field left at its default would
// compare equal even if neither direction handled it. A field added to the payload needs a line
// here to be covered.
TEST(ReceiptPayloadJSONTest, RoundTripsEveryField) {
  ReceiptPayload p = ValidReceipt();
  p.schema_version = 1;
  p.store_id = "st";
  p.sale_id = "sa";
  p.currency = "NGN";
  p.locale = "en-NG";
  p.header_text = "h";
  p.document_status = "DRAFT";
  p.reprinted_at = "r";
  p.reconstruction_note = "rn";
  p.customer_fees = "1";
  p.balance_due = "2";
  // One line with the flag set and one without, so that both values have to survive.
  p.tax_lines = {{"VAT", "7.5", true}, {"Levy", "1", false}};
  // Taken before the line gets its evidence key and unit price below, so the snapshot differs from
  // the final line and must travel as data of its own.
  p.print.station_snapshot = StationEvidence(p);
  p.print.store_id = "st";
  p.print.device_id = "dev";
  p.print.staff_id = "sf";
  p.print.staff_name = "Ada";
  p.print.source = "checkout";
  p.print.reprint_of = "job";
  p.print.kind = "receipt";
  p.print.cloud_job_id = "cj";
  p.store_address = "a";
  p.store_phone = "p";
  p.logo_url = "u";
  p.logo_image_base64 = "AAAA";
  p.cashier_name = "c";
  p.customer_name = "cu";
  p.line_items[0].evidence_key = "e";
  p.line_items[0].unit_price = "4500";
  p.line_items[0].options = {"hot", "<b>&"};
  // The empty second price must keep its place in the list, since an element cannot be dropped the
  // way an empty field is.
  p.line_items[0].option_prices = {"1", ""};
  p.line_items[0].discount_amount = "1";
  p.line_items[0].unit = "kg";
  p.subtotal = "1";
  p.discount_amount = "1";
  p.discount_label = "d";
  p.tax_amount = "1";
  p.tax_label = "t";
  p.tax_registrations = {"TIN 1"};
  p.fulfillment_cost = "1";
  p.payments = {{"Cash", "9000"}};
  p.amount_received = "1";
  p.change = "1";
  p.footer_text = "f";
  p.barcode_data = "b";
  p.barcode_type = "qr";
  p.digital_artifacts = {{"Voucher", "V-1", "https://x", "Use it"}, {"L", "C", "", ""}};
  p.order_type = "takeaway";
  p.customer_brand = "Zestoria";
  p.loyalty_points = "10";
  p.loyalty_total = "100";
  p.promo_text = "promo";
  p.feedback_url = "https://f";
  p.feedback_label = "fl";
  p.is_station_ticket = true;
  p.station_name = "grill";
  p.order_number = "42";
  p.duplicate_banner = "DUP";
  p.cancel_banner = "CAN";
  p.cancel_notes = {"n"};
  p.void_banner = "VOID";
  p.void_notes = {"v"};
  p.order_notes = "on";

  auto json = MarshalReceiptPayload(p);
  ASSERT_THAT(json, IsOk());
  EXPECT_THAT(*json, HasSubstr(R"("is_station_ticket":true)"));
  EXPECT_THAT(*json, HasSubstr(R"("\u003cb\u003e\u0026")"));
  auto back = UnmarshalReceiptPayload(*json);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, p);
}

// Keys match whatever their case, unknown keys are skipped with their nested values, and null for
// a list is accepted and not treated as a wrong type.
TEST(ReceiptPayloadJSONTest, ReadsLeniently) {
  auto p = UnmarshalReceiptPayload(
      R"({"Store_Name":"Shop","ORDER_ID":"A1","unknown":{"x":1},"line_items":[{"Name":"Rice",)"
      R"("quantity":"2","options":null}],"payments":null,"_print":{"Station_Snapshot":)"
      R"({"quality":"viza","items":null}},"schema_version":1})");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->store_name, "Shop");
  EXPECT_EQ(p->order_id, "A1");
  EXPECT_EQ(p->schema_version, 1);
  ASSERT_EQ(p->line_items.size(), 1u);
  EXPECT_EQ(p->line_items[0].name, "Rice");
  // The snapshot counts as present although its items are null.
  ASSERT_TRUE(p->print.station_snapshot.has_value());
  EXPECT_EQ(p->print.station_snapshot->quality, "viza");
}

// A type error names the JSON kind found, the field and the type wanted. A nested field is given
// by its path without an index, as in line_items.total, and 1.5 is refused for an integer instead
// of being rounded.
TEST(ReceiptPayloadJSONTest, WrongTypesFail) {
  struct Case {
    const char* json;
    const char* err;
  };
  for (const Case& c : {
           Case{R"({"store_name":5})",
                "json: cannot unmarshal number into field store_name of type string"},
           Case{R"({"is_station_ticket":1})",
                "json: cannot unmarshal number into field is_station_ticket of type bool"},
           Case{R"({"line_items":{}})",
                "json: cannot unmarshal object into field line_items of type array"},
           Case{R"({"line_items":[{"total":12.5}]})",
                "json: cannot unmarshal number into field line_items.total of type string"},
           Case{R"({"schema_version":1.5})",
                "json: cannot unmarshal number into field schema_version of type int64"},
           Case{R"({"_print":"x"})",
                "json: cannot unmarshal string into field _print of type object"},
           Case{R"([1])", "json: cannot unmarshal array into a receipt payload"},
           Case{R"({"tax_registrations":[1]})",
                "json: cannot unmarshal number into field tax_registrations of type string"},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(UnmarshalReceiptPayload(c.json), HasErrorText(c.err));
  }
  // Broken syntax is told apart from a wrong type by its prefix; only the prefix is pinned, not
  // the parser's own wording.
  EXPECT_THAT(UnmarshalReceiptPayload(R"({"store_name":)"),
              HasErrorMessage(::testing::StartsWith("parse json: ")));
}

}  // namespace
}  // namespace viza::print::receipt_payload_test
