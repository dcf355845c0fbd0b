/*
 * Turns a line's content classes and minimum age into check keys and matches them against the
 * confirmations a cart has collected. A confirmation is stored under its key, not under a line, so
 * confirming one line can settle others that share the key or need a lower age. The Cart methods
 * take mu_ and then call the free functions, which take no lock and work on the data passed to
 * them. Keys are derived again from the line on every question, so no stored pending flag can go
 * stale.
 */
#include "internal/modules/checkout/age_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace viza::checkout {
namespace {

constexpr std::string_view kMinAgePrefix = "min_age:";

struct RestrictedClass {
  std::string_view contentClass;
  std::string_view label;
};
constexpr std::array<RestrictedClass, 3> kRestrictedContentClasses{{
    {"alcohol", "Alcohol"},
    {"tobacco_vape", "Tobacco / vape"},
    {"adult", "Adult"},
}};

const RestrictedClass* FindRestricted(std::string_view contentClass) {
  for (const RestrictedClass& r : kRestrictedContentClasses) {
    if (r.contentClass == contentClass) return &r;
  }
  return nullptr;
}

// The age of a min-age key; none for any other key. The age reads as a
// decimal integer with an optional sign.
std::optional<int64_t> parseMinAgeKey(std::string_view key) {
  if (!key.starts_with(kMinAgePrefix)) return std::nullopt;
  std::string_view digits = key.substr(kMinAgePrefix.size());
  bool negative = false;
  // std::from_chars accepts no leading plus, so the sign is taken off here: "min_age:+21" leaves
  // "21" to parse and reads as 21.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t age = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), age);
  // The number must fill the rest of the key. "min_age:18x" stops at the x and gives no age, as
  // does a value too large for int64.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -age : age;
}

// Whether a confirmation under confirmedKey counts for the line key.
bool Covers(std::string_view confirmedKey, std::string_view lineKey) {
  // Equality comes first because it is the one way a class key, or a min-age key without a
  // readable number, can be covered.
  if (confirmedKey == lineKey) return true;
  auto lineAge = parseMinAgeKey(lineKey);
  if (!lineAge) return false;
  auto confirmedAge = parseMinAgeKey(confirmedKey);
  return confirmedAge && *confirmedAge >= *lineAge;
}

// One uncovered key is enough to hold the line back. A line without keys is not pending.
bool HasPendingKey(const CartItem& item, const AgeCheckMap& confirmations) {
  for (const std::string& key : item.AgeCheckKeys()) {
    if (!ageCheckSatisfied(confirmations, key)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> AgeCheckKeys(const std::vector<std::string>& contentClasses,
                                      int64_t minAge) {
  std::vector<std::string> keys;
  for (const std::string& c : contentClasses) {
    if (FindRestricted(c) != nullptr) keys.push_back(c);
  }
  if (minAge > 0) keys.push_back(std::string(kMinAgePrefix) + std::to_string(minAge));
  // The age key is added last but need not end up last: "min_age:21" sorts before "tobacco_vape".
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> CartItem::AgeCheckKeys() const {
  // The namespace is spelled out because the member of the same name hides the free function here.
  return checkout::AgeCheckKeys(ContentClasses, MinAge);
}

// Unlike the keys, the label follows the order of ContentClasses and puts the age last: alcohol,
// adult and 18 read "Alcohol · Adult · 18+".
std::string CartItem::AgeCheckLabel() const {
  std::string label;
  auto add = [&label](std::string_view part) {
    if (!label.empty()) label += " · ";
    label += part;
  };
  for (const std::string& c : ContentClasses) {
    if (const RestrictedClass* r = FindRestricted(c)) add(r->label);
  }
  if (MinAge > 0) add(std::to_string(MinAge) + "+");
  return label;
}

bool ageCheckSatisfied(const AgeCheckMap& confirmations, std::string_view key) {
  if (confirmations.find(std::string(key)) != confirmations.end()) return true;
  auto age = parseMinAgeKey(key);
  if (!age) return false;
  // Min-age keys sort together after the prefix.
  for (auto it = confirmations.lower_bound(std::string(kMinAgePrefix));
       it != confirmations.end() && it->first.starts_with(kMinAgePrefix); ++it) {
    auto confirmed = parseMinAgeKey(it->first);
    // Text order is not age order ("min_age:100" sorts before "min_age:21"), so the scan goes on
    // until an age is high enough or the prefix ends.
    if (confirmed && *confirmed >= *age) return true;
  }
  return false;
}

// Compares every key of every line with every confirmation, so one that no current line needs is
// ignored however early it is. A single covered key is enough for a result, even while other keys
// are still pending; PendingAgeChecks answers that question.
std::optional<AgeConfirmation> ageConfirmationFor(const std::vector<CartItem>& items,
                                                  const AgeCheckMap& confirmations) {
  std::optional<base::Time> earliest;
  for (const CartItem& item : items) {
    for (const std::string& key : item.AgeCheckKeys()) {
      for (const auto& [confirmedKey, moment] : confirmations) {
        if (!Covers(confirmedKey, key)) continue;
        if (!earliest || moment < *earliest) earliest = moment;
      }
    }
  }
  if (!earliest) return std::nullopt;
  return AgeConfirmation{*earliest, std::string(kAgeCheckMethodOperator)};
}

std::vector<std::string> decodeContentClasses(std::string_view text) {
  std::string_view trimmed = base::TrimUnicodeSpace(text);
  if (trimmed.empty()) return {};
  auto parsed = base::ParseJSONValue(trimmed);
  if (!parsed.ok() || !parsed->IsArray()) return {};
  std::vector<std::string> classes;
  classes.reserve(parsed->Items().size());
  for (const base::JSONValue& v : parsed->Items()) {
    if (!v.IsString()) return {};
    classes.push_back(v.Text());
  }
  return classes;
}

std::string encodeContentClasses(const std::vector<std::string>& classes) {
  if (classes.empty()) return "[]";
  base::JSONWriter w;
  w.BeginArray();
  for (const std::string& c : classes) w.String(c);
  w.EndArray();
  auto out = w.Finish();
  return out.ok() ? *out : std::string("[]");
}

bool Cart::NeedsAgeCheck(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = findLocked(id);
  return it != items_.end() && HasPendingKey(*it, ageChecks_);
}

// Returns copies, so the caller can use the lines after the lock is released.
std::vector<CartItem> Cart::PendingAgeChecks() const {
  std::shared_lock lock(mu_);
  std::vector<CartItem> pending;
  for (const CartItem& it : items_) {
    if (HasPendingKey(it, ageChecks_)) pending.push_back(it);
  }
  return pending;
}

// Confirms all keys of the line at once, under the same lock as the lookup. True means the line
// has keys, even if each was confirmed before; false means no such line or nothing to check.
bool Cart::ConfirmAgeCheck(std::string_view id, base::Time moment) {
  std::unique_lock lock(mu_);
  auto it = findLocked(id);
  if (it == items_.end()) return false;
  std::vector<std::string> keys = it->AgeCheckKeys();
  if (keys.empty()) return false;
  // try_emplace keeps the first moment of a key confirmed before.
  for (std::string& key : keys) ageChecks_.try_emplace(std::move(key), moment);
  return true;
}

bool Cart::DeclineAgeCheck(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = findLocked(id);
  if (it == items_.end()) return false;
  // Confirmations stay in ageChecks_; what goes is the line and with it the need for its keys.
  items_.erase(it);
  return true;
}

std::optional<AgeConfirmation> Cart::AgeConfirmation() const {
  std::shared_lock lock(mu_);
  return ageConfirmationFor(items_, ageChecks_);
}

}  // namespace viza::checkout
