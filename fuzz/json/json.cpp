// The faithful JSON reader: the tree, its raw source text, the pull reader
// and both writers over whatever was read.

#include "internal/base/json.h"

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"

namespace {

using viza::base::JSONReader;
using viza::base::JSONValue;

// Strips just the four whitespace characters that JSON allows around a value; std::isspace would
// also take \v and \f. The result is a view into s, empty when s holds nothing else.
std::string_view TrimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs the flex readers on every node whatever its kind, so mismatches such as a number read from
// an object are covered too, then recurses into items and member values.
void Walk(const JSONValue& v) {
  viza::fuzz::Returned(viza::base::FlexString(v));
  viza::fuzz::Returned(viza::base::FlexInt64(v));
  viza::fuzz::Returned(viza::base::FlexDouble(v));
  viza::fuzz::Returned(viza::base::FlexBool(v));
  for (const JSONValue& item : v.Items()) Walk(item);
  for (const auto& m : v.Members()) {
    // Only presence is checked, not that found points at m.value: with a duplicate key, Find may
    // give another member of the same name.
    const JSONValue* found = v.Find(m.key);
    viza::fuzz::Check(found != nullptr, "Find misses a member's own key", m.key);
    Walk(m.value);
  }
}

// Walks with the pull reader; the text is known to be valid.
bool Pull(JSONReader& r, int depth) {
  // Each successful case consumes one whole value, which leaves the reader where the caller's loop
  // can ask for the next key or item.
  switch (r.Peek()) {
    case JSONValue::Kind::kObject: {
      if (!r.BeginObject().ok()) return false;
      std::string key;
      for (;;) {
        auto next = r.NextKey(&key);
        if (!next.ok()) return false;
        if (!*next) return true;
        // The root has depth 0, so a container at depth 65 is still opened but its values are
        // skipped whole. That caps the recursion and exercises Skip as well.
        if (depth > 64) {
          r.Skip();
        } else if (!Pull(r, depth + 1)) {
          return false;
        }
      }
    }
    case JSONValue::Kind::kArray: {
      if (!r.BeginArray().ok()) return false;
      for (;;) {
        auto next = r.NextItem();
        if (!next.ok()) return false;
        if (!*next) return true;
        if (depth > 64) {
          r.Skip();
        } else if (!Pull(r, depth + 1)) {
          return false;
        }
      }
    }
    case JSONValue::Kind::kString: {
      std::string s;
      return r.ReadString(&s).ok();
    }
    case JSONValue::Kind::kNumber: {
      std::string lit;
      return r.ReadNumber(&lit).ok();
    }
    case JSONValue::Kind::kBool: {
      bool b = false;
      return r.ReadBool(&b).ok();
    }
    case JSONValue::Kind::kNull:
      r.Skip();
      return true;
  }
  return false;
}

}  // namespace

VIZA_FUZZ_TARGET(json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = viza::base::ParseJSONValue(text);
  viza::fuzz::Check(parsed.ok() == viza::base::IsValidJSON(text),
                    "ParseJSONValue and IsValidJSON disagree", text);
  auto reader = viza::base::NewJSONReader(text);
  viza::fuzz::Check(reader.ok() == parsed.ok(), "NewJSONReader and ParseJSONValue disagree", text);
  // Past this point the reader holds a value too, since the check above ties its outcome to the
  // parser's.
  if (!parsed.ok()) return 0;

  const JSONValue& v = *parsed;
  // Whitespace inside the value must survive: " [1, 2]\n" has to give "[1, 2]".
  viza::fuzz::Check(v.Raw() == TrimJSONSpace(text), "Raw is not the source text", text);
  Walk(v);
  viza::fuzz::Check(Pull(*reader, 0), "pull reader fails on valid JSON", text);
  nlohmann::ordered_json copy = v.ToNlohmann();
  viza::fuzz::Returned(viza::base::WriteJSON(copy));

  for (bool escapeHTML : {true, false}) {
    auto written = viza::base::WriteJSON(v, {.escapeHTML = escapeHTML});
    // A writer may refuse a value; only output it does produce has to parse.
    if (!written.ok()) continue;
    viza::fuzz::Check(viza::base::IsValidJSON(*written), "WriteJSON output does not parse",
                      *written);
  }
  auto canonical = viza::base::CanonicalJSON(v);
  if (canonical.ok()) {
    auto again = viza::base::ParseJSONValue(*canonical);
    viza::fuzz::Check(again.ok(), "CanonicalJSON output does not parse", *canonical);
    // Canonicalising canonical text must give back the same bytes.
    auto twice = viza::base::CanonicalJSON(*again);
    viza::fuzz::Check(twice.ok() && *twice == *canonical, "CanonicalJSON is not stable",
                      *canonical);
  }
  return 0;
}
