// The configuration file people edit by hand: loaded as the program loads
// it (a corrupt file is set aside and regenerated), and rewritten line by
// line as a setting is saved. The file left behind must parse, and a saved
// setting must read back as written. The first byte picks the written key
// and the form of its value; the rest is the file.

#include <toml++/toml.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/base/fileutil.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace {

bool Parses(const std::string& text, toml::table* out = nullptr) {
  try {
    toml::table t = toml::parse(text);
    if (out != nullptr) *out = std::move(t);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

bool SameValue(toml::node_view<const toml::node> a, toml::node_view<const toml::node> b) {
  if (!a || !b || a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::string:
      return a.value<std::string>() == b.value<std::string>();
    case toml::node_type::integer:
      return a.value<int64_t>() == b.value<int64_t>();
    case toml::node_type::floating_point:
      return a.value<double>() == b.value<double>();
    case toml::node_type::boolean:
      return a.value<bool>() == b.value<bool>();
    default:
      return false;
  }
}

const std::string& ScratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/viza-fuzz-config-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    viza::fuzz::Check(made != nullptr, "no scratch folder");
    return std::string(made);
  }();
  return dir;
}

}  // namespace

VIZA_FUZZ_TARGET(config_toml) {
  static const bool quiet = [] {
    viza::base::SetDefaultLogger(viza::base::Logger());
    return true;
  }();
  static_cast<void>(quiet);
  viza::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  std::string text(in.Rest());

  // The line rewriter on its own: it edits lines, so a file whose layout it
  // cannot follow (a dotted key, an inline table, a multi-line text) may come
  // out unreadable; the writer's read-back check below keeps such a text
  // from ever reaching the file.
  const auto& keys = viza::config::WrittenKeys();
  const std::string& key = keys[pick % keys.size()];
  size_t dot = key.find('.');
  std::string_view section = std::string_view(key).substr(0, dot);
  std::string_view name = std::string_view(key).substr(dot + 1);
  viza::config::Value value;
  switch ((pick / keys.size()) % 4) {
    case 0:
      value = "a \"quoted\"\nvalue # not a comment";
      break;
    case 1:
      value = -42;
      break;
    case 2:
      value = true;
      break;
    default:
      value = 2.5;
      break;
  }
  auto formatted = viza::config::FormatTOMLValue(value);
  viza::fuzz::Check(formatted.ok(), "a plain value does not format");
  viza::config::SetTOMLValue(text, section, name, *formatted);

  // The whole load and save, through a real file: whatever the file held,
  // what is left on disk parses, and a save either reads back or changes
  // nothing.
  std::string path = ScratchDir() + "/config.toml";
  ::unlink((path + ".bak").c_str());
  viza::fuzz::Check(viza::base::WriteFileAtomic(path, text, 0600).ok(), "config not written");
  auto provider = viza::config::LoadFrom(path);
  if (!provider.ok()) return 0;
  auto loaded = viza::base::ReadFile(path);
  viza::fuzz::Check(loaded.ok() && Parses(*loaded), "the loaded file does not parse",
                    loaded.ok() ? *loaded : "");
  auto* writable = dynamic_cast<viza::config::WritableProvider*>(provider->get());
  viza::fuzz::Check(writable != nullptr, "the loaded config cannot be written");
  viza::base::Status saved = writable->Set(key, value);
  auto after = viza::base::ReadFile(path);
  toml::table table;
  viza::fuzz::Check(after.ok() && Parses(*after, &table), "the saved file does not parse",
                    after.ok() ? *after : "");
  if (saved.ok()) {
    toml::table want;
    viza::fuzz::Check(Parses("v = " + *formatted, &want), "the value does not parse");
    const toml::table& got = table;
    const toml::table& wanted = want;
    viza::fuzz::Check(SameValue(got.at_path(key), wanted["v"]),
                      "a saved setting does not read back", *after);
  } else {
    viza::fuzz::Check(viza::base::Is(saved.error(), viza::config::kUnreadableText),
                      "a save failed for another reason", saved.error().Message());
    viza::fuzz::Check(*after == *loaded, "a refused save changed the file", *after);
  }
  return 0;
}
