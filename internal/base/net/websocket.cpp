// WebSocket connections over Beast: the read-ahead reader, the write queue,
// closing, and the server side of the handshake.
#include "internal/base/net/websocket.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/base/net/http_internal.h"
#include "internal/base/net/websocket_internal.h"

namespace viza::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using internal::Waitable;

// The reason is appended only when there is one: code 1001 with reason "bye" gives websocket
// closed: status = 1001 reason = "bye", while an empty reason ends the text after the number.
std::string CloseError::Error() const {
  std::string out = fmt::format("websocket closed: status = {}", Code);
  if (!Reason.empty()) out += fmt::format(" reason = \"{}\"", Reason);
  return out;
}

// An error that is not a CloseError gives -1, which cannot be mistaken for a real status because
// those are not negative.
int CloseStatus(const Error& err) {
  const CloseError* c = As<CloseError>(err);
  return c ? c->Code : -1;
}

// Hides whether the stream is plain or TLS, so WebSocketConn can forward its calls to one
// interface that the Core template implements for both.
struct WebSocketConn::Impl {
  virtual ~Impl() = default;
  virtual Result<std::string> ReadText(const Context& ctx) = 0;
  virtual base::Status Write(const Context& ctx, int kind, std::string_view data) = 0;
  virtual base::Status Close(int code, std::string_view reason,
                             std::chrono::milliseconds within) = 0;
  virtual bool Closed() = 0;
  virtual std::chrono::milliseconds HandshakeTimeout() const = 0;
  virtual void TearDown() = 0;
  virtual void Release() = 0;
  // The owner lets go: tear down and, on the client side, end the I/O thread.
  virtual void Shutdown() = 0;
};

namespace {

enum Kind { kText = 0, kPing = 1, kClose = 2 };

// One outgoing frame. It is shared between the blocked caller, pending_ and the strand, because a
// caller may give up while Beast is still reading from data.
struct WriteOp {
  int kind = kText;
  std::string data;
  int code = kCloseNormal;
  std::shared_ptr<Waitable<base::Status>> done = std::make_shared<Waitable<base::Status>>();
};

Error ClosedError(int code, std::string reason, bool remote) {
  return Error::Typed(CloseError{code, std::move(reason), remote});
}

// Callers block on mu_, cv_ or a WriteOp, while stream operations are posted to exec_. Each posted
// handler holds a shared_ptr to the Core, which therefore outlives its WebSocketConn until those
// handlers are gone.
template <class WS>
class Core final : public WebSocketConn::Impl, public std::enable_shared_from_this<Core<WS>> {
 public:
  // exec_ is read from the ws_ member, not the moved-from parameter, so ws_ must stay declared
  // before exec_.
  Core(std::unique_ptr<internal::IoRunner> runner, std::unique_ptr<WS> ws,
       const WebSocketOptions& opts, std::function<void()> onClosed)
      : runner_(std::move(runner)),
        ws_(std::move(ws)),
        exec_(ws_->get_executor()),
        opts_(opts),
        onClosed_(std::move(onClosed)) {}

  // Cannot move into the constructor: PostLocked uses shared_from_this, which needs the Core to be
  // owned by a shared_ptr already.
  void StartReading() {
    std::lock_guard lk(mu_);
    PostLocked([](Core& c) { c.DoRead(); });
  }

  // A buffered message wins over the terminal error, and that error wins over a finished context,
  // so a message that arrived just before the close is still delivered.
  Result<std::string> ReadText(const Context& ctx) override {
    bool ctxDone = false;
    // The flag is set under mu_, so it cannot slip in between the predicate check and the sleep
    // and lose the wake-up.
    auto reg = ctx.OnDone([&] {
      std::lock_guard lk(mu_);
      ctxDone = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !inbox_.empty() || terminal_.has_value() || ctxDone; });
    std::optional<Result<std::string>> out;
    if (!inbox_.empty()) {
      out.emplace(std::move(inbox_.front()));
      inbox_.pop_front();
      // Emptying the inbox is what asks for the next read; without this post, reading would stop
      // after the first message.
      PostLocked([](Core& c) { c.DoRead(); });
    } else if (terminal_) {
      // Copied, not moved, so later reads and writes report the same error.
      out.emplace(*terminal_);
    }
    // The callback locks mu_ and refers to locals of this function, so the lock is dropped first
    // and the registration ended before returning.
    lk.unlock();
    reg.Reset();
    if (out) return std::move(*out);
    return Wrap(ctx.Err().error(), "websocket: read");
  }

