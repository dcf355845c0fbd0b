/*
 * Drives the staff sign-in service through the cloud fixture, where one fake server stands for the
 * cloud and another for the identity provider, and checks the requests they received, the shared
 * state left behind and the published events. The sign-in tests follow one path: a code request,
 * its verification, the custom-token exchange, the cloud session, then CreateSession with a store,
 * which is the step that makes the state authenticated. Later steps read what earlier ones stored,
 * so the order of calls within a test matters. The tables at the end call the expiry, JWT and
 * staff-message functions directly, without the fixture.
 */
#include "internal/modules/auth/service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/modules/auth/cloud_fixture_test.h"
#include "internal/modules/connect/api_error.h"

namespace viza::auth::service_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::fakecloud::Reply;
using namespace std::chrono_literals;

// Parses a recorded body so that a comparison ignores key order and spacing. A body that isn't
// JSON throws, which fails the calling test.
nlohmann::json Body(const testing::fakecloud::RecordedRequest& r) {
  return nlohmann::json::parse(r.Body);
}

class ServiceTest : public CloudTest {};

// Walks the whole e-mail path and checks the state after each stage: untouched by the code
// request, holding tokens, UID and session after verification, and authenticated once
// CreateSession has chosen a store.
TEST_F(ServiceTest, EmailSignInEndToEnd) {
  ASSERT_THAT(service_->RequestCode(ctx_, Ada()), IsOk());
  auto req = cloud_->RequestsTo("POST", "/v1/public/auth/magic-link/request/");
  ASSERT_EQ(req.size(), 1u);
  // Compared as text, so this pins key order and spacing as well as the values.
  EXPECT_EQ(req[0].Body, R"({"email":"ada@example.com","platform":"viza"})");
  EXPECT_FALSE(req[0].Header.Has("Authorization")) << "code requests carry no credential";
  EXPECT_FALSE(state_->IsAuthenticated()) << "a code request leaves the state untouched";
  EXPECT_EQ(state_->FirebaseToken(), "");

  auto code = accounts_.CodeFor("ada@example.com");
  ASSERT_TRUE(code);
  ASSERT_THAT(service_->VerifyCode(ctx_, Ada(), *code), IsOk());
  auto verify = cloud_->RequestsTo("POST", "/v1/public/auth/magic-link/verify/");
  ASSERT_EQ(verify.size(), 1u);
  // Compared as parsed JSON: key order is free, but an extra or missing field still fails.
  EXPECT_EQ(Body(verify[0]), (nlohmann::json{{"email", "ada@example.com"}, {"code", *code}}));

  auto exchange = idp_->RequestsTo("POST", "/v1/accounts:signInWithCustomToken");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].QueryValue("key"), kAPIKey);
  EXPECT_EQ(exchange[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Body(exchange[0])["returnSecureToken"], true);

  // Exactly one ID token was issued, so index 0 below is the one this exchange returned.
  ASSERT_EQ(accounts_.IssuedIDTokens().size(), 1u);
  const std::string idToken = accounts_.IssuedIDTokens()[0];
  EXPECT_EQ(state_->FirebaseToken(), idToken);
  EXPECT_EQ(state_->FirebaseRefreshToken(), accounts_.IssuedRefreshTokens()[0]);
  EXPECT_EQ(state_->FirebaseUID(), "uid-1");
  // Leaves a minute of slack below a full hour for the time that passes between the exchange and
  // this check.
  EXPECT_GT(state_->FirebaseTokenExpiresAt(), base::Now() + 59min);

  auto sessions = cloud_->RequestsTo("POST", "/v1/api/auth/sessions/");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Body,
            R"({"app":"dedoz","device_name":"Brisko Viza","device_type":"desktop"})");
  EXPECT_EQ(sessions[0].Header.Get("Authorization"), idToken) << "the ID token, no scheme word";
  ASSERT_EQ(accounts_.LiveSessions().size(), 1u);
  EXPECT_EQ(state_->SessionToken(), accounts_.LiveSessions()[0]);
  EXPECT_FALSE(state_->IsAuthenticated()) << "signed in only after a store is chosen";
  auto recent = recent_->All(ctx_);
  ASSERT_THAT(recent, IsOk());
  EXPECT_THAT(*recent, ElementsAre("ada@example.com"));

  // Looks the user up by the UID taken from the ID token, and depends on the session made at
  // verification, whose token must appear in the request's header.
  auto user = FetchUserByUID(ctx_, *client_, state_->FirebaseUID());
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->ID, "17");
  ASSERT_EQ(user->Stores.size(), 2u);
  auto lookup = cloud_->RequestsTo("GET", "/v1/api/users/uid-1/uid/");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0].Header.Get("X-Session-Token"), state_->SessionToken());

  // The user is passed with an empty e-mail and two organisation ids on purpose: the e-mail must
  // be filled from the identifier used for the code, and of "7" and "8" just "7" may reach the
  // store.
  ASSERT_THAT(
      service_->CreateSession(
          ctx_, "42", "Alpha", "NGN",
          UserInfo{user->ID, "", "", user->FirstName, user->LastName, "cashier"}, {"7", "8"}),
      IsOk());
  EXPECT_TRUE(state_->IsAuthenticated());
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/auth/sessions/").size(), 1u)
      << "the session made at verification is reused";
  EXPECT_EQ(state_->Store(), (StoreInfo{"42", "Alpha", "NGN", "7"}));
  EXPECT_EQ(state_->User()->Email, "ada@example.com") << "filled from the code request";
  // Waits for the event before reading its payload; the assertion also guarantees that LoggedIn()
  // has an element 0.
  ASSERT_THAT(recorder_->WaitFor(1), ElementsAre("dedoz.user.logged_in"));
  EXPECT_EQ(recorder_->LoggedIn()[0], (UserLoggedInPayload{"", "ada@example.com", "", "42", ""}));
}

