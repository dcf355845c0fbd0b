/*
 * Plays the sign-in side of a cloud on two fake HTTP servers. A code requested for an e-mail or
 * phone is exchanged for a custom token, that for an ID token and a refresh token at the identity
 * server, and the ID token for a session that the other staff routes need. The constructor
 * registers the handlers, which share one State with the public methods. Tests use those methods
 * to add users, force failures and see what was issued.
 */
#include "internal/testing/fakecloud/accounts.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/net/http_server.h"

namespace viza::testing::fakecloud {

// Shared by the handlers and FakeAccounts. mu guards everything except apiKey and onSent, which
// are set before the first handler is registered and not changed afterwards.
struct FakeAccounts::State {
  std::string apiKey;
  CodeSink onSent;
  mutable std::mutex mu;
  struct User {
    std::string uid;
    std::string record;
  };
  std::map<std::string, User> byIdentifier;    // e-mail or phone -> user
  std::map<std::string, std::string> records;  // uid -> record
  std::map<std::string, std::string> permissions;
  std::map<std::pair<std::string, std::string>, std::string> userPermissions;  // (uid, store)
  std::map<std::string, std::string> idTokenUIDs;
  std::map<std::string, std::string> codes;          // identifier -> code
  std::map<std::string, std::string> customTokens;   // custom token -> uid
  std::map<std::string, std::string> refreshTokens;  // live refresh token -> uid
  // Only ever grows: an ID token stays accepted here, whatever lifetime was announced for it.
  std::set<std::string> idTokens;
  std::vector<std::string> issuedID;
  std::vector<std::string> issuedRefresh;
  std::set<std::string> sessions;
  std::vector<std::string> deleted;
  // Sent as a JSON string, in the replies to both sign-in and refresh.
  std::string lifetime = "3600";
  bool rotate = true;
  int sessionFailure = 0;
  // One counter for codes, custom tokens, ID tokens, refresh tokens and sessions, so no two of
  // them carry the same number.
  int serial = 0;

  // The caller must hold mu. Returns the refusal, or nothing when the request may pass. The
  // Authorization header must be the bare ID token, as it is compared whole. An unknown token
  // gives 401 before the session is looked at; a missing or dead session gives 403 with a code of
  // its own.
  std::optional<Reply> refuse(const RecordedRequest& r, bool needSession) const {
    if (!idTokens.contains(r.Header.Get("Authorization"))) {
      return Reply::JSON(401, R"({"code":"token_not_valid"})");
    }
    if (!needSession) return std::nullopt;
    std::string session = r.Header.Get("X-Session-Token");
    if (session.empty()) return Reply::JSON(403, R"({"code":"SESSION_REQUIRED"})");
    if (!sessions.contains(session)) return Reply::JSON(403, R"({"code":"SESSION_INVALID"})");
    return std::nullopt;
  }

