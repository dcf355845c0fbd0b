/*
 * Checks profile clean-up, the names built from it and the order in which folders are looked up.
 * Each test sets or clears the variables its expectations depend on, so the machine's own
 * environment does not decide the result. Inner blocks change one variable while the outer
 * settings hold.
 */
#include "internal/platform/appid/appid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/testing/scoped_env.h"

namespace viza::platform::appid::appid_test {
namespace {

using viza::testing::ScopedEnv;

TEST(AppIDTest, ProfileNormalisation) {
  // Folding works on bytes: those of "Ä" become one leading dash, which trimming removes. "---"
  // passes the filter but trims to nothing, so it means the empty profile too.
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {"  My Store #2  ", "my-store-2"},
      {"Test_Profile", "test-profile"},
      {"---", ""},
      {"   ", ""},
      {"abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwx"},
      {"a b", "a-b"},
      {"abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw-"},  // the cut may leave a "-"
      {"Ärger", "rger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("BRISKO_VIZA_PROFILE", c.env);
    EXPECT_EQ(Profile(), c.want);
  }
}

TEST(AppIDTest, PerProfileNamesAndPaths) {
  ScopedEnv data("LOCALAPPDATA", "/data");
  // A value set on the machine would win over the built path, so it is cleared first.
  ScopedEnv cfg("BRISKO_VIZA_CONFIG_FILE", nullptr);
  {
    ScopedEnv p("BRISKO_VIZA_PROFILE", nullptr);
    EXPECT_EQ(Dir(), "BriskoViza");
    EXPECT_EQ(Slug(), "brisko-viza");
    EXPECT_EQ(ConfigPath(), "/data/BriskoViza/brisko-viza.toml");
    EXPECT_EQ(DataDir(), "/data/BriskoViza");
  }
  {
    ScopedEnv p("BRISKO_VIZA_PROFILE", "test");
    EXPECT_EQ(Dir(), "BriskoViza-test");
    EXPECT_EQ(Slug(), "brisko-viza-test");
    EXPECT_EQ(ConfigPath(), "/data/BriskoViza-test/brisko-viza-test.toml");
  }
  {
    ScopedEnv override("BRISKO_VIZA_CONFIG_FILE", " /etc/viza.toml");
    EXPECT_EQ(ConfigPath(), " /etc/viza.toml") << "taken as it is, not trimmed";
  }
}

TEST(AppIDTest, LocalAppDataFallsBackToXDGThenHome) {
  ScopedEnv data("LOCALAPPDATA", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(LocalAppData(), "/xdg");
  }
  // HOME counts only when both variables ranked above it are unset.
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "/home/till");
  EXPECT_EQ(LocalAppData(), "/home/till/.local/share");
}

}  // namespace
}  // namespace viza::platform::appid::appid_test