  base::Status Write(const Context& ctx, int kind, std::string_view data) override {
    auto op = std::make_shared<WriteOp>();
    op->kind = kind;
    op->data = std::string(data);
    {
      // Checking the state and adding to pending_ under one lock means that Release either finds
      // this op and fails it, or has already set terminal_ and the write is refused here.
      std::lock_guard lk(mu_);
      if (terminal_) return *terminal_;
      if (closeRequested_) return ClosedError(kCloseNormal, "closed locally", false);
      pending_.push_back(op);
      PostLocked([op](Core& c) { c.Enqueue(op); });
    }
    auto r = op->done->Wait(ctx);
    Forget(op);
    // The frame may be partly sent and cannot be withdrawn from the stream, so giving up on one
    // write ends the whole connection.
    if (!r) {
      TearDown();
      return Wrap(ctx.Err().error(), "websocket: write");
    }
    return std::move(*r);
  }

  base::Status Close(int code, std::string_view reason, std::chrono::milliseconds within) override {
    auto op = std::make_shared<WriteOp>();
    op->kind = kClose;
    op->code = code;
    // A control frame carries at most 125 bytes and the status code takes two, so a 200-byte
    // reason is cut to 123.
    op->data = std::string(reason.substr(0, 123));
    {
      std::lock_guard lk(mu_);
      // A repeated Close, or one after the connection has ended, succeeds at once and does not
      // wait for a handshake still in progress.
      if (closeRequested_ || terminal_) return {};
      closeRequested_ = true;
      closeCode_ = code;
      pending_.push_back(op);
      PostLocked([op](Core& c) { c.Enqueue(op); });
    }
    auto r = op->done->WaitFor(within);
    Forget(op);
    // The socket is closed whether the handshake finished, failed or timed out. The op itself
    // stays alive through the strand's own references.
    TearDown();
    if (!r) return Error("websocket: close: timed out");
    return std::move(*r);
  }

  std::chrono::milliseconds HandshakeTimeout() const override { return opts_.HandshakeTimeout; }

  bool Closed() override {
    std::lock_guard lk(mu_);
    return terminal_.has_value() || closeRequested_;
  }

  // Posted because the stream belongs to the strand. Closing the socket makes an outstanding read
  // fail, and OnRead then records the terminal error and wakes readers.
  void TearDown() override {
    std::lock_guard lk(mu_);
    PostLocked([](Core& c) { c.CloseSocket(); });
  }

  // Destroys the stream directly instead of posting, so no strand handler of this connection may
  // be running at that time. Blocked readers and writers are woken with a going-away error, unless
  // a terminal error was already set for the readers.
  void Release() override {
    std::vector<std::shared_ptr<WriteOp>> ops;
    {
      std::lock_guard lk(mu_);
      dead_ = true;
      if (!terminal_) terminal_ = ClosedError(kCloseGoingAway, "server stopped", false);
      ops.swap(pending_);
      ws_.reset();
      cv_.notify_all();
    }
    for (auto& op : ops) op->done->Set(ClosedError(kCloseGoingAway, "server stopped", false));
  }

  void Shutdown() override {
    // Must come before dead_ is set, since PostLocked would otherwise drop the request to close
    // the socket.
    TearDown();
    // Server connections have no runner and stop at the teardown. On the runner's own thread
    // Finish is skipped, because a thread cannot wait for its own end.
    if (runner_ && !runner_->OnThisThread()) {
      runner_->Finish();
      std::lock_guard lk(mu_);
      dead_ = true;
    }
  }

