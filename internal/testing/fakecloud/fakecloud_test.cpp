/*
 * Drives the fake cloud and the fakes built on it (accounts, orders, incoming orders, voids, till,
 * coupons, scan payments) as a client would: raw HTTP requests and one WebSocket client over
 * loopback. The usual test starts its own cloud, hangs the needed fake on it, sets state by direct
 * calls, sends requests, then checks the answers and what the cloud recorded. Cases in a table
 * share that one cloud, so state left by one can decide the next, and the order of several tables
 * matters. Callbacks run on the server's threads, so what they collect is mostly kept under a
 * mutex. The restart tests save from one cloud, let it go out of scope and restore into a second.
 */
#include "internal/testing/fakecloud/fakecloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/matchers.h"
#include "internal/base/net/websocket_client.h"
#include "internal/base/timeutil.h"
#include "internal/testing/fakecloud/accounts.h"
#include "internal/testing/fakecloud/incoming.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/testing/fakecloud/pospay.h"
#include "internal/testing/fakecloud/voids.h"
#include "internal/testing/rawhttp.h"

namespace viza::testing::fakecloud::fakecloud_test {
namespace {

using namespace std::chrono_literals;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;

TEST(FakeCloudTest, HealthAndUnknownPaths) {
  auto cloud = FakeCloud::Start();
  // The port is picked at start, so the expected URL is built from Port() rather than written out.
  EXPECT_EQ(cloud->BaseURL(), "http://127.0.0.1:" + std::to_string(cloud->Port()));
  auto health = RawDo(cloud->Port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  auto missing = RawDo(cloud->Port(), "GET", "/v1/nothing/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
}

TEST(FakeCloudTest, RecordsRequestsAndAnswersFromRoutes) {
  auto cloud = FakeCloud::Start();
  Reply created = Reply::JSON(201, R"({"id":"p-1"})");
  // Headers have to be complete before Respond, which takes the Reply by value: a change to
  // created afterwards would not reach the route.
  created.Headers.emplace_back("X-Request-Id", "abc");
  cloud->Respond("POST", "/v1/viza/printers/", created);
  // {id} matches one path segment, and PathValue hands it over decoded, which the request with %2F
  // below relies on.
  cloud->Handle("GET", "/v1/viza/jobs/{id}/", [](const RecordedRequest& r) {
    return Reply::JSON(200, "{\"id\":\"" + r.PathValue("id") + "\"}");
  });

  // The query uses both escapes a form-encoded value can carry. RawQuery keeps them as sent, and
  // QueryValue below turns "+" into a space and %3A into ":", giving "2024-01-01 10:00".
  auto res = RawDo(cloud->Port(), "POST", "/v1/viza/printers/?since=2024-01-01+10%3A00",
                   {{"Authorization", "VizaBearer t"}}, R"({"name":"Front"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(res->Body, R"({"id":"p-1"})");
  EXPECT_EQ(res->Header("X-Request-Id"), "abc");
  // The escaped slash must not split the segment: the path is matched undecoded, so "j%2F7" fills
  // {id} and decodes to "j/7" afterwards. Decoding first would give the two segments "j" and "7",
  // and the pattern would no longer match.
  auto job = RawDo(cloud->Port(), "GET", "/v1/viza/jobs/j%2F7/");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Body, R"({"id":"j/7"})");

  // The path is given without its query, because the recorded Path and RawQuery are separate
  // fields.
  auto rec = cloud->WaitForRequest("POST", "/v1/viza/printers/", 5s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Body, R"({"name":"Front"})");
  // Asked for in lower case on purpose: the request sent "Authorization", and header names compare
  // without regard to case.
  EXPECT_EQ(rec->Header.Get("authorization"), "VizaBearer t");
  EXPECT_EQ(rec->QueryValue("since"), "2024-01-01 10:00");
  // Two requests: the POST to printers and the GET of the job.
  EXPECT_EQ(cloud->Requests().size(), 2u);
  cloud->ClearRequests();
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST(FakeCloudTest, DeviceCredentialChecks) {
  auto cloud = FakeCloud::Start();
  // The code carries the device and store it pairs. The pairing answer below has to show store 42,
  // and the issued tokens are looked up under dev-1.
  cloud->AddPairingCode("K7Q2", "dev-1", 42, "Front");
  cloud->CheckDeviceTokens(true);
  cloud->Respond("GET", "/v1/api/viza/device/", Reply::JSON(200, "{}"));
  struct Step {
    std::string name;
    std::string method, target, auth, body;
    int wantStatus;
    std::string wantInBody;
  };
  auto pair = RawDo(cloud->Port(), "POST", "/v1/public/viza/pair/", {}, R"({"code":"K7Q2"})");
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->Status, 200);
  // These are copies of the first pair of tokens. They stay as they are when a later refresh
  // rotates the device's tokens, which is what lets the last step present a stale access token.
  auto [access, refresh] = cloud->DeviceTokens("dev-1");
  EXPECT_NE(pair->Body.find(R"("store":42)"), std::string::npos);
  EXPECT_NE(pair->Body.find(access), std::string::npos);
  // The steps run in order against one cloud and must keep it. The code was already used by the
  // pairing above, so its second use fails. The wrong refresh token comes before the right one,
  // which shows that a failed refresh leaves the real token usable. The successful refresh then
  // rotates both tokens, and so the access token that passed in the second step is refused in the
  // last.
  const Step steps[] = {
      {"code is single-use", "POST", "/v1/public/viza/pair/", "", R"({"code":"K7Q2"})", 400,
       "invalid_code"},
      {"current token passes", "GET", "/v1/api/viza/device/", "VizaBearer " + access, "", 200, ""},
      {"other token fails", "GET", "/v1/api/viza/device/", "VizaBearer old", "", 401,
       "token_not_valid"},
      {"wrong refresh token", "POST", "/v1/public/viza/token/refresh/", "",
       R"({"device_id":"dev-1","refresh_token":"nope"})", 401, "invalid_refresh_token"},
      {"refresh rotates", "POST", "/v1/public/viza/token/refresh/", "",
       R"({"device_id":"dev-1","refresh_token":")" + refresh + R"("})", 200, "expires_in"},
      {"the old token is stale now", "GET", "/v1/api/viza/device/", "VizaBearer " + access, "", 401,
       "token_not_valid"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<std::pair<std::string, std::string>> h;
    // A step without credentials sends no Authorization header at all, rather than one with an
    // empty value.
    if (!s.auth.empty()) h.emplace_back("Authorization", s.auth);
    auto res = RawDo(cloud->Port(), s.method, s.target, h, s.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, s.wantStatus);
    // Searching for an empty text succeeds at position 0, so a step that names no body text is
    // judged by its status alone.
    EXPECT_NE(res->Body.find(s.wantInBody), std::string::npos) << res->Body;
  }
  // The refresh step replaced the access token on the cloud's side as well, not just in its
  // answer.
  EXPECT_NE(cloud->DeviceTokens("dev-1").first, access);
  cloud->RevokeDevices(true);
  // The refresh token is read again here because the table rotated it. With the first one the
  // request could fail for a mismatch, which answers 401; with the current one the 403 can only
  // come from the revocation.
  auto revoked = RawDo(
      cloud->Port(), "POST", "/v1/public/viza/token/refresh/", {},
      R"({"device_id":"dev-1","refresh_token":")" + cloud->DeviceTokens("dev-1").second + R"("})");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->Status, 403);
  EXPECT_EQ(revoked->Body, R"({"code":"permission_denied"})");
}

TEST(FakeCloudTest, StaffSessionChecks) {
  auto cloud = FakeCloud::Start();
  cloud->CheckStaffSessions(true);
  cloud->AddStaffIDToken("id-1");
  cloud->AddStaffSession("sess-1");
  cloud->AddStaffSession("sess-2");
  // Added first and invalidated after, so the case below covers a session that was once good, not
  // merely one the cloud has not heard of.
  cloud->InvalidateStaffSession("sess-2");
  cloud->Respond("GET", "/v1/api/orders/", Reply::JSON(200, "[]"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int wantStatus;
    std::string wantBody;
  };
  // The refused cases each differ from the valid one in a single header, so the code in the answer
  // tells which check turned the request down: the ID token, a missing session or a dead session.
  const Case cases[] = {
      {"valid", {{"Authorization", "id-1"}, {"X-Session-Token", "sess-1"}}, 200, "[]"},
      {"unknown id token",
       {{"Authorization", "id-9"}, {"X-Session-Token", "sess-1"}},
       401,
       R"({"code":"token_not_valid"})"},
      {"no session", {{"Authorization", "id-1"}}, 401, R"({"code":"SESSION_REQUIRED"})"},
      {"invalidated session",
       {{"Authorization", "id-1"}, {"X-Session-Token", "sess-2"}},
       401,
       R"({"code":"SESSION_INVALID"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = RawDo(cloud->Port(), "GET", "/v1/api/orders/", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, c.wantStatus);
    EXPECT_EQ(res->Body, c.wantBody);
  }
  // The set status applies to session failures. The request below has a known ID token and no
  // session, the same case that answered 401 in the table, and now gets 403.
  cloud->SetStaffSessionFailureStatus(403);
  auto forbidden = RawDo(cloud->Port(), "GET", "/v1/api/orders/", {{"Authorization", "id-1"}});
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->Status, 403);
  // Health stays open.
  auto health = RawDo(cloud->Port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
}

// The checks of a cloud that stands in for the real one (as the demo program
// runs it): each credential where its route needs it, JSON bodies that
// parse, and a bound on their size; every answer is reported with its status.
TEST(FakeCloudTest, AGuardedCloudRefusesWhatTheCloudRefuses) {
  auto cloud = FakeCloud::Start();
  // The cloud is passed twice because one server plays both the cloud and the identity provider.
  // The key is the one the token request in the table carries in its query.
  FakeAccounts accounts(*cloud, *cloud, "web-key");
  // Seeds a known ID token and session directly, so the cases can use them without walking through
  // a sign-in first.
  ASSERT_THAT(accounts.Restore(
                  R"({"id_tokens":{"id-1":"uid-1"},"refresh_tokens":{},"sessions":["sess-1"]})"),
              IsOk());
  // With this guard the cases expect 403 for a missing or unknown session, where
  // StaffSessionChecks, which sets up the checks by hand, sees 401 until it changes the status.
  accounts.GuardStaffRoutes();
  cloud->CheckDeviceTokens(true);
  cloud->CheckBodies(true);
  // Opens one staff prefix to device tokens. The place-order path lies outside it, so the same
  // device token that passes on the incoming-order path is refused there.
  cloud->AcceptDeviceTokensUnder("/v1/api/stores/incoming-orders/");
  cloud->IssueDeviceTokens("dev-1", "dev-token", "dev-refresh");
  // Guards served: the callback appends on the server's handler threads while the test reads on
  // its own.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> served;
  cloud->OnServed([&](const RecordedRequest& r, int status) {
    std::lock_guard lk(mu);
    served.emplace_back(r.Path, status);
  });
  for (const char* path : {"/v1/api/orders/7/place-order/", "/v1/api/viza/heartbeat/",
                           "/v1/api/stores/incoming-orders/7/"}) {
    // Registered for any method, since the table sends both GET and POST to these paths. The
    // routes themselves answer 200, so a refusal in the table comes from the checks in front of
    // them.
    cloud->Respond("*", path, Reply::JSON(200, R"({"ok":true})"));
  }
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers staff = {{"Authorization", "id-1"}, {"X-Session-Token", "sess-1"}};
  const Headers device = {{"Authorization", "VizaBearer dev-token"}};
  // Takes the headers by value and returns the extended copy, so staff and device stay unchanged
  // for the cases that follow.
  auto with = [](Headers h, std::string k, std::string v) {
    h.emplace_back(std::move(k), std::move(v));
    return h;
  };
  struct Case {
    std::string name, method, path;
    Headers headers;
    std::string body;
    int want;
    std::string wantBody;
  };
  // Keep the order: the reports are matched to the cases by index, so the oversized body, which is
  // not reported, has to stay last. Its 9 << 20 is 9437184 bytes, over the bound of 8 MiB
  // (8388608). Malformed JSON with a bogus token expects 400, not 401, which pins that the body is
  // checked before the credentials. The form body is not JSON either, but its Content-Type does
  // not say it is, so it passes that check and fails later for its refresh token.
  const Case cases[] = {
      {"staff route with a session", "POST", "/v1/api/orders/7/place-order/",
       with(staff, "Content-Type", "application/json"), "{}", 200, R"({"ok":true})"},
      {"malformed JSON", "POST", "/v1/api/orders/7/place-order/",
       with(staff, "Content-Type", "application/json"), R"({"cart_items":)", 400,
       R"({"detail":"JSON parse error"})"},
      {"malformed JSON with a bogus token",
       "POST",
       "/v1/api/orders/7/place-order/",
       {{"Authorization", "VizaBearer bogus"}, {"Content-Type", "application/json"}},
       "{",
       400,
       R"({"detail":"JSON parse error"})"},
      {"bogus bearer on a staff route", "POST", "/v1/api/orders/7/place-order/",
       with(device, "Content-Type", "application/json"), "{}", 401,
       R"({"code":"token_not_valid"})"},
      {"no session",
       "GET",
       "/v1/api/orders/7/place-order/",
       {{"Authorization", "id-1"}},
       "",
       403,
       R"({"code":"SESSION_REQUIRED"})"},
      {"unknown session",
       "GET",
       "/v1/api/orders/7/place-order/",
       {{"Authorization", "id-1"}, {"X-Session-Token", "sess-9"}},
       "",
       403,
       R"({"code":"SESSION_INVALID"})"},
      {"a device proof that is no device's", "POST", "/v1/api/orders/7/place-order/",
       with(staff, "X-Viza-Device-Token", "old"), "", 401, R"({"code":"token_not_valid"})"},
      {"a device proof", "POST", "/v1/api/orders/7/place-order/",
       with(staff, "X-Viza-Device-Token", "dev-token"), "", 200, R"({"ok":true})"},
      {"device route", "POST", "/v1/api/viza/heartbeat/", device, "", 200, R"({"ok":true})"},
      {"device route with the staff session", "POST", "/v1/api/viza/heartbeat/", staff, "", 401,
       R"({"code":"token_not_valid"})"},
      {"either credential: device", "GET", "/v1/api/stores/incoming-orders/7/", device, "", 200,
       R"({"ok":true})"},
      {"either credential: staff", "GET", "/v1/api/stores/incoming-orders/7/", staff, "", 200,
       R"({"ok":true})"},
      {"session creation needs only the ID token",
       "POST",
       "/v1/api/auth/sessions/",
       {{"Authorization", "id-1"}},
       "",
       201,
       ""},
      {"sign-in codes need nothing",
       "POST",
       "/v1/public/auth/magic-link/request/",
       {{"Content-Type", "application/json"}},
       R"({"email":"a@example.com"})",
       200,
       R"({"detail":"sent"})"},
      {"a form body is not JSON",
       "POST",
       "/v1/token?key=web-key",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "grant_type=refresh_token&refresh_token=dead",
       400,
       "TOKEN_EXPIRED"},
      {"a body over the bound", "POST", "/v1/api/viza/heartbeat/",
       with(device, "Content-Type", "application/json"), std::string(9 << 20, ' '), 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = RawDo(cloud->Port(), c.method, c.path, c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, c.want) << res->Body;
    // The created session's answer is judged by its status alone; the sign-in test further down
    // reads the token from such a body.
    if (c.want == 201) continue;
    EXPECT_NE(res->Body.find(c.wantBody), std::string::npos) << res->Body;
  }
  std::lock_guard lk(mu);
  // The refused body never reached the server's handler.
  ASSERT_EQ(served.size(), std::size(cases) - 1);
  for (size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Reports carry the path without the query, so the case's path is cut at "?":
    // "/v1/token?key=web-key" becomes "/v1/token". Without a "?" find returns npos, and substr
    // then keeps the whole path.
    EXPECT_EQ(served[i], (std::pair<std::string, int>{
                             cases[i].path.substr(0, cases[i].path.find('?')), cases[i].want}));
  }
}

// A restarted cloud given what the first one saved still knows the tills it
// paired and the staff it signed in.
TEST(FakeCloudTest, SavedDevicesAndSignInsOutliveTheCloud) {
  // Declared outside the block so that the saved texts and the refresh token remain after the
  // first cloud and its accounts are destroyed.
  std::string devices, signIns, refresh;
  {
    auto cloud = FakeCloud::Start();
    FakeAccounts accounts(*cloud, *cloud, "web-key");
    cloud->AddPairingCode("K7Q2", "dev-1", 42, "Front");
    auto pair = RawDo(cloud->Port(), "POST", "/v1/public/viza/pair/", {}, R"({"code":"K7Q2"})");
    ASSERT_TRUE(pair);
    ASSERT_EQ(pair->Status, 200);
    // The text leaves out "refresh_tokens", which Restore accepts: a part that is missing is no
    // error.
    ASSERT_THAT(accounts.Restore(R"({"id_tokens":{"id-1":"uid-1"},"sessions":["sess-1"]})"),
                IsOk());
    devices = cloud->SaveDevices();
    signIns = accounts.Save();
    refresh = cloud->DeviceTokens("dev-1").second;
  }
  auto cloud = FakeCloud::Start();
  FakeAccounts accounts(*cloud, *cloud, "web-key");
  // Both kinds of check are switched on before the requests below. Without them the routes would
  // answer 200 to anyone, and the test would prove nothing about the restored tokens.
  accounts.GuardStaffRoutes();
  cloud->CheckDeviceTokens(true);
  // Valid JSON of the wrong shape is refused with a message that names the devices, and the
  // refusal does not stop the proper restore on the next line.
  EXPECT_THAT(cloud->RestoreDevices("[]"), HasErrorMessage(::testing::HasSubstr("devices")));
  ASSERT_THAT(cloud->RestoreDevices(devices), IsOk());
  ASSERT_THAT(accounts.Restore(signIns), IsOk());
  cloud->Respond("GET", "/v1/api/viza/device/", Reply::JSON(200, "{}"));
  cloud->Respond("GET", "/v1/api/orders/", Reply::JSON(200, "[]"));
  auto [access, saved] = cloud->DeviceTokens("dev-1");
  // The refresh token is compared with the one noted before the first cloud went away, so the
  // restore brought back the same token and did not issue another.
  EXPECT_EQ(saved, refresh);
  auto device = RawDo(cloud->Port(), "GET", "/v1/api/viza/device/",
                      {{"Authorization", "VizaBearer " + access}});
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Status, 200);
  // Refreshing with the saved token shows it still works, and it makes the new cloud issue tokens
  // of its own for the comparison below.
  auto rotated = RawDo(cloud->Port(), "POST", "/v1/public/viza/token/refresh/", {},
                       R"({"device_id":"dev-1","refresh_token":")" + refresh + R"("})");
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->Status, 200);
  // Tokens issued after the restart are new ones, not the saved ones again.
  EXPECT_NE(cloud->DeviceTokens("dev-1").first, access);
  auto staff = RawDo(cloud->Port(), "GET", "/v1/api/orders/",
                     {{"Authorization", "id-1"}, {"X-Session-Token", "sess-1"}});
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->Status, 200);
}

TEST(FakeCloudTest, ScriptedRepliesDelaysAndDrops) {
  auto cloud = FakeCloud::Start();
  Reply slow = Reply::JSON(200, "slow");
  // The test checks that the delayed answer arrives with its body; it does not measure the time
  // taken.
  slow.Delay = 20ms;
  // Each request takes the next reply: 503, then a dropped connection, then the delayed one, then
  // "steady", which repeats from there on.
  cloud->Script("GET", "/v1/flaky/",
                {Reply::JSON(503, "busy"), Reply::Dropped(), slow, Reply::JSON(200, "steady")});

  auto first = RawDo(cloud->Port(), "GET", "/v1/flaky/");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 503);
  // A connection closed without an answer shows up as an empty optional from RawDo, so this
  // request still uses up its place in the script.
  EXPECT_FALSE(RawDo(cloud->Port(), "GET", "/v1/flaky/").has_value());  // dropped
  auto third = RawDo(cloud->Port(), "GET", "/v1/flaky/");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Body, "slow");
  // The first turn takes the fourth reply, the last in the script; the second turn shows that it
  // repeats once the script has run out.
  for (int i = 0; i < 2; ++i) {
    auto later = RawDo(cloud->Port(), "GET", "/v1/flaky/");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->Body, "steady");
  }
  // Five requests: the 503, the dropped one, the slow one and two steady ones. A request whose
  // connection is dropped is recorded like the others.
  EXPECT_EQ(cloud->RequestsTo("GET", "/v1/flaky/").size(), 5u);
}

TEST(FakeCloudTest, DeviceChannelBothWays) {
  auto cloud = FakeCloud::Start();
  // No tokens were issued for dev-9, so the bearer here is only recorded and not compared with
  // anything. The version header is needed in any case, or the upgrade answers 400.
  base::Headers h;
  h.Set("Authorization", "VizaBearer device-token");
  h.Set("X-App-Version", "1.2.3");
  auto conn = base::Dial(base::Background(), cloud->WebSocketURL() + "/ws/viza/dev-9/", h);
  ASSERT_THAT(conn, IsOk());
  // Waits for the server's side of the channel before counting and sending: Dial reports the
  // client's end of the upgrade, while the calls below depend on the channel being registered in
  // the cloud.
  ASSERT_TRUE(cloud->WaitForDevice("dev-9", 5s));
  EXPECT_EQ(cloud->DeviceConnections("dev-9"), 1);
  auto upgrade = cloud->WaitForRequest("GET", "/ws/viza/dev-9/", 5s);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->Header.Get("Authorization"), "VizaBearer device-token");
  EXPECT_EQ(upgrade->Header.Get("X-App-Version"), "1.2.3");

