// The configuration file people edit by hand: loaded as the program loads
// it (a corrupt file is set aside and regenerated), and rewritten line by
// line as a setting is saved. A file that parses must still parse after the
// rewrite, and the setting must read back as written. The first byte picks
// the written key and the form of its value; the rest is the file.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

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
    case toml::node_type::string: return a.value<std::string>() == b.value<std::string>();
    case toml::node_type::integer: return a.value<int64_t>() == b.value<int64_t>();
    case toml::node_type::floating_point: return a.value<double>() == b.value<double>();
    case toml::node_type::boolean: return a.value<bool>() == b.value<bool>();
    default: return false;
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

  // The line rewriter on its own.
  const auto& keys = viza::config::WrittenKeys();
  const std::string& key = keys[pick % keys.size()];
  size_t dot = key.find('.');
  std::string_view section = std::string_view(key).substr(0, dot);
  std::string_view name = std::string_view(key).substr(dot + 1);
  viza::config::Value value;
  switch ((pick / keys.size()) % 4) {
    case 0: value = "a \"quoted\"\nvalue # not a comment"; break;
    case 1: value = -42; break;
    case 2: value = true; break;
    default: value = 2.5; break;
  }
  auto formatted = viza::config::FormatTOMLValue(value);
  viza::fuzz::Check(formatted.ok(), "a plain value does not format");
  std::string rewritten = viza::config::SetTOMLValue(text, section, name, *formatted);
  toml::table before;
  if (Parses(text, &before)) {
    toml::table after;
    viza::fuzz::Check(Parses(rewritten, &after), "a file that parsed no longer parses", rewritten);
    if (rewritten != text) {
      toml::table want;
      viza::fuzz::Check(Parses("v = " + *formatted, &want), "the value does not parse");
      const toml::table& afterView = after;
      const toml::table& wantView = want;
      viza::fuzz::Check(SameValue(afterView.at_path(key), wantView["v"]),
                        "the setting does not read back", rewritten);
    }
  }

  // The whole load and save, through a real file.
  std::string path = ScratchDir() + "/config.toml";
  ::unlink((path + ".bak").c_str());
  viza::fuzz::Check(viza::base::WriteFileAtomic(path, text, 0600).ok(), "config not written");
  auto provider = viza::config::LoadFrom(path);
  if (provider.ok()) {
    auto* writable = dynamic_cast<viza::config::WritableProvider*>(provider->get());
    viza::fuzz::Check(writable != nullptr, "the loaded config cannot be written");
    viza::fuzz::Returned(writable->Set(key, value));
    auto saved = viza::base::ReadFile(path);
    viza::fuzz::Check(saved.ok() && Parses(*saved), "the saved file does not parse",
                      saved.ok() ? *saved : "");
  }
  return 0;
}
