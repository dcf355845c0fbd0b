/*
 * Runs an in-process HTTP and WebSocket server that plays the cloud for tests. Every request
 * reaches State::Serve, which matches it to a registered route, records it, applies the
 * switched-on checks, and then answers from a check, the route, the built-in pairing and refresh
 * endpoints, the health path or the device channel, with 404 as the last resort. Server threads
 * and test threads share one State under a single mutex, and its condition variable wakes the
 * waiting methods. Slow work such as delays, route handlers and socket reads or writes runs with
 * that mutex released.
 */
#include "internal/testing/fakecloud/fakecloud.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"
#include "internal/base/strings.h"

namespace viza::testing::fakecloud {

using base::Request;
using base::Response;

// Names compare without regard to ASCII case, and the first of repeated fields wins. An absent
// field and an empty one both give ""; Has tells them apart.
std::string HeaderFields::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HeaderFields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool HeaderFields::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

// Parses the raw query anew on each call. Names are case-sensitive and the first of repeated ones
// wins.
std::string RecordedRequest::QueryValue(std::string_view name) const {
  for (auto& [k, v] : base::ParseQuery(RawQuery)) {
    if (k == name) return v;
  }
  return "";
}

std::string RecordedRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return "";
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Built on JSON for the status and body, then only the content type is replaced.
Reply Reply::Text(int status, std::string body) {
  Reply r = JSON(status, std::move(body));
  r.ContentType = "text/plain; charset=utf-8";
  return r;
}

// When a route's responder returns this, Serve aborts the response instead of sending one, and
// reports status 0 to the OnServed callback.
Reply Reply::Dropped() {
  Reply r;
  r.Drop = true;
  return r;
}

namespace {

// Handle fills responder and HandleRaw fills raw, leaving the other empty; Serve uses that to tell
// the two kinds apart. The method "*" matches any request method.
struct Route {
  std::string method;
  base::PathPattern pattern;
  Responder responder;
  RawHandler raw;
};

struct Device {
  std::vector<std::shared_ptr<base::WebSocketConn>> open;
  std::vector<std::string> received;
  // Index in received of the next message NextDeviceMessage hands out. Messages are not removed,
  // so DeviceMessages can still list them all.
  std::size_t taken = 0;
  int connections = 0;
  // How each channel that ended with a close frame was closed, in order.
  std::vector<base::CloseError> closes;
};

// Parsed once, on first use. The pattern has a single placeholder, which is why Serve may read the
// device id from the first parameter.
const base::PathPattern& DeviceChannelPattern() {
  static const base::PathPattern p = base::PathPattern::Parse("/ws/viza/{device_id}/").value();
  return p;
}

struct PairingCode {
  std::string deviceID;
  int64_t storeID = 0;
  std::string name;
  bool used = false;
  std::function<void()> onUsed;
};

struct TokenPair {
  std::string access;
  std::string refresh;
};

bool IsDevicePath(std::string_view path) {
  return path.starts_with("/v1/viza/") || path.starts_with("/v1/api/viza/") ||
         path.starts_with("/v1/public/viza/");
}

// A missing key and a value that is not a string both give "", so callers treat the two alike.
// They must not take "" for a valid token.
std::string ReadText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

struct FakeCloud::State {
  // Guards all the members of State. It is not recursive: Check and BuiltIn run with it held, so
  // the staffCheck and onUsed callbacks they invoke must not call FakeCloud methods that lock it.
  mutable std::mutex mu;
  std::map<std::string, PairingCode, std::less<>> pairingCodes;
  std::map<std::string, TokenPair, std::less<>> tokens;
  int64_t tokenLifetime = 3600;
  // Counts token pairs over all devices and goes into the token text, so each pair made by pairing
  // or refresh differs from the ones before it.
  int64_t issued = 0;
  bool revoked = false;
  std::chrono::milliseconds refreshHold{0};
  bool checkDevice = false;
  bool checkStaff = false;
  std::set<std::string, std::less<>> staffIDTokens;
  std::set<std::string, std::less<>> staffSessions;
  int staffFailureStatus = 401;
  std::function<std::optional<Reply>(const RecordedRequest&)> staffCheck;
  std::vector<std::string> deviceTokenPrefixes;
  bool checkBodies = false;
  std::function<void(const RecordedRequest&, int)> onServed;

