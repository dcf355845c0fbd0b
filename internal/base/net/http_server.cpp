// HTTP/1.1 connections over Boost.Beast: parsing, keep-alive, the fixed
// handler pool, streamed answers, upgrades and graceful stop.
#include "internal/base/net/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/net/beast_internal.h"
#include "internal/base/net/websocket.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"

namespace viza::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using internal::Waitable;
// Bound to one io_context's executor, not the type-erased one: each session
// lives on one I/O thread, so no strand and no executor indirection.
using IoExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, IoExecutor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, IoExecutor>;

// ---- IoRunner

namespace internal {

void IoRunner::Start(int threads, const std::string& name) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      SetThreadName(name);
      io_.run();
      std::lock_guard lk(mu_);
      ++exited_;
      cv_.notify_all();
    });
    ids_.push_back(threads_.back().get_id());
  }
}

bool IoRunner::OnThisThread() const {
  auto me = std::this_thread::get_id();
  for (auto id : ids_) {
    if (id == me) return true;
  }
  return false;
}

void IoRunner::Finish() {
  if (finished_) return;
  finished_ = true;
  guard_.reset();
  if (OnThisThread()) {
    // Cannot join ourselves; the thread ends when its work runs out.
    io_.stop();
    for (auto& t : threads_) t.detach();
    return;
  }
  {
    std::unique_lock lk(mu_);
    // Everything should have been closed by now; do not hang on a straggler.
    if (!cv_.wait_for(lk, std::chrono::seconds(10),
                      [&] { return exited_ == static_cast<int>(threads_.size()); })) {
      io_.stop();
    }
  }
  for (auto& t : threads_) t.join();
}

