/*
 * Drives WebSocketSession through its hooks and checks the waits, states, errors and close frames
 * that come out. The backoff test needs no network: each dial fails and a fake clock makes an
 * attempt look long. The other two tests dial a real endpoint on the loopback interface and run
 * the session on its own thread while the test thread writes, closes or cancels. Recorder collects
 * what the session reports and replaces its waits; SessionServer collects what the peer sees.
 * Those tests wait for progress through Await and join the runner before checking the recorded
 * states and endings.
 */
#include "internal/base/websocket_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http_server.h"
#include "internal/base/matchers.h"
#include "internal/base/websocket.h"
#include "internal/base/websocket_client.h"

namespace viza::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::IsOk;

// A real WebSocket endpoint at /ws/: records every text it receives and how
// each connection closed, and lets a test write to the latest connection.
class SessionServer {
 public:
  // The handler runs for the whole life of one connection and returns when a read fails, so
  // closes_ gains one entry for each connection that ended.
  SessionServer() {
    router_->WebSocket("/ws/", [this](Request& req, const std::shared_ptr<WebSocketConn>& c) {
      {
        // The inner scope ends the lock before the first ReadText, which blocks until a message
        // arrives or the connection ends.
        std::lock_guard lock(mu_);
        ++connections_;
        current_ = c;
        cv_.notify_all();
      }
      for (;;) {
        // Reading happens outside the lock; holding mu_ here would keep Write, Close and the Await
        // predicates waiting until the client sends something.
        auto text = c->ReadText(req.Ctx);
        std::lock_guard lock(mu_);
        if (!text.ok()) {
          // An error that is not a CloseError is stored as a default one, so a test waiting for
          // closes_ to fill still gets its entry.
          const CloseError* ce = As<CloseError>(text.error());
          closes_.push_back(ce != nullptr ? *ce : CloseError{});
          // The session may have dialled again before this handler notices the end, and a newer
          // connection in current_ must stay.
          if (current_ == c) current_.reset();
          cv_.notify_all();
          return;
        }
        received_.push_back(*text);
        cv_.notify_all();
      }
    });
    http_ = std::make_unique<HTTPServer>(router_);
    // A constructor cannot use the fatal ASSERT form, which returns from the function, so a failed
    // start is only recorded here.
    EXPECT_THAT(http_->Start(), IsOk());
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/ws/"; }

  // Waits, within a bound that only a fault reaches, for pred under the lock.
  template <class Pred>
  bool Await(Pred pred) {
    // pred runs with mu_ held and may read the fields directly. Calling Count, Write or another
    // locking member from it would deadlock, because std::mutex is not recursive.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return pred(); });
  }

  bool AwaitConnection() {
    return Await([&] { return current_ != nullptr; });
  }
  Status Write(std::string_view text) {
    // The pointer is copied under the lock and used after it. The copy keeps the connection alive
    // if the handler resets current_ meanwhile, and the handler stays free to record.
    std::shared_ptr<WebSocketConn> c;
    {
      std::lock_guard lock(mu_);
      c = current_;
    }
    if (!c) return Error("no connection");
    return c->WriteText(Background(), text);
  }
  Status Close(int code, std::string_view reason) {
    // Copied out as in Write: the handler needs mu_ to record the close that this call brings
    // about.
    std::shared_ptr<WebSocketConn> c;
    {
      std::lock_guard lock(mu_);
      c = current_;
    }
    if (!c) return Error("no connection");
    return c->Close(code, reason);
  }
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(received_.begin(), received_.end(), text));
  }
  std::optional<CloseError> LastClose() {
    // Await takes mu_ itself, so it has to return before the lock below is taken. A connection
    // that does not close within its 20 seconds gives nullopt.
    if (!Await([&] { return !closes_.empty(); })) return std::nullopt;
    std::lock_guard lock(mu_);
    return closes_.back();
  }

  // Public so that the predicates given to Await can read the state directly; outside a predicate,
  // take mu_ first while connections are live.
  std::mutex mu_;
  std::condition_variable cv_;
  int connections_ = 0;
  std::vector<std::string> received_;
  std::vector<CloseError> closes_;
  std::shared_ptr<WebSocketConn> current_;

 private:
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  // Declared last and therefore destroyed first, while the router and the state used by the
  // handler still exist.
  std::unique_ptr<HTTPServer> http_;
};