  // Both messages are written before either is taken, so the two reads below show that messages
  // queue in the order sent and that each call takes one.
  ASSERT_THAT((*conn)->WriteText(base::Background(), R"({"type":"job.ack","job_id":"1"})"), IsOk());
  ASSERT_THAT((*conn)->WriteText(base::Background(), R"({"type":"heartbeat"})"), IsOk());
  EXPECT_EQ(cloud->NextDeviceMessage("dev-9", 5s), R"({"type":"job.ack","job_id":"1"})");
  EXPECT_EQ(cloud->NextDeviceMessage("dev-9", 5s), R"({"type":"heartbeat"})");

  ASSERT_THAT(cloud->SendToDevice("dev-9", R"({"type":"voids.changed"})"), IsOk());
  auto got = (*conn)->ReadText(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, R"({"type":"voids.changed"})");

  // The close reaches the client as an error from its next read, carrying the code and the reason,
  // and CloseStatus gets the number back out of that error.
  cloud->CloseDevice("dev-9", 4003, "revoked");
  auto closed = (*conn)->ReadText(base::Background());
  ASSERT_THAT(closed, HasErrorText("websocket closed: status = 4003 reason = \"revoked\""));
  EXPECT_EQ(base::CloseStatus(closed.error()), 4003);
  // Sending to a device without an open channel returns an error at once instead of waiting for
  // one.
  EXPECT_THAT(cloud->SendToDevice("unknown", "x"),
              HasErrorText("fakecloud: device unknown is not connected"));
}

