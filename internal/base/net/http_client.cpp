/*
 * Sends HTTP requests through libcurl on the calling thread and builds the query text for URLs and
 * forms. Do borrows a multi and easy handle pair from the pool, and Exchange runs one request on
 * it while the callbacks fill a Transfer. Redirects are followed in Do rather than by curl, so
 * that each next request can be rebuilt, lose its credentials on a change of origin and be put to
 * the redirect hook. One deadline covers the whole chain. The pair goes back to the pool on every
 * way out, and its open connections stay with the multi handle for later requests.
 */
#include "internal/base/net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "internal/base/fileutil.h"
#include "internal/base/strings.h"

namespace viza::base {

namespace {

// Blanks around a header's name and value, and the line's end.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// curl's global set-up has to come before other curl calls and must not run twice at once, so
// clients made on several threads share this flag.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Headers bigger than this in total end the transfer: a hostile server could
// otherwise grow them without bound.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// Idle handle pairs kept for reuse, with their open connections.
constexpr std::size_t kMaxIdle = 8;

// State of one exchange, reached by the callbacks through curl's user pointer. A callback can stop
// curl only by returning a short count, so it leaves the reason here for Exchange to turn into an
// error.
struct Transfer {
  HttpResponse response;
  CURL* easy = nullptr;
  // Points at the request's onBody, which may be an empty function, so the pointer and the
  // function are both tested before use.
  const BodySink* sink = nullptr;
  std::optional<Error> sinkError;
  std::size_t maxBody = 0;
  // Counts over all header blocks of the exchange; a new status line clears the headers but not
  // this sum.
  std::size_t headerBytes = 0;
  bool bodyTooLarge = false;
  bool headersTooLarge = false;
};

// Must return len to go on; 0 for a non-empty chunk makes curl end the transfer. Chunks go either
// to the sink, where maxBody does not apply, or into response.body.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink != nullptr && *t->sink) {
    // Exchange sets the status only after the transfer ends, so it is fetched here for the sink,
    // which can then tell an error page from the wanted data.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    Status st = (*t->sink)(t->response, std::string_view(data, len));
    if (!st.ok()) {
      t->sinkError = st.error();
      return 0;
    }
    return len;
  }
  // Tested before appending, so the buffer does not grow past the limit. With maxBody 10 and 8
  // bytes held, 2 more are taken and 3 more end the transfer.
  if (t->response.body.size() + len > t->maxBody) {
    t->bodyTooLarge = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headerBytes += len;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, say) starts a new header block.
    t->response.headers = HttpHeaders();
    return len;
  }
  // The blank line that ends a block has no colon and is skipped, yet counted as consumed so that
  // the transfer goes on. Only the first colon splits, so a URL in a value stays whole.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->response.headers.Add(std::string(Trim(line.substr(0, colon), kHeaderSpace)),
                          std::string(Trim(line.substr(colon + 1), kHeaderSpace)));
  return len;
}

struct UrlParts {
  std::string scheme, host, port;
};

// Each part is a string allocated by curl and is copied, then freed. Setting the pointer back to
// null keeps a failed get from freeing the previous part again.
std::optional<UrlParts> ParseOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = part;
    curl_free(part);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// A URL that can't be parsed matches nothing, not even itself, so NextRequest then drops the
// credentials.
bool SameOrigin(const std::string& a, const std::string& b) {
  auto pa = ParseOrigin(a);
  auto pb = ParseOrigin(b);
  return pa && pb && EqualFoldASCII(pa->scheme, pb->scheme) && EqualFoldASCII(pa->host, pb->host) &&
         pa->port == pb->port;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error RequestError(const HttpRequest& r, std::string_view text) {
  return Error(fmt::format("{} \"{}\": {}", r.method, r.url, text));
}

}  // namespace

// ---- HttpHeaders ------------------------------------------------------------

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value), false});
}

void HttpHeaders::Set(std::string name, std::string value) {
  // This must come before the moves below, which leave name unusable. Every field of that name
  // goes, whatever its case, and the new one is added at the end.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.name, name); });
}

// The mark lets RemoveCredentials find a secret under any header name; the names it knows by
// itself are dropped even when set through Add.
void HttpHeaders::SetCredential(std::string name, std::string value) {
  Remove(name);
  fields_.push_back({std::move(name), std::move(value), true});
}

void HttpHeaders::RemoveCredentials() {
  std::erase_if(fields_, [](const Field& f) {
    return f.credential || EqualFoldASCII(f.name, "Authorization") ||
           EqualFoldASCII(f.name, "Proxy-Authorization") || EqualFoldASCII(f.name, "Cookie");
  });
}

// With repeated headers the first one wins; Values returns them all in order.
std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// ---- HttpClient -------------------------------------------------------------