std::string ErrorText(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace internal

namespace {

const char* kTextPlain = "text/plain; charset=utf-8";

bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view Sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Handler threads: a fixed number from the start, so that a burst of
// connections only queues. A handler that turns into a stream borrows its
// place: a thread is added unless one added for an earlier stream is idle,
// so the others keep the fixed number between them.
class WorkerPool {
 public:
  WorkerPool(int workers, int streams)
      : base_(workers < 1 ? 1 : workers), maxLent_(streams < 0 ? 0 : streams) {}
  ~WorkerPool() { Stop(); }

  void Start() {
    std::lock_guard lk(mu_);
    while (static_cast<int>(threads_.size()) < base_) threads_.emplace_back([this] { Loop(); });
  }

  // Wakes the thread that went idle last: its cache is warm, and under
  // light load the same few threads serve every request.
  void Submit(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
    if (!idle_.empty()) {
      Idle* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      w->cv.notify_one();
    }
  }

  // Called by a running handler about to hold its connection; false past
  // the bound.
  bool Lend() {
    std::lock_guard lk(mu_);
    if (lent_ >= maxLent_ || stop_) return false;
    ++lent_;
    if (static_cast<int>(threads_.size()) < base_ + lent_) {
      threads_.emplace_back([this] { Loop(); });
    }
    return true;
  }
  void Return() {
    std::lock_guard lk(mu_);
    --lent_;
  }

  int Threads() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(threads_.size());
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      for (Idle* w : idle_) w->cv.notify_one();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Loop() {
    SetThreadName("http-handler");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        while (q_.empty() && !stop_) {
          Idle me;
          idle_.push_back(&me);
          me.cv.wait(lk, [&] { return me.woken || stop_; });
          if (!me.woken) std::erase(idle_, &me);
        }
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }

  const int base_;
  const int maxLent_;
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  mutable std::mutex mu_;
  std::deque<std::function<void()>> q_;
  std::vector<Idle*> idle_;  // the last to go idle at the back
  std::vector<std::thread> threads_;
  int lent_ = 0;
  bool stop_ = false;
};

class Session;

struct Exchange {
  Request req;
  Response res;
  CancelFunc cancel;
  internal::BeastRequest beastReq;
  bool keepAlive = true;
  bool head = false;
  bool chunked = false;  // streamed with chunked encoding
  bool countedInFlight = true;
  bool holds = false;  // a stream or an upgrade: its thread is lent
};

// What the acceptor reads of a connection from its own thread.
struct ConnState {
  // For a request: its head or its body. A new one waits for its first.
  std::atomic<bool> waiting{true};
  bool dropped = false;  // closing for the bound; under Impl::mu
};

struct HeldConn {
  std::weak_ptr<Session> session;
  std::shared_ptr<ConnState> state;
};

constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

}  // namespace

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  std::shared_ptr<const Router> router;
  HTTPServerOptions opts;
  // One io_context a thread; sessions are dealt to them in turn and stay on
  // theirs, so a session's handlers never run at once and need no strand.
  // The acceptor lives on the first.
  std::vector<std::unique_ptr<internal::IoRunner>> io;
  // What a request answered on an I/O thread gets as its context: one a
  // thread, ended with root, so such a request makes none of its own.
  std::vector<CancelContext> ioCtx;
  std::size_t nextIO = 0;  // on the acceptor's thread
  std::optional<tcp::acceptor> acceptor;
  // Made once beside the acceptor, on its thread: a retry after a failed
  // accept needs no new handle when handles have run out.
  std::optional<net::steady_timer> acceptRetry;
  // On the acceptor's thread: the back-off and the run of one accept error.
  std::chrono::milliseconds acceptDelay{0};
  std::string acceptError;
  long acceptRepeats = 0;
  WorkerPool pool;
  CancelContext root = WithCancel(Background());

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, HeldConn> sessions;
  // Each reported once; again once the count has halved.
  bool atBoundEvicting = false;
  bool atBoundRefusing = false;
  std::uint64_t nextID = 0;
  std::vector<std::weak_ptr<WebSocketConn>> sockets;
  int inFlight = 0;
  int running = 0;
  bool started = false;
  bool stopped = false;
  // Stop's last phase has begun: no handler may start, or it could outlive
  // the wait for running handlers and post its end to a finished io_context.
  bool killing = false;
  std::atomic<bool> stopping{false};
  int port = 0;

  Impl(std::shared_ptr<const Router> r, HTTPServerOptions o)
      : router(std::move(r)), opts(std::move(o)), pool(opts.Workers, opts.MaxStreams) {}

  void Report(std::string_view text) const {
    if (opts.OnError) opts.OnError(text);
  }
  void Accept();
  void AcceptFailed(const std::string& what);
  void EndAcceptRun();
  void Admit(Socket sock, std::size_t slot);
  void Unregister(std::uint64_t id) {
    std::lock_guard lk(mu);
    sessions.erase(id);
    if (sessions.size() <= static_cast<std::size_t>(opts.MaxConnections) / 2) {
      atBoundEvicting = false;
      atBoundRefusing = false;
    }
  }
  // False once Stop is past its grace period: the request is not served.
  bool HandlerStarted() {
    std::lock_guard lk(mu);
    if (killing) return false;
    ++running;
    ++inFlight;
    return true;
  }
  void LeftInFlight() {
    std::lock_guard lk(mu);
    --inFlight;
    cv.notify_all();
  }
  void HandlerFinished(bool inFlightToo) {
    std::lock_guard lk(mu);
    --running;
    if (inFlightToo) --inFlight;
    cv.notify_all();
  }
  void TrackSocket(const std::shared_ptr<WebSocketConn>& c) {
    std::lock_guard lk(mu);
    std::erase_if(sockets, [](const std::weak_ptr<WebSocketConn>& w) { return w.expired(); });
    sockets.push_back(c);
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session>, public Response::Sink {
 public:
  Session(std::shared_ptr<HTTPServer::Impl> srv, Socket sock, std::size_t slot)
      : srv_(std::move(srv)),
        slot_(slot),
        state_(std::make_shared<ConnState>()),
        sock_(std::move(sock)),
        exec_(sock_.get_executor()),
        timer_(exec_) {}

  const std::shared_ptr<ConnState>& State() const { return state_; }
  ~Session() override { srv_->Unregister(id_); }

  void Start(std::uint64_t id) {
    id_ = id;
    beast::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    net::dispatch(exec_, [self = shared_from_this()] { self->DoRead(); });
  }

  // Server stop, first phase: idle connections close, busy ones after the answer.
  void Shutdown() {
    net::post(exec_, [self = shared_from_this()] {
      if (self->upgraded_ || self->closed_) return;
      self->closeAfter_ = true;
      if (self->idle_) self->Close();
    });
  }
  // Closed for the connection bound, unless a request has begun meanwhile.
  void Evict() {
    net::post(exec_, [self = shared_from_this()] {
      if (self->idle_ || self->readingBody_) {
        self->Close();
        return;
      }
      std::lock_guard lk(self->srv_->mu);
      self->state_->dropped = false;
    });
  }
  // Past the bound with every connection busy: never served.
  void Refuse() {
    beast::error_code ignored;
    sock_.close(ignored);
  }
  // Server stop, last phase.
  void Kill() {
    net::post(exec_, [self = shared_from_this()] { self->Close(); });
  }

  // Sink, called on the handler's thread.
  base::Status Flush(Response& res) override;
  void Abort() override {
    net::post(exec_, [self = shared_from_this()] { self->Close(); });
  }
  Result<std::shared_ptr<WebSocketConn>> Upgrade(Request& req, Response& res,
                                                 const WebSocketOptions& opts) override;

 private:
  void DoRead();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBodyPart(beast::error_code ec, std::size_t n);
  void OnBody(beast::error_code ec);
  void Dispatch();
  // Runs a handler that declared it never waits; false when it deferred
  // to the pool.
  bool RunHere(const std::shared_ptr<Exchange>& ex);
  void RunHandler(const std::shared_ptr<Exchange>& ex);
  void OnHandlerDone(const std::shared_ptr<Exchange>& ex, std::optional<std::string> fault);
  void StartWatch();
  void OnWatch(beast::error_code ec);
  void ClientGone() {
    if (ex_ && busy_ && ex_->cancel) ex_->cancel();
  }
  // The connection closes at now + d, or at an earlier deadline set later.
  // The timer is moved only to bring it forward: a later deadline is found
  // when it fires, so a keep-alive request costs no timer operation.
  void SetDeadline(std::chrono::steady_clock::duration d) {
    SetDeadlineAt(std::chrono::steady_clock::now() + d);
  }
  void SetDeadlineAt(std::chrono::steady_clock::time_point at);
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer(std::uint64_t gen);
  void WriteSimple(int status, std::string_view body, bool close);
  void Send(std::shared_ptr<std::string> data, bool close);
  void OnWritten(beast::error_code ec, bool close);
  void CloseSoon();  // half-close, drain, then close
  void Close();
  std::string Head(const Response& res, bool chunked, bool close, std::size_t length,
                   bool haveLength) const;

  std::shared_ptr<HTTPServer::Impl> srv_;
  std::uint64_t id_ = 0;
  const std::size_t slot_;  // the I/O thread it lives on
  std::shared_ptr<ConnState> state_;
  Socket sock_;
  // Kept apart from sock_, which is moved out by an upgrade.
  IoExecutor exec_;
  Timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerAt_;
  std::uint64_t timerGen_ = 0;  // the wait that counts; older ones are ignored
  bool timerArmed_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::shared_ptr<Exchange> ex_;
  int served_ = 0;
  bool idle_ = false;
  bool readingBody_ = false;
  std::chrono::steady_clock::time_point bodyStart_;
  std::size_t bodyBytes_ = 0;
  bool busy_ = false;
  bool watching_ = false;
  bool pendingRead_ = false;
  bool closeAfter_ = false;
  bool closed_ = false;
  bool upgraded_ = false;
  char drain_[512];
};

void Session::DoRead() {
  if (closed_ || upgraded_) return;
  if (srv_->stopping || closeAfter_) {
    Close();
    return;
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.MaxHeaderBytes));
  parser_->body_limit(srv_->opts.MaxBodyBytes);
  SetDeadline(served_ == 0 ? srv_->opts.ReadTimeout : srv_->opts.IdleTimeout);
  idle_ = true;
  state_->waiting = true;
  http::async_read_header(
      sock_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  idle_ = false;
  if (closed_) return;
  if (ec) {
    state_->waiting = false;
    if (ec == http::error::header_limit) {
      WriteSimple(431, "request header fields too large\n", true);
    } else if (ec == http::error::body_limit) {
      WriteSimple(413, "request body too large\n", true);
    } else if (IsParseError(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      WriteSimple(400, "bad request\n", true);
    } else {
      Close();
    }
    return;
  }
  auto& h = parser_->get();
  if (h.version() >= 11 && h.find(http::field::host) == h.end()) {
    state_->waiting = false;
    WriteSimple(400, "missing required Host header\n", true);
    return;
  }
  auto len = parser_->content_length();
  if (len && *len > srv_->opts.MaxBodyBytes) {
    state_->waiting = false;
    WriteSimple(413, "request body too large\n", true);
    return;
  }
  // Still waiting for the request, so the bound may close it for a newcomer.
  auto readBody = [this] {
    if (parser_->is_done()) {
      OnBody({});
      return;
    }
    readingBody_ = true;
    bodyStart_ = std::chrono::steady_clock::now();
    bodyBytes_ = 0;
    SetDeadlineAt(bodyStart_ + srv_->opts.ReadTimeout);
    ReadBody();
  };
  auto expect = h.find(http::field::expect);
  if (expect != h.end() && EqualFoldASCII(Sv(expect->value()), "100-continue") &&
      !parser_->is_done()) {
    auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    SetDeadline(srv_->opts.WriteTimeout);
    net::async_write(sock_, net::buffer(*cont),
                     [self = shared_from_this(), cont, readBody](beast::error_code e, std::size_t) {
                       if (e) {
                         self->Close();
                         return;
                       }
                       if (self->closed_) return;
                       readBody();
                     });
    return;
  }
  readBody();
}

// The body is read piece by piece so that its deadline can follow what came.
void Session::ReadBody() {
  const auto& o = srv_->opts;
  if (o.MinBodyRate > 0) {
    auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bodyBytes_) /
                                      static_cast<double>(o.MinBodyRate)));
    auto byRate = bodyStart_ + o.BodyGrace + earned;
    SetDeadlineAt(std::min(byRate, bodyStart_ + o.ReadTimeout));
  }
  http::async_read_some(sock_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          self->OnBodyPart(ec, n);
                        });
}

