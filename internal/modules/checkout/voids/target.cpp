/*
 * Builds a VoidTarget from an online order's detail or from a queued offline order, and answers
 * from that snapshot whether the sale may be voided and what to tell the cashier. Both builders
 * reduce payments to a small set of classes, and the policy, the cash sum and the preview read
 * those classes instead of raw method names. The target also travels as JSON through a writer and
 * a reader that must agree on key names. The station check asks the local database separately, and
 * the policy takes its answer as a flag in its input. Nothing here keeps state between calls.
 */
#include "internal/modules/checkout/voids/target.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/writer.h"
#include "internal/storetime/storetime.h"

namespace viza::checkout::voids {
namespace {

using base::JSONValue;

bool blank(std::string_view s) { return base::TrimASCIISpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

// Lower-cased runs of letters and digits, in any script.
std::vector<std::string> words(std::string_view text) {
  // Text is decoded code point by code point. Anything that is not a letter or digit ends the
  // current word, and so does an ill-formed byte sequence, for which U8_NEXT gives a negative
  // value. "App-Credit 2" becomes "app", "credit", "2".
  std::vector<std::string> out;
  std::string cur;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isalnum(c)) {
      UChar32 lower = u_tolower(c);
      uint8_t buf[U8_MAX_LENGTH];
      int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, lower);
      cur.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built in it.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The first matching rule wins, so the order matters: "store credit card" is store credit because
// that pair is tested before "card", and "bank card" is a transfer because "bank" comes first.
// "cash" together with "app" is not cash; those two words alone match no rule and give nullopt.
// Whole words are compared, so "cashier" does not count as "cash".
std::optional<std::string> classifyWords(const std::vector<std::string>& w) {
  auto has = [&](std::string_view x) { return std::find(w.begin(), w.end(), x) != w.end(); };
  if (has("cash") && !has("app")) return std::string(kClassCash);
  if (has("store") && has("credit")) return std::string(kClassStoreCredit);
  if (has("wallet")) return std::string(kClassWallet);
  if (has("app") && has("credit")) return std::string(kClassWallet);
  if (has("transfer") || has("bank")) return std::string(kClassTransfer);
  if (has("card") || has("pos") || has("terminal")) return std::string(kClassCard);
  if (has("stripe")) return std::string(kClassCard);
  return std::nullopt;
}

// An id as text, without a trailing ".0".
std::string idText(const connect::FlexID& id) {
  // "12.0" becomes "12", the form std::to_string gives an integer id, which methodCode compares
  // against. Other fractions stay as they are.
  std::string s = id.String();
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// A missing key, a null and a value of another type all read as empty text, so callers can pass
// the result of Find straight in.
std::string textOf(const JSONValue* v) {
  if (v == nullptr) return "";
  if (v->IsString()) return v->Text();
  return "";
}

void writeTime(base::JSONWriter& w, base::Time t) { w.String(targetTime(t)); }

}  // namespace

// The label completes a sentence such as "It was paid by card", hence the wording of the fallback.
// Cash has no label: the policy and the preview ask for one only after ruling cash out.
std::string paymentClassLabel(std::string_view cls) {
  if (cls == kClassCash) return "";
  if (cls == kClassCard) return "card";
  if (cls == kClassTransfer) return "transfer";
  if (cls == kClassWallet) return "app wallet";
  if (cls == kClassStoreCredit) return "store credit";
  return "a non-cash method";
}

std::vector<VoidPayment> VoidTarget::PaidPayments() const {
  std::vector<VoidPayment> out;
  for (const auto& p : Payments) {
    if (p.Paid) out.push_back(p);
  }
  return out;
}

// Adds up paid cash payments; unpaid ones, other classes and amounts that do not parse add
// nothing. Paid cash of "5.00" and "2.50" beside a card payment of "10.00" gives 7.50.
base::Decimal VoidTarget::CashToReturn() const {
  base::Decimal sum;
  for (const auto& p : Payments) {
    if (!p.Paid || p.Method != kClassCash) continue;
    auto d = base::Decimal::Parse(p.Amount);
    if (d.ok()) sum += *d;
  }
  return sum;
}

// Case and surrounding whitespace are ignored, so " Refunded " counts as closed. Any status other
// than these two words counts as open.
bool VoidTarget::IsClosed() const {
  std::string s = base::ToLowerASCII(base::TrimASCIISpace(Status));
  return s == "refunded" || s == "cancelled";
}

// The zero time has a fixed text of its own, which unmarshalVoidTarget compares against to leave
// CreatedAt unset. Change the two together.
std::string targetTime(base::Time t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339(t, base::TimeFraction::kTrimmed);
}

// The key spellings, mixed case included, are the ones unmarshalVoidTarget looks up; a key renamed
// on one side is silently taken as absent on the other.
std::string marshalVoidTarget(const VoidTarget& t) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("analytics_actor").BeginObject();
  w.Key("user_id").String(t.AnalyticsActor.UserID);
  w.Key("store_id").String(t.AnalyticsActor.StoreID);
  w.Key("org_id").String(t.AnalyticsActor.OrgID);
  w.Key("session_id").String(t.AnalyticsActor.SessionID);
  w.EndObject();
  w.Key("OrderID").String(t.OrderID);
  w.Key("OrderNumber").String(t.OrderNumber);
  w.Key("OfflineKey").String(t.OfflineKey);
  w.Key("StationRef").String(t.StationRef);
  w.Key("CreatedByID").String(t.CreatedByID);
  w.Key("CreatedByEmail").String(t.CreatedByEmail);
  w.Key("CreatedAt");
  writeTime(w, t.CreatedAt);
  w.Key("Status").String(t.Status);
  w.Key("Total").String(t.Total);
  w.Key("Currency").String(t.Currency);
  w.Key("Items");
  // An empty list is written as null, not []. The reader skips whatever is not an array, so it
  // comes back as an empty list.
  if (t.Items.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& it : t.Items) {
      w.BeginObject().Key("name").String(it.Name).Key("quantity").String(it.Quantity);
      // Optional item fields are left out when empty, and a field absent on reading stays empty,
      // so the round trip keeps them.
      if (!it.UnitPrice.empty()) w.Key("unit_price").String(it.UnitPrice);
      if (!it.Total.empty()) w.Key("total").String(it.Total);
      if (!it.ProductID.empty()) w.Key("product_id").String(it.ProductID);
      if (!it.StationID.empty()) w.Key("station_id").String(it.StationID);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("Payments");
  if (t.Payments.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : t.Payments) {
      w.BeginObject()
          .Key("id")
          .String(p.ID)
          .Key("method")
          .String(p.Method)
          .Key("name")
          .String(p.Name)
          .Key("amount")
          .String(p.Amount)
          .Key("paid")
          .Bool(p.Paid)
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("Marketplace").Bool(t.Marketplace);
  w.Key("PosPayBound").Bool(t.PosPayBound);
  w.EndObject();
  auto r = w.Finish();
  // If the writer reports an error the result is "{}", which still parses, as a target with no
  // field set.
  return r.ok() ? std::move(r).value() : std::string("{}");
}

// Pass a freshly made target: absent or null keys leave the fields of out as they were, and items
// and payments are appended to its lists. Text that does not parse, or is not an object, fails
// before out is touched. A field of the wrong type does not stop the reading.
base::Status unmarshalVoidTarget(std::string_view json, VoidTarget* out) {
  auto parsed = base::ParseJSONValue(json);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->IsObject())
    return base::Error("json: cannot unmarshal a non-object into a void target");
  std::optional<base::Error> first;
  // Keeps the first wrong field for the final error; later ones are dropped.
  auto note = [&](std::string_view key) {
    if (!first) first = base::Error(fmt::format("json: wrong type for void target field {}", key));
  };
  auto text = [&](const JSONValue& obj, std::string_view key, std::string* dst) {
    const JSONValue* v = obj.Find(key);
    if (v == nullptr || v->IsNull()) return;
    if (!v->IsString()) return note(key);
    *dst = v->Text();
  };
  auto flag = [&](const JSONValue& obj, std::string_view key, bool* dst) {
    const JSONValue* v = obj.Find(key);
    if (v == nullptr || v->IsNull()) return;
    if (!v->IsBool()) return note(key);
    *dst = v->AsBool();
  };
  const JSONValue& o = *parsed;
  if (const JSONValue* a = o.Find("analytics_actor"); a != nullptr && a->IsObject()) {
    text(*a, "user_id", &out->AnalyticsActor.UserID);
    text(*a, "store_id", &out->AnalyticsActor.StoreID);
    text(*a, "org_id", &out->AnalyticsActor.OrgID);
    text(*a, "session_id", &out->AnalyticsActor.SessionID);
  }
  text(o, "OrderID", &out->OrderID);
  text(o, "OrderNumber", &out->OrderNumber);
  text(o, "OfflineKey", &out->OfflineKey);
  text(o, "StationRef", &out->StationRef);
  text(o, "CreatedByID", &out->CreatedByID);
  text(o, "CreatedByEmail", &out->CreatedByEmail);
  std::string created;
  text(o, "CreatedAt", &created);
  // An empty or zero time leaves CreatedAt alone. Text that does not parse is noted like a wrong
  // type.
  if (!created.empty() && created != "0001-01-01T00:00:00Z") {
    auto t = base::ParseRFC3339(created);
    if (t.ok()) {
      out->CreatedAt = *t;
    } else {
      note("CreatedAt");
    }
  }
  text(o, "Status", &out->Status);
  text(o, "Total", &out->Total);
  text(o, "Currency", &out->Currency);
  // A list that is not an array, and entries that are not objects, are passed over without being
  // noted as errors.
  if (const JSONValue* items = o.Find("Items"); items != nullptr && items->IsArray()) {
    for (const auto& e : items->Items()) {
      if (!e.IsObject()) continue;
      VoidItem it;
      text(e, "name", &it.Name);
      text(e, "quantity", &it.Quantity);
      text(e, "unit_price", &it.UnitPrice);
      text(e, "total", &it.Total);
      text(e, "product_id", &it.ProductID);
      text(e, "station_id", &it.StationID);
      out->Items.push_back(std::move(it));
    }
  }
  if (const JSONValue* pays = o.Find("Payments"); pays != nullptr && pays->IsArray()) {
    for (const auto& e : pays->Items()) {
      if (!e.IsObject()) continue;
      VoidPayment p;
      text(e, "id", &p.ID);
      text(e, "method", &p.Method);
      text(e, "name", &p.Name);
      text(e, "amount", &p.Amount);
      flag(e, "paid", &p.Paid);
      out->Payments.push_back(std::move(p));
    }
  }
  flag(o, "Marketplace", &out->Marketplace);
  flag(o, "PosPayBound", &out->PosPayBound);
  // Even when an error is returned, out already holds each field that could be read, so a caller
  // may still use the partial target.
  if (first) return *first;
  return {};
}

// The email is lower-cased so that its spelling does not split one actor into two keys. The bar
// stays when a part is empty: id 7 without an email gives "7|".
std::string VoidActor::key() const { return ID + "|" + base::ToLowerASCII(Email); }

std::string ClassifyPaymentMethod(std::string_view code, std::string_view name) {
  // The name is consulted only when the code holds no words at all. An empty code with the name
  // "Visa Card" gives card, while the code "custom_1" gives the words "custom" and "1", matches no
  // rule and ends as other, even if the name is "Cash".
  for (std::string_view text : {code, name}) {
    auto w = words(text);
    if (w.empty()) continue;
    if (auto cls = classifyWords(w)) return *cls;
    // A code with words decides alone.
    break;
  }
  return std::string(kClassOther);
}

// Matches any part of the role, ignoring case, so "store_manager" and "Co-Owner" both qualify.
bool isManagerTier(std::string_view role) {
  std::string r = base::ToLowerASCII(role);
  return r.find("owner") != std::string::npos || r.find("manager") != std::string::npos ||
         r.find("admin") != std::string::npos;
}

namespace {

// Ids decide whenever both sides have one, even if the emails would say otherwise; emails are
// compared only when an id is missing. Online targets built here carry a creator id and offline
// ones an email. With no pair to compare, the sale counts as someone else's.
bool sameActor(const VoidPolicyInput& in) {
  if (!in.ActorID.empty() && !in.Target.CreatedByID.empty()) {
    return base::TrimASCIISpace(in.ActorID) == base::TrimASCIISpace(in.Target.CreatedByID);
  }
  if (!in.ActorEmail.empty() && !in.Target.CreatedByEmail.empty()) {
    return base::EqualFoldASCII(base::TrimASCIISpace(in.ActorEmail),
                                base::TrimASCIISpace(in.Target.CreatedByEmail));
  }
  return false;
}

// Missing knowledge counts against the cashier: no creation time or an unknown shift gives false.
// A known opening time is an inclusive lower bound. Without one, the sale must fall on today's
// calendar day, so a sale at 23:30 is out of the shift at 00:10.
bool inCurrentShift(const VoidPolicyInput& in) {
  if (in.Target.CreatedAt == kZeroTime) return false;
  if (in.ShiftUnknown) return false;
  if (in.ShiftOpenedAt != kZeroTime) return in.Target.CreatedAt >= in.ShiftOpenedAt;
  const date::time_zone* zone = in.Location != nullptr ? in.Location : storetime::Location();
  auto day = [&](base::Time t) {
    // The day is cut in local time, since the UTC day turns at another hour: 23:30 UTC is already
    // the next day in a zone two hours ahead.
    auto local = date::make_zoned(zone, t).get_local_time();
    return std::chrono::floor<std::chrono::days>(local);
  };
  return day(in.Target.CreatedAt) == day(in.Now);
}

}  // namespace

// Each failed test adds a reason to show, and Self holds only when there are none. A manager
// voiding another cashier's cash sale gets one reason, Self false and ManagerDirect true; if it is
// also a marketplace order, ManagerDirect is false. The reasons stay filled in for managers too.
VoidPolicyResult EvaluateVoidPolicy(const VoidPolicyInput& in) {
  VoidPolicyResult r;
  if (!sameActor(in)) r.Reasons.emplace_back("Another cashier rang this sale");
  if (!inCurrentShift(in)) r.Reasons.emplace_back("The sale is not from your current shift");
  for (const auto& p : in.Target.PaidPayments()) {
    if (p.Method != kClassCash) {
      r.Reasons.push_back("It was paid by " + paymentClassLabel(p.Method));
      // One reason covers all non-cash payments and names the first: card followed by wallet reads
      // "It was paid by card".
      break;
    }
  }
  if (in.StationSent) r.Reasons.emplace_back("It was already sent to a station");
  if (in.Target.PosPayBound) r.Reasons.emplace_back("It was paid in the app");
  if (in.Target.Marketplace) r.Reasons.emplace_back("It is a marketplace order");
  r.Self = r.Reasons.empty();
  r.ManagerDirect = !r.Self && isManagerTier(in.ActorRole) && !in.Target.Marketplace;
  return r;
}

// Cash is summed into one line because it is handed back in one go, while other payments get a
// line each. Paid cash of "5.00" and "3.00" with a card payment of "10.00" gives the cancel line,
// one line for 8.00 cash and one refund line for the card.
std::vector<std::string> VoidPreview(std::string_view currency, const VoidTarget& t) {
  std::vector<std::string> lines;
  std::string number = trimmed(t.OrderNumber);
  lines.push_back(number.empty() ? "This will cancel the order."
                                 : "This will cancel order " + number + ".");
  base::Decimal cash = t.CashToReturn();
  if (cash.Sign() > 0) {
    lines.push_back("Return " + base::FormatMoney(cash.StringFixed(2), currency) + " cash.");
  }
  // Cash payments match no branch below, as the total above already covers them.
  for (const auto& p : t.PaidPayments()) {
    std::string money = base::FormatMoneyFixed(p.Amount, currency);
    if (p.Method == kClassCard || p.Method == kClassTransfer) {
      lines.push_back("Refund " + money + " to the customer's " + paymentClassLabel(p.Method) +
                      ".");
    } else if (p.Method == kClassWallet || p.Method == kClassStoreCredit) {
      lines.push_back(money + " goes back to the customer's " + paymentClassLabel(p.Method) + ".");
    } else if (p.Method == kClassOther) {
      lines.push_back("Refund " + money + " (" + p.Name + ").");
    }
  }
  return lines;
}

// Makes a key match literally in a LIKE pattern: "A_1%" becomes "A\_1\%". The backslash is escaped
// too, because the query in LocalStationSent declares it as the ESCAPE character.
std::string likeEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Looks for a trace of the sale in the print activity and then in the receipt jobs, under each
// reference the target has. A failed query answers true, so an error is not mistaken for "not
// sent". With no reference or no database there is nothing to ask, and the answer is false.
bool LocalStationSent(const base::Context& ctx, store::Store* db, const VoidTarget& t) {
  std::vector<std::string> keys;
  for (const std::string* k : {&t.OrderID, &t.OrderNumber, &t.StationRef}) {
    if (!blank(*k)) keys.push_back(*k);
  }
  // An offline target's StationRef already has this form; the duplicate merely repeats a lookup.
  if (!t.OfflineKey.empty()) keys.push_back("client:" + t.OfflineKey);
  if (keys.empty() || db == nullptr) return false;

  std::string marks;
  std::vector<store::Value> args;
  for (const auto& k : keys) {
    // One placeholder per key, in step with args: three keys give "?, ?, ?".
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(k);
  }
  int64_t n = 0;
  const std::string activity =
      "SELECT COUNT(*) FROM print_activity WHERE kind IN ('station_ticket', "
      "'station_expectation') AND order_id IN (" +
      marks + ")";
  auto st = db->QueryRowArgs(ctx, activity, args).Scan(n);
  if (!st.ok() || n > 0) return true;
  // A payload that is not JSON is not a station ticket, rather than a failed query.
  constexpr std::string_view kJobs =
      "SELECT COUNT(*) FROM receipt_jobs WHERE CASE WHEN json_valid(payload) THEN "
      "json_extract(payload, '$.is_station_ticket') END = 1 AND idempotency_key LIKE ? ESCAPE '\\'";
  for (const auto& k : keys) {
    n = 0;
    // The dashes around the key keep it from matching inside a longer one: "101" is found in
    // "x-101-station-2" but not in "x-1101-station-2".
    st = db->QueryRow(ctx, kJobs, "%-" + likeEscape(k) + "-station-%").Scan(n);
    if (!st.ok() || n > 0) return true;
  }
  return false;
}

// Text that cannot be read gives kZeroTime, which inCurrentShift takes as not belonging to the
// shift.
base::Time parseOrderTime(std::string_view text) {
  std::string_view s = base::TrimASCIISpace(text);
  if (s.empty()) return kZeroTime;
  if (auto t = base::ParseRFC3339(s); t.ok()) return *t;
  // No zone: read as UTC, with up to six fraction digits.
  std::string_view frac;
  std::string_view main = s;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    main = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 6 ||
        !std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return kZeroTime;
    }
  }
  // 19 is the length of YYYY-MM-DDTHH:MM:SS. The fraction was cut off beforehand so that this
  // check holds with or without one; it is then put back and "Z" added, so a time ending in ".25"
  // is parsed as ".25Z".
  if (main.size() != 19) return kZeroTime;
  std::string withZone = std::string(main) + (frac.empty() ? "" : "." + std::string(frac)) + "Z";
  if (auto t = base::ParseRFC3339(withZone); t.ok()) return *t;
  return kZeroTime;
}

// Ids are compared as text, so id must be in plain integer form. No match gives an empty code,
// which makes ClassifyPaymentMethod go by the name.
std::string methodCode(const std::vector<PaymentMethod>& methods, std::string_view id) {
  for (const auto& m : methods) {
    if (std::to_string(m.ID) == id) return m.Code();
  }
  return "";
}

// Best effort: with no database, a failed query or an unreadable row, the names are simply absent
// from the map, and the caller shows a placeholder.
std::map<std::string, std::string> productNames(const base::Context& ctx, store::Store* db,
                                                const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (db == nullptr || ids.empty()) return out;
  std::string marks;
  std::vector<store::Value> args;
  for (const auto& id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = db->QueryArgs(
      ctx, "SELECT product_id, name FROM checkout_products WHERE product_id IN (" + marks + ")",
      args);
  if (!rows.ok()) return out;
  while (rows->Next()) {
    std::string id;
    std::optional<std::string> name;
    if (!rows->Scan(id, name).ok()) continue;
    // A null name is stored as empty text, which the caller treats like a missing one.
    out[id] = name.value_or("");
  }
  rows->Close();
  return out;
}

// OfflineKey, CreatedByEmail, PosPayBound and AnalyticsActor are not filled from the detail and
// keep their defaults.
VoidTarget VoidTargetFromDetail(const OrderDetail& d, const std::vector<PaymentMethod>& methods,
                                std::string_view fallbackCurrency) {
  VoidTarget t;
  t.OrderID = d.ID;
  t.OrderNumber = d.OrderNumber;
  t.Status = d.Status;
  t.Total = d.Total;
  t.CreatedAt = parseOrderTime(d.CreatedAt);
  if (!blank(d.Currency)) {
    t.Currency = d.Currency;
  } else if (!blank(fallbackCurrency)) {
    t.Currency = std::string(fallbackCurrency);
  }
  t.Marketplace = d.IsMarketplace();
  // The "client:" prefix matches the form LocalStationSent gives an offline key, so both kinds of
  // target are looked up alike.
  if (!d.ClientRequestID.empty()) t.StationRef = "client:" + d.ClientRequestID;
  // Id 0 is taken as no creator. CreatedByID then stays empty, and sameActor cannot match on ids.
  if (d.CreatedBy && d.CreatedBy->ID != 0) t.CreatedByID = std::to_string(d.CreatedBy->ID);
  for (const auto& line : d.Items()) {
    VoidItem it;
    it.Name = line.Product ? line.Product->Name : "Unknown";
    it.Quantity = line.QtyDisplay();
    it.UnitPrice = line.UnitPrice();
    it.Total = line.Subtotal;
    if (line.Product && !line.Product->ID.empty()) it.ProductID = idText(line.Product->ID);
    t.Items.push_back(std::move(it));
  }
  for (const auto& p : d.Payments) {
    VoidPayment vp;
    vp.ID = idText(p.ID);
    std::string methodID = p.PaymentMethod ? idText(p.PaymentMethod->ID) : "";
    std::string name = p.PaymentMethod ? p.PaymentMethod->Name : "Unknown";
    // The method list supplies the code, which takes precedence over the name. A payment without a
    // method has an empty code and the name "Unknown", and so is classed as other.
    vp.Method = ClassifyPaymentMethod(methodCode(methods, methodID), name);
    vp.Name = name;
    vp.Amount = p.Amount;
    vp.Paid = base::EqualFoldASCII(p.Status, "paid");
    t.Payments.push_back(std::move(vp));
  }
  return t;
}

// Works from the stored request body plus the queue's own fields. A body that cannot be parsed
// still gives a target with its key, local number and time, but without items or payments and with
// a zero total.
VoidTarget VoidTargetFromOffline(const base::Context& ctx, store::Store* db,
                                 const offline::OfflineOrder& o,
                                 const std::vector<PaymentMethod>& methods,
                                 std::string_view storeCurrency) {
  struct CartLine {
    std::string productID, quantity, itemPrice;
  };
  struct Leg {
    std::optional<int64_t> methodID;
    std::string amount;
  };
  std::vector<CartLine> cart;
  std::vector<Leg> legs;
  std::string bodyKey, cashierEmail;
  // Lenient: whatever does not read stays empty.
  if (auto body = base::ParseJSONValue(o.Payload); body.ok() && body->IsObject()) {
    if (const JSONValue* items = body->Find("cart_items"); items != nullptr) {
      for (const auto& e : items->Items()) {
        cart.push_back({textOf(e.Find("product_id")), textOf(e.Find("quantity")),
                        textOf(e.Find("item_price"))});
      }
    }
    if (const JSONValue* pay = body->Find("payment"); pay != nullptr) {
      if (const JSONValue* pms = pay->Find("payment_methods"); pms != nullptr) {
        for (const auto& e : pms->Items()) {
          Leg l;
          // An id that is missing or not a number leaves methodID unset, but the leg is kept so
          // that its amount still counts.
          if (const JSONValue* id = e.Find("payment_method_id"); id != nullptr && id->IsNumber()) {
            if (auto n = base::FlexInt64(*id); n.ok()) l.methodID = *n;
          }
          l.amount = textOf(e.Find("amount"));
          legs.push_back(std::move(l));
        }
      }
    }
    bodyKey = textOf(body->Find("idempotency_key"));
    cashierEmail = textOf(body->Find("acting_cashier_email"));
  }

  VoidTarget t;
  // The queue's own key takes precedence over the one in the body.
  if (!blank(o.IdempotencyKey)) {
    t.OfflineKey = o.IdempotencyKey;
  } else if (!blank(bodyKey)) {
    t.OfflineKey = bodyKey;
  }
  t.StationRef = "client:" + t.OfflineKey;
  t.OrderNumber = o.LocalRef;
  t.CreatedByEmail = cashierEmail;
  t.CreatedAt = o.CreatedAt;
  t.Currency = std::string(storeCurrency);
  // Once synced, the server's order id is taken, and its number replaces the local one if there is
  // one; otherwise the local reference stays as the number.
  if (o.Status == "synced" && o.SyncedOrderID) {
    t.OrderID = *o.SyncedOrderID;
    if (o.SyncedOrderNumber && !o.SyncedOrderNumber->empty()) t.OrderNumber = *o.SyncedOrderNumber;
  }
  std::vector<std::string> ids;
  ids.reserve(cart.size());
  for (const auto& c : cart) ids.push_back(c.productID);
  // One query fetches the names for the whole cart.
  auto names = productNames(ctx, db, ids);
  for (const auto& c : cart) {
    VoidItem it;
    auto n = names.find(c.productID);
    it.Name = n != names.end() && !n->second.empty() ? n->second : "Item";
    it.Quantity = blank(c.quantity) ? "1" : c.quantity;
    it.UnitPrice = c.itemPrice;
    it.ProductID = c.productID;
    auto price = base::Decimal::Parse(c.itemPrice);
    auto qty = base::Decimal::Parse(it.Quantity);
    // A unit price of "2.50" and a quantity of "3" give "7.50"; a blank quantity was already read
    // as "1". If either does not parse, Total stays empty and marshalVoidTarget leaves it out.
    if (price.ok() && qty.ok()) it.Total = (*price * *qty).StringFixed(2);
    t.Items.push_back(std::move(it));
  }
  // The total is the sum of the payment legs, not of the cart lines: "4.00" and "6.00" give
  // "10.00". Amounts that do not parse are left out of it.
  base::Decimal total;
  for (size_t i = 0; i < legs.size(); ++i) {
    const auto& l = legs[i];
    VoidPayment p;
    // The legs have no server id yet, so their position gives one that is unique within the order:
    // "local-0", "local-1".
    p.ID = "local-" + std::to_string(i);
    const PaymentMethod* cached = nullptr;
    if (l.methodID) {
      for (const auto& m : methods) {
        if (m.ID == *l.methodID) {
          cached = &m;
          break;
        }
      }
    }
    std::string cachedName = cached != nullptr ? cached->Name : "";
    p.Name = blank(cachedName) ? "Payment" : cachedName;
    std::string idStr = l.methodID ? std::to_string(*l.methodID) : "0";
    // A method id not found in the list gives neither code nor name, so the leg is classed as
    // other. As it is also marked paid, EvaluateVoidPolicy then counts the sale as not paid in
    // cash.
    p.Method = ClassifyPaymentMethod(methodCode(methods, idStr), cachedName);
    p.Amount = l.amount;
    p.Paid = true;
    if (auto a = base::Decimal::Parse(l.amount); a.ok()) total += *a;
    t.Payments.push_back(std::move(p));
  }
  t.Total = total.StringFixed(2);
  return t;
}

}  // namespace viza::checkout::voids
