// The scale module: the scale's configuration and current driver, rebuilt
// when the configuration changes, fed by hand when the mock is active, and
// served as the "/scale" routes of the local API (with a WebSocket stream of
// readings).
//
// The module owns its driver; callers that take it with Driver() share it,
// so a Reconfigure that closes it while they use it makes their calls fail
// with the driver's own errors, never touch freed memory. Configuration
// changes (Reconfigure, SaveAndReconfigure, the configuration route) run one
// at a time, so the driver in use always matches the last configuration
// stored.
//
// Thread-safety: every method may be called from any thread. Config, Mode
// and Driver only take the read lock and do no I/O.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/net/http_server.h"
#include "internal/config/config.h"
#include "internal/modules/scale/config.h"
#include "internal/modules/scale/driver.h"
#include "internal/modules/scale/mock_driver.h"

namespace viza::scale {

inline constexpr std::string_view kModeReal = "real";
inline constexpr std::string_view kModeMock = "mock";
inline constexpr std::string_view kModeUnconfigured = "unconfigured";

// Largest body the configuration and manual-weight routes read; larger ones
// are answered 413.
inline constexpr size_t kMaxScaleBodyBytes = 16 * 1024;

// One entry of the ports answer.
struct SerialPort {
  std::string name;
  std::string description;
  bool is_usb = false;
};

class Module : public std::enable_shared_from_this<Module> {
 public:
  // Never fails: a configuration that builds no driver is logged WARN
  // "scale: initial configure failed" and leaves the module without one.
  static base::Result<std::shared_ptr<Module>> NewModule(
      std::shared_ptr<config::WritableProvider> store, base::Logger logger);

  // Rebuilds the driver from the stored configuration; on failure the
  // current driver stays.
  base::Status Reconfigure();
  // The current driver, or null when no configuration has built one.
  std::shared_ptr<scale::Driver> Driver() const;
  scale::Config Config() const;
  // Saves, then rebuilds. A protocol no driver is registered for is refused
  // (ErrUnknownProtocol) before anything is saved.
  base::Status SaveAndReconfigure(const scale::Config& cfg);
  // ErrNotConfigured unless the mock is the driver.
  base::Status SetManualWeight(double value, const Unit& unit, bool stable);
  // kModeReal, kModeMock or kModeUnconfigured.
  std::string Mode() const;

  // Registers the routes under "/scale" of router. The stream accepts a
  // request without Origin, one whose origin is the loopback host it was
  // sent to, or one that allowedOrigins admits ("*" patterns).
  void Mount(base::Router& router, std::vector<std::string> allowedOrigins = {});

  // The routes' handlers, as Mount registers them.
  void handleStatus(base::Request& req, base::Response& res) const;
  void handleRead(base::Request& req, base::Response& res) const;
  void handleStream(base::Request& req, base::Response& res) const;
  void handleTare(base::Request& req, base::Response& res) const;
  void handleZero(base::Request& req, base::Response& res) const;
  void handleGetConfig(base::Request& req, base::Response& res) const;
  void handleSetConfig(base::Request& req, base::Response& res);
  void handleManualWeight(base::Request& req, base::Response& res);
  void handleListPorts(base::Request& req, base::Response& res) const;

  Module(std::shared_ptr<config::WritableProvider> store, base::Logger logger);

 private:
  base::Status reconfigureLocked();
  bool streamOriginAllowed(const base::Request& req) const;

  mutable std::shared_mutex mu_;
  scale::Config cfg_;
  std::shared_ptr<scale::Driver> driver_;
  std::shared_ptr<MockDriver> mock_;
  const base::Logger logger_;
  const std::shared_ptr<config::WritableProvider> store_;
  // One configuration change at a time; taken before mu_, never inside it.
  std::mutex changeMu_;
  std::vector<std::string> allowedOrigins_;
};

}  // namespace viza::scale
