// Router, middleware and the request/response types; no Boost in here.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/net/http_internal.h"
#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"

namespace viza::base {

namespace {

// Optional white space around header list items.
constexpr std::string_view kOWS = " \t";

// Empty pieces are kept, so n separators give n + 1 pieces: "a//b" gives "a", "" and "b", and an
// empty string gives one empty piece. PathPattern counts on this. The views point into s and are
// valid no longer than its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// ---- Headers

std::string Headers::Get(std::string_view name) const {
  // The first match wins. A missing field and one with an empty value both give "", so callers
  // that care use Has.
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every earlier field of the name goes first, whatever its case. Otherwise Get would go on
  // returning the old value. The new field ends up last in the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// ---- URL pieces

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  if (rawQuery.empty()) return out;
  for (std::string_view part : Split(rawQuery, '&')) {
    // "a=1&&b=2" and a trailing "&" produce empty parts, which are not pairs.
    if (part.empty()) continue;
    // The first "=" divides the pair, so "a=b=c" is the key "a" with the value "b=c". Without one,
    // substr(0, npos) takes the whole part as the key and the value is empty.
    std::size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // A pair with a malformed escape is left out, as if it were not there.
    Result<std::string> key = QueryUnescape(k);
    Result<std::string> value = QueryUnescape(v);
    if (key.ok() && value.ok()) out.emplace_back(std::move(key).value(), std::move(value).value());
  }
  return out;
}

// ---- Request and Response

std::string Request::PathValue(std::string_view name) const {
  // Names compare with case, unlike header names. The values are already unescaped, since
  // PathPattern::Matches stores them that way.
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return "";
}

std::string Request::QueryValue(std::string_view name) const {
  // The raw query is parsed again on each call, so a handler that needs several values does better
  // with one ParseQuery. The first value of a repeated name is returned.
  for (auto& [k, v] : ParseQuery(RawQuery)) {
    if (k == name) return v;
  }
  return "";
}

// Replaces status, content type and body but leaves the other headers alone, so a Vary added
// earlier by the CORS middleware survives.
void Response::Reply(int status, std::string_view contentType, std::string_view body) {
  status_ = status;
  header_.Set("Content-Type", contentType);
  body_.assign(body);
}

void Response::Reset() {
  // Once the head has gone out, clearing the fields would make them disagree with what the client
  // was sent.
  if (committed_) return;
  status_ = 200;
  header_.Clear();
  body_.clear();
}

// The flags are tested before the sink, so a stream that failed or was taken over gives its own
// error and its connection is not touched. A response that is not attached, or was detached, has
// no sink.
base::Status Response::Flush() {
  if (failed_) return Error("http: response stream has failed");
  if (upgraded_ || aborted_) return Error("http: connection was taken over");
  if (sink_ == nullptr) return Error("http: response is not attached to a connection");
  return sink_->Flush(*this);
}

void Response::Abort() {
  if (aborted_) return;
  // Set before the sink is called, so a repeated Abort does nothing and a later Flush fails.
  // Without a sink the flag alone records the abort.
  aborted_ = true;
  if (sink_ != nullptr) sink_->Abort();
}

// Sends the head at once with an empty body, so the client knows the stream is open before the
// first event. Headers have to be set before this call, because the flush commits them.
base::Status EventStream::Start() {
  res_.Header().Set("Content-Type", "text/event-stream");
  res_.Header().Set("Cache-Control", "no-cache");
  res_.Header().Set("Connection", "keep-alive");
  res_.SetStatus(200);
  // Text buffered earlier would otherwise go out ahead of the first event and be read as part of
  // the stream.
  res_.Body().clear();
  return res_.Flush();
}

// Event "tick" with data "a\nb" becomes "event: tick", "data: a", "data: b" and a blank line.
// Empty data still gives one empty data line.
base::Status EventStream::Send(std::string_view event, std::string_view data) {
  std::string frame;
  if (!event.empty()) {
    frame.append("event: ").append(event).append("\n");
  }
  // A newline ends a field in the event stream format, so each line of the data needs its own
  // "data: " prefix. The receiver joins them with newlines again.
  for (std::string_view line : Split(data, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    frame.append("data: ").append(line).append("\n");
  }
  // The blank line is what makes the receiver deliver the event.
  frame.append("\n");
  return SendRaw(frame);
}

base::Status EventStream::SendRaw(std::string_view text) {
  res_.Write(text);
  // Flushing after each write keeps an event from waiting in the buffer for the next one.
  return res_.Flush();
}

// ---- PathPattern

Result<PathPattern> PathPattern::Parse(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    return Error("http: pattern must begin with /: " + std::string(pattern));
  }
  PathPattern p;
  p.text_ = std::string(pattern);
  // The leading slash is dropped first, so "/a/{id}" has the segments "a" and "{id}", "/" has one
  // empty segment, and "/a/" has "a" and "". A trailing slash therefore makes a different pattern.
  for (std::string_view seg : Split(pattern.substr(1), '/')) {
    // The size test comes first because front and back must not be called on an empty segment.
    bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    if (param) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      // "{}" leaves an empty name, and "{a}{b}" also begins and ends with braces but leaves
      // "a}{b". Both are refused here.
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
        return Error("http: bad parameter in pattern: " + std::string(pattern));
      }
      p.segments_.emplace_back(name);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return Error("http: bad segment in pattern: " + std::string(pattern));
      }
      // Literals are stored unescaped, because Matches compares them with unescaped request
      // segments.
      Result<std::string> decoded = PathUnescape(seg);
      if (!decoded.ok()) {
        return Error("http: bad escape in pattern: " + std::string(pattern));
      }
      p.segments_.push_back(std::move(decoded).value());
    }
    // Grows in step with segments_: entry i says whether segments_[i] is text to compare or the
    // name of a parameter.
    p.literal_.push_back(!param);
  }
  return p;
}