void Session::OnBodyPart(beast::error_code ec, std::size_t n) {
  if (closed_) return;
  if (ec || parser_->is_done()) {
    OnBody(ec);
    return;
  }
  bodyBytes_ += n;
  ReadBody();
}

void Session::OnBody(beast::error_code ec) {
  readingBody_ = false;
  state_->waiting = false;
  if (closed_) return;
  if (ec) {
    if (ec == http::error::body_limit) {
      WriteSimple(413, "request body too large\n", true);
    } else if (IsParseError(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      WriteSimple(400, "bad request\n", true);
    } else {
      Close();
    }
    return;
  }
  ClearDeadline();
  Dispatch();
}

void Session::Dispatch() {
  if (!srv_->HandlerStarted()) {
    Close();
    return;
  }
  auto ex = std::make_shared<Exchange>();
  internal::BeastRequest msg = parser_->release();
  parser_.reset();
  Request& r = ex->req;
  r.Method = std::string(Sv(msg.method_string()));
  r.Target = std::string(Sv(msg.target()));
  std::size_t q = r.Target.find('?');
  r.Path = r.Target.substr(0, q);
  if (q != std::string::npos) r.RawQuery = r.Target.substr(q + 1);
  for (const auto& f : msg) r.Header.Add(Sv(f.name_string()), Sv(f.value()));
  r.Body = std::move(msg.body());
  msg.body().clear();
  r.VersionMajor = static_cast<int>(msg.version() / 10);
  r.VersionMinor = static_cast<int>(msg.version() % 10);
  r.RemoteAddr = remote_;
  ex->keepAlive = msg.keep_alive();
  ex->head = msg.method() == http::verb::head;
  ex->beastReq = std::move(msg);

  ex_ = ex;
  busy_ = true;
  if (srv_->router->Where(r.Method, r.Path) == RunOn::kIOThread) {
    // It cannot see the client leave or outlive its deadline while it holds
    // the thread, so it gets the thread's context instead of one of its own.
    r.Ctx = srv_->ioCtx[slot_].ctx;
    ResponseAccess::Attach(ex->res, this, r.Ctx);
    if (RunHere(ex)) return;
  }
  const Context& parent = srv_->ioCtx[slot_].ctx;
  CancelContext cc = srv_->opts.RequestTimeout.count() > 0
                         ? WithTimeout(parent, srv_->opts.RequestTimeout)
                         : WithCancel(parent);
  r.Ctx = cc.ctx;
  ex->cancel = std::move(cc.cancel);
  ResponseAccess::Attach(ex->res, this, r.Ctx);
  StartWatch();
  srv_->pool.Submit([self = shared_from_this(), ex] { self->RunHandler(ex); });
}

bool Session::RunHere(const std::shared_ptr<Exchange>& ex) {
  Request& r = ex->req;
  Response& res = ex->res;
  r.OnIOThread = true;
  std::optional<std::string> fault;
  try {
    srv_->router->Serve(r, res);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (!fault && ResponseAccess::Deferred(res) && !ResponseAccess::Aborted(res)) {
    r.OnIOThread = false;
    r.Params.clear();
    res.Reset();
    ResponseAccess::ClearDeferred(res);
    return false;
  }
  OnHandlerDone(ex, std::move(fault));
  return true;
}

void Session::RunHandler(const std::shared_ptr<Exchange>& ex) {
  std::optional<std::string> fault;
  try {
    srv_->router->Serve(ex->req, ex->res);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (ex->holds) srv_->pool.Return();
  net::post(exec_, [self = shared_from_this(), ex, fault = std::move(fault)] {
    self->OnHandlerDone(ex, fault);
  });
}

void Session::OnHandlerDone(const std::shared_ptr<Exchange>& ex, std::optional<std::string> fault) {
  busy_ = false;
  if (ex->cancel) ex->cancel();
  ResponseAccess::Detach(ex->res);
  srv_->HandlerFinished(ex->countedInFlight);
  ex_.reset();
  Response& res = ex->res;
  if (fault) {
    srv_->Report("http: handler for " + ex->req.Method + " " + ex->req.Path + " threw: " + *fault);
  }
  if (upgraded_ || closed_) return;
  if (ResponseAccess::Aborted(res)) {
    Close();
    return;
  }
  bool close = !ex->keepAlive || closeAfter_ || srv_->stopping ||
               EqualFoldASCII(res.Header().Get("Connection"), "close");
  if (res.Committed()) {
    if (fault || ResponseAccess::Failed(res)) {
      Close();
      return;
    }
    if (!ex->chunked) {
      Close();  // HTTP/1.0 stream: the end of the body is the end of the connection
      return;
    }
    auto data = std::make_shared<std::string>();
    if (!res.Body().empty()) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", res.Body().size());
      data->append(hex).append(res.Body()).append("\r\n");
    }
    data->append("0\r\n\r\n");
    Send(std::move(data), close);
    return;
  }
  if (fault) {
    res.Reset();
    res.SetStatus(500);
  }
  int status = res.Status();
  if (status < 100 || status > 999) status = 500;
  res.SetStatus(status);
  bool body = BodyAllowed(status);
  auto data =
      std::make_shared<std::string>(Head(res, false, close, body ? res.Body().size() : 0, body));
  if (body && !ex->head) data->append(res.Body());
  Send(std::move(data), close);
}

std::string Session::Head(const Response& res, bool chunked, bool close, std::size_t length,
                          bool haveLength) const {
  std::string out;
  out.reserve(256);
  int status = res.Status();
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  out.append(reason.data(), reason.size()).append("\r\n");
  bool wantsKeepAlive = false;
  for (const auto& [k, v] : res.Header().Fields()) {
    if (EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding")) continue;
    if (EqualFoldASCII(k, "Connection")) {
      wantsKeepAlive = true;
      continue;
    }
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      srv_->Report("http: dropped malformed response header \"" + k + "\"");
      continue;
    }
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (close) {
    out.append("Connection: close\r\n");
  } else if (wantsKeepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (haveLength) {
    out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

base::Status Session::Flush(Response& res) {
  const Context& ctx = ResponseAccess::Ctx(res);
  if (ctx.Done()) {
    ResponseAccess::SetFailed(res);
    return Wrap(ctx.Err().error(), "http: stream");
  }
  auto data = std::make_shared<std::string>();
  // Reading ex_ here is safe: it is set before the handler starts and
  // cleared only after the handler returns.
  Exchange& ex = *ex_;
  // The write is done by the I/O thread this would block.
  if (ex.req.OnIOThread) return Error("http: a handler on an I/O thread cannot stream");
  if (!res.Committed()) {
    if (!ex.holds) {
      if (!srv_->pool.Lend()) return kTooManyStreams;
      ex.holds = true;
    }
    ex.chunked = ex.req.VersionMajor == 1 && ex.req.VersionMinor >= 1;
    bool close = !ex.keepAlive || !ex.chunked;
    *data = Head(res, ex.chunked, close, 0, false);
    ResponseAccess::SetCommitted(res);
  }
  if (!res.Body().empty()) {
    if (ex.chunked) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", res.Body().size());
      data->append(hex).append(res.Body()).append("\r\n");
    } else {
      data->append(res.Body());
    }
    res.Body().clear();
  }
  if (data->empty()) return {};
  auto done = std::make_shared<Waitable<beast::error_code>>();
  net::post(exec_, [self = shared_from_this(), data, done] {
    if (self->closed_ || self->upgraded_) {
      done->Set(net::error::operation_aborted);
      return;
    }
    self->SetDeadline(self->srv_->opts.WriteTimeout);
    net::async_write(self->sock_, net::buffer(*data),
                     [self, data, done](beast::error_code ec, std::size_t) {
                       // Between writes a stream may rest as long as it likes.
                       self->ClearDeadline();
                       done->Set(ec);
                     });
  });
  auto ec = done->Wait(ctx);
  if (!ec || *ec) {
    ResponseAccess::SetFailed(res);
    Abort();
    if (!ec) return Wrap(ctx.Err().error(), "http: stream write");
    return Error("http: stream write: " + ec->message());
  }
  return {};
}

Result<std::shared_ptr<WebSocketConn>> Session::Upgrade(Request& req, Response& res,
                                                        const WebSocketOptions& opts) {
  auto hasToken = [&](std::string_view field, std::string_view token) {
    for (const std::string& v : req.Header.Values(field)) {
      std::string_view s(v);
      while (!s.empty()) {
        std::size_t comma = s.find(',');
        std::string_view part = Trim(s.substr(0, comma), " ");
        if (EqualFoldASCII(part, token)) return true;
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
    }
    return false;
  };
  if (req.Method != "GET" || !hasToken("Connection", "upgrade") ||
      !hasToken("Upgrade", "websocket") || req.Header.Get("Sec-WebSocket-Key").empty() ||
      req.Header.Get("Sec-WebSocket-Version") != "13") {
    res.Header().Set("Upgrade", "websocket");
    res.Header().Set("Sec-WebSocket-Version", "13");
    res.Text(426, "websocket upgrade required\n");
    return Error("websocket: not an upgrade request");
  }
  if (res.Committed()) return Error("websocket: response already started");
  if (ex_->req.OnIOThread) return Error("websocket: a handler on an I/O thread cannot upgrade");
  // Read on the handler's thread, like Flush.
  if (!ex_->holds) {
    if (!srv_->pool.Lend()) {
      res.Header().Set("Retry-After", "5");
      res.Text(503, "too many streams\n");
      return kTooManyStreams;
    }
    ex_->holds = true;
  }

  using R = Result<std::shared_ptr<WebSocketConn>>;
  auto done = std::make_shared<Waitable<R>>();
  net::post(exec_, [self = shared_from_this(), done, opts] {
    if (self->closed_ || self->upgraded_ || !self->ex_) {
      done->Set(R(Error("websocket: connection closed before the upgrade")));
      return;
    }
    self->upgraded_ = true;
    if (self->watching_) {
      beast::error_code ignored;
      self->sock_.cancel(ignored);
    }
    self->ClearDeadline();
    self->timer_.cancel();
    std::shared_ptr<Exchange> ex = self->ex_;
    ex->countedInFlight = false;
    self->srv_->LeftInFlight();
    std::weak_ptr<Exchange> weakEx = ex;
    auto srv = self->srv_;
    internal::AsyncAcceptWebSocket(
        beast::tcp_stream(tcp::socket(std::move(self->sock_))), std::move(ex->beastReq), opts,
        [weakEx] {
          if (auto e = weakEx.lock()) e->cancel();
        },
        [done, srv](R r) {
          if (r.ok()) srv->TrackSocket(r.value());
          done->Set(std::move(r));
        });
  });
  auto r = done->Wait(Background());
  if (r->ok()) ResponseAccess::SetUpgraded(res);
  return std::move(*r);
}

void Session::StartWatch() {
  if (watching_ || closed_ || upgraded_) return;
  watching_ = true;
  sock_.async_wait(tcp::socket::wait_read,
                   [self = shared_from_this()](beast::error_code ec) { self->OnWatch(ec); });
}

void Session::OnWatch(beast::error_code ec) {
  watching_ = false;
  if (closed_ || upgraded_) return;
  if (!busy_) {
    if (pendingRead_) {
      pendingRead_ = false;
      DoRead();
    }
    return;
  }
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    ClientGone();
    return;
  }
  const internal::PeekResult peek = internal::PeekSocket(sock_.native_handle());
  if (peek == internal::PeekResult::kClosed) {
    ClientGone();
    return;
  }
  if (peek == internal::PeekResult::kNothingYet) {
    StartWatch();
    return;
  }
  // A pipelined request is waiting; it is read after this answer.
}

void Session::WriteSimple(int status, std::string_view body, bool close) {
  Response res;
  res.Reply(status, kTextPlain, body);
  auto data = std::make_shared<std::string>(Head(res, false, close, body.size(), true));
  data->append(body);
  Send(std::move(data), close);
}

void Session::Send(std::shared_ptr<std::string> data, bool close) {
  if (closed_) return;
  if (watching_) {
    beast::error_code ignored;
    sock_.cancel(ignored);
  }
  SetDeadline(srv_->opts.WriteTimeout);
  net::async_write(sock_, net::buffer(*data),
                   [self = shared_from_this(), data, close](beast::error_code ec, std::size_t) {
                     self->OnWritten(ec, close);
                   });
}

void Session::OnWritten(beast::error_code ec, bool close) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  if (close) {
    CloseSoon();
    return;
  }
  ++served_;
  if (watching_) {
    ClearDeadline();
    pendingRead_ = true;
  } else {
    DoRead();
  }
}

void Session::CloseSoon() {
  // Half-close and read what the client still sends, so that unread input
  // does not turn our close into a reset that loses the answer.
  beast::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(std::chrono::seconds(2));
  sock_.async_read_some(net::buffer(drain_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) {
                            self->Close();
                          } else {
                            self->CloseSoon();
                          }
                        });
}

void Session::Close() {
  if (closed_ || upgraded_) return;
  closed_ = true;
  state_->waiting = false;
  ClientGone();
  ClearDeadline();
  timer_.cancel();
  beast::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

void Session::SetDeadlineAt(std::chrono::steady_clock::time_point at) {
  deadline_ = at;
  if (!timerArmed_ || deadline_ < timerAt_) ArmTimer(deadline_);
}

void Session::ArmTimer(std::chrono::steady_clock::time_point at) {
  timerArmed_ = true;
  timerAt_ = at;
  std::uint64_t gen = ++timerGen_;
  timer_.expires_at(at);  // a wait still pending ends as aborted, and is ignored
  // Weak: a connection's timer must not keep it alive once it is closed.
  timer_.async_wait([weak = weak_from_this(), gen](beast::error_code) {
    if (auto self = weak.lock()) self->OnTimer(gen);
  });
}

void Session::OnTimer(std::uint64_t gen) {
  if (gen != timerGen_) return;
  timerArmed_ = false;
  if (closed_ || upgraded_ || deadline_ == std::chrono::steady_clock::time_point::max()) return;
  if (std::chrono::steady_clock::now() < deadline_) {
    ArmTimer(deadline_);
    return;
  }
  // As a stream's own timeout does: the pending operation ends, and with it
  // the connection.
  Close();
}

}  // namespace

void HTTPServer::Impl::Admit(Socket sock, std::size_t slot) {
  const std::size_t bound = opts.MaxConnections > 0 ? opts.MaxConnections : 0;
  auto s = std::make_shared<Session>(shared_from_this(), std::move(sock), slot);
  std::shared_ptr<Session> victim;  // released after the lock: its end unregisters
  bool refused = false;
  std::string report;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu);
    if (bound > 0) {
      std::size_t held = 0;
      HeldConn* oldest = nullptr;
      for (auto& [key, c] : sessions) {
        if (c.state->dropped || c.session.expired()) continue;
        ++held;
        if (oldest == nullptr && c.state->waiting) oldest = &c;
      }
      if (held >= bound) {
        if (oldest != nullptr) victim = oldest->session.lock();
        if (victim) {
          oldest->state->dropped = true;
          if (!atBoundEvicting) report = "the oldest waiting for a request are closed";
          atBoundEvicting = true;
        } else {
          refused = true;
          if (!atBoundRefusing) report = "every one is busy, so new ones are closed";
          atBoundRefusing = true;
        }
      }
    }
    if (!refused) {
      id = ++nextID;
      sessions.emplace(id, HeldConn{s, s->State()});
    }
  }
  if (!report.empty()) {
    Report("http: " + std::to_string(bound) + " connections held; " + report);
  }
  if (victim) victim->Evict();
  if (refused) {
    s->Refuse();
    return;
  }
  s->Start(id);
}

void HTTPServer::Impl::AcceptFailed(const std::string& what) {
  if (what == acceptError) {
    ++acceptRepeats;
  } else {
    EndAcceptRun();
    acceptError = what;
    Report("http: accept: " + what);
  }
  // Out of handles the next accept fails at once: wait, or the loop spins.
  acceptDelay =
      acceptDelay.count() == 0 ? kFirstAcceptRetry : std::min(acceptDelay * 2, kLastAcceptRetry);
  acceptRetry->expires_after(acceptDelay);
  acceptRetry->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->stopping) return;
    self->Accept();
  });
}

