/*
 * Builds the scale driver from the stored configuration, swaps it in, and answers the "/scale"
 * routes with it. A configuration change runs under changeMu_ from check to swap, and takes mu_
 * only for the moment the configuration, driver and mock pointer are replaced together. Handlers
 * copy what they need under the shared lock and talk to the driver after releasing it, so a slow
 * scale does not hold up a change. The stream route adds a task that feeds a channel, which the
 * handler drains into the WebSocket.
 */
#include "internal/modules/scale/module.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/net/websocket.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/modules/scale/nci7800.h"
#include "internal/modules/scale/registry.h"

namespace viza::scale {

namespace {

// Deadline that handleRead puts on the driver's Read, so that a silent scale cannot hold the
// request open for long.
constexpr std::chrono::milliseconds kRouteReadLimit{1500};
// At the mock's pace of one reading per 150 ms, 16 slots hold about 2.4 seconds of readings for a
// slow client.
constexpr size_t kStreamBuffer = 16;
constexpr std::string_view kManualWeightMockOnly =
    "manual-weight is only available when the mock scale driver is active";

void writeJSON(base::Response& res, int status, std::string json) {
  json.push_back('\n');
  res.JSON(status, json);
}

void writeError(base::Response& res, int status, std::string_view text) {
  base::JSONWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  writeJSON(res, status, w.Finish().value_or(std::string("{}")));
}

// Tells the mode from the driver's actual type, not from the configured protocol. A null driver
// fails both casts and so comes out as unconfigured. The callers hold mu_, since they pass driver_
// itself.
std::string modeOf(const std::shared_ptr<Driver>& d) {
  if (dynamic_cast<const NCI7800*>(d.get()) != nullptr) return std::string(kModeReal);
  if (dynamic_cast<const MockDriver*>(d.get()) != nullptr) return std::string(kModeMock);
  return std::string(kModeUnconfigured);
}

// The body as a JSON object (null counts as an empty one). A body over the
// cap is answered 413 and gives nothing, as does malformed JSON (400).
std::optional<nlohmann::json> decodeBody(const base::Request& req, base::Response& res) {
  // Checked before parsing, so an oversized body costs no parse.
  if (req.Body.size() > kMaxScaleBodyBytes) {
    writeError(res, 413,
               fmt::format("request body too large (limit {} bytes)", kMaxScaleBodyBytes));
    return std::nullopt;
  }
  auto j = base::ParseJSON(req.Body);
  if (!j.ok()) {
    writeError(res, 400, fmt::format("invalid JSON: {}", j.error().Message()));
    return std::nullopt;
  }
  if (j->is_null()) return nlohmann::json::object();
  if (!j->is_object()) {
    writeError(res, 400, "invalid JSON: the body must be an object");
    return std::nullopt;
  }
  return std::move(*j);
}

// A member looked up without regard to case; absent or null gives nothing.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  // The result points into obj, so obj must outlive it.
  const nlohmann::json* v = base::FindMember(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

base::Error typeError(std::string_view key, std::string_view kind) {
  return base::Error(fmt::format("invalid JSON: \"{}\" must be {}", key, kind));
}

// This and the three readers below have three outcomes: an error for a wrong type, an empty
// optional for an absent or null member, and otherwise the value. Callers can thus tell "not
// given" from false, 0 or an empty text.
base::Result<std::optional<bool>> boolMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return typeError(key, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

base::Result<std::optional<std::string>> textMember(const nlohmann::json& obj,
                                                    std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return typeError(key, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::optional<double>> realMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return std::optional<double>();
  // Integers pass too: 5 is read as 5.0.
  if (!v->is_number()) return typeError(key, "a number");
  return std::optional<double>(v->get<double>());
}

base::Result<std::optional<int>> intMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return std::optional<int>();
  // The library keeps non-negative integers as unsigned, so they are compared as unsigned before
  // the cast. Without this check 4294976896, which is 2^32 + 9600, would typically be cut down to
  // 9600 and pass for a plausible baud.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return typeError(key, "an integer in range");
    }
    return std::optional<int>(static_cast<int>(v->get<uint64_t>()));
  }
  // Refuses fractions and also 9600.0, which the parser holds as a floating-point number.
  if (!v->is_number_integer()) return typeError(key, "an integer");
  int64_t n = v->get<int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    return typeError(key, "an integer in range");
  }
  return std::optional<int>(static_cast<int>(n));
}

// The merge of the configuration route: enabled and the tare offset
// whenever present, texts when not empty, the baud when above 0.
base::Result<scale::Config> mergeConfig(scale::Config cfg, const nlohmann::json& body) {
  // The members are read in this order and the first one of a wrong type decides the error;
  // nothing is merged in that case.
  BASE_ASSIGN_OR_RETURN(auto enabled, boolMember(body, "enabled"));
  BASE_ASSIGN_OR_RETURN(auto protocol, textMember(body, "protocol"));
  BASE_ASSIGN_OR_RETURN(auto port, textMember(body, "port"));
  BASE_ASSIGN_OR_RETURN(auto baud, intMember(body, "baud"));
  BASE_ASSIGN_OR_RETURN(auto tare, realMember(body, "tare_offset_grams"));
  BASE_ASSIGN_OR_RETURN(auto unit, textMember(body, "unit_override"));
  // With 9600 stored, a body of {"baud": 0, "tare_offset_grams": 0} keeps the baud but sets the
  // tare offset to 0. An empty text likewise leaves the stored one, so this route cannot clear a
  // port or a unit override.
  if (enabled) cfg.Enabled = *enabled;
  if (tare) cfg.TareOffsetG = *tare;
  if (protocol && !protocol->empty()) cfg.Protocol = *protocol;
  if (port && !port->empty()) cfg.Port = *port;
  if (unit && !unit->empty()) cfg.UnitOverride = *unit;
  if (baud && *baud > 0) cfg.Baud = *baud;
  return cfg;
}

// 127.0.0.1, localhost or [::1], with or without a port.
bool loopbackHost(std::string_view host) {
  std::string_view name = host;
  // A bracketed address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" leaves "[::1]", while "[::1]x" is refused. A bare "::1" is cut at its first colon
  // and does not match.
  if (name.starts_with('[')) {
    size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(0, end + 1);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || base::EqualFoldASCII(name, "localhost") || name == "[::1]";
}

}  // namespace

Module::Module(std::shared_ptr<config::WritableProvider> store, base::Logger logger)
    : logger_(std::move(logger)), store_(std::move(store)) {}

base::Result<std::shared_ptr<Module>> Module::NewModule(
    std::shared_ptr<config::WritableProvider> store, base::Logger logger) {
  // The module must be owned by a shared_ptr, because Mount calls shared_from_this.
  auto m = std::make_shared<Module>(std::move(store), std::move(logger));
  // The failure is only logged so that the module still comes up and its configuration route can
  // supply settings that work.
  if (auto st = m->Reconfigure(); !st.ok()) {
    m->logger_.Warn("scale: initial configure failed", {{"err", st.error()}});
  }
  return m;
}

base::Status Module::Reconfigure() {
  std::lock_guard change(changeMu_);
  return reconfigureLocked();
}

// The caller must hold changeMu_. The configuration is loaded from the store again, so the driver
// is built from what the store gives back, not from a caller's copy. A failed build returns before
// any member is touched.
base::Status Module::reconfigureLocked() {
  scale::Config cfg = Load(*store_);
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<scale::Driver> next, DefaultRegistry().Build(cfg));
  std::shared_ptr<scale::Driver> previous;
  {
    // The three members change under one lock, so no reader pairs the new configuration with the
    // old driver. mock_ becomes null when the new driver is not a mock, which is what turns manual
    // weights off.
    std::unique_lock lock(mu_);
    previous = std::move(driver_);
    driver_ = next;
    cfg_ = cfg;
    mock_ = std::dynamic_pointer_cast<MockDriver>(next);
  }
  // Closed after mu_ is released, so a slow close does not block readers. On the first
  // configuration there is no previous driver.
  if (previous) {
    if (auto st = previous->Close(); !st.ok()) {
      // The old driver is out of service either way; its close error
      // changes nothing for the new one.
      logger_.Debug("scale: closing previous driver failed", {{"err", st.error()}});
    }
  }
  logger_.Info("scale: driver configured",
               {{"protocol", cfg.Protocol}, {"port", cfg.Port}, {"enabled", cfg.Enabled}});
  return {};
}