 private:
  // Runs fn on the strand unless the I/O side is gone; mu_ must be held.
  template <class Fn>
  void PostLocked(Fn fn) {
    if (dead_) return;
    net::post(exec_, [self = this->shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  // Takes the op off the list that Release fails, once its caller has stopped waiting. If Release
  // has already swapped the list out, nothing is found and nothing happens.
  void Forget(const std::shared_ptr<WriteOp>& op) {
    std::lock_guard lk(mu_);
    std::erase(pending_, op);
  }

  // ---- on the strand

  void DoRead() {
    // Beast allows one outstanding read per stream, and both StartReading and ReadText can ask for
    // one.
    if (reading_ || !ws_) return;
    {
      std::lock_guard lk(mu_);
      // A new read starts only with an empty inbox, so at most one message is held ahead of the
      // consumer and a slow consumer slows the peer down.
      if (terminal_ || !inbox_.empty()) return;
    }
    reading_ = true;
    ws_->async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    reading_ = false;
    if (!ec) {
      // Each completed read is one whole message. The buffer is emptied afterwards, or the next
      // message would be appended to this one. Text and binary messages are not told apart.
      std::string msg = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      std::lock_guard lk(mu_);
      inbox_.push_back(std::move(msg));
      cv_.notify_all();
      return;
    }
    Error err = Classify(ec);
    bool first = false;
    {
      std::lock_guard lk(mu_);
      // The first terminal error stays. If Release set it earlier, onClosed_ is not called from
      // here; otherwise it runs once, without mu_ held.
      if (!terminal_) {
        terminal_ = err;
        first = true;
      }
      cv_.notify_all();
    }
    CloseSocket();
    if (first && onClosed_) onClosed_();
  }

  // Turns a read failure into a CloseError, and the order of the tests matters. If the peer sends
  // 1001 and then resets the socket, the result is 1001 marked remote, not an abnormal closure.
  // After a local Close with 1000, an aborted read reports 1000.
  Error Classify(beast::error_code ec) {
    int localCode;
    bool local;
    {
      std::lock_guard lk(mu_);
      local = closeRequested_;
      localCode = closeCode_;
    }
    if (ec == websocket::error::message_too_big) {
      return ClosedError(kCloseMessageTooBig, "message too big", false);
    }
    // A close frame from the peer counts even when the teardown after it
    // failed (the peer may drop the socket before our answer).
    int peerCode = ws_ ? static_cast<int>(ws_->reason().code) : 0;
    if (ec == websocket::error::closed || (peerCode != 0 && !local)) {
      if (local) return ClosedError(localCode, "", false);
      std::string reason = ws_ ? std::string(ws_->reason().reason.c_str()) : "";
      // Beast reports code 0 for a close frame that carried no status, which is mapped to
      // kCloseNoStatus.
      return ClosedError(peerCode == 0 ? kCloseNoStatus : peerCode, std::move(reason), true);
    }
    // The remaining errors in Beast's websocket category are treated as faults in the received
    // frames; transport errors belong to other categories and fall through.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      int code =
          ec == websocket::error::bad_frame_payload ? kCloseInvalidPayload : kCloseProtocolError;
      return ClosedError(code, ec.message(), false);
    }
    if (local) return ClosedError(localCode, "", false);
    return ClosedError(kCloseAbnormal, ec.message(), false);
  }

  void Enqueue(const std::shared_ptr<WriteOp>& op) {
    if (!ws_) {
      op->done->Set(ClosedError(kCloseAbnormal, "connection closed", false));
      return;
    }
    writes_.push_back(op);
    // Writes go out one at a time. If one is in flight, OnWrite starts this one when its turn
    // comes.
    if (!writing_) DoWrite();
  }

  // The op stays at the front of writes_ until OnWrite pops it, and the callback holds it too, so
  // the buffer given to async_write remains valid.
  void DoWrite() {
    if (writes_.empty() || !ws_) return;
    writing_ = true;
    std::shared_ptr<WriteOp> op = writes_.front();
    auto cb = [self = this->shared_from_this(), op](beast::error_code ec, std::size_t = 0) {
      self->OnWrite(op, ec);
    };
    switch (op->kind) {
      case kText:
        ws_->text(true);
        ws_->async_write(net::buffer(op->data), cb);
        break;
      case kPing:
        ws_->async_ping({}, [cb](beast::error_code ec) mutable { cb(ec); });
        break;
      default:
        // Completes after the peer has answered the close frame or the attempt has failed, so the
        // caller of Close waits for the whole handshake.
        ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(op->code),
                                                 websocket::reason_string(op->data.c_str())),
                         [cb](beast::error_code ec) mutable { cb(ec); });
        break;
    }
  }