std::optional<std::vector<std::pair<std::string, std::string>>> PathPattern::Match(
    std::string_view path) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (!Matches(path, &params)) return std::nullopt;
  return params;
}

// Values are appended to params while the segments are being compared, so a failed match can leave
// some behind. Match discards them, and Find passes null until it has its winner.
bool PathPattern::Matches(std::string_view path,
                          std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  // Comparing counts first rejects most other shapes cheaply and lets the loop index segments_
  // safely: "/a/b" has one slash after the first and so needs two segments.
  if (static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + 1 != segments_.size()) {
    return false;
  }
  // Segments without an escape are compared as they stand: most requests
  // then route without making a string.
  std::string decoded;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::string_view text = seg;
    // The path is divided at plain slashes before unescaping, so an escaped one stays inside its
    // segment: "/f/a%2Fb" matches "/f/{name}" with the value "a/b".
    if (seg.find('%') != std::string_view::npos) {
      // A segment with a malformed escape matches nothing.
      Result<std::string> unescaped = PathUnescape(seg);
      if (!unescaped.ok()) return false;
      decoded = std::move(unescaped).value();
      // text views decoded, which is declared outside the loop to stay alive for the comparison
      // below. Parameters are copied, since the next escaped segment overwrites it.
      text = decoded;
    }
    if (literal_[i]) {
      if (text != segments_[i]) return false;
    } else {
      // A parameter needs at least one character, so "/u/" does not match "/u/{id}".
      if (text.empty()) return false;
      if (params != nullptr) params->emplace_back(segments_[i], std::string(text));
    }
  }
  return true;
}

// ---- Router

namespace {
struct RouteEntry {
  std::string method;
  PathPattern pattern;
  HTTPHandler handler;
  RunOn on = RunOn::kPool;
};
// Mount has checked the prefix: it starts with a slash, has no trailing one and is not "/" alone.
// FindMount and the offset arithmetic depend on that form.
struct MountEntry {
  std::string prefix;
  std::shared_ptr<Router> sub;
};

void DefaultNotFound(Request&, Response& res) { res.Text(404, "404 page not found\n"); }
}  // namespace

// Reaches the request's count of path bytes already used up by the mounts above the current
// router.
struct RequestRouting {
  static std::size_t& Offset(Request& r) { return r.routeOffset_; }
};

struct Router::Impl {
  std::vector<Middleware> middleware;
  std::vector<RouteEntry> routes;
  std::vector<MountEntry> mounts;
  HTTPHandler notFound = DefaultNotFound;
  // Serve is const, so the flag and the chain it guards are mutable. The lists above have no lock,
  // so they must be filled before requests arrive.
  mutable std::once_flag built;
  mutable HTTPHandler chain;
  // Routes of this router alone that run on the I/O thread.
  std::size_t ioRoutes = 0;

