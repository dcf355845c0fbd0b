#include "internal/modules/telemetry/sentry_client.h"

#include <random>
#include <sstream>

#include "internal/base/ids.h"
#include "internal/base/timeutil.h"

namespace viza::telemetry {

namespace {

constexpr const char* kClientName = "brisko-viza.native/1.0";

std::string EventID() {
  std::string id = base::NewUUID();
  std::string out;
  for (char c : id) {
    if (c != '-') out += c;
  }
  return out;
}

base::Time ToTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

}  // namespace

std::string DSN::EnvelopeURL() const {
  return scheme + "://" + host + pathPrefix + "/api/" + projectID + "/envelope/";
}

base::Result<DSN> ParseDSN(std::string_view text) {
  auto bad = [](const std::string& why) { return base::Error("invalid DSN: " + why); };
  DSN d;
  d.raw = std::string(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("unsupported scheme " + d.scheme);
  std::string_view rest = text.substr(sep + 3);
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash)) {
    return bad("missing public key");
  }
  std::string_view user = rest.substr(0, at);
  d.publicKey = std::string(user.substr(0, user.find(':')));
  if (d.publicKey.empty()) return bad("missing public key");
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return bad("missing host");
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 >= path.size()) return bad("missing project id");
  d.projectID = std::string(path.substr(last + 1));
  d.pathPrefix = std::string(path.substr(0, last));
  return d;
}

std::vector<Frame> FramesFromStackText(const std::string& stack) {
  std::vector<Frame> frames;
  std::istringstream in(stack);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Frame f;
    // "binary(function+0x1a) [0xaddr]"
    size_t open = line.find('(');
    size_t close = line.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
      f.file = line.substr(0, open);
      f.function = line.substr(open + 1, close - open - 1);
    } else {
      f.function = line;
    }
    frames.push_back(std::move(f));
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  DSN dsn = BASE_TRY(ParseDSN(options.dsn));
  if (options.queueSize < 1) options.queueSize = 1;
  std::shared_ptr<Client> c(new Client(std::move(options), std::move(dsn)));
  try {
    c->sender_ = std::thread([p = c.get()] { p->SendLoop(); });
  } catch (const std::system_error& e) {
    return base::Error(std::string("start sender: ") + e.what());
  }
  return c;
}

Client::Client(ClientOptions options, DSN dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      http_(base::HttpClientOptions{.timeout = options_.sendTimeout, .userAgent = kClientName}),
      life_(base::WithCancel(base::Background())) {}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  life_.cancel();
  if (sender_.joinable()) sender_.join();
}

void Client::SetTag(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  tags_[std::move(key)] = std::move(value);
}

void Client::SetContext(std::string name, nlohmann::json value) {
  std::lock_guard lock(mu_);
  contexts_[std::move(name)] = std::move(value);
}

bool Client::CaptureEvent(Event event) {
  double rate = options_.sampleRate;
  if (rate < 1.0) {
    double draw;
    {
      std::lock_guard lock(randomMu_);
      if (options_.random) {
        draw = options_.random();
      } else {
        static thread_local std::mt19937_64 gen{std::random_device{}()};
        draw = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
      }
    }
    if (draw >= rate) return false;
  }
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= options_.queueSize) return false;
  queue_.emplace_back(EventID(), std::move(event));
  cv_.notify_all();
  return true;
}

bool Client::CapturePanic(const base::Panic& panic) {
  Event ev;
  ev.level = "fatal";
  ev.message = panic.value;
  Exception ex{.type = "panic", .value = panic.value};
  if (options_.attachStacktrace) ex.frames = FramesFromStackText(panic.stack);
  ev.exceptions.push_back(std::move(ex));
  return CaptureEvent(std::move(ev));
}

bool Client::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return queue_.empty() && inFlight_ == 0; });
}

std::string Client::Envelope(const Event& event, const std::string& eventID) const {
  nlohmann::json payload = {
      {"event_id", eventID},
      {"timestamp", base::FormatRFC3339(ToTime(event.timestamp), base::TimeFraction::kMillis)},
      {"platform", "native"},
      {"level", event.level},
      {"message", {{"formatted", event.message}}},
      {"environment", options_.environment},
      {"release", options_.release},
      {"server_name", options_.serverName},
      {"sdk", {{"name", "brisko-viza.native"}, {"version", "1.0"}}},
  };
  nlohmann::json tags = nlohmann::json::object();
  nlohmann::json contexts = nlohmann::json::object();
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : tags_) tags[k] = v;
    for (const auto& [k, v] : contexts_) contexts[k] = v;
  }
  for (const auto& [k, v] : event.tags) tags[k] = v;
  for (const auto& [k, v] : event.contexts) contexts[k] = v;
  payload["tags"] = tags;
  payload["contexts"] = contexts;
  if (!event.exceptions.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const Exception& ex : event.exceptions) {
      nlohmann::json e = {{"type", ex.type}, {"value", ex.value}};
      if (!ex.frames.empty()) {
        nlohmann::json frames = nlohmann::json::array();
        for (const Frame& f : ex.frames) {
          nlohmann::json j = {{"function", f.function}, {"in_app", f.inApp}};
          if (!f.file.empty()) j["filename"] = f.file;
          if (f.line > 0) j["lineno"] = f.line;
          frames.push_back(std::move(j));
        }
        e["stacktrace"] = {{"frames", frames}};
      }
      values.push_back(std::move(e));
    }
    payload["exception"] = {{"values", values}};
  }
  std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {
      {"event_id", eventID},
      {"sent_at",
       base::FormatRFC3339(ToTime(std::chrono::system_clock::now()), base::TimeFraction::kMillis)},
      {"dsn", dsn_.raw},
  };
  nlohmann::json item = {
      {"type", "event"}, {"length", body.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + body + "\n";
}

void Client::SendLoop() {
  base::SetThreadName("telemetry.send");
  while (true) {
    std::pair<std::string, Event> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      ++inFlight_;
    }
    base::HttpRequest req{.method = "POST", .url = dsn_.EnvelopeURL()};
    req.headers.Set("Content-Type", "application/x-sentry-envelope");
    req.headers.SetCredential("X-Sentry-Auth",
                              std::string("Sentry sentry_version=7, sentry_client=") + kClientName +
                                  ", sentry_key=" + dsn_.publicKey);
    req.body = Envelope(next.second, next.first);
    // A report that cannot be delivered is dropped: nothing may wait on it.
    (void)http_.Do(life_.ctx, req);
    {
      std::lock_guard lock(mu_);
      --inFlight_;
    }
    cv_.notify_all();
  }
}

}  // namespace viza::telemetry