  bool KnownAccessToken(std::string_view token) const;

  // A failing check's answer, or nothing when the request may go on.
  std::optional<Reply> Check(const RecordedRequest& rec);
  std::optional<Reply> BuiltIn(const RecordedRequest& rec);
  Reply RefreshAnswer(const nlohmann::json& body);
  // Signalled when a request is recorded and when a device channel opens, gets a message, is
  // closed by a close frame or ends. The waiting methods share it and recheck their own condition
  // on each wake.
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::vector<Route> routes;
  std::map<std::string, Device, std::less<>> devices;
  int refuseDevices = 0;

  void Serve(Request& req, Response& res);
  // The refusal's status, or 0 once an accepted channel has ended.
  int DeviceChannel(Request& req, Response& res, const std::string& deviceID,
                    const std::function<void()>& accepted);
};

// Works in two locked steps and then answers unlocked. The route's handlers are copied out under
// the lock, so a route added meanwhile cannot disturb a request already being served, and a
// handler may itself call FakeCloud methods.
void FakeCloud::State::Serve(Request& req, Response& res) {
  RecordedRequest rec{req.Method, req.Path, req.RawQuery, HeaderFields(req.Header.Fields()),
                      req.Body,   {}};
  Responder responder;
  RawHandler raw;
  {
    std::lock_guard lk(mu);
    // Searched from the newest, so a later registration for the same path overrides an earlier
    // one.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method != "*" && it->method != req.Method) continue;
      if (auto params = it->pattern.Match(req.Path)) {
        rec.Params = std::move(*params);
        responder = it->responder;
        raw = it->raw;
        break;
      }
    }
    // Recorded before any check, delay or answer, so WaitForRequest also sees requests that are
    // refused, still held back or dropped.
    requests.push_back(rec);
    cv.notify_all();
  }
  std::optional<Reply> early;
  std::function<void(const RecordedRequest&, int)> served;
  {
    std::lock_guard lk(mu);
    // A failing check beats even a registered route, while the built-in endpoints step in only
    // when no route matched. A test can thus replace pairing or refresh by registering its path.
    early = Check(rec);
    if (!early && !responder && !raw) early = BuiltIn(rec);
    served = onServed;
  }
  int status = 0;
  // A wait that reports false ends in an abort; status then stays 0, which is what the OnServed
  // callback is told.
  if (early && early->Delay.count() > 0 && !req.Ctx.WaitFor(early->Delay)) {
    res.Abort();
  } else if (early) {
    status = early->Status;
    res.Reply(early->Status, early->ContentType, early->Body);
  } else if (raw) {
    // The server's own router did not match this path, so a raw handler gets the parameters found
    // here. It writes its own response, and its status is reported as 0.
    req.Params = rec.Params;
    raw(req, res, rec);
  } else if (responder) {
    Reply reply = responder(rec);
    if ((reply.Delay.count() > 0 && !req.Ctx.WaitFor(reply.Delay)) || reply.Drop) {
      res.Abort();
    } else {
      for (const auto& [k, v] : reply.Headers) res.Header().Add(k, v);
      status = reply.Status;
      res.Reply(reply.Status, reply.ContentType, reply.Body);
    }
  } else if (req.Method == "GET" && req.Path == "/health") {
    status = 200;
    res.JSON(200, "{\"status\":\"ok\"}\n");
  } else if (auto params = DeviceChannelPattern().Match(req.Path); params && req.Method == "GET") {
    // An open channel is reported when it opens, not when it ends.
    status = DeviceChannel(req, res, (*params)[0].second, [&] {
      if (served) served(rec, 101);
    });
    // 0 means the channel was accepted and has since ended; it was already reported as 101 on
    // opening, so reporting again would count it twice.
    if (status == 0) return;
  } else {
    status = 404;
    res.JSON(404, "{\"error\":\"not found\"}\n");
  }
  if (served) served(rec, status);
}

// Accepts the current access token of any device. Empty text is refused first, since a stored pair
// may have an empty access token, for instance one restored without that field.
bool FakeCloud::State::KnownAccessToken(std::string_view token) const {
  if (token.empty()) return false;
  for (const auto& [device, t] : tokens) {
    if (t.access == token) return true;
  }
  return false;
}

// Runs with mu held and returns the refusal, or nothing to let the request on. The order matters:
// body syntax first, then device paths, then a device token sent on other paths, and the staff
// rules last.
std::optional<Reply> FakeCloud::State::Check(const RecordedRequest& rec) {
  const std::string_view path = rec.Path;
  // Device channels are exempt here because DeviceChannel checks the token itself.
  if (path == "/health" || path.starts_with("/ws/")) return std::nullopt;
  // Comes before the token checks, so malformed JSON answers 400 even without a valid token. An
  // empty body passes.
  if (checkBodies && !rec.Body.empty() &&
      base::ToLowerASCII(rec.Header.Get("Content-Type")).find("json") != std::string::npos &&
      !nlohmann::json::accept(rec.Body)) {
    return Reply::JSON(400, R"({"detail":"JSON parse error"})");
  }
  const std::string auth = rec.Header.Get("Authorization");
  // 11 is the length of "VizaBearer " with its space, so the rest is the bare token.
  const bool deviceBearer =
      auth.starts_with("VizaBearer ") && KnownAccessToken(std::string_view(auth).substr(11));
  if (IsDevicePath(path)) {
    // Pairing and refresh stay open because a till calling them may not hold a valid access token
    // yet, or any longer.
    if (!checkDevice || path == "/v1/public/viza/pair/" ||
        path == "/v1/public/viza/token/refresh/") {
      return std::nullopt;
    }
    if (deviceBearer) return std::nullopt;
    return Reply::JSON(401, R"({"code":"token_not_valid"})");
  }
  // Asks Has rather than comparing with "", so a header that is present but empty is refused while
  // a request without it goes on.
  if (checkDevice && rec.Header.Has("X-Viza-Device-Token") &&
      !KnownAccessToken(rec.Header.Get("X-Viza-Device-Token"))) {
    return Reply::JSON(401, R"({"code":"token_not_valid"})");
  }
  if (!checkStaff) return std::nullopt;
  for (std::string_view open :
       {"/v1/public/", "/v1/accounts:", "/v1/token", "/fakecloud/", "/_demo/", "/files/"}) {
    if (path.starts_with(open)) return std::nullopt;
  }
  // A device token stands in for a staff session only under the prefixes given to
  // AcceptDeviceTokensUnder; elsewhere the staff rules still apply.
  if (deviceBearer) {
    for (const std::string& prefix : deviceTokenPrefixes) {
      if (path.starts_with(prefix)) return std::nullopt;
    }
  }
  // A custom check replaces the ID token and session rules below, but the exemptions above still
  // come first.
  if (staffCheck) return staffCheck(rec);
  // The whole Authorization value is looked up, scheme included, so AddStaffIDToken must be given
  // it in exactly that form.
  if (!staffIDTokens.contains(rec.Header.Get("Authorization"))) {
    return Reply::JSON(401, R"({"code":"token_not_valid"})");
  }
  std::string session = rec.Header.Get("X-Session-Token");
  // Session failures use the configurable status, while an unknown ID token above answers 401
  // whatever that is set to.
  if (session.empty()) return Reply::JSON(staffFailureStatus, R"({"code":"SESSION_REQUIRED"})");
  if (!staffSessions.contains(session)) {
    return Reply::JSON(staffFailureStatus, R"({"code":"SESSION_INVALID"})");
  }
  return std::nullopt;
}

// Serves POSTs to the pairing and refresh paths, and returns nothing for the rest so that Serve
// goes on looking. Runs with mu held.
std::optional<Reply> FakeCloud::State::BuiltIn(const RecordedRequest& rec) {
  if (rec.Method != "POST") return std::nullopt;
  if (rec.Path != "/v1/public/viza/pair/" && rec.Path != "/v1/public/viza/token/refresh/") {
    return std::nullopt;
  }
  nlohmann::json body = nlohmann::json::parse(rec.Body, nullptr, false);
  if (!body.is_object()) return Reply::JSON(400, R"({"code":"invalid_body"})");
  if (rec.Path == "/v1/public/viza/pair/") {
    auto it = pairingCodes.find(ReadText(body, "code"));
    if (it == pairingCodes.end() || it->second.used) {
      return Reply::JSON(400, R"({"code":"invalid_code"})");
    }
    // Marked before tokens are made, so a code works once; a second try answers invalid_code like
    // an unknown one.
    it->second.used = true;
    if (it->second.onUsed) it->second.onUsed();
    ++issued;
    // Pairing a device again overwrites its pair, which ends the old tokens. If this is the first
    // issue and the device is d1, the access token is "access-d1-1".
    TokenPair& t = tokens[it->second.deviceID];
    t.access = "access-" + it->second.deviceID + "-" + std::to_string(issued);
    t.refresh = "refresh-" + it->second.deviceID + "-" + std::to_string(issued);
    nlohmann::json out = {
        {"device",
         {{"id", it->second.deviceID}, {"store", it->second.storeID}, {"name", it->second.name}}},
        {"access_token", t.access},
        {"refresh_token", t.refresh}};
    return Reply::JSON(200, out.dump());
  }
  Reply held = RefreshAnswer(body);
  // The tokens have already been swapped; only the answer is held, and Serve waits after releasing
  // mu. During the hold the till's old tokens are refused although it has not seen the new ones.
  held.Delay = refreshHold;
  return held;
}

// Replaces both tokens on success, so a refresh token works once and a repeat answers 401.
// Revocation is tested first and answers 403 whatever token is sent.
Reply FakeCloud::State::RefreshAnswer(const nlohmann::json& body) {
  if (revoked) return Reply::JSON(403, R"({"code":"permission_denied"})");
  auto it = tokens.find(ReadText(body, "device_id"));
  // The empty test matters because ReadText gives "" for a missing field, which would otherwise
  // equal an empty stored token.
  if (it == tokens.end() || it->second.refresh.empty() ||
      it->second.refresh != ReadText(body, "refresh_token")) {
    return Reply::JSON(401, R"({"code":"invalid_refresh_token"})");
  }
  ++issued;
  it->second.access = "access-" + it->first + "-" + std::to_string(issued);
  it->second.refresh = "refresh-" + it->first + "-" + std::to_string(issued);
  nlohmann::json out = {{"access_token", it->second.access},
                        {"refresh_token", it->second.refresh},
                        {"expires_in", tokenLifetime}};
  return Reply::JSON(200, out.dump());
}

// Serves one channel from handshake to end and holds its server thread throughout. The lock is
// taken only in short blocks, since the reads in between can wait indefinitely.
int FakeCloud::State::DeviceChannel(Request& req, Response& res, const std::string& deviceID,
                                    const std::function<void()>& accepted) {
  {
    std::lock_guard lk(mu);
    // A device with no stored tokens skips the token comparison below, so tests that do not care
    // about pairing can connect under any id.
    if (refuseDevices != 0) {
      res.JSON(refuseDevices, "{\"error\":\"refused\"}\n");
      return refuseDevices;
    }
    // The channel takes only the device's current access token, from a
    // till that names its version.
    if (auto it = tokens.find(deviceID);
        it != tokens.end() &&
        req.Header.Get("Authorization") != "VizaBearer " + it->second.access) {
      res.JSON(401, "{\"code\":\"token_not_valid\"}\n");
      return 401;
    }
    if (req.Header.Get("X-App-Version").empty()) {
      res.JSON(400, "{\"error\":\"missing app version\"}\n");
      return 400;
    }
  }
  auto upgraded = base::AcceptWebSocket(req, res);
  if (!upgraded.ok()) return 400;
  std::shared_ptr<base::WebSocketConn> conn = std::move(upgraded).value();
  // Called before the channel is listed as open, so once WaitForDevice succeeds the OnServed
  // callback has already returned.
  accepted();
  {
    std::lock_guard lk(mu);
    Device& d = devices[deviceID];
    d.open.push_back(conn);
    ++d.connections;
    cv.notify_all();
  }
  for (;;) {
    auto msg = conn->ReadText(req.Ctx);
    if (!msg.ok()) {
      // Only an end that carries a close frame is kept for DeviceClose; other read failures just
      // end the loop.
      if (const base::CloseError* ce = base::As<base::CloseError>(msg.error())) {
        std::lock_guard lk(mu);
        devices[deviceID].closes.push_back(*ce);
        cv.notify_all();
      }
      break;
    }
    std::lock_guard lk(mu);
    devices[deviceID].received.push_back(std::move(msg).value());
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    // Removes this connection alone, as the same device may have opened another one meanwhile.
    std::erase(devices[deviceID].open, conn);
    cv.notify_all();
  }
  (void)conn->Close(base::kCloseNormal, "");
  return 0;
}

FakeCloud::FakeCloud() : state_(std::make_shared<State>()) {}

// Port 0 lets the system pick a free port, so clouds in parallel tests do not collide. A test
// cannot go on without its server, so failure aborts the process.
std::unique_ptr<FakeCloud> FakeCloud::Start() {
  auto cloud = Listen("127.0.0.1", 0);
  if (!cloud.ok()) {
    std::fprintf(stderr, "fakecloud: %s\n", cloud.error().what());
    std::abort();
  }
  return std::move(cloud).value();
}

// The router has no routes of its own: everything falls to its NotFound handler and so to Serve,
// which is why routes can be added while the server runs.
base::Result<std::unique_ptr<FakeCloud>> FakeCloud::Listen(const std::string& address, int port) {
  std::unique_ptr<FakeCloud> cloud(new FakeCloud());
  auto router = std::make_shared<base::Router>();
  // The server does not own the State through this handler. A request in progress holds a strong
  // reference until Serve returns.
  std::weak_ptr<State> weak = cloud->state_;
  router->NotFound([weak](Request& req, Response& res) {
    if (auto s = weak.lock()) s->Serve(req, res);
  });
  base::HTTPServerOptions opts;
  opts.Address = address;
  opts.Port = port;
  // Larger than anything a till sends, small enough that a runaway client
  // cannot fill the test machine's memory.
  opts.MaxBodyBytes = 8 * 1024 * 1024;
  // Tests hold many delayed answers and sockets at once; the double has no
  // bound of its own to keep.
  opts.Workers = 32;
  opts.MaxStreams = 256;
  // Set before either return below, since the destructor uses server_ without a null check, also
  // when Start fails.
  cloud->server_ = std::make_unique<base::HTTPServer>(router, opts);
  if (auto st = cloud->server_->Start(); !st.ok()) return st.error();
  return cloud;
}

// Gives the server at most two seconds to stop, so a stuck channel or long delay cannot hang the
// test's teardown.
FakeCloud::~FakeCloud() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  (void)server_->Stop(ctx);
  cancel();
}

