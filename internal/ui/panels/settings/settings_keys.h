// The settings screen's configuration keys as plain data: how each stored
// value is shown by its control, and what a changed control writes back.
// Kept free of the toolkit so it is tested over a real provider alone.
//
// Thread-safety: plain functions over a provider that guards itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/config/config.h"

namespace viza::ui::settings {

inline constexpr std::string_view kKeyTheme = "ui.theme";
inline constexpr std::string_view kKeyLogLevel = "app.log_level";
inline constexpr std::string_view kKeyDataDir = "app.data_dir";
inline constexpr std::string_view kKeyDeviceID = "app.device_id";
inline constexpr std::string_view kKeyCurrency = "print.default_currency";
inline constexpr std::string_view kKeyLogo = "print.default_logo";
inline constexpr std::string_view kKeyLayout = "print.default_layout";
inline constexpr std::string_view kKeyWorkers = "print.spooler_workers";
inline constexpr std::string_view kKeyMaxRetries = "print.max_retries";
inline constexpr std::string_view kKeyServiceType = "checkout.service_type_enabled";
inline constexpr std::string_view kKeyIncomingEnabled = "incoming_orders.enabled";
inline constexpr std::string_view kKeyNotifications = "incoming_orders.notification_enabled";
inline constexpr std::string_view kKeySound = "incoming_orders.sound_enabled";
inline constexpr std::string_view kKeyVolume = "incoming_orders.sound_volume";
inline constexpr std::string_view kKeyRepeat = "incoming_orders.repeat_alert_seconds";
inline constexpr std::string_view kKeyRaise = "incoming_orders.raise_window_on_alert";
inline constexpr std::string_view kKeyPoll = "incoming_orders.poll_interval_seconds";
inline constexpr std::string_view kKeySoundFile = "incoming_orders.sound_file_path";

inline constexpr int kChannelCount = 5;
struct channelSound {
  std::string_view Key;
  std::string_view Name;
};
inline constexpr std::array<channelSound, kChannelCount> kChannelSounds = {{
    {"incoming_orders.sound_brisko_menu", "Brisko Menu"},
    {"incoming_orders.sound_marketplace", "Marketplace"},
    {"incoming_orders.sound_chowdeck", "Chowdeck"},
    {"incoming_orders.sound_chat", "Chat"},
    {"incoming_orders.sound_custom_channel", "Assisted"},
}};

// A stepper's shown value and its range.
struct stepperRange {
  int Min = 0;
  int Max = 0;
};
inline constexpr stepperRange kWorkersRange{1, 16};
inline constexpr stepperRange kMaxRetriesRange{1, 100};
inline constexpr stepperRange kVolumeRange{10, 100};
inline constexpr stepperRange kRepeatRange{0, 120};
inline constexpr stepperRange kPollRange{5, 60};

const std::vector<std::string>& ThemeItems();
const std::vector<std::string>& LogLevelItems();
const std::vector<std::string>& CurrencyItems();
const std::vector<std::string>& LayoutItems();

// What loadCurrentValues puts into the controls. A dropdown index that is
// absent keeps the control's current selection.
struct shownValues {
  int Theme = 0;
  std::optional<int> LogLevel;
  std::string DataDir;
  std::optional<int> Currency;
  // The stored logo's last path element; empty for none.
  std::string Logo;
  int Layout = 0;
  int Workers = 0;
  int MaxRetries = 0;
  bool ServiceType = false;
  bool IncomingEnabled = false;
  bool Notifications = false;
  bool Sound = false;
  int Volume = 0;
  int Repeat = 0;
  bool Raise = false;
  int Poll = 0;
  std::string SoundFile;
  std::array<std::string, kChannelCount> ChannelSounds;
  std::string DeviceID;
};

// defaultDataDir is shown when app.data_dir is empty.
shownValues ReadShownValues(const config::Provider& cfg, const std::string& defaultDataDir);

// What a control writes.
std::string ThemeValue(int selected);
std::string LogLevelValue(int selected);
std::string CurrencyValue(int selected);
std::string LayoutValue(int selected);
// A stepper value of 0 is stored as -1 (no repeat).
int64_t RepeatValue(int stepper);
double VolumeValue(int stepper);
// The live level a written log level name stands for.
base::Level LiveLevel(std::string_view name);

// The text after the last "/" or "\".
std::string LastPathElement(std::string_view path);
// The lower-cased extension of the last path element, with its dot; ".png"
// when it has none.
std::string LogoExtension(std::string_view path);
// Where the screen copies a chosen logo: beside the configuration file.
std::string LogoCopyPath(const std::string& configPath, std::string_view chosen);
// Whether stored names a copy LogoCopyPath made (any extension).
bool IsOwnLogoCopy(const std::string& configPath, std::string_view stored);

// The device id as its row shows it: the first 10 characters and "..." when
// longer.
std::string ShortDeviceID(std::string_view id);

}  // namespace viza::ui::settings
