/*
 * Exercises the saved session against a real settings table: the on/off switch, the round trip
 * through a reopened store, and the handling of rows that cannot be used. Most tests register save
 * as the state's change listener, so signing in or out writes the row as a side effect. Others
 * plant a row directly with PutRow and watch what restore does with it. The fixture starts each
 * test with the "dev" profile, the persistence variable unset and a key file in the test's own
 * directory.
 */
#include "internal/modules/auth/devsession.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/secret.h"
#include "internal/modules/auth/module.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/store_fixture.h"

namespace viza::auth::devsession_test {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;

class DevSessionTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Sealing uses a key file below the test directory, so a test neither reads nor creates a key
    // elsewhere.
    base::secret::SetKeyFileForTesting((dir_ / "keys" / "secret.key").string());
  }
  // The key file path and the persistence flag are process-wide, so both are reset here; otherwise
  // they would carry over into the next test.
  void TearDown() override {
    base::secret::SetKeyFileForTesting("");
    SetPersistAuthDisabled(false);
    StoreTest::TearDown();
  }

  // Either 0 or 1 as the tests use it, since PutRow replaces any row with the same key.
  int Rows() {
    return static_cast<int>(Int("SELECT COUNT(*) FROM settings WHERE key = 'dev_auth_session'"));
  }
  std::string Value() { return Text("SELECT value FROM settings WHERE key = 'dev_auth_session'"); }

  // Goes through the public setters one by one, so a registered listener can save intermediate
  // states; the tests look at the row only after the last call.
  void SignIn(AuthState& st) {
    st.SetFirebaseSession("id-token", "refresh-token", expiry_);
    st.SetFirebaseUID("uid-1");
    st.SetSession("sess", user_, store_);
  }
  // Writes the text exactly as given, bypassing sealing, so tests can plant plain, broken or
  // foreign rows.
  void PutRow(const std::string& value) {
    ASSERT_THAT(db_->Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                          kDevSessionKey, value),
                IsOk());
  }
  // An unsealed row with a complete session. Doubled braces are fmt escapes for single ones, and
  // only the profile and refresh token vary. The expiry carries a +01:00 offset so that a test can
  // check the conversion to an instant.
  std::string PlainRow(const std::string& profile, const std::string& refresh) {
    return fmt::format(
        R"({{"profile":"{}","firebase_token":"id","firebase_refresh_token":"{}",)"
        R"("firebase_token_expires_at":"2030-01-02T03:04:05.123456789+01:00","firebase_uid":"u",)"
        R"("session_token":"s","user":{{"id":"17","email":"ada@example.com"}},)"
        R"("store":{{"id":"42","name":"Alpha","currency":"NGN"}},"saved_at":"2029-12-31T00:00:00Z"}})",
        profile, refresh);
  }

  testing::ScopedEnv profile_{"BRISKO_VIZA_PROFILE", "dev"};
  testing::ScopedEnv persist_{"BRISKO_VIZA_PERSIST_AUTH", nullptr};
  // 1,900,000,000 seconds plus 123,456,789 nanoseconds after the epoch. The odd fraction would
  // expose any rounding on the way through the row.
  base::Time expiry_ = base::Time(std::chrono::nanoseconds(1'900'000'000'123'456'789));
  UserInfo user_{"17", "ada@example.com", "", "Ada", "Lovelace", "cashier"};
  StoreInfo store_{"42", "Alpha", "NGN", "7"};
};

TEST_F(DevSessionTest, SwitchFollowsProfileFlagAndEnvironment) {
  struct Case {
    const char* profile;
    const char* env;
    bool flag;
    bool want;
  };
  // The "no" and empty values show that text which is not a boolean false keeps persistence on.
  // The last rows show that a true value cannot make up for a missing or empty profile.
  const Case cases[] = {
      {"dev", nullptr, false, true}, {"dev", "no", false, true},
      {"dev", "true", false, true},  {"dev", "", false, true},
      {"dev", "0", false, false},    {"dev", "False", false, false},
      {"dev", "f", false, false},    {"dev", "FALSE", false, false},
      {"dev", nullptr, true, false}, {nullptr, "true", false, false},
      {"", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("profile={} env={} flag={}", c.profile ? c.profile : "-",
                             c.env ? c.env : "-", c.flag));
    // These override the fixture's variables for one case only; a null value stands for an unset
    // variable.
    testing::ScopedEnv p("BRISKO_VIZA_PROFILE", c.profile);
    testing::ScopedEnv e("BRISKO_VIZA_PERSIST_AUTH", c.env);
    SetPersistAuthDisabled(c.flag);
    EXPECT_EQ(devSessionPersistenceEnabled(), c.want);
  }
}

