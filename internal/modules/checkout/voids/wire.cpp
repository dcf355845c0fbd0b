/*
 * Translates void records between JSON and VoidWire, holds the list of void reasons, and builds
 * the bodies of the void requests. Cloud answers pass from the list or envelope parser to
 * ParseVoidWire, which decodes leniently, demands an id and a status, and tidies a few members.
 * The stored form is written by marshalVoidWire and read back strictly by unmarshalVoidWire. Both
 * directions of reading share decodeVoid, whose readers remember the first failure so that it can
 * be checked once at the end.
 */
#include "internal/modules/checkout/voids/wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/writer.h"

namespace viza::checkout::voids {
namespace {

using base::JSONValue;
using Kind = JSONValue::Kind;

// The switch has no default, so a compiler can warn when a kind is added; the return after it
// covers a value outside the enumeration.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// A numeric status, for example, gives "json: cannot unmarshal number into field status of type
// string".
base::Error mismatch(const JSONValue& v, std::string_view key, std::string_view want) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                 kindName(v.kind()), key, want));
}

// Reads members of one object, each once; records the first failure.
class ObjectReader {
 public:
  // Only a reference to the object is kept, so the parsed value must outlive the reader.
  ObjectReader(const JSONValue& obj, bool strict) : obj_(obj), strict_(strict) {}

  // Strict text: a string or null.
  void Text(std::string_view key, std::string* out) {
    // An absent or null member leaves *out as it was, so the defaults of the target struct
    // survive.
    const JSONValue* v = obj_.Find(key);
    if (v == nullptr || v->IsNull() || failed()) return;
    if (!v->IsString()) return fail(mismatch(*v, key, "string"));
    *out = v->Text();
  }
  // Lenient text in the cloud's shape, strict text in the stored form.
  void Lenient(std::string_view key, std::string* out) {
    if (strict_) return Text(key, out);
    // Unlike strict text, a null is not skipped here: wireText turns it into an empty string,
    // which overwrites *out. A number such as 12 arrives as "12".
    const JSONValue* v = obj_.Find(key);
    if (v == nullptr || failed()) return;
    auto t = wireText(*v);
    if (!t.ok()) return fail(t.error());
    *out = std::move(t).value();
  }
  void Bool(std::string_view key, bool* out) {
    // There is no lenient form for flags: the string "true" or the number 1 is a failure in both
    // modes.
    const JSONValue* v = obj_.Find(key);
    if (v == nullptr || v->IsNull() || failed()) return;
    if (!v->IsBool()) return fail(mismatch(*v, key, "bool"));
    *out = v->AsBool();
  }
  // An object or null; nullptr when absent or null.
  const JSONValue* Object(std::string_view key) {
    // A null result can mean absent, null, wrong type or an earlier failure; only failed() tells
    // these apart. The pointer leads into the parsed value and is not owned by the caller.
    const JSONValue* v = obj_.Find(key);
    if (v == nullptr || v->IsNull() || failed()) return nullptr;
    if (!v->IsObject()) {
      fail(mismatch(*v, key, "object"));
      return nullptr;
    }
    return v;
  }
  const JSONValue* Array(std::string_view key) {
    const JSONValue* v = obj_.Find(key);
    if (v == nullptr || v->IsNull() || failed()) return nullptr;
    if (!v->IsArray()) {
      fail(mismatch(*v, key, "array"));
      return nullptr;
    }
    return v;
  }
  // Later errors are dropped, so the message reported is about the first bad member in reading
  // order.
  void fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  bool failed() const { return err_.has_value(); }
  const std::optional<base::Error>& err() const { return err_; }

 private:
  const JSONValue& obj_;
  bool strict_;
  // Once this is set, every further read does nothing. Callers can therefore list their reads
  // without checks in between and test failed() once.
  std::optional<base::Error> err_;
};

// The nested object has a reader of its own, so its failure must be passed up to r by hand or it
// would be lost. The message then names the inner key, such as "name". An empty object still gives
// a person with empty members, unlike null, which gives none.
std::optional<VoidPerson> readPerson(ObjectReader& r, std::string_view key, bool strict) {
  const JSONValue* p = r.Object(key);
  if (p == nullptr) return std::nullopt;
  ObjectReader pr(*p, strict);
  VoidPerson out;
  pr.Lenient("id", &out.ID);
  pr.Text("name", &out.Name);
  if (pr.failed()) {
    r.fail(*pr.err());
    return std::nullopt;
  }
  return out;
}

