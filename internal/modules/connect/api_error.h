// The error of a cloud call answered with HTTP status 400 or above, and the
// id type the cloud sends either as a JSON number or as a JSON string.
//
// Thread-safety: plain values; const members may be called from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace viza::connect {

struct APIError {
  int StatusCode = 0;
  std::string Body;
  std::string URL;  // the full request URL, query included
  std::string Method;

  // The sentence staff see: the body's own "message", "detail" or "error",
  // else a fixed sentence for the status. The fallback case also writes an
  // error record ("API error") to the default logger, with the URL's query
  // and the body's text left out so no personal data reaches crash reports.
  std::string Error() const;
  // The body's own "message", "detail" or "error" text; empty when none.
  std::string BodyMessage() const;
  // The first message the body gives for field (a list of texts or one
  // text); empty when none.
  std::string FieldError(std::string_view field) const;
  // The body's text member "code"; empty when there is none.
  std::string Code() const;
  // The messages of the body's "errors" list, in order.
  std::vector<std::string> ValidationErrors() const;
};

// The failure carrying the APIError, so that base::As<APIError> finds it.
base::Error MakeAPIError(APIError err);

// The APIError anywhere in the chain, or nullptr.
inline const APIError* AsAPIError(const base::Error& err) { return base::As<APIError>(err); }
// Whether the chain holds an APIError with one of these statuses.
bool IsAPIStatus(const base::Error& err, int status);

// An id sent either as a JSON number (kept as its literal text) or as a
// JSON string. Written to JSON as a string.
class FlexID {
 public:
  FlexID() = default;
  explicit FlexID(std::string text) : text_(std::move(text)) {}

  // Number: its literal text; string: its content; null: empty. Anything
  // else fails with "FlexID: expected number or string, got <raw JSON>".
  static base::Result<FlexID> FromJSON(std::string_view raw);

  const std::string& String() const { return text_; }
  // The id as a decimal integer; 0 when it is not one.
  int64_t Int() const;
  bool empty() const { return text_.empty(); }

  friend bool operator==(const FlexID&, const FlexID&) = default;

 private:
  std::string text_;
};

// The member `key` of a cloud record as a FlexID's text (missing or null:
// left as it was), with the error FromJSON gives.
base::Status ReadFlexID(const base::JSONValue& obj, std::string_view key, std::string& out);
base::Status ReadFlexID(const nlohmann::json& obj, std::string_view key, std::string& out);

// A FlexID member of a record read by base::wire (`field` unused: the error
// is FromJSON's).
base::Status DecodeValue(const nlohmann::json& v, std::string_view field, FlexID& out);

// nlohmann forms. from_json throws nlohmann::json::other_error carrying the
// FlexID text for a value of the wrong type; decoders turn that into an
// error. A number decoded through nlohmann keeps the form nlohmann prints,
// which is the literal text for integers.
void to_json(nlohmann::json& j, const FlexID& id);
void from_json(const nlohmann::json& j, FlexID& id);

}  // namespace viza::connect