  void Dispatch(Request& req, Response& res) const;
  // Whether this router or one mounted under it has such a route: most have
  // none, and then no request pays a second route match to find out.
  bool AnyIOThread() const;
  // The route of method at relPath, with its parameters when params is
  // given.
  const RouteEntry* Find(std::string_view method, std::string_view relPath,
                         std::vector<std::pair<std::string, std::string>>* params) const;
  // The methods of every route matching relPath, sorted.
  std::vector<std::string> Allowed(std::string_view relPath) const;
  const MountEntry* FindMount(std::string_view relPath) const;
  RunOn Where(std::string_view method, std::string_view path, std::size_t offset) const;
};

namespace {
std::string_view RelativePath(std::string_view path, std::size_t offset) {
  // The min keeps substr from throwing on an offset past the end. An empty rest becomes "/", so a
  // request for exactly the mount prefix reaches the "/" route of the mounted router.
  std::string_view rel = path.substr(std::min(offset, path.size()));
  return rel.empty() ? std::string_view("/") : rel;
}
}  // namespace

// Picks the matching route whose Literals() compare greatest. The comparison is strict, so of two
// equal routes the one registered first wins.
const RouteEntry* Router::Impl::Find(
    std::string_view method, std::string_view relPath,
    std::vector<std::pair<std::string, std::string>>* params) const {
  const RouteEntry* best = nullptr;
  for (const RouteEntry& r : routes) {
    if (r.method != method) continue;
    if (best != nullptr && !(r.pattern.Literals() > best->pattern.Literals())) continue;
    if (!r.pattern.Matches(relPath, nullptr)) continue;
    best = &r;
  }
  // Parameters are taken in a second pass over the winner, so values from routes that were beaten
  // do not get into the request.
  if (best != nullptr && params != nullptr) best->pattern.Matches(relPath, params);
  return best;
}

std::vector<std::string> Router::Impl::Allowed(std::string_view relPath) const {
  std::vector<std::string> allowed;
  for (const RouteEntry& r : routes) {
    if (std::find(allowed.begin(), allowed.end(), r.method) != allowed.end()) continue;
    if (r.pattern.Matches(relPath, nullptr)) allowed.push_back(r.method);
  }
  std::sort(allowed.begin(), allowed.end());
  return allowed;
}

const MountEntry* Router::Impl::FindMount(std::string_view relPath) const {
  const MountEntry* mount = nullptr;
  for (const MountEntry& m : mounts) {
    // The prefix must end at a segment boundary: "/api" covers "/api" and "/api/x" but not
    // "/apix". The longest prefix wins whatever the order of mounting, so "/api/v1" is chosen
    // before "/api".
    bool hit = relPath == m.prefix || (relPath.size() > m.prefix.size() &&
                                       relPath.compare(0, m.prefix.size(), m.prefix) == 0 &&
                                       relPath[m.prefix.size()] == '/');
    if (hit && (mount == nullptr || m.prefix.size() > mount->prefix.size())) mount = &m;
  }
  return mount;
}

bool Router::Impl::AnyIOThread() const {
  if (ioRoutes > 0) return true;
  return std::any_of(mounts.begin(), mounts.end(),
                     [](const MountEntry& m) { return m.sub->impl_->AnyIOThread(); });
}

// Follows the same order as Dispatch, own routes first and then the longest mount, so the answer
// belongs to the route that will run. The two must be changed together. Requests that will end in
// 404 or 405 go to the pool.
RunOn Router::Impl::Where(std::string_view method, std::string_view path,
                          std::size_t offset) const {
  std::string_view relPath = RelativePath(path, offset);
  if (const RouteEntry* r = Find(method, relPath, nullptr)) return r->on;
  if (const MountEntry* m = FindMount(relPath)) {
    return m->sub->impl_->Where(method, path, offset + m->prefix.size());
  }
  return RunOn::kPool;
}

