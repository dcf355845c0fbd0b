/*
 * Drives the cloud API client against a fake cloud and checks both what reaches the wire and what
 * the caller gets back. A test usually pairs the device, signs staff in or does both, scripts
 * answers by method and path, calls the client, then reads the recorded requests, the stored
 * credentials and the log. The early tests cover credentials, decoding and device token refresh,
 * and the later ones cover staff sessions, redirects and encoding. Scripting must come before the
 * call it serves, and request counts build up within a test until ClearRequests.
 */
#include "internal/modules/connect/api_client.h"

#include <atomic>
#include <optional>
#include <thread>

#include "internal/base/task.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::connect::api_client_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;
using namespace std::chrono_literals;

// Adds nothing to CloudFixture. The tests take the fake cloud, the client, the auth store, the
// database and the log capture from it, along with Pair and SignIn.
class APIClientTest : public CloudFixture {};

// Pairs and signs in first, so both kinds of credential are at hand and the path alone decides
// which one goes out.
TEST_F(APIClientTest, EveryRequestCarriesTheCredentialOfItsPath) {
  Pair();
  SignIn();
  struct Case {
    std::string path;
    bool device;
  };
  // The near misses fix the limits of the device prefixes: "/v1/viza?store=1" has no slash after
  // "viza", "/v1/api/vizaX/" goes on with another letter, and "/V1/VIZA/jobs/" shows that case
  // counts. All three must carry staff credentials.
  const Case cases[] = {
      {"/v1/viza/jobs/", true},    {"/v1/api/viza/device/", true}, {"/v1/public/viza/pair/", true},
      {"/v1/viza?store=1", false}, {"/v1/api/vizaX/", false},      {"/V1/VIZA/jobs/", false},
      {"/v1/api/orders/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    cloud_->ClearRequests();
    // Answers are scripted by path without the query, so "/v1/viza?store=1" is registered as
    // "/v1/viza". With no '?' in the path, find gives npos and substr keeps the whole string.
    cloud_->Respond("GET", c.path.substr(0, c.path.find('?')), Reply::JSON(200, "{}"));
    ASSERT_THAT(client_->Get(base::Background(), c.path), IsOk());
    auto reqs = cloud_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.Header.Get("Accept"), "application/json");
    EXPECT_EQ(r.Header.Get("User-Agent"), "BriskoViza/1.2.3");
    EXPECT_EQ(r.Header.Get("X-App-Version"), "1.2.3");
    if (c.device) {
      EXPECT_EQ(r.Header.Get("Authorization"), "VizaBearer acc-1");
      EXPECT_FALSE(r.Header.Has("X-Session-Token"));
    } else {
      EXPECT_EQ(r.Header.Get("Authorization"), "id-1");
      EXPECT_EQ(r.Header.Get("X-Session-Token"), "sess-1");
    }
  }
}

// Three calls run in turn: a device call with an empty token, a pairing and a public post. Each
// must reach the cloud with no Authorization header at all, rather than one with an empty value.
TEST_F(APIClientTest, CredentialLessCallsSendNoAuthorization) {
  Pair(1h, "");  // an empty access token
  ASSERT_THAT(client_->Get(base::Background(), "/v1/api/viza/device/").ok(), false);
  // The cloud holds the code in upper case while the request is built from "abc123". The body
  // check further down expects "ABC123", so the code is upper-cased before it is sent.
  cloud_->AddPairingCode("ABC123", "dev-2", 7, "Till 2");
  auto paired = client_->Pair(base::Background(), NewPairRequest("abc123", "fp-1", "Till 2"));
  ASSERT_THAT(paired, IsOk());
  EXPECT_EQ(paired->Device.ID, "dev-2");
  EXPECT_EQ(paired->Device.Store, 7);
  EXPECT_EQ(paired->AccessToken, cloud_->DeviceTokens("dev-2").first);
  // This test scripts no answer for the ping path, so the call fails. The request is still
  // recorded, which is all the header check needs.
  ASSERT_THAT(client_->PostPublic(base::Background(), "/v1/public/viza/ping/"),
              ::testing::Not(IsOk()));

  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Path);
    EXPECT_FALSE(r.Header.Has("Authorization"));
  }
  // The first Get put one request on record, so index 1 is the pairing call.
  auto body = nlohmann::json::parse(reqs[1].Body);
  EXPECT_EQ(body["code"], "ABC123");
  EXPECT_EQ(body["hardware_fingerprint"], "fp-1");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_FALSE(body["arch"].get<std::string>().empty());

  // The code is single-use.
  auto again = client_->Pair(base::Background(), NewPairRequest("ABC123", "fp-1", "Till 2"));
  // AsAPIError gives null for an error that did not come from an HTTP status, so the pointer is
  // checked before it is dereferenced.
  ASSERT_NE(AsAPIError(again.error()), nullptr);
  EXPECT_EQ(AsAPIError(again.error())->StatusCode, 400);
  EXPECT_THAT(again.error().Message(), HasSubstr("pair: "));
}

