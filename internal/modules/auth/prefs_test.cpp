/*
 * Runs the three preference repositories against the fixture's database and checks both their
 * answers and the rows they leave behind. A fake clock drives the stored times, so recency and
 * expiry are exact. Some cases write rows directly with SQL to reach states the repositories would
 * not produce themselves. The tests also cover a null store and a closed one, which fail in
 * different places but both give defaults.
 */
#include "internal/modules/auth/prefs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/store_fixture.h"

namespace viza::auth::prefs_test {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class PrefsTest : public viza::testing::StoreTest {
 protected:
  // Time stands still until a test calls Advance. Now gives the starting second, not the clock's
  // current reading, so it suits only tests that do not advance.
  base::FakeClock clock_{base::Time(std::chrono::seconds(1'800'000'000))};
  int64_t Now() { return 1'800'000'000; }
};

TEST_F(PrefsTest, LoginCountry) {
  LoginPreferencesRepo repo(db_);
  EXPECT_EQ(repo.Country(ctx_), "") << "nothing stored";

  EXPECT_THAT(repo.SetCountry(ctx_, "xx"), ErrorIs(kUnsupportedPhoneCountry));
  // A refused code must leave no row behind, not merely report an error.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'auth.login_country'"), 0);

  ASSERT_THAT(repo.SetCountry(ctx_, " gb "), IsOk());
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'auth.login_country'"), "GB");
  ASSERT_THAT(repo.SetCountry(ctx_, "ng"), IsOk());
  EXPECT_EQ(repo.Country(ctx_), "NG");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'auth.login_country'"), 1);

  struct Case {
    const char* stored;
    const char* want;
  };
  // Writes the row directly, past the checks in SetCountry, so Country's own trimming and support
  // test are what give the result.
  for (const Case& c : {Case{"  gb ", "GB"}, Case{"ZZ", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.stored);
    Exec(
        fmt::format("UPDATE settings SET value = '{}' WHERE key = 'auth.login_country'", c.stored));
    EXPECT_EQ(repo.Country(ctx_), c.want);
  }

  LoginPreferencesRepo none(nullptr);
  EXPECT_EQ(none.Country(ctx_), "");
  EXPECT_THAT(none.SetCountry(ctx_, "xx"), IsOk()) << "without a store nothing is checked";
}

TEST_F(PrefsTest, RecentEmailsSearchNewestFirstAtMostTen) {
  RecentEmailsRepo repo(db_, &clock_);
  // Twelve addresses exceed the limit of ten. Times are stored in whole seconds, so the one-second
  // step is what makes each of them distinct.
  for (int i = 0; i < 12; ++i) {
    ASSERT_THAT(repo.Touch(ctx_, fmt::format("al{:02}@example.com", i)), IsOk());
    clock_.Advance(1s);
  }
  ASSERT_THAT(repo.Touch(ctx_, "bob@example.com"), IsOk());
  clock_.Advance(1s);
  ASSERT_THAT(repo.Touch(ctx_, "al03@example.com"), IsOk());  // used again: newest

  // An upper-case prefix finds lower-case addresses, as LIKE in SQLite ignores ASCII case.
  auto al = repo.Search(ctx_, "AL");
  ASSERT_THAT(al, IsOk());
  ASSERT_EQ(al->size(), 10u);
  // Using al03 again moves it to the front, so the order is 03, 11, 10, 09, 08, 07, 06, 05, 04,
  // 02. Numbers 01 and 00 fall past the limit.
  EXPECT_EQ((*al)[0], "al03@example.com");
  EXPECT_EQ((*al)[1], "al11@example.com");
  EXPECT_EQ((*al)[9], "al02@example.com");

  auto all = repo.All(ctx_);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 10u);
  // Touched one second before al03 was used again, so it comes second once the prefix no longer
  // filters it out.
  EXPECT_EQ((*all)[1], "bob@example.com");

  auto wildcard = repo.Search(ctx_, "_ob");
  ASSERT_THAT(wildcard, IsOk());
  EXPECT_THAT(*wildcard, ElementsAre("bob@example.com")) << "the prefix is a pattern";

  ASSERT_THAT(repo.Delete(ctx_, "bob@example.com"), IsOk());
  auto gone = repo.Search(ctx_, "bob");
  ASSERT_THAT(gone, IsOk());
  EXPECT_THAT(*gone, IsEmpty());
}

TEST_F(PrefsTest, PruneForgetsAfterNinetyDays) {
  RecentEmailsRepo repo(db_, &clock_);
  const int64_t day = 24 * 60 * 60;
  // One row a day past the 90-day limit and one a day short of it.
  Exec(
      fmt::format("INSERT INTO recent_emails (email, last_used) VALUES "
                  "('old@example.com', {}), ('recent@example.com', {})",
                  Now() - 91 * day, Now() - 89 * day));
  ASSERT_THAT(repo.Prune(ctx_), IsOk());
  auto left = repo.All(ctx_);
  ASSERT_THAT(left, IsOk());
  EXPECT_THAT(*left, ElementsAre("recent@example.com"));
}

TEST_F(PrefsTest, UserPrefsDefaultsAndUpserts) {
  UserPrefsRepo repo(db_, &clock_);
  // With no row, the key asked for still comes back as Email.
  EXPECT_EQ(repo.Get(ctx_, "ada@example.com"), (UserPrefs{"ada@example.com", "checkout", ""}));

  // The two setters fill one row a column at a time, and neither may reset what the other wrote.
  ASSERT_THAT(repo.SetLastStore(ctx_, "ada@example.com", "42"), IsOk());
  EXPECT_EQ(repo.Get(ctx_, "ada@example.com"), (UserPrefs{"ada@example.com", "checkout", "42"}));
  ASSERT_THAT(repo.SetLastMode(ctx_, "ada@example.com", kModeTools), IsOk());
  EXPECT_EQ(repo.Get(ctx_, "ada@example.com"), (UserPrefs{"ada@example.com", "tools", "42"}));

  ASSERT_THAT(repo.SetLastMode(ctx_, "+2348031234567", kModeTools), IsOk());
  EXPECT_EQ(repo.Get(ctx_, "+2348031234567"), (UserPrefs{"+2348031234567", "tools", ""}))
      << "a new row keeps the default store";
  EXPECT_EQ(Int("SELECT updated_at FROM user_preferences WHERE email = '+2348031234567'"), Now());

  // A closed store reads as the defaults.
  CloseDB();
  // Gives a store pointer that is not null but already closed, so Get passes its null test and the
  // query itself has to fail.
  auto closed = store::Open((dir_ / "viza.db").string());
  ASSERT_THAT(closed, IsOk());
  std::shared_ptr<store::Store> db = std::move(closed).value();
  ASSERT_THAT(db->Close(), IsOk());
  EXPECT_EQ(UserPrefsRepo(db).Get(ctx_, "ada@example.com"),
            (UserPrefs{"ada@example.com", "checkout", ""}));
  // Opens the fixture's own database again, which was closed above.
  Reopen();
}

}  // namespace
}  // namespace viza::auth::prefs_test