void Router::Impl::Dispatch(Request& req, Response& res) const {
  // A reference into the request, so the change made for a mount below is what the mounted
  // router's Dispatch reads.
  std::size_t& routed = RequestRouting::Offset(req);
  const std::size_t offset = routed;
  std::string_view relPath = RelativePath(req.Path, offset);

  if (const RouteEntry* best = Find(req.Method, relPath, &req.Params)) {
    best->handler(req, res);
    return;
  }

  // A mount takes the request for good. If the mounted router has no route for it, that router's
  // own 405 or not-found answer is used and this one's handlers are not tried.
  if (const MountEntry* mount = FindMount(relPath)) {
    // Puts the offset back even if a handler throws, so code that runs after the mounted router
    // sees the value it had before.
    struct Restore {
      std::size_t& at;
      std::size_t was;
      ~Restore() { at = was; }
    } restore{routed, offset};
    // Prefixes add up: "/api" and then "/v1" inside it make an offset of 7, and "/api/v1/x" is
    // matched there as "/x".
    routed = offset + mount->prefix.size();
    mount->sub->Serve(req, res);
    return;
  }

  // Reached when no route has both this method and this path. If the path exists under other
  // methods the answer is 405 and names them, for example "GET, POST".
  std::vector<std::string> allowed = Allowed(relPath);
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    res.Header().Set("Allow", allow);
    res.Text(405, "405 method not allowed\n");
    return;
  }
  notFound(req, res);
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Use(Middleware mw) { impl_->middleware.push_back(std::move(mw)); }

void Router::Handle(std::string_view method, std::string_view pattern, HTTPHandler h, RunOn on) {
  auto p = PathPattern::Parse(pattern);
  if (!p.ok()) {
    // A bad pattern is a mistake in the program and not in a request, so the process ends at
    // registration instead of running without the route.
    std::fprintf(stderr, "router: %s\n", p.error().what());
    std::abort();
  }
  impl_->routes.push_back(RouteEntry{std::string(method), std::move(p).value(), std::move(h), on});
  // Kept in step with routes, so that Where can skip the route search when no router in the tree
  // has such a route.
  if (on == RunOn::kIOThread) ++impl_->ioRoutes;
}

void Router::WebSocket(std::string_view pattern, WebSocketHandler onOpen) {
  WebSocket(pattern, std::move(onOpen), WebSocketOptions{});
}

void Router::WebSocket(std::string_view pattern, WebSocketHandler onOpen,
                       const WebSocketOptions& opts) {
  // Registered under GET, the method of a WebSocket opening handshake.
  Get(pattern, [onOpen = std::move(onOpen), opts](Request& req, Response& res) {
    auto conn = AcceptWebSocket(req, res, opts);
    // onOpen is not called for a failed upgrade, and the response stays as AcceptWebSocket left
    // it.
    if (!conn.ok()) return;
    std::shared_ptr<WebSocketConn> c = std::move(conn).value();
    // The connection lasts as long as this call: it is closed on return, even if onOpen kept a
    // copy of the pointer.
    onOpen(req, c);
    (void)c->Close(kCloseNormal, "");
  });
}

Router& Router::Route(std::string_view prefix) {
  auto sub = std::make_shared<Router>();
  // Taken before sub is moved away. The router itself stays where it is on the heap when the mount
  // list grows, so the reference holds for as long as this router does.
  Router& ref = *sub;
  Mount(prefix, std::move(sub));
  return ref;
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/api/" has been trimmed to "/api" by now. "/" is refused, since a prefix needs a segment of
  // its own for FindMount to compare.
  if (p.empty() || p.front() != '/' || p == "/") {
    std::fprintf(stderr, "router: bad mount prefix \"%s\"\n", std::string(prefix).c_str());
    std::abort();
  }
  impl_->mounts.push_back(MountEntry{std::move(p), std::move(sub)});
}

void Router::NotFound(HTTPHandler h) { impl_->notFound = std::move(h); }

void Router::Serve(Request& req, Response& res) const {
  // The chain is built by the first request while others arriving at the same time wait.
  // Middleware added after that has no effect, but routes are looked up afresh on each request.
  std::call_once(impl_->built, [this] {
    const Impl* impl = impl_.get();
    HTTPHandler h = [impl](Request& rq, Response& rs) { impl->Dispatch(rq, rs); };
    // Wrapping from the last to the first puts the first one added on the outside: after Use(A)
    // and Use(B) a request passes A, then B, then Dispatch.
    for (auto it = impl->middleware.rbegin(); it != impl->middleware.rend(); ++it) {
      h = (*it)(std::move(h));
    }
    impl_->chain = std::move(h);
  });
  impl_->chain(req, res);
}

