// The one client of the cloud's REST API. Every cloud call of the till goes
// through it: it picks the credential by path (the device's "VizaBearer"
// token for the device prefixes, the signed-in staff member's ID token and
// session token for everything else), keeps the device token fresh, keeps
// the staff session usable (refresh, re-mint, sign-out when the cloud keeps
// rejecting it), turns HTTP failures into APIError and reports every
// outcome to the Reachability tracker. No token is ever logged.
//
// The cloud link module builds one client and hands it out; the sign-in
// module installs the staff hooks and sets the staff credentials.
//
// Thread-safety: every member may be called from any thread at any time.
// The staff credentials and hooks are read as one snapshot per request and
// no lock is held during I/O. The hooks run in the calling task (and must
// not call the client's setters under a lock the caller holds);
// the revoked-pairing callback runs in a task of its own. The revoked-pairing
// report is made once per pairing: a till paired again in the same process
// reports a second revocation too.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/net/http_client.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/reachability.h"

namespace viza::connect {

// A device-proven staff request found no usable device token.
inline constexpr base::Sentinel kDeviceProofUnavailable{
    "this till could not prove itself to Brisko"};
// The request belongs to a staff session that is no longer current, or its
// guard no longer wants it.
inline constexpr base::Sentinel kStaffSessionChanged{"staff session changed; refresh duties"};
inline constexpr base::Sentinel kStaffRequestContextChanged{
    "staff request context changed; refresh duties"};
inline constexpr base::Sentinel kNoUserSessionToken{"no user session token set"};
inline constexpr base::Sentinel kUserTokenClearedDuringRefresh{
    "user session token cleared during refresh"};
// An answer larger than the client accepts (the HTTP client's sentinel).
inline constexpr const base::Sentinel& kResponseTooLarge = base::kResponseTooLarge;

inline constexpr std::chrono::minutes kDeviceRefreshWindow{5};
// How long a device token exchange may take once started: longer than the
// whole-request time-out of other calls, as the cloud retires the old pair
// when it answers, however late.
inline constexpr std::chrono::seconds kDeviceRefreshLimit{120};
// After the cloud refuses the refresh token as dead, the same token is not
// offered again before this wait, doubled at each refusal up to the cap.
inline constexpr std::chrono::minutes kDeadRefreshFirstWait{1};
inline constexpr std::chrono::minutes kDeadRefreshMaxWait{30};
inline constexpr std::chrono::minutes kStaffRefreshWindow{5};
inline constexpr std::chrono::hours kDefaultDeviceTokenLife{1};
inline constexpr std::chrono::minutes kRemintWindow{5};
inline constexpr int kRemintLimit = 3;
inline constexpr std::chrono::seconds kProbeLimit{4};
// Largest answer body read from the cloud.
inline constexpr std::size_t kMaxResponseBytes = 32 * 1024 * 1024;
// Largest label file fetched.
inline constexpr std::size_t kMaxLabelFileBytes = 16 * 1024 * 1024;

// A request body: absent, or JSON text made when the body is built (a value
// that cannot be encoded keeps the failure, reported as "marshal body: ...").
class JSONBody {
 public:
  JSONBody() = default;
  JSONBody(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires(!std::same_as<std::decay_t<T>, JSONBody> &&
           !std::same_as<std::decay_t<T>, std::nullptr_t>) JSONBody(const T& value)
      : present_(true) {  // NOLINT(google-explicit-constructor)
    try {
      if constexpr (std::same_as<std::decay_t<T>, nlohmann::ordered_json> ||
                    std::same_as<std::decay_t<T>, nlohmann::json>) {
        text_ = value.dump();
      } else {
        text_ = nlohmann::json(value).dump();
      }
    } catch (const std::exception& e) {
      err_ = base::Error(e.what());
    }
  }
  // JSON text sent as it stands.
  static JSONBody Raw(std::string json);

  bool Present() const { return present_; }
  const std::string& Text() const { return text_; }
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  bool present_ = false;
  std::string text_;
  std::optional<base::Error> err_;
};

// A list of such records; null is an empty list. Declared ahead of the
// concept so that lists of any package's records meet it.
template <class T>
requires requires(const nlohmann::json& j, T& v) {
  { DecodeJSON(j, v) } -> std::same_as<base::Status>;
}
base::Status DecodeJSON(const nlohmann::json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) {
    return base::Error("json: cannot unmarshal " + std::string(base::wire::KindName(j)) +
                       " into value of type array");
  }
  for (const nlohmann::json& item : j) BASE_TRY(DecodeJSON(item, out.emplace_back()));
  return {};
}

// A cloud record with its own decoder: DecodeJSON(json, T&) returning a
// Status, beside the type.
template <class T>
concept JSONDecodable = requires(const nlohmann::json& j, T& v) {
  { DecodeJSON(j, v) } -> std::same_as<base::Status>;
};

// Where a JSON answer goes: nowhere, into a value through its DecodeJSON,
// into a faithful base::JSONValue or a parsed nlohmann::json, or through a
// decoding function. The decoder runs only for a non-empty body with a status below
// 400.
class JSONTarget {
 public:
  using DecodeFunc = std::function<base::Status(std::string_view body)>;