TEST_F(DevSessionTest, SignInSurvivesReopenSealed) {
  DevSessionStore ds(db_, base::Logger());
  AuthState st;
  st.SetOnChange([&](AuthState& s) { ds.save(ctx_, s); });
  SignIn(st);
  ASSERT_EQ(Rows(), 1);
  EXPECT_TRUE(base::secret::IsProtected(Value()));
  EXPECT_FALSE(base::IsValidJSON(Value())) << "never stored in the clear";

  Reopen();
  DevSessionStore again(db_, base::Logger());
  // ds still holds the store pointer it received before the reopen, so the listener is switched to
  // the object built from the current one. The sign-out below then deletes the row through that
  // store.
  st.SetOnChange([&](AuthState& s) { again.save(ctx_, s); });
  AuthState restored;
  ASSERT_TRUE(again.restore(ctx_, restored));
  EXPECT_TRUE(restored.IsAuthenticated());
  EXPECT_EQ(restored.FirebaseToken(), "id-token");
  EXPECT_EQ(restored.FirebaseRefreshToken(), "refresh-token");
  EXPECT_EQ(restored.FirebaseTokenExpiresAt(), expiry_) << "nanoseconds kept";
  EXPECT_EQ(restored.FirebaseUID(), "uid-1");
  EXPECT_EQ(restored.SessionToken(), "sess");
  EXPECT_EQ(restored.User(), user_);
  EXPECT_EQ(restored.Store(), store_);

  // Signing out clears the state and so the row.
  st.Clear();
  EXPECT_EQ(Rows(), 0);
  AuthState none;
  EXPECT_FALSE(again.restore(ctx_, none));
}

// Restoring and being authenticated are separate results: the refresh token alone makes the row
// worth restoring, but without a user and store the state must not count as signed in.
TEST_F(DevSessionTest, TokensWithoutStoreRestoreSignedOut) {
  DevSessionStore ds(db_, base::Logger());
  AuthState st;
  st.SetFirebaseSession("id-token", "refresh-token", expiry_);
  st.SetSessionToken("sess");
  ds.save(ctx_, st);
  AuthState restored;
  ASSERT_TRUE(ds.restore(ctx_, restored));
  EXPECT_FALSE(restored.IsAuthenticated());
  EXPECT_EQ(restored.FirebaseRefreshToken(), "refresh-token");
  EXPECT_EQ(restored.SessionToken(), "sess");
  EXPECT_FALSE(restored.User());
}

TEST_F(DevSessionTest, UnusableRowsAreDeleted) {
  // Seals a valid session with a second key. The fixture's key file itself works, so opening the
  // row fails as corrupt and not as an unusable key file, and the row is deleted.
  auto sealedElsewhere = [&] {
    auto k = base::secret::Keeper::Open((dir_ / "other.key").string());
    EXPECT_THAT(k, IsOk());
    return k->Protect(PlainRow("dev", "r")).value();
  };
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"another profile", PlainRow("staging", "r")},
      {"no refresh token", PlainRow("dev", "")},
      {"not JSON", "{not json"},
      {"bad expiry",
       R"({"profile":"dev","firebase_refresh_token":"r","firebase_token_expires_at":"soon"})"},
      {"sealed with another key", sealedElsewhere()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutRow(c.value);
    DevSessionStore ds(db_, base::Logger());
    AuthState st;
    // Staying at zero proves that a rejected row is dropped before Mutate runs, so listeners hear
    // nothing.
    int changes = 0;
    st.SetOnChange([&](AuthState&) { ++changes; });
    EXPECT_FALSE(ds.restore(ctx_, st));
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(st.FirebaseRefreshToken(), "");
    EXPECT_EQ(changes, 0);
  }
}

TEST_F(DevSessionTest, PlainRowIsRestoredThenSealed) {
  PutRow(PlainRow("dev", "r"));
  DevSessionStore ds(db_, base::Logger());
  AuthState st;
  st.SetOnChange([&](AuthState& s) { ds.save(ctx_, s); });
  ASSERT_TRUE(ds.restore(ctx_, st));
  EXPECT_TRUE(st.IsAuthenticated());
  // 03:04:05 at +01:00 is the same instant as 02:04:05 UTC, with all nine fraction digits kept.
  EXPECT_EQ(st.FirebaseTokenExpiresAt(),
            base::ParseRFC3339("2030-01-02T02:04:05.123456789Z").value());
  EXPECT_TRUE(base::secret::IsProtected(Value())) << "the restore's own notification saves again";
}

TEST_F(DevSessionTest, NothingWithoutProfileOrWhenSwitchedOff) {
  // The fixture's "dev" profile is still in force here, so the variable alone stops the save.
  for (const char* env : {"0", "False"}) {
    SCOPED_TRACE(env);
    testing::ScopedEnv e("BRISKO_VIZA_PERSIST_AUTH", env);
    DevSessionStore ds(db_, base::Logger());
    AuthState st;
    st.SetOnChange([&](AuthState& s) { ds.save(ctx_, s); });
    SignIn(st);
    EXPECT_EQ(Rows(), 0);
  }
  testing::ScopedEnv p("BRISKO_VIZA_PROFILE", nullptr);
  testing::ScopedEnv e("BRISKO_VIZA_PERSIST_AUTH", "true");
  DevSessionStore ds(db_, base::Logger());
  AuthState st;
  st.SetOnChange([&](AuthState& s) { ds.save(ctx_, s); });
  SignIn(st);
  EXPECT_EQ(Rows(), 0) << "the production profile writes nothing";
  // The row's empty profile equals the current one and its refresh token is set, so later checks
  // in restore would accept it; only the switch can refuse it.
  PutRow(PlainRow("", "r"));
  AuthState other;
  EXPECT_FALSE(ds.restore(ctx_, other)) << "and reads nothing";
  // The row survives because restore leaves at the switch, ahead of the code that deletes rows.
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
}  // namespace viza::auth::devsession_test
