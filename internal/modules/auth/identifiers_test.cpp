/*
 * Checks how text typed at sign-in becomes an e-mail or phone identifier, and the country data
 * behind phone entry. The parsing tables pair an input with either its normalised value or the
 * sentinel error it must fail with, and the loops pick their assertions by whether the wanted
 * value is null. The country tests then cover lookup, display, and the region taken from a locale
 * string or from the environment.
 */
#include "internal/modules/auth/identifiers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/testing/scoped_env.h"

namespace viza::auth::identifiers_test {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

// Outer blanks go and letters are lower-cased, but the rest must be a bare address: a display
// name, angle brackets or a trailing comment fails. A quoted local part may hold a space but not a
// second "@".
TEST(LoginIdentifierTest, Emails) {
  struct Case {
    const char* in;
    const char* want;  // null: fails
    // Read only when want is null, so the succeeding rows leave it null too.
    const base::Sentinel* err;
  };
  const Case cases[] = {
      {"  Ada.Lovelace@Example.COM \t", "ada.lovelace@example.com", nullptr},
      {"o'brien+till@shop.example", "o'brien+till@shop.example", nullptr},
      {R"("quoted local"@example.com)", R"("quoted local"@example.com)", nullptr},
      {"ada@[192.0.2.1]", "ada@[192.0.2.1]", nullptr},
      {"Ada Lovelace <ada@example.com>", nullptr, &kEmailInvalid},
      {"<ada@example.com>", nullptr, &kEmailInvalid},
      {"ada@@example.com", nullptr, &kEmailInvalid},
      {"ada@example@com", nullptr, &kEmailInvalid},
      {R"("a@b"@example.com)", nullptr, &kEmailInvalid},
      {"ada", nullptr, &kEmailInvalid},
      {"ada@", nullptr, &kEmailInvalid},
      {"@example.com", nullptr, &kEmailInvalid},
      {"ada..l@example.com", nullptr, &kEmailInvalid},
      {".ada@example.com", nullptr, &kEmailInvalid},
      {"ada@example.com.", nullptr, &kEmailInvalid},
      {"ada lovelace@example.com", nullptr, &kEmailInvalid},
      {"ada@example.com (work)", nullptr, &kEmailInvalid},
      {"ada@exa mple.com", nullptr, &kEmailInvalid},
      {"   ", nullptr, &kEmailRequired},
      {"", nullptr, &kEmailRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseEmailIdentifier(c.in);
    if (c.want) {
      // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no
      // value after a failure.
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->Kind, kLoginEmail);
      EXPECT_EQ(got->Value, c.want);
    } else {
      EXPECT_THAT(got, ErrorIs(*c.err));
    }
  }
}

// The country is only a hint for numbers typed in national form: "0803 123 4567" loses its leading
// 0 and gains +234. An unknown or empty hint counts as NG.
TEST(LoginIdentifierTest, Phones) {
  struct Case {
    const char* in;
    const char* country;
    const char* want;  // null: fails
    // The country of the parsed number, not an echo of the hint: " gb " comes back as "GB" and
    // "ZZ" as "NG".
    const char* wantCountry;
    const base::Sentinel* err;
  };
  const Case cases[] = {
      {" 0803 123 4567 ", "ng", "+2348031234567", "NG", nullptr},
      {"0803 123 4567", "ZZ", "+2348031234567", "NG", nullptr},  // unknown region: NG
      {"0803 123 4567", "", "+2348031234567", "NG", nullptr},
      {"+44 7400 123456", "NG", "+447400123456", "GB", nullptr},  // "+" keeps its country
      {"07400 123456", " gb ", "+447400123456", "GB", nullptr},
      {"+44 1234", "ng", nullptr, nullptr, &kPhoneInvalid},
      {"12", "NG", nullptr, nullptr, &kPhoneInvalid},
      {"not a number", "NG", nullptr, nullptr, &kPhoneInvalid},
      {"  ", "NG", nullptr, nullptr, &kPhoneRequired},
  };
  for (const Case& c : cases) {
    // Both values are traced because one number appears under several countries. The leading
    // std::string makes "+" join text rather than add to a pointer.
    SCOPED_TRACE(std::string(c.in) + " / " + c.country);
    auto got = ParsePhoneIdentifier(c.in, c.country);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(got->first, (LoginIdentifier{kLoginPhone, c.want}));
      EXPECT_EQ(got->second, c.wantCountry);
    } else {
      EXPECT_THAT(got, ErrorIs(*c.err));
    }
  }
}