int FakeCloud::Port() const { return server_->Port(); }
std::string FakeCloud::BaseURL() const { return server_->URL(); }
std::string FakeCloud::WebSocketURL() const {
  return "ws://127.0.0.1:" + std::to_string(server_->Port());
}

// A pattern that does not parse is a mistake in the test itself, so it aborts with a message
// instead of returning an error.
void FakeCloud::Handle(std::string method, std::string pattern, Responder responder) {
  auto p = base::PathPattern::Parse(pattern);
  if (!p.ok()) {
    std::fprintf(stderr, "fakecloud: %s\n", p.error().what());
    std::abort();
  }
  std::lock_guard lk(state_->mu);
  state_->routes.push_back(
      Route{std::move(method), std::move(p).value(), std::move(responder), RawHandler()});
}

void FakeCloud::HandleRaw(std::string method, std::string pattern, RawHandler handler) {
  auto p = base::PathPattern::Parse(pattern);
  if (!p.ok()) {
    std::fprintf(stderr, "fakecloud: %s\n", p.error().what());
    std::abort();
  }
  std::lock_guard lk(state_->mu);
  state_->routes.push_back(
      Route{std::move(method), std::move(p).value(), Responder(), std::move(handler)});
}

void FakeCloud::Respond(std::string method, std::string pattern, Reply reply) {
  Handle(std::move(method), std::move(pattern), [reply](const RecordedRequest&) { return reply; });
}

