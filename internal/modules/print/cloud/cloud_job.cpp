/*
 * Turns the JSON the cloud sends for a print job into a CloudJob, and the payload inside it into a
 * ReceiptPayload. ParseCloudJob reads the outer record and keeps the payload as raw JSON text;
 * CloudJobReceipt later picks a reader for that text by the job's kind, its payload format or the
 * shape of the JSON. The backend's two formats are read into plain structs of text first and then
 * mapped to receipt fields. A value of the wrong type stops the reading, and its error goes up to
 * the caller, who gets a whole record or none.
 */
#include "internal/modules/print/cloud/cloud_job.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/model/utf8.h"
#include "internal/storetime/storetime.h"
#include "internal/text/plaintext.h"

namespace viza::print {

namespace {

using base::JSONValue;

// ---------------------------------------------------------------------------
// Lenient reading of the cloud's records: keys without regard to case,
// unknown keys ignored, null as empty, a value of the wrong type fails.

base::Error TypeError(std::string_view what, const JSONValue& v, std::string_view want) {
  // Reads like "json: cannot unmarshal number into field name of type string". The tests compare
  // this text exactly, so a change of wording here shows up there.
  return base::Error(fmt::format("json: cannot unmarshal {} into {} of type {}",
                                 base::JSONKindName(v), what, want));
}

// The top of a record: an object, or null for an empty one.
base::Status CheckRecord(const JSONValue& v, std::string_view type) {
  if (v.IsObject() || v.IsNull()) return {};
  return TypeError("value", v, type);
}

// A member that must be a JSON string.
base::Status ReadString(const JSONValue& obj, std::string_view key, std::string& out) {
  // A missing or null member leaves `out` as the caller had it, which here means the empty string
  // of a fresh record.
  const JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(fmt::format("field {}", key), *v, "string");
  out = v->Text();
  return {};
}

// A member of flexible text: a string, a number's literal text, or null.
base::Status ReadFlex(const JSONValue& obj, std::string_view key, std::string& out) {
  const JSONValue* v = obj.Find(key);
  if (v == nullptr) return {};
  // FlexString deals with null itself, so there is no null check here as in ReadString. A number
  // keeps its literal text: 12.50 stays "12.50" and does not become "12.5".
  BASE_ASSIGN_OR_RETURN(out, base::FlexString(*v));
  return {};
}

// A member holding a list; each element goes to `each`.
template <class F>
base::Status ReadList(const JSONValue& obj, std::string_view key, F each) {
  const JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsArray()) return TypeError(fmt::format("field {}", key), *v, "array");
  // The first element that fails ends the loop, and its error becomes the error of the whole list.
  for (const JSONValue& item : v->Items()) BASE_TRY(each(item));
  return {};
}

// The leading decimal integer of a text, or 0.
int LeadingInt(std::string_view s) {
  s = TrimSpace(s);
  int64_t n = 0;
  size_t i = 0;
  // Stops at the first character that is not a digit: "3rd try" gives 3, while "many" and "-2"
  // give 0 because no digit comes first.
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    n = n * 10 + (s[i] - '0');
    // Tested after every digit, so `n` never gets near the int64_t limit however long the text is.
    // A number too large for int counts as 0: "2147483648" is one above INT_MAX and returns 0.
    if (n > INT_MAX) return 0;
  }
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// The backend's station-ticket and amendment formats.

struct TalvoStationOption {
  std::string name, group, quantity, price;
};

// Quantity and price stay text from the JSON to the receipt, so no rounding or reformatting can
// creep in on the way.
struct TalvoStationItem {
  std::string type, name, quantity, price;
  std::vector<TalvoStationOption> options;
  std::string bundleName;
};

struct TalvoStationTicket {
  std::string type, orderID, orderNumber, stationID, stationName;
  std::vector<TalvoStationItem> items;
  std::string createdAt, customerName, orderType, notes;
};

struct TalvoAmendmentItem {
  std::string name, quantity;
  std::vector<std::string> options;
};

struct TalvoAmendment {
  std::string type, action, orderID, orderNumber, clientRef, stationID, stationName;
  std::vector<TalvoAmendmentItem> items;
  std::string reason, cancelledBy, cancelledAt;
};

// Serves both formats: station tickets keep the fields of the option, while ReadOptionLabel turns
// them into a label at once.
base::Result<TalvoStationOption> ReadStationOption(const JSONValue& v) {
  BASE_TRY(CheckRecord(v, "talvoStationOption"));
  TalvoStationOption o;
  BASE_TRY(ReadString(v, "name", o.name));
  BASE_TRY(ReadString(v, "group", o.group));
  BASE_TRY(ReadFlex(v, "quantity", o.quantity));
  BASE_TRY(ReadFlex(v, "price", o.price));
  return o;
}

base::Result<TalvoStationTicket> ReadStationTicket(std::string_view raw) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(raw));
  BASE_TRY(CheckRecord(v, "talvoStationTicket"));
  TalvoStationTicket t;
  BASE_TRY(ReadString(v, "type", t.type));
  BASE_TRY(ReadFlex(v, "order_id", t.orderID));
  BASE_TRY(ReadFlex(v, "order_number", t.orderNumber));
  BASE_TRY(ReadFlex(v, "station_id", t.stationID));
  BASE_TRY(ReadString(v, "station_name", t.stationName));
  // The lambdas return a Status to ReadList, which hands it back to the BASE_TRY around the call.
  // One bad option deep in one item therefore fails the whole ticket, and no ticket comes out with
  // lines silently left out.
  BASE_TRY(ReadList(v, "items", [&](const JSONValue& iv) -> base::Status {
    BASE_TRY(CheckRecord(iv, "talvoStationItem"));
    TalvoStationItem item;
    BASE_TRY(ReadString(iv, "type", item.type));
    BASE_TRY(ReadString(iv, "name", item.name));
    BASE_TRY(ReadFlex(iv, "quantity", item.quantity));
    BASE_TRY(ReadFlex(iv, "price", item.price));
    BASE_TRY(ReadList(iv, "options", [&](const JSONValue& ov) -> base::Status {
      BASE_ASSIGN_OR_RETURN(TalvoStationOption o, ReadStationOption(ov));
      item.options.push_back(std::move(o));
      return {};
    }));
    BASE_TRY(ReadString(iv, "bundle_name", item.bundleName));
    // Added once all its members have been read, since the move empties `item`.
    t.items.push_back(std::move(item));
    return {};
  }));
  BASE_TRY(ReadString(v, "created_at", t.createdAt));
  BASE_TRY(ReadString(v, "customer_name", t.customerName));
  BASE_TRY(ReadString(v, "order_type", t.orderType));
  BASE_TRY(ReadString(v, "notes", t.notes));
  return t;
}