// Decodes one void object. The cloud's shape (strict off) also reads
// "requested_device_id"; the stored form has every member strict.
base::Result<VoidWire> decodeVoid(const JSONValue& v, bool strict, std::string* requestedDeviceID) {
  if (!v.IsObject()) {
    return base::Error(
        fmt::format("json: cannot unmarshal {} into a void object", kindName(v.kind())));
  }
  ObjectReader r(v, strict);
  VoidWire w;
  r.Lenient("id", &w.ID);
  r.Lenient("order_id", &w.OrderID);
  r.Lenient("order_number", &w.OrderNumber);
  r.Text("client_ref", &w.ClientRef);
  r.Text("status", &w.Status);
  r.Text("approval_mode", &w.ApprovalMode);
  r.Text("reason_code", &w.ReasonCode);
  r.Text("reason_note", &w.ReasonNote);
  w.RequestedBy = readPerson(r, "requested_by", strict);
  w.DecidedBy = readPerson(r, "decided_by", strict);
  r.Lenient("decided_at", &w.DecidedAt);
  r.Text("decision_note", &w.DecisionNote);
  // An absent or null list skips the block and leaves TillRefunds empty.
  if (const JSONValue* refunds = r.Array("till_refunds")) {
    for (const auto& item : refunds->Items()) {
      if (r.failed()) break;
      if (!item.IsObject()) {
        if (item.IsNull()) {
          // A null element is kept as a refund with default members, so the count and order of the
          // entries match the input.
          w.TillRefunds.emplace_back();
          continue;
        }
        r.fail(mismatch(item, "till_refunds", "object"));
        break;
      }
      ObjectReader rr(item, strict);
      TillRefund t;
      rr.Lenient("payment_id", &t.PaymentID);
      rr.Text("method", &t.Method);
      rr.Lenient("amount", &t.Amount);
      rr.Text("currency", &t.Currency);
      rr.Text("status", &t.Status);
      rr.Text("reference", &t.Reference);
      rr.Lenient("confirmed_by_id", &t.ConfirmedBy);
      rr.Lenient("confirmed_at", &t.ConfirmedAt);
      if (rr.failed()) {
        // One unreadable refund fails the whole void; a shortened list could otherwise pass for
        // the complete one.
        r.fail(*rr.err());
        break;
      }
      w.TillRefunds.push_back(std::move(t));
    }
  }
  r.Lenient("cash_to_return", &w.CashToReturn);
  r.Text("currency", &w.Currency);
  r.Bool("station_sent", &w.StationSent);
  r.Text("error", &w.Error);
  r.Lenient("change_request_id", &w.ChangeRequestID);
  r.Lenient("created_at", &w.CreatedAt);
  r.Lenient("executed_at", &w.ExecutedAt);
  r.Lenient("requested_device", &w.RequestedDevice);
  // Only the lenient caller passes a place for this member; the stored form never contains it.
  if (requestedDeviceID != nullptr) r.Lenient("requested_device_id", requestedDeviceID);
  r.Lenient("client_request_id", &w.ClientRequestID);
  // The single check for all the reads above. A partly filled VoidWire never leaves this function.
  if (r.failed()) return *r.err();
  return w;
}

bool blank(std::string_view s) { return base::TrimASCIISpace(s).empty(); }

std::string finish(base::JSONWriter& w) {
  auto r = w.Finish();
  // Only misuse of the writer fails, and every writer here is balanced.
  return r.ok() ? std::move(r).value() : std::string("{}");
}

// No person is written as null, which readPerson turns back into no person, so the round trip
// keeps the difference from a person with empty members.
void writePerson(base::JSONWriter& w, const std::optional<VoidPerson>& p) {
  if (!p) {
    w.Null();
    return;
  }
  w.BeginObject().Key("id").String(p->ID).Key("name").String(p->Name).EndObject();
}

// An unset value becomes null, while a set but empty one stays an empty string.
void writeOptionalText(base::JSONWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

}  // namespace

