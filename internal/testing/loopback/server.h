// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: handlers by
// exact path, scripted statuses, headers and bodies, stalls until the test
// releases them or the server stops, slowly dripped bodies, and a record of
// every request. One request per connection ("Connection: close"). Test code
// only; never linked into the program.
//
// Thread-safety: Handle, Requests, Hits and WaitForHits may be called from
// any thread while the server runs; handlers run on connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net/http_client.h"

namespace viza::testing::loopback {

struct Request {
  std::string method;
  // As sent on the request line: path and query.
  std::string target;
  std::string path;
  // The raw query, without "?".
  std::string query;
  base::HttpHeaders headers;
  std::string body;

  // The query's parameters decoded, in order.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // The body read as an application/x-www-form-urlencoded form.
  std::vector<std::pair<std::string, std::string>> FormFields() const;
};

struct Response {
  int status = 200;
  base::HttpHeaders headers;
  std::string body;
  // Above zero: the body goes out one byte at a time with this gap.
  std::chrono::milliseconds dripInterval{0};
};

// Runs on the connection's thread. ctx ends when the server stops, so a
// handler that stalls waits on it (or on something the test releases).
using Handler = std::function<Response(const base::Context& ctx, const Request& request)>;

class Server {
 public:
  Server();
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at a free port.
  base::Status Start();
  // The same, speaking HTTPS with the given PEM certificate and key.
  base::Status StartTLS(const std::string& certFile, const std::string& keyFile);
  // Ends stalled handlers, closes every connection and joins all threads.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for StartTLS) followed by the path.
  std::string URL(std::string_view path = "") const;

  // Unknown paths get 404.
  void Handle(std::string path, Handler handler);
  // A fixed reply.
  void Reply(std::string path, int status, std::string body, base::HttpHeaders headers = {});

  std::vector<Request> Requests() const;
  int Hits(std::string_view path) const;
  // Waits, at most for bound, until n requests for the path have arrived
  // (counted before their handler runs).
  bool WaitForHits(std::string_view path, int n, std::chrono::milliseconds bound) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  struct Tls;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<Request> requests_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
  bool stopping_ = false;

  int listenFd_ = -1;
  int port_ = 0;
  base::CancelContext life_;
  std::unique_ptr<Tls> tls_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (just released).
int UnusedPort();

struct CertFiles {
  std::string cert;  // PEM certificate, also the CA file a client trusts
  std::string key;   // PEM private key
};
// Writes a fresh self-signed certificate for "localhost" and 127.0.0.1,
// valid for a day, with its key into dir.
base::Result<CertFiles> MakeSelfSignedCert(const std::string& dir);

}  // namespace viza::testing::loopback
