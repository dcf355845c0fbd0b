/*
 * Exercises the credential store against a database and the scope checks on plain contexts. The
 * credential tests work through auth_, then either look past it at the raw row or rebuild it with
 * Restart, which drops the copy in memory and so separates what was stored from what was only
 * remembered. Two tests install a frame hook to notice statements on their way to the store, and
 * put the former hook back afterwards. The expiry and scope tests need no database.
 */
#include "internal/modules/connect/auth_store.h"

#include <atomic>
#include <functional>
#include <thread>

#include "internal/base/frame_mark.h"
#include "internal/base/task.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::connect::auth_store_test {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using namespace std::chrono_literals;

// Gives the tests a view of the row that bypasses AuthStore, because Load opens the seals and
// would hide how the tokens are stored.
class AuthStoreTest : public CloudFixture {
 protected:
  // The stored row's token columns and expiry as they stand.
  struct RawRow {
    std::string access, refresh, expires;
  };
  // The query has neither an order nor a limit, so it is meant for a table that holds one row.
  RawRow Row() {
    RawRow r;
    EXPECT_THAT(db_->QueryRow(base::Background(),
                              "SELECT access_token, refresh_token, expires_at FROM viza_auth")
                    .Scan(r.access, r.refresh, r.expires),
                IsOk());
    return r;
  }
  int64_t Rows() {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(base::Background(), "SELECT COUNT(*) FROM viza_auth").Scan(n),
                IsOk());
    return n;
  }
  // A fresh store over the same file, as after a restart.
  void Restart() { auth_ = std::make_unique<AuthStore>(*db_, logs_.Logger()); }

  // 1'900'000'000 seconds after the Unix epoch is 2030-03-17T17:46:40Z, the text expected in the
  // raw row. IsTokenExpiring(5min) is false for it while the wall clock is more than five minutes
  // earlier.
  const base::Time expiry_ = base::Time(std::chrono::seconds(1'900'000'000));
  AuthCredentials creds_{"dev-1",
                         "42",
                         "acc-plain",
                         "ref-plain",
                         base::Time(std::chrono::seconds(1'900'000'000)),
                         base::Time(std::chrono::seconds(1'800'000'000))};
};

TEST_F(AuthStoreTest, SaveLoadUpdateClearAcrossRestarts) {
  // The first call reads the empty table; the second is answered from absent_, and both must give
  // the same error.
  EXPECT_THAT(auth_->Load(base::Background()), ErrorIs(kNotPaired));
  EXPECT_THAT(auth_->Load(base::Background()), ErrorIs(kNotPaired));
  EXPECT_TRUE(auth_->IsTokenExpiring(5min));

  ASSERT_THAT(auth_->Save(base::Background(), creds_), IsOk());
  // A second save with a changed token checks the delete inside Save: without it Rows() would be
  // 2.
  AuthCredentials second = creds_;
  second.AccessToken = "acc-2";
  ASSERT_THAT(auth_->Save(base::Background(), second), IsOk());
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(auth_->IsTokenExpiring(5min));

  // Both tokens are sealed in the row; the expiry is RFC 3339 UTC.
  RawRow raw = Row();
  EXPECT_TRUE(base::secret::IsProtected(raw.access));
  EXPECT_TRUE(base::secret::IsProtected(raw.refresh));
  // The mark alone would not prove much, so the stored text must also not contain the token in the
  // clear.
  EXPECT_EQ(raw.access.find("acc-2"), std::string::npos);
  EXPECT_EQ(raw.refresh.find("ref-plain"), std::string::npos);
  EXPECT_EQ(raw.expires, "2030-03-17T17:46:40Z");

  Restart();
  EXPECT_TRUE(auth_->IsTokenExpiring(5min));  // no copy yet, though the row is fresh
  // With the copy gone, these values can only come from the row, which takes both seals and both
  // times through a full round trip.
  auto loaded = auth_->Load(base::Background());
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->DeviceID, "dev-1");
  EXPECT_EQ(loaded->StoreID, "42");
  EXPECT_EQ(loaded->AccessToken, "acc-2");
  EXPECT_EQ(loaded->RefreshToken, "ref-plain");
  EXPECT_EQ(loaded->ExpiresAt, creds_.ExpiresAt);
  EXPECT_EQ(loaded->PairedAt, creds_.PairedAt);

  // An update without a copy in memory reaches the row.
  Restart();
  ASSERT_THAT(auth_->UpdateTokens(base::Background(), "acc-3", "ref-3", expiry_ + 1h), IsOk());
  // The store held no copy during the update, so this Load reads the row and shows that the UPDATE
  // itself worked.
  auto updated = auth_->Load(base::Background());
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(updated->AccessToken, "acc-3");
  EXPECT_EQ(updated->RefreshToken, "ref-3");
  EXPECT_EQ(updated->ExpiresAt, expiry_ + 1h);

  ASSERT_THAT(auth_->Clear(base::Background()), IsOk());
  EXPECT_EQ(Rows(), 0);
  // A copy left behind by Clear would make this Load succeed and the expiry check below answer
  // false.
  EXPECT_THAT(auth_->Load(base::Background()), ErrorIs(kNotPaired));
  EXPECT_TRUE(auth_->IsTokenExpiring(5min));
}

// Statements run while the test marks itself a frame.
std::atomic<int> gFrameStatements{0};

// Once the store answered, paired or not, Load answers from memory: the
// screens ask whether the till is paired every frame.
TEST_F(AuthStoreTest, OnceReadPairedOrNotIsAnsweredWithoutTheStore) {
  // The hook captures nothing, which is why its counter lives at namespace scope.
  base::FrameBlockHook before =
      base::SetFrameBlockHook([](std::string_view) { gFrameStatements.fetch_add(1); });
  // The cases run in order over one database: the second saves the row that the third clears.
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool paired;
  } cases[] = {
      {"never paired", [] {}, false},
      {"paired before the restart",
       [&] { ASSERT_THAT(auth_->Save(base::Background(), creds_), IsOk()); }, true},
      {"cleared", [&] { ASSERT_THAT(auth_->Clear(base::Background()), IsOk()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    Restart();
    EXPECT_EQ(auth_->Load(base::Background()).ok(), c.paired) << "the first read";
    // The first Load after a restart has to query, so the count starts only after it.
    gFrameStatements = 0;
    {
      base::FrameScope frame;
      // Three reads inside the frame scope; a statement from one of them would raise the count
      // through the hook.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(auth_->Load(base::Background()).ok(), c.paired);
    }
    EXPECT_EQ(gFrameStatements.load(), 0);
  }
  // A save after a read that found none is seen at once.
  ASSERT_THAT(auth_->Save(base::Background(), creds_), IsOk());
  // The cleared case left absent_ set, so this passes only because Save filled the copy.
  EXPECT_THAT(auth_->Load(base::Background()), IsOk());
  base::SetFrameBlockHook(before);
}

// Set by the hook once the writer's statement was handed to the store.
std::atomic<bool> gWriterAtStore{false};

// A token refresh whose write waits for the store (a sync holding the
// connection) does not hold up a screen asking whether the till is paired.
TEST_F(AuthStoreTest, TheCopyIsReadWhileAWriteWaitsForTheStore) {
  ASSERT_THAT(auth_->Save(base::Background(), creds_), IsOk());
  ASSERT_THAT(auth_->Load(base::Background()), IsOk());
  // holding tells that the transaction is open, and release lets it end.
  base::Signal holding, release;
  std::thread sync([&] {
    EXPECT_THAT(db_->Tx(base::Background(),
                        [&](store::TxHandle&) -> base::Status {
                          holding.Raise();
                          // Waiting inside the callback keeps the transaction open, so the
                          // statement of UpdateTokens has to queue behind it.
                          release.Wait();
                          return {};
                        }),
                IsOk());
  });
  // The writer must not start before the transaction is open, or it could finish first and the
  // screen thread would see "acc-new".
  holding.Wait();
  gWriterAtStore = false;
  base::FrameBlockHook before =
      base::SetFrameBlockHook([](std::string_view) { gWriterAtStore = true; });
  std::thread refresh([&] {
    // Marked only so the hook sees the statement start.
    base::FrameScope mark;
    EXPECT_THAT(auth_->UpdateTokens(base::Background(), "acc-new", "ref-new", expiry_), IsOk());
  });
  // From here on UpdateTokens holds writeMu_ and is at its statement, but has not yet taken mu_ to
  // change the copy.
  ASSERT_TRUE(viza::testing::Eventually([] { return gWriterAtStore.load(); }));
  base::SetFrameBlockHook(before);

  std::atomic<bool> answered{false};
  std::thread screen([&] {
    auto got = auth_->Load(base::Background());
    EXPECT_THAT(got, IsOk());
    if (got.ok()) {
      EXPECT_EQ(got->AccessToken, "acc-plain") << "the copy as it stands";
    }
    EXPECT_FALSE(auth_->IsTokenExpiring(5min));
    answered = true;
  });
  // This has to hold before release is raised. If Load needed writeMu_ here, it would wait for the
  // update, the update for the transaction, and the transaction for release, so the flag would
  // stay false for the whole 10 seconds.
  EXPECT_TRUE(viza::testing::Eventually([&] { return answered.load(); }, 10s));
  // Raised before the joins, because sync ends only after it and refresh only after sync.
  release.Raise();
  sync.join();
  refresh.join();
  screen.join();
  auto after = auth_->Load(base::Background());
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->AccessToken, "acc-new") << "and then the write's";
}

// Writes a row past AuthStore with clear tokens and an unparsable paired_at. The load must still
// succeed, with a zero pairing time, and the later update must seal both tokens.
TEST_F(AuthStoreTest, ClearTextRowIsReadAndSealedOnUpdate) {
  ASSERT_THAT(db_->Exec(base::Background(),
                        "INSERT INTO viza_auth (device_id, store_id, access_token, refresh_token, "
                        "expires_at, paired_at) VALUES ('dev-1', '42', 'acc-old', 'ref-old', "
                        "'2030-03-17T17:46:40Z', 'not a time')"),
              IsOk());
  auto loaded = auth_->Load(base::Background());
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->AccessToken, "acc-old");
  EXPECT_EQ(loaded->RefreshToken, "ref-old");
  EXPECT_EQ(loaded->PairedAt, base::Time{});

  // The same token values are written again, so the only difference to look for in those columns
  // is the seal.
  ASSERT_THAT(auth_->UpdateTokens(base::Background(), "acc-old", "ref-old", expiry_), IsOk());
  RawRow raw = Row();
  EXPECT_TRUE(base::secret::IsProtected(raw.access));
  EXPECT_TRUE(base::secret::IsProtected(raw.refresh));
  Restart();
  auto again = auth_->Load(base::Background());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->AccessToken, "acc-old");
}

TEST_F(AuthStoreTest, UnreadableValues) {
  struct Case {
    std::string name;
    std::string access;
    std::string expires;
    const base::Sentinel* wantErr;  // null: loads
  };
  // Sealed under this key, then one byte of the sealed text changed.
  std::string damaged = base::secret::Protect("acc").value();
  // The new byte always differs from the old one: 'A' becomes 'B', and anything else becomes 'A'.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"damaged seal", damaged, "2030-03-17T17:46:40Z", &base::secret::kCannotUnprotect},
      {"bad expiry", "acc", "yesterday", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own row to be the only one in the table.
    ASSERT_THAT(db_->Exec(base::Background(), "DELETE FROM viza_auth"), IsOk());
    // The refresh token is valid clear text in both cases, so only the access token or the expiry
    // can decide the outcome.
    ASSERT_THAT(db_->Exec(base::Background(),
                          "INSERT INTO viza_auth (device_id, store_id, access_token, "
                          "refresh_token, expires_at) VALUES ('dev-1', '42', ?, 'ref', ?)",
                          c.access, c.expires),
                IsOk());
    // Without a new store, the second case could be answered from what the first one left in
    // memory.
    Restart();
    auto loaded = auth_->Load(base::Background());
    if (c.wantErr != nullptr) {
      EXPECT_THAT(loaded, ErrorIs(*c.wantErr));
      // A failed load must leave no copy behind, which shows here as a token that counts as
      // expiring.
      EXPECT_TRUE(auth_->IsTokenExpiring(5min));
    } else {
      ASSERT_THAT(loaded, IsOk());
      EXPECT_EQ(loaded->ExpiresAt, base::Time{});
      EXPECT_TRUE(auth_->IsTokenExpiring(5min));  // a zero expiry refreshes first
    }
  }
}

TEST(ExpiresWithinTest, Boundaries) {
  EXPECT_TRUE(ExpiresWithin(base::Time{}, 0s));
  // The one-minute margin on either side of the window keeps the moment between the two clock
  // reads from changing the answer.
  EXPECT_TRUE(ExpiresWithin(base::Now() + 4min, 5min));
  EXPECT_FALSE(ExpiresWithin(base::Now() + 6min, 5min));
  EXPECT_TRUE(ExpiresWithin(base::Now() - 1s, 0s));
}

// Runs the three checks over one table of contexts. They differ on purpose: only
// UserSessionContextMatches looks at the ids, so "full, other user" expects false, true, true, and
// only expectedUserRequest looks at cancellation and the guard.
TEST(SessionScopeTest, MatchesAndExpectations) {
  base::Context none = base::Background();
  base::Context tokenOnly = UserSessionContext(none, "sess-a");
  base::Context full = UserSessionContext(none, "sess-a", "user-1", "store-1");
  base::Context empty = UserSessionContext(none, "");
  // Cancelled but without a scope, so the two session checks pass and the request check alone
  // fails.
  auto [done, cancel] = base::WithCancel(none);
  cancel();
  bool wanted = false;
  // The guard captures wanted by reference, so setting it to true further down changes the answer
  // of the same context and shows that the guard is asked again on each call.
  base::Context guarded = UserRequestGuardContext(tokenOnly, [&] { return wanted; });

  struct Case {
    std::string name;
    base::Context ctx;
    std::string session, user, store;
    bool matches, expectedSession, expectedRequest;
  };
  const Case cases[] = {
      {"no scope", none, "sess-b", "u", "s", true, true, true},
      {"token only, any user", tokenOnly, "sess-a", "user-9", "store-9", true, true, true},
      {"token only, other session", tokenOnly, "sess-b", "", "", false, false, false},
      {"full, same", full, "sess-a", "user-1", "store-1", true, true, true},
      {"full, other user", full, "sess-a", "user-2", "store-1", false, true, true},
      {"full, other store", full, "sess-a", "user-1", "store-2", false, true, true},
      {"empty scope token", empty, "", "", "", false, false, false},
      {"done context", done, "sess-a", "", "", true, true, false},
      {"guard says no", guarded, "sess-a", "", "", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserSessionContextMatches(c.ctx, c.session, c.user, c.store), c.matches);
    EXPECT_EQ(expectedUserSession(c.ctx, c.session), c.expectedSession);
    EXPECT_EQ(expectedUserRequest(c.ctx, c.session), c.expectedRequest);
  }
  wanted = true;
  EXPECT_TRUE(expectedUserRequest(guarded, "sess-a"));
  // One id alone is no user-and-store scope.
  EXPECT_TRUE(UserSessionContextMatches(UserSessionContext(none, "sess-a", "user-1", ""), "sess-a",
                                        "user-2", "store-2"));
}

}  // namespace
}  // namespace viza::connect::auth_store_test
