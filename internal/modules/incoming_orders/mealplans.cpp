/*
 * Decodes meal-plan records from JSON, builds and stores the action requests sent back, and holds
 * helpers for subscriber search, scans, error classes and QR images. Records decode top down: each
 * decoder checks for an object, reads its fields and hands nested records to smaller decoders, and
 * the first error ends the whole decode. A request is made by NewScheduledRequest, passes through
 * EncodeScheduledRequest and DecodeScheduledRequest as text, and is filed under keys built from
 * its actor, store and resource.
 */
#include "internal/modules/incoming_orders/mealplans.h"

#include <fmt/format.h>
#include <zint.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/base/utf8.h"
#include "internal/modules/connect/api_error.h"

namespace viza::incoming_orders {

namespace wire = base::wire;

namespace {

using base::JSONValue;
using wire::TypeError;

using wire::Present;

// Returns a plain value rather than a Result, so a field read this way cannot fail the record
// around it. Decode receives a null pointer when the key is absent.
FlexString flex(const JSONValue& o, std::string_view key) {
  return FlexString::Decode(o.Find(key));
}

// Runs decode over every array element and appends to out. One bad element fails the whole list;
// out may then hold the elements before it, which the callers here discard by returning the error.
template <class T, class F>
base::Status list(const JSONValue& o, std::string_view key, std::vector<T>& out, F decode) {
  const JSONValue* v = Present(o, key);
  if (v == nullptr) return {};
  if (!v->IsArray()) return TypeError(key, *v, "array");
  for (const JSONValue& item : v->Items()) {
    BASE_ASSIGN_OR_RETURN(T x, decode(item));
    out.push_back(std::move(x));
  }
  return {};
}

// A JSON null is not an object and fails here. Decoders that accept null must test for it before
// this call.
base::Status requireObject(const JSONValue& v, std::string_view what) {
  if (v.IsObject()) return {};
  return TypeError(what, v, "object");
}

// Null gives an empty amount instead of an error, and decodeCustomer and decodeChannel do the same
// for their records. Label, extra and item decoders have no such exit, so a null element there
// fails its list.
base::Result<PlanMoney> decodeMoney(const JSONValue& v) {
  PlanMoney m;
  if (v.IsNull()) return m;
  BASE_TRY(requireObject(v, "money"));
  m.Amount = flex(v, "amount");
  BASE_TRY(wire::ReadString(v, "currency", m.Currency));
  return m;
}

base::Result<PlanCustomer> decodeCustomer(const JSONValue& v) {
  PlanCustomer c;
  if (v.IsNull()) return c;
  BASE_TRY(requireObject(v, "customer"));
  BASE_TRY(wire::ReadInt(v, "id", c.ID));
  BASE_TRY(wire::ReadString(v, "name", c.Name));
  BASE_TRY(wire::ReadString(v, "phone_number", c.PhoneNumber));
  return c;
}

base::Result<PlanChannel> decodeChannel(const JSONValue& v) {
  PlanChannel c;
  if (v.IsNull()) return c;
  BASE_TRY(requireObject(v, "channel"));
  BASE_TRY(wire::ReadInt(v, "id", c.ID));
  BASE_TRY(wire::ReadString(v, "name", c.Name));
  BASE_TRY(wire::ReadString(v, "location", c.Location));
  BASE_TRY(wire::ReadString(v, "instructions", c.Instructions));
  BASE_TRY(wire::ReadString(v, "estimated_ready_at", c.EstimatedReadyAt));
  return c;
}

base::Result<PlanOptionLabel> decodeOptionLabel(const JSONValue& v) {
  PlanOptionLabel l;
  BASE_TRY(requireObject(v, "option_labels"));
  BASE_TRY(wire::ReadString(v, "option_id", l.OptionID));
  BASE_TRY(wire::ReadString(v, "name", l.Name));
  BASE_TRY(wire::ReadString(v, "group_name", l.GroupName));
  l.Quantity = flex(v, "quantity");
  return l;
}

base::Result<PlanExtra> decodeExtra(const JSONValue& v) {
  PlanExtra e;
  BASE_TRY(requireObject(v, "extras"));
  e.CartItemID = flex(v, "cart_item_id");
  BASE_TRY(wire::ReadString(v, "name", e.Name));
  e.Quantity = flex(v, "quantity");
  if (const JSONValue* a = Present(v, "amount")) {
    BASE_ASSIGN_OR_RETURN(e.Amount, decodeMoney(*a));
  }
  return e;
}

// The list's own key is not passed in, so errors name the element merely "item".
base::Result<std::string> decodeText(const JSONValue& v) {
  if (!v.IsString()) return TypeError("item", v, "string");
  return v.Text();
}

// Lets list copy elements of any shape without reading them. For blockers, then, only the array
// itself is checked.
base::Result<JSONValue> keepRaw(const JSONValue& v) { return v; }

base::Result<PlanItem> decodeItem(const JSONValue& v) {
  PlanItem it;
  BASE_TRY(requireObject(v, "items"));
  BASE_TRY(list(v, "option_labels", it.OptionLabels, decodeOptionLabel));
  BASE_TRY(wire::ReadString(v, "notes", it.Notes));
  BASE_TRY(wire::ReadInt(v, "product_id", it.ProductID));
  BASE_TRY(wire::ReadInt(v, "bundle_id", it.BundleID));
  BASE_TRY(wire::ReadString(v, "quantity", it.Quantity));
  BASE_TRY(wire::ReadString(v, "unit", it.Unit));
  // Copied whole whatever its type, an explicit null included, because Find is used here and no
  // type check follows.
  if (const JSONValue* o = v.Find("options")) it.Options = *o;
  BASE_TRY(wire::ReadString(v, "name", it.Name));
  BASE_TRY(wire::ReadString(v, "name_snapshot", it.NameSnapshot));
  BASE_TRY(list(v, "allergens", it.Allergens, decodeText));
  BASE_TRY(wire::ReadString(v, "allergen_information_status", it.AllergenInformationStatus));
  BASE_TRY(wire::ReadString(v, "selection_id", it.SelectionID));
  BASE_TRY(wire::ReadString(v, "menu_version_id", it.MenuVersionID));
  BASE_TRY(wire::ReadString(v, "service_date", it.ServiceDate));
  BASE_TRY(wire::ReadString(v, "slot_label", it.SlotLabel));
  BASE_TRY(wire::ReadBool(v, "available", it.Available));
  return it;
}

base::Result<PlanSubscription> decodeSubscription(const JSONValue& v) {
  PlanSubscription s;
  BASE_TRY(requireObject(v, "subscription"));
  BASE_TRY(wire::ReadString(v, "timezone", s.Timezone));
  BASE_TRY(wire::ReadString(v, "id", s.ID));
  BASE_TRY(wire::ReadInt(v, "version", s.Version));
  BASE_TRY(wire::ReadInt(v, "available_units", s.AvailableUnits));
  BASE_TRY(wire::ReadInt(v, "reserved_units", s.ReservedUnits));
  BASE_TRY(wire::ReadString(v, "use_by_date", s.UseByDate));
  BASE_TRY(wire::ReadBool(v, "in_grace", s.InGrace));
  BASE_TRY(wire::ReadBool(v, "paused", s.Paused));
  return s;
}

bool hasAction(const std::vector<std::string>& actions, std::string_view a) {
  return std::find(actions.begin(), actions.end(), a) != actions.end();
}

// A segment safe to place in a path as it stands.
bool plainSegment(std::string_view s) {
  // Both dot names consist of permitted characters and would pass the test below, but in a path
  // they mean the current and the parent directory.
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  });
}