// The kind of identifier picks the endpoints and the body's field name, so a phone sign-in must
// leave the e-mail paths unused.
TEST_F(ServiceTest, PhoneUsesTheTextMessagePaths) {
  LoginIdentifier phone{kLoginPhone, "+2348031234567"};
  Verify(phone);
  auto req = cloud_->RequestsTo("POST", "/v1/public/auth/magic-link/request-sms/");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Body, R"({"phone_number":"+2348031234567"})");
  auto verify = cloud_->RequestsTo("POST", "/v1/public/auth/magic-link/verify-sms/");
  ASSERT_EQ(verify.size(), 1u);
  // Two fields in all: the phone number and the code.
  EXPECT_EQ(Body(verify[0]).size(), 2u);
  EXPECT_EQ(Body(verify[0])["phone_number"], "+2348031234567");
  EXPECT_THAT(cloud_->RequestsTo("POST", "/v1/public/auth/magic-link/request/"), IsEmpty());
  auto recent = recent_->All(ctx_);
  ASSERT_THAT(recent, IsOk());
  EXPECT_THAT(*recent, IsEmpty()) << "only e-mails are remembered";

  // With just an id given, the phone number comes from the last identifier, the e-mail stays empty
  // because that identifier was a phone, and the omitted organisation list gives an empty
  // organisation id.
  ASSERT_THAT(service_->CreateSession(ctx_, "42", "Alpha", "NGN", UserInfo{.ID = "17"}), IsOk());
  EXPECT_EQ(state_->User()->PhoneNumber, "+2348031234567");
  EXPECT_EQ(state_->User()->Email, "");
  EXPECT_EQ(state_->Store()->OrganizationID, "");
}

// A failed session creation is treated differently by the two callers. VerifyCode logs it and
// still succeeds, keeping the Firebase tokens, while CreateSession returns it and leaves the state
// unauthenticated. Because the tokens survive, a later CreateSession can make the missing session
// without a new code.
TEST_F(ServiceTest, VerifySucceedsWhenSessionCreationFails) {
  accounts_.FailSessionCreation(500);
  Verify(Ada());
  EXPECT_EQ(state_->SessionToken(), "");
  EXPECT_EQ(state_->FirebaseUID(), "uid-1");
  // The log entry is found by its exact text, so rewording the message in the service breaks this
  // check.
  EXPECT_EQ(log_.Named("failed to create session after verify; relying on reactive re-mint").size(),
            1u);

  accounts_.FailSessionCreation(503);
  auto failed = service_->CreateSession(ctx_, "42", "Alpha", "NGN", UserInfo{.ID = "17"});
  EXPECT_THAT(failed, HasErrorMessage(::testing::StartsWith("create session: ")));
  EXPECT_FALSE(state_->IsAuthenticated());
  EXPECT_EQ(state_->FirebaseUID(), "uid-1") << "the verified tokens are kept for a retry";

  // Zero turns the forced failure off again, so the same call now goes through.
  accounts_.FailSessionCreation(0);
  ASSERT_THAT(service_->CreateSession(ctx_, "42", "Alpha", "NGN", UserInfo{.ID = "17"}), IsOk());
  EXPECT_TRUE(state_->IsAuthenticated());
  ASSERT_EQ(accounts_.LiveSessions().size(), 1u);
  EXPECT_EQ(state_->SessionToken(), accounts_.LiveSessions()[0]);
  // The client sends the new session.
  accounts_.SetPermissions("42", R"({"permissions": {}})");
  ASSERT_THAT(StaffGet(), IsOk());
}