// A string (trimmed), an option object (as its label), or null.
base::Result<std::string> ReadOptionLabel(const JSONValue& v) {
  // The empty label still takes a place in the item's list; ConvertTalvoAmendment drops blank
  // labels when it builds the lines.
  if (v.IsNull()) return std::string();
  if (v.IsString()) return std::string(TrimSpace(v.Text()));
  if (!v.IsObject()) return TypeError("value", v, "talvoStationOption");
  BASE_ASSIGN_OR_RETURN(TalvoStationOption o, ReadStationOption(v));
  return OptionLabel(o.name, o.group, o.quantity, o.price);
}

base::Result<TalvoAmendment> ReadAmendment(std::string_view raw) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(raw));
  BASE_TRY(CheckRecord(v, "talvoAmendment"));
  TalvoAmendment a;
  BASE_TRY(ReadString(v, "type", a.type));
  BASE_TRY(ReadString(v, "action", a.action));
  BASE_TRY(ReadFlex(v, "order_id", a.orderID));
  BASE_TRY(ReadFlex(v, "order_number", a.orderNumber));
  BASE_TRY(ReadString(v, "client_ref", a.clientRef));
  BASE_TRY(ReadFlex(v, "station_id", a.stationID));
  BASE_TRY(ReadString(v, "station_name", a.stationName));
  BASE_TRY(ReadList(v, "items", [&](const JSONValue& iv) -> base::Status {
    BASE_TRY(CheckRecord(iv, "talvoAmendmentItem"));
    TalvoAmendmentItem item;
    BASE_TRY(ReadString(iv, "name", item.name));
    BASE_TRY(ReadFlex(iv, "quantity", item.quantity));
    BASE_TRY(ReadList(iv, "options", [&](const JSONValue& ov) -> base::Status {
      BASE_ASSIGN_OR_RETURN(std::string label, ReadOptionLabel(ov));
      item.options.push_back(std::move(label));
      return {};
    }));
    a.items.push_back(std::move(item));
    return {};
  }));
  BASE_TRY(ReadString(v, "reason", a.reason));
  BASE_TRY(ReadString(v, "cancelled_by", a.cancelledBy));
  BASE_TRY(ReadString(v, "cancelled_at", a.cancelledAt));
  return a;
}

