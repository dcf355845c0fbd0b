/*
 * Checks how a signed-in session is kept alive or ended: refreshing the ID token, re-minting the
 * staff session and revoking it. Each test starts signed in against fake cloud and identity
 * servers, moves the expiry or scripts a reply, then calls the service or sends a staff request.
 * Results are read from the shared state, the requests the servers received, the log and the
 * published events. State and client each hold the tokens, so tests that alter credentials by hand
 * usually have to change both.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/modules/auth/cloud_fixture_test.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/connect/auth_store.h"

namespace viza::auth::upkeep_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;
using namespace std::chrono_literals;

class UpkeepTest : public CloudTest {
 protected:
  // Permissions for store 42 are prepared before signing in. The sign-in itself publishes an
  // event, which is why expected event lists in this fixture begin with "dedoz.user.logged_in".
  void SetUp() override {
    CloudTest::SetUp();
    accounts_.SetPermissions("42", R"({"permissions": {"core": [{"code": "dedoz_user"}]}})");
    SignIn();
  }
  // Moves the ID token's expiry, in the state and the client.
  void ExpireIn(std::chrono::seconds d) {
    // One time point is computed and given to both holders, so state and client agree on the
    // expiry. The tokens are written back unchanged; a negative d makes them already expired.
    const base::Time at = base::Now() + d;
    state_->SetFirebaseSession(state_->FirebaseToken(), state_->FirebaseRefreshToken(), at);
    client_->SetUserTokenWithExpiry(state_->FirebaseToken(), at);
  }
  // Counts every refresh since the fixture started, so a test that refreshes more than once
  // compares against an earlier count.
  size_t Refreshes() { return idp_->RequestsTo("POST", "/v1/token").size(); }
  // A context bound to the session held now.
  base::Context Scoped() {
    // The identity is copied into the context now. After a later session change the context still
    // names the old session, which the scope tests rely on.
    SessionIdentity id = state_->SessionIdentity();
    return connect::UserSessionContext(ctx_, id.Token, id.UserID, id.StoreID);
  }
  // Signs the same person in again into another store: a new session.
  void SwitchToNewSession() {
    service_->SignOut(ctx_);
    SignIn();
  }
};

TEST_F(UpkeepTest, OnDemandRefreshOnlyWithinThirtySeconds) {
  struct Case {
    std::chrono::seconds left;
    bool refreshes;
  };
  // The cases sit one second either side of the 30s limit: 31s left sends nothing, 29s refreshes.
  // An already expired token refreshes too, and 40 minutes left does not.
  for (const Case& c : {Case{31s, false}, Case{29s, true}, Case{-1h, true}, Case{40min, false}}) {
    SCOPED_TRACE(c.left.count());
    ExpireIn(c.left);
    // Taken inside the loop because refreshes from earlier cases stay in the total; the difference
    // is 1 or 0 for this case alone.
    const size_t before = Refreshes();
    const std::string oldToken = state_->FirebaseToken();
    ASSERT_THAT(service_->RefreshFirebaseToken(ctx_), IsOk());
    EXPECT_EQ(Refreshes() - before, c.refreshes ? 1u : 0u);
    if (c.refreshes) {
      EXPECT_EQ(state_->FirebaseToken(), accounts_.IssuedIDTokens().back());
      EXPECT_NE(state_->FirebaseToken(), oldToken);
      EXPECT_GT(state_->FirebaseTokenExpiresAt(), base::Now() + 59min);
      // A staff request is sent to see which token the client uses, since the state alone would
      // not show that the client was updated.
      ASSERT_THAT(StaffGet(), IsOk());
      EXPECT_EQ(cloud_->Requests().back().Header.Get("Authorization"), state_->FirebaseToken())
          << "the client got the new token";
    }
  }
}

TEST_F(UpkeepTest, NothingRecordedNothingSent) {
  // Clear resets the expiry to the zero time, so nothing counts as expiring and the call succeeds
  // without a request. An empty refresh token with a recorded, passed expiry is a different case
  // and ends the session.
  state_->Clear();
  client_->ClearUserToken();
  EXPECT_THAT(service_->RefreshFirebaseToken(ctx_), IsOk());
  EXPECT_EQ(Refreshes(), 0u);
}

TEST_F(UpkeepTest, SecureTokenExchangeForm) {
  ExpireIn(10s);
  // Read before the refresh, because the answer replaces the stored refresh token and the form
  // body has to be compared with the old one.
  const std::string sent = state_->FirebaseRefreshToken();
  ASSERT_THAT(service_->RefreshFirebaseToken(ctx_), IsOk());
  auto reqs = idp_->RequestsTo("POST", "/v1/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RawQuery, "key=web-key");
  EXPECT_EQ(reqs[0].Header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Body, "grant_type=refresh_token&refresh_token=" + sent);
  EXPECT_EQ(state_->FirebaseRefreshToken(), accounts_.IssuedRefreshTokens().back())
      << "a rotated refresh token is kept";
  EXPECT_NE(state_->FirebaseRefreshToken(), sent);

  // With rotation off the answer carries no refresh token. The stored one has to survive, or the
  // next refresh would have nothing to send.
  accounts_.RotateRefreshTokens(false);
  ExpireIn(10s);
  const std::string kept = state_->FirebaseRefreshToken();
  ASSERT_THAT(service_->RefreshFirebaseToken(ctx_), IsOk());
  EXPECT_EQ(state_->FirebaseRefreshToken(), kept) << "no refresh_token in the answer";
}

TEST_F(UpkeepTest, A401RefreshesWhateverTheLifeLeftAndResendsOnce) {
  // 50 minutes are left, far outside the 30s window, so a refresh here can only come from the 401.
  ExpireIn(50min);
  const std::string first = state_->FirebaseToken();
  // The first request gets the 401 and the resend gets the 200. The two recorded requests must
  // carry the old and the new token in that order.
  cloud_->Script("GET", "/v1/api/users/permissions/42/",
                 {Reply::JSON(401, R"({"code":"token_not_valid"})"),
                  Reply::JSON(200, R"({"permissions": {}})")});
  ASSERT_THAT(StaffGet(), IsOk());
  EXPECT_EQ(Refreshes(), 1u);
  auto sent = cloud_->RequestsTo("GET", "/v1/api/users/permissions/42/");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header.Get("Authorization"), first);
  EXPECT_EQ(sent[1].Header.Get("Authorization"), accounts_.IssuedIDTokens().back());
  EXPECT_NE(sent[1].Header.Get("Authorization"), first);
  EXPECT_TRUE(state_->IsAuthenticated());
}

TEST_F(UpkeepTest, DeadRefreshTokenSignsOut) {
  // The refresh token is killed at the identity provider first, so the expired ID token leads to a
  // 400, which ends the session rather than leaving it for a retry.
  accounts_.KillRefreshToken(state_->FirebaseRefreshToken());
  ExpireIn(-1min);
  auto st = service_->RefreshFirebaseToken(ctx_);
  EXPECT_THAT(st, HasErrorText("firebase refresh rejected (status 400)"));
  EXPECT_FALSE(state_->IsAuthenticated());
  EXPECT_EQ(state_->FirebaseRefreshToken(), "");
  // Shows that the client lost its credentials along with the state: the staff request fails for
  // want of a session token.
  EXPECT_THAT(StaffGet(), ErrorIs(connect::kNoUserSessionToken));
  EXPECT_THAT(recorder_->WaitFor(3), ElementsAre("dedoz.user.logged_in", "dedoz.session.revoked",
                                                 "dedoz.user.logged_out"));
  ASSERT_EQ(log_.Named("revoking dedoz session locally").size(), 1u);
  EXPECT_EQ(log_.Named("revoking dedoz session locally")[0]["reason"], "refresh_rejected");
}

TEST_F(UpkeepTest, RejectedBodyIsLoggedCut) {
  // The 500 characters are cut to 200 plus an ellipsis in the log, while the returned error names
  // only the status.
  const std::string body(500, 'x');
  idp_->Respond("POST", "/v1/token", Reply::Text(401, body));
  ExpireIn(-1min);
  EXPECT_THAT(service_->RefreshFirebaseToken(ctx_),
              HasErrorText("firebase refresh rejected (status 401)"));
  auto logged = log_.Named("firebase refresh rejected — session revoked");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["status"], 401);
  EXPECT_EQ(logged[0]["body"], std::string(200, 'x') + "…");
}

TEST_F(UpkeepTest, OtherFailuresKeepTheStaffSignedIn) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  };
  // None of these answers says that the refresh token is bad: a 503, a reply lacking id_token and
  // a body that does not parse. Each returns its own error and leaves the token and sign-in
  // untouched, so a later attempt can still succeed.
  const Case cases[] = {
      {"unavailable", Reply::Text(503, "busy"), "firebase refresh unexpected status 503: busy"},
      {"no id_token", Reply::JSON(200, R"({"refresh_token":"r2"})"),
       "firebase refresh returned empty id_token"},
      {"not JSON", Reply::Text(200, "<html>"),
       "unmarshal refresh response: parse json: invalid character '<' looking for beginning of "
       "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_->Respond("POST", "/v1/token", c.reply);
    ExpireIn(-1min);
    const std::string token = state_->FirebaseToken();
    EXPECT_THAT(service_->RefreshFirebaseToken(ctx_), HasErrorText(c.text));
    EXPECT_TRUE(state_->IsAuthenticated());
    EXPECT_EQ(state_->FirebaseToken(), token);
  }
  // Here the connection breaks with no reply at all. Only the start of the message is compared, as
  // the rest is the transport's own wording.
  idp_->Respond("POST", "/v1/token", Reply::Dropped());
  EXPECT_THAT(service_->RefreshFirebaseToken(ctx_),
              HasErrorMessage(::testing::StartsWith("firebase refresh http: ")));
  EXPECT_TRUE(state_->IsAuthenticated());
}

TEST_F(UpkeepTest, IdentityProviderCallsHaveADeadline) {
  // A second service shares the fixture's client and state but allows the identity provider only
  // 200ms, so a reply delayed by five minutes runs into the deadline quickly.
  auto svc = std::make_shared<Service>(
      client_, state_, recent_, bus_, log_.Logger(), kAPIKey,
      ServiceOptions{.identityToolkitURL = accounts_.IdentityToolkitURL(),
                     .secureTokenURL = accounts_.SecureTokenURL(),
                     .identityProviderTimeout = std::chrono::milliseconds(200)});
  Reply slow = Reply::JSON(200, "{}");
  slow.Delay = std::chrono::minutes(5);  // cut short when the server stops
  idp_->Respond("POST", "/v1/token", slow);
  // The sign-in exchange is slowed as well, so VerifyCode below meets the same deadline as the
  // refresh.
  idp_->Respond("POST", "/v1/accounts:signInWithCustomToken", slow);
  ExpireIn(-1min);
  EXPECT_THAT(svc->RefreshFirebaseToken(ctx_), ErrorIs(base::kDeadlineExceeded));
  // A timeout must not sign the staff member out, unlike a rejected refresh token.
  EXPECT_TRUE(state_->IsAuthenticated());
  ASSERT_THAT(svc->RequestCode(ctx_, Ada()), IsOk());
  auto st = svc->VerifyCode(ctx_, Ada(), *accounts_.CodeFor("ada@example.com"));
  EXPECT_THAT(st, ErrorIs(base::kDeadlineExceeded));
  EXPECT_THAT(st,
              HasErrorMessage(::testing::StartsWith("exchange firebase token: http request: ")));
}

TEST_F(UpkeepTest, NoRefreshTokenRevokesLocally) {
  // The expiry has passed but the refresh token is empty, so no renewal is possible. The session
  // ends locally and no request goes out.
  state_->SetFirebaseSession(state_->FirebaseToken(), "", base::Now() - 1min);
  EXPECT_THAT(service_->RefreshFirebaseToken(ctx_), ErrorIs(kNoRefreshToken));
  EXPECT_FALSE(state_->IsAuthenticated());
  EXPECT_EQ(log_.Named("revoking dedoz session locally")[0]["reason"], "no_refresh_token");
  EXPECT_EQ(Refreshes(), 0u);
}

TEST_F(UpkeepTest, ScopedWorkForAGoneSessionChangesNothing) {
  // Captured before the switch, so it names the session that is about to disappear.
  const base::Context old = Scoped();
  SwitchToNewSession();
  // Waits for all three sign-in and sign-out events, so the final count of three shows that the
  // stale calls added none.
  recorder_->WaitFor(3);  // logged_in, logged_out, logged_in
  const std::string token = state_->FirebaseToken();
  const std::string session = state_->SessionToken();
  // Both sign-ins have already created sessions, so the check compares with this count instead of
  // zero.
  const size_t sessionsMade = cloud_->RequestsTo("POST", "/v1/api/auth/sessions/").size();
  ExpireIn(-1min);

  // The stale scope is noticed before anything is sent, although the token has expired and an
  // unscoped call would refresh it.
  EXPECT_THAT(service_->RefreshFirebaseToken(old), ErrorIs(kSessionChangedBefore));
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_THAT(service_->RecreateSession(old), ErrorIs(connect::kStaffSessionChanged));
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/auth/sessions/").size(), sessionsMade)
      << "the client does not send for a gone session";

  EXPECT_EQ(state_->FirebaseToken(), token);
  EXPECT_EQ(state_->SessionToken(), session);
  EXPECT_TRUE(state_->IsAuthenticated());
  EXPECT_EQ(Delivered().size(), 3u) << "nothing published";
}

TEST_F(UpkeepTest, ScopeThatChangesDuringTheCallIsNotCommitted) {
  // The identity provider answers only after the staff session has changed.
  auto changeDuring = [this](Reply reply) {
    // The reply is captured by value because the returned handler runs after changeDuring has
    // ended. Both token holders are changed before the answer goes out, so the service finds a
    // different session when it comes to commit.
    return [this, reply](const RecordedRequest&) {
      state_->SetSessionToken("session-other");
      client_->SetSessionToken("session-other");
      return reply;
    };
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"renewed", Reply::JSON(200, R"({"id_token":"h.e30.s","refresh_token":"r9"})"),
       "staff session changed during authentication recovery"},
      {"rejected", Reply::JSON(400, R"({"error":"TOKEN_EXPIRED"})"),
       "firebase refresh rejected (status 400)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound to the session in place at the start of each case, before the handler swaps it during
    // the request.
    const base::Context scoped = Scoped();
    idp_->Handle("POST", "/v1/token", changeDuring(c.reply));
    ExpireIn(-1min);
    const std::string token = state_->FirebaseToken();
    const std::string refresh = state_->FirebaseRefreshToken();
    // In the renewed case the new tokens, "r9" among them, are discarded. In the rejected case the
    // error is still returned, but the sign-out that a 400 otherwise causes does not happen,
    // because it would hit the newer session.
    EXPECT_THAT(service_->RefreshFirebaseToken(scoped), HasErrorText(c.text));
    EXPECT_EQ(state_->FirebaseToken(), token);
    EXPECT_EQ(state_->FirebaseRefreshToken(), refresh);
    EXPECT_TRUE(state_->IsAuthenticated()) << "the new session is left alone";
    EXPECT_EQ(state_->SessionToken(), "session-other");
    // Put the session back for the next case.
    state_->SetSessionToken(accounts_.LiveSessions()[0]);
    client_->SetSessionToken(accounts_.LiveSessions()[0]);
  }
  // Across both cases the sign-in from SetUp remains the only event.
  EXPECT_THAT(Delivered(), ElementsAre("dedoz.user.logged_in")) << "no revocation published";
}

TEST_F(UpkeepTest, ScopedRefreshOfTheCurrentSessionCommits) {
  ExpireIn(-1min);
  // The counterpart of the stale-scope tests: while the context still matches the current session,
  // the renewed token reaches both state and client.
  ASSERT_THAT(service_->RefreshFirebaseToken(Scoped()), IsOk());
  EXPECT_EQ(state_->FirebaseToken(), accounts_.IssuedIDTokens().back());
  ASSERT_THAT(StaffGet(), IsOk());
  EXPECT_EQ(cloud_->Requests().back().Header.Get("Authorization"), state_->FirebaseToken());
}

TEST_F(UpkeepTest, InvalidSessionIsReMintedByTheClient) {
  const std::string old = state_->SessionToken();
  // Only the server forgets the session; state and client still hold the old token. The staff
  // request therefore has to obtain a new session and go out again with it, without the caller
  // seeing an error.
  accounts_.InvalidateSession(old);
  ASSERT_THAT(StaffGet(), IsOk());
  const std::string fresh = state_->SessionToken();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(cloud_->Requests().back().Header.Get("X-Session-Token"), fresh);
  EXPECT_TRUE(state_->IsAuthenticated());
  EXPECT_EQ(state_->Store()->ID, "42");
  EXPECT_EQ(state_->User()->ID, "17");
}

TEST_F(UpkeepTest, ReMintWithoutStoreOnlyReplacesTheToken) {
  service_->SignOut(ctx_);
  // Verifying the code yields a session token but chooses no store, so the user stays unset and
  // the state unauthenticated. Re-minting has to preserve that and replace just the token.
  Verify(Ada());
  const std::string old = state_->SessionToken();
  ASSERT_THAT(service_->RecreateSession(ctx_), IsOk());
  EXPECT_NE(state_->SessionToken(), old);
  EXPECT_FALSE(state_->IsAuthenticated());
  EXPECT_FALSE(state_->User());

  // Clearing also removes the ID token needed to create a session, so the call fails with an
  // error.
  state_->Clear();
  EXPECT_THAT(service_->RecreateSession(ctx_),
              HasErrorText("no firebase token — cannot recreate session"));
}

TEST_F(UpkeepTest, RevokedByTheServer) {
  // A revocation reported from outside has the same effect as a rejected refresh: state and client
  // are both emptied, and the revoked event comes before the logged-out one.
  service_->HandleSessionRevoked(ctx_);
  EXPECT_FALSE(state_->IsAuthenticated());
  EXPECT_THAT(StaffGet(), ErrorIs(connect::kNoUserSessionToken));
  EXPECT_THAT(recorder_->WaitFor(3), ElementsAre("dedoz.user.logged_in", "dedoz.session.revoked",
                                                 "dedoz.user.logged_out"));
}

}  // namespace
}  // namespace viza::auth::upkeep_test