TEST(FakeCloudTest, RefusedDeviceChannel) {
  auto cloud = FakeCloud::Start();
  cloud->RefuseDeviceChannel(401);
  // Dialled without headers on purpose. A missing version header alone would answer 400, so the
  // 401 shows that the set refusal is decided before the upgrade's own requirements.
  auto conn = base::Dial(base::Background(), cloud->WebSocketURL() + "/ws/viza/dev-1/", {});
  ASSERT_THAT(conn, HasErrorText("websocket: server refused the upgrade: status 401"));
  // Asserted first, because the next line dereferences the pointer, which is null when the error
  // is of another kind.
  ASSERT_NE(base::As<base::HandshakeError>(conn.error()), nullptr);
  EXPECT_EQ(base::As<base::HandshakeError>(conn.error())->StatusCode, 401);
}

TEST(FakeCloudTest, APairingCodeReportsItsOneUse) {
  auto cloud = FakeCloud::Start();
  int used = 0;
  // The callback touches nothing but the counter: it runs under the cloud's lock, so a call back
  // into the cloud from here is not allowed.
  cloud->AddPairingCode("K7Q2", "dev-1", 42, "Front", [&] { ++used; });
  // The wrong code does not count, the first K7Q2 pairs and counts, and the second is refused as
  // used, so the counter ends at 1. The loop asserts just that an answer arrived, since two of the
  // three are refusals.
  for (const char* code : {"WRONG", "K7Q2", "K7Q2"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(RawDo(cloud->Port(), "POST", "/v1/public/viza/pair/", {},
                      std::string(R"({"code":")") + code + "\"}"));
  }
  EXPECT_EQ(used, 1);
}

// One server stands for both the cloud and the identity provider, as the
// fake cloud program runs them.
TEST(FakeAccountsTest, CodesReachTheSinkAndAUsersOwnPermissionsComeFirst) {
  auto cloud = FakeCloud::Start();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  // The sink receives each address with its sign-in code, in place of a mail being sent.
  FakeAccounts accounts(*cloud, *cloud, "k", [&](const std::string& to, const std::string& code) {
    std::lock_guard lk(mu);
    sent.emplace_back(to, code);
  });
  for (const char* uid : {"owner", "cashier"}) {
    accounts.AddUser(uid, std::string(uid) + "@example.com", "", R"({"id": 1})");
  }
  // Permissions for store 7 in general, then a set for the owner alone. The owner should get the
  // second, and the cashier, who has none of their own, falls back to the first.
  accounts.SetPermissions("7", R"({"permissions": {"store": []}})");
  accounts.SetUserPermissions("owner", "7", R"({"permissions": {"owner": []}})");

  struct Case {
    std::string uid, want;
  };
  // Each user goes through the whole sign-in, where every answer feeds the next request: the code
  // gives a custom token, that gives an ID token, that opens a session, and ID token and session
  // together read the permissions.
  for (const Case& c : {Case{"owner", R"({"permissions": {"owner": []}})"},
                        Case{"cashier", R"({"permissions": {"store": []}})"}}) {
    SCOPED_TRACE(c.uid);
    const std::string email = c.uid + "@example.com";
    ASSERT_TRUE(RawDo(cloud->Port(), "POST", "/v1/public/auth/magic-link/request/", {},
                      R"({"email":")" + email + "\"}"));
    std::string code;
    {
      // The sink appends while the server handles a request, so sent is read under the same mutex;
      // the block keeps the lock to just these reads.
      std::lock_guard lk(mu);
      ASSERT_FALSE(sent.empty());
      // The last entry is this user's, as the one from the earlier turn is still in the list.
      EXPECT_EQ(sent.back().first, email);
      code = sent.back().second;
    }
    // The code can also be asked for directly, and both ways have to agree.
    EXPECT_EQ(accounts.CodeFor(email), code);
    auto verified = RawDo(cloud->Port(), "POST", "/v1/public/auth/magic-link/verify/", {},
                          R"({"email":")" + email + R"(","code":")" + code + "\"}");
    ASSERT_TRUE(verified);
    ASSERT_EQ(verified->Status, 200) << verified->Body;
    auto custom = nlohmann::json::parse(verified->Body)["custom_token"].get<std::string>();
    // The key in the query is the one the accounts were built with.
    auto signedIn = RawDo(cloud->Port(), "POST", "/v1/accounts:signInWithCustomToken?key=k", {},
                          R"({"token":")" + custom + R"(","returnSecureToken":true})");
    ASSERT_TRUE(signedIn);
    ASSERT_EQ(signedIn->Status, 200) << signedIn->Body;
    auto id = nlohmann::json::parse(signedIn->Body)["idToken"].get<std::string>();
    auto session = RawDo(cloud->Port(), "POST", "/v1/api/auth/sessions/", {{"Authorization", id}});
    ASSERT_TRUE(session);
    auto token = nlohmann::json::parse(session->Body)["session_token"].get<std::string>();
    auto perms = RawDo(cloud->Port(), "GET", "/v1/api/users/permissions/7/",
                       {{"Authorization", id}, {"X-Session-Token", token}});
    ASSERT_TRUE(perms);
    EXPECT_EQ(perms->Status, 200);
    EXPECT_EQ(perms->Body, c.want);
  }
  // One code for each user: verifying and signing in send no further ones.
  EXPECT_EQ(sent.size(), 2u);
}