void HTTPServer::Impl::EndAcceptRun() {
  if (acceptRepeats > 0) {
    Report("http: accept: " + acceptError + " (repeated " + std::to_string(acceptRepeats) +
           " more times)");
  }
  acceptError.clear();
  acceptRepeats = 0;
}

void HTTPServer::Impl::Accept() {
  const std::size_t slot = nextIO;
  acceptor->async_accept(io[slot]->io(),
                         [self = shared_from_this(), slot](beast::error_code ec, Socket sock) {
                           if (self->stopping) return;
                           if (ec) {
                             if (ec == net::error::operation_aborted) return;
                             self->AcceptFailed(ec.message());
                             return;
                           }
                           self->EndAcceptRun();
                           self->acceptDelay = {};
                           self->nextIO = (slot + 1) % self->io.size();
                           self->Admit(std::move(sock), slot);
                           self->Accept();
                         });
}

HTTPServer::HTTPServer(std::shared_ptr<const Router> router, HTTPServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(opts))) {}

HTTPServer::~HTTPServer() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  (void)Stop(ctx);
  cancel();
}

base::Status HTTPServer::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.started) return Error("http: server already started");
    s.started = true;
  }
  beast::error_code ec;
  auto addr = net::ip::make_address(s.opts.Address, ec);
  std::string where = s.opts.Address + ":" + std::to_string(s.opts.Port);
  if (ec) return Error("http: listen " + where + ": " + ec.message());
  tcp::endpoint ep(addr, static_cast<unsigned short>(s.opts.Port));
  const int threads = s.opts.IOThreads < 1 ? 1 : s.opts.IOThreads;
  for (int i = 0; i < threads; ++i) {
    s.io.push_back(std::make_unique<internal::IoRunner>(1));
    s.ioCtx.push_back(WithCancel(s.root.ctx));
  }
  s.acceptor.emplace(s.io.front()->io());
  s.acceptRetry.emplace(s.acceptor->get_executor());
  s.acceptor->open(ep.protocol(), ec);
  if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(ep, ec);
  if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor->close(ignored);
    std::lock_guard lk(s.mu);
    s.stopped = true;
    return Error("http: listen " + where + ": " + ec.message());
  }
  s.port = s.acceptor->local_endpoint().port();
  s.pool.Start();
  s.Accept();
  for (auto& runner : s.io) runner->Start(1, "http-io");
  return {};
}

