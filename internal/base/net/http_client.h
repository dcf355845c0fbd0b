// An HTTP client: requests with a context for cancellation and deadlines, a
// whole-request time-out, a body size cap, redirects followed by us under a
// hook that may refuse them, and TLS verified against the system trust store.
// Also query and form encoding.
//
// Thread-safety: an HttpClient is immutable after construction; Do may be
// called from any number of threads at once. HttpHeaders, HttpRequest and
// HttpResponse are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/textform.h"

namespace viza::base {

// The response body passed HttpClientOptions::maxBodyBytes.
inline constexpr Sentinel kResponseTooLarge{"response body too large"};
// Returned by a redirect hook to stop following and hand back the 3xx response.
inline constexpr Sentinel kUseLastResponse{"use last response"};

// Header fields in the order given; a name may repeat. Lookups ignore case.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
    // Dropped when a redirect leads to another origin.
    bool credential = false;
  };

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of the name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // Set for a field that carries a credential (an API key, an auth header):
  // a redirect to another origin leaves it out, as it does Authorization,
  // Proxy-Authorization and Cookie.
  void SetCredential(std::string name, std::string value);
  // Removes the marked fields and those three.
  void RemoveCredentials();

  // The first value of the name.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct HttpResponse;

// Receives a response body piece by piece. `head` carries the status and the
// headers of the response the bytes belong to (a redirect's too); its body is
// empty. An error ends the transfer and Do returns that error as it is.
using BodySink = std::function<Status(const HttpResponse& head, std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When set, response bodies go here instead of into HttpResponse::body and
  // maxBodyBytes does not apply to them. Kept across redirects.
  BodySink onBody;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // The URL this response came from, after any redirects.
  std::string url;
};

// Called before a redirect is followed with the request about to be made and
// the 3xx response that asked for it. Ok follows. kUseLastResponse stops and
// Do returns that 3xx response. Any other error stops and Do returns it as it
// is, so a refusal can carry the caller's own message.
using RedirectHook =
    std::function<Status(const HttpRequest& next, const HttpResponse& redirectResponse)>;

struct HttpClientOptions {
  // Limit on the whole exchange, redirects included; zero for none. The
  // context's deadline applies as well, whichever is earlier.
  std::chrono::milliseconds timeout{0};
  // Limit on each TCP and TLS connection set-up.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // Largest response body accepted; larger ones fail with kResponseTooLarge.
  std::size_t maxBodyBytes = 64 * 1024 * 1024;
  // Sent as User-Agent unless the request sets its own; empty sends none.
  std::string userAgent;
  // Redirects are followed when this is empty or says so.
  RedirectHook redirectHook;
  // Requests made for one Do before a further redirect fails with
  // "stopped after 10 redirects".
  int maxRequests = 10;
  // A PEM file of certificates trusted in addition to the system store.
  std::string extraCaFile;
  // For tests only: entries "host:port:connect-host:connect-port" that make a
  // connection for host:port go elsewhere while the URL, the Host header and
  // the name the certificate is checked against stay those of the URL. Lets
  // a test serve a URL that must not name a port.
  std::vector<std::string> connectTo;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response. Any status is a response,
  // not an error. Errors read "GET \"url\": reason"; a context that ends
  // makes Is(err, kCanceled) or Is(err, kDeadlineExceeded) hold, and so does
  // the client's own time-out (kDeadlineExceeded).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  const HttpClientOptions& Options() const { return options_; }

  struct Pool;

 private:
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Components are escaped with QueryEscape of textform.h.
// "a=1&b=x+y" in the order given.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);
// An application/x-www-form-urlencoded body; the same form as EncodeQuery.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);
// The URL with the parameters added to its query, before any fragment.
std::string AppendQuery(std::string_view url,
                        const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace viza::base