// Accepts exactly "occurrences" or "subscriptions", an ID, "actions" and an action name. Empty
// pieces are kept while splitting, so "occurrences/12/actions/start" has four and passes, while a
// trailing slash makes five and is refused. In "occurrences//actions/start" the empty ID fails
// plainSegment.
bool acceptableSubPath(std::string_view sub) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (true) {
    size_t slash = sub.find('/', start);
    segs.push_back(sub.substr(start, slash == std::string_view::npos ? sub.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segs.size() != 4) return false;
  if (segs[0] != "occurrences" && segs[0] != "subscriptions") return false;
  if (segs[2] != "actions") return false;
  return plainSegment(segs[1]) && plainSegment(segs[3]);
}

}  // namespace

bool PlanOccurrence::Allows(std::string_view action) const {
  return hasAction(AllowedActions, action);
}
bool PlanResolution::Allows(std::string_view action) const {
  return hasAction(AllowedActions, action);
}

// Also decodes the occurrences nested in a PlanResolution, so a stricter field here makes
// resolutions fail as well.
base::Result<PlanOccurrence> DecodePlanOccurrence(const JSONValue& v) {
  PlanOccurrence o;
  BASE_TRY(requireObject(v, "occurrence"));
  BASE_TRY(wire::ReadString(v, "responsible_role", o.ResponsibleRole));
  BASE_TRY(wire::ReadString(v, "acknowledgement_deadline_at", o.AcknowledgementDeadlineAt));
  BASE_TRY(wire::ReadString(v, "id", o.ID));
  BASE_TRY(wire::ReadInt(v, "version", o.Version));
  BASE_TRY(wire::ReadString(v, "service_kind", o.ServiceKind));
  BASE_TRY(wire::ReadString(v, "subscription_id", o.SubscriptionID));
  BASE_TRY(wire::ReadString(v, "execution_order_id", o.ExecutionOrderID));
  BASE_TRY(wire::ReadString(v, "incoming_entry_id", o.IncomingEntryID));
  BASE_TRY(wire::ReadString(v, "fulfillment_start_at", o.FulfillmentStartAt));
  BASE_TRY(wire::ReadString(v, "fulfillment_end_at", o.FulfillmentEndAt));
  BASE_TRY(wire::ReadString(v, "timezone", o.Timezone));
  BASE_TRY(wire::ReadString(v, "execution_status", o.ExecutionStatus));
  BASE_TRY(wire::ReadString(v, "funding_status", o.FundingStatus));
  BASE_TRY(wire::ReadString(v, "exception_code", o.ExceptionCode));
  if (const JSONValue* c = Present(v, "customer")) {
    BASE_ASSIGN_OR_RETURN(o.Customer, decodeCustomer(*c));
  }
  BASE_TRY(list(v, "items", o.Items, decodeItem));
  if (const JSONValue* c = Present(v, "fulfillment_channel")) {
    BASE_ASSIGN_OR_RETURN(o.FulfillmentChannel, decodeChannel(*c));
  }
  BASE_TRY(wire::ReadString(v, "location", o.Location));
  BASE_TRY(wire::ReadString(v, "instructions", o.Instructions));
  BASE_TRY(wire::ReadString(v, "checked_in_at", o.CheckedInAt));
  BASE_TRY(wire::ReadString(v, "received_at", o.ReceivedAt));
  BASE_TRY(wire::ReadString(v, "recipient_name", o.RecipientName));
  if (const JSONValue* m = Present(v, "paid_amount")) {
    BASE_ASSIGN_OR_RETURN(o.PaidAmount, decodeMoney(*m));
  }
  if (const JSONValue* m = Present(v, "outstanding_amount")) {
    BASE_ASSIGN_OR_RETURN(o.OutstandingAmount, decodeMoney(*m));
  }
  BASE_TRY(list(v, "extras", o.Extras, decodeExtra));
  BASE_TRY(list(v, "allowed_actions", o.AllowedActions, decodeText));
  BASE_TRY(list(v, "blockers", o.Blockers, keepRaw));
  BASE_TRY(wire::ReadString(v, "estimated_ready_at", o.EstimatedReadyAt));
  return o;
}

