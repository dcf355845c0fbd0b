#include "internal/modules/telemetry/telemetry.h"

#include <atomic>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/platform/sysinfo.h"

namespace viza::telemetry {

namespace {

// Marks an event made from a logged error rather than a crash.
constexpr const char* kLoggedErrorType = "LoggedError";
constexpr auto kPanicFlush = std::chrono::seconds(5);

std::mutex gMu;
std::shared_ptr<Client> gClient;

nlohmann::json AttrValue(const base::Attr::Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return x.count();
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(x),
                                     base::TimeFraction::kTrimmed);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return x.Message();
        } else if constexpr (std::is_same_v<T, base::RawJSON>) {
          auto parsed = base::ParseJSON(x.text);
          return parsed.ok() ? *parsed : nlohmann::json(x.text);
        } else {
          return x;
        }
      },
      v);
}

class SentryHandler : public base::Handler {
 public:
  SentryHandler(std::shared_ptr<base::Handler> primary, std::vector<base::Attr> attrs,
                std::vector<std::string> groups, std::shared_ptr<Client> client)
      : primary_(std::move(primary)),
        attrs_(std::move(attrs)),
        groups_(std::move(groups)),
        client_(std::move(client)) {}

  bool Enabled(base::Level level) const override { return primary_->Enabled(level); }

  base::Status Handle(const base::Record& record) override {
    base::Status st = primary_->Handle(record);
    if (record.level >= base::Level::kError) Report(record);
    return st;
  }

  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr> attrs) const override {
    std::vector<base::Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<SentryHandler>(primary_->WithAttrs(attrs), std::move(all), groups_,
                                           client_);
  }

  std::shared_ptr<base::Handler> WithGroup(std::string_view name) const override {
    std::vector<std::string> groups = groups_;
    groups.emplace_back(name);
    return std::make_shared<SentryHandler>(primary_->WithGroup(name), attrs_, std::move(groups),
                                           client_);
  }

 private:
  void Report(const base::Record& record) const {
    std::shared_ptr<Client> client = client_ ? client_ : CurrentClient();
    if (!client) return;
    Event ev;
    ev.level = "error";
    ev.message = std::string(record.message);
    ev.timestamp = record.time;
    // Record attributes first, then bound ones; a later key wins.
    nlohmann::json log = nlohmann::json::object();
    for (const base::Attr& a : record.attrs) log[a.key] = AttrValue(a.value);
    for (const base::Attr& a : attrs_) log[a.key] = AttrValue(a.value);
    if (!log.empty()) ev.contexts["log"] = std::move(log);
    if (record.source.line() != 0) {
      ev.exceptions.push_back(Exception{
          .type = kLoggedErrorType,
          .value = ev.message,
          .frames = {Frame{.function = record.source.function_name(),
                           .file = record.source.file_name(),
                           .line = static_cast<int>(record.source.line()),
                           .inApp = true}},
      });
    }
    client->CaptureEvent(std::move(ev));
  }

  std::shared_ptr<base::Handler> primary_;
  std::vector<base::Attr> attrs_;
  std::vector<std::string> groups_;
  std::shared_ptr<Client> client_;
};

}  // namespace

base::Context WithClient(const base::Context& parent, std::shared_ptr<Client> client) {
  return base::WithValue(parent, kClientKey, std::move(client));
}

std::shared_ptr<Client> CurrentClient() {
  std::lock_guard lock(gMu);
  return gClient;
}

void SetCurrentClient(std::shared_ptr<Client> client) {
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(gMu);
    old = std::exchange(gClient, std::move(client));
  }
}

void ReportPanic(const base::Context& ctx, const base::Panic& panic) {
  const std::shared_ptr<Client>* carried = ctx.Value(kClientKey);
  std::shared_ptr<Client> client = carried != nullptr && *carried ? *carried : CurrentClient();
  if (client) client->CapturePanic(panic);
}

bool Flush(std::chrono::milliseconds limit) {
  std::shared_ptr<Client> client = CurrentClient();
  return client == nullptr || client->Flush(limit);
}

double EffectiveSampleRate(double configured) {
  if (!(configured > 0.0) || configured > 1.0) return 1.0;
  return configured;
}

std::shared_ptr<base::Handler> NewSentryHandler(std::shared_ptr<base::Handler> primary,
                                                std::shared_ptr<Client> client) {
  return std::make_shared<SentryHandler>(std::move(primary), std::vector<base::Attr>{},
                                         std::vector<std::string>{}, std::move(client));
}

void RecoverPanic(const base::Context& ctx, const base::Logger& logger, std::string_view task,
                  const base::Panic& panic) {
  logger.Error("panic recovered in background task",
               {{"task", std::string(task)}, {"panic", panic.value}, {"stack", panic.stack}});
  const std::shared_ptr<Client>* carried = ctx.Value(kClientKey);
  std::shared_ptr<Client> client = carried != nullptr && *carried ? *carried : CurrentClient();
  if (client) {
    client->CapturePanic(panic);
    client->Flush(kPanicFlush);
  }
}

void SafeGo(const base::Context& ctx, base::Logger logger, std::string name,
            std::function<void()> fn) {
  base::Go(name, [ctx, logger = std::move(logger), name, fn = std::move(fn)] {
    std::optional<base::Panic> p = base::CatchPanic(fn);
    if (p) RecoverPanic(ctx, logger, name, *p);
  });
}

core::HealthStatus Module::HealthCheck() {
  if (enabled_) return {core::kHealthOK, "sentry active"};
  return {core::kHealthDegraded, "telemetry disabled"};
}

base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  logger_ = deps.Logger;
  std::string dsn = deps.Config->GetString("dsn");
  if (dsn.empty()) {
    logger_.Info("telemetry disabled (no DSN configured)");
    return {};
  }
  std::string environment = deps.Config->GetString("environment");
  if (environment.empty()) environment = "production";
  double rate = EffectiveSampleRate(deps.Config->GetFloat("sample_rate"));

  auto client = Client::New(ClientOptions{
      .dsn = dsn,
      .environment = environment,
      .release = version_,
      .serverName = deviceID_,
      .sampleRate = rate,
      .attachStacktrace = true,
  });
  if (!client.ok()) {
    logger_.Error("sentry init failed", {{"error", client.error()}});
    return {};
  }
  (*client)->SetTag("os", platform::OSName());
  (*client)->SetTag("arch", platform::ArchName());
  (*client)->SetTag("compiler", std::string("gcc ") + __VERSION__);
  (*client)->SetContext("viza", {{"device_id", deviceID_}});
  SetCurrentClient(*client);

  std::shared_ptr<base::Handler> primary = base::DefaultLogger().GetHandler();
  if (primary) base::SetDefaultLogger(base::Logger(NewSentryHandler(primary)));
  // Every task's panic is reported as a panic, logged where it would have
  // been without reporting (so it is not reported a second time as a record).
  base::SetPanicHook([plain = base::Logger(primary)](std::string_view task, const base::Panic& p) {
    RecoverPanic(base::Background(), plain, task, p);
  });

  enabled_ = true;
  logger_.Info("telemetry enabled",
               {{"environment", environment}, {"release", version_}, {"server_name", deviceID_}});
  return {};
}

base::Status Module::Stop(const base::Context&) {
  if (!enabled_) return {};
  Flush(std::chrono::seconds(5));
  logger_.Info("telemetry flushed");
  return {};
}

std::shared_ptr<Module> NewModule(std::string version, std::string deviceID) {
  return std::make_shared<Module>(std::move(version), std::move(deviceID));
}

}  // namespace viza::telemetry