// Returns copies in their original order, so changing the result does not touch the void itself.
std::vector<TillRefund> VoidWire::RequiredRefunds() const {
  std::vector<TillRefund> out;
  for (const auto& r : TillRefunds) {
    if (r.Required()) out.push_back(r);
  }
  return out;
}

// A void moves from 1 to 2 to 3. The three final states share a rank, so none of them outranks
// another, and a status not listed here, including one in other letter case, ranks 0, below them
// all.
int voidRank(std::string_view status) {
  if (status == kStatusPendingApproval) return 1;
  if (status == kStatusApproved) return 2;
  if (status == kStatusRejected || status == kStatusFailed || status == kStatusCompleted) return 3;
  return 0;
}

base::Result<std::string> wireText(const JSONValue& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return std::string();
    case Kind::kString:
    case Kind::kNumber:
      return v.Text();
    case Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    // Arrays and objects have no sensible text form, so they are errors; the message quotes the
    // raw JSON.
    default:
      return base::Error(fmt::format("expected string or number, got {}", v.Raw()));
  }
}

base::Result<VoidWire> ParseVoidWire(std::string_view raw) {
  std::string_view text = base::TrimASCIISpace(raw);
  // Nothing at all and a bare null get their own error, apart from the wrapped "parse void" errors
  // for text that cannot be read.
  if (text.empty() || text == "null") return base::Error(kEmptyVoid);
  auto parsed = base::ParseJSONValue(text);
  if (!parsed.ok()) return base::WrapText(parsed.error(), "parse void");
  std::string deviceID;
  auto decoded = decodeVoid(*parsed, false, &deviceID);
  if (!decoded.ok()) return base::WrapText(decoded.error(), "parse void");
  VoidWire w = std::move(decoded).value();
  // Decoding accepts a missing or null id and status and leaves them empty, so they have to be
  // demanded here. unmarshalVoidWire does not make this check.
  if (w.ID.empty()) return base::Error(kVoidHasNoID);
  if (w.Status.empty()) return base::Error(kVoidHasNoStatus);
  // Each pointer leads to an optional person, so the first test is for presence and the name is
  // trimmed in place.
  for (auto* p : {&w.RequestedBy, &w.DecidedBy}) {
    if (*p) (*p)->Name = std::string(base::TrimASCIISpace((*p)->Name));
  }
  // The device id wins over requested_device: with "Till 2" and "7" the result is "7". If both are
  // blank the member is emptied, so that marshalVoidWire leaves it out.
  if (!blank(deviceID)) {
    w.RequestedDevice = deviceID;
  } else if (blank(w.RequestedDevice)) {
    w.RequestedDevice.clear();
  }
  // Makes " Cash " and "cash" the same, so that later comparisons of the method can be exact.
  for (auto& r : w.TillRefunds) r.Method = base::ToLowerASCII(base::TrimASCIISpace(r.Method));
  return w;
}

// Accepts a void either bare or wrapped as the member "void". A null wrapper, or text that does
// not parse, goes to ParseVoidWire whole, which then produces the error.
base::Result<VoidWire> parseVoidEnvelope(std::string_view raw) {
  auto parsed = base::ParseJSONValue(raw);
  if (parsed.ok() && parsed->IsObject()) {
    if (const JSONValue* inner = parsed->Find("void")) {
      if (!inner->IsNull()) return ParseVoidWire(inner->Raw());
    }
  }
  return ParseVoidWire(raw);
}

