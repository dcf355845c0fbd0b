/*
 * Exercises loading, typed reading, writing and resetting of the layered configuration, plus the
 * line-level TOML helpers beneath it. The file tests start from a text at a temporary path, load
 * it, change a value through the writable view, and then check both the raw text and what a fresh
 * load returns. That second load matters because the first view answers from memory and would hide
 * a value the file lost. The getter tests use a provider with an empty path, so no file is
 * involved, and the writer tests compare strings directly.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/base/matchers.h"
#include "internal/config/template.h"
#include "internal/testing/scoped_env.h"

namespace viza::config::config_test {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;

using viza::testing::ScopedEnv;

// A file that cannot be opened yields an empty string here, the same as an empty file, so callers
// compare against specific text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is closed when the function returns, so a load on the next
// line sees the complete text.
void Spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p);
  out << s;
}

// The folder name joins the process id and the test name, so test processes running side by side
// do not share files. SetUp still clears it first, because a process id can come round again after
// a run that never reached TearDown. A test may point path_ elsewhere under dir_ before it loads,
// and the cleanup still covers it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "brisko-viza.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The load returns a read-only Provider, so the cast is needed to reach Set and ResetToDefaults.
  // A failed load is recorded without ending the test and gives null, which is why callers assert
  // on the pointer before using it.
  std::shared_ptr<WritableProvider> LoadOK() {
    auto p = LoadFrom(path_);
    EXPECT_THAT(p, IsOk());
    if (!p.ok()) return nullptr;
    return std::dynamic_pointer_cast<WritableProvider>(*p);
  }

  // The backups of path_ beside it.
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> out;
    // The trailing dot keeps the config file itself out of the match. For brisko-viza.toml, both
    // brisko-viza.toml.bak and brisko-viza.toml.1.bak would count.
    std::string prefix = fs::path(path_).filename().string() + ".";
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".bak")) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ConfigTest, FirstStartWritesTemplateWithNewDeviceID) {
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  std::string id = cfg->GetString("app.device_id");
  ASSERT_EQ(id.size(), 26u);
  std::string want = TemplateText();
  // The 14 characters replaced are exactly device_id = "" in the template; the rest must match
  // byte for byte, so a first start may alter nothing else.
  want.replace(want.find("device_id = \"\""), 14, "device_id = \"" + id + "\"");
  EXPECT_EQ(Slurp(path_), want);

  // Defaults and typed reads.
  EXPECT_EQ(cfg->GetInt("events.workers"), 8);
  EXPECT_EQ(cfg->GetFloat("telemetry.sample_rate"), 1.0);
  EXPECT_TRUE(cfg->GetBool("analytics.enabled"));
  EXPECT_EQ(cfg->GetString("print.default_currency"), "NGN");
  EXPECT_EQ(cfg->GetString("app.data_retention_days"), "");
  // The same key read as a number gives 0, so a caller using GetInt cannot tell an empty setting
  // from a real zero.
  EXPECT_EQ(cfg->GetInt("app.data_retention_days"), 0);

  // A second start keeps the id.
  auto again = LoadOK();
  EXPECT_EQ(again->GetString("app.device_id"), id);
}

TEST_F(ConfigTest, MissingFolderIsCreated) {
  path_ = (dir_ / "a" / "b" / "viza.toml").string();
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(ConfigTest, CorruptFileIsBackedUpAndRegeneratedWithSameDeviceID) {
  const std::string id = "01HZX3J5Q8W7K2M4N6P9R0S1T2";
  // The section header is never closed and the last line is no key, so the text cannot be parsed
  // as TOML. The id must therefore be recovered from the raw line, despite its uneven spacing and
  // trailing comment.
  Spit(path_, "[app\n   device_id  =  \"" + id + "\" # old\nthis is = = not toml\n");
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->GetString("app.device_id"), id);
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_NE(Slurp(path_).find("device_id = \"" + id + "\""), std::string::npos);
}

// Each bad start keeps its own copy; none overwrites an earlier one.
TEST_F(ConfigTest, EveryCorruptFileKeepsItsOwnBackup) {
  const std::vector<std::string> bad = {"[app\nfirst = = bad\n", "[app\nsecond = = bad\n",
                                        "[app\nthird = = bad\n"};
  for (const std::string& text : bad) {
    // Overwrites the file regenerated by the previous round, so each load meets a corrupt text
    // again.
    Spit(path_, text);
    ASSERT_NE(LoadOK(), nullptr);
  }
  std::vector<std::string> kept;
  for (const fs::path& b : Backups()) kept.push_back(Slurp(b));
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = bad;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
}

// When no copy can be made, the user's file is left exactly as it was and
// the start fails instead of replacing it with defaults.
TEST_F(ConfigTest, CorruptFileIsNeverReplacedWithoutACopy) {
  // A name that fits but leaves no room for the backup's suffix.
  path_ = (dir_ / (std::string(240, 'c') + ".toml")).string();
  const std::string text = "[app\nmy settings = = here\n";
  Spit(path_, text);
  auto p = LoadFrom(path_);
  // The name has 240 + 5 = 245 characters. With the usual limit of 255 the file itself can be
  // created, but a backup suffix longer than 10 characters cannot be added.
  EXPECT_THAT(p, HasErrorText("back up corrupt config: File name too long"));
  EXPECT_EQ(Slurp(path_), text);
}

TEST_F(ConfigTest, SetRewritesOnlyValueLinesAndAddsMissingKeys) {
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  std::string before = Slurp(path_);
  ASSERT_THAT(cfg->Set("ui.theme", "dark"), IsOk());
  std::string after = Slurp(path_);

  EXPECT_NE(after.find("theme = \"dark\""), std::string::npos);
  // Only ui.theme was set, yet this line changes too, because a write puts all the written keys
  // into the file and not just the one given.
  EXPECT_NE(after.find("sample_rate = 1\n"), std::string::npos) << "1.0 is written as 1";
  EXPECT_NE(after.find("# UI theme: light, dark\n"), std::string::npos) << "comments are kept";
  // One search text spanning four lines checks the order and adjacency of the keys as well as
  // their values.
  EXPECT_NE(after.find("sound_custom_channel = \"\"\nsound_volume = 0.9\nrepeat_alert_seconds = "
                       "20\nraise_window_on_alert = true\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("firebase"), std::string::npos) << "auth keys are never written";

  auto reread = LoadOK();
  EXPECT_EQ(reread->GetString("ui.theme"), "dark");
  EXPECT_EQ(reread->GetFloat("telemetry.sample_rate"), 1.0);
}

TEST_F(ConfigTest, MissingSectionIsAppendedWithItsKeys) {
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  std::string text = Slurp(path_);
  size_t s = text.find("[scale]");
  size_t e = text.find("[analytics]");
  // Cuts from the [scale] header up to the next one, which relies on [scale] standing before
  // [analytics] in the template.
  text.erase(s, e - s);
  Spit(path_, text);
  // The view was loaded before the section was removed, so it still holds the scale values in
  // memory. The write has to work on the current file text to notice the gap, and then appends the
  // section at the end after one blank line.
  ASSERT_THAT(cfg->Set("ui.theme", "dark"), IsOk());
  std::string after = Slurp(path_);
  EXPECT_NE(after.find("store_id = \"\"\n\n[scale]\nenabled = false\nprotocol = \"mock\"\nport = "
                       "\"\"\nbaud = 9600\ntare_offset_grams = 0\nunit_override = \"\"\n"),
            std::string::npos)
      << after;
}

TEST_F(ConfigTest, ValueLineLosesTrailingCommentAndOddValuesRoundTrip) {
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  std::string text = Slurp(path_);
  // The 18 characters replaced are log_level = "info". The new line has an indent, no spaces round
  // the equals sign and a comment, to show which parts a rewrite keeps.
  text.replace(text.find("log_level = \"info\""), 18, "  log_level=\"info\"   # keep me?");
  Spit(path_, text);
  auto cfg2 = LoadOK();
  ASSERT_THAT(cfg2->Set("app.log_level", "debug"), IsOk());
  std::string after = Slurp(path_);
  // The leading newline in the search pins the indent: everything up to the value stays as typed,
  // while the comment after it is gone.
  EXPECT_NE(after.find("\n  log_level=\"debug\"\n"), std::string::npos) << after;

  // Mixes characters that need escaping with $1, which would be lost or expanded if the value were
  // used as a regular expression replacement.
  const std::string odd = "a \"quoted\" back\\slash $1 and\nnew line\ttab";
  ASSERT_THAT(cfg2->Set("print.default_logo", odd), IsOk());
  auto reread = LoadOK();
  EXPECT_EQ(reread->GetString("print.default_logo"), odd);
}

TEST_F(ConfigTest, EnvironmentOverridesButIsNeverWrittenIntoTheFile) {
  // The variables must be set before the load, since that is when the environment is read. The
  // name after the prefix is lowercased and split at underscores, so EVENTS_WORKERS reaches
  // events.workers, but APP_LOG_LEVEL becomes app.log.level and cannot reach app.log_level.
  ScopedEnv workers("BRISKO_VIZA_EVENTS_WORKERS", "4");
  ScopedEnv level("BRISKO_VIZA_APP_LOG_LEVEL", "debug");
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->GetInt("events.workers"), 4);
  EXPECT_EQ(cfg->GetString("app.log_level"), "info") << "underscores become dots";
  EXPECT_EQ(cfg->GetString("app.log.level"), "debug");
  ASSERT_THAT(cfg->Set("ui.theme", "dark"), IsOk());
  std::string text = Slurp(path_);
  EXPECT_NE(text.find("\nworkers = 8\n"), std::string::npos) << "the file keeps its own value";
  EXPECT_EQ(cfg->GetInt("events.workers"), 4) << "the override still applies in memory";

  // Setting the overridden key itself persists the new value.
  ASSERT_THAT(cfg->Set("events.workers", 6), IsOk());
  EXPECT_NE(Slurp(path_).find("\nworkers = 6\n"), std::string::npos);
  EXPECT_EQ(cfg->GetInt("events.workers"), 6);
}

TEST_F(ConfigTest, KeysOutsideWrittenListStayInMemory) {
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  ASSERT_THAT(cfg->Set("label.last_layout", "side-by-side"), IsOk());
  EXPECT_EQ(cfg->GetString("label.last_layout"), "side-by-side");
  // The key is not among the written keys, so the Set succeeds without leaving a trace in the
  // file, and the value is gone after the next load.
  EXPECT_EQ(Slurp(path_).find("last_layout"), std::string::npos);
  auto reread = LoadOK();
  EXPECT_EQ(reread->GetString("label.last_layout"), "");
}

TEST_F(ConfigTest, ResetKeepsDeviceIDAndDropsOtherValues) {
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  // Taken before the reset, as the id is the one value that must come through it unchanged.
  std::string id = cfg->GetString("app.device_id");
  ASSERT_THAT(cfg->Set("ui.theme", "dark"), IsOk());
  ASSERT_THAT(cfg->ResetToDefaults(), IsOk());
  EXPECT_EQ(cfg->GetString("ui.theme"), "light");
  EXPECT_EQ(cfg->GetString("app.device_id"), id);
  EXPECT_NE(Slurp(path_).find("theme = \"light\""), std::string::npos);
}

// Every text staff or the cloud can set reads back the same after a restart,
// and no other setting moves: one that the file could not read would be
// regenerated from defaults at the next start.
TEST_F(ConfigTest, EveryTextRoundTripsThroughTheFile) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (int c = 0; c < 0x20; ++c) {
    // The one-character string is built by count, so the NUL case really holds a zero byte; a C
    // string would end there.
    cases.push_back(
        {"control " + std::to_string(c), "a" + std::string(1, static_cast<char>(c)) + "b"});
  }
  // The key line case would, if its newlines were written raw, look like a second theme entry and
  // a new [app] section with another device_id. The C1 literal is split because a hex escape would
  // otherwise take the following b as one more digit.
  cases.insert(
      cases.end(),
      {
          {"DEL", "a\x7f"},
          {"quotes", "say \"hi\" and 'bye' \"\"\""},
          {"backslashes", "C:\\new\\table \\u0041 \\\\"},
          {"trailing backslash", "C:\\logos\\"},
          {"comment sign", "# not a comment"},
          {"section header", "[x]"},
          {"key line", "theme = \"dark\"\n[app]\ndevice_id = \"x\""},
          {"non-ASCII", "Caf\xc3\xa9 \xe2\x82\xa6 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8d\x95"},
          {"C1 control",
           "a\xc2\x85"
           "b"},
          {"empty", ""},
      });
  int n = 0;
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    std::string path = (dir_ / ("case-" + std::to_string(n++) + ".toml")).string();
    auto first = LoadFrom(path);
    ASSERT_THAT(first, IsOk());
    auto cfg = std::dynamic_pointer_cast<WritableProvider>(*first);
    ASSERT_THAT(cfg->Set("print.max_retries", 7), IsOk());
    // Snapshot taken after a first write, so both sides of the later comparison have been through
    // the writer and the theme is the only intended difference.
    auto before = LoadFrom(path);
    ASSERT_THAT(before, IsOk());

    ASSERT_THAT(cfg->Set("ui.theme", value), IsOk());
    auto after = LoadFrom(path);
    ASSERT_THAT(after, IsOk());
    EXPECT_FALSE(fs::exists(path + ".bak")) << Slurp(path);
    // A backup under any name means the load judged the file corrupt, even if the values read
    // afterwards happened to look right.
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".bak")) << e.path();
    }
    EXPECT_EQ((*after)->GetString("ui.theme"), value);
    EXPECT_EQ((*after)->GetInt("print.max_retries"), 7);
    for (const std::string& key : WrittenKeys()) {
      if (key != "ui.theme") {
        EXPECT_EQ((*after)->Get(key), (*before)->Get(key)) << key;
      }
    }
  }
}

TEST_F(ConfigTest, TextThatIsNotUTF8IsRefusedAndChangesNothing) {
  auto cfg = LoadOK();
  ASSERT_NE(cfg, nullptr);
  ASSERT_THAT(cfg->Set("ui.theme", "dark"), IsOk());
  const std::string file = Slurp(path_);
  // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that is cut off. C0 AF is a
  // two-byte spelling of the slash 0x2F, ED A0 80 would be U+D800, and F4 90 80 80 would be
  // U+110000, one past the last code point. The list shows that nested text is checked as well.
  const std::pair<const char*, Value> cases[] = {
      {"a stray byte", "dark\xff"},          {"a cut sequence", "caf\xc3"},
      {"an overlong slash", "\xc0\xaf"},     {"a surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"}, {"inside a list", Value::array({"ok", "\xfe"})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(cfg->Set("ui.theme", value), ErrorIs(kInvalidUTF8));
    EXPECT_THAT(cfg->Set("ui.theme", value), HasErrorText("set ui.theme: text is not valid UTF-8"));
    EXPECT_EQ(Slurp(path_), file);
    EXPECT_EQ(cfg->GetString("ui.theme"), "dark");
  }
  // Nothing was kept that would block the next write.
  ASSERT_THAT(cfg->Set("print.max_retries", 7), IsOk());
  EXPECT_EQ(LoadOK()->GetString("ui.theme"), "dark");
}

// The file was edited by hand while the program ran: the writer's new text
// would not read back as meant, so the file stays as it is.
TEST_F(ConfigTest, ANewTextThatDoesNotReadBackIsNeverWritten) {
  // In the second case the file is still valid TOML, but a line-level writer can take the theme
  // line inside note for the key. Changing that line alters note and leaves ui.theme at its old
  // value, which only reading the new text back reveals.
  const std::pair<const char*, std::string> cases[] = {
      {"it does not parse", "\noops\n"},
      {"the key line is inside a multi-line text",
       "[ui]\nnote = \"\"\"\ntheme = \"light\"\n\"\"\"\n"},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    // Gives each case a fresh template, free of the previous edit.
    fs::remove(path_);
    auto cfg = LoadOK();
    ASSERT_NE(cfg, nullptr);
    std::string text = Slurp(path_);
    // The edit that begins with a bracket replaces the 5 characters of the [ui] header line, so
    // its note comes before the section's own keys; the other one is appended at the end.
    if (edit.front() == '[') {
      text.replace(text.find("[ui]\n"), 5, edit);
    } else {
      text += edit;
    }
    // The edit happens after the load, so memory holds good values and only the write can discover
    // the problem.
    Spit(path_, text);
    EXPECT_THAT(cfg->Set("ui.theme", "dark"), ErrorIs(kUnreadableText));
    EXPECT_EQ(Slurp(path_), text);
  }
}

// Columns after the value are the expected integer, real, boolean and text. Integers truncate
// towards zero, so 2.9 gives 2 and -7.5 gives -7, and what does not fit, such as 1e30 or the
// largest unsigned value, gives 0. A number is true only in the rows where it equals 1, and a
// boolean true still reads as the number 0.
TEST(ConfigGetterTest, ConversionTable) {
  auto cfg = NewProvider("");
  struct Case {
    const char* name;
    Value v;
    int64_t i;
    double f;
    bool b;
    std::string s;
  } cases[] = {
      {"text 2.9", "2.9", 2, 2.9, false, "2.9"},
      {"text 4", "4", 4, 4, false, "4"},
      {"int 1", 1, 1, 1, true, "1"},
      {"int 2", 2, 2, 2, false, "2"},
      {"real 0.9", 0.9, 0, 0.9, false, "0.9"},
      {"real 1", 1.0, 1, 1, true, "1"},
      {"bool", true, 0, 0, true, "true"},
      {"text yes", "yes", 0, 0, false, "yes"},
      {"text True", "True", 0, 0, true, "True"},
      {"text -7.5", "-7.5", -7, -7.5, false, "-7.5"},
      {"huge text", "1e30", 0, 1e30, false, "1e30"},
      {"unsigned above int64", Value(uint64_t{18446744073709551615u}), 0, 1.8446744073709552e19,
       false, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same key is overwritten in each round, so a reading must follow the latest value and its
    // type, not an earlier one.
    ASSERT_THAT(cfg->Set("x.k", c.v), IsOk());
    EXPECT_EQ(cfg->GetInt("x.k"), c.i);
    EXPECT_DOUBLE_EQ(cfg->GetFloat("x.k"), c.f);
    EXPECT_EQ(cfg->GetBool("x.k"), c.b);
    EXPECT_EQ(cfg->GetString("x.k"), c.s);
  }
}

TEST(ConfigGetterTest, SubViewsAndSections) {
  auto cfg = NewProvider("");
  auto telemetry = cfg->Sub("telemetry");
  EXPECT_EQ(telemetry->GetString("environment"), "production");
  Value section = cfg->Get("scale");
  ASSERT_TRUE(section.is_object());
  EXPECT_EQ(section.size(), 6u);
  EXPECT_EQ(section["baud"], 9600);
  EXPECT_TRUE(cfg->Get("nothing").is_null());
  auto deeper = telemetry->Sub("x");
  // Prefixes add up: y set through x under telemetry lands at telemetry.x.y. The root view sees it
  // at once because the views share one stack.
  ASSERT_THAT(std::dynamic_pointer_cast<WritableProvider>(deeper)->Set("y", 5), IsOk());
  EXPECT_EQ(cfg->GetInt("telemetry.x.y"), 5);
}

// The writer works on lines and keeps the rest of the text as it stands. A missing key goes after
// the section's last non-blank line, so the blank line before the next header stays there. A
// missing section is appended after a blank line, and a text without a final newline gets one
// first.
TEST(TOMLWriterTest, SetValueLineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"replace keeps prefix", "[ui]\n  theme =  \"light\" # c\n", "[ui]\n  theme =  \"dark\"\n"},
      {"other section untouched", "[app]\ntheme = 1\n[ui]\ntheme = 2\n",
       "[app]\ntheme = 1\n[ui]\ntheme = \"dark\"\n"},
      {"insert after last non-blank", "[ui]\n# c\nother = 1\n\n[next]\n",
       "[ui]\n# c\nother = 1\ntheme = \"dark\"\n\n[next]\n"},
      {"header only", "[ui]\n[next]\n", "[ui]\ntheme = \"dark\"\n[next]\n"},
      {"append section", "[app]\nx = 1", "[app]\nx = 1\n\n[ui]\ntheme = \"dark\"\n"},
      {"empty text", "", "\n[ui]\ntheme = \"dark\"\n"},
      {"prefix of a longer name is not the key", "[ui]\nthemes = 1\n",
       "[ui]\nthemes = 1\ntheme = \"dark\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is passed already quoted, since this helper inserts it as given; escaping is the
    // work of FormatTOMLValue.
    EXPECT_EQ(SetTOMLValue(c.text, "ui", "theme", "\"dark\""), c.want);
  }
  // $1 and $& have a meaning in regular expression replacements and must come out here as plain
  // text.
  EXPECT_EQ(SetTOMLValue("[ui]\ntheme = 1\n", "ui", "theme", "\"$1 $&\""),
            "[ui]\ntheme = \"$1 $&\"\n");
}

TEST(TOMLWriterTest, FormatValues) {
  struct Case {
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.9, "0.9"},
      {9600, "9600"},
      {false, "false"},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {"\b\t\f\r", "\"\\b\\t\\f\\r\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = FormatTOMLValue(c.value);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace viza::config::config_test
