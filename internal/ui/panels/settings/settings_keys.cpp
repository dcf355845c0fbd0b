/*
 * Converts between the stored configuration and what the settings controls hold. ReadShownValues
 * goes one way, replacing unusable stored numbers with defaults and turning names into list
 * positions; the functions ending in Value go back, from a position or stepper number to the
 * stored form. Both directions depend on the order of the item lists, which are built once and
 * never change. The remaining helpers work on path and id text alone, without touching the disk.
 */
#include "internal/ui/panels/settings/settings_keys.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace viza::ui::settings {
namespace {

// A stored integer far outside int would wrap in the stepper.
int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The match is exact, including case; a value outside the list gives none rather than the first
// item.
std::optional<int> IndexOf(const std::vector<std::string>& items, std::string_view v) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == v) return static_cast<int>(i);
  }
  return std::nullopt;
}

const std::string& ItemAt(const std::vector<std::string>& items, int i) {
  // An index out of range, such as -1, falls back to the first item, so the list must not be
  // empty.
  return items[i >= 0 && i < static_cast<int>(items.size()) ? i : 0];
}

}  // namespace

// The order is fixed by ThemeValue and ReadShownValues, which both take position 1 as dark.
const std::vector<std::string>& ThemeItems() {
  static const std::vector<std::string> items = {"Light", "Dark"};
  return items;
}
const std::vector<std::string>& LogLevelItems() {
  static const std::vector<std::string> items = {"Debug", "Info", "Warn", "Error"};
  return items;
}
// These texts are also the stored values, so reordering them leaves saved settings valid.
const std::vector<std::string>& CurrencyItems() {
  static const std::vector<std::string> items = {"NGN", "USD", "GBP", "EUR", "KES", "GHS", "ZAR"};
  return items;
}
const std::vector<std::string>& LayoutItems() {
  static const std::vector<std::string> items = {"Column", "Side-by-Side"};
  return items;
}

namespace {
// The written names of the log levels, in item order.
const std::vector<std::string>& LogLevelNames() {
  // Must stay parallel to LogLevelItems: position 2 is "Warn" on screen and "warn" in the file.
  static const std::vector<std::string> names = {"debug", "info", "warn", "error"};
  return names;
}

int VolumeShown(double fraction) {
  // A tiny nudge so that 0.29, which is 28.999... times 100, shows as 29.
  const double pct = std::floor(fraction * 100 + 1e-6);
  // Written as a negation so that NaN also lands here, along with zero, negatives and anything
  // under one percent (0.004 gives 0, shown as 90).
  if (!(pct > 0)) return 90;
  // Converting a double beyond int's range is undefined, so the limit comes before the cast.
  if (pct > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(pct);
}
}  // namespace

shownValues ReadShownValues(const config::Provider& cfg, const std::string& defaultDataDir) {
  shownValues v;
  v.Theme = cfg.GetString(kKeyTheme) == "dark" ? 1 : 0;
  v.LogLevel = IndexOf(LogLevelNames(), cfg.GetString(kKeyLogLevel));
  v.DataDir = cfg.GetString(kKeyDataDir);
  if (v.DataDir.empty()) v.DataDir = defaultDataDir;
  v.Currency = IndexOf(CurrencyItems(), cfg.GetString(kKeyCurrency));
  v.Logo = LastPathElement(cfg.GetString(kKeyLogo));
  v.Layout = cfg.GetString(kKeyLayout) == "side-by-side" ? 1 : 0;
  const int workers = ClampInt(cfg.GetInt(kKeyWorkers));
  v.Workers = workers <= 0 ? 2 : workers;
  const int retries = ClampInt(cfg.GetInt(kKeyMaxRetries));
  v.MaxRetries = retries <= 0 ? 20 : retries;
  v.ServiceType = cfg.GetBool(kKeyServiceType);
  v.IncomingEnabled = cfg.GetBool(kKeyIncomingEnabled);
  v.Notifications = cfg.GetBool(kKeyNotifications);
  v.Sound = cfg.GetBool(kKeySound);
  v.Volume = VolumeShown(cfg.GetFloat(kKeyVolume));
  const int repeat = ClampInt(cfg.GetInt(kKeyRepeat));
  // Stored -1 shows as 0, and RepeatValue turns 0 back into -1.
  v.Repeat = repeat < 0 ? 0 : repeat;
  v.Raise = cfg.GetBool(kKeyRaise);
  const int poll = ClampInt(cfg.GetInt(kKeyPoll));
  // Values under 5 become 10, not 5: 4 shows as 10, while 5 stays.
  v.Poll = poll < 5 ? 10 : poll;
  v.SoundFile = LastPathElement(cfg.GetString(kKeySoundFile));
  for (int i = 0; i < kChannelCount; ++i) {
    v.ChannelSounds[i] = LastPathElement(cfg.GetString(kChannelSounds[i].Key));
  }
  v.DeviceID = cfg.GetString(kKeyDeviceID);
  return v;
}

std::string ThemeValue(int selected) { return selected == 1 ? "dark" : "light"; }
std::string LogLevelValue(int selected) { return ItemAt(LogLevelNames(), selected); }
std::string CurrencyValue(int selected) { return ItemAt(CurrencyItems(), selected); }
std::string LayoutValue(int selected) { return selected == 1 ? "side-by-side" : "column"; }
int64_t RepeatValue(int stepper) { return stepper == 0 ? -1 : stepper; }
// The inverse of VolumeShown: 29 is stored as 0.29 and reads back as 29.
double VolumeValue(int stepper) { return stepper / 100.0; }

base::Level LiveLevel(std::string_view name) {
  if (name == "debug") return base::Level::kDebug;
  if (name == "warn") return base::Level::kWarn;
  if (name == "error") return base::Level::kError;
  // An unknown name runs as info, though ReadShownValues leaves its selection empty.
  return base::Level::kInfo;
}

std::string LastPathElement(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string LogoExtension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "my.pics/logo" has no extension and gets
  // ".png".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return ".png";
  return base::ToLowerASCII(path.substr(dot));
}

std::string LogoCopyPath(const std::string& configPath, std::string_view chosen) {
  const std::filesystem::path dir = std::filesystem::path(configPath).parent_path();
  return (dir / ("default_logo" + LogoExtension(chosen))).string();
}

bool IsOwnLogoCopy(const std::string& configPath, std::string_view stored) {
  if (stored.empty()) return false;
  const std::filesystem::path p{std::string(stored)};
  // Folders are compared as written, without resolving links or relative parts, so two spellings
  // of one folder do not match.
  if (p.parent_path() != std::filesystem::path(configPath).parent_path()) return false;
  const std::string name = p.filename().string();
  constexpr std::string_view kStem = "default_logo.";
  // At least one character must follow the dot. The separator check matters where a backslash is
  // an ordinary filename character.
  return name.size() > kStem.size() && name.starts_with(kStem) &&
         name.find_first_of("/\\") == std::string::npos;
}

std::string ShortDeviceID(std::string_view id) {
  size_t pos = 0;
  // Steps by whole code points so the cut cannot split a multi-byte character; ten or fewer return
  // unchanged, eleven become ten plus dots.
  for (int n = 0; n < 10 && pos < id.size(); ++n) base::NextCodePoint(id, pos);
  if (pos >= id.size()) return std::string(id);
  return std::string(id.substr(0, pos)) + "...";
}

}  // namespace viza::ui::settings
