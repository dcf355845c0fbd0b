/*
 * Sends the till's JSON requests to the cloud and keeps the device and staff credentials they
 * carry fresh. Get, Post, Patch and Delete choose by path: device paths go through doAuth with the
 * stored device token, the rest through doUserAuthWith with the staff token and session, and both
 * end in doHTTP. Device token renewals share one exchange guarded by deviceRefreshMu_, while a
 * refused staff request is repeated at most once after its credentials are renewed. Staff tokens
 * and their hooks sit under userMu_, the tracker and pairing hooks under hooksMu_; hooks are
 * copied out and run after that lock is released.
 */
#include "internal/modules/connect/api_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/net/http_client.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"

namespace viza::connect {

namespace {

// Paths that carry the device token. The closing slash is part of the match, so "/v1/viza/x" is a
// device path and "/v1/vizax" is not.
constexpr std::array<std::string_view, 3> kDevicePrefixes = {"/v1/viza/", "/v1/api/viza/",
                                                             "/v1/public/viza/"};
// Requests below this path are logged with their timing. It matches no device prefix, so they take
// the staff route.
constexpr std::string_view kTimedPrefix = "/v1/api/pos-pay/";
// doHTTP compares the whole route with this, closing slash included, to pick refreshHTTP_; a
// refresh call to any other spelling would run under the ordinary client's time limit.
constexpr std::string_view kRefreshPath = "/v1/public/viza/token/refresh/";
constexpr std::string_view kSessionRequired = "SESSION_REQUIRED";
constexpr std::string_view kSessionInvalid = "SESSION_INVALID";

// Set by WithForcedRefresh and read through IsForcedRefresh, so that a refresh hook can learn why
// it was called without an extra parameter.
inline const base::ContextKey<bool> kForcedRefreshKey{"forcedRefresh"};

bool IsDevicePath(std::string_view path) {
  return std::any_of(kDevicePrefixes.begin(), kDevicePrefixes.end(),
                     [&](std::string_view p) { return path.starts_with(p); });
}

// Without a '?' find gives npos and the whole path is kept. Log lines use this form, which leaves
// query values out of them.
std::string_view RouteOf(std::string_view path) { return path.substr(0, path.find('?')); }

// The path of an absolute URL, without query: "http://h:1/a/b?x" gives "/a/b".
std::string_view URLPath(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  // A URL with only a host has no path; the empty route then matches neither the timed prefix nor
  // the refresh path.
  if (slash == std::string_view::npos) return "";
  return RouteOf(rest.substr(slash));
}

// nlohmann's messages start with "[json.exception.type_error.302] ".
std::string JSONMessage(const std::exception& e) {
  // For example "[json.exception.type_error.302] type must be string" becomes "type must be
  // string". The view points into the exception's own text, hence the copy on return.
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// "scheme://host:port" of an absolute URL, lower-cased.
std::string OriginOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  auto end = url.find_first_of("/?#", scheme + 3);
  return base::ToLowerASCII(url.substr(0, end));
}

// The client's own HTTP client: the given one's settings, with the answer
// size capped and a redirect that leaves the origin it came from refused
// (the session token and the device proof travel in headers a redirect
// would carry along) before any rule of the given client's own.
std::shared_ptr<const base::HttpClient> OwnHTTPClient(
    const std::shared_ptr<const base::HttpClient>& given) {
  base::HttpClientOptions opts = given != nullptr ? given->Options() : base::HttpClientOptions{};
  // The cap only ever lowers the number: a smaller limit set on the given client stays in force.
  opts.maxBodyBytes = std::min(opts.maxBodyBytes, kMaxResponseBytes);
  // The earlier hook is copied into the lambda before opts.redirectHook is overwritten; reading it
  // from opts later would find this new hook instead.
  opts.redirectHook = [then = opts.redirectHook](const base::HttpRequest& next,
                                                 const base::HttpResponse& from) {
    if (OriginOf(next.url) != OriginOf(from.url)) {
      return base::Status(base::Error("redirect to another host refused"));
    }
    return then ? then(next, from) : base::OkStatus();
  };
  return std::make_shared<const base::HttpClient>(std::move(opts));
}

// Copies the settings of an existing client, so the size cap and redirect rule carry over and only
// the time limit changes. The refresh exchange is bounded by the context that runRefresh builds.
std::shared_ptr<const base::HttpClient> WithoutTimeout(const base::HttpClient& from) {
  base::HttpClientOptions opts = from.Options();
  opts.timeout = std::chrono::milliseconds(0);
  return std::make_shared<const base::HttpClient>(std::move(opts));
}

// Tells a cancel from a passed deadline. A caller that gave up says nothing about the cloud,
// whereas running out of time counts as a failed contact in doHTTP.
bool CanceledByOwner(const base::Context& ctx) {
  return ctx.Done() && base::Is(ctx.Err(), base::kCanceled);
}

// A staff request its context ended says so (cancelled, or out of time),
// not that the session changed.
base::Status staffRefusal(const base::Context& ctx, const base::Sentinel& why) {
  if (ctx.Done()) return ctx.Err();
  return why;
}

}  // namespace

// Marks the body present even when the text is empty, which sets it apart from a default JSONBody,
// for which doHTTP sets no body. The text is not checked for being valid JSON.
JSONBody JSONBody::Raw(std::string json) {
  JSONBody b;
  b.present_ = true;
  b.text_ = std::move(json);
  return b;
}

// Keeps the bare pointer, so the string must outlive the request. doHTTP does not decode an empty
// answer, and the string then keeps its former content.
JSONTarget JSONTarget::Raw(std::string* out) {
  return Func([out](std::string_view body) -> base::Status {
    out->assign(body);
    return {};
  });
}

JSONTarget JSONTarget::Func(DecodeFunc fn) {
  JSONTarget t;
  t.decode_ = std::move(fn);
  return t;
}

// Turns exceptions from the parse and from fn alike into an error, so fn can use nlohmann's
// throwing accessors. If fn throws halfway, whatever it has already assigned stays assigned.
base::Status JSONTarget::DecodeWith(std::string_view body,
                                    const std::function<void(const nlohmann::json&)>& fn) {
  try {
    nlohmann::json j = nlohmann::json::parse(body);
    fn(j);
  } catch (const std::exception& e) {
    return base::Error(JSONMessage(e));
  }
  return {};
}

// doUserAuthWith uses this after a 401: the cloud has refused the token, so its recorded expiry no
// longer tells whether it is usable.
base::Context WithForcedRefresh(const base::Context& ctx) {
  return base::WithValue(ctx, kForcedRefreshKey, true);
}

bool IsForcedRefresh(const base::Context& ctx) {
  const bool* v = ctx.Value(kForcedRefreshKey);
  return v != nullptr && *v;
}

// refreshHTTP_ is built from *httpClient_, and members are initialised in the order the class
// declares them, so httpClient_ must be declared first. The auth store is a plain pointer that is
// not owned here; it may be null, and otherwise has to outlive the client.
APIClient::APIClient(std::string baseURL, std::shared_ptr<const base::HttpClient> httpClient,
                     AuthStore* authStore, base::Logger logger, std::string appVersion)
    : baseURL_(std::move(baseURL)),
      httpClient_(OwnHTTPClient(httpClient)),
      refreshHTTP_(WithoutTimeout(*httpClient_)),
      authStore_(authStore),
      logger_(std::move(logger)),
      appVersion_(std::move(appVersion)),
      lifetime_(base::WithCancel(base::Background())) {}

// Cancelling first cuts a running token exchange short; the wait then keeps the members alive
// until the task, which uses this, has ended. In the other order destruction could last as long as
// the exchange's own time limit.
APIClient::~APIClient() {
  lifetime_.cancel();
  refreshTasks_.Wait();
}

// ---- setters ----------------------------------------------------------------

void APIClient::SetReachability(std::shared_ptr<Reachability> tracker) {
  std::lock_guard lk(hooksMu_);
  reachability_ = std::move(tracker);
}

void APIClient::SetOnPairingRevokedFn(OnPairingRevokedFn fn) {
  std::lock_guard lk(hooksMu_);
  onPairingRevoked_ = std::move(fn);
}

void APIClient::SetOnDeviceTokenRefusedFn(OnDeviceTokenRefusedFn fn) {
  std::lock_guard lk(hooksMu_);
  onDeviceTokenRefused_ = std::move(fn);
}

// Hands out a shared owner, so a request can go on using its tracker after SetReachability has
// replaced it.
std::shared_ptr<Reachability> APIClient::tracker() const {
  std::lock_guard lk(hooksMu_);
  return reachability_;
}

// A default Time as expiry means it is not known; doUserAuthWith then skips the early refresh and
// relies on a 401 to trigger one.
void APIClient::SetUserTokenWithExpiry(std::string token, base::Time expiry) {
  std::unique_lock lk(userMu_);
  userToken_ = std::move(token);
  userTokenExpiresAt_ = expiry;
}

void APIClient::SetSessionToken(std::string token) {
  std::unique_lock lk(userMu_);
  sessionToken_ = std::move(token);
}

// Signs the staff member out of this client but leaves the hooks installed for the next sign-in.
void APIClient::ClearUserToken() {
  std::unique_lock lk(userMu_);
  userToken_.clear();
  sessionToken_.clear();
  userTokenExpiresAt_ = {};
}

void APIClient::SetRefreshUserTokenFn(RefreshUserTokenFn fn) {
  std::unique_lock lk(userMu_);
  refreshUserTokenFn_ = std::move(fn);
}

void APIClient::SetRecreateSessionFn(RecreateSessionFn fn) {
  std::unique_lock lk(userMu_);
  recreateSessionFn_ = std::move(fn);
}

void APIClient::SetOnSessionRevokedFn(OnSessionRevokedFn fn) {
  std::unique_lock lk(userMu_);
  onSessionRevoked_ = std::move(fn);
}

// The check and the write happen under one exclusive lock. A refresh that finishes late therefore
// cannot put its token into a session that replaced the expected one in between. On false nothing
// has been changed, and the same holds for the two methods below.
bool APIClient::SetUserTokenForSession(const base::Context& ctx, std::string token,
                                       base::Time expiry) {
  std::unique_lock lk(userMu_);
  if (!expectedUserSession(ctx, sessionToken_)) return false;
  userToken_ = std::move(token);
  userTokenExpiresAt_ = expiry;
  return true;
}

bool APIClient::SetSessionTokenForSession(const base::Context& ctx, std::string token) {
  std::unique_lock lk(userMu_);
  if (!expectedUserSession(ctx, sessionToken_)) return false;
  sessionToken_ = std::move(token);
  return true;
}

bool APIClient::ClearUserTokenForSession(const base::Context& ctx) {
  std::unique_lock lk(userMu_);
  if (!expectedUserSession(ctx, sessionToken_)) return false;
  userToken_.clear();
  sessionToken_.clear();
  userTokenExpiresAt_ = {};
  return true;
}

// Copies tokens, expiry and hooks under one lock so that they belong together. The hooks are then
// called from the copy without userMu_ held; a hook that stores its new token through a setter
// would otherwise deadlock.
APIClient::UserSnapshot APIClient::snapshot() const {
  std::shared_lock lk(userMu_);
  return UserSnapshot{userToken_,          sessionToken_,      userTokenExpiresAt_,
                      refreshUserTokenFn_, recreateSessionFn_, onSessionRevoked_};
}

std::string APIClient::currentSessionToken() const {
  std::shared_lock lk(userMu_);
  return sessionToken_;
}

// ---- public request operations ------------------------------------------------

base::Status APIClient::Get(const base::Context& ctx, std::string_view path, JSONTarget out) {
  return doRouted(ctx, "GET", path, JSONBody(), out);
}

base::Status APIClient::Post(const base::Context& ctx, std::string_view path, JSONBody body,
                             JSONTarget out) {
  return doRouted(ctx, "POST", path, body, out);
}

base::Status APIClient::Patch(const base::Context& ctx, std::string_view path, JSONBody body,
                              JSONTarget out) {
  return doRouted(ctx, "PATCH", path, body, out);
}

base::Status APIClient::Delete(const base::Context& ctx, std::string_view path, JSONTarget out) {
  return doRouted(ctx, "DELETE", path, JSONBody(), out);
}

// Uses the device token whatever the path is, skipping the choice by prefix and the timing log in
// doRouted.
base::Status APIClient::DoAuth(const base::Context& ctx, std::string_view method,
                               std::string_view path, JSONBody body, JSONTarget out) {
  return doAuth(ctx, method, path, body, out);
}

base::Status APIClient::DoUserAuth(const base::Context& ctx, std::string_view method,
                                   std::string_view path, JSONBody body, JSONTarget out) {
  return doUserAuthWith(ctx, method, path, body, out, {});
}

// The empty scheme and token make doPlain leave out the Authorization header.
base::Status APIClient::PostPublic(const base::Context& ctx, std::string_view path, JSONBody body,
                                   JSONTarget out) {
  return doPlain(ctx, "POST", path, body, out, "", "");
}

// A staff request that also shows which device it comes from. In contrast to doAuth, which goes
// ahead with whatever token is stored, this one is not sent without an unexpired device token.
base::Status APIClient::PostWithDeviceProof(const base::Context& ctx, std::string_view path,
                                            JSONBody body, JSONTarget out) {
  std::string proof;
  if (authStore_ != nullptr) {
    if (authStore_->IsTokenExpiring(kDeviceRefreshWindow)) {
      // A failed refresh is only logged, because the window opens before the token runs out and
      // the current one may still be valid; the expiry check below decides.
      if (base::Status st = RefreshAccessToken(ctx); !st.ok()) {
        logger_.Warn("device token refresh failed before a device-proven request",
                     {{"error", st.error()}});
      }
    }
    auto creds = authStore_->Load(ctx);
    if (creds.ok() && !creds->AccessToken.empty() && !(base::Now() > creds->ExpiresAt)) {
      proof = creds->AccessToken;
    }
  }
  // Reached without a proof when there is no store, loading failed, or the token is empty or past
  // its expiry.
  if (proof.empty()) return kDeviceProofUnavailable;
  return doUserAuthWith(ctx, "POST", path, body, out, {{"X-Viza-Device-Token", proof}});
}

// ---- routing -----------------------------------------------------------------

base::Status APIClient::doRouted(const base::Context& ctx, std::string_view method,
                                 std::string_view path, const JSONBody& body,
                                 const JSONTarget& out) {
  if (!path.starts_with(kTimedPrefix)) return doRoutedInner(ctx, method, path, body, out);

  const std::string route(RouteOf(path));
  logger_.Info("scan request started", {{"method", method}, {"route", route}});
  // A steady clock, so that setting the system time does not distort the duration. The span covers
  // token refreshes and a repeated request as well as the first exchange.
  auto start = std::chrono::steady_clock::now();
  base::Status st = doRoutedInner(ctx, method, path, body, out);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  if (st.ok()) {
    logger_.Info("scan request completed",
                 {{"method", method}, {"route", route}, {"duration_ms", ms}});
    return st;
  }
  std::vector<base::Attr> attrs = {{"method", method}, {"route", route}, {"duration_ms", ms}};
  // An APIError means the cloud answered with status 400 or above; the other branch covers
  // failures without such an answer.
  if (const APIError* api = AsAPIError(st.error())) {
    attrs.emplace_back("http_status", api->StatusCode);
    attrs.emplace_back("error_code", api->Code());
    attrs.emplace_back("error_kind", "http_error");
    attrs.emplace_back("error_type", "APIError");
  } else {
    // Stays "client_error" for whatever is neither a cancel nor a passed deadline, such as
    // kNoUserSessionToken.
    std::string kind = "client_error";
    if (base::Is(st.error(), base::kCanceled)) kind = "context_canceled";
    if (base::Is(st.error(), base::kDeadlineExceeded)) kind = "timeout";
    attrs.emplace_back("error_kind", kind);
    attrs.emplace_back("error_type", st.error().SentinelID() != nullptr ? "Sentinel" : "Error");
  }
  logger_.Log(base::Level::kWarn, "scan request failed", attrs);
  return st;
}

base::Status APIClient::doRoutedInner(const base::Context& ctx, std::string_view method,
                                      std::string_view path, const JSONBody& body,
                                      const JSONTarget& out) {
  if (IsDevicePath(path)) return doAuth(ctx, method, path, body, out);
  return doUserAuthWith(ctx, method, path, body, out, {});
}

// ---- device path -------------------------------------------------------------

base::Status APIClient::doAuth(const base::Context& ctx, std::string_view method,
                               std::string_view path, const JSONBody& body, const JSONTarget& out) {
  if (authStore_ == nullptr) return base::Wrap(kNotPaired, "load credentials");
  if (authStore_->IsTokenExpiring(kDeviceRefreshWindow)) {
    if (base::Status st = RefreshAccessToken(ctx); !st.ok()) {
      logger_.Warn("token refresh failed, proceeding with current token", {{"error", st.error()}});
    }
  }
  // Loaded after the refresh, so that a renewed token is the one sent.
  auto creds = authStore_->Load(ctx);
  if (!creds.ok()) return base::Wrap(creds.error(), "load credentials");
  return doPlain(ctx, method, path, body, out, "VizaBearer", creds->AccessToken);
}

// Lets concurrent callers share one exchange: the first starts it as a task and the others wait on
// the same flight. This matters because the refresh token is good for one use, and two exchanges
// side by side would offer the same one twice.
base::Status APIClient::RefreshAccessToken(const base::Context& ctx) {
  if (authStore_ == nullptr) return kNotPaired;
  std::shared_ptr<RefreshFlight> flight;
  {
    std::lock_guard lk(deviceRefreshMu_);
    if (flight_ != nullptr) {
      flight = flight_;  // the exchange under way answers this caller too
    } else {
      // Checked again under the lock: a caller may have seen the old token just before another
      // exchange finished, and now finds it renewed and has nothing to do.
      if (!authStore_->IsTokenExpiring(kDeviceRefreshWindow)) return {};
      BASE_ASSIGN_OR_RETURN(AuthCredentials creds, authStore_->Load(ctx));
      // The hold-back applies to the refused token alone. Once the store holds a different refresh
      // token, for instance after pairing again, the next call tries it at once.
      if (!refusedRefreshToken_.empty() && creds.RefreshToken == refusedRefreshToken_ &&
          base::Now() < refusedRetryAt_) {
        return base::Wrap(refusal_, "device token refresh held back after a refusal");
      }
      // A caller whose context has already ended must not start an exchange that would outlive it.
      BASE_TRY(ctx.Err());
      // flight_ is set before the lock is released, so later callers join instead of starting
      // their own. The task holds its own reference, which keeps the flight alive if the callers
      // stop waiting.
      flight = flight_ = std::make_shared<RefreshFlight>();
      refreshTasks_.Go("deviceTokenRefresh",
                       [this, flight, creds = std::move(creds)] { runRefresh(*flight, creds); });
    }
  }
  // Only this caller's wait ends here; the exchange goes on, and a later call can still join it.
  if (!flight->done.Wait(ctx)) {
    return base::Wrap(ctx.Err().error(), "device token refresh still running");
  }
  return flight->result;
}

// The cloud retires the refresh token as it answers: an exchange cut short
// once sent would leave the till holding a dead token until it is paired
// again, so the exchange and the save run to their end on their own clock,
// whether or not the caller still waits.
void APIClient::runRefresh(RefreshFlight& flight, const AuthCredentials& creds) {
  // Hangs from lifetime_ rather than a caller's context, so the time limit or the destructor can
  // end it, but a caller cannot.
  base::CancelContext own = base::WithTimeout(lifetime_.ctx, kDeviceRefreshLimit);
  base::Status result;
  auto resp = RefreshToken(own.ctx, creds.DeviceID, creds.RefreshToken);
  if (resp.ok()) {
    // ExpiresIn counts seconds from now: 3600 gives an expiry one hour ahead. Zero or a negative
    // value falls back to kDefaultDeviceTokenLife.
    base::Time expiry =
        base::Now() + (resp->ExpiresIn > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::seconds(resp->ExpiresIn))
                                           : std::chrono::nanoseconds(kDefaultDeviceTokenLife));
    // The tokens are saved while flight_ is still set, so callers arriving meanwhile join this
    // flight rather than load the retired token. A failed save becomes the result they receive.
    result = authStore_->UpdateTokens(own.ctx, resp->AccessToken, resp->RefreshToken, expiry);
  } else {
    reportRevokedIfTerminal(resp.error(), creds);
    result = resp.error();
  }
  own.cancel();
  {
    std::lock_guard lk(deviceRefreshMu_);
    if (resp.ok()) {
      refusedRefreshToken_.clear();
      refusedWait_ = {};
    } else {
      noteRefreshRefused(resp.error(), creds);
    }
    // The result has to be in place before Raise, because waiters read it without the lock.
    // Clearing flight_ in the same locked section lets the next caller start afresh.
    flight.result = std::move(result);
    flight_.reset();
  }
  flight.done.Raise();
}

