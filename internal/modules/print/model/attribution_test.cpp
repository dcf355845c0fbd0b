/*
 * Checks that the attribution object has one JSON form wherever it is stored and that damaged
 * input is handled as each reader promises. A fully filled Attribution is written alone, inside a
 * receipt and inside a label, and the three texts are compared byte for byte before being read
 * back. A table of broken "_print" objects then goes through the lenient attribution reader, the
 * strict receipt reader and the label reader, which share the expected values of each row.
 */
#include "internal/modules/print/model/attribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/matchers.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/modules/print/model/receipt_payload.h"

namespace viza::print::attribution_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// The fourth snapshot member and the first line's last member are empty, so the expected JSON must
// leave them out. The <, > and & characters are there to exercise escaping.
Attribution Full() {
  Attribution a;
  a.station_snapshot = StationSnapshot{
      "viza", "o1", "12.50", "", "EUR", {{"k1", "Tea <hot>", "2", ""}, {"k2", "Bun", "1", "1.5"}}};
  a.store_id = "s1";
  a.device_id = "d1";
  a.staff_id = "st1";
  a.staff_name = "Ada & Co";
  a.source = "local";
  a.kind = "price_label";
  return a;
}

// The "_print" member of a stored document, as written.
std::string PrintMember(const std::string& doc) {
  // Raw is used so that escapes and key order are compared as they stand in the document. Any
  // failure here gives "", which cannot equal a written attribution.
  auto v = base::ParseJSONValue(doc);
  EXPECT_THAT(v, IsOk());
  if (!v.ok()) return "";
  const base::JSONValue* m = v->Find("_print");
  return m == nullptr ? "" : std::string(m->Raw());
}

TEST(AttributionJSONTest, EveryDocumentWritesTheSameObject) {
  const Attribution a = Full();
  auto alone = MarshalAttribution(a);
  ASSERT_THAT(alone, IsOk());
  EXPECT_EQ(*alone,
            R"({"station_snapshot":{"quality":"viza","order_id":"o1","payable":"12.50",)"
            R"("currency":"EUR","items":[{"key":"k1","name":"Tea \u003chot\u003e","quantity":"2"},)"
            R"({"key":"k2","name":"Bun","quantity":"1","unit_price":"1.5"}]},"store_id":"s1",)"
            R"("device_id":"d1","staff_id":"st1","staff_name":"Ada \u0026 Co","source":"local",)"
            R"("kind":"price_label"})");

  ReceiptPayload receipt;
  receipt.print = a;
  auto receiptJSON = MarshalReceiptPayload(receipt);
  ASSERT_THAT(receiptJSON, IsOk());
  EXPECT_EQ(PrintMember(*receiptJSON), *alone);

  LabelPayload label;
  label.Attribution = a;
  auto labelJSON = MarshalLabelPayload(label);
  ASSERT_THAT(labelJSON, IsOk());
  EXPECT_EQ(PrintMember(*labelJSON), *alone);

  auto back = ParseAttribution(*alone);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, a);
  EXPECT_EQ(UnmarshalLabelPayload(*labelJSON).Attribution, a);
  EXPECT_EQ(UnmarshalReceiptPayload(*receiptJSON)->print, a);
}

// A damaged "_print": the ledger's lenient read keeps what it can; a payload
// read fails naming the field (receipt) or drops the attribution (label).
TEST(AttributionJSONTest, DamagedObjects) {
  // The lenient column also serves as the expected receipt and label attribution when strictError
  // is empty. In the first row the number 7 is skipped and "d1" is kept despite the key's
  // different case, while the strict read names store_id.
  const struct {
    const char* name;
    const char* print;
    Attribution lenient;
    const char* strictError;  // empty: the strict read succeeds too
  } cases[] = {
      {"wrong type of a text",
       R"({"store_id":7,"Device_ID":"d1"})",
       {.device_id = "d1"},
       "json: cannot unmarshal number into field _print.store_id of type string"},
      {"snapshot not an object",
       R"({"station_snapshot":"x","source":"cloud"})",
       {.source = "cloud"},
       "json: cannot unmarshal string into field _print.station_snapshot of type object"},
      {"snapshot line not an object",
       R"({"station_snapshot":{"order_id":"o1","items":[5,{"name":"Tea"}]}})",
       {.station_snapshot = StationSnapshot{.order_id = "o1", .items = {{.name = "Tea"}}}},
       "json: cannot unmarshal number into field _print.station_snapshot.items of type object"},
      {"nulls read as absent",
       R"({"station_snapshot":null,"store_id":null,"kind":"receipt"})",
       {.kind = "receipt"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lenient = ParseAttribution(c.print);
    ASSERT_THAT(lenient, IsOk());
    EXPECT_EQ(*lenient, c.lenient);

    // The same fragment is spliced into both payloads, so the rows must stay valid JSON: only
    // value types are damaged.
    auto receipt =
        UnmarshalReceiptPayload(std::string(R"({"order_id":"A1","_print":)") + c.print + "}");
    LabelPayload label =
        UnmarshalLabelPayload(std::string(R"({"ProductName":"Tea","_print":)") + c.print + "}");
    EXPECT_EQ(label.ProductName, "Tea");
    if (*c.strictError == '\0') {
      ASSERT_THAT(receipt, IsOk());
      EXPECT_EQ(receipt->print, c.lenient);
      EXPECT_EQ(label.Attribution, c.lenient);
    } else {
      EXPECT_THAT(receipt, HasErrorText(c.strictError));
      // The label loses the entire attribution, even the members that were readable, yet its
      // ProductName above still arrives.
      EXPECT_EQ(label.Attribution, Attribution{});
    }
  }
  EXPECT_THAT(ParseAttribution("[1]"), HasErrorText("attribution is not a JSON object"));
}

}  // namespace
}  // namespace viza::print::attribution_test