base::Result<PlanResolution> DecodePlanResolution(const JSONValue& v) {
  PlanResolution r;
  BASE_TRY(requireObject(v, "resolution"));
  BASE_TRY(wire::ReadString(v, "timezone", r.Timezone));
  BASE_TRY(wire::ReadString(v, "resolution_token", r.ResolutionToken));
  BASE_TRY(wire::ReadString(v, "resolution_expires_at", r.ResolutionExpiresAt));
  BASE_TRY(wire::ReadInt(v, "store_id", r.StoreID));
  if (const JSONValue* c = Present(v, "customer")) {
    BASE_ASSIGN_OR_RETURN(r.Customer, decodeCustomer(*c));
  }
  if (const JSONValue* s = Present(v, "subscription")) {
    BASE_ASSIGN_OR_RETURN(r.Subscription, decodeSubscription(*s));
  }
  if (const JSONValue* o = Present(v, "occurrence")) {
    BASE_ASSIGN_OR_RETURN(r.Occurrence, DecodePlanOccurrence(*o));
  }
  BASE_TRY(list(v, "eligible_occurrences", r.EligibleOccurrences, DecodePlanOccurrence));
  BASE_TRY(list(v, "eligible_selections", r.EligibleSelections, decodeItem));
  BASE_TRY(list(v, "fulfillment_channels", r.FulfillmentChannels, decodeChannel));
  BASE_TRY(wire::ReadInt(v, "default_fulfillment_channel_id", r.DefaultFulfillmentChannelID));
  BASE_TRY(wire::ReadString(v, "estimated_ready_at", r.EstimatedReadyAt));
  BASE_TRY(list(v, "allowed_actions", r.AllowedActions, decodeText));
  BASE_TRY(list(v, "blockers", r.Blockers, keepRaw));
  return r;
}