int HTTPServer::Port() const { return impl_->port; }

int HTTPServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

int HTTPServer::Threads() const {
  return (impl_->opts.IOThreads < 1 ? 1 : impl_->opts.IOThreads) + impl_->pool.Threads();
}

std::string HTTPServer::URL() const {
  return "http://" + impl_->opts.Address + ":" + std::to_string(impl_->port);
}

base::Status HTTPServer::Stop(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (!s.started || s.stopped) return {};
    s.stopped = true;
  }
  s.stopping = true;
  net::post(s.acceptor->get_executor(), [self = impl_] {
    beast::error_code ignored;
    self->acceptor->close(ignored);
    self->acceptRetry->cancel();
    self->EndAcceptRun();
  });

  auto snapshot = [&s] {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lk(s.mu);
    for (auto& [id, c] : s.sessions) {
      if (auto p = c.session.lock()) out.push_back(std::move(p));
    }
    return out;
  };
  for (auto& sess : snapshot()) sess->Shutdown();

  base::Status result;
  {
    bool ctxDone = false;
    auto reg = ctx.OnDone([&] {
      std::lock_guard lk(s.mu);
      ctxDone = true;
      s.cv.notify_all();
    });
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.inFlight == 0 || ctxDone; });
      if (s.inFlight != 0) result = ctx.Err();
    }
    reg.Reset();
  }

  {
    std::lock_guard lk(s.mu);
    s.killing = true;
  }
  s.root.cancel();
  for (auto& sess : snapshot()) sess->Kill();
  std::vector<std::shared_ptr<WebSocketConn>> sockets;
  {
    std::lock_guard lk(s.mu);
    for (auto& w : s.sockets) {
      if (auto c = w.lock()) sockets.push_back(std::move(c));
    }
    s.sockets.clear();
  }
  for (auto& c : sockets) internal::TearDownWebSocket(*c);
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.running == 0; });
  }
  for (auto& runner : s.io) runner->LetGo();
  for (auto& runner : s.io) runner->Finish();
  s.pool.Stop();
  for (auto& c : sockets) internal::ReleaseWebSocket(*c);
  return result;
}

}  // namespace viza::base
