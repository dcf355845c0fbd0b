/*
 * Turns meal-plan data and server answers into the short English lines staff read on the
 * collection screen. The time functions share readWall, which converts a timestamp to wall-clock
 * fields once and leaves only formatting to its callers. Label builders gather their pieces and
 * join the non-empty ones with a middle dot. Blockers and refusals are looked up by code in fixed
 * tables, with the server's own words or a generic line where no row fits. The only state kept
 * between calls is the zone cache in zoneNamed, guarded by its mutex.
 */
#include "internal/ui/panels/incoming_orders/scheduled_text.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/ui/panels/incoming_orders/detail_text.h"

namespace viza::ui::incoming_screen {
namespace {

namespace io = ::viza::incoming_orders;
using namespace std::chrono;

// Indexed by weekday::c_encoding(), which counts from Sunday as 0, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
// Indexed by the month number minus one, both in dateText and in useBy.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

// Zones are looked up once per name; an unknown name is remembered too.
std::optional<base::TimeZone> zoneNamed(std::string_view name) {
  // No zone for an empty name or "Local": readWall then uses the offset written in the timestamp,
  // not the zone of the machine.
  if (name.empty() || name == "Local") return std::nullopt;
  static std::mutex mu;
  // std::less<> lets find take the string_view as it is; a key string is built only when a new
  // name is stored.
  static std::map<std::string, std::optional<base::TimeZone>, std::less<>> zones;
  // Held through the load as well, so two threads asking for the same new name cannot both load
  // it.
  std::lock_guard lock(mu);
  if (auto it = zones.find(name); it != zones.end()) return it->second;
  auto z = base::TimeZone::Load(name);
  std::optional<base::TimeZone> got;
  if (z.ok()) got = *z;
  // Entries are never replaced, so a name that failed to load once stays unknown until the process
  // restarts.
  zones.emplace(std::string(name), got);
  return got;
}

// The offset written in an RFC 3339 text ("Z", "+01:00"), in seconds.
seconds ownOffset(std::string_view ts) {
  if (ts.empty() || ts.back() == 'Z' || ts.back() == 'z') return seconds{0};
  if (ts.size() < 6) return seconds{0};
  // The last six characters should be sign, two hour digits, colon and two minute digits. Text
  // without a sign and a colon in those places counts as UTC.
  const std::string_view off = ts.substr(ts.size() - 6);
  if ((off[0] != '+' && off[0] != '-') || off[3] != ':') return seconds{0};
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : 0; };
  const int h = digit(off[1]) * 10 + digit(off[2]);
  const int m = digit(off[4]) * 10 + digit(off[5]);
  // For "-03:30" this is 3 * 3600 + 30 * 60 = 12600, returned as -12600.
  const seconds s{h * 3600 + m * 60};
  return off[0] == '-' ? -s : s;
}

// One instant as read on a wall clock, with the zone's short name.
struct wallTime {
  // day and wd have no default value, so a wallTime means something only once readWall has filled
  // it.
  year_month_day day;
  weekday wd;
  hh_mm_ss<minutes> clock{minutes{0}};
  std::string abbrev;
};

// Adds the offset in force at that instant to the UTC time and splits the sum into calendar
// fields. Nullopt means ts could not be read; an unknown zone is no failure.
// "2024-05-07T22:30:00Z" in Africa/Lagos, one hour ahead, gives Tuesday 7 May, 23:30, WAT.
std::optional<wallTime> readWall(std::string_view ts, std::string_view zone) {
  auto t = base::ParseRFC3339(ts);
  if (!t.ok()) return std::nullopt;
  local_time<nanoseconds> local;
  std::string abbrev;
  if (auto z = zoneNamed(zone)) {
    // One look-up of the zone's rules gives both the offset and the name.
    base::ZoneInfo info = z->At(*t);
    local = local_time<nanoseconds>{t->time_since_epoch() + info.offset};
    abbrev = std::move(info.abbreviation);
  } else {
    const seconds off = ownOffset(ts);
    local = local_time<nanoseconds>{t->time_since_epoch() + off};
    // A written "+00:00" reads "UTC" here, just like "Z".
    if (off == seconds{0}) {
      abbrev = "UTC";
    } else {
      // The sign is taken off before dividing and put back in the text: -03:30 gives 210 minutes,
      // then 3 and 30, and prints "UTC-03:30". Dividing -210 would put a minus on both parts.
      const auto mins = duration_cast<minutes>(off < seconds{0} ? -off : off).count();
      abbrev = fmt::format("UTC{}{:02}:{:02}", off < seconds{0} ? '-' : '+', mins / 60, mins % 60);
    }
  }
  // floor rounds towards the earlier day even before 1970, so the remainder used for the clock is
  // never negative.
  const auto dayPoint = floor<days>(local);
  wallTime w;
  w.day = year_month_day{dayPoint};
  w.wd = weekday{dayPoint};
  // Seconds are cut off, not rounded: 12:30:59 shows as 12:30.
  w.clock = hh_mm_ss<minutes>{floor<minutes>(local - dayPoint)};
  w.abbrev = std::move(abbrev);
  return w;
}

std::string dateText(const wallTime& w) {
  return fmt::format("{} {} {}", kWeekdays[w.wd.c_encoding()], unsigned(w.day.day()),
                     kMonths[unsigned(w.day.month()) - 1]);
}

std::string clockText(const wallTime& w) {
  return fmt::format("{:02}:{:02}", w.clock.hours().count(), w.clock.minutes().count());
}

// Removes the suffix once and only if it is there: with ".000", "2.000" becomes "2" while "2.500"
// stays whole.
std::string withoutSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// A Name made of blanks still wins over NameSnapshot; the callers trim it and then leave the empty
// result out.
std::string itemName(const io::PlanItem& item) {
  return item.Name.empty() ? item.NameSnapshot : item.Name;
}

// Builds the key that sameName compares: words split at ASCII blanks, joined again by one space,
// then case-folded, so "  Ada   Obi " becomes "ada obi".
std::string foldedWords(std::string_view s) {
  std::string words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsASCIISpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !base::IsASCIISpace(s[j])) ++j;
    // With trailing blanks both i and j stand at the end, so no empty word and no closing space
    // are added.
    if (j > i) {
      if (!words.empty()) words += ' ';
      words.append(s.substr(i, j - i));
    }
    i = j;
  }
  std::string out;
  // Folding can lengthen the text (ß becomes ss), so the result goes into a new string. Accents
  // are kept: é matches É but not e.
  icu::UnicodeString::fromUTF8(icu::StringPiece(words.data(), int32_t(words.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

// A missing member, one that is not a string and a blank string all come back empty, so
// planBlocker needs one test before trying the next key.
std::string textMember(const base::JSONValue& v, std::string_view key) {
  const base::JSONValue* m = v.Find(key);
  if (m == nullptr || !m->IsString()) return {};
  return trimmed(m->Text());
}

}  // namespace

// The parts are views, so callers may pass temporaries: those live until the call is over, and the
// result is a copy of its own.
std::string joinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    const std::string_view t = base::TrimASCIISpace(p);
    if (t.empty()) continue;
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

std::string sentenceCase(std::string_view s) {
  std::string out = trimmed(s);
  if (out.empty()) return out;
  out[0] = base::ToUpperASCII(out[0]);
  // Only a full stop counts as an ending, so "done." is kept and "done" gains one.
  if (out.back() != '.') out += '.';
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return foldedWords(a) == foldedWords(b); }

std::string planTime(std::string_view ts, std::string_view zone) {
  auto w = readWall(ts, zone);
  if (!w) return std::string(ts);
  return dateText(*w) + ", " + clockText(*w) + " " + w->abbrev;
}

std::string planClock(std::string_view ts, std::string_view zone) {
  auto w = readWall(ts, zone);
  if (!w) return std::string(ts);
  return clockText(*w);
}

std::string planWindow(std::string_view start, std::string_view end, std::string_view zone) {
  auto a = readWall(start, zone);
  auto b = readWall(end, zone);
  // With either end unreadable only the start is shown, and planTime hands back an unreadable
  // start as it came.
  if (!a || !b) return planTime(start, zone);
  // The days are compared after conversion: 22:30Z to 23:30Z is one day in UTC but runs from 7 to
  // 8 May in Lagos.
  if (a->day == b->day) {
    // The zone name is taken from the end and written once for both times.
    return dateText(*a) + ", " + clockText(*a) + "\u2013" + clockText(*b) + " " + b->abbrev;
  }
  return planTime(start, zone) + " \u2013 " + planTime(end, zone);
}

std::string useBy(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::string(date);
  int y = 0, m = 0, d = 0;
  // Positions 4 and 7 hold the dashes checked above. With digits everywhere else, std::stoi below
  // has nothing to throw on and cannot meet a sign.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return std::string(date);
  }
  y = std::stoi(std::string(date.substr(0, 4)));
  m = std::stoi(std::string(date.substr(5, 2)));
  d = std::stoi(std::string(date.substr(8, 2)));
  const year_month_day ymd{year{y}, month{unsigned(m)}, day{unsigned(d)}};
  // ok() knows month lengths and leap years, so 2026-02-30 is returned as it came. It also keeps m
  // within 1 to 12 for the table index below.
  if (!ymd.ok()) return std::string(date);
  return fmt::format("{} {}", d, kMonths[m - 1]);
}

std::string mealsLeft(int64_t n) {
  if (n == 1) return "1 meal left";
  return fmt::format("{} meals left", n);
}

std::string maskPhone(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.empty()) return {};
  // With so few digits the last four would be the whole number, so only the dots are shown.
  if (digits.size() <= 4) return "\u2022\u2022\u2022";
  return "\u2022\u2022\u2022" + digits.substr(digits.size() - 4);
}

