/*
 * Converts channel messages between JSON text and the flat WSMessage, and extracts jobs, ids and
 * the device from one. Decoding is strict about the typed members but copies the others as raw
 * JSON text without looking inside. The extraction functions parse that text when asked and answer
 * with an empty result, not an error, when it does not fit.
 */
#include "internal/modules/connect/ws_message.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace viza::connect {
namespace {

// Raw members keep a JSON null as the text "null", so both forms of "nothing there" are tested
// here.
bool BlankOrNull(std::string_view raw) {
  std::string_view t = base::TrimASCIISpace(raw);
  return t.empty() || t == "null";
}

// An absent or null member leaves out at its default; any other type than text fails the whole
// message, as {"type":5} does.
base::Status ReadText(const base::JSONValue& obj, std::string_view key, std::string& out) {
  const base::JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) {
    return base::Error(fmt::format("json: cannot unmarshal {} into field {}", v->Raw(), key));
  }
  out = v->Text();
  return {};
}

void ReadRaw(const base::JSONValue& obj, std::string_view key, std::string& out) {
  if (const base::JSONValue* v = obj.Find(key)) out = v->Raw();
}

}  // namespace

base::Result<WSMessage> DecodeWSMessage(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(text));
  if (!v.IsObject()) return base::Error("json: cannot unmarshal " + v.Raw() + " into a message");
  WSMessage m;
  BASE_TRY(ReadText(v, "type", m.Type));
  BASE_TRY(ReadText(v, "session_id", m.SessionID));
  BASE_TRY(ReadText(v, "mode", m.Mode));
  BASE_TRY(ReadText(v, "reason", m.Reason));
  // A null revision stays 0, which EncodeWSMessage leaves out.
  if (const base::JSONValue* r = v.Find("revision"); r != nullptr && !r->IsNull()) {
    if (!r->IsNumber()) return base::Error("json: cannot unmarshal " + r->Raw() + " into revision");
    BASE_ASSIGN_OR_RETURN(m.Revision, base::FlexInt64(*r));
  }
  ReadRaw(v, "payload", m.Payload);
  ReadRaw(v, "job", m.Job);
  ReadRaw(v, "jobs", m.Jobs);
  ReadRaw(v, "job_id", m.JobID);
  ReadRaw(v, "void", m.Void);
  ReadRaw(v, "device", m.Device);
  // Unlike the raw members above, a null is dropped here and a value that is not an object is an
  // error.
  if (const base::JSONValue* d = v.Find("diagnostics"); d != nullptr && !d->IsNull()) {
    if (!d->IsObject())
      return base::Error("json: cannot unmarshal " + d->Raw() + " into diagnostics");
    m.Diagnostics = d->Raw();
  }
  return m;
}

// Raw members go in unquoted, so a text id in JobID must bring its own quotes.
std::string EncodeWSMessage(const WSMessage& m) {
  base::JSONWriter w;
  w.BeginObject().Key("type").String(m.Type);
  if (!m.SessionID.empty()) w.Key("session_id").String(m.SessionID);
  if (m.Revision != 0) w.Key("revision").Int(m.Revision);
  auto raw = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).Raw(value);
  };
  raw("payload", m.Payload);
  raw("job", m.Job);
  raw("jobs", m.Jobs);
  raw("job_id", m.JobID);
  if (!m.Mode.empty()) w.Key("mode").String(m.Mode);
  if (!m.Reason.empty()) w.Key("reason").String(m.Reason);
  raw("void", m.Void);
  raw("diagnostics", m.Diagnostics);
  raw("device", m.Device);
  w.EndObject();
  auto out = w.Finish();
  // Only a raw member that is not JSON can fail; such a message is never
  // built from a decoded one.
  return out.ok() ? std::move(out).value() : std::string(R"({"type":""})");
}

// The raw text "j-1" with its quotes gives j-1, and 17 gives 17; an object, true or broken JSON
// gives the empty string.
std::string RawID(std::string_view raw) {
  if (BlankOrNull(raw)) return "";
  auto v = base::ParseJSONValue(raw);
  if (!v.ok()) return "";
  if (v->IsString() || v->IsNumber()) return v->Text();
  return "";
}

std::string MessageJob(const WSMessage& m) { return BlankOrNull(m.Job) ? m.Payload : m.Job; }

std::vector<std::string> MessageJobs(const WSMessage& m) {
  std::vector<std::string> out;
  auto collect = [&](const base::JSONValue& list) {
    if (!list.IsArray()) return;
    for (const base::JSONValue& item : list.Items()) out.push_back(item.Raw());
  };
  // "jobs" wins whenever it is neither blank nor null. If it then turns out not to be a list, the
  // result is empty and the payload is not tried.
  const std::string& chosen = !BlankOrNull(m.Jobs) ? m.Jobs : m.Payload;
  if (BlankOrNull(chosen)) return out;
  auto v = base::ParseJSONValue(chosen);
  if (!v.ok()) return out;
  // A "payload" object holds the list under "jobs"; read it from the parse
  // already made rather than from its text again.
  if (&chosen == &m.Payload && v->IsObject()) {
    // A payload of {"jobs":[{"id":1},{"id":2}]} yields the two inner objects as separate texts.
    const base::JSONValue* jobs = v->Find("jobs");
    if (jobs != nullptr && !jobs->IsNull()) collect(*jobs);
    return out;
  }
  collect(*v);
  return out;
}

std::string MessageJobID(const WSMessage& m) {
  std::string id = RawID(m.JobID);
  // The payload is also tried when "job_id" is present but unusable, such as an object: RawID
  // gives an empty text for it. A payload of {"job_id":7} then gives 7.
  if (!id.empty() || BlankOrNull(m.Payload)) return id;
  auto p = base::ParseJSONValue(m.Payload);
  if (!p.ok() || !p->IsObject()) return "";
  const base::JSONValue* v = p->Find("job_id");
  return v == nullptr ? "" : RawID(v->Raw());
}

std::optional<DeviceInfo> DecodeDeviceInfo(std::string_view raw) {
  if (BlankOrNull(raw)) return std::nullopt;
  auto v = base::ParseJSONValue(raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  DeviceInfo d;
  if (const base::JSONValue* id = v->Find("id")) d.ID = RawID(id->Raw());
  // A name that is not text leaves Name empty without discarding the device.
  if (const base::JSONValue* name = v->Find("name"); name != nullptr && name->IsString()) {
    d.Name = name->Text();
  }
  return d;
}

}  // namespace viza::connect