base::Result<PlanSubscriber> DecodePlanSubscriber(const JSONValue& v) {
  PlanSubscriber s;
  BASE_TRY(requireObject(v, "subscriber"));
  BASE_TRY(wire::ReadString(v, "id", s.ID));
  // Customer stays unset when there is no customer record. MatchSubscribers relies on this to skip
  // such subscribers.
  if (const JSONValue* c = Present(v, "customer")) {
    BASE_ASSIGN_OR_RETURN(PlanCustomer cust, decodeCustomer(*c));
    s.Customer = std::move(cust);
  }
  // Only the plan's name is kept, flattened into PlanName.
  if (const JSONValue* p = Present(v, "plan")) {
    BASE_TRY(requireObject(*p, "plan"));
    BASE_TRY(wire::ReadString(*p, "name", s.PlanName));
  }
  BASE_TRY(wire::ReadInt(v, "available_units", s.AvailableUnits));
  BASE_TRY(wire::ReadString(v, "use_by_date", s.UseByDate));
  BASE_TRY(wire::ReadBool(v, "paused", s.Paused));
  return s;
}

// Reads just the two IDs, so other malformed fields of the occurrence do not matter here.
base::Result<OccurrenceReference> DecodeOccurrenceReference(const JSONValue& v) {
  OccurrenceReference r;
  BASE_TRY(requireObject(v, "occurrence"));
  BASE_TRY(wire::ReadString(v, "execution_order_id", r.ExecutionOrderID));
  BASE_TRY(wire::ReadString(v, "subscription_id", r.SubscriptionID));
  return r;
}

// Accepts either a bare array or an object that carries the array under "results".
base::Result<std::vector<PlanSubscriber>> DecodeSubscriberList(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(body));
  auto asArray = [](const JSONValue& a) -> base::Result<std::vector<PlanSubscriber>> {
    if (!a.IsArray()) return TypeError("subscriptions", a, "array");
    std::vector<PlanSubscriber> out;
    for (const JSONValue& item : a.Items()) {
      BASE_ASSIGN_OR_RETURN(PlanSubscriber s, DecodePlanSubscriber(item));
      out.push_back(std::move(s));
    }
    return out;
  };
  auto direct = asArray(v);
  if (direct.ok() || !v.IsObject()) return direct;
  if (const JSONValue* results = Present(v, "results")) {
    auto paged = asArray(*results);
    if (paged.ok()) return paged;
  }
  // When "results" is missing or unusable, the error returned is the first one, about the body
  // itself. For {"results": 5} it therefore reports that the body is an object, not that 5 is no
  // array.
  return direct;
}

// Cuts the path before its action: "/v1/api/plans/7/occurrences/12/actions/start/" becomes
// "/v1/api/plans/7/occurrences/12". Different actions on one occurrence thus share a resource.
std::string ScheduledRequest::Resource() const {
  size_t at = Path.find("/actions/");
  return at == std::string::npos ? Path : Path.substr(0, at);
}

// The request comes back even on failure, with Path already filled in, so callers must check the
// status before using it.
std::pair<ScheduledRequest, base::Status> NewScheduledRequest(std::string_view actorID,
                                                              std::string_view storeID,
                                                              std::string_view subPath,
                                                              const nlohmann::json& body) {
  ScheduledRequest r;
  r.Path = "/v1/api/plans/" + base::PathEscape(storeID) + "/" + std::string(subPath) + "/";
  r.ActorID = actorID;
  r.StoreID = storeID;
  base::Status st;
  try {
    // dump throws when a string in the body is not valid UTF-8; the catch turns that into a
    // status.
    r.Body = body.dump();
  } catch (const std::exception& e) {
    st = base::Wrap(base::Error(e.what()), "encode scheduled request body");
  }
  // Checked last, so a refused path replaces an encoding error.
  if (!acceptableSubPath(subPath)) st = base::Error(kScheduledPathRefused);
  return {std::move(r), st};
}

