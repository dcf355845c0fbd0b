// The loopback HTTP API: lets other programs on this PC, and the platform's
// web pages open in a browser here, print customer receipts through the
// till, follow their jobs, list printers and stations, and reach the scale
// and the card reader. There is no sign-in: the loopback bind, the Host
// check and the origin allow-list are the only gates.
//
// Ownership: the services given to NewServer must outlive the server; any of
// them may be null, and each route says what it answers then.
// Thread-safety: NewServer, SetScaleModule, SetStripeTerminal and Start are
// called on one thread before serving; Stop once at the end. Handlers run on
// the HTTP server's threads and only read the server's fields.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/net/http_server.h"
#include "internal/modules/print/model/receipt_payload.h"

namespace viza::print {
class ReceiptSpooler;
class PrinterRepo;
}  // namespace viza::print
namespace viza::connect {
class StationDirectory;
class WSClient;
}  // namespace viza::connect
namespace viza::scale {
class Module;
}  // namespace viza::scale

namespace viza::localapi {

// The longest receipt body read; a longer one is cut and fails to decode.
inline constexpr std::size_t kMaxReceiptBody = 1 << 20;
// The server's own body cap, above the receipt route's so that its 400
// answer stands for bodies a little over.
inline constexpr std::size_t kMaxRequestBody = 2 << 20;
inline constexpr std::chrono::milliseconds kJobEventPoll{500};
inline constexpr std::chrono::seconds kStopLimit{5};
// Connections held at once; past it the oldest idle ones are closed, so that
// held-open sockets cannot use up the process's file handles.
inline constexpr int kMaxConnections = 256;
// Job event streams open at once; each holds a server thread of its own.
inline constexpr int kMaxJobEventStreams = 32;
// The scale's reading streams held at once beside them.
inline constexpr int kMaxOtherStreams = 8;
// Requests served at once, and the server threads kept for I/O beside them:
// a burst of connections queues instead of adding threads.
inline constexpr int kHandlerThreads = 8;
// I/O threads: one for each two cores, within these bounds, fixed at start.
// Routes answered on them (health) scale with them; past four the loopback
// socket calls, not the threads, set the pace.
inline constexpr int kMinIOThreads = 2;
inline constexpr int kMaxIOThreads = 4;
int IOThreads();

struct Config {
  bool Enabled = true;  // carried, not consulted
  int Port = 21321;
  std::chrono::milliseconds ReadTimeout{30000};
  // The per-request deadline; the server's write limit is this plus 5 s.
  std::chrono::milliseconds WriteTimeout{60000};
  std::vector<std::string> AllowedOrigins;
};

Config DefaultConfig();

// A module that opens its own sub-route on the "/api/v1" router (the card
// reader's pairing API).
class RouteMounter {
 public:
  virtual ~RouteMounter() = default;
  virtual void Mount(base::Router& router) = 0;
};

// The services the routes read; each may be null.
struct Services {
  print::ReceiptSpooler* receiptSpooler = nullptr;
  print::PrinterRepo* printerRepo = nullptr;
  connect::StationDirectory* stationSync = nullptr;
  // The cloud link's realtime client, for "connected" in health.
  connect::WSClient* realtime = nullptr;
};

class Server {
 public:
  Server(Services services, base::Logger logger, std::string appVersion, Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetScaleModule(scale::Module* module);
  void SetStripeTerminal(RouteMounter* terminal);

  // Binds 127.0.0.1:<Port> and serves on background tasks. A bind failure
  // (the port taken) is logged at ERROR and returned; the caller goes on
  // without the API.
  base::Status Start(const base::Context& ctx);
  // Graceful shutdown within 5 s of ctx; nothing when never started.
  base::Status Stop(const base::Context& ctx);

  // The bound port once started (Port 0 in the config picks a free one).
  int Port() const { return boundPort_.load(); }
  // The connections held now; 0 when not serving.
  int Connections() const;
  // The HTTP server's threads now; 0 when not serving.
  int Threads() const;
  const Config& Cfg() const { return cfg_; }

 private:
  std::shared_ptr<base::Router> buildRouter();
  void handleHealth(base::Request& req, base::Response& res) const;
  void handleListPrinters(base::Request& req, base::Response& res) const;
  void handleListStations(base::Request& req, base::Response& res) const;
  static std::string amountProblem(const print::ReceiptPayload& p);
  void handlePrintReceipt(base::Request& req, base::Response& res) const;
  void handleGetJob(base::Request& req, base::Response& res) const;
  void handleJobEvents(base::Request& req, base::Response& res) const;
  // Takes a job event stream's place, or answers 503 and returns false.
  bool enterStream(base::Response& res) const;
  void leaveStream() const;

  std::shared_ptr<base::Router> router_;
  Services svc_;
  scale::Module* scaleModule_ = nullptr;
  RouteMounter* stripeTerminal_ = nullptr;
  Config cfg_;
  base::Logger logger_;
  std::unique_ptr<base::HTTPServer> httpServer_;
  std::string appVersion_;
  std::string versionJSON_;  // appVersion_ as a JSON string, for health
  // Shared with the Host check, which runs before the port is known.
  std::shared_ptr<std::atomic<int>> hostPort_;
  std::atomic<int> boundPort_{0};
  mutable std::mutex streamMu_;
  mutable int streams_ = 0;
  // The refusal was logged; again once the streams have fallen to half.
  mutable bool streamsFull_ = false;
};

std::unique_ptr<Server> NewServer(Services services, base::Logger logger, std::string appVersion,
                                  Config cfg);

// The body of a receipt print request, read as the print route reads it:
// keys without regard to case, copies clamped to 0..100.
struct PrintReceiptRequest {
  print::ReceiptPayload Payload;
  std::string StationID;
  std::string PrinterID;
  std::string IdempotencyKey;
  int Copies = 0;
};
base::Result<PrintReceiptRequest> DecodePrintReceipt(std::string_view body);

// Whether host names this machine's loopback with no port or with port.
bool LoopbackHostWithPort(std::string_view host, int port);

// Whether a job in this status will not change again, so its stream ends.
bool TerminalJobStatus(std::string_view status);

}  // namespace viza::localapi