// Under deviceRefreshMu_. A 401 says the refresh token is dead (retired or
// unknown): offering it again cannot succeed, and every device call fails
// until the till is paired again, so staff are told each time it is refused.
void APIClient::noteRefreshRefused(const base::Error& err, const AuthCredentials& creds) {
  const APIError* api = AsAPIError(err);
  // Other failures, such as a lost connection or a 500, set no hold-back, so the next caller may
  // try again at once.
  if (api == nullptr || api->StatusCode != 401) return;
  // The wait starts at kDeadRefreshFirstWait and doubles with each further refusal up to
  // kDeadRefreshMaxWait: a first wait of w is followed by 2w, then 4w. A successful exchange sets
  // it back to zero.
  refusedWait_ = refusedWait_.count() == 0 ? std::chrono::minutes(kDeadRefreshFirstWait)
                                           : std::min(refusedWait_ * 2, kDeadRefreshMaxWait);
  refusedRefreshToken_ = creds.RefreshToken;
  refusal_ = err;
  refusedRetryAt_ = base::Now() + refusedWait_;
  logger_.Error("device refresh token refused — this terminal must be re-paired",
                {{"detail", err},
                 {"effect", "incoming orders, printer status and print activity fail until then"},
                 {"next_try_in", base::FormatDuration(refusedWait_)}});
  OnDeviceTokenRefusedFn fn;
  {
    // Takes hooksMu_ while deviceRefreshMu_ is held. Code that holds hooksMu_ must therefore not
    // go on to take deviceRefreshMu_, or the two can deadlock.
    std::lock_guard lk(hooksMu_);
    fn = onDeviceTokenRefused_;
  }
  // Runs as its own task because deviceRefreshMu_ is still held; called directly, a hook that
  // asked for a token refresh would block on it.
  if (fn) base::Go("onDeviceTokenRefused", std::move(fn));
}