  JSONTarget() = default;
  JSONTarget(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  JSONTarget(T* out) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::same_as<T, base::JSONValue>) {
      decode_ = [out](std::string_view body) -> base::Status {
        BASE_ASSIGN_OR_RETURN(*out, base::ParseJSONValue(body));
        return {};
      };
    } else if constexpr (JSONDecodable<T>) {
      decode_ = [out](std::string_view body) -> base::Status {
        base::Status st;
        BASE_TRY(DecodeWith(body, [&](const nlohmann::json& j) { st = DecodeJSON(j, *out); }));
        return st;
      };
    } else {
      static_assert(std::same_as<T, nlohmann::json>,
                    "a JSON answer is decoded by the record's DecodeJSON (base::wire)");
      decode_ = [out](std::string_view body) -> base::Status {
        return DecodeWith(body, [out](const nlohmann::json& j) { *out = j; });
      };
    }
  }
  // The body's text unchanged.
  static JSONTarget Raw(std::string* out);
  static JSONTarget Func(DecodeFunc fn);

  bool Present() const { return static_cast<bool>(decode_); }
  base::Status Decode(std::string_view body) const { return decode_(body); }

  // Parses the body and runs fn on it, turning what nlohmann throws into an
  // error with its message.
  static base::Status DecodeWith(std::string_view body,
                                 const std::function<void(const nlohmann::json&)>& fn);

 private:
  DecodeFunc decode_;
};

// Marks a staff token refresh as forced: asked for after a staff request was
// answered 401, so the hook renews the token whatever its remaining life.
base::Context WithForcedRefresh(const base::Context& ctx);
bool IsForcedRefresh(const base::Context& ctx);

// The catalogue mirrors' operations: their records are declared with the
// mirrors, which define these members.
struct VizaConfig;
struct ProductPage;
struct MaterialPage;
struct AssetPage;
struct BatchPage;
struct CollectionPage;
struct CreateDraftBatchRequest;
struct CreateDraftBatchResponse;

class APIClient {
 public:
  using RefreshUserTokenFn = std::function<base::Status(const base::Context&)>;
  using RecreateSessionFn = std::function<base::Status(const base::Context&)>;
  using OnSessionRevokedFn = std::function<void(const base::Context&)>;
  using OnPairingRevokedFn = std::function<void()>;
  using OnDeviceTokenRefusedFn = std::function<void()>;