// Status and kind come from the occurrence, counts and date from the subscription, and either may
// be missing. With neither, all five parts are empty and the fixed line is returned.
std::string summaryLine(const io::PlanResolution& r, const io::PlanOccurrence* occ) {
  std::string exec, kind, left, booked, use;
  if (occ != nullptr) {
    exec = executionText(occ->ExecutionStatus);
    if (occ->ServiceKind == "standing_order") kind = "Standing order";
  }
  if (r.Subscription) {
    left = mealsLeft(r.Subscription->AvailableUnits);
    // Zero booked is left out, while zero meals left is still said.
    if (r.Subscription->ReservedUnits > 0)
      booked = fmt::format("{} booked", r.Subscription->ReservedUnits);
    if (!r.Subscription->UseByDate.empty()) use = "use by " + useBy(r.Subscription->UseByDate);
  }
  std::string out = joinNonEmpty(" \u00b7 ", {exec, kind, left, booked, use});
  return out.empty() ? "No meal booked for now" : out;
}

// The customer may be absent; mealsLeft always gives text, so the label is never empty.
std::string subscriberLabel(const io::PlanSubscriber& s) {
  const std::string name = s.Customer ? s.Customer->Name : "";
  const std::string phone = s.Customer ? maskPhone(s.Customer->PhoneNumber) : "";
  return joinNonEmpty(
      " \u00b7 ", {name, phone, s.PlanName, mealsLeft(s.AvailableUnits), s.Paused ? "paused" : ""});
}

