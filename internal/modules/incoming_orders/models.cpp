/*
 * Turns parsed JSON for online orders into plain structs, answers display and timing questions
 * about them, and writes entries and line items back out as JSON. Text, integer and boolean fields
 * go through strict readers whose failure ends the whole decode, while FlexString, FlexQty and
 * nested objects fall back to an empty or unset value. DecodeDetail runs DecodeEntry on the same
 * object first and then adds the detail-only keys, so a list row and a full order share one
 * reading of the common fields. Times stay as text in the structs and are parsed on each question,
 * with the current time passed in by the caller.
 */
#include "internal/modules/incoming_orders/models.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/text/plaintext.h"

namespace viza::incoming_orders {

namespace wire = base::wire;
namespace {

using base::JSONValue;
using Kind = JSONValue::Kind;
using wire::ReadBool;
using wire::ReadInt;
using wire::ReadString;
using wire::TypeError;

// Shared by NeedsAcknowledgement and AcknowledgeBy, which must use the same span so that the
// deadline reported is the moment the need ends.
constexpr std::chrono::hours kRecentSpan{12};

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Gives a default value when the key is missing or holds another kind. Detail, Notes and ActorName
// later look keys up in such values without checking the kind again.
JSONValue ReadObject(const JSONValue& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  if (v == nullptr || !v->IsObject()) return {};
  return *v;
}

// Both members are read leniently, so an unread count of 3 or "3" gives 3 and an unreadable one
// gives 0. A value that is not an object leaves the output as it was.
void DecodeThreadRef(const JSONValue& v, ThreadRef& out) {
  if (!v.IsObject()) return;
  out.ChannelID = FlexString::Decode(v.Find("channel_id")).text;
  out.UnreadCount = FlexQty::Decode(v.Find("unread_count")).Int();
}

base::Result<FulfillmentEvent> DecodeFulfillmentEvent(const JSONValue& v) {
  FulfillmentEvent e;
  // A value that is not an object gives a blank event rather than an error, so one odd history
  // item does not fail the order.
  if (!v.IsObject()) return e;
  BASE_TRY(ReadString(v, "status", e.Status));
  BASE_TRY(ReadString(v, "created_at", e.CreatedAt));
  e.DataDetail = ReadObject(v, "data_detail");
  e.ActionBy = ReadObject(v, "action_by");
  return e;
}

// A missing or null list reads as empty, but any other kind that is not an array is an error. One
// bad item fails the whole list.
base::Result<std::vector<LineItem>> DecodeLines(const JSONValue& o, std::string_view key) {
  std::vector<LineItem> out;
  const JSONValue* v = o.Find(key);
  if (v == nullptr || v->IsNull()) return out;
  if (!v->IsArray()) return TypeError(key, *v, "array");
  out.reserve(v->Items().size());
  for (const JSONValue& item : v->Items()) {
    BASE_ASSIGN_OR_RETURN(LineItem line, DecodeLineItem(item));
    out.push_back(std::move(line));
  }
  return out;
}

// The shortest decimal text of a number literal, for labels: 3.0 → 3.
std::string NumberText(const std::string& literal) {
  auto d = base::Decimal::Parse(literal);
  // A literal that does not parse as a decimal is still shown as written rather than dropped.
  if (!d.ok()) return literal;
  return d->StringTrimmed();
}

}  // namespace

FlexString FlexString::Decode(const JSONValue* v) {
  if (v == nullptr || v->IsNull()) return {};
  if (v->IsString()) return {v->Text()};
  // Raw JSON text keeps a number's digits as sent, so a total of 12.50 becomes "12.50" and not
  // "12.5". A boolean, array or object also ends up as its JSON text.
  return {v->Raw()};
}

// Takes a bare number or one still in its JSON quotes. Blank, null or unparsable text gives an
// unset quantity, which differs from a set zero.
FlexQty FlexQty::DecodeRaw(std::string_view raw) {
  FlexQty q;
  std::string_view s = TrimBlank(raw);
  if (s.empty() || s == "null") return q;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    // Trimmed a second time because blanks can sit inside the quotes: the quoted text " 2.5 "
    // becomes 2.5.
    s = TrimBlank(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return q;
  auto d = base::Decimal::Parse(s);
  if (!d.ok()) return q;
  q.d = std::move(*d);
  q.isSet = true;
  return q;
}

FlexQty FlexQty::Decode(const JSONValue* v) {
  if (v == nullptr || v->IsNull()) return {};
  // A string's decoded text and a number's literal read alike.
  if (v->IsString() || v->IsNumber()) return DecodeRaw(v->Text());
  return {};
}

// Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. Unset gives 0, so a caller
// that must tell unset from zero has to look at isSet.
int64_t FlexQty::Int() const {
  if (!isSet) return 0;
  // Past int64 the integer part is not meaningful here; give 0.
  return d.Round(0, base::RoundingMode::kTruncate).ToMinorUnits(0).value_or(0);
}

// An unset quantity shows as "1", although Int gives 0 and EncodeFlexQty writes null for the same
// value. Use this for labels, not for arithmetic.
std::string FlexQty::Display() const {
  if (!isSet) return "1";
  return d.StringTrimmed();
}

// A missing or unreadable creation time counts as recent, so such an order does not drop out of
// NeedsAcknowledgement by age. A creation time ahead of now gives a negative age and is recent
// too.
bool IncomingOrderEntry::isRecent(std::chrono::nanoseconds span, base::Time now) const {
  if (CreatedAt.empty()) return true;
  auto t = base::ParseRFC3339(CreatedAt);
  if (!t.ok()) return true;
  // The bound is strict: with a 12 hour span, an order created at 08:00 is recent at 19:59 and no
  // longer at 20:00.
  return now - *t < span;
}

bool IncomingOrderEntry::NeedsAcknowledgement(base::Time now) const {
  return Capabilities.CanAcknowledge && isRecent(kRecentSpan, now);
}

// Gives the first instant at which isRecent turns false for kRecentSpan. No value means there is
// no moment to wait for, either because acknowledging is not allowed or because the order stays
// recent.
std::optional<base::Time> IncomingOrderEntry::AcknowledgeBy() const {
  if (!Capabilities.CanAcknowledge || CreatedAt.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(CreatedAt);
  if (!t.ok()) return std::nullopt;
  return *t + kRecentSpan;
}

// An unresolved order needs action whatever its age; the time limit applies just to the
// acknowledgement case.
bool IncomingOrderEntry::NeedsAction(base::Time now) const {
  if (Capabilities.IsUnresolved) return true;
  return NeedsAcknowledgement(now);
}

// The flag tells whether the creation time could be read, which keeps an unknown wait apart from a
// true wait of zero.
std::pair<std::chrono::nanoseconds, bool> IncomingOrderEntry::WaitedForAt(base::Time t) const {
  if (CreatedAt.empty()) return {std::chrono::nanoseconds{0}, false};
  auto c = base::ParseRFC3339(CreatedAt);
  if (!c.ok()) return {std::chrono::nanoseconds{0}, false};
  auto d = t - *c;
  // Clocks can disagree: created at 10:05 and asked at 10:00 gives minus five minutes, reported as
  // zero with the flag still true.
  if (d < std::chrono::nanoseconds{0}) d = std::chrono::nanoseconds{0};
  return {d, true};
}

// A scheduled link rules this out even on the two listed channels, and the channel names must
// match exactly, case included.
bool IncomingOrderEntry::PaidUpfront() const {
  return !ScheduledCommerce.has_value() && (Channel == "marketplace" || Channel == "chowdeck");
}

// 99 shows as "99" and 100 as "99+". A thread with nothing unread still gives "0", so use
// HasUnread to decide whether to show a badge.
std::string IncomingOrderEntry::UnreadBadgeLabel() const {
  if (!ThreadRef.has_value()) return "";
  if (ThreadRef->UnreadCount >= 100) return "99+";
  return std::to_string(ThreadRef->UnreadCount);
}

std::string FulfillmentEvent::Detail(std::string_view key) const {
  const JSONValue* v = DataDetail.Find(key);
  if (v == nullptr || v->IsNull()) return "";
  switch (v->kind()) {
    case Kind::kString:
      return v->Text();
    case Kind::kNumber:
      return NumberText(v->Text());
    case Kind::kBool:
      return v->AsBool() ? "true" : "false";
    default:
      // Arrays and objects have no short form, so their JSON text is returned.
      return v->Raw();
  }
}

std::vector<LineItem> IncomingOrderDetail::DisplayItems() const {
  // The summary is used when there are no full items at all. The choice comes before removed lines
  // are dropped, so an order whose items were all removed gives an empty list and not the summary.
  const std::vector<LineItem>& from = Items.empty() ? ItemSummary : Items;
  std::vector<LineItem> out;
  for (const LineItem& l : from) {
    if (!l.IsRemoved) out.push_back(l);
  }
  return out;
}

std::string IncomingOrderDetail::Notes() const {
  const JSONValue* v = ChannelDetail.Find("notes");
  // Notes of any other kind are ignored rather than shown as JSON text.
  if (v == nullptr || !v->IsString()) return "";
  return text::PlainText(v->Text());
}

// Works from the part after the last dot, so the prefix does not matter: "order.paid" gives
// "Payment received". A part with no fixed label is made readable, as "order.out_for_delivery"
// becomes "Out for delivery".
std::string TimelineEvent::Label() const {
  auto dot = EventType.rfind('.');
  std::string part = dot == std::string::npos ? EventType : EventType.substr(dot + 1);
  // Covers a type that ends in a dot, and ensures that part[0] below refers to a real character.
  if (part.empty()) return EventType;
  static const std::pair<const char*, const char*> kLabels[] = {
      {"paid", "Payment received"},     {"created", "Order placed"},
      {"expired", "Expired"},           {"accepted", "Accepted"},
      {"rejected", "Rejected"},         {"cancelled", "Cancelled"},
      {"acknowledged", "Acknowledged"}, {"modification_proposed", "Change proposed"},
  };
  for (const auto& [k, label] : kLabels) {
    if (part == k) return label;
  }
  for (char& c : part) {
    if (c == '_') c = ' ';
  }
  if (part[0] >= 'a' && part[0] <= 'z') part[0] = static_cast<char>(part[0] - 'a' + 'A');
  return part;
}

// Each suffix includes its dot, so "order.rejected" matches while a bare "rejected" does not,
// although Label treats both alike.
bool TimelineEvent::IsTerminal() const {
  for (std::string_view suffix : {".rejected", ".cancelled", ".expired"}) {
    // The length check must come first, since the subtraction is unsigned and would wrap for a
    // type shorter than the suffix.
    if (EventType.size() >= suffix.size() &&
        std::string_view(EventType).substr(EventType.size() - suffix.size()) == suffix) {
      return true;
    }
  }
  return false;
}

std::string TimelineEvent::ActorName() const {
  // Order is preference: the first non-empty string wins, and the email address is the last
  // resort.
  for (std::string_view key : {"name", "display_name", "full_name", "email"}) {
    const JSONValue* v = CreatedBy.Find(key);
    if (v != nullptr && v->IsString() && !v->Text().empty()) return v->Text();
  }
  return "";
}

base::Result<IncomingOrderEntry> DecodeEntry(const JSONValue& v) {
  IncomingOrderEntry e;
  if (!v.IsObject())
    return base::Error(fmt::format("decode entry: expected object, got {}", base::JSONKindName(v)));
  // A value that is not an object leaves the link absent, which PaidUpfront and EncodeEntry both
  // depend on.
  if (const JSONValue* s = v.Find("scheduled_commerce"); s != nullptr && s->IsObject()) {
    ScheduledLink l;
    BASE_TRY(ReadString(*s, "occurrence_id", l.OccurrenceID));
    BASE_TRY(ReadString(*s, "service_kind", l.ServiceKind));
    BASE_TRY(ReadInt(*s, "version", l.Version));
    BASE_TRY(ReadString(*s, "execution_status", l.ExecutionStatus));
    BASE_TRY(ReadString(*s, "received_at", l.ReceivedAt));
    e.ScheduledCommerce = std::move(l);
  }
  BASE_TRY(ReadString(v, "id", e.ID));
  BASE_TRY(ReadString(v, "reference", e.Reference));
  BASE_TRY(ReadString(v, "channel", e.Channel));
  BASE_TRY(ReadString(v, "status", e.Status));
  BASE_TRY(ReadString(v, "customer_name", e.CustomerName));
  e.CustomerPhone = FlexString::Decode(v.Find("customer_phone"));
  BASE_TRY(ReadInt(v, "item_count", e.ItemCount));
  e.Total = FlexString::Decode(v.Find("total"));
  BASE_TRY(ReadString(v, "currency", e.Currency));
  BASE_TRY(ReadString(v, "time_since_placed", e.TimeSincePlaced));
  BASE_TRY(ReadBool(v, "requires_acceptance", e.RequiresAcceptance));
  if (const JSONValue* c = v.Find("capabilities"); c != nullptr && c->IsObject()) {
    auto& k = e.Capabilities;
    BASE_TRY(ReadBool(*c, "can_resolve_stock_conflict", k.CanResolveStockConflict));
    BASE_TRY(ReadBool(*c, "is_unresolved", k.IsUnresolved));
    BASE_TRY(ReadBool(*c, "can_accept", k.CanAccept));
    BASE_TRY(ReadBool(*c, "can_reject", k.CanReject));
    BASE_TRY(ReadBool(*c, "can_modify", k.CanModify));
    BASE_TRY(ReadBool(*c, "can_acknowledge", k.CanAcknowledge));
    BASE_TRY(ReadBool(*c, "can_progress_fulfillment", k.CanProgressFulfillment));
  }
  e.FulfillmentMethod = FlexString::Decode(v.Find("fulfillment_method"));
  e.OrderStatus = FlexString::Decode(v.Find("order_status"));
  BASE_TRY(ReadInt(v, "sibling_store_count", e.SiblingStoreCount));
  BASE_TRY(ReadString(v, "expires_at", e.ExpiresAt));
  BASE_TRY(ReadString(v, "acknowledged_at", e.AcknowledgedAt));
  BASE_TRY(ReadString(v, "created_at", e.CreatedAt));
  // Any value but null makes the thread present. If it is not an object the reference stays blank,
  // and HasThread then answers false because the channel id is empty.
  if (const JSONValue* t = v.Find("thread_ref"); t != nullptr && !t->IsNull()) {
    ThreadRef ref;
    DecodeThreadRef(*t, ref);
    e.ThreadRef = std::move(ref);
  }
  return e;
}

base::Result<LineItem> DecodeLineItem(const JSONValue& v) {
  LineItem l;
  if (!v.IsObject())
    return base::Error(fmt::format("decode line: expected object, got {}", base::JSONKindName(v)));
  BASE_TRY(ReadString(v, "name", l.Name));
  l.Price = FlexString::Decode(v.Find("price"));
  l.LineTotal = FlexString::Decode(v.Find("line_total"));
  BASE_TRY(ReadBool(v, "is_removed", l.IsRemoved));
  // Keys are tried in order and the first readable one wins. A null modified_quantity with a qty
  // of "2" gives 2, but a modified_quantity of 0 counts as set and beats a qty of 3.
  for (std::string_view key : {"modified_quantity", "qty", "quantity"}) {
    FlexQty q = FlexQty::Decode(v.Find(key));
    if (q.isSet) {
      l.Quantity = std::move(q);
      break;
    }
  }
  return l;
}

// A plain string serves as both value and label. An object replaces the whole option, even with
// blanks when its members are missing or not strings.
void DecodeFulfillmentAction(const JSONValue& v, FulfillmentActionOption& opt) {
  if (v.IsString()) {
    opt.Value = v.Text();
    opt.Label = v.Text();
    return;
  }
  if (!v.IsObject()) return;
  FulfillmentActionOption raw;
  if (const JSONValue* x = v.Find("value"); x != nullptr && x->IsString()) raw.Value = x->Text();
  if (const JSONValue* x = v.Find("label"); x != nullptr && x->IsString()) raw.Label = x->Text();
  // Keeps something to show when an option comes without a label.
  if (raw.Label.empty()) raw.Label = raw.Value;
  opt = std::move(raw);
}

base::Result<IncomingOrderDetail> DecodeDetail(const JSONValue& v) {
  BASE_ASSIGN_OR_RETURN(IncomingOrderEntry entry, DecodeEntry(v));
  IncomingOrderDetail d;
  // Assigns just the base part of the detail; the members added by IncomingOrderDetail are filled
  // below.
  static_cast<IncomingOrderEntry&>(d) = std::move(entry);
  BASE_ASSIGN_OR_RETURN(d.Items, DecodeLines(v, "items"));
  BASE_ASSIGN_OR_RETURN(d.ItemSummary, DecodeLines(v, "item_summary"));
  d.ChannelDetail = ReadObject(v, "channel_detail");
  d.Metadata = ReadObject(v, "metadata");
  if (const JSONValue* s = v.Find("store"); s != nullptr && s->IsObject()) {
    EntryStore st;
    st.ID = FlexString::Decode(s->Find("id"));
    BASE_TRY(ReadString(*s, "name", st.Name));
    d.Store = std::move(st);
  }
  if (const JSONValue* f = v.Find("fulfillment"); f != nullptr && f->IsObject()) {
    incoming_orders::Fulfillment ful;
    if (const JSONValue* s = f->Find("status"); s != nullptr && s->IsObject()) {
      BASE_ASSIGN_OR_RETURN(FulfillmentEvent ev, DecodeFulfillmentEvent(*s));
      ful.Status = std::move(ev);
    }
    if (const JSONValue* h = f->Find("history"); h != nullptr && h->IsArray()) {
      for (const JSONValue& item : h->Items()) {
        BASE_ASSIGN_OR_RETURN(FulfillmentEvent ev, DecodeFulfillmentEvent(item));
        ful.History.push_back(std::move(ev));
      }
    }
    ful.Channel = FlexString::Decode(f->Find("channel"));
    ful.Cost = FlexString::Decode(f->Find("cost"));
    BASE_TRY(ReadString(*f, "date", ful.Date));
    BASE_TRY(ReadString(*f, "time", ful.Time));
    d.Fulfillment = std::move(ful);
  }
  d.ActedOnBy = FlexString::Decode(v.Find("acted_on_by"));
  if (const JSONValue* a = v.Find("available_fulfillment_actions"); a != nullptr && a->IsArray()) {
    for (const JSONValue& item : a->Items()) {
      // Each element adds an option, so one that is neither a string nor an object leaves a blank
      // option in the list.
      FulfillmentActionOption opt;
      DecodeFulfillmentAction(item, opt);
      d.AvailableFulfillmentActions.push_back(std::move(opt));
    }
  }
  BASE_TRY(ReadString(v, "updated_at", d.UpdatedAt));
  return d;
}

base::Result<TimelineEvent> DecodeTimelineEvent(const JSONValue& v) {
  TimelineEvent t;
  // Unlike a fulfillment event, a timeline event that is not an object is an error.
  if (!v.IsObject())
    return base::Error(
        fmt::format("decode timeline event: expected object, got {}", base::JSONKindName(v)));
  BASE_TRY(ReadString(v, "event_type", t.EventType));
  t.EventData = ReadObject(v, "event_data");
  BASE_TRY(ReadString(v, "created_at", t.CreatedAt));
  t.CreatedBy = ReadObject(v, "created_by");
  return t;
}

namespace {

// Writes the key even without a value, so readers see null. A present but empty string is written
// as "" and stays distinct from null.
void OptText(base::JSONWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v.has_value()) {
    w.String(*v);
  } else {
    w.Null();
  }
}

}  // namespace

void EncodeFlexQty(base::JSONWriter& w, const FlexQty& q) {
  if (!q.isSet) {
    w.Null();
    return;
  }
  // Written as a bare number without quotes, which FlexQty::Decode reads back.
  w.Literal(q.d.String());
}

void EncodeEntry(base::JSONWriter& w, const IncomingOrderEntry& e) {
  w.BeginObject();
  w.Key("scheduled_commerce");
  if (e.ScheduledCommerce.has_value()) {
    const ScheduledLink& l = *e.ScheduledCommerce;
    w.BeginObject();
    w.Key("occurrence_id").String(l.OccurrenceID);
    w.Key("service_kind").String(l.ServiceKind);
    w.Key("version").Int(l.Version);
    w.Key("execution_status").String(l.ExecutionStatus);
    OptText(w, "received_at", l.ReceivedAt);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("id").String(e.ID);
  w.Key("reference").String(e.Reference);
  w.Key("channel").String(e.Channel);
  w.Key("status").String(e.Status);
  w.Key("customer_name").String(e.CustomerName);
  w.Key("customer_phone").String(e.CustomerPhone.text);
  w.Key("item_count").Int(e.ItemCount);
  // Written as a string even if it arrived as a number, so 1500 comes out as "1500".
  // FlexString::Decode gives the same text for both forms.
  w.Key("total").String(e.Total.text);
  w.Key("currency").String(e.Currency);
  w.Key("time_since_placed").String(e.TimeSincePlaced);
  w.Key("requires_acceptance").Bool(e.RequiresAcceptance);
  const auto& c = e.Capabilities;
  w.Key("capabilities").BeginObject();
  w.Key("can_resolve_stock_conflict").Bool(c.CanResolveStockConflict);
  w.Key("is_unresolved").Bool(c.IsUnresolved);
  w.Key("can_accept").Bool(c.CanAccept);
  w.Key("can_reject").Bool(c.CanReject);
  w.Key("can_modify").Bool(c.CanModify);
  w.Key("can_acknowledge").Bool(c.CanAcknowledge);
  w.Key("can_progress_fulfillment").Bool(c.CanProgressFulfillment);
  w.EndObject();
  w.Key("fulfillment_method").String(e.FulfillmentMethod.text);
  w.Key("order_status").String(e.OrderStatus.text);
  w.Key("sibling_store_count").Int(e.SiblingStoreCount);
  OptText(w, "expires_at", e.ExpiresAt);
  OptText(w, "acknowledged_at", e.AcknowledgedAt);
  w.Key("created_at").String(e.CreatedAt);
  w.Key("thread_ref");
  if (e.ThreadRef.has_value()) {
    w.BeginObject();
    w.Key("channel_id").String(e.ThreadRef->ChannelID);
    w.Key("unread_count").Int(e.ThreadRef->UnreadCount);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

// The quantity goes out under qty whichever key it was read from, and DecodeLineItem accepts that
// key, so an encoded line can be decoded again.
void EncodeLineItem(base::JSONWriter& w, const LineItem& l) {
  w.BeginObject();
  w.Key("name").String(l.Name);
  w.Key("qty");
  EncodeFlexQty(w, l.Quantity);
  w.Key("price").String(l.Price.text);
  w.Key("line_total").String(l.LineTotal.text);
  w.Key("is_removed").Bool(l.IsRemoved);
  w.EndObject();
}

base::Result<std::string> EncodeEntryJSON(const IncomingOrderEntry& e) {
  base::JSONWriter w;
  EncodeEntry(w, e);
  return w.Finish();
}

}  // namespace viza::incoming_orders