// Encodes a JWT segment: standard Base64 with the "=" padding stripped and "+" and "/" replaced by
// "-" and "_". For example "{}" encodes to "e30=" and comes back as "e30".
std::string B64URL(std::string_view s) {
  std::string b = base::Base64Encode(s);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

// The exchanged token is checked before anything is stored, so a reply that is refused, malformed
// or lacks a usable UID must leave both the ID token and the UID empty.
TEST_F(ServiceTest, ExchangeFailuresLeaveTheStateAlone) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  };
  // The payload is valid and has a "sub", so the missing third part is the sole reason for
  // refusal.
  const std::string twoParts = "aaa." + B64URL(R"({"sub":"x"})");
  // The expected texts are complete, wrapping prefixes included, and so show which step failed.
  // The empty ID token comes with a refresh token, to prove that the latter alone isn't enough.
  const Case cases[] = {
      {"refused", Reply::JSON(400, R"({"error":"INVALID_CUSTOM_TOKEN"})"),
       R"(exchange firebase token: firebase auth error (status 400): {"error":"INVALID_CUSTOM_TOKEN"})"},
      {"two parts", Reply::JSON(200, nlohmann::json{{"idToken", twoParts}}.dump()),
       "exchange firebase token: extract uid from token: invalid JWT: expected 3 parts, got 2"},
      {"empty ID token", Reply::JSON(200, R"({"idToken":"","refreshToken":"r"})"),
       "exchange firebase token: firebase returned empty ID token"},
      {"no sub", Reply::JSON(200, nlohmann::json{{"idToken", "h." + B64URL("{}") + ".s"}}.dump()),
       "exchange firebase token: extract uid from token: JWT missing 'sub' claim"},
      {"not JSON", Reply::Text(200, "<html>"),
       "exchange firebase token: unmarshal response: parse json: invalid character '<' looking "
       "for beginning of value"},
  };
  // Each round requests its own code, so no case depends on a code that an earlier round has
  // already used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_->Respond("POST", "/v1/accounts:signInWithCustomToken", c.reply);
    ASSERT_THAT(service_->RequestCode(ctx_, Ada()), IsOk());
    auto st = service_->VerifyCode(ctx_, Ada(), *accounts_.CodeFor("ada@example.com"));
    EXPECT_THAT(st, HasErrorText(c.text));
    EXPECT_EQ(state_->FirebaseToken(), "");
    EXPECT_EQ(state_->FirebaseUID(), "");
  }
}

// Requesting a code needs no Firebase key, because that call goes to the cloud. The missing key
// shows up at the exchange, before any request reaches the identity provider.
TEST_F(ServiceTest, MissingKeyFailsAtVerification) {
  service_ = MakeService("");
  ASSERT_THAT(service_->RequestCode(ctx_, Ada()), IsOk());
  auto st = service_->VerifyCode(ctx_, Ada(), *accounts_.CodeFor("ada@example.com"));
  // The sentinel must stay recognisable beneath the "exchange firebase token: " prefix that the
  // next check expects.
  EXPECT_THAT(st, ErrorIs(kFirebaseKeyMissing));
  EXPECT_THAT(st, HasErrorText("exchange firebase token: firebase API key not configured"));
  EXPECT_THAT(idp_->Requests(), IsEmpty());
}

// The cloud's API error must survive the "verify code: " wrapping, since the staff message is
// chosen from it.
TEST_F(ServiceTest, WrongCodeIsTheCloudsRefusal) {
  ASSERT_THAT(service_->RequestCode(ctx_, Ada()), IsOk());
  auto st = service_->VerifyCode(ctx_, Ada(), "000000");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st, HasErrorMessage(::testing::StartsWith("verify code: ")));
  ASSERT_NE(connect::AsAPIError(st.error()), nullptr);
  EXPECT_EQ(FriendlyMagicCodeError(st, "verify"),
            "That code is incorrect or has expired. Request a new code and try again.");
}

