/*
 * Checks sealing, unsealing and key file handling on real files in a temporary folder made for
 * each fixture test. Most tests open a Keeper on a path of their own; those that use the free
 * functions first point them at a test file with SetKeyFileForTesting, which also plays the part
 * of a restart. The default key path is only computed, in one test that changes XDG_CONFIG_HOME
 * and puts it back.
 */
#include "internal/base/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"

namespace viza::base::secret::secret_test {
namespace {

using ::viza::base::testing::ErrorIs;
using ::viza::base::testing::IsOk;
namespace fs = std::filesystem;

// Gives each test an empty folder and a key path inside it. The helpers read modes and contents
// directly from disk, so the checks do not depend on the code under test.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "viza-secret-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Neither of the two folders above the key exists yet, so the first open has to make both.
    keyFile_ = dir_ + "/config/BriskoViza/secret.key";
  }
  void TearDown() override {
    // Drops the key loaded from this test's folder, so that a later test cannot keep using it
    // after the folder is gone.
    SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masks off the file type bits, so the value compares directly with 0600 or 0700.
    return st.st_mode & 0777;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The separate chmod sets the exact mode whatever the umask is, and also when the file already
  // exists.
  static void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  // Creates the key when the path is new, so a test gets a second, different key just by passing
  // another path.
  Keeper Open(const std::string& path) {
    Result<Keeper> k = Keeper::Open(path);
    EXPECT_THAT(k, IsOk());
    return std::move(k).value();
  }

  std::string dir_;
  std::string keyFile_;
};

TEST_F(SecretTest, RoundTripWithoutPlainTextInOutput) {
  Keeper k = Open(keyFile_);
  std::string binary(1 << 20, '\0');
  // The pattern shifts by one every 251 bytes, so blocks of 256 bytes differ from each other: byte
  // 0 is 0, byte 1 is 7 and byte 251 is 1758 mod 256 = 222.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 251);
  // The length 10 is given explicitly, as the string would otherwise end at the NUL after "nul".
  const std::string cases[] = {
      "", "a", "refresh-token with spaces", "päss wörd ✓", std::string("nul\0inside", 10), binary};
  for (const std::string& plain : cases) {
    SCOPED_TRACE(plain.substr(0, 32));
    Result<std::string> sealed = k.Protect(plain);
    ASSERT_THAT(sealed, IsOk());
    EXPECT_TRUE(sealed->starts_with("v1:"));
    EXPECT_TRUE(IsProtected(*sealed));
    // Shorter texts are left out because they can turn up in base64 by chance, and an empty one is
    // found in any string.
    if (plain.size() >= 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    Result<std::string> back = k.Unprotect(*sealed);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce every time: the same text never seals to the same output.
  EXPECT_NE(k.Protect("same").value(), k.Protect("same").value());
}

TEST_F(SecretTest, KeyFileIsPrivateAndSurvivesRestart) {
  SetKeyFileForTesting(keyFile_);
  Result<std::string> sealed = Protect("device-token");
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(Mode(keyFile_), 0600u);
  EXPECT_EQ(Mode(dir_ + "/config/BriskoViza"), 0700u);
  EXPECT_EQ(fs::file_size(keyFile_), 32u);
  // Kept to show later that loading the key again does not rewrite the file.
  const std::string keyBytes = ReadFile(keyFile_);

  // A restart: the key is loaded again from the same file, which stays as it was.
  SetKeyFileForTesting(keyFile_);
  Result<std::string> back = Unprotect(*sealed);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, "device-token");
  // A Keeper opened separately on the same file reads what the free function sealed, so both share
  // one key and one format.
  EXPECT_EQ(Open(keyFile_).Unprotect(*sealed).value(), "device-token");
  EXPECT_EQ(ReadFile(keyFile_), keyBytes);
  // No temporary files are left beside the key.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_ + "/config/BriskoViza"), fs::directory_iterator()),
      1);
}

TEST_F(SecretTest, AnotherKeyCannotUnprotect) {
  const std::string sealed = Open(keyFile_).Protect("staff sign-in").value();
  // A new path means a new random key. The sealed text still has the right form, so the failure
  // comes from the tag.
  Keeper other = Open(dir_ + "/other.key");
  EXPECT_THAT(other.Unprotect(sealed), ErrorIs(kCannotUnprotect));
}

TEST_F(SecretTest, TamperedTextIsRefused) {
  Keeper k = Open(keyFile_);
  const std::string sealed = k.Protect("a credential worth stealing").value();
  // Without the 3-character prefix this is 76 base64 characters for 12 + 27 + 16 = 55 bytes.
  // Offsets 0 and 10 fall in the nonce, 38 in the ciphertext, and 64 and 68 in the tag, all clear
  // of the padding.
  const std::string body = sealed.substr(3);
  // Change one character of the base64 at the nonce, the ciphertext and the tag.
  for (size_t at : {size_t{0}, size_t{10}, body.size() / 2, body.size() - 12, body.size() - 8}) {
    SCOPED_TRACE(at);
    std::string bad = body;
    // Always changes the character yet stays within the base64 alphabet, so the text still decodes
    // and the tag has to catch it.
    bad[at] = bad[at] == 'A' ? 'B' : 'A';
    EXPECT_THAT(k.Unprotect("v1:" + bad), ErrorIs(kCannotUnprotect));
  }
  // Dropping a whole block of the ciphertext keeps valid base64 but breaks the tag.
  EXPECT_THAT(k.Unprotect("v1:" + body.substr(0, 16) + body.substr(20)), ErrorIs(kCannotUnprotect));
  EXPECT_THAT(k.Unprotect("v2:" + body), ErrorIs(kNotProtected));
  EXPECT_THAT(k.Unprotect(body), ErrorIs(kNotProtected));
  // 75 characters are not a multiple of four, so decoding fails and the text counts as not
  // protected, not as damaged.
  EXPECT_THAT(k.Unprotect(sealed.substr(0, sealed.size() - 1)), ErrorIs(kNotProtected));
}

TEST_F(SecretTest, IsProtectedChecksTheForm) {
  const std::string sealed = Open(keyFile_).Protect("x").value();
  struct Case {
    std::string text;
    bool want;
  };
  // The refused variants show that the prefix is case-sensitive and that surrounding spaces are
  // not trimmed.
  const Case cases[] = {
      {sealed, true},
      {"", false},
      {"plain-token", false},
      {"v1:", false},
      {"v1:!!!!", false},
      {"v1:QUJD", false},  // valid base64, but too short to hold nonce and tag
      {"V1:" + sealed.substr(3), false},
      {sealed + " ", false},
      {" " + sealed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsProtected(c.text), c.want);
  }
  // The free Unprotect refuses a plain value before touching any key file.
  SetKeyFileForTesting(dir_ + "/never/made.key");
  EXPECT_THAT(Unprotect("plain-token"), ErrorIs(kNotProtected));
  // Even the parent folder must be absent, since creating a key would have made it.
  EXPECT_FALSE(fs::exists(dir_ + "/never"));
}

TEST_F(SecretTest, UnusableKeyFileIsAnErrorAndLeftAlone) {
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
  };
  // The sizes lie one byte either side of 32, so a longer file is not simply cut to length; the
  // two mode cases hold a key of the right size, leaving the permissions as the only fault.
  const Case cases[] = {
      {"readable by others", std::string(32, 'k'), 0644},
      {"group writable", std::string(32, 'k'), 0620},
      {"too short", std::string(31, 'k'), 0600},
      {"too long", std::string(33, 'k'), 0600},
      {"empty", "", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share this path; WriteFile replaces both contents and mode each time.
    const std::string path = dir_ + "/bad.key";
    WriteFile(path, c.contents, c.mode);
    EXPECT_THAT(Keeper::Open(path), ErrorIs(kKeyFileUnusable));
    SetKeyFileForTesting(path);
    EXPECT_THAT(Protect("x"), ErrorIs(kKeyFileUnusable));
    // The file must come through both failed opens unchanged: neither repaired nor replaced by a
    // new key.
    EXPECT_EQ(ReadFile(path), c.contents);
    EXPECT_EQ(Mode(path), c.mode);
  }
  // A symbolic link, even to a good key, and a folder are refused.
  const std::string good = dir_ + "/good.key";
  // Makes a valid key first, so the refusal below can only be due to the link.
  Open(good);
  fs::create_symlink(good, dir_ + "/link.key");
  EXPECT_THAT(Keeper::Open(dir_ + "/link.key"), ErrorIs(kKeyFileUnusable));
  // A folder can be opened for reading, so it is the file type check that has to refuse it.
  fs::create_directory(dir_ + "/folder.key");
  EXPECT_THAT(Keeper::Open(dir_ + "/folder.key"), ErrorIs(kKeyFileUnusable));
}

TEST_F(SecretTest, RacingFirstUsesAgreeOnOneKey) {
  constexpr int kRacers = 8;
  // Holds every thread until all eight have arrived, so the opens overlap while no key file
  // exists. Keeper::Open takes no lock, so the threads race through the file system as separate
  // processes would.
  std::latch start(kRacers);
  std::vector<std::string> sealed(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<Keeper> k = Keeper::Open(keyFile_);
      // A failed open leaves the slot empty, which then shows up as "failed" in the comparison
      // below.
      if (k.ok()) sealed[i] = k->Protect("race " + std::to_string(i)).value_or("");
    });
  }
  for (auto& t : threads) t.join();
  // Opened after the race, this holds the key that ended up on disk. A thread that had sealed with
  // its own losing key would produce text this one cannot open.
  Keeper k = Open(keyFile_);
  for (int i = 0; i < kRacers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(k.Unprotect(sealed[i]).value_or("failed"), "race " + std::to_string(i));
  }
}

TEST(SecretDefaultKeyFile, FollowsXdgConfigHome) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may become invalid once the variable is changed below.
  const std::string saved = oldXdg ? oldXdg : "";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::string underHome = std::string(home) + "/.config/BriskoViza/secret.key";

  ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
  EXPECT_EQ(DefaultKeyFile().value(), "/somewhere/cfg/BriskoViza/secret.key");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(DefaultKeyFile().value(), underHome);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultKeyFile().value(), underHome);

  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace viza::base::secret::secret_test
