/*
 * Checks the tax ruleset's JSON form and its settings row. The first tests decode and encode plain
 * text without a store. The row tests use the settings fixture: they persist a ruleset, in places
 * reopen the database as a restart would, and hydrate it again, while a log capture shows which
 * failures were reported as warnings.
 */
#include "internal/modules/connect/tax_ruleset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/modules/connect/settings_fixture_test.h"
#include "internal/testing/log_capture.h"

namespace viza::connect::tax_ruleset_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The sample carries two leniencies on purpose: "Enabled" is capitalised and must still match
// "enabled", and the "unknown" object must be skipped. The empty registration number must survive
// the round trip, since filtering it is left to the receipts.
constexpr char kCloudTax[] = R"({
  "Enabled": true, "home_jurisdiction_code": "GB", "is_inclusive": false,
  "rounding_strategy": "half_up_invoice", "places": 2, "unknown": {"x": 1},
  "lines": [{"rate": "7.50", "charge_base": "", "label": "VAT"},
            {"rate": "1", "charge_base": "previous_row", "label": "Levy"}],
  "registrations": [{"jurisdiction_code": "GB", "number": "GB123"},
                    {"jurisdiction_code": "EU", "number": ""}]
})";

TEST(TaxRulesetWireTest, ReadsTheCloudRecordAndWritesItInDeclaredOrder) {
  auto r = DecodeTaxRuleset(kCloudTax);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->HomeJurisdictionCode, "GB");
  EXPECT_EQ(r->RoundingStrategy, kRoundingHalfUpInvoice);
  EXPECT_EQ(r->Places, 2);
  ASSERT_THAT(r->Lines, SizeIs(2));
  // Rates stay the exact decimal text, trailing zero included.
  EXPECT_EQ(r->Lines[0].Rate, "7.50");
  EXPECT_EQ(r->Lines[1].ChargeBase, kChargeBasePreviousRow);
  EXPECT_EQ(r->Lines[1].Label, "Levy");
  ASSERT_THAT(r->Registrations, SizeIs(2));
  EXPECT_EQ(r->Registrations[0].Number, "GB123");

  // The expected text has "enabled" in lower case and no "unknown" key, so what is written is the
  // declared form and not a copy of the input.
  auto text = EncodeTaxRuleset(*r);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"enabled":true,"home_jurisdiction_code":"GB","is_inclusive":false,)"
                   R"("rounding_strategy":"half_up_invoice","places":2,)"
                   R"("lines":[{"rate":"7.50","charge_base":"","label":"VAT"},)"
                   R"({"rate":"1","charge_base":"previous_row","label":"Levy"}],)"
                   R"("registrations":[{"jurisdiction_code":"GB","number":"GB123"},)"
                   R"({"jurisdiction_code":"EU","number":""}]})");
  auto back = DecodeTaxRuleset(*text);
  ASSERT_THAT(back, IsOk());
  // Comparing the encoded texts covers the whole record in one step, including fields not checked
  // one by one above.
  EXPECT_EQ(*EncodeTaxRuleset(*back), *text);

  // A null list reads as an empty one, and encoding then writes "[]" and not null. The keys that
  // were missing come out with the record's defaults.
  auto empty = DecodeTaxRuleset(R"({"lines": null})");
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(empty->Lines, IsEmpty());
  EXPECT_EQ(*EncodeTaxRuleset(*empty),
            R"({"enabled":false,"home_jurisdiction_code":"","is_inclusive":false,)"
            R"("rounding_strategy":"","places":0,"lines":[],"registrations":[]})");
}