// The text is chosen by which sentinel the error carries, even through a wrap. The last row only
// reads like a phone failure, has no sentinel, and so gets the general text.
TEST(LoginIdentifierTest, FriendlyTexts) {
  struct Case {
    base::Error err;
    const char* want;
  };
  const Case cases[] = {
      {base::Error(kEmailRequired), "Enter your email address."},
      {base::Wrap(kEmailInvalid, "sign in"), "Enter a valid email address."},
      {base::Error(kPhoneRequired), "Enter your phone number."},
      {base::Wrap(kPhoneInvalid, "sign in"), "Enter a valid phone number."},
      {base::Error("phone number is invalid"), "Check your sign-in details and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(FriendlyLoginValidationError(c.err), c.want);
  }
  EXPECT_EQ(DeliveryLabel({kLoginPhone, "+2348031234567"}), "text messages");
  EXPECT_EQ(DeliveryLabel({kLoginEmail, "a@b.c"}), "email");
}

TEST(PhoneCountryTest, ListIsSortedAndComplete) {
  const auto& list = SupportedPhoneCountries();
  ASSERT_GT(list.size(), 200u);
  for (size_t i = 1; i < list.size(); ++i) {
    const auto& a = list[i - 1];
    const auto& b = list[i];
    // Strict on both keys, so a repeated name and code pair fails as well as a wrong order.
    ASSERT_TRUE(a.Name < b.Name || (a.Name == b.Name && a.Code < b.Code))
        << a.Name << " before " << b.Name;
  }
  auto [ng, found] = PhoneCountryForCode(" ng ");
  ASSERT_TRUE(found);
  EXPECT_EQ(ng, (PhoneCountry{"NG", "Nigeria", 234}));
  // The lookup must return an entry equal to one in the list, so the two cannot drift apart.
  EXPECT_NE(std::find(list.begin(), list.end(), ng), list.end());
  auto [gb, foundGB] = PhoneCountryForCode("GB");
  ASSERT_TRUE(foundGB);
  EXPECT_EQ(gb.Name, "United Kingdom");
  EXPECT_EQ(gb.CallingCode, 44);
  // Lookup reports an unknown or empty code as not found; the fallback to NG belongs to parsing
  // and detection.
  EXPECT_FALSE(PhoneCountryForCode("ZZ").second);
  EXPECT_FALSE(PhoneCountryForCode("").second);
  EXPECT_TRUE(IsSupportedPhoneCountry(" gb"));
  EXPECT_FALSE(IsSupportedPhoneCountry("XX"));
}

// Input that cannot be used still gives something to show: a generic prompt for an unknown
// country, and the text unchanged for an unreadable number.
TEST(PhoneCountryTest, ExampleAndNationalDisplay) {
  EXPECT_EQ(ExampleNationalPhone("ng"), "0802 123 4567");
  EXPECT_EQ(ExampleNationalPhone("ZZ"), "Phone number");
  EXPECT_EQ(NationalPhoneDisplay("+2348031234567", "ng"), "0803 123 4567");
  EXPECT_EQ(NationalPhoneDisplay("garbage", "NG"), "garbage");
}

// The encoding and modifier are cut off, then the region is taken: "zh_Hant_TW" skips the script
// and gives TW. A bare language such as "fr" has no region and gives an empty text.
TEST(PhoneCountryTest, CountryOfLocale) {
  struct Case {
    const char* locale;
    const char* want;
  };
  const Case cases[] = {
      {"en_GB.UTF-8", "GB"},
      {"en-NG", "NG"},
      {" de_DE@euro ", "DE"},
      {"fr", ""},
      {"", ""},
      {"C", ""},
      {"POSIX", ""},
      {"!!", ""},
      {"zh_Hant_TW", "TW"},
      {"es_419.UTF-8", "419"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(CountryOfLocale(c.locale), c.want);
  }
}

// The first variable with a usable region wins. An empty LC_ALL is passed over for DE and "C" for
// KE. "es_419" is passed over as well, although CountryOfLocale returns 419 for it, because that
// is no phone country.
TEST(PhoneCountryTest, DetectFromEnvironmentInOrder) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* want;
  };
  const Case cases[] = {
      {"en_GB.UTF-8", "de_DE", "fr_FR", "GB"},
      {"", "de_DE.UTF-8", "fr_FR", "DE"},
      {nullptr, "C", "en_KE.UTF-8", "KE"},
      {"fr", "es_419", nullptr, "NG"},  // no usable region anywhere
      {nullptr, nullptr, nullptr, "NG"},
  };
  for (const Case& c : cases) {
    // Nulls are shown as "-", since building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcMessages ? c.lcMessages : "-") +
                 " " + (c.lang ? c.lang : "-"));
    // Named variables rather than temporaries: they must live until the call below has read the
    // environment.
    testing::ScopedEnv a("LC_ALL", c.lcAll);
    testing::ScopedEnv m("LC_MESSAGES", c.lcMessages);
    testing::ScopedEnv l("LANG", c.lang);
    EXPECT_EQ(DetectPhoneCountry(), c.want);
  }
}

}  // namespace
}  // namespace viza::auth::identifiers_test