TEST_F(APIClientTest, AnswersAreDecodedOrFailNamingTheStep) {
  Pair();
  struct Case {
    std::string name;
    Reply reply;
    std::string wantError;  // empty: success
    // Compared only in the success branch. The failing rows are judged by the start of their error
    // message.
    std::string wantName;
  };
  const Case cases[] = {
      {"ok", Reply::JSON(200, R"({"id":"dev-1","name":"Front"})"), "", "Front"},
      {"no content", Reply::JSON(204, ""), "", "untouched"},
      {"html", Reply::Text(200, "<html><body>proxy</body></html>"),
       "unmarshal response: ", "untouched"},
      {"wrong type", Reply::JSON(200, R"({"id":"dev-1","name":7})"), "unmarshal response: ", ""},
      {"list", Reply::JSON(200, R"([1,2])"), "unmarshal response: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Respond("GET", "/v1/api/viza/thing/", c.reply);
    // The name starts as "untouched", so the 204 row can show that an answer without a body leaves
    // the target as it was.
    VizaDeviceInfo out{"", "untouched"};
    base::Status st = client_->Get(base::Background(), "/v1/api/viza/thing/", &out);
    if (c.wantError.empty()) {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(out.Name, c.wantName);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Message().starts_with(c.wantError)) << st.error().Message();
      // These answers came with status 200, so the failure is one of decoding and must not look
      // like an HTTP error to callers that branch on AsAPIError.
      EXPECT_EQ(AsAPIError(st.error()), nullptr);
    }
  }
}

// The error must keep the URL as sent, with its query and the "%20" escape unchanged, and the raw
// body. Its message is the "message" field of the JSON body, not the body itself.
TEST_F(APIClientTest, ErrorStatusGivesAPIErrorWithFullURL) {
  Pair();
  cloud_->Respond("GET", "/v1/api/viza/thing/", Reply::JSON(422, R"({"message":"Bad thing"})"));
  base::Status st = client_->Get(base::Background(), "/v1/api/viza/thing/?q=a%20b");
  ASSERT_FALSE(st.ok());
  const APIError* api = AsAPIError(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 422);
  EXPECT_EQ(api->Method, "GET");
  EXPECT_EQ(api->URL, cloud_->BaseURL() + "/v1/api/viza/thing/?q=a%20b");
  EXPECT_EQ(api->Body, R"({"message":"Bad thing"})");
  EXPECT_EQ(st.error().Message(), "Bad thing");
}

// The body is kMaxResponseBytes letters plus two quotes, so it is two bytes over the limit. The
// call must fail and hand over nothing, not a cut-off text.
TEST_F(APIClientTest, OversizedAnswerIsRefused) {
  Pair();
  cloud_->Respond("GET", "/v1/api/viza/huge/",
                  Reply::JSON(200, "\"" + std::string(kMaxResponseBytes, 'x') + "\""));
  std::string out;
  base::Status st = client_->Get(base::Background(), "/v1/api/viza/huge/", JSONTarget::Raw(&out));
  EXPECT_THAT(st, ErrorIs(kResponseTooLarge));
  EXPECT_THAT(st.error().Message(), HasSubstr("read response: "));
  EXPECT_TRUE(out.empty());
}

// Runs without Pair, so there are no credentials to load. The device request itself must never go
// out, while a refresh attempt before it is tolerated.
TEST_F(APIClientTest, DeviceCallWithoutPairingFails) {
  base::Status st = client_->Get(base::Background(), "/v1/api/viza/device/");
  EXPECT_THAT(st, ErrorIs(kNotPaired));
  EXPECT_THAT(st, HasErrorText("load credentials: device is not paired"));
  EXPECT_TRUE(cloud_->Requests().size() <= 1u);  // at most the failed refresh attempt
  EXPECT_TRUE(cloud_->RequestsTo("GET", "/v1/api/viza/device/").empty());
}

// Two calls start with a token that has 60 seconds left, so both want a refresh. Only one may
// reach the cloud, because a refresh rotates the refresh token and a second offer of the old one
// would be stale.
TEST_F(APIClientTest, ConcurrentRequestsShareOneDeviceRefresh) {
  Pair(60s);  // inside the refresh window
  cloud_->CheckDeviceTokens(true);
  cloud_->Respond("GET", "/v1/api/viza/device/", Reply::JSON(200, R"({"id":"dev-1"})"));
  std::atomic<int> ok{0};
  {
    // The vector lives in its own block. Its jthreads join when the block ends, so both calls are
    // done before the counts below are read.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([&] {
        if (client_->GetDevice(base::Background()).ok()) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/public/viza/token/refresh/").size(), 1u);
  const std::string fresh = "VizaBearer " + cloud_->DeviceTokens("dev-1").first;
  auto gets = cloud_->RequestsTo("GET", "/v1/api/viza/device/");
  ASSERT_EQ(gets.size(), 2u);
  // Both calls must carry the rotated token, including the one that did not do the refresh itself.
  for (const auto& g : gets) EXPECT_EQ(g.Header.Get("Authorization"), fresh);

  // Rotated tokens are stored sealed and come back after a restart.
  auth_ = std::make_unique<AuthStore>(*db_, logs_.Logger());
  // The store was just rebuilt on the same database, so this load cannot be served from the memory
  // of the old one.
  auto creds = auth_->Load(base::Background());
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->AccessToken, cloud_->DeviceTokens("dev-1").first);
  EXPECT_EQ(creds->RefreshToken, cloud_->DeviceTokens("dev-1").second);
  // The pairing began with 60 seconds to live, so an expiry more than 59 minutes away can only
  // come from the refresh answer.
  EXPECT_GT(creds->ExpiresAt, base::Now() + 59min);
}