TEST(TaxRulesetWireTest, WrongTypesFail) {
  struct Case {
    const char* json;
    const char* error;
  };
  // 2147483648 is one more than the largest int32, and 1.5 is a number but no integer; both give
  // the same message, naming the field and its type. A wrong value at the top has no field to
  // name, so that message names the record.
  const Case cases[] = {
      {R"({"places": 2147483648})",
       "json: cannot unmarshal number into field places of type int32"},
      {R"({"places": 1.5})", "json: cannot unmarshal number into field places of type int32"},
      {R"({"lines": {"rate": "1"}})",
       "json: cannot unmarshal object into field lines of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type TaxRulesetWire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(DecodeTaxRuleset(c.json), HasErrorText(c.error));
  }
  // A rate must be sent as text: the bare number 7.5 is refused, as its exact decimal form could
  // not be relied on. These two cases check the failure alone, not its wording.
  EXPECT_FALSE(DecodeTaxRuleset(R"({"lines": [{"rate": 7.5}]})").ok());
  EXPECT_FALSE(DecodeTaxRuleset(R"({"enabled": "yes"})").ok());
  // The smallest int32 is still in range, so the lower limit itself is accepted.
  auto lowest = DecodeTaxRuleset(R"({"places": -2147483648})");
  ASSERT_THAT(lowest, IsOk());
  EXPECT_EQ(lowest->Places, -2147483648);
}

class TaxRulesetRowTest : public SettingsFixture {
 protected:
  testing::LogCapture log_;
};

TEST_F(TaxRulesetRowTest, DisabledRulesetIsStoredAndHydratedButNotApplied) {
  auto ruleset = DecodeTaxRuleset(kCloudTax);
  ASSERT_THAT(ruleset, IsOk());
  // Switching the decoded ruleset off leaves its lines in place, so the test can tell a disabled
  // ruleset from an empty one.
  ruleset->Enabled = false;
  ASSERT_THAT(persistTaxRuleset(ctx_, db_.get(), *ruleset), IsOk());
  EXPECT_EQ(Setting(kTaxRulesetSetting), *EncodeTaxRuleset(*ruleset));

  // Reopening makes the next read come from the database as a new start would find it.
  Reopen();
  std::optional<TaxRulesetWire> held = hydrateTaxRuleset(ctx_, db_.get(), log_.Logger());
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->Enabled);
  EXPECT_THAT(held->Lines, SizeIs(2));
  EXPECT_FALSE(EnabledTaxRuleset(held).has_value());

  // The same held value passes the filter once enabled, which shows that the flag alone decides.
  held->Enabled = true;
  ASSERT_TRUE(EnabledTaxRuleset(held).has_value());
  EXPECT_EQ(EnabledTaxRuleset(held)->Lines[0].Rate, "7.50");
  EXPECT_FALSE(EnabledTaxRuleset(std::nullopt).has_value());
}

TEST_F(TaxRulesetRowTest, NoRulesetDeletesTheRowSoTheNextStartHasNone) {
  auto ruleset = DecodeTaxRuleset(kCloudTax);
  ASSERT_THAT(ruleset, IsOk());
  ASSERT_THAT(persistTaxRuleset(ctx_, db_.get(), *ruleset), IsOk());
  // A second write replaces the value in place.
  ruleset->Places = 3;
  ASSERT_THAT(persistTaxRuleset(ctx_, db_.get(), *ruleset), IsOk());
  // Counting the rows proves that the second write did not add another, and the condition on
  // updated_at that the write stamped the row.
  int rows = 0;
  ASSERT_THAT(db_->QueryRow(ctx_,
                            "SELECT COUNT(*) FROM settings WHERE key = 'tax_ruleset' AND "
                            "updated_at IS NOT NULL")
                  .Scan(rows),
              IsOk());
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(hydrateTaxRuleset(ctx_, db_.get(), log_.Logger())->Places, 3);

  ASSERT_THAT(persistTaxRuleset(ctx_, db_.get(), std::nullopt), IsOk());
  // The row must be gone at once, and after reopening it must still be gone.
  EXPECT_EQ(Setting(kTaxRulesetSetting), std::nullopt);
  Reopen();
  EXPECT_FALSE(hydrateTaxRuleset(ctx_, db_.get(), log_.Logger()).has_value());
  // An absent row must not be taken for an unreadable one, so no decoding warning is expected.
  EXPECT_THAT(log_.Named("hydrate tax ruleset json"), IsEmpty());

  // Without a store nothing is written and nothing fails.
  EXPECT_THAT(persistTaxRuleset(ctx_, nullptr, *ruleset), IsOk());
  EXPECT_FALSE(hydrateTaxRuleset(ctx_, nullptr, log_.Logger()).has_value());
}

TEST_F(TaxRulesetRowTest, UnreadableRowsAreWarnings) {
  // The text is put in directly, because persistTaxRuleset writes encoded JSON and could not
  // produce such a row.
  PutSetting(kTaxRulesetSetting, "{not json");
  EXPECT_FALSE(hydrateTaxRuleset(ctx_, db_.get(), log_.Logger()).has_value());
  auto warned = log_.Named("hydrate tax ruleset json");
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_TRUE(warned[0].contains("error"));

  // Without the table the read itself fails, which takes the other warning path than a row with
  // bad text.
  ASSERT_THAT(db_->Exec(ctx_, "DROP TABLE settings"), IsOk());
  EXPECT_FALSE(hydrateTaxRuleset(ctx_, db_.get(), log_.Logger()).has_value());
  // A count of one also shows that the two messages are told apart: the decoding warning logged
  // earlier has a longer name and is not included.
  EXPECT_THAT(log_.Named("hydrate tax ruleset"), SizeIs(1));
  // Writing differs from hydrating here: the store's error goes back to the caller and is not
  // turned into a warning.
  EXPECT_THAT(persistTaxRuleset(ctx_, db_.get(), TaxRulesetWire{}),
              base::testing::HasErrorMessage(::testing::HasSubstr("no such table: settings")));
}

}  // namespace
}  // namespace viza::connect::tax_ruleset_test