  void OnWrite(const std::shared_ptr<WriteOp>& op, beast::error_code ec) {
    writing_ = false;
    writes_.pop_front();
    if (ec) {
      std::optional<Error> term;
      {
        std::lock_guard lk(mu_);
        term = terminal_;
      }
      // The terminal error is preferred because it carries a close status that CloseStatus can
      // read; the plain write error does not.
      op->done->Set(term ? *term : Error("websocket: write: " + ec.message()));
      // A failed close is left out because Close tears the connection down itself after its wait.
      if (op->kind != kClose) CloseSocket();
    } else {
      op->done->Set(base::Status());
    }
    // Runs after failures as well, so queued ops each get a result instead of leaving their
    // callers waiting.
    DoWrite();
  }

  // Can run several times for one connection, from OnRead, OnWrite and TearDown, so the error from
  // closing an already closed socket is dropped.
  void CloseSocket() {
    if (!ws_) return;
    // Stop Beast's handshake/idle timer too: an aborted read leaves a
    // closing stream's timer armed, which would keep the I/O loop busy.
    websocket::stream_base::timeout off{websocket::stream_base::none(),
                                        websocket::stream_base::none(), false};
    ws_->set_option(off);
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // Declared first so that it is destroyed last, after the stream.
  std::unique_ptr<internal::IoRunner> runner_;
  std::unique_ptr<WS> ws_;
  net::any_io_executor exec_;
  WebSocketOptions opts_;
  std::function<void()> onClosed_;

  // Guards the fields from inbox_ to dead_, which callers and the strand share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  // Set once and never cleared; from then on writes are refused and no new read starts.
  std::optional<Error> terminal_;
  std::vector<std::shared_ptr<WriteOp>> pending_;
  bool closeRequested_ = false;
  // Has meaning only once closeRequested_ is true.
  int closeCode_ = kCloseNormal;
  bool dead_ = false;

  // Strand only.
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  std::deque<std::shared_ptr<WriteOp>> writes_;
  bool writing_ = false;
};

template <class WS>
void ApplyOptionsImpl(WS& ws, const WebSocketOptions& opts, bool server) {
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(
      server ? beast::role_type::server : beast::role_type::client);
  t.handshake_timeout = opts.HandshakeTimeout;
  // With an idle limit, keep-alive pings let a quiet but responsive peer stay connected. Zero or
  // less turns off both the limit and the pings.
  if (opts.IdleTimeout.count() > 0) {
    t.idle_timeout = opts.IdleTimeout;
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws.set_option(t);
  // A longer message fails the read with message_too_big, which Classify reports as
  // kCloseMessageTooBig.
  ws.read_message_max(opts.ReadLimit);
}

}  // namespace

namespace internal {

void ApplyOptions(PlainWS& ws, const WebSocketOptions& opts, bool server) {
  ApplyOptionsImpl(ws, opts, server);
}
void ApplyOptions(TlsWS& ws, const WebSocketOptions& opts, bool server) {
  ApplyOptionsImpl(ws, opts, server);
}

std::shared_ptr<WebSocketConn> AdoptWebSocket(std::unique_ptr<PlainWS> ws,
                                              std::unique_ptr<IoRunner> runner,
                                              const WebSocketOptions& opts,
                                              std::function<void()> onClosed) {
  auto core =
      std::make_shared<Core<PlainWS>>(std::move(runner), std::move(ws), opts, std::move(onClosed));
  // Reading starts before anyone calls ReadText, so a message or a close from the peer is noticed
  // even when the owner is idle.
  core->StartReading();
  return std::make_shared<WebSocketConn>(core);
}

std::shared_ptr<WebSocketConn> AdoptWebSocket(std::unique_ptr<TlsWS> ws,
                                              std::unique_ptr<IoRunner> runner,
                                              const WebSocketOptions& opts,
                                              std::function<void()> onClosed) {
  auto core =
      std::make_shared<Core<TlsWS>>(std::move(runner), std::move(ws), opts, std::move(onClosed));
  core->StartReading();
  return std::make_shared<WebSocketConn>(core);
}

void AsyncAcceptWebSocket(beast::tcp_stream stream, BeastRequest req, const WebSocketOptions& opts,
                          std::function<void()> onClosed,
                          std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done) {
  // The handler keeps the stream alive during the handshake, and the inner unique_ptr lets it hand
  // ownership to the Core on success.
  auto ws =
      std::make_shared<std::unique_ptr<PlainWS>>(std::make_unique<PlainWS>(std::move(stream)));
  // Set before the accept so that the handshake timeout covers the accept itself.
  ApplyOptions(**ws, opts, true);
  // Beast reads the request while accepting, so it must live until the handler runs.
  auto reqHolder = std::make_shared<BeastRequest>(std::move(req));
  PlainWS& ref = **ws;
  ref.async_accept(*reqHolder, [ws, reqHolder, opts, onClosed = std::move(onClosed),
                                done = std::move(done)](beast::error_code ec) mutable {
    if (ec) {
      done(Error("websocket: accept: " + ec.message()));
      return;
    }
    // The null runner marks a connection whose I/O loop is run elsewhere. After a failed handshake
    // this is not reached and onClosed is not called.
    done(AdoptWebSocket(std::move(*ws), nullptr, opts, std::move(onClosed)));
  });
}

void TearDownWebSocket(WebSocketConn& conn) { conn.impl()->TearDown(); }
void ReleaseWebSocket(WebSocketConn& conn) { conn.impl()->Release(); }

}  // namespace internal

// ---- WebSocketConn

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the socket without sending a close frame; call Close first for an orderly end.
WebSocketConn::~WebSocketConn() {
  if (impl_) impl_->Shutdown();
}

Result<std::string> WebSocketConn::ReadText(const Context& ctx) { return impl_->ReadText(ctx); }

base::Status WebSocketConn::WriteText(const Context& ctx, std::string_view text) {
  return impl_->Write(ctx, kText, text);
}

// Success means that the ping was sent, not that a pong came back.
base::Status WebSocketConn::Ping(const Context& ctx) { return impl_->Write(ctx, kPing, ""); }

base::Status WebSocketConn::Close(int code, std::string_view reason) {
  // Beast's own timer ends the handshake after its timeout; the extra second
  // lets that end be the one reported.
  return impl_->Close(code, reason, impl_->HandshakeTimeout() + std::chrono::seconds(1));
}

base::Status WebSocketConn::Close(int code, std::string_view reason,
                                  std::chrono::milliseconds within) {
  return impl_->Close(code, reason, within);
}

bool WebSocketConn::Closed() const { return impl_->Closed(); }

// Returns only when a read fails, so the result is always an error, be it a close or a finished
// context. fn runs on the calling thread, and the next message is not taken until it returns.
Error WebSocketConn::ReadLoop(const Context& ctx, const std::function<void(std::string)>& fn) {
  for (;;) {
    auto msg = ReadText(ctx);
    if (!msg.ok()) return msg.error();
    fn(std::move(msg).value());
  }
}

// The upgrade is carried out by the sink behind the response, so a response without one is
// refused.
Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(Request& req, Response& res,
                                                       const WebSocketOptions& opts) {
  if (res.sink_ == nullptr) return Error("websocket: response is not attached to a connection");
  return res.sink_->Upgrade(req, res, opts);
}

}  // namespace viza::base
