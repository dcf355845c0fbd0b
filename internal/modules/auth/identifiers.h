// What staff type to sign in (an e-mail address or a phone number) turned
// into a normalised identifier, the phone countries with their calling codes,
// and the till's likely country from its locale.
//
// Thread-safety: pure functions over the phone library's shared tables; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace viza::auth {

using LoginIdentifierKind = std::string;
inline constexpr const char* kLoginEmail = "email";
inline constexpr const char* kLoginPhone = "phone";

struct LoginIdentifier {
  LoginIdentifierKind Kind;  // kLoginEmail or kLoginPhone
  std::string Value;         // lower-case e-mail, or E.164
  bool operator==(const LoginIdentifier&) const = default;
};

inline constexpr base::Sentinel kEmailRequired{"email address is required"};
inline constexpr base::Sentinel kEmailInvalid{"email address is invalid"};
inline constexpr base::Sentinel kPhoneRequired{"phone number is required"};
inline constexpr base::Sentinel kPhoneInvalid{"phone number is invalid"};

// The region used when none better is known.
inline constexpr const char* kDefaultPhoneCountry = "NG";

base::Result<LoginIdentifier> ParseEmailIdentifier(std::string_view text);
// The identifier and the number's own country.
base::Result<std::pair<LoginIdentifier, std::string>> ParsePhoneIdentifier(
    std::string_view text, std::string_view countryCode);
std::string FriendlyLoginValidationError(const base::Error& err);
// How the code is delivered: "text messages" or "email".
std::string DeliveryLabel(const LoginIdentifier& id);

// Whether text is exactly one RFC 5322 addr-spec (no display name, comments
// or surrounding white space).
bool IsAddrSpec(std::string_view text);

struct PhoneCountry {
  std::string Code;  // ISO 3166, upper case
  std::string Name;  // English display name
  int CallingCode = 0;
  bool operator==(const PhoneCountry&) const = default;
};

// Built once; sorted by name, then code.
const std::vector<PhoneCountry>& SupportedPhoneCountries();
// Builds the list afresh (what SupportedPhoneCountries keeps).
std::vector<PhoneCountry> BuildPhoneCountries();
bool IsSupportedPhoneCountry(std::string_view code);
std::pair<PhoneCountry, bool> PhoneCountryForCode(std::string_view code);
// An example mobile number of the region in national form, or "Phone number".
std::string ExampleNationalPhone(std::string_view code);
// The number in the region's national form, or unchanged when it does not parse.
std::string NationalPhoneDisplay(std::string_view e164, std::string_view code);

// The explicit region of a locale name such as "en_GB.UTF-8", upper case;
// empty when it names none.
std::string CountryOfLocale(std::string_view locale);
// From LC_ALL, LC_MESSAGES and LANG in turn; "NG" when none names a
// supported region.
std::string DetectPhoneCountry();

}  // namespace viza::auth
