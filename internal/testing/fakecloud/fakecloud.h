// A stand-in for the cloud in tests: a real HTTP and WebSocket server on
// 127.0.0.1 and a free port that records every request, answers from routes
// the test registers or scripts (status, body, headers, delay, dropped
// connection), and serves the realtime device channel /ws/viza/{device_id}/.
// State lives in memory and dies with the object.
//
//   auto cloud = fakecloud::FakeCloud::Start();
//   cloud->Respond("POST", "/v1/viza/pair/", fakecloud::Reply::JSON(200, R"({"ok":true})"));
//   ... point the client at cloud->BaseURL() ...
//   auto req = cloud->WaitForRequest("POST", "/v1/viza/pair/", 5s);
//
// Thread-safety: every method may be called from any thread while the
// server runs; responders run on the server's handler threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net/websocket.h"

namespace viza::base {
class HTTPServer;
struct Request;
class Response;
}  // namespace viza::base

namespace viza::testing::fakecloud {

// Header fields as they arrived; names compare without regard to case. (The
// server's own type stays out of this header, whose users also include the
// logger's.)
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;
  HeaderFields() = default;
  explicit HeaderFields(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct RecordedRequest {
  std::string Method;
  std::string Path;      // not decoded
  std::string RawQuery;  // not decoded
  HeaderFields Header;
  std::string Body;
  // Parameters of the test route that answered, if any.
  std::vector<std::pair<std::string, std::string>> Params;

  std::string QueryValue(std::string_view name) const;
  std::string PathValue(std::string_view name) const;
};

struct Reply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
  // Waited before answering (cut short when the server stops).
  std::chrono::milliseconds Delay{0};
  // Close the connection without any answer.
  bool Drop = false;

  static Reply JSON(int status, std::string body);
  static Reply Text(int status, std::string body);
  static Reply Dropped();
};

using Responder = std::function<Reply(const RecordedRequest&)>;
// Answers with the server's own request and response (a WebSocket upgrade).
using RawHandler = std::function<void(base::Request&, base::Response&, const RecordedRequest&)>;

class FakeCloud {
 public:
  // Starts on a free port; a failure to bind loopback ends the test process.
  static std::unique_ptr<FakeCloud> Start();
  // Starts on the address and port given (0: a free one), for a fake cloud
  // that runs as a program of its own. Bodies over 8 MiB answer 413.
  static base::Result<std::unique_ptr<FakeCloud>> Listen(const std::string& address, int port);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int Port() const;
  std::string BaseURL() const;       // "http://127.0.0.1:<port>"
  std::string WebSocketURL() const;  // "ws://127.0.0.1:<port>"

  // Routes take a method ("*" for any) and a pattern with {name} segments.
  // A later registration for a path wins over earlier ones and over the
  // built-in endpoints; unknown paths answer 404 {"error":"not found"}.
  void Handle(std::string method, std::string pattern, Responder responder);
  void Respond(std::string method, std::string pattern, Reply reply);
  // Answers in order; the last one repeats.
  void Script(std::string method, std::string pattern, std::vector<Reply> replies);
  // A route served by the handler itself, after the credential checks.
  void HandleRaw(std::string method, std::string pattern, RawHandler handler);