// An id holding "/" or "?" must not add path segments or a query. Here "/" becomes %2F and "?"
// becomes %3F, so the whole id stays between "users/" and "/uid/" and the raw query is empty.
TEST_F(ServiceTest, UserLookupKeepsTheIDInOneSegment) {
  Verify(Ada());
  auto user = FetchUserByUID(ctx_, *client_, "x/../../admin?all=1");
  EXPECT_THAT(user, HasErrorMessage(::testing::StartsWith("fetch user by uid: ")));
  EXPECT_EQ(cloud_->Requests().back().Path, "/v1/api/users/x%2F..%2F..%2Fadmin%3Fall=1/uid/");
  EXPECT_EQ(cloud_->Requests().back().RawQuery, "");
  EXPECT_THAT(FetchUserByUID(ctx_, *client_, ""), HasErrorText("firebase UID is empty"));
  // A 200 status isn't enough: a body that can't be read as a user must fail with the same prefix
  // as a refused request.
  cloud_->Respond("GET", "/v1/api/users/uid-1/uid/", Reply::Text(200, "<html>"));
  EXPECT_THAT(FetchUserByUID(ctx_, *client_, "uid-1"),
              HasErrorMessage(::testing::StartsWith("fetch user by uid: ")));
}

// SignOut acts on an authenticated state. After verification alone it does nothing, even though
// tokens and a session exist; once a store is chosen it deletes the cloud session, clears the
// state and makes the client drop its staff credentials.
TEST_F(ServiceTest, SignOut) {
  Verify(Ada());
  service_->SignOut(ctx_);
  EXPECT_THAT(cloud_->RequestsTo("DELETE", "/v1/api/auth/sessions/current/"), IsEmpty())
      << "not signed in yet: nothing is sent";
  EXPECT_NE(state_->FirebaseToken(), "");

  ASSERT_THAT(service_->CreateSession(ctx_, "42", "Alpha", "NGN", UserInfo{.ID = "17"}), IsOk());
  // Copied before signing out, to compare with the session the cloud was asked to delete.
  const std::string session = state_->SessionToken();
  service_->SignOut(ctx_);
  EXPECT_THAT(accounts_.DeletedSessions(), ElementsAre(session));
  EXPECT_FALSE(state_->IsAuthenticated());
  EXPECT_EQ(state_->FirebaseToken(), "");
  EXPECT_THAT(StaffGet(), ErrorIs(connect::kNoUserSessionToken)) << "the client forgot the staff";
  // The exact list also proves that the first, ineffective SignOut published nothing.
  EXPECT_THAT(recorder_->WaitFor(2), ElementsAre("dedoz.user.logged_in", "dedoz.user.logged_out"));
}

