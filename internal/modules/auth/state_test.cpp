/*
 * Exercises AuthState directly, with a recording sink in place of a real analytics destination.
 * The tests cover when a sign-in is tracked, what Clear keeps, which changes notify, how the
 * expiry window is judged and what the JSON looks like. Analytics events pass from SetSession
 * through the facade to the sink, where they are parsed and looked up by name.
 */
#include "internal/modules/auth/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace viza::auth::state_test {
namespace {

using namespace std::chrono_literals;

// Counts the events the facade hands over, by name.
class RecordingSink : public analytics::Sink {
 public:
  // The mutex covers events_ in case the facade delivers from another thread. Malformed event text
  // makes parse throw, so it cannot pass unnoticed.
  void Enqueue(std::string_view data) override {
    std::lock_guard lock(mu_);
    events_.push_back(nlohmann::json::parse(data));
  }
  void TriggerFlush() override {}
  std::vector<nlohmann::json> Named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      // An event without a name falls back to "" and so does not match a named lookup.
      if (e.value("event_name", "") == name) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
};

UserInfo Ada() { return {"17", "ada@example.com", "+2348031234567", "Ada", "Lovelace", "cashier"}; }
StoreInfo StoreA() { return {"42", "Alpha", "NGN", "7"}; }

TEST(AuthStateTest, LoginCompletedOncePerOperatorStoreAndOrganisation) {
  auto sink = std::make_shared<RecordingSink>();
  AuthState st;
  st.SetAnalytics(analytics::NewFacade(sink, "anon", "1.0", base::Logger()));
  // Set before SetSession, because the facade takes its user id from this value; the check for
  // "uid-1" below depends on that order.
  st.SetFirebaseUID("uid-1");

  st.SetSession("sess", Ada(), StoreA());
  st.SetSession("sess-2", Ada(), StoreA());  // a re-mint: same person, store, organisation
  ASSERT_EQ(sink->Named("login_completed").size(), 1u);
  const auto first = sink->Named("login_completed")[0];
  EXPECT_EQ(first["user_id"], "uid-1");
  EXPECT_EQ(first["store_id"], "42");
  EXPECT_EQ(first["properties"], (nlohmann::json{{"app", "dedoz"}, {"device_type", "desktop"}}));

  StoreInfo other = StoreA();
  // Only the store id differs from the previous call, which is enough for a second event.
  other.ID = "43";
  st.SetSession("sess-2", Ada(), other);
  EXPECT_EQ(sink->Named("login_completed").size(), 2u);

  StoreInfo otherOrg = other;
  // The store stays 43 and only the organisation moves from 7 to 8, so this isolates the
  // organisation part of the comparison.
  otherOrg.OrganizationID = "8";
  st.SetSession("sess-2", Ada(), otherOrg);
  EXPECT_EQ(sink->Named("login_completed").size(), 3u);
  EXPECT_EQ(st.Analytics().Attribution().OrgID, "8");
}

TEST(AuthStateTest, ClearKeepsRootFacadeAndCallback) {
  auto sink = std::make_shared<RecordingSink>();
  AuthState st;
  int changes = 0;
  st.SetOnChange([&](AuthState&) { ++changes; });
  // The callback is already installed here, yet this call adds nothing to the count checked below,
  // since SetAnalytics does not notify.
  st.SetAnalytics(analytics::NewFacade(sink, "anon", "1.0", base::Logger()));
  st.SetFirebaseSession("id", "refresh", base::Now() + 1h);
  st.SetFirebaseUID("uid-1");
  st.SetSession("sess", Ada(), StoreA());
  ASSERT_TRUE(st.IsAuthenticated());
  ASSERT_TRUE(st.Analytics());

  st.Clear();
  EXPECT_FALSE(st.IsAuthenticated());
  EXPECT_TRUE(st.AnalyticsRoot());
  EXPECT_FALSE(st.Analytics());
  EXPECT_EQ(st.FirebaseToken(), "");
  EXPECT_EQ(st.FirebaseRefreshToken(), "");
  EXPECT_EQ(st.FirebaseUID(), "");
  EXPECT_EQ(st.SessionToken(), "");
  EXPECT_EQ(st.FirebaseTokenExpiresAt(), base::Time{});
  EXPECT_FALSE(st.User());
  EXPECT_FALSE(st.Store());
  EXPECT_EQ(changes, 4);  // three setters and Clear
  st.SetSessionToken("again");
  EXPECT_EQ(changes, 5) << "the callback stays installed";
}

TEST(AuthStateTest, WorksWithoutAnalytics) {
  AuthState st;
  // The root facade is empty, so SetSession derives from and tracks on an empty facade; signing in
  // must still succeed.
  st.SetSession("sess", Ada(), StoreA());
  EXPECT_TRUE(st.IsAuthenticated());
  EXPECT_FALSE(st.Analytics());
  EXPECT_FALSE(st.AnalyticsRoot());
}

TEST(AuthStateTest, ReadersReturnCopies) {
  AuthState st;
  st.SetSession("sess", Ada(), StoreA());
  auto u = st.User();
  u->Email = "changed@example.com";
  auto s = st.Store();
  s->ID = "99";
  EXPECT_EQ(st.User()->Email, "ada@example.com");
  EXPECT_EQ(st.Store()->ID, "42");
}

TEST(AuthStateTest, SessionIdentityOnlyWhenSignedIn) {
  AuthState st;
  st.SetFirebaseSession("id", "refresh", base::Now() + 1h);
  // A session token alone does not set the authenticated flag, so the identity stays empty, token
  // included.
  st.SetSessionToken("sess");
  EXPECT_EQ(st.SessionIdentity(), (SessionIdentity{"", "", ""})) << "code verified, no store yet";
  st.SetSession("sess", Ada(), StoreA());
  EXPECT_EQ(st.SessionIdentity(), (SessionIdentity{"17", "42", "sess"}));
}

TEST(AuthStateTest, TokenExpiringWindow) {
  AuthState st;
  // Even a window of 100000 hours, over eleven years, must not make an unrecorded expiry count as
  // expiring.
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(0s), std::chrono::nanoseconds(30s),
                                     std::chrono::nanoseconds(100000h)}) {
    EXPECT_FALSE(st.IsFirebaseTokenExpiring(d)) << "no expiry recorded";
  }
  st.SetFirebaseSession("id", "r", base::Now() + 60s);
  // About 60s are left: a 30s window ends before the expiry, a 90s window ends after it.
  EXPECT_FALSE(st.IsFirebaseTokenExpiring(30s));
  EXPECT_TRUE(st.IsFirebaseTokenExpiring(90s));
  st.SetFirebaseSession("id", "r", base::Now() - 1h);
  EXPECT_TRUE(st.IsFirebaseTokenExpiring(0s)) << "an expired token counts";
}

