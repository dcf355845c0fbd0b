// The realtime device channel: one WebSocket to the cloud carrying the
// device credential, kept open with reconnection and backoff. Every
// received message goes to one handler on the reading task, in arrival
// order; the state goes to the bus as "connect.connection.changed".
//
// Ownership: the auth store (and the clock, when given) must outlive the
// client. Thread-safety: every member may be called from any thread; Run
// runs on one task at a time. Setters of the handler and the refresh hook
// are called before Run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/net/ws_session.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/ws_message.h"
#include "internal/modules/print/cloud/cloud_handler.h"
#include "internal/modules/print/cloud/failover.h"

namespace viza::connect {

inline constexpr std::string_view kStateDisconnected = base::kWSStateDisconnected;
inline constexpr std::string_view kStateConnecting = base::kWSStateConnecting;
inline constexpr std::string_view kStateConnected = base::kWSStateConnected;

inline constexpr events::Topic<std::string> kTopicConnectionChanged{"connect.connection.changed"};

inline constexpr std::size_t kWSReadLimit = 32768;

struct WSClientOptions {
  std::chrono::nanoseconds MinBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(300);
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);
  // Measures how long an attempt lasted; the system clock when null.
  const base::Clock* Clock = nullptr;
  // Waits between attempts; false when ctx ended. Waits on ctx when empty.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Sleep;
};

class WSClient final : public print::JobStatusReporter, public print::FailoverReporter {
 public:
  using MessageHandler = std::function<void(const WSMessage&)>;
  // The raw diagnostics object, or none.
  using DiagnosticsFunc = std::function<std::optional<std::string>(const base::Context&)>;
  using RefreshTokenFunc = std::function<base::Status(const base::Context&)>;

  // baseURL is the cloud's HTTP(S) base; bus may be null.
  WSClient(std::string baseURL, AuthStore* authStore, std::shared_ptr<events::Bus> bus,
           base::Logger logger, std::string appVersion, WSClientOptions options = {});
  ~WSClient() override;
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  void SetMessageHandler(MessageHandler fn);
  void SetDiagnosticsFunc(DiagnosticsFunc fn);
  void SetRefreshToken(RefreshTokenFunc fn);

  std::string State() const;
  const std::string& BaseURL() const { return baseURL_; }

  // The reconnect loop; returns when ctx ends.
  void Run(const base::Context& ctx);

  // Writes one message; base::kWSNotConnected without a connection. Nothing is kept
  // for a later connection.
  base::Status Send(const base::Context& ctx, const WSMessage& m);
  base::Status SendJobAck(const base::Context& ctx, std::string_view jobID);
  base::Status SendJobStatus(const base::Context& ctx, std::string_view jobID,
                             std::string_view status, std::string_view errText,
                             int attempts) override;
  base::Status SendFailoverResult(const base::Context& ctx, std::string_view jobID,
                                  std::string_view action, std::string_view errText) override;

 private:
  base::Result<std::shared_ptr<base::WebSocketConn>> dial(const base::Context& ctx);
  base::Status onText(std::string_view text);
  std::string heartbeat(const base::Context& ctx);
  void publishState(std::string_view state);

  const std::string baseURL_;
  AuthStore* authStore_;
  std::shared_ptr<events::Bus> bus_;
  base::Logger logger_;
  const std::string appVersion_;
  const WSClientOptions opts_;

  mutable std::shared_mutex mu_;
  DiagnosticsFunc diagnosticsFn_;
  MessageHandler onMessage_;
  RefreshTokenFunc refreshToken_;
  base::WSSession session_;
};

// The WebSocket form of an HTTP(S) base URL.
std::string WebSocketBaseURL(std::string_view baseURL);

std::unique_ptr<WSClient> NewWSClient(std::string baseURL, AuthStore* authStore,
                                      std::shared_ptr<events::Bus> bus, base::Logger logger,
                                      std::string appVersion, WSClientOptions options = {});

}  // namespace viza::connect