std::shared_ptr<scale::Driver> Module::Driver() const {
  std::shared_lock lock(mu_);
  return driver_;
}

scale::Config Module::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

std::string Module::Mode() const {
  std::shared_lock lock(mu_);
  return modeOf(driver_);
}

base::Status Module::SaveAndReconfigure(const scale::Config& cfg) {
  std::lock_guard change(changeMu_);
  // Saved as the next start would load it; a name no driver answers to
  // would leave that start without a scale.
  std::string protocol = base::ToLowerASCII(base::TrimASCIISpace(cfg.Protocol));
  if (!protocol.empty() && !DefaultRegistry().Has(protocol)) {
    return base::WrapWithText(base::Error(ErrUnknownProtocol),
                              fmt::format("{}: {}", ErrUnknownProtocol.text, protocol));
  }
  // Validation comes before Save so that a refused configuration leaves the store as it was.
  BASE_TRY(Validate(cfg));
  BASE_TRY(Save(*store_, cfg));
  return reconfigureLocked();
}

base::Status Module::SetManualWeight(double value, const Unit& unit, bool stable) {
  std::shared_ptr<MockDriver> mock;
  {
    // Only the pointer is copied under mu_; the mock has its own lock. The copy keeps the mock
    // alive if a reconfiguration replaces it meanwhile.
    std::shared_lock lock(mu_);
    mock = mock_;
  }
  if (!mock) return ErrNotConfigured;
  mock->SetWeight(value, unit, stable);
  return {};
}