// Gives the replies in order and then repeats the last: with two replies, the third request gets
// the second one again. The sequence has its own mutex because responders run without the State's
// lock.
void FakeCloud::Script(std::string method, std::string pattern, std::vector<Reply> replies) {
  struct Seq {
    std::mutex mu;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  auto seq = std::make_shared<Seq>();
  seq->replies = std::move(replies);
  // Keeps the list non-empty, as size() - 1 below would wrap around on an empty one.
  if (seq->replies.empty()) seq->replies.push_back(Reply::JSON(200, "{}"));
  Handle(std::move(method), std::move(pattern), [seq](const RecordedRequest&) {
    std::lock_guard lk(seq->mu);
    Reply r = seq->replies[std::min(seq->next, seq->replies.size() - 1)];
    ++seq->next;
    return r;
  });
}

std::vector<RecordedRequest> FakeCloud::Requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

// Compares the exact method and the path as received, without the query; route patterns and "*"
// are not understood here.
std::vector<RecordedRequest> FakeCloud::RequestsTo(std::string_view method,
                                                   std::string_view path) const {
  std::lock_guard lk(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.Method == method && r.Path == path) out.push_back(r);
  }
  return out;
}

// Returns the earliest recorded match, which may have arrived before this call; use ClearRequests
// first to wait for a new one. On timeout the result is empty.
std::optional<RecordedRequest> FakeCloud::WaitForRequest(std::string_view method,
                                                         std::string_view path,
                                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  std::optional<RecordedRequest> found;
  state_->cv.wait_for(lk, timeout, [&] {
    for (const auto& r : state_->requests) {
      if (r.Method == method && r.Path == path) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeCloud::ClearRequests() {
  std::lock_guard lk(state_->mu);
  state_->requests.clear();
}

// Adding a code again makes it unused once more. onUsed runs during the pairing request with the
// State's lock held, before the tokens exist.
void FakeCloud::AddPairingCode(std::string code, std::string deviceID, int64_t storeID,
                               std::string name, std::function<void()> onUsed) {
  std::lock_guard lk(state_->mu);
  state_->pairingCodes[std::move(code)] =
      PairingCode{std::move(deviceID), storeID, std::move(name), false, std::move(onUsed)};
}

// Replaces the device's pair, so its earlier access token fails at the next check. A channel
// already open stays open, as the token is tested only on connecting.
void FakeCloud::IssueDeviceTokens(std::string deviceID, std::string accessToken,
                                  std::string refreshToken) {
  std::lock_guard lk(state_->mu);
  state_->tokens[std::move(deviceID)] = TokenPair{std::move(accessToken), std::move(refreshToken)};
}

std::pair<std::string, std::string> FakeCloud::DeviceTokens(std::string_view deviceID) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->tokens.find(deviceID);
  if (it == state_->tokens.end()) return {};
  return {it->second.access, it->second.refresh};
}

// Only changes the expires_in value of refresh answers; no token here lapses with time.
void FakeCloud::SetTokenLifetime(int64_t seconds) {
  std::lock_guard lk(state_->mu);
  state_->tokenLifetime = seconds;
}

void FakeCloud::RevokeDevices(bool revoked) {
  std::lock_guard lk(state_->mu);
  state_->revoked = revoked;
}

void FakeCloud::HoldRefreshAnswers(std::chrono::milliseconds hold) {
  std::lock_guard lk(state_->mu);
  state_->refreshHold = hold;
}

void FakeCloud::CheckDeviceTokens(bool on) {
  std::lock_guard lk(state_->mu);
  state_->checkDevice = on;
}

void FakeCloud::CheckStaffSessions(bool on) {
  std::lock_guard lk(state_->mu);
  state_->checkStaff = on;
}

void FakeCloud::AddStaffIDToken(std::string token) {
  std::lock_guard lk(state_->mu);
  state_->staffIDTokens.insert(std::move(token));
}

void FakeCloud::AddStaffSession(std::string token) {
  std::lock_guard lk(state_->mu);
  state_->staffSessions.insert(std::move(token));
}

void FakeCloud::InvalidateStaffSession(std::string_view token) {
  std::lock_guard lk(state_->mu);
  // Found first and then erased by iterator, because erasing by a string_view key needs C++23.
  auto it = state_->staffSessions.find(token);
  if (it != state_->staffSessions.end()) state_->staffSessions.erase(it);
}

void FakeCloud::SetStaffSessionFailureStatus(int status) {
  std::lock_guard lk(state_->mu);
  state_->staffFailureStatus = status;
}

void FakeCloud::SetStaffCheck(std::function<std::optional<Reply>(const RecordedRequest&)> check) {
  std::lock_guard lk(state_->mu);
  state_->staffCheck = std::move(check);
}

// Has an effect only while staff checks are on and the request carries a known device token.
void FakeCloud::AcceptDeviceTokensUnder(std::string prefix) {
  std::lock_guard lk(state_->mu);
  state_->deviceTokenPrefixes.push_back(std::move(prefix));
}

void FakeCloud::CheckBodies(bool on) {
  std::lock_guard lk(state_->mu);
  state_->checkBodies = on;
}

// Each request copies the callback before it is answered, and calls it on a server thread with the
// lock released.
void FakeCloud::OnServed(std::function<void(const RecordedRequest&, int status)> fn) {
  std::lock_guard lk(state_->mu);
  state_->onServed = std::move(fn);
}

// Saves the issue count with the tokens, so a restored cloud does not hand out token text it has
// used before.
std::string FakeCloud::SaveDevices() const {
  std::lock_guard lk(state_->mu);
  nlohmann::json devices = nlohmann::json::object();
  for (const auto& [id, t] : state_->tokens) {
    devices[id] = {{"access_token", t.access}, {"refresh_token", t.refresh}};
  }
  return nlohmann::json{{"issued", state_->issued}, {"devices", devices}}.dump();
}

base::Status FakeCloud::RestoreDevices(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("devices") || !j["devices"].is_object()) {
    return base::Error("fakecloud: devices: not a saved device list");
  }
  std::lock_guard lk(state_->mu);
  // Takes the higher count: with 7 saved and 3 here, the next pair is numbered 8.
  state_->issued = std::max(state_->issued, j.value("issued", int64_t{0}));
  // Merges into the present list: devices not named in the text keep their tokens. A missing token
  // is stored as "", which the token checks refuse.
  for (const auto& [id, t] : j["devices"].items()) {
    if (!t.is_object()) continue;
    state_->tokens[id] = TokenPair{ReadText(t, "access_token"), ReadText(t, "refresh_token")};
  }
  return base::OkStatus();
}

std::optional<base::CloseError> FakeCloud::LastDeviceClose(
    std::string_view deviceID, std::chrono::milliseconds timeout) const {
  return DeviceClose(deviceID, 0, timeout);
}

// n counts from 1, and 0 or less asks for the latest. With two closes recorded, n = 2 gives the
// second at once, while n = 3 waits for another until the timeout.
std::optional<base::CloseError> FakeCloud::DeviceClose(std::string_view deviceID, int n,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  std::optional<base::CloseError> out;
  state_->cv.wait_for(lk, timeout, [&] {
    auto it = state_->devices.find(deviceID);
    if (it == state_->devices.end()) return false;
    const auto& closes = it->second.closes;
    if (closes.empty() || std::cmp_less(closes.size(), n)) return false;
    out = n > 0 ? closes[n - 1] : closes.back();
    return true;
  });
  return out;
}

// Applies to new connections only; 0 accepts them again.
void FakeCloud::RefuseDeviceChannel(int status) {
  std::lock_guard lk(state_->mu);
  state_->refuseDevices = status;
}

bool FakeCloud::WaitForDevice(std::string_view deviceID, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    auto it = state_->devices.find(deviceID);
    return it != state_->devices.end() && !it->second.open.empty();
  });
}