// Accepts a bare array, or an object holding its elements under "voids", "results" or both. With
// both, the entries of "voids" come first and duplicates are not removed.
base::Result<std::vector<VoidWire>> parseVoidList(std::string_view raw) {
  std::string_view text = base::TrimASCIISpace(raw);
  auto parsed = base::ParseJSONValue(text);
  if (!parsed.ok()) return base::WrapText(parsed.error(), "parse void list");
  // These point into parsed, which must stay alive and unchanged until the last loop is done.
  std::vector<const JSONValue*> elements;
  if (text.starts_with("[")) {
    for (const auto& e : parsed->Items()) elements.push_back(&e);
  } else {
    if (!parsed->IsObject()) {
      return base::Error(fmt::format("parse void list: json: cannot unmarshal {} into a void list",
                                     kindName(parsed->kind())));
    }
    for (std::string_view key : {"voids", "results"}) {
      const JSONValue* arr = parsed->Find(key);
      // A missing key is no error, so an object with neither key gives an empty list.
      if (arr == nullptr || arr->IsNull()) continue;
      if (!arr->IsArray()) {
        return base::WrapText(mismatch(*arr, key, "array"), "parse void list");
      }
      for (const auto& e : arr->Items()) elements.push_back(&e);
    }
  }
  std::vector<VoidWire> out;
  out.reserve(elements.size());
  for (const JSONValue* e : elements) {
    // An element that cannot be read, or lacks an id or status, is left out without notice, so one
    // bad entry does not hide the others. The result can thus be shorter than the input, unlike a
    // member of the wrong type above, which fails the whole list.
    auto w = parseVoidEnvelope(e->Raw());
    if (w.ok()) out.push_back(std::move(w).value());
  }
  return out;
}

// Ids and amounts are written as strings even if the cloud sent numbers, which is what lets the
// strict reader take them back. A member added to VoidWire has to be added here and in decodeVoid,
// or it is lost when stored.
std::string marshalVoidWire(const VoidWire& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("order_id").String(v.OrderID);
  w.Key("order_number").String(v.OrderNumber);
  w.Key("client_ref").String(v.ClientRef);
  w.Key("status").String(v.Status);
  w.Key("approval_mode").String(v.ApprovalMode);
  w.Key("reason_code").String(v.ReasonCode);
  w.Key("reason_note").String(v.ReasonNote);
  w.Key("requested_by");
  writePerson(w, v.RequestedBy);
  w.Key("decided_by");
  writePerson(w, v.DecidedBy);
  w.Key("decided_at").String(v.DecidedAt);
  w.Key("decision_note").String(v.DecisionNote);
  w.Key("till_refunds");
  // An empty list is stored as null and not as [], and reading either gives an empty list again.
  if (v.TillRefunds.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : v.TillRefunds) {
      w.BeginObject();
      w.Key("payment_id").String(r.PaymentID);
      w.Key("method").String(r.Method);
      w.Key("amount").String(r.Amount);
      w.Key("currency").String(r.Currency);
      w.Key("status").String(r.Status);
      w.Key("reference").String(r.Reference);
      w.Key("confirmed_by_id").String(r.ConfirmedBy);
      w.Key("confirmed_at").String(r.ConfirmedAt);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("cash_to_return").String(v.CashToReturn);
  w.Key("currency").String(v.Currency);
  w.Key("station_sent").Bool(v.StationSent);
  w.Key("error").String(v.Error);
  w.Key("change_request_id").String(v.ChangeRequestID);
  w.Key("created_at").String(v.CreatedAt);
  w.Key("executed_at").String(v.ExecutedAt);
  // These two are left out when empty; the reader then leaves them at their empty default.
  if (!v.RequestedDevice.empty()) w.Key("requested_device").String(v.RequestedDevice);
  if (!v.ClientRequestID.empty()) w.Key("client_request_id").String(v.ClientRequestID);
  w.EndObject();
  return finish(w);
}

// Every member must have its exact type: an id given as the number 12, fine in ParseVoidWire,
// fails here. Nothing is trimmed or lower-cased, so the members come back as they were stored.
base::Result<VoidWire> unmarshalVoidWire(std::string_view json) {
  auto parsed = base::ParseJSONValue(json);
  if (!parsed.ok()) return parsed.error();
  return decodeVoid(*parsed, true, nullptr);
}

bool wireEqual(const VoidWire& a, const VoidWire& b) { return a == b; }

const std::vector<VoidReason>& VoidReasons() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<VoidReason> reasons = {
      {"customer_changed_mind", "Customer changed mind"},
      {"wrong_items", "Wrong items rung up"},
      {"duplicate_sale", "Duplicate sale"},
      {"payment_problem", "Payment problem"},
      {"other", "Other"},
  };
  return reasons;
}