void Module::Mount(base::Router& router, std::vector<std::string> allowedOrigins) {
  // Set before the routes are registered, so the stream's origin check finds the list in place.
  allowedOrigins_ = std::move(allowedOrigins);
  base::Router& r = router.Route("/scale");
  // Each handler holds a reference to the module, which therefore lives at least as long as the
  // routes do.
  auto self = shared_from_this();
  r.Get("/status", [self](base::Request& q, base::Response& s) { self->handleStatus(q, s); });
  r.Get("/read", [self](base::Request& q, base::Response& s) { self->handleRead(q, s); });
  r.Get("/stream", [self](base::Request& q, base::Response& s) { self->handleStream(q, s); });
  r.Post("/tare", [self](base::Request& q, base::Response& s) { self->handleTare(q, s); });
  r.Post("/zero", [self](base::Request& q, base::Response& s) { self->handleZero(q, s); });
  r.Get("/config", [self](base::Request& q, base::Response& s) { self->handleGetConfig(q, s); });
  r.Post("/config", [self](base::Request& q, base::Response& s) { self->handleSetConfig(q, s); });
  r.Post("/manual-weight",
         [self](base::Request& q, base::Response& s) { self->handleManualWeight(q, s); });
  r.Get("/ports", [self](base::Request& q, base::Response& s) { self->handleListPorts(q, s); });
}

void Module::handleStatus(base::Request&, base::Response& res) const {
  scale::Config cfg;
  std::string mode;
  {
    // Both are copied under one lock, so that the mode belongs to the configuration shown beside
    // it.
    std::shared_lock lock(mu_);
    cfg = cfg_;
    mode = modeOf(driver_);
  }
  // The port counts for the mock as well: without one the answer is configured false, though the
  // mode still says "mock".
  bool configured = cfg.Enabled && !cfg.Port.empty() && mode != kModeUnconfigured;
  base::JSONWriter w;
  w.BeginObject();
  w.Key("configured").Bool(configured);
  w.Key("protocol").String(cfg.Protocol);
  w.Key("port").String(cfg.Port);
  w.Key("mode").String(mode);
  w.Key("enabled").Bool(cfg.Enabled);
  w.EndObject();
  writeJSON(res, 200, w.Finish().value_or(std::string("{}")));
}