  // The caller must hold mu, as for issueID below. With serial at 6, user u1 gets "refresh-u1-7".
  std::string issueRefresh(const std::string& uid) {
    std::string t = "refresh-" + uid + "-" + std::to_string(++serial);
    refreshTokens[t] = uid;
    issuedRefresh.push_back(t);
    return t;
  }
  // Fills idTokens and idTokenUIDs together: refuse checks the set, and the permissions route
  // looks up the user in the map.
  std::string issueID(const std::string& uid) {
    std::string t = MakeIDToken(uid, ++serial);
    idTokens.insert(t);
    idTokenUIDs[t] = uid;
    issuedID.push_back(t);
    return t;
  }
};

namespace {

// Gives "" for a missing key, a value that is not a string, or a body that did not parse, so
// handlers need no separate check for bad JSON.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The URL alphabet of base64 without padding, as JWTs use it: the bytes FB FF encode to "+/8=" and
// come out as "-_8".
std::string base64URL(std::string_view data) {
  std::string s = base::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Reply refusedCode() {
  return Reply::JSON(400, R"({"code":"invalid_code","message":"That code is not valid"})");
}

}  // namespace

// Has the three-part shape of a JWT but no real signature. The serial in the payload keeps two
// tokens for the same user apart.
std::string FakeAccounts::MakeIDToken(std::string_view uid, int serial) {
  nlohmann::json payload = {{"sub", uid}, {"n", serial}};
  return base64URL(R"({"alg":"none","typ":"JWT"})") + "." + base64URL(payload.dump()) + ".sig";
}

FakeAccounts::FakeAccounts(FakeCloud& cloud, FakeCloud& idp, std::string apiKey, CodeSink onSent)
    : cloud_(cloud), idp_(idp), state_(std::make_shared<State>()) {
  state_->apiKey = std::move(apiKey);
  state_->onSent = std::move(onSent);
  // Handlers hold the state weakly because they stay registered with the servers. Once this object
  // is gone they answer 503 instead of touching freed memory.
  std::weak_ptr<State> weak = state_;

  // Builds the handler for one identifier field, so e-mail and phone share the code. It does not
  // check that the identifier has a user; that shows only at verification.
  auto request = [weak](const char* key) {
    return [weak, key](const RecordedRequest& r) {
      auto s = weak.lock();
      if (!s) return Reply::JSON(503, "{}");
      nlohmann::json body = nlohmann::json::parse(r.Body, nullptr, false);
      std::string id = text(body, key);
      if (id.empty()) return Reply::JSON(400, R"({"code":"invalid_request"})");
      std::string code;
      {
        std::lock_guard lk(s->mu);
        // Spreads consecutive serials over six-digit codes: serial 1 gives 107919 and serial 114
        // gives 102766, since 902766 wraps at 900000.
        code = std::to_string(100000 + (++s->serial * 7919) % 900000);
        s->codes[id] = code;
      }
      // Called after the lock is released, so the sink may call back into FakeAccounts, for
      // example CodeFor, without a deadlock.
      if (s->onSent) s->onSent(id, code);
      return Reply::JSON(200, R"({"detail":"sent"})");
    };
  };
  auto verify = [weak](const char* key) {
    return [weak, key](const RecordedRequest& r) {
      auto s = weak.lock();
      if (!s) return Reply::JSON(503, "{}");
      nlohmann::json body = nlohmann::json::parse(r.Body, nullptr, false);
      std::string id = text(body, key);
      std::lock_guard lk(s->mu);
      auto code = s->codes.find(id);
      auto user = s->byIdentifier.find(id);
      // A missing code, a wrong code and an identifier without a user all get the same reply. A
      // wrong attempt leaves the code valid.
      if (code == s->codes.end() || code->second != text(body, "code") ||
          user == s->byIdentifier.end()) {
        return refusedCode();
      }
      // A code works once.
      s->codes.erase(code);
      std::string custom = "custom-" + user->second.uid + "-" + std::to_string(++s->serial);
      s->customTokens[custom] = user->second.uid;
      return Reply::JSON(200, nlohmann::json{{"custom_token", custom}}.dump());
    };
  };
  cloud.Handle("POST", "/v1/public/auth/magic-link/request/", request("email"));
  cloud.Handle("POST", "/v1/public/auth/magic-link/request-sms/", request("phone_number"));
  cloud.Handle("POST", "/v1/public/auth/magic-link/verify/", verify("email"));
  cloud.Handle("POST", "/v1/public/auth/magic-link/verify-sms/", verify("phone_number"));

  // Staff routes need a known ID token; all but session creation a live session.
  auto staff = [weak](bool needSession, auto fn) {
    // The lock is held while fn runs, so a handler passed in must use State directly and not call
    // the public methods, which lock mu again.
    return [weak, needSession, fn](const RecordedRequest& r) {
      auto s = weak.lock();
      if (!s) return Reply::JSON(503, "{}");
      std::lock_guard lk(s->mu);
      if (auto refused = s->refuse(r, needSession)) return *refused;
      return fn(*s, r);
    };
  };
  cloud.Handle(
      "POST", "/v1/api/auth/sessions/", staff(false, [](State& s, const RecordedRequest&) {
        // Comes after the ID token check, so an unknown token still gets 401 while a failure is
        // set.
        if (s.sessionFailure != 0) {
          return Reply::JSON(s.sessionFailure, R"({"detail":"session creation failed"})");
        }
        std::string token = "session-" + std::to_string(++s.serial);
        s.sessions.insert(token);
        return Reply::JSON(
            201,
            nlohmann::json{{"session_token", token}, {"id", s.serial}, {"app", "dedoz"}}.dump());
      }));
  cloud.Handle("DELETE", "/v1/api/auth/sessions/current/",
               staff(true, [](State& s, const RecordedRequest& r) {
                 // refuse has already found this session live, so only tokens that were really
                 // live enter deleted.
                 std::string token = r.Header.Get("X-Session-Token");
                 s.sessions.erase(token);
                 s.deleted.push_back(token);
                 return Reply::Text(204, "");
               }));
  cloud.Handle("GET", "/v1/api/users/{uid}/uid/",
               staff(true, [](State& s, const RecordedRequest& r) {
                 auto it = s.records.find(r.PathValue("uid"));
                 if (it == s.records.end()) return Reply::JSON(404, R"({"detail":"Not found."})");
                 return Reply::JSON(200, it->second);
               }));
  cloud.Handle("GET", "/v1/api/users/permissions/{store}/",
               staff(true, [](State& s, const RecordedRequest& r) {
                 // Permissions set for this user in this store win over those set for the store as
                 // a whole.
                 auto own = s.userPermissions.find(
                     {s.idTokenUIDs[r.Header.Get("Authorization")], r.PathValue("store")});
                 if (own != s.userPermissions.end()) return Reply::JSON(200, own->second);
                 auto it = s.permissions.find(r.PathValue("store"));
                 if (it == s.permissions.end())
                   return Reply::JSON(404, R"({"detail":"Not found."})");
                 return Reply::JSON(200, it->second);
               }));

  idp.Handle("POST", "/v1/accounts:signInWithCustomToken", [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return Reply::JSON(503, "{}");
    std::lock_guard lk(s->mu);
    if (r.QueryValue("key") != s->apiKey) {
      return Reply::JSON(400, R"({"error":{"code":400,"message":"API key not valid"}})");
    }
    nlohmann::json body = nlohmann::json::parse(r.Body, nullptr, false);
    auto it = s->customTokens.find(text(body, "token"));
    // The order matters: body.value throws on anything but an object. It is reached only once a
    // token was found in the body, which proves that the body is one.
    if (it == s->customTokens.end() || body.value("returnSecureToken", false) != true) {
      return Reply::JSON(400, R"({"error":{"code":400,"message":"INVALID_CUSTOM_TOKEN"}})");
    }
    // Copied before the erase, which destroys the entry it points to. A custom token works once.
    std::string uid = it->second;
    s->customTokens.erase(it);
    // The fields are evaluated from left to right: with serial at 5, the ID token gets 6 and the
    // refresh token 7.
    nlohmann::json out = {{"idToken", s->issueID(uid)},
                          {"refreshToken", s->issueRefresh(uid)},
                          {"expiresIn", s->lifetime},
                          {"localId", uid}};
    return Reply::JSON(200, out.dump());
  });
  idp.Handle("POST", "/v1/token", [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return Reply::JSON(503, "{}");
    std::lock_guard lk(s->mu);
    if (r.QueryValue("key") != s->apiKey) {
      return Reply::JSON(400, R"({"error":{"code":400,"message":"API key not valid"}})");
    }
    std::string grant, token;
    // The body is form-encoded, unlike the JSON of the other routes. A repeated field takes its
    // last value.
    for (const auto& [k, v] : base::ParseQuery(r.Body)) {
      if (k == "grant_type") grant = v;
      if (k == "refresh_token") token = v;
    }
    auto it = s->refreshTokens.find(token);
    if (grant != "refresh_token" || it == s->refreshTokens.end()) {
      return Reply::JSON(400, R"({"error":{"code":400,"message":"TOKEN_EXPIRED"}})");
    }
    std::string uid = it->second;
    nlohmann::json out = {{"id_token", s->issueID(uid)},
                          {"expires_in", s->lifetime},
                          {"user_id", uid},
                          {"project_id", "fake"}};
    // With rotation the old refresh token dies and its successor is in the reply. Without it the
    // reply has no refresh_token and the old one stays live.
    if (s->rotate) {
      s->refreshTokens.erase(it);
      out["refresh_token"] = s->issueRefresh(uid);
    }
    return Reply::JSON(200, out.dump());
  });
}

FakeAccounts::~FakeAccounts() = default;

void FakeAccounts::GuardStaffRoutes() {
  cloud_.SetStaffCheck([weak = std::weak_ptr<State>(state_)](const RecordedRequest& r) {
    auto s = weak.lock();
    if (!s) return std::optional<Reply>(Reply::JSON(503, "{}"));
    std::lock_guard lk(s->mu);
    // Session creation is excused from the session check, as a client could otherwise never get
    // its first session.
    return s->refuse(r, !(r.Method == "POST" && r.Path == "/v1/api/auth/sessions/"));
  });
  cloud_.CheckStaffSessions(true);
}

// Holds only the serial, ID tokens, refresh tokens and sessions. Users, permissions, codes and
// custom tokens are left out, so a restored instance needs its users added again.
std::string FakeAccounts::Save() const {
  std::lock_guard lk(state_->mu);
  nlohmann::json refresh = nlohmann::json::object();
  for (const auto& [t, uid] : state_->refreshTokens) refresh[t] = uid;
  nlohmann::json ids = nlohmann::json::object();
  for (const auto& [t, uid] : state_->idTokenUIDs) ids[t] = uid;
  return nlohmann::json{{"serial", state_->serial},
                        {"id_tokens", ids},
                        {"refresh_tokens", refresh},
                        {"sessions", state_->sessions}}
      .dump();
}

// Merges the saved state into the current one and clears nothing. Text that is not a JSON object
// is an error; entries of the wrong type inside the token and session lists are skipped.
base::Status FakeAccounts::Restore(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return base::Error("fakecloud: accounts: not a saved sign-in state");
  std::lock_guard lk(state_->mu);
  // Never goes back, so new tokens cannot repeat restored ones: with 4 here and 9 saved, the next
  // number is 10.
  state_->serial = std::max(state_->serial, j.value("serial", 0));
  for (const char* key : {"id_tokens", "refresh_tokens"}) {
    if (!j.contains(key) || !j[key].is_object()) continue;
    for (const auto& [t, uid] : j[key].items()) {
      if (!uid.is_string()) continue;
      if (std::string_view(key) == "id_tokens") {
        state_->idTokens.insert(t);
        state_->idTokenUIDs[t] = uid.get<std::string>();
      } else {
        state_->refreshTokens[t] = uid.get<std::string>();
      }
    }
  }
  if (j.contains("sessions") && j["sessions"].is_array()) {
    for (const auto& t : j["sessions"]) {
      if (t.is_string()) state_->sessions.insert(t.get<std::string>());
    }
  }
  return base::OkStatus();
}

std::string FakeAccounts::IdentityToolkitURL() const { return idp_.BaseURL(); }
std::string FakeAccounts::SecureTokenURL() const { return idp_.BaseURL() + "/v1/token"; }

// E-mail and phone lead to the same uid, and an empty one is not registered. The record is copied
// for each identifier and moved only in the last step.
void FakeAccounts::AddUser(std::string uid, std::string email, std::string phone,
                           std::string userJSON) {
  std::lock_guard lk(state_->mu);
  if (!email.empty()) state_->byIdentifier[email] = {uid, userJSON};
  if (!phone.empty()) state_->byIdentifier[phone] = {uid, userJSON};
  state_->records[uid] = std::move(userJSON);
}

void FakeAccounts::SetPermissions(std::string storeID, std::string permissionsJSON) {
  std::lock_guard lk(state_->mu);
  state_->permissions[std::move(storeID)] = std::move(permissionsJSON);
}

void FakeAccounts::SetUserPermissions(std::string uid, std::string storeID,
                                      std::string permissionsJSON) {
  std::lock_guard lk(state_->mu);
  state_->userPermissions[{std::move(uid), std::move(storeID)}] = std::move(permissionsJSON);
}

// Gives the latest code requested for the identifier, or nothing once it has been used.
std::optional<std::string> FakeAccounts::CodeFor(std::string_view identifier) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->codes.find(std::string(identifier));
  if (it == state_->codes.end()) return std::nullopt;
  return it->second;
}

void FakeAccounts::SetTokenLifetime(std::string seconds) {
  std::lock_guard lk(state_->mu);
  state_->lifetime = std::move(seconds);
}

void FakeAccounts::RotateRefreshTokens(bool on) {
  std::lock_guard lk(state_->mu);
  state_->rotate = on;
}

// The next refresh with this token fails with TOKEN_EXPIRED, while ID tokens already issued stay
// accepted.
void FakeAccounts::KillRefreshToken(std::string_view token) {
  std::lock_guard lk(state_->mu);
  state_->refreshTokens.erase(std::string(token));
}

// In order of issue, including tokens no longer live. Restored tokens do not appear, as Restore
// does not add them to this list.
std::vector<std::string> FakeAccounts::IssuedIDTokens() const {
  std::lock_guard lk(state_->mu);
  return state_->issuedID;
}
std::vector<std::string> FakeAccounts::IssuedRefreshTokens() const {
  std::lock_guard lk(state_->mu);
  return state_->issuedRefresh;
}
// A nonzero status makes each later session creation fail with it; zero turns this off.
void FakeAccounts::FailSessionCreation(int status) {
  std::lock_guard lk(state_->mu);
  state_->sessionFailure = status;
}

// Ends a session from the server's side: its next use gives SESSION_INVALID. It does not count as
// deleted, since only the DELETE route fills that list.
void FakeAccounts::InvalidateSession(std::string_view token) {
  std::lock_guard lk(state_->mu);
  state_->sessions.erase(std::string(token));
}

// Sorted as text, not by age: "session-10" comes before "session-2".
std::vector<std::string> FakeAccounts::LiveSessions() const {
  std::lock_guard lk(state_->mu);
  return {state_->sessions.begin(), state_->sessions.end()};
}
std::vector<std::string> FakeAccounts::DeletedSessions() const {
  std::lock_guard lk(state_->mu);
  return state_->deleted;
}

}  // namespace viza::testing::fakecloud