std::string occurrenceChoice(const io::PlanOccurrence& o) {
  std::string names;
  for (const io::PlanItem& item : o.Items) {
    const std::string n = trimmed(itemName(item));
    if (n.empty()) continue;
    if (!names.empty()) names += ", ";
    names += n;
  }
  return joinNonEmpty(" \u00b7 ", {planTime(o.FulfillmentStartAt, o.Timezone), names,
                                   executionText(o.ExecutionStatus)});
}

// Collects quantity with unit, name, options, notes and allergens in that order. Empty parts may
// enter the list, because the last loop skips them.
std::string planItemLabel(const io::PlanItem& item) {
  std::vector<std::string> parts;
  parts.push_back(trimmed(withoutSuffix(item.Quantity, ".000") + " " + item.Unit));
  parts.push_back(trimmed(itemName(item)));
  for (const io::PlanOptionLabel& o : item.OptionLabels) {
    std::string label = trimmed(trimmed(o.Quantity.text) + " " + trimmed(o.Name));
    // An option with neither quantity nor name is dropped together with its group, so no bare
    // "Sides: " appears.
    if (label.empty()) continue;
    const std::string group = trimmed(o.GroupName);
    parts.push_back(group.empty() ? label : group + ": " + label);
  }
  parts.push_back(trimmed(item.Notes));
  // Three cases are kept apart: a provided list with entries, a provided list that is empty, and
  // any other status, where nothing is known. Joining the last two would tell staff that no
  // allergens were declared when nobody said so.
  if (item.AllergenInformationStatus == "provided") {
    std::string list;
    for (const std::string& a : item.Allergens) {
      if (!list.empty()) list += ", ";
      list += a;
    }
    parts.push_back(list.empty() ? "No allergens declared" : "Allergens: " + list);
  } else {
    parts.push_back("Allergen information unavailable");
  }
  std::string out;
  // joinNonEmpty takes a list fixed where it is written, so this list of varying length is joined
  // by hand.
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " \u00b7 ";
    out += p;
  }
  return out;
}