void Module::handleRead(base::Request& req, base::Response& res) const {
  auto driver = Driver();
  if (!driver) return writeError(res, 409, ErrNotConfigured.text);
  auto [ctx, cancel] = base::WithTimeout(req.Ctx, kRouteReadLimit);
  WeightReading reading;
  base::Status st = driver->Read(ctx, &reading);
  cancel();
  bool stable = st.ok();
  // An unstable weight is an answer, not a failure: it goes out as 200 with "stable" false, using
  // the reading the driver filled in before returning ErrNotStable. Other errors give 409 when the
  // driver says it is not configured and 502 otherwise.
  if (!st.ok() && !base::Is(st.error(), ErrNotStable)) {
    int status = base::Is(st.error(), ErrNotConfigured) ? 409 : 502;
    return writeError(res, status, st.error().Message());
  }
  base::JSONWriter w;
  w.BeginObject();
  w.Key("reading").Raw(ToJSON(reading));
  w.Key("stable").Bool(stable);
  w.EndObject();
  writeJSON(res, 200, w.Finish().value_or(std::string("{}")));
}

bool Module::streamOriginAllowed(const base::Request& req) const {
  // Browsers send Origin when they open a WebSocket; a request without one typically comes from a
  // local program, so there is no page to check.
  if (!req.Header.Has("Origin")) return true;
  std::string origin = req.Header.Get("Origin");
  std::string host = req.Header.Get("Host");
  // The request's own host counts only on a loopback name: any other Host is
  // the page's own domain, rebound to this machine.
  if (size_t sep = origin.find("://"); sep != std::string::npos && !host.empty() &&
                                       loopbackHost(host) &&
                                       base::EqualFoldASCII(origin.substr(sep + 3), host)) {
    return true;
  }
  base::CORSOptions opts;
  opts.AllowedOrigins = allowedOrigins_;
  // Must stay off, or the same-host rule would let in the very hosts that the loopback test above
  // just declined.
  opts.AllowSameHost = false;
  return base::OriginAllowed(opts, req);
}

// The driver and origin checks come before the upgrade because they answer with a plain HTTP
// status. After it, two threads work together: the task produces readings and this one sends them,
// until the client, the request or the driver ends the stream.
void Module::handleStream(base::Request& req, base::Response& res) const {
  auto driver = Driver();
  if (!driver) return writeError(res, 409, ErrNotConfigured.text);
  if (!streamOriginAllowed(req)) {
    std::string text = fmt::format("origin not allowed: {}", req.Header.Get("Origin"));
    logger_.Warn("scale: ws accept failed", {{"err", base::Error(text)}});
    return writeError(res, 403, text);
  }
  auto conn = base::AcceptWebSocket(req, res);
  if (!conn.ok()) {
    logger_.Warn("scale: ws accept failed", {{"err", conn.error()}});
    return;
  }
  auto [ctx, cancel] = base::WithCancel(req.Ctx);
  ReadingChannel readings(kStreamBuffer);
  base::Status streamErr;
  // The channel and streamErr are captured by reference and belong to this frame, while the driver
  // is captured by value, so a reconfiguration cannot free it during the stream.
  std::jthread task = base::Spawn("scale-stream", [&, ctx = ctx, driver] {
    streamErr = driver->Stream(ctx, readings);
    // Closing tells the loop below the stream is over; readings already
    // queued are still delivered.
    readings.Close();
  });
  // Without a task nobody else would close the channel, and the loop below would wait until the
  // request ended.
  if (!task.joinable()) {
    streamErr = base::Error("scale: stream task could not start");
    readings.Close();
  }
  for (;;) {
    auto r = readings.Receive(ctx);
    if (!r) {
      // An empty receive with the context still live means that the task closed the channel, so
      // the driver ended the stream itself. The join comes first because the task writes
      // streamErr; only after it may this thread read the error.
      if (!ctx.Done()) {
        if (task.joinable()) task.join();
        if (!streamErr.ok() && !base::Is(streamErr.error(), base::kCanceled)) {
          logger_.Warn("scale: stream ended", {{"err", streamErr.error()}});
        }
      }
      break;
    }
    // A failed write is how a departed client shows up here.
    if (!(*conn)->WriteText(ctx, ToJSON(*r)).ok()) break;
  }
  // Cancelling before the join is what ends a driver still inside Stream; in the other order the
  // join could wait without end.
  cancel();
  // The task uses this frame's channel: it must be gone before we return.
  if (task.joinable()) task.join();
  if (auto st = (*conn)->Close(base::kCloseNormal, ""); !st.ok()) {
    logger_.Debug("scale: ws close failed", {{"err", st.error()}});
  }
}

