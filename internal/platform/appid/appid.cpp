/*
 * Builds the profile's names and paths from environment variables. Profile() cleans the raw value,
 * Dir() and Slug() append it to a fixed stem, and ConfigPath() and DataDir() join those to
 * LocalAppData(). Nothing is cached, so a changed variable shows in the next call.
 */
#include "internal/platform/appid/appid.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "internal/base/strings.h"

namespace viza::platform::appid {
namespace {

constexpr size_t kMaxProfileLength = 24;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string Profile() {
  const std::string env = Env("BRISKO_VIZA_PROFILE");
  const std::string_view raw = base::TrimASCIISpace(env);
  if (raw.empty()) return {};

  std::string out;
  // True while the last byte written stands for a run of replaced bytes, so the " #" in "My Store
  // #2" adds one dash and gives "my-store-2". A dash in the input is copied as it is and ends the
  // run.
  bool inRun = false;
  for (char c : raw) {
    c = base::ToLowerASCII(c);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  size_t s = out.find_first_not_of('-');
  if (s == std::string::npos) return {};
  size_t t = out.find_last_not_of('-');
  out = out.substr(s, t - s + 1);
  // The cut comes after the trimming, so a 24-byte result can end in "-".
  if (out.size() > kMaxProfileLength) out.resize(kMaxProfileLength);
  return out;
}

std::string Dir() {
  std::string p = Profile();
  return p.empty() ? "BriskoViza" : "BriskoViza-" + p;
}

std::string Slug() {
  std::string p = Profile();
  return p.empty() ? "brisko-viza" : "brisko-viza-" + p;
}

std::string LocalAppData() {
  if (std::string v = Env("LOCALAPPDATA"); !v.empty()) return v;
  if (std::string v = Env("XDG_DATA_HOME"); !v.empty()) return v;
  if (std::string home = Env("HOME"); !home.empty()) return Join(Join(home, ".local"), "share");
  return {};
}

std::string ConfigPath() {
  if (std::string v = Env("BRISKO_VIZA_CONFIG_FILE"); !v.empty()) return v;
  return Join(Join(LocalAppData(), Dir()), Slug() + ".toml");
}

std::string DataDir() { return Join(LocalAppData(), Dir()); }

}  // namespace viza::platform::appid