RunOn Router::Where(std::string_view method, std::string_view path) const {
  if (!impl_->AnyIOThread()) return RunOn::kPool;
  return impl_->Where(method, path, 0);
}

// ---- CORS

bool MatchOriginPattern(std::string_view pattern, std::string_view origin) {
  // Glob with "*" only, iterative with backtracking to the last star.
  std::size_t p = 0, o = 0, star = std::string_view::npos, mark = 0;
  // With "a*c" and "abcc" the star first takes nothing, then "b". The first "c" then matches but
  // text is left over, so the star takes "bc" and the last "c" completes the match. A star may
  // cover any characters, dots and slashes included, and letters compare without case.
  while (o < origin.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = o;
    } else if (p < pattern.size() && ToLowerASCII(pattern[p]) == ToLowerASCII(origin[o])) {
      ++p;
      ++o;
    } else if (star != std::string_view::npos) {
      // Tries again from just after the last star, with that star covering one character more.
      // Earlier stars need no second try.
      p = star + 1;
      o = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool OriginAllowed(const CORSOptions& opts, const Request& req) {
  std::string origin = req.Header.Get("Origin");
  // Browsers send "null" for origins they will not name, such as sandboxed frames. It is refused
  // before the patterns are tried, so even "*" does not admit it.
  if (origin.empty() || origin == "null") return false;
  for (const auto& pat : opts.AllowedOrigins) {
    if (MatchOriginPattern(pat, origin)) return true;
  }
  if (opts.AllowSameHost) {
    std::size_t sep = origin.find("://");
    std::string host = req.Header.Get("Host");
    // What follows "://" is the host and any port, the same form as the Host header, so
    // "localhost:8080" must agree in both parts.
    if (sep != std::string::npos && !host.empty() && EqualFoldASCII(origin.substr(sep + 3), host)) {
      return true;
    }
  }
  return false;
}

namespace {
bool ListHas(const std::vector<std::string>& list, std::string_view v) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return EqualFoldASCII(s, v); });
}
std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}
}  // namespace

Middleware CORS(CORSOptions o) {
  // Shared and const, so each handler wrapped by this middleware reads one copy of the options
  // from any thread.
  auto opts = std::make_shared<const CORSOptions>(std::move(o));
  return [opts](HTTPHandler next) -> HTTPHandler {
    return [opts, next = std::move(next)](Request& req, Response& res) {
      if (!req.Header.Has("Origin")) {
        next(req, res);
        return;
      }
      // Added before the decision, so that refusals carry it too and a cache does not give one
      // origin's answer to another.
      res.Header().Add("Vary", "Origin");
      // The handler does not run for a refused origin, so the request has no effect, rather than
      // merely an unreadable answer.
      if (!OriginAllowed(*opts, req)) {
        res.JSON(403, "{\"error\":\"origin not allowed\"}\n");
        return;
      }
      std::string origin = req.Header.Get("Origin");
      // An OPTIONS request without the method header is an ordinary one and goes on to the
      // handler.
      bool preflight = req.Method == "OPTIONS" && req.Header.Has("Access-Control-Request-Method");
      if (!preflight) {
        // Set before the handler runs, because a handler that flushes commits the headers.
        res.Header().Set("Access-Control-Allow-Origin", origin);
        next(req, res);
        return;
      }
      res.Header().Add("Vary", "Access-Control-Request-Method");
      res.Header().Add("Vary", "Access-Control-Request-Headers");
      std::string method = req.Header.Get("Access-Control-Request-Method");
      if (!ListHas(opts->AllowedMethods, method)) {
        res.JSON(403, "{\"error\":\"method not allowed\"}\n");
        return;
      }
      std::string requested;
      // The list may be spread over several fields and contain empty items. A single name outside
      // AllowedHeaders refuses the whole preflight.
      for (const std::string& line : req.Header.Values("Access-Control-Request-Headers")) {
        for (std::string_view h : Split(line, ',')) {
          h = Trim(h, kOWS);
          if (h.empty()) continue;
          if (!ListHas(opts->AllowedHeaders, h)) {
            res.JSON(403, "{\"error\":\"header not allowed\"}\n");
            return;
          }
          if (!requested.empty()) requested += ", ";
          requested += h;
        }
      }
      res.Header().Set("Access-Control-Allow-Origin", origin);
      res.Header().Set("Access-Control-Allow-Methods", Join(opts->AllowedMethods));
      if (!requested.empty()) res.Header().Set("Access-Control-Allow-Headers", requested);
      if (opts->MaxAgeSeconds > 0) {
        res.Header().Set("Access-Control-Max-Age", std::to_string(opts->MaxAgeSeconds));
      }
      // A preflight is answered here and does not reach the handler. 204 has no body.
      res.SetStatus(204);
      res.Body().clear();
    };
  };
}