void APIClient::reportRevokedIfTerminal(const base::Error& err, const AuthCredentials& creds) {
  const APIError* api = AsAPIError(err);
  // Only a 403 with this code counts as a revoked pairing; a 403 for another reason is left to the
  // caller.
  if (api == nullptr || api->StatusCode != 403 || api->Code() != "permission_denied") return;
  // The pairing time is part of the key, so a till paired again under the same device id counts as
  // new and can be reported once more.
  const std::string pairing =
      creds.DeviceID + "\n" + base::FormatRFC3339(creds.PairedAt, base::TimeFraction::kTrimmed);
  OnPairingRevokedFn fn;
  {
    std::lock_guard lk(hooksMu_);
    // Test and mark share one lock, so each pairing is logged and announced once however often the
    // refusal comes back.
    if (revokedReported_ && revokedPairing_ == pairing) return;
    revokedReported_ = true;
    revokedPairing_ = pairing;
    fn = onPairingRevoked_;
  }
  logger_.Error("device pairing has been revoked — this terminal must be re-paired",
                {{"detail", err},
                 {"effect", "all syncs, the heartbeat, and incoming-order alerts fail until then"},
                 {"action", "pair again with a fresh code from Brisko Vuzur"}});
  if (fn) base::Go("onPairingRevoked", std::move(fn));
}

