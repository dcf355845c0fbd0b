// A small client of the crash service's envelope protocol: the DSN, events
// with tags, contexts and exceptions, sampling, an in-memory queue drained by
// one sender thread over the base HTTP client, and a flush with a time limit.
//
// Thread-safety: every member of Client may be called from any thread.
// CaptureEvent never blocks: a full queue drops the event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net/http_client.h"
#include "internal/base/task.h"

namespace viza::telemetry {

// scheme://publicKey@host[:port][/prefix]/projectID
struct DSN {
  std::string scheme;
  std::string publicKey;
  std::string host;  // with the port when given
  std::string pathPrefix;
  std::string projectID;
  std::string raw;

  // Where envelopes are posted.
  std::string EnvelopeURL() const;
};

base::Result<DSN> ParseDSN(std::string_view text);

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
  bool inApp = false;
};

struct Exception {
  std::string type;
  std::string value;
  std::vector<Frame> frames;  // outermost call first
};

struct Event {
  std::string level = "error";
  std::string message;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  std::vector<Exception> exceptions;
  // Context name to an object of entries.
  std::map<std::string, nlohmann::json> contexts;
  std::map<std::string, std::string> tags;
};

struct ClientOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  std::string serverName;
  // Share of events sent, 0 to 1.
  double sampleRate = 1.0;
  // Panic events carry the stack of the failing task.
  bool attachStacktrace = true;
  // A value in [0, 1) per event, for sampling; a real random source when empty.
  std::function<double()> random;
  size_t queueSize = 100;
  std::chrono::milliseconds sendTimeout{10000};
};

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Scope carried by every later event.
  void SetTag(std::string key, std::string value);
  void SetContext(std::string name, nlohmann::json value);

  // Queues the event; false when it was sampled out or the queue is full.
  bool CaptureEvent(Event event);
  // An event for a panic of a task: its value and stack.
  bool CapturePanic(const base::Panic& panic);
  // Waits until every queued event has been sent (or given up on); false when
  // the limit passed first.
  bool Flush(std::chrono::milliseconds limit);

  const ClientOptions& Options() const { return options_; }

  // The envelope text for one event, as posted.
  std::string Envelope(const Event& event, const std::string& eventID) const;

 private:
  Client(ClientOptions options, DSN dsn);
  void SendLoop();

  ClientOptions options_;
  DSN dsn_;
  base::HttpClient http_;
  base::CancelContext life_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Event>> queue_;
  int inFlight_ = 0;
  bool stopping_ = false;
  std::map<std::string, std::string> tags_;
  std::map<std::string, nlohmann::json> contexts_;
  std::mutex randomMu_;
  std::thread sender_;
};

// Frames from a stack text of base::StackTrace (innermost first).
std::vector<Frame> FramesFromStackText(const std::string& stack);

}  // namespace viza::telemetry