std::string extraLabel(const io::PlanExtra& extra) {
  // "3.000" and "3.00" both become "3", and "1.00" becomes "1", which the next step leaves out of
  // the label.
  const std::string qty = withoutSuffix(withoutSuffix(trimmed(extra.Quantity.text), ".000"), ".00");
  const std::string name =
      (!qty.empty() && qty != "1") ? qty + " \u00d7 " + extra.Name : extra.Name;
  std::string amount;
  if (!extra.Amount.Amount.text.empty())
    amount = base::FormatMoneyFixed(extra.Amount.Amount.text, extra.Amount.Currency);
  return joinNonEmpty(" \u00b7 ", {name, amount});
}

std::string planBlocker(const base::JSONValue& blocker) {
  constexpr std::string_view kGeneric =
      "This meal needs a manager. Tap Check again for the latest.";
  if (blocker.IsString()) {
    if (trimmed(blocker.Text()).empty()) return std::string(kGeneric);
    return exceptionText(trimmed(blocker.Text()));
  }
  if (blocker.IsObject()) {
    // Written words win over a code: message first, then detail, and the code is translated only
    // when both are empty.
    if (std::string m = textMember(blocker, "message"); !m.empty()) return m;
    if (std::string d = textMember(blocker, "detail"); !d.empty()) return d;
    if (std::string c = textMember(blocker, "code"); !c.empty()) return exceptionText(c);
  }
  // Numbers, booleans, arrays, null and objects without usable text end here.
  return std::string(kGeneric);
}

std::string exceptionText(std::string_view code) {
  struct Row {
    std::string_view code;
    std::string_view text;
  };
  static constexpr Row kRows[] = {
      {"customer_skip", "The customer skipped this meal."},
      {"paid_exception", "A manager needs to check this payment before handover."},
      {"release_failed", "The kitchen ticket couldn't be sent. Ask a manager."},
      {"routine_paused", "The customer's routine is paused, so this meal is on hold."},
      {"payment_pending", "The customer's payment is still going through."},
      {"funding_required", "This meal hasn't been paid for yet."},
      {"payment_refunded", "This meal was refunded. Don't hand it over."},
      {"routine_replaced", "This meal was replaced by a newer booking."},
      {"acknowledgement_required", "The kitchen hasn't accepted this meal yet."},
      {"legacy_confirmation_required",
       "The customer needs to confirm this meal again in their app."},
  };
  for (const Row& r : kRows) {
    if (r.code == code) return std::string(r.text);
  }
  // An unlisted code is still made readable: "kitchen_on_fire" gives "Kitchen on fire. Ask a
  // manager."
  return executionText(code) + ". Ask a manager.";
}