  // Request paths are appended to baseURL as they are. authStore may be null
  // (no device credential) and must outlive the client. The client sends
  // with httpClient's settings, but reads at most kMaxResponseBytes of an
  // answer and refuses a redirect that leaves the origin it came from: the
  // session token and the device proof travel in headers that it would
  // carry along.
  APIClient(std::string baseURL, std::shared_ptr<const base::HttpClient> httpClient,
            AuthStore* authStore, base::Logger logger, std::string appVersion);
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // Routed by path: "/v1/viza/", "/v1/api/viza/" and "/v1/public/viza/"
  // (byte for byte, final "/" included) carry the device credential, all
  // others the staff credential.
  base::Status Get(const base::Context& ctx, std::string_view path, JSONTarget out = {});
  base::Status Post(const base::Context& ctx, std::string_view path, JSONBody body = {},
                    JSONTarget out = {});
  base::Status Patch(const base::Context& ctx, std::string_view path, JSONBody body = {},
                     JSONTarget out = {});
  base::Status Delete(const base::Context& ctx, std::string_view path, JSONTarget out = {});
  // The device credential whatever the path.
  base::Status DoAuth(const base::Context& ctx, std::string_view method, std::string_view path,
                      JSONBody body = {}, JSONTarget out = {});
  // The staff credential whatever the path.
  base::Status DoUserAuth(const base::Context& ctx, std::string_view method, std::string_view path,
                          JSONBody body = {}, JSONTarget out = {});
  // A staff POST that also carries the device access token in
  // X-Viza-Device-Token; fails with kDeviceProofUnavailable before sending
  // when there is no unexpired device token.
  base::Status PostWithDeviceProof(const base::Context& ctx, std::string_view path,
                                   JSONBody body = {}, JSONTarget out = {});
  // No credential at all.
  base::Status PostPublic(const base::Context& ctx, std::string_view path, JSONBody body = {},
                          JSONTarget out = {});

  // GETs "/health" within 4 s and reports the outcome to the tracker; a
  // cancel by the caller reports nothing.
  void ProbeReachability(const base::Context& ctx);
  // The device token refresh, one exchange at a time: callers that come
  // while one runs share its outcome. A caller whose context ends first gets
  // that error, and the exchange still runs to its end and stores the new
  // pair. The realtime channel uses it too. A refresh token the cloud refused
  // (401) is not sent again until a back-off has passed.
  base::Status RefreshAccessToken(const base::Context& ctx);

  const std::string& BaseURL() const { return baseURL_; }
  // The tracker must outlive the client (the module owns both).
  void SetReachability(std::shared_ptr<Reachability> tracker);
  void SetOnPairingRevokedFn(OnPairingRevokedFn fn);
  // Started in a task of its own each time the cloud refuses the refresh
  // token (401): device calls fail until the till is paired again.
  void SetOnDeviceTokenRefusedFn(OnDeviceTokenRefusedFn fn);

  void SetUserTokenWithExpiry(std::string token, base::Time expiry);
  void SetSessionToken(std::string token);
  // Clears the staff token, the session token and the expiry together.
  void ClearUserToken();
  void SetRefreshUserTokenFn(RefreshUserTokenFn fn);
  void SetRecreateSessionFn(RecreateSessionFn fn);
  void SetOnSessionRevokedFn(OnSessionRevokedFn fn);
  // As the plain setters, applied only when the context has no staff-session
  // scope or its scope names the session token held now; true when applied.
  bool SetUserTokenForSession(const base::Context& ctx, std::string token, base::Time expiry);
  bool SetSessionTokenForSession(const base::Context& ctx, std::string token);
  bool ClearUserTokenForSession(const base::Context& ctx);