// The text must be a positive whole number from end to end: "12.5" gives the one-hour fallback,
// not 12 seconds, and so do zero, negative and empty input.
TEST(ExpiryTest, WholePositiveSecondsElseOneHour) {
  struct Case {
    const char* in;
    std::chrono::seconds want;
  };
  const Case cases[] = {{"0", 1h},    {"-5", 1h},    {"abc", 1h},  {"", 1h},
                        {"12.5", 1h}, {"120", 2min}, {"3600", 1h}, {"1", 1s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The function reads the clock itself, so its result is bracketed by two readings: for "120"
    // it must lie between before plus 120 s and after plus 120 s.
    const base::Time before = base::Now();
    const base::Time got = parseFirebaseExpiry(c.in);
    const base::Time after = base::Now();
    EXPECT_GE(got, before + c.want);
    EXPECT_LE(got, after + c.want);
  }
}

// A case has one of three outcomes: want gives the expected subject, text the exact error, and
// both null mean that any failure will do.
TEST(JWTTest, SubjectOfThePayload) {
  struct Case {
    std::string token;
    const char* want;  // null: fails with text
    const char* text;
  };
  // Empty text counts as one part, an empty signature is accepted, and a payload followed by "="
  // signs is refused. A "sub" that is empty is reported as missing, while a numeric one fails
  // without a pinned text.
  const Case cases[] = {
      {"h." + B64URL(R"({"sub":"uid-9","n":1})") + ".sig", "uid-9", nullptr},
      {"h." + B64URL(R"({"sub":"ü?>"})") + ".", "ü?>", nullptr},  // "-" and "_" in base64url
      {"a.b", nullptr, "invalid JWT: expected 3 parts, got 2"},
      {"a.b.c.d", nullptr, "invalid JWT: expected 3 parts, got 4"},
      {"", nullptr, "invalid JWT: expected 3 parts, got 1"},
      {"h." + B64URL(R"({"sub":"x"})") + "==.s", nullptr, nullptr},
      {"h.@@@.s", nullptr, nullptr},
      {"h." + B64URL("not json") + ".s", nullptr, nullptr},
      {"h." + B64URL(R"({"sub":""})") + ".s", nullptr, "JWT missing 'sub' claim"},
      {"h." + B64URL(R"({"sub":5})") + ".s", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = extractUIDFromJWT(c.token);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else if (c.text) {
      EXPECT_THAT(got, HasErrorText(c.text));
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
  // Tells apart two failures the table leaves open: a payload that isn't base64url, and one that
  // decodes but isn't JSON.
  EXPECT_THAT(extractUIDFromJWT("h.@@@.s"),
              HasErrorMessage(::testing::StartsWith("decode payload: ")));
  EXPECT_THAT(extractUIDFromJWT("h." + B64URL("nope") + ".s"),
              HasErrorMessage(::testing::StartsWith("unmarshal claims: ")));
}

TEST(FriendlyMagicCodeErrorTest, Table) {
  // Builds an API error wrapped once, as VerifyCode returns it, so the function has to look
  // beneath the wrapping for the status and code.
  auto api = [](int status, std::string body) {
    return base::Wrap(connect::MakeAPIError({status, std::move(body), "http://x/", "POST"}),
                      "verify code");
  };
  struct Case {
    base::Status err;
    const char* context;
    const char* want;
  };
  // The rows show the order of precedence. A known code in the body wins over status and context,
  // whatever its letter case: "invalid_code" gives the wrong-code sentence even for "request".
  // Otherwise the status decides, so a 503 with an HTML body still reads as temporarily
  // unavailable. A status without a sentence of its own, such as 404, and errors that aren't API
  // errors fall through to the sentence for the context, and an unknown context gets the general
  // one.
  const Case cases[] = {
      {base::OkStatus(), "verify", ""},
      {api(400, R"({"code":"invalid_code"})"), "request",
       "That code is incorrect or has expired. Request a new code and try again."},
      {api(400, R"({"code":"INVALID_CODE"})"), "verify",
       "That code is incorrect or has expired. Request a new code and try again."},
      {api(502, R"({"code":"sms_send_failed"})"), "request",
       "We couldn't send the code. Please try again in a moment."},
      {api(502, R"({"code":"email_send_failed"})"), "request",
       "We couldn't send the code. Please try again in a moment."},
      {api(429, R"({"code":"rate_limit_exceeded"})"), "request",
       "Too many attempts. Wait a minute, then try again."},
      {api(400, R"({"code":"max_attempts_exceeded"})"), "verify",
       "Too many incorrect attempts. Request a new code to continue."},
      {api(400, R"({"code":"sms_country_unsupported"})"), "request",
       "We can't send SMS codes to this country yet. Use email instead."},
      {api(400, R"({"code":"other"})"), "verify",
       "That code couldn't be verified. Request a new code and try again."},
      {api(400, "{}"), "request",
       "We couldn't send a code with those details. Check them and try again."},
      {api(400, "{}"), "session",
       "We couldn't send a code with those details. Check them and try again."},
      {api(401, "{}"), "verify",
       "Your sign-in could not be completed. Request a new code and try again."},
      {api(403, "{}"), "store_load",
       "Your sign-in could not be completed. Request a new code and try again."},
      {api(429, "{}"), "verify", "Too many attempts. Wait a minute, then try again."},
      {api(500, "{}"), "request",
       "Brisko is temporarily unavailable. Please try again in a moment."},
      {api(503, "<html>"), "session",
       "Brisko is temporarily unavailable. Please try again in a moment."},
      {api(404, "{}"), "verify",
       "Couldn't verify the code. Check this device's internet connection and try again."},
      {base::Error("http request: connection refused"), "request",
       "Couldn't send the code: signing in needs the store's internet connection, and "
       "Brisko can't be reached from this till right now. Tools mode still works without "
       "signing in (printing, labels, printers, the scale), and sales already taken offline "
       "stay on this till and are sent once the connection is back and someone signs in."},
      {base::Error("timeout"), "session",
       "Couldn't finish signing you in. Check this device's internet connection and try again."},
      {base::Error("timeout"), "store_load",
       "Couldn't load your stores. Check this device's internet connection and try again."},
      {base::Error("timeout"), "other", "Something went wrong. Please try again."},
  };
  for (const Case& c : cases) {
    // Success has no error to take a message from, so the trace names that row "ok".
    SCOPED_TRACE(fmt::format("{} / {}", c.err.ok() ? "ok" : c.err.error().Message(), c.context));
    EXPECT_EQ(FriendlyMagicCodeError(c.err, c.context), c.want);
  }
}

}  // namespace
}  // namespace viza::auth::service_test
