/*
 * Keeps settings in one flat map from dotted keys such as print.max_retries to values, layered
 * from built-in defaults, a TOML file and the environment, and writes changes back to the file.
 * LoadFrom builds the layers in that order, creates or regenerates the file from a template, and
 * gives the installation a device id. A provider and those made from it by Sub share one Stack.
 * SetAll changes memory first; WriteToFile then edits the file's text line by line, parses the
 * outcome and replaces the file, and SetAll undoes its change if that fails.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "internal/base/fileutil.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/base/utf8.h"
#include "internal/config/deployment.h"
#include "internal/config/template.h"
#include "internal/platform/appid/appid.h"

// POSIX leaves this declaration to the program. LoadEnvInto walks the array up to its null end.
extern char** environ;

namespace viza::config {

namespace fs = std::filesystem;

// State shared by a root provider and its sub-providers. Writers take writeMu before mu. Readers
// take only mu, and mu is not held during file access, so a slow disk does not block Get.
struct LayeredProvider::Stack {
  mutable std::shared_mutex mu;  // guards values and persisted
  // Everything merged: defaults, file, environment, values set at run time.
  std::map<std::string, Value, std::less<>> values;
  // The same without the environment: what writes put into the file, so a
  // passing override never replaces the file's own value.
  std::map<std::string, Value, std::less<>> persisted;
  std::mutex writeMu;  // serialises Set and ResetToDefaults with their file writes
};

namespace {

constexpr const char* kEnvPrefix = "BRISKO_VIZA_";
// The file holds the store's settings and device details: its user's only.
constexpr mode_t kFileMode = 0600;

void LoadDefaultsInto(std::map<std::string, Value, std::less<>>& values) {
  for (const auto& [k, v] : Defaults()) values[k] = v;
}

// Declared early because FlattenTable and FromTOML call each other.
Value FromTOML(const toml::node& node);

// Turns nested tables into dotted keys: max_retries = 5 under [print] becomes print.max_retries.
// Existing entries in out are overwritten and others kept, which is how file values land on top of
// the defaults.
void FlattenTable(const toml::table& table, const std::string& prefix,
                  std::map<std::string, Value, std::less<>>& out) {
  for (const auto& [key, node] : table) {
    std::string full =
        prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (const toml::table* sub = node.as_table()) {
      FlattenTable(*sub, full, out);
    } else {
      out[full] = FromTOML(node);
    }
  }
}

Value FromTOML(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return Value(node.as_string()->get());
    case toml::node_type::integer:
      return Value(node.as_integer()->get());
    case toml::node_type::floating_point:
      return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(node.as_boolean()->get());
    case toml::node_type::array: {
      Value arr = Value::array();
      for (const toml::node& item : *node.as_array()) arr.push_back(FromTOML(item));
      return arr;
    }
    // Reached for tables inside arrays, as FlattenTable descends into the others itself. Nested
    // keys stay dotted within the object: {a = {b = 1}} gives one member named "a.b".
    case toml::node_type::table: {
      std::map<std::string, Value, std::less<>> flat;
      FlattenTable(*node.as_table(), "", flat);
      Value obj = Value::object();
      for (auto& [k, v] : flat) obj[k] = v;
      return obj;
    }
    default: {
      // Dates and times keep their TOML text.
      std::ostringstream os;
      if (const auto* d = node.as_date()) {
        os << d->get();
      } else if (const auto* t = node.as_time()) {
        os << t->get();
      } else if (const auto* dt = node.as_date_time()) {
        os << dt->get();
      }
      return Value(os.str());
    }
  }
}

using base::ReadFile;
using base::WriteFileAtomic;

base::Status CreateFromTemplate(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  // A bare file name has no parent directory to create.
  if (!dir.empty()) {
    std::error_code ec;
    bool created = fs::create_directories(dir, ec);
    if (ec) return base::Wrap(base::Error(ec.message()), "create config dir");
    // Restricts a directory made by this call; one that already existed keeps its mode.
    if (created) ::chmod(dir.c_str(), 0700);
  }
  return WriteFileAtomic(path, TemplateText(), kFileMode);
}

// Moves a corrupt file aside under a name of its own, so that a second bad
// start keeps the copy of the first: "<path>.<UTC time>.bak", with "-2", "-3" …
// added when that name is taken. Never replaces an existing file.
base::Result<std::string> MoveAsideCorrupt(const std::string& path) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // tm_year counts from 1900 and tm_mon from 0. Milliseconds make it unlikely that two backups
  // share a stamp.
  std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  for (int n = 1; n < 1000; ++n) {
    std::string backup = n == 1 ? fmt::format("{}.{}.bak", path, stamp)
                                : fmt::format("{}.{}-{}.bak", path, stamp, n);
    // The kernel checks for the target and renames in one step, so a file appearing in between
    // cannot be overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return backup;
    }
    // Only a taken name is worth another number; other errors would come back for each name.
    if (errno != EEXIST) return base::Error(std::strerror(errno));
  }
  return base::Error("no free backup name");
}

// The device id of a device-id line anywhere in a (possibly corrupt) file.
std::string FindDeviceID(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v';
  };
  // Scans plain lines because it is used when the TOML parser has already rejected the file.
  while (std::getline(in, line)) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    static constexpr std::string_view kName = "device_id";
    if (line.compare(i, kName.size(), kName) != 0) continue;
    i += kName.size();
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && isBlank(line[i])) ++i;
    // An id is 26 characters between quotes: the opening quote at i, the closing one at i + 27, so
    // 28 characters must remain. This check also keeps the indexing in range.
    if (i + 28 > line.size() || line[i] != '"' || line[i + 27] != '"') continue;
    std::string id = line.substr(i + 1, 26);
    bool ok = true;
    // Accepts uppercase letters and digits; a line with anything else is skipped and the search
    // goes on.
    for (char c : id) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (ok) return id;
  }
  return {};
}

// Fills in an empty device-id line and changes nothing else. If the file has no such line, or
// cannot be read, it is left as it is.
void WriteDeviceIDIntoFile(const std::string& path, const std::string& id) {
  auto text = ReadFile(path);
  if (!text.ok()) return;
  static constexpr std::string_view kEmptyLine = "device_id = \"\"";
  size_t pos = text->find(kEmptyLine);
  if (pos == std::string::npos) return;
  text->replace(pos, kEmptyLine.size(), "device_id = \"" + id + "\"");
  if (base::Status st = WriteFileAtomic(path, *text, kFileMode); !st.ok()) {
    // The next start makes a new id, unless a later write stores this one.
    base::DefaultLogger().Warn("could not write the device id into the config file",
                               {{"path", path}, {"error", st.error()}});
  }
}

// Parses the whole text before touching values, so a syntax error leaves the map unchanged. A file
// that cannot be read also gives an error, which LoadFrom handles like a corrupt one.
base::Status LoadFileInto(const std::string& path,
                          std::map<std::string, Value, std::less<>>& values) {
  BASE_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  try {
    toml::table table = toml::parse(text, path);
    FlattenTable(table, "", values);
  } catch (const toml::parse_error& e) {
    return base::Error(std::string(e.description()));
  }
  return {};
}

void LoadEnvInto(std::map<std::string, Value, std::less<>>& values) {
  const size_t prefixLen = std::strlen(kEnvPrefix);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.compare(0, prefixLen, kEnvPrefix) != 0) continue;
    // The first '=' ends the name, so the value may contain more of them. The prefix has none, so
    // eq is not below prefixLen and the subtraction cannot wrap.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(prefixLen, eq - prefixLen));
    if (key.empty()) continue;
    // BRISKO_VIZA_UI_THEME=dark sets ui.theme to "dark".
    for (char& c : key) c = c == '_' ? '.' : base::ToLowerASCII(c);
    // Stored as text whatever the setting's type; GetInt, GetFloat and GetBool parse it when
    // asked.
    values[key] = Value(std::string(entry.substr(eq + 1)));
  }
}

// The value's default text form: integers in decimal, true or false, reals
// in the shortest form that reads back.
std::string TextForm(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float:
      return base::FormatReal(v.get<double>());
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::null:
      // An absent key reads as empty text through GetString, and WriteToFile stores it as an empty
      // string.
      return "";
    default:
      return v.dump();
  }
}

bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Exact inverse of JoinLines: "a\nb\n" gives "a", "b" and a last empty line, so joining restores
// the final newline. Empty text gives one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Whether every text in the value, keys of objects included, is valid UTF-8.
bool AllTextIsUTF8(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return base::IsValidUTF8(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return std::all_of(v.begin(), v.end(), [](const Value& e) { return AllTextIsUTF8(e); });
    case Value::value_t::object:
      for (const auto& [key, e] : v.items()) {
        if (!base::IsValidUTF8(key) || !AllTextIsUTF8(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Parses the new file text and checks that each written key reads back as it
// was formatted: text as the same text, anything else present.
base::Status CheckWrittenText(const std::string& text,
                              const std::vector<std::pair<std::string, Value>>& written) {
  auto fail = [](const std::string& why) {
    return base::WrapWithText(base::Error(kUnreadableText),
                              std::string(kUnreadableText.text) + ": " + why);
  };
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()));
  }
  for (const auto& [key, value] : written) {
    toml::node_view node = table.at_path(key);
    if (!node) return fail(key + " is missing");
    // Numbers and booleans need only be present, since a real may be spelled in a way that parses
    // as another type. Everything else was written as a quoted string and must match TextForm.
    bool quoted = !value.is_number() && !value.is_boolean();
    if (quoted && node.value<std::string>() != TextForm(value)) {
      return fail(key + " reads back changed");
    }
  }
  return {};
}

// Length of "  name = " at the start of line, or npos when it is not the key.
size_t KeyLinePrefix(const std::string& line, std::string_view name) {
  // For theme = "light" the result is 8, the offset of the opening quote, so the caller can keep
  // the original spacing and indentation.
  size_t i = 0;
  while (i < line.size() && IsRegexSpace(line[i])) ++i;
  // A commented line fails here because '#' is not a space. The '=' test below keeps "sound" from
  // matching "sound_enabled".
  if (line.compare(i, name.size(), name) != 0) return std::string::npos;
  i += name.size();
  while (i < line.size() && IsRegexSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return std::string::npos;
  ++i;
  while (i < line.size() && IsRegexSpace(line[i])) ++i;
  return i;
}

}  // namespace

const std::vector<std::pair<std::string, Value>>& Defaults() {
  // Each key is one section and one name joined by a dot, which WriteToFile relies on when it
  // splits them. The list is allocated once and not deleted, so it stays usable during process
  // exit.
  static const auto* defaults = new std::vector<std::pair<std::string, Value>>{
      {"app.device_id", ""},
      {"app.log_level", "info"},
      {"app.data_dir", ""},
      {"ui.theme", "light"},
      {"events.workers", 8},
      {"events.buffer_size", 100},
      {"print.spooler_workers", 2},
      {"print.max_retries", 20},
      {"print.retry_base_seconds", 2},
      {"print.default_currency", "NGN"},
      {"print.default_logo", ""},
      {"print.default_layout", "column"},
      {"telemetry.dsn", ""},
      {"telemetry.environment", "production"},
      {"telemetry.sample_rate", 1.0},
      {"auth.firebase_api_key", kFirebaseAPIKey},
      {"auth.firebase_auth_domain", kFirebaseAuthDomain},
      {"auth.firebase_project_id", kFirebaseProjectID},
      {"incoming_orders.enabled", true},
      {"incoming_orders.sound_enabled", true},
      {"incoming_orders.sound_file_path", ""},
      {"incoming_orders.notification_enabled", true},
      {"incoming_orders.poll_interval_seconds", 10},
      {"incoming_orders.sound_volume", 0.9},
      {"incoming_orders.repeat_alert_seconds", 20},
      {"incoming_orders.raise_window_on_alert", true},
      {"incoming_orders.sound_brisko_menu", ""},
      {"incoming_orders.sound_marketplace", ""},
      {"incoming_orders.sound_chowdeck", ""},
      {"incoming_orders.sound_chat", ""},
      {"incoming_orders.sound_custom_channel", ""},
      {"checkout.service_type_enabled", true},
      {"scale.enabled", false},
      {"scale.protocol", "mock"},
      {"scale.port", ""},
      {"scale.baud", 9600},
      {"scale.tare_offset_grams", 0.0},
      {"scale.unit_override", ""},
      {"analytics.enabled", true},
      {"analytics.ingest_url", kAnalyticsIngestURL},
      {"analytics.write_key", ""},
      {"stripe_terminal.reader_id", ""},
      {"stripe_terminal.reader_label", ""},
      {"stripe_terminal.location_id", ""},
      {"stripe_terminal.store_id", ""},
  };
  return *defaults;
}

// The keys WriteToFile stores, in the order of Defaults. Those under auth. are left out, so a
// write leaves their lines in the file untouched.
const std::vector<std::string>& WrittenKeys() {
  static const auto* keys = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& [k, _] : Defaults()) {
      if (k.rfind("auth.", 0) != 0) v->push_back(k);
    }
    return v;
  }();
  return *keys;
}

base::Result<std::string> FormatTOMLValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // Infinity equals its own truncation, so the finite test is needed to keep it out of the
      // whole-number branch.
      if (std::isfinite(d) && d == std::trunc(d)) return base::FormatFixed0(d);
      return base::FormatReal(d);
    }
    default:
      break;
  }
  // Numbers and booleans have returned by now. The check comes before TextForm, which turns arrays
  // and objects into JSON text to be stored as one string.
  if (!AllTextIsUTF8(v)) return base::Error(kInvalidUTF8);
  std::string text = TextForm(v);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The other control characters and DEL may not stand raw in a string.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Edits text by lines rather than writing out a parsed table, so comments, order and unknown keys
// survive. value must already be formatted as TOML. A replaced line loses whatever followed the
// old value, such as a trailing comment.
std::string SetTOMLValue(const std::string& text, std::string_view section, std::string_view name,
                         const std::string& value) {
  std::vector<std::string> lines = SplitLines(text);
  const std::string header = "[" + std::string(section) + "]";
  const std::string keyLine = std::string(name) + " = " + value;

  // lines.size() stands for "section not found".
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimASCIISpace(lines[i]) == header) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) {
    std::string out = text;
    // Ends an unfinished last line first, so the new header does not run on behind it.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += "\n" + header + "\n" + keyLine + "\n";
    return out;
  }
  // The section reaches to the next header line or the end of the text. Without this bound, a key
  // of the same name in a later section, such as enabled, could be changed instead.
  size_t end = lines.size();
  for (size_t i = start + 1; i < lines.size(); ++i) {
    std::string t(base::TrimASCIISpace(lines[i]));
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      end = i;
      break;
    }
  }
  for (size_t i = start + 1; i < end; ++i) {
    size_t prefix = KeyLinePrefix(lines[i], name);
    if (prefix != std::string::npos) {
      lines[i] = lines[i].substr(0, prefix) + value;
      return JoinLines(lines);
    }
  }
  // A missing key goes after the section's last non-blank line, which keeps the blank lines before
  // the next header in place. In an empty section that is directly below the header.
  size_t last = start;
  for (size_t i = start + 1; i < end; ++i) {
    if (!base::TrimASCIISpace(lines[i]).empty()) last = i;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), keyLine);
  return JoinLines(lines);
}

LayeredProvider::LayeredProvider(std::shared_ptr<Stack> stack, std::string prefix,
                                 std::string configPath)
    : k_(std::move(stack)), prefix_(std::move(prefix)), configPath_(std::move(configPath)) {}

// A root provider has an empty prefix and uses keys as given; one made by Sub("print") turns
// max_retries into print.max_retries.
std::string LayeredProvider::FullKey(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "." + std::string(key);
}

Value LayeredProvider::Get(std::string_view key) const {
  std::string full = FullKey(key);
  // The result is a copy, so callers keep no reference into the map after the lock is released.
  std::shared_lock lock(k_->mu);
  if (auto it = k_->values.find(full); it != k_->values.end()) return it->second;
  // A section: gather the keys below it.
  std::string below = full + ".";
  Value obj;
  // The map is sorted, so keys with a common prefix are neighbours and the walk can stop at the
  // first mismatch. Get("ui") yields an object with theme in it; with no match the result stays
  // null.
  for (auto it = k_->values.lower_bound(below);
       it != k_->values.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
    Value* node = &obj;
    std::string_view rest = std::string_view(it->first).substr(below.size());
    for (;;) {
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) {
        (*node)[std::string(rest)] = it->second;
        break;
      }
      // Each dot in the remaining key opens one more level of nested object.
      node = &(*node)[std::string(rest.substr(0, dot))];
      rest = rest.substr(dot + 1);
    }
  }
  return obj;
}

std::string LayeredProvider::GetString(std::string_view key) const { return TextForm(Get(key)); }

int64_t LayeredProvider::GetInt(std::string_view key) const {
  Value v = Get(key);
  switch (v.type()) {
    case Value::value_t::null:
      return 0;
    case Value::value_t::number_integer:
      return v.get<int64_t>();
    case Value::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // A value too large for int64_t gives 0 instead of wrapping to a negative number.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? 0
                 : static_cast<int64_t>(u);
    }
    default:
      break;
  }
  std::string text = TextForm(v);
  // Text, as the environment supplies it, is tried as an integer first and then as a real cut
  // towards zero: "3.9" gives 3. Text that is neither gives 0.
  if (auto i = base::ParseInt(text); i.ok()) return *i;
  if (auto d = base::ParseReal(text); d.ok()) {
    double t = std::trunc(*d);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      return static_cast<int64_t>(t);
    }
  }
  return 0;
}

double LayeredProvider::GetFloat(std::string_view key) const {
  Value v = Get(key);
  if (v.is_null()) return 0;
  if (v.is_number_float()) return v.get<double>();
  // Covers integers and text. An integer takes this route because only a real is returned directly
  // above.
  if (auto d = base::ParseReal(TextForm(v)); d.ok()) return *d;
  return 0;
}

bool LayeredProvider::GetBool(std::string_view key) const {
  Value v = Get(key);
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  auto b = base::ParseBool(TextForm(v));
  // Text that ParseBool refuses counts as false.
  return b.ok() && *b;
}

std::shared_ptr<Provider> LayeredProvider::Sub(std::string_view prefix) const {
  // Shares the Stack instead of copying it, so a Set through either provider is seen by both.
  // Prefixes add up when Sub is called on a sub-provider.
  return std::make_shared<LayeredProvider>(k_, FullKey(prefix), configPath_);
}

base::Status LayeredProvider::Set(std::string_view key, Value value) {
  std::vector<std::pair<std::string, Value>> one;
  one.emplace_back(std::string(key), std::move(value));
  return SetAll(std::move(one));
}

base::Status LayeredProvider::SetAll(std::vector<std::pair<std::string, Value>> values) {
  for (auto& [key, value] : values) {
    key = FullKey(key);
    // Checks each value before the first is stored, so one bad value in a batch changes nothing.
    // The keys are made full in place, and the loops below rely on that.
    if (auto formatted = FormatTOMLValue(value); !formatted.ok()) {
      return base::Wrap(formatted.error(), "set " + key);
    }
  }
  // Held through the change, the file write and a possible undo, so no other writer can store
  // values that the undo would then overwrite.
  std::lock_guard write(k_->writeMu);
  using Slot = std::optional<Value>;
  std::vector<std::pair<Slot, Slot>> before;  // persisted, merged
  {
    std::unique_lock lock(k_->mu);
    for (auto& [key, value] : values) {
      auto p = k_->persisted.find(key);
      auto v = k_->values.find(key);
      // An empty slot means the key was absent, so an undo has to erase it rather than store a
      // null.
      before.emplace_back(p != k_->persisted.end() ? Slot(p->second) : std::nullopt,
                          v != k_->values.end() ? Slot(v->second) : std::nullopt);
      k_->persisted[key] = value;
      k_->values[key] = value;
    }
  }
  // mu must be released by now: WriteToFile locks it again, and a shared_mutex may not be locked
  // twice by one thread. Readers can therefore see the new values before the file has them.
  base::Status written = WriteToFile();
  if (!written.ok()) {
    // A value the file would not take must not ride along with every later write.
    std::unique_lock lock(k_->mu);
    // Runs backwards for batches that name a key twice: the second slot holds the first new value,
    // and the first slot, restored last, holds the original.
    for (size_t i = values.size(); i-- > 0;) {
      const std::string& key = values[i].first;
      auto restore = [&](auto& map, const Slot& old) {
        if (old) {
          map[key] = *old;
        } else {
          map.erase(key);
        }
      };
      restore(k_->persisted, before[i].first);
      restore(k_->values, before[i].second);
    }
  }
  return written;
}

base::Status LayeredProvider::ResetToDefaults() {
  std::lock_guard write(k_->writeMu);
  {
    std::unique_lock lock(k_->mu);
    Value deviceID = Value("");
    // The device id identifies the installation, so it is saved before the clear and put back over
    // the empty default.
    if (auto it = k_->values.find("app.device_id"); it != k_->values.end()) deviceID = it->second;
    k_->values.clear();
    LoadDefaultsInto(k_->values);
    k_->values["app.device_id"] = deviceID;
    // Both maps become equal, so environment overrides no longer apply until the settings are
    // loaded again.
    k_->persisted = k_->values;
  }
  return WriteToFile();
}

// Caller holds writeMu.
base::Status LayeredProvider::WriteToFile() {
  // Without a path the settings live in memory only and each write succeeds.
  if (configPath_.empty()) return {};
  std::string text;
  // Starts from the file as it is now, so edits made by hand since the start are kept, except on
  // the lines of written keys. An unreadable file is replaced by the template.
  if (auto read = ReadFile(configPath_); read.ok()) {
    text = std::move(read).value();
  } else {
    text = TemplateText();
  }
  std::vector<std::pair<std::string, Value>> written;
  {
    // Copies the values so that mu is free during formatting and disk access.
    std::shared_lock lock(k_->mu);
    for (const std::string& key : WrittenKeys()) {
      auto it = k_->persisted.find(key);
      written.emplace_back(key, it != k_->persisted.end() ? it->second : Value());
    }
  }
  for (const auto& [key, value] : written) {
    // Set refuses what cannot be formatted, so this holds for every value kept.
    BASE_ASSIGN_OR_RETURN(std::string formatted, FormatTOMLValue(value));
    // print.max_retries splits at index 5 into section print and name max_retries.
    size_t dot = key.find('.');
    text = SetTOMLValue(text, std::string_view(key).substr(0, dot),
                        std::string_view(key).substr(dot + 1), formatted);
  }
  // Must come before the write: text that does not parse, or has lost a value, is refused while
  // the old file is still in place.
  BASE_TRY(CheckWrittenText(text, written));
  return WriteFileAtomic(configPath_, text, kFileMode);
}

// Starts from the defaults alone, reading neither the file nor the environment. An empty path
// gives a provider that touches no disk.
std::shared_ptr<LayeredProvider> NewProvider(const std::string& path) {
  auto stack = std::make_shared<LayeredProvider::Stack>();
  LoadDefaultsInto(stack->values);
  stack->persisted = stack->values;
  return std::make_shared<LayeredProvider>(std::move(stack), "", path);
}

base::Result<std::shared_ptr<Provider>> LoadFrom(const std::string& path) {
  auto stack = std::make_shared<LayeredProvider::Stack>();
  LoadDefaultsInto(stack->values);

  std::error_code ec;
  // A missing file is created from the template. An existing one that belongs to this user loses
  // its group and other permissions, for example 0644 becomes 0600; another user's file is left
  // alone.
  if (!fs::exists(path, ec)) {
    BASE_TRY_WRAP(CreateFromTemplate(path), "create default config");
  } else if (struct stat st; ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
                             (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), st.st_mode & 0700);  // from an older build
  }
  // Loads into a copy, so stack->values still holds the plain defaults if the file has to be
  // regenerated.
  auto fileValues = stack->values;
  if (base::Status st = LoadFileInto(path, fileValues); !st.ok()) {
    base::DefaultLogger().Warn("config file is corrupt, regenerating from defaults",
                               {{"path", path}, {"error", st.error()}});
    std::string oldID;
    // Has to happen before the file is moved aside, because the path is empty afterwards.
    if (auto old = ReadFile(path); old.ok()) oldID = FindDeviceID(*old);
    // Without a copy the user's file stays as it is and the start fails.
    std::string backup = BASE_TRY_WRAP(MoveAsideCorrupt(path), "back up corrupt config");
    BASE_TRY_WRAP(CreateFromTemplate(path), "regenerate config after corruption");
    if (!oldID.empty()) WriteDeviceIDIntoFile(path, oldID);
    // Starts again from the defaults for the second load. If that one fails too, the start fails.
    fileValues = stack->values;
    BASE_TRY_WRAP(LoadFileInto(path, fileValues), "load regenerated config");
    base::DefaultLogger().Info("config regenerated successfully", {{"backup", backup}});
  }
  // The persisted copy is taken before the environment is applied; the other order would write
  // overrides into the file at the next Set.
  stack->persisted = fileValues;
  stack->values = std::move(fileValues);
  LoadEnvInto(stack->values);

  auto root = std::make_shared<LayeredProvider>(stack, "", path);
  // True on a first start, and after a regeneration that found no usable id in the old file.
  if (root->GetString("app.device_id").empty()) {
    std::string id = BASE_TRY_WRAP(base::NewULID(), "generate device id");
    {
      std::unique_lock lock(stack->mu);
      // Both maps get the id, so later writes store it even when the direct file edit below fails.
      stack->values["app.device_id"] = id;
      stack->persisted["app.device_id"] = id;
    }
    WriteDeviceIDIntoFile(path, id);
  }
  return std::shared_ptr<Provider>(root);
}

base::Result<std::shared_ptr<Provider>> Load() { return LoadFrom(platform::appid::ConfigPath()); }

}  // namespace viza::config