// The cloud knows "ref-other" while the device holds "ref-unknown", so the refresh fails. The
// access token still has 60 seconds to run, so the request goes out with it instead of failing.
TEST_F(APIClientTest, FailedRefreshStillSendsTheCurrentToken) {
  Pair(60s, "acc-old", "ref-unknown");
  cloud_->IssueDeviceTokens("dev-1", "acc-old", "ref-other");
  cloud_->Respond("GET", "/v1/api/viza/device/", Reply::JSON(200, R"({"id":"dev-1"})"));
  ASSERT_THAT(client_->GetDevice(base::Background()), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/viza/device/")[0].Header.Get("Authorization"),
            "VizaBearer acc-old");
  EXPECT_EQ(logs_.Named("token refresh failed, proceeding with current token").size(), 1u);
  // The failure is logged, but the refresh token must not appear anywhere in the record.
  for (const auto& rec : logs_.Named("token refresh failed, proceeding with current token")) {
    EXPECT_EQ(rec.dump().find("ref-unknown"), std::string::npos);
  }
}

// Three failing requests must give one log record and one callback. The report is tied to the
// pairing, not to the request, so a later pairing that is revoked gets a report of its own.
TEST_F(APIClientTest, RevokedPairingIsReportedOncePerPairing) {
  Pair(60s);
  cloud_->RevokeDevices(true);
  // The callback runs in a task of its own, which may outlive the test body.
  struct Seen {
    std::atomic<int> calls{0};
    base::Signal first, second;
  };
  auto seen = std::make_shared<Seen>();
  // The lambda holds the shared pointer by value, so the counters and signals live as long as the
  // callback does. The first call raises one signal and later calls the other, which lets the test
  // wait for each report separately.
  client_->SetOnPairingRevokedFn([seen] {
    if (++seen->calls == 1) {
      seen->first.Raise();
    } else {
      seen->second.Raise();
    }
  });
  for (int i = 0; i < 3; ++i) {
    base::Status st = client_->Get(base::Background(), "/v1/api/viza/device/");
    EXPECT_FALSE(st.ok());
  }
  // The callback runs on its own, so the test waits for the signal before it reads the call count.
  ASSERT_TRUE(seen->first.WaitFor(60s));
  auto reports = logs_.Named("device pairing has been revoked — this terminal must be re-paired");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["level"], "ERROR");
  EXPECT_EQ(reports[0]["effect"],
            "all syncs, the heartbeat, and incoming-order alerts fail until then");
  EXPECT_EQ(reports[0]["action"], "pair again with a fresh code from Brisko Vuzur");
  EXPECT_EQ(seen->calls.load(), 1);

  // A new pairing that is revoked in turn is reported again.
  AuthCredentials again{"dev-1", "42", "acc-2", "ref-2", base::Now() + 60s, base::Now() + 1s};
  // The new tokens also have only 60 seconds left, so the next request tries a refresh again and
  // meets the revocation under the new pairing.
  ASSERT_THAT(auth_->Save(base::Background(), again), IsOk());
  EXPECT_FALSE(client_->Get(base::Background(), "/v1/api/viza/device/").ok());
  ASSERT_TRUE(seen->second.WaitFor(60s));
  EXPECT_EQ(seen->calls.load(), 2);
  EXPECT_EQ(logs_.Named("device pairing has been revoked — this terminal must be re-paired").size(),
            2u);
}

// A 403 with another code fails the refresh but says nothing about the pairing. Treating it as
// revocation would tell staff to pair again for no reason.
TEST_F(APIClientTest, OtherRefreshFailuresAreNotRevocation) {
  Pair(60s);
  cloud_->Respond("POST", "/v1/public/viza/token/refresh/",
                  Reply::JSON(403, R"({"code":"forbidden"})"));
  auto called = std::make_shared<std::atomic<bool>>(false);
  client_->SetOnPairingRevokedFn([called] { *called = true; });
  EXPECT_FALSE(client_->RefreshAccessToken(base::Background()).ok());
  EXPECT_TRUE(
      logs_.Named("device pairing has been revoked — this terminal must be re-paired").empty());
  EXPECT_FALSE(called->load());
}