// Idle multi+easy pairs: the multi handle keeps the open connections, so a
// reused pair can reuse a kept-alive connection.
struct HttpClient::Pool {
  // Plain pointers without an owner type: a pair belongs to the idle list or to the one call that
  // took it.
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  ~Pool() {
    for (Handles& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }

  Result<Handles> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The pair returned last is reused first, as its connections have been idle for the
        // shortest time.
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handles h{curl_multi_init(), curl_easy_init()};
    // One of the two may have been made, so each is freed on its own.
    if (h.multi == nullptr || h.easy == nullptr) {
      if (h.easy) curl_easy_cleanup(h.easy);
      if (h.multi) curl_multi_cleanup(h.multi);
      return Error("curl: cannot create handles");
    }
    return h;
  }

  void Give(Handles h) {
    // Clears the options, which still point into the finished request and into Exchange's locals.
    // Open connections survive, as the multi handle holds them.
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    // The list was full: this pair and its connections are closed, after the lock is released.
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  // The system bundle plus the extra CA file, read at first use.
  const Result<std::string>& CaBlob(const std::string& extraFile) {
    // Runs once per pool, and its result is kept, a failure included. The string then stays
    // unchanged, which Exchange needs because it hands curl a pointer to it.
    std::call_once(caOnce, [&] {
      std::string blob;
      CURL* probe = curl_easy_init();
      char* system = nullptr;
      if (probe != nullptr && curl_easy_getinfo(probe, CURLINFO_CAINFO, &system) == CURLE_OK &&
          system != nullptr) {
        auto sys = ReadFile(system);
        // The line break keeps the last certificate of the bundle apart from the first of the
        // extra file. An unreadable bundle is left out, whereas an unreadable extra file is an
        // error.
        if (sys.ok()) blob = *sys + "\n";
      }
      if (probe != nullptr) curl_easy_cleanup(probe);
      auto extra = ReadFile(extraFile);
      if (!extra.ok()) {
        caBlob = Wrap(extra.error(), "extra CA file");
        return;
      }
      caBlob = blob + *extra;
    });
    return caBlob;
  }

  // Guards idle only; caBlob is covered by caOnce.
  std::mutex mu;
  std::vector<Handles> idle;
  std::once_flag caOnce;
  Result<std::string> caBlob = std::string();
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  // Making the Pool creates no curl handles, so this still comes before the first one.
  InitCurlOnce();
}

// Defined here because destroying pool_ needs the complete Pool type.
HttpClient::~HttpClient() = default;

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl returns the list's head, or null with the old list intact. The old pointer is released
// before the reset because its nodes are now part of next and must not be freed.
bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

}  // namespace

namespace {

// One exchange without following redirects. redirectUrl receives the
// resolved Location of a 3xx response.
Result<HttpResponse> Exchange(const Context& ctx, const Context& callerCtx,
                              const HttpClientOptions& opts, HttpClient::Pool& pool, CURLM* multi,
                              CURL* easy, const HttpRequest& req, std::chrono::milliseconds timeout,
                              std::string* redirectUrl) {
  Transfer t;
  t.easy = easy;
  t.sink = &req.onBody;
  t.maxBody = opts.maxBodyBytes;
  // The easy handle keeps pointers to this buffer, to t and to the lists below until it is reset,
  // so no transfer may run on it between the return and that reset.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Redirect targets pass through here too, so a Location with another scheme fails instead of
  // being fetched.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.extraCaFile.empty()) {
    const Result<std::string>& blob = pool.CaBlob(opts.extraCaFile);
    if (!blob.ok()) return RequestError(req, blob.error().Message());
    // NOCOPY makes curl read the pool's string in place; it outlives the transfer.
    curl_blob b{const_cast<char*>(blob->data()), blob->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &b);
  }
  Slist connectTo;
  for (const std::string& entry : opts.connectTo) {
    if (!Append(connectTo, entry)) return RequestError(req, "out of memory");
  }
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());

  // These three methods send a body even when it is empty, so the server sees a length of zero; a
  // DELETE without a body sends none.
  const bool sendsBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (sendsBody) {
      // The size is given because the body may hold zero bytes, at which curl would otherwise stop
      // counting. The data is not copied, so req must outlive the transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    // POSTFIELDS alone makes a POST; this replaces only the method word.
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  Slist headers;
  bool ok = true;
  for (const HttpHeaders::Field& f : req.headers.Fields()) {
    // "Name;" is curl's way to send a header with an empty value.
    ok = ok && Append(headers, f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  // No curl defaults the caller did not ask for: no form content type on a
  // body, no Expect round trip, no "Accept: */*".
  if (sendsBody && !req.headers.Has("Content-Type")) ok = ok && Append(headers, "Content-Type:");
  if (!req.headers.Has("Accept")) ok = ok && Append(headers, "Accept:");
  if (!req.headers.Has("Expect")) ok = ok && Append(headers, "Expect:");
  if (!ok) return RequestError(req, "out of memory");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (!opts.userAgent.empty() && !req.headers.Has("User-Agent")) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, opts.userAgent.c_str());
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return RequestError(req, "curl: cannot start transfer");
  }
  bool ended = false;
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    // The callback may run on another thread, and curl_multi_wakeup is the multi call that permits
    // this.
    DoneRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      // Tested before each round of work, so a context that is already done sends nothing.
      if (ctx.Done()) {
        ended = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, easy);
        return RequestError(req, curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // The wake-up from OnDone ends the wait early; the cap is only a
      // safety net.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, easy);
        return RequestError(req, curl_multi_strerror(mc));
      }
    }
  }
  if (!ended) {
    char* location = nullptr;
    // curl gives the Location resolved against the request's URL. The text belongs to the easy
    // handle, so it is copied before Do resets that handle.
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      *redirectUrl = location;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
  }
  curl_multi_remove_handle(multi, easy);

  // The order matters: a stop asked for by a callback reaches curl's result only as a general
  // write error, so the context and the Transfer's own reasons are looked at before code.
  if (ended) {
    Status err = ctx.Err();
    // ctx carries the client's own time-out and callerCtx does not. A deadline that passed while
    // the caller's context is still live must therefore be the client's, and the message says so.
    if (!callerCtx.Done() && Is(err, kDeadlineExceeded)) {
      return WrapWithText(err.error(), fmt::format("{} \"{}\": request time-out of {}ms exceeded",
                                                   req.method, req.url, timeout.count()));
    }
    return Wrap(err.error(), fmt::format("{} \"{}\"", req.method, req.url));
  }
  if (t.sinkError) return *t.sinkError;
  if (t.bodyTooLarge) {
    return Wrap(Error(kResponseTooLarge), fmt::format("{} \"{}\"", req.method, req.url));
  }
  if (t.headersTooLarge) return RequestError(req, "response headers too large");
  if (code != CURLE_OK) {
    return RequestError(req, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
  }
  t.response.url = req.url;
  return std::move(t.response);
}