// ---- staff path --------------------------------------------------------------

bool APIClient::recordRemintAndExceeded() {
  // Counts invalidated sessions in a sliding window: old entries are dropped, this one is added,
  // and the result turns true when the count passes kRemintLimit. With a limit of 3, the fourth
  // call inside the window returns true.
  std::lock_guard lk(remintMu_);
  base::Time now = base::Now();
  std::erase_if(remintTimes_, [&](base::Time t) { return !(t > now - kRemintWindow); });
  remintTimes_.push_back(now);
  return static_cast<int>(remintTimes_.size()) > kRemintLimit;
}

base::Status APIClient::doUserAuthWith(const base::Context& ctx, std::string_view method,
                                       std::string_view path, const JSONBody& body,
                                       const JSONTarget& out, const std::vector<Header>& extra) {
  // The hooks used below come from this one copy, while the tokens are read again after each hook
  // has run. Between the steps the session is compared with the one the context expects, so that a
  // request begun by one staff member is not continued under another.
  const UserSnapshot snap = snapshot();
  if (!expectedUserRequest(ctx, snap.sessionToken)) return staffRefusal(ctx, kStaffSessionChanged);
  if (snap.userToken.empty()) return kNoUserSessionToken;
  std::string userToken = snap.userToken;
  std::string sessionToken = snap.sessionToken;

  // Refreshes ahead of time only if the expiry is known and a hook is installed. Should that fail,
  // the request still goes out, as the current token may have time left.
  if (snap.expiresAt != base::Time{} && snap.refresh &&
      ExpiresWithin(snap.expiresAt, kStaffRefreshWindow)) {
    if (base::Status st = snap.refresh(ctx); !st.ok()) {
      logger_.Warn("proactive firebase token refresh failed, proceeding with current token",
                   {{"error", st.error()}});
    }
    // The hook returns only a status; its new token arrives through the setters, so the state has
    // to be read again. A sign-out may have happened meanwhile.
    UserSnapshot now = snapshot();
    if (!expectedUserRequest(ctx, now.sessionToken)) return staffRefusal(ctx, kStaffSessionChanged);
    if (now.userToken.empty()) return kUserTokenClearedDuringRefresh;
    userToken = std::move(now.userToken);
    sessionToken = std::move(now.sessionToken);
  }

  auto headersFor = [&](const std::string& user, const std::string& session) {
    std::vector<Header> h = extra;
    h.push_back({"Authorization", user});
    h.push_back({"X-Session-Token", session});
    return h;
  };

  base::Status first =
      doWithHeaders(ctx, method, path, body, out, headersFor(userToken, sessionToken));
  if (first.ok()) return first;

  // The request's own failure (a time-out, a cancel) is its reason.
  if (ctx.Done()) return first;
  // Asked before looking at the answer: if the session changed during the exchange, a repeat would
  // go out under the new one.
  if (!expectedUserRequest(ctx, currentSessionToken())) return kStaffSessionChanged;
  const APIError* api = AsAPIError(first.error());
  // New credentials can only help against a 401 or 403; other failures go back to the caller
  // without a second attempt.
  if (api == nullptr || (api->StatusCode != 401 && api->StatusCode != 403)) return first;
  const std::string code = api->Code();
  const int status = api->StatusCode;

  bool sessionFailure = code == kSessionRequired || code == kSessionInvalid;
  bool claimed = false;
  if (sessionFailure && snap.recreate) {
    bool expected = false;
    // Lets one request at a time re-create the session. One that loses the race does not wait:
    // with a 401 it goes on to the token refresh below, with a 403 it returns its first answer.
    claimed = recreatingSession_.compare_exchange_strong(expected, true);
  }
  if (claimed) {
    // Clears the flag on every way out of this block. The repeated request runs before the
    // destructor does, so the flag stays set until that answer is in.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{recreatingSession_};

    // Only SESSION_INVALID is counted; a missing session (SESSION_REQUIRED) can be re-created any
    // number of times without being taken for a revocation.
    if (code == kSessionInvalid && recordRemintAndExceeded()) {
      logger_.Warn("talvo session repeatedly invalidated — treating as revocation, signing out",
                   {{"path", path}});
      if (snap.onRevoked) snap.onRevoked(ctx);
      return first;
    }
    logger_.Debug("user request returned session auth failure — re-minting talvo session",
                  {{"path", path}, {"code", code}, {"status", status}});
    // If no new session can be had, the caller gets the cloud's original answer rather than the
    // hook's error.
    if (base::Status st = snap.recreate(ctx); !st.ok()) return first;
    UserSnapshot now = snapshot();
    if (!expectedUserRequest(ctx, now.sessionToken)) return staffRefusal(ctx, kStaffSessionChanged);
    if (now.sessionToken.empty()) return first;
    return doWithHeaders(ctx, method, path, body, out, headersFor(now.userToken, now.sessionToken));
  }

  // A 403 is not about an outdated token, so only a 401 is worth a refresh. That includes a
  // session failure this request did not claim above.
  if (!snap.refresh || status != 401) return first;
  logger_.Debug("user request returned 401 — attempting reactive firebase token refresh",
                {{"path", path}});
  if (base::Status st = snap.refresh(WithForcedRefresh(ctx)); !st.ok()) return first;
  UserSnapshot now = snapshot();
  if (!expectedUserRequest(ctx, now.sessionToken)) return staffRefusal(ctx, kStaffSessionChanged);
  if (now.userToken.empty()) return first;
  return doWithHeaders(ctx, method, path, body, out, headersFor(now.userToken, now.sessionToken));
}