// A blank quantity means one. Other text is trimmed but not tidied, so "2.000" stays "2.000" here,
// unlike in OptionLabel.
std::string QuantityOrOne(std::string_view q) {
  std::string_view t = TrimSpace(q);
  return t.empty() ? std::string("1") : std::string(t);
}

// ---------------------------------------------------------------------------
// The wire record of a job.

base::Result<CloudJob> ReadWireJob(std::string_view raw) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(raw));
  BASE_TRY(CheckRecord(v, "cloudJob"));
  CloudJob job;
  std::string jobID, attempts;
  BASE_TRY(ReadFlex(v, "id", job.ID));
  // Read even when "id" is present, so a "job_id" of the wrong type fails the job although its
  // value would not be used.
  BASE_TRY(ReadFlex(v, "job_id", jobID));
  BASE_TRY(ReadString(v, "kind", job.Kind));
  // Keeps the payload's own JSON text without looking inside. Its format is settled later in
  // CloudJobReceipt, so a job with an unreadable document can still be parsed and identified.
  if (const JSONValue* p = v.Find("payload")) job.Payload = p->Raw();
  BASE_TRY(ReadString(v, "payload_format", job.PayloadFormat));
  BASE_TRY(ReadString(v, "status", job.Status));
  BASE_TRY(ReadFlex(v, "attempts", attempts));
  BASE_TRY(ReadFlex(v, "printer_id", job.PrinterID));
  BASE_TRY(ReadFlex(v, "station_id", job.StationID));
  BASE_TRY(ReadString(v, "station_name", job.StationName));
  BASE_TRY(ReadFlex(v, "order_number", job.OrderNumber));
  BASE_TRY(ReadString(v, "idempotency_key", job.IdempotencyKey));
  BASE_TRY(ReadFlex(v, "origin_device_id", job.OriginDeviceID));
  BASE_TRY(ReadString(v, "failover_state", job.FailoverState));
  BASE_TRY(ReadString(v, "failover_reason", job.FailoverReason));
  BASE_TRY(ReadString(v, "created_at", job.CreatedAt));
  // "id" wins over "job_id", and an id that is present but empty counts as missing.
  if (job.ID.empty()) job.ID = std::move(jobID);
  job.Attempts = LeadingInt(attempts);
  return job;
}

std::string FormatStoreMinute(const storetime::ZonedTime& t) {
  // Rounds down to the minute, so 18:05:42 prints as 18:05. Without the floor, %M would be
  // followed by nothing, but the time point would still carry finer units.
  return date::format("%Y-%m-%d %H:%M", date::floor<std::chrono::minutes>(t.get_local_time()));
}

}  // namespace

std::string CloudJob::LocalKey() const {
  // Spaces matter for the blank test but are not removed from the result: " sale-1:grill" is
  // returned with its leading space. Trimming here would change the key under which such a job is
  // stored.
  if (!IsBlank(IdempotencyKey)) return IdempotencyKey;
  return "cloud-" + ID;
}

base::Result<CloudJob> ParseCloudJob(std::string_view raw) {
  if (IsBlank(raw)) return base::Error("empty job");
  auto job = ReadWireJob(raw);
  // Reading errors get the prefix "parse job: ", while the two checks around this one return their
  // own short messages.
  if (!job.ok()) return base::Wrap(job.error(), "parse job");
  // LocalKey builds its fallback from the id, so jobs without one would all share the key
  // "cloud-".
  if (job->ID.empty()) return base::Error("job has no id");
  return job;
}

base::Result<std::string> MarshalCloudJob(const CloudJob& job) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("id").String(job.ID);
  w.Key("kind").String(job.Kind);
  // Written as JSON, not as a quoted string, so that ParseCloudJob finds the same value again. An
  // empty payload has no JSON text to write, so its key is left out as well.
  if (!job.Payload.empty()) w.Key("payload").Raw(job.Payload);
  w.Key("payload_format").String(job.PayloadFormat);
  w.Key("status").String(job.Status);
  w.Key("attempts").Int(job.Attempts);
  w.Key("printer_id").String(job.PrinterID);
  w.Key("station_id").String(job.StationID);
  w.Key("station_name").String(job.StationName);
  w.Key("order_number").String(job.OrderNumber);
  w.Key("idempotency_key").String(job.IdempotencyKey);
  w.Key("origin_device_id").String(job.OriginDeviceID);
  w.Key("failover_state").String(job.FailoverState);
  w.Key("failover_reason").String(job.FailoverReason);
  w.Key("created_at").String(job.CreatedAt);
  w.EndObject();
  return w.Finish();
}