// The request a redirect leads to, as browsers make it.
HttpRequest NextRequest(const HttpRequest& prev, int status, std::string url) {
  HttpRequest next;
  next.url = std::move(url);
  next.headers = prev.headers;
  next.onBody = prev.onBody;
  // A POST answered with 302 becomes a GET without its body, while 307 and 308 repeat the method
  // and body. HEAD stays HEAD in each case.
  bool toGet = (status == 301 || status == 302) ? prev.method != "GET" && prev.method != "HEAD"
               : status == 303                  ? prev.method != "HEAD"
                                                : false;
  if (toGet) {
    next.method = "GET";
    next.headers.Remove("Content-Type");
    next.headers.Remove("Content-Length");
  } else {
    next.method = prev.method;
    next.body = prev.body;
  }
  // Credentials stay with the origin they were meant for.
  if (!SameOrigin(prev.url, next.url)) next.headers.RemoveCredentials();
  return next;
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  // Made once, before the loop, so redirects share the time instead of each getting it anew. A
  // time-out of zero or less sets no limit.
  CancelContext limited =
      options_.timeout.count() > 0 ? WithTimeout(ctx, options_.timeout) : CancelContext{ctx, [] {}};
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{limited.cancel};

  BASE_ASSIGN_OR_RETURN(Pool::Handles handles, pool_->Take());
  // Returns the pair on every path, errors included; Give resets it there.
  struct GiveBack {
    Pool& pool;
    Pool::Handles h;
    ~GiveBack() { pool.Give(h); }
  } giveBack{*pool_, handles};

  HttpRequest current = request;
  for (int made = 1;; ++made) {
    std::string location;
    BASE_ASSIGN_OR_RETURN(HttpResponse response,
                          Exchange(limited.ctx, ctx, options_, *pool_, handles.multi, handles.easy,
                                   current, options_.timeout, &location));
    // Without this, options of the last hop, such as a POST body, would carry over into the next.
    // response and location are already copies.
    curl_easy_reset(handles.easy);
    // A redirect status without a Location can't be followed and is returned as an ordinary
    // response.
    if (!IsRedirect(response.status) || location.empty()) return response;
    HttpRequest next = NextRequest(current, response.status, std::move(location));
    // made includes the request just sent: with maxRequests 3, a third response that redirects
    // again is an error, and the hook is not asked.
    if (made >= options_.maxRequests) {
      return RequestError(next, fmt::format("stopped after {} redirects", options_.maxRequests));
    }
    if (options_.redirectHook) {
      Status verdict = options_.redirectHook(next, response);
      if (!verdict.ok()) {
        // With this verdict the caller gets the redirect response itself, as a success.
        if (Is(verdict.error(), kUseLastResponse)) return response;
        return verdict.error();
      }
    }
    current = std::move(next);
  }
}

// ---- encoding ---------------------------------------------------------------

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  // Pairs keep their order, and repeated names are all written.
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  return EncodeQuery(fields);
}

// The parameters go before any fragment: "/a?x=1#top" with y=2 gives "/a?x=1&y=2#top". Without
// parameters the URL is returned unchanged, with no bare "?".
std::string AppendQuery(std::string_view url,
                        const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return std::string(url);
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  if (url.find('?') == std::string_view::npos) {
    out += '?';
  } else if (!url.ends_with('?') && !url.ends_with('&')) {
    out += '&';
  }
  out += EncodeQuery(params);
  out += fragment;
  return out;
}

}  // namespace viza::base