// A sale the till places is paid: the detail a reprint from the order
// history reads shows it completed, made now, with its payments as posted, and the
// list files it under completed; a saved tab stays a draft.
TEST(FakeOrdersTest, APlacedSaleIsCompletedWithItsPayments) {
  auto cloud = FakeCloud::Start();
  FakeOrders orders(*cloud);
  using json = nlohmann::json;
  auto sale = [](std::string key, json methods) {
    // The extra braces matter. The JSON library makes an object of a brace list when its elements
    // are all pairs that start with a string, and an array otherwise, so the inner list is one
    // cart line and the braces around it make cart_items an array of that line.
    return json{{"cart_items", {{{"product_id", "p-tea"}, {"quantity", "1"}}}},
                {"fulfillment", {{"channel_id", "1"}}},
                {"payment", {{"payment_methods", std::move(methods)}}},
                {"idempotency_key", std::move(key)},
                {"placed_via", "viza"}}
        .dump();
  };
  struct Case {
    std::string name, path, body, status;
    std::vector<std::string> amounts;
  };
  // Each case has its own idempotency key, so each makes an order of its own instead of getting an
  // earlier one back. The tab goes to save-order without tenders and should show no payments.
  const Case cases[] = {
      {"cash",
       "place-order",
       sale("k-1", {{{"payment_method_id", 1}, {"amount", "1500.00"}}}),
       "completed",
       {"1500.00"}},
      {"card",
       "place-order",
       sale("k-2", {{{"payment_method_id", 2}, {"amount", "800.00"}}}),
       "completed",
       {"800.00"}},
      {"cash and card",
       "place-order",
       sale("k-3", {{{"payment_method_id", 1}, {"amount", "500.00"}},
                    {{"payment_method_id", 2}, {"amount", "700.00"}}}),
       "completed",
       {"500.00", "700.00"}},
      {"saved tab", "save-order", sale("k-4", json::array()), "draft", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto placed = RawDo(cloud->Port(), "POST", "/v1/api/orders/s1/" + c.path + "/", {}, c.body);
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->Status, 200) << placed->Body;
    const json answer = json::parse(placed->Body);
    EXPECT_EQ(answer["status"], c.status);

    const std::string id = answer["id"];
    auto detail = RawDo(cloud->Port(), "GET", "/v1/api/orders/s1/order/" + id + "/");
    ASSERT_TRUE(detail);
    const json d = json::parse(detail->Body);
    EXPECT_EQ(d["status"], c.status);
    // Made now, so that a reprint's "sold at" and the day's history are true.
    auto made = base::ParseRFC3339(d["created_at"].get<std::string>());
    ASSERT_THAT(made, IsOk());
    // The absolute difference allows for either sign, and a minute leaves room for a slow run
    // while still ruling out a fixed sample date.
    EXPECT_LT(std::chrono::abs(base::Now() - *made), std::chrono::minutes(1));
    std::vector<std::string> amounts;
    for (const json& p : d["payments"]) {
      EXPECT_EQ(p["status"], "paid");
      amounts.push_back(p["amount"].get<std::string>());
    }
    // Compares the amounts as text and in order, so a split payment has to keep both its tenders
    // in the sequence posted and with their two decimals.
    EXPECT_EQ(amounts, c.amounts);

    auto listed = RawDo(cloud->Port(), "GET", "/v1/api/stores/s1/orders/?status=" + c.status);
    ASSERT_TRUE(listed);
    const json page = json::parse(listed->Body);
    std::vector<std::string> ids;
    for (const json& o : page["results"]) ids.push_back(o["id"].get<std::string>());
    // Looks for the order among the results instead of expecting it alone, since the completed
    // orders of earlier cases are in the same list.
    EXPECT_THAT(ids, ::testing::Contains(id));
  }
  // No case leaves an order pending, so the count is 0. A list that ignored the status filter
  // would return the four orders made above.
  auto pending = RawDo(cloud->Port(), "GET", "/v1/api/stores/s1/orders/?status=pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::parse(pending->Body)["count"], 0);
}

// The till reads whether an order still needs someone from its capabilities,
// so a decision must clear them along with the status.
TEST(FakeIncomingOrdersTest, ADecidedOrderNeedsNoOneAnyMore) {
  auto cloud = FakeCloud::Start();
  FakeIncomingOrders incoming(*cloud);
  using json = nlohmann::json;
  struct Case {
    std::string action, status;
    bool unresolved;
  };
  // Accepting, with or without restocking, and rejecting are decisions. Acknowledging is not: the
  // order keeps its status and still needs someone.
  const Case cases[] = {
      {"accept", "accepted", false},
      {"restock-and-accept", "accepted", false},
      {"reject", "rejected", false},
      {"acknowledge", "pending_acceptance", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string id = "e-" + c.action;
    // Every action gets a fresh entry with an id of its own, such as "e-accept", so a decision in
    // one case cannot settle the order of the next.
    incoming.AddEntry("s1",
                      json{{"id", id},
                           {"status", "pending_acceptance"},
                           {"capabilities",
                            {{"is_unresolved", true}, {"can_accept", true}, {"can_reject", true}}}}
                          .dump());
    const std::string path = "/v1/api/stores/incoming-orders/s1/" + id + "/";
    auto acted = RawDo(cloud->Port(), "POST", path + c.action + "/", {}, "{}");
    ASSERT_TRUE(acted);
    ASSERT_EQ(acted->Status, 200) << acted->Body;
    auto detail = RawDo(cloud->Port(), "GET", path);
    ASSERT_TRUE(detail);
    const json d = json::parse(detail->Body);
    EXPECT_EQ(d["status"], c.status);
    // One expected value serves for the three flags, because a decision clears them together and
    // an acknowledgement leaves them all set.
    EXPECT_EQ(d["capabilities"]["is_unresolved"], c.unresolved);
    EXPECT_EQ(d["capabilities"]["can_accept"], c.unresolved);
    EXPECT_EQ(d["capabilities"]["can_reject"], c.unresolved);
  }
}

// The status an order shows in the list and the detail after voids of each
// kind, with the orders told of completed voids as the demo wires them.
TEST(FakeVoidsTest, ACompletedOrderVoidCancelsTheOrder) {
  auto cloud = FakeCloud::Start();
  FakeOrders orders(*cloud);
  FakeVoids voids(*cloud);
  // Joins the two fakes: the voids report the order's id, and the orders change the status shown
  // in their list and detail.
  voids.OnOrderVoided([&](const std::string& id) { orders.SetStatus(id, "cancelled"); });
  // The four orders get the ids "1" to "4" in the order added, and the paths and expectations
  // below rely on that.
  for (int i = 0; i < 4; ++i) orders.Add("s1", "{}", "pending");
  // A set detail answer follows the status too.
  orders.SetDetail("4", R"({"id":"4","order_number":"ORD-0004","status":"pending"})");
  // An ASSERT that fails in here ends the lambda, not the test, so the steps after it still run
  // and may fail as a consequence.
  auto post = [&](const std::string& path, const std::string& body) {
    auto res = RawDo(cloud->Port(), "POST", path, {}, body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->Status, 200) << res->Body;
  };
  // Reads the status from both the detail and the list. When they agree it returns that one
  // status, otherwise both, such as "cancelled / pending", so that a failure shows which side
  // lagged behind.
  auto statusOf = [&](const std::string& id) {
    auto detail = RawDo(cloud->Port(), "GET", "/v1/api/orders/s1/order/" + id + "/");
    auto list = RawDo(cloud->Port(), "GET", "/v1/api/stores/s1/orders/?limit=50");
    // An ASSERT cannot be used in a lambda that returns a value, so a missing answer becomes a
    // text that equals no expected status.
    if (!detail || !list) return std::string("unanswered");
    std::string inList = "absent";
    const nlohmann::json all = nlohmann::json::parse(list->Body);
    for (const auto& o : all["results"]) {
      if (o["id"] == id) inList = o["status"];
    }
    const std::string inDetail = nlohmann::json::parse(detail->Body).value("status", "");
    return inDetail == inList ? inDetail : inDetail + " / " + inList;
  };

  post("/v1/api/orders/s1/1/actions/void/", R"({"reason_code":"wrong_items"})");
  // The void of order 1 was made with the initial setting and is expected to cancel at once. From
  // here on new voids wait for approval, so v2, v3 and v4 start undecided.
  voids.SetNewStatus("pending_approval");
  post("/v1/api/orders/s1/2/actions/void/", R"({"reason_code":"wrong_items"})");
  post("/v1/api/orders/s1/3/actions/void/", R"({"reason_code":"wrong_items"})");
  post("/v1/api/orders/s1/tab-voids/", R"({"client_ref":"tab-1"})");
  // A void that awaits approval must leave the order alone; it is checked here because the
  // approval on the next line changes it.
  EXPECT_EQ(statusOf("2"), "pending");
  post("/v1/api/orders/s1/voids/v2/approve/", "{}");
  post("/v1/api/orders/s1/voids/v3/reject/", "{}");
  voids.SetStatus("v4", "completed");  // the tab's: no order to cancel
  // A void put in directly, already approved but not completed, for the order whose detail was set
  // by hand. Completing it has to cancel that order like the others.
  const std::string v5 = "{\"id\":\"v5\",\"order_id\":\"4\",\"status\":\"approved\"}";
  voids.Put(v5);
  voids.SetStatus("v5", "completed");

  // Orders 1, 2 and 4 had a completed void. The void of order 3 was rejected, so it stays pending.
  const std::pair<std::string, std::string> want[] = {
      {"1", "cancelled"}, {"2", "cancelled"}, {"3", "pending"}, {"4", "cancelled"}};
  for (const auto& [id, status] : want) {
    SCOPED_TRACE(id);
    EXPECT_EQ(statusOf(id), status);
  }
}

// The cloud's own figures of a shift: the float, the cash sales since it
// opened and the safe drops give what the drawer should hold, and the count
// at the close its variance.
TEST(FakeTillTest, ShiftFiguresFollowTheDrawerAndOutliveTheCloud) {
  using json = nlohmann::json;
  std::string saved;
  {
    auto cloud = FakeCloud::Start();
    FakeTill till(*cloud);
    till.SetRegisters("7", R"([{"id":"reg-1","register_number":"3"}])");
    // Gives sales only for store 7 and a non-empty opening time. The figure of 3200.00 below
    // therefore also proves that the till passed both: otherwise it would be 200.00.
    till.SetCashSales([](const std::string& store, const std::string& since) {
      return store == "7" && !since.empty() ? 3000.0 : 0.0;
    });
    // Returns the status and the parsed body, or 0 when there was no answer. The parse is told not
    // to throw, so a body that is not JSON gives a discarded value and the status can still be
    // checked.
    auto post = [&](const std::string& path, const json& body) {
      auto res = RawDo(cloud->Port(), "POST", path, {}, body.dump());
      return res ? std::pair{res->Status, json::parse(res->Body, nullptr, false)}
                 : std::pair{0, json()};
    };
    auto [opened, shift] = post("/v1/api/cash-shifts/7/",
                                {{"cash_register_id", "reg-1"}, {"opening_float", "200.00"}});
    ASSERT_EQ(opened, 201);
    // Float plus cash sales: 200 + 3000 = 3200, with no drops yet.
    EXPECT_EQ(shift["expected_cash"], "3200.00");
    EXPECT_EQ(shift["cash_register"]["register_number"], "3");
    const std::string id = shift["id"];
    EXPECT_EQ(post("/v1/api/cash-shifts/7/", {{"cash_register_id", "reg-1"}}).first, 400)
        << "a second open shift on the register";
    // Cash moved to the safe leaves the drawer, so the expected sum read back below falls to 3200
    // - 1000 = 2200.
    ASSERT_EQ(post("/v1/api/safe-drops/7/", {{"cash_shift_id", id}, {"amount", "1000.00"}}).first,
              201);
    auto mine = RawDo(cloud->Port(), "GET", "/v1/api/cash-shifts/7/my-shifts/");
    ASSERT_TRUE(mine);
    const json listed = json::parse(mine->Body)["results"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "OPEN");
    EXPECT_EQ(listed[0]["expected_cash"], "2200.00");
    EXPECT_EQ(listed[0]["total_safe_drops"], "1000.00");

    // The count is set against the expected 2200.00: 2150 - 2200 = -50, a shortage.
    auto [closed, done] = post("/v1/api/cash-shifts/7/" + id + "/close/", {{"total", "2150.00"}});
    ASSERT_EQ(closed, 200);
    EXPECT_EQ(done["status"], "CLOSED");
    EXPECT_EQ(done["actual_cash"], "2150.00");
    EXPECT_EQ(done["variance"], "-50.00");
    EXPECT_EQ(done["variance_status"], "SHORT");
    EXPECT_FALSE(done["closed_at"].get<std::string>().empty());
    saved = till.Save();
  }
  auto cloud = FakeCloud::Start();
  FakeTill till(*cloud);
  ASSERT_THAT(till.Restore(saved), IsOk());
  auto mine = RawDo(cloud->Port(), "GET", "/v1/api/cash-shifts/7/my-shifts/");
  ASSERT_TRUE(mine);
  const json listed = json::parse(mine->Body)["results"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["variance_status"], "SHORT");
  // The register can be opened again because its restored shift is closed; while one was open the
  // same request answered 400.
  auto next = RawDo(cloud->Port(), "POST", "/v1/api/cash-shifts/7/", {},
                    R"({"cash_register_id":"reg-1","opening_float":"0.00"})");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Status, 201);
  // A new shift must not reuse the id of a restored one, so the numbering has to go on from what
  // was saved.
  EXPECT_NE(json::parse(next->Body)["id"], listed[0]["id"]);
}

// With the store's catalogue, an order is priced as the cloud prices it:
// named lines with their prices and options, the tax inside the total, and
// named tenders; the numbering goes on after a restart.
TEST(FakeOrdersTest, APricedOrderNamesItsLinesTaxAndTendersAndKeepsItsNumber) {
  using json = nlohmann::json;
  // Three ways a line gets its price: from the catalogue plus an option, from the item_price sent
  // with an open-price product, and from the catalogue for a fractional quantity.
  const std::string sale = json{
      {"cart_items",
       {{{"product_id", "p-latte"},
         {"quantity", "2"},
         {"options", {{{"option_id", "size-l"}, {"quantity", "1"}}}}},
        {{"product_id", "p-open"}, {"quantity", "1"}, {"item_price", "500.00"}},
        {{"product_id", "p-beans"}, {"quantity", "0.5"}}}},
      {"payment",
       {{"discount_amount", "430.00"},
        {"payment_methods",
         {{{"payment_method_id", 1}, {"amount", "4000.00"}},
          {{"payment_method_id", 2}, {"amount", "2020.00"}}}}}},
      {"idempotency_key",
       "k-1"}}.dump();
  std::string saved;
  {
    auto cloud = FakeCloud::Start();
    FakeOrders orders(*cloud);
    // The first text lists the products; the second maps a product's id to its option groups, and
    // each group to its options with their extra prices.
    orders.SetCatalog(
        R"([{"id":"p-latte","name":"Caffè Latte","price":"2200.00"},)"
        R"({"id":"p-open","name":"Open Price Item","price":"0.00"},)"
        R"({"id":"p-beans","name":"Loose Beans per kg","price":"1500.00"}])",
        R"({"p-latte":{"size":{"name":"Size","options":[{"id":"size-l","name":"Large","price":"600.00"}]}}})");
    orders.SetTax(7.5, "VAT", true);
    orders.SetPaymentMethods(R"([{"id":1,"name":"Cash"},{"id":2,"name":"Card"}])");
    // An earlier order takes the first number, which is why the sale below is ORD-0002 and is read
    // back under id 2.
    orders.Add("7", R"({"cart_items":[{"product_id":"p-open","quantity":"1"}]})", "completed");
    auto placed = RawDo(cloud->Port(), "POST", "/v1/api/orders/7/place-order/", {}, sale);
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->Status, 200) << placed->Body;
    const json answer = json::parse(placed->Body);
    // 2 × (2200 + 600) + 500 + 0.5 × 1500 − 430 = 6420, of which 7.5/107.5 is tax.
    EXPECT_EQ(answer["total_price"], "6420.00");
    // 6420 × 7.5 / 107.5 is about 447.907, rounded to two decimals.
    EXPECT_EQ(answer["tax_total"], "447.91");
    EXPECT_EQ(answer["tax_inclusive_total"], "447.91");
    EXPECT_EQ(
        answer["tax_lines"],
        (json::array({{{"label", "VAT"}, {"tax_amount", "447.91"}, {"is_inclusive", true}}})));
    EXPECT_EQ(answer["order_number"], "ORD-0002");

    auto detail = RawDo(cloud->Port(), "GET", "/v1/api/orders/7/order/2/");
    ASSERT_TRUE(detail);
    const json d = json::parse(detail->Body);
    std::vector<std::string> lines, methods;
    // Each line becomes one text of name, unit price and subtotal. The latte's unit price leaves
    // the option out while its subtotal has it in: 2200.00, but 2 × (2200 + 600) = 5600.00.
    for (const json& item : d["cart"]["items"]) {
      lines.push_back(item["product"]["name"].get<std::string>() + " " +
                      item["item_price"].get<std::string>() + " " +
                      item["subtotal"].get<std::string>());
    }
    for (const json& p : d["payments"]) methods.push_back(p["payment_method"]["name"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"Caffè Latte 2200.00 5600.00",
                                               "Open Price Item 500.00 500.00",
                                               "Loose Beans per kg 1500.00 750.00"}));
    EXPECT_EQ(d["cart"]["items"][0]["options"][0]["name_snapshot"], "Large");
    EXPECT_EQ(d["cart"]["items"][0]["options"][0]["group_name_snapshot"], "Size");
    EXPECT_EQ(methods, (std::vector<std::string>{"Cash", "Card"}));
    EXPECT_EQ(d["discount_amount"], "430.00");

    // The refused sale must not use up a number either: the next one placed after the restart is
    // still ORD-0003.
    auto empty = RawDo(cloud->Port(), "POST", "/v1/api/orders/7/place-order/", {},
                       R"({"cart_items":[],"idempotency_key":"k-2"})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Status, 400) << "a sale without lines";
    saved = orders.Save();
  }
  auto cloud = FakeCloud::Start();
  FakeOrders orders(*cloud);
  // A saved order has to sit where its id says. Here id 5 is the first and only entry, so the text
  // is refused.
  EXPECT_THAT(orders.Restore(R"({"orders":[{"id":"5"}]})"),
              HasErrorMessage(::testing::HasSubstr("out of place")));
  ASSERT_THAT(orders.Restore(saved), IsOk());
  // Sends the very same body, with the same idempotency key. The answer is the old order, so the
  // keys have to be part of what was saved.
  auto again = RawDo(cloud->Port(), "POST", "/v1/api/orders/7/place-order/", {}, sale);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->Body)["order_number"], "ORD-0002") << "the same key, the same order";
  // Carries no key and so makes a new order, the third after the two restored.
  auto next = RawDo(cloud->Port(), "POST", "/v1/api/orders/7/place-order/", {},
                    R"({"cart_items":[{"product_id":"p-open","quantity":"1"}]})");
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(next->Body)["order_number"], "ORD-0003");
}