  // Every request so far, in arrival order (WebSocket upgrades included).
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  // The first request to method and path, waiting up to timeout for one.
  std::optional<RecordedRequest> WaitForRequest(std::string_view method, std::string_view path,
                                                std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Device credentials. Built in: POST /v1/public/viza/pair/ takes a code
  // added here once (400 {"code":"invalid_code"} for an unknown or used one)
  // and issues fresh tokens; POST /v1/public/viza/token/refresh/ rotates both
  // tokens of a device whose refresh token matches (401 otherwise).
  // onUsed, when set, is called once the code pairs a device, on the
  // server's handler thread and under the cloud's lock: it must not call
  // back into the cloud.
  void AddPairingCode(std::string code, std::string deviceID, int64_t storeID,
                      std::string name = "", std::function<void()> onUsed = {});
  // Gives the device these tokens, as a pairing would.
  void IssueDeviceTokens(std::string deviceID, std::string accessToken, std::string refreshToken);
  // The device's current access and refresh tokens (empty when unknown).
  std::pair<std::string, std::string> DeviceTokens(std::string_view deviceID) const;
  // "expires_in" of refresh answers (3600 unless set).
  void SetTokenLifetime(int64_t seconds);
  // While on, every refresh answers 403 {"code":"permission_denied"}.
  void RevokeDevices(bool revoked);
  // Refresh answers are sent this long after the refresh was decided (and a
  // granted one rotated the tokens), as a cloud under load answers; 0: at once.
  void HoldRefreshAnswers(std::chrono::milliseconds hold);
  // While on, requests under the device prefixes (pairing and refresh
  // aside) need "VizaBearer <the device's current access token>", else
  // 401 {"code":"token_not_valid"}; so does a device proof sent in
  // X-Viza-Device-Token on any path.
  void CheckDeviceTokens(bool on);

  // Staff sessions. While on, requests to every other path (health, the
  // realtime channels, /v1/public/, the identity provider's calls and the
  // program's own /fakecloud/, /_demo/ and /files/ aside) need a known ID token in Authorization
  // (else 401 {"code":"token_not_valid"}) and a session token in X-Session-Token: none answers
  // {"code":"SESSION_REQUIRED"}, an unknown or invalidated one
  // {"code":"SESSION_INVALID"}, with the status set below (401 unless set).
  void CheckStaffSessions(bool on);
  void AddStaffIDToken(std::string token);
  void AddStaffSession(std::string token);
  void InvalidateStaffSession(std::string_view token);
  void SetStaffSessionFailureStatus(int status);
  // Asked instead of the tokens added above while staff sessions are
  // checked: the refusal, or nothing when the request may go on. Called
  // under the cloud's lock: it must not call back into the cloud.
  void SetStaffCheck(std::function<std::optional<Reply>(const RecordedRequest&)> check);
  // Staff paths under prefix also take a device's current access token, as
  // the cloud takes either on the incoming-order routes.
  void AcceptDeviceTokensUnder(std::string prefix);

  // While on, a request whose Content-Type names JSON and whose body is not
  // empty needs a body that parses (else 400 {"detail":"JSON parse error"}).
  void CheckBodies(bool on);

  // Called after each answer with the request and its status (0 for a route
  // served by its own handler; 101 for the device channel, as it opens), on
  // the server's handler thread and outside the cloud's lock.
  void OnServed(std::function<void(const RecordedRequest&, int status)> fn);

  // The devices' tokens as JSON text, and the same put back (a restarted
  // cloud that still knows its paired tills).
  std::string SaveDevices() const;
  base::Status RestoreDevices(std::string_view text);

  // The realtime device channel.
  // Upgrades are refused with this status while it is not 0. Without that,
  // an upgrade needs "X-App-Version" (else 400) and, once tokens were issued
  // for the device, "VizaBearer <its current access token>" (else 401).
  void RefuseDeviceChannel(int status);
  // Whether a channel for the device is open, waiting up to timeout.
  bool WaitForDevice(std::string_view deviceID, std::chrono::milliseconds timeout) const;
  // Connections the device has opened so far.
  int DeviceConnections(std::string_view deviceID) const;
  // Sends to the device's newest open channel.
  base::Status SendToDevice(std::string_view deviceID, std::string_view text);
  // Closes the device's open channels with the code.
  void CloseDevice(std::string_view deviceID, int code, std::string_view reason);
  // The next message from the device not yet taken, waiting up to timeout.
  std::optional<std::string> NextDeviceMessage(std::string_view deviceID,
                                               std::chrono::milliseconds timeout);
  // How the device's last channel was closed, waiting up to timeout.
  std::optional<base::CloseError> LastDeviceClose(std::string_view deviceID,
                                                  std::chrono::milliseconds timeout) const;
  // How the nth of the device's channels to be closed (from 1) was closed,
  // waiting up to timeout. A till reconnects before the server has read the
  // old channel's close, so after a reconnect the last close may be older.
  std::optional<base::CloseError> DeviceClose(std::string_view deviceID, int n,
                                              std::chrono::milliseconds timeout) const;
  // Every message the device has sent.
  std::vector<std::string> DeviceMessages(std::string_view deviceID) const;

  struct State;

 private:
  FakeCloud();
  std::shared_ptr<State> state_;
  std::unique_ptr<base::HTTPServer> server_;
};

}  // namespace viza::testing::fakecloud