// Counts every accepted channel since the start, ended ones too, so a test can tell a reconnect
// from a channel that stayed up.
int FakeCloud::DeviceConnections(std::string_view deviceID) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->devices.find(deviceID);
  return it == state_->devices.end() ? 0 : it->second.connections;
}

// Writes to the most recently opened channel. The shared_ptr keeps the connection alive after the
// lock is released, and the write, bounded to five seconds, must not hold the lock because the
// channel's reader needs it.
base::Status FakeCloud::SendToDevice(std::string_view deviceID, std::string_view text) {
  std::shared_ptr<base::WebSocketConn> conn;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->devices.find(deviceID);
    if (it == state_->devices.end() || it->second.open.empty()) {
      return base::Error("fakecloud: device " + std::string(deviceID) + " is not connected");
    }
    conn = it->second.open.back();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::Status st = conn->WriteText(ctx, text);
  cancel();
  return st;
}

// Closes all the device's open channels, or does nothing for an unknown one. It works on a copy
// because each channel removes itself from the open list, under the lock, as it ends.
void FakeCloud::CloseDevice(std::string_view deviceID, int code, std::string_view reason) {
  std::vector<std::shared_ptr<base::WebSocketConn>> conns;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->devices.find(deviceID);
    if (it != state_->devices.end()) conns = it->second.open;
  }
  for (auto& c : conns) (void)c->Close(code, reason);
}

// Hands out each message once, in order of arrival. The wait condition itself advances taken,
// which is sound because it runs under the lock and returns true right after, ending the wait.
std::optional<std::string> FakeCloud::NextDeviceMessage(std::string_view deviceID,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  std::optional<std::string> out;
  state_->cv.wait_for(lk, timeout, [&] {
    auto it = state_->devices.find(deviceID);
    if (it == state_->devices.end()) return false;
    Device& d = it->second;
    if (d.taken >= d.received.size()) return false;
    out = d.received[d.taken++];
    return true;
  });
  return out;
}

// Lists messages already handed out by NextDeviceMessage as well, and does not change what that
// method returns next.
std::vector<std::string> FakeCloud::DeviceMessages(std::string_view deviceID) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->devices.find(deviceID);
  return it == state_->devices.end() ? std::vector<std::string>{} : it->second.received;
}

}  // namespace viza::testing::fakecloud