base::Result<std::string> EncodeScheduledRequest(const ScheduledRequest& r) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("Path").String(r.Path);
  // Raw embeds the body as JSON instead of quoting it as a string. It must be given a complete
  // JSON value, hence "null" for an empty body.
  w.Key("Body").Raw(r.Body.empty() ? "null" : r.Body);
  w.Key("ActorID").String(r.ActorID);
  w.Key("StoreID").String(r.StoreID);
  if (!r.Label.empty()) w.Key("Label").String(r.Label);
  w.EndObject();
  return w.Finish();
}

base::Result<ScheduledRequest> DecodeScheduledRequest(std::string_view raw) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(raw));
  BASE_TRY(requireObject(v, "scheduled request"));
  ScheduledRequest r;
  BASE_TRY(wire::ReadString(v, "Path", r.Path));
  if (const JSONValue* b = v.Find("Body")) r.Body = b->Raw();
  BASE_TRY(wire::ReadString(v, "ActorID", r.ActorID));
  BASE_TRY(wire::ReadString(v, "StoreID", r.StoreID));
  BASE_TRY(wire::ReadString(v, "Label", r.Label));
  return r;
}

// The parts are escaped before joining, so a colon inside an ID cannot be taken for a separator.
std::string ScheduledRequestKey(std::string_view actorID, std::string_view storeID) {
  return "scheduled-request:" + base::QueryEscape(actorID) + ":" + base::QueryEscape(storeID);
}

// Extends the actor and store key with the resource, so two actions on the same occurrence get the
// same key while other occurrences get their own.
std::string ScheduledResourceKey(const ScheduledRequest& r) {
  return ScheduledRequestKey(r.ActorID, r.StoreID) + ":" + base::QueryEscape(r.Resource());
}

std::string onlyDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Matches by part of the name or of the phone number and keeps the input order. A blank query
// matches nobody, and a limit of zero or less means no limit.
std::vector<PlanSubscriber> MatchSubscribers(const std::vector<PlanSubscriber>& subs,
                                             std::string_view query, int limit) {
  std::vector<PlanSubscriber> out;
  std::string q = base::ToLowerASCII(base::TrimASCIISpace(query));
  if (q.empty()) return out;
  std::string phone;
  if (std::all_of(q.begin(), q.end(), [](char c) {
        return std::string_view("0123456789 +-()").find(c) != std::string_view::npos;
      })) {
    phone = onlyDigits(q);
    // Leading zeros go so that a nationally written number matches a stored international one:
    // "0803 12" becomes "80312", which is found in the digits of "+234 803 12". If there are only
    // zeros, or no digits, find_first_not_of returns npos and min keeps the erase within the
    // string.
    phone.erase(0, std::min(phone.find_first_not_of('0'), phone.size()));
  }
  for (const PlanSubscriber& s : subs) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    if (!s.Customer) continue;
    bool match = base::ToLowerASCII(s.Customer->Name).find(q) != std::string::npos;
    // Needs at least four digits after the zeros are removed, so "080", cut down to "80", is tried
    // against names only.
    if (!match && phone.size() > 3) {
      match = onlyDigits(s.Customer->PhoneNumber).find(phone) != std::string::npos;
    }
    if (match) out.push_back(s);
  }
  return out;
}

base::Result<std::string> ScanPayload(std::string_view scanned) {
  // A strict dump would throw on them.
  if (!base::IsValidUTF8(scanned)) return base::Error(kScanNotText);
  std::string_view trimmed = base::TrimASCIISpace(scanned);
  std::string compact;
  for (char c : trimmed) {
    if (c != ' ' && c != '-') compact.push_back(c);
  }
  nlohmann::json j;
  // Spaces and hyphens are ignored just for recognising a short code: "123-456" is sent as
  // "123456". Everything else goes out as a token with its inner spaces and hyphens intact.
  if (compact.size() == 6 && onlyDigits(compact) == compact) {
    j["short_code"] = compact;
  } else {
    j["token"] = std::string(trimmed);
  }
  return j.dump();
}

