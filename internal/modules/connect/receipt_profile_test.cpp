/*
 * Exercises the rules that pick the printed store name, the JSON form of a receipt profile, and
 * the settings row that carries a profile across a restart. The first tests are pure and work on
 * values built by a helper or decoded from text. The row tests need a database: they write through
 * persistReceiptProfile and read back through hydrateReceiptProfile after Reopen. Profiles are
 * compared by their encoded text, so the row tests lean on what the JSON test establishes.
 */
#include "internal/modules/connect/receipt_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/modules/connect/settings_fixture_test.h"

namespace viza::connect::receipt_profile_test {
namespace {

using base::testing::IsOk;

// Sets just the fields the naming rules look at. StoreName is the same name the table passes as
// the fallback.
ReceiptProfile Profile(std::string storeID, std::string audience, std::string rating,
                       std::string descriptor) {
  ReceiptProfile p;
  p.StoreID = std::move(storeID);
  p.StoreName = "Night Owl";
  p.Audience = std::move(audience);
  p.ContentRating = std::move(rating);
  p.Settings.DiscreetDescriptor = std::move(descriptor);
  return p;
}

TEST(ReceiptProfileTest, AdultAudienceDiscreetNameAndStoreName) {
  struct Case {
    const char* name;
    std::optional<ReceiptProfile> profile;
    bool adult;
    std::string discreet;
    std::string printed;  // ReceiptStoreName("42", "Night Owl", profile)
  };
  // The expected values are steps of one decision. With store 42, audience "adults" and descriptor
  // "  NO Retail \t", the profile is adult, the trimmed descriptor is the discreet name, and it
  // replaces "Night Owl". For store 7 the discreet name is still "NO Retail", but a receipt of
  // store 42 prints "Night Owl" because the ids differ.
  const Case cases[] = {
      {"absent profile", std::nullopt, false, "", "Night Owl"},
      {"adults", Profile("42", "adults", "", "  NO Retail \t"), true, "NO Retail", "NO Retail"},
      {"audience differs in case", Profile("42", "Adults", "", "NO Retail"), false, "",
       "Night Owl"},
      {"content rating alone", Profile("42", "", "adult", "NO Retail"), true, "NO Retail",
       "NO Retail"},
      {"content rating in capitals", Profile("42", "", "ADULT", "NO Retail"), false, "",
       "Night Owl"},
      {"descriptor of spaces", Profile("42", "adults", "", " \t "), true, "", "Night Owl"},
      {"another store", Profile("7", "adults", "", "NO Retail"), true, "NO Retail", "Night Owl"},
      {"not adult", Profile("42", "general", "", "NO Retail"), false, "", "Night Owl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdultAudience(c.profile), c.adult);
    EXPECT_EQ(DiscreetName(c.profile), c.discreet);
    EXPECT_EQ(ReceiptStoreName("42", "Night Owl", c.profile), c.printed);
  }
}

TEST(ReceiptProfileTest, JsonKeepsDeclaredOrderAndOmitsEmptyOptionalKeys) {
  auto decoded = DecodeReceiptProfile(R"({
    "Settings_Configured": true, "store_id": "42", "store_name": "Corner Shop",
    "store_address": "1 High St", "store_phone": "+44 1", "currency": "GBP",
    "logo_url": "", "extra": [1, 2],
    "settings": {"auto_print_enabled": true, "default_receipt_copies": 2,
                 "receipt_header_text": "Hi", "receipt_footer_text": "Bye",
                 "show_logo_on_receipt": true, "show_customer_name": false,
                 "show_cashier_name": true, "show_order_barcode": true,
                 "barcode_type": "code128"}})");
  ASSERT_THAT(decoded, IsOk());
  ASSERT_TRUE(decoded->has_value());
  const ReceiptProfile& p = **decoded;
  EXPECT_TRUE(p.SettingsConfigured);
  EXPECT_EQ(p.Settings.DefaultReceiptCopies, 2);
  EXPECT_TRUE(p.Settings.ShowLogoOnReceipt);
  EXPECT_EQ(p.Settings.BarcodeType, "code128");

  // Compared with the input, Settings_Configured was matched despite its capitals and comes back
  // in lower case, the unknown key extra is gone, and the empty logo_url is left out.
  const std::string plain =
      R"({"settings_configured":true,"store_id":"42","store_name":"Corner Shop",)"
      R"("store_address":"1 High St","store_phone":"+44 1","currency":"GBP",)"
      R"("settings":{"auto_print_enabled":true,"default_receipt_copies":2,)"
      R"("receipt_header_text":"Hi","receipt_footer_text":"Bye","show_logo_on_receipt":true,)"
      R"("show_customer_name":false,"show_cashier_name":true,"show_order_barcode":true,)"
      R"("barcode_type":"code128"}})";
  EXPECT_EQ(*EncodeReceiptProfile(p), plain);

  ReceiptProfile full = p;
  full.LogoImageBase64 = "iVBORw0=";
  full.LogoURL = "https://media.example/logo.png";
  full.Audience = "adults";
  full.ContentRating = "adult";
  full.Settings.DiscreetDescriptor = "NO Retail";
  auto text = EncodeReceiptProfile(full);
  ASSERT_THAT(text, IsOk());
  EXPECT_THAT(*text,
              ::testing::HasSubstr(R"("currency":"GBP","logo_image_base64":"iVBORw0=",)"
                                   R"("logo_url":"https://media.example/logo.png","settings":{)"));
  EXPECT_THAT(*text,
              ::testing::EndsWith(R"("barcode_type":"code128","discreet_descriptor":"NO Retail"},)"
                                  R"("audience":"adults","content_rating":"adult"})"));
  // Encoding the decoded text again must give identical text, which shows that the optional keys
  // are read as well as written.
  auto back = DecodeReceiptProfile(*text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*EncodeReceiptProfile(*back), *text);

  // Having no profile is a valid value with its own text, null, while a store_id of the wrong type
  // is an error.
  EXPECT_EQ(*EncodeReceiptProfile(std::nullopt), "null");
  auto none = DecodeReceiptProfile("null");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(DecodeReceiptProfile(R"({"store_id": 42})").ok());
}

class ReceiptProfileRowTest : public SettingsFixture {};

TEST_F(ReceiptProfileRowTest, ProfileAndNullSurviveARestart) {
  ReceiptProfile p = Profile("42", "adults", "", "NO Retail");
  p.LogoImageBase64 = "iVBORw0=";
  p.LogoURL = "https://media.example/a.png";
  ASSERT_THAT(persistReceiptProfile(ctx_, db_.get(), p), IsOk());
  Reopen();
  // The outer optional says whether a usable row was found, the inner one whether that row holds a
  // profile.
  auto held = hydrateReceiptProfile(ctx_, db_.get());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ(*EncodeReceiptProfile(*held), *EncodeReceiptProfile(p));

  // A configuration without a profile stores the literal null, and the next
  // start holds no profile (as opposed to nothing to apply).
  ASSERT_THAT(persistReceiptProfile(ctx_, db_.get(), std::nullopt), IsOk());
  EXPECT_EQ(Setting(kReceiptProfileSetting), "null");
  // One row after two writes shows that the second persist replaced the first, and the condition
  // on updated_at that the write filled in that column.
  int rows = 0;
  ASSERT_THAT(db_->QueryRow(ctx_,
                            "SELECT COUNT(*) FROM settings WHERE key = ? AND "
                            "updated_at IS NOT NULL",
                            kReceiptProfileSetting)
                  .Scan(rows),
              IsOk());
  EXPECT_EQ(rows, 1);
  Reopen();
  held = hydrateReceiptProfile(ctx_, db_.get());
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
}

TEST_F(ReceiptProfileRowTest, NothingToApplyWithoutAReadableRow) {
  EXPECT_FALSE(hydrateReceiptProfile(ctx_, db_.get()).has_value());
  // This text is cut off and fails in the parser; the next value is valid JSON with a store_id of
  // the wrong type. Both must look like a missing row, not like a stored null.
  PutSetting(kReceiptProfileSetting, R"({"store_id": [)");
  EXPECT_FALSE(hydrateReceiptProfile(ctx_, db_.get()).has_value());
  PutSetting(kReceiptProfileSetting, R"({"store_id": true})");
  EXPECT_FALSE(hydrateReceiptProfile(ctx_, db_.get()).has_value());
  // Without a database there is nothing to hydrate from, and persisting still reports success.
  EXPECT_FALSE(hydrateReceiptProfile(ctx_, nullptr).has_value());
  EXPECT_THAT(persistReceiptProfile(ctx_, nullptr, ReceiptProfile{}), IsOk());
}

}  // namespace
}  // namespace viza::connect::receipt_profile_test