TEST(AuthStateTest, CallbackRunsAfterLockIsReleased) {
  AuthState st;
  std::string seen;
  // Reading the state from the callback would deadlock if the lock were held.
  st.SetOnChange([&](AuthState& s) { seen = s.SessionToken(); });
  st.SetSessionToken("sess");
  EXPECT_EQ(seen, "sess");
  // The new token is really written here; returning false suppresses the callback but does not
  // undo the edit, so seen keeps its old value.
  EXPECT_FALSE(st.Mutate([](AuthState::Fields& f) {
    f.sessionToken = "not announced";
    return false;
  }));
  EXPECT_EQ(seen, "sess") << "a change that reports nothing applied does not notify";
}

TEST(AuthStateTest, JSONForms) {
  // nlohmann::json keeps object keys sorted by name, so the dumped text has a fixed order whatever
  // order to_json lists them in.
  EXPECT_EQ(nlohmann::json(StoreInfo{"1", "A", "NGN", ""}).dump(),
            R"({"currency":"NGN","id":"1","name":"A"})");
  EXPECT_EQ(nlohmann::json(StoreInfo{"1", "A", "NGN", "9"}).dump(),
            R"({"currency":"NGN","id":"1","name":"A","organization_id":"9"})");
  UserInfo back = nlohmann::json(Ada()).get<UserInfo>();
  EXPECT_EQ(back, Ada());
  EXPECT_EQ(PreferenceKey(Ada()), "ada@example.com");
  // Email is left empty by the designated initialiser, which makes the key fall back to the phone
  // number.
  EXPECT_EQ(PreferenceKey(UserInfo{.PhoneNumber = "+2348031234567"}), "+2348031234567");
}

}  // namespace
}  // namespace viza::auth::state_test