bool IsTalvoStationTicket(std::string_view payloadFormat, std::string_view payload) {
  if (payloadFormat == kFormatTalvoStationTicket) return true;
  // A format that is named but different settles the matter. The guess from the JSON below is for
  // jobs that name no format.
  if (!payloadFormat.empty()) return false;
  auto v = base::ParseJSONValue(payload);
  // The backend's tickets list their lines under "items" and the till's own form uses
  // "line_items", so a payload with both keys is taken for the till's form.
  return v.ok() && v->IsObject() && v->Find("items") != nullptr && v->Find("line_items") == nullptr;
}

base::Result<ReceiptPayload> CloudJobReceipt(const CloudJob& job, std::string_view storeName) {
  const std::string_view raw = TrimSpace(job.Payload);
  // A payload of JSON null arrives here as the four letters null. Both checks come before the
  // readers, which accept null as an empty record and would give a blank document.
  if (raw.empty() || raw == "null") return base::Error("job has no payload");
  ReceiptPayload p;
  // Tested first, and by kind as well as by format: an amendment without a format also has "items"
  // and would otherwise pass for a station ticket, losing its cancel banner.
  if (job.Kind == kCloudKindAmendment || job.PayloadFormat == kFormatTalvoAmendment) {
    BASE_ASSIGN_OR_RETURN(p, ConvertTalvoAmendment(job.Payload));
    if (p.station_name.empty()) p.station_name = job.StationName;
  } else if (IsTalvoStationTicket(job.PayloadFormat, job.Payload)) {
    BASE_ASSIGN_OR_RETURN(p, ConvertTalvoStationTicket(job.Payload));
  } else {
    auto read = UnmarshalReceiptPayload(job.Payload);
    // Wrapped here because this reader adds no prefix for its own kind of payload; the two
    // converters above already put theirs on.
    if (!read.ok()) return base::Wrap(read.error(), "invalid receipt payload");
    p = std::move(read).value();
  }
  // The job record fills gaps and never replaces a name or number that the payload gave.
  if (job.Kind == kCloudKindStationTicket) {
    p.is_station_ticket = true;
    if (p.station_name.empty()) p.station_name = job.StationName;
    if (p.order_number.empty()) p.order_number = job.OrderNumber;
  }
  // Must follow the block above, so that an order number taken from the job also becomes the order
  // id. A job numbered B7 with neither in its payload gets B7 for both.
  if (p.order_id.empty()) p.order_id = p.order_number;
  if (IsBlank(p.store_name)) {
    p.store_name = IsBlank(storeName) ? std::string("Brisko") : std::string(storeName);
  }
  return p;
}

base::Result<ReceiptPayload> ConvertTalvoStationTicket(std::string_view payload) {
  auto read = ReadStationTicket(payload);
  if (!read.ok()) return base::Wrap(read.error(), "invalid station ticket payload");
  const TalvoStationTicket& t = *read;
  // Falls back to the id so that the ticket has something to print: order_id "ord-77" without a
  // number prints "ord-77".
  const std::string number = t.orderNumber.empty() ? t.orderID : t.orderNumber;

  ReceiptPayload p;
  p.is_station_ticket = true;
  p.station_name = t.stationName;
  p.order_id = number;
  p.order_number = number;
  p.order_date = FormatTicketTime(t.createdAt);
  p.customer_name = t.customerName;
  p.order_type = t.orderType;
  p.order_notes = text::PlainText(t.notes);
  for (const TalvoStationItem& item : t.items) {
    ReceiptLineItem line;
    line.name = std::string(TrimSpace(item.name));
    line.quantity = QuantityOrOne(item.quantity);
    line.unit_price = item.price;
    if (!IsBlank(item.bundleName)) {
      // Goes in before the item's own options, so the bundle is the first thing listed under the
      // line.
      line.options.push_back("Part of " + std::string(TrimSpace(item.bundleName)));
    }
    for (const TalvoStationOption& o : item.options) {
      line.options.push_back(OptionLabel(o.name, o.group, o.quantity, o.price));
    }
    p.line_items.push_back(std::move(line));
  }
  // Taken after the lines are in place, because the snapshot is built from `p`. It then gets the
  // backend's own order id, since `p.order_id` may hold the printed number: with id 9001 and
  // number A12, the receipt says A12 and the snapshot 9001.
  StationSnapshot snap = StationEvidence(p);
  if (!t.orderID.empty()) snap.order_id = t.orderID;
  p.print.station_snapshot = std::move(snap);
  return p;
}