// The code must match a listed one exactly, and this is checked before the note. Only "other"
// needs a note, and one of blanks alone does not count.
base::Status ValidateVoidReason(std::string_view code, std::string_view note) {
  const auto& reasons = VoidReasons();
  bool known = std::any_of(reasons.begin(), reasons.end(),
                           [&](const VoidReason& r) { return r.Code == code; });
  if (!known) return base::Error(kChooseReason);
  if (code == "other" && blank(note)) return base::Error(kNoteForOther);
  return {};
}

// A code that is not listed is returned as its own label, so there is still something to show.
std::string VoidReasonLabel(std::string_view code) {
  for (const auto& r : VoidReasons()) {
    if (r.Code == code) return r.Label;
  }
  return std::string(code);
}

// Whole-number ids become JSON numbers: "12" and "12.0" both give 12. Anything else, such as
// "12.5", "12.", "-3" or an empty id, is sent unchanged as a string.
base::JSONValue wirePaymentID(std::string_view paymentID) {
  std::string_view s = paymentID;
  size_t dot = s.find('.');
  // Without a dot the length is npos, and substr then returns the whole text.
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool ok =
      digits(whole) && (dot == std::string_view::npos ||
                        (digits(frac) && frac.find_first_not_of('0') == std::string_view::npos));
  if (!ok) return base::JSONValue::FromString(std::string(paymentID));
  // The integer's own digits, however long: never through a machine integer.
  size_t first = whole.find_first_not_of('0');
  std::string literal = first == std::string_view::npos ? "0" : std::string(whole.substr(first));
  auto v = base::JSONValue::FromLiteral(literal);
  return v.ok() ? std::move(v).value() : base::JSONValue::FromString(std::string(paymentID));
}

// Without a device the key is still present, with null as its value, and the note is trimmed only
// in the output.
std::string voidRequestBody::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("reason_code").String(ReasonCode);
  w.Key("reason_note").String(base::TrimASCIISpace(ReasonNote));
  w.Key("client_request_id").String(ClientRequestID);
  w.Key("device_id");
  writeOptionalText(w, DeviceID);
  w.Key("offline").Bool(Offline);
  w.Key("occurred_at");
  // The time of the sale's void is sent only for an offline request; an online one gets null even
  // if OccurredAt is set.
  writeOptionalText(w, Offline ? OccurredAt : std::nullopt);
  // Unlike occurred_at, this key is dropped altogether when the request is online or the e-mail is
  // empty.
  if (Offline && !ActingCashierEmail.empty()) {
    w.Key("acting_cashier_email").String(ActingCashierEmail);
  }
  w.EndObject();
  return finish(w);
}

// The body carries its own snapshot of the tab, with names, quantities, stations and total, beside
// the reference in client_ref.
std::string tabVoidRequestBody::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("client_ref").String(ClientRef);
  w.Key("reason_code").String(ReasonCode);
  w.Key("reason_note").String(base::TrimASCIISpace(ReasonNote));
  w.Key("client_request_id").String(ClientRequestID);
  w.Key("device_id");
  writeOptionalText(w, DeviceID);
  w.Key("snapshot").BeginObject();
  w.Key("label").String(Snapshot.Label);
  w.Key("items").BeginArray();
  for (const auto& it : Snapshot.Items) {
    w.BeginObject()
        .Key("name")
        .String(it.Name)
        .Key("quantity")
        .String(it.Quantity)
        .Key("station_id")
        .String(it.StationID)
        .EndObject();
  }
  w.EndArray();
  // With no stations this writes an empty array, never null, and the same holds for the items
  // above.
  w.Key("station_ids").BeginArray();
  for (const auto& s : Snapshot.StationIDs) w.String(s);
  w.EndArray();
  w.Key("total").String(Snapshot.Total);
  w.Key("currency").String(Snapshot.Currency);
  // The first EndObject closes the snapshot and the next one the body; Finish needs both to be
  // balanced.
  w.EndObject();
  w.EndObject();
  return finish(w);
}

std::string confirmReturnedBody::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  // Written as a JSON value and not as a string, so the id "12.0" goes out as the bare number 12.
  w.Key("payment_id").Value(wirePaymentID(PaymentID));
  w.Key("reference").String(Reference);
  w.EndObject();
  return finish(w);
}

}  // namespace viza::checkout::voids
