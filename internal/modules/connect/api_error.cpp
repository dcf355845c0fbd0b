/*
 * Turns the status and body of a failed cloud call into a sentence for staff, a machine code and
 * validation texts, and reads ids that arrive as a number or as text. The body readers parse the
 * body anew through BodyObject, and a body that is not a JSON object reads as holding no such
 * text. Error prefers the body's own text; without it, it takes the fixed sentence for the status
 * and logs, unless MakeAPIError has set quietSentence on this thread. Ids inside a parsed record
 * go through flexIDValue for both JSON value types, while from_json reports a wrong type by
 * throwing.
 */
#include "internal/modules/connect/api_error.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/json_read.h"
#include "internal/base/log.h"

namespace viza::connect {

namespace {

// The body as an object, or nothing when it is not JSON or not an object.
std::optional<base::JSONValue> BodyObject(const std::string& body) {
  auto v = base::ParseJSONValue(body);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(v).value();
}

// An exact-key member (the cloud's error bodies are decoded case-blind, as
// the typed decoders are).
const base::JSONValue* Member(const base::JSONValue& obj, std::string_view key) {
  return obj.Find(key);
}

// The query is left out: it may carry search text or other personal data.
std::string URLWithoutQuery(std::string_view url) {
  // Cuts at whichever of ? and # comes first; with neither, the position is npos and substr keeps
  // the whole text. "/v1/api/x/?email=a" becomes "/v1/api/x/".
  auto q = url.find_first_of("?#");
  return std::string(url.substr(0, q));
}

// Named statuses are matched first, then anything from 500 up shares one sentence, and the rest
// show their number: 502 gives the "temporarily unavailable" text, 418 gives "Request failed
// (error 418). Please try again."
std::string Sentence(int status) {
  switch (status) {
    case 400:
      return "Invalid request. Please check your input and try again.";
    case 401:
      return "Authentication failed. Please sign in again.";
    case 403:
      return "Access denied. Your session may have expired — please sign in again.";
    case 404:
      return "Service not found. Please check your connection and try again.";
    case 409:
      return "This device is already paired.";
    case 429:
      return "Too many attempts. Please wait a moment and try again.";
    default:
      break;
  }
  if (status >= 500) return "The server is temporarily unavailable. Please try again later.";
  return fmt::format("Request failed (error {}). Please try again.", status);
}

// What the log record says of the body. An HTML page is named by its size;
// any other body only by its size and its machine code, since its text can
// hold what staff or customers typed.
std::string BodySummary(const std::string& body, const std::string& code) {
  // The match is case-sensitive; a page it misses falls through to the lines below, which still
  // give no more than the size and the code.
  if (body.find("<html") != std::string::npos || body.find("<!doctype") != std::string::npos) {
    return fmt::format("[HTML response, {} bytes]", body.size());
  }
  if (!code.empty()) return fmt::format("[{} bytes, code {}]", body.size(), code);
  return fmt::format("[{} bytes]", body.size());
}

// Set while the error value is being made: its text is computed then, and
// the log record belongs to a caller asking for the sentence, not to the
// making of every 4xx answer (a retried 401 would log each time).
thread_local bool quietSentence = false;

}  // namespace

// The first non-empty text wins in the order of the keys, so {"message":"","detail":"Bad date"}
// gives "Bad date". The loop goes on after a find because a later key of the wrong type still
// voids the result.
std::string APIError::BodyMessage() const {
  auto obj = BodyObject(Body);
  if (!obj) return "";
  std::string found;
  for (const char* key : {"message", "detail", "error"}) {
    const base::JSONValue* m = Member(*obj, key);
    if (m == nullptr || m->IsNull()) continue;
    // One member that is neither text nor null discards the lot, even a text already found:
    // {"message":5,"error":"nope"} gives "", and Error then uses the fixed sentence.
    if (!m->IsString()) return "";
    if (found.empty() && !m->Text().empty()) found = m->Text();
  }
  return found;
}

std::string APIError::FieldError(std::string_view field) const {
  auto obj = BodyObject(Body);
  if (!obj) return "";
  const base::JSONValue* v = Member(*obj, field);
  if (v == nullptr) return "";
  if (v->IsArray()) {
    const auto& items = v->Items();
    // The whole list must be text although just its first item is returned: ["Too long",5] gives
    // "".
    for (const base::JSONValue& item : items) {
      if (!item.IsString()) return "";
    }
    return items.empty() ? "" : items.front().Text();
  }
  return v->IsString() ? v->Text() : "";
}

std::string APIError::Error() const {
  if (std::string found = BodyMessage(); !found.empty()) return found;
  // Outside MakeAPIError, each call that reaches this point writes a record, so asking twice for
  // the same error logs twice.
  if (!quietSentence) {
    base::DefaultLogger().Error("API error", {{"method", Method},
                                              {"url", URLWithoutQuery(URL)},
                                              {"status", StatusCode},
                                              {"body", BodySummary(Body, Code())}});
  }
  return Sentence(StatusCode);
}

std::string APIError::Code() const {
  auto obj = BodyObject(Body);
  if (!obj) return "";
  const base::JSONValue* c = Member(*obj, "code");
  // A code of another type counts as no code: {"code":42} gives "".
  if (c == nullptr || !c->IsString()) return "";
  return c->Text();
}

// Takes an object's "message" or a plain text from the list. Unlike BodyMessage, an entry of
// another shape is skipped and the rest are kept.
std::vector<std::string> APIError::ValidationErrors() const {
  std::vector<std::string> out;
  auto obj = BodyObject(Body);
  if (!obj) return out;
  const base::JSONValue* list = Member(*obj, "errors");
  if (list == nullptr || !list->IsArray()) return out;
  for (const base::JSONValue& e : list->Items()) {
    if (e.IsObject()) {
      const base::JSONValue* msg = e.Find("message");
      if (msg != nullptr && msg->IsString() && !msg->Text().empty()) out.push_back(msg->Text());
    } else if (e.IsString() && !e.Text().empty()) {
      out.push_back(e.Text());
    }
  }
  return out;
}

// The flag must be up before Typed runs, since the text is computed there, and down again
// afterwards, or later fallback sentences on this thread would go unlogged. Being thread_local, it
// does not silence other threads.
base::Error MakeAPIError(APIError err) {
  quietSentence = true;
  base::Error e = base::Error::Typed(std::move(err));
  quietSentence = false;
  return e;
}

bool IsAPIStatus(const base::Error& err, int status) {
  const APIError* api = AsAPIError(err);
  // An error with no APIError in its chain, such as a network failure, matches no status, not even
  // 0.
  return api != nullptr && api->StatusCode == status;
}

base::Result<FlexID> FlexID::FromJSON(std::string_view raw) {
  auto v = base::ParseJSONValue(raw);
  if (!v.ok()) return base::Wrap(v.error(), "FlexID");
  if (v->IsNull()) return FlexID();
  if (v->IsNumber() || v->IsString()) return FlexID(v->Text());
  return base::Error(fmt::format("FlexID: expected number or string, got {}", v->Raw()));
}

int64_t FlexID::Int() const {
  int64_t n = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  auto [p, ec] = std::from_chars(first, last, n);
  // The whole text must be one number that fits: "1.50" stops at the dot, "12345678901234567890"
  // is out of range and "" has no digits, so all three give 0. A caller cannot tell these from the
  // id "0".
  if (ec != std::errc() || p != last || text_.empty()) return 0;
  return n;
}

namespace {

// Writes out only on success. Null is neither text nor number and fails here, so readFlexID
// filters it out first through Present.
template <class J>
base::Status flexIDValue(const J* v, std::string& out) {
  if (base::wire::IsStringV(*v)) {
    out = base::wire::TextOf(*v);
  } else if (base::wire::IsNumberV(*v)) {
    out = base::wire::NumberText(*v);
  } else {
    std::string raw;
    // The choice must be made at compile time: nlohmann::json has no Raw member, so a plain if
    // would not compile for it.
    if constexpr (std::is_same_v<J, base::JSONValue>) {
      raw = v->Raw();
    } else {
      raw = v->dump();
    }
    return base::Error(fmt::format("FlexID: expected number or string, got {}", raw));
  }
  return {};
}

template <class J>
base::Status readFlexID(const J& obj, std::string_view key, std::string& out) {
  const J* v = base::wire::Present(obj, key);
  return v == nullptr ? base::Status() : flexIDValue(v, out);
}

}  // namespace

base::Status ReadFlexID(const base::JSONValue& obj, std::string_view key, std::string& out) {
  return readFlexID(obj, key, out);
}
base::Status ReadFlexID(const nlohmann::json& obj, std::string_view key, std::string& out) {
  return readFlexID(obj, key, out);
}

base::Status DecodeValue(const nlohmann::json& v, std::string_view, FlexID& out) {
  // Decoded into a local first, so that a value of the wrong type leaves out unchanged.
  std::string text;
  BASE_TRY(flexIDValue(&v, text));
  out = FlexID(std::move(text));
  return {};
}

void to_json(nlohmann::json& j, const FlexID& id) { j = id.String(); }

void from_json(const nlohmann::json& j, FlexID& id) {
  if (j.is_null()) {
    id = FlexID();
  } else if (j.is_string()) {
    id = FlexID(j.get<std::string>());
  } else if (j.is_number()) {
    // dump prints the parsed number, not its source text: 7 stays "7", but 1.50 becomes "1.5",
    // where FromJSON keeps "1.50".
    id = FlexID(j.dump());
  } else {
    // A nlohmann from_json returns void, so throwing is its way to report a failure; what() puts
    // the library's own prefix before this text.
    throw nlohmann::json::other_error::create(
        501, fmt::format("FlexID: expected number or string, got {}", j.dump()), &j);
  }
}

}  // namespace viza::connect