// Withholds "mark_fulfilled" from scheduled orders and keeps the other actions in their given
// order.
std::vector<FulfillmentActionOption> SafeFulfillmentActions(const IncomingOrderDetail& d) {
  std::vector<FulfillmentActionOption> out;
  for (const FulfillmentActionOption& o : d.AvailableFulfillmentActions) {
    if (d.ScheduledCommerce && o.Value == "mark_fulfilled") continue;
    out.push_back(o);
  }
  return out;
}

ScheduledErrorClass ClassifyScheduledError(const base::Error& err) {
  ScheduledErrorClass c;
  const connect::APIError* api = connect::AsAPIError(err);
  // An error that did not come from the API keeps the default class, since there is no status or
  // body to judge.
  if (api == nullptr) return c;
  c.Status = api->StatusCode;
  std::optional<bool> retryable;
  std::string detail;
  // A body that is not a JSON object, or a field of the wrong type, is simply ignored; the status
  // code still decides.
  if (auto v = base::ParseJSONValue(api->Body); v.ok() && v->IsObject()) {
    if (const JSONValue* code = Present(*v, "code"); code && code->IsString())
      c.Code = code->Text();
    if (const JSONValue* m = Present(*v, "message"); m && m->IsString()) {
      c.Message = std::string(base::TrimASCIISpace(m->Text()));
    }
    if (const JSONValue* d = Present(*v, "detail"); d && d->IsString()) detail = d->Text();
    if (const JSONValue* r = Present(*v, "retryable"); r && r->IsBool()) retryable = r->AsBool();
  }
  if (c.Message.empty()) c.Message = std::string(base::TrimASCIISpace(detail));
  // A 404 is final, whereas 408, 429 and a running idempotent request may still succeed later. An
  // explicit retryable false makes even a 503 final, but retryable true does not reopen a 400.
  bool clientFault = c.Status >= 400 && c.Status <= 499 && c.Status != 408 && c.Status != 429 &&
                     c.Code != "idempotency_in_progress";
  c.Final = clientFault || (retryable.has_value() && !*retryable);
  return c;
}

base::Result<Gray16Image> GenerateThreadQR(std::string_view link, int size) {
  struct Deleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
  };
  // The deleter frees the symbol on every return path below.
  std::unique_ptr<zint_symbol, Deleter> sym(ZBarcode_Create());
  if (!sym) return base::Wrap(base::Error("out of memory"), "encode thread qr");
  sym->symbology = BARCODE_QRCODE;
  sym->input_mode = DATA_MODE;
  sym->option_1 = 2;  // level M
  int rc = ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(link.data()),
                           static_cast<int>(link.size()));
  // Codes below ZINT_ERROR are warnings, and the symbol is still produced.
  if (rc >= ZINT_ERROR) {
    return base::Wrap(base::Error(sym->errtxt[0] != '\0' ? std::string(sym->errtxt)
                                                         : fmt::format("zint error {}", rc)),
                      "encode thread qr");
  }
  const int n = sym->width;
  if (n <= 0 || sym->rows != n) return base::Wrap(base::Error("empty symbol"), "encode thread qr");
  // Without this check the scale below would be 0 and no module would be drawn.
  if (size < n) {
    return base::Wrap(base::Error(fmt::format("{} pixels cannot hold {} modules", size, n)),
                      "scale thread qr");
  }
  // Starts all white, so the loops need to paint only the dark modules.
  Gray16Image img{size, size, std::vector<uint16_t>(static_cast<size_t>(size) * size, 0xFFFF)};
  // Whole-pixel scaling keeps the modules equal in size, and the remainder becomes margin. With
  // size 300 and 33 modules the scale is 9, the code covers 297 pixels and off is 1, leaving 2
  // pixels at the right and bottom.
  const int scale = size / n;
  const int off = (size - n * scale) / 2;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Modules are packed eight to a byte, lowest bit first: column 10 is bit 2 of byte 1.
      if (((sym->encoded_data[y][x >> 3] >> (x & 7)) & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint16_t* row = img.Pix.data() + static_cast<size_t>(off + y * scale + dy) * size;
        std::fill(row + off + x * scale, row + off + (x + 1) * scale, uint16_t{0});
      }
    }
  }
  return img;
}

}  // namespace viza::incoming_orders