  // ---- Device endpoints -------------------------------------------------
  // No credential; the pairing screen gives it a 30 s deadline.
  base::Result<PairResponse> Pair(const base::Context& ctx, const PairRequest& req);
  // No credential.
  base::Result<RefreshTokenResponse> RefreshToken(const base::Context& ctx,
                                                  std::string_view deviceID,
                                                  std::string_view refreshToken);
  // diagnosticsJSON is the raw diagnostics record; both it and the statuses
  // are left out when empty.
  base::Result<HeartbeatResponse> PostHeartbeat(const base::Context& ctx,
                                                std::string_view appVersion,
                                                const std::vector<PrinterStatus>& statuses,
                                                std::string_view diagnosticsJSON);
  base::Result<VizaDeviceInfo> GetDevice(const base::Context& ctx);
  base::Result<VizaDeviceInfo> RenameDevice(const base::Context& ctx, std::string_view name);
  // payloadJSON is the station ticket's raw JSON; orderID absent sends null.
  base::Result<RelayPrintJobResponse> RelayPrintJob(
      const base::Context& ctx, std::string_view idempotencyKey, std::string_view kind,
      std::string_view stationID, std::optional<std::string> orderID, std::string_view payloadJSON,
      std::string_view reprintOf);
  base::Result<RegisterPrinterResponse> RegisterPrinter(const base::Context& ctx,
                                                        const RegisterPrinterRequest& reg);
  // The "updated" count, or -1 when the answer has none.
  base::Result<int64_t> PostPrinterStatuses(const base::Context& ctx,
                                            const std::vector<PrinterStatus>& statuses);
  // The ids in answer order.
  base::Result<std::vector<std::string>> ListPrinterIDs(const base::Context& ctx);
  base::Status SyncReceiptJobDirect(const base::Context& ctx, const SyncReceiptJobRequest& req);
  // Device credential first, the staff session after a 401/403. A JSON null
  // answer gives no hours.
  base::Result<std::optional<OperatingHours>> GetOperatingHours(const base::Context& ctx,
                                                                std::string_view storeID);
  base::Result<int64_t> GetIncomingOrderCount(const base::Context& ctx, std::string_view storeID);
  base::Result<std::vector<ShippingLabelListItem>> GetShippingLabels(const base::Context& ctx,
                                                                     std::string_view since);
  base::Result<ShippingLabelOut> GetShippingLabel(const base::Context& ctx,
                                                  std::string_view shipmentPublicID);
  // GETs an absolute https URL (loopback http is allowed for local servers)
  // with no credential; every redirect is checked the same way.
  base::Result<std::string> FetchLabelFile(const base::Context& ctx, std::string_view url);

  // ---- The catalogue mirrors' operations (defined with the mirrors) ------
  base::Result<VizaConfig> GetConfig(const base::Context& ctx);
  base::Result<ProductPage> GetProducts(const base::Context& ctx, std::string_view since, int page,
                                        std::string_view query);
  base::Status UpdateLabelFields(const base::Context& ctx, std::string_view publicID,
                                 const std::optional<std::string>& title,
                                 const std::optional<std::string>& description);
  base::Result<MaterialPage> GetMaterialSnapshot(const base::Context& ctx, std::string_view since,
                                                 int64_t afterID, std::string_view until, int page);
  base::Status UpdateMaterialLabelFields(const base::Context& ctx, int64_t materialID,
                                         const std::optional<std::string>& title,
                                         const std::optional<std::string>& description);
  base::Result<AssetPage> GetAssets(const base::Context& ctx, std::string_view since, int page,
                                    std::string_view query);
  base::Status UpdateAssetLabelFields(const base::Context& ctx, std::string_view publicID,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& description);
  base::Result<BatchPage> GetBatches(const base::Context& ctx, std::string_view since, int page);
  base::Result<CreateDraftBatchResponse> CreateDraftBatch(const base::Context& ctx,
                                                          const CreateDraftBatchRequest& req);
  base::Result<CollectionPage> GetCollections(const base::Context& ctx, std::string_view since,
                                              int page);

 private:
  struct UserSnapshot {
    std::string userToken;
    std::string sessionToken;
    base::Time expiresAt{};
    RefreshUserTokenFn refresh;
    RecreateSessionFn recreate;
    OnSessionRevokedFn onRevoked;
  };
  struct Header {
    std::string name;
    std::string value;
  };