// Checks the session twice, here and again from doHTTP just before sending, as it may change while
// the request is put together. The session compared is the one in the headers, so the check
// concerns what would really be sent.
base::Status APIClient::doWithHeaders(const base::Context& ctx, std::string_view method,
                                      std::string_view path, const JSONBody& body,
                                      const JSONTarget& out, const std::vector<Header>& headers) {
  std::string session;
  for (const Header& h : headers) {
    if (h.name == "X-Session-Token") session = h.value;
  }
  if (!expectedUserRequest(ctx, session)) return staffRefusal(ctx, kStaffRequestContextChanged);
  std::vector<Header> set;
  for (const Header& h : headers) {
    // An absent token or session leaves its header out instead of sending it blank.
    if (!h.value.empty()) set.push_back(h);
  }
  // Captures locals by reference, which holds because doHTTP calls it before returning and does
  // not keep it.
  return doHTTP(ctx, method, baseURL_ + std::string(path), body, out, set, [&]() -> base::Status {
    if (!expectedUserRequest(ctx, session)) return staffRefusal(ctx, kStaffRequestContextChanged);
    return {};
  });
}

base::Status APIClient::doPlain(const base::Context& ctx, std::string_view method,
                                std::string_view path, const JSONBody& body, const JSONTarget& out,
                                std::string_view scheme, std::string_view token) {
  std::vector<Header> headers;
  if (!scheme.empty() && !token.empty()) {
    headers.push_back({"Authorization", fmt::format("{} {}", scheme, token)});
  }
  // The null callback means no check before sending: these requests are not tied to a staff
  // session.
  return doHTTP(ctx, method, baseURL_ + std::string(path), body, out, headers, nullptr);
}

