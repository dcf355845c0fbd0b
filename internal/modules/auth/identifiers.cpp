/*
 * Checks and normalises sign-in input and answers questions about phone countries. E-mail goes
 * through a hand-written address grammar, while phone numbers are parsed and formatted by
 * libphonenumber. The regions that library supports form the shared set against which country
 * codes, parsed numbers and the detected locale are checked; ICU supplies the English names and
 * reads locale tags. The region set and the country list are each built on first use and then only
 * read.
 */
#include "internal/modules/auth/identifiers.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <unicode/locid.h>
#include <unicode/region.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "internal/base/strings.h"

namespace viza::auth {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

const PhoneNumberUtil& phoneUtil() { return *PhoneNumberUtil::GetInstance(); }

// Built once on first use; C++ guarantees that initialising a local static is thread-safe. Codes
// are upper case, so lookups must use upper-case text.
const std::set<std::string>& supportedRegions() {
  static const std::set<std::string> regions = [] {
    std::set<std::string> r;
    phoneUtil().GetSupportedRegions(&r);
    return r;
  }();
  return regions;
}

// Lets " gb " match the library's "GB".
std::string normaliseCode(std::string_view code) {
  return base::ToUpperASCII(base::TrimASCIISpace(code));
}

// Takes an unsigned char because a plain char may be signed, and bytes of 0x80 and above would
// then compare as negative and miss the first test.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 of internationalised addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// dot-atom: runs of atext separated by single dots.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  // Records the preceding character so that two dots in a row are caught: "a..b" fails at its
  // second dot.
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Expects the surrounding quotes to be part of the text. Between them a quote or backslash must be
// escaped, while spaces and tabs may stand bare.
bool isQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // In the four characters "a\" the backslash is at index 2, and 2 + 2 reaches the size, so
      // the last quote would be the escaped one and nothing would close the string.
      if (i + 2 >= s.size()) return false;  // the escape would eat the closing quote
      unsigned char n = static_cast<unsigned char>(s[++i]);
      if (n < 0x20 && n != '\t') return false;
      if (n == 0x7f) return false;
      continue;
    }
    if (c == '"') return false;
    // Lets blanks and UTF-8 bytes through before the next test, which would otherwise reject the
    // blanks as below 33.
    if (c == ' ' || c == '\t' || c >= 0x80) continue;
    if (c < 33 || c == 0x7f) return false;
  }
  return true;
}

// Checks the brackets and the characters between them, not whether they form a network address.
bool isDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool IsAddrSpec(std::string_view text) {
  // The domain never holds "@", so the last one splits.
  size_t at = text.rfind('@');
  // Rejects text without "@" as well as an empty part on either side of it.
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  // A quoted local part may itself contain "@": "a@b"@example.com splits at the second one and
  // passes.
  if (!isDotAtom(local) && !isQuotedString(local)) return false;
  return isDotAtom(domain) || isDomainLiteral(domain);
}

base::Result<LoginIdentifier> ParseEmailIdentifier(std::string_view text) {
  std::string_view t = base::TrimASCIISpace(text);
  if (t.empty()) return base::Error(kEmailRequired);
  // Stricter than IsAddrSpec: exactly one "@" is accepted, so a quoted local part containing
  // another is refused here.
  if (std::count(t.begin(), t.end(), '@') != 1 || !IsAddrSpec(t)) return base::Error(kEmailInvalid);
  // Lower-casing covers ASCII letters only; the bytes of other scripts stay as typed.
  return LoginIdentifier{kLoginEmail, base::ToLowerASCII(t)};
}

base::Result<std::pair<LoginIdentifier, std::string>> ParsePhoneIdentifier(
    std::string_view text, std::string_view countryCode) {
  std::string_view t = base::TrimASCIISpace(text);
  if (t.empty()) return base::Error(kPhoneRequired);
  std::string region = normaliseCode(countryCode);
  // The region matters for numbers typed without a country prefix. An empty or unsupported code
  // falls back to the default instead of failing the sign-in.
  if (!supportedRegions().contains(region)) region = kDefaultPhoneCountry;
  const PhoneNumberUtil& util = phoneUtil();
  PhoneNumber number;
  // Parsing alone accepts numbers that are merely plausible in shape, so validity is checked
  // separately; both failures give the same error.
  if (util.Parse(std::string(t), region, &number) != PhoneNumberUtil::NO_PARSING_ERROR ||
      !util.IsValidNumber(number)) {
    return base::Error(kPhoneInvalid);
  }
  std::string numberRegion;
  util.GetRegionCodeForNumber(number, &numberRegion);
  // The library can report a code that is no country, such as "001" for non-geographic numbers.
  // The region used for parsing then stands in, so the caller gets a supported code.
  if (!supportedRegions().contains(numberRegion)) numberRegion = region;
  std::string e164;
  util.Format(number, PhoneNumberUtil::E164, &e164);
  return std::pair{LoginIdentifier{kLoginPhone, std::move(e164)}, std::move(numberRegion)};
}