  base::Status doRouted(const base::Context& ctx, std::string_view method, std::string_view path,
                        const JSONBody& body, const JSONTarget& out);
  base::Status doRoutedInner(const base::Context& ctx, std::string_view method,
                             std::string_view path, const JSONBody& body, const JSONTarget& out);
  base::Status doAuth(const base::Context& ctx, std::string_view method, std::string_view path,
                      const JSONBody& body, const JSONTarget& out);
  base::Status doUserAuthWith(const base::Context& ctx, std::string_view method,
                              std::string_view path, const JSONBody& body, const JSONTarget& out,
                              const std::vector<Header>& extra);
  base::Status doWithHeaders(const base::Context& ctx, std::string_view method,
                             std::string_view path, const JSONBody& body, const JSONTarget& out,
                             const std::vector<Header>& headers);
  base::Status doPlain(const base::Context& ctx, std::string_view method, std::string_view path,
                       const JSONBody& body, const JSONTarget& out, std::string_view scheme,
                       std::string_view token);
  base::Status doHTTP(const base::Context& ctx, std::string_view method, const std::string& url,
                      const JSONBody& body, const JSONTarget& out,
                      const std::vector<Header>& headers,
                      const std::function<base::Status()>& beforeSend);
  void reportRevokedIfTerminal(const base::Error& err, const AuthCredentials& creds);
  void noteRefreshRefused(const base::Error& err, const AuthCredentials& creds);
  struct RefreshFlight {
    base::Signal done;
    base::Status result;  // set before done is raised
  };
  void runRefresh(RefreshFlight& flight, const AuthCredentials& creds);
  bool recordRemintAndExceeded();
  UserSnapshot snapshot() const;
  std::string currentSessionToken() const;
  std::shared_ptr<Reachability> tracker() const;
  base::Status deviceThenStaff(const base::Context& ctx, std::string_view path,
                               std::string_view what, const JSONTarget& out,
                               const std::function<void()>& reset);

  const std::string baseURL_;
  const std::shared_ptr<const base::HttpClient> httpClient_;
  // httpClient_ without its whole-request time-out: a token exchange ends
  // only at its own limit.
  const std::shared_ptr<const base::HttpClient> refreshHTTP_;
  AuthStore* const authStore_;
  const base::Logger logger_;
  const std::string appVersion_;

  mutable std::shared_mutex userMu_;
  std::string userToken_;
  std::string sessionToken_;
  base::Time userTokenExpiresAt_{};
  RefreshUserTokenFn refreshUserTokenFn_;
  RecreateSessionFn recreateSessionFn_;
  OnSessionRevokedFn onSessionRevoked_;

  std::atomic<bool> recreatingSession_{false};
  std::mutex remintMu_;
  std::vector<base::Time> remintTimes_;
  // Over the fields below: the exchange under way, if any; the refresh
  // token the cloud last refused, why, and when it may be offered again.
  std::mutex deviceRefreshMu_;
  std::shared_ptr<RefreshFlight> flight_;
  std::string refusedRefreshToken_;
  base::Error refusal_{"refused"};
  base::Time refusedRetryAt_{};
  std::chrono::minutes refusedWait_{0};
  // Ends the exchanges still running when the client goes.
  base::CancelContext lifetime_;
  base::WaitGroup refreshTasks_;

  mutable std::mutex hooksMu_;  // over reachability_ and the two pairing hooks
  std::shared_ptr<Reachability> reachability_;
  OnPairingRevokedFn onPairingRevoked_;
  OnDeviceTokenRefusedFn onDeviceTokenRefused_;
  // The pairing (device id and pairing time) whose revocation was reported:
  // the report is made once per pairing.
  std::string revokedPairing_;
  bool revokedReported_ = false;
};

// The sentence the pairing screen shows for a failed pairing; empty for ok.
std::string FriendlyPairError(const base::Status& err);
std::string FriendlyPairError(const base::Error& err);

}  // namespace viza::connect
