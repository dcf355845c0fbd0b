/*
 * Takes a staff member from a one-time code to a cloud session and keeps that session alive.
 * VerifyCode trades the code for a custom token, that for Firebase tokens, and then tries to mint
 * a session; CreateSession later ties the chosen user and store to it. The tokens are held both in
 * the shared AuthState and in the API client, so changes must reach both. The client calls back
 * through hooks to refresh, re-mint or revoke, and a context with a session scope may change only
 * that session. mu_ guards the last identifier and the refresh URL, while refreshMu_ lets one
 * refresh run at a time.
 */
#include "internal/modules/auth/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/net/http_client.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/auth_store.h"

namespace viza::auth {

namespace {

constexpr const char* kSessionsPath = "/v1/api/auth/sessions/";
constexpr const char* kCurrentSessionPath = "/v1/api/auth/sessions/current/";

nlohmann::ordered_json sessionCreatePayload() {
  return {{"app", "dedoz"}, {"device_name", "Brisko Viza"}, {"device_type", "desktop"}};
}

// Whether the context carries a staff-session scope: a scope never matches
// an empty session token, no scope always matches.
bool isScoped(const base::Context& ctx) {
  return !connect::UserSessionContextMatches(ctx, "", "", "");
}

// A missing user or store is compared as an empty id. The fields come by reference, so call this
// inside the state's Read or Mutate, where they cannot change during the comparison.
bool scopeMatches(const base::Context& ctx, const AuthState::Fields& f) {
  return connect::UserSessionContextMatches(ctx, f.sessionToken, f.user ? f.user->ID : "",
                                            f.store ? f.store->ID : "");
}

// The first 200 bytes, marked when cut.
std::string cutBody(std::string_view body) {
  if (body.size() <= 200) return std::string(body);
  return std::string(body.substr(0, 200)) + "…";
}

// A text member that may come as a string or a number.
std::string flexText(const base::JSONValue& obj, std::string_view key) {
  const base::JSONValue* v = obj.Find(key);
  if (v == nullptr) return "";
  // A member that is absent or cannot be turned into text reads as empty, so callers test for
  // empty instead of for a type.
  return base::FlexString(*v).value_or("");
}

// Parses a body whose root must be an object. When the root is something else, *out already holds
// the parsed value, so go by the status and not by the content.
base::Status decodeStrict(std::string_view body, base::JSONValue* out) {
  BASE_ASSIGN_OR_RETURN(*out, base::ParseJSONValue(body));
  if (!out->IsObject()) return base::Error("json: cannot unmarshal into an object");
  return {};
}

}  // namespace

// Turns a lifetime in seconds into a point in time counted from now: "3600" gives one hour ahead.
// Text that does not parse, zero and negative numbers also give one hour, so a missing lifetime
// does not make a new token look expired.
base::Time parseFirebaseExpiry(std::string_view text) {
  auto n = base::ParseInt(text);
  if (n.ok() && *n > 0) return base::Now() + std::chrono::seconds(*n);
  return base::Now() + std::chrono::hours(1);
}

// Takes the user id from the "sub" claim in the token's middle part. The other two parts are
// counted but not decoded.
base::Result<std::string> extractUIDFromJWT(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty parts are kept: "a..b" counts as three parts with an empty payload, which passes the
  // count and fails later as JSON. A token without dots is one part.
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return base::Error(fmt::format("invalid JWT: expected 3 parts, got {}", parts.size()));
  }
  // base64url without padding, turned into the standard alphabet with it.
  std::string_view payload = parts[1];
  std::string std64;
  std64.reserve(payload.size() + 3);
  for (char c : payload) {
    // These belong to the standard alphabet or to padding. They must be refused before the
    // translation below, after which a '+' sent as such would look the same as a translated '-'.
    if (c == '+' || c == '/' || c == '=') {
      return base::Wrap(base::Error("illegal base64url character"), "decode payload");
    }
    std64.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Four characters carry three bytes, and a single one left over holds only six bits, so no
  // padding can complete it. Otherwise a length of 6 gets two '=' and a length of 7 gets one.
  if (std64.size() % 4 == 1)
    return base::Wrap(base::Error("illegal base64 data"), "decode payload");
  while (std64.size() % 4 != 0) std64.push_back('=');
  auto decoded = base::Base64Decode(std64, {.canonical = false});
  if (!decoded.ok()) return base::Wrap(decoded.error(), "decode payload");
  auto claims = base::ParseJSONValue(*decoded);
  if (!claims.ok()) return base::Wrap(claims.error(), "unmarshal claims");
  if (!claims->IsObject())
    return base::Wrap(base::Error("claims are not an object"), "unmarshal claims");
  const base::JSONValue* sub = claims->Find("sub");
  // A null passes this type check and is left to the emptiness test below; a number or an object
  // is an error of its own.
  if (sub != nullptr && !sub->IsString() && !sub->IsNull()) {
    return base::Wrap(base::Error("\"sub\" is not text"), "unmarshal claims");
  }
  if (sub == nullptr || sub->Text().empty()) return base::Error("JWT missing 'sub' claim");
  return sub->Text();
}

// Empty URLs in the options select the default endpoints, and a null HTTP client is replaced by
// one made here, so http_ is set for every later call.
Service::Service(std::shared_ptr<connect::APIClient> client, std::shared_ptr<AuthState> state,
                 std::shared_ptr<RecentEmailsRepo> recentEmails, std::shared_ptr<events::Bus> bus,
                 base::Logger logger, std::string firebaseAPIKey, ServiceOptions options)
    : client_(std::move(client)),
      state_(std::move(state)),
      recentEmails_(std::move(recentEmails)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      firebaseAPIKey_(std::move(firebaseAPIKey)),
      identityToolkitURL_(options.identityToolkitURL.empty() ? kDefaultIdentityToolkitURL
                                                             : options.identityToolkitURL),
      idpTimeout_(options.identityProviderTimeout),
      http_(std::move(options.http)),
      secureTokenURL_(options.secureTokenURL.empty() ? kDefaultSecureTokenURL
                                                     : options.secureTokenURL) {
  // No whole-request limit of its own: each call gets a deadline instead.
  if (!http_) http_ = std::make_shared<base::HttpClient>(base::HttpClientOptions{});
}

Service::~Service() = default;

// Takes mu_ because RefreshFirebaseToken reads the URL under it. An empty URL restores the
// default.
void Service::SetSecureTokenURL(std::string url) {
  std::lock_guard lock(mu_);
  secureTokenURL_ = url.empty() ? kDefaultSecureTokenURL : std::move(url);
}

LoginIdentifier Service::LastIdentifier() const {
  std::lock_guard lock(mu_);
  return lastIdentifier_;
}

// Works without a bus, and drops a failed publish so that an event cannot change the outcome of
// the sign-in step that raised it.
void Service::publish(const base::Context& ctx, const events::Topic<void>& topic) {
  if (!bus_) return;
  // A full queue is logged and counted by the bus.
  if (base::Status st = bus_->Publish(ctx, topic); !st.ok()) return;
}

base::Status Service::RequestCode(const base::Context& ctx, const LoginIdentifier& id) {
  logger_.Info("requesting magic code", {{"channel", id.Kind}});
  {
    // Remembered before the request, so it stays set even when sending fails. CreateSession and
    // RecreateSession later use it to fill in a missing address or number. The block ends before
    // the network call, so LastIdentifier does not wait for it.
    std::lock_guard lock(mu_);
    lastIdentifier_ = id;
  }
  // Any kind other than phone takes the e-mail path.
  if (id.Kind == kLoginPhone) {
    return client_->PostPublic(ctx, "/v1/public/auth/magic-link/request-sms/",
                               nlohmann::ordered_json{{"phone_number", id.Value}});
  }
  return client_->PostPublic(ctx, "/v1/public/auth/magic-link/request/",
                             nlohmann::ordered_json{{"email", id.Value}, {"platform", "viza"}});
}

// Only a refused code or a failed token exchange makes this fail. Once the Firebase tokens are
// stored, trouble with the session or the recent address is logged and the result is still
// success.
base::Status Service::VerifyCode(const base::Context& ctx, const LoginIdentifier& id,
                                 std::string_view code) {
  logger_.Info("verifying magic code", {{"channel", id.Kind}});
  base::JSONValue answer;
  base::Status st;
  if (id.Kind == kLoginPhone) {
    st = client_->PostPublic(ctx, "/v1/public/auth/magic-link/verify-sms/",
                             nlohmann::ordered_json{{"phone_number", id.Value}, {"code", code}},
                             &answer);
  } else {
    st = client_->PostPublic(ctx, "/v1/public/auth/magic-link/verify/",
                             nlohmann::ordered_json{{"email", id.Value}, {"code", code}}, &answer);
  }
  if (!st.ok()) return base::Wrap(st.error(), "verify code");
  std::string customToken = flexText(answer, "custom_token");

  auto ex = exchangeCustomToken(ctx, customToken);
  if (!ex.ok()) return base::Wrap(ex.error(), "exchange firebase token");

  // Must come before EnsureSession, which refuses to work while the state has no Firebase token.
  state_->SetFirebaseSession(ex->idToken, ex->refreshToken, ex->expiresAt);
  state_->SetFirebaseUID(ex->uid);
  client_->SetUserTokenWithExpiry(ex->idToken, ex->expiresAt);

  // A failure here can be made good later: CreateSession mints a session itself when the state has
  // no session token.
  if (base::Status es = EnsureSession(ctx); !es.ok()) {
    logger_.Warn("failed to create session after verify; relying on reactive re-mint",
                 {{"error", es.error()}});
  }
  // Reached only after the code was accepted, so mistyped or unverified addresses are not
  // suggested later. Phone numbers are not kept.
  if (id.Kind == kLoginEmail && recentEmails_) {
    if (base::Status ts = recentEmails_->Touch(ctx, id.Value); !ts.ok()) {
      logger_.Warn("failed to save recent email", {{"error", ts.error()}});
    }
  }
  return {};
}

// Posts the custom token to the identity provider and builds the whole result locally; nothing is
// stored here, so a failure at any step leaves the state and the client as they were.
base::Result<Service::Exchanged> Service::exchangeCustomToken(const base::Context& ctx,
                                                              std::string_view customToken) {
  if (firebaseAPIKey_.empty()) return base::Error(kFirebaseKeyMissing);
  std::string body;
  // dump throws when a string is not valid UTF-8; the exception becomes an ordinary error status
  // here.
  try {
    body = nlohmann::ordered_json{{"token", customToken}, {"returnSecureToken", true}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Wrap(base::Error(e.what()), "marshal request");
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = identityToolkitURL_ +
            "/v1/accounts:signInWithCustomToken?key=" + base::QueryEscape(firebaseAPIKey_);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  // The deadline sits on a context derived from the caller's, so whichever ends first stops the
  // request. cancel runs on success and failure alike, before the result is looked at.
  auto [dctx, cancel] = base::WithTimeout(ctx, idpTimeout_);
  auto res = http_->Do(dctx, req);
  cancel();
  if (!res.ok()) return base::Wrap(res.error(), "http request");
  if (res->status != 200) {
    return base::Error(fmt::format("firebase auth error (status {}): {}", res->status, res->body));
  }
  base::JSONValue answer;
  if (base::Status st = decodeStrict(res->body, &answer); !st.ok()) {
    return base::Wrap(st.error(), "unmarshal response");
  }
  Exchanged out;
  out.idToken = flexText(answer, "idToken");
  out.refreshToken = flexText(answer, "refreshToken");
  // Only the ID token is required. An empty refresh token is let through, and the next refresh
  // that is due then ends the session with kNoRefreshToken.
  if (out.idToken.empty()) return base::Error("firebase returned empty ID token");
  auto uid = extractUIDFromJWT(out.idToken);
  if (!uid.ok()) return base::Wrap(uid.error(), "extract uid from token");
  out.uid = std::move(uid).value();
  out.expiresAt = parseFirebaseExpiry(flexText(answer, "expiresIn"));
  // Logs whether a refresh token came, not its text.
  logger_.Info("firebase custom token exchanged for ID token",
               {{"uid", out.uid},
                {"expires_at", base::FormatRFC3339(out.expiresAt)},
                {"has_refresh_token", !out.refreshToken.empty()}});
  return out;
}

// Asks the cloud for a session and returns its token without storing it. Each caller installs the
// token itself, since a first sign-in, a store choice and a scoped re-mint differ in what else
// must change.
base::Result<std::string> Service::postSession(const base::Context& ctx) {
  base::JSONValue answer;
  BASE_TRY(client_->Post(ctx, kSessionsPath, sessionCreatePayload(), &answer));
  std::string token = flexText(answer, "session_token");
  // A session without a token cannot be used; do not report it as made.
  if (token.empty()) return base::Error("the cloud returned no session token");
  return token;
}

// Makes a session only when the state has none, so calling it again costs nothing. It sets just
// the token; the user and store follow in CreateSession.
base::Status Service::EnsureSession(const base::Context& ctx) {
  if (!state_->SessionToken().empty()) return {};
  if (state_->FirebaseToken().empty()) {
    return base::Error("no firebase token — cannot create session");
  }
  auto token = postSession(ctx);
  if (!token.ok()) return base::Wrap(token.error(), "create session");
  // The client gets the token first, so whoever sees a session token in the state can already send
  // requests with it.
  client_->SetSessionToken(*token);
  state_->SetSessionToken(*token);
  logger_.Info("talvo session created after verify");
  return {};
}

// Completes the sign-in with the chosen store. It normally reuses the token that VerifyCode
// obtained through EnsureSession, and asks the cloud for one only if that attempt failed.
base::Status Service::CreateSession(const base::Context& ctx, std::string storeID,
                                    std::string storeName, std::string currency, UserInfo user,
                                    std::vector<std::string> organizationIDs) {
  if (state_->FirebaseToken().empty()) return base::Error("no firebase token — verify code first");
  logger_.Info("creating session", {{"store_id", storeID}});
  std::string token = state_->SessionToken();
  if (token.empty()) {
    auto made = postSession(ctx);
    if (!made.ok()) return base::Wrap(made.error(), "create session");
    token = std::move(made).value();
    client_->SetSessionToken(token);
  }
  // Only the first organization id is kept, or an empty one when the list is empty. The id and
  // name are moved away here, so the code below must read them from store.
  StoreInfo store{std::move(storeID), std::move(storeName), std::move(currency),
                  organizationIDs.empty() ? "" : organizationIDs.front()};
  LoginIdentifier last = LastIdentifier();
  // Fills a blank field only from an identifier of the same kind. Someone who signed in by phone
  // and has no number on record gets the number they typed; a number on record is kept.
  if (user.Email.empty() && last.Kind == kLoginEmail) user.Email = last.Value;
  if (user.PhoneNumber.empty() && last.Kind == kLoginPhone) user.PhoneNumber = last.Value;
  // The state is set before the event goes out, so a subscriber that looks at the state finds the
  // new user and store.
  state_->SetSession(token, user, store);
  if (bus_) {
    UserLoggedInPayload p;
    p.Email = user.Email;
    p.PhoneNumber = user.PhoneNumber;
    p.StoreID = store.ID;
    if (base::Status st = bus_->Publish(ctx, kTopicUserLoggedIn, std::move(p)); !st.ok()) {
      // Logged and counted by the bus.
    }
  }
  logger_.Info("user authenticated", {{"channel", last.Kind}, {"store_id", store.ID}});
  return {};
}

// Does nothing when nobody is signed in, so a second call sends no second event.
void Service::SignOut(const base::Context& ctx) {
  if (!state_->IsAuthenticated()) return;
  logger_.Info("signing out user");
  // The delete has to go out while the client still holds the tokens that are cleared below. A
  // failure is only logged, so signing out also works without a connection.
  if (base::Status st = client_->Delete(ctx, kCurrentSessionPath); !st.ok()) {
    logger_.Warn("failed to delete session on server", {{"error", st.error()}});
  }
  client_->ClearUserToken();
  state_->Clear();
  publish(ctx, kTopicUserLoggedOut);
}

// ---------------------------------------------------------------------------
// Upkeep

base::Result<std::string> Service::scopedRefreshToken(const base::Context& ctx) {
  // The scope test and the copy happen inside one Read, so the token returned belongs to the very
  // session that matched. Two separate reads could straddle a change of staff member.
  std::string token;
  bool match = false;
  state_->Read([&](const AuthState::Fields& f) {
    match = scopeMatches(ctx, f);
    if (match) token = f.firebaseRefreshToken;
  });
  if (!match) return base::Error(kSessionChangedBefore);
  return token;
}

// Applies a change only if the session named by ctx is still the current one. A scope mismatch and
// a change that returns false both end as kSessionChangedDuring. The changes passed in ask the
// client first and touch the fields only once it agrees, so a refusal leaves both sides alone.
// They must work on f and not call state_, whose lock is already held.
base::Status Service::commitScopedAuth(const base::Context& ctx,
                                       const std::function<bool(AuthState::Fields&)>& change) {
  // The change runs under the state's write lock and calls into the client:
  // state first, client second.
  bool applied = state_->Mutate([&](AuthState::Fields& f) {
    if (!scopeMatches(ctx, f)) return false;
    return change(f);
  });
  if (!applied) return base::Error(kSessionChangedDuring);
  return {};
}

// Drops the tokens on this device without telling the cloud. Both events follow the clearing, so
// listeners to either one find the session gone.
void Service::revokeSessionLocally(const base::Context& ctx, std::string_view reason) {
  logger_.Warn("revoking dedoz session locally", {{"reason", reason}});
  if (isScoped(ctx)) {
    base::Status st = commitScopedAuth(ctx, [&](AuthState::Fields& f) {
      if (!client_->ClearUserTokenForSession(ctx)) return false;
      ClearFields(f);
      return true;
    });
    // Another staff session is current now: leave it alone.
    if (!st.ok()) return;
  } else {
    client_->ClearUserToken();
    state_->Clear();
  }
  publish(ctx, kTopicSessionRevoked);
  publish(ctx, kTopicUserLoggedOut);
}

// The cloud has already ended the session, so no delete is sent as in SignOut. The client and the
// state are cleared before the two events.
void Service::HandleSessionRevoked(const base::Context& ctx) {
  logger_.Warn("session revoked by server");
  client_->ClearUserToken();
  state_->Clear();
  publish(ctx, kTopicSessionRevoked);
  publish(ctx, kTopicUserLoggedOut);
}

// Trades the refresh token for a new ID token and installs it in the state and the client. Without
// a scope it acts on whatever session is current; with one it fails if that session is replaced
// before or during the request.
base::Status Service::RefreshFirebaseToken(const base::Context& ctx) {
  std::lock_guard refreshLock(refreshMu_);
  // Tested after taking refreshMu_: a caller that waited for another's refresh finds the token
  // fresh and returns without a request of its own. A forced refresh skips this test.
  if (!connect::IsForcedRefresh(ctx) && !state_->IsFirebaseTokenExpiring(kRefreshMargin)) {
    return {};
  }
  const bool scoped = isScoped(ctx);
  std::string refreshToken;
  if (scoped) {
    refreshToken = BASE_TRY(scopedRefreshToken(ctx));
  } else {
    refreshToken = state_->FirebaseRefreshToken();
  }
  // Without a refresh token the ID token cannot be renewed, so the session is ended here. A
  // missing API key, tested next, returns an error and leaves the session in place.
  if (refreshToken.empty()) {
    logger_.Warn("firebase refresh token unavailable — cannot refresh");
    revokeSessionLocally(ctx, "no_refresh_token");
    return base::Error(kNoRefreshToken);
  }
  if (firebaseAPIKey_.empty()) return base::Error(kFirebaseKeyMissing);

  base::HttpRequest req;
  req.method = "POST";
  {
    // The URL is copied under the lock, which is released before the network call so that
    // SetSecureTokenURL does not wait for it.
    std::lock_guard lock(mu_);
    req.url = secureTokenURL_ + "?key=" + base::QueryEscape(firebaseAPIKey_);
  }
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = base::EncodeForm({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
  auto [dctx, cancel] = base::WithTimeout(ctx, idpTimeout_);
  auto res = http_->Do(dctx, req);
  cancel();
  // A failed connection or a passed deadline says nothing about the token, so the session is kept
  // and a later call can try again.
  if (!res.ok()) return base::Wrap(res.error(), "firebase refresh http");

  // These two statuses are taken as a final refusal and sign the staff member out. Any other
  // status, such as 503, only returns an error and keeps the session.
  if (res->status == 400 || res->status == 401) {
    logger_.Warn("firebase refresh rejected — session revoked",
                 {{"status", res->status}, {"body", cutBody(res->body)}});
    revokeSessionLocally(ctx, "refresh_rejected");
    return base::Error(fmt::format("firebase refresh rejected (status {})", res->status));
  }
  if (res->status != 200) {
    return base::Error(
        fmt::format("firebase refresh unexpected status {}: {}", res->status, cutBody(res->body)));
  }
  base::JSONValue answer;
  if (base::Status st = decodeStrict(res->body, &answer); !st.ok()) {
    return base::Wrap(st.error(), "unmarshal refresh response");
  }
  // This endpoint names its members with underscores, unlike the idToken, refreshToken and
  // expiresIn read in exchangeCustomToken.
  std::string idToken = flexText(answer, "id_token");
  if (idToken.empty()) return base::Error("firebase refresh returned empty id_token");
  const base::Time expiresAt = parseFirebaseExpiry(flexText(answer, "expires_in"));
  std::string rotated = flexText(answer, "refresh_token");
  const bool didRotate = !rotated.empty();
  // An answer without a refresh token means the old one stays in use. Storing the empty text
  // instead would make the next refresh revoke the session. didRotate is taken beforehand because
  // rotated is moved from here.
  std::string keep = didRotate ? std::move(rotated) : refreshToken;

  // The staff member may have changed while the request ran, so the scope is tested again at the
  // commit. The two tokens and the expiry change together under one lock.
  if (scoped) {
    return commitScopedAuth(ctx, [&](AuthState::Fields& f) {
      if (!client_->SetUserTokenForSession(ctx, idToken, expiresAt)) return false;
      f.firebaseToken = idToken;
      f.firebaseRefreshToken = keep;
      f.firebaseTokenExpiresAt = expiresAt;
      return true;
    });
  }
  state_->SetFirebaseSession(idToken, keep, expiresAt);
  client_->SetUserTokenWithExpiry(idToken, expiresAt);
  logger_.Info("firebase token refreshed", {{"expires_at", base::FormatRFC3339(expiresAt)},
                                            {"rotated_refresh_token", didRotate}});
  return {};
}

// Replaces a session token the cloud no longer accepts, using the Firebase token still in the
// state. The old token stays in place until a new one has arrived.
base::Status Service::RecreateSession(const base::Context& ctx) {
  if (state_->FirebaseToken().empty()) {
    return base::Error("no firebase token — cannot recreate session");
  }
  std::optional<StoreInfo> store = state_->Store();
  logger_.Info("re-minting talvo session", {{"store_id", store ? store->ID : ""}});
  auto made = postSession(ctx);
  if (!made.ok()) return base::Wrap(made.error(), "recreate session");
  const std::string token = std::move(made).value();

  // Only the session token is replaced; the user, store and Firebase fields of the matching
  // session stay as they are.
  if (isScoped(ctx)) {
    return commitScopedAuth(ctx, [&](AuthState::Fields& f) {
      if (!client_->SetSessionTokenForSession(ctx, token)) return false;
      f.sessionToken = token;
      return true;
    });
  }
  client_->SetSessionToken(token);
  // With a store, SetSession needs a user as well. If the state has none, one is built from the
  // last identifier with just the address or the number filled in.
  if (store) {
    std::optional<UserInfo> user = state_->User();
    if (!user) {
      LoginIdentifier last = LastIdentifier();
      user = UserInfo{};
      if (last.Kind == kLoginEmail) user->Email = last.Value;
      if (last.Kind == kLoginPhone) user->PhoneNumber = last.Value;
    }
    state_->SetSession(token, *user, *store);
  } else {
    // No store has been chosen yet, so only the token is set, as in EnsureSession.
    state_->SetSessionToken(token);
  }
  logger_.Info("talvo session re-minted", {{"store_id", store ? store->ID : ""}});
  return {};
}

// Lets the client call the service for upkeep. The service holds a shared pointer to its client,
// so a strong capture here could keep both alive for good; the weak one breaks that cycle. Each
// hook locks the pointer for the length of its call, so the service cannot be destroyed in the
// middle of it.
void InstallClientHooks(connect::APIClient& client, const std::shared_ptr<Service>& service) {
  std::weak_ptr<Service> weak = service;
  client.SetRefreshUserTokenFn([weak](const base::Context& c) -> base::Status {
    auto s = weak.lock();
    if (!s) return base::Error("sign-in service stopped");
    return s->RefreshFirebaseToken(c);
  });
  client.SetRecreateSessionFn([weak](const base::Context& c) -> base::Status {
    auto s = weak.lock();
    if (!s) return base::Error("sign-in service stopped");
    return s->RecreateSession(c);
  });
  // This hook has no status to return, so once the service is gone the notice is simply dropped.
  client.SetOnSessionRevokedFn([weak](const base::Context& c) {
    if (auto s = weak.lock()) s->HandleSessionRevoked(c);
  });
}

// ---------------------------------------------------------------------------

std::string FriendlyMagicCodeError(const base::Status& err, std::string_view context) {
  // Success gives empty text, which a caller can take as nothing to show.
  if (err.ok()) return "";
  return FriendlyMagicCodeError(err.error(), context);
}

// Picks the text in three steps: the cloud's error code, then the HTTP status, then the step the
// caller names in context. An earlier step wins, so "invalid_code" gives its own text whatever the
// status. An API error that matches neither, such as a 404 with an unknown code, gets the same
// context text as a lost connection.
std::string FriendlyMagicCodeError(const base::Error& err, std::string_view context) {
  if (const connect::APIError* api = connect::AsAPIError(err)) {
    // The code is lowered first, so the names compared below must be written in lower case.
    const std::string code = base::ToLowerASCII(api->Code());
    if (code == "invalid_code") {
      return "That code is incorrect or has expired. Request a new code and try again.";
    }
    if (code == "sms_send_failed" || code == "email_send_failed") {
      return "We couldn't send the code. Please try again in a moment.";
    }
    if (code == "rate_limit_exceeded") return "Too many attempts. Wait a minute, then try again.";
    if (code == "max_attempts_exceeded") {
      return "Too many incorrect attempts. Request a new code to continue.";
    }
    if (code == "sms_country_unsupported") {
      return "We can't send SMS codes to this country yet. Use email instead.";
    }
    const int status = api->StatusCode;
    // The same status means different things by step: while verifying, the code was refused;
    // otherwise the address or number was.
    if (status == 400) {
      return context == "verify"
                 ? "That code couldn't be verified. Request a new code and try again."
                 : "We couldn't send a code with those details. Check them and try again.";
    }
    if (status == 401 || status == 403) {
      return "Your sign-in could not be completed. Request a new code and try again.";
    }
    if (status == 429) return "Too many attempts. Wait a minute, then try again.";
    if (status >= 500) return "Brisko is temporarily unavailable. Please try again in a moment.";
  }
  // From here on the text depends only on context, and a context not listed falls through to the
  // general sentence at the end.
  if (context == "request") {
    return "Couldn't send the code: signing in needs the store's internet connection, and "
           "Brisko can't be reached from this till right now. Tools mode still works without "
           "signing in (printing, labels, printers, the scale), and sales already taken offline "
           "stay on this till and are sent once the connection is back and someone signs in.";
  }
  if (context == "verify") {
    return "Couldn't verify the code. Check this device's internet connection and try again.";
  }
  if (context == "session") {
    return "Couldn't finish signing you in. Check this device's internet connection and try "
           "again.";
  }
  if (context == "store_load") {
    return "Couldn't load your stores. Check this device's internet connection and try again.";
  }
  return "Something went wrong. Please try again.";
}

}  // namespace viza::auth