// One call of the Disconnected hook. The two durations differ after a long attempt, for example
// current 4s and wait 1s.
struct Ending {
  std::string error;
  std::chrono::nanoseconds current;
  std::chrono::nanoseconds wait;
};

// Everything the session reports through its hooks, and its waits; the
// stopAt'th wait ends the run.
struct Recorder {
  // Guards the vectors, which the session's threads fill. Only Sleep and a test's own message hook
  // notify cv, so a predicate about states or endings is not rechecked when those change.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> states;
  std::vector<Ending> endings;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> messages;
  std::vector<SessionTask> panics;
  // With 2, the first wait sees one entry and lets the loop go on; the second sees two and ends
  // Run.
  int stopAt = 1;

  // The hooks capture this, so the recorder must outlive the run. Call it before the session is
  // built from h and o.
  void Hook(WebSocketSessionHooks& h, WebSocketSessionOptions& o) {
    h.StateChanged = [this](std::string_view s) {
      std::lock_guard lock(mu);
      states.emplace_back(s);
    };
    h.Disconnected = [this](const Error& err, std::chrono::nanoseconds current,
                            std::chrono::nanoseconds wait) {
      std::lock_guard lock(mu);
      endings.push_back({err.Message(), current, wait});
    };
    // Records the requested wait and returns at once, so minutes of backoff take no real time.
    o.Sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      cv.notify_all();
      return static_cast<int>(waits.size()) < stopAt && !ctx.Done();
    };
  }
  template <class Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return pred(); });
  }
};

