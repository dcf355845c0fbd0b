// Private to base: the seam between Response and the server connection that
// carries it. No Boost here, so the router compiles light.
//
// Thread-safety: a Sink is used by the one handler that owns the Response.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"

namespace viza::base {

// The connection behind a Response; implemented by the server's session.
struct Response::Sink {
  virtual ~Sink() = default;
  // Sends the head when not yet committed, then the buffered body as one
  // chunk; blocks until written or res's context ends.
  virtual base::Status Flush(Response& res) = 0;
  virtual void Abort() = 0;
  virtual Result<std::shared_ptr<WebSocketConn>> Upgrade(Request& req, Response& res,
                                                         const WebSocketOptions& opts) = 0;
};

struct ResponseAccess {
  static void Attach(Response& r, Response::Sink* s, Context ctx) {
    r.sink_ = s;
    r.ctx_ = std::move(ctx);
  }
  static void Detach(Response& r) { r.sink_ = nullptr; }
  static const Context& Ctx(const Response& r) { return r.ctx_; }
  static void SetCommitted(Response& r) { r.committed_ = true; }
  static void SetUpgraded(Response& r) { r.upgraded_ = true; }
  static void SetFailed(Response& r) { r.failed_ = true; }
  static bool Failed(const Response& r) { return r.failed_; }
  static bool Aborted(const Response& r) { return r.aborted_; }
  static bool Deferred(const Response& r) { return r.deferred_; }
  static void ClearDeferred(Response& r) { r.deferred_ = false; }
};

namespace internal {

// What a connected socket holds for reading, seen without taking any of it.
enum class PeekResult { kData, kNothingYet, kClosed };
// Looks without waiting; a broken connection is kClosed. handle is the
// socket's native handle (one file per platform: http_server_<os>.cpp).
PeekResult PeekSocket(std::intptr_t handle);

}  // namespace internal

}  // namespace viza::base
