// Crash reporting: the "telemetry" module, the log handler that forwards
// ERROR records of the process-wide default logger, SafeGo for long-running
// background loops, and the process-wide crash-service client they report to.
// Off unless "telemetry.dsn" is set: then nothing is ever sent.
//
// Thread-safety: the module follows the core::Module contract. The handler,
// SafeGo and the client functions may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/core/module.h"
#include "internal/modules/telemetry/sentry_client.h"

namespace viza::telemetry {

// A client carried by a context takes precedence over the process-wide one.
inline const base::ContextKey<std::shared_ptr<Client>> kClientKey{"telemetry.client"};
base::Context WithClient(const base::Context& parent, std::shared_ptr<Client> client);

// The process-wide client; null while crash reporting is off.
std::shared_ptr<Client> CurrentClient();
void SetCurrentClient(std::shared_ptr<Client> client);

// Reports a panic through the context's client, else the process-wide one.
// Does nothing when there is neither.
void ReportPanic(const base::Context& ctx, const base::Panic& panic);
// Flushes the process-wide client; true when there is none.
bool Flush(std::chrono::milliseconds limit);

// A share of 0 or less, or above 1, means 1.
double EffectiveSampleRate(double configured);

// Wraps primary: every record goes to it, and records of ERROR and above are
// also reported to client (the process-wide one at the time when null).
std::shared_ptr<base::Handler> NewSentryHandler(std::shared_ptr<base::Handler> primary,
                                                std::shared_ptr<Client> client = nullptr);

// Starts fn on a new task named name. When it throws, the failure is logged
// ERROR through logger with the task name, "panic" and "stack", reported,
// flushed for up to 5 seconds, and only that task ends.
void SafeGo(const base::Context& ctx, base::Logger logger, std::string name,
            std::function<void()> fn);

// What SafeGo does with a panic of the task named task: logs it through
// logger, reports it through ctx's client (else the process-wide one) and
// flushes that client for up to 5 seconds. The enabled module installs it,
// with the default logger as it was before reporting was added, as the panic
// hook of every base::Go task.
void RecoverPanic(const base::Context& ctx, const base::Logger& logger, std::string_view task,
                  const base::Panic& panic);

class Module : public core::Module {
 public:
  Module(std::string version, std::string deviceID)
      : version_(std::move(version)), deviceID_(std::move(deviceID)) {}

  std::vector<std::string> Dependencies() const override { return {}; }
  core::HealthStatus HealthCheck() override;
  std::string ID() const override { return "telemetry"; }
  // Never fails: without a DSN, or when the client cannot start, the module
  // stays disabled.
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Crash Reporting"; }
  base::Status Start(const base::Context&) override { return {}; }
  // Flushes for up to 5 seconds when enabled.
  base::Status Stop(const base::Context& ctx) override;

  bool Enabled() const { return enabled_; }

 private:
  base::Logger logger_;
  bool enabled_ = false;
  std::string version_;
  std::string deviceID_;
};

std::shared_ptr<Module> NewModule(std::string version, std::string deviceID);

}  // namespace viza::telemetry