// ---- the exchange ------------------------------------------------------------

base::Status APIClient::doHTTP(const base::Context& ctx, std::string_view method,
                               const std::string& url, const JSONBody& body, const JSONTarget& out,
                               const std::vector<Header>& headers,
                               const std::function<base::Status()>& beforeSend) {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  if (body.Present()) {
    // A body that could not be encoded ends the call before anything is sent, and the tracker is
    // not told.
    if (body.Err()) return base::Wrap(*body.Err(), "marshal body");
    req.body = body.Text();
  }
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", "BriskoViza/" + appVersion_);
  req.headers.Set("X-App-Version", appVersion_);
  for (const Header& h : headers) req.headers.Set(h.name, h.value);

  // The last point at which the request can be dropped without the cloud having seen it.
  if (beforeSend) BASE_TRY(beforeSend());

  const std::string_view route = URLPath(url);
  const bool timed = route.starts_with(kTimedPrefix);
  if (timed) logger_.Info("scan HTTP sending", {{"method", method}, {"route", route}});

  // Fetched once, so that the outcome goes to the tracker that was installed when the request
  // began.
  auto tr = tracker();
  const base::HttpClient& http = route == kRefreshPath ? *refreshHTTP_ : *httpClient_;
  auto resp = http.Do(ctx, req);
  if (!resp.ok()) {
    if (base::Is(resp.error(), base::kResponseTooLarge)) {
      if (tr) tr->Observe(true);  // the cloud did answer
      return base::Wrap(base::Wrap(resp.error(), fmt::format("limit {} bytes",
                                                             httpClient_->Options().maxBodyBytes)),
                        "read response");
    }
    // A time-out counts as unreachable; a request its caller cancelled leaves the tracker's state
    // alone.
    if (tr && !CanceledByOwner(ctx)) tr->Observe(false);
    return base::Wrap(resp.error(), "http request");
  }
  // Any answer proves the cloud reachable, even a 500, which becomes an error further down.
  if (tr) tr->Observe(true);
  if (timed) {
    logger_.Info("scan HTTP response",
                 {{"method", method}, {"route", route}, {"http_status", resp->status}});
  }

  if (resp->status >= 400) {
    return MakeAPIError(APIError{resp->status, std::move(resp->body), url, std::string(method)});
  }
  // An empty answer is a success that leaves the target untouched, so callers need a sensible
  // starting value in it.
  if (out.Present() && !resp->body.empty()) {
    if (base::Status st = out.Decode(resp->body); !st.ok()) {
      // The cloud has already accepted the request at this point, so this error does not mean that
      // nothing was done there.
      return base::Wrap(st.error(), "unmarshal response");
    }
  }
  return {};
}

// ---- reachability probe ------------------------------------------------------

void APIClient::ProbeReachability(const base::Context& ctx) {
  auto tr = tracker();
  if (!tr) return;
  // The probe gets its own short limit but still ends early when the caller's context does.
  auto [pctx, cancel] = base::WithTimeout(ctx, kProbeLimit);
  base::HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + "/health";
  req.headers.Set("User-Agent", "BriskoViza/" + appVersion_);
  req.headers.Set("X-App-Version", appVersion_);
  // The health answer is not read.
  req.onBody = [](const base::HttpResponse&, std::string_view) -> base::Status { return {}; };
  auto resp = httpClient_->Do(pctx, req);
  if (!resp.ok()) {
    base::Status why = pctx.Err();
    // With the context still live the connection itself failed, and a passed deadline means no
    // answer in time; both count as unreachable. A cancelled probe has learned nothing and reports
    // nothing.
    if (why.ok() || base::Is(why.error(), base::kDeadlineExceeded)) tr->Observe(false);
  } else {
    // The status is not looked at: an error page from the health address still shows that the
    // cloud answers.
    tr->Observe(true);
  }
  cancel();
}

}  // namespace viza::connect