// Doubling and cap: from 2s with a 5s cap the waits are 2s, 4s, then 5s in place of 8s. Reset:
// when attempt 3 lasts 60s its current backoff is 4s, yet the wait is 1s and the next one 2s; at
// 59s the doubling goes on.
TEST(WebSocketSessionTest, BackoffDoublesToItsCapAndALongAttemptStartsItAgain) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds min, max;
    int longAttempt;  // the attempt whose dial moves the clock on; 0 for none
    std::chrono::nanoseconds longBy;
    std::vector<std::chrono::nanoseconds> waits;
    // The backoff in force when each attempt ended, before a long attempt resets it.
    std::vector<std::chrono::nanoseconds> currents;
  };
  const std::vector<Case> cases = {
      {"refused dials double to five minutes",
       1s,
       300s,
       0,
       0s,
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s},
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
      {"a low cap", 2s, 5s, 0, 0s, {2s, 4s, 5s, 5s}, {2s, 4s, 5s, 5s}},
      {"a dial of a minute", 1s, 300s, 3, 60s, {1s, 2s, 1s, 2s}, {1s, 2s, 4s, 2s}},
      {"a dial just under a minute", 1s, 300s, 3, 59s, {1s, 2s, 4s, 8s}, {1s, 2s, 4s, 8s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock{Now()};
    Recorder rec;
    // Run returns by itself once the expected number of waits is reached, so this test needs
    // neither a second thread nor a cancel.
    rec.stopAt = static_cast<int>(c.waits.size());
    int attempts = 0;
    WebSocketSessionHooks hooks;
    WebSocketSessionOptions opts{.MinBackoff = c.min, .MaxBackoff = c.max, .Clock = &clock};
    rec.Hook(hooks, opts);
    hooks.Dial = [&](const Context&) -> Result<SessionDial> {
      // Moving the clock inside the dial makes the attempt itself long, as dial time counts
      // towards its length.
      if (++attempts == c.longAttempt) clock.Advance(c.longBy);
      return Error("refused");
    };
    // Both hooks are required, though no dial succeeds here and neither is called.
    hooks.Message = [](const Context&, std::string_view) { return OkStatus(); };
    hooks.Heartbeat = [](const Context&) { return std::string("beat"); };
    WebSocketSession session(hooks, Logger(), opts);
    session.Run(Background());

    EXPECT_THAT(rec.waits, ElementsAreArray(c.waits));
    // Fatal, because the loop below indexes c.currents and c.waits by the number of endings.
    ASSERT_EQ(rec.endings.size(), c.waits.size());
    for (size_t i = 0; i < rec.endings.size(); ++i) {
      EXPECT_EQ(rec.endings[i].error, "refused");
      EXPECT_EQ(rec.endings[i].current, c.currents[i]) << "attempt " << i + 1;
      EXPECT_EQ(rec.endings[i].wait, c.waits[i]) << "attempt " << i + 1;
    }
    // Each attempt passes "connecting" and ends "disconnected".
    ASSERT_EQ(rec.states.size(), 2 * c.waits.size());
    for (size_t i = 0; i < rec.states.size(); ++i) {
      EXPECT_EQ(rec.states[i], i % 2 == 0 ? kSessionConnecting : kSessionDisconnected);
    }
    EXPECT_EQ(session.State(), kSessionDisconnected);
  }
}

TEST(WebSocketSessionTest, AConnectionCarriesMessagesAndHeartbeatsAndClosesWithShutdown) {
  SessionServer server;
  Recorder rec;
  // High enough that the recorder does not end the run; the cancel below does.
  rec.stopAt = 1000;
  WebSocketSessionHooks hooks;
  WebSocketSessionOptions opts{.HeartbeatInterval = 5ms};
  rec.Hook(hooks, opts);
  // The Connected hook needs the session, which is itself built from the hooks. An optional breaks
  // the circle: it is filled before Run can dial.
  std::optional<WebSocketSession> session;
  bool storedWhenConnected = false;
  hooks.Dial = [&](const Context& ctx) -> Result<SessionDial> {
    BASE_ASSIGN_OR_RETURN(auto conn, Dial(ctx, server.URL(), Headers{}));
    return SessionDial{.Conn = conn, .Connected = [&, conn] {
                         // Looking from inside Connected proves the order: the connection is
                         // stored and the state set before the hook runs.
                         storedWhenConnected =
                             session->Conn() == conn && session->State() == kSessionConnected;
                       }};
  };
  hooks.Message = [&](const Context&, std::string_view text) {
    std::lock_guard lock(rec.mu);
    rec.messages.emplace_back(text);
    rec.cv.notify_all();
    return OkStatus();
  };
  hooks.Heartbeat = [](const Context&) { return std::string("beat"); };
  session.emplace(hooks, Logger(), opts);

  CancelContext run = WithCancel(Background());
  std::jthread runner = Spawn("session-test", [&] { session->Run(run.ctx); });
  ASSERT_TRUE(server.AwaitConnection());
  // Two beats show that the ticker repeats and does not fire just once.
  ASSERT_TRUE(server.Await(
      [&] { return std::count(server.received_.begin(), server.received_.end(), "beat") >= 2; }));
  ASSERT_THAT(server.Write("one"), IsOk());
  ASSERT_THAT(server.Write("two"), IsOk());
  ASSERT_TRUE(rec.Await([&] { return rec.messages.size() >= 2; }));
  run.cancel();
  // After the join no hook can run any more, so the record is read without its lock.
  runner.join();

  // The server learns of the close on its own thread, perhaps after Run has returned, hence the
  // wait inside LastClose.
  auto closed = server.LastClose();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->Code, kCloseNormal);
  EXPECT_EQ(closed->Reason, "shutdown");
  EXPECT_TRUE(storedWhenConnected);
  EXPECT_EQ(session->Conn(), nullptr);
  EXPECT_THAT(rec.messages, ElementsAre("one", "two"));
  // Stopping changes no state and reports no ending.
  EXPECT_THAT(rec.states, ElementsAre(kSessionConnecting, kSessionConnected));
  EXPECT_TRUE(rec.endings.empty());
  EXPECT_EQ(server.connections_, 1);
}