// ---- Host check

namespace {
bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string_view> LoopbackHostPort(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  // An IPv6 address has colons of its own, so it is cut at the closing bracket. The name keeps its
  // brackets for the comparison below.
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  // Whatever follows the name must be a colon and a port: "localhost:" and "[::1]x" are both
  // refused.
  if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return std::nullopt;
  if (name != "127.0.0.1" && !EqualFoldASCII(name, "localhost") && name != "[::1]") {
    return std::nullopt;
  }
  return rest.empty() ? rest : rest.substr(1);
}

Middleware LoopbackHostOnly() {
  return [](HTTPHandler next) -> HTTPHandler {
    return [next = std::move(next)](Request& req, Response& res) {
      std::vector<std::string> hosts = req.Header.Values("Host");
      // A browser puts the URL's name into Host, so a foreign name that resolves to the loopback
      // address is refused although the connection is local. A missing or repeated Host is refused
      // as well, since it names no single host.
      if (hosts.size() != 1 || !LoopbackHostPort(hosts[0])) {
        res.JSON(403, "{\"error\":\"host not allowed\"}\n");
        return;
      }
      next(req, res);
    };
  };
}

// ---- Timeout

Middleware Timeout(std::chrono::milliseconds d) {
  return [d](HTTPHandler next) -> HTTPHandler {
    return [d, next = std::move(next)](Request& req, Response& res) {
      if (req.OnIOThread) {
        // Such a handler never waits, so a deadline could not reach it; only
        // its answer is late when it came back past d.
        const Context::Clock::time_point due = Context::Clock::now() + d;
        next(req, res);
        // A request whose own context has ended is left alone, and so is a response already sent
        // or upgraded, as its status can no longer change.
        if (Context::Clock::now() >= due && !req.Ctx.Done() && !res.Committed() &&
            !res.Upgraded()) {
          res.SetStatus(504);
          res.Body().clear();
        }
        return;
      }
      Context outer = req.Ctx;
      auto [ctx, cancel] = WithTimeout(outer, d);
      req.Ctx = ctx;
      // The handler is not interrupted. It runs to its end on this thread and learns of the
      // deadline through req.Ctx, so one that ignores the context still holds the thread past d.
      next(req, res);
      // Late when this deadline passed, even if the request's own, later
      // deadline passed too before the handler came back (a loaded machine);
      // not when the request was cancelled.
      const std::optional<Context::Clock::time_point> own = ctx.Deadline();
      const std::optional<Context::Clock::time_point> request = outer.Deadline();
      // With d at 1 s and a request deadline at 5 s, a handler back after 6 s is late by this
      // limit and gets 504. With the two swapped, the request's own deadline came first and the
      // response is left as it is.
      const bool ownFirst = !request || (own && *own < *request);
      // Has to be read before cancel() below, while an error in ctx can come from the deadline or
      // the outer context but not from our own call.
      const bool late = Is(ctx.Err(), kDeadlineExceeded) &&
                        (!outer.Done() || (ownFirst && Is(outer.Err(), kDeadlineExceeded)));
      cancel();
      // Middleware outside this one goes on with the request's own context, not the one just
      // cancelled.
      req.Ctx = outer;
      // Only an answer still in the buffer can be replaced. Headers the handler set stay on the
      // 504.
      if (late && !res.Committed() && !res.Upgraded()) {
        res.SetStatus(504);
        res.Body().clear();
      }
    };
  };
}

}  // namespace viza::base