// Matches on the sentinels, not on message text, and gives errors of other kinds a general
// sentence.
std::string FriendlyLoginValidationError(const base::Error& err) {
  if (base::Is(err, kEmailRequired)) return "Enter your email address.";
  if (base::Is(err, kEmailInvalid)) return "Enter a valid email address.";
  if (base::Is(err, kPhoneRequired)) return "Enter your phone number.";
  if (base::Is(err, kPhoneInvalid)) return "Enter a valid phone number.";
  return "Check your sign-in details and try again.";
}

std::string DeliveryLabel(const LoginIdentifier& id) {
  return id.Kind == kLoginPhone ? "text messages" : "email";
}

namespace {
// The region as ICU knows it, with its English name; false when ICU does not
// recognise the code as a region.
bool regionName(const std::string& code, std::string* name) {
  // ICU functions return at once if the status already holds a failure, so it must start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Region* r = icu::Region::getInstance(code.c_str(), status);
  if (U_FAILURE(status) || r == nullptr) return false;
  // The empty language makes a locale that holds only the region, which is all that
  // getDisplayCountry needs.
  icu::Locale loc("", code.c_str());
  icu::UnicodeString display;
  loc.getDisplayCountry(icu::Locale::getEnglish(), display);
  name->clear();
  display.toUTF8String(*name);
  return true;
}
}  // namespace

std::vector<PhoneCountry> BuildPhoneCountries() {
  std::vector<PhoneCountry> out;
  for (const std::string& code : supportedRegions()) {
    PhoneCountry c;
    // A region the phone library supports but ICU does not recognise is left out, so this list can
    // be shorter than the supported set.
    if (!regionName(code, &c.Name)) continue;
    c.Code = code;
    c.CallingCode = phoneUtil().GetCountryCodeForRegion(code);
    out.push_back(std::move(c));
  }
  // The set yields codes in order, but the list is ordered by name. The code breaks ties so that
  // the order is always the same.
  std::sort(out.begin(), out.end(), [](const PhoneCountry& a, const PhoneCountry& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Code < b.Code;
  });
  return out;
}

// The reference stays valid for the life of the process because the list is a local static.
const std::vector<PhoneCountry>& SupportedPhoneCountries() {
  static const std::vector<PhoneCountry> list = BuildPhoneCountries();
  return list;
}

bool IsSupportedPhoneCountry(std::string_view code) {
  return supportedRegions().contains(normaliseCode(code));
}

// The flag is false, with an empty country, when the code is unsupported or ICU has no such
// region; callers must check it before using the country.
std::pair<PhoneCountry, bool> PhoneCountryForCode(std::string_view code) {
  std::string c = normaliseCode(code);
  if (!supportedRegions().contains(c)) return {{}, false};
  PhoneCountry pc;
  if (!regionName(c, &pc.Name)) return {{}, false};
  pc.Code = c;
  pc.CallingCode = phoneUtil().GetCountryCodeForRegion(c);
  return {pc, true};
}

std::string ExampleNationalPhone(std::string_view code) {
  const PhoneNumberUtil& util = phoneUtil();
  PhoneNumber number;
  if (!util.GetExampleNumberForType(base::ToUpperASCII(code), PhoneNumberUtil::MOBILE, &number)) {
    return "Phone number";
  }
  std::string out;
  util.Format(number, PhoneNumberUtil::NATIONAL, &out);
  return out.empty() ? "Phone number" : out;
}

// Needs the number to parse, not to be valid, so a well-formed but unassigned number is still
// reformatted.
std::string NationalPhoneDisplay(std::string_view e164, std::string_view code) {
  const PhoneNumberUtil& util = phoneUtil();
  PhoneNumber number;
  if (util.Parse(std::string(e164), base::ToUpperASCII(code), &number) !=
      PhoneNumberUtil::NO_PARSING_ERROR) {
    return std::string(e164);
  }
  std::string out;
  util.Format(number, PhoneNumberUtil::NATIONAL, &out);
  return out;
}

std::string CountryOfLocale(std::string_view locale) {
  std::string_view t = base::TrimASCIISpace(locale);
  if (t.empty()) return "";
  // Drops the encoding and modifier, which are not part of a language tag: "en_GB.UTF-8" becomes
  // "en_GB", then "en-GB" below, and yields "GB". Without either mark the whole text is kept.
  t = t.substr(0, t.find_first_of(".@"));
  std::string tag(t);
  std::replace(tag.begin(), tag.end(), '_', '-');
  if (tag.empty()) return "";
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || loc.isBogus()) return "";
  return base::ToUpperASCII(loc.getCountry());
}

std::string DetectPhoneCountry() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    std::string c = CountryOfLocale(v == nullptr ? "" : v);
    // A variable that is unset or names no supported region does not end the search: with LC_ALL
    // "en" and LANG "en_GB.UTF-8", and LC_MESSAGES unset, the result is "GB".
    if (!c.empty() && supportedRegions().contains(c)) return c;
  }
  return kDefaultPhoneCountry;
}

}  // namespace viza::auth