TEST(WebSocketSessionTest, WhatEndsAConnectionIsItsErrorAndTheLoopDialsAgain) {
  enum class Act { kSend, kServerClose };
  struct Case {
    const char* name;
    Act act;
    std::string text;  // sent by the server for kSend
    bool beatPanics;
    bool panicHook;
    std::string error;
    int closeCode;  // what the server saw; 0 when the server closed itself
    std::string closeReason;
    // Expected first entry of the recorded panics; empty when no panic may be reported.
    std::vector<SessionTask> panics;
  };
  const std::vector<Case> cases = {
      {"a refused message",
       Act::kSend,
       "refuse",
       false,
       true,
       "read: not for us",
       kCloseInvalidPayload,
       "bad message",
       {}},
      {"the server closes",
       Act::kServerClose,
       "",
       false,
       true,
       "read: websocket closed: status = 4001 reason = \"revoked\"",
       0,
       "",
       {}},
      {"the reader panics",
       Act::kSend,
       "throw",
       false,
       true,
       "reader fault: boom",
       kCloseNormal,
       "shutdown",
       {SessionTask::kReader}},
      {"the heartbeat panics",
       Act::kSend,
       "",
       true,
       true,
       "heartbeat fault: boom",
       kCloseNormal,
       "shutdown",
       {SessionTask::kHeartbeat}},
      {"a panic and no hook",
       Act::kSend,
       "throw",
       false,
       false,
       "r.task panic: boom",
       kCloseNormal,
       "shutdown",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionServer server;
    Recorder rec;
    rec.stopAt = 2;  // the loop dials again after the first ending
    WebSocketSessionHooks hooks;
    // An hour keeps the heartbeat silent in the cases that are not about it.
    WebSocketSessionOptions opts{.HeartbeatInterval = c.beatPanics ? 5ms : 1h,
                                 .ReaderTask = "r.task",
                                 .HeartbeatTask = "h.task",
                                 .InvalidPayloadReason = "bad message"};
    rec.Hook(hooks, opts);
    hooks.Dial = [&](const Context& ctx) -> Result<SessionDial> {
      BASE_ASSIGN_OR_RETURN(auto conn, Dial(ctx, server.URL(), Headers{}));
      return SessionDial{.Conn = conn};
    };
    hooks.Message = [](const Context&, std::string_view text) -> Status {
      if (text == "throw") throw std::runtime_error("boom");
      if (text == "refuse") return Error("not for us");
      return OkStatus();
    };
    hooks.Heartbeat = [&](const Context&) -> std::string {
      if (c.beatPanics) throw std::runtime_error("boom");
      return "beat";
    };
    // With no hook set, the error has to come from the task's name, which is why the last case
    // expects "r.task panic: boom".
    if (c.panicHook) {
      hooks.Panicked = [&](const Context&, SessionTask task, const Panic& p) {
        std::lock_guard lock(rec.mu);
        rec.panics.push_back(task);
        return Error(std::string(task == SessionTask::kReader ? "reader" : "heartbeat") +
                     " fault: " + p.value);
      };
    }
    WebSocketSession session(hooks, Logger(), opts);
    CancelContext run = WithCancel(Background());
    std::jthread runner = Spawn("session-test", [&] { session.Run(run.ctx); });
    ASSERT_TRUE(server.AwaitConnection());
    // The heartbeat case has an empty text and sends nothing; its ticker alone ends the
    // connection.
    if (c.act == Act::kServerClose) {
      ASSERT_THAT(server.Close(4001, "revoked"), IsOk());
    } else if (!c.text.empty()) {
      ASSERT_THAT(server.Write(c.text), IsOk());
    }
    // A second connection proves the redial. A recorded wait means the first ending has already
    // been reported.
    ASSERT_TRUE(server.Await([&] { return server.connections_ >= 2; }));
    ASSERT_TRUE(rec.Await([&] { return !rec.waits.empty(); }));
    if (c.closeCode != 0) {
      ASSERT_TRUE(server.Await([&] { return !server.closes_.empty(); }));
      std::lock_guard lock(server.mu_);
      // The first close belongs to the first connection; the cancel below or another panic can add
      // later ones.
      EXPECT_EQ(server.closes_.front().Code, c.closeCode);
      EXPECT_EQ(server.closes_.front().Reason, c.closeReason);
    }
    run.cancel();
    runner.join();
    ASSERT_FALSE(rec.endings.empty());
    EXPECT_EQ(rec.endings[0].error, c.error);
    // The first ending waits the default MinBackoff.
    EXPECT_EQ(rec.endings[0].wait, 1s);
    std::vector<SessionTask> panics;
    {
      std::lock_guard lock(rec.mu);
      panics = rec.panics;
    }
    if (!c.panics.empty()) {
      ASSERT_FALSE(panics.empty());
      // Only the first is compared, since the second connection's heartbeat may panic as well.
      EXPECT_EQ(panics[0], c.panics[0]);
    } else {
      EXPECT_TRUE(panics.empty());
    }
    ASSERT_GE(rec.states.size(), 3u);
    // Later entries belong to the second attempt and depend on when the cancel arrives.
    EXPECT_THAT(std::vector<std::string>(rec.states.begin(), rec.states.begin() + 3),
                ElementsAre(kSessionConnecting, kSessionConnected, kSessionDisconnected));
  }
}

}  // namespace
}  // namespace viza::base