namespace {

// The view points at a literal and stays valid after the call; an empty one tells failureTitle to
// try the next source. payment_pending is worded differently in exceptionText, so the two tables
// cannot stand in for each other.
std::string_view codeTitle(std::string_view code) {
  struct Row {
    std::string_view code;
    std::string_view text;
  };
  static constexpr Row kRows[] = {
      {"paused", "This meal plan is paused."},
      {"expired", "This meal plan has expired."},
      {"cancelled", "This meal was cancelled."},
      {"not_ready", "The kitchen hasn't marked this meal ready yet."},
      {"unavailable", "That item isn't available right now."},
      {"invalid_selection", "That item isn't available right now."},
      {"invalid_pass",
       "This pass isn't valid here. It may have expired or belong to another branch."},
      {"branch_closed", "The branch is closed for this time."},
      {"cutoff_passed", "It's too late to change this meal."},
      {"service_window_passed", "It's too late to change this meal."},
      {"payment_pending", "This meal hasn't been paid for yet."},
      {"funding_required", "This meal hasn't been paid for yet."},
      {"version_conflict",
       "Someone else just changed this meal. Tap Check again to see the latest."},
      {"insufficient_units", "No meals left on this plan."},
      {"invalid_resolution",
       "This pass check has expired. Tap Check again or scan the pass again."},
      {"resolution_expired",
       "This pass check has expired. Tap Check again or scan the pass again."},
      {"idempotency_conflict", "This till sent a mismatched request. Nothing changed; try again."},
      {"invalid_idempotency_key",
       "This till sent a mismatched request. Nothing changed; try again."},
      {"wait_confirmation_required", "Ask the customer to accept the wait first."},
      {"identity_attestation_required", "A manager must check the customer's ID and say how."},
      {"recipient_confirmation_required", "Confirm who is collecting before handing over."},
  };
  for (const Row& r : kRows) {
    if (r.code == code) return r.text;
  }
  return {};
}

std::string_view statusTitle(int status) {
  switch (status) {
    case 401:
      return "Your sign-in has expired. Sign in again.";
    case 403:
      return "You don't have permission to do this. Ask a manager.";
    case 404:
      return "Couldn't find that meal plan or order at this branch.";
    case 429:
      return "Too many checks in a minute. Wait a moment and try again.";
    default:
      return {};
  }
}

}  // namespace

std::string failureTitle(const io::ScheduledErrorClass& c, std::string_view fallback) {
  // A 409 with version_conflict ends here. A 400 with an unlisted code passes both tables and
  // shows the server's message.
  if (std::string_view t = codeTitle(c.Code); !t.empty()) return std::string(t);
  if (std::string_view t = statusTitle(c.Status); !t.empty()) return std::string(t);
  if (!c.Message.empty()) return c.Message;
  return std::string(fallback);
}

std::string failureDetail(const io::ScheduledErrorClass& c, std::string_view fallback) {
  // The empty fallback makes failureTitle return the message itself when neither table knows the
  // refusal; the two are then equal, and the words are not shown twice.
  if (!c.Message.empty() && c.Message != failureTitle(c, "")) return c.Message;
  // Any status but 0 means the server answered, so the fallback about a missing answer would be
  // wrong.
  if (c.Status != 0) return {};
  return std::string(fallback);
}

std::string nextOccurrenceAction(const io::PlanOccurrence* occ) {
  if (occ == nullptr) return {};
  // Tested from the last step back, so the furthest allowed action wins: check_in, release and
  // handover together give "handover".
  if (occ->Allows("handover")) return "handover";
  if (occ->Allows("release")) return "release";
  // The permission is spelled with an underscore, the returned action with a hyphen; callers
  // compare against the hyphen form.
  if (occ->Allows("check_in") && !occ->CheckedInAt) return "check-in";
  return {};
}

std::string actionTitle(std::string_view action) {
  if (action == "release" || action == "walk-in") return "Send to kitchen";
  if (action == "check-in") return "Check in";
  if (action == "handover") return "Hand over";
  std::string out(action);
  // For an action without a title of its own: "no-show" becomes "no show" and then "No show."
  std::replace(out.begin(), out.end(), '-', ' ');
  return sentenceCase(out);
}

std::string orderReference(std::string_view reference) {
  const std::string r = trimmed(reference);
  if (r.empty()) return "from Incoming Orders";
  if (r[0] == '#') return r;
  return "#" + r;
}

bool fixedBasket(const io::PlanResolution& r) {
  // Without this test an empty list would pass the loop with nothing to reject and count as a
  // basket.
  if (r.EligibleSelections.empty()) return false;
  for (const io::PlanItem& s : r.EligibleSelections) {
    if (!s.MenuVersionID.empty() || !s.SelectionID.starts_with("fixed:")) return false;
  }
  return true;
}

}  // namespace viza::ui::incoming_screen