void Module::handleTare(base::Request&, base::Response& res) const {
  auto driver = Driver();
  if (!driver) return writeError(res, 409, ErrNotConfigured.text);
  if (auto st = driver->Tare(); !st.ok()) return writeError(res, 502, st.error().Message());
  writeJSON(res, 200, R"({"status":"ok"})");
}

void Module::handleZero(base::Request&, base::Response& res) const {
  auto driver = Driver();
  if (!driver) return writeError(res, 409, ErrNotConfigured.text);
  if (auto st = driver->Zero(); !st.ok()) return writeError(res, 502, st.error().Message());
  writeJSON(res, 200, R"({"status":"ok"})");
}

void Module::handleGetConfig(base::Request&, base::Response& res) const {
  writeJSON(res, 200, ToJSON(Config()));
}

void Module::handleSetConfig(base::Request& req, base::Response& res) {
  auto body = decodeBody(req, res);
  if (!body) return;
  // Taken before the current configuration is read, so two requests cannot merge into the same old
  // copy and lose one another's fields. The body is decoded beforehand, outside the lock.
  std::lock_guard change(changeMu_);
  auto merged = mergeConfig(Config(), *body);
  if (!merged.ok()) return writeError(res, 400, merged.error().Message());
  if (auto st = Validate(*merged); !st.ok()) return writeError(res, 400, st.error().Message());
  std::string protocol = base::ToLowerASCII(base::TrimASCIISpace(merged->Protocol));
  // Looked up before Save, so a name without a driver is answered 500 and leaves the store
  // untouched.
  if (!DefaultRegistry().Has(protocol)) {
    return writeError(res, 500, fmt::format("{}: {}", ErrUnknownProtocol.text, protocol));
  }
  if (auto st = Save(*store_, *merged); !st.ok()) return writeError(res, 500, st.error().Message());
  // Reconfigure would lock changeMu_ a second time, which a std::mutex does not allow.
  if (auto st = reconfigureLocked(); !st.ok()) return writeError(res, 500, st.error().Message());
  writeJSON(res, 200, ToJSON(*merged));
}

void Module::handleManualWeight(base::Request& req, base::Response& res) {
  std::shared_ptr<MockDriver> mock;
  {
    std::shared_lock lock(mu_);
    mock = mock_;
  }
  // Answered before the body is looked at, so with a real scale even malformed JSON gets 404, not
  // 400.
  if (!mock) return writeError(res, 404, kManualWeightMockOnly);
  auto body = decodeBody(req, res);
  if (!body) return;
  auto value = realMember(*body, "value");
  auto unit = textMember(*body, "unit");
  auto stable = boolMember(*body, "stable");
  // When several members have a wrong type, the first in the order value, unit, stable is
  // reported. The pointers refer to the three results above, which outlive the loop.
  for (const base::Error* e :
       {value.ok() ? nullptr : &value.error(), unit.ok() ? nullptr : &unit.error(),
        stable.ok() ? nullptr : &stable.error()}) {
    if (e != nullptr) return writeError(res, 400, e->Message());
  }
  std::string u = unit->value_or("");
  if (u.empty()) u = kUnitKilogram;
  bool isStable = stable->value_or(false);
  if (!isStable) {
    // Only the parameter's presence counts, whatever its value.
    bool hasParam = false;
    for (const auto& [k, v] : base::ParseQuery(req.RawQuery)) hasParam = hasParam || k == "stable";
    isStable = !hasParam;
  }
  // A missing value counts as 0. The mock stamps the time itself, so the answer is read back from
  // it rather than put together here.
  mock->SetWeight(value->value_or(0), u, isStable);
  writeJSON(res, 200, ToJSON(mock->Snapshot()));
}

void Module::handleListPorts(base::Request&, base::Response& res) const {
  writeJSON(res, 200, R"({"ports":[]})");
}

}  // namespace viza::scale