base::Result<ReceiptPayload> ConvertTalvoAmendment(std::string_view payload) {
  auto read = ReadAmendment(payload);
  if (!read.ok()) return base::Wrap(read.error(), "invalid amendment payload");
  const TalvoAmendment& a = *read;
  const std::string_view action = TrimSpace(a.action);
  // A blank action counts as a cancellation. The comparison minds letter case, so "Cancelled" is
  // refused like any other action, and no cancel slip is made from it.
  if (!action.empty() && action != "cancelled") {
    return base::Error(fmt::format("unsupported amendment action {}", base::Quote(action)));
  }
  std::string number(TrimSpace(a.orderNumber));
  if (number.empty()) number = "Open tab";

  ReceiptPayload p;
  p.cancel_banner = "CANCELLED — DO NOT PREPARE";
  p.station_name = a.stationName;
  p.order_id = number;
  p.order_number = number;
  p.order_date = FormatTicketTime(a.cancelledAt);
  for (const TalvoAmendmentItem& item : a.items) {
    ReceiptLineItem line;
    line.name = std::string(TrimSpace(item.name));
    line.quantity = QuantityOrOne(item.quantity);
    for (const std::string& o : item.options) {
      if (!IsBlank(o)) line.options.emplace_back(TrimSpace(o));
    }
    p.line_items.push_back(std::move(line));
  }
  if (!IsBlank(a.reason)) p.cancel_notes.push_back("Reason: " + std::string(TrimSpace(a.reason)));
  const std::string_view by = TrimSpace(a.cancelledBy);
  // FormatTicketTime gives the current time for blank text, so this check keeps the notes from
  // stating a cancellation time that the cloud never sent. The order date above does take the
  // current time in that case.
  const bool hasTime = !IsBlank(a.cancelledAt);
  if (!by.empty()) {
    std::string note = "Cancelled by " + std::string(by);
    if (hasTime) note += " · " + FormatTicketTime(a.cancelledAt);
    p.cancel_notes.push_back(std::move(note));
  } else if (hasTime) {
    p.cancel_notes.push_back("Cancelled " + FormatTicketTime(a.cancelledAt));
  }
  return p;
}

std::string OptionLabel(std::string_view name, std::string_view group, std::string_view quantity,
                        std::string_view /*price*/) {
  const std::string_view n = TrimSpace(name);
  std::string_view q = TrimSpace(quantity);
  // Zeros are stripped only after a decimal point, so "10" stays "10". With one, the zeros go
  // first and then the point: "2.000" becomes "2." and then "2", and "0.50" becomes "0.5".
  if (q.find('.') != std::string_view::npos) {
    while (!q.empty() && q.back() == '0') q.remove_suffix(1);
    while (!q.empty() && q.back() == '.') q.remove_suffix(1);
  }
  if (q.empty()) q = "0";
  // One and zero print the bare name, and a blank quantity was turned into "0" just above, so it
  // does too.
  std::string label =
      (q != "1" && q != "0") ? std::string(q) + "× " + std::string(n) : std::string(n);
  const std::string_view g = TrimSpace(group);
  if (!g.empty()) label = std::string(g) + ": " + label;
  return label;
}

std::string FormatTicketTime(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return FormatStoreMinute(storetime::Now());
  base::Result<base::Time> parsed = base::ParseRFC3339(t);
  // For times with a T but no zone, which RFC 3339 does not allow. They are taken as UTC: 23:30
  // prints as 00:30 the next day in a store one hour ahead. A form with a space instead of the T
  // is returned as written.
  if (!parsed.ok() && t.size() > 10 && t[10] == 'T') parsed = base::ParseSQLiteTime(t);
  if (!parsed.ok()) return std::string(t);
  return FormatStoreMinute(
      storetime::In(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parsed)));
}

std::string CloudStatusForState(std::string_view state) {
  const std::string s = base::ToLowerASCII(state);
  struct Mapping {
    std::string_view state;
    std::string_view status;
  };
  // The array size is fixed at 13, so a new row needs a new count. Work still under way, such as
  // "submitting" or "processing", is already reported as printed.
  static constexpr std::array<Mapping, 13> kTable{{
      {"printed", "printed"},
      {"skipped", "printed"},
      {"synced", "printed"},
      {"submitted", "printed"},
      {"submitting", "printed"},
      {"processing", "printed"},
      {"completed", "printed"},
      {"failed", "failed"},
      {"unconfirmed", "failed"},
      {"retrying", "retrying"},
      {"held", "retrying"},
      {"cancelled", "cancelled"},
      {"", ""},
  }};
  for (const auto& m : kTable) {
    if (m.state == s) return std::string(m.status);
  }
  // A state that is not in the table gives the empty status, the same as an empty state. Spaces
  // are not trimmed, so " printed" ends here too.
  return {};
}

}  // namespace viza::print