// The cloud rotates the pair as it decides and answers late: the answer
// outlives the whole-request time-out of ordinary calls, and the caller's
// own deadline, and is still stored.
TEST_F(APIClientTest, RefreshAnswerHeldPastTheUsualTimeOutIsStored) {
  struct Case {
    std::string name;
    // With 500ms the caller leaves long before the answer, which is held for 3s. With no value the
    // call waits for the end of the refresh.
    std::optional<std::chrono::milliseconds> callerWaits;  // none: to the end
  };
  const Case cases[] = {{"caller waits", std::nullopt}, {"caller gives up", 500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::HttpClientOptions opts;
    // Ordinary calls end after 1s while the refresh answer takes 3s, so the refresh can only
    // succeed if it is exempt from this limit.
    opts.timeout = 1s;
    client_ =
        std::make_unique<APIClient>(cloud_->BaseURL(), std::make_shared<base::HttpClient>(opts),
                                    auth_.get(), logs_.Logger(), "1.2.3");
    // Runs once per row, so the second row starts again with a token near expiry instead of the
    // pair that the first row refreshed.
    Pair(60s);
    cloud_->ClearRequests();
    cloud_->CheckDeviceTokens(true);
    cloud_->Respond("GET", "/v1/api/viza/device/", Reply::JSON(200, R"({"id":"dev-1"})"));
    cloud_->HoldRefreshAnswers(3s);
    if (c.callerWaits) {
      base::CancelContext caller = base::WithTimeout(base::Background(), *c.callerWaits);
      // The caller's own deadline ends its wait, but the refresh itself must run on. Dropping it
      // would lose the new pair after the cloud has already retired the old one.
      EXPECT_THAT(client_->RefreshAccessToken(caller.ctx), ErrorIs(base::kDeadlineExceeded));
      // The cloud rotates before it answers, so its new refresh token can be read here while the
      // answer is still held back.
      const std::string rotated = cloud_->DeviceTokens("dev-1").second;
      EXPECT_TRUE(testing::Eventually([&] {
        auto now = auth_->Load(base::Background());
        return now.ok() && now->RefreshToken == rotated;
      })) << "the late answer was not stored; the cloud holds "
          << rotated;
    }
    // In the first row this call triggers the refresh and waits for it. In the second the late
    // answer is already stored and is simply used. Both rows therefore end with one refresh
    // request.
    ASSERT_THAT(client_->GetDevice(base::Background()), IsOk());
    EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/public/viza/token/refresh/").size(), 1u);
    auto creds = auth_->Load(base::Background());
    ASSERT_THAT(creds, IsOk());
    EXPECT_EQ(creds->AccessToken, cloud_->DeviceTokens("dev-1").first);
    EXPECT_EQ(creds->RefreshToken, cloud_->DeviceTokens("dev-1").second);
    EXPECT_GT(creds->ExpiresAt, base::Now() + 59min);

    // Ordinary calls keep the usual time-out.
    Reply slow = Reply::JSON(200, "{}");
    // A delay of 20s against the 1s limit shows that the longer wait for a refresh does not spread
    // to other calls.
    slow.Delay = 20s;
    cloud_->Respond("GET", "/v1/api/viza/slow/", slow);
    EXPECT_THAT(client_->Get(base::Background(), "/v1/api/viza/slow/"),
                ErrorIs(base::kDeadlineExceeded));
  }
}

// A refresh token the cloud no longer takes is offered once, not by every
// device call after it; staff are told; a new pairing refreshes again.
TEST_F(APIClientTest, DeadRefreshTokenBacksOffAndTellsStaff) {
  Pair(60s, "acc-old", "ref-retired");
  cloud_->IssueDeviceTokens("dev-1", "acc-new", "ref-new");
  cloud_->Respond("GET", "/v1/api/viza/device/", Reply::JSON(200, R"({"id":"dev-1"})"));
  // The callbacks run in tasks of their own, which may outlive the test body.
  struct Seen {
    std::atomic<int> refused{0}, revoked{0};
    base::Signal first;
  };
  auto seen = std::make_shared<Seen>();
  // A refused refresh token and a revoked pairing have separate callbacks. Both are counted here,
  // because only the first may fire.
  client_->SetOnDeviceTokenRefusedFn([seen] {
    ++seen->refused;
    seen->first.Raise();
  });
  client_->SetOnPairingRevokedFn([seen] { ++seen->revoked; });
  // The access token is still within its 60 seconds, so all 20 calls go out with it. After the
  // first refusal the refresh is held back, which leaves 1 refresh request against 20 device
  // requests.
  for (int i = 0; i < 20; ++i) ASSERT_THAT(client_->GetDevice(base::Background()), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/public/viza/token/refresh/").size(), 1u);
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/viza/device/").size(), 20u);
  ASSERT_TRUE(seen->first.WaitFor(60s)) << "the refusal was not reported";
  // A direct refresh is held back as well and fails without reaching the cloud. The total of 2
  // refresh requests further down has no room for it.
  base::Status held = client_->RefreshAccessToken(base::Background());
  ASSERT_FALSE(held.ok());
  EXPECT_THAT(held.error().Message(), HasSubstr("held back after a refusal"));
  auto reports = logs_.Named("device refresh token refused — this terminal must be re-paired");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["level"], "ERROR");
  EXPECT_EQ(reports[0].dump().find("ref-retired"), std::string::npos);

  // Paired again: the new refresh token is offered at once.
  AuthCredentials again{"dev-1", "42", "acc-2", "ref-2", base::Now() + 60s, base::Now()};
  ASSERT_THAT(auth_->Save(base::Background(), again), IsOk());
  // Makes the new pair known to the cloud before the next device call, so that the refresh offered
  // there succeeds and rotates "ref-2" away.
  cloud_->IssueDeviceTokens("dev-1", "acc-2", "ref-2");
  ASSERT_THAT(client_->GetDevice(base::Background()), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/public/viza/token/refresh/").size(), 2u);
  auto creds = auth_->Load(base::Background());
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->RefreshToken, cloud_->DeviceTokens("dev-1").second);
  EXPECT_NE(creds->RefreshToken, "ref-2");
  EXPECT_EQ(seen->refused.load(), 1);
  EXPECT_EQ(seen->revoked.load(), 0) << "a dead refresh token is not a revoked pairing";
}

// Here a failed refresh is not passed over as it is for plain device calls: without an unexpired
// device token the request is not sent. The staff sign-in stays valid throughout, so only the
// device side can stop it.
TEST_F(APIClientTest, DeviceProofNeedsAnUnexpiredToken) {
  SignIn();
  cloud_->Respond("POST", "/v1/api/voids/", Reply::JSON(200, "{}"));
  // Not paired at all.
  EXPECT_THAT(client_->PostWithDeviceProof(base::Background(), "/v1/api/voids/"),
              ErrorIs(kDeviceProofUnavailable));
  // Expired, and the refresh is refused.
  Pair(-60s);
  // The token ran out 60 seconds ago and the refresh gets a 500, so there is nothing left to prove
  // the device with.
  cloud_->Respond("POST", "/v1/public/viza/token/refresh/", Reply::JSON(500, "{}"));
  EXPECT_THAT(client_->PostWithDeviceProof(base::Background(), "/v1/api/voids/"),
              HasErrorText("this till could not prove itself to Brisko"));
  EXPECT_TRUE(cloud_->RequestsTo("POST", "/v1/api/voids/").empty());
  // One record comes from the unpaired attempt and one from the expired token.
  EXPECT_EQ(logs_.Named("device token refresh failed before a device-proven request").size(), 2u);

  Pair(1h);
  ASSERT_THAT(client_->PostWithDeviceProof(base::Background(), "/v1/api/voids/"), IsOk());
  auto sent = cloud_->RequestsTo("POST", "/v1/api/voids/");
  ASSERT_EQ(sent.size(), 1u);
  // The device token travels bare in a header of its own, without the "VizaBearer " prefix,
  // because Authorization already carries the staff token.
  EXPECT_EQ(sent[0].Header.Get("X-Viza-Device-Token"), "acc-1");
  EXPECT_EQ(sent[0].Header.Get("Authorization"), "id-1");
  EXPECT_EQ(sent[0].Header.Get("X-Session-Token"), "sess-1");
}

// ---- staff path --------------------------------------------------------------

TEST_F(APIClientTest, StaffRequestWithoutTokenIsNotSent) {
  EXPECT_THAT(client_->Get(base::Background(), "/v1/api/orders/"), ErrorIs(kNoUserSessionToken));
  // An ID token with a default expiry and no session is enough for the request to be sent. The
  // single recorded request also proves that the call before it never went out.
  client_->SetUserTokenWithExpiry("id-1", {});
  cloud_->Respond("GET", "/v1/api/orders/", Reply::JSON(200, "{}"));
  ASSERT_THAT(client_->Get(base::Background(), "/v1/api/orders/"), IsOk());
  auto sent = cloud_->RequestsTo("GET", "/v1/api/orders/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].Header.Has("X-Session-Token"));  // no session yet
}

// Calls 1 to 3 each send, get a new session, retry and fail again, which makes two requests per
// call. Call 4 finds the three attempts used up, so it sends once, asks for no new session and
// reports the revocation.
TEST_F(APIClientTest, SessionInvalidReMintsThreeTimesThenSignsOut) {
  SignIn();
  cloud_->CheckStaffSessions(true);
  cloud_->InvalidateStaffSession("sess-1");
  int recreated = 0;
  int revoked = 0;
  client_->SetRecreateSessionFn([&](const base::Context&) -> base::Status {
    ++recreated;
    // The new session differs each time, yet none of them is accepted. This keeps the failures in
    // a row, so the count of attempts is never cleared by a success.
    client_->SetSessionToken("sess-r" + std::to_string(recreated));  // also rejected
    return {};
  });
  client_->SetOnSessionRevokedFn([&](const base::Context&) { ++revoked; });

  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    cloud_->ClearRequests();
    base::Status st = client_->Get(base::Background(), "/v1/api/orders/");
    const APIError* api = AsAPIError(st.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code(), "SESSION_INVALID");
    if (i <= 3) {
      EXPECT_EQ(recreated, i);
      EXPECT_EQ(revoked, 0);
      EXPECT_EQ(cloud_->Requests().size(), 2u);  // the retry went out
    } else {
      EXPECT_EQ(recreated, 3);
      EXPECT_EQ(revoked, 1);
      EXPECT_EQ(cloud_->Requests().size(), 1u);
    }
  }
  EXPECT_EQ(
      logs_.Named("talvo session repeatedly invalidated — treating as revocation, signing out")
          .size(),
      1u);
}

// Each row makes five calls, more than the three re-mints allowed for an invalid session. A retry
// doubles the requests, so rows that recover by a new session or a refresh send 10 and the others
// send 5.
TEST_F(APIClientTest, SessionFailuresThatReMintOrNot) {
  struct Case {
    std::string name;
    Reply reply;
    int wantRecreated;
    int wantRefreshed;
    size_t wantSent;
  };
  const Case cases[] = {
      {"session required never counts", Reply::JSON(403, R"({"code":"SESSION_REQUIRED"})"), 5, 0,
       10},
      {"plain 403 is returned", Reply::JSON(403, R"({"code":"forbidden"})"), 0, 0, 5},
      {"plain 401 forces a refresh", Reply::JSON(401, R"({"detail":"expired"})"), 0, 5, 10},
      {"500 is returned", Reply::JSON(500, "{}"), 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->ClearRequests();
    cloud_->Respond("GET", "/v1/api/orders/", c.reply);
    SignIn();
    int recreated = 0;
    int refreshed = 0;
    int revoked = 0;
    // The counters belong to one row and are captured by reference, so the callbacks must be set
    // again for every row.
    client_->SetRecreateSessionFn([&](const base::Context&) -> base::Status {
      ++recreated;
      return {};
    });
    client_->SetRefreshUserTokenFn([&](const base::Context& ctx) -> base::Status {
      EXPECT_TRUE(IsForcedRefresh(ctx));
      ++refreshed;
      return {};
    });
    client_->SetOnSessionRevokedFn([&](const base::Context&) { ++revoked; });
    for (int i = 0; i < 5; ++i) {
      base::Status st = client_->Get(base::Background(), "/v1/api/orders/");
      ASSERT_NE(AsAPIError(st.error()), nullptr);
    }
    EXPECT_EQ(recreated, c.wantRecreated);
    EXPECT_EQ(refreshed, c.wantRefreshed);
    EXPECT_EQ(revoked, 0);
    EXPECT_EQ(cloud_->Requests().size(), c.wantSent);
  }
}

// The first request blocks inside its re-mint while a second one gets the same 401. The second
// must not start another re-mint or wait for the first, so it refreshes the ID token by force and
// retries once.
TEST_F(APIClientTest, UnauthorizedDuringAnotherReMintForcesARefresh) {
  SignIn();
  base::Signal inRemint;
  base::Signal release;
  std::atomic<int> recreated{0};
  std::atomic<int> forced{0};
  cloud_->Handle("GET", "/v1/api/orders/", [](const RecordedRequest& r) {
    // Only the new session together with the new ID token is accepted, so neither recovery is
    // enough by itself.
    if (r.Header.Get("X-Session-Token") == "sess-2" && r.Header.Get("Authorization") == "id-2") {
      return Reply::JSON(200, "{}");
    }
    return Reply::JSON(401, R"({"code":"SESSION_INVALID"})");
  });
  client_->SetRecreateSessionFn([&](const base::Context&) -> base::Status {
    ++recreated;
    inRemint.Raise();
    EXPECT_TRUE(release.WaitFor(10s));
    client_->SetSessionToken("sess-2");
    return {};
  });
  client_->SetRefreshUserTokenFn([&](const base::Context& ctx) -> base::Status {
    if (IsForcedRefresh(ctx)) ++forced;
    client_->SetUserTokenWithExpiry("id-2", base::Now() + 1h);
    return {};
  });

  base::Status first;
  // The thread is declared after the signals and counters it uses, so it is joined before they are
  // destroyed, even when an assertion ends the test early. It writes its status, which is read
  // only after the join.
  std::jthread a([&] { first = client_->Get(base::Background(), "/v1/api/orders/"); });
  // Holds the second request until the re-mint is really under way; otherwise the order of the two
  // would be left to chance.
  ASSERT_TRUE(inRemint.WaitFor(60s));
  base::Status second = client_->Get(base::Background(), "/v1/api/orders/");
  release.Raise();
  a.join();
  EXPECT_EQ(recreated.load(), 1);
  EXPECT_EQ(forced.load(), 1);
  // The second request retried with the refreshed ID token but the old
  // session; the first one after its re-mint with both new.
  EXPECT_NE(AsAPIError(second.error()), nullptr);
  EXPECT_THAT(first, IsOk());
}

// The 401 concerns "sess-a", but "sess-b" is signed in by the time it arrives. Acting on it would
// re-mint or end the session of the wrong person, so the answer is dropped without a retry.
TEST_F(APIClientTest, LateAnswerForThePreviousStaffMemberIsDropped) {
  SignIn("id-a", "sess-a");
  base::Signal answer;
  cloud_->Handle("GET", "/v1/api/duties/", [&](const RecordedRequest&) {
    EXPECT_TRUE(answer.WaitFor(10s));
    return Reply::JSON(401, R"({"code":"SESSION_INVALID"})");
  });
  int recreated = 0;
  client_->SetRecreateSessionFn([&](const base::Context&) -> base::Status {
    ++recreated;
    return {};
  });
  base::Context scoped = UserSessionContext(base::Background(), "sess-a", "user-a", "store-1");
  base::Status st;
  std::jthread req([&] { st = client_->Get(scoped, "/v1/api/duties/"); });
  // The request must be out with the old session before the tokens change. Changed earlier, it
  // would be refused unsent and the late answer would not be tested.
  ASSERT_TRUE(cloud_->WaitForRequest("GET", "/v1/api/duties/", 10s));
  client_->SetUserTokenWithExpiry("id-b", base::Now() + 1h);
  client_->SetSessionToken("sess-b");
  answer.Raise();
  req.join();
  EXPECT_THAT(st, ErrorIs(kStaffSessionChanged));
  EXPECT_THAT(st, HasErrorText("staff session changed; refresh duties"));
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/duties/").size(), 1u);
  EXPECT_EQ(recreated, 0);

  // A request of the old session is not even sent now.
  EXPECT_THAT(client_->Get(scoped, "/v1/api/duties/"), ErrorIs(kStaffSessionChanged));
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/duties/").size(), 1u);
}

// A staff request that its own context ends says so (out of time or
// cancelled), not that the staff session changed.
TEST_F(APIClientTest, AStaffRequestItsContextEndedSaysWhy) {
  SignIn();
  auto answer = std::make_shared<base::Signal>();
  // The handler shares ownership of the signal, so a handler still waiting on the cloud's side
  // keeps it alive.
  cloud_->Handle("GET", "/v1/api/duties/", [answer](const RecordedRequest&) {
    answer->WaitFor(60s);
    return Reply::JSON(200, "{}");
  });
  const base::Context session = UserSessionContext(base::Background(), "sess-1");
  struct Case {
    std::string name;
    // Built per row and not with the table, so that the 300ms limit starts to run only when its
    // own row begins.
    std::function<base::CancelContext()> make;
    bool cancelWhileOut;
    const base::Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"the request's time limit", [&] { return base::WithTimeout(session, 300ms); }, false,
       &base::kDeadlineExceeded},
      {"cancelled while out", [&] { return base::WithCancel(session); }, true, &base::kCanceled},
      {"cancelled before it went",
       [&] {
         base::CancelContext c = base::WithCancel(session);
         c.cancel();
         return c;
       },
       false, &base::kCanceled},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::CancelContext c = tc.make();
    // Requests are not cleared between rows, so a new one is recognised by the count rising above
    // this value.
    const size_t before = cloud_->RequestsTo("GET", "/v1/api/duties/").size();
    base::Status st;
    std::jthread req([&] { st = client_->Get(c.ctx, "/v1/api/duties/"); });
    if (tc.cancelWhileOut) {
      ASSERT_TRUE(testing::Eventually(
          [&] { return cloud_->RequestsTo("GET", "/v1/api/duties/").size() > before; }, 60s));
      c.cancel();
    }
    req.join();
    c.cancel();
    EXPECT_THAT(st, ErrorIs(*tc.want));
    EXPECT_THAT(st, ::testing::Not(ErrorIs(kStaffSessionChanged)));
    EXPECT_THAT(st, ::testing::Not(ErrorIs(kStaffRequestContextChanged)));
  }
  // Releases the handlers that are still waiting, which could otherwise hold their answers for up
  // to 60 seconds.
  answer->Raise();
}

TEST_F(APIClientTest, GuardAndScopeStopARequest) {
  SignIn();
  cloud_->Respond("GET", "/v1/api/duties/", Reply::JSON(200, "{}"));
  bool wanted = false;
  // The guard reads the flag by reference each time it is asked, so the same context is refused
  // first and let through once the flag turns true. The count of one shows that the refused call
  // was never sent.
  base::Context guarded = UserRequestGuardContext(UserSessionContext(base::Background(), "sess-1"),
                                                  [&] { return wanted; });
  EXPECT_THAT(client_->Get(guarded, "/v1/api/duties/"), ErrorIs(kStaffSessionChanged));
  wanted = true;
  EXPECT_THAT(client_->Get(guarded, "/v1/api/duties/"), IsOk());
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/duties/").size(), 1u);
}

// Two minutes of remaining life is short enough to refresh ahead of the request, with no 401
// needed. Such a refresh is not marked as forced, which lets the callback tell it from one made
// after a rejection.
TEST_F(APIClientTest, ProactiveRefreshBeforeAnExpiringStaffToken) {
  client_->SetUserTokenWithExpiry("id-old", base::Now() + 2min);
  client_->SetSessionToken("sess-1");
  cloud_->Respond("GET", "/v1/api/orders/", Reply::JSON(200, "{}"));
  int calls = 0;
  client_->SetRefreshUserTokenFn([&](const base::Context& ctx) -> base::Status {
    ++calls;
    EXPECT_FALSE(IsForcedRefresh(ctx));
    client_->SetUserTokenWithExpiry("id-new", base::Now() + 1h);
    return {};
  });
  ASSERT_THAT(client_->Get(base::Background(), "/v1/api/orders/"), IsOk());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/orders/")[0].Header.Get("Authorization"), "id-new");

  // A refresh that signs the staff member out ends the request unsent.
  client_->SetUserTokenWithExpiry("id-old", base::Now() + 2min);
  // A failed refresh alone would let the request go on with the current token. Here the callback
  // also clears that token, so nothing is left to send and the request ends with its own error.
  client_->SetRefreshUserTokenFn([&](const base::Context&) -> base::Status {
    client_->ClearUserToken();
    return base::Error("refresh rejected");
  });
  EXPECT_THAT(client_->Get(base::Background(), "/v1/api/orders/"),
              ErrorIs(kUserTokenClearedDuringRefresh));
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/orders/").size(), 1u);
  EXPECT_EQ(
      logs_.Named("proactive firebase token refresh failed, proceeding with current token").size(),
      1u);
}

// A context bound to "sess-0" must change nothing while "sess-1" is current, and the setters say
// so by returning false. This stops late work for an earlier session from overwriting the present
// one.
TEST_F(APIClientTest, ScopedSettersApplyOnlyToTheCurrentSession) {
  SignIn("id-1", "sess-1");
  base::Context mine = UserSessionContext(base::Background(), "sess-1");
  base::Context old = UserSessionContext(base::Background(), "sess-0");
  EXPECT_FALSE(client_->SetUserTokenForSession(old, "id-x", base::Now() + 1h));
  EXPECT_FALSE(client_->SetSessionTokenForSession(old, "sess-x"));
  EXPECT_FALSE(client_->ClearUserTokenForSession(old));
  EXPECT_TRUE(client_->SetUserTokenForSession(mine, "id-2", base::Now() + 1h));
  // A context without a session is not checked, so this applies at once. From here on "sess-2" is
  // current and the context made for "sess-1" is out of date, which is why the clear below builds
  // a new one.
  EXPECT_TRUE(client_->SetSessionTokenForSession(base::Background(), "sess-2"));

  cloud_->Respond("GET", "/v1/api/orders/", Reply::JSON(200, "{}"));
  ASSERT_THAT(client_->Get(base::Background(), "/v1/api/orders/"), IsOk());
  auto sent = cloud_->RequestsTo("GET", "/v1/api/orders/");
  EXPECT_EQ(sent[0].Header.Get("Authorization"), "id-2");
  EXPECT_EQ(sent[0].Header.Get("X-Session-Token"), "sess-2");

  EXPECT_TRUE(client_->ClearUserTokenForSession(UserSessionContext(base::Background(), "sess-2")));
  EXPECT_THAT(client_->Get(base::Background(), "/v1/api/orders/"), ErrorIs(kNoUserSessionToken));
}

TEST_F(APIClientTest, AppPaymentRequestsAreTimedWithoutTokens) {
  // Both tokens contain "secret", so one search of each log record finds a leak of either.
  SignIn("id-secret", "sess-secret");
  cloud_->Respond("POST", "/v1/api/pos-pay/sessions/", Reply::JSON(200, "{}"));
  cloud_->Respond("GET", "/v1/api/pos-pay/sessions/s1/", Reply::JSON(409, R"({"code":"gone"})"));
  ASSERT_THAT(
      client_->Post(base::Background(), "/v1/api/pos-pay/sessions/?x=1", nlohmann::json{{"a", 1}}),
      IsOk());
  EXPECT_FALSE(client_->Get(base::Background(), "/v1/api/pos-pay/sessions/s1/").ok());

  auto started = logs_.Named("scan request started");
  ASSERT_EQ(started.size(), 2u);
  // The route is logged without its query, so "?x=1" is gone.
  EXPECT_EQ(started[0]["route"], "/v1/api/pos-pay/sessions/");
  EXPECT_EQ(logs_.Named("scan HTTP sending").size(), 2u);
  auto responses = logs_.Named("scan HTTP response");
  ASSERT_EQ(responses.size(), 2u);
  // Records keep the order of the calls: index 0 is the post and index 1 the Get that was answered
  // 409.
  EXPECT_EQ(responses[1]["http_status"], 409);
  ASSERT_EQ(logs_.Named("scan request completed").size(), 1u);
  EXPECT_TRUE(logs_.Named("scan request completed")[0].contains("duration_ms"));
  auto failed = logs_.Named("scan request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["http_status"], 409);
  EXPECT_EQ(failed[0]["error_code"], "gone");
  EXPECT_EQ(failed[0]["error_kind"], "http_error");
  for (const char* msg : {"scan request started", "scan HTTP sending", "scan HTTP response",
                          "scan request completed", "scan request failed"}) {
    for (const auto& rec : logs_.Named(msg)) {
      EXPECT_EQ(rec.dump().find("secret"), std::string::npos) << rec.dump();
    }
  }
}

// Following a redirect to another host would hand the staff tokens to it, so the client refuses
// and the second cloud must see no request. A redirect within the same cloud is followed with the
// credentials intact.
TEST_F(APIClientTest, RedirectsStayWithTheCloud) {
  SignIn();
  auto elsewhere = testing::fakecloud::FakeCloud::Start();
  Reply away = Reply::Text(302, "");
  away.Headers = {{"Location", elsewhere->BaseURL() + "/v1/api/orders/"}};
  cloud_->Respond("GET", "/v1/api/orders/", away);
  Reply moved = Reply::Text(307, "");
  moved.Headers = {{"Location", "/v1/api/orders/"}};
  cloud_->Respond("GET", "/v1/api/old-orders/", moved);

  base::Status st = client_->Get(base::Background(), "/v1/api/orders/");
  EXPECT_THAT(st.error().Message(), HasSubstr("redirect to another host refused"));
  EXPECT_TRUE(elsewhere->Requests().empty());

  // Replaces the 302 on the same path, so the relative redirect from the old path now ends in a
  // plain 200.
  cloud_->Respond("GET", "/v1/api/orders/", Reply::JSON(200, "{}"));
  ASSERT_THAT(client_->Get(base::Background(), "/v1/api/old-orders/"), IsOk());
  auto followed = cloud_->RequestsTo("GET", "/v1/api/orders/");
  // The first entry is the request answered with the refused redirect and the second is the
  // followed one.
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[1].Header.Get("X-Session-Token"), "sess-1");
}

// The bytes 0xff and 0xfe never occur in valid UTF-8, so the JSON library cannot write this
// string. That must come back as an ordinary error, with nothing sent.
TEST_F(APIClientTest, UnencodableBodyIsNotSent) {
  Pair();
  base::Status st = client_->Post(base::Background(), "/v1/api/viza/x/",
                                  nlohmann::json{{"name", std::string("\xff\xfe")}});
  EXPECT_THAT(st.error().Message(), HasSubstr("marshal body: "));
  EXPECT_TRUE(cloud_->RequestsTo("POST", "/v1/api/viza/x/").empty());
}

}  // namespace
}  // namespace viza::connect::api_client_test