// A coupon's discount comes from the lines sent with it, as the cloud works
// it out: a share of their total, or a fixed amount that never passes it.
TEST(FakePaymentsTest, CouponsDiscountTheLinesSent) {
  auto cloud = FakeCloud::Start();
  FakePayments payments(*cloud);
  // The last two arguments are the percentage and the fixed amount; each coupon here sets one and
  // leaves the other at 0.
  payments.AddCoupon("WELCOME10", "Welcome", 10, 0);
  payments.AddCoupon("BRISKO500", "500 off", 0, 500);
  using json = nlohmann::json;
  auto lines = [](std::string price, std::string qty) {
    return json::array({{{"product_id", "p-1"}, {"quantity", qty}, {"item_price", price}}});
  };
  struct Case {
    std::string name, code;
    json items;
    int status;
    std::string discount;  // "" for an invalid code
  };
  // Ten percent of 3 × 1250 is 375. The fixed 500 fits within 1250, but is cut to 300 when the
  // lines come to no more than that. An unknown code is still a 200 whose body says it is not
  // valid, while a request without lines is refused with 400.
  const Case cases[] = {
      {"percentage", "WELCOME10", lines("1250.00", "3"), 200, "375.00"},
      {"fixed", "BRISKO500", lines("1250.00", "1"), 200, "500.00"},
      {"fixed, never more than the lines", "BRISKO500", lines("300.00", "1"), 200, "300.00"},
      {"unknown code", "NOPE", lines("1250.00", "1"), 200, ""},
      {"no lines", "WELCOME10", json::array(), 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = RawDo(cloud->Port(), "POST", "/v1/api/deals/7/validate-coupon/", {},
                     json{{"coupon_code", c.code}, {"items", c.items}}.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->Status, c.status) << res->Body;
    if (c.status != 200) continue;
    const json answer = json::parse(res->Body);
    EXPECT_EQ(answer["valid"], !c.discount.empty());
    if (c.discount.empty()) {
      // An invalid code has to come with a message; value() reads a missing field as empty, which
      // fails here instead of throwing.
      EXPECT_FALSE(answer.value("error", "").empty());
    } else {
      EXPECT_EQ(answer["discount_amount"], c.discount);
    }
  }
}

// A scan checkout asks for its draft order's price, and the order it makes
// once paid is told with that draft, so its detail can name what was sold.
TEST(FakePosPayTest, ASessionIsPricedFromItsDraftAndPaidWithIt) {
  auto cloud = FakeCloud::Start();
  FakePosPay pay(*cloud);
  using json = nlohmann::json;
  // Receives the draft as JSON text and returns minor units. Two cart lines give a price; for the
  // other draft it returns 0, which means no price, and the session falls back to the set amount
  // of 2500.
  pay.SetMintPricing([](const std::string& draft) {
    return json::parse(draft)["cart_items"].size() == 2 ? int64_t{410000} : int64_t{0};
  });
  std::mutex mu;
  std::string paidDraft;
  // Of the three arguments just the draft is kept, under the mutex, since the call comes while the
  // server handles the payment.
  pay.OnOrderPaid([&](const std::string&, const std::string&, const std::string& draft) {
    std::lock_guard lk(mu);
    paidDraft = draft;
  });
  const std::string base = "/v1/api/pos-pay/store/7";
  struct Case {
    std::string name;
    json draft;
    int64_t amount;
  };
  const Case cases[] = {
      {"priced", {{"cart_items", {{{"product_id", "a"}}, {{"product_id", "b"}}}}}, 410000},
      {"no price: the set amount", {{"cart_items", json::array()}}, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto minted = RawDo(cloud->Port(), "POST", base + "/mint/", {},
                        json{{"request_key", c.name}, {"draft", c.draft}}.dump());
    ASSERT_TRUE(minted);
    ASSERT_EQ(minted->Status, 200) << minted->Body;
    const json session = json::parse(minted->Body);
    EXPECT_EQ(session["amount_minor"], c.amount);
    // Nothing has been collected yet, so the remainder equals the full amount.
    EXPECT_EQ(session["remainder_minor"], c.amount);
    // Collects the whole amount at once, which completes the session and sets off the paid
    // callback. The request key is prefixed so that it differs from the one the session was minted
    // with.
    auto paid = RawDo(cloud->Port(), "POST",
                      base + "/sessions/" + session["id"].get<std::string>() + "/collect/", {},
                      json{{"amount_minor", c.amount}, {"request_key", "pay-" + c.name}}.dump());
    ASSERT_TRUE(paid);
    ASSERT_EQ(paid->Status, 200) << paid->Body;
    std::lock_guard lk(mu);
    // Compares parsed values, not text, so spacing and the order of keys in the stored draft do
    // not matter.
    EXPECT_EQ(json::parse(paidDraft), c.draft);
  }
}

}  // namespace
}  // namespace viza::testing::fakecloud::fakecloud_test
