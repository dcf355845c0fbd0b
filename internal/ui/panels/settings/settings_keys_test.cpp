/*
 * Checks the settings key functions at two levels. The fixture tests keep a configuration file in
 * a temporary folder, store values through the provider, and read them with ReadShownValues both
 * from the provider that took them and from a second load of the same file. The other tests call
 * the text and value helpers directly, or use a provider that is not loaded again. A fixture test
 * must call Load before it reads values, and a second Load stands for the next start of the
 * program.
 */
#include "internal/ui/panels/settings/settings_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "internal/base/matchers.h"

namespace viza::ui::settings::settings_keys_test {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;

// A real configuration file in a temporary folder, loaded as the program
// loads it.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique, so tests running side by side do
    // not share a file.
    dir_ = fs::temp_directory_path() /
           ("viza-settings-keys-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an earlier run is emptied first. No
    // file is created at path_: the first Load of a test finds none there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "viza.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns null after recording the failure, and also when the loaded provider is not a writable
  // one, so callers assert on the pointer before using it.
  std::shared_ptr<config::WritableProvider> Load() {
    auto p = config::LoadFrom(path_);
    EXPECT_THAT(p, IsOk());
    if (!p.ok()) return nullptr;
    return std::dynamic_pointer_cast<config::WritableProvider>(*p);
  }
  // Gives the raw text of the file, for checks on what was written rather than on what the loader
  // makes of it.
  std::string Slurp() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(KeysTest, FreshConfigurationShowsTheDefaults) {
  auto cfg = Load();
  ASSERT_NE(cfg, nullptr);
  const shownValues v = ReadShownValues(*cfg, "/data/BriskoViza");
  // Dropdown indexes are looked up in their item lists, so the test pins the label staff see and
  // not a bare position.
  EXPECT_EQ(ThemeItems()[v.Theme], "Light");
  ASSERT_TRUE(v.LogLevel);
  EXPECT_EQ(LogLevelItems()[*v.LogLevel], "Info");
  EXPECT_EQ(v.DataDir, "/data/BriskoViza");
  ASSERT_TRUE(v.Currency);
  EXPECT_EQ(CurrencyItems()[*v.Currency], "NGN");
  EXPECT_EQ(v.Logo, "");
  EXPECT_EQ(LayoutItems()[v.Layout], "Column");
  EXPECT_EQ(v.Workers, 2);
  EXPECT_EQ(v.MaxRetries, 20);
  EXPECT_TRUE(v.ServiceType);
  EXPECT_TRUE(v.IncomingEnabled);
  EXPECT_TRUE(v.Notifications);
  EXPECT_TRUE(v.Sound);
  EXPECT_TRUE(v.Raise);
  EXPECT_EQ(v.Volume, 90);
  EXPECT_EQ(v.Repeat, 20);
  EXPECT_EQ(v.Poll, 10);
  EXPECT_EQ(v.SoundFile, "");
  for (const std::string& s : v.ChannelSounds) EXPECT_EQ(s, "");
  EXPECT_EQ(v.DeviceID.size(), 26u) << "a ULID is generated at load";
}

// Stored values, bad ones included, as the controls show them; every case
// is written to the file and read back through a fresh load.
TEST_F(KeysTest, StoredValuesAsShown) {
  // check runs twice per case, on the provider that took the value and on a fresh load.
  struct Case {
    const char* name;
    std::string key;
    config::Value stored;
    std::function<void(const shownValues&)> check;
  };
  // Values above a stepper's range show as stored: 50 workers stays 50 though the range ends at
  // 16. Zero workers, a negative volume or a poll of 3 fall back to the default instead. The 2^40
  // case must saturate, since keeping the low 32 bits would give 0. Volume 0.29 guards the
  // rounding: 0.29 * 100 is just under 29 in a double, and plain truncation would show 28.
  const std::vector<Case> cases = {
      {"workers 0", "print.spooler_workers", 0, [](auto& v) { EXPECT_EQ(v.Workers, 2); }},
      {"workers 50", "print.spooler_workers", 50, [](auto& v) { EXPECT_EQ(v.Workers, 50); }},
      {"workers -3", "print.spooler_workers", -3, [](auto& v) { EXPECT_EQ(v.Workers, 2); }},
      {"workers huge", "print.spooler_workers", int64_t{1} << 40,
       [](auto& v) { EXPECT_EQ(v.Workers, std::numeric_limits<int>::max()); }},
      {"retries 0", "print.max_retries", 0, [](auto& v) { EXPECT_EQ(v.MaxRetries, 20); }},
      {"volume 0.05", "incoming_orders.sound_volume", 0.05,
       [](auto& v) { EXPECT_EQ(v.Volume, 5); }},
      {"volume 0.29", "incoming_orders.sound_volume", 0.29,
       [](auto& v) { EXPECT_EQ(v.Volume, 29); }},
      {"volume 1.5", "incoming_orders.sound_volume", 1.5,
       [](auto& v) { EXPECT_EQ(v.Volume, 150); }},
      {"volume -1", "incoming_orders.sound_volume", -1.0, [](auto& v) { EXPECT_EQ(v.Volume, 90); }},
      {"poll 3", "incoming_orders.poll_interval_seconds", 3,
       [](auto& v) { EXPECT_EQ(v.Poll, 10); }},
      {"poll 100", "incoming_orders.poll_interval_seconds", 100,
       [](auto& v) { EXPECT_EQ(v.Poll, 100); }},
      {"repeat -5", "incoming_orders.repeat_alert_seconds", -5,
       [](auto& v) { EXPECT_EQ(v.Repeat, 0); }},
      {"repeat 0", "incoming_orders.repeat_alert_seconds", 0,
       [](auto& v) { EXPECT_EQ(v.Repeat, 0); }},
      {"log level INFO", "app.log_level", "INFO",
       [](auto& v) { EXPECT_FALSE(v.LogLevel.has_value()); }},
      {"log level warn", "app.log_level", "warn", [](auto& v) { EXPECT_EQ(v.LogLevel, 2); }},
      {"theme Dark", "ui.theme", "Dark", [](auto& v) { EXPECT_EQ(v.Theme, 0); }},
      {"theme dark", "ui.theme", "dark", [](auto& v) { EXPECT_EQ(v.Theme, 1); }},
      {"currency usd", "print.default_currency", "usd",
       [](auto& v) { EXPECT_FALSE(v.Currency.has_value()); }},
      {"currency ZAR", "print.default_currency", "ZAR", [](auto& v) { EXPECT_EQ(v.Currency, 6); }},
      {"layout", "print.default_layout", "side-by-side", [](auto& v) { EXPECT_EQ(v.Layout, 1); }},
      {"data dir", "app.data_dir", "/srv/till", [](auto& v) { EXPECT_EQ(v.DataDir, "/srv/till"); }},
      {"logo", "print.default_logo", "/etc/viza/default_logo.jpg",
       [](auto& v) { EXPECT_EQ(v.Logo, "default_logo.jpg"); }},
      {"channel sound", "incoming_orders.sound_chat", "C:\\Sounds\\ding.wav",
       [](auto& v) { EXPECT_EQ(v.ChannelSounds[3], "ding.wav"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the key stored by the previous case would still be in the file.
    fs::remove(path_);
    auto cfg = Load();
    ASSERT_NE(cfg, nullptr);
    ASSERT_THAT(cfg->Set(c.key, c.stored), IsOk());
    c.check(ReadShownValues(*cfg, "/default"));
    auto again = Load();
    ASSERT_NE(again, nullptr);
    c.check(ReadShownValues(*again, "/default"));
  }
}

TEST(KeysMemory, HugeVolumeDoesNotOverflow) {
  auto cfg = config::NewProvider("");
  // 1e300 times 100 is far outside int, and converting such a double is undefined in C++, so the
  // limit has to be applied before the cast. NaN compares false with every number, so a plain
  // range test would not catch it; it has to end at the default of 90.
  ASSERT_THAT(cfg->Set(kKeyVolume, 1e300), IsOk());
  EXPECT_EQ(ReadShownValues(*cfg, "").Volume, std::numeric_limits<int>::max());
  ASSERT_THAT(cfg->Set(kKeyVolume, std::nan("")), IsOk());
  EXPECT_EQ(ReadShownValues(*cfg, "").Volume, 90);
}

TEST_F(KeysTest, WrittenValuesLoadBack) {
  auto cfg = Load();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(RepeatValue(0), -1);
  EXPECT_EQ(RepeatValue(5), 5);
  ASSERT_THAT(cfg->Set(kKeyRepeat, RepeatValue(0)), IsOk());
  ASSERT_THAT(cfg->Set(kKeyVolume, VolumeValue(90)), IsOk());
  ASSERT_THAT(cfg->Set(kKeyTheme, ThemeValue(1)), IsOk());
  ASSERT_THAT(cfg->Set(kKeyLogLevel, LogLevelValue(2)), IsOk());
  ASSERT_THAT(cfg->Set(kKeyLayout, LayoutValue(1)), IsOk());
  // Paths staff pick may hold any character; the file must still load.
  const std::string odd = "/tmp/a \"quoted\"\\name\nnext line.wav";
  // The quotes, the backslash and the line break each need escaping in a TOML basic string; a
  // missed one would break the reload or change the path.
  ASSERT_THAT(cfg->Set(kKeySoundFile, odd), IsOk());

  auto again = Load();
  ASSERT_NE(again, nullptr);
  // The stored and the shown side differ here: the file keeps -1 and 0.9 while the controls show 0
  // and 90, so both are checked.
  EXPECT_EQ(again->GetInt(kKeyRepeat), -1);
  EXPECT_DOUBLE_EQ(again->GetFloat(kKeyVolume), 0.9);
  EXPECT_EQ(again->GetString(kKeySoundFile), odd);
  const shownValues v = ReadShownValues(*again, "");
  EXPECT_EQ(v.Repeat, 0);
  EXPECT_EQ(v.Volume, 90);
  EXPECT_EQ(v.Theme, 1);
  EXPECT_EQ(v.LogLevel, 2);
  EXPECT_EQ(v.Layout, 1);
  EXPECT_NE(Slurp().find("repeat_alert_seconds = -1"), std::string::npos);
}

TEST(KeysText, LevelsAndWrittenNames) {
  const struct {
    int selected;
    const char* name;
    base::Level level;
  } levels[] = {{0, "debug", base::Level::kDebug},
                {1, "info", base::Level::kInfo},
                {2, "warn", base::Level::kWarn},
                {3, "error", base::Level::kError}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(LogLevelValue(l.selected), l.name);
    EXPECT_EQ(LiveLevel(l.name), l.level);
  }
  // The live level accepts "INFO", although the dropdown has no index for that spelling.
  EXPECT_EQ(LiveLevel("INFO"), base::Level::kInfo);
  EXPECT_EQ(CurrencyValue(1), "USD");
  EXPECT_EQ(ThemeValue(0), "light");
  EXPECT_EQ(LayoutValue(0), "column");
}

TEST(KeysText, PathsAndLogoCopies) {
  // A dot in a folder name must not count as an extension: "/home/till/my.pics/logo" has none and
  // gets ".png". Backslash paths follow the same rule.
  const struct {
    const char* chosen;
    const char* last;
    const char* ext;
  } paths[] = {
      {"/home/till/Pictures/Shop.JPG", "Shop.JPG", ".jpg"},
      {"/home/till/Pictures/logo", "logo", ".png"},
      {"/home/till/my.pics/logo", "logo", ".png"},
      {"C:\\Users\\till\\Logo.Jpeg", "Logo.Jpeg", ".jpeg"},
      {"C:\\a.b\\logo", "logo", ".png"},
      {"plain.png", "plain.png", ".png"},
      {"", "", ".png"},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.chosen);
    EXPECT_EQ(LastPathElement(p.chosen), p.last);
    EXPECT_EQ(LogoExtension(p.chosen), p.ext);
  }
  // The chosen file's own name is dropped; just its extension is carried over, in lower case.
  EXPECT_EQ(LogoCopyPath("/etc/viza/viza.toml", "/x/Shop.JPG"), "/etc/viza/default_logo.jpg");

  // Clearing the logo deletes the stored file when this answer is true, so a similar name in the
  // same folder, or the same name in another folder, has to give false.
  const struct {
    const char* stored;
    bool own;
  } copies[] = {
      {"/etc/viza/default_logo.jpg", true},
      {"/etc/viza/default_logo.png", true},
      {"/etc/viza/default_logo", false},
      {"/etc/viza/default_logo_old.png", false},
      {"/home/till/default_logo.png", false},
      {"/etc/viza/other.png", false},
      {"", false},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(IsOwnLogoCopy("/etc/viza/viza.toml", c.stored), c.own);
  }
}

TEST(KeysText, ShortDeviceID) {
  // 26 characters are cut to 10 plus the dots, while exactly 10 stay whole. The accented case
  // counts characters and not bytes: each takes two bytes in UTF-8, so a cut after 10 bytes would
  // keep five of them instead of ten.
  EXPECT_EQ(ShortDeviceID("01JABCDEFGHJKMNPQRSTVWXYZ0"), "01JABCDEFG...");
  EXPECT_EQ(ShortDeviceID("0123456789"), "0123456789");
  EXPECT_EQ(ShortDeviceID(""), "");
  EXPECT_EQ(ShortDeviceID("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...");
}

}  // namespace
}  // namespace viza::ui::settings::settings_keys_test
